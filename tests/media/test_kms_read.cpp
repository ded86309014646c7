// The read loop of a restore: over a scripted data-store adapter (tapemarks,
// repeated blocks, padding, moves) and over the virtual tape library.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysers/test_cpio_util.h"
#include "common/bounded.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "media/restore.h"
#include "support/test_support.h"

namespace {

// Every block carries a media-server area of BL_OFF bytes, then kData bytes of stream. Payload
// byte i of block n is stream byte (n-1)*kData + i.
constexpr uint32_t kBs = 1024;
constexpr size_t kData = kBs - BL_OFF;

// One scripted reply of the fake store: a block (code 0) or another reply.
struct Reply {
    uint32_t code = 0;
    std::string msg;
    std::vector<unsigned char> block;  // BL_OFF included
    // The block number reported in BlockNumber together with the data.
    uint32_t number = 0;
};

// Replies are handed out in order from next. skips records the ByteCount of each forward move. A
// rewind bumps rewinds and restarts next at 0. endless_tapemarks makes every read answer a
// tapemark, whatever the script holds.
struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
    std::vector<uint64_t> skips;  // bytes of each skip
    int rewinds = 0;
    bool endless_tapemarks = false;
};
// The adapter entries are plain functions without a context argument, so they reach the current
// script through this pointer. ReadLoop sets it in SetUp and clears it in TearDown.
Script* g_script = nullptr;

int fake_read(BCK_MESSAGE* m) {
    if (g_script->endless_tapemarks) {
        m->ReplyCode = KMS_RC_FAILURE;
        cm_copy_field(m->ReplyMsg, KMS_MSG_TAPEMARK);
        return 0;
    }
    // DataLength is cleared first so that replies without a block carry no stale length from an
    // earlier call.
    m->DataLength = 0;  // as the data store: a length only with data
    // Once the script is used up, every further read answers end of data.
    if (g_script->next >= g_script->replies.size()) {
        m->ReplyCode = KMS_RC_EOD;
        cm_copy_field(m->ReplyMsg, KMS_MSG_EOD);
        return 0;
    }
    const Reply& r = g_script->replies[g_script->next++];
    m->ReplyCode = r.code;
    cm_copy_field(m->ReplyMsg, r.msg);
    // The block is copied whatever the reply code, so an end-of-data reply can bring the last
    // piece with it.
    if (!r.block.empty()) {  // a data store may hand over its last piece with the end of data
        std::memcpy(m->Buffer, r.block.data(), r.block.size());
        m->DataLength = static_cast<uint32_t>(r.block.size());
        m->BlockNumber = r.number;
    }
    return 0;
}
// A forward move skips ByteCount / kBs data blocks. For example, 2 * kBs passes two code-0
// replies, and any tapemark or other reply on the way is stepped over without being counted. Every
// move answers code 0.
int fake_move(BCK_MESSAGE* m) {
    if (m->MoveMode == KMS_MOVE_REWIND) {
        ++g_script->rewinds;
        g_script->next = 0;
    } else {
        g_script->skips.push_back(m->ByteCount);
        // skipping counts data blocks; replies other than blocks stay in place
        uint64_t n = m->ByteCount / kBs;
        while (n > 0 && g_script->next < g_script->replies.size())
            if (g_script->replies[g_script->next++].code == KMS_RC_OK) --n;
    }
    m->ReplyCode = 0;
    return 0;
}
int fake_unused(BCK_MESSAGE* m) {
    m->ReplyCode = KMS_RC_FAILURE;
    return 0;
}
// Only the read and the move are scripted; the other four entries always answer failure.
const KmsDataStoreAdapter kFake{fake_unused, fake_unused, fake_read, fake_move, fake_unused, fake_unused};

// Stream byte at position p.
unsigned char at(uint64_t p) { return static_cast<unsigned char>(1 + p % 250); }

std::string stream(uint64_t from, uint64_t to) {
    std::string s;
    for (uint64_t p = from; p < to; ++p) s.push_back(static_cast<char>(at(p)));
    return s;
}

// Block n holds stream bytes (n-1)*kData up to n*kData after a zeroed media-server area. Block 2,
// for example, starts with at(kData).
Reply data_block(uint32_t number) {
    Reply r;
    r.block.assign(kBs, 0);
    for (size_t i = 0; i < kData; ++i) r.block[BL_OFF + i] = at((number - 1) * kData + i);
    r.number = number;
    return r;
}

