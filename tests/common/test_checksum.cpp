// cm_adler32 must give zlib's adler32 for any stream cut into any pieces:
// transfers feed it one receive at a time, and the logged value is compared
// with what clients compute with zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/checksum.h"

namespace {

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

TEST(Adler32, KnownValues) {
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"", 1u},
        {"a", 0x00620062u},
        {"abc", 0x024d0127u},
        {"Wikipedia", 0x11e60398u},
    };
    for (const auto& c : cases) {
        const size_t len = std::char_traits<char>::length(c.text);
        EXPECT_EQ(cm_adler32(CM_ADLER32_INIT, c.text, len), c.expected) << c.text;
    }
}

TEST(Adler32, EmptyPieceKeepsValue) {
    EXPECT_EQ(cm_adler32(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(cm_adler32(CM_ADLER32_INIT, "x", 0), CM_ADLER32_INIT);
}

// Both sums near their modulus overflow 32 bits in naive code; all-0xff
// data drives them there fastest.
TEST(Adler32, AllOnesLongRunMatchesZlib) {
    std::vector<unsigned char> data(5 * 1024 * 1024 + 17, 0xff);
    EXPECT_EQ(cm_adler32(CM_ADLER32_INIT, data.data(), data.size()),
              static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size()))));
}

TEST(Adler32, RandomDataCutAtRandomPlacesMatchesZlib) {
    const auto data = random_bytes(8 * 1024 * 1024 + 3, 7);
    const uint32_t whole = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
    std::mt19937 gen(11);
    for (int round = 0; round < 20; ++round) {
        // Pieces from 1 byte to 1 MiB, with odd offsets, as receives deliver them.
        std::uniform_int_distribution<size_t> piece(1, round % 2 ? 64 : 1024 * 1024);
        uint32_t ours = CM_ADLER32_INIT;
        uLong theirs = 1;
        size_t pos = 0;
        while (pos < data.size()) {
            const size_t n = std::min(piece(gen), data.size() - pos);
            ours = cm_adler32(ours, data.data() + pos, n);
            theirs = adler32(theirs, data.data() + pos, static_cast<uInt>(n));
            ASSERT_EQ(ours, static_cast<uint32_t>(theirs)) << "round " << round << " at " << pos;
            pos += n;
        }
        EXPECT_EQ(ours, whole);
    }
}

}  // namespace
