// Process start, disk usage, size texts and URL coding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"
#include "support/test_support.h"

namespace {

// Keeps log lines off the terminal: a log of its own in a temporary directory.
class SysutilTest : public ::testing::Test {
protected:
    // The ini sends log files to tmp_/logs; the log is reset before OpenLog here and again in
    // TearDown, so each test's log lines are written under its own temporary directory, and err
    // receives any OpenLog message.
    void SetUp() override {
        kltest::write_file(tmp_.file("vuza.ini"), "[VUZA_Logging]\nLog_Directory=" + tmp_.file("logs") + "\n");
        LogResetForTest();
        char err[512];
        OpenLog("vuza_ftp", false, err, sizeof err);
    }
    void TearDown() override { LogResetForTest(); }

    // An executable shell script in the temporary directory.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = tmp_.file(name);
        kltest::write_file(path, "#!/bin/sh\n" + body + "\n");
        // Mode 0755 lets the path be run directly, with its first line naming /bin/sh as the
        // interpreter.
        chmod(path.c_str(), 0755);
        return path;
    }

    kltest::TempDir tmp_;
    // Members are built in declaration order, so tmp_ exists before these initializers call
    // tmp_.file; together they point the ini, the registry root and the event log file into the
    // temporary directory.
    kltest::ScopedEnv ini_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    kltest::ScopedEnv reg_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    kltest::ScopedEnv events_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
};

using Exec = SysutilTest;
using DiskUsage = SysutilTest;

// ------------------------------------------------------------ processes

TEST_F(Exec, ExitCodes) {
    const std::string exit3 = script("exit3", "exit 3");
    // The script signals its own shell ($$) with SIGTERM, so it ends by a signal instead of an
    // exit status.
    const std::string killed = script("killed", "kill -TERM $$");
    struct {
        const char* name;
        std::vector<const char*> argv;
        int result;
    } cases[] = {
        {"success", {"/bin/true"}, 0},
        {"found in PATH", {"true"}, 0},
        {"exit code 3", {exit3.c_str()}, 3},
        {"ended by SIGTERM", {killed.c_str()}, 128 + 15},
        {"missing program", {"/nonexistent/kl_no_such_program"}, -2},
        {"missing program in PATH", {"kl_no_such_program_anywhere"}, -2},
        {"empty vector", {}, -EINVAL},
        {"empty program name", {""}, -EINVAL},
    };
    // Each argv is closed with the nullptr that i_cm_exec expects, so the empty case becomes just
    // {nullptr}. An exit status comes back as it is, a signal as 128 plus its number (SIGTERM 15
    // gives 143), a program not found gives -2 both by path and by PATH search, and an empty
    // vector or program name gives -EINVAL.
    for (auto& c : cases) {
        c.argv.push_back(nullptr);
        EXPECT_EQ(i_cm_exec(c.argv.data()), c.result) << c.name;
    }
    // A null argv array, not just an empty one, is refused the same way.
    EXPECT_EQ(i_cm_exec(nullptr), -EINVAL);
}

// Arguments reach the program as they are: no shell splits or expands them.
TEST_F(Exec, ArgumentsAreNotInterpreted) {
    const std::string out = tmp_.file("args.txt");
    // Each argument is written in brackets on its own line to the file named by KL_TEST_OUT, so
    // the output shows exactly where every argument starts and ends.
    const std::string dump = script("dump", "for a in \"$@\"; do echo \"[$a]\"; done > \"$KL_TEST_OUT\"");
    // The child learns the output path only through this variable, so the expected output also
    // depends on the environment reaching it.
    kltest::ScopedEnv env("KL_TEST_OUT", out);
    const char* argv[] = {dump.c_str(), "two words", "$HOME", "; rm -rf /", "\"quoted\"", nullptr};
    ASSERT_EQ(i_cm_exec(argv), 0);
    // A shell would have split "two words" and expanded "$HOME"; here every argument is printed
    // literally, one per line.
    EXPECT_EQ(kltest::read_file(out), "[two words]\n[$HOME]\n[; rm -rf /]\n[\"quoted\"]\n");
}

TEST_F(Exec, CustomRedirectsStandardStreams) {
    const std::string path = tmp_.file("out.txt");
    // Opened close-on-exec, the descriptor can reach echo only as the io.out stream, not by being
    // inherited.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    CmExecStdio io;
    io.out = fd;
    const char* argv[] = {"/bin/echo", "hello", nullptr};
    // Flags 0 and no inheritance; the result 0 is echo's exit status.
    EXPECT_EQ(i_cm_exec_custom(argv, &io, 0, false), 0);
    // The call has already returned echo's exit status, so all output is in the file before it is
    // read.
    close(fd);
    EXPECT_EQ(kltest::read_file(path), "hello\n");
}

