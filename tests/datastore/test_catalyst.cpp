// The Catalyst connector against the directory object store: a 64 MiB
// saveset there and back, tags and metadata, the bandwidth decision, the
// session and lock limits with their back-off, and a library whose replies
// are out of bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/version.h"
#include "datastore/catalyst.h"
#include "support/test_support.h"

using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The server name the connector contacts; KL_OSCLT_SERVERS below maps it to root_, where the
// directory object store keeps its data.
constexpr const char* kServer = "catalyst.local";
// Holds ':', '@', '/' and '+'; TearDown checks that it appears in neither log.
constexpr const char* kPassword = "S3cr3t:p@ss/w+rd";
// 65536 - 64 = 65472 bytes.
constexpr uint32_t kBlock = 65472;  // saveset data of one 64 KiB transfer block

class CatalystTest : public ::testing::Test {
protected:
    // The log goes to tmp_/logs at high detail, since the tests match its lines. An admin command
    // session opened with the osclt calls creates store1 in default-high mode, and conn_ is then
    // set up for that store with its own library log.
    void SetUp() override {
        LogResetForTest();
        write_file(tmp_.file("vuza.ini"),
                   "[VUZA_Logging]\nLog_Directory=" + tmp_.file("logs") + "\nLog_Details=9\nLog_Levels=6\n");
        char err[512];
        ASSERT_EQ(0, OpenLog("vuza_ftp", false, err, sizeof err)) << err;
        osCltCommandSessionRequest req{};
        std::strcpy(req.ServerAddress, kServer);
        ASSERT_EQ(0, osCltCmd_OpenCommandSession(&req, &admin_));
        ASSERT_EQ(0, osCltCmd_CreateObjectStore(admin_, "store1", OSCLT_BANDWIDTH_DEFAULT_HIGH, 0));
        Ctl_InitConnection(&conn_);
        std::strcpy(conn_.server_address, kServer);
        std::strcpy(conn_.store_name, "store1");
        ASSERT_EQ(0, Ctl_SetCredentials(&conn_, nullptr, kPassword));
        ASSERT_EQ(0, Ctl_SetLogDescriptor(&conn_, tmp_.file("logs/vuza_so.log").c_str(), 9, "DATA", 0));
    }
    void TearDown() override {
        // Tests replace entries of the client op table; this restores them for the next test.
        Ctl_ResetClientOps();
        osCltCmd_CloseCommandSession(admin_);
        const std::string log = Log();
        // The password must not reach either log in plain form.
        EXPECT_THAT(log, Not(HasSubstr(kPassword)));
        EXPECT_THAT(read_file(tmp_.file("logs/vuza_so.log")), Not(HasSubstr(kPassword)));
        LogResetForTest();
    }

    std::string Log() const { return read_file(LogGetPath()); }
    // server.json in the server root steers the directory store: tests use it to refuse sessions
    // or locks a given number of times, or to list client credentials.
    void Settings(const std::string& json) { write_file(root_.file("server.json"), json); }

    // A store with the given mode, its properties loaded into the connection.
    void UseStore(const char* name, int32_t mode) {
        ASSERT_EQ(0, osCltCmd_CreateObjectStore(admin_, name, mode, 0));
        std::strcpy(conn_.store_name, name);
        ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, false));
        ASSERT_EQ(mode, conn_.store_bandwidth_mode);
    }

    TempDir tmp_;
    TempDir root_;
    ScopedEnv ini_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    ScopedEnv reg_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    ScopedEnv events_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
    // Entries have the form name=directory.
    ScopedEnv servers_{"KL_OSCLT_SERVERS", std::string(kServer) + "=" + root_.path()};
    ScopedEnv lock_wait_{"KL_WAIT_OSCLT_SERVER_LOCK_MS", "1"};
    osCltCommandSessionHandle admin_ = nullptr;
    CtlConnection conn_{};
};

// Repeatable data from a fixed seed with a shift-xor step, eight bytes per step; the last copy
// takes only the n - i bytes left, so n need not be a multiple of 8.
std::vector<char> Pattern(size_t n) {
    std::vector<char> v(n);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return v;
}

// An n of 0 or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// Kernel name and machine, e.g. "Linux x86_64", the Platform value the metadata is expected to
// carry.
std::string Platform() {
    struct utsname u {};
    uname(&u);
    return std::string(u.sysname) + " " + u.machine;
}