// Collects what the read loop delivers. Writes are counted from 0, and the write whose index
// equals fail_at_write fails with an error text that the loop is expected to pass back as its
// reply.
class StringSink : public VuzaSink {
public:
    std::string got;
    int fail_at_write = -1;
    int writes = 0;
    int write(const VuzaWatch&, const char* p, size_t len, char* errbuf, size_t errbuf_size) override {
        if (writes++ == fail_at_write) {
            cm_set_error(errbuf, errbuf_size, "Broken pipe (10054)");
            return -1;
        }
        got.append(p, len);
        return 0;
    }
    int finish(char*, size_t) override { return 0; }
};

class ReadLoop : public ::testing::Test {
protected:
    Script script;
    void SetUp() override {
        kms_reset_session();
        g_script = &script;
        kms_set_data_store_adapter(&kFake);
        gui_kms_block_size = kBs;
    }
    void TearDown() override {
        kms_set_data_store_adapter(nullptr);
        g_script = nullptr;
    }
    void blocks(uint32_t n) {
        for (uint32_t i = 1; i <= n; ++i) script.replies.push_back(data_block(i));
    }
    // Every fixture read sets is_ds; the virtual-library test below leaves it unset. The loop's
    // reply text is copied into *reply whatever the result.
    int run(RestoreRead* rd, StringSink* sink, std::string* reply) {
        rd->is_ds = true;
        char text[512] = "";
        int r = read_data_from_KMS(rd, sink, VuzaWatch{}, text, sizeof text);
        *reply = text;
        return r;
    }
};

// Padding of 0x00 or 0xFF after the last block's first 100 payload bytes is stripped, while a fill
// of 0x41 counts as data. The middle block's trailing zeros must survive. Exactly one rewind is
// expected per read.
TEST_F(ReadLoop, FullReadStripsPaddingOnlyOfTheLastBlock) {
    struct {
        const char* name;
        unsigned char fill;  // the last block's bytes after its first 100
        size_t want_last;    // bytes of the last block delivered
    } cases[] = {
        {"ZeroPadding", 0x00, 100},
        {"FFPadding", 0xFF, 100},
        {"LastByte41KeepsAll", 0x41, kData},
    };
    for (const auto& c : cases) {
        script = Script{};
        blocks(3);
        // a middle block ending in zeros keeps them: only the last block is padded
        std::memset(script.replies[1].block.data() + kBs - 10, 0, 10);
        Reply last = data_block(4);
        std::memset(last.block.data() + BL_OFF + 100, c.fill, kData - 100);
        script.replies.push_back(last);
        RestoreRead rd;
        StringSink sink;
        std::string reply;
        ASSERT_EQ(run(&rd, &sink, &reply), 0) << c.name << reply;
        ASSERT_EQ(sink.got.size(), 3 * kData + c.want_last) << c.name;
        std::string want = stream(0, 3 * kData);
        std::memset(want.data() + 2 * kData - 10, 0, 10);
        EXPECT_EQ(sink.got.substr(0, 3 * kData), want) << c.name;
        EXPECT_EQ(rd.blocks_fetched, 4u);
        EXPECT_EQ(script.rewinds, 1) << c.name;
    }
}

TEST_F(ReadLoop, TapemarkIsReadAgainAndEqualBlocksFollowTheSetting) {
    for (bool ignore : {false, true}) {
        script = Script{};
        blocks(2);
        Reply mark;
        mark.code = KMS_RC_FAILURE;
        mark.msg = KMS_MSG_TAPEMARK;
        // The script becomes block 1, tapemark, block 1, block 2. Without ignore_equal_blocks, the
        // repeated block 1 is delivered a second time.
        script.replies.insert(script.replies.begin() + 1, mark);
        script.replies.insert(script.replies.begin() + 2, data_block(1));  // block 1 again
        RestoreRead rd;
        rd.ignore_equal_blocks = ignore;
        StringSink sink;
        std::string reply;
        ASSERT_EQ(run(&rd, &sink, &reply), 0) << reply;
        std::string want = ignore ? stream(0, 2 * kData) : stream(0, kData) + stream(0, 2 * kData);
        EXPECT_EQ(sink.got, want) << "ignore " << ignore;
    }
}

