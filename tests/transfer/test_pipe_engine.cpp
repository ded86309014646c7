// Named-pipe engines against a local program played by a thread on a real
// FIFO of the pipe directory, and a client on a loopback data connection.
// Waits run at half their production length (KL_WAIT_SCALE=50), so "3 s"
// below is 1.5 s and a 2 s time-out is 1 s: enough margin for a busy machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "transfer/fs_engine.h"
#include "transfer/pipe_engine.h"
#include "transfer/test_fs_engine_env.h"

namespace fs = std::filesystem;
using kltest::Bytes;
using kltest::ClientEnd;
using kltest::EngineEnv;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kScalePercent = 50;

std::chrono::milliseconds scaled(long production_ms) {
    return std::chrono::milliseconds(production_ms * kScalePercent / 100);
}

// The local program that writes into a pipe: creates it after `delay`,
// waits for the engine to open it (giving up when `stop` is set), writes
// `data` and closes.
std::thread local_writer(const std::string& path, const Bytes* data, std::chrono::milliseconds delay,
                         std::atomic<bool>* stop) {
    return std::thread([path, data, delay, stop] {
        std::this_thread::sleep_for(delay);
        if (mkfifo(path.c_str(), 0600) != 0) return;
        int fd = -1;
        while (!stop->load()) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0 || errno != ENXIO) break;  // ENXIO: no reader yet
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);
        size_t pos = 0;
        while (pos < data->size()) {
            const ssize_t n = write(fd, data->data() + pos, data->size() - pos);
            if (n <= 0) break;
            pos += static_cast<size_t>(n);
        }
        close(fd);
    });
}

// The local program that reads a pipe: waits until it exists (with the
// permission bits `mode`, when given), reads up to `limit` bytes into *got,
// then goes away.
std::thread local_reader(const std::string& path, Bytes* got, size_t limit = SIZE_MAX, mode_t mode = 0) {
    return std::thread([path, got, limit, mode] {
        int fd = -1;
        for (int i = 0; i < 2000 && fd < 0; ++i) {
            struct stat st {};
            if (mode == 0 || (stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode))
                fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        unsigned char buf[65536];
        while (got->size() < limit) {
            const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - got->size()));
            if (n <= 0) break;
            got->insert(got->end(), buf, buf + n);
        }
        close(fd);
    });
}

class PipeEngine : public ::testing::Test {
protected:
    kltest::ScopedEnv scale_{"KL_WAIT_SCALE", std::to_string(kScalePercent)};
    EngineEnv env_;
    char err_[VUZA_ERRBUF_SIZE] = "";

    std::string pipe_path(const char* name) const { return env_.pipe_dir + "/" + name; }

    int retr(const char* name, int timeout, Bytes* got) {
        const int client = env_.connect_data();
        std::thread receiver = env_.recv_thread(client, got);
        const int r = vuza_pipe_retr(&env_.rec(), name, timeout, err_, sizeof err_);
        env_.close_data();
        receiver.join();
        return r;
    }

    int stor(const char* name, int timeout, const Bytes& data, ClientEnd end = ClientEnd::Close) {
        const int client = env_.connect_data();
        std::thread sender = env_.send_thread(client, &data, end);
        const int r = vuza_pipe_stor(&env_.rec(), name, timeout, err_, sizeof err_);
        env_.close_data();
        sender.join();
        return r;
    }
};

TEST_F(PipeEngine, RetrFromPipeCreatedLaterWithinTimeout) {
    const Bytes data = kltest::random_bytes(6 * kMiB + 1, 21);
    std::atomic<bool> stop{false};
    std::thread writer = local_writer(pipe_path("later"), &data, scaled(3000), &stop);
    Bytes got;
    const int r = retr("later", 10, &got);
    stop = true;
    writer.join();
    ASSERT_EQ(r, 0) << err_;
    EXPECT_TRUE(got == data);
    EXPECT_EQ(env_.logged_adler("vuza_pipe_retr"), kltest::zlib_adler(data));
    EXPECT_EQ(env_.rec().bytes_moved, static_cast<int64_t>(data.size()));
    EXPECT_EQ(env_.control_text(), "150 Opening data connection for FILE: later. Please wait...\r\n");
}

