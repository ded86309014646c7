// Data connection set-up: socket error numbers, the process context, PORT
// and EPRT parsing, the data-address rule, the connect back to the client
// and the socket options of data sockets.
#include "transfer/dataconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"
#include "common/timing.h"
#include "platform/platform.h"

// ---------------------------------------------------------- socket errors

namespace {
// Per thread, so the socket error of one connection's thread is not overwritten by another's; the
// functions below read and set it.
thread_local int t_last_sock_error = 0;
}  // namespace

int kl_sockerror() { return t_last_sock_error; }

// Stores a Windows-style code as given, without any errno mapping.
void kl_set_sockerror(int wsa) { t_last_sock_error = wsa; }

// Maps errno to a Windows-style code, stores it as the thread's last error and returns it; receive
// only changes how EAGAIN and EWOULDBLOCK are read.
int kl_sockerror_from_errno(int err, bool receive) {
    int wsa;
    if (receive && (err == EAGAIN || err == EWOULDBLOCK)) {
        // SO_RCVTIMEO expired: Windows reports a receive time-out.
        wsa = KL_WSAETIMEDOUT;
    } else {
        wsa = plat_wsa_from_errno(err);
    }
    t_last_sock_error = wsa;
    return wsa;
}

// Renders the thread's last socket error, not errno, into buf.
const char* kl_sockerror_text(char* buf, size_t size) { return GetErrorText(buf, size, t_last_sock_error); }

// ------------------------------------------------------- process context

namespace {
// A function-local static is built on first use, so a context exists even before any caller sets
// one.
DataConnContext& context_storage() {
    static DataConnContext ctx;
    return ctx;
}
}  // namespace

// Copies the whole context; a reference taken earlier from DataConnGetContext sees the new values.
void DataConnSetContext(const DataConnContext& ctx) { context_storage() = ctx; }

const DataConnContext& DataConnGetContext() { return context_storage(); }

// ---------------------------------------------------------- data address

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal number of 1..max_digits digits, at most max_value.
bool parse_decimal(std::string_view s, size_t max_digits, unsigned max_value, unsigned* out) {
    // Callers pass 3 or 5 digits, which keeps v far below the unsigned limit. Leading zeros count
    // as digits: "007" reads as 7, while "0255" fails with three digits allowed.
    if (s.empty() || s.size() > max_digits) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max_value) return false;
    *out = v;
    return true;
}

// strnlen stops after KL_DATA_ARG_MAX + 1 characters, so the length test reads no further than
// that.
bool argument_usable(const char* argument, const char* what, char* errbuf, size_t errbuf_size) {
    if (!argument || !*argument) {
        cm_set_error(errbuf, errbuf_size, "Missing %s argument.", what);
        return false;
    }
    if (strnlen(argument, KL_DATA_ARG_MAX + 1) > KL_DATA_ARG_MAX) {
        cm_set_error(errbuf, errbuf_size, "%s argument too long.", what);
        return false;
    }
    return true;
}

}  // namespace

