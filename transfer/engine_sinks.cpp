// The file sink of STOR (temporary file, rename, flush to disk) and the
// one-writer lock of saveset names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "transfer/engine.h"

namespace {

constexpr double kGiB = 1073741824.0;
// Writeback is started for every this many bytes written and waited for one
// window later, so that little is left for the final flush and the page
// cache does not fill with one saveset.
constexpr int64_t kWritebackWindow = 8 << 20;
constexpr mode_t kLockFileMode = 0660;

// Free bytes of the volume that this account may write (the blocks kept
// back for the super-user are not free to the service).
bool free_bytes_of(const char* path, int64_t* free_bytes) {
    struct statvfs s {};
    if (statvfs(path, &s) != 0) return false;
    // f_bavail counts blocks of f_frsize, falling back to f_bsize when that is zero; for example
    // 1000 blocks of 4096 bytes give 4096000 free bytes.
    const int64_t unit = static_cast<int64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
    *free_bytes = static_cast<int64_t>(s.f_bavail) * unit;
    return true;
}

// Builds the message "<what> <name> failed: <system text>" from the given errno and returns
// whatever cm_fail returns, so callers can return it directly.
int fail_sys(char* errbuf, size_t errbuf_size, int err, const char* what, const char* name) {
    char text[512];
    return cm_fail(errbuf, errbuf_size, nullptr, "%s %s failed: %s", what, name, GetErrorText(text, sizeof text, err));
}

long long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// 64-bit FNV-1a.
uint64_t fnv1a(uint64_t h, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// ------------------------------------------------------------- file sink

VuzaFileSink::~VuzaFileSink() { discard(); }

// The descriptor is closed first, so an unnamed O_TMPFILE file simply disappears; only a named
// temporary file needs unlinkat. Clearing temp_ makes a second call, such as the destructor's
// after finish, a no-op and keeps a file already renamed to its final name from being removed.
void VuzaFileSink::discard() {
    fd_.reset();
    if (temp_[0] && dirfd_ >= 0) {
        if (::unlinkat(dirfd_, temp_, 0) == 0) LogPrintf("%l3 STOR: temporary file %s of %s removed", temp_, name_);
    }
    temp_[0] = '\0';
}

int VuzaFileSink::open(int dirfd, const char* name, char* errbuf, size_t errbuf_size) {
    dirfd_ = dirfd;
    cm_copy_field(name_, name);
    sync_ = vuza_sync_on_close();
    min_free_ = rec_->min_free;

    // The free-space rule: the work volume keeps at least MIN_FREE bytes.
    char work[4096];
    char err[1024] = "";
    // When the work path cannot be read or its volume cannot be queried, the check is skipped:
    // space_checked_ stays false and write() then does no space accounting at all.
    if (!i_READ_INI("KL_INI", "Pathes", "gv_rw_work", work, sizeof work, err, sizeof err)) {
        LogPrintf("%l1 vuza_fs_stor: free-space check skipped: %s", err);
    } else {
        // The service's own folder of the work directory; the directory itself
        // when that does not exist (same volume).
        cm_snprintf(space_path_, sizeof space_path_, "%svuza", work);
        int64_t free_bytes = 0;
        bool ok = free_bytes_of(space_path_, &free_bytes);
        if (!ok) {
            cm_strlcpy(space_path_, work, sizeof space_path_);
            ok = free_bytes_of(space_path_, &free_bytes);
        }
        if (!ok) {
            char text[512];
            LogPrintf("%l1 vuza_fs_stor: free-space check skipped: cannot query [%s]: %s", space_path_,
                      GetErrorText(text, sizeof text, errno));
        } else {
            // available_ is the headroom above MIN_FREE; for example 10 GiB free with min_free 2
            // GiB gives 8 GiB that writes may use before the volume is asked again.
            if (free_bytes < min_free_)
                return cm_fail(errbuf, errbuf_size, nullptr,
                               "Write to file failed. Reason: Free disk space below minimum free [%.2f GiB] set by "
                               "'vuza.ini->min_free': %.2f GiB",
                               static_cast<double>(min_free_) / kGiB, static_cast<double>(free_bytes) / kGiB);
            space_checked_ = true;
            available_ = free_bytes - min_free_;
            LogPrintf("Disk free space -  %.2f GiB, available -  %.2f GiB", static_cast<double>(free_bytes) / kGiB,
                      static_cast<double>(available_) / kGiB);
        }
    }

    // An unnamed file vanishes by itself whatever ends this process; it gets
    // a name only at the end. Where the file system or /proc do not allow
    // that, a temporary name of the service is used instead.
    if (::access("/proc/self/fd", X_OK) == 0) {
        int fd;
        do {
            fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_.reset(fd);
            unnamed_ = true;
            return 0;
        }
        // These errors mean the file system or kernel cannot create unnamed files, so the code
        // falls back to a named temporary file; any other error ends the open.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return fail_sys(errbuf, errbuf_size, errno, "Creating a file for", name);
    }
    // The process id plus a counter that persists across calls gives each name its own value;
    // O_EXCL refuses an existing name, and up to 100 attempts are made on EEXIST or EINTR before
    // giving up with EEXIST.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        cm_snprintf(temp_, sizeof temp_, "%s%d.%u.part", VUZA_INTERNAL_PREFIX, static_cast<int>(getpid()), ++counter);
        const int fd = ::openat(dirfd, temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_.reset(fd);
            return 0;
        }
        if (errno != EEXIST && errno != EINTR) {
            const int e = errno;
            temp_[0] = '\0';
            return fail_sys(errbuf, errbuf_size, e, "Creating a file for", name);
        }
    }
    temp_[0] = '\0';
    return fail_sys(errbuf, errbuf_size, EEXIST, "Creating a file for", name);
}

int VuzaFileSink::write(const VuzaWatch&, const char* p, size_t len, char* errbuf, size_t errbuf_size) {
    size_t done = 0;
    // written_ also counts the bytes of a partial write that failed, so the size and writeback
    // positions match what is in the file.
    const int err = plat_write_all(fd_.get(), p, len, &done);
    written_ += static_cast<int64_t>(done);
    if (err != 0) return vuza_fail_sys(errbuf, errbuf_size, "Write to file", err);
    if (space_checked_) {
        available_ -= static_cast<int64_t>(done);
        // Once the counted headroom is used up the volume is asked again, and writing continues
        // only while free space still exceeds MIN_FREE; for example, 1 MiB of headroom and a 4 MiB
        // write leave -3 MiB, which triggers a new query.
        if (available_ < 1) {
            LogPrintf("All available space of media may be used > check available space on media again");
            int64_t free_bytes = 0;
            if (!free_bytes_of(space_path_, &free_bytes))
                free_bytes = 0;  // a volume that cannot be asked is not trusted
            if (free_bytes < min_free_)
                return cm_fail(errbuf, errbuf_size, nullptr,
                               "Write to file failed. Reason: Disk space too low - %.2f GiB",
                               static_cast<double>(free_bytes) / kGiB);
            available_ = free_bytes - min_free_;
            LogPrintf("Disk free space -  %.2f GiB, available -  %.2f GiB", static_cast<double>(free_bytes) / kGiB,
                      static_cast<double>(available_) / kGiB);
        }
    }
    // A negative max_object_size turns the size limit off.
    if (rec_->max_object_size >= 0 && written_ > rec_->max_object_size)
        return cm_fail(errbuf, errbuf_size, nullptr,
                       "Write to file failed. Reason: Saveset size exited maximum allowed size  %.2f GiB",
                       static_cast<double>(rec_->max_object_size) / kGiB);
    // With the 8 MiB window and 4 MiB writes: at 8 MiB the range 0..8 MiB is started and nothing
    // is waited for; at 16 MiB the code waits for 0..8 MiB and starts 8..16 MiB. So at most about
    // two windows are in flight, and fdatasync in finish has little left to do.
    if (sync_ && written_ - synced_to_ >= kWritebackWindow) {
        // Wait for the window before the last one, start the one just written.
        if (synced_to_ >= kWritebackWindow)
            sync_file_range(fd_.get(), synced_to_ - kWritebackWindow, kWritebackWindow,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        sync_file_range(fd_.get(), synced_to_, written_ - synced_to_, SYNC_FILE_RANGE_WRITE);
        synced_to_ = written_;
    }
    return 0;
}

int VuzaFileSink::finish(char* errbuf, size_t errbuf_size) {
    const auto start = std::chrono::steady_clock::now();
    // The data is flushed before the file gets any name, so a name never points at data that is
    // not yet on disk when sync_ is on.
    if (sync_ && ::fdatasync(fd_.get()) != 0) return fail_sys(errbuf, errbuf_size, errno, "Flushing", name_);
    if (unnamed_) {
        char proc[64];
        cm_snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
        static unsigned counter = 0;
        int r = -1;
        // linkat refuses an existing target, so the unnamed file is first linked under a fresh
        // temporary name with the same retry scheme as open(); renameat then replaces name_ in a
        // single step.
        for (int attempt = 0; attempt < 100 && r != 0; ++attempt) {
            cm_snprintf(temp_, sizeof temp_, "%s%d.%u.part", VUZA_INTERNAL_PREFIX, static_cast<int>(getpid()),
                        ++counter);
            r = ::linkat(AT_FDCWD, proc, dirfd_, temp_, AT_SYMLINK_FOLLOW);
            if (r != 0 && errno != EEXIST) break;
        }
        if (r != 0) {
            const int e = errno;
            temp_[0] = '\0';
            return fail_sys(errbuf, errbuf_size, e, "Naming", name_);
        }
        unnamed_ = false;
    }
    // close can report a delayed write error, so its result is checked before the file is renamed
    // into place.
    const int closed = fd_.close();
    if (closed != 0) return fail_sys(errbuf, errbuf_size, closed, "Closing", name_);
    if (::renameat(dirfd_, temp_, dirfd_, name_) != 0) return fail_sys(errbuf, errbuf_size, errno, "Renaming", name_);
    // From here on the file carries its final name, so discard() must no longer unlink anything.
    temp_[0] = '\0';
    if (!sync_) {
        LogPrintf("%l3 vuza_fs_stor: %s stored; SYNC_ON_CLOSE is off, not flushed to disk", name_);
        return 0;
    }
    // The new name is durable only with its directory.
    if (::fsync(dirfd_) != 0) return fail_sys(errbuf, errbuf_size, errno, "Flushing the directory of", name_);
    LogPrintf("%l3 vuza_fs_stor: %s stored and flushed to disk (fdatasync and directory) in %lld ms", name_,
              ms_since(start));
    return 0;
}

// ----------------------------------------------------------- saveset lock

int VuzaSavesetLock::prepare(int dirfd, const char* name, char* errbuf, size_t errbuf_size) {
    struct stat st {};
    // The directory's device and inode go into the hash, so the same name in different directories
    // maps to different bytes of a shared lock file.
    if (::fstat(dirfd, &st) != 0) return fail_sys(errbuf, errbuf_size, errno, "Locking", name);
    // Starts from the 64-bit FNV-1a offset basis; names whose hashes agree after the shift share
    // one byte and so exclude each other.
    uint64_t h = 14695981039346656037ull;
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    h = fnv1a(h, &dev, sizeof dev);
    h = fnv1a(h, &ino, sizeof ino);
    h = fnv1a(h, name, std::strlen(name));
    // Shifting right by two keeps the offset positive and well inside off_t's range.
    offset_ = static_cast<off_t>(h >> 2);  // one byte somewhere below 2^62
    // The offset is recomputed on every call, but the lock file is opened only once per object and
    // reused.
    if (fd_) return 0;

    char ini[4096], dir[4096];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Server", "RuntimeDir", "", dir, sizeof dir);
    int fd;
    // With a RuntimeDir, every directory shares one savesets.lock; without one, each directory
    // gets its own lock file.
    if (dir[0]) {
        char path[4200];
        cm_snprintf(path, sizeof path, "%s/savesets.lock", dir);
        fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    } else {
        char local[64];
        cm_snprintf(local, sizeof local, "%slock", VUZA_INTERNAL_PREFIX);
        fd = ::openat(dirfd, local, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    }
    if (fd < 0) return fail_sys(errbuf, errbuf_size, errno, "Opening the lock file for", name);
    fd_.reset(fd);
    return 0;
}

namespace {

// The write lock of the one byte of a name.
struct flock name_lock(off_t offset) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    return fl;
}

}  // namespace

int VuzaSavesetLock::take(int dirfd, const char* name, char* errbuf, size_t errbuf_size) {
    if (prepare(dirfd, name, errbuf, errbuf_size) != 0) return -1;
    struct flock fl = name_lock(offset_);
    int r;
    // F_OFD_SETLK does not wait: a byte already locked through another open file description makes
    // the call fail instead of blocking, and only EINTR is retried.
    while ((r = ::fcntl(fd_.get(), F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (r == 0) return 0;
    // EAGAIN or EACCES mean someone else holds the name and yield 1; any other error yields the
    // failure text.
    if (errno == EAGAIN || errno == EACCES) return 1;
    return fail_sys(errbuf, errbuf_size, errno, "Locking", name);
}

int VuzaSavesetLock::is_taken(int dirfd, const char* name, char* errbuf, size_t errbuf_size) {
    if (prepare(dirfd, name, errbuf, errbuf_size) != 0) return -1;
    struct flock fl = name_lock(offset_);
    // F_OFD_GETLK reports F_UNLCK when no conflicting lock exists; a lock held through this same
    // descriptor does not conflict, so a name this object has taken reads as 0.
    if (::fcntl(fd_.get(), F_OFD_GETLK, &fl) != 0)
        return fail_sys(errbuf, errbuf_size, errno, "Testing the lock of", name);
    return fl.l_type == F_UNLCK ? 0 : 1;
}
