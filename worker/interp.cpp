// The control protocol: line reader, reply writer, command table and the
// command loop with the simple commands.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/vuza_progress.h"
#include "transfer/dataconn.h"
#include "worker/commands.h"
#include "worker/worker.h"

namespace {

// Set while the current line is one of the unknown lines kept out of the log.
bool g_quiet_reply = false;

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
    char cwd[VUZA_PATH_SIZE];
    if (!getcwd(cwd, sizeof cwd)) {
        char err[512];
        LogPrintf("%l0 VUZA: Cannot get current working dir. Reason: %s", GetErrorText(err, sizeof err, errno));
        cm_copy_field(cwd, "unknown");
    }
    reply(c, "257 \"%s\" is current directory.\r\n", cwd);
}

void cmd_quit(VuzaCommandContext&) { vuza_shutdown(ShutdownReply::Normal); }

void cmd_not_implemented(VuzaCommandContext& c) { reply(c, VUZA_NOT_IMPLEMENTED, c.entry->name); }

void cmd_help(VuzaCommandContext& c);

// Flags of the commands a client may use before login, and of those the
// media-server user may use.
constexpr unsigned kOpen = VUZA_CMD_KMS_USER;
constexpr unsigned kLogin = VUZA_CMD_NEEDS_LOGIN | VUZA_CMD_KMS_USER;
constexpr unsigned kAdmin = VUZA_CMD_ADMIN;

const VuzaCommand kCommands[] = {
    {"USER", VuzaCmd::User, true, "<sp> szUsername", cmd_user, kOpen},
    {"PASS", VuzaCmd::Pass, true, "<sp> szPassword", vuza_cmd_pass, kOpen},
    {"QUIT", VuzaCmd::Quit, true, "(exit service)", cmd_quit, kOpen},
    {"PORT", VuzaCmd::Port, true, "<sp> b0, b1, b2, b3, b4", vuza_cmd_port, kLogin},
    {"TYPE", VuzaCmd::Type, true, "<sp> [ A | I | L 8]", cmd_type, kOpen},
    {"RETR", VuzaCmd::Retr, true,
     "<sp> szSavesetName[:dSavesetOffset:gi_resto_flag[:TLabel:ulSegmentNum[:szInterpreter[:{reserved}[:ci_dLength[:"
     "szRestoreInfo]]]]]]",
     vuza_cmd_retr, kLogin},
    {"STOR", VuzaCmd::Stor, true, "<sp> szTargetName[:szSavesetInfo:szInterpreter:iTapeID:szLabel:iSockBufSize]",
     vuza_cmd_stor, kLogin},
    // Answered before any other check.
    {"REST", VuzaCmd::Rest, false, "(restart command)", cmd_not_implemented, kOpen},
    {"CWD", VuzaCmd::Cwd, true, "[<sp> szRemotePath | KMS[:szDeviceName:szLoginType:ulBlockSize]]", vuza_cmd_cwd,
     kOpen},
    {"LIST", VuzaCmd::List, true, "[<sp> [path-name | KMS: ]]", vuza_cmd_list, kLogin},
    {"NLST", VuzaCmd::Nlst, true, "[ <sp> path-name ]", vuza_cmd_nlst, VUZA_CMD_NEEDS_LOGIN},
    {"SITE", VuzaCmd::Site, true, "<sp> kill <iPID> | inquire [<arguments>] | login <on | off>", vuza_cmd_site, kAdmin},
    {"SYST", VuzaCmd::Syst, true, "(multi-line information about Server and it's threads)", vuza_cmd_syst, kAdmin},
    {"HELP", VuzaCmd::Help, true, "[ <sp> <command> ]", cmd_help, 0},
    {"NOOP", VuzaCmd::Noop, true, "", cmd_noop, kOpen},
    {"PWD", VuzaCmd::Pwd, true, "(return current directory)", cmd_pwd, kOpen},
    {"XPWD", VuzaCmd::Pwd, true, "(return current directory)", cmd_pwd, kOpen},
    {"EPRT", VuzaCmd::Eprt, false, "<sp> <d><net-prt><d><net-addr><d><tcp-port><d>", vuza_cmd_port, kLogin},
    {nullptr, VuzaCmd::None, false, nullptr, nullptr, 0},
};