TEST(CatalystHelpers, BackoffDoublesFromTwoToThirtySeconds) {
    const int want[] = {2, 4, 8, 16, 30, 30, 30};
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(want[n - 1], Ctl_BackoffSeconds(n)) << n;
    int total = 0;
    // Between CTL_SESSION_ATTEMPTS (33) attempts lie 32 waits: 2 + 4 + 8 + 16 = 30, plus 28 capped
    // waits of 30 = 840, in all 870 s.
    for (int n = 1; n < CTL_SESSION_ATTEMPTS; ++n) total += Ctl_BackoffSeconds(n);
    EXPECT_EQ(870, total);  // about a quarter of an hour between the first and the 33rd attempt
}

// Indices outside each table, negative or too large, give "Unknown".
TEST(CatalystHelpers, TableTexts) {
    EXPECT_STREQ("high only", Ctl_BandwidthModeText(0));
    EXPECT_STREQ("default low", Ctl_BandwidthModeText(3));
    EXPECT_STREQ("Unknown", Ctl_BandwidthModeText(4));
    EXPECT_STREQ("Unknown", Ctl_BandwidthModeText(-1));
    EXPECT_STREQ("Completed", Ctl_JobStatusText(1));
    EXPECT_STREQ("Frozen", Ctl_JobStatusText(6));
    EXPECT_STREQ("Unknown", Ctl_JobStatusText(7));
    EXPECT_STREQ("OSCLT_ERR_SUCCESS", Ctl_ErrorText(0));
    EXPECT_STREQ("Unknown", Ctl_ErrorText(-12345));
}

// In these cases ',' becomes ';', '/' becomes '-', '<' and '>' become ':', spaces, letters,
// digits, ':', '-' and '.' stay, and '%', '&', quotes, backslash, ';', '?', '#', '+', tabs and
// non-ASCII bytes become '#' plus two upper-case hex digits. Any trailing " Complete" or "
// Incomplete", even several, is dropped before the new suffix, and the text is cut to 499
// characters: with 300 '%', 166 three-character escapes make 498 and only the '#' of the next
// fits.
TEST(CatalystHelpers, TagsEncodingReplacementsAndSuffix) {
    struct Case {
        std::string text;
        bool complete;
        std::string tags;
    } cases[] = {
        {"Vurezarud START_TIME:2026-12-13 04:00:00 VERSION:1.0", false,
         "Vurezarud START_TIME:2026-12-13 04:00:00 VERSION:1.0 Incomplete"},
        {"a,b=c", true, "a;b=c Complete"},
        {"50% & more", false, "50#25 #26 more Incomplete"},
        {"dir/sub<x>", true, "dir-sub:x: Complete"},
        {"\xc3\xbcmlaut\ttab", true, "#C3#BCmlaut#09tab Complete"},
        {"q\"'\\;?#+", true, "q#22#27#5C#3B#3F#23#2B Complete"},
        {"old Incomplete", true, "old Complete"},
        {"old Complete", false, "old Incomplete"},
        {"x Incomplete Complete", true, "x Complete"},
        {"", false, " Incomplete"},
        {std::string(600, 'a'), false, std::string(499, 'a') + " Incomplete"},
        {std::string(600, ','), true, std::string(499, ';') + " Complete"},
        // The cut may fall inside an escape.
        {std::string(300, '%'), true, Repeat("#25", 166) + "#" + " Complete"},
    };
    for (const Case& c : cases) {
        CtlTags tags;
        ASSERT_EQ(0, Ctl_BuildTags(c.text.c_str(), c.complete, &tags));
        EXPECT_EQ(c.tags, tags.text) << "text [" << c.text << "]";
        // In each case len equals the text length and stays below CTL_TAGS_SIZE, leaving room for
        // the terminator.
        EXPECT_EQ(std::strlen(tags.text), tags.len);
        EXPECT_LT(tags.len, CTL_TAGS_SIZE);
    }
}

TEST(CatalystHelpers, MetadataThatDoesNotFitIsRefused) {
    char small[32];
    // Metadata that does not fit the 32 bytes gives 0 and an empty string, not a cut JSON text.
    EXPECT_EQ(0u, Ctl_BuildMetadata("1.0", "data", 5, small, sizeof small));
    EXPECT_STREQ("", small);
    // Bytes that are not UTF-8 become U+FFFD instead of failing the backup.
    char out[1024];
    ASSERT_NE(0u, Ctl_BuildMetadata("1.0", "a\xff", 3, out, sizeof out));
    EXPECT_THAT(out, HasSubstr("\"Data\": \"a\xef\xbf\xbd\""));
    // The data length bounds what is read, even without a terminator.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // A length of 2 takes just "ab" of the four bytes.
    ASSERT_NE(0u, Ctl_BuildMetadata("1.0", unterminated, 2, out, sizeof out));
    EXPECT_THAT(out, HasSubstr("\"Data\": \"ab\""));
}

