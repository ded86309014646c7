// The RETR command on a media-server device: its arguments, the consistency
// setting and where in the saveset's segments a restore starts.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "media/media.h"
#include "media/restore.h"
#include "platform/platform.h"

namespace {

// Accepts only a non-empty run of ASCII digits no longer than DECSTR_DIGITS, with no sign or
// blanks; leading zeros pass. The offset and length arguments are checked this way but kept as
// text, so later code compares them with cm_dec_cmp instead of converting them.
bool is_decimal(std::string_view s) {
    if (s.empty() || s.size() > DECSTR_DIGITS) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A u32 field: digits only, at most 10 of them, not above UINT32_MAX.
bool parse_u32(std::string_view s, uint32_t* out) {
    // Ten digits at most means v stays below 10^10, so the 64-bit accumulator cannot wrap before
    // the UINT32_MAX test. For example, "4294967296" passes the length check, builds v =
    // 4294967296 and is refused at the range check.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // *out is written only on success, so a caller's earlier value survives a failed parse.
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A decimal offset below 2^63.
bool parse_u64(std::string_view s, uint64_t* out) {
    // The digit check also caps the length before the copy into the fixed buffer, which
    // cm_dec_parse needs as a C string. The 128-bit result lets values above INT64_MAX be refused
    // instead of wrapping. Since every accepted value is at most INT64_MAX, callers can test a sum
    // with "len > INT64_MAX - off" without underflow.
    if (!is_decimal(s)) return false;
    char text[DECSTR_SIZE];
    cm_strlcpy(text, s, sizeof text);
    __int128 v = 0;
    if (!cm_dec_parse(text, &v) || v < 0 || v > static_cast<__int128>(INT64_MAX)) return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

// Continues the kms_strtok scan that kms_retr_parse starts on its args, so the fields must be
// taken in order and nothing else may start another scan in between.
const char* next_token() { return kms_strtok(nullptr, ':'); }

// A segment file has one line per tape part of its saveset; far more is a
// damaged (or hostile) file.
constexpr size_t kMaxSegmentLines = 100000;

}  // namespace

// Splits the RETR arguments at ':' in this order: saveset, offset, options, label or tape ID,
// segment, interpretation, reserved, length and restore info. Trailing fields may be missing and
// keep the RetrArgs defaults. Returns 0, or -1 with the reason in reply.
int kms_retr_parse(const char* args, RetrArgs* out, char* reply, size_t reply_size) {
    *out = RetrArgs{};
    const char* t = kms_strtok(args ? args : "", ':');
    // The saveset name is required and must fit in its field together with its terminator. The
    // error text prints at most 256 characters of what was sent.
    if (!t || !*t || strlen(t) >= sizeof out->saveset) {
        cm_set_error(reply, reply_size, "Invalid saveset name [%.256s]", t ? t : "");
        return -1;
    }
    cm_copy_field(out->saveset, t);
    LogPrintf("vuza_kms_retr_i: Parse arguments - Saveset Name = %s", out->saveset);

    // The offset is optional. If present it must be plain digits, and it is stored as text for
    // cm_dec_cmp and parse_u64 later.
    t = next_token();
    if (t) {
        if (!is_decimal(t)) {
            cm_set_error(reply, reply_size, "Invalid saveset offset [%.64s]", t);
            return -1;
        }
        cm_copy_field(out->offset, t);
    }
    LogPrintf("Saveset Offset %s", out->offset);

    LogPrintf("Fetching Restore Options");
    t = next_token();
    if (t) cm_copy_field(out->options, t);
    const std::string_view opt(out->options);
    // Both conflict checks run on the raw text before any flag is built, so "sf" or "tp" is
    // refused whatever else the string holds.
    auto contains = [&](char c) { return opt.find(c) != std::string_view::npos; };
    if (contains('s') && contains('f')) {
        cm_set_error(reply, reply_size, "Invalid option combination - sf (sel and full restore)");
        LogPrintf("%l0 %s", reply);
        return -1;
    }
    if (contains('p') && contains('t')) {
        cm_set_error(reply, reply_size, "Invalid option combination - pt (plain and tree restore)");
        LogPrintf("%l0 %s", reply);
        return -1;
    }
    int flag = 0;
    // Options that begin with a non-letter are read as a number from 0 to 31 and used directly as
    // the flag bits. For example, "5" gives flag 5. "12a" fails parse_u32 and is refused, and "40"
    // is over 31.
    if (!opt.empty() && !isalpha(static_cast<unsigned char>(opt[0]))) {
        uint32_t v = 0;
        if (!parse_u32(opt, &v) || v > 31) {
            cm_set_error(reply, reply_size, "Invalid restore options [%.64s]", out->options);
            return -1;
        }
        flag = static_cast<int>(v);
    } else {
        // In the letter form each known letter ORs in one bit, so a repeated letter changes
        // nothing. Letters that set no flag still count for the contains() tests, such as 'f' for
        // offset_flag below.
        for (char c : opt) {
            switch (c) {
                case 's':
                    flag |= RESTO_SELECTIVE;
                    break;
                case 'd':
                    flag |= RESTO_DUMP;
                    break;
                case 'p':
                    flag |= RESTO_PLAIN;
                    break;
                case 'n':
                    flag |= RESTO_FOLT;
                    break;
                case 'm':
                    flag |= RESTO_NO_PLAIN;
                    break;
                default:
                    break;  // "f", "t" and others add nothing
            }
        }
    }
    LogPrintf("Restore Options %s %d", out->options, flag);

    // Starts empty, so a missing field takes the short-field branch below and leaves tape_id at 0.
    char label_word[KMS_TAPE_LABEL_SIZE] = "";
    t = next_token();
    if (t) {
        if (strlen(t) >= sizeof label_word) {
            cm_set_error(reply, reply_size, "Invalid tape label [%.128s]", t);
            return -1;
        }
        cm_copy_field(label_word, t);
    }
    LogPrintf("vuza_kms_retr_i: Label/Tape ID from kbc: %s", label_word);
    bool have_label = false;
    // A field shorter than six characters is the old numeric tape ID. For example, "123" sets
    // tape_id 123 and leaves label empty. An empty field is accepted and keeps tape_id 0, while
    // non-digits are refused.
    if (strlen(label_word) < 6) {
        if (label_word[0] && !parse_u32(label_word, &out->tape_id)) {
            cm_set_error(reply, reply_size, "Invalid tape ID [%s]", label_word);
            return -1;
        }
        LogPrintf("vuza_kms_retr_i: Old format with TapeID [%s] -> uiTapeID %u (label [%s])", label_word, out->tape_id,
                  out->label);
    } else {
        // Six or more characters form a label, and the tape ID comes from its last five characters
        // when they are digits. For example, "ABC00042" gives "00042", which is 42. "ABCDEF" gives
        // "BCDEF", which does not parse, so tape_id is 0 and no error is raised.
        cm_copy_field(out->label, label_word);
        have_label = true;
        const char* last5 = label_word + strlen(label_word) - 5;
        uint32_t id = 0;
        out->tape_id = parse_u32(last5, &id) ? id : 0;
    }
    LogPrintf("vuza_kms_retr_i: Tape ID from kbc:        %d", static_cast<int>(out->tape_id));

    t = next_token();
    // An absent or empty segment field is allowed and leaves segment at 0. Only a non-empty field
    // that is not a valid u32 is an error.
    if (t && *t && !parse_u32(t, &out->segment)) {
        cm_set_error(reply, reply_size, "Invalid segment number [%.64s]", t);
        return -1;
    }
    LogPrintf("vuza_kms_retr_i: Segment number from kbc: %d", static_cast<int>(out->segment));

    t = next_token();
    if (t) {
        char interp[32];
        // The interpretation word is copied into a 32-byte buffer and lowercased, so "CPIO" and
        // "cpio" match alike.
        cm_copy_field(interp, t);
        for (char* p = interp; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        LogPrintf("c_interp = %s", interp);
        const std::string_view w(interp);
        // Any word other than none, plain, cpio or sidf, including an unknown one, selects
        // RESTO_INTERP_MTF. If the field is absent, interp keeps its default.
        out->interp = w == "none"    ? RESTO_INTERP_NONE
                      : w == "plain" ? RESTO_INTERP_PLAIN
                      : w == "cpio"  ? RESTO_INTERP_CPIO
                      : w == "sidf"  ? RESTO_INTERP_SIDF
                                     : RESTO_INTERP_MTF;
    }

    t = next_token();
    if (t) {
        LogPrintf("Reserved [%.128s]", t);
        // In the old format the label travels in the reserved field. It is used only when the
        // label field held a short numeric ID, and it must fit the label buffer.
        if (!have_label && *t) {
            if (strlen(t) >= sizeof out->label) {
                cm_set_error(reply, reply_size, "Invalid tape label [%.128s]", t);
                return -1;
            }
            cm_copy_field(out->label, t);
            LogPrintf("vuza_kms_retr_i: Old format with uiTapeID %u and label [%s] from 'reserved field'", out->tape_id,
                      out->label);
        }
    }

    t = next_token();
    // The length follows the same rules as the offset, and an empty field is skipped like an
    // absent one.
    if (t && *t) {
        if (!is_decimal(t)) {
            cm_set_error(reply, reply_size, "Invalid saveset length [%.64s]", t);
            return -1;
        }
        cm_copy_field(out->length, t);
    }
    LogPrintf("Saveset Length %s", out->length);
    t = next_token();
    if (t) LogPrintf("Restore info [%.256s]", t);

    // offset_flag is set only for a full ('f') restore that still carries a nonzero offset or
    // length.
    out->offset_flag = contains('f') && (cm_dec_cmp(out->offset, "0") != 0 || cm_dec_cmp(out->length, "0") != 0);
    LogPrintf("Restore Options full '%s' with offset '%s' and/or length '%s' -> gi_offset_flag %d", out->options,
              out->offset, out->length, out->offset_flag);
    // RESTO_NO_PLAIN ('m') overrides RESTO_PLAIN ('p'). resto_flag keeps the RESTO_SELECTIVE bit
    // itself, not 0 or 1, and vuza_kms_retr_i tests it with the same mask.
    out->plain = (flag & RESTO_PLAIN) && !(flag & RESTO_NO_PLAIN);
    out->folt = flag & RESTO_FOLT;
    out->dump = flag & RESTO_DUMP;
    out->resto_flag = flag & RESTO_SELECTIVE;
    return 0;
}

AnalyserRestoreMode kms_restore_consistency() {
    char buf[512];
    const char* no_abort = "gv_restore_no_abort";
    const char* no_junk = "gv_restore_no_junk";
    vuda('r', no_abort, buf);
    if (strcmp(buf, "???") == 0) {
        LogPrintf("vuza_kms_retr_i: VUDA %s was not set (%s). Therefore gc_cpio_restore is set to (%s)", no_abort, buf,
                  "stop");
        LogPrintf("If data stream consistency is lost, the program will then exit with an error");
        LogPrintf("To avoid this, you can set VUDA %s to an arbitrary value", no_abort);
        return AnalyserRestoreMode::Stop;
    }
    LogPrintf("vuza_kms_retr_i: VUDA %s was set to (%s). Now checking the next one...", no_abort, buf);
    vuda('r', no_junk, buf);
    if (strcmp(buf, "???") == 0) {
        LogPrintf("vuza_kms_retr_i: VUDA %s was not set (%s). Therefore gc_cpio_restore is set to (%s)", no_junk, buf,
                  "all");
        LogPrintf("If data stream consistency is lost, the program will transfer also the inconsistent data.");
        LogPrintf("To avoid this, you can set VUDA %s to an arbitrary value", no_junk);
        return AnalyserRestoreMode::All;
    }
    LogPrintf("vuza_kms_retr_i: VUDA %s was set to (%s). Therefore gc_cpio_restore is set to (%s)", no_junk, buf,
              "skip");
    LogPrintf("If data stream consistency is lost, the program will then skip the inconsistent data");
    LogPrintf("To avoid this, you can remove the VUDA %s", no_junk);
    return AnalyserRestoreMode::Skip;
}

namespace {

// Parses one segment line of the form "tape:offset:segment:label:blocks" after stripping CR and
// LF. The first four fields end at a colon, and the fifth is the rest of the line, so an extra
// colon makes the block count fail. For example, "3:1048576:2:ABC00003:512" gives tape 3, offset
// 1048576, segment 2, label ABC00003 and 512 blocks.
bool parse_seg_line(char* line, SegmentLine* s) {
    std::string_view v(line);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    std::string_view f[5];
    for (int i = 0; i < 5; ++i) {
        size_t c = v.find(':');
        if (i < 4 && c == std::string_view::npos) return false;
        f[i] = i < 4 ? v.substr(0, c) : v;
        if (i < 4) v.remove_prefix(c + 1);
    }
    // The label must be non-empty and fit with its terminator. It cannot contain ':' because the
    // split above stops at the first one.
    if (f[3].empty() || f[3].size() >= sizeof s->label) return false;
    if (!parse_u32(f[0], &s->tape) || !parse_u64(f[1], &s->offset) || !parse_u32(f[2], &s->segment) ||
        !parse_u32(f[4], &s->blocks))
        return false;
    cm_strlcpy(s->label, f[3], sizeof s->label);
    return true;
}

// Deleter for unique_ptr, so that every early return from the functions below closes the file.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

// Reads the segment file: a header line with saveset, first tape and first segment, then one line
// per segment with strictly rising offsets starting at 0. It keeps every line in out->lines and
// selects the line that holds the wanted offset. From that line it derives offsets within the
// segment and block counts using the payload per block. Returns 0, or -1 with errbuf set.
int calculate_restore(const char* dat_path, const char* offset, const char* length, uint32_t block_size,
                      RestoreStart* out, char* errbuf, size_t errbuf_size) {
    *out = RestoreStart{};
    uint64_t off = 0, len = 0;
    // Both values must parse, and their sum must stay within INT64_MAX. For example, off =
    // INT64_MAX - 10 with len = 11 is refused.
    if (!offset || !length || !parse_u64(offset, &off) || !parse_u64(length, &len) || len > INT64_MAX - off) {
        cm_set_error(errbuf, errbuf_size, "Invalid saveset offset [%.64s] or length [%.64s]", offset ? offset : "",
                     length ? length : "");
        return -1;
    }
    // The first BL_OFF bytes of each block carry no saveset data. A block size that does not
    // exceed BL_OFF would make the payload d zero or wrap it, and d is divided by below.
    if (block_size <= BL_OFF) {
        cm_set_error(errbuf, errbuf_size, "Invalid block size %u", block_size);
        return -1;
    }
    const uint64_t d = block_size - BL_OFF;
    // The "e" mode flag asks glibc for close-on-exec on the descriptor.
    std::unique_ptr<FILE, FileCloser> f(fopen(dat_path, "re"));
    if (!f) {
        cm_set_error(errbuf, errbuf_size, "Cannot open segment file [%s]", dat_path);
        LogPrintf("%l0 %s: %s", errbuf, strerror(errno));
        return -1;
    }
    // The longest sound line: two u32, an offset, a label and a count.
    char line[KMS_TAPE_LABEL_SIZE + 128];
    char name[KMS_SAVESET_NAME_SIZE];
    unsigned tape = 0, seg = 0;
    // The header line must supply all three conversions. Its tape and segment become both the
    // first values and the defaults for the start.
    if (!fgets(line, sizeof line, f.get()) ||
        sscanf(line, "SAVESET: %255s TAPEID: %u SEGMENT: %u", name, &tape, &seg) != 3) {
        cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: first line", dat_path);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    out->first_tape = out->tape = tape;
    out->first_segment = out->start_segment = seg;
    // Every line is read and checked (a later segment of the restore comes
    // from the same table); the start is the last line whose offset is not
    // above the wanted one.
    int n = 1;
    while (fgets(line, sizeof line, f.get())) {
        ++n;
        LogPrintf("%l5 calculate_restore gc_segm_line = [%s]", line);
        SegmentLine next;
        size_t l = strlen(line);
        // A line is refused if it is empty or was cut by the buffer (no newline and not at end of
        // file). It is also refused if it does not parse, if its offset does not rise above the
        // previous one, if it is the first line and its offset is not 0, or if the table already
        // holds kMaxSegmentLines lines.
        if (l == 0 || (line[l - 1] != '\n' && !feof(f.get())) || !parse_seg_line(line, &next) ||
            (!out->lines.empty() && next.offset <= out->lines.back().offset) ||
            (out->lines.empty() && next.offset != 0) || out->lines.size() >= kMaxSegmentLines) {
            cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: line %d", dat_path, n);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        out->lines.push_back(next);
    }
    if (out->lines.empty()) {
        cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: no segment line", dat_path);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    size_t at = 0;
    while (at + 1 < out->lines.size() && out->lines[at + 1].offset <= off) ++at;
    // When a later line exists, the start segment is bounded by that line's offset, and no end
    // check is needed here.
    const bool stopped = at + 1 < out->lines.size();
    if (stopped)
        LogPrintf("%l5 calculate_restore: reached required offset ci_SavesetOffset %s already in previous line",
                  offset);
    const SegmentLine& cur = out->lines[at];
    // Only the last segment's end is known from the file: an offset past it
    // is refused before the medium is touched.
    if (!stopped && off >= cur.offset + static_cast<uint64_t>(cur.blocks) * d && !(off == 0 && len == 0)) {
        cm_set_error(errbuf, errbuf_size, "Saveset offset %s lies beyond the saveset", offset);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    out->line = at;
    out->start_segment = cur.segment;
    out->tape = cur.tape;
    cm_copy_field(out->label, cur.label);
    out->segment_offset = cur.offset;
    out->blocks_in_segment = cur.blocks;
    // Offsets become relative to the chosen segment. With the segment at 1000, off = 3000 and len
    // = 500, the range is 2000 to 2500.
    out->file_offset_1 = off - cur.offset;
    out->file_offset_2 = out->file_offset_1 + len;
    // This gives the number of blocks up to the block that holds the end. With d = 1000,
    // file_offset_2 = 2500 gives 2500 / 1000 + 1 = 3. A zero length gives 0.
    out->blocks = len ? out->file_offset_2 / d + 1 : 0;
    if (out->blocks > 0 && stopped) {
        const uint64_t border = out->lines[at + 1].offset;
        // When the range reaches the next line's offset, it records how many whole blocks of the
        // current segment lie before that border. With segments at 1000 and 5000, off = 3000, len
        // = 2500 and d = 1000, the border 5000 lies in [3000, 5500], giving (5000 - 1000) / 1000 =
        // 4.
        if (border >= off && border <= off + len) {
            out->blocks_prev_segment = (border - cur.offset) / d;
            LogPrintf("%l4 calculate_restore: segment border will be passed -> set *pl_numblo_prev_segment %ld",
                      static_cast<long>(out->blocks_prev_segment));
        }
    }
    LogPrintf("calculate_restore: start_segment = %d, num_blocks = %ld", static_cast<int>(out->start_segment),
              static_cast<long>(out->blocks));
    return 0;
}

// Moves rs on to the next line of its segment table, shifts the remaining ranges to count from
// that segment, and changes tape if the segment lies on another one. Returns 0 when no line is
// left (nothing changed), 1 after moving on, and -1 with reply set when the tape change fails.
int calculate_full_restore(RestoreStart* rs, RestoreRanges* rr, char* reply, size_t reply_size) {
    if (rs->line + 1 >= rs->lines.size()) {
        LogPrintf("%l5 calculate_full_restore: segment file closed");
        return 0;
    }
    const SegmentLine& next = rs->lines[++rs->line];
    // calculate_restore accepted only strictly rising offsets, so delta is positive.
    const uint64_t delta = next.offset - rs->segment_offset;  // the lines' offsets increase
    if (rr) {
        // The range becomes relative to the new segment, and a start already passed clamps to 0.
        // For example, 2000 to 7000 with delta 4000 becomes 0 to 3000. An end at or before delta
        // means the range ended in the previous segment, so eobigsel is set.
        rr->file_offset_1 = rr->file_offset_1 > delta ? rr->file_offset_1 - delta : 0;
        if (rr->file_offset_2 != RESTORE_TO_END) {
            if (rr->file_offset_2 <= delta) {
                rr->eobigsel = 1;
                rr->file_offset_2 = 0;
            } else {
                rr->file_offset_2 -= delta;
            }
        }
    }
    rs->segment_offset = next.offset;
    rs->start_segment = next.segment;
    rs->blocks_in_segment = next.blocks;
    cm_copy_field(rs->label, next.label);
    rs->tape = next.tape;
    // No tape change is made once the range has ended. If the loaded label already equals the next
    // one, only gui_curr_tape is updated.
    if (next.tape != gui_curr_tape && !(rr && rr->eobigsel)) {
        if (strcmp(gc_tape_label, next.label) == 0) {
            // An end of media during the read changed the tape already.
            LogPrintf("%l2 vuza_kms_retr_i: Tape already changed from %s to %s", gc_tape_label, next.label);
            gui_curr_tape = next.tape;
            return 1;
        }
        LogPrintf("%l4 calculate_full_restore: gui_curr_tape %u <> %u ui_tape_id -> mount %s", gui_curr_tape, next.tape,
                  next.label);
        BCK_MESSAGE m{};
        if (VOR_sync(&m, next.label) != 0) {
            // ReplyMsg is bounded with strnlen because the message field may fill its array with
            // no terminator.
            cm_set_error(reply, reply_size, "%s vuza_kms_retr_i: Unsuccessful tape change",
                         std::string(m.ReplyMsg, strnlen(m.ReplyMsg, sizeof m.ReplyMsg)).c_str());
            LogPrintf("%l0 %s", reply);
            return -1;
        }
        // The current tape is taken from gui_new_tape after a successful VOR_sync.
        gui_curr_tape = gui_new_tape;
    }
    return 1;
}

namespace {

// Strips trailing blanks, then splits at the last blank. It returns the text after that blank and
// leaves the text before it in *rest. For example, rest "\"a b\" L1 3 10 20" returns "20" and
// leaves "\"a b\" L1 3 10". With no blank, the whole of rest is returned and rest becomes empty.
std::string_view cut_last_field(std::string_view* rest) {
    while (!rest->empty() && rest->back() == ' ') rest->remove_suffix(1);
    size_t blank = rest->rfind(' ');
    std::string_view f = blank == std::string_view::npos ? *rest : rest->substr(blank + 1);
    *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(0, blank);
    return f;
}

}  // namespace

// Reads a SEL line from the right: end offset, start offset, then segment and label, with the
// quoted, escaped name in front. head keeps everything before the two offsets, and
// kms_sel_write_subsel writes it out again. Returns 0, or -1 with reply set.
int kms_sel_parse_line(const char* line, SelLine* out, char* reply, size_t reply_size) {
    *out = SelLine{};
    std::string_view rest(line ? line : "");
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.empty()) {
        cm_set_error(reply, reply_size, "Error: Invalid SEL line detected: line length is 0");
        return -1;
    }
    std::string_view f2 = cut_last_field(&rest);
    std::string_view f1 = cut_last_field(&rest);
    const std::string_view head = rest;
    std::string_view segment = cut_last_field(&rest);
    std::string_view label = cut_last_field(&rest);
    auto after_underscore = [](std::string_view f) {
        size_t u = f.find('_');
        return u == std::string_view::npos ? f : f.substr(u + 1);
    };
    // An offset written as "a_b" marks a compressed item, and only the part after the first '_' is
    // parsed. For example, "17_4096" gives 4096. A plain offset is used as it is.
    out->compressed = f1.find('_') != std::string_view::npos || f2.find('_') != std::string_view::npos;
    if (!parse_u64(after_underscore(f2), &out->end)) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: offset2 [%.64s] invalid",
                     std::string(f2.substr(0, 64)).c_str());
        return -1;
    }
    // The start must not lie beyond the end, so an empty range (start equal to end) passes.
    if (!parse_u64(after_underscore(f1), &out->start) || out->start > out->end) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: offset1 [%.64s] invalid",
                     std::string(f1.substr(0, 64)).c_str());
        return -1;
    }
    size_t name_len = 0;
    // The returned position q must fall within rest, the text before label and segment. This means
    // the quoted name must close before those fields. SIZE_MAX is the failure result, and head
    // must also fit out->head.
    const size_t q = analyser_unescape_name(head.data(), head.size(), out->name, sizeof out->name, &name_len);
    if (q == SIZE_MAX || q > rest.size() || head.size() >= sizeof out->head) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: no closing quote");
        return -1;
    }
    if (!parse_u32(segment, &out->segment) || label.empty() || label.size() >= sizeof out->label) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: segment [%.64s] invalid",
                     std::string(segment.substr(0, 64)).c_str());
        return -1;
    }
    cm_copy_field(out->label, label);
    uint32_t id = 0;
    // The tape ID comes from the last five characters of the label, as in kms_retr_parse, and is 0
    // when they are not digits.
    out->tape_id = label.size() >= 5 && parse_u32(label.substr(label.size() - 5), &id) ? id : 0;
    cm_copy_field(out->head, head);
    return 0;
}

void kms_sel_write_subsel(FILE* ssl, const SelLine& item) {
    // Writes head followed by the parsed numbers, so the "a_" prefix of a compressed offset is not
    // written to the sub-selection file.
    fprintf(ssl, "%s %llu %llu\n", item.head, static_cast<unsigned long long>(item.start),
            static_cast<unsigned long long>(item.end));
    LogPrintf("%l5 Written to subsel file: %s (item %s)", item.head, item.name);
}

namespace {

// "<list dir><saveset><ext>"; the saveset name comes from the client, so it
// must be a plain name.
bool catalogue_path(const char* saveset, const char* ext, char* out, size_t size) {
    const std::string_view n(saveset);
    // Refuses an empty name, "." and "..", and any slash or backslash, so the result cannot leave
    // the list directory.
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string_view::npos) return false;
    // As the backup finds it (none set: the working directory).
    char dir[512] = "";
    kms_list_directory(dir, sizeof dir);
    // Directory, name and extension are joined with no separator added. The path counts as valid
    // only while the formatted length stays below size - 1.
    return cm_snprintf(out, size, "%s%s%s", dir, saveset, ext) < size - 1;
}

// Held for the rest of vuza_kms_retr_i, so its destructor runs on every return after it is
// declared, error returns included. It closes the saveset only after a successful open. For a data
// store it clears the transfer state. In every case it writes READY to gv_kms_eom_<device>.
struct OpenSaveset {
    bool open = false;
    bool is_ds = false;
    VUZA_THREAD_INFO* rec = nullptr;
    ~OpenSaveset() {
        if (open) {
            BCK_MESSAGE m{};
            m.bIsDS = is_ds ? 1 : 0;
            m.OpenMode = KMS_OPEN_READ;
            kms_sw_close_saveset(&m);
        }
        if (is_ds && rec) rec->kms_transfer_state = 0;
        // The operator side reads the end of the restore here, as after a backup.
        char name[600], value[512] = "READY";
        cm_snprintf(name, sizeof name, "gv_kms_eom_%s", gc_device_name);
        vuda('w', name, value);
    }
};

// The tape-change waits of this RETR watch its client; nothing watches
// after it.
struct WaitWatch {
    // Installs the watch for the lifetime of this object. The destructor removes it, so no later
    // wait uses a stale client.
    explicit WaitWatch(const VuzaWatch& w) { kms_set_wait_watch(&w); }
    ~WaitWatch() { kms_set_wait_watch(nullptr); }
};

// Makes a view of a fixed-size field that may have no terminator: up to the first NUL or the whole
// array.
std::string_view field_of(const char* f, size_t size) { return std::string_view(f, strnlen(f, size)); }

// The label of the loaded tape (getlabel "Auto": kind 0, wait 120) into
// gc_tape_label and gui_curr_tape. 0, or -1 with the reply text.
int read_loaded_label(char* reply, size_t reply_size) {
    LogPrintf("vuza_kms_retr_i: Call 'getlabel' 'Auto' to read tape ID...");
    BCK_MESSAGE l{};
    l.Kind = 0;
    l.Wait = 120;
    // Ana_stat decides success. On failure the media server's message is passed on, or a fixed
    // text if that message is empty.
    kms_call(KmsOp::GetLabel, &l);
    if (Ana_stat(&l, KMS_PH_GET_LABEL, 0) != 0) {
        cm_set_error(reply, reply_size, "%s", l.ReplyMsg[0] ? l.ReplyMsg : "Cannot read the tape label");
        return -1;
    }
    cm_copy_field(gc_tape_label, field_of(l.TapeLabel, sizeof l.TapeLabel));
    // The current tape ID is derived from the label just read, not from l.TapeID.
    gui_curr_tape = kms_tape_id_of_label(gc_tape_label);
    LogPrintf("KMS_Interface: Tapelabel %s, TapeID %.f, Tapeinfo [%s], BlockSize %d, Creation Date [%s]", gc_tape_label,
              l.TapeID, l.TapeInfo, static_cast<int>(l.LabelBlockSize), l.CreationDate);
    return 0;
}

// Changes to the tape `label` between two reads of a restore (VOR_sync
// reopens the saveset there). 0, or -1 with the reply text.
int change_tape(const char* label, char* reply, size_t reply_size) {
    char from[KMS_TAPE_LABEL_SIZE];
    // The old label is copied first, so the success and failure logs can name it after VOR_sync.
    cm_copy_field(from, gc_tape_label);
    LogPrintf("%l2 vuza_kms_retr_i: Before VOR_sync from %s to %s, current %s", from, label, gc_tape_label);
    BCK_MESSAGE m{};
    if (VOR_sync(&m, label) != 0) {
        LogPrintf("%l0 vuza_kms_retr_i: Unsuccessful tape change from %s to %s", from, label);
        cm_set_error(reply, reply_size, "%s vuza_kms_retr_i: Unsuccessful tape change",
                     std::string(field_of(m.ReplyMsg, sizeof m.ReplyMsg)).c_str());
        return -1;
    }
    gui_curr_tape = gui_new_tape;
    LogPrintf("%l3 vuza_kms_retr_i: Successful tape change from %s to %s", from, label);
    return 0;
}

// Whether the open part of the saveset (its first) begins with the gzip
// magic. Reads its first block; the read that follows rewinds. 0, or -1
// with the reply text.
int first_block_is_gzip(bool is_ds, bool* gz, char* reply, size_t reply_size) {
    // The buffer holds one block of the size reported by the open. The rewind puts the read at the
    // start of the open part.
    std::vector<unsigned char> block(gui_kms_block_size);
    BCK_MESSAGE mv{};
    mv.bIsDS = is_ds ? 1 : 0;
    mv.MoveMode = KMS_MOVE_REWIND;
    kms_sw_move_tape(&mv);
    for (int tries = 0; tries < 3; ++tries) {  // a tapemark is read again
        BCK_MESSAGE m{};
        m.bIsDS = is_ds ? 1 : 0;
        m.Buffer = block.data();
        m.DataLength = static_cast<uint32_t>(block.size());
        kms_sw_read_block(&m);
        // A reply starting with the tapemark message is skipped and read again, at most three
        // attempts in all.
        if (m.ReplyCode == KMS_RC_FAILURE && strncmp(m.ReplyMsg, KMS_MSG_TAPEMARK, 5) == 0) continue;
        // A non-OK reply still counts as data for a data store when more than BL_OFF bytes came
        // back. End-of-data replies mean an empty saveset (not gzip, result 0), and other replies
        // are errors.
        if (m.ReplyCode != KMS_RC_OK && !(is_ds && m.DataLength > BL_OFF)) {
            // An empty saveset has no gzip header.
            *gz = false;
            return m.ReplyCode == KMS_RC_EOD || m.ReplyCode == KMS_RC_EOD2
                       ? 0
                       : (cm_set_error(reply, reply_size, "%s",
                                       std::string(field_of(m.ReplyMsg, sizeof m.ReplyMsg)).c_str()),
                          -1);
        }
        *gz = block.size() > BL_OFF + 1 && block[BL_OFF] == 0x1f && block[BL_OFF + 1] == 0x8b;
        return 0;
    }
    cm_set_error(reply, reply_size, "Media server repeats the tapemark reply");
    return -1;
}

// Sends a catalogue file (header or trailer) in pieces of 512 bytes. The
// bytes sent in *sent. 0 or the sink's result.
int send_file(FILE* f, const char* what, VuzaSink* sink, const VuzaWatch& watch, FILE* dump, size_t* sent, char* reply,
              size_t reply_size) {
    char buf[512];
    *sent = 0;
    // Copies in 512-byte chunks until fread returns 0 and stops at the first nonzero sink result.
    // The dump copy is written only after the sink accepted the chunk, and *sent counts what was
    // accepted so far.
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) {
        LogPrintf("%l5 Writing %s %d %d", what, static_cast<int>(got), static_cast<int>(*sent));
        int r = sink->write(watch, buf, got, reply, reply_size);
        if (r != 0) return r;
        if (dump) fwrite(buf, 1, got, dump);
        *sent += got;
    }
    return 0;
}

