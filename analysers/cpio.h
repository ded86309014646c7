// The cpio stream analyser, and the resumable header scanner it shares with
// the SIDF analyser.
//
// The analyser follows a cpio (or tar) archive header by header while the
// stream passes through the worker in blocks of any size. It writes one list
// line per member, records each member's header offset relative to its media
// segment, and detects the end of the archive. In rewriting mode (selective
// and flat restores) it also copies the members it sees into an output buffer,
// optionally shortening names to their last component, and closes the output
// with a trailer when it has to stop.
//
// Only a carry buffer of bounded size survives between blocks: a header cut
// by a block end is completed from the next block, and member data is skipped
// without being looked at. The output does not depend on how the stream is
// cut into blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "analysers/analyser_io.h"
#include "common/decstr.h"

// ---------------------------------------------------------------------------
// Shared scanner

// What to do with data that does not belong to the archive during a
// restore (the restore's consistency setting).
enum class AnalyserRestoreMode {
    Stop,  // end the output at the last good member and close it
    All,   // pass the unexpected bytes on
    Skip,  // drop the unexpected bytes and go on with the next header
};

// "stop", "all" or "skip"; the text of a mode for logs.
const char* analyser_restore_mode_name(AnalyserRestoreMode mode);

// Log level of a junk byte, from the junk counted before it: 0 up to 80
// bytes, 4 above 80, 5 above 320, 6 above 800.
int analyser_junk_level(uint64_t junk_before);

// Resumable scanner over a stream of headers, each followed by data to skip.
// A derived analyser says, for the bytes at a header position, whether they
// hold a complete header, are not a header (one junk byte), or need more bytes
// to decide; the scanner does the rest: it completes headers cut by a block
// end in its carry buffer, skips data across blocks, keeps the stream offset
// and, in rewriting mode, copies what passes into the output.
class StreamScanner {
public:
    StreamScanner(const StreamScanner&) = delete;
    StreamScanner& operator=(const StreamScanner&) = delete;
    virtual ~StreamScanner() = default;

    // Stream offset of the next byte not yet consumed (decimal text).
    const char* stream_offset() const;
    // Bytes held in the carry buffer, waiting for the rest of a header.
    size_t carried() const { return carry_len_ - carry_start_; }
    // True once unexpected data was met where a header had to be.
    bool sync_lost() const { return sync_lost_; }
    // True once the output was ended because of lost synchronisation in
    // mode Stop; later input is dropped.
    bool stopped() const { return stopped_; }
    // True once the stream offset outgrew 22 decimal digits.
    bool offset_overflow() const { return overflow_; }
    // Last error detail (for instance the unexpected-data text); empty if none.
    const char* error_detail() const { return detail_; }

protected:
    enum class StepKind { Header, Junk, Need };
    struct Step {
        StepKind kind;
        size_t n;  // Header: header length; Need: bytes needed from p in all
    };

    explicit StreamScanner(size_t carry_capacity);

    // Decides what the bytes at a header position are. Must depend only on
    // the bytes, never on `avail` beyond asking for more: the same stream
    // gives the same steps however it is cut. A Need result asks for at most
    // the carry capacity.
    virtual Step read_header(const uint8_t* p, size_t avail) = 0;
    // A complete header of n bytes at p was found at stream offset `offset`.
    // Sets the data to skip with skip_data(); in rewriting mode puts what it
    // wants into the output with emit() (the scanner does not copy headers).
    virtual void header(const uint8_t* p, size_t n, const char* offset) = 0;
    // Called when the first byte after junk is a header; `p` and `n` as above.
    virtual void header_after_junk(const uint8_t* p, size_t n, uint64_t junk) = 0;
    // The end of the archive was seen: everything after it is consumed
    // without analysis (copied in rewriting mode).
    void set_end() { end_ = true; }
    bool at_end() const { return end_; }
    // Member data (and its padding) to skip after the header just read.
    // With `collect` the data is handed to member_data() as it passes; with
    // `hold` it is not copied to the output in rewriting mode.
    void skip_data(unsigned __int128 n, bool collect = false, bool hold = false) {
        skip_ = n;
        collect_ = collect;
        hold_ = hold;
    }
    // Receives the data of a member skipped with `collect`, in pieces.
    virtual void member_data(const uint8_t* p, size_t n) {
        (void)p;
        (void)n;
    }
    // Appends to the output in rewriting mode; false when it does not fit.
    bool emit(const void* p, size_t n);
    bool rewriting() const { return out_ != nullptr; }
    size_t out_used() const { return out_used_; }
    // Called in mode Stop once synchronisation is lost, after the output was
    // cut back; may emit a closing trailer.
    virtual void close_output() {}
    virtual const char* name() const = 0;  // "cpio" or "sidf" for logs

