// What a stream analyser (cpio, MTF, SIDF) needs from the media path and
// what it hands back: the media segments the stream is written to, the
// catalogue files (list file, header and trailer files), the member table of
// compressed backups and the two settings that shape the list lines.
// Diagnostics go straight to LogPrintf (common/log.h); they are not part of
// this interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bounded.h"
#include "common/decstr.h"

// The catalogue files an analyser writes into.
enum class AnalyserFile {
    Lis,  // list file: one line per member, text
    Hdr,  // header file: binary
    Trl,  // trailer file: binary
};

// The media segments around the stream position being analysed. Offsets are
// decimal texts (common/decstr.h). `*_start` is the stream offset at which the
// segment began; `*_base` is what list-file offsets of members in that segment
// are counted from (normally equal to the start).
struct AnalyserSegments {
    char current_start[DECSTR_SIZE] = "0";
    char current_base[DECSTR_SIZE] = "0";
    uint32_t current_number = 0;
    char previous_start[DECSTR_SIZE] = "0";
    char previous_base[DECSTR_SIZE] = "0";
    uint32_t previous_number = 0;
};

// Longest member name an analyser keeps; longer names are cut to fit.
constexpr size_t ANALYSER_NAME_MAX = 4096;
// A name as written into a list line: every byte escaped at most 4 bytes.
constexpr size_t ANALYSER_QUOTED_MAX = 4 * ANALYSER_NAME_MAX;

// Names in list lines and member records. A list line starts with the name
// in double quotes; so that a name can neither end its line nor its quotes,
// the analysers write it with these escapes:
//   '\\'   for a backslash,
//   '\"'   for a double quote,
//   '\ooo' (three octal digits) for every byte below 0x20 and for 0x7F,
//          so a newline is '\012';
// all other bytes (UTF-8 included) stand as they are. A reader takes the
// name from the opening quote to the first quote not escaped and undoes the
// escapes; the text after the closing quote holds no quote.
// Writes the escaped form of `n` bytes at `name` into `out` (`size` bytes,
// always terminated when size > 0). A name that does not fit is cut before
// an escape, never inside one. Returns the length written.
size_t analyser_escape_name(const char* name, size_t n, char* out, size_t size);
// The reverse, for readers of list lines: `line` (n bytes) must begin with
// the opening quote. Undoes the escapes up to the closing quote into `out`
// (`size` bytes, always terminated when size > 0; *out_len gets the name's
// length, which may hold NUL bytes from '\000'). Returns the index just
// past the closing quote; or SIZE_MAX for no opening or closing quote, a
// backslash followed by anything but '\\', '"' or three octal digits up to
// '\377', a raw byte below 0x20, or a name longer than size - 1.
size_t analyser_unescape_name(const char* line, size_t n, char* out, size_t size, size_t* out_len);
// "%Y-%m-%d %H:%M:%S" and its terminator.
constexpr size_t ANALYSER_TIME_SIZE = 20;

// One member of a compressed backup, for which the media path writes the
// list line itself once it knows the member's compressed offset.
struct AnalyserMember {
    // Quoted (escaped) name and type as in the list file, e.g. "\"dir/\" d".
    char name[ANALYSER_QUOTED_MAX + 8];
    char time1[ANALYSER_TIME_SIZE];   // modification time (local time)
    char time2[ANALYSER_TIME_SIZE];   // second time; cpio repeats time1
    uint32_t segment;                 // media segment holding the header
    char offset[DECSTR_SIZE];         // header offset, relative to that segment
    char stream_offset[DECSTR_SIZE];  // header offset in the whole stream
};

// The media path's side of an analyser. The default implementation discards
// everything and reports one segment 0 starting at stream offset 0, so an
// analyser works without a media path (tests, listings to nowhere).
// An analyser keeps a non-owning pointer; the object must outlive it.
class AnalyserIo {
public:
    virtual ~AnalyserIo() = default;

    // Segments around the current position. Called once per member header,
    // so the media path may change them between blocks.
    virtual void segments(AnalyserSegments* out) { *out = AnalyserSegments{}; }

    // Appends bytes to one of the catalogue files. Lines of the list file are
    // written as "\n..." and may be completed by a later call (the delayed
    // second offset), so the sink must not add separators of its own.
    virtual void write(AnalyserFile file, const void* data, size_t length) {
        (void)file;
        (void)data;
        (void)length;
    }

    // Receives one member of a compressed backup (see compressed()).
    virtual void member(const AnalyserMember& m) { (void)m; }

    // True when the list-file version flag is set (VUDA "gv_use_lis_v2"):
    // list lines in format 2.
    virtual bool lis_v2() const { return false; }

    // True when the backup is compressed (setting "Compresslevel" of
    // "VUZA_Server" is neither empty nor "0"): members go to member()
    // instead of format-1 list lines, and no delayed offsets are written.
    virtual bool compressed() const { return false; }
};

// Chooses the segment that holds a header at `stream_offset`: the current
// one, or the previous one when the header lies before the current start.
// Writes the offset relative to that segment's base into `rel` (DECSTR_SIZE
// bytes) and its number into `*segment`. Returns 1, or 0 when the arithmetic
// does not fit (rel is then "0").
inline int analyser_segment_offset(const AnalyserSegments& s, const char* stream_offset, char* rel, uint32_t* segment) {
    bool previous = cm_dec_cmp(stream_offset, s.current_start) < 0;
    *segment = previous ? s.previous_number : s.current_number;
    return cm_dec_sub(rel, stream_offset, previous ? s.previous_base : s.current_base);
}

// Writes a text into the list file.
inline void analyser_lis(AnalyserIo& io, const char* text) { io.write(AnalyserFile::Lis, text, std::strlen(text)); }
