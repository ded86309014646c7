// kl_passd: the password service. Serves the login message on the socket
// PIPE_PASS of the service's runtime directory, one request at a time, and
// checks user and password against a file of salted slow hashes. Also adds,
// changes and removes users of that file.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/cli.h"
#include "common/common.h"
#include "common/notify.h"
#include "platform/platform.h"
#include "tools/passd/passwd_store.h"
#include "worker/pass_caller.h"

namespace {

// Default for cm_wait_ms("passd_io"), whose result becomes both the receive and the send timeout
// of each connection.
constexpr long kIoTimeoutMs = 5000;  // a client that sends nothing must not hold the service
constexpr int kBacklog = 16;
// The reason is appended to the refusal line, e.g. "530 Login incorrect. Invalid request.\r\n".
constexpr const char* kRefused = "530 Login incorrect. %s\r\n";

// Set by on_signal and read by the serve loop; TERM and INT are only unblocked inside ppoll, so
// the flag is checked right after the wait they interrupt.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char* kHelp =
    "Usage:\n"
    "  kl_passd --passwd-file FILE [--config VUZA_INI | --socket PATH]\n"
    "      Serves logins on <RuntimeDir>/PIPE_PASS of the service ini file (or PATH)\n"
    "      until stopped with SIGTERM or SIGINT.\n"
    "  kl_passd --passwd-file FILE --set-user NAME [--password-env VAR | --random-password]\n"
    "           [--if-missing] [--iterations N]\n"
    "      Adds NAME or changes its password: read from the first line of standard\n"
    "      input, from environment variable VAR, or made up and printed once.\n"
    "      --if-missing leaves an existing user unchanged.\n"
    "  kl_passd --passwd-file FILE --delete-user NAME\n"
    "  kl_passd --help | --version\n";

using Fd = PlatFd;

// A user name from a request, safe to put into a log line.
std::string printable(const char* text, size_t max) {
    std::string out;
    // Stops at max or at the first null, so a field without a terminator is read only within its
    // buffer; bytes below space and 0x7f become '?', bytes above 0x7f are kept.
    for (size_t i = 0; i < max && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += c < ' ' || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return out;
}

bool read_all(int fd, void* buf, size_t len, size_t* got) {
    // True only when all len bytes arrived; got keeps the partial count for the log line.
    return plat_read_full(fd, buf, len, got) == 0 && *got == len;
}

bool write_all(int fd, const void* buf, size_t len) { return plat_send_all(fd, buf, len, nullptr) == 0; }

// Only the service's own account (or its group, or root) may ask.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials of the connecting process; when they cannot be read the
    // peer is refused. The gid test compares the peer's primary group with this process's
    // effective group.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0 || cred.gid == getegid();
}

// Answers one request in place.
void answer(PASS_PIPE_MSG* msg, const std::string& passwd_file) {
    const size_t user_len = strnlen(msg->user, sizeof msg->user);
    const size_t pass_len = strnlen(msg->password, sizeof msg->password);
    const std::string user = printable(msg->user, sizeof msg->user);
    const std::string client = printable(msg->client_name, sizeof msg->client_name);
    const std::string ip = printable(msg->client_ip, sizeof msg->client_ip);
    std::string reason;
    passd::Check check = passd::Check::Refused;
    // A length equal to the field size means the field has no terminating null; such requests, and
    // an empty user or password, are refused without reading the password file.
    if (user_len == sizeof msg->user || pass_len == sizeof msg->password || user_len == 0 || pass_len == 0) {
        reason = "Invalid request.";
    } else {
        std::string err;
        // The password goes by pointer and length, so it is never copied into a std::string here.
        check = passd::check_password(passwd_file, std::string(msg->user, user_len), msg->password, pass_len, &err);
        // File errors are logged with their details while the client only sees a generic reason.
        if (check == passd::Check::FileError) {
            LogPrintf("%l0 kl_passd: %s", err.c_str());
            reason = "Password service error.";
        } else if (check == passd::Check::Refused) {
            reason = "Unknown user or wrong password.";
        }
    }
    // The same buffer is sent back as the answer, so the password is wiped from it first; reply is
    // cleared so an accepted answer carries an empty reply.
    std::memset(msg->password, 0, sizeof msg->password);
    std::memset(msg->reply, 0, sizeof msg->reply);
    if (check == passd::Check::Accepted) {
        // status 1 means accepted; 0 means refused, with the 530 line in reply.
        msg->status = 1;
        LogPrintf("kl_passd: login of user [%s] from [%s] IP [%s] accepted", user.c_str(), client.c_str(), ip.c_str());
    } else {
        msg->status = 0;
        cm_snprintf(msg->reply, sizeof msg->reply, kRefused, reason.c_str());
        LogPrintf("%l1 kl_passd: login of user [%s] from [%s] IP [%s] refused: %s", user.c_str(), client.c_str(),
                  ip.c_str(), reason.c_str());
    }
}

void serve_one(int fd, const std::string& passwd_file) {
    // Credentials are checked before any byte is read, so another account gets no answer at all.
    if (!peer_allowed(fd)) {
        LogPrintf("%l0 kl_passd: connection of another account refused");
        return;
    }
    long ms = cm_wait_ms("passd_io", kIoTimeoutMs);
    // Splits ms into seconds and microseconds: 5000 gives {5, 0}, 1500 gives {1, 500000}. Without
    // the timeouts a silent client would block the one-at-a-time loop indefinitely.
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    PASS_PIPE_MSG msg{};
    size_t got = 0;
    // The request is a fixed-size PASS_PIPE_MSG; a short one is logged and dropped without an
    // answer.
    if (!read_all(fd, &msg, sizeof msg, &got)) {
        LogPrintf("%l1 kl_passd: incomplete request (%u of %u bytes)", static_cast<unsigned>(got),
                  static_cast<unsigned>(sizeof msg));
        // explicit_bzero is not removed by the optimizer, so the password does not stay in this
        // stack copy.
        explicit_bzero(&msg, sizeof msg);
        return;
    }
    answer(&msg, passwd_file);
    if (!write_all(fd, &msg, sizeof msg)) LogPrintf("%l1 kl_passd: the answer could not be sent");
    explicit_bzero(&msg, sizeof msg);
}

// Binds the listening socket at path, owner and group only. -1 on failure.
int listen_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path also needs room for the null, so a path of sizeof sun_path characters or more is
    // refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "kl_passd: socket path is empty or too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The parent directory is everything before the last '/', e.g. /run/kl/PIPE_PASS gives
    // /run/kl; mkdir creates only that last level, mode 0750, and accepts one that exists.
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "kl_passd: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    // Access for other accounts is only warned about; peer_allowed still limits who is answered.
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IRWXO))
        std::fprintf(stderr, "kl_passd: warning: %s is open to other accounts\n", dir.c_str());
    // An existing path must be a socket. If a connect to it succeeds another server is live and
    // this one gives up; otherwise the stale socket is removed so bind can succeed.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "kl_passd: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::fprintf(stderr, "kl_passd: another kl_passd serves %s\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());  // left behind by a service that ended
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "kl_passd: socket: %s\n", std::strerror(errno));
        return -1;
    }
    // With umask 0117 the socket file is created with no execute bits and no access for others;
    // the umask is process-wide, so it is restored at once, and chmod then sets exactly 0660.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    // Any failure of bind, chmod or listen closes the socket; errno is that of the failing call.
    if (rc != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, kBacklog) != 0) {
        std::fprintf(stderr, "kl_passd: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int serve(const std::string& socket_path, const std::string& passwd_file) {
    // Only a warning: the service starts even when the password file cannot be read now.
    if (access(passwd_file.c_str(), R_OK) != 0)
        std::fprintf(stderr, "kl_passd: warning: %s cannot be read (%s); every login is refused\n", passwd_file.c_str(),
                     std::strerror(errno));
    char err[1024] = "";
    if (OpenLog("passd", false, err, sizeof err) != 0)
        std::fprintf(stderr, "kl_passd: no log file (%s); messages go to standard error\n", err);

    // The stop signals are only let through while waiting for a connection.
    sigset_t stop_set, during_wait;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    // Blocks TERM and INT and keeps the previous mask minus those two in during_wait, which ppoll
    // installs only for the wait: a stop signal never interrupts a request in progress, and one
    // arriving between the g_stop check and the wait is delivered inside ppoll instead of being
    // lost.
    sigprocmask(SIG_BLOCK, &stop_set, &during_wait);
    sigdelset(&during_wait, SIGTERM);
    sigdelset(&during_wait, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A client that disconnects before the answer makes the send fail instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    int lfd = listen_at(socket_path);
    if (lfd < 0) {
        CloseLog();
        return 1;
    }
    LogPrintf("kl_passd: listening on %s", socket_path.c_str());
    std::printf("kl_passd: listening on %s\n", socket_path.c_str());
    std::fflush(stdout);
    // Readiness is signalled only after the socket listens, so clients started after it can
    // connect.
    cm_notify_ready();

    while (!g_stop) {
        pollfd pfd{lfd, POLLIN, 0};
        // No timeout: the loop wakes only for a connection or a stop signal, whose EINTR leads
        // back to the g_stop check.
        int pr = ppoll(&pfd, 1, nullptr, &during_wait);
        if (pr < 0) {
            if (errno == EINTR) continue;
            LogPrintf("%l0 kl_passd: poll: %s", std::strerror(errno));
            break;
        }
        Fd conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped and the loop waits again.
        if (conn.get() < 0) continue;
        // Requests are served strictly one after another; further connections wait in the backlog
        // of kBacklog.
        serve_one(conn.get(), passwd_file);
    }
    close(lfd);
    // Remove the socket only when it is still ours.
    struct stat now;
    // Unlinks the path only while it is still a socket, so anything else put there meanwhile is
    // left alone.
    if (stat(socket_path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode)) unlink(socket_path.c_str());
    LogPrintf("kl_passd: stopped");
    CloseLog();
    return 0;
}

// The first line of standard input, without echo on a terminal.
bool read_password_line(std::string* out) {
    bool tty = isatty(STDIN_FILENO);
    termios saved{};
    // On a terminal echo is off for the one line and the saved settings are restored after it;
    // TCSAFLUSH discards input typed before the prompt.
    if (tty) {
        std::fprintf(stderr, "Password: ");
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // A trailing '\r' from a CRLF line is dropped; an empty line still counts as read.
    if (ok && !out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

// The socket path: --socket, else <RuntimeDir>/PIPE_PASS of the ini file.
std::string socket_path_of(const std::string& config, const std::string& socket) {
    if (!socket.empty()) return socket;
    // --config reaches the lookup through KL_VUZA_INI, overriding any inherited value; a given
    // --socket wins over both.
    if (!config.empty()) setenv("KL_VUZA_INI", config.c_str(), 1);
    // Sized like sun_path, the largest path a Unix socket address can hold.
    char path[sizeof(sockaddr_un::sun_path)];
    if (!vuza_pass_pipe_path(path, sizeof path)) return "";
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    std::string passwd_file, config, socket, set_user, delete_name, password_env;
    bool random = false, if_missing = false;
    int iterations = passd::kDefaultIterations;
    if (int rc = cm_cli_standard(argc, argv, "kl_passd", kHelp); rc >= 0) return rc;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and advances i so the value is not parsed as an option; a
        // missing value ends the program with code 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kl_passd: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--passwd-file")
            passwd_file = next();
        else if (a == "--config")
            config = next();
        else if (a == "--socket")
            socket = next();
        else if (a == "--set-user")
            set_user = next();
        else if (a == "--delete-user")
            delete_name = next();
        else if (a == "--password-env")
            password_env = next();
        else if (a == "--random-password")
            random = true;
        else if (a == "--if-missing")
            if_missing = true;
        else if (a == "--iterations") {
            std::string v = next();
            // At most 9 digits keeps atoi inside int (999999999 at most); anything else, e.g.
            // "10x" or an empty value, becomes -1 and is passed on to set_password.
            iterations = v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos && !v.empty()
                             ? std::atoi(v.c_str())
                             : -1;
        } else {
            // A word that is no option is not echoed: it may be a password
            // someone tried to give on the command line.
            if (a[0] == '-') return cm_cli_usage_error("kl_passd", "unknown option", a.c_str());
            return cm_cli_usage_error("kl_passd", "unexpected argument (a password is never given on the command line)",
                                      "");
        }
    }
    // The mode is chosen below in order: delete, set, else serve; the two user modes exclude each
    // other.
    if (passwd_file.empty()) return cm_cli_usage_error("kl_passd", "--passwd-file FILE is missing", "");
    if (!set_user.empty() && !delete_name.empty())
        return cm_cli_usage_error("kl_passd", "--set-user and --delete-user exclude each other", "");
    if (random && !password_env.empty())
        return cm_cli_usage_error("kl_passd", "--random-password and --password-env exclude each other", "");
    std::string err;
    if (!delete_name.empty()) {
        if (!passd::delete_user(passwd_file, delete_name, &err)) {
            std::fprintf(stderr, "kl_passd: %s\n", err.c_str());
            return 1;
        }
        std::printf("kl_passd: user %s removed\n", delete_name.c_str());
        return 0;
    }
    if (!set_user.empty()) {
        // The name is checked before any password is read or made up.
        if (!passd::valid_user_name(set_user)) {
            std::fprintf(stderr, "kl_passd: invalid user name (1 to 15 printable characters, no ':' or blank)\n");
            return 1;
        }
        std::string password;
        if (random) {
            password = passd::random_password(16);
        } else if (!password_env.empty()) {
            const char* v = std::getenv(password_env.c_str());
            // An unset or empty variable is refused rather than used as an empty password.
            if (!v || !*v) {
                std::fprintf(stderr, "kl_passd: environment variable %s is not set\n", password_env.c_str());
                return 1;
            }
            password = v;
        } else if (!read_password_line(&password)) {
            std::fprintf(stderr, "kl_passd: no password on standard input\n");
            return 1;
        }
        bool existed = false;
        // With --if-missing an existing user is left unchanged and existed reports it; the int
        // result is used as a success flag.
        int ok = passd::set_password(passwd_file, set_user, password, iterations, if_missing, &existed, &err);
        if (!ok) {
            std::fprintf(stderr, "kl_passd: %s\n", err.c_str());
            return 1;
        }
        // A made-up password is printed only when it was actually stored, and only this once.
        if (existed) {
            std::printf("kl_passd: user %s exists; password unchanged\n", set_user.c_str());
        } else if (random) {
            std::printf("kl_passd: password of user %s: %s\n", set_user.c_str(), password.c_str());
        } else {
            std::printf("kl_passd: password of user %s set\n", set_user.c_str());
        }
        // Clears the password's characters before the program exits.
        explicit_bzero(password.data(), password.size());
        return 0;
    }
    std::string path = socket_path_of(config, socket);
    if (path.empty()) {
        std::fprintf(stderr, "kl_passd: no socket path: give --socket or a service ini file with RuntimeDir\n");
        // The same exit code as an option given without its value.
        return 2;
    }
    return serve(path, passwd_file);
}