// Without handle inheritance the program sees none of the caller's other
// descriptors; with it, it does.
TEST_F(Exec, CustomInheritanceOfDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);  // inheritable: no close-on-exec
    // The probe exits 0 when /proc/<its own pid>/fd/<$1> exists, that is when descriptor p[1] is
    // open in the child, and 1 otherwise.
    const std::string probe = script("probe", "[ -e /proc/$$/fd/$1 ]");
    const std::string fdnum = std::to_string(p[1]);
    const char* argv[] = {probe.c_str(), fdnum.c_str(), nullptr};
    // With inheritance the pipe's write end is visible in the child; without it, it is not, and
    // starting a new process group does not change that.
    EXPECT_EQ(i_cm_exec_custom(argv, nullptr, 0, true), 0);
    EXPECT_EQ(i_cm_exec_custom(argv, nullptr, 0, false), 1);
    EXPECT_EQ(i_cm_exec_custom(argv, nullptr, CM_EXEC_NEW_PROCESS_GROUP, false), 1);
    close(p[0]);
    close(p[1]);
    const char* missing[] = {"/nonexistent/prog", nullptr};
    // The custom variant reports a missing program with the same -2 as i_cm_exec.
    EXPECT_EQ(i_cm_exec_custom(missing, nullptr, 0, false), -2);
}

// ----------------------------------------------------------- disk usage

TEST_F(DiskUsage, DirectoryAndTrailingSlash) {
    int64_t free1 = -1, used1 = -1;
    // The result is the percentage used, checked to lie in 0..100; free and used bytes come back
    // through the pointers.
    const int pct = i_GetDiskUsage(tmp_.path().c_str(), &free1, &used1);
    ASSERT_GE(pct, 0);
    EXPECT_LE(pct, 100);
    EXPECT_GT(free1, 0);
    EXPECT_GE(used1, 0);

    int64_t free2 = -1, used2 = -1;
    const std::string slash = tmp_.path() + "/";
    EXPECT_GE(i_GetDiskUsage(slash.c_str(), &free2, &used2), 0);
    EXPECT_GT(free2, 0);
    // Free space may change between two calls, but free plus used is the size of the volume, so
    // the two sums must agree.
    EXPECT_EQ(free2 + used2, free1 + used1) << "the same volume";

    // The NoPosix variant and a call with null output pointers are only checked not to fail.
    EXPECT_GE(i_GetDiskUsageNoPosix(tmp_.path().c_str(), &free2, &used2), 0);
    EXPECT_GE(i_GetDiskUsage("/", nullptr, nullptr), 0);
}

TEST_F(DiskUsage, MissingPath) {
    // Preset to 7 so the test can see that a failure clears both outputs to 0.
    int64_t free = 7, used = 7;
    const std::string missing = tmp_.file("no/such/dir");
    EXPECT_EQ(i_GetDiskUsage(missing.c_str(), &free, &used), -ENOENT);
    EXPECT_EQ(free, 0);
    EXPECT_EQ(used, 0);
    // Below a file: the path cannot exist.
    kltest::write_file(tmp_.file("plain"), "x");
    // 'plain' is a regular file, so a path below it fails with -ENOTDIR rather than -ENOENT.
    const std::string under_file = tmp_.file("plain/sub/");
    EXPECT_EQ(i_GetDiskUsage(under_file.c_str(), &free, &used), -ENOTDIR);
    // A drive letter is tested as its root, which does not exist here.
    EXPECT_EQ(i_GetDiskUsage("Q:", &free, &used), -ENOENT);
    // Without the existence test the volume query itself fails.
    EXPECT_EQ(i_GetDiskUsageNoPosix(missing.c_str(), &free, &used), -1);
    EXPECT_EQ(i_GetDiskUsage(nullptr, &free, &used), -EINVAL);
}

// ------------------------------------------------------------ size texts

TEST(SizeText, DecimalUnits) {
    // Decimal steps of 1000 up to PB: 2.5e9 / 1000^3 gives 2.5 GB, 1.24e12 rounds to one decimal
    // as 1.2 TB, and 5e18 stays in PB as 5000.0 because no larger unit follows.
    struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "     0 B"},      {999, "   999 B"},      {1000, "  1000 B"},  // the threshold must be exceeded
        {1500, "   1.5 KB"},  {1e6, " 1000.0 KB"},                         // the blank of the sign stays
        {2.5e9, "   2.5 GB"}, {1.24e12, "   1.2 TB"}, {3e15 + 1, "   3.0 PB"}, {5e18, " 5000.0 PB"},
    };
    char buf[32];
    for (const auto& c : cases) EXPECT_STREQ(szHumanReadable(c.bytes, buf, sizeof buf), c.text) << c.bytes;
}

