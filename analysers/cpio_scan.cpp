// The resumable scanner under the cpio and SIDF analysers: carry buffer,
// data skipping across blocks, junk handling and rewriting output.
#include <cstring>

#include "analysers/cpio.h"
#include "common/bounded.h"
#include "common/log.h"

// Gives the text of a restore mode for the log lines in junk_byte.
const char* analyser_restore_mode_name(AnalyserRestoreMode mode) {
    switch (mode) {
        case AnalyserRestoreMode::Stop:
            return "stop";
        case AnalyserRestoreMode::All:
            return "all";
        case AnalyserRestoreMode::Skip:
            return "skip";
    }
    // Reached only for a value outside the three enumerators; it reads as "stop".
    return "stop";
}

// Maps the count of junk bytes already logged to a log level: 0 to 80 gives 0, 81 to 320 gives 4,
// 321 to 800 gives 5, and above 800 gives 6. For example, 100 gives 4.
int analyser_junk_level(uint64_t junk_before) {
    if (junk_before > 800) return 6;
    if (junk_before > 320) return 5;
    if (junk_before > 80) return 4;
    return 0;
}

// The carry buffer has a fixed size for the scanner's life, and io_ starts at the scanner's own
// default_io_.
StreamScanner::StreamScanner(size_t carry_capacity)
    : io_(&default_io_), carry_(new uint8_t[carry_capacity]), carry_cap_(carry_capacity) {}

// Brings the scanner back to a fresh stream: an empty carry, no pending skip, the offset text "0",
// and no output buffer until begin_call sets one.
void StreamScanner::reset_scanner() {
    carry_start_ = carry_len_ = 0;
    skip_ = 0;
    collect_ = hold_ = false;
    end_ = sync_lost_ = stopped_ = seen_header_ = overflow_ = false;
    cm_copy_field(offset_, "0");
    adv_ = 0;
    junk_ = 0;
    detail_[0] = '\0';
    out_ = nullptr;
    out_cap_ = out_used_ = 0;
    out_full_ = false;
}

// The stream offset is kept as decimal text, and advances gather in adv_. They are added to the
// text only here, when a caller asks for the offset.
void StreamScanner::flush_offset() const {
    if (adv_ == 0) return;
    // Past 22 digits the text becomes "0"; the analyser reports that as an error.
    if (!cm_dec_add_u64(offset_, offset_, adv_)) overflow_ = true;
    adv_ = 0;
}

const char* StreamScanner::stream_offset() const {
    flush_offset();
    return offset_;
}

// Sets the output buffer for one scan call. A null buffer gets capacity 0, and emit then drops
// everything without marking the output full.
void StreamScanner::begin_call(uint8_t* out, size_t out_capacity, char* detail_out, size_t detail_size, bool final) {
    final_ = final;
    out_ = out;
    out_cap_ = out ? out_capacity : 0;
    out_used_ = 0;
    out_full_ = false;
    detail_out_ = detail_out;
    detail_out_size_ = detail_size;
}

// Copies all n bytes or none. When they do not fit, out_full_ is set, and the next pass of scan
// ends with CPIO_ERR_OUTPUT.
bool StreamScanner::emit(const void* p, size_t n) {
    if (!out_ || n == 0) return true;
    if (n > out_cap_ - out_used_) {
        out_full_ = true;
        return false;
    }
    std::memcpy(out_ + out_used_, p, n);
    out_used_ += n;
    return true;
}

// The first byte of a junk run marks the loss of synchronisation and builds the detail text. In
// Stop mode that byte ends all analysis and is neither logged nor counted. Every later byte is
// logged, and in All mode it is also copied to the output.
void StreamScanner::junk_byte(uint8_t b, size_t pos_in_block) {
    const bool cpio = std::strcmp(name(), "cpio") == 0;
    if (junk_ == 0) {
        // A header had to be here: the stream is out of step with the archive.
        sync_lost_ = true;
        if (cpio) {
            LogPrintf("%l0 cpioana_func: read_in_header: Synchronization lost");
            LogPrintf("%l0 cpioana_func: read_in_header: Synchronization lost at %d", static_cast<int>(pos_in_block));
            cm_snprintf(detail_, sizeof detail_, "Unexpected data 0x%x in cpio stream at position %s", b,
                        stream_offset());
        } else {
            LogPrintf("%l0 sidfana_func: read_in_idx_sidf: Synchronization lost at %d", static_cast<int>(pos_in_block));
            cm_snprintf(detail_, sizeof detail_, "Unexpected data 0x%x in sidf stream at position %s", b,
                        stream_offset());
        }
        if (detail_out_) cm_strlcpy(detail_out_, detail_, detail_out_size_);
        if (rewriting()) {
            const char* mode = analyser_restore_mode_name(mode_);
            if (mode_ == AnalyserRestoreMode::Stop) {
                stopped_ = true;
                LogPrintf("%l0 gi_cpio_stop_flag set to %d, gc_cpio_restore = (%s)", 1, mode);
                close_output();
                return;
            }
            if (mode_ == AnalyserRestoreMode::Skip)
                LogPrintf("%l0 gi_cpio_skip_flag set to %d, gc_cpio_restore = (%s)", 1, mode);
            else
                LogPrintf("%l0 Pushing a junk byte on the output");
        }
    }
    static const char* const kCpioFmt[] = {"%l0 junk byte [0x%x]", "%l4 junk byte [0x%x]", "%l5 junk byte [0x%x]",
                                           "%l6 junk byte [0x%x]"};
    static const char* const kSidfFmt[] = {"%l0 %x", "%l4 %x", "%l5 %x", "%l6 %x"};
    int level = analyser_junk_level(junk_);
    // Level 0 picks entry 0, and levels 4, 5 and 6 pick entries 1 to 3. For example, 500 junk
    // bytes gives level 5, which uses the "%l5" format.
    int idx = level == 0 ? 0 : level - 3;
    LogPrintf(cpio ? kCpioFmt[idx] : kSidfFmt[idx], b);
    ++junk_;
    if (rewriting() && mode_ == AnalyserRestoreMode::All) emit(&b, 1);
}

