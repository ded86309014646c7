// Arbitrary record contents and kill patterns through the status lines of
// SYST, the pattern kill and SITE PROGRESS: text fields may be unterminated
// and any figure may hold garbage. Every slot belongs to this process, so
// a matching pattern never signals anything.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "worker/status.h"
#include "worker/worker.h"

namespace {
constexpr int kSlots = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<char> seg0(VUZA_SEGMENT0_SIZE);
    static bool init = false;
    if (!init) {
        EqualizeLogVars(-1, 0, false);
        init = true;
    }
    if (size < 1 || size > 4 * VUZA_RECORD_SIZE + 512) return 0;
    // First byte: the pattern's length; then the pattern; the rest fills the records.
    const size_t plen = data[0] < size - 1 ? data[0] : size - 1;
    const std::string pattern(reinterpret_cast<const char*>(data + 1), plen);
    std::memset(seg0.data(), 0, VUZA_HEADER_SIZE + kSlots * VUZA_RECORD_SIZE);
    std::memcpy(seg0.data() + VUZA_HEADER_SIZE, data + 1 + plen, size - 1 - plen);
    auto* hdr = reinterpret_cast<VUZA_SHARED_HEADER*>(seg0.data());
    hdr->slot_count = kSlots;
    hdr->segment_count = 1;
    for (int n = 0; n < kSlots; ++n) {
        VUZA_THREAD_INFO* rec = vuza_record(seg0.data(), n);
        rec->pid = rec->pid == 0 ? 0 : static_cast<int32_t>(getpid());
    }
    static char reply[VUZA_SYST_SIZE];
    if (get_syst(hdr, reply, sizeof reply) == 0 && std::strlen(reply) >= sizeof reply) std::abort();
    char result[256];
    vuza_kill_thread_regex(hdr, pattern.c_str(), result, sizeof result);
    vuza_site_progress(hdr, reply, sizeof reply);
    if (std::strlen(reply) >= sizeof reply) std::abort();
    return 0;
}
