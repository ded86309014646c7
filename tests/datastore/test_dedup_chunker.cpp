// Chunk boundaries of the dedup connector against a plain reference written
// from the fingerprint's formula: the fingerprint of the 64 bytes before a
// possible cut is the window read as a polynomial over GF(2), modulo the
// irreducible polynomial, computed bit by bit without any table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datastore/dedup_chunker.h"

namespace {

constexpr uint64_t P = DedupChunker::kPolynomial;

// Window bytes (oldest first) as a polynomial, mod P.
uint64_t window_mod_p(const uint8_t* w) {
    uint64_t r = 0;
    for (size_t i = 0; i < 64; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            r = r << 1 | ((w[i] >> bit) & 1);
            if (r >> 63) r ^= P;
        }
    }
    return r;
}

// Reference cut points. Only positions where the chunk is at least 2048
// bytes long can end it, and by then the 64 window bytes all lie within the
// chunk (they start at 1984), so the fingerprint there depends on those 64
// bytes alone.
std::vector<size_t> reference_sizes(const std::vector<uint8_t>& s) {
    std::vector<size_t> sizes;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const size_t len = i + 1 - start;
        if (len < 2048) continue;
        if (len == 65536 || (window_mod_p(&s[i + 1 - 64]) & 0xFFF) == 0xABC) {
            sizes.push_back(len);
            start = i + 1;
        }
    }
    if (start < s.size()) sizes.push_back(s.size() - start);
    return sizes;
}

// Feeds s in pieces of the given sizes (cycled), flushing full batches, and
// returns every chunk size; the last chunk is ended as a flush ends it.
std::vector<size_t> chunk_sizes(const std::vector<uint8_t>& s, const std::vector<size_t>& pieces,
                                std::string* digests = nullptr) {
    DedupChunker c;
    std::vector<size_t> sizes;
    auto take_batch = [&] {
        for (size_t i = 0; i < c.count(); ++i) sizes.push_back(c.chunk_size(i));
        if (digests) *digests += c.hashes();
        c.reset();
    };
    size_t pos = 0, k = 0;
    while (pos < s.size()) {
        const size_t n = std::min(pieces[k++ % pieces.size()], s.size() - pos);
        size_t taken = 0;
        while (taken < n) {
            taken += c.feed(s.data() + pos + taken, n - taken);
            if (c.full()) take_batch();
        }
        pos += n;
    }
    c.finish_current();
    take_batch();
    return sizes;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t x = rng();
        std::memcpy(&v[i], &x, std::min<size_t>(8, n - i));
    }
    return v;
}

TEST(DedupChunker, BoundariesMatchTheReference) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<size_t> pieces;
    };
    std::vector<uint8_t> text;
    for (int i = 0; text.size() < 300000; ++i) {
        const std::string line = "line " + std::to_string(i * 7919 % 10007) + " of a log that repeats itself\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const Case cases[] = {
        {"ShorterThanMinimum", random_bytes(1000, 1), {65536}},
        {"ExactlyMinimum", random_bytes(2048, 2), {7}},
        {"NoMatchCutEvery64KiB", std::vector<uint8_t>(300000, 0), {65536}},
        {"RandomOnePiece", random_bytes(600000, 3), {1 << 20}},
        {"RandomOddPieces", random_bytes(600000, 3), {1, 63, 64, 65, 1983, 1984, 4097, 65472}},
        {"RandomBytewise", random_bytes(40000, 4), {1}},
        {"Text", text, {65472}},
    };
    for (const Case& c : cases) {
        const std::vector<size_t> want = reference_sizes(c.data);
        const std::vector<size_t> got = chunk_sizes(c.data, c.pieces);
        EXPECT_EQ(got, want) << c.name;
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_GE(got[i], 2048u) << c.name << " chunk " << i;
            EXPECT_LE(got[i], 65536u) << c.name << " chunk " << i;
        }
    }
}

TEST(DedupChunker, ZerosAreCutEvery65536Bytes) {
    const std::vector<size_t> got = chunk_sizes(std::vector<uint8_t>(3 * 65536 + 5, 0), {4096});
    EXPECT_EQ(got, (std::vector<size_t>{65536, 65536, 65536, 5}));
}

TEST(DedupChunker, DigestsAreSha1OfEachChunk) {
    const std::vector<uint8_t> s = random_bytes(200000, 9);
    std::string digests;
    const std::vector<size_t> sizes = chunk_sizes(s, {12345}, &digests);
    ASSERT_EQ(digests.size(), sizes.size() * 20);
    // Same data cut differently gives the same digests.
    std::string again;
    chunk_sizes(s, {1, 100000}, &again);
    EXPECT_EQ(again, digests);
    // The empty chunk's neighbour: a known SHA-1 of a one-chunk stream.
    DedupChunker c;
    const char abc[] = "abc";
    c.feed(reinterpret_cast<const uint8_t*>(abc), 3);
    c.finish_current();
    ASSERT_EQ(c.count(), 1u);
    const unsigned char want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(c.hashes(), std::string(reinterpret_cast<const char*>(want), 20));
}

// The 513th chunk does not fit the batch: feed stops after the 512th so
// that the batch is flushed before the next byte is taken.
TEST(DedupChunker, The513thChunkFlushesTheFirst512) {
    const std::vector<uint8_t> zeros(513 * 65536, 0);
    DedupChunker c;
    const size_t taken = c.feed(zeros.data(), zeros.size());
    EXPECT_EQ(taken, 512u * 65536);
    EXPECT_TRUE(c.full());
    EXPECT_EQ(c.hashes().size(), 512u * 20);
    EXPECT_EQ(c.feed(zeros.data() + taken, 1), 0u) << "a full batch takes nothing";
    c.reset();
    EXPECT_EQ(c.feed(zeros.data() + taken, zeros.size() - taken), 65536u);
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(c.chunk_size(0), 65536u);
}

TEST(DedupChunker, FlushWithNothingPendingIsEmpty) {
    DedupChunker c;
    c.finish_current();
    EXPECT_EQ(c.count(), 0u);
    EXPECT_TRUE(c.hashes().empty());
}

// An unreduced top bit would make x >> 55 exceed 255 and read past T.
TEST(DedupChunker, FingerprintStaysBelow2To63) {
    const uint64_t* t = DedupChunker::table_t();
    const uint64_t* u = DedupChunker::table_u();
    for (int j = 0; j < 256; ++j) {
        EXPECT_LT(u[j], 1ULL << 63) << j;
        EXPECT_EQ(t[j] >> 63, static_cast<uint64_t>(j & 1)) << j;
    }
    const std::vector<uint8_t> s = random_bytes(200000, 11);
    DedupChunker c;
    for (size_t i = 0; i < s.size(); ++i) {
        c.feed(&s[i], 1);
        if (c.full()) c.reset();
        ASSERT_LT(c.fingerprint(), 1ULL << 63) << "after byte " << i;
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t x = rng() >> 1;
        const uint64_t fp = ((x << 8) | (rng() & 0xFF)) ^ t[x >> 55];
        ASSERT_LT(fp, 1ULL << 63);
    }
}

}  // namespace
