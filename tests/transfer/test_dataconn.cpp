// The data connection over real loopback sockets: address parsing and the
// address rule, the connect back with its bind, retries and fall-back, the
// send and receive loops, and closing without losing bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "support/test_support.h"
#include "transfer/transfer.h"

namespace {

// ------------------------------------------------------------ fixtures

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Declaring the move constructor removes the implicit copies, so one Fd owns a descriptor; the
    // source is left at -1 and closes nothing.
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    // Self-move keeps the descriptor: release empties this object first, so reset has nothing to
    // close before adopting it back.
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the held descriptor, if any, then adopts fd; -1 leaves the object empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Any family other than AF_INET is built as IPv6. The storage starts zeroed, so fields not set
// here, such as the IPv6 flow and scope, are 0; the port goes in network order, so 5282 is stored
// as bytes 0x14 0xA2.
sockaddr_storage make_addr(int family, const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, ip, &sin->sin_addr);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &sin6->sin6_addr);
    }
    return ss;
}

// bind and connect need the length of the family's own structure, not of the whole storage.
socklen_t addr_len(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t port_of(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                         : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

// A listening test client on a loopback address with a system-chosen port.
struct Listener {
    Fd fd;
    uint16_t port = 0;
    // Port 0 lets the system choose; getsockname then reads the chosen port. If socket, bind or
    // listen fails the descriptor is dropped, so ok() is false and port stays 0.
    explicit Listener(int family = AF_INET, const char* ip = "127.0.0.1") {
        fd.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return;
        sockaddr_storage ss = make_addr(family, ip, 0);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), addr_len(ss)) != 0 || listen(fd.get(), 8) != 0) {
            fd.reset();
            return;
        }
        socklen_t len = sizeof ss;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        port = port_of(ss);
    }
    bool ok() const { return fd.get() >= 0; }
    // Accepts one connection; the peer's port goes to *peer_port.
    Fd accept_one(uint16_t* peer_port = nullptr) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // The peer's address gives the source port the code under test connected from.
        Fd c(accept4(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
        if (peer_port) *peer_port = port_of(ss);
        return c;
    }
};

// A connected TCP loopback pair: first the worker's end, second the client's.
std::pair<Fd, Fd> tcp_pair() {
    // The listener only lives until return; the accepted connection stays open without it. A
    // failed connect returns two empty Fds.
    Listener l;
    Fd a(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss = make_addr(AF_INET, "127.0.0.1", l.port);
    if (connect(a.get(), reinterpret_cast<sockaddr*>(&ss), addr_len(ss)) != 0) return {};
    Fd b = l.accept_one();
    return {std::move(a), std::move(b)};
}

// A port number P such that P and P + 1 are free right now (nothing binds
// them between the test's check and its use but the test itself).
int free_listen_port() {
    // Takes a system-chosen port P, frees it, then tests P + 1 by binding it; the probe closes on
    // return, leaving both free. P at 65534 or above is skipped so P + 1 stays in range, and 0
    // means 50 tries found no pair.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Listener l;
        int p = l.port;
        if (p <= 0 || p >= 65534) continue;
        l.fd.reset();
        Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss = make_addr(AF_INET, "0.0.0.0", static_cast<uint16_t>(p + 1));
        if (bind(probe.get(), reinterpret_cast<sockaddr*>(&ss), addr_len(ss)) == 0) return p;
    }
    return 0;
}

// Control peer and client address are both loopback, so a data address on the same loopback IP
// satisfies the address rule.
DataConnContext loopback_context(int family = AF_INET) {
    DataConnContext ctx;
    const char* ip = family == AF_INET ? "127.0.0.1" : "::1";
    ctx.control_peer = make_addr(family, ip, 40000);
    ctx.have_client_addr = true;
    ctx.client_addr = make_addr(family, ip, 40000);
    return ctx;
}

std::string eprt(const char* proto, const char* ip, int port) {
    return std::string("|") + proto + "|" + ip + "|" + std::to_string(port) + "|";
}

// The PORT form splits the port into high and low byte: port 11111 gives 43 and 103, since 43 *
// 256 + 103 = 11111.
std::string port_arg(int port) { return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256); }

// Binding a listener on ::1 tells whether the host has IPv6 loopback.
bool ipv6_loopback_available() {
    Listener l(AF_INET6, "::1");
    return l.ok();
}

