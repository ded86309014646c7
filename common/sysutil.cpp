// Disk usage, size texts and URL coding of the common runtime.
#include "common/sysutil.h"

#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "platform/platform.h"

// ------------------------------------------------------------ disk usage

namespace {

// Steps shared by both forms: query the volume of `path` and compute the
// used share. The outputs are already 0.
int disk_usage_of_volume(const char* path, int64_t* free_bytes, int64_t* used_bytes) {
    // plat_fs_space reports failure as a nonzero code, which only feeds the log text; the caller
    // always gets -1 then, with both outputs still 0.
    PlatSpace space;
    if (int err = plat_fs_space(path, &space)) {
        char etext[256];
        LogPrintf("%l0 GetDiskUsage: GetDiskFreeSpaceEx(%s) returned %s", path, GetErrorText(etext, sizeof etext, err));
        return -1;
    }
    // Free is what this process may still write: the blocks kept back for the
    // super-user are not free to a service account.
    const int64_t total = space.total;
    const int64_t avail = space.avail;
    if (free_bytes) *free_bytes = avail;
    if (used_bytes) *used_bytes = total - avail;
    LogPrintf("GetDiskUsage: GetDiskFreeSpaceEx(%s) return llFreeBytes %lld", path, static_cast<long long>(avail));
    // Used bytes are divided by a truncated hundredth of the total: total 1000 and avail 250 give
    // hundredth 10 and 750 / 10 = 75. A volume under 100 bytes gives hundredth 0, so -1 is
    // returned instead of dividing, though the outputs are already set.
    const int64_t hundredth = total / 100;
    if (hundredth == 0) return -1;
    return static_cast<int>((total - avail) / hundredth);
}

// Every early return of the public forms then leaves 0 in both outputs; null pointers are skipped.
void clear_outputs(int64_t* free_bytes, int64_t* used_bytes) {
    if (free_bytes) *free_bytes = 0;
    if (used_bytes) *used_bytes = 0;
}

}  // namespace

int i_GetDiskUsage(const char* path, int64_t* free_bytes, int64_t* used_bytes) {
    clear_outputs(free_bytes, used_bytes);
    if (!path) return -EINVAL;
    char copy[PATH_MAX];
    const size_t len = strlen(path);
    // A bare drive spec such as "C:" is tested as its root "C:/"; the local copy is needed because
    // the caller's text is const and may be trimmed below.
    if (len == 2 && path[1] == ':') {
        cm_snprintf(copy, sizeof copy, "%c:/", path[0]);
    } else {
        // A path that cannot fit the PATH_MAX copy is refused, and the log shows only its first 64
        // characters.
        if (len >= sizeof copy) {
            LogPrintf("%l0 GetDiskUsage: stat(%.64s...) returned %s", path, "File name too long");
            return -ENAMETOOLONG;
        }
        cm_strlcpy(copy, path, sizeof copy);
        // One trailing separator is dropped only past 3 characters, so roots like "/" or "C:/"
        // keep theirs while "/data/" is tested as "/data".
        if (len > 3 && (copy[len - 1] == '/' || copy[len - 1] == '\\')) copy[len - 1] = '\0';
    }
    struct stat st;
    // errno is saved at once, before GetErrorText and LogPrintf run; its negation lets callers
    // tell a missing path (-ENOENT) from the -1 of a failed volume query.
    if (stat(copy, &st) != 0) {
        const int err = errno;
        char etext[256];
        LogPrintf("%l0 GetDiskUsage: stat(%s) returned %s", copy, GetErrorText(etext, sizeof etext, err));
        return -err;
    }
    // The volume is queried with the caller's path, not the trimmed copy.
    return disk_usage_of_volume(path, free_bytes, used_bytes);
}

int i_GetDiskUsageNoPosix(const char* path, int64_t* free_bytes, int64_t* used_bytes) {
    clear_outputs(free_bytes, used_bytes);
    // There is no stat here, so a missing path only fails inside plat_fs_space and yields -1.
    if (!path) return -1;
    return disk_usage_of_volume(path, free_bytes, used_bytes);
}

