// The object-store client library against its directory store: objects,
// data sessions and jobs, the limits that make it refuse, and what a
// careless or vanished client leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sysutil.h"
#include "objectstoreclient/osclt.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;

namespace {

// Server address used by every request in the fixture; servers_ maps this name to the fixture's
// temporary root, so every store and record the tests create lives under that directory.
constexpr const char* kServer = "cat1.example";

// Each test gets a fresh temporary root, a server list naming it, a command session opened in
// SetUp and a store "store1" created with the high default bandwidth mode; TearDown closes that
// command session. The environment members are built with the fixture, so they are in place before
// SetUp opens the first session.
class ObjectStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, OpenCmd(&cmd_));
        ASSERT_EQ(0, osCltCmd_CreateObjectStore(cmd_, "store1", OSCLT_BANDWIDTH_DEFAULT_HIGH, 0));
    }
    void TearDown() override { osCltCmd_CloseCommandSession(cmd_); }

    // The strings are copied with strcpy into the request's fixed-size fields, so ids and
    // passwords must fit them. The library's return code is passed back unchanged so tests can
    // check refusals such as authentication or session limits.
    int OpenCmd(osCltCommandSessionHandle* h, const char* id = "client", const char* password = "pw") {
        osCltCommandSessionRequest req{};
        std::strcpy(req.ServerAddress, kServer);
        std::strcpy(req.Credentials.ClientIdentifier, id);
        std::strcpy(req.Credentials.Password, password);
        return osCltCmd_OpenCommandSession(&req, h);
    }

    // Compression and checksums are both disabled here, which the bandwidth test treats as a
    // high-bandwidth session; it re-enables both to get a low-bandwidth one. ClientData "test" is
    // what job listings later report for these sessions.
    osCltDataSessionRequest DataReq(const char* object, bool write, const char* store = "store1") {
        osCltDataSessionRequest req{};
        std::strcpy(req.ServerAddress, kServer);
        std::strcpy(req.StoreName, store);
        std::strcpy(req.ObjectKey, object);
        std::strcpy(req.ClientData, "test");
        req.ForWrite = write;
        req.BodyPayloadCompressionDisabled = 1;
        req.PayloadChecksumsDisabled = 1;
        return req;
    }

    // The library is always handed an info pointer; a local one is used when the caller does not
    // want the session info.
    int OpenData(const char* object, bool write, osCltDataSessionHandle* h, osCltDataSessionInfo* info = nullptr) {
        osCltDataSessionRequest req = DataReq(object, write);
        osCltDataSessionInfo local{};
        return osCltData_OpenObjectDataSession(&req, h, info ? info : &local);
    }

    // Creates `object` and commits `data` as its content.
    void Put(const char* object, const std::string& data) {
        // A duplicate key is accepted so Put can also rewrite an existing object, as the
        // job-listing test does with "a".
        int rc = osCltCmd_CreateObject(cmd_, "store1", object, "tags", "{}");
        ASSERT_TRUE(rc == 0 || rc == OSCLT_ERR_DUPLICATE_OBJECT_KEY) << osClt_ErrorName(rc);
        osCltDataSessionHandle h = nullptr;
        ASSERT_EQ(0, OpenData(object, true, &h));
        // Writing starts at offset 0, so the committed content is exactly `data`; a rewrite ends
        // the object at its last written byte, as WriteCommitsAtCloseAndReadsBack shows.
        ASSERT_EQ(0, osCltData_SeekToWriteBytes(h, 0, 1 << 20));
        ASSERT_EQ(0, osCltData_WriteBytes(h, data.data(), data.size()));
        int32_t status = -1;
        // The status out-parameter carries the job outcome; COMPLETED means the new content was
        // committed at the close.
        ASSERT_EQ(0, osCltData_CloseObjectDataSession(h, &status, nullptr));
        ASSERT_EQ(OSCLT_JOB_COMPLETED, status);
    }

    // Reads until the library reports the end: PARTIAL_DATA when fewer bytes came than asked,
    // PAST_EXTENT when nothing is left. Bytes delivered with either code are kept. Any other
    // nonzero code appends "<error>" so the comparison fails visibly.
    std::string Get(const char* object) {
        osCltDataSessionHandle h = nullptr;
        EXPECT_EQ(0, OpenData(object, false, &h));
        // When the open failed, the session is never read or closed through a null handle; the
        // marker makes the comparison fail instead.
        if (!h) return "<no session>";
        std::string out;
        char buf[70000];
        for (;;) {
            uint64_t got = 0;
            const int rc = osCltData_ReadBytes(h, buf, sizeof buf, &got);
            out.append(buf, got);
            if (rc == OSCLT_ERR_PAST_EXTENT || rc == OSCLT_ERR_PARTIAL_DATA) break;
            if (rc) {
                out += "<error>";
                break;
            }
        }
        osCltData_CloseObjectDataSession(h, nullptr, nullptr);
        return out;
    }

    // Pages through the job list: ctx carries the position between calls and the library sets
    // Complete after the last page. The guard stops after 1000 calls if Complete is never set.
    // With per_call 2 and four jobs, at least two calls are needed.
    std::vector<osCltDataJob> Jobs(osCltJobFilter filter = {}, uint32_t per_call = 100) {
        std::vector<osCltDataJob> all;
        osCltListContext ctx{};
        std::vector<osCltDataJob> buf(per_call);
        for (int guard = 0; !ctx.Complete && guard < 1000; ++guard) {
            uint32_t n = 0;
            EXPECT_EQ(0, osCltCmd_ListObjectDataJobs(cmd_, "store1", &filter, &ctx, buf.data(), per_call, &n));
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        }
        return all;
    }

    // server.json in the root carries the settings the tests vary: session and lock limits,
    // refusal counters, capacity and the client list. It is rewritten between calls and affects
    // the next session opens.
    void Settings(const std::string& json) { write_file(root_.file("server.json"), json); }

    TempDir root_;
    // Entries are name=path separated by ';'. "other" points at a missing directory, which lets a
    // test tell an unavailable server from an unknown one.
    ScopedEnv servers_{"KL_OSCLT_SERVERS", std::string("other=/nonexistent;") + kServer + "=" + root_.path()};
    // Set for the whole test, like servers_; as a member it exists before SetUp and lasts until
    // after TearDown.
    ScopedEnv wait_{"KL_WAIT_OSCLT_SERVER_LOCK_MS", "1"};
    osCltCommandSessionHandle cmd_ = nullptr;
};

