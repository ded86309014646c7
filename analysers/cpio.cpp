// The cpio analyser: header readers of every format, list lines, member
// table and the rewriting of headers for selective and flat restores.
#include "analysers/cpio.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/bounded.h"
#include "common/log.h"

namespace {

using u128 = unsigned __int128;

// A binary header starts with this magic as a 16-bit word; read_in_header accepts either byte
// order, and read_binary reads the words big-endian when kBinHi comes first.
constexpr uint8_t kBinLo = 0xC7, kBinHi = 0x71;  // octal 070707 = 0x71C7

// Fixed parts of the headers before the name.
constexpr size_t kNewAsciiLen = 110;
// Six-byte magic and ten octal fields, eight of 6 digits and two of 11: 6 + 48 + 22 = 76.
constexpr size_t kOldAsciiLen = 76;
// Thirteen 16-bit words, magic included.
constexpr size_t kBinaryLen = 26;
// Six-byte magic and fifteen 8-digit hex fields, 6 + 120 = 126; the new ASCII header has thirteen,
// 6 + 104 = 110.
constexpr size_t kLargeLen = 126;
constexpr size_t kTarBlock = 512;

// Field offsets of the name size, per format, for renaming.
constexpr size_t kNewAsciiNamesize = 94;
// Each offset is the magic plus the fields before namesize: large 6 + 12*8 = 102, EA 6 + 8*8 = 70,
// new 6 + 11*8 = 94, old 6 + 7*6 + 11 = 59, binary ten words = 20.
constexpr size_t kLargeNamesize = 102;
constexpr size_t kEaNamesize = 70;
constexpr size_t kOldAsciiNamesize = 59;
constexpr size_t kBinaryNamesize = 20;

// Value of one hex digit in either case, or -1 for any other byte, which the parsers turn into
// junk.
int hexval(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `width` hex digits.
bool parse_hex(const uint8_t* p, size_t width, uint64_t* out) {
    // No terminator is looked for; callers pass a width of 8, so the value fits in 32 bits.
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        int d = hexval(p[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// Exactly `width` octal digits.
bool parse_oct_fixed(const uint8_t* p, size_t width, uint64_t* out) {
    // Callers ask for at most 11 digits, 33 bits, well inside 64.
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        if (p[i] < '0' || p[i] > '7') return false;
        v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
    }
    *out = v;
    return true;
}

// A tar number: octal digits after optional blanks, ended by NUL, blank or the
// field end; or GNU base-256 when the first byte has its high bit set.
bool parse_tar_number(const uint8_t* p, size_t width, uint64_t* out) {
    // Base-256 is taken only with a first byte of exactly 0x80, and the rest is read big-endian;
    // the v >> 56 test stops before a shift would lose bits, so in a 12-byte field the three bytes
    // after 0x80 must be zero.
    if (p[0] & 0x80) {
        if (p[0] != 0x80) return false;  // negative or beyond 64 bits
        uint64_t v = 0;
        for (size_t i = 1; i < width; ++i) {
            if (v >> 56) return false;
            v = (v << 8) | p[i];
        }
        *out = v;
        return true;
    }
    size_t i = 0;
    while (i < width && p[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) {
        // Three more bits no longer fit once any of the top three are set.
        if (v >> 61) return false;
        v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
    }
    // After the digits only blanks and NULs may fill the field; any other byte makes the number
    // invalid.
    for (; i < width; ++i)
        if (p[i] != ' ' && p[i] != '\0') return false;
    // A field of blanks or NULs alone has no value.
    if (digits == 0) return false;
    *out = v;
    return true;
}

// A numeric field as tar writers fill it: blanks, octal digits, then at
// least one blank or NUL; or GNU base-256 when the high bit is set.
bool tar_number_plausible(const uint8_t* f, size_t width, bool need_digit) {
    // Base-256 is never plausible where a digit is required, as in the checksum field.
    if (f[0] & 0x80) return !need_digit;
    size_t i = 0;
    while (i < width && f[i] == ' ') ++i;
    size_t digits = 0;
    while (i < width && f[i] >= '0' && f[i] <= '7') ++i, ++digits;
    if (i == width && digits > 0) return false;  // no terminator: not a tar field
    if (need_digit && digits == 0) return false;
    for (; i < width; ++i)
        if (f[i] != ' ' && f[i] != '\0') return false;
    return true;
}

// A quick look at the numeric fields before the checksum, so that junk and
// cpio text are rejected from the first 156 bytes without waiting for a whole
// 512-byte block.
bool tar_fields_plausible(const uint8_t* b) {
    // Checksum (148), mode (100), uid (108), gid (116), size (124) and mtime (136) all end before
    // byte 156; only the checksum must hold a digit.
    return tar_number_plausible(b + 148, 8, true) && tar_number_plausible(b + 100, 8, false) &&
           tar_number_plausible(b + 108, 8, false) && tar_number_plausible(b + 116, 8, false) &&
           tar_number_plausible(b + 124, 12, false) && tar_number_plausible(b + 136, 12, false);
}

bool tar_checksum_ok(const uint8_t* b) {
    uint64_t want = 0;
    if (!parse_tar_number(b + 148, 8, &want)) return false;
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) {
        // The checksum field counts as eight blanks. Both the unsigned byte sum and the sum of
        // bytes read as signed chars are accepted; they differ only when some byte is 0x80 or
        // above.
        uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        usum += c;
        ssum += static_cast<int8_t>(c);
    }
    return want == usum || static_cast<int64_t>(want) == ssum;
}

// Two bytes as a 16-bit value, high byte first when big: bytes 71 C7 give 0x71C7 when big and
// 0xC771 otherwise.
uint16_t word(const uint8_t* p, bool big) {
    return big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put_word(uint8_t* p, uint16_t v, bool big) {
    if (big) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}

// Resets a header before it is filled; the name buffer is only ended, since
// a header is read again for every block that brings more of it.
void clear_header(CpioHeader* h) {
    std::memset(static_cast<void*>(h), 0, offsetof(CpioHeader, name));
    h->name[0] = '\0';
}

// Copies the name of the header (up to its terminator) into h->name.
void take_name(const uint8_t* p, size_t len, CpioHeader* h) {
    // The name stops at its first NUL or after len bytes; finish_name has already bounded len by
    // CPIO_NAMESIZE_MAX.
    size_t n = 0;
    while (n < len && p[n]) ++n;
    std::memcpy(h->name, p, n);
    h->name[n] = '\0';
}

// Callers test this only for cpio formats; in a tar archive this name is an ordinary member.
bool is_trailer(const CpioHeader& h) { return std::strcmp(h.name, "TRAILER!!!") == 0; }

// The magics of the ASCII headers that carry 8-digit hex fields.
struct HexMagic {
    const char* magic;
    int format;
    bool stub;
    int encryption;
};
// The magic picks the layout and sets the stub flag (no padding, see tape_skip_padding) and an
// encryption level from 1 to 3 that header() logs. 070707 is absent here and is read as old ASCII.
constexpr HexMagic kHexMagics[] = {
    {"070701", CPIO_FMT_NEWASCII, false, 0},   {"070702", CPIO_FMT_CRCASCII, false, 0},
    {"070706", CPIO_FMT_LARGEASCII, false, 0}, {"070726", CPIO_FMT_LARGEASCII, true, 0},
    {"070206", CPIO_FMT_LARGEASCII, false, 1}, {"070306", CPIO_FMT_LARGEASCII, false, 2},
    {"071206", CPIO_FMT_LARGEASCII, false, 3}, {"070716", CPIO_FMT_EA_ACL, false, 0},
    {"070216", CPIO_FMT_EA_ACL, false, 2},     {"071216", CPIO_FMT_EA_ACL, false, 3},
};

// Name size, name and header length common to every format: the name follows
// the fixed part and is padded as the format wants.
CpioStep finish_name(const uint8_t* p, size_t avail, size_t fixed, uint64_t namesize, CpioHeader* h, size_t* n) {
    // Every name carries its terminator, so a size of 0 cannot be a header; one above
    // CPIO_NAMESIZE_MAX is treated as junk.
    if (namesize == 0 || namesize > CPIO_NAMESIZE_MAX) return CpioStep::Junk;
    size_t total = fixed + namesize;
    total += tape_skip_padding(h->format, h->stub, total);
    *n = total;
    // Need carries the whole length, padding included, so the scanner gathers the full header
    // before the name is read. New ASCII with an 11-byte name: 110 + 11 = 121, padded by 3 to 124.
    if (avail < total) return CpioStep::Need;
    h->namesize = static_cast<uint32_t>(namesize);
    h->name_offset = static_cast<uint32_t>(fixed);
    h->header_len = static_cast<uint32_t>(total);
    take_name(p + fixed, namesize, h);
    return CpioStep::Header;
}

CpioStep read_hex_header(const uint8_t* p, size_t avail, const HexMagic& m, CpioHeader* h, size_t* n) {
    const bool ea = m.format == CPIO_FMT_EA_ACL;
    // New and CRC ASCII have 13 hex fields (110 bytes); large and EA headers have 15 (126 bytes).
    const size_t fixed = (m.format == CPIO_FMT_NEWASCII || m.format == CPIO_FMT_CRCASCII) ? kNewAsciiLen : kLargeLen;
    *n = fixed;
    // Need asks for the fixed length first, since the name size is known only once the fields are
    // read.
    if (avail < fixed) return CpioStep::Need;
    // Room for the 15 fields of the larger layouts; entries not filled stay zero.
    uint64_t f[15] = {};
    const uint8_t* q = p + 6;
    // EA layout: nine fields from byte 6 to 77, a 32-byte text from 78 to 109 that is not read,
    // then two fields at 110 and 118.
    if (ea) {
        // 9 fields, a 32-byte text, 2 fields
        for (int i = 0; i < 9; ++i)
            if (!parse_hex(q + 8 * i, 8, &f[i])) return CpioStep::Junk;
        if (!parse_hex(q + 72 + 32, 8, &f[9]) || !parse_hex(q + 72 + 40, 8, &f[10])) return CpioStep::Junk;
    } else {
        // (110 - 6) / 8 = 13 or (126 - 6) / 8 = 15 fields.
        size_t count = (fixed - 6) / 8;
        for (size_t i = 0; i < count; ++i)
            if (!parse_hex(q + 8 * i, 8, &f[i])) return CpioStep::Junk;
    }
    // A bad digit returns before this point, so the previous header stays untouched.
    clear_header(h);
    std::memcpy(h->magic, p, 6);
    h->format = m.format;
    h->stub = m.stub;
    h->encryption = m.encryption;
    h->ino = f[0];
    h->mode = f[1];
    h->uid = f[2];
    h->gid = f[3];
    h->nlink = f[4];
    h->mtime = f[5];
    uint64_t namesize;
    if (fixed == kNewAsciiLen) {
        // ino mode uid gid nlink mtime filesize devmajor devminor rdevmajor rdevminor namesize check
        h->filesize = f[6];
        h->dev_major = f[7];
        h->dev_minor = f[8];
        namesize = f[11];
    } else if (!ea) {
        // ... mtime filesize_high filesize_low devmajor devminor rdevmajor rdevminor namesize check reserved
        h->filesize = (f[6] << 32) | f[7];
        h->dev_major = f[8];
        h->dev_minor = f[9];
        namesize = f[12];
    } else {
        // ... mtime filesize_high filesize_low namesize text[32] devmajor devminor
        h->filesize = (f[6] << 32) | f[7];
        namesize = f[8];
        h->dev_major = f[9];
        h->dev_minor = f[10];
    }
    return finish_name(p, avail, fixed, namesize, h, n);
}

CpioStep read_old_ascii(const uint8_t* p, size_t avail, CpioHeader* h, size_t* n) {
    *n = kOldAsciiLen;
    if (avail < kOldAsciiLen) return CpioStep::Need;
    // Field widths after the magic; their sum, 70, ends the fixed part at kOldAsciiLen.
    static const uint8_t kWidths[] = {6, 6, 6, 6, 6, 6, 6, 11, 6, 11};
    uint64_t f[10];
    size_t off = 6;
    for (int i = 0; i < 10; ++i) {
        if (!parse_oct_fixed(p + off, kWidths[i], &f[i])) return CpioStep::Junk;
        off += kWidths[i];
    }
    clear_header(h);
    std::memcpy(h->magic, p, 6);
    h->format = CPIO_FMT_OLDASCII;
    // dev ino mode uid gid nlink rdev mtime namesize filesize
    h->dev_major = f[0];
    h->ino = f[1];
    h->mode = f[2];
    h->uid = f[3];
    h->gid = f[4];
    h->nlink = f[5];
    h->dev_minor = f[6];
    h->mtime = f[7];
    h->filesize = f[9];
    return finish_name(p, avail, kOldAsciiLen, f[8], h, n);
}

CpioStep read_binary(const uint8_t* p, size_t avail, bool big, CpioHeader* h, size_t* n) {
    *n = kBinaryLen;
    if (avail < kBinaryLen) return CpioStep::Need;
    clear_header(h);
    // The magic is kept as text whatever the byte order.
    cm_copy_field(h->magic, "070707");
    h->format = big ? CPIO_FMT_BINARY_SWAPPED : CPIO_FMT_BINARY;
    h->dev_major = word(p + 2, big);
    h->ino = word(p + 4, big);
    h->mode = word(p + 6, big);
    h->uid = word(p + 8, big);
    h->gid = word(p + 10, big);
    h->nlink = word(p + 12, big);
    h->dev_minor = word(p + 14, big);
    // Both 32-bit values are stored as two words, high word first: words 0x0001 and 0x0002 give
    // 0x00010002.
    h->mtime = (static_cast<uint64_t>(word(p + 16, big)) << 16) | word(p + 18, big);
    h->filesize = (static_cast<uint64_t>(word(p + 22, big)) << 16) | word(p + 24, big);
    return finish_name(p, avail, kBinaryLen, word(p + 20, big), h, n);
}

// Mode bits of a tar member from its type flag.
uint64_t tar_mode(uint8_t typeflag, uint64_t mode) {
    // Permission bits stay, and the file-type bits come from the type flag: symlink '2' 0xA000,
    // character device '3' 0x2000, block device '4' 0x6000, directory '5' 0x4000, FIFO '6' 0x1000.
    uint64_t perm = mode & 07777;
    switch (typeflag) {
        case '2':
            return perm | 0xA000;
        case '3':
            return perm | 0x2000;
        case '4':
            return perm | 0x6000;
        case '5':
            return perm | 0x4000;
        case '6':
            return perm | 0x1000;
        default:
            return perm | 0x8000;  // regular, hard link, contiguous and unknown types, as GNU cpio
    }
}

CpioStep read_tar(const uint8_t* p, size_t avail, CpioHeader* h, size_t* n) {
    *n = 156;
    if (avail < 156) return CpioStep::Need;
    if (!tar_fields_plausible(p)) return CpioStep::Junk;
    *n = kTarBlock;
    // Only a plausible start waits for the whole 512-byte block and its checksum.
    if (avail < kTarBlock) return CpioStep::Need;
    if (!tar_checksum_ok(p)) return CpioStep::Junk;
    uint64_t size = 0;
    // The size must parse, since it decides where the next header lies; mode, uid, gid and mtime
    // fall back to 0.
    if (!parse_tar_number(p + 124, 12, &size)) return CpioStep::Junk;
    clear_header(h);
    const bool ustar = std::memcmp(p + 257, "ustar", 5) == 0;
    // POSIX ustar has a NUL after "ustar"; GNU tar writes a blank there, and its prefix field then
    // holds no path head.
    const bool posix = ustar && p[262] == '\0';
    cm_copy_field(h->magic, "ustar");
    h->format = ustar ? CPIO_FMT_USTAR : CPIO_FMT_TAR;
    uint64_t v = 0;
    h->mode = tar_mode(p[156], parse_tar_number(p + 100, 8, &v) ? v : 0);
    h->uid = parse_tar_number(p + 108, 8, &v) ? v : 0;
    h->gid = parse_tar_number(p + 116, 8, &v) ? v : 0;
    h->mtime = parse_tar_number(p + 136, 12, &v) ? v : 0;
    h->nlink = 1;
    h->filesize = size;
    if (ustar) {
        h->dev_major = parse_tar_number(p + 329, 8, &v) ? v : 0;
        h->dev_minor = parse_tar_number(p + 337, 8, &v) ? v : 0;
    }
    size_t len = 0;
    // The POSIX prefix (bytes 345 to 499) is joined to the name with a slash, up to 155 + 1 + 100
    // bytes.
    if (posix && p[345]) {
        while (len < 155 && p[345 + len]) h->name[len] = static_cast<char>(p[345 + len]), ++len;
        h->name[len++] = '/';
    }
    for (size_t i = 0; i < 100 && p[i]; ++i) h->name[len++] = static_cast<char>(p[i]);
    h->name[len] = '\0';
    // A name offset and name size of zero mark a tar header: its name is not a field after a fixed
    // part, and the header is one whole block.
    h->name_offset = 0;
    h->namesize = 0;
    h->header_len = kTarBlock;
    h->typeflag = static_cast<char>(p[156]);
    *n = kTarBlock;
    return CpioStep::Header;
}

// Sets the checksum field of a tar header after its other fields changed.
void tar_set_checksum(uint8_t* b) {
    // The field is set to blanks before summing, the way tar_checksum_ok counts it; a sum of 4660
    // is written as "011064".
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) sum += b[i];
    char ck[8];
    cm_snprintf(ck, sizeof ck, "%06o", sum & 0777777);
    std::memcpy(b + 148, ck, 7);  // six digits and the terminator; the blank stays
}

// Sets the size field of a tar header: 11 octal digits and a terminator.
void tar_set_size(uint8_t* b, uint64_t size) {
    char f[24];
    // Eleven zero-padded digits and the terminator fill the 12-byte field; 1000 gives
    // "00000001750".
    cm_snprintf(f, sizeof f, "%011llo", static_cast<unsigned long long>(size));
    std::memcpy(b + 124, f, 12);
}

// Builds a GNU long-name record ('L') for `name` into out: header and data
// padded to whole blocks. Returns its length.
size_t build_long_name(std::string_view name, bool slash, uint8_t* out) {
    // The data holds the name, the optional slash and a NUL, padded to whole blocks: a 150-byte
    // name gives 151 data bytes and 512 + 512 = 1024 in all.
    const size_t data = name.size() + (slash ? 1 : 0) + 1;
    const size_t total = kTarBlock + (data + kTarBlock - 1) / kTarBlock * kTarBlock;
    std::memset(out, 0, total);
    // GNU tar's name for a long-name record; the real name follows in the data blocks.
    std::memcpy(out, "././@LongLink", 13);
    std::memcpy(out + 100, "0000644", 7);
    std::memcpy(out + 108, "0000000", 7);
    std::memcpy(out + 116, "0000000", 7);
    tar_set_size(out, data);
    std::memcpy(out + 136, "00000000000", 11);
    out[156] = 'L';
    std::memcpy(out + 257, "ustar  ", 8);  // GNU magic and version, with its terminator
    tar_set_checksum(out);
    std::memcpy(out + kTarBlock, name.data(), name.size());
    if (slash) out[kTarBlock + name.size()] = '/';
    return total;
}

// Calls fn(key, value) for each whole record "<length> <key>=<value>\n" of
// pax header data; stops at the first malformed record.
template <typename Fn>
void pax_records(const uint8_t* d, size_t len, Fn fn) {
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        // The rl <= len test stops adding digits once the length already exceeds the data, which
        // also keeps rl from overflowing.
        uint64_t rl = 0;
        while (j < len && d[j] >= '0' && d[j] <= '9' && rl <= len) rl = rl * 10 + (d[j++] - '0');
        // digits, a blank, "k=" and the newline at least
        if (j == i || j >= len || d[j] != ' ' || rl < j - i + 4 || rl > len - i || d[i + rl - 1] != '\n') return;
        // For "12 path=a/b\n" rl is 12, which passes since 12 >= 2 + 4 and the last byte is the
        // newline; rec starts after the blank and rec_len is 12 - 1 - 3 = 8, "path=a/b".
        const char* rec = reinterpret_cast<const char*>(d + j + 1);
        const size_t rec_len = i + rl - 1 - (j + 1);  // without the newline
        const void* eq = std::memchr(rec, '=', rec_len);
        // A record without '=' or with an empty key ends the walk like any malformed one.
        if (!eq || eq == rec) return;
        const size_t klen = static_cast<const char*>(eq) - rec;
        // The callback also gets the record's start and full length, so flat rewriting can copy
        // the record whole.
        fn(std::string_view(rec, klen), std::string_view(rec + klen + 1, rec_len - klen - 1), i, rl);
        i += rl;
    }
}

// Unsigned decimal digits, optionally followed by a fraction (pax times).
bool pax_number(std::string_view v, bool fraction, uint64_t* out) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        // Stops any value whose next digit could pass UINT64_MAX.
        if (n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    }
    if (i == 0) return false;
    // Anything after the digits fails, except a fraction where one is allowed, which is dropped:
    // "12.75" gives 12.
    if (i < v.size() && !(fraction && v[i] == '.')) return false;
    *out = n;
    return true;
}

// Copies a name of an extension record, cut to the name buffer.
void take_ext_name(std::string_view v, char (&out)[CPIO_NAMESIZE_MAX + 1]) {
    // A value is cut at its first NUL and then to CPIO_NAMESIZE_MAX bytes, the latter cut being
    // logged.
    size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    if (v.size() > CPIO_NAMESIZE_MAX) {
        LogPrintf("%l1 cpioana: name of %d bytes in a tar extension record cut to %d", static_cast<int>(v.size()),
                  static_cast<int>(CPIO_NAMESIZE_MAX));
        v = v.substr(0, CPIO_NAMESIZE_MAX);
    }
    std::memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
}

// Symlinks, block devices, sockets and any other type give '?'.
char member_type(uint64_t mode) {
    switch (mode & 0xF000) {
        case 0x2000:
            return 'c';
        case 0x4000:
            return 'd';
        case 0x8000:
            return 'f';
        case 0x1000:
            return 'p';
        default:
            return '?';
    }
}

void format_time(uint64_t t, char (&out)[ANALYSER_TIME_SIZE]) {
    struct tm tm {};
    // A value that does not survive the cast to time_t, a failed localtime_r or an empty strftime
    // result all give the text of zeros.
    time_t tt = static_cast<time_t>(t);
    if (static_cast<uint64_t>(tt) != t || !localtime_r(&tt, &tm) ||
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        cm_copy_field(out, "0000-00-00 00:00:00");
}

// Trailing slashes are dropped and reported, but a lone "/" stays: "a/b/" gives "b" with the flag
// set, "/a" gives "a", "/" gives "/".
std::string_view last_component(std::string_view name, bool* trailing_slash) {
    *trailing_slash = false;
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
        *trailing_slash = true;
    }
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
    return name;
}

// Builds a header of the given format for an empty member with this name
// (the closing trailer). Returns its length, 0 for an unknown format.
size_t build_trailer(int format, uint8_t* out) {
    static const char kName[] = "TRAILER!!!";
    const size_t ns = sizeof kName;  // 11, with the terminator
    switch (format) {
        case CPIO_FMT_NEWASCII:
        case CPIO_FMT_CRCASCII:
        case CPIO_FMT_LARGEASCII:
        case CPIO_FMT_EA_ACL: {
            char fixed[kNewAsciiLen + 1];
            // New ASCII layout with nlink 1 and namesize 11; large and EA archives get a 070701
            // trailer, CRC archives 070702.
            cm_snprintf(fixed, sizeof fixed, "%s%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x",
                        format == CPIO_FMT_CRCASCII ? "070702" : "070701", 0u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u,
                        static_cast<unsigned>(ns), 0u);
            size_t len = kNewAsciiLen + ns;
            // 110 + 11 = 121, padded to 124.
            size_t total = len + tape_skip_padding(CPIO_FMT_NEWASCII, false, len);
            std::memset(out, 0, total);
            std::memcpy(out, fixed, kNewAsciiLen);
            std::memcpy(out + kNewAsciiLen, kName, ns);
            return total;
        }
        case CPIO_FMT_OLDASCII: {
            char fixed[kOldAsciiLen + 1];
            // Ten octal fields in the order read_old_ascii reads them, with nlink 1 in the sixth;
            // old ASCII has no padding.
            cm_snprintf(fixed, sizeof fixed, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", 0u, 0u, 0u, 0u, 0u, 1u,
                        0u, 0u, static_cast<unsigned>(ns), 0u);
            std::memcpy(out, fixed, kOldAsciiLen);
            std::memcpy(out + kOldAsciiLen, kName, ns);
            return kOldAsciiLen + ns;
        }
        case CPIO_FMT_BINARY:
        case CPIO_FMT_BINARY_SWAPPED: {
            bool big = format == CPIO_FMT_BINARY_SWAPPED;
            // 26 + 11 = 37, padded to 38; the magic, nlink at byte 12 and namesize at byte 20 are
            // written in the archive's byte order.
            size_t total = kBinaryLen + ns + tape_skip_padding(format, false, kBinaryLen + ns);
            std::memset(out, 0, total);
            put_word(out, 070707, big);
            put_word(out + 12, 1, big);
            put_word(out + kBinaryNamesize, static_cast<uint16_t>(ns), big);
            std::memcpy(out + kBinaryLen, kName, ns);
            return total;
        }
        case CPIO_FMT_TAR:
        case CPIO_FMT_USTAR:
            // A tar archive ends with two zero blocks.
            std::memset(out, 0, 2 * kTarBlock);
            return 2 * kTarBlock;
        default:
            return 0;
    }
}

}  // namespace

bool tar_extension(const CpioHeader& h) {
    // Only tar headers can be extension records: long name 'L', long link 'K', pax 'x' and global
    // pax 'g'.
    if (h.format != CPIO_FMT_TAR && h.format != CPIO_FMT_USTAR) return false;
    return h.typeflag == 'L' || h.typeflag == 'K' || h.typeflag == 'x' || h.typeflag == 'g';
}

uint32_t tape_skip_padding(int format, bool stub, u128 offset) {
    uint32_t pad = 0;
    // Stub headers get no padding at all.
    if (stub) {
        LogPrintf("%l6 %s: zero padding for CPIO_MAGIC_STUB", "tape_skip_padding");
        return 0;
    }
    switch (format) {
        case CPIO_FMT_NEWASCII:
        case CPIO_FMT_CRCASCII:
        case CPIO_FMT_LARGEASCII:
        case CPIO_FMT_EA_ACL:
            // Up to the next multiple of 4: offset 121 gives 3.
            pad = static_cast<uint32_t>((4 - offset % 4) % 4);
            break;
        case CPIO_FMT_BINARY:
        case CPIO_FMT_BINARY_SWAPPED:
            pad = static_cast<uint32_t>((2 - offset % 2) % 2);
            break;
        case CPIO_FMT_TAR:
        case CPIO_FMT_USTAR:
            // Tar pads to 512: offset 1000 gives 24.
            pad = static_cast<uint32_t>((kTarBlock - offset % kTarBlock) % kTarBlock);
            break;
        default:
            pad = 0;
    }
    return pad;
}

CpioStep read_in_header(const uint8_t* p, size_t avail, bool tar_end, CpioHeader* h, size_t* n) {
    *n = 6;
    // Six bytes are enough to tell the formats apart.
    if (avail < 6) return CpioStep::Need;
    CpioStep r = CpioStep::Junk;
    // Every ASCII magic starts with "07". A hex magic whose fields fail goes on to the tar test,
    // unless it is 070707, which goes to old ASCII first.
    if (p[0] == '0' && p[1] == '7') {
        for (const HexMagic& m : kHexMagics) {
            if (std::memcmp(p, m.magic, 6) == 0) {
                r = read_hex_header(p, avail, m, h, n);
                break;
            }
        }
        if (r == CpioStep::Junk && std::memcmp(p, "070707", 6) == 0) r = read_old_ascii(p, avail, h, n);
    } else if ((p[0] == kBinLo && p[1] == kBinHi) || (p[0] == kBinHi && p[1] == kBinLo)) {
        // kBinHi first selects the swapped, big-endian reading.
        r = read_binary(p, avail, p[0] == kBinHi, h, n);
    }
    if (r != CpioStep::Junk) return r;
    // Not a cpio header: a tar header, or the zero block that ends a tar archive.
    if (tar_end && p[0] == 0) {
        *n = kTarBlock;
        // The zero block is looked for only once the archive is known to be tar; otherwise it goes
        // to read_tar like any other block.
        if (avail < kTarBlock) return CpioStep::Need;
        size_t i = 0;
        while (i < kTarBlock && p[i] == 0) ++i;
        // A block that is not all zeros still gets a chance as a tar header.
        if (i == kTarBlock) return CpioStep::TarEnd;
    }
    return read_tar(p, avail, h, n);
}

// ---------------------------------------------------------------------------

CpioAnalyser::CpioAnalyser(AnalyserIo* io)
    : StreamScanner(CPIO_CARRY_SIZE), ext_data_(new uint8_t[CPIO_EXT_MAX]), held_(new uint8_t[CPIO_EXT_MAX]) {
    set_io(io);
}

// Back to the state before the first block; the restore mode and flat flag set by set_restore are
// kept.
void CpioAnalyser::reset() {
    reset_scanner();
    hdr_ = CpioHeader{};
    format_ = CPIO_FMT_UNKNOWN;
    pending_ = false;
    files_ = dirs_ = 0;
    cm_copy_field(last_file_offset_, "0");
    cm_copy_field(last_dir_offset_, "0");
    last_name_[0] = '\0';
    trailer_state_ = 0;
    trailer_len_ = 0;
    ext_clear();
}

void CpioAnalyser::set_restore(AnalyserRestoreMode mode, bool flat_names) {
    mode_ = mode;
    flat_ = flat_names;
}

void CpioAnalyser::request_trailer() {
    // trailer_state_ is 1 when requested, 2 when built in trailer_, and 3 once the stream's own
    // trailer was met or close_output wrote one; a request made before the format is known is
    // built at the next header.
    trailer_state_ = 1;
    if (format_ != CPIO_FMT_UNKNOWN) prepare_trailer();
}

void CpioAnalyser::prepare_trailer() {
    trailer_len_ = build_trailer(format_, trailer_);
    // An unknown format builds nothing and leaves the request at 1.
    if (trailer_len_) trailer_state_ = 2;
}

const uint8_t* CpioAnalyser::generated_trailer(size_t* n) const {
    *n = trailer_state_ == 2 ? trailer_len_ : 0;
    return trailer_state_ == 2 ? trailer_ : nullptr;
}

void CpioAnalyser::ext_clear() {
    ext_active_ = false;
    cm_copy_field(ext_start_, "0");
    ext_type_ = 0;
    ext_size_ = ext_seen_ = 0;
    ext_len_ = 0;
    ext_name_[0] = ext_link_[0] = '\0';
    ext_has_name_ = ext_has_link_ = ext_has_size_ = ext_has_mtime_ = false;
    ext_member_size_ = ext_mtime_ = 0;
    held_len_ = 0;
}

// The header of an extension record: its data is collected (and in flat
// rewriting held back) until the next header.
void CpioAnalyser::ext_record(const uint8_t* p, const char* offset) {
    const CpioHeader& h = hdr_;
    // In a chain such as an 'x' after an 'L', the offset of the first record is kept, and
    // list_member uses it for the member.
    if (!ext_active_) {
        ext_active_ = true;
        cm_copy_field(ext_start_, offset);
    }
    ext_type_ = h.typeflag;
    ext_size_ = h.filesize;
    ext_seen_ = 0;
    ext_len_ = 0;
    // The header is kept for ext_hold, which reuses it with a new size and checksum.
    std::memcpy(ext_hdr_, p, kTarBlock);
    char size[DECSTR_SIZE];
    cm_dec_from_u64(size, h.filesize);
    LogPrintf("%l5 cpioana: tar extension record '%c' of %s bytes at %s", h.typeflag, size, offset);
    // Outside flat rewriting the record goes to the output unchanged; in flat rewriting
    // ext_record_done holds it back.
    const bool flat = rewriting() && flat_;
    if (rewriting() && !flat) emit(p, kTarBlock);
    // Data plus padding to the next block: 30 bytes of data skip 30 + 482 = 512.
    skip_data(static_cast<u128>(h.filesize) + tape_skip_padding(h.format, false, h.filesize), true, flat);
}

void CpioAnalyser::member_data(const uint8_t* p, size_t n) {
    // Only the data itself is kept, not the padding after it.
    uint64_t left = ext_size_ - ext_seen_;
    size_t use = n < left ? n : static_cast<size_t>(left);
    // Only the first CPIO_EXT_MAX bytes are stored; ext_seen_ counts all of them so that
    // ext_record_done can log the cut.
    size_t room = CPIO_EXT_MAX - ext_len_;
    size_t keep = use < room ? use : room;
    std::memcpy(ext_data_.get() + ext_len_, p, keep);
    ext_len_ += keep;
    ext_seen_ += use;
}

// Flat rewriting: keeps a record (header and padded data) for the member.
void CpioAnalyser::ext_hold(const uint8_t* p, size_t n) {
    // A record with 100 data bytes takes 512 + 512 bytes of held_.
    const size_t padded = (n + kTarBlock - 1) / kTarBlock * kTarBlock;
    // Written as a subtraction so that the sum cannot overflow; held_len_ stays within
    // CPIO_EXT_MAX.
    if (kTarBlock + padded > CPIO_EXT_MAX - held_len_) {
        LogPrintf("%l0 cpioana: tar extension record '%c' too large to rewrite, left out", ext_type_);
        return;
    }
    std::memcpy(held_.get() + held_len_, p, kTarBlock);
    std::memcpy(held_.get() + held_len_ + kTarBlock, ext_data_.get(), n);
    std::memset(held_.get() + held_len_ + kTarBlock + n, 0, padded - n);
    // The size is set anew because pax data may have lost its path record; the checksum then
    // follows it.
    tar_set_size(held_.get() + held_len_, n);
    tar_set_checksum(held_.get() + held_len_);
    held_len_ += kTarBlock + padded;
}

// The data of the record is complete: take out what applies to the member.
void CpioAnalyser::ext_record_done() {
    const char type = ext_type_;
    // Cleared first, so that the next header does not finish the record a second time.
    ext_type_ = 0;
    const uint8_t* d = ext_data_.get();
    if (ext_seen_ > ext_len_)
        LogPrintf("%l1 cpioana: tar extension record '%c' of %llu bytes, first %d read", type,
                  static_cast<unsigned long long>(ext_size_), static_cast<int>(ext_len_));
    if (type == 'L' || type == 'K') {
        std::string_view v(reinterpret_cast<const char*>(d), ext_len_);
        if (type == 'L') {
            take_ext_name(v, ext_name_);
            ext_has_name_ = true;
        } else {
            take_ext_name(v, ext_link_);
            ext_has_link_ = true;
            // Only the long link is held back: a long name is replaced by the flat name that
            // rewrite_tar_flat writes.
            if (rewriting() && flat_) ext_hold(ext_hdr_, ext_len_);
        }
        return;
    }
    // A pax header: its records, of which a global one ('g') names no member.
    const bool local = type == 'x';
    size_t kept = 0;  // flat rewriting: the records without the path, in place
    uint8_t* keep = ext_data_.get();
    // The path record is dropped from the kept data since the flat name replaces it; linkpath,
    // size, mtime and other records stay.
    pax_records(d, ext_len_, [&](std::string_view key, std::string_view value, size_t at, size_t len) {
        bool drop = false;
        if (local && key == "path") {
            take_ext_name(value, ext_name_);
            ext_has_name_ = drop = true;
        } else if (local && key == "linkpath") {
            take_ext_name(value, ext_link_);
            ext_has_link_ = true;
        } else if (local && key == "size") {
            // A malformed size leaves the header's own size in force.
            ext_has_size_ = pax_number(value, false, &ext_member_size_);
        } else if (local && key == "mtime") {
            ext_has_mtime_ = pax_number(value, true, &ext_mtime_);
        }
        if (!drop) {
            std::memmove(keep + kept, d + at, len);  // kept <= at: never overtakes the reading
            kept += len;
        }
    });
    // A pax header that held only the path is left out altogether.
    if (rewriting() && flat_ && kept > 0) ext_hold(ext_hdr_, kept);
}

// The member after extension records takes their name, size and time.
void CpioAnalyser::ext_apply() {
    CpioHeader& h = hdr_;
    // Only the facts that the records carried override the member's header.
    if (ext_has_name_) cm_copy_field(h.name, ext_name_);
    if (ext_has_size_) h.filesize = ext_member_size_;
    if (ext_has_mtime_) h.mtime = ext_mtime_;
    if (ext_has_link_) LogPrintf("%l5 cpioana: %s links to %s", h.name, ext_link_);
}

StreamScanner::Step CpioAnalyser::read_header(const uint8_t* p, size_t avail) {
    // The all-zero end block is looked for only in an archive already seen to be tar.
    const bool tar_end = format_ == CPIO_FMT_TAR || format_ == CPIO_FMT_USTAR;
    size_t n = 0;
    CpioStep r = read_in_header(p, avail, tar_end, &hdr_, &n);
    hdr_is_tar_end_ = r == CpioStep::TarEnd;
    switch (r) {
        case CpioStep::Need:
            return {StepKind::Need, n};
        case CpioStep::Junk:
            return {StepKind::Junk, 1};
        case CpioStep::Header:
        case CpioStep::TarEnd:
            break;
    }
    // TarEnd is also reported as a header of n bytes; hdr_is_tar_end_ lets header() tell the two
    // apart.
    return {StepKind::Header, n};
}

void CpioAnalyser::header_after_junk(const uint8_t* p, size_t n, uint64_t junk) {
    long j = static_cast<long>(junk);
    if (ext_type_ || ext_active_) {
        // The member the records belonged to was lost with the junk.
        LogPrintf("%l1 cpioana: tar extension records at %s lost their member", ext_start_);
        ext_clear();
    }
    if (hdr_is_tar_end_) {
        // nothing format-specific to say about the end block
    } else if (hdr_.format == CPIO_FMT_NEWASCII) {
        LogPrintf("%l0 warning: before read_in_new_ascii skipped %ld bytes of junk", j);
    } else if (hdr_.format == CPIO_FMT_CRCASCII) {
        LogPrintf("%l0 warning: crcascii %s skipped %ld bytes of junk", stream_offset(), j);
    } else if (hdr_.format == CPIO_FMT_BINARY || hdr_.format == CPIO_FMT_BINARY_SWAPPED) {
        LogPrintf("%l0 warning: binary skipped %ld bytes of junk", j);
    } else if (hdr_.format == CPIO_FMT_OLDASCII) {
        LogPrintf("%l0 warning: oldascii skipped %ld bytes of junk", j);
    } else if (hdr_.format == CPIO_FMT_LARGEASCII) {
        LogPrintf("%l0 warning: before read_in_large_ascii skipped %ld bytes of junk", j);
    } else if (hdr_.format == CPIO_FMT_EA_ACL) {
        LogPrintf("%l0 warning: before read_in_ea_acl skipped %ld bytes of junk", j);
    }
    // The fixed part of the header, byte by byte.
    char text[3 * kLargeLen + 1];
    // Tar headers have no name offset, so up to 126 bytes are shown; text holds three characters
    // per byte, such as " c7", and the terminator.
    size_t fixed = hdr_.name_offset ? hdr_.name_offset : (n < kLargeLen ? n : kLargeLen);
    if (fixed > kLargeLen) fixed = kLargeLen;
    size_t used = 0;
    for (size_t i = 0; i < fixed; ++i) used += cm_snprintf(text + used, sizeof text - used, " %x", p[i]);
    LogPrintf("%l0 The next header after junk is: %s", text);
}

void CpioAnalyser::list_member(const char* offset) {
    const CpioHeader& h = hdr_;
    AnalyserSegments segs;
    io_->segments(&segs);
    char rel[DECSTR_SIZE];
    uint32_t segment = 0;
    // On overflow rel is "0" and the member is still listed.
    analyser_segment_offset(segs, offset, rel, &segment);

    const bool v2 = io_->lis_v2();
    const bool compressed = io_->compressed();
    // A format-1 line is left open for its second offset, which is this header's relative offset;
    // the next header, trailer included, completes it.
    if (pending_ && !v2 && !compressed) {
        char text[DECSTR_SIZE + 2];
        cm_snprintf(text, sizeof text, " %s", rel);
        analyser_lis(*io_, text);
        LogPrintf("%l5 cpioana: delayed Offset2 %s", rel);
    }
    pending_ = false;
    LogPrintf("%l5 Catched file (%d) %s\n", h.format, h.name);
    // The trailer and the tar end block close the previous line but are not listed themselves.
    if (hdr_is_tar_end_ || (h.format != CPIO_FMT_TAR && h.format != CPIO_FMT_USTAR && is_trailer(h))) return;

    cm_copy_field(last_name_, h.name);
    const char type = member_type(h.mode);
    const size_t nlen = std::strlen(h.name);
    // Directories are listed with a trailing slash even when the archive stores none.
    const bool add_slash = type == 'd' && (nlen == 0 || h.name[nlen - 1] != '/');
    AnalyserMember m;  // every field is set below
    char quoted[ANALYSER_QUOTED_MAX + 2];
    // At most ANALYSER_QUOTED_MAX escaped bytes, so m.name (ANALYSER_QUOTED_MAX + 8) holds them
    // with two quotes, the slash, a blank, the type and the terminator.
    analyser_escape_name(h.name, nlen, quoted, sizeof quoted - 1);
    cm_snprintf(m.name, sizeof m.name, "\"%s%s\" %c", quoted, add_slash ? "/" : "", type);
    format_time(h.mtime, m.time1);
    cm_copy_field(m.time2, m.time1);
    m.segment = segment;
    cm_copy_field(m.offset, rel);
    cm_copy_field(m.stream_offset, offset);
    // The counters and the last offsets are kept per type.
    if (type == 'd') {
        ++dirs_;
        cm_copy_field(last_dir_offset_, rel);
    } else {
        ++files_;
        cm_copy_field(last_file_offset_, rel);
    }

    char line[sizeof m.name + 4 * ANALYSER_TIME_SIZE + 6 * DECSTR_SIZE + 64];
    // A compressed backup hands the member over, and the media path writes its line.
    if (compressed) io_->member(m);
    if (!v2 && !compressed) {
        // Format 1: name, times, segment and relative offset, with no trailing newline, so the
        // delayed second offset can be appended.
        cm_snprintf(line, sizeof line, "\n%s %s %s %u %s", m.name, m.time1, m.time2, segment, rel);
        analyser_lis(*io_, line);
        pending_ = true;
    }
    if (v2) {
        char size[DECSTR_SIZE];
        cm_dec_from_u64(size, h.filesize);
        // Format 2 is complete at once: size, inode and device numbers follow the offset, and no
        // delayed offset is written.
        cm_snprintf(line, sizeof line, "\n%s %s %s %u %s %s %lu %ld %ld", m.name, m.time1, m.time2, segment, rel, size,
                    static_cast<unsigned long>(h.ino), static_cast<long>(h.dev_major), static_cast<long>(h.dev_minor));
        analyser_lis(*io_, line);
    }
}

void CpioAnalyser::rewrite_header(const uint8_t* p, size_t n) {
    const CpioHeader& h = hdr_;
    const bool tar = h.format == CPIO_FMT_TAR || h.format == CPIO_FMT_USTAR;
    // Outside flat rewriting, and for the end markers, the header passes unchanged.
    if (!flat_ || hdr_is_tar_end_ || (!tar && is_trailer(h))) {
        emit(p, n);
        return;
    }
    bool slash = false;
    std::string_view flat = last_component(h.name, &slash);
    if (tar) {
        // Only an empty name gives an empty component; tar then keeps the full name.
        if (flat.empty()) flat = h.name;
        rewrite_tar_flat(p, flat, slash);
        return;
    }
    // A cpio name already free of directories passes unchanged.
    if (flat.empty() || flat == h.name) {
        emit(p, n);
        return;
    }
    // Holds the fixed part and the new name, which is a suffix of the old one and so never longer.
    uint8_t out[CPIO_CARRY_SIZE];
    const size_t fixed = h.name_offset;
    // The new name size counts slash and terminator: "a/b/c" gives "c" and 2.
    const size_t ns = flat.size() + (slash ? 1 : 0) + 1;
    switch (h.format) {
        case CPIO_FMT_BINARY:
        case CPIO_FMT_BINARY_SWAPPED: {
            std::memcpy(out, p, fixed);
            put_word(out + kBinaryNamesize, static_cast<uint16_t>(ns), h.format == CPIO_FMT_BINARY_SWAPPED);
            break;
        }
        case CPIO_FMT_OLDASCII: {
            std::memcpy(out, p, fixed);
            char f[8];
            cm_snprintf(f, sizeof f, "%06o", static_cast<unsigned>(ns));
            std::memcpy(out + kOldAsciiNamesize, f, 6);
            break;
        }
        default: {  // the hex formats
            std::memcpy(out, p, fixed);
            size_t at = h.format == CPIO_FMT_LARGEASCII ? kLargeNamesize
                        : h.format == CPIO_FMT_EA_ACL   ? kEaNamesize
                                                        : kNewAsciiNamesize;
            char f[10];
            cm_snprintf(f, sizeof f, "%08x", static_cast<unsigned>(ns));
            std::memcpy(out + at, f, 8);
            break;
        }
    }
    size_t len = fixed;
    std::memcpy(out + len, flat.data(), flat.size());
    len += flat.size();
    if (slash) out[len++] = '/';
    out[len++] = '\0';
    // Only the header is padded; the data padding in header() depends on the file size alone, so
    // it stays valid. New ASCII with "c": 110 + 2 = 112, pad 0.
    if (h.format != CPIO_FMT_OLDASCII) {
        uint32_t pad = tape_skip_padding(h.format, h.stub, len);
        std::memset(out + len, 0, pad);
        len += pad;
    }
    emit(out, len);
}

// A tar member under its last name component: the extension records held
// back (long links, pax headers without their path) come first, then a GNU
// long-name record when the name does not fit the 100-byte field, then the
// header with the name field rewritten.
void CpioAnalyser::rewrite_tar_flat(const uint8_t* p, std::string_view flat, bool slash) {
    // Held extension records go first, then the long-name record, so that the member's header
    // comes last.
    emit(held_.get(), held_len_);
    const size_t len = flat.size() + (slash ? 1 : 0);
    uint8_t out[kTarBlock + CPIO_NAMESIZE_MAX + 2 * kTarBlock];
    // The long-name record is built in out and emitted before out is reused for the header.
    if (len > 100) emit(out, build_long_name(flat, slash, out));
    std::memcpy(out, p, kTarBlock);
    std::memset(out, 0, 100);
    // A long name still fills the 100-byte field with its first 100 bytes; the long-name record
    // carries the whole name.
    const size_t field = len > 100 ? 100 : len;
    std::memcpy(out, flat.data(), field < flat.size() ? field : flat.size());
    // The slash goes into the field only when name and slash both fit.
    if (slash && len <= 100) out[flat.size()] = '/';
    // POSIX ustar keeps the path head in the prefix field; GNU tar keeps
    // other facts there, which stay.
    if (hdr_.format == CPIO_FMT_USTAR && p[262] == '\0') std::memset(out + 345, 0, 155);
    // The renamed header needs its checksum computed again.
    tar_set_checksum(out);
    emit(out, kTarBlock);
}

void CpioAnalyser::header(const uint8_t* p, size_t n, const char* offset) {
    const CpioHeader& h = hdr_;
    // A new header means that the data of an open extension record is complete.
    if (ext_type_) ext_record_done();
    if (!hdr_is_tar_end_) {
        if (h.format != format_) {
            if (h.format == CPIO_FMT_BINARY_SWAPPED) LogPrintf("%l0 warning: archive header has reverse byte-order");
            format_ = h.format;
        }
        // A trailer requested before any header is built now that the format is known.
        if (trailer_state_ == 1) prepare_trailer();
        if (tar_extension(h)) {
            ext_record(p, offset);
            return;
        }
    }
    // Records followed by a cpio header or by the end block belong to no member and are dropped;
    // before a tar member they are applied.
    if (ext_active_) {
        if (hdr_is_tar_end_ || (h.format != CPIO_FMT_TAR && h.format != CPIO_FMT_USTAR)) {
            LogPrintf("%l1 cpioana: tar extension records at %s have no member", ext_start_);
            ext_clear();
        } else {
            ext_apply();
        }
    }
    // A member's range starts at its first extension record, so that a
    // restore of the range carries the long name.
    list_member(ext_active_ ? ext_start_ : offset);

    // The end block has no data.
    u128 size = hdr_is_tar_end_ ? 0 : h.filesize;
    if (!hdr_is_tar_end_ && h.encryption) {
        static const char* const kEnc[] = {"", "%l5 Encryption - magic = %s", "%l5 BF Encryption - magic = %s",
                                           "%l5 AES Encryption - magic = %s"};
        // Levels 1 to 3, taken from the magic table, index kEnc.
        LogPrintf(kEnc[h.encryption], h.magic);
        if (h.encryption == 3) {
            // AES works on 16-byte blocks: the stored data is the size rounded up.
            char text[DECSTR_SIZE];
            cm_dec_from_u64(text, h.filesize);
            LogPrintf("%l5 process_copy_in: AES filesize = %s", text);
            // A size of 100 gives an alignment of 12 and 112 bytes to skip.
            uint32_t align = static_cast<uint32_t>((16 - size % 16) % 16);
            size += align;
            char aligned[DECSTR_SIZE];
            cm_dec_add_u64(aligned, text, align);
            LogPrintf("%l5 process_copy_in: AES alignment = %d > filesize aligned = %s", static_cast<int>(align),
                      aligned);
        }
    }
    uint32_t pad = tape_skip_padding(h.format, h.stub, size);
    LogPrintf("%l5 i_pad = %d", static_cast<int>(pad));

    // Rewriting comes before ext_clear, since rewrite_tar_flat emits the held records.
    if (rewriting()) rewrite_header(p, n);
    ext_clear();
    if (hdr_is_tar_end_ || (h.format != CPIO_FMT_TAR && h.format != CPIO_FMT_USTAR && is_trailer(h))) {
        LogPrintf("%l4 TRAILER!!!");
        set_end();
        if (trailer_state_ == 1 || trailer_state_ == 2) trailer_state_ = 3;  // the stream brings its own
        return;
    }
    // Data and its padding are skipped; the next header is read after them.
    skip_data(size + pad);
}

void CpioAnalyser::close_output() {
    // The output so far holds whole members only; close it as an archive.
    size_t n = build_trailer(format_, trailer_);
    // An unknown format writes no trailer.
    if (n) {
        trailer_len_ = n;
        emit(trailer_, n);
        trailer_state_ = 3;
    }
    LogPrintf("%l0 cpioana_func: cpio_analyze_buffer: After Synchronization loss ...");
    LogPrintf("%l0 Returning with *pi_ff_outbytes = gi_ff_stop_ooffset = %d", static_cast<int>(out_used()));
}

int CpioAnalyser::finish(uint8_t* out, size_t* out_length, char* detail, size_t detail_size) {
    // A final call with no data.
    return analyze_call(nullptr, 0, out, out_length, detail, detail_size, true);
}

int CpioAnalyser::analyze(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                          size_t detail_size) {
    return analyze_call(data, length, out, out_length, detail, detail_size, false);
}

int CpioAnalyser::analyze_call(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                               size_t detail_size, bool final) {
    if (detail && detail_size) detail[0] = '\0';
    // Data may be null only with zero length, and an output buffer needs its length.
    if ((!data && length) || (out && !out_length)) return CPIO_ERR_ARGUMENT;
    // The output buffer must take the whole input plus CPIO_OUT_SLACK, since rewriting can add
    // bytes such as long-name records and a trailer.
    if (out && (*out_length < length || *out_length - length < CPIO_OUT_SLACK)) {
        *out_length = 0;
        return CPIO_ERR_OUTPUT;
    }
    LogPrintf("%l5 cpio_analyze_buffer: gi_internal_offset = %d, i_numbytes = %d", static_cast<int>(carried()),
              static_cast<int>(length));
    LogPrintf("%l5 cpio_analyze_buffer: i_numbytes = %d", static_cast<int>(length));
    LogPrintf("%l5 cpio_analyze_buffer: i_bytes_to_analyze = %d", static_cast<int>(carried() + length));
    begin_call(out, out ? *out_length : 0, detail, detail_size, final);
    int status = 0;
    // Null data with zero length is passed as an empty literal, so scan always gets a non-null
    // pointer.
    size_t used = process_copy_in(data ? data : reinterpret_cast<const uint8_t*>(""), length, &status);
    LogPrintf("%l5 cpio_analyze_buffer: i_analyzed_bytes = %d", static_cast<int>(used));
    LogPrintf("%l5 cpio_analyze_buffer: gi_internal_offset = %d", static_cast<int>(carried()));
    LogPrintf("%l5 cpio_analyze_buffer: gi_internal_offset (after memcpy) = %d", static_cast<int>(carried()));
    if (out) *out_length = out_used();
    // The buffers of this call are detached from the scanner before returning.
    begin_call(nullptr, 0, nullptr, 0);
    // An offset beyond 22 digits is reported only when nothing else failed.
    if (status == 0 && offset_overflow()) status = CPIO_ERR_OFFSET;
    // A detail text already set during the scan is kept.
    if (status && detail && !detail[0]) FormatCPIOErrMsg(status, detail, detail_size);
    return status;
}

size_t CpioAnalyser::process_copy_in(const uint8_t* buffer, size_t length, int* status) {
    return scan(buffer, length, status);
}

int FormatCPIOErrMsg(int status, char* buf, size_t size) {
    const char* text;
    switch (status) {
        case 0:
            text = "CPIO no error";
            break;
        case CPIO_ERR_ARGUMENT:
            text = "CPIO invalid argument (no data or no output length)";
            break;
        case CPIO_ERR_OUTPUT:
            text = "CPIO output buffer too small";
            break;
        case CPIO_ERR_OFFSET:
            text = "CPIO stream offset beyond 22 digits";
            break;
        default:
            text = "CPIO unknown error";
            break;
    }
    char full[128];
    // The length the full message needs, its terminator included.
    size_t need = cm_snprintf(full, sizeof full, "%s [%d]", text, status) + 1;
    // With no buffer or too small a one, the shorter complaint goes in when there is room at all,
    // and 0 is returned.
    if (!buf || size < need) {
        LogPrintf("%l0 FormatCPIOErrMsg:: Buffer size too small %d < %d", static_cast<int>(size),
                  static_cast<int>(need));
        if (buf && size)
            cm_snprintf(buf, size, "FormatCPIOErrMsg:: Buffer size too small %d < %d", static_cast<int>(size),
                        static_cast<int>(need));
        return 0;
    }
    cm_strlcpy(buf, full, size);
    return 1;
}

CpioAnalyser& cpio_analyser() {
    // One analyser for the process, created on first use; its carry buffer and state persist
    // between calls of cpio_analyze_buffer.
    static CpioAnalyser analyser;
    return analyser;
}

int cpio_analyze_buffer(const char* data, size_t length, char* out_buffer, size_t* out_length, char* context,
                        size_t context_size) {
    int status = cpio_analyser().analyze(reinterpret_cast<const uint8_t*>(data), length,
                                         reinterpret_cast<uint8_t*>(out_buffer), out_length, context, context_size);
    if (status >= 51) LogPrintf("%l0 cpio_analyze_buffer: process_copy_in error CPIO Status [%d]. Exit.", status);
    return status;
}
