/*
 * Sends one readiness datagram to the socket named in $NOTIFY_SOCKET and reports whether all of it
 * went out.
 */
#include "common/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

int cm_notify_ready() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t len = std::strlen(name);
    if (len >= sizeof sa.sun_path) return 0;
    std::memcpy(sa.sun_path, name, len);
    // A leading '@' names an abstract socket, whose address starts with a NUL byte instead.
    if (name[0] == '@') sa.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    static const char kReady[] = "READY=1";
    // The address length covers only the name's bytes, so an abstract name gets no trailing NUL.
    ssize_t n = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
    // A short send counts as failure.
    return n == static_cast<ssize_t>(sizeof kReady - 1) ? 1 : 0;
}
