// VUDA global variables: "gv_" names in the registry, others in ".sgv" files,
// and the path-name helpers built on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/version.h"
#include "platform/platform.h"

namespace {

// Marker for "no value". Callers test only the first character for '?', so a stored value
// beginning with '?' also reads as unset.
constexpr const char* kUnset = "???";
// A read returns at most 255 characters, a write stores at most 510, and the joined lines of a
// file VUDA are kept to 511.
constexpr size_t kVudaValueMax = 255;  // what a read returns
constexpr size_t kVudaWriteMax = 510;  // what a write stores
constexpr size_t kVudaJoinMax = 511;   // joined lines of a file VUDA

// Combined with the pid, this keeps temporary file names distinct between concurrent writes.
std::atomic<unsigned> g_tmp_counter{0};

// A VUDA name becomes part of a key path or a file name, so it must be one
// plain component.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    return name != "." && name != "..";
}

bool is_registry_name(std::string_view name) { return name.substr(0, 3) == "gv_"; }

std::string registry_key(std::string_view name) { return std::string(KL_VUDA_KEY) + "\\" + std::string(name); }

// Path of a file VUDA; false when gv_rw_vuda is not set, since the file
// would otherwise land relative to the working directory.
bool file_path(std::string_view name, std::string* path) {
    // A directory value starting with '?' is the unset marker, so it counts as not set.
    char dir[1024];
    if (!plat_reg_get(registry_key("gv_rw_vuda").c_str(), "", dir, sizeof dir) || !dir[0] || dir[0] == '?')
        return false;
    *path = dir;
    if (path->back() != '/' && path->back() != '\\') *path += '/';
    *path += std::string(name) + ".sgv";
    return true;
}

void set_unset(char* buf) { cm_strlcpy(buf, kUnset, kVudaValueMax + 1); }

void read_value(std::string_view name, char* buf) {
    if (!valid_name(name)) {
        set_unset(buf);
        return;
    }
    std::string n(name);
    if (is_registry_name(name)) {
        char value[kVudaValueMax + 1];
        if (plat_reg_get(registry_key(name).c_str(), "", value, sizeof value))
            cm_strlcpy(buf, value, kVudaValueMax + 1);
        else
            set_unset(buf);
        return;
    }
    std::string path;
    char joined[kVudaJoinMax + 1];
    // A file VUDA is joined up to 511 characters and then cut to 255 for the caller.
    if (!file_path(name, &path) || !cm_read_vuda_file(path.c_str(), joined, sizeof joined)) {
        set_unset(buf);
        return;
    }
    cm_strlcpy(buf, joined, kVudaValueMax + 1);
}

bool write_file_atomic(const std::string& path, std::string_view value) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter++);
    // O_EXCL makes open fail if the temporary name already exists, instead of writing into another
    // writer's file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    bool ok = plat_write_all(fd, value.data(), value.size(), nullptr) == 0;
    // A value written before a crash must be there after it: the data, then
    // the rename, reach the disk before the write is reported done.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    // rename replaces the file in one step, so a reader sees either the old value or the new one.
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        plat_fsync_parent(path.c_str());
        return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

// Stores value; false when it cannot be stored.
bool write_value(std::string_view name, const char* value) {
    if (!valid_name(name)) return false;
    // The value is cut at 510 characters. The registry copy includes its terminator.
    std::string_view v(value, strnlen(value, kVudaWriteMax));
    if (is_registry_name(name)) {
        std::string data(v);
        return plat_reg_set(registry_key(name).c_str(), "", data.c_str(), data.size() + 1, true) == 1;
    }
    std::string path;
    return file_path(name, &path) && write_file_atomic(path, v);
}

// Deletes without a time check (the 'R' read-and-delete).
void remove_value(std::string_view name) {
    if (!valid_name(name)) return;
    if (is_registry_name(name)) {
        plat_reg_delete_key(registry_key(name).c_str());
        return;
    }
    std::string path;
    if (file_path(name, &path)) ::unlink(path.c_str());
}

