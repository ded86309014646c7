// The file-backed registry: round trips, name rules, atomic replace, delete,
// enumeration and key times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;

namespace {

// Each test gets a fresh temporary directory with KL_REGISTRY_ROOT naming its "reg" entry. dir is
// declared first because root's initializer calls dir.file(); destruction runs in reverse, so the
// variable is restored before the directory goes.
class Registry : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv root{"KL_REGISTRY_ROOT", dir.file("reg")};

    // Passes v.size() as the length, so no terminator is stored; create defaults to true, so
    // missing keys are made on the way.
    static int set(const char* key, const char* name, const std::string& v, bool create = true) {
        return plat_reg_set(key, name, v.data(), v.size(), create);
    }
    // A failed read becomes "<missing>", which no test stores, so it also differs from an empty
    // value read back as "".
    static std::string get(const char* key, const char* name) {
        char out[512];
        return plat_reg_get(key, name, out, sizeof out) ? out : "<missing>";
    }
};

}  // namespace

// The variable's value is the root as given; set to "" rather than removed, it counts as unset and
// the root becomes the executable's directory plus "/../var/registry".
TEST_F(Registry, RootFollowsEnvironmentOrExecutable) {
    char out[4096];
    plat_reg_root(out, sizeof out);
    EXPECT_EQ(std::string(out), dir.file("reg"));
    ScopedEnv unset("KL_REGISTRY_ROOT", "");
    char exe[4096];
    plat_exe_dir(exe, sizeof exe);
    plat_reg_root(out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(exe) + "/../var/registry");
}

// Names match in any letter case; backslash and slash both separate levels, and leading, trailing
// and doubled separators are ignored.
TEST_F(Registry, RoundTripAndCaseInsensitiveNames) {
    ASSERT_EQ(set("SOFTWARE\\Rezudori\\redude", "KL_INI", "/etc/kl.ini"), 1);
    EXPECT_EQ(get("SOFTWARE\\Rezudori\\redude", "KL_INI"), "/etc/kl.ini");
    EXPECT_EQ(get("software/REZUDORI\\Redude", "kl_ini"), "/etc/kl.ini");
    EXPECT_EQ(get("\\SOFTWARE\\\\Rezudori\\redude\\", "Kl_Ini"), "/etc/kl.ini");
    EXPECT_EQ(get("SOFTWARE\\Rezudori\\redude", "VUZA_INI"), "<missing>");
    EXPECT_EQ(get("SOFTWARE\\Other", "KL_INI"), "<missing>");

    // Writing through another spelling replaces the one value, keeps its name.
    ASSERT_EQ(set("software\\rezudori\\REDUDE", "kl_INI", "/new.ini"), 1);
    EXPECT_EQ(get("SOFTWARE\\Rezudori\\redude", "KL_INI"), "/new.ini");
    // Values are files in nested key directories; one file still spelled "KL_INI" shows the second
    // write replaced the first instead of adding a file in the new spelling.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.file("reg/SOFTWARE/Rezudori/redude"))) {
        ++files;
        EXPECT_EQ(e.path().filename(), "KL_INI");
    }
    EXPECT_EQ(files, 1);
}

// An empty and a null name both address the default value, so "" reads back "default2"; ".default"
// is an ordinary name, and '/' and '%' in a name neither split it into keys nor break
// case-insensitive matching.
TEST_F(Registry, DefaultValueAndAwkwardValueNames) {
    ASSERT_EQ(set("K", "", "default"), 1);
    ASSERT_EQ(set("K", nullptr, "default2"), 1);
    ASSERT_EQ(set("K", ".default", "dotted"), 1);
    ASSERT_EQ(set("K", "a/b%c", "slash"), 1);
    EXPECT_EQ(get("K", ""), "default2");
    EXPECT_EQ(get("K", ".default"), "dotted");
    EXPECT_EQ(get("K", "A/B%C"), "slash");
    // Values never show up as subkeys.
    char name[64];
    // Index 0 failing means K has no subkeys although it now holds three values.
    EXPECT_EQ(plat_reg_enum_subkey("K", 0, name, sizeof name), 0);
}

