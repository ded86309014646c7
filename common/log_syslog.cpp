// Event-log entries and the bridge that lets library callbacks log.
#include "common/log.h"

#include <cstdio>

#include "common/bounded.h"
#include "platform/platform.h"

namespace {
// Source name under which every entry is filed.
constexpr const char* kEventSource = "Vurezarud";
// Entry texts are cut to this many characters; the buffer below holds one more for the terminator.
constexpr size_t kEventTextMax = 511;
}  // namespace

// Maps the level to the platform's event type (0, 1 or 2); the category is never used.
void cm_syslog(int level, int category, uint32_t event_id, const char* text) {
    (void)category;
    int type;
    switch (level) {
        case 0:
            type = 0;
            break;  // information
        case 1:
            type = 1;
            break;  // warning
        case 2:
        case 3:
            type = 2;
            break;  // error
        default:
            // An unknown level is still filed, as an error, after this line on standard error.
            std::fprintf(stderr, "FATAL: unexpected state: %d\n", level);
            type = 2;
            break;
    }
    char cut[kEventTextMax + 1];
    // A null text gives an empty entry.
    cm_strlcpy(cut, text ? text : "", sizeof cut);
    plat_event_report(kEventSource, type, event_id, cut);
}

// The text always goes in as a "%s" argument, so '%' in it is printed, not read as a conversion.
void cm_log_bridge(int kind, const char* text) {
    const char* t = text ? text : "";
    switch (kind) {
        case -1:
            LogPrintf("%l5 %s", t);
            break;
        case 0:
            LogPrintf("%l4 %s", t);
            break;
        case 1:
            LogPrintf("%l0 %s", t);
            break;
        case 2:
            LogPrintf("%l1 %s", t);
            break;
        // No level: the empty prefix still stands before the blank.
        default:
            LogPrintf(" %s", t);
            break;
    }
}
