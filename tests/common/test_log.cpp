// The process log against real files: settings, levels, repetition hiding,
// rotation, closing names, family append, trace, error texts, event log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/version.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// OpenLog writes this many lines before any message; OpenWritesBannerIntoModulePidFile checks them
// one by one, and BodyOf removes exactly this many.
constexpr size_t kBannerLines = 6;

// Splits with getline, so a final newline adds no empty element: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool exists(const std::string& path) { return fs::exists(path); }

// Log file names carry the process id, so expected names are built with it.
std::string pid_text() { return std::to_string(::getpid()); }

// Points the ini file, the registry and the event log at a temporary
// directory and resets the log around every test.
class LogTest : public ::testing::Test {
protected:
    // The log is process-wide state reached through free functions, so it is reset before and
    // after each test to keep one test's log out of the next.
    void SetUp() override { LogResetForTest(); }
    void TearDown() override { LogResetForTest(); }

    // Within one process the file name depends only on module and pid, so a case that needs a
    // fresh file passes its own sub-directory.
    std::string dir(const std::string& sub = "logs") const { return tmp_.file(sub); }

    // Writes vuza.ini with a [VUZA_Logging] section holding Log_Directory and
    // `settings`, and opens the log of `module`. Line headers are off unless
    // the settings name Log_Details.
    int Open(const std::string& settings, const std::string& sub = "logs", const char* module = "vuza_ftp") {
        std::string ini = "[VUZA_Logging]\nLog_Directory=" + dir(sub) + "\n";
        // The default is added only when the settings text nowhere contains Log_Details, so a
        // test's own value never meets a second entry.
        if (settings.find("Log_Details") == std::string::npos) ini += "Log_Details=9\n";
        ini += settings;
        write_file(tmp_.file("vuza.ini"), ini);
        // Returns OpenLog's result: in the tests below, 0 when open, -2 for a missing
        // Log_Directory and -1 for other start-up failures. err_ receives the failure text.
        return OpenLog(module, false, err_, sizeof err_);
    }

    // Lines of the open log after the banner.
    std::vector<std::string> Body() const { return BodyOf(LogGetPath()); }
    // The banner is removed only when its sixth line ends with "Logging opened.". It is matched as
    // a suffix because a line header may precede it. A file shorter than six lines or without a
    // banner comes back whole. Only the first six lines are examined, so banners of logs appended
    // further down stay in the result.
    static std::vector<std::string> BodyOf(const std::string& path) {
        std::vector<std::string> lines = split_lines(read_file(path));
        const std::string end = "Logging opened.";
        if (lines.size() >= kBannerLines) {
            const std::string& last = lines[kBannerLines - 1];
            if (last.size() >= end.size() && last.compare(last.size() - end.size(), end.size(), end) == 0)
                lines.erase(lines.begin(), lines.begin() + kBannerLines);
        }
        return lines;
    }

    // This is the file KL_EVENT_LOG_FILE points at; start-up failures and cm_syslog write their
    // event lines there.
    std::string EventLog() const { return read_file(tmp_.file("events.log")); }

    // Declared before the ScopedEnv members, which call tmp_.file in their initializers. Members
    // are built in declaration order, so moving this below them would use a TempDir not yet
    // constructed.
    TempDir tmp_;
    ScopedEnv ini_env_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    ScopedEnv reg_env_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    ScopedEnv event_env_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
    char err_[1024] = "";
};

// ------------------------------------------------------------------ opening

TEST_F(LogTest, OpenWritesBannerIntoModulePidFile) {
    ASSERT_EQ(0, Open("")) << err_;
    std::string path = LogGetPath();
    // Name pattern: <Log_Directory>/<module>_<pid>.log.
    EXPECT_EQ(dir() + "/vuza_ftp_" + pid_text() + ".log", path);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // Only the permission bits are compared: the owner may read and write, the group may only
    // read.
    EXPECT_EQ(0640u, st.st_mode & 0777);
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(kBannerLines, lines.size());
    // The banner is the product line, version with build id, source, OS info, a rule line and the
    // opening line.
    EXPECT_EQ("REDUDE Multiplexing", lines[0]);
    EXPECT_EQ(std::string("Version: ") + kl_release_name + " Build: " + kl_build_id, lines[1]);
    EXPECT_EQ(std::string("Source: ") + kl_build_id, lines[2]);
    EXPECT_EQ(std::string("OS Info: ") + plat_os_info(), lines[3]);
    EXPECT_EQ("-------------------------------", lines[4]);
    EXPECT_EQ("Logging opened.", lines[5]);
    // A second call while open changes nothing.
    EXPECT_EQ(0, OpenLog("vuza_ftp", false, err_, sizeof err_));
    EXPECT_EQ(path, LogGetPath());
    // Still six lines: a repeated OpenLog writes no second banner.
    EXPECT_EQ(kBannerLines, split_lines(read_file(path)).size());
}

TEST_F(LogTest, VerboseEchoesSetUpAndLinesOnStandardError) {
    // Log_Size counts kilobytes: 2 is echoed below as 2 × 1024 = 2048.
    write_file(tmp_.file("vuza.ini"), "[VUZA_Logging]\nLog_Directory=" + dir() + "\nLog_Details=9\nLog_Size=2\n");
    testing::internal::CaptureStderr();
    // Verbose mode echoes the settings OpenLog reads, the banner and each logged line to standard
    // error as well as to the file.
    ASSERT_EQ(0, OpenLog("vuza_ftp", true, err_, sizeof err_)) << err_;
    // %l0 selects level 0, which is written with the word ERROR.
    LogPrintf("%l0 echoed");
    std::string err = testing::internal::GetCapturedStderr();
    std::string path = LogGetPath();
    EXPECT_THAT(err, HasSubstr("OpenLog: Module [vuza_ftp], Log Section [VUZA_Logging], Server Section "
                               "[VUZA_Server], KEY_LOG_LEVELS [Log_Levels]\n"));
    EXPECT_THAT(err, HasSubstr("OpenLog: szIniFile [" + tmp_.file("vuza.ini") + "]\n"));
    // The echoed base name has no pid; the path actually opened, echoed next, does.
    EXPECT_THAT(err, HasSubstr("OpenLog: szLogName [" + dir() + "/vuza_ftp.log]\n"));
    EXPECT_THAT(err, HasSubstr("OpenLog: Log_Size            [2048]\n"));
    EXPECT_THAT(err, HasSubstr("OpenLog: open [" + path + "]\n"));
    EXPECT_THAT(err, HasSubstr("REDUDE Multiplexing\n"));
    EXPECT_THAT(err, HasSubstr("\nERROR: echoed\n"));
    // With Log_Details=9, no header precedes the level word in the file.
    EXPECT_THAT(Body(), ElementsAre("ERROR: echoed"));
}

