// The descriptor toolkit: owners, whole-buffer loops, and closing what a
// program inherited without knowing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Descriptors, WriteAllMovesMoreThanThePipeHoldsAtOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PlatFd rd(p[0]), wr(p[1]);
    std::vector<char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::vector<char> back(data.size());
    size_t got = 0;
    int read_rc = -1;
    std::thread reader([&] { read_rc = plat_read_full(rd.get(), back.data(), back.size(), &got); });
    size_t done = 0;
    EXPECT_EQ(plat_write_all(wr.get(), data.data(), data.size(), &done), 0);
    EXPECT_EQ(done, data.size());
    reader.join();
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(back == data);
}

TEST(Descriptors, ReadFullStopsShortAtTheEnd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PlatFd rd(p[0]), wr(p[1]);
    ASSERT_EQ(plat_write_all(wr.get(), "abc", 3, nullptr), 0);
    wr.reset();
    char buf[16];
    size_t got = 99;
    EXPECT_EQ(plat_read_full(rd.get(), buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buf, got), "abc");
}

TEST(Descriptors, WriteAllReportsAPeerThatWentAway) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    PlatFd a(sv[0]);
    ::close(sv[1]);
    // No SIGPIPE: the test would end here if one were raised.
    size_t done = 1;
    EXPECT_EQ(plat_send_all(a.get(), "x", 1, &done), EPIPE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(plat_send_all(a.get(), "x", 1, nullptr), EPIPE);
    EXPECT_EQ(plat_read_full(-1, nullptr, 1, nullptr), EBADF);
}

TEST(Descriptors, FileCloseReportsDataThatNeverReachedTheDisk) {
    PlatFile f(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(f);
    std::fputs("lost", f.get());
    EXPECT_EQ(f.close(), ENOSPC);
    EXPECT_FALSE(f);
    EXPECT_EQ(f.close(), 0);  // closing twice is harmless
}

TEST(Descriptors, OwnersCloseWhatTheyHold) {
    int fd = ::open("/dev/null", O_RDONLY);
    {
        PlatFd owner(fd);
        PlatFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), fd);
        errno = ENOSPC;  // the error a caller is about to report survives the close
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(is_open(fd));
    // An explicit close reports its result and leaves nothing to close again.
    PlatFd now(::open("/dev/null", O_RDONLY));
    const int held = now.get();
    EXPECT_EQ(now.close(), 0);
    EXPECT_FALSE(now);
    EXPECT_FALSE(is_open(held));
    EXPECT_EQ(now.close(), 0);
    PlatFd stale(held);  // closed behind the owner's back
    EXPECT_EQ(stale.close(), EBADF);
    DIR* d = opendir("/");
    ASSERT_NE(d, nullptr);
    int dfd = dirfd(d);
    {
        PlatDir owner(d);
        EXPECT_TRUE(is_open(dfd));
    }
    EXPECT_FALSE(is_open(dfd));
}

TEST(Descriptors, CloseOthersKeepsOnlyWhatItIsTold) {
    // In a child, so that the test runner's own descriptors are left alone.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Above every number used below, so none of them is a itself.
        int a = fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 500);  // closed
        int keep = dup2(a, 40);                                      // kept
        int b = dup2(a, 41);                                         // closed
        int c = dup2(a, 300);                                        // closed
        int keep2 = dup2(a, 7);                                      // kept
        int list[] = {keep, -1, keep2, keep, 1};
        if (plat_close_others(list, 5) != 0) _exit(10);
        if (is_open(a) || is_open(b) || is_open(c)) _exit(11);
        if (!is_open(keep) || !is_open(keep2) || !is_open(0) || !is_open(1) || !is_open(2)) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
