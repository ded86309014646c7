// File-system engines over real loopback connections: byte-exact round
// trips with the logged checksum compared to zlib, the discarding target,
// refused names (symbolic links included), the free-space and size limits,
// a disk that really fills, and the ways a client can end a backup.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "transfer/fs_engine.h"
#include "transfer/test_fs_engine_env.h"

namespace fs = std::filesystem;
using kltest::Bytes;
using kltest::ClientEnd;
using kltest::EngineEnv;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Runs vuza_fs_stor while a client sends `data` and ends as told.
int stor(EngineEnv& env, const char* target, const Bytes& data, ClientEnd end, char* err) {
    // The sender starts before the engine call and runs beside it; with ClientEnd::Reset,
    // send_thread takes the client socket over so the thread closes it.
    const int client = env.connect_data();
    std::thread sender = env.send_thread(client, &data, end);
    const int r = vuza_fs_stor(&env.rec(), target, err, VUZA_ERRBUF_SIZE);
    env.close_data();  // as the caller does; a client still sending stops
    // Joined only after close_data: a Stall sender returns only once the engine side of the socket
    // is closed, so joining first would hang.
    sender.join();
    return r;
}

// Runs vuza_fs_retr while a client collects what arrives.
int retr(EngineEnv& env, const char* path, Bytes* got, char* err) {
    const int client = env.connect_data();
    // The receiver reads until end of stream, which close_data brings about, so it is joined only
    // after that.
    std::thread receiver = env.recv_thread(client, got);
    const int r = vuza_fs_retr(&env.rec(), path, err, VUZA_ERRBUF_SIZE);
    env.close_data();
    receiver.join();
    return r;
}

// Files the engine left in dir besides the savesets: temporary files of a
// STOR (the lock file, when there is one, is meant to stay).
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    // Only entries directly in dir are listed; subdirectories are not searched.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind at position 0 is a prefix test: names starting with VUZA_INTERNAL_PREFIX count,
        // except the prefix followed by lock.
        if (name.rfind(VUZA_INTERNAL_PREFIX, 0) == 0 && name != std::string(VUZA_INTERNAL_PREFIX) + "lock")
            out.push_back(name);
    }
    return out;
}

// Relative names with either separator pass, as do dots inside a name. Refused are the empty name,
// a .. component with either separator, a leading ./, absolute paths, drive letters, the colon in
// name:1024, and names with an embedded NUL byte.
TEST(KmsPathAllowed, Names) {
    struct Case {
        std::string_view name;
        bool allowed;
    } cases[] = {
        {"save.img", true},
        {"sub/dir/save.img", true},
        {"sub\\save.img", true},
        {"..save", true},
        {"a..b/c", true},
        {"", false},
        {"../x", false},
        {"..\\x", false},
        {"a/../../x", false},
        {"a\\..\\x", false},
        {"sub/..", false},
        {"..", false},
        {"./x", false},
        {".\\x", false},
        {"/etc/passwd", false},
        {"\\x", false},
        {"c:x", false},
        {"C:\\x", false},
        {"name:1024", false},
        {std::string_view("a\0/../x", 7), false},
        {std::string_view("ok\0", 3), false},
    };
    // The string_view cases built with explicit lengths keep the NUL inside the name the check
    // sees.
    for (const auto& c : cases) EXPECT_EQ(KmsPathAllowed(c.name), c.allowed) << "[" << std::string(c.name) << "]";
}

// vuza_bufsize is in KiB. Here 1, 64 and 512 give that many KiB (64 * 1024 = 65536), while 0, 513
// and -4 fall back to 65536 bytes.
TEST(FsEngine, BlockSizeFollowsVuzaBufsize) {
    VUZA_THREAD_INFO r{};
    const struct {
        int kib;
        size_t bytes;
    } cases[] = {{1, 1024}, {64, 65536}, {512, 524288}, {0, 65536}, {513, 65536}, {-4, 65536}};
    for (const auto& c : cases) {
        r.vuza_bufsize = c.kib;
        EXPECT_EQ(vuza_block_bytes(&r), c.bytes) << c.kib;
    }
}