// Without Log_Directory, OpenLog returns -2 and puts a text naming the ini file, section and entry
// into err_. It records the same text as an ERROR event and opens no log.
TEST_F(LogTest, MissingLogDirectoryFailsWithMinus2AndEvent) {
    write_file(tmp_.file("vuza.ini"), "[VUZA_Logging]\nLog_Levels=4\n");
    EXPECT_EQ(-2, OpenLog("vuza_ftp", false, err_, sizeof err_));
    // In this text the module name appears upper-cased.
    std::string want =
        "Startup VUZA_FTP failed with error: Missing log file destination entry in initialization "
        "file \"" +
        tmp_.file("vuza.ini") + "\", section \"[VUZA_Logging]\", entry \"Log_Directory\"";
    EXPECT_EQ(want, err_);
    EXPECT_THAT(EventLog(), HasSubstr(" Vurezarud ERROR 3221229482 " + want));
    // An empty path means no log file is open.
    EXPECT_STREQ("", LogGetPath());
    // Once the setting is there, the next call opens the log.
    EXPECT_EQ(0, Open(""));
    EXPECT_EQ(dir() + "/vuza_ftp_" + pid_text() + ".log", LogGetPath());
}

TEST_F(LogTest, UncreatableDirectoryFailsWithMinus1) {
    // plainfile is a regular file, so the directory plainfile/sub cannot be created under it.
    write_file(tmp_.file("plainfile"), "x");
    testing::internal::CaptureStderr();
    int rc = Open("", "plainfile/sub");
    std::string err = testing::internal::GetCapturedStderr();
    // A failed mkdir is only reported, and OpenLog still tries to open the file. That open fails
    // with errno 20 (ENOTDIR), which gives -1 and puts the errno and its text into err_.
    EXPECT_EQ(-1, rc);
    std::string path = dir("plainfile/sub") + "/vuza_ftp_" + pid_text() + ".log";
    EXPECT_EQ("Error creating Logfile [" + path + "]: (20), Not a directory", std::string(err_));
    EXPECT_THAT(err, HasSubstr("OpenLog: mkdir(" + dir("plainfile/sub") + ") failed, go on without logging\n"));
    EXPECT_THAT(err, HasSubstr("OpenLog: opening [" + path + "] failed: Not a directory\n"));
    EXPECT_THAT(EventLog(), HasSubstr(" Vurezarud ERROR 3221229482 Error creating Logfile ["));
}

// A registry root that cannot be used is a start-up error, not a log
// without its settings.
TEST_F(LogTest, UnusableRegistryRootFailsTheStart) {
    // The registry root names a regular file; this nested ScopedEnv overrides the fixture's value
    // for the rest of the test.
    write_file(tmp_.file("not_a_dir"), "x");
    ScopedEnv bad("KL_REGISTRY_ROOT", tmp_.file("not_a_dir"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Open(""));
    std::string err = testing::internal::GetCapturedStderr();
    // Here the module keeps its own case, unlike the missing-entry text. The same text goes to
    // err_, standard error and the event log.
    std::string want =
        "Startup vuza_ftp failed with error: registry root [" + tmp_.file("not_a_dir") + "] is not a directory";
    EXPECT_EQ(want, std::string(err_));
    EXPECT_THAT(err, HasSubstr(want));
    EXPECT_THAT(EventLog(), HasSubstr(want));
    EXPECT_STREQ("", LogGetPath());
}

TEST_F(LogTest, MissingDirectoryIsCreatedOneLevel) {
    ASSERT_EQ(0, Open("", "fresh")) << err_;
    // OpenLog creates the missing sub-directory of the temporary directory.
    EXPECT_TRUE(fs::is_directory(dir("fresh")));
}

// The other modules find their ini file through the registry value KMS_INI,
// or $REDUDE_ROOT/varado.ror when it is empty.
TEST_F(LogTest, OtherModulesReadKmsLogging) {
    // Both lookups read this one section text; only where the file lies changes.
    std::string section = "[KMS_Logging]\nLog_Directory=" + dir() + "\nLog_Details=9\n";
    {
        write_file(tmp_.file("kms.ini"), section);
        std::string ini = tmp_.file("kms.ini");
        // plat_reg_set reports success with 1 here.
        ASSERT_EQ(1, plat_reg_set(KL_INSTALL_KEY, "KMS_INI", ini.c_str(), ini.size(), true));
        ASSERT_EQ(0, OpenLog("kms_lib", false, err_, sizeof err_)) << err_;
        EXPECT_EQ(dir() + "/kms_lib_" + pid_text() + ".log", LogGetPath());
        // Resetting makes the next OpenLog open anew, where a call on an open log changes nothing.
        LogResetForTest();
    }
    {
        // With KMS_INI deleted, the ini file is taken as varado.ror under REDUDE_ROOT.
        ASSERT_EQ(1, plat_reg_delete_value(KL_INSTALL_KEY, "KMS_INI"));
        write_file(tmp_.file("root/varado.ror"), section);
        ScopedEnv root("REDUDE_ROOT", tmp_.file("root"));
        ASSERT_EQ(0, OpenLog("passwd_tool", false, err_, sizeof err_)) << err_;
        EXPECT_EQ(dir() + "/passwd_tool_" + pid_text() + ".log", LogGetPath());
        LogResetForTest();
    }
    // The VUZA section is not read for them.
    write_file(tmp_.file("root/varado.ror"), "[VUZA_Logging]\nLog_Directory=" + dir() + "\n");
    ScopedEnv root("REDUDE_ROOT", tmp_.file("root"));
    // The file holds only [VUZA_Logging], so the lookup in [KMS_Logging] fails with -2. The text
    // names the module upper-cased and the KMS section.
    EXPECT_EQ(-2, OpenLog("kms_lib", false, err_, sizeof err_));
    EXPECT_THAT(err_, HasSubstr("Startup KMS_LIB failed with error"));
    EXPECT_THAT(err_, HasSubstr("section \"[KMS_Logging]\""));
}

// ------------------------------------------------------------------- levels

TEST_F(LogTest, LevelMasks) {
    // A single digit n enables levels 0 to n, and several digits enable level 0 plus each digit
    // named. With -1 nothing is written; 0, an empty value or no setting give level 0 alone.
    // Unprefixed messages pass at every setting except -1.
    struct Case {
        const char* setting;
        const char* written;  // digits of the levels written, 'p' for the unprefixed message
    } cases[] = {
        {"Log_Levels=-1\n", ""},         {"Log_Levels=0\n", "0p"},
        {"Log_Levels=\n", "0p"},         {"", "0p"},
        {"Log_Levels=4\n", "01234p"},    {"Log_Levels=46\n", "046p"},
        {"Log_Levels=7\n", "01234567p"}, {"Log_Levels=0123456\n", "0123456p"},
        {"Log_Levels=79\n", "079p"},
    };
    // The index is the level; levels 7 to 9 all print RESERVED.
    const char* words[] = {"ERROR: ", "EMERGENCY: ", "WARNING: ",  "NOTICE: ",   "INFO: ",
                           "DEBUG: ", "TRACE: ",     "RESERVED: ", "RESERVED: ", "RESERVED: "};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Each case opens in its own directory, because within the process the file name would
        // otherwise repeat.
        ASSERT_EQ(0, Open(c.setting, "levels" + std::to_string(n++))) << err_;
        std::string path = LogGetPath();
        std::vector<std::string> want;
        for (int d = 0; d <= 9; ++d) {
            std::string fmt = "%l" + std::to_string(d) + " level %d";
            bool on = std::strchr(c.written, '0' + d) != nullptr;
            // LogPrintf returns 1 for a line written and 0 for one the mask drops.
            EXPECT_EQ(on ? 1 : 0, LogPrintf(fmt.c_str(), d)) << d;
            if (on) want.push_back(words[d] + std::string("level ") + std::to_string(d));
        }
        bool plain = std::strchr(c.written, 'p') != nullptr;
        EXPECT_EQ(plain ? 1 : 0, LogPrintf("plain %s", "message"));
        if (plain) want.push_back("plain message");
        // An empty list of written levels belongs to the Log_Levels=-1 case.
        if (!*c.written) {
            EXPECT_EQ("", read_file(path));  // not even the banner
        } else {
            EXPECT_EQ(want, BodyOf(path));
        }
        LogResetForTest();
    }
}

