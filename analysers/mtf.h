// MTF stream analyser: follows a Microsoft Tape Format data set block by
// block as it passes through the worker, without holding the stream. It
// writes one catalogue line per tape, data set, volume, directory, file and
// SQL Server database, copies the TAPE and SSET blocks into the header file
// and the ESET block into the trailer file, and checks every descriptor block
// and stream header, reporting problems as MTF status codes.
//
// The stream may be cut into pieces of any size; descriptor blocks, stream
// headers and name streams that straddle pieces are assembled in a bounded
// carry buffer, and the stream data between them is skipped without being
// copied. The catalogue output does not depend on where the stream is cut.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "analysers/analyser_io.h"

// MTF status codes. Codes below MTF_ERROR are warnings: the analysis goes on.
// Codes of MTF_ERROR and above are errors, returned to the caller, who
// decides whether the transfer goes on.
enum class MtfStatus : int {
    Ok = 0,
    Warning = 1,
    WarnUnknownBlockId = 2,
    WarnEmptyBlockId = 3,
    WarnBlockIdLength = 4,
    WarnBlockChecksum = 5,
    WarnBlockType = 6,
    WarnControlId = 7,
    WarnEmptyStreamId = 8,
    WarnStreamChecksum = 9,
    Error = 51,
    UnknownBlockId = 52,
    BlockChecksum = 53,
    BlockType = 54,
    ControlId = 55,
    FileName = 56,
    EmptyStreamId = 57,
    StreamChecksum = 58,
};
constexpr int MTF_ERROR = static_cast<int>(MtfStatus::Error);

// Size of the caller buffers for FormatMTFErrMsg.
constexpr size_t MTF_ERRMSG_SIZE = 512;

// Writes the text of an MTF status, a blank and the code in parentheses
// ("Error: Invalid MTF descriptor block checksum. (53)") into buf.
// A code not in the table reads "Warning." below 51 and "Error." from 51 on.
// Returns 1; 0 when buf is null or too small for the text, in which case buf
// (when not null and size > 0) holds as much of
// "FormatMTFErrMsg:: Buffer size too small <size> < <needed>" as fits.
int FormatMTFErrMsg(int status, char* buf, size_t size);

// Formats a 5-byte packed MTF date and time as "%04d-%02d-%02d %02d:%02d:%02d"
// into out (at least ANALYSER_TIME_SIZE bytes).
void mtf_format_date(const uint8_t packed[5], char* out, size_t size);

// What the MTF analyser needs from the media path beyond AnalyserIo: whether
// the list file is open, the block dump and the position value of the member
// table. The defaults: no list file, dump text to standard error, no dump
// file. A non-owning pointer is kept; the object must outlive the analyser.
class MtfIo : public AnalyserIo {
public:
    // True while the list file is open. Without a list file the analyser
    // writes no list lines and no members; it dumps each block it reads,
    // field by field, through dump_text() instead.
    virtual bool lis_open() const { return false; }

    // Receives one line of the block dump (ending in "\n"). The default
    // writes it to standard error.
    virtual void dump_text(const char* text) { std::fputs(text, stderr); }

    // Receives each logical block the analyser reads, for the dump file of a
    // STOR with "DUMP". The default discards it.
    virtual void dump_block(const void* data, size_t length) {
        (void)data;
        (void)length;
    }

    // Receives one member of a compressed backup together with its position
    // value: the stream offset of the item minus the stream offset just past
    // the data fed so far (so 0 or negative; -n means the item starts n bytes
    // before the end of the piece just analysed). The default passes the
    // member on to member().
    virtual void member_at(const AnalyserMember& m, int64_t position) {
        (void)position;
        member(m);
    }
};

// One MTF analysis: the state of one saveset's stream. Not thread-safe; one
// object per stream. Memory is fixed at construction (under 1 MiB: the carry,
// the name buffers and one list line) and does not grow with the input.
class MtfAnalyser {
public:
    // io may be null: a default MtfIo (no list file, dump to standard error).
    explicit MtfAnalyser(MtfIo* io = nullptr);
    ~MtfAnalyser();
    MtfAnalyser(const MtfAnalyser&) = delete;
    MtfAnalyser& operator=(const MtfAnalyser&) = delete;

    // Starts a new stream (the next saveset) with the given io (null: the
    // default). Counters, offsets, block size and pending names start over.
    void reset(MtfIo* io);

    // Feeds the next piece of the stream. `position` is the caller's stream
    // offset of the piece, used in the trace only. Returns 0, or the first
    // error status (51 or more) met while analysing this piece; the rest of
    // the piece is analysed all the same, so a caller that goes on after an
    // error gets the same catalogue as one that was handed the stream in
    // other pieces. Warnings are logged only. A null data with length > 0
    // gives MTF_ERROR.
    int analyze(const void* data, size_t length, uint64_t position);

    // When a list line still waits for its second offset (list format 1, no
    // compression), writes the offset that ends it, the stream offset just
    // past the data fed so far, as a decimal text into out (DECSTR_SIZE
    // bytes), clears the wait and returns true. Else false and out is "0".
    // The media path writes " %s" with it at the end of the stream.
    bool take_delayed_offset2(char* out);

    // Figures for the summary line. Offsets are decimal texts (DECSTR_SIZE
    // bytes); "0" when there was none.
    uint32_t files() const;
    uint32_t directories() const;
    void last_file_offset(char* out) const;
    void last_dir_offset(char* out) const;
    // Stream offset just past the data fed so far.
    void total(char* out) const;

    // State, for the trace and for tests.
    uint32_t logical_block_size() const;
    uint64_t blocks_read() const;
    bool system_state() const;
    bool in_data_set() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The process-wide analyser behind the entry points of the transfer loops.
// The media path calls mtf_analyser_reset before each saveset, with its io.
MtfAnalyser& mtf_analyser();
void mtf_analyser_reset(MtfIo* io);

// Feeds one piece of the stream to the process-wide analyser; see
// MtfAnalyser::analyze. Returns 0 or the first error status of the piece.
int mtf_analyze_buffer(const void* data, size_t length, unsigned long long ullPosition);
