// Catalogue offsets: exact decimal texts of up to 22 digits (with an optional
// leading '-'), added, subtracted, compared and divided as numbers. The texts
// outgrow 64 bits, so the arithmetic runs on 128-bit integers.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t DECSTR_DIGITS = 22;
constexpr size_t DECSTR_SIZE = DECSTR_DIGITS + 2;  // sign and terminator

// Functions return 1, or 0 when an operand is not a decimal text of at most
// 22 digits or the result would not fit; `out` (DECSTR_SIZE bytes) is then "0".
int cm_dec_add(char* out, const char* a, const char* b);
int cm_dec_add_u64(char* out, const char* a, uint64_t b);
int cm_dec_sub(char* out, const char* a, const char* b);
// -1, 0 or 1; a malformed operand counts as 0.
int cm_dec_cmp(const char* a, const char* b);
// Quotient into out; remainder into *rem when rem is not null. divisor > 0.
int cm_dec_div(char* out, const char* a, uint64_t divisor, uint64_t* rem);
int cm_dec_from_u64(char* out, uint64_t v);
// Parses a decimal text; 0 when malformed.
int cm_dec_parse(const char* a, __int128* out);