// Deterministic pseudo-random bytes: the seed is mixed once, then a linear congruential step runs
// per byte and its top byte is kept. Different seeds give different contents, so stale or mixed
// data shows up in comparisons.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Names become file names by percent-escaping '/', '\\', ':', '@', '+' and '%', and the first dot
// of "." and "..", so no file name is "." or ".." or holds a separator. Escaping '%' itself as
// "%25" keeps two different names from mapping to one file.
TEST(OsCltNames, FileNamesStayInsideTheirFolder) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"plain-name_1.data", "plain-name_1.data"},
        {".", "%2E"},
        {"..", "%2E."},
        {"../x", "%2E.%2Fx"},
        {"a/b\\c", "a%2Fb%5Cc"},
        {"user:pw@host+store", "user%3Apw%40host%2Bstore"},
        {"50%", "50%25"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[256];
        osClt_FileNameOf(c.name, out, sizeof out);
        EXPECT_STREQ(c.file, out) << c.name;
    }
    // A name whose file name would pass 250 bytes is refused, not cut.
    char out[256] = "x";
    // Each '/' becomes the three bytes "%2F", so 100 of them need 300 bytes, over the 250 limit.
    // The buffer starts as "x" to prove the refusal empties it rather than leaving it untouched.
    osClt_FileNameOf(std::string(100, '/').c_str(), out, sizeof out);
    EXPECT_STREQ("", out);
}