// The main path both ways, with the checksum the log reports checked
// against zlib and the record fields the status commands read.
TEST(FsEngine, RoundTrip64MiBIsByteExactAndLogsZlibAdler) {
    EngineEnv env;
    // 64 MiB plus 12345 bytes, so the last block is a partial one at the default 512 KiB block;
    // seed 1 makes the data repeatable.
    const Bytes data = kltest::random_bytes(64 * kMiB + 12345, 1);
    const uint32_t expected = kltest::zlib_adler(data);
    char err[VUZA_ERRBUF_SIZE];

    // ClientEnd::Close shuts down the client's write side, so the engine sees an orderly end of
    // data and returns 0.
    ASSERT_EQ(stor(env, "sub.img", data, ClientEnd::Close, err), 0) << err;
    // control_text drains the control connection, so each check sees only the reply of the
    // transfer just run.
    EXPECT_EQ(env.control_text(), "150 Opening data connection for FILE: sub.img. Please wait...\r\n");
    EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/sub.img") == data);
    EXPECT_EQ(env.logged_adler("vuza_fs_stor"), expected);
    EXPECT_EQ(env.rec().adler32, expected);
    EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(data.size()));

    Bytes got;
    ASSERT_EQ(retr(env, "sub.img", &got, err), 0) << err;
    EXPECT_EQ(env.control_text(), "150 Opening data connection for FILE: sub.img. Please wait...\r\n");
    EXPECT_TRUE(got == data);
    // logged_adler takes the last entry of the named function, so the STOR entry earlier in the
    // log cannot satisfy this check.
    EXPECT_EQ(env.logged_adler("vuza_fs_retr"), expected);
    EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(data.size()));
}

TEST(FsEngine, SmallBlocksAndSubdirectoryWithBackslash) {
    EngineEnv env;
    // With 1 KiB blocks, 300000 bytes take 293 blocks: 292 * 1024 = 299008, and the last block is
    // 992 bytes.
    env.rec().vuza_bufsize = 1;
    fs::create_directories(env.write_dir + "/d");
    const Bytes data = kltest::random_bytes(300000, 2);
    char err[VUZA_ERRBUF_SIZE];
    // The backslash acts as a separator: the saveset lands in d/x.img, and RETR finds it under the
    // forward-slash name.
    ASSERT_EQ(stor(env, "d\\x.img", data, ClientEnd::Close, err), 0) << err;
    EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/d/x.img") == data);
    Bytes got;
    ASSERT_EQ(retr(env, "d/x.img", &got, err), 0) << err;
    EXPECT_TRUE(got == data);
}

TEST(FsEngine, EmptyTransferLogsOne) {
    EngineEnv env;
    const Bytes none;
    char err[VUZA_ERRBUF_SIZE];
    ASSERT_EQ(stor(env, "empty.img", none, ClientEnd::Close, err), 0) << err;
    // Adler-32 starts at 1 and no byte changes it, so an empty transfer logs 1.
    EXPECT_EQ(env.logged_adler("vuza_fs_stor"), 1);
    EXPECT_EQ(fs::file_size(env.write_dir + "/empty.img"), 0u);
    Bytes got;
    ASSERT_EQ(retr(env, "empty.img", &got, err), 0) << err;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(env.logged_adler("vuza_fs_retr"), 1);
}

TEST(FsEngine, StorReplacesExistingFile) {
    EngineEnv env;
    // The old file is 100000 bytes and the new one 1000, so the equality check shows the old
    // content is gone, not just overwritten at the front.
    kltest::write_file(env.write_dir + "/old.img", std::string(100000, 'x'));
    const Bytes data = kltest::random_bytes(1000, 3);
    char err[VUZA_ERRBUF_SIZE];
    ASSERT_EQ(stor(env, "old.img", data, ClientEnd::Close, err), 0) << err;
    EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/old.img") == data);
}

