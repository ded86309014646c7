// What the media-path benchmarks (bench_kms_stor, bench_kms_retr) share: the
// options, a state directory with the virtual tape library (drive "Tape0",
// tape "LTO00017" of 64 KiB blocks), the path store "DISK_B" and the list
// directory, the two sessions, and a timed run over a loopback data
// connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_copy.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "media/media.h"
#include "transfer/engine.h"

namespace klbench {

inline double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class MediaBench {
public:
    uint64_t bytes = 2ull << 30;
    int reps = 2;
    std::string dir = "/tmp";
    std::string rows;  // --rows: comma-separated row names; empty: all
    std::string root, ini, conf;
    std::unique_ptr<DataStoreTable, decltype(&free)> table{nullptr, &free};

    explicit MediaBench(const char* name) : name_(name) {}

    [[noreturn]] void die(const char* what, const char* why = "") const {
        std::fprintf(stderr, "%s: %s failed %s\n", name_, what, why);
        std::exit(1);
    }

    // "--gib N --reps N --dir D", and "--rows a,b,..." when `with_rows`.
    void parse(int argc, char** argv, bool with_rows) {
        for (int i = 1; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "--gib"))
                bytes = static_cast<uint64_t>(std::atof(argv[i + 1]) * (1ull << 30));
            else if (!std::strcmp(argv[i], "--reps"))
                reps = std::max(1, std::atoi(argv[i + 1]));
            else if (!std::strcmp(argv[i], "--dir"))
                dir = argv[i + 1];
            else if (with_rows && !std::strcmp(argv[i], "--rows"))
                rows = argv[i + 1];
            else
                die("usage:",
                    with_rows ? "[--gib N] [--reps N] [--dir D] [--rows a,b,...]" : "[--gib N] [--reps N] [--dir D]");
        }
    }

    // The state directory below --dir, the tape library, the log and the
    // media-server library.
    void setup() {
        root = dir + "/" + name_ + "." + std::to_string(getpid());
        for (const char* d : {"/plain", "/lis", "/conf", "/storage"}) std::filesystem::create_directories(root + d);
        setenv("KL_KMS_SIM_DIR", (root + "/vtl").c_str(), 1);
        setenv("KL_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
        setenv("KL_VUZA_INI", (root + "/vuza.ini").c_str(), 1);
        ini = root + "/vuza.ini";
        conf = root + "/conf";
        set_level(0);
        std::ofstream(conf + "/DISK_B.ini") << "[DISK_STORE]\nstorage_location=" << root << "/storage\nsize=-1MB\n";
        char v[512];
        cm_strlcpy(v, (root + "/lis/").c_str(), sizeof v);
        vuda('w', "gv_rw_kmslis", v);
        if (simctl({"add-drive", "Tape0"}) != 0 || simctl({"add-tape", "LTO00017", "65536"}) != 0 ||
            simctl({"load", "Tape0", "LTO00017"}) != 0)
            die("kms_simctl");
        char err[512];
        if (OpenLog("vuza_ftp", false, err, sizeof err) != 0) die("OpenLog", err);
        if (kms_load_library((std::string(KL_BUILD_DIR_BENCH) + "/tools/kms_sim/libkms_sim.so").c_str(), err,
                             sizeof err))
            die("kms_load_library", err);
        table.reset(static_cast<DataStoreTable*>(calloc(1, sizeof(DataStoreTable))));
    }
    void finish() {
        CloseLog();
        std::filesystem::remove_all(root);
    }

    // The ini file with Compresslevel `level`; logging as shipped (levels 0
    // to 3): no line per block.
    void set_level(int level) const {
        std::ofstream(ini) << "[VUZA_Server]\nvuza_conf=" << conf << "\nCompresslevel=" << level
                           << "\n[VUZA_Logging]\nLog_Directory=" << conf << "/../logs\nLog_Levels=3\n";
    }

    int simctl(const std::vector<std::string>& args) const {
        std::vector<const char*> argv;
        const std::string prog = std::string(KL_BUILD_DIR_BENCH) + "/tools/kms_sim/kms_simctl";
        argv.push_back(prog.c_str());
        for (auto& s : args) argv.push_back(s.c_str());
        argv.push_back(nullptr);
        return i_cm_exec(argv.data());
    }

    // A media-server session on "Tape0".
    void login_tape() const {
        kms_reset_session();
        kms_set_data_store_adapter(nullptr);
        BCK_MESSAGE m{};
        cm_copy_field(m.DeviceName, "Tape0");
        if (login_to_KMS_i(&m, nullptr) != 0) die("login", m.ReplyMsg);
    }
    // The path store "DISK_B" selected for ti.
    void use_store(VUZA_THREAD_INFO* ti) const {
        kms_reset_session();
        kms_use_data_store();
        cm_copy_field(gc_device_name, "DISK_B");
        DataStoreChannel* c = nullptr;
        if (DSInitialize(&c, table.get(), "DISK_B") != 0) die("DSInitialize", c ? c->szStatus : "");
        ti->datastore_selected = 1;
    }

    // A loopback data connection: `server(ti)` runs timed on the accepted end
    // while `client(fd)` runs in a thread on the other (a sender ends with
    // shutdown(SHUT_WR); the server's end is shut for writing after it).
    // Returns the seconds, the server's result in *rc and, when given, the
    // CPU seconds of the process meanwhile in *cpu.
    double over_loopback(const std::function<int(VUZA_THREAD_INFO*)>& server, const std::function<void(int)>& client,
                         int* rc, double* cpu = nullptr) const {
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
        const double t0 = now_s(), c0 = cpu_s();
        *rc = server(&ti);
        shutdown(s, SHUT_WR);
        const double t = now_s() - t0;
        if (cpu) *cpu = cpu_s() - c0;
        peer.join();
        close(c);
        close(s);
        close(control[0]);
        close(control[1]);
        return t;
    }

private:
    const char* name_;
};

}  // namespace klbench