// The data store's last piece comes with the end-of-data reply: it is
// delivered, and its zero last byte is kept (end kind 2: not padded).
TEST_F(ReadLoop, DataStoreLastPieceComesWithTheEnd) {
    blocks(2);
    Reply last = data_block(3);
    last.code = KMS_RC_EOD2;
    // Only 10 payload bytes, the last of them zero. The expected result is 2*kData+10 bytes with
    // that zero kept, because a piece that comes with the end is not treated as padded.
    last.block.resize(BL_OFF + 10);
    last.block.back() = 0;
    script.replies.push_back(last);
    RestoreRead rd;
    StringSink sink;
    std::string reply;
    ASSERT_EQ(run(&rd, &sink, &reply), 0) << reply;
    std::string want = stream(0, 2 * kData + 10);
    want.back() = 0;
    EXPECT_EQ(sink.got.size(), want.size());
    EXPECT_TRUE(sink.got == want);
}

TEST_F(ReadLoop, RangesSkipAheadAndStopAtTheirEnd) {
    struct {
        const char* name;
        uint64_t f1, f2;
        uint64_t want_skip;  // bytes skipped by moving; 0: none
    } cases[] = {
        {"InFirstBlock", 5, 50, 0},
        {"AcrossABorder", kData - 7, kData + 9, 0},
        {"SkipsTwoBlocks", 2 * kData + 3, 3 * kData + 1, 2 * kBs},
        {"ToTheLastByte", 4 * kData, 5 * kData, 4 * kBs},
    };
    for (const auto& c : cases) {
        script = Script{};
        blocks(5);
        RestoreRanges rr;
        rr.file_offset_1 = c.f1;
        rr.file_offset_2 = c.f2;
        RestoreRead rd;
        rd.ranges = &rr;
        StringSink sink;
        std::string reply;
        ASSERT_EQ(run(&rd, &sink, &reply), 0) << c.name << reply;
        EXPECT_EQ(sink.got, stream(c.f1, c.f2)) << c.name;
        if (c.want_skip)
            EXPECT_EQ(script.skips, std::vector<uint64_t>{c.want_skip}) << c.name;
        else
            EXPECT_TRUE(script.skips.empty()) << c.name;
    }
}

TEST_F(ReadLoop, FailuresEndTheReadWithAReply) {
    {  // a range beyond the saveset
        // The range ends at 5*kData but only 2 blocks exist, so the read runs out of data and
        // fails.
        blocks(2);
        RestoreRanges rr;
        rr.file_offset_1 = kData;
        rr.file_offset_2 = 5 * kData;
        RestoreRead rd;
        rd.ranges = &rr;
        StringSink sink;
        std::string reply;
        EXPECT_EQ(run(&rd, &sink, &reply), -1);
        EXPECT_EQ(reply, "EOF reached during read");
    }
    {  // more blocks wanted than there are
        script = Script{};
        blocks(2);
        RestoreRead rd;
        // Everything that exists is still delivered before the failure is reported.
        rd.blocks_wanted = 3;
        StringSink sink;
        std::string reply;
        EXPECT_EQ(run(&rd, &sink, &reply), -1);
        EXPECT_EQ(reply, "EOF reached during read");
        EXPECT_EQ(sink.got, stream(0, 2 * kData));
    }
    {  // a read error
        script = Script{};
        blocks(2);
        Reply bad;
        bad.code = KMS_RC_FAILURE;
        bad.msg = KMS_MSG_READ_FAILED;
        // The failing reply follows block 1, and the test expects the sink to get nothing, not
        // even that block.
        script.replies.insert(script.replies.begin() + 1, bad);
        RestoreRead rd;
        StringSink sink;
        std::string reply;
        EXPECT_LT(run(&rd, &sink, &reply), 0);
        EXPECT_EQ(reply, KMS_MSG_READ_FAILED);
        EXPECT_EQ(sink.got, "");  // the block in hand is not sent once the read has failed
    }
    {  // a medium that answers only tapemarks does not hold the worker
        script = Script{};
        // Every read returns a tapemark, so the loop must give up on the repetition rather than
        // read again forever.
        script.endless_tapemarks = true;
        RestoreRead rd;
        StringSink sink;
        std::string reply;
        EXPECT_EQ(run(&rd, &sink, &reply), -1);
        EXPECT_NE(reply.find("repeats"), std::string::npos) << reply;
    }
    {  // the target fails
        script = Script{};
        blocks(4);
        RestoreRead rd;
        StringSink sink;
        // Write 0 succeeds and write 1 fails, so exactly the first block's data reaches the sink.
        sink.fail_at_write = 1;
        std::string reply;
        EXPECT_EQ(run(&rd, &sink, &reply), -1);
        EXPECT_EQ(reply, "Broken pipe (10054)");
        EXPECT_EQ(sink.got, stream(0, kData));
    }
    {  // a block shorter than its media-server area
        script = Script{};
        blocks(1);
        // Cuts block 1 to 10 bytes, so the read must fail without sending anything.
        script.replies[0].block.resize(10);
        RestoreRead rd;
        StringSink sink;
        std::string reply;
        EXPECT_EQ(run(&rd, &sink, &reply), -1);
        EXPECT_EQ(sink.got, "");
    }
}

