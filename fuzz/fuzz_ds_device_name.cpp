// Device names of the data store layer as a client names them in CWD: any
// bytes, any length. Only the pure parser of the connection data runs here;
// no connection is made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "datastore/datastore.h"
#include "datastore/ds_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);  // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    DsDeviceAddress a;
    char err[160];
    if (ds_parse_connection(name.c_str(), &a, err, sizeof err) == 0) {
        // Every field is terminated inside its array, and the kind fits it.
        if (strnlen(a.host, sizeof a.host) == sizeof a.host || a.host[0] == '\0') abort();
        if (strnlen(a.store, sizeof a.store) == sizeof a.store) abort();
        if (strnlen(a.user, sizeof a.user) == sizeof a.user) abort();
        if (strnlen(a.password, sizeof a.password) == sizeof a.password) abort();
        if (a.kind == DS_KIND_DEDUP && (a.port < 1 || a.port > 65535)) abort();
        if (a.kind == DS_KIND_CATALYST && (a.cmd_port == 0 || a.data_port == 0 || a.store[0] == '\0')) abort();
        if (a.kind != DS_KIND_DEDUP && a.kind != DS_KIND_CATALYST) abort();
    } else if (strnlen(err, sizeof err) == sizeof err) {
        abort();
    }
    return 0;
}
