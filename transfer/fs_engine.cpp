// File-system STOR and RETR: the simplest back-end and the measure of what
// a transfer costs. One block buffer per transfer, one receive or read
// straight into it, the checksum over the bytes where they lie, one write
// or send per block.
#include "transfer/fs_engine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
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

namespace {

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
            if (last && last != out)
                *last = '\0';
            else if (last)
                last[1] = '\0';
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

// Splits a local relative path into its directory ("." when none) and its
// last component. False when the last component is empty.
bool split_name(const char* local, char* dir, size_t dir_size, char* base, size_t base_size) {
    const char* slash = std::strrchr(local, '/');
    if (!slash) {
        cm_strlcpy(dir, ".", dir_size);
        cm_strlcpy(base, local, base_size);
    } else {
        cm_strlcpy(dir, std::string_view(local, static_cast<size_t>(slash - local)), dir_size);
        if (!dir[0]) cm_strlcpy(dir, ".", dir_size);
        cm_strlcpy(base, slash + 1, base_size);
    }
    return base[0] != '\0' && std::strcmp(base, ".") != 0;
}

// The reply text of a saveset another session is writing.
int saveset_busy(const char* name, char* errbuf, size_t errbuf_size) {
    return cm_fail(errbuf, errbuf_size, nullptr, "Saveset %s is being written by another session", name);
}

// A regular file read block by block for RETR.
class FileSource : public VuzaSource {
public:
    FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
    int file_fd(int64_t* size) const override {
        *size = size_;
        return fd_;
    }
    long read(const VuzaWatch&, char* p, size_t len, char* errbuf, size_t errbuf_size) override {
        ssize_t n;
        do {
            n = ::read(fd_, p, len);
        } while (n < 0 && errno == EINTR);
        const int err = errno;
        LogPrintf("%l4 ReadFile: %d bytes read, returned %d", static_cast<int>(n > 0 ? n : 0), n >= 0 ? 1 : 0);
        if (n < 0) return vuza_fail_sys(errbuf, errbuf_size, "ReadFile", err);
        return static_cast<long>(n);
    }

private:
    int fd_;
    int64_t size_;
};

}  // namespace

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

// ----------------------------------------------------------------- RETR