// Blocks of the fake store holding `bytes`, the last one padded with zeros.
void store_stream(Script* script, const std::string& bytes) {
    // The last block is zero-filled after the data. For example, kData+1 bytes make two blocks,
    // the second holding one byte and then zeros.
    for (size_t off = 0, n = 1; off < bytes.size(); off += kData, ++n) {
        Reply r;
        r.block.assign(kBs, 0);
        std::memcpy(r.block.data() + BL_OFF, bytes.data() + off, std::min(kData, bytes.size() - off));
        r.number = static_cast<uint32_t>(n);
        script->replies.push_back(r);
    }
}

// Two of three members of a GNU cpio archive, chosen by a sub-selection file,
// pass through the analyser; with its generated trailer GNU cpio extracts
// exactly those two. Junk inside a member's range ends the restore.
TEST_F(ReadLoop, SelectedCpioMembersExtractWithGnuCpio) {
    kltest::TempDir dir;
    namespace fs = std::filesystem;
    const std::string src = dir.file("src");
    fs::create_directories(src);
    const std::vector<std::string> names = {"one.txt", "two.bin", "three.txt"};
    std::vector<std::string> contents;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string c;
        // The three files are 1500, 2200 and 2900 bytes long, so the members cross block borders.
        for (size_t k = 0; k < 1500 + 700 * i; ++k) c.push_back(static_cast<char>('a' + (k * (i + 3)) % 26));
        contents.push_back(c);
        kltest::write_file(src + "/" + names[i], c);
    }
    kltest::write_file(dir.file("names"), "one.txt\ntwo.bin\nthree.txt\n");
    // GNU cpio reads the names file on standard input and writes a newc archive to arch.
    ASSERT_EQ(kltest::run_program({"cpio", "-o", "-H", "newc"}, src, dir.file("names"), dir.file("arch")), 0);
    const std::string arch = kltest::read_file(dir.file("arch"));
    // newc: a header is 110 bytes before the name
    std::vector<size_t> at_hdr;
    // Searching for the name with its terminating NUL finds the header's name field and not a
    // mention inside file data.
    for (const auto& n : names) at_hdr.push_back(arch.find(n + std::string(1, '\0')) - 110);
    const size_t trailer = arch.find("TRAILER!!!") - 110;

    for (bool junk : {false, true}) {
        SCOPED_TRACE(junk ? "junk" : "clean");
        script = Script{};
        std::string stored = arch;
        // Offset 3 lies inside the third header's six-byte newc magic, so the analyser cannot
        // accept that header.
        if (junk) stored[at_hdr[2] + 3] = 'X';  // the third member's header is damaged
        store_stream(&script, stored);
        // Each line gives a member and its byte range in the archive. one.txt runs from its header
        // up to two.bin's header, and three.txt up to the trailer, so two.bin and the stored
        // trailer are both outside the ranges.
        std::string ssl = "\"one.txt\" f 1 1 1 L 0 " + std::to_string(at_hdr[0]) + " " + std::to_string(at_hdr[1]) +
                          "\n\"three.txt\" f 1 1 1 L 0 " + std::to_string(at_hdr[2]) + " " + std::to_string(trailer) +
                          "\n";
        FILE* f = tmpfile();
        fputs(ssl.c_str(), f);
        // Rewinds the file so the range reader starts at the first line.
        rewind(f);
        RestoreRanges rr;
        rr.subsel = f;
        // Loads the first range into rr before the read starts.
        ASSERT_EQ(restore_next_subsel_range(&rr), 1);
        CpioAnalyser cpio;
        cpio.set_restore(AnalyserRestoreMode::Stop, false);
        // The stored trailer lies outside every range, so the analyser is asked to produce one.
        // Its bytes are appended to the restored data below.
        cpio.request_trailer();
        RestoreRead rd;
        rd.ranges = &rr;
        rd.cpio = &cpio;
        StringSink sink;
        std::string reply;
        int r = run(&rd, &sink, &reply);
        fclose(f);
        if (junk) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(reply, "Data Synchronization lost - Restore terminating");
            EXPECT_EQ(sink.got.find("three.txt"), std::string::npos);  // nothing past the damage
            continue;
        }
        ASSERT_EQ(r, 0) << reply;
        size_t tn = 0;
        const uint8_t* t = cpio.generated_trailer(&tn);
        ASSERT_NE(t, nullptr);
        sink.got.append(reinterpret_cast<const char*>(t), tn);
        kltest::write_file(dir.file("restored"), sink.got);
        const std::string dest = dir.file("dest");
        fs::create_directories(dest);
        // The restored stream plus the generated trailer is fed on standard input to GNU cpio for
        // extraction.
        ASSERT_EQ(kltest::run_program({"cpio", "-i", "-d", "--no-absolute-filenames"}, dest, dir.file("restored"), ""),
                  0);
        std::vector<std::string> got;
        for (const auto& e : fs::directory_iterator(dest)) got.push_back(e.path().filename().string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"one.txt", "three.txt"}));
        EXPECT_EQ(kltest::read_file(dest + "/one.txt"), contents[0]);
        EXPECT_EQ(kltest::read_file(dest + "/three.txt"), contents[2]);
    }
}