TEST_F(PipeEngine, RetrFromPipeCreatedTooLateTimesOut) {
    const Bytes data = kltest::random_bytes(1000, 22);
    std::atomic<bool> stop{false};
    std::thread writer = local_writer(pipe_path("late"), &data, scaled(3000), &stop);
    Bytes got;
    const int r = retr("late", 2, &got);
    stop = true;
    writer.join();
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(err_, "Pipe connection timeout");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(env_.logged_adler("vuza_pipe_retr"), 1);
}

// A pipe that exists but whose writer never opens it costs the time-out too.
TEST_F(PipeEngine, RetrFromPipeWithoutWriterTimesOut) {
    ASSERT_EQ(mkfifo(pipe_path("nowriter").c_str(), 0600), 0);
    Bytes got;
    EXPECT_EQ(retr("nowriter", 2, &got), -1);
    EXPECT_STREQ(err_, "Pipe connection timeout");
}

TEST_F(PipeEngine, RetrEmptyPipeAndWithoutTimeout) {
    const Bytes none;
    std::atomic<bool> stop{false};
    std::thread writer = local_writer(pipe_path("empty"), &none, scaled(1000), &stop);
    Bytes got;
    const int r = retr("empty", 0, &got);  // 0: waits as long as it takes
    writer.join();
    ASSERT_EQ(r, 0) << err_;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(env_.logged_adler("vuza_pipe_retr"), 1);
}

TEST_F(PipeEngine, RetrOfSomethingElseThanAPipeFails) {
    kltest::write_file(pipe_path("plain"), "not a pipe");
    Bytes got;
    EXPECT_EQ(retr("plain", 1, &got), -1);
    EXPECT_NE(std::string(err_).find("is not a named pipe"), std::string::npos) << err_;
    EXPECT_TRUE(got.empty());
}

// The engine creates the pipe and waits for the reader, with and without a
// time-out. A FIFO left over from an ended transfer is replaced, never
// written into as it is (a reader still blocked on it would get nothing).
TEST_F(PipeEngine, StorWritesToTheLocalReader) {
    const struct {
        const char* name;
        bool leftover;
        int timeout;
    } cases[] = {{"created", false, 5}, {"created0", false, 0}, {"leftover", true, 5}, {"leftover0", true, 0}};
    const Bytes data = kltest::random_bytes(5 * kMiB + 3, 23);
    for (const auto& c : cases) {
        const std::string path = pipe_path(c.name);
        // The leftover has other permissions than the FIFO the engine makes,
        // so the reader can tell them apart.
        if (c.leftover) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        Bytes got;
        std::thread reader = local_reader(path, &got, SIZE_MAX, c.leftover ? 0660 : 0);
        const int r = stor(c.name, c.timeout, data);
        reader.join();
        ASSERT_EQ(r, 0) << c.name << ": " << err_;
        EXPECT_TRUE(got == data) << c.name;
        EXPECT_EQ(env_.logged_adler("vuza_pipe_stor"), kltest::zlib_adler(data)) << c.name;
        EXPECT_EQ(env_.control_text(),
                  std::string("150 Opening data connection for FILE: ") + c.name + ". Please wait...\r\n");
        EXPECT_FALSE(fs::exists(path)) << c.name;
    }
}

