// Salted slow hashes of the password file, and its atomic rewrite.
#include "tools/passd/passwd_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace passd {
namespace {

// Both lengths count raw bytes; in the file each becomes twice as many hex digits, so a valid line
// carries a 32-digit salt and a 64-digit hash.
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
constexpr const char* kScheme = "pbkdf2-sha256";

// One parsed line of the file, filled by parse_entry; check_password derives a hash with its salt
// and iterations and compares the result with its hash.
struct Entry {
    std::string user;
    int iterations = 0;
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
};

// Lowercase, two digits per byte, high nibble first: the byte 0x3c becomes "3c". This is the form
// that from_hex reads back in parse_entry.
std::string to_hex(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Accepts either case and fails on an odd length or any non-hex character: "0aFf" gives the bytes
// 0x0a and 0xff, while "0g" fails. raw is cleared first, so a failure can leave a partial result
// in it.
bool from_hex(const std::string& hex, std::string* raw) {
    if (hex.size() % 2) return false;
    raw->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = hex[k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        *raw += static_cast<char>(v);
    }
    return true;
}

// Keeps empty fields and always returns at least one part: "a::b" gives "a", "", "b", and "a:"
// gives "a", "". A line therefore splits into five fields only when it has exactly four
// separators.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = line.find(sep, start);
        parts.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

// Parses one user line; false when malformed.
bool parse_entry(const std::string& line, Entry* e) {
    std::vector<std::string> f = split(line, ':');
    if (f.size() != 5 || !valid_user_name(f[0]) || f[1] != kScheme) return false;
    // Nine digits at most keeps std::stoi inside int range (999999999 fits), so it cannot throw on
    // overflow; the digit-only test also rules out the signs and leading blanks that stoi would
    // accept.
    if (f[2].empty() || f[2].size() > 9 || f[2].find_first_not_of("0123456789") != std::string::npos) return false;
    e->user = f[0];
    e->iterations = std::stoi(f[2]);
    if (e->iterations < kMinIterations || e->iterations > kMaxIterations) return false;
    // Both hex fields must decode and have exactly the expected byte length, so a shortened or
    // padded salt or hash makes the whole line malformed.
    return from_hex(f[3], &e->salt) && e->salt.size() == kSaltLen && from_hex(f[4], &e->hash) &&
           e->hash.size() == kHashLen;
}

// Writes kHashLen bytes to out, which must hold that many; the result is true only when OpenSSL
// reports 1.
bool derive(const char* password, size_t len, const std::string& salt, int iterations, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(len), reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), kHashLen, out) == 1;
}

// Reads all lines; false (err set) when the file exists but cannot be read.
// A missing file reads as empty when missing_ok.
bool read_lines(const std::string& file, std::vector<std::string>* lines, bool missing_ok, std::string* err) {
    // The errno test relies on the failed open having set errno; only ENOENT counts as missing, so
    // a permission error fails even with missing_ok.
    std::ifstream in(file);
    if (!in) {
        if (missing_ok && errno == ENOENT) return true;
        *err = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Dropping a trailing carriage return lets a file saved with CRLF line ends parse the same
        // way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
    }
    return true;
}

// Matches the exact name: the prefix "bob:" keeps user "bob" from matching a line of "bobby".
// Comment lines and empty lines never match.
bool is_entry_of(const std::string& line, const std::string& user) {
    return !line.empty() && line[0] != '#' && line.compare(0, user.size() + 1, user + ":") == 0;
}

// Writes lines to file through a temporary file in the same directory.
bool write_lines(const std::string& file, const std::vector<std::string>& lines, std::string* err) {
    // mkostemp replaces the six X with a unique suffix; keeping the temporary file beside the
    // target keeps it on the same file system, which rename needs to swap the file in one step.
    std::string tmp = file + ".tmpXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot create a file beside " + file + ": " + std::strerror(errno);
        return false;
    }
    // Owner-only rights are set before any content reaches the descriptor.
    fchmod(fd, 0600);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    size_t off = 0;
    bool ok = true;
    // write may store fewer bytes than asked: the loop resumes at off, retries after EINTR, and
    // treats a zero-byte write as failure so it cannot spin forever.
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // fsync before rename, so the file name never points at content that has not reached the disk.
    if (ok && fsync(fd) != 0) ok = false;
    int saved = errno;
    // close runs after a failed write too, so the descriptor is released on every path.
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), file.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // On any failure the temporary file is removed and the old file keeps its content.
    if (!ok) {
        unlink(name.data());
        *err = "cannot write " + file + ": " + std::strerror(saved);
    }
    return ok;
}

}  // namespace

// c <= ' ' rejects the blank and every control character, c >= 0x7f rejects DEL and all non-ASCII
// bytes, and ':' is the field separator.
bool valid_user_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxUserLen) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

