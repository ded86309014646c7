// The only interface that knows the system runs on Linux. Everything above it
// speaks in the terms of the original design: registry keys, event-log
// entries, named shared-memory segments, Windows Sockets error numbers.
//
// This layer sits below common/, so it uses no other library of the tree.
// Every function that writes text into a caller's buffer terminates it and
// cuts it to the given size.
#pragma once
#include <dirent.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------- registry
// A file-backed registry below a root directory: a key is a directory, a
// value is a regular file in it, written by atomic rename (temporary file,
// fsync, rename), so a reader sees the old or the new value, never a mix.
// Key paths use '\\' (or '/') between components and are relative to
// HKEY_LOCAL_MACHINE; empty components are skipped, "." and ".." are refused.
// Key and value names compare case-insensitively (ASCII); a new key or value
// keeps the case it was created with, and is created under a lock on its
// parent key, so two writers spelling it differently at once make one. A
// set, a new key and a delete are flushed to disk (file and directory)
// before they return. The default value of a key has the
// empty name. The root is $KL_REGISTRY_ROOT, or <exe dir>/../var/registry
// when that is not set; it is created on the first write.
//
// On disk a value name is stored with '%' as "%25", '/' as "%2F" and a
// leading '.' as "%2E"; the default value is the file ".default". Files and
// directories whose names begin with '.' are otherwise internal (temporary
// files, keys being deleted) and are never listed.

// Directory of the registry root (no trailing '/'), into out. The root may
// be a symbolic link to a directory.
void plat_reg_root(char* out, size_t size);

// 1 when the registry root can be used: a readable directory, or not there
// yet (it is created by the first write). 0 with the reason in errbuf when it
// is something else (a file, a link that leads nowhere, unreadable), which
// would make every value silently absent.
int plat_reg_check_root(char* errbuf, size_t size);

// 1 and the value as text (up to its first NUL, terminated, cut to size) when
// present; 0 when the key or the value is missing or unreadable (out = "").
int plat_reg_get(const char* key, const char* value_name, char* out, size_t size);

// Raw bytes of a value: 1 with up to `size` bytes copied and *len = the full
// stored length (which may exceed size); 0 when missing.
int plat_reg_read(const char* key, const char* value_name, void* out, size_t size, size_t* len);

// Sets a value to `len` bytes of `data`. The key and its parents are created
// when `create_key` is true; otherwise a missing key fails with ENOENT.
// 1 on success, 0 on failure (errno kept).
int plat_reg_set(const char* key, const char* value_name, const void* data, size_t len, bool create_key);

// Removes one value of a key. 1 when it was removed, 0 when missing or on
// failure (errno kept).
int plat_reg_delete_value(const char* key, const char* value_name);

// 1 when the key exists, 0 otherwise.
int plat_reg_key_exists(const char* key);

// Creates the key and its parents (an existing key is fine). 1 on success,
// 0 on failure (errno kept).
int plat_reg_create_key(const char* key);

// Deletes a key with its values and subkeys. The key first disappears in one
// rename, so readers never see it half deleted. The root cannot be deleted.
// 1 on success, 0 when missing or on failure (errno kept).
int plat_reg_delete_key(const char* key);

// Name of the index-th subkey of `key` (0-based, in case-insensitive name
// order, so the index of the following keys drops by one after a deletion)
// into out; 1 when there is one, 0 when the index is past the end or the key
// is missing.
int plat_reg_enum_subkey(const char* key, int index, char* out, size_t size);

// Last-write time of a key: the modification time of its directory, which
// changes when a value or subkey is added, replaced or removed. 1 with *out
// set, 0 when the key is missing.
int plat_reg_key_time(const char* key, time_t* out);

// --------------------------------------------------------------- event log
// One event of the application event log: syslog(3) under the source name,
// and, when a file is named by $KL_EVENT_LOG_FILE or else by the registry
// value "EventLogFile" of "SOFTWARE\\Rezudori\\redude", one line appended to
// it in a single write:
//   "YYYY-MM-DD HH:MM:SS <source> <LEVEL> <event id> <text>\n"
// with LEVEL "INFORMATION" (level 0), "WARNING" (1) or "ERROR" (2, 3 and any
// other level), the event id in decimal, and the text cut to 511 bytes with
// line breaks turned into blanks. Failures are silent: the event log never
// stops the caller.
void plat_event_report(const char* source, int level, uint32_t event_id, const char* text);

// ----------------------------------------------------------- shared memory
// Owner of one mapped POSIX shared-memory segment. Move-only: the mapping and
// the descriptor are released when the owner goes away (or by plat_shm_close).
struct PlatShm {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;

    PlatShm() = default;
    PlatShm(const PlatShm&) = delete;
    PlatShm& operator=(const PlatShm&) = delete;
    PlatShm(PlatShm&& o) noexcept;
    PlatShm& operator=(PlatShm&& o) noexcept;
    ~PlatShm();
};

