// The status of the service and the kill of other workers over a table held
// in memory (two segments), and the progress figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/vuza_progress.h"
#include "media/media.h"
#include "support/test_support.h"
#include "worker/status.h"
#include "worker/worker.h"

namespace {

// Segment 0 and segment 1 of a table, and whether segment 1 can be mapped.
struct FakeTable {
    // seg0 starts with the shared header, which hdr() reinterprets, followed by the first slots;
    // seg1 holds only slots.
    std::vector<char> seg0 = std::vector<char>(VUZA_SEGMENT0_SIZE);
    std::vector<char> seg1 = std::vector<char>(VUZA_SEGMENT_SIZE);
    bool seg1_mappable = true;
    // The header lives at the start of segment 0, so get_syst and the kill functions receive
    // segment 0 through this pointer and reach segment 1 only through the mapper.
    VUZA_SHARED_HEADER* hdr() { return reinterpret_cast<VUZA_SHARED_HEADER*>(seg0.data()); }
    VUZA_THREAD_INFO* slot(int n) {
        // Slots below VUZA_SLOTS_PER_SEGMENT are in seg0 and the rest in seg1 at n %
        // VUZA_SLOTS_PER_SEGMENT; for example, VUZA_SLOTS_PER_SEGMENT + 2 is record 2 of seg1.
        return vuza_record(n < VUZA_SLOTS_PER_SEGMENT ? seg0.data() : seg1.data(), n % VUZA_SLOTS_PER_SEGMENT);
    }
};
// This is a global because the mapper is a plain function pointer with no context argument; SetUp
// sets it and TearDown clears it.
FakeTable* g_table = nullptr;

// Only segment 1 can be mapped, and only while seg1_mappable is true; any other index returns
// nullptr, as a segment that cannot be mapped would.
void* fake_mapper(int k) { return k == 1 && g_table->seg1_mappable ? g_table->seg1.data() : nullptr; }

class Status : public ::testing::Test {
protected:
    std::unique_ptr<FakeTable> t = std::make_unique<FakeTable>();
    void SetUp() override {
        g_table = t.get();
        vuza_set_segment_mapper(fake_mapper);
        t->hdr()->service_pid = 4242;
        t->hdr()->segment_count = 2;
        // Two segments, with slot_count covering all of segment 0 plus the first 8 slots of
        // segment 1.
        t->hdr()->slot_count = VUZA_SLOTS_PER_SEGMENT + 8;
    }
    void TearDown() override {
        vuza_set_segment_mapper(nullptr);
        g_table = nullptr;
    }
    // Fills a slot with a fixed client and user and returns the record, so a test can set further
    // fields such as the KMS data.
    VUZA_THREAD_INFO* session(int n, int pid, const char* command, const char* arg = "") {
        VUZA_THREAD_INFO* r = t->slot(n);
        r->pid = pid;
        cm_copy_field(r->client_name, "client.example");
        cm_copy_field(r->user, "backup");
        cm_copy_field(r->command, command);
        cm_copy_field(r->transfer_arg, arg);
        return r;
    }
    std::string syst() {
        std::vector<char> reply(VUZA_SYST_SIZE);
        last_rc = get_syst(t->hdr(), reply.data(), reply.size());
        return reply.data();
    }
    // The lines of the slots, without the two header lines.
    std::string syst_body() {
        std::string s = syst();
        // Finds the first CRLF, then the next one after it, and starts just past that second pair.
        size_t a = s.find("\r\n", s.find("\r\n") + 2) + 2;
        return s.substr(a);
    }
    int last_rc = 0;
};

// Listed slots are numbered 1, 2, 3 in walk order, not by slot index: slot 3 prints as 2. KMS
// shows 0 for a plain session. It shows the device name for kms_session 1 and 2, but SN, TN and
// SPID only for 1. STOR adds TARGET, RETR adds SOURCE, and PASS and CWD add neither.
TEST_F(Status, SystFramesTheSlotsOfEverySegment) {
    EXPECT_EQ(syst_body(), "211 End of status.\r\n");
    EXPECT_EQ(last_rc, 0);
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(syst().substr(0, syst().find("\r\n") + 2), std::string("211-") + host + " STP Service status:\r\n");
    EXPECT_NE(syst().find(" STP Service PID:4242\r\n"), std::string::npos);

    session(0, 100, "PASS");
    session(3, 101, "STOR", "target.img");
    VUZA_THREAD_INFO* media = session(VUZA_SLOTS_PER_SEGMENT + 2, 102, "RETR", "saveset.1");
    media->kms_session = 1;
    cm_copy_field(media->device_name, "Tape0");
    cm_copy_field(media->sn, "7");
    cm_copy_field(media->tn, "LTO001");
    media->spid = 55;
    VUZA_THREAD_INFO* ds = session(VUZA_SLOTS_PER_SEGMENT + 3, 103, "CWD");
    ds->kms_session = 2;
    cm_copy_field(ds->device_name, "DS_PATH");
    EXPECT_EQ(syst_body(),
              "     1. PID:100 FROM:client.example USER:backup CMD:PASS KMS:0\r\n"
              "     2. PID:101 FROM:client.example USER:backup CMD:STOR KMS:0 TARGET:target.img\r\n"
              "     3. PID:102 FROM:client.example USER:backup CMD:RETR KMS:Tape0 SN:7 TN:LTO001 SPID:55 "
              "SOURCE:saveset.1\r\n"
              "     4. PID:103 FROM:client.example USER:backup CMD:CWD KMS:DS_PATH\r\n"
              "211 End of status.\r\n");

    // A segment that cannot be mapped ends the walk; what was seen stays.
    t->seg1_mappable = false;
    // Only the segment 0 lines remain, and the reply is still closed by the end line.
    EXPECT_EQ(syst_body(),
              "     1. PID:100 FROM:client.example USER:backup CMD:PASS KMS:0\r\n"
              "     2. PID:101 FROM:client.example USER:backup CMD:STOR KMS:0 TARGET:target.img\r\n"
              "211 End of status.\r\n");
    t->seg1_mappable = true;
    // segment_count limits the walk even though slot_count still reaches into segment 1.
    t->hdr()->segment_count = 1;
    EXPECT_EQ(syst_body().find("PID:102"), std::string::npos);
}

// Each field is filled to its whole size with no terminator. The expected line fixes the widths
// the output may take: 512 for client_name, 260 for user and transfer_arg, and 9 for command.
TEST_F(Status, UnterminatedFieldsAreReadWithinTheirSize) {
    VUZA_THREAD_INFO* r = session(1, 100, "STOR");
    std::memset(r->client_name, 'c', sizeof r->client_name);
    std::memset(r->command, 'K', sizeof r->command);
    std::memset(r->transfer_arg, 't', sizeof r->transfer_arg);
    std::memset(r->user, 'u', sizeof r->user);
    const std::string body = syst_body();
    EXPECT_EQ(body, "     1. PID:100 FROM:" + std::string(512, 'c') + " USER:" + std::string(260, 'u') + " CMD:" +
                        std::string(9, 'K') + " KMS:0 TARGET:" + std::string(260, 't') + "\r\n211 End of status.\r\n");
}

TEST_F(Status, SystThatDoesNotFitFails) {
    // Forty slots with client names of about 511 bytes each make more text than VUZA_SYST_SIZE
    // holds.
    for (int n = 0; n < 40; ++n) {
        VUZA_THREAD_INFO* r = session(n, 100 + n, "PASS");
        std::memset(r->client_name, 'c', sizeof r->client_name - 1);
    }
    const std::string s = syst();
    // Failure is reported as -1, and the reply is still a terminated string that is shorter than
    // the buffer and lacks the end line.
    EXPECT_EQ(last_rc, -1);
    EXPECT_LT(s.size(), VUZA_SYST_SIZE);
    EXPECT_EQ(s.find("211 End of status."), std::string::npos);
}

// Malformed pid text (empty, 0, non-digits, trailing letters, overflow) gives -1 with "KILL" in
// the result. The caller's own pid and a pid in no slot get their own messages. Only the pid held
// in another slot returns 0.
TEST_F(Status, KillByProcessId) {
    session(0, static_cast<int>(getpid()), "SITE");
    // No worker listens for this pid: the signal fails, the slot is marked.
    VUZA_THREAD_INFO* other = session(VUZA_SLOTS_PER_SEGMENT + 1, 999999, "STOR");
    struct Case {
        std::string pid_text;
        int rc;
        const char* result;
    } cases[] = {
        {"", -1, "KILL"},
        {"0", -1, "KILL"},
        {"abc", -1, "KILL"},
        {"12x", -1, "KILL"},
        {"99999999999999999999", -1, "KILL"},
        {std::to_string(getpid()), -1, "Cannot terminate current thread."},
        {"424242", -1, "Process ID not found."},
        {"999999", 0, "KILL"},
    };
    for (const Case& c : cases) {
        char result[256] = "junk";
        EXPECT_EQ(vuza_kill_thread(t->hdr(), c.pid_text.c_str(), result, sizeof result), c.rc) << c.pid_text;
        EXPECT_STREQ(result, c.result) << c.pid_text;
    }
    // The matched slot is marked EXIT even though no process received the signal, and the caller's
    // own slot is left alone.
    EXPECT_STREQ(other->command, "EXIT");
    EXPECT_STREQ(t->slot(0)->command, "SITE");

    // With slot_count 0 the walk sees no slot, although slot records still hold pid 999999.
    t->hdr()->slot_count = 0;
    char result[64];
    EXPECT_EQ(vuza_kill_thread(t->hdr(), "999999", result, sizeof result), -1);
    EXPECT_STREQ(result, "Process ID not found.");
}

TEST_F(Status, KillByPattern) {
    // Slot 0 is zeroed before it is refilled; the other slots are rewritten by session, which also
    // resets a command set to EXIT by the previous case.
    auto setup = [&] {
        std::memset(t->slot(0), 0, VUZA_RECORD_SIZE);
        session(0, static_cast<int>(getpid()), "SITE");
        session(2, 999991, "PASS");
        cm_copy_field(session(5, 999992, "STOR", "x.img")->client_name, "other.host");
        session(VUZA_SLOTS_PER_SEGMENT, 999993, "RETR");
    };
    struct Case {
        const char* pattern;
        int rc;
        const char* result;
        std::vector<int> marked;  // slots set to EXIT
    } cases[] = {
        {"FROM:client\\.example", 0, "", {2, VUZA_SLOTS_PER_SEGMENT}},
        {"", 0, "", {2, 5, VUZA_SLOTS_PER_SEGMENT}},
        {"TARGET:x\\.img$", 0, "", {5}},
        {"^     3\\. PID:999992 ", 0, "", {5}},
        {"CMD:SITE", -1, "Process ID not found.", {}},
        {"nothing matches", -1, "Process ID not found.", {}},
        {"(unclosed", -1, "", {}},
        {"[z-a]", -1, "", {}},
    };
    for (const Case& c : cases) {
        setup();
        char result[256] = "junk";
        EXPECT_EQ(vuza_kill_thread_regex(t->hdr(), c.pattern, result, sizeof result), c.rc) << c.pattern;
        EXPECT_STREQ(result, c.result) << c.pattern;
        for (int n : {0, 2, 5, VUZA_SLOTS_PER_SEGMENT}) {
            const bool want = std::find(c.marked.begin(), c.marked.end(), n) != c.marked.end();
            EXPECT_EQ(std::strcmp(t->slot(n)->command, "EXIT") == 0, want) << c.pattern << " slot " << n;
        }
    }
}

TEST_F(Status, PatternThatBacktracksForeverIsCut) {
    VUZA_THREAD_INFO* r = session(1, 999991, "PASS");
    // 511 'a' characters with no 'b' make the nested quantifier backtrack exponentially.
    std::memset(r->client_name, 'a', sizeof r->client_name - 1);
    const auto t0 = std::chrono::steady_clock::now();
    char result[64];
    EXPECT_EQ(vuza_kill_thread_regex(t->hdr(), "(a+)+b", result, sizeof result), -1);
    EXPECT_STREQ(result, "Process ID not found.");
    // The match must be cut off and counted as no match within 5 s, leaving the slot unmarked.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_STREQ(r->command, "PASS");
}

TEST(Progress, FiguresFromTheSharedRecord) {
    auto rec = std::make_unique<VUZA_THREAD_INFO>();
    std::memset(rec.get(), 0, sizeof *rec);
    EXPECT_FALSE(vuza_progress_read(rec.get(), 1000).active);

    VUZA_PROGRESS* p = vuza_progress(rec.get());
    // The transfer starts at 10000 ms; 6 s of network wait and 3 s of storage wait over 10 s
    // should give 60 and 30 percent.
    p->start_ms = 10000;
    p->net_wait_ns = 6000ull * 1000000;    // 6 of 10 s
    p->store_wait_ns = 3000ull * 1000000;  // 3 of 10 s
    // Samples every second, 1000 bytes a second for 5 s, then 3000 a second.
    int64_t bytes = 0;
    for (int s = 1; s <= 10; ++s) {
        bytes += s <= 5 ? 1000 : 3000;
        // Samples go into a ring indexed by samples_taken modulo VUZA_PROGRESS_SAMPLES, at 11000
        // to 20000 ms. The byte counts reach 5000 at 15000 ms and 20000 at 20000 ms.
        p->samples[p->samples_taken % VUZA_PROGRESS_SAMPLES] = {10000 + s * 1000, bytes};
        ++p->samples_taken;
    }
    rec->bytes_moved = bytes;
    VuzaProgressFigures f = vuza_progress_read(rec.get(), 20000);
    EXPECT_TRUE(f.active);
    EXPECT_TRUE(f.running);
    EXPECT_EQ(f.bytes, 20000);
    EXPECT_EQ(f.elapsed_ms, 10000);
    // (20000 - 5000) bytes over the last 5000 ms gives 3000 bytes a second.
    EXPECT_DOUBLE_EQ(f.rate, 3000.0);  // the last 5 s only
    EXPECT_EQ(f.net_pct, 60);
    EXPECT_EQ(f.store_pct, 30);

    // Stalled for 6 s: nothing moved in the window.
    f = vuza_progress_read(rec.get(), 26000);
    // At 26000 ms the last sample is 6 s old, so no bytes fall inside the window.
    EXPECT_DOUBLE_EQ(f.rate, 0.0);

    // Ended: the elapsed time stops at the end.
    p->end_ms = 15000;
    f = vuza_progress_read(rec.get(), 99000);
    EXPECT_FALSE(f.running);
    // end_ms 15000 minus start_ms 10000 gives 5000 ms, and 6 s of network wait over 5 s is capped
    // at 100.
    EXPECT_EQ(f.elapsed_ms, 5000);
    EXPECT_EQ(f.net_pct, 100);  // more wait than time is shown as all of it

    // A young transfer without an old sample: the rate since the begin.
    vuza_progress_begin(rec.get());
    rec->bytes_moved = 0;
    const int64_t now = vuza_progress_now_ns() / 1000000;
    rec->bytes_moved = 4000;
    vuza_progress_moved(rec.get(), 4000);
    f = vuza_progress_read(rec.get(), now + 2000);
    // With no sample yet, 4000 bytes over about 2000 ms since vuza_progress_begin gives about 2000
    // bytes a second.
    EXPECT_NEAR(f.rate, 2000.0, 50.0);

    // Garbage from a careless writer: no division by zero, no negative share.
    std::memset(p, 0xff, sizeof *p);
    f = vuza_progress_read(rec.get(), 1000);
    EXPECT_GE(f.net_pct, 0);
    EXPECT_LE(f.store_pct, 100);
}

TEST(Progress, WaitsAndSamplesOfTheEngineHook) {
    auto rec = std::make_unique<VUZA_THREAD_INFO>();
    std::memset(rec.get(), 0, sizeof *rec);
    vuza_progress_begin(rec.get());
    const int64_t since = vuza_progress_now_ns() - 2000000;  // 2 ms ago
    // A wait that began 2 ms ago is added to the storage counter only.
    vuza_progress_waited(rec.get(), VuzaWait::Storage, since);
    EXPECT_GE(vuza_progress(rec.get())->store_wait_ns, 2000000u);
    EXPECT_EQ(vuza_progress(rec.get())->net_wait_ns, 0u);
    // Samples are kept at most every half second, whatever the block rate.
    for (int i = 1; i <= 1000; ++i) vuza_progress_moved(rec.get(), i * 100);
    // A thousand calls within one half second leave a single sample.
    EXPECT_EQ(vuza_progress(rec.get())->samples_taken, 1u);

    // A call blocked right now shows with the time it has waited so far.
    const int64_t begin = vuza_progress(rec.get())->start_ms;
    vuza_progress(rec.get())->store_wait_ns = 0;
    // The wait begun here is still open. A read 10 s after the start counts it up to that moment,
    // so network takes nearly all the time.
    const int64_t blocked = vuza_progress_wait_begin(rec.get(), VuzaWait::Network);
    VuzaProgressFigures f = vuza_progress_read(rec.get(), begin + 10000);
    EXPECT_GE(f.net_pct, 95);
    EXPECT_EQ(f.store_pct, 0);
    vuza_progress_waited(rec.get(), VuzaWait::Network, blocked);
    f = vuza_progress_read(rec.get(), begin + 10000);
    // Once closed, the wait counts only its real length of microseconds, a tiny share of 10 s.
    EXPECT_LE(f.net_pct, 1);

    vuza_progress_end(rec.get());
    EXPECT_NE(vuza_progress(rec.get())->end_ms, 0);
}

// The drive inquiry against the virtual tape library.
class Inquire : public ::testing::Test {
protected:
    kltest::TempDir dir;
    // Members are built in order, so dir exists before the two variables point the simulator root
    // and the ini file into it.
    kltest::ScopedEnv root{"KL_KMS_SIM_DIR", dir.file("vtl")};
    kltest::ScopedEnv ini{"KL_VUZA_INI", dir.file("vuza.ini")};
    void SetUp() override {
        // The simulator library and its control tool come from the build tree named by
        // KL_BUILD_DIR.
        const std::string sim = std::string(KL_BUILD_DIR) + "/tools/kms_sim/libkms_sim.so";
        const std::string ctl = std::string(KL_BUILD_DIR) + "/tools/kms_sim/kms_simctl";
        char err[512];
        ASSERT_EQ(kms_load_library(sim.c_str(), err, sizeof err), 0) << err;
        kms_reset_session();
        // Through the control tool this adds drive Tape0 and tape LTO00017 and loads the tape into
        // the drive; each call must return 0.
        for (std::vector<std::string> args : {std::vector<std::string>{ctl, "add-drive", "Tape0"},
                                              {ctl, "add-tape", "LTO00017", "4096"},
                                              {ctl, "load", "Tape0", "LTO00017"}}) {
            std::vector<const char*> argv;
            for (auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ASSERT_EQ(i_cm_exec(argv.data()), 0);
        }
    }
    void TearDown() override {
        BCK_MESSAGE m{};
        // Logs out before the library is unloaded, since logout_from_KMS_i runs through the loaded
        // library.
        logout_from_KMS_i(&m);
        kms_unload_library();
    }
    static std::string inquire(const char* option) {
        std::vector<char> reply(VUZA_LINE_SIZE);
        // Every inquiry returns 0, including the invalid and not-logged-in ones; the outcome is
        // carried only in the reply text.
        EXPECT_EQ(vuza_kms_inquire(option, reply.data(), reply.size()), 0);
        return reply.data();
    }
};

TEST_F(Inquire, AnswersOfTheDrive) {
    // Without a login every inquiry answers with its error line.
    EXPECT_EQ(inquire("status").find("213-KMS Inquire status begin\r\n    STATUS:ERROR:"), 0u);

    BCK_MESSAGE m{};
    cm_copy_field(m.DeviceName, "Tape0");
    ASSERT_EQ(login_to_KMS_i(&m, nullptr), 0) << m.ReplyMsg;
    struct Case {
        const char* option;
        std::string body;
    } cases[] = {
        {"status", "    STATUS:IDLE\r\n"},
        {"OP_COUNT", "    OP_COUNT:BLOCKS:0.000000\r\n"},
        {"amount", "    AMOUNT:BYTES:0.000000\r\n"},
        {"THROUGHPUT", "    THROUGHPUT:GB/H:0.000000\r\n"},
        {"FOO", "    FOO - invalid inquire option\r\n"},
        {"STAT", "    STAT - invalid inquire option\r\n"},
        {nullptr,
         "    STATUS:IDLE\r\n    OP_COUNT:BLOCKS:0.000000\r\n    AMOUNT:BYTES:0.000000\r\n"
         "    THROUGHPUT:GB/H:0.000000\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inquire(c.option), "213-KMS Inquire status begin\r\n" + c.body + "213 KMS Inquire status end\r\n")
            << (c.option ? c.option : "(none)");

    // Without option the lines also go to the inquiry log, one per line.
    const std::string log = dir.file("inquire.log");
    // The ini file is written only after the login, so the log setting is read again at inquiry
    // time.
    kltest::write_file(dir.file("vuza.ini"), "[VUZA_Inquire]\nInquire_Log=" + log + "\n");
    inquire(nullptr);
    // The log line drops the four-blank indent and uses LF instead of CRLF.
    EXPECT_EQ(kltest::read_file(log),
              "STATUS:IDLE\nOP_COUNT:BLOCKS:0.000000\nAMOUNT:BYTES:0.000000\nTHROUGHPUT:GB/H:0.000000\n");
}

TEST(DriveState, NamesAndUnknownCodes) {
    // Codes 0 to 6 have names; 7 and -1 give nullptr.
    EXPECT_STREQ(vuza_drive_state_name(0), "IDLE");
    EXPECT_STREQ(vuza_drive_state_name(6), "EXCLUSIVE_BUSY");
    EXPECT_EQ(vuza_drive_state_name(7), nullptr);
    EXPECT_EQ(vuza_drive_state_name(-1), nullptr);
}

}  // namespace
