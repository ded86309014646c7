// The argument parsers of the media-server and data-store CWD forms, the
// label of a media transfer and the saveset-list form of LIST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sysutil.h"
#include "media/media.h"
#include "media/stor_client.h"
#include "support/test_support.h"
#include "worker/media_dispatch.h"
#include "worker/worker.h"

namespace {

using kltest::simctl;

// Each case hands one CWD argument to vuza_parse_kms_selection and checks the device, its prefix,
// the login type and the block size. A named device sets the prefix to "KMS:". With no device, the
// device is Tape0 and the prefix is empty. The block size is given in KiB, so "SHARE:256" gives
// 256 * 1024 = 262144, and 65536 is used when none is given. The cases accept 1 and 512 and refuse
// 0, 513, suffixes, spaces and overflowing digits. INQUIRE expects login type 1, lowercase "share"
// -1, and SHARE or an empty field 0.
TEST(KmsSelection, FieldsDefaultsAndRefusals) {
    struct Case {
        std::string arg;
        int rc;
        const char* device;
        const char* prefix;
        int32_t login_type;
        uint32_t block_size;
        // Only the start of the reason is compared, so the overflow case needs just the first
        // digits of the echoed number.
        const char* err;  // start of the reason when refused
    } cases[] = {
        {"KMS", 0, "Tape0", "", 0, 65536, ""},
        {"KMS:", 0, "Tape0", "", 0, 65536, ""},
        {"KMS:Tape1", 0, "Tape1", "KMS:", 0, 65536, ""},
        {"KMS:Tape1:INQUIRE", 0, "Tape1", "KMS:", 1, 65536, ""},
        {"KMS:Tape1:share", 0, "Tape1", "KMS:", -1, 65536, ""},
        {"KMS::SHARE:256", 0, "Tape0", "", 0, 262144, ""},
        {"KMS:Tape1::512", 0, "Tape1", "KMS:", 0, 524288, ""},
        {"KMS:Tape1:SHARE:1", 0, "Tape1", "KMS:", 0, 1024, ""},
        {"KMS:Tape1:SHARE:abc", -1, "", "", 0, 0, "Invalid block size [abc]"},
        {"KMS:Tape1:SHARE:0", -1, "", "", 0, 0, "Invalid block size [0]"},
        {"KMS:Tape1:SHARE:513", -1, "", "", 0, 0, "Invalid block size [513]"},
        {"KMS:Tape1:SHARE:64k", -1, "", "", 0, 0, "Invalid block size [64k]"},
        {"KMS:Tape1:SHARE: 64", -1, "", "", 0, 0, "Invalid block size [ 64]"},
        {"KMS:Tape1:SHARE:99999999999999999999", -1, "", "", 0, 0, "Invalid block size [9999"},
        {"KMS:" + std::string(511, 'd'), 0, nullptr, "KMS:", 0, 65536, ""},
        {"KMS:" + std::string(512, 'd'), -1, "", "", 0, 0, "Device name longer than 511 characters"},
        {"KMS" + std::string(70, 'x') + ":Tape1", -1, "", "", 0, 0, "Device prefix longer than 63 characters"},
    };
    for (const Case& c : cases) {
        VuzaKmsSelection sel;
        char err[256] = "";
        EXPECT_EQ(vuza_parse_kms_selection(c.arg.c_str(), &sel, err, sizeof err), c.rc) << c.arg;
        if (c.rc != 0) {
            // rfind at position 0 is a prefix test that passes only when err begins with c.err.
            EXPECT_EQ(std::string(err).rfind(c.err, 0), 0u) << c.arg << ": " << err;
            continue;
        }
        // A null device marks the 511-character case, whose device text is not repeated in the
        // table, so only the other fields are compared.
        if (c.device) {
            EXPECT_STREQ(sel.device, c.device) << c.arg;
        }
        EXPECT_STREQ(sel.prefix, c.prefix) << c.arg;
        // device_given must be true exactly when a device was named, that is when the prefix is
        // non-empty; "KMS:" alone counts as no device.
        EXPECT_EQ(sel.device_given, c.prefix[0] != '\0') << c.arg;
        EXPECT_EQ(sel.login_type, c.login_type) << c.arg;
        EXPECT_EQ(sel.block_size, c.block_size) << c.arg;
    }
}

TEST(DataStoreName, BothFormsAndRefusals) {
    struct Case {
        std::string arg;
        bool kms_form;
        int rc;
        const char* name_or_err;
        const char* prefix;
    } cases[] = {
        {"KMS:DS@demo-path", true, 0, "demo-path", "KMS:DS@"},
        {"KMS:DS@demo-path:more:fields", true, 0, "demo-path", "KMS:DS@"},
        {"KMS_DS@host+6000", true, 0, "host+6000", "KMS_DS@"},
        {"KMS:DS@host+SO://u:p@h:1:2/3+st", true, 0, "host+SO", "KMS:DS@"},
        {"KMS:DS", true, -1, "Datastore initialization failed", ""},
        {"KMS:DS@", true, -1, "Datastore initialization failed", ""},
        {"KMS:DS@:x", true, -1, "Datastore initialization failed", ""},
        {"KMS:DS@../etc/x", true, -1, "Invalid data store name [../etc/x]", ""},
        {"KMS:DS@a\\b", true, -1, "Invalid data store name [a\\b]", ""},
        {"KMS:DS@..", true, -1, "Invalid data store name [..]", ""},
        {"KMS:DS@..+", true, -1, "Invalid data store name [..+]", ""},
        {"DS:demo-dedup", false, 0, "demo-dedup", "DS:"},
        {"DS:demo-dedup:x", false, 0, "demo-dedup", "DS:"},
        {"DS", false, -1, "Datastore initialization failed", ""},
        {"DS:", false, -1, "Datastore initialization failed", ""},
        {"DS:/tmp/x", false, -1, "Invalid data store name [/tmp/x]", ""},
        {"DS:" + std::string(511, 's'), false, 0, nullptr, "DS:"},
        {"DS:" + std::string(512, 's'), false, -1, "Data store name longer than 511 characters", ""},
    };
    for (const Case& c : cases) {
        // The buffers start as "x" so that the empty-name check below proves the parser clears the
        // name on failure.
        char name[512] = "x", prefix[64] = "x", err[256] = "";
        const int rc = vuza_parse_data_store_name(c.arg.c_str(), c.kms_form, name, sizeof name, prefix, sizeof prefix,
                                                  err, sizeof err);
        EXPECT_EQ(rc, c.rc) << c.arg;
        if (rc != 0) {
            EXPECT_STREQ(err, c.name_or_err) << c.arg;
            EXPECT_STREQ(name, "") << c.arg;
            continue;
        }
        // A null expected name marks the 511-character case, which the 512-byte buffer just holds
        // with its terminator; 512 characters are refused.
        if (c.name_or_err) {
            EXPECT_STREQ(name, c.name_or_err) << c.arg;
        }
        EXPECT_STREQ(prefix, c.prefix) << c.arg;
    }
}

// after is the number of ':'-separated fields skipped before the label. In the plain form,
// counting starts at the first field: "ss:0:f:LTO00017:3:cpio" with 3 yields the fourth field. In
// the COM form, counting starts at the first "s=" field with a non-empty name. For
// "COM_X:a:s=ss:x:y:LBL:z" that is s=ss, x, y, then LBL. Too few fields give an empty label.
TEST(TransferLabel, PlainAndComForms) {
    struct Case {
        const char* arg;
        bool com;
        int after;
        const char* label;
    } cases[] = {
        {"ss:0:f:LTO00017:3:cpio", false, 3, "LTO00017"},       // RETR: fourth field
        {"ss:info:cpio:17:LTO00017:64", false, 4, "LTO00017"},  // STOR: fifth field
        {"ss:info:cpio", false, 4, ""},
        {"ss", false, 3, ""},
        {"COM_X:a:s=ss:x:y:LBL:z", true, 3, "LBL"},
        {"COM_X:s=:s:s=name:1:2:3:L4", true, 4, "L4"},  // "s=" alone is no name
        {"COM_X:a:b", true, 3, ""},
    };
    for (const Case& c : cases) {
        // The buffer starts as "junk", so an empty expected label proves the function writes an
        // empty string when the field is missing.
        char out[64] = "junk";
        vuza_transfer_label(c.arg, c.com, c.after, out, sizeof out);
        EXPECT_STREQ(out, c.label) << c.arg;
    }
}

}  // namespace

