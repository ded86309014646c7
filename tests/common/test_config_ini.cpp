// The strict ini reader of the system ini files, its value lists, the
// registry install keys and logical path names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;

namespace {

constexpr const char* kKlIni =
    "# system ini file\n"
    "[DEFAULT]\n"
    "gv_ro=/opt/kl/\n"
    "chain=%(gv_ro)lib\n"
    "\n"
    "[Pathes]\n"
    "gv_ro_bin=%(gv_ro)bin/\n"
    "Gv_Rw_Work=/var/kl/work/   \n"
    "gv_rw_lib=%(chain)/x\n"
    "local=%(Gv_Rw_Work)tmp\n"
    "spaced =blank before equals\n"
    "  indented=leading blank\n"
    "#commented=1\n"
    "empty=\n"
    "blanks=   \n"
    "selfref=%(selfref)x\n"
    "missingref=%(nowhere)x\n"
    "unclosed=%(gv_ro\n"
    "CaseVal=MiXeD Case\n"
    "crlf=value\r\n"
    "hash=a#b\n"
    "[Other]\n"
    "key=other\n"
    "eq=a=b\n";

class Ini : public ::testing::Test {
protected:
    TempDir dir;
    // Non-static members are built in declaration order, so dir must stay above root and ini,
    // which both call dir.file. root points KL_REGISTRY_ROOT at a path inside the temp dir, so
    // every test starts from its own registry root.
    ScopedEnv root{"KL_REGISTRY_ROOT", dir.file("reg")};
    // REDUDE_INI is emptied so lookups go by the default keys; RootForIniLookupOrder sets it
    // inside a scope to show how a named key changes the search.
    ScopedEnv no_redude{"REDUDE_INI", ""};
    std::string ini = dir.file("kl.ini");

    // Each test gets kKlIni on disk and its path stored as KL_INI under the install key, so calls
    // that pass no file name, or the name KL_INI, read this text.
    void SetUp() override {
        write_file(ini, kKlIni);
        // The size counts the terminating NUL as well, so the stored value reads back as a
        // complete C string.
        set_reg(KL_INSTALL_KEY, "KL_INI", ini);
    }
    static void set_reg(const char* key, const char* name, const std::string& v) {
        // A gtest ASSERT in a void helper returns only from the helper, so a failed write marks
        // the test failed while SetUp and the test still run on.
        ASSERT_EQ(plat_reg_set(key, name, v.c_str(), v.size() + 1, true), 1);
    }
    struct Result {
        int rc;
        std::string out, err;
    };
    // err is filled with "stale" beforehand, so a test can see whether the reader emptied or
    // rewrote it; out_size lets a test shrink the output buffer to check truncation.
    Result get(const char* section, const char* key, const char* file = nullptr, size_t out_size = 256) {
        std::vector<char> out(out_size);
        char err[512] = "stale";
        int rc =
            i_GetPrivateProfileString(file ? file : ini.c_str(), section, key, out.data(), out.size(), err, sizeof err);
        // Building the string from out.data() stops at the first NUL, so r.out holds just what the
        // reader wrote, at most out_size - 1 characters.
        return {rc, out.data(), err};
    }
};

}  // namespace

// Sections match without case and may be given with brackets. A %(name) reference is looked up in
// the same section first, then in [DEFAULT]. With a null section the whole file is searched, so
// "key" is found in [Other]; an empty section finds gv_ro in [DEFAULT].
TEST_F(Ini, StrictReaderHits) {
    struct Case {
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"Pathes", "gv_ro_bin", "/opt/kl/bin/"},      // %() found only in [DEFAULT]
        {"[PATHES]", "GV_RW_WORK", "/var/kl/work/"},  // brackets, case, trailing blanks
        {"pathes", "gv_rw_lib", "/opt/kl/lib/x"},     // the referenced value is resolved too
        {"Pathes", "local", "/var/kl/work/tmp"},      // same section before [DEFAULT]
        {"Pathes", "unclosed", "%(gv_ro"},            // no ')' is no reference
        {"Pathes", "CASEVAL", "MiXeD Case"},          // value keeps its case
        {"Pathes", "crlf", "value"},
        {"Pathes", "hash", "a#b"},  // '#' inside a line is text
        {"Other", "eq", "a=b"},     // value after the first '='
        {nullptr, "key", "other"},  // no section: whole file
        {"", "gv_ro", "/opt/kl/"},
    };
    // Every hit must return 1, give the exact value and leave err empty.
    for (const Case& c : cases) {
        Result r = get(c.section, c.key);
        EXPECT_EQ(r.rc, 1) << c.key << ": " << r.err;
        EXPECT_EQ(r.out, c.want) << c.key;
        EXPECT_EQ(r.err, "") << c.key;  // emptied on success
    }
}

