// Arbitrary bytes as the stored records of the directory object store (job,
// object, store and server records), as a braced secret, and as the text of
// object tags.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cm_crypt.h"
#include "common/log.h"
#include "datastore/catalyst.h"
#include "objectstoreclient/osclt.h"

namespace {
std::string g_key;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EqualizeLogVars(-1, 0, false);
    char dir[] = "/tmp/fuzz_osclt.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_key = std::string(dir) + "/crypt.key";
    return kbc_create_key_file(g_key.c_str(), nullptr, 0) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    osCltDataJob job;
    if (osClt_ParseJobRecord(text, size, &job) == 0 &&
        (strnlen(job.ObjectKey, sizeof job.ObjectKey) == sizeof job.ObjectKey || job.Status < 0 || job.Status > 6))
        abort();
    osCltObject obj{};
    char meta[64];
    if (osClt_ParseObjectRecord(text, size, &obj, meta, sizeof meta) == 0 && strnlen(meta, sizeof meta) == sizeof meta)
        abort();
    osCltObjectStore store{};
    osClt_ParseStoreRecord(text, size, &store);
    osCltServerSettings settings;
    if (osClt_ParseServerSettings(text, size, &settings) == 0 &&
        (settings.DataSessionsLimit > 4096 || settings.LocksLimit > 4096))
        abort();

    const std::string s(text, size);
    char clear[CM_CRYPT_MAX_CLEAR + 1];
    const int n = kbc_decrypt_password(s.c_str(), clear, sizeof clear, g_key.c_str(), nullptr, 0);
    if (n >= 0) abort();  // nobody but the key's holder makes a text that authenticates
    CtlTags tags;
    if (Ctl_BuildTags(s.c_str(), size & 1, &tags) == 0 && (tags.len >= CTL_TAGS_SIZE || tags.len != strlen(tags.text)))
        abort();
    char name[256];
    osClt_FileNameOf(s.c_str(), name, sizeof name);
    if (std::strchr(name, '/') || name[0] == '.') abort();
    return 0;
}
