// The SIDF analyser on records built from the record table.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "analysers/sidf.h"
#include "support/test_support.h"
#include "test_cpio_util.h"

using namespace kltest;

namespace {

// Packs a DOS date and time into one word: the year counts from 1980 at bit 25, the month at bit
// 21, the day at bit 16, the hour at bit 11, the minute at bit 5, and the low five bits hold half
// the seconds. For example, sec2 27 is printed as 54 seconds. Nothing is range-checked, so the
// junk cases can build invalid dates on purpose.
uint32_t dos(int year, int month, int day, int hour, int minute, int sec2) {
    return static_cast<uint32_t>(year) << 25 | static_cast<uint32_t>(month) << 21 | static_cast<uint32_t>(day) << 16 |
           static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(minute) << 5 | static_cast<uint32_t>(sec2);
}

// Writes v little-endian over the four bytes at offset at; the string must already be at least at
// + 4 bytes long, because nothing is appended.
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

const uint32_t kDate1 = dos(40, 10, 10, 13, 19, 27);  // 2020-10-10 13:19:54
const uint32_t kDate2 = dos(41, 1, 2, 3, 4, 5);       // 2021-01-02 03:04:10
const std::string kDates = "2020-10-10 13:19:54 2021-01-02 03:04:10";

// One index record (n = 3 bytes of variable field, m = 2 entries) and its data.
std::string record(bool dir, const std::string& name, uint32_t size, uint32_t ns = 0, uint8_t nvar = 3, uint8_t m = 2) {
    // The fixed part is 41 bytes plus nvar variable bytes plus four bytes per entry. It is filled
    // with 'v' so that only the fields set below carry meaning. With the defaults (nvar 3, m 2) it
    // is 52 bytes.
    std::string r(41 + nvar + 4 * m, 'v');
    std::fill(r.begin(), r.begin() + 8, '\0');
    r[8] = dir ? 1 : 0;
    // Bytes 0 to 7 are zero, byte 8 is the directory flag and byte 9 is 0x5a. Together these are
    // the ten header bytes that the junk log reports in hex.
    r[9] = 0x5a;
    put32(r, 10, size);
    put32(r, 16, kDate1);
    put32(r, 20, kDate2);
    // The name space word and the entry count sit after the variable field, so their offsets move
    // with nvar. With nvar 3 the name space is at 33, which the unknown-name-space case
    // overwrites.
    r[29] = static_cast<char>(nvar);
    put32(r, 30 + nvar, ns);
    r[38 + nvar] = static_cast<char>(m);
    r += name;
    r.push_back('\0');  // the record ends with the name's zero byte
    // The 16-bit length at offsets 14 and 15 counts the record from byte 16 through the name's
    // zero byte. It is written after put32 at 10, whose top two bytes it overwrites. Example:
    // "a.txt" gives 52 + 6 = 58 bytes, so the length is 42.
    size_t len = r.size() - 16;
    r[14] = static_cast<char>(len & 0xff);
    r[15] = static_cast<char>(len >> 8);
    // The size field's count of 'd' data bytes follows the record, so the next record starts after
    // them.
    return r + std::string(size, 'd');
}

// Runs one SidfAnalyser over a RecordingIo. The listing lines collect in io.lis, and any rewritten
// bytes collect in out.
struct Feeder {
    RecordingIo io;
    SidfAnalyser a{&io};
    std::string out;
    // Each value in cuts is the length of the next chunk, and the chunks must add up to s.size().
    // An ASSERT failure only returns from feed, so the caller's later checks still run.
    void feed(const std::string& s, const std::vector<size_t>& cuts, bool rewrite = false) {
        size_t at = 0;
        std::vector<uint8_t> buf;
        for (size_t n : cuts) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
            if (rewrite) {
                // In rewrite mode the output buffer is the chunk size plus SIDF_OUT_SLACK. len
                // goes in as its capacity and comes back as the number of bytes written.
                buf.resize(n + SIDF_OUT_SLACK);
                size_t len = buf.size();
                ASSERT_EQ(a.analyze(p, n, buf.data(), &len, nullptr, 0), 0);
                out.append(reinterpret_cast<char*>(buf.data()), len);
            } else {
                ASSERT_EQ(a.analyze(p, n, nullptr, nullptr, nullptr, 0), 0);
            }
            at += n;
        }
    }
    // Feeds the whole string as a single chunk.
    void feed(const std::string& s) { feed(s, {s.size()}); }
    // The end of the stream.
    void finish(bool rewrite = false) {
        // finish gets only SIDF_OUT_SLACK bytes of room, so whatever the analyser still holds at
        // the end must fit in that.
        std::vector<uint8_t> buf(SIDF_OUT_SLACK);
        size_t len = buf.size();
        ASSERT_EQ(a.finish(rewrite ? buf.data() : nullptr, rewrite ? &len : nullptr, nullptr, 0), 0);
        if (rewrite) out.append(reinterpret_cast<char*>(buf.data()), len);
    }
};

