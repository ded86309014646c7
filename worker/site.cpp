// SYST and SITE: the administrative commands, and the inquiry of the media
// server's drive.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/bck_message.h"
#include "media/media.h"
#include "transfer/dataconn.h"
#include "worker/com_auth.h"
#include "worker/commands.h"
#include "worker/status.h"
#include "worker/worker.h"

namespace {

// Indexed by the code that the STATUS inquiry returns; vuza_drive_state_name maps codes 0 to 6
// onto these names.
constexpr const char* kDriveStates[] = {"IDLE",    "TAPE_INIT",      "GET_LABEL",     "KMS_READ",
                                        "KMS_WRT", "CHANGING_MEDIA", "EXCLUSIVE_BUSY"};

// The access rule of SYST and SITE: false when `c` has its reply already.
bool admin_allowed(VuzaCommandContext& c, const char* action) {
    // The action is set before any check, so refusals are logged under it. Sessions with kms_user
    // set get the syntax reply, and any other session needs vuza_local_client_allowed to return
    // exactly 1.
    LogSetAction(action);
    if (c.rec->kms_user) {
        cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
        return false;
    }
    return vuza_local_client_allowed(c.rec, g_vuza.hdr, c.reply, c.reply_size) == 1;
}

// The next blank-separated word of *p (advanced past it), or an empty view.
std::string_view next_word(const char** p) {
    // Only spaces separate words, so a tab is part of a word. *p is left on the character after
    // the word: for "  KILL 123" it returns "KILL" and leaves *p at " 123".
    const char* s = *p;
    while (*s == ' ') ++s;
    const char* e = s;
    while (*e && *e != ' ') ++e;
    *p = e;
    return std::string_view(s, static_cast<size_t>(e - s));
}

std::string upper(std::string_view w) {
    std::string u(w);
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// A prefix test of the word against the key: "KILLALL" matches "KILL", but the shorter "KIL" does
// not.
bool begins(const std::string& word, const char* key) { return word.compare(0, std::strlen(key), key) == 0; }

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct Inquiry {
    const char* name;  // option word and prefix of the ERROR line
    KmsOp op;
    const char* format;  // of the value line; null for STATUS
};
constexpr Inquiry kOpCount{"OP_COUNT", KmsOp::InquireOpCount, "    OP_COUNT:BLOCKS:%f\r\n"};
constexpr Inquiry kStatus{"STATUS", KmsOp::InquireStatus, nullptr};
constexpr Inquiry kAmount{"AMOUNT", KmsOp::InquireAmount, "    AMOUNT:BYTES:%f\r\n"};
constexpr Inquiry kThroughput{"THROUGHPUT", KmsOp::InquireThroughput, "    THROUGHPUT:GB/H:%f\r\n"};

// One inquiry: its line appended to reply and, when given, to the log file.
void inquire(const Inquiry& q, int timeout, FILE* log, char* reply, size_t reply_size) {
    // ReplyCode is used in both directions: the inquire timeout goes in, and a nonzero result code
    // comes out, which selects the ERROR line with ReplyMsg.
    auto msg = std::make_unique<BCK_MESSAGE>();
    std::memset(msg.get(), 0, sizeof *msg);
    msg->ReplyCode = static_cast<uint32_t>(timeout);
    kms_call(q.op, msg.get());
    char line[KMS_REPLY_MSG_SIZE + 64];
    if (msg->ReplyCode != 0) {
        cm_snprintf(line, sizeof line, "    %s:ERROR:%s\r\n", q.name, msg->ReplyMsg);
    } else if (q.format) {
        cm_snprintf(line, sizeof line, q.format, msg->TapeID);
    } else {
        // The value is cut to int and named when it is 0 to 6, so 5 shows CHANGING_MEDIA and 9
        // shows "9".
        const int code = static_cast<int>(msg->TapeID);
        const char* name = vuza_drive_state_name(code);
        // A code without a name shows its number.
        const std::string shown = name ? name : std::to_string(code);
        cm_snprintf(line, sizeof line, "    STATUS:%s\r\n", shown.c_str());
    }
    cm_strlcat(reply, line, reply_size);
    if (!log) return;
    // The log gets the reply line without its indent and CRLF: "    STATUS:IDLE\r\n" is written as
    // "STATUS:IDLE\n".
    std::string_view v(line);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    std::fprintf(log, "%.*s\n", static_cast<int>(v.size()), v.data());
}

// `rest` starts at the blank after the command word. The reply is the OK form around the text that
// the kill functions write to `result`, such as "Process ID not found.".
void site_kill(VuzaCommandContext& c, const char* rest) {
    const char* p = rest;
    const std::string_view target = next_word(&p);
    if (target.empty()) return (void)cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
    char result[VUZA_LINE_SIZE];
    result[0] = '\0';
    // The check is case-insensitive and by prefix, so "regexp" also selects pattern mode.
    if (begins(upper(target), "REGEX")) {
        // The pattern is the rest of the line after the blank that follows
        // the word, blanks included.
        const char* pattern = *p == ' ' ? p + 1 : p;
        vuza_kill_thread_regex(g_vuza.hdr, pattern, result, sizeof result);
    } else {
        // Any other word is taken as PID text; vuza_kill_thread accepts only a whole positive
        // decimal number.
        vuza_kill_thread(g_vuza.hdr, std::string(target).c_str(), result, sizeof result);
    }
    cm_snprintf(c.reply, c.reply_size, VUZA_OK200, result);
}

void site_inquire(VuzaCommandContext& c, const char* rest) {
    const char* p = rest;
    const std::string_view option = next_word(&p);
    // Only the first word after INQUIRE is used, and only in a session that has kms_session set.
    if (!c.rec->kms_session) return (void)cm_snprintf(c.reply, c.reply_size, VUZA_NOLOGIN, "Please login to KMS.");
    vuza_kms_inquire(option.empty() ? nullptr : std::string(option).c_str(), c.reply, c.reply_size);
}

void site_login(VuzaCommandContext& c, const char* rest) {
    const char* p = rest;
    const std::string word = upper(next_word(&p));
    // The switch lives in the shared header, so it affects every worker. While it is 0, each newly
    // started worker sends 421 instead of its greeting.
    if (!word.empty() && begins(word, "ON")) {
        g_vuza.hdr->login_enabled = 1;
        return (void)cm_strlcpy(c.reply, "200 Login enabled.\r\n", c.reply_size);
    }
    if (!word.empty() && begins(word, "OFF")) {
        g_vuza.hdr->login_enabled = 0;
        return (void)cm_strlcpy(c.reply, "200 Login disabled.\r\n", c.reply_size);
    }
    cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
}

// A nonzero result replaces the partial listing with a 553 reply.
void site_progress(VuzaCommandContext& c) {
    if (vuza_site_progress(g_vuza.hdr, c.reply, c.reply_size) != 0)
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", "SITE PROGRESS", "Status too long.");
}

}  // namespace

const char* vuza_drive_state_name(int code) {
    constexpr int n = static_cast<int>(sizeof kDriveStates / sizeof kDriveStates[0]);
    return code >= 0 && code < n ? kDriveStates[code] : nullptr;
}

// The reply always starts with the 213- header and ends with the 213 footer, and the function
// always returns 0. The timeout comes from VUZA_Inquire/Inquire_Timeout, with a default of 10.
int vuza_kms_inquire(const char* option, char* reply, size_t reply_size) {
    cm_strlcpy(reply, "213-KMS Inquire status begin\r\n", reply_size);
    char ini[1024];
    cm_vuza_ini_path(ini, sizeof ini);
    const int timeout = cm_profile_int(ini, "VUZA_Inquire", "Inquire_Timeout", 10);
    if (option) {
        const std::string opt = upper(option);
        // Options are tried in this order by prefix, so "STATUSX" selects STATUS.
        const Inquiry* q = begins(opt, "OP_COUNT")     ? &kOpCount
                           : begins(opt, "STATUS")     ? &kStatus
                           : begins(opt, "AMOUNT")     ? &kAmount
                           : begins(opt, "THROUGHPUT") ? &kThroughput
                                                       : nullptr;
        if (q) {
            inquire(*q, timeout, nullptr, reply, reply_size);
        } else {
            char line[VUZA_LINE_SIZE];
            // An unknown option is echoed back, and no inquiry is made.
            cm_snprintf(line, sizeof line, "    %s - invalid inquire option\r\n", option);
            cm_strlcat(reply, line, reply_size);
        }
    } else {
        char path[VUZA_PATH_SIZE];
        // Without an option, all four inquiries run in a fixed order. Inquire_Log names a file
        // that is truncated on each call; an empty path means no file, and an open failure only
        // logs, so the inquiries still run.
        cm_profile_string(ini, "VUZA_Inquire", "Inquire_Log", "", path, sizeof path);
        std::unique_ptr<FILE, FileCloser> log;
        if (path[0]) {
            log.reset(std::fopen(path, "w"));
            if (!log) {
                char err[512];
                LogPrintf("%l0 vuza_kms_inquire:: Cannot open inquire log file: %s Reason: %s", path,
                          GetErrorText(err, sizeof err, errno));
            }
        }
        for (const Inquiry* q : {&kStatus, &kOpCount, &kAmount, &kThroughput})
            inquire(*q, timeout, log.get(), reply, reply_size);
    }
    // The footer is appended with the same bound as the header, so a full reply can lose part of
    // it.
    cm_strlcat(reply, "213 KMS Inquire status end\r\n", reply_size);
    return 0;
}

// A nonzero result from get_syst replaces the listing with a 553 reply that carries the socket
// error text.
void vuza_cmd_syst(VuzaCommandContext& c) {
    if (!admin_allowed(c, "syst")) return;
    LogPrintf("VUZA: SYST");
    const int rc = get_syst(g_vuza.hdr, c.reply, c.reply_size);
    LogPrintf("VUZA: SYST returned: %d", rc);
    if (rc != 0) {
        char err[512];
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", "SYST", kl_sockerror_text(err, sizeof err));
    }
}

void vuza_cmd_site(VuzaCommandContext& c) {
    LogSetAction("site");
    // A bare SITE gets the syntax reply before the access check is made.
    if (!c.arg) return (void)cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
    if (!admin_allowed(c, "site")) return;
    const char* p = c.arg;
    const std::string word = upper(next_word(&p));
    if (word.empty()) return (void)cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
    // Subcommands are matched by prefix of the upper-cased first word, in this order.
    if (begins(word, "KILL")) return site_kill(c, p);
    if (begins(word, "INQUIRE")) return site_inquire(c, p);
    if (begins(word, "LOGIN")) return site_login(c, p);
    if (begins(word, "PROGRESS")) return site_progress(c);
    cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
}
