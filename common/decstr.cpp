/*
 * Decimal texts are read into 128-bit integers by cm_dec_parse, combined with plain integer
 * arithmetic, and written back by format. A bad operand is passed to format as kLimit, so it shows
 * up just like a result of 23 or more digits: out is "0" and the return is 0. Only cm_dec_cmp
 * ignores parse failures.
 */
#include "common/decstr.h"

#include <cstring>

namespace {
constexpr __int128 kLimit = [] {
    __int128 v = 1;
    for (size_t i = 0; i < DECSTR_DIGITS; ++i) v *= 10;
    return v;
}();

// Digits come out lowest first into tmp and are copied back reversed: -305 gives tmp "503", then
// out "-305".
int format(char* out, __int128 v) {
    if (v >= kLimit || v <= -kLimit) {
        std::strcpy(out, "0");
        return 0;
    }
    char tmp[DECSTR_SIZE];
    size_t n = 0;
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    do {
        tmp[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u);
    size_t o = 0;
    if (neg) out[o++] = '-';
    while (n) out[o++] = tmp[--n];
    out[o] = '\0';
    return 1;
}
}  // namespace

int cm_dec_parse(const char* a, __int128* out) {
    if (!a) return 0;
    bool neg = false;
    if (*a == '-') {
        neg = true;
        ++a;
    }
    size_t n = 0;
    __int128 v = 0;
    for (; a[n]; ++n) {
        // The length check comes before the digit is added, so at most 22 digits are taken and v
        // stays below 10^22. "", "-" and a '+' sign all fail.
        if (a[n] < '0' || a[n] > '9' || n >= DECSTR_DIGITS) return 0;
        v = v * 10 + (a[n] - '0');
    }
    if (n == 0) return 0;
    *out = neg ? -v : v;
    return 1;
}

int cm_dec_add(char* out, const char* a, const char* b) {
    __int128 x, y;
    if (!cm_dec_parse(a, &x) || !cm_dec_parse(b, &y)) return format(out, kLimit);
    return format(out, x + y);
}

int cm_dec_add_u64(char* out, const char* a, uint64_t b) {
    __int128 x;
    if (!cm_dec_parse(a, &x)) return format(out, kLimit);
    return format(out, x + static_cast<__int128>(b));
}

int cm_dec_sub(char* out, const char* a, const char* b) {
    __int128 x, y;
    if (!cm_dec_parse(a, &x) || !cm_dec_parse(b, &y)) return format(out, kLimit);
    return format(out, x - y);
}

int cm_dec_cmp(const char* a, const char* b) {
    __int128 x = 0, y = 0;
    cm_dec_parse(a, &x);
    cm_dec_parse(b, &y);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int cm_dec_div(char* out, const char* a, uint64_t divisor, uint64_t* rem) {
    __int128 x;
    if (divisor == 0 || !cm_dec_parse(a, &x)) return format(out, kLimit);
    __int128 d = static_cast<__int128>(divisor);
    if (rem) {
        // The remainder takes the sign of x: x = -7 with divisor 2 gives quotient -3, r = -1 and
        // *rem = 1.
        __int128 r = x % d;
        *rem = static_cast<uint64_t>(r < 0 ? -r : r);
    }
    return format(out, x / d);
}

// Any uint64_t has at most 20 digits, so this always returns 1.
int cm_dec_from_u64(char* out, uint64_t v) { return format(out, static_cast<__int128>(v)); }
