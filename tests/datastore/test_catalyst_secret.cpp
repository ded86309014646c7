// The braced secret of a Catalyst store's configuration: encryption round
// trip, wrong keys and damaged texts, key files, the kl_crypt_password
// command, and the light URL encoding of the tags.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cm_crypt.h"
#include "common/sysutil.h"
#include "support/test_support.h"

using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The clear password contains braces and the characters '/', '+', '@' and ':', so the round trip
// also shows that such characters in the clear text do not disturb the braced form.
constexpr const char* kClear = "Secr3t:p@ss/w+rd{}";

// Each test gets two fresh key files in its own temporary directory, and one encryption of kClear
// under key_ made in SetUp. Later comparisons rely on that single braced_ text.
class SecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, kbc_create_key_file(key_.c_str(), err_, sizeof err_)) << err_;
        ASSERT_EQ(0, kbc_create_key_file(other_.c_str(), err_, sizeof err_)) << err_;
        // The return value is the length of the braced text written to braced_. Any value of zero
        // or below is an error, whose text is in err_.
        braced_len_ = kbc_encrypt_password(kClear, braced_, sizeof braced_, key_.c_str(), err_, sizeof err_);
        ASSERT_GT(braced_len_, 0) << err_;
    }

    // err_ is cleared first, so a test that inspects it afterwards sees only the message from this
    // call. The return value is the clear length on success, or a CM_CRYPT_ERR_ code.
    int Decrypt(const std::string& secret, const std::string& key, char* out, size_t size) {
        err_[0] = '\0';
        return kbc_decrypt_password(secret.c_str(), out, size, key.c_str(), err_, sizeof err_);
    }

    // tmp_ is declared before key_ and other_, so it is constructed first and their initialisers
    // can call tmp_.file(). Moving it below them would use tmp_ before it exists.
    TempDir tmp_;
    std::string key_ = tmp_.file("crypt.key");
    std::string other_ = tmp_.file("other.key");
    char braced_[4096] = "";
    int braced_len_ = 0;
    char err_[512] = "";
};

TEST_F(SecretTest, RoundTripWithAndWithoutBraces) {
    EXPECT_EQ('{', braced_[0]);
    EXPECT_EQ('}', braced_[braced_len_ - 1]);
    EXPECT_EQ('1', braced_[1]);
    char clear[256];
    // A successful decryption returns the clear length, which is 18 for kClear.
    EXPECT_EQ(static_cast<int>(std::strlen(kClear)), Decrypt(braced_, key_, clear, sizeof clear)) << err_;
    EXPECT_STREQ(kClear, clear);
    // The inner text drops only the two braces and keeps the version digit '1'. It must decrypt
    // just as the braced text does.
    const std::string inner(braced_ + 1, braced_len_ - 2);
    EXPECT_EQ(static_cast<int>(std::strlen(kClear)), Decrypt(inner, key_, clear, sizeof clear));
    EXPECT_STREQ(kClear, clear);
    // Two encryptions of one password differ (fresh nonce).
    char again[4096];
    ASSERT_GT(kbc_encrypt_password(kClear, again, sizeof again, key_.c_str(), err_, sizeof err_), 0);
    EXPECT_STRNE(braced_, again);
    // The key file of the setting.
    ScopedEnv env("KL_CRYPT_KEY_FILE", key_);
    EXPECT_STREQ(key_.c_str(), kbc_key_file_path());
    EXPECT_GT(kbc_decrypt_password(braced_, clear, sizeof clear, nullptr, err_, sizeof err_), 0);
}

