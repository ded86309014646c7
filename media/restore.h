// Restore from the media server: the range filter that cuts each block read
// back down to the wanted stream bytes, and the reader of the sub-selection
// file that feeds it further ranges.
//
// Stream positions are byte offsets in the saveset's data (the blocks
// without their BL_OFF area). A wanted range is half-open: [start, end).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "analysers/analyser_io.h"
#include "analysers/cpio.h"
#include "common/bck_message.h"
#include "common/decstr.h"
#include "media/kms_gzip.h"
#include "transfer/engine.h"

// State of the range filter over one read. One per restore; plain data.
struct RestoreRanges {
    uint64_t file_offset_1 = 0;  // gci_file_offset_1: start of the current range
    uint64_t file_offset_2 = 0;  // gci_file_offset_2: end of the current range
    // Further ranges, one sub-selection line each; null for a single range
    // (offset and size). Not owned.
    FILE* subsel = nullptr;
    int eossf_flag = 0;  // the sub-selection file has no further range
    int eobigsel = 0;    // gi_eobigsel: no wanted byte lies beyond the last block
    int failed = 0;      // a sub-selection line was invalid; the read must end
};

// Reads the next range from rr->subsel into file_offset_1/_2. A line is the
// selection line without its offsets, followed by " <start> <end>" in
// decimal. Returns 1 with a range, 0 at the end of the file, -1 for a line
// that cannot be split, a number that is not decimal or beyond 2^63, an end
// below its start, or a start below the end of the previous range (the
// sub-selection file is written in stream order); -1 sets rr->failed and
// logs "error: invalid line detected!".
int restore_next_subsel_range(RestoreRanges* rr);

// A range end that means "up to the end of the data".
constexpr uint64_t RESTORE_TO_END = UINT64_MAX;

// Copies the bytes of `in` (amount bytes, covering stream positions
// current_pos .. current_pos + amount) that lie inside the wanted ranges to
// `out` (may be `in`: kept pieces move to the front), in order, and sets
// *out_amount. When a range ends inside the block, the next one comes from
// the sub-selection file; when there is none, eobigsel is set and the
// remaining bytes are dropped. Returns 0, or -1 when a sub-selection line was
// invalid (what was kept so far is in out).
int RestoreFilter(RestoreRanges* rr, uint64_t current_pos, const unsigned char* in, size_t amount, unsigned char* out,
                  size_t* out_amount);

// The restore listing: a read that rebuilds a saveset's catalogue from the
// medium hands every block to this instead of a target.
class RestoreListing {
public:
    virtual ~RestoreListing() = default;
    // One block's data (`amount` bytes, the padding of the last block
    // stripped) and the segment and tape ID the media server read it from.
    // `compressed`: the block holds gzip data (padding kept), and its
    // inflated bytes follow through stream(). 0 to go on; -1 with the reason
    // in reply ends the read.
    virtual int block(const unsigned char* data, size_t amount, uint32_t segment, uint32_t tape_id, bool compressed,
                      char* reply, size_t reply_size) = 0;
    // A compressed saveset: a piece of the inflated data of the block just
    // given to block(). 0, or -1 with the reason in reply.
    virtual int stream(const unsigned char* data, size_t amount, char* reply, size_t reply_size) = 0;
};

// One read of a restore: where to start, how much, what to keep. The
// counters are updated as blocks arrive.
struct RestoreRead {
    uint32_t start_segment = 0;  // 0: rewind to the start of the saveset
    uint64_t blocks_wanted = 0;  // blocks to restore; 0: up to the end of data
    bool is_ds = false;          // the data store serves the saveset (bIsDS)
    // Drop a block whose block number and content equal the block before
    // ("gv_restore_ignore_equal_blocks").
    bool ignore_equal_blocks = false;
    RestoreRanges* ranges = nullptr;  // null: every byte is wanted
    // Interpreter cpio: the kept bytes pass through this analyser in
    // rewriting mode (FlatFiles) before they reach the target; its restore
    // settings (consistency rule, flat names) and its end (finish(), the
    // trailer) are the caller's, as one restore may take several reads.
    // Not owned.
    CpioAnalyser* cpio = nullptr;
    // Set: a restore listing; every block goes to it, nothing to the sink
    // (which may be null). With `gunzip`, a compressed saveset's blocks are
    // inflated for it too. The control connection is looked at between
    // blocks (VUZA_XFER_ABORTED for ABOR). Not owned.
    RestoreListing* listing = nullptr;

    // Blocks of the segment being read (gul_numblo_currseg): the read stops
    // at its end without reading past it (the next segment may lie on
    // another tape). 0: read up to the end of the data.
    uint64_t segment_blocks = 0;
    // A compressed saveset: the data is inflated before it reaches the
    // target; the end of the gzip stream ends the data (the fill bytes
    // behind it are never stripped by value). Not owned.
    KmsGunzip* gunzip = nullptr;
    // A copy of everything the target takes ("vuza.dmp" of the dump
    // option). Not owned; may be null.
    FILE* dump = nullptr;

