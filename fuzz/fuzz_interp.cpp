// Arbitrary bytes through the control line reader and the command dispatch:
// every line read must get exactly one complete reply, and the lines take
// no more bytes than were sent. The session is never
// logged in, so no data connection is attempted; QUIT lines are skipped
// because they end the process.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "worker/commands.h"
#include "worker/worker.h"

namespace {
bool is_quit(const char* line) {
    while (*line == ' ') ++line;
    return strncasecmp(line, "QUIT", 4) == 0 && (line[4] == '\0' || line[4] == ' ');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VUZA_SHARED_HEADER hdr;
    static VUZA_THREAD_INFO rec;
    static bool init = false;
    if (!init) {
        EqualizeLogVars(-1, 0, false);  // logging off: the harness is about replies
        init = true;
    }
    if (size > 65536) return 0;
    std::memset(&hdr, 0, sizeof hdr);
    std::memset(&rec, 0, sizeof rec);
    cm_copy_field(hdr.work_dir, "/nonexistent-work-dir");
    g_vuza.hdr = &hdr;
    g_vuza.rec = &rec;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(sv[0], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[0], SHUT_WR);
    rec.control_socket = sv[1];
    static char line[VUZA_LINE_SIZE];
    static char reply[VUZA_LINE_SIZE];
    VuzaLineInfo li;
    size_t taken = 0;
    while (vuza_read_line(sv[1], line, sizeof line, &li) > 0) {
        // Each line takes its own bytes and no more than were sent.
        taken += li.bytes;
        if (li.bytes == 0 || taken > size || std::strlen(line) >= sizeof line) std::abort();
        if (is_quit(line)) continue;
        vuza_dispatch_line(&rec, line, reply, sizeof reply);
        size_t len = std::strlen(reply);
        // Exactly one complete reply: non-empty, ending in CRLF, code first.
        if (len < 5 || reply[len - 2] != '\r' || reply[len - 1] != '\n' ||
            !isdigit(static_cast<unsigned char>(reply[0])))
            std::abort();
        if (rec.logged_in) std::abort();
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
