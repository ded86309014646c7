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

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "media/media.h"
#include "transfer/engine.h"

namespace {

struct Options {
    uint64_t bytes = 2ull << 30;
    int reps = 2;
    std::string dir = "/tmp";
    std::string rows;  // comma-separated row names; empty: all
};

[[noreturn]] void die(const char* what, const char* why = "") {
    std::fprintf(stderr, "bench_kms_stor: %s failed %s\n", what, why);
    std::exit(1);
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

// Connects a loopback pair; a thread sends `bytes` of the pattern, then ends orderly.
// Returns the seconds `receive(ti)` took, its result in *rc and the CPU
// seconds of the process meanwhile in *cpu.
double timed_stor(uint64_t bytes, const std::vector<char>& pat, const std::function<int(VUZA_THREAD_INFO*)>& receive,
                  int* rc, double* cpu) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) die("listen");
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int server = accept(ls, nullptr, nullptr);
    close(ls);
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) die("socketpair");
    VUZA_THREAD_INFO ti{};
    ti.data_socket = server;
    ti.control_socket = control[0];
    ti.vuza_bufsize = 512;
    ti.max_object_size = -1;
    std::thread feeder([&] {
        const size_t chunk = 1 << 20;
        for (uint64_t off = 0; off < bytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - off));
            const ssize_t w = send(client, pat.data() + off % (pat.size() - chunk), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<uint64_t>(w);
        }
        close(client);
    });
    const double t0 = now_s(), c0 = cpu_s();
    *rc = receive(&ti);
    feeder.join();
    const double t = now_s() - t0;
    *cpu = cpu_s() - c0;
    close(server);
    close(control[0]);
    close(control[1]);
    return t;
}

int ctl(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    const std::string prog = std::string(KL_BUILD_DIR_BENCH) + "/tools/kms_sim/kms_simctl";
    argv.push_back(prog.c_str());
    for (auto& s : args) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    return i_cm_exec(argv.data());
}

// Logging as shipped (levels 0 to 3): no line per block.
void set_level(const std::string& ini, const std::string& conf, int level) {
    std::ofstream(ini) << "[VUZA_Server]\nvuza_conf=" << conf << "\nCompresslevel=" << level
                       << "\n[VUZA_Logging]\nLog_Directory=" << conf << "/../logs\nLog_Levels=3\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--gib"))
            o.bytes = static_cast<uint64_t>(std::atof(argv[i + 1]) * (1ull << 30));
        else if (!std::strcmp(argv[i], "--reps"))
            o.reps = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir"))
            o.dir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rows"))
            o.rows = argv[i + 1];
        else
            die("usage:", "bench_kms_stor [--gib N] [--reps N] [--dir D] [--rows a,b,...]");
    }
    const std::string root = o.dir + "/bench_kms_stor." + std::to_string(getpid());
    std::filesystem::create_directories(root + "/plain");
    std::filesystem::create_directories(root + "/lis");
    std::filesystem::create_directories(root + "/conf");
    std::filesystem::create_directories(root + "/storage");
    setenv("KL_KMS_SIM_DIR", (root + "/vtl").c_str(), 1);
    setenv("KL_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
    setenv("KL_VUZA_INI", (root + "/vuza.ini").c_str(), 1);
    const std::string ini = root + "/vuza.ini", conf = root + "/conf";
    set_level(ini, conf, 0);
    std::ofstream(conf + "/DISK_B.ini") << "[DISK_STORE]\nstorage_location=" << root << "/storage\nsize=-1MB\n";
    char v[512];
    cm_strlcpy(v, (root + "/lis/").c_str(), sizeof v);
    vuda('w', "gv_rw_kmslis", v);
    if (ctl({"add-drive", "Tape0"}) != 0 || ctl({"add-tape", "LTO00017", "65536"}) != 0 ||
        ctl({"load", "Tape0", "LTO00017"}) != 0)
        die("kms_simctl");
    char err[512];
    if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) die("OpenLog", err);
    if (kms_load_library((std::string(KL_BUILD_DIR_BENCH) + "/tools/kms_sim/libkms_sim.so").c_str(), err, sizeof err))
        die("kms_load_library", err);
    std::unique_ptr<DataStoreTable, decltype(&free)> table(
        static_cast<DataStoreTable*>(calloc(1, sizeof(DataStoreTable))), &free);

    const std::vector<char> random = make_pattern(false), text = make_pattern(true);
    vuza_set_sync_on_close(true);

    auto directory = [&](VUZA_THREAD_INFO* ti) {
        VuzaFd dir(open((root + "/plain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        VuzaFileSink sink(ti);
        char e[512];
        if (sink.open(dir.get(), "saveset", e, sizeof e) != 0) die("sink open", e);
        VuzaPeer peer{static_cast<int>(ti->data_socket), false};
        VuzaBlock buf = vuza_alloc_block(512 * 1024);
        return vuza_receive_loop(ti, peer, &sink, buf.get(), 512 * 1024, true, "bench", e, sizeof e);
    };
    auto tape = [&](VUZA_THREAD_INFO* ti) {
        kms_reset_session();
        kms_set_data_store_adapter(nullptr);
        BCK_MESSAGE m{};
        cm_copy_field(m.DeviceName, "Tape0");
        if (login_to_KMS_i(&m, nullptr) != 0) die("login", m.ReplyMsg);
        std::vector<char> reply(16384);
        const int rc = vuza_kms_stor_i(ti, "bench::none:17:LTO00017:512", reply.data(), reply.size());
        if (rc != 0) std::fprintf(stderr, "vtl: %s\n", reply.data());
        logout_from_KMS_i(&m);
        return rc;
    };
    auto path = [&](VUZA_THREAD_INFO* ti) {
        kms_reset_session();
        kms_use_data_store();
        cm_copy_field(gc_device_name, "DISK_B");
        DataStoreChannel* c = nullptr;
        if (DSInitialize(&c, table.get(), "DISK_B") != 0) die("DSInitialize", c ? c->szStatus : "");
        ti->datastore_selected = 1;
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
    for (int r = 0; r < o.reps; ++r)
        for (Row& row : rows) {
            // The directory row always runs: the others are measured against it.
            if (!o.rows.empty() && &row != &rows[0] && !listed(o.rows, row.name)) continue;
            set_level(ini, conf, row.level);
            int rc = 0;
            double cpu = 0;
            const double t = timed_stor(o.bytes, *row.data, row.run, &rc, &cpu);
            if (rc != 0) die(row.name, "(STOR failed)");
            row.best = std::min(row.best, t);
            row.cpu = std::min(row.cpu, cpu);
            std::filesystem::remove_all(root + "/vtl/tapes/LTO00017");
            ctl({"add-tape", "LTO00017", "65536"});
        }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%.2f GiB per row, best of %d; load average %.2f %.2f %.2f\n", o.bytes / double(1ull << 30), o.reps,
                load[0], load[1], load[2]);
    std::printf("%-16s %10s %8s %12s\n", "row", "MB/s", "of dir", "CPU s/GiB");
    const double gib = o.bytes / double(1ull << 30);
    for (const Row& row : rows) {
        if (row.best >= 1e30) continue;
        std::printf("%-16s %10.0f %7.0f%% %12.2f\n", row.name, o.bytes / row.best / 1e6,
                    100.0 * rows[0].best / row.best, row.cpu / gib);
    }
    CloseLog();
    std::filesystem::remove_all(root);
    return 0;
}
