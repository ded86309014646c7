// Client-given saveset names and ini values through the log's name rules:
// saveset tag, closing and numbered names, family base and membership,
// level settings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/bounded.h"
#include "common/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Fields separated by NUL: saveset name, action, log path, Log_Levels.
    std::string fields[4];
    size_t f = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (++f == 4) break;
            continue;
        }
        fields[f].push_back(static_cast<char>(data[i]));
    }
    char tag[255];
    cm_log_saveset_tag(fields[0].c_str(), tag, sizeof tag);
    if (std::strlen(tag) > 254 || std::strstr(tag, "/") || std::strchr(tag, '\\')) __builtin_trap();

    char action[17];
    cm_copy_field(action, fields[1]);

    const char* path = fields[2].empty() ? "/var/log/vuza_ftp_4711.log" : fields[2].c_str();
    char closing[1024];
    bool com = size > 0 && (data[0] & 1);
    if (cm_log_closing_name(path, com, action, tag, closing, sizeof closing)) {
        char numbered[1100];
        unsigned n = size > 1 ? data[1] * 257u : 1u;
        if (!cm_log_numbered_name(closing, n, numbered, sizeof numbered)) __builtin_trap();
    }
    // Small buffers must cut cleanly, never overrun.
    char small[12];
    cm_log_closing_name(path, com, action, tag, small, sizeof small);
    if (std::strlen(small) >= sizeof small) __builtin_trap();

    char base[255];
    cm_log_family_base(tag, base, sizeof base);
    if (std::strlen(base) >= sizeof base) __builtin_trap();

    // With the service's own log path every name fits into one file-name
    // component, numbered or not, and a log of a family is a member of it.
    const char* own = "/var/log/vuza_ftp_4294967295.log";
    if (!std::strchr(action, '/') && cm_log_closing_name(own, com, action, tag, closing, sizeof closing)) {
        char numbered[1100];
        if (!cm_log_numbered_name(closing, 4294967295u, numbered, sizeof numbered)) __builtin_trap();
        const char* file = std::strrchr(numbered, '/') + 1;
        if (std::strlen(file) > 255) __builtin_trap();
        char key[255];
        if (cm_log_family_key(own, com, action, tag, key, sizeof key)) {
            std::string prefix = std::string("vuza_ftp") + (com ? "_com_" : "_") + action + "_";
            if (!cm_log_family_member(std::strrchr(closing, '/') + 1, prefix.c_str(), key, ".log")) __builtin_trap();
        }
    }

    int32_t mask = cm_log_parse_levels(fields[3].c_str());
    if (mask != -1 && !(mask & 1)) __builtin_trap();  // errors are always wanted
    return 0;
}
