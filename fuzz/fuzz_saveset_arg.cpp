// The saveset-list argument of LIST: the form test and the parse of its six
// fields. Any text must end in a parsed argument or a refusal with its
// message, never a read past a buffer, and what is accepted must hold
// together (a plain name, digits where numbers are wanted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "media/listing.h"
#include "media/restore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)IsSavesetSpec(text.c_str());
    SavesetArg s;
    char msg[1024];
    std::memset(msg, 'x', sizeof msg);
    const int r = vuza_parse_saveset_arg(text.c_str(), &s, msg, sizeof msg);
    if (r == 0) {
        if (!s.name[0] || std::strchr(s.name, '/') || std::strchr(s.name, '\\')) abort();
        if (std::strspn(s.offset, "0123456789") != std::strlen(s.offset) || !s.offset[0]) abort();
        if (s.interp < RESTO_INTERP_MTF || s.interp > RESTO_INTERP_PLAIN) abort();
    } else if (!msg[0] || strnlen(msg, sizeof msg) == sizeof msg) {
        abort();  // a refusal always says why, within the message text
    }
    return 0;
}
