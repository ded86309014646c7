// The cpio analyser against archives written by GNU cpio and GNU tar, and
// its rewriting output read back by GNU cpio.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "analysers/cpio.h"
#include "support/test_support.h"
#include "test_cpio_util.h"

using namespace kltest;
namespace fs = std::filesystem;

namespace {

// One parsed list line: the unescaped name, the type letter, the segment, and the start offset and
// delayed end, both offsets kept as decimal text.
struct ListLine {
    std::string name;  // as quoted, trailing '/' of directories kept
    char type;
    uint32_t segment;
    std::string offset;
    std::string end;  // delayed second offset, "" when none
};

// Reads the quoted name at the start of a list line as a list-file reader
// does: up to the first quote not escaped, undoing "\\", "\"" and "\ooo".
// Returns the position after the closing quote, npos when the line is not
// well formed.
size_t read_quoted(const std::string& line, std::string* name) {
    name->clear();
    // A line must open with a quote.
    if (line.empty() || line[0] != '"') return std::string::npos;
    for (size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') return i + 1;
        // A raw control byte rejects the line, so a name with a line feed must arrive escaped.
        if (static_cast<unsigned char>(c) < 0x20) return std::string::npos;  // never raw in a line
        if (c != '\\') {
            name->push_back(c);
            continue;
        }
        // A backslash followed by a backslash or a quote stands for that second character itself.
        if (i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
            name->push_back(line[++i]);
        } else if (i + 3 < line.size()) {
            int v = 0;
            for (int k = 1; k <= 3; ++k) {
                char d = line[i + k];
                if (d < '0' || d > '7') return std::string::npos;
                v = v * 8 + (d - '0');
            }
            name->push_back(static_cast<char>(v));
            i += 3;
        } else {
            return std::string::npos;
        }
    }
    // The line ran out without a closing quote.
    return std::string::npos;
}

// Parses io.lis into ListLines. Empty lines, such as the one before the leading newline, are
// skipped.
std::vector<ListLine> parse_lis(const std::string& lis) {
    std::vector<ListLine> out;
    std::istringstream in(lis);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ListLine l;
        size_t q = read_quoted(line, &l.name);
        EXPECT_NE(q, std::string::npos) << line;
        // A bad line is reported by the EXPECT above and then skipped. The name must be followed
        // by a space.
        if (q == std::string::npos || q >= line.size() || line[q] != ' ') continue;
        std::istringstream rest(line.substr(q + 1));
        std::string d1, t1, d2, t2;
        // After the name come the type, two date and time pairs, the segment, the offset and the
        // end. A missing end leaves l.end empty.
        rest >> l.type >> d1 >> t1 >> d2 >> t2 >> l.segment >> l.offset >> l.end;
        out.push_back(l);
    }
    return out;
}

// Drops one trailing '/' but keeps a lone "/".
std::string strip_slash(std::string s) {
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Names and types of an archive as GNU tar or GNU cpio ("tar", "cpio")
// lists them, without a trailing '/'; types as the list letters.
void archiver_listing(const std::string& tool, const std::string& archive, const TempDir& dir,
                      std::vector<std::string>* names, std::vector<char>* types) {
    // The archive is written to a probe file. tar names it with -f, and cpio is given it as its
    // input.
    const std::string probe = dir.file("probe");
    write_file(probe, archive);
    const bool tar = tool == "tar";
    // A plain listing gives the names, and a verbose one gives the types from the first character
    // of each mode column.
    for (bool verbose : {false, true}) {
        std::vector<std::string> argv = {tool, verbose ? "-tv" : "-t"};
        if (tar) argv.push_back("-f" + probe);
        ASSERT_EQ(run_program(argv, "", tar ? "" : probe, dir.file("listing")), 0);
        std::istringstream in(read_file(dir.file("listing")));
        std::string line;
        while (std::getline(in, line)) {
            if (!verbose) {
                names->push_back(strip_slash(line));
                continue;
            }
            char c = line.empty() ? '?' : line[0];
            // '-' becomes f, and d, c and p keep their letter. Everything else, symbolic links
            // included, becomes '?', the letter the analyser uses for them.
            types->push_back(c == '-' ? 'f' : c == 'd' ? 'd' : c == 'c' ? 'c' : c == 'p' ? 'p' : '?');
        }
    }
}

// Feeds a stream in the given block sizes; returns the rewritten output in
// rewriting mode.
std::string feed(CpioAnalyser& a, const std::string& data, const std::vector<size_t>& cuts, bool rewrite = false,
                 int* status_out = nullptr) {
    std::string out;
    std::vector<uint8_t> buf;
    size_t at = 0;
    for (size_t n : cuts) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
        int st;
        if (rewrite) {
            // In rewriting mode each call gets room for its input plus CPIO_OUT_SLACK. len goes in
            // as the capacity and comes back as the count written, and those bytes are appended.
            buf.resize(n + CPIO_OUT_SLACK);
            size_t len = buf.size();
            st = a.analyze(p, n, buf.data(), &len, nullptr, 0);
            out.append(reinterpret_cast<char*>(buf.data()), len);
        } else {
            st = a.analyze(p, n, nullptr, nullptr, nullptr, 0);
        }
        // Every call must succeed. status_out keeps the status of the last call.
        EXPECT_EQ(st, 0);
        if (status_out) *status_out = st;
        at += n;
    }
    return out;
}

