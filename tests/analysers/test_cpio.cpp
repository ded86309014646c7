// The cpio analyser on generated streams: the backup system's extended
// headers, members beyond 4 GiB, junk, list formats, segments, the member
// table and the error paths.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "analysers/cpio.h"
#include "support/test_support.h"
#include "test_cpio_util.h"

using namespace kltest;

namespace {

// Prints the low 32 bits as eight lowercase hex digits. The mask makes hex8(size) give the low
// half of a 64-bit size: for 6 GiB + 3 = 0x180000003, hex8(size) is "80000003" and hex8(size >>
// 32) is "00000001".
std::string hex8(uint64_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(v & 0xffffffffu));
    return b;
}
// Pads the octal value with zeros to at least width digits, so oct(7, 6) is "000007". A value that
// needs more digits is printed in full, and the field grows.
std::string oct(uint64_t v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "%0*llo", width, static_cast<unsigned long long>(v));
    return b;
}
// Appends NUL bytes until the length counted from base is a multiple of align. Every caller here
// passes base 0, so the whole header is aligned: 114 bytes become 116 with align 4.
void pad(std::string& s, size_t base, size_t align) {
    while ((s.size() - base) % align) s.push_back('\0');
}

// One generated member: its header and the number of data bytes (with
// padding) that follow it.
struct Member {
    std::string header;
    // Bytes the analyser must skip after the header. These are the file data plus its alignment
    // padding, and for the AES magics also the rounding to 16. bytes() fills them with 'x'.
    uint64_t data = 0;
    std::string bytes() const { return header + std::string(data, 'x'); }
};

// Octal mode words: 0100644 is a regular file with rw-r--r--, and 040755 is a directory with
// rwxr-xr-x.
constexpr uint32_t kFile = 0100644, kDir = 040755;

// A 6-byte magic and 13 fields of 8 hex digits make 110 bytes: inode 7, mode, uid 0, gid 0, nlink
// 1, mtime 1600000000, size, 8, 9, 0, 0, name size with its NUL, and check 0. Then come the name
// and its NUL, padded to 4. For "next": 110 + 5 = 115, padded to 116. Passing "070702" as magic
// gives the crc variant with check 0.
Member newc(const std::string& name, uint64_t size, uint32_t mode = kFile, const char* magic = "070701") {
    Member m;
    m.header = std::string(magic) + hex8(7) + hex8(mode) + hex8(0) + hex8(0) + hex8(1) + hex8(1600000000) + hex8(size) +
               hex8(8) + hex8(9) + hex8(0) + hex8(0) + hex8(name.size() + 1) + hex8(0) + name;
    m.header.push_back('\0');
    pad(m.header, 0, 4);
    // Data is padded to a multiple of 4: size 5 skips 8 bytes, size 2 skips 4, and size 0 skips
    // none.
    m.data = size + (4 - size % 4) % 4;
    return m;
}

// Large ASCII: 15 fields, the size as high and low halves.
Member large(const char* magic, const std::string& name, uint64_t size, uint32_t mode = kFile) {
    // With "070726" neither the header nor the data is padded. With "071206" the stored size is
    // rounded up to 16 before the 4-byte padding.
    const bool stub = std::strcmp(magic, "070726") == 0;
    const bool aes = std::strcmp(magic, "071206") == 0;
    Member m;
    // 6 magic bytes and 15 hex fields make a 126-byte header, with the size in two fields, high
    // half first. For "big/one": 126 + 8 = 134, padded to 136.
    m.header = std::string(magic) + hex8(7) + hex8(mode) + hex8(0) + hex8(0) + hex8(1) + hex8(1600000000) +
               hex8(size >> 32) + hex8(size) + hex8(8) + hex8(9) + hex8(0) + hex8(0) + hex8(name.size() + 1) + hex8(0) +
               hex8(0) + name;
    m.header.push_back('\0');
    if (!stub) pad(m.header, 0, 4);
    // Under "071206", size 20 stores 20 + 12 = 32 bytes, and 16 stays 16. Other magics store the
    // size as given.
    uint64_t stored = aes ? size + (16 - size % 16) % 16 : size;
    // The stub skips exactly the stored size, so size 5 skips 5. The others pad to 4, so the
    // blowfish case with size 7 skips 8.
    m.data = stub ? stored : stored + (4 - stored % 4) % 4;
    return m;
}