void cmd_help(VuzaCommandContext& c) {
    if (c.arg) {
        char word[64];
        cm_copy_field(word, c.arg);
        for (char* p = word; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        const VuzaCommand* e = vuza_lookup_command(word);
        if (!e->name) return reply(c, VUZA_NOT_IMPLEMENTED, word);
        cm_snprintf(c.reply, c.reply_size,
                    e->implemented ? "214 Syntax: %s %s\r\n" : "214 Syntax: %s %s; unimplemented.\r\n", e->name,
                    e->syntax);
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

void execute(VuzaCommandContext& c) {
    const VuzaCommand* e = c.entry;
    if (!e->name) return reply(c, VUZA_UNKNOWN);
    if (e->code == VuzaCmd::Rest) return e->handler(c);
    if ((e->flags & VUZA_CMD_NEEDS_LOGIN) && !c.rec->logged_in)
        return reply(c, VUZA_NOLOGIN, "Please login with USER and PASS.");
    // The media-server user has no use for the administrative commands.
    if (c.rec->kms_user && !(e->flags & VUZA_CMD_KMS_USER)) return reply(c, VUZA_SYNTAX);
    e->handler(c);
}

}  // namespace

const VuzaCommand* vuza_lookup_command(const char* word) {
    const VuzaCommand* e = kCommands;
    for (; e->name; ++e)
        if (std::strcmp(e->name, word) == 0) break;
    return e;
}

namespace {

// What the previous line left open: it filled the buffer, so a line end
// that follows still belongs to it.
enum class PendingEol { None, CrOrLf, Lf };
PendingEol g_pending_eol = PendingEol::None;

// One peek covers a whole line, its CR LF and nothing more; the bytes taken
// afterwards land in the sink, so the peek stays readable.
char g_peek[VUZA_LINE_SIZE + 2];
char g_sink[VUZA_LINE_SIZE + 2];

void note_receive_failure(int err) {
    g_vuza.last_sock_rc = -1;
    g_vuza.control_error = kl_sockerror_from_errno(err, true);
}

long control_timeout_ms() {
    if (!g_vuza.rec || g_vuza.rec->inactive_timeout <= 0) return -1;
    return static_cast<long>(g_vuza.rec->inactive_timeout) * 1000;
}

// Takes n bytes that a peek has shown from the connection.
bool consume(int sock, size_t n) {
    while (n > 0) {
        ssize_t r = recv(sock, g_sink, n, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Drops the line end owed by an over-long line when it is there; returns the
// bytes dropped. `avail` bytes of g_peek are valid.
size_t settle_pending_eol(size_t avail) {
    size_t drop = 0;
    if (g_pending_eol == PendingEol::CrOrLf) {
        if (g_peek[0] == '\n') {
            drop = 1;
        } else if (g_peek[0] == '\r') {
            if (avail >= 2 && g_peek[1] == '\n') {
                drop = 2;
            } else if (avail == 1) {
                g_pending_eol = PendingEol::Lf;
                return 1;
            }
        }
    } else if (g_pending_eol == PendingEol::Lf && g_peek[0] == '\n') {
        drop = 1;
    }
    g_pending_eol = PendingEol::None;
    return drop;
}

// Waits for control input within the inactivity time-out. False (with the
// reason noted for the session) when the master asked the session to end,
// the time-out passed (10060) or the wait failed.
bool wait_for_input(int sock) {
    const int w = vuza_wait_control(sock, control_timeout_ms());
    if (w > 0) return true;
    if (w == 0) {
        // Nothing within the inactivity time-out: the session's time-out.
        g_vuza.last_sock_rc = -1;
        g_vuza.control_error = KL_WSAETIMEDOUT;
        kl_set_sockerror(KL_WSAETIMEDOUT);
    } else if (w != -2) {
        note_receive_failure(errno);
    }
    return false;
}

// Copies len bytes of g_peek into the line, a CR stored as NUL.
void copy_line_text(char* out, size_t len) {
    for (size_t i = 0; i < len; ++i) out[i] = g_peek[i] == '\r' ? '\0' : g_peek[i];
}

// A full buffer ends the line; its line end, if it follows, is still part of
// it. A stored CR (cr_last) ended the text already; otherwise the line was
// cut unless its line end is the next thing in the connection.
void end_full_line(int sock, bool cr_last, VuzaLineInfo* li) {
    g_pending_eol = cr_last ? PendingEol::Lf : PendingEol::CrOrLf;
    li->cut = !cr_last;
    ssize_t more = recv(sock, g_peek, 2, MSG_PEEK | MSG_DONTWAIT);
    if (more > 0) {
        size_t drop = settle_pending_eol(static_cast<size_t>(more));
        if (drop && consume(sock, drop)) {
            li->bytes += drop;
            li->cut = false;
        }
    }
}

}  // namespace

int vuza_wait_control(int sock, long ms) {
    pollfd fds[2] = {{g_vuza.stop_fd, POLLIN, 0}, {sock, POLLIN, 0}};
    pollfd* first = g_vuza.stop_fd >= 0 ? fds : fds + 1;
    const nfds_t count = g_vuza.stop_fd >= 0 ? 2 : 1;
    const VuzaDeadline deadline(ms);
    for (;;) {
        const long left = deadline.left_ms();
        int r = poll(first, count, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (count == 2 && (fds[0].revents & POLLIN)) {
            g_vuza.stop_requested = true;
            return -2;
        }
        if (r > 0) return 1;
        if (ms >= 0) return 0;
    }
}

int vuza_read_line(int sock, char* buf, size_t size, VuzaLineInfo* info) {
    VuzaLineInfo local;
    VuzaLineInfo& li = info ? *info : local;
    li = VuzaLineInfo{};
    size_t n = 0;
    buf[0] = '\0';
    if (size < 2) return -1;
    if (size > VUZA_LINE_SIZE) size = VUZA_LINE_SIZE;
    for (;;) {
        if (!wait_for_input(sock)) {
            buf[0] = '\0';
            return -1;
        }
        // Look at what is there without taking it: only this line's bytes
        // are taken, whatever else the packet held.
        const size_t room = size - 1 - n;
        ssize_t got = recv(sock, g_peek, room + 2, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) {
            if (got < 0) {
                note_receive_failure(errno);
            } else {
                g_vuza.last_sock_rc = 0;
            }
            buf[0] = '\0';
            return static_cast<int>(got);
        }
        size_t avail = static_cast<size_t>(got);
        if (n == 0 && g_pending_eol != PendingEol::None) {
            size_t drop = settle_pending_eol(avail);
            if (drop) {
                if (consume(sock, drop)) li.bytes += drop;
                continue;
            }
        }
        const char* lf = static_cast<const char*>(std::memchr(g_peek, '\n', avail));
        if (lf) {
            size_t content = static_cast<size_t>(lf - g_peek);
            size_t text = content > 0 && g_peek[content - 1] == '\r' ? content - 1 : content;
            if (text <= room) {
                size_t copy = content <= room ? content : text;
                copy_line_text(buf + n, copy);
                n += copy;
                buf[n] = '\0';
                if (!consume(sock, content + 1)) continue;
                li.bytes += content + 1;
                return 1;
            }
        }
        // No line end yet, or the line does not fit: take what belongs to it.
        size_t take = (lf ? static_cast<size_t>(lf - g_peek) : avail);
        if (take > room) take = room;
        copy_line_text(buf + n, take);
        if (!consume(sock, take)) continue;
        n += take;
        li.bytes += take;
        buf[n] = '\0';
        if (n == size - 1) {
            end_full_line(sock, take > 0 && g_peek[take - 1] == '\r', &li);
            return 1;
        }
    }
}

int vuza_send_reply(int sock, const char* text) {
    size_t len = std::strlen(text);
    size_t off = 0;
    int rc = 0;
    const char* last = text;
    // The time-out bounds the whole reply, not each piece: a client that
    // takes a byte now and then must not hold the worker either.
    const VuzaDeadline deadline(control_timeout_ms());
    while (off < len) {
        last = text + off;
        rc = static_cast<int>(send(sock, text + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const long left = deadline.left_ms();
            pollfd p{sock, POLLOUT, 0};
            int r = left == 0 ? 0 : poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r == 0) errno = ETIMEDOUT;
        }
        if (rc < 0) {
            vuza_note_socket_result(-1);
            g_vuza.send_failed = true;
            break;
        }
        off += static_cast<size_t>(rc);
    }
    if (!g_quiet_reply) {
        char shown[VUZA_LINE_SIZE];
        cm_strlcpy(shown, last, sizeof shown);
        size_t n = std::strlen(shown);
        while (n && (shown[n - 1] == ' ' || shown[n - 1] == '\r' || shown[n - 1] == '\n')) shown[--n] = '\0';
        LogPrintf("SEND: [%s]", shown);
    }
    return rc < 0 ? -1 : rc;
}

void vuza_command_word(const char* line, char* word, size_t word_size, const char** arg) {
    // The first blank-separated word is the command; a line without one is NOOP.
    const char* p = line;
    while (*p == ' ') ++p;
    size_t wl = 0;
    while (p[wl] && p[wl] != ' ') ++wl;
    if (wl == 0) {
        cm_strlcpy(word, "NOOP", word_size);
    } else {
        cm_strlcpy(word, std::string_view(p, wl), word_size);
    }
    for (char* q = word; *q; ++q) *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
    if (!arg) return;
    // The argument starts one character after the word's length, counted from
    // the start of the line; an empty argument counts as none.
    *arg = nullptr;
    size_t off = wl + 1;
    if (wl > 0 && off < std::strlen(line)) *arg = line + off;
}

bool vuza_word_is_password(const char* word) {
    while (*word && std::isspace(static_cast<unsigned char>(*word))) ++word;
    return strncasecmp(word, "PASS", 4) == 0;
}

void vuza_dispatch_line(VUZA_THREAD_INFO* rec, char* line, char* reply_buf, size_t reply_size) {
    static char word[VUZA_LINE_SIZE];
    const char* arg = nullptr;
    vuza_command_word(line, word, sizeof word, &arg);
    const VuzaCommand* e = vuza_lookup_command(word);
    if (!g_quiet_reply) LogPrintf("VUZA: Command: %s", vuza_word_is_password(word) ? "PASS" : word);
    if (e->name) cm_copy_field(rec->command, e->name);
    VuzaCommandContext c{rec, e, arg, reply_buf, reply_size};
    reply_buf[0] = '\0';
    // The progress figures other sessions see cover one saveset transfer.
    const bool transfer = e->code == VuzaCmd::Stor || e->code == VuzaCmd::Retr;
    if (transfer) vuza_progress_begin(rec);
    execute(c);
    if (transfer) vuza_progress_end(rec);
}

namespace {

// Unknown lines beyond the first few are only counted in the log, so that
// a client sending junk cannot fill the disk.
constexpr unsigned kUnknownLogged = 10;
constexpr unsigned kUnknownLogEvery = 1000;
// Bytes of unrecognised or over-long lines a client may send before login.
constexpr size_t kJunkBeforeLogin = 64 * 1024;

struct InputAccount {
    unsigned unknown = 0;
    size_t junk = 0;
};

// Logs the received line (a password masked) and decides whether its
// handling is logged. Returns false when the session has sent too much junk.
bool account_line(const VUZA_THREAD_INFO* rec, const char* line, const VuzaLineInfo& li, InputAccount* acct) {
    static char word[VUZA_LINE_SIZE];
    vuza_command_word(line, word, sizeof word, nullptr);
    const bool known = vuza_lookup_command(word)->name != nullptr;
    g_quiet_reply = false;
    if (vuza_word_is_password(word)) {
        LogPrintf("RECV: [%s]", "PASS ******");
        // The password never reaches the log, whatever the level.
        LogPrintf("%l6 password argument = '%s'", "******");
    } else if (known) {
        LogPrintf("RECV: [%s]", line);
    } else {
        ++acct->unknown;
        if (acct->unknown <= kUnknownLogged) {
            LogPrintf("RECV: [%s]", line);
        } else {
            g_quiet_reply = true;
            if (acct->unknown % kUnknownLogEvery == 0)
                LogPrintf("%l1 VUZA: %u unrecognized lines received, only the first %u logged", acct->unknown,
                          kUnknownLogged);
        }
    }
    if (!rec->logged_in && (!known || li.cut)) {
        acct->junk += li.bytes;
        if (acct->junk > kJunkBeforeLogin) {
            LogPrintf("%l0 VUZA: %zu bytes of unrecognized input before login; closing the session", acct->junk);
            return false;
        }
    }
    return true;
}

}  // namespace

[[noreturn]] void vuza_command_loop() {
    VUZA_THREAD_INFO* rec = g_vuza.rec;
    static char line[VUZA_LINE_SIZE];
    static char reply_buf[VUZA_LINE_SIZE];
    int ctl = static_cast<int>(rec->control_socket);
    InputAccount acct;
    VuzaLineInfo li;
    std::memset(line, 0, sizeof line);
    std::memset(reply_buf, 0, sizeof reply_buf);
    int rc = vuza_read_line(ctl, line, sizeof line, &li);
    while (rc > 0) {
        if (!account_line(rec, line, li, &acct)) {
            g_quiet_reply = false;
            vuza_send_reply(ctl,
                            "421 Service not available, closing control connection. Too much unrecognized input.\r\n");
            vuza_shutdown(ShutdownReply::Normal);
        }
        vuza_dispatch_line(rec, line, reply_buf, sizeof reply_buf);
        if (!g_quiet_reply) LogPrintf("%l3 stpd:: just before sending message [%s]", reply_buf);
        if (vuza_send_reply(ctl, reply_buf) < 0) {
            char err[512];
            LogPrintf("%l0 VUZA: Cannot send datagram. Reason: %s",
                      GetErrorText(err, sizeof err, g_vuza.control_error));
            vuza_shutdown(ShutdownReply::SocketError);
        }
        g_quiet_reply = false;
        if (g_vuza.working_state == VUZA_WS_KMS_DATA_LOST) {
            LogPrintf("%l3 VUZA: Working state set to %d", g_vuza.working_state);
            vuza_shutdown(ShutdownReply::Normal);
        }
        std::memset(line, 0, sizeof line);
        std::memset(reply_buf, 0, sizeof reply_buf);
        rc = vuza_read_line(ctl, line, sizeof line, &li);
    }
    if (g_vuza.stop_requested) {
        // The service is stopping: the session ends between two commands.
        LogPrintf("%l1 VUZA: service stopping, closing the session");
        vuza_send_reply(ctl, "421 Service not available, closing control connection. Service is stopping.\r\n");
        vuza_shutdown(ShutdownReply::Normal);
    }
    if (g_vuza.last_sock_rc < 0 && g_vuza.control_error == KL_WSAETIMEDOUT) {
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
    LogPrintf("%l0 VUZA: recv() error. Reason %s", GetErrorText(err, sizeof err, g_vuza.control_error));
    vuza_shutdown(ShutdownReply::Normal);
}
