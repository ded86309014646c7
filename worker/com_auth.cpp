// COM authorization of saveset reads and writes through kbc_com_interface,
// and the local-client test of the administrative commands.
#include "worker/com_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "platform/platform.h"
#include "worker/worker.h"

namespace {

// Program output lines that begin with this carry the COM answer; the text after it is what gets
// copied into the caller's answer.
constexpr std::string_view kAnswerPrefix = "message=kl_kbc_com-";
// An answer text that begins with this grants the request.
constexpr std::string_view kAccepted = "I019-KBC_COM";
// Also the size every cm_strlcat of append_arg is bounded by, so a long command is cut only in the
// log, never in argv.
constexpr size_t kLoggedLineMax = 1024;  // the command line as logged: 1023 characters

// Fixed fields may fill all N characters without a terminator; strnlen stops at N, so such a field
// yields all N characters.
template <size_t N>
std::string_view field_text(const char (&f)[N]) {
    return std::string_view(f, strnlen(f, N));
}

// substr clamps to the length of s, so a shorter s never matches; an empty prefix matches
// everything.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Appends " <option> <value>"; line must hold at least kLoggedLineMax characters.
void append_arg(char* line, const char* option, const char* value) {
    cm_strlcat(line, " ", kLoggedLineMax);
    cm_strlcat(line, option, kLoggedLineMax);
    cm_strlcat(line, " ", kLoggedLineMax);
    cm_strlcat(line, value, kLoggedLineMax);
}

// Strips a trailing "%<scope>" of an IPv6 address text.
std::string_view without_scope(std::string_view s) { return s.substr(0, s.find('%')); }

// The lengths are compared first, so strncasecmp never reads past either view; the views need not
// be terminated.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_loopback(const std::string& ip) {
    if (ip == "::") return true;  // an unspecified peer address counts as this host
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

// The request is zeroed first, so device and tape_label stay empty without media_path;
// vuza_com_authorize then adds no -d or -t. Each copy whose result reaches the field size counts
// as cut. Every field is still filled, but any cut gives -1.
int vuza_auth_request_fill(VUZA_AUTH_REQUEST* req, const VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr,
                           const char* operation, const char* saveset, const char* tape_label, bool media_path) {
    std::memset(req, 0, sizeof *req);
    bool whole = cm_copy_field(req->operation, operation ? operation : "") < sizeof req->operation;
    whole &= cm_copy_field(req->client_names, field_text(rec->auth_names)) < sizeof req->client_names;
    if (media_path) {
        // The device text is the prefix followed directly by the name.
        std::string device(field_text(rec->device_prefix));
        device += field_text(rec->device_name);
        whole &= cm_copy_field(req->device, device) < sizeof req->device;
        whole &= cm_copy_field(req->tape_label, tape_label ? tape_label : "") < sizeof req->tape_label;
    }
    whole &= cm_copy_field(req->saveset, saveset ? saveset : "") < sizeof req->saveset;
    whole &= cm_copy_field(req->bin_dir, field_text(hdr->bin_dir)) < sizeof req->bin_dir;
    return whole ? 0 : -1;
}

// Works in place: w never runs ahead of r. Backslashes become slashes and runs of slashes
// collapse, e.g. "a\\b//c" becomes "a/b/c".
void vuza_auth_normalise_saveset(char* name) {
    char* w = name;
    for (const char* r = name; *r; ++r) {
        char ch = *r == '\\' ? '/' : *r;
        if (ch == '/' && w > name && w[-1] == '/') continue;
        *w++ = ch;
    }
    *w = '\0';
}

// Returns 1 only when the program ran, did not time out, read cleanly and wrote something; msg
// holds a status text in every case. A zero result also leaves *out_len at 0.
int vuza_com_run(const char* const argv[], char* out, size_t out_size, size_t* out_len, char* msg, size_t msg_size) {
    if (out_len) *out_len = 0;
    if (!out || out_size < 2) {
        cm_set_error(msg, msg_size, "Unable to allocate buffer.");
        return 0;
    }
    out[0] = '\0';
    if (!argv || !argv[0] || !argv[0][0]) {
        cm_set_error(msg, msg_size, "COM Interface command could not be executed.");
        return 0;
    }
    // A program that hangs must not hold the worker for good.
    const long timeout_ms = cm_wait_ms("com_auth", 300000);
    size_t n = 0;
    int code = -1;
    bool timed_out = false;
    int rc = plat_run_capture(argv, out, out_size, &n, &code, timeout_ms, &timed_out);
    int result = 0;
    // A start failure shows as a nonzero rc with no exit code and no output; anything else counts
    // as a run.
    if (rc != 0 && code == -1 && n == 0) {
        char err[512];
        LogPrintf("%l0 vuza_com_run: cannot start [%s]: %s", argv[0], GetErrorText(err, sizeof err, rc));
        cm_set_error(msg, msg_size, "COM Interface command could not be executed.");
        return 0;
    }
    if (timed_out) {
        LogPrintf("%l0 vuza_com_run: [%s] did not end within %ld ms and was stopped", argv[0], timeout_ms);
        cm_set_error(msg, msg_size, "COM answer not received. uiAnswerLen = %d", 0);
    } else if (rc != 0) {
        cm_set_error(msg, msg_size, "Answer could not be read. Error while reading COM utility STDOUT.");
    } else if (n == 0) {
        cm_set_error(msg, msg_size, "COM answer not received. uiAnswerLen = %d", 0);
    } else {
        if (out_len) *out_len = n;
        cm_set_error(msg, msg_size, "Got %u bytes.", static_cast<unsigned>(n));
        result = 1;
    }
    // A nonzero exit code is appended even when the result is 1.
    if (code != 0 && msg) {
        char tail[64];
        cm_snprintf(tail, sizeof tail, " Got exit code %d.", code);
        cm_strlcat(msg, tail, msg_size);
    }
    return result;
}

// The saveset of req is normalised in place, so the caller's request changes too. When the run
// fails, answer gets the run's status text and the result is 0; otherwise the parsed output
// decides.
int vuza_com_authorize(const char* com_target, VUZA_AUTH_REQUEST* req, char* answer, size_t answer_size) {
    if (answer && answer_size) answer[0] = '\0';
    const char* target = com_target ? com_target : "";
    vuza_auth_normalise_saveset(req->saveset);
    LogPrintf("Authorization: COM interface authorize host '%s' for '%s' on saveset '%s' to '%s'", req->client_names,
              req->operation, req->saveset, target);

    std::string program(field_text(req->bin_dir));
    program += "/";
    program += VUZA_COM_PROGRAM;
    // Every text travels as one argument of its own; the line is only logged.
    std::vector<const char*> argv = {program.c_str(), "-A", req->operation,   "-C", target, "-s",
                                     req->saveset,    "-c", req->client_names};
    char line[kLoggedLineMax];
    cm_snprintf(line, sizeof line, "\"%s\" -A %s -C %s -s %s -c %s", program.c_str(), req->operation, target,
                req->saveset, req->client_names);
    // The -d and -t pairs are added only for non-empty fields, in step with the log line.
    if (req->device[0]) {
        argv.insert(argv.end(), {"-d", req->device});
        append_arg(line, "-d", req->device);
    }
    if (req->tape_label[0]) {
        argv.insert(argv.end(), {"-t", req->tape_label});
        append_arg(line, "-t", req->tape_label);
    }
    // The terminating null that an exec-style argument array needs.
    argv.push_back(nullptr);
    LogPrintf("Authorization: Execute command: [%s]", line);

    std::unique_ptr<char[]> output(new (std::nothrow) char[VUZA_COM_OUTPUT_MAX + 1]);
    char msg[512];
    size_t len = 0;
    // A failed allocation skips the run and reports through the same not-run path.
    int ran = output ? vuza_com_run(argv.data(), output.get(), VUZA_COM_OUTPUT_MAX + 1, &len, msg, sizeof msg) : 0;
    if (!output) cm_copy_field(msg, "Unable to allocate buffer.");
    if (!ran) {
        LogPrintf("Authorization: COM response: [%s]", msg);
        if (answer && answer_size) cm_strlcpy(answer, msg, answer_size);
        return 0;
    }
    LogPrintf("%l4 Authorization: %s", msg);

    return vuza_com_parse_answer(output.get(), len, answer, answer_size);
}

// Lines end at CR or LF; empty pieces, such as the gap inside CRLF, are skipped. Each prefixed
// line overwrites answer, so answer keeps the last one. The result is 1 if any of them is
// accepted, even when a later one is not. E.g. "message=kl_kbc_com-I019-KBC_COM ok" gives answer
// "I019-KBC_COM ok" and 1.
int vuza_com_parse_answer(const char* output, size_t len, char* answer, size_t answer_size) {
    if (answer && answer_size) answer[0] = '\0';
    int result = 0;
    std::string_view rest(output, strnlen(output, len));
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view text = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (text.empty()) continue;
        LogPrintf("Authorization: COM response: [%s]", std::string(text).c_str());
        if (!starts_with(text, kAnswerPrefix)) continue;
        text.remove_prefix(kAnswerPrefix.size());
        if (answer && answer_size) cm_strlcpy(answer, text, answer_size);
        if (starts_with(text, kAccepted)) result = 1;
    }
    return result;
}

