// MTF analyser: catalogue lines, header and trailer files, block and stream
// checks, and the same result however the stream is cut. Streams come from
// the small MTF writer beside this file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysers/mtf.h"
#include "common/log.h"
#include "mtf_writer.h"
#include "support/test_support.h"

using kltest::read_file;
using kltest::ScopedEnv;
using kltest::TempDir;
using kltest::write_file;
using mtfw::Bytes;
using mtfw::Writer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Collects everything the analyser hands to the media path.
class CaptureIo : public MtfIo {
public:
    // Settings the analyser asks for through the overrides below; setting open to false takes the
    // analyser off the list file and onto dump_text, as WithoutListFileBlocksAreDumped shows.
    bool open = true, v2 = false, comp = false;
    uint32_t segment = 0;
    std::string lis, hdr, trl, dump;
    // Each member comes with the position the analyser passes to member_at; in
    // CompressedBackupsFillTheMemberTable that position is negative, counted back from the end of
    // the piece.
    std::vector<std::pair<AnalyserMember, int64_t>> members;

    bool lis_open() const override { return open; }
    bool lis_v2() const override { return v2; }
    bool compressed() const override { return comp; }
    // The struct is value-initialised first, so every field except current_number is zero whatever
    // an earlier call left; SegmentNumberComesFromTheMediaPath sets segment to 7 and expects " 7
    // 4096 5120" in the list line.
    void segments(AnalyserSegments* out) override {
        *out = AnalyserSegments{};
        out->current_number = segment;
    }
    void write(AnalyserFile f, const void* data, size_t n) override {
        // Lis and Hdr go to their strings and any other file value lands in trl, so the three
        // strings together hold every byte the analyser writes, in the order it wrote them.
        std::string& t = f == AnalyserFile::Lis ? lis : f == AnalyserFile::Hdr ? hdr : trl;
        t.append(static_cast<const char*>(data), n);
    }
    void member_at(const AnalyserMember& m, int64_t position) override { members.push_back({m, position}); }
    // Texts are appended with nothing added between them, so the dump checks look for whole lines
    // that already carry their own line feeds.
    void dump_text(const char* text) override { dump += text; }

    // Members as comparable text.
    std::string member_text() const {
        // One line per member, with its fields joined by '|'; the position is left out, so member
        // tables built from differently cut feedings can be compared with one equality.
        std::string s;
        for (const auto& [m, pos] : members)
            s += std::string(m.name) + "|" + m.time1 + "|" + m.time2 + "|" + std::to_string(m.segment) + "|" +
                 m.offset + "|" + m.stream_offset + "\n";
        return s;
    }
};

// Feeds `b` cut at the given offsets; returns the status of every call.
std::vector<int> feed_cuts(MtfAnalyser& a, const Bytes& b, std::vector<size_t> cuts) {
    std::vector<int> st;
    // The end of the stream is added as the last cut, so the tail after the last given cut is
    // always fed.
    cuts.push_back(b.size());
    size_t at = 0;
    for (size_t c : cuts) {
        // A cut below the current position is skipped, but a cut equal to it is not, and gives a
        // call with length zero; sorted random cuts with repeats or a cut at 0 therefore add
        // zero-length calls.
        if (c < at) continue;
        // The third argument is the stream offset of the piece; with b.size() 3000 and cuts {1000}
        // the calls are (0, 1000, 0) and (1000, 2000, 1000).
        st.push_back(a.analyze(b.data() + at, c - at, at));
        at = c;
    }
    return st;
}

std::vector<int> feed_chunks(MtfAnalyser& a, const Bytes& b, size_t chunk) {
    std::vector<size_t> cuts;
    // Cuts at every multiple of chunk strictly inside the stream: 6144 bytes in chunks of 1024
    // gives cuts 1024 to 5120 and six calls, and a chunk of at least the stream's size gives no
    // cut and a single call.
    for (size_t c = chunk; c < b.size(); c += chunk) cuts.push_back(c);
    return feed_cuts(a, b, cuts);
}

std::vector<int> errors_of(const std::vector<int>& st) {
    // Keeps the non-zero statuses in call order, so the tests compare the sequence of errors
    // without caring how many pieces ended cleanly.
    std::vector<int> e;
    for (int s : st)
        if (s) e.push_back(s);
    return e;
}

std::string status_text(int st) {
    char buf[MTF_ERRMSG_SIZE];
    FormatMTFErrMsg(st, buf, sizeof buf);
    return buf;
}

// The two date-time fields of blocks that carry no dates, as the TAPE, SSET, VOLB and ESET lines
// show.
const std::string kNoDates = "0.00.0000 00:00:00 0.00.0000 00:00:00";

// Runs every test with its own log, so that log lines can be checked and the
// analyser's trace does not flood standard error.
class MtfTest : public ::testing::Test {
protected:
    // Level "3" by default; tests that need other levels call OpenLogAt again, as
    // BlockSizeSwitchIsLogged does with "4".
    void SetUp() override { OpenLogAt("3"); }
    void TearDown() override { LogResetForTest(); }

    void OpenLogAt(const std::string& levels) {
        // Called before OpenLog every time, so a second OpenLogAt in the same test opens the log
        // afresh with the new levels.
        LogResetForTest();
        // The ini file is written where KL_VUZA_INI points, which ini_env_ set when the fixture
        // was built.
        write_file(tmp_.file("vuza.ini"),
                   "[VUZA_Logging]\nLog_Directory=" + tmp_.file("logs") + "\nLog_Levels=" + levels + "\n");
        char err[512];
        // ASSERT in a void helper ends only this helper; the error text from OpenLog is shown on
        // failure.
        ASSERT_EQ(0, OpenLog("vuza_ftp", false, err, sizeof err)) << err;
    }
    std::string Log() const { return read_file(LogGetPath()); }

    // Result of analysing `b` in one piece.
    CaptureIo Whole(const Bytes& b, bool v2 = false, bool comp = false) {
        CaptureIo io;
        io.v2 = v2;
        io.comp = comp;
        MtfAnalyser a(&io);
        // EXPECT rather than ASSERT, so the capture is returned and checked even when the single
        // call reported an error.
        EXPECT_THAT(errors_of({a.analyze(b.data(), b.size(), 0)}), ::testing::IsEmpty());
        return io;
    }

    // tmp_ is declared before the ScopedEnv members because their initialisers call tmp_.file;
    // members are built in declaration order and destroyed in reverse, so the variables are
    // restored before the directory goes.
    TempDir tmp_;
    ScopedEnv ini_env_{"KL_VUZA_INI", tmp_.file("vuza.ini")};
    ScopedEnv reg_env_{"KL_REGISTRY_ROOT", tmp_.file("registry")};
    ScopedEnv event_env_{"KL_EVENT_LOG_FILE", tmp_.file("events.log")};
};

