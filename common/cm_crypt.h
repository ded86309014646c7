// The two helpers of the backup system's crypt library that this program
// uses: the light URL encoding of object tags, and the decryption of the
// braced secrets of the configuration files.
//
// A braced secret "{1<hex>}" is AES-256-GCM under the key of the key file
// named by KL_CRYPT_KEY_FILE (default CM_CRYPT_DEFAULT_KEY_FILE): the
// version digit '1', then in lower-case hex a 12-byte nonce, the cipher text
// and the 16-byte authentication tag. The key file holds the 32 key bytes,
// raw or as 64 hex digits (one optional line end). The command
// kl_crypt_password makes key files and braced secrets.
//
// Neither the clear password nor the key is ever written to a log or into an
// error text.
#pragma once
#include <cstddef>

constexpr const char* CM_CRYPT_DEFAULT_KEY_FILE = "/etc/kl_vuza/crypt.key";
constexpr size_t CM_CRYPT_KEY_BYTES = 32;
constexpr size_t CM_CRYPT_NONCE_BYTES = 12;
constexpr size_t CM_CRYPT_TAG_BYTES = 16;
// Longest clear password a braced secret may carry.
constexpr size_t CM_CRYPT_MAX_CLEAR = 1024;

// Results of kbc_decrypt_password and kbc_encrypt_password below 0.
constexpr int CM_CRYPT_ERR_FORMAT = -1;    // not "{1<hex>}" or "1<hex>", or too short
constexpr int CM_CRYPT_ERR_KEY = -2;       // key file missing, unreadable or not 32 bytes
constexpr int CM_CRYPT_ERR_AUTH = -3;      // wrong key or damaged text
constexpr int CM_CRYPT_ERR_TOO_LONG = -4;  // result does not fit into the caller's buffer
constexpr int CM_CRYPT_ERR_INTERNAL = -5;  // the cipher library failed

// Encodes `text` for a tag list: every control byte, byte above 0x7e and
// one of %&=+,;#?"'\ becomes '%' and two upper-case hex digits, unless it is
// one of the characters of `safe` (null: none); everything else, the blank
// included, is kept. Returns a malloc'ed text the caller frees with free(),
// or null when memory is short. Null text counts as empty.
char* url_encode_string(const char* text, const char* safe);

// Decrypts a braced secret (with or without its braces) into clear
// (terminated, at most clear_size - 1 bytes). Returns the length of the
// clear password, or one of the negative CM_CRYPT_ERR_* with the reason in
// errbuf (the secret itself is never copied there). `key_file` null reads
// the file of the setting.
int kbc_decrypt_password(const char* secret, char* clear, size_t clear_size, const char* key_file, char* errbuf,
                         size_t errbuf_size);

// Encrypts `clear` (at most CM_CRYPT_MAX_CLEAR bytes) into its braced form
// "{1<hex>}" in out. Returns the length of the braced text or a negative
// CM_CRYPT_ERR_*.
int kbc_encrypt_password(const char* clear, char* out, size_t out_size, const char* key_file, char* errbuf,
                         size_t errbuf_size);

// Creates `key_file` with a fresh random key (64 hex digits, mode 0600);
// an existing file is never replaced. 0 on success, else CM_CRYPT_ERR_KEY
// with the reason in errbuf.
int kbc_create_key_file(const char* key_file, char* errbuf, size_t errbuf_size);

// The key file of the setting: KL_CRYPT_KEY_FILE, else the default.
const char* kbc_key_file_path();
