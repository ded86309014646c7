// File-lock semaphores over open-file-description locks.
#include "common/sema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/timing.h"
#include "platform/platform.h"

struct SemaHandle {
    int fd;
};

using Fd = PlatFd;

namespace {

constexpr size_t kHolderMax = 512;  // holder text read from a semaphore file
constexpr int kOpenRetries = 20;    // retries of a transiently failing open
constexpr long kOpenRetryMs = 10;   // pause between them
constexpr size_t kPathMax = 4096;
constexpr size_t kTagSize = 32;  // "<pid>:<tid>" of two 32-bit numbers

// "<pid>:<tid>" of the calling thread: the holder identity in the file and
// the tag of every log line.
void identity(char* out, size_t size) {
    cm_snprintf(out, size, "%u:%u", static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
}

// The system's text for an errno, without a trailing line end.
const char* sys_text(int err, char* buf, size_t size) { return plat_strerror(err, buf, size); }

// The first byte is the semaphore: an exclusive lock on it. 0 when locked,
// else the errno (EAGAIN: held elsewhere).
int lock_first_byte(int fd, bool wait) { return plat_lock(fd, 0, 1, true, wait ? -1 : 0); }

int unlock_first_byte(int fd) { return plat_unlock(fd, 0, 1); }

// Identity of a semaphore file: the same path may name another file after a
// '#', so holders are remembered by device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

bool id_of_path(const char* path, FileId* id) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    *id = FileId{st.st_dev, st.st_ino};
    return true;
}

// What this process holds: "already held by me" is decided here, never from
// the text in the file, which may still be this thread's own from an earlier
// hold while another process has just taken the lock. An entry lives from a
// successful lock to the release (the file cannot change its inode while
// its descriptor is open).
struct HeldEntry {
    FileId id;
    pid_t tid;
    std::string holder;  // the text written into the file, without the blank
};

std::mutex& held_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<HeldEntry>& held_list() {
    static auto* v = new std::vector<HeldEntry>;
    return *v;
}

// The holder text when the calling thread holds the semaphore at `path`.
bool held_by_this_thread(const char* path, std::string* holder) {
    FileId id;
    if (!id_of_path(path, &id)) return false;
    std::lock_guard<std::mutex> guard(held_mutex());
    for (const HeldEntry& e : held_list()) {
        if (e.id == id && e.tid == gettid()) {
            *holder = e.holder;
            return true;
        }
    }
    return false;
}

void remember_held(const FileId& id, const std::string& holder) {
    std::lock_guard<std::mutex> guard(held_mutex());
    held_list().push_back(HeldEntry{id, gettid(), holder});
}

void forget_held(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    FileId id{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> guard(held_mutex());
    auto& v = held_list();
    // The entry of this holder: the lock is per open file, so at most one
    // entry per file can exist at a time.
    v.erase(std::remove_if(v.begin(), v.end(), [&](const HeldEntry& e) { return e.id == id; }), v.end());
}

// Whether the last failed acquire of this thread met another holder (rather
// than a file that could not be opened or locked).
thread_local bool t_last_conflict = false;

// After a '#' removed the file, a waiter may get the lock of the removed file;
// it must look again, or it would hold a lock nobody else can see.
bool still_the_file(int fd, const char* path) {
    struct stat by_fd;
    FileId by_path;
    if (::fstat(fd, &by_fd) != 0 || by_fd.st_nlink == 0) return false;
    return id_of_path(path, &by_path) && by_path == FileId{by_fd.st_dev, by_fd.st_ino};
}

// Bounded view of a record field that a caller may have left unterminated.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

void set_message(SEMA* rec, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_message(SEMA* rec, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(rec->message, sizeof rec->message, fmt, ap);
    va_end(ap);
}

// The inquiry of x_Semaphore. Result 0 free (or no file), 1 held, 2 error;
// rec->message holds the holder text (when there was one to read).
int inquire(const char* tag, const char* path, const std::string& name, SEMA* rec) {
    char err_text[256];
    set_message(rec, "semaphore %s is free", name.c_str());
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            std::string dir(path);
            size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
            struct stat st;
            if (err == ENOENT && ::stat(dir.c_str(), &st) == 0) {
                LogPrintf("[%s] sema file %s does not exist", tag, path);
            } else {
                LogPrintf("[%s] sema file %s does not exist %u: error path not found", tag, path,
                          static_cast<unsigned>(err));
            }
            return SEMA_SUCCESS;
        }
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
        LogPrintf("%l0 [%s] ? ERROR: CreateFile(%s): (%u) %s", tag, path, static_cast<unsigned>(err), rec->message);
        return SEMA_ERROR;
    }

    // Skip the leading blank: the holder text is "<pid>:<tid> <caller>".
    char holder[kHolderMax + 1];
    ssize_t got;
    do {
        got = ::pread(fd.get(), holder, kHolderMax, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        int err = errno;
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
        LogPrintf("%l0 [%s] ? ERROR: ReadFile(): (%u) %s", tag, static_cast<unsigned>(err), rec->message);
        return SEMA_ERROR;
    }
    holder[got] = '\0';
    set_message(rec, "%s", holder);
    LogPrintf("%l5 [%s] got (%u): %s", tag, static_cast<unsigned>(got), rec->message);

    // Ask for the lock without taking it: a probe that took and dropped the
    // lock would make a concurrent '*' acquire fail for no holder at all.
    bool held = false;
    if (int err = plat_lock_test(fd.get(), 0, 1, true, &held)) {
        LogPrintf("%l2 [%s] WARNING: sema %s still locked: error %u", tag, name.c_str(), static_cast<unsigned>(err));
        return SEMA_ERROR;
    }
    if (!held) {
        std::string prev(rec->message);
        set_message(rec, "previous holding process %s", prev.c_str());
        return SEMA_SUCCESS;
    }
    LogPrintf("[%s] sema %s still locked by %s", tag, name.c_str(), rec->message);
    return SEMA_WARNING;
}

// Opens (creating it) the semaphore file; retries a transiently failing open.
// 0 with the descriptor in *fd, or SEMA_ERROR with the message set.
int open_sema_file(const char* tag, const char* path, SEMA* rec, Fd* fd) {
    char err_text[256];
    for (int attempt = 1;; ++attempt) {
        fd->reset(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
        if (fd->get() >= 0) return SEMA_SUCCESS;
        int err = errno;
        bool transient = err == EINTR || err == EAGAIN || err == ETXTBSY;
        if (!transient || attempt > kOpenRetries) {
            set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
            LogPrintf("%l0 [%s] + ERROR: CreateFile(%s): (%u) %s", tag, path, static_cast<unsigned>(err), rec->message);
            return SEMA_ERROR;
        }
        cm_wait("sema_open_retry", kOpenRetryMs);
        LogPrintf("[%s] + retry CreateFile() %d", tag, attempt);
    }
}

int acquire(char op, const char* tag, const char* path, const std::string& name, SEMA* rec) {
    char me[kTagSize];
    identity(me, sizeof me);
    const std::string caller = field(rec->caller);
    char err_text[256];
    t_last_conflict = false;

    std::string mine;
    if (op != '*') {
        if (held_by_this_thread(path, &mine)) {
            set_message(rec, "WARNING: I am already occupying semaphore %s: %s", name.c_str(), mine.c_str());
            return SEMA_SUCCESS;
        }
        if (inquire(tag, path, name, rec) == SEMA_WARNING)
            LogPrintf("[%s] + process %s is holding semaphore %s", tag, rec->message, name.c_str());
    }

    Fd fd;
    int err = 0;
    // A lock won on a file that a '#' removed meanwhile is worth nothing:
    // open the file the path names now and lock again.
    for (int round = 1;; ++round) {
        if (open_sema_file(tag, path, rec, &fd) != SEMA_SUCCESS) return SEMA_ERROR;
        if (round == 1) LogPrintf("[%s] + %s waiting requested by %s", tag, name.c_str(), caller.c_str());
        err = lock_first_byte(fd.get(), op != '*');
        if (err != 0 || still_the_file(fd.get(), path)) break;
        if (round > kOpenRetries) {
            set_message(rec, "semaphore file %s keeps being removed", path);
            LogPrintf("%l0 [%s] + ERROR: %s", tag, rec->message);
            return SEMA_ERROR;
        }
        LogPrintf("[%s] + sema file %s was removed while waiting, open it again", tag, path);
    }

    if (err == 0) {
        LogPrintf("%l4 [%s] + %s holding", tag, name.c_str());
        std::string text = " ";  // appended piecewise: GCC 12 warns falsely on the chained form
        text += me;
        text += ' ';
        text += caller;
        // A shorter text must not leave the tail of a longer previous one.
        bool written = ::ftruncate(fd.get(), 0) == 0 &&
                       ::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
        if (!written) {
            int werr = errno;
            LogPrintf("%l2 [%s] + could not write holder to %s: (%u) %s", tag, path, static_cast<unsigned>(werr),
                      sys_text(werr, err_text, sizeof err_text));
        }
        SemaHandle* h = new (std::nothrow) SemaHandle{fd.get()};
        if (!h) {
            set_message(rec, "out of memory");
            LogPrintf("%l0 [%s] + ERROR: %s", tag, rec->message);
            return SEMA_ERROR;  // the descriptor closes with fd, dropping the lock
        }
        if (rec->handle) {  // a stale handle of a removed file: drop it
            forget_held(rec->handle->fd);
            ::close(rec->handle->fd);
            delete rec->handle;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) == 0) remember_held(FileId{st.st_dev, st.st_ino}, text.substr(1));
        rec->handle = h;
        fd.release();
        set_message(rec, "wrote [%s] to sema-file %s", text.c_str(), path);
        return SEMA_SUCCESS;
    }

    if (err == EAGAIN) {
        if (held_by_this_thread(path, &mine)) {
            set_message(rec, "Note: Process is already occupying semaphore [%s]: %s.", name.c_str(), mine.c_str());
            return SEMA_SUCCESS;
        }
        t_last_conflict = true;
        inquire(tag, path, name, rec);
        LogPrintf("[%s] + process %s is holding semaphore %s", tag, rec->message, name.c_str());
    } else {
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
    }
    LogPrintf("%l0 [%s] + ERROR: LockFileEx(): (%u) %s ==> close sem file", tag, static_cast<unsigned>(err),
              sys_text(err, err_text, sizeof err_text));
    return SEMA_ERROR;
}

int release(const char* tag, const char* path, const std::string& name, SEMA* rec) {
    char err_text[256];
    if (rec->handle) {
        int fd = rec->handle->fd;
        // The text goes before the lock does, so that nobody ever reads this
        // holder's name while another holds the semaphore.
        if (::ftruncate(fd, 0) != 0) {
            int werr = errno;
            LogPrintf("%l2 [%s] - could not clear holder of %s: (%u) %s", tag, path, static_cast<unsigned>(werr),
                      sys_text(werr, err_text, sizeof err_text));
        }
        forget_held(fd);
        int err = unlock_first_byte(fd);
        if (err) {
            LogPrintf("%l0 [%s] - ERROR: Couldn't unlock sema %s! Semaphore still locked!", tag, name.c_str());
            LogPrintf("%l0 [%s] - ERROR: (%u) %s", tag, static_cast<unsigned>(err),
                      sys_text(err, err_text, sizeof err_text));
        }
        ::close(fd);
        delete rec->handle;
        rec->handle = nullptr;
        LogPrintf("%l5 [%s] - close sema file %s", tag, path);
        rec->message[0] = '\0';
        LogPrintf("[%s] - %s", tag, name.c_str());
        return SEMA_SUCCESS;
    }
    if (inquire(tag, path, name, rec) == SEMA_WARNING) {
        std::string holder(rec->message);
        set_message(rec, "Now process %s is holding semaphore %s", holder.c_str(), name.c_str());
        LogPrintf("%l1 [%s] - %s", tag, rec->message);
    } else {
        set_message(rec, "Note: Sema [%s] was not occupied by this process.", name.c_str());
        LogPrintf("%l1 [%s] - %s", tag, rec->message);
    }
    return SEMA_SUCCESS;
}

// '#': removes the file, but never while somebody holds the semaphore (the
// lock would go on protecting a file nobody else can open). The lock is
// taken for the removal itself, so nobody can take it in between; a waiter
// that then gets the removed file's lock opens the new one instead.
int remove_file(const char* tag, const char* path, const std::string& name, SEMA* rec) {
    char err_text[256];
    LogPrintf("%l4 remove sema file: '%s'", path);
    Fd fd(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            set_message(rec, "sema file %s does not exist", path);
            return SEMA_SUCCESS;
        }
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
        LogPrintf("%l0 [%s] # ERROR: CreateFile(%s): (%u) %s", tag, path, static_cast<unsigned>(err), rec->message);
        return SEMA_ERROR;
    }
    int err = lock_first_byte(fd.get(), false);
    if (err == EAGAIN) {
        inquire(tag, path, name, rec);
        std::string holder(rec->message);
        set_message(rec, "semaphore %s is held by %s: not removed", name.c_str(), holder.c_str());
        LogPrintf("%l0 [%s] # %s", tag, rec->message);
        return SEMA_ERROR;
    }
    if (err) {
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
        LogPrintf("%l0 [%s] # ERROR: LockFileEx(): (%u) %s", tag, static_cast<unsigned>(err), rec->message);
        return SEMA_ERROR;
    }
    if (::unlink(path) != 0) {
        err = errno;
        set_message(rec, "%s", sys_text(err, err_text, sizeof err_text));
        LogPrintf("%l0 [%s] # ERROR: DeleteFile(%s): (%u) %s", tag, path, static_cast<unsigned>(err), rec->message);
        return SEMA_ERROR;
    }
    set_message(rec, "removed sema file %s", path);
    return SEMA_SUCCESS;
}

// The program's name as the caller text of the process-wide locks.
const char* program_name() { return program_invocation_short_name ? program_invocation_short_name : "?"; }

// Records of locks kept until the process ends; never freed, so that the
// descriptors (and with them the locks) stay open.
void keep_lock(SEMA* rec) {
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<SEMA*>;
    std::lock_guard<std::mutex> guard(*mutex);
    kept->push_back(rec);
}

}  // namespace

