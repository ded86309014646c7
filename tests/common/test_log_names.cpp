// Text rules of the log that need no file: level settings, saveset tags,
// closing, numbered and family names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"

namespace {

TEST(LogParseLevels, SettingsToMasks) {
    struct Case {
        const char* value;
        int32_t mask;
    } cases[] = {
        {"-1", -1},                                              // off
        {"", 0x1},                                               // empty: only errors
        {"0", 0x1},     {"4", 0x1F},  {"9", 0x3FF}, {"x", 0x1},  // one non-digit reads as level 0
        {"46", 0x51},                                            // a list: bit 0 always, then each digit
        {"7 9", 0x281}, {"123", 0xF}, {"-2", 0x5},               // not -1: a list holding the digit 2
    };
    for (const Case& c : cases) EXPECT_EQ(c.mask, cm_log_parse_levels(c.value)) << "[" << c.value << "]";
    EXPECT_EQ(0x1, cm_log_parse_levels(nullptr));
}

TEST(LogSavesetTag, SeparatorsBecomeOneDash) {
    struct Case {
        const char* name;
        const char* tag;
    } cases[] = {
        {"mysaveset", "mysaveset"},
        {"a\\b", "a-b"},
        {"a/b", "a-b"},
        {"a//b", "a-b"},
        {"a\\\\b", "a-b"},  // two backslashes are one separator
        {"a///b", "a-b"},
        {"a\\/b", "a-b"},
        {"\\\\srv\\share\\f.cpio", "-srv-share-f.cpio"},
        {"/x/", "-x-"},
        {"", ""},
    };
    char out[255];
    for (const Case& c : cases) {
        cm_log_saveset_tag(c.name, out, sizeof out);
        EXPECT_STREQ(c.tag, out) << c.name;
    }
}

TEST(LogSavesetTag, KeepsAtMost254Characters) {
    std::string longname(300, 'a');
    char out[400];
    cm_log_saveset_tag(longname.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(254, 'a'), out);
    char small[8];
    cm_log_saveset_tag("abcdefghijk", small, sizeof small);
    EXPECT_STREQ("abcdefg", small);
}

TEST(LogClosingName, TagsAndComMode) {
    struct Case {
        const char* path;
        bool com;
        const char* action;
        const char* saveset;
        const char* closing;
    } cases[] = {
        {"/l/vuza_ftp_4711.log", false, "stor", "mysaveset", "/l/vuza_ftp_stor_4711_mysaveset.log"},
        {"/l/vuza_ftp_4711.log", true, "stor", "mysaveset", "/l/vuza_ftp_com_stor_4711_mysaveset.log"},
        {"/l/vuza_ftp_4711.log", true, "", "", "/l/vuza_ftp_com_4711.log"},
        {"/l/vuza_ftp_4711.log", false, "", "", "/l/vuza_ftp_4711.log"},
        {"/l/vuza_ftp_4711.log", false, "NULL", "NULL", "/l/vuza_ftp_4711.log"},
        {"/l/vuza_ftp_4711.log", false, "retr", "", "/l/vuza_ftp_retr_4711.log"},
        {"/l/vuza_ftp_4711.log", false, "", "s.cpio", "/l/vuza_ftp_4711_s.cpio.log"},
        // The extension keeps at most 7 characters with its dot.
        {"/l/m_1.abcdefghij", false, "", "", "/l/m_1.abcdef"},
        // An underscore in the directory is not the one before the pid.
        {"/my_logs/vuza_ftp_12.log", false, "site", "", "/my_logs/vuza_ftp_site_12.log"},
    };
    char out[1024];
    for (const Case& c : cases) {
        EXPECT_EQ(1, cm_log_closing_name(c.path, c.com, c.action, c.saveset, out, sizeof out));
        EXPECT_STREQ(c.closing, out) << c.path << " " << c.action << " " << c.saveset;
    }
}

TEST(LogClosingName, TooSmallBufferGivesNoHalfName) {
    char out[16];
    EXPECT_EQ(0, cm_log_closing_name("/l/vuza_ftp_4711.log", false, "stor", "mysaveset", out, sizeof out));
    EXPECT_STREQ("", out);
}

TEST(LogNumberedName, NumberBeforeLastDot) {
    struct Case {
        const char* name;
        unsigned n;
        const char* numbered;
    } cases[] = {
        {"/l/vuza_ftp_4711.log", 3, "/l/vuza_ftp_4711.00003.log"},
        {"/l/vuza_ftp_stor_4711_host.full.cpio.log", 12, "/l/vuza_ftp_stor_4711_host.full.cpio.00012.log"},
        {"/l/vuza_ftp_4711.log", 123456, "/l/vuza_ftp_4711.123456.log"},
        {"/d.x/noext", 1, "/d.x/noext.00001"},  // a dot of the directory does not count
    };
    char out[256];
    for (const Case& c : cases) {
        EXPECT_EQ(1, cm_log_numbered_name(c.name, c.n, out, sizeof out));
        EXPECT_STREQ(c.numbered, out);
    }
    char small[10];
    EXPECT_EQ(0, cm_log_numbered_name("/l/vuza_ftp_4711.log", 1, small, sizeof small));
    EXPECT_STREQ("", small);
}

TEST(LogFamilyBase, ExtensionsDecideAppend) {
    struct Case {
        const char* tag;
        int appends;
        const char* base;
    } cases[] = {
        {"host.full.cpio", 1, "host"},  // two short extensions removed
        {"host.cpio", 1, "host"},
        {"a.b.c.cpio", 1, "a.b"},  // only two
        {"host.2024x.cpio", 1, "host.2024x"},
        {"host.backup", 0, ""},  // a long extension leaves no base: a log of its own
        {".x.cpio", 1, ".x"},
        {"host.data", 0, ""},  // data files never append
        {"host", 0, ""},       // no extension
        {".hidden", 0, ""},    // a leading dot is no extension
        {"host.", 0, ""},
        {"", 0, ""},
    };
    char out[255];
    for (const Case& c : cases) {
        EXPECT_EQ(c.appends, cm_log_family_base(c.tag, out, sizeof out)) << c.tag;
        EXPECT_STREQ(c.base, out) << c.tag;
    }
}

// A tag too long for a file name is shortened in every name, so that a
// rotation or the close can still rename the log.
TEST(LogClosingName, LongSavesetTagsFitAndStayApart) {
    const std::string dir = "/l/";
    std::string long_a = std::string(300, 'a') + ".full.cpio";
    std::string long_b = std::string(299, 'a') + "b.full.cpio";
    char a[1024], b[1024], numbered[1024];
    ASSERT_EQ(1, cm_log_closing_name("/l/vuza_ftp_4711.log", true, "stor", long_a.c_str(), a, sizeof a));
    ASSERT_EQ(1, cm_log_closing_name("/l/vuza_ftp_4711.log", true, "stor", long_b.c_str(), b, sizeof b));
    std::string name_a = std::string(a).substr(dir.size());
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_EQ(0u, name_a.rfind("vuza_ftp_com_stor_4711_aaaa", 0)) << name_a;
    EXPECT_THAT(name_a, ::testing::MatchesRegex(".*a~[0-9a-f]{8}\\.full\\.cpio\\.log"));
    // With the largest process id and rotation number it still fits.
    ASSERT_EQ(1, cm_log_closing_name("/l/vuza_ftp_4294967295.log", true, "stor", long_a.c_str(), a, sizeof a));
    ASSERT_EQ(1, cm_log_numbered_name(a, 4294967295u, numbered, sizeof numbered));
    EXPECT_LE(std::string(numbered).size() - dir.size(), 255u) << numbered;
    // Every process id shortens a tag alike: the family stays one.
    char k1[256], k2[256];
    ASSERT_EQ(1, cm_log_family_key("/l/vuza_ftp_1.log", false, "stor", long_a.c_str(), k1, sizeof k1));
    ASSERT_EQ(1, cm_log_family_key("/l/vuza_ftp_1234567.log", false, "stor",
                                   (std::string(300, 'a') + ".incr.cpio").c_str(), k2, sizeof k2));
    EXPECT_STREQ(k1, k2);
    // A tag that fits is left as it is.
    std::string fits(150, 'c');
    ASSERT_EQ(1, cm_log_closing_name("/l/vuza_ftp_4711.log", false, "stor", fits.c_str(), a, sizeof a));
    EXPECT_EQ(dir + "vuza_ftp_stor_4711_" + fits + ".log", a);
}

TEST(LogFamilyMember, OnlyClosingNamesOfTheFamily) {
    struct Case {
        const char* name;
        const char* key;
        int member;
    } cases[] = {
        {"vuza_ftp_stor_4711_host.cpio.log", "host", 1},
        {"vuza_ftp_stor_4711_host.full.cpio.log", "host", 1},
        {"vuza_ftp_stor_99_host.incr.cpio.log", "host", 1},
        {"vuza_ftp_stor_4711_host.cpio.log", "ho", 0},          // a shorter base is another family
        {"vuza_ftp_stor_4711_myhost.cpio.log", "host", 0},      // so is a name that contains it
        {"vuza_ftp_stor_4711_host.x.y.cpio.log", "host", 0},    // its family is "host.x"
        {"vuza_ftp_stor_4711_host.log", "host", 0},             // no extension: not of a family
        {"vuza_ftp_stor_4711_host.cpio.00003.log", "host", 0},  // a rotated part
        {"vuza_ftp_stor_x711_host.cpio.log", "host", 0},        // no process id
        {"vuza_ftp_stor__host.cpio.log", "host", 0},
        {"vuza_ftp_retr_4711_host.cpio.log", "host", 0},  // another command
        {"vuza_ftp_stor_4711_host.cpio.txt", "host", 0},  // not a log
        {"vuza_ftp_stor_4711_host.cpio.log", "", 0},      // an empty base matches nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.member, cm_log_family_member(c.name, "vuza_ftp_stor_", c.key, ".log")) << c.name << " " << c.key;
}

}  // namespace