// Lists a whole archive, which must end with its trailer and never lose
// its step.
std::vector<ListLine> list_whole(const std::string& arch, RecordingIo* io) {
    CpioAnalyser a(io);
    feed(a, arch, {arch.size()});
    EXPECT_TRUE(a.trailer_seen());
    EXPECT_FALSE(a.sync_lost());
    return parse_lis(io->lis);
}

// A tree with files, directories, an empty file and a 200-character path.
class CpioTree : public ::testing::Test {
protected:
    ScopedLog log{"-1"};
    TempDir dir;
    std::string root = dir.file("tree");
    std::vector<std::string> names;  // relative, in archive order
    std::string long_name;

    // The tree holds files of 6, 0 and 700 bytes, an empty directory dir1/sub, and a 200-character
    // path below dir1.
    void SetUp() override {
        write_file(root + "/a.txt", "hello\n");
        write_file(root + "/empty", "");
        std::string bin;
        for (int i = 0; i < 700; ++i) bin.push_back(static_cast<char>(i * 7));
        write_file(root + "/dir1/b.bin", bin);
        fs::create_directories(root + "/dir1/sub");
        // d is 5 + 60 + 1 + 60 = 126 characters, so the last component takes 200 - 126 - 1 = 73
        // 'N's.
        std::string d = "dir1/" + std::string(60, 'L') + "/" + std::string(60, 'M');
        long_name = d + "/" + std::string(200 - d.size() - 1, 'N');
        ASSERT_EQ(long_name.size(), 200u);
        write_file(root + "/" + long_name, "long\n");
        // Sorting the relative paths puts each directory before what it holds, since a prefix
        // sorts first.
        for (auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
        std::sort(names.begin(), names.end());
    }

    // Writes the archive with GNU cpio of the given format.
    std::string make_cpio(const std::string& fmt, bool with_long = true) {
        std::string list;
        for (const std::string& n : names)
            if (with_long || n.size() <= 99) list += n + "\n";
        write_file(dir.file("list"), list);
        std::string out = dir.file("arch." + fmt);
        EXPECT_EQ(run_program({"cpio", "-o", "-H", fmt}, root, dir.file("list"), out), 0);
        return read_file(out);
    }
    std::string make_tar(const std::string& fmt) {
        std::string out = dir.file("gnu." + fmt);
        // tar archives ".", so its names start with "./". The checks below allow for that.
        EXPECT_EQ(run_program({"tar", "--format=" + fmt, "-cf", out, "-C", root, "."}, "", "", ""), 0);
        return read_file(out);
    }
};

struct ArchiveCase {
    const char* label;
    bool gnu_tar;
    const char* format;
    bool with_long;
};

// Six formats come from GNU cpio, its "tar" format without the long path, and two come from GNU
// tar.
const ArchiveCase kArchives[] = {
    {"newc", false, "newc", true},         {"crc", false, "crc", true},       {"odc", false, "odc", true},
    {"bin", false, "bin", true},           {"ustar", false, "ustar", true},   {"tar", false, "tar", false},
    {"gnutar-ustar", true, "ustar", true}, {"gnutar-gnu", true, "gnu", true},
};

TEST_F(CpioTree, RealArchivesListSameInEveryFeeding) {
    for (const ArchiveCase& c : kArchives) {
        SCOPED_TRACE(c.label);
        std::string arch = c.gnu_tar ? make_tar(c.format) : make_cpio(c.format, c.with_long);
        ASSERT_FALSE(arch.empty());

        RecordingIo io;
        CpioAnalyser a(&io);
        // The reference listing comes from one call. Every cutting below must give the same text.
        feed(a, arch, {arch.size()});
        EXPECT_TRUE(a.trailer_seen());
        EXPECT_FALSE(a.sync_lost());
        std::vector<ListLine> lines = parse_lis(io.lis);

        // Names and types as the archiver that wrote the archive lists them
        // (GNU cpio shows the extension records of GNU tar as members).
        std::vector<std::string> ref_names;
        std::vector<char> ref_types;
        archiver_listing(c.gnu_tar ? "tar" : "cpio", arch, dir, &ref_names, &ref_types);
        // There is one list line per member the archiver lists, in the same order and with the
        // same name and type.
        ASSERT_EQ(lines.size(), ref_names.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(strip_slash(lines[i].name), ref_names[i]);
            EXPECT_EQ(lines[i].type, ref_types[i]) << ref_names[i];
            // Directory names keep their trailing '/'.
            if (lines[i].type == 'd') {
                EXPECT_EQ(lines[i].name.back(), '/');
            }
        }
        bool has_long = false;
        // The 200-character path is listed whole, with or without "./", exactly when it was
        // archived.
        for (auto& l : lines) has_long |= l.name == long_name || l.name == "./" + long_name;
        EXPECT_EQ(has_long, c.with_long);
        // Every listed line is counted as a file or as a directory.
        EXPECT_EQ(a.files() + a.dirs(), static_cast<int>(lines.size()));

        // Each offset points at that member's header, or at the first of the
        // tar extension records before it; each end at the next one.
        for (size_t i = 0; i < lines.size(); ++i) {
            size_t off = std::stoull(lines[i].offset);
            CpioHeader h;
            bool extended = false;
            // Headers are parsed from the listed offset onward. A tar extension record is skipped
            // by its header length n plus its data rounded up to 512, so 153 data bytes skip 512.
            // This goes on until the member's own header.
            for (;;) {
                ASSERT_LT(off, arch.size());
                size_t n = 0;
                ASSERT_EQ(read_in_header(reinterpret_cast<const uint8_t*>(arch.data()) + off, arch.size() - off, false,
                                         &h, &n),
                          CpioStep::Header);
                if (!tar_extension(h)) break;
                extended = true;
                off += n + (h.filesize + 511) / 512 * 512;
            }
            // Only a plain header carries the listed name. After extension records, the name came
            // from those records.
            if (!extended) {
                EXPECT_EQ(strip_slash(h.name), strip_slash(lines[i].name));
            }
            // Each line has its delayed end, and that end equals the offset of the next line.
            ASSERT_FALSE(lines[i].end.empty());
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i].end, lines[i + 1].offset);
            }
        }

        // The same lines however the stream is cut.
        std::vector<std::vector<size_t>> feedings = {cuts_fixed(arch.size(), 1), cuts_fixed(arch.size(), 7),
                                                     cuts_fixed(arch.size(), 512), cuts_random(arch.size(), 300, 1),
                                                     cuts_random(arch.size(), 5000, 2)};
        for (size_t k = 0; k < feedings.size(); ++k) {
            RecordingIo io2;
            CpioAnalyser b(&io2);
            feed(b, arch, feedings[k]);
            EXPECT_EQ(io2.lis, io.lis) << "feeding " << k;
        }
    }
}