// EA/ACL: 9 fields, a 32-byte text, 2 fields.
Member ea(const char* magic, const std::string& name, uint64_t size, uint32_t mode = kFile) {
    const bool aes = std::strcmp(magic, "071216") == 0;
    Member m;
    // Nine hex fields end with the name size, then come 32 bytes of 'S' and the fields 8 and 9.
    // That is 6 + 72 + 32 + 16 = 126 bytes before the name. Unlike large(), the name size comes
    // before the 'S' text.
    m.header = std::string(magic) + hex8(7) + hex8(mode) + hex8(0) + hex8(0) + hex8(1) + hex8(1600000000) +
               hex8(size >> 32) + hex8(size) + hex8(name.size() + 1) + std::string(32, 'S') + hex8(8) + hex8(9) + name;
    m.header.push_back('\0');
    pad(m.header, 0, 4);
    // Under "071216", size 17 stores 32 bytes, which need no further 4-byte padding. The other EA
    // magics keep the size, so 3 pads to 4.
    uint64_t stored = aes ? size + (16 - size % 16) % 16 : size;
    m.data = stored + (4 - stored % 4) % 4;
    return m;
}

Member odc(const std::string& name, uint64_t size, uint32_t mode = kFile) {
    Member m;
    // A 76-byte octal header: the magic, seven 6-digit fields (device 1, inode 7, mode, uid 0, gid
    // 0, nlink 1, rdev 0), an 11-digit mtime, a 6-digit name size and an 11-digit size. Neither
    // header nor data is padded, so data equals size.
    m.header = "070707" + oct(1, 6) + oct(7, 6) + oct(mode, 6) + oct(0, 6) + oct(0, 6) + oct(1, 6) + oct(0, 6) +
               oct(1600000000, 11) + oct(name.size() + 1, 6) + oct(size, 11) + name;
    m.header.push_back('\0');
    m.data = size;
    return m;
}

// A 26-byte header of 13 16-bit words. Two words hold the mtime, 0x5F5E and 0x1000, which make
// 0x5F5E1000 = 1600000000. The last two words hold the size as high and low halves. The name and
// NUL pad to 2 and the data to an even count, so size 3 skips 4.
Member bin(const std::string& name, uint32_t size, bool big, uint32_t mode = kFile) {
    uint16_t w[13] = {070707,
                      1,
                      7,
                      static_cast<uint16_t>(mode),
                      0,
                      0,
                      1,
                      0,
                      0x5F5E,
                      0x1000,
                      static_cast<uint16_t>(name.size() + 1),
                      static_cast<uint16_t>(size >> 16),
                      static_cast<uint16_t>(size)};
    Member m;
    for (uint16_t v : w) {
        // Splits each word into its low byte a and high byte b, and big puts b first. So 070707
        // (0x71C7) is written C7 71 little-endian and 71 C7 big-endian.
        char a = static_cast<char>(v & 0xff), b = static_cast<char>(v >> 8);
        m.header += big ? std::string{b, a} : std::string{a, b};
    }
    m.header += name;
    m.header.push_back('\0');
    pad(m.header, 0, 2);
    m.data = size + size % 2;
    return m;
}

