// LIST on a media-server device: the saveset-list argument, the media
// directory of the virtual tape library, and a list file rebuilt from the
// tape (and from a path store) after a backup of a real GNU cpio archive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysers/mtf_writer.h"
#include "analysers/test_cpio_util.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/sysutil.h"
#include "datastore/ds_test_support.h"
#include "media/listing.h"
#include "media/media.h"
#include "media/restore.h"
#include "media_ds_fixture.h"
#include "stor_client.h"
#include "support/test_support.h"

namespace {

using kltest::simctl;

namespace fs = std::filesystem;

TEST(IsSavesetSpec, TheSevenItemsOfTheScanForm) {
    struct {
        const char* text;
        bool want;
    } cases[] = {
        {"ss1@host:0:x:LT000017:3:cpio", true},
        {"ss1@host:0:x:LT000017:3:cpio:more:fields", true},
        {"a:b@q:1:x:L:2:f", true},            // the name may hold ':' (the parse refuses it)
        {"ss1@host: -5:x:L:+3:junk", true},   // numbers as %d reads them
        {"ss1@host:12a:x:L:3:cpio", false},   // the number stops before 'a'
        {"ss1@host:0:x:LT000017:3:", false},  // no format
        {"ss1@host:0:x:LT000017:3", false},
        {"ss1@host:0::LT000017:3:cpio", false},  // an empty field
        {"ss1host:0:x:LT000017:3:cpio", false},  // no '@'
        {"@host:0:x:L:3:cpio", false},           // no name
        {"ss1@:0:x:L:3:cpio", false},            // no qualifier
        {"ss1@host:0:x:L:x3:cpio", false},
        {"ss1@host:-:x:L:3:cpio", false},
        {"KMS", false},
        {"", false},
        {" ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSavesetSpec(c.text), c.want) << c.text;
        // The same answer as the C library's scan with room for every item.
        const size_t n = std::strlen(c.text) + 1;
        std::vector<char> a(n), b(n), d(n), e(n), f(n);
        int i1 = 0, i2 = 0;
        const bool scanned = sscanf(c.text, "%[^@]@%[^:]:%d:%[^:]:%[^:]:%d:%[^:]", a.data(), b.data(), &i1, d.data(),
                                    e.data(), &i2, f.data()) == 7;
        EXPECT_EQ(IsSavesetSpec(c.text), scanned) << c.text;
    }
    EXPECT_FALSE(IsSavesetSpec(nullptr));
}

TEST(SavesetArg, FieldsOfAGoodArgument) {
    struct {
        const char* arg;
        const char* name;
        const char* label;
        uint32_t tape, segment;
        int interp;
    } cases[] = {
        {"ss1@host:0:x:LTO000123:3:cpio", "ss1@host", "LTO000123", 123, 3, RESTO_INTERP_CPIO},
        {"ss1@host:977:x:LT000017:0:mtf", "ss1@host", "LT000017", 17, 0, RESTO_INTERP_MTF},
        {"ss1@h:0:x:12:4294967295:SIDF", "ss1@h", "12", 12, 4294967295u, RESTO_INTERP_SIDF},  // short label taken whole
        {"a b@c:0:x:999999:1:plain:extra", "a b@c", "999999", 999999, 1, RESTO_INTERP_PLAIN},
    };
    for (const auto& c : cases) {
        SavesetArg s;
        char msg[1024] = "";
        ASSERT_EQ(vuza_parse_saveset_arg(c.arg, &s, msg, sizeof msg), 0) << c.arg << ": " << msg;
        EXPECT_STREQ(s.name, c.name) << c.arg;
        EXPECT_STREQ(s.label, c.label) << c.arg;
        EXPECT_EQ(s.tape_id, c.tape) << c.arg;
        EXPECT_EQ(s.start_segment, c.segment) << c.arg;
        EXPECT_EQ(s.interp, c.interp) << c.arg;
    }
}

TEST(SavesetArg, EveryCheckGivesItsMessage) {
    const std::string long_name(300, 'n'), long_label(200, '1'), huge(5000, '7');
    struct {
        std::string arg;
        std::string msg;
    } cases[] = {
        {"ss1@host:0:x:LT000017:3", "Could not parse saveset names: ss1@host:0:x:LT000017:3"},
        {"", "Could not parse saveset names: "},
        {"ss1@host:0:x:LT000017:3:" + huge,
         "Could not parse saveset names: ss1@host:0:x:LT000017:3:" + std::string(256 - 24, '7')},  // cut in the message
        {":0:x:LT000017:3:cpio", "Invalid saveset name []"},
        {"../x@h:0:x:LT000017:3:cpio", "Invalid saveset name [../x@h]"},
        {"d\\x@h:0:x:LT000017:3:cpio", "Invalid saveset name [d\\x@h]"},
        {"..:0:x:LT000017:3:cpio", "Invalid saveset name [..]"},
        {long_name + "@h:0:x:LT000017:3:cpio", "Invalid saveset name [" + std::string(256, 'n') + "]"},
        {"ss1@host:-5:x:LT000017:3:cpio", "Incorrect saveset offset not number: -5"},
        {"ss1@host: 5:x:LT000017:3:cpio", "Incorrect saveset offset not number:  5"},
        {"ss1@host::x:LT000017:3:cpio", "Incorrect saveset offset not number: "},
        {"ss1@host:" + std::string(30, '1') + ":x:L1:3:cpio",
         "Incorrect saveset offset not number: " + std::string(30, '1')},
        {"ss1@host:0:x:AB12:3:cpio", "Incorrect Tape Id format: AB12"},
        {"ss1@host:0:x:LTO00017:3:cpio", "Incorrect Tape Id format: LTO00017"},  // six, not five, digits
        {"ss1@host:0:x::3:cpio", "Incorrect Tape Id format: "},
        {"ss1@host:0:x:" + long_label + ":3:cpio", "Incorrect Tape Id format: " + long_label},
        {"ss1@host:0:x:LT000017:+3:cpio", "Incorrect Start Segment format: +3"},
        {"ss1@host:0:x:LT000017:4294967296:cpio", "Incorrect Start Segment format: 4294967296"},
        {"ss1@host:0:x:LT000017:99999999999999999999:cpio", "Incorrect Start Segment format: 99999999999999999999"},
        {"ss1@host:0:x:LT000017:3:tar", "Unknown interpreter [tar]"},
        {"ss1@host:0:x:LT000017:3:", "Unknown interpreter []"},
        {"ss1@host:0:x:LT000017:3:none", "Unknown interpreter [none]"},
    };
    for (const auto& c : cases) {
        SavesetArg s;
        char msg[1024] = "";
        EXPECT_EQ(vuza_parse_saveset_arg(c.arg.c_str(), &s, msg, sizeof msg), -1) << c.arg;
        EXPECT_EQ(msg, c.msg) << c.arg;
    }
    // A small message buffer is filled to its end, never past it.
    char small[16];
    std::memset(small, 'Z', sizeof small);
    SavesetArg s;
    EXPECT_EQ(vuza_parse_saveset_arg("ss1@host:0:x:AB12:3:cpio", &s, small, 12), -1);
    EXPECT_STREQ(small, "Incorrect T");
    EXPECT_EQ(small[12], 'Z');
}

// A GNU cpio archive of a few files below `base`, one name with a blank and
// one with a newline (escaped in the list line).
std::string gnu_cpio_archive(const std::string& base) {
    const std::string src = base + "/src";
    fs::create_directories(src + "/sub");
    const char* names[] = {"sub", "sub/a.txt", "b with blank", "c\nnewline", "d.bin"};
    std::string zlist;  // cpio -0 takes names ended by NUL, so one may hold a newline
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            std::string c;
            for (int k = 0; k < 7000 * i + 13; ++k) c.push_back(static_cast<char>('A' + (k * (i + 3)) % 26));
            kltest::write_file(src + "/" + names[i], c);
        }
        zlist += std::string(names[i]) + '\0';
    }
    kltest::write_file(base + "/names", zlist);
    EXPECT_EQ(kltest::run_program({"cpio", "-o", "-0", "-H", "newc"}, src, base + "/names", base + "/arch"), 0);
    return kltest::read_file(base + "/arch");
}