// 1 allows, 0 refuses with reply set and logged. With authorization off, or for an argument
// beginning "COM_", there is no check at all.
int vuza_check_authorization(VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, const char* operation,
                             const char* argument, const char* saveset, const char* tape_label, bool media_path,
                             char* reply, size_t reply_size) {
    if (reply && reply_size) reply[0] = '\0';
    if (!hdr->auth_on || (argument && starts_with(argument, "COM_"))) return 1;
    // The name handed in must be the one the transfer uses: outside COM mode
    // that is the whole first ':'-field of the argument.
    if (argument && saveset && !g_vuza.com_mode) {
        // The field runs up to the first ':', or is the whole argument when there is none.
        const std::string_view first = std::string_view(argument).substr(0, std::string_view(argument).find(':'));
        const std::string_view name(saveset);
        // A saveset that is a strict prefix of that field was cut short. E.g. argument
        // "longname:x" with saveset "long" is refused.
        if (first.size() > name.size() && starts_with(first, name)) {
            LogPrintf("%l0 Authorization: saveset name cut to %zu of %zu characters", name.size(), first.size());
            cm_snprintf(reply, reply_size, "Authorization failed. %s", "Saveset name too long.");
            LogPrintf("%l0 %s", reply);
            return 0;
        }
    }
    // Refilled and zeroed on every call by vuza_auth_request_fill.
    static VUZA_AUTH_REQUEST req;
    if (vuza_auth_request_fill(&req, rec, hdr, operation, saveset, tape_label, media_path) != 0) {
        cm_snprintf(reply, reply_size, "Authorization failed. %s", "Saveset name, device or label too long.");
        LogPrintf("%l0 %s", reply);
        return 0;
    }
    char answer[VUZA_AUTH_ANSWER_SIZE];
    // answer holds the COM answer text, or the status text when the program did not run.
    if (vuza_com_authorize(hdr->com_target, &req, answer, sizeof answer)) {
        LogPrintf("Authorization succeed. %s", answer);
        return 1;
    }
    cm_snprintf(reply, reply_size, "Authorization failed. %s", answer);
    LogPrintf("%l0 %s", reply);
    return 0;
}

