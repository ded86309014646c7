// The RETR command on a media-server device: its arguments, the consistency
// setting and where in the saveset's segments a restore starts.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "media/media.h"
#include "media/restore.h"

namespace {

bool is_decimal(std::string_view s) {
    if (s.empty() || s.size() > DECSTR_DIGITS) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A u32 field: digits only, at most 10 of them, not above UINT32_MAX.
bool parse_u32(std::string_view s, uint32_t* out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A decimal offset below 2^63.
bool parse_u64(std::string_view s, uint64_t* out) {
    if (!is_decimal(s)) return false;
    char text[DECSTR_SIZE];
    cm_strlcpy(text, s, sizeof text);
    __int128 v = 0;
    if (!cm_dec_parse(text, &v) || v < 0 || v > static_cast<__int128>(INT64_MAX)) return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

const char* next_token() { return kms_strtok(nullptr, ':'); }

}  // namespace

int kms_retr_parse(const char* args, RetrArgs* out, char* reply, size_t reply_size) {
    *out = RetrArgs{};
    const char* t = kms_strtok(args ? args : "", ':');
    if (!t || !*t || strlen(t) >= sizeof out->saveset) {
        cm_set_error(reply, reply_size, "Invalid saveset name [%.256s]", t ? t : "");
        return -1;
    }
    cm_copy_field(out->saveset, t);
    LogPrintf("vuza_kms_retr_i: Parse arguments - Saveset Name = %s", out->saveset);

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
    if (!opt.empty() && !isalpha(static_cast<unsigned char>(opt[0]))) {
        uint32_t v = 0;
        if (!parse_u32(opt, &v) || v > 31) {
            cm_set_error(reply, reply_size, "Invalid restore options [%.64s]", out->options);
            return -1;
        }
        flag = static_cast<int>(v);
    } else {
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
    if (strlen(label_word) < 6) {
        if (label_word[0] && !parse_u32(label_word, &out->tape_id)) {
            cm_set_error(reply, reply_size, "Invalid tape ID [%s]", label_word);
            return -1;
        }
        LogPrintf("vuza_kms_retr_i: Old format with TapeID [%s] -> uiTapeID %u (label [%s])", label_word, out->tape_id,
                  out->label);
    } else {
        cm_copy_field(out->label, label_word);
        have_label = true;
        const char* last5 = label_word + strlen(label_word) - 5;
        uint32_t id = 0;
        out->tape_id = parse_u32(last5, &id) ? id : 0;
    }
    LogPrintf("vuza_kms_retr_i: Tape ID from kbc:        %d", static_cast<int>(out->tape_id));

    t = next_token();
    if (t && *t && !parse_u32(t, &out->segment)) {
        cm_set_error(reply, reply_size, "Invalid segment number [%.64s]", t);
        return -1;
    }
    LogPrintf("vuza_kms_retr_i: Segment number from kbc: %d", static_cast<int>(out->segment));

    t = next_token();
    if (t) {
        char interp[32];
        cm_copy_field(interp, t);
        for (char* p = interp; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        LogPrintf("c_interp = %s", interp);
        const std::string_view w(interp);
        out->interp = w == "none"    ? RESTO_INTERP_NONE
                      : w == "plain" ? RESTO_INTERP_PLAIN
                      : w == "cpio"  ? RESTO_INTERP_CPIO
                      : w == "sidf"  ? RESTO_INTERP_SIDF
                                     : RESTO_INTERP_MTF;
    }

    t = next_token();
    if (t) {
        LogPrintf("Reserved [%.128s]", t);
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

    out->offset_flag = contains('f') && (cm_dec_cmp(out->offset, "0") != 0 || cm_dec_cmp(out->length, "0") != 0);
    LogPrintf("Restore Options full '%s' with offset '%s' and/or length '%s' -> gi_offset_flag %d", out->options,
              out->offset, out->length, out->offset_flag);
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

// One segment line of a ".dat" file: "tape:offset:segment:label:blocks".
struct SegLine {
    uint32_t tape = 0, segment = 0, blocks = 0;
    uint64_t offset = 0;
    char label[KMS_TAPE_LABEL_SIZE] = "";
};

bool parse_seg_line(char* line, SegLine* s) {
    std::string_view v(line);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    std::string_view f[5];
    for (int i = 0; i < 5; ++i) {
        size_t c = v.find(':');
        if (i < 4 && c == std::string_view::npos) return false;
        f[i] = i < 4 ? v.substr(0, c) : v;
        if (i < 4) v.remove_prefix(c + 1);
    }
    if (f[3].empty() || f[3].size() >= sizeof s->label) return false;
    if (!parse_u32(f[0], &s->tape) || !parse_u64(f[1], &s->offset) || !parse_u32(f[2], &s->segment) ||
        !parse_u32(f[4], &s->blocks))
        return false;
    cm_strlcpy(s->label, f[3], sizeof s->label);
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int calculate_restore(const char* dat_path, const char* offset, const char* length, uint32_t block_size,
                      RestoreStart* out, char* errbuf, size_t errbuf_size) {
    *out = RestoreStart{};
    uint64_t off = 0, len = 0;
    if (!offset || !length || !parse_u64(offset, &off) || !parse_u64(length, &len) || len > INT64_MAX - off) {
        cm_set_error(errbuf, errbuf_size, "Invalid saveset offset [%.64s] or length [%.64s]", offset ? offset : "",
                     length ? length : "");
        return -1;
    }
    if (block_size <= BL_OFF) {
        cm_set_error(errbuf, errbuf_size, "Invalid block size %u", block_size);
        return -1;
    }
    const uint64_t d = block_size - BL_OFF;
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
    if (!fgets(line, sizeof line, f.get()) ||
        sscanf(line, "SAVESET: %255s TAPEID: %u SEGMENT: %u", name, &tape, &seg) != 3) {
        cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: first line", dat_path);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    out->first_tape = out->tape = tape;
    out->first_segment = out->start_segment = seg;
    SegLine cur, next;
    bool have = false, stopped = false;
    int n = 1;
    while (fgets(line, sizeof line, f.get())) {
        ++n;
        LogPrintf("%l5 calculate_restore gc_segm_line = [%s]", line);
        size_t l = strlen(line);
        if (l == 0 || (line[l - 1] != '\n' && !feof(f.get())) || !parse_seg_line(line, &next) ||
            (have && next.offset <= cur.offset) || (!have && next.offset != 0)) {
            cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: line %d", dat_path, n);
            LogPrintf("%l0 %s", errbuf);
            return -1;
        }
        if (have && next.offset > off) {
            LogPrintf("%l5 calculate_restore: reached required offset ci_SavesetOffset %s already in previous line",
                      offset);
            stopped = true;
            break;
        }
        cur = next;
        have = true;
    }
    if (!have) {
        cm_set_error(errbuf, errbuf_size, "Damaged segment file [%s]: no segment line", dat_path);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    // Only the last segment's end is known from the file: an offset past it
    // is refused before the medium is touched.
    if (!stopped && off >= cur.offset + static_cast<uint64_t>(cur.blocks) * d && !(off == 0 && len == 0)) {
        cm_set_error(errbuf, errbuf_size, "Saveset offset %s lies beyond the saveset", offset);
        LogPrintf("%l0 %s", errbuf);
        return -1;
    }
    out->start_segment = cur.segment;
    out->tape = cur.tape;
    cm_copy_field(out->label, cur.label);
    out->segment_offset = cur.offset;
    out->blocks_in_segment = cur.blocks;
    out->file_offset_1 = off - cur.offset;
    out->file_offset_2 = out->file_offset_1 + len;
    out->blocks = len ? out->file_offset_2 / d + 1 : 0;
    if (out->blocks > 0 && stopped && next.offset >= off && next.offset <= off + len) {
        out->blocks_prev_segment = (next.offset - cur.offset) / d;
        LogPrintf("%l4 calculate_restore: segment border will be passed -> set *pl_numblo_prev_segment %ld",
                  static_cast<long>(out->blocks_prev_segment));
    }
    LogPrintf("calculate_restore: start_segment = %d, num_blocks = %ld", static_cast<int>(out->start_segment),
              static_cast<long>(out->blocks));
    return 0;
}

namespace {

std::string_view cut_last_field(std::string_view* rest) {
    while (!rest->empty() && rest->back() == ' ') rest->remove_suffix(1);
    size_t blank = rest->rfind(' ');
    std::string_view f = blank == std::string_view::npos ? *rest : rest->substr(blank + 1);
    *rest = blank == std::string_view::npos ? std::string_view() : rest->substr(0, blank);
    return f;
}

// The end of the escaped name that opens a list line: the index of its
// closing quote, or npos.
size_t closing_quote(std::string_view s) {
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;  // the escaped character (or the first of \ooo, all digits)
            continue;
        }
        if (s[i] == '"') return i;
    }
    return std::string_view::npos;
}

}  // namespace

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
    if (!parse_u64(after_underscore(f2), &out->end)) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: offset2 [%.64s] invalid",
                     std::string(f2.substr(0, 64)).c_str());
        return -1;
    }
    if (!parse_u64(after_underscore(f1), &out->start) || out->start > out->end) {
        cm_set_error(reply, reply_size, "Error: invalid line detected: offset1 [%.64s] invalid",
                     std::string(f1.substr(0, 64)).c_str());
        return -1;
    }
    const size_t q = closing_quote(head);
    if (head.empty() || head[0] != '"' || q == std::string_view::npos || q >= rest.size() ||
        head.size() >= sizeof out->head) {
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
    out->tape_id = label.size() >= 5 && parse_u32(label.substr(label.size() - 5), &id) ? id : 0;
    cm_copy_field(out->head, head);
    return 0;
}

void kms_sel_write_subsel(FILE* ssl, const SelLine& item) {
    fprintf(ssl, "%s %llu %llu\n", item.head, static_cast<unsigned long long>(item.start),
            static_cast<unsigned long long>(item.end));
    LogPrintf("%l5 Written to subsel file: %s", item.head);
}

namespace {

// "<list dir><saveset><ext>"; the saveset name comes from the client, so it
// must be a plain name.
bool catalogue_path(const char* saveset, const char* ext, char* out, size_t size) {
    const std::string_view n(saveset);
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string_view::npos) return false;
    char dir[512];
    vuda('r', "gv_rw_kmslis", dir);
    if (strcmp(dir, "???") == 0) dir[0] = '\0';
    return cm_snprintf(out, size, "%s%s%s", dir, saveset, ext) < size - 1;
}

struct OpenSaveset {
    bool open = false;
    bool is_ds = false;
    ~OpenSaveset() {
        if (!open) return;
        BCK_MESSAGE m{};
        m.bIsDS = is_ds ? 1 : 0;
        kms_sw_close_saveset(&m);
        // The operator side reads the end of the restore here, as after a backup.
        char name[600], value[512] = "READY";
        cm_snprintf(name, sizeof name, "gv_kms_eom_%s", gc_device_name);
        vuda('w', name, value);
    }
};

}  // namespace

int vuza_kms_retr_i(VUZA_THREAD_INFO* rec, const char* args, char* reply, size_t reply_size) {
    LogPrintf("Beginning vuza_kms_retr_i");
    gi_eom_error_flag = 0;
    gi_kms_direction = KMS_DIRECTION_RESTORE;
    RetrArgs a;
    if (kms_retr_parse(args, &a, reply, reply_size) != 0) return -1;
    cm_copy_field(gc_kms_saveset_name, a.saveset);
    gi_folt_flag = a.folt ? 1 : 0;
    const AnalyserRestoreMode consistency = kms_restore_consistency();

    char path[1024];
    std::unique_ptr<FILE, FileCloser> sel, trl;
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
        if (catalogue_path(a.saveset, ".trl", path, sizeof path)) trl.reset(fopen(path, "re"));
        if (!trl) LogPrintf("The optional trailer file does not exist");
    }
    char dat[1024];
    if (!catalogue_path(a.saveset, ".dat", dat, sizeof dat)) {
        cm_set_error(reply, reply_size, "Invalid saveset name [%s]", a.saveset);
        return -1;
    }

    BCK_MESSAGE om{};
    om.bIsDS = 0;
    cm_copy_field(om.SavesetName, a.saveset);
    om.OpenMode = KMS_OPEN_READ;
    if (kms_sw_open_saveset(&om) != 0 || om.ReplyCode == KMS_RC_FAILURE) {
        LogPrintf("%l0 Could not open saveset for read -> EXIT_NOCLOSE");
        cm_set_error(reply, reply_size, "%s", om.ReplyMsg);
        return -1;
    }
    OpenSaveset guard;
    guard.open = true;
    gui_kms_block_size = om.BlockSize;
    LogPrintf("Opened saveset for read with blocksize %d", static_cast<int>(om.BlockSize));
    const uint32_t open_segment = om.FirstSegment;
    // A tape change at end of media reopens the saveset from its first part.
    gui_first_tape = om.FirstTape;
    gui_first_segment = om.FirstSegment;
    gui_curr_tape = om.FirstTape;

    RestoreStart rs;
    const bool whole = cm_dec_cmp(a.offset, "0") == 0 && cm_dec_cmp(a.length, "0") == 0;
    char err[512] = "";
    if (calculate_restore(dat, a.offset, a.length, om.BlockSize, &rs, err, sizeof err) != 0) {
        if (!whole || sel) {
            cm_set_error(reply, reply_size, "%s", err);
            return -1;
        }
        rs = RestoreStart{};  // a whole saveset needs no catalogue
        rs.start_segment = rs.first_segment = open_segment;
    }

    char what[512];
    size_t n = cm_snprintf(what, sizeof what, "SAVESET:%s TAPE:%d SEGMENT:%d", a.saveset,
                           static_cast<int>(om.FirstTape), static_cast<int>(om.FirstSegment));
    if (cm_dec_cmp(a.offset, "0") != 0) n += cm_snprintf(what + n, sizeof what - n, " OFFSET:%s", a.offset);
    if (cm_dec_cmp(a.length, "0") != 0) cm_snprintf(what + n, sizeof what - n, " SIZE:%s", a.length);
    if (vuza_send_150(rec, what, reply, reply_size) != 0) return -1;

    VuzaPeer peer;
    if (vuza_peer_of(rec, &peer, reply, reply_size) != 0) return -1;
    RestorePeerSink sink(peer, rec);
    const VuzaWatch watch = vuza_watch_of(rec);
    char ignore[32];
    vuda('r', "gv_restore_ignore_equal_blocks", ignore);

    RestoreRead rd;
    rd.ignore_equal_blocks = strcmp(ignore, "???") != 0;
    // The open positions the medium at the saveset's first segment: reading
    // from there may rewind and skip; another segment is read from its start.
    auto start_of = [&](uint32_t segment) { return segment == open_segment ? 0u : segment; };

    if (!sel) {
        RestoreRanges rr;
        if (!whole) {
            rr.file_offset_1 = rs.file_offset_1;
            rr.file_offset_2 = cm_dec_cmp(a.length, "0") == 0 ? RESTORE_TO_END : rs.file_offset_2;
            rd.ranges = &rr;
        }
        rd.start_segment = start_of(rs.start_segment);
        return read_data_from_KMS(&rd, &sink, watch, reply, reply_size);
    }

    CpioAnalyser cpio;
    cpio.set_restore(consistency, false);
    cpio.request_trailer();  // used when no saved trailer comes
    if (a.interp == RESTO_INTERP_CPIO) rd.cpio = &cpio;
    char line[4200];
    for (int i = 0; i < 2 && fgets(line, sizeof line, sel.get()); ++i)
        LogPrintf(i == 0 ? "The first sel line is: %s" : "The second sel line is: %s", line);
    if (!catalogue_path(a.saveset, ".ssl", path, sizeof path)) return -1;
    // Items of one segment are read in one pass; a new segment starts a new read.
    bool more = fgets(line, sizeof line, sel.get()) != nullptr;
    SelLine item;
    bool have_item = false;
    while (more || have_item) {
        if (!have_item) {
            if (line[0] != '"') {
                LogPrintf("vuza_kms_retr_i: Skip sel line [%.200s]", line);
                break;
            }
            if (kms_sel_parse_line(line, &item, reply, reply_size) != 0) return -1;
            have_item = true;
        }
        std::unique_ptr<FILE, FileCloser> ssl(fopen(path, "w+e"));
        if (!ssl) {
            cm_set_error(reply, reply_size, "Cannot open the subsel file %s for write", path);
            return -1;
        }
        const uint32_t segment = item.segment;
        do {
            kms_sel_write_subsel(ssl.get(), item);
            have_item = false;
            more = fgets(line, sizeof line, sel.get()) != nullptr;
            if (!more || line[0] != '"') break;
            if (kms_sel_parse_line(line, &item, reply, reply_size) != 0) return -1;
            have_item = true;
        } while (item.segment == segment);
        fflush(ssl.get());
        rewind(ssl.get());
        RestoreRanges rr;
        rr.subsel = ssl.get();
        if (restore_next_subsel_range(&rr) != 1) {
            cm_set_error(reply, reply_size, "Invalid sub-selection line");
            return -1;
        }
        rd.ranges = &rr;
        rd.start_segment = start_of(segment);
        LogPrintf("%l4 Calling read_data_from_KMS with i_start_segment %d, l_number_of_blocks %ld",
                  static_cast<int>(rd.start_segment), 0L);
        int r = read_data_from_KMS(&rd, &sink, watch, reply, reply_size);
        ssl.reset();
        unlink(path);
        if (r != 0) return r;
        if (more && line[0] != '"' && !have_item) break;
    }

    // The trailer: the saved one, or the one the analyser generated (also
    // when the saved file is empty: a backup whose stream had no trailer
    // block to save).
    size_t trailer_sent = 0;
    if (trl) {
        char buf[512];
        for (size_t got; (got = fread(buf, 1, sizeof buf, trl.get())) > 0;) {
            LogPrintf("%l5 Writing trailer %d %d", static_cast<int>(got), static_cast<int>(trailer_sent));
            int r = sink.write(watch, buf, got, reply, reply_size);
            if (r != 0) return r;
            trailer_sent += got;
        }
    }
    if (trailer_sent == 0 && rd.cpio && cpio.trailer_state() == 2) {
        size_t tn = 0;
        const uint8_t* t = cpio.generated_trailer(&tn);
        LogPrintf("%l5 Writing generated trailer %d %d", static_cast<int>(tn), 0);
        int r = sink.write(watch, reinterpret_cast<const char*>(t), tn, reply, reply_size);
        if (r != 0) return r;
    }
    return 0;
}
