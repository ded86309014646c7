// CWD arguments of the media-server and data-store forms, transfer
// arguments whose label is looked up, and LIST arguments, as a client sends
// them: any bytes, any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "worker/media_dispatch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The command line reader hands over NUL-terminated text.
    const std::string arg(reinterpret_cast<const char*>(data), size);
    const char* text = arg.c_str();
    char err[256];

    VuzaKmsSelection sel;
    if (vuza_parse_kms_selection(text, &sel, err, sizeof err) == 0) {
        if (sel.block_size == 0 || sel.block_size > 512 * 1024 || sel.block_size % 1024 != 0) abort();
        if (strnlen(sel.device, sizeof sel.device) == sizeof sel.device) abort();
        if (sel.device_given != (sel.prefix[0] != '\0')) abort();
    }
    for (bool kms_form : {true, false}) {
        char name[512], prefix[64];
        if (vuza_parse_data_store_name(text, kms_form, name, sizeof name, prefix, sizeof prefix, err, sizeof err) ==
            0) {
            if (!name[0] || std::strchr(name, '/') == name) abort();
            if (std::strcmp(name, "..") == 0) abort();
        }
        // A small name buffer: refused, never overrun.
        char small[8];
        vuza_parse_data_store_name(text, kms_form, small, sizeof small, nullptr, 0, err, sizeof err);
    }
    char label[16];
    for (bool com : {false, true}) {
        vuza_transfer_label(text, com, 3, label, sizeof label);
        vuza_transfer_label(text, com, 4, label, sizeof label);
    }
    return 0;
}