    uint64_t blocks_fetched = 0;   // blocks read from the medium
    uint64_t blocks_restored = 0;  // blocks of the segment passed (skipped or delivered)
    uint64_t stream_pos = 0;       // stream position of the next block's data
    uint64_t bytes_written = 0;    // bytes the target took
    // Where the medium stands after a read that started at the open
    // segment (start segment 0): blocks of that segment it has passed. The
    // next read of the same segment goes on from there when its first
    // wanted block lies at or after it, instead of rewinding. Cleared by a
    // tape change or a named segment.
    bool medium_known = false;
    uint64_t medium_block = 0;
};

// The data connection (or the pipe stream) as the target of a restore:
// every block goes out through the engines' watched send (SendN), so a
// client that stops reading meets the data time-out and an ABOR ends the
// restore with VUZA_XFER_ABORTED. Adds what was sent to bytes_moved of the
// record when one is given. The descriptor is not owned.
class RestorePeerSink : public VuzaSink {
public:
    RestorePeerSink(const VuzaPeer& peer, VUZA_THREAD_INFO* transfer) : peer_(peer), t_(transfer) {}
    int write(const VuzaWatch& watch, const char* p, size_t len, char* errbuf, size_t errbuf_size) override;
    int finish(char*, size_t) override { return 0; }

private:
    VuzaPeer peer_;
    VUZA_THREAD_INFO* t_;
};

// The read loop of a restore over the open saveset (block size
// gui_kms_block_size): positions the medium, reads blocks through the
// data-store switch into two alternating buffers, reads a block again after
// a tapemark or a tape change at end of media, strips the padding of the
// last block (trailing 0x00 or 0xFF bytes) at the end of data, cuts the
// data down to rd->ranges and writes what is left to `sink`, watching
// `watch`. With rd->ranges and a start offset beyond the first block the
// medium is moved forward rather than read (start segment 0 only).
// Returns 0 when everything wanted was written. Otherwise negative with the
// reply text in reply: the media server's ReplyMsg, "EOF reached during
// read" when the data ended before the wanted amount, the target's error
// (VUZA_XFER_ABORTED for ABOR), "Invalid sub-selection line", or after
// what the cpio analyser returned was written "Data Synchronization lost -
// Restore terminating" when it stopped the output at lost synchronisation.
int read_data_from_KMS(RestoreRead* rd, VuzaSink* sink, const VuzaWatch& watch, char* reply, size_t reply_size);

// Trailing padding of the last block of a saveset: when its last byte is
// 0x00 or 0xFF, the run of that byte at the end. Returns the length left.
size_t restore_strip_padding(const unsigned char* data, size_t amount);

// Passes `amount` bytes of a restore through the cpio analyser in
// rewriting mode (`cpio` null: a plain copy). out must hold amount +
// CPIO_OUT_SLACK bytes; *out_amount is set to the bytes produced. Returns 0,
// or the analyser's status (51 or more) with its text in errbuf.
int FlatFiles(CpioAnalyser* cpio, const unsigned char* in, size_t amount, unsigned char* out, size_t* out_amount,
              char* errbuf, size_t errbuf_size);

// ------------------------------------------------------------ the command

// Restore options of RETR (the third argument): bits of gi_resto_flag
// before they are taken apart.
enum : int {
    RESTO_SELECTIVE = 1,  // "s": the selection file names the items
    RESTO_DUMP = 2,       // "d": dump the data into "vuza.dmp"
    RESTO_PLAIN = 4,      // "p"
    RESTO_FOLT = 8,       // "n": open on a following tape
    RESTO_NO_PLAIN = 16,  // "m": switches plain off
};

// Interpreters of the saveset data.
enum : int {
    RESTO_INTERP_NONE = 0,
    RESTO_INTERP_MTF = 1,
    RESTO_INTERP_CPIO = 2,
    RESTO_INTERP_SIDF = 3,
    RESTO_INTERP_PLAIN = 4
};

// The arguments of a RETR on a media-server device, parsed and checked.
struct RetrArgs {
    char saveset[KMS_SAVESET_NAME_SIZE] = "";
    char offset[DECSTR_SIZE] = "0";  // saveset offset
    char length[DECSTR_SIZE] = "0";  // wanted length; "0": to the end
    char options[1024] = "";
    int resto_flag = 0;  // RESTO_SELECTIVE or 0 after the switches were taken out
    bool dump = false, plain = false, folt = false;
    int offset_flag = 0;  // "f" with an offset or length other than "0"
    char label[KMS_TAPE_LABEL_SIZE] = "";
    uint32_t tape_id = 0;
    uint32_t segment = 0;
    int interp = RESTO_INTERP_NONE;
};

// Parses "name:offset:options:label:segment:interp:reserved:length:info"
// (tokens split at ':'; from the label on each may be missing). A label
// shorter than 6 characters is a tape ID of the old form (the label then
// comes from the reserved word); otherwise the tape ID is the value of the
// label's last five characters. Returns 0; or -1 with the reply text:
// "Invalid option combination - sf (sel and full restore)", "Invalid option
// combination - pt (plain and tree restore)", or "Invalid <field> [<text>]"
// for an empty name, an offset or length that is not a decimal number of
// at most 22 digits, a negative one, or a segment or tape ID that is not a
// number.
int kms_retr_parse(const char* args, RetrArgs* out, char* reply, size_t reply_size);

