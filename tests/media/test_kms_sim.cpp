// The session layer against the virtual tape library (and against fakes
// that misbehave): loading, login, the retrying open, block writes and
// reads by segment, end of media, tapemarks, tape trailers and the
// directory listing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/bounded.h"
#include "common/sysutil.h"
#include "media/media.h"
#include "media/stor_client.h"
#include "support/test_support.h"

namespace {

using kltest::ScopedEnv;
using kltest::TempDir;

// Path of the simulator library in the build tree; each Vtl test loads it in SetUp, and
// DefaultIsTheVirtualTapeLibrary expects the default path to name the same file.
const std::string kSim = std::string(KL_BUILD_DIR) + "/tools/kms_sim/libkms_sim.so";
// Block size handed to every simulated tape by add-tape; the tests compare it with the BlockSize
// an open reports and with the InquireAmount answer after one block, and block_data and read_block
// size their buffers by it.
constexpr uint32_t kBlock = 4096;

using kltest::simctl;

// Builds a zeroed message carrying only a saveset name and open mode, so RetryCounter,
// FirstTapeFlag, FirstTape and bIsDS stay 0 unless a test sets them afterwards.
BCK_MESSAGE open_msg(const char* name, uint32_t mode) {
    BCK_MESSAGE m{};
    cm_copy_field(m.SavesetName, name);
    m.OpenMode = mode;
    return m;
}

// Gives each test a fresh temporary directory for the simulator, a 1 ms busy-retry wait, the
// simulator loaded, one drive Tape0 and two tapes with LTO00017 in the drive. Members are built in
// declaration order, so dir exists before root asks it for a path.
class Vtl : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    ScopedEnv fast{"KL_WAIT_KMS_BUSY_RETRY_MS", "1"};

    // The session is reset after loading so that a login left by an earlier test does not carry
    // over; drive and tapes are created before the load command that needs them.
    void SetUp() override {
        char err[512];
        ASSERT_EQ(kms_load_library(kSim.c_str(), err, sizeof err), 0) << err;
        kms_reset_session();
        ASSERT_EQ(simctl({"add-drive", "Tape0"}), 0);
        ASSERT_EQ(simctl({"add-tape", "LTO00017", std::to_string(kBlock)}), 0);
        ASSERT_EQ(simctl({"add-tape", "LTO00018", std::to_string(kBlock)}), 0);
        ASSERT_EQ(simctl({"load", "Tape0", "LTO00017"}), 0);
    }
    // Logs out with an empty message; LoginAndLogout shows a logout while not logged in returns 0,
    // so this also ends tests that never logged in.
    void TearDown() override {
        BCK_MESSAGE m{};
        logout_from_KMS_i(&m);
    }

    // Returns login_to_KMS_i's result, 0 on success and -1 on failure as the tests expect; nullptr
    // passes no second record, unlike the code 10 case in BadRepliesBecomeFailures.
    static int login(const char* device = "Tape0") {
        BCK_MESSAGE m{};
        cm_copy_field(m.DeviceName, device);
        return login_to_KMS_i(&m, nullptr);
    }
    // The same seed always yields the same kBlock bytes, each the low byte of one mt19937 output,
    // so a block read back can be checked against its seed alone.
    static std::vector<unsigned char> block_data(int seed) {
        std::vector<unsigned char> b(kBlock);
        std::mt19937 rng(seed);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        return b;
    }
    // Writes one block through the switch and returns the write's reply.
    static BCK_MESSAGE write_block(int seed) {
        // The vector lives only until this function returns, which is enough because the write
        // happens inside the call; the reply is then fetched into a separate message.
        std::vector<unsigned char> b = block_data(seed);
        BCK_MESSAGE m{};
        m.Buffer = b.data();
        kms_sw_write_block(&m);
        BCK_MESSAGE r{};
        kms_sw_get_back_message(&r);
        return r;
    }
    static BCK_MESSAGE read_block(std::vector<unsigned char>* into, uint32_t segment = 0) {
        // Zero-filled before each read; segment 0 keeps reading from the current position, while a
        // non-zero segment makes the read go to that segment first, as the jump to s2 shows.
        into->assign(kBlock, 0);
        BCK_MESSAGE m{};
        m.Buffer = into->data();
        m.Segment = segment;
        kms_sw_read_block(&m);
        return m;
    }
    static bool same_data(const std::vector<unsigned char>& got, int seed) {
        // Skips the first BL_OFF bytes, where a read block carries the tape's own header ("KMSB",
        // tape, segment, block number) instead of the generated bytes.
        std::vector<unsigned char> want = block_data(seed);
        return std::memcmp(got.data() + BL_OFF, want.data() + BL_OFF, kBlock - BL_OFF) == 0;
    }
    // A saveset of `blocks` blocks with seeds first..first+blocks-1; returns its segment.
    static uint32_t backup(const char* name, int first, int blocks) {
        // FirstSegment is taken from the open reply before any block is written. Failures here are
        // EXPECTs, so the caller still gets a segment value and the test goes on.
        BCK_MESSAGE m = open_msg(name, KMS_OPEN_WRITE);
        EXPECT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
        EXPECT_EQ(m.BlockSize, kBlock);
        uint32_t segment = m.FirstSegment;
        for (int i = 0; i < blocks; ++i) EXPECT_EQ(write_block(first + i).ReplyCode, 0u);
        BCK_MESSAGE c{};
        EXPECT_EQ(kms_sw_close_saveset(&c), 0) << c.ReplyMsg;
        return segment;
    }
};

