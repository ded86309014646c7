// Channel selection and configuration: sizes, device-name forms, media ini
// files and the shared channel table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "datastore/dedup_test_server.h"
#include "datastore/ds_internal.h"
#include "datastore/ds_test_support.h"

using ::testing::HasSubstr;

namespace {

using kltest::DsFixture;

// Uses DsFixture unchanged. table, storage, conf, WriteMedia, Log, Status and Tmp all come from
// it.
class DsConfigTest : public DsFixture {};

// The units KB, MB, GB and TB scale by powers of 1024: 10KB = 10 × 1024 = 10240, and 3GB = 3 ×
// 2^30.
TEST_F(DsConfigTest, Str2llTable) {
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"10KB", 10240},
        {"10kB", 10},  // unknown unit: unscaled
        {"4096", 4096},
        {"2MB", 2097152},
        {"3GB", 3LL << 30},
        {"1TB", 1LL << 40},
        {"", 0},
        {"GB", 0},
        {"99999999999999999999999TB", INT64_MAX},  // saturates instead of wrapping
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, str2ll(c.text)) << c.text;
    // A null text yields 0, just like an empty one.
    EXPECT_EQ(0, str2ll(nullptr));
    // The unscaled "kB" case also writes this error to the log.
    EXPECT_THAT(Log(), HasSubstr("Error: Unknown Units [kB] can't calculate size"));
}

TEST_F(DsConfigTest, GetSizeOfMediaPlainAndReserve) {
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {{"10KB", 10240}, {"10kB", 10}, {"777", 777}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, GetSizeOfMedia(c.text, storage().c_str())) << c.text;
        // A plain, non-negative size leaves DSMediaSizeVar at 0.
        EXPECT_EQ(0, DSMediaSizeVar());
    }
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(storage().c_str(), &vfs));
    // The whole volume's size is its block count times the fragment size.
    const int64_t volume = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    const int64_t reserve = 20LL << 30;
    // A negative size reserves space: the volume size minus 20 GiB. DSMediaSizeVar keeps the −20
    // GiB.
    EXPECT_EQ(volume - reserve, GetSizeOfMedia("-20GB", storage().c_str()));
    EXPECT_EQ(-reserve, DSMediaSizeVar());
    int64_t free_before = 0, free_after = 0;
    i_GetDiskUsage(storage().c_str(), &free_before, nullptr);
    // The available space should equal free space minus the reserve. Sampling free space before
    // and after brackets the value.
    const int64_t avail = IsAvailSpaceOnMedia(storage().c_str());
    i_GetDiskUsage(storage().c_str(), &free_after, nullptr);
    EXPECT_LE(free_before - reserve - (64 << 20), avail);  // other writers may move it a little
    EXPECT_GE(free_after - reserve + (64 << 20), avail);
    // With a directory that does not exist, the reserve form yields 0.
    EXPECT_EQ(0, GetSizeOfMedia("-1GB", (storage() + "/missing").c_str()));
}

TEST_F(DsConfigTest, TrailingPlusIsTheNameWithTheFlag) {
    WriteMedia("disk1", "size=1GB\n");
    DataStoreChannel* c = nullptr;
    // "disk1+" selects the media disk1, and the trailing plus is recorded as a separate flag.
    ASSERT_EQ(0, DSInitialize(&c, table(), "disk1+")) << Status();
    EXPECT_STREQ("disk1", c->szDeviceName);
    EXPECT_TRUE(ds_state().trailing_plus);
    EXPECT_EQ(DS_KIND_PATH, c->iKind);
    EXPECT_EQ(0, c->iUrl);
    EXPECT_STREQ("ok", c->szStatus);
    // size=1GB from the ini file gives 2^30 bytes.
    EXPECT_EQ(1LL << 30, c->llMediaSize);
    EXPECT_EQ(2097152, c->iVbufsize);
    EXPECT_EQ(1, c->iNoPadding);
    // Selecting the plain name again finds the same record.
    DataStoreChannel* again = nullptr;
    // The record is found by its bare name, so the same pointer comes back, and the flag is
    // cleared because this name has no '+'.
    ASSERT_EQ(0, DSInitialize(&again, table(), "disk1"));
    EXPECT_EQ(c, again);
    EXPECT_FALSE(ds_state().trailing_plus);
}

