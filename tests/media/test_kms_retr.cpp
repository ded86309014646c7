// RETR on a media-server device: its arguments, the consistency setting and
// the start of a restore found in hand-written segment files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysers/test_cpio_util.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "media/restore.h"
#include "stor_client.h"
#include "support/test_support.h"

namespace {

using kltest::simctl;

// Each case pairs a RETR argument string with the fields kms_retr_parse must fill. The
// colon-separated order is saveset, offset, options, label, segment, interpreter, an empty field,
// then length. The tape ID comes from the label's digits: "LTO00017" gives 17. "CPIO" maps like
// "cpio". In "pn:17:3:sidf:LTO00017" the tape is a number and the label follows the interpreter.
// offset_flag is 1 exactly in the cases with a nonzero length.
TEST(KmsRetrParse, ArgumentsAndOptions) {
    struct {
        const char* args;
        const char* label;
        uint32_t tape, segment;
        int resto, interp, offset_flag;
        bool plain, folt, dump;
        const char* offset;
        const char* length;
    } cases[] = {
        {"ss1:0:f:LTO00017:3:cpio::0", "LTO00017", 17, 3, 0, RESTO_INTERP_CPIO, 0, false, false, false, "0", "0"},
        {"ss1:1000:f:LTO00017:3:CPIO::500", "LTO00017", 17, 3, 0, RESTO_INTERP_CPIO, 1, false, false, false, "1000",
         "500"},
        {"ss1:0:s:LTO00017:3:none", "LTO00017", 17, 3, 1, RESTO_INTERP_NONE, 0, false, false, false, "0", "0"},
        {"ss1:0:pn:17:3:sidf:LTO00017", "LTO00017", 17, 3, 0, RESTO_INTERP_SIDF, 0, true, true, false, "0", "0"},
        {"ss1:0:pm:LTO00017:3:plain", "LTO00017", 17, 3, 0, RESTO_INTERP_PLAIN, 0, false, false, false, "0", "0"},
        {"ss1:0:7:LTO00017:3:ntbackup", "LTO00017", 17, 3, 1, RESTO_INTERP_MTF, 0, true, false, true, "0", "0"},
        {"ss1", "", 0, 0, 0, RESTO_INTERP_NONE, 0, false, false, false, "0", "0"},
        {"ss1:99999999999999999999:f:LTO00017:1:cpio::1", "LTO00017", 17, 1, 0, RESTO_INTERP_CPIO, 1, false, false,
         false, "99999999999999999999", "1"},
    };
    // Each case gets a fresh RetrArgs and an empty reply, so nothing carries over between cases.
    // Every failure message names the argument string.
    for (const auto& c : cases) {
        RetrArgs a;
        char reply[512] = "";
        // ASSERT ends the test at the first refused string and prints the parser's reply beside
        // it.
        ASSERT_EQ(kms_retr_parse(c.args, &a, reply, sizeof reply), 0) << c.args << ": " << reply;
        EXPECT_STREQ(a.saveset, "ss1") << c.args;
        // A bare "ss1" still parses, with an empty label, zero tape and segment, and "0" as offset
        // and length.
        EXPECT_STREQ(a.label, c.label) << c.args;
        EXPECT_EQ(a.tape_id, c.tape) << c.args;
        EXPECT_EQ(a.segment, c.segment) << c.args;
        EXPECT_EQ(a.resto_flag, c.resto) << c.args;
        EXPECT_EQ(a.interp, c.interp) << c.args;
        EXPECT_EQ(a.offset_flag, c.offset_flag) << c.args;
        EXPECT_EQ(a.plain, c.plain) << c.args;
        EXPECT_EQ(a.folt, c.folt) << c.args;
        EXPECT_EQ(a.dump, c.dump) << c.args;
        // Offset and length stay text, so the twenty-digit offset comes back exactly as written.
        EXPECT_STREQ(a.offset, c.offset) << c.args;
        EXPECT_STREQ(a.length, c.length) << c.args;
    }
}

// Every string must be refused with -1. Where a reply is given it must match exactly; a null reply
// only demands some non-empty text. "sf" and "fs" get the same message, so the combination is
// reported in one fixed spelling. A 25-digit offset is refused although the 20-digit one in the
// previous test is accepted.
TEST(KmsRetrParse, BadArgumentsAreRefusedWithTheirReply) {
    // A 200-character label, which the parser must refuse; its reply text is not pinned down.
    const std::string long_label(200, 'L');
    struct {
        std::string args;
        const char* reply;
    } cases[] = {
        {"ss1:0:sf:LTO00017:3:cpio", "Invalid option combination - sf (sel and full restore)"},
        {"ss1:0:fs:LTO00017:3:cpio", "Invalid option combination - sf (sel and full restore)"},
        {"ss1:0:pt:LTO00017:3:cpio", "Invalid option combination - pt (plain and tree restore)"},
        {":0:f:LTO00017:3:cpio", "Invalid saveset name []"},
        {"ss1:-5:f:LTO00017:3:cpio", "Invalid saveset offset [-5]"},
        {"ss1:12a:f:LTO00017:3:cpio", "Invalid saveset offset [12a]"},
        {"ss1:1234567890123456789012345:f:L:3", "Invalid saveset offset [1234567890123456789012345]"},
        {"ss1:0:f:LTO00017:3:cpio::-1", "Invalid saveset length [-1]"},
        {"ss1:0:f:LTO00017:3:cpio::ten", "Invalid saveset length [ten]"},
        {"ss1:0:f:LTO00017:x3:cpio", "Invalid segment number [x3]"},
        {"ss1:0:f:LTO00017:99999999999:cpio", "Invalid segment number [99999999999]"},
        {"ss1:0:f:1x:3:cpio", "Invalid tape ID [1x]"},
        {"ss1:0:99:LTO00017:3:cpio", "Invalid restore options [99]"},
        {"ss1:0:f:" + long_label + ":3:cpio", nullptr},
    };
    for (const auto& c : cases) {
        RetrArgs a;
        char reply[512] = "";
        // EXPECT keeps the loop going, so all refusals are checked in one run.
        EXPECT_EQ(kms_retr_parse(c.args.c_str(), &a, reply, sizeof reply), -1) << c.args;
        if (c.reply)
            EXPECT_STREQ(reply, c.reply) << c.args;
        else
            EXPECT_NE(reply[0], '\0') << c.args;
    }
}

// The registry root points into a fresh temporary directory, so both values start unset and the
// result is Stop. The outcomes are: neither set gives Stop; no_junk alone gives Stop; both set
// gives Skip; no_abort alone (after no_junk is deleted with 'd') gives All.
TEST(KmsRestoreConsistency, FollowsTheTwoVudas) {
    kltest::TempDir dir;
    kltest::ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    char buf[512];
    EXPECT_EQ(kms_restore_consistency(), AnalyserRestoreMode::Stop);
    strcpy(buf, "1");
    vuda('w', "gv_restore_no_junk", buf);
    EXPECT_EQ(kms_restore_consistency(), AnalyserRestoreMode::Stop);  // no_junk alone changes nothing
    strcpy(buf, "yes");
    // "yes" counts as set, as "1" does for no_junk, since together they change the result to Skip.
    vuda('w', "gv_restore_no_abort", buf);
    EXPECT_EQ(kms_restore_consistency(), AnalyserRestoreMode::Skip);
    strcpy(buf, "0");
    vuda('d', "gv_restore_no_junk", buf);
    EXPECT_EQ(kms_restore_consistency(), AnalyserRestoreMode::All);
}

// Three segments of 10, 20 and 5 blocks of 1024 bytes (960 of data each).
constexpr uint32_t kBs = 1024;
// Each 1024-byte block loses 64 bytes, leaving 960 of data, so a segment of n blocks spans n * 960
// saveset bytes.
constexpr uint64_t kD = kBs - 64;
// A header line, then one line per segment as tape:offset:segment:label:blocks. The offsets follow
// from the block counts: segment 4 starts at 0, segment 5 at 10 * 960 = 9600, and segment 1 of
// tape 18 at 9600 + 20 * 960 = 28800. The saveset ends at 28800 + 5 * 960 = 33600.
const std::string kDat =
    "SAVESET: ss1 TAPEID: 17 SEGMENT: 4 BLOCKSIZE: 1024\n"
    "17:0:4:LTO00017:10\n"
    "17:9600:5:LTO00017:20\n"
    "18:28800:1:LTO00018:5\n";

// Each case gives an offset and length, plus the expected segment, tape, label, offset within that
// segment, blocks to read and blocks counted from the previous segment. blocks is (offset + length
// - segment start) / 960 + 1, and zero for a zero length. For "20000","100": 20000 - 9600 = 10400
// into segment 5, and (20100 - 9600) / 960 + 1 = 11. For "9599","2": 9601 / 960 + 1 = 11, of which
// the ten of segment 4 appear as blocks_prev_segment.
TEST(CalculateRestore, FindsTheSegmentAndTheBlocks) {
    kltest::TempDir dir;
    kltest::write_file(dir.file("ss1.dat"), kDat);
    struct {
        const char* offset;
        const char* length;
        uint32_t segment, tape;
        const char* label;
        uint64_t f1, blocks, prev;
    } cases[] = {
        {"0", "0", 4, 17, "LTO00017", 0, 0, 0},
        {"100", "50", 4, 17, "LTO00017", 100, 1, 0},
        {"9599", "2", 4, 17, "LTO00017", 9599, 10 + 1, 10},  // across the border into segment 5
        {"9600", "10", 5, 17, "LTO00017", 0, 1, 0},
        {"20000", "100", 5, 17, "LTO00017", 20000 - 9600, (20100 - 9600) / kD + 1, 0},
        {"30000", "0", 1, 18, "LTO00018", 30000 - 28800, 0, 0},
    };
    // The segment file is written once and read by every case.
    for (const auto& c : cases) {
        RestoreStart rs;
        char err[512] = "";
        ASSERT_EQ(calculate_restore(dir.file("ss1.dat").c_str(), c.offset, c.length, kBs, &rs, err, sizeof err), 0)
            << c.offset << " " << err;
        // first_segment and first_tape come from the header line, whatever the offset.
        EXPECT_EQ(rs.first_segment, 4u);
        EXPECT_EQ(rs.first_tape, 17u);
        EXPECT_EQ(rs.start_segment, c.segment) << c.offset;
        EXPECT_EQ(rs.tape, c.tape) << c.offset;
        EXPECT_STREQ(rs.label, c.label) << c.offset;
        EXPECT_EQ(rs.file_offset_1, c.f1) << c.offset;
        EXPECT_EQ(rs.blocks, c.blocks) << c.offset;
        EXPECT_EQ(rs.blocks_prev_segment, c.prev) << c.offset;
    }
}

// Each case rewrites bad.dat with one fault and must be refused with a non-empty message; the
// length is always "10". "OffsetBeyondTheSaveset" uses 9600, exactly the end of ten 960-byte
// blocks, so the end itself is refused as a start. "FirstNotAtZero" requires the first segment
// line to start at 0. "OffsetsOutOfOrder" has a third line at 5000, below the 9600 before it.
TEST(CalculateRestore, DamagedSegmentFilesAndBadRanges) {
    kltest::TempDir dir;
    const std::string head = "SAVESET: ss1 TAPEID: 17 SEGMENT: 4 BLOCKSIZE: 1024\n";
    struct {
        const char* name;
        std::string text;
        const char* offset;
    } cases[] = {
        {"OffsetsOutOfOrder", head + "17:0:4:L1:10\n17:9600:5:L1:20\n17:5000:6:L1:2\n", "30000"},
        {"OffsetRepeated", head + "17:0:4:L1:10\n17:0:5:L1:20\n", "10"},
        {"MissingBlockCount", head + "17:0:4:L1\n", "0"},
        {"MissingLabel", head + "17:0:4::10\n", "0"},
        {"NonNumericOffset", head + "17:x:4:L1:10\n", "0"},
        {"FirstNotAtZero", head + "17:50:4:L1:10\n", "60"},
        {"NoSegmentLine", head, "0"},
        {"BadFirstLine", "SAVESET ss1\n17:0:4:L1:10\n", "0"},
        {"OffsetBeyondTheSaveset", head + "17:0:4:L1:10\n", "9600"},
        {"NegativeOffset", head + "17:0:4:L1:10\n", "-1"},
        {"OverlongLine", head + "17:0:4:" + std::string(400, 'L') + ":10\n", "0"},
    };
    for (const auto& c : cases) {
        kltest::write_file(dir.file("bad.dat"), c.text);
        RestoreStart rs;
        char err[512] = "";
        // EXPECT rather than ASSERT, so every damaged file is tried and each failure names its
        // case.
        EXPECT_EQ(calculate_restore(dir.file("bad.dat").c_str(), c.offset, "10", kBs, &rs, err, sizeof err), -1)
            << c.name;
        EXPECT_NE(err[0], '\0') << c.name;
    }
    RestoreStart rs;
    char err[512] = "";
    // A segment file that does not exist is refused too, and the message begins with the path it
    // tried.
    EXPECT_EQ(calculate_restore(dir.file("none.dat").c_str(), "0", "0", kBs, &rs, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("Cannot open segment file ["), std::string::npos) << err;
}

}  // namespace

namespace {

// A SEL line holds a quoted name, a type, two more fields, a label, a segment, then start and end
// offsets; the tape ID is the label's digits. The parser works from the line's end, so a name with
// blanks or escaped quotes stays whole. head is the line without its two offsets. In "100_40
// 300_90" only the part after each underscore counts (start 40, end 90), and a trailing "\r\n" or
// "\n" is dropped.
TEST(KmsSelLine, ItemsReadFromTheirEnd) {
    struct {
        const char* line;
        const char* head;
        uint32_t segment, tape;
        uint64_t start, end;
    } cases[] = {
        {"\"dir/a b.txt\" f 1 1 LTO00017 4 512 1024\n", "\"dir/a b.txt\" f 1 1 LTO00017 4", 4, 17, 512, 1024},
        {"\"q\\\"uote\\012nl\" f 1 1 LTO00018 2 0 10", "\"q\\\"uote\\012nl\" f 1 1 LTO00018 2", 2, 18, 0, 10},
        {"\"c\" f 1 1 LTO00017 4 100_40 300_90\r\n", "\"c\" f 1 1 LTO00017 4", 4, 17, 40, 90},
    };
    for (const auto& c : cases) {
        SelLine s;
        char reply[512] = "";
        ASSERT_EQ(kms_sel_parse_line(c.line, &s, reply, sizeof reply), 0) << c.line << reply;
        EXPECT_STREQ(s.head, c.head);
        EXPECT_EQ(s.segment, c.segment) << c.line;
        EXPECT_EQ(s.tape_id, c.tape) << c.line;
        EXPECT_EQ(s.start, c.start) << c.line;
        EXPECT_EQ(s.end, c.end) << c.line;
    }
    // the name with its escapes undone
    SelLine s;
    char reply[512];
    // Parsed again on its own: in the name, \" becomes a quote and the octal \012 a newline.
    ASSERT_EQ(kms_sel_parse_line(cases[1].line, &s, reply, sizeof reply), 0);
    EXPECT_STREQ(s.name, "q\"uote\nnl");
    // written as the filter reads it back
    ASSERT_EQ(kms_sel_parse_line(cases[0].line, &s, reply, sizeof reply), 0);
    // The item is written to a temporary stream and rewound, so restore_next_subsel_range reads it
    // from the start. Its 1 means one range was read, here 512 to 1024 from the first case.
    FILE* f = tmpfile();
    kms_sel_write_subsel(f, s);
    rewind(f);
    RestoreRanges rr;
    rr.subsel = f;
    EXPECT_EQ(restore_next_subsel_range(&rr), 1);
    EXPECT_EQ(rr.file_offset_1, 512u);
    EXPECT_EQ(rr.file_offset_2, 1024u);
    fclose(f);
}

// Each broken line gets -1 and its exact reply. A start after the end ("50 10") is reported as an
// invalid offset1, as is a negative start. A missing opening quote, a backslash-escaped quote, an
// unknown escape such as \q, and a line with too few fields all give the same "no closing quote"
// reply.
TEST(KmsSelLine, DamagedLinesGiveTheirReply) {
    struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"\n", "Error: Invalid SEL line detected: line length is 0"},
        {"\"a\" f 1 1 L00017 4 5 x", "Error: invalid line detected: offset2 [x] invalid"},
        {"\"a\" f 1 1 L00017 4 -5 10", "Error: invalid line detected: offset1 [-5] invalid"},
        {"\"a\" f 1 1 L00017 4 50 10", "Error: invalid line detected: offset1 [50] invalid"},
        {"\"a f 1 1 L00017 4 5 10", "Error: invalid line detected: no closing quote"},
        {"\"a\\\" f 1 1 L00017 4 5 10", "Error: invalid line detected: no closing quote"},
        {"a\" f 1 1 L00017 4 5 10", "Error: invalid line detected: no closing quote"},
        {"\"a\" f 1 1 L00017 four 5 10", "Error: invalid line detected: segment [four] invalid"},
        {"\"a\" 4 5 10", "Error: invalid line detected: no closing quote"},
        {"\"bad\\q\" f 1 1 L00017 4 5 10", "Error: invalid line detected: no closing quote"},
    };
    for (const auto& c : cases) {
        SelLine s;
        char reply[512] = "";
        EXPECT_EQ(kms_sel_parse_line(c.line, &s, reply, sizeof reply), -1) << c.line;
        EXPECT_STREQ(reply, c.reply) << c.line;
    }
}

}  // namespace