// A missing file and a library without get_back_message both return -1 and leave no library
// loaded. The following login returns -1, stays logged out and reports the missing-operation text
// from the last failed load in ReplyMsg.
TEST(KmsLibrary, MissingLibraryOrOperationIsAClearError) {
    char err[512];
    EXPECT_EQ(kms_load_library("/nonexistent/libkms.so", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/nonexistent/libkms.so cannot be loaded"), std::string::npos) << err;
    EXPECT_FALSE(kms_library_loaded());
    const std::string partial = std::string(KL_TESTS_BUILD_DIR) + "/libfake_kms_partial.so";
    EXPECT_EQ(kms_load_library(partial.c_str(), err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("lacks the operation get_back_message"), std::string::npos) << err;
    EXPECT_FALSE(kms_library_loaded());
    // Without a library a login fails with the reason, it does not crash.
    kms_reset_session();
    BCK_MESSAGE m{};
    cm_copy_field(m.DeviceName, "Tape0");
    EXPECT_EQ(login_to_KMS_i(&m, nullptr), -1);
    EXPECT_FALSE(gb_kms_logged_in);
    EXPECT_NE(std::string(m.ReplyMsg).find("lacks the operation get_back_message"), std::string::npos) << m.ReplyMsg;
}

TEST(KmsLibrary, DefaultIsTheVirtualTapeLibrary) {
    char err[512];
    // A null path loads the default library; it is unloaded at the end so later tests start
    // without it.
    EXPECT_EQ(kms_load_library(nullptr, err, sizeof err), 0) << err;
    EXPECT_NE(std::string(kms_default_library_path()).find("libkms_sim.so"), std::string::npos);
    kms_unload_library();
}

// The fake library's behaviour is picked by FAKE_KMS_MODE; each brace scope sets one mode for the
// calls inside it.
TEST(KmsLibrary, BadRepliesBecomeFailures) {
    const std::string fake = std::string(KL_TESTS_BUILD_DIR) + "/libfake_kms.so";
    char err[512];
    ASSERT_EQ(kms_load_library(fake.c_str(), err, sizeof err), 0) << err;
    kms_reset_session();
    {
        ScopedEnv mode{"FAKE_KMS_MODE", "unterminated"};
        BCK_MESSAGE m{};
        cm_copy_field(m.DeviceName, "Tape0");
        EXPECT_EQ(login_to_KMS_i(&m, nullptr), -1);
        // The fake replies without a terminator; the message must still end with a NUL inside its
        // size, checked with memchr before std::string reads it.
        EXPECT_NE(std::memchr(m.ReplyMsg, '\0', sizeof m.ReplyMsg), nullptr);
        EXPECT_NE(std::string(m.ReplyMsg).find("not terminated"), std::string::npos) << m.ReplyMsg;
    }
    {
        ScopedEnv mode{"FAKE_KMS_MODE", "bad_label"};
        BCK_MESSAGE m{};
        kms_call(KmsOp::GetLabel, &m);
        EXPECT_EQ(m.ReplyCode, KMS_RC_FAILURE);
        EXPECT_EQ(m.TapeLabel[sizeof m.TapeLabel - 1], '\0');
    }
    // Block sizes 0, 1000 (not a multiple of 512) and 1048576 are refused with -2 and a block size
    // message, while 524288 below is accepted, so the upper limit lies from 524288 up to just
    // under 1048576.
    for (const char* bs : {"blocksize=0", "blocksize=1000", "blocksize=1048576"}) {
        ScopedEnv mode{"FAKE_KMS_MODE", bs};
        BCK_MESSAGE m = open_msg("s1", KMS_OPEN_READ);
        EXPECT_EQ(open_saveset_in_KMS(&m), -2) << bs;
        EXPECT_EQ(m.ReplyCode, KMS_RC_FAILURE) << bs;
        EXPECT_NE(std::string(m.ReplyMsg).find("block size"), std::string::npos) << m.ReplyMsg;
    }
    {
        ScopedEnv mode{"FAKE_KMS_MODE", "blocksize=524288"};
        BCK_MESSAGE m = open_msg("s1", KMS_OPEN_WRITE);
        EXPECT_EQ(open_saveset_in_KMS(&m), 0);
    }
    {
        // Code 10: the tape flag and the word at 24 come from the second record.
        ScopedEnv mode{"FAKE_KMS_MODE", "second"};
        // Only the second record says tape and first tape 4711; after login the session flag and
        // m.FirstTape carry those values.
        BCK_MESSAGE m{}, second{};
        cm_copy_field(m.DeviceName, "DS_PATH");
        second.bIsTape = 1;
        second.FirstTape = 4711;
        EXPECT_EQ(login_to_KMS_i(&m, &second), 0);
        EXPECT_TRUE(gb_is_tape);
        EXPECT_EQ(m.FirstTape, 4711u);
    }
    kms_unload_library();
}

TEST_F(Vtl, LoginAndLogout) {
    // An unknown drive fails and leaves the session logged out.
    EXPECT_EQ(login("NoSuchDrive"), -1);
    EXPECT_FALSE(gb_kms_logged_in);
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(gb_kms_logged_in);
    EXPECT_TRUE(gb_is_tape);
    EXPECT_STREQ(gc_device_name, "Tape0");
    BCK_MESSAGE m{};
    EXPECT_EQ(logout_from_KMS_i(&m), 0);
    EXPECT_FALSE(gb_kms_logged_in);
    EXPECT_EQ(logout_from_KMS_i(&m), 0);  // not logged in: nothing to do
    // A COM_ device needs no login.
    EXPECT_EQ(login("COM_OPEN:1"), 0);
    EXPECT_FALSE(gb_kms_logged_in);
    // A disk drive is no tape.
    ASSERT_EQ(simctl({"add-drive", "Disk0", "disk"}), 0);
    // Login on a disk drive succeeds but clears the tape flag.
    EXPECT_EQ(login("Disk0"), 0);
    EXPECT_FALSE(gb_is_tape);
}

TEST_F(Vtl, BusyLoginIsRetried) {
    // The drive answers busy to the next two logins. One retry gives two attempts, both busy, so
    // -1 with the drive's code kept in the message; the setting is made again so the second call
    // meets two busy answers too, and two retries give the third attempt that succeeds.
    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_login=2"}), 0);
    BCK_MESSAGE m{};
    cm_copy_field(m.DeviceName, "Tape0");
    EXPECT_EQ(login_to_KMS_retry(&m, nullptr, 1), -1);  // one retry is not enough
    EXPECT_NE(std::string(m.ReplyMsg).find("1024:"), std::string::npos) << m.ReplyMsg;
    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_login=2"}), 0);
    EXPECT_EQ(login_to_KMS_retry(&m, nullptr, 2), 0) << m.ReplyMsg;
}

TEST_F(Vtl, BusyOpenIsRetriedByTheRetryCounter) {
    ASSERT_EQ(login(), 0);
    // Two busy answers against RetryCounter 2: the open makes three attempts and counts the
    // counter down to 0. With RetryCounter 1 only two attempts are made, both busy, giving -2.
    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_open=2"}), 0);
    BCK_MESSAGE m = open_msg("busy1", KMS_OPEN_WRITE);
    m.RetryCounter = 2;
    EXPECT_EQ(open_saveset_in_KMS(&m), 0) << m.ReplyMsg;
    EXPECT_EQ(m.RetryCounter, 0u);  // tried three times
    BCK_MESSAGE c{};
    EXPECT_EQ(kms_sw_close_saveset(&c), 0);

    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_open=2"}), 0);
    m = open_msg("busy2", KMS_OPEN_WRITE);
    m.RetryCounter = 1;
    EXPECT_EQ(open_saveset_in_KMS(&m), -2);
    EXPECT_NE(std::string(m.ReplyMsg).find("1024:"), std::string::npos) << m.ReplyMsg;

    // Open mode value 2 is rejected with -1, unlike the -2 that drive refusals give.
    m = open_msg("mode", 2);
    EXPECT_EQ(open_saveset_in_KMS(&m), -1);
}

TEST_F(Vtl, SavesetsWrittenInBlocksReadBackByteIdenticalBySegment) {
    ASSERT_EQ(login(), 0);
    uint32_t s1 = backup("alpha", 100, 5);
    uint32_t s2 = backup("beta", 200, 3);
    EXPECT_NE(s1, s2);

    // Alpha reopened for reading reports the tape block size, tape 17 matching the label LTO00017,
    // and its segment; each block's header then holds "KMSB" and three 32-bit words: tape, segment
    // and block number counting from 1.
    BCK_MESSAGE m = open_msg("alpha", KMS_OPEN_READ);
    ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
    EXPECT_EQ(m.BlockSize, kBlock);
    EXPECT_EQ(m.FirstTape, 17u);
    EXPECT_EQ(m.FirstSegment, s1);
    std::vector<unsigned char> got;
    for (int i = 0; i < 5; ++i) {
        BCK_MESSAGE r = read_block(&got);
        ASSERT_EQ(r.ReplyCode, 0u) << r.ReplyMsg;
        EXPECT_TRUE(same_data(got, 100 + i)) << "block " << i;
        EXPECT_EQ(r.Segment, s1);
        EXPECT_EQ(r.TapeID, 17.0);
        EXPECT_EQ(r.BlockNumber, static_cast<uint32_t>(i + 1));
        uint32_t head[3];
        std::memcpy(head, got.data() + 4, sizeof head);
        EXPECT_EQ(std::memcmp(got.data(), "KMSB", 4), 0);
        EXPECT_EQ(head[0], 17u);
        EXPECT_EQ(head[1], s1);
        EXPECT_EQ(head[2], static_cast<uint32_t>(i + 1));
    }
    // After the fifth of five blocks the read answers end of data, which Ana_stat in the read
    // phase accepts as 0.
    BCK_MESSAGE r = read_block(&got);
    EXPECT_EQ(r.ReplyCode, KMS_RC_EOD);
    EXPECT_STREQ(r.ReplyMsg, KMS_MSG_EOD);
    EXPECT_EQ(Ana_stat(&r, KMS_PH_READ_BLOCK, 0), 0);

    // Going to a segment by number, then rewinding and skipping.
    r = read_block(&got, s2);
    // The jump lands on beta's first block without reopening.
    ASSERT_EQ(r.ReplyCode, 0u) << r.ReplyMsg;
    EXPECT_TRUE(same_data(got, 200));
    BCK_MESSAGE mv{};
    // After a rewind the skip counts bytes, 2 × 4096, so the next read gets beta's third block,
    // seed 202: the rewind went back to the start of beta, not of the tape.
    mv.MoveMode = KMS_MOVE_REWIND;
    EXPECT_EQ(kms_sw_move_tape(&mv), 0);
    EXPECT_EQ(mv.ReplyCode, 0u);
    mv = BCK_MESSAGE{};
    mv.MoveMode = KMS_MOVE_SKIP;
    mv.ByteCount = 2ull * kBlock;
    kms_sw_move_tape(&mv);
    EXPECT_EQ(mv.ReplyCode, 0u);
    r = read_block(&got);
    ASSERT_EQ(r.ReplyCode, 0u);
    EXPECT_TRUE(same_data(got, 202));
    // A skip of 2^60 bytes sets no error code that is checked; the following read reports end of
    // data.
    mv.ByteCount = 1ull << 60;  // far beyond the end: at the end
    kms_sw_move_tape(&mv);
    EXPECT_EQ(read_block(&got).ReplyCode, KMS_RC_EOD);
    BCK_MESSAGE c{};
    EXPECT_EQ(kms_sw_close_saveset(&c), 0);

    // A saveset that is not there.
    m = open_msg("gamma", KMS_OPEN_READ);
    // An unknown saveset is refused with -2.
    EXPECT_EQ(kms_sw_open_saveset(&m), -2);
}

TEST_F(Vtl, EndOfMediaAtTheCapacityAndContinuationOnTheNextTape) {
    // With capacity 3 the third write answers end of media, yet its block is stored, since the
    // restore below reads seeds 1 to 3 from this tape; the fourth write fails outright.
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "capacity=3"}), 0);
    ASSERT_EQ(login(), 0);
    BCK_MESSAGE m = open_msg("big", KMS_OPEN_WRITE);
    ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
    const uint32_t first_segment = m.FirstSegment;
    EXPECT_EQ(write_block(1).ReplyCode, 0u);
    EXPECT_EQ(write_block(2).ReplyCode, 0u);
    BCK_MESSAGE r = write_block(3);
    EXPECT_EQ(r.ReplyCode, KMS_RC_EOM);
    EXPECT_STREQ(r.ReplyMsg, KMS_MSG_EOM);
    {
        kltest::ClientGone gone;  // no tape change without the operator side
        // With no operator side, Ana_stat turns end of media into -3 instead of starting a tape
        // change.
        EXPECT_EQ(Ana_stat(&r, KMS_PH_WRITE_BLOCK, 0), -3);
    }
    r = write_block(4);  // the full tape takes no more
    EXPECT_EQ(r.ReplyCode, KMS_RC_FAILURE);

    // The tape change as the operator side drives it: trailer, next tape, resume.
    BCK_MESSAGE t{};
    // The trailer names LTO00018 as next tape; after loading it, GetLabel with Kind 1 must report
    // its label, tape ID 18 and block size, and Resume with that ID lets write 4 continue on tape
    // 18.
    cm_copy_field(t.TapeInfo, "tti");
    cm_copy_field(t.TapeLabel, "LTO00017");
    cm_copy_field(t.NextTapeLabel, "LTO00018");
    t.Wait = 1;
    EXPECT_EQ(kms_sw_write_tape_trailer(&t), 0) << t.ReplyMsg;
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00018"}), 0);
    BCK_MESSAGE l{};
    l.Kind = 1;
    kms_call(KmsOp::GetLabel, &l);
    EXPECT_EQ(Ana_stat(&l, KMS_PH_GET_LABEL, 0), 0) << l.ReplyMsg;
    EXPECT_STREQ(l.TapeLabel, "LTO00018");
    EXPECT_EQ(l.TapeID, 18.0);
    EXPECT_EQ(l.LabelBlockSize, kBlock);
    BCK_MESSAGE res{};
    res.TapeID = 18;
    cm_copy_field(res.TapeInfo, "LTO00018");
    kms_call(KmsOp::Resume, &res);
    EXPECT_EQ(Ana_stat(&res, KMS_PH_RESUME, 0), 0) << res.ReplyMsg;
    r = write_block(4);
    EXPECT_EQ(r.ReplyCode, 0u) << r.ReplyMsg;
    EXPECT_EQ(r.TapeID, 18.0);
    EXPECT_EQ(write_block(5).ReplyCode, 0u);
    BCK_MESSAGE c{};
    EXPECT_EQ(kms_sw_close_saveset(&c), 0);

    // Restore: the first tape ends with end of media, the trailer names the
    // next tape, the saveset goes on there with the first-tape flag.
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00017"}), 0);
    // Reads seeds 1 to 3 from tape 17, then end of media; the trailer read there names LTO00018 as
    // where the saveset goes on.
    m = open_msg("big", KMS_OPEN_READ);
    ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
    std::vector<unsigned char> got;
    for (int seed = 1; seed <= 3; ++seed) {
        ASSERT_EQ(read_block(&got).ReplyCode, 0u);
        EXPECT_TRUE(same_data(got, seed));
    }
    r = read_block(&got);
    EXPECT_EQ(r.ReplyCode, KMS_RC_EOM);
    BCK_MESSAGE tr{};
    kms_call(KmsOp::ReadTapeTrailer, &tr);
    EXPECT_EQ(Ana_stat(&tr, KMS_PH_READ_TRAILER, 0), 0);
    EXPECT_STREQ(tr.NextTapeLabel, "LTO00018");
    c = BCK_MESSAGE{};
    EXPECT_EQ(kms_sw_close_saveset(&c), 0);
    ASSERT_EQ(simctl({"load", "Tape0", "LTO00018"}), 0);
    m = open_msg("big", KMS_OPEN_READ);
    // On tape 18 a plain open fails; only with FirstTapeFlag, first tape 17 and the first part's
    // segment does it open and give seeds 4 and 5, then end of data.
    EXPECT_EQ(kms_sw_open_saveset(&m), -2);  // no first part on this tape
    m = open_msg("big", KMS_OPEN_READ);
    m.FirstTapeFlag = 1;
    m.FirstTape = 17;
    m.FirstSegment = first_segment;
    ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
    for (int seed = 4; seed <= 5; ++seed) {
        ASSERT_EQ(read_block(&got).ReplyCode, 0u);
        EXPECT_TRUE(same_data(got, seed));
    }
    EXPECT_EQ(read_block(&got).ReplyCode, KMS_RC_EOD);
}

