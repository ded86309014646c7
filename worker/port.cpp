// PORT and EPRT: the data connection back to the client, and the facts about
// the client that the data connection checks addresses against.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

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

void vuza_cmd_port(VuzaCommandContext& c) {
    if (!c.arg) {
        cm_strlcpy(c.reply, VUZA_SYNTAX, c.reply_size);
        return;
    }
    VUZA_THREAD_INFO* rec = c.rec;
    int ctl = static_cast<int>(rec->control_socket);
    char err[1024] = "";
    int sock = vuza_port(c.arg, DataConnGetContext(), socket_family(ctl), err, sizeof err);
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