const char* cm_result_text(int result) {
    switch (result) {
        case SEMA_SUCCESS:
            return "SUCCESS";
        case SEMA_WARNING:
            return "WARNING";
        case SEMA_ERROR:
            return "ERROR";
        case SEMA_FATAL:
            return "FATAL";
        default:
            return "ROLLBACK";
    }
}

int cm_sema_path(const char* name, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!name || !*name || std::strpbrk(name, "/\\")) return 0;
    if (std::strstr(name, ".lock"))
        cm_snprintf(out, size, "gv_rw_work:sem/%s", name);
    else
        cm_snprintf(out, size, "gv_rw_work:sem/%s.sem", name);
    resolve_path(out, size);
    return 1;
}

int x_Semaphore(char op, const char* path, SEMA* rec) {
    if (!rec) return SEMA_ERROR;
    char tag[kTagSize];
    identity(tag, sizeof tag);
    const std::string name = field(rec->name);
    const char* p = path ? path : "";
    int result;
    switch (op) {
        case '+':
        case 'S':
        case '*':
            result = acquire(op, tag, p, name, rec);
            break;
        case '-':
        case 'R':
            result = release(tag, p, name, rec);
            break;
        case '?':
            result = inquire(tag, p, name, rec);
            break;
        default:
            set_message(rec, "invalid argument %c", op);
            LogPrintf("%l0 [%s] ERROR: %s", tag, rec->message);
            result = SEMA_ERROR;
            break;
    }
    LogPrintf("%l4 --- x_Semaphore [%s] %c %s returns: %d (%s) %s", tag, op, p, result, cm_result_text(result),
              rec->message);
    return result;
}

