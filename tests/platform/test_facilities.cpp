// The Linux facilities behind the platform interface: error texts, byte
// locks, process start, free space, open-beneath and named events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"

using kltest::TempDir;

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

TEST(ErrorText, KnownUnknownAndCut) {
    char buf[128];
    EXPECT_STREQ("No such file or directory", plat_strerror(ENOENT, buf, sizeof buf));
    EXPECT_STREQ("Unknown error 99999", plat_strerror(99999, buf, sizeof buf));
    char small[6];
    EXPECT_STREQ("No su", plat_strerror(ENOENT, small, sizeof small));
}

// Locks belong to the open file: a second open of the same file, in the same
// thread, sees the first one's lock.
TEST(ByteLocks, BelongToTheOpenFile) {
    TempDir dir;
    std::string f = dir.file("lock");
    kltest::write_file(f, "x");
    Fd a(::open(f.c_str(), O_RDWR | O_CLOEXEC)), b(::open(f.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(0, plat_lock(a.get(), 0, 1, true, 0));
    EXPECT_EQ(EAGAIN, plat_lock(b.get(), 0, 1, true, 0));
    EXPECT_EQ(0, plat_lock(b.get(), 1, 1, true, 0));  // another byte is free
    bool held = false;
    ASSERT_EQ(0, plat_lock_test(b.get(), 0, 1, true, &held));
    EXPECT_TRUE(held);
    ASSERT_EQ(0, plat_lock_test(a.get(), 0, 1, true, &held));
    EXPECT_FALSE(held);  // its own lock is no conflict

    // A bounded wait gives up after about its time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EAGAIN, plat_lock(b.get(), 0, 1, true, 150));
    EXPECT_GE(elapsed_ms(start), 140);

    // A waiter gets it when the holder unlocks or closes.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a.close();
    });
    EXPECT_EQ(0, plat_lock(b.get(), 0, 1, true, -1));
    t.join();

    // Shared locks go together, and keep an exclusive one out.
    Fd c(::open(f.c_str(), O_RDONLY | O_CLOEXEC)), d(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(0, plat_unlock(b.get(), 0, 0));
    EXPECT_EQ(0, plat_lock(c.get(), 0, 0, false, 0));
    EXPECT_EQ(0, plat_lock(d.get(), 0, 0, false, 0));
    EXPECT_EQ(EAGAIN, plat_lock(b.get(), 5, 1, true, 0));
    EXPECT_EQ(EBADF, plat_lock(c.get(), 0, 1, true, 0));  // exclusive needs a writer
}

TEST(Spawn, ExitCodesAndStartFailures) {
    struct Case {
        const char* const argv[4];
        int rc;
        int code;
    } cases[] = {
        {{"true", nullptr}, 0, 0},
        {{"sh", "-c", "exit 7", nullptr}, 0, 7},
        {{"sh", "-c", "kill -9 $$", nullptr}, 0, 128 + 9},
        {{"/nonexistent/program", nullptr}, ENOENT, -1},
        {{"", nullptr}, EINVAL, -1},
    };
    for (const Case& c : cases) {
        PlatSpawn start;
        start.argv = c.argv;
        int code = -1, pid = -1;
        EXPECT_EQ(c.rc, plat_run(start, &code, &pid)) << c.argv[0];
        EXPECT_EQ(c.code, code) << c.argv[0];
        EXPECT_EQ(c.rc == 0, pid > 0) << c.argv[0];
    }
    PlatSpawn none;
    EXPECT_EQ(EINVAL, plat_spawn(none, nullptr));
}

// Standard streams are set even when the descriptors given are themselves
// standard ones in another place, and close_others leaves only those.
TEST(Spawn, RedirectsAndClosesOthers) {
    TempDir dir;
    std::string out = dir.file("out");
    Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd extra(::open("/dev/null", O_RDONLY));  // inheritable
    std::string probe = "ls /proc/self/fd; echo err >&2";
    const char* argv[] = {"sh", "-c", probe.c_str(), nullptr};
    PlatSpawn start;
    start.argv = argv;
    start.out = file.get();
    start.err = file.get();
    start.close_others = true;
    int code = -1;
    ASSERT_EQ(0, plat_run(start, &code, nullptr));
    EXPECT_EQ(0, code);
    std::string text = kltest::read_file(out);
    EXPECT_NE(text.find("err"), std::string::npos) << text;
    std::string line = "\n";  // appended piecewise: GCC 12 warns falsely on the chained form
    line += std::to_string(extra.get());
    line += '\n';
    EXPECT_EQ(text.find(line), std::string::npos) << text;

    // Standard output handed over as descriptor 0 of this process: a child
    // whose stdin and stdout are swapped still gets each where it belongs.
    int saved_in = ::dup(0);
    ASSERT_EQ(0, ::dup2(file.get(), 0) < 0 ? -1 : 0);
    kltest::write_file(dir.file("in"), "through the swap\n");
    Fd src(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
    const char* cat[] = {"cat", nullptr};
    PlatSpawn swap;
    swap.argv = cat;
    swap.in = src.get();
    swap.out = 0;
    ::ftruncate(file.get(), 0);
    ::lseek(file.get(), 0, SEEK_SET);
    int rc = plat_run(swap, &code, nullptr);
    ::dup2(saved_in, 0);
    ::close(saved_in);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, code);
    EXPECT_EQ("through the swap\n", kltest::read_file(out));
}

TEST(Spawn, CaptureReadsWhileTheProgramRuns) {
    char out[64];
    size_t len = 0;
    int code = -1;
    bool timed_out = true;
    const char* hello[] = {"sh", "-c", "printf 'message=ok'; exit 3", nullptr};
    ASSERT_EQ(0, plat_run_capture(hello, out, sizeof out, &len, &code, -1, &timed_out));
    EXPECT_STREQ("message=ok", out);
    EXPECT_EQ(10u, len);
    EXPECT_EQ(3, code);
    EXPECT_FALSE(timed_out);

    // More than fits: the rest is refused, the program is not left blocked.
    const char* flood[] = {"sh", "-c", "yes | head -c 10000000", nullptr};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, plat_run_capture(flood, out, sizeof out, &len, &code, -1, nullptr));
    EXPECT_EQ(sizeof out - 1, len);
    EXPECT_EQ(0, std::strncmp(out, "y\ny\ny\n", 6)) << out;
    EXPECT_LT(elapsed_ms(start), 10000);

    // A program that hangs is killed at the limit.
    const char* hang[] = {"sleep", "30", nullptr};
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, plat_run_capture(hang, out, sizeof out, &len, &code, 200, &timed_out));
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(128 + 9, code);
    EXPECT_LT(elapsed_ms(start), 5000);

    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(ENOENT, plat_run_capture(missing, out, sizeof out, &len, &code, -1, nullptr));
    EXPECT_EQ(0u, len);
}