    // Runs the scanner over one block; returns the bytes of `data` consumed
    // (all of them unless the output is full). Sets *status to 0 or an error.
    size_t scan(const uint8_t* data, size_t len, int* status);
    // Prepares one call: the output buffer (null outside rewriting mode),
    // where the error detail goes, and whether the stream ends with this call.
    void begin_call(uint8_t* out, size_t out_capacity, char* detail_out, size_t detail_size, bool final = false);
    // Forgets the stream: carry, offsets, flags and counters of the scanner.
    void reset_scanner();

    AnalyserIo* io_ = nullptr;
    AnalyserIo default_io_;
    AnalyserRestoreMode mode_ = AnalyserRestoreMode::Stop;
    char detail_[512] = "";
    uint64_t junk_ = 0;  // junk bytes counted since the last header

private:
    // Skips (in rewriting mode copies) member data still due from `buffer`,
    // across blocks; returns the bytes it took. The SIDF analyser's
    // `sidf_toss_input` is this same step.
    size_t tape_toss_input(const uint8_t* buffer, size_t length);
    void junk_byte(uint8_t b, size_t pos_in_block);
    void consume(size_t n) { adv_ += n; }
    void flush_offset() const;

    std::unique_ptr<uint8_t[]> carry_;
    size_t carry_cap_;
    size_t carry_start_ = 0;
    size_t carry_len_ = 0;
    unsigned __int128 skip_ = 0;
    bool collect_ = false;
    bool hold_ = false;
    bool end_ = false;
    bool sync_lost_ = false;
    bool stopped_ = false;
    bool seen_header_ = false;
    mutable char offset_[DECSTR_SIZE] = "0";
    mutable uint64_t adv_ = 0;  // consumed since offset_ was last brought up to date
    mutable bool overflow_ = false;
    uint8_t* out_ = nullptr;
    size_t out_cap_ = 0;
    size_t out_used_ = 0;
    bool out_full_ = false;
    bool final_ = false;
    char* detail_out_ = nullptr;
    size_t detail_out_size_ = 0;
};

// ---------------------------------------------------------------------------
// cpio

// Archive formats; the numbers are those of the catalogue.
enum CpioFormat : int {
    CPIO_FMT_UNKNOWN = 0,
    CPIO_FMT_BINARY = 1,    // binary, little-endian words
    CPIO_FMT_OLDASCII = 2,  // "070707" portable ASCII
    CPIO_FMT_NEWASCII = 3,  // "070701"
    CPIO_FMT_CRCASCII = 4,  // "070702"
    CPIO_FMT_TAR = 5,
    CPIO_FMT_USTAR = 6,
    CPIO_FMT_LARGEASCII = 7,      // "0707x6" extended headers
    CPIO_FMT_BINARY_SWAPPED = 8,  // binary, big-endian words
    CPIO_FMT_EA_ACL = 9,          // "0702x6"/"0712x6" EA/ACL headers
};

// Header layouts beyond the published formats (8-digit hex fields):
//   large ASCII "070706", stub "070726", encrypted "070206", Blowfish
//   "070306", AES "071206" - 126 bytes before the name: magic, ino, mode, uid,
//   gid, nlink, mtime, filesize high, filesize low, devmajor, devminor,
//   rdevmajor, rdevminor, namesize, check, reserved.
//   EA/ACL "070716", Blowfish "070216", AES "071216" - 126 bytes: magic, ino,
//   mode, uid, gid, nlink, mtime, filesize high, filesize low, namesize, a
//   32-byte text kept as it is, devmajor, devminor.
// Name and data are padded to 4 bytes (counted from the header start and the
// data start), except for the stub; AES data is stored rounded up to 16.

// Status results of the analyser (0 is success).
constexpr int CPIO_ERR_ARGUMENT = 51;  // null data or output length
constexpr int CPIO_ERR_OUTPUT = 52;    // output buffer too small
constexpr int CPIO_ERR_OFFSET = 53;    // stream offset beyond 22 digits

