// Content-defined chunking of the dedup connector: a Rabin fingerprint over
// the last 64 hashed bytes cuts the stream into chunks of 2048 to 65,536
// bytes, each named by its SHA-1 digest, collected in batches of 512.
//
// The fingerprint is the sliding-window Rabin fingerprint of the low-bandwidth
// file system scheme with the irreducible polynomial 0xbfe6b8a5bf378d83
// (degree 63). Per hashed byte b, with o the byte leaving the window:
//   x = fp ^ U[o];  fp = ((x << 8) | b) ^ T[x >> 55]
// T reduces the byte shifted out above degree 62 and also clears bit 63 of
// (x << 8), so fp stays below 2^63 and x >> 55 never exceeds 255.
// The window and fp carry on across calls and chunk boundaries. The first
// 1984 bytes (2048 - 64) of a chunk are not hashed; a chunk ends after a
// byte when its length is at least 2048 and either the length is 65,536 or
// (fp & 0xFFF) == 0xABC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

class DedupChunker {
public:
    static constexpr uint64_t kPolynomial = 0xbfe6b8a5bf378d83ULL;
    static constexpr int kShift = 55;  // degree 63 - 8
    static constexpr size_t kWindow = 64;
    static constexpr size_t kMinChunk = 2048;
    static constexpr size_t kMaxChunk = 65536;
    static constexpr size_t kUnhashed = kMinChunk - kWindow;  // 1984
    static constexpr uint64_t kMask = 0xFFF;
    static constexpr uint64_t kPattern = 0xABC;
    static constexpr size_t kBatch = 512;
    static constexpr size_t kDigest = 20;  // SHA-1

    DedupChunker();
    ~DedupChunker();
    DedupChunker(const DedupChunker&) = delete;
    DedupChunker& operator=(const DedupChunker&) = delete;

    // Takes bytes of the stream. Stops early, with the rest untaken, when the
    // batch holds 512 finished chunks: the caller flushes the batch (reset())
    // and feeds the rest. Returns the number of bytes taken.
    size_t feed(const uint8_t* data, size_t len);

    // Ends the chunk under way (if it holds data), as at a flush.
    void finish_current();

    // Finished chunks of the batch, their digests (20 bytes each, in order).
    size_t count() const { return count_; }
    bool full() const { return count_ == kBatch; }
    const uint8_t* chunk_data(size_t i) const { return arena_.get() + offsets_[i]; }
    size_t chunk_size(size_t i) const { return offsets_[i + 1] - offsets_[i]; }
    const std::string& hashes() const { return hashes_; }
    // Bytes of the chunk under way (not yet finished).
    size_t pending() const { return cur_len_; }

    // Empties the batch (finished chunks and digests); the chunk under way,
    // the window and the fingerprint stay.
    void reset();

    // Current fingerprint, for tests.
    uint64_t fingerprint() const { return fp_; }

    // The tables, exposed for tests and the benchmark.
    static const uint64_t* table_t();
    static const uint64_t* table_u();

private:
    void end_chunk();
    void grow();
    size_t scan(const uint8_t* p, size_t n, size_t len_before, bool* cut);

    uint64_t fp_ = 0;
    unsigned wpos_ = 0;
    uint8_t window_[kWindow] = {};
    // All chunks of a batch back to back; offsets_[i] is where chunk i
    // starts, offsets_[count_] where the chunk under way starts. Grows up to
    // 512 x 65,536 bytes.
    std::unique_ptr<uint8_t[]> arena_;
    size_t cap_ = 0;
    size_t offsets_[kBatch + 1] = {};
    size_t count_ = 0;
    size_t cur_len_ = 0;
    std::string hashes_;
    evp_md_ctx_st* md_ = nullptr;
};
