// File-system STOR and RETR: the simplest back-end and the measure of what
// a transfer costs. One block buffer per transfer, one receive or read
// straight into it, the checksum over the bytes where they lie, one write
// or send per block.
#include "transfer/fs_engine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/bounded.h"
#include "common/checksum.h"
#include "common/config.h"
#include "common/log.h"
#include "transfer/dataconn.h"
#include "transfer/pipe_engine.h"

namespace {

constexpr double kGiB = 1073741824.0;

int g_pipe_stream = -1;

// A client name as a local relative path: '\\' becomes '/'. False when it
// does not fit.
bool local_name(const char* name, char* out, size_t size) {
    if (cm_strlcpy(out, name, size) >= size) return false;
    for (char* p = out; *p; ++p)
        if (*p == '\\') *p = '/';
    return true;
}

// Opens `rel` below the current directory so that no component, symbolic
// links included, resolves outside it (EXDEV otherwise).
int open_beneath(const char* rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, AT_FDCWD, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a concurrent rename made the kernel unsure; look again.
        if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
        return -1;
    }
}

// The free-space rule of file STOR: the work volume keeps at least MIN_FREE
// bytes. The space above it is counted down while writing and the volume is
// asked again only when that is used up.
class WorkSpace {
public:
    // Reads the work directory and checks the volume. 0 (also when the check
    // cannot be made: logged and skipped), or -1 with the reason in errbuf.
    int start(int64_t min_free, char* errbuf, size_t errbuf_size) {
        min_free_ = min_free;
        char work[4096];
        char err[1024] = "";
        if (!i_READ_INI("KL_INI", "Pathes", "gv_rw_work", work, sizeof work, err, sizeof err)) {
            LogPrintf("%l1 vuza_fs_stor: free-space check skipped: %s", err);
            return 0;
        }
        // The service's own folder of the work directory; the directory itself
        // when that does not exist (same volume).
        cm_snprintf(path_, sizeof path_, "%svuza", work);
        int64_t free_bytes = 0;
        if (!query(&free_bytes)) {
            cm_strlcpy(path_, work, sizeof path_);
            if (!query(&free_bytes)) {
                char text[512];
                LogPrintf("%l1 vuza_fs_stor: free-space check skipped: cannot query [%s]: %s", path_,
                          GetErrorText(text, sizeof text, errno));
                return 0;
            }
        }
        if (free_bytes < min_free_) {
            cm_set_error(errbuf, errbuf_size,
                         "Write to file failed. Reason: Free disk space below minimum free [%.2f GiB] set by "
                         "'vuza.ini->min_free': %.2f GiB",
                         static_cast<double>(min_free_) / kGiB, static_cast<double>(free_bytes) / kGiB);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        active_ = true;
        available_ = free_bytes - min_free_;
        LogPrintf("Disk free space -  %.2f GiB, available -  %.2f GiB", static_cast<double>(free_bytes) / kGiB,
                  static_cast<double>(available_) / kGiB);
        return 0;
    }

    // Counts `written` bytes down. 0, or -1 with "Disk space too low" when the
    // volume is down to MIN_FREE.
    int consume(int64_t written, char* errbuf, size_t errbuf_size) {
        if (!active_) return 0;
        available_ -= written;
        if (available_ >= 1) return 0;
        LogPrintf("All available space of media may be used > check available space on media again");
        int64_t free_bytes = 0;
        if (!query(&free_bytes)) free_bytes = 0;  // a volume that cannot be asked is not trusted
        if (free_bytes < min_free_) {
            cm_set_error(errbuf, errbuf_size, "Write to file failed. Reason: Disk space too low - %.2f GiB",
                         static_cast<double>(free_bytes) / kGiB);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        available_ = free_bytes - min_free_;
        LogPrintf("Disk free space -  %.2f GiB, available -  %.2f GiB", static_cast<double>(free_bytes) / kGiB,
                  static_cast<double>(available_) / kGiB);
        return 0;
    }

private:
    // Total free bytes of the volume, not what this account may use.
    bool query(int64_t* free_bytes) const {
        struct statvfs s {};
        if (statvfs(path_, &s) != 0) return false;
        *free_bytes = static_cast<int64_t>(s.f_bfree) * static_cast<int64_t>(s.f_frsize);
        return true;
    }

    char path_[4200] = "";
    int64_t min_free_ = 0;
    int64_t available_ = 0;
    bool active_ = false;
};

// One size field of the target "NULL" in KiB: empty gives the default.
bool parse_null_kib(std::string_view field, long* kib) {
    if (field.empty()) {
        *kib = VUZA_NULL_DEFAULT_KIB;
        return true;
    }
    long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > VUZA_NULL_MAX_KIB) return false;
    }
    if (v < 1) return false;
    *kib = v;
    return true;
}