// A ustar header; sizes beyond 11 octal digits in GNU base-256.
Member ustar(const std::string& name, uint64_t size, char type = '0') {
    // Fills the ustar fields at their fixed offsets: name 0, mode 100, uid 108, gid 116, size 124,
    // mtime 136, checksum 148, type 156, magic "ustar" with its NUL at 257, version "00" at 263.
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[108], "0000000", 7);
    std::memcpy(&h[116], "0000000", 7);
    // Eleven octal digits hold sizes below 8^11 = 2^33. Larger sizes set 0x80 in the first size
    // byte and store the value big-endian in bytes 128 to 135, with i = 0 writing the lowest byte
    // at 135.
    if (size < (1ull << 33)) {
        std::string s = oct(size, 11);
        std::memcpy(&h[124], s.data(), 11);
    } else {
        h[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    std::memcpy(&h[136], "13761337400", 11);
    h[156] = type;
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    // The checksum is the byte sum of the block with its own 8 bytes counted as spaces, so they
    // are blanked before summing. It is then written as 6 octal digits and a NUL, and byte 155
    // stays a space.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::string ck = oct(sum, 6);
    std::memcpy(&h[148], ck.data(), 6);
    h[154] = '\0';
    Member m;
    m.header = h;
    // Data pads to whole 512-byte blocks: 700 bytes skip 1024, and 0 bytes skip none.
    m.data = size + (512 - size % 512) % 512;
    return m;
}

// A newc trailer member named TRAILER!!! with size 0: 110 + 11 = 121 bytes, padded to 124.
const std::string kTrailerNewc = newc("TRAILER!!!", 0).header;

// Drives one analyser with a RecordingIo that collects its list text. feed() splits a stream into
// calls of block bytes, where block 0 means one call for the whole string. Each call must return
// 0.
struct Feeder {
    RecordingIo io;
    CpioAnalyser a{&io};
    void feed(const std::string& s, size_t block = 0) {
        if (block == 0) block = s.size() ? s.size() : 1;
        for (size_t at = 0; at < s.size(); at += block) {
            size_t n = std::min(block, s.size() - at);
            ASSERT_EQ(a.analyze(reinterpret_cast<const uint8_t*>(s.data()) + at, n, nullptr, nullptr, nullptr, 0), 0);
        }
    }
    // Data bytes that are never looked at, in 1 MiB blocks.
    void feed_zeros(uint64_t n) {
        // One static 1 MiB zero buffer serves every call, so multi-GiB members never need memory
        // of their own size.
        static const std::vector<uint8_t> zero(1 << 20);
        while (n) {
            size_t k = n < zero.size() ? static_cast<size_t>(n) : zero.size();
            ASSERT_EQ(a.analyze(zero.data(), k, nullptr, nullptr, nullptr, 0), 0);
            n -= k;
        }
    }
    // Offsets of the list lines (the last word of each line but the delayed end).
    std::vector<std::string> lines() const {
        // In io.lis each list line is introduced by a '\n', and the last one is not closed. The
        // text after each '\n' up to the next one is one line, so "\nA\nB" gives {"A", "B"}.
        std::vector<std::string> v;
        size_t at = 0;
        while ((at = io.lis.find('\n', at)) != std::string::npos) {
            size_t end = io.lis.find('\n', at + 1);
            v.push_back(io.lis.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
            // Steps past the newline just found, so the next find looks for the following one.
            at = at + 1;
        }
        return v;
    }
};

// Every test runs with TZ set to UTC, so list times read as kTime. The log stays at "-1" unless a
// test captures its own level.
class CpioAnalyserTest : public ::testing::Test {
protected:
    ScopedLog log{"-1"};
    ScopedEnv tz{"TZ", "UTC"};
    // tzset makes the C library take up the TZ value set by the member above before any time is
    // formatted.
    void SetUp() override { tzset(); }
};

// 1600000000 in UTC
constexpr const char* kTime = "2020-09-13 12:26:40 2020-09-13 12:26:40";

TEST_F(CpioAnalyserTest, ExtendedHeadersFollowTheirPaddingRules) {
    struct Case {
        const char* label;
        Member m;
    } cases[] = {
        {"large", large("070706", "big/one", 5)},
        {"stub, no padding", large("070726", "stub", 5)},
        {"encrypted", large("070206", "enc", 6)},
        {"blowfish", large("070306", "bf", 7)},
        {"aes rounds to 16", large("071206", "aes", 20)},
        {"ea/acl", ea("070716", "eaf", 9)},
        {"ea/acl blowfish", ea("070216", "eab", 3)},
        {"ea/acl aes", ea("071216", "eaa", 17)},
        {"odc", odc("odc", 3)},
        {"binary", bin("b", 3, false)},
        {"binary big-endian", bin("bb", 5, true)},
        {"crc", newc("crc", 1, kFile, "070702")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The member, then a plain one: its offset tells whether the data and
        // padding were skipped exactly.
        std::string stream = c.m.bytes() + newc("next", 2).bytes() + kTrailerNewc;
        // The whole stream, single bytes and 5-byte blocks split headers, names and padding across
        // calls at many positions.
        for (size_t block : {size_t{0}, size_t{1}, size_t{5}}) {
            Feeder f;
            f.feed(stream, block);
            auto lines = f.lines();
            ASSERT_EQ(lines.size(), 2u) << f.io.lis;
            // Where "next" starts is header plus skipped data. For "big/one" as large with size 5,
            // that is 136 + 8 = 144.
            size_t next = c.m.header.size() + c.m.data;
            // The first line's last word is its delayed end, which must equal the offset of the
            // following header.
            EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), std::to_string(next)) << lines[0];
            // The line holds the name, type, both times, segment 0, offset and end. "next" spans
            // 116 + 4 = 120 bytes.
            EXPECT_EQ(lines[1], "\"next\" f " + std::string(kTime) + " 0 " + std::to_string(next) + " " +
                                    std::to_string(next + newc("next", 2).bytes().size()));
            EXPECT_TRUE(f.a.trailer_seen());
            EXPECT_FALSE(f.a.sync_lost());
        }
    }
}

TEST_F(CpioAnalyserTest, MembersBeyond4GiBKeepExactOffsets) {
    const uint64_t G = 1ull << 30;
    struct Case {
        const char* label;
        Member big;
    } cases[] = {
        {"odc 5 GiB", odc("big", 5 * G)},
        {"large ascii 6 GiB + 3", large("070706", "big", 6 * G + 3)},
        {"ustar 5 GiB + 1", ustar("big", 5 * G + 1)},
        {"ustar base-256 9 GiB", ustar("big", 9 * G + 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Feeder f;
        // Only the header is built as a string and the data goes in as zeros, so the member's size
        // never has to fit in memory.
        f.feed(c.big.header);
        f.feed_zeros(c.big.data);
        // Among these builders only ustar gives exactly 512 header bytes, so this picks the tar
        // follower and the tar end.
        bool tar = c.big.header.size() == 512;
        Member next = tar ? ustar("small", 3) : newc("small", 3);
        // Two zero blocks end the tar case, and the newc trailer ends the others, all fed in
        // 4096-byte blocks.
        f.feed(next.bytes() + (tar ? std::string(1024, '\0') : kTrailerNewc), 4096);
        // The follower's offset: for odc at 5 GiB it is 76 + 4 + 5368709120 = 5368709200, more
        // than 32 bits hold.
        uint64_t at = c.big.header.size() + c.big.data;
        auto lines = f.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), std::to_string(at));
        // The follower's line must hold segment 0, its full 64-bit offset and its end.
        EXPECT_NE(lines[1].find(" 0 " + std::to_string(at) + " " + std::to_string(at + next.bytes().size())),
                  std::string::npos)
            << lines[1];
        EXPECT_TRUE(f.a.trailer_seen());
        EXPECT_FALSE(f.a.sync_lost());
    }
}

TEST_F(CpioAnalyserTest, TenJunkBytesBeforeAHeader) {
    ScopedLog capture("6");
    // Ten junk bytes come first. The directory's header starts at 10, and at 110 + 4 padded to 116
    // it ends at 126.
    std::string stream = "JUNKjunk12" + newc("dir", 0, kDir).bytes() + newc("dir/f", 5).bytes() + kTrailerNewc;
    Feeder f;
    // 3-byte blocks put the boundary between junk and header inside a call.
    f.feed(stream, 3);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Directories are listed with a trailing '/' and type d.
    EXPECT_EQ(lines[0], "\"dir/\" d " + std::string(kTime) + " 0 10 " + std::to_string(10 + 116));
    EXPECT_TRUE(f.a.sync_lost());
    // The detail names the first junk byte, 'J' (0x4a), at stream position 0, even though listing
    // resumed.
    EXPECT_STREQ(f.a.error_detail(), "Unexpected data 0x4a in cpio stream at position 0");
    std::string log = capture.text();
    // At level 6 the log gives the skipped length and the first bytes of the next header. Those
    // bytes are the magic "070701" followed by "00".
    EXPECT_NE(log.find("warning: before read_in_new_ascii skipped 10 bytes of junk"), std::string::npos);
    EXPECT_NE(log.find("cpioana_func: read_in_header: Synchronization lost"), std::string::npos);
    EXPECT_NE(log.find("The next header after junk is:  30 37 30 37 30 31 30 30"), std::string::npos);
    EXPECT_NE(log.find("junk byte [0x4a]"), std::string::npos);
    EXPECT_NE(log.find("Total junk length set to 0"), std::string::npos);
}

TEST_F(CpioAnalyserTest, JunkBytesAreLoggedAtFallingLevels) {
    // Levels 0 up to 80 bytes before, 4 above 80, 5 above 320, 6 above 800.
    std::string junk;
    // 900 bytes cycling through 'A' to 'G'.
    for (int i = 0; i < 900; ++i) junk.push_back(static_cast<char>('A' + i % 7));
    struct Case {
        const char* levels;
        size_t lines;
    } cases[] = {{"0", 81}, {"4", 321}, {"5", 801}, {"6", 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        ScopedLog capture(c.levels);
        Feeder f;
        f.feed(junk + newc("f", 1).bytes() + kTrailerNewc, 100);
        std::string log = capture.text();
        size_t count = 0;
        // Counts each occurrence, with ++at restarting the search one byte past the match.
        for (size_t at = 0; (at = log.find(" junk byte [0x", at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, c.lines);
        // The member after the junk is still found at offset 900.
        EXPECT_NE(f.io.lis.find(" 0 900 "), std::string::npos);
    }
}

TEST_F(CpioAnalyserTest, ReverseByteOrderIsReported) {
    ScopedLog capture("6");
    Feeder f;
    // Both members are written with the high byte of each word first.
    f.feed(bin("x", 1, true).bytes() + bin("TRAILER!!!", 0, true).bytes());
    EXPECT_EQ(f.a.format(), CPIO_FMT_BINARY_SWAPPED);
    EXPECT_NE(capture.text().find("warning: archive header has reverse byte-order"), std::string::npos);
    EXPECT_TRUE(f.a.trailer_seen());
}

TEST_F(CpioAnalyserTest, ListFormatTwoAndCompression) {
    // d takes 110 + 2 = 112 bytes, and d/x takes a 116-byte header plus 8 data bytes. So x starts
    // at 112 and ends at 236.
    Member d = newc("d", 0, kDir), x = newc("d/x", 5);
    std::string stream = d.bytes() + x.bytes() + kTrailerNewc;
    const std::string xoff = std::to_string(d.bytes().size());
    // In v2 lines the end offset gives way to the size, followed by 7 8 9. With compress set, the
    // v1 case expects the lines in io.members and not in io.lis, and the v2 case expects them in
    // both.
    struct Case {
        bool v2, compressed;
        std::string lis;
        size_t members;
    } cases[] = {
        {false, false,
         "\n\"d/\" d " + std::string(kTime) + " 0 0 " + xoff + "\n\"d/x\" f " + kTime + " 0 " + xoff + " " +
             std::to_string(d.bytes().size() + x.bytes().size()),
         0},
        {true, false,
         "\n\"d/\" d " + std::string(kTime) + " 0 0 0 7 8 9\n\"d/x\" f " + kTime + " 0 " + xoff + " 5 7 8 9", 0},
        {false, true, "", 2},
        {true, true,
         "\n\"d/\" d " + std::string(kTime) + " 0 0 0 7 8 9\n\"d/x\" f " + kTime + " 0 " + xoff + " 5 7 8 9", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.v2 ? "v2" : "v1") + (c.compressed ? " compressed" : ""));
        Feeder f;
        f.io.v2 = c.v2;
        f.io.compress = c.compressed;
        f.feed(stream, 9);
        EXPECT_EQ(f.io.lis, c.lis);
        ASSERT_EQ(f.io.members.size(), c.members);
        if (c.members) {
            // members[1] is d/x. Its record keeps the quoted name with its type, the first time
            // and the offset as text.
            EXPECT_STREQ(f.io.members[1].name, "\"d/x\" f");
            EXPECT_STREQ(f.io.members[1].time1, "2020-09-13 12:26:40");
            EXPECT_STREQ(f.io.members[1].offset, xoff.c_str());
        }
        // The counters and last offsets are kept however the lines are written.
        EXPECT_EQ(f.a.files(), 1);
        EXPECT_EQ(f.a.dirs(), 1);
        EXPECT_EQ(f.a.last_file_offset(), xoff);
        EXPECT_STREQ(f.a.last_dir_offset(), "0");
    }
}

TEST_F(CpioAnalyserTest, OffsetsAreRelativeToTheSegmentHoldingTheHeader) {
    Member a = newc("a", 1000), b = newc("b", 10);
    // 112 + 1000 = 1112, where b's header starts.
    const size_t boff = a.bytes().size();
    Feeder f;
    // The current segment starts inside member a's data: a's header lies in
    // the previous segment (number 3, base 0), b's in the current one.
    cm_dec_from_u64(f.io.segs.current_start, 600);
    cm_dec_from_u64(f.io.segs.current_base, 600);
    f.io.segs.current_number = 4;
    f.io.segs.previous_number = 3;
    f.feed(a.bytes() + b.bytes() + kTrailerNewc, 100);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    // a's header at 0 lies before 600, so the line names segment 3 and offset 0. Its end, 1112,
    // falls in segment 4 and is written relative to that base: 1112 - 600 = 512.
    EXPECT_EQ(lines[0], "\"a\" f " + std::string(kTime) + " 3 0 " + std::to_string(boff - 600));
    // b's header lies in segment 4 at 1112 - 600 = 512. Its end is left out of the comparison.
    EXPECT_EQ(lines[1].substr(0, lines[1].rfind(' ')),
              "\"b\" f " + std::string(kTime) + " 4 " + std::to_string(boff - 600));
}

TEST_F(CpioAnalyserTest, BadHeadersAreJunkNotCrashes) {
    // Each case starts with a valid magic but must be rejected. They are: name size ffffffff in
    // the twelfth newc field; all fields zero, so name size 0; "zz" opening the eleventh field;
    // odc digits 9; and a ustar block whose first name byte changed after its checksum was
    // computed.
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"name size beyond the limit", "070701" + std::string(88, '0') + "ffffffff" + std::string(8, '0')},
        {"name size zero", "070701" + std::string(104, '0')},
        {"not hex", "070701" + std::string(80, '0') + "zz" + std::string(22, '0')},
        {"odc not octal", "070707" + std::string(60, '9') + std::string(10, '0')},
        {"tar bad checksum",
         [] {
             std::string h = ustar("t", 1).header;
             h[0] = 'u';
             return h;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Feeder f;
        // The good member sits exactly at c.bytes.size(), so every byte of the rejected header
        // must be skipped as junk. 7-byte blocks cut each header.
        f.feed(c.bytes + newc("ok", 1).bytes() + kTrailerNewc, 7);
        EXPECT_TRUE(f.a.sync_lost());
        auto lines = f.lines();
        // Only "ok" is listed, with no line for the rejected header.
        ASSERT_EQ(lines.size(), 1u) << f.io.lis;
        EXPECT_NE(lines[0].find("\"ok\" f " + std::string(kTime) + " 0 " + std::to_string(c.bytes.size())),
                  std::string::npos);
    }
}

TEST_F(CpioAnalyserTest, TruncatedHeaderIsHeldAndEndlessJunkHoldsNothing) {
    Feeder f;
    // "cut" has a 116-byte header, and only its first 100 bytes arrive.
    std::string h = newc("cut", 4).header;
    f.feed(h.substr(0, 100));
    // A partial header is held back and not listed until more data decides it.
    EXPECT_EQ(f.a.carried(), 100u);
    EXPECT_EQ(f.io.lis, "");
    std::string junk(1 << 20, 'q');
    // 1 MiB of 'q' in 64 KiB calls turns the held bytes into junk.
    f.feed(junk, 65536);
    // The cut header turned out to be junk; nothing waits but a possible tar look-ahead.
    EXPECT_LE(f.a.carried(), 512u);
    EXPECT_TRUE(f.a.sync_lost());
}

TEST_F(CpioAnalyserTest, TarEndsAtAZeroBlock) {
    Feeder f;
    // d/ takes one block and d/f takes 512 + 1024 for its 700 bytes, so the members end at 2048.
    // Zeros fill the rest of a 10240-byte record.
    f.feed(ustar("d/", 0, '5').bytes() + ustar("d/f", 700).bytes() + std::string(10240 - 2048, '\0'), 100);
    EXPECT_TRUE(f.a.trailer_seen());
    EXPECT_FALSE(f.a.sync_lost());
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 6), "\"d/\" d");
    // d/f starts at 512, and its delayed end is 2048, where the zero blocks begin.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 9), " 512 2048");
}

// A pax record "<length> key=value\n", its length counting itself.
std::string pax(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// An extension record of the given type with its data, padded.
std::string ext(char type, const std::string& data, const std::string& name = "././@LongLink") {
    // A ustar header of the given type, sized by the data, then the data padded with NULs to 512.
    Member m = ustar(name, data.size(), type);
    return m.header + data + std::string(m.data - data.size(), '\0');
}

TEST_F(CpioAnalyserTest, TarExtensionRecordsApplyToTheirMember) {
    const std::string tail = ustar("next", 10).bytes() + std::string(1024, '\0');
    // mtime 1700000000 is formatted through localtime in the fixture's UTC, in the form the list
    // uses.
    char when[ANALYSER_TIME_SIZE];
    {
        time_t t = 1700000000;
        struct tm tm {};
        localtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    }
    struct Case {
        const char* what;
        std::string stream;
        std::string first;  // the first line up to its offset fields
        size_t next_at;     // offset of "next"
    };
    const std::string pax_data =
        pax("mtime", "1700000000.25") + pax("size", "1024") + pax("path", "p/a.txt") + pax("SCHILY.xattr.user.x", "1");
    // 100000 bytes take 196 blocks (100352 bytes) after the L header, so "next" sits at 512 +
    // 100352 + 512 = 101376. The list keeps only CPIO_NAMESIZE_MAX bytes of the name.
    const std::string big_name(100000, 'n');
    // pax case: the record's header and data take 512 + 512 and the ustar header 512, followed by
    // 1024 data bytes, so "next" is at 2560. The name and both times come from the pax records.
    // GNU case: the L and K records take 1024 each and the type '2' header 512, which is 2560 in
    // all. The name comes from L without its NUL, and type '2' is listed as '?'.
    std::vector<Case> cases = {
        // The ustar size field says 0; the pax size holds the data.
        {"pax size, time and path", ext('x', pax_data, "PaxHeaders/a") + ustar("a", 0).header + std::string(1024, 'x'),
         std::string("\"p/a.txt\" f ") + when + " " + when + " 0 0 1024", 512 + 512 + 512 + 1024},
        {"GNU long name and link",
         ext('L', "l/" + std::string(150, 'L') + std::string(1, '\0')) + ext('K', std::string(200, 'T')) +
             ustar("l/LLL", 0, '2').header,
         "\"l/" + std::string(150, 'L') + "\" ? ", 512 * 5},
        {"a name beyond 4096 bytes is cut", ext('L', big_name) + ustar("n", 0).header,
         "\"" + std::string(CPIO_NAMESIZE_MAX, 'n') + "\" f ", 512 + (big_name.size() + 511) / 512 * 512 + 512},
        {"a malformed pax record is left alone", ext('x', "99999 path=x\n") + ustar("kept", 0).header, "\"kept\" f ",
         512 * 3},
        {"a global pax header names no member", ext('g', pax("path", "g")) + ustar("own", 0).header, "\"own\" f ",
         512 * 3},
    };
    // The malformed record claims 99999 bytes in a 13-byte body, and the 'g' record names no
    // member. Both members keep the names in their own headers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Single bytes and 333-byte blocks cut records, headers and the long name across calls.
        for (size_t block : {size_t{0}, size_t{1}, size_t{333}}) {
            Feeder f;
            // v2 lines carry the size. The pax case takes it from its record, and "next" shows 10.
            f.io.v2 = true;
            f.feed(c.stream + tail, block);
            EXPECT_FALSE(f.a.sync_lost());
            auto lines = f.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].substr(0, c.first.size()), c.first);
            EXPECT_NE(lines[0].find(" 0 0 "), std::string::npos);  // its range starts at the first record
            EXPECT_NE(lines[1].find(" 0 " + std::to_string(c.next_at) + " 10 "), std::string::npos) << lines[1];
        }
    }
}