int i_SEMA(char op, SEMA* rec) {
    if (!rec) return SEMA_ERROR;
    const int pid = static_cast<int>(getpid());
    const std::string name = field(rec->name);
    LogPrintf("+++ SEMA [%6d] %c %s", pid, op, name.c_str());

    char path[kPathMax];
    int result;
    if (!cm_sema_path(name.c_str(), path, sizeof path)) {
        set_message(rec, "invalid semaphore name [%s]", name.c_str());
        result = SEMA_ERROR;
    } else {
        LogPrintf("%l4 sema file name: '%s'", path);
        if (op == '#') {
            char tag[kTagSize];
            identity(tag, sizeof tag);
            result = remove_file(tag, path, name, rec);
        } else if (op == '?') {
            SEMA inq{};
            cm_snprintf(inq.name, sizeof inq.name, "inq_%s", name.c_str());
            cm_copy_field(inq.caller, "cm_semaphore");
            i_SEMA('+', &inq);
            result = x_Semaphore(op, path, rec);
            i_SEMA('-', &inq);
        } else {
            result = x_Semaphore(op, path, rec);
        }
    }

    if (result == SEMA_ERROR || result == SEMA_FATAL) {
        LogPrintf("--- SEMA: [%6d] i_SEMA( %c, %s, %s) returned %s: %s", pid, op, name.c_str(),
                  field(rec->caller).c_str(), cm_result_text(result), rec->message);
    }
    if (result == SEMA_FATAL) {
        std::printf("STATUS=%s MSG=Operation '%c' for semaphore [%s] with caller [%s] failed with: %s\n", "FATAL", op,
                    name.c_str(), field(rec->caller).c_str(), rec->message);
        std::fflush(stdout);
        std::exit(3);
    }
    LogPrintf("--- SEMA [%6d] %c returns: %d (%s): %s", pid, op, result, cm_result_text(result), rec->message);
    return result;
}

