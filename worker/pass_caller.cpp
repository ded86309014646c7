// Password-service client: connect, send the login message, read the answer.
#include "worker/pass_caller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/common.h"
#include "platform/platform.h"

namespace {

constexpr long kReadTimeoutMs = 60000;  // a service that hangs must not hold every login

// The text of a fixed field that may lack its terminator.
template <size_t N>
std::string_view field_text(const char (&f)[N]) {
    // strnlen stops at N, so a field that fills all N bytes without a terminator gives N
    // characters and nothing past the array is read.
    return std::string_view(f, strnlen(f, N));
}

void deny(char* reply, size_t size, const char* reason) {
    cm_snprintf(reply, size, "530 Access is denied. %s\r\n", reason);
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A zero timeval would mean no send time-out at all, so a deadline that has already passed is
// raised to 1 ms. For example, 1500 ms becomes {1 s, 500000 µs}.
void set_send_timeout(int fd, long ms) {
    if (ms < 1) ms = 1;
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int vuza_pass_pipe_path(char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    char ini[1024];
    char dir[1024];
    cm_vuza_ini_path(ini, sizeof ini);
    if (!ini[0]) return 0;
    cm_profile_string(ini, "VUZA_Server", "RuntimeDir", "", dir, sizeof dir);
    if (!dir[0]) return 0;
    // Trailing slashes are dropped but a lone "/" is kept, so "/run/vuza//" becomes "/run/vuza".
    size_t n = std::strlen(dir);
    while (n > 1 && dir[n - 1] == '/') dir[--n] = '\0';
    char path[sizeof(sockaddr_un::sun_path)];
    // Any count other than dir length + 1 + name length means the text was cut at the size of
    // sun_path. For example, "/run/vuza" gives 9 + 1 + 9 = 19. A cut path is refused instead of
    // being used.
    if (cm_snprintf(path, sizeof path, "%s/%s", dir, PASS_PIPE_NAME) != n + 1 + std::strlen(PASS_PIPE_NAME)) return 0;
    // A caller buffer too small for the whole path gets "" rather than a partial path.
    if (cm_strlcpy(out, path, size) >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int ConnectToPassPipe(const char* pipe_name, int timeout_s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!pipe_name || !*pipe_name ||
        cm_strlcpy(addr.sun_path, pipe_name, sizeof addr.sun_path) >= sizeof addr.sun_path) {
        LogPrintf("%l0 kl_passd pipe is not opened.");
        return PASS_PIPE_NOT_THERE;
    }
    // The limit is the wait "pass_pipe_busy", with timeout_s as its default. PASS_PIPE_TIMEOUT_S
    // gives 10000 ms.
    const long limit_ms = cm_wait_ms("pass_pipe_busy", static_cast<long>(timeout_s) * 1000);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Each attempt uses a fresh socket. After a failed connect the old one is closed, because
        // its state can no longer be relied on.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            char err[512];
            LogPrintf("%l0 ConnectToPassPipe:: cannot create a socket: %s", GetErrorText(err, sizeof err, errno));
            return PASS_PIPE_NO_SOCKET;
        }
        // A full queue makes connect wait (up to the send time-out) until the
        // service takes a connection, so the retry costs no busy loop.
        set_send_timeout(fd, limit_ms - elapsed_ms(start));
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // The reply wait is bounded separately in ReadFromPassPipe.
            set_send_timeout(fd, cm_wait_ms("pass_pipe_read", kReadTimeoutMs));
            LogPrintf("%l6 ConnectToPassPipe:: Connection to kl_passd established");
            return fd;
        }
        int err = errno;
        close(fd);
        // Only EAGAIN (a full queue) and EINTR are retried. Any other error means no service
        // listens at the path.
        if (err != EAGAIN && err != EINTR) {
            char text[512];
            LogPrintf("%l0 kl_passd pipe is not opened.");
            LogPrintf("%l4 ConnectToPassPipe:: %s: %s", pipe_name, GetErrorText(text, sizeof text, err));
            return PASS_PIPE_NOT_THERE;
        }
        // The time limit is checked only after a failure that can be retried, so a connect that
        // succeeds late still counts.
        if (elapsed_ms(start) > limit_ms) {
            LogPrintf("%l0 ConnectToPassPipe:: kl_passd is currently busy (timeout expired)");
            return PASS_PIPE_BUSY;
        }
    }
}

int WriteToPassPipe(int fd, const void* msg, size_t len) {
    if (int err = plat_send_all(fd, msg, len, nullptr)) {
        char text[512];
        LogPrintf("%l0 WriteToPassPipe:: %s", GetErrorText(text, sizeof text, err));
        return -1;
    }
    return 0;
}

int ReadFromPassPipe(int fd, void* msg, size_t len, size_t* got) {
    LogPrintf("%l3 ReadFromPassPipe:: Calling ReadFile");
    char* p = static_cast<char*>(msg);
    size_t off = 0;
    const int wait_ms = static_cast<int>(cm_wait_ms("pass_pipe_read", kReadTimeoutMs));
    while (off < len) {
        pollfd pfd{fd, POLLIN, 0};
        // Each poll may wait the full time, so a service that sends its answer in small pieces can
        // take longer than wait_ms in total.
        int pr = poll(&pfd, 1, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            LogPrintf("%l0 ReadFromPassPipe:: no answer from kl_passd within %d ms", wait_ms);
            break;
        }
        if (pr < 0) break;
        ssize_t n = recv(fd, p + off, len - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) {
                char err[512];
                LogPrintf("%l0 ReadFromPassPipe:: %s", GetErrorText(err, sizeof err, errno));
            }
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (got) *got = off;
    // A short read still returns 0. The caller judges the answer by its status field, which stays
    // 0 (refused) when it was not received.
    return off > 0 ? 0 : -1;
}

void DisconnectFromPassPipe(int fd) {
    if (fd >= 0) close(fd);
    LogPrintf("%l6 DisconnectFromPassPipe:: done");
}

int vuza_pass_reply(const PASS_PIPE_MSG* msg, char* reply, size_t reply_size) {
    std::string_view text = field_text(msg->reply);
    cm_strlcpy(reply, text, reply_size);
    // An accepted login passes the service's text on unchanged, without the line-end repair below.
    if (msg->status == 1) return 0;
    if (text.empty()) {
        deny(reply, reply_size, "");
    } else if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") {
        // The client reads replies line by line; one without its end would
        // leave it waiting.
        size_t n = std::strlen(reply);
        while (n && (reply[n - 1] == '\r' || reply[n - 1] == '\n')) reply[--n] = '\0';
        // Trailing CR and LF are removed first, then the text is cut to leave room for "\r\n" and
        // the terminator. With reply_size 10 and a 12-character text, strlcpy keeps 9, n becomes
        // 7, and the result is 7 + 2 characters plus NUL.
        if (n + 3 > reply_size) n = reply_size > 3 ? reply_size - 3 : 0;
        reply[n] = '\0';
        cm_strlcat(reply, "\r\n", reply_size);
    }
    return -1;
}

int call_pass_api(const VUZA_THREAD_INFO* rec, const char* password, char* reply, size_t reply_size) {
    // Value-initialisation zeroes the message, so fields the service never sends stay empty and
    // status stays 0.
    std::unique_ptr<PASS_PIPE_MSG> msg(new (std::nothrow) PASS_PIPE_MSG{});
    if (!msg) {
        deny(reply, reply_size, "Calloc failed.");
        return -1;
    }
    char path[sizeof(sockaddr_un::sun_path)];
    // A missing path is only logged here. path is then "", and the connect step below turns that
    // into PASS_PIPE_NOT_THERE.
    if (!vuza_pass_pipe_path(path, sizeof path))
        LogPrintf("%l0 call_pass_api:: no usable RuntimeDir in [VUZA_Server] of the service ini file");
    int fd = path[0] ? ConnectToPassPipe(path, PASS_PIPE_TIMEOUT_S) : PASS_PIPE_NOT_THERE;
    if (fd < 0) {
        deny(reply, reply_size, "Connect to pass pipe failed.");
        return -1;
    }
    cm_copy_field(msg->user, field_text(rec->user));
    cm_copy_field(msg->password, password ? password : "");
    cm_copy_field(msg->client_name, field_text(rec->client_name));
    cm_copy_field(msg->client_ip, field_text(rec->client_ip));
    LogPrintf("%l4 call_pass_api:: User [%s], password [%s], client [%s], IP [%s]", msg->user, "******",
              msg->client_name, msg->client_ip);

    int result = -1;
    // The full message size is sent, including the zeroed reply fields.
    if (WriteToPassPipe(fd, msg.get(), PASS_PIPE_MSG_SIZE) != 0) {
        deny(reply, reply_size, "Send command to pass pipe failed.");
    } else {
        // The password is not needed any more; the answer overwrites the rest.
        explicit_bzero(msg->password, sizeof msg->password);
        size_t got = 0;
        // The read result is not checked. Whatever arrived, or the zeroed remainder, is judged by
        // vuza_pass_reply.
        ReadFromPassPipe(fd, msg.get(), PASS_PIPE_MSG_SIZE, &got);
        result = vuza_pass_reply(msg.get(), reply, reply_size);
    }
    // The whole message, reply text included, is wiped before it is freed.
    explicit_bzero(msg.get(), sizeof *msg);
    DisconnectFromPassPipe(fd);
    return result;
}