TEST(FsEngine, NullTargetAnnouncesSizesAndWritesNothing) {
    EngineEnv env;
    const Bytes data = kltest::random_bytes(8 * kMiB + 7, 4);
    char err[VUZA_ERRBUF_SIZE];
    // NULL:1024:256 asks for a 1024 KiB buffer and a 256 KiB receive buffer; the reply shows 1024
    // * 1024 = 1048576 and 256 * 1024 = 262144.
    ASSERT_EQ(stor(env, "NULL:1024:256", data, ClientEnd::Close, err), 0) << err;
    EXPECT_EQ(env.control_text(),
              "150 Opening data connection for NULL BUFFER_SIZE:1048576 SOCKET_RCVBUF:262144. Please wait...\r\n");
    // Nothing is written to the directory, yet the checksum and byte count still cover every byte
    // received.
    EXPECT_TRUE(fs::is_empty(env.write_dir));
    EXPECT_EQ(env.logged_adler("vuza_fs_stor"), kltest::zlib_adler(data));
    EXPECT_EQ(env.rec().bytes_moved, static_cast<int64_t>(data.size()));
    EXPECT_NE(env.log_text().find("Writing to 'null': Buffer size 1048576, TCP buffer size: 262144"),
              std::string::npos);

    // Plain NULL, without sizes, uses 65536 bytes for both.
    ASSERT_EQ(stor(env, "NULL", data, ClientEnd::Close, err), 0) << err;
    EXPECT_NE(env.control_text().find("NULL BUFFER_SIZE:65536 SOCKET_RCVBUF:65536"), std::string::npos);
}

TEST(FsEngine, NullTargetRefusesSizesOutOfRange) {
    EngineEnv env;
    const Bytes none;
    char err[VUZA_ERRBUF_SIZE];
    // Each target is out of the 1 to 65536 KiB range or not a number: zero, text, one above the
    // limit, a negative second size, and a value too large for any integer type.
    for (const char* target : {"NULL:0", "NULL:abc", "NULL:65537", "NULL:64:-1", "NULL:99999999999999999999"}) {
        // A bad NULL target fails with -1, not the -2 of a refused name.
        EXPECT_EQ(stor(env, target, none, ClientEnd::Close, err), -1) << target;
        EXPECT_NE(std::string(err).find("sizes must be 1 to 65536 KiB"), std::string::npos) << err;
    }
}

// Names that would leave the directory: refused before anything is created.
TEST(FsEngine, RefusedNamesCreateNothing) {
    EngineEnv env;
    fs::create_directories(env.write_dir + "/sub");
    const Bytes data = kltest::random_bytes(1000, 5);
    char err[VUZA_ERRBUF_SIZE];
    for (const char* name :
         {"../escape.img", "sub/../../escape.img", "..\\escape.img", "c:escape.img", "/tmp/escape.img", "sub/..", ""}) {
        // Refused names give -2 with the fixed texts VUZA_STOR_NOT_ALLOWED and
        // VUZA_RETR_NOT_ALLOWED; RETR sends no data.
        EXPECT_EQ(stor(env, name, data, ClientEnd::Close, err), -2) << name;
        EXPECT_STREQ(err, VUZA_STOR_NOT_ALLOWED);
        Bytes got;
        EXPECT_EQ(retr(env, name, &got, err), -2) << name;
        EXPECT_STREQ(err, VUZA_RETR_NOT_ALLOWED);
        EXPECT_TRUE(got.empty());
    }
    // One level above write_dir is where ../escape.img and sub/../../escape.img would land.
    EXPECT_FALSE(fs::exists(env.root() + "/escape.img"));
    // The last logged checksum is still the start value 1, so none of the refused STORs counted
    // any data.
    EXPECT_EQ(env.logged_adler("vuza_fs_stor"), 1);
}