TEST_F(Vtl, TapemarkIsReadAgainAndReadErrorFails) {
    ASSERT_EQ(login(), 0);
    uint32_t seg = backup("marks", 1, 3);
    // The tapemark is set at block 2 and a read error at block 3 of this saveset's segment.
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "tapemark_at=" + std::to_string(seg) + ":2",
                      "read_error_at=" + std::to_string(seg) + ":3"}),
              0);
    BCK_MESSAGE m = open_msg("marks", KMS_OPEN_READ);
    ASSERT_EQ(kms_sw_open_saveset(&m), 0);
    std::vector<unsigned char> got;
    ASSERT_EQ(read_block(&got).ReplyCode, 0u);
    BCK_MESSAGE r = read_block(&got);
    // The tapemark comes back as a failure with its own message, yet Ana_stat returns 0 and the
    // next read still gets block 2, so the mark cost no data; the read error, by contrast, ends
    // with -5.
    EXPECT_EQ(r.ReplyCode, KMS_RC_FAILURE);
    EXPECT_STREQ(r.ReplyMsg, KMS_MSG_TAPEMARK);
    EXPECT_EQ(Ana_stat(&r, KMS_PH_READ_BLOCK, 0), 0);
    r = read_block(&got);
    ASSERT_EQ(r.ReplyCode, 0u);
    EXPECT_TRUE(same_data(got, 2));
    r = read_block(&got);
    EXPECT_EQ(r.ReplyCode, KMS_RC_FAILURE);
    EXPECT_STREQ(r.ReplyMsg, KMS_MSG_READ_FAILED);
    EXPECT_EQ(Ana_stat(&r, KMS_PH_READ_BLOCK, 0), -5);
}

