// Process start for the whole system: the platform's one spawn entry with an
// argument vector, then a wait without time limit. No shell is ever involved.
#include <cerrno>
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "platform/platform.h"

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

    PlatSpawn start;
    start.argv = argv;
    if (stdio) {
        start.in = stdio->in;
        start.out = stdio->out;
        start.err = stdio->err;
    }
    start.close_others = !inherit;
    start.new_group = (flags & CM_EXEC_NEW_PROCESS_GROUP) != 0;
    int pid = 0;
    int rc = plat_spawn(start, &pid);
    if (rc != 0) {
        char etext[256];
        LogPrintf("%s: CreateProcess [%s] returned [%s]", fn, cmd, GetErrorText(etext, sizeof etext, rc));
        return -rc;
    }
    LogPrintf("%d is running", pid);
    int code = -1;
    if (int err = plat_wait(pid, &code)) {
        char etext[256];
        if (custom) {
            LogPrintf("EXTSIG_THREAD ERROR: returns -1");
        } else {
            LogPrintf("%l0 i_cm_exec: WaitForSingleObject for process [%s], pid %d failed", cmd, pid);
            LogPrintf("%l0 i_cm_exec: WaitForSingleObject failed with [%s]", GetErrorText(etext, sizeof etext, err));
        }
        return -1;
    }
    LogPrintf("Subprocess %d terminated", pid);
    if (code == -1) return -1;
    if (custom) {
        LogPrintf("i_cm_exec_custom returns %d", code);
    } else {
        LogPrintf("i_cm_exec: Process %d ended with exit code %d", pid, code);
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