// Codes map to their symbolic names; -4711 is not one of them and gives "Unknown".
TEST(OsCltNames, ErrorNames) {
    EXPECT_STREQ("OSCLT_ERR_SUCCESS", osClt_ErrorName(0));
    EXPECT_STREQ("OSCLT_ERR_MAXIMUM_SESSIONS", osClt_ErrorName(-1407));
    EXPECT_STREQ("OSCLT_ERR_MAXIMUM_LOCKS", osClt_ErrorName(-1421));
    EXPECT_STREQ("OSCLT_ERR_DUPLICATE_OBJECT_KEY", osClt_ErrorName(-1901));
    EXPECT_STREQ("OSCLT_ERR_INVALID_BANDWIDTH_MODE", osClt_ErrorName(-3203));
    EXPECT_STREQ("Unknown", osClt_ErrorName(-4711));
}

TEST_F(ObjectStoreTest, UnknownServerAndMissingRoot) {
    osCltCommandSessionRequest req{};
    // The handle starts non-null so the test proves a failed open clears it.
    osCltCommandSessionHandle h = reinterpret_cast<osCltCommandSessionHandle>(1);
    std::strcpy(req.ServerAddress, "nobody");
    EXPECT_EQ(OSCLT_ERR_SERVER_UNKNOWN, osCltCmd_OpenCommandSession(&req, &h));
    EXPECT_EQ(nullptr, h);
    std::strcpy(req.ServerAddress, "other");
    // "other" is listed but its root is missing: UNAVAILABLE, distinct from UNKNOWN for a name not
    // in the list.
    EXPECT_EQ(OSCLT_ERR_SERVER_UNAVAILABLE, osCltCmd_OpenCommandSession(&req, &h));
}

TEST_F(ObjectStoreTest, WriteCommitsAtCloseAndReadsBack) {
    // 3 MiB plus 17 bytes takes many 70000-byte reads in Get and ends on a partial read.
    const std::string first = Pattern(3 * 1024 * 1024 + 17, 1);
    Put("obj", first);
    EXPECT_EQ(first, Get("obj"));
    // A rewrite from an offset keeps the bytes before it.
    osCltDataSessionHandle h = nullptr;
    ASSERT_EQ(0, OpenData("obj", true, &h));
    // An offset past the current size is refused, as first.size() + 1 shows; offset 10 inside the
    // data is allowed.
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, osCltData_SeekToWriteBytes(h, first.size() + 1, 0));
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(h, 10, 0));
    ASSERT_EQ(0, osCltData_WriteBytes(h, "XYZ", 3));
    // Until the close, readers see nothing of it (and may not open at all).
    osCltDataSessionHandle r = nullptr;
    // An open write session locks the object against readers as well as other writers.
    EXPECT_EQ(OSCLT_ERR_OBJECT_IN_USE, OpenData("obj", false, &r));
    ASSERT_EQ(0, osCltData_CloseObjectDataSession(h, nullptr, nullptr));
    // After the close the object is the first 10 old bytes plus "XYZ": the rewrite kept what came
    // before offset 10 and nothing after its own end.
    EXPECT_EQ(first.substr(0, 10) + "XYZ", Get("obj"));
}

// Traced on the 10-byte object: seeking to 11 is refused; from offset 4 a read of 4 returns "4567"
// with code 0; a read of 8 then returns only "89" with PARTIAL_DATA; a further read gets 0 bytes
// and PAST_EXTENT.
TEST_F(ObjectStoreTest, ReadEndsWithPartialDataThenPastExtent) {
    Put("obj", "0123456789");
    osCltDataSessionHandle h = nullptr;
    ASSERT_EQ(0, OpenData("obj", false, &h));
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, osCltData_SeekToReadBytes(h, 11, 0));
    ASSERT_EQ(0, osCltData_SeekToReadBytes(h, 4, 0));
    char buf[8];
    uint64_t got = 99;
    EXPECT_EQ(0, osCltData_ReadBytes(h, buf, 4, &got));
    EXPECT_EQ(4u, got);
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, osCltData_ReadBytes(h, buf, 8, &got));
    EXPECT_EQ(2u, got);
    EXPECT_EQ("89", std::string(buf, 2));
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, osCltData_ReadBytes(h, buf, 8, &got));
    EXPECT_EQ(0u, got);
    // Writing on a read session is refused.
    EXPECT_EQ(OSCLT_ERR_SESSION_STATE, osCltData_WriteBytes(h, buf, 1));
    EXPECT_EQ(0, osCltData_CloseObjectDataSession(h, nullptr, nullptr));
}

