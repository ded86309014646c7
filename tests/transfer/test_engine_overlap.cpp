// The fast paths of the engine loops: a STOR whose writer thread writes one
// block while the next arrives, and a RETR sent with sendfile. Round trips
// at the block edges (and past 4 GiB in the optimised build), a disk slower
// than the client and a client slower than the disk, a writer that fails,
// ABOR while the disk is behind, and a file that changes size while it is
// sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/engine.h"
#include "transfer/fs_engine.h"
#include "transfer/test_fs_engine_env.h"

#if defined(__SANITIZE_ADDRESS__)
#define KL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KL_SANITIZED 1
#endif
#endif

using kltest::Bytes;
using kltest::ClientEnd;
using kltest::EngineEnv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = VUZA_OVERLAP_BLOCK_BYTES;

// A sink that writes apart, as a file does, but slowly: every write waits
// `delay_ms`; the write numbered `fail_at` (from 1) fails.
class SlowSink : public VuzaSink {
public:
    SlowSink(int delay_ms, int fail_at = 0) : delay_ms_(delay_ms), fail_at_(fail_at) {}
    int write(const VuzaWatch&, const char* p, size_t len, char* errbuf, size_t errbuf_size) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        std::lock_guard<std::mutex> lock(m_);
        if (++writes_ == fail_at_) {
            snprintf(errbuf, errbuf_size, "No space left on device (test)");
            return -1;
        }
        data_.insert(data_.end(), p, p + len);
        return 0;
    }
    int finish(char*, size_t) override {
        finished_ = true;
        return 0;
    }
    bool writes_apart() const override { return true; }

    Bytes data() {
        std::lock_guard<std::mutex> lock(m_);
        return data_;
    }
    bool finished() const { return finished_; }

private:
    int delay_ms_;
    int fail_at_;
    std::mutex m_;
    int writes_ = 0;
    Bytes data_;
    std::atomic<bool> finished_{false};
};

// Runs the receive loop of a file STOR into `sink` while `client` sends.
int receive(EngineEnv& env, VuzaSink* sink, char* err) {
    env.rec().adler32 = 1;
    env.rec().bytes_moved = 0;
    VuzaPeer peer;
    VuzaBlock buf;
    const size_t block = vuza_block_bytes(&env.rec());
    if (vuza_engine_start(&env.rec(), block, &peer, &buf, err, VUZA_ERRBUF_SIZE) != 0) return -1;
    return vuza_receive_loop(&env.rec(), peer, sink, buf.get(), block, true, "test_stor", err, VUZA_ERRBUF_SIZE);
}

// A client that sends `data` in small pieces with pauses: slower than any disk.
std::thread trickle_thread(int fd, const Bytes* data) {
    return std::thread([fd, data] {
        size_t pos = 0;
        while (pos < data->size()) {
            const size_t piece = std::min<size_t>(data->size() - pos, 100000);
            const ssize_t n = send(fd, data->data() + pos, piece, MSG_NOSIGNAL);
            if (n <= 0) return;
            pos += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shutdown(fd, SHUT_WR);
    });
}

// How a case ends a transfer from outside.
enum class How { Abor, ControlGone, WriteFails };

// After 300 ms, sends ABOR or closes the control connection as `how` says
// (nothing for the other cases); *asked is when.
std::thread interrupt_later(EngineEnv& env, How how, Clock::time_point* asked) {
    return std::thread([&env, how, asked] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *asked = Clock::now();
        if (how == How::Abor) env.send_control("ABOR\r\n");
        if (how == How::ControlGone) env.close_control_client();
    });
}

}  // namespace

// Sizes around the block of the overlapped receive and of the sendfile
// window: the last block partly filled, exactly full, or empty.
TEST(EngineOverlap, EdgeSizesRoundTripExactly) {
    const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7};
    EngineEnv env;
    for (const int kib : {64, 512}) {
        env.rec().vuza_bufsize = kib;
        for (const size_t size : sizes) {
            SCOPED_TRACE(std::to_string(kib) + " KiB blocks, " + std::to_string(size) + " bytes");
            const Bytes data = kltest::random_bytes(size, size + 1);
            const uint32_t expected = kltest::zlib_adler(data);
            char err[VUZA_ERRBUF_SIZE];
            const int client = env.connect_data();
            std::thread sender = env.send_thread(client, &data, ClientEnd::Close);
            const int r = vuza_fs_stor(&env.rec(), "edge.img", err, sizeof err);
            env.close_data();
            sender.join();
            ASSERT_EQ(r, 0) << err;
            EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/edge.img") == data);
            EXPECT_EQ(env.rec().adler32, expected);
            EXPECT_EQ(env.logged_adler("vuza_fs_stor"), expected);
            EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(size));

            Bytes got;
            const int rclient = env.connect_data();
            std::thread receiver = env.recv_thread(rclient, &got);
            const int rr = vuza_fs_retr(&env.rec(), "edge.img", err, sizeof err);
            env.close_data();
            receiver.join();
            ASSERT_EQ(rr, 0) << err;
            EXPECT_TRUE(got == data);
            EXPECT_EQ(env.rec().adler32, expected);
            EXPECT_EQ(env.logged_adler("vuza_fs_retr"), expected);
            EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(size));
        }
    }
}