int GetIpAndPort(const char* argument, char* ip_out, size_t ip_size, unsigned char port_bytes[2], uint16_t* port,
                 char* errbuf, size_t errbuf_size) {
    if (!argument_usable(argument, "PORT", errbuf, errbuf_size)) return -1;
    LogPrintf("GetIpAndPort: argument [%s]", argument);
    const std::string_view arg(argument);
    // The two last commas split off the port bytes and the address is parsed from what is left:
    // "10,0,0,5,19,137" gives the address "10,0,0,5" and the port bytes 19 and 137.
    const size_t last = arg.rfind(',');
    // The last == 0 test keeps last - 1 from wrapping to npos, where rfind would search the whole
    // text and find the same comma again.
    const size_t second =
        (last == std::string_view::npos || last == 0) ? std::string_view::npos : arg.rfind(',', last - 1);
    if (second == std::string_view::npos) {
        cm_set_error(errbuf, errbuf_size, "Invalid PORT argument: six numbers separated by commas expected.");
        return -1;
    }
    // The address: four numbers before the second comma from the end.
    unsigned h[4];
    std::string_view rest = arg.substr(0, second);
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        const std::string_view field = rest.substr(0, comma);
        // The first three fields must end at a comma and the fourth must not: "1,2,3,4,5,6,7"
        // fails at the fourth field, and three address numbers fail at the third. Blanks around
        // each number are allowed, as in "10, 0, 0, 5".
        if (!parse_decimal(trim_blanks(field), 3, 255, &h[i]) || (i < 3) == (comma == std::string_view::npos)) {
            cm_set_error(errbuf, errbuf_size, "Invalid PORT argument: the address is not four numbers 0-255.");
            return -1;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    unsigned p1, p2;
    if (!parse_decimal(trim_blanks(arg.substr(second + 1, last - second - 1)), 3, 255, &p1) ||
        !parse_decimal(trim_blanks(arg.substr(last + 1)), 3, 255, &p2)) {
        cm_set_error(errbuf, errbuf_size, "Invalid PORT argument: the port bytes are not numbers 0-255.");
        return -1;
    }
    // High byte first: 19 and 137 give 19 * 256 + 137 = 5001.
    const unsigned value = p1 * 256 + p2;
    if (value == 0) {
        cm_set_error(errbuf, errbuf_size, "Invalid PORT argument: port 0.");
        return -1;
    }
    char ip[16];  // "255.255.255.255" + 1
    cm_snprintf(ip, sizeof ip, "%u.%u.%u.%u", h[0], h[1], h[2], h[3]);
    // Every output is optional and is written only after the whole argument has parsed.
    if (ip_out) cm_strlcpy(ip_out, ip, ip_size);
    if (port_bytes) {
        port_bytes[0] = static_cast<unsigned char>(p1);
        port_bytes[1] = static_cast<unsigned char>(p2);
    }
    if (port) *port = static_cast<uint16_t>(value);
    LogPrintf("GetIpAndPort: IP [%s], Port %hu,%hu (0x%x,0x%x) > %hu", ip, static_cast<unsigned short>(p1),
              static_cast<unsigned short>(p2), p1, p2, static_cast<unsigned short>(value));
    return 0;
}

int GetIpAndPortEPRT(const char* argument, char* ip_out, size_t ip_size, uint16_t* port, char* errbuf,
                     size_t errbuf_size) {
    if (!argument_usable(argument, "EPRT", errbuf, errbuf_size)) return -1;
    LogPrintf("GetIpAndPortEPRT: argument [%s]", argument);
    const std::string_view arg(argument);
    // argument_usable has refused an empty argument, so front() reads a real character.
    if (arg.front() != '|') {
        cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: '|' delimiter expected.");
        return -1;
    }
    // "|2|::1|5001|" gives the fields "2", "::1" and "5001"; the delimiter after the port field
    // must end the argument.
    std::string_view fields[3];
    size_t pos = 1;
    for (std::string_view& f : fields) {
        const size_t bar = arg.find('|', pos);
        if (bar == std::string_view::npos) {
            cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: |protocol|address|port| expected.");
            return -1;
        }
        f = arg.substr(pos, bar - pos);
        pos = bar + 1;
    }
    if (pos != arg.size()) {
        cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: text after the last delimiter.");
        return -1;
    }
    // Only the protocol text is checked, not matched against the address; vuza_parse_data_address
    // picks the family from the address itself.
    if (fields[0] != "1" && fields[0] != "2") {
        cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: network protocol 1 or 2 expected.");
        return -1;
    }
    // An address too long for ip_out is refused rather than cut short.
    if (fields[1].empty() || fields[1].size() >= ip_size) {
        cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: bad address field.");
        return -1;
    }
    unsigned value;
    if (!parse_decimal(fields[2], 5, 65535, &value) || value == 0) {
        cm_set_error(errbuf, errbuf_size, "Invalid EPRT argument: port 1-65535 expected.");
        return -1;
    }
    if (ip_out) cm_strlcpy(ip_out, fields[1], ip_size);
    if (port) *port = static_cast<uint16_t>(value);
    // The port field has at most five digits by now, so this copy keeps it whole.
    char port_text[6];  // "65535" + 1
    cm_strlcpy(port_text, fields[2], sizeof port_text);
    LogPrintf("GetIpAndPort: IP [%s], Port %s (%d)", ip_out ? ip_out : "", port_text, static_cast<int>(value));
    return 0;
}

namespace {

// The whole storage is zeroed before the sockaddr_in goes in, so bytes past it are zero; addr_len
// tells connect how much counts, and ip keeps the text form for logs and messages.
void set_ipv4(DataAddress* out, const in_addr& a, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    sin.sin_port = htons(port);
    std::memset(&out->addr, 0, sizeof out->addr);
    std::memcpy(&out->addr, &sin, sizeof sin);
    out->addr_len = sizeof sin;
    inet_ntop(AF_INET, &a, out->ip, sizeof out->ip);
    out->port = port;
}

void set_ipv6(DataAddress* out, const in6_addr& a, uint16_t port) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = a;
    sin6.sin6_port = htons(port);
    std::memset(&out->addr, 0, sizeof out->addr);
    std::memcpy(&out->addr, &sin6, sizeof sin6);
    out->addr_len = sizeof sin6;
    inet_ntop(AF_INET6, &a, out->ip, sizeof out->ip);
    out->port = port;
}

// An address in a comparable form: IPv4-mapped IPv6 becomes plain IPv4.
struct PlainAddress {
    int family = 0;
    unsigned char bytes[16] = {};
};

PlainAddress plain_address(const sockaddr_storage& ss) {
    PlainAddress p;
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        p.family = AF_INET;
        std::memcpy(p.bytes, &sin->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            p.family = AF_INET;
            std::memcpy(p.bytes, sin6->sin6_addr.s6_addr + 12, 4);
        } else {
            p.family = AF_INET6;
            std::memcpy(p.bytes, &sin6->sin6_addr, 16);
        }
    }
    return p;
}