TEST_F(LogTest, LineHeaderFollowsDetails) {
    // Log_Details=012 puts the date, the time to milliseconds and the thread id before each line.
    // The regex allows a space-padded hour.
    ASSERT_EQ(0, Open("Log_Details=012\n")) << err_;
    LogPrintf("%l0 with header");
    std::vector<std::string> body = Body();
    ASSERT_EQ(1u, body.size());
    std::string tid = std::to_string(::gettid());
    // [0* accepts the thread id with any number of leading zeros.
    std::regex re(R"(\d{8} [ 12]\d:\d\d:\d\d\.\d{3} \[0*)" + tid + R"(\] ERROR: with header)");
    EXPECT_TRUE(std::regex_match(body[0], re)) << body[0];
    LogResetForTest();

    // Log_Details=0 keeps only the thread id, at least four digits wide.
    ASSERT_EQ(0, Open("Log_Details=0\n", "tid")) << err_;
    LogPrintf("thread only");
    char want[64];
    std::snprintf(want, sizeof want, "[%04d] thread only", static_cast<int>(::gettid()));
    EXPECT_THAT(Body(), ElementsAre(want));
}

TEST_F(LogTest, MessagesAreCutTo5119Characters) {
    ASSERT_EQ(0, Open("")) << err_;
    std::string big(10000, 'x');
    EXPECT_EQ(1, LogPrintf("%l0 %s", big.c_str()));
    std::vector<std::string> body = Body();
    ASSERT_EQ(1u, body.size());
    // The line is cut to 5119 characters, including the 7 of "ERROR: ", which leaves 5112 of the
    // 10000 x's. LogPrintf still returns 1.
    EXPECT_EQ("ERROR: " + std::string(5119 - 7, 'x'), body[0]);
}

TEST_F(LogTest, TrailingNewlineIsNotDoubled) {
    ASSERT_EQ(0, Open("")) << err_;
    // A message ending in a newline gets no second one, so no empty line follows "one".
    LogPrintf("one\n");
    LogPrintf("two");
    EXPECT_THAT(Body(), ElementsAre("one", "two"));
}

