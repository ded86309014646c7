// PORT and EPRT: the data connection back to the client, and the facts about
// the client that the data connection checks addresses against.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "transfer/dataconn.h"
#include "worker/commands.h"
#include "worker/worker.h"

namespace {

int socket_family(int sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        LogPrintf("%l0 error getsockname() failed with %d", kl_sockerror_from_errno(errno, false));
        return AF_UNSPEC;
    }
    LogPrintf("%l6 GetSocketFamily() returns %hu", static_cast<unsigned short>(ss.ss_family));
    return ss.ss_family;
}

}  // namespace

void vuza_set_data_context(VUZA_THREAD_INFO* rec) {
    DataConnContext ctx;
    ctx.listen_port = g_vuza.hdr->listen_port;
    ctx.ipv6_disabled = g_vuza.hdr->ipv6_disabled != 0;
    socklen_t len = sizeof ctx.control_peer;
    if (getpeername(static_cast<int>(rec->control_socket), reinterpret_cast<sockaddr*>(&ctx.control_peer), &len) != 0)
        ctx.control_peer.ss_family = AF_UNSPEC;
    if (g_vuza.client_data_addr) {
        ctx.have_client_addr = true;
        std::memcpy(&ctx.client_addr, g_vuza.client_data_addr->ai_addr,
                    std::min<size_t>(g_vuza.client_data_addr->ai_addrlen, sizeof ctx.client_addr));
    }
    // The addresses the client's own host name resolves to may receive data too.
    char host[512];
    cm_copy_field(host, rec->client_name);
    if (char* semi = std::strchr(host, ';')) *semi = '\0';
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (host[0] && getaddrinfo(host, nullptr, &hints, &res) == 0) {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            sockaddr_storage ss{};
            std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
            ctx.client_host_addrs.push_back(ss);
        }
        freeaddrinfo(res);
    }
    char ini[1024], value[64];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Thread", "ALLOW_FOREIGN_DATA_ADDRESS", "FALSE", value, sizeof value);
    ctx.allow_foreign = std::strcmp(value, "TRUE") == 0;
    DataConnSetContext(ctx);
}

namespace {

// What the control connection says while a data connect waits.
enum class ControlInput { None, Other, Stop };

// Looks at the first queued control line without taking it: QUIT, ABOR or
// a closed connection end the connect; the line stays queued either way,
// so it gets its own reply afterwards.
ControlInput peek_control(int ctl) {
    char head[64];
    ssize_t n = recv(ctl, head, sizeof head - 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return ControlInput::Stop;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ControlInput::None : ControlInput::Stop;
    head[n] = '\0';
    head[std::strcspn(head, "\r\n")] = '\0';  // the line as the line reader hands it over
    char word[16];
    vuza_command_word(head, word, sizeof word, nullptr);
    if (std::strcmp(word, "QUIT") == 0 || std::strcmp(word, "ABOR") == 0) return ControlInput::Stop;
    return ControlInput::Other;
}

// DataConnWatch::wait for the worker: the fd, the control connection and
// the stop request of the master, for at most ms.
int watch_control(void* ctx, int fd, long ms) {
    const int ctl = *static_cast<const int*>(ctx);
    const VuzaDeadline deadline(ms);
    bool queued = false;  // a line that is not for us waits: look again in steps
    for (;;) {
        long left = deadline.left_ms();
        if (left == 0) return 0;
        constexpr long kStepMs = 100;
        if (queued && (left < 0 || left > kStepMs)) left = kStepMs;
        pollfd fds[3];
        nfds_t n = 0;
        const int stop_at = g_vuza.stop_fd >= 0 ? static_cast<int>(n) : -1;
        if (g_vuza.stop_fd >= 0) fds[n++] = {g_vuza.stop_fd, POLLIN, 0};
        const int ctl_at = !queued ? static_cast<int>(n) : -1;
        if (!queued) fds[n++] = {ctl, POLLIN, 0};
        const int fd_at = fd >= 0 ? static_cast<int>(n) : -1;
        if (fd >= 0) fds[n++] = {fd, POLLOUT, 0};
        int r = poll(fds, n, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (stop_at >= 0 && (fds[stop_at].revents & POLLIN)) return -1;
        if (fd_at >= 0 && fds[fd_at].revents) return 1;
        if (queued || (ctl_at >= 0 && fds[ctl_at].revents)) {
            ControlInput in = peek_control(ctl);
            if (in == ControlInput::Stop) return -1;
            queued = in == ControlInput::Other;
        }
    }
}

}  // namespace

void vuza_cmd_port(VuzaCommandContext& c) {
    VUZA_THREAD_INFO* rec = c.rec;
    // A new PORT replaces the data connection: the earlier one is closed
    // whatever this one brings, so a failed PORT leaves none behind.
    if (rec->data_socket != 0 && rec->data_socket != -1) {
        LogPrintf("%l3 VUZA:: Closing earlier DATA connection before %s", c.entry->name);
        CloseDataSocket(static_cast<int>(rec->data_socket));
        rec->data_socket = 0;
    }
    if (!c.arg) {
        cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
        return;
    }
    int ctl = static_cast<int>(rec->control_socket);
    char err[1024] = "";
    DataConnWatch watch;
    watch.wait = watch_control;
    watch.ctx = &ctl;
    watch.limit_s = rec->data_timeout;
    int sock = vuza_port(c.arg, DataConnGetContext(), socket_family(ctl), err, sizeof err, &watch);
    if (sock < 0) {
        if (!err[0]) kl_sockerror_text(err, sizeof err);
        LogPrintf("%l0 VUZA: Socket not valid. Reason: %s", err);
        cm_snprintf(c.reply, c.reply_size, "425 Can't open data connection. %s\r\n", err);
        return;
    }
    rec->data_socket = sock;
    cm_snprintf(c.reply, c.reply_size, VUZA_OK200, c.entry->name);
    if (rec->data_timeout > 0) {
        timeval tv{rec->data_timeout, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}
