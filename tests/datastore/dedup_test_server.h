// Runs the real kl_dedup_server on a free port with its own repository.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

// environ is passed to posix_spawn, so the server runs with the test's environment.
extern char** environ;

namespace kltest {

class DedupServerProcess {
public:
    DedupServerProcess(const std::string& repo, const std::string& log_path) { start(repo, log_path); }
    // stop sets pid_ to -1, so after an explicit stop the destructor does nothing.
    ~DedupServerProcess() { stop(SIGTERM); }
    DedupServerProcess(const DedupServerProcess&) = delete;
    DedupServerProcess& operator=(const DedupServerProcess&) = delete;

    int port() const { return port_; }

    // Sends sig and reaps the server.
    void stop(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Starts it again on the same repository and port.
    void restart(const std::string& repo, const std::string& log_path) {
        stop(SIGTERM);
        // The port read from the first start is passed back, so clients keep the same address.
        start(repo, log_path, port_);
    }

    static std::string binary() { return std::string(KL_BUILD_DIR) + "/tools/dedup_server/kl_dedup_server"; }

private:
    void start(const std::string& repo, const std::string& log_path, int port = 0) {
        int fds[2];
        // Both pipe ends are close-on-exec; the dup2 onto descriptor 1 in the child makes a copy
        // without that flag, so only the server's standard output stays tied to the pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        // Standard error is appended to log_path, created with mode 0600 if needed.
        posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string bin = binary(), port_text = std::to_string(port);
        const char* argv[] = {bin.c_str(),       "--repo",  repo.c_str(), "--port",
                              port_text.c_str(), "--label", "test-repo",  nullptr};
        const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        // The parent then closes its write end, so read returns 0 once the server exits or closes
        // its output.
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start " + bin);
        }
        std::string out;
        char buf[256];
        pollfd p{fds[0], POLLIN, 0};
        // Reads until the first newline; each wait lasts up to 20 s, and a timeout, an error or
        // end of file ends the loop.
        while (out.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        // The first line announces the port, e.g. "listening on port 40123" sets port_ to 40123;
        // without it, the collected output goes into the exception text.
        if (std::sscanf(out.c_str(), "listening on port %d", &port_) != 1)
            throw std::runtime_error("kl_dedup_server did not start: " + out);
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kltest
