// The SIDF stream analyser: the twin of the cpio analyser (analysers/cpio.h)
// for savesets in the SIDF format. It follows the stream of index records
// block by block, writes one list line per file or directory, records each
// record's offset relative to its media segment, and in rewriting mode copies
// the records it sees into an output buffer. Carry buffer, offsets, segments,
// member table, junk reporting and restore rules are those of the cpio
// analyser; the record layout, the names and the dates differ.
//
// Index record (little-endian), 16 + L bytes:
//   8  directory flag (1 directory)      9  kept with the record
//   10 data size (4)                     14 L, length of the variable part (2)
//   16 first date, packed DOS (4)        20 second date, packed DOS (4)
//   29 n                                 30+n name-space type (4)
//   38+n m                               41+n+4m name, ended by a zero byte
//                                                 that is the record's last byte
// The record is followed by `data size` bytes of member data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "analysers/analyser_io.h"
#include "analysers/cpio.h"

constexpr size_t SIDF_FIXED_SIZE = 16;
// Carry buffer: the largest record.
constexpr size_t SIDF_CARRY_SIZE = SIDF_FIXED_SIZE + 0xFFFF;
// Room the output buffer needs beyond the input length in rewriting mode.
constexpr size_t SIDF_OUT_SLACK = SIDF_CARRY_SIZE;

// Name-space types.
constexpr uint32_t SIDF_NS_MAC = 0x1;
constexpr uint32_t SIDF_NS_MAC_2 = 0x101;
constexpr uint32_t SIDF_NS_NSFC = 0xFFFFFFFC;

// Formats a packed DOS date and time (seconds/2 in bits 0-4, minutes 5-10,
// hours 11-15, day 16-20, month 21-24, year-1980 25-31) as
// "%04d-%02d-%02d %02d:%02d:%02d" into out (ANALYSER_TIME_SIZE bytes or more).
void sidf_format_dos_date(uint32_t packed, char* out, size_t size);

// A Macintosh directory name: every ':' after the first becomes '/'
// ("vol:dir:sub" -> "vol:dir/sub"). Changes `name` in place.
void sidf_mac_dir_name(char* name);

// The current directory path of a directory record's name: a leading '/'
// dropped (unless the name is just "/"), '/' inserted after the first ':'
// unless one follows, a trailing '/' ensured. Cut to fit `size`.
void sidf_dir_path(const char* name, char* out, size_t size);

// The path of an NSFC name: dot-separated components, the leaf first and
// "\." an escaped dot, turned round into a '/' path ("f.sub.vol" ->
// "vol/sub/f"); a directory keeps a trailing '/'. Cut to fit `size`.
void sidf_nsfc_path(const char* name, bool directory, char* out, size_t size);

// One parsed index record.
struct SidfRecord {
    bool directory;
    uint8_t byte9;
    uint32_t data_size;
    uint16_t var_len;  // L
    uint32_t date1, date2;
    uint32_t name_space;
    char name[ANALYSER_NAME_MAX];  // cut to fit
};

// A packed DOS date that a record may carry: 0 (no date), or month 1-12,
// day 1-31, hours below 24, minutes below 60 and a seconds field below 30.
bool sidf_dos_date_valid(uint32_t packed);
// A name-space type that a record may carry: below 0x100 (DOS, Macintosh,
// NFS, FTAM, long names and the like), 0x101 (Macintosh) or 0xFFFFFFFC (NSFC).
bool sidf_name_space_known(uint32_t ns);

// Reads an index record at p (avail bytes). Record: *n is its length (16 + L)
// and *r is filled. Junk: p does not start a valid record. Need: *n bytes
// are needed to decide.
// A record is valid only when its own fields agree; anything else is junk,
// skipped byte by byte until a valid record follows:
//   - the directory flag is 0 or 1;
//   - both dates are valid (sidf_dos_date_valid);
//   - 16 + L reaches past the fixed fields, n and m, and the name of at
//     least one byte ends with its zero byte exactly at the record's end
//     (other bytes, control characters included, may stand in a name: the
//     list line escapes them);
//   - the name-space type is known (sidf_name_space_known).
enum class SidfStep { Record, Junk, Need };
SidfStep read_in_idx_sidf(const uint8_t* p, size_t avail, SidfRecord* r, size_t* n);

class SidfAnalyser : public StreamScanner {
public:
    // `io` receives the catalogue output and supplies the segments; null
    // uses a sink that discards everything. Not owned.
    explicit SidfAnalyser(AnalyserIo* io = nullptr);

    // Forgets the stream (new saveset); keeps io and the restore rule.
    void reset();
    // Where the catalogue output goes (null: discarded). Not owned.
    void set_io(AnalyserIo* io) { io_ = io ? io : &default_io_; }
    // The consistency rule of rewriting mode.
    void set_restore(AnalyserRestoreMode mode) { mode_ = mode; }

    // Analyses one block. Without `out` the block is only analysed. With
    // `out` (rewriting mode) *out_length is the output capacity on entry (at
    // least length + SIDF_OUT_SLACK) and the bytes produced on return.
    // `detail` (may be null) receives the error detail text. Returns 0, or
    // CPIO_ERR_ARGUMENT, CPIO_ERR_OUTPUT or CPIO_ERR_OFFSET.
    int analyze(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail, size_t detail_size);
    // Ends the stream: bytes waiting in the carry buffer are analysed as they
    // are. Arguments and result as analyze().
    int finish(uint8_t* out, size_t* out_length, char* detail, size_t detail_size);

    // The loop over records and member data of one block; returns the bytes
    // of `buffer` consumed; *status 0 or an error.
    size_t process_sidf_in(const uint8_t* buffer, size_t length, int* status);

    int files() const { return files_; }
    int dirs() const { return dirs_; }
    const char* last_file_offset() const { return last_file_offset_; }
    const char* last_dir_offset() const { return last_dir_offset_; }
    // True while a record waits for more bytes at the end of a block.
    bool eob() const { return eob_; }
    // True while the list line of the last record waits for its end offset,
    // which the media path writes at the end of the stream.
    bool pending() const { return pending_; }
    // The current directory path (from the last directory record).
    const char* current_dir() const { return dir_path_; }

private:
    int analyze_call(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                     size_t detail_size, bool final);
    Step read_header(const uint8_t* p, size_t avail) override;
    void header(const uint8_t* p, size_t n, const char* offset) override;
    void header_after_junk(const uint8_t* p, size_t n, uint64_t junk) override;
    void close_output() override;
    const char* name() const override { return "sidf"; }

    SidfRecord rec_{};
    bool eob_ = false;
    bool pending_ = false;
    int files_ = 0;
    int dirs_ = 0;
    char dir_path_[ANALYSER_NAME_MAX] = "";
    char last_file_offset_[DECSTR_SIZE] = "0";
    char last_dir_offset_[DECSTR_SIZE] = "0";
};

// The process's analyser, behind the entry point below.
SidfAnalyser& sidf_analyser();

// Analyses one block with the process's analyser, as SidfAnalyser::analyze.
int sidf_analyze_buffer(const char* data, size_t length, char* out_buffer, size_t* out_length, char* context,
                        size_t context_size);
