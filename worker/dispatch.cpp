// Directory selection and the file-system side of the transfer commands:
// CWD, RETR, STOR, LIST and NLST choose the engine, close the data
// connection after it and reply.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/vuza_stats.h"
#include "transfer/dataconn.h"
#include "transfer/events.h"
#include "transfer/fs_engine.h"
#include "transfer/listing.h"
#include "transfer/pipe_engine.h"
#include "worker/com_auth.h"
#include "worker/commands.h"
#include "worker/media_dispatch.h"
#include "worker/worker.h"

namespace {

constexpr const char* kNoData = "425 Can't open data connection. %s\r\n";
constexpr const char* kDone = "226 Closing data connection. Transfer completed.\r\n";
constexpr const char* kOk250 = "250 %s Command successful.\r\n";
constexpr const char* kNoDir = "530 Change directory to Work directory failed. %s.\r\n";

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool data_connection_set(const VUZA_THREAD_INFO* rec) { return rec->data_socket != 0 && rec->data_socket != -1; }

// Login (checked by the interpreter), then a data connection. The argument
// check is the caller's: some commands default it.
bool need_data(VuzaCommandContext& c) {
    if (data_connection_set(c.rec)) return true;
    cm_snprintf(c.reply, c.reply_size, kNoData, " ");
    return false;
}

void fail550(VuzaCommandContext& c, const char* detail, const char* reason) {
    cm_snprintf(c.reply, c.reply_size, "550 %s Failed. %s:%s\r\n", c.entry->name, detail, reason);
}

// The saveset name of a transfer argument: its first ":"-field, or in COM
// mode the first field of more than 2 characters that begins with "s=".
void saveset_name(const char* arg, char* out, size_t size) {
    out[0] = '\0';
    std::string_view rest(arg);
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view field = rest.substr(0, colon);
        if (!g_vuza.com_mode) {
            cm_strlcpy(out, field, size);
            return;
        }
        if (field.size() > 2 && field.substr(0, 2) == "s=") {
            cm_strlcpy(out, field.substr(2), size);
            return;
        }
        if (colon == std::string_view::npos) return;
        rest.remove_prefix(colon + 1);
    }
}

// The common start of RETR and STOR: the log's action, NEEDDATA, then
// transfer_arg and the saveset name (into name, empty when none was found)
// named in the log. false when the reply is already set.
bool begin_transfer(VuzaCommandContext& c, const char* action, char* name, size_t size) {
    LogSetAction(action);
    if (!need_data(c)) return false;
    if (!c.arg) {
        cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
        return false;
    }
    cm_copy_field(c.rec->transfer_arg, c.arg);
    vuza_stats_started(g_vuza.hdr, c.entry->name);
    saveset_name(c.arg, name, size);
    if (name[0]) {
        LogSetSaveset(name);
        LogPrintf("%l4 VUZA: Saveset name [%s]", name);
    }
    return true;
}

// COM authorization of a file-system or pipe transfer; returns only when the
// transfer may go on (a denial ends the session).
void authorize(VuzaCommandContext& c, const char* operation, const char* saveset) {
    if (!g_vuza.hdr->auth_on || starts_with(c.arg, "COM_")) return;
    vuza_authorize_transfer(c.rec, g_vuza.hdr, operation, c.arg, saveset, nullptr, false);
}

// Makes dir the current directory; NODIR reply when it cannot.
bool enter(VuzaCommandContext& c, const char* dir) {
    if (chdir(dir) == 0) return true;
    char err[512];
    cm_snprintf(c.reply, c.reply_size, kNoDir, GetErrorText(err, sizeof err, errno));
    return false;
}

const char* skip_slashes(const char* p) {
    while (*p == '/' || *p == '\\') ++p;
    return p;
}

void close_data(VUZA_THREAD_INFO* rec, const char* log_line, const char* end_command) {
    LogPrintf(log_line);
    CloseDataSocket(static_cast<int>(rec->data_socket));
    rec->data_socket = 0;
    if (end_command) cm_copy_field(rec->command, end_command);
}

// Level of an error entry in the event log.
constexpr int kEventLevelError = 2;

