// "COM_" devices: kl_kbc_com runs with an argument vector, its output file
// goes to the data connection and is removed, its exit code is the result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "support/test_support.h"

namespace {

using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;
namespace fs = std::filesystem;

// Reads whatever is already buffered on the socket and returns it. The descriptor is switched to
// non-blocking first, so the loop ends as soon as read finds nothing left instead of waiting for
// the peer. The descriptor stays non-blocking for later calls.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Each test gets its own temporary registry, rules file and tmp directory. SetUp points the media
// code at them and at the built kl_kbc_com, then opens two socket pairs. The [0] ends go to the
// code under test; the test reads the [1] ends with drain.
class ComDevice : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    ScopedEnv rules{"KL_COM_DEVICE_RULES", dir.file("kl_kbc_com.rules")};
    int control[2] = {-1, -1}, data[2] = {-1, -1};
    VUZA_THREAD_INFO ti{};
    std::string tmp = dir.file("tmp/");

    void SetUp() override {
        fs::create_directories(tmp);
        set_vuda("gv_rw_tmp", tmp);
        set_vuda("gv_ro_bin", std::string(KL_BUILD_DIR) + "/tools/kl_kbc_com/");
        // Fields per line: word, session, request pattern, exit code, answer text. The authorised
        // line sits above the catch-all STOR 42 line, and the test below expects 5 for an auth_
        // request and 3 for any other STOR in session 42.
        write_file(dir.file("kl_kbc_com.rules"),
                   "# word session request exit answer\n"
                   "STOR 42 *:A=auth_* 5 authorised request\n"
                   "STOR 42 * 3 stored on the COM device\n"
                   "RETR * * 0\n");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
        ti.control_socket = control[0];
        ti.data_socket = data[0];
        cm_copy_field(ti.auth_names, "client1,10.0.0.1");
        kms_reset_session();
        // The session number kl_kbc_com receives is taken from this device name: 42 here.
        cm_copy_field(gc_device_name, "COM_SESS:42");
    }
    void TearDown() override {
        for (int fd : {control[0], control[1], data[0], data[1]}) close(fd);
    }
    static void set_vuda(const char* name, const std::string& value) {
        char buf[512];
        cm_copy_field(buf, value);
        vuda('w', name, buf);
    }
    // kl_kbc_com is called with this process's pid and names its answer <tmp><pid>.tmp, for
    // example tmp/12345.tmp. The tests use this path to check that the file is gone afterwards.
    std::string out_file() const { return tmp + std::to_string(getpid()) + ".tmp"; }
};

TEST_F(ComDevice, RunsTheCommandSendsItsOutputAndRemovesIt) {
    EXPECT_EQ(vuza_kms_com_i("STOR", "save1:info:cpio", &ti), 3);
    std::string reply = drain(control[1]);
    // rfind with position 0 only matches at the start, so this checks that the reply begins with
    // the 150 line.
    EXPECT_EQ(reply.rfind("150 Opening data connection for COM Command Line:\"", 0), 0u) << reply;
    EXPECT_NE(reply.find("kl_kbc_com\" " + std::to_string(getpid()) +
                         " STOR 42 save1:info:cpio:C=client1,10.0.0.1. Please wait...\r\n"),
              std::string::npos)
        << reply;
    std::string sent = drain(data[1]);
    EXPECT_EQ(sent,
              "kl_kbc_com: STOR session 42\n"
              "request: save1:info:cpio:C=client1,10.0.0.1\n"
              "exit code: 3\n"
              "stored on the COM device\n");
    EXPECT_FALSE(fs::exists(out_file()));

    // An authorised request keeps its text; the first token COM_OPEN has session 0.
    EXPECT_EQ(vuza_kms_com_i("STOR", "save1:A=auth_write", &ti), 5);
    EXPECT_NE(drain(data[1]).find("request: save1:A=auth_write\n"), std::string::npos);
    cm_copy_field(gc_device_name, "COM_OPEN:42");
    // The "RETR * * 0" rule matches any session, so exit code 0 comes back.
    EXPECT_EQ(vuza_kms_com_i("RETR", "x", &ti), 0);
    EXPECT_NE(drain(data[1]).find("RETR session 0\n"), std::string::npos);
}

TEST_F(ComDevice, ShellSyntaxInTheClientTextRunsNothing) {
    const std::string marker = dir.file("pwned");
    // Each shell form would create the marker if the text went through a shell. The command is run
    // from an argument vector, so the marker must not appear and the text must arrive unchanged.
    const std::string text = "s; touch " + marker + " $(touch " + marker + ") `touch " + marker + "` | touch " + marker;
    EXPECT_EQ(vuza_kms_com_i("STOR", text.c_str(), &ti), 3);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(drain(data[1]).find("request: " + text + ":C=client1,10.0.0.1\n"), std::string::npos);
}