int AVOID_MULTI_PROCESS(const char* name) {
    SEMA* rec = new (std::nothrow) SEMA{};
    if (!rec) {
        std::fprintf(stderr, "In %s: %s \n", "AVOID_MULTI_PROCESS", "malloc returned NULL");
        std::exit(1);
    }
    cm_copy_field(rec->name, name ? name : "");
    cm_copy_field(rec->caller, program_name());
    if (i_SEMA('*', rec) != SEMA_SUCCESS) {
        if (t_last_conflict) {
            LogPrintf("%l0 AVOID_MULTI_PROCESS: Semaphore %s is yet occupied", rec->name);
            std::printf("STATUS=ERROR MSG=Semaphore %s is yet occupied: %s\n", rec->name, rec->message);
        } else {
            // A missing folder or a permission problem is no other instance.
            char path[kPathMax];
            cm_sema_path(rec->name, path, sizeof path);
            LogPrintf("%l0 AVOID_MULTI_PROCESS: Semaphore %s cannot be used: %s: %s", rec->name, path, rec->message);
            std::printf("STATUS=ERROR MSG=Semaphore %s cannot be used: %s: %s\n", rec->name, path, rec->message);
        }
        std::fflush(stdout);
        std::exit(1);
    }
    trace("%l* AVOID_MULTI_PROCESS: got exclusive lock for %s", rec->name);
    if (rec->handle)
        keep_lock(rec);
    else
        delete rec;  // already held by this thread through another record
    return 0;
}