namespace {

// RETR against the virtual tape library over socket pairs: the whole
// saveset, a range, a selection, and the requests refused before the
// medium is touched.
class RetrVtl : public ::testing::Test {
protected:
    // Members are built in declaration order, so the temporary directory exists before
    // KL_KMS_SIM_DIR and KL_REGISTRY_ROOT are pointed into it.
    kltest::TempDir dir;
    kltest::ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    kltest::ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    // Block size of the session; backup() writes blocks of this size and puts it in its segment
    // files.
    static constexpr uint32_t bs = 4096;
    std::string data;
    // Index 0 of each pair goes to the code under test and index 1 stays with the test. -1 marks a
    // descriptor not yet created, so TearDown closes only real ones.
    int ctl[2] = {-1, -1}, dat[2] = {-1, -1};
    // ti carries the two server-side sockets into vuza_kms_retr_i.
    VUZA_THREAD_INFO ti{};

    void SetUp() override {
        // One tape, LTO00017, with the catalogue files (segment, sel and list files) under
        // dir/lis/.
        ASSERT_NO_FATAL_FAILURE(kltest::start_vtl_session({"LTO00017"}, bs, dir.file("lis/")));
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
        ti.control_socket = ctl[0];
        ti.data_socket = dat[0];
    }
    // The sockets are closed first, then the session is logged out and the library unloaded.
    void TearDown() override {
        for (int fd : {ctl[0], ctl[1], dat[0], dat[1]})
            if (fd >= 0) close(fd);
        BCK_MESSAGE out{};
        logout_from_KMS_i(&out);
        kms_unload_library();
    }
    // Stores `bytes` as saveset `name` with its segment file; returns the segment.
    uint32_t backup(const char* name, const std::string& bytes) {
        BCK_MESSAGE om{};
        cm_copy_field(om.SavesetName, name);
        om.OpenMode = KMS_OPEN_WRITE;
        EXPECT_EQ(kms_sw_open_saveset(&om), 0) << om.ReplyMsg;
        uint32_t blocks = 0;
        // Each block carries bs - BL_OFF data bytes after BL_OFF zero bytes, and the last block is
        // zero-filled past the data. blocks counts the blocks written, none for empty input.
        for (size_t off = 0; off < bytes.size(); off += bs - BL_OFF, ++blocks) {
            std::vector<unsigned char> b(bs, 0);
            std::memcpy(b.data() + BL_OFF, bytes.data() + off, std::min<size_t>(bs - BL_OFF, bytes.size() - off));
            BCK_MESSAGE w{};
            w.Buffer = b.data();
            kms_sw_write_block(&w);
        }
        BCK_MESSAGE cm{};
        EXPECT_EQ(kms_sw_close_saveset(&cm), 0);
        // The segment file is written by hand: the header, then a single line at offset 0 on tape
        // 17 with the first segment and the block count.
        kltest::write_file(dir.file("lis/") + name + ".dat",
                           "SAVESET: " + std::string(name) + " TAPEID: 17 SEGMENT: " + std::to_string(om.FirstSegment) +
                               " BLOCKSIZE: 4096\n17:0:" + std::to_string(om.FirstSegment) +
                               ":LTO00017:" + std::to_string(blocks) + "\n");
        return om.FirstSegment;
    }
    // Runs RETR while a thread drains the data connection.
    int retr(const std::string& args, std::string* got, std::string* reply) {
        std::string received;
        // Without this reader, the server's writes would stall once the socket buffer filled.
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = read(dat[1], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
        });
        char text[16384] = "";
        int r = vuza_kms_retr_i(&ti, args.c_str(), text, sizeof text);
        // Shutting the write side gives the reader end-of-file, so the join returns once
        // everything sent has been read. It also means the next RETR needs a new data pair.
        shutdown(dat[0], SHUT_WR);
        reader.join();
        *got = received;
        *reply = text;
        return r;
    }
    // A fresh data connection for the next RETR.
    void new_data_connection() {
        close(dat[0]);
        close(dat[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
        ti.data_socket = dat[0];
    }
    // Reads, without blocking, whatever is queued on the control connection and consumes it, so a
    // later call sees only newer text. Returns an empty string when nothing was sent.
    std::string control_text() {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = recv(ctl[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }  // Six members m0..m5 of `base + step * i` letters (pattern `mul + i`),
    // archived by GNU cpio and stored by STOR as saveset `name`; the
    // archive in *arch, the members' contents returned.
    // Extracts `archive` with GNU cpio into dir/dest; the names found there, sorted.
    std::vector<std::string> extract_with_gnu_cpio(const std::string& archive) {
        namespace fs = std::filesystem;
        kltest::write_file(dir.file("restored"), archive);
        const std::string dest = dir.file("dest");
        fs::create_directories(dest);
        EXPECT_EQ(kltest::run_program({"cpio", "-i", "-d", "--no-absolute-filenames"}, dest, dir.file("restored"), ""),
                  0);
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dest)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // STOR with `args` to LTO00017, which takes `capacity` blocks, so that
    // the backup goes on to LTO00018 (the operator answering); LTO00017 is
    // loaded again afterwards, as a restore expects it.
    int stor_over_two_tapes(const std::string& args, const std::string& stream, int capacity, std::string* reply) {
        EXPECT_EQ(simctl({"add-tape", "LTO00018", std::to_string(bs)}), 0);
        EXPECT_EQ(simctl({"set-tape", "LTO00017", "capacity=" + std::to_string(capacity)}), 0);
        // The operator process answers the tape request with LTO00018, then CONTINUE. STOR runs
        // meanwhile, and the process is reaped after it.
        pid_t p = kltest::start_operator(dir.file("op1.out"), {"LTO00018", "CONTINUE"});
        VUZA_THREAD_INFO sti{};
        const int r = kltest::run_stor(&sti, args, kltest::Bytes(stream.begin(), stream.end()), reply);
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_EQ(simctl({"load", "Tape0", "LTO00017"}), 0);
        return r;
    }
    // Member i holds base + step * i letters; for example, base 20000 and step 9000 give sizes
    // 20000 to 65000. The newc archive is made by GNU cpio in src from the names file and stored
    // with STOR using "name:info:CPIO:17:LTO00017:64".
    std::vector<std::string> stor_gnu_cpio(const char* name, int base, int step, int mul, std::string* arch) {
        const std::string src = dir.file("src");
        std::filesystem::create_directories(src);
        std::string list;
        std::vector<std::string> contents;
        for (int i = 0; i < 6; ++i) {
            std::string c;
            for (int k = 0; k < base + step * i; ++k) c.push_back(static_cast<char>('A' + (k * (i + mul)) % 26));
            contents.push_back(c);
            char member[16];
            // The name goes into the list with its newline, which is then cut off to name the file
            // itself.
            std::snprintf(member, sizeof member, "m%d\n", i);
            list.append(member);
            member[std::strlen(member) - 1] = '\0';
            kltest::write_file(src + "/" + member, c);
        }
        kltest::write_file(dir.file("names"), list);
        EXPECT_EQ(kltest::run_program({"cpio", "-o", "-H", "newc"}, src, dir.file("names"), dir.file("arch")), 0);
        *arch = kltest::read_file(dir.file("arch"));
        char args[128];
        std::snprintf(args, sizeof args, "%s:info:CPIO:17:LTO00017:64", name);
        std::string reply;
        VUZA_THREAD_INFO sti{};
        EXPECT_EQ(kltest::run_stor(&sti, args, kltest::Bytes(arch->begin(), arch->end()), &reply), 0) << reply;
        return contents;
    }
};

// Bytes 1 to 250, never zero, so trailing zero fill in the last block cannot pass for data.
TEST_F(RetrVtl, WholeSavesetAndARange) {
    std::mt19937 rng(3);
    for (size_t i = 0; i < 300000; ++i) data.push_back(static_cast<char>(1 + rng() % 250));
    const uint32_t seg = backup("ss1", data);
    std::string got, reply;
    // Offset 0 and length 0 ask for the whole saveset.
    ASSERT_EQ(retr("ss1:0:f:LTO00017:" + std::to_string(seg) + ":none::0", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_NE(control_text().find("150 Opening data connection for SAVESET:ss1 TAPE:17 SEGMENT:" + std::to_string(seg) +
                                  ". Please wait..."),
              std::string::npos);

    // a fresh data connection for the range
    close(dat[0]);
    close(dat[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
    ti.data_socket = dat[0];
    // A range from byte 12345, 99999 bytes long; its 150 line on the control connection carries
    // OFFSET and SIZE.
    ASSERT_EQ(retr("ss1:12345:f:LTO00017:" + std::to_string(seg) + ":none::99999", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == data.substr(12345, 99999));
    char eom[512] = "";
    // After the read, the drive's end-of-media value is back to READY.
    vuda('r', "gv_kms_eom_Tape0", eom);
    EXPECT_STREQ(eom, "READY");
    EXPECT_NE(control_text().find(" OFFSET:12345 SIZE:99999."), std::string::npos);
}

TEST_F(RetrVtl, RefusedBeforeTheMediumIsTouched) {
    std::string got, reply;
    // no saveset exists: a request that got as far as the open would say so
    EXPECT_EQ(retr("ss9:0:sf:LTO00017:1:cpio", &got, &reply), -1);
    EXPECT_EQ(reply, "Invalid option combination - sf (sel and full restore)");
    EXPECT_EQ(retr("ss9:0:pt:LTO00017:1:cpio", &got, &reply), -1);
    EXPECT_EQ(reply, "Invalid option combination - pt (plain and tree restore)");
    // Option "s" alone passes parsing and then fails at the missing sel file, with errno 2 in the
    // reply.
    EXPECT_EQ(retr("ss9:0:s:LTO00017:1:cpio", &got, &reply), -1);
    EXPECT_EQ(reply.rfind("Cannot open the sel file [" + dir.file("lis/") + "ss9.sel] for read: (2) ", 0), 0u) << reply;
    // A saveset name with a path part is refused outright.
    EXPECT_EQ(retr("../ss9:0:s:LTO00017:1:cpio", &got, &reply), -1);
    EXPECT_EQ(reply, "Invalid saveset name [../ss9]");
    EXPECT_EQ(got, "");
    EXPECT_EQ(control_text(), "");  // no 150: nothing started
}

// Five files, one with a blank in its name, each of 3000 + 2500 * i lowercase letters, archived in
// newc format and stored by backup().
TEST_F(RetrVtl, SelectedCpioMembersExtractWithGnuCpio) {
    namespace fs = std::filesystem;
    const std::string src = dir.file("src");
    fs::create_directories(src);
    std::vector<std::string> names, contents;
    std::string list;
    for (int i = 0; i < 5; ++i) {
        names.push_back("file" + std::to_string(i) + (i == 3 ? " with blank" : "") + ".txt");
        std::string c;
        for (int k = 0; k < 3000 + 2500 * i; ++k) c.push_back(static_cast<char>('a' + (k * (i + 7)) % 26));
        contents.push_back(c);
        kltest::write_file(src + "/" + names.back(), c);
        list += names.back() + "\n";
    }
    kltest::write_file(dir.file("names"), list);
    ASSERT_EQ(kltest::run_program({"cpio", "-o", "-H", "newc"}, src, dir.file("names"), dir.file("arch")), 0);
    const std::string arch = kltest::read_file(dir.file("arch"));
    const uint32_t seg = backup("cp1", arch);
    // In a newc archive a member's name follows its 110-byte header and ends in a NUL, so the
    // name's position minus 110 is where the member starts. The trailer entry is found the same
    // way.
    auto hdr = [&](const std::string& n) { return arch.find(n + std::string(1, '\0')) - 110; };
    const size_t trailer = arch.find("TRAILER!!!") - 110;
    std::string sel = "SEL header line\nsecond line\n";
    // Items 0, 3 and 4. Each ends where the next member starts, and the last ends at the trailer.
    // The two leading lines stand in front of the items, as in every sel file here.
    for (int i : {0, 3, 4}) {
        const size_t end = i == 4 ? trailer : hdr(names[i + 1]);
        sel += "\"" + names[i] + "\" f 1 1 LTO00017 " + std::to_string(seg) + " " + std::to_string(hdr(names[i])) +
               " " + std::to_string(end) + "\n";
    }
    kltest::write_file(dir.file("lis/cp1.sel"), sel);
    std::string got, reply;
    // Option s with interpreter cpio restores only the listed items, and the stream must still be
    // an archive GNU cpio extracts.
    ASSERT_EQ(retr("cp1:0:s:LTO00017:" + std::to_string(seg) + ":cpio", &got, &reply), 0) << reply;
    const std::string dest = dir.file("dest");
    const std::vector<std::string> files = extract_with_gnu_cpio(got);
    EXPECT_EQ(files, (std::vector<std::string>{names[0], names[3], names[4]}));
    for (int i : {0, 3, 4}) EXPECT_EQ(kltest::read_file(dest + "/" + names[i]), contents[i]) << names[i];
    EXPECT_FALSE(fs::exists(dir.file("lis/cp1.ssl")));  // removed after its range
}

// A backup made by STOR comes back whole, and three of its members through
// a selection built from the list file it wrote.
TEST_F(RetrVtl, BackupByStorRestoresWholeAndSelected) {
    namespace fs = std::filesystem;
    // Compresslevel=0 makes STOR store the stream uncompressed, so the list file gives plain
    // numeric offsets.
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=0\n");
    std::string arch;
    // Members of 20000 to 65000 letters.
    const std::vector<std::string> contents = stor_gnu_cpio("rt", 20000, 9000, 5, &arch);
    ASSERT_FALSE(HasFailure());
    std::string reply;

    std::string got;
    // The whole restore must equal the archive byte for byte.
    ASSERT_EQ(retr("rt:0:f:LTO00017:0:cpio::0", &got, &reply), 0) << reply;
    EXPECT_TRUE(got == arch) << got.size() << " of " << arch.size();

    // Selection lines from the list file's member lines: name, type, times,
    // segment, start, end -> the backup server's form with the label.
    std::istringstream lis(kltest::read_file(dir.file("lis/rt.lis")));
    std::string sel = "SEL\nSEL2\n", line;
    int picked = 0;
    // For each of m1, m2 and m5, the last three words of its list line are segment, start and end;
    // the first word is the name with its quotes.
    while (std::getline(lis, line)) {
        for (const char* want : {"\"m1\"", "\"m2\"", "\"m5\""}) {
            if (line.rfind(want, 0) != 0) continue;
            std::istringstream f(line);
            std::vector<std::string> w;
            for (std::string x; f >> x;) w.push_back(x);
            ASSERT_GE(w.size(), 4u) << line;
            const size_t n = w.size();
            sel += w[0] + " f 1 1 LTO00017 " + w[n - 3] + " " + w[n - 2] + " " + w[n - 1] + "\n";
            ++picked;
        }
    }
    // Exactly three picks, or the list file's format differs from what the selection expects.
    ASSERT_EQ(picked, 3) << kltest::read_file(dir.file("lis/rt.lis")).substr(0, 400);
    kltest::write_file(dir.file("lis/rt.sel"), sel);
    // A new data pair, as new_data_connection() makes, because retr() shut the old one down.
    close(dat[0]);
    close(dat[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dat), 0);
    ti.data_socket = dat[0];
    ASSERT_EQ(retr("rt:0:s:LTO00017:0:cpio", &got, &reply), 0) << reply;
    const std::string dest = dir.file("dest");
    const std::vector<std::string> files = extract_with_gnu_cpio(got);
    EXPECT_EQ(files, (std::vector<std::string>{"m1", "m2", "m5"}));
    for (int i : {1, 2, 5}) EXPECT_EQ(kltest::read_file(dest + "/m" + std::to_string(i)), contents[i]) << i;
}

// A saveset over two tapes: the read meets the end of media, the operator
// answers the restore handshake, and the data comes back whole.
TEST_F(RetrVtl, WholeSavesetOverTwoTapes) {
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    kltest::ScopedEnv poll{"KL_WAIT_KMS_EOM_POLL_MS", "10"};
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=0\n");
    std::mt19937 rng(11);
    std::string stream;
    // 35 full blocks of data plus 77 bytes, against a first tape capped at 20 blocks, so the
    // saveset must continue on LTO00018.
    for (size_t i = 0; i < 35 * (bs - BL_OFF) + 77; ++i) stream.push_back(static_cast<char>(1 + rng() % 250));
    std::string reply;
    ASSERT_EQ(stor_over_two_tapes("two::none:17:LTO00017:64", stream, 20, &reply), 0) << reply;

    int st = 0;
    // Started before the restore, it answers the handshake at the tape change with CONTINUE; its
    // log shows the request for LTO00018.
    pid_t p2 = kltest::start_operator(dir.file("op2.out"), {"CONTINUE"});
    std::string got;
    const int r = retr("two:0:f:LTO00017:0:none::0", &got, &reply);
    waitpid(p2, &st, 0);
    ASSERT_EQ(r, 0) << reply;
    EXPECT_TRUE(got == stream) << got.size() << " of " << stream.size();
    EXPECT_NE(kltest::read_file(dir.file("op2.out")).find("request NEXT LTO00018"), std::string::npos)
        << kltest::read_file(dir.file("op2.out"));
}

// 100 MiB over two tapes of the virtual tape library, stored by STOR: the
// whole saveset back byte-identical with the restore handshake, then ranges
// chosen through the segment file: across the tape border (the first tape
// mounted on request, the second reached by the change between segments)
// and inside the second part (opened there directly, skipping to the data).
TEST_F(RetrVtl, HundredMiBOverTwoTapesWholeAndRanges) {
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    kltest::ScopedEnv poll{"KL_WAIT_KMS_EOM_POLL_MS", "10"};
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=0\n");
    // 256 KiB blocks; d is the data carried by each block.
    constexpr uint32_t big = 256 * 1024, d = big - BL_OFF;
    // LTO00021 takes 250 blocks, so the first tape ends after 250 * d bytes of the stream.
    ASSERT_EQ(simctl({"add-tape", "LTO00021", std::to_string(big), "250"}), 0);
    ASSERT_EQ(simctl({"add-tape", "LTO00022", std::to_string(big)}), 0);
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00021"}), 0);
    std::mt19937_64 rng(21);
    // 100 MiB is a multiple of 8, so the loop fills every byte.
    kltest::Bytes stream(100u << 20);
    for (size_t i = 0; i + 8 <= stream.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(stream.data() + i, &v, 8);
    }
    stream.back() = 0x5A;  // not a fill byte: the whole saveset must come back
    int st = 0;
    pid_t p1 = kltest::start_operator(dir.file("op1.out"), {"LTO00022", "CONTINUE"});
    std::string reply;
    VUZA_THREAD_INFO sti{};
    ASSERT_EQ(kltest::run_stor(&sti, "big::none:21:LTO00021:256", stream, &reply), 0) << reply;
    waitpid(p1, &st, 0);
    const std::string dat = kltest::read_file(dir.file("lis/big.dat"));
    ASSERT_NE(dat.find("\n22:"), std::string::npos) << dat;  // a second segment line, on tape 22
    // The saveset offset where tape 22's segment starts.
    const uint64_t border = 250ull * d;
    ASSERT_NE(dat.find(":" + std::to_string(border) + ":"), std::string::npos) << dat;

    // whole: tape 21 is loaded, the change to 22 comes between the segments
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00021"}), 0);
    // The whole restore needs one answer, at the change to LTO00022.
    pid_t p2 = kltest::start_operator(dir.file("op2.out"), {"CONTINUE"});
    std::string got;
    int r = retr("big:0:f:LTO00021:0:none::0", &got, &reply);
    waitpid(p2, &st, 0);
    ASSERT_EQ(r, 0) << reply;
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got.size() == stream.size() && std::memcmp(got.data(), stream.data(), got.size()) == 0);
    EXPECT_NE(kltest::read_file(dir.file("op2.out")).find("request NEXT LTO00022"), std::string::npos)
        << kltest::read_file(dir.file("op2.out"));
    auto slice = [&](uint64_t off, uint64_t len) {
        return std::string(reinterpret_cast<const char*>(stream.data()) + off, len);
    };

    // across the border: tape 22 is still loaded, so 21 is asked for first
    new_data_connection();
    // Two answers: LTO00021 is requested first because LTO00022 is loaded, then LTO00022 again at
    // the border.
    pid_t p3 = kltest::start_operator(dir.file("op3.out"), {"CONTINUE", "CONTINUE"});
    // 70000 bytes before the border and 80000 after it.
    const uint64_t off = border - 70000, len = 150000;
    r = retr("big:" + std::to_string(off) + ":f:LTO00021:0:none::" + std::to_string(len), &got, &reply);
    waitpid(p3, &st, 0);
    ASSERT_EQ(r, 0) << reply;
    EXPECT_TRUE(got == slice(off, len)) << got.size();
    const std::string op3 = kltest::read_file(dir.file("op3.out"));
    EXPECT_NE(op3.find("request NEXT LTO00021"), std::string::npos) << op3;
    EXPECT_NE(op3.find("request NEXT LTO00022"), std::string::npos) << op3;

    // inside the second part, with tape 22 loaded: no request at all
    new_data_connection();
    // off2 lies 12345 bytes into the fourth block of tape 22's segment. len2 = 2d + 99 ends 99
    // bytes further into the block two later, so three blocks are read.
    const uint64_t off2 = border + 3 * d + 12345, len2 = 2 * d + 99;
    // No operator process: LTO00022 is already loaded and the restore opens its segment there.
    r = retr("big:" + std::to_string(off2) + ":f:LTO00021:0:none::" + std::to_string(len2), &got, &reply);
    ASSERT_EQ(r, 0) << reply;
    EXPECT_TRUE(got == slice(off2, len2)) << got.size();
    char eom[512] = "";
    vuda('r', "gv_kms_eom_Tape0", eom);
    EXPECT_STREQ(eom, "READY");

    // a selection over both tapes (tape 22 loaded): the first item's tape
    // is mounted, the change to the second comes between the groups
    unsigned seg1 = 0, seg2 = 0;
    {
        // The segment numbers come from the second and third lines of the segment file; the first
        // line is the header.
        std::istringstream lines(dat);
        std::string l;
        std::getline(lines, l);
        std::getline(lines, l);
        ASSERT_EQ(sscanf(l.c_str(), "%*u:%*u:%u:", &seg1), 1) << dat;
        std::getline(lines, l);
        ASSERT_EQ(sscanf(l.c_str(), "%*u:%*u:%u:", &seg2), 1) << dat;
    }
    struct {
        const char* label;
        unsigned seg;
        uint64_t start, end;  // relative to the segment
    } items[] = {{"LTO00021", seg1, 1000, 5000},
                 {"LTO00022", seg2, 10, 70000},
                 {"LTO00022", seg2, 40 * uint64_t{d}, 40 * uint64_t{d} + 333}};
    // want concatenates the items' bytes in sel order, which is what the restore must send.
    std::string sel = "SEL\nSEL2\n", want;
    for (const auto& it : items) {
        sel += "\"item\" f 1 1 " + std::string(it.label) + " " + std::to_string(it.seg) + " " +
               std::to_string(it.start) + " " + std::to_string(it.end) + "\n";
        const uint64_t base = std::string(it.label) == "LTO00021" ? 0 : border;  // segment numbers are per tape
        want += slice(base + it.start, it.end - it.start);
    }
    kltest::write_file(dir.file("lis/big.sel"), sel);
    new_data_connection();
    // Two answers: one mounts LTO00021 for the first item, the other comes at the change to
    // LTO00022.
    pid_t p4 = kltest::start_operator(dir.file("op4.out"), {"CONTINUE", "CONTINUE"});
    r = retr("big:0:s:LTO00021:0:none", &got, &reply);
    waitpid(p4, &st, 0);
    ASSERT_EQ(r, 0) << reply;
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << ", first difference at "
                             << (std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    const std::string op4 = kltest::read_file(dir.file("op4.out"));
    EXPECT_NE(op4.find("request NEXT LTO00021"), std::string::npos) << op4;
    EXPECT_NE(op4.find("request NEXT LTO00022"), std::string::npos) << op4;

    // past the end: refused from the segment file, nothing sent
    new_data_connection();
    // Drains earlier control text, so the check below sees only this request.
    control_text();
    // Five blocks' worth of data past the end of the stream.
    r = retr("big:" + std::to_string(stream.size() + 5 * d) + ":f:LTO00021:0:none::10", &got, &reply);
    EXPECT_EQ(r, -1);
    EXPECT_NE(reply.find("lies beyond the saveset"), std::string::npos) << reply;
    EXPECT_EQ(got, "");
    EXPECT_EQ(control_text(), "");
}

// A compressed backup (Compresslevel 6) comes back byte-identical; with
// compression configured, a saveset stored without it is delivered as it
// is, ranges included; a range of a compressed saveset is refused before
// anything is sent.
TEST_F(RetrVtl, CompressedSavesetRoundTrip) {
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    std::string text;
    std::mt19937 rng(5);
    while (text.size() < 3u << 20) text += "line " + std::to_string(rng() % 5000) + " of a compressible saveset\n";
    text.push_back('\0');  // a zero last byte, which the fill rule alone would strip
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=6\n");
    std::string reply, got;
    VUZA_THREAD_INFO sti{};
    ASSERT_EQ(kltest::run_stor(&sti, "gz::none:17:LTO00017:64", kltest::Bytes(text.begin(), text.end()), &reply), 0)
        << reply;
    // The whole restore of the compressed saveset must match exactly, including the final zero
    // byte.
    ASSERT_EQ(retr("gz:0:f:LTO00017:0:none::0", &got, &reply), 0) << reply;
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);

    new_data_connection();
    // backup() writes raw blocks, so this saveset is not compressed even though Compresslevel is
    // 6.
    const uint32_t seg = backup("plain", "plain bytes, not gzip");
    ASSERT_EQ(retr("plain:0:f:LTO00017:" + std::to_string(seg) + ":none::0", &got, &reply), 0) << reply;
    EXPECT_EQ(got, "plain bytes, not gzip");
    new_data_connection();  // its range too: its first block shows no gzip header
    // Offset 6, length 5 of "plain bytes, not gzip" is "bytes".
    ASSERT_EQ(retr("plain:6:f:LTO00017:" + std::to_string(seg) + ":none::5", &got, &reply), 0) << reply;
    EXPECT_EQ(got, "bytes");

    new_data_connection();
    control_text();
    // A range on the compressed saveset gets a fixed reply, and nothing is sent.
    EXPECT_EQ(retr("gz:100:f:LTO00017:0:none::10", &got, &reply), -1);
    EXPECT_EQ(reply, "A range of a compressed saveset cannot be restored");
    EXPECT_EQ(got, "");
}

// Hand-edited catalogue files: a clear reply and nothing on the data
// connection that was not asked for.
TEST_F(RetrVtl, DamagedCatalogueFilesAreRefused) {
    // A plain saveset whose good segment file is kept for the sel and argument cases.
    std::string data(50000, 'x');
    const uint32_t seg = backup("cat", data);
    const std::string s = std::to_string(seg);
    const std::string good_dat = kltest::read_file(dir.file("lis/cat.dat"));
    struct {
        const char* what;
        std::string dat, sel, args, reply;  // reply: its beginning
    } cases[] = {
        {"offsets out of order",
         "SAVESET: cat TAPEID: 17 SEGMENT: " + s + "\n17:0:" + s + ":LTO00017:5\n17:0:" + s + ":LTO00017:5\n", "",
         "cat:10:f:LTO00017:0:none::10", "Damaged segment file"},
        {"a missing field", "SAVESET: cat TAPEID: 17 SEGMENT: " + s + "\n17:0:" + s + ":LTO00017\n", "",
         "cat:10:f:LTO00017:0:none::10", "Damaged segment file"},
        {"sel line without its closing quote", good_dat, "SEL\nSEL2\n\"a f 1 1 LTO00017 " + s + " 0 100\n",
         "cat:0:s:LTO00017:0:none", "Error: invalid line detected: no closing quote"},
        {"sel offsets reversed", good_dat, "SEL\nSEL2\n\"a\" f 1 1 LTO00017 " + s + " 900 100\n",
         "cat:0:s:LTO00017:0:none", "Error: invalid line detected: offset1 [900] invalid"},
        {"sel offsets of a compressed backup", good_dat, "SEL\nSEL2\n\"a\" f 1 1 LTO00017 " + s + " 10_5 900_77\n",
         "cat:0:s:LTO00017:0:none", "Error during decompressing data"},
        {"negative length", good_dat, "", "cat:0:f:LTO00017:0:none::-5", "Invalid saveset length [-5]"},
        {"offset not a number", good_dat, "", "cat:1e3:f:LTO00017:0:none::5", "Invalid saveset offset [1e3]"},
    };
    // Each case writes both catalogue files and opens a new data pair. The RETR must fail, its
    // reply must begin with the expected text, and no data may arrive.
    for (const auto& c : cases) {
        kltest::write_file(dir.file("lis/cat.dat"), c.dat);
        kltest::write_file(dir.file("lis/cat.sel"), c.sel);
        new_data_connection();
        std::string got, reply;
        EXPECT_EQ(retr(c.args, &got, &reply), -1) << c.what;
        // rfind with position 0 returns 0 only when the reply begins with the expected text.
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.what << ": " << reply;
        EXPECT_EQ(got, "") << c.what;
    }
}

// A full catalogue volume: the sub-selection file of a selective restore
// cannot be written, and the restore says so instead of sending fewer
// members than were asked for.
TEST_F(RetrVtl, FullCatalogueVolumeFailsASelectiveRestore) {
    // A tmpfs mount over lis with size argument 1; the test is skipped where the mount cannot be
    // made.
    kltest::TmpfsMount mount(dir.file("lis"), 1);
    if (!mount.ok()) GTEST_SKIP() << mount.why();
    const std::string s = std::to_string(backup("full", std::string(50000, 'x')));
    kltest::write_file(dir.file("lis/full.sel"), "SEL\nSEL2\n\"a\" f 1 1 LTO00017 " + s + " 0 100\n");
    // The volume is filled after the sel file is written, so the subsel file is the write that
    // fails.
    kltest::fill_volume(dir.file("lis/filler"));
    std::string got, reply;
    EXPECT_EQ(retr("full:0:s:LTO00017:0:none", &got, &reply), -1);
    // The reply names the subsel path and the system's text for ENOSPC.
    EXPECT_EQ(reply, "Cannot write the subsel file " + dir.file("lis/full.ssl") + ": No space left on device");
    EXPECT_EQ(got, "");
}

// Without a data connection the saveset goes on the control connection;
// the dump option leaves a copy of what was sent in "vuza.dmp" of the
// working directory.
TEST_F(RetrVtl, ControlConnectionTargetAndDumpFile) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>('a' + i % 23));
    const uint32_t seg = backup("cc", data);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // vuza.dmp is written to the working directory, so the test moves into the temporary one. It
    // moves back before any assertion can end the test.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // -1 means there is no data connection, so the saveset goes to the control socket.
    ti.data_socket = -1;
    char text[16384] = "";
    // Options "fd": a full restore with the dump copy.
    const int r =
        vuza_kms_retr_i(&ti, ("cc:0:fd:LTO00017:" + std::to_string(seg) + ":none::0").c_str(), text, sizeof text);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(r, 0) << text;
    const std::string got = control_text();
    // Reply text comes on the control connection before the data, so only its tail is compared.
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(got.compare(got.size() - data.size(), data.size(), data) == 0);
    EXPECT_TRUE(kltest::read_file(dir.file("vuza.dmp")) == data);
}

// Three members of a compressed cpio backup, chosen by their list lines'
// compressed offsets ("a_b"): each item is inflated from its flush point,
// and GNU cpio extracts exactly those files.
TEST_F(RetrVtl, SelectedMembersOfACompressedBackup) {
    namespace fs = std::filesystem;
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    // Compresslevel=6 makes the list file give member offsets in the "a_b" form.
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=6\n");
    std::string arch;
    // Members of 30000 to 115000 letters.
    const std::vector<std::string> contents = stor_gnu_cpio("cz", 30000, 17000, 3, &arch);
    ASSERT_FALSE(HasFailure());
    std::string reply;
    // Member lines end in "<segment> <a_b>"; an item ends where the next begins.
    const std::string lis = kltest::read_file(dir.file("lis/cz.lis"));
    std::istringstream in(lis);
    std::vector<std::vector<std::string>> members;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("\"m", 0) != 0) continue;
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        members.push_back(w);
    }
    ASSERT_EQ(members.size(), 6u) << lis;
    std::string sel = "SEL\nSEL2\n";
    // Items m1, m2 and m4. Each runs from its own "a_b" to the next member's, so m4 ends at m5's.
    // The segment is the second-to-last word.
    for (int i : {1, 2, 4}) {
        const auto& w = members[static_cast<size_t>(i)];
        // The underscore shows the offsets are the compressed form this test is about.
        ASSERT_NE(w.back().find('_'), std::string::npos) << lis;
        sel += w[0] + " f 1 1 LTO00017 " + w[w.size() - 2] + " " + w.back() + " " +
               members[static_cast<size_t>(i) + 1].back() + "\n";
    }
    kltest::write_file(dir.file("lis/cz.sel"), sel);
    std::string got;
    ASSERT_EQ(retr("cz:0:s:LTO00017:0:cpio", &got, &reply), 0) << reply;
    const std::string dest = dir.file("dest");
    const std::vector<std::string> files = extract_with_gnu_cpio(got);
    EXPECT_EQ(files, (std::vector<std::string>{"m1", "m2", "m4"})) << sel;
    for (int i : {1, 2, 4}) EXPECT_EQ(kltest::read_file(dest + "/m" + std::to_string(i)), contents[i]) << i;
}

// A compressed backup that changed tapes: members on both sides of the
// change, chosen by their list lines (each with the label and segment of its
// tape), come back exactly; the operator mounts the second tape on request.
TEST_F(RetrVtl, SelectedMembersOfACompressedBackupOverTwoTapes) {
    namespace fs = std::filesystem;
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    kltest::ScopedEnv poll{"KL_WAIT_KMS_EOM_POLL_MS", "10"};
    // Compresslevel=1 on random data, so compression barely shrinks it.
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Server]\nCompresslevel=1\n");
    // Incompressible members: the compressed stream is as long as the plain
    // one, so the change (after 60 blocks) falls inside m2.
    const std::string src = dir.file("src");
    fs::create_directories(src);
    std::mt19937 rng(29);
    std::vector<std::string> contents;
    std::string names;
    for (int i = 0; i < 6; ++i) {
        std::string c;
        for (int k = 0; k < 100000; ++k) c.push_back(static_cast<char>(rng()));
        contents.push_back(c);
        kltest::write_file(src + "/m" + std::to_string(i), c);
        names += "m" + std::to_string(i) + "\n";
    }
    kltest::write_file(dir.file("names"), names);
    ASSERT_EQ(kltest::run_program({"cpio", "-o", "-H", "newc"}, src, dir.file("names"), dir.file("arch")), 0);
    const std::string arch = kltest::read_file(dir.file("arch"));
    std::string reply;
    // LTO00017 is capped at 60 blocks, so the stored stream continues on LTO00018.
    ASSERT_EQ(stor_over_two_tapes("cz2:info:CPIO:17:LTO00017:64", arch, 60, &reply), 0) << reply;

    // Member lines end in "<segment> <a_b>" and belong to the tape named last.
    struct Member {
        std::string name, label, segment, offsets;
    };
    std::vector<Member> members;
    std::string label;
    const std::string lis = kltest::read_file(dir.file("lis/cz2.lis"));
    std::istringstream in(lis);
    for (std::string line; std::getline(in, line);) {
        char l[64] = "";
        // A "Tape ID: ..., Tape Label: X" line sets the label for the member lines after it.
        if (std::sscanf(line.c_str(), "Tape ID: %*u, Tape Label: %63s", l) == 1) label = l;
        if (line.rfind("\"m", 0) != 0) continue;
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        members.push_back({w[0], label, w[w.size() - 2], w.back()});
    }
    ASSERT_EQ(members.size(), 6u) << lis;
    // m1 lies on LTO00017 and m3 on LTO00018, so the picks straddle the tape change.
    ASSERT_EQ(members[1].label, "LTO00017") << lis;
    ASSERT_EQ(members[3].label, "LTO00018") << lis;
    std::string sel = "SEL\nSEL2\n";
    // m1, m3 and m4, each with its own tape's label and segment, each ending at the next member's
    // offsets.
    for (int i : {1, 3, 4}) {
        const Member& m = members[static_cast<size_t>(i)];
        sel += m.name + " f 1 1 " + m.label + " " + m.segment + " " + m.offsets + " " +
               members[static_cast<size_t>(i) + 1].offsets + "\n";
    }
    kltest::write_file(dir.file("lis/cz2.sel"), sel);

    int st = 0;
    // One CONTINUE, for the mount of LTO00018 between the items.
    pid_t p2 = kltest::start_operator(dir.file("op2.out"), {"CONTINUE"});
    std::string got;
    const int r = retr("cz2:0:s:LTO00017:0:cpio", &got, &reply);
    waitpid(p2, &st, 0);
    ASSERT_EQ(r, 0) << reply << "\n" << sel;
    const std::string dest = dir.file("dest");
    const std::vector<std::string> files = extract_with_gnu_cpio(got);
    EXPECT_EQ(files, (std::vector<std::string>{"m1", "m3", "m4"})) << sel;
    for (int i : {1, 3, 4}) EXPECT_TRUE(kltest::read_file(dest + "/m" + std::to_string(i)) == contents[i]) << i;
}

}  // namespace
