// The worker process: one control connection from greeting to shutdown.
// Process-wide state lives in one record, g_vuza; the connection record in the
// shared table (g_vuza.rec) is what other processes see of this session.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/platform.h"

constexpr size_t VUZA_LINE_SIZE = 16384;  // line, reply and error-text buffers
constexpr size_t VUZA_PATH_SIZE = 260;    // a path: the size of the table's path fields

// Values of VuzaWorker::working_state.
constexpr int VUZA_WS_KMS_DATA_LOST = 2;  // a media-server backup lost its data connection: end the session

struct VuzaWorker {
    int proc_num = -1;
    int segment = 0;  // PROC_NUM div 1024
    int index = 0;    // PROC_NUM mod 1024
    PlatShm segs[VUZA_MAX_SEGMENTS];
    VUZA_SHARED_HEADER* hdr = nullptr;
    VUZA_THREAD_INFO* rec = nullptr;
    int working_state = 0;     // VUZA_WS_*
    bool lis_v2 = false;       // list-file version flag ("gv_use_lis_v2")
    int last_sock_rc = 0;      // result of the last control-socket operation
    int control_error = 0;     // Windows Sockets number of the last control-socket failure (0: none)
    bool send_failed = false;  // a reply could not be sent (the client stopped reading or left)
    int stop_fd = -1;          // signalfd of SIGTERM: the master asks the session to end
    bool stop_requested = false;
    addrinfo* client_res = nullptr;              // resolution of the client address
    const addrinfo* client_data_addr = nullptr;  // the address handed to the data connection
    bool log_open = false;
    // Selections of CWD that last until the process ends.
    bool pipe_mode = false;
    int pipe_timeout = 0;  // seconds
    bool com_mode = false;
};

extern VuzaWorker g_vuza;

// A wait of limit_ms milliseconds (negative: no limit) begun at construction.
class VuzaDeadline {
public:
    explicit VuzaDeadline(long limit_ms) : limit_ms_(limit_ms), start_(std::chrono::steady_clock::now()) {}
    // Milliseconds left (0 once it is up), or -1 without a limit.
    long left_ms() const {
        if (limit_ms_ < 0) return -1;
        const long used = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
        return used >= limit_ms_ ? 0 : limit_ms_ - used;
    }

private:
    long limit_ms_;
    std::chrono::steady_clock::time_point start_;
};

// The version text "%s Build: %s" (release name, build identifier).
const char* vuza_version();

// Entry of the kl_vuza program. Returns the process exit status of the paths
// that end before the session starts (usage, table, log); a session always
// ends in vuza_shutdown.
int vuza_main(int argc, char** argv);

// Reads the VUZA_Thread settings of the service ini file into rec, with every
// clamp logged.
void ini_read_thread_values(VUZA_THREAD_INFO* rec);
// Re-reads on every call; for tests. The worker uses ini_read_thread_values.
void ini_read_thread_values_from(const char* ini_file, VUZA_THREAD_INFO* rec);

// First character of "Compresslevel" in [VUZA_Server], read once per process;
// '0' when empty.
char vuza_compress_level();

// Adds every name and address under which `name` is known to `list`, without
// duplicates, sorted by byte order before appending.
void iGetFQDNHostname(const char* name, int length, std::vector<std::string>* list);

// Peer name and address of the control socket. 0, or -1 when the peer address
// cannot be read.
int vuza_identify_client(int sock, char* client_name, size_t name_size, char* client_ip, size_t ip_size);

// Joins the names of `list` (each cut at its first '%') with ',' within the
// 1024-byte auth_names field. Adds client_name and client_ip first when the
// list is empty.
void vuza_build_auth_names(std::vector<std::string>* list, const char* client_name, const char* client_ip, char* out,
                           size_t out_size);

// Resolves client_ip, extends client_name and picks the client address for
// data connections (kept in g_vuza).
void vuza_extend_client_name(VUZA_THREAD_INFO* rec, bool ipv6_disabled);

// Hands the data connection what start-up learnt about the client.
void vuza_set_data_context(VUZA_THREAD_INFO* rec);

// Ends the session. mode: normal 221 reply, 221 with the socket error text,
// or no reply at all (refused sessions, denied authorization).
enum class ShutdownReply { Normal, SocketError, None };
[[noreturn]] void vuza_shutdown(ShutdownReply reply);

// Records the result of a control-socket operation and, on failure, its
// Windows Sockets number.
void vuza_note_socket_result(int rc);

// Control protocol.
// What vuza_read_line consumed for the line it returned.
struct VuzaLineInfo {
    size_t bytes = 0;  // bytes taken from the connection, line end included
    bool cut = false;  // the line filled the buffer: the rest is read as the next line
};
// Reads one line (CR stored as NUL, LF ends it, at most size-1 characters).
// Only that line is taken from the connection, so commands sent together
// stay queued for the next call and for SendN's ABOR check. A CR LF that
// follows a line filling the buffer belongs to that line. Waits at most the
// record's inactive_timeout for each piece (10060 on expiry) and ends early
// (-1, g_vuza.stop_requested) when the master asks the session to end.
// Returns 1 when a line ended normally, 0 or -1 at end of connection or error.
int vuza_read_line(int sock, char* buf, size_t size, VuzaLineInfo* info = nullptr);
// Sends the whole text, each piece bounded by the send time-out of the
// socket; the result of the last send, -1 on failure (g_vuza.send_failed).
int vuza_send_reply(int sock, const char* text);
// Waits up to `ms` (negative: no limit) for `sock` to become readable or
// for the stop request of the master. 1 readable, 0 time up, -1 poll
// failure, -2 stop requested (g_vuza.stop_requested set).
int vuza_wait_control(int sock, long ms);
// The command word of a line as the lookup sees it: leading blanks skipped,
// ended by a blank, upper case. *arg (when given) receives the argument or
// null. `word` is cut to word_size.
void vuza_command_word(const char* line, char* word, size_t word_size, const char** arg);
// Whether a line with this command word carries a password and must be
// masked in the log: the word, leading white space ignored, begins with
// PASS.
bool vuza_word_is_password(const char* word);
// Runs the command loop until the session ends (never returns).
[[noreturn]] void vuza_command_loop();