// Takes min(skip_, length) bytes of member data. For example, skip_ 1000 and length 300 takes 300
// and leaves skip_ at 700. The bytes are copied to the output unless the scanner is stopped or
// holding.
size_t StreamScanner::tape_toss_input(const uint8_t* buffer, size_t length) {
    size_t n = skip_ < length ? static_cast<size_t>(skip_) : length;
    if (collect_) member_data(buffer, n);
    if (!stopped_ && !hold_) emit(buffer, n);
    skip_ -= n;
    return n;
}

// Each pass reads from the carry while it holds bytes, then from data. The return value counts the
// bytes of data used, including those moved into the carry.
size_t StreamScanner::scan(const uint8_t* data, size_t len, int* status) {
    *status = 0;
    size_t pos = 0;
    uint8_t* carry = carry_.get();
    for (;;) {
        if (out_full_) {
            *status = CPIO_ERR_OUTPUT;
            break;
        }
        const bool from_carry = carry_len_ > carry_start_;
        const uint8_t* p = from_carry ? carry + carry_start_ : data + pos;
        const size_t avail = from_carry ? carry_len_ - carry_start_ : len - pos;
        // Advances whichever source was read. An emptied carry goes back to index 0 so the next
        // gathering has its whole capacity.
        auto take = [&](size_t n) {
            if (from_carry) {
                carry_start_ += n;
                if (carry_start_ == carry_len_) carry_start_ = carry_len_ = 0;
            } else {
                pos += n;
            }
            consume(n);
        };

        // Member data: skipped (or copied) without looking at it.
        if (skip_ > 0) {
            if (avail == 0) break;
            take(tape_toss_input(p, avail));
            continue;
        }
        // After the end of the archive, or once stopped, the rest is not analysed.
        if (end_ || stopped_) {
            if (avail == 0) break;
            if (!stopped_) emit(p, avail);
            take(avail);
            continue;
        }
        if (avail == 0) break;

        Step r = read_header(p, avail);
        if (r.kind == StepKind::Need) {
            // If the reader asks for no more than it already has, or for more than the carry
            // holds, it would never get further. The same holds when the final call has no bytes
            // left. Each of these cases falls to junk.
            if (r.n > carry_cap_ || r.n <= avail || (final_ && len == pos)) {
                // A reader asking for more than the carry holds is a fault in
                // the reader; count the byte as junk rather than loop. At the
                // end of the stream no more bytes come: what waits is junk.
                r.kind = StepKind::Junk;
            } else if (from_carry) {
                // Appends at most the missing bytes from data. When the header would run past the
                // carry's end, the held bytes move to the front first. For example, capacity 100,
                // start 60, 20 held and r.n 50 makes 110, which is over 100, so the 20 bytes move
                // to index 0.
                size_t more = len - pos;
                if (more == 0) break;
                size_t want = r.n - avail;
                size_t n = want < more ? want : more;
                if (carry_start_ + r.n > carry_cap_) {
                    std::memmove(carry, carry + carry_start_, avail);
                    carry_start_ = 0;
                    carry_len_ = avail;
                }
                std::memcpy(carry + carry_len_, data + pos, n);
                carry_len_ += n;
                pos += n;
                continue;
            } else {
                // The rest of the block starts a header: keep it for the next block.
                std::memcpy(carry, p, avail);
                carry_start_ = 0;
                carry_len_ = avail;
                pos = len;
                break;
            }
        }
        if (r.kind == StepKind::Junk) {
            // Bytes from the carry belong to the previous block, so their position is given as 0.
            junk_byte(*p, from_carry ? 0 : pos);
            take(1);
            continue;
        }
        // A complete header.
        if (r.n == 0 || r.n > avail) {  // a reader fault; never read past the bytes in hand
            junk_byte(*p, from_carry ? 0 : pos);
            take(1);
            continue;
        }
        // Reports the length of the junk run that ended. The reset lets the next run raise the
        // synchronisation-lost message again.
        if (junk_ > 0) {
            header_after_junk(p, r.n, junk_);
            LogPrintf("%l5 Total junk length set to 0");
            junk_ = 0;
        }
        seen_header_ = true;
        // The offset is read before take, so it is the offset of the header's first byte.
        header(p, r.n, stream_offset());
        take(r.n);
    }
    return pos;
}
