// The range filter over blocks of a restore, with single ranges and with
// ranges from a sub-selection file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/restore.h"

namespace {

// A stream whose byte at position p is p % 251, so a wrong offset shows.
std::vector<unsigned char> stream_bytes(uint64_t from, uint64_t to) {
    std::vector<unsigned char> v;
    for (uint64_t p = from; p < to; ++p) v.push_back(static_cast<unsigned char>(p % 251));
    return v;
}

// Runs the filter over a stream of `total` bytes cut into blocks of `bs`,
// filtering in place as the reader does; stops at eobigsel like the reader.
std::vector<unsigned char> run(RestoreRanges* rr, uint64_t total, size_t bs, int* blocks_read = nullptr) {
    std::vector<unsigned char> got;
    int n = 0;
    for (uint64_t pos = 0; pos < total && !rr->eobigsel; pos += bs) {
        uint64_t end = pos + bs < total ? pos + bs : total;
        auto block = stream_bytes(pos, end);
        size_t kept = 99999;
        EXPECT_EQ(RestoreFilter(rr, pos, block.data(), block.size(), block.data(), &kept), 0);
        EXPECT_LE(kept, block.size());
        got.insert(got.end(), block.begin(), block.begin() + kept);
        ++n;
    }
    if (blocks_read) *blocks_read = n;
    return got;
}

struct TmpFile {
    FILE* f = tmpfile();
    explicit TmpFile(const std::string& text) {
        fputs(text.c_str(), f);
        rewind(f);
    }
    ~TmpFile() { fclose(f); }
};

TEST(RestoreFilter, SingleRangeEveryCase) {
    struct {
        const char* name;
        uint64_t f1, f2;
        int want_blocks;  // blocks the reader needs before the range is complete
    } cases[] = {
        {"WholeFirstBlock", 0, 100, 1},  {"InsideOneBlock", 10, 20, 1},        {"StartsInsideEndsAtBorder", 50, 100, 1},
        {"AcrossOneBorder", 90, 110, 2}, {"AcrossSeveralBorders", 95, 405, 5}, {"StartsAtBorder", 100, 150, 2},
        {"EmptyRange", 30, 30, 1},       {"LastByte", 999, 1000, 10},
    };
    for (const auto& c : cases) {
        RestoreRanges rr;
        rr.file_offset_1 = c.f1;
        rr.file_offset_2 = c.f2;
        int blocks = 0;
        EXPECT_EQ(run(&rr, 1000, 100, &blocks), stream_bytes(c.f1, c.f2)) << c.name;
        EXPECT_EQ(blocks, c.want_blocks) << c.name;  // no block read past the range end
        EXPECT_EQ(rr.eobigsel, 1) << c.name;
    }
}

TEST(RestoreFilter, RangesFromSubselFileSeveralPerBlock) {
    // Three members, two in the same block, one across a border; names with
    // blanks and escapes must not disturb the offsets taken from the end.
    TmpFile ssl(
        "\"a b\" 0 LTO00001 0 5 17\n"
        "\"c\\\"d\" 0 LTO00001 0 30 42\n"
        "\"e\" 0 LTO00001 0 95 230\n");
    RestoreRanges rr;
    rr.subsel = ssl.f;
    ASSERT_EQ(restore_next_subsel_range(&rr), 1);
    std::vector<unsigned char> want = stream_bytes(5, 17), b = stream_bytes(30, 42), c = stream_bytes(95, 230);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    int blocks = 0;
    EXPECT_EQ(run(&rr, 1000, 100, &blocks), want);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(rr.eossf_flag, 1);
    EXPECT_EQ(rr.failed, 0);
}

TEST(RestoreFilter, InvalidSubselLinesEndTheRead) {
    const char* bad[] = {
        "\"x\" 0 L 0 10\n",                         // one offset only (the name's field is taken as an offset)
        "\"x\" 0 L 0 -5 10\n",                      // negative
        "\"x\" 0 L 0 5 1e3\n",                      // not decimal
        "\"x\" 0 L 0 50 40\n",                      // end below start
        "\"x\" 0 L 0 5 99999999999999999999999\n",  // beyond 2^63
        "20 30\n",                                  // nothing before the offsets
        "\"x\" 0 L 0 3 8\n",                        // goes back before the previous range
    };
    for (const char* line : bad) {
        TmpFile ssl(std::string("\"first\" 0 L 0 0 10\n") + line);
        RestoreRanges rr;
        rr.subsel = ssl.f;
        ASSERT_EQ(restore_next_subsel_range(&rr), 1) << line;
        auto block = stream_bytes(0, 100);
        size_t kept = 0;
        EXPECT_EQ(RestoreFilter(&rr, 0, block.data(), block.size(), block.data(), &kept), -1) << line;
        EXPECT_EQ(kept, 10u) << line;  // what was asked for before the bad line, nothing more
        EXPECT_EQ(rr.failed, 1) << line;
    }
}

TEST(RestoreFilter, OverlongSubselLineIsRefused) {
    TmpFile ssl("\"" + std::string(5000, 'n') + "\" 0 L 0 1 2\n");
    RestoreRanges rr;
    rr.subsel = ssl.f;
    EXPECT_EQ(restore_next_subsel_range(&rr), -1);
}

}  // namespace