TEST_F(CatalystTest, SavesetOf64MiBThereAndBack) {
    // The two property lines checked next are written by this call.
    ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, true));
    EXPECT_THAT(Log(), HasSubstr("Object store bandwidth mode 'default high'"));
    EXPECT_THAT(Log(), HasSubstr("ServerProperties: Data sessions Limit: 64."));
    EXPECT_STRNE("", conn_.client_software_version);
    ASSERT_EQ(0,
              Ctl_CreateObject(&conn_, "store1", "SS20261213@1.data", "Vurezarud START_TIME:x", "redude_saveset", 15));
    EXPECT_THAT(Log(), HasSubstr("Created object 'SS20261213@1.data' in store 'store1'."));

    // 64 << 20 = 67108864 bytes.
    const std::vector<char> data = Pattern(64u << 20);
    uint64_t job = 0;
    // true opens for writing; the job id of the transfer comes back through job.
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "SS20261213@1.data", true, "redude_saveset", 0, &conn_.data, &job,
                                nullptr));
    EXPECT_NE(0u, job);
    EXPECT_THAT(Log(), HasSubstr("with 'high' bandwidth and buffer size 2097152."));
    // 67108864 / 65472 gives 1025 full blocks (67108800 bytes), and the last write is min(65472,
    // 64) = 64 bytes.
    for (size_t off = 0; off < data.size(); off += kBlock) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - off));
        ASSERT_EQ(0, Ctl_WriteData(&conn_.data, data.data() + off, n));
    }
    ASSERT_EQ(0, Ctl_CloseObject(&conn_.data));
    // Closing clears the session handle.
    EXPECT_EQ(nullptr, conn_.data.handle);
    EXPECT_THAT(Log(), HasSubstr("Ctl_CloseObject: (1) Completed."));

    int32_t status = -1;
    ASSERT_EQ(0, Ctl_ListDataJobsFromStore(&conn_, "store1", job, nullptr, &status));
    EXPECT_EQ(OSCLT_JOB_COMPLETED, status);
    EXPECT_EQ(static_cast<int64_t>(data.size()), conn_.data.bytes_written);
    EXPECT_EQ(0, conn_.data.deduped_bytes_written);
    EXPECT_THAT(Log(), HasSubstr("Object: SS20261213@1.data, Reference [redude_saveset], started "));
    EXPECT_THAT(Log(), HasSubstr("data size 67108864, Write: Bytes 67108864, Deduped 0"));
    EXPECT_THAT(Log(), HasSubstr("Got 1 Data Jobs"));

    // false opens the same object for reading.
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "SS20261213@1.data", false, "redude_saveset", 0, &conn_.data, &job,
                                nullptr));
    // One block larger than the data, so a read of kBlock at the last offset still fits.
    std::vector<char> back(data.size() + kBlock);
    size_t got_total = 0;
    int rc = 0;
    uint32_t last = 0;
    // Reads until a non-zero code; the length of the ending partial read is still added.
    while (rc == 0) {
        uint32_t len = kBlock;
        rc = Ctl_ReadData(&conn_.data, back.data() + got_total, &len);
        got_total += len;
        last = len;
    }
    // 64 MiB is 1025 whole blocks and 64 bytes: the last block is partial and ends the data.
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, rc);
    EXPECT_EQ(64u, last);
    ASSERT_EQ(data.size(), got_total);
    EXPECT_EQ(0, std::memcmp(data.data(), back.data(), data.size()));
    uint32_t len = kBlock;
    // Past the end the read fails with OSCLT_ERR_PAST_EXTENT and a length of 0.
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, Ctl_ReadData(&conn_.data, back.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_THAT(Log(), HasSubstr("Note: Read data '65472' bytes from object, got: OSCLT_ERR_PARTIAL_DATA."));
    ASSERT_EQ(0, Ctl_CloseObject(&conn_.data));

    // Listing all jobs: the write and the read.
    status = -1;
    // Job 0 and no name list every job of the store.
    ASSERT_EQ(0, Ctl_ListDataJobsFromStore(&conn_, "store1", 0, nullptr, &status));
    EXPECT_THAT(Log(), HasSubstr("Got 2 Data Jobs"));
    // status is also read as a filter: set to cancelled, it matches neither the write nor the read
    // job, so none is found.
    status = OSCLT_JOB_CANCELLED;
    EXPECT_EQ(CTL_ERR_NO_JOB, Ctl_ListDataJobsFromStore(&conn_, "store1", 0, nullptr, &status));
}

