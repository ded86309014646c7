// kms_simctl: sets up the virtual tape library that libkms_sim.so serves:
// drives, tapes, which tape a drive holds, and the faults tests ask for.
// The library's directory is -d DIR, else $KL_KMS_SIM_DIR.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli.h"
#include "tools/kms_sim/kms_store.h"

using namespace kms_sim;

namespace {

constexpr const char* kProg = "kms_simctl";
constexpr const char* kHelp =
    "Usage: kms_simctl [-d DIR] COMMAND ARGS\n"
    "Sets up the virtual tape library in DIR (default: $KL_KMS_SIM_DIR).\n"
    "  add-drive DEVICE [tape|disk]          a drive, e.g. Tape0 (default tape)\n"
    "  add-tape LABEL [BLOCKSIZE [CAPACITY]] a tape; the last five characters of\n"
    "                                        LABEL are its ID; block size in bytes\n"
    "                                        (default 65536), capacity in blocks\n"
    "                                        (default 0: unlimited)\n"
    "  load DEVICE LABEL                     puts the tape into the drive\n"
    "  unload DEVICE                         empties the drive\n"
    "  set-drive DEVICE KEY=VALUE...         busy_login=N, busy_open=N, fail_trailer=N\n"
    "  set-tape LABEL KEY=VALUE...           capacity=N, tapemark_at=SEG:BLOCK,\n"
    "                                        read_error_at=SEG:BLOCK, dir_filemark_after=N\n"
    "  show                                  drives, tapes and segments\n"
    "An empty VALUE removes the key.\n";

// Prints to stderr with the program name in front and returns 1, so callers can return its result
// as the exit status.
int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
    return 1;
}

// Accepts only a whole decimal number: empty text, trailing characters such as "12k", out-of-range
// values and a leading minus all return false and leave *out untouched.
bool parse_u64(const char* s, uint64_t* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || *s == '-') return false;
    *out = v;
    return true;
}

// The only keys set-drive and set-tape accept; kind is accepted here as well as by add-drive.
const char* const kDriveKeys[] = {"busy_login", "busy_open", "fail_trailer", "kind"};
const char* const kTapeKeys[] = {"capacity", "tapemark_at", "read_error_at", "dir_filemark_after"};

// Turns each KEY=VALUE argument into one change and applies them all in one set_keys call, so a
// later argument with the same key wins and "busy_open=" makes set_keys delete the key. An
// argument without '=' or with a key not in keys rejects the whole command before anything is
// written.
template <size_t N>
int set_cmd(const std::string& dir, const char* conf, const char* const (&keys)[N], int argc, char** argv) {
    Conf changes;
    for (int i = 0; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        std::string key = eq ? std::string(argv[i], static_cast<size_t>(eq - argv[i])) : std::string(argv[i]);
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!eq || !known) return cm_cli_usage_error(kProg, "unknown setting", argv[i]);
        changes[key] = eq + 1;
    }
    std::string err;
    return set_keys(dir, conf, changes, &err) == 0 ? 0 : fail(err);
}

// True when the conf file can be opened; its contents are not checked.
bool exists(const std::string& path) {
    Conf c;
    return read_conf(path, &c);
}

