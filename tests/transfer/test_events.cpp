// Abort signalling: the sender against hand-made semaphores, and the
// listener in forked "workers" whose main thread receives like a session
// does, so that a real abort can end a real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "support/test_support.h"
#include "transfer/events.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string sem_file(int action, int pid) {
    return "/dev/shm/sem.EventObject" + std::to_string(action) + "_" + std::to_string(pid);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A semaphore made by hand under a worker's name; removed at the end.
class RawEvent {
public:
    RawEvent(int action, int pid, unsigned value = 0) {
        EventObjectName(action, pid, name_, sizeof name_);
        sem_unlink(name_);
        s_ = sem_open(name_, O_CREAT | O_EXCL, 0600, value);
    }
    ~RawEvent() {
        if (s_ != SEM_FAILED) sem_close(s_);
        sem_unlink(name_);
    }
    RawEvent(const RawEvent&) = delete;
    RawEvent& operator=(const RawEvent&) = delete;
    bool ok() const { return s_ != SEM_FAILED; }
    int value() const {
        int v = -1;
        sem_getvalue(s_, &v);
        return v;
    }

private:
    char name_[EVENT_OBJECT_NAME_SIZE];
    sem_t* s_;
};

// The value of the semaphore a worker listens on, or -1 when there is none.
int event_value(int action, int pid) {
    char name[EVENT_OBJECT_NAME_SIZE];
    EventObjectName(action, pid, name, sizeof name);
    sem_t* s = sem_open(name, 0);
    if (s == SEM_FAILED) return -1;
    int v = -1;
    sem_getvalue(s, &v);
    sem_close(s);
    return v;
}

// Bytes readable from fd within ms (empty when none arrive).
std::string read_some(int fd, int ms) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        ms = 0;
    }
    return out;
}

// Everything until end of data; "<timeout>" appended when it does not come.
std::string read_to_eof(int fd, int ms = 10000) {
    std::string out;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return out + "<timeout>";
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// What the main thread of a child worker does once the listener runs.
enum class MainLoop {
    // Receives from the data connection (the control connection when there
    // is none) into a file, like a transfer or the command loop; when the
    // connection ends it reports 'E' and then beats like Heartbeat.
    Receive,
    // Reports 'h' every 10 ms.
    Heartbeat,
    // Writes log lines without a pause into a log opened in log_dir, so
    // that it is most likely stopped while it holds the log lock.
    LogNonstop,
};

struct ChildOptions {
    std::vector<int> actions{VUZA_ACTION_ABORT};
    bool data = false;
    bool eom = false;
    MainLoop loop = MainLoop::Receive;
    void (*before_exit)(void*) = nullptr;
    std::vector<std::pair<std::string, std::string>> env;
    // Leaves a posted semaphore of mode 0666 under the child's name first,
    // as a killed process with the same id would.
    bool stale_event = false;
    // Log directory of MainLoop::LogNonstop.
    std::string log_dir;
};

[[noreturn]] void beat(int status) {
    for (;;) {
        if (write(status, "h", 1) < 0) _exit(1);
        usleep(10000);
    }
}

// A forked worker with a listener. Its stderr (the log, as no log file is
// open) goes to err_file, its event log to event_file.
class ChildWorker {
public:
    explicit ChildWorker(const kltest::TempDir& dir)
        : file(dir.file("partial.dat")), err_file(dir.file("child.err")), event_file(dir.file("events.log")) {}

    ~ChildWorker() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            for (int a : actions_) RemoveEventObject(a, pid);
        }
        for (int fd : {control, data, status})
            if (fd >= 0) close(fd);
        if (rec) munmap(rec, sizeof *rec);
    }
    ChildWorker(const ChildWorker&) = delete;
    ChildWorker& operator=(const ChildWorker&) = delete;

    // Starts the child and waits for its listener; false when it failed.
    bool start(const ChildOptions& o) {
        actions_ = o.actions;
        void* m = mmap(nullptr, sizeof *rec, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        rec = static_cast<VUZA_THREAD_INFO*>(m);
        int ctl[2], dat[2] = {-1, -1}, st[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ctl) != 0 || pipe(st) != 0) return false;
        if (o.data && socketpair(AF_UNIX, SOCK_STREAM, 0, dat) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) run_child(o, ctl[1], dat[1], st[1]);
        close(ctl[1]);
        close(st[1]);
        if (o.data) close(dat[1]);
        control = ctl[0];
        data = dat[0];
        status = st[0];
        pollfd p{status, POLLIN, 0};
        char first = 0;
        return poll(&p, 1, 10000) == 1 && read(status, &first, 1) == 1 && first == 'R';
    }

    // The exit status when the child ended within ms, else -1.
    int wait_exit(int ms = 10000) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -pid;  // reaped: nothing left to kill
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // True when the main thread stopped beating within ms.
    bool beats_stop(int ms = 5000) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until)
            if (read_some(status, 300).empty()) return true;
        return false;
    }

    std::string log() const { return kltest::read_file(err_file); }

    pid_t pid = -1;
    int control = -1;                 // the client's end of the control connection
    int data = -1;                    // the client's end of the data connection, -1 when none
    int status = -1;                  // reports of the child's main thread
    VUZA_THREAD_INFO* rec = nullptr;  // the child's connection record, shared
    const std::string file, err_file, event_file;

