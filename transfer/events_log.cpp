/*
 * Formats a printf-style message into a local buffer and logs it through LogPrintf at level 6.
 */
#include "transfer/events_log.h"

#include <cstdarg>

#include "common/bounded.h"
#include "common/log.h"

void events_log6(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogPrintf("%l6 %s", text);
}