// Lists each entry whose name passes valid_name, sorted by name, with every key of its conf file;
// tapes also list their segments. A listing directory that cannot be opened prints only its
// heading.
int show() {
    std::string root = root_dir();
    std::printf("library %s\n", root.c_str());
    for (const char* kind : {"drives", "tapes"}) {
        std::string listing = root + "/" + kind;
        std::printf("%s:\n", kind);
        for (const auto& name : [&] {
                 std::vector<std::string> v;
                 if (DIR* d = opendir(listing.c_str())) {
                     while (dirent* e = readdir(d))
                         if (valid_name(e->d_name)) v.push_back(e->d_name);
                     closedir(d);
                 }
                 std::sort(v.begin(), v.end());
                 return v;
             }()) {
            Conf c;
            bool drive = std::strcmp(kind, "drives") == 0;
            // A missing conf file still prints the name, with no keys, since read_conf leaves c
            // empty.
            read_conf(listing + "/" + name + (drive ? "/drive.conf" : "/tape.conf"), &c);
            if (!drive) c["used"] = std::to_string(tape_used(name, c));  // the live counter
            std::printf("  %s", name.c_str());
            for (const auto& [k, v] : c) std::printf(" %s=%s", k.c_str(), v.c_str());
            std::printf("\n");
            if (drive) continue;
            // A segment's block count is its data file size over this block size, e.g. 131072
            // bytes with block_size=65536 shows blocks=2; an absent or non-numeric block_size
            // falls back to DEFAULT_BLOCK_SIZE.
            uint64_t bs = static_cast<uint64_t>(conf_num(c, "block_size", DEFAULT_BLOCK_SIZE));
            for (auto& s : list_segments(name, static_cast<uint32_t>(bs))) {
                std::printf("    segment %u blocks=%llu", s.segment, static_cast<unsigned long long>(s.blocks));
                for (const auto& [k, v] : s.meta) std::printf(" %s=%s", k.c_str(), v.c_str());
                std::printf("\n");
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative result ends the program with that code; only a negative one lets argument
    // parsing go on.
    if (int rc = cm_cli_standard(argc, argv, kProg, kHelp); rc >= 0) return rc;
    int i = 1;
    // -d is recognised only as the first argument; exporting it as KL_KMS_SIM_DIR makes root_dir
    // and every path helper below use it.
    if (i + 1 < argc && std::strcmp(argv[i], "-d") == 0) {
        setenv("KL_KMS_SIM_DIR", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc) return cm_cli_usage_error(kProg, "missing command", "");
    std::string cmd = argv[i++];
    int rest = argc - i;
    char** args = argv + i;
    std::string err;
    // Each command is matched on name and argument count together, so a known command with the
    // wrong count falls through to the final usage error.
    if (cmd == "add-drive" && (rest == 1 || rest == 2))
        return add_drive(args[0], rest == 2 ? args[1] : "tape", &err) == 0 ? 0 : fail(err);
    if (cmd == "add-tape" && rest >= 1 && rest <= 3) {
        uint64_t bs = DEFAULT_BLOCK_SIZE, cap = 0;
        // Rejecting values above UINT32_MAX keeps the cast below from wrapping, e.g. 4294967808
        // would become 512; add_tape then checks the real range.
        if (rest >= 2 && (!parse_u64(args[1], &bs) || bs > UINT32_MAX))
            return cm_cli_usage_error(kProg, "invalid block size", args[1]);
        if (rest == 3 && !parse_u64(args[2], &cap)) return cm_cli_usage_error(kProg, "invalid capacity", args[2]);
        return add_tape(args[0], static_cast<uint32_t>(bs), cap, &err) == 0 ? 0 : fail(err);
    }
    // The drive and the tape must both exist; loading only records the label as loaded in
    // drive.conf, replacing whatever was there.
    if (cmd == "load" && rest == 2) {
        if (!valid_name(args[0]) || !exists(drive_dir(args[0]) + "/drive.conf"))
            return fail("no drive " + std::string(args[0]));
        if (!valid_name(args[1]) || !exists(tape_dir(args[1]) + "/tape.conf"))
            return fail("no tape " + std::string(args[1]));
        return set_keys(drive_dir(args[0]), "drive.conf", {{"loaded", args[1]}}, &err) == 0 ? 0 : fail(err);
    }
    if (cmd == "unload" && rest == 1) {
        if (!valid_name(args[0]) || !exists(drive_dir(args[0]) + "/drive.conf"))
            return fail("no drive " + std::string(args[0]));
        // The empty value makes set_keys erase loaded rather than store an empty string.
        return set_keys(drive_dir(args[0]), "drive.conf", {{"loaded", ""}}, &err) == 0 ? 0 : fail(err);
    }
    // rest >= 2 requires at least one KEY=VALUE after the name.
    if (cmd == "set-drive" && rest >= 2) {
        if (!valid_name(args[0]) || !exists(drive_dir(args[0]) + "/drive.conf"))
            return fail("no drive " + std::string(args[0]));
        return set_cmd(drive_dir(args[0]), "drive.conf", kDriveKeys, rest - 1, args + 1);
    }
    if (cmd == "set-tape" && rest >= 2) {
        if (!valid_name(args[0]) || !exists(tape_dir(args[0]) + "/tape.conf"))
            return fail("no tape " + std::string(args[0]));
        return set_cmd(tape_dir(args[0]), "tape.conf", kTapeKeys, rest - 1, args + 1);
    }
    if (cmd == "show" && rest == 0) return show();
    return cm_cli_usage_error(kProg, "unknown command or wrong arguments:", cmd.c_str());
}
