// Per-connection settings of the VUZA_Thread section and the compression
// level of VUZA_Server.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "transfer/engine.h"
#include "worker/worker.h"

namespace {

// Scale for MAX_OBJECT_SIZE and MIN_FREE, whose settings are given in GiB: one unit is 1073741824
// bytes.
constexpr int64_t kGiB = int64_t{1} << 30;

// Decimal conversion that stops at the first non-digit, like atol, but
// without overflow: large values saturate.
long long to_number(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    // Only a leading '-' makes the value negative; a '+' is consumed and ignored. A second sign
    // stops the digit loop at once, so "--5" gives 0.
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The guard ensures that v * 10 + 9 still fits. It saturates a few values early: any value
        // above 922337203685477579 that has another digit becomes LLONG_MAX.
        if (v > (LLONG_MAX - 9) / 10) {
            v = LLONG_MAX;
            break;
        }
        v = v * 10 + (*p - '0');
    }
    // A saturated negative input gives -LLONG_MAX, never LLONG_MIN; to_int then turns it into
    // INT_MIN.
    return neg ? -v : v;
}

// Clamps to the int range, so "99999999999" reads as INT_MAX instead of wrapping.
int to_int(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// Every key is read from the VUZA_Thread section through a 512-byte buffer, so a value is cut to
// that buffer first and then to `size`.
void read_text(const char* ini, const char* key, const char* def, char* out, size_t size) {
    char buf[512];
    cm_profile_string(ini, "VUZA_Thread", key, def, buf, sizeof buf);
    cm_strlcpy(out, buf, size);
}

// Text that does not start with a number reads as 0 ("abc" gives 0), and trailing junk is ignored
// ("12x" gives 12).
int read_int(const char* ini, const char* key, const char* def) {
    char buf[512];
    read_text(ini, key, def, buf, sizeof buf);
    return to_int(to_number(buf));
}

// Logs every outcome, including accepted values. For example, UPDATE_THROUGHPUT=1 is logged as
// below the minimum and becomes 2.
int clamp_logged(const char* key, int v, int lo, int hi) {
    if (v < lo) {
        LogPrintf("%l1 ini_read_thread_values: %s=%d is less than minimal value %d so set to minimal value!", key, v,
                  lo);
        return lo;
    }
    if (v > hi) {
        LogPrintf("%l1 ini_read_thread_values: %s=%d is greater than maximal value %d so set to maximal value!", key, v,
                  hi);
        return hi;
    }
    LogPrintf("ini_read_thread_values: Got %s=%d", key, v);
    return v;
}

// Callers pass only v > 0. Anything above INT64_MAX / kGiB (8589934591) would overflow the
// multiplication, so it saturates to INT64_MAX.
int64_t gib_bytes(long long v) {
    if (v > INT64_MAX / kGiB) return INT64_MAX;
    return static_cast<int64_t>(v) * kGiB;
}

}  // namespace

void ini_read_thread_values_from(const char* ini, VUZA_THREAD_INFO* rec) {
    char buf[512];

    // Unlike the clamped keys, an out-of-range VUZA_BUFSIZE falls back to 64 instead of to the
    // nearest bound, so 600 becomes 64 and not 512.
    int bufsize = read_int(ini, "VUZA_BUFSIZE", "64");
    // A negative size would be as unusable as 0.
    if (bufsize <= 0 || bufsize > 512) {
        LogPrintf("%l1 ini_read_thread_values: VUZA_BUFSIZE=%d is out of range so set to default 64", bufsize);
        bufsize = 64;
    }
    rec->vuza_bufsize = bufsize;

    rec->update_throughput = clamp_logged("UPDATE_THROUGHPUT", read_int(ini, "UPDATE_THROUGHPUT", "30"), 2, 900);
    rec->inactive_timeout = clamp_logged("INACTIVE_TIMEOUT", read_int(ini, "INACTIVE_TIMEOUT", "300"), 10, 7200);

    read_text(ini, "AUTH_USERS", "vuza", rec->auth_users, sizeof rec->auth_users);

    int data_timeout = read_int(ini, "DATA_TIMEOUT", "900");
    // Only non-negative values are clamped. A negative DATA_TIMEOUT such as -1 is stored
    // unchanged, while 5 is raised to 10.
    if (data_timeout >= 0) data_timeout = clamp_logged("DATA_TIMEOUT", data_timeout, 10, 65535);
    rec->data_timeout = data_timeout;

    read_text(ini, "KEEP_ALIVE", "FALSE", buf, sizeof buf);
    // The match is exact and case-sensitive: "true" or "Yes" gives 0.
    rec->keep_alive = std::strcmp(buf, "TRUE") == 0 ? 1 : 0;
    read_text(ini, "VUZA_ACCEPT", "FALSE", buf, sizeof buf);
    rec->vuza_accept = std::strcmp(buf, "TRUE") == 0 ? 1 : 0;

    read_text(ini, "VUZA_ID", "", buf, sizeof buf);
    // The copy into vuza_id is bounded at 64 bytes, whatever the text read.
    cm_strlcpy(rec->vuza_id, buf, 64);

    // The field is zeroed first so that every byte after the copied text is zero, since the copy
    // bound of 7 can be smaller than the field.
    std::memset(rec->vuza_user, 0, sizeof rec->vuza_user);
    read_text(ini, "VUZA_USER", "SYSTEM", buf, sizeof buf);
    cm_strlcpy(rec->vuza_user, buf, 7);

    read_text(ini, "MAX_OBJECT_SIZE", "255", buf, sizeof buf);
    long long max_obj = to_number(buf);
    // A positive value is GiB: 255 gives 273804165120 bytes. A value of 0 stays 0, and any
    // negative value gives -1.
    rec->max_object_size = max_obj > 0 ? gib_bytes(max_obj) : (max_obj == 0 ? 0 : -1);

    // Durability of file STORs against speed; see the shipped configuration.
    read_text(ini, "SYNC_ON_CLOSE", "TRUE", buf, sizeof buf);
    // The setting is case-insensitive and on unless it reads exactly "false" in some case; an
    // empty value also turns it on.
    vuza_set_sync_on_close(strcasecmp(buf, "FALSE") != 0);
    LogPrintf("ini_read_thread_values: Got SYNC_ON_CLOSE=%s", vuza_sync_on_close() ? "TRUE" : "FALSE");

    read_text(ini, "MIN_FREE", "1", buf, sizeof buf);
    long long min_free = to_number(buf);
    // Zero, negative or non-numeric text falls back to 1 GiB, the same as the default.
    rec->min_free = min_free > 0 ? gib_bytes(min_free) : kGiB;
}

void ini_read_thread_values(VUZA_THREAD_INFO* rec) {
    char ini[1024];
    cm_vuza_ini_path(ini, sizeof ini);
    ini_read_thread_values_from(ini, rec);
}

// The level is cached in a static on the first call, so later edits of the file are not seen. Only
// the first character is kept: "9" gives '9', "12" gives '1', and an empty value gives '0'.
char vuza_compress_level() {
    static char level = 0;
    if (!level) {
        char ini[1024];
        char buf[512];
        cm_vuza_ini_path(ini, sizeof ini);
        cm_profile_string(ini, "VUZA_Server", "Compresslevel", "0", buf, sizeof buf);
        level = buf[0] ? buf[0] : '0';
    }
    return level;
}
