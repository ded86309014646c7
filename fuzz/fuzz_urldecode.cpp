// URL decoding of texts from device names and search patterns, and the
// round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const size_t len = std::strlen(text.c_str());  // up to the first NUL, as a C caller would pass it
    for (int mode : {0, 1}) {
        char* dec = cm_url_decode(text.c_str(), mode);
        if (!dec) continue;
        if (std::strlen(dec) > len) abort();
        free(dec);

        char* enc = cm_url_encode(text.c_str(), size > 0 && data[0] & 1 ? "/:" : nullptr, mode);
        if (!enc) continue;
        char* back = cm_url_decode(enc, mode);
        if (back && std::strcmp(back, text.c_str()) != 0) abort();
        free(back);
        free(enc);
    }
    return 0;
}
