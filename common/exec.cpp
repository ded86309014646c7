// Process start for the whole system: posix_spawn with an argument vector,
// then a wait without time limit. No shell is ever involved.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "common/sysutil.h"

extern char** environ;

namespace {

// The command line as a log text: the arguments joined by blanks, cut to
// `size`. Only for log lines; it is never parsed again.
void join_for_log(const char* const argv[], char* out, size_t size) {
    out[0] = '\0';
    for (size_t i = 0; argv[i]; ++i) {
        if (i) cm_strlcat(out, " ", size);
        cm_strlcat(out, argv[i], size);
    }
}

// Owners of the spawn attribute objects, so every path releases them.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
    ~SpawnActions() {
        if (ok) posix_spawn_file_actions_destroy(&fa);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttr {
    posix_spawnattr_t at;
    bool ok;
    SpawnAttr() { ok = posix_spawnattr_init(&at) == 0; }
    ~SpawnAttr() {
        if (ok) posix_spawnattr_destroy(&at);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Adds dup2(fd, target) unless fd is -1 (inherit) or already the target.
int add_redirect(posix_spawn_file_actions_t* fa, int fd, int target) {
    if (fd < 0 || fd == target) return 0;
    return posix_spawn_file_actions_adddup2(fa, fd, target);
}

// Waits for pid. Returns the exit code (128 + signal when killed), or -1.
int wait_child(pid_t pid, const char* cmd, bool custom) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != pid) {
        int err = errno;
        char etext[256];
        if (custom) {
            LogPrintf("EXTSIG_THREAD ERROR: returns -1");
        } else {
            LogPrintf("%l0 i_cm_exec: WaitForSingleObject for process [%s], pid %d failed", cmd, static_cast<int>(pid));
            LogPrintf("%l0 i_cm_exec: WaitForSingleObject failed with [%s]", GetErrorText(etext, sizeof etext, err));
        }
        return -1;
    }
    LogPrintf("Subprocess %d terminated", static_cast<int>(pid));
    int code;
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        code = 128 + WTERMSIG(status);
    } else {
        code = -1;
    }
    return code;
}

int spawn_and_wait(const char* const argv[], const CmExecStdio* stdio, unsigned flags, bool inherit, bool custom) {
    const char* fn = custom ? "i_cm_exec_custom" : "i_cm_exec";
    if (!argv || !argv[0] || !argv[0][0]) {
        LogPrintf("%l0 %s: no program given", fn);
        return -EINVAL;
    }
    // The limits of the command-line buffers (4095 and 1023 characters) now
    // only bound the log text.
    char cmd[4096];
    join_for_log(argv, cmd, custom ? 1024 : sizeof cmd);

    SpawnActions fa;
    SpawnAttr at;
    if (!fa.ok || !at.ok) {
        LogPrintf("%l0 %s: cannot prepare the start of [%s]", fn, cmd);
        return -ENOMEM;
    }
    int rc = 0;
    if (stdio) {
        if (!rc) rc = add_redirect(&fa.fa, stdio->in, 0);
        if (!rc) rc = add_redirect(&fa.fa, stdio->out, 1);
        if (!rc) rc = add_redirect(&fa.fa, stdio->err, 2);
    }
    if (!rc && !inherit) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    short spawn_flags = 0;
    if (flags & CM_EXEC_NEW_PROCESS_GROUP) {
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
        if (!rc) rc = posix_spawnattr_setpgroup(&at.at, 0);
    }
    // A SIGPIPE this process ignores is not passed on: the default comes back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    spawn_flags |= POSIX_SPAWN_SETSIGDEF;
    if (!rc) rc = posix_spawnattr_setsigdefault(&at.at, &defaults);
    // Nor does it inherit signals this thread happens to block.
    sigset_t none;
    sigemptyset(&none);
    spawn_flags |= POSIX_SPAWN_SETSIGMASK;
    if (!rc) rc = posix_spawnattr_setsigmask(&at.at, &none);
    if (!rc) rc = posix_spawnattr_setflags(&at.at, spawn_flags);

    pid_t pid = -1;
    if (!rc) rc = posix_spawnp(&pid, argv[0], &fa.fa, &at.at, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        char etext[256];
        LogPrintf("%s: CreateProcess [%s] returned [%s]", fn, cmd, GetErrorText(etext, sizeof etext, rc));
        return -rc;
    }
    LogPrintf("%d is running", static_cast<int>(pid));
    int code = wait_child(pid, cmd, custom);
    if (code == -1) return -1;
    if (custom) {
        LogPrintf("i_cm_exec_custom returns %d", code);
    } else {
        LogPrintf("i_cm_exec: Process %d ended with exit code %d", static_cast<int>(pid), code);
        LogPrintf("i_cm_exec returns %d", code);
    }
    return code;
}

}  // namespace

int i_cm_exec(const char* const argv[]) { return spawn_and_wait(argv, nullptr, 0, true, false); }

int i_cm_exec_custom(const char* const argv[], const CmExecStdio* stdio, unsigned creation_flags,
                     bool inherit_handles) {
    return spawn_and_wait(argv, stdio, creation_flags, inherit_handles, true);
}