// Longest name (with its terminator) of a header; a larger name size is not
// taken for a header. Linux paths are at most this long.
constexpr size_t CPIO_NAMESIZE_MAX = 4096;
// Carry buffer: the largest header (126 bytes, the name and its padding, or
// a 512-byte tar block).
constexpr size_t CPIO_CARRY_SIZE = 126 + CPIO_NAMESIZE_MAX + 4;
// Largest closing trailer the analyser generates (two tar blocks).
constexpr size_t CPIO_TRAILER_MAX = 1024;
// Data of tar extension records (GNU long names and links, pax headers)
// kept for the member they precede; what goes beyond is ignored.
constexpr size_t CPIO_EXT_MAX = 65536;
// Room the output buffer needs beyond the input length in rewriting mode:
// a header, a closing trailer, and in flat mode the extension records held
// back and rewritten before their member (a pax header may grow by one
// "path" record and a GNU long-name record may be added).
constexpr size_t CPIO_OUT_SLACK = CPIO_CARRY_SIZE + CPIO_TRAILER_MAX + CPIO_EXT_MAX + 4 * 512 + 2 * CPIO_NAMESIZE_MAX;

// Padding after a header or member of the given format that ends `offset`
// bytes after its start: 4-byte alignment for the ASCII formats, 2 for
// binary, 512 for tar; none for old ASCII and for stub members (magic
// "070726", `stub`).
uint32_t tape_skip_padding(int format, bool stub, unsigned __int128 offset);

// A parsed header.
struct CpioHeader {
    char magic[7];
    int format;      // CpioFormat
    bool stub;       // "070726": no padding
    int encryption;  // 0 none, 1 encrypted, 2 Blowfish, 3 AES
    uint64_t ino, mode, uid, gid, nlink, mtime;
    uint64_t filesize;  // 64-bit member size
    uint64_t dev_major, dev_minor;
    uint32_t namesize;     // with the terminator, as in the header
    uint32_t name_offset;  // where the name starts in the header
    uint32_t header_len;   // fixed part, name and padding
    char typeflag;         // tar type flag; 0 for cpio headers
    char name[CPIO_NAMESIZE_MAX + 1];
};

// True for the tar records that describe the member after them instead of
// being one: GNU long name 'L' and long link 'K', pax headers 'x' and 'g'.
bool tar_extension(const CpioHeader& h);

// Reads a header at p (avail bytes). Returns Header with the header length
// and fills *h, Junk when p does not start a header, or Need with the number
// of bytes it needs to decide. `tar_end` tells whether an all-zero 512-byte
// block ends the archive (format tar seen).
enum class CpioStep { Header, Junk, Need, TarEnd };
CpioStep read_in_header(const uint8_t* p, size_t avail, bool tar_end, CpioHeader* h, size_t* n);

// List lines (one per member; the name escaped as analyser_io.h says, a
// directory's name ending in '/'; times in local time):
//   format 1: "\n\"name\" t time time segment offset", completed by " end"
//             when the next member (or the end of the archive) is met;
//   format 2: "\n\"name\" t time time segment offset size inode devmajor
//             devminor".
// t is the type letter (f d c p, '?' for others such as symbolic links).
// `offset` is where the member's range starts, relative to its media
// segment: its header, or for a tar member the first of the extension
// records before it (GNU long name or link, pax header), so that the range
// from `offset` to `end` restores the member with its full name. Format 2
// carries this offset in the field after the segment, where a header length
// could be expected: a restore needs the offset, and the length follows from
// the next line.
// A tar member takes from its extension records the long name (GNU 'L', pax
// "path"), the link target (GNU 'K', pax "linkpath"), and the pax "size" and
// "mtime"; the records themselves are not listed. A global pax header ('g')
// is not listed either and changes no member.
class CpioAnalyser : public StreamScanner {
public:
    // `io` receives the catalogue output and supplies the segments; null
    // uses a sink that discards everything. Not owned.
    explicit CpioAnalyser(AnalyserIo* io = nullptr);

    // Forgets the stream (new saveset); keeps io and restore settings.
    void reset();
    // Where the catalogue output goes (null: discarded). Not owned.
    void set_io(AnalyserIo* io) { io_ = io ? io : &default_io_; }
    // Restore settings of rewriting mode: the consistency rule and whether
    // names are cut to their last component.
    void set_restore(AnalyserRestoreMode mode, bool flat_names);
    // Asks for a generated trailer (restore without a saved trailer file):
    // trailer_state() becomes 1, and 2 once a header showed the format.
    void request_trailer();
    int trailer_state() const { return trailer_state_; }
    // The generated trailer (trailer_state() 2); length in *n.
    const uint8_t* generated_trailer(size_t* n) const;

