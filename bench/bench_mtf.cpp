// MTF analyser throughput: a 4 GiB data set of large files fed in 64 KiB
// pieces (the pieces are generated, the stream is never stored), and a data
// set of 4 KiB files for the cost per catalogue item, and the byte-wise
// search through junk after a lost synchronisation. Target: >= 5 GB/s for
// large files.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysers/mtf.h"
#include "common/log.h"

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kLbs = 1024;

using Bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t xor_words(const uint8_t* p, size_t words) {
    uint16_t x = 0;
    for (size_t i = 0; i < words; ++i) x ^= static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return x;
}

// Writes a descriptor block header at p: type, offset_to_data, control id,
// UTF-16 strings; `fixed` bytes of type-specific fields follow byte 52.
// Returns offset_to_data.
size_t put_block(uint8_t* p, const char* type, size_t fixed, uint32_t cbid,
                 std::vector<std::pair<size_t, std::string>> strings) {
    std::memcpy(p, type, 4);
    size_t end = 52 + fixed;
    for (auto& [field, text] : strings) {
        put16(p + field, static_cast<uint16_t>(text.size() * 2));
        put16(p + field + 2, static_cast<uint16_t>(end));
        for (char c : text) {
            p[end++] = static_cast<uint8_t>(c);
            p[end++] = 0;
        }
    }
    end = (end + 3) & ~size_t{3};
    put16(p + 8, static_cast<uint16_t>(end));
    p[10] = 14;
    put32(p + 36, cbid);
    p[48] = 2;
    put16(p + 50, xor_words(p, 25));
    return end;
}

void set_cbid(uint8_t* p, uint32_t cbid) {
    put32(p + 36, cbid);
    put16(p + 50, xor_words(p, 25));
}

void put_stream(uint8_t* p, const char* id, uint64_t length) {
    std::memcpy(p, id, 4);
    put64(p + 8, length);
    put16(p + 20, xor_words(p, 10));
}

// A FILE block at p with a STAN stream header announcing `data` bytes. Only
// the headers are written; the data region is left as it is (zero).
// Returns the block offset just past the data, where the next stream goes.
size_t put_file_head(uint8_t* p, uint64_t data, uint32_t cbid, const std::string& name) {
    size_t at = put_block(p, "FILE", 36, cbid, {{84, name}});
    put_stream(p + at, "STAN", data);
    return (at + 22 + data + 3) & ~size_t{3};
}

// A whole FILE block of `total` bytes: the STAN data, then SPAD up to total.
void put_file(uint8_t* p, size_t total, uint64_t data, uint32_t cbid, const std::string& name) {
    size_t end = put_file_head(p, data, cbid, name);
    put_stream(p + end, "SPAD", total - end - 22);
}

class CountingIo : public MtfIo {
public:
    size_t lis_bytes = 0;
    bool lis_open() const override { return true; }
    void write(AnalyserFile f, const void*, size_t n) override {
        if (f == AnalyserFile::Lis) lis_bytes += n;
    }
};

char g_log_dir[] = "/tmp/bench_mtf.XXXXXX";

void remove_log() {
    CloseLog();
    std::error_code ec;
    std::filesystem::remove_all(g_log_dir, ec);
}

// A log as in production: open, the analyser's trace levels filtered out.
// It lives in a temporary directory, removed at exit.
void open_log() {
    static bool done = false;
    if (done) return;
    done = true;
    char* dir = g_log_dir;
    if (!mkdtemp(dir)) {
        EqualizeLogVars(-1, 0, false);
        return;
    }
    std::string ini = std::string(dir) + "/vuza.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    if (f) {
        std::fprintf(f, "[VUZA_Logging]\nLog_Directory=%s\nLog_Levels=2\n", dir);
        std::fclose(f);
    }
    setenv("KL_VUZA_INI", ini.c_str(), 1);
    char err[512];
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) EqualizeLogVars(-1, 0, false);
    std::atexit(remove_log);
}