TEST_F(CatalystTest, CreateOfAnExistingObjectAndTheMetadataLayout) {
    // A fixed client software version makes the expected JSON exact.
    std::strcpy(conn_.client_software_version, "osclt 9.9");
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "obj", "Vurezarud a:b", "redude_saveset", 15));
    EXPECT_EQ(OSCLT_ERR_DUPLICATE_OBJECT_KEY,
              Ctl_CreateObject(&conn_, "store1", "obj", "Vurezarud a:b", "redude_saveset", 15));
    EXPECT_THAT(Log(), HasSubstr("Object 'obj' in store 'store1' does already exist: OSCLT_ERR_DUPLICATE_OBJECT_KEY."));

    osCltObject info{};
    char meta[4096];
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(admin_, "store1", "obj", &info, meta, sizeof meta));
    // Three-space indents; ISV FormatVersion is the build id and Data the data text given to the
    // create.
    const std::string want = std::string("{\n") +
                             "   \"Common\": {\n"
                             "      \"FormatVersion\": \"0\",\n"
                             "      \"ClientSoftwareVersion\": \"osclt 9.9\",\n"
                             "      \"ISVInfo\": {\n"
                             "         \"Name\": \"Vor redude\",\n"
                             "         \"Version\": \"4.4.3.x\",\n"
                             "         \"Platform\": \"" +
                             Platform() +
                             "\"\n"
                             "      }\n"
                             "   },\n"
                             "   \"ISV\": {\n"
                             "      \"FormatVersion\": \"" +
                             std::string(kl_build_id) +
                             "\",\n"
                             "      \"Data\": \"redude_saveset\"\n"
                             "   }\n"
                             "}";
    EXPECT_EQ(want, meta);
    // The logged size counts the terminator, want.size() + 1.
    EXPECT_THAT(Log(), HasSubstr("Ctl_CreateObject with meta size [" + std::to_string(want.size() + 1) + "]"));
    // A new object's tags carry " Incomplete".
    EXPECT_STREQ("Vurezarud a:b Incomplete", info.Tags);

    // After the create failed as a duplicate, the metadata is rewritten.
    ASSERT_EQ(0, Ctl_ModifyObjectMeta(&conn_, "store1", "obj", "Vurezarud a:b", false, "2nd_saveset", 12));
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(admin_, "store1", "obj", &info, meta, sizeof meta));
    EXPECT_THAT(meta, HasSubstr("\"Data\": \"2nd_saveset\""));
    // Without data text, Data reads "unused".
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "nodata", "t", nullptr, 0));
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(admin_, "store1", "nodata", &info, meta, sizeof meta));
    EXPECT_THAT(meta, HasSubstr("\"Data\": \"unused\""));
}

TEST_F(CatalystTest, ModifyCompleteLeavesExactlyOneSuffix) {
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "obj", "Vurezarud x:y", "d", 2));
    osCltObject info{};
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(admin_, "store1", "obj", &info, nullptr, 0));
    ASSERT_STREQ("Vurezarud x:y Incomplete", info.Tags);
    // The stored tags, suffix and all, come back as the text of the modify.
    ASSERT_EQ(0, Ctl_ModifyObjectMeta(&conn_, "store1", "obj", info.Tags, true, "redude_saveset done", 20));
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(admin_, "store1", "obj", &info, nullptr, 0));
    // The stored " Incomplete" is dropped before " Complete" is added, so only one suffix remains.
    EXPECT_STREQ("Vurezarud x:y Complete", info.Tags);
    EXPECT_THAT(Log(), HasSubstr("Modified object 'obj' in store 'store1' with new meta/tags."));
    EXPECT_EQ(OSCLT_ERR_NOT_FOUND, Ctl_ModifyObjectMeta(&conn_, "store1", "none", "t", true, "d", 2));
    EXPECT_THAT(Log(), HasSubstr("Modifying object 'none' in store 'store1' failed with error: OSCLT_ERR_NOT_FOUND."));
}

// The store's mode against the bandwidth the device asks for.
osCltDataSessionRequest g_last_req;
// Keeps a copy of the last request and forwards it to the library, so the test can read the flags
// the connector chose.
int capture_open(const osCltDataSessionRequest* req, osCltDataSessionHandle* h, osCltDataSessionInfo* info) {
    g_last_req = *req;
    return osCltData_OpenObjectDataSession(req, h, info);
}