void report_failure(const char* reply) {
    LogPrintf("call cm_syslog [%s]", reply);
    cm_syslog(kEventLevelError, 0, VUZA_ABORT_EVENT_ID, reply);
}

// A text of the media-server path that is a whole reply already: three
// digits and a blank.
bool is_reply_line(const char* text) {
    for (int i = 0; i < 3; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return text[3] == ' ';
}

void finish_transfer(VuzaCommandContext& c, int result, const char* err, const char* not_allowed) {
    vuza_stats_ended(g_vuza.hdr, c.entry->name, result, c.rec->bytes_moved);
    if (result == 0) {
        cm_strlcpy(c.reply, kDone, c.reply_size);
        return;
    }
    // ABOR was the client's last command: the 426 line answers both.
    if (result == VUZA_XFER_ABORTED) {
        cm_strlcpy(c.reply, VUZA_REPLY_426, c.reply_size);
        return;
    }
    if (result != -2 && is_reply_line(err)) {
        cm_strlcpy(c.reply, err, c.reply_size);
        size_t n = std::strlen(c.reply);
        while (n && (c.reply[n - 1] == '\r' || c.reply[n - 1] == '\n')) c.reply[--n] = '\0';
        cm_strlcat(c.reply, "\r\n", c.reply_size);
        return;
    }
    if (result == -2)
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", c.entry->name, not_allowed);
    else
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", c.entry->name, err);
}

void list_frame(VuzaCommandContext& c, bool names) {
    VUZA_THREAD_INFO* rec = c.rec;
    const char* arg = c.arg ? c.arg : " ";
    char cwd[VUZA_PATH_SIZE];
    if (!getcwd(cwd, sizeof cwd)) cm_copy_field(cwd, "unknown");
    char what[300], line[400];
    cm_snprintf(what, sizeof what, "dir %s", cwd);
    cm_snprintf(line, sizeof line, "150 Opening data connection for %s. Please wait...\r\n", what);
    vuza_send_reply(static_cast<int>(rec->control_socket), line);
    int sock = static_cast<int>(rec->data_socket);
    int result = names ? ListNames(sock, arg) : ListDirectory(sock, arg);
    LogPrintf(names ? "%l3 VUZA:: Closing DATA connection..." : "%l3 VUZA:: Closing DATA connection ...");
    cm_CloseSocketsAndCleanup(1, sock);
    rec->data_socket = 0;
    if (result == 0)
        cm_strlcpy(c.reply, kDone, c.reply_size);
    else
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", c.entry->name, " ");
}

}  // namespace

void vuza_cmd_cwd(VuzaCommandContext& c) {
    VUZA_THREAD_INFO* rec = c.rec;
    // Only a data-store selection may come before the login.
    if (!rec->logged_in && !(c.arg && starts_with(c.arg, "DS"))) {
        cm_snprintf(c.reply, c.reply_size, VUZA_NOLOGIN, "Please login with USER and PASS.");
        return;
    }
    LogPrintf("in CWD");
    if (!c.arg) {
        vuza_end_kms_session(rec, KmsLogout::Library);
        cm_snprintf(c.reply, c.reply_size, kOk250, c.entry->name);
        return;
    }
    if (starts_with(c.arg, "KMS") || starts_with(c.arg, "COM_") || starts_with(c.arg, "DS")) {
        vuza_cwd_media(c);
        return;
    }
    if (starts_with(c.arg, "PIPE")) {
        g_vuza.pipe_mode = true;
        const char* t = std::strstr(c.arg, "timeout=");
        g_vuza.pipe_timeout = t ? std::atoi(t + 8) : 0;
        LogPrintf("Timeout: %d", g_vuza.pipe_timeout);
        if (!enter(c, g_vuza.hdr->work_dir)) return;
        LogPrintf("in CWD PIPE");
        cm_snprintf(c.reply, c.reply_size, kOk250, c.entry->name);
        return;
    }
    vuza_end_kms_session(rec, KmsLogout::Session);
    if (rec->kms_user && std::strcmp(c.arg, ".") != 0) {
        fail550(c, c.arg, "Permission denied. Log in as System or REDUDE User");
        return;
    }
    if (chdir(c.arg) != 0) {
        char err[512];
        fail550(c, c.arg, GetErrorText(err, sizeof err, errno));
        return;
    }
    cm_snprintf(c.reply, c.reply_size, kOk250, c.entry->name);
}