// The byte ranges of three members, as the restore filter delivers them.
std::string member_ranges(const std::string& arch, const std::vector<ListLine>& lines,
                          const std::vector<std::string>& want) {
    // For each wanted name in order, appends the bytes from the listed offset to the end of every
    // matching line. The result is those members back to back. Names match with or without "./".
    std::string out;
    for (const std::string& w : want)
        for (const ListLine& l : lines)
            if (strip_slash(l.name) == w || strip_slash(l.name) == "./" + w) {
                size_t a = std::stoull(l.offset), b = std::stoull(l.end);
                out += arch.substr(a, b - a);
            }
    return out;
}

// Lists regular files only, as sorted relative paths, so directories created by extraction do not
// count.
std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) v.push_back(fs::relative(e.path(), root).string());
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(CpioTree, RewritingThreeMembersExtractsWithGnuCpio) {
    // Two files and the 200-character path, none of them a directory member.
    const std::vector<std::string> want = {"a.txt", "dir1/b.bin", long_name};
    for (const char* fmt : {"newc", "crc", "odc", "bin", "ustar"}) {
        // flat asks the rewriter to store each member under its last path component only.
        for (bool flat : {false, true}) {
            SCOPED_TRACE(std::string(fmt) + (flat ? " flat" : ""));
            std::string arch = make_cpio(fmt);
            RecordingIo io;
            CpioAnalyser lister(&io);
            feed(lister, arch, {arch.size()});
            std::string ranges = member_ranges(arch, parse_lis(io.lis), want);
            ASSERT_FALSE(ranges.empty());

            CpioAnalyser a;
            // Stop mode with the flat flag. request_trailer asks for a trailer to close the
            // output.
            a.set_restore(AnalyserRestoreMode::Stop, flat);
            a.request_trailer();
            std::string out = feed(a, ranges, cuts_random(ranges.size(), 333, 7), true);
            EXPECT_FALSE(a.sync_lost());
            // The test expects trailer state 2 before it takes the generated trailer and appends
            // it, so GNU cpio reads a complete archive.
            ASSERT_EQ(a.trailer_state(), 2);
            size_t tn = 0;
            const uint8_t* t = a.generated_trailer(&tn);
            out.append(reinterpret_cast<const char*>(t), tn);

            std::string dest = dir.file(std::string("x_") + fmt + (flat ? "_flat" : ""));
            fs::create_directories(dest);
            write_file(dir.file("restored"), out);
            // GNU cpio extracts into dest, creates the needed directories, and turns absolute
            // names into relative ones.
            ASSERT_EQ(run_program({"cpio", "-i", "-d", "--no-absolute-filenames"}, dest, dir.file("restored"), ""), 0);
            std::vector<std::string> expect;
            // Flat output keeps only the last components, so "dir1/b.bin" becomes "b.bin".
            for (const std::string& w : want) expect.push_back(flat ? fs::path(w).filename().string() : w);
            std::sort(expect.begin(), expect.end());
            EXPECT_EQ(files_below(dest), expect);
            // Each restored file must match its original byte for byte.
            for (const std::string& w : want)
                EXPECT_EQ(read_file(dest + "/" + (flat ? fs::path(w).filename().string() : w)),
                          read_file(root + "/" + w));
        }
    }
}