// TAPE, SSET, VOLB, root DIRB, FILE "a.txt" with 10 bytes of data, ESET:
// six blocks of 1024 bytes.
Bytes small_stream() {
    // Each block is 1024 bytes, so the blocks start at 0, 1024, 2048, 3072, 4096 and 5120 and the
    // stream ends at 6144.
    Writer w;
    w.tape(1024);
    w.sset("Daily");
    w.volb("C:", "System", "HOST1");
    w.dirb("");
    w.file("a.txt", 0, {mtfw::stream("STAN", 10)});
    w.eset();
    return w.bytes();
}

// A data set with every kind of item: names in the block and in PNAM and
// FNAM streams, non-ASCII names, data that spans many blocks, an SQL Server
// database, unaligned stream lengths. With faults it also holds a zero block,
// a junk block and a broken stream header.
Bytes rich_stream(bool faults = false) {
    Writer w;
    // Gives the list lines their first date-time, "2023-01-02 03:04:05" in
    // NamesDatesAndFlagsOfEveryItemKind.
    w.create_date = mtfw::Date{2023, 1, 2, 3, 4, 5};
    w.tape(1024);
    w.sset("Nightly set");
    // The backslashes of this device name are escaped in the list line.
    w.volb("\\\\?\\Volume{1}", "Data", "HOST1");
    w.dirb("");
    w.file("boot.ini", 0, {mtfw::stream("STAN", 100)});
    w.dirb("Windows/System32/");
    w.file("kernel32.dll", 0, {mtfw::stream("NACL", 7), mtfw::stream("STAN", 5001), mtfw::stream("CSUM", 4)});
    // The zero block and the junk block lie inside the data set and lose the synchronisation
    // (status 52), and broken.bin's stream fails its checksum (status 58).
    if (faults) {
        w.raw(Bytes(1024, 0));
        Bytes junk(1024, 0x5C);
        std::memcpy(junk.data(), "JUNK", 4);
        w.raw(junk);
        mtfw::Stream bad = mtfw::stream("STAN", 300);
        bad.bad_checksum = true;
        w.file("broken.bin", 0, {bad});
    }
    // With the last argument true the name goes into a name stream instead of the block, as the
    // "name stream length" log check of HostileLengthsStayBounded shows.
    w.file("Grüße 日本.txt", 0, {mtfw::stream("STAN", 3)}, true);
    w.dirb("Program Files/App/", 0, true);
    // Attribute 0x40000 turns the type letter upper-case, and 70000 bytes of data span many
    // 1024-byte blocks.
    w.file("app.exe", 0x40000, {mtfw::stream("STAN", 70000)});
    w.file("empty.txt", 0, {});
    // An MQDA block whose MQCI stream names server and database; it is listed as the directory
    // "SQL1/master/".
    w.block("MQDA", Bytes(32, 0), {}, {mtfw::mqci("SQL1", "master")});
    w.file("last.log", 0, {mtfw::stream("STAN", 2048)}, true);
    w.eset();
    return w.bytes();
}

// ------------------------------------------------------------------ lines

TEST_F(MtfTest, ListFormat1LinesWithDelayedSecondOffsets) {
    Bytes b = small_stream();
    CaptureIo io;
    MtfAnalyser a(&io);
    ASSERT_EQ(0, a.analyze(b.data(), b.size(), 0));
    // Both date-times of the DIRB and FILE lines are the text of a zero Date, since small_stream
    // sets no create date.
    std::string c = Writer::date_text(mtfw::Date{}), m = c;
    // Format 1: quoted name, type letter, two date-times, segment, start offset and end offset;
    // the ESET line stops after its start because its end offset is held back.
    EXPECT_EQ("\n\"TAPE\" t " + kNoDates + " 0 0 1024" + "\n\"SSET\" s " + kNoDates + " 0 1024 2048" +
                  "\n\"Device=C:,Volume=System,Machine=HOST1\" v " + kNoDates + " 0 2048 3072" + "\n\"./\" d " + c +
                  " " + m + " 0 3072 4096" + "\n\"./a.txt\" f " + c + " " + m + " 0 4096 5120" + "\n\"ESET\" e " +
                  kNoDates + " 0 5120",
              io.lis);
    char off[DECSTR_SIZE];
    // The held-back end of the ESET, 6144, is handed out once; the second call finds nothing.
    ASSERT_TRUE(a.take_delayed_offset2(off));
    EXPECT_STREQ("6144", off);
    EXPECT_FALSE(a.take_delayed_offset2(off));

    EXPECT_EQ(1u, a.files());
    EXPECT_EQ(1u, a.directories());
    // 4096 and 3072 are the starts of the FILE and the root DIRB blocks; the total 6144 is the
    // stream's length in six blocks.
    a.last_file_offset(off);
    EXPECT_STREQ("4096", off);
    a.last_dir_offset(off);
    EXPECT_STREQ("3072", off);
    a.total(off);
    EXPECT_STREQ("6144", off);
    EXPECT_EQ(6u, a.blocks_read());
}

TEST_F(MtfTest, ListFormat2LinesCarryStanFields) {
    // Format 2 lists one offset and then STAN fields: 100 and 10 are the STAN stream's start
    // within the FILE block and its data length, -1 where a field does not apply.
    CaptureIo io = Whole(small_stream(), true);
    std::string d = Writer::date_text(mtfw::Date{});
    // The FILE block: 52 + 36 bytes, the 10-byte name, padded to 100, where
    // the STAN stream starts.
    EXPECT_EQ("\n\"TAPE\" t " + kNoDates + " 0 -1 -1 -1 -1 -1" + "\n\"SSET\" s " + kNoDates + " 1024 -1 -1 -1 -1 -1" +
                  "\n\"Device=C:,Volume=System,Machine=HOST1\" v " + kNoDates + " 2048 -1 -1 -1 -1 -1" + "\n\"./\" d " +
                  d + " " + d + " 3072 -1 -1 -1 -1 -1" + "\n\"./a.txt\" f " + d + " " + d + " 4096 100 10 -1 -1 -1" +
                  "\n\"ESET\" e " + kNoDates + " 5120 -1 -1 -1 -1 -1",
              io.lis);
}

TEST_F(MtfTest, SegmentNumberComesFromTheMediaPath) {
    CaptureIo io;
    io.segment = 7;
    MtfAnalyser a(&io);
    Bytes b = small_stream();
    ASSERT_EQ(0, a.analyze(b.data(), b.size(), 0));
    EXPECT_THAT(io.lis, HasSubstr("\"./a.txt\" f "));
    // The 7 comes only from segments(), through current_number.
    EXPECT_THAT(io.lis, HasSubstr(" 7 4096 5120\n"));
}

TEST_F(MtfTest, HeaderFileHoldsTapeAndSsetBlocksTrailerFileTheEset) {
    Bytes b = small_stream();
    CaptureIo io = Whole(b);
    // The header file is the first 2048 bytes, the TAPE and SSET blocks; the trailer file is the
    // ESET block from 5120 to the end.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 2048), io.hdr);
    EXPECT_EQ(std::string(b.begin() + 5120, b.end()), io.trl);
}

