// A saveset written and read through the data store block adapter on a path
// store, against a plain file copy of the same size, in one run:
//   adapter     DS_Block_Open/Write/Close/Trailer of 64 KiB blocks (65,472
//               bytes of data each) into a new saveset with its info file,
//               then DS_Block_Open/Read of the same blocks back
//   plain copy  read + write of a file of the same size in 65,472-byte
//               blocks, then fdatasync of the copy
// The adapter's write is made durable as well (fdatasync at close), so both
// sides pay the same disk sync. The best of --reps runs counts; the row
// shows the adapter's round trip (write + read time) as a share of the
// copy's time (100 % = as fast).
//
//   bench_ds_block [--gib N] [--reps N] [--dir D]
//
// Target: the round trip at least 85 % of the plain copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_copy.h"
#include "common/log.h"
#include "datastore/datastore.h"

namespace {

using klbench::block_at;
using klbench::make_source;
using klbench::now_s;
using klbench::plain_copy;

constexpr uint32_t kData = DS_BLOCK_DATA;

struct Options {
    uint64_t bytes = 2ull << 30;
    int reps = 3;
    std::string dir = "/tmp";
};

[[noreturn]] void die(const char* what, const char* why = "") {
    std::fprintf(stderr, "bench_ds_block: %s failed %s\n", what, why);
    std::exit(1);
}

void open_saveset(BCK_MESSAGE* m, const char* name, uint32_t mode) {
    SavesetHandle* h = DS_Block_Handle();
    h->iInfoFile = 1;
    std::strcpy(h->VERSION, "bench");
    std::strcpy(h->SAVESET_FORMAT, "cpio");
    std::memset(m, 0, sizeof *m);
    m->bIsDS = 1;
    std::snprintf(m->SavesetName, sizeof m->SavesetName, "%s", name);
    std::strcpy(m->TapeInfo, "DISK00001");
    m->TapeID = 1;
    m->OpenMode = mode;
    if (DS_Block_Open(m) != KMS_RC_OK) die("DS_Block_Open", m->ReplyMsg);
}

void adapter_round_trip(const char* name, uint64_t bytes, double* write_s, double* read_s) {
    BCK_MESSAGE m;
    std::vector<unsigned char> block(BL_OFF + kData);
    double t0 = now_s();
    open_saveset(&m, name, KMS_OPEN_WRITE);
    m.Buffer = block.data();
    for (uint64_t off = 0; off < bytes; off += kData) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kData, bytes - off));
        // The media session fills the block in place; the copy stands for the
        // receive from the data connection.
        std::memcpy(block.data() + BL_OFF, block_at(off), n);
        m.DataLength = n;
        if (DS_Block_Write(&m) != KMS_RC_OK) die("DS_Block_Write", m.ReplyMsg);
    }
    if (DS_Block_Close(&m) != KMS_RC_OK) die("DS_Block_Close", m.ReplyMsg);
    if (DS_Block_Trailer(&m) != KMS_RC_OK) die("DS_Block_Trailer", m.ReplyMsg);
    *write_s = now_s() - t0;
    t0 = now_s();
    open_saveset(&m, name, KMS_OPEN_READ);
    uint64_t got = 0;
    for (;;) {
        m.Buffer = block.data();
        const uint32_t rc = DS_Block_Read(&m);
        if (rc == KMS_RC_FAILURE) die("DS_Block_Read", m.ReplyMsg);
        if (m.DataLength) got += m.DataLength - BL_OFF;
        if (rc != KMS_RC_OK) break;
    }
    DS_Block_Close(&m);
    *read_s = now_s() - t0;
    if (got != bytes) die("read size");
}

void usage() {
    std::fprintf(stderr, "usage: bench_ds_block [--gib N] [--reps N] [--dir D]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) usage();
        if (!std::strcmp(argv[i], "--gib")) {
            o.bytes = static_cast<uint64_t>(std::atof(argv[++i]) * (1ull << 30));
        } else if (!std::strcmp(argv[i], "--reps")) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--dir")) {
            o.dir = argv[++i];
        } else {
            usage();
        }
    }
    if (o.bytes < kData) usage();
    namespace fs = std::filesystem;
    const std::string work = o.dir + "/bench_ds_block." + std::to_string(::getpid());
    fs::create_directories(work + "/storage");
    fs::create_directories(work + "/conf");
    fs::create_directories(work + "/logs");
    {
        // Logging as shipped (levels 0 to 3): no line per block.
        std::ofstream ini(work + "/vuza.ini");
        ini << "[VUZA_Server]\nvuza_conf=" << work << "/conf\n[VUZA_Logging]\nLog_Directory=" << work
            << "/logs\nLog_Levels=3\n";
        std::ofstream media(work + "/conf/bench.ini");
        media << "[DISK_STORE]\nstorage_location=" << work << "/storage\nsize=-1GB\n";
    }
    setenv("KL_VUZA_INI", (work + "/vuza.ini").c_str(), 1);
    char err[512];
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) die(err);
    auto* table = static_cast<DataStoreTable*>(std::calloc(1, sizeof(DataStoreTable)));
    DataStoreChannel* channel = nullptr;
    if (DSInitialize(&channel, table, "bench") != 0) die("DSInitialize", channel->szStatus);
    const std::string src = work + "/source", dst = work + "/copy";
    if (!make_source(src, o.bytes)) die("create source");
    double best_copy = 1e30, best_write = 1e30, best_read = 1e30, best_trip = 1e30;
    for (int r = 0; r < o.reps; ++r) {
        // Alternate the order so that neither side always runs on a warmer machine.
        double copy = 0, w = 0, rd = 0;
        const std::string name = "saveset." + std::to_string(r);
        if (r % 2 == 0) {
            if ((copy = plain_copy(src, dst, o.bytes)) < 0) die("plain copy");
            adapter_round_trip(name.c_str(), o.bytes, &w, &rd);
        } else {
            adapter_round_trip(name.c_str(), o.bytes, &w, &rd);
            if ((copy = plain_copy(src, dst, o.bytes)) < 0) die("plain copy");
        }
        fs::remove(dst);
        fs::remove(work + "/storage/DISK/DISK00001/" + name + ".data");
        std::printf("run %d: copy %.2f s, adapter write %.2f s + read %.2f s\n", r + 1, copy, w, rd);
        std::fflush(stdout);
        best_copy = std::min(best_copy, copy);
        best_write = std::min(best_write, w);
        best_read = std::min(best_read, rd);
        best_trip = std::min(best_trip, w + rd);
    }
    const double mib = static_cast<double>(o.bytes) / (1 << 20);
    std::printf("%-12s %10s %10s %10s %10s\n", "bytes", "copy", "write", "read", "trip/copy");
    std::printf("%-12llu %7.0f MiB/s %7.0f MiB/s %7.0f MiB/s %9.0f %%\n", static_cast<unsigned long long>(o.bytes),
                mib / best_copy, mib / best_write, mib / best_read, 100.0 * best_copy / best_trip);
    CloseLog();
    std::free(table);
    fs::remove_all(work);
    return 0;
}
