// Channel selection and configuration of the data store layer, and the size
// rules the saveset operations use.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "common/timing.h"
#include "datastore/datastore.h"
#include "datastore/ds_internal.h"

namespace {

// The channel being configured or last configured. GetSizeOfMedia reads its kind and marks its
// negative-size flag. During DSInitialize it points at the working copy.
DataStoreChannel* g_current = nullptr;
// Zeroed on each use; only szStatus is filled, with the reason no record could be had.
DataStoreChannel g_fallback;  // answers when every record is taken
// Minus the reserve when the size was given as "-N", and 0 otherwise. IsAvailSpaceOnMedia and
// ds_space_now branch on its sign.
int64_t g_media_size_var = 0;

void set_status(DataStoreChannel* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_status(DataStoreChannel* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The status is cut to the size of szStatus. The format attribute lets the compiler check the
    // arguments.
    cm_vsnprintf(c->szStatus, sizeof c->szStatus, fmt, ap);
    va_end(ap);
}

// The claim word of the table: held for the few microseconds of a walk.
class ClaimLock {
public:
    // The word holds the pid of the process walking the table, or 0 when it is free. The
    // destructor frees it only if acquire succeeded.
    explicit ClaimLock(std::atomic<uint32_t>* word) : word_(word) {}
    ~ClaimLock() {
        if (held_) word_->store(0, std::memory_order_release);
    }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;

    // Takes the word within the "ds_claim_lock" wait. A holder that no
    // longer exists (a worker killed mid-walk) is taken over.
    bool acquire(uint32_t* holder) {
        const uint32_t me = static_cast<uint32_t>(getpid());
        // The word is polled every 200 µs. Only sleep time counts toward the limit, so the default
        // 5000 ms allows about 25000 tries.
        const long limit_ms = cm_wait_ms("ds_claim_lock", 5000);
        for (long waited_us = 0;; waited_us += 200) {
            uint32_t seen = 0;
            if (word_->compare_exchange_strong(seen, me, std::memory_order_acquire)) return held_ = true;
            // kill with signal 0 only probes the pid, and ESRCH means no such process. The second
            // compare-exchange takes the word only if it still holds that same pid, so two waiters
            // cannot both take over.
            if (seen != 0 && kill(static_cast<pid_t>(seen), 0) == -1 && errno == ESRCH &&
                word_->compare_exchange_strong(seen, me, std::memory_order_acquire)) {
                LogPrintf("%l2 DSInitialize: took over the channel table from ended process %u", seen);
                return held_ = true;
            }
            *holder = seen;
            if (waited_us / 1000 >= limit_ms) return false;
            usleep(200);
        }
    }

private:
    std::atomic<uint32_t>* word_;
    bool held_ = false;
};

// A device name as the log may show it: the connection data of a Catalyst
// store carry its password, so they are cut at "SO://" (plain or URL-coded).
std::string shown_name(const char* name) {
    std::string text = name ? name : "";
    for (const char* mark : {"SO://", "SO%3A", "so%3a", "SO%3a", "so%3A"}) {
        size_t at = text.find(mark);
        if (at != std::string::npos) return text.substr(0, at) + "SO://****";
    }
    return text;
}

bool all_digits(std::string_view s) {
    // An empty string is not a number.
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// A TCP port: 1..65535 in decimal digits only.
bool parse_port(std::string_view s, int* port) {
    // The length check comes before the sum, so the int cannot overflow. "00080" is accepted as
    // 80; "70000" passes the length check but fails the range.
    if (!all_digits(s) || s.size() > 5) return false;
    int v = 0;
    for (char ch : s) v = v * 10 + (ch - '0');
    if (v < 1 || v > 65535) return false;
    *port = v;
    return true;
}

bool copy_checked(char* dst, size_t size, std::string_view src) {
    // There must be room for the terminator, so a source exactly as long as the buffer is refused.
    if (src.size() >= size) return false;
    cm_strlcpy(dst, src, size);
    return true;
}

// Binary multiples, matched case-sensitively. An unknown unit reports known=false and a factor of
// 1.
int64_t scale_unit(std::string_view unit, bool* known) {
    *known = true;
    if (unit == "KB") return int64_t{1} << 10;
    if (unit == "MB") return int64_t{1} << 20;
    if (unit == "GB") return int64_t{1} << 30;
    if (unit == "TB") return int64_t{1} << 40;
    *known = false;
    return 1;
}

// Leading decimal digits, saturating instead of overflowing.
int64_t leading_number(const char* p) {
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// Only called with a non-negative v and a positive power-of-two factor, so only the upper bound
// needs checking.
int64_t mul_sat(int64_t v, int64_t f) { return v > INT64_MAX / f ? INT64_MAX : v * f; }

bool media_value(const char* section, const char* key, char* out, size_t size, char* err, size_t err_size) {
    // Reads from the per-device file named in ds_state().media_file. Configure builds that path
    // before any of these reads.
    return i_GetPrivateProfileString(ds_state().media_file, section, key, out, size, err, err_size) == 1;
}

// Dedup probe. On success the AFH of info objects switches to the store.
int dedup_probe(DataStoreChannel* c) {
    DsState& s = ds_state();
    // If the connection fails, -1 is returned and the kind and AFH mode stay unchanged.
    if (vuza_quillon_init(s.host, s.dedup_port) != 0) return -1;
    c->iKind = DS_KIND_DEDUP;
    AFH_SetMode(AfhMode::DedupObjects, s.host, s.dedup_port);
    return 0;
}

int fail_dedup2(DataStoreChannel* c) {
    // The DeDup2 route always ends as a failure of the initialization, with its message set as the
    // status.
    c->iKind = DS_KIND_DEDUP2;
    LogPrintf("%l0 DSInitialize: %s", DS_DEDUP2_MESSAGE);
    set_status(c, "%s", DS_DEDUP2_MESSAGE);
    return -1;
}

int connect_url_dedup(DataStoreChannel* c) {
    DsState& s = ds_state();
    if (dedup_probe(c) != 0) {
        LogPrintf("DSInitialize: DeDup Thrift connect failed [%d]. Switch to DeDup2", -1);
        LogPrintf("DSInitialize: Use remote DeDup2 (RUST lib) backend. Hostname=%s, port=%d", s.host, s.dedup_port);
        // A failed probe falls through to DeDup2, and so returns -1.
        return fail_dedup2(c);
    }
    LogPrintf("DSInitialize: Use remote DeDup backend. Hostname=%s, port=%d", s.host, s.dedup_port);
    LogPrintf("DSInitialize: Using DeDup backend. Hostname=%s / port=%d", s.host, s.dedup_port);
    return 0;
}

// The connection data after the first '+' of the device name.
int apply_connection_in_name(DataStoreChannel* c, const char* name, const char* plus) {
    DsState& s = ds_state();
    LogPrintf("%l5 DSInitialize: pszPlus '%c', pszPlus+1 '%c'", *plus, plus[1]);
    // Set before the parse, so the flag stays even when the connection data are rejected.
    c->iUrl = 1;
    DsDeviceAddress a;
    char err[160];
    if (ds_parse_connection(name, &a, err, sizeof err) != 0) {
        set_status(c, "%s", err);
        return -1;
    }
    // The host is taken for both kinds. The ports and credentials that follow depend on the kind.
    cm_copy_field(s.host, a.host);
    if (a.kind == DS_KIND_DEDUP) {
        s.dedup_port = a.port;
        return connect_url_dedup(c);
    }
    LogPrintf("DSInitialize: Catalyst Store - SO_CATALYST_STORE");
    c->iKind = DS_KIND_CATALYST;
    cm_copy_field(s.user, a.user);
    cm_copy_field(s.password, a.password);
    // The password is cleared from the local address once it has been copied into the shared
    // state.
    memset(a.password, 0, sizeof a.password);
    s.cmd_port = a.cmd_port;
    s.data_port = a.data_port;
    cm_copy_field(c->szStoreName, a.store);
    if (a.user[0] == '\0') LogPrintf("%l5 skip [%s]", "credentials");
    LogPrintf("User  Name  : '%s'", s.user);
    LogPrintf("User  Pass  : '%s'", s.password[0] ? "****" : "");
    LogPrintf("Host  Name  : '%s'", s.host);
    LogPrintf("CMD   Port  : '%d'", s.cmd_port);
    LogPrintf("Data  Port  : '%d'", s.data_port);
    LogPrintf("Store Name  : '%s'", c->szStoreName);
    return 0;
}

int configuration_directory(DataStoreChannel* c) {
    DsState& s = ds_state();
    char ini[1024], err[512], dir[600];
    cm_vuza_ini_path(ini, sizeof ini);
    if (ini[0] && i_GetPrivateProfileString(ini, "VUZA_Server", "vuza_conf", dir, sizeof dir, err, sizeof err) == 1) {
        cm_snprintf(s.media_file, sizeof s.media_file, "%s", dir);
        return 0;
    }
    // An empty ini path is treated like a missing key and logged as a plain note rather than an
    // error.
    if (!ini[0]) cm_strlcpy(err, "KEY NOT FOUND", sizeof err);
    if (strstr(err, "NOT FOUND"))
        LogPrintf("DSInitialize: vuza_conf path missing in vuza.ini, using default location");
    else
        LogPrintf("%l2 DSInitialize: Retrieving vuza_conf path from vuza.ini failed [%s], using default location", err);
    if (i_READ_INI("KL_INI", "PATHES", "gv_rw_ini", dir, sizeof dir, err, sizeof err) != 1) {
        set_status(c, "%s", err);
        LogPrintf("%l0 Error while retrieving vuza_conf path from KL.INI [%s]", err);
        return -1;
    }
    cm_snprintf(s.media_file, sizeof s.media_file, "%s/vuza_conf", dir);
    return 0;
}

// [DISK_STORE] hostname and backend: dedup, dedup2 or catalyst_store.
int media_backend(DataStoreChannel* c) {
    DsState& s = ds_state();
    char host[128], backend[64], port[16], err[512];
    // Without a hostname or backend the kind stays as DSInitialize set it (path), and the step
    // succeeds.
    if (!media_value("DISK_STORE", "hostname", host, sizeof host, err, sizeof err) ||
        !media_value("DISK_STORE", "backend", backend, sizeof backend, err, sizeof err))
        return 0;
    bool has_port = media_value("DISK_STORE", "port", port, sizeof port, err, sizeof err);
    if (strcmp(backend, "catalyst_store") == 0) {
        LogPrintf("DSInitialize: Check backend [%s], hostname [%s]", backend, host);
        c->iKind = DS_KIND_CATALYST;
        LogPrintf("DSInitialize: Catalyst Store - SO_CATALYST_STORE");
        return 0;
    }
    // Only the two dedup backends need a port. Catalyst returned above without reading one.
    if ((strcmp(backend, "dedup") == 0 || strcmp(backend, "dedup2") == 0) && has_port) {
        int p = 0;
        if (!parse_port(port, &p)) {
            set_status(c, "DeDup port out of range (1..65535)");
            return -1;
        }
        cm_copy_field(s.host, host);
        s.dedup_port = p;
        if (strcmp(backend, "dedup2") == 0) {
            LogPrintf("DSInitialize: Check backend [%s], hostname [%s], port [%s]", backend, host, port);
            LogPrintf("DSInitialize: Using DeDup2 (RUST lib). Hostname=%s / port=%d", host, p);
            return fail_dedup2(c);
        }
        if (dedup_probe(c) != 0) {
            LogPrintf("DSInitialize: DeDup Thrift connect failed");
            set_status(c, "DeDup Thrift connect failed");
            return -1;
        }
        LogPrintf("DSInitialize: Using DeDup backend. Hostname=%s / port=%d", host, p);
        return 0;
    }
    // A dedup backend with no port, or an unknown backend, falls back to a path store, and
    // initialization continues.
    if (strcmp(backend, "dedup") == 0 || strcmp(backend, "dedup2") == 0) {
        LogPrintf("%l0 DSInitialize: Failed to get dedup port");
        cm_strlcpy(err, "port missing", sizeof err);
    } else {
        cm_strlcpy(err, "unknown backend", sizeof err);
    }
    LogPrintf("%l0 DSInitialize: Failed to check backend [%s], hostname [%s]: %s", backend, host, err);
    LogPrintf("DSInitialize: ==> treat backend as 'Path' DataStore");
    c->iKind = DS_KIND_PATH;
    return 0;
}

int media_file_settings(DataStoreChannel* c, const char* name) {
    DsState& s = ds_state();
    char err[512], value[1024];
    LogPrintf("%l3 DSInitialize: Retrieving log level for media...");
    if (media_value("VUZA_Logging", "Log_Levels", value, sizeof value, err, sizeof err))
        EqualizeLogVars(cm_log_parse_levels(value), 0, false);
    else
        LogPrintf("No log level set for [%s], using default log level", name);
    // The order matters. The backend sets the kind, and the kind decides whether Catalyst keys are
    // read, whether an inaccessible directory is fatal, and whether a size of 0 is fatal.
    if (media_backend(c) != 0) return -1;
    if (c->iKind == DS_KIND_CATALYST) {
        char store[257];
        if (!media_value("CATALYST", "hostname", value, 165, err, sizeof err) ||
            !media_value("CATALYST", "catalyst_store", store, sizeof store, err, sizeof err)) {
            LogPrintf("%l0 Error [%s] retrieving ini values for Catalyst Store", err);
            set_status(c, "%s", err);
            return -1;
        }
        cm_copy_field(s.host, value);
        cm_copy_field(c->szStoreName, store);
        LogPrintf("DSInitialize: SO_CATALYST_STORE with server address [%s], Catalyst Store [%s]", s.host, store);
    }
    LogPrintf("%l3 DSInitialize: Retrieving storage location...");
    // Reading at most sizeof szStorageLocation bytes lets the copy below fit whole.
    if (!media_value("DISK_STORE", "storage_location", value, sizeof c->szStorageLocation, err, sizeof err)) {
        LogPrintf("%l0 Error [%s] retrieving storage location for media [%s]", err, name);
        set_status(c, "%s", err);
        return -1;
    }
    cm_copy_field(c->szStorageLocation, value);
    struct stat st;
    // The directory must exist and allow read, write and search. For Catalyst, a failed check is
    // tolerated without a message.
    if (stat(value, &st) == 0 && S_ISDIR(st.st_mode) && access(value, R_OK | W_OK | X_OK) == 0) {
        LogPrintf("DSInitialize: Storage directory [%s] for media [%s] is accessible", value, name);
    } else if (c->iKind != DS_KIND_CATALYST) {
        LogPrintf("%l0 Error Storage directory [%s] for media [%s] is missing or not accessible", value, name);
        set_status(c, "Error Storage directory [%s] for media [%s] is missing or not accessible", value, name);
        return -1;
    }
    char size[24];
    if (!media_value("DISK_STORE", "size", size, sizeof size, err, sizeof err)) {
        LogPrintf("%l0 Error [%s] retrieving size for media [%s]", err, name);
        set_status(c, "%s", err);
        return -1;
    }
    LogPrintf("DSInitialize: Size of media is set to [%s]", size);
    // GetSizeOfMedia reads g_current, which here is this channel, to decide whether to query the
    // volume.
    c->llMediaSize = GetSizeOfMedia(size, c->szStorageLocation);
    LogPrintf("DSInitialize: size of media [%lld]", static_cast<long long>(c->llMediaSize));
    if (c->llMediaSize == 0 && c->iKind != DS_KIND_CATALYST) {
        set_status(c, "Error retrieving size of media.");
        return -1;
    }
    return 0;
}

// The last paragraph of every successful route: plain flag, padding, vbufsize.
void final_settings(DataStoreChannel* c) {
    char ini[1024], value[64], err[512];
    cm_vuza_ini_path(ini, sizeof ini);
    if (c->iKind == DS_KIND_PATH) {
        if (media_value("DISK_STORE", "Storage_Type", value, sizeof value, err, sizeof err))
            c->iPlain = strcmp(value, "plain") == 0;
        if (!media_value("DISK_STORE", "NO_PADDING", value, sizeof value, err, sizeof err))
            cm_profile_string(ini, "VUZA_Thread", "NO_PADDING", "TRUE", value, sizeof value);
        c->iNoPadding = strcmp(value, "TRUE") == 0 || strcmp(value, "1") == 0;
    } else {
        c->iNoPadding = c->iKind == DS_KIND_CATALYST;
    }
    cm_profile_string(ini, "VUZA_Thread", "vbufsize", "", value, sizeof value);
    // With no vbufsize, "2MB" is used, which str2ll turns into 2·2^20 = 2097152.
    if (!value[0]) {
        cm_strlcpy(value, "2MB", sizeof value);
        LogPrintf("%l3 DSInitialize: Retrieving vbufsize key from vuza.ini failed, using default value %s", value);
    }
    int64_t v = str2ll(value);
    // str2ll never returns a negative value, so only the upper clamp is needed.
    c->iVbufsize = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    LogPrintf("%l3 DSInitialize: vbufsize %s (%ld)", value, static_cast<long>(c->iVbufsize));
}

// Finds the record of name or claims a free one; null when all are taken.
DataStoreChannel* select_record(DataStoreTable* table, const char* name, char* why, size_t why_size) {
    // The walk runs under the claim word. The lock's destructor frees it on every return below.
    ClaimLock lock(&table->claim_owner);
    uint32_t holder = 0;
    if (!lock.acquire(&holder)) {
        cm_snprintf(why, why_size, "DataStore channel table held by process %u", holder);
        return nullptr;
    }
    // Records are checked in index order, and the first empty record or the first record with this
    // name ends the walk, whichever comes first.
    for (int i = 0; i < DS_CHANNELS; ++i) {
        DataStoreChannel* c = &table->channel[i];
        LogPrintf("%l6 DSInitialize: ->szDeviceName [%s], looking for szDeviceName [%s]",
                  shown_name(c->szDeviceName).c_str(), shown_name(name).c_str());
        if (c->szDeviceName[0] == '\0') {
            // Tests widen the gap between finding and taking a record.
            if (long gap_ms = cm_wait_ms("ds_claim_gap", 0); gap_ms > 0) usleep(static_cast<useconds_t>(gap_ms) * 1000);
            // A claimed record is zeroed, so nothing from an earlier user survives besides the new
            // name.
            memset(c, 0, sizeof *c);
            cm_copy_field(c->szDeviceName, name);
            LogPrintf("DSInitialize: set new ->szDeviceName [%s] in index [%d]", shown_name(name).c_str(), i);
            return c;
        }
        if (strcmp(c->szDeviceName, name) == 0) {
            LogPrintf("DSInitialize: got ->szDeviceName [%s] in index [%d] ", shown_name(name).c_str(), i);
            return c;
        }
    }
    cm_snprintf(why, why_size, "All DataStore channels used (%d)", DS_CHANNELS);
    LogPrintf("DSInitialize: All DataStore channels used (%d)", DS_CHANNELS);
    return nullptr;
}

}  // namespace

DsState& ds_state() {
    static DsState s;
    return s;
}

DataStoreChannel* DSCurrentChannel() { return g_current; }
int64_t DSMediaSizeVar() { return g_media_size_var; }

// Steps after the selection: configuration directory, device name, media file.
static int configure(DataStoreChannel* c) {
    DsState& s = ds_state();
    if (configuration_directory(c) != 0) return -1;
    cm_strlcat(s.media_file, "/", sizeof s.media_file);
    cm_strlcat(s.media_file, c->szDeviceName, sizeof s.media_file);
    cm_strlcat(s.media_file, ".ini", sizeof s.media_file);
    LogPrintf("%l3 DSInitialize: Config file for media [%s] is [%s]", shown_name(c->szDeviceName).c_str(),
              shown_name(s.media_file).c_str());
    const char* plus = strchr(c->szDeviceName, '+');
    if (plus) {
        if (apply_connection_in_name(c, c->szDeviceName, plus) != 0) {
            LogPrintf("%l0 DSInitialize: %s", c->szStatus);
            return -1;
        }
    } else if (media_file_settings(c, c->szDeviceName) != 0) {
        return -1;
    }
    if (c->iKind != DS_KIND_DEDUP) AFH_SetMode(AfhMode::Files, "", 0);
    final_settings(c);
    LogPrintf("DSInitialize: DISK_STORE initialization successfully done.");
    return 0;
}

// Returns -1 with *out at g_fallback when no record is had. Otherwise *out is the table record and
// the result is configure's, so a failed configuration still leaves its reason in that record's
// szStatus.
int DSInitialize(DataStoreChannel** out, DataStoreTable* table, const char* device_name) {
    DsState& s = ds_state();
    LogPrintf("DSInitialize: Start with device name [%s]", device_name ? shown_name(device_name).c_str() : "(null)");
    if (!device_name) {
        device_name = "unknown";
        LogPrintf("%l5 DSInitialize: use device name [%s]", device_name);
    }
    std::string name = device_name;
    bool trailing_plus = false;
    size_t first_plus = name.find('+');
    // Only a single '+' that ends the name is stripped and remembered. "dev+" becomes "dev", while
    // "a+b+" is kept whole.
    if (first_plus != std::string::npos && first_plus == name.size() - 1) {
        name.pop_back();
        trailing_plus = true;
    }
    char why[128];
    DataStoreChannel* c = nullptr;
    // The name must fit szDeviceName with its terminator.
    if (name.empty() || name.size() >= sizeof c->szDeviceName) {
        cm_snprintf(why, sizeof why, "Device name empty or longer than %zu characters", sizeof c->szDeviceName - 1);
    } else {
        c = select_record(table, name.c_str(), why, sizeof why);
    }
    if (!c) {
        memset(&g_fallback, 0, sizeof g_fallback);
        cm_copy_field(g_fallback.szStatus, why);
        *out = &g_fallback;
        return -1;
    }
    *out = c;
    s.trailing_plus = trailing_plus;
    // The reserve is cleared here; only a negative size in GetSizeOfMedia sets it again.
    g_media_size_var = 0;
    // Other workers may be using this record: it is configured in a copy and
    // published whole, so that they never see its kind or size half set.
    DataStoreChannel work = *c;
    cm_copy_field(work.szStatus, "ok");
    // A reused record is reset, so its old kind, URL flag or negative-size flag cannot carry into
    // this configuration.
    work.iUrl = 0;
    work.iKind = DS_KIND_PATH;
    work.iPlain = 0;
    work.iNegativeSize = 0;
    // Points at the copy while it is configured, so flags set through g_current land in what gets
    // published.
    g_current = &work;
    const int rc = configure(&work);
    *c = work;
    g_current = c;
    return rc;
}

// A unit counts only when the text ends in 'B'. "2MB" gives 2097152 and "512" gives 512, while
// "3XB" logs the unknown unit and gives 3.
int64_t str2ll(const char* text) {
    if (!text) return 0;
    int64_t v = leading_number(text);
    size_t n = strlen(text);
    if (n >= 2 && text[n - 1] == 'B') {
        bool known = false;
        int64_t f = scale_unit(std::string_view(text + n - 2, 2), &known);
        if (known)
            v = mul_sat(v, f);
        else
            LogPrintf("%l0 Error: Unknown Units [%s] can't calculate size", text + n - 2);
    }
    LogPrintf("%l4 str2ll: %s return %lld", text, static_cast<long long>(v));
    return v;
}

// A leading '-' makes the number a reserve. With "-10GB" on a 100 GiB volume, the result is 90 GiB
// and the reserve is -10 GiB. Without the sign, the number itself is returned and kept as
// configured_size.
int64_t GetSizeOfMedia(const char* cpSizeString, const char* cpDirectoryPath) {
    if (!cpSizeString) cpSizeString = "";
    if (!cpDirectoryPath) cpDirectoryPath = "";
    LogPrintf("%l3 GetSizeOfMedia: cpSizeString [%s], cpDirectoryPath [%s]", cpSizeString, cpDirectoryPath);
    bool negative = cpSizeString[0] == '-';
    std::string_view text = cpSizeString + (negative ? 1 : 0);
    std::string_view unit;
    // A lone "B" has no unit, and its number reads as 0.
    if (!text.empty() && text.back() == 'B' && text.size() >= 2) {
        unit = text.substr(text.size() - 2);
        text.remove_suffix(2);
    }
    // The copy ends where the unit was cut off.
    int64_t size = leading_number(std::string(text).c_str());
    LogPrintf("%l4 GetSizeOfMedia: llSize %lld %.*s", static_cast<long long>(size), static_cast<int>(unit.size()),
              unit.data());
    if (!unit.empty()) {
        bool known = false;
        int64_t f = scale_unit(unit, &known);
        if (known)
            size = mul_sat(size, f);
        else
            LogPrintf("%l0 Error: unknown Units [%.*s] can't calculate size of media", static_cast<int>(unit.size()),
                      unit.data());
    }
    if (!negative) {
        g_media_size_var = 0;
        ds_state().configured_size = size;
        LogPrintf("%l4 GetSizeOfMedia: return size %lld", static_cast<long long>(size));
        return size;
    }
    int64_t volume = 0;
    DataStoreChannel* c = g_current;
    // A Catalyst channel is not queried, so the volume stays 0 and the result is minus the
    // reserve.
    if (!c || c->iKind != DS_KIND_CATALYST) {
        LogPrintf("%l5 GetSizeOfMedia: bNegative >> GetDiskFreeSpace(%s)", cpDirectoryPath);
        struct statvfs vfs;
        if (statvfs(cpDirectoryPath, &vfs) != 0) {
            LogPrintf("GetSizeOfMedia: return 0");
            // A failed query returns 0 and leaves the reserve unset.
            return 0;
        }
        // The whole size of the file system is used (f_blocks), not its free space.
        volume = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
        LogPrintf("%l5 GetSizeOfMedia: llDiskSpace %lld", static_cast<long long>(volume));
        LogPrintf("GetSizeOfMedia: Complete disk space: %lld GB", static_cast<long long>(volume >> 30));
        if (c) c->iNegativeSize = 1;
    }
    g_media_size_var = -size;
    LogPrintf("%l3 GetSizeOfMedia: llMediaSizeVar set to %lld", static_cast<long long>(g_media_size_var));
    LogPrintf("%l4 GetSizeOfMedia: return size %lld", static_cast<long long>(volume - size));
    return volume - size;
}

int64_t IsAvailSpaceOnMedia(const char* directory) {
    // With no reserve this returns the stored value, 0, rather than a byte count.
    if (g_media_size_var >= 0) {
        LogPrintf("%l4 IsAvailSpaceOnMedia: return %lld (MediaSize)", static_cast<long long>(g_media_size_var));
        return g_media_size_var;
    }
    int64_t free_bytes = 0;
    if (i_GetDiskUsage(directory, &free_bytes, nullptr) < 0) {
        LogPrintf("%l0 Error getting disk stat information");
        return -1;
    }
    LogPrintf("%l4 IsAvailSpaceOnMedia: Check %lld < %lld", static_cast<long long>(free_bytes),
              static_cast<long long>(g_media_size_var));
    LogPrintf("%l4 IsAvailSpaceOnMedia: return %lld", static_cast<long long>(free_bytes + g_media_size_var));
    // Free space minus the reserve. This goes negative when free space is below the reserve; for
    // example, 8 GiB free with a 10 GiB reserve gives -2 GiB.
    return free_bytes + g_media_size_var;
}

int64_t ds_space_now(const char* directory) {
    if (g_media_size_var < 0) return IsAvailSpaceOnMedia(directory);
    // A positive size caps the medium; the volume may hold less.
    int64_t free_bytes = 0;
    if (i_GetDiskUsage(directory, &free_bytes, nullptr) < 0) {
        LogPrintf("%l0 Error getting disk stat information");
        return -1;
    }
    int64_t cap = ds_state().configured_size;
    // A positive configured size caps the free space, and 0 leaves it uncapped. For example, a 50
    // GiB cap with 20 GiB free gives 20 GiB.
    return cap > 0 && cap < free_bytes ? cap : free_bytes;
}

// Resets the module globals and the shared state. The channel table and g_fallback are left as
// they are.
void ds_reset_for_test() {
    g_current = nullptr;
    g_media_size_var = 0;
    ds_state() = DsState{};
    AFH_SetMode(AfhMode::Files, "", 0);
}

namespace {

// Always -1. The bool parsers compare the result with 0 to return false.
int parse_error(char* err, size_t err_size, const char* text) {
    cm_strlcpy(err, text, err_size);
    return -1;
}

// "SO://[user:pass]@host:cmd/data+store[+...]", already URL-decoded.
bool parse_catalyst(std::string_view text, DsDeviceAddress* a, char* err, size_t err_size) {
    std::string_view rest = text.substr(text.find("SO://") + 5);
    size_t amp = rest.find('@');
    if (amp == std::string_view::npos)
        return parse_error(err, err_size, "Catalyst device name without '@': host part missing") == 0;
    // The user is the text before the first ':' of the credentials. Without a ':', the whole part
    // is the user and the password is empty.
    if (rest[0] != ':') {  // a leading ':' means no credentials
        std::string_view cred = rest.substr(0, amp);
        size_t colon = cred.find(':');
        std::string_view pass = colon == std::string_view::npos ? std::string_view{} : cred.substr(colon + 1);
        if (!copy_checked(a->user, sizeof a->user, cred.substr(0, colon)) ||
            !copy_checked(a->password, sizeof a->password, pass))
            return parse_error(err, err_size, "Catalyst user name or password too long") == 0;
    }
    rest = rest.substr(amp + 1);
    size_t c1 = rest.find(':');
    // The slash is searched only after the host's colon, so a '/' inside the host part is not
    // taken for the port separator.
    size_t slash = c1 == std::string_view::npos ? c1 : rest.find('/', c1);
    if (slash == std::string_view::npos)
        return parse_error(err, err_size, "Catalyst device name needs host:command_port/data_port") == 0;
    size_t plus = rest.find('+', slash);
    std::string_view data = rest.substr(slash + 1, plus == std::string_view::npos ? plus : plus - slash - 1);
    std::string_view store = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    store = store.substr(0, store.find('+'));
    int cmd = 0, dat = 0;
    // A colon at position 0 means the host is empty.
    if (c1 == 0 || !copy_checked(a->host, sizeof a->host, rest.substr(0, c1)))
        return parse_error(err, err_size, "Catalyst host name missing or too long") == 0;
    if (!parse_port(rest.substr(c1 + 1, slash - c1 - 1), &cmd) || !parse_port(data, &dat))
        return parse_error(err, err_size, "Catalyst port out of range (1..65535)") == 0;
    if (store.empty() || !copy_checked(a->store, sizeof a->store, store))
        return parse_error(err, err_size, "Catalyst store name missing or too long") == 0;
    a->cmd_port = static_cast<uint16_t>(cmd);
    a->data_port = static_cast<uint16_t>(dat);
    a->kind = DS_KIND_CATALYST;
    return true;
}

bool parse_dedup(std::string_view host, std::string_view port, DsDeviceAddress* a, char* err, size_t err_size) {
    if (host.empty() || !copy_checked(a->host, sizeof a->host, host))
        return parse_error(err, err_size, "DeDup host name missing or too long") == 0;
    if (!parse_port(port, &a->port)) return parse_error(err, err_size, "DeDup port out of range (1..65535)") == 0;
    a->kind = DS_KIND_DEDUP;
    return true;
}

}  // namespace

// The address is cleared first, so fields of the other kind stay empty.
int ds_parse_connection(const char* name, DsDeviceAddress* a, char* err, size_t err_size) {
    *a = DsDeviceAddress{};
    const char* plus = name ? strchr(name, '+') : nullptr;
    if (!plus || !plus[1]) return parse_error(err, err_size, "Device name carries no connection data");
    const char* last = strrchr(name, '+');
    if (last != plus) {
        std::unique_ptr<char, decltype(&free)> decoded(cm_url_decode(std::string(plus + 1, last).c_str(), 1), &free);
        if (!decoded) return parse_error(err, err_size, "Out of memory");
        std::string_view text = decoded.get();
        LogPrintf("Path: '%s'", shown_name(decoded.get()).c_str());
        if (text.find("SO://") != std::string_view::npos) return parse_catalyst(text, a, err, err_size) ? 0 : -1;
        if (size_t tq = text.find("TQ4://"); tq != std::string_view::npos) {
            std::string_view hp = text.substr(tq + 6);
            // The split is at the last ':', so the host part may itself contain colons.
            size_t colon = hp.rfind(':');
            if (colon == std::string_view::npos)
                return parse_error(err, err_size, "DeDup device name needs TQ4://host:port");
            return parse_dedup(hp.substr(0, colon), hp.substr(colon + 1), a, err, err_size) ? 0 : -1;
        }
    }
    // "host+port": the host is the name up to the first '+'.
    std::string_view port(plus + 1, last == plus ? strlen(plus + 1) : static_cast<size_t>(last - plus - 1));
    return parse_dedup(std::string_view(name, static_cast<size_t>(plus - name)), port, a, err, err_size) ? 0 : -1;
}