// sizeof sz is 9, counting the terminator; plat_reg_get stops at the first NUL, while
// plat_reg_read returns the stored bytes with their length.
TEST_F(Registry, TextStopsAtNulRawKeepsBytesAndCutsToSize) {
    const char sz[] = "with nul";  // writers pass the terminator too
    ASSERT_EQ(plat_reg_set("K", "S", sz, sizeof sz, true), 1);
    EXPECT_EQ(get("K", "S"), "with nul");
    const unsigned char dword[4] = {7, 0, 0, 0};
    ASSERT_EQ(plat_reg_set("K", "D", dword, sizeof dword, true), 1);
    unsigned char back[8] = {};
    size_t len = 0;
    ASSERT_EQ(plat_reg_read("K", "D", back, sizeof back, &len), 1);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::memcmp(back, dword, 4), 0);
    char small[4];
    // A 4-byte buffer takes 3 characters plus the terminator, and a cut value still counts as
    // success (1).
    ASSERT_EQ(plat_reg_get("K", "S", small, sizeof small), 1);
    EXPECT_STREQ(small, "wit");
    ASSERT_EQ(plat_reg_set("K", "Empty", "", 0, true), 1);
    EXPECT_EQ(get("K", "Empty"), "");
}

TEST_F(Registry, RefusesTraversalAndMissingKeyWithoutCreate) {
    // A "..", "." or dot-leading component is refused before anything is written; no "etc" may
    // appear beside "reg".
    EXPECT_EQ(set("SOFTWARE\\..\\..\\etc", "x", "y"), 0);
    EXPECT_EQ(set("SOFTWARE/./x", "x", "y"), 0);
    EXPECT_EQ(set("SOFTWARE\\.hidden", "x", "y"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("etc")));
    // errno is cleared first so ENOENT can only come from this call: with create false a missing
    // key is an error and is not made.
    errno = 0;
    EXPECT_EQ(set("Not\\There", "x", "y", false), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat_reg_key_exists("Not\\There"), 0);
    // Once created, the key exists in any spelling, and create false then succeeds.
    ASSERT_EQ(plat_reg_create_key("Not\\There"), 1);
    EXPECT_EQ(plat_reg_key_exists("NOT/THERE"), 1);
    EXPECT_EQ(set("not\\there", "x", "y", false), 1);
    EXPECT_EQ(plat_reg_delete_key(""), 0);  // never the root
}

// No torn and no missing read among 2000 reads, against 400 writes, means each replace swaps in a
// complete value at once.
TEST_F(Registry, ReplaceIsAtomicForConcurrentReaders) {
    // Two long values alternate; a reader must only ever see one of them whole.
    const std::string a(3000, 'a'), b(3000, 'b');
    ASSERT_EQ(set("K", "V", a), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 400; ++i) set("K", "V", i % 2 ? a : b);
        // _exit leaves the child without running exit handlers or flushing stdio buffers it shares
        // with the parent.
        _exit(0);
    }
    int torn = 0, missing = 0;
    char out[4096];
    for (int i = 0; i < 2000; ++i) {
        if (!plat_reg_get("K", "V", out, sizeof out)) {
            ++missing;
            continue;
        }
        if (out != a && out != b) ++torn;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing, 0);
    // No temporary files are left behind.
    for (auto& e : std::filesystem::directory_iterator(dir.file("reg/K"))) EXPECT_EQ(e.path().filename(), "V");
}

TEST_F(Registry, DeleteAndEnumerate) {
    // gv_c exists only as the parent of gv_c\sub and VUDA also holds a value, so the listing must
    // show implied keys and leave values out.
    for (const char* k : {"VUDA\\gv_b", "VUDA\\GV_A", "VUDA\\gv_c\\sub"}) ASSERT_EQ(set(k, "", "1"), 1);
    ASSERT_EQ(set("VUDA", "plainvalue", "x"), 1);
    char name[64];
    std::string seen;
    for (int i = 0; plat_reg_enum_subkey("VUDA", i, name, sizeof name); ++i) seen += std::string(name) + ",";
    EXPECT_EQ(seen, "GV_A,gv_b,gv_c,");  // case-insensitive order, keys only
    EXPECT_EQ(plat_reg_enum_subkey("VUDA", -1, name, sizeof name), 0);
    EXPECT_EQ(plat_reg_enum_subkey("Missing", 0, name, sizeof name), 0);

    // Deleting gv_c in another spelling takes its subkey with it; afterwards the key is gone, so
    // deleting again gives 0 and index 2 is past the end.
    ASSERT_EQ(plat_reg_delete_key("vuda\\GV_C"), 1);  // with its subkey
    EXPECT_EQ(plat_reg_key_exists("VUDA\\gv_c\\sub"), 0);
    EXPECT_EQ(plat_reg_delete_key("VUDA\\gv_c"), 0);
    ASSERT_EQ(plat_reg_enum_subkey("VUDA", 1, name, sizeof name), 1);
    EXPECT_STREQ(name, "gv_b");
    EXPECT_EQ(plat_reg_enum_subkey("VUDA", 2, name, sizeof name), 0);

    EXPECT_EQ(plat_reg_delete_value("VUDA", "PLAINVALUE"), 1);
    EXPECT_EQ(plat_reg_delete_value("VUDA", "plainvalue"), 0);
    EXPECT_EQ(get("VUDA\\gv_b", ""), "1");
}

