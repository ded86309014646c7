// Command sessions: server properties, stores, objects and the data-job
// listing of the directory store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/bounded.h"
#include "common/version.h"
#include "objectstoreclient/osclt_internal.h"

using namespace osclt;

// Holds the store root resolved when the session opened; every later call works from session->root
// and does not look the address up again. The log is set up once from the request's descriptor.
struct osCltCommandSession {
    std::string root;
    std::string address;
    SessionLog log;
};

namespace {

// Checks the address length against OSCLT_MAX_NAME, then resolves it. An empty root from
// server_root means the address is not configured (SERVER_UNKNOWN). A root that is missing or not
// a directory gives SERVER_UNAVAILABLE.
int open_root(const char* address, std::string* root) {
    if (!address || !*address || strnlen(address, OSCLT_MAX_NAME + 1) > OSCLT_MAX_NAME)
        return OSCLT_ERR_INVALID_ARGUMENT;
    *root = server_root(address);
    if (root->empty()) return OSCLT_ERR_SERVER_UNKNOWN;
    struct stat st {};
    if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OSCLT_ERR_SERVER_UNAVAILABLE;
    return OSCLT_ERR_SUCCESS;
}

// Reads and checks one store's record. read_store validates the name itself, so its callers need
// not. A missing store.json, which read_record reports as NOT_FOUND, becomes STORE_NOT_FOUND.
int read_store(const std::string& root, const char* store, osCltObjectStore* out) {
    if (!valid_name(store)) return OSCLT_ERR_INVALID_ARGUMENT;
    std::string text;
    int rc = read_record(store_dir(root, store) + "/store.json", &text);
    if (rc == OSCLT_ERR_NOT_FOUND) return OSCLT_ERR_STORE_NOT_FOUND;
    if (rc) return rc;
    rc = osClt_ParseStoreRecord(text.data(), text.size(), out);
    if (rc) return rc;
    // A record copied under another name describes that other store.
    if (std::strcmp(out->Name, store) != 0) return OSCLT_ERR_CORRUPT_RECORD;
    // UsedBytes is not taken from the record; it is measured from the store's directory on each
    // read.
    out->UsedBytes = store_used_bytes(store_dir(root, store));
    return OSCLT_ERR_SUCCESS;
}

// Skipping names that begin with '.' drops "." and "..". Because osClt_FileNameOf encodes a
// leading '.', no encoded store name is lost this way. The sort puts listings in order of encoded
// name. A missing stores directory yields an empty list.
std::vector<std::string> store_names(const std::string& root) {
    std::vector<std::string> names;
    PlatDir d(::opendir((root + "/stores").c_str()));
    if (!d) return names;
    while (const dirent* e = ::readdir(d.get()))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes of every store of the server, for its capacity.
uint64_t server_used_bytes(const std::string& root) {
    uint64_t used = 0;
    for (const std::string& n : store_names(root)) used += store_used_bytes(root + "/stores/" + n);
    return used;
}

// strnlen reads at most max+1 bytes, so a text of exactly max bytes passes, one more fails, and
// null fails.
bool valid_text(const char* text, size_t max) { return text && strnlen(text, max + 1) <= max; }

// Seconds since the epoch, used as the timestamp written into object records.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Job ids from the file names of a store's jobs directory, ascending.
std::vector<uint64_t> job_ids(const std::string& jobs_dir) {
    std::vector<uint64_t> ids;
    PlatDir d(::opendir(jobs_dir.c_str()));
    if (!d) return ids;
    while (const dirent* e = ::readdir(d.get())) {
        const char* n = e->d_name;
        // A job file name is 20 decimal digits plus ".json" (25 bytes), so the ".run" files and
        // anything else are ignored. For example, "00000000000000000042.json" gives id 42.
        if (std::strlen(n) != 25 || std::strcmp(n + 20, ".json") != 0) continue;
        uint64_t id = 0;
        bool digits = true;
        for (int i = 0; i < 20 && digits; ++i) {
            digits = n[i] >= '0' && n[i] <= '9';
            // Twenty digits can exceed UINT64_MAX. Once id passes the bound, further digits are no
            // longer added, so the multiplication never wraps.
            if (digits && id <= (UINT64_MAX - 9) / 10) id = id * 10 + static_cast<uint64_t>(n[i] - '0');
        }
        if (digits) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

int read_job(const std::string& root, const char* store, uint64_t id, osCltDataJob* job) {
    std::string text;
    int rc = read_record(job_path(root, store, id, ".json"), &text);
    if (rc) return rc;
    rc = osClt_ParseJobRecord(text.data(), text.size(), job);
    // The id stored inside the record must match the one in its file name; a record copied to
    // another name is reported as corrupt.
    return rc ? rc : job->JobId == id ? OSCLT_ERR_SUCCESS : OSCLT_ERR_CORRUPT_RECORD;
}

}  // namespace

// The struct is zeroed first, so fields not set below read as 0. The version text carries the
// build id, while the server properties report a fixed version.
int osClt_GetClientProperties(osCltClientProperties* props) {
    if (!props) return OSCLT_ERR_INVALID_ARGUMENT;
    *props = osCltClientProperties{};
    cm_copy_field(props->SoftwareVersion, std::string("osclt-dir 1.0.") + kl_build_id);
    props->MinHighBandwidthDataBufferSize = 1u << 20;
    props->MaxHighBandwidthDataBufferSize = static_cast<uint32_t>(OSCLT_MAX_BUFFER);
    return OSCLT_ERR_SUCCESS;
}

// *out is cleared before req is checked. A caller therefore finds null on every failure except a
// null out.
int osCltCmd_OpenCommandSession(const osCltCommandSessionRequest* req, osCltCommandSessionHandle* out) {
    if (!out) return OSCLT_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!req) return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        std::string root;
        int rc = open_root(req->ServerAddress, &root);
        if (rc) return rc;
        osCltServerSettings s;
        if ((rc = load_settings(root, &s))) return rc;
        // A refusal is taken only when server.json sets a nonzero count. It is checked before the
        // credentials, so a refused open reports MAXIMUM_SESSIONS even for bad credentials.
        if (s.RefuseCommandSessions && take_refusal(root, "refuse_command_sessions")) return OSCLT_ERR_MAXIMUM_SESSIONS;
        if ((rc = check_credentials(root, req->Credentials))) return rc;
        // The session is allocated only after every check has passed, so no failure path has
        // anything to free.
        auto* session = new osCltCommandSession;
        session->root = root;
        session->address = req->ServerAddress;
        session->log.configure(req->Log);
        session->log.line(3, "command session opened to [%s]", req->ServerAddress);
        *out = session;
        return OSCLT_ERR_SUCCESS;
    });
}

