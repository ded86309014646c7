// PASS: the login check through the password service, taken in turns by all
// workers of the host, and the switch to the media-server user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "worker/commands.h"
#include "worker/pass_caller.h"
#include "worker/worker.h"

namespace {

// The fields of the password message: longer texts cannot be sent whole.
constexpr size_t kMaxUser = sizeof(PASS_PIPE_MSG::user) - 1;
constexpr size_t kMaxPassword = sizeof(PASS_PIPE_MSG::password) - 1;

// The semaphore lives in "<gv_rw_work>sem/"; a fresh work directory does not
// have that folder yet. Only a resolved (absolute) path is created.
void ensure_sema_dir() {
    char path[4096];
    if (!cm_sema_path("PASS_PIPE", path, sizeof path) || path[0] != '/') return;
    char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return;
    *slash = '\0';
    if (mkdir(path, 0750) != 0 && errno != EEXIST) {
        char err[512];
        LogPrintf("%l1 vuza_cmd_pass: cannot create %s: %s", path, GetErrorText(err, sizeof err, errno));
    }
}

// Takes the semaphore "PASS_PIPE" within the time a hanging password
// service may hold a login (the 60 s of its answer), so that logins queued
// behind a stuck one fail instead of piling up. The lock cannot wait with a
// limit, so the wait tries again with pauses that grow to 1 s.
bool take_pass_sema(SEMA* sema) {
    const long limit_ms = cm_wait_ms("pass_pipe_sema", 60000);
    const VuzaDeadline deadline(limit_ms);
    long pause_ms = 20;
    for (;;) {
        const int taken = i_SEMA('*', sema);
        if (taken == SEMA_SUCCESS) return true;
        // Only a semaphore that somebody holds is worth waiting for; one
        // that cannot be used at all fails the login at once.
        SEMA probe{};
        cm_copy_field(probe.name, sema->name);
        cm_copy_field(probe.caller, sema->caller);
        if (i_SEMA('?', &probe) != SEMA_WARNING) {
            LogPrintf("%l0 vuza_cmd_pass: semaphore PASS_PIPE cannot be taken (%s): %s", cm_result_text(taken),
                      sema->message);
            return false;
        }
        const long left = deadline.left_ms();
        if (left == 0) {
            LogPrintf("%l0 vuza_cmd_pass: semaphore PASS_PIPE not taken within %ld ms (%s): %s", limit_ms,
                      cm_result_text(taken), sema->message);
            return false;
        }
        cm_wait("pass_pipe_sema_retry", std::min(pause_ms, left));
        pause_ms = std::min(pause_ms * 2, 1000L);
    }
}

// One password-service call under the semaphore "PASS_PIPE".
int checked_call(VUZA_THREAD_INFO* rec, const char* password, char* reply, size_t reply_size) {
    SEMA sema{};
    cm_copy_field(sema.name, "PASS_PIPE");
    cm_copy_field(sema.caller, "vuza_cmd_pass");
    ensure_sema_dir();
    if (!take_pass_sema(&sema)) {
        // Without the turn the service is not asked at all.
        cm_snprintf(reply, reply_size, "530 Access is denied. %s\r\n", "Connect to pass pipe failed.");
        return -1;
    }
    LogPrintf("%l4 call_pass_api() with Client name [%s], IP [%s]", rec->client_name, rec->client_ip);
    int rc = call_pass_api(rec, password, reply, reply_size);
    LogPrintf("%l3 got reply from login: %s", reply);
    i_SEMA('-', &sema);
    return rc;
}

}  // namespace

void vuza_cmd_pass(VuzaCommandContext& c) {
    VUZA_THREAD_INFO* rec = c.rec;
    if (!c.arg) {
        cm_snprintf(c.reply, c.reply_size, VUZA_NOLOGIN, "No password given.");
        return;
    }
    if (!rec->user[0]) {
        cm_strlcpy(c.reply, "503 Login with USER first.\r\n", c.reply_size);
        return;
    }
    if (std::strcmp(rec->vuza_user, "_TMP_") == 0) {
        LogPrintf("vuza_user set to _TMP_. No password check will be done!");
    } else {
        // Cut texts would check a different login than the one typed.
        if (strnlen(rec->user, sizeof rec->user) > kMaxUser || std::strlen(c.arg) > kMaxPassword) {
            LogPrintf("%l1 vuza_cmd_pass: user name or password too long for the password service");
            cm_snprintf(c.reply, c.reply_size, VUZA_NOLOGIN, "");
            return;
        }
        if (checked_call(rec, c.arg, c.reply, c.reply_size) != 0) return;
    }
    if (strcasecmp(rec->user, "KMS") == 0) {
        if (chdir(g_vuza.hdr->work_dir) != 0) {
            char err[512];
            cm_snprintf(c.reply, c.reply_size, "530 Change directory to Work directory failed. %s.\r\n",
                        GetErrorText(err, sizeof err, errno));
            return;
        }
        rec->kms_user = 1;
    }
    cm_strlcpy(c.reply, "230 User logged in, proceed.\r\n", c.reply_size);
    rec->logged_in = 1;
}
