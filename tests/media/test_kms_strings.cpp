// Tokenizers and the label helper of the media-server path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bounded.h"
#include "media/media.h"

namespace {

// Tests the media server's front and back tokenizers, and substitute_last5, which rewrites a tape
// label's last five characters with a zero-padded number. The all helper drives a tokenizer the
// way strtok is driven: it passes the text on the first call and nullptr afterwards, and collects
// tokens until nullptr comes back. It gives up after 101 tokens, so a runaway cursor fails the
// test instead of hanging it.
std::vector<std::string> all(const char* (*tok)(const char*, char), const char* text, char c) {
    std::vector<std::string> out;
    for (const char* t = tok(text, c); t; t = tok(nullptr, c)) {
        out.push_back(t);
        if (out.size() > 100) break;  // a cursor that never ends
    }
    return out;
}

using V = std::vector<std::string>;

TEST(KmsStrtok, TokensFromTheStart) {
    struct {
        const char* text;
        V want;
    } cases[] = {
        {"a::b", {"a", "", "b"}},
        {"name:info:cpio:17:LTO00017:64", {"name", "info", "cpio", "17", "LTO00017", "64"}},
        {"", {""}},
        {":", {"", ""}},
        {"a:", {"a", ""}},
        {"plain", {"plain"}},
    };
    for (const auto& c : cases) EXPECT_EQ(all(kms_strtok, c.text, ':'), c.want) << c.text;
    EXPECT_EQ(kms_strtok(nullptr, ':'), nullptr);  // stays at the end
}

TEST(KmsStrtok, LongTextIsCutAt32767) {
    std::string text(40000, 'x');
    text[32766] = ':';  // inside the copy
    V got = all(kms_strtok, text.c_str(), ':');
    // The colon at index 32766 is the last character kept by the 32767-character cut, so the first
    // token is 32766 x's and the second is the empty remainder.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 32766u);
    EXPECT_EQ(got[1], "");  // the rest of the text was not copied
}

TEST(KmsStrrtok, TokensFromTheEnd) {
    struct {
        const char* text;
        V want;
    } cases[] = {
        {"a::b", {"b", "", "a"}}, {"x:y:z\n", {"z", "y", "x"}}, {"x:y:::", {"y", "x"}}, {"only", {"only"}}, {"", {""}},
    };
    // From the end, trailing colons and a trailing newline yield no tokens, yet an inner "::"
    // still yields an empty one.
    for (const auto& c : cases) EXPECT_EQ(all(kms_strrtok, c.text, ':'), c.want) << c.text;
    EXPECT_EQ(kms_strrtok(nullptr, ':'), nullptr);
}

TEST(KmsStrrtok, TooLongTextGivesNone) {
    // A text of 131069 characters is refused with nullptr and leaves the cursor empty, while
    // 131068 characters come back as one whole token.
    std::string text(131069, 'a');
    EXPECT_EQ(kms_strrtok(text.c_str(), ':'), nullptr);
    EXPECT_EQ(kms_strrtok(nullptr, ':'), nullptr);
    text.pop_back();  // the longest accepted
    const char* t = kms_strrtok(text.c_str(), ':');
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t).size(), 131068u);
}

TEST(SubstituteLast5, ReplacesTheTapeId) {
    struct {
        const char* label;
        int n;
        const char* want;
    } cases[] = {
        {"LTO00017", 42, "LTO00042"},
        {"00017", 7, "00007"},
        {"ABCD", 42, "ABCD"},  // too short: unchanged
        {"", 1, ""},
        {"LABEL99999", 123, "LABEL00123"},
    };
    // Labels shorter than five characters stay unchanged; otherwise n is padded to five digits, so
    // 42 on LTO00017 gives LTO00042.
    for (const auto& c : cases) {
        char label[KMS_TAPE_LABEL_SIZE];
        cm_copy_field(label, c.label);
        substitute_last5(label, c.n);
        EXPECT_STREQ(label, c.want) << c.label;
    }
    // A label filling its whole field stays inside it.
    char full[KMS_TAPE_LABEL_SIZE];
    std::string long_label(KMS_TAPE_LABEL_SIZE - 1, 'L');
    cm_copy_field(full, long_label);
    substitute_last5(full, 5);
    EXPECT_EQ(std::string(full), long_label.substr(0, long_label.size() - 5) + "00005");
}

}  // namespace
