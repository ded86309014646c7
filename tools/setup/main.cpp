// kl_setup: creates a state directory with the embedded default
// configuration of the service: a registry, kl.ini, vuza.ini and the log,
// work, read, write and pipe directories. Existing files are kept unless
// --force is given, so a configured installation is never overwritten.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/common.h"
#include "platform/platform.h"

namespace {

bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "kl_setup: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

bool write_if_missing(const std::string& path, const std::string& text, bool force) {
    if (!force && access(path.c_str(), F_OK) == 0) return true;
    std::ofstream f(path, std::ios::trunc);
    f << text;
    if (!f) {
        std::fprintf(stderr, "kl_setup: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool set_value(const char* key, const char* name, const std::string& value, bool force) {
    char old[1024];
    if (!force && plat_reg_get(key, name, old, sizeof old)) return true;
    if (plat_reg_set(key, name, value.data(), value.size(), true)) return true;
    std::fprintf(stderr, "kl_setup: cannot write registry value %s\\%s: %s\n", key, name, std::strerror(errno));
    return false;
}

void usage() {
    std::printf(
        "Usage: kl_setup --state DIR [--port N] [--shm NAME] [--slots N] [--auth none|passd] [--force]\n"
        "Creates DIR with the default configuration of the STP Service and prints\n"
        "the environment to start kl_vuza_main with.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string state, shm = "VUZA_SHAREDMEM", auth = "none";
    int port = 5021, slots = 64;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kl_setup: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state") state = next("--state");
        else if (a == "--port") port = std::atoi(next("--port"));
        else if (a == "--shm") shm = next("--shm");
        else if (a == "--slots") slots = std::atoi(next("--slots"));
        else if (a == "--auth") auth = next("--auth");
        else if (a == "--force") force = true;
        else if (a == "--help" || a == "-h") { usage(); return 0; }
        else { std::fprintf(stderr, "kl_setup: unknown argument %s\n", a.c_str()); usage(); return 2; }
    }
    if (state.empty() || port < 1 || port > 65534 || slots < 1 || (auth != "none" && auth != "passd")) {
        usage();
        return 2;
    }
    if (!make_dir(state)) return 1;
    char abs[PATH_MAX];
    if (!realpath(state.c_str(), abs)) return 1;
    const std::string dir = abs;
    for (const char* sub : {"registry", "log", "work", "work/sem", "read", "write", "pipes", "run", "vuda", "bin"})
        if (!make_dir(dir + "/" + sub)) return 1;
    setenv("KL_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);

    const std::string kl_ini = dir + "/kl.ini", vuza_ini = dir + "/vuza.ini";
    std::string kl =
        "# System ini file of the backup system.\n"
        "[Pathes]\n"
        "gv_ro=" + dir + "/\n"
        "gv_ro_bin=" + dir + "/bin/\n"
        "gv_rw_work=" + dir + "/work/\n"
        "gv_rw_ini=" + dir + "/\n"
        "gv_rw_log=" + dir + "/log/\n"
        "\n[SERVER]\n";
    std::string vuza =
        "# Service ini file of the STP Service.\n"
        "[VUZA_Server]\n"
        "Port=" + std::to_string(port) + "\n"
        "BindAddress=127.0.0.1\n"
        "SharedMemName=" + shm + "\n"
        "Slots=" + std::to_string(slots) + "\n"
        "BinDir=" + dir + "/bin\n"
        "WorkDir=" + dir + "/work\n"
        "ReadDir=" + dir + "/read\n"
        "WriteDir=" + dir + "/write\n"
        "PipeDir=" + dir + "/pipes\n"
        "RuntimeDir=" + dir + "/run\n"
        "AuthOn=FALSE\n"
        "LoginEnabled=TRUE\n"
        "KmsRetryCount=3\n"
        "ShutdownGrace=30\n"
        "Compresslevel=0\n"
        "\n[VUZA_Logging]\n"
        "Log_Directory=" + dir + "/log\n"
        "Log_Levels=3\n"
        "Log_Size=10240\n"
        "Log_Max_Files=10\n"
        "\n[VUZA_Thread]\n"
        "VUZA_BUFSIZE=512\n"
        "UPDATE_THROUGHPUT=30\n"
        "INACTIVE_TIMEOUT=300\n"
        "DATA_TIMEOUT=900\n"
        "KEEP_ALIVE=FALSE\n"
        "MAX_OBJECT_SIZE=255\n"
        "MIN_FREE=1\n"
        "# TRUE: a file STOR is on disk before its 226 reply (fdatasync of the saveset\n"
        "# and of its directory). FALSE is faster on slow disks, but a host crash\n"
        "# shortly after a 226 can lose that saveset. See README.md.\n"
        "SYNC_ON_CLOSE=TRUE\n";
    if (!write_if_missing(kl_ini, kl, force) || !write_if_missing(vuza_ini, vuza, force)) return 1;

    bool ok = set_value(KL_INSTALL_KEY, "KL_INI", kl_ini, force) &&
              set_value(KL_INSTALL_KEY, "VUZA_INI", vuza_ini, force) &&
              set_value(KL_INSTALL_KEY, "EventLogFile", dir + "/log/events.log", force) &&
              set_value("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_rw_vuda", "", dir + "/vuda/", force);
    if (ok && auth == "none") ok = set_value("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_vuza_auth", "", "NONE", force);
    if (!ok) return 1;
    std::printf("KL_STATE_DIR=%s\nKL_REGISTRY_ROOT=%s/registry\nKL_VUZA_INI=%s\n", dir.c_str(), dir.c_str(),
                vuza_ini.c_str());
    return 0;
}
