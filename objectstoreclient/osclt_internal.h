// Pieces shared by the files of the library: the store root's layout, small
// file helpers, the slot and object locks, the library's own log and the
// record writers. Not part of the interface.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "objectstoreclient/osclt.h"
#include "platform/platform.h"

namespace osclt {

// Largest stored record read back (job, object, store, server records).
constexpr size_t kMaxRecordBytes = 256 * 1024;

// A descriptor closed when the owner goes away.
using Fd = PlatFd;

// The library's own log of one session (see osCltLogDescriptor).
class SessionLog {
public:
    void configure(const osCltLogDescriptor* d);
    void line(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

private:
    std::string path_;
    std::string id_;
    int level_ = -1;
    uint64_t max_size_ = 0;
};

// Store root of a server address from KL_OSCLT_SERVERS; empty when unknown.
std::string server_root(const char* address);

// Reads a whole file of at most kMaxRecordBytes. 0, or IO / NOT_FOUND
// (missing) / CORRUPT_RECORD (too big).
int read_record(const std::string& path, std::string* out);

// Writes text to path through a temporary name and a rename, syncing the
// file and (when `durable`) the directory. 0 or IO.
int write_record(const std::string& path, const std::string& text, bool durable);

// Syncs a directory. 0 or IO.
int sync_dir(const std::string& dir);

// mkdir -p of one level below an existing parent; an existing one is fine.
int make_dir(const std::string& path);

// Open-file-description locks, never waiting. true when taken.
bool try_lock(int fd, bool exclusive);
// true when some other open file description holds a conflicting lock.
bool is_locked(int fd, bool exclusive);

// Server-wide mutations (job ids, refusal counters) run under this lock,
// waited for a bounded time. 0 or IO.
int lock_server(const std::string& root, Fd* held);

// Server settings of root/server.json (defaults when missing). 0 or
// CORRUPT_RECORD / IO.
int load_settings(const std::string& root, osCltServerSettings* s);

// When the setting `member` (one of the refuse_* members) is above 0,
// counts it down and returns true: the caller then refuses.
bool take_refusal(const std::string& root, const char* member);

// Checks the credentials against the "clients" of server.json. 0 or
// AUTHENTICATION / CORRUPT_RECORD.
int check_credentials(const std::string& root, const osCltCredentials& cred);

// Takes the first free slot of a kind ("session" or "lock") below `limit`;
// the returned descriptor holds it. false when all are taken.
bool take_slot(const std::string& root, const char* kind, uint64_t limit, Fd* held);
// Slots of a kind that are held by someone, below `limit`.
uint64_t busy_slots(const std::string& root, const char* kind, uint64_t limit);

// Paths of the layout.
std::string store_dir(const std::string& root, const char* store);
std::string object_dir(const std::string& root, const char* store, const char* object);
std::string job_path(const std::string& root, const char* store, uint64_t job_id, const char* ext);

// Sum of the committed data of every object in a store.
uint64_t store_used_bytes(const std::string& store_dir);

// Local time of seconds since the epoch; all zero for 0 or less.
osCltTime local_time(int64_t epoch);

// Record writers (the parsers are in the interface for fuzzing).
std::string format_job_record(const osCltDataJob& job);
std::string format_object_record(const char* tags, const char* metadata, int64_t modified);
std::string format_store_record(const osCltObjectStore& store);

// Terminated copy into a fixed field; false when it had to cut.
bool copy_field(char* dst, size_t size, const char* src);

// true for a name of 1..OSCLT_MAX_NAME bytes whose file name fits.
bool valid_name(const char* name);

// Runs fn and turns an escaping exception (allocation, JSON) into a code.
template <typename Fn>
int guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return OSCLT_ERR_IO;
    } catch (...) {
        return OSCLT_ERR_INVALID_ARGUMENT;
    }
}

}  // namespace osclt