TEST_F(ObjectStoreTest, CreateRefusesDuplicatesMissingStoresAndOverlongTexts) {
    EXPECT_EQ(0, osCltCmd_CreateObject(cmd_, "store1", "obj", "t1", "m1"));
    EXPECT_EQ(OSCLT_ERR_DUPLICATE_OBJECT_KEY, osCltCmd_CreateObject(cmd_, "store1", "obj", "t2", "m2"));
    osCltObject info{};
    char meta[64];
    // The metadata goes into a caller buffer; with only 2 bytes for "m3" the call below fails with
    // BUFFER_TOO_SMALL.
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(cmd_, "store1", "obj", &info, meta, sizeof meta));
    EXPECT_STREQ("t1", info.Tags);
    EXPECT_STREQ("m1", meta);
    EXPECT_EQ(OSCLT_ERR_STORE_NOT_FOUND, osCltCmd_CreateObject(cmd_, "nostore", "obj", "t", "m"));
    EXPECT_EQ(OSCLT_ERR_INVALID_ARGUMENT,
              osCltCmd_CreateObject(cmd_, "store1", "o2", std::string(OSCLT_MAX_TAGS + 1, 't').c_str(), "m"));
    EXPECT_EQ(OSCLT_ERR_INVALID_ARGUMENT,
              osCltCmd_CreateObject(cmd_, "store1", std::string(OSCLT_MAX_NAME + 1, 'o').c_str(), "t", "m"));
    // Text that is not UTF-8 cannot go into a record: refused, nothing left behind.
    EXPECT_EQ(OSCLT_ERR_INVALID_ARGUMENT, osCltCmd_CreateObject(cmd_, "store1", "o3", "t\xff", "m"));
    // NOT_FOUND shows the refused create left no object record behind.
    EXPECT_EQ(OSCLT_ERR_NOT_FOUND, osCltCmd_GetObjectInfo(cmd_, "store1", "o3", &info, nullptr, 0));
    EXPECT_EQ(OSCLT_ERR_NOT_FOUND, osCltCmd_ModifyObjectMeta(cmd_, "store1", "nobj", "t", "m"));
    EXPECT_EQ(0, osCltCmd_ModifyObjectMeta(cmd_, "store1", "obj", "t3", "m3"));
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(cmd_, "store1", "obj", &info, meta, sizeof meta));
    EXPECT_STREQ("t3", info.Tags);
    EXPECT_EQ(OSCLT_ERR_BUFFER_TOO_SMALL, osCltCmd_GetObjectInfo(cmd_, "store1", "obj", &info, meta, 2));
}

// Each name would climb or split directories if used raw; after the round trip, no "escape" entry
// exists at the root or under stores.
TEST_F(ObjectStoreTest, HostileNamesStayInsideTheStore) {
    for (const char* name : {"../../escape", "..", "a/b/c", "user:pw@host+st"}) {
        ASSERT_EQ(0, osCltCmd_CreateObject(cmd_, "store1", name, "t", "m")) << name;
        Put(name, name);
        EXPECT_EQ(name, Get(name));
    }
    EXPECT_FALSE(fs::exists(root_.file("escape")));
    EXPECT_FALSE(fs::exists(root_.file("stores/escape")));
}

