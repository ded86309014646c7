// Error texts, byte locks and file-system facilities on Linux.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace {

// Copies s cut to size - 1 bytes and always adds the terminator; a null or zero-sized output is
// left untouched.
void copy_out(char* out, size_t size, const char* s) {
    if (!out || size == 0) return;
    size_t n = std::min(std::strlen(s), size - 1);
    std::memcpy(out, s, n);
    out[n] = '\0';
}

// The GNU strerror_r returns the text (maybe a static one); the XSI one
// fills the buffer and returns 0. Overloads pick whichever is declared.
[[maybe_unused]] const char* text_of(char* r, char*) { return r; }
// Returns null when the XSI call failed, and plat_strerror then falls back to the numbered text.
[[maybe_unused]] const char* text_of(int r, char* buf) { return r == 0 ? buf : nullptr; }

flock range(short type, int64_t start, int64_t len) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    fl.l_pid = 0;  // must be 0 for open-file-description locks
    return fl;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time still left into ts, so after a signal the sleep resumes for the
    // rest instead of starting over.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

}  // namespace

void PlatFd::reset(int fd) {
    if (fd_ >= 0) {
        // errno is kept so that replacing a descriptor right after a failed call does not
        // overwrite the error the caller is about to read.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int PlatFd::close() {
    // release empties the owner first, so the same number is never closed twice, even when close
    // fails.
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

// Always fills and returns buf, using "Unknown error N" when the library gives no text. Only a
// null or zero-sized buf returns a constant empty string.
const char* plat_strerror(int err, char* buf, size_t size) {
    if (!buf || size == 0) return "";
    char tmp[256];
    tmp[0] = '\0';
    const char* t = text_of(strerror_r(err, tmp, sizeof tmp), tmp);
    if (t && *t) {
        copy_out(buf, size, t);
    } else {
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", err);
        copy_out(buf, size, unknown);
    }
    return buf;
}

// ------------------------------------------------------------- byte locks

int plat_lock(int fd, int64_t start, int64_t len, bool exclusive, long wait_ms) {
    // Open-file-description locks belong to the open file, not the process. Two opens within one
    // process therefore conflict, and closing another descriptor of the same file does not drop
    // them.
    flock fl = range(exclusive ? F_WRLCK : F_RDLCK, start, len);
    if (wait_ms < 0) {
        while (fcntl(fd, F_OFD_SETLKW, &fl) == -1)
            if (errno != EINTR) return errno;
        return 0;
    }
    // A bounded wait: the kernel has no timed lock call, so ask again with a
    // pause that grows from 1 ms to 50 ms.
    const int64_t deadline = now_ms() + wait_ms;
    long pause = 1;
    for (;;) {
        fl = range(exclusive ? F_WRLCK : F_RDLCK, start, len);
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        int err = errno;
        if (err == EINTR) continue;
        // A held lock may be reported as EACCES; it becomes EAGAIN so callers test one code.
        if (err == EACCES) err = EAGAIN;
        if (err != EAGAIN) return err;
        int64_t left = deadline - now_ms();
        // With wait_ms 0 the lock is tried once and EAGAIN is returned. Otherwise the pauses run
        // 1, 2, 4, ..., 32, then 50 ms, each cut to the time left.
        if (left <= 0) return EAGAIN;
        sleep_ms(std::min<long>(pause, static_cast<long>(left)));
        pause = std::min<long>(pause * 2, 50);
    }
}

int plat_unlock(int fd, int64_t start, int64_t len) {
    flock fl = range(F_UNLCK, start, len);
    while (fcntl(fd, F_OFD_SETLK, &fl) == -1)
        if (errno != EINTR) return errno;
    return 0;
}

int plat_lock_test(int fd, int64_t start, int64_t len, bool exclusive, bool* held) {
    flock fl = range(exclusive ? F_WRLCK : F_RDLCK, start, len);
    // F_OFD_GETLK reports only a lock that would conflict with the one described and is held
    // through another open file description. held is left unchanged on error.
    if (fcntl(fd, F_OFD_GETLK, &fl) == -1) return errno;
    if (held) *held = fl.l_type != F_UNLCK;
    return 0;
}

// ------------------------------------------------------------- file system

int plat_fs_space(const char* path, PlatSpace* out) {
    if (!path || !out) return EINVAL;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return errno;
    // f_frsize is the unit of the block counts, with f_bsize used when it is 0. avail is the space
    // free to unprivileged users, while free includes reserved blocks.
    const int64_t unit = static_cast<int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    out->total = static_cast<int64_t>(vfs.f_blocks) * unit;
    out->free = static_cast<int64_t>(vfs.f_bfree) * unit;
    out->avail = static_cast<int64_t>(vfs.f_bavail) * unit;
    return 0;
}

int plat_open_beneath(int dirfd, const char* rel, int flags, unsigned mode) {
    if (!rel) {
        errno = EINVAL;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a non-zero mode without O_CREAT or O_TMPFILE, so mode is dropped in that
    // case.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH fails any path that would leave dirfd, such as an absolute path, ".." above
    // it or a symlink pointing out. Magic links, such as those under /proc, are refused as well.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a concurrent rename made the kernel unsure; look again.
        if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
        return -1;
    }
}

int plat_fsync_dir(const char* dir) {
    if (!dir || !*dir) return EINVAL;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// Syncs the directory that holds path, so a create or rename in it reaches the disk. "a/b/c" syncs
// "a/b", "/c" syncs "/", and a bare "c" syncs the current directory.
int plat_fsync_parent(const char* path) {
    if (!path || !*path) return EINVAL;
    std::string p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return plat_fsync_dir(".");
    return plat_fsync_dir(slash == 0 ? "/" : p.substr(0, slash).c_str());
}