TEST(FileSystem, SpaceOfAVolume) {
    PlatSpace s;
    ASSERT_EQ(0, plat_fs_space("/tmp", &s));
    EXPECT_GT(s.total, 0);
    EXPECT_GE(s.total, s.free);
    EXPECT_GE(s.free, s.avail);
    EXPECT_EQ(ENOENT, plat_fs_space("/nonexistent/dir", &s));
    EXPECT_EQ(EINVAL, plat_fs_space(nullptr, &s));
}

// Nothing outside the directory can be reached, whatever the name.
TEST(FileSystem, OpenBeneath) {
    TempDir dir;
    kltest::write_file(dir.file("base/in/file"), "inside");
    kltest::write_file(dir.file("outside"), "secret");
    std::filesystem::create_symlink(dir.file("outside"), dir.file("base/link_out"));
    std::filesystem::create_symlink("in/file", dir.file("base/link_in"));
    Fd base(::open(dir.file("base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Case {
        const char* rel;
        int err;  // 0: opens
    } cases[] = {
        {"in/file", 0},      {"link_in", 0},         {"in/../in/file", 0},   {"../outside", EXDEV},
        {"link_out", EXDEV}, {"/etc/passwd", EXDEV}, {"in/missing", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        int fd = plat_open_beneath(base.get(), c.rel, O_RDONLY, 0);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.rel << ": " << std::strerror(errno);
            if (fd >= 0) {
                EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.rel;
                ::close(fd);
            }
        } else {
            EXPECT_EQ(-1, fd) << c.rel;
            EXPECT_EQ(c.err, errno) << c.rel;
        }
    }
    int fd = plat_open_beneath(base.get(), "in/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("base/in/new").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EXPECT_EQ(0, plat_fsync_dir(dir.path().c_str()));
    EXPECT_EQ(0, plat_fsync_parent(dir.file("base/in/new").c_str()));
    EXPECT_EQ(ENOENT, plat_fsync_dir(dir.file("gone").c_str()));
}

TEST(NamedEvents, PostWaitAndReplace) {
    std::string name = "/kltest_event_" + std::to_string(::getpid());
    plat_event_unlink(name.c_str());
    errno = 0;
    EXPECT_EQ(nullptr, plat_event_open(name.c_str()));
    EXPECT_EQ(ENOENT, errno);

    PlatEvent* w = plat_event_create(name.c_str());
    ASSERT_NE(nullptr, w);
    PlatEvent* s = plat_event_open(name.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(EAGAIN, plat_event_wait(w, 0));
    ASSERT_EQ(0, plat_event_post(s));
    EXPECT_EQ(0, plat_event_wait(w, 0));
    EXPECT_EQ(EAGAIN, plat_event_wait(w, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, plat_event_wait(w, 100));
    EXPECT_GE(elapsed_ms(start), 90);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat_event_post(s);
    });
    EXPECT_EQ(0, plat_event_wait(w, -1));
    t.join();

    // A leftover of the name, with a post in it, is replaced by a fresh one.
    ASSERT_EQ(0, plat_event_post(s));
    PlatEvent* again = plat_event_create(name.c_str());
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(EAGAIN, plat_event_wait(again, 0));
    struct stat st;
    ASSERT_EQ(0, ::stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EXPECT_EQ(0, plat_event_close(w));
    EXPECT_EQ(0, plat_event_close(s));
    EXPECT_EQ(0, plat_event_close(again));
    EXPECT_EQ(0, plat_event_close(nullptr));
    EXPECT_EQ(0, plat_event_unlink(name.c_str()));
    EXPECT_EQ(ENOENT, plat_event_unlink(name.c_str()));
}

// The same bounded wait on a semaphore of this process.
TEST(NamedEvents, InProcessSemaphoreWait) {
    sem_t sem;
    ASSERT_EQ(0, sem_init(&sem, 0, 0));
    EXPECT_EQ(EAGAIN, plat_sem_wait(&sem, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, plat_sem_wait(&sem, 50));
    EXPECT_GE(elapsed_ms(start), 45);
    std::thread t([&] { sem_post(&sem); });
    EXPECT_EQ(0, plat_sem_wait(&sem, 5000));
    t.join();
    EXPECT_EQ(EINVAL, plat_sem_wait(nullptr, 0));
    sem_destroy(&sem);
}
