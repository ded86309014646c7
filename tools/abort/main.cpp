// kl_vuza_abort: the backup server's side of the abort. Signals the abort
// action to the worker with the given process id, prints the result code
// with its meaning and exits with that code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "common/common.h"
#include "transfer/events.h"

namespace {

constexpr int kDefaultTimeout = 60;  // the reply time-out SITE KILL uses

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: kl_vuza_abort [-v] <pid> [timeout]\n"
                 "  Aborts the worker with process id <pid> and waits up to [timeout] seconds\n"
                 "  (1..%d, default %d) for it to react. -v shows the signalling steps.\n"
                 "  Exit code: 0 aborted, 1 invalid argument, 2 no such worker, 3 signal failed,\n"
                 "  4 no reaction in time. An unknown option also ends with 2, and one line\n"
                 "  on standard error instead of the result line.\n",
                 SEND_SIGNAL_MAX_TIMEOUT, kDefaultTimeout);
}

// Plain decimal digits, at most 9 of them (no sign, no blanks).
bool parse_number(const char* text, int* out) {
    size_t len = std::strlen(text);
    if (len == 0 || len > 9) return false;
    int v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// Without -v the level-6 steps of the signalling, which go to standard
// error when no log is open, are not shown.
class QuietStderr {
public:
    explicit QuietStderr(bool quiet) {
        if (!quiet) return;
        saved_ = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        if (null_fd >= 0) close(null_fd);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    if (int rc = cm_cli_standard(argc, argv, "kl_vuza_abort", ""); rc >= 0) return rc;
    bool verbose = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        verbose = true;
        first = 2;
    }
    // "-3" is a bad number (result 1), "-x" an unknown option.
    for (int i = first; i < argc; ++i)
        if (argv[i][0] == '-' && !(argv[i][1] >= '0' && argv[i][1] <= '9'))
            return cm_cli_usage_error("kl_vuza_abort", "unknown option", argv[i]);
    int pid = 0;
    int timeout = kDefaultTimeout;
    int n = argc - first;
    if (n < 1 || n > 2 || !parse_number(argv[first], &pid) || (n == 2 && !parse_number(argv[first + 1], &timeout))) {
        usage(stderr);
        std::printf("%d %s\n", SEND_SIGNAL_INVALID, SendSignalResultText(SEND_SIGNAL_INVALID));
        return SEND_SIGNAL_INVALID;
    }
    int rc;
    {
        QuietStderr quiet(!verbose);
        rc = SendSignal(VUZA_ACTION_ABORT, pid, timeout);
    }
    std::printf("%d %s\n", rc, SendSignalResultText(rc));
    return rc;
}
