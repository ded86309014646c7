/*
 * Implements the shared --help/--version handling and the one-line usage error, both printing
 * through stdio and flushing before they return.
 */
#include "common/cli.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"

const char* cm_cli_version() {
    // Built once on the first call; the returned pointer stays valid for the rest of the program.
    static const std::string text = std::string(kl_release_name) + " Build: " + kl_build_id;
    return text.c_str();
}

int cm_cli_standard(int argc, char** argv, const char* program, const char* help) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char* a = argv[i];
        // Arguments after "--" are operands and never count as options; whichever of --help or
        // --version comes first decides.
        if (std::strcmp(a, "--") == 0) break;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(help, stdout);
            std::fflush(stdout);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("%s %s\n", program, cm_cli_version());
            std::fflush(stdout);
            return 0;
        }
    }
    return -1;
}

int cm_cli_usage_error(const char* program, const char* what, const char* arg) {
    // An argument may hold anything; it must not break the one line.
    char shown[256];
    size_t n = 0;
    for (const char* p = arg ? arg : ""; *p && n + 1 < sizeof shown; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Control bytes and DEL become '?', and the copy stops at 255 bytes, so the message stays
        // on one line.
        shown[n++] = c < ' ' || c == 0x7f ? '?' : static_cast<char>(c);
    }
    shown[n] = '\0';
    // A null or empty arg drops the space: "prog: missing file (try prog --help)".
    std::fprintf(stderr, "%s: %s%s%s (try %s --help)\n", program, what, *shown ? " " : "", shown, program);
    return CM_CLI_USAGE_ERROR;
}