TEST_F(ObjectStoreTest, SessionAndLockLimitsAcrossSessions) {
    // With a limit of one data session, a second open fails even for a different object.
    // FreeDataSessions is 0 while h1 is open and 1 again after its close.
    Settings(R"({"data_sessions_limit": 1, "locks_limit": 2})");
    Put("a", "a");
    Put("b", "b");
    osCltDataSessionHandle h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(0, OpenData("a", false, &h1));
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_SESSIONS, OpenData("b", false, &h2));
    EXPECT_EQ(nullptr, h2);
    osCltServerProperties p{};
    ASSERT_EQ(0, osCltCmd_GetServerProperties(cmd_, &p));
    EXPECT_EQ(1u, p.DataSessionsLimit);
    EXPECT_EQ(0u, p.FreeDataSessions);
    ASSERT_EQ(0, osCltData_CloseObjectDataSession(h1, nullptr, nullptr));
    ASSERT_EQ(0, osCltCmd_GetServerProperties(cmd_, &p));
    EXPECT_EQ(1u, p.FreeDataSessions);

    // The settings are read again for the next opens: sessions now suffice, so the second open
    // fails on the single lock instead, and the properties count that refusal.
    Settings(R"({"data_sessions_limit": 4, "locks_limit": 1})");
    ASSERT_EQ(0, OpenData("a", false, &h1));
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_LOCKS, OpenData("b", false, &h2));
    ASSERT_EQ(0, osCltCmd_GetServerProperties(cmd_, &p));
    EXPECT_EQ(1, p.ObjectLockResourcesUnavailable);
    ASSERT_EQ(0, osCltData_CloseObjectDataSession(h1, nullptr, nullptr));
}

TEST_F(ObjectStoreTest, RefusalCountersCountDown) {
    Put("a", "a");
    // Each counter refuses that many attempts, then lets them through: two data-session refusals,
    // then one lock refusal, then success. The order shows session limits are checked before
    // locks. The command-session counter refuses one open.
    Settings(R"({"refuse_data_sessions": 2, "refuse_locks": 1, "refuse_command_sessions": 1})");
    osCltDataSessionHandle h = nullptr;
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_SESSIONS, OpenData("a", false, &h));
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_SESSIONS, OpenData("a", false, &h));
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_LOCKS, OpenData("a", false, &h));
    ASSERT_EQ(0, OpenData("a", false, &h));
    osCltData_CloseObjectDataSession(h, nullptr, nullptr);
    osCltCommandSessionHandle c = nullptr;
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_SESSIONS, OpenCmd(&c));
    ASSERT_EQ(0, OpenCmd(&c));
    osCltCmd_CloseCommandSession(c);
}

// A writer excludes other writers and readers; after its close a reader may open, and an open
// reader in turn blocks a new writer.
TEST_F(ObjectStoreTest, OneWriterPerObject) {
    Put("a", "old");
    osCltDataSessionHandle w1 = nullptr, w2 = nullptr, r = nullptr;
    ASSERT_EQ(0, OpenData("a", true, &w1));
    EXPECT_EQ(OSCLT_ERR_OBJECT_IN_USE, OpenData("a", true, &w2));
    EXPECT_EQ(OSCLT_ERR_OBJECT_IN_USE, OpenData("a", false, &r));
    ASSERT_EQ(0, osCltData_CloseObjectDataSession(w1, nullptr, nullptr));
    ASSERT_EQ(0, OpenData("a", false, &r));
    EXPECT_EQ(OSCLT_ERR_OBJECT_IN_USE, OpenData("a", true, &w2));
    osCltData_CloseObjectDataSession(r, nullptr, nullptr);
}

// An aborted write discards its bytes; the object keeps "previous".
TEST_F(ObjectStoreTest, AbortAndFullStoreKeepThePreviousData) {
    Put("a", "previous");
    osCltDataSessionHandle h = nullptr;
    ASSERT_EQ(0, OpenData("a", true, &h));
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(h, 0, 0));
    ASSERT_EQ(0, osCltData_WriteBytes(h, "new data", 8));
    ASSERT_EQ(0, osCltData_AbortObjectDataSession(h));
    EXPECT_EQ("previous", Get("a"));

    // With a capacity of 1000: the first 600 bytes replace the 8 stored ones and fit; another 600
    // would make 1200, so it is refused. The close then cancels the job with the capacity reason,
    // the old 8 bytes stay, and free space reads 1000 minus 8.
    Settings(R"({"capacity": 1000})");
    ASSERT_EQ(0, OpenData("a", true, &h));
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(h, 0, 0));
    const std::string big(600, 'x');
    ASSERT_EQ(0, osCltData_WriteBytes(h, big.data(), big.size()));  // replaces "previous": fits
    EXPECT_EQ(OSCLT_ERR_INSUFFICIENT_CAPACITY, osCltData_WriteBytes(h, big.data(), big.size()));
    int32_t status = -1, reason = -1;
    EXPECT_EQ(OSCLT_ERR_INSUFFICIENT_CAPACITY, osCltData_CloseObjectDataSession(h, &status, &reason));
    EXPECT_EQ(OSCLT_JOB_CANCELLED, status);
    EXPECT_EQ(OSCLT_CANCEL_CAPACITY, reason);
    EXPECT_EQ("previous", Get("a"));
    osCltServerProperties p{};
    ASSERT_EQ(0, osCltCmd_GetServerProperties(cmd_, &p));
    EXPECT_EQ(1000u, p.DiskCapacity);
    EXPECT_EQ(1000u - 8, p.DiskSpaceFree);
}