TEST_F(Vtl, TrailerAfterBackupWhileAnotherBackupWritesOnTheDrive) {
    // The second writer logs in and holds an open write saveset on the same drive while this test
    // backs up its own.
    kltest::SecondWriter other([] {
        BCK_MESSAGE m = open_msg("other", KMS_OPEN_WRITE);
        return login() == 0 && kms_sw_open_saveset(&m) == 0;
    });
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(login(), 0);
    backup("mine", 1, 2);
    BCK_MESSAGE t{};
    cm_copy_field(t.TapeLabel, "      ");
    t.Kind = 1;
    t.Wait = 1;
    // The trailer is refused with -1 while another saveset is open for writing, and that saveset
    // cannot be opened for reading either.
    EXPECT_EQ(kms_sw_write_tape_trailer(&t), -1);
    EXPECT_STREQ(t.ReplyMsg, KMS_MSG_MORE_ACTIVE_SAVES);
    // Reading a saveset that is being written is refused.
    BCK_MESSAGE m = open_msg("other", KMS_OPEN_READ);
    EXPECT_EQ(kms_sw_open_saveset(&m), -2);
    EXPECT_NE(std::string(m.ReplyMsg).find("being written"), std::string::npos) << m.ReplyMsg;
    // Once the other writer stops, the same trailer request succeeds; a forced trailer fault then
    // gives -1 with a failure code.
    other.stop();
    // The other writer is gone: the trailer is written.
    t = BCK_MESSAGE{};
    t.Kind = 1;
    EXPECT_EQ(kms_sw_write_tape_trailer(&t), 0) << t.ReplyMsg;
    // A failing trailer write, set as a fault.
    ASSERT_EQ(simctl({"set-drive", "Tape0", "fail_trailer=1"}), 0);
    t = BCK_MESSAGE{};
    t.Kind = 1;
    EXPECT_EQ(kms_sw_write_tape_trailer(&t), -1);
    EXPECT_EQ(t.ReplyCode, KMS_RC_FAILURE);
}