TEST_F(CatalystTest, BandwidthDecisionByStoreMode) {
    struct Case {
        int32_t mode;
        bool low_asked;
        bool low_used;
        const char* line;
    } cases[] = {
        {OSCLT_BANDWIDTH_LOW_ONLY, false, true,
         "Object store bandwidth mode 'low only' does not allow the required bandwidth 'high' switch to 'low'"},
        {OSCLT_BANDWIDTH_LOW_ONLY, true, true, "Object store bandwidth mode 'low only' - required bandwidth 'low'"},
        {OSCLT_BANDWIDTH_HIGH_ONLY, true, false,
         "Object store bandwidth mode 'high only' does not allow the required bandwidth 'low' switch to 'high'"},
        {OSCLT_BANDWIDTH_DEFAULT_HIGH, true, false, "Use object store bandwidth default mode 'high'"},
        {OSCLT_BANDWIDTH_DEFAULT_LOW, false, true, "Use object store bandwidth default mode 'low'"},
        {7, true, true, "Object store bandwidth mode 'Unknown' - required bandwidth 'low'"},
    };
    // TearDown resets the op table, undoing this replacement.
    Ctl_ClientOps()->open_data = capture_open;
    int n = 0;
    for (const Case& c : cases) {
        const std::string store = "mode" + std::to_string(n++);
        // Each case gets its own store, mode0 to mode5, created with the case's mode.
        UseStore(store.c_str(), c.mode);
        ASSERT_EQ(0, Ctl_CreateObject(&conn_, store.c_str(), "o", "t", "d", 2));
        // The bandwidth the device asks for is set on the data session before the open.
        conn_.data.low_bandwidth = c.low_asked;
        uint64_t job = 0;
        ASSERT_EQ(0, Ctl_OpenObject(&conn_, store.c_str(), "o", true, "d", 0, &conn_.data, &job, nullptr));
        // Low bandwidth leaves compression and checksums on (0), high disables both (1); the
        // buffer is 20971520 bytes for low and 2097152 for high. Every known mode, 'only' or
        // 'default', uses its own bandwidth whatever was asked; only unknown mode 7 keeps the
        // requested 'low'.
        EXPECT_EQ(c.low_used ? 0 : 1, g_last_req.BodyPayloadCompressionDisabled) << store;
        EXPECT_EQ(c.low_used ? 0 : 1, g_last_req.PayloadChecksumsDisabled) << store;
        EXPECT_THAT(Log(), HasSubstr(c.line)) << store;
        const std::string buffer = c.low_used ? "with 'low' bandwidth and buffer size 20971520."
                                              : "with 'high' bandwidth and buffer size 2097152.";
        EXPECT_THAT(Log(), HasSubstr("SeekToWriteBytes() for object 'o' in store '" + store + "' " + buffer));
        // The store accepted the session: the write goes through.
        EXPECT_EQ(0, Ctl_WriteData(&conn_.data, "abc", 3)) << store;
        EXPECT_EQ(0, Ctl_CloseObject(&conn_.data)) << store;
    }
    EXPECT_THAT(Log(), Not(HasSubstr("Got unexpected error")));
}

TEST_F(CatalystTest, SessionLimitIsRetriedWithBackoff) {
    // 2 s and 4 s at a tenth: the connector waits between its attempts.
    ScopedEnv scale("KL_WAIT_SCALE", "10");
    // The directory store refuses the first two command sessions; the third attempt succeeds, so
    // no (3/33) line appears.
    Settings(R"({"refuse_command_sessions": 2})");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, false));
    const auto waited = std::chrono::steady_clock::now() - t0;
    // 0.2 s + 0.4 s = 600 ms at least.
    EXPECT_GE(waited, std::chrono::milliseconds(600));
    EXPECT_THAT(Log(), HasSubstr("Unable to open command session: OSCLT_ERR_MAXIMUM_SESSIONS (1/33)"));
    EXPECT_THAT(Log(), HasSubstr("Unable to open command session: OSCLT_ERR_MAXIMUM_SESSIONS (2/33)"));
    EXPECT_THAT(Log(), Not(HasSubstr("(3/33)")));
    EXPECT_EQ(OSCLT_BANDWIDTH_DEFAULT_HIGH, conn_.store_bandwidth_mode);
}