class SidfTest : public ::testing::Test {
protected:
    ScopedLog log{"-1"};
};

TEST(SidfNames, PackedDosDates) {
    struct Case {
        uint32_t packed;
        const char* text;
    } cases[] = {
        {dos(40, 10, 10, 13, 19, 27), "2020-10-10 13:19:54"},
        {dos(0, 1, 1, 0, 0, 0), "1980-01-01 00:00:00"},
        {dos(127, 12, 31, 23, 59, 29), "2107-12-31 23:59:58"},
    };
    // The last case shows the top of both ranges: year offset 127 is 2107, and sec2 29 is printed
    // as 58 seconds.
    for (const Case& c : cases) {
        char out[ANALYSER_TIME_SIZE];
        sidf_format_dos_date(c.packed, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(SidfNames, MacDirectoriesCurrentPathAndNsfc) {
    char name[64] = "vol:dir:sub";
    // In this case the colon after the volume stays, and the later colon becomes a slash.
    sidf_mac_dir_name(name);
    EXPECT_STREQ(name, "vol:dir/sub");

    struct Path {
        const char* name;
        const char* path;
    } paths[] = {{"vol:dir/sub", "vol:/dir/sub/"},
                 {"vol:/x", "vol:/x/"},
                 {"/usr/lib", "usr/lib/"},
                 {"/", "/"},
                 {"dir/", "dir/"},
                 {"vol:", "vol:/"}};
    // Directory paths get a slash after the volume colon and a trailing slash. A leading slash is
    // dropped unless the name is only "/".
    for (const Path& p : paths) {
        char out[64];
        sidf_dir_path(p.name, out, sizeof out);
        EXPECT_STREQ(out, p.path) << p.name;
    }

    struct Nsfc {
        const char* name;
        bool dir;
        const char* path;
    } nsfc[] = {{"f.sub.vol", false, "vol/sub/f"},
                {"sub.vol", true, "vol/sub/"},
                {"a\\.b.vol", false, "vol/a.b"},
                {"x", false, "x"},
                {"a.vol", false, "vol/a"}};
    // NSFC names are dot-separated and read back to front: "f.sub.vol" becomes "vol/sub/f". A
    // backslash keeps a dot inside a component, and only directories get a trailing slash.
    for (const Nsfc& c : nsfc) {
        char out[64];
        sidf_nsfc_path(c.name, c.dir, out, sizeof out);
        EXPECT_STREQ(out, c.path) << c.name;
    }
    // Five bytes leave room for four characters, "vol/". Because this is a file, the cut-off slash
    // is dropped as well.
    char tiny[5];
    sidf_nsfc_path("f.sub.vol", false, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "vol");  // cut, and a file keeps no trailing slash
}

TEST_F(SidfTest, StreamListsTheSameInEveryFeeding) {
    const std::string r1 = record(true, "/vol1:home", 0);
    const std::string r2 = record(false, "a.txt", 100);
    const std::string r3 = record(true, "MAC:dir:sub", 0, SIDF_NS_MAC);
    const std::string r4 = record(false, "f", 3, SIDF_NS_MAC_2, 0, 0);
    const std::string r5 = record(false, "leaf.sub.vol", 7, SIDF_NS_NSFC, 9, 1);
    // The first two records are joined to the current directory. The MAC records use colon names,
    // r4 has no variable field and no entries, and the NSFC record builds its own path from its
    // name.
    const std::string stream = r1 + r2 + r3 + r4 + r5;
    size_t o2 = r1.size(), o3 = o2 + r2.size(), o4 = o3 + r3.size(), o5 = o4 + r4.size();
    // Each line is the quoted path, d or f, both dates, 0, and the record's start offset. The next
    // record's offset is appended as the end only when that record is read, so the last line has
    // no end.
    const std::string expect = "\n\"vol1:/home/\" d " + kDates + " 0 0 " + std::to_string(o2) +  //
                               "\n\"vol1:/home/a.txt\" f " + kDates + " 0 " + std::to_string(o2) + " " +
                               std::to_string(o3) + "\n\"MAC:/dir/sub/\" d " + kDates + " 0 " + std::to_string(o3) +
                               " " + std::to_string(o4) + "\n\"MAC:/dir/sub/f\" f " + kDates + " 0 " +
                               std::to_string(o4) + " " + std::to_string(o5) + "\n\"vol/sub/leaf\" f " + kDates +
                               " 0 " + std::to_string(o5);

    // The listing must not depend on chunk boundaries, from the whole stream down to single bytes.
    std::vector<std::vector<size_t>> feedings = {{stream.size()},
                                                 cuts_fixed(stream.size(), 1),
                                                 cuts_fixed(stream.size(), 10),
                                                 cuts_random(stream.size(), 60, 3)};
    for (size_t k = 0; k < feedings.size(); ++k) {
        Feeder f;
        f.feed(stream, feedings[k]);
        EXPECT_EQ(f.io.lis, expect) << "feeding " << k;
        EXPECT_EQ(f.a.files(), 3);
        EXPECT_EQ(f.a.dirs(), 2);
        // The last record is still pending because no later record has closed its line. The NSFC
        // file leaves the current directory at the MAC one.
        EXPECT_TRUE(f.a.pending());
        EXPECT_STREQ(f.a.stream_offset(), std::to_string(stream.size()).c_str());
        EXPECT_STREQ(f.a.current_dir(), "MAC:/dir/sub/");
    }
}

TEST_F(SidfTest, SplitFixedPartIsReadOnceAtTheSameOffset) {
    const std::string r0 = record(false, "first", 5);
    const std::string r1 = record(false, "second", 0);
    Feeder f;
    // Ten bytes of r1 are less than a fixed part, so they are carried over to the next call
    // instead of being parsed.
    f.feed(r0 + r1.substr(0, 10));
    EXPECT_TRUE(f.a.eob());
    EXPECT_EQ(f.a.carried(), 10u);
    std::string before = f.io.lis;
    f.feed(r1.substr(10));
    EXPECT_FALSE(f.a.eob());
    // r0's line gets its end only once r1 is read, and r1 is listed at r0.size(), its place in the
    // stream, not at the start of the second chunk.
    EXPECT_EQ(f.io.lis, before + " " + std::to_string(r0.size()) + "\n\"second\" f " + kDates + " 0 " +
                            std::to_string(r0.size()));
}

TEST_F(SidfTest, JunkBeforeARecord) {
    ScopedLog capture("6");
    const std::string r = record(true, "d", 0);
    Feeder f;
    // Ten bytes of junk fed four at a time. The record is found at offset 10, and sync_lost stays
    // set even after the finish.
    f.feed("0123456789" + r, cuts_fixed(10 + r.size(), 4));
    f.finish();
    EXPECT_EQ(f.io.lis, "\n\"d/\" d " + kDates + " 0 10");
    EXPECT_TRUE(f.a.sync_lost());
    std::string log = capture.text();
    EXPECT_NE(log.find("The next header after junk is:  0 0 0 0 0 0 0 0 1 5a"), std::string::npos);
    EXPECT_NE(log.find("Total junk length set to 0"), std::string::npos);
}

TEST_F(SidfTest, CompressedBackupFillsTheMemberTable) {
    Feeder f;
    // With compress set, records go into the member table as the quoted path with its type, the
    // two dates and the offset. No listing line is written.
    f.io.compress = true;
    f.feed(record(true, "/v:d", 0) + record(false, "x", 2));
    EXPECT_EQ(f.io.lis, "");
    ASSERT_EQ(f.io.members.size(), 2u);
    EXPECT_STREQ(f.io.members[0].name, "\"v:/d/\" d");
    EXPECT_STREQ(f.io.members[1].name, "\"v:/d/x\" f");
    EXPECT_STREQ(f.io.members[1].time1, "2020-10-10 13:19:54");
    EXPECT_STREQ(f.io.members[1].time2, "2021-01-02 03:04:10");
    EXPECT_EQ(f.io.members[1].offset, std::to_string(record(true, "/v:d", 0).size()));
}

TEST_F(SidfTest, RewritingAfterJunkFollowsStopAllSkip) {
    const std::string a = record(false, "a", 4), b = record(false, "b", 6);
    const std::string junk = "\x01\x02\x03\x04\x05";
    const std::string input = a + junk + b;
    struct Case {
        AnalyserRestoreMode mode;
        std::string out;
    } cases[] = {{AnalyserRestoreMode::Stop, a}, {AnalyserRestoreMode::All, input}, {AnalyserRestoreMode::Skip, a + b}};
    for (const Case& c : cases) {
        // The three-byte blocks split the records and the junk across calls, and the output must
        // still match the single-chunk run.
        for (size_t block : {input.size(), size_t{3}}) {
            SCOPED_TRACE(analyser_restore_mode_name(c.mode));
            Feeder f;
            f.a.set_restore(c.mode);
            f.feed(input, cuts_fixed(input.size(), block), true);
            f.finish(true);
            EXPECT_EQ(f.out, c.out);
            EXPECT_TRUE(f.a.sync_lost());
            EXPECT_EQ(f.a.stopped(), c.mode == AnalyserRestoreMode::Stop);
        }
    }
}

// Each rule of a valid record, broken once: the record is junk, and the
// record after it is found.
TEST_F(SidfTest, RecordsThatBreakARuleAreJunk) {
    const std::string good = record(false, "next", 2);
    struct Case {
        const char* what;
        void (*spoil)(std::string& r);
    } cases[] = {
        {"directory flag 2", [](std::string& r) { r[8] = 2; }},
        {"month 13", [](std::string& r) { put32(r, 16, dos(40, 13, 1, 0, 0, 0)); }},
        {"day 0", [](std::string& r) { put32(r, 20, dos(40, 1, 0, 0, 0, 0)); }},
        {"hour 24", [](std::string& r) { put32(r, 16, dos(40, 1, 1, 24, 0, 0)); }},
        {"minute 60", [](std::string& r) { put32(r, 20, dos(40, 1, 1, 0, 60, 0)); }},
        {"seconds field 30", [](std::string& r) { put32(r, 16, dos(40, 1, 1, 0, 0, 30)); }},
        {"unknown name space", [](std::string& r) { put32(r, 33, 0x1234); }},
        {"name not ended at the record end", [](std::string& r) { r[r.size() - 3] = '\0'; }},
        {"empty name",
         [](std::string& r) {
             // The last byte is no longer zero, so the name does not end with the record.
             r[r.size() - 2] = '\0';
             r[r.size() - 1] = 'x';
         }},
        {"L too small for the name", [](std::string& r) { r[14] = 20; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "xy" with no data gives a 55-byte record. Each case first checks that read_in_idx_sidf
        // alone calls it junk, then checks that the stream scan finds good at offset 55.
        std::string bad = record(false, "xy", 0);
        c.spoil(bad);
        SidfRecord r;
        size_t n = 0;
        EXPECT_EQ(read_in_idx_sidf(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &r, &n), SidfStep::Junk);
        Feeder f;
        f.feed(bad + good, cuts_fixed(bad.size() + good.size(), 5));
        f.finish();
        EXPECT_EQ(f.io.lis, "\n\"next\" f " + kDates + " 0 " + std::to_string(bad.size()));
        EXPECT_TRUE(f.a.sync_lost());
    }
    // A record without dates is a record.
    std::string undated = record(true, "d", 0);
    // With both date words zero, the month and day checks do not reject the record, and the dates
    // print with month and day 00.
    put32(undated, 16, 0);
    put32(undated, 20, 0);
    Feeder f;
    f.feed(undated);
    EXPECT_EQ(f.io.lis, "\n\"d/\" d 1980-00-00 00:00:00 1980-00-00 00:00:00 0 0");
    EXPECT_FALSE(f.a.sync_lost());
}

TEST_F(SidfTest, JunkBeforeARecordIsSkippedAndEveryRecordAfterItListed) {
    std::vector<std::string> recs = {record(true, "/vol:top", 0), record(false, "a", 10),
                                     record(false, "b", 0),       record(true, "/vol:top/sub", 0),
                                     record(false, "c", 300),     record(false, "d.e.vol", 7, SIDF_NS_NSFC)};
    // Junk goes just before recs[3], so every offset from there on moves by the junk's length.
    auto stream_with = [&](const std::string& junk) {
        std::string s;
        for (size_t i = 0; i < recs.size(); ++i) s += (i == 3 ? junk : "") + recs[i];
        return s;
    };
    Feeder clean;
    clean.feed(stream_with(""));
    std::mt19937 rng(5);
    for (size_t n : {1u, 4u, 100u, 1000u}) {
        // Random bytes, and the start of a record's header cut short.
        for (bool copy : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (copy ? " copied" : " random"));
            std::string junk(n, '\0');
            for (auto& c : junk) c = static_cast<char>(rng());
            // The copied case starts the junk with up to 53 bytes of recs[4], which is its whole
            // fixed part and name without the final zero byte. It looks like the start of a record
            // but is cut short.
            if (copy) junk.replace(0, std::min<size_t>(n, 53), recs[4], 0, std::min<size_t>(n, 53));
            std::string s = stream_with(junk);
            for (const auto& cuts :
                 {std::vector<size_t>{s.size()}, cuts_fixed(s.size(), 1), cuts_random(s.size(), 90, 8)}) {
                Feeder f;
                f.feed(s, cuts);
                f.finish();
                EXPECT_TRUE(f.a.sync_lost());
                // The same lines as without junk, the offsets after it moved on.
                size_t shift_at = recs[0].size() + recs[1].size() + recs[2].size();
                std::string want;
                std::istringstream in(clean.io.lis);
                std::string line;
                std::getline(in, line);
                while (std::getline(in, line)) {
                    // Splits the part after the name, starting from the last quote, so a path
                    // containing spaces cannot move the fields.
                    std::istringstream fields(line.substr(line.rfind('"')));
                    std::vector<std::string> tok;
                    std::string t;
                    while (fields >> t) tok.push_back(t);
                    auto moved = [&](const std::string& o) {
                        size_t v = std::stoull(o);
                        return std::to_string(v >= shift_at ? v + junk.size() : v);
                    };
                    // tokens: the closing quote, type, two dates, segment, offset, end
                    tok[7] = moved(tok[7]);
                    if (tok.size() > 8) tok[8] = moved(tok[8]);
                    want += '\n';
                    want.append(line, 0, line.rfind('"'));
                    want += tok[0];
                    for (size_t i = 1; i < tok.size(); ++i) want += " " + tok[i];
                }
                EXPECT_EQ(f.io.lis, want);
                EXPECT_EQ(f.a.files() + f.a.dirs(), 6);
            }
        }
    }
}

TEST_F(SidfTest, RandomBytesGiveNoRecord) {
    std::mt19937 rng(2041);
    // 131072 bytes from a fixed seed, so the expectation of no record at all holds for this exact
    // input.
    std::string junk(1 << 17, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    Feeder f;
    f.feed(junk, cuts_random(junk.size(), 5000, 1));
    f.finish();
    EXPECT_EQ(f.io.lis, "");
    EXPECT_TRUE(f.a.sync_lost());
}

TEST_F(SidfTest, NamesWithControlCharactersStayOnTheirLine) {
    Feeder f;
    f.feed(record(true, "/v:d\"q\"", 0) + record(false, "new\nline\\", 1));
    // Quotes are escaped with a backslash, the newline is written as octal \012 and the backslash
    // is doubled, so each name stays on one line. The directory's slash comes after the escaped
    // name.
    EXPECT_EQ(f.io.lis, "\n\"v:/d\\\"q\\\"/\" d " + kDates + " 0 0 " +
                            std::to_string(record(true, "/v:d\"q\"", 0).size()) +
                            "\n\"v:/d\\\"q\\\"/new\\012line\\\\\" f " + kDates + " 0 " +
                            std::to_string(record(true, "/v:d\"q\"", 0).size()));
}

TEST_F(SidfTest, ProcessEntryPoint) {
    RecordingIo io;
    // The process-wide analyser keeps its state between calls, so it is given this io and reset
    // before use.
    sidf_analyser().set_io(&io);
    sidf_analyser().reset();
    std::string s = record(false, "p", 1);
    EXPECT_EQ(sidf_analyze_buffer(s.data(), s.size(), nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(io.lis, "\n\"p\" f " + kDates + " 0 0");
    // Null data with a nonzero length is refused with CPIO_ERR_ARGUMENT.
    EXPECT_EQ(sidf_analyze_buffer(nullptr, 3, nullptr, nullptr, nullptr, 0), CPIO_ERR_ARGUMENT);
    // Detaches io before it goes out of scope, so later users of the shared analyser do not write
    // into a destroyed object.
    sidf_analyser().set_io(nullptr);
    sidf_analyser().reset();
}

}  // namespace