// The real virtual tape library: a saveset written in blocks with a padded
// last block, a tapemark on the way back, read back whole and as a range.
TEST(ReadLoopVtl, SavesetReadBackByteIdenticalThroughATapemark) {
    kltest::TempDir dir;
    kltest::ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    const std::string sim = std::string(KL_BUILD_DIR) + "/tools/kms_sim/libkms_sim.so";
    const std::string ctl = std::string(KL_BUILD_DIR) + "/tools/kms_sim/kms_simctl";
    // The same call as kltest::simctl: the set-up tool run from an argument vector, returning its
    // exit code.
    auto simctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ctl);
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        return i_cm_exec(argv.data());
    };
    constexpr uint32_t bs = 4096;
    char err[512];
    ASSERT_EQ(kms_load_library(sim.c_str(), err, sizeof err), 0) << err;
    kms_reset_session();
    // With no data-store adapter installed, the reads go through the loaded virtual library.
    kms_set_data_store_adapter(nullptr);
    ASSERT_EQ(simctl({"add-drive", "Tape0"}), 0);
    ASSERT_EQ(simctl({"add-tape", "LTO00017", std::to_string(bs)}), 0);
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00017"}), 0);
    BCK_MESSAGE lm{};
    cm_copy_field(lm.DeviceName, "Tape0");
    ASSERT_EQ(login_to_KMS_i(&lm, nullptr), 0);

    std::string data;
    std::mt19937 rng(7);
    // Five full payloads plus 1000 bytes make six blocks, the last zero-padded. No data byte is
    // zero, so stripping the padding gives back exactly data.size() bytes.
    for (size_t i = 0; i < 5 * (bs - BL_OFF) + 1000; ++i) data.push_back(static_cast<char>(1 + rng() % 250));
    BCK_MESSAGE om{};
    cm_copy_field(om.SavesetName, "restore_me");
    om.OpenMode = KMS_OPEN_WRITE;
    ASSERT_EQ(kms_sw_open_saveset(&om), 0) << om.ReplyMsg;
    // The saveset's first segment, used to place the tapemark on the tape.
    const uint32_t seg = om.FirstSegment;
    for (size_t off = 0; off < data.size(); off += bs - BL_OFF) {
        std::vector<unsigned char> b(bs, 0);
        std::memcpy(b.data() + BL_OFF, data.data() + off, std::min<size_t>(bs - BL_OFF, data.size() - off));
        BCK_MESSAGE w{};
        w.Buffer = b.data();
        kms_sw_write_block(&w);
        BCK_MESSAGE back{};
        // The result of each block write is fetched as a separate back message, and every write
        // must succeed.
        kms_sw_get_back_message(&back);
        ASSERT_EQ(back.ReplyCode, 0u) << back.ReplyMsg;
    }
    BCK_MESSAGE cm{};
    ASSERT_EQ(kms_sw_close_saveset(&cm), 0) << cm.ReplyMsg;
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "tapemark_at=" + std::to_string(seg) + ":3"}), 0);

    auto open_read = [&] {
        BCK_MESSAGE m{};
        cm_copy_field(m.SavesetName, "restore_me");
        m.OpenMode = KMS_OPEN_READ;
        ASSERT_EQ(open_saveset_in_KMS(&m), 0) << m.ReplyMsg;
        // The read loop works with the block size the open reports for the saveset.
        gui_kms_block_size = m.BlockSize;
    };
    open_read();
    {
        RestoreRead rd;
        StringSink sink;
        char reply[512] = "";
        ASSERT_EQ(read_data_from_KMS(&rd, &sink, VuzaWatch{}, reply, sizeof reply), 0) << reply;
        EXPECT_TRUE(sink.got == data) << sink.got.size() << " bytes of " << data.size();
    }
    {  // a range across two block borders, the medium moved to it
        RestoreRanges rr;
        // Starts 5 bytes before the end of block 2 and ends 17 bytes into block 5.
        rr.file_offset_1 = 2 * (bs - BL_OFF) - 5;
        rr.file_offset_2 = 4 * (bs - BL_OFF) + 17;
        RestoreRead rd;
        rd.ranges = &rr;
        StringSink sink;
        char reply[512] = "";
        ASSERT_EQ(read_data_from_KMS(&rd, &sink, VuzaWatch{}, reply, sizeof reply), 0) << reply;
        EXPECT_TRUE(sink.got == data.substr(rr.file_offset_1, rr.file_offset_2 - rr.file_offset_1));
    }
    {  // ranges read one after the other: on from where the medium stands, or back
        const uint64_t d = bs - BL_OFF;
        // One RestoreRead is shared by all the ranges, so the medium position left by one read
        // carries into the next.
        RestoreRead rd;
        struct {
            uint64_t f1, f2, medium_after;
        } ranges[] = {{5, 50, 1}, {3 * d + 2, 3 * d + 40, 4}, {4 * d + 7, 5 * d + 9, 6}, {10, 20, 1}};
        for (const auto& r : ranges) {
            RestoreRanges rr;
            rr.file_offset_1 = r.f1;
            rr.file_offset_2 = r.f2;
            rd.ranges = &rr;
            StringSink sink;
            char reply[512] = "";
            ASSERT_EQ(read_data_from_KMS(&rd, &sink, VuzaWatch{}, reply, sizeof reply), 0) << reply;
            EXPECT_TRUE(sink.got == data.substr(r.f1, r.f2 - r.f1)) << r.f1;
            EXPECT_TRUE(rd.medium_known);
            EXPECT_EQ(rd.medium_block, r.medium_after) << r.f1;
        }
    }
    BCK_MESSAGE c2{};
    kms_sw_close_saveset(&c2);
    BCK_MESSAGE out{};
    logout_from_KMS_i(&out);
    kms_unload_library();
}

}  // namespace