Check check_password(const std::string& file, const std::string& user, const char* password, size_t password_len,
                     std::string* err) {
    std::vector<std::string> lines;
    if (!read_lines(file, &lines, false, err)) return Check::FileError;
    Entry e;
    bool found = false;
    for (const auto& line : lines) {
        // An invalid name matches no line, so it ends on the unknown-user path below and costs the
        // same hashing time.
        if (!valid_user_name(user) || !is_entry_of(line, user)) continue;
        // Only the user's first line counts; when that line is malformed the result is FileError,
        // not Refused.
        if (!parse_entry(line, &e)) {
            *err = "malformed entry of user " + user + " in " + file;
            return Check::FileError;
        }
        found = true;
        break;
    }
    unsigned char got[kHashLen];
    if (!found) {
        // Same work for an unknown user, so the answer time does not tell.
        std::string salt(kSaltLen, '\0');
        derive(password, password_len, salt, kDefaultIterations, got);
        OPENSSL_cleanse(got, sizeof got);
        return Check::Refused;
    }
    if (!derive(password, password_len, e.salt, e.iterations, got)) {
        *err = "hashing failed";
        return Check::FileError;
    }
    // The derived hash is wiped before returning on both outcomes.
    bool same = CRYPTO_memcmp(got, e.hash.data(), kHashLen) == 0;
    OPENSSL_cleanse(got, sizeof got);
    return same ? Check::Accepted : Check::Refused;
}

int set_password(const std::string& file, const std::string& user, const std::string& password, int iterations,
                 bool only_if_missing, bool* existed, std::string* err) {
    // *existed is reset first, so it stays false on every path except the only_if_missing return.
    if (existed) *existed = false;
    if (!valid_user_name(user)) {
        *err = "invalid user name (1 to 15 printable characters, no ':' or blank)";
        return 0;
    }
    if (password.empty() || password.size() > kMaxPasswordLen) {
        *err = "the password must have 1 to 255 characters";
        return 0;
    }
    if (iterations < kMinIterations || iterations > kMaxIterations) {
        *err = "iterations out of range";
        return 0;
    }
    std::vector<std::string> lines;
    if (!read_lines(file, &lines, true, err)) return 0;
    // at stays lines.size() when the user has no line; the loop stops at the first match, so only
    // that line is replaced, keeping its place and every comment line around it.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size() && at == lines.size(); ++i)
        if (is_entry_of(lines[i], user)) at = i;
    // With only_if_missing an existing user counts as success and the file is not rewritten.
    if (at < lines.size() && only_if_missing) {
        if (existed) *existed = true;
        return 1;
    }
    // A fresh random salt on each call, so setting the same password again gives a different line.
    std::string salt(kSaltLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(kSaltLen)) != 1) {
        *err = "no random salt";
        return 0;
    }
    unsigned char hash[kHashLen];
    if (!derive(password.data(), password.size(), salt, iterations, hash)) {
        *err = "hashing failed";
        return 0;
    }
    // With 100000 iterations the line reads user:pbkdf2-sha256:100000:<32 hex digits>:<64 hex
    // digits>, the form parse_entry accepts.
    std::string line = user + ":" + kScheme + ":" + std::to_string(iterations) + ":" + to_hex(salt) + ":" +
                       to_hex(std::string(reinterpret_cast<char*>(hash), kHashLen));
    OPENSSL_cleanse(hash, sizeof hash);
    if (at < lines.size())
        lines[at] = line;
    else
        lines.push_back(line);
    // A missing file is created here, since read_lines ran with missing_ok.
    return write_lines(file, lines, err) ? 1 : 0;
}

// Drops every line of the user, duplicates included; unlike set_password, a missing file is an
// error.
int delete_user(const std::string& file, const std::string& user, std::string* err) {
    std::vector<std::string> lines;
    if (!read_lines(file, &lines, false, err)) return 0;
    std::vector<std::string> kept;
    for (const auto& l : lines)
        if (!is_entry_of(l, user)) kept.push_back(l);
    if (kept.size() == lines.size()) {
        *err = "no user " + user + " in " + file;
        return 0;
    }
    return write_lines(file, kept, err) ? 1 : 0;
}

std::string random_password(size_t len) {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    constexpr size_t n = sizeof alphabet - 1;  // 57 characters
    std::string out;
    // Draws 32 random bytes per round until len characters are collected; len 0 returns an empty
    // string at once.
    while (out.size() < len) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) return "";
        for (unsigned char c : b) {
            // Rejection keeps every character equally likely.
            if (c >= 256 - 256 % n) continue;
            // With n = 57, 256 % 57 is 28, so bytes 228 to 255 are skipped; 228 = 4 * 57, so each
            // character stands for exactly four byte values.
            out += alphabet[c % n];
            if (out.size() == len) break;
        }
    }
    return out;
}

}  // namespace passd
