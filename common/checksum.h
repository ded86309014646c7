// The checksum of every saveset a transfer moves: Adler-32, bit for bit the
// value zlib's adler32 gives, computed with the vectorised ISA-L routine so
// that the checksum never limits a transfer.
#pragma once
#include <cstddef>
#include <cstdint>

// The Adler-32 of an empty stream; every transfer starts from it.
constexpr uint32_t CM_ADLER32_INIT = 1;

// Continues the running Adler-32 `adler` over `len` bytes of `buf` and
// returns the new value, equal to zlib's adler32(adler, buf, len) for any
// split of a stream into pieces. A length of 0 returns `adler` unchanged
// (buf may then be null). Thread-safe; no allocation.
uint32_t cm_adler32(uint32_t adler, const void* buf, size_t len);