TEST_F(CpioAnalyserTest, ErrorsAndTheErrorText) {
    CpioAnalyser a;
    uint8_t out[16];
    size_t len = sizeof out;
    const uint8_t in[4] = {1, 2, 3, 4};
    char detail[256];
    // A null input is an argument error.
    EXPECT_EQ(a.analyze(nullptr, 4, nullptr, nullptr, detail, sizeof detail), CPIO_ERR_ARGUMENT);
    // An output buffer without a length pointer is also an argument error.
    EXPECT_EQ(a.analyze(in, 4, out, nullptr, detail, sizeof detail), CPIO_ERR_ARGUMENT);
    // 16 output bytes are refused as too small, and len comes back as 0.
    EXPECT_EQ(a.analyze(in, 4, out, &len, detail, sizeof detail), CPIO_ERR_OUTPUT);
    EXPECT_EQ(len, 0u);

    char text[128];
    // Returns 1 on success. The text is 33 characters.
    EXPECT_EQ(FormatCPIOErrMsg(CPIO_ERR_OUTPUT, text, sizeof text), 1);
    EXPECT_STREQ(text, "CPIO output buffer too small [52]");
    // 33 characters and the terminator do not fit into 20 bytes.
    char tiny[64];
    // With 20 bytes it returns 0 and writes its own complaint, cut to 19 characters plus NUL.
    EXPECT_EQ(FormatCPIOErrMsg(CPIO_ERR_OUTPUT, tiny, 20), 0);
    EXPECT_EQ(std::string(tiny), std::string("FormatCPIOErrMsg:: Buffer size too small 20 < 34").substr(0, 19));
    // 34 bytes hold the 33 characters and the terminator.
    EXPECT_EQ(FormatCPIOErrMsg(CPIO_ERR_OUTPUT, tiny, 34), 1);
}