    // Analyses one block. Without `out` the block is only analysed. With
    // `out` (rewriting mode) *out_length is the output capacity on entry
    // (at least length + CPIO_OUT_SLACK) and the bytes produced on return.
    // `detail` (may be null) receives the error detail text.
    // Returns 0, or a status of 51 or more.
    int analyze(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail, size_t detail_size);
    // Ends the stream: bytes still waiting in the carry buffer for a header
    // that cannot come any more are analysed as they are (junk, or headers
    // behind the junk). Arguments and result as analyze().
    int finish(uint8_t* out, size_t* out_length, char* detail, size_t detail_size);

    // The loop over headers and member data of one block: returns the bytes
    // of `buffer` consumed (all, unless the output is full); *status 0 or an
    // error. analyze() is this plus argument checks and logging.
    size_t process_copy_in(const uint8_t* buffer, size_t length, int* status);

    // Counters and offsets for the saveset summary.
    int files() const { return files_; }
    int dirs() const { return dirs_; }
    const char* last_file_offset() const { return last_file_offset_; }
    const char* last_dir_offset() const { return last_dir_offset_; }
    // True once "TRAILER!!!" (or the zero block of tar) ended the archive.
    bool trailer_seen() const { return at_end(); }
    // CpioFormat of the last header read.
    int format() const { return format_; }
    // Name of the last member reported (empty before the first).
    const char* last_name() const { return last_name_; }

private:
    Step read_header(const uint8_t* p, size_t avail) override;
    void header(const uint8_t* p, size_t n, const char* offset) override;
    void header_after_junk(const uint8_t* p, size_t n, uint64_t junk) override;
    void close_output() override;
    const char* name() const override { return "cpio"; }
    int analyze_call(const uint8_t* data, size_t length, uint8_t* out, size_t* out_length, char* detail,
                     size_t detail_size, bool final);
    void list_member(const char* offset);
    void rewrite_header(const uint8_t* p, size_t n);
    void rewrite_tar_flat(const uint8_t* p, std::string_view flat, bool slash);
    void prepare_trailer();

    // Tar extension records: the header of one starts collecting its data;
    // at the next header the data is complete and is taken apart; the
    // member after the records gets their name, link, size and time.
    void member_data(const uint8_t* p, size_t n) override;
    void ext_record(const uint8_t* p, const char* offset);
    void ext_record_done();
    void ext_hold(const uint8_t* p, size_t n);
    void ext_apply();
    void ext_clear();

    CpioHeader hdr_{};
    bool hdr_is_tar_end_ = false;
    int format_ = CPIO_FMT_UNKNOWN;
    bool pending_ = false;  // previous list line waits for its end offset
    int files_ = 0;
    int dirs_ = 0;
    char last_file_offset_[DECSTR_SIZE] = "0";
    char last_dir_offset_[DECSTR_SIZE] = "0";
    char last_name_[CPIO_NAMESIZE_MAX + 1] = "";
    bool flat_ = false;
    int trailer_state_ = 0;
    uint8_t trailer_[CPIO_TRAILER_MAX];
    size_t trailer_len_ = 0;

    bool ext_active_ = false;            // records wait for their member
    char ext_start_[DECSTR_SIZE] = "0";  // stream offset of the first one
    char ext_type_ = 0;                  // record whose data is collected; 0 none
    uint64_t ext_size_ = 0;              // its data size
    uint64_t ext_seen_ = 0;              // its data bytes seen so far
    size_t ext_len_ = 0;                 // of them kept (CPIO_EXT_MAX at most)
    std::unique_ptr<uint8_t[]> ext_data_;
    uint8_t ext_hdr_[512];  // the record's header
    char ext_name_[CPIO_NAMESIZE_MAX + 1] = "";
    char ext_link_[CPIO_NAMESIZE_MAX + 1] = "";
    bool ext_has_name_ = false, ext_has_link_ = false, ext_has_size_ = false, ext_has_mtime_ = false;
    uint64_t ext_member_size_ = 0, ext_mtime_ = 0;
    // Flat rewriting: the records to write before the member (long links,
    // pax headers without their path), CPIO_EXT_MAX at most.
    std::unique_ptr<uint8_t[]> held_;
    size_t held_len_ = 0;
};

// The error text of a status; "FormatCPIOErrMsg:: Buffer size too small %d < %d"
// when `size` cannot hold it. Returns 1, or 0 for a too small buffer.
int FormatCPIOErrMsg(int status, char* buf, size_t size);

// The process's analyser, behind the entry points below.
CpioAnalyser& cpio_analyser();

// Analyses one block with the process's analyser: as CpioAnalyser::analyze,
// logging a failure as "process_copy_in error CPIO Status [%d]. Exit.".
int cpio_analyze_buffer(const char* data, size_t length, char* out_buffer, size_t* out_length, char* context,
                        size_t context_size);
