/*
 * Encrypts and decrypts short passwords with AES-256-GCM under a 32-byte key read from a key file,
 * and creates such key files. A secret is '{', a version digit, hex of nonce, cipher text and tag,
 * then '}'. Both directions reload the key on each call through load_key, and Key's destructor
 * wipes it on every return. kAad enters the tag on both sides, so changing it makes every existing
 * secret fail to decrypt.
 */
#include "common/cm_crypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/bounded.h"
#include "platform/platform.h"

namespace {

// Binds the cipher text to its use, so that a text made for another purpose
// under the same key does not decrypt here.
constexpr unsigned char kAad[] = "kl_vuza braced secret 1";
// The first character after '{'; decryption refuses any other, so a changed layout needs a new
// digit.
constexpr char kVersion = '1';

// 32 key bytes that are wiped when they go out of scope.
struct Key {
    unsigned char bytes[CM_CRYPT_KEY_BYTES];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex text into out (exactly hex.size() / 2 bytes); false on an odd
// length or a non-hex digit.
bool from_hex(std::string_view hex, unsigned char* out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Writes 2n lower-case digits and no terminator; callers place their own.
void to_hex(const unsigned char* in, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

int load_key(const char* key_file, Key* key, char* errbuf, size_t errbuf_size) {
    const char* path = key_file ? key_file : kbc_key_file_path();
    // O_NOFOLLOW makes the open fail when the key path itself is a symbolic link.
    PlatFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        char text[256];
        cm_set_error(errbuf, errbuf_size, "cannot open key file [%s]: %s", path,
                     plat_strerror(errno, text, sizeof text));
        return CM_CRYPT_ERR_KEY;
    }
    // 64 hex digits and a line end; one byte more tells an over-long file.
    unsigned char buf[2 * CM_CRYPT_KEY_BYTES + 3];
    size_t got = 0;
    plat_read_full(fd.get(), buf, sizeof buf, &got);  // a read error leaves a short key, refused below
    fd.reset();
    int rc = 0;
    // Exactly 32 bytes are taken as a raw binary key; any other length must be 64 hex digits,
    // optionally followed by "\n" or "\r\n".
    if (got == CM_CRYPT_KEY_BYTES) {
        std::memcpy(key->bytes, buf, CM_CRYPT_KEY_BYTES);
    } else {
        // A 66-byte file of 64 digits and "\r\n" trims to 64 and is decoded; a full 67-byte read
        // is longer than any accepted form and ends as an error.
        size_t n = got;
        if (n > 0 && buf[n - 1] == '\n') --n;
        if (n > 0 && buf[n - 1] == '\r') --n;
        if (n != 2 * CM_CRYPT_KEY_BYTES ||
            !from_hex(std::string_view(reinterpret_cast<const char*>(buf), n), key->bytes))
            rc = CM_CRYPT_ERR_KEY;
    }
    // The buffer held key material in either form, so it is wiped whatever the outcome.
    OPENSSL_cleanse(buf, sizeof buf);
    if (rc) cm_set_error(errbuf, errbuf_size, "key file [%s] does not hold a 32-byte key", path);
    return rc;
}

}  // namespace

const char* kbc_key_file_path() {
    const char* env = std::getenv("KL_CRYPT_KEY_FILE");
    // An unset or empty KL_CRYPT_KEY_FILE falls back to the built-in default path.
    return env && *env ? env : CM_CRYPT_DEFAULT_KEY_FILE;
}

char* url_encode_string(const char* text, const char* safe) {
    if (!text) text = "";
    if (!safe) safe = "";
    // Besides these, bytes below 0x20 or above 0x7e are encoded unless listed in safe; a space is
    // kept, and "a&b" becomes "a%26b".
    static const char reserved[] = "%&=+,;#?\"'\\";
    static const char digits[] = "0123456789ABCDEF";
    const size_t len = std::strlen(text);
    // Each byte grows to at most three, so 3*len+1 always suffices; the caller owns the result and
    // frees it with free, and gets null when allocation fails.
    char* out = static_cast<char*>(std::malloc(3 * len + 1));
    if (!out) return nullptr;
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const bool encode = (*p < 0x20 || *p > 0x7e || std::strchr(reserved, *p)) && !std::strchr(safe, *p);
        if (encode) {
            *o++ = '%';
            *o++ = digits[*p >> 4];
            *o++ = digits[*p & 15];
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    return out;
}

int kbc_decrypt_password(const char* secret, char* clear, size_t clear_size, const char* key_file, char* errbuf,
                         size_t errbuf_size) {
    // Emptied first, so every error return leaves an empty string whenever a buffer was given.
    if (clear && clear_size) clear[0] = '\0';
    std::string_view s = secret ? secret : "";
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    constexpr size_t kMinHex = 2 * (CM_CRYPT_NONCE_BYTES + CM_CRYPT_TAG_BYTES);
    constexpr size_t kMaxHex = 2 * (CM_CRYPT_NONCE_BYTES + CM_CRYPT_MAX_CLEAR + CM_CRYPT_TAG_BYTES);
    // The size test runs only once s[0] has shown s is non-empty, so s.size()-1 cannot wrap;
    // kMinHex is the length of an empty password.
    if (s.empty() || s[0] != kVersion || s.size() - 1 < kMinHex || s.size() - 1 > kMaxHex) {
        cm_set_error(errbuf, errbuf_size, "encrypted secret has not the expected form");
        return CM_CRYPT_ERR_FORMAT;
    }
    unsigned char raw[kMaxHex / 2];
    const std::string_view hex = s.substr(1);
    if (!from_hex(hex, raw)) {
        cm_set_error(errbuf, errbuf_size, "encrypted secret has not the expected form");
        return CM_CRYPT_ERR_FORMAT;
    }
    const size_t raw_len = hex.size() / 2;
    const size_t text_len = raw_len - CM_CRYPT_NONCE_BYTES - CM_CRYPT_TAG_BYTES;
    // GCM cipher text is as long as the clear text, and clear needs one byte more for the
    // terminator.
    if (!clear || clear_size <= text_len) {
        cm_set_error(errbuf, errbuf_size, "decrypted secret does not fit into %zu bytes", clear_size);
        return CM_CRYPT_ERR_TOO_LONG;
    }
    // The key file is read only after the input passed every check.
    Key key;
    if (int rc = load_key(key_file, &key, errbuf, errbuf_size)) return rc;

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    const unsigned char* nonce = raw;
    const unsigned char* body = raw + CM_CRYPT_NONCE_BYTES;
    unsigned char* tag = raw + CM_CRYPT_NONCE_BYTES + text_len;
    auto* out = reinterpret_cast<unsigned char*>(clear);
    // Raw holds nonce, then text_len cipher bytes, then tag. The nonce length is set before key
    // and nonce, kAad goes in without its trailing NUL and with no output, the body decrypts
    // straight into clear, and the expected tag is installed for the final step.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, CM_CRYPT_NONCE_BYTES, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, kAad, sizeof kAad - 1) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, body, static_cast<int>(text_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, CM_CRYPT_TAG_BYTES, tag) != 1) {
        OPENSSL_cleanse(clear, clear_size);
        clear[0] = '\0';
        cm_set_error(errbuf, errbuf_size, "cipher library failed");
        return CM_CRYPT_ERR_INTERNAL;
    }
    int fin = 0;
    // The tag is checked only here; until this succeeds, the bytes already in clear are
    // unverified.
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1) {
        // Nothing of an unauthenticated text may be used.
        OPENSSL_cleanse(clear, clear_size);
        clear[0] = '\0';
        cm_set_error(errbuf, errbuf_size, "encrypted secret does not match the key or is damaged");
        return CM_CRYPT_ERR_AUTH;
    }
    clear[text_len] = '\0';
    // An inner NUL would silently shorten the C string, so such a password is refused instead of
    // cut.
    if (std::memchr(clear, '\0', text_len)) {
        OPENSSL_cleanse(clear, clear_size);
        clear[0] = '\0';
        cm_set_error(errbuf, errbuf_size, "decrypted secret holds a NUL byte");
        return CM_CRYPT_ERR_FORMAT;
    }
    // Success returns the password length without the terminator.
    return static_cast<int>(text_len);
}

int kbc_encrypt_password(const char* clear, char* out, size_t out_size, const char* key_file, char* errbuf,
                         size_t errbuf_size) {
    if (out && out_size) out[0] = '\0';
    const size_t len = clear ? std::strlen(clear) : 0;
    if (len > CM_CRYPT_MAX_CLEAR) {
        cm_set_error(errbuf, errbuf_size, "password longer than %zu bytes", CM_CRYPT_MAX_CLEAR);
        return CM_CRYPT_ERR_TOO_LONG;
    }
    const size_t raw_len = CM_CRYPT_NONCE_BYTES + len + CM_CRYPT_TAG_BYTES;
    // A 5-byte password needs 4 + 2*(CM_CRYPT_NONCE_BYTES + 5 + CM_CRYPT_TAG_BYTES) bytes.
    const size_t need = 2 + 1 + 2 * raw_len + 1;  // braces, version digit, hex, terminator
    if (!out || out_size < need) {
        cm_set_error(errbuf, errbuf_size, "encrypted secret does not fit into %zu bytes", out_size);
        return CM_CRYPT_ERR_TOO_LONG;
    }
    Key key;
    if (int rc = load_key(key_file, &key, errbuf, errbuf_size)) return rc;
    unsigned char raw[CM_CRYPT_NONCE_BYTES + CM_CRYPT_MAX_CLEAR + CM_CRYPT_TAG_BYTES];
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // A fresh random nonce fills the front of raw on each call, so one password encrypted twice
    // gives two different texts; the tag lands right after the len cipher bytes.
    if (!ctx || RAND_bytes(raw, CM_CRYPT_NONCE_BYTES) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, CM_CRYPT_NONCE_BYTES, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, raw) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, kAad, sizeof kAad - 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), raw + CM_CRYPT_NONCE_BYTES, &n, reinterpret_cast<const unsigned char*>(clear),
                          static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), raw + CM_CRYPT_NONCE_BYTES + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, CM_CRYPT_TAG_BYTES, raw + CM_CRYPT_NONCE_BYTES + len) !=
            1) {
        cm_set_error(errbuf, errbuf_size, "cipher library failed");
        return CM_CRYPT_ERR_INTERNAL;
    }
    out[0] = '{';
    out[1] = kVersion;
    to_hex(raw, raw_len, out + 2);
    out[2 + 2 * raw_len] = '}';
    out[3 + 2 * raw_len] = '\0';
    OPENSSL_cleanse(raw, sizeof raw);
    // The result is the text length, need - 1, without the terminator.
    return static_cast<int>(need - 1);
}