// The full path of `rel` (already in local form) below `cwd`, built by text.
void full_path(const char* cwd, const char* rel, char* out, size_t size) {
    cm_strlcpy(out, cwd, size);
    std::string_view r(rel);
    while (!r.empty()) {
        const size_t slash = r.find('/');
        const std::string_view part = r.substr(0, slash);
        r = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            char* last = std::strrchr(out, '/');
            if (last && last != out) *last = '\0';
            else if (last) last[1] = '\0';
            continue;
        }
        const size_t len = std::strlen(out);
        if (len == 0 || out[len - 1] != '/') cm_strlcat(out, "/", size);
        char piece[PATH_MAX];
        cm_strlcpy(piece, part, sizeof piece);
        cm_strlcat(out, piece, size);
    }
}

// True when `path` is `dir` or lies below it.
bool is_below(const char* path, const char* dir) {
    const size_t n = std::strlen(dir);
    if (std::strncmp(path, dir, n) != 0) return false;
    return n > 0 && (dir[n - 1] == '/' || path[n] == '/' || path[n] == '\0');
}

bool record_has_socket(const VUZA_THREAD_INFO* t) { return t->data_socket != 0 && t->data_socket != -1; }

}  // namespace

// -------------------------------------------------------------- helpers

VuzaBlock vuza_alloc_block(size_t bytes) {
    // Page-aligned, so that the kernel copies in and out run at full width.
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) return VuzaBlock();
    return VuzaBlock(static_cast<char*>(p));
}

int vuza_engine_start(const VUZA_THREAD_INFO* t, size_t block, VuzaPeer* peer, VuzaBlock* buf, char* errbuf,
                      size_t errbuf_size) {
    if (vuza_peer_of(t, peer, errbuf, errbuf_size) != 0) return -1;
    *buf = vuza_alloc_block(block);
    if (!*buf) {
        vuza_set_sys_error(errbuf, errbuf_size, ENOMEM);
        return -1;
    }
    return 0;
}

VuzaAdlerLog::~VuzaAdlerLog() {
    LogPrintf("%s: adler32:%lu", function_, static_cast<unsigned long>(t_->adler32));
}

void vuza_set_sys_error(char* errbuf, size_t errbuf_size, int err) {
    char text[512];
    cm_set_error(errbuf, errbuf_size, "%s", GetErrorText(text, sizeof text, err));
}

// ---------------------------------------------------------------- names

bool KmsPathAllowed(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.size() >= 2 && path[0] == '.' && (path[1] == '/' || path[1] == '\\')) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

size_t vuza_block_bytes(const VUZA_THREAD_INFO* t) {
    int kib = t ? t->vuza_bufsize : 0;
    if (kib < 1 || kib > VUZA_BUFSIZE_MAX_KIB) kib = VUZA_BUFSIZE_DEFAULT_KIB;
    return static_cast<size_t>(kib) * 1024;
}

void vuza_set_pipe_stream(int fd) { g_pipe_stream = fd; }
int vuza_pipe_stream() { return g_pipe_stream; }

// ----------------------------------------------------------------- peer

