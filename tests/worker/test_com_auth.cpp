// COM authorization with fake kbc_com_interface programs in a temporary
// bin_dir (and the real one, driven by a rules file), the answer of the
// interpreter, and the local-client test of SYST and SITE.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "worker/com_auth.h"
#include "worker/worker.h"

namespace {

// Used to see whether a fake program touched its marker file; access with F_OK tests only that the
// path exists.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Splits on '\n' with no trailing empty element: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // When no newline is left, nl is npos and substr clamps the length to the end of the text,
        // so the last unterminated line is still kept.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Each test gets a zeroed record and shared header, and bin_dir points at a fresh temporary
// directory, so the kbc_com_interface run is the fake one written there.
class ComAuth : public ::testing::Test {
protected:
    void SetUp() override {
        EqualizeLogVars(-1, 0, false);
        // Zeroing first leaves every field not copied below as an empty string or zero.
        std::memset(&rec_, 0, sizeof rec_);
        std::memset(&hdr_, 0, sizeof hdr_);
        // This text reaches the program verbatim as the -c argument, as ArgumentVector checks.
        cm_copy_field(rec_.auth_names, "client1,client1.example.com,192.0.2.7");
        // Prefix and device name are joined into "KMS:Tape0" for -d, but only when media is true.
        cm_copy_field(rec_.device_prefix, "KMS:");
        cm_copy_field(rec_.device_name, "Tape0");
        cm_copy_field(hdr_.bin_dir, dir_.path());
        cm_copy_field(hdr_.com_target, "target1");
        // With auth_on 0 the interpreter check allows without running the program
        // (InterpreterCheck).
        hdr_.auth_on = 1;
    }

    // A fake kbc_com_interface: a shell script (the program being run) that
    // records its arguments one per line, then runs `body`.
    void program(const std::string& body) {
        // Each call overwrites the same script, so args() always reflects the most recent run.
        std::string path = dir_.file("kbc_com_interface");
        // printf '%s\n' writes one line per argument even when it is empty, so an empty argument
        // comes back from lines_of as an empty string.
        kltest::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir_.file("args") +
                                     "'\n" + body + "\n");
        // The execute bit is needed; ProgramThatCannotRun takes it away again with 0644.
        chmod(path.c_str(), 0755);
    }
    std::vector<std::string> args() { return lines_of(kltest::read_file(dir_.file("args"))); }

    // Fills a request from the fixture's record and header, then asks the program; the tests read
    // 1 as allowed and 0 as refused.
    int authorize(const char* op, const char* saveset, const char* label, bool media) {
        VUZA_AUTH_REQUEST req;
        vuza_auth_request_fill(&req, &rec_, &hdr_, op, saveset, label, media);
        return vuza_com_authorize(hdr_.com_target, &req, answer_, sizeof answer_);
    }

    kltest::TempDir dir_;
    VUZA_THREAD_INFO rec_;
    VUZA_SHARED_HEADER hdr_;
    char answer_[VUZA_AUTH_ANSWER_SIZE] = "";
};

struct AnswerCase {
    const char* name;
    const char* body;
    int want;
    const char* want_answer;
};

// The answer text is what follows "message=kl_kbc_com-" on the last such line. Only an
// I019-KBC_COM line at a line start allows, and then anywhere in the output. The exit code does
// not decide: "Denied" exits 1 and "AcceptLineWithNonZeroExit" exits 7.
TEST_F(ComAuth, AnswersOfTheCommand) {
    const AnswerCase cases[] = {
        {"Allowed", "echo 'message=kl_kbc_com-I019-KBC_COM Access granted.'", 1, "I019-KBC_COM Access granted."},
        {"Denied", "echo 'message=kl_kbc_com-E020-KBC_COM Access denied.'; exit 1", 0, "E020-KBC_COM Access denied."},
        {"AcceptLineWithNonZeroExit", "echo 'info line'; echo 'message=kl_kbc_com-I019-KBC_COM ok'; exit 7", 1,
         "I019-KBC_COM ok"},
        {"CrLfLines", "printf 'x\\r\\nmessage=kl_kbc_com-I019-KBC_COM crlf\\r\\n'", 1, "I019-KBC_COM crlf"},
        {"LastLineGivesTextAnyAcceptDecides",
         "echo 'message=kl_kbc_com-I019-KBC_COM first'; echo 'message=kl_kbc_com-E020-KBC_COM second'", 1,
         "E020-KBC_COM second"},
        {"AcceptTextNotAtLineStart", "echo ' message=kl_kbc_com-I019-KBC_COM'; echo 'message=kl_kbc_com-I0191'", 0,
         "I0191"},
        {"OutputWithoutAnswerLine", "echo 'something else'", 0, ""},
        {"NoOutput", "exit 0", 0, "COM answer not received. uiAnswerLen = 0"},
        {"NoOutputAndExitCode", "exit 5", 0, "COM answer not received. uiAnswerLen = 0 Got exit code 5."},
    };
    // The cases share one script path and run in order, each replacing the previous program.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program(c.body);
        EXPECT_EQ(authorize("auth_write", "db1", nullptr, false), c.want);
        EXPECT_STREQ(answer_, c.want_answer);
    }
}

