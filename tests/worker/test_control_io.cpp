// The control connection's line reader and reply writer over socket pairs:
// one line at a time whatever the packets hold, line ends split at the
// buffer's end, the inactivity time-out, the stop request, a reply nobody
// reads, and the command word that decides the masking of passwords.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "transfer/dataconn.h"
#include "worker/worker.h"

namespace {

struct Pair {
    int client = -1;  // the test's end
    int worker = -1;  // what the reader reads
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            client = sv[0];
            worker = sv[1];
        }
    }
    ~Pair() {
        if (client >= 0) close(client);
        if (worker >= 0) close(worker);
    }
    void send(const std::string& s) const { ASSERT_EQ(write(client, s.data(), s.size()), ssize_t(s.size())); }
};

class ControlIo : public ::testing::Test {
protected:
    void SetUp() override {
        EqualizeLogVars(-1, 0, false);
        g_vuza = VuzaWorker{};
        std::memset(&rec_, 0, sizeof rec_);
        g_vuza.rec = &rec_;  // inactive_timeout 0: no time-out
    }
    void TearDown() override { g_vuza = VuzaWorker{}; }

    // Reads lines until the reader reports the end; each as (text, cut).
    std::vector<std::string> lines_until_end(int sock) {
        std::vector<std::string> out;
        VuzaLineInfo li;
        while (vuza_read_line(sock, line_, sizeof line_, &li) > 0)
            out.push_back(std::string(line_) + (li.cut ? "|cut" : ""));
        return out;
    }

    VUZA_THREAD_INFO rec_;
    char line_[VUZA_LINE_SIZE];
};

struct LineCase {
    const char* name;
    std::vector<std::string> pieces;  // sent 30 ms apart
    std::vector<std::string> want;    // lines; "|cut" marks one that filled the buffer
};

const std::string k16381(16381, 'a');
const std::string k16382(16382, 'b');
const std::string k16383(16383, 'c');

const LineCase kLineCases[] = {
    {"Pipelined", {"USER a\r\nNOOP\r\nHELP\n"}, {"USER a", "NOOP", "HELP"}},
    {"ByteByByte", {"N", "O", "O", "P", "\r", "\n", "X\n"}, {"NOOP", "X"}},
    {"EmptyLines", {"\r\n\n"}, {"", ""}},
    {"CrInsideEndsText", {"USER a\rb\r\nNOOP\r\n"}, {"USER a", "NOOP"}},
    {"LastLineWithoutLfNotReturned", {"NOOP\r\nUSER never"}, {"NOOP"}},
    {"Exactly16381", {k16381 + "\r\nNOOP\r\n"}, {k16381, "NOOP"}},
    {"Exactly16382WithCrLf", {k16382 + "\r\nNOOP\r\n"}, {k16382, "NOOP"}},
    {"Exactly16382CrLfSplitBetweenCrAndLf", {k16382 + "\r", "\nNOOP\r\n"}, {k16382, "NOOP"}},
    {"Exactly16383WithCrLf", {k16383 + "\r\nNOOP\r\n"}, {k16383, "NOOP"}},
    {"Exactly16383CrLfLater", {k16383, "\r\nNOOP\r\n"}, {k16383 + "|cut", "NOOP"}},
    {"Exactly16383LfOnly", {k16383 + "\nNOOP\n"}, {k16383, "NOOP"}},
    {"Exactly16383CrThenLfLater", {k16383 + "\r", "\nNOOP\r\n"}, {k16383, "NOOP"}},
    {"OverLongRestIsNextLine", {k16383 + "NOOP\r\n"}, {k16383 + "|cut", "NOOP"}},
    {"OverLongInPieces",
     {std::string(10000, 'd'), std::string(10000, 'd') + "\r\n"},
     {std::string(16383, 'd') + "|cut", std::string(20000 - 16383, 'd')}},
};

TEST_F(ControlIo, LinesOneAtATime) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_GE(p.client, 0);
        std::thread writer([&] {
            for (const std::string& piece : c.pieces) {
                p.send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            shutdown(p.client, SHUT_WR);
        });
        std::vector<std::string> got = lines_until_end(p.worker);
        writer.join();
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "line " << i;
    }
}

// Only the returned line is taken from the connection: what follows stays
// for whoever reads the control connection next (SendN's ABOR check).
TEST_F(ControlIo, RestOfThePacketStaysQueued) {
    Pair p;
    p.send("STOR x\r\nABOR\r\n");
    VuzaLineInfo li;
    ASSERT_EQ(vuza_read_line(p.worker, line_, sizeof line_, &li), 1);
    EXPECT_STREQ(line_, "STOR x");
    EXPECT_EQ(li.bytes, 8u);
    char rest[32] = {};
    EXPECT_EQ(recv(p.worker, rest, sizeof rest - 1, MSG_DONTWAIT), 6);
    EXPECT_STREQ(rest, "ABOR\r\n");
}

TEST_F(ControlIo, InactivityTimeout) {
    Pair p;
    rec_.inactive_timeout = 1;
    p.send("NOO");  // a line that never ends does not keep the session alive
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vuza_read_line(p.worker, line_, sizeof line_), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(g_vuza.control_error, KL_WSAETIMEDOUT);
    EXPECT_EQ(g_vuza.last_sock_rc, -1);
}

TEST_F(ControlIo, StopRequestEndsTheWait) {
    Pair p;
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    g_vuza.stop_fd = stop[0];
    std::thread poke([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(stop[1], "x", 1), 1);
    });
    EXPECT_EQ(vuza_read_line(p.worker, line_, sizeof line_), -1);
    poke.join();
    EXPECT_TRUE(g_vuza.stop_requested);
    close(stop[0]);
    close(stop[1]);
}

// A client that stops reading: the reply ends with the inactivity time-out
// for the whole reply, not for each piece.
TEST_F(ControlIo, ReplyNobodyReadsTimesOut) {
    Pair p;
    rec_.inactive_timeout = 1;
    int small = 4096;
    setsockopt(p.worker, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(VUZA_LINE_SIZE - 1, 'r');
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    for (int i = 0; i < 200 && rc >= 0; ++i) rc = vuza_send_reply(p.worker, big.c_str());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(g_vuza.send_failed);
    EXPECT_LT(waited, std::chrono::seconds(5));
}

struct WordCase {
    const char* line;
    const char* word;
    const char* arg;  // null: none
    bool password;
};

TEST(CommandWord, AsTheLookupSeesIt) {
    const WordCase cases[] = {
        {"PASS x", "PASS", "x", true},
        {"pass x", "PASS", "x", true},
        {"Pass x", "PASS", "x", true},
        {" PASS x", "PASS", " x", true},  // the argument is counted from the line start
        {"PASS\tx", "PASS\tX", nullptr, true},
        {"\tpass x", "\tPASS", "x", true},
        {"PASSWORD x", "PASSWORD", "x", true},
        {"PAS x", "PAS", "x", false},
        {"USER pass", "USER", "pass", false},
        {"", "NOOP", nullptr, false},
        {"   ", "NOOP", nullptr, false},
        {"NOOP ", "NOOP", nullptr, false},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.line);
        char word[64];
        const char* arg = "unset";
        vuza_command_word(c.line, word, sizeof word, &arg);
        EXPECT_STREQ(word, c.word);
        if (c.arg)
            EXPECT_STREQ(arg, c.arg);
        else
            EXPECT_EQ(arg, nullptr);
        EXPECT_EQ(vuza_word_is_password(word), c.password);
    }
}

}  // namespace