// The open of a low-bandwidth session on a high-only store succeeds and reports the store as
// configured; the refusal comes at the seek, and the session then refuses writes by state.
TEST_F(ObjectStoreTest, BandwidthTheStoreDoesNotAllowIsRefusedAtSeek) {
    ASSERT_EQ(0, osCltCmd_CreateObjectStore(cmd_, "highonly", OSCLT_BANDWIDTH_HIGH_ONLY, 0));
    ASSERT_EQ(0, osCltCmd_CreateObject(cmd_, "highonly", "o", "t", "m"));
    osCltDataSessionRequest req = DataReq("o", true, "highonly");
    req.BodyPayloadCompressionDisabled = 0;  // a low-bandwidth session
    req.PayloadChecksumsDisabled = 0;
    osCltDataSessionHandle h = nullptr;
    osCltDataSessionInfo info{};
    ASSERT_EQ(0, osCltData_OpenObjectDataSession(&req, &h, &info));
    EXPECT_EQ(OSCLT_STORE_STATE_CONFIGURED, info.StoreConfigState);
    EXPECT_EQ(OSCLT_ERR_INVALID_BANDWIDTH_MODE, osCltData_SeekToWriteBytes(h, 0, 0));
    EXPECT_EQ(OSCLT_ERR_SESSION_STATE, osCltData_WriteBytes(h, "x", 1));
    osCltData_CloseObjectDataSession(h, nullptr, nullptr);
}

// Three Puts and one Get make four jobs; Put's create calls add none. They come in ascending
// JobId: all[2] is the write of "333" and all[3] its read. Filtering by "a" gives two writes and
// one read; by all[1]'s id only the "b" write; an unknown id gives nothing.
TEST_F(ObjectStoreTest, JobsAreListedByFilterAndInPieces) {
    Put("a", "1");
    Put("b", "22");
    Put("a", "333");
    EXPECT_EQ("333", Get("a"));  // a read job too
    std::vector<osCltDataJob> all = Jobs({}, 2);
    ASSERT_EQ(4u, all.size());
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].JobId, all[i].JobId);
    EXPECT_EQ(OSCLT_JOB_WRITE, all[2].Type);
    EXPECT_EQ(3u, all[2].BytesWritten);
    EXPECT_EQ(3u, all[2].DataSize);
    EXPECT_EQ(OSCLT_JOB_COMPLETED, all[2].Status);
    EXPECT_STREQ("test", all[2].ClientData);
    EXPECT_NE(0, all[2].StartTime.Year);
    EXPECT_EQ(OSCLT_JOB_READ, all[3].Type);
    EXPECT_EQ(3u, all[3].BytesRead);

    osCltJobFilter by_object{};
    by_object.Kind = OSCLT_FILTER_OBJECT;
    std::strcpy(by_object.ObjectKey, "a");
    EXPECT_EQ(3u, Jobs(by_object, 1).size());
    osCltJobFilter by_id{};
    by_id.Kind = OSCLT_FILTER_JOB_ID;
    by_id.JobId = all[1].JobId;
    std::vector<osCltDataJob> one = Jobs(by_id);
    ASSERT_EQ(1u, one.size());
    EXPECT_STREQ("b", one[0].ObjectKey);
    by_id.JobId = 999999;
    EXPECT_TRUE(Jobs(by_id).empty());
}