TEST_F(Vtl, DirectoryListingAndInquiries) {
    ASSERT_EQ(login(), 0);
    uint32_t s1 = backup("one", 1, 2);
    backup("two", 3, 1);
    BCK_MESSAGE m{};
    // Entries come back in write order, the first with tape, segment, type 0 and a text of part,
    // blocks and state. The loop stops at ten entries so a listing that never ends cannot hang the
    // test.
    kms_call(KmsOp::OpenDir, &m);
    ASSERT_EQ(m.ReplyCode, 0u) << m.ReplyMsg;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        m = BCK_MESSAGE{};
        kms_call(KmsOp::ReadDirEntry, &m);
        if (m.ReplyCode != 0) break;
        names.push_back(m.SavesetName);
        if (names.size() == 1) {
            EXPECT_EQ(m.FirstTape, 17u);
            EXPECT_EQ(m.FirstSegment, s1);
            EXPECT_EQ(m.EntryType, 0u);
            EXPECT_STREQ(m.TapeInfo, "part=0 blocks=2 state=closed");
        }
    }
    // The listing ends with the end-of-tape code, not with end of data.
    EXPECT_EQ(m.ReplyCode, KMS_RC_END_OF_TAPE);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    kms_call(KmsOp::CloseDir, &m);
    EXPECT_EQ(m.ReplyCode, 0u);

    // With a filemark after one entry, the second directory read returns the filemark code.
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "dir_filemark_after=1"}), 0);
    kms_call(KmsOp::OpenDir, &m);
    kms_call(KmsOp::ReadDirEntry, &m);
    EXPECT_EQ(m.ReplyCode, 0u);
    kms_call(KmsOp::ReadDirEntry, &m);
    EXPECT_EQ(m.ReplyCode, KMS_RC_FILEMARK);
    kms_call(KmsOp::CloseDir, &m);

    // Inquiries answer in the tape-ID field.
    BCK_MESSAGE w = open_msg("three", KMS_OPEN_WRITE);
    // With one block written to an open saveset, the answers come in TapeID: status 1, amount 4096
    // bytes, operation count 1.
    ASSERT_EQ(kms_sw_open_saveset(&w), 0);
    write_block(9);
    BCK_MESSAGE q{};
    // Per its comment, this field carries the wait into InquireStatus instead of a reply.
    q.ReplyCode = 5;  // the wait
    kms_call(KmsOp::InquireStatus, &q);
    EXPECT_EQ(q.ReplyCode, 0u);
    EXPECT_EQ(q.TapeID, 1.0);
    q = BCK_MESSAGE{};
    kms_call(KmsOp::InquireAmount, &q);
    EXPECT_EQ(q.TapeID, static_cast<double>(kBlock));
    q = BCK_MESSAGE{};
    kms_call(KmsOp::InquireOpCount, &q);
    EXPECT_EQ(q.TapeID, 1.0);
    BCK_MESSAGE c{};
    EXPECT_EQ(kms_sw_close_saveset(&c), 0);
}