// Binary steps of 1024: 1048577 is one byte over 1024 * 1024 and shows as 1.0 MiB, while 1024
// itself does not exceed the threshold and stays in bytes.
TEST(SizeText, BinaryUnits) {
    struct {
        double bytes;
        const char* text;
    } cases[] = {
        {1024, "  1024 B"},
        {1536, "   1.5 KiB"},
        {1048577, "   1.0 MiB"},
        {3.5 * 1073741824.0, "   3.5 GiB"},
        {2.0 * 1099511627776.0 + 1, "   2.0 TiB"},
        {1125899906842625.0, "   1.0 PiB"},
    };
    char buf[32];
    for (const auto& c : cases) EXPECT_STREQ(szHumanReadable1024(c.bytes, buf, sizeof buf), c.text) << c.bytes;
}

TEST(SizeText, CutToBuffer) {
    // Five bytes hold four characters and the terminator, so "   1.5 KB" is cut to "   1".
    char buf[5];
    EXPECT_STREQ(szHumanReadable(1500, buf, sizeof buf), "   1");
    char one[1] = {'x'};
    // A one-byte buffer holds only the terminator, which replaces the 'x'.
    EXPECT_STREQ(szHumanReadable1024(1536, one, sizeof one), "");
    EXPECT_EQ(szHumanReadable(1, nullptr, 10), nullptr);
}

// ------------------------------------------------------------ URL coding

using Owned = std::unique_ptr<char, decltype(&free)>;
// Takes ownership of a malloc'd result and frees it on return, after the copy is made; a null
// result becomes "<null>", so it differs from every expected text, the empty one included.
std::string take(char* p) {
    Owned o(p, &free);
    return p ? std::string(p) : std::string("<null>");
}

TEST(UrlCode, Encode) {
    struct {
        const char* text;
        const char* safe;
        int mode;
        const char* encoded;
    } cases[] = {
        {"a b/c", nullptr, 0, "a+b%2fc"},
        {"a b/c", nullptr, 1, "a%20b%2fc"},
        {"a b/c", "/", 0, "a+b/c"},
        {"a b/c", "", 0, "a+b%2fc"},
        {"-_.~AZaz09", nullptr, 0, "-_.~AZaz09"},
        {"%+:\xff\x01", nullptr, 0, "%25%2b%3a%ff%01"},
        {"", nullptr, 0, ""},
        {nullptr, nullptr, 0, ""},
    };
    // Mode 0 writes a space as '+', mode 1 as "%20"; characters in safe pass unchanged, an empty
    // safe list acts like none, letters, digits and "-_.~" are never escaped, hex digits are lower
    // case, and a null text encodes to an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(take(cm_url_encode(c.text, c.safe, c.mode)), c.encoded) << (c.text ? c.text : "(null)");
}

TEST(UrlCode, Decode) {
    struct {
        const char* text;
        int mode;
        const char* decoded;
    } cases[] = {
        {"a+b%2fc", 0, "a b/c"},
        {"a+b%2fc", 1, "a+b/c"},
        {"a%20b%2fc", 0, "a b/c"},
        {"%41%4a%4A", 0, "AJJ"},
        {"ab%", 0, "ab"},    // a trailing '%' is dropped
        {"ab%4", 0, "ab4"},  // '%' with one character: the character stays
        {"ab%+", 0, "ab+"},  // ... as it is, even a '+'
        {"%", 0, ""},
        {"%zz", 0, "S"},  // not validated: ('z' - 87) * 16 + ('z' - 87)
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    // Mode 0 turns '+' into a space and mode 1 keeps it; hex digits of either case are read. For
    // "%zz": 'z' is 122, 122 - 87 = 35, 35 * 16 + 35 = 595, which in a char wraps to 595 - 512 =
    // 83, that is 'S'.
    for (const auto& c : cases)
        EXPECT_EQ(take(cm_url_decode(c.text, c.mode)), c.decoded) << (c.text ? c.text : "(null)");
}

TEST(UrlCode, RoundTripOfEveryByte) {
    std::string all;
    // Bytes 1 to 255 only: a zero byte would end the C string.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    for (int mode : {0, 1}) {
        for (const char* safe : {static_cast<const char*>(nullptr), "/:@"}) {
            const std::string enc = take(cm_url_encode(all.c_str(), safe, mode));
            // Every byte costs three characters except those left as they are: 62 letters and
            // digits plus "-_.~" make 66, the safe list adds 3, and in mode 0 the space becomes
            // '+'. With no safe list in mode 1: 255 * 3 - 2 * 66 = 633.
            EXPECT_EQ(enc.size(), all.size() * 3 - 2 * (66 + (safe ? 3 : 0)) - (mode == 0 ? 2 : 0));
            EXPECT_EQ(take(cm_url_decode(enc.c_str(), mode)), all) << "mode " << mode;
        }
    }
}

}  // namespace