namespace {

// The steps of a restore's open. A saveset that another session is writing
// is refused; a name that leaves the current directory (by text or through a
// symbolic link) or that is not a regular file is refused. 0 with *file open
// for reading and *size its size, or -1 (logged).
int open_restore_file(const char* path, PlatFd* file, int64_t* size, char* errbuf, size_t errbuf_size) {
    char local[PATH_MAX];
    char cwd[PATH_MAX];
    char dir[PATH_MAX];
    char base[PATH_MAX];
    if (!local_name(path, local, sizeof local)) return vuza_fail_sys(errbuf, errbuf_size, "vuza_fs_retr", ENAMETOOLONG);
    if (!getcwd(cwd, sizeof cwd)) {
        char text[512];
        return cm_fail(errbuf, errbuf_size, nullptr, "Cannot open file %s for restore. Reason: %s", path,
                       GetErrorText(text, sizeof text, errno));
    }
    char full[2 * PATH_MAX];
    full_path(cwd, local, full, sizeof full);
    LogPrintf("%l6 Check STARTS([%s],[%s])", full, cwd);
    auto outside = [&]() {
        return cm_fail(errbuf, errbuf_size, nullptr,
                       "Cannot open file for restore. Reason: File [%s] is located outside the WORK directory.", full);
    };
    auto sys_fail = [&](int err) { return vuza_fail_sys(errbuf, errbuf_size, nullptr, err); };
    auto not_regular = [&]() {
        return cm_fail(errbuf, errbuf_size, nullptr, "Cannot open file %s for restore. Reason: not a regular file",
                       path);
    };
    if (!is_below(full, cwd)) return outside();
    if (!split_name(local, dir, sizeof dir, base, sizeof base)) return not_regular();

    PlatFd dirfd(open_beneath(dir, O_PATH | O_DIRECTORY, 0));
    if (dirfd.get() < 0) return errno == EXDEV ? outside() : sys_fail(errno);
    VuzaSavesetLock lock;
    const int busy = lock.is_taken(dirfd.get(), base, errbuf, errbuf_size);
    if (busy > 0) return saveset_busy(path, errbuf, errbuf_size);
    // A lock file that cannot be used (a read-only directory without
    // RuntimeDir) does not stop a restore; only a writer that holds it does.
    if (busy < 0) LogPrintf("%l1 vuza_fs_retr: writer lock of %s not checked: %s", path, errbuf);

    // Looked at before it is opened: opening a device or a FIFO can block or
    // act on the device.
    struct stat before {};
    {
        PlatFd probe(open_beneath(local, O_PATH, 0));
        // EXDEV: a symbolic link on the way leads out of the directory.
        if (probe.get() < 0) return errno == EXDEV ? outside() : sys_fail(errno);
        if (fstat(probe.get(), &before) != 0) return sys_fail(errno);
        if (!S_ISREG(before.st_mode)) return not_regular();
    }
    file->reset(open_beneath(local, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!*file) return errno == EXDEV ? outside() : sys_fail(errno);
    struct stat st {};
    if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
        st.st_dev != before.st_dev)
        return not_regular();
    *size = static_cast<int64_t>(st.st_size);
    LogPrintf("Source file successfully opened");
    posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

}  // namespace

int vuza_fs_retr(VUZA_THREAD_INFO* rec, const char* path, char* errbuf, size_t errbuf_size) {
    vuza_engine_reset(rec, errbuf, errbuf_size);
    VuzaAdlerLog adler_log("vuza_fs_retr", rec);
    LogPrintf("vuza_fs_retr...");
    if (!path) path = "";

    if (!KmsPathAllowed(path)) {
        cm_fail(errbuf, errbuf_size, nullptr, "%s", VUZA_RETR_NOT_ALLOWED);
        return -2;
    }
    VuzaPeer peer;
    VuzaBlock buf;
    const size_t block = vuza_block_bytes(rec);
    if (vuza_engine_start(rec, block, &peer, &buf, errbuf, errbuf_size) != 0) return -1;

    LogPrintf("Try to open source file: %s", path);
    PlatFd file;
    int64_t size = 0;
    if (open_restore_file(path, &file, &size, errbuf, errbuf_size) != 0) return -1;

    char what[PATH_MAX + 16];
    cm_snprintf(what, sizeof what, "FILE: %s", path);
    char err150[512];
    vuza_send_150(rec, what, err150, sizeof err150);  // the transfer itself shows whether the client is there

    FileSource source(file.get(), size);
    const int r = vuza_send_loop(rec, peer, &source, buf.get(), block, "vuza_fs_retr", errbuf, errbuf_size);
    if (r != 0) return r;
    if (const int closed = file.close(); closed != 0) return vuza_fail_sys(errbuf, errbuf_size, nullptr, closed);
    return 0;
}

// ----------------------------------------------------------------- STOR

namespace {

// The reply to a target the service does not write to; the log names it.
int stor_not_allowed(const char* target, char* errbuf, size_t errbuf_size) {
    cm_fail(errbuf, errbuf_size, target, "%s", VUZA_STOR_NOT_ALLOWED);
    return -2;
}

// The target "NULL[...][:buffer KiB[:socket KiB[:...]]]": received and
// dropped, to measure the network alone.
int stor_to_null(VUZA_THREAD_INFO* rec, const char* target, char* errbuf, size_t errbuf_size) {
    std::string_view rest(target);
    std::string_view fields[2];
    for (auto& f : fields) {
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
        f = rest.substr(0, rest.find(':'));
    }
    long buf_kib = 0;
    long sock_kib = 0;
    if (!parse_null_kib(fields[0], &buf_kib) || !parse_null_kib(fields[1], &sock_kib))
        return cm_fail(errbuf, errbuf_size, nullptr, "Invalid target %s: sizes must be 1 to %ld KiB", target,
                       VUZA_NULL_MAX_KIB);
    const size_t block = static_cast<size_t>(buf_kib) * 1024;
    LogPrintf("Writing to 'null': Buffer size %ld, TCP buffer size: %ld", buf_kib * 1024, sock_kib * 1024);
    VuzaPeer peer;
    VuzaBlock buf;
    if (vuza_engine_start(rec, block, &peer, &buf, errbuf, errbuf_size) != 0) return -1;
    char what[128];
    cm_snprintf(what, sizeof what, "NULL BUFFER_SIZE:%d SOCKET_RCVBUF:%d", static_cast<int>(block),
                static_cast<int>(sock_kib * 1024));
    if (vuza_send_150(rec, what, errbuf, errbuf_size) != 0) return -1;
    VuzaDiscardSink sink;
    return vuza_receive_loop(rec, peer, &sink, buf.get(), block, false, "vuza_fs_stor", errbuf, errbuf_size);
}

// Opens the directory of a saveset to store and takes its name for writing:
// the name must be a plain file name of the service's (not one of its own
// files), the directory below the current one, and no other session may be
// writing it; a name that is now a link or not a regular file is refused.
// 0 with *dirfd, *lock and base (the last component); -1 or -2 (not
// allowed), logged.
int open_stor_target(const char* target, PlatFd* dirfd, VuzaSavesetLock* lock, char* base, size_t base_size,
                     char* errbuf, size_t errbuf_size) {
    char local[PATH_MAX];
    char dir[PATH_MAX];
    char cannot[PATH_MAX + 64];
    cm_snprintf(cannot, sizeof cannot, "vuza_fs_stor: cannot create %s", target);
    if (!local_name(target, local, sizeof local)) return vuza_fail_sys(errbuf, errbuf_size, cannot, ENAMETOOLONG);
    if (!split_name(local, dir, sizeof dir, base, base_size) || std::strlen(base) > NAME_MAX ||
        std::strncmp(base, VUZA_INTERNAL_PREFIX, std::strlen(VUZA_INTERNAL_PREFIX)) == 0)
        return cm_fail(errbuf, errbuf_size, nullptr, "Invalid saveset name %s", target);
    dirfd->reset(open_beneath(dir, O_RDONLY | O_DIRECTORY, 0));
    if (!*dirfd) {
        // EXDEV: a symbolic link on the way leads out of the directory.
        if (errno == EXDEV) return stor_not_allowed(target, errbuf, errbuf_size);
        return vuza_fail_sys(errbuf, errbuf_size, cannot, errno);
    }
    // One writer per saveset name, for the whole transfer.
    const int busy = lock->take(dirfd->get(), base, errbuf, errbuf_size);
    if (busy < 0) return -1;
    if (busy > 0) return saveset_busy(target, errbuf, errbuf_size);

    // What the name is now: nothing, or a saveset to replace. A link is not
    // followed (it could lead anywhere); other kinds of file are refused.
    struct stat st {};
    if (fstatat(dirfd->get(), base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return stor_not_allowed(target, errbuf, errbuf_size);
        if (!S_ISREG(st.st_mode))
            return cm_fail(errbuf, errbuf_size, nullptr, "Cannot create file %s. Reason: not a regular file", target);
    } else if (errno != ENOENT) {
        return vuza_fail_sys(errbuf, errbuf_size, cannot, errno);
    }
    return 0;
}

}  // namespace

int vuza_fs_stor(VUZA_THREAD_INFO* rec, const char* target, char* errbuf, size_t errbuf_size) {
    vuza_engine_reset(rec, errbuf, errbuf_size);
    VuzaAdlerLog adler_log("vuza_fs_stor", rec);
    if (!target) target = "";

    const std::string_view arg(target);
    if (arg.size() >= 4 && arg.substr(0, 4) == "NULL") return stor_to_null(rec, target, errbuf, errbuf_size);
    if (!KmsPathAllowed(arg)) return stor_not_allowed(target, errbuf, errbuf_size);
    VuzaPeer peer;
    VuzaBlock buf;
    const size_t block = vuza_block_bytes(rec);
    if (vuza_engine_start(rec, block, &peer, &buf, errbuf, errbuf_size) != 0) return -1;

    PlatFd dirfd;
    VuzaSavesetLock lock;
    char base[PATH_MAX];
    const int opened = open_stor_target(target, &dirfd, &lock, base, sizeof base, errbuf, errbuf_size);
    if (opened != 0) return opened;

    VuzaFileSink sink(rec);
    if (sink.open(dirfd.get(), base, errbuf, errbuf_size) != 0) return -1;
    char what[PATH_MAX + 64];
    cm_snprintf(what, sizeof what, "FILE: %s", target);
    if (vuza_send_150(rec, what, errbuf, errbuf_size) != 0) return -1;
    LogPrintf("fread stpd bufize: %ld", static_cast<long>(block / 1024));
    return vuza_receive_loop(rec, peer, &sink, buf.get(), block, true, "vuza_fs_stor", errbuf, errbuf_size);
}