TEST_F(Vtl, InitTapeStartsItAfresh) {
    ASSERT_EQ(login(), 0);
    backup("old", 1, 2);
    BCK_MESSAGE i{};
    // Re-initialising with Kind 2 and label block size 8192 drops the old savesets; the next
    // saveset opens with block size 8192 at segment 1.
    cm_copy_field(i.TapeInfo, "nti");
    i.Kind = 2;
    i.Wait = 120;
    i.LabelBlockSize = 8192;
    kms_call(KmsOp::InitTape, &i);
    EXPECT_EQ(Ana_stat(&i, KMS_PH_INIT_TAPE, 0), 0) << i.ReplyMsg;
    BCK_MESSAGE m = open_msg("old", KMS_OPEN_READ);
    EXPECT_EQ(kms_sw_open_saveset(&m), -2);
    m = open_msg("new", KMS_OPEN_WRITE);
    ASSERT_EQ(kms_sw_open_saveset(&m), 0);
    EXPECT_EQ(m.BlockSize, 8192u);
    EXPECT_EQ(m.FirstSegment, 1u);
    BCK_MESSAGE c{};
    kms_sw_close_saveset(&c);
    // The same request with 1000 fails, since the block size is not a multiple of 512.
    i.LabelBlockSize = 1000;  // not a multiple of 512
    kms_call(KmsOp::InitTape, &i);
    EXPECT_EQ(i.ReplyCode, KMS_RC_FAILURE);
}