TEST_F(SecretTest, WrongKeyAndDamagedTextsFail) {
    // The buffer is filled beforehand, so the check below shows that a failed decryption leaves it
    // empty rather than untouched.
    char clear[256] = "untouched";
    EXPECT_EQ(CM_CRYPT_ERR_AUTH, Decrypt(braced_, other_, clear, sizeof clear));
    EXPECT_STREQ("", clear);
    EXPECT_THAT(err_, HasSubstr("does not match the key or is damaged"));
    // One hex digit changed in the nonce, the cipher text and the tag.
    for (int at : {2, 2 + 24 + 3, braced_len_ - 2}) {
        std::string bad(braced_);
        // Flipping '0' to '1' and every other digit to '0' always changes the character.
        bad[at] = bad[at] == '0' ? '1' : '0';
        EXPECT_EQ(CM_CRYPT_ERR_AUTH, Decrypt(bad, key_, clear, sizeof clear)) << at;
        EXPECT_STREQ("", clear);
    }
    // Truncated by one byte (two hex digits).
    std::string cut(braced_);
    // This removes the last two hex digits but keeps '}'. The digit count stays even, so the text
    // still parses and fails only on the tag check.
    cut.erase(cut.size() - 3, 2);
    EXPECT_EQ(CM_CRYPT_ERR_AUTH, Decrypt(cut, key_, clear, sizeof clear));
}

TEST_F(SecretTest, MalformedTexts) {
    // braced_ + 2 skips "{1", and the length minus 3 also drops "}", leaving only the hex digits.
    const std::string inner(braced_ + 2, braced_len_ - 3);  // hex without version
    struct Case {
        std::string secret;
        int rc;
    } cases[] = {
        {"", CM_CRYPT_ERR_FORMAT},
        {"{}", CM_CRYPT_ERR_FORMAT},
        {"plain password", CM_CRYPT_ERR_FORMAT},
        {"{2" + inner + "}", CM_CRYPT_ERR_FORMAT},   // unknown version
        {"{1" + inner + "0}", CM_CRYPT_ERR_FORMAT},  // odd number of digits
        {"{1" + inner.substr(0, inner.size() - 2) + "zz}", CM_CRYPT_ERR_FORMAT},
        {"{1" + std::string(2 * 27, 'a') + "}", CM_CRYPT_ERR_FORMAT},  // shorter than nonce and tag
        {"{1" + std::string(2 * (12 + 16 + CM_CRYPT_MAX_CLEAR + 1), 'a') + "}", CM_CRYPT_ERR_FORMAT},
        {"{1" + std::string(2 * 28, 'a') + "}", CM_CRYPT_ERR_AUTH},  // empty password, wrong tag
    };
    for (const Case& c : cases) {
        char clear[2048];
        EXPECT_EQ(c.rc, Decrypt(c.secret, key_, clear, sizeof clear)) << c.secret;
    }
    // Four bytes cannot hold 18 characters plus the terminator, so the size check reports
    // TOO_LONG.
    char clear[4];
    EXPECT_EQ(CM_CRYPT_ERR_TOO_LONG, Decrypt(braced_, key_, clear, sizeof clear));
    // A null secret gives a format error even when the error buffer is null with size 0.
    EXPECT_EQ(CM_CRYPT_ERR_FORMAT, kbc_decrypt_password(nullptr, clear, sizeof clear, key_.c_str(), nullptr, 0));
}