// Logs before the delete, because the log belongs to the session.
int osCltCmd_CloseCommandSession(osCltCommandSessionHandle session) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    session->log.line(3, "command session closed");
    delete session;
    return OSCLT_ERR_SUCCESS;
}

int osCltCmd_GetServerProperties(osCltCommandSessionHandle session, osCltServerProperties* props) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    if (!props) return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        osCltServerSettings s;
        if (int rc = load_settings(session->root, &s)) return rc;
        *props = osCltServerProperties{};
        cm_copy_field(props->SoftwareVersion, "osclt-dir 1.0");
        cm_copy_field(props->SerialNumber, s.SerialNumber);
        props->ProtocolVersion = 1;
        props->DataSessionsLimit = s.DataSessionsLimit;
        // FreeDataSessions is clamped at 0, so a busy count at or above the limit reads as no free
        // sessions rather than wrapping.
        const uint64_t busy = busy_slots(session->root, "session", s.DataSessionsLimit);
        props->FreeDataSessions = busy < s.DataSessionsLimit ? s.DataSessionsLimit - busy : 0;
        props->NumObjectStores = store_names(session->root).size();
        props->FreeObjectStores = props->NumObjectStores < s.MaxStores ? s.MaxStores - props->NumObjectStores : 0;
        // The lock flag is 1 when the busy lock slots reach LocksLimit, else 0.
        props->ObjectLockResourcesUnavailable = busy_slots(session->root, "lock", s.LocksLimit) >= s.LocksLimit;
        props->IsServerStorageEncrypted = 0;
        struct statvfs vfs {};
        uint64_t vol_total = 0, vol_free = 0;
        // If statvfs fails, both volume figures stay 0.
        if (::statvfs(session->root.c_str(), &vfs) == 0) {
            vol_total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
            vol_free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        }
        // With a configured capacity, free space is the smaller of capacity minus all stores'
        // bytes and the volume's free space. For example, capacity 100 GB, used 30 GB and 50 GB
        // free on the volume report 50 GB free.
        if (s.Capacity) {
            const uint64_t used = server_used_bytes(session->root);
            props->DiskCapacity = s.Capacity;
            props->DiskSpaceFree = std::min(used < s.Capacity ? s.Capacity - used : 0, vol_free);
        } else {
            props->DiskCapacity = vol_total;
            props->DiskSpaceFree = vol_free;
        }
        props->Capabilities.MaximumJobRetentionPeriod = s.JobRetentionSeconds;
        props->Capabilities.MaximumJobsPerListIteration = s.MaxJobsPerListIteration;
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltCmd_ListObjectStores(osCltCommandSessionHandle session, const char* name_filter, osCltObjectStore* stores,
                              uint32_t capacity, uint32_t* count) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    // stores may be null only when capacity is 0, which can still report stores through the name
    // filter's BUFFER_TOO_SMALL.
    if (!count || (capacity && !stores)) return OSCLT_ERR_INVALID_ARGUMENT;
    *count = 0;
    return guarded([&] {
        // With a name filter, only that one store is read. A store that does not exist is a
        // success with *count 0; an existing store with no room is BUFFER_TOO_SMALL.
        if (name_filter && *name_filter) {
            osCltObjectStore st{};
            const int rc = read_store(session->root, name_filter, &st);
            if (rc == OSCLT_ERR_STORE_NOT_FOUND) return OSCLT_ERR_SUCCESS;
            if (rc) return rc;
            if (!capacity) return OSCLT_ERR_BUFFER_TOO_SMALL;
            stores[0] = st;
            *count = 1;
            return OSCLT_ERR_SUCCESS;
        }
        // In the full listing, records that cannot be read or parsed are logged at level 0 and
        // left out instead of failing the call.
        for (const std::string& file : store_names(session->root)) {
            std::string text;
            osCltObjectStore st{};
            if (read_record(session->root + "/stores/" + file + "/store.json", &text) ||
                osClt_ParseStoreRecord(text.data(), text.size(), &st)) {
                session->log.line(0, "store record of [%s] unreadable, left out", file.c_str());
                continue;
            }
            // The room check comes after parsing, so skipped records take no room. On
            // BUFFER_TOO_SMALL the first `capacity` entries have already been filled.
            if (*count == capacity) return OSCLT_ERR_BUFFER_TOO_SMALL;
            st.UsedBytes = store_used_bytes(session->root + "/stores/" + file);
            stores[(*count)++] = st;
        }
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltCmd_CreateObjectStore(osCltCommandSessionHandle session, const char* store, int32_t bandwidth_mode,
                               uint64_t capacity) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    if (!valid_name(store)) return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        const std::string dir = store_dir(session->root, store);
        // The stores directory is made on demand. The mkdir of the store's own directory is the
        // existence test: EEXIST means the store is there (STORE_EXISTS).
        if (make_dir(session->root + "/stores")) return OSCLT_ERR_IO;
        if (::mkdir(dir.c_str(), 0750) != 0) return errno == EEXIST ? OSCLT_ERR_STORE_EXISTS : OSCLT_ERR_IO;
        osCltObjectStore st{};
        copy_field(st.Name, sizeof st.Name, store);
        st.BandwidthMode = bandwidth_mode;
        st.ConfigState = OSCLT_STORE_STATE_CONFIGURED;
        st.Capacity = capacity;
        if (make_dir(dir + "/objects") || make_dir(dir + "/jobs") ||
            write_record(dir + "/store.json", format_store_record(st), true))
            return OSCLT_ERR_IO;
        session->log.line(2, "created store [%s] mode %d", store, bandwidth_mode);
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltCmd_CreateObject(osCltCommandSessionHandle session, const char* store, const char* object, const char* tags,
                          const char* metadata) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    // The store name is validated inside read_store.
    if (!valid_name(object) || !valid_text(tags, OSCLT_MAX_TAGS) || !valid_text(metadata, OSCLT_MAX_METADATA))
        return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        osCltObjectStore st{};
        if (int rc = read_store(session->root, store, &st)) return rc;
        const std::string dir = object_dir(session->root, store, object);
        // Formatted first: a text the record cannot hold leaves no object behind.
        const std::string record = format_object_record(tags, metadata, now());
        // Creating the directory is the atomic existence test, so of two concurrent creators
        // exactly one succeeds and the other gets DUPLICATE_OBJECT_KEY. If the record cannot be
        // written, the still-empty directory is removed again.
        if (::mkdir(dir.c_str(), 0750) != 0) return errno == EEXIST ? OSCLT_ERR_DUPLICATE_OBJECT_KEY : OSCLT_ERR_IO;
        if (write_record(dir + "/meta.json", record, true)) {
            ::rmdir(dir.c_str());
            return OSCLT_ERR_IO;
        }
        session->log.line(3, "created object [%s] in store [%s]", object, store);
        return OSCLT_ERR_SUCCESS;
    });
}

