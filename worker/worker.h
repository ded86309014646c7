// The worker process: one control connection from greeting to shutdown.
// Process-wide state lives in one record, g_vuza; the connection record in the
// shared table (g_vuza.rec) is what other processes see of this session.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/common.h"
#include "platform/platform.h"

constexpr size_t VUZA_LINE_SIZE = 16384;  // line, reply and error-text buffers

struct VuzaWorker {
    int proc_num = -1;
    int segment = 0;  // PROC_NUM div 1024
    int index = 0;    // PROC_NUM mod 1024
    PlatShm segs[VUZA_MAX_SEGMENTS];
    VUZA_SHARED_HEADER* hdr = nullptr;
    VUZA_THREAD_INFO* rec = nullptr;
    int working_state = 0;    // 2: a media-server backup lost its data connection
    bool lis_v2 = false;      // list-file version flag ("gv_use_lis_v2")
    int last_sock_rc = 0;     // result of the last control-socket operation (its number: kl_sockerror)
    addrinfo* client_res = nullptr;           // resolution of the client address
    const addrinfo* client_data_addr = nullptr;  // the address handed to the data connection
    bool log_open = false;
    // Selections of CWD that last until the process ends.
    bool pipe_mode = false;
    int pipe_timeout = 0;  // seconds
    bool com_mode = false;
};

extern VuzaWorker g_vuza;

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
void vuza_build_auth_names(std::vector<std::string>* list, const char* client_name, const char* client_ip,
                           char* out, size_t out_size);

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
// Reads one line (CR stored as NUL, LF ends it, at most size-1 characters).
// Returns 1 when a line ended normally, 0 or -1 at end of connection or error.
int vuza_read_line(int sock, char* buf, size_t size);
// Sends the whole text; the result of the last send, -1 on failure.
int vuza_send_reply(int sock, const char* text);
// Runs the command loop until the session ends (never returns).
[[noreturn]] void vuza_command_loop();
