// VUDA global variables: registry and file forms, delete by pattern and age,
// the read helpers and resolve_vuda.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/bounded.h"
#include "common/config.h"
#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;

namespace {

// Each test gets its own registry root in a temp dir, plus a vuda/ directory whose path is stored
// in gv_rw_vuda. File-form variables are kept in that directory as <name>.sgv.
class Vuda : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so the directory path exists when the variable is set. Members are built
    // in declaration order and destroyed in reverse, so the variable is restored before dir goes
    // away.
    ScopedEnv root{"KL_REGISTRY_ROOT", dir.file("reg")};
    std::string vuda_dir = dir.file("vuda/");

    void SetUp() override {
        std::filesystem::create_directories(vuda_dir);
        // Must run before any file variable is written. FileVariablesNeedTheirDirectory deletes
        // this key to show that writes fail without it.
        write("gv_rw_vuda", vuda_dir);
    }
    // vuda works on a writable buffer and answers in it. cm_strlcpy cuts values to fit 512 bytes,
    // so a 600-character value reaches vuda as at most 511 characters.
    static std::string write(const char* name, const std::string& value) {
        char buf[512];
        cm_strlcpy(buf, value.c_str(), sizeof buf);
        return vuda('w', name, buf);
    }
    // Runs any other service letter: 'r' reads, 'R' reads and deletes, 'd' deletes with arg as the
    // days, and other letters are rejected. arg is copied into the same buffer the answer comes
    // back in.
    static std::string op(char o, const char* name, const char* arg = "") {
        char buf[512];
        cm_strlcpy(buf, arg, sizeof buf);
        return vuda(o, name, buf);
    }
    // Makes a registry VUDA look as if last written `days` days ago.
    void age(const char* name, int days) {
        // The registry is kept under KL_REGISTRY_ROOT as a directory tree that mirrors the key
        // path. Deletion by age is judged from the modification time of the key's entry there.
        std::string key = dir.file("reg/SOFTWARE/Rezudori/redude/VUDA/") + name;
        // The extra 60 seconds keep the stamp clearly past the day boundary. For days=5 both times
        // become now minus 432060 seconds.
        time_t t = time(nullptr) - days * 86400L - 60;
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, key.c_str(), ts, 0), 0) << key;
    }
};

}  // namespace

TEST_F(Vuda, RegistryReadWriteAndReadDelete) {
    EXPECT_EQ(op('r', "gv_unset"), "???");
    EXPECT_STREQ(read_vuda_default("gv_unset", "dflt"), "dflt");
    EXPECT_EQ(write("gv_tape", "T0001"), "T0001");
    EXPECT_EQ(op('r', "gv_tape"), "T0001");
    // Kept as the default value of its own key.
    char raw[64];
    // A registry variable is a key under VUDA named after the variable. Its value is the key's
    // default value, the one with an empty name.
    ASSERT_EQ(plat_reg_get("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_tape", "", raw, sizeof raw), 1);
    EXPECT_STREQ(raw, "T0001");
    EXPECT_EQ(op('R', "gv_tape"), "T0001");
    EXPECT_EQ(op('r', "gv_tape"), "???");

    // A write keeps up to 510 characters; a read gives at most 255.
    EXPECT_EQ(write("gv_long", std::string(600, 'v')).size(), 510u);
    EXPECT_EQ(op('r', "gv_long"), std::string(255, 'v'));
    EXPECT_EQ(op('x', "gv_tape"), "??? invalid service x");
    // MyVersion answers without ever having been written.
    EXPECT_NE(op('r', "MyVersion").find("kl_common"), std::string::npos);
}

TEST_F(Vuda, FileVariables) {
    // This name has no gv_ prefix and is stored as a file: the raw value in operator_answer.sgv
    // under the gv_rw_vuda directory.
    EXPECT_EQ(write("operator_answer", "yes"), "yes");
    EXPECT_EQ(kltest::read_file(vuda_dir + "operator_answer.sgv"), "yes");
    EXPECT_EQ(op('r', "operator_answer"), "yes");
    EXPECT_TRUE(b_is_vuda_set("operator_answer"));

    // Line ends of both kinds are dropped, and the lines are joined with no separator.
    write_file(vuda_dir + "multi.sgv", "first\r\nsecond\nthird");
    EXPECT_EQ(op('r', "multi"), "firstsecondthird");
    // An empty file reads as unset.
    write_file(vuda_dir + "empty.sgv", "");
    EXPECT_EQ(op('r', "empty"), "???");

    // A file variable is deleted whatever the days argument says.
    EXPECT_EQ(op('d', "multi", "99"), "1 GLBVs deleted");  // removed whatever the days
    EXPECT_FALSE(std::filesystem::exists(vuda_dir + "multi.sgv"));
    EXPECT_EQ(op('r', "multi"), "???");
}