// First call: no program in bin_dir at all; second: the file exists but is not executable. Both
// give 0 and the same text.
TEST_F(ComAuth, ProgramThatCannotRun) {
    EXPECT_EQ(authorize("auth_read", "db1", nullptr, false), 0);  // none in bin_dir
    EXPECT_STREQ(answer_, "COM Interface command could not be executed.");
    program("echo 'message=kl_kbc_com-I019-KBC_COM'");
    chmod(dir_.file("kbc_com_interface").c_str(), 0644);
    EXPECT_EQ(authorize("auth_read", "db1", nullptr, false), 0);
    EXPECT_STREQ(answer_, "COM Interface command could not be executed.");
}

// The literal is host\\db//full\x; every run of '\' or '/' collapses to one '/', giving
// host/db/full/x. Arguments come as -A op, -C target, -s saveset, -c clients, then -d device and
// -t label.
TEST_F(ComAuth, ArgumentVector) {
    program("echo 'message=kl_kbc_com-I019-KBC_COM'");
    ASSERT_EQ(authorize("auth_write", "host\\\\db//full\\x", "LBL001", true), 1);
    EXPECT_EQ(args(),
              (std::vector<std::string>{"-A", "auth_write", "-C", "target1", "-s", "host/db/full/x", "-c",
                                        "client1,client1.example.com,192.0.2.7", "-d", "KMS:Tape0", "-t", "LBL001"}));
    // File-system and pipe transfers carry neither device nor label; an empty
    // target stays one (empty) argument.
    cm_copy_field(hdr_.com_target, "");
    // media false drops both -d and -t even though a label is passed.
    ASSERT_EQ(authorize("auth_read", "", "LBL001", false), 1);
    EXPECT_EQ(args(), (std::vector<std::string>{"-A", "auth_read", "-C", "", "-s", "", "-c",
                                                "client1,client1.example.com,192.0.2.7"}));
}

// Shell syntax in a saveset name or a client name is one argument like any
// other text: nothing runs.
TEST_F(ComAuth, ShellSyntaxRunsNothing) {
    program("echo 'message=kl_kbc_com-E020-KBC_COM no'");
    const std::string marker = dir_.file("PWNED");
    const std::string saveset = "x;touch " + marker + ";$(touch " + marker + ")`touch " + marker + "`'\"|&";
    cm_copy_field(rec_.auth_names, "c1;touch " + marker);
    // a[5] is the -s value and a[7] the -c value; eight arguments, because no device or label is
    // sent.
    EXPECT_EQ(authorize("auth_write", saveset.substr(0, 63).c_str(), nullptr, false), 0);
    // The absent marker shows that neither the program nor a shell ran the embedded commands.
    EXPECT_FALSE(exists(marker));
    std::vector<std::string> a = args();
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[5], saveset.substr(0, 63));
    EXPECT_EQ(a[7], "c1;touch " + marker);
}

