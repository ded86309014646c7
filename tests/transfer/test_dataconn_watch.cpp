// vuza_port with a watch: connect retries that the client ends (QUIT, ABOR)
// and that the data time-out bounds. The retries are provoked the way a
// second session meets them: the client port already has a connection from
// the data port, so every connect from there fails with "address in use".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/common.h"
#include "support/test_support.h"
#include "transfer/dataconn.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback listener on a system-chosen port.
int listen_any(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// A listen port whose data port (+1) is free now.
int free_listen_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t p = 0;
        Fd l(listen_any(&p));
        if (l.fd < 0 || p >= 65534) continue;
        Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(static_cast<uint16_t>(p + 1));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return p;
    }
    return 0;
}

std::string port_arg(int port) { return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256); }

struct Watch {
    int calls = 0;
    int stop_after = -1;  // the call that answers "stop"; -1: never
    static int wait(void* ctx, int fd, long ms) {
        auto* w = static_cast<Watch*>(ctx);
        if (w->stop_after >= 0 && ++w->calls > w->stop_after) return -1;
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, fd >= 0 ? 1 : 0, ms < 0 ? -1 : static_cast<int>(ms)) > 0 ? 1 : 0;
    }
};

class DataConnWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        EqualizeLogVars(-1, 0, false);
        client_.fd = listen_any(&client_port_);
        ASSERT_GE(client_.fd, 0);
        sockaddr_in peer = loopback(40000);
        std::memcpy(&ctx_.control_peer, &peer, sizeof peer);
        ctx_.have_client_addr = true;
        std::memcpy(&ctx_.client_addr, &peer, sizeof peer);
        ctx_.listen_port = free_listen_port();
        ASSERT_GT(ctx_.listen_port, 0);
        // The first connection from the data port to the client port.
        char err[256] = "";
        first_.fd = vuza_port(port_arg(client_port_).c_str(), ctx_, AF_INET, err, sizeof err);
        ASSERT_GE(first_.fd, 0) << err;
        accepted_.fd = accept(client_.fd, nullptr, nullptr);
    }

    DataConnContext ctx_;
    uint16_t client_port_ = 0;
    Fd client_, first_, accepted_;
};

TEST_F(DataConnWatchTest, ClientStopEndsTheRetriesAtOnce) {
    kltest::ScopedEnv pause("KL_WAIT_CONNECT_RETRY_MS", "200");
    Watch w;
    w.stop_after = 2;  // two pauses pass, the third sees QUIT
    DataConnWatch watch;
    watch.wait = Watch::wait;
    watch.ctx = &w;
    char err[256] = "";
    const auto start = Clock::now();
    EXPECT_EQ(vuza_port(port_arg(client_port_).c_str(), ctx_, AF_INET, err, sizeof err, &watch), -1);
    EXPECT_LT(ms_since(start), 2000);  // not 40 pauses, and no last attempt elsewhere
    EXPECT_EQ(kl_sockerror(), KL_WSAEINTR);
    EXPECT_NE(std::string(err).find("stopped by the client"), std::string::npos) << err;
}

TEST_F(DataConnWatchTest, DataTimeoutBoundsTheRetries) {
    kltest::ScopedEnv pause("KL_WAIT_CONNECT_RETRY_MS", "300");
    Watch w;
    DataConnWatch watch;
    watch.wait = Watch::wait;
    watch.ctx = &w;
    watch.limit_s = 1;
    char err[256] = "";
    const auto start = Clock::now();
    EXPECT_EQ(vuza_port(port_arg(client_port_).c_str(), ctx_, AF_INET, err, sizeof err, &watch), -1);
    const long took = ms_since(start);
    EXPECT_GE(took, 600);   // some retries ran
    EXPECT_LT(took, 1500);  // 40 × 300 ms would be 12 s
    EXPECT_EQ(kl_sockerror(), KL_WSAETIMEDOUT);
    EXPECT_NE(std::string(err).find("data time-out of 1 s"), std::string::npos) << err;
}

// Without a limit a watch that never stops changes nothing: the retries and
// the last attempt at the client's address run as before.
TEST_F(DataConnWatchTest, QuietWatchKeepsTheFallback) {
    kltest::ScopedEnv pause("KL_WAIT_CONNECT_RETRY_MS", "1");
    Watch w;
    DataConnWatch watch;
    watch.wait = Watch::wait;
    watch.ctx = &w;
    char err[256] = "";
    Fd second(vuza_port(port_arg(client_port_).c_str(), ctx_, AF_INET, err, sizeof err, &watch));
    EXPECT_GE(second.fd, 0) << err;
}

}  // namespace
