// The dedup connector against the real dedup store server over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datastore/afh.h"
#include "datastore/i2dedup_client2.h"
#include "dedup_test_server.h"
#include "support/test_support.h"

namespace {

using kltest::DedupServerProcess;

// Only whole 8-byte words are filled. The last n % 8 bytes stay zero, which is why
// SmallAndEmptyStreams asks for eight extra bytes and cuts them off.
std::vector<uint8_t> random_stream(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t x = rng();
        std::memcpy(&v[i], &x, 8);
    }
    return v;
}

class DedupClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The server starts first, because dedup_set_server needs its port. Messages are cleared
        // and the log sink set before each test.
        server_ = std::make_unique<DedupServerProcess>(repo(), log());
        dedup_clear_messages();
        dedup_set_log_sink(dedup_worker_log_sink);
        dedup_set_server("127.0.0.1", server_->port());
    }
    void TearDown() override {
        vuza_quillon_fini(nullptr, nullptr, nullptr);
        // The server log is printed only when the test failed, to help diagnose the failure.
        if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", kltest::read_file(log()).c_str());
    }
    std::string repo() const { return dir_.file("repo"); }
    // Waits (at most 10 s) until the server log holds text.
    bool server_logged(const std::string& text) const {
        // 1000 polls of 10 ms each give the 10-second limit.
        for (int i = 0; i < 1000; ++i) {
            if (kltest::read_file(log()).find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    std::string log() const { return dir_.file("server.log"); }

    // Writes data as object name through the worker-level calls, in blocks
    // of 65,472 bytes as the data-store layer does.
    void backup(const std::string& name, const std::vector<uint8_t>& data, const char* tags) {
        // false opens the object for writing. restore passes true to read it.
        ASSERT_EQ(vuza_quillon_open(name.c_str(), false), 0) << dedup_last_exception_text();
        for (size_t pos = 0; pos < data.size(); pos += 65472) {
            const size_t n = std::min<size_t>(65472, data.size() - pos);
            ASSERT_EQ(vuza_quillon_write(data.data() + pos, n), n) << dedup_last_exception_text();
        }
        ASSERT_EQ(vuza_quillon_close_write(), 0) << dedup_last_exception_text();
        // -1 starts these outputs at a value a successful fini overwrites.
        int64_t bw = -1, dbw = -1;
        ASSERT_EQ(vuza_quillon_fini(&bw, &dbw, tags), 0) << dedup_last_exception_text();
    }

    // Reads the whole object in pieces of `piece` bytes.
    std::vector<uint8_t> restore(const std::string& name, size_t piece) {
        std::vector<uint8_t> out;
        EXPECT_EQ(vuza_quillon_open(name.c_str(), true), 0) << dedup_last_exception_text();
        std::vector<uint8_t> buf(piece);
        while (!vuza_quillon_eof()) {
            const size_t n = vuza_quillon_read(buf.data(), buf.size());
            // A zero-length read before end of stream is an error. Without the break the loop
            // would never end.
            if (n == 0 && !vuza_quillon_eof()) {
                ADD_FAILURE() << "read failed: " << dedup_last_exception_text();
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
        EXPECT_EQ(vuza_quillon_fini(nullptr, nullptr, nullptr), 0);
        return out;
    }

    // Members are destroyed in reverse order, so server_ goes before dir_, the directory that
    // holds its repository and log.
    kltest::TempDir dir_;
    std::unique_ptr<DedupServerProcess> server_;
};

TEST_F(DedupClient, InitialisationProbesTheServer) {
    EXPECT_EQ(vuza_quillon_init("127.0.0.1", server_->port()), 0) << dedup_last_exception_text();
    // The probe must leave the client pointer null.
    EXPECT_EQ(vuza_quillon_struct()->client, nullptr) << "the probe leaves no connection open";
}

// 64 MiB written, read back byte-identical, written again with no chunk data
// sent; skip, rewind and the object's tags.
TEST_F(DedupClient, BackupRestoreAndDedupOfA64MiBStream) {
    const std::vector<uint8_t> data = random_stream(64 << 20, 21);
    const char* tags = "Vurezarud START_TIME:2026-01-01 SAVESET_NAME:s1 IS_STRIPPED:1";
    // The shared struct's counters carry over between calls, so the test compares differences from
    // this snapshot.
    DedupCounters before = vuza_quillon_struct()->counters;
    backup("s1", data, tags);
    const DedupCounters& k = vuza_quillon_struct()->counters;
    // Random data into an empty repository: every byte is sent and none is known.
    EXPECT_EQ(k.bytes_sent - before.bytes_sent, data.size());
    EXPECT_EQ(k.bytes_known, before.bytes_known);

    // 100000-byte pieces are not aligned to the 65472-byte write blocks, so reads cross block and
    // chunk edges.
    EXPECT_TRUE(restore("s1", 100000) == data) << "read back differs";

    // Same stream again, on a struct of its own: every bit clear.
    DedupClientStruct c;
    ASSERT_EQ(dedup_connect(&c), 0);
    ASSERT_EQ(dedup_start_send(&c, "s2", true), 0);
    ASSERT_EQ(dedup_write(&c, data.data(), data.size()), data.size());
    ASSERT_EQ(dedup_flush(&c), 0);
    EXPECT_EQ(c.counters.chunks_sent, 0u);
    EXPECT_EQ(c.counters.bytes_sent, 0u);
    EXPECT_EQ(c.counters.bytes_known, data.size());
    // Chunks are at most 65536 bytes, so 64 MiB needs at least 1024 of them.
    EXPECT_GT(c.counters.chunks_known, 64u * 1024 * 1024 / 65536);
    int64_t bw = -1, dbw = -1, total = -1;
    ASSERT_EQ(dedup_close(&c, "x", &bw, &dbw, &total), 0) << dedup_last_exception_text();
    EXPECT_EQ(bw, static_cast<int64_t>(data.size()));
    EXPECT_EQ(dbw, 0);
    char stats[512];
    dedup_stats_text(c.counters, total, dbw, stats, sizeof stats);
    EXPECT_NE(std::strstr(stats, "Transfer Dedup Ratio: 100.000000%"), nullptr) << stats;
    EXPECT_NE(std::strstr(stats, "New Dedup Ratio: 100.000000%"), nullptr) << stats;
    // Transferred and new are both zero because every chunk was already stored.
    EXPECT_NE(std::strstr(stats, "/0/0 (Total/Transferred/New)"), nullptr) << stats;

    // Skip within the 256 KiB read buffer, beyond it, rewind, skip past the end.
    ASSERT_EQ(vuza_quillon_open("s1", true), 0);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(vuza_quillon_read(buf.data(), 10), 10u);
    ASSERT_EQ(vuza_quillon_skip(1000), 0);
    // After 10 bytes read and 1000 skipped, the read starts at offset 1010 and ends at 1110.
    ASSERT_EQ(vuza_quillon_read(buf.data(), 100), 100u);
    EXPECT_EQ(std::memcmp(buf.data(), &data[1010], 100), 0) << "skip within the buffer";
    ASSERT_EQ(vuza_quillon_skip(5u << 20), 0);
    ASSERT_EQ(vuza_quillon_read(buf.data(), 4096), 4096u);
    // The skip of 5 MiB starts at offset 1110, so the data starts at 1110 + 5,242,880.
    EXPECT_EQ(std::memcmp(buf.data(), &data[1110 + (5u << 20)], 4096), 0) << "skip beyond the buffer";
    ASSERT_EQ(vuza_quillon_rewind(), 0);
    ASSERT_EQ(vuza_quillon_read(buf.data(), 4096), 4096u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 4096), 0) << "rewind";
    char info[4096];
    ASSERT_EQ(vuza_quillon_info(info, sizeof info), 0);
    // The info text is exactly the tag string given to fini when s1 was written.
    EXPECT_STREQ(info, tags);
    // A skip of 2^63 bytes fails with -1. The larger skip that follows, past the 64 MiB end,
    // succeeds and leaves the stream at end of file.
    EXPECT_EQ(vuza_quillon_skip(1ULL << 63), -1) << "skip of 2^63 bytes";
    ASSERT_EQ(vuza_quillon_skip(100u << 20), 0);
    EXPECT_EQ(vuza_quillon_read(buf.data(), 4096), 0u);
    EXPECT_TRUE(vuza_quillon_eof());
    // A rewind after the end starts the object again.
    ASSERT_EQ(vuza_quillon_rewind(), 0) << dedup_last_exception_text();
    EXPECT_FALSE(vuza_quillon_eof());
    ASSERT_EQ(vuza_quillon_read(buf.data(), 4096), 4096u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 4096), 0);
    EXPECT_EQ(vuza_quillon_fini(nullptr, nullptr, nullptr), 0);
}

TEST_F(DedupClient, SmallAndEmptyStreams) {
    struct Case {
        const char* name;
        size_t size;
    };
    // 2047 bytes is one byte under 2048. 70000 is larger than the 65536-byte maximum chunk, so it
    // needs at least two chunks.
    const Case cases[] = {{"Empty", 0}, {"OneByte", 1}, {"ShorterThanAChunk", 2047}, {"TwoChunks", 70000}};
    for (const Case& c : cases) {
        // The seed is the size, so each case gets different data.
        const std::vector<uint8_t> data = random_stream(c.size + 8, c.size)  // whole words
            ;
        const std::vector<uint8_t> want(data.begin(), data.begin() + static_cast<long>(c.size));
        backup(c.name, want, nullptr);
        EXPECT_TRUE(restore(c.name, 777) == want) << c.name;
    }
}

TEST_F(DedupClient, OverwriteReplacesOnlyAtASuccessfulClose) {
    const std::vector<uint8_t> a = random_stream(100000, 1), b = random_stream(150000, 2);
    backup("obj", a, nullptr);
    // A write session that never closes leaves the object as it was.
    {
        DedupClientStruct c;
        ASSERT_EQ(dedup_connect(&c), 0);
        ASSERT_EQ(dedup_start_send(&c, "obj", true), 0);
        ASSERT_EQ(dedup_write(&c, b.data(), b.size()), b.size());
        ASSERT_EQ(dedup_flush(&c), 0);
    }  // connection dropped
    // The test waits for the server to log the discard, so the read below follows the server's
    // handling of the dropped session.
    ASSERT_TRUE(server_logged("of obj discarded: connection ended before close"));
    EXPECT_TRUE(restore("obj", 65536) == a);
    backup("obj", b, nullptr);
    EXPECT_TRUE(restore("obj", 65536) == b);

    // Without overwrite the existing object makes the close fail.
    DedupClientStruct c;
    ASSERT_EQ(dedup_connect(&c), 0);
    ASSERT_EQ(dedup_start_send(&c, "obj", false), 0);
    ASSERT_EQ(dedup_write(&c, a.data(), a.size()), a.size());
    ASSERT_EQ(dedup_flush(&c), 0);
    // With overwrite false the write is accepted, and the existing object is reported only at
    // close.
    EXPECT_EQ(dedup_close(&c, nullptr, nullptr, nullptr), -1);
    EXPECT_NE(std::strstr(dedup_last_error_message(), "Dedup server detected object exists problem"), nullptr)
        << dedup_last_error_message();
    EXPECT_NE(std::strstr(dedup_last_exception_text(), "[ObjectExistsException] Failure in dedup_close()"), nullptr)
        << dedup_last_exception_text();
    EXPECT_TRUE(restore("obj", 65536) == b);
}

TEST_F(DedupClient, DeclaredExceptionsBecomeTheirTexts) {
    EXPECT_NE(vuza_quillon_open("no such object", true), 0);
    EXPECT_NE(std::strstr(dedup_last_error_message(), ": Object not found: no such object"), nullptr)
        << dedup_last_error_message();
    EXPECT_NE(
        std::strstr(dedup_last_exception_text(), "[ObjectNotFound - no such object] error while starting receive"),
        nullptr)
        << dedup_last_exception_text();
    char err[512] = "";
    vuza_quillon_error_text(err, sizeof err);
    // 16 is the length of the "i2dedup_client2:" prefix.
    EXPECT_EQ(std::strncmp(err, "i2dedup_client2:", 16), 0) << err;
    EXPECT_NE(std::strstr(err, ": Object not found: no such object"), nullptr) << err;
    EXPECT_EQ(vuza_quillon_struct()->client, nullptr) << "a failed open leaves no connection";
}

TEST_F(DedupClient, ServerNotRunningIsConnectionRefused) {
    // The server is stopped before any session opens, so connecting is refused.
    server_->stop(SIGTERM);
    EXPECT_NE(vuza_quillon_open("x", false), 0);
    EXPECT_NE(std::strstr(dedup_last_exception_text(),
                          "[TTransportException - Connection refused] error while connecting with upstream"),
              nullptr)
        << dedup_last_exception_text();
    EXPECT_NE(std::strstr(dedup_last_error_message(), "transport-level error: Connection refused"), nullptr)
        << dedup_last_error_message();
    // The probe of the initialisation is quiet but fails the same way.
    dedup_clear_messages();
    // Even with no server running, the init probe leaves the error message empty. Only the
    // exception text records the refusal.
    EXPECT_NE(vuza_quillon_init("127.0.0.1", server_->port()), 0);
    EXPECT_STREQ(dedup_last_error_message(), "");
    EXPECT_NE(std::strstr(dedup_last_exception_text(), "Connection refused"), nullptr);
    dedup_set_log_sink(dedup_worker_log_sink);
}

// Killed while a backup runs: the write fails with the transport text, and
// the restarted server reads every earlier object back intact.
TEST_F(DedupClient, ServerKilledMidWriteKeepsEarlierObjects) {
    const std::vector<uint8_t> a = random_stream(3 << 20, 7), b = random_stream(16 << 20, 8);
    backup("before", a, "tags of before");
    ASSERT_EQ(vuza_quillon_open("during", false), 0);
    // Eight MiB written in one call happens before the kill.
    ASSERT_EQ(vuza_quillon_write(b.data(), 8 << 20), 8u << 20);  // at least one batch exchanged
    server_->stop(SIGKILL);
    size_t pos = 8 << 20, written = 0;
    // The loop stops at the first write that returns 0.
    for (; pos < b.size(); pos += 65472) {
        written = vuza_quillon_write(&b[pos], std::min<size_t>(65472, b.size() - pos));
        if (written == 0) break;
    }
    const int flushed = vuza_quillon_close_write();
    int64_t bw, dbw;
    const int closed = vuza_quillon_fini(&bw, &dbw, "tags");
    // The failure may appear at any of the three steps, so only one of them is required to fail.
    // The close must fail in every case.
    EXPECT_TRUE(written == 0 || flushed != 0 || closed != 0) << "a backup into a dead server must fail";
    EXPECT_NE(closed, 0) << "the close of a lost session must not succeed";
    EXPECT_NE(std::strstr(dedup_last_error_message(), "transport-level error"), nullptr) << dedup_last_error_message();

    // The server restarts on the same repository and log, and the connector is pointed at its port
    // again.
    server_->restart(repo(), log());
    dedup_set_server("127.0.0.1", server_->port());
    // The earlier object is read in 262144-byte pieces, which is 256 KiB.
    EXPECT_TRUE(restore("before", 262144) == a);
    EXPECT_NE(vuza_quillon_open("during", true), 0) << "the interrupted object must not exist";
    vuza_quillon_fini(nullptr, nullptr, nullptr);
}

TEST_F(DedupClient, DamagedRepositoryIsReported) {
    backup("obj", random_stream(200000, 3), nullptr);
    std::string pack;
    // The last entry listed in the packs directory is the one damaged.
    for (const auto& e : std::filesystem::directory_iterator(repo() + "/packs")) pack = e.path();
    ASSERT_FALSE(pack.empty());
    {
        std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x5a');
    }
    ASSERT_EQ(vuza_quillon_open("obj", true), 0);
    std::vector<char> buf(4096);
    // A zero-length read without end of file marks a read failure, not the end of the object.
    EXPECT_EQ(vuza_quillon_read(buf.data(), buf.size()), 0u);
    EXPECT_FALSE(vuza_quillon_eof());
    EXPECT_NE(std::strstr(dedup_last_error_message(), "Failed to recover data from upstream.Exception caught:"),
              nullptr)
        << dedup_last_error_message();
    EXPECT_NE(std::strstr(dedup_last_exception_text(), "[DataCorruptionException]"), nullptr)
        << dedup_last_exception_text();
    vuza_quillon_fini(nullptr, nullptr, nullptr);

    std::filesystem::remove(pack);
    EXPECT_NE(vuza_quillon_open("obj", true), 0);
    // With the pack file gone, the open itself fails, with a data-problem message.
    EXPECT_NE(std::strstr(dedup_last_error_message(), "Dedup server detected a data problem. pageId=0"), nullptr)
        << dedup_last_error_message();
}

TEST_F(DedupClient, AfhWritesAFileOrADedupObject) {
    const std::string path = dir_.file("info.txt");
    AFH_SetMode(AfhMode::Files, nullptr, 0);
    AFH* f = AFH_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // AFH_fprintf returns the number of bytes written: "KEY=42\n" is 7.
    EXPECT_EQ(AFH_fprintf(f, "KEY=%d\n", 42), 7);
    EXPECT_EQ(AFH_fflush(f), 0);
    EXPECT_EQ(AFH_fclose(f), 0);
    EXPECT_EQ(kltest::read_file(path), "KEY=42\n");

    AFH_SetMode(AfhMode::DedupObjects, "127.0.0.1", server_->port());
    EXPECT_EQ(AFH_fopen("dir\\sub/x.data", "r"), nullptr) << "only mode w for dedup objects";
    // Only the part after the last backslash, "saveset.data", becomes the object's name, as the
    // restore below shows.
    AFH* d = AFH_fopen("C:\\dir\\saveset.data", "w");
    ASSERT_NE(d, nullptr);
    // 31 and 14 are the byte lengths of the two formatted lines, newline included.
    EXPECT_EQ(AFH_fprintf(d, "START_TIME=%s\n", "2026-01-01 00:00:00"), 31);
    EXPECT_EQ(AFH_fprintf(d, "IS_STRIPPED=%d\n", 1), 14);
    EXPECT_EQ(AFH_fclose(d), 0) << dedup_last_exception_text();
    // The mode goes back to Files before the restore.
    AFH_SetMode(AfhMode::Files, nullptr, 0);
    const std::string want = "START_TIME=2026-01-01 00:00:00\nIS_STRIPPED=1\n";
    EXPECT_TRUE(restore("saveset.data", 100) == std::vector<uint8_t>(want.begin(), want.end()));
}

}  // namespace