// A job record that fails to parse is skipped, so only the Put's job is listed. An unparsable
// object record gives CORRUPT_RECORD for info and for opens. Store1's record copied into store2 is
// refused there, as is an unparsable one.
TEST_F(ObjectStoreTest, DamagedRecordsGiveClearErrors) {
    Put("a", "data");
    // A job record that does not parse is left out of listings.
    write_file(root_.file("stores/store1/jobs/00000000000000000077.json"), "{\"job_id\": \"seventy\"");
    EXPECT_EQ(1u, Jobs().size());
    // An object record that does not parse.
    write_file(root_.file("stores/store1/objects/a/meta.json"), "not json");
    osCltObject info{};
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, osCltCmd_GetObjectInfo(cmd_, "store1", "a", &info, nullptr, 0));
    osCltDataSessionHandle h = nullptr;
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, OpenData("a", false, &h));
    // A store record copied from another store, and one that does not parse.
    ASSERT_EQ(0, osCltCmd_CreateObjectStore(cmd_, "store2", 0, 0));
    fs::copy_file(root_.file("stores/store1/store.json"), root_.file("stores/store2/store.json"),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, osCltCmd_CreateObject(cmd_, "store2", "x", "t", "m"));
    write_file(root_.file("stores/store1/store.json"), "[1,2");
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, osCltCmd_CreateObject(cmd_, "store1", "x", "t", "m"));
    // Server settings with wrong types refuse every session.
    Settings(R"({"data_sessions_limit": "many"})");
    osCltCommandSessionHandle c = nullptr;
    // Wrong types in server settings refuse a command session; so does a settings file holding
    // only 300 KiB of blanks.
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, OpenCmd(&c));
    Settings(std::string(300 * 1024, ' '));
    EXPECT_EQ(OSCLT_ERR_CORRUPT_RECORD, OpenCmd(&c));
}

TEST_F(ObjectStoreTest, CredentialsAreCheckedWhenTheServerListsClients) {
    // sha256("p:w@x/y+z")
    Settings(
        R"({"clients": {"DEDI_DU_Voreduvaz": "449e49d0530c8445ced0474ba4abe1bbc7228d9e6af46486ffc70a6da18a8584"}})");
    osCltCommandSessionHandle c = nullptr;
    // Once clients are listed, a wrong password and an unlisted identity both fail; the password
    // with ':', '@', '/' and '+' is accepted as written.
    EXPECT_EQ(OSCLT_ERR_AUTHENTICATION, OpenCmd(&c, "DEDI_DU_Voreduvaz", "wrong"));
    EXPECT_EQ(OSCLT_ERR_AUTHENTICATION, OpenCmd(&c, "someone", "p:w@x/y+z"));
    ASSERT_EQ(0, OpenCmd(&c, "DEDI_DU_Voreduvaz", "p:w@x/y+z"));
    osCltCmd_CloseCommandSession(c);
}

// A writer that vanishes without a close: the object keeps its data, the
// job shows Interrupted, its slots and lock come free, its temporary file goes.
TEST_F(ObjectStoreTest, WriterThatDiesLeavesTheObjectWhole) {
    Put("a", "committed");
    // The child opens a write session, seeks, writes 3 MiB and leaves through _exit without a
    // close, so no cleanup of its own runs; exit code 2 means the open or seek failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        osCltDataSessionHandle h = nullptr;
        osCltDataSessionRequest req = DataReq("a", true);
        osCltDataSessionInfo info{};
        if (osCltData_OpenObjectDataSession(&req, &h, &info) || osCltData_SeekToWriteBytes(h, 0, 1 << 20)) _exit(2);
        const std::string junk(3 << 20, 'j');
        osCltData_WriteBytes(h, junk.data(), junk.size());
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ("committed", Get("a"));
    std::vector<osCltDataJob> jobs = Jobs();
    // Three jobs: the Put's write, the child's interrupted write and Get's read, so jobs[1] is the
    // child's.
    ASSERT_EQ(3u, jobs.size());
    EXPECT_EQ(OSCLT_JOB_INTERRUPTED, jobs[1].Status);
    bool temp_left = false;
    for (const auto& e : fs::directory_iterator(root_.file("stores/store1/objects/a")))
        temp_left |= e.path().extension() == ".tmp";
    // The child's temporary file survives the read and the listing; the next write on the object
    // removes it.
    EXPECT_TRUE(temp_left);
    Put("a", "next");
    for (const auto& e : fs::directory_iterator(root_.file("stores/store1/objects/a")))
        EXPECT_NE(".tmp", e.path().extension()) << e.path();
    EXPECT_EQ("next", Get("a"));
}