// Creates a new owner-only (0600) segment "/<name>" (a leading '/' in name is
// accepted) of `size` bytes, zero-filled, and maps it for reading and
// writing. Fails (0, errno EEXIST) when it exists already; on any failure
// nothing is left behind. `name` must be a plain name: no further '/', at
// most 250 characters (errno EINVAL otherwise).
int plat_shm_create(const char* name, size_t size, PlatShm* out);

// Opens an existing segment and maps `size` bytes for reading and writing.
// 0 on failure; *stage (may be null) is 1 when opening failed, 2 when mapping
// failed, including a segment smaller than `size` (errno EINVAL), which would
// otherwise fault on access.
int plat_shm_open(const char* name, size_t size, PlatShm* out, int* stage);

// Unmaps and closes; 1 on success. Safe on an owner that holds nothing.
int plat_shm_close(PlatShm* shm);

// Removes the segment name; mappings stay valid until closed. 1 on success.
int plat_shm_unlink(const char* name);

// ------------------------------------------------- Windows Sockets numbers
// The Windows Sockets number (10000 and up) of an errno of a socket call;
// errno values without such a number are returned unchanged. EAGAIN and
// EWOULDBLOCK map to 10035; a caller that means a receive time-out uses 10060.
int plat_wsa_from_errno(int err);

// Text of a Windows Sockets number ("Connection reset by peer." for 10054),
// "Unknown error code." when unknown. Static storage.
const char* plat_wsa_text(int code);

// ------------------------------------------------------------ system facts
// Operating-system description for the log banner ("Linux 6.1.0 #1 SMP ...
// x86_64" from uname), computed once; static storage.
const char* plat_os_info();

// Directory of the running executable (from /proc/self/exe), without
// trailing '/'; "." when it cannot be read.
void plat_exe_dir(char* out, size_t size);