// Each miss returns 0 with an empty output. The section name in messages is lowercased, and a key
// whose value is empty or only blanks gets its own message, apart from an absent key.
TEST_F(Ini, StrictReaderFailures) {
    struct Case {
        const char* section;
        const char* key;
        const char* err;
    } cases[] = {
        {"Pathes", "spaced", "i_GetPrivateProfileString: KEY NOT FOUND [pathes]spaced"},  // blank before '='
        {"Pathes", "indented", "i_GetPrivateProfileString: KEY NOT FOUND [pathes]indented"},
        {"Pathes", "commented", "i_GetPrivateProfileString: KEY NOT FOUND [pathes]commented"},
        {"Pathes", "empty", "i_GetPrivateProfileString: KEY VALUE NOT FOUND."},
        {"Pathes", "blanks", "i_GetPrivateProfileString: KEY VALUE NOT FOUND."},
        {"Pathes", "missingref", "i_GetPrivateProfileString: KEY NOT FOUND [default]nowhere"},  // from [DEFAULT]
        {"Other", "absent", "i_GetPrivateProfileString: KEY NOT FOUND: absent"},
        {"Nope", "key", "i_GetPrivateProfileString: SECTION NOT FOUND: [nope]."},
        {nullptr, "absent", "i_GetPrivateProfileString: KEY NOT FOUND: absent"},
    };
    for (const Case& c : cases) {
        Result r = get(c.section, c.key);
        EXPECT_EQ(r.rc, 0) << c.key;
        EXPECT_EQ(r.out, "") << c.key;
        EXPECT_EQ(r.err, c.err) << c.key;
    }
    // Only the return code and the message prefix are pinned, so the wording of the loop error is
    // free to change.
    Result self = get("Pathes", "selfref");  // a loop ends instead of recursing forever
    EXPECT_EQ(self.rc, 0);
    EXPECT_NE(self.err.find("i_GetPrivateProfileString:"), std::string::npos);

    // A missing file is reported with its path, the errno number and the system text for it.
    Result missing = get("Pathes", "gv_ro_bin", dir.file("none.ini").c_str());
    EXPECT_EQ(missing.err, "i_GetPrivateProfileString: FILE [" + dir.file("none.ini") +
                               "] NOT FOUND OR ACCESS PROBLEM (2): No such file or directory");
    // A null file name gives the short message without a path.
    char out[8], err[128];
    EXPECT_EQ(i_GetPrivateProfileString(nullptr, "Pathes", "x", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS PROBLEM.");
    // An empty file name with a null err buffer and size 0 still just returns 0.
    EXPECT_EQ(i_GetPrivateProfileString("", "Pathes", "x", out, sizeof out, nullptr, 0), 0);
}

// Each section holds a0..a29, each referring to the next, and a30 refers to an absent key, so a
// chain of 31 references fails only at its last step.
TEST_F(Ini, ReferenceWebFailsWithoutExponentialWork) {
    // Every level exists in both sections and fails only at the bottom: a
    // resolver that retries [DEFAULT] at each level would read the file 2^30
    // times.
    std::string text;
    for (const char* sec : {"[DEFAULT]", "[S]"}) {
        text += std::string(sec) + "\n";
        for (int i = 0; i < 30; ++i) {
            text += 'a';
            text += std::to_string(i);
            text += "=%(a";
            text += std::to_string(i + 1);
            text += ")\n";
        }
        text += "a30=%(missing)\n";
    }
    std::string f = dir.file("web.ini");
    write_file(f, text);
    Result r = get("S", "a0", f.c_str());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("i_GetPrivateProfileString:"), std::string::npos);
    // A shorter chain that starts partway down, at a25, fails the same way.
    EXPECT_EQ(get("S", "a25", f.c_str()).rc, 0);
}

// "pad=" is 4 characters followed by 1019 x, 1023 in all, so a line kept to 1023 characters ends
// exactly where "hidden=1" begins. That tail is dropped, and the next real line, after=ok, is
// still read.
TEST_F(Ini, LongLinesAreCutNotSplit) {
    std::string f = dir.file("long.ini");
    // The tail of an over-long line must not be read as a line of its own.
    write_file(f, "[S]\npad=" + std::string(1019, 'x') + "hidden=1\nafter=ok\n");
    EXPECT_EQ(get("S", "hidden", f.c_str()).rc, 0);
    EXPECT_EQ(get("S", "after", f.c_str()).out, "ok");
    Result pad = get("S", "pad", f.c_str(), 4096);
    // The value is the line's 1023 characters less "pad=", which is 1019.
    EXPECT_EQ(pad.out.size(), 1023u - 4u);
    EXPECT_EQ(get("S", "after", f.c_str(), 2).out, "o");  // cut to the output size
}

// A plain key collects every line whose key equals it without case (dev and Dev), skipping near
// matches (devx) and other sections. A '#' stands for a number with no leading zero, so dev# takes
// dev1 and dev3 but not dev02, devabc or dev_site_2. With "##", a key holding '_' gives
// "number:value". Values come back in file order, with references resolved.
TEST_F(Ini, ValueLists) {
    std::string f = dir.file("list.ini");
    write_file(f,
               "[DEFAULT]\nroot=/r\n"
               "[Devices]\n"
               "dev=one\n"
               "Dev=%(root)/two\n"
               "devx=not exact\n"
               "dev1=a\n"
               "dev_site_2=b\n"
               "dev02=leading zero\n"
               "dev3=c\n"
               "devabc=no number\n"
               "[Next]\n"
               "dev=outside\n");
    struct Case {
        const char* key;
        std::vector<std::string> want;
    } cases[] = {
        {"dev", {"one", "/r/two"}}, {"dev#", {"a", "c"}},  {"dev_site_#", {"b"}},
        {"dev_site_##", {"2:b"}},   {"dev##", {"a", "c"}},  // no '_' in the key: the value alone
    };
    // Every pattern must succeed with 1 and give exactly the listed values in order.
    for (const Case& c : cases) {
        std::vector<std::string> got;
        char err[256];
        EXPECT_EQ(cm_GetPrivateProfileValues(f.c_str(), "Devices", c.key, &got, err, sizeof err), 1) << c.key;
        EXPECT_EQ(got, c.want) << c.key;
    }
    std::vector<std::string> got;
    char err[256];
    // A miss on a '#' pattern names the section and the key, while a plain key miss has the ":
    // key" form. A missing file uses the single-key reader's prefix, ends with the path and a '.',
    // and none of the four failures adds anything to got.
    EXPECT_EQ(cm_GetPrivateProfileValues(f.c_str(), "Devices", "none#", &got, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_GetPrivateProfileList: KEY NOT FOUND [devices]none#");
    EXPECT_EQ(cm_GetPrivateProfileValues(f.c_str(), "Next", "none", &got, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_GetPrivateProfileList: KEY NOT FOUND: none");
    EXPECT_EQ(cm_GetPrivateProfileValues(f.c_str(), "Gone", "dev", &got, err, sizeof err), 0);
    EXPECT_STREQ(err, "i_GetPrivateProfileList: SECTION NOT FOUND: [gone].");
    EXPECT_EQ(cm_GetPrivateProfileValues(dir.file("x.ini").c_str(), "Devices", "dev", &got, err, sizeof err), 0);
    EXPECT_EQ(std::string(err),
              "i_GetPrivateProfileString: FILE NOT FOUND OR ACCESS PROBLEM: " + dir.file("x.ini") + ".");
    EXPECT_TRUE(got.empty());
}

// With a null name the KL_INI path from the install key comes back. The two given paths come back
// unchanged, while bare names such as KMS_INI are looked up as registry values.
TEST_F(Ini, RootForIniLookupOrder) {
    char out[256], err[256];
    EXPECT_EQ(i_GET_ROOT_FOR_INI(nullptr, out, sizeof out, err, sizeof err), 1);
    EXPECT_EQ(out, ini);
    EXPECT_EQ(i_GET_ROOT_FOR_INI("/given/path.ini", out, sizeof out, err, sizeof err), 1);
    EXPECT_STREQ(out, "/given/path.ini");
    EXPECT_EQ(i_GET_ROOT_FOR_INI("C:\\x.ini", out, sizeof out, err, sizeof err), 1);
    EXPECT_STREQ(out, "C:\\x.ini");

    EXPECT_EQ(i_GET_ROOT_FOR_INI("KMS_INI", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(
        err, "GET_ROOT_FOR_INI: NO REDUDE REGISTRY KEY FOUND: HKEY_LOCAL_MACHINE\\Software\\Rezudori\\redude\\KMS_INI");
    // Once KL_INI is also set under the older key, that value is returned instead of the fixture's
    // file.
    set_reg("Software\\Vor\\redude", "KL_INI", "/vor.ini");
    EXPECT_EQ(i_GET_ROOT_FOR_INI("KL_INI", out, sizeof out, err, sizeof err), 1);
    EXPECT_STREQ(out, "/vor.ini");  // the older key wins over the install key
    {
        // With REDUDE_INI naming a key, KL_INI is read from that key. A name absent there produces
        // an error naming the older key, not the custom one.
        ScopedEnv env("REDUDE_INI", "SOFTWARE\\Custom");
        set_reg("SOFTWARE\\Custom", "KL_INI", "/custom.ini");
        EXPECT_EQ(i_GET_ROOT_FOR_INI("KL_INI", out, sizeof out, err, sizeof err), 1);
        EXPECT_STREQ(out, "/custom.ini");
        EXPECT_EQ(i_GET_ROOT_FOR_INI("KMS_INI", out, sizeof out, err, sizeof err), 0);
        EXPECT_STREQ(
            err, "GET_ROOT_FOR_INI: NO REDUDE REGISTRY KEY FOUND: HKEY_LOCAL_MACHINE\\Software\\Vor\\redude\\KMS_INI");
    }
}

// Value names match without case, so "kl_ini" finds KL_INI. i_SET_REG_VALUE accepts the short or
// long root name, '/' or '\' separators, or no root at all, and A, B and C all land under the
// install key.
TEST_F(Ini, RegistryValuesAndScan) {
    char out[256], err[256];
    EXPECT_EQ(i_GET_REG_VALUE(KL_INSTALL_KEY, "kl_ini", out, sizeof out, err, sizeof err), 1);
    EXPECT_EQ(out, ini);
    EXPECT_EQ(i_GET_REG_VALUE("SOFTWARE\\X", "V", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(err, "GET_REG_VALUE: registry HKEY_LOCAL_MACHINE\\SOFTWARE\\X - V not found");

    const char data[] = "hello";
    EXPECT_EQ(i_SET_REG_VALUE("HKLM\\SOFTWARE\\Rezudori\\redude", "A", KL_REG_SZ, data, sizeof data), 1);
    EXPECT_EQ(i_SET_REG_VALUE("HKEY_LOCAL_MACHINE/SOFTWARE/Rezudori/redude", "B", KL_REG_SZ, data, sizeof data), 1);
    EXPECT_EQ(i_SET_REG_VALUE("SOFTWARE\\Rezudori\\redude", "C", KL_REG_SZ, data, sizeof data), 1);
    for (const char* v : {"A", "B", "C"}) {
        ASSERT_EQ(plat_reg_get(KL_INSTALL_KEY, v, out, sizeof out), 1) << v;
        EXPECT_STREQ(out, "hello");
    }
    // Only existing keys are written; other roots live in their own top key.
    EXPECT_EQ(i_SET_REG_VALUE("HKLM\\SOFTWARE\\Missing", "A", KL_REG_SZ, data, sizeof data), 0);
    EXPECT_EQ(plat_reg_key_exists("SOFTWARE\\Missing"), 0);
    // The HKCU key must be created first, since i_SET_REG_VALUE does not create keys.
    ASSERT_EQ(plat_reg_create_key("HKEY_CURRENT_USER\\Env"), 1);
    EXPECT_EQ(i_SET_REG_VALUE("HKCU\\Env", "A", KL_REG_SZ, data, sizeof data), 1);
    EXPECT_EQ(plat_reg_get("HKEY_CURRENT_USER\\Env", "A", out, sizeof out), 1);

    char scan[256];
    // i_INI_SCAN returns the KL_INI path. Once that value is deleted it returns 0 and writes the
    // missing registry location into the same buffer.
    EXPECT_EQ(i_INI_SCAN(scan), 1);
    EXPECT_EQ(scan, ini);
    ASSERT_EQ(plat_reg_delete_value(KL_INSTALL_KEY, "KL_INI"), 1);
    EXPECT_EQ(i_INI_SCAN(scan), 0);
    EXPECT_STREQ(scan, "registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Rezudori\\redude - KL_INI");
}

// A null ini name reads the fixture's KL_INI file. A failed read overwrites the "stale" output
// with an empty string, and an unknown ini name passes the registry lookup's message through to
// err.
TEST_F(Ini, ReadIni) {
    char out[64] = "stale", err[256];
    EXPECT_EQ(i_READ_INI(nullptr, "Pathes", "gv_ro_bin", out, sizeof out, err, sizeof err), 1);
    EXPECT_STREQ(out, "/opt/kl/bin/");
    strcpy(out, "stale");
    EXPECT_EQ(i_READ_INI("KL_INI", "Pathes", "absent", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(i_READ_INI("NO_SUCH_INI", "Pathes", "gv_ro_bin", out, sizeof out, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("NO REDUDE REGISTRY KEY FOUND"), std::string::npos);
}

// A "name:rest" input has name looked up as a key, matched without case, and its value joined
// directly to rest. A drive letter, a name part holding a separator, or an unknown name leaves the
// text as it is, and every case here returns 1.
TEST_F(Ini, ResolvePath) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"gv_ro_bin:zuravu.dez", "/opt/kl/bin/zuravu.dez"},  // no separator added
        {"GV_RW_WORK:sem/x.sem", "/var/kl/work/sem/x.sem"},
        {"gv_ro_bin", "/opt/kl/bin/"},  // a name alone
        {"gv_ro_bin:", "/opt/kl/bin/"},
        {"C:\\kl\\bin\\zuravu.dez", "C:\\kl\\bin\\zuravu.dez"},  // drive letter left alone
        {"C:/kl/x", "C:/kl/x"},
        {"/abs/dir:x", "/abs/dir:x"},  // name part with '/'
        {"sub\\dir:x", "sub\\dir:x"},
        {"unknown:x", "unknown:x"},  // key missing: unchanged
        {"", ""},
        {"gv", "gv"},
    };
    for (const Case& c : cases) {
        char buf[256];
        strcpy(buf, c.in);
        EXPECT_EQ(resolve_path(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
    // The resolved text would not fit in 16 bytes, and the return is still 1, as in the unchanged
    // cases above.
    char small[16] = "gv_ro_bin:abcde";  // would need 17 bytes: kept, not cut
    EXPECT_EQ(resolve_path(small, sizeof small), 1);
    EXPECT_STREQ(small, "gv_ro_bin:abcde");
}

// A file saved with a UTF-8 byte-order mark keeps its first section, for
// single keys, lists and the dictionary reader alike.
TEST_F(Ini, ByteOrderMarkBeforeTheFirstSection) {
    std::string bom = dir.file("bom.ini");
    write_file(bom, "\xEF\xBB\xBF[Pathes]\ngv_ro=/opt/kl/\nitem1=a\nitem2=b\n[Other]\nk=v\n");
    // The strict reader finds [Pathes] on the first line despite the mark, and the list reader
    // does the same next.
    Result r = get("Pathes", "gv_ro", bom.c_str());
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.out, "/opt/kl/");
    std::vector<std::string> items;
    char err[256];
    EXPECT_EQ(cm_GetPrivateProfileValues(bom.c_str(), "Pathes", "item#", &items, err, sizeof err), 1) << err;
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
    // Without a section the first line is a key line too.
    write_file(bom,
               "\xEF\xBB\xBF"
               "first=1\n");
    r = get(nullptr, "first", bom.c_str());
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.out, "1");
    // Blanks around '=' would make the strict reader miss this key; the dictionary reader trims
    // them and stores the key as "section:key" in lower case.
    write_file(bom, "\xEF\xBB\xBF[Pathes]\ngv_ro = /opt/kl/\n");
    dictionary* d = iniparser_load(bom.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(iniparser_getstring(d, "pathes:gv_ro", "missing"), "/opt/kl/");
    iniparser_freedict(d);
}