// Lost synchronisation between two members of a restore.
TEST_F(CpioTree, RewritingAfterJunkFollowsStopAllSkip) {
    // The list of a GNU newc archive gives each member's range. Three ranges are cut out, and ten
    // digit bytes are placed between the first two.
    std::string arch = make_cpio("newc");
    RecordingIo io;
    CpioAnalyser lister(&io);
    feed(lister, arch, {arch.size()});
    auto lines = parse_lis(io.lis);
    std::string m1 = member_ranges(arch, lines, {"a.txt"});
    std::string m2 = member_ranges(arch, lines, {"dir1/b.bin"});
    std::string m3 = member_ranges(arch, lines, {"empty"});
    const std::string junk = "0123456789";
    const std::string input = m1 + junk + m2 + m3;

    // Stop ends the output after m1 with a trailer. All passes the input through unchanged, junk
    // included. Skip drops the junk and keeps all three members.
    struct Case {
        AnalyserRestoreMode mode;
        std::string expect_prefix;  // output without a closing trailer
        bool stopped;
        std::vector<std::string> extracted;
    } cases[] = {
        {AnalyserRestoreMode::Stop, m1, true, {"a.txt"}},
        {AnalyserRestoreMode::All, input, false, {}},
        {AnalyserRestoreMode::Skip, m1 + m2 + m3, false, {"a.txt", "dir1/b.bin", "empty"}},
    };
    for (const Case& c : cases) {
        // Whole input, single bytes and 64-byte blocks.
        for (size_t block : {input.size(), size_t{1}, size_t{64}}) {
            SCOPED_TRACE(std::string(analyser_restore_mode_name(c.mode)) + " block " + std::to_string(block));
            CpioAnalyser a;
            a.set_restore(c.mode, false);
            std::string out = feed(a, input, cuts_fixed(input.size(), block), true);
            // Every mode reports the lost sync and names the first junk byte, '0' (0x30).
            EXPECT_TRUE(a.sync_lost());
            EXPECT_EQ(a.stopped(), c.stopped);
            EXPECT_NE(std::string(a.error_detail()).find("Unexpected data 0x30 in cpio stream at position"),
                      std::string::npos);
            ASSERT_GE(out.size(), c.expect_prefix.size());
            EXPECT_EQ(out.substr(0, c.expect_prefix.size()), c.expect_prefix);
            // Stop writes a newc trailer right after m1 and drops m2 and m3, so the output stays
            // shorter than the input.
            if (c.stopped) {
                // Closed with a trailer of the same format; nothing after it.
                EXPECT_EQ(out.substr(c.expect_prefix.size(), 6), "070701");
                EXPECT_NE(out.find("TRAILER!!!", c.expect_prefix.size()), std::string::npos);
                EXPECT_LT(out.size(), input.size());
            } else {
                // All and Skip add nothing after the members.
                EXPECT_EQ(out.size(), c.expect_prefix.size());
            }
            // All's output still holds the junk, so it is not extracted.
            if (c.extracted.empty()) continue;
            // Without a stop no trailer was written, so one is requested and appended before
            // extraction.
            if (!c.stopped) {
                size_t tn;
                a.request_trailer();
                const uint8_t* t = a.generated_trailer(&tn);
                out.append(reinterpret_cast<const char*>(t), tn);
            }
            // Naming dest by block size and mode gives each run a fresh directory.
            std::string dest = dir.file("sync_" + std::to_string(block) + analyser_restore_mode_name(c.mode));
            fs::create_directories(dest);
            write_file(dir.file("restored"), out);
            ASSERT_EQ(run_program({"cpio", "-i", "-d"}, dest, dir.file("restored"), ""), 0);
            // Stop restores only a.txt, and Skip restores all three files.
            EXPECT_EQ(files_below(dest), c.extracted);
        }
    }
}

