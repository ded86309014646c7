// The dictionary ini parser and the environment set-up built on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/config.h"
#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;

namespace {

// DictFree lets Dict free a loaded dictionary through iniparser_freedict when a test ends,
// including when an ASSERT returns early.
struct DictFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};
using Dict = std::unique_ptr<dictionary, DictFree>;

// open_memstream gathers everything fn prints into a malloc'd buffer; buf and len are only final
// after fclose, and the buffer is then copied and freed.
std::string dump_with(void (*fn)(const dictionary*, void*), const dictionary* d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(d, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

// Keys before any section are stored under an empty section, as ":top". Unquoted values are cut at
// '#' and trimmed, so x#y gives "x". Single quotes keep '#' and blanks, and an unclosed quote
// keeps the rest of the line, while double quotes stay in the value. Comment lines, empty values,
// lines with no '=' and "=novalue" store nothing, and a repeated key takes its last value.
TEST(IniParser, LineForms) {
    TempDir dir;
    std::string f = dir.file("a.ini");
    write_file(f,
               "top = before any section\n"
               "[Env]\r\n"
               "   PLAIN = value with blanks   # comment\n"
               "QUOTED = 'keeps # and  blanks '\n"
               "dq = \"double\"\n"
               "unterminated = 'open\n"
               "nohash=x#y\n"
               "# commented = 1\n"
               "; also = 1\n"
               "empty =\n"
               "onlycomment = # c\n"
               "no equals here\n"
               "=novalue\n"
               "PLAIN = second wins\n"
               "[Other]\n"
               "k=v\n");
    Dict d(iniparser_load(f.c_str()));
    ASSERT_TRUE(d);
    struct Case {
        const char* key;
        const char* want;
    } cases[] = {
        {":top", "before any section"},
        {"env:plain", "second wins"},
        {"ENV:Quoted", "keeps # and  blanks "},
        {"env:dq", "\"double\""},
        {"env:unterminated", "open"},
        {"env:nohash", "x"},
        {"env:# commented", "<none>"},
        {"env:; also", "<none>"},
        {"env:empty", "<none>"},
        {"env:onlycomment", "<none>"},
        {"other:k", "v"},
        {"env", "<none>"},  // a section entry has no value
    };
    for (const Case& c : cases) EXPECT_STREQ(iniparser_getstring(d.get(), c.key, "<none>"), c.want) << c.key;

    // The 5 stored keys are plain, quoted, dq, unterminated and nohash. Index order follows first
    // insertion, so PLAIN stays at 0 after being set again, and the name keeps the section and key
    // as written.
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "env"), 5);
    EXPECT_STREQ(iniparser_getseckey(d.get(), "ENV", 0), "Env:PLAIN");  // case as written
    EXPECT_STREQ(iniparser_getseckey(d.get(), "env", 4), "Env:nohash");
    EXPECT_EQ(iniparser_getseckey(d.get(), "env", 5), nullptr);
    EXPECT_EQ(iniparser_getseckey(d.get(), "env", -1), nullptr);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "missing"), 0);
}

// Setting an existing key matches without case and keeps its stored spelling, "S:a", while a new
// key is stored as given, "s:c". Unsetting an unknown key is harmless, and a null key returns -1.
TEST(IniParser, SetUnsetAndDumps) {
    TempDir dir;
    std::string f = dir.file("a.ini");
    write_file(f, "[S]\na = 1\nb = 2\n");
    Dict d(iniparser_load(f.c_str()));
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_set(d.get(), "s:c", "3"), 0);
    EXPECT_EQ(iniparser_set(d.get(), "S:A", "one"), 0);
    iniparser_unset(d.get(), "s:b");
    iniparser_unset(d.get(), "s:never");
    EXPECT_EQ(iniparser_set(d.get(), nullptr, "x"), -1);
    EXPECT_STREQ(iniparser_getstring(d.get(), "s:a", nullptr), "one");
    EXPECT_STREQ(iniparser_getstring(d.get(), "s:c", nullptr), "3");

    // The section entry itself has no value, so both flat dumps print it as UNDEF.
    EXPECT_EQ(dump_with(iniparser_dump, d.get()), "[S]=UNDEF\n[S:a]=[one]\n[s:c]=[3]\n");
    EXPECT_EQ(dump_with(iniparser_dump_ini, d.get()), "\n[S]\na = one\nc = 3\n");
    // dictionary_dump right-aligns each key in 20 columns: 19 spaces before "S", 17 before "S:a".
    EXPECT_EQ(dump_with(dictionary_dump, d.get()),
              "                   S\t[UNDEF]\n                 S:a\t[one]\n                 s:c\t[3]\n");
    // Removing the section entry and both of its keys leaves the dictionary with no entries.
    iniparser_unset(d.get(), "S");
    iniparser_unset(d.get(), "S:a");
    iniparser_unset(d.get(), "S:c");
    EXPECT_EQ(dump_with(dictionary_dump, d.get()), "empty dictionary\n");
}