// The key time is its directory's modification time: set to 1000000000, it reads back exactly
// through the spelling "k", and replacing V moves it to the present.
TEST_F(Registry, KeyTimeIsLastWrite) {
    ASSERT_EQ(set("K", "V", "1"), 1);
    std::string path = dir.file("reg/K");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    time_t t = 0;
    ASSERT_EQ(plat_reg_key_time("k", &t), 1);
    EXPECT_EQ(t, 1000000000);
    ASSERT_EQ(set("K", "V", "2"), 1);  // replacing a value is a write to the key
    ASSERT_EQ(plat_reg_key_time("K", &t), 1);
    EXPECT_GE(t, time(nullptr) - 60);
    EXPECT_EQ(plat_reg_key_time("Missing", &t), 0);
}

// A root that is a symbolic link (to a state directory elsewhere) is used
// like the directory it names.
TEST_F(Registry, RootMayBeASymbolicLink) {
    std::filesystem::create_directories(dir.file("state/registry"));
    std::filesystem::create_directory_symlink(dir.file("state/registry"), dir.file("link"));
    ScopedEnv linked("KL_REGISTRY_ROOT", dir.file("link"));
    char why[256];
    EXPECT_EQ(plat_reg_check_root(why, sizeof why), 1) << why;
    ASSERT_EQ(set("SOFTWARE\\Rezudori\\redude", "KL_INI", "/etc/kl.ini"), 1);
    EXPECT_EQ(get("software\\rezudori\\redude", "kl_ini"), "/etc/kl.ini");
    EXPECT_TRUE(std::filesystem::exists(dir.file("state/registry/SOFTWARE/Rezudori/redude/KL_INI")));
    EXPECT_EQ(plat_reg_key_exists("SOFTWARE"), 1);
}

// A root that cannot be used says why; one that is not there yet is an
// empty registry.
TEST_F(Registry, UnusableRootIsReported) {
    char why[512];
    EXPECT_EQ(plat_reg_check_root(why, sizeof why), 1) << why;  // not created yet
    kltest::write_file(dir.file("file"), "x");
    std::filesystem::create_directory_symlink(dir.file("nowhere"), dir.file("dangling"));
    // Each root gives its own reason after the common "registry root [<path>" prefix: a regular
    // file, a symbolic link to nothing, and a path that goes through a file.
    struct Case {
        const char* root;
        const char* text;
    } cases[] = {
        {"file", "] is not a directory"},
        {"dangling", "] cannot be used: No such file or directory"},
        {"file/below", "] cannot be used: Not a directory"},
    };
    for (const Case& c : cases) {
        ScopedEnv bad("KL_REGISTRY_ROOT", dir.file(c.root));
        EXPECT_EQ(plat_reg_check_root(why, sizeof why), 0) << c.root;
        EXPECT_EQ(std::string(why), "registry root [" + dir.file(c.root) + c.text) << c.root;
    }
}

// Two processes creating the same keys in different letter case at the same
// time end with one key each.
TEST_F(Registry, ConcurrentCreationInTwoSpellingsMakesOneKey) {
    // Both children block reading the pipe until the parent closes its write end, so they start
    // together. Each sets with create false in its own spelling, which succeeds only if the create
    // found or made the one key; the tree must end with one top key, 200 keys and 200 values.
    constexpr int kKeys = 200;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // The child drops its copy of the write end; while it holds one, read could not see
            // end of file.
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);
            int failed = 0;
            for (int i = 0; i < kKeys; ++i) {
                std::string key = (k == 0 ? "Race\\Key" : "RACE\\kEY") + std::to_string(i);
                if (!plat_reg_create_key(key.c_str())) ++failed;
                std::string v = std::to_string(k);
                if (!plat_reg_set(key.c_str(), k == 0 ? "Val" : "VAL", v.data(), v.size(), false)) ++failed;
            }
            _exit(failed ? 1 : 0);
        }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int tops = 0, keys = 0, values = 0;
    for (auto& top : std::filesystem::directory_iterator(dir.file("reg"))) {
        ++tops;
        for (auto& key : std::filesystem::directory_iterator(top.path())) {
            ++keys;
            for (auto& v : std::filesystem::directory_iterator(key.path())) {
                (void)v;
                ++values;
            }
        }
    }
    EXPECT_EQ(tops, 1);
    EXPECT_EQ(keys, kKeys);
    EXPECT_EQ(values, kKeys);
}
