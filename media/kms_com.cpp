// "COM_" devices: a command program stands in for the media server. Its
// request is the client's argument text, passed as one argument of an
// argument vector, so no part of it is ever read by a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "platform/platform.h"
#include "transfer/dataconn.h"

namespace {

// Removes the output file however the command ends.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) unlink(path.c_str());
    }
};

std::string session_id_of(std::string_view device) {
    size_t colon = device.find(':');
    std::string_view first = device.substr(0, colon);
    if (first == "COM_OPEN" || colon == std::string_view::npos) return "0";
    std::string_view rest = device.substr(colon + 1);
    std::string_view second = rest.substr(0, rest.find(':'));
    if (second.empty()) return "0";
    return std::string(second.substr(0, 64));
}

}  // namespace

int vuza_kms_com_i(const char* command_word, const char* args, VUZA_THREAD_INFO* rec) {
    LogPrintf("vuza_kms_com_i: Start...");
    if (!command_word || !rec) return -1;
    if (!args) args = "";
    const std::string session =
        session_id_of(std::string_view(gc_device_name, strnlen(gc_device_name, sizeof gc_device_name)));
    if (std::string_view(gc_device_name).substr(0, std::string_view(gc_device_name).find(':')) != "COM_OPEN")
        LogPrintf("%l3 vuza_kms_com_i: c_second_arg = %s", session.c_str());

    const std::string program = std::string(read_vuda_default("gv_ro_bin", "")) + "kl_kbc_com";
    const std::string pid = std::to_string(getpid());
    std::string request = args;
    if (request.find(":A=auth_") == std::string::npos)
        request += ":C=" + std::string(rec->auth_names, strnlen(rec->auth_names, sizeof rec->auth_names));
    const char* argv[] = {program.c_str(), pid.c_str(), command_word, session.c_str(), request.c_str(), nullptr};

    // Shown as the historic command line, for the log and the 150 reply only.
    const std::string shown = "\"" + program + "\" " + pid + " " + command_word + " " + session + " " + request;
    LogPrintf("vuza_com_interface: calling i_cm_exec(%s)", shown.c_str());
    RemoveOnExit output{std::string(read_vuda_default("gv_rw_tmp", "")) + pid + ".tmp"};
    unlink(output.path.c_str());  // a file left by an earlier process of this pid is no answer
    const int exit_code = i_cm_exec(argv);
    LogPrintf("vuza_com: i_cm_exec() returned %d", exit_code);

    LogPrintf("%l3 vuza_kms_com_i: going to open session file %s", output.path.c_str());
    PlatFd fd(open(output.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    PlatFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!file) {
        LogPrintf("%l0 vuza_kms_com_i: After fopen came back with NULL: returning %d", -1);
        return -1;
    }
    fd.release();  // the stream owns it now
    FILE* f = file.get();
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > KMS_COM_OUTPUT_MAX) {
        LogPrintf("%l0 vuza_kms_com_i: session file %s is not a regular file of at most %ld bytes: returning -1",
                  output.path.c_str(), KMS_COM_OUTPUT_MAX);
        return -1;
    }

    const int control = rec->control_socket > 0 ? static_cast<int>(rec->control_socket) : -1;
    const int data = rec->data_socket > 0 ? static_cast<int>(rec->data_socket) : -1;
    if (control >= 0) {
        char line[16384];
        char what[8192];
        cm_snprintf(what, sizeof what, "COM Command Line:%s", shown.c_str());
        int n = static_cast<int>(
            cm_snprintf(line, sizeof line, "150 Opening data connection for %s. Please wait...\r\n", what));
        if (iSendBuffer(control, line, n, 0) != n) {
            char err[256];
            LogPrintf("%l0 vuza_kms_com_i: stp_send: %s", GetErrorText(err, sizeof err, kl_sockerror()));
            return -1;
        }
    }
    // Line by line, in pieces of at most 128 bytes; a NUL in the output is
    // sent like any other byte.
    char piece[128];
    long total = 0;
    for (;;) {
        int len = 0, ch = 0;
        while (len < static_cast<int>(sizeof piece) && (ch = getc(f)) != EOF) {
            piece[len++] = static_cast<char>(ch);
            if (ch == '\n') break;
        }
        if (len == 0) break;
        total += len;
        if (total > KMS_COM_OUTPUT_MAX) {  // the file grew after the size test
            LogPrintf("%l0 vuza_kms_com_i: session file %s grew beyond %ld bytes: returning -1", output.path.c_str(),
                      KMS_COM_OUTPUT_MAX);
            return -1;
        }
        int sent = data >= 0      ? SendN(data, control, piece, len, 0)
                   : control >= 0 ? iSendBuffer(control, piece, len, 0)
                                  : len;
        if (sent != len) {
            char err[256];
            int code = kl_sockerror();
            LogPrintf("%l0 vuza_kms_com_i: socket error: (%s)-(%d)", GetErrorText(err, sizeof err, code), code);
            return -1;
        }
    }
    LogPrintf("%l3 vuza_kms_com_i: closed and removed session file %s", output.path.c_str());
    return exit_code;
}