int i_GET_LOCK_FOR_PROCESS(char op, const char* name, char* text, size_t size) {
    const char* n = name ? name : "";
    if (op == '+') {
        SEMA* rec = new (std::nothrow) SEMA{};
        if (!rec) {
            cm_set_error(text, size, "MUTEX %s: out of memory", n);
            return 0;
        }
        cm_copy_field(rec->name, n);
        cm_copy_field(rec->caller, program_name());
        if (i_SEMA('*', rec) == SEMA_SUCCESS) {
            cm_set_error(text, size, "got exclusive lock for %s", n);
            if (rec->handle)
                keep_lock(rec);
            else
                delete rec;
            return 1;
        }
        if (t_last_conflict) {
            cm_set_error(text, size, "MUTEX %s is yet occupied: %s", n, rec->message);
        } else {
            char path[kPathMax];
            cm_sema_path(n, path, sizeof path);
            cm_set_error(text, size, "MUTEX %s cannot be used: %s: %s", n, path, rec->message);
        }
        delete rec;
        return 0;
    }
    SEMA rec{};
    cm_copy_field(rec.name, n);
    cm_copy_field(rec.caller, program_name());
    int r = i_SEMA('?', &rec);
    if (r == SEMA_SUCCESS) {
        cm_set_error(text, size, "got and released lock for %s", n);
        return 1;
    }
    if (r == SEMA_WARNING) {
        cm_set_error(text, size, "MUTEX %s is yet occupied: %s", n, rec.message);
    } else {
        char path[kPathMax];
        cm_sema_path(n, path, sizeof path);
        cm_set_error(text, size, "MUTEX %s cannot be used: %s: %s", n, path, rec.message);
    }
    return 0;
}