TEST_F(LogTest, NoLogGoesToStandardErrorWithoutLevelTest) {
    testing::internal::CaptureStderr();
    // With no log open nothing is filtered: the level 6 text keeps its word, each line gets the
    // "#### No Log File opened: " prefix, and LogPrintf returns 0.
    EXPECT_EQ(0, LogPrintf("%l6 early %d", 7));
    EXPECT_EQ(0, LogPrintf("plain"));
    EXPECT_EQ("#### No Log File opened: TRACE: early 7\n#### No Log File opened: plain\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(LogTest, EqualizeLogVarsRaisesMaskAndDetails) {
    ASSERT_EQ(0, Open("Log_Levels=0\n")) << err_;
    // Log_Levels=0 drops level 5 at first.
    EXPECT_EQ(0, LogPrintf("%l5 before"));
    // 0x21 is 33, the bits of levels 0 and 5, so level 5 passes afterwards. Details 1 gives the
    // thread-id header seen on the next line.
    EqualizeLogVars(0x21, 1, false);
    EXPECT_EQ(1, LogPrintf("%l5 after"));
    char after[64];
    std::snprintf(after, sizeof after, "[%04d] DEBUG: after", static_cast<int>(::gettid()));
    // The notice EqualizeLogVars writes carries no header; the new details apply from the next
    // line on.
    EXPECT_THAT(Body(), ElementsAre("EqualizeLogVars: mask 33, details 1, verbose FALSE", after));
}

// ------------------------------------------------------- repetition hiding

TEST_F(LogTest, RepeatsHiddenWithDefaultsThenNoticeLine) {
    ASSERT_EQ(0, Open("")) << err_;
    // Each hidden repeat still returns 1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(1, LogPrintf("%l0 disk %s full", "D"));
    EXPECT_EQ(1, LogPrintf("different"));
    // With the defaults, the five equal messages leave one line. The next different message first
    // brings out the notice with count 5, then itself.
    EXPECT_THAT(Body(), ElementsAre("ERROR: disk D full", "INFO: Last message repeated 5 times", "different"));
}

TEST_F(LogTest, NothingHiddenWhenBothLimitsAreZero) {
    ASSERT_EQ(0, Open("Log_Max_Repeat_Hide=0\nLog_Max_Time_Hide=0\n")) << err_;
    // With both limits 0, every repeat is written.
    for (int i = 0; i < 5; ++i) LogPrintf("same");
    LogPrintf("different");
    EXPECT_THAT(Body(), ElementsAre("same", "same", "same", "same", "same", "different"));
}

TEST_F(LogTest, RepeatLimitWritesEveryNthWithNotice) {
    ASSERT_EQ(0, Open("Log_Max_Repeat_Hide=3\nLog_Max_Time_Hide=0\n")) << err_;
    // With a repeat limit of 3, seven equal calls give three lines with two notices of 3 between
    // them.
    for (int i = 0; i < 7; ++i) LogPrintf("same");
    EXPECT_THAT(Body(), ElementsAre("same", "INFO: Last message repeated 3 times", "same",
                                    "INFO: Last message repeated 3 times", "same"));
}

TEST_F(LogTest, TimeLimitWritesOnceTheWindowHasPassed) {
    ASSERT_EQ(0, Open("Log_Max_Repeat_Hide=0\nLog_Max_Time_Hide=1\n")) << err_;
    LogPrintf("same");
    LogPrintf("same");
    // The sleep passes the window of 1 set above, so the third equal message is written again,
    // after a notice counting 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LogPrintf("same");
    EXPECT_THAT(Body(), ElementsAre("same", "INFO: Last message repeated 2 times", "same"));
}

// ------------------------------------------------------------------ rotation

struct Numbered {
    // In ascending order; paths holds the file of each number in the same order.
    std::vector<unsigned> numbers;  // sorted
    std::vector<std::string> paths;
};

// Numbered files "<prefix>.NNNNN.log" of a directory.
Numbered numbered_files(const std::string& dir, const std::string& prefix) {
    Numbered out;
    // prefix goes into the regex unescaped. The callers pass module_pid, which holds no
    // metacharacters.
    std::regex re(prefix + R"(\.(\d{5})\.log)");
    for (const auto& e : fs::directory_iterator(dir)) {
        std::smatch m;
        std::string name = e.path().filename().string();
        if (std::regex_match(name, m, re)) out.numbers.push_back(static_cast<unsigned>(std::stoul(m[1])));
    }
    std::sort(out.numbers.begin(), out.numbers.end());
    for (unsigned n : out.numbers) {
        char num[16];
        // Rebuilt with five zero-padded digits, as the files are named.
        std::snprintf(num, sizeof num, ".%05u.log", n);
        out.paths.push_back(dir + "/" + prefix + num);
    }
    return out;
}

TEST_F(LogTest, RotationNumbersFilesAndLosesNoLine) {
    // Log_Size=1 rotates past 1024 bytes; Log_Max_Files=0 keeps every part.
    ASSERT_EQ(0, Open("Log_Size=1\nLog_Max_Files=0\n")) << err_;
    std::string pad(40, 'x');
    // Each line is 49 characters plus a newline, so 200 lines make about 10000 bytes, five parts
    // or more.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(1, LogPrintf("line %03d %s", i, pad.c_str()));
    std::string current = LogGetPath();
    // The file being written keeps the unnumbered name; rotated parts get .00001, .00002 and so
    // on.
    EXPECT_EQ(dir() + "/vuza_ftp_" + pid_text() + ".log", current);

    Numbered rotated = numbered_files(dir(), "vuza_ftp_" + pid_text());
    ASSERT_GE(rotated.numbers.size(), 5u);
    // Numbers start at 1 and have no gaps.
    for (size_t i = 0; i < rotated.numbers.size(); ++i) EXPECT_EQ(i + 1, rotated.numbers[i]);

    std::vector<std::string> all;
    std::vector<std::string> files = rotated.paths;
    files.push_back(current);
    for (const std::string& f : files) {
        std::string text = read_file(f);
        // Every part, rotated or current, starts with its own banner.
        EXPECT_EQ(0u, text.rfind("REDUDE Multiplexing\n", 0)) << f;
        if (f != current) {
            EXPECT_GT(text.size(), 1024u) << f;
            EXPECT_LT(text.size(), 1024u + 64u) << f;  // rotated right after the line that crossed
        }
        for (const std::string& l : BodyOf(f)) all.push_back(l);
    }
    // Read in number order and then the current file, all 200 lines come back in order, none lost
    // or doubled.
    ASSERT_EQ(200u, all.size());
    for (int i = 0; i < 200; ++i) {
        char want[80];
        std::snprintf(want, sizeof want, "line %03d %s", i, pad.c_str());
        EXPECT_EQ(want, all[static_cast<size_t>(i)]);
    }
}

TEST_F(LogTest, MaxFilesKeepsTheFirstAndTheNewest) {
    ASSERT_EQ(0, Open("Log_Size=1\nLog_Max_Files=4\n")) << err_;
    std::string pad(40, 'y');
    for (int i = 0; i < 200; ++i) LogPrintf("line %03d %s", i, pad.c_str());
    Numbered rotated = numbered_files(dir(), "vuza_ftp_" + pid_text());
    ASSERT_FALSE(rotated.numbers.empty());
    // n is the newest rotated number. At 5 or more, parts between the first and the two newest
    // existed and must have been deleted.
    unsigned n = rotated.numbers.back();
    ASSERT_GE(n, 5u);
    // The current file counts too: the first part and the two newest stay.
    EXPECT_EQ((std::vector<unsigned>{1, n - 1, n}), rotated.numbers);
}

TEST_F(LogTest, RotatedFilesCarryTheClosingName) {
    // Forty lines of 49 characters cross 1024 bytes at least once.
    ASSERT_EQ(0, Open("Log_Size=1\n")) << err_;
    LogSetAction("stor");
    LogSetSaveset("dir/ss");
    for (int i = 0; i < 40; ++i) LogPrintf("line %03d %040d", i, 0);
    // A rotated part is named after the action and saveset set at rotation, with "/" in the
    // saveset turned into "-". The current file keeps its plain name.
    EXPECT_TRUE(exists(dir() + "/vuza_ftp_stor_" + pid_text() + "_dir-ss.00001.log"));
    EXPECT_EQ(dir() + "/vuza_ftp_" + pid_text() + ".log", LogGetPath());
}

TEST_F(LogTest, FailedRotationRenameEndsFileLogging) {
    ASSERT_EQ(0, Open("Log_Size=1\n")) << err_;
    // With a saveset and no action, a rotated part is named <module>_<pid>_<saveset>.NNNNN.log.
    LogSetSaveset("s");
    // A directory in the way of the first numbered name.
    fs::create_directories(dir() + "/vuza_ftp_" + pid_text() + "_s.00001.log/x");
    std::string path = LogGetPath();
    testing::internal::CaptureStderr();
    int written = 0;
    while (LogGetPath()[0] && written < 100) written += LogPrintf("line %03d %040d", written, 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_STREQ("", LogGetPath());
    // The rename fails with EISDIR (21). This is reported on standard error and as the last line
    // of the file, which keeps its unnumbered name.
    EXPECT_THAT(err, HasSubstr("Renaming log file failed (21): Is a directory"));
    std::vector<std::string> body = BodyOf(path);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ("** Renaming log file failed (21): Is a directory", body.back());
    EXPECT_EQ(static_cast<size_t>(written) + 1, body.size());  // nothing lost before the end
    // Later messages go to standard error; close leaves the file as it is.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, LogPrintf("after"));
    CloseLog();
    EXPECT_EQ("#### No Log File opened: after\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(exists(path));
}

// Log_Max_Files counts the parts rotation wrote under their tagged names.
TEST_F(LogTest, MaxFilesDeletesTaggedParts) {
    // Log_Max_Files=3 with tagged part names: deletion has to find parts under both saveset tags.
    ASSERT_EQ(0, Open("Log_Size=1\nLog_Max_Files=3\n")) << err_;
    LogSetAction("stor");
    LogSetSaveset("host.full.cpio");
    std::string pad(40, 'z');
    for (int i = 0; i < 200; ++i) {
        if (i == 100) LogSetSaveset("host.incr.cpio");  // tags may change between rotations
        LogPrintf("line %03d %s", i, pad.c_str());
    }
    size_t numbered = 0;
    // Matches numbered parts of either saveset tag.
    std::regex re(R"(vuza_ftp_stor_\d+_host\.(full|incr)\.cpio\.(\d{5})\.log)");
    std::vector<unsigned> numbers;
    for (const auto& e : fs::directory_iterator(dir())) {
        std::smatch m;
        std::string name = e.path().filename().string();
        if (std::regex_match(name, m, re)) {
            ++numbered;
            numbers.push_back(static_cast<unsigned>(std::stoul(m[2])));
        }
    }
    std::sort(numbers.begin(), numbers.end());
    // Parts under both tags count together toward the limit.
    ASSERT_LE(numbered, 3u);
    ASSERT_EQ(2u, numbers.size());  // the first part and the newest, with the current file three
    EXPECT_EQ(1u, numbers[0]);
    // About 10 KB written in 1 KB parts brings the newest number to 10 or more.
    EXPECT_GE(numbers[1], 10u);
}

// A client's long saveset name never switches the log off: every name is
// shortened to fit, rotation goes on, and the close renames the log.
TEST_F(LogTest, LongSavesetNameKeepsLogging) {
    ASSERT_EQ(0, Open("Log_Size=1\nLog_Max_Files=0\n")) << err_;
    LogSetAction("stor");
    // 246 'n's plus ".cpio" make 251 characters, which with module, action, pid and part number
    // would pass 255.
    LogSetSaveset((std::string(246, 'n') + ".cpio").c_str());
    std::string pad(40, 'w');
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(1, LogPrintf("line %03d %s", i, pad.c_str())) << i;
    ASSERT_NE(std::string(LogGetPath()), "");
    CloseLog();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("failed")));
    size_t files = 0, lines = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
        std::string name = e.path().filename().string();
        // 255 bytes is the usual limit for a single file name.
        EXPECT_LE(name.size(), 255u);
        // A shortened name keeps leading n's, then '~' and eight hex digits, then the extension
        // and an optional part number.
        EXPECT_THAT(name, ::testing::MatchesRegex("vuza_ftp_stor_[0-9]+_n+~[0-9a-f]{8}\\.cpio(\\.[0-9]{5})?\\.log"))
            << name;
        ++files;
        // BodyOf strips the banner, and only lines starting with "line " are counted.
        for (const std::string& l : BodyOf(e.path().string()))
            if (l.rfind("line ", 0) == 0) ++lines;
    }
    EXPECT_GE(files, 5u);
    // All 100 lines are found across the parts and the renamed log.
    EXPECT_EQ(100u, lines);
}

