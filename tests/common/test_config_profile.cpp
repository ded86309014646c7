// The lenient profile reader used for the service's own ini file.
#include <gtest/gtest.h>

#include <string>

#include "common/config.h"
#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;

namespace {

// Reads one value through cm_profile_string into a 256-byte buffer and returns it as a string. The
// default "DEF" lets a case tell a missing key apart from a key that is present but empty.
std::string profile(const std::string& file, const char* section, const char* key, const char* def = "DEF") {
    char out[256];
    cm_profile_string(file.c_str(), section, key, def, out, sizeof out);
    return out;
}

}  // namespace

// One file holds every rule under test: three leading bytes before the first comment, a key before
// any section, CRLF and LF line ends, both comment marks, quoting, a key without '=', a repeated
// key and a section repeated in another case. Each case below then checks one lookup rule against
// it.
TEST(ProfileString, WindowsLookupRules) {
    TempDir dir;
    std::string ini = dir.file("vuza.ini");
    write_file(ini,
               "\xEF\xBB\xBF; leading comment\n"
               "orphan=before any section\n"
               "[VUZA_Thread]\r\n"
               "  Data_Port = 2021  \r\n"
               "# Hash=comment\n"
               "; Semi=comment\n"
               "Quoted = \"  spaced  \"\n"
               "Single='x'\n"
               "Empty=\n"
               "NoEquals\n"
               "Mixed=KeepCase Value\n"
               "Data_Port=second wins never\n"
               "[ Other ]\n"
               "Data_Port=9\n"
               "[vuza_thread]\n"
               "Late=only in a repeated section\n");
    // Each case gives a section, a key and the exact text expected. "DEF" means the lookup must
    // fall back to the default.
    struct Case {
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"VUZA_Thread", "Data_Port", "2021"},     // blanks around key, '=' and value
        {"vuza_thread", "DATA_PORT", "2021"},     // section and key case-insensitive
        {"VUZA_Thread", "Hash", "DEF"},           // '#' comment line
        {"VUZA_Thread", "Semi", "DEF"},           // ';' comment line
        {"VUZA_Thread", "Quoted", "  spaced  "},  // one pair of quotes removed
        {"VUZA_Thread", "Single", "x"},
        {"VUZA_Thread", "Empty", ""},  // present but empty is not the default
        {"VUZA_Thread", "NoEquals", ""},
        {"VUZA_Thread", "Mixed", "KeepCase Value"},  // value case kept
        {"VUZA_Thread", "Missing", "DEF"},
        {"Other", "Data_Port", "9"},  // blanks inside the brackets
        {"Nowhere", "Data_Port", "DEF"},
        {"VUZA_Thread", "Late", "DEF"},  // only the first section of a name counts
        {"VUZA_Thread", "orphan", "DEF"},
    };
    // The streamed section and key name the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(profile(ini, c.section, c.key), c.want) << c.section << " " << c.key;
}

TEST(ProfileString, MissingFileAndCutToSize) {
    TempDir dir;
    // A file that does not exist yields the default. A null default yields an empty string rather
    // than a null result.
    EXPECT_EQ(profile(dir.file("none.ini"), "S", "K", "fallback"), "fallback");
    EXPECT_EQ(profile(dir.file("none.ini"), "S", "K", nullptr), "");
    std::string ini = dir.file("a.ini");
    write_file(ini, "[S]\nK=0123456789\n");
    // A 5-byte buffer keeps 4 of the 10 digits and leaves room for the terminator.
    char out[5];
    cm_profile_string(ini.c_str(), "S", "K", "", out, sizeof out);
    EXPECT_STREQ(out, "0123");
}

// Numbers are read up to the first non-digit, so "12abc" gives 12. Text with no digits gives 0,
// not the default; only an empty or missing value gives the default. An overflowing value
// saturates at 2147483647.
TEST(ProfileInt, ParsesLikeTheProfileFunction) {
    TempDir dir;
    std::string ini = dir.file("a.ini");
    write_file(ini, "[S]\nA = 42\nB=-7\nC=12abc\nD=abc\nE=\nF=99999999999999\n");
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "A", 1), 42);
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "B", 1), -7);
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "C", 1), 12);
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "D", 1), 0);
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "E", 5), 5);  // empty value gives the default
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "F", 5), 2147483647);
    EXPECT_EQ(cm_profile_int(ini.c_str(), "S", "Missing", 5), 5);
}

TEST(VuzaIniPath, EnvironmentBeforeRegistry) {
    TempDir dir;
    // Points the registry at a directory inside the temp dir, so the value written below stays
    // local to this test.
    ScopedEnv root("KL_REGISTRY_ROOT", dir.file("reg"));
    char out[256];
    {
        // An empty KL_VUZA_INI counts as unset. With nothing in the registry either, the path
        // comes back empty.
        ScopedEnv none("KL_VUZA_INI", "");
        cm_vuza_ini_path(out, sizeof out);
        EXPECT_STREQ(out, "");
        const char v[] = "/etc/kl/vuza.ini";
        // The size passed is sizeof on the array, so the stored value includes its terminating
        // null.
        ASSERT_EQ(plat_reg_set("SOFTWARE\\Rezudori\\redude", "VUZA_INI", v, sizeof v, true), 1);
        cm_vuza_ini_path(out, sizeof out);
        EXPECT_STREQ(out, "/etc/kl/vuza.ini");
    }
    // The registry value written in the block above is still there, yet the environment variable
    // is returned in its place.
    ScopedEnv env("KL_VUZA_INI", "/run/handed/down.ini");
    cm_vuza_ini_path(out, sizeof out);
    EXPECT_STREQ(out, "/run/handed/down.ini");
}