// Names of 101, 255 and 300 characters and a symbolic link with a
// 200-character target, as GNU tar (GNU long-name records, pax headers,
// ustar prefixes) and GNU cpio store them.
class LongNames : public ::testing::Test {
protected:
    ScopedLog log{"-1"};
    TempDir dir;
    std::string root = dir.file("long");
    // p101 is 5 + 96 = 101 characters, p255 is 5 + 99 + 1 + 50 + 1 + 99, and p300 is 5 + 200 + 1 +
    // 94. The link target is 3 + 197.
    const std::string p101 = "n101/" + std::string(96, 'a');
    // Each directory of it fits a ustar header too.
    const std::string p255 = "n255/" + std::string(99, 'b') + "/" + std::string(50, 'c') + "/" + std::string(99, 'd');
    const std::string p300 = "n300/" + std::string(200, 'd') + "/" + std::string(94, 'e');
    const std::string target200 = "../" + std::string(197, 't');

    void SetUp() override {
        ASSERT_EQ(p101.size(), 101u);
        ASSERT_EQ(p255.size(), 255u);
        ASSERT_EQ(p300.size(), 300u);
        ASSERT_EQ(target200.size(), 200u);
        write_file(root + "/" + p101, "one hundred and one\n");
        // The 255-character file holds 1500 bytes, which is three data blocks in tar. link200
        // points to a 200-character relative target.
        write_file(root + "/" + p255, std::string(1500, 'x'));
        write_file(root + "/" + p300, "three hundred\n");
        fs::create_symlink(target200, root + "/link200");
    }