// ------------------------------------------------------------- descriptors
// Owner of one file descriptor: closed when the owner goes away or is reset,
// kept when released. Closing keeps errno, so an owner released on an error
// path does not change the error the caller is about to report.
class PlatFd {
public:
    explicit PlatFd(int fd = -1) : fd_(fd) {}
    PlatFd(const PlatFd&) = delete;
    PlatFd& operator=(const PlatFd&) = delete;
    PlatFd(PlatFd&& o) noexcept : fd_(o.release()) {}
    PlatFd& operator=(PlatFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~PlatFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and holds fd instead.
    void reset(int fd = -1);
    // Closes now, for a caller that must know that the close went well (a
    // write-back failure of a file shows here): 0, or the errno of close.
    // Nothing held is 0.
    int close();

private:
    int fd_;
};

// Owner of a stdio stream: fclose when the owner goes away or is reset. A
// caller that must know whether buffered data reached the file calls
// close() itself and checks its result.
class PlatFile {
public:
    explicit PlatFile(FILE* f = nullptr) : f_(f) {}
    PlatFile(const PlatFile&) = delete;
    PlatFile& operator=(const PlatFile&) = delete;
    ~PlatFile() { reset(); }
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() {
        FILE* f = f_;
        f_ = nullptr;
        return f;
    }
    // Closes the stream held (if any) and holds f instead.
    void reset(FILE* f = nullptr);
    // Closes now: 0, or the errno of a failed flush or close.
    int close();

private:
    FILE* f_;
};

// Owner of a directory stream: closedir when the owner goes away or is reset.
class PlatDir {
public:
    explicit PlatDir(DIR* d = nullptr) : d_(d) {}
    PlatDir(const PlatDir&) = delete;
    PlatDir& operator=(const PlatDir&) = delete;
    ~PlatDir() { reset(); }
    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    // Closes the stream held (if any) and holds d instead.
    void reset(DIR* d = nullptr);

private:
    DIR* d_;
};

// Writes all `len` bytes to fd, resuming after short writes and EINTR.
// 0, or the errno of the write that failed (EAGAIN from a descriptor with a
// send time-out included); *done (may be null) is what was written.
int plat_write_all(int fd, const void* data, size_t len, size_t* done);

// The same for a socket: sent with MSG_NOSIGNAL, so a peer that went away
// gives EPIPE instead of ending the process with SIGPIPE.
int plat_send_all(int fd, const void* data, size_t len, size_t* done);

// Reads until `len` bytes are in or the end of the input comes, resuming
// after short reads and EINTR. 0 with *got (may be null) the bytes read
// (less than len only at the end of the input), or the errno of the read that
// failed with *got what came before it.
int plat_read_full(int fd, void* data, size_t len, size_t* got);

// Closes every descriptor of this process above 2 except those in keep
// (count entries, any order; negative entries are ignored). Used by a program
// that inherited descriptors it does not know. 0 or an errno.
int plat_close_others(const int* keep, size_t count);

// ------------------------------------------------------------- error texts
// The system's text for an errno value ("No such file or directory"), whatever
// variant of strerror_r the C library offers; "Unknown error <n>" for a value
// it does not know. Written into buf (terminated, cut to size); returns buf.
const char* plat_strerror(int err, char* buf, size_t size);

// ------------------------------------------------------------- byte locks
// Open-file-description locks: a lock belongs to the open file, like a
// Windows byte-range lock, so another open of the same file, even by another
// thread of this process, sees it taken, and closing that descriptor (or the
// end of the process) drops it. `len` 0 means "to the end of the file".

// Locks [start, start+len) of fd, exclusively or shared. wait_ms: 0 tries
// once, -1 waits without limit, above 0 waits up to that many milliseconds.
// 0 when locked; EAGAIN when somebody else holds a conflicting lock (also
// when the wait ran out); any other errno on failure.
int plat_lock(int fd, int64_t start, int64_t len, bool exclusive, long wait_ms);

// Drops this descriptor's lock on the range. 0 or an errno.
int plat_unlock(int fd, int64_t start, int64_t len);

// Asks, without taking it, whether a lock of that kind on the range would
// conflict with a lock held through another open file. 0 with *held set,
// or an errno.
int plat_lock_test(int fd, int64_t start, int64_t len, bool exclusive, bool* held);

// --------------------------------------------------------------- processes
// Every program is started here: posix_spawn with an argument vector, never
// a shell. The started program gets the default action for SIGPIPE,
// SIGCHLD, SIGINT, SIGTERM and SIGHUP and an empty signal mask (but for
// blocked_signal), whatever this process uses.
struct PlatSpawn {
    const char* const* argv = nullptr;  // program and arguments, null-terminated
    int in = -1;                        // descriptors to become its standard
    int out = -1;                       // input, output and error; -1 passes
    int err = -1;                       // this process's own
    bool close_others = false;          // close every descriptor above 2 in it
    bool new_group = false;             // start it in a process group of its own
    bool search_path = true;            // argv[0] without '/' is looked up in PATH
    int blocked_signal = 0;             // one signal it starts with blocked (0: none), for
                                        // a program that takes it from a signalfd later
};

// Starts the program. 0 with *pid set, or an errno (EINVAL for an empty or
// null vector, ENOENT for a missing program).
int plat_spawn(const PlatSpawn& start, int* pid);

// Waits for a started program without time limit. 0 with *code = its exit
// status, or 128 + the signal that ended it; an errno when waiting failed.
int plat_wait(int pid, int* code);

// The blocking runner: plat_spawn then plat_wait. 0 with *code set, or the
// errno; *pid (may be null) is the started process, 0 when none started.
int plat_run(const PlatSpawn& start, int* code, int* pid);

// The runner that reads what the program writes while it runs: standard
// input from /dev/null, standard output into a pipe, standard error passed
// on, every other descriptor closed in it. Up to size-1 bytes are kept in
// out (terminated); once out is full the pipe is closed, so a program that
// writes on gets an error instead of blocking. With timeout_ms above 0 the
// program is killed when it has not ended by then (*timed_out set).
// 0 with *len bytes read and *code its exit status; an errno when it could
// not be started (*len 0) or the output could not be read (*code still set).
int plat_run_capture(const char* const argv[], char* out, size_t size, size_t* len, int* code, long timeout_ms,
                     bool* timed_out);

// ------------------------------------------------------------- file system
struct PlatSpace {
    int64_t total = 0;  // bytes of the volume
    int64_t free = 0;   // free bytes, the super-user's reserve included
    int64_t avail = 0;  // free bytes an unprivileged account may still write
};

// Size and free space of the volume holding path. 0 or an errno.
int plat_fs_space(const char* path, PlatSpace* out);

// Opens `rel` below the directory dirfd (AT_FDCWD: the current directory) so
// that no component, symbolic links included, resolves outside it (EXDEV)
// and no /proc magic link is followed. Close-on-exec is forced. The
// descriptor, or -1 with errno.
int plat_open_beneath(int dirfd, const char* rel, int flags, unsigned mode);

// Flushes a directory's entries (after a rename or create in it) to disk.
// 0 or an errno.
int plat_fsync_dir(const char* dir);
// The same for the directory that holds `path`.
int plat_fsync_parent(const char* path);

// ---------------------------------------------------- named semaphores
// Named events between processes: POSIX named semaphores "/<name>", created
// owner-only, so only the service's own account can signal them.
struct PlatEvent;

// Creates the semaphore with value 0. One of that name that exists already
// (left by a killed process) is removed and made anew, never reused. Null
// with errno on failure.
PlatEvent* plat_event_create(const char* name);
// Opens an existing semaphore; never creates one. Null with errno.
PlatEvent* plat_event_open(const char* name);
// Raises it by one. 0 or an errno.
int plat_event_post(PlatEvent* ev);
// Takes one post. timeout_ms 0: only when one is there now (EAGAIN
// otherwise); -1: waits without limit (a thread cancellation point; EINTR is
// returned to the caller); above 0: waits up to that long (ETIMEDOUT).
// 0 when a post was taken, else the errno.
int plat_event_wait(PlatEvent* ev, long timeout_ms);
// The same wait on any semaphore, also one of this process (sem_init): the
// one bounded semaphore wait of the tree, on the monotonic clock.
int plat_sem_wait(sem_t* sem, long timeout_ms);
// Closes this process's handle; the name stays. 0 or an errno. Null is fine.
int plat_event_close(PlatEvent* ev);
// Removes the name; handles stay valid until closed. 0 or an errno.
int plat_event_unlink(const char* name);
