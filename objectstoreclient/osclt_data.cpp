// Data sessions of the directory store: one object, one job, bytes through
// a buffer; a write becomes the object's data only at a successful close.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "objectstoreclient/osclt_internal.h"

using namespace osclt;

namespace {
// Opened lasts until the first seek; a session becomes Writing or Reading only through
// SeekToWriteBytes or SeekToReadBytes, and ReadBytes performs that seek itself when none was made.
enum class State { Opened, Writing, Reading };

// Buffer sizes are clamped between 1 MiB and OSCLT_MAX_BUFFER; the read-ahead default applies only
// when ReadBytes starts reading without a seek.
constexpr uint64_t kMinBuffer = 1u << 20;
constexpr uint64_t kDefaultReadAhead = 2u << 20;

// A request of 0 becomes 1 MiB, and a request above the maximum becomes the maximum.
uint64_t clamp_buffer(uint64_t n) { return std::clamp<uint64_t>(n, kMinBuffer, OSCLT_MAX_BUFFER); }

int write_all(int fd, const char* p, size_t n) {
    // Any nonzero result from plat_write_all is reported as OSCLT_ERR_IO.
    return plat_write_all(fd, p, n, nullptr) == 0 ? OSCLT_ERR_SUCCESS : OSCLT_ERR_IO;
}

// pread that retries interruptions and short reads; the bytes read.
ssize_t pread_full(int fd, char* p, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // End of file ends the loop, so a result below n means the file ended early.
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

uint64_t now_ms() {
    using namespace std::chrono;
    // A steady clock, so job durations don't jump when the wall clock is set.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Removes temporary data files that a session which died left behind; the
// caller holds the object's write lock, so none of them is in use.
void remove_stale_temps(const std::string& dir) {
    PlatDir d(::opendir(dir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
        const size_t n = std::strlen(e->d_name);
        // Matches "data.<something>.tmp": prefix and suffix take 9 characters, so n > 9 needs at
        // least one character between them; "data.7.tmp" (10) matches, "data..tmp" (9) doesn't.
        if (n > 9 && !std::strncmp(e->d_name, "data.", 5) && !std::strcmp(e->d_name + n - 4, ".tmp"))
            ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
}

int next_job_id(const std::string& root, uint64_t* id) {
    Fd lock;
    // The server lock serializes every reader and writer of last_job_id across processes, so two
    // sessions cannot read the same last value.
    if (lock_server(root, &lock)) return OSCLT_ERR_IO;
    std::string text;
    uint64_t last = 0;
    // A missing record means no job was numbered yet, so the first id is 1.
    const int rc = read_record(root + "/last_job_id", &text);
    if (rc == OSCLT_ERR_SUCCESS) {
        char* end = nullptr;
        errno = 0;
        last = std::strtoull(text.c_str(), &end, 10);
        // Text that strtoull cannot parse, or that overflows, is reported as corrupt instead of
        // restarting the numbering.
        if (errno || end == text.c_str()) return OSCLT_ERR_CORRUPT_RECORD;
    } else if (rc != OSCLT_ERR_NOT_FOUND) {
        return rc;
    }
    *id = last + 1;
    // Durable, so that a job id is never handed out twice after a crash.
    return write_record(root + "/last_job_id", std::to_string(*id) + "\n", true);
}
}  // namespace

// The handle type: a session owns its locks, its open data file and its job record from open until
// close or abort, which both delete it, so the handle must not be used after either.
struct osCltDataSession {
    std::string root, store, object, dir, tmp_path;
    SessionLog log;
    // session_slot and lock_slot count this session against the server limits, object_lock is
    // shared by readers and exclusive for a writer, run_lock is held on the job's .run file, and
    // data is the committed file for a reader or the temporary file for a writer.
    Fd session_slot, lock_slot, object_lock, run_lock, data;
    bool for_write = false;
    bool low_bandwidth = false;
    int32_t store_mode = 0;
    State state = State::Opened;
    int failed = 0;  // the first error of a write; the close then commits nothing
    int32_t cancel_reason = OSCLT_CANCEL_NONE;
    osCltDataJob job{};
    uint64_t started_ms = 0;
    // Committed size at open; the reader's size of the data.
    uint64_t committed = 0;
    // Writer only: a capacity of zero means no limit; the used totals are measured once at open
    // and include this object's committed data.
    uint64_t store_capacity = 0, store_used = 0, server_capacity = 0, server_used = 0;
    std::unique_ptr<char[]> buf;
    uint64_t buf_size = 0;
    uint64_t buf_len = 0;    // bytes held: not yet written, or read ahead
    uint64_t buf_start = 0;  // reader: data offset of buf[0]
    uint64_t pos = 0;        // writer: offset after the held bytes; reader: next byte to return

    int save_job(bool durable) {
        // The duration is recomputed on each save, so the last save records the whole session.
        job.DurationMs = now_ms() - started_ms;
        return write_record(job_path(root, store.c_str(), job.JobId, ".json"), format_job_record(job), durable);
    }
    int fail(int code, int32_t reason) {
        // Only the first error is kept; later failures return their own code but don't change the
        // code or reason that close reports.
        if (!failed) {
            failed = code;
            cancel_reason = reason;
            log.line(0, "job %llu: write failed: %s", static_cast<unsigned long long>(job.JobId),
                     osClt_ErrorName(code));
        }
        return code;
    }
    int flush() {
        if (!buf_len) return OSCLT_ERR_SUCCESS;
        const int rc = write_all(data.get(), buf.get(), buf_len);
        // The buffer counts as empty even when the write fails; both callers then mark the session
        // failed, so the lost bytes are never committed.
        buf_len = 0;
        return rc;
    }
    void finish() {
        // tmp_path is cleared once a close has committed it, so the renamed data file is not
        // removed here.
        if (!tmp_path.empty()) ::unlink(tmp_path.c_str());
        ::unlink(job_path(root, store.c_str(), job.JobId, ".run").c_str());
    }
};

int osCltData_OpenObjectDataSession(const osCltDataSessionRequest* req, osCltDataSessionHandle* out,
                                    osCltDataSessionInfo* info) {
    // Cleared first so that no error return leaves a stale handle with the caller.
    if (!out) return OSCLT_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!req || !info || !valid_name(req->StoreName) || !valid_name(req->ObjectKey) ||
        strnlen(req->ClientData, sizeof req->ClientData) > OSCLT_MAX_NAME ||
        strnlen(req->ServerAddress, sizeof req->ServerAddress) > OSCLT_MAX_NAME)
        return OSCLT_ERR_INVALID_ARGUMENT;
    return guarded([&] {
        auto s = std::make_unique<osCltDataSession>();
        s->root = server_root(req->ServerAddress);
        // The server map has no entry for this address.
        if (s->root.empty()) return OSCLT_ERR_SERVER_UNKNOWN;
        struct stat sb {};
        if (::stat(s->root.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return OSCLT_ERR_SERVER_UNAVAILABLE;
        s->store = req->StoreName;
        s->object = req->ObjectKey;
        s->for_write = req->ForWrite != 0;
        // SeekToWriteBytes checks this flag against the store's bandwidth mode.
        s->low_bandwidth = !req->BodyPayloadCompressionDisabled;
        s->log.configure(req->Log);

        osCltServerSettings settings;
        int rc = load_settings(s->root, &settings);
        if (rc) return rc;
        // Before anything of the store is looked at: a stranger learns nothing of it.
        if ((rc = check_credentials(s->root, req->Credentials))) return rc;
        std::string text;
        osCltObjectStore st{};
        rc = read_record(store_dir(s->root, req->StoreName) + "/store.json", &text);
        if (rc == OSCLT_ERR_NOT_FOUND) return OSCLT_ERR_STORE_NOT_FOUND;
        if (rc || (rc = osClt_ParseStoreRecord(text.data(), text.size(), &st))) return rc;
        s->store_mode = st.BandwidthMode;
        s->dir = object_dir(s->root, req->StoreName, req->ObjectKey);
        osCltDataSessionInfo inf{};
        rc = read_record(s->dir + "/meta.json", &text);
        // A missing meta.json returns read_record's own code, OSCLT_ERR_NOT_FOUND.
        if (rc) return rc;
        if ((rc = osClt_ParseObjectRecord(text.data(), text.size(), &inf.Object, nullptr, 0))) return rc;

        // The order decides which limit is reported: a session slot is taken before a lock slot,
        // and both before the object lock, so a busy object is reported only when the server has
        // room.
        if (settings.RefuseDataSessions && take_refusal(s->root, "refuse_data_sessions"))
            return OSCLT_ERR_MAXIMUM_SESSIONS;
        if (!take_slot(s->root, "session", settings.DataSessionsLimit, &s->session_slot))
            return OSCLT_ERR_MAXIMUM_SESSIONS;
        if (settings.RefuseLocks && take_refusal(s->root, "refuse_locks")) return OSCLT_ERR_MAXIMUM_LOCKS;
        if (!take_slot(s->root, "lock", settings.LocksLimit, &s->lock_slot)) return OSCLT_ERR_MAXIMUM_LOCKS;
        s->object_lock.reset(::open((s->dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (!s->object_lock) return OSCLT_ERR_IO;
        // Readers share the object; a writer excludes readers and other writers alike, so no one
        // reads the data while it is replaced.
        if (!try_lock(s->object_lock.get(), s->for_write)) return OSCLT_ERR_OBJECT_IN_USE;
        // Only under the exclusive lock is no other session writing a temporary file here.
        if (s->for_write) remove_stale_temps(s->dir);

        // A missing data file leaves committed at 0, so ReadBytes stops at OSCLT_ERR_PAST_EXTENT
        // before it would use the unopened data descriptor.
        if (::stat((s->dir + "/data").c_str(), &sb) == 0) s->committed = static_cast<uint64_t>(sb.st_size);
        if (!s->for_write) {
            s->data.reset(::open((s->dir + "/data").c_str(), O_RDONLY | O_CLOEXEC));
            // ENOENT is accepted: the object simply has no data yet.
            if (!s->data && errno != ENOENT) return OSCLT_ERR_IO;
        } else {
            s->store_capacity = st.Capacity;
            s->store_used = store_used_bytes(store_dir(s->root, req->StoreName));
            if (settings.Capacity) {
                s->server_capacity = settings.Capacity;
                // The server total sums every store directory whose name doesn't start with a dot,
                // this store included.
                PlatDir d(::opendir((s->root + "/stores").c_str()));
                if (d) {
                    while (const dirent* e = ::readdir(d.get()))
                        if (e->d_name[0] != '.') s->server_used += store_used_bytes(s->root + "/stores/" + e->d_name);
                }
            }
        }

        s->job.Type = s->for_write ? OSCLT_JOB_WRITE : OSCLT_JOB_READ;
        copy_field(s->job.ObjectKey, sizeof s->job.ObjectKey, req->ObjectKey);
        copy_field(s->job.ClientData, sizeof s->job.ClientData, req->ClientData);
        s->job.StartTime = local_time(static_cast<int64_t>(time(nullptr)));
        s->job.Status = OSCLT_JOB_RUNNING;
        s->job.DataSize = s->committed;
        s->started_ms = now_ms();
        // The id is taken only after every check has passed, so refused sessions use up no id.
        if ((rc = next_job_id(s->root, &s->job.JobId))) return rc;
        if (make_dir(store_dir(s->root, req->StoreName) + "/jobs")) return OSCLT_ERR_IO;
        s->run_lock.reset(::open(job_path(s->root, req->StoreName, s->job.JobId, ".run").c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        // The .run file stays locked for the job's lifetime; if it can't be locked or the first
        // job record can't be saved, finish removes the .run file before the error returns.
        if (!s->run_lock || !try_lock(s->run_lock.get(), true) || s->save_job(false)) {
            s->finish();
            return OSCLT_ERR_IO;
        }

        inf.JobId = s->job.JobId;
        inf.StoreConfigState = st.ConfigState;
        copy_field(inf.Object.ObjectKey, sizeof inf.Object.ObjectKey, req->ObjectKey);
        inf.Object.DataSize = s->committed;
        *info = inf;
        s->log.line(3, "job %llu: %s session on object [%s] in store [%s]",
                    static_cast<unsigned long long>(s->job.JobId), s->for_write ? "write" : "read", req->ObjectKey,
                    req->StoreName);
        *out = s.release();
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltData_SeekToWriteBytes(osCltDataSessionHandle s, uint64_t offset, uint64_t buffer_size) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    if (!s->for_write) return OSCLT_ERR_SESSION_STATE;
    // Writing is refused when the session's bandwidth flag conflicts with a high-only or low-only
    // store; other store modes accept either.
    if ((s->store_mode == OSCLT_BANDWIDTH_HIGH_ONLY && s->low_bandwidth) ||
        (s->store_mode == OSCLT_BANDWIDTH_LOW_ONLY && !s->low_bandwidth))
        return OSCLT_ERR_INVALID_BANDWIDTH_MODE;
    // An offset equal to the committed size appends; a larger one would leave a gap.
    if (offset > s->committed) return OSCLT_ERR_PAST_EXTENT;
    return guarded([&] {
        // A seek starts the write over: an earlier failure is forgotten and the temporary file is
        // truncated, so only bytes written after the last seek are committed.
        s->failed = 0;
        s->cancel_reason = OSCLT_CANCEL_NONE;
        s->buf_len = 0;
        // BytesWritten counts from this seek, while WireBytes keeps counting across seeks.
        s->job.BytesWritten = 0;
        // The name carries the job id, the form that remove_stale_temps matches.
        s->tmp_path = s->dir + "/data." + std::to_string(s->job.JobId) + ".tmp";
        s->data.reset(::open(s->tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!s->data) return s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_WRITE_ERROR);
        if (offset) {
            // The bytes before the offset stay as they were.
            Fd old(::open((s->dir + "/data").c_str(), O_RDONLY | O_CLOEXEC));
            if (!old) return s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_WRITE_ERROR);
            uint64_t left = offset;
            while (left) {
                const ssize_t n = ::copy_file_range(old.get(), nullptr, s->data.get(), nullptr, left, 0);
                if (n < 0 && errno == EINTR) continue;
                // A result of 0 means the committed file ended before the offset, and it fails the
                // write like an error.
                if (n <= 0) return s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_WRITE_ERROR);
                left -= static_cast<uint64_t>(n);
            }
        }
        const uint64_t want = clamp_buffer(buffer_size);
        // The buffer is replaced only when its size changes; buf_len is already zero, so old
        // contents are never flushed.
        if (want != s->buf_size) {
            s->buf.reset(new char[want]);
            s->buf_size = want;
        }
        // pos counts from the start of the data, prefix included: offset 4096 followed by 100
        // written bytes gives a 4196-byte object.
        s->pos = offset;
        s->state = State::Writing;
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltData_WriteBytes(osCltDataSessionHandle s, const void* data, uint64_t len) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    if (s->state != State::Writing) return OSCLT_ERR_SESSION_STATE;
    // After a failure, every write returns that first error until a new seek.
    if (s->failed) return s->failed;
    if (!data && len) return OSCLT_ERR_INVALID_ARGUMENT;
    // The object's old data leaves when the new data replaces it.
    const uint64_t after = s->pos + len;
    // The object's committed bytes are subtracted because the new data replaces them, and std::min
    // stops the subtraction from wrapping. Example: 10 MiB used, 4 MiB committed, writing up to 7
    // MiB against a 12 MiB capacity gives 10 - 4 + 7 = 13 > 12, so the write fails before any of
    // its bytes are stored.
    if ((s->store_capacity && s->store_used - std::min(s->store_used, s->committed) + after > s->store_capacity) ||
        (s->server_capacity && s->server_used - std::min(s->server_used, s->committed) + after > s->server_capacity))
        return s->fail(OSCLT_ERR_INSUFFICIENT_CAPACITY, OSCLT_CANCEL_CAPACITY);
    const char* p = static_cast<const char*>(data);
    uint64_t left = len;
    while (left) {
        if (s->buf_len == 0 && left >= s->buf_size) {
            // Large pieces go straight to the file, without a copy.
            const uint64_t n = left - left % s->buf_size;
            if (write_all(s->data.get(), p, n)) return s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_WRITE_ERROR);
            p += n;
            left -= n;
            continue;
        }
        const uint64_t n = std::min(left, s->buf_size - s->buf_len);
        std::memcpy(s->buf.get() + s->buf_len, p, n);
        s->buf_len += n;
        p += n;
        left -= n;
        // A full buffer is written at once, so the next pass starts empty and may go direct again.
        if (s->buf_len == s->buf_size && s->flush()) return s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_WRITE_ERROR);
    }
    // pos and the counters move only when all of len was accepted.
    s->pos = after;
    s->job.BytesWritten += len;
    s->job.WireBytes += len;
    return OSCLT_ERR_SUCCESS;
}

int osCltData_SeekToReadBytes(osCltDataSessionHandle s, uint64_t offset, uint64_t read_ahead) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    if (s->for_write) return OSCLT_ERR_SESSION_STATE;
    if (offset > s->committed) return OSCLT_ERR_PAST_EXTENT;
    return guarded([&] {
        // Any bytes read ahead are dropped by a seek, because buf_len is zeroed even when the
        // buffer is kept.
        const uint64_t want = clamp_buffer(read_ahead);
        if (want != s->buf_size) {
            s->buf.reset(new char[want]);
            s->buf_size = want;
        }
        s->buf_len = 0;
        s->buf_start = offset;
        s->pos = offset;
        s->state = State::Reading;
        return OSCLT_ERR_SUCCESS;
    });
}

int osCltData_ReadBytes(osCltDataSessionHandle s, void* data, uint64_t len, uint64_t* got) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    // *got is zeroed before the state checks, so every later return leaves it valid.
    if (!got || (!data && len)) return OSCLT_ERR_INVALID_ARGUMENT;
    *got = 0;
    if (s->for_write) return OSCLT_ERR_SESSION_STATE;
    if (s->state != State::Reading) {
        // A read without a seek starts at offset 0 with the default read-ahead.
        if (int rc = osCltData_SeekToReadBytes(s, 0, kDefaultReadAhead)) return rc;
    }
    if (s->pos >= s->committed) return OSCLT_ERR_PAST_EXTENT;
    char* p = static_cast<char*>(data);
    // The request is cut at the committed size, and a shorter result returns
    // OSCLT_ERR_PARTIAL_DATA: committed 100, pos 90 and len 20 give want 10, *got 10 and
    // PARTIAL_DATA.
    uint64_t want = std::min(len, s->committed - s->pos);
    while (want) {
        // Bytes already read ahead are served from the buffer first.
        if (s->pos >= s->buf_start && s->pos < s->buf_start + s->buf_len) {
            const uint64_t n = std::min(want, s->buf_start + s->buf_len - s->pos);
            std::memcpy(p, s->buf.get() + (s->pos - s->buf_start), n);
            p += n;
            s->pos += n;
            *got += n;
            want -= n;
            continue;
        }
        if (want >= s->buf_size) {
            // Large reads go straight into the caller's buffer.
            const uint64_t n = want - want % s->buf_size;
            const ssize_t r = pread_full(s->data.get(), p, n, s->pos);
            // An error return leaves the bytes already copied in *got, but the job counters move
            // only on the success path.
            if (r < 0 || static_cast<uint64_t>(r) != n) return OSCLT_ERR_IO;
            p += n;
            s->pos += n;
            *got += n;
            want -= n;
            continue;
        }
        // Otherwise the buffer is refilled from pos; a refill shorter than the buffer is accepted
        // as long as it holds at least one byte.
        const ssize_t r = pread_full(s->data.get(), s->buf.get(), s->buf_size, s->pos);
        if (r <= 0) return OSCLT_ERR_IO;  // the file is shorter than it was at open
        s->buf_start = s->pos;
        s->buf_len = static_cast<uint64_t>(r);
    }
    s->job.BytesRead += *got;
    s->job.WireBytes += *got;
    return *got < len ? OSCLT_ERR_PARTIAL_DATA : OSCLT_ERR_SUCCESS;
}

int osCltData_CloseObjectDataSession(osCltDataSessionHandle s, int32_t* status, int32_t* reason) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    // The session is deleted when this returns, whatever the result.
    std::unique_ptr<osCltDataSession> owner(s);
    return guarded([&] {
        int rc = OSCLT_ERR_SUCCESS;
        if (s->state == State::Writing && !s->failed) {
            // The data reaches disk before the rename, so after a crash the data file holds either
            // the old data or all of the new.
            if (s->flush() || ::fdatasync(s->data.get()) != 0) {
                rc = s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_COMMIT_FAILED);
            } else if (::rename(s->tmp_path.c_str(), (s->dir + "/data").c_str()) != 0 || sync_dir(s->dir)) {
                rc = s->fail(OSCLT_ERR_IO, OSCLT_CANCEL_COMMIT_FAILED);
            } else {
                s->tmp_path.clear();
                // DataSize becomes the written length, including any prefix kept by the seek.
                s->job.DataSize = s->pos;
            }
        } else if (s->failed) {
            rc = s->failed;
        }
        // A read session, or a write session that was never seeked, completes without committing
        // anything.
        s->job.Status = s->failed ? OSCLT_JOB_CANCELLED : OSCLT_JOB_COMPLETED;
        s->job.CancellationReason = s->cancel_reason;
        // Write jobs are saved durably; a failed save is reported only when nothing failed before
        // it.
        if (s->save_job(s->for_write) && !rc) rc = OSCLT_ERR_IO;
        s->log.line(3, "job %llu: closed, status %d, written %llu, read %llu",
                    static_cast<unsigned long long>(s->job.JobId), s->job.Status,
                    static_cast<unsigned long long>(s->job.BytesWritten),
                    static_cast<unsigned long long>(s->job.BytesRead));
        if (status) *status = s->job.Status;
        if (reason) *reason = s->job.CancellationReason;
        // data is reset before finish unlinks the temporary file.
        s->data.reset();
        s->finish();
        return rc;
    });
}

int osCltData_AbortObjectDataSession(osCltDataSessionHandle s) {
    if (!s) return OSCLT_ERR_INVALID_SESSION;
    std::unique_ptr<osCltDataSession> owner(s);
    return guarded([&] {
        s->job.Status = OSCLT_JOB_CANCELLED;
        s->job.CancellationReason = OSCLT_CANCEL_CLIENT_ABORT;
        s->data.reset();
        // The record is saved without a sync; nothing is committed, and finish removes any
        // temporary file.
        const int rc = s->save_job(false);
        s->log.line(2, "job %llu: aborted", static_cast<unsigned long long>(s->job.JobId));
        s->finish();
        return rc;
    });
}