// Reading the old record only proves the object exists; read_record's NOT_FOUND is returned as is,
// and the old content is unused. The new record gets the current time.
int osCltCmd_ModifyObjectMeta(osCltCommandSessionHandle session, const char* store, const char* object,
                              const char* tags, const char* metadata) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    if (!valid_name(object) || !valid_text(tags, OSCLT_MAX_TAGS) || !valid_text(metadata, OSCLT_MAX_METADATA))
        return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        osCltObjectStore st{};
        if (int rc = read_store(session->root, store, &st)) return rc;
        const std::string path = object_dir(session->root, store, object) + "/meta.json";
        std::string text;
        if (int rc = read_record(path, &text)) return rc;
        const std::string record = format_object_record(tags, metadata, now());
        if (write_record(path, record, true)) return OSCLT_ERR_IO;
        session->log.line(3, "modified object [%s] in store [%s]", object, store);
        return OSCLT_ERR_SUCCESS;
    });
}

// DataSize comes from the data file. An object with no committed data has no such file, so the
// stat fails and DataSize stays 0.
int osCltCmd_GetObjectInfo(osCltCommandSessionHandle session, const char* store, const char* object, osCltObject* info,
                           char* metadata, size_t metadata_size) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    if (!valid_name(object) || !info) return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        osCltObjectStore st{};
        if (int rc = read_store(session->root, store, &st)) return rc;
        const std::string dir = object_dir(session->root, store, object);
        std::string text;
        if (int rc = read_record(dir + "/meta.json", &text)) return rc;
        *info = osCltObject{};
        copy_field(info->ObjectKey, sizeof info->ObjectKey, object);
        struct stat sb {};
        if (::stat((dir + "/data").c_str(), &sb) == 0) info->DataSize = static_cast<uint64_t>(sb.st_size);
        return osClt_ParseObjectRecord(text.data(), text.size(), info, metadata, metadata_size);
    });
}

