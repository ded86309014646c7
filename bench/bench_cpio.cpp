// Throughput of the cpio analyser over a 4 GiB new ASCII stream of 1 MiB
// members fed in 64 KiB blocks. The stream is periodic (one member repeated),
// so it is generated once as one period plus a block and every block is a
// window into it: nothing is stored, nothing copied. The analyser must skip
// member data without touching it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysers/cpio.h"
#include "common/log.h"

namespace {

constexpr uint64_t kStream = 4ull << 30;
constexpr size_t kMember = 1 << 20;
constexpr size_t kBlock = 64 << 10;

class CountingIo : public AnalyserIo {
public:
    size_t lis_bytes = 0;
    void write(AnalyserFile, const void*, size_t length) override { lis_bytes += length; }
};

// One member (header, name, 1 MiB of data) followed by the first block of
// the next period again, so that any window of kBlock bytes is contiguous.
std::vector<uint8_t> make_period(size_t* period) {
    char header[111];
    const char name[] = "backup/volume/data/file.bin";
    std::snprintf(header, sizeof header, "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", 1u, 0100644u, 0u,
                  0u, 1u, 1600000000u, static_cast<unsigned>(kMember), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(sizeof name), 0u);
    std::vector<uint8_t> p(header, header + 110);
    p.insert(p.end(), name, name + sizeof name);
    while (p.size() % 4) p.push_back(0);
    p.resize(p.size() + kMember, 0x5a);
    *period = p.size();
    std::vector<uint8_t> buf(p);
    buf.insert(buf.end(), p.begin(), p.begin() + kBlock);
    return buf;
}

void open_quiet_log() {
    char dir[] = "/tmp/bench_cpio.XXXXXX";
    if (!mkdtemp(dir)) return;
    std::string ini = std::string(dir) + "/vuza.ini";
    if (FILE* f = std::fopen(ini.c_str(), "w")) {
        // Production levels: errors and warnings, no traces.
        std::fprintf(f, "[VUZA_Logging]\nLog_Directory=%s\nLog_Levels=3\n", dir);
        std::fclose(f);
    }
    setenv("KL_VUZA_INI", ini.c_str(), 1);
    char err[256];
    OpenLog("vuza_ftp", false, err, sizeof err);
}

void run(benchmark::State& state, bool rewrite) {
    open_quiet_log();
    size_t period = 0;
    const std::vector<uint8_t> buf = make_period(&period);
    std::vector<uint8_t> out(rewrite ? kBlock + CPIO_OUT_SLACK : 0);
    CountingIo io;
    CpioAnalyser a(&io);
    for (auto _ : state) {
        a.reset();
        for (uint64_t pos = 0; pos < kStream; pos += kBlock) {
            const uint8_t* block = buf.data() + pos % period;
            size_t len = out.size();
            int st = a.analyze(block, kBlock, rewrite ? out.data() : nullptr, rewrite ? &len : nullptr, nullptr, 0);
            if (st != 0) state.SkipWithError("analyser error");
            benchmark::DoNotOptimize(len);
        }
        if (a.files() < static_cast<int>(kStream / period)) state.SkipWithError("members missed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
    state.counters["members"] = a.files();
}

void BM_CpioAnalyse4GiB(benchmark::State& state) { run(state, false); }
void BM_CpioRewrite4GiB(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_CpioAnalyse4GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpioRewrite4GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
