// The data connection: parsing of the client's PORT and EPRT addresses, the
// active connect back to the client, the send and receive loops the transfer
// engines use (with ABOR detection on the control connection while sending)
// and the closing of data sockets.
//
// Conventions of this interface: sockets are descriptors, -1 is the invalid
// socket; 0 and -1 in a connection record both mean "none". Socket failures
// are recorded as Windows Sockets numbers (10054, 10060, ...) that
// kl_sockerror() returns, so the rules and texts that name those numbers keep
// them. Used by the worker's single transfer thread.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Windows Sockets numbers the data connection acts on.
constexpr int KL_WSAEINTR = 10004;
constexpr int KL_WSAEACCES = 10013;
constexpr int KL_WSAEINVAL = 10022;
constexpr int KL_WSAEWOULDBLOCK = 10035;
constexpr int KL_WSAEADDRINUSE = 10048;
constexpr int KL_WSAEADDRNOTAVAIL = 10049;
constexpr int KL_WSAECONNRESET = 10054;
constexpr int KL_WSAETIMEDOUT = 10060;

constexpr int KL_INVALID_SOCKET = -1;

// Largest piece of a SendN between two looks at the control connection. A
// piece is one send: while the control connection is watched it takes only
// what fits into the socket at once, so an ABOR is never waiting behind a
// blocked send. (8 KiB pieces cost a third of the loopback throughput.)
constexpr int KL_SENDN_PIECE = 1 << 20;
// Connect retries.
constexpr int KL_CONNECT_RETRIES = 40;
constexpr long KL_CONNECT_RETRY_MS = 6000;  // wait "connect_retry"
constexpr long KL_SEND_RETRY_MS = 10;       // wait "send_retry"
// Longest PORT or EPRT argument accepted (a full IPv6 EPRT needs about 60).
constexpr size_t KL_DATA_ARG_MAX = 255;

// ---------------------------------------------------------- socket errors

// The Windows Sockets number of the last socket failure of this thread
// (0 when none was recorded). Every function below records its failures.
int kl_sockerror();

// Records `wsa` (a Windows Sockets number) as the last socket failure.
void kl_set_sockerror(int wsa);

// Records the errno of a failed socket call, mapped to its Windows Sockets
// number, and returns that number. A receive that ran into its time-out
// (EAGAIN on a receive) is recorded as 10060, not 10035.
int kl_sockerror_from_errno(int err, bool receive);

// Text of the last socket failure with its number, e.g.
// "WINSOCK: Connection timed out. (0x274c,10060)", into buf; returns buf.
const char* kl_sockerror_text(char* buf, size_t size);

// ------------------------------------------------------- process context

// What the worker learnt at start-up and the data connection needs. Filled
// once by the worker with DataConnSetContext before the first PORT or EPRT.
struct DataConnContext {
    // The service's listen port; data sockets are bound to listen_port + 1
    // when that port is free (0: no fixed data port).
    int listen_port = 0;
    // IPv6 is not used for data connections.
    bool ipv6_disabled = false;
    // Peer address of the control connection (getpeername), for the address
    // rule below. Family 0 when unknown.
    sockaddr_storage control_peer{};
    // The client address of start-up (the first resolution result of the
    // client's address, or its IPv6 result): where a failed connect is tried
    // once more. Not used when have_client_addr is false.
    bool have_client_addr = false;
    sockaddr_storage client_addr{};
    // Every address the client's own host name resolves to; besides the
    // control peer, the only addresses a data connection may go to.
    std::vector<sockaddr_storage> client_host_addrs;
    // VUZA_Thread ALLOW_FOREIGN_DATA_ADDRESS=TRUE: any data address is
    // accepted (the port must still be 1024 or above).
    bool allow_foreign = false;
};

// Replaces the process-wide context (copied).
void DataConnSetContext(const DataConnContext& ctx);
// The process-wide context.
const DataConnContext& DataConnGetContext();