// Past 4 GiB: offsets and counts are 64-bit all the way. The data is made up
// as it is sent (a counter in every 8 bytes), so that a block written at the
// wrong place changes the checksum. Too slow for the sanitizer build.
TEST(EngineOverlap, FiveGiBRoundTrip) {
#ifdef KL_SANITIZED
    GTEST_SKIP() << "5 GiB only in the optimised build";
#else
    constexpr int64_t kSize = 5LL << 30;
    EngineEnv env;
    // The flush of 5 GiB would only measure the disk.
    vuza_set_sync_on_close(false);
    struct Restore {
        ~Restore() { vuza_set_sync_on_close(true); }
    } restore;
    char err[VUZA_ERRBUF_SIZE];

    const int client = env.connect_data();
    uLong sent_adler = adler32(0, nullptr, 0);
    std::thread sender([&] {
        std::vector<uint64_t> piece((4u << 20) / 8);
        uint64_t counter = 0;
        for (int64_t pos = 0; pos < kSize;) {
            for (auto& v : piece) v = counter++ * 0x9E3779B97F4A7C15ull;
            const size_t len = static_cast<size_t>(std::min<int64_t>(kSize - pos, piece.size() * 8));
            sent_adler = adler32_z(sent_adler, reinterpret_cast<const Bytef*>(piece.data()), len);
            size_t done = 0;
            while (done < len) {
                const ssize_t n =
                    send(client, reinterpret_cast<const char*>(piece.data()) + done, len - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
            pos += static_cast<int64_t>(len);
        }
        shutdown(client, SHUT_WR);
    });
    const int r = vuza_fs_stor(&env.rec(), "five.img", err, sizeof err);
    env.close_data();
    sender.join();
    ASSERT_EQ(r, 0) << err;
    EXPECT_EQ(env.rec().bytes_moved, kSize);
    EXPECT_EQ(env.rec().adler32, static_cast<uint32_t>(sent_adler));

    const int rclient = env.connect_data();
    int64_t got = 0;
    uLong got_adler = adler32(0, nullptr, 0);
    std::thread receiver([&] {
        std::vector<unsigned char> buf(4u << 20);
        for (;;) {
            const ssize_t n = recv(rclient, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got_adler = adler32_z(got_adler, buf.data(), static_cast<size_t>(n));
            got += n;
        }
    });
    const int rr = vuza_fs_retr(&env.rec(), "five.img", err, sizeof err);
    env.close_data();
    receiver.join();
    ::unlink((env.write_dir + "/five.img").c_str());
    ASSERT_EQ(rr, 0) << err;
    EXPECT_EQ(got, kSize);
    EXPECT_EQ(got_adler, sent_adler);
    EXPECT_EQ(env.rec().adler32, static_cast<uint32_t>(sent_adler));
    EXPECT_EQ(env.logged_adler("vuza_fs_retr"), static_cast<long long>(sent_adler));
#endif
}

// Either side may be the slow one: nothing is lost, nothing waits for ever.
TEST(EngineOverlap, SlowDiskAndSlowClientLoseNothing) {
    const Bytes data = kltest::random_bytes(10 * kBlock + 333, 5);
    const uint32_t expected = kltest::zlib_adler(data);
    for (const bool slow_disk : {true, false}) {
        SCOPED_TRACE(slow_disk ? "slow disk" : "slow client");
        EngineEnv env;
        SlowSink sink(slow_disk ? 30 : 0);
        char err[VUZA_ERRBUF_SIZE];
        const int client = env.connect_data();
        std::thread sender =
            slow_disk ? env.send_thread(client, &data, ClientEnd::Close) : trickle_thread(client, &data);
        const int r = receive(env, &sink, err);
        env.close_data();
        sender.join();
        ASSERT_EQ(r, 0) << err;
        EXPECT_TRUE(sink.finished());
        EXPECT_TRUE(sink.data() == data);
        EXPECT_EQ(env.rec().adler32, expected);
        EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(data.size()));
    }
}

// The disk is far behind the client when the transfer must end: ABOR, a
// client that goes away, a failing write. Each ends within a second, and
// nothing is finished.
TEST(EngineOverlap, EndsPromptlyWhileTheDiskIsBehind) {
    const Bytes data = kltest::random_bytes(64 * kBlock, 6);
    const struct {
        How how;
        int result;
        const char* text;
    } cases[] = {
        {How::Abor, VUZA_XFER_ABORTED, "aborted"},
        {How::ControlGone, -1, "Control connection closed"},
        {How::WriteFails, -1, "No space left on device (test)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EngineEnv env;
        SlowSink sink(200, c.how == How::WriteFails ? 3 : 0);
        char err[VUZA_ERRBUF_SIZE];
        const int client = env.connect_data();
        std::thread sender = env.send_thread(client, &data, ClientEnd::Stall);
        Clock::time_point asked{};
        std::thread control = interrupt_later(env, c.how, &asked);
        const Clock::time_point start = Clock::now();
        const int r = receive(env, &sink, err);
        const Clock::time_point ended = Clock::now();
        control.join();
        env.close_data();
        sender.join();
        EXPECT_EQ(r, c.result) << err;
        EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
        EXPECT_FALSE(sink.finished());
        EXPECT_LT(ended - (c.how == How::WriteFails ? start : asked), std::chrono::seconds(1));
        // Only whole blocks that the sink took are counted.
        EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(sink.data().size()));
        EXPECT_LT(sink.data().size(), data.size());
    }
}

// A restore reports a file that grows or shrinks while it is sent instead of
// sending something that matches neither the checksum nor the file.
TEST(EngineOverlap, RetrOfAFileThatChangesSizeFails) {
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrinks" : "grows");
        EngineEnv env;
        const std::string path = env.write_dir + "/moving.img";
        kltest::write_file(path, std::string(64 << 20, 'm'));
        env.connect_data();
        const int client = env.release_client();
        std::thread reader([&] {
            std::vector<char> buf(1 << 20);
            size_t got = 0;
            bool changed = false;
            for (;;) {
                const ssize_t n = recv(client, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
                if (!changed && got >= (2u << 20)) {
                    changed = true;
                    if (shrink) {
                        EXPECT_EQ(truncate(path.c_str(), 32 << 20), 0);
                    } else {
                        FILE* f = fopen(path.c_str(), "ab");
                        fputs("more", f);
                        fclose(f);
                    }
                }
            }
            close(client);
        });
        char err[VUZA_ERRBUF_SIZE];
        const int r = vuza_fs_retr(&env.rec(), "moving.img", err, sizeof err);
        env.close_data();
        reader.join();
        EXPECT_EQ(r, -1);
        EXPECT_NE(std::string(err).find("changed its size"), std::string::npos) << err;
    }
}

// The sendfile RETR blocks in the kernel for at most a short slice at a
// time, so ABOR and a client that went away end it within a second, whether
// the client reads nothing or reads slowly.
TEST(EngineOverlap, RetrEndsPromptlyOnAborAndControlGone) {
    const struct {
        How how;
        bool reads;
        int result;
        const char* text;
    } cases[] = {
        {How::Abor, false, VUZA_XFER_ABORTED, "aborted"},
        {How::Abor, true, VUZA_XFER_ABORTED, "aborted"},
        {How::ControlGone, false, -1, "Control connection closed"},
        {How::ControlGone, true, -1, "Control connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.reads ? ", slow reader" : ", reader stalled"));
        EngineEnv env;
        kltest::write_file(env.write_dir + "/big.img", std::string(64 << 20, 'r'));
        env.connect_data();
        const int client = env.release_client();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<char> buf(64 << 10);
            while (c.reads && !done) {
                if (recv(client, buf.data(), buf.size(), MSG_DONTWAIT) == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        Clock::time_point asked{};
        std::thread control = interrupt_later(env, c.how, &asked);
        char err[VUZA_ERRBUF_SIZE];
        const int r = vuza_fs_retr(&env.rec(), "big.img", err, sizeof err);
        const Clock::time_point ended = Clock::now();
        control.join();
        done = true;
        reader.join();
        env.close_data();
        close(client);
        EXPECT_EQ(r, c.result) << err;
        EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
        EXPECT_LT(ended - asked, std::chrono::seconds(1));
        EXPECT_LT(env.rec().bytes_moved, static_cast<int64_t>(64 << 20));
    }
}
