// Clients of the media path for the tests: vuza_kms_stor_i run with a
// loopback TCP data connection that a thread feeds with the stream, and a
// client that has gone away while a tape change waits.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "support/test_support.h"
#include "transfer/engine.h"

namespace kltest {

using Bytes = std::vector<unsigned char>;

// Runs a STOR fed with `stream`; cut_after >= 0: the client resets the
// connection after that many bytes. Returns the result, the reply in *reply.
// `during`, when given, runs in a thread of its own with the client's end
// of the control connection while the STOR runs. hold_open: after the
// stream the client neither sends nor closes until the STOR has returned.
inline int run_stor(VUZA_THREAD_INFO* tip, const std::string& args, const Bytes& stream, std::string* reply,
                    long cut_after = -1, const std::function<void(int)>& during = nullptr, bool hold_open = false) {
    VUZA_THREAD_INFO& ti = *tip;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int server = accept(ls, nullptr, nullptr);
    close(ls);
    int control[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    ti.data_socket = server;
    ti.control_socket = control[0];
    std::atomic<bool> returned{false};
    std::thread feeder([&] {
        size_t limit = cut_after >= 0 ? static_cast<size_t>(cut_after) : stream.size();
        size_t off = 0;
        while (off < limit) {
            ssize_t n = send(client, stream.data() + off, std::min<size_t>(limit - off, 1 << 16), MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        while (hold_open && !returned) usleep(1000);
        if (cut_after >= 0) {
            linger l{1, 0};  // a reset, not an orderly end
            setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(client);
    });
    std::thread client_side;
    if (during) client_side = std::thread(during, control[1]);
    std::vector<char> buf(16384);
    int ret = vuza_kms_stor_i(&ti, args.c_str(), buf.data(), buf.size());
    returned = true;
    feeder.join();
    if (client_side.joinable()) client_side.join();
    close(server);
    close(control[0]);
    close(control[1]);
    *reply = buf.data();
    return ret;
}

// A second worker writing on the drive: a forked child runs `open` (true
// when it has its saveset open for write) and keeps that saveset open until
// the object goes away. ready(): the child's saveset is open.
class SecondWriter {
public:
    explicit SecondWriter(const std::function<bool()>& open) {
        int go[2], done[2];
        if (pipe(go) != 0) return;
        if (pipe(done) != 0) {
            close(go[0]);
            close(go[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(go[0]);
            close(done[1]);
            char c = open() ? 'y' : 'n';
            (void)!write(go[1], &c, 1);
            (void)!read(done[0], &c, 1);
            _exit(0);
        }
        close(go[1]);
        close(done[0]);
        done_ = done[1];
        char c = 0;
        ready_ = pid_ > 0 && read(go[0], &c, 1) == 1 && c == 'y';
        close(go[0]);
    }
    ~SecondWriter() { stop(); }
    SecondWriter(const SecondWriter&) = delete;
    SecondWriter& operator=(const SecondWriter&) = delete;
    bool ready() const { return ready_; }
    // Lets the child end and waits for it.
    void stop() {
        if (done_ >= 0) close(done_);
        done_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool ready_ = false;
};

// An end of media whose client has gone away: the tape change gives up at
// its first poll instead of waiting for an operator side that is not there.
class ClientGone {
public:
    ClientGone() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        close(sv_[1]);
        watch_.control_fd = sv_[0];
        kms_set_wait_watch(&watch_);
    }
    ~ClientGone() {
        kms_set_wait_watch(nullptr);
        close(sv_[0]);
    }

private:
    TempDir dir_;
    ScopedEnv reg_{"KL_REGISTRY_ROOT", dir_.file("reg")};
    ScopedEnv poll_{"KL_WAIT_KMS_EOM_POLL_MS", "1"};
    int sv_[2] = {-1, -1};
    VuzaWatch watch_;
};

// Runs the virtual tape library's set-up tool (kms_simctl of the build)
// with `args`, no shell between; its exit code.
inline int simctl(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(KL_BUILD_DIR) + "/tools/kms_sim/kms_simctl");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return i_cm_exec(argv.data());
}

// A media-server session on the virtual tape library of $KL_KMS_SIM_DIR:
// loads its library, makes drive Tape0 with the tapes `labels` (blocks of
// `block_size`), loads the first, logs in to Tape0 and points the catalogue
// directory at `lisdir` (created). Fails the test on any step.
inline void start_vtl_session(const std::vector<std::string>& labels, uint32_t block_size, const std::string& lisdir) {
    char err[512];
    const std::string sim = std::string(KL_BUILD_DIR) + "/tools/kms_sim/libkms_sim.so";
    ASSERT_EQ(kms_load_library(sim.c_str(), err, sizeof err), 0) << err;
    kms_reset_session();
    ASSERT_EQ(simctl({"add-drive", "Tape0"}), 0);
    for (const std::string& t : labels) ASSERT_EQ(simctl({"add-tape", t, std::to_string(block_size)}), 0);
    ASSERT_EQ(simctl({"load", "Tape0", labels.at(0)}), 0);
    std::filesystem::create_directories(lisdir);
    char v[512];
    cm_strlcpy(v, lisdir, sizeof v);
    vuda('w', "gv_rw_kmslis", v);
    BCK_MESSAGE m{};
    cm_copy_field(m.DeviceName, "Tape0");
    ASSERT_EQ(login_to_KMS_i(&m, nullptr), 0);
}

// Starts the operator of the virtual tape library for drive Tape0 with the
// given answers (polling every 5 ms, giving up after 60 s), its output in
// the file `out`. Returns its process ID for waitpid, or -1.
inline pid_t start_operator(const std::string& out, const std::vector<std::string>& answers) {
    std::vector<std::string> args = {
        std::string(KL_BUILD_DIR) + "/tools/kms_operator/kl_kms_operator", "-i", "5", "-t", "60", "Tape0"};
    args.insert(args.end(), answers.begin(), answers.end());
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace kltest