// One transfer per pipe name; the second STOR gets its reason at once.
TEST_F(PipeEngine, SecondStorToOnePipeIsRefused) {
    const Bytes data = kltest::random_bytes(2 * kMiB, 28);
    const int client = env_.connect_data();
    std::thread sender = env_.send_thread(client, &data, ClientEnd::Stall);
    int first = 1;
    std::thread writer([&] { first = vuza_pipe_stor(&env_.rec(), "shared", 5, err_, sizeof err_); });
    Bytes got;
    std::thread reader = local_reader(pipe_path("shared"), &got);
    while (got.size() < data.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    VUZA_THREAD_INFO other = env_.rec();
    other.control_socket = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    other.data_socket = sv[0];
    char err2[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(vuza_pipe_stor(&other, "shared", 5, err2, sizeof err2), -1);
    EXPECT_STREQ(err2, "pipe shared is in use");
    EXPECT_EQ(vuza_pipe_retr(&other, "shared", 5, err2, sizeof err2), -1);
    EXPECT_STREQ(err2, "pipe shared is in use");
    close(sv[0]);
    close(sv[1]);

    shutdown(client, SHUT_WR);
    writer.join();
    reader.join();
    env_.close_data();
    sender.join();
    EXPECT_EQ(first, 0) << err_;
    EXPECT_TRUE(got == data);
}

// Waits without a time-out end when the client goes away.
TEST_F(PipeEngine, WaitsWithoutTimeoutEndWithTheControlConnection) {
    for (const bool stor_side : {true, false}) {
        EngineEnv env;
        env.connect_data();
        std::thread leaver([&env] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            env.close_control_client();
        });
        char err[VUZA_ERRBUF_SIZE];
        const int r = stor_side ? vuza_pipe_stor(&env.rec(), "nobody", 0, err, sizeof err)
                                : vuza_pipe_retr(&env.rec(), "nobody", 0, err, sizeof err);
        leaver.join();
        EXPECT_EQ(r, -1) << stor_side;
        EXPECT_STREQ(err, "Control connection closed");
        EXPECT_FALSE(fs::exists(env.pipe_dir + "/nobody"));
    }
}

// Owner and group only, whatever the umask of the service.
TEST_F(PipeEngine, CreatedPipeIsNotOpenToOthers) {
    const mode_t old_mask = umask(0077);
    const Bytes data = kltest::random_bytes(1000, 24);
    Bytes got;
    std::atomic<bool> seen{false};
    unsigned mode = 0;
    std::thread watcher([&] {
        struct stat st {};
        for (int i = 0; i < 2000; ++i) {
            if (stat(pipe_path("mode").c_str(), &st) == 0) {
                mode = st.st_mode;
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread reader = local_reader(pipe_path("mode"), &got);
    ASSERT_EQ(stor("mode", 5, data), 0) << err_;
    reader.join();
    watcher.join();
    umask(old_mask);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(S_ISFIFO(mode));
    EXPECT_EQ(mode & 0777, 0660u);
}

TEST_F(PipeEngine, StorWithoutReaderTimesOut) {
    const Bytes data = kltest::random_bytes(1000, 25);
    EXPECT_EQ(stor("nobody", 1, data), -1);
    EXPECT_STREQ(err_, "Pipe connection timeout");
    EXPECT_FALSE(fs::exists(pipe_path("nobody")));
}

TEST_F(PipeEngine, ReaderGoingAwayFailsStor) {
    const Bytes data = kltest::random_bytes(64 * kMiB, 26);
    Bytes got;
    std::thread reader = local_reader(pipe_path("quitter"), &got, kMiB);
    const int r = stor("quitter", 5, data);
    reader.join();
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(err_, "Broken pipe (0x20,32)");
    EXPECT_EQ(got.size(), kMiB);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// Only an orderly end ends a backup: a reset fails it, whatever had arrived.
TEST_F(PipeEngine, ResetFailsStor) {
    const Bytes data = kltest::random_bytes(2 * kMiB, 27);
    Bytes got;
    std::thread reader = local_reader(pipe_path("raw"), &got);
    const int r = stor("raw", 5, data, ClientEnd::Reset);
    reader.join();
    EXPECT_EQ(r, -1);
    EXPECT_NE(std::string(err_).find("10054"), std::string::npos) << err_;
}

TEST_F(PipeEngine, NamesThatAreNotPlainAreRefusedBeforeAnyPipeExists) {
    const Bytes none;
    for (const char* name : {"a/b", "a\\b", "..", ".", "", "x:y", "../pipes/p", "/tmp/p"}) {
        EXPECT_EQ(vuza_pipe_stor(&env_.rec(), name, 1, err_, sizeof err_), -2) << name;
        EXPECT_STREQ(err_, VUZA_STOR_NOT_ALLOWED);
        EXPECT_EQ(vuza_pipe_retr(&env_.rec(), name, 1, err_, sizeof err_), -2) << name;
        EXPECT_STREQ(err_, VUZA_RETR_NOT_ALLOWED);
    }
    EXPECT_TRUE(fs::is_empty(env_.pipe_dir));
}

TEST_F(PipeEngine, MissingPipeDirectorySettingFails) {
    kltest::write_file(env_.root() + "/vuza.ini", "[VUZA_Server]\n");
    char path[256];
    EXPECT_EQ(vuza_pipe_path("p", path, sizeof path, err_, sizeof err_), -1);
    EXPECT_NE(std::string(err_).find("PipeDir"), std::string::npos) << err_;
}

TEST_F(PipeEngine, ReadAndWritePipeHelpers) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char text[] = "0123456789";
    EXPECT_EQ(fWritePipe(text, 2, 5, p[1]), 10);
    EXPECT_EQ(fWritePipe(text, 1, 10, -1), 0);
    close(p[1]);
    char buf[32] = "";
    EXPECT_EQ(fReadPipe(buf, 1, 4, p[0]), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(fReadPipe(buf, 1, 32, p[0]), 6);  // the writer closed
    EXPECT_EQ(fReadPipe(buf, 1, 4, -1), 0);
    close(p[0]);
}

TEST_F(PipeEngine, FuncPipeBothDirectionsAndStandardStreams) {
    // 'w': the engine writes, a local reader takes it.
    Bytes got;
    std::thread reader = local_reader(pipe_path("fw"), &got);
    ASSERT_EQ(funcPipe('w', 'o', "fw", nullptr, 65536), 0);
    char block[1000];
    std::memset(block, 'w', sizeof block);
    EXPECT_EQ(funcPipe('w', 'i', "fw", block, sizeof block), 1000);
    EXPECT_EQ(funcPipe('w', 'c', "fw", nullptr, 0), 0);
    reader.join();
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_FALSE(fs::exists(pipe_path("fw")));

    // 'r': a local writer fills it; each call returns up to `length` bytes.
    const Bytes data = kltest::random_bytes(2500, 28);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = -1;
        for (int i = 0; i < 2000 && fd < 0; ++i) {
            fd = open(pipe_path("fr").c_str(), O_WRONLY);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd >= 0) {
            EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            close(fd);
        }
    });
    ASSERT_EQ(funcPipe('r', 'o', "fr", nullptr, 65536), 0);
    char in[1000];
    Bytes all;
    for (int n; (n = funcPipe('r', 'i', "fr", in, sizeof in)) > 0;) all.insert(all.end(), in, in + n);
    EXPECT_EQ(funcPipe('r', 'c', "fr", nullptr, 0), 0);
    writer.join();
    EXPECT_TRUE(all == data);

    // "-": standard output instead of a pipe.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    EXPECT_EQ(funcPipe('w', 'o', "-", nullptr, 0), 0);
    EXPECT_EQ(funcPipe('w', 'i', "-", block, 10), 10);
    EXPECT_EQ(funcPipe('w', 'c', "-", nullptr, 0), 0);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[1]);
    char out[32];
    EXPECT_EQ(read(p[0], out, sizeof out), 10);
    close(p[0]);

    EXPECT_EQ(funcPipe('x', 'o', "fx", nullptr, 0), -1);
    EXPECT_EQ(funcPipe('r', 'z', "fx", nullptr, 0), -1);
    EXPECT_EQ(funcPipe('w', 'o', "../fx", nullptr, 0), -1);
}

}  // namespace