int osCltCmd_ListObjectDataJobs(osCltCommandSessionHandle session, const char* store, const osCltJobFilter* filter,
                                osCltListContext* ctx, osCltDataJob* jobs, uint32_t capacity, uint32_t* count) {
    if (!session) return OSCLT_ERR_INVALID_SESSION;
    // Unlike the store listing, a zero capacity is refused here.
    if (!filter || !ctx || !count || !capacity || !jobs) return OSCLT_ERR_INVALID_ARGUMENT;
    *count = 0;
    return guarded([&] {
        osCltObjectStore st{};
        if (int rc = read_store(session->root, store, &st)) return rc;
        std::vector<uint64_t> ids;
        // A job-id filter does not scan the directory. A missing record is skipped as NOT_FOUND,
        // giving an empty, complete result.
        if (filter->Kind == OSCLT_FILTER_JOB_ID)
            ids.push_back(filter->JobId);
        else
            ids = job_ids(store_dir(session->root, store) + "/jobs");
        ctx->Complete = 0;
        size_t i = 0;
        for (; i < ids.size() && *count < capacity; ++i) {
            // Ids below NextJobId were covered by an earlier call and are skipped.
            if (ids[i] < ctx->NextJobId) continue;
            osCltDataJob job{};
            const int rc = read_job(session->root, store, ids[i], &job);
            if (rc == OSCLT_ERR_NOT_FOUND) continue;
            if (rc) {
                session->log.line(0, "job record %llu unreadable, left out", static_cast<unsigned long long>(ids[i]));
                continue;
            }
            if (job.Status == OSCLT_JOB_RUNNING) {
                // The session keeps its run file locked; without a holder it is
                // gone, unless it closed since the record was read.
                Fd run(::open(job_path(session->root, store, ids[i], ".run").c_str(), O_RDONLY | O_CLOEXEC));
                // The job counts as interrupted only if the run file is missing or unlocked and a
                // re-read still shows Running. The re-read covers a session that closed between
                // the first read and the probe.
                if ((!run || !is_locked(run.get(), false)) && read_job(session->root, store, ids[i], &job) == 0 &&
                    job.Status == OSCLT_JOB_RUNNING)
                    job.Status = OSCLT_JOB_INTERRUPTED;
            }
            // A job-id filter matches without comparing ids, since that is the only id read. The
            // object key is compared over the filter's full field size.
            const bool match = filter->Kind == OSCLT_FILTER_NONE || filter->Kind == OSCLT_FILTER_JOB_ID ||
                               (filter->Kind == OSCLT_FILTER_OBJECT &&
                                strncmp(job.ObjectKey, filter->ObjectKey, sizeof filter->ObjectKey) == 0) ||
                               (filter->Kind == OSCLT_FILTER_STATUS && job.Status == filter->Status);
            // Only matching jobs fill the output. Skipped, unreadable and non-matching records do
            // not count toward capacity.
            if (match) jobs[(*count)++] = job;
        }
        // Once every id has been visited, the listing is complete and NextJobId moves past the
        // last id; otherwise NextJobId is where the next call resumes. For example, with ids
        // {3,5,9}, capacity 2 and no filter, the first call returns 3 and 5 with NextJobId 9. The
        // second call returns 9, sets Complete and sets NextJobId to 10.
        if (i == ids.size()) {
            ctx->Complete = 1;
            ctx->NextJobId = ids.empty() ? ctx->NextJobId : ids.back() + 1;
        } else {
            ctx->NextJobId = ids[i];
        }
        return OSCLT_ERR_SUCCESS;
    });
}