// An empty part matches everything, so the pattern "*" matches every subkey.
bool contains(std::string_view hay, std::string_view part) { return part.empty() || hay.find(part) != hay.npos; }

// Without '*', the one key is deleted if it was last written at or before threshold. With '*', the
// text before and after it must each occur anywhere in the subkey name, in any order. For example,
// "gv_tmp*" matches "gv_tmp_1".
int delete_registry(std::string_view name, time_t threshold) {
    int count = 0;
    size_t star = name.find('*');
    if (star == std::string_view::npos) {
        std::string key = registry_key(name);
        time_t t;
        if (valid_name(name) && plat_reg_key_time(key.c_str(), &t) && t <= threshold &&
            plat_reg_delete_key(key.c_str()))
            ++count;
        return count;
    }
    std::string_view before = name.substr(0, star), after = name.substr(star + 1);
    char sub[256];
    for (int index = 0; plat_reg_enum_subkey(KL_VUDA_KEY, index, sub, sizeof sub);) {
        trace("RegEnumKeyEx got [%s]", sub);
        std::string key = registry_key(sub);
        time_t t;
        if (contains(sub, before) && contains(sub, after) && plat_reg_key_time(key.c_str(), &t) && t <= threshold &&
            plat_reg_delete_key(key.c_str())) {
            trace("RegDeleteKey %s %s", KL_VUDA_KEY, sub);
            ++count;
            continue;  // the next key now has this index
        }
        trace("Skip RegDeleteKey %s %s", KL_VUDA_KEY, sub);
        // The index advances only past a kept key.
        ++index;
    }
    return count;
}

// A file VUDA is deleted regardless of its age. For registry names, buf holds the number of days
// on entry and the result text on exit. For example, "7" deletes keys written at or before now
// minus 604800 seconds. "0" or a non-number gives now, which deletes every match.
void delete_op(std::string_view name, char* buf) {
    if (!is_registry_name(name)) {
        std::string path;
        int n = valid_name(name) && file_path(name, &path) && ::unlink(path.c_str()) == 0 ? 1 : 0;
        cm_snprintf(buf, kVudaWriteMax + 1, "%d GLBVs deleted", n);
        return;
    }
    long days = std::strtol(buf, nullptr, 10);
    // The fine clock: time() runs up to a tick behind the timestamps the file
    // system gives a key, so a key written a moment ago would look newer
    // than "now" and outlive its deletion.
    struct timespec fine;
    ::clock_gettime(CLOCK_REALTIME, &fine);
    const time_t now = fine.tv_sec;
    time_t threshold = now;
    if (days != 0) {
        long long back = static_cast<long long>(days) * 24 * 3600;
        threshold = static_cast<time_t>(static_cast<long long>(now) - back);
        struct tm tmv;
        char when[32] = "";
        if (localtime_r(&threshold, &tmv)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
        trace("%l* Delete since %ld days - %s", days, when);
    }
    int count = delete_registry(name, threshold);
    cm_snprintf(buf, kVudaWriteMax + 1, "%d GLBVs deleted", count);
    trace("return [%s]", buf);
}

}  // namespace

int cm_read_vuda_file(const char* path, char* out, size_t size) {
    cm_strlcpy(out, kUnset, size);
    PlatFile f(std::fopen(path, "re"));
    if (!f) return 0;
    std::string joined;
    char line[kVudaWriteMax + 1];
    bool cut = false;
    while (!cut && std::fgets(line, sizeof line, f.get())) {
        size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = '\0';
        if (n && line[n - 1] == '\r') line[--n] = '\0';
        joined.append(line, n);
        if (joined.size() >= kVudaJoinMax) {
            joined.resize(kVudaJoinMax);
            joined.back() = '>';
            cut = true;
        }
    }
    if (joined.empty()) return 0;
    cm_strlcpy(out, joined, size);
    return 1;
}

