/*
 * Resolves a named wait's duration from environment overrides and sleeps it, resuming after
 * signals.
 */
#include "common/timing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {
bool read_long(const char* env, long* out) {
    const char* v = std::getenv(env);
    if (!v || !*v) return false;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    // Trailing text, an overflow or a negative value rejects the variable, as if it were unset.
    if (errno || *end || n < 0) return false;
    *out = n;
    return true;
}
}  // namespace

long cm_wait_ms(const char* name, long production_ms) {
    std::string env = "KL_WAIT_";
    for (const char* p = name; *p; ++p) env += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    env += "_MS";
    long v;
    if (read_long(env.c_str(), &v)) return v;
    // A percentage with truncation: 2,000 ms at scale 50 gives 1,000.
    if (read_long("KL_WAIT_SCALE", &v)) return production_ms * v / 100;
    return production_ms;
}

void cm_wait(const char* name, long production_ms) {
    long ms = cm_wait_ms(name, production_ms);
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in ts, so each retry sleeps only the rest.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}