// Only address bytes are compared, never a port.
bool same_address(const PlainAddress& a, const PlainAddress& b) {
    if (a.family == 0 || a.family != b.family) return false;
    return std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

int vuza_parse_data_address(const char* argument, int control_family, bool ipv6_disabled, DataAddress* out,
                            char* errbuf, size_t errbuf_size) {
    DataAddress a;
    // A leading '|' selects EPRT syntax; anything else, a null argument too, goes to the PORT
    // parser, which reports a missing argument.
    const bool eprt = argument && argument[0] == '|';
    char ip[sizeof a.ip];
    uint16_t port = 0;
    const int rc = eprt ? GetIpAndPortEPRT(argument, ip, sizeof ip, &port, errbuf, errbuf_size)
                        : GetIpAndPort(argument, ip, sizeof ip, nullptr, &port, errbuf, errbuf_size);
    if (rc != 0) return -1;

    in_addr v4;
    in6_addr v6;
    // The PORT parser always yields dotted IPv4 text, so only EPRT reaches the IPv6 branch.
    if (inet_pton(AF_INET, ip, &v4) == 1) {
        LogPrintf("vuza_port: got pure IPv4 address, will create appropriate socket");
        set_ipv4(&a, v4, port);
    } else if (inet_pton(AF_INET6, ip, &v6) == 1) {
        // A mapped address is treated as plain IPv4, even on an IPv4 control connection, so the
        // two refusals below only meet real IPv6 addresses.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            set_ipv4(&a, v4, port);
            LogPrintf("IP address after trim (%s)", a.ip);
        } else if (control_family == AF_INET) {
            cm_set_error(errbuf, errbuf_size, "IPv6 data address [%s] on an IPv4 control connection.", ip);
            return -1;
        } else if (ipv6_disabled) {
            cm_set_error(errbuf, errbuf_size, "IPv6 data address [%s] refused: IPv6 support disabled.", ip);
            return -1;
        } else {
            set_ipv6(&a, v6, port);
            LogPrintf("IP address IPv6 (%s)", a.ip);
        }
    } else {
        LogPrintf("%l1 inet_pton: failed to convert address [%s]", ip);
        cm_set_error(errbuf, errbuf_size, "Invalid data address [%s].", ip);
        return -1;
    }
    // a is local, so a failed parse leaves *out untouched.
    if (out) *out = a;
    return 0;
}

