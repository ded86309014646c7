// Shared memory, the Windows Sockets numbers and texts, the event log and the
// system facts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

using kltest::ScopedEnv;
using kltest::TempDir;

namespace {

// The process id in the name keeps test processes that run at the same time from sharing one
// segment.
std::string unique_shm(const char* tag) { return std::string("KL_TEST_") + tag + "_" + std::to_string(getpid()); }

}  // namespace

TEST(SharedMemory, CreateOpenAndSecondCreateFails) {
    std::string name = unique_shm("shm");
    // Clears any segment of this name that is still present, so the create below starts from
    // nothing; its result is ignored.
    plat_shm_unlink(name.c_str());
    {
        PlatShm a;
        // Create returns 1 on success and 0 on failure. The new segment is mode 0600, exactly 8192
        // bytes, and zero-filled up to its last byte.
        ASSERT_EQ(plat_shm_create(name.c_str(), 8192, &a), 1);
        struct stat st;
        ASSERT_EQ(fstat(a.fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 8192);
        EXPECT_EQ(static_cast<unsigned char*>(a.view)[8191], 0);
        std::memcpy(a.view, "hello", 6);

        PlatShm again;
        errno = 0;
        // A leading slash names the same segment as the plain name, so this second create fails
        // with EEXIST. errno is cleared first so the check sees only this call's error.
        EXPECT_EQ(plat_shm_create(("/" + name).c_str(), 8192, &again), 0);
        EXPECT_EQ(errno, EEXIST);

        PlatShm b;
        int stage = 0;
        ASSERT_EQ(plat_shm_open(name.c_str(), 8192, &b, &stage), 1);
        EXPECT_STREQ(static_cast<char*>(b.view), "hello");

        // A segment smaller than asked for is refused instead of faulting later.
        PlatShm big;
        // The segment holds 8192 bytes and 16384 are asked for. Open reports stage 2 with EINVAL
        // instead of mapping a view that would fault past the end.
        EXPECT_EQ(plat_shm_open(name.c_str(), 16384, &big, &stage), 0);
        EXPECT_EQ(stage, 2);
        EXPECT_EQ(errno, EINVAL);

        // Moving takes the view over and leaves the source's view null, so only one of them owns
        // the mapping.
        PlatShm moved(std::move(b));
        EXPECT_EQ(b.view, nullptr);
        EXPECT_STREQ(static_cast<char*>(moved.view), "hello");
        EXPECT_EQ(plat_shm_close(&a), 1);
        EXPECT_EQ(plat_shm_close(&a), 1);  // closing twice is harmless
    }
    // Once unlinked, open fails at stage 1, the stage reported when the name no longer exists.
    ASSERT_EQ(plat_shm_unlink(name.c_str()), 1);
    PlatShm gone;
    int stage = 0;
    EXPECT_EQ(plat_shm_open(name.c_str(), 8192, &gone, &stage), 0);
    EXPECT_EQ(stage, 1);
}

TEST(SharedMemory, RefusesNamesThatAreNotPlain) {
    PlatShm s;
    // An empty name, a lone slash and any name with a slash after its first character are all
    // refused with EINVAL.
    for (const char* bad : {"", "/", "a/b", "/a/b"}) {
        errno = 0;
        EXPECT_EQ(plat_shm_create(bad, 4096, &s), 0) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // A name of 251 characters is refused as well.
    EXPECT_EQ(plat_shm_create(std::string(251, 'x').c_str(), 4096, &s), 0);
}

TEST(WinsockNumbers, ErrnoTable) {
    struct {
        int err, wsa;
    } cases[] = {
        {ECONNRESET, 10054},      {EAGAIN, 10035},          {EWOULDBLOCK, 10035},
        {EADDRINUSE, 10048},      {EACCES, 10013},          {EPERM, 10013},
        {ECONNREFUSED, 10061},    {EADDRNOTAVAIL, 10049},   {EAFNOSUPPORT, 10047},
        {EALREADY, 10037},        {ECONNABORTED, 10053},    {EDESTADDRREQ, 10039},
        {EFAULT, 10014},          {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
        {EINPROGRESS, 10036},     {EINTR, 10004},           {EINVAL, 10022},
        {EISCONN, 10056},         {EMFILE, 10024},          {EMSGSIZE, 10040},
        {ENETDOWN, 10050},        {ENETRESET, 10052},       {ENETUNREACH, 10051},
        {ENOBUFS, 10055},         {ENOPROTOOPT, 10042},     {ENOTCONN, 10057},
        {ENOTSOCK, 10038},        {EOPNOTSUPP, 10045},      {EPFNOSUPPORT, 10046},
        {EPROTONOSUPPORT, 10043}, {EPROTOTYPE, 10041},      {EPIPE, 10058},
        {ESHUTDOWN, 10058},       {ESOCKTNOSUPPORT, 10044}, {ETIMEDOUT, 10060},
        {EBADF, 10038},           {ENOENT, ENOENT},         {0, 0},
        {ENOSPC, ENOSPC},
    };
    // errno values with no socket counterpart come back unchanged; the table shows this for
    // ENOENT, ENOSPC and 0.
    for (auto& c : cases) EXPECT_EQ(plat_wsa_from_errno(c.err), c.wsa) << strerror(c.err);
}

TEST(WinsockNumbers, Texts) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {10054, "Connection reset by peer."}, {10060, "Connection timed out."},
        {10013, "Permission denied."},        {10101, "Graceful shutdown in progress."},
        {11001, "Host not found."},           {10067, "Too many processes."},
        {10000, "Unknown error code."},       {0, "Unknown error code."},
        {-1, "Unknown error code."},
    };
    for (auto& c : cases) EXPECT_STREQ(plat_wsa_text(c.code), c.text) << c.code;
    // Every number the errno table produces has a text.
    for (int e = 1; e < 134; ++e) {
        int w = plat_wsa_from_errno(e);
        // Only results of 10000 or more are socket numbers. Anything smaller was passed through
        // unchanged and needs no text.
        if (w >= 10000) {
            EXPECT_STRNE(plat_wsa_text(w), "Unknown error code.") << w;
        }
    }
}

TEST(EventLog, OneLinePerEventInTheConfiguredFile) {
    TempDir dir;
    // The registry root points into the temporary directory, so the plat_reg_set call below writes
    // only there.
    ScopedEnv root("KL_REGISTRY_ROOT", dir.file("reg"));
    std::string file = dir.file("events.log");
    {
        ScopedEnv env("KL_EVENT_LOG_FILE", file);
        // Levels 2 and 3 print ERROR, 1 prints WARNING and 0 prints INFORMATION. Each CR and LF in
        // the text becomes a space.
        plat_event_report("Vurezarud", 2, 2005, "STOR failed:\r\nno space");
        plat_event_report("Vurezarud", 1, 7, "warn");
        // The id prints as unsigned decimal, so 0xC0000FAA appears as 3221229482. The
        // 2000-character text is cut to 511.
        plat_event_report("Vurezarud", 0, 0xC0000FAAu, std::string(2000, 'x').c_str());
    }
    std::string text = kltest::read_file(file);
    size_t l1 = text.find('\n'), l2 = text.find('\n', l1 + 1), l3 = text.find('\n', l2 + 1);
    ASSERT_NE(l3, std::string::npos);
    EXPECT_EQ(l3 + 1, text.size());
    std::string first = text.substr(0, l1);
    // "YYYY-MM-DD HH:MM:SS source LEVEL id text"
    EXPECT_EQ(first.substr(19), " Vurezarud ERROR 2005 STOR failed:  no space");
    EXPECT_EQ(first[4], '-');
    EXPECT_NE(text.find(" Vurezarud WARNING 7 warn\n"), std::string::npos);
    EXPECT_NE(text.find(" Vurezarud INFORMATION 3221229482 " + std::string(511, 'x') + "\n"), std::string::npos);

    // Without the environment variable the registry names the file.
    ScopedEnv unset("KL_EVENT_LOG_FILE", "");
    std::string other = dir.file("from_registry.log");
    ASSERT_EQ(plat_reg_set("SOFTWARE\\Rezudori\\redude", "EventLogFile", other.data(), other.size(), true), 1);
    plat_event_report("Vurezarud", 3, 1, "via registry");
    EXPECT_NE(kltest::read_file(other).find(" Vurezarud ERROR 1 via registry\n"), std::string::npos);
}

TEST(SystemFacts, OsInfoAndExeDir) {
    EXPECT_EQ(std::string(plat_os_info()).rfind("Linux ", 0), 0u);
    // Equal pointers show that the text is built once and then reused.
    EXPECT_EQ(plat_os_info(), plat_os_info());  // computed once
    char dir[4096];
    plat_exe_dir(dir, sizeof dir);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    EXPECT_EQ(std::string(self).rfind(std::string(dir) + "/", 0), 0u);
    // No slash after the directory prefix means dir is the executable's own directory, with no
    // trailing slash.
    EXPECT_EQ(std::string(self).find('/', strlen(dir) + 1), std::string::npos);
    char small[4];
    plat_exe_dir(small, sizeof small);
    // A 4-byte buffer gets the first 3 characters and its terminator.
    EXPECT_EQ(strlen(small), 3u);
}