TEST_F(MtfTest, NamesDatesAndFlagsOfEveryItemKind) {
    CaptureIo io = Whole(rich_stream(), true);
    std::string c = "2023-01-02 03:04:05", m = Writer::date_text(mtfw::Date{});
    // Backslashes of the name are escaped in the list line.
    EXPECT_THAT(io.lis, HasSubstr("\n\"Device=\\\\\\\\?\\\\Volume{1},Volume=Data,Machine=HOST1\" v "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"./boot.ini\" f " + c + " " + m + " "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Windows/System32/\" d " + c + " " + m + " "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Windows/System32/kernel32.dll\" f "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Windows/System32/Grüße 日本.txt\" f "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Program Files/App/\" d "));
    // Bit 0x40000 (corrupt) gives the upper-case type letter.
    EXPECT_THAT(io.lis, HasSubstr("\n\"Program Files/App/app.exe\" F " + c + " " + m + " "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Program Files/App/empty.txt\" f "));
    // The database directory has no dates of its own, so both fields are zero dates.
    EXPECT_THAT(io.lis, HasSubstr("\n\"SQL1/master/\" d " + kNoDates + " "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"Program Files/App/last.log\" f "));
}

TEST_F(MtfTest, MetadataDataSetsAreNamedSo) {
    Writer w;
    w.tape(1024);
    // The set name starting with VSS_METADATA_ makes the SSET line read "SSET metadata", and the
    // ESET follows suit.
    w.sset("VSS_METADATA_Archive of HOST", 1);
    w.eset(1);
    CaptureIo io = Whole(w.bytes());
    EXPECT_THAT(io.lis, HasSubstr("\n\"SSET metadata\" s "));
    EXPECT_THAT(io.lis, HasSubstr("\n\"ESET metadata\" e "));
}

// ------------------------------------------------------------------ system state

TEST_F(MtfTest, SystemStateFilesGetTheirTypePrefix) {
    // Each case builds a one-file saveset and checks the name the FILE is listed under.
    struct Case {
        const char* set_name;
        uint8_t sw_major;
        uint32_t attribs;
        const char* name;
    } cases[] = {
        {"SYSTEM_STATE of HOST", 1, 6, "Registry/SYSTEM"},
        {"SYSTEM_STATE of HOST", 1, 4, "COM_RegDB/SYSTEM"},
        {"SYSTEM_STATE of HOST", 1, 1, "Boot_Files/Windows/config/SYSTEM"},
        {"SYSTEM_STATE of HOST", 1, 8, "Security_Catalogs/Windows/config/SYSTEM"},
        {"SYSTEM_STATE of HOST", 1, 0x10 | 0, "Windows/config/SYSTEM"},  // type from the low 4 bits
        {"SYSTEM_STATE of HOST", 1, 9, "Windows/config/SYSTEM"},         // unknown type
        // Software major version 0: the type is the byte at offset 55.
        {"SYSTEM_STATE of HOST", 0, 0x06000000, "Registry/SYSTEM"},
        {"SYSTEM_STATE of HOST", 0, 6, "Windows/config/SYSTEM"},
        {"Plain set", 1, 6, "Windows/config/SYSTEM"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.set_name) + " " + std::to_string(k.attribs));
        Writer w;
        w.tape(1024);
        w.sset(k.set_name, 0, k.sw_major);
        w.dirb("Windows/config/");
        w.file("SYSTEM", k.attribs, {mtfw::stream("STAN", 12)});
        w.eset();
        CaptureIo io;
        MtfAnalyser a(&io);
        ASSERT_EQ(0, a.analyze(w.bytes().data(), w.bytes().size(), 0));
        EXPECT_THAT(io.lis, HasSubstr("\n\"" + std::string(k.name) + "\" f "));
        // system_state() is true exactly when the set name begins with "SYSTEM_STATE".
        EXPECT_EQ(std::string(k.set_name).find("SYSTEM_STATE") == 0, a.system_state());
    }
    EXPECT_THAT(Log(), HasSubstr("This is a 'system_state' saveset"));
}

// ------------------------------------------------------------------ block size

TEST_F(MtfTest, LogicalBlockSizeOnlyGrowsFromTheTape) {
    struct Case {
        uint16_t tape_lbs;
        uint32_t used;
    } cases[] = {{512, 1024}, {1024, 1024}, {4096, 4096}, {8192, 8192}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tape_lbs);
        Writer w;
        w.tape(k.tape_lbs);
        w.sset("Set");
        w.dirb("d/");
        w.file("f", 0, {mtfw::stream("STAN", 3000)});
        w.eset();
        const Bytes& b = w.bytes();
        CaptureIo io;
        MtfAnalyser a(&io);
        // Pieces of 1000 bytes never line up with any of the block sizes, so block edges fall
        // inside pieces.
        EXPECT_THAT(errors_of(feed_chunks(a, b, 1000)), ::testing::IsEmpty());
        EXPECT_EQ(k.used, a.logical_block_size());
        uint32_t u = k.used;
        // The SSET line's end offset equals the block size in force, so it shows which size the
        // analyser used.
        EXPECT_THAT(io.lis, HasSubstr("\"SSET\" s " + kNoDates + " 0 " + std::to_string(u) + " "));
        EXPECT_THAT(io.lis, HasSubstr("\"d/f\" f "));
        // The header file has the TAPE and SSET logical blocks in the size in
        // force; the trailer file one ESET block.
        EXPECT_EQ(2 * u, io.hdr.size());
        EXPECT_EQ(std::string(b.end() - u, b.end()), io.trl);
    }
    // Even for the 512 case the log never announces a switch to 512.
    EXPECT_THAT(Log(), Not(HasSubstr("Use logical block size 512")));
}

TEST_F(MtfTest, BlockSizeSwitchIsLogged) {
    OpenLogAt("4");
    Writer w;
    w.tape(4096);
    w.eset();
    Whole(w.bytes());
    // At log level "4" the switch to a larger block size is logged.
    EXPECT_THAT(Log(), HasSubstr("mtfana: print_TAPE: Use logical block size 4096"));
}

// ------------------------------------------------------------------ streams