TEST_F(CatalystTest, DataSessionLimitsGiveUpAfter33Attempts) {
    ScopedEnv fast("KL_WAIT_CATALYST_SESSION_RETRY_MS", "1");
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "o", "t", "d", 2));
    // Three refused locks: attempts 1 to 3 fail and the fourth opens.
    Settings(R"({"refuse_locks": 3})");
    uint64_t job = 0;
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "o", true, "d", 0, &conn_.data, &job, nullptr));
    EXPECT_THAT(Log(), HasSubstr("Unable to open data session to object 'o' in store 'store1': "
                                 "OSCLT_ERR_MAXIMUM_LOCKS (3/33)"));
    ASSERT_EQ(0, Ctl_CloseObject(&conn_.data));

    // Forty refusals outlast the 33 attempts; the store counts down each refusal it makes, so 40 -
    // 33 = 7 remain in server.json.
    Settings(R"({"refuse_data_sessions": 40})");
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_SESSIONS,
              Ctl_OpenObject(&conn_, "store1", "o", true, "d", 0, &conn_.data, &job, nullptr));
    // A failed open leaves no handle behind.
    EXPECT_EQ(nullptr, conn_.data.handle);
    EXPECT_THAT(Log(), HasSubstr("OSCLT_ERR_MAXIMUM_SESSIONS (33/33)"));
    EXPECT_THAT(Log(), Not(HasSubstr("(34/33)")));
    EXPECT_THAT(Log(), HasSubstr("Unable to open data session to object 'o' in store 'store1', error : "
                                 "OSCLT_ERR_MAXIMUM_SESSIONS."));
    EXPECT_THAT(read_file(root_.file("server.json")), HasSubstr("\"refuse_data_sessions\": 7"));

    // Nothing else is retried.
    Settings("{}");
    // A missing object fails at once, with no attempt count in the log.
    EXPECT_EQ(OSCLT_ERR_NOT_FOUND, Ctl_OpenObject(&conn_, "store1", "none", true, "d", 0, &conn_.data, &job, nullptr));
    EXPECT_THAT(Log(), Not(HasSubstr("'none' in store 'store1': OSCLT_ERR_NOT_FOUND (1/33)")));
}

TEST_F(CatalystTest, AbortKeepsThePreviousSaveset) {
    // Five bytes are written and closed first; a 14-byte rewrite is then aborted while still open.
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "o", "t", "d", 2));
    uint64_t job = 0;
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "o", true, "d", 0, &conn_.data, &job, nullptr));
    ASSERT_EQ(0, Ctl_WriteData(&conn_.data, "first", 5));
    ASSERT_EQ(0, Ctl_CloseObject(&conn_.data));
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "o", true, "d", 0, &conn_.data, &job, nullptr));
    ASSERT_EQ(0, Ctl_WriteData(&conn_.data, "second, longer", 14));
    // A second writer of the same saveset is refused while the first writes.
    CtlDataSession other{};
    uint64_t other_job = 0;
    // The second open for writing is refused while conn_.data still has the object open for
    // writing.
    EXPECT_EQ(OSCLT_ERR_OBJECT_IN_USE,
              Ctl_OpenObject(&conn_, "store1", "o", true, "d", 0, &other, &other_job, nullptr));
    // The abort marks the job cancelled, and the object keeps the 5 bytes of the first saveset.
    ASSERT_EQ(0, Ctl_AbortObject(&conn_.data));
    int32_t status = -1;
    ASSERT_EQ(0, Ctl_ListDataJobsFromStore(&conn_, "store1", job, nullptr, &status));
    EXPECT_EQ(OSCLT_JOB_CANCELLED, status);
    osCltObject rec{};
    // rec receives the object record, whose DataSize must be 5.
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "o", false, "d", 0, &conn_.data, &job, &rec));
    EXPECT_EQ(5u, rec.DataSize);
    char buf[16];
    uint32_t len = sizeof buf;
    // A 16-byte read of the 5-byte object ends with OSCLT_ERR_PARTIAL_DATA and len 5.
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, Ctl_ReadData(&conn_.data, buf, &len));
    EXPECT_EQ("first", std::string(buf, len));
    ASSERT_EQ(0, Ctl_CloseObject(&conn_.data));
}

