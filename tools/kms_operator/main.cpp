// kl_kms_operator: the operator side of the tape change, as a backup server
// plays it. It watches the end-of-media variable "gv_kms_eom_<DEVICE>" and
// answers each request of the worker with the next answer of its script,
// loading the tape an answer names into DEVICE of the virtual tape library:
//   - a next label (answer to "EOM"): remembered as the tape to load;
//   - "LOADED", "CONTINUE" or "CONTINUE <label>": the remembered tape (or
//     <label>) is loaded into the drive first;
//   - "BREAK": nothing is loaded.
// A request "NEXT <label>" (restore) loads <label> before the answer.
// The worker's requests are the values it writes: "EOM", "EOM_IO_ERROR",
// "TRAILER READY", "TRAILER FAULT", "NEXT <label>", "INIT_OK",
// "INIT_ERROR", "WRONG_LABEL".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded.h"
#include "common/cli.h"
#include "common/config.h"
#include "tools/kms_sim/kms_store.h"

namespace {

constexpr const char* kProg = "kl_kms_operator";
constexpr const char* kHelp =
    "Usage: kl_kms_operator [-i MS] [-t SECONDS] [-n] DEVICE ANSWER...\n"
    "       kl_kms_operator [-i MS] --auto DEVICE...\n"
    "Answers the tape-change requests of a worker on DEVICE through the VUDA\n"
    "variable gv_kms_eom_DEVICE, one ANSWER per request, in order:\n"
    "  LABEL              the next tape (answer to EOM)\n"
    "  LOADED             the next tape is loaded and should be initialised\n"
    "  CONTINUE [LABEL]   go on (on LABEL when given)\n"
    "  BREAK              no further tape\n"
    "Before LOADED and CONTINUE, and on a restore's NEXT request, the tape is\n"
    "loaded into DEVICE of the virtual tape library ($KL_KMS_SIM_DIR) unless -n.\n"
    "  -i MS       poll interval (default 200)\n"
    "  -t SECONDS  give up after this long without all answers (default 600)\n"
    "With --auto it answers every request on the DEVICEs until SIGTERM or SIGINT,\n"
    "as an operator who always has a tape at hand: EOM gets the first tape of\n"
    "the library that holds no segment and is in no drive (BREAK when there is\n"
    "none), TRAILER READY or FAULT loads it and gets LOADED, INIT_OK gets\n"
    "CONTINUE, INIT_ERROR and WRONG_LABEL get BREAK, NEXT <label> loads <label>\n"
    "and gets CONTINUE.\n"
    "Exit status: 0 all answers given (--auto: stopped); 1 time-out or a load\n"
    "failed; 3 the worker ended its transfer (READY) before all answers were\n"
    "given; 2 bad call.\n";

// Only the exact worker request values and anything that starts with "NEXT " count; every answer
// this program writes, "READY" and an empty value fail the test, so both poll loops skip a
// variable that holds their own answer. "NEXT T0002" passes, "NEXT" alone does not.
bool is_request(std::string_view v) {
    static const char* const kRequests[] = {"EOM",     "EOM_IO_ERROR", "TRAILER READY", "TRAILER FAULT",
                                            "INIT_OK", "INIT_ERROR",   "WRONG_LABEL"};
    for (const char* r : kRequests)
        if (v == r) return true;
    return v.starts_with("NEXT ");
}

// errno is cleared first because strtol sets it only on overflow; the end checks reject an empty
// string and trailing text ("200ms" stops at 'm'), and the range check rejects anything outside
// min..max, leaving *out untouched on every failure.
bool parse_long(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// The buffer starts as an empty string, so if vuda leaves it untouched the result is "", which
// is_request rejects.
std::string read_value(const std::string& name) {
    char buf[512] = "";
    vuda('r', name.c_str(), buf);
    return buf;
}

// cm_strlcpy cuts the value to 511 characters; main already limits ANSWER to 500.
void write_value(const std::string& name, const std::string& value) {
    char buf[512];
    cm_strlcpy(buf, value.c_str(), sizeof buf);
    vuda('w', name.c_str(), buf);
}

// Both names are checked before they become paths. The load only sets the "loaded" key in the
// drive's drive.conf; returns 0 on success and -1 after a message on stderr.
int load(const std::string& device, const std::string& label) {
    if (!kms_sim::valid_name(device) || !kms_sim::valid_name(label)) {
        std::fprintf(stderr, "%s: cannot load tape '%s' into '%s': not a plain name\n", kProg, label.c_str(),
                     device.c_str());
        return -1;
    }
    std::string err;
    if (kms_sim::set_keys(kms_sim::drive_dir(device), "drive.conf", {{"loaded", label}}, &err) != 0) {
        std::fprintf(stderr, "%s: cannot load tape %s into %s: %s\n", kProg, label.c_str(), device.c_str(),
                     err.c_str());
        return -1;
    }
    std::printf("loaded %s into %s\n", label.c_str(), device.c_str());
    return 0;
}

// Set only by the signal handler and read by run_auto's loop, so a stop takes effect after the
// current round and its sleep.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// A directory that cannot be opened yields an empty list. Sorting makes "the first tape" in
// free_tape the lexically smallest name, independent of readdir order.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (kms_sim::valid_name(e->d_name)) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The first tape that holds no segment and is in no drive; empty when none.
std::string free_tape(const std::vector<std::string>& promised) {
    // Tapes already named to other devices but not yet loaded count as taken, so two devices at
    // EOM in the same round are never handed the same tape.
    std::vector<std::string> loaded = promised;
    for (const std::string& drive : entries_of(kms_sim::root_dir() + "/drives")) {
        kms_sim::Conf d;
        if (kms_sim::read_conf(kms_sim::drive_dir(drive) + "/drive.conf", &d) && !d["loaded"].empty())
            loaded.push_back(d["loaded"]);
    }
    for (const std::string& label : entries_of(kms_sim::root_dir() + "/tapes")) {
        if (std::find(loaded.begin(), loaded.end(), label) != loaded.end()) continue;
        // A tape with any segment on it is skipped, so only tapes without any segment are handed
        // out.
        if (kms_sim::list_segments(label, 0).empty()) return label;
    }
    return "";
}

// Answers every request on the devices until stopped.
int run_auto(const std::vector<std::string>& devices, long interval_ms) {
    // The zeroed sigaction has no flags, so SIGTERM and SIGINT only set g_stop and the loop ends
    // on its next check.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // An entry is made at EOM and erased at INIT_OK; operator[] below may also create an empty
    // entry, which reads as "no tape named".
    std::map<std::string, std::string> next;  // device -> the tape named after its EOM
    std::printf("answering tape changes on %zu device(s)\n", devices.size());
    std::fflush(stdout);
    while (!g_stop) {
        for (const std::string& device : devices) {
            const std::string eom = "gv_kms_eom_" + device;
            const std::string value = read_value(eom);
            // "NEXT FAILURE" ends a restore; nobody waits for an answer.
            if (!is_request(value) || value == "NEXT FAILURE") continue;
            // INIT_ERROR, WRONG_LABEL and every case below that fails (no free tape, no tape
            // named, a load or tape lookup failing) keep this BREAK.
            std::string answer = "BREAK";
            if (value == "EOM" || value == "EOM_IO_ERROR") {
                std::vector<std::string> promised;
                // This device's own earlier promise is left out, so a repeated EOM on the same
                // device can get the same tape again.
                for (const auto& [dev, label] : next)
                    if (dev != device) promised.push_back(label);
                // Stores "" when no tape is free, which leaves the answer BREAK and makes a
                // following TRAILER request answer BREAK too.
                next[device] = free_tape(promised);
                if (!next[device].empty()) answer = next[device];
            } else if (value == "TRAILER READY" || value == "TRAILER FAULT") {
                if (!next[device].empty() && load(device, next[device]) == 0) answer = "LOADED";
            } else if (value == "INIT_OK") {
                answer = "CONTINUE";
                // After INIT_OK the tape sits in the drive and is counted there by free_tape, so
                // the promise is dropped.
                next.erase(device);
            } else if (value.starts_with("NEXT ")) {
                // The label after "NEXT "; it must name a tape whose tape.conf can be read before
                // it is loaded.
                const std::string label = value.substr(5);
                kms_sim::Conf t;
                if (kms_sim::valid_name(label) && kms_sim::read_conf(kms_sim::tape_dir(label) + "/tape.conf", &t) &&
                    load(device, label) == 0)
                    answer = "CONTINUE";
            }
            std::printf("%s: request %s, answer %s\n", device.c_str(), value.c_str(), answer.c_str());
            std::fflush(stdout);
            // Overwriting the request with the answer is what tells the worker it may go on.
            write_value(eom, answer);
        }
        usleep(static_cast<useconds_t>(interval_ms) * 1000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-negative result ends the program with that code.
    if (int rc = cm_cli_standard(argc, argv, kProg, kHelp); rc >= 0) return rc;
    long interval_ms = 200, timeout_s = 600;
    bool do_load = true, automatic = false;
    int i = 1;
    // Options end at the first argument that does not start with '-'; -i and -t without a
    // following value fall to "unknown option".
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--auto") == 0) {
            automatic = true;
        } else if (std::strcmp(argv[i], "-n") == 0) {
            do_load = false;
        } else if (std::strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            if (!parse_long(argv[++i], 1, 60000, &interval_ms)) return cm_cli_usage_error(kProg, "invalid -i", argv[i]);
        } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            if (!parse_long(argv[++i], 1, 86400, &timeout_s)) return cm_cli_usage_error(kProg, "invalid -t", argv[i]);
        } else {
            return cm_cli_usage_error(kProg, "unknown option", argv[i]);
        }
    }
    if (automatic) {
        if (argc - i < 1) return cm_cli_usage_error(kProg, "--auto needs at least one DEVICE", "");
        std::vector<std::string> devices(argv + i, argv + argc);
        for (const std::string& d : devices)
            if (!kms_sim::valid_name(d)) return cm_cli_usage_error(kProg, "invalid DEVICE", d.c_str());
        return run_auto(devices, interval_ms);
    }
    if (argc - i < 2) return cm_cli_usage_error(kProg, "needs DEVICE and at least one ANSWER", "");
    const std::string device = argv[i++];
    if (!kms_sim::valid_name(device)) return cm_cli_usage_error(kProg, "invalid DEVICE", device.c_str());
    std::vector<std::string> answers(argv + i, argv + argc);
    for (const std::string& a : answers)
        if (a.empty() || a.size() > 500) return cm_cli_usage_error(kProg, "invalid ANSWER", a.c_str());

    const std::string eom = "gv_kms_eom_" + device;
    // steady_clock is used so a change of the wall clock does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string next_label;
    // The value this program last wrote; it keeps the loop from reading its own answer as a new
    // request and from taking its own READY for the worker's.
    std::string last_written;
    size_t given = 0;
    while (given < answers.size()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s: time-out after %zu of %zu answers\n", kProg, given, answers.size());
            return 1;
        }
        const std::string value = read_value(eom);
        // A READY seen before the first answer does not end the wait; after one it means the
        // worker finished early, and the exit is 3.
        if (value == "READY" && given > 0 && last_written != value) {
            std::fprintf(stderr, "%s: the worker ended after %zu of %zu answers\n", kProg, given, answers.size());
            return 3;
        }
        // A value equal to the last answer means the worker has not yet written its next request.
        if (!is_request(value) || value == last_written) {
            usleep(static_cast<useconds_t>(interval_ms) * 1000);
            continue;
        }
        std::printf("request %s\n", value.c_str());
        const std::string& answer = answers[given];
        std::string to_load;
        // On a restore the requested label is loaded; "NEXT T2" with answer "CONTINUE" loads T2.
        if (value.starts_with("NEXT ")) to_load = value.substr(5);
        // "CONTINUE T5" both remembers and loads T5, replacing a label taken from a NEXT request.
        if (answer.starts_with("CONTINUE ")) {
            next_label = answer.substr(9);
            to_load = next_label;
        } else if (answer == "CONTINUE" || answer == "LOADED") {
            if (to_load.empty()) to_load = next_label;
        } else if (answer != "BREAK") {
            // A plain label is only remembered; on a NEXT request the NEXT label is still loaded
            // below, e.g. "NEXT T2" answered "T3" loads T2 and remembers T3.
            next_label = answer;  // the next label the worker asked for
        }
        // With -n nothing is loaded; BREAK never loads; a failed load exits 1 before the answer is
        // written, so the worker gets no answer.
        if (do_load && !to_load.empty() && answer != "BREAK" && load(device, to_load) != 0) return 1;
        write_value(eom, answer);
        last_written = answer;
        std::printf("answer %s\n", answer.c_str());
        std::fflush(stdout);
        ++given;
    }
    return 0;
}