TEST_F(DsConfigTest, CatalystConnectionInTheName) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* host;
        int cmd, data;
        const char* store;
    } cases[] = {
        {"+SO://user:pass@host.example:9387/9388+store1+", "user", "pass", "host.example", 9387, 9388, "store1"},
        {"+SO://:ignored@h:1/65535+s+", "", "", "h", 1, 65535, "s"},
        // URL-coded: '@' and ':' inside the password.
        {"+SO%3A%2F%2Fu%3Ap%2540w%40h%3A10%2F20+st+", "u", "p%40w", "h", 10, 20, "st"},
    };
    for (const Case& k : cases) {
        DataStoreChannel* c = nullptr;
        ASSERT_EQ(0, DSInitialize(&c, table(), k.name)) << k.name << ": " << Status();
        EXPECT_EQ(DS_KIND_CATALYST, c->iKind) << k.name;
        EXPECT_EQ(1, c->iUrl);
        EXPECT_EQ(1, c->iNoPadding);
        EXPECT_STREQ(k.user, ds_state().user) << k.name;
        EXPECT_STREQ(k.password, ds_state().password) << k.name;
        EXPECT_STREQ(k.host, ds_state().host) << k.name;
        EXPECT_EQ(k.cmd, ds_state().cmd_port) << k.name;
        EXPECT_EQ(k.data, ds_state().data_port) << k.name;
        EXPECT_STREQ(k.store, c->szStoreName) << k.name;
    }
    // The password never appears quoted in the log.
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("'pass'")));
}

TEST_F(DsConfigTest, MalformedDeviceNamesFailWithAStatus) {
    const std::string long_host(200, 'h');
    const std::string long_store(300, 's');
    struct Case {
        std::string name;
        const char* status;
    } cases[] = {
        {"+SO://user:pass-host:1/2+s+", "without '@'"},
        {"+SO://u:p@:1/2+s+", "host name missing"},
        {"+SO://u:p@h:99999/2+s+", "port out of range"},
        {"+SO://u:p@h:0/2+s+", "port out of range"},
        {"+SO://u:p@h:1/x+s+", "port out of range"},
        {"+SO://u:p@h:1+s+", "host:command_port/data_port"},
        {"+SO://u:p@h:1/2++", "store name missing"},
        {"+SO://u:p@" + long_host + ":1/2+s+", "too long"},
        {"+SO://u:p@h:1/2+" + long_store + "+", "too long"},
        {"host+0", "port out of range"},
        {"host+70000", "port out of range"},
        {"host+12ab", "port out of range"},
        {"+6000", "host name missing"},
        {"+TQ4://hostonly+", "TQ4://host:port"},
        {"+TQ4://:6000+", "host name missing"},
        {std::string(600, 'n'), "longer than 511"},
    };
    for (const Case& k : cases) {
        DataStoreChannel* c = nullptr;
        // Even on failure a record is handed back, and its status explains the error.
        EXPECT_EQ(-1, DSInitialize(&c, table(), k.name.c_str())) << k.name;
        ASSERT_NE(nullptr, c);
        EXPECT_THAT(c->szStatus, HasSubstr(k.status)) << k.name;
        // The device name stays NUL-terminated inside its buffer, even for the 600-character name.
        EXPECT_LT(strnlen(c->szDeviceName, sizeof c->szDeviceName), sizeof c->szDeviceName);
    }
}

TEST_F(DsConfigTest, MediaIniErrors) {
    struct Case {
        const char* device;
        std::string ini;  // body of [DISK_STORE] after storage_location, or a whole file when it starts with '['
        const char* status;
    } cases[] = {
        {"nosize", "", "KEY"},
        {"zerosize", "size=0\n", "Error retrieving size of media."},
        {"nodir", "[DISK_STORE]\nstorage_location=/nonexistent/kl\nsize=1GB\n",
         "Error Storage directory [/nonexistent/kl] for media [nodir] is missing or not accessible"},
        {"nolocation", "[DISK_STORE]\nsize=1GB\n", "NOT FOUND"},
        {"noini", "-", "NOT FOUND OR ACCESS PROBLEM"},
        {"dedup2", "size=1GB\nhostname=h\nbackend=dedup2\nport=6000\n", "Build without DeDup2 library support"},
        {"catalystnokeys", "size=1GB\nhostname=h\nbackend=catalyst_store\n", "NOT FOUND"},
        {"badport", "size=1GB\nhostname=h\nbackend=dedup\nport=99999\n", "port out of range"},
    };
    for (const Case& k : cases) {
        // "-" means no ini file is written at all.
        if (k.ini != "-") {
            if (!k.ini.empty() && k.ini[0] == '[')
                kltest::write_file(conf() + "/" + k.device + ".ini", k.ini);
            else
                WriteMedia(k.device, k.ini);
        }
        DataStoreChannel* c = nullptr;
        EXPECT_EQ(-1, DSInitialize(&c, table(), k.device)) << k.device;
        EXPECT_THAT(c->szStatus, HasSubstr(k.status)) << k.device;
    }
}