// 64 KiB of TAPE, SSET, VOLB and the root DIRB (padded to 64 KiB), then
// 64 files of 64 MiB each, then the ESET: 4 GiB and 65 KiB.
void BM_MtfLargeFiles(benchmark::State& state) {
    open_log();
    constexpr size_t kUnit = 64u << 20;
    constexpr size_t kFiles = 64;
    constexpr size_t kPiecesPerUnit = kUnit / kPiece;

    Bytes head(kPiece, 0), zeros(kPiece, 0), unit_head(kPiece, 0), unit_tail(kPiece, 0), tail(kLbs, 0);
    {
        size_t at = put_block(&head[0], "TAPE", 42, 0, {{68, "Bench tape"}});
        put16(&head[84], static_cast<uint16_t>(kLbs));
        put16(&head[50], 0);
        put16(&head[50], xor_words(&head[0], 25));
        put_stream(&head[at], "SPAD", kLbs - at - 22);
        at = put_block(&head[1024], "SSET", 46, 0, {{64, "Bench set"}});
        head[1024 + 93] = 1;
        put16(&head[1024 + 50], 0);
        put16(&head[1024 + 50], xor_words(&head[1024], 25));
        put_stream(&head[1024 + at], "SPAD", kLbs - at - 22);
        at = put_block(&head[2048], "VOLB", 21, 1, {{56, "C:"}, {60, "Data"}, {64, "HOST"}});
        put_stream(&head[2048 + at], "SPAD", kLbs - at - 22);
        at = put_block(&head[3072], "DIRB", 32, 2, {{80, std::string(1, '\0')}});
        put_stream(&head[3072 + at], "SPAD", kPiece - 3072 - at - 22);
    }
    // One file spans kPiecesPerUnit pieces: its block and STAN header in the
    // first, its SPAD header in the last.
    size_t end = put_file_head(unit_head.data(), kUnit - 2048, 3, "bigfile.bin");
    put_stream(&unit_tail[end - (kUnit - kPiece)], "SPAD", kUnit - end - 22);
    put_block(&tail[0], "ESET", 33, 3 + kFiles, {});

    size_t total = 0;
    uint64_t files = 0;
    for (auto _ : state) {
        CountingIo io;
        MtfAnalyser a(&io);
        uint64_t pos = 0;
        auto feed = [&](const uint8_t* p, size_t n) {
            benchmark::DoNotOptimize(a.analyze(p, n, pos));
            pos += n;
        };
        feed(head.data(), head.size());
        for (size_t f = 0; f < kFiles; ++f) {
            set_cbid(unit_head.data(), static_cast<uint32_t>(3 + f));
            feed(unit_head.data(), kPiece);
            for (size_t i = 1; i + 1 < kPiecesPerUnit; ++i) feed(zeros.data(), kPiece);
            feed(unit_tail.data(), kPiece);
        }
        feed(tail.data(), tail.size());
        total += pos;
        files += a.files();
        if (a.files() != kFiles) state.SkipWithError("files not found");
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["files"] = static_cast<double>(files) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MtfLargeFiles)->Unit(benchmark::kMillisecond);

// TAPE, SSET and the DIRB of "dir" in 1 KiB blocks, and `room` bytes more.
Bytes data_set_head(size_t room) {
    Bytes head(kLbs * 3 + room, 0);
    size_t at = put_block(&head[0], "TAPE", 42, 0, {{68, "Bench tape"}});
    put16(&head[84], static_cast<uint16_t>(kLbs));
    put16(&head[50], 0);
    put16(&head[50], xor_words(&head[0], 25));
    put_stream(&head[at], "SPAD", kLbs - at - 22);
    at = put_block(&head[1024], "SSET", 46, 0, {{64, "Bench set"}});
    put_stream(&head[1024 + at], "SPAD", kLbs - at - 22);
    at = put_block(&head[2048], "DIRB", 32, 1, {{80, std::string("dir") + '\0'}});
    put_stream(&head[2048 + at], "SPAD", kLbs - at - 22);
    return head;
}

// 4 KiB files: 16 per 64 KiB piece, each a FILE block with 3000 bytes of
// data, so every piece carries 16 catalogue lines.
void BM_MtfSmallFiles(benchmark::State& state) {
    open_log();
    constexpr size_t kFile = 4096;
    constexpr size_t kPieces = 4096;  // 256 MiB
    Bytes head = data_set_head(0);
    Bytes piece(kPiece, 0);
    for (size_t i = 0; i < kPiece / kFile; ++i)
        put_file(&piece[i * kFile], kFile, 3000, 2, "file" + std::to_string(i) + ".txt");

    size_t total = 0;
    for (auto _ : state) {
        CountingIo io;
        MtfAnalyser a(&io);
        a.analyze(head.data(), head.size(), 0);
        for (size_t i = 0; i < kPieces; ++i) benchmark::DoNotOptimize(a.analyze(piece.data(), piece.size(), 0));
        total += head.size() + kPieces * kPiece;
        if (a.files() != kPieces * (kPiece / kFile)) state.SkipWithError("files not found");
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPieces * (kPiece / kFile)));
}
BENCHMARK(BM_MtfSmallFiles)->Unit(benchmark::kMillisecond);

// A data set that lost its step: 256 MiB of junk between two files, which
// the analyser searches byte by byte for the next descriptor block. The
// junk avoids the first letters of block ids half of the time, so the
// search also checks many candidates in full.
void BM_MtfResyncThroughJunk(benchmark::State& state) {
    open_log();
    constexpr size_t kPieces = 4096;  // 256 MiB of junk
    Bytes head = data_set_head(kLbs);
    put_file(&head[3072], kLbs, 100, 2, "before.txt");
    Bytes junk(kPiece);
    uint32_t x = 12345;
    for (size_t i = 0; i < junk.size(); ++i) {
        x = x * 1103515245u + 12345u;
        junk[i] = (i & 1) ? static_cast<uint8_t>("FILESSET"[(x >> 16) & 7]) : static_cast<uint8_t>(x >> 24);
    }
    Bytes tail(kLbs * 2, 0);
    put_file(&tail[0], kLbs, 100, 3, "after.txt");
    put_block(&tail[1024], "ESET", 33, 4, {});

    size_t total = 0;
    for (auto _ : state) {
        CountingIo io;
        MtfAnalyser a(&io);
        a.analyze(head.data(), head.size(), 0);
        for (size_t i = 0; i < kPieces; ++i) benchmark::DoNotOptimize(a.analyze(junk.data(), junk.size(), 0));
        a.analyze(tail.data(), tail.size(), 0);
        total += head.size() + kPieces * kPiece + tail.size();
        if (a.files() != 2) state.SkipWithError("files not found");
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_MtfResyncThroughJunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