// Output beyond the buffer is refused rather than waited for: the command
// ends and its late accept line is never seen.
TEST_F(ComAuth, OverlongOutputNeitherHangsNorAuthorizes) {
    // 3000 lines of 100 bytes each put 300000 bytes ahead of the accept line; the expected result
    // is 0 with an empty answer, within 30 s.
    program("i=0; while [ $i -lt 3000 ]; do echo '" + std::string(99, 'y') +
            "'; i=$((i+1)); done; echo 'message=kl_kbc_com-I019-KBC_COM late'");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(authorize("auth_write", "db1", nullptr, false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_STREQ(answer_, "");
}

TEST_F(ComAuth, RunnerKeepsOutputAndDescriptorsApart) {
    char out[64];
    size_t len = 0;
    char msg[256];
    // A descriptor of the worker (say, its control socket) is not passed on.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Duplicating onto a fixed number gives the script a known descriptor to look for under
    // /proc/$$/fd/77.
    ASSERT_EQ(dup2(sv[0], 77), 77);
    const std::string script = dir_.file("fdcheck");
    kltest::write_file(script, "#!/bin/sh\nif [ -e /proc/$$/fd/77 ]; then echo leaked; else echo clean; fi\nexit 3\n");
    chmod(script.c_str(), 0755);
    const char* argv[] = {script.c_str(), nullptr};
    // "clean\n" is 6 bytes, hence len 6 and "Got 6 bytes." followed by the script's exit code 3.
    EXPECT_EQ(vuza_com_run(argv, out, sizeof out, &len, msg, sizeof msg), 1);
    EXPECT_STREQ(out, "clean\n");
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(msg, "Got 6 bytes. Got exit code 3.");
    close(77);
    close(sv[0]);
    close(sv[1]);
    // The output is cut at the buffer and terminated.
    kltest::write_file(script, "#!/bin/sh\necho 0123456789abcdef\n");
    // An 8-byte buffer holds 7 bytes plus the terminator, so the 17-byte line becomes "0123456".
    EXPECT_EQ(vuza_com_run(argv, out, 8, &len, msg, sizeof msg), 1);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(len, 7u);
}

TEST_F(ComAuth, RunnerStopsAProgramThatHangs) {
    // A hanging authorization program must not hold the worker.
    setenv("KL_WAIT_COM_AUTH_MS", "300", 1);
    const std::string script = dir_.file("hang");
    kltest::write_file(script, "#!/bin/sh\necho partial\nexec sleep 30\n");
    chmod(script.c_str(), 0755);
    const char* argv[] = {script.c_str(), nullptr};
    char out[64];
    size_t len = 0;
    char msg[256];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vuza_com_run(argv, out, sizeof out, &len, msg, sizeof msg), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Restored by hand, since it was set with setenv rather than a ScopedEnv; later tests get the
    // default wait.
    unsetenv("KL_WAIT_COM_AUTH_MS");
    // The "partial" line written before the hang is not reported: len stays 0.
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(msg, "COM answer not received. uiAnswerLen = 0 Got exit code 137.");
}

// Runs of separators of either kind become one '/': "a\\//\b" (five separators) becomes "a/b", and
// leading or trailing runs keep one slash.
TEST(ComAuthSaveset, Normalisation) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"host\\db", "host/db"}, {"a//b", "a/b"}, {"a\\\\//\\b", "a/b"}, {"//lead", "/lead"}, {"tail//", "tail/"},
        {"plain", "plain"},      {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        cm_copy_field(buf, c.in);
        vuza_auth_normalise_saveset(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
}

// An argument starting with "COM_" and authorization off both allow without running the program;
// otherwise the denial text follows "Authorization failed. ", and the reply is empty when allowed.
TEST_F(ComAuth, InterpreterCheck) {
    const std::string marker = dir_.file("ran");
    program("touch '" + marker + "'; echo 'message=kl_kbc_com-E020-KBC_COM Not for you.'");
    char reply[VUZA_LINE_SIZE];
    struct {
        const char* name;
        int auth_on;
        const char* argument;
        int want;
        bool runs;
    } cases[] = {
        {"AuthorizationOff", 0, "db1", 1, false},
        {"ComArgument", 1, "COM_x:s=db1", 1, false},
        {"Denied", 1, "db1", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the marker before each case makes exists() report only this case's run.
        unlink(marker.c_str());
        hdr_.auth_on = c.auth_on;
        EXPECT_EQ(
            vuza_check_authorization(&rec_, &hdr_, "auth_read", c.argument, "db1", nullptr, false, reply, sizeof reply),
            c.want);
        EXPECT_EQ(exists(marker), c.runs);
        EXPECT_STREQ(reply, c.want ? "" : "Authorization failed. E020-KBC_COM Not for you.");
    }
}

// The command is asked about the whole name that is stored; a name that
// cannot be carried whole is refused without asking.
TEST_F(ComAuth, WholeSavesetNameOrNothing) {
    const std::string marker = dir_.file("ran");
    // $6 is the sixth argument: -A, op, -C, target, -s, then the saveset.
    program("touch '" + marker +
            "'; case \"$6\" in *.private) echo 'message=kl_kbc_com-E020-KBC_COM no';; "
            "*) echo 'message=kl_kbc_com-I019-KBC_COM ok';; esac");
    // 70 'x' plus ".private" makes a 78-character name.
    const std::string private78 = std::string(70, 'x') + ".private";
    // A name of exactly VUZA_AUTH_SAVESET_SIZE characters does not fit the request; the fill below
    // returns -1 for it.
    const std::string huge(VUZA_AUTH_SAVESET_SIZE, 'y');
    char reply[VUZA_LINE_SIZE];
    struct {
        const char* name;
        std::string argument;
        std::string saveset;
        int want;
        bool runs;
        const char* reply;
    } cases[] = {
        {"LongPrivateNameSeenWhole", private78 + ":info", private78, 0, true, "Authorization failed. E020-KBC_COM no"},
        {"LongNameAllowed", std::string(78, 'z'), std::string(78, 'z'), 1, true, ""},
        {"NameCutByTheCaller", private78, private78.substr(0, 63), 0, false,
         "Authorization failed. Saveset name too long."},
        {"NameTooLongForTheRequest", huge, huge, 0, false,
         "Authorization failed. Saveset name, device or label too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(marker.c_str());
        // In "NameCutByTheCaller" the saveset is only the 63-character prefix of the argument's
        // name, and the check refuses without running the program.
        EXPECT_EQ(vuza_check_authorization(&rec_, &hdr_, "auth_write", c.argument.c_str(), c.saveset.c_str(), nullptr,
                                           false, reply, sizeof reply),
                  c.want);
        EXPECT_EQ(exists(marker), c.runs);
        EXPECT_STREQ(reply, c.reply);
        if (c.runs) {
            EXPECT_EQ(args()[5], c.saveset);
        }
    }
    // Filling directly: the 78-character name is stored whole, while the oversized one is
    // rejected.
    VUZA_AUTH_REQUEST req;
    EXPECT_EQ(vuza_auth_request_fill(&req, &rec_, &hdr_, "auth_write", private78.c_str(), nullptr, false), 0);
    EXPECT_EQ(std::string(req.saveset), private78);
    EXPECT_EQ(vuza_auth_request_fill(&req, &rec_, &hdr_, "auth_write", huge.c_str(), nullptr, false), -1);
}

// A denial in a running session: the text without reply code or line end,
// then the connection ends without the 221 line.
TEST_F(ComAuth, DenialEndsTheSession) {
    program("echo 'message=kl_kbc_com-E020-KBC_COM Not for you.'");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The denial ends the process inside the call, so it runs in a child; the parent sees only the
    // socket output and exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        rec_.control_socket = sv[1];
        // g_vuza is reset and set up only in the child, leaving the test process's globals as they
        // were.
        g_vuza = VuzaWorker{};
        g_vuza.rec = &rec_;
        g_vuza.hdr = &hdr_;
        vuza_authorize_transfer(&rec_, &hdr_, "auth_write", "db1", "db1", nullptr, false);
        // If the call returned, the status would be 42 instead of the 0 expected below.
        _exit(42);  // not reached: the session ends in the call
    }
    close(sv[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which comes once the child has exited and its end of the socket is
    // closed.
    for (ssize_t n; (n = read(sv[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "Authorization failed. E020-KBC_COM Not for you.");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ComAuth, AllowedTransferGoesOn) {
    program("echo 'message=kl_kbc_com-I019-KBC_COM ok'");
    // An allowed answer makes the call return normally, so reaching the next line is the whole
    // check.
    vuza_authorize_transfer(&rec_, &hdr_, "auth_write", "db1", "db1", nullptr, false);
    SUCCEED();  // returned
}

// The real command with a rules file.
TEST_F(ComAuth, RealCommandWithRules) {
    const std::string real = std::string(KL_BUILD_DIR) + "/tools/kbc_com_interface/kbc_com_interface";
    // The test is skipped, not failed, when the real program has not been built.
    if (!exists(real)) GTEST_SKIP() << "build the kbc_com_interface target first: " << real;
    // Only a link is placed in bin_dir; the rules file beside it is the one read.
    ASSERT_EQ(symlink(real.c_str(), dir_.file("kbc_com_interface").c_str()), 0);
    // The calls below show how lines are chosen: a write with no device matches line one, a device
    // given falls through to deny, and reads are allowed only when the device matches KMS:*.
    kltest::write_file(dir_.file("kbc_com_interface.rules"),
                       "# op        clients              saveset  device  decision\n"
                       "auth_write  *.example.com        db*      -       allow\n"
                       "auth_read   client1              *        KMS:*   allow\n"
                       "*           *                    *        *       deny\n");
    // Found beside the link in bin_dir.
    EXPECT_EQ(authorize("auth_write", "db1", nullptr, false), 1);
    EXPECT_EQ(std::string(answer_).substr(0, 12), "I019-KBC_COM");
    EXPECT_EQ(authorize("auth_write", "db1", nullptr, true), 0);  // a device given
    EXPECT_EQ(std::string(answer_).substr(0, 12), "E020-KBC_COM");
    EXPECT_EQ(authorize("auth_read", "other", "L1", true), 1);
    EXPECT_EQ(authorize("auth_read", "other", nullptr, false), 0);
    // A rules file named by the environment comes first.
    kltest::write_file(dir_.file("other.rules"), "* * * * allow\n");
    // Overrides the rules beside the link until the end of the test, when ScopedEnv restores the
    // environment.
    kltest::ScopedEnv rules("KL_KBC_COM_RULES", dir_.file("other.rules"));
    EXPECT_EQ(authorize("auth_read", "other", nullptr, false), 1);
}

// Loopback forms count as local, and so does "::". An IPv4-mapped own address matches, IPv6
// compares without regard to case, and the zone suffix is not compared. Text that only starts with
// a host name does not match.
TEST(LocalClient, AddressTest) {
    const char* own[] = {"myhost.example.com", "192.0.2.10", "2001:db8::10", "fe80::10%eth0"};
    struct {
        const char* ip;
        bool want;
    } cases[] = {
        {"127.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"::1", true},
        {"127.0.0.2", true},
        {"::", true},
        {"192.0.2.10", true},
        {"::ffff:192.0.2.10", true},
        {"2001:DB8::10", true},
        {"fe80::10%eth1", true},
        {"192.0.2.100", false},
        {"2001:db8::1", false},
        {"10.0.0.1", false},
        {"2001:db8:1::", false},
        {"", false},
        {"myhost.example.com.evil", false},
    };
    // 4 is the number of entries in own.
    for (const auto& c : cases) EXPECT_EQ(vuza_address_is_local(c.ip, own, 4), c.want) << c.ip;
}

TEST(LocalClient, RefusalReply) {
    EqualizeLogVars(-1, 0, false);
    VUZA_THREAD_INFO rec{};
    VUZA_SHARED_HEADER hdr{};
    cm_copy_field(hdr.host_name, "localhost");
    cm_copy_field(rec.client_ip, "192.0.2.77");
    char reply[256] = "";
    // With authorization off, any client is allowed and the reply is left untouched.
    EXPECT_EQ(vuza_local_client_allowed(&rec, &hdr, reply, sizeof reply), 1);  // authorization off
    hdr.auth_on = 1;
    EXPECT_EQ(vuza_local_client_allowed(&rec, &hdr, reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "530 Access is denied. Connection for current client forbidden\r\n");
    // Once mapped to IPv4, a loopback address is allowed even with authorization on.
    cm_copy_field(rec.client_ip, "::ffff:127.0.0.1");
    EXPECT_EQ(vuza_local_client_allowed(&rec, &hdr, reply, sizeof reply), 1);
}

}  // namespace
