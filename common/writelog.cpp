// The process log: one file per process, written line by line with plain
// unbuffered writes, rotated by size, renamed at close after the command and
// saveset it served.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/timing.h"
#include "common/version.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMsgMax = 5120;                                // a message: 5,119 characters and the terminator
constexpr size_t kHeaderMax = 64;                               // "YYYYMMDD HH:MM:SS.mmm [tid] " with room to spare
constexpr size_t kLineMax = 2 * kHeaderMax + 64 + kMsgMax + 2;  // notice line, header, message, "\n"
constexpr size_t kTraceMax = 9216;
constexpr size_t kAppendBlock = 66560;
constexpr size_t kPathMax = 4096;
constexpr size_t kLogNameMax = 260;  // 259 characters and the terminator
// The Windows sharing violation a rename can meet while a reader holds the
// file. Linux never reports it; the retry path is kept for the same rules.
constexpr int kSharingViolation = 32;
constexpr int kRenameRetryBudget = 100;
constexpr uint32_t kEventLogOpenFailed = 0xC0000FAAu;

const char* const kLevelPrefix[10] = {"ERROR: ", "EMERGENCY: ", "WARNING: ",  "NOTICE: ",   "INFO: ",
                                      "DEBUG: ", "TRACE: ",     "RESERVED: ", "RESERVED: ", "RESERVED: "};

struct LogState {
    std::atomic<int> fd{-1};
    std::atomic<int32_t> mask{7};      // bit n: level n written; -1 off
    std::atomic<int32_t> eq_mask{-1};  // floor set by EqualizeLogVars
    std::atomic<int32_t> details{7};   // bit 0 thread id, bit 1 date, bit 2 time
    std::atomic<bool> verbose{false};
    std::atomic<bool> com_mode{false};
    // Set by the first OpenLog, cleared by CloseLog. Read without the lock by
    // LogPrintf, so that a line written while another thread rotates the file
    // waits for the new file instead of missing it.
    std::atomic<bool> lock_created{false};
    bool server_module = false;
    char module[64] = "";
    const char* log_section = "";
    char ini_file[kPathMax] = "";
    char log_dir[256] = "";
    char log_name[kLogNameMax] = "";
    char log_path[kLogNameMax + 16] = "";  // log name with "_<pid>" inserted
    char action[17] = "";                  // 16 characters
    char saveset[255] = "";                // 254 characters
    int64_t log_size = 262144;
    int32_t max_files = 1000;
    int32_t max_repeat = 0;
    int32_t max_time = 0;
    char last_msg[kMsgMax] = "";
    int32_t repeat = 0;
    time_t last_write = 0;
    int32_t rot_counter = 0;
    int32_t rename_budget = 0;
    int64_t file_pos = 0;  // bytes in the open file, kept here to save a seek per line
};

LogState g;

// The numbered names rotation really wrote, by number, so that Log_Max_Files
// deletes those (they carry the tags of their time), not a plain name that
// was never written. Never freed: a line logged at exit may still rotate.
std::vector<std::pair<int32_t, std::string>>& rotated_names() {
    static auto* v = new std::vector<std::pair<int32_t, std::string>>;
    return *v;
}

// Timed, so that an abort can tell a lock held for good by a stopped thread.
std::recursive_timed_mutex& log_mutex() {
    static std::recursive_timed_mutex m;
    return m;
}

void reset_state() {
    g.fd = -1;
    g.mask = 7;
    g.eq_mask = -1;
    g.details = 7;
    g.verbose = false;
    g.com_mode = false;
    g.lock_created = false;
    g.server_module = false;
    g.module[0] = '\0';
    g.log_section = "";
    g.ini_file[0] = '\0';
    g.log_dir[0] = '\0';
    g.log_name[0] = '\0';
    g.log_path[0] = '\0';
    g.action[0] = '\0';
    g.saveset[0] = '\0';
    g.log_size = 262144;
    g.max_files = 1000;
    g.max_repeat = 0;
    g.max_time = 0;
    g.last_msg[0] = '\0';
    g.repeat = 0;
    g.last_write = 0;
    g.rot_counter = 0;
    g.rename_budget = 0;
    g.file_pos = 0;
    rotated_names().clear();
}