// An allowed transfer returns without sending anything. A refusal sends the reply on the control
// connection and then shuts down.
void vuza_authorize_transfer(VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, const char* operation,
                             const char* argument, const char* saveset, const char* tape_label, bool media_path) {
    static char reply[VUZA_LINE_SIZE];
    if (vuza_check_authorization(rec, hdr, operation, argument, saveset, tape_label, media_path, reply, sizeof reply))
        return;
    vuza_send_reply(static_cast<int>(rec->control_socket), reply);
    vuza_shutdown(ShutdownReply::None);
}

bool vuza_address_is_local(const char* client_ip, const char* const* server_names, size_t count) {
    std::string_view ip = without_scope(client_ip ? client_ip : "");
    if (ip.size() > 7 && strncasecmp(ip.data(), "::ffff:", 7) == 0 && ip.find('.') != std::string_view::npos)
        ip.remove_prefix(7);
    if (ip.empty()) return false;
    if (is_loopback(std::string(ip))) return true;
    for (size_t i = 0; i < count; ++i)
        if (server_names[i] && equal_nocase(ip, without_scope(server_names[i]))) return true;
    return false;
}

// With an empty host_name there are no own names, so only loopback or "::" passes. The reply ends
// in CRLF for sending.
int vuza_local_client_allowed(const VUZA_THREAD_INFO* rec, const VUZA_SHARED_HEADER* hdr, char* reply,
                              size_t reply_size) {
    if (!hdr->auth_on) return 1;
    std::string ip(field_text(rec->client_ip));
    std::vector<std::string> own;
    std::string host(field_text(hdr->host_name));
    if (!host.empty()) iGetFQDNHostname(host.c_str(), static_cast<int>(host.size()), &own);
    std::vector<const char*> names;
    for (const auto& s : own) names.push_back(s.c_str());
    if (vuza_address_is_local(ip.c_str(), names.data(), names.size())) return 1;
    cm_snprintf(reply, reply_size, "530 Access is denied. %s\r\n", "Connection for current client forbidden");
    // The CRLF is dropped only for the log line.
    std::string shown(reply);
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
    LogPrintf("%s [%s]", shown.c_str(), ip.c_str());
    return 0;
}
