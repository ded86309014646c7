// The dedup chunker fed the same stream in one piece and in pieces of sizes
// taken from the input: boundaries and digests must not depend on the cut.
// The input is tiled (each copy changed by its index) into a stream long
// enough for many chunks; the first bytes choose the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "datastore/dedup_chunker.h"

namespace {

struct Cut {
    std::vector<size_t> sizes;
    std::string digests;
};

Cut run(const std::vector<uint8_t>& s, const uint8_t* plan, size_t plan_len) {
    DedupChunker c;
    Cut out;
    auto take = [&] {
        for (size_t i = 0; i < c.count(); ++i) {
            const size_t n = c.chunk_size(i);
            if (n == 0 || n > DedupChunker::kMaxChunk) abort();
            out.sizes.push_back(n);
        }
        out.digests += c.hashes();
        c.reset();
    };
    size_t pos = 0, k = 0;
    while (pos < s.size()) {
        size_t n = s.size() - pos;
        if (plan_len) {
            // Pieces of 1 byte to 128 KiB, mostly small.
            const uint8_t b = plan[k++ % plan_len];
            n = std::min(n, static_cast<size_t>(b & 0x80 ? (b & 0x7F) * 1024 + 1 : b + 1));
        }
        size_t taken = 0;
        while (taken < n) {
            taken += c.feed(s.data() + pos + taken, n - taken);
            if (c.full()) take();
        }
        pos += n;
    }
    c.finish_current();
    take();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t plan_len = std::min<size_t>(data[0] % 16 + 1, size - 1);
    const uint8_t* plan = data + 1;
    const uint8_t* body = data + 1 + plan_len;
    const size_t body_len = size - 1 - plan_len;
    std::vector<uint8_t> s;
    const size_t want = 70000;  // more than one 65,536-byte cut
    for (size_t tile = 0; body_len && s.size() < want; ++tile)
        for (size_t i = 0; i < body_len && s.size() < want; ++i)
            s.push_back(static_cast<uint8_t>(body[i] ^ (tile & 3 ? tile : 0)));
    const Cut whole = run(s, nullptr, 0);
    const Cut pieces = run(s, plan, plan_len);
    if (whole.sizes != pieces.sizes || whole.digests != pieces.digests) abort();
    size_t total = 0;
    for (size_t i = 0; i < whole.sizes.size(); ++i) {
        if (i + 1 < whole.sizes.size() && whole.sizes[i] < DedupChunker::kMinChunk) abort();
        total += whole.sizes[i];
    }
    if (total != s.size()) abort();
    return 0;
}
