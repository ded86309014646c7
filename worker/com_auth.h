// The authorization checks besides the login: the COM authorization of every
// saveset read and write (the external command kbc_com_interface decides),
// and the local-client test that guards SYST and SITE.
#pragma once
#include <cstddef>

#include "common/vuza_table.h"

// Longest saveset name (plus its NUL) that can be authorized. The command
// must be asked about the very name that is stored, so a name that does not
// fit is refused, never cut.
constexpr size_t VUZA_AUTH_SAVESET_SIZE = 4096;

// What a transfer asks the authorization command about.
struct VUZA_AUTH_REQUEST {
    char operation[128];      // "auth_read" or "auth_write"
    char client_names[1024];  // auth_names of the connection record
    char device[580];         // device_prefix + device_name (64 + 512); empty for file-system and pipe transfers
    char tape_label[256];     // label field of the transfer argument; empty for file-system and pipe transfers
    char saveset[VUZA_AUTH_SAVESET_SIZE];  // saveset name of the transfer; empty when none was found
    char bin_dir[780];                     // directory of kbc_com_interface (bin_dir of the service block)
};

constexpr size_t VUZA_AUTH_ANSWER_SIZE = 1025;  // answer text of the command, at most 1024 characters
constexpr size_t VUZA_COM_OUTPUT_MAX = 131071;  // standard output read from the command, in bytes
constexpr const char* VUZA_COM_PROGRAM = "kbc_com_interface";

// Fills req for `operation` from the record and the service block. The
// device and tape label are only filled when `media_path` is set (a
// media-server or data-store transfer); saveset and tape_label may be null.
// Returns 0, or -1 when a text does not fit its field whole (the request
// must then not be asked: it would name something else).
int vuza_auth_request_fill(VUZA_AUTH_REQUEST* req, const VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr,
                           const char* operation, const char* saveset, const char* tape_label, bool media_path);

// Normalises a saveset name in place: every '\\' becomes '/', then runs of
// '/' become one '/'.
void vuza_auth_normalise_saveset(char* name);

// Runs argv[0] (a path) with argv, no shell, standard input from /dev/null,
// standard output into `out` and no descriptor of this process above 2.
// Reads until the program ends its output or `out` holds out_size - 1 bytes
// (the rest of its output is then refused), terminates `out`, sets *out_len,
// and waits for the program's end.
// Returns 1 when some output was received, else 0. `msg` receives
// "Got %u bytes." or the reason of the failure, followed by
// " Got exit code %d." when the program ended with a non-zero code.
int vuza_com_run(const char* const argv[], char* out, size_t out_size, size_t* out_len, char* msg, size_t msg_size);

// Asks "<bin_dir>/kbc_com_interface" about req (operation, com_target,
// saveset, client names, device and tape label as separate arguments).
// req->saveset is normalised. Returns 1 authorized (some line of the output
// begins with "message=kl_kbc_com-I019-KBC_COM"), 0 denied or failed;
// `answer` receives the text after "message=kl_kbc_com-" of the last such
// line, or the runner's message when the command could not be run.
int vuza_com_authorize(const char* com_target, VUZA_AUTH_REQUEST* req, char* answer, size_t answer_size);

// Reads the command's output (len bytes, up to a NUL): lines end at CR or
// LF; each is logged. A line beginning with "message=kl_kbc_com-" gives the
// answer text (the rest of the line; the last such line wins). Returns 1
// when any such text begins with "I019-KBC_COM", else 0.
int vuza_com_parse_answer(const char* output, size_t len, char* answer, size_t answer_size);

// The interpreter's check before a saveset read or write. Returns 1 to go
// on: authorization is off, `argument` begins with "COM_", or the command
// allowed it ("Authorization succeed. %s" logged). Returns 0 when it was
// denied, with `reply` = "Authorization failed. <answer>" (no reply code, no
// line end), which the caller sends before ending the session. A request
// that cannot carry its texts whole is denied without asking, and so is a
// saveset name (outside COM mode) that is only the beginning of the
// argument's first ':'-field: a caller's buffer cut it.
int vuza_check_authorization(VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, const char* operation,
                             const char* argument, const char* saveset, const char* tape_label, bool media_path,
                             char* reply, size_t reply_size);

// vuza_check_authorization for the running session: returns only when the
// transfer may go on; a denial is sent to the client on the control
// connection and the session ends without the 221 reply.
void vuza_authorize_transfer(VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, const char* operation,
                             const char* argument, const char* saveset, const char* tape_label, bool media_path);

// The local-client test of SYST and SITE. Returns 1 when the command may
// run: authorization is off, or the client's address is a loopback address
// or one of the server's own (from host_name). Otherwise 0, with `reply` =
// "530 Access is denied. Connection for current client forbidden\r\n"
// (logged with client_ip).
int vuza_local_client_allowed(const VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, char* reply,
                              size_t reply_size);

// The address test of vuza_local_client_allowed, for an address text
// (a leading "::ffff:" is ignored) and the server's own names and addresses.
bool vuza_address_is_local(const char* client_ip, const char* const* server_names, size_t count);
