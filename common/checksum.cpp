// Adler-32 through ISA-L, which gives zlib's values at several times its
// speed.
#include "common/checksum.h"

#include <isa-l/igzip_lib.h>

uint32_t cm_adler32(uint32_t adler, const void* buf, size_t len) {
    if (len == 0 || buf == nullptr) return adler;
    return isal_adler32(adler, static_cast<const unsigned char*>(buf), static_cast<uint64_t>(len));
}
