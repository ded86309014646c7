// kl_setup: creates a state directory with the embedded default
// configuration of the service: a registry, kl.ini, vuza.ini and the log,
// work, read, write and pipe directories. Existing files are kept unless
// --force is given, so a configured installation is never overwritten.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/cli.h"
#include "common/common.h"
#include "platform/platform.h"

namespace {

// An existing path counts as success, so a rerun over an existing state directory goes on; new
// directories get 0750, before the umask.
bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "kl_setup: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// Without force any existing file is kept, whatever it holds; with force it is truncated and
// rewritten. The stream test after the write catches a failed open as well as a failed write.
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

// Without force a value that plat_reg_get can read into the 1024-byte buffer is left as it is;
// only otherwise is the new value written.
bool set_value(const char* key, const char* name, const std::string& value, bool force) {
    char old[1024];
    if (!force && plat_reg_get(key, name, old, sizeof old)) return true;
    if (plat_reg_set(key, name, value.data(), value.size(), true)) return true;
    std::fprintf(stderr, "kl_setup: cannot write registry value %s\\%s: %s\n", key, name, std::strerror(errno));
    return false;
}

constexpr const char* kHelp =
    "Usage: kl_setup --state DIR [--port N] [--shm NAME] [--slots N] [--auth none|passd]\n"
    "                [--dedup-port N] [--force]\n"
    "Creates DIR with the default configuration of the STP Service and prints\n"
    "the environment to start kl_vuza_main with. Files that exist are kept\n"
    "unless --force is given. The default data stores are demo-path (a path\n"
    "store in DIR/stores/demo-path), demo-dedup (the dedup server on\n"
    "127.0.0.1, --dedup-port) and demo-catalyst (the object store demo-objects,\n"
    "a directory store in DIR/objects); the virtual tape library lives in\n"
    "DIR/kms and the catalogue files of media-server backups in DIR/kmslis.\n"
    "  --port N     control port (default 5021; the data port is N + 1)\n"
    "  --dedup-port N  port of the dedup server of demo-dedup (default: N + 2)\n"
    "  --shm NAME   shared-memory name of the connection table (default: one of\n"
    "               this state directory's own, VUZA_SHAREDMEM_<hash of its path>)\n"
    "  --slots N    connection slots (default 64)\n"
    "  --auth MODE  none: no password check (default); passd: logins are checked\n"
    "               by kl_passd\n";

// Plain decimal digits within [lo, hi]; false for anything else.
bool parse_int(const char* text, int lo, int hi, int* out) {
    // Nine digits at most keeps std::atoi within int range; an empty text, a sign or a blank fails
    // the digit test, while leading zeros pass: "080" reads as 80.
    if (!*text || std::strlen(text) > 9 || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    int v = std::atoi(text);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A shared-memory name of the state directory's own, so that services of
// different state directories can run side by side: 32-bit FNV-1a of the
// directory's absolute path.
std::string shm_name_of(const std::string& dir) {
    // Offset basis and prime of 32-bit FNV-1a; the uint32_t multiplication wraps modulo 2^32 as
    // the hash needs. The same absolute path always yields the same name.
    uint32_t h = 2166136261u;
    for (unsigned char c : dir) h = (h ^ c) * 16777619u;
    char text[48];  // "VUZA_SHAREDMEM_" + 8 hex digits + NUL
    std::snprintf(text, sizeof text, "%s_%08x", VUZA_SHAREDMEM_DEFAULT, h);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative result of cm_cli_standard ends the program with that code; otherwise the
    // options are parsed below.
    if (int rc = cm_cli_standard(argc, argv, "kl_setup", kHelp); rc >= 0) return rc;
    std::string state, shm, auth = "none";
    int port = 5021, slots = 64, dedup_port = 0;
    bool force = false;
    // --force takes no value and every other option takes the next argument; an option given twice
    // keeps its last value.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--force") {
            force = true;
            continue;
        }
        // Unknown options are refused before the value test, so a stray word is reported as
        // unknown, not as missing a value.
        if (a != "--state" && a != "--port" && a != "--shm" && a != "--slots" && a != "--auth" && a != "--dedup-port")
            return cm_cli_usage_error("kl_setup", "unknown argument", a.c_str());
        if (!has_value) return cm_cli_usage_error("kl_setup", "a value is missing after", a.c_str());
        const char* v = argv[++i];
        // Text options are taken as given and checked after the loop; numeric ones are checked
        // here, and a bad number ends the run with a usage error.
        if (a == "--state")
            state = v;
        else if (a == "--shm")
            shm = v;
        else if (a == "--auth")
            auth = v;
        else if (a == "--port" && !parse_int(v, 1, 65534, &port))
            return cm_cli_usage_error("kl_setup", "--port needs a number from 1 to 65534, not", v);
        else if (a == "--slots" && !parse_int(v, 1, VUZA_MAX_SEGMENTS * VUZA_SLOTS_PER_SEGMENT, &slots))
            return cm_cli_usage_error("kl_setup", "--slots needs a number from 1 to 6144, not", v);
        else if (a == "--dedup-port" && !parse_int(v, 1, 65535, &dedup_port))
            return cm_cli_usage_error("kl_setup", "--dedup-port needs a number from 1 to 65535, not", v);
    }
    // Two above the control port, or two below when that would pass 65535: --port 5021 gives 5023,
    // --port 65534 gives 65532. --port stops at 65534 so the data port N + 1 always fits.
    if (dedup_port == 0) dedup_port = port + 2 <= 65535 ? port + 2 : port - 2;
    if (state.empty()) return cm_cli_usage_error("kl_setup", "--state DIR is missing", "");
    if (auth != "none" && auth != "passd")
        return cm_cli_usage_error("kl_setup", "--auth takes none or passd, not", auth.c_str());
    // An empty --shm is no error: it falls through to the name chosen below.
    if (!shm.empty() && (shm.size() > 64 || shm.find('/') != std::string::npos))
        return cm_cli_usage_error("kl_setup", "--shm needs a plain name of at most 64 characters, not", shm.c_str());
    // The state directory's parents too, as "mkdir -p" would.
    for (size_t slash = state.find('/', 1); slash != std::string::npos; slash = state.find('/', slash + 1))
        if (slash + 1 < state.size() && !make_dir(state.substr(0, slash))) return 1;
    // The loop above starts at index 1 so the leading '/' of an absolute path is skipped, and it
    // skips a slash that ends the text: for "a/b/c" it makes "a" and "a/b", and this line makes
    // "a/b/c". Existing parents pass, since make_dir accepts them.
    if (!make_dir(state)) return 1;
    char abs[PATH_MAX];
    // realpath yields the absolute path with symbolic links resolved, so the ini files and
    // registry get absolute paths and shm_name_of hashes the same text however DIR was written.
    if (!realpath(state.c_str(), abs)) return 1;
    const std::string dir = abs;
    // Parents stand before their children ("work" before "work/sem", "stores" before its three
    // store directories) because make_dir creates one level only.
    for (const char* sub :
         {"registry", "log", "work", "work/sem", "read", "write", "pipes", "run", "vuda", "bin", "kms", "kmslis",
          "datastores", "stores", "stores/demo-path", "stores/demo-dedup", "stores/demo-catalyst", "dedup", "objects"})
        if (!make_dir(dir + "/" + sub)) return 1;
    // Set before any registry call below, replacing an inherited value; it names the same
    // directory as the KL_REGISTRY_ROOT printed at the end.
    setenv("KL_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);

    const std::string kl_ini = dir + "/kl.ini", vuza_ini = dir + "/vuza.ini";
    if (shm.empty()) {
        // A state directory keeps the name it was given, also when --force
        // writes its files anew.
        char old[128] = "";
        // Only a readable vuza.ini is consulted; a missing or empty SharedMemName reads as "" and
        // falls back to the hashed name.
        if (access(vuza_ini.c_str(), R_OK) == 0)
            cm_profile_string(vuza_ini.c_str(), "VUZA_Server", "SharedMemName", "", old, sizeof old);
        shm = *old ? old : shm_name_of(dir);
    }
    // Every path in kl.ini ends with '/', while vuza.ini names its directories without one.
    std::string kl =
        "# System ini file of the backup system.\n"
        "[Pathes]\n"
        "gv_ro=" +
        dir +
        "/\n"
        "gv_ro_bin=" +
        dir +
        "/bin/\n"
        "gv_rw_work=" +
        dir +
        "/work/\n"
        "gv_rw_ini=" +
        dir +
        "/\n"
        "gv_rw_log=" +
        dir +
        "/log/\n"
        "gv_rw_kmslis=" +
        dir +
        "/kmslis/\n"
        "\n[SERVER]\n";
    // AuthOn stays FALSE whatever --auth says; --auth only decides the registry value written
    // further down.
    std::string vuza =
        "# Service ini file of the STP Service.\n"
        "[VUZA_Server]\n"
        "Port=" +
        std::to_string(port) +
        "\n"
        "BindAddress=127.0.0.1\n"
        "SharedMemName=" +
        shm +
        "\n"
        "Slots=" +
        std::to_string(slots) +
        "\n"
        "BinDir=" +
        dir +
        "/bin\n"
        "WorkDir=" +
        dir +
        "/work\n"
        "ReadDir=" +
        dir +
        "/read\n"
        "WriteDir=" +
        dir +
        "/write\n"
        "PipeDir=" +
        dir +
        "/pipes\n"
        "RuntimeDir=" +
        dir +
        "/run\n"
        "AuthOn=FALSE\n"
        "LoginEnabled=TRUE\n"
        "KmsRetryCount=3\n"
        "# Media-server library; empty: the virtual tape library (KL_KMS_SIM_DIR).\n"
        "KmsLibrary=\n"
        "# Directory of the data stores' ini files (<store>.ini).\n"
        "vuza_conf=" +
        dir +
        "/datastores\n"
        "ShutdownGrace=30\n"
        "Compresslevel=0\n"
        "\n[VUZA_Logging]\n"
        "# Integer settings (Log_Size in KiB, Log_Max_Files, Log_Max_Repeat_Hide,\n"
        "# Log_Max_Time_Hide) read as their defaults when the line is missing and\n"
        "# as 0 when it is present but empty: Log_Size= turns rotation off,\n"
        "# Log_Max_Files= keeps 9999 files, and empty hide limits hide nothing.\n"
        "Log_Directory=" +
        dir +
        "/log\n"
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
    // kl.ini is written before vuza.ini, and the first failure stops the run; a file already
    // written stays.
    if (!write_if_missing(kl_ini, kl, force) || !write_if_missing(vuza_ini, vuza, force)) return 1;
    // The demonstration's data stores. A reserve (a negative size) keeps
    // 100 MB of the volume free.
    const std::string stores = dir + "/datastores/";
    const std::string path_store = "[DISK_STORE]\nstorage_location=" + dir + "/stores/demo-path\nsize=-100MB\n";
    const std::string dedup_store =
        "[DISK_STORE]\nhostname=127.0.0.1\nbackend=dedup\nport=" + std::to_string(dedup_port) +
        "\nstorage_location=" + dir + "/stores/demo-dedup\nsize=-100MB\n";
    const std::string catalyst_store =
        "[DISK_STORE]\nhostname=demo-objects\nbackend=catalyst_store\nstorage_location=" + dir +
        "/stores/demo-catalyst\nsize=100GB\n"
        "[CATALYST]\nhostname=demo-objects\ncatalyst_store=demo\n";
    // As with the ini files, store files that exist are kept unless --force is given.
    if (!write_if_missing(stores + "demo-path.ini", path_store, force) ||
        !write_if_missing(stores + "demo-dedup.ini", dedup_store, force) ||
        !write_if_missing(stores + "demo-catalyst.ini", catalyst_store, force))
        return 1;

    // The && chain stops at the first value that cannot be written; values set before it stay.
    bool ok = set_value(KL_INSTALL_KEY, "KL_INI", kl_ini, force) &&
              set_value(KL_INSTALL_KEY, "VUZA_INI", vuza_ini, force) &&
              set_value(KL_INSTALL_KEY, "EventLogFile", dir + "/log/events.log", force) &&
              set_value("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_rw_vuda", "", dir + "/vuda/", force) &&
              set_value("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_rw_kmslis", "", dir + "/kmslis/", force);
    // With --auth passd nothing is written here, so an existing gv_vuza_auth value stays as it
    // was.
    if (ok && auth == "none") ok = set_value("SOFTWARE\\Rezudori\\redude\\VUDA\\gv_vuza_auth", "", "NONE", force);
    if (!ok) return 1;
    // One NAME=value pair per line on stdout, ready to be read into the environment of
    // kl_vuza_main; the last line ties the object store demo-objects to DIR/objects.
    std::printf(
        "KL_STATE_DIR=%s\nKL_REGISTRY_ROOT=%s/registry\nKL_VUZA_INI=%s\nKL_KMS_SIM_DIR=%s/kms\n"
        "KL_OSCLT_SERVERS=demo-objects=%s/objects\n",
        dir.c_str(), dir.c_str(), vuza_ini.c_str(), dir.c_str(), dir.c_str());
    return 0;
}
