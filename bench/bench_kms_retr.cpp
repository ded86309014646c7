// RETR of one saveset over a loopback data connection, in one run, from:
//   directory    vuza_fs_retr of a file in a plain directory (the peer)
//   vtl          vuza_kms_retr_i from the virtual tape library
//   path store   vuza_kms_retr_i through the data-store switch
// The saveset (random bytes) is stored once per target beforehand: a file
// for the directory, STOR into the others. Each row shows MB/s and its share
// of the directory row (best of --reps); every restore is counted in full.
// The load average of the machine before and after is printed, since the
// machine may be shared.
//
//   bench_kms_retr [--gib N] [--reps N] [--dir D]
//
// Target: vtl and path store at least 80 % of the directory RETR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_media.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "media/media.h"
#include "media/restore.h"
#include "transfer/engine.h"
#include "transfer/fs_engine.h"

namespace {

// Random bytes without 0x00 and 0xFF, so that no end of the saveset looks
// like fill bytes.
std::vector<char> make_pattern() {
    std::vector<char> v(16u << 20);
    std::mt19937_64 rng(42);
    for (auto& c : v) c = static_cast<char>(1 + rng() % 254);
    return v;
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    klbench::MediaBench b("bench_kms_retr");
    b.parse(argc, argv, false);
    b.setup();
    const std::string& root = b.root;
    const std::vector<char> pat = make_pattern();
    const size_t chunk = 1 << 20;
    auto piece = [&](uint64_t off, uint64_t end) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, end - off));
        return std::make_pair(pat.data() + off % (pat.size() - chunk), n);
    };

    // The saveset in each place.
    {
        std::ofstream f(root + "/plain/bench", std::ios::binary);
        for (uint64_t off = 0; off < b.bytes;) {
            auto [p, n] = piece(off, b.bytes);
            f.write(p, static_cast<std::streamsize>(n));
            off += n;
        }
    }
    auto feed = [&](int fd) {
        for (uint64_t off = 0; off < b.bytes;) {
            auto [p, n] = piece(off, b.bytes);
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<uint64_t>(w);
        }
        shutdown(fd, SHUT_WR);
    };
    auto to_tape = [&](VUZA_THREAD_INFO* ti, const char* args) {
        std::vector<char> reply(16384);
        const int rc = vuza_kms_stor_i(ti, args, reply.data(), reply.size());
        if (rc != 0) std::fprintf(stderr, "STOR: %s\n", reply.data());
        return rc;
    };
    int rc = 0;
    b.login_tape();
    b.over_loopback([&](VUZA_THREAD_INFO* ti) { return to_tape(ti, "benchv::none:17:LTO00017:512"); }, feed, &rc);
    if (rc != 0) b.die("STOR vtl");
    b.over_loopback(
        [&](VUZA_THREAD_INFO* ti) {
            b.use_store(ti);
            return to_tape(ti, "benchp::none:42:DISK00042:512");
        },
        feed, &rc);
    if (rc != 0) b.die("STOR path store");

    uint64_t received = 0;
    auto drain = [&](int fd) {
        std::vector<char> buf(chunk);
        received = 0;
        for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) received += static_cast<uint64_t>(n);
    };
    auto retr = [&](VUZA_THREAD_INFO* ti, const char* args) {
        std::vector<char> reply(16384);
        const int r = vuza_kms_retr_i(ti, args, reply.data(), reply.size());
        if (r != 0) std::fprintf(stderr, "RETR: %s\n", reply.data());
        return r;
    };
    auto directory = [&](VUZA_THREAD_INFO* ti) {
        if (chdir((root + "/plain").c_str()) != 0) b.die("chdir");
        char e[512];
        return vuza_fs_retr(ti, "bench", e, sizeof e);
    };
    auto tape = [&](VUZA_THREAD_INFO* ti) {
        b.login_tape();
        return retr(ti, "benchv:0:f:LTO00017:0:none::0");
    };
    auto path = [&](VUZA_THREAD_INFO* ti) {
        b.use_store(ti);
        return retr(ti, "benchp:0:f:DISK00042:0:none::0");
    };
    struct Row {
        const char* name;
        std::function<int(VUZA_THREAD_INFO*)> run;
        double best = 1e30;
    } rows[] = {{"directory", directory}, {"vtl", tape}, {"path store", path}};
    const std::string load_before = loadavg();
    for (int r = 0; r < b.reps; ++r)
        for (Row& row : rows) {
            const double t = b.over_loopback(row.run, drain, &rc);
            if (rc != 0) b.die(row.name, "(RETR failed)");
            if (received != b.bytes) {
                std::fprintf(stderr, "%s: %llu of %llu bytes\n", row.name, static_cast<unsigned long long>(received),
                             static_cast<unsigned long long>(b.bytes));
                b.die(row.name, "(short restore)");
            }
            row.best = std::min(row.best, t);
        }
    std::printf("%-12s %10s %8s\n", "row", "MB/s", "of dir");
    for (const Row& row : rows)
        std::printf("%-12s %10.0f %7.0f%%\n", row.name, b.bytes / row.best / 1e6, 100.0 * rows[0].best / row.best);
    std::printf("load average before %s, after %s\n", load_before.c_str(), loadavg().c_str());
    b.finish();
    return 0;
}
