// Names of codes and states, the stored records as JSON, and the file names
// of store and object names.
#include <cctype>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "objectstoreclient/osclt_internal.h"

using nlohmann::json;

namespace {

// Pairs an interface code with its printable name; osClt_ErrorName searches kErrorNames front to
// back.
struct CodeName {
    int code;
    const char* name;
};

constexpr CodeName kErrorNames[] = {
    {OSCLT_ERR_SUCCESS, "OSCLT_ERR_SUCCESS"},
    {OSCLT_ERR_INVALID_ARGUMENT, "OSCLT_ERR_INVALID_ARGUMENT"},
    {OSCLT_ERR_BUFFER_TOO_SMALL, "OSCLT_ERR_BUFFER_TOO_SMALL"},
    {OSCLT_ERR_SERVER_UNKNOWN, "OSCLT_ERR_SERVER_UNKNOWN"},
    {OSCLT_ERR_SERVER_UNAVAILABLE, "OSCLT_ERR_SERVER_UNAVAILABLE"},
    {OSCLT_ERR_IO, "OSCLT_ERR_IO"},
    {OSCLT_ERR_CORRUPT_RECORD, "OSCLT_ERR_CORRUPT_RECORD"},
    {OSCLT_ERR_BAD_REPLY, "OSCLT_ERR_BAD_REPLY"},
    {OSCLT_ERR_INVALID_SESSION, "OSCLT_ERR_INVALID_SESSION"},
    {OSCLT_ERR_SESSION_STATE, "OSCLT_ERR_SESSION_STATE"},
    {OSCLT_ERR_AUTHENTICATION, "OSCLT_ERR_AUTHENTICATION"},
    {OSCLT_ERR_MAXIMUM_SESSIONS, "OSCLT_ERR_MAXIMUM_SESSIONS"},
    {OSCLT_ERR_MAXIMUM_LOCKS, "OSCLT_ERR_MAXIMUM_LOCKS"},
    {OSCLT_ERR_STORE_NOT_FOUND, "OSCLT_ERR_STORE_NOT_FOUND"},
    {OSCLT_ERR_STORE_EXISTS, "OSCLT_ERR_STORE_EXISTS"},
    {OSCLT_ERR_INSUFFICIENT_CAPACITY, "OSCLT_ERR_INSUFFICIENT_CAPACITY"},
    {OSCLT_ERR_PAST_EXTENT, "OSCLT_ERR_PAST_EXTENT"},
    {OSCLT_ERR_PARTIAL_DATA, "OSCLT_ERR_PARTIAL_DATA"},
    {OSCLT_ERR_NOT_FOUND, "OSCLT_ERR_NOT_FOUND"},
    {OSCLT_ERR_DUPLICATE_OBJECT_KEY, "OSCLT_ERR_DUPLICATE_OBJECT_KEY"},
    {OSCLT_ERR_OBJECT_IN_USE, "OSCLT_ERR_OBJECT_IN_USE"},
    {OSCLT_ERR_INVALID_BANDWIDTH_MODE, "OSCLT_ERR_INVALID_BANDWIDTH_MODE"},
};

// Reads an unsigned member; false when missing or not a non-negative integer.
bool get_u64(const json& j, const char* key, uint64_t* out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    // A parsed non-negative number is stored as unsigned, so this is the usual path. The signed
    // branch below covers values built as signed integers, and a floating value fails both tests.
    if (it->is_number_unsigned()) {
        *out = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        *out = static_cast<uint64_t>(it->get<int64_t>());
        return true;
    }
    return false;
}

// Reads an integer member within lo..hi inclusive. It returns false when the member is missing,
// not an integer or out of range; for example, a "type" of 2 against the range 0..1 is refused and
// out is left alone.
bool get_i32(const json& j, const char* key, int32_t lo, int32_t hi, int32_t* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    const int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool get_str(const json& j, const char* key, char* out, size_t size) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    const std::string& s = it->get_ref<const std::string&>();
    // A field of size bytes holds at most size - 1 characters plus the terminator, so a 16-byte
    // field takes a 15-byte string and refuses a 16-byte one. An embedded NUL is refused because
    // the C field would silently end the text there.
    if (s.size() >= size || s.find('\0') != std::string::npos) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// Parses without exceptions; a discarded value when the text is not JSON or
// not an object.
json parse_object(const char* text, size_t len) {
    if (!text) return json(json::value_t::discarded);
    // The last argument turns off exceptions, so a syntax error yields a discarded value instead
    // of throwing. An array or a number at the top level is turned into discarded below as well.
    json j = json::parse(text, text + len, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return json(json::value_t::discarded);
    return j;
}

// Turns a local calendar time back into seconds since the epoch, the inverse of local_time. A zero
// Year means no time and gives 0, which local_time maps back to the all-zero time.
int64_t from_time(const osCltTime& t) {
    if (!t.Year) return 0;
    struct tm tm {};
    tm.tm_year = t.Year - 1900;
    tm.tm_mon = t.Month - 1;
    tm.tm_mday = t.Day;
    tm.tm_hour = t.Hour;
    tm.tm_min = t.Minute;
    tm.tm_sec = t.Second;
    // -1 lets mktime decide whether daylight saving applied on that date, so the round trip
    // through local_time gives back the same hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// Records are written by this library only; a text that is not valid UTF-8
// is refused by the JSON writer (INVALID_ARGUMENT at the caller).
std::string dump(const json& j) { return j.dump(1) + "\n"; }

}  // namespace

// Does a linear search of kErrorNames; any code not in the table gets "Unknown".
const char* osClt_ErrorName(int code) {
    for (const CodeName& c : kErrorNames)
        if (c.code == code) return c.name;
    return "Unknown";
}

const char* osClt_StoreConfigStateName(int32_t state) {
    switch (state) {
        case OSCLT_STORE_STATE_CREATING:
            return "Creating";
        case OSCLT_STORE_STATE_DELETING:
            return "Deleting";
        case OSCLT_STORE_STATE_CONFIGURED:
            return "Configured";
        default:
            return "Unknown";
    }
}

const char* osClt_CancellationReasonName(int32_t reason) {
    switch (reason) {
        case OSCLT_CANCEL_NONE:
            return "None";
        case OSCLT_CANCEL_CLIENT_ABORT:
            return "ClientAbort";
        case OSCLT_CANCEL_WRITE_ERROR:
            return "WriteError";
        case OSCLT_CANCEL_CAPACITY:
            return "InsufficientCapacity";
        case OSCLT_CANCEL_COMMIT_FAILED:
            return "CommitFailed";
        default:
            return "Unknown";
    }
}

// Parses a job record in the form format_job_record writes, and every member is required. On any
// failure the job is left value-initialized, so a caller never sees half a record.
int osClt_ParseJobRecord(const char* text, size_t len, osCltDataJob* job) {
    if (!job) return OSCLT_ERR_INVALID_ARGUMENT;
    *job = osCltDataJob{};
    return osclt::guarded([&] {
        const json j = parse_object(text, len);
        uint64_t start = 0;
        if (j.is_discarded() || !get_u64(j, "job_id", &job->JobId) ||
            !get_str(j, "object", job->ObjectKey, sizeof job->ObjectKey) ||
            !get_str(j, "client_data", job->ClientData, sizeof job->ClientData) || !get_u64(j, "start", &start) ||
            start > INT64_MAX || !get_u64(j, "duration_ms", &job->DurationMs) ||
            !get_u64(j, "data_size", &job->DataSize) || !get_i32(j, "type", 0, 1, &job->Type) ||
            !get_u64(j, "bytes_written", &job->BytesWritten) ||
            !get_u64(j, "deduped_bytes_written", &job->DedupedBytesWritten) ||
            !get_u64(j, "meta_bytes", &job->MetaBytes) || !get_u64(j, "bytes_read", &job->BytesRead) ||
            !get_u64(j, "wire_bytes", &job->WireBytes) || !get_i32(j, "status", 0, 6, &job->Status) ||
            !get_i32(j, "cancellation_reason", 0, 4, &job->CancellationReason)) {
            *job = osCltDataJob{};
            return OSCLT_ERR_CORRUPT_RECORD;
        }
        job->StartTime = osclt::local_time(static_cast<int64_t>(start));
        return OSCLT_ERR_SUCCESS;
    });
}

// Reads the tags and metadata of an object record. MetadataSize is set before the copy, so a
// caller with too small a buffer still learns the length: 10 bytes of metadata with metadata_size
// 10 give BUFFER_TOO_SMALL and MetadataSize 10, and 11 bytes are needed. A null metadata buffer
// asks for the length only.
int osClt_ParseObjectRecord(const char* text, size_t len, osCltObject* obj, char* metadata, size_t metadata_size) {
    if (!obj) return OSCLT_ERR_INVALID_ARGUMENT;
    // Cleared up front so a failed parse leaves empty tags and a zero length rather than an
    // earlier object's values.
    obj->Tags[0] = '\0';
    obj->MetadataSize = 0;
    if (metadata && metadata_size) metadata[0] = '\0';
    return osclt::guarded([&] {
        const json j = parse_object(text, len);
        if (j.is_discarded() || !get_str(j, "tags", obj->Tags, sizeof obj->Tags)) return OSCLT_ERR_CORRUPT_RECORD;
        auto it = j.find("metadata");
        if (it == j.end() || !it->is_string()) return OSCLT_ERR_CORRUPT_RECORD;
        const std::string& m = it->get_ref<const std::string&>();
        if (m.size() > OSCLT_MAX_METADATA) return OSCLT_ERR_CORRUPT_RECORD;
        obj->MetadataSize = static_cast<uint32_t>(m.size());
        if (metadata) {
            if (m.size() >= metadata_size) return OSCLT_ERR_BUFFER_TOO_SMALL;
            std::memcpy(metadata, m.c_str(), m.size() + 1);
        }
        return OSCLT_ERR_SUCCESS;
    });
}

// Name and bandwidth mode are required, while capacity and config_state are optional and default
// to 0 and CONFIGURED, which is why those defaults are set before the checks. A failure does not
// clear fields already read.
int osClt_ParseStoreRecord(const char* text, size_t len, osCltObjectStore* store) {
    if (!store) return OSCLT_ERR_INVALID_ARGUMENT;
    return osclt::guarded([&] {
        const json j = parse_object(text, len);
        store->ConfigState = OSCLT_STORE_STATE_CONFIGURED;
        store->Capacity = 0;
        if (j.is_discarded() || !get_str(j, "name", store->Name, sizeof store->Name) ||
            !get_i32(j, "bandwidth_mode", INT32_MIN, INT32_MAX, &store->BandwidthMode))
            return OSCLT_ERR_CORRUPT_RECORD;
        // An absent member keeps the default, but a member that is present with a wrong type or a
        // negative value makes the record corrupt.
        if (j.contains("capacity") && !get_u64(j, "capacity", &store->Capacity)) return OSCLT_ERR_CORRUPT_RECORD;
        if (j.contains("config_state") && !get_i32(j, "config_state", 0, 3, &store->ConfigState))
            return OSCLT_ERR_CORRUPT_RECORD;
        return OSCLT_ERR_SUCCESS;
    });
}

// Every member is optional. Absent ones keep the values of osCltServerSettings{}, while one
// present member of the wrong type fails the whole record.
int osClt_ParseServerSettings(const char* text, size_t len, osCltServerSettings* s) {
    if (!s) return OSCLT_ERR_INVALID_ARGUMENT;
    *s = osCltServerSettings{};
    return osclt::guarded([&] {
        const json j = parse_object(text, len);
        if (j.is_discarded()) return OSCLT_ERR_CORRUPT_RECORD;
        struct {
            const char* key;
            uint64_t* field;
        } nums[] = {
            {"data_sessions_limit", &s->DataSessionsLimit},
            {"locks_limit", &s->LocksLimit},
            {"capacity", &s->Capacity},
            {"max_stores", &s->MaxStores},
            {"max_jobs_per_list_iteration", &s->MaxJobsPerListIteration},
            {"job_retention_seconds", &s->JobRetentionSeconds},
            {"refuse_command_sessions", &s->RefuseCommandSessions},
            {"refuse_data_sessions", &s->RefuseDataSessions},
            {"refuse_locks", &s->RefuseLocks},
        };
        for (auto& n : nums)
            if (j.contains(n.key) && !get_u64(j, n.key, n.field)) return OSCLT_ERR_CORRUPT_RECORD;
        // Slots are files: a limit beyond this many is a typing error.
        if (s->DataSessionsLimit > 4096 || s->LocksLimit > 4096) return OSCLT_ERR_CORRUPT_RECORD;
        if (j.contains("serial_number") && !get_str(j, "serial_number", s->SerialNumber, sizeof s->SerialNumber))
            return OSCLT_ERR_CORRUPT_RECORD;
        // Only the type of "clients" is checked here; check_credentials reads its entries.
        if (j.contains("clients") && !j["clients"].is_object()) return OSCLT_ERR_CORRUPT_RECORD;
        return OSCLT_ERR_SUCCESS;
    });
}

// Keeps letters, digits, '-', '_' and non-leading '.', and writes every other byte as '%' plus two
// upper-case hex digits, so "a b" becomes "a%20b" and ".x" becomes "%2Ex". The result is empty
// when the encoding grows past 250 characters or does not fit in size bytes, and valid_name relies
// on that empty result.
void osClt_FileNameOf(const char* name, char* out, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    if (!out || !size) return;
    out[0] = '\0';
    if (!name) return;
    std::string s;
    // A leading '.' is encoded too: no name becomes ".", ".." or a hidden file.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        // The byte reaches isalnum as unsigned char, which keeps bytes above 127 defined; whether
        // such bytes count as letters depends on the C locale in force.
        const bool keep = std::isalnum(*p) || *p == '-' || *p == '_' ||
                          (*p == '.' && p != reinterpret_cast<const unsigned char*>(name));
        if (keep) {
            s += static_cast<char>(*p);
        } else {
            s += '%';
            s += digits[*p >> 4];
            s += digits[*p & 15];
        }
        // Returning here leaves out empty. The check runs after each byte, so one byte that
        // expands to three can take the length from 248 to 251.
        if (s.size() > 250) return;
    }
    // Nothing is copied unless the whole name fits with its terminator, so a caller never gets a
    // cut name that could match another name's file.
    if (s.size() < size) std::memcpy(out, s.c_str(), s.size() + 1);
}

namespace osclt {

// Fills the calendar fields of a local time. An input of 0, a negative input or a localtime_r
// failure gives the all-zero time, which from_time reads as no time.
osCltTime local_time(int64_t epoch) {
    osCltTime t{};
    if (epoch <= 0) return t;
    const time_t tt = static_cast<time_t>(epoch);
    struct tm tm {};
    if (!localtime_r(&tt, &tm)) return t;
    t.Year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.Month = static_cast<uint8_t>(tm.tm_mon + 1);
    t.Day = static_cast<uint8_t>(tm.tm_mday);
    t.Hour = static_cast<uint8_t>(tm.tm_hour);
    t.Minute = static_cast<uint8_t>(tm.tm_min);
    t.Second = static_cast<uint8_t>(tm.tm_sec);
    return t;
}

// Writes, under the same keys, every member that osClt_ParseJobRecord requires. StartTime goes
// through from_time, so an all-zero time is stored as 0.
std::string format_job_record(const osCltDataJob& job) {
    json j;
    j["job_id"] = job.JobId;
    j["object"] = job.ObjectKey;
    j["client_data"] = job.ClientData;
    j["start"] = from_time(job.StartTime);
    j["duration_ms"] = job.DurationMs;
    j["data_size"] = job.DataSize;
    j["type"] = job.Type;
    j["bytes_written"] = job.BytesWritten;
    j["deduped_bytes_written"] = job.DedupedBytesWritten;
    j["meta_bytes"] = job.MetaBytes;
    j["bytes_read"] = job.BytesRead;
    j["wire_bytes"] = job.WireBytes;
    j["status"] = job.Status;
    j["cancellation_reason"] = job.CancellationReason;
    return dump(j);
}

// Builds the object record: tags and metadata become JSON strings and modified becomes a number.
std::string format_object_record(const char* tags, const char* metadata, int64_t modified) {
    json j;
    j["tags"] = tags;
    j["metadata"] = metadata;
    j["modified"] = modified;
    return dump(j);
}

// Writes all four members, the optional capacity and config_state included, so a record written
// here never falls back to the parser's defaults.
std::string format_store_record(const osCltObjectStore& store) {
    json j;
    j["name"] = store.Name;
    j["bandwidth_mode"] = store.BandwidthMode;
    j["capacity"] = store.Capacity;
    j["config_state"] = store.ConfigState;
    return dump(j);
}

// strnlen looks at no more than size bytes, so a source without a terminator in that range is cut.
// With size 4, "abcd" becomes "abc" and returns false, while "abc" is copied whole with its
// terminator and returns true. A null source copies as the empty string.
bool copy_field(char* dst, size_t size, const char* src) {
    if (!dst || !size) return false;
    if (!src) src = "";
    const size_t n = strnlen(src, size);
    if (n >= size) {
        std::memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return false;
    }
    std::memcpy(dst, src, n + 1);
    return true;
}

bool valid_name(const char* name) {
    // The bounded strnlen refuses an overlong name without scanning all of it. The encoded form
    // must then come back non-empty, which fails when it exceeds 250 characters.
    if (!name || !*name || strnlen(name, OSCLT_MAX_NAME + 1) > OSCLT_MAX_NAME) return false;
    char file[256];
    osClt_FileNameOf(name, file, sizeof file);
    return file[0] != '\0';
}

}  // namespace osclt
