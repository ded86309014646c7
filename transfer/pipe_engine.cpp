// Named-pipe STOR and RETR over FIFOs of the pipe directory, and the small
// pipe operation of the media-server paths.
//
// FIFO equivalents of the pipe states: a writer's open waits for a reader
// (STOR waits for the local program that way); a reader sees nothing until
// a writer opened (RETR waits for the first data or the writer's close);
// a write after the reader left fails with EPIPE; a read after the writer
// closed returns 0, the end of data.
#include "transfer/pipe_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/bounded.h"
#include "common/checksum.h"
#include "common/config.h"
#include "common/log.h"
#include "common/timing.h"
#include "transfer/engine.h"
#include "transfer/fs_engine.h"

namespace {

// FIFOs are for the service's account and its group, never for everyone.
constexpr mode_t kFifoMode = 0660;
constexpr mode_t kPipeDirMode = 0770;

// Opens the pipe directory, creating it (one level) when missing. Its mode
// is set outright: the umask of whoever started the service does not count.
int open_pipe_dir(const char* dir) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && ::mkdir(dir, kPipeDirMode) == 0) {
        fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::fchmod(fd, kPipeDirMode);
    }
    return fd;
}

// The directory part of a path built by vuza_pipe_path.
void dir_of(const char* path, char* out, size_t size) {
    cm_strlcpy(out, path, size);
    char* slash = std::strrchr(out, '/');
    if (slash && slash != out)
        *slash = '\0';
    else if (slash)
        slash[1] = '\0';
}

// Opens the directory of a pipe path into *dirfd. 0, or -1 with the reason
// in errbuf.
int open_dir_of_pipe(const char* path, PlatFd* dirfd, char* errbuf, size_t errbuf_size) {
    char dir[4096];
    dir_of(path, dir, sizeof dir);
    dirfd->reset(open_pipe_dir(dir));
    if (dirfd->get() >= 0) return 0;
    char where[4200];
    cm_snprintf(where, sizeof where, "Cannot open pipe directory %s", dir);
    return vuza_fail_sys(errbuf, errbuf_size, where, errno);
}

// Creates the FIFO `name` in dirfd with kFifoMode (whatever the umask). An
// existing FIFO of that name is used as it is, or, with `replace`, removed
// and created anew. 0 with *created set, or -1 with the reason in errbuf,
// logged after `where`.
int make_fifo(int dirfd, const char* name, bool replace, bool* created, const char* where, char* errbuf,
              size_t errbuf_size) {
    *created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkfifoat(dirfd, name, kFifoMode) == 0) {
            *created = true;
            ::fchmodat(dirfd, name, kFifoMode, 0);
            return 0;
        }
        if (errno != EEXIST) break;
        struct stat st {};
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) {
            return cm_fail(errbuf, errbuf_size, where, "%s exists and is not a named pipe", name);
        }
        if (!replace) return 0;
        LogPrintf("%l1 Pipe %s is left over from an earlier transfer: created anew", name);
        if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) break;
    }
    return vuza_fail_sys(errbuf, errbuf_size, where, errno);
}

// The reply text of a pipe another session is using.
int pipe_busy(const char* name, char* errbuf, size_t errbuf_size) {
    return cm_fail(errbuf, errbuf_size, nullptr, "pipe %s is in use", name);
}

// True when fd is a FIFO.
bool is_fifo(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The local writer's FIFO read for RETR, waiting as the send loop does.
class FifoSource : public VuzaSource {
public:
    explicit FifoSource(int fd) : fd_(fd) {}
    long read(const VuzaWatch& watch, char* p, size_t len, char* errbuf, size_t errbuf_size) override {
        const long n = vuza_read_watched(watch, fd_, false, p, len, errbuf, errbuf_size);
        LogPrintf("ReadFile: %d bytes read, returned %d", static_cast<int>(n > 0 ? n : 0), n >= 0 ? 1 : 0);
        return n;
    }

private:
    int fd_;
};

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// A pipe that cannot be opened: "Cannot open pipe <path>: <system text>".
int fail_pipe_open(const char* path, int err, char* errbuf, size_t errbuf_size) {
    char where[4200];
    cm_snprintf(where, sizeof where, "Cannot open pipe %s", path);
    return vuza_fail_sys(errbuf, errbuf_size, where, err);
}

}  // namespace