// A virtual tape library with one drive and a tape whose label ends in six
// digits, logged in as after CWD KMS; the list directory is set.
class ListingVtl : public ::testing::Test {
protected:
    kltest::TempDir dir;
    kltest::ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    kltest::ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    static constexpr uint32_t bs = 4096;
    int ctl[2] = {-1, -1}, dat[2] = {-1, -1};
    VUZA_THREAD_INFO ti{};
    std::string lisdir;
    std::string last_control;  // what the last call sent on the control connection

    void SetUp() override {
        kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=0\n");
        lisdir = dir.file("lis/");
        ASSERT_NO_FATAL_FAILURE(kltest::start_vtl_session({"LT000017"}, bs, lisdir));
        fresh_connections();
    }
    void TearDown() override {
        for (int fd : {ctl[0], ctl[1], dat[0], dat[1]})
            if (fd >= 0) close(fd);
        BCK_MESSAGE out{};
        logout_from_KMS_i(&out);
        kms_unload_library();
    }
    void fresh_connections() {
        for (int fd : {ctl[0], ctl[1], dat[0], dat[1]})
            if (fd >= 0) close(fd);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
        ti.control_socket = ctl[0];
        ti.data_socket = dat[0];
    }
    // Runs `f` while a thread drains the data connection; what came in *got.
    template <class F>
    int with_reader(F f, std::string* got) {
        std::string received;
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = read(dat[1], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
        });
        int r = f();
        shutdown(dat[0], SHUT_WR);
        reader.join();
        *got = received;
        last_control = control_text();
        fresh_connections();
        return r;
    }
    int list_dir(std::string* got) {
        return with_reader([&] { return ListMediaDirectory(&ti); }, got);
    }
    int list_saveset(const std::string& arg, std::string* got, std::string* msg) {
        char text[1024] = "";
        int r = with_reader([&] { return vuza_list_saveset(&ti, arg.c_str(), text, sizeof text); }, got);
        *msg = text;
        return r;
    }
    std::string control_text() {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = recv(ctl[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // Backs `stream` up as saveset `name` with interpreter `interp` to
    // LT000017; the list file the backup wrote.
    std::string backup(const std::string& name, const char* interp, const std::string& stream) {
        std::string reply;
        VUZA_THREAD_INFO sti{};
        EXPECT_EQ(kltest::run_stor(&sti, name + ":info:" + interp + ":17:LT000017:64",
                                   kltest::Bytes(stream.begin(), stream.end()), &reply),
                  0)
            << reply;
        return kltest::read_file(lisdir + name + ".lis");
    }
    // Stores `arch` (cpio) as `name` on LT000017, which takes `capacity`
    // blocks, so that the backup goes on to LT000018 (the operator answering),
    // then lists it again from the first tape. The backup's list file and
    // the one made again; the segment file made again must be the backup's.
    struct TwoTapes {
        std::string backup_lis, lis;
    };
    TwoTapes backup_and_list_over_two_tapes(const std::string& name, const std::string& arch, int capacity) {
        kltest::ScopedEnv poll{"KL_WAIT_KMS_EOM_POLL_MS", "10"};
        TwoTapes out;
        EXPECT_EQ(simctl({"add-tape", "LT000018", std::to_string(bs)}), 0);
        EXPECT_EQ(simctl({"set-tape", "LT000017", "capacity=" + std::to_string(capacity)}), 0);
        pid_t p1 = kltest::start_operator(dir.file("op1.out"), {"LT000018", "CONTINUE"});
        std::string reply;
        VUZA_THREAD_INFO sti{};
        const int stored =
            kltest::run_stor(&sti, name + ":info:cpio:17:LT000017:64", kltest::Bytes(arch.begin(), arch.end()), &reply);
        int st = 0;
        waitpid(p1, &st, 0);
        EXPECT_EQ(stored, 0) << reply;
        out.backup_lis = kltest::read_file(lisdir + name + ".lis");
        const std::string backup_dat = kltest::read_file(lisdir + name + ".dat");
        EXPECT_NE(backup_dat.find(":LT000018:"), std::string::npos) << backup_dat;
        unsigned seg = 0;
        EXPECT_EQ(sscanf(backup_dat.c_str(), "SAVESET: %*s TAPEID: %*u SEGMENT: %u", &seg), 1) << backup_dat;
        if (::testing::Test::HasFailure()) return out;

        EXPECT_EQ(simctl({"load", "Tape0", "LT000017"}), 0);
        pid_t p2 = kltest::start_operator(dir.file("op2.out"), {"CONTINUE"});
        std::string got, msg;
        const int r = list_saveset(name + ":0:x:LT000017:" + std::to_string(seg) + ":cpio", &got, &msg);
        waitpid(p2, &st, 0);
        EXPECT_EQ(r, 0) << msg;
        out.lis = kltest::read_file(lisdir + name + ".lis");
        EXPECT_EQ(kltest::read_file(lisdir + name + ".dat"), backup_dat);
        return out;
    }
    // Writes `blocks` blocks straight to the library as saveset `name`.
    void put(const char* name, int blocks) {
        BCK_MESSAGE om{};
        cm_copy_field(om.SavesetName, name);
        om.OpenMode = KMS_OPEN_WRITE;
        ASSERT_EQ(kms_sw_open_saveset(&om), 0) << om.ReplyMsg;
        for (int i = 0; i < blocks; ++i) {
            std::vector<unsigned char> b(bs, static_cast<unsigned char>('a' + i));
            BCK_MESSAGE w{};
            w.Buffer = b.data();
            kms_sw_write_block(&w);
        }
        BCK_MESSAGE cm{};
        ASSERT_EQ(kms_sw_close_saveset(&cm), 0);
    }
};

// Splits a list file into its item lines (those starting with a quote).
std::vector<std::string> items_of(const std::string& lis) {
    std::vector<std::string> out;
    std::istringstream in(lis);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '"') out.push_back(line);
    return out;
}

// The member lines of a list file: all but the tape and total lines.
std::vector<std::string> members_of(const std::string& lis) {
    std::vector<std::string> out;
    std::istringstream in(lis);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.rfind("Tape ID: ", 0) != 0 && line.rfind("Total: ", 0) != 0) out.push_back(line);
    return out;
}