    // ustar holds neither a 300-character name nor a 200-character target.
    std::vector<std::string> tops(const std::string& fmt) const {
        if (fmt == "ustar") return {"n101", "n255"};
        return {"n101", "n255", "n300", "link200"};
    }
    std::string make_tar(const std::string& fmt) {
        std::string out = dir.file("long." + fmt);
        std::vector<std::string> argv = {"tar", "--format=" + fmt, "-cf", out, "-C", root};
        for (const std::string& t : tops(fmt)) argv.push_back(t);
        EXPECT_EQ(run_program(argv, "", "", ""), 0);
        return read_file(out);
    }
    std::string make_cpio(const std::string& fmt) {
        std::string list;
        for (const std::string& t : tops(fmt)) {
            list += t + "\n";
            // symlink_status keeps link200 from being followed. Only real directories are walked,
            // and every entry below a top is listed after it.
            if (fs::is_directory(fs::symlink_status(root + "/" + t)))
                for (auto& e : fs::recursive_directory_iterator(root + "/" + t))
                    list += fs::relative(e.path(), root).string() + "\n";
        }
        write_file(dir.file("list"), list);
        std::string out = dir.file("long.cpio." + fmt);
        EXPECT_EQ(run_program({"cpio", "-o", "-H", fmt}, root, dir.file("list"), out), 0);
        return read_file(out);
    }
    // Extracts `archive` with GNU tar into a new directory; returns it.
    std::string tar_extract(const std::string& archive, const std::string& label) {
        std::string dest = dir.file("x_" + label);
        fs::create_directories(dest);
        write_file(dir.file("restored.tar"), archive);
        // GNU tar extracts into dest, and the label keeps each extraction apart.
        EXPECT_EQ(run_program({"tar", "-xf", dir.file("restored.tar"), "-C", dest}, "", "", ""), 0) << label;
        return dest;
    }
    // What a restore of one member left below `dest`, under `name`.
    void expect_member(const std::string& dest, const std::string& name, const std::string& original) {
        fs::path got = fs::path(dest) / name;
        fs::path want = fs::path(root) / original;
        // Links must come back as links with the same 200-character target, directories as
        // directories, and files with the same bytes.
        if (fs::is_symlink(fs::symlink_status(want))) {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(got))) << name;
            EXPECT_EQ(fs::read_symlink(got).string(), target200);
        } else if (fs::is_directory(want)) {
            EXPECT_TRUE(fs::is_directory(got)) << name;
        } else {
            ASSERT_TRUE(fs::is_regular_file(got)) << name;
            EXPECT_EQ(read_file(got.string()), read_file(want.string()));
        }
    }
};

