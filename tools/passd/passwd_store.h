// The password file of kl_passd: one line per user,
//   <name>:pbkdf2-sha256:<iterations>:<salt, hex>:<hash, hex>
// with a random 16-byte salt and a 32-byte PBKDF2-HMAC-SHA256 hash. Lines
// starting with '#' and empty lines are skipped. The file is replaced as a
// whole (temporary file, fsync, rename) and kept owner-only (0600).
#pragma once
#include <cstddef>
#include <string>

namespace passd {

constexpr int kDefaultIterations = 100000;
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kMaxUserLen = 15;       // the user field of the login message holds 15 characters
constexpr size_t kMaxPasswordLen = 255;  // the password field holds 255

// Result of a password check.
enum class Check { Accepted, Refused, FileError };

// True for a user name that fits the message and the file: 1 to 15
// characters, printable, no ':' and no blank.
bool valid_user_name(const std::string& name);

// Checks `password` of `user` against the file. Refused for an unknown user
// or a wrong password (an unknown user costs the same hashing time);
// FileError (with the reason in err) when the file cannot be read or the
// user's line is malformed. Comparison in constant time.
Check check_password(const std::string& file, const std::string& user, const char* password, size_t password_len,
                     std::string* err);

// Adds `user` or replaces its hash. 1 on success; 0 with the reason in err.
// With only_if_missing, an existing user is left unchanged and *existed set.
int set_password(const std::string& file, const std::string& user, const std::string& password, int iterations,
                 bool only_if_missing, bool* existed, std::string* err);

// Removes `user`. 1 when removed, 0 with the reason in err (also when the
// user is not there).
int delete_user(const std::string& file, const std::string& user, std::string* err);

// A random password of `len` letters and digits; empty when the system's
// random source fails.
std::string random_password(size_t len);

}  // namespace passd
