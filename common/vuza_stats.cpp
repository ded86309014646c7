/*
 * Builds the owner line shown to a second service from the owner's configuration path, listen port
 * and pid.
 */
#include "common/vuza_stats.h"

#include <string>

#include "common/bounded.h"

void vuza_describe_owner(VUZA_SHARED_HEADER* hdr, char* out, size_t out_size) {
    const char* field = vuza_owner_config(hdr);
    std::string config(field, strnlen(field, VUZA_OWNER_CONFIG_SIZE));
    size_t slash = config.rfind('/');
    // /a/b.conf gives /a, b.conf gives ., /b.conf gives /, an empty field gives unknown.
    std::string dir = config.empty()               ? "unknown"
                      : slash == std::string::npos ? "."
                      : slash == 0                 ? "/"
                                                   : config.substr(0, slash);
    cm_snprintf(out, out_size, "state directory %s, port %d, pid %d", dir.c_str(), hdr->listen_port, hdr->service_pid);
}
