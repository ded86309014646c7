/*
 * Test environment for the file-system engine. Each EngineEnv builds a private tree with write,
 * work, pipe, outside, log and registry directories, points the ini and registry settings at it,
 * opens the log and changes into the write directory. It owns a control socket pair, and through
 * connect_data one loopback TCP data connection whose engine end goes into the record's
 * data_socket. send_thread and recv_thread play the client on that connection, while control_text,
 * log_text and logged_adler read back what the engine reported. The destructor resets the log,
 * returns to the old directory and closes the sockets it still holds.
 */
#include "transfer/test_fs_engine_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>

#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "platform/platform.h"

namespace kltest {

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    Bytes v(n);
    size_t i = 0;
    // Each generator draw fills 8 bytes, then one draw per trailing byte, so a seed and length
    // always give the same bytes.
    for (; i + 8 <= n; i += 8) {
        const uint64_t r = gen();
        std::memcpy(v.data() + i, &r, 8);
    }
    for (; i < n; ++i) v[i] = static_cast<unsigned char>(gen());
    return v;
}

uint32_t zlib_adler(const Bytes& data) {
    // adler32 with a null buffer returns the start value 1.
    uLong a = adler32(0L, Z_NULL, 0);
    size_t pos = 0;
    while (pos < data.size()) {
        // Fed in pieces of at most 1 GiB, because zlib takes the length as a uInt.
        const size_t n = std::min<size_t>(data.size() - pos, 1u << 30);
        a = adler32(a, data.data() + pos, static_cast<uInt>(n));
        pos += n;
    }
    return static_cast<uint32_t>(a);
}

Bytes read_bytes(const std::string& path) {
    const std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

EngineEnv::EngineEnv() : rec_(std::make_unique<VUZA_THREAD_INFO>()) {
    // Zeroes the whole record, so every field not set below starts at 0.
    std::memset(rec_.get(), 0, sizeof *rec_);
    write_dir = dir_.file("write");
    work_dir = dir_.file("work");
    pipe_dir = dir_.file("pipes");
    outside_dir = dir_.file("outside");
    for (const auto& d : {write_dir, work_dir, pipe_dir, outside_dir, dir_.file("log"), dir_.file("registry")})
        std::filesystem::create_directories(d);

    env_registry_ = std::make_unique<ScopedEnv>("KL_REGISTRY_ROOT", dir_.file("registry"));
    const std::string vuza_ini = dir_.file("vuza.ini");
    env_ini_ = std::make_unique<ScopedEnv>("KL_VUZA_INI", vuza_ini);
    write_file(vuza_ini, "[VUZA_Server]\nPipeDir=" + pipe_dir + "\n\n[VUZA_Logging]\nLog_Directory=" +
                             dir_.file("log") + "\nLog_Levels=3\nLog_Size=1000000\n");
    set_work_dir(work_dir);

    LogResetForTest();
    char err[512];
    // The log opens only after vuza.ini names its directory.
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) throw std::runtime_error(err);

    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    if (chdir(write_dir.c_str()) != 0) throw std::runtime_error("chdir write");

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    control_engine_ = sv[0];
    control_client_ = sv[1];
    rec_->control_socket = control_engine_;
    // Defaults: 512 KiB blocks, a 1-byte free-space minimum and -1 for max_object_size, which
    // tests change as needed.
    rec_->vuza_bufsize = 512;
    rec_->min_free = 1;
    rec_->max_object_size = -1;
}

EngineEnv::~EngineEnv() {
    LogResetForTest();
    // A failed chdir back is ignored.
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    }
    for (int fd : {control_engine_, control_client_, data_engine_, data_client_})
        if (fd >= 0) ::close(fd);
}

void EngineEnv::set_work_dir(const std::string& dir) {
    const std::string kl_ini = dir_.file("kl.ini");
    write_file(kl_ini, "[Pathes]\ngv_rw_work=" + dir + "/\n");
    if (!plat_reg_set(KL_INSTALL_KEY, "KL_INI", kl_ini.c_str(), kl_ini.size(), true))
        throw std::runtime_error("registry KL_INI");
}

int EngineEnv::connect_data() {
    close_data();
    // Closes a client socket left from an earlier connection before making a new one.
    if (data_client_ >= 0) ::close(data_client_);
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // bind with port 0 picks a free loopback port, and getsockname reads it back for connect.
    if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("listen");
    data_client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(data_client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    data_engine_ = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lst);
    if (data_engine_ < 0) throw std::runtime_error("accept");
    rec_->data_socket = data_engine_;
    return data_client_;
}

// After this, the caller owns the fd and the environment does not close it.
int EngineEnv::release_client() {
    const int fd = data_client_;
    data_client_ = -1;
    return fd;
}

void EngineEnv::close_data() {
    if (data_engine_ >= 0) ::close(data_engine_);
    data_engine_ = -1;
    rec_->data_socket = 0;
}

void EngineEnv::send_control(const std::string& text) {
    if (::send(control_client_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("send control");
}

void EngineEnv::close_control_client() {
    if (control_client_ >= 0) ::close(control_client_);
    control_client_ = -1;
}

std::string EngineEnv::control_text() {
    std::string out;
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT returns only what is already waiting, stopping at the first empty read.
        const ssize_t n = recv(control_client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string EngineEnv::log_text() const { return read_file(LogGetPath()); }

long long EngineEnv::logged_adler(const char* function) const {
    const std::string text = log_text();
    const std::string key = std::string(function) + ": adler32:";
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return -1;
    // stoll skips the spaces after the key and stops at the first non-digit.
    return std::stoll(text.substr(at + key.size()));
}

std::thread EngineEnv::send_thread(int fd, const Bytes* data, ClientEnd end) {
    if (end == ClientEnd::Reset && fd == data_client_) release_client();  // the thread closes it
    return std::thread([fd, data, end] {
        size_t pos = 0;
        while (pos < data->size()) {
            // Sends at most 1 MiB per call.
            const size_t piece = std::min<size_t>(data->size() - pos, 1 << 20);
            const ssize_t n = send(fd, data->data() + pos, piece, MSG_NOSIGNAL);
            if (n <= 0) break;  // the engine stopped taking data
            pos += static_cast<size_t>(n);
        }
        if (end == ClientEnd::Reset) {
            // Only what the engine's side holds survives a reset.
            for (int i = 0; i < 10000; ++i) {
                int unacked = 0;
                if (ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);  // with linger 0 this sends a reset
            return;
        }
        if (end == ClientEnd::Close) {
            shutdown(fd, SHUT_WR);
            return;
        }
        // Stall: wait until the engine side goes away.
        char c;
        // recv returns 0 or fails once the engine side is closed, which ends the wait.
        while (recv(fd, &c, 1, 0) > 0) {
        }
    });
}

std::thread EngineEnv::recv_thread(int fd, Bytes* out) {
    return std::thread([fd, out] {
        std::vector<unsigned char> buf(1 << 20);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            out->insert(out->end(), buf.data(), buf.data() + n);
        }
    });
}

}  // namespace kltest
