// SYST, the kill of other workers and the progress figures: everything that
// reads the whole connection table.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "worker/status.h"

#include <pcre2.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/common.h"
#include "common/vuza_progress.h"
#include "transfer/dataconn.h"
#include "transfer/events.h"
#include "worker/worker.h"

namespace {

// How long a killed worker may take to take the abort.
constexpr int kKillReplySeconds = 60;
// Bounds of one pattern search over a status line of a few hundred
// characters: a pattern written to backtrack forever fails instead.
constexpr uint32_t kRegexMatchLimit = 100000;
constexpr uint32_t kRegexDepthLimit = 10000;

// A fixed field of a record that another process may be rewriting: read
// within its size, terminated or not.
template <size_t N>
std::string_view field(const char (&f)[N]) {
    // The length is bounded by N, so an unterminated field gives exactly N characters instead of
    // running into the next field.
    return std::string_view(f, strnlen(f, N));
}

// An already mapped segment is reused. Otherwise the name is built as prefix_k from SharedMemName.
// A failure logs "open" when stage is 1 and "map" otherwise, then returns null, which ends the
// walk.
void* default_mapper(int k) {
    PlatShm& seg = g_vuza.segs[k];
    if (seg.view) return seg.view;
    char ini[1024];
    char prefix[128];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Server", "SharedMemName", VUZA_SHAREDMEM_DEFAULT, prefix, sizeof prefix);
    if (!prefix[0]) cm_strlcpy(prefix, VUZA_SHAREDMEM_DEFAULT, sizeof prefix);
    char name[160];
    cm_snprintf(name, sizeof name, "%s_%d", prefix, k);
    int stage = 0;
    // Kept mapped until the process ends: the next walk finds it.
    if (!plat_shm_open(name, VUZA_SEGMENT_SIZE, &seg, &stage)) {
        LogPrintf("%l1 VUZA: cannot %s segment %s", stage == 1 ? "open" : "map", name);
        return nullptr;
    }
    return seg.view;
}

// Replaceable through vuza_set_segment_mapper; passing null there restores this default.
VuzaSegmentMapper g_mapper = default_mapper;

bool own_process(const VUZA_THREAD_INFO* rec) { return rec->pid == static_cast<int32_t>(getpid()); }

// Aborts the worker of rec and marks its slot.
void abort_slot(VUZA_THREAD_INFO* rec, int32_t pid) {
    // A failed signal is only logged; the slot is marked EXIT in either case.
    if (SendSignal(VUZA_ACTION_ABORT, pid, kKillReplySeconds) != SEND_SIGNAL_OK)
        LogPrintf("%l0 Signaling process [%d] failed.", pid);
    cm_copy_field(rec->command, "EXIT");
}

struct PcreCode {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct PcreMatchData {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct PcreMatchContext {
    void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

}  // namespace

void vuza_set_segment_mapper(VuzaSegmentMapper mapper) { g_mapper = mapper ? mapper : default_mapper; }

// Starts from hdr as the view of segment 0. At each segment boundary it maps segment c /
// VUZA_SLOTS_PER_SEGMENT and uses index c % VUZA_SLOTS_PER_SEGMENT. It stops at a segment beyond
// segment_count or VUZA_MAX_SEGMENTS, at a mapping failure, or when fn returns false.
void vuza_table_walk(VUZA_SHARED_HEADER* hdr, const char* log_fmt,
                     const std::function<bool(int slot, VUZA_THREAD_INFO* rec)>& fn) {
    void* view = hdr;
    // slot_count is read once, before the walk.
    const int slots = hdr->slot_count;
    for (int c = 0; c < slots; ++c) {
        LogPrintf(log_fmt, c);
        const int k = c / VUZA_SLOTS_PER_SEGMENT;
        if (c % VUZA_SLOTS_PER_SEGMENT == 0 && k > 0) {
            if (k >= hdr->segment_count || k >= VUZA_MAX_SEGMENTS) return;
            view = g_mapper(k);
            if (!view) return;
        }
        if (!fn(c, vuza_record(view, c % VUZA_SLOTS_PER_SEGMENT))) return;
    }
}

void vuza_status_line(const VUZA_THREAD_INFO* rec, int number, bool syst_form, char* out, size_t out_size) {
    // Copied into std::string so that each field is terminated before it reaches the %s format.
    const auto client = std::string(field(rec->client_name));
    const auto user = std::string(field(rec->user));
    const auto command = std::string(field(rec->command));
    cm_snprintf(out, out_size, "     %d. PID:%d FROM:%s USER:%s CMD:%s KMS:", number, rec->pid, client.c_str(),
                user.c_str(), command.c_str());
    const int32_t kms = rec->kms_session;
    // The device name is shown for any nonzero kms_session, and "0" otherwise. SN, TN and SPID
    // appear only when the value is exactly 1, cut to the 64-byte part.
    cm_strlcat(out, kms != 0 ? std::string(field(rec->device_name)).c_str() : "0", out_size);
    char part[64];
    if (kms == 1) {
        cm_snprintf(part, sizeof part, " SN:%s TN:%s SPID:%d", std::string(field(rec->sn)).c_str(),
                    std::string(field(rec->tn)).c_str(), rec->spid);
        cm_strlcat(out, part, out_size);
    }
    const auto arg = std::string(field(rec->transfer_arg));
    // RETR shows its argument as SOURCE, and any other command with an argument shows it as
    // TARGET. For example, STOR with "a.dat" gives " TARGET:a.dat".
    if (command == "RETR") {
        cm_strlcat(out, " SOURCE:", out_size);
        cm_strlcat(out, arg.c_str(), out_size);
    } else if (!arg.empty()) {
        cm_strlcat(out, " TARGET:", out_size);
        cm_strlcat(out, arg.c_str(), out_size);
    }
    // Only the SYST form ends in CRLF, so a kill pattern matches against the line without it.
    if (syst_form) cm_strlcat(out, "\r\n", out_size);
}

// Output is limited to the smaller of reply_size and VUZA_SYST_SIZE. Numbers count only occupied
// slots (pid != 0), so they run 1, 2, 3 without gaps. The first line that does not fit ends the
// walk with -1.
int get_syst(VUZA_SHARED_HEADER* hdr, char* reply, size_t reply_size) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    host[sizeof host - 1] = '\0';
    cm_snprintf(reply, reply_size, "211-%s STP Service status:\r\n", host);
    char line[VUZA_SYST_SIZE];
    cm_snprintf(line, sizeof line, "     Version:%s. STP Service PID:%d\r\n", vuza_version(), hdr->service_pid);
    cm_strlcat(reply, line, reply_size);
    const size_t limit = reply_size < VUZA_SYST_SIZE ? reply_size : VUZA_SYST_SIZE;
    int result = 0;
    int number = 0;
    vuza_table_walk(hdr, "get_syst: Connection: %d", [&](int, VUZA_THREAD_INFO* rec) {
        if (rec->pid == 0) return true;
        vuza_status_line(rec, ++number, true, line, sizeof line);
        LogPrintf("%l4 get_syst: %s", line);
        const size_t len = std::strlen(reply) + std::strlen(line);
        if (len >= limit) {
            LogPrintf("%l1 get_syst: Buffer to long: %d", static_cast<int>(len));
            result = -1;
            return false;
        }
        cm_strlcat(reply, line, reply_size);
        return true;
    });
    // The footer is 20 characters long, so it is added only when it fits below the limit;
    // otherwise the result is -1.
    if (std::strlen(reply) + 20 < limit) {
        cm_strlcat(reply, "211 End of status.\r\n", reply_size);
    } else {
        result = -1;
    }
    LogPrintf("get_syst: return %d", result);
    return result;
}

int vuza_kill_thread(VUZA_SHARED_HEADER* hdr, const char* pid_text, char* result, size_t result_size) {
    // `result` stays "KILL" on success and on the failures where the PID is missing or cannot be
    // parsed.
    cm_strlcpy(result, "KILL", result_size);
    if (!pid_text || !*pid_text) {
        LogPrintf("%l0 Killing process failed. Reason: PID not set");
        return -1;
    }
    int32_t pid = 0;
    const char* end = pid_text + std::strlen(pid_text);
    // The whole text must be decimal digits: "12a" and "+12" fail to parse, and "-5" parses but is
    // refused by pid <= 0.
    auto [ptr, ec] = std::from_chars(pid_text, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) {
        LogPrintf("%l0 Killing process failed. Reason: Failed to find PID");
        return -1;
    }
    // A slot count of 0 is reported as not found. A negative count returns 0 without walking,
    // leaving "KILL" in `result`.
    if (hdr->slot_count == 0) {
        cm_strlcpy(result, "Process ID not found.", result_size);
        return -1;
    }
    if (hdr->slot_count < 0) return 0;
    VUZA_THREAD_INFO* found = nullptr;
    vuza_table_walk(hdr, "%l5 vuza_kill_thread: Connection: %d", [&](int, VUZA_THREAD_INFO* rec) {
        // The first slot holding the PID ends the walk.
        if (rec->pid != pid) return true;
        found = rec;
        return false;
    });
    if (!found) {
        cm_strlcpy(result, "Process ID not found.", result_size);
        return -1;
    }
    LogPrintf("%l4 vuza_kill_thread: Found process %lu > abort it.", static_cast<unsigned long>(pid));
    // A worker cannot kill itself; this is refused with -1.
    if (own_process(found)) {
        cm_strlcpy(result, "Cannot terminate current thread.", result_size);
        return -1;
    }
    abort_slot(found, pid);
    return 0;
}

// A null pattern becomes the empty pattern. The pattern is compiled without options, so matching
// is case-sensitive. A compile error only logs and returns -1, leaving `result` empty.
int vuza_kill_thread_regex(VUZA_SHARED_HEADER* hdr, const char* pattern, char* result, size_t result_size) {
    if (result_size) result[0] = '\0';
    if (!pattern) pattern = "";
    LogPrintf("vuza_kill_thread_regex: kill request for regex [%s]", pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, PcreCode> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr));
    if (!code) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof text);
        LogPrintf("%l0 vuza_kill_thread_regex: PCRE compilation failed at offset %d: %s", static_cast<int>(offset),
                  reinterpret_cast<const char*>(text));
        return -1;
    }
    if (hdr->slot_count < 1) {
        cm_strlcpy(result, "Process ID not found.", result_size);
        return -1;
    }
    std::unique_ptr<pcre2_match_data, PcreMatchData> md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context, PcreMatchContext> mctx(pcre2_match_context_create(nullptr));
    if (!md || !mctx) {
        LogPrintf("%l0 vuza_kill_thread_regex: out of memory");
        cm_strlcpy(result, "Process ID not found.", result_size);
        return -1;
    }
    // With these limits, a pattern that would backtrack for a long time returns an error code
    // instead, and that counts as no match.
    pcre2_set_match_limit(mctx.get(), kRegexMatchLimit);
    pcre2_set_depth_limit(mctx.get(), kRegexDepthLimit);
    int signalled = 0;
    int number = 0;
    char line[VUZA_SYST_SIZE];
    vuza_table_walk(hdr, "%l5 vuza_kill_thread_regex: Connection: %d", [&](int, VUZA_THREAD_INFO* rec) {
        const int32_t pid = rec->pid;
        if (pid == 0) return true;
        // The numbering follows the SYST listing as long as the table does not change in between,
        // so a pattern such as "^     3\." targets the third listed session.
        vuza_status_line(rec, ++number, false, line, sizeof line);
        LogPrintf("%l6 vuza_kill_thread_regex: %s", line);
        int rc =
            pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(line), std::strlen(line), 0, 0, md.get(), mctx.get());
        // Any match becomes 0. No match and every error, including a hit limit, stay negative, and
        // that slot is skipped.
        rc = rc >= 0 ? 0 : rc;
        LogPrintf("%l5 vuza_kill_thread_regex: Return from regex: %d: [%s]", rc, line);
        if (rc != 0) return true;
        LogPrintf("vuza_kill_thread_regex: %s", line);
        LogPrintf("vuza_kill_thread_regex: Found process %lu > abort it.", static_cast<unsigned long>(pid));
        // The worker's own slot is skipped silently. Every other matching slot is aborted, so
        // "USER:backup " ends all of that user's sessions.
        if (own_process(rec)) return true;
        ++signalled;
        abort_slot(rec, pid);
        return true;
    });
    // Success needs at least one signal; a match on only the worker's own slot still gives
    // "Process ID not found.".
    if (signalled > 0) return 0;
    cm_strlcpy(result, "Process ID not found.", result_size);
    return -1;
}

