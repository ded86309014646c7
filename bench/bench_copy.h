// The plain-copy side of the saveset benchmarks: a random pattern cycled as
// the saveset's content, the source file made from it, and a file copy in
// saveset blocks with fdatasync, which is the limit a store is measured
// against.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace klbench {

// Saveset data of one 64 KiB transfer block.
constexpr uint32_t kSavesetBlock = 65472;

inline double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// 16 MiB of random bytes, cycled as the saveset's content.
inline std::vector<char>& pattern() {
    static std::vector<char> p = [] {
        std::vector<char> v(16u << 20);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t x = rng();
            std::memcpy(v.data() + i, &x, 8);
        }
        return v;
    }();
    return p;
}
inline const char* block_at(uint64_t off) { return pattern().data() + off % (pattern().size() - kSavesetBlock); }

inline bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The source file of `bytes` bytes of the pattern.
inline bool make_source(const std::string& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t off = 0; ok && off < bytes; off += kSavesetBlock)
        ok = write_all(fd, block_at(off), std::min<uint64_t>(kSavesetBlock, bytes - off));
    ::close(fd);
    return ok;
}

// Copies src to dst in saveset blocks and syncs the copy. Seconds, or -1
// when a step failed or the size differs.
inline double plain_copy(const std::string& src, const std::string& dst, uint64_t bytes) {
    std::vector<char> buf(kSavesetBlock);
    const double t0 = now_s();
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    uint64_t done = 0;
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        const ssize_t r = ::read(in, buf.data(), kSavesetBlock);
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        ok = write_all(out, buf.data(), static_cast<size_t>(r));
        done += static_cast<uint64_t>(r);
    }
    if (ok) ok = ::fdatasync(out) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok && done == bytes ? now_s() - t0 : -1;
}

}  // namespace klbench
