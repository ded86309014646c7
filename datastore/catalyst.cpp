// The Catalyst connector (see catalyst.h).
#include "datastore/catalyst.h"

#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "common/bounded.h"
#include "common/cm_crypt.h"
#include "common/log.h"
#include "common/timing.h"
#include "common/version.h"

namespace {

// The library's real entry points, in the field order of CtlClientOps; Ctl_ResetClientOps copies
// this table back into g_ops.
const CtlClientOps kRealOps = {
    osCltCmd_OpenCommandSession,
    osCltCmd_CloseCommandSession,
    osCltCmd_GetServerProperties,
    osCltCmd_ListObjectStores,
    osCltCmd_CreateObject,
    osCltCmd_ModifyObjectMeta,
    osCltCmd_ListObjectDataJobs,
    osClt_GetClientProperties,
    osCltData_OpenObjectDataSession,
    osCltData_CloseObjectDataSession,
    osCltData_AbortObjectDataSession,
    osCltData_SeekToWriteBytes,
    osCltData_SeekToReadBytes,
    osCltData_WriteBytes,
    osCltData_ReadBytes,
};
// Every library call in this file goes through this copy. Entries replaced through Ctl_ClientOps
// therefore take effect for all connector functions until Ctl_ResetClientOps runs.
CtlClientOps g_ops = kRealOps;

// Listings ask for the server's jobs per iteration, within these bounds (the
// value comes from the server and sizes an allocation).
constexpr uint64_t kDefaultJobsPerList = 1000;
constexpr uint64_t kMaxJobsPerList = 10000;

// Stores text in a counted field and returns false when it has more than N characters, leaving the
// field untouched. A null text stores the empty string with length 0.
template <size_t N>
bool set_counted(CtlCountedText<N>* t, const char* text) {
    // strnlen stops at N + 1, so an overlong text is caught without measuring all of it. With N =
    // 4, "abcdef" gives 5 and is refused, while "abcd" gives 4 and fits.
    const size_t len = text ? strnlen(text, N + 1) : 0;
    if (len > N) return false;
    if (len) std::memcpy(t->text, text, len);
    // The terminator goes at index len, which can be N, so up to N + 1 bytes of the field are
    // written.
    t->text[len] = '\0';
    t->len = static_cast<uint32_t>(len);
    return true;
}

// A null name fails. A name of exactly OSCLT_MAX_NAME characters fits; one more character does
// not.
bool fits_name(const char* name) { return name && strnlen(name, OSCLT_MAX_NAME + 1) <= OSCLT_MAX_NAME; }

// Copies through the stored lengths instead of measuring the texts again, so each library field
// gets exactly the counted characters.
void fill_credentials(const CtlCredentials& c, osCltCredentials* out) {
    cm_copy_field(out->IsvName, std::string_view(c.isv_name.text, c.isv_name.len));
    cm_copy_field(out->ClientIdentifier, std::string_view(c.client_id.text, c.client_id.len));
    cm_copy_field(out->Password, std::string_view(c.password.text, c.password.len));
}

// Level and max size arrive already clamped and defaulted by Ctl_SetLogDescriptor.
void fill_log(const CtlLogDescriptor& d, osCltLogDescriptor* out) {
    cm_copy_field(out->SessionLogId, std::string_view(d.session_log_id.text, d.session_log_id.len));
    cm_copy_field(out->Path, std::string_view(d.path.text, d.path.len));
    out->Level = d.level;
    out->MaxSize = d.max_size;
}

// Tries `attempt` until it gives something other than a limit refusal, at
// most CTL_SESSION_ATTEMPTS times; `refused` logs each refusal.
template <typename Attempt, typename Refused>
int with_retry(bool locks_too, Attempt attempt, Refused refused) {
    // n counts attempts from 1, so the wait grows with each refusal: 2 seconds after the first, 4
    // after the second, and so on.
    for (int n = 1;; ++n) {
        const int rc = attempt();
        // Lock exhaustion counts as a refusal only when locks_too is set, which data sessions pass
        // and command sessions do not.
        const bool limit = rc == OSCLT_ERR_MAXIMUM_SESSIONS || (locks_too && rc == OSCLT_ERR_MAXIMUM_LOCKS);
        if (!limit) return rc;
        refused(rc, n);
        // After the last allowed refusal, the limit code itself is returned so the caller learns
        // why no session opened; no wait follows it.
        if (n >= CTL_SESSION_ATTEMPTS) return rc;
        cm_wait("catalyst_session_retry", Ctl_BackoffSeconds(n) * 1000L);
    }
}

// Command session that is closed when the scope ends.
struct CmdSession {
    osCltCommandSessionHandle h = nullptr;
    // Closes on every return path once h is set. Callers that close early must null h so the
    // session is not closed twice.
    ~CmdSession() {
        if (h) Ctl_CloseCmdSession(h);
    }
};

// Wipes a library request that carried the password.
template <typename T>
struct Wiped {
    // Value-initialized, so every request field the caller does not set is zero.
    T value{};
    // OPENSSL_cleanse is used because a plain memset of an object that is about to die may be
    // removed by the optimizer. The wipe also runs on early returns.
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// Fills a static buffer on the first call and returns the same buffer afterwards; an empty first
// byte marks it as not yet filled.
const char* platform_text() {
    static char text[128];
    if (!text[0]) {
        struct utsname u {};
        // Gives the kernel name and machine, e.g. "Linux x86_64". If uname fails, the text is just
        // "Linux".
        if (uname(&u) == 0)
            cm_snprintf(text, sizeof text, "%s %s", u.sysname, u.machine);
        else
            cm_copy_field(text, "Linux");
    }
    return text;
}

// ordered_json keeps insertion order, so the dump lists Common before ISV and each object's keys
// in the order set here.
std::string metadata_json(const char* client_version, const char* data, size_t data_len) {
    using ordered = nlohmann::ordered_json;
    ordered isv_info;
    isv_info["Name"] = "Vor redude";
    isv_info["Version"] = "4.4.3.x";
    isv_info["Platform"] = platform_text();
    ordered common;
    common["FormatVersion"] = "0";
    // A null client version is written as an empty string, not as JSON null.
    common["ClientSoftwareVersion"] = client_version ? client_version : "";
    common["ISVInfo"] = std::move(isv_info);
    ordered isv;
    isv["FormatVersion"] = std::string(kl_build_id);
    // Data is cut at its first NUL within data_len; a null pointer writes "unused" instead.
    isv["Data"] = data ? std::string(data, strnlen(data, data_len)) : std::string("unused");
    ordered meta;
    meta["Common"] = std::move(common);
    meta["ISV"] = std::move(isv);
    // Texts that are not UTF-8 get U+FFFD instead of failing the backup.
    return meta.dump(3, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Forces a terminator into the last byte of both text arrays, so the %s conversions in log_job
// stay inside them whatever the server sent.
void terminate_job(osCltDataJob* j) {
    j->ObjectKey[sizeof j->ObjectKey - 1] = '\0';
    j->ClientData[sizeof j->ClientData - 1] = '\0';
}

const char* job_type_text(int32_t type) { return type == OSCLT_JOB_WRITE ? "Write" : "Read"; }

void log_job(const osCltDataJob& j) {
    // "-" stays when every time field is zero.
    char started[32] = "-";
    const osCltTime& t = j.StartTime;
    if (t.Year || t.Month || t.Day || t.Hour || t.Minute || t.Second)
        cm_snprintf(started, sizeof started, "%u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                    t.Second);
    // Throughput counts bytes written for write jobs and bytes read for every other type.
    const uint64_t moved = j.Type == OSCLT_JOB_WRITE ? j.BytesWritten : j.BytesRead;
    // Bytes per millisecond times 1000, over 1024: 10,485,760 bytes in 2,000 ms give 5,120 KB/s. A
    // zero duration gives 0 instead of dividing by zero.
    const unsigned long long kbs = j.DurationMs ? moved * 1000 / j.DurationMs / 1024 : 0;
    // Deduplicated share of the written bytes: 750 deduped of 1,000 written gives 75.00%; nothing
    // written gives 0.
    const double ratio = j.BytesWritten ? 100.0 * static_cast<double>(j.DedupedBytesWritten) / j.BytesWritten : 0.0;
    // Wire bytes against moved bytes: 200 on the wire for 1,000 moved gives 20.00%.
    const double bw = moved ? 100.0 * static_cast<double>(j.WireBytes) / moved : 0.0;
    LogPrintf(
        "\t\tID:%llu, Object: %s, Reference [%s], started %s, data size %llu, %s: Bytes %llu, Deduped %llu, "
        "Meta %llu, %llu KB/s, ratio %.2f%%, Bandwidth ratio %.2f%%, Status: %s.",
        static_cast<unsigned long long>(j.JobId), j.ObjectKey, j.ClientData, started,
        static_cast<unsigned long long>(j.DataSize), job_type_text(j.Type),
        static_cast<unsigned long long>(j.BytesWritten), static_cast<unsigned long long>(j.DedupedBytesWritten),
        static_cast<unsigned long long>(j.MetaBytes), kbs, ratio, bw, Ctl_JobStatusText(j.Status));
}

}  // namespace

// Returns the live table rather than a copy, so a replaced entry changes every later connector
// call.
CtlClientOps* Ctl_ClientOps() { return &g_ops; }
void Ctl_ResetClientOps() { g_ops = kRealOps; }

const char* Ctl_ErrorText(int code) { return osClt_ErrorName(code); }

// -1, set by Ctl_InitConnection and after a failed store lookup, falls to "Unknown" like any other
// unlisted value.
const char* Ctl_BandwidthModeText(int32_t mode) {
    switch (mode) {
        case OSCLT_BANDWIDTH_HIGH_ONLY:
            return "high only";
        case OSCLT_BANDWIDTH_LOW_ONLY:
            return "low only";
        case OSCLT_BANDWIDTH_DEFAULT_HIGH:
            return "default high";
        case OSCLT_BANDWIDTH_DEFAULT_LOW:
            return "default low";
        default:
            return "Unknown";
    }
}

// Codes 0 to 6 index the table in order. Anything else, including the -1 that Ctl_CloseObject
// starts with, gives "Unknown".
const char* Ctl_JobStatusText(int32_t status) {
    static const char* const texts[] = {"Pending",   "Completed",   "Running", "Paused",
                                        "Cancelled", "Interrupted", "Frozen"};
    return status >= 0 && status <= 6 ? texts[status] : "Unknown";
}

// Seconds to wait after refusal number attempt: 1 gives 2, 2 gives 4, 3 gives 8, 4 gives 16, and 5
// or more give 30. Values below 1 count as 1.
int Ctl_BackoffSeconds(int attempt) {
    if (attempt < 1) attempt = 1;
    return attempt >= 5 ? 30 : 1 << attempt;
}

// All fields are zeroed, so ports of 0 select the defaults and names start empty. Bandwidth mode
// -1 marks the store's mode as unknown, which makes Ctl_OpenObject keep the session's own
// bandwidth choice.
void Ctl_InitConnection(CtlConnection* conn) {
    std::memset(conn, 0, sizeof *conn);
    conn->store_bandwidth_mode = -1;
}

int Ctl_SetCredentials(CtlConnection* conn, const char* client_id, const char* password) {
    CtlCredentials& c = conn->credentials;
    // A null or empty client identifier becomes CTL_DEFAULT_CLIENT_ID. A null password is stored
    // as empty by set_counted.
    const char* id = client_id && *client_id ? client_id : CTL_DEFAULT_CLIENT_ID;
    if (!set_counted(&c.isv_name, CTL_ISV_NAME) || !set_counted(&c.client_id, id) ||
        !set_counted(&c.password, password)) {
        // If any field is too long, all three are wiped, so a half-set credential never stays
        // behind.
        Ctl_ClearCredentials(conn);
        LogPrintf("%l0 Ctl_SetCredentials: client identifier or password longer than 256 characters");
        return CTL_ERR_NAME_TOO_LONG;
    }
    return 0;
}

void Ctl_ClearCredentials(CtlConnection* conn) { OPENSSL_cleanse(&conn->credentials, sizeof conn->credentials); }

int Ctl_SetLogDescriptor(CtlConnection* conn, const char* path, int level, const char* tag, uint64_t size) {
    CtlLogDescriptor& d = conn->log;
    if (!set_counted(&d.path, path)) {
        // After a refused path the stored path is empty, so an earlier path is not kept by
        // mistake.
        set_counted(&d.path, "");
        LogPrintf("%l0 Ctl_SetLogDescriptor: log path longer than 4095 characters");
        return CTL_ERR_NAME_TOO_LONG;
    }
    char id[64];
    // The id has the form "(tag-pid)": tag "bk" in process 4711 gives "(bk-4711)", and a null tag
    // gives "(-4711)".
    cm_snprintf(id, sizeof id, "(%s-%d)", tag ? tag : "", static_cast<int>(::getpid()));
    // The id is cut to at most 31 characters before it is stored.
    id[31] = '\0';
    set_counted(&d.session_log_id, id);
    // Clamped to 0..5, so -2 becomes 0 and 9 becomes 5.
    d.level = level < 0 ? 0 : level > 5 ? 5 : level;
    // A size of 0 selects 104,857,600 bytes (100 MiB).
    d.max_size = size ? size : 104857600;
    return 0;
}

int Ctl_OpenCmdSession(CtlConnection* conn, osCltCommandSessionHandle* session) {
    *session = nullptr;
    // The address is checked before any request field is filled, so an overlong address never
    // reaches the library.
    if (!fits_name(conn->server_address)) {
        LogPrintf("%l0 Unable to open command session, error: %s.", Ctl_ErrorText(CTL_ERR_NAME_TOO_LONG));
        return CTL_ERR_NAME_TOO_LONG;
    }
    // The request carries a copy of the password and is wiped on return. The log descriptor lives
    // on the stack and the request points at it, so it serves only this open call.
    Wiped<osCltCommandSessionRequest> req;
    osCltLogDescriptor log{};
    cm_copy_field(req.value.ServerAddress, conn->server_address);
    // Port 0 selects CTL_DEFAULT_CMD_PORT.
    req.value.Port = conn->cmd_port ? conn->cmd_port : CTL_DEFAULT_CMD_PORT;
    fill_credentials(conn->credentials, &req.value.Credentials);
    fill_log(conn->log, &log);
    req.value.Log = &log;
    // Command sessions are retried only on the session limit, not on the lock limit.
    const int rc = with_retry(
        false, [&] { return g_ops.open_cmd(&req.value, session); },
        [&](int code, int n) {
            LogPrintf("%l4 Unable to open command session: %s (%d/%d)", Ctl_ErrorText(code), n, CTL_SESSION_ATTEMPTS);
        });
    // The handle is reset so a caller never keeps a value from a failed open.
    if (rc) {
        *session = nullptr;
        LogPrintf("%l0 Unable to open command session, error: %s.", Ctl_ErrorText(rc));
    }
    return rc;
}

// A null handle is a no-op returning 0, so cleanup paths can call this unconditionally.
int Ctl_CloseCmdSession(osCltCommandSessionHandle session) {
    if (!session) return 0;
    const int rc = g_ops.close_cmd(session);
    if (rc) LogPrintf("%l0 Unable to close command session.");
    return rc;
}

// Opens a command session, reads the server properties, looks up the configured store to record
// its bandwidth mode, closes the session and then reads the client properties. Only a failed
// session open is returned. Later failures are only logged; a failed store lookup leaves
// store_bandwidth_mode at -1.
int Ctl_GetServerProp(CtlConnection* conn, osCltServerProperties* props, bool verbose) {
    const char* server = conn->server_address;
    LogPrintf("%l3 Ctl_OpenCmdSession [%s]", server);
    CmdSession cmd;
    int rc = Ctl_OpenCmdSession(conn, &cmd.h);
    if (rc) {
        LogPrintf("%l0 Command session error with server [%s]: %s.", server, Ctl_ErrorText(rc));
        return rc;
    }
    LogPrintf("%l3 osCltCmd_GetServerProperties [%s]", server);
    osCltServerProperties p{};
    rc = g_ops.server_props(cmd.h, &p);
    // Terminates the server's texts before they are logged or copied.
    p.SoftwareVersion[sizeof p.SoftwareVersion - 1] = '\0';
    p.SerialNumber[sizeof p.SerialNumber - 1] = '\0';
    if (rc) {
        LogPrintf("%l0 GetServerProperties failed, error: %s.", Ctl_ErrorText(rc));
    } else {
        *props = p;
        // props may be &conn->server_props itself, and the check skips a self-copy. The stored
        // copy supplies MaximumJobsPerListIteration to Ctl_ListDataJobsFromStore.
        if (props != &conn->server_props) conn->server_props = p;
        if (verbose) {
            using ull = unsigned long long;
            LogPrintf("ServerProperties: Software Version: %s.", p.SoftwareVersion);
            LogPrintf("ServerProperties: Serial Number   : %s.", p.SerialNumber);
            LogPrintf("ServerProperties: Protocol Version: %llu.", static_cast<ull>(p.ProtocolVersion));
            LogPrintf("ServerProperties: Free data sessions: %llu.", static_cast<ull>(p.FreeDataSessions));
            LogPrintf("ServerProperties: Data sessions Limit: %llu.", static_cast<ull>(p.DataSessionsLimit));
            LogPrintf("ServerProperties: NumObjectStores: %llu.", static_cast<ull>(p.NumObjectStores));
            LogPrintf("ServerProperties: FreeObjectStores: %llu.", static_cast<ull>(p.FreeObjectStores));
            LogPrintf("ServerProperties: ObjectLockResourcesUnavailable: %d.", p.ObjectLockResourcesUnavailable);
            LogPrintf("ServerProperties: IsServerStorageEncrypted: %d.", p.IsServerStorageEncrypted);
            LogPrintf("ServerProperties: DiskCapacity: %llu.", static_cast<ull>(p.DiskCapacity));
            LogPrintf("ServerProperties: DiskSpaceFree: %llu.", static_cast<ull>(p.DiskSpaceFree));
            LogPrintf("ServerCapabilities: MaximumJobRetentionPeriod:   %llu.",
                      static_cast<ull>(p.Capabilities.MaximumJobRetentionPeriod));
            LogPrintf("ServerCapabilities: MaximumJobsPerListIteration: %llu.",
                      static_cast<ull>(p.Capabilities.MaximumJobsPerListIteration));
        }
    }

    osCltObjectStore store{};
    uint32_t count = 0;
    if (!fits_name(conn->store_name)) {
        rc = CTL_ERR_NAME_TOO_LONG;
    } else {
        // Asks for at most one store with that name. More than one in the reply counts as a bad
        // reply, and none as store not found.
        rc = g_ops.list_stores(cmd.h, conn->store_name, &store, 1, &count);
        if (!rc && count > 1) rc = OSCLT_ERR_BAD_REPLY;
        if (!rc && count == 0) rc = OSCLT_ERR_STORE_NOT_FOUND;
    }
    if (rc) {
        conn->store_bandwidth_mode = -1;
        LogPrintf("%l0 Command error with server [%s]: %s.", server, Ctl_ErrorText(rc));
    } else {
        conn->store_bandwidth_mode = store.BandwidthMode;
        LogPrintf("Object store bandwidth mode '%s'", Ctl_BandwidthModeText(store.BandwidthMode));
    }
    LogPrintf("%l4 Ctl_CloseCmdSession [%s]", server);
    // The session is closed before the client properties are read, because that call takes no
    // session.
    Ctl_CloseCmdSession(cmd.h);
    // Nulling h keeps CmdSession's destructor from closing the session a second time.
    cmd.h = nullptr;

    osCltClientProperties client{};
    rc = g_ops.client_props(&client);
    if (rc) {
        LogPrintf("%l0 Failed to get client properties: %s.", Ctl_ErrorText(rc));
    } else {
        client.SoftwareVersion[sizeof client.SoftwareVersion - 1] = '\0';
        LogPrintf("%l3 Client Software Version: '%s'", client.SoftwareVersion);
        LogPrintf("Minimum High Bandwidth Data Buffer Size : %u", client.MinHighBandwidthDataBufferSize);
        LogPrintf("Maximum High Bandwidth Data Buffer Size : %u", client.MaxHighBandwidthDataBufferSize);
        // The stored version is later written into object metadata by prepare_meta.
        cm_copy_field(conn->client_software_version, client.SoftwareVersion);
    }
    // 0 even when the property, store or client lookups failed; callers see those only in the log
    // and in conn.
    return 0;
}

// Encodes the caller's text, maps the characters that remain awkward to safe ones, and ends it
// with exactly one " Complete" or " Incomplete". On an encoding failure, tags stay empty and
// OSCLT_ERR_IO is returned.
int Ctl_BuildTags(const char* text, bool complete, CtlTags* tags) {
    tags->text[0] = '\0';
    tags->len = 0;
    char* enc = url_encode_string(text, "=,");
    if (!enc) return OSCLT_ERR_IO;
    // After encoding: ',' becomes ';', '%' becomes '#', '/' becomes '-', and '<' and '>' become
    // ':'. An encoded "%2C" thus ends up as "#2C".
    for (char* p = enc; *p; ++p) {
        switch (*p) {
            case ',':
                *p = ';';
                break;
            case '%':
                *p = '#';
                break;
            case '/':
                *p = '-';
                break;
            case '>':
            case '<':
                *p = ':';
                break;
            default:
                break;
        }
    }
    char field[CTL_TAGS_MAX + 1];
    // The heap copy from url_encode_string is freed right after this copy into a local array.
    cm_copy_field(field, enc);
    std::free(enc);
    // An old completion suffix goes, so that exactly one follows.
    char* cut = nullptr;
    // The earliest of the two suffixes is cut, so "job1 Incomplete" rebuilt with complete set
    // gives "job1 Complete", not "job1 Incomplete Complete".
    for (const char* suffix : {" Complete", " Incomplete"}) {
        char* at = std::strstr(field, suffix);
        if (at && (!cut || at < cut)) cut = at;
    }
    if (cut) *cut = '\0';
    cm_snprintf(tags->text, sizeof tags->text, "%s%s", field, complete ? " Complete" : " Incomplete");
    tags->len = static_cast<uint32_t>(std::strlen(tags->text));
    LogPrintf("Tags [%s]", tags->text);
    return 0;
}

// Returns the bytes written including the terminator. It returns 0 when out is null, when the JSON
// does not fit (100 characters need out_size 101), or when building throws. In each failure case
// out gets an empty string if it has room.
size_t Ctl_BuildMetadata(const char* client_software_version, const char* data, size_t data_len, char* out,
                         size_t out_size) {
    try {
        const std::string meta = metadata_json(client_software_version, data, data_len);
        if (!out || meta.size() >= out_size) {
            if (out && out_size) out[0] = '\0';
            return 0;
        }
        std::memcpy(out, meta.c_str(), meta.size() + 1);
        return meta.size() + 1;
    } catch (...) {
        if (out && out_size) out[0] = '\0';
        return 0;
    }
}

namespace {

// What a create and a modify send: the tags and the metadata JSON. `verb`
// ("Creating", "Modifying") names the request in the failure line.
struct ObjectMeta {
    CtlTags tags;
    // Heap buffer of OSCLT_MAX_METADATA + 1 bytes holding the terminated JSON.
    std::unique_ptr<char[]> json;
    // JSON length plus terminator, as returned by Ctl_BuildMetadata; 0 means no metadata.
    size_t size = 0;
};

// Checks both names, then builds tags and metadata. Overlong names and metadata that does not fit
// both map to CTL_ERR_NAME_TOO_LONG; a failed buffer allocation or tag encoding maps to
// OSCLT_ERR_IO. Any failure is logged once, with verb naming the request.
int prepare_meta(CtlConnection* conn, const char* verb, const char* store, const char* object, const char* tags_text,
                 bool complete, const char* data, size_t data_len, ObjectMeta* m) {
    int rc = CTL_ERR_NAME_TOO_LONG;
    if (fits_name(store) && fits_name(object)) {
        rc = Ctl_BuildTags(tags_text, complete, &m->tags);
        if (!rc) {
            // A nothrow allocation, so running out of memory becomes OSCLT_ERR_IO instead of an
            // exception.
            m->json.reset(new (std::nothrow) char[OSCLT_MAX_METADATA + 1]);
            m->size = m->json ? Ctl_BuildMetadata(conn->client_software_version, data, data_len, m->json.get(),
                                                  OSCLT_MAX_METADATA + 1)
                              : 0;
            rc = !m->json ? OSCLT_ERR_IO : m->size ? 0 : CTL_ERR_NAME_TOO_LONG;
        }
    }
    if (rc)
        LogPrintf("%l0 %s object '%s' in store '%s' failed with error: %s.", verb, object ? object : "",
                  store ? store : "", Ctl_ErrorText(rc));
    return rc;
}

}  // namespace

// Always builds tags with complete false, so a new object carries " Incomplete" until
// Ctl_ModifyObjectMeta is called with complete set.
int Ctl_CreateObject(CtlConnection* conn, const char* store, const char* object, const char* tags_text,
                     const char* data, size_t data_len) {
    const char* server = conn->server_address;
    ObjectMeta meta;
    int rc = prepare_meta(conn, "Creating", store, object, tags_text, false, data, data_len, &meta);
    if (rc) return rc;
    LogPrintf("Ctl_CreateObject with meta size [%d]", static_cast<int>(meta.size));
    LogPrintf("Ctl_OpenCmdSession [%s]", server);
    CmdSession cmd;
    rc = Ctl_OpenCmdSession(conn, &cmd.h);
    if (rc) {
        LogPrintf("%l0 CreateObject: Command session error with server [%s]: %s.", server, Ctl_ErrorText(rc));
        return rc;
    }
    rc = g_ops.create_object(cmd.h, store, object, meta.tags.text, meta.json.get());
    // A duplicate key is logged without the error level, but it is still returned so the caller
    // decides whether it matters.
    if (rc == OSCLT_ERR_DUPLICATE_OBJECT_KEY)
        LogPrintf("Object '%s' in store '%s' does already exist: %s.", object, store, Ctl_ErrorText(rc));
    else if (rc)
        LogPrintf("%l0 Creating object '%s' in store '%s' failed with error: %s.", object, store, Ctl_ErrorText(rc));
    LogPrintf("Ctl_CloseCmdSession [%s]", server);
    // Closed explicitly and nulled so the CmdSession destructor does nothing more.
    Ctl_CloseCmdSession(cmd.h);
    cmd.h = nullptr;
    if (!rc) LogPrintf("Created object '%s' in store '%s'.", object, store);
    return rc;
}

int Ctl_ModifyObjectMeta(CtlConnection* conn, const char* store, const char* object, const char* tags_text,
                         bool complete, const char* data, size_t data_len) {
    const char* server = conn->server_address;
    LogPrintf("%l3 Ctl_ModifyObjectMeta: server [%s], store [%s], object [%s], tags [%s], %s", server,
              store ? store : "", object ? object : "", tags_text ? tags_text : "",
              complete ? "complete" : "incomplete");
    ObjectMeta meta;
    int rc = prepare_meta(conn, "Modifying", store, object, tags_text, complete, data, data_len, &meta);
    if (rc) return rc;
    LogPrintf("%l3 Ctl_ModifyObjectMeta with meta size %d, data [%s]", static_cast<int>(meta.size), meta.json.get());
    CmdSession cmd;
    rc = Ctl_OpenCmdSession(conn, &cmd.h);
    if (rc) {
        LogPrintf("%l0 CreateObject: Command session error with server [%s]: %s.", server, Ctl_ErrorText(rc));
        return rc;
    }
    // No explicit close follows: the CmdSession destructor closes the session on return.
    rc = g_ops.modify_meta(cmd.h, store, object, meta.tags.text, meta.json.get());
    if (rc)
        LogPrintf("%l0 Modifying object '%s' in store '%s' failed with error: %s.", object, store, Ctl_ErrorText(rc));
    else
        LogPrintf("Modified object '%s' in store '%s' with new meta/tags.", object, store);
    return rc;
}

// Opens a data session to one object for reading or writing and seeks to position. Once the
// session opens, 0 is returned even if the seek fails, which is only logged. A successful call
// must be ended with Ctl_CloseObject or Ctl_AbortObject.
int Ctl_OpenObject(CtlConnection* conn, const char* store, const char* object, bool write, const char* data,
                   uint64_t position, CtlDataSession* session, uint64_t* job_id, osCltObject* object_record) {
    session->handle = nullptr;
    *job_id = 0;
    // data is optional, but when given it must fit like a name.
    if (!fits_name(store) || !fits_name(object) || (data && !fits_name(data)) || !fits_name(conn->server_address)) {
        LogPrintf("%l0 Unable to open data session to object '%s' in store '%s', error : %s.", object ? object : "",
                  store ? store : "", Ctl_ErrorText(CTL_ERR_NAME_TOO_LONG));
        return CTL_ERR_NAME_TOO_LONG;
    }
    bool low = false;
    const char* mode_text = Ctl_BandwidthModeText(conn->store_bandwidth_mode);
    // Bandwidth is resolved only for writes; reads always use high bandwidth.
    if (write) {
        low = session->low_bandwidth != 0;
        LogPrintf("Object store bandwidth mode '%s' - required bandwidth '%s'", mode_text, low ? "low" : "high");
        // The store's mode wins over the request: "only" modes force their bandwidth, and default
        // modes set theirs as well. An unknown mode (-1) keeps session->low_bandwidth.
        switch (conn->store_bandwidth_mode) {
            case OSCLT_BANDWIDTH_HIGH_ONLY:
                if (low)
                    LogPrintf(
                        "Object store bandwidth mode '%s' does not allow the required bandwidth 'low' switch "
                        "to '%s'",
                        mode_text, "high");
                low = false;
                break;
            case OSCLT_BANDWIDTH_LOW_ONLY:
                if (!low)
                    LogPrintf(
                        "Object store bandwidth mode '%s' does not allow the required bandwidth 'high' switch "
                        "to '%s'",
                        mode_text, "low");
                low = true;
                break;
            case OSCLT_BANDWIDTH_DEFAULT_HIGH:
                low = false;
                LogPrintf("Use object store bandwidth default mode '%s'", "high");
                break;
            case OSCLT_BANDWIDTH_DEFAULT_LOW:
                low = true;
                LogPrintf("Use object store bandwidth default mode '%s'", "low");
                break;
            default:
                break;
        }
    }
    const char* bw = low ? "low" : "high";
    LogPrintf(
        "%l3 Ctl_OpenObject: Bandwidth mode '%s' -> set BodyPayloadCompressionDisabled/PayloadChecksumsDisabled=%d", bw,
        low ? 0 : 1);

    Wiped<osCltDataSessionRequest> req;
    osCltLogDescriptor log{};
    cm_copy_field(req.value.ServerAddress, conn->server_address);
    req.value.Port = conn->data_port ? conn->data_port : CTL_DEFAULT_DATA_PORT;
    fill_credentials(conn->credentials, &req.value.Credentials);
    fill_log(conn->log, &log);
    req.value.Log = &log;
    cm_copy_field(req.value.StoreName, store);
    cm_copy_field(req.value.ObjectKey, object);
    cm_copy_field(req.value.ClientData, data ? data : "");
    req.value.ForWrite = write;
    // High bandwidth disables payload compression and checksums; low bandwidth keeps both.
    req.value.BodyPayloadCompressionDisabled = !low;
    req.value.PayloadChecksumsDisabled = !low;

    LogPrintf("%l4 Ctl_OpenObject: Open data session to [%s]", conn->server_address);
    osCltDataSessionInfo info{};
    osCltDataSessionHandle h = nullptr;
    // Data sessions are retried on both the session limit and the lock limit.
    const int rc = with_retry(
        true, [&] { return g_ops.open_data(&req.value, &h, &info); },
        [&](int code, int n) {
            LogPrintf("%l4 Unable to open data session to object '%s' in store '%s': %s (%d/%d)", object, store,
                      Ctl_ErrorText(code), n, CTL_SESSION_ATTEMPTS);
        });
    if (rc) {
        LogPrintf("%l0 Unable to open data session to object '%s' in store '%s', error : %s.", object, store,
                  Ctl_ErrorText(rc));
        return rc;
    }
    // Handle and job id are set only after a successful open, so a failure leaves the handle null
    // and *job_id 0.
    session->handle = h;
    session->job_id = info.JobId;
    *job_id = info.JobId;
    // Terminated before the record is copied out or logged.
    info.Object.ObjectKey[sizeof info.Object.ObjectKey - 1] = '\0';
    info.Object.Tags[sizeof info.Object.Tags - 1] = '\0';
    if (object_record) *object_record = info.Object;
    if (info.StoreConfigState != OSCLT_STORE_STATE_CONFIGURED)
        LogPrintf("Warning: Store config state: (%d) %s", info.StoreConfigState,
                  osClt_StoreConfigStateName(info.StoreConfigState));
    LogPrintf("Object Key %s -> object.DataSize %llu", object, static_cast<unsigned long long>(info.Object.DataSize));

    if (write) {
        // The write buffer size follows the resolved bandwidth.
        const uint64_t buffer = low ? CTL_LOW_BANDWIDTH_BUFFER : CTL_HIGH_BANDWIDTH_BUFFER;
        LogPrintf("SeekToWriteBytes() for object '%s' in store '%s' with '%s' bandwidth and buffer size %llu.", object,
                  store, bw, static_cast<unsigned long long>(buffer));
        const int seek = g_ops.seek_write(h, position, buffer);
        if (seek == OSCLT_ERR_INVALID_BANDWIDTH_MODE)
            LogPrintf("%l0 Got unexpected error '%s' with object store bandwidth mode '%s' <-> bandwidth mode '%s' !?!",
                      Ctl_ErrorText(seek), mode_text, bw);
        else if (seek)
            LogPrintf("%l0 Unable to seek to write bytes to object '%s' in store '%s', error : %s.", object, store,
                      Ctl_ErrorText(seek));
    } else {
        LogPrintf("SeekToReadBytes(%llu) for object '%s' in store '%s'.", static_cast<unsigned long long>(position),
                  object, store);
        // Reads start at position with CTL_READ_AHEAD as the read-ahead amount.
        const int seek = g_ops.seek_read(h, position, CTL_READ_AHEAD);
        if (seek)
            LogPrintf("%l0 Unable to seek to read bytes to object '%s' in store '%s', error : %s.", object, store,
                      Ctl_ErrorText(seek));
    }
    return 0;
}

int Ctl_CloseObject(CtlDataSession* session) {
    // A null handle means the session is already closed, aborted or never opened.
    if (!session->handle) {
        LogPrintf("%l0 Unable to close data session, error: %s.", Ctl_ErrorText(OSCLT_ERR_INVALID_SESSION));
        return OSCLT_ERR_INVALID_SESSION;
    }
    // status starts at -1 so it prints as "Unknown" if the library sets none.
    int32_t status = -1, reason = 0;
    const int rc = g_ops.close_data(session->handle, &status, &reason);
    session->handle = nullptr;  // the library frees the session in every case
    LogPrintf("Ctl_CloseObject: (%d) %s.", status, Ctl_JobStatusText(status));
    // The cancellation reason is read and logged only for cancelled jobs.
    if (status == OSCLT_JOB_CANCELLED)
        LogPrintf("Ctl_CloseObject: JobCancellationReason: (%d) %s.", reason, osClt_CancellationReasonName(reason));
    if (rc) LogPrintf("%l0 Unable to close data session, error: %s.", Ctl_ErrorText(rc));
    return rc;
}

int Ctl_AbortObject(CtlDataSession* session) {
    // A null handle returns 0, so repeated aborts or an abort after close do nothing.
    if (!session->handle) return 0;
    const int rc = g_ops.abort_data(session->handle);
    // Cleared before logging, so a later Ctl_CloseObject reports an invalid session instead of
    // reusing the handle.
    session->handle = nullptr;
    LogPrintf("%l2 Ctl_AbortObject: job %llu cancelled, object keeps its previous data",
              static_cast<unsigned long long>(session->job_id));
    if (rc) LogPrintf("%l0 Unable to abort data session, error: %s.", Ctl_ErrorText(rc));
    return rc;
}

int Ctl_WriteData(CtlDataSession* session, const void* buffer, uint32_t len) {
    // A closed session gives OSCLT_ERR_INVALID_SESSION without calling the library.
    const int rc = session->handle ? g_ops.write(session->handle, buffer, len) : OSCLT_ERR_INVALID_SESSION;
    if (rc) LogPrintf("%l0 Unable to write data of '%u' bytes in object,error : %s.", len, Ctl_ErrorText(rc));
    return rc;
}

// *len is the buffer's capacity on entry and the bytes received on return; it is 0 on any error
// except partial data.
int Ctl_ReadData(CtlDataSession* session, void* buffer, uint32_t* len) {
    const uint32_t asked = *len;
    LogPrintf("%l5 Ctl_ReadData: Read data '%llu' bytes from object", static_cast<unsigned long long>(asked));
    uint64_t got = 0;
    int rc = session->handle ? g_ops.read(session->handle, buffer, asked, &got) : OSCLT_ERR_INVALID_SESSION;
    // got is checked against asked before being narrowed to 32 bits.
    if (got > asked) {
        // The bytes beyond the buffer were never ours to take.
        rc = OSCLT_ERR_BAD_REPLY;
        got = 0;
    }
    // End-of-data results are returned with a note-level log: past the extent gives 0 bytes, and
    // partial data gives the bytes actually received.
    if (rc == OSCLT_ERR_PAST_EXTENT || rc == OSCLT_ERR_PARTIAL_DATA) {
        *len = rc == OSCLT_ERR_PAST_EXTENT ? 0 : static_cast<uint32_t>(got);
        LogPrintf("%l2 Note: Read data '%u' bytes from object, got: %s.", asked, Ctl_ErrorText(rc));
        return rc;
    }
    if (rc) {
        *len = 0;
        LogPrintf("%l0 Unable to read data '%u' bytes from object, error: %s.", asked, Ctl_ErrorText(rc));
        return rc;
    }
    *len = static_cast<uint32_t>(got);
    return 0;
}

// Lists a store's data jobs page by page, logging each one. With a job id, it reports that job's
// status and byte counts; without one, an empty listing that has no object filter is an error.
int Ctl_ListDataJobsFromStore(CtlConnection* conn, const char* store, uint64_t job_id, const char* object,
                              int32_t* status) {
    const char* server = conn->server_address;
    osCltJobFilter filter{};
    if (!fits_name(store)) {
        LogPrintf("%l0 Listing jobs from store '%s' failed with error : %s.", store ? store : "",
                  Ctl_ErrorText(CTL_ERR_NAME_TOO_LONG));
        return CTL_ERR_NAME_TOO_LONG;
    }
    // Filters are taken in this order: job id, then object key, then a status of 0 or more. With
    // none of them, Kind stays zero and every job is listed.
    if (job_id) {
        filter.Kind = OSCLT_FILTER_JOB_ID;
        filter.JobId = job_id;
    } else if (object && *object) {
        // Object keys over 256 characters are refused; 256 still fits.
        if (strnlen(object, 257) > 256) {
            LogPrintf("%l0 Listing jobs from store '%s' failed with error : %s.", store,
                      Ctl_ErrorText(CTL_ERR_NAME_TOO_LONG));
            return CTL_ERR_NAME_TOO_LONG;
        }
        filter.Kind = OSCLT_FILTER_OBJECT;
        cm_copy_field(filter.ObjectKey, object);
    } else if (status && *status >= 0) {
        filter.Kind = OSCLT_FILTER_STATUS;
        filter.Status = *status;
        LogPrintf("%l4 ListDataJobsFromStore: Filter jobs in '%s' state.", Ctl_JobStatusText(*status));
    }
    // A server value of 0 becomes 1,000, and 50,000 is cut to 10,000, so the allocation below
    // stays bounded.
    uint64_t per_list = conn->server_props.Capabilities.MaximumJobsPerListIteration;
    if (per_list == 0) per_list = kDefaultJobsPerList;
    if (per_list > kMaxJobsPerList) per_list = kMaxJobsPerList;
    std::unique_ptr<osCltDataJob[]> jobs(new (std::nothrow) osCltDataJob[per_list]);
    if (!jobs) {
        LogPrintf("%l0 Unable to allocate space for '%llu' data jobs.", static_cast<unsigned long long>(per_list));
        return OSCLT_ERR_IO;
    }
    LogPrintf("Ctl_OpenCmdSession [%s]", server);
    CmdSession cmd;
    int rc = Ctl_OpenCmdSession(conn, &cmd.h);
    if (rc) {
        LogPrintf("%l0 ListDataJobsFromStore: Command session error with server [%s]: %s.", server, Ctl_ErrorText(rc));
        return rc;
    }
    switch (filter.Kind) {
        case OSCLT_FILTER_JOB_ID:
            LogPrintf("List data job %lld from store %s", static_cast<long long>(job_id), store);
            break;
        case OSCLT_FILTER_OBJECT:
            LogPrintf("List data job from store %s for object %s", store, object);
            break;
        case OSCLT_FILTER_STATUS:
            LogPrintf("List all '%s' data jobs from store %s", Ctl_JobStatusText(*status), store);
            break;
        default:
            LogPrintf("List all data jobs from store %s", store);
            break;
    }
    // A zeroed context starts at the beginning. Each call advances NextJobId and sets Complete on
    // the last page.
    osCltListContext ctx{};
    unsigned total = 0;
    bool first_found = false;
    osCltDataJob first{};
    while (!ctx.Complete) {
        uint32_t count = 0;
        const uint64_t before = ctx.NextJobId;
        rc = g_ops.list_jobs(cmd.h, store, &filter, &ctx, jobs.get(), static_cast<uint32_t>(per_list), &count);
        // A listing that neither ends nor moves on would never stop.
        if (!rc && (count > per_list || (!ctx.Complete && count == 0 && ctx.NextJobId <= before)))
            rc = OSCLT_ERR_BAD_REPLY;
        // An error on any page ends the listing, and jobs already logged are not undone.
        if (rc) {
            LogPrintf("%l0 Listing jobs from store '%s' failed with error : %s.", store, Ctl_ErrorText(rc));
            return rc;
        }
        for (uint32_t i = 0; i < count; ++i) {
            terminate_job(&jobs[i]);
            log_job(jobs[i]);
            // Only the first job over all pages is kept; with a job id filter, it is the job asked
            // for.
            if (!first_found) {
                first = jobs[i];
                first_found = true;
            }
        }
        total += count;
    }
    LogPrintf("Got %u Data Jobs", total);
    if (job_id) {
        // With a job id, status and byte counts come from the first listed job, or are 0 when none
        // came back; 0 is still returned.
        if (status) *status = first_found ? first.Status : 0;
        conn->data.bytes_written = first_found ? static_cast<int64_t>(first.BytesWritten) : 0;
        conn->data.deduped_bytes_written = first_found ? static_cast<int64_t>(first.DedupedBytesWritten) : 0;
    } else if (!(object && *object) && total == 0) {
        return CTL_ERR_NO_JOB;
    }
    return 0;
}
