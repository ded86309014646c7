// File-lock semaphores between threads and between real processes (fork).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/bounded.h"
#include "common/config.h"
#include "common/sema.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

SEMA make(const std::string& name, const char* caller) {
    SEMA r{};
    cm_copy_field(r.name, name);
    cm_copy_field(r.caller, caller);
    return r;
}

std::string me() { return std::to_string(getpid()) + ":" + std::to_string(gettid()); }

// A forked process running `body`; the two sides talk one character at a
// time. The child ends with body's result as exit status.
class Child {
public:
    struct Io {
        int in, out;
        void tell(char c) const { (void)!::write(out, &c, 1); }
        char wait_for() const {
            char c = 0;
            return ::read(in, &c, 1) == 1 ? c : 0;
        }
    };

    explicit Child(const std::function<int(const Io&)>& body, bool capture_stdout = false) {
        int down[2], up[2], outp[2];
        if (::pipe(down) || ::pipe(up) || ::pipe(outp)) std::abort();
        ::signal(SIGPIPE, SIG_IGN);  // talking to a child that was killed is no failure
        std::fflush(nullptr);        // no buffered parent output may be written twice
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::close(outp[0]);
            if (capture_stdout) ::dup2(outp[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);  // the library's "no log file" lines
            int rc = body(Io{down[0], up[1]});
            std::fflush(nullptr);
            ::_exit(rc);
        }
        ::close(down[0]);
        ::close(up[1]);
        ::close(outp[1]);
        to_ = down[1];
        from_ = up[0];
        out_ = outp[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(to_);
        ::close(from_);
        ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(char c) { (void)!::write(to_, &c, 1); }
    // The child's next character, 0 after 10 s or when it is gone.
    char recv() {
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return 0;
        char c = 0;
        return ::read(from_, &c, 1) == 1 ? c : 0;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // Exit status, or -1 when killed by a signal.
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Everything the child wrote to its standard output (after it ended).
    std::string output() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int to_ = -1, from_ = -1, out_ = -1;
};

// A private work directory "<tmp>/work/" as gv_rw_work of a private kl.ini,
// found through a private registry.
class SemaTest : public ::testing::Test {
protected:
    SemaTest() : reg_("KL_REGISTRY_ROOT", tmp_.file("reg")), redude_("REDUDE_INI", "") {
        kltest::write_file(tmp_.file("kl.ini"), "[Pathes]\ngv_rw_work=" + tmp_.file("work/") + "\n");
        ::mkdir(tmp_.file("work").c_str(), 0755);
        ::mkdir(sem_dir().c_str(), 0755);
        std::string ini = tmp_.file("kl.ini");
        EXPECT_TRUE(plat_reg_set(KL_INSTALL_KEY, "KL_INI", ini.data(), ini.size(), true));
    }
    std::string sem_dir() const { return tmp_.file("work/sem"); }
    std::string sem_file(const std::string& name) const { return sem_dir() + "/" + name + ".sem"; }

    kltest::TempDir tmp_;
    kltest::ScopedEnv reg_;
    kltest::ScopedEnv redude_;
};

}  // namespace

TEST_F(SemaTest, FileNamesFromTheWorkDirectory) {
    char path[4096];
    ASSERT_TRUE(cm_sema_path("PASS_PIPE", path, sizeof path));
    EXPECT_EQ(std::string(path), sem_file("PASS_PIPE"));
    ASSERT_TRUE(cm_sema_path("nightly.lock", path, sizeof path));
    EXPECT_EQ(std::string(path), sem_dir() + "/nightly.lock");
    EXPECT_FALSE(cm_sema_path("../escape", path, sizeof path));
    EXPECT_FALSE(cm_sema_path("", path, sizeof path));

    SEMA r = make("nightly.lock", "test");
    ASSERT_EQ(i_SEMA('+', &r), 0) << r.message;
    struct stat st;
    EXPECT_EQ(::stat((sem_dir() + "/nightly.lock").c_str(), &st), 0);
    EXPECT_NE(::stat((sem_dir() + "/nightly.lock.sem").c_str(), &st), 0);
    EXPECT_EQ(i_SEMA('-', &r), 0);

    EXPECT_EQ(i_SEMA('#', &r), 0);
    EXPECT_NE(::stat((sem_dir() + "/nightly.lock").c_str(), &st), 0);

    SEMA bad = make("a/b", "test");
    EXPECT_EQ(i_SEMA('+', &bad), 2);
    EXPECT_EQ(bad.handle, nullptr);
    SEMA r2 = make("x", "test");
    EXPECT_EQ(i_SEMA('x', &r2), 2);
    EXPECT_STREQ(r2.message, "invalid argument x");
}

TEST_F(SemaTest, InquiringAMissingFileIsFree) {
    SEMA r = make("nobody_made_this", "test");
    EXPECT_EQ(i_SEMA('?', &r), 0) << r.message;
    // Also when the directory itself is missing.
    std::filesystem::remove_all(sem_dir());
    EXPECT_EQ(i_SEMA('?', &r), 0) << r.message;
    SEMA a = make("nobody_made_this", "test");
    EXPECT_EQ(i_SEMA('+', &a), 2);  // an acquire cannot create the directory
    EXPECT_EQ(a.handle, nullptr);
}

TEST_F(SemaTest, HoldingThreadReacquiresAtOnceAndReleases) {
    SEMA r = make("PASS_PIPE", "a long caller text that a later holder must not inherit");
    ASSERT_EQ(i_SEMA('+', &r), 0) << r.message;
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(kltest::read_file(sem_file("PASS_PIPE")), " " + me() + " " + std::string(r.caller));

    EXPECT_EQ(i_SEMA('+', &r), 0);
    EXPECT_EQ(std::string(r.message).rfind("WARNING: I am already occupying semaphore PASS_PIPE: " + me(), 0), 0u)
        << r.message;
    SEMA other = make("PASS_PIPE", "second record");
    EXPECT_EQ(i_SEMA('*', &other), 0);
    EXPECT_EQ(other.handle, nullptr);
    EXPECT_NE(std::string(other.message).find("Note: Process is already occupying"), std::string::npos);

    SEMA q = make("PASS_PIPE", "asker");
    EXPECT_EQ(i_SEMA('?', &q), 1);
    EXPECT_EQ(std::string(q.message).rfind(me() + " a long caller", 0), 0u) << q.message;

    EXPECT_EQ(i_SEMA('-', &r), 0);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(i_SEMA('?', &q), 0);
    // The release cleared the holder text before it let go of the lock.
    EXPECT_EQ(std::string(q.message), "previous holding process ") << q.message;
    EXPECT_EQ(kltest::read_file(sem_file("PASS_PIPE")), "");

    // Releasing a record that holds nothing succeeds and says so.
    EXPECT_EQ(i_SEMA('-', &r), 0);
    EXPECT_STREQ(r.message, "Note: Sema [PASS_PIPE] was not occupied by this process.");

    // A shorter holder text replaces the longer one completely.
    SEMA s = make("PASS_PIPE", "short");
    ASSERT_EQ(i_SEMA('S', &s), 0);
    EXPECT_EQ(kltest::read_file(sem_file("PASS_PIPE")), " " + me() + " short");
    EXPECT_EQ(i_SEMA('R', &s), 0);
}

TEST_F(SemaTest, AnotherThreadOfTheProcessSeesItTaken) {
    SEMA r = make("shared", "main thread");
    ASSERT_EQ(i_SEMA('+', &r), 0);
    std::string holder = me();
    int result = -1;
    std::string message;
    std::thread t([&] {
        SEMA o = make("shared", "worker thread");
        result = i_SEMA('*', &o);
        message = o.message;
    });
    t.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(message.rfind(holder + " main thread", 0), 0u) << message;
    EXPECT_EQ(i_SEMA('-', &r), 0);
}

TEST_F(SemaTest, TryAcquireOfASemaphoreHeldByAnotherProcess) {
    Child holder([](const Child::Io& io) {
        SEMA r = make("PASS_PIPE", "child job");
        if (i_SEMA('+', &r) != 0) return 10;
        io.tell('h');
        io.wait_for();
        return 0;
    });
    ASSERT_EQ(holder.recv(), 'h');
    std::string who = std::to_string(holder.pid()) + ":" + std::to_string(holder.pid()) + " child job";

    SEMA r = make("PASS_PIPE", "parent");
    EXPECT_EQ(i_SEMA('*', &r), 2);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_NE(std::string(r.message).find(who), std::string::npos) << r.message;

    EXPECT_EQ(i_SEMA('-', &r), 0);
    EXPECT_EQ(std::string(r.message), "Now process " + who + " is holding semaphore PASS_PIPE");

    SEMA q = make("PASS_PIPE", "asker");
    EXPECT_EQ(i_SEMA('?', &q), 1);

    holder.send('x');
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(i_SEMA('?', &q), 0);
    EXPECT_EQ(i_SEMA('*', &r), 0) << r.message;
    EXPECT_NE(r.handle, nullptr);
    EXPECT_EQ(i_SEMA('-', &r), 0);
}

// '+' waits for a holder in another process, whether it releases or dies.
TEST_F(SemaTest, WaitingAcquireGetsItWhenTheHolderLetsGo) {
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "holder dies" : "holder releases");
        Child holder([](const Child::Io& io) {
            SEMA r = make("queue", "holder");
            if (i_SEMA('+', &r) != 0) return 10;
            io.tell('h');
            if (io.wait_for() == 'r') {
                i_SEMA('-', &r);
                io.tell('d');
                io.wait_for();
            }
            return 0;
        });
        ASSERT_EQ(holder.recv(), 'h');

        std::atomic<int> result{-1};
        std::string waiter_id;
        SEMA mine = make("queue", "waiter");
        std::thread t([&] {
            waiter_id = me();
            result = i_SEMA('+', &mine);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(result.load(), -1) << "acquired while another process held it";
        if (dies) {
            holder.kill();
        } else {
            holder.send('r');
            EXPECT_EQ(holder.recv(), 'd');
        }
        t.join();
        EXPECT_EQ(result.load(), 0) << mine.message;
        EXPECT_NE(mine.handle, nullptr);
        EXPECT_EQ(kltest::read_file(sem_dir() + "/queue.sem"), " " + waiter_id + " waiter");
        EXPECT_EQ(i_SEMA('-', &mine), 0);
        holder.send('x');
        holder.wait();
    }
}

TEST_F(SemaTest, SingleInstanceOfAProgram) {
    SEMA r = make("single", "parent");
    ASSERT_EQ(i_SEMA('+', &r), 0);
    {
        Child second(
            [](const Child::Io&) {
                AVOID_MULTI_PROCESS("single");
                return 0;
            },
            true);
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.output(), "STATUS=ERROR MSG=Semaphore single is yet occupied: " + me() + " parent\n");
    }
    ASSERT_EQ(i_SEMA('-', &r), 0);

    Child first([](const Child::Io& io) {
        AVOID_MULTI_PROCESS("single");
        io.tell('h');
        io.wait_for();
        return 0;
    });
    ASSERT_EQ(first.recv(), 'h');
    char text[64];
    EXPECT_EQ(i_GET_LOCK_FOR_PROCESS('?', "single", text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind("MUTEX single is yet occupied: " + std::to_string(first.pid()), 0), 0u) << text;
    first.send('x');
    EXPECT_EQ(first.wait(), 0);

    EXPECT_EQ(i_GET_LOCK_FOR_PROCESS('?', "single", text, sizeof text), 1);
    EXPECT_STREQ(text, "got and released lock for single");
    EXPECT_EQ(i_GET_LOCK_FOR_PROCESS('+', "single", text, 12), 1);
    EXPECT_STREQ(text, "got exclusi");  // cut to the buffer
    Child late([](const Child::Io&) {
        char t[128];
        return i_GET_LOCK_FOR_PROCESS('+', "single", t, sizeof t) == 0 ? 0 : 1;
    });
    EXPECT_EQ(late.wait(), 0);
}

// Two processes take and release one semaphore in a tight loop around a short
// critical section; a counter in shared memory catches any overlap. A holder
// that decided from its own stale text in the file that it "already held" the
// semaphore would enter without the lock.
TEST_F(SemaTest, TwoProcessesNeverHoldItTogether) {
    const char* env = std::getenv("KL_TEST_SEMA_SECONDS");
    const int seconds = env && *env ? std::atoi(env) : 20;
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> rounds;
        std::atomic<int> failures;
    };
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Shared* shared = new (mem) Shared{};
    auto body = [shared, seconds](const Child::Io&) {
        SEMA r = make("PASS_PIPE", "loop");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (i_SEMA('+', &r) != 0) {
                shared->failures++;
                continue;
            }
            if (shared->inside.fetch_add(1) != 0) shared->overlaps++;
            ::usleep(500);
            shared->inside.fetch_sub(1);
            shared->rounds++;
            i_SEMA('-', &r);
        }
        return 0;
    };
    Child a(body), b(body);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(shared->overlaps.load(), 0) << "in " << shared->rounds.load() << " rounds";
    EXPECT_EQ(shared->failures.load(), 0);
    EXPECT_GT(shared->rounds.load(), 100);
    ::munmap(mem, sizeof(Shared));
}