TEST_F(CatalystTest, OverlongNamesAndCredentials) {
    const std::string n256(256, 'n'), n257(257, 'n');
    uint64_t job = 0;
    // A 256-character name is refused by create, modify and open, and a 257-character one by the
    // job listing.
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG, Ctl_CreateObject(&conn_, "store1", n256.c_str(), "t", "d", 2));
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG, Ctl_ModifyObjectMeta(&conn_, n256.c_str(), "o", "t", true, "d", 2));
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG,
              Ctl_OpenObject(&conn_, "store1", n256.c_str(), true, "d", 0, &conn_.data, &job, nullptr));
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG, Ctl_ListDataJobsFromStore(&conn_, "store1", 0, n257.c_str(), nullptr));
    // 255 'n' and then 'x' over the terminator fill the field completely.
    std::strcpy(conn_.store_name, n256.substr(0, 255).c_str());
    conn_.store_name[255] = 'x';  // no terminator within the field
    // The call still returns 0; the library's refusal is logged and leaves the mode at -1.
    ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, false));
    EXPECT_EQ(-1, conn_.store_bandwidth_mode);
    EXPECT_THAT(Log(), HasSubstr("Command error with server [catalyst.local]: OSCLT_ERR_INVALID_ARGUMENT."));

    CtlConnection c{};
    Ctl_InitConnection(&c);
    // An empty client id falls back to the default id and ISV name; a 256-byte password is taken
    // whole.
    EXPECT_EQ(0, Ctl_SetCredentials(&c, "", std::string(256, 'p').c_str()));
    EXPECT_STREQ("DEDI_DU_Voreduvaz", c.credentials.client_id.text);
    EXPECT_STREQ("Vurezarud", c.credentials.isv_name.text);
    EXPECT_EQ(256u, c.credentials.password.len);
    // 257 bytes are refused, and the stored password is cleared to length 0.
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG, Ctl_SetCredentials(&c, "id", std::string(257, 'p').c_str()));
    EXPECT_EQ(0u, c.credentials.password.len);
    EXPECT_EQ(CTL_ERR_NAME_TOO_LONG, Ctl_SetLogDescriptor(&c, std::string(4096, 'l').c_str(), 3, "DATA", 0));
    // Level -4 becomes 0, max_size is 104857600 and the 100-character session log id is cut to 31.
    ASSERT_EQ(0, Ctl_SetLogDescriptor(&c, "/tmp/x.log", -4, std::string(100, 'T').c_str(), 0));
    EXPECT_EQ(0, c.log.level);
    EXPECT_EQ(104857600u, c.log.max_size);
    EXPECT_EQ(31u, c.log.session_log_id.len);
}

// Credentials arrive URL-decoded from device names with ':', '@', '/' and
// '+' in them; they reach the store exactly as given.
TEST_F(CatalystTest, CredentialsWithSeparatorCharacters) {
    // sha256("S3cr3t:p@ss/w+rd")
    Settings(R"({"clients": {"us:er@x/y+z": "0506b36cee6df200e551a3cc9ffdf8d00b1829b8409d1883a8aaed47296471cc"}})");
    ASSERT_EQ(0, Ctl_SetCredentials(&conn_, "us:er@x/y+z", kPassword));
    osCltCommandSessionHandle h = nullptr;
    // The settings list the client with a digest of its password; this open succeeds only if id
    // and password arrive unchanged.
    ASSERT_EQ(0, Ctl_OpenCmdSession(&conn_, &h)) << Log();
    EXPECT_EQ(0, Ctl_CloseCmdSession(h));
    ASSERT_EQ(0, Ctl_SetCredentials(&conn_, "us:er@x/y+z", "wrong"));
    EXPECT_EQ(OSCLT_ERR_AUTHENTICATION, Ctl_OpenCmdSession(&conn_, &h));
    EXPECT_THAT(Log(), HasSubstr("Unable to open command session, error: OSCLT_ERR_AUTHENTICATION."));
    // A data session with wrong credentials learns nothing of the store.
    CtlDataSession ds{};
    uint64_t job = 0;
    // The store 'nostore' does not exist, yet the answer is the authentication error.
    EXPECT_EQ(OSCLT_ERR_AUTHENTICATION, Ctl_OpenObject(&conn_, "nostore", "o", true, "d", 0, &ds, &job, nullptr));
    // Clearing sets the stored password length to 0.
    Ctl_ClearCredentials(&conn_);
    EXPECT_EQ(0u, conn_.credentials.password.len);
}

TEST_F(CatalystTest, DamagedStoreRecordIsAClearError) {
    // The store record is cut off in mid-JSON.
    write_file(root_.file("stores/store1/store.json"), "{\"name\": \"store1\", \"bandwidth_mode\": ");
    // GetServerProp still returns 0, with mode -1 and the error logged; the create returns the
    // error itself.
    ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, false));
    EXPECT_EQ(-1, conn_.store_bandwidth_mode);
    EXPECT_THAT(Log(), HasSubstr("Command error with server [catalyst.local]: OSCLT_ERR_CORRUPT_RECORD."));
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, Ctl_CreateObject(&conn_, "store1", "o", "t", "d", 2));
}