// A link inside the directory that leads out of it must not let a client
// read or overwrite what lies outside.
TEST(FsEngine, SymbolicLinksOutOfTheDirectoryAreRefused) {
    EngineEnv env;
    const std::string secret = env.outside_dir + "/secret";
    kltest::write_file(secret, "do not touch");
    fs::create_symlink(secret, env.write_dir + "/file_link");
    fs::create_directory_symlink(env.outside_dir, env.write_dir + "/dir_link");
    // A relative link target is resolved from the link's own directory, so ../outside/secret
    // reaches outside_dir.
    fs::create_symlink("../outside/secret", env.write_dir + "/relative_link");
    const Bytes data = kltest::random_bytes(1000, 6);
    char err[VUZA_ERRBUF_SIZE];

    for (const char* name : {"file_link", "dir_link/secret", "dir_link/new", "relative_link"}) {
        // STOR refuses every link as a name (-2); RETR follows it and fails with -1 once the
        // resolved path lies outside the WORK directory.
        EXPECT_EQ(stor(env, name, data, ClientEnd::Close, err), -2) << name;
        EXPECT_STREQ(err, VUZA_STOR_NOT_ALLOWED);
        Bytes got;
        EXPECT_EQ(retr(env, name, &got, err), -1) << name;
        EXPECT_NE(std::string(err).find("is located outside the WORK directory."), std::string::npos) << err;
        EXPECT_TRUE(got.empty());
    }
    // The secret keeps its text and dir_link/new does not exist, so no STOR went through a link.
    EXPECT_EQ(kltest::read_file(secret), "do not touch");
    EXPECT_FALSE(fs::exists(env.outside_dir + "/new"));

    // A link that stays inside is an ordinary name.
    kltest::write_file(env.write_dir + "/real", "inside");
    fs::create_symlink("real", env.write_dir + "/inner_link");
    Bytes got;
    ASSERT_EQ(retr(env, "inner_link", &got, err), 0) << err;
    EXPECT_EQ(std::string(got.begin(), got.end()), "inside");
}

TEST(FsEngine, RetrOfMissingFileOrDirectoryFails) {
    EngineEnv env;
    fs::create_directories(env.write_dir + "/adir");
    char err[VUZA_ERRBUF_SIZE];
    Bytes got;
    EXPECT_EQ(retr(env, "missing.img", &got, err), -1);
    // The error text carries the system error code in hex and decimal.
    EXPECT_NE(std::string(err).find("No such file or directory (0x2,2)"), std::string::npos) << err;
    EXPECT_EQ(retr(env, "adir", &got, err), -1);
    EXPECT_NE(std::string(err).find("not a regular file"), std::string::npos) << err;
    // Neither failed RETR changed the last logged checksum, which is still the start value 1.
    EXPECT_EQ(env.logged_adler("vuza_fs_retr"), 1);
}