int vuza_site_progress(VUZA_SHARED_HEADER* hdr, char* reply, size_t reply_size) {
    cm_strlcpy(reply, "200-Transfer progress:\r\n", reply_size);
    // The progress clock is in nanoseconds, and vuza_progress_read takes milliseconds.
    const int64_t now_ms = vuza_progress_now_ns() / 1000000;
    int result = 0;
    char line[2048];
    vuza_table_walk(hdr, "%l5 vuza_site_progress: Connection: %d", [&](int, VUZA_THREAD_INFO* rec) {
        const int32_t pid = rec->pid;
        if (pid == 0) return true;
        const VuzaProgressFigures f = vuza_progress_read(rec, now_ms);
        cm_snprintf(line, sizeof line,
                    "     PID:%d USER:%s FROM:%s CMD:%s SAVESET:%s BYTES:%lld ELAPSED:%.1fs RATE5S:%.0fB/s "
                    "WAIT:NET:%d%%:STORAGE:%d%%\r\n",
                    pid, std::string(field(rec->user)).c_str(), std::string(field(rec->client_name)).c_str(),
                    std::string(field(rec->command)).c_str(), std::string(field(rec->transfer_arg)).c_str(),
                    static_cast<long long>(f.bytes), static_cast<double>(f.elapsed_ms) / 1000.0, f.rate, f.net_pct,
                    f.store_pct);
        // Each line must leave 32 bytes free, which is room for the 22-character footer. On
        // overflow the walk stops and the footer is left out.
        if (std::strlen(reply) + std::strlen(line) + 32 >= reply_size) {
            result = -1;
            return false;
        }
        cm_strlcat(reply, line, reply_size);
        return true;
    });
    if (result == 0) cm_strlcat(reply, "200 End of progress.\r\n", reply_size);
    return result;
}
