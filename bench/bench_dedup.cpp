// Dedup connector throughput, in one run:
//  1. chunking + SHA-1 of 1 GiB of random data (the connector's chunker),
//     against a plain loop that only computes SHA-1 over 64 KiB pieces (the
//     limit) and against a direct one-byte-per-step Rabin loop; the
//     boundaries of the chunker and the direct loop must be equal;
//  2. backup into kl_dedup_server over loopback: 1 GiB of new data, then the
//     same 1 GiB again, with rates and bytes sent.
// Usage: bench_dedup [--gib N] [--server PATH] [--no-backup]
// The data is made in 64 MiB segments outside the timed parts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "datastore/dedup_chunker.h"
#include "datastore/i2dedup_client2.h"

// Passed to posix_spawn so that the server inherits this process's environment.
extern char** environ;

namespace {

// Data is made and fed in segments of this size, so 1 GiB is 16 segments; the loops below run gib
// * 16 of them.
constexpr size_t kSegment = 64 << 20;
// Each segment is fed in pieces of this size, so the last piece of a 64 MiB segment is shorter
// (67,108,864 = 1025 × 65,472 + 3,264).
constexpr size_t kBlock = 65472;  // data-store block payload

using Clock = std::chrono::steady_clock;
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this thread: the chunking figures do not depend on what else
// the machine runs.
struct CpuClock {
    using duration = std::chrono::nanoseconds;
    // Reads the calling thread's CPU clock and wraps it as a chrono time point, so that
    // differences of two calls give a CpuClock::duration in nanoseconds.
    static std::chrono::time_point<CpuClock, duration> now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::time_point<CpuClock, duration>(duration(ts.tv_sec * 1000000000LL + ts.tv_nsec));
    }
};

// Fills v with a deterministic pseudo-random stream from seed, eight bytes per step, so the same
// seed always gives the same segment; v's size is taken to be a multiple of 8.
void fill(std::vector<uint8_t>& v, uint64_t seed) {
    // The multiply-and-add keeps the state non-zero for seed 0, since an all-zero state would stay
    // zero under the shift-xor steps below.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < v.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&v[i], &x, 8);
    }
}

// The direct form: one table round per byte, boundaries and digests as the
// chunker gives them.
struct DirectChunker {
    // The chunker's own tables, so that the fingerprints here agree bit for bit with
    // DedupChunker's.
    const uint64_t* t = DedupChunker::table_t();
    const uint64_t* u = DedupChunker::table_u();
    // Rolling state: fp is the fingerprint, pos the ring slot of the newest byte and win the last
    // 64 bytes taken in. None of these is reset when a chunk ends.
    uint64_t fp = 0;
    unsigned pos = 0;
    uint8_t win[64] = {};
    std::vector<uint8_t> chunk;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint64_t chunks = 0;
    // XOR of the SHA-1 digests of all chunks: one 20-byte summary compared with the chunker's,
    // independent of chunk order.
    uint8_t digest_xor[20] = {};
    DirectChunker() { chunk.reserve(65536); }
    ~DirectChunker() { EVP_MD_CTX_free(md); }
    // Closes the current chunk: hashes its bytes, folds the digest into digest_xor, counts it and
    // empties the buffer.
    void end() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
        EVP_DigestUpdate(md, chunk.data(), chunk.size());
        EVP_DigestFinal_ex(md, d, &n);
        for (int i = 0; i < 20; ++i) digest_xor[i] ^= d[i];
        ++chunks;
        chunk.clear();
    }
    void feed(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            chunk.push_back(p[i]);
            // The first 1984 bytes of a chunk skip the fingerprint; 2048 − 1984 = 64, so when a
            // boundary first becomes possible the window holds exactly the chunk's own last 64
            // bytes.
            if (chunk.size() <= 1984) continue;
            pos = (pos + 1) & 63;
            const uint8_t o = win[pos];
            win[pos] = p[i];
            // Removes the outgoing byte's share with u, shifts in the new byte, and reduces with t
            // indexed by the top 9 bits (values 0 to 511).
            const uint64_t x = fp ^ u[o];
            fp = ((x << 8) | p[i]) ^ t[x >> 55];
            // A boundary needs at least 2048 bytes, and falls either at the 65,536-byte cap or
            // where the low 12 bits of the fingerprint equal 0xABC.
            if (chunk.size() >= 2048 && (chunk.size() == 65536 || (fp & 0xFFF) == 0xABC)) end();
        }
    }
};