private:
    [[noreturn]] void run_child(const ChildOptions& o, int ctl, int dat, int st) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
        setenv("KL_EVENT_LOG_FILE", event_file.c_str(), 1);
        for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
        LogResetForTest();
        if (o.stale_event) {
            char name[EVENT_OBJECT_NAME_SIZE];
            EventObjectName(VUZA_ACTION_ABORT, getpid(), name, sizeof name);
            umask(0);
            sem_t* s = sem_open(name, O_CREAT, 0666, 1);
            if (s == SEM_FAILED) _exit(4);
            sem_close(s);
        }
        rec->pid = getpid();
        rec->control_socket = ctl;
        rec->data_socket = o.data ? dat : 0;
        rec->eom_responsible = o.eom ? 1 : 0;
        rec->kms_transfer_state = 1;
        cm_copy_field(rec->command, "STOR");
        cm_copy_field(rec->user, "backup");
        cm_copy_field(rec->client_name, "client.example");
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<int> actions = o.actions;
        actions.push_back(0);
        WaitSignalHooks hooks;
        hooks.before_exit = o.before_exit;
        if (CreateWaitSignalThread(actions.data(), rec, &hooks) != 1) {
            (void)!write(st, "F", 1);
            _exit(3);
        }
        if (o.loop == MainLoop::LogNonstop) {
            const std::string ini = o.log_dir + "/vuza.ini";
            kltest::write_file(ini, "[VUZA_Logging]\nLog_Directory=" + o.log_dir + "\nLog_Levels=3\nLog_Size=1\n");
            setenv("KL_VUZA_INI", ini.c_str(), 1);
            char err[512];
            if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) _exit(6);
            (void)!write(st, "R", 1);
            for (long i = 0;; ++i) LogPrintf("main thread busy %ld", i);
        }
        (void)!write(st, "R", 1);
        if (o.loop == MainLoop::Heartbeat) beat(st);
        int from = o.data ? dat : ctl;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (write(out, buf, static_cast<size_t>(n)) != n) _exit(5);
        }
        (void)!write(st, "E", 1);
        beat(st);
    }

    std::vector<int> actions_;
};

class EventsTest : public ::testing::Test {
protected:
    // The sender's diagnostics would go to stderr: keep the output readable.
    void SetUp() override {
        LogResetForTest();
        EqualizeLogVars(-1, 0, false);
    }
    void TearDown() override { LogResetForTest(); }

    kltest::TempDir dir;
    kltest::ScopedEnv fast_reply{"KL_WAIT_SIGNAL_REPLY_MS", "50"};
};

// ----------------------------------------------------------------- sender

