// Loopback throughput of the data connection's loops against the plain
// limit: SendN (watching a control connection) feeding RecvN, and a plain
// write/read loop, moving 2 GiB each over the same sockets in one run.
// Counters: plain_GBps, dataconn_GBps and ratio (dataconn / plain speed);
// plain_cpu_s, dataconn_cpu_s and cpu_ratio (plain / dataconn CPU seconds of
// both threads), steadier than the speeds on a loaded machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "transfer/dataconn.h"

namespace {

constexpr int64_t kTotal = int64_t(2) << 30;  // 2 GiB per direction and kind

struct Pair {
    int a = -1;  // the worker's end
    int b = -1;  // the client's end
};

Pair tcp_pair() {
    Pair p;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        close(l);
        return p;
    }
    p.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(p.a, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) std::abort();
    p.b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return p;
}

// A log like the worker's: open, levels 0 to 2, so the trace lines of the
// loops cost what they cost in production.
void open_log() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/kl_bench_dataconn.XXXXXX";
    if (!mkdtemp(dir)) return;
    const std::string ini = std::string(dir) + "/vuza.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "[VUZA_Logging]\nLog_Directory=%s/logs\n", dir);
    std::fclose(f);
    setenv("KL_VUZA_INI", ini.c_str(), 1);
    char err[512];
    OpenLog("vuza_ftp", false, err, sizeof err);
}

double thread_cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0;  // sender and receiver thread
};

Run move_plain(const Pair& data, std::vector<char>& out, std::vector<char>& in) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_s();
    double reader_cpu = 0;
    std::thread reader([&] {
        const double r0 = thread_cpu_s();
        int64_t got = 0;
        while (got < kTotal) {
            ssize_t n = read(data.b, in.data(), in.size());
            if (n <= 0) std::abort();
            got += n;
        }
        reader_cpu = thread_cpu_s() - r0;
    });
    int64_t sent = 0;
    while (sent < kTotal) {
        ssize_t n = write(data.a, out.data(), out.size());
        if (n <= 0) std::abort();
        sent += n;
    }
    const double sender_cpu = thread_cpu_s() - cpu0;
    reader.join();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sender_cpu + reader_cpu};
}

Run move_dataconn(const Pair& data, const Pair& control, std::vector<char>& out, std::vector<char>& in) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_s();
    double reader_cpu = 0;
    std::thread reader([&] {
        const double r0 = thread_cpu_s();
        int64_t got = 0;
        while (got < kTotal) {
            int n = RecvN(data.b, in.data(), static_cast<int>(in.size()), 0);
            if (n <= 0) std::abort();
            got += n;
        }
        reader_cpu = thread_cpu_s() - r0;
    });
    int64_t sent = 0;
    const int block = static_cast<int>(out.size());
    while (sent < kTotal) {
        if (SendN(data.a, control.a, out.data(), block, 0) != block) std::abort();
        sent += block;
    }
    const double sender_cpu = thread_cpu_s() - cpu0;
    reader.join();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sender_cpu + reader_cpu};
}

// Arg: block size in KiB (the transfer engines' buffer).
void BM_SendNRecvN_vs_Plain(benchmark::State& state) {
    open_log();
    VOR_set_select_timeout(900, -1);  // DATA_TIMEOUT's default
    const size_t block = static_cast<size_t>(state.range(0)) * 1024;
    std::vector<char> out(block, 'x'), in(block);
    const Pair data = tcp_pair();
    const Pair control = tcp_pair();
    double plain_s = 0, dataconn_s = 0, plain_cpu = 0, dataconn_cpu = 0;
    for (auto _ : state) {
        // Alternate, so that both see the same machine load.
        const Run p = move_plain(data, out, in);
        const Run d = move_dataconn(data, control, out, in);
        plain_s += p.wall_s;
        plain_cpu += p.cpu_s;
        dataconn_s += d.wall_s;
        dataconn_cpu += d.cpu_s;
    }
    const double gb = static_cast<double>(kTotal) * static_cast<double>(state.iterations()) / 1e9;
    state.counters["plain_GBps"] = gb / plain_s;
    state.counters["dataconn_GBps"] = gb / dataconn_s;
    state.counters["ratio"] = plain_s / dataconn_s;
    state.counters["plain_cpu_s"] = plain_cpu;
    state.counters["dataconn_cpu_s"] = dataconn_cpu;
    state.counters["cpu_ratio"] = plain_cpu / dataconn_cpu;
    state.SetBytesProcessed(2 * kTotal * state.iterations());
    for (int fd : {data.a, data.b, control.a, control.b}) close(fd);
}

BENCHMARK(BM_SendNRecvN_vs_Plain)->Arg(64)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