// Spawns the server on port 0 with its stdout on a pipe and stderr in repo.log, and takes the port
// from the first line it prints. Returns the pid, or -1 when the spawn, the read or the parse
// fails.
pid_t start_server(const std::string& bin, const std::string& repo, int* port) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, (repo + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {bin.c_str(), "--repo", repo.c_str(), "--port", "0", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end, so the read below ends at zero bytes if the child exits
    // without writing.
    close(fds[1]);
    char line[128] = "";
    const ssize_t n = rc == 0 ? read(fds[0], line, sizeof line - 1) : -1;
    close(fds[0]);
    if (n <= 0 || std::sscanf(line, "listening on port %d", port) != 1) return -1;
    return pid;
}

// False, with the reason on stderr, when the backup failed.
bool backup(const char* name, int gib, double* rate, uint64_t* sent, uint64_t* known) {
    DedupClientStruct c;
    if (dedup_connect(&c) != 0 || dedup_start_send(&c, name, true) != 0) {
        std::fprintf(stderr, "bench_dedup: %s\n", dedup_last_exception_text());
        return false;
    }
    std::vector<uint8_t> seg(kSegment);
    Clock::duration timed{};
    // Segment seeds start at 1000, apart from the chunking test's seeds 0 and up; both backup
    // calls use the same seeds, so the second sends the same data again.
    for (int s = 0; s < gib * 16; ++s) {
        fill(seg, 1000 + static_cast<uint64_t>(s));
        const auto t0 = Clock::now();
        for (size_t pos = 0; pos < seg.size(); pos += kBlock) {
            const size_t n = std::min(kBlock, seg.size() - pos);
            if (dedup_write(&c, seg.data() + pos, n) != n) {
                std::fprintf(stderr, "bench_dedup: write: %s\n", dedup_last_exception_text());
                return false;
            }
        }
        // Only the writes are timed, not fill; flush and close are added below, because data still
        // buffered is sent there.
        timed += Clock::now() - t0;
    }
    const auto t0 = Clock::now();
    int64_t bw = 0, dbw = 0;
    if (dedup_flush(&c) != 0 || dedup_close(&c, "bench", &bw, &dbw) != 0) {
        std::fprintf(stderr, "bench_dedup: close: %s\n", dedup_last_exception_text());
        return false;
    }
    timed += Clock::now() - t0;
    *rate = static_cast<double>(gib) * 1073.741824 / secs(timed);
    *sent = c.counters.bytes_sent;
    *known = c.counters.bytes_known;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int gib = 1;
    bool do_backup = true;
    std::string server = std::string(KL_BUILD_DIR_BENCH) + "/tools/dedup_server/kl_dedup_server";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--gib") && i + 1 < argc)
            gib = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--server") && i + 1 < argc)
            server = argv[++i];
        else if (!std::strcmp(argv[i], "--no-backup"))
            do_backup = false;
        else {
            std::fprintf(stderr, "usage: bench_dedup [--gib N] [--server PATH] [--no-backup]\n");
            return 2;
        }
    }
    EqualizeLogVars(-1, 0, false);  // no log lines in the timed parts

    // 1. Chunking + SHA-1 against the limits.
    std::vector<uint8_t> seg(kSegment);
    CpuClock::duration t_chunker{}, t_sha{}, t_direct{};
    DedupChunker chunker;
    DirectChunker direct;
    uint64_t chunks = 0;
    uint8_t digest_xor[20] = {};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint8_t sink = 0;
    for (int s = 0; s < gib * 16; ++s) {
        fill(seg, static_cast<uint64_t>(s));
        auto t0 = CpuClock::now();
        for (size_t pos = 0; pos < seg.size(); pos += kBlock) {
            const size_t n = std::min(kBlock, seg.size() - pos);
            size_t taken = 0;
            // feed may take fewer bytes than offered when the chunker's hash buffer fills; its
            // hashes are then folded by i % 20 and counted, and it is reset before the rest of the
            // piece is fed.
            while (taken < n) {
                taken += chunker.feed(seg.data() + pos + taken, n - taken);
                if (chunker.full()) {
                    for (size_t i = 0; i < chunker.hashes().size(); ++i) digest_xor[i % 20] ^= chunker.hashes()[i];
                    chunks += chunker.count();
                    chunker.reset();
                }
            }
        }
        t_chunker += CpuClock::now() - t0;
        t0 = CpuClock::now();
        // The limit: SHA-1 alone over 65,536-byte pieces with no boundary search; sink keeps each
        // digest in use.
        for (size_t pos = 0; pos < seg.size(); pos += 65536) {
            unsigned char d[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
            EVP_DigestUpdate(md, seg.data() + pos, std::min<size_t>(65536, seg.size() - pos));
            EVP_DigestFinal_ex(md, d, &n);
            sink ^= d[0];
        }
        t_sha += CpuClock::now() - t0;
        t0 = CpuClock::now();
        direct.feed(seg.data(), seg.size());
        t_direct += CpuClock::now() - t0;
    }
    // Ends the trailing partial chunk on both sides before the counts and digests are compared.
    chunker.finish_current();
    for (size_t i = 0; i < chunker.hashes().size(); ++i) digest_xor[i % 20] ^= chunker.hashes()[i];
    chunks += chunker.count();
    if (!direct.chunk.empty()) direct.end();
    EVP_MD_CTX_free(md);
    const double mb = static_cast<double>(gib) * 1073.741824;
    const bool same = chunks == direct.chunks && std::memcmp(digest_xor, direct.digest_xor, 20) == 0;
    std::printf("chunking + SHA-1 of %d GiB random data (MB = 10^6 bytes per CPU second):\n", gib);
    std::printf("  connector chunker        %8.1f MB/s  %llu chunks (mean %.0f bytes)\n", mb / secs(t_chunker),
                static_cast<unsigned long long>(chunks), mb * 1e6 / static_cast<double>(chunks));
    std::printf("  direct one-byte loop     %8.1f MB/s  %llu chunks\n", mb / secs(t_direct),
                static_cast<unsigned long long>(direct.chunks));
    std::printf("  SHA-1 of 64 KiB pieces   %8.1f MB/s  (limit)\n", mb / secs(t_sha));
    std::printf("  boundaries and digests   %s\n", same ? "equal" : "DIFFERENT");
    // A mismatch stops the run with status 1 before any backup.
    if (!same) return 1;
    (void)sink;

    if (!do_backup) return 0;
    // 2. Backup over loopback into a fresh repository.
    char dir[] = "/tmp/bench_dedup.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string repo = std::string(dir) + "/repo";
    int port = 0;
    const pid_t pid = start_server(server, repo, &port);
    if (pid < 0) {
        std::fprintf(stderr, "bench_dedup: cannot start %s\n", server.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 1;
    }
    dedup_set_server("127.0.0.1", port);
    double r1, r2;
    uint64_t s1, k1, s2, k2;
    const bool ok = backup("bench-1", gib, &r1, &s1, &k1) && backup("bench-2", gib, &r2, &s2, &k2);
    // The server and its repository go in every case.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ok) return 1;
    std::printf("backup into kl_dedup_server over loopback, %d GiB:\n", gib);
    std::printf("  new data                 %8.1f MB/s  %llu bytes sent, %llu known\n", r1,
                static_cast<unsigned long long>(s1), static_cast<unsigned long long>(k1));
    std::printf("  same data again          %8.1f MB/s  %llu bytes sent, %llu known\n", r2,
                static_cast<unsigned long long>(s2), static_cast<unsigned long long>(k2));
    return 0;
}