TEST_F(EventsTest, SendSignalRefusesArgumentsOutOfRangeWithoutPosting) {
    const int me = getpid();
    RawEvent ev(VUZA_ACTION_ABORT, me);
    ASSERT_TRUE(ev.ok());
    struct Case {
        int action, pid, timeout;
    } cases[] = {{0, me, 60}, {-2, me, 60}, {2, 0, 60}, {2, -1, 60}, {2, me, 0}, {2, me, 3601}, {2, me, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.action << "," << c.pid << "," << c.timeout);
        EXPECT_EQ(SendSignal(c.action, c.pid, c.timeout), SEND_SIGNAL_INVALID);
        EXPECT_EQ(ev.value(), 0);
    }
}

TEST_F(EventsTest, SendSignalToProcessWithoutListenerReturns2AndCreatesNothing) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    RemoveEventObject(VUZA_ACTION_ABORT, gone);
    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, gone, 5), SEND_SIGNAL_CANNOT_OPEN);
    EXPECT_FALSE(file_exists(sem_file(VUZA_ACTION_ABORT, gone)));
}

// A worker whose wait thread is gone: the sender's own test consumes each
// post, posts again, and gives up after `timeout` attempts.
TEST_F(EventsTest, SendSignalNobodyConsumesGivesUpWith4AndLeavesItPosted) {
    kltest::ScopedEnv no_sleep("KL_WAIT_SIGNAL_REPLY_MS", "0");
    for (int timeout : {1, 3, SEND_SIGNAL_MAX_TIMEOUT}) {
        SCOPED_TRACE(timeout);
        RawEvent ev(9, getpid());
        ASSERT_TRUE(ev.ok());
        EXPECT_EQ(SendSignal(9, getpid(), timeout), SEND_SIGNAL_NO_REPLY);
        EXPECT_EQ(ev.value(), 1);
    }
}

// ------------------------------------------------------ listener set-up