TEST_F(CpioAnalyserTest, ProcessEntryPointAndReset) {
    RecordingIo io;
    // cpio_analyzer_buffer drives this shared analyser. The test therefore attaches its io and
    // resets it before feeding.
    CpioAnalyser& a = cpio_analyser();
    a.set_io(&io);
    a.reset();
    std::string s = newc("p", 1).bytes() + kTrailerNewc;
    char detail[512];
    EXPECT_EQ(cpio_analyze_buffer(s.data(), s.size(), nullptr, nullptr, detail, sizeof detail), 0);
    EXPECT_TRUE(a.trailer_seen());
    // The offset is the decimal count of bytes seen: member p is 112 + 4 = 116 and the trailer
    // 124, so "240".
    EXPECT_STREQ(a.stream_offset(), std::to_string(s.size()).c_str());
    // reset clears the trailer flag and the offset. The second pass lists p again at offset 0,
    // appended after the first line in io.lis.
    a.reset();
    EXPECT_FALSE(a.trailer_seen());
    EXPECT_STREQ(a.stream_offset(), "0");
    EXPECT_EQ(cpio_analyze_buffer(s.data(), s.size(), nullptr, nullptr, detail, sizeof detail), 0);
    EXPECT_EQ(io.lis, "\n\"p\" f " + std::string(kTime) + " 0 0 " + std::to_string(newc("p", 1).bytes().size()) +
                          "\n\"p\" f " + kTime + " 0 0 " + std::to_string(newc("p", 1).bytes().size()));
    // Detaching the local io before it goes out of scope leaves the shared analyser with no
    // pointer to it.
    a.set_io(nullptr);
    a.reset();
}

}  // namespace

