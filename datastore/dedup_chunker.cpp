#include "datastore/dedup_chunker.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

namespace {

constexpr uint64_t kTop = 1ULL << 63;

// a * b mod P over GF(2); a and b below 2^63.
uint64_t mulmod(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 63; i >= 0; --i) {
        r <<= 1;
        if (r & kTop) r ^= DedupChunker::kPolynomial;
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

// x^k mod P.
uint64_t xpow(int k) {
    uint64_t r = 1;
    for (int i = 0; i < k; ++i) {
        r <<= 1;
        if (r & kTop) r ^= DedupChunker::kPolynomial;
    }
    return r;
}

struct Tables {
    // One-byte step: T reduces j * x^63 (the byte shifted out) and cancels
    // the bit (j & 1) << 63 that the 64-bit shift keeps; U removes the byte
    // leaving the window, o * x^(8*63).
    uint64_t t[256];
    uint64_t u[256];
    // Two-byte step, so that the chain from one fingerprint to the next
    // needs one table round per two bytes:
    //   fp * x^16 = (fp << 16) ^ TA[fp >> 55] ^ TB[(fp >> 47) & 0xFF]
    //   fp2 = fp * x^16 ^ V16[o1] ^ V8[o2] ^ (b1 << 8 | b2)
    uint64_t ta[256];
    uint64_t tb[256];
    uint64_t v8[256];
    uint64_t v16[256];
    Tables() {
        const uint64_t x63 = xpow(63), x71 = xpow(71), x504 = xpow(8 * 63), x8 = xpow(8), x16 = xpow(16);
        for (uint64_t j = 0; j < 256; ++j) {
            t[j] = mulmod(j, x63) ^ ((j & 1) << 63);
            u[j] = mulmod(j, x504);
            tb[j] = t[j];
            ta[j] = mulmod(j, x71);
            v8[j] = mulmod(u[j], x8);
            v16[j] = mulmod(u[j], x16);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const uint64_t* DedupChunker::table_t() { return tables().t; }
const uint64_t* DedupChunker::table_u() { return tables().u; }

DedupChunker::DedupChunker() {
    tables();
    md_ = EVP_MD_CTX_new();
    if (!md_) throw std::bad_alloc();
    hashes_.reserve(kBatch * kDigest);
}

DedupChunker::~DedupChunker() { EVP_MD_CTX_free(md_); }

void DedupChunker::reset() {
    const size_t start = offsets_[count_];
    if (start != 0 && cur_len_) std::memmove(arena_.get(), arena_.get() + start, cur_len_);
    count_ = 0;
    offsets_[0] = 0;
    hashes_.clear();
}

void DedupChunker::end_chunk() {
    const uint8_t* p = arena_.get() + offsets_[count_];
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    // One-shot digest with a reused context; fails only without memory.
    if (EVP_DigestInit_ex(md_, EVP_sha1(), nullptr) != 1 || EVP_DigestUpdate(md_, p, cur_len_) != 1 ||
        EVP_DigestFinal_ex(md_, md, &mdlen) != 1 || mdlen != kDigest)
        throw std::bad_alloc();
    hashes_.append(reinterpret_cast<const char*>(md), kDigest);
    offsets_[count_ + 1] = offsets_[count_] + cur_len_;
    ++count_;
    cur_len_ = 0;
}

void DedupChunker::finish_current() {
    if (cur_len_ > 0 && count_ < kBatch) end_chunk();
}

// Slides p[0..n) into the window. Returns the bytes consumed: up to and
// including the first byte after which the chunk (len_before bytes before
// p) may end on the pattern, with *cut set; else n.
//
// The byte leaving the window is the hashed byte 64 places earlier: for the
// first 64 bytes of a call it is in the ring, later it is p[k - 64], so the
// ring is read at the start and written once at the end.
size_t DedupChunker::scan(const uint8_t* p, size_t n, size_t len_before, bool* cut) {
    const Tables& tb = tables();
    uint64_t fp = fp_;
    const unsigned w0 = wpos_;
    size_t k = 0;
    *cut = false;
    // Bytes up to this length cannot end a chunk.
    const size_t quiet = len_before < kMinChunk ? kMinChunk - 1 - len_before : 0;
    const size_t slow = std::min(n, kWindow);
    for (; k < slow; ++k) {
        const uint8_t o = window_[(w0 + 1 + k) & (kWindow - 1)];
        const uint64_t x = fp ^ tb.u[o];
        fp = ((x << 8) | p[k]) ^ tb.t[x >> kShift];
        if (k >= quiet && (fp & kMask) == kPattern) {
            ++k;
            *cut = true;
            goto done;
        }
    }
    // From here k >= 64 and every byte may end the chunk (quiet <= 63).
    // Two bytes per round; the fingerprint after the first byte is computed
    // beside the chain, only for the test.
    for (; k + 2 <= n; k += 2) {
        const uint8_t b1 = p[k], b2 = p[k + 1];
        const uint8_t o1 = p[k - kWindow], o2 = p[k + 1 - kWindow];
        const uint64_t x = fp ^ tb.u[o1];
        const uint64_t f1 = ((x << 8) | b1) ^ tb.t[x >> kShift];
        const uint64_t f2 = (fp << 16) ^ tb.ta[fp >> kShift] ^ tb.tb[(fp >> 47) & 0xFF] ^ tb.v16[o1] ^ tb.v8[o2] ^
                            (static_cast<uint64_t>(b1) << 8 | b2);
        if ((f1 & kMask) == kPattern) {
            fp = f1;
            k += 1;
            *cut = true;
            goto done;
        }
        fp = f2;
        if ((f2 & kMask) == kPattern) {
            k += 2;
            *cut = true;
            goto done;
        }
    }
    if (k < n) {
        const uint64_t x = fp ^ tb.u[p[k - kWindow]];
        fp = ((x << 8) | p[k]) ^ tb.t[x >> kShift];
        ++k;
        if ((fp & kMask) == kPattern) *cut = true;
    }
done:
    fp_ = fp;
    if (k >= kWindow) {
        std::memcpy(window_, p + k - kWindow, kWindow);
        wpos_ = kWindow - 1;
    } else {
        for (size_t i = 0; i < k; ++i) window_[(w0 + 1 + i) & (kWindow - 1)] = p[i];
        wpos_ = (w0 + static_cast<unsigned>(k)) & (kWindow - 1);
    }
    return k;
}

// Room for one more whole chunk. The arena starts small (an info file
// needs little) and doubles up to a full batch.
void DedupChunker::grow() {
    const size_t used = offsets_[count_] + cur_len_;
    size_t cap = std::max<size_t>(cap_ * 2, 4 * kMaxChunk);
    while (cap - offsets_[count_] < kMaxChunk) cap *= 2;
    cap = std::min(cap, kBatch * kMaxChunk);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
    if (used) std::memcpy(bigger.get(), arena_.get(), used);
    arena_ = std::move(bigger);
    cap_ = cap;
}

size_t DedupChunker::feed(const uint8_t* data, size_t len) {
    size_t i = 0;
    while (i < len && count_ < kBatch) {
        if (cap_ - offsets_[count_] < kMaxChunk) grow();
        uint8_t* chunk = arena_.get() + offsets_[count_];
        if (cur_len_ < kUnhashed) {
            const size_t k = std::min(kUnhashed - cur_len_, len - i);
            std::memcpy(chunk + cur_len_, data + i, k);
            cur_len_ += k;
            i += k;
            continue;
        }
        const size_t room = std::min(kMaxChunk - cur_len_, len - i);
        bool cut = false;
        const size_t k = scan(data + i, room, cur_len_, &cut);
        std::memcpy(chunk + cur_len_, data + i, k);
        cur_len_ += k;
        i += k;
        if (cut || cur_len_ == kMaxChunk) end_chunk();
    }
    return i;
}