// '#' never removes the file of a held semaphore: the holder's lock would go
// on protecting a file nobody else can open, and the next '+' would create a
// second holder. Refused while held (in another process or by this thread),
// removed once free.
TEST_F(SemaTest, RemoveIsRefusedWhileHeld) {
    Child holder([](const Child::Io& io) {
        SEMA r = make("PASS_PIPE", "child job");
        if (i_SEMA('+', &r) != 0) return 10;
        io.tell('h');
        io.wait_for();
        i_SEMA('-', &r);
        io.tell('r');
        io.wait_for();
        return 0;
    });
    ASSERT_EQ(holder.recv(), 'h');
    std::string who = std::to_string(holder.pid()) + ":" + std::to_string(holder.pid()) + " child job";
    SEMA r = make("PASS_PIPE", "remover");
    EXPECT_EQ(i_SEMA('#', &r), 2);
    EXPECT_EQ(std::string(r.message), "semaphore PASS_PIPE is held by " + who + ": not removed");
    struct stat st;
    EXPECT_EQ(::stat(sem_file("PASS_PIPE").c_str(), &st), 0);
    // Nobody else got in through a fresh file.
    EXPECT_EQ(i_SEMA('*', &r), 2);

    holder.send('x');
    ASSERT_EQ(holder.recv(), 'r');
    EXPECT_EQ(i_SEMA('#', &r), 0) << r.message;
    EXPECT_NE(::stat(sem_file("PASS_PIPE").c_str(), &st), 0);
    holder.send('x');
    EXPECT_EQ(holder.wait(), 0);

    SEMA mine = make("own", "me");
    ASSERT_EQ(i_SEMA('+', &mine), 0);
    SEMA other = make("own", "remover");
    EXPECT_EQ(i_SEMA('#', &other), 2);
    EXPECT_THAT(std::string(other.message), ::testing::HasSubstr(me() + " me: not removed"));
    EXPECT_EQ(i_SEMA('-', &mine), 0);
    EXPECT_EQ(i_SEMA('#', &other), 0);
    // Removing what is not there is no failure.
    EXPECT_EQ(i_SEMA('#', &other), 0);
}

