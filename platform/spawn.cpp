// The one place that starts programs: posix_spawn with an argument vector.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "platform/platform.h"

extern char** environ;

namespace {

using Fd = PlatFd;

// Owner of one spawn attribute object, so every path releases it; `ok` is
// false when it could not be made.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
    T obj;
    bool ok;
    SpawnObject() { ok = Init(&obj) == 0; }
    ~SpawnObject() {
        if (ok) Destroy(&obj);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
};
using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A descriptor that is to become one of the standard ones but is itself 0, 1
// or 2 (and not its own target) could be overwritten by an earlier dup2 of
// the child. Such a one is copied above 2 first (close-on-exec; the copy is
// owned by `keep`). -1 stays -1.
int above_std(int fd, int target, Fd* keep, int* err) {
    if (fd < 0 || fd > 2 || fd == target) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        *err = errno;
        return -1;
    }
    keep->reset(moved);
    return moved;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int plat_spawn(const PlatSpawn& start, int* pid) {
    if (pid) *pid = 0;
    if (!start.argv || !start.argv[0] || !start.argv[0][0]) return EINVAL;
    SpawnActions fa;
    SpawnAttr at;
    if (!fa.ok || !at.ok) return ENOMEM;

    int rc = 0;
    Fd keep_in, keep_out, keep_err;
    int in = above_std(start.in, 0, &keep_in, &rc);
    int out = above_std(start.out, 1, &keep_out, &rc);
    int err = above_std(start.err, 2, &keep_err, &rc);
    // dup2 onto itself clears close-on-exec, so a descriptor already in place
    // is passed on too.
    if (!rc && in >= 0) rc = posix_spawn_file_actions_adddup2(&fa.obj, in, 0);
    if (!rc && out >= 0) rc = posix_spawn_file_actions_adddup2(&fa.obj, out, 1);
    if (!rc && err >= 0) rc = posix_spawn_file_actions_adddup2(&fa.obj, err, 2);
    if (!rc && start.close_others) rc = posix_spawn_file_actions_addclosefrom_np(&fa.obj, 3);

    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (start.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (!rc) rc = posix_spawnattr_setpgroup(&at.obj, 0);
    }
    // Signals this process ignores are not passed on: the default comes back
    // (an ignored disposition, unlike a handler, would survive the exec).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    if (!rc) rc = posix_spawnattr_setsigdefault(&at.obj, &defaults);
    // Nor does it inherit signals this thread happens to block.
    sigset_t none;
    sigemptyset(&none);
    if (start.blocked_signal > 0 && sigaddset(&none, start.blocked_signal) != 0) rc = EINVAL;
    if (!rc) rc = posix_spawnattr_setsigmask(&at.obj, &none);
    if (!rc) rc = posix_spawnattr_setflags(&at.obj, flags);
    if (rc) return rc;

    pid_t child = -1;
    char* const* args = const_cast<char* const*>(start.argv);
    rc = start.search_path ? posix_spawnp(&child, start.argv[0], &fa.obj, &at.obj, args, environ)
                           : posix_spawn(&child, start.argv[0], &fa.obj, &at.obj, args, environ);
    if (rc) return rc;
    if (pid) *pid = static_cast<int>(child);
    return 0;
}

int plat_wait(int pid, int* code) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != static_cast<pid_t>(pid)) return r == -1 ? errno : ECHILD;
    int c = -1;
    if (WIFEXITED(status))
        c = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        c = 128 + WTERMSIG(status);
    if (code) *code = c;
    return 0;
}

int plat_run(const PlatSpawn& start, int* code, int* pid) {
    int child = 0;
    int rc = plat_spawn(start, &child);
    if (pid) *pid = child;
    if (rc) return rc;
    return plat_wait(child, code);
}

int plat_run_capture(const char* const argv[], char* out, size_t size, size_t* len, int* code, long timeout_ms,
                     bool* timed_out) {
    if (len) *len = 0;
    if (timed_out) *timed_out = false;
    if (code) *code = -1;
    if (!out || size == 0) return EINVAL;
    out[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    Fd rd(fds[0]);
    Fd wr(fds[1]);
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return errno;

    PlatSpawn start;
    start.argv = argv;
    start.in = null_in.get();
    start.out = wr.get();
    start.close_others = true;  // the control and data sockets stay here
    int pid = 0;
    int rc = plat_spawn(start, &pid);
    wr.reset();
    null_in.reset();
    if (rc) return rc;

    const int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
    size_t n = 0;
    int read_err = 0;
    while (n < size - 1) {
        if (timeout_ms > 0) {
            int64_t left = deadline - now_ms();
            pollfd p{rd.get(), POLLIN, 0};
            int pr = left > 0 ? ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left)) : 0;
            if (pr < 0 && errno == EINTR) continue;
            if (pr < 0) {
                read_err = errno;
                break;
            }
            if (pr == 0) {
                if (now_ms() < deadline) continue;
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                if (timed_out) *timed_out = true;
                break;
            }
        }
        ssize_t r = ::read(rd.get(), out + n, size - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            read_err = errno;
            break;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
    }
    out[n] = '\0';
    if (len) *len = n;
    // Closing our end refuses what does not fit: a program still writing gets
    // an error instead of blocking, so the wait below ends.
    rd.reset();
    int c = -1;
    int wrc = plat_wait(pid, &c);
    if (code) *code = c;
    if (read_err) return read_err;
    return wrc;
}