TEST(FsEngine, MinFreeAboveFreeSpaceRefusesStor) {
    EngineEnv env;
    env.rec().min_free = int64_t{1} << 60;  // an exabyte
    const Bytes data = kltest::random_bytes(1000, 7);
    char err[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(stor(env, "x.img", data, ClientEnd::Close, err), -1);
    // The minimum is shown in GiB: 2^60 / 2^30 = 1073741824.00.
    EXPECT_NE(std::string(err).find("Write to file failed. Reason: Free disk space below minimum free "
                                    "[1073741824.00 GiB] set by 'vuza.ini->min_free': "),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(env.write_dir + "/x.img"));
}

TEST(FsEngine, MissingWorkDirectorySettingSkipsTheCheck) {
    EngineEnv env;
    // Rewriting kl.ini with an empty [Pathes] section removes gv_rw_work; with no work directory
    // known, min_free is not checked and the STOR succeeds despite the exabyte limit.
    kltest::write_file(env.root() + "/kl.ini", "[Pathes]\n");
    env.rec().min_free = int64_t{1} << 60;
    const Bytes data = kltest::random_bytes(1000, 8);
    char err[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(stor(env, "x.img", data, ClientEnd::Close, err), 0) << err;
    EXPECT_NE(env.log_text().find("free-space check skipped"), std::string::npos);
}

// Every way a STOR can fail leaves the previous saveset of the name as it
// was and no temporary file: too large, a reset, a data time-out, ABOR, and
// a client whose control connection goes away.
TEST(FsEngine, FailedStorKeepsThePreviousSaveset) {
    // Shortens the engine's data wait to 300 ms so the stalled case ends quickly.
    kltest::ScopedEnv short_timeout("KL_WAIT_DATA_TIMEOUT_MS", "300");
    const Bytes previous = kltest::random_bytes(100000, 8);
    const Bytes data = kltest::random_bytes(4 * kMiB, 9);
    char err[VUZA_ERRBUF_SIZE];

    // Five ways a STOR ends badly, each with its expected return value and a fragment of the error
    // text.
    enum class How { TooLarge, Reset, Stall, Abort, ControlGone };
    const struct {
        How how;
        int result;
        const char* text;
    } cases[] = {
        {How::TooLarge, -1, "Write to file failed. Reason: Saveset size exited maximum allowed size  0.00 GiB"},
        {How::Reset, -1, "10054"},
        {How::Stall, -1, "10060"},
        {How::Abort, VUZA_XFER_ABORTED, "Transfer aborted by the client"},
        {How::ControlGone, -1, "Control connection closed"},
    };
    for (const auto& c : cases) {
        // A fresh environment per case, so no saveset, log entry or lock from an earlier case is
        // seen.
        EngineEnv e;
        e.rec().vuza_bufsize = 64;
        // Stores the previous saveset that the failing STOR must leave untouched.
        ASSERT_EQ(stor(e, "set.img", previous, ClientEnd::Close, err), 0) << err;
        // Drains the 150 reply of that first STOR.
        e.control_text();
        // A limit of 0 makes any non-empty saveset too large; the other cases keep the -1 set by
        // EngineEnv.
        if (c.how == How::TooLarge) e.rec().max_object_size = 0;
        // Only the stalled client meets the time-out (DATA_TIMEOUT, shortened).
        e.rec().data_timeout = c.how == How::Stall ? 10 : 0;
        const int client = e.connect_data();
        // Reset sends everything and then resets, TooLarge closes normally, and the other three
        // send everything but keep the connection open, so only the time-out or the control event
        // can end the STOR.
        const ClientEnd end = c.how == How::Reset      ? ClientEnd::Reset
                              : c.how == How::TooLarge ? ClientEnd::Close
                                                       : ClientEnd::Stall;
        std::thread sender = e.send_thread(client, &data, end);
        std::thread control;
        if (c.how == How::Abort || c.how == How::ControlGone) {
            control = std::thread([&e, how = c.how] {
                // Once the data has arrived, the client gives up.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (how == How::Abort)
                    e.send_control("ABOR\r\n");
                else
                    e.close_control_client();
            });
        }
        // Called directly instead of through stor, because the sender and control threads set up
        // above must run beside the engine.
        const int r = vuza_fs_stor(&e.rec(), "set.img", err, sizeof err);
        // Closing the engine side releases a stalled sender before the joins.
        e.close_data();
        sender.join();
        if (control.joinable()) control.join();
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_NE(std::string(err).find(c.text), std::string::npos) << err;
        // The name still holds the previous 100000 bytes, and no temporary file is left.
        EXPECT_TRUE(kltest::read_bytes(e.write_dir + "/set.img") == previous) << c.text;
        EXPECT_TRUE(leftovers(e.write_dir).empty()) << c.text;
    }

    // Empty is not above 0.
    EngineEnv env;
    env.rec().max_object_size = 0;
    EXPECT_EQ(stor(env, "empty.img", Bytes(), ClientEnd::Close, err), 0) << err;
}

TEST(FsEngine, RetrToAClientThatLeavesFails) {
    EngineEnv env;
    const Bytes data = kltest::random_bytes(64 * kMiB, 12);
    {
        FILE* f = fopen((env.write_dir + "/big.img").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // connect_data sets the record's data socket; release_client hands the client fd to the leaver
    // thread, so the environment never closes it.
    env.connect_data();
    const int client = env.release_client();
    std::thread leaver([client] {
        char buf[65536];
        size_t got = 0;
        // Reads only 1 MiB of the 64 MiB the engine tries to send.
        while (got < 1024 * 1024) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(client);  // with data unread: the engine's next send meets a reset
    });
    char err[VUZA_ERRBUF_SIZE];
    // Called directly, since the leaver thread takes the place of the retr helper's receiver.
    EXPECT_EQ(vuza_fs_retr(&env.rec(), "big.img", err, sizeof err), -1);
    leaver.join();
    env.close_data();
    // The send failure is reported with WINSOCK in its text.
    EXPECT_NE(std::string(err).find("WINSOCK"), std::string::npos) << err;
    EXPECT_LT(env.rec().bytes_moved, static_cast<int64_t>(data.size()));
}

// A client that stops reading holds the engine no longer than DATA_TIMEOUT
// (shortened here); ABOR ends a RETR at once.
TEST(FsEngine, RetrEndsOnDataTimeoutAndOnAbor) {
    kltest::ScopedEnv short_timeout("KL_WAIT_DATA_TIMEOUT_MS", "300");
    for (const bool abort : {false, true}) {
        EngineEnv env;
        // Only the time-out case gets a data_timeout; in the ABOR case it is 0, so the ABOR alone
        // ends the transfer.
        env.rec().data_timeout = abort ? 0 : 10;
        kltest::write_file(env.write_dir + "/big.img", std::string(64 * kMiB, 'z'));
        env.connect_data();
        const int client = env.release_client();  // never read
        std::thread control;
        if (abort)
            control = std::thread([&env] {
                // Gives the engine time to fill the unread socket and block on sending before the
                // ABOR arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                env.send_control(
                    "\xff\xf4\xff\xf2"
                    "ABOR\r\n");  // as clients send it: Telnet IP, DM first
            });
        char err[VUZA_ERRBUF_SIZE];
        const auto start = std::chrono::steady_clock::now();
        const int r = vuza_fs_retr(&env.rec(), "big.img", err, sizeof err);
        const auto took = std::chrono::steady_clock::now() - start;
        if (control.joinable()) control.join();
        env.close_data();
        close(client);
        EXPECT_EQ(r, abort ? VUZA_XFER_ABORTED : -1) << err;
        EXPECT_NE(std::string(err).find(abort ? "aborted" : "10060"), std::string::npos) << err;
        // Either ending must come well within 5 seconds.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_LT(env.rec().bytes_moved, static_cast<int64_t>(64 * kMiB));
    }
}

// One writer per saveset name: a second STOR and a RETR of the name are
// refused while the first runs; afterwards the name holds the first's data.
TEST(FsEngine, OneWriterPerSavesetName) {
    EngineEnv env;
    const Bytes data = kltest::random_bytes(3 * kMiB, 31);
    const int client = env.connect_data();
    std::thread sender = env.send_thread(client, &data, ClientEnd::Stall);
    char err[VUZA_ERRBUF_SIZE];
    // Starts at 1, so a writer thread that never assigned it fails the check against 0.
    int first = 1;
    std::thread writer([&] { first = vuza_fs_stor(&env.rec(), "one.img", err, sizeof err); });
    // Waits until the first STOR has taken every byte; the Stall sender keeps the connection open,
    // so that STOR is still running.
    while (env.rec().bytes_moved < static_cast<int64_t>(data.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A second session: a copy of the record without a control socket and with its own data socket
    // from a socketpair.
    VUZA_THREAD_INFO other = env.rec();
    other.control_socket = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    other.data_socket = sv[0];
    char err2[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(vuza_fs_stor(&other, "one.img", err2, sizeof err2), -1);
    EXPECT_STREQ(err2, "Saveset one.img is being written by another session");
    EXPECT_EQ(vuza_fs_retr(&other, "one.img", err2, sizeof err2), -1);
    EXPECT_STREQ(err2, "Saveset one.img is being written by another session");
    // Shutting the peer's write side gives the other.img STOR an orderly end of data, so it
    // succeeds with an empty saveset.
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(vuza_fs_stor(&other, "other.img", err2, sizeof err2), 0) << err2;  // another name is free
    close(sv[0]);
    close(sv[1]);

    shutdown(client, SHUT_WR);  // the orderly end of the first
    writer.join();
    // Closing the engine side ends the Stall sender's wait, so it can be joined.
    env.close_data();
    sender.join();
    EXPECT_EQ(first, 0) << err;
    EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/one.img") == data);
    EXPECT_TRUE(leftovers(env.write_dir).empty());
}

// Names that are not regular files are refused both ways and nothing goes
// through them; a FIFO does not hold the engine.
TEST(FsEngine, SavesetNamesThatAreNotRegularFilesAreRefused) {
    EngineEnv env;
    fs::create_directories(env.write_dir + "/adir");
    ASSERT_EQ(mkfifo((env.write_dir + "/afifo").c_str(), 0600), 0);
    // Making a character device needs privileges; without them the adev case is skipped.
    const bool device = mknod((env.write_dir + "/adev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    kltest::write_file(env.write_dir + "/real", "inside");
    fs::create_symlink("real", env.write_dir + "/inner_link");
    const Bytes data = kltest::random_bytes(1000, 32);
    const struct {
        const char* name;
        int stor;
    } cases[] = {{"adir", -1}, {"afifo", -1}, {"adev", -1}, {"inner_link", -2}};
    for (const auto& c : cases) {
        if (!device && std::string(c.name) == "adev") continue;
        char err[VUZA_ERRBUF_SIZE];
        EXPECT_EQ(stor(env, c.name, data, ClientEnd::Close, err), c.stor) << c.name;
        // Only the names refused as not regular files are also tried with RETR.
        if (c.stor == -1) {
            EXPECT_NE(std::string(err).find("not a regular file"), std::string::npos) << err;
            Bytes got;
            EXPECT_EQ(retr(env, c.name, &got, err), -1) << c.name;
            EXPECT_NE(std::string(err).find("not a regular file"), std::string::npos) << err;
        }
    }
    // Each special name survives as it was, so no STOR replaced it.
    EXPECT_TRUE(fs::is_directory(env.write_dir + "/adir"));
    EXPECT_TRUE(fs::is_fifo(env.write_dir + "/afifo"));
    EXPECT_TRUE(fs::is_symlink(env.write_dir + "/inner_link"));
    EXPECT_EQ(kltest::read_file(env.write_dir + "/real"), "inside");
    EXPECT_TRUE(leftovers(env.write_dir).empty());
}

// SYNC_ON_CLOSE: the saveset is flushed (data and directory entry) before
// the engine returns, or, with the setting off, not at all.
TEST(FsEngine, SyncOnCloseFlushesBeforeSuccess) {
    for (const bool sync : {true, false}) {
        EngineEnv env;
        // The setting is not part of the record, so it is set back to true right after the STOR.
        vuza_set_sync_on_close(sync);
        const Bytes data = kltest::random_bytes(20 * kMiB, 33);
        char err[VUZA_ERRBUF_SIZE];
        EXPECT_EQ(stor(env, "synced.img", data, ClientEnd::Close, err), 0) << err;
        vuza_set_sync_on_close(true);
        const std::string log = env.log_text();
        // The log tells the two cases apart: a flush message with the setting on, a note that it
        // is off otherwise.
        EXPECT_EQ(log.find("synced.img stored and flushed to disk") != std::string::npos, sync) << log;
        EXPECT_EQ(log.find("SYNC_ON_CLOSE is off") != std::string::npos, !sync) << log;
        EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/synced.img") == data);
    }
}

// The peer of pipe mode: a stream instead of the data socket.
TEST(FsEngine, PipeStreamPeerBothWays) {
    EngineEnv env;
    // With data_socket -1, the engine uses the stream set by vuza_set_pipe_stream instead of a
    // socket.
    env.rec().data_socket = -1;
    const Bytes data = kltest::random_bytes(2 * kMiB + 3, 13);
    char err[VUZA_ERRBUF_SIZE];

    int in[2];
    ASSERT_EQ(pipe(in), 0);
    vuza_set_pipe_stream(in[0]);
    std::thread writer([&] {
        size_t pos = 0;
        while (pos < data.size()) {
            const ssize_t n = write(in[1], data.data() + pos, data.size() - pos);
            if (n <= 0) break;
            pos += static_cast<size_t>(n);
        }
        // Closing the write end gives the engine end of file, which ends the STOR.
        close(in[1]);
    });
    EXPECT_EQ(vuza_fs_stor(&env.rec(), "from_stream.img", err, sizeof err), 0) << err;
    writer.join();
    close(in[0]);
    EXPECT_TRUE(kltest::read_bytes(env.write_dir + "/from_stream.img") == data);
    EXPECT_EQ(env.control_text(), "");  // no 150 without a data socket

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The same call sets the stream that RETR writes to.
    vuza_set_pipe_stream(out[1]);
    Bytes got;
    std::thread reader([&] {
        unsigned char buf[65536];
        for (;;) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(vuza_fs_retr(&env.rec(), "from_stream.img", err, sizeof err), 0) << err;
    // The reader sees end of file only after this close, so it is joined afterwards.
    close(out[1]);
    reader.join();
    close(out[0]);
    // Clears the stream so later engine calls use the data socket again.
    vuza_set_pipe_stream(-1);
    EXPECT_TRUE(got == data);
}

TEST(FsEngine, NoDataConnectionFails) {
    EngineEnv env;
    // 0 marks no data connection in the record, as close_data leaves it.
    env.rec().data_socket = 0;
    char err[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(vuza_fs_stor(&env.rec(), "x.img", err, sizeof err), -1);
    EXPECT_STREQ(err, "No data connection");
    EXPECT_FALSE(fs::exists(env.write_dir + "/x.img"));
}

// ------------------------------------------------------------- full disks

constexpr int64_t kMinFree = 16 * kMiB;

// Write and work directory on one small volume: the free-space rule stops
// the transfer before the volume is full, and the engine serves again.
TEST(FsEngineDisk, FillingWorkVolumeStopsWithDiskSpaceTooLow) {
    EngineEnv env;
    const std::string mnt = env.root() + "/small";
    // Size in MiB: (16 + 64) MiB / 1 MiB = 80 MiB for the whole volume.
    kltest::TmpfsMount mount(mnt, static_cast<int>((kMinFree + 64 * kMiB) / kMiB));
    if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.why();
    fs::create_directories(mnt + "/write");
    fs::create_directories(mnt + "/work/vuza");
    // The work directory is on the small volume too, so the min_free check measures the space the
    // saveset fills.
    env.set_work_dir(mnt + "/work");
    // The savesets go into the current directory, so this puts them on the small volume.
    ASSERT_EQ(chdir((mnt + "/write").c_str()), 0);
    env.rec().min_free = kMinFree;

    // 256 MiB, far more than the 80 MiB volume holds.
    const Bytes data = kltest::random_bytes(256 * kMiB, 14);
    char err[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(stor(env, "full.img", data, ClientEnd::Close, err), -1);
    EXPECT_NE(std::string(err).find("Write to file failed. Reason: Disk space too low - "), std::string::npos) << err;
    // Nothing of the failed saveset stays, so the space is free again.
    EXPECT_FALSE(fs::exists(mnt + "/write/full.img"));
    EXPECT_TRUE(leftovers(mnt + "/write").empty());
    // The stop comes before free space falls under 16 MiB: more than 60 MiB but at most the 64 MiB
    // above the minimum were moved.
    EXPECT_GT(env.rec().bytes_moved, 60 * static_cast<int64_t>(kMiB));
    EXPECT_LE(env.rec().bytes_moved, 64 * static_cast<int64_t>(kMiB));
    EXPECT_NE(env.log_text().find("All available space of media may be used"), std::string::npos);

    // The same engine stores the next saveset.
    const Bytes next = kltest::random_bytes(kMiB, 15);
    EXPECT_EQ(stor(env, "next.img", next, ClientEnd::Close, err), 0) << err;
    EXPECT_TRUE(kltest::read_bytes(mnt + "/write/next.img") == next);
    // Back to write_dir before mount goes out of scope, so the process does not stay inside the
    // small volume.
    ASSERT_EQ(chdir(env.write_dir.c_str()), 0);
}

// Only the write directory on the small volume: the write error itself
// ends the transfer, with the system's text.
TEST(FsEngineDisk, FullWriteVolumeFailsWithTheWriteError) {
    EngineEnv env;
    const std::string mnt = env.root() + "/small";
    // An 8 MiB volume for the write directory only; the work directory stays elsewhere, so the
    // 1-byte min_free from EngineEnv does not stop the transfer first.
    kltest::TmpfsMount mount(mnt, 8);
    if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.why();
    ASSERT_EQ(chdir(mnt.c_str()), 0);

    const Bytes data = kltest::random_bytes(32 * kMiB, 16);
    char err[VUZA_ERRBUF_SIZE];
    EXPECT_EQ(stor(env, "full.img", data, ClientEnd::Close, err), -1);
    // The exact system text, with the code in hex and decimal: 0x1c = 28.
    EXPECT_STREQ(err, "No space left on device (0x1c,28)");
    EXPECT_FALSE(fs::exists(mnt + "/full.img"));
    EXPECT_TRUE(leftovers(mnt).empty());
    // More than 6 of the 8 MiB went through before the write failed.
    EXPECT_GT(env.rec().bytes_moved, 6 * static_cast<int64_t>(kMiB));
    ASSERT_EQ(chdir(env.write_dir.c_str()), 0);
}

}  // namespace