TEST_F(ComDevice, MissingOrOversizedOutputFails) {
    // No such program: no output file, and a stale one is no answer.
    set_vuda("gv_ro_bin", dir.file("nobin/"));
    // Planted before the call: with no program to run, this old file must not be sent as the
    // answer.
    write_file(out_file(), "stale answer\n");
    EXPECT_EQ(vuza_kms_com_i("STOR", "a", &ti), -1);
    EXPECT_EQ(drain(data[1]), "");

    // A stand-in program that writes too much, or nothing at all.
    fs::create_directories(dir.file("bin"));
    // Writes $KL_TEST_COM_SIZE zero bytes to <tmp><pid>.tmp ($1 is the pid argument) and exits 4.
    // The value "none" exits 7 without writing a file.
    write_file(dir.file("bin/kl_kbc_com"),
               "#!/bin/sh\n"
               "[ \"$KL_TEST_COM_SIZE\" = none ] && exit 7\n"
               "head -c \"$KL_TEST_COM_SIZE\" /dev/zero > \"" +
                   tmp + "$1.tmp\"\nexit 4\n");
    chmod(dir.file("bin/kl_kbc_com").c_str(), 0755);
    set_vuda("gv_ro_bin", dir.file("bin/"));
    {
        // One byte over the limit: the call fails, nothing is sent and the file is still removed.
        ScopedEnv size{"KL_TEST_COM_SIZE", std::to_string(KMS_COM_OUTPUT_MAX + 1)};
        EXPECT_EQ(vuza_kms_com_i("STOR", "a", &ti), -1);
        EXPECT_FALSE(fs::exists(out_file()));
        EXPECT_EQ(drain(data[1]), "");
    }
    {
        ScopedEnv size{"KL_TEST_COM_SIZE", "none"};
        EXPECT_EQ(vuza_kms_com_i("STOR", "a", &ti), -1);
    }
    {
        // 300 bytes under the limit are sent, and the script's own exit code 4 becomes the result.
        ScopedEnv size{"KL_TEST_COM_SIZE", "300"};  // NULs are sent as they are, in pieces
        EXPECT_EQ(vuza_kms_com_i("STOR", "a", &ti), 4);
        EXPECT_EQ(drain(data[1]), std::string(300, '\0'));
        EXPECT_FALSE(fs::exists(out_file()));
    }
}

// kl_kbc_com on its own: the pid names the output file, the rules file must
// be well formed; either way the answer says what happened.
TEST_F(ComDevice, KbcComRefusesBadCallsAndRules) {
    const std::string prog = std::string(KL_BUILD_DIR) + "/tools/kl_kbc_com/kl_kbc_com";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), prog);
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        return i_cm_exec(argv.data());
    };
    // The pid argument must be plain digits, since it names a file: a path and a mixed string are
    // both refused with 2, as is a missing request. None of these calls write an answer file.
    EXPECT_EQ(run({"../../x", "STOR", "1", "r"}), 2);
    EXPECT_EQ(run({"12x", "STOR", "1", "r"}), 2);
    EXPECT_EQ(run({"77", "STOR", "1"}), 2);
    EXPECT_TRUE(fs::is_empty(tmp));
    // A STOR rule with only a session and a pattern lacks its exit code, so the rules file is
    // refused. An answer file is still written that explains why.
    write_file(dir.file("bad.rules"), "STOR * *\n");
    EXPECT_EQ(run({"-r", dir.file("bad.rules"), "77", "STOR", "1", "r"}), 2);
    EXPECT_NE(read_file(tmp + "77.tmp").find("bad.rules line 1 is malformed"), std::string::npos);
    EXPECT_EQ(run({"-r", dir.file("none.rules"), "78", "STOR", "1", "r"}), 2);
    EXPECT_NE(read_file(tmp + "78.tmp").find("cannot be read"), std::string::npos);
    // No rule matches: exit code 1; a request with a line break stays on one line.
    EXPECT_EQ(run({"79", "LIST", "1", "a\nb"}), 1);
    // The line break in the request is printed as '?', so the answer keeps one line per field.
    EXPECT_EQ(read_file(tmp + "79.tmp"), "kl_kbc_com: LIST session 1\nrequest: a?b\nexit code: 1\nno rule matches\n");
}

}  // namespace