// ---------------------------------------------------------------- helpers

int vuza_pipe_path(const char* name, char* out, size_t size, char* errbuf, size_t errbuf_size) {
    cm_strlcpy(out, "", size);
    const std::string_view n(name ? name : "");
    if (!KmsPathAllowed(n) || n.find_first_of("/\\") != std::string_view::npos || n == "." || n.size() > NAME_MAX) {
        char where[NAME_MAX + 64];
        cm_snprintf(where, sizeof where, "Pipe name [%s] is not a plain name", name ? name : "");
        cm_fail(errbuf, errbuf_size, where, "%s", VUZA_STOR_NOT_ALLOWED);
        return -2;
    }
    char ini[4096];
    char dir[4096];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Server", "PipeDir", "", dir, sizeof dir);
    if (!dir[0])
        return cm_fail(errbuf, errbuf_size, nullptr, "No pipe directory: PipeDir of [VUZA_Server] is not set in [%s]",
                       ini);
    const size_t len = std::strlen(dir);
    const bool slash = dir[len - 1] == '/';
    if (len + (slash ? 0 : 1) + n.size() >= size) return vuza_fail_sys(errbuf, errbuf_size, "Pipe path", ENAMETOOLONG);
    cm_snprintf(out, size, "%s%s%s", dir, slash ? "" : "/", name);
    return 0;
}

int fWritePipe(const void* buffer, size_t size, size_t count, int handle) {
    if (handle < 0 || !buffer) return 0;
    if (count != 0 && size > static_cast<size_t>(INT_MAX) / count) {
        errno = EINVAL;
        return 0;
    }
    const size_t want = size * count;
    size_t done = 0;
    const int saved = plat_write_all(handle, buffer, want, &done);
    if (done < want)
        LogPrintf("%l0 fWritePipe:: WriteFile failed (write: %d written %d) (errno: %d)", clamp_int(want),
                  clamp_int(done), saved);
    LogPrintf("%l4 fWritePipe:: WriteFile (write: %d written %d)", clamp_int(want), clamp_int(done));
    errno = saved;
    return clamp_int(done);
}

int fReadPipe(void* buffer, size_t size, size_t count, int handle) {
    if (handle < 0 || !buffer) return 0;
    if (count != 0 && size > static_cast<size_t>(INT_MAX) / count) return 0;
    const size_t want = size * count;
    size_t done = 0;
    const int err = plat_read_full(handle, buffer, want, &done);
    if (err == EPIPE || err == ENOTCONN)
        LogPrintf("fReadPipe:: ReadFile failed (read: %d readed %d) (errno: %d)", clamp_int(want), clamp_int(done),
                  err);
    else if (err != 0)
        LogPrintf("%l0 fReadPipe:: ReadFile failed (read: %d readed %d) (errno: %d)", clamp_int(want), clamp_int(done),
                  err);
    LogPrintf("%l4 fReadPipe:: ReadFile (read: %d readed %d)", clamp_int(want), clamp_int(done));
    errno = err;
    return clamp_int(done);
}

// ------------------------------------------------------------ the steps

namespace {

// What both pipe transfers hold while they run.
// Going away it closes the pipe, removes the transfer's own FIFO, lets
// the name go and logs the checksum, in that order.
struct PipeTransfer {
    PipeTransfer(const char* function, const VUZA_THREAD_INFO* rec) : adler_log(function, rec) {}
    ~PipeTransfer() {
        pipe.reset();
        if (remove_fifo) ::unlinkat(dirfd.get(), fifo_name, 0);
    }
    PipeTransfer(const PipeTransfer&) = delete;
    PipeTransfer& operator=(const PipeTransfer&) = delete;