// A volume that really fills while a saveset is written: the write or the
// close fails, the object keeps its previous data, the space comes back.
TEST(ObjectStoreFullDisk, WriteThatFillsTheVolumeKeepsThePreviousData) {
    // Needs root and a real 8 MiB tmpfs so the volume truly fills; otherwise the test is skipped.
    // The Unmount guard runs even when an assertion ends the test early.
    TempDir mnt;
    const std::string size = "size=8m";
    const char* mount[] = {"mount", "-t", "tmpfs", "-o", size.c_str(), "tmpfs", mnt.path().c_str(), nullptr};
    if (getuid() != 0 || i_cm_exec(mount) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string dir;
        ~Unmount() {
            const char* argv[] = {"umount", dir.c_str(), nullptr};
            i_cm_exec(argv);
        }
    } unmount{mnt.path()};
    ScopedEnv servers("KL_OSCLT_SERVERS", "full=" + mnt.path());
    osCltCommandSessionRequest req{};
    std::strcpy(req.ServerAddress, "full");
    osCltCommandSessionHandle cmd = nullptr;
    ASSERT_EQ(0, osCltCmd_OpenCommandSession(&req, &cmd));
    ASSERT_EQ(0, osCltCmd_CreateObjectStore(cmd, "s", OSCLT_BANDWIDTH_HIGH_ONLY, 0));
    ASSERT_EQ(0, osCltCmd_CreateObject(cmd, "s", "o", "t", "m"));
    osCltDataSessionRequest dreq{};
    std::strcpy(dreq.ServerAddress, "full");
    std::strcpy(dreq.StoreName, "s");
    std::strcpy(dreq.ObjectKey, "o");
    dreq.ForWrite = 1;
    dreq.BodyPayloadCompressionDisabled = dreq.PayloadChecksumsDisabled = 1;
    auto write = [&](const std::string& data) {
        osCltDataSessionHandle h = nullptr;
        osCltDataSessionInfo info{};
        int rc = osCltData_OpenObjectDataSession(&dreq, &h, &info);
        if (rc) return rc;
        rc = osCltData_SeekToWriteBytes(h, 0, 1 << 20);
        // Writes in 65472-byte pieces and stops at the first failure; that failure's code is
        // returned in preference to the close's.
        for (size_t off = 0; rc == 0 && off < data.size(); off += 65472)
            rc = osCltData_WriteBytes(h, data.data() + off, std::min<size_t>(65472, data.size() - off));
        const int close_rc = osCltData_CloseObjectDataSession(h, nullptr, nullptr);
        return rc ? rc : close_rc;
    };
    const std::string previous = Pattern(1 << 20, 7);
    ASSERT_EQ(0, write(previous));
    // 12 MiB cannot fit on the 8 MiB volume, so the write or close fails with an I/O error; the
    // object keeps its 1 MiB, no temporary file is left, and the space freed lets a 2 MiB write
    // succeed.
    EXPECT_EQ(OSCLT_ERR_IO, write(Pattern(12 << 20, 8)));
    osCltObject info{};
    ASSERT_EQ(0, osCltCmd_GetObjectInfo(cmd, "s", "o", &info, nullptr, 0));
    EXPECT_EQ(previous.size(), info.DataSize);
    EXPECT_EQ(previous, read_file(mnt.path() + "/stores/s/objects/o/data"));
    for (const auto& e : fs::directory_iterator(mnt.path() + "/stores/s/objects/o"))
        EXPECT_NE(".tmp", e.path().extension()) << e.path();
    EXPECT_EQ(0, write(Pattern(2 << 20, 9)));
    osCltCmd_CloseCommandSession(cmd);
}

}  // namespace