std::string line_starting(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(ListingVtl, MediaDirectoryLinesEndAtTheEndOfTape) {
    put("first", 3);
    put("second", 1);
    std::string got;
    ASSERT_EQ(list_dir(&got), 0);
    EXPECT_EQ(got,
              "TAPE:17 SEG:1 NAME:first INFO:part=0 blocks=3 state=closed TYPE:0\r\n"
              "TAPE:17 SEG:2 NAME:second INFO:part=0 blocks=1 state=closed TYPE:0\r\n"
              "KMS DIR: END OF TAPE\r\n");
}

TEST_F(ListingVtl, MediaDirectoryEndingInAFilemarkSendsItOnceAsTheLastLine) {
    put("first", 1);
    put("second", 1);
    ASSERT_EQ(simctl({"set-tape", "LT000017", "dir_filemark_after=1"}), 0);
    std::string got;
    ASSERT_EQ(list_dir(&got), 0);
    EXPECT_EQ(got, "TAPE:17 SEG:1 NAME:first INFO:part=0 blocks=1 state=closed TYPE:0\r\nKMS DIR: FILEMARK\r\n");
}

TEST_F(ListingVtl, MediaDirectoryFailures) {
    // No tape in the drive: the open fails, its message is the only line.
    ASSERT_EQ(simctl({"unload", "Tape0"}), 0);
    std::string got;
    EXPECT_EQ(list_dir(&got), 0);
    EXPECT_EQ(got.rfind("KMS DIR: FAILURE: ", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;

    // A client that has gone: the send fails, the directory is closed.
    ASSERT_EQ(simctl({"load", "Tape0", "LT000017"}), 0);
    put("first", 1);
    close(dat[1]);
    dat[1] = -1;
    EXPECT_EQ(ListMediaDirectory(&ti), -1);
    ti.data_socket = -1;
    EXPECT_EQ(ListMediaDirectory(&ti), -1);  // no data connection
}

TEST_F(ListingVtl, ListRecreatedAfterABackupOfAGnuCpioArchive) {
    const std::string arch = gnu_cpio_archive(dir.file("cpio"));
    const std::string backup_lis = backup("rt@host", "cpio", arch);
    ASSERT_FALSE(HasFailure());
    const std::string backup_dat = kltest::read_file(lisdir + "rt@host.dat");
    unsigned seg = 0;
    ASSERT_EQ(sscanf(backup_dat.c_str(), "SAVESET: %*s TAPEID: %*u SEGMENT: %u", &seg), 1) << backup_dat;
    ASSERT_EQ(items_of(backup_lis).size(), 5u) << backup_lis;
    fs::remove(lisdir + "rt@host.lis");
    fs::remove(lisdir + "rt@host.dat");

    std::string got, msg;
    ASSERT_EQ(list_saveset("rt@host:0:x:LT000017:" + std::to_string(seg) + ":cpio", &got, &msg), 0) << msg;
    EXPECT_EQ(msg, "LIS file is recreated successfully: " + lisdir + "rt@host.lis");
    EXPECT_EQ(got, msg + "\r\n");  // the only text on the data connection
    EXPECT_EQ(last_control, "");

    const std::string lis = kltest::read_file(lisdir + "rt@host.lis");
    // The item lines are those of the backup, byte for byte (the escaped
    // newline name included); the segment file is the backup's.
    EXPECT_EQ(items_of(lis), items_of(backup_lis));
    EXPECT_EQ(members_of(lis), members_of(backup_lis));
    EXPECT_NE(lis.find("\"c\\012newline\""), std::string::npos) << lis;
    EXPECT_EQ(kltest::read_file(lisdir + "rt@host.dat"), backup_dat);
    EXPECT_EQ(lis.rfind("\nTape ID: 17, Tape Label: LT000017\n", 0), 0u) << lis;
    // The totals agree with the backup's summary line.
    const std::string total = line_starting(lis, "Total: ");
    EXPECT_EQ(total.rfind("Total: " + std::to_string(arch.size()) + ", Last File Offset: ", 0), 0u) << total;
    EXPECT_EQ(line_starting(backup_lis, "Total: ").rfind(total + ", Throughput: ", 0), 0u)
        << total << "\n"
        << line_starting(backup_lis, "Total: ");
    EXPECT_EQ(lis.back(), '\n');
    for (const auto& e : fs::directory_iterator(lisdir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ListingVtl, AFailedReadKeepsTheBackupsListFile) {
    const std::string arch = gnu_cpio_archive(dir.file("cpio"));
    const std::string backup_lis = backup("rt@host", "cpio", arch);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(simctl({"set-tape", "LT000017", "read_error_at=1:3"}), 0);
    std::string got, msg;
    EXPECT_EQ(list_saveset("rt@host:0:x:LT000017:1:cpio", &got, &msg), -1);
    EXPECT_EQ(msg, "failed to read: 1016: Failed to read block from tape.");
    EXPECT_EQ(got, "");
    EXPECT_EQ(kltest::read_file(lisdir + "rt@host.lis"), backup_lis);
    for (const auto& e : fs::directory_iterator(lisdir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    // The saveset was closed: the next open of the tape works.
    ASSERT_EQ(simctl({"set-tape", "LT000017", "read_error_at=0:0"}), 0);
    EXPECT_EQ(list_saveset("rt@host:0:x:LT000017:1:cpio", &got, &msg), 0) << msg;
}

TEST_F(ListingVtl, FailuresBeforeTheRead) {
    put("ss", 2);
    std::string got, msg;
    // A malformed argument touches nothing.
    EXPECT_EQ(list_saveset("ss@h:0:x:AB12:1:cpio", &got, &msg), -1);
    EXPECT_EQ(msg, "Incorrect Tape Id format: AB12");
    // No such saveset on the tape.
    EXPECT_EQ(list_saveset("nope@h:0:x:LT000017:1:cpio", &got, &msg), -1);
    EXPECT_EQ(msg.rfind("Open saveset failed: 1045: System error. Saveset nope@h not found", 0), 0u) << msg;
    // No list directory.
    char none[512] = "";  // vuda answers in the buffer
    vuda('d', "gv_rw_kmslis", none);
    EXPECT_EQ(list_saveset("ss:0:x:LT000017:1:plain", &got, &msg), -1);
    EXPECT_EQ(msg.rfind("failed to read ini: ", 0), 0u) << msg;
    // A list directory that cannot be written.
    char bad[512] = "/nonexistent/dir/";
    vuda('w', "gv_rw_kmslis", bad);
    EXPECT_EQ(list_saveset("ss:0:x:LT000017:1:plain", &got, &msg), -1);
    EXPECT_EQ(msg.rfind("open file failed: /nonexistent/dir/ss.lis", 0), 0u) << msg;
    // Without a media-server login the label is asked for and cannot be had.
    BCK_MESSAGE out{};
    logout_from_KMS_i(&out);
    EXPECT_EQ(list_saveset("ss@h:0:x:LT000017:1:cpio", &got, &msg), -1);
    EXPECT_EQ(msg, "get_label_from_KMS() failed");
    EXPECT_EQ(got, "");
}

// An MTF data set: the last member's end offset comes at the end of the
// read (the delayed offset), as at the end of the backup.
TEST_F(ListingVtl, ListRecreatedAfterABackupOfAnMtfDataSet) {
    mtfw::Writer w;
    w.tape(1024);
    w.sset("Nightly");
    w.volb("C:", "System", "HOST1");
    w.dirb("");
    w.file("boot.ini", 0, {mtfw::stream("STAN", 100)});
    w.dirb("Windows/System32/");
    w.file("kernel32.dll", 0, {mtfw::stream("STAN", 9001)});
    w.file("big.bin", 0, {mtfw::stream("STAN", 30000)});
    w.file("last.txt", 0, {mtfw::stream("STAN", 5)});
    w.eset();
    const mtfw::Bytes& set = w.bytes();
    const std::string backup_lis = backup("mt@host", "mtf", std::string(set.begin(), set.end()));
    ASSERT_FALSE(HasFailure());
    const std::string backup_dat = kltest::read_file(lisdir + "mt@host.dat");
    ASSERT_GE(members_of(backup_lis).size(), 4u) << backup_lis;
    unsigned seg = 0;
    ASSERT_EQ(sscanf(backup_dat.c_str(), "SAVESET: %*s TAPEID: %*u SEGMENT: %u", &seg), 1) << backup_dat;
    std::string got, msg;
    ASSERT_EQ(list_saveset("mt@host:0:x:LT000017:" + std::to_string(seg) + ":mtf", &got, &msg), 0) << msg;
    const std::string lis = kltest::read_file(lisdir + "mt@host.lis");
    EXPECT_EQ(members_of(lis), members_of(backup_lis)) << lis << "\n----\n" << backup_lis;
    EXPECT_EQ(kltest::read_file(lisdir + "mt@host.dat"), backup_dat);
    EXPECT_EQ(line_starting(backup_lis, "Total: ").rfind(line_starting(lis, "Total: ") + ", Throughput: ", 0), 0u)
        << lis;
}

// A saveset over two tapes: the read meets the end of media, the operator
// answers, and the tape and segment change lands in the list and segment
// files as at the backup.
TEST_F(ListingVtl, ListOverTwoTapesRecordsTheTapeChange) {
    const TwoTapes t = backup_and_list_over_two_tapes("two@h", gnu_cpio_archive(dir.file("cpio")), 8);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(items_of(t.lis), items_of(t.backup_lis));
    EXPECT_NE(t.lis.find("\nTape ID: 18, Tape Label: LT000018\n"), std::string::npos) << t.lis;
}

// A listing sends nothing until its end, so it must look at the control
// connection itself: ABOR sent while a big saveset is being read ends the
// read there (the 426 path), a client gone ends it too; the list files of
// before stay, no temporary file is left and the saveset is closed.
TEST_F(ListingVtl, AborOrAVanishedClientEndsTheListingOfABigSaveset) {
    put("big", 16384);  // 64 MiB of 4 KiB blocks
    kltest::write_file(lisdir + "big.lis", "old list\n");
    const std::string arg = "big:0:x:LT000017:1:plain";
    const std::string tmp = lisdir + "big.dat." + std::to_string(getpid()) + ".tmp";

    // ABOR once the read has begun (its segment file exists).
    std::thread abor([&] {
        for (int i = 0; i < 20000 && !fs::exists(tmp); ++i) usleep(100);
        ASSERT_EQ(write(ctl[1], "ABOR\r\n", 6), 6);
    });
    std::string got, msg;
    const int r = list_saveset(arg, &got, &msg);
    abor.join();
    EXPECT_EQ(r, VUZA_XFER_ABORTED) << msg;
    EXPECT_EQ(msg, "failed to read: Transfer aborted by the client");
    EXPECT_EQ(got, "");

    // The client closed its control connection before the read.
    close(ctl[1]);
    ctl[1] = -1;
    EXPECT_EQ(list_saveset(arg, &got, &msg), -1);
    EXPECT_EQ(msg, "failed to read: Control connection closed");

    EXPECT_EQ(kltest::read_file(lisdir + "big.lis"), "old list\n");
    for (const auto& e : fs::directory_iterator(lisdir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    // Closed each time: a listing left alone reads the whole saveset.
    ASSERT_EQ(list_saveset(arg, &got, &msg), 0) << msg;
    EXPECT_NE(kltest::read_file(lisdir + "big.lis").find("Total: " + std::to_string(16384ull * (bs - BL_OFF))),
              std::string::npos);
}

// A GNU cpio archive of nine members, made under dir: compressible text
// of growing size, one incompressible member and a name with a blank.
std::string compressible_archive(const kltest::TempDir& dir) {
    const std::string src = dir.file("gz/src");
    fs::create_directories(src);
    std::string zlist;
    uint32_t x = 12345;
    for (int i = 0; i < 9; ++i) {
        std::string c;
        if (i == 4) {
            for (int k = 0; k < 300000; ++k) c.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
        } else {
            for (int k = 0; c.size() < 60000u + 45000u * i; ++k)
                c += "file " + std::to_string(i) + " line " + std::to_string(k) + " of compressible text\n";
        }
        std::string name = "m";
        name += std::to_string(i);
        if (i == 2) name += " with blank";
        kltest::write_file(src + "/" + name, c);
        zlist += name + '\0';
    }
    kltest::write_file(dir.file("gz/names"), zlist);
    EXPECT_EQ(kltest::run_program({"cpio", "-o", "-0", "-H", "newc"}, src, dir.file("gz/names"), dir.file("gz/arch")),
              0);
    return kltest::read_file(dir.file("gz/arch"));
}

// A compressed backup: the listing inflates the stream as a restore does,
// and each item line carries the same stream and compressed offsets
// ("a_b") as the backup's, at the fast (ISA-L) and the zlib levels. The
// members are large enough that the stream spans several of the backup's
// compression pieces and many medium blocks; one is incompressible.
TEST_F(ListingVtl, ListRecreatedAfterACompressedBackup) {
    const std::string arch = compressible_archive(dir);
    ASSERT_GT(arch.size(), 1u << 20);

    for (int level : {1, 6}) {
        SCOPED_TRACE("Compresslevel " + std::to_string(level));
        kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=" + std::to_string(level) + "\n");
        const std::string name = "gz" + std::to_string(level) + "@h";
        const std::string backup_lis = backup(name, "cpio", arch);
        ASSERT_FALSE(HasFailure());
        const std::string backup_dat = kltest::read_file(lisdir + name + ".dat");
        const std::vector<std::string> backup_items = items_of(backup_lis);
        ASSERT_EQ(backup_items.size(), 9u) << backup_lis;
        for (const auto& l : backup_items) ASSERT_NE(l.find('_', l.rfind(' ')), std::string::npos) << l;
        unsigned seg = 0;
        ASSERT_EQ(sscanf(backup_dat.c_str(), "SAVESET: %*s TAPEID: %*u SEGMENT: %u", &seg), 1) << backup_dat;
        fs::remove(lisdir + name + ".lis");

        std::string got, msg;
        ASSERT_EQ(list_saveset(name + ":0:x:LT000017:" + std::to_string(seg) + ":cpio", &got, &msg), 0) << msg;
        const std::string lis = kltest::read_file(lisdir + name + ".lis");
        EXPECT_EQ(items_of(lis), backup_items) << lis << "\n----\n" << backup_lis;
        EXPECT_EQ(members_of(lis), members_of(backup_lis));
        EXPECT_EQ(kltest::read_file(lisdir + name + ".dat"), backup_dat);
        // The totals count the stream, not the compressed data.
        const std::string total = line_starting(lis, "Total: ");
        EXPECT_EQ(total.rfind("Total: " + std::to_string(arch.size()) + ", ", 0), 0u) << total;
        EXPECT_EQ(line_starting(backup_lis, "Total: ").rfind(total + ", Throughput: ", 0), 0u) << total;
    }
}

// A compressed backup that changes tapes in the middle: the list made again
// from the two tapes gives every item the compressed offsets of the
// backup's list, and the segment file is the same.
TEST_F(ListingVtl, ListRecreatedAfterACompressedBackupOverTwoTapes) {
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=1\n");
    const TwoTapes t = backup_and_list_over_two_tapes("gz2@h", compressible_archive(dir), 60);
    ASSERT_FALSE(HasFailure());
    const auto compressed_parts = [](std::vector<std::string> items) {
        for (std::string& l : items) l.erase(l.rfind(' ') + 1, l.rfind('_') - l.rfind(' ') - 1);
        return items;
    };
    // The stream offset "a" of items after the change is counted from where
    // each side sees the change: the backup at the start of the 512 KiB piece
    // it was compressing, the listing at the medium block. The restore
    // positions by "b" alone (tested with a selection over two tapes).
    EXPECT_EQ(compressed_parts(items_of(t.lis)), compressed_parts(items_of(t.backup_lis))) << t.lis << "\n----\n"
                                                                                           << t.backup_lis;
    EXPECT_EQ(items_of(t.lis)[0], items_of(t.backup_lis)[0]);
}

// Under the compression setting, a saveset without the gzip header is
// listed as it is; one whose gzip data is damaged fails with the inflate
// error and leaves the list file of before.
TEST_F(ListingVtl, CompressionSettingWithAPlainOrADamagedSaveset) {
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=6\n");
    put("plain", 3);
    std::string got, msg;
    ASSERT_EQ(list_saveset("plain:0:x:LT000017:1:plain", &got, &msg), 0) << msg;
    EXPECT_NE(kltest::read_file(lisdir + "plain.lis").find("Total: " + std::to_string(3 * (bs - BL_OFF)) + ","),
              std::string::npos);

    BCK_MESSAGE om{};
    cm_copy_field(om.SavesetName, "bad");
    om.OpenMode = KMS_OPEN_WRITE;
    ASSERT_EQ(kms_sw_open_saveset(&om), 0) << om.ReplyMsg;
    for (int i = 0; i < 3; ++i) {
        std::vector<unsigned char> b(bs, 0x5a);
        if (i == 0) {
            const unsigned char head[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0xff};  // then a bad block type
            std::memcpy(b.data() + BL_OFF, head, sizeof head);
        }
        BCK_MESSAGE w{};
        w.Buffer = b.data();
        kms_sw_write_block(&w);
    }
    BCK_MESSAGE cm{};
    ASSERT_EQ(kms_sw_close_saveset(&cm), 0);
    kltest::write_file(lisdir + "bad.lis", "old list\n");
    EXPECT_EQ(list_saveset("bad:0:x:LT000017:2:cpio", &got, &msg), -1);
    EXPECT_EQ(msg.rfind("failed to read: Error during decompressing data [", 0), 0u) << msg;
    EXPECT_EQ(kltest::read_file(lisdir + "bad.lis"), "old list\n");
    EXPECT_EQ(got, "");
}

// The same re-creation through the data-store switch, from a path store.
using ListingDs = kltest::MediaDsFixture;

TEST_F(ListingDs, ListRecreatedFromAPathStore) {
    WriteMedia("DISK_A", "size=-1MB\n");
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "DISK_A")) << Status();
    fs::create_directories(Tmp("cpio"));
    const std::string arch = gnu_cpio_archive(Tmp("cpio"));
    std::string reply;
    ASSERT_EQ(kltest::run_stor(&ti, "ps@h::cpio:42:DSK000042:64", kltest::Bytes(arch.begin(), arch.end()), &reply), 0)
        << reply;
    const std::string backup_lis = kltest::read_file(Tmp("ps@h.lis"));
    const std::string backup_dat = kltest::read_file(Tmp("ps@h.dat"));
    ASSERT_EQ(items_of(backup_lis).size(), 5u) << backup_lis;
    // A plain saveset stored in between: the listing names its saveset from
    // its own argument, not from the transfer before it.
    ASSERT_EQ(kltest::run_stor(&ti, "other::plain:42:DSK000042:64", kltest::Bytes(100, 'p'), &reply), 0) << reply;

    int dat[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
    ti.data_socket = dat[0];
    ti.control_socket = -1;
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(dat[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    char msg[1024] = "";
    const int r = vuza_list_saveset(&ti, "ps@h:0:x:DSK000042:42:cpio", msg, sizeof msg);
    shutdown(dat[0], SHUT_WR);
    reader.join();
    close(dat[0]);
    close(dat[1]);
    ASSERT_EQ(r, 0) << msg;
    EXPECT_EQ(got, std::string(msg) + "\r\n");
    const std::string lis = kltest::read_file(Tmp("ps@h.lis"));
    EXPECT_EQ(items_of(lis), items_of(backup_lis));
    EXPECT_EQ(kltest::read_file(Tmp("ps@h.dat")), backup_dat);
}

}  // namespace