// The saved trailer of a single item: "<list dir><item name>.trl", the name
// read from the analyser's last member with its directories dropped (a
// plain name only).
FILE* open_item_trailer(const char* saveset_dir_hint, const char* item) {
    (void)saveset_dir_hint;
    std::string_view n(item);
    // Only the part after the last '/' is used. catalogue_path then refuses backslashes, so the
    // trailer is looked up in the list directory. nullptr means "no such trailer", and the caller
    // then sends none.
    const size_t slash = n.find_last_of('/');
    if (slash != std::string_view::npos) n.remove_prefix(slash + 1);
    if (n.empty() || n == "." || n == "..") return nullptr;
    char path[1024];
    const std::string name(n);
    if (!catalogue_path(name.c_str(), ".trl", path, sizeof path)) return nullptr;
    LogPrintf("%l5 Trying to open the trl file for read %s", path);
    FILE* f = fopen(path, "re");
    LogPrintf(f ? "%l5 Tried to open the trl file for read" : "%l5 Could not open the trl file for read");
    return f;
}

}  // namespace

// Handles RETR in this order. It parses the arguments, opens the catalogue files and locates the
// start in the segment file. It then loads the needed tape, opens the saveset, sends the 150 reply
// and delivers the data. The data goes either as one range or whole saveset read segment by
// segment, or as a selection read batch by batch, followed by the trailer. Returns 0, the result
// of a failed read or send, or -1 with reply set.
int vuza_kms_retr_i(VUZA_THREAD_INFO* rec, const char* args, char* reply, size_t reply_size) {
    LogPrintf("Beginning vuza_kms_retr_i");
    // These globals are shared with the tape-change and read code, so they are reset at the start
    // of every RETR.
    gi_eom_error_flag = 0;
    gi_kms_direction = KMS_DIRECTION_RESTORE;
    RetrArgs a;
    if (kms_retr_parse(args, &a, reply, reply_size) != 0) return -1;
    cm_copy_field(gc_kms_saveset_name, a.saveset);
    gi_folt_flag = a.folt ? 1 : 0;
    const AnalyserRestoreMode consistency = kms_restore_consistency();
    const bool is_ds = rec->datastore_selected != 0;

    char path[1024];
    std::unique_ptr<FILE, FileCloser> sel, hdr, trl;
    // Only a selective restore uses the catalogue's .sel file, which is required. The .hdr and
    // .trl files are optional: their absence is only logged, and the null handles then skip the
    // header or saved trailer.
    if (a.resto_flag & RESTO_SELECTIVE) {
        if (!catalogue_path(a.saveset, ".sel", path, sizeof path)) {
            cm_set_error(reply, reply_size, "Invalid saveset name [%s]", a.saveset);
            return -1;
        }
        sel.reset(fopen(path, "re"));
        if (!sel) {
            const int e = errno;
            LogPrintf("%l0 Could not open the sel file for read: (%d) %s", e, strerror(e));
            cm_set_error(reply, reply_size, "Cannot open the sel file [%s] for read: (%d) %s", path, e, strerror(e));
            return -1;
        }
        // This reuses path. It is safe because path is rebuilt before its next use, the
        // sub-selection file below.
        auto optional = [&](const char* ext, const char* what, std::unique_ptr<FILE, FileCloser>* f) {
            if (!catalogue_path(a.saveset, ext, path, sizeof path)) return;
            f->reset(fopen(path, "re"));
            if (*f) return;
            if (errno == ENOENT)
                LogPrintf("The optional %s file does not exist", what);
            else
                LogPrintf("Could not open the %s file for read: (%d) %s", what, errno, strerror(errno));
        };
        optional(".hdr", "header", &hdr);
        optional(".trl", "trailer", &trl);
    }
    char dat[1024];
    if (!catalogue_path(a.saveset, ".dat", dat, sizeof dat)) {
        cm_set_error(reply, reply_size, "Invalid saveset name [%s]", a.saveset);
        return -1;
    }

    // Where the data lies, before the medium is touched; the block counts
    // are worked out again with the block size of the open.
    RestoreStart rs;
    const bool whole = cm_dec_cmp(a.offset, "0") == 0 && cm_dec_cmp(a.length, "0") == 0;
    char err[1024] = "";
    // The first pass uses the largest block size, only to find the start line and its tape before
    // the medium is touched. Block counts are recomputed after the open.
    const bool have_dat = calculate_restore(dat, a.offset, a.length, KMS_MAX_BLOCK_SIZE, &rs, err, sizeof err) == 0;
    // A failed segment-file read is fatal for tape savesets unless the whole saveset is wanted
    // without a selection. A data store goes on in every case.
    if (!have_dat && (!whole || sel) && !is_ds) {
        cm_set_error(reply, reply_size, "%s", err);
        return -1;
    }
    if (!have_dat) {
        // A whole saveset needs no catalogue: it starts where the arguments say.
        rs = RestoreStart{};
        rs.first_tape = rs.tape = a.tape_id;
        // Without a catalogue the start comes from the RETR arguments. A missing segment defaults
        // to 1 for a data store and 0 otherwise.
        rs.first_segment = rs.start_segment = a.segment ? a.segment : (is_ds ? 1 : 0);
        cm_copy_field(rs.label, a.label);
        if (is_ds) LogPrintf("vuza_kms_retr_i: BDSInitialized %d ==> i_start_segment %d", 1, 1);
        // (A data store has one segment: the range is the stream's own.)
        if (!parse_u64(a.offset, &rs.file_offset_1) || !parse_u64(a.length, &rs.file_offset_2) ||
            rs.file_offset_2 > INT64_MAX - rs.file_offset_1) {
            cm_set_error(reply, reply_size, "Invalid saveset offset [%s] or length [%s]", a.offset, a.length);
            return -1;
        }
        // Here the range is absolute, from offset to offset plus length. For example, offset 100
        // with length 50 gives 100 to 150.
        rs.file_offset_2 += rs.file_offset_1;
    }

    // The tape needed first: where the start lies, or for a selection the
    // tape of its first item.
    char needed[KMS_TAPE_LABEL_SIZE];
    cm_copy_field(needed, rs.label);
    char line[4200] = "";
    bool more = false;
    if (sel) {
        // The first two SEL lines are only logged. The third is the first item candidate, and it
        // stays in line for the selection loop, with more recording whether it exists.
        for (int i = 0; i < 2 && fgets(line, sizeof line, sel.get()); ++i)
            LogPrintf(i == 0 ? "The first sel line is: %s" : "The second sel line is: %s", line);
        more = fgets(line, sizeof line, sel.get()) != nullptr;
        SelLine first;
        char ignored[512];
        // Only a quoted line is an item. A parse error here is ignored because the selection loop
        // parses the same line again and reports it there.
        if (more && line[0] == '"' && kms_sel_parse_line(line, &first, ignored, sizeof ignored) == 0)
            cm_copy_field(needed, first.label);
    }

    VuzaPeer peer;
    if (vuza_peer_of(rec, &peer, reply, reply_size) != 0) {
        // Without a data connection the data goes on the control socket, provided that socket is
        // valid.
        if (rec->control_socket <= 0) return -1;
        // No data connection: the data goes on the control connection.
        peer.fd = static_cast<int>(rec->control_socket);
        peer.is_stream = false;
        LogPrintf("%l4 vuza_kms_retr_i: restore to the control connection");
    }
    const VuzaWatch watch = vuza_watch_of(rec);
    WaitWatch waits(watch);

    // The tape: the one holding the start of the data must be loaded.
    if (!is_ds && a.label[0]) {
        if (read_loaded_label(reply, reply_size) != 0) return -1;
        if (gi_folt_flag) {
            LogPrintf("FTF -> use loaded tape %s gc_vuza_label", gc_tape_label);
        } else if (strcmp(needed, a.label) != 0) {
            gi_folt_flag = 1;
            LogPrintf("%l4 vuza_kms_retr_i: Use FTF true to open_saveset on following tape");
        } else {
            LogPrintf("%l4 vuza_kms_retr_i: Data is on label from RETR command %s", a.label);
        }
        // A needed label of one character or less is not mounted. After mountTape the loaded label
        // must match, or the RETR fails.
        if (strlen(needed) > 1 && strcmp(needed, gc_tape_label) != 0) {
            LogPrintf("%l4 vuza_kms_retr_i: Mount required tape label %s", needed);
            mountTape(needed);
            if (strcmp(needed, gc_tape_label) != 0) {
                cm_set_error(reply, reply_size, "Tape %s is needed, but %s is loaded", needed, gc_tape_label);
                LogPrintf("%l0 vuza_kms_retr_i: %s", reply);
                return -1;
            }
            gui_curr_tape = kms_tape_id_of_label(gc_tape_label);
        }
    }

    BCK_MESSAGE om{};
    om.bIsDS = is_ds ? 1 : 0;
    cm_copy_field(om.SavesetName, a.saveset);
    om.OpenMode = KMS_OPEN_READ;
    // A negative retry count from the thread record becomes 0.
    om.RetryCounter = static_cast<uint32_t>(rec->kms_retry > 0 ? rec->kms_retry : 0);
    if (is_ds) {
        // A data store takes the RETR label when it is longer than four characters, and otherwise
        // the label worked out as needed.
        const char* media = strlen(a.label) > 4 ? a.label : needed;
        cm_copy_field(om.TapeInfo, media);
        om.TapeID = rs.first_tape ? rs.first_tape : a.tape_id;
        LogPrintf("%l4 vuza_kms_retr_i: DataStore: media label [%s]", media);
        kms_prepare_ds_saveset(a.interp, nullptr);
        rec->kms_transfer_state = 2;
    } else {
        om.FirstTapeFlag = gi_folt_flag ? 1 : 0;
        om.FirstTape = rs.first_tape;
        om.FirstSegment = rs.first_segment;
        LogPrintf("%l4 vuza_kms_retr_i: Fill saveset ID with first tape %u, first segm %u", rs.first_tape,
                  rs.first_segment);
        LogPrintf(gi_folt_flag ? "vuza_kms_retr_i: Open saveset for read with FTF true"
                               : "Going to open saveset for read with FTF false");
    }
    // The guard is declared before the open, so the READY flag is written even when the open
    // fails. guard.open becomes true only after success.
    OpenSaveset guard;
    guard.is_ds = is_ds;
    guard.rec = rec;
    if (kms_sw_open_saveset(&om) != 0 || om.ReplyCode == KMS_RC_FAILURE) {
        LogPrintf("%l0 Could not open saveset for read -> EXIT_NOCLOSE");
        cm_set_error(reply, reply_size, "%s", om.ReplyMsg);
        return -1;
    }
    guard.open = true;
    gui_kms_block_size = om.BlockSize;
    LogPrintf("Opened saveset for read with blocksize %d", static_cast<int>(om.BlockSize));
    // The open positions the medium at the part of the saveset on the loaded
    // tape; a tape change at end of media reopens it from its first part.
    uint32_t open_segment = om.FirstSegment;
    // The catalogue's first tape and segment win when it was read. Otherwise the values the open
    // reported are used.
    gui_first_tape = have_dat ? rs.first_tape : om.FirstTape;
    gui_first_segment = have_dat ? rs.first_segment : om.FirstSegment;
    // When a tape label was read above, gui_curr_tape already holds the loaded tape. Otherwise it
    // is taken from the open.
    if (!a.label[0] || is_ds) gui_curr_tape = om.FirstTape;
    LogPrintf("gui_curr_tape = %d, gui_first_tape = %d, uiTapeID = %d", static_cast<int>(gui_curr_tape),
              static_cast<int>(gui_first_tape), static_cast<int>(a.tape_id));
    LogPrintf("gi_folt_flag = %d", gi_folt_flag);

    // The second pass with the block size of the open gives the right blocks and
    // blocks_prev_segment. It runs only when the catalogue was read, so the fallback start from
    // the arguments is kept.
    if (have_dat && calculate_restore(dat, a.offset, a.length, om.BlockSize, &rs, err, sizeof err) != 0) {
        cm_set_error(reply, reply_size, "%s", err);
        return -1;
    }
    if (is_ds) open_segment = rs.start_segment;  // a data store has one segment

    char what[512];
    size_t n = cm_snprintf(what, sizeof what, "SAVESET:%s TAPE:%d SEGMENT:%d", a.saveset,
                           static_cast<int>(om.FirstTape), static_cast<int>(om.FirstSegment));
    // OFFSET and SIZE are added only when nonzero. n carries the length written so far, so SIZE
    // follows OFFSET.
    if (cm_dec_cmp(a.offset, "0") != 0) n += cm_snprintf(what + n, sizeof what - n, " OFFSET:%s", a.offset);
    if (cm_dec_cmp(a.length, "0") != 0) cm_snprintf(what + n, sizeof what - n, " SIZE:%s", a.length);
    if (vuza_send_150(rec, what, reply, reply_size) != 0) return -1;

    RestorePeerSink sink(peer, rec);
    char ignore[32];
    vuda('r', "gv_restore_ignore_equal_blocks", ignore);
    std::unique_ptr<FILE, FileCloser> dump;
    if (a.dump) {
        LogPrintf("ATTENTION: DUMP: Write restored data to dump file 'vuza.dmp'!");
        // The dump file is written in the working directory. If it cannot be created, this is only
        // logged and the restore goes on without a dump.
        dump.reset(fopen("vuza.dmp", "wbe"));
        if (!dump) LogPrintf("%l0 Cannot create the dump file vuza.dmp: %s", strerror(errno));
    }

    RestoreRead rd;
    rd.is_ds = is_ds;
    rd.ignore_equal_blocks = strcmp(ignore, "???") != 0;
    rd.dump = dump.get();
    // Reading from the open segment may rewind and skip; another segment
    // on the same tape is named by the read and read from its start.
    auto start_of = [&](uint32_t segment) { return segment == open_segment ? 0u : segment; };

    if (!sel) {
        RestoreRanges rr;
        // A whole saveset sets no ranges. A length of "0" with a nonzero offset reads from the
        // offset to the end.
        if (!whole) {
            rr.file_offset_1 = rs.file_offset_1;
            rr.file_offset_2 = cm_dec_cmp(a.length, "0") == 0 ? RESTORE_TO_END : rs.file_offset_2;
            rd.ranges = &rr;
        }
        KmsGunzip gunzip;
        bool compressed = false;
        // A compressed saveset: the setting on, and (as the first block
        // shows) a gzip stream. Both must hold: a saveset stored before
        // compression was switched on is delivered as it is.
        if (kms_compress_level() != 0) {
            if (!whole) {
                // Offsets of a compressed saveset do not lie in its data:
                // only a saveset stored plain can give a range.
                bool gz = true;
                if (rs.line == 0 && first_block_is_gzip(is_ds, &gz, reply, reply_size) != 0) return -1;
                if (gz) {
                    cm_set_error(reply, reply_size, "A range of a compressed saveset cannot be restored");
                    LogPrintf("%l0 vuza_kms_retr_i: %s", reply);
                    return -1;
                }
            } else {
                compressed = true;  // unless its first block shows otherwise
                // For a whole saveset the inflater is opened in advance.
                if (gunzip.open(reply, reply_size) != 0) return -1;
            }
        }
        rd.gunzip = compressed ? &gunzip : nullptr;
        // Segment-by-segment reading needs a catalogue with more than one segment and is not used
        // for a data store.
        const bool per_segment = have_dat && !is_ds && rs.lines.size() > 1;
        uint32_t next_start = start_of(rs.start_segment);
        for (;;) {
            const bool last = !per_segment || rs.line + 1 >= rs.lines.size();
            rd.start_segment = next_start;
            // The last (or only) pass passes 0 and reads to the end. Earlier passes read exactly
            // the blocks of the current segment.
            rd.segment_blocks = last ? 0 : rs.blocks_in_segment;
            LogPrintf("%l5 Without SEL file: gul_numblo_currseg %lu, l_number_of_blocks_rem %ld",
                      static_cast<unsigned long>(rd.segment_blocks), static_cast<long>(rs.blocks));
            LogPrintf("%l5 Calling read_data_from_KMS: i_start_segment %d, l_number_of_blocks %ld",
                      static_cast<int>(rd.start_segment), static_cast<long>(rd.segment_blocks));
            const int r = read_data_from_KMS(&rd, &sink, watch, reply, reply_size);
            LogPrintf("vuza_kms_retr_i: after read_data_from_KMS: iRet = %d, gi_eobigsel = %d", r, rr.eobigsel);
            if (r != 0) return r;
            // Reading stops after the last segment, once the range has ended, or when the gzip
            // stream reports its end.
            if (last || rr.eobigsel || (rd.gunzip && rd.gunzip->ended())) break;
            const uint32_t tape_before = gui_curr_tape;
            const int c = calculate_full_restore(&rs, rd.ranges, reply, reply_size);
            if (c < 0) return -1;
            if (c == 0 || rr.eobigsel) break;
            // A tape change reopened the saveset at its part on the new tape, so that part becomes
            // the open segment and reading continues with 0.
            if (gui_curr_tape != tape_before) {
                // The tape change reopened the saveset at its part there.
                open_segment = rs.start_segment;
                next_start = 0;
            } else {
                next_start = start_of(rs.start_segment);
            }
        }
        return 0;
    }

    CpioAnalyser cpio;
    // The analyser gets the consistency mode chosen above and is attached to the read only for
    // cpio data.
    cpio.set_restore(consistency, false);
    cpio.request_trailer();  // used when no saved trailer comes
    if (a.interp == RESTO_INTERP_CPIO) rd.cpio = &cpio;
    // The saved header goes first (the stream's own start, which no item
    // range holds).
    if (hdr) {
        size_t sent = 0;
        int r = send_file(hdr.get(), "header", &sink, watch, rd.dump, &sent, reply, reply_size);
        if (r != 0) return r;
    }
    // One sub-selection path is reused for every batch, and each batch rewrites and then removes
    // the file.
    if (!catalogue_path(a.saveset, ".ssl", path, sizeof path)) return -1;
    // Items of one segment are read in one pass; a new segment starts a new read.
    SelLine item;
    bool have_item = false;
    // Parses the current line into item, with reply set on error.
    auto parse_item = [&] { return kms_sel_parse_line(line, &item, reply, reply_size); };
    // Runs while a line is left or an item read ahead is waiting. That item starts the next batch.
    while (more || have_item) {
        if (!have_item) {
            // A line that is not quoted ends the selection.
            if (line[0] != '"') {
                LogPrintf("vuza_kms_retr_i: Skip sel line [%.200s]", line);
                break;
            }
            if (parse_item() != 0) return -1;
            have_item = true;
        }
        // Mode "w+" empties the file for each batch and allows it to be read back after the rewind
        // below.
        std::unique_ptr<FILE, FileCloser> ssl(fopen(path, "w+e"));
        if (!ssl) {
            LogPrintf("%l0 Cannot open the subsel file %s for write", path);
            cm_set_error(reply, reply_size, "Cannot open the subsel file %s for write", path);
            return -1;
        }
        const uint32_t segment = item.segment;
        char label[KMS_TAPE_LABEL_SIZE];
        cm_copy_field(label, item.label);
        // An item of a compressed backup ("a_b" offsets) is read alone: its
        // compressed range starts at a flush point and is inflated by itself.
        const bool compressed = item.compressed;
        const uint64_t item_start = item.start, item_end = item.end;
        // A batch collects consecutive items with the same segment and label, and a compressed
        // item forms a batch of its own. The first item that breaks the rule stays in item with
        // have_item set.
        do {
            kms_sel_write_subsel(ssl.get(), item);
            have_item = false;
            more = fgets(line, sizeof line, sel.get()) != nullptr;
            if (!more || line[0] != '"') break;
            if (parse_item() != 0) return -1;
            have_item = true;
        } while (!compressed && !item.compressed && item.segment == segment && strcmp(item.label, label) == 0);
        // A sub-selection cut short (a full volume) would restore fewer
        // members than asked for and call it done.
        errno = 0;
        // errno is cleared first, so the message names the real cause when fflush or the stream
        // reports an error.
        if (fflush(ssl.get()) != 0 || ferror(ssl.get())) {
            char text[256];
            const char* why = errno ? plat_strerror(errno, text, sizeof text) : "write failed";
            LogPrintf("%l0 Cannot write the subsel file %s: %s", path, why);
            cm_set_error(reply, reply_size, "Cannot write the subsel file %s: %s", path, why);
            return -1;
        }
        // Rewinding lets the range reader start at the batch's first line.
        rewind(ssl.get());
        // The items' tape must be loaded: a change reopens the saveset at its
        // part there.
        if (!is_ds && a.label[0] && strcmp(label, gc_tape_label) != 0) {
            if (change_tape(label, reply, reply_size) != 0) return -1;
            open_segment = segment;
            rd.medium_known = false;
        } else if (!is_ds && a.label[0]) {
            LogPrintf("%l2 vuza_kms_retr_i: Tape already changed from %s to %s", gc_tape_label, label);
        }
        RestoreRanges rr;
        KmsGunzip item_gz;
        if (compressed) {
            // Compressed offsets count from the start of the stream; the
            // segment's own start comes from the segment file.
            uint64_t base = 0;
            // The base is the offset of the batch's segment from the segment file, with the last
            // matching line winning. With no match the base stays 0.
            for (const SegmentLine& l : rs.lines)
                if (l.segment == segment && strcmp(l.label, label) == 0) base = l.offset;
            if (item_start < base) {
                cm_set_error(reply, reply_size, "Error: invalid line detected: offset1 [%llu] invalid",
                             static_cast<unsigned long long>(item_start));
                return -1;
            }
            // For example, an item from 10000 to 12000 in a segment at base 8000 is read from 2000
            // to 4000.
            rr.file_offset_1 = item_start - base;
            rr.file_offset_2 = item_end - base;
            if (item_gz.open(reply, reply_size, true) != 0) return -1;
            rd.gunzip = &item_gz;
        } else {
            rr.subsel = ssl.get();
            // An uncompressed batch takes its first range from the sub-selection file, and the
            // result must be 1.
            if (restore_next_subsel_range(&rr) != 1) {
                cm_set_error(reply, reply_size, "Invalid sub-selection line");
                return -1;
            }
            rd.gunzip = nullptr;
        }
        rd.ranges = &rr;
        rd.segment_blocks = 0;
        // A data store reads from 0. A tape reads from the open segment or names the batch's
        // segment, in which case the medium position is not assumed.
        rd.start_segment = is_ds ? 0 : start_of(segment);
        if (rd.start_segment != 0) rd.medium_known = false;
        LogPrintf("%l4 Calling read_data_from_KMS with i_start_segment %d, l_number_of_blocks %ld",
                  static_cast<int>(rd.start_segment), 0L);
        int r = read_data_from_KMS(&rd, &sink, watch, reply, reply_size);
        rd.gunzip = nullptr;
        LogPrintf("%l5 Returned from read_data_from_KMS with iRet = %d %s", r, r ? reply : "");
        if (r == 0)
            LogPrintf("%l4 vuza_kms_retr_i: Memorize low %llu, high %llu (blocks of segment %u)",
                      static_cast<unsigned long long>(rd.stream_pos),
                      static_cast<unsigned long long>(rd.medium_block * (om.BlockSize - BL_OFF)), segment);
        // The file is closed and removed before the result is checked, so an error return leaves
        // no sub-selection file behind.
        ssl.reset();
        unlink(path);
        if (r != 0) return r;
        // After naming another segment, the medium stands in that segment, so later batches there
        // continue with 0.
        if (rd.start_segment != 0) open_segment = segment;  // the read moved the medium there
        // A read-ahead line that is not an item ends the selection after this batch.
        if (more && line[0] != '"' && !have_item) break;
    }
    if (rd.cpio) {
        // A last member cut short leaves bytes in the analyser's carry buffer.
        std::vector<unsigned char> tail(CPIO_OUT_SLACK + 64 * 1024);
        size_t tn = tail.size();
        char detail[512] = "";
        // The bytes are delivered first, so a failure of the analyser still sends what was held.
        const int st = cpio.finish(tail.data(), &tn, detail, sizeof detail);
        if (tn > 0) {
            int r = sink.write(watch, reinterpret_cast<const char*>(tail.data()), tn, reply, reply_size);
            if (r != 0) return r;
            if (rd.dump) fwrite(tail.data(), 1, tn, rd.dump);
        }
        // A lost synchronisation fails the RETR only when the analyser has stopped.
        if (st != 0 && cpio.stopped()) {
            cm_set_error(reply, reply_size, "Data Synchronization lost - Restore terminating");
            LogPrintf("%l0 vuza_kms_retr_i: %s %s", reply, detail);
            return -1;
        }
    }

    // The trailer: the saved one; else the one saved for the last item;
    // else the one the analyser generated (also when the saved file is
    // empty: a backup whose stream had no trailer block to save).
    size_t trailer_sent = 0;
    // Only one trailer source is used. The saveset's saved trailer comes first, then the one saved
    // for the last restored item.
    if (trl) {
        int r = send_file(trl.get(), "trailer", &sink, watch, rd.dump, &trailer_sent, reply, reply_size);
        if (r != 0) return r;
    } else if (rd.cpio && cpio.last_name()[0]) {
        std::unique_ptr<FILE, FileCloser> item_trl(open_item_trailer(nullptr, cpio.last_name()));
        if (item_trl) {
            int r = send_file(item_trl.get(), "trailer", &sink, watch, rd.dump, &trailer_sent, reply, reply_size);
            if (r != 0) return r;
        }
    }
    // The generated trailer is sent only when no saved trailer sent any bytes and the analyser
    // reports trailer state 2.
    if (trailer_sent == 0 && rd.cpio && cpio.trailer_state() == 2) {
        size_t tn = 0;
        const uint8_t* t = cpio.generated_trailer(&tn);
        LogPrintf("%l5 Writing generated trailer %d %d", static_cast<int>(tn), 0);
        int r = sink.write(watch, reinterpret_cast<const char*>(t), tn, reply, reply_size);
        if (r != 0) return r;
        if (rd.dump) fwrite(t, 1, tn, rd.dump);
    }
    return 0;
}