// Several workers write on one tape at once: no block and no count is lost.
TEST_F(Vtl, ConcurrentWritersKeepTheTapeConsistent) {
    // The tape holds exactly 3 × 40 = 120 blocks, so the 120th write, whichever worker makes it,
    // answers end of media.
    constexpr int kWorkers = 3, kBlocks = 40;
    ASSERT_EQ(simctl({"set-tape", "LTO00017", "capacity=" + std::to_string(kWorkers * kBlocks)}), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWorkers; ++w) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // Each child logs in on its own and writes its 40 blocks; end of media counts as success
        // only on a worker's last block, i == 39. _exit ends the child without running destructors
        // or exit handlers, so the copied fixture and test runner state of the parent stay
        // untouched.
        if (child == 0) {
            bool ok = login() == 0;
            std::string name = "par" + std::to_string(w);
            BCK_MESSAGE m = open_msg(name.c_str(), KMS_OPEN_WRITE);
            ok = ok && kms_sw_open_saveset(&m) == 0;
            for (int i = 0; ok && i < kBlocks; ++i) {
                uint32_t code = write_block(w * 1000 + i).ReplyCode;
                ok = code == 0 || (code == KMS_RC_EOM && i == kBlocks - 1);
            }
            BCK_MESSAGE c{};
            ok = ok && kms_sw_close_saveset(&c) == 0;
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Exactly full: the next saveset cannot start.
    ASSERT_EQ(login(), 0);
    // With the tape exactly full, a new saveset is refused with -2 and the end-of-media text.
    BCK_MESSAGE m = open_msg("late", KMS_OPEN_WRITE);
    EXPECT_EQ(kms_sw_open_saveset(&m), -2);
    EXPECT_NE(std::string(m.ReplyMsg).find(KMS_MSG_EOM), std::string::npos) << m.ReplyMsg;
    std::vector<unsigned char> got;
    // All three savesets read back whole; after the 40th block, one saveset answers EOD2 and the
    // other two some other code, counted as ended and closed.
    int closed = 0, ended = 0;
    for (int w = 0; w < kWorkers; ++w) {
        std::string name = "par" + std::to_string(w);
        m = open_msg(name.c_str(), KMS_OPEN_READ);
        ASSERT_EQ(kms_sw_open_saveset(&m), 0) << m.ReplyMsg;
        for (int i = 0; i < kBlocks; ++i) {
            ASSERT_EQ(read_block(&got).ReplyCode, 0u) << name << " block " << i;
            EXPECT_TRUE(same_data(got, w * 1000 + i)) << name << " block " << i;
        }
        // The writer whose last block filled the tape closed without a tape
        // change: its saveset is not known to be complete.
        uint32_t end = read_block(&got).ReplyCode;
        (end == KMS_RC_EOD2 ? ended : closed)++;
        BCK_MESSAGE c{};
        kms_sw_close_saveset(&c);
    }
    EXPECT_EQ(closed, kWorkers - 1);
    EXPECT_EQ(ended, 1);
}

// Names reach file paths: kms_simctl refuses anything but plain names.
TEST_F(Vtl, SimctlRefusesBadNamesAndSettings) {
    // Exit code 1 marks a rejected name or value, 2 a malformed command (unknown command or key,
    // missing value, non-numeric block size), 0 a valid one.
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"add-drive", "../evil"}, 1},
        {{"add-drive", "Tape1", "robot"}, 1},
        {{"add-tape", "NODIGITS"}, 1},
        {{"add-tape", "LTO00000"}, 1},
        {{"add-tape", "a/b00001"}, 1},
        {{"add-tape", "LTO00020", "1000"}, 1},
        {{"add-tape", "LTO00020", "x"}, 2},
        {{"load", "Tape0", "LTO99999"}, 1},
        {{"load", "Nope", "LTO00017"}, 1},
        {{"set-tape", "LTO00017", "owner=me"}, 2},
        {{"set-drive", "Tape0", "busy_login"}, 2},
        {{"frobnicate"}, 2},
        {{"show"}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(simctl(c.args), c.want) << shown;
    }
    // "../evil" would have landed beside the simulator directory; nothing may exist there after
    // the refused command.
    EXPECT_FALSE(std::filesystem::exists(dir.file("evil")));
}