// The size in bytes of the restore now running (0: none or unknown). A
// non-zero size makes CloseDataSocket wait 100 ms before closing.
void DataConnSetRestoreSize(uint64_t bytes);

// ---------------------------------------------------------- data address

// A parsed and checked data address.
struct DataAddress {
    sockaddr_storage addr{};  // AF_INET or AF_INET6 with the port set
    socklen_t addr_len = 0;
    char ip[64] = {};  // the address as text (dotted for IPv4)
    uint16_t port = 0;
};

// Parses a PORT argument "h1,h2,h3,h4,p1,p2" (blanks around the numbers
// allowed): ip_out gets "h1.h2.h3.h4" (cut to ip_size), port_bytes the two
// port bytes in network order, *port = p1 * 256 + p2. Returns 0, or -1 with
// the reason in errbuf when the text is not six numbers 0..255 separated by
// commas, the address is not valid or the port is 0.
int GetIpAndPort(const char* argument, char* ip_out, size_t ip_size, unsigned char port_bytes[2], uint16_t* port,
                 char* errbuf, size_t errbuf_size);

// Parses an EPRT argument "|proto|address|port|": proto 1 or 2, a non-empty
// address, a decimal port 1..65535, nothing after the last '|'. ip_out gets
// the address text unchecked (cut to ip_size). Returns 0, or -1 with the
// reason in errbuf.
int GetIpAndPortEPRT(const char* argument, char* ip_out, size_t ip_size, uint16_t* port, char* errbuf,
                     size_t errbuf_size);

// Parses a PORT or EPRT argument (EPRT when it begins with '|') and chooses
// the family: IPv4 for a dotted address and for an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d); IPv6 otherwise, which is refused on an IPv4 control
// connection (control_family AF_INET) and when ipv6_disabled. Returns 0 with
// *out filled, or -1 with the reason in errbuf.
int vuza_parse_data_address(const char* argument, int control_family, bool ipv6_disabled, DataAddress* out,
                            char* errbuf, size_t errbuf_size);

// Checks that a client may have data sent to `a`: the port is 1024 or above,
// and (unless ctx.allow_foreign) the address is the control connection's peer
// or one of ctx.client_host_addrs, IPv4-mapped forms counting as the IPv4
// address. Returns 0, or -1 with the reason in errbuf.
int vuza_check_data_address(const DataAddress& a, const DataConnContext& ctx, char* errbuf, size_t errbuf_size);

// ------------------------------------------------------------ connecting

// How vuza_port waits while it connects: the caller watches its control
// connection, so that a client can stop a connect that keeps failing.
struct DataConnWatch {
    // Waits up to `ms` milliseconds (fd < 0: only waits) for `fd` to become
    // writable. Returns 1 when it is, 0 when the time is up, -1 when the
    // connect must end now (the client sent QUIT or ABOR or left, or the
    // session is stopping).
    int (*wait)(void* ctx, int fd, long ms) = nullptr;
    void* ctx = nullptr;
    // Longest time in seconds the connect with all its retries may take (the
    // data time-out); 0 or negative: no limit.
    int limit_s = 0;
};

// Opens the data connection for a PORT or EPRT argument: parse and check
// the address (above), create a socket of its family (dual-stack for IPv6),
// bind it to ctx.listen_port + 1 with SO_REUSEADDR (a system-chosen port
// when that fails) and connect. Connects failing with 10048, 10013 or 10060
// (and 10049, the Linux form of 10048 for a fixed local port) are retried up
// to 40 times, waiting "connect_retry" (6 s) before each; then one connect
// from a system-chosen port to ctx.client_addr with the data port. With a
// watch, every wait (retry pauses and each connect in progress) goes through
// watch->wait, and the whole ends after watch->limit_s: a stop of the watch
// ends it at once without the last attempt, the time limit skips the
// remaining retries. Returns the connected socket, or -1 with the reason in
// errbuf (the text for the 425 reply) and kl_sockerror() set (10060 when
// the time limit ended it); the caller logs that text with its reply. A
// refused argument is not logged here at all. control_family is the family
// of the control socket's local address (AF_INET or AF_INET6).
int vuza_port(const char* argument, const DataConnContext& ctx, int control_family, char* errbuf, size_t errbuf_size,
              const DataConnWatch* watch = nullptr);

