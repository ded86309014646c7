// The descriptor toolkit: owners of descriptors and streams, and the loops
// that move a whole buffer through a descriptor.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

void PlatFile::reset(FILE* f) {
    if (f_) std::fclose(f_);
    f_ = f;
}

// Flushes before closing so that a write error still buffered in the stream is reported; the first
// errno wins. release runs first, so the owner is empty even when closing fails.
int PlatFile::close() {
    if (!f_) return 0;
    FILE* f = release();
    int err = std::fflush(f) == 0 ? 0 : errno;
    if (std::fclose(f) != 0 && err == 0) err = errno;
    return err;
}

void PlatDir::reset(DIR* d) {
    if (d_) closedir(d_);
    d_ = d;
}

namespace {

// The whole-buffer loop over one kind of write call.
template <typename Write>
int put_all(Write put, const void* data, size_t len, size_t* done) {
    const char* p = static_cast<const char*>(data);
    size_t n = 0;
    int err = 0;
    while (n < len) {
        // Each call gets only the bytes not yet taken, so a short write just loops with the rest.
        ssize_t w = put(p + n, len - n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            err = errno;
            break;
        }
        if (w == 0) {
            err = EIO;  // a write that takes nothing would repeat for ever
            break;
        }
        n += static_cast<size_t>(w);
    }
    // done gets the count taken even on error, so a caller can tell how much reached the
    // descriptor.
    if (done) *done = n;
    return err;
}

}  // namespace

int plat_write_all(int fd, const void* data, size_t len, size_t* done) {
    return put_all([fd](const char* p, size_t n) { return ::write(fd, p, n); }, data, len, done);
}

int plat_send_all(int fd, const void* data, size_t len, size_t* done) {
    // With MSG_NOSIGNAL, a send to a closed peer fails with EPIPE instead of raising SIGPIPE.
    return put_all([fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }, data, len, done);
}

int plat_read_full(int fd, void* data, size_t len, size_t* got) {
    char* p = static_cast<char*>(data);
    size_t n = 0;
    int err = 0;
    while (n < len) {
        ssize_t r = ::read(fd, p + n, len - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        // End of file ends the loop without an error, so a caller must compare got with len to
        // detect a short read.
        if (r == 0) break;
        n += static_cast<size_t>(r);
    }
    if (got) *got = n;
    return err;
}

// Closes every descriptor from 3 upward except those in keep, and never closes 0 to 2. With keep
// {7, 4} it closes 3, then 5..6, then 8 and above. A duplicate in keep is harmless because low has
// already passed it.
int plat_close_others(const int* keep, size_t count) {
    std::vector<int> kept;
    for (size_t i = 0; i < count; ++i)
        if (keep[i] > 2) kept.push_back(keep[i]);
    std::sort(kept.begin(), kept.end());
    unsigned low = 3;
    for (int k : kept) {
        if (static_cast<unsigned>(k) > low && close_range(low, static_cast<unsigned>(k) - 1, 0) != 0) return errno;
        low = static_cast<unsigned>(k) + 1;
    }
    if (close_range(low, UINT_MAX, 0) != 0) return errno;
    return 0;
}
