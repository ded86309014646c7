// Error numbers to texts: Windows Sockets numbers (10000 and up), 0, and the
// system's errno texts, in the one form the whole program logs and replies.
#include <climits>
#include <cstring>

#include "common/bounded.h"
#include "common/log.h"
#include "platform/platform.h"

namespace {
// " (0x%x,%d)" needs at least this much room besides the text.
constexpr size_t kCodeSuffixRoom = 14;
constexpr const char* kTooLong = "STP: Error Message too long.";
}  // namespace

const char* GetErrorText(char* buf, size_t size, int code) {
    // Per thread, so that two threads asking without a buffer never share one.
    thread_local char local[512];
    if (!buf) {
        buf = local;
        size = sizeof local;
        LogPrintf("GetErrorText:: Use local buffer [%s]", local);
    }

    // Every source text ends in two characters that are dropped: the blanks of
    // the WINSOCK and NO ERROR forms, and the two blanks that stand for the
    // line break of a system message.
    char text[512];
    if (code >= 10000) {
        cm_snprintf(text, sizeof text, "WINSOCK: %s  ", plat_wsa_text(code));
    } else if (code == 0) {
        cm_strlcpy(text, "NO ERROR:  ", sizeof text);
    } else {
        char sys[256];
        cm_snprintf(text, sizeof text, "%s  ", plat_strerror(code, sys, sizeof sys));
    }
    size_t len = std::strlen(text);
    len = len >= 2 ? len - 2 : 0;
    text[len] = '\0';

    // The rule's room, or more when the code needs it: " (0x2746,10054)"
    // alone takes 15 characters and the terminator, so a text that fits the
    // rule could still lose its code.
    char suffix[48];
    size_t suffix_len = cm_snprintf(suffix, sizeof suffix, " (0x%x,%d)", static_cast<unsigned>(code), code);
    size_t needed = len + kCodeSuffixRoom;
    if (needed < len + suffix_len + 1) needed = len + suffix_len + 1;
    if (len == 0 || size < needed) {
        LogPrintf("GetErrorText:: Buffer size too small %d < %d", size > INT_MAX ? INT_MAX : static_cast<int>(size),
                  static_cast<int>(needed));
        return kTooLong;
    }
    cm_snprintf(buf, size, "%s%s", text, suffix);
    LogPrintf(code != 0 ? "%l4 GetErrorText:: got [%s]" : "%l6 GetErrorText:: got [%s]", buf);
    return buf;
}