TEST_F(DsConfigTest, MediaIniRoutes) {
    // NO_PADDING=FALSE gives iNoPadding 0, whereas the other media here end up with 1.
    WriteMedia("plain", "size=1GB\nStorage_Type=plain\nNO_PADDING=FALSE\n");
    DataStoreChannel* c = nullptr;
    ASSERT_EQ(0, DSInitialize(&c, table(), "plain")) << Status();
    EXPECT_EQ(1, c->iPlain);
    EXPECT_EQ(0, c->iNoPadding);
    // A dedup backend without port is a path store.
    WriteMedia("noport", "size=1GB\nhostname=h\nbackend=dedup\n");
    ASSERT_EQ(0, DSInitialize(&c, table(), "noport")) << Status();
    EXPECT_EQ(DS_KIND_PATH, c->iKind);
    EXPECT_THAT(Log(), HasSubstr("DSInitialize: ==> treat backend as 'Path' DataStore"));
    // A Catalyst medium needs no storage directory.
    kltest::write_file(conf() + "/cat.ini",
                       "[DISK_STORE]\nhostname=h\nbackend=catalyst_store\nstorage_location=/nonexistent\nsize=1GB\n"
                       "[CATALYST]\nhostname=cat.example\ncatalyst_store=st\n");
    ASSERT_EQ(0, DSInitialize(&c, table(), "cat")) << Status();
    EXPECT_EQ(DS_KIND_CATALYST, c->iKind);
    EXPECT_STREQ("st", c->szStoreName);
    EXPECT_STREQ("cat.example", ds_state().host);
    EXPECT_EQ(1, c->iNoPadding);
}

TEST_F(DsConfigTest, DedupForms) {
    kltest::DedupServerProcess server(Tmp("repo"), Tmp("server.log"));
    const std::string port = std::to_string(server.port());
    const std::string names[] = {"127.0.0.1+" + port, "+TQ4://127.0.0.1:" + port + "+"};
    for (const std::string& name : names) {
        DataStoreChannel* c = nullptr;
        ASSERT_EQ(0, DSInitialize(&c, table(), name.c_str())) << name << ": " << Status();
        EXPECT_EQ(DS_KIND_DEDUP, c->iKind);
        EXPECT_EQ(server.port(), ds_state().dedup_port);
        EXPECT_STREQ("127.0.0.1", ds_state().host);
        EXPECT_EQ(AfhMode::DedupObjects, AFH_GetMode());
    }
    // No media file was needed, and a server that is gone falls back to DeDup2.
    server.stop(SIGTERM);
    DataStoreChannel* c = nullptr;
    EXPECT_EQ(-1, DSInitialize(&c, table(), ("127.0.0.1+" + port).c_str()));
    EXPECT_EQ(DS_KIND_DEDUP2, c->iKind);
    EXPECT_STREQ(DS_DEDUP2_MESSAGE, c->szStatus);
    EXPECT_THAT(Log(), HasSubstr("Switch to DeDup2"));
}

TEST_F(DsConfigTest, The1025thNameFindsNoChannel) {
    for (int i = 0; i < DS_CHANNELS; ++i) {
        DataStoreChannel* c = nullptr;
        // Each new name takes the next free record even though its configuration fails, so records
        // 0 to DS_CHANNELS − 1 fill in order.
        DSInitialize(&c, table(), ("dev" + std::to_string(i)).c_str());  // configuration fails; the record is taken
        ASSERT_EQ(&table()->channel[i], c);
    }
    DataStoreChannel* current = DSCurrentChannel();
    DataStoreChannel* c = nullptr;
    // With every record taken, a new name gets -1 and a status, and the current channel stays as
    // it was.
    EXPECT_EQ(-1, DSInitialize(&c, table(), "one-too-many"));
    EXPECT_STREQ("All DataStore channels used (1024)", c->szStatus);
    EXPECT_EQ(current, DSCurrentChannel());
    // A known name is still selected.
    DSInitialize(&c, table(), "dev17");
    EXPECT_EQ(&table()->channel[17], c);
}