int vuza_check_data_address(const DataAddress& a, const DataConnContext& ctx, char* errbuf, size_t errbuf_size) {
    // The port rule comes first and holds even with allow_foreign.
    if (a.port < 1024) {
        cm_set_error(errbuf, errbuf_size, "Data port %u refused: ports below 1024 are not allowed.",
                     static_cast<unsigned>(a.port));
        return -1;
    }
    if (ctx.allow_foreign) return 0;
    const PlainAddress want = plain_address(a.addr);
    // Accepted when the address equals the control connection's peer or one of client_host_addrs,
    // with mapped IPv6 reduced to IPv4 on both sides.
    if (same_address(want, plain_address(ctx.control_peer))) return 0;
    for (const sockaddr_storage& ss : ctx.client_host_addrs)
        if (same_address(want, plain_address(ss))) return 0;
    cm_set_error(errbuf, errbuf_size, "Data address [%s] refused: it is not an address of the client.", a.ip);
    return -1;
}

// ------------------------------------------------------------ connecting

namespace {

// Owner of a socket descriptor during set-up.
using SocketOwner = PlatFd;

// With IPV6_V6ONLY off, an AF_INET6 socket can also reach IPv4 peers through mapped addresses.
bool set_dual_stack(int fd) {
    const int off = 0;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

// A stream socket of `family`, close-on-exec so that no started program
// keeps a data connection open. bind_port > 0: bound to the wildcard address
// with that port, or left to a system-chosen port when that fails.
int open_data_socket(int family, bool dual_stack, int bind_port, bool log_bind) {
    SocketOwner s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return -1;
    if (dual_stack && !set_dual_stack(s.get()))
        LogPrintf("Error! Allowing dualstack communication operation failed. Further work may be incorrect!");
    // Outside 1 to 65535, 0 included, the socket stays unbound and connect later picks the local
    // port.
    if (bind_port > 0 && bind_port <= 65535) {
        if (log_bind) LogPrintf("VUZA: Try to bind stpd DATA port to [%d]", bind_port);
        const int on = 1;
        // SO_REUSEADDR lets the fixed data port be bound again while earlier connections from it
        // still linger in TIME_WAIT.
        if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            LogPrintf("%l1 ERROR: could not setsockopt SO_REUSEADDR stpd DATA port [%d]", bind_port);
        sockaddr_storage local{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_any;
            sin6->sin6_port = htons(static_cast<uint16_t>(bind_port));
            len = sizeof(sockaddr_in6);
        } else {
            auto* sin = reinterpret_cast<sockaddr_in*>(&local);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_ANY);
            sin->sin_port = htons(static_cast<uint16_t>(bind_port));
            len = sizeof(sockaddr_in);
        }
        // A failed bind is not fatal: the unbound socket is returned and its connect gets a
        // system-chosen port.
        if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), len) == 0) {
            if (log_bind) LogPrintf("VUZA: Successfully bind stpd DATA port to [%d]", bind_port);
        } else if (log_bind) {
            char etext[256];
            LogPrintf("%l2 Could not bind stpd DATA port to [%d]. Reason [%s]. Use random port", bind_port,
                      GetErrorText(etext, sizeof etext, plat_wsa_from_errno(errno)));
        }
    }
    return s.release();
}

// The time limit of one vuza_port and the watch its waits go through.
class ConnectClock {
public:
    // A watch without a wait function counts as no watch. The start time is taken once, so the
    // limit covers every attempt and pause of one vuza_port call.
    explicit ConnectClock(const DataConnWatch* watch)
        : watch_(watch && watch->wait ? watch : nullptr), start_(std::chrono::steady_clock::now()) {}
    const DataConnWatch* watch() const { return watch_; }
    // Milliseconds left, or -1 without a limit.
    long left_ms() const {
        if (!watch_ || watch_->limit_s <= 0) return -1;
        const long used = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
        const long limit = static_cast<long>(watch_->limit_s) * 1000;
        // With limit_s 30 and 12.5 s used the result is 17500; after 30 s it stays 0 and never
        // goes negative.
        return used >= limit ? 0 : limit - used;
    }
    int limit_s() const { return watch_ ? watch_->limit_s : 0; }

private:
    const DataConnWatch* watch_;
    std::chrono::steady_clock::time_point start_;
};