// The consistency rule of a restore from "gv_restore_no_abort" and
// "gv_restore_no_junk": unset -> Stop; set, no junk unset -> All; both -> Skip.
AnalyserRestoreMode kms_restore_consistency();

// One line of a segment file (".dat"): "tape:offset:segment:label:blocks".
struct SegmentLine {
    uint32_t tape = 0, segment = 0, blocks = 0;
    uint64_t offset = 0;  // stream offset of the segment's first data byte
    char label[KMS_TAPE_LABEL_SIZE] = "";
};

// Where a restore starts, from the segment file (".dat") at `dat_path`.
struct RestoreStart {
    uint32_t start_segment = 0;
    uint32_t first_tape = 0, first_segment = 0;
    uint32_t tape = 0;                              // tape of the start segment
    char label[KMS_TAPE_LABEL_SIZE] = "";           // gc_necessary_TapeLabel
    uint64_t segment_offset = 0;                    // gci_current_segment_offset
    uint64_t file_offset_1 = 0, file_offset_2 = 0;  // relative to the segment
    uint64_t blocks = 0;                            // blocks to read; 0: to the end
    uint64_t blocks_prev_segment = 0;               // the range crosses a segment border after these
    uint64_t blocks_in_segment = 0;                 // gul_numblo_currseg
    // Every segment line, in order, and the one the restore is in.
    std::vector<SegmentLine> lines;
    size_t line = 0;
};

// calculate_restore: reads the segment file and finds the segment holding
// `offset`, and the blocks of `block_size` (BL_OFF included) to read for
// `length` bytes ("0": to the end). Returns 0; -1 with the reason in errbuf
// for a file that cannot be opened ("Cannot open segment file [<path>]"), a
// damaged one (a line with a missing or non-numeric field, segment offsets
// that do not increase, a first line of another form), an offset beyond the
// last segment, or a block size not above BL_OFF.
int calculate_restore(const char* dat_path, const char* offset, const char* length, uint32_t block_size,
                      RestoreStart* out, char* errbuf, size_t errbuf_size);

// calculate_full_restore: moves `rs` to the next segment line. The wanted
// range `rr` (may be null), relative to the segment left, becomes relative
// to the new one; when it ended before the new segment, rr->eobigsel is set.
// When the new segment lies on another tape than gui_curr_tape, the tape is
// changed (VOR_sync with the line's label), which reopens the saveset there.
// Returns 1 on the next segment, 0 when there is none, -1 when the tape
// change failed (its text and " vuza_kms_retr_i: Unsuccessful tape change"
// in reply).
int calculate_full_restore(RestoreStart* rs, RestoreRanges* rr, char* reply, size_t reply_size);

// One item of a selection file: a list-file line, read from its end.
struct SelLine {
    char head[4096] = "";  // the line without its two offset fields
    // The item's name with the list line's escapes undone (a NUL from
    // "\000" ends it early as text).
    char name[ANALYSER_NAME_MAX + 1] = "";
    uint32_t segment = 0;
    char label[KMS_TAPE_LABEL_SIZE] = "";
    uint32_t tape_id = 0;         // from the label's last five characters
    uint64_t start = 0, end = 0;  // the item's range, relative to its segment
    bool compressed = false;      // the offsets were "a_b" (a compressed backup)
};

// Parses one item line: '"name" ... label segment start end', the name in
// the list file's escaped form (it ends at the first quote not preceded by
// a backslash escape); an offset "a_b" (compressed backup) counts as b.
// Returns 0; or -1 with the reply text: "Error: Invalid SEL line detected:
// line length is 0", "Error: invalid line detected: offset2 [%s] invalid",
// "Error: invalid line detected: offset1 [%s] invalid" (also for a start
// above the end), "Error: invalid line detected: no closing quote" (also
// for a damaged escape in the name), or
// "Error: invalid line detected: segment [%s] invalid".
int kms_sel_parse_line(const char* line, SelLine* out, char* reply, size_t reply_size);

// The sub-selection line of an item: head, start and end ("%s %s %s").
void kms_sel_write_subsel(FILE* ssl, const SelLine& item);

// RETR while a media-server device is selected: parses `args`
// (kms_retr_parse), refuses a bad request before the medium is touched,
// opens the selection file for a selective restore ("<list dir><saveset>.sel",
// the list directory from the VUDA "gv_rw_kmslis"), opens the saveset for
// read, finds the start in the segment file, sends the 150 line
// ("SAVESET:%s TAPE:%d SEGMENT:%d" with " OFFSET:%s" and " SIZE:%s" when
// given) and restores the whole saveset, the range, or the selected items
// (through the cpio analyser for interpreter cpio, ended by the ".trl" file
// or the analyser's generated trailer) to the data connection of `rec`.
// Closes the saveset when it was opened. Returns 0, or negative with the
// reply text in reply (VUZA_XFER_ABORTED for ABOR).
int vuza_kms_retr_i(VUZA_THREAD_INFO* rec, const char* args, char* reply, size_t reply_size);