// A null name, an empty name and a missing file each give nullptr.
TEST(IniParser, BadInputs) {
    EXPECT_EQ(iniparser_load(nullptr), nullptr);
    EXPECT_EQ(iniparser_load(""), nullptr);
    EXPECT_EQ(iniparser_load("/no/such/file.ini"), nullptr);
    TempDir dir;
    std::string f = dir.file("long.ini");
    // The tail of an over-long line is dropped, not parsed as a line.
    write_file(f, "[S]\nk = " + std::string(1100, 'x') + "tail=1\n");
    Dict d(iniparser_load(f.c_str()));
    ASSERT_TRUE(d);
    // "k = " plus 1020 x makes 1024 characters kept from the line; "tail=1" is not stored, so the
    // section still has 1 key.
    EXPECT_EQ(std::string(iniparser_getstring(d.get(), "s:k", "")).size(), 1020u);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "s"), 1);
}

namespace {

// Every touched variable is restored by ScopedEnv. KLTEST_A starts as "stale" so a test can tell
// whether [ENVIRONMENT] overwrote it, and ini_text writes the database port and gv_ro, then any
// extra text.
class SetEnv : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv root{"KL_REGISTRY_ROOT", dir.file("reg")};
    ScopedEnv redude{"REDUDE_INI", ""};
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    ScopedEnv pgport{"PGPORT", "1"};
    ScopedEnv home{"KLTEST_HOME", "/home/kl"};
    ScopedEnv a{"KLTEST_A", "stale"};
    std::string ini = dir.file("kl.ini");

    void SetUp() override { ASSERT_EQ(plat_reg_set(KL_INSTALL_KEY, "KL_INI", ini.c_str(), ini.size() + 1, true), 1); }
    void ini_text(const std::string& extra) {
        write_file(ini,
                   "[SERVER]\ngv_port_db=5433\n"
                   "[Pathes]\ngv_ro=/opt/kl\n" +
                       extra);
    }
};

}  // namespace

// The port comes from gv_port_db, and PATH gains gv_ro's bin/redude and bin/kms with '/' added
// between the parts. %NAME% is replaced from the environment (nothing if unset), and a lone '%'
// stays as it is.
TEST_F(SetEnv, PathPortAndEnvironmentSection) {
    ini_text("[ENVIRONMENT]\nKLTEST_A = %KLTEST_HOME%/data\nKLTEST_B = x%KLTEST_MISSING%y\nKLTEST_C = 50%\n");
    EXPECT_EQ(i_setenv_redude("  kl_service start"), 1);
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin:/opt/kl/bin/redude:/opt/kl/bin/kms");
    EXPECT_STREQ(getenv("PGPORT"), "5433");
    EXPECT_STREQ(getenv("KLTEST_A"), "/home/kl/data");
    EXPECT_STREQ(getenv("KLTEST_B"), "xy");
    EXPECT_STREQ(getenv("KLTEST_C"), "50%");
    // A second run adds nothing twice.
    EXPECT_EQ(i_setenv_redude("kl_service"), 1);
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin:/opt/kl/bin/redude:/opt/kl/bin/kms");
    // KLTEST_B and KLTEST_C are not ScopedEnv members, so they are removed by hand to keep them
    // out of later tests.
    unsetenv("KLTEST_B");
    unsetenv("KLTEST_C");
}

// For a command running kl_db, [ENVIRONMENT] is not applied, and bin/db is put between redude and
// kms in PATH.
TEST_F(SetEnv, EnvironmentOnlyForServicesAndDbDirectory) {
    ini_text("[ENVIRONMENT]\nKLTEST_A=new\n");
    EXPECT_EQ(i_setenv_redude("/opt/kl/bin/kl_db -D x"), 1);
    EXPECT_STREQ(getenv("KLTEST_A"), "stale");
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin:/opt/kl/bin/redude:/opt/kl/bin/db:/opt/kl/bin/kms");
}

// The return codes are: 0 when the database command finds no port, 1 for other commands without
// one, -1 without gv_ro, -2 with PATH unset, and -3 when the longer PATH would be too long, in
// which case PATH is left at its 3980 characters.
TEST_F(SetEnv, Failures) {
    write_file(ini, "[Pathes]\ngv_ro=/opt/kl/\n");
    EXPECT_EQ(i_setenv_redude("kl_db start"), 0);  // the database needs its port
    EXPECT_EQ(i_setenv_redude("other"), 1);
    write_file(ini, "[SERVER]\ngv_port_db=5433\n");
    EXPECT_EQ(i_setenv_redude("other"), -1);
    ini_text("");
    {
        unsetenv("PATH");
        EXPECT_EQ(i_setenv_redude("other"), -2);
    }
    setenv("PATH", std::string(3980, 'p').c_str(), 1);
    EXPECT_EQ(i_setenv_redude("other"), -3);
    EXPECT_EQ(std::string(getenv("PATH")).size(), 3980u);
}
