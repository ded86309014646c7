// Client of the password service kl_passd: one login check per connection
// over the Unix stream socket "PIPE_PASS" in the service's runtime directory
// (key RuntimeDir of [VUZA_Server] in the service ini file).
//
// The message below travels both ways and is laid out byte for byte, so that
// every program of the system reads the same fields at the same offsets.
// Numbers are in the byte order of the host: both ends run on one machine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/vuza_table.h"

struct PASS_PIPE_MSG {
    char user[16];          // 0    request; NUL-terminated
    char password[256];     // 16   request; NUL-terminated
    int32_t status;         // 272  reply; 1 = accepted
    char client_name[512];  // 276  request: client host name(s)
    char client_ip[51];     // 788  request: client address text
    char reply[513];        // 839  reply text for the client
};

constexpr size_t PASS_PIPE_MSG_SIZE = 1352;
constexpr const char* PASS_PIPE_NAME = "PIPE_PASS";
constexpr int PASS_PIPE_TIMEOUT_S = 10;  // how long a busy service is retried

static_assert(sizeof(PASS_PIPE_MSG) == PASS_PIPE_MSG_SIZE);
static_assert(offsetof(PASS_PIPE_MSG, user) == 0);
static_assert(offsetof(PASS_PIPE_MSG, password) == 16);
static_assert(offsetof(PASS_PIPE_MSG, status) == 272);
static_assert(offsetof(PASS_PIPE_MSG, client_name) == 276);
static_assert(offsetof(PASS_PIPE_MSG, client_ip) == 788);
static_assert(offsetof(PASS_PIPE_MSG, reply) == 839);

// Results of ConnectToPassPipe besides a descriptor.
constexpr int PASS_PIPE_NOT_THERE = -1;  // no socket, or nobody listens on it
constexpr int PASS_PIPE_BUSY = -2;       // the service stayed busy until the time-out
constexpr int PASS_PIPE_NO_SOCKET = -3;  // no socket could be created here

// Path of the service socket: "<RuntimeDir>/PIPE_PASS" from the service ini
// file (cm_vuza_ini_path). 1 on success; 0 with out = "" when RuntimeDir is
// not set or the path does not fit a socket address.
int vuza_pass_pipe_path(char* out, size_t size);

// Checks the login of rec->user with `password` at the password service.
// Returns 0 when the service accepted it, -1 otherwise; `reply` (a whole
// reply line ending in "\r\n") then holds what to send to the client: the
// service's text, or "530 Access is denied. <reason>\r\n" when the service
// could not be asked or gave no text. The password is never logged.
int call_pass_api(const VUZA_THREAD_INFO* rec, const char* password, char* reply, size_t reply_size);

// The result of an answer of the service (a zeroed message when nothing was
// read): 0 when status is 1, else -1. `reply` receives the reply text, made a
// whole line: "530 Access is denied. \r\n" when the text is empty, "\r\n"
// added when it lacks its line end.
int vuza_pass_reply(const PASS_PIPE_MSG* msg, char* reply, size_t reply_size);

// Connects to the socket at `pipe_name` (a path). A service whose queue is
// full is retried until `timeout_s` seconds (wait "pass_pipe_busy") have
// passed. Returns the connected descriptor (owned by the caller; close it
// with DisconnectFromPassPipe), or PASS_PIPE_NOT_THERE, PASS_PIPE_BUSY or
// PASS_PIPE_NO_SOCKET.
int ConnectToPassPipe(const char* pipe_name, int timeout_s);

// Writes all `len` bytes of msg. 0, or -1 when the write fails.
int WriteToPassPipe(int fd, const void* msg, size_t len);

// Reads up to `len` bytes into msg, until the service has sent them all or
// ended the connection, waiting at most "pass_pipe_read" (60 s) for each
// piece. *got receives the byte count. 0 when something was read; -1 when
// the read fails, times out or reads nothing.
int ReadFromPassPipe(int fd, void* msg, size_t len, size_t* got);

// Closes the descriptor unless it is invalid (negative).
void DisconnectFromPassPipe(int fd);