TEST_F(Vuda, FileJoinCutsAt511WithMarker) {
    char out[600];
    std::string f = dir.file("j.sgv");
    write_file(f, std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n");
    ASSERT_EQ(cm_read_vuda_file(f.c_str(), out, sizeof out), 1);
    EXPECT_EQ(strlen(out), 511u);
    EXPECT_EQ(out[510], '>');
    EXPECT_EQ(std::string(out, 510), std::string(300, 'a') + std::string(210, 'b'));

    write_file(f, std::string(511, 'c'));  // reaching 511 exactly is cut too
    ASSERT_EQ(cm_read_vuda_file(f.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string(510, 'c') + ">");
    write_file(f, std::string(510, 'd') + "\n");
    ASSERT_EQ(cm_read_vuda_file(f.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string(510, 'd'));
    EXPECT_EQ(cm_read_vuda_file(dir.file("none").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "???");
}

TEST_F(Vuda, FileVariablesNeedTheirDirectory) {
    // With gv_rw_vuda gone there is no target directory. A write must then fail instead of
    // creating the file in the current directory.
    ASSERT_EQ(plat_reg_delete_key("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_rw_vuda"), 1);
    std::string cwd_file = std::filesystem::current_path() / "nodir.sgv";
    EXPECT_EQ(write("nodir", "x"), "???");
    EXPECT_FALSE(std::filesystem::exists(cwd_file));
    EXPECT_EQ(op('r', "nodir"), "???");
}

TEST_F(Vuda, NamesThatAreNotPlainAreRefused) {
    // Names with '/', '\\', "..", or an empty name are refused for both writing and reading. The
    // checks after the loop confirm nothing was created outside the test's own directories.
    for (const char* bad : {"../escape", "gv_../../x", "a/b", "gv_a\\b", "..", ""}) {
        EXPECT_EQ(write(bad, "x"), "???") << bad;
        EXPECT_EQ(op('r', bad), "???") << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape.sgv")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("reg/SOFTWARE/Rezudori/redude/x")));
}

TEST_F(Vuda, DeleteByPatternWithZeroDays) {
    for (const char* n : {"gv_tape_drv1", "gv_tape_drv2", "gv_tape_lib", "gv_disk_drv1", "gv_tapeless"}) write(n, "1");
    // "gv_tape*drv" removes gv_tape_drv1 and gv_tape_drv2, with trailing text after drv allowed.
    // gv_tape_lib and gv_tapeless lack drv, and gv_disk_drv1 does not start with gv_tape.
    EXPECT_EQ(op('d', "gv_tape*drv", "0"), "2 GLBVs deleted");
    EXPECT_EQ(op('r', "gv_tape_drv1"), "???");
    EXPECT_EQ(op('r', "gv_tape_drv2"), "???");
    EXPECT_EQ(op('r', "gv_tape_lib"), "1");
    EXPECT_EQ(op('r', "gv_disk_drv1"), "1");
    // An empty part matches everything; consecutive keys are all seen.
    EXPECT_EQ(op('d', "gv_tape*", "0"), "2 GLBVs deleted");
    EXPECT_EQ(op('r', "gv_disk_drv1"), "1");
    // gv_rw_vuda survives both deletes, since it does not start with gv_tape.
    EXPECT_EQ(op('r', "gv_rw_vuda"), vuda_dir);
}

TEST_F(Vuda, DeleteHonoursAge) {
    write("gv_old", "1");
    write("gv_new", "1");
    write("gv_job_old", "1");
    write("gv_job_new", "1");
    // Five days old against a limit of three below, while the other two keys were stamped just
    // now.
    age("gv_old", 5);
    age("gv_job_old", 5);
    EXPECT_EQ(op('d', "gv_new", "3"), "0 GLBVs deleted");  // too young
    EXPECT_EQ(op('d', "gv_old", "3"), "1 GLBVs deleted");
    // The pattern matches both job keys, but only the aged one is old enough to go.
    EXPECT_EQ(op('d', "gv_job_*", "3"), "1 GLBVs deleted");
    EXPECT_EQ(op('r', "gv_job_new"), "1");
    EXPECT_EQ(op('r', "gv_job_old"), "???");
    // A name that matches nothing still gets a count in the answer, here zero.
    EXPECT_EQ(op('d', "gv_missing", "0"), "0 GLBVs deleted");
    EXPECT_EQ(op('d', "gv_new", "0"), "1 GLBVs deleted");
}

// A key written a moment ago is gone with zero days, also right after a
// second begins (the file system stamps it with the fine clock, which runs
// ahead of time()). The loop writes and deletes across two such moments.
TEST_F(Vuda, JustWrittenKeyIsDeletedWithZeroDays) {
    int failures = 0, rounds = 0;
    // Stops after two seconds or 100000 rounds, whichever comes first, so at least one second
    // boundary is crossed.
    for (time_t first = time(nullptr); time(nullptr) - first < 2 && rounds < 100000; ++rounds) {
        write("gv_fresh", "1");
        if (op('d', "gv_fresh", "0") != "1 GLBVs deleted") ++failures;
        // Removes the key even if the delete failed, so each round starts without it.
        op('R', "gv_fresh");  // gone either way before the next round
    }
    EXPECT_EQ(failures, 0) << "of " << rounds << " rounds";
}

TEST_F(Vuda, ReadHelpers) {
    // The flags table shows that "Yes" and "1" count as set, while "no" and an unset name do not.
    write("gv_yes", "Yes");
    write("gv_one", "1");
    write("gv_no", "no");
    write("gv_num", "4711");
    write("gv_neg", "-3");
    struct {
        const char* name;
        bool set;
    } flags[] = {{"gv_yes", true}, {"gv_one", true}, {"gv_no", false}, {"gv_unset", false}};
    for (auto& f : flags) EXPECT_EQ(b_is_vuda_set(f.name), f.set) << f.name;
    // i_read_vuda_default_long parses signed values and gives the default only for an unset name.
    EXPECT_EQ(i_read_vuda_default_long("gv_num", 9), 4711);
    EXPECT_EQ(i_read_vuda_default_long("gv_neg", 9), -3);
    EXPECT_EQ(i_read_vuda_default_long("gv_unset", 9), 9);
    EXPECT_STREQ(read_vuda("gv_num"), "4711");
}

TEST_F(Vuda, ReadTwoDefaultOrder) {
    // The order is: the joined name gv_tape_drive first, then the fallback gv_tape, then the
    // default. Each write below makes an earlier step win.
    EXPECT_STREQ(read_2_vuda_default("drive", "gv_tape", "dflt"), "dflt");
    write("gv_tape", "fallback");
    EXPECT_STREQ(read_2_vuda_default("drive", "gv_tape", "dflt"), "fallback");
    write("gv_tape_drive", "joined");
    EXPECT_STREQ(read_2_vuda_default("drive", "gv_tape", "dflt"), "joined");
    // A "gv_" name is read as it is, before the fallback.
    EXPECT_STREQ(read_2_vuda_default("gv_other", "gv_tape", "dflt"), "fallback");
    write("gv_other", "own");
    EXPECT_STREQ(read_2_vuda_default("gv_other", "gv_tape", "dflt"), "own");
}

// A variable name, with or without a leading ':', is replaced by its value up to the next ':', and
// the call returns 1. An unset name returns 0 and leaves the buffer unchanged.
TEST_F(Vuda, ResolveVuda) {
    write("gv_base", "/data/");
    struct Case {
        const char* in;
        int rc;
        const char* want;
    } cases[] = {
        {"gv_base:file.dat", 1, "/data/file.dat"},
        {":gv_base:x", 1, "/data/x"},
        {"gv_base", 1, "/data/"},
        {"gv_unset:x", 0, "gv_unset:x"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(resolve_vuda(buf, sizeof buf), c.rc) << c.in;
        EXPECT_STREQ(buf, c.want) << c.in;
    }
    // A result that does not fit is refused rather than cut.
    char small[12] = "gv_base:xyz";
    write("gv_base", "/a/much/longer/dir/");
    EXPECT_EQ(resolve_vuda(small, sizeof small), 0);
    EXPECT_STREQ(small, "gv_base:xyz");
    // file_exist is true for an existing directory and false for a missing path.
    EXPECT_TRUE(file_exist(dir.path().c_str()));
    EXPECT_FALSE(file_exist(dir.file("nothing").c_str()));
}