// A waiter that gets the lock of a file removed meanwhile takes the new file
// instead, so that it and a later holder never hold it together.
TEST_F(SemaTest, WaiterOfARemovedFileTakesTheNewOne) {
    SEMA first = make("queue", "first");
    ASSERT_EQ(i_SEMA('+', &first), 0);
    std::atomic<int> result{-1};
    SEMA waiter = make("queue", "waiter");
    std::thread t([&] { result = i_SEMA('+', &waiter); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The holder lets go and, in one go, the file is removed by a '#' that
    // now gets the lock (the waiter may win the race as well; both are fine).
    EXPECT_EQ(i_SEMA('-', &first), 0);
    SEMA remover = make("queue", "remover");
    int removed = i_SEMA('#', &remover);
    t.join();
    ASSERT_EQ(result.load(), 0) << waiter.message;
    struct stat st;
    ASSERT_EQ(::stat(sem_file("queue").c_str(), &st), 0) << "the waiter holds a file nobody can see";
    SEMA late = make("queue", "late");
    EXPECT_EQ(i_SEMA('*', &late), 2) << "two holders after " << (removed == 0 ? "a removal" : "a refused removal");
    EXPECT_EQ(i_SEMA('-', &waiter), 0);
}

// A semaphore that cannot be used is not "yet occupied".
TEST_F(SemaTest, SingleInstanceWithoutItsFolderSaysWhy) {
    std::filesystem::remove_all(sem_dir());
    Child c(
        [](const Child::Io&) {
            AVOID_MULTI_PROCESS("single");
            return 0;
        },
        true);
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.output(), "STATUS=ERROR MSG=Semaphore single cannot be used: " + sem_file("single") +
                              ": No such file or directory\n");
    char text[256];
    EXPECT_EQ(i_GET_LOCK_FOR_PROCESS('+', "single", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), "MUTEX single cannot be used: " + sem_file("single") + ": No such file or directory");
}
