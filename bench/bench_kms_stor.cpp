// STOR of one stream over a loopback data connection, in one run, into:
//   directory    the file engine's sink (the STOR to a plain directory)
//   vtl          vuza_kms_stor_i into the virtual tape library
//   vtl gz1      the same with Compresslevel 1
//   path store   vuza_kms_stor_i through the data-store switch
//   path gz1     the same with Compresslevel 1
// Uncompressed rows send random data, gz1 rows compressible text. Each row
// shows MB/s and its share of the directory row (best of --reps), and the
// CPU time of the whole process per GiB (receiver and the sending thread
// together; the machine's load distorts it less than the wall time).
//
//   bench_kms_stor [--gib N] [--reps N] [--dir D] [--rows a,b,...]
//
// Targets: uncompressed at least 80 % of the directory STOR; Compresslevel 1
// at least 600 MB/s on compressible text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_media.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "media/media.h"
#include "transfer/engine.h"

namespace {

std::vector<char> make_pattern(bool text) {
    std::vector<char> v(16u << 20);
    std::mt19937_64 rng(42);
    if (!text) {
        for (auto& c : v) c = static_cast<char>(rng());
        return v;
    }
    std::string s;
    for (uint64_t i = 0; s.size() < v.size(); ++i)
        s += "2026-12-13 06:00:" + std::to_string(i % 60) + " host" + std::to_string(rng() % 16) + " backup job " +
             std::to_string(i) + " wrote block " + std::to_string(rng() % 100000) + "\n";
    std::memcpy(v.data(), s.data(), v.size());
    return v;
}

// Is `name` one of the comma-separated names of `list`?
bool listed(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    klbench::MediaBench b("bench_kms_stor");
    b.parse(argc, argv, true);
    b.setup();
    const std::string& root = b.root;

    const std::vector<char> random = make_pattern(false), text = make_pattern(true);
    vuza_set_sync_on_close(true);

    auto directory = [&](VUZA_THREAD_INFO* ti) {
        VuzaFd dir(open((root + "/plain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        VuzaFileSink sink(ti);
        char e[512];
        if (sink.open(dir.get(), "saveset", e, sizeof e) != 0) b.die("sink open", e);
        VuzaPeer peer{static_cast<int>(ti->data_socket), false};
        VuzaBlock buf = vuza_alloc_block(512 * 1024);
        return vuza_receive_loop(ti, peer, &sink, buf.get(), 512 * 1024, true, "bench", e, sizeof e);
    };
    auto tape = [&](VUZA_THREAD_INFO* ti) {
        b.login_tape();
        BCK_MESSAGE m{};
        std::vector<char> reply(16384);
        const int rc = vuza_kms_stor_i(ti, "bench::none:17:LTO00017:512", reply.data(), reply.size());
        if (rc != 0) std::fprintf(stderr, "vtl: %s\n", reply.data());
        logout_from_KMS_i(&m);
        return rc;
    };
    auto path = [&](VUZA_THREAD_INFO* ti) {
        b.use_store(ti);
        std::vector<char> reply(16384);
        const int rc = vuza_kms_stor_i(ti, "bench::none:42:DISK00042:512", reply.data(), reply.size());
        if (rc != 0) std::fprintf(stderr, "path: %s\n", reply.data());
        return rc;
    };
    struct Row {
        const char* name;
        int level;
        const std::vector<char>* data;
        std::function<int(VUZA_THREAD_INFO*)> run;
        double best = 1e30;
        double cpu = 1e30;
    } rows[] = {{"directory", 0, &random, directory}, {"vtl", 0, &random, tape},
                {"vtl gz1", 1, &text, tape},          {"path store", 0, &random, path},
                {"path gz1", 1, &text, path},         {"directory text", 0, &text, directory}};
    for (int r = 0; r < b.reps; ++r)
        for (Row& row : rows) {
            // The directory row always runs: the others are measured against it.
            if (!b.rows.empty() && &row != &rows[0] && !listed(b.rows, row.name)) continue;
            b.set_level(row.level);
            int rc = 0;
            double cpu = 0;
            const std::vector<char>& pat = *row.data;
            auto feed = [&](int fd) {
                const size_t chunk = 1 << 20;
                for (uint64_t off = 0; off < b.bytes;) {
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, b.bytes - off));
                    const ssize_t w = send(fd, pat.data() + off % (pat.size() - chunk), n, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += static_cast<uint64_t>(w);
                }
                shutdown(fd, SHUT_WR);
            };
            const double t = b.over_loopback(row.run, feed, &rc, &cpu);
            if (rc != 0) b.die(row.name, "(STOR failed)");
            row.best = std::min(row.best, t);
            row.cpu = std::min(row.cpu, cpu);
            std::filesystem::remove_all(root + "/vtl/tapes/LTO00017");
            b.simctl({"add-tape", "LTO00017", "65536"});
        }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%.2f GiB per row, best of %d; load average %.2f %.2f %.2f\n", b.bytes / double(1ull << 30), b.reps,
                load[0], load[1], load[2]);
    std::printf("%-16s %10s %8s %12s\n", "row", "MB/s", "of dir", "CPU s/GiB");
    const double gib = b.bytes / double(1ull << 30);
    for (const Row& row : rows) {
        if (row.best >= 1e30) continue;
        std::printf("%-16s %10.0f %7.0f%% %12.2f\n", row.name, b.bytes / row.best / 1e6,
                    100.0 * rows[0].best / row.best, row.cpu / gib);
    }
    b.finish();
    return 0;
}