int vuza_peer_of(const VUZA_THREAD_INFO* t, VuzaPeer* peer, char* errbuf, size_t errbuf_size) {
    if (t->data_socket == -1 && g_pipe_stream >= 0) {
        peer->fd = g_pipe_stream;
        peer->is_stream = true;
        return 0;
    }
    if (!record_has_socket(t) || t->data_socket > INT_MAX) {
        cm_set_error(errbuf, errbuf_size, "No data connection");
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    peer->fd = static_cast<int>(t->data_socket);
    peer->is_stream = false;
    return 0;
}

long vuza_peer_recv(const VuzaPeer& peer, char* buf, size_t len, bool* reset, char* errbuf, size_t errbuf_size) {
    *reset = false;
    for (;;) {
        const ssize_t n = peer.is_stream ? ::read(peer.fd, buf, len) : ::recv(peer.fd, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (peer.is_stream) {
            vuza_set_sys_error(errbuf, errbuf_size, errno);
        } else {
            const int wsa = kl_sockerror_from_errno(errno, true);
            *reset = wsa == KL_WSAECONNRESET;
            kl_sockerror_text(errbuf, errbuf_size);
        }
        return -1;
    }
}

int vuza_peer_send(const VuzaPeer& peer, const char* buf, size_t len, char* errbuf, size_t errbuf_size) {
    if (peer.is_stream) {
        const int sent = fWritePipe(buf, 1, len, peer.fd);
        LogPrintf("%l4 fWritePipe: %d bytes sent to pipe from %d ( spThreadData->stream=%d )", sent,
                  static_cast<int>(len), peer.fd);
        if (sent < 0 || static_cast<size_t>(sent) != len) {
            vuza_set_sys_error(errbuf, errbuf_size, errno ? errno : EIO);
            return -1;
        }
        return 0;
    }
    const int sent = iSendBuffer(peer.fd, buf, static_cast<int>(len), 0);
    LogPrintf("%l4 send: %d bytes sent to socket", sent);
    if (sent != static_cast<int>(len)) {
        kl_sockerror_text(errbuf, errbuf_size);
        return -1;
    }
    return 0;
}

VuzaFill vuza_fill_block(const VuzaPeer& peer, VUZA_THREAD_INFO* t, char* buf, size_t block, bool single,
                         uint32_t* adler, const char* function, char* errbuf, size_t errbuf_size) {
    VuzaFill r;
    const char* text = peer.is_stream ? "%l4 fReadPipe: %d bytes read from pipe" : "%l4 recv: %d bytes read from socket";
    for (;;) {
        bool reset = false;
        const long n = vuza_peer_recv(peer, buf + r.filled, block - r.filled, &reset, errbuf, errbuf_size);
        if (n > 0) {
            LogPrintf(text, static_cast<int>(n));
            *adler = cm_adler32(*adler, buf + r.filled, static_cast<size_t>(n));
            t->adler32 = *adler;
            r.filled += static_cast<size_t>(n);
            if (single || r.filled == block) return r;
            continue;
        }
        r.end = true;
        LogPrintf("%l1 recv: %d bytes read from socket", static_cast<int>(n));
        if (n < 0 && reset) {
            LogPrintf("%l4 %s: end of raw backup detected", function);
            cm_set_error(errbuf, errbuf_size, "%s", "");
        } else if (n < 0) {
            r.failed = true;
        }
        return r;
    }
}

int vuza_send_150(const VUZA_THREAD_INFO* t, const char* what, char* errbuf, size_t errbuf_size) {
    if (!record_has_socket(t) || t->control_socket <= 0 || t->control_socket > INT_MAX) return 0;
    char line[1024];
    const size_t len = cm_snprintf(line, sizeof line, "150 Opening data connection for %s. Please wait...\r\n", what);
    if (iSendBuffer(static_cast<int>(t->control_socket), line, static_cast<int>(len), 0) != static_cast<int>(len)) {
        kl_sockerror_text(errbuf, errbuf_size);
        LogPrintf("%l0 Cannot send 150 reply: %s", errbuf);
        return -1;
    }
    return 0;
}

// ----------------------------------------------------------------- RETR

int vuza_fs_retr(VUZA_THREAD_INFO* t, const char* path, char* errbuf, size_t errbuf_size) {
    cm_set_error(errbuf, errbuf_size, "%s", "");
    t->adler32 = CM_ADLER32_INIT;
    t->bytes_moved = 0;
    VuzaAdlerLog adler_log("vuza_fs_retr", t);
    LogPrintf("vuza_fs_retr...");
    if (!path) path = "";

    if (!KmsPathAllowed(path)) {
        cm_set_error(errbuf, errbuf_size, "%s", VUZA_RETR_NOT_ALLOWED);
        LogPrintf("%l0 %s", errbuf);
        return -2;
    }
    VuzaPeer peer;
    VuzaBlock buf;
    const size_t block = vuza_block_bytes(t);
    if (vuza_engine_start(t, block, &peer, &buf, errbuf, errbuf_size) != 0) return -1;

    LogPrintf("Try to open source file: %s", path);
    char local[PATH_MAX];
    char cwd[PATH_MAX];
    if (!local_name(path, local, sizeof local)) {
        vuza_set_sys_error(errbuf, errbuf_size, ENAMETOOLONG);
        return -1;
    }
    if (!getcwd(cwd, sizeof cwd)) {
        char text[512];
        cm_set_error(errbuf, errbuf_size, "Cannot open file %s for restore. Reason: %s", path,
                     GetErrorText(text, sizeof text, errno));
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    char full[2 * PATH_MAX];
    full_path(cwd, local, full, sizeof full);
    LogPrintf("%l6 Check STARTS([%s],[%s])", full, cwd);
    auto outside = [&]() {
        cm_set_error(errbuf, errbuf_size,
                     "Cannot open file for restore. Reason: File [%s] is located outside the WORK directory.", full);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    };
    if (!is_below(full, cwd)) return outside();
    VuzaFd file(open_beneath(local, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (file.get() < 0) {
        // EXDEV: a symbolic link on the way leads out of the directory.
        if (errno == EXDEV) return outside();
        vuza_set_sys_error(errbuf, errbuf_size, errno);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        cm_set_error(errbuf, errbuf_size, "Cannot open file %s for restore. Reason: not a regular file", path);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    LogPrintf("Source file successfully opened");
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    char what[PATH_MAX + 16];
    cm_snprintf(what, sizeof what, "FILE: %s", path);
    char err150[512];
    vuza_send_150(t, what, err150, sizeof err150);  // the transfer itself shows whether the client is there

    uint32_t adler = CM_ADLER32_INIT;
    int64_t moved = 0;
    char* p = buf.get();
    for (;;) {
        ssize_t n;
        do {
            n = ::read(file.get(), p, block);
        } while (n < 0 && errno == EINTR);
        LogPrintf("%l4 ReadFile: %d bytes read, returned %d", static_cast<int>(n > 0 ? n : 0), n >= 0 ? 1 : 0);
        if (n == 0) break;
        if (n < 0) {
            vuza_set_sys_error(errbuf, errbuf_size, errno);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        adler = cm_adler32(adler, p, static_cast<size_t>(n));
        t->adler32 = adler;
        if (vuza_peer_send(peer, p, static_cast<size_t>(n), errbuf, errbuf_size) != 0) {
            LogPrintf("%l0 vuza_fs_retr: send failed after %lld bytes: %s", static_cast<long long>(moved), errbuf);
            return -1;
        }
        moved += n;
        t->bytes_moved = moved;
    }
    if (file.close() != 0) {
        vuza_set_sys_error(errbuf, errbuf_size, errno);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    return 0;
}

// ----------------------------------------------------------------- STOR

int vuza_fs_stor(VUZA_THREAD_INFO* t, const char* target, char* errbuf, size_t errbuf_size) {
    cm_set_error(errbuf, errbuf_size, "%s", "");
    t->adler32 = CM_ADLER32_INIT;
    t->bytes_moved = 0;
    VuzaAdlerLog adler_log("vuza_fs_stor", t);
    if (!target) target = "";

    const std::string_view arg(target);
    const bool null_target = arg.size() >= 4 && arg.substr(0, 4) == "NULL";
    size_t block = 0;
    long null_sock_kib = 0;
    if (null_target) {
        // "NULL[...][:buffer KiB[:socket KiB[:...]]]"
        std::string_view rest = arg;
        std::string_view fields[2];
        for (auto& f : fields) {
            const size_t colon = rest.find(':');
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
            f = rest.substr(0, rest.find(':'));
        }
        long buf_kib = 0;
        if (!parse_null_kib(fields[0], &buf_kib) || !parse_null_kib(fields[1], &null_sock_kib)) {
            cm_set_error(errbuf, errbuf_size, "Invalid target %s: sizes must be 1 to %ld KiB", target,
                         VUZA_NULL_MAX_KIB);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        block = static_cast<size_t>(buf_kib) * 1024;
        LogPrintf("Writing to 'null': Buffer size %ld, TCP buffer size: %ld", buf_kib * 1024, null_sock_kib * 1024);
    } else {
        if (!KmsPathAllowed(arg)) {
            cm_set_error(errbuf, errbuf_size, "%s", VUZA_STOR_NOT_ALLOWED);
            LogPrintf("%l0 %s", errbuf);
            return -2;
        }
        block = vuza_block_bytes(t);
    }

    VuzaPeer peer;
    VuzaBlock buf;
    if (vuza_engine_start(t, block, &peer, &buf, errbuf, errbuf_size) != 0) return -1;

    WorkSpace space;
    VuzaFd file;
    if (!null_target) {
        if (space.start(t->min_free, errbuf, errbuf_size) != 0) return -1;
        char local[PATH_MAX];
        if (!local_name(target, local, sizeof local)) {
            vuza_set_sys_error(errbuf, errbuf_size, ENAMETOOLONG);
            return -1;
        }
        // Non-blocking only so that a FIFO planted here cannot hang the open.
        file.reset(open_beneath(local, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666));
        if (file.get() < 0) {
            if (errno == EXDEV) {
                cm_set_error(errbuf, errbuf_size, "%s", VUZA_STOR_NOT_ALLOWED);
                LogPrintf("%l0 %s: %s", errbuf, target);
                return -2;
            }
            vuza_set_sys_error(errbuf, errbuf_size, errno);
            LogPrintf("%l0 vuza_fs_stor: cannot create %s: %s", target, errbuf);
            return -1;
        }
        struct stat st {};
        if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            cm_set_error(errbuf, errbuf_size, "Cannot create file %s. Reason: not a regular file", target);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
    }

    char what[PATH_MAX + 64];
    if (null_target)
        cm_snprintf(what, sizeof what, "NULL BUFFER_SIZE:%d SOCKET_RCVBUF:%d", static_cast<int>(block),
                    static_cast<int>(null_sock_kib * 1024));
    else
        cm_snprintf(what, sizeof what, "FILE: %s", target);
    if (vuza_send_150(t, what, errbuf, errbuf_size) != 0) return -1;
    if (!null_target) LogPrintf("fread stpd bufize: %ld", static_cast<long>(block / 1024));

    uint32_t adler = CM_ADLER32_INIT;
    int64_t moved = 0;
    char* p = buf.get();
    char recv_err[512] = "";
    bool recv_failed = false;
    int write_errno = 0;
    bool end = false;
    while (!end) {
        // Files fill whole blocks; the discarding target takes each receive as it comes.
        const VuzaFill got =
            vuza_fill_block(peer, t, p, block, null_target, &adler, "vuza_fs_stor", recv_err, sizeof recv_err);
        end = got.end;
        recv_failed = got.failed;
        const size_t filled = got.filled;
        if (filled == 0) break;
        if (null_target) {
            moved += static_cast<int64_t>(filled);
            t->bytes_moved = moved;
            continue;
        }
        size_t written = 0;
        while (written < filled) {
            const ssize_t w = ::write(file.get(), p + written, filled - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            write_errno = w < 0 ? errno : EIO;
            break;
        }
        if (space.consume(static_cast<int64_t>(written), errbuf, errbuf_size) != 0) {
            t->bytes_moved = moved + static_cast<int64_t>(written);
            return -1;
        }
        moved += static_cast<int64_t>(written);
        t->bytes_moved = moved;
        if (write_errno != 0) break;
        if (t->max_object_size >= 0 && moved > t->max_object_size) {
            cm_set_error(errbuf, errbuf_size,
                         "Write to file failed. Reason: Saveset size exited maximum allowed size  %.2f GiB",
                         static_cast<double>(t->max_object_size) / kGiB);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
    }

    if (recv_failed) {
        cm_set_error(errbuf, errbuf_size, "%s", recv_err);
        LogPrintf("%l0 vuza_fs_stor: receive failed after %lld bytes: %s", static_cast<long long>(moved), errbuf);
        return -1;
    }
    if (write_errno != 0) {
        vuza_set_sys_error(errbuf, errbuf_size, write_errno);
        LogPrintf("%l0 vuza_fs_stor: write failed after %lld bytes: %s", static_cast<long long>(moved), errbuf);
        return -1;
    }
    if (file.close() != 0) {
        vuza_set_sys_error(errbuf, errbuf_size, errno);
        LogPrintf("%l0 vuza_fs_stor: close failed: %s", errbuf);
        return -1;
    }
    return 0;
}