// buf needs 511 bytes, since 'd' and unknown ops write up to that. 'w' returns a static copy
// shared by all calls. A null buf or a failed write returns the shared marker, which must not be
// written to. 'R' removes the value only when the read found one.
char* vuda(char op, const char* name, char* buf) {
    static char written[kVudaWriteMax + 1];
    if (!buf) return const_cast<char*>(kUnset);
    std::string_view n(name ? name : "");
    switch (op) {
        case 'r':
            if (n == "MyVersion")
                cm_snprintf(buf, kVudaValueMax + 1, "kl_common %s build %s", kl_release_name, kl_build_id);
            else
                read_value(n, buf);
            return buf;
        case 'R':
            read_value(n, buf);
            if (buf[0] != '?') remove_value(n);
            return buf;
        case 'w':
            if (!write_value(n, buf)) return const_cast<char*>(kUnset);
            cm_strlcpy(written, buf, sizeof written);
            return written;
        case 'd':
            delete_op(n, buf);
            return buf;
        default:
            cm_snprintf(buf, kVudaWriteMax + 1, "??? invalid service %c", op);
            return buf;
    }
}

// The result lives in one static buffer and is overwritten by the next call.
const char* read_vuda(const char* name) {
    static char value[kVudaWriteMax + 1];
    return vuda('r', name, value);
}

const char* read_vuda_default(const char* name, const char* def) {
    const char* v = read_vuda(name);
    return v[0] == '?' ? def : v;
}

long i_read_vuda_default_long(const char* name, long def) {
    const char* v = read_vuda(name);
    if (v[0] == '?') {
        LogPrintf("%l3 read_vuda_default_long: VUDA [%s] is not set -> use default %ld", name ? name : "", def);
        return def;
    }
    long n = std::strtol(v, nullptr, 10);
    LogPrintf("%l3 read_vuda_default_long: VUDA variable [%s] has the value %ld", name ? name : "", n);
    return n;
}

bool b_is_vuda_set(const char* name) {
    char c = read_vuda(name)[0];
    return c == 'y' || c == 'Y' || c == '1';
}

// A name without "gv_" is first looked up as "<fallback>_<name>", then as fallback, then def is
// used. For example, "port" with fallback "SRV" tries "SRV_port", then "SRV". A "gv_" name tries
// itself, then fallback.
const char* read_2_vuda_default(const char* name, const char* fallback, const char* def) {
    std::string n(name ? name : "");
    const char* v;
    if (!is_registry_name(n)) {
        std::string joined = std::string(fallback ? fallback : "") + "_" + n;
        v = read_vuda(joined.c_str());
    } else {
        v = read_vuda(n.c_str());
    }
    if (v[0] != '?') return v;
    v = read_vuda(fallback);
    return v[0] != '?' ? v : def;
}

// Turns "NAME:rest" or ":NAME:rest" into the value of NAME followed by rest. For example,
// "gv_ro:bin/x" with gv_ro "/opt/kl/" becomes "/opt/kl/bin/x". On an unset name or a result that
// does not fit, text is unchanged and the result is 0.
int resolve_vuda(char* text, size_t size) {
    if (!text || size == 0) return 0;
    std::string_view t(text, strnlen(text, size));
    if (!t.empty() && t.front() == ':') t.remove_prefix(1);
    size_t colon = t.find(':');
    std::string name(t.substr(0, colon));
    std::string rest = colon == std::string_view::npos ? std::string() : std::string(t.substr(colon + 1));
    const char* v = read_vuda(name.c_str());
    if (v[0] == '?') return 0;
    std::string result = std::string(v) + rest;
    // A cut text would name another path; keep the original instead.
    if (result.size() >= size) {
        LogPrintf("%l0 resolve_vuda: [%s] resolves to %lu characters, more than %lu", text,
                  static_cast<unsigned long>(result.size()), static_cast<unsigned long>(size - 1));
        return 0;
    }
    cm_strlcpy(text, result, size);
    return 1;
}

// True for any path stat accepts, directories included.
bool file_exist(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0;
}