// How a watched connect ended besides success and failure.
enum class Stop { None, Watch, Time };

// A blocking connect, finishing one that a signal interrupted. 0 or -1 (errno).
int connect_blocking(int fd, const sockaddr_storage& addr, socklen_t len) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 0;
    // An interrupted connect goes on in the kernel; waiting until the socket is writable and then
    // reading SO_ERROR gives its result, which a second connect call would not.
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// connect(); with a watch it runs non-blocking and waits through the watch,
// at most the time left (ETIMEDOUT and *stop = Time when that runs out,
// *stop = Watch when the watch ends it). 0 or -1 (errno).
int connect_socket(int fd, const sockaddr_storage& addr, socklen_t len, const ConnectClock& clock, Stop* stop) {
    const DataConnWatch* watch = clock.watch();
    if (!watch) return connect_blocking(fd, addr, len);
    const int flags = fcntl(fd, F_GETFL);
    // When the socket cannot be made non-blocking, the connect runs blocking, outside the watch
    // and the time limit.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return connect_blocking(fd, addr, len);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // wait's result decides: below 0 the watch ended it, 0 the time ran out, above 0 the
        // socket is ready and SO_ERROR holds the connect's result. An immediate success or another
        // immediate error skips the wait.
        const int w = watch->wait(watch->ctx, fd, clock.left_ms());
        int err = 0;
        socklen_t elen = sizeof err;
        if (w < 0) {
            *stop = Stop::Watch;
            err = EINTR;
        } else if (w == 0) {
            *stop = Stop::Time;
            err = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
            err = errno;
        }
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    // The old flags come back on every path, and errno is kept across fcntl so the caller sees the
    // connect's error.
    const int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}

// Also the retry test: only these four errors are retried, every other code gets nullptr.
const char* retry_error_name(int wsa) {
    switch (wsa) {
        case KL_WSAEADDRINUSE:
            return "WSAEADDRINUSE";
        case KL_WSAEADDRNOTAVAIL:
            return "WSAEADDRNOTAVAIL";
        case KL_WSAEACCES:
            return "WSAEACCES";
        case KL_WSAETIMEDOUT:
            return "WSAETIMEDOUT";
        default:
            return nullptr;
    }
}

}  // namespace