TEST_F(EventsTest, CreateRefusesBadActionListsAndLeavesNothing) {
    VUZA_THREAD_INFO rec{};
    const std::vector<std::vector<int>> lists = {
        {0}, {3, 2, 0}, {2, 2, 0}, {-1, 0}, {2, -4, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(testing::PrintToString(list));
        EXPECT_EQ(CreateWaitSignalThread(list.data(), &rec, nullptr), 0);
        for (int a : list)
            if (a > 0) {
                EXPECT_FALSE(file_exists(sem_file(a, getpid())));
            }
    }
    EXPECT_EQ(CreateWaitSignalThread(nullptr, &rec, nullptr), 0);
    const int abort_only[] = {VUZA_ACTION_ABORT, 0};
    EXPECT_EQ(CreateWaitSignalThread(abort_only, nullptr, nullptr), 0);
    EXPECT_FALSE(file_exists(sem_file(VUZA_ACTION_ABORT, getpid())));
}

// Nothing posts to this process, so its thread is never stopped here.
TEST_F(EventsTest, CreateMakesOwnerOnlySemaphoresAndCloseRemovesThem) {
    VUZA_THREAD_INFO rec{};
    const int actions[] = {2, 7, 0};
    ASSERT_EQ(CreateWaitSignalThread(actions, &rec, nullptr), 1);
    for (int a : {2, 7}) {
        struct stat st;
        ASSERT_EQ(stat(sem_file(a, getpid()).c_str(), &st), 0) << a;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << a;
        EXPECT_EQ(st.st_uid, geteuid()) << a;
    }
    EXPECT_EQ(CreateWaitSignalThread(actions, &rec, nullptr), 0) << "one listener per process";
    CloseWaitSignalThread();
    for (int a : {2, 7}) EXPECT_FALSE(file_exists(sem_file(a, getpid()))) << a;
    CloseWaitSignalThread();  // no listener: nothing to do

    const int again[] = {VUZA_ACTION_ABORT, 0};
    ASSERT_EQ(CreateWaitSignalThread(again, &rec, nullptr), 1);
    CloseWaitSignalThread();
    EXPECT_FALSE(file_exists(sem_file(VUZA_ACTION_ABORT, getpid())));
}

// A killed worker leaves its semaphore behind; a later process with the same
// id must neither inherit its access rights nor act on a post left in it.
TEST_F(EventsTest, StaleSemaphoreOfSamePidIsReplaced) {
    ChildWorker w(dir);
    ChildOptions o;
    o.stale_event = true;
    o.loop = MainLoop::Heartbeat;
    ASSERT_TRUE(w.start(o));
    EXPECT_FALSE(w.beats_stop(600)) << w.log();
    EXPECT_TRUE(w.running());
    struct stat st;
    ASSERT_EQ(stat(sem_file(VUZA_ACTION_ABORT, w.pid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(event_value(VUZA_ACTION_ABORT, w.pid), 0);
    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, w.pid, 10), SEND_SIGNAL_OK);
    EXPECT_EQ(w.wait_exit(), 0);
}

// ------------------------------------------------------------- the abort

TEST_F(EventsTest, AbortEndsWorkerAfterStoppingItsMainThread) {
    struct Case {
        const char* name;
        bool data;
        const char* data_line;
    } cases[] = {
        {"idle, no data connection", false, "PerformAction:: DATA connection already closed"},
        {"in the middle of a transfer", true, "PerformAction:: Closing DATA connection..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kltest::TempDir d;
        ChildWorker w(d);
        ChildOptions o;
        o.data = c.data;
        ASSERT_TRUE(w.start(o));
        const int pid = w.pid;
        long written = 0;
        if (c.data) {
            std::string block(65536, 'x');
            ASSERT_EQ(send(w.data, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
            auto until = Clock::now() + std::chrono::seconds(10);
            while (file_size(w.file) < 65536 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            written = file_size(w.file);
            ASSERT_EQ(written, 65536);
        }

        EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, pid, 10), SEND_SIGNAL_OK);
        EXPECT_EQ(read_to_eof(w.control), VUZA_ABORT_MESSAGE);
        if (c.data) {
            EXPECT_EQ(read_to_eof(w.data), "");
        }
        EXPECT_EQ(w.wait_exit(), 0);

        // Stopped before its sockets closed, the main thread never saw them
        // end, so it never took a closed connection for a finished transfer.
        EXPECT_EQ(read_some(w.status, 0), "");
        EXPECT_EQ(file_size(w.file), written);
        EXPECT_STREQ(w.rec->command, "EXIT");
        EXPECT_EQ(w.rec->pid, 0);
        EXPECT_STREQ(w.rec->user, "");
        EXPECT_STREQ(w.rec->client_name, "");
        EXPECT_EQ(w.rec->control_socket, 0);
        EXPECT_EQ(w.rec->data_socket, 0);
        EXPECT_EQ(w.rec->kms_transfer_state, 0);
        EXPECT_FALSE(file_exists(sem_file(VUZA_ACTION_ABORT, pid)));
        EXPECT_NE(kltest::read_file(w.event_file).find("2005 520 Operation aborted by Redude Server."),
                  std::string::npos);
        const std::string log = w.log();
        for (const char* line : {"PerformAction: Terminating main thread successful.", c.data_line,
                                 "PerformAction:: Abort message sent to control connection successfuly.",
                                 "PerformAction:: Cleaning variables ...", "call cm_syslog [520 Operation aborted"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(EventsTest, EomResponsibleWorkerClosesBothConnectionsAndKeepsRunning) {
    ChildWorker w(dir);
    ChildOptions o;
    o.data = true;
    o.eom = true;
    ASSERT_TRUE(w.start(o));
    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, w.pid, 10), SEND_SIGNAL_OK);
    EXPECT_EQ(read_to_eof(w.control), VUZA_ABORT_MESSAGE);
    EXPECT_EQ(read_to_eof(w.data), "");

    // The main thread ran on, saw its connection end, and is still beating.
    std::string seen = read_some(w.status, 2000);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], 'E');
    EXPECT_FALSE(w.beats_stop(600));
    EXPECT_TRUE(w.running());
    EXPECT_EQ(w.rec->pid, w.pid);
    EXPECT_STREQ(w.rec->command, "STOR");
    EXPECT_EQ(w.rec->control_socket, 0);
    EXPECT_EQ(w.rec->data_socket, 0);
    EXPECT_EQ(w.rec->kms_transfer_state, 0);

    // Still listening; a second abort finds nothing left to close.
    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, w.pid, 10), SEND_SIGNAL_OK);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (w.log().find("CONTROL connection already closed") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = w.log();
    EXPECT_NE(log.find("EOM responcible process - do not exit till EOM finished"), std::string::npos) << log;
    EXPECT_NE(log.find("PerformAction:: DATA connection already closed"), std::string::npos) << log;
    EXPECT_TRUE(w.running());
}

// Any other action stops the main thread and nothing else; with two actions
// the listener polls.
TEST_F(EventsTest, OtherActionOnlyStopsMainThread) {
    ChildWorker w(dir);
    ChildOptions o;
    o.actions = {VUZA_ACTION_ABORT, 3};
    o.loop = MainLoop::Heartbeat;
    o.env = {{"KL_WAIT_SIGNAL_POLL_MS", "5"}};
    ASSERT_TRUE(w.start(o));
    EXPECT_FALSE(w.beats_stop(300));
    EXPECT_EQ(SendSignal(3, w.pid, 10), SEND_SIGNAL_OK);
    EXPECT_TRUE(w.beats_stop());
    EXPECT_TRUE(w.running());
    EXPECT_EQ(read_some(w.control, 200), "") << "no reply on the control connection";
    EXPECT_STREQ(w.rec->command, "STOR");

    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, w.pid, 10), SEND_SIGNAL_OK);
    EXPECT_EQ(read_to_eof(w.control), VUZA_ABORT_MESSAGE);
    EXPECT_EQ(w.wait_exit(), 0);
}

void block_forever(void*) {
    for (;;) pause();
}

// The main thread may be stopped holding a lock the ending needs (here: a
// hook that never returns); the process still ends, with 0.
TEST_F(EventsTest, AbortEndsProcessEvenWhenTheEndingHangs) {
    ChildWorker w(dir);
    ChildOptions o;
    o.before_exit = block_forever;
    o.env = {{"KL_WAIT_ABORT_EXIT_MS", "300"}};
    ASSERT_TRUE(w.start(o));
    const int pid = w.pid;
    EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, pid, 10), SEND_SIGNAL_OK);
    EXPECT_EQ(read_to_eof(w.control), VUZA_ABORT_MESSAGE);
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_STREQ(w.rec->command, "EXIT");
    EXPECT_FALSE(file_exists(sem_file(VUZA_ACTION_ABORT, pid)));
}

