// PORT and EPRT arguments as a client sends them: any bytes, any length.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "transfer/dataconn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The command line reader hands over NUL-terminated text.
    std::string arg(reinterpret_cast<const char*>(data), size);
    const char* text = arg.c_str();

    char ip[64];
    char err[256];
    unsigned char bytes[2];
    uint16_t port = 0;
    if (GetIpAndPort(text, ip, sizeof ip, bytes, &port, err, sizeof err) == 0) {
        if (port == 0 || port != bytes[0] * 256 + bytes[1]) abort();
    }
    // A small output buffer: the copy must be cut, never overrun.
    char small_ip[8];
    GetIpAndPortEPRT(text, small_ip, sizeof small_ip, &port, err, sizeof err);

    for (int family : {AF_INET, AF_INET6}) {
        for (bool v6off : {false, true}) {
            DataAddress a;
            if (vuza_parse_data_address(text, family, v6off, &a, err, sizeof err) != 0) continue;
            const int f = a.addr.ss_family;
            if (f != AF_INET && f != AF_INET6) abort();
            if (f == AF_INET6 && (family == AF_INET || v6off)) abort();
            if (a.port == 0 || std::strlen(a.ip) == 0) abort();
            DataConnContext ctx;
            vuza_check_data_address(a, ctx, err, sizeof err);
        }
    }
    return 0;
}