const char* sys_text(int err, char* buf, size_t size) {
    const char* s = plat_strerror(err, buf, size);
    return s && *s ? s : "No message available.";
}

// An integer log setting as the profile functions give it: a missing key
// reads as its default, a key present but empty as 0 (atoi of ""), leading
// digits count and anything else reads as 0; clamped to int.
int32_t setting_int(const char* ini, const char* sec, const char* key, int def) {
    char text[32];
    char value[256];
    cm_snprintf(text, sizeof text, "%d", def);
    cm_profile_string(ini, sec, key, text, value, sizeof value);
    long long n = std::strtoll(value, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

time_t y2000_local() {
    struct tm t {};
    t.tm_year = 100;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Digit of a level prefix "%lD ", or -1 when the format has none.
int level_of(const char* fmt) {
    if (fmt[0] == '%' && fmt[1] == 'l' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == ' ') return fmt[2] - '0';
    return -1;
}

bool level_enabled(int32_t mask, int bit) {
    return bit >= 0 && bit < 32 && (static_cast<uint32_t>(mask) & (1u << bit)) != 0;
}

// Lifts the level mask to the floor EqualizeLogVars set.
int32_t effective_mask() {
    int32_t floor = g.eq_mask.load();
    int32_t cur = g.mask.load();
    while (floor > cur && !g.mask.compare_exchange_weak(cur, floor)) {
    }
    return g.mask.load();
}

// The bytes that reached fd; a failed write of a log line is not reported
// anywhere else (the log is where it would go).
size_t write_all(int fd, const char* buf, size_t len) {
    size_t done = 0;
    plat_write_all(fd, buf, len, &done);
    return done;
}

void emit(const char* buf, size_t len) {
    if (g.verbose) write_all(STDERR_FILENO, buf, len);
    int fd = g.fd;
    if (fd >= 0) g.file_pos += static_cast<int64_t>(write_all(fd, buf, len));
}

// Writes one line with header, repetition hiding and notice line. The caller
// holds the lock. 1 written or hidden, 0 filtered out.
int write_line_v(const char* fmt, va_list ap) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int32_t mask = g.mask;
    if (mask == -1) return 0;
    const char* prefix = "";
    int lvl = level_of(fmt);
    if (lvl >= 0) {
        if (!level_enabled(mask, lvl)) return 0;
        prefix = kLevelPrefix[lvl];
        fmt += 4;
    }
    char msg[kMsgMax];
    size_t plen = cm_strlcpy(msg, prefix, sizeof msg);
    size_t mlen = plen + cm_vsnprintf(msg + plen, sizeof msg - plen, fmt, ap);

    bool same = std::strncmp(msg, g.last_msg, kMsgMax) == 0;
    long secs = static_cast<long>(now.tv_sec - g.last_write);
    bool repeat_limit_open = g.max_repeat >= 1 && g.repeat < g.max_repeat;
    bool time_limit_open = g.max_time >= 1 && secs < g.max_time;
    if (g.repeat != 0 && same && (repeat_limit_open || time_limit_open)) {
        if (g.repeat < INT32_MAX) ++g.repeat;
        return 1;
    }

    char header[kHeaderMax];
    size_t hlen = 0;
    int32_t det = g.details;
    struct tm tmv;
    localtime_r(&now.tv_sec, &tmv);
    if (det & 2)
        hlen += cm_snprintf(header + hlen, sizeof header - hlen, "%04d%02d%02d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                            tmv.tm_mday);
    if (det & 4)
        hlen += cm_snprintf(header + hlen, sizeof header - hlen, "%2d:%02d:%02d.%03d ", tmv.tm_hour, tmv.tm_min,
                            tmv.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    if (det & 1) hlen += cm_snprintf(header + hlen, sizeof header - hlen, "[%04d] ", static_cast<int>(gettid()));
    header[hlen] = '\0';

    char line[kLineMax];
    size_t len = 0;
    bool notice = same ? ((g.max_repeat >= 1 && g.repeat >= g.max_repeat) || (g.max_time >= 1 && secs >= g.max_time))
                       : g.repeat >= 2;
    if (notice)
        len += cm_snprintf(line + len, sizeof line - len, "%sINFO: Last message repeated %d times\n", header,
                           static_cast<int>(g.repeat));
    len += cm_snprintf(line + len, sizeof line - len, "%s%s", header, msg);
    if (mlen == 0 || msg[mlen - 1] != '\n') len += cm_snprintf(line + len, sizeof line - len, "\n");
    cm_strlcpy(g.last_msg, msg, sizeof g.last_msg);

    emit(line, len);
    g.repeat = 1;
    g.last_write = now.tv_sec;
    return 1;
}

int write_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = write_line_v(fmt, ap);
    va_end(ap);
    return r;
}

// The message on standard error when no log is open; the level word is shown
// but not tested.
void no_log_v(const char* fmt, va_list ap) {
    static constexpr char kLead[] = "#### No Log File opened: ";
    char buf[sizeof kLead + kMsgMax + 1];
    size_t n = cm_strlcpy(buf, kLead, sizeof buf);
    int lvl = level_of(fmt);
    if (lvl >= 0) {
        n += cm_strlcpy(buf + n, kLevelPrefix[lvl], sizeof buf - n);
        fmt += 4;
    }
    // Bound the message itself like a logged one.
    size_t room = sizeof buf - n - 1;
    if (room > kMsgMax) room = kMsgMax;
    n += cm_vsnprintf(buf + n, room, fmt, ap);
    buf[n++] = '\n';
    write_all(STDERR_FILENO, buf, n);
}

// Opens the log path and writes the banner (the caller holds the lock).
// 0 on success, -1 with errbuf filled and an event-log entry on failure.
int open_file(char* errbuf, size_t errbuf_size) {
    char text[256];
    if (g.fd >= 0) {
        cm_set_error(errbuf, errbuf_size, "Logfile [%s] is already open", g.log_path);
        return -1;
    }
    if (g.verbose) std::fprintf(stderr, "OpenLog: open [%s]\n", g.log_path);
    int fd = ::open(g.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        int e = errno;
        char reason[512];
        cm_snprintf(reason, sizeof reason, "Error creating Logfile [%s]: (%d), %s", g.log_path, e,
                    sys_text(e, text, sizeof text));
        cm_set_error(errbuf, errbuf_size, "%s", reason);
        std::fprintf(stderr, "%s\n", reason);
        if (e == EACCES) std::fputs("*** Got errno EACCES ***\n", stderr);
        std::fprintf(stderr, "OpenLog: opening [%s] failed: %s\n", g.log_path, sys_text(e, text, sizeof text));
        cm_syslog(2, 0, kEventLogOpenFailed, reason);
        return -1;
    }
    struct stat st;
    g.file_pos = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    g.fd = fd;
    write_line("REDUDE Multiplexing");
    write_line("Version: %s Build: %s", kl_release_name, kl_build_id);
    write_line("Source: %s", kl_build_id);
    write_line("OS Info: %s", plat_os_info());
    write_line("-------------------------------");
    write_line("Logging opened.");
    return 0;
}

void close_fd() {
    int fd = g.fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Rotation when the file outgrew Log_Size (the caller holds the lock).
void rotate() {
    char closing[kPathMax];
    char numbered[kPathMax];
    char text[256];
    cm_log_closing_name(g.log_path, g.com_mode, g.action, g.saveset, closing, sizeof closing);
    close_fd();
    if (g.rot_counter < 1) g.rot_counter = 1;

    int e = ENAMETOOLONG;
    bool renamed = false;
    if (cm_log_numbered_name(closing, static_cast<unsigned>(g.rot_counter), numbered, sizeof numbered)) {
        renamed = ::rename(g.log_path, numbered) == 0;
        e = errno;
        if (renamed) rotated_names().emplace_back(g.rot_counter, numbered);
    }
    bool open_fresh = renamed;
    if (!renamed) {
        int fd = ::open(g.log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            open_fresh = true;
        } else {
            if (fd >= 0) {
                struct stat st;
                g.file_pos = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
                g.fd = fd;
            }
            if (e == kSharingViolation && g.rename_budget > 0) {
                --g.rename_budget;  // the old file grows on; the next message tries again
            } else {
                g.rename_budget = kRenameRetryBudget;
                if (g.fd >= 0) {
                    const char* why = sys_text(e, text, sizeof text);
                    std::fprintf(stderr, "Renaming log file failed (%d): %s\n", e, why);
                    write_line("** Renaming log file failed (%d): %s", e, why);
                }
                if (e != kSharingViolation) close_fd();
            }
        }
    }
    ++g.rot_counter;
    if (g.max_files != 0) {
        // Every part numbered 2 to k goes (the first part stays); a number
        // whose rename failed simply has no name to delete.
        int32_t k = g.rot_counter - g.max_files + 1;
        auto& names = rotated_names();
        for (size_t i = 0; i < names.size();) {
            if (names[i].first > 1 && names[i].first <= k) {
                ::unlink(names[i].second.c_str());
                names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    if (open_fresh) {
        char errbuf[512];
        open_file(errbuf, sizeof errbuf);
    }
}

// First (in name order) regular file of the log directory that is a closing
// name of the family `key` (see cm_log_family_member). Names are compared
// literally, so wildcard characters in a saveset name match only themselves.
bool find_family_file(const char* key, std::string* found) {
    std::string prefix = std::string(g.module) + (g.com_mode ? "_com_" : "_") + g.action + "_";
    // The log's extension as the closing names carry it.
    std::string_view path(g.log_path);
    size_t us = path.rfind('_');
    size_t dot = us == std::string_view::npos ? std::string_view::npos : path.find('.', us);
    std::string ext(dot == std::string_view::npos ? std::string_view{} : path.substr(dot, 7));
    PlatDir dir(::opendir(g.log_dir));
    if (!dir) return false;
    std::string best;
    while (struct dirent* de = ::readdir(dir.get())) {
        std::string_view name(de->d_name);
        if (!cm_log_family_member(de->d_name, prefix.c_str(), key, ext.c_str())) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), de->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (best.empty() || name < best) best.assign(name);
    }
    if (best.empty()) return false;
    *found = std::string(g.log_dir) + "/" + best;
    return true;
}

// Appends "\n\n<closing>:\n" and the whole current log to `target`.
bool append_log(const char* closing, const std::string& target) {
    PlatFd src(::open(g.log_path, O_RDONLY | O_CLOEXEC));
    PlatFd dst(::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (src.get() < 0 || dst.get() < 0) return false;
    // Whole logs only: another process closing into the same family waits
    // until this one is appended. A lock that does not come in time leaves
    // the log under its own name instead.
    if (plat_lock(dst.get(), 0, 0, true, cm_wait_ms("log_append_lock", 30000)) != 0) return false;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kAppendBlock]);
    if (!block) return false;
    size_t n = cm_snprintf(block.get(), kAppendBlock, "\n\n%s:\n", closing);
    if (write_all(dst.get(), block.get(), n) != n) return false;
    for (;;) {
        ssize_t r = ::read(src.get(), block.get(), kAppendBlock);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (write_all(dst.get(), block.get(), static_cast<size_t>(r)) != static_cast<size_t>(r)) return false;
    }
}

}  // namespace

namespace {

using LogLock = std::unique_lock<std::recursive_timed_mutex>;

// A start of the log that failed. The log cannot report on itself, so the
// reason goes to the caller's buffer, to standard error (when `shown`) and
// to the event log, outside the lock. Returns rc.
int start_failed(LogLock* lock, const char* reason, bool shown, int rc, char* errbuf, size_t errbuf_size) {
    cm_set_error(errbuf, errbuf_size, "%s", reason);
    if (shown) std::fprintf(stderr, "%s\n", reason);
    lock->unlock();
    cm_syslog(2, 0, kEventLogOpenFailed, reason);
    return rc;
}

// The ini file whose [VUZA_Logging] or [KMS_Logging] section holds this
// module's log settings.
void find_ini_file(const char* mod) {
    g.server_module = std::strcmp(mod, "vuza_ftp") == 0 || std::strcmp(mod, "vuza_http") == 0 ||
                      std::strcmp(mod, "vuza_main") == 0 || std::strcmp(mod, "passd") == 0;
    g.log_section = g.server_module ? "VUZA_Logging" : "KMS_Logging";
    if (g.server_module)
        cm_vuza_ini_path(g.ini_file, sizeof g.ini_file);
    else if (!plat_reg_get(KL_INSTALL_KEY, "KMS_INI", g.ini_file, sizeof g.ini_file))
        g.ini_file[0] = '\0';
    if (!g.ini_file[0]) {
        const char* root = std::getenv("REDUDE_ROOT");
        if (root) cm_snprintf(g.ini_file, sizeof g.ini_file, "%s/varado.ror", root);
    }
}

// First call of the process: where the log goes. 0, or the result of
// OpenLog when that cannot be known.
int locate_log(const char* mod, bool verbose, LogLock* lock, char* errbuf, size_t errbuf_size) {
    // Every setting of the system comes through the registry: a root that
    // cannot be used would leave them all silently absent.
    char reg_reason[512];
    if (!plat_reg_check_root(reg_reason, sizeof reg_reason)) {
        char reason[sizeof reg_reason + 64];
        cm_snprintf(reason, sizeof reason, "Startup %s failed with error: %s", mod, reg_reason);
        std::fprintf(stderr, "OpenLog: %s\n", reason);
        return start_failed(lock, reason, false, -1, errbuf, errbuf_size);
    }
    g.verbose = verbose;
    cm_copy_field(g.module, mod);
    find_ini_file(mod);

    char dir[sizeof g.log_dir];
    cm_profile_string(g.ini_file, g.log_section, "Log_Directory", "NOT_FOUND", dir, sizeof dir);
    if (std::strcmp(dir, "NOT_FOUND") == 0) {
        char upper[sizeof g.module];
        cm_copy_field(upper, g.module);
        for (char* p = upper; *p; ++p)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        char reason[kPathMax + 256];
        cm_snprintf(reason, sizeof reason,
                    "Startup %s failed with error: Missing log file destination entry in initialization file "
                    "\"%s\", section \"[%s]\", entry \"%s\"",
                    upper, g.ini_file, g.log_section, "Log_Directory");
        if (g.verbose) std::fprintf(stderr, "OpenLog: %s\n", reason);
        // The next call starts over instead of opening a log without a directory.
        return start_failed(lock, reason, false, -2, errbuf, errbuf_size);
    }
    if (std::strlen(dir) + std::strlen(g.module) + 5 >= sizeof g.log_name) {
        char reason[512];
        char text[128];
        cm_snprintf(reason, sizeof reason, "Error creating Logfile [%s/%s.log]: (%d), %s", dir, g.module, ENAMETOOLONG,
                    sys_text(ENAMETOOLONG, text, sizeof text));
        return start_failed(lock, reason, true, -1, errbuf, errbuf_size);
    }
    g.lock_created = true;
    cm_copy_field(g.log_dir, dir);
    cm_snprintf(g.log_name, sizeof g.log_name, "%s%c%s.log", dir, '/', g.module);
    if (g.verbose) {
        std::fprintf(stderr, "OpenLog: Module [%s], Log Section [%s], Server Section [%s], KEY_LOG_LEVELS [%s]\n",
                     g.module, g.log_section, g.server_module ? "VUZA_Server" : "KMS_Server", "Log_Levels");
        std::fprintf(stderr, "OpenLog: szIniFile [%s]\n", g.ini_file);
        std::fprintf(stderr, "OpenLog: szLogName [%s]\n", g.log_name);
    }
    g.rot_counter = 1;
    return 0;
}

// Levels, details, size and repetition settings, read again at every open.
void read_log_settings() {
    const char* ini = g.ini_file;
    const char* sec = g.log_section;
    int max_files = setting_int(ini, sec, "Log_Max_Files", 10);
    g.max_files = max_files == 0 ? 9999 : max_files;

    char value[256];
    cm_profile_string(ini, sec, "Log_Levels", "", value, sizeof value);
    if (g.verbose) std::fprintf(stderr, "OpenLog: LogLevels [%s]\n", value);
    g.mask = cm_log_parse_levels(value);
    if (g.verbose) std::fprintf(stderr, "OpenLog: Log.iMask [%d]\n", static_cast<int>(g.mask));

    cm_profile_string(ini, sec, "Log_Details", "", value, sizeof value);
    if (value[0]) {
        int32_t det = 0;
        for (const char* p = value; *p; ++p)
            if (*p >= '0' && *p <= '9') det |= 1 << (*p - '0');
        g.details = det;
    }

    g.log_size = static_cast<int64_t>(setting_int(ini, sec, "Log_Size", 256)) * 1024;
    if (g.verbose) std::fprintf(stderr, "OpenLog: Log_Size            [%ld]\n", static_cast<long>(g.log_size));
    g.max_repeat = setting_int(ini, sec, "Log_Max_Repeat_Hide", 1000000);
    if (g.verbose) std::fprintf(stderr, "OpenLog: MaxRepeatMessage    [%d]\n", static_cast<int>(g.max_repeat));
    g.max_time = setting_int(ini, sec, "Log_Max_Time_Hide", 300);
    if (g.verbose) std::fprintf(stderr, "OpenLog: MaxSecBetweenRepeat [%d]\n", static_cast<int>(g.max_time));
}

// A log directory that is missing is created; one that cannot be switches
// logging off rather than stopping the program.
void ensure_log_dir() {
    struct stat st;
    if (g.log_dir[0] && ::stat(g.log_dir, &st) != 0) {
        if (::mkdir(g.log_dir, 0750) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "OpenLog: mkdir(%s) failed, go on without logging\n", g.log_dir);
            g.mask = -1;
        }
    }
}

// <dir>/<module>_<pid>.log
void set_log_path() {
    const char* dot = std::strrchr(g.log_name, '.');
    const char* slash = std::strrchr(g.log_name, '/');
    int pid = static_cast<int>(::getpid());
    if (dot && (!slash || dot > slash))
        cm_snprintf(g.log_path, sizeof g.log_path, "%.*s_%d.%s", static_cast<int>(dot - g.log_name), g.log_name, pid,
                    dot + 1);
    else
        cm_snprintf(g.log_path, sizeof g.log_path, "%s_%d.log", g.log_name, pid);
}

}  // namespace

int OpenLog(const char* module, bool verbose, char* errbuf, size_t errbuf_size) {
    const char* mod = module ? module : "";
    if (g.verbose) std::fprintf(stderr, "OpenLog: Module [%s], Verbose %s\n", mod, verbose ? "TRUE" : "FALSE");
    LogLock lock(log_mutex());
    g.last_write = y2000_local();
    if (!g.lock_created) {
        if (int rc = locate_log(mod, verbose, &lock, errbuf, errbuf_size)) return rc;
    }
    if (g.fd >= 0) return 0;
    read_log_settings();
    ensure_log_dir();
    set_log_path();
    return open_file(errbuf, errbuf_size);
}

namespace {

// CloseLog without taking the lock (the caller holds it, or its holder will
// never run again).
void close_log_locked() {
    if (g.fd < 0) return;
    char closing[kPathMax];
    cm_log_closing_name(g.log_path, g.com_mode, g.action, g.saveset, closing, sizeof closing);
    write_line("CloseLog:");
    close_fd();

    char key[sizeof g.saveset];
    std::string family;
    if (cm_log_family_key(g.log_path, g.com_mode, g.action, g.saveset, key, sizeof key) &&
        find_family_file(key, &family) && append_log(closing, family)) {
        std::fprintf(stderr, "append [%s] to [%s] \n", g.log_path, family.c_str());
        ::unlink(g.log_path);
        g.lock_created = false;
        return;
    }
    // Said only when done: a failed rename leaves the log under its path.
    if (closing[0] && ::rename(g.log_path, closing) == 0) {
        std::fprintf(stderr, "rename [%s] to [%s] \n", g.log_path, closing);
    } else {
        int e = closing[0] ? errno : ENAMETOOLONG;
        char text[256];
        std::fprintf(stderr, "rename [%s] to [%s] failed (%d): %s\n", g.log_path, closing, e,
                     sys_text(e, text, sizeof text));
    }
    g.lock_created = false;
}

}  // namespace

void CloseLog() {
    if (g.fd < 0) return;
    std::lock_guard<std::recursive_timed_mutex> lock(log_mutex());
    close_log_locked();
}

bool LogLockFree(long wait_ms) {
    if (!log_mutex().try_lock_for(std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms))) return false;
    log_mutex().unlock();
    return true;
}

void CloseLogAbandoned() {
    // Its holder may have stopped inside a rotation, between closing one file
    // and opening the next: the close still goes under the log's own name.
    if (g.fd < 0 && g.lock_created && g.log_path[0]) {
        int fd = ::open(g.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd >= 0) g.fd = fd;
    }
    close_log_locked();
}

int LogPrintf(const char* format, ...) {
    if (!format) return 0;
    int32_t mask = effective_mask();
    if (mask == -1) return 0;
    va_list ap;
    va_start(ap, format);
    int r = 0;
    if (!g.lock_created) {
        no_log_v(format, ap);
    } else {
        // Filtered levels cost no lock and no formatting.
        int lvl = level_of(format);
        if (lvl < 0 || level_enabled(mask, lvl)) {
            std::lock_guard<std::recursive_timed_mutex> lock(log_mutex());
            if (g.fd < 0) {
                no_log_v(format, ap);
            } else {
                r = write_line_v(format, ap);
                if (r && g.log_size != 0 && g.fd >= 0 && g.file_pos > g.log_size) rotate();
            }
        }
    }
    va_end(ap);
    return r;
}

void trace(const char* format, ...) {
    if (!format) return;
    int32_t mask = effective_mask();
    if (mask == -1) return;
    char buf[kTraceMax];
    va_list ap;
    va_start(ap, format);
    if (format[0] == '%' && format[1] == 'l' && format[2] != '\0' && format[3] == ' ') {
        int lvl = format[2] < '0' ? -1 : format[2] - '0';
        if (!level_enabled(mask, lvl < 0 ? -lvl : lvl)) {
            va_end(ap);
            return;
        }
        const char* prefix = lvl == -1  ? "Trace: "
                             : lvl == 0 ? "Error: "
                             : lvl == 1 ? "Warning: "
                             : lvl == 2 ? "Info: "
                             : lvl == 3 ? "Trace: "
                                        : "Debug: ";
        size_t n = cm_strlcpy(buf, prefix, sizeof buf);
        cm_vsnprintf(buf + n, sizeof buf - n, format + 4, ap);
    } else {
        if (!level_enabled(mask, 3)) {
            va_end(ap);
            return;
        }
        cm_vsnprintf(buf, sizeof buf, format, ap);
    }
    va_end(ap);
    LogPrintf("%s", buf);
}

void trace_ln(const char* text) { trace("%s", text ? text : ""); }

void EqualizeLogVars(int mask, int details, bool verbose) {
    LogPrintf("EqualizeLogVars: mask %d, details %d, verbose %s", mask, details, verbose ? "TRUE" : "FALSE");
    g.mask = mask;
    g.eq_mask = mask;
    g.details = details;
    if (verbose) g.verbose = true;
}

void LogSetAction(const char* action) {
    std::lock_guard<std::recursive_timed_mutex> lock(log_mutex());
    cm_copy_field(g.action, action ? action : "");
}

void LogSetSaveset(const char* name) {
    std::lock_guard<std::recursive_timed_mutex> lock(log_mutex());
    cm_log_saveset_tag(name, g.saveset, sizeof g.saveset);
}

void LogSetComMode() { g.com_mode = true; }

bool LogIsComMode() { return g.com_mode; }

const char* LogGetPath() { return g.fd >= 0 ? g.log_path : ""; }

void LogResetForTest() {
    std::lock_guard<std::recursive_timed_mutex> lock(log_mutex());
    close_fd();
    reset_state();
}
