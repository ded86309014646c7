// The one failure helper: error text, level-0 log line, -1.
#include <cstdarg>

#include "common/bounded.h"
#include "common/log.h"

int cm_fail(char* errbuf, size_t errbuf_size, const char* where, const char* fmt, ...) {
    char text[2048];  // longer texts are cut in the log; errbuf gets its own cut below
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (where && *where)
        LogPrintf("%l0 %s: %s", where, text);
    else
        LogPrintf("%l0 %s", text);
    cm_set_error(errbuf, errbuf_size, "%s", text);
    return -1;
}
