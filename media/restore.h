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