void vuza_cmd_retr(VuzaCommandContext& c) {
    VUZA_THREAD_INFO* rec = c.rec;
    char name[VUZA_PATH_SIZE];
    if (!begin_transfer(c, "retr", name, sizeof name)) return;
    char err[VUZA_LINE_SIZE] = "";  // a media-server reply may be a whole reply line
    int result = -1;
    if (!rec->kms_session && !rec->datastore_selected) {
        authorize(c, "auth_read", name);
        if (g_vuza.pipe_mode) {
            result = vuza_pipe_retr(rec, c.arg, g_vuza.pipe_timeout, err, sizeof err);
        } else {
            const char* file = c.arg;
            const char* dir = g_vuza.hdr->read_dir;
            if (starts_with(file, "write/") || starts_with(file, "write\\")) {
                dir = g_vuza.hdr->write_dir;
                file += 6;
            } else if (starts_with(file, "read/") || starts_with(file, "read\\")) {
                file += 5;
            }
            if (!enter(c, dir)) {
                vuza_stats_ended(g_vuza.hdr, c.entry->name, -1, 0);
                close_data(rec, "%l3 VUZA:: Closing DATA connection ..", "RETR_END");
                return;
            }
            result = vuza_fs_retr(rec, skip_slashes(file), err, sizeof err);
        }
    } else {
        result = vuza_retr_media(c, name, err, sizeof err);
    }
    close_data(rec, "%l3 VUZA:: Closing DATA connection ..", "RETR_END");
    finish_transfer(c, result, err, VUZA_RETR_NOT_ALLOWED);
    if (result != 0) report_failure(c.reply);
}

void vuza_cmd_stor(VuzaCommandContext& c) {
    VUZA_THREAD_INFO* rec = c.rec;
    char name[VUZA_PATH_SIZE];
    if (!begin_transfer(c, "stor", name, sizeof name)) return;
    char err[VUZA_LINE_SIZE] = "";  // a media-server reply may be a whole reply line
    int result = -1;
    bool null_target = starts_with(c.arg, "NULL");
    if (null_target || (!rec->kms_session && !rec->datastore_selected)) {
        authorize(c, "auth_write", name);
        if (null_target) {
            result = vuza_fs_stor(rec, c.arg, err, sizeof err);
        } else if (g_vuza.pipe_mode) {
            bool plain = !std::strchr(c.arg, '/') && !std::strchr(c.arg, '\\');
            result = plain ? vuza_pipe_stor(rec, c.arg, g_vuza.pipe_timeout, err, sizeof err) : -2;
        } else {
            if (!enter(c, g_vuza.hdr->write_dir)) {
                vuza_stats_ended(g_vuza.hdr, c.entry->name, -1, 0);
                close_data(rec, "%l3 VUZA:: Closing DATA connection..", "STOR_END");
                return;
            }
            const char* file = c.arg;
            if (starts_with(file, "write/") || starts_with(file, "write\\")) file += 6;
            result = vuza_fs_stor(rec, skip_slashes(file), err, sizeof err);
        }
    } else {
        result = vuza_stor_media(c, name, err, sizeof err);
    }
    close_data(rec, "%l3 VUZA:: Closing DATA connection..", "STOR_END");
    finish_transfer(c, result, err, VUZA_STOR_NOT_ALLOWED);
    LogPrintf("%l4 VUZA:: state %d, reply [%s]", result, c.reply);
    if (result != 0) report_failure(c.reply);
}

void vuza_cmd_list(VuzaCommandContext& c) {
    if (!need_data(c)) return;
    LogPrintf("VUZA: Check saveset LIST re-creation");
    if (vuza_list_media(c, c.arg ? c.arg : " ")) return;
    list_frame(c, false);
}

void vuza_cmd_nlst(VuzaCommandContext& c) {
    if (c.rec->kms_user) {
        cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
        return;
    }
    if (!need_data(c)) return;
    list_frame(c, true);
}