// Integer settings that are present but empty read as 0, like atoi(""):
// no rotation, and with both limits 0 nothing is hidden.
TEST_F(LogTest, EmptyIntegerSettingsReadAsZero) {
    // Present but empty, the values read as 0: Log_Size 0 means no rotation, and both hide limits
    // 0 mean no hiding.
    ASSERT_EQ(0, Open("Log_Size=\nLog_Max_Repeat_Hide=\nLog_Max_Time_Hide=\n")) << err_;
    std::string pad(400, 'e');
    // 1000 equal lines of over 400 bytes, about 400 KB, are all written to one file.
    for (int i = 0; i < 1000; ++i) LogPrintf("same %s", pad.c_str());
    EXPECT_EQ(1000u, Body().size());
    EXPECT_EQ(dir() + "/vuza_ftp_" + pid_text() + ".log", LogGetPath());
    // One file in the directory: no numbered part was made.
    EXPECT_EQ(1u, static_cast<size_t>(std::distance(fs::directory_iterator(dir()), fs::directory_iterator())));
}

// -------------------------------------------------------------------- close

TEST_F(LogTest, CloseRenamesAfterActionSavesetAndComMode) {
    // Com mode puts "com_" before the action, and an empty or "NULL" action and saveset leave the
    // name unchanged. Each backslash and each run of slashes in the saveset becomes one "-". An
    // action is cut to its first 16 characters, "a_very_long_acti".
    struct Case {
        bool com;
        const char* action;
        const char* saveset;
        std::string name;
    } cases[] = {
        {false, "stor", "mysaveset", "vuza_ftp_stor_" + pid_text() + "_mysaveset.log"},
        {true, "stor", "mysaveset", "vuza_ftp_com_stor_" + pid_text() + "_mysaveset.log"},
        {false, "", "", "vuza_ftp_" + pid_text() + ".log"},
        {false, "NULL", "NULL", "vuza_ftp_" + pid_text() + ".log"},
        {false, "retr", "dir\\sub//x", "vuza_ftp_retr_" + pid_text() + "_dir-sub-x.log"},
        {false, "a_very_long_action_tag", "", "vuza_ftp_a_very_long_acti_" + pid_text() + ".log"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = "close" + std::to_string(n++);
        ASSERT_EQ(0, Open("", sub)) << err_;
        std::string path = LogGetPath();
        if (c.com) LogSetComMode();
        EXPECT_EQ(c.com, LogIsComMode());
        LogSetAction(c.action);
        LogSetSaveset(c.saveset);
        LogPrintf("work");
        testing::internal::CaptureStderr();
        CloseLog();
        std::string target = dir(sub) + "/" + c.name;
        // The rename is reported on standard error even when the name stays the same.
        EXPECT_EQ("rename [" + path + "] to [" + target + "] \n", testing::internal::GetCapturedStderr());
        EXPECT_STREQ("", LogGetPath());
        // The renamed file ends with the "CloseLog:" line the close writes.
        EXPECT_THAT(BodyOf(target), ElementsAre("work", "CloseLog:"));
        // When the names match, the file stays where it was.
        if (path != target) {
            EXPECT_FALSE(exists(path));
        }
        LogResetForTest();
    }
}

// host.full.cpio and host.incr.cpio under the same action count as one family, so the second close
// appends to the first family file instead of renaming.
TEST_F(LogTest, SecondCloseOfFamilyAppendsToFirstFile) {
    ASSERT_EQ(0, Open("")) << err_;
    LogSetAction("stor");
    LogSetSaveset("host.full.cpio");
    LogPrintf("first run");
    CloseLog();
    std::string first = dir() + "/vuza_ftp_stor_" + pid_text() + "_host.full.cpio.log";
    std::string first_text = read_file(first);
    // The first close renamed the log to its family name, ending with the CloseLog line.
    ASSERT_THAT(first_text, HasSubstr("first run\nCloseLog:\n"));

    // Same process, a later run of the same command for the same family.
    ASSERT_EQ(0, Open("")) << err_;
    // current is the unnumbered module_pid name of the second open.
    std::string current = LogGetPath();
    LogSetSaveset("host.incr.cpio");
    LogPrintf("second run");
    testing::internal::CaptureStderr();
    CloseLog();
    EXPECT_EQ("append [" + current + "] to [" + first + "] \n", testing::internal::GetCapturedStderr());

    std::string closing = dir() + "/vuza_ftp_stor_" + pid_text() + "_host.incr.cpio.log";
    EXPECT_FALSE(exists(closing));
    // Neither the second log nor a file under its closing name is left behind.
    EXPECT_FALSE(exists(current));
    std::string text = read_file(first);
    ASSERT_EQ(0u, text.rfind(first_text, 0));
    std::string added = text.substr(first_text.size());
    // The appended block begins with an empty line, then the closing name the log would have had
    // and a colon. The second log follows from its banner on.
    EXPECT_EQ(0u, added.rfind("\n\n" + closing + ":\nREDUDE Multiplexing\n", 0)) << added;
    EXPECT_THAT(added, HasSubstr("\nsecond run\nCloseLog:\n"));
    // 10 is the length of "CloseLog:\n": the file ends with the second log's closing line.
    EXPECT_EQ("CloseLog:\n", added.substr(added.size() - 10));
}

TEST_F(LogTest, NoAppendForDataExtensionOrOtherFamily) {
    ASSERT_EQ(0, Open("")) << err_;
    LogSetAction("stor");
    LogSetSaveset("host.cpio");
    CloseLog();
    std::string first = dir() + "/vuza_ftp_stor_" + pid_text() + "_host.cpio.log";
    std::string first_text = read_file(first);

    struct Case {
        const char* action;
        const char* saveset;
    } cases[] = {
        {"stor", "host.data"},                         // data files never append
        {"stor", "h*.cpio"},                           // a wildcard in a name matches only itself
        {"retr", "host.cpio"},                         // another command
        {"stor", "other.cpio"},  {"stor", "ho.cpio"},  // a shorter base that the first name contains
        {"stor", "host.backup"},                       // a long extension: no base, which once matched every log
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveset);
        ASSERT_EQ(0, Open("")) << err_;
        LogSetAction(c.action);
        LogSetSaveset(c.saveset);
        LogPrintf("run %s", c.saveset);
        testing::internal::CaptureStderr();
        CloseLog();
        // Each of these logs is renamed to its own closing name.
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rename ["));
        std::string own = dir() + "/vuza_ftp_" + c.action + "_" + pid_text() + "_" + c.saveset + ".log";
        EXPECT_THAT(read_file(own), HasSubstr("run " + std::string(c.saveset) + "\n"));
    }
    // None of them touched the first family file.
    EXPECT_EQ(first_text, read_file(first));
}

// Two workers closing into one family at the same moment: each log is
// appended whole, never mixed with the other.
TEST_F(LogTest, TwoProcessesAppendWholeLogsToOneFamily) {
    // Log_Size=10240 is 10 MB, far above each child's roughly 240 KB of lines, so no child
    // rotates.
    ASSERT_EQ(0, Open("Log_Size=10240\n")) << err_;
    LogSetAction("stor");
    LogSetSaveset("host.full.cpio");
    LogPrintf("first run");
    CloseLog();
    // This file carries the parent's pid while the children's logs carry their own, so family
    // membership does not depend on the pid.
    std::string first = dir() + "/vuza_ftp_stor_" + pid_text() + "_host.full.cpio.log";
    ASSERT_TRUE(exists(first));
    // Resetting leaves no log open in the children after fork, so their OpenLog really opens.
    LogResetForTest();

    constexpr int kLines = 4000;  // several append blocks each
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        // In the child, closing its copy of the pipe's write end lets its read see end of file
        // once the parent closes its own.
        if (pid == 0) {
            ::close(go[1]);
            char e[512];
            // Exit code 10 marks a failed OpenLog; the parent requires 0.
            if (OpenLog("vuza_ftp", false, e, sizeof e) != 0) ::_exit(10);
            LogSetAction("stor");
            LogSetSaveset(k == 0 ? "host.inc1.cpio" : "host.inc2.cpio");
            for (int i = 0; i < kLines; ++i) LogPrintf("child %d line %05d %040d", k, i, 0);
            char c;
            (void)!::read(go[0], &c, 1);  // both close at once
            // Standard error goes to /dev/null, so the close's rename or append report stays out
            // of the test output.
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            CloseLog();
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    ::close(go[0]);
    // The pause gives both children time to write and wait at the pipe. Closing the write end then
    // releases both reads together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(go[1]);
    for (pid_t p : kids) {
        int st = 0;
        ::waitpid(p, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The family file: the first run, then each child's log in one piece.
    std::vector<std::string> lines = split_lines(read_file(first));
    // current is the child whose block is being read and next its next expected line; seen counts
    // the lines read per child.
    int current = -1, next = 0, seen[2] = {0, 0};
    std::regex re(R"(child (\d) line (\d{5}) 0{40})");
    for (const std::string& l : lines) {
        std::smatch m;
        if (!std::regex_match(l, m, re)) continue;
        int k = std::stoi(m[1]);
        // A change of child must start a child not seen before, and only after the previous one
        // finished all its lines.
        if (k != current) {
            ASSERT_EQ(0, seen[k]) << "log of child " << k << " interrupted at line " << next;
            ASSERT_TRUE(current == -1 || next == kLines) << "log of child " << current << " cut at " << next;
            current = k;
            next = 0;
        }
        ASSERT_EQ(next, std::stoi(m[2]));
        ++next;
        seen[k] = next;
    }
    EXPECT_EQ(kLines, seen[0]);
    EXPECT_EQ(kLines, seen[1]);
}

// The append waits for the lock on the family file; one that does not come
// in time leaves the log under its own closing name, nothing lost.
TEST_F(LogTest, AppendWaitsForTheFamilyLock) {
    ASSERT_EQ(0, Open("")) << err_;
    LogSetAction("stor");
    LogSetSaveset("host.full.cpio");
    CloseLog();
    std::string first = dir() + "/vuza_ftp_stor_" + pid_text() + "_host.full.cpio.log";
    const std::string first_text = read_file(first);
    // No log is open in the parent, so each forked child opens its own.
    LogResetForTest();

    // The parent holds a lock on the family file while the child closes.
    int fd = ::open(first.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool released : {true, false}) {
        SCOPED_TRACE(released ? "lock released" : "lock kept");
        // The variable bounds the child's wait. 20000 ms outlasts the 500 ms hold, while 200 ms
        // runs out with the lock still held.
        ScopedEnv limit("KL_WAIT_LOG_APPEND_LOCK_MS", released ? "20000" : "200");
        ASSERT_EQ(0, plat_lock(fd, 0, 0, true, 0));
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            char e[512];
            if (OpenLog("vuza_ftp", false, e, sizeof e) != 0) ::_exit(10);
            LogSetAction("stor");
            LogSetSaveset("host.inc.cpio");
            LogPrintf("child run");
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            CloseLog();
            ::_exit(0);
        }
        std::string own = dir() + "/vuza_ftp_stor_" + std::to_string(pid) + "_host.inc.cpio.log";
        int st = 0;
        if (released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // After 500 ms the child must still be waiting, and the family file unchanged.
            EXPECT_EQ(0, ::waitpid(pid, &st, WNOHANG)) << "closed without waiting for the lock";
            EXPECT_EQ(first_text, read_file(first));
            ASSERT_EQ(0, plat_unlock(fd, 0, 0));
        }
        // Both cases wait for the child; in the released case the append happens once the lock is
        // gone.
        ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (released) {
            EXPECT_THAT(read_file(first), HasSubstr("\nchild run\nCloseLog:\n"));
            EXPECT_FALSE(exists(own));
        } else {
            // The wait ran out, so the log stays under its own closing name, with the child's pid.
            EXPECT_THAT(read_file(own), HasSubstr("\nchild run\nCloseLog:\n"));
            ASSERT_EQ(0, plat_unlock(fd, 0, 0));
        }
    }
    ::close(fd);
}

// -------------------------------------------------------------------- trace

TEST_F(LogTest, TracePrefixRules) {
    // Levels are Log_Levels digits as in LogPrintf, but trace writes its own words. %l3 comes out
    // as Trace, and %l4 and %l9 as Debug.
    struct Case {
        const char* levels;
        const char* format;
        const char* line;  // null: nothing written
    } cases[] = {
        {"0", "%l* star", nullptr},  // "%l* " tests bit 1
        {"1", "%l* star", "Trace: star"}, {"0", "%l0 err", "Error: err"},
        {"0", "%l1 warn", nullptr},       {"1", "%l1 warn", "Warning: warn"},
        {"02", "%l2 info", "Info: info"}, {"03", "%l3 deep", "Trace: deep"},
        {"4", "%l4 dbg", "Debug: dbg"},   {"9", "%l9 dbg", "Debug: dbg"},
        {"2", "plain", nullptr},  // unprefixed needs bit 3
        {"3", "plain", "plain"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.levels) + " " + c.format);
        // Each case opens in its own directory.
        ASSERT_EQ(0, Open(std::string("Log_Levels=") + c.levels + "\n", "trace" + std::to_string(n++))) << err_;
        trace(c.format);
        if (c.line) {
            EXPECT_THAT(Body(), ElementsAre(c.line));
        } else {
            EXPECT_TRUE(Body().empty());
        }
        LogResetForTest();
    }
}

TEST_F(LogTest, TraceFormatsArgumentsAndTraceLnTakesTextAsIs) {
    ASSERT_EQ(0, Open("Log_Levels=3\n")) << err_;
    trace("%l2 got %d of %s", 3, "four");
    // trace_ln takes no arguments and writes its text unchanged: no level word and no formatting,
    // even for %n.
    trace_ln("%l0 not a level %s %n");
    EXPECT_THAT(Body(), ElementsAre("Info: got 3 of four", "%l0 not a level %s %n"));
}

// ----------------------------------------------------------- error texts

TEST_F(LogTest, GetErrorTextCases) {
    // A text is returned whole only if the size fits it plus the NUL and is also at least the
    // message length plus 14; otherwise the fixed too-long text comes back. "WINSOCK: Connection
    // reset by peer." has 34 characters, so the rule asks 48, but the 49-character result needs
    // 50.
    struct Case {
        int code;
        size_t size;
        const char* text;
    } cases[] = {
        {10054, 512, "WINSOCK: Connection reset by peer. (0x2746,10054)"},
        {10054, 20, "STP: Error Message too long."},
        {10054, 47, "STP: Error Message too long."},  // text 34 + 14 needed
        {10060, 512, "WINSOCK: Connection timed out. (0x274c,10060)"},
        {10999, 512, "WINSOCK: Unknown error code. (0x2af7,10999)"},
        {0, 512, "NO ERROR: (0x0,0)"},
        {ENOENT, 512, "No such file or directory (0x2,2)"},
        {EACCES, 512, "Permission denied (0xd,13)"},
    };
    for (const Case& c : cases) {
        char buf[512];
        const char* got = GetErrorText(buf, c.size, c.code);
        EXPECT_STREQ(c.text, got) << c.code << " size " << c.size;
    }
    char buf[64];
    // The caller's buffer is what is returned.
    EXPECT_EQ(buf, GetErrorText(buf, sizeof buf, 10054));
    // The rule's room (text + 14) is too little for a five-digit code: such a
    // buffer gets the fixed text, never a code cut off.
    for (size_t size : {48u, 49u}) {
        char small[64];
        EXPECT_STREQ("STP: Error Message too long.", GetErrorText(small, size, 10054)) << size;
    }
    char exact[50];
    // 50 bytes fit the 49 characters and the NUL.
    EXPECT_STREQ("WINSOCK: Connection reset by peer. (0x2746,10054)", GetErrorText(exact, sizeof exact, 10054));
    // Short codes keep the rule as it is.
    char rule[39];  // "No such file or directory" 25 + 14
    // The full text has 33 characters, so here the rule's 25 + 14 = 39 is the limit, and 38 bytes
    // get the fixed text.
    EXPECT_STREQ("No such file or directory (0x2,2)", GetErrorText(rule, sizeof rule, ENOENT));
    EXPECT_STREQ("STP: Error Message too long.", GetErrorText(rule, sizeof rule - 1, ENOENT));
}

TEST_F(LogTest, GetErrorTextLogsWhatItReturns) {
    // Log_Levels=6 lets the INFO line through.
    ASSERT_EQ(0, Open("Log_Levels=6\n")) << err_;
    char buf[16];
    // 16 bytes is short for both codes. 10054 needs 50, and 0 needs 9 + 14 = 23, since "NO ERROR:"
    // is 9 characters, which is more than its 17-character result plus NUL.
    GetErrorText(buf, sizeof buf, 10054);
    // With no buffer, the text goes into one of its own, as the log shows.
    const char* local = GetErrorText(nullptr, 0, 10061);
    EXPECT_STREQ("WINSOCK: Connection refused. (0x274d,10061)", local);
    GetErrorText(buf, sizeof buf, 0);
    EXPECT_THAT(Body(),
                ElementsAre("GetErrorText:: Buffer size too small 16 < 50", "GetErrorText:: Use local buffer []",
                            "INFO: GetErrorText:: got [WINSOCK: Connection refused. (0x274d,10061)]",
                            "GetErrorText:: Buffer size too small 16 < 23"));
}

// ------------------------------------------------------ event log, bridge

TEST_F(LogTest, SyslogLevelsAndTextLimit) {
    struct Case {
        int level;
        const char* type;
    } cases[] = {{0, "INFORMATION"}, {1, "WARNING"}, {2, "ERROR"}, {3, "ERROR"}, {7, "ERROR"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        cm_syslog(c.level, 99, 2005, ("event " + std::to_string(c.level)).c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.level == 7 ? "FATAL: unexpected state: 7\n" : "", err);
        EXPECT_THAT(EventLog(),
                    HasSubstr(std::string(" Vurezarud ") + c.type + " 2005 event " + std::to_string(c.level) + "\n"));
    }
    // 600 characters are cut to 511 in the event line.
    cm_syslog(2, 0, 2005, std::string(600, 'z').c_str());
    EXPECT_THAT(EventLog(), HasSubstr(" 2005 " + std::string(511, 'z') + "\n"));
}

TEST_F(LogTest, BridgeKinds) {
    // Log_Levels=5 lets DEBUG, level 5, through.
    ASSERT_EQ(0, Open("Log_Levels=5\n")) << err_;
    struct Case {
        int kind;
        const char* line;
    } cases[] = {{-1, "DEBUG: t"}, {0, "INFO: t"}, {1, "ERROR: t"}, {2, "EMERGENCY: t"}, {3, " t"}, {-7, " t"}};
    for (const Case& c : cases) {
        LogPrintf("-- %d", c.kind);  // keeps equal lines apart
        cm_log_bridge(c.kind, "t");
    }
    cm_log_bridge(1, "100% %s %n done");  // never read as a format
    std::vector<std::string> got;
    for (const std::string& l : Body())
        if (l.rfind("-- ", 0) != 0) got.push_back(l);
    EXPECT_THAT(got,
                ElementsAre("DEBUG: t", "INFO: t", "ERROR: t", "EMERGENCY: t", " t", " t", "ERROR: 100% %s %n done"));
}

// -------------------------------------------------------------- threads

TEST_F(LogTest, ConcurrentWritersAcrossRotationsKeepWholeLines) {
    // Log_Size=4 rotates every 4096 bytes, and nothing is hidden or deleted, so every line must be
    // found.
    ASSERT_EQ(0, Open("Log_Size=4\nLog_Max_Files=0\nLog_Max_Repeat_Hide=0\nLog_Max_Time_Hide=0\n")) << err_;
    // 1600 lines of 57 bytes, about 91 KB, make some twenty parts.
    constexpr int kThreads = 4, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // The action changes while writing goes on, so parts carry stor_, retr_ or no
                // action tag.
                if (i % 50 == 0) LogSetAction(t % 2 ? "stor" : "retr");
                LogPrintf("%l0 thread %d line %04d %030d", t, i, 0);
            }
        });
    for (auto& th : threads) th.join();
    CloseLog();

    std::vector<int> next(kThreads, 0);
    int total = 0;
    std::regex re(R"(ERROR: thread (\d) line (\d{4}) 0{30})");
    // Order the files: numbered parts by number, then the closed one.
    std::vector<std::pair<unsigned, std::string>> parts;
    // Matches numbered parts under any of the three tags; the one unnumbered file is the closed
    // log.
    std::regex num(R"(vuza_ftp_(?:stor_|retr_)?\d+\.(\d{5})\.log)");
    std::string last;
    for (const auto& e : fs::directory_iterator(dir())) {
        std::string name = e.path().filename().string();
        std::smatch m;
        if (std::regex_match(name, m, num))
            parts.emplace_back(static_cast<unsigned>(std::stoul(m[1])), e.path().string());
        else
            last = e.path().string();
    }
    std::sort(parts.begin(), parts.end());
    ASSERT_GE(parts.size(), 3u);
    // The closed log is read last, and its key sorts after any part number.
    parts.emplace_back(~0u, last);
    for (const auto& p : parts)
        for (const std::string& l : BodyOf(p.second)) {
            // The closing line sits in the last file and is not a thread line.
            if (l == "CloseLog:") continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, re)) << p.second << ": " << l;
            int t = std::stoi(m[1]);
            // Each thread's lines must follow in order across the parts, with no gap and no line
            // split or merged.
            EXPECT_EQ(next[static_cast<size_t>(t)], std::stoi(m[2]));
            next[static_cast<size_t>(t)] = std::stoi(m[2]) + 1;
            ++total;
        }
    EXPECT_EQ(kThreads * kLines, total);
}

}  // namespace