namespace {

// The data connection as the target: a client that stops reading meets the
// data time-out, an ABOR on the control connection ends the restore.
TEST_F(ReadLoop, DataConnectionTargetIsWatched) {
    for (bool abor : {false, true}) {
        SCOPED_TRACE(abor ? "abor" : "stalled");
        script = Script{};
        // Nothing ever reads data[1], so the sink's writes eventually stall once the buffers are
        // full.
        blocks(4000);  // ~3.7 MiB: more than the socket buffers hold
        int data[2], control[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
        if (abor) {
            // The ABOR is already waiting on the control connection when the read starts.
            ASSERT_EQ(::write(control[1], "ABOR\r\n", 6), 6);
        }
        VUZA_THREAD_INFO ti{};
        RestorePeerSink sink(VuzaPeer{data[0], false}, &ti);
        VuzaWatch watch{control[0], 300};
        RestoreRead rd;
        rd.is_ds = true;
        char reply[512] = "";
        int r = read_data_from_KMS(&rd, &sink, watch, reply, sizeof reply);
        if (abor) {
            EXPECT_EQ(r, VUZA_XFER_ABORTED) << reply;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(std::string(reply).find("10060"), std::string::npos) << reply;
        }
        // The bytes the sink counts in ti must match the bytes the read loop reports as written,
        // whether it was aborted or timed out.
        EXPECT_EQ(static_cast<uint64_t>(ti.bytes_moved), rd.bytes_written);
        for (int fd : {data[0], data[1], control[0], control[1]}) close(fd);
    }
}

}  // namespace