// ------------------------------------------------------------ size texts

namespace {

struct SizeUnit {
    double size;
    const char* name;
};

// Units are tried largest first and the first one the value strictly exceeds wins: 1500 prints "
// 1.5 KB", while exactly 1000 exceeds none and prints "  1000 B".
char* human_readable(double bytes, char* buf, size_t size, const SizeUnit (&units)[5]) {
    // A null or zero-sized buffer is returned untouched.
    if (!buf || size == 0) return buf;
    for (const SizeUnit& u : units) {
        if (bytes > u.size) {
            cm_snprintf(buf, size, "% 6.1f %s", bytes / u.size, u.name);
            return buf;
        }
    }
    cm_snprintf(buf, size, "% 6.0f B", bytes);
    return buf;
}

constexpr SizeUnit kDecimalUnits[5] = {
    {1e15, "PB"}, {1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"},
};
// Powers of 1024, from 2^50 for PiB down to 2^10 for KiB.
constexpr SizeUnit kBinaryUnits[5] = {
    {1125899906842624.0, "PiB"}, {1099511627776.0, "TiB"}, {1073741824.0, "GiB"}, {1048576.0, "MiB"}, {1024.0, "KiB"},
};

}  // namespace

char* szHumanReadable(double bytes, char* buf, size_t size) { return human_readable(bytes, buf, size, kDecimalUnits); }

char* szHumanReadable1024(double bytes, char* buf, size_t size) {
    return human_readable(bytes, buf, size, kBinaryUnits);
}

// ------------------------------------------------------------ URL coding

char* cm_url_encode(const char* text, const char* safe, int mode) {
    if (!text) text = "";
    const size_t len = strlen(text);
    // At worst each byte becomes three characters plus the terminator; this check keeps len * 3 +
    // 1 from overflowing and returns null as a failed malloc would.
    if (len > (SIZE_MAX - 1) / 3) return nullptr;
    char* out = static_cast<char*>(malloc(len * 3 + 1));
    if (!out) return nullptr;
    static const char kHex[] = "0123456789abcdef";
    const bool have_safe = safe && *safe;
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Characters in `safe` are tested before the blank rule, so a safe set holding ' ' keeps
        // blanks as they are; escaping writes the high then the low nibble, so byte 0xE9 gives
        // "%e9".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            *o++ = static_cast<char>(c);
        } else if (have_safe && strchr(safe, c)) {
            *o++ = static_cast<char>(c);
        } else if (c == '-' || c == '_' || c == '.' || c == '~') {
            *o++ = static_cast<char>(c);
        } else if (c == ' ' && mode != 1) {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 15];
        }
    }
    *o = '\0';
    return out;
}

namespace {
// Decimal digits count as themselves, any other character through its
// lower-case code minus 87 ('a' gives 10); nothing is validated.
int nibble(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return tolower(c) - 87;
}
}  // namespace

char* cm_url_decode(const char* text, int mode) {
    if (!text) text = "";
    const size_t len = strlen(text);
    // No input sequence grows when decoded, so len + 1 bytes always suffice.
    char* out = static_cast<char*>(malloc(len + 1));
    if (!out) return nullptr;
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == '%') {
            // rest counts the characters after the '%': "%41" has rest 2 and yields byte 0x41,
            // while a final "%4" has rest 1 and yields "4".
            const size_t rest = len - i - 1;
            if (rest >= 2) {
                // Masking keeps unchecked digits within one byte: "%zz" gives 35 * 16 + 35 = 595,
                // stored as 595 & 255 = 83.
                const int v = nibble(static_cast<unsigned char>(text[i + 1])) * 16 +
                              nibble(static_cast<unsigned char>(text[i + 2]));
                *o++ = static_cast<char>(static_cast<unsigned char>(v & 0xff));
                i += 2;
            } else if (rest == 1) {
                *o++ = text[i + 1];
                i += 1;
            }
            // rest == 0: a trailing '%' is dropped.
        } else if (c == '+' && mode != 1) {
            *o++ = ' ';
        } else {
            *o++ = c;
        }
    }
    *o = '\0';
    return out;
}