// -------------------------------------------------------- socket options

// Logs the buffer sizes (buffer_size is only reported) and, when keep_alive
// is 1, turns TCP keep-alive on with 30 s idle time and 10 s interval.
// Returns the result of setting SO_KEEPALIVE (0 or -1), 0 when keep_alive is
// not 1.
int VUZA_setsockopt(int sock, unsigned buffer_size, int keep_alive);

// Non-blocking mode on (mode 1) or off (0). Returns 0 or -1.
int iSetNonBlockmode(int sock, int mode);

// ---------------------------------------------------------------- sending

// Sends all `length` bytes, retrying a send that returned 0 or failed with
// 10004 or 10035 (waiting "send_retry", 10 ms, from the second consecutive
// retry; giving up at 300); any other failure stops at once. Returns the
// number of bytes sent (less than length on failure, kl_sockerror() set).
int iSendBuffer(int sock, const char* buffer, int length, int flags);

// Sends `length` bytes in pieces of at most KL_SENDN_PIECE. When
// control_socket is above 0, before each piece it waits until the control
// connection has input or the data socket can take more; control input
// beginning with "ABOR" stops the transfer with "426 Connection closed; transfer aborted. \r\n"
// sent on the control connection; other control input is dropped. Returns
// length when all was sent, -2 after ABOR, or the negative send result on a
// send failure (kl_sockerror() set).
int SendN(int data_socket, int control_socket, const char* buffer, int length, int flags);

// -------------------------------------------------------------- receiving

// Sets the receive time-out of VOR_recv in seconds (negative: none). It is 0
// until set, so a receive without waiting data fails at once. `sock` is only
// reported.
void VOR_set_select_timeout(int seconds, int sock);

// One receive, waiting at most the receive time-out for data. Returns the
// bytes received, 0 at end of data (or for an invalid socket), -1 on failure
// or time-out (kl_sockerror() 10060 for a time-out).
int VOR_recv(int sock, char* buffer, int length, int flags);

// Receives until `length` bytes are in. Returns the bytes received (fewer
// only at end of data or failure: a partial block), 0 at a repeated end of
// data, or the negative receive result when nothing was received. Keeps the
// totals below.
int RecvN(int sock, char* buffer, int length, int flags);

// What RecvN has seen in this process.
struct RecvNState {
    int64_t total_bytes = 0;    // bytes received by all calls
    bool eof_seen = false;      // stays set once the end of data was seen
    char last_error[256] = {};  // text of the last receive failure
};
const RecvNState& RecvNGetState();
// Back to the start state; for a new session in the same process and tests.
void RecvNResetState();

// --------------------------------------------------------------- closing

// Shuts down sending and closes each of `count` sockets that is neither 0
// nor -1.
void cm_CloseSocketList(const int64_t* sockets, int count);

// The same as a list of arguments: cm_CloseSocketsAndCleanup(2, a, b).
template <typename... Sockets>
void cm_CloseSocketsAndCleanup(int count, Sockets... sockets) {
    const int64_t list[] = {static_cast<int64_t>(sockets)..., 0};
    const int have = static_cast<int>(sizeof...(Sockets));
    cm_CloseSocketList(list, count < have ? count : have);
}

// Closes a data socket so that the client receives every byte sent: waits
// the disconnect delay, shuts down sending, then closes. The delay is 0 ms,
// 100 ms in a COM session or while a restore with a known size runs, or the
// VUDA gv_vuza_disconnect_delay when set (its value 0 closes at once); it is
// read through the wait "disconnect_delay". Returns the result of close
// (0 or -1); -1 for an invalid socket.
int CloseDataSocket(int sock);