TEST_F(MtfTest, StreamHeaderSplitAtEveryByteIsCheckedOnce) {
    for (bool corrupt : {false, true}) {
        Writer w;
        w.tape(1024);
        w.sset("Set");
        w.dirb("d/");
        mtfw::Stream stan = mtfw::stream("STAN", 40);
        stan.bad_checksum = corrupt;
        size_t blk = w.file("f.txt", 0, {stan});
        w.file("g.txt", 0, {mtfw::stream("STAN", 1)});
        w.eset();
        const Bytes& b = w.bytes();
        // file() returns the block's start offset; the STAN header lies 100 bytes further on.
        size_t hdr = blk + 100;  // 52 + 36 + 10-byte name, aligned
        ASSERT_EQ('S', b[hdr]);

        CaptureIo ref;
        ref.v2 = true;
        MtfAnalyser r(&ref);
        std::vector<int> want = errors_of({r.analyze(b.data(), b.size(), 0)});
        // Without the broken checksum the reference has no error, with it exactly one 58.
        EXPECT_EQ(corrupt ? std::vector<int>{58} : std::vector<int>{}, want);
        // The stream header is 22 bytes, so cuts from one byte before it to one byte past its end
        // split it at every place, including just before and just after.
        for (size_t cut = hdr - 1; cut <= hdr + 23; ++cut) {
            SCOPED_TRACE(cut - hdr);
            CaptureIo io;
            io.v2 = true;
            MtfAnalyser a(&io);
            EXPECT_EQ(want, errors_of(feed_cuts(a, b, {cut})));
            EXPECT_EQ(ref.lis, io.lis);
        }
        if (!corrupt) {
            std::string d = Writer::date_text({});
            // 3072 is the FILE block's start after TAPE, SSET and DIRB, and 100 and 40 the STAN
            // stream's start and length.
            EXPECT_THAT(ref.lis, HasSubstr("\"d/f.txt\" f " + d + " " + d + " 3072 100 40 -1 -1 -1"));
        }
    }
}