TEST_F(SecretTest, KeyFiles) {
    char clear[256];
    // The error message for a missing key file names its path.
    EXPECT_EQ(CM_CRYPT_ERR_KEY, Decrypt(braced_, tmp_.file("missing.key"), clear, sizeof clear));
    EXPECT_THAT(err_, HasSubstr("missing.key"));
    struct Case {
        const char* name;
        std::string content;
        int rc;
    } cases[] = {
        {"short.key", std::string(63, 'a'), CM_CRYPT_ERR_KEY},
        {"long.key", std::string(66, 'a'), CM_CRYPT_ERR_KEY},
        {"nonhex.key", std::string(63, 'a') + "g\n", CM_CRYPT_ERR_KEY},
        {"raw.key", std::string(32, '\x01'), CM_CRYPT_ERR_AUTH},  // a key, just not this one
        {"crlf.key", std::string(64, 'b') + "\r\n", CM_CRYPT_ERR_AUTH},
    };
    for (const Case& c : cases) {
        write_file(tmp_.file(c.name), c.content);
        EXPECT_EQ(c.rc, Decrypt(braced_, tmp_.file(c.name), clear, sizeof clear)) << c.name;
    }
    // A new key never replaces an old one, and is readable by its owner only.
    EXPECT_EQ(CM_CRYPT_ERR_KEY, kbc_create_key_file(key_.c_str(), err_, sizeof err_));
    struct stat st {};
    ASSERT_EQ(0, ::stat(key_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_GT(Decrypt(braced_, key_, clear, sizeof clear), 0);
}

TEST_F(SecretTest, NeitherPasswordNorKeyInErrors) {
    // The first 64 characters of the key file are its hex key text, which must never appear in a
    // message.
    const std::string key = read_file(key_).substr(0, 64);
    char clear[256];
    for (const std::string& k : {other_, key_}) {
        // Three trailing hex digits and the brace are replaced by "00}", so the text is damaged
        // and the call fails under both keys.
        Decrypt(std::string(braced_).substr(0, braced_len_ - 4) + "00}", k, clear, sizeof clear);
        EXPECT_THAT(err_, Not(HasSubstr(kClear)));
        EXPECT_THAT(err_, Not(HasSubstr(key)));
        // These are the first 20 hex digits of the secret, inside the nonce.
        EXPECT_THAT(err_, Not(HasSubstr(std::string(braced_ + 2, 20))));
    }
}

// The command: a key, then the braced form of a password read from its input.
TEST_F(SecretTest, CryptPasswordCommand) {
    const std::string prog = std::string(KL_BUILD_DIR) + "/tools/crypt_password/kl_crypt_password";
    const std::string key = tmp_.file("cmd.key");
    const char* const mk[] = {prog.c_str(), "--new-key", key.c_str(), nullptr};
    // --new-key writes a fresh key file and exits with status 0.
    ASSERT_EQ(0, i_cm_exec(mk));
    write_file(tmp_.file("in"), std::string(kClear) + "\n");
    const int in = ::open(tmp_.file("in").c_str(), O_RDONLY);
    // The output file is created 0600, the same mode the key tests expect of key files.
    const int out = ::open(tmp_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // The child's standard input and output are redirected to the two descriptors opened above.
    CmExecStdio io;
    io.in = in;
    io.out = out;
    const char* const enc[] = {prog.c_str(), "--key", key.c_str(), nullptr};
    EXPECT_EQ(0, i_cm_exec_custom(enc, &io, 0, false));
    ::close(in);
    ::close(out);
    std::string braced = read_file(tmp_.file("out"));
    ASSERT_FALSE(braced.empty());
    // The command ends its output with a newline, which is removed before decryption.
    ASSERT_EQ('\n', braced.back());
    braced.pop_back();
    EXPECT_THAT(braced, Not(HasSubstr(kClear)));
    char clear[256];
    EXPECT_GT(Decrypt(braced, key, clear, sizeof clear), 0) << err_;
    EXPECT_STREQ(kClear, clear);
    const char* const bad[] = {prog.c_str(), "--bogus", nullptr};
    // An unknown option makes the run return 2.
    EXPECT_EQ(2, i_cm_exec(bad));
}

// With a null safe set, blanks and '/', ':', '<', '>' and '@' stay as they are, while '=' and ','
// are encoded unless the caller lists them. '%' itself becomes %25, and each byte of a control or
// non-ASCII character becomes uppercase %XX. A null text yields an allocated empty string, which
// is released with free.
TEST(UrlEncodeString, KeepsBlanksAndPathCharactersEncodesReserved) {
    struct Case {
        const char* text;
        const char* safe;
        const char* want;
    } cases[] = {
        {"a b/c:d<e>f@g", nullptr, "a b/c:d<e>f@g"},
        {"k=v,w", nullptr, "k%3Dv%2Cw"},
        {"k=v,w", "=,", "k=v,w"},
        {"%&+;#?\"'\\", "", "%25%26%2B%3B%23%3F%22%27%5C"},
        {"\x01\x7f\xc3\xa4", nullptr, "%01%7F%C3%A4"},
        {"", nullptr, ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        char* got = url_encode_string(c.text, c.safe);
        ASSERT_NE(nullptr, got);
        EXPECT_STREQ(c.want, got) << (c.text ? c.text : "(null)");
        std::free(got);
    }
}

}  // namespace
