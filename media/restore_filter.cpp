// The range filter of the restore and the reader of its sub-selection file.
#include <cstring>
#include <string>
#include <string_view>

#include "common/decstr.h"
#include "common/log.h"
#include "media/restore.h"

namespace {

// One decimal field of a sub-selection line: digits only, below 2^63.
bool parse_offset(std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > DECSTR_DIGITS) return false;
    char text[DECSTR_SIZE];
    memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    for (char c : s)
        if (c < '0' || c > '9') return false;
    __int128 v = 0;
    if (!cm_dec_parse(text, &v) || v < 0 || v > static_cast<__int128>(INT64_MAX)) return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

// Splits off the last blank-separated field of line[0..len).
std::string_view last_field(std::string_view* rest) {
    while (!rest->empty() && rest->back() == ' ') rest->remove_suffix(1);
    size_t blank = rest->rfind(' ');
    std::string_view f = blank == std::string_view::npos ? *rest : rest->substr(blank + 1);
    *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(0, blank);
    return f;
}

}  // namespace

int restore_next_subsel_range(RestoreRanges* rr) {
    if (!rr->subsel) return 0;
    // A sub-selection line is a list-file line (name up to 1024 bytes,
    // escaped) plus segment, label and two offsets: 4 KiB holds any sound one.
    char line[4096];
    if (!fgets(line, sizeof line, rr->subsel)) return 0;
    size_t len = strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    if (whole) line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    std::string_view rest(line, len);
    std::string_view f2 = last_field(&rest);
    std::string_view f1 = last_field(&rest);
    uint64_t o1 = 0, o2 = 0;
    bool ok = (whole || feof(rr->subsel)) && !rest.empty() && parse_offset(f1, &o1) && parse_offset(f2, &o2) &&
              o1 <= o2 && o1 >= rr->file_offset_2;
    if (!ok) {
        LogPrintf("%l0 error: invalid line detected! [%.200s]", line);
        rr->failed = 1;
        return -1;
    }
    LogPrintf("%l4 Read from subsel file: %.200s %llu %llu", std::string(rest.substr(0, 200)).c_str(),
              static_cast<unsigned long long>(o1), static_cast<unsigned long long>(o2));
    rr->file_offset_1 = o1;
    rr->file_offset_2 = o2;
    return 1;
}

int RestoreFilter(RestoreRanges* rr, uint64_t current_pos, const unsigned char* in, size_t amount, unsigned char* out,
                  size_t* out_amount) {
    *out_amount = 0;
    const uint64_t block_end = current_pos + amount;
    while (!rr->eobigsel) {
        const uint64_t f1 = rr->file_offset_1, f2 = rr->file_offset_2;
        if (f1 >= block_end) {
            LogPrintf("%l5 current_pos..block_end <= file_offset_1..file_offset_2");
            break;  // the range begins after this block
        }
        uint64_t from = f1 > current_pos ? f1 : current_pos;
        uint64_t to = f2 < block_end ? f2 : block_end;
        if (f1 >= current_pos)
            LogPrintf(f2 >= block_end ? "%l5 current_pos <= file_offset_1..block_end <= file_offset_2"
                                      : "%l5 current_pos <= file_offset_1..file_offset_2 < block_end");
        else if (f2 >= block_end)
            LogPrintf("%l5 file_offset_1 < current_pos..block_end <= file_offset_2");
        else if (f2 == current_pos)
            LogPrintf("%l5 file_offset_1 < current_pos == file_offset_2 < block_end");
        else
            LogPrintf("%l5 file_offset_1 < current_pos..file_offset_2 < block_end");
        if (to > from) {
            // memmove: out may be in, and kept pieces only move towards the front
            memmove(out + *out_amount, in + (from - current_pos), to - from);
            *out_amount += to - from;
        }
        if (f2 > block_end) break;  // the range goes on in the next block
        // The range ends inside this block: take the next one.
        int r = restore_next_subsel_range(rr);
        if (r < 0) return -1;
        if (r == 0) {
            rr->eossf_flag = 1;
            rr->eobigsel = 1;
            if (rr->subsel)
                LogPrintf("%l4 RestoreFilter: End of sel file reached ==> i_eossf_flag %d", rr->eossf_flag);
            else
                LogPrintf(
                    "%l4 RestoreFilter: EOSelection Range Reached - single selection (offset+size) ==> "
                    "set gi_eobigsel %d, i_eossf_flag %d",
                    rr->eobigsel, rr->eossf_flag);
        }
    }
    return 0;
}