namespace {

// Every byte value survives the list-line escapes and back; damaged quoted
// names are refused, never read past.
TEST(AnalyserNames, UnescapeUndoesTheListLineEscapes) {
    std::string all;
    // Bytes 1 to 255, then a NUL and "tail", so the NUL lies inside the name and does not end it.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    all += std::string("\0tail", 5);
    // Each byte escapes to at most four characters, as a backslash and three octal digits. The
    // buffer also holds both quotes and the terminator.
    char quoted[4 * 300 + 3] = "\"";
    size_t q = analyser_escape_name(all.data(), all.size(), quoted + 1, sizeof quoted - 2);
    quoted[1 + q] = '"';
    quoted[2 + q] = '\0';
    // The fields after the name are arbitrary, and unescaping must stop at the closing quote.
    const std::string line = std::string(quoted) + " f 1 2 LTO00001 3 0 10";
    char name[400];
    size_t len = 0;
    // The return value is the position after the closing quote: the opening quote, q escaped
    // characters, then the closing quote.
    ASSERT_EQ(analyser_unescape_name(line.data(), line.size(), name, sizeof name, &len), q + 2);
    EXPECT_EQ(std::string(name, len), all);

    // end is the position after the closing quote. Refused lines have no opening or no closing
    // quote, a backslash at the end or before the last quote, or an escape other than backslash,
    // quote or three octal digits. Octal values above 255 and raw control characters such as a tab
    // are refused too.
    struct {
        const char* line;
        size_t end;  // SIZE_MAX: refused
        const char* name;
    } cases[] = {
        {"\"plain name\" f", 12, "plain name"},
        {"\"a\\\\b\\\"c\" d", 9, "a\\b\"c"},
        {"\"new\\012line\"", 13, "new\nline"},
        {"\"\" f", 2, ""},
        {"no quote", SIZE_MAX, ""},
        {"\"never closed", SIZE_MAX, ""},
        {"\"ends in escape\\", SIZE_MAX, ""},
        {"\"escaped end\\\"", SIZE_MAX, ""},
        {"\"bad \\x escape\"", SIZE_MAX, ""},
        {"\"short octal \\01\"", SIZE_MAX, ""},
        {"\"octal 8 \\018\"", SIZE_MAX, ""},
        {"\"above 255 \\400\"", SIZE_MAX, ""},
        {"\"raw\ttab\"", SIZE_MAX, ""},
    };
    for (const auto& c : cases) {
        // out and n start non-empty, so a refusal must visibly reset them to an empty name.
        char out[64] = "x";
        size_t n = 99;
        EXPECT_EQ(analyser_unescape_name(c.line, strlen(c.line), out, sizeof out, &n), c.end) << c.line;
        EXPECT_EQ(std::string(out, n), c.name) << c.line;
    }
    // A name longer than the output is refused, not cut.
    const std::string longline = "\"" + std::string(100, 'n') + "\"";
    char small[16];
    // The length pointer may be null. On refusal the output is left as an empty string.
    EXPECT_EQ(analyser_unescape_name(longline.data(), longline.size(), small, sizeof small, nullptr), SIZE_MAX);
    EXPECT_STREQ(small, "");
}

}  // namespace
