// The reply analysis over phases, reply codes and texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/bounded.h"
#include "media/media.h"
#include "media/stor_client.h"
#include "support/test_support.h"
namespace {


BCK_MESSAGE reply(uint32_t code, const char* text) {
    BCK_MESSAGE m{};
    m.ReplyCode = code;
    cm_copy_field(m.ReplyMsg, text);
    return m;
}

struct Case {
    int phase;
    uint32_t code;
    const char* text;
    int want;
};

TEST(AnaStat, PhasesCodesAndTexts) {
    kms_reset_session();
    kltest::ClientGone gone;
    const char* tm = KMS_MSG_TAPEMARK;
    const Case cases[] = {
        // success codes
        {1, 0, "", 0},
        {3, 2, "", 0},
        {4, 3, "", 0},
        {23, 2, KMS_MSG_EOD, 0},
        // the tapemark text succeeds with code 6 except in the local phases and get label
        {1, 6, tm, 0},
        {2, 6, tm, 0},
        {3, 6, tm, 0},
        {5, 6, tm, 0},
        {6, 6, tm, 0},
        {7, 6, tm, 0},
        {11, 6, tm, 0},
        {13, 6, tm, 0},
        {15, 6, tm, 0},
        {23, 6, tm, 0},
        {8, 6, tm, -3},
        {9, 6, tm, -3},
        {10, 6, tm, -6},
        {12, 6, tm, -1},
        {26, 6, tm, -2},
        {28, 6, tm, -6},
        {29, 6, tm, -6},
        // a text that only starts like the tapemark is no tapemark
        {3, 6, "1011: Tapemark detected. (2)", -2},
        // local phases fail even on a success code
        {8, 0, "", -3},
        {9, 0, "", -3},
        {26, 0, "", -2},
        {10, 0, "", -4},
        {28, 0, "", -4},
        // get label: code 0 succeeds, end of media and end of data fail
        {12, 0, "", 0},
        {12, 1, KMS_MSG_EOM, -1},
        {12, 2, "", -1},
        // results by phase
        {1, 6, "x", -1},
        {2, 6, "x", -1},
        {3, 6, "x", -2},
        {4, 6, "x", -2},
        {5, 6, "x", -2},
        {11, 6, "x", -1},
        {13, 6, KMS_MSG_MORE_ACTIVE_SAVES, -1},
        {14, 6, "x", -1},
        {15, 6, "x", -3},
        {17, 6, "x", -1},
        {20, 6, "x", -1},
        {23, 6, KMS_MSG_SYSTEM_ERROR, -1},
        // tape-change rule: failures without tape change
        {7, 6, "x", -4},
        {7, 8, "x", -4},
        {7, 9, "x", -4},
        {6, 6, "x", -5},
        {6, 8, "x", -4},
        {7, 1, "1053: No further tape available (Tape0)", -4},
        {6, 7, "1053", -4},
        // end of media starts the tape change, which fails without a client
        {6, 1, KMS_MSG_EOM, -3},
        {7, 1, KMS_MSG_EOM, -3},
        // local-failure rule
        {10, 1, "", -4},
        {10, 3, "", -5},
        {10, 8, "", -5},
        {29, 6, "1053", -6},
        // unknown phases
        {0, 6, "x", -7},
        {16, 6, "x", -7},
        {21, 6, "x", -7},
        {99, 6, "x", -7},
    };
    for (const Case& c : cases) {
        BCK_MESSAGE m = reply(c.code, c.text);
        EXPECT_EQ(Ana_stat(&m, c.phase, 0), c.want)
            << "phase " << c.phase << " code " << c.code << " text [" << c.text << "]";
    }
    EXPECT_EQ(Ana_stat(nullptr, 1, 0), -1);
}

TEST(AnaStat, SuccessfulBlockReadClearsTheSegmentField) {
    BCK_MESSAGE m = reply(0, "");
    m.Segment = 7;
    EXPECT_EQ(Ana_stat(&m, KMS_PH_READ_BLOCK, 1), 0);
    EXPECT_EQ(m.Segment, 0u);
    m.Segment = 7;
    EXPECT_EQ(Ana_stat(&m, KMS_PH_WRITE_BLOCK, 1), 0);
    EXPECT_EQ(m.Segment, 7u);
}

TEST(AnaStat, EndOfMediaDueToMediaProblemRaisesTheErrorFlag) {
    kms_reset_session();
    kltest::ClientGone gone;
    BCK_MESSAGE m = reply(1, KMS_MSG_EOM_MEDIA_PROBLEM);
    Ana_stat(&m, KMS_PH_WRITE_BLOCK, 0);
    EXPECT_EQ(gi_eom_error_flag, 1);
    gi_eom_error_flag = 0;
    m = reply(1, KMS_MSG_EOM);
    Ana_stat(&m, KMS_PH_WRITE_BLOCK, 0);
    EXPECT_EQ(gi_eom_error_flag, 0);
}

TEST(AnaStat, LocalFailureClosesTheDataFile) {
    kltest::TempDir dir;
    kms_reset_session();
    gf_kms_data_file = std::fopen(dir.file("target").c_str(), "w");
    ASSERT_NE(gf_kms_data_file, nullptr);
    BCK_MESSAGE m = reply(0, "");
    EXPECT_EQ(Ana_stat(&m, KMS_PH_TARGET_WRITE, 0), -4);
    EXPECT_EQ(gf_kms_data_file, nullptr);
}

// Failure texts go to the log (standard error while no log file is open),
// except a blank one.
TEST(AnaStat, BlankReplyTextIsNotLogged) {
    const char* texts[] = {"", "   ", "disk on fire"};
    ::testing::internal::CaptureStderr();
    for (const char* t : texts) {
        BCK_MESSAGE m = reply(6, t);
        Ana_stat(&m, KMS_PH_OPEN_READ, 0);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ReplyMsg = disk on fire"), std::string::npos) << log;
    size_t count = 0;
    for (size_t at = log.find("ReplyMsg ="); at != std::string::npos; at = log.find("ReplyMsg =", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
}

}  // namespace