// A main thread stopped inside a log call holds the log lock for good: the
// event entry is written all the same, the log is closed under its name and
// the process ends at once, not by the exit watchdog. Where the main thread
// stops is up to chance (about every other round inside the lock), hence
// several rounds; a tiny log size makes it stop inside a rotation often too.
TEST_F(EventsTest, AbortOfMainThreadStoppedInsideTheLogIsRecorded) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        kltest::TempDir d;
        ChildWorker w(d);
        ChildOptions o;
        o.loop = MainLoop::LogNonstop;
        o.log_dir = d.path();
        o.env = {{"KL_WAIT_ABORT_EXIT_MS", "20000"}, {"KL_WAIT_ABORT_LOG_LOCK_MS", "200"}};
        ASSERT_TRUE(w.start(o));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        EXPECT_EQ(SendSignal(VUZA_ACTION_ABORT, w.pid, 10), SEND_SIGNAL_OK);
        EXPECT_EQ(read_to_eof(w.control), VUZA_ABORT_MESSAGE);
        EXPECT_EQ(w.wait_exit(15000), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_NE(kltest::read_file(w.event_file).find("2005 520 Operation aborted by Redude Server."),
                  std::string::npos);
        bool closed = false;
        for (const auto& e : std::filesystem::directory_iterator(d.path()))
            if (e.path().extension() == ".log" &&
                kltest::read_file(e.path().string()).find("CloseLog:") != std::string::npos)
                closed = true;
        EXPECT_TRUE(closed);
    }
}

}  // namespace