TEST_F(LongNames, OneLinePerMemberWithItsFullNameInEveryCut) {
    struct Case {
        const char* fmt;
        bool tar;
    } cases[] = {{"gnu", true}, {"posix", true}, {"ustar", true}, {"newc", false}, {"odc", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        std::string arch = c.tar ? make_tar(c.fmt) : make_cpio(c.fmt);
        ASSERT_FALSE(arch.empty());
        RecordingIo io;
        std::vector<ListLine> lines = list_whole(arch, &io);
        std::vector<std::string> ref;
        std::vector<char> types;
        // The names as the archiver lists them, compared in order.
        archiver_listing(c.tar ? "tar" : "cpio", arch, dir, &ref, &types);
        ASSERT_EQ(lines.size(), ref.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(strip_slash(lines[i].name), ref[i]);
        // Each long path appears in the reference, except p300 under ustar, which left it out.
        for (const std::string& p : {p101, p255, p300}) {
            bool in_ref = std::find(ref.begin(), ref.end(), p) != ref.end();
            EXPECT_EQ(in_ref, std::string(c.fmt) != "ustar" || p != p300) << p.size();
        }
        // Extension records are folded into their member, so no line is named after one.
        for (const ListLine& l : lines) {
            EXPECT_EQ(l.name.find("@LongLink"), std::string::npos);
            EXPECT_EQ(l.name.find("PaxHeaders"), std::string::npos);
        }

        // Single bytes, 511-byte blocks and two random cuttings must give the same text.
        for (const auto& cuts : {cuts_fixed(arch.size(), 1), cuts_fixed(arch.size(), 511),
                                 cuts_random(arch.size(), 700, 5), cuts_random(arch.size(), 9000, 6)}) {
            RecordingIo io2;
            CpioAnalyser b(&io2);
            feed(b, arch, cuts);
            EXPECT_EQ(io2.lis, io.lis);
        }
    }
}

TEST_F(LongNames, RangeRestoreOfAMemberExtractsUnderItsFullName) {
    for (const char* fmt : {"gnu", "posix", "ustar"}) {
        SCOPED_TRACE(fmt);
        std::string arch = make_tar(fmt);
        RecordingIo io;
        std::vector<ListLine> lines = list_whole(arch, &io);
        // p101 and p255 always, and p300 and link200 for every format but ustar.
        std::vector<std::string> wanted = {p101, p255};
        if (std::string(fmt) != "ustar") wanted.insert(wanted.end(), {p300, "link200"});
        for (const std::string& w : wanted) {
            // A member's range starts at its first extension record, so the long name travels with
            // the member.
            std::string range = member_ranges(arch, lines, {w});
            ASSERT_FALSE(range.empty()) << w;
            // Two zero blocks end the archive so GNU tar extracts the one member. The label adds
            // the name length to keep directories apart.
            std::string dest =
                tar_extract(range + std::string(1024, '\0'), std::string(fmt) + std::to_string(w.size()));
            expect_member(dest, w, w);
        }
    }
}

TEST_F(LongNames, RewritingKeepsOrFlattensLongNames) {
    for (const char* fmt : {"gnu", "posix"}) {
        std::string arch = make_tar(fmt);
        RecordingIo io;
        const std::vector<std::string> want = {p101, p255, p300, "link200"};
        // The ranges of all four members back to back.
        std::string ranges = member_ranges(arch, list_whole(arch, &io), want);
        for (bool flat : {false, true}) {
            SCOPED_TRACE(std::string(fmt) + (flat ? " flat" : ""));
            CpioAnalyser a;
            a.set_restore(AnalyserRestoreMode::Stop, flat);
            a.request_trailer();
            std::string out = feed(a, ranges, cuts_random(ranges.size(), 333, 9), true);
            EXPECT_FALSE(a.sync_lost());
            size_t tn = 0;
            const uint8_t* t = a.generated_trailer(&tn);
            // A trailer must exist before tar reads the output.
            ASSERT_NE(t, nullptr);
            out.append(reinterpret_cast<const char*>(t), tn);
            std::string dest = tar_extract(out, std::string(fmt) + (flat ? "_flat" : "_full"));
            for (const std::string& w : want) expect_member(dest, flat ? fs::path(w).filename().string() : w, w);
            if (flat) {
                // Nothing but the four members, each under its last component.
                size_t n = 0;
                // Counts every entry directly in dest. Flat output must therefore leave the four
                // members and nothing else.
                for (auto& e : fs::directory_iterator(dest)) n += e.path().filename().string().size() > 0;
                EXPECT_EQ(n, 4u);
            }
        }
    }
}

// Names with a line feed, a quote and a backslash: one list line each, read
// back to the same name.
TEST(ListNames, ControlCharactersQuotesAndBackslashesAreEscaped) {
    ScopedLog log{"-1"};
    TempDir dir;
    const std::string root = dir.file("odd");
    // A line feed, a tab, a quote followed by text that looks like list fields, and backslashes
    // before digits that look like an octal escape.
    const std::vector<std::string> names = {"new\nline", "tab\there", "quote\" f 2020", "back\\slash\\012"};
    std::string list;
    for (const std::string& n : names) {
        // Each file holds its own name.
        write_file(root + "/" + n, n);
        list += n + "\n";
    }
    // GNU cpio reads one name per line: give it the names in NUL-separated form.
    std::string nul_list;
    for (const std::string& n : names) nul_list += n + std::string(1, '\0');
    write_file(dir.file("list0"), nul_list);
    for (const char* fmt : {"newc", "tar"}) {
        SCOPED_TRACE(fmt);
        std::string out = dir.file(std::string("odd.") + fmt);
        if (std::string(fmt) == "tar") {
            // --no-unquote keeps tar from reading backslash escapes in the names, so they are
            // stored as given.
            std::vector<std::string> argv = {"tar", "--format=gnu", "--no-unquote", "-cf", out, "-C", root};
            argv.insert(argv.end(), names.begin(), names.end());
            ASSERT_EQ(run_program(argv, "", "", ""), 0);
        } else {
            // -0 makes cpio read the NUL-separated list.
            ASSERT_EQ(run_program({"cpio", "-o", "-0", "-H", "newc"}, root, dir.file("list0"), out), 0);
        }
        std::string arch = read_file(out);
        RecordingIo io;
        CpioAnalyser a(&io);
        // Random cuts may split names and headers across calls.
        feed(a, arch, cuts_random(arch.size(), 100, 11));
        // Every line is introduced by a newline.
        ASSERT_EQ(io.lis.front(), '\n');
        // Every line starts with a quoted name: none was split.
        size_t line_count = std::count(io.lis.begin(), io.lis.end(), '\n');
        EXPECT_EQ(line_count, names.size());
        std::vector<ListLine> lines = parse_lis(io.lis);
        ASSERT_EQ(lines.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i].name, names[i]);
        // The line feed shows as \012 and each backslash is doubled. The literal text "\012" in
        // the last name thus stays distinct from a real escape.
        EXPECT_NE(io.lis.find("\"new\\012line\" f "), std::string::npos);
        EXPECT_NE(io.lis.find("\"back\\\\slash\\\\012\" f "), std::string::npos);
    }
}

}  // namespace
