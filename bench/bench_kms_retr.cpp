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

struct Options {
    uint64_t bytes = 2ull << 30;
    int reps = 2;
    std::string dir = "/tmp";
};

[[noreturn]] void die(const char* what, const char* why = "") {
    std::fprintf(stderr, "bench_kms_retr: %s failed %s\n", what, why);
    std::exit(1);
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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

// A loopback data connection: `server(ti)` runs timed on the accepted end
// while `client(fd)` runs in a thread on the other. Returns the seconds and
// server's result in *rc.
double over_loopback(const std::function<int(VUZA_THREAD_INFO*)>& server, const std::function<void(int)>& client,
                     int* rc) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) die("listen");
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int s = accept(ls, nullptr, nullptr);
    close(ls);
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) die("socketpair");
    VUZA_THREAD_INFO ti{};
    ti.data_socket = s;
    ti.control_socket = control[0];
    ti.vuza_bufsize = 512;
    ti.max_object_size = -1;
    std::thread peer([&] { client(c); });
    const double t0 = now_s();
    *rc = server(&ti);
    shutdown(s, SHUT_WR);
    const double t = now_s() - t0;
    peer.join();
    close(c);
    close(s);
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
        else
            die("usage:", "bench_kms_retr [--gib N] [--reps N] [--dir D]");
    }
    const std::string root = o.dir + "/bench_kms_retr." + std::to_string(getpid());
    for (const char* d : {"/plain", "/lis", "/conf", "/storage"}) std::filesystem::create_directories(root + d);
    setenv("KL_KMS_SIM_DIR", (root + "/vtl").c_str(), 1);
    setenv("KL_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
    setenv("KL_VUZA_INI", (root + "/vuza.ini").c_str(), 1);
    const std::string conf = root + "/conf";
    // Logging as shipped (levels 0 to 3): no line per block.
    std::ofstream(root + "/vuza.ini") << "[VUZA_Server]\nvuza_conf=" << conf
                                      << "\nCompresslevel=0\n[VUZA_Logging]\nLog_Directory=" << root
                                      << "/logs\nLog_Levels=3\n";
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
    const std::vector<char> pat = make_pattern();
    const size_t chunk = 1 << 20;
    auto piece = [&](uint64_t off, uint64_t end) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, end - off));
        return std::make_pair(pat.data() + off % (pat.size() - chunk), n);
    };

    // The saveset in each place.
    {
        std::ofstream f(root + "/plain/bench", std::ios::binary);
        for (uint64_t off = 0; off < o.bytes;) {
            auto [p, n] = piece(off, o.bytes);
            f.write(p, static_cast<std::streamsize>(n));
            off += n;
        }
    }
    auto feed = [&](int fd) {
        for (uint64_t off = 0; off < o.bytes;) {
            auto [p, n] = piece(off, o.bytes);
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
    auto login = [&] {
        kms_reset_session();
        kms_set_data_store_adapter(nullptr);
        BCK_MESSAGE m{};
        cm_copy_field(m.DeviceName, "Tape0");
        if (login_to_KMS_i(&m, nullptr) != 0) die("login", m.ReplyMsg);
    };
    auto use_store = [&](VUZA_THREAD_INFO* ti) {
        kms_reset_session();
        kms_use_data_store();
        cm_copy_field(gc_device_name, "DISK_B");
        DataStoreChannel* c = nullptr;
        if (DSInitialize(&c, table.get(), "DISK_B") != 0) die("DSInitialize", c ? c->szStatus : "");
        ti->datastore_selected = 1;
    };
    int rc = 0;
    login();
    over_loopback([&](VUZA_THREAD_INFO* ti) { return to_tape(ti, "benchv::none:17:LTO00017:512"); }, feed, &rc);
    if (rc != 0) die("STOR vtl");
    over_loopback(
        [&](VUZA_THREAD_INFO* ti) {
            use_store(ti);
            return to_tape(ti, "benchp::none:42:DISK00042:512");
        },
        feed, &rc);
    if (rc != 0) die("STOR path store");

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
        if (chdir((root + "/plain").c_str()) != 0) die("chdir");
        char e[512];
        return vuza_fs_retr(ti, "bench", e, sizeof e);
    };
    auto tape = [&](VUZA_THREAD_INFO* ti) {
        login();
        return retr(ti, "benchv:0:f:LTO00017:0:none::0");
    };
    auto path = [&](VUZA_THREAD_INFO* ti) {
        use_store(ti);
        return retr(ti, "benchp:0:f:DISK00042:0:none::0");
    };
    struct Row {
        const char* name;
        std::function<int(VUZA_THREAD_INFO*)> run;
        double best = 1e30;
    } rows[] = {{"directory", directory}, {"vtl", tape}, {"path store", path}};
    const std::string load_before = loadavg();
    for (int r = 0; r < o.reps; ++r)
        for (Row& row : rows) {
            const double t = over_loopback(row.run, drain, &rc);
            if (rc != 0) die(row.name, "(RETR failed)");
            if (received != o.bytes) {
                std::fprintf(stderr, "%s: %llu of %llu bytes\n", row.name, static_cast<unsigned long long>(received),
                             static_cast<unsigned long long>(o.bytes));
                die(row.name, "(short restore)");
            }
            row.best = std::min(row.best, t);
        }
    std::printf("%-12s %10s %8s\n", "row", "MB/s", "of dir");
    for (const Row& row : rows)
        std::printf("%-12s %10.0f %7.0f%%\n", row.name, o.bytes / row.best / 1e6, 100.0 * rows[0].best / row.best);
    std::printf("load average before %s, after %s\n", load_before.c_str(), loadavg().c_str());
    CloseLog();
    std::filesystem::remove_all(root);
    return 0;
}
