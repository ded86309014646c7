// The password-service client against a fake service on a real Unix socket:
// the message on the wire, the answers and their replies, a busy or silent
// service, and the PASS handler's limits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"
#include "worker/commands.h"
#include "worker/pass_caller.h"
#include "worker/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since t, truncated to a whole number.
long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Binds and listens on a Unix socket path. On failure the socket is closed and -1 is returned. The
// copy leaves the last byte of the zeroed sun_path as the terminator. The backlog lets a test
// shrink the queue until it is full.
int listen_unix(const std::string& path, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket is non-blocking, so connecting to a full queue returns at once instead of waiting.
// The connect result is not checked.
int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// A service answering one connection as `respond` says: it gets the request
// (with the number of bytes that came) and fills the answer; returning false
// closes the connection without an answer.
class FakeService {
public:
    using Respond = std::function<bool(const PASS_PIPE_MSG& req, size_t got, PASS_PIPE_MSG* ans)>;

    // The service thread starts at once. If listening failed, accept fails on -1, the thread ends,
    // and ok() reports false.
    FakeService(const std::string& path, Respond respond) : respond_(std::move(respond)) {
        fd_ = listen_unix(path, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeService() {
        join();
        close(fd_);
    }
    // Stops waiting for a connection and ends the service thread.
    void join() {
        if (!thread_.joinable()) return;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    bool ok() const { return fd_ >= 0; }
    int connections() const { return connections_; }
    // Written by the service thread, so the tests read it after the client call has had its answer
    // or after join().
    PASS_PIPE_MSG request{};
    size_t request_bytes = 0;

private:
    // Serves exactly one connection. It reads until a full message or EOF, so request_bytes
    // reveals a short request. It answers only when respond says so.
    void run() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        size_t got = 0;
        char* p = reinterpret_cast<char*>(&request);
        while (got < sizeof request) {
            ssize_t n = read(c, p + got, sizeof request - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        request_bytes = got;
        // The answer starts as a copy of the request, so respond only sets the fields a case cares
        // about.
        PASS_PIPE_MSG ans = request;
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
        // process.
        if (respond_(request, got, &ans)) (void)!send(c, &ans, sizeof ans, MSG_NOSIGNAL);
        close(c);
    }
    Respond respond_;
    int fd_ = -1;
    // Atomic because the service thread counts while the test thread reads.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A runtime directory named by a service ini file, and a record to log in with.
class PassCaller : public ::testing::Test {
protected:
    // The service ini names a runtime directory with a trailing slash; the socket is expected at
    // run/PIPE_PASS inside it. The record holds the user and client data sent with each request.
    void SetUp() override {
        kltest::write_file(dir_.file("vuza.ini"), "[VUZA_Server]\nRuntimeDir=" + dir_.file("run") + "/\n");
        mkdir(dir_.file("run").c_str(), 0750);
        std::memset(&rec_, 0, sizeof rec_);
        cm_copy_field(rec_.user, "backup");
        cm_copy_field(rec_.client_name, "client1;client1.example.com");
        cm_copy_field(rec_.client_ip, "::ffff:127.0.0.1");
        cm_copy_field(rec_.vuza_user, "SYSTEM");
        EqualizeLogVars(-1, 0, false);
    }
    std::string sock() const { return dir_.file("run/PIPE_PASS"); }

    kltest::TempDir dir_;
    kltest::ScopedEnv ini_{"KL_VUZA_INI", dir_.file("vuza.ini")};
    VUZA_THREAD_INFO rec_;
    char reply_[VUZA_LINE_SIZE] = "";
};

// Without RuntimeDir the path is refused. A 121-character directory is refused too, although the
// 200-byte buffer could hold it.
TEST_F(PassCaller, SocketPathFromRuntimeDir) {
    char path[200];
    ASSERT_EQ(vuza_pass_pipe_path(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), sock());
    kltest::write_file(dir_.file("vuza.ini"), "[VUZA_Server]\nPort=1\n");
    EXPECT_EQ(vuza_pass_pipe_path(path, sizeof path), 0);
    kltest::write_file(dir_.file("vuza.ini"), "[VUZA_Server]\nRuntimeDir=/" + std::string(120, 'd') + "\n");
    EXPECT_EQ(vuza_pass_pipe_path(path, sizeof path), 0);
}

// The request is 1352 bytes. The user is at offset 0, the password at 16, a 32-bit status of 0 at
// 272, the client name at 276 and the client address at 788. Every byte from 839 to the end is
// zero.
TEST_F(PassCaller, RequestIsLaidOutByteForByte) {
    FakeService svc(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
        a->status = 1;
        return true;
    });
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(call_pass_api(&rec_, "pw 1", reply_, sizeof reply_), 0);
    ASSERT_EQ(svc.request_bytes, 1352u);
    const char* raw = reinterpret_cast<const char*>(&svc.request);
    EXPECT_STREQ(raw + 0, "backup");
    EXPECT_STREQ(raw + 16, "pw 1");
    int32_t status;
    std::memcpy(&status, raw + 272, 4);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(raw + 276, "client1;client1.example.com");
    EXPECT_STREQ(raw + 788, "::ffff:127.0.0.1");
    for (size_t i = 839; i < 1352; ++i) ASSERT_EQ(raw[i], 0) << i;
}

struct AnswerCase {
    const char* name;
    int32_t status;
    std::string text;  // reply field of the answer
    bool answer;       // false: the service closes without answering
    int want_rc;
    std::string want_reply;
};

// Status 1 is acceptance and returns 0 without any check on the reply. Status 0 with a text
// returns that text as the reply, ended with CRLF whether it had none or a bare LF. Any other
// status, an empty text or no answer at all gives the generic denial. A reply field filled to its
// full 513 bytes without a terminator still comes back whole.
TEST_F(PassCaller, AnswersBecomeReplies) {
    const AnswerCase cases[] = {
        {"Accepted", 1, "", true, 0, ""},
        {"RefusedWithText", 0, "530 Login incorrect. Bad password.\r\n", true, -1,
         "530 Login incorrect. Bad password.\r\n"},
        {"RefusedWithoutText", 0, "", true, -1, "530 Access is denied. \r\n"},
        {"StatusNeitherZeroNorOne", 2, "", true, -1, "530 Access is denied. \r\n"},
        {"NoAnswerAtAll", 0, "", false, -1, "530 Access is denied. \r\n"},
        {"TextWithoutLineEnd", 0, "530 Go away.", true, -1, "530 Go away.\r\n"},
        {"TextEndingInBareLf", 0, "530 Go away.\n", true, -1, "530 Go away.\r\n"},
        {"UnterminatedField", 0, std::string(513, 'x'), true, -1, std::string(513, 'x') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc(sock(), [&](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
            a->status = c.status;
            std::memset(a->reply, 0, sizeof a->reply);
            // The text is cut to the size of the reply field, so the 513-character case fills it
            // with no terminator.
            std::memcpy(a->reply, c.text.data(), std::min(c.text.size(), sizeof a->reply));
            return c.answer;
        });
        ASSERT_TRUE(svc.ok());
        // Cleared so that a reply left over from the previous case cannot pass the comparison.
        std::memset(reply_, 0, sizeof reply_);
        EXPECT_EQ(call_pass_api(&rec_, "secret", reply_, sizeof reply_), c.want_rc);
        if (c.want_rc != 0) {
            EXPECT_EQ(std::string(reply_), c.want_reply);
        }
        // Removing the socket file lets the next case's service bind the same path.
        unlink(sock().c_str());
    }
}

// A missing socket file, a file nobody listens on and a missing runtime directory all give the
// same denial with the connect-failure text.
TEST_F(PassCaller, ServiceNotThere) {
    const std::string want = "530 Access is denied. Connect to pass pipe failed.\r\n";
    EXPECT_EQ(call_pass_api(&rec_, "secret", reply_, sizeof reply_), -1);
    EXPECT_EQ(std::string(reply_), want);
    // A socket file nobody listens on any more.
    int fd = listen_unix(sock(), 1);
    close(fd);
    EXPECT_EQ(call_pass_api(&rec_, "secret", reply_, sizeof reply_), -1);
    EXPECT_EQ(std::string(reply_), want);
    // No runtime directory configured.
    kltest::write_file(dir_.file("vuza.ini"), "[VUZA_Server]\n");
    EXPECT_EQ(call_pass_api(&rec_, "secret", reply_, sizeof reply_), -1);
    EXPECT_EQ(std::string(reply_), want);
}

// A service whose queue is full is retried until the time-out, and a
// connection it takes in the meantime gets through.
TEST_F(PassCaller, BusyServiceIsRetriedUntilTimeOut) {
    // A backlog of 0 plus one pending non-blocking connection fills the queue, so each connect
    // attempt finds the service busy until the 400 ms limit ends the retries.
    kltest::ScopedEnv wait("KL_WAIT_PASS_PIPE_BUSY_MS", "400");
    int lfd = listen_unix(sock(), 0);
    ASSERT_GE(lfd, 0);
    int queued = connect_unix(sock());  // fills the queue of one
    auto t0 = Clock::now();
    EXPECT_EQ(ConnectToPassPipe(sock().c_str(), PASS_PIPE_TIMEOUT_S), PASS_PIPE_BUSY);
    long took = ms_since(t0);
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 5000);

    // Accepting the queued connection after 150 ms frees the slot within the limit, so a later
    // retry connects and returns a descriptor.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        int c = accept(lfd, nullptr, nullptr);
        if (c >= 0) close(c);
    });
    int fd = ConnectToPassPipe(sock().c_str(), PASS_PIPE_TIMEOUT_S);
    taker.join();
    EXPECT_GE(fd, 0);
    DisconnectFromPassPipe(fd);
    close(queued);
    close(lfd);
}

// A service that takes the request and never answers costs the read
// time-out, then the login is refused.
TEST_F(PassCaller, SilentServiceTimesOut) {
    // The holder accepts and then keeps the connection open without writing until done is set.
    // Closing it earlier would give the client EOF instead of a time-out.
    kltest::ScopedEnv wait("KL_WAIT_PASS_PIPE_READ_MS", "300");
    std::atomic<bool> done{false};
    int lfd = listen_unix(sock(), 1);
    ASSERT_GE(lfd, 0);
    std::thread holder([&] {
        int c = accept(lfd, nullptr, nullptr);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c >= 0) close(c);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(call_pass_api(&rec_, "secret", reply_, sizeof reply_), -1);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(std::string(reply_), "530 Access is denied. \r\n");
    done = true;
    holder.join();
    close(lfd);
}

// The PASS handler refuses texts that do not fit the message before asking
// the service, and passes those that just fit.
class PassHandler : public PassCaller {
protected:
    // The registry entry points the code at a private kl.ini whose gv_rw_work directory holds the
    // semaphore files. The shared header's work directory is the temporary directory, and the
    // worker globals point at this header and record.
    void SetUp() override {
        PassCaller::SetUp();
        // The semaphore "PASS_PIPE" lives in gv_rw_work of a private kl.ini.
        kltest::write_file(dir_.file("kl.ini"), "[Pathes]\ngv_rw_work=" + dir_.file("work/") + "\n");
        mkdir(dir_.file("work").c_str(), 0755);
        std::string ini = dir_.file("kl.ini");
        ASSERT_TRUE(plat_reg_set(KL_INSTALL_KEY, "KL_INI", ini.data(), ini.size(), true));
        std::memset(&hdr_, 0, sizeof hdr_);
        cm_copy_field(hdr_.work_dir, dir_.path());
        g_vuza.hdr = &hdr_;
        g_vuza.rec = &rec_;
    }
    // Runs the PASS handler with the password as its argument and returns the reply it wrote.
    std::string pass(const std::string& password) {
        VuzaCommandContext c{&rec_, vuza_lookup_command("PASS"), password.c_str(), reply_, sizeof reply_};
        reply_[0] = '\0';
        vuza_cmd_pass(c);
        return reply_;
    }
    VUZA_SHARED_HEADER hdr_;
    // Declared after the base members, this variable is set before SetUp runs, so plat_reg_set
    // writes under the temporary directory.
    kltest::ScopedEnv reg_{"KL_REGISTRY_ROOT", dir_.file("reg")};
    kltest::ScopedEnv redude_{"REDUDE_INI", ""};
};

// A login waits for the turn of another only so long; without the turn the
// service is not asked.
TEST_F(PassHandler, TurnNotTakenWithinTheLimit) {
    // The handler waits at most 300 ms for the "PASS_PIPE" semaphore before giving up.
    kltest::ScopedEnv limit("KL_WAIT_PASS_PIPE_SEMA_MS", "300");
    FakeService svc(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
        a->status = 1;
        return true;
    });
    SEMA other{};
    cm_copy_field(other.name, "PASS_PIPE");
    cm_copy_field(other.caller, "another worker");
    mkdir(dir_.file("work/sem").c_str(), 0755);
    // Taken on another thread, so that it counts as somebody else's turn.
    int taken = -1;
    // The thread ends after taking the semaphore, and the semaphore stays held, so the handler on
    // the test thread must wait for it.
    std::thread([&] { taken = i_SEMA('*', &other); }).join();
    ASSERT_EQ(taken, SEMA_SUCCESS);
    auto t0 = Clock::now();
    // Without the turn, the handler gives the same reply as an unreachable service, after waiting
    // about the 300 ms limit.
    EXPECT_EQ(pass("pw"), "530 Access is denied. Connect to pass pipe failed.\r\n");
    EXPECT_GE(ms_since(t0), 250);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_EQ(rec_.logged_in, 0);
    i_SEMA('-', &other);
    // Stopping the service before counting shows that the handler never connected during the
    // failed wait.
    svc.join();
    EXPECT_EQ(svc.connections(), 0);
    // Removing the old socket file lets the second service bind the same path.
    unlink(sock().c_str());
    // Once free, the turn is taken and the service asked.
    FakeService again(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
        a->status = 1;
        return true;
    });
    EXPECT_EQ(pass("pw"), "230 User logged in, proceed.\r\n");
}

// A 15-character user and a 255-character password fit, and a 16-character user or a 256-character
// password is refused without a connection. These limits match the 16-byte user field and 256-byte
// password field of the request.
TEST_F(PassHandler, TextsThatDoNotFitAreRefusedUnsent) {
    struct Case {
        std::string user, password;
        bool sent;
    } cases[] = {
        {std::string(15, 'u'), std::string(255, 'p'), true},
        {std::string(16, 'u'), "secret", false},
        {"backup", std::string(256, 'p'), false},
    };
    for (const auto& c : cases) {
        // The trace shows user length * 1000 + password length, for example 15255 for the case
        // that fits.
        SCOPED_TRACE(c.user.size() * 1000 + c.password.size());
        FakeService svc(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
            a->status = 1;
            return true;
        });
        cm_copy_field(rec_.user, c.user);
        rec_.logged_in = 0;
        std::string r = pass(c.password);
        if (c.sent) {
            EXPECT_EQ(r, "230 User logged in, proceed.\r\n");
            EXPECT_EQ(std::string(svc.request.user), c.user);
            // strnlen bounds the read at the 256-byte field, so the comparison stays within the
            // password field.
            EXPECT_EQ(std::string(svc.request.password, strnlen(svc.request.password, 256)), c.password);
        } else {
            EXPECT_EQ(r, "530 Login incorrect. \r\n");
            EXPECT_EQ(rec_.logged_in, 0);
            svc.join();
            EXPECT_EQ(svc.connections(), 0);
        }
        unlink(sock().c_str());
    }
}

// A mixed-case "kMs" user is taken as the media-server user. After the login the process directory
// is the header's work directory. realpath resolves the temporary path so that a symbolic link in
// it cannot break the comparison. The old directory is restored at the end so that later tests run
// from where they started.
TEST_F(PassHandler, MediaServerUserChangesToWorkDir) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    FakeService svc(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
        a->status = 1;
        return true;
    });
    cm_copy_field(rec_.user, "kMs");
    EXPECT_EQ(pass("pw"), "230 User logged in, proceed.\r\n");
    EXPECT_EQ(rec_.kms_user, 1);
    EXPECT_EQ(rec_.logged_in, 1);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    char want[4096];
    ASSERT_NE(realpath(dir_.path().c_str(), want), nullptr);
    EXPECT_STREQ(now, want);
    ASSERT_EQ(chdir(before), 0);
}

// A refused login passes the service's text through unchanged and leaves the session with
// logged_in and kms_user both 0, even for the media-server user.
TEST_F(PassHandler, RefusalLeavesSessionLoggedOut) {
    FakeService svc(sock(), [](const PASS_PIPE_MSG&, size_t, PASS_PIPE_MSG* a) {
        a->status = 0;
        cm_copy_field(a->reply, "530 Login incorrect. Unknown user or wrong password.\r\n");
        return true;
    });
    cm_copy_field(rec_.user, "kms");
    EXPECT_EQ(pass("wrong"), "530 Login incorrect. Unknown user or wrong password.\r\n");
    EXPECT_EQ(rec_.logged_in, 0);
    EXPECT_EQ(rec_.kms_user, 0);
}

}  // namespace