TEST_F(MtfTest, OddDataLengthIsFollowedByTheNextHeaderOnAFourByteBoundary) {
    for (size_t len : {5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(len);
        Writer w;
        w.tape(1024);
        w.sset("Set");
        w.file("odd", 0, {mtfw::stream("NACL", len), mtfw::stream("STAN", 9), mtfw::stream("CSUM", 4)});
        w.file("next", 0, {mtfw::stream("STAN", 1)});
        w.eset();
        CaptureIo io = Whole(w.bytes(), true);
        // FILE "odd": 52 + 36 + 6-byte name = 94, aligned 96; NACL header
        // 22 + len data, rounded up to 4: STAN starts there.
        size_t stan = 96 + ((22 + len + 3) / 4) * 4;
        EXPECT_THAT(io.lis, HasSubstr("\"odd\" f"));
        // For len 5 the NACL part is 22 + 5 = 27, rounded to 28, so STAN starts at 124; for len 8
        // it is 30, rounded to 32, so at 128.
        EXPECT_THAT(io.lis, HasSubstr(" " + std::to_string(stan) + " 9 -1 -1 -1"));
        EXPECT_THAT(io.lis, HasSubstr("\"next\" f"));
    }
}

TEST_F(MtfTest, FileNameFromFnamStreamArrivesInTheNextPiece) {
    Writer w;
    w.tape(1024);
    w.sset("Set");
    w.dirb("docs/");
    // The FNAM stream lies beyond the block's first logical block, behind
    // 1500 bytes of security data, so the block is read before its name.
    Bytes f(88 - 52, 0);
    f[2] = 0x02;  // file attributes 0x20000: name in an FNAM stream
    mtfw::Stream fnam;
    fnam.id = "FNAM";
    fnam.data = mtfw::utf16("a rather long file name.docx");
    // A hand-made FILE block whose name comes only from the FNAM stream behind 1500 bytes of NACL
    // data.
    size_t blk = w.block("FILE", f, {}, {mtfw::stream("NACL", 1500), fnam, mtfw::stream("STAN", 10)});
    w.eset();
    const Bytes& b = w.bytes();
    // 88 bytes of block, NACL header and data (1610, aligned 1612): FNAM at
    // 1612, its 56 bytes of name after 22 more, STAN at 1692.
    size_t at = blk + 1612;
    ASSERT_EQ('F', b[at]);
    // The first piece ends at the FNAM header, inside it, just after it, one byte into the name,
    // in the middle of the name and one byte before the name's end.
    for (size_t cut : {at, at + 10, at + 22, at + 23, at + 40, at + 22 + 55}) {
        SCOPED_TRACE(cut - at);
        CaptureIo io;
        io.v2 = true;
        MtfAnalyser a(&io);
        // The first piece ends before the name is complete: four blocks are read, the directory is
        // listed, the file is not yet.
        EXPECT_EQ(0, a.analyze(b.data(), cut, 0));
        EXPECT_EQ(4u, a.blocks_read());
        EXPECT_THAT(io.lis, HasSubstr("\"docs/\" d"));
        EXPECT_THAT(io.lis, Not(HasSubstr(".docx")));
        EXPECT_EQ(0u, a.files());
        // The rest is fed with its stream offset cut, and the file is listed once its name is
        // whole.
        EXPECT_EQ(0, a.analyze(b.data() + cut, b.size() - cut, cut));
        // Listed once, with its block's offset and the STAN fields that came
        // after the name.
        // (The hand-made block has zero dates.)
        std::string d = "0000-00-00 00:00:00";
        EXPECT_THAT(io.lis,
                    HasSubstr("\n\"docs/a rather long file name.docx\" f " + d + " " + d + " 3072 1692 10 -1 -1 -1\n"));
        EXPECT_EQ(1u, a.files());
    }
}

TEST_F(MtfTest, MissingNameStreamListsTheBlockName) {
    // Attribute 0x20000 set, but the name is in the block and no FNAM follows.
    Writer w;
    w.tape(1024);
    w.sset("Set");
    Bytes f(88 - 52, 0);
    f[2] = 0x02;  // file attributes 0x20000
    w.block("FILE", f, {{84, mtfw::utf16("inblock.txt")}}, {mtfw::stream("STAN", 4)});
    w.eset();
    CaptureIo io = Whole(w.bytes());
    EXPECT_THAT(io.lis, HasSubstr("\n\"inblock.txt\" f "));
    // 2048 is the start of the FILE block, after TAPE and SSET.
    EXPECT_THAT(Log(), HasSubstr("name stream of the FILE at 2048 missing"));
}

TEST_F(MtfTest, SqlServerNamesAreListedAndCut) {
    std::string db(200, 'x');
    Writer w;
    w.tape(1024);
    w.sset("SQL");
    w.block("MSCI", Bytes(16, 0), {}, {});
    w.block("MQDA", Bytes(16, 0), {}, {mtfw::mqci("HOST\\SQL", db)});
    w.eset();
    CaptureIo io = Whole(w.bytes());
    // The 200-character database name is cut to 128 characters, and the backslash of the server
    // name is escaped.
    EXPECT_THAT(io.lis, HasSubstr("\n\"HOST\\\\SQL/" + std::string(128, 'x') + "/\" d " + kNoDates + " 0 3072 "));
    EXPECT_THAT(Log(), HasSubstr("mtfana: print_MSQL: DB name length 200 > max. 128 >> truncate DB name"));
    EXPECT_THAT(Log(), HasSubstr("Catched MQCI Stream 0 3072 (write now)"));

    // Name lengths reaching far beyond the stream's data: cut to what there is.
    mtfw::Stream far;
    far.id = "MQCI";
    far.data = {0x08, 0xFF, 0x02, 0x00, 'A', 0, 'B', 0};
    Writer w2;
    w2.tape(1024);
    w2.sset("SQL");
    w2.block("MQDA", Bytes(16, 0), {}, {far});
    w2.eset();
    // Only the name text present in the stream's data is listed, followed by the two directory
    // separators.
    EXPECT_THAT(Whole(w2.bytes()).lis, HasSubstr("\n\"AB//\" d "));
}

// ------------------------------------------------------------------ cuts

TEST_F(MtfTest, CatalogueIsTheSameHoweverTheStreamIsCut) {
    Bytes b = rich_stream(true);
    for (int mode = 0; mode < 3; ++mode) {
        // Mode 0 lists format 1, mode 1 format 2, and mode 2 fills the member table.
        bool v2 = mode == 1, comp = mode == 2;
        SCOPED_TRACE(mode);
        CaptureIo ref;
        ref.v2 = v2;
        ref.comp = comp;
        MtfAnalyser r(&ref);
        // The zero and junk blocks are one synchronisation loss (52); the
        // broken stream header after them gives 58 in its own piece.
        std::vector<int> want = errors_of({r.analyze(b.data(), b.size(), 0)});
        EXPECT_EQ(std::vector<int>{52}, want);
        char want_end[DECSTR_SIZE];
        // The reference's end offset, checked against every cut feeding below.
        r.take_delayed_offset2(want_end);
        ASSERT_EQ(7u, r.files());
        ASSERT_EQ(4u, r.directories());  // root, System32, App, the database

        std::vector<std::vector<size_t>> cutsets;
        // Sizes of 1 and 2 bytes, the 22-byte stream header length and one past it, and sizes
        // around the 1024-byte block.
        for (size_t chunk : {1u, 2u, 3u, 7u, 22u, 23u, 100u, 1023u, 1024u, 1025u, 4096u, 65536u}) {
            std::vector<size_t> c;
            for (size_t at = chunk; at < b.size(); at += chunk) c.push_back(at);
            cutsets.push_back(c);
        }
        // Seeded per mode, so each run of the test uses the same cut positions.
        std::mt19937 rng(42 + mode);
        for (int k = 0; k < 20; ++k) {
            std::vector<size_t> c;
            // Forty random positions, sorted for feed_cuts; repeats give zero-length calls.
            for (int i = 0; i < 40; ++i) c.push_back(rng() % b.size());
            std::sort(c.begin(), c.end());
            cutsets.push_back(c);
        }
        for (size_t i = 0; i < cutsets.size(); ++i) {
            SCOPED_TRACE(i);
            CaptureIo io;
            io.v2 = v2;
            io.comp = comp;
            MtfAnalyser a(&io);
            std::vector<int> got = errors_of(feed_cuts(a, b, cutsets[i]));
            // The 58 comes back only when the broken stream falls in a later piece than the
            // synchronisation loss; in the same piece the first error, 52, is the one returned.
            EXPECT_THAT(got, ::testing::AnyOf(std::vector<int>{52}, std::vector<int>{52, 58}));
            char end[DECSTR_SIZE];
            a.take_delayed_offset2(end);
            EXPECT_STREQ(want_end, end);
            EXPECT_EQ(ref.lis, io.lis);
            EXPECT_EQ(ref.hdr, io.hdr);
            EXPECT_EQ(ref.trl, io.trl);
            EXPECT_EQ(ref.member_text(), io.member_text());
            EXPECT_EQ(r.files(), a.files());
        }
    }
}

TEST_F(MtfTest, CompressedBackupsFillTheMemberTable) {
    Bytes b = small_stream();
    CaptureIo io;
    io.comp = true;
    MtfAnalyser a(&io);
    feed_chunks(a, b, 1024);
    // With compressed set, nothing goes into the list; every block becomes a member.
    EXPECT_EQ("", io.lis);
    ASSERT_EQ(6u, io.members.size());
    const AnalyserMember& f = io.members[4].first;
    // The member name holds the quoted name and type letter, and for this FILE both offsets are
    // 4096.
    EXPECT_STREQ("\"./a.txt\" f", f.name);
    EXPECT_EQ(Writer::date_text({}), f.time1);
    EXPECT_STREQ("4096", f.offset);
    EXPECT_STREQ("4096", f.stream_offset);
    // Found in the piece [4096, 5120): it starts 1024 bytes before its end.
    EXPECT_EQ(-1024, io.members[4].second);
    EXPECT_STREQ("\"TAPE\" t", io.members[0].first.name);
    EXPECT_STREQ("0.00.0000 00:00:00", io.members[0].first.time2);
    char off[DECSTR_SIZE];
    // No ESET end offset is held back in this mode.
    EXPECT_FALSE(a.take_delayed_offset2(off));
}

// ------------------------------------------------------------------ checks

TEST_F(MtfTest, TapeWithWrongChecksumGivesStatus53) {
    Writer w;
    mtfw::Opts bad;
    bad.bad_checksum = true;
    w.tape(1024, "Tape 1", bad);
    w.sset("Set");
    w.eset();
    CaptureIo io;
    MtfAnalyser a(&io);
    // The first error of the call is the bad TAPE checksum.
    int st = a.analyze(w.bytes().data(), w.bytes().size(), 0);
    EXPECT_EQ(53, st);
    EXPECT_EQ("Error: Invalid MTF descriptor block checksum. (53)", status_text(st));
    EXPECT_THAT(io.lis, Not(HasSubstr("\"TAPE\"")));
    // The header file has only the SSET block.
    EXPECT_EQ(1024u, io.hdr.size());
    EXPECT_EQ("SSET", io.hdr.substr(0, 4));
    // The analysis goes on with the next logical block.
    EXPECT_THAT(io.lis, HasSubstr("\n\"SSET\" s "));
    EXPECT_THAT(Log(), HasSubstr("Block header [TAPE] Header Checksum error"));
    EXPECT_THAT(Log(),
                HasSubstr("mtf_analyze_buffer: Block ID [TAPE] MTF Status [" + status_text(53) + "]. Break loop."));
}

TEST_F(MtfTest, BrokenBlocksAndStreamsGiveTheirStatusAndTheWalkGoesOn) {
    struct Case {
        const char* what;
        // The add callback writes the broken item between the DIRB and after.txt.
        int status;  // first error of the call; 0 for warnings
        void (*add)(Writer&);
    } cases[] = {
        {"file checksum", 53,
         [](Writer& w) {
             mtfw::Opts o;
             o.bad_checksum = true;
             w.file("x", 0, {mtfw::stream("STAN", 10)}, false, o);
         }},
        {"string type 3", 54,
         [](Writer& w) {
             mtfw::Opts o;
             o.string_type = 3;
             w.dirb("x/", 0, false, {}, o);
         }},
        {"control id too high", 55,
         [](Writer& w) {
             mtfw::Opts o;
             o.control_id = 99;
             w.file("x", 0, {}, false, o);
         }},
        {"unknown block", 52, [](Writer& w) { w.block("ABCD", Bytes(8, 0), {}, {mtfw::stream("STAN", 5)}); }},
        // Inside a data set a block that is no descriptor block loses the
        // synchronisation: status 52, and the search finds the next block.
        {"unknown block, bad checksum", 52,
         [](Writer& w) {
             mtfw::Opts o;
             o.bad_checksum = true;
             w.block("ABCD", Bytes(8, 0), {}, {}, o);
         }},
        {"zero block", 52, [](Writer& w) { w.raw(Bytes(1024, 0)); }},
        {"short id", 52,
         [](Writer& w) {
             Bytes z(1024, 0);
             z[0] = 'A';
             z[1] = 'B';
             w.raw(z);
         }},
        {"stream checksum", 58,
         [](Writer& w) {
             mtfw::Stream s = mtfw::stream("STAN", 10);
             s.bad_checksum = true;
             w.file("x", 0, {s});
         }},
        {"empty stream id", 57, [](Writer& w) { w.file("x", 0, {mtfw::stream(std::string(4, '\0'), 10)}); }},
        {"empty file name", 56, [](Writer& w) { w.file("", 0, {mtfw::stream("STAN", 10)}); }},
        {"file name outside the block", 56,
         [](Writer& w) {
             Bytes f(88 - 52, 0);
             // Name size 64 at offset 0xF0F0, far beyond the block's own bytes.
             f[84 - 52] = 0x40;  // size 64
             f[86 - 52] = 0xF0;  // offset 0xF0F0
             f[87 - 52] = 0xF0;
             w.block("FILE", f, {}, {mtfw::stream("STAN", 10)});
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Writer w;
        w.tape(1024);
        w.sset("Set");
        w.dirb("d/");
        k.add(w);
        w.file("after.txt", 0, {mtfw::stream("STAN", 10)});
        w.eset();
        CaptureIo io;
        MtfAnalyser a(&io);
        // One call returns the first error it met; after.txt and the ESET are listed all the same.
        EXPECT_EQ(k.status, a.analyze(w.bytes().data(), w.bytes().size(), 0));
        EXPECT_THAT(io.lis, HasSubstr("\"d/after.txt\" f "));
        EXPECT_THAT(io.lis, HasSubstr("\"ESET\" e "));
    }
}

TEST_F(MtfTest, SsetMustHaveControlIdZero) {
    Writer w;
    w.tape(1024);
    mtfw::Opts o;
    o.control_id = 3;
    w.sset("Set", 0, 1, o);
    w.eset();
    CaptureIo io;
    MtfAnalyser a(&io);
    EXPECT_EQ(55, a.analyze(w.bytes().data(), w.bytes().size(), 0));
    // The SSET with control id 3 is rejected, so no data set is open afterwards.
    EXPECT_FALSE(a.in_data_set());
    EXPECT_THAT(Log(), HasSubstr("Block header [SSET] Control Block ID [3] error"));
}

TEST_F(MtfTest, ErrorsAreReportedPerPieceAndTheRestIsStillAnalysed) {
    mtfw::Stream bad = mtfw::stream("STAN", 10);
    bad.bad_checksum = true;
    Writer w;
    w.tape(1024);
    w.sset("Set");
    w.file("bad1", 0, {bad});
    w.file("good1", 0, {});
    w.file("bad2", 0, {bad});
    w.file("good2", 0, {});
    w.eset();
    const Bytes& b = w.bytes();
    CaptureIo io;
    MtfAnalyser a(&io);
    // One piece: the first error is returned, the piece analysed to its end.
    EXPECT_EQ(58, a.analyze(b.data(), b.size(), 0));
    EXPECT_THAT(io.lis, HasSubstr("\"good2\" f "));
    EXPECT_EQ(4u, a.files());
    // Block by block: each broken block's piece reports it.
    CaptureIo io2;
    MtfAnalyser a2(&io2);
    // Seven blocks of 1024 bytes (TAPE, SSET, bad1, good1, bad2, good2, ESET), so the broken
    // files' pieces are the third and fifth.
    EXPECT_EQ((std::vector<int>{0, 0, 58, 0, 58, 0, 0}), feed_chunks(a2, b, 1024));
    EXPECT_EQ(io.lis, io2.lis);
}

TEST_F(MtfTest, LostBlocksAreReportedOnce) {
    Writer w;
    w.tape(1024);
    w.sset("Set");
    w.file("one", 0, {});
    mtfw::Opts gap;
    // The control ids run 1 for "one" and then 5 where 2 was expected; "three" with 6 and the ESET
    // with 7 follow on from 5, so the gap is reported once.
    gap.control_id = 5;  // ids 2 to 4 missing
    w.file("two", 0, {}, false, gap);
    mtfw::Opts on;
    on.control_id = 6;
    w.file("three", 0, {}, false, on);
    on.control_id = 7;
    w.eset(0, on);
    CaptureIo io;
    MtfAnalyser a(&io);
    // Only the fourth piece, the block "two", reports 55; the log names the found id 5 and the
    // expected 2.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 55, 0, 0}), feed_chunks(a, w.bytes(), 1024));
    EXPECT_THAT(io.lis, HasSubstr("\"one\" f "));
    EXPECT_THAT(io.lis, HasSubstr("\"three\" f "));
    EXPECT_THAT(Log(), HasSubstr("Block header [FILE] Control Block ID [5 : 2] error"));
}

TEST_F(MtfTest, SoftFilemarkBetweenDataSets) {
    Writer w;
    w.tape(1024);
    w.sset("One");
    w.file("one.txt", 0, {mtfw::stream("STAN", 10)});
    w.eset();
    mtfw::Opts o;
    // The SFMB block carries no stream area.
    o.offset_to_data = 0;
    w.block("SFMB", Bytes(16, 0), {}, {}, o);
    w.sset("Two");
    w.file("two.txt", 0, {mtfw::stream("STAN", 10)});
    w.eset();
    CaptureIo io = Whole(w.bytes());
    EXPECT_THAT(io.lis, HasSubstr("\"one.txt\" f "));
    EXPECT_THAT(io.lis, HasSubstr("\"two.txt\" f "));
    // The trailer file holds both data sets' ESET blocks, 2 × 1024 bytes.
    EXPECT_EQ(2048u, io.trl.size());
}

// Items of a format-1 list: name with type letter, and offset.
std::vector<std::pair<std::string, uint64_t>> items_of(const std::string& lis) {
    std::vector<std::pair<std::string, uint64_t>> v;
    size_t at = 0;
    while ((at = lis.find("\n\"", at)) != std::string::npos) {
        size_t end = lis.find('\n', at + 1);
        // The line without its leading line feed; the last line may have none at its end.
        std::string line = lis.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // Searching from 1 skips the opening quote; names containing a quote followed by a space
        // would be cut short here.
        size_t q = line.find("\" ", 1);
        std::istringstream rest(line.substr(q + 2));
        std::string type, d1, t1, d2, t2, seg;
        uint64_t off = 0;
        // The two date-times and the segment are read and dropped; off takes the first offset
        // field of a format-1 line.
        rest >> type >> d1 >> t1 >> d2 >> t2 >> seg >> off;
        v.push_back({line.substr(0, q + 1) + " " + type, off});
        // A missing trailing line feed ends the loop.
        at = end == std::string::npos ? lis.size() : end;
    }
    return v;
}

TEST_F(MtfTest, TapeWithoutStreamAreaMovesOnByItsOwnBlockSize) {
    Writer w;
    mtfw::Opts bare;
    bare.offset_to_data = 0;
    bare.no_spad = true;
    size_t tape_end = w.tape(4096, "Tape", bare);
    // Zero bytes up to offset 4096, so the SSET starts there, as the assertion below checks.
    w.raw(Bytes(4096 - w.bytes().size() + tape_end, 0));
    size_t sset = w.sset("Set");
    w.file("a.txt", 0, {mtfw::stream("STAN", 5000)});
    w.file("b.txt", 0, {});
    w.eset();
    ASSERT_EQ(4096u, sset);
    // Pieces of 1000 bytes, of one TAPE block, and the whole stream in one call.
    for (size_t chunk : {size_t{1000}, size_t{4096}, w.bytes().size()}) {
        SCOPED_TRACE(chunk);
        CaptureIo io;
        MtfAnalyser a(&io);
        EXPECT_THAT(errors_of(feed_chunks(a, w.bytes(), chunk)), ::testing::IsEmpty());
        // The TAPE block without a stream area still sets the 4096-byte block size, and the walk
        // reaches the SSET at 4096.
        EXPECT_EQ(4096u, a.logical_block_size());
        EXPECT_THAT(io.lis, HasSubstr("\"SSET\" s " + kNoDates + " 0 4096 "));
        EXPECT_THAT(io.lis, HasSubstr("\"b.txt\" f "));
        EXPECT_THAT(io.lis, HasSubstr("\"ESET\" e "));
        EXPECT_EQ(2u, a.files());
    }
}

// Junk inside a data set: the blocks after it are found again byte by byte.
TEST_F(MtfTest, JunkBeforeABlockLosesSynchronisationOnceAndNothingAfterIt) {
    auto build = [](const Bytes& junk) {
        Writer w;
        w.tape(1024);
        w.sset("Set");
        w.volb("C:", "System", "HOST1");
        w.dirb("dir/");
        auto name = [](int i) { return std::string(1, 'f').append(std::to_string(i)); };
        // Files f0 to f3 of 3, 703, 1403 and 2103 bytes, so their blocks end at different places.
        for (int i = 0; i < 4; ++i) w.file(name(i), 0, {mtfw::stream("STAN", 700 * i + 3)});
        w.raw(junk);
        w.dirb("dir/sub/", 0, true);
        // The sixth file, f6, has its name in a name stream.
        for (int i = 4; i < 8; ++i) w.file(name(i), 0, {mtfw::stream("STAN", 1500 * i)}, i == 6);
        w.eset();
        return w.bytes();
    };
    const Bytes clean = build({});
    const auto want = items_of(Whole(clean).lis);
    // Fourteen items: TAPE, SSET, VOLB, dir/, f0 to f3, dir/sub/, f4 to f7 and the ESET.
    ASSERT_EQ(14u, want.size());
    std::mt19937 rng(17);
    for (size_t n : {1u, 4u, 100u, 1000u, 1024u, 1027u}) {
        for (int fill = 0; fill < 3; ++fill) {
            SCOPED_TRACE(std::to_string(n) + " junk bytes, fill " + std::to_string(fill));
            Bytes junk(n);
            // Random bytes, zeros, or 'F' in every byte.
            for (auto& c : junk) c = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 0 : 'F';
            const Bytes b = build(junk);
            for (size_t chunk : {size_t{1}, size_t{333}, size_t{1024}, b.size()}) {
                SCOPED_TRACE(chunk);
                CaptureIo io;
                MtfAnalyser a(&io);
                // One error in all, reported by the piece where the loss begins.
                EXPECT_EQ(std::vector<int>{52}, errors_of(feed_chunks(a, b, chunk)));
                auto got = items_of(io.lis);
                ASSERT_EQ(want.size(), got.size()) << io.lis;
                for (size_t i = 0; i < want.size(); ++i) {
                    EXPECT_EQ(want[i].first, got[i].first);
                    // Items from dir/sub/ on (index 8 and after) lie behind the junk, so their
                    // offsets grow by the n junk bytes.
                    EXPECT_EQ(want[i].second + (i >= 8 ? n : 0), got[i].second) << want[i].first;
                }
            }
        }
    }
    EXPECT_THAT(Log(), HasSubstr("mtfana: synchronisation lost at"));
    EXPECT_THAT(Log(), HasSubstr("mtfana: synchronisation found again at"));
}

// ------------------------------------------------------------------ hostile input

TEST_F(MtfTest, HostileLengthsStayBounded) {
    // A data length that reaches beyond any stream: the rest is data.
    {
        Writer w;
        w.tape(1024);
        w.sset("Set");
        mtfw::Stream huge = mtfw::stream("STAN", 10);
        huge.override_length = true;
        // The data length reaches beyond any stream, so everything after the header is taken as
        // data.
        huge.length = UINT64_MAX - 5;
        w.file("huge", 0, {huge});
        w.file("hidden", 0, {});
        w.eset();
        CaptureIo io;
        MtfAnalyser a(&io);
        EXPECT_THAT(errors_of(feed_chunks(a, w.bytes(), 700)), ::testing::IsEmpty());
        EXPECT_THAT(io.lis, HasSubstr("\"huge\" f "));
        // The following FILE is inside that data, so it is never listed.
        EXPECT_THAT(io.lis, Not(HasSubstr("hidden")));
        Bytes more(5000, 0x11);
        // A further piece is taken as more of the same data, with no error.
        EXPECT_EQ(0, a.analyze(more.data(), more.size(), 0));
    }
    // A file name stream longer than the name buffer is cut.
    {
        Writer w;
        w.tape(1024);
        w.sset("Set");
        std::string name(50000, 'n');  // 100000 bytes in UTF-16
        w.file(name, 0, {mtfw::stream("STAN", 10)}, true);
        w.file("after", 0, {});
        w.eset();
        CaptureIo io;
        MtfAnalyser a(&io);
        EXPECT_THAT(errors_of(feed_chunks(a, w.bytes(), 4000)), ::testing::IsEmpty());
        // The limit of 65556 bytes holds 32778 UTF-16 characters.
        EXPECT_THAT(io.lis, HasSubstr("\"" + std::string(65556 / 2, 'n') + "\" f "));
        EXPECT_THAT(io.lis, HasSubstr("\"after\" f "));
        EXPECT_THAT(Log(), HasSubstr("name stream length > max. 65556 >> truncate name"));
    }
    // A stream cut off inside a block leaves nothing half-listed.
    {
        Bytes b = small_stream();
        // The stream stops 500 bytes into the 1024-byte FILE block at 4096.
        b.resize(4096 + 500);  // inside the FILE block
        CaptureIo io;
        MtfAnalyser a(&io);
        EXPECT_EQ(0, a.analyze(b.data(), b.size(), 0));
        EXPECT_THAT(io.lis, Not(HasSubstr("a.txt")));
        EXPECT_THAT(io.lis, HasSubstr("\"./\" d "));
    }
}

// ------------------------------------------------------------------ names

TEST_F(MtfTest, UnconvertibleUtf16IsReplacedAndLogged) {
    OpenLogAt("1");
    Writer w;
    w.tape(1024);
    w.sset("Set");
    Bytes name = mtfw::utf16("ab");
    name.insert(name.begin() + 2, {0x00, 0xD8});  // a lone high surrogate
    name.insert(name.end(), {0x0A, 0x00});        // a line feed
    Bytes f(88 - 52, 0);
    w.block("FILE", f, {{84, name}}, {});
    w.eset();
    CaptureIo io = Whole(w.bytes());
    // The unconvertible unit becomes '?', the line feed is escaped.
    EXPECT_THAT(io.lis, HasSubstr("\n\"a?b\\012\" f "));
    EXPECT_THAT(Log(), HasSubstr("UnicodePath2String: "));
}

TEST_F(MtfTest, SingleByteNamesAreTakenAsTheyAre) {
    Writer w(1);
    w.tape(1024);
    w.sset("Set");
    w.dirb("dir/sub/");
    w.file("plain.txt", 0, {});
    w.eset();
    CaptureIo io = Whole(w.bytes());
    EXPECT_THAT(io.lis, HasSubstr("\"dir/sub/plain.txt\" f "));
}

// ------------------------------------------------------------------ dump

TEST_F(MtfTest, WithoutListFileBlocksAreDumped) {
    Writer w;
    w.tape(1024);
    w.sset("Set");
    mtfw::Opts bad;
    bad.bad_checksum = true;
    w.dirb("broken/", 0, false, {}, bad);
    w.file("a.txt", 0, {mtfw::stream("STAN", 10)});
    w.eset();
    CaptureIo io;
    // With no list file the analyser describes each block through dump_text instead.
    io.open = false;
    MtfAnalyser a(&io);
    // The DIRB's bad checksum is the call's first error; a.txt after it is still counted.
    EXPECT_EQ(53, a.analyze(w.bytes().data(), w.bytes().size(), 0));
    EXPECT_EQ("", io.lis);
    EXPECT_EQ(1u, a.files());
    for (const char* line : {"block_hdr block_type TAPE\n", "tape logical_block_size 1024\n",
                             "sset backup_set_name Set\n", "file file_name a.txt\n", "stream_hdr id STAN\n",
                             "stream_hdr data_length 10\n", "Block header [DIRB] Header Checksum error"})
        EXPECT_THAT(io.dump, HasSubstr(line));
}

TEST_F(MtfTest, DefaultIoDumpsToStandardError) {
    Bytes b = small_stream();
    // Built without an io, this analyser writes its dump to standard error.
    MtfAnalyser a;
    ::testing::internal::CaptureStderr();
    a.analyze(b.data(), b.size(), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("block_hdr block_type FILE\n"));
}

// ------------------------------------------------------------------ process-wide

TEST_F(MtfTest, ProcessWideAnalyserStartsOverPerSaveset) {
    Writer w;
    w.tape(4096);
    w.sset("Set");
    w.file("a", 0, {});
    w.eset();
    CaptureIo io1;
    mtf_analyser_reset(&io1);
    const Bytes& b = w.bytes();
    // The first piece stops at 5000, inside the SSET block that starts at 4096.
    EXPECT_EQ(0, mtf_analyze_buffer(b.data(), 5000, 0));
    EXPECT_EQ(0, mtf_analyze_buffer(b.data() + 5000, b.size() - 5000, 5000));
    EXPECT_EQ(4096u, mtf_analyser().logical_block_size());
    EXPECT_EQ(1u, mtf_analyser().files());

    CaptureIo io2;
    mtf_analyser_reset(&io2);
    // The reset brings back the 1024-byte default block size and zero files.
    EXPECT_EQ(1024u, mtf_analyser().logical_block_size());
    EXPECT_EQ(0u, mtf_analyser().files());
    Bytes s = small_stream();
    EXPECT_EQ(0, mtf_analyze_buffer(s.data(), s.size(), 0));
    // The process-wide analyser after a reset lists exactly what a new analyser does.
    EXPECT_EQ(Whole(s).lis, io2.lis);
    EXPECT_THAT(io1.lis, Not(HasSubstr("a.txt")));
    // Resetting with null leaves the process-wide analyser without io2, which goes out of scope at
    // the end of this test.
    mtf_analyser_reset(nullptr);
}

// ------------------------------------------------------------------ texts

TEST(MtfText, StatusTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success, No error. (0)"},
        {3, "Warning: Empty MTF descriptor block ID. (3)"},
        {9, "Warning: Invalid MTF stream block checksum. (9)"},
        {52, "Error: Unknown MTF descriptor block ID. (52)"},
        {56, "Error: Invalid file name in FILE block. (56)"},
        {58, "Error: Invalid MTF stream block checksum. (58)"},
        {20, "Warning. (20)"},
        {77, "Error. (77)"},
    };
    for (const Case& k : cases) {
        char buf[MTF_ERRMSG_SIZE];
        EXPECT_EQ(1, FormatMTFErrMsg(k.code, buf, sizeof buf));
        EXPECT_STREQ(k.text, buf);
    }
    char small[10];
    // A too-small buffer returns 0 and holds as much of the message as fits: nine characters and
    // the terminator.
    EXPECT_EQ(0, FormatMTFErrMsg(53, small, sizeof small));
    EXPECT_STREQ("FormatMTF", small);
    char fits[60];
    // With 41 bytes, 40 characters of the message fit and the sizes are cut off.
    EXPECT_EQ(0, FormatMTFErrMsg(53, fits, 41));
    EXPECT_STREQ("FormatMTFErrMsg:: Buffer size too small ", fits);
    // At 50 bytes the whole message fits and states the needed size, 51.
    EXPECT_EQ(0, FormatMTFErrMsg(53, fits, 50));
    EXPECT_STREQ("FormatMTFErrMsg:: Buffer size too small 50 < 51", fits);
}

TEST(MtfText, PackedDates) {
    struct Case {
        mtfw::Date d;
        const char* text;
    } cases[] = {
        {{2024, 5, 17, 10, 20, 30}, "2024-05-17 10:20:30"},
        {{1999, 12, 31, 23, 59, 59}, "1999-12-31 23:59:59"},
        {{0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
        {{16383, 15, 31, 31, 63, 63}, "16383-15-31 31:63:63"},
    };
    for (const Case& k : cases) {
        uint8_t p[5];
        mtfw::pack_date(k.d, p);
        char out[ANALYSER_TIME_SIZE + 4];
        mtf_format_date(p, out, sizeof out);
        EXPECT_STREQ(k.text, out);
    }
}

}  // namespace
