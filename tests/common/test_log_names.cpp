// Text rules of the log that need no file: level settings, saveset tags,
// closing, numbered and family names.
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"

namespace {

TEST(LogParseLevels, SettingsToMasks) {
    struct Case {
        const char* value;
        int32_t mask;
    } cases[] = {
        {"-1", -1},     // off
        {"", 0x1},      // empty: only errors
        {"0", 0x1},     {"4", 0x1F},    {"9", 0x3FF},
        {"x", 0x1},     // one non-digit reads as level 0
        {"46", 0x51},   // a list: bit 0 always, then each digit
        {"7 9", 0x281}, {"123", 0xF},
        {"-2", 0x5},    // not -1: a list holding the digit 2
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
        {"host.full.cpio", 1, "host"},   // two short extensions removed
        {"host.cpio", 1, "host"},
        {"a.b.c.cpio", 1, "a.b"},         // only two
        {"host.2024x.cpio", 1, "host.2024x"},
        {"host.backup", 1, ""},           // a long extension leaves no base
        {"host.data", 0, ""},             // data files never append
        {"host", 0, ""},                  // no extension
        {".hidden", 0, ""},               // a leading dot is no extension
        {"host.", 0, ""},
        {"", 0, ""},
    };
    char out[255];
    for (const Case& c : cases) {
        EXPECT_EQ(c.appends, cm_log_family_base(c.tag, out, sizeof out)) << c.tag;
        EXPECT_STREQ(c.base, out) << c.tag;
    }
}

}  // namespace
