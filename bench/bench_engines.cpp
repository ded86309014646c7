// Throughput of the file-system engines over loopback against the plain
// limit of the same machine, side by side in one run:
//   STOR to a file   vs  recv + write into a file
//   RETR from a file vs  read + send out of a file
//   STOR to NULL     vs  recv into nothing
// The client is a thread sending (or receiving) 1 MiB pieces; the plain
// loops use 1 MiB buffers. Every engine run is repeated for each
// VUZA_BUFSIZE given, the best of --reps runs counts. Each row shows the
// wall-clock rate and the CPU time of the serving side per GiB, both also
// as a share of the plain loop (100 % = as fast / as cheap). Resident
// memory is read before and after each engine run.
//
//   bench_engines [--gib N] [--reps N] [--bufsizes 64,128,256,512] [--dir D]
//                 [--only stor|retr|null] [--plain-kib 1024]
//
// Targets: STOR and RETR at least 90 % of the plain limit, NULL at least 95 %.
// The machine's cores are shared, so numbers move from run to run.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/checksum.h"
#include "common/config.h"
#include "common/log.h"
#include "common/vuza_table.h"
#include "platform/platform.h"
#include "transfer/fs_engine.h"

namespace {

// Size of the client's pieces and of the plain loops' buffers.
size_t kPiece = 1 << 20;

struct Options {
    uint64_t bytes = 2ull << 30;
    int reps = 3;
    std::vector<int> bufsizes{64, 128, 256, 512};
    std::string dir = "/tmp";
    std::string only;  // "stor", "retr" or "null": that workload alone
};

std::vector<unsigned char> g_piece;

long rss_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

// A connected loopback pair: {engine end, client end}.
std::pair<int, int> loopback() {
    const int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int s = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    close(lst);
    return {s, c};
}

void client_send(int fd, uint64_t total) {
    uint64_t sent = 0;
    while (sent < total) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, total - sent));
        const ssize_t n = send(fd, g_piece.data(), want, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

void client_recv(int fd) {
    std::vector<char> buf(kPiece);
    while (recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
}

double thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the server side used in the last timed() call: on a shared
// machine a steadier measure of the engine's own cost than the wall clock.
double g_server_cpu_s = 0;

// Runs `server` on the engine end while the client sends (or receives).
// Returns seconds.
double timed(bool client_sends, uint64_t bytes, const std::function<void(int)>& server) {
    auto [s, c] = loopback();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread client(client_sends ? std::function<void()>([c = c, bytes] { client_send(c, bytes); })
                                    : std::function<void()>([c = c] { client_recv(c); }));
    const double cpu0 = thread_cpu_s();
    server(s);
    g_server_cpu_s = thread_cpu_s() - cpu0;
    shutdown(s, SHUT_WR);
    client.join();
    const auto t1 = std::chrono::steady_clock::now();
    close(s);
    close(c);
    return std::chrono::duration<double>(t1 - t0).count();
}

// ------------------------------------------------------------ plain loops

void plain_stor_file(int s, const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(kPiece);
    for (;;) {
        const ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
    }
    close(fd);
}

void plain_retr_file(int s, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(kPiece);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
            const ssize_t w = send(s, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
        }
    }
    close(fd);
}

void plain_null(int s) {
    std::vector<char> buf(kPiece);
    while (recv(s, buf.data(), buf.size(), 0) > 0) {
    }
}

// ------------------------------------------------------------------ setup

void setup_environment(const std::string& dir) {
    std::filesystem::create_directories(dir + "/registry");
    std::filesystem::create_directories(dir + "/log");
    std::filesystem::create_directories(dir + "/work/vuza");
    std::filesystem::create_directories(dir + "/write");
    setenv("KL_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
    const std::string kl_ini = dir + "/kl.ini", vuza_ini = dir + "/vuza.ini";
    std::ofstream(kl_ini) << "[Pathes]\ngv_rw_work=" << dir << "/work/\n";
    // Levels 0..2: what a production log at its quiet setting writes.
    std::ofstream(vuza_ini) << "[VUZA_Logging]\nLog_Directory=" << dir << "/log\nLog_Levels=2\nLog_Size=100000\n";
    plat_reg_set(KL_INSTALL_KEY, "KL_INI", kl_ini.c_str(), kl_ini.size(), true);
    setenv("KL_VUZA_INI", vuza_ini.c_str(), 1);
    char err[512];
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) {
        std::fprintf(stderr, "OpenLog: %s\n", err);
        std::exit(1);
    }
    if (chdir((dir + "/write").c_str()) != 0) {
        std::perror("chdir");
        std::exit(1);
    }
}

struct Result {
    double best_s = 1e30;
    double best_cpu_s = 1e30;
    long rss_before = 0, rss_after = 0;
};

double mib_s(uint64_t bytes, double s) { return static_cast<double>(bytes) / (1 << 20) / s; }

void print_row(const char* what, int bufsize, uint64_t bytes, const Result& r, const Result& plain) {
    char buf[32] = "plain";
    if (bufsize > 0) std::snprintf(buf, sizeof buf, "%d KiB", bufsize);
    const double gib = static_cast<double>(bytes) / (1ull << 30);
    std::printf("  %-14s %-8s %7.0f MiB/s %6.1f %%   server CPU %5.0f ms/GiB %6.1f %%", what, buf,
                mib_s(bytes, r.best_s), 100.0 * plain.best_s / r.best_s, 1000.0 * r.best_cpu_s / gib,
                100.0 * plain.best_cpu_s / r.best_cpu_s);
    if (bufsize > 0) std::printf("   RSS %ld -> %ld KiB", r.rss_before, r.rss_after);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--gib")
            o.bytes = static_cast<uint64_t>(std::atof(v.c_str()) * (1ull << 30));
        else if (k == "--reps")
            o.reps = std::max(1, std::atoi(v.c_str()));
        else if (k == "--dir")
            o.dir = v;
        else if (k == "--only")
            o.only = v;
        else if (k == "--plain-kib")
            kPiece = static_cast<size_t>(std::max(1, std::atoi(v.c_str()))) * 1024;
        else if (k == "--bufsizes") {
            o.bufsizes.clear();
            for (size_t p = 0; p < v.size();) {
                o.bufsizes.push_back(std::atoi(v.c_str() + p));
                const size_t comma = v.find(',', p);
                p = comma == std::string::npos ? v.size() : comma + 1;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--gib N] [--reps N] [--bufsizes a,b,..] [--dir D] [--only stor|retr|null] "
                         "[--plain-kib N]\n",
                         argv[0]);
            return 2;
        }
    }
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/bench_engines.XXXXXX", o.dir.c_str());
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    setup_environment(dir);

    g_piece.resize(kPiece);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i < kPiece; i += 8) {
        const uint64_t r = gen();
        std::memcpy(g_piece.data() + i, &r, 8);
    }

    // The checksum alone, on a block that sits in the cache.
    {
        std::vector<unsigned char> block(512 * 1024, 7);
        const int rounds = 4096;
        auto t0 = std::chrono::steady_clock::now();
        uint32_t a = 1;
        for (int i = 0; i < rounds; ++i) a = cm_adler32(a, block.data(), block.size());
        auto t1 = std::chrono::steady_clock::now();
        uLong z = 1;
        for (int i = 0; i < rounds; ++i) z = adler32(z, block.data(), static_cast<uInt>(block.size()));
        auto t2 = std::chrono::steady_clock::now();
        const double bytes = static_cast<double>(block.size()) * rounds;
        std::printf("adler32 on a 512 KiB block: cm_adler32 %.0f MiB/s, zlib %.0f MiB/s (equal: %s)\n",
                    bytes / (1 << 20) / std::chrono::duration<double>(t1 - t0).count(),
                    bytes / (1 << 20) / std::chrono::duration<double>(t2 - t1).count(),
                    a == static_cast<uint32_t>(z) ? "yes" : "NO");
    }
    std::printf("transfers of %.2f GiB over loopback, best of %d, in %s\n", static_cast<double>(o.bytes) / (1ull << 30),
                o.reps, dir.c_str());

    const std::string file = dir + "/write/bench.img";
    int ctl[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) return 1;
    // The 150 replies pile up unread in the control socket's buffer; a few
    // hundred bytes in all.
    auto record = [&](int data_socket, int bufsize) {
        static VUZA_THREAD_INFO rec;
        std::memset(&rec, 0, sizeof rec);
        rec.control_socket = ctl[0];
        rec.data_socket = data_socket;
        rec.vuza_bufsize = bufsize;
        rec.min_free = 1ll << 30;
        rec.max_object_size = -1;
        return &rec;
    };
    char err[VUZA_ERRBUF_SIZE];
    bool failed = false;

    // One workload: the plain loop and the engine at each block size, run in
    // turns (plain, 64, 128, ..., plain, 64, ...) so that a change in the
    // machine's load hits all of them alike; the best run of each counts.
    struct Workload {
        const char* title;
        const char* plain_name;
        bool client_sends;
        std::function<void(int)> plain;
        std::function<int(VUZA_THREAD_INFO*, int bufsize)> engine;
        const char* engine_name;
        std::function<void()> prepare;  // before each run, not timed
    };
    auto run = [&](const Workload& w) {
        std::printf("%s\n", w.title);
        Result plain;
        std::vector<Result> eng(o.bufsizes.size());
        for (int rep = 0; rep < o.reps; ++rep) {
            if (w.prepare) w.prepare();
            plain.best_s = std::min(plain.best_s, timed(w.client_sends, o.bytes, w.plain));
            plain.best_cpu_s = std::min(plain.best_cpu_s, g_server_cpu_s);
            for (size_t i = 0; i < o.bufsizes.size(); ++i) {
                const int b = o.bufsizes[i];
                if (w.prepare) w.prepare();
                const long before = rss_kib("VmRSS:");
                int rc = 0;
                const double s = timed(w.client_sends, o.bytes, [&](int sock) { rc = w.engine(record(sock, b), b); });
                const long after = rss_kib("VmRSS:");
                if (rc != 0) {
                    std::printf("  engine failed (%d): %s\n", rc, err);
                    failed = true;
                }
                const double cpu = std::min(eng[i].best_cpu_s, g_server_cpu_s);
                if (s < eng[i].best_s) eng[i] = Result{s, 0, before, after};
                eng[i].best_cpu_s = cpu;
            }
        }
        print_row(w.plain_name, 0, o.bytes, plain, plain);
        for (size_t i = 0; i < o.bufsizes.size(); ++i) print_row(w.engine_name, o.bufsizes[i], o.bytes, eng[i], plain);
        std::fflush(stdout);
    };

    // STOR to a file: each run starts from a removed file and a written-back
    // disk, so that no run pays for the previous one's file.
    const bool all = o.only.empty();
    if (all || o.only == "stor" || o.only == "retr")
        run({"STOR to a file", "recv+write", true, [&](int s) { plain_stor_file(s, file); },
             [&](VUZA_THREAD_INFO* t, int) { return vuza_fs_stor(t, "bench.img", err, sizeof err); }, "vuza_fs_stor",
             [&] {
                 std::filesystem::remove(file);
                 sync();
             }});
    if (all || o.only == "retr")
        run({"RETR from a file (in the page cache)", "read+send", false, [&](int s) { plain_retr_file(s, file); },
             [&](VUZA_THREAD_INFO* t, int) { return vuza_fs_retr(t, "bench.img", err, sizeof err); }, "vuza_fs_retr",
             nullptr});
    std::filesystem::remove(file);
    if (all || o.only == "null")
        run({"STOR to NULL", "recv", true, [&](int s) { plain_null(s); },
             [&](VUZA_THREAD_INFO* t, int b) {
                 char target[32];
                 std::snprintf(target, sizeof target, "NULL:%d", b);
                 return vuza_fs_stor(t, target, err, sizeof err);
             },
             "vuza_fs_stor", nullptr});
    std::printf("peak RSS of the run: %ld KiB\n", rss_kib("VmHWM:"));

    CloseLog();
    std::filesystem::remove_all(dir);
    close(ctl[0]);
    close(ctl[1]);
    return failed ? 1 : 0;
}