int kbc_create_key_file(const char* key_file, char* errbuf, size_t errbuf_size) {
    const char* path = key_file ? key_file : kbc_key_file_path();
    Key key;
    // The key is written as 64 lower-case hex digits and a newline, a form load_key decodes.
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1) {
        cm_set_error(errbuf, errbuf_size, "no random bytes for a key");
        return CM_CRYPT_ERR_KEY;
    }
    char text[2 * CM_CRYPT_KEY_BYTES + 1];
    to_hex(key.bytes, sizeof key.bytes, text);
    text[2 * CM_CRYPT_KEY_BYTES] = '\n';
    // O_EXCL makes creation fail when the file exists, so an existing key is never overwritten;
    // mode 0600 keeps it to the owner.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(text, sizeof text);
        cm_set_error(errbuf, errbuf_size, "cannot create key file [%s]: %s", path, std::strerror(errno));
        return CM_CRYPT_ERR_KEY;
    }
    int saved = plat_write_all(fd, text, sizeof text, nullptr);
    // fsync puts the key on disk before success is reported; its errno takes the place of a write
    // error in the message.
    if (saved == 0 && ::fsync(fd) != 0) saved = errno;
    const bool ok = saved == 0;
    ::close(fd);
    OPENSSL_cleanse(text, sizeof text);
    if (!ok) {
        ::unlink(path);
        cm_set_error(errbuf, errbuf_size, "cannot write key file [%s]: %s", path, std::strerror(saved));
        return CM_CRYPT_ERR_KEY;
    }
    return 0;
}
