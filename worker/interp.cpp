// The control protocol: line reader, reply writer, command table and the
// command loop with the simple commands.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "transfer/dataconn.h"
#include "worker/commands.h"
#include "worker/worker.h"

namespace {

const VuzaCommand kCommands[] = {
    {"USER", 274, true, "<sp> szUsername"},
    {"PASS", 275, true, "<sp> szPassword"},
    {"QUIT", 278, true, "(exit service)"},
    {"PORT", 279, true, "<sp> b0, b1, b2, b3, b4"},
    {"TYPE", 281, true, "<sp> [ A | I | L 8]"},
    {"RETR", 284, true,
     "<sp> szSavesetName[:dSavesetOffset:gi_resto_flag[:TLabel:ulSegmentNum[:szInterpreter[:{reserved}[:ci_dLength[:"
     "szRestoreInfo]]]]]]"},
    {"STOR", 285, true, "<sp> szTargetName[:szSavesetInfo:szInterpreter:iTapeID:szLabel:iSockBufSize]"},
    {"REST", 295, false, "(restart command)"},
    {"CWD", 300, true, "[<sp> szRemotePath | KMS[:szDeviceName:szLoginType:ulBlockSize]]"},
    {"LIST", 301, true, "[<sp> [path-name | KMS: ]]"},
    {"NLST", 302, true, "[ <sp> path-name ]"},
    {"SITE", 303, true, "<sp> kill <iPID> | inquire [<arguments>] | login <on | off>"},
    {"SYST", 313, true, "(multi-line information about Server and it's threads)"},
    {"HELP", 305, true, "[ <sp> <command> ]"},
    {"NOOP", 306, true, ""},
    {"PWD", 309, true, "(return current directory)"},
    {"XPWD", 309, true, "(return current directory)"},
    {"EPRT", 329, false, "<sp> <d><net-prt><d><net-addr><d><tcp-port><d>"},
    {nullptr, 0, false, nullptr},
};

void reply(VuzaCommandContext& c, const char* fmt, const char* arg = nullptr) {
    cm_snprintf(c.reply, c.reply_size, fmt, arg);
}

void cmd_user(VuzaCommandContext& c) {
    if (!c.arg) return reply(c, VUZA_SYNTAX);
    cm_copy_field(c.rec->user, c.arg);
    reply(c, "331 Password required for %s.\r\n", c.rec->user);
}

void cmd_type(VuzaCommandContext& c) {
    if (c.arg && std::strcmp(c.arg, "I") == 0) return reply(c, "200 Type set to I.\r\n");
    if (c.arg && std::strcmp(c.arg, "A") == 0) return reply(c, "200 Type set to A.\r\n");
    if (c.arg && std::strcmp(c.arg, "L 8") == 0) return reply(c, "200 Type set to L (byte size 8).\r\n");
    reply(c, VUZA_UNKNOWN);
}

void cmd_noop(VuzaCommandContext& c) { reply(c, VUZA_OK200, "NOOP"); }

void cmd_pwd(VuzaCommandContext& c) {
    char cwd[260];
    if (!getcwd(cwd, sizeof cwd)) {
        char err[512];
        LogPrintf("%l0 VUZA: Cannot get current working dir. Reason: %s", GetErrorText(err, sizeof err, errno));
        cm_copy_field(cwd, "unknown");
    }
    reply(c, "257 \"%s\" is current directory.\r\n", cwd);
}

void cmd_quit(VuzaCommandContext&) { vuza_shutdown(ShutdownReply::Normal); }

void cmd_not_implemented(VuzaCommandContext& c) { reply(c, VUZA_NOT_IMPLEMENTED, c.entry->name); }

void cmd_help(VuzaCommandContext& c) {
    if (c.rec->kms_user) return reply(c, VUZA_SYNTAX);
    if (c.arg) {
        char word[64];
        cm_copy_field(word, c.arg);
        for (char* p = word; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        const VuzaCommand* e = vuza_lookup_command(word);
        if (!e->name) return reply(c, VUZA_NOT_IMPLEMENTED, word);
        cm_snprintf(c.reply, c.reply_size, e->implemented ? "214 Syntax: %s %s\r\n" : "214 Syntax: %s %s; unimplemented.\r\n",
                    e->name, e->syntax);
        return;
    }
    cm_strlcpy(c.reply, "214-The following commands are recognized (* =>'s unimplemented).\r\n   ", c.reply_size);
    int n = 0;
    for (const VuzaCommand* e = kCommands; e->name; ++e, ++n) {
        if (n > 0 && n % 8 == 7) cm_strlcat(c.reply, "\r\n   ", c.reply_size);
        char cell[16];
        cm_snprintf(cell, sizeof cell, "%s%s", e->name, e->implemented ? "" : "*");
        char padded[16];
        cm_snprintf(padded, sizeof padded, "%-8s", cell);
        cm_strlcat(c.reply, padded, c.reply_size);
    }
    cm_strlcat(c.reply, "\r\n214 End of help. Type HELP <command> for details.\r\n", c.reply_size);
}

// Commands that need a login answer NOLOGIN before one.
bool needs_login(int code) {
    switch (code) {
        case 274: case 275: case 278: case 281: case 305: case 306: case 309: case 313: case 303: case 300:
            return false;
        default:
            return true;
    }
}

void execute(VuzaCommandContext& c) {
    const VuzaCommand* e = c.entry;
    if (!e->name) return reply(c, VUZA_UNKNOWN);
    if (e->code == 295) return cmd_not_implemented(c);
    if (needs_login(e->code) && !c.rec->logged_in) return reply(c, VUZA_NOLOGIN, "Please login with USER and PASS.");
    // The media-server user has no use for the administrative commands.
    if (c.rec->kms_user && (e->code == 313 || e->code == 303 || e->code == 302)) return reply(c, VUZA_SYNTAX);
    switch (e->code) {
        case 274: return cmd_user(c);
        case 275: return vuza_cmd_pass(c);
        case 278: return cmd_quit(c);
        case 279: case 329: return vuza_cmd_port(c);
        case 281: return cmd_type(c);
        case 305: return cmd_help(c);
        case 306: return cmd_noop(c);
        case 309: return cmd_pwd(c);
        case 284: return vuza_cmd_retr(c);
        case 285: return vuza_cmd_stor(c);
        case 300: return vuza_cmd_cwd(c);
        case 301: return vuza_cmd_list(c);
        case 302: return vuza_cmd_nlst(c);
        case 303: return vuza_cmd_site(c);
        case 313: return vuza_cmd_syst(c);
        default: return cmd_not_implemented(c);
    }
}

}  // namespace

const VuzaCommand* vuza_lookup_command(const char* word) {
    const VuzaCommand* e = kCommands;
    for (; e->name; ++e)
        if (std::strcmp(e->name, word) == 0) break;
    return e;
}

int vuza_read_line(int sock, char* buf, size_t size) {
    size_t n = 0;
    int rc = 1;
    buf[0] = '\0';
    while (n + 1 < size) {
        char ch;
        rc = static_cast<int>(recv(sock, &ch, 1, 0));
        if (rc < 0 && errno == EINTR) continue;  // a signal is no end of the session
        if (rc <= 0) {
            if (rc < 0) {
                // A receive that ran into SO_RCVTIMEO is the time-out of the session.
                int err = errno;
                g_vuza.last_sock_rc = -1;
                kl_sockerror_from_errno(err, true);
            } else {
                g_vuza.last_sock_rc = 0;
            }
            buf[n] = '\0';
            return rc;
        }
        if (ch == '\n') break;
        buf[n++] = ch == '\r' ? '\0' : ch;
    }
    buf[n] = '\0';
    if (std::strncmp(buf, "PASS", 4) == 0) {
        LogPrintf("RECV: [%s]", "PASS ******");
        // The password never reaches the log, whatever the level.
        LogPrintf("%l6 password argument = '%s'", "******");
    } else {
        LogPrintf("RECV: [%s]", buf);
    }
    return 1;
}

int vuza_send_reply(int sock, const char* text) {
    size_t len = std::strlen(text);
    size_t off = 0;
    int rc = 0;
    const char* last = text;
    while (off < len) {
        last = text + off;
        rc = static_cast<int>(send(sock, text + off, len - off, MSG_NOSIGNAL));
        if (rc < 0) {
            if (errno == EINTR) continue;
            vuza_note_socket_result(-1);
            break;
        }
        off += static_cast<size_t>(rc);
    }
    char shown[VUZA_LINE_SIZE];
    cm_strlcpy(shown, last, sizeof shown);
    size_t n = std::strlen(shown);
    while (n && (shown[n - 1] == ' ' || shown[n - 1] == '\r' || shown[n - 1] == '\n')) shown[--n] = '\0';
    LogPrintf("SEND: [%s]", shown);
    return rc < 0 ? -1 : rc;
}

void vuza_dispatch_line(VUZA_THREAD_INFO* rec, char* line, char* reply_buf, size_t reply_size) {
    // The first blank-separated word is the command; a line without one is NOOP.
    const char* p = line;
    while (*p == ' ') ++p;
    char word[VUZA_LINE_SIZE];
    size_t wl = 0;
    while (p[wl] && p[wl] != ' ') ++wl;
    if (wl == 0) {
        cm_copy_field(word, "NOOP");
    } else {
        cm_strlcpy(word, std::string_view(p, wl), sizeof word);
    }
    // The argument starts one character after the word's length, counted from
    // the start of the line; an empty argument counts as none.
    const char* arg = nullptr;
    size_t off = wl + 1;
    if (wl > 0 && off < std::strlen(line)) arg = line + off;
    for (char* q = word; *q; ++q) *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
    const VuzaCommand* e = vuza_lookup_command(word);
    LogPrintf("VUZA: Command: %s", word);
    if (e->name) cm_copy_field(rec->command, e->name);
    VuzaCommandContext c{rec, e, arg, reply_buf, reply_size};
    reply_buf[0] = '\0';
    execute(c);
}

[[noreturn]] void vuza_command_loop() {
    VUZA_THREAD_INFO* rec = g_vuza.rec;
    static char line[VUZA_LINE_SIZE];
    static char reply_buf[VUZA_LINE_SIZE];
    int ctl = static_cast<int>(rec->control_socket);
    std::memset(line, 0, sizeof line);
    std::memset(reply_buf, 0, sizeof reply_buf);
    int rc = vuza_read_line(ctl, line, sizeof line);
    while (rc > 0) {
        vuza_dispatch_line(rec, line, reply_buf, sizeof reply_buf);
        LogPrintf("%l3 stpd:: just before sending message [%s]", reply_buf);
        if (vuza_send_reply(ctl, reply_buf) < 0) {
            char err[512];
            LogPrintf("%l0 VUZA: Cannot send datagram. Reason: %s", GetErrorText(err, sizeof err, kl_sockerror()));
            vuza_shutdown(ShutdownReply::SocketError);
        }
        if (g_vuza.working_state == 2) {
            LogPrintf("%l3 VUZA: Working state set to %d", g_vuza.working_state);
            vuza_shutdown(ShutdownReply::Normal);
        }
        std::memset(line, 0, sizeof line);
        std::memset(reply_buf, 0, sizeof reply_buf);
        rc = vuza_read_line(ctl, line, sizeof line);
    }
    if (g_vuza.last_sock_rc < 0 && kl_sockerror() == 10060) {
        char text[256];
        cm_snprintf(text, sizeof text, "421 Service not available, closing control connection. %s\r\n",
                    "Timeout expired.");
        LogPrintf("%l0 VUZA: recv timed out!");
        vuza_send_reply(ctl, text);
        // The 221 line follows; the time-out itself is no socket failure.
        g_vuza.last_sock_rc = 0;
        vuza_shutdown(ShutdownReply::Normal);
    }
    char err[512];
    LogPrintf("%l0 VUZA: recv() error. Reason %s", GetErrorText(err, sizeof err, kl_sockerror()));
    vuza_shutdown(ShutdownReply::Normal);
}