namespace {

// Where the data connection goes and how: the client's address from the
// argument and the socket set-up that goes with it.
struct PortTarget {
    DataAddress a;
    int family = AF_INET;
    bool dual = false;
    int bind_port = 0;
};

// The address of a PORT or EPRT argument, checked against the client. Like
// the parser it only fills errbuf: the caller's reply line logs the refusal.
int port_target(const char* argument, const DataConnContext& ctx, int control_family, PortTarget* t, char* errbuf,
                size_t errbuf_size) {
    // A parse failure becomes WSAEINVAL and a refused address WSAEACCES as the thread's socket
    // error.
    if (vuza_parse_data_address(argument, control_family, ctx.ipv6_disabled, &t->a, errbuf, errbuf_size) != 0) {
        kl_set_sockerror(KL_WSAEINVAL);
        return -1;
    }
    if (vuza_check_data_address(t->a, ctx, errbuf, errbuf_size) != 0) {
        kl_set_sockerror(KL_WSAEACCES);
        return -1;
    }
    t->family = t->a.addr.ss_family;
    // Dual stack only when both the target and the control connection are IPv6.
    t->dual = t->family == AF_INET6 && control_family == AF_INET6;
    // The data port is one above the control listen port (5021 gives 5022); without a listen port
    // no bind is tried.
    t->bind_port = ctx.listen_port > 0 ? ctx.listen_port + 1 : 0;
    return 0;
}

// Pauses before a retry: false (with *stop set) when the time limit comes
// first or the client ends the wait.
bool retry_pause(const ConnectClock& clock, int wsa, Stop* stop) {
    const long pause = cm_wait_ms("connect_retry", KL_CONNECT_RETRY_MS);
    const long left = clock.left_ms();
    // When the time left would not outlast the pause, the retries end now as a time-out instead of
    // sleeping past the limit; -1, no limit, never stops here.
    if (left >= 0 && left <= pause) {
        *stop = Stop::Time;
        return false;
    }
    LogPrintf("Error %s (%d) -> sleep 6s", retry_error_name(wsa), wsa);
    // Without a watch the pause is a plain wait that nothing can cut short.
    if (!clock.watch()) {
        cm_wait("connect_retry", KL_CONNECT_RETRY_MS);
        return true;
    }
    // The client may give up meanwhile: QUIT or ABOR end the retries.
    if (clock.watch()->wait(clock.watch()->ctx, -1, pause) < 0) {
        *stop = Stop::Watch;
        return false;
    }
    return true;
}

// Connects from the data port, retrying the errors worth a retry. The
// socket, or -1 with *wsa the last error (and *stop when a stop ended it),
// or -2 when not even the first socket could be made.
int connect_with_retries(const PortTarget& t, const ConnectClock& clock, Stop* stop, int* wsa) {
    char etext[256];
    // Only this first socket logs its bind steps; retries open theirs without that logging.
    SocketOwner s(open_data_socket(t.family, t.dual, t.bind_port, true));
    if (s.get() < 0) {
        *wsa = kl_sockerror_from_errno(errno, false);
        LogPrintf("%l1 socket() failed: %s", kl_sockerror_text(etext, sizeof etext));
        return -2;
    }
    if (connect_socket(s.get(), t.a.addr, t.a.addr_len, clock, stop) == 0) {
        LogPrintf("Successfully connected to client");
        return s.release();
    }
    *wsa = kl_sockerror_from_errno(errno, false);
    LogPrintf("Could not connect to socket. Reason: (%d): [%s]", *wsa, kl_sockerror_text(etext, sizeof etext));
    // At most KL_CONNECT_RETRIES attempts follow the first, each only while no stop has happened
    // and the last error is one of the four retry_error_name names.
    for (int retry = 0; *stop == Stop::None && retry < KL_CONNECT_RETRIES && retry_error_name(*wsa); ++retry) {
        if (!retry_pause(clock, *wsa, stop)) break;
        LogPrintf("Retry connect() with IP address (%s)", t.a.ip);
        // A fresh socket for every attempt: a socket whose connect failed is
        // not reliably reusable.
        s.reset(open_data_socket(t.family, t.dual, t.bind_port, false));
        // A socket failure during retries ends with -1, not -2, so vuza_port still tries the
        // control peer.
        if (s.get() < 0) {
            *wsa = kl_sockerror_from_errno(errno, false);
            break;
        }
        if (connect_socket(s.get(), t.a.addr, t.a.addr_len, clock, stop) == 0) {
            LogPrintf("Retry connect() with IP address (%s) done", t.a.ip);
            LogPrintf("After retry - Successfully connected to client (SData %d)", s.get());
            return s.release();
        }
        *wsa = kl_sockerror_from_errno(errno, false);
        LogPrintf("Could not connect to socket. Reason: (%d): [%s]", *wsa, kl_sockerror_text(etext, sizeof etext));
    }
    return -1;
}

// The control peer's address with the data port, or false when there is
// none to try.
bool control_peer_target(const DataConnContext& ctx, uint16_t port, DataAddress* peer) {
    // Needs a stored IPv4 or IPv6 client address; without one the fallback is skipped.
    if (!ctx.have_client_addr || (ctx.client_addr.ss_family != AF_INET && ctx.client_addr.ss_family != AF_INET6)) {
        LogPrintf("Error! Address Info uninitialised!");
        return false;
    }
    // The address comes from client_addr, reduced to IPv4 when mapped; the port stays the one of
    // the PORT or EPRT argument.
    const PlainAddress p = plain_address(ctx.client_addr);
    if (p.family == AF_INET) {
        in_addr v4;
        std::memcpy(&v4, p.bytes, 4);
        set_ipv4(peer, v4, port);
    } else {
        in6_addr v6;
        std::memcpy(&v6, p.bytes, 16);
        set_ipv6(peer, v6, port);
    }
    if (peer->addr.ss_family != AF_INET && ctx.ipv6_disabled) {
        LogPrintf("Skip retry connect() with remote host IP [%s]. IPv6 support disabled [%d]", peer->ip,
                  static_cast<int>(ctx.ipv6_disabled));
        return false;
    }
    return true;
}

// The last attempt: the control peer's address, from a system-chosen port.
// The socket, or -1 with *wsa the error when a socket was tried.
int connect_control_peer(const DataAddress& peer, const ConnectClock& clock, Stop* stop, int* wsa) {
    char etext[256];
    const bool peer_v4 = peer.addr.ss_family == AF_INET;
    LogPrintf("Recreate socket bIsIPv4Address2 %d", peer_v4 ? 1 : 0);
    LogPrintf(peer_v4 ? "Recreate socket with AF_INET" : "Recreate socket with AF_INET6");
    // Unlike open_data_socket, this socket is never bound, so the system picks its local port.
    SocketOwner s(socket(peer.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        *wsa = kl_sockerror_from_errno(errno, false);
        LogPrintf("SData == INVALID_SOCKET --> return INVALID_SOCKET (%d)", KL_INVALID_SOCKET);
        return -1;
    }
    if (!peer_v4) {
        LogPrintf("Allow dualstack communication");
        if (!set_dual_stack(s.get()))
            LogPrintf("Error! Allowing dualstack communication operation failed. Further work may be incorrect!");
    }
    LogPrintf("Retry connect() with remote host IP [%s]", peer.ip);
    if (connect_socket(s.get(), peer.addr, peer.addr_len, clock, stop) == 0) {
        LogPrintf("After retry - Successfully connected to client (SData %d)", s.get());
        return s.release();
    }
    *wsa = kl_sockerror_from_errno(errno, false);
    LogPrintf("%l0 ERROR: Could not connect to socket. Reason: (%d): [%s]", *wsa,
              kl_sockerror_text(etext, sizeof etext));
    LogPrintf("Retry connect() with remote host IP [%s] failed >> return INVALID_SOCKET", peer.ip);
    return -1;
}

// The text of a failed vuza_port: the stop that ended it, or the socket
// error wsa (which becomes kl_sockerror()).
int port_failed(const PortTarget& t, const ConnectClock& clock, Stop stop, int wsa, char* errbuf, size_t errbuf_size) {
    // A stop takes precedence over wsa: a client stop becomes WSAEINTR and a spent time limit
    // WSAETIMEDOUT.
    if (stop == Stop::Watch) {
        LogPrintf("%l1 vuza_port: connect to [%s] stopped: the client sent QUIT or ABOR, or the session ends", t.a.ip);
        kl_set_sockerror(KL_WSAEINTR);
        cm_set_error(errbuf, errbuf_size, "Connect to [%s] stopped by the client.", t.a.ip);
    } else if (stop == Stop::Time) {
        LogPrintf("%l1 vuza_port: no connection to [%s] within the data time-out of %d s", t.a.ip, clock.limit_s());
        kl_set_sockerror(KL_WSAETIMEDOUT);
        cm_set_error(errbuf, errbuf_size, "No connection to [%s] within the data time-out of %d s.", t.a.ip,
                     clock.limit_s());
    } else {
        char etext[256];
        kl_set_sockerror(wsa);
        cm_set_error(errbuf, errbuf_size, "%s", kl_sockerror_text(etext, sizeof etext));
    }
    // Always KL_INVALID_SOCKET, so vuza_port can return the result directly.
    return KL_INVALID_SOCKET;
}

}  // namespace

int vuza_port(const char* argument, const DataConnContext& ctx, int control_family, char* errbuf, size_t errbuf_size,
              const DataConnWatch* watch) {
    LogPrintf("vuza_port: Enter function!");
    const ConnectClock clock(watch);
    PortTarget t;
    if (port_target(argument, ctx, control_family, &t, errbuf, errbuf_size) != 0) return KL_INVALID_SOCKET;
    Stop stop = Stop::None;
    int wsa = 0;
    int sock = connect_with_retries(t, clock, &stop, &wsa);
    // -2 (no first socket) or a stop ends here without the fallback; any other failure gets one
    // last attempt to the control peer's address with the same port.
    if (sock >= 0) return sock;
    if (sock == -2 || stop != Stop::None) return port_failed(t, clock, stop, wsa, errbuf, errbuf_size);
    DataAddress peer;
    if (!control_peer_target(ctx, t.a.port, &peer)) return port_failed(t, clock, stop, wsa, errbuf, errbuf_size);
    sock = connect_control_peer(peer, clock, &stop, &wsa);
    if (sock >= 0) return sock;
    // A failure of that last attempt is reported through wsa alone, with Stop::None even when its
    // wait was stopped.
    return port_failed(t, clock, Stop::None, wsa, errbuf, errbuf_size);
}

// -------------------------------------------------------- socket options

int VUZA_setsockopt(int sock, unsigned buffer_size, int keep_alive) {
    int value = 0;
    socklen_t len = sizeof value;
    // The buffer sizes are only read for the log; buffer_size changes nothing on the socket.
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &value, &len) == 0)
        LogPrintf("%l4 VUZA_setsockopt: getsockopt( SO_RCVBUF )  uiBufSize = %u", static_cast<unsigned>(value));
    len = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &value, &len) == 0)
        LogPrintf("%l4 VUZA_setsockopt: getsockopt( SO_SNDBUF )  uiBufSize = %u", static_cast<unsigned>(value));
    LogPrintf("%l5 VUZA_setsockopt: Obsolete uiSockBufSiz %u (VUZA_BUFSIZE)", buffer_size);
    len = sizeof value;
    value = 0;
    getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    LogPrintf("%l4 VUZA_setsockopt: getsockopt( SO_KEEPALIVE ) returned %u", static_cast<unsigned>(value));
    // Only keep_alive == 1 changes the socket; any other value returns 0 after the logging.
    if (keep_alive != 1) return 0;

    LogPrintf("%l3 VUZA_setsockopt: setsockopt( SO_KEEPALIVE ) = TRUE");
    // The Linux form of SIO_KEEPALIVE_VALS: idle time and interval in seconds.
    const int idle_s = 30;
    const int interval_s = 10;
    // Idle time first, then the interval, which is skipped when the idle time fails; a failure
    // here is only logged, since the result is that of enabling SO_KEEPALIVE below.
    int r = setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    if (r == 0) r = setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    if (r != 0) kl_sockerror_from_errno(errno, false);
    LogPrintf("%l3 VUZA_setsockopt: WSAIoctl( SIO_KEEPALIVE_VALS ) with %d, %d returned %d", idle_s, interval_s, r);
    if (r != 0) {
        char etext[256];
        LogPrintf("%l0 VUZA_setsockopt: WSAGetLastError() %d: %s", kl_sockerror(),
                  kl_sockerror_text(etext, sizeof etext));
    }
    const int on = 1;
    const int result = setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (result != 0) kl_sockerror_from_errno(errno, false);
    value = 0;
    len = sizeof value;
    // Read back only for the log.
    getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    LogPrintf("%l4 VUZA_setsockopt: getsockopt( SO_KEEPALIVE ) returned %u", static_cast<unsigned>(value));
    return result;
}

int iSetNonBlockmode(int sock, int mode) {
    // Any non-zero mode turns non-blocking on and 0 turns it off; the ioctl result is returned as
    // is, and a failure also becomes the thread's socket error.
    int on = mode ? 1 : 0;
    const int r = ioctl(sock, FIONBIO, &on);
    if (r != 0) kl_sockerror_from_errno(errno, false);
    LogPrintf("SetNonBlockmode: ioctlsocket with %d", r);
    return r;
}