// Workers of one service claim new names at the same moment: every name gets
// its own record.
TEST_F(DsConfigTest, ConcurrentClaimsGetDistinctRecords) {
    // A shared anonymous mapping, so the forked children and the parent all work on one table.
    void* mem = mmap(nullptr, sizeof(DataStoreTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    auto* shared = static_cast<DataStoreTable*>(mem);
    // The start flag lives in shared memory too. The children spin on it so that all their claims
    // begin together.
    auto* go = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    constexpr int kProcs = 4, kNames = 40;
    // Set before fork, so every child inherits the 2 ms value.
    kltest::ScopedEnv gap("KL_WAIT_DS_CLAIM_GAP_MS", "2");
    pid_t pids[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            while (go->load() == 0) {
            }
            for (int i = 0; i < kNames; ++i) {
                DataStoreChannel* c = nullptr;
                char name[32];
                snprintf(name, sizeof name, "p%dn%d", p, i);
                DSInitialize(&c, shared, name);
            }
            // _exit ends the child without running the parent's test teardown or atexit handlers.
            _exit(0);
        }
    }
    go->store(1);
    for (pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::set<std::string> names;
    int used = 0;
    for (const DataStoreChannel& c : shared->channel)
        if (c.szDeviceName[0]) {
            ++used;
            names.insert(c.szDeviceName);
        }
    // 4 × 40 = 160 records are in use, all with distinct names, and the claim word is back to 0,
    // so no claim is left held.
    EXPECT_EQ(kProcs * kNames, used);
    EXPECT_EQ(static_cast<size_t>(kProcs * kNames), names.size());
    EXPECT_EQ(0u, shared->claim_owner.load());
    munmap(go, sizeof(std::atomic<int>));
    munmap(mem, sizeof(DataStoreTable));
}

TEST_F(DsConfigTest, ClaimWordOfAnEndedProcessIsTakenOver) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits at once; after waitpid its pid no longer names a running process.
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    // The claim word is left naming the ended process. DSInitialize has to take it over and then
    // release it to 0.
    table()->claim_owner.store(static_cast<uint32_t>(child));
    WriteMedia("after", "size=1GB\n");
    DataStoreChannel* c = nullptr;
    EXPECT_EQ(0, DSInitialize(&c, table(), "after")) << Status();
    EXPECT_EQ(0u, table()->claim_owner.load());
    // A live holder that never lets go: the wait is bounded.
    kltest::ScopedEnv wait("KL_WAIT_DS_CLAIM_LOCK_MS", "50");
    // The parent process is alive, so the claim looks held, and after the 50 ms wait DSInitialize
    // gives up.
    table()->claim_owner.store(static_cast<uint32_t>(getppid()));
    EXPECT_EQ(-1, DSInitialize(&c, table(), "blocked"));
    EXPECT_THAT(c->szStatus, HasSubstr("held by process"));
    // Cleared so later claims on this table are not blocked.
    table()->claim_owner.store(0);
}

// Another worker selecting a record that is in use never shows its users a
// half-set kind.
TEST_F(DsConfigTest, ReselectionPublishesTheRecordWhole) {
    void* mem = mmap(nullptr, sizeof(DataStoreTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    auto* shared = static_cast<DataStoreTable*>(mem);
    const char* name = "+SO://:x@h:1/2+store+";
    DataStoreChannel* c = nullptr;
    // Record 0 now holds the Catalyst channel that the child keeps reselecting.
    ASSERT_EQ(0, DSInitialize(&c, shared, name)) << Status();
    ASSERT_EQ(DS_KIND_CATALYST, c->iKind);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reselects the same name 300 times while the parent watches iKind.
        for (int i = 0; i < 300; ++i) {
            DataStoreChannel* again = nullptr;
            DSInitialize(&again, shared, name);
        }
        _exit(0);
    }
    int other_kinds = 0;
    for (;;) {
        // The volatile read forces a fresh load on every pass. Any value other than Catalyst means
        // a reader saw the record part-way through a rewrite.
        if (static_cast<volatile int32_t&>(shared->channel[0].iKind) != DS_KIND_CATALYST) ++other_kinds;
        int st = 0;
        // Polling stops once the child has exited.
        if (waitpid(child, &st, WNOHANG) == child) break;
    }
    EXPECT_EQ(0, other_kinds);
    munmap(mem, sizeof(DataStoreTable));
}

}  // namespace