// Every test writes to a log of its own in a temporary directory: the log
// lines are what the rules promise, and no log line reaches the terminal.
class TestLog {
public:
    // Members are built before the body runs, so the environment already points at the temporary
    // ini, registry and event log when the ini is written and the log opened; LogResetForTest runs
    // before OpenLog and again in the destructor.
    TestLog() {
        kltest::write_file(tmp_.file("vuza.ini"),
                           "[VUZA_Logging]\nLog_Directory=" + tmp_.file("logs") + "\nLog_Levels=5\n");
        LogResetForTest();
        char err[512];
        opened_ = OpenLog("vuza_ftp", false, err, sizeof err) == 0;
    }
    ~TestLog() { LogResetForTest(); }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;
    bool opened() const { return opened_; }
    std::string text() const { return kltest::read_file(LogGetPath()); }
    // How often `needle` occurs in the log.
    size_t count(const std::string& needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    kltest::TempDir tmp_;
    kltest::ScopedEnv ini_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    kltest::ScopedEnv reg_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    kltest::ScopedEnv events_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
    bool opened_ = false;
};

// Base for plain tests; each test object gets its own TestLog.
class Logged : public ::testing::Test {
protected:
    TestLog log_;
};

template <typename T>
class LoggedWithParam : public ::testing::TestWithParam<T> {
protected:
    TestLog log_;
};

using CloseDataSocketTest = Logged;
using CloseSocketsTest = Logged;
using GetIpAndPortTest = Logged;
using ISendBufferTest = Logged;
using SendNTest = Logged;
using SockErrorTest = Logged;
using SocketOptionsTest = Logged;
using VuzaPortTest = Logged;

// ------------------------------------------------------- address parsing

struct ParseCase {
    const char* name;
    const char* arg;
    int control_family;
    bool ipv6_disabled;
    int family;  // 0: refused
    const char* ip;
    unsigned port;
};

// family 0 marks a refusal. Mapped IPv6 text is reported as an IPv4 address and PORT is accepted
// on an IPv6 control connection, but plain IPv6 needs an IPv6 control connection with IPv6
// enabled. Example: 43,103 is port 43 * 256 + 103 = 11111.
const ParseCase kParseCases[] = {
    {"PortExample", "10,0,0,5,43,103", AF_INET, false, AF_INET, "10.0.0.5", 11111},
    {"PortBlanksAroundNumbers", "10, 0, 0, 5, 43, 103", AF_INET, false, AF_INET, "10.0.0.5", 11111},
    {"PortOnIpv6Control", "10,0,0,5,43,103", AF_INET6, false, AF_INET, "10.0.0.5", 11111},
    {"EprtIpv6", "|2|::1|5282|", AF_INET6, false, AF_INET6, "::1", 5282},
    {"EprtIpv4OnIpv4Control", "|1|10.0.0.5|5282|", AF_INET, false, AF_INET, "10.0.0.5", 5282},
    {"EprtMappedOnIpv4Control", "|2|::ffff:10.0.0.5|5282|", AF_INET, false, AF_INET, "10.0.0.5", 5282},
    {"EprtMappedOnIpv6Control", "|2|::FFFF:10.0.0.5|5282|", AF_INET6, false, AF_INET, "10.0.0.5", 5282},
    {"EprtHighestPort", "|1|10.0.0.5|65535|", AF_INET, false, AF_INET, "10.0.0.5", 65535},
    // refused
    {"Empty", "", AF_INET, false, 0, nullptr, 0},
    {"PortNoComma", "10.0.0.5", AF_INET, false, 0, nullptr, 0},
    {"PortOneComma", "10,0", AF_INET, false, 0, nullptr, 0},
    {"PortOnlyCommas", ",,", AF_INET, false, 0, nullptr, 0},
    {"PortFiveNumbers", "10,0,0,43,103", AF_INET, false, 0, nullptr, 0},
    {"PortSevenNumbers", "10,0,0,5,1,43,103", AF_INET, false, 0, nullptr, 0},
    {"PortEmptyField", "10,0,,5,43,103", AF_INET, false, 0, nullptr, 0},
    {"PortEmptyPortByte", "10,0,0,5,,103", AF_INET, false, 0, nullptr, 0},
    {"PortLetters", "a,b,c,d,e,f", AF_INET, false, 0, nullptr, 0},
    {"PortAddressByteTooBig", "10,0,0,256,43,103", AF_INET, false, 0, nullptr, 0},
    {"PortPortByteTooBig", "10,0,0,5,256,1", AF_INET, false, 0, nullptr, 0},
    {"PortZero", "10,0,0,5,0,0", AF_INET, false, 0, nullptr, 0},
    {"PortNegative", "10,0,0,5,-1,103", AF_INET, false, 0, nullptr, 0},
    {"PortTrailingComma", "10,0,0,5,43,103,", AF_INET, false, 0, nullptr, 0},
    {"EprtMissingClosingDelimiter", "|2|::1|5282", AF_INET6, false, 0, nullptr, 0},
    {"EprtOnlyDelimiters", "||||", AF_INET6, false, 0, nullptr, 0},
    {"EprtEmptyAddress", "|2||5282|", AF_INET6, false, 0, nullptr, 0},
    {"EprtEmptyPort", "|2|::1||", AF_INET6, false, 0, nullptr, 0},
    {"EprtEmptyProtocol", "||::1|5282|", AF_INET6, false, 0, nullptr, 0},
    {"EprtUnknownProtocol", "|3|::1|5282|", AF_INET6, false, 0, nullptr, 0},
    {"EprtPortTooBig", "|2|::1|65536|", AF_INET6, false, 0, nullptr, 0},
    {"EprtPortLetters", "|2|::1|52a2|", AF_INET6, false, 0, nullptr, 0},
    {"EprtOtherDelimiter", "#2#::1#5282#", AF_INET6, false, 0, nullptr, 0},
    {"EprtTextAfterEnd", "|2|::1|5282|x", AF_INET6, false, 0, nullptr, 0},
    {"EprtBadIpv4", "|1|10.0.0.300|5282|", AF_INET, false, 0, nullptr, 0},
    {"EprtNotAnAddress", "|1|host.example|5282|", AF_INET, false, 0, nullptr, 0},
    {"EprtScopedAddress", "|2|fe80::1%eth0|5282|", AF_INET6, false, 0, nullptr, 0},
    {"EprtIpv6OnIpv4Control", "|2|::1|5282|", AF_INET, false, 0, nullptr, 0},
    {"EprtIpv6WithIpv6Disabled", "|2|::1|5282|", AF_INET6, true, 0, nullptr, 0},
};

class ParseTest : public LoggedWithParam<ParseCase> {};

TEST_P(ParseTest, FamilyAddressAndPort) {
    const ParseCase& c = GetParam();
    DataAddress a;
    char err[256] = "";
    const int rc = vuza_parse_data_address(c.arg, c.control_family, c.ipv6_disabled, &a, err, sizeof err);
    // A refusal must return -1 with a reason; the address fields are then not checked.
    if (c.family == 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err[0], '\0') << "a refusal must say why";
        return;
    }
    ASSERT_EQ(rc, 0) << err;
    // On success the family, the printed address, the port field, the port inside addr and
    // addr_len must all agree.
    EXPECT_EQ(a.addr.ss_family, c.family);
    EXPECT_STREQ(a.ip, c.ip);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(port_of(a.addr), c.port);
    EXPECT_EQ(a.addr_len, addr_len(a.addr));
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(DataAddress, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetIpAndPortTest, PortBytesInNetworkOrder) {
    char ip[64];
    unsigned char bytes[2] = {0, 0};
    uint16_t port = 0;
    char err[128];
    // The two port bytes come back as written, high byte first: 43 and 103 make 11111.
    ASSERT_EQ(GetIpAndPort("10,0,0,5,43,103", ip, sizeof ip, bytes, &port, err, sizeof err), 0);
    EXPECT_STREQ(ip, "10.0.0.5");
    EXPECT_EQ(bytes[0], 43);
    EXPECT_EQ(bytes[1], 103);
    EXPECT_EQ(port, 11111);
}

TEST_F(GetIpAndPortTest, OverLongTextIsRefused) {
    // A first field of 400 digits must be refused, and so must an EPRT address longer than the ip
    // buffer; bytes may be null when only the port is wanted.
    std::string arg(400, '1');
    arg += ",0,0,5,43,103";
    char ip[64], err[128] = "";
    uint16_t port;
    EXPECT_EQ(GetIpAndPort(arg.c_str(), ip, sizeof ip, nullptr, &port, err, sizeof err), -1);
    EXPECT_NE(err[0], '\0');
    std::string long_eprt = "|2|" + std::string(300, ':') + "|5282|";
    EXPECT_EQ(GetIpAndPortEPRT(long_eprt.c_str(), ip, sizeof ip, &port, err, sizeof err), -1);
}

TEST_F(GetIpAndPortTest, NullArgumentIsRefused) {
    char err[128] = "";
    DataAddress a;
    EXPECT_EQ(vuza_parse_data_address(nullptr, AF_INET, false, &a, err, sizeof err), -1);
}

// ---------------------------------------------------------- address rule

struct RuleCase {
    const char* name;
    const char* data_ip;
    unsigned port;
    bool allow_foreign;
    bool allowed;
};

// The data address must be the control peer or one of the client's host addresses unless foreign
// addresses are allowed; a port below 1024 is refused in every case, so 1023 fails and 1024
// passes.
const RuleCase kRuleCases[] = {
    {"ControlPeer", "127.0.0.1", 5000, false, true},
    {"HostAddressOfClient", "10.0.0.5", 5000, false, true},
    {"ThirdHost", "192.0.2.7", 5000, false, false},
    {"ThirdHostAllowed", "192.0.2.7", 5000, true, true},
    {"LowPort", "127.0.0.1", 1023, false, false},
    {"LowPortEvenWhenForeignAllowed", "192.0.2.7", 80, true, false},
    {"LowestAllowedPort", "127.0.0.1", 1024, false, true},
};

class RuleTest : public LoggedWithParam<RuleCase> {};

TEST_P(RuleTest, DataAddressMustBeTheClients) {
    const RuleCase& c = GetParam();
    DataConnContext ctx;
    // The control peer as an IPv6 socket reports an IPv4 client: mapped form.
    ctx.control_peer = make_addr(AF_INET6, "::ffff:127.0.0.1", 40000);
    // This host address has port 0 while the data port is 5000, and the case still passes, so host
    // addresses match without regard to port.
    ctx.client_host_addrs.push_back(make_addr(AF_INET, "10.0.0.5", 0));
    ctx.allow_foreign = c.allow_foreign;
    DataAddress a;
    char err[256] = "";
    const std::string arg = eprt("1", c.data_ip, static_cast<int>(c.port));
    // Parsing must succeed for every case, so a refusal below comes from the rule alone.
    ASSERT_EQ(vuza_parse_data_address(arg.c_str(), AF_INET, false, &a, err, sizeof err), 0) << err;
    EXPECT_EQ(vuza_check_data_address(a, ctx, err, sizeof err), c.allowed ? 0 : -1) << err;
}

INSTANTIATE_TEST_SUITE_P(DataAddress, RuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VuzaPortTest, RefusedAddressGives425ReasonWithoutConnecting) {
    Listener l(AF_INET, "127.0.0.1");
    DataConnContext ctx = loopback_context();
    ctx.control_peer = make_addr(AF_INET, "127.0.0.2", 40000);  // the client is elsewhere
    char err[256] = "";
    EXPECT_EQ(vuza_port(port_arg(l.port).c_str(), ctx, AF_INET, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("refused"), std::string::npos) << err;
    EXPECT_EQ(kl_sockerror(), KL_WSAEACCES);
    pollfd p{l.fd.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "nothing may connect to a refused address";
}

TEST_F(VuzaPortTest, MalformedArgumentGivesReason) {
    char err[256] = "";
    // Three numbers are not a PORT argument; the failure sets KL_WSAEINVAL.
    EXPECT_EQ(vuza_port("10,0,0", loopback_context(), AF_INET, err, sizeof err), -1);
    EXPECT_NE(err[0], '\0');
    EXPECT_EQ(kl_sockerror(), KL_WSAEINVAL);
}

// ------------------------------------------------------------ connecting

struct ConnectCase {
    const char* name;
    int family;
};

class ConnectTest : public LoggedWithParam<ConnectCase> {};

// Connects back from listen_port + 1; with that port taken, from another.
TEST_P(ConnectTest, ConnectsFromDataPortOrAnyPortWhenTaken) {
    const int family = GetParam().family;
    const char* ip = family == AF_INET ? "127.0.0.1" : "::1";
    if (family == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 is not available on this host";
    Listener client(family, ip);
    ASSERT_TRUE(client.ok());
    DataConnContext ctx = loopback_context(family);
    // listen_port comes from free_listen_port, so listen_port + 1 is free for the worker's bind.
    ctx.listen_port = free_listen_port();
    ASSERT_GT(ctx.listen_port, 0);
    const std::string arg = family == AF_INET ? port_arg(client.port) : eprt("2", ip, client.port);
    char err[256] = "";

    // vuza_port returns the connected descriptor, or -1 with err set.
    Fd data(vuza_port(arg.c_str(), ctx, family, err, sizeof err));
    ASSERT_GE(data.get(), 0) << err;
    uint16_t peer_port = 0;
    Fd accepted = client.accept_one(&peer_port);
    // The source port seen by the accepting side must be listen_port + 1.
    EXPECT_EQ(peer_port, ctx.listen_port + 1);
    // SendN runs here with -1 in place of a control socket.
    EXPECT_EQ(SendN(data.get(), -1, "hello", 5, 0), 5);
    char buf[8] = {};
    EXPECT_EQ(recv(accepted.get(), buf, sizeof buf, 0), 5);
    data.reset();
    accepted.reset();

    // Someone else holds listen_port + 1: the connect goes out from a
    // system-chosen port instead of failing.
    Fd taker(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(taker.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage any = make_addr(AF_INET6, "::", static_cast<uint16_t>(ctx.listen_port + 1));
    ASSERT_EQ(bind(taker.get(), reinterpret_cast<sockaddr*>(&any), addr_len(any)), 0);
    ASSERT_EQ(listen(taker.get(), 1), 0);
    // The same argument must still connect, and the accept shows a source port other than
    // listen_port + 1.
    Fd data2(vuza_port(arg.c_str(), ctx, family, err, sizeof err));
    ASSERT_GE(data2.get(), 0) << err;
    Fd accepted2 = client.accept_one(&peer_port);
    EXPECT_NE(peer_port, ctx.listen_port + 1);
}

INSTANTIATE_TEST_SUITE_P(VuzaPort, ConnectTest,
                         ::testing::Values(ConnectCase{"IPv4", AF_INET}, ConnectCase{"IPv6", AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect from the data port to a client port that already has a
// connection from it fails with "address in use" (EADDRNOTAVAIL on Linux)
// every time: the worker waits and retries 40 times, then connects once to
// the control peer's address from a system-chosen port.
TEST_F(VuzaPortTest, RetriesThenFallsBackToControlPeer) {
    // The variable shortens each wait between connect retries to 5 ms.
    kltest::ScopedEnv wait("KL_WAIT_CONNECT_RETRY_MS", "5");
    Listener client;
    DataConnContext ctx = loopback_context();
    ctx.listen_port = free_listen_port();
    ASSERT_GT(ctx.listen_port, 0);
    char err[256] = "";
    // The first connection goes out from listen_port + 1 and both its ends stay open through the
    // test, so the second connect from that port to the same client address and port cannot
    // succeed.
    Fd first(vuza_port(port_arg(client.port).c_str(), ctx, AF_INET, err, sizeof err));
    ASSERT_GE(first.get(), 0) << err;
    uint16_t peer_port = 0;
    Fd first_accepted = client.accept_one(&peer_port);
    ASSERT_EQ(peer_port, ctx.listen_port + 1);

    // Only the second call is timed.
    const auto start = std::chrono::steady_clock::now();
    Fd second(vuza_port(port_arg(client.port).c_str(), ctx, AF_INET, err, sizeof err));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_GE(second.get(), 0) << err;
    Fd second_accepted = client.accept_one(&peer_port);
    EXPECT_NE(peer_port, ctx.listen_port + 1);
    // 40 waits of 5 ms happened before the fall-back.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 40 * 5);
    // The log text is checked as written: each of the 40 retries logs one line, the fall-back
    // connect and its success one each.
    EXPECT_EQ(log_.count("Error WSAEADDRNOTAVAIL (10049) -> sleep 6s"), 40u);
    EXPECT_EQ(log_.count("Retry connect() with remote host IP [127.0.0.1]"), 1u);
    EXPECT_EQ(log_.count("After retry - Successfully connected to client"), 1u);
}

TEST_F(VuzaPortTest, RefusedConnectWithoutClientAddressFails) {
    // 0 keeps any retry from waiting.
    kltest::ScopedEnv wait("KL_WAIT_CONNECT_RETRY_MS", "0");
    int closed_port;
    {
        // The listener is destroyed at the end of the block, so its port is closed and nothing
        // listens there; a connect to it fails.
        Listener gone;
        closed_port = gone.port;
    }
    DataConnContext ctx = loopback_context();
    ctx.have_client_addr = false;
    char err[256] = "";
    // Without a client address there is no fall-back: -1, and the code 10061 is in both the socket
    // error and err.
    EXPECT_EQ(vuza_port(port_arg(closed_port).c_str(), ctx, AF_INET, err, sizeof err), -1);
    EXPECT_EQ(kl_sockerror(), 10061);
    EXPECT_NE(std::string(err).find("10061"), std::string::npos) << err;

    // With the client address the fall-back is tried once, and fails too.
    ctx.have_client_addr = true;
    EXPECT_EQ(vuza_port(port_arg(closed_port).c_str(), ctx, AF_INET, err, sizeof err), -1);
    EXPECT_EQ(kl_sockerror(), 10061);
}

// -------------------------------------------------------- socket options

TEST_F(SocketOptionsTest, KeepAliveValues) {
    auto [a, b] = tcp_pair();
    ASSERT_GE(a.get(), 0);
    int v = -1;
    socklen_t len = sizeof v;
    // With 0 as the last argument keep-alive stays off; with 1 it is on, with idle time and probe
    // interval of 30 and 10 seconds.
    EXPECT_EQ(VUZA_setsockopt(a.get(), 64, 0), 0);
    getsockopt(a.get(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 0) << "keep-alive stays off unless asked for";

    EXPECT_EQ(VUZA_setsockopt(a.get(), 64, 1), 0);
    getsockopt(a.get(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(a.get(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 30);
    getsockopt(a.get(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 10);
}

TEST_F(SocketOptionsTest, NonBlockingModeOnAndOff) {
    auto [a, b] = tcp_pair();
    // iSetNonBlockmode sets and clears O_NONBLOCK in the file status flags, and gives -1 for an
    // invalid descriptor.
    ASSERT_EQ(iSetNonBlockmode(a.get(), 1), 0);
    EXPECT_TRUE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(iSetNonBlockmode(a.get(), 0), 0);
    EXPECT_FALSE(fcntl(a.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(iSetNonBlockmode(-1, 1), -1);
}

// ---------------------------------------------------------- socket errors

TEST_F(SockErrorTest, WindowsNumbersByOperation) {
    // The mapping depends on the operation: EAGAIN on a receive is a receive time-out, on a send a
    // would-block; kl_sockerror_from_errno also stores its result, which kl_sockerror then
    // returns.
    struct {
        int err;
        bool receive;
        int wsa;
    } cases[] = {
        {EAGAIN, true, KL_WSAETIMEDOUT},       // receive time-out (SO_RCVTIMEO)
        {EAGAIN, false, KL_WSAEWOULDBLOCK},    // would-block send
        {ECONNRESET, true, KL_WSAECONNRESET},  //
        {ECONNRESET, false, KL_WSAECONNRESET}, {ETIMEDOUT, false, KL_WSAETIMEDOUT},
        {EADDRINUSE, false, KL_WSAEADDRINUSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kl_sockerror_from_errno(c.err, c.receive), c.wsa) << c.err;
        EXPECT_EQ(kl_sockerror(), c.wsa);
    }
    char text[256];
    kl_set_sockerror(KL_WSAECONNRESET);
    EXPECT_NE(std::string(kl_sockerror_text(text, sizeof text)).find("Connection reset by peer"), std::string::npos)
        << text;
}

TEST_F(SockErrorTest, ReceiveTimeoutOfSocketIs10060) {
    auto [a, b] = tcp_pair();
    // A 20 ms receive time-out makes recv fail with EAGAIN, which on a receive maps to
    // KL_WSAETIMEDOUT.
    timeval tv{0, 20000};
    setsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    VOR_set_select_timeout(-1, a.get());
    char buf[16];
    EXPECT_EQ(VOR_recv(a.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(kl_sockerror(), KL_WSAETIMEDOUT);
}

// -------------------------------------------------------------- receiving

// 0 when VOR_recv on a socket without data fails at once with 10060.
int recv_without_timeout_set() {
    // The pair stays open for the call, so the socket is valid and simply has no data; 0 means -1
    // with the time-out code in under a second, 1 anything else.
    std::pair<Fd, Fd> pair = tcp_pair();
    char buf[16];
    const auto start = std::chrono::steady_clock::now();
    const int r = VOR_recv(pair.first.get(), buf, sizeof buf, 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r == -1 && kl_sockerror() == KL_WSAETIMEDOUT && ms < 1000 ? 0 : 1;
}

// Runs in a fresh copy of the test program, so no other test has set the
// time-out yet.
TEST(VorRecvDeathTest, FailsAtOnceBeforeTimeoutWasSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The helper's result becomes the exit code, and EXPECT_EXIT passes only on 0.
    EXPECT_EXIT(_exit(recv_without_timeout_set()), ::testing::ExitedWithCode(0), "");
}

class RecvNTest : public Logged {
protected:
    // RecvN keeps state across calls and sockets, so it is cleared before and after each test, and
    // the select time-out is set back to 0.
    void SetUp() override {
        RecvNResetState();
        VOR_set_select_timeout(0, -1);
    }
    void TearDown() override { RecvNResetState(); }
    // Waits up to 2 s for data to arrive, so a receive with a 0 time-out finds it.
    static void wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 2000);
    }
};

// With only 100 bytes there, RecvN returns those instead of waiting for 4096; the next call finds
// nothing and fails with the time-out, and total_bytes sums over both calls.
TEST_F(RecvNTest, PartialBlockThenTimeout) {
    auto [a, b] = tcp_pair();
    ASSERT_EQ(send(b.get(), std::string(100, 'x').data(), 100, 0), 100);
    wait_readable(a.get());
    std::vector<char> buf(4096);
    EXPECT_EQ(RecvN(a.get(), buf.data(), 4096, 0), 100);
    EXPECT_FALSE(RecvNGetState().eof_seen);
    EXPECT_EQ(RecvN(a.get(), buf.data(), 4096, 0), -1);
    EXPECT_EQ(kl_sockerror(), KL_WSAETIMEDOUT);
    EXPECT_NE(std::string(RecvNGetState().last_error).find("10060"), std::string::npos);
    EXPECT_EQ(RecvNGetState().total_bytes, 100);
}

TEST_F(RecvNTest, EndOfDataThenRepeatedEnd) {
    auto [a, b] = tcp_pair();
    std::string data(1000, 'y');
    ASSERT_EQ(send(b.get(), data.data(), data.size(), 0), 1000);
    // Closing the sender after 1000 bytes puts an end of data behind them.
    b.reset();
    VOR_set_select_timeout(5, a.get());
    std::vector<char> buf(4096);
    EXPECT_EQ(RecvN(a.get(), buf.data(), 4096, 0), 1000);
    EXPECT_TRUE(RecvNGetState().eof_seen);
    EXPECT_EQ(RecvN(a.get(), buf.data(), 4096, 0), 0);
    // Once the end was seen, a failing receive with nothing read also gives 0.
    auto [c, d] = tcp_pair();
    VOR_set_select_timeout(0, c.get());
    // A different, still open socket with no data gives 0 instead of the time-out, since eof_seen
    // is kept in the shared state; total_bytes still holds the 1000 from before.
    EXPECT_EQ(RecvN(c.get(), buf.data(), 4096, 0), 0);
    EXPECT_EQ(RecvNGetState().total_bytes, 1000);
}

TEST_F(RecvNTest, FullBlockAcrossManyPieces) {
    auto [a, b] = tcp_pair();
    VOR_set_select_timeout(5, a.get());
    // 64 pieces of 1000 bytes with 200 microsecond gaps arrive over many reads; RecvN must gather
    // all 64000 before returning.
    std::thread writer([fd = b.get()] {
        for (int i = 0; i < 64; ++i) {
            char piece[1000];
            std::memset(piece, 'a' + i % 26, sizeof piece);
            send(fd, piece, sizeof piece, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<char> buf(64000);
    EXPECT_EQ(RecvN(a.get(), buf.data(), 64000, 0), 64000);
    writer.join();
    EXPECT_EQ(buf[0], 'a');
    // The last byte is from piece 63: 'a' + 63 % 26 is 'a' + 11, an 'l'.
    EXPECT_EQ(buf[63999], 'a' + 63 % 26);
}

TEST_F(RecvNTest, InvalidSocketWithTimeoutGivesZero) {
    char buf[16];
    // With VOR_set_select_timeout given 5, an invalid socket gives 0 and code 10038; given -1,
    // VOR_recv gives -1.
    VOR_set_select_timeout(5, -1);
    EXPECT_EQ(VOR_recv(-1, buf, sizeof buf, 0), 0);
    EXPECT_EQ(kl_sockerror(), 10038);
    VOR_set_select_timeout(-1, -1);
    EXPECT_EQ(VOR_recv(-1, buf, sizeof buf, 0), -1);
}

TEST_F(RecvNTest, ResetByPeerIs10054) {
    auto [a, b] = tcp_pair();
    // Linger on with a 0 time-out makes close send a reset instead of an orderly end.
    linger lg{1, 0};
    setsockopt(b.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    b.reset();
    wait_readable(a.get());
    char buf[16];
    EXPECT_EQ(RecvN(a.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(kl_sockerror(), KL_WSAECONNRESET);
}

// ---------------------------------------------------------------- sending

std::vector<char> pattern(size_t n) {
    std::vector<char> v(n);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<char>(x >> 24);
    }
    return v;
}

// Reads everything until end of data; returns the bytes.
std::vector<char> drain(int fd) {
    std::vector<char> all;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // recv giving 0 (end of data) or -1 (error) ends the loop.
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}

struct AbortCase {
    const char* name;
    bool urgent;        // ABOR sent with MSG_OOB, as Python's ftplib sends it
    bool keep_reading;  // false: like ftplib, wait for the reply without reading data
};

class SendNAbortTest : public LoggedWithParam<AbortCase> {};

// A 64 MiB send is interrupted by ABOR after the client has read 4 MiB: SendN must return -2 and
// the client must get the 426 reply, whether ABOR is urgent or in band and whether the client
// keeps reading.
TEST_P(SendNAbortTest, AborMidSendGives426AndMinus2) {
    const AbortCase& c = GetParam();
    std::pair<Fd, Fd> dpair = tcp_pair();
    Fd& data = dpair.first;
    auto [ctl, ctl_client] = tcp_pair();
    ASSERT_GE(data.get(), 0);
    ASSERT_GE(ctl.get(), 0);
    if (!c.keep_reading) {
        // Small buffers: they are full long before the transfer ends.
        const int small = 128 << 10;
        setsockopt(data.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(dpair.second.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const std::vector<char> payload = pattern(64 << 20);
    std::string reply;
    // The client thread uses raw descriptors; only the stop-reading path closes its data end, and
    // it does so with a reset.
    std::thread client([&, dfd = dpair.second.get(), cfd = ctl_client.get()] {
        // Other control text is dropped, the transfer goes on.
        send(cfd, "NOOP\r\n", 6, 0);
        char buf[65536];
        size_t got = 0;
        // 4u << 20 is 4 MiB; a failed or ended read quits without sending ABOR.
        while (got < (4u << 20)) {
            ssize_t n = recv(dfd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        send(cfd, "ABOR\r\n", 6, c.urgent ? MSG_OOB : 0);
        // A client that keeps reading drains until the sender shuts the socket down, and the reply
        // is then read on the main thread.
        if (c.keep_reading) {
            while (recv(dfd, buf, sizeof buf, 0) > 0) {
            }
            return;
        }
        // The data socket fills up now; the reply must come all the same.
        pollfd p{cfd, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            ssize_t n = recv(cfd, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        }
        // A reset frees a sender that missed the ABOR in a blocked send.
        linger lg{1, 0};
        setsockopt(dfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        dpair.second.reset();
    });
    // SendN watches ctl for control text while sending.
    const int r = SendN(data.get(), ctl.get(), payload.data(), static_cast<int>(payload.size()), 0);
    // Shutting down both directions ends any drain loop on the client side, so the join below can
    // return.
    shutdown(data.get(), SHUT_RDWR);
    client.join();
    EXPECT_EQ(r, -2);
    if (c.keep_reading) {
        pollfd p{ctl_client.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        char buf[128];
        ssize_t n = recv(ctl_client.get(), buf, sizeof buf, 0);
        reply.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The reply is compared byte for byte, including the space before CR LF.
    EXPECT_EQ(reply, "426 Connection closed; transfer aborted. \r\n");
}

INSTANTIATE_TEST_SUITE_P(SendN, SendNAbortTest,
                         ::testing::Values(AbortCase{"InBand", false, true}, AbortCase{"Urgent", true, true},
                                           AbortCase{"InBandClientStopsReading", false, false},
                                           AbortCase{"UrgentClientStopsReading", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// STAT is waiting on the control connection before SendN starts; it must be read and dropped
// without a reply while all 8 MiB arrive in order.
TEST_F(SendNTest, OtherControlTextIsDroppedAndAllDataArrives) {
    auto [data, data_client] = tcp_pair();
    auto [ctl, ctl_client] = tcp_pair();
    const std::vector<char> payload = pattern(8 << 20);
    send(ctl_client.get(), "STAT\r\n", 6, 0);
    std::vector<char> got;
    std::thread client([&, fd = data_client.get()] { got = drain(fd); });
    EXPECT_EQ(SendN(data.get(), ctl.get(), payload.data(), static_cast<int>(payload.size()), 0),
              static_cast<int>(payload.size()));
    shutdown(data.get(), SHUT_WR);
    client.join();
    EXPECT_TRUE(got == payload);
    pollfd p{ctl_client.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "no reply for text that is not ABOR";
    // The control text was consumed.
    pollfd q{ctl.get(), POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, 0), 0);
}

// The control peer is gone before the send; SendN must still deliver the whole 1 MiB.
TEST_F(SendNTest, ClosedControlConnectionDoesNotStopTheSend) {
    auto [data, data_client] = tcp_pair();
    auto [ctl, ctl_client] = tcp_pair();
    ctl_client.reset();
    const std::vector<char> payload = pattern(1 << 20);
    std::vector<char> got;
    std::thread client([&, fd = data_client.get()] { got = drain(fd); });
    EXPECT_EQ(SendN(data.get(), ctl.get(), payload.data(), static_cast<int>(payload.size()), 0),
              static_cast<int>(payload.size()));
    shutdown(data.get(), SHUT_WR);
    client.join();
    EXPECT_EQ(got.size(), payload.size());
}

TEST_F(SendNTest, SendErrorReturnsNegativeResult) {
    auto [data, data_client] = tcp_pair();
    // The peer resets its end, and the 20 ms pause lets the reset arrive before SendN starts; the
    // send then fails with -1 and KL_WSAECONNRESET.
    linger lg{1, 0};
    setsockopt(data_client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    data_client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<char> payload = pattern(1 << 20);
    EXPECT_EQ(SendN(data.get(), -1, payload.data(), static_cast<int>(payload.size()), 0), -1);
    EXPECT_EQ(kl_sockerror(), KL_WSAECONNRESET);
}

TEST_F(ISendBufferTest, GivesUpAfter300RetriesOnFullSocket) {
    // 0 removes the wait between retries, so the retries on the full socket finish at once.
    kltest::ScopedEnv wait("KL_WAIT_SEND_RETRY_MS", "0");
    auto [data, data_client] = tcp_pair();
    // 4 KiB buffers on both sides, non-blocking mode and a peer that never reads fill the socket
    // long before 8 MiB are through; iSendBuffer returns the part sent and leaves the would-block
    // code.
    int small = 4096;
    setsockopt(data.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(data_client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(iSetNonBlockmode(data.get(), 1), 0);
    const std::vector<char> payload = pattern(8 << 20);
    const int sent = iSendBuffer(data.get(), payload.data(), static_cast<int>(payload.size()), 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(payload.size()));
    EXPECT_EQ(kl_sockerror(), KL_WSAEWOULDBLOCK);
}

TEST_F(ISendBufferTest, SendsEverythingOnBlockingSocket) {
    auto [data, data_client] = tcp_pair();
    // On a blocking socket with a reading peer iSendBuffer returns the full 4 MiB.
    const std::vector<char> payload = pattern(4 << 20);
    std::vector<char> got;
    std::thread client([&, fd = data_client.get()] { got = drain(fd); });
    EXPECT_EQ(iSendBuffer(data.get(), payload.data(), static_cast<int>(payload.size()), 0),
              static_cast<int>(payload.size()));
    shutdown(data.get(), SHUT_WR);
    client.join();
    EXPECT_TRUE(got == payload);
}

// ---------------------------------------------------------------- closing

struct CloseCase {
    const char* name;
    uint64_t restore_size;  // non-zero: the 100 ms restore delay
    const char* vuda;       // gv_vuza_disconnect_delay, or null
    const char* log_line;   // what the close logs about its delay (null: no wait)
};

class CloseTest : public LoggedWithParam<CloseCase> {};

// The client reads slowly: when the worker closes, megabytes are still in
// flight. Every byte must arrive, then the end of data.
TEST_P(CloseTest, ClientReceivesEveryByte) {
    const CloseCase& c = GetParam();
    kltest::ScopedEnv delay("KL_WAIT_DISCONNECT_DELAY_MS", "20");
    // vuda writes the delay, and read_vuda must give it back before the close relies on it.
    if (c.vuda) {
        char buf[512];
        cm_strlcpy(buf, c.vuda, sizeof buf);
        vuda('w', "gv_vuza_disconnect_delay", buf);
        ASSERT_STREQ(read_vuda("gv_vuza_disconnect_delay"), c.vuda);
    }
    // The restore size is global; it is set before the close and put back to 0 after, so later
    // tests start without the delay.
    DataConnSetRestoreSize(c.restore_size);

    auto [data, data_client] = tcp_pair();
    const std::vector<char> payload = pattern(50 << 20);
    std::vector<char> got;
    std::atomic<bool> closed{false};
    // Fixed buffers: the last 2 MiB fit into them, most of it into the
    // worker's send buffer, where a reset would drop it.
    const int rcvbuf = 256 << 10, sndbuf = 4 << 20;
    setsockopt(data_client.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(data.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::thread client([&, fd = data_client.get()] {
        // Take all but the last 2 MiB, then stop reading until the worker
        // has closed (or 3 s passed, should the rest not fit after all).
        char buf[65536];
        // 48u << 20 is 48 MiB, leaving 2 MiB unread until the close.
        while (got.size() < (48u << 20)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.insert(got.end(), buf, buf + n);
        }
        // 300 sleeps of 10 ms give the 3 s limit.
        for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<char> rest = drain(fd);
        got.insert(got.end(), rest.begin(), rest.end());
    });
    ASSERT_EQ(SendN(data.get(), -1, payload.data(), static_cast<int>(payload.size()), 0),
              static_cast<int>(payload.size()));
    // release hands the descriptor to CloseDataSocket, so the Fd does not close it a second time.
    EXPECT_EQ(CloseDataSocket(data.release()), 0);
    // Set only after the close returns, so the client reads the last 2 MiB after the worker has
    // closed.
    closed = true;
    client.join();
    DataConnSetRestoreSize(0);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    // Each case must log its delay line exactly once; a case without a wait logs no "Sleep(" at
    // all.
    if (c.log_line)
        EXPECT_EQ(log_.count(c.log_line), 1u) << c.log_line;
    else
        EXPECT_EQ(log_.count("Sleep("), 0u);
}

// A restore size of 1 gives the 100 ms wait, a vuda value of 30 a 30 ms wait, and "0" skips the
// delay even with a restore size set.
INSTANTIATE_TEST_SUITE_P(CloseDataSocket, CloseTest,
                         ::testing::Values(CloseCase{"NoDelay", 0, nullptr, nullptr},
                                           CloseCase{"RestoreDelay", 1, nullptr, "Sleep(100)"},
                                           CloseCase{"VudaDelay", 0, "30", "Sleep(30)"},
                                           CloseCase{"VudaZero", 1, "0", "-> skip DisconnectEx()!"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An invalid descriptor gives -1.
TEST_F(CloseDataSocketTest, InvalidSocket) { EXPECT_EQ(CloseDataSocket(-1), -1); }

TEST_F(CloseSocketsTest, ClosesListedSocketsAndSkipsEmptyOnes) {
    auto [a, a_client] = tcp_pair();
    auto [b, b_client] = tcp_pair();
    // The descriptors are released from their Fds so the call under test is the only one that
    // closes them.
    const int fa = a.release(), fb = b.release();
    // 4 matches the four values after it; 0 and -1 are empty entries between the two sockets, and
    // fb is passed widened to int64_t.
    cm_CloseSocketsAndCleanup(4, fa, 0, -1, static_cast<int64_t>(fb));
    // fcntl failing on both shows they were closed, and each peer then reads end of data rather
    // than a reset.
    EXPECT_EQ(fcntl(fa, F_GETFD), -1);
    EXPECT_EQ(fcntl(fb, F_GETFD), -1);
    char c;
    EXPECT_EQ(recv(a_client.get(), &c, 1, 0), 0) << "the peer sees the end of data";
    EXPECT_EQ(recv(b_client.get(), &c, 1, 0), 0);
}

}  // namespace