    VuzaAdlerLog adler_log;
    char path[4096] = "";
    VuzaPeer peer;
    VuzaBlock buf;
    size_t block = 0;
    PlatFd dirfd;
    VuzaSavesetLock lock;
    const char* fifo_name = "";
    bool remove_fifo = false;  // the transfer's own FIFO: removed at its end
    PlatFd pipe;
};

// Opens one end of the FIFO without waiting: 0 with p->pipe, or the errno
// (ENOENT: no pipe yet; ENXIO: no reader yet).
int open_fifo_end(PipeTransfer* p, const char* name, int flags) {
    for (;;) {
        const int fd = ::openat(p->dirfd.get(), name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            p->pipe.reset(fd);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

// "150 Opening data connection for FILE: <pipe name>" (see vuza_send_150).
int send_150_for(const VUZA_THREAD_INFO* rec, const char* pipe_name, char* errbuf, size_t errbuf_size) {
    char what[PATH_MAX + 16];
    cm_snprintf(what, sizeof what, "FILE: %s", pipe_name);
    return vuza_send_150(rec, what, errbuf, errbuf_size);
}

// The common start: the path of the name, the peer and block buffer, the
// pipe directory, and the name taken for this session (two readers of one
// pipe would each get part of the data; two writers would interleave).
// 0, -1 or -2 (not a plain name), logged.
int pipe_start(VUZA_THREAD_INFO* rec, const char* pipe_name, PipeTransfer* p, char* errbuf, size_t errbuf_size) {
    vuza_engine_reset(rec, errbuf, errbuf_size);
    const int r = vuza_pipe_path(pipe_name, p->path, sizeof p->path, errbuf, errbuf_size);
    if (r != 0) return r;
    LogPrintf("Pipe name: %s", p->path);
    p->block = vuza_block_bytes(rec);
    if (vuza_engine_start(rec, p->block, &p->peer, &p->buf, errbuf, errbuf_size) != 0) return -1;
    if (open_dir_of_pipe(p->path, &p->dirfd, errbuf, errbuf_size) != 0) return -1;
    const int busy = p->lock.take(p->dirfd.get(), pipe_name, errbuf, errbuf_size);
    if (busy != 0) return busy < 0 ? -1 : pipe_busy(pipe_name, errbuf, errbuf_size);
    return 0;
}

// RETR: opens the local writer's FIFO and waits until the writer is there
// (it wrote or closed). Until the pipe exists, each attempt costs one polling
// interval of the time-out. Every wait watches the control connection: a
// client that goes away or sends ABOR ends it, also without a time-out.
// 0 with p->pipe, -1 (logged) or VUZA_XFER_ABORTED.
int open_writers_pipe(const VUZA_THREAD_INFO* rec, PipeTransfer* p, const char* pipe_name, int timeout_seconds,
                      char* errbuf, size_t errbuf_size) {
    auto timed_out = [&]() { return cm_fail(errbuf, errbuf_size, nullptr, "Pipe connection timeout"); };
    const VuzaWatch watch = vuza_watch_of(rec);
    const long retry_ms = cm_wait_ms("pipe_open_retry", VUZA_PIPE_OPEN_RETRY_MS);
    const long limit_ms = timeout_seconds > 0 ? cm_wait_ms("pipe_timeout", timeout_seconds * 1000L) : -1;
    long spent_ms = 0;
    for (;;) {
        const int err = open_fifo_end(p, pipe_name, O_RDONLY);
        if (err == 0) break;
        if (err != ENOENT) return fail_pipe_open(p->path, err, errbuf, errbuf_size);
        const int w = vuza_watch_sleep(watch, "pipe_open_retry", VUZA_PIPE_OPEN_RETRY_MS, errbuf, errbuf_size);
        if (w != 0) return w;
        spent_ms += retry_ms;
        if (limit_ms >= 0 && spent_ms >= limit_ms) return timed_out();
    }
    if (!is_fifo(p->pipe.get())) return cm_fail(errbuf, errbuf_size, nullptr, "%s is not a named pipe", p->path);
    // At least one polling interval is left for the writer even when the
    // pipe appeared at the last moment.
    VuzaWatch first = watch;
    first.timeout_ms = -1;
    if (limit_ms >= 0) first.timeout_ms = limit_ms - spent_ms > retry_ms ? limit_ms - spent_ms : retry_ms;
    bool expired = false;
    const int ready = vuza_wait_fd(first, p->pipe.get(), POLLIN, errbuf, errbuf_size, &expired);
    if (ready != 0) return expired ? timed_out() : ready;
    LogPrintf("Pipe handle: %d", p->pipe.get());
    return 0;
}

// STOR: waits for the local reader of the FIFO; a writer's open succeeds
// once one is there. The wait watches the control connection, with or
// without a time-out. 0 with p->pipe, -1 (logged) or VUZA_XFER_ABORTED.
int open_readers_pipe(const VUZA_THREAD_INFO* rec, PipeTransfer* p, const char* pipe_name, int timeout_seconds,
                      char* errbuf, size_t errbuf_size) {
    const VuzaWatch watch = vuza_watch_of(rec);
    long limit_ms = -1;
    if (timeout_seconds > 0) {
        LogPrintf("Overlapped");
        LogPrintf("Timeout: %d", timeout_seconds);
        limit_ms = cm_wait_ms("pipe_timeout", timeout_seconds * 1000L);
    } else {
        LogPrintf(":Non Overlapped");
    }
    const auto start = std::chrono::steady_clock::now();
    int err = 0;
    for (;;) {
        err = open_fifo_end(p, pipe_name, O_WRONLY);
        if (err != ENXIO) break;  // ENXIO: no reader yet
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (limit_ms >= 0 && spent >= limit_ms) return cm_fail(errbuf, errbuf_size, nullptr, "Pipe connection timeout");
        const int w = vuza_watch_sleep(watch, "pipe_connect_poll", VUZA_PIPE_CONNECT_POLL_MS, errbuf, errbuf_size);
        if (w != 0) return w;
    }
    if (err == 0 && !is_fifo(p->pipe.get())) err = EINVAL;
    if (err != 0) {
        LogPrintf("Pipe connection failure");
        return fail_pipe_open(p->path, err, errbuf, errbuf_size);
    }
    LogPrintf("Other side connected");
    LogPrintf("Handle: %d", p->pipe.get());
    return 0;
}

}  // namespace

// ------------------------------------------------------------------ RETR

int vuza_pipe_retr(VUZA_THREAD_INFO* rec, const char* pipe_name, int timeout_seconds, char* errbuf,
                   size_t errbuf_size) {
    PipeTransfer p("vuza_pipe_retr", rec);
    const int r = pipe_start(rec, pipe_name, &p, errbuf, errbuf_size);
    if (r == -2) cm_set_error(errbuf, errbuf_size, "%s", VUZA_RETR_NOT_ALLOWED);
    if (r != 0) return r;
    const int opened = open_writers_pipe(rec, &p, pipe_name, timeout_seconds, errbuf, errbuf_size);
    if (opened != 0) return opened;
    char err150[512];
    send_150_for(rec, pipe_name, err150, sizeof err150);  // the transfer itself shows whether the client is there

    // On Linux a writer that ends and one that dies both close the pipe: the
    // end of data is all that shows. The log keeps the count for comparison
    // with what the writer meant to send.
    FifoSource source(p.pipe.get());
    const int sent = vuza_send_loop(rec, p.peer, &source, p.buf.get(), p.block, "vuza_pipe_retr", errbuf, errbuf_size);
    if (sent != 0) return sent;
    LogPrintf("%l3 vuza_pipe_retr: the writer closed %s after %lld bytes", pipe_name,
              static_cast<long long>(rec->bytes_moved));
    if (const int closed = p.pipe.close(); closed != 0)
        return vuza_fail_sys(errbuf, errbuf_size, "vuza_pipe_retr", closed);
    return 0;
}

// ------------------------------------------------------------------ STOR

int vuza_pipe_stor(VUZA_THREAD_INFO* rec, const char* pipe_name, int timeout_seconds, char* errbuf,
                   size_t errbuf_size) {
    PipeTransfer p("vuza_pipe_stor", rec);
    const int r = pipe_start(rec, pipe_name, &p, errbuf, errbuf_size);
    if (r != 0) return r;
    // With the lock held, a FIFO of that name is a leftover of an ended
    // transfer (or of a local program): it is replaced, never reused.
    char cannot[4200];
    cm_snprintf(cannot, sizeof cannot, "Cannot create pipe %s", p.path);
    bool created = false;
    if (make_fifo(p.dirfd.get(), pipe_name, true, &created, cannot, errbuf, errbuf_size) != 0) return -1;
    p.fifo_name = pipe_name;
    p.remove_fifo = true;
    const int opened = open_readers_pipe(rec, &p, pipe_name, timeout_seconds, errbuf, errbuf_size);
    if (opened != 0) return opened;
    if (send_150_for(rec, pipe_name, errbuf, errbuf_size) != 0) return -1;

    VuzaFdSink sink(p.pipe.get());
    const int got =
        vuza_receive_loop(rec, p.peer, &sink, p.buf.get(), p.block, true, "vuza_pipe_stor", errbuf, errbuf_size);
    if (got != 0) return got;
    // What the reader has not read yet stays readable after the close.
    if (const int closed = p.pipe.close(); closed != 0)
        return vuza_fail_sys(errbuf, errbuf_size, "vuza_pipe_stor", closed);
    return 0;
}

// -------------------------------------------------------------- funcPipe

namespace {

struct FuncPipeState {
    PlatFd fd;
    PlatFd dirfd;
    bool created = false;
    bool std_stream = false;
    char rw = 0;
    char name[NAME_MAX + 1] = "";
};
FuncPipeState g_func_pipe;

void func_pipe_close() {
    FuncPipeState& s = g_func_pipe;
    s.fd.reset();
    if (s.created && s.dirfd) ::unlinkat(s.dirfd.get(), s.name, 0);
    s = FuncPipeState();
}

}  // namespace

int funcPipe(char rw, char phase, const char* name, char* buffer, int length) {
    FuncPipeState& s = g_func_pipe;
    const bool std_stream = name && std::strcmp(name, "-") == 0;
    switch (phase) {
        case 'o': {
            if (rw != 'r' && rw != 'w') {
                LogPrintf("%l0 Invalid c_rwflag in funcPipe");
                return -1;
            }
            func_pipe_close();  // one pipe per process
            s.rw = rw;
            if (std_stream) {
                s.std_stream = true;
                return 0;
            }
            char path[4096];
            char err[512];
            if (vuza_pipe_path(name, path, sizeof path, err, sizeof err) != 0) return -1;  // logged there
            char dir[4096];
            dir_of(path, dir, sizeof dir);
            s.dirfd.reset(open_pipe_dir(dir));
            cm_copy_field(s.name, name);
            LogPrintf("%l6 CreateNamedPipe");
            if (!s.dirfd) {
                vuza_fail_sys(err, sizeof err, "INVALID_HANDLE_VALUE", errno);
                func_pipe_close();
                return -1;
            }
            if (make_fifo(s.dirfd.get(), name, false, &s.created, "INVALID_HANDLE_VALUE", err, sizeof err) != 0) {
                func_pipe_close();
                return -1;
            }
            LogPrintf("%l6 ConnectNamedPipe");
            PlatFd fd;
            do {
                fd.reset(::openat(s.dirfd.get(), name, (rw == 'r' ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC));
            } while (!fd && errno == EINTR);
            if (!fd || !is_fifo(fd.get())) {
                LogPrintf("%l0 INVALID_HANDLE_VALUE");
                func_pipe_close();
                return -1;
            }
            if (length > 0) ::fcntl(fd.get(), F_SETPIPE_SZ, length);  // a hint; the kernel may keep its size
            s.fd = std::move(fd);
            return 0;
        }
        case 'i': {
            if (!buffer || length < 0) return -1;
            const int fd = s.std_stream || std_stream ? (rw == 'r' ? STDIN_FILENO : STDOUT_FILENO) : s.fd.get();
            if (fd < 0) return -1;
            if (rw == 'r') {
                // Reads never go past `length`, so nothing carries over to the next call.
                size_t n = 0;
                const int err = plat_read_full(fd, buffer, static_cast<size_t>(length), &n);
                return n == 0 && err != 0 ? -1 : static_cast<int>(n);
            }
            if (rw == 'w') {
                LogPrintf("%l6 WriteFileToPipe");
                VuzaSigpipeGuard sigpipe;
                size_t n = 0;
                plat_write_all(fd, buffer, static_cast<size_t>(length), &n);
                return n < static_cast<size_t>(length) && n == 0 && length > 0 ? -1 : static_cast<int>(n);
            }
            LogPrintf("%l0 Invalid c_rwflag in funcPipe");
            return -1;
        }
        case 'c':
            if (!s.std_stream && s.fd) {
                LogPrintf("%l6 DisconnectNamedPipe");
                LogPrintf("%l6 CloseNamedPipe");
            }
            func_pipe_close();
            return 0;
        default:
            LogPrintf("%l0 Invalid phase argument to funcPipe");
            return -1;
    }
}