namespace {

// CWD KMS against real libraries: the virtual tape library, and a fake whose
// login answers "device data come from the second record", which shows
// what the session copy of the last login holds.
class CwdKms : public ::testing::Test {
protected:
    // The scoped variables point the simulator's drive store and the registry at the temporary
    // directory, and shorten the wait between busy-login retries to 1 ms.
    kltest::TempDir dir;
    kltest::ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    kltest::ScopedEnv reg{"KL_REGISTRY_ROOT", dir.file("reg")};
    kltest::ScopedEnv wait{"KL_WAIT_KMS_BUSY_RETRY_MS", "1"};
    // Segment 0 is a plain buffer installed as the worker's first segment view; SetUp stores the
    // retry count in it.
    std::vector<char> segment0 = std::vector<char>(VUZA_SEGMENT0_SIZE);
    VUZA_THREAD_INFO rec{};
    char reply[VUZA_LINE_SIZE] = "";

    static std::string sim() { return std::string(KL_BUILD_DIR) + "/tools/kms_sim/libkms_sim.so"; }
    static std::string fake() { return std::string(KL_BUILD_DIR) + "/tests/libfake_kms.so"; }

    // Loading the library a second time replaces the one in use, which the tests rely on to switch
    // between the simulator and the fake mid-test.
    void use(const std::string& library) {
        char err[512];
        ASSERT_EQ(kms_load_library(library.c_str(), err, sizeof err), 0) << err;
    }
    // Runs CWD through the media handler with the lookup entry for "CWD" and returns the reply
    // text it wrote.
    std::string cwd(const char* arg) {
        VuzaCommandContext c{&rec, vuza_lookup_command("CWD"), arg, reply, sizeof reply};
        vuza_cwd_media(c);
        return reply;
    }
    // Each test starts with a fresh worker, two busy-login retries, no KMS session, a tape drive
    // Tape0 (the default device) and a disk drive Disk0.
    void SetUp() override {
        g_vuza = VuzaWorker{};
        g_vuza.segs[0].view = segment0.data();
        *vuza_kms_retry_count(segment0.data()) = 2;
        kms_reset_session();
        ASSERT_EQ(simctl({"add-drive", "Tape0"}), 0);
        ASSERT_EQ(simctl({"add-drive", "Disk0", "disk"}), 0);
    }
    // Logging out and unloading leaves no session or library behind for the next test.
    void TearDown() override {
        BCK_MESSAGE out{};
        logout_from_KMS_i(&out);
        kms_unload_library();
        g_vuza = VuzaWorker{};
    }
};

TEST_F(CwdKms, FailedLoginClearsTheSessionCopy) {
    use(sim());
    // "SHARE:128" becomes 128 * 1024 = 131072 bytes, and the named device sets the "KMS:" prefix.
    EXPECT_EQ(cwd("KMS:Tape0:SHARE:128"), "250 CWD Command successful.\r\n");
    EXPECT_EQ(rec.kms_session, 1);
    EXPECT_EQ(rec.kms_block_size, 131072);
    EXPECT_STREQ(rec.device_prefix, "KMS:");
    EXPECT_STREQ(rec.device_name, "Tape0");
    EXPECT_TRUE(gb_is_tape);

    // The next login takes the device data of the copy of the last one.
    {
        kltest::ScopedEnv mode{"FAKE_KMS_MODE", "second"};
        use(fake());
        EXPECT_EQ(cwd("KMS:Other"), "250 CWD Command successful.\r\n");
        EXPECT_TRUE(gb_is_tape);
    }
    // A failed login clears the copy ...
    use(sim());
    // The simulator refuses an unknown drive, and CWD turns that refusal into a 550 reply.
    EXPECT_EQ(cwd("KMS:NoSuch"), "550 CWD Failed.  :1045: System error. Unknown device NoSuch.\r\n");
    // ... so a login that relies on it finds no tape there.
    {
        kltest::ScopedEnv mode{"FAKE_KMS_MODE", "second"};
        use(fake());
        EXPECT_EQ(cwd("KMS:Other"), "250 CWD Command successful.\r\n");
        EXPECT_FALSE(gb_is_tape);
    }
}

TEST_F(CwdKms, BusyLoginRetriedAsOftenAsConfigured) {
    use(sim());
    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_login=2"}), 0);
    // With busy_login=2 and a retry count of 2, the first try and the first retry are busy and the
    // second retry succeeds.
    EXPECT_EQ(cwd("KMS"), "250 CWD Command successful.\r\n");  // two busy replies, two retries
    ASSERT_EQ(simctl({"set-drive", "Tape0", "busy_login=3"}), 0);
    // Three busy replies outlast the first try plus two retries, so the login fails with the busy
    // reason.
    EXPECT_EQ(cwd("KMS"), "550 CWD Failed.  :1024: Device Tape0 is busy.\r\n");
    EXPECT_EQ(cwd("KMS:Disk0"), "250 CWD Command successful.\r\n");  // the third busy reply was used up
    EXPECT_FALSE(gb_is_tape);
}

TEST_F(CwdKms, DataStoreSelectedMeansNoLogin) {
    use(sim());
    // With a data store already selected, even an unknown device is accepted, because no KMS login
    // is attempted.
    rec.datastore_selected = 1;
    EXPECT_EQ(cwd("KMS:NoSuch"), "250 CWD Command successful.\r\n");
    EXPECT_EQ(rec.kms_session, 0);
    EXPECT_FALSE(gb_kms_logged_in);
}

}  // namespace
