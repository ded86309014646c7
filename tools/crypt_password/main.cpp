// kl_crypt_password: makes the key file and the braced secrets that the
// configuration files carry instead of clear passwords (secret_key of a
// Catalyst store). The clear password is read from standard input, never
// from the command line, where other users could see it.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/cm_crypt.h"

namespace {

std::string help_text() {
    // The default key file path is joined from a constant, so the text is built at run time.
    return std::string(
               "Usage: kl_crypt_password [--key FILE]\n"
               "         reads one password line from standard input and prints its braced\n"
               "         form {1...} for a configuration file\n"
               "       kl_crypt_password --new-key FILE\n"
               "         creates FILE (mode 0600) with a fresh random key; never replaces a file\n"
               "  Without --key the key file is $KL_CRYPT_KEY_FILE, else ") +
           CM_CRYPT_DEFAULT_KEY_FILE + ".\n  Exit code: 0 done, 1 failure, 2 usage.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = cm_cli_standard(argc, argv, "kl_crypt_password", help_text().c_str()); rc >= 0) return rc;
    const char* key_file = nullptr;
    const char* new_key = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option missing its value falls through to the usage error, like an unknown word.
        if (!std::strcmp(argv[i], "--key") && i + 1 < argc) {
            key_file = argv[++i];
        } else if (!std::strcmp(argv[i], "--new-key") && i + 1 < argc) {
            new_key = argv[++i];
        } else {
            return cm_cli_usage_error("kl_crypt_password", "unknown or incomplete option", argv[i]);
        }
    }
    char err[512] = "";
    // When --new-key is given it wins, and any --key is ignored.
    if (new_key) {
        if (kbc_create_key_file(new_key, err, sizeof err) != 0) {
            std::fprintf(stderr, "kl_crypt_password: %s\n", err);
            return 1;
        }
        return 0;
    }
    // One line; a longer one is refused rather than cut.
    char clear[CM_CRYPT_MAX_CLEAR + 3] = "";
    if (isatty(STDIN_FILENO)) std::fprintf(stderr, "Password: ");
    if (!std::fgets(clear, sizeof clear, stdin)) {
        std::fprintf(stderr, "kl_crypt_password: no password on standard input\n");
        return 1;
    }
    size_t len = std::strlen(clear);
    const bool whole = len > 0 && clear[len - 1] == '\n';
    if (whole) clear[--len] = '\0';
    // A CRLF line loses its CR as well.
    if (len > 0 && clear[len - 1] == '\r') clear[--len] = '\0';
    // No newline before the end of stdin means fgets stopped at the buffer end. len is then forced
    // above the limit so the line is refused, not cut.
    if (!whole && !std::feof(stdin)) len = CM_CRYPT_MAX_CLEAR + 1;
    // Both a too-long password and a failed encryption exit with 2.
    int rc = 2;
    if (len > CM_CRYPT_MAX_CLEAR) {
        std::fprintf(stderr, "kl_crypt_password: password longer than %zu bytes\n", CM_CRYPT_MAX_CLEAR);
    } else {
        // Two characters per byte of nonce, password and tag, plus four for the braces, the
        // leading 1 and the terminator.
        char braced[2 * (CM_CRYPT_NONCE_BYTES + CM_CRYPT_MAX_CLEAR + CM_CRYPT_TAG_BYTES) + 4];
        if (kbc_encrypt_password(clear, braced, sizeof braced, key_file, err, sizeof err) < 0) {
            std::fprintf(stderr, "kl_crypt_password: %s\n", err);
        } else {
            std::printf("%s\n", braced);
            rc = 0;
        }
    }
    // The clear password is wiped on every path past the read.
    OPENSSL_cleanse(clear, sizeof clear);
    return rc;
}
