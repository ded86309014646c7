// Decimal-string offsets: exact beyond 64 bits, refusing what is not a
// decimal text of at most 22 digits.
#include <gtest/gtest.h>

#include <string>

#include "common/decstr.h"

namespace {

// Twenty-two nines, the largest magnitude the functions accept.
const std::string k22Nines(22, '9');

// Each pair is both added and subtracted. The cases cross the 32- and 64-bit limits, use negative
// operands, and show leading zeros dropped in results ("007" + "3" gives "10").
TEST(DecStr, AddSubtractExactly) {
    struct Case {
        const char *a, *b, *sum, *diff;
    } cases[] = {
        {"0", "0", "0", "0"},
        {"4294967295", "1", "4294967296", "4294967294"},
        {"18446744073709551615", "1", "18446744073709551616", "18446744073709551614"},
        {"99999999999999999999", "1", "100000000000000000000", "99999999999999999998"},
        {"5", "7", "12", "-2"},
        {"-5", "-7", "-12", "2"},
        {"007", "3", "10", "4"},
    };
    for (const Case& c : cases) {
        // DECSTR_SIZE holds the longest result, a sign plus 22 digits.
        char out[DECSTR_SIZE];
        EXPECT_EQ(cm_dec_add(out, c.a, c.b), 1);
        EXPECT_STREQ(out, c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(cm_dec_sub(out, c.a, c.b), 1);
        EXPECT_STREQ(out, c.diff) << c.a << " - " << c.b;
    }
}

TEST(DecStr, ResultsBeyond22DigitsAndMalformedTextsFail) {
    const std::string too_long(23, '1');
    // Refused texts: empty, a lone '-', a '+' sign, blanks, an exponent, a hex prefix, and 23
    // digits.
    const char* bad[] = {"", "-", "+5", " 5", "5 ", "1e3", "0x10", too_long.c_str()};
    char out[DECSTR_SIZE] = "junk";
    for (const char* b : bad) {
        EXPECT_EQ(cm_dec_add(out, b, "1"), 0) << '"' << b << '"';
        // A failed add writes "0" over the old contents ("junk") rather than leaving them.
        EXPECT_STREQ(out, "0");
        EXPECT_EQ(cm_dec_sub(out, "1", b), 0) << '"' << b << '"';
        __int128 v;
        EXPECT_EQ(cm_dec_parse(b, &v), 0) << '"' << b << '"';
    }
    EXPECT_EQ(cm_dec_parse(nullptr, nullptr), 0);
    // 22 nines is the largest; one more does not fit, on either side.
    EXPECT_EQ(cm_dec_add(out, k22Nines.c_str(), "0"), 1);
    EXPECT_EQ(out, k22Nines);
    EXPECT_EQ(cm_dec_add(out, k22Nines.c_str(), "1"), 0);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(cm_dec_sub(out, ("-" + k22Nines).c_str(), "1"), 0);
    EXPECT_EQ(cm_dec_add_u64(out, k22Nines.c_str(), 1), 0);
    // Twenty-two nines plus 0 stays within the limit and succeeds.
    EXPECT_EQ(cm_dec_add_u64(out, "9999999999999999999999", 0), 1);
}

TEST(DecStr, AddU64AndFromU64) {
    char out[DECSTR_SIZE];
    EXPECT_EQ(cm_dec_from_u64(out, UINT64_MAX), 1);
    EXPECT_STREQ(out, "18446744073709551615");
    // out is both input and output. Twice UINT64_MAX is 36893488147419103230, beyond 64 bits.
    EXPECT_EQ(cm_dec_add_u64(out, out, UINT64_MAX), 1);  // in place
    EXPECT_STREQ(out, "36893488147419103230");
    // The unsigned addend is added to a negative text, so the sum's sign follows the result: -10 +
    // 3 gives -7.
    EXPECT_EQ(cm_dec_add_u64(out, "-10", 3), 1);
    EXPECT_STREQ(out, "-7");
}

TEST(DecStr, CompareAsNumbers) {
    struct Case {
        const char *a, *b;
        int r;
    } cases[] = {
        {"9", "10", -1}, {"10", "9", 1},    {"007", "7", 0},
        {"-1", "0", -1}, {"-10", "-9", -1}, {"18446744073709551616", "18446744073709551615", 1},
        {"abc", "0", 0}, {"1", "abc", 1},
    };
    // The last two cases show unparsable text comparing like zero.
    for (const Case& c : cases) EXPECT_EQ(cm_dec_cmp(c.a, c.b), c.r) << c.a << " vs " << c.b;
}

TEST(DecStr, DivideWithRemainder) {
    char out[DECSTR_SIZE];
    uint64_t rem = 99;
    // Divides a decimal text by a 64-bit divisor and reports the remainder through the pointer.
    EXPECT_EQ(cm_dec_div(out, "36893488147419103233", 65472, &rem), 1);
    // 36893488147419103233 = 563500246630912 * 65472 + 32769
    EXPECT_STREQ(out, "563500246630912");
    EXPECT_EQ(rem, 32769u);
    // A null remainder pointer is accepted.
    EXPECT_EQ(cm_dec_div(out, "7", 7, nullptr), 1);
    EXPECT_STREQ(out, "1");
    // Division by zero fails and writes "0".
    EXPECT_EQ(cm_dec_div(out, "7", 0, &rem), 0);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(cm_dec_div(out, "x", 3, &rem), 0);
}

}  // namespace