TEST_F(Vtl, DataStoreOperationsFailClearlyUntilAStoreIsWired) {
    // Without a data-store adapter, an open flagged bIsDS returns -1 with a failure code and a
    // fixed message.
    BCK_MESSAGE m = open_msg("ds", KMS_OPEN_WRITE);
    m.bIsDS = 1;
    EXPECT_EQ(kms_sw_open_saveset(&m), -1);
    EXPECT_EQ(m.ReplyCode, KMS_RC_FAILURE);
    EXPECT_STREQ(m.ReplyMsg, "Data stores are not available.");
    // The five other switch operations must fail the same way when flagged for a data store.
    int (*ops[])(BCK_MESSAGE*) = {kms_sw_write_block, kms_sw_read_block, kms_sw_move_tape, kms_sw_close_saveset,
                                  kms_sw_write_tape_trailer};
    for (auto op : ops) {
        BCK_MESSAGE x{};
        x.bIsDS = 1;
        EXPECT_EQ(op(&x), -1);
        EXPECT_EQ(x.ReplyCode, KMS_RC_FAILURE);
    }
    // A store that reports failure without a reply still fails.
    static const KmsDataStoreAdapter silent = {[](BCK_MESSAGE*) { return -1; }, [](BCK_MESSAGE*) { return -1; },
                                               [](BCK_MESSAGE*) { return -1; }, [](BCK_MESSAGE*) { return -1; },
                                               [](BCK_MESSAGE*) { return -1; }, [](BCK_MESSAGE*) { return -1; }};
    // All six adapter entries return -1 and write no reply; the switch still sets a failure code
    // and a generic message. The adapter is removed afterwards so later tests again run without
    // one.
    kms_set_data_store_adapter(&silent);
    BCK_MESSAGE x{};
    x.bIsDS = 1;
    EXPECT_EQ(kms_sw_write_block(&x), -1);
    EXPECT_EQ(x.ReplyCode, KMS_RC_FAILURE);
    EXPECT_STREQ(x.ReplyMsg, "Data store operation failed.");
    kms_set_data_store_adapter(nullptr);
}

}  // namespace
