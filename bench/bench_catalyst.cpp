// A saveset written and read through the Catalyst connector and the
// directory object store, against a plain file copy of the same size, in
// one run:
//   connector   Ctl_WriteData of 65,472-byte blocks into a new object, close
//               (sync and commit), then Ctl_ReadData of the same blocks back
//   plain copy  read + write of a file of the same size in 65,472-byte
//               blocks, then fdatasync of the copy
// Both sources are in the page cache, as the saveset's blocks arrive from
// memory in the worker. The best of --reps runs counts. The row shows the
// rates and the connector's round trip (write + read time) as a share of
// the copy's time (100 % = as fast).
//
//   bench_catalyst [--gib N] [--reps N] [--dir D]
//
// Target: the round trip at least 80 % of the plain copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "datastore/catalyst.h"

namespace {

using klbench::block_at;
using klbench::make_source;
using klbench::now_s;
using klbench::plain_copy;

constexpr uint32_t kBlock = 65472;
constexpr const char* kServer = "bench.catalyst";

struct Options {
    uint64_t bytes = 2ull << 30;
    int reps = 3;
    std::string dir = "/tmp";
};

[[noreturn]] void die(const char* what, int rc = 0) {
    std::fprintf(stderr, "bench_catalyst: %s failed%s%s\n", what, rc ? ": " : "", rc ? Ctl_ErrorText(rc) : "");
    std::exit(1);
}

void connector_round_trip(CtlConnection* conn, const char* object, uint64_t bytes, double* write_s, double* read_s) {
    double t0 = now_s();
    int rc = Ctl_CreateObject(conn, "store", object, "Vurezarud bench", "redude_saveset", 15);
    if (rc) die("Ctl_CreateObject", rc);
    uint64_t job = 0;
    if ((rc = Ctl_OpenObject(conn, "store", object, true, "redude_saveset", 0, &conn->data, &job, nullptr)))
        die("Ctl_OpenObject write", rc);
    for (uint64_t off = 0; off < bytes; off += kBlock)
        if ((rc = Ctl_WriteData(&conn->data, block_at(off),
                                static_cast<uint32_t>(std::min<uint64_t>(kBlock, bytes - off)))))
            die("Ctl_WriteData", rc);
    if ((rc = Ctl_CloseObject(&conn->data))) die("Ctl_CloseObject", rc);
    *write_s = now_s() - t0;

    std::vector<char> buf(kBlock);
    t0 = now_s();
    if ((rc = Ctl_OpenObject(conn, "store", object, false, "redude_saveset", 0, &conn->data, &job, nullptr)))
        die("Ctl_OpenObject read", rc);
    uint64_t got = 0;
    for (;;) {
        uint32_t len = kBlock;
        rc = Ctl_ReadData(&conn->data, buf.data(), &len);
        got += len;
        if (rc == OSCLT_ERR_PARTIAL_DATA || rc == OSCLT_ERR_PAST_EXTENT) break;
        if (rc) die("Ctl_ReadData", rc);
    }
    Ctl_CloseObject(&conn->data);
    *read_s = now_s() - t0;
    if (got != bytes) die("read size");
}

void usage() {
    std::fprintf(stderr, "usage: bench_catalyst [--gib N] [--reps N] [--dir D]\n");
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
    if (o.bytes < kBlock) usage();
    namespace fs = std::filesystem;
    const std::string work = o.dir + "/bench_catalyst." + std::to_string(::getpid());
    fs::create_directories(work + "/store");
    fs::create_directories(work + "/logs");
    {
        // Logging as shipped (levels 0 to 3): no line per block.
        std::ofstream ini(work + "/vuza.ini");
        ini << "[VUZA_Logging]\nLog_Directory=" << work << "/logs\nLog_Levels=3\n";
    }
    setenv("KL_VUZA_INI", (work + "/vuza.ini").c_str(), 1);
    setenv("KL_OSCLT_SERVERS", (std::string(kServer) + "=" + work + "/store").c_str(), 1);
    char err[512];
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) die(err);

    CtlConnection conn;
    Ctl_InitConnection(&conn);
    std::strcpy(conn.server_address, kServer);
    std::strcpy(conn.store_name, "store");
    Ctl_SetCredentials(&conn, nullptr, "bench");
    osCltCommandSessionRequest req{};
    std::strcpy(req.ServerAddress, kServer);
    osCltCommandSessionHandle admin = nullptr;
    if (osCltCmd_OpenCommandSession(&req, &admin) ||
        osCltCmd_CreateObjectStore(admin, "store", OSCLT_BANDWIDTH_DEFAULT_HIGH, 0))
        die("store set-up");
    osCltCmd_CloseCommandSession(admin);
    if (Ctl_GetServerProp(&conn, &conn.server_props, false)) die("Ctl_GetServerProp");

    const std::string src = work + "/source", dst = work + "/copy";
    if (!make_source(src, o.bytes)) die("create source");
    double best_copy = 1e30, best_write = 1e30, best_read = 1e30, best_trip = 1e30;
    for (int r = 0; r < o.reps; ++r) {
        // Alternate the order so that neither side always runs on a warmer machine.
        double copy = 0, w = 0, rd = 0;
        const std::string object = "saveset." + std::to_string(r);
        if (r % 2 == 0) {
            if ((copy = plain_copy(src, dst, o.bytes)) < 0) die("plain copy");
            connector_round_trip(&conn, object.c_str(), o.bytes, &w, &rd);
        } else {
            connector_round_trip(&conn, object.c_str(), o.bytes, &w, &rd);
            if ((copy = plain_copy(src, dst, o.bytes)) < 0) die("plain copy");
        }
        fs::remove(dst);
        fs::remove_all(work + "/store/stores/store/objects/" + object);
        std::printf("run %d: copy %.2f s, connector write %.2f s + read %.2f s\n", r + 1, copy, w, rd);
        best_copy = std::min(best_copy, copy);
        best_write = std::min(best_write, w);
        best_read = std::min(best_read, rd);
        best_trip = std::min(best_trip, w + rd);
    }
    const double mib = static_cast<double>(o.bytes) / (1 << 20);
    std::printf("\n%.0f MiB, best of %d\n", mib, o.reps);
    std::printf("plain copy            %8.0f MiB/s\n", mib / best_copy);
    std::printf("connector write       %8.0f MiB/s\n", mib / best_write);
    std::printf("connector read        %8.0f MiB/s\n", mib / best_read);
    std::printf("connector round trip  %8.0f MiB/s  = %.0f %% of the plain copy (target 80 %%)\n", mib / best_trip,
                100.0 * best_copy / best_trip);
    CloseLog();
    fs::remove_all(work);
    return 0;
}