// ---------------------------------------------------------- a library out of bounds
int read_too_much(osCltDataSessionHandle, void* buf, uint64_t len, uint64_t* got) {
    // Fills the requested len bytes but reports 100 more than were asked for.
    std::memset(buf, 'r', len);
    *got = len + 100;
    return 0;
}
// Reports one job more than the capacity it was given.
int list_too_many(osCltCommandSessionHandle, const char*, const osCltJobFilter*, osCltListContext* ctx,
                  osCltDataJob* jobs, uint32_t capacity, uint32_t* count) {
    std::memset(jobs, 'J', sizeof *jobs);  // texts without a terminator
    *count = capacity + 1;
    ctx->Complete = 1;
    return 0;
}
// Returns no jobs and never sets Complete.
int list_forever(osCltCommandSessionHandle, const char*, const osCltJobFilter*, osCltListContext* ctx, osCltDataJob*,
                 uint32_t, uint32_t* count) {
    *count = 0;
    ctx->Complete = 0;
    return 0;
}
// One frozen job with unterminated texts and a zero start time.
int list_unterminated(osCltCommandSessionHandle, const char*, const osCltJobFilter*, osCltListContext* ctx,
                      osCltDataJob* jobs, uint32_t, uint32_t* count) {
    std::memset(jobs, 'J', sizeof *jobs);
    jobs->Status = OSCLT_JOB_FROZEN;
    jobs->StartTime = {};
    *count = 1;
    ctx->Complete = 1;
    return 0;
}
int props_huge(osCltCommandSessionHandle, osCltServerProperties* p) {
    std::memset(p, 'P', sizeof *p);  // version texts without a terminator, absurd counts
    return 0;
}

TEST_F(CatalystTest, RepliesBeyondTheCallersBuffer) {
    Ctl_ClientOps()->server_props = props_huge;
    ASSERT_EQ(0, Ctl_GetServerProp(&conn_, &conn_.server_props, true));
    // The unterminated version text is cut to 63 characters.
    EXPECT_EQ(63u, std::strlen(conn_.server_props.SoftwareVersion));
    // The listing bounds the server's jobs per iteration before allocating.
    Ctl_ClientOps()->list_jobs = list_unterminated;
    int32_t status = -1;
    ASSERT_EQ(0, Ctl_ListDataJobsFromStore(&conn_, "store1", 5, nullptr, &status));
    EXPECT_EQ(OSCLT_JOB_FROZEN, status);
    // The unterminated name is printed as OSCLT_MAX_NAME characters, and a zero start time as "-".
    EXPECT_THAT(Log(), HasSubstr("Object: " + std::string(OSCLT_MAX_NAME, 'J') + ", Reference"));
    EXPECT_THAT(Log(), HasSubstr("started -,"));

    Ctl_ClientOps()->list_jobs = list_too_many;
    // More jobs than capacity, or a listing that never completes, both end in OSCLT_ERR_BAD_REPLY.
    EXPECT_EQ(OSCLT_ERR_BAD_REPLY, Ctl_ListDataJobsFromStore(&conn_, "store1", 5, nullptr, &status));
    Ctl_ClientOps()->list_jobs = list_forever;
    EXPECT_EQ(OSCLT_ERR_BAD_REPLY, Ctl_ListDataJobsFromStore(&conn_, "store1", 0, nullptr, &status));
    EXPECT_THAT(Log(), HasSubstr("Listing jobs from store 'store1' failed with error : OSCLT_ERR_BAD_REPLY."));

    Ctl_ResetClientOps();
    ASSERT_EQ(0, Ctl_CreateObject(&conn_, "store1", "o", "t", "d", 2));
    uint64_t job = 0;
    ASSERT_EQ(0, Ctl_OpenObject(&conn_, "store1", "o", false, "d", 0, &conn_.data, &job, nullptr));
    // Replaced after the open, so only the read goes through the fake.
    Ctl_ClientOps()->read = read_too_much;
    // The buffer has room for the 100 bytes beyond kBlock that the fake claims.
    std::vector<char> buf(kBlock + 100, 0);
    uint32_t len = kBlock;
    // A reply longer than asked is refused, and len is set to 0.
    EXPECT_EQ(OSCLT_ERR_BAD_REPLY, Ctl_ReadData(&conn_.data, buf.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_THAT(Log(), HasSubstr("Unable to read data '65472' bytes from object, error: OSCLT_ERR_BAD_REPLY."));
    // The real op table is back before the close.
    Ctl_ResetClientOps();
    EXPECT_EQ(0, Ctl_CloseObject(&conn_.data));
    // Calls on a closed session are refused, not followed.
    len = 10;
    // After the close, read, write and a second close all return OSCLT_ERR_INVALID_SESSION.
    EXPECT_EQ(OSCLT_ERR_INVALID_SESSION, Ctl_ReadData(&conn_.data, buf.data(), &len));
    EXPECT_EQ(OSCLT_ERR_INVALID_SESSION, Ctl_WriteData(&conn_.data, buf.data(), 10));
    EXPECT_EQ(OSCLT_ERR_INVALID_SESSION, Ctl_CloseObject(&conn_.data));
}

}  // namespace
