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

#include "analysers/cpio.h"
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

// Copies the bytes of `in` (amount bytes, covering stream positions
// current_pos .. current_pos + amount) that lie inside the wanted ranges to
// `out` (may be `in`: kept pieces move to the front), in order, and sets
// *out_amount. When a range ends inside the block, the next one comes from
// the sub-selection file; when there is none, eobigsel is set and the
// remaining bytes are dropped. Returns 0, or -1 when a sub-selection line was
// invalid (what was kept so far is in out).
int RestoreFilter(RestoreRanges* rr, uint64_t current_pos, const unsigned char* in, size_t amount,
                  unsigned char* out, size_t* out_amount);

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

    uint64_t blocks_fetched = 0;   // blocks read from the medium
    uint64_t blocks_restored = 0;  // blocks handed to the filter and the target
    uint64_t stream_pos = 0;       // stream position of the next block's data
    uint64_t bytes_written = 0;    // bytes the target took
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
