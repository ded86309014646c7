// LIST with a saveset argument: the list file of a saveset rebuilt from the
// medium. The saveset is read back through the block reader in its listing
// mode; the analyser of the saveset's format writes the list lines as during
// the backup, and the segment changes the reads show go to the segment file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "analysers/cpio.h"
#include "analysers/mtf.h"
#include "analysers/sidf.h"
#include "common/bounded.h"
#include "common/config.h"
#include "common/decstr.h"
#include "common/log.h"
#include "media/catalogue.h"
#include "media/listing.h"
#include "media/media.h"
#include "media/restore.h"
#include "platform/platform.h"
#include "transfer/engine.h"

namespace {

constexpr const char* kWhere = "vuza_list_saveset";
// Argument texts quoted in a message are cut to this, so a message always
// fits the transfer's 1,024-byte message text.
constexpr int kQuote = 256;

// ------------------------------------------------------------ the form

// One scanf "%[^stop]": at least one character other than stop; moves p.
bool scan_set(const char*& p, char stop) {
    const char* s = p;
    while (*p && *p != stop) ++p;
    return p != s;
}

// One scanf "%d": optional white space, an optional sign, at least one digit.
bool scan_int(const char*& p) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* s = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return p != s;
}

bool scan_char(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ----------------------------------------------------------- the files

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A catalogue file written under a temporary name that replaces the file
// of the backup only when the whole listing succeeded: a read that fails
// half-way leaves the list file the backup wrote as it was.
struct TempFile {
    char path[1400] = "";
    char temp[1450] = "";
    FilePtr f;

    bool open(const char* dir, const char* name, const char* ext) {
        if (cm_snprintf(path, sizeof path, "%s%s.%s", dir, name, ext) >= sizeof path - 1) return false;
        cm_snprintf(temp, sizeof temp, "%s.%d.tmp", path, static_cast<int>(getpid()));
        const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        f.reset(fdopen(fd, "w"));
        if (!f) ::close(fd);
        return f != nullptr;
    }
    // Flushes and syncs; false on a write error (a full disk).
    bool close() {
        if (!f) return false;
        bool ok = fflush(f.get()) == 0 && !ferror(f.get()) && fdatasync(fileno(f.get())) == 0;
        ok = fclose(f.release()) == 0 && ok;
        return ok;
    }
    bool commit() { return rename(temp, path) == 0; }
    ~TempFile() {
        f.reset();
        if (temp[0]) unlink(temp);  // after a commit the name is gone already
    }
};

// The analysers' view of the listing and the block reader's listing sink:
// list lines to the list file, segment changes to the segment file. The
// header and trailer files of the backup stay as they are.
class Listing : public KmsCatalogueIo, public RestoreListing {
public:
    FILE* dat = nullptr;
    int interp = RESTO_INTERP_PLAIN;
    bool is_ds = false;
    // The inflation of a compressed saveset: the flush points it meets
    // give each item's compressed offset. Not owned.
    KmsGunzip* gunzip = nullptr;
    char total[DECSTR_SIZE] = "0";    // stream bytes read so far
    char written[DECSTR_SIZE] = "0";  // bytes of the medium's blocks (= total when not compressed)
    uint32_t seg_blocks = 0;          // blocks of the current segment

    // An item of a compressed saveset: its line with the offset in the
    // stream and in the compressed data ("a_b"), as the backup wrote it.
    // The backup flushed the compressed stream for each item in turn, at
    // the item's start (or, for an item found only in a later piece, where
    // that piece began): the first flush point at or after the item.
    void member(const AnalyserMember& m) override {
        if (!lis) return;
        __int128 at = 0;
        cm_dec_parse(m.stream_offset, &at);
        KmsGunzip::FlushPoint fp;
        char coff[DECSTR_SIZE] = "?";
        if (gunzip && gunzip->flush_point_from(static_cast<uint64_t>(at), &fp))
            cm_dec_add_u64(coff, "0", fp.in);
        else
            LogPrintf("%l0 %s: restore listing: no flush point for the item at %s", kWhere, m.stream_offset);
        fprintf(lis, "\n%s %s %s %d %s_%s", m.name, m.time1, m.time2, static_cast<int>(m.segment), m.offset, coff);
    }

    int block(const unsigned char* data, size_t amount, uint32_t segment, uint32_t tape_id, bool compressed_data, char*,
              size_t) override {
        gz = compressed_data;
        LogPrintf("%l5 After read_data/restore listing Segment Number = %d, gui_curr_segment = %u",
                  static_cast<int>(segment), gui_curr_segment);
        LogPrintf("%l5 After read_data/restore listing Tape ID = %f, gui_curr_tape = %u", static_cast<double>(tape_id),
                  gui_curr_tape);
        if (tape_id == 0 && segment == 0) {
            if (!warned_) {
                LogPrintf("%l0 !!!After read_data/restore listing Segment Number = %d, gui_curr_segment = %u",
                          static_cast<int>(segment), gui_curr_segment);
                LogPrintf("%l0 !!!After read_data/restore listing Tape ID = %f, gui_curr_tape = %u",
                          static_cast<double>(tape_id), gui_curr_tape);
                warned_ = true;
            }
        } else if (!is_ds) {  // a data store has one segment
            LogPrintf("%l4 Restore Listing: Tape ID ui= %u, gui_curr_tape = %u", tape_id, gui_curr_tape);
            const bool tape_changed = tape_id != 0 && tape_id != gui_curr_tape;
            if (segment != gui_curr_segment || tape_changed) note_change(segment, tape_id, tape_changed);
        }
        ++seg_blocks;
        cm_dec_add_u64(written, written, amount);
        if (!gz) stream(data, amount, nullptr, 0);  // else the inflated bytes follow
        return 0;
    }

    int stream(const unsigned char* data, size_t amount, char*, size_t) override {
        analyse(data, amount);
        cm_dec_add_u64(total, total, amount);
        return 0;
    }

    // The end of the listing: the last segment's block count, the item still
    // waiting for its end offset, the totals.
    void finish() {
        LogPrintf("read_data_from_KMS: ending restore listing");
        if (dat) fprintf(dat, ":%u\n", seg_blocks);
        if (!v2 && lis) {
            char delayed[DECSTR_SIZE] = "";
            bool have = false;
            if (interp == RESTO_INTERP_MTF) have = mtf_analyser().take_delayed_offset2(delayed);
            if (interp == RESTO_INTERP_SIDF && sidf_analyser().pending()) {
                cm_strlcpy(delayed, total, sizeof delayed);
                have = true;
            }
            if (have && gz)
                fprintf(lis, " %s_%s", delayed, written);
            else if (have)
                fprintf(lis, " %s", delayed);
        }
        const KmsCatalogueTotals t = kms_catalogue_totals(interp);
        LogPrintf(
            "%l4 Total: %s, Last File Offset: %s, Last Dir Offset: %s, Number of directories %d, Number of files: %d",
            total, t.files_off, t.dirs_off, t.ndirs, t.nfiles);
        if (lis) {
            fprintf(lis, "\nTotal: %s, Last File Offset: %s, Last Dir Offset: %s, ", total, t.files_off, t.dirs_off);
            fprintf(lis, "Number of directories: %d, Number of files: %d\n", t.ndirs, t.nfiles);
        }
    }

private:
    bool warned_ = false;

    void note_change(uint32_t segment, uint32_t tape_id, bool tape_changed) {
        if (tape_changed) {
            // The tape change of the read took the new tape's label.
            LogPrintf("%l4 Tape Label changed to %s", gc_tape_label);
            gui_curr_tape = tape_id;
            if (lis) fprintf(lis, "\nTape ID: %u, Tape Label: %s\n", gui_curr_tape, gc_tape_label);
            LogPrintf("Restore Listing: Following Tape: Tape ID: %u, Tape Label: %s", gui_curr_tape, gc_tape_label);
        }
        if (dat) fprintf(dat, ":%u\n%u:%s:%u:%s", seg_blocks, gui_curr_tape, written, segment, gc_tape_label);
        seg_blocks = 0;
        next_segment(total, segment);
        gui_curr_segment = segment;
    }

    // The analyser of the format over one block at stream offset `total`.
    // A damaged stream is logged and the listing goes on, so that the
    // items before and after the damage are listed.
    void analyse(const unsigned char* data, size_t len) {
        char detail[512] = "", text[512] = "";
        int st = 0;
        if (interp == RESTO_INTERP_MTF) {
            __int128 pos = 0;
            cm_dec_parse(total, &pos);
            LogPrintf("%l6 RL: before mtf_analyze_buffer: %d %d %x", static_cast<int>(len), 0, 0u);
            st = mtf_analyze_buffer(data, len, static_cast<unsigned long long>(pos));
        } else if (interp == RESTO_INTERP_CPIO) {
            LogPrintf("%l6 RL: before cpio_analyze_buffer: %d", static_cast<int>(len));
            st = cpio_analyze_buffer(reinterpret_cast<const char*>(data), len, nullptr, nullptr, detail, sizeof detail);
        } else if (interp == RESTO_INTERP_SIDF) {
            LogPrintf("%l6 RL: before sidf_analyze_buffer: %d", static_cast<int>(len));
            st = sidf_analyze_buffer(reinterpret_cast<const char*>(data), len, nullptr, nullptr, detail, sizeof detail);
        }
        if (st != 0) {
            FormatCPIOErrMsg(st, text, sizeof text);
            LogPrintf("%l0 %s: restore listing: analyser error at offset %s [%s : %s]", kWhere, total, detail, text);
        }
    }
};

}  // namespace

bool IsSavesetSpec(const char* text) {
    if (!text) return false;
    const char* p = text;
    return scan_set(p, '@') && scan_char(p, '@') && scan_set(p, ':') && scan_char(p, ':') && scan_int(p) &&
           scan_char(p, ':') && scan_set(p, ':') && scan_char(p, ':') && scan_set(p, ':') && scan_char(p, ':') &&
           scan_int(p) && scan_char(p, ':') && scan_set(p, ':');
}

int vuza_parse_saveset_arg(const char* arg, SavesetArg* out, char* msg, size_t msg_size) {
    *out = SavesetArg{};
    const std::string_view a(arg ? arg : "", arg ? strnlen(arg, SAVESET_ARG_MAX + 1) : 0);
    std::string_view f[6];
    size_t n = 0, start = 0;
    while (n < 6) {
        const size_t c = a.find(':', start);
        f[n++] = a.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
        if (c == std::string_view::npos) break;
        start = c + 1;
    }
    if (n < 6 || a.size() > SAVESET_ARG_MAX)
        return cm_fail(msg, msg_size, kWhere, "Could not parse saveset names: %.*s", kQuote, a.data());
    const std::string_view name = f[0], offset = f[1], label = f[3], segment = f[4], format = f[5];

    LogPrintf("%s: Parse arguments - Saveset Name = %.*s", kWhere, static_cast<int>(name.size()), name.data());
    if (name.empty() || name.size() >= sizeof out->name || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos)
        return cm_fail(msg, msg_size, kWhere, "Invalid saveset name [%.*s]",
                       static_cast<int>(std::min<size_t>(name.size(), kQuote)), name.data());
    cm_copy_field(out->name, name);

    LogPrintf("%s: Parse arguments - Saveset Offset = %.*s", kWhere, static_cast<int>(offset.size()), offset.data());
    if (!all_digits(offset) || offset.size() >= sizeof out->offset)
        return cm_fail(msg, msg_size, kWhere, "Incorrect saveset offset not number: %.*s",
                       static_cast<int>(std::min<size_t>(offset.size(), kQuote)), offset.data());
    cm_copy_field(out->offset, offset);

    const std::string_view id = label.size() > 6 ? label.substr(label.size() - 6) : label;
    if (!all_digits(id) || label.size() >= sizeof out->label)
        return cm_fail(msg, msg_size, kWhere, "Incorrect Tape Id format: %.*s",
                       static_cast<int>(std::min<size_t>(label.size(), kQuote)), label.data());
    for (char c : id) out->tape_id = out->tape_id * 10 + static_cast<uint32_t>(c - '0');
    cm_copy_field(out->label, label);
    LogPrintf("%s: Parse arguments - Tape Id = %d", kWhere, static_cast<int>(out->tape_id));
    LogPrintf("%s: Parse arguments - TapeLabel = %s", kWhere, out->label);

    uint64_t seg = 0;
    bool seg_ok = all_digits(segment) && segment.size() <= 10;
    for (char c : segment.substr(0, 10)) seg = seg * 10 + static_cast<uint64_t>(c - '0');
    if (!seg_ok || seg > UINT32_MAX)
        return cm_fail(msg, msg_size, kWhere, "Incorrect Start Segment format: %.*s",
                       static_cast<int>(std::min<size_t>(segment.size(), kQuote)), segment.data());
    out->start_segment = static_cast<uint32_t>(seg);
    LogPrintf("%s: Parse arguments - Start Segment = %d", kWhere, static_cast<int>(out->start_segment));

    static const struct {
        const char* word;
        int code;
    } kFormats[] = {{"mtf", RESTO_INTERP_MTF},
                    {"cpio", RESTO_INTERP_CPIO},
                    {"sidf", RESTO_INTERP_SIDF},
                    {"plain", RESTO_INTERP_PLAIN}};
    for (const auto& k : kFormats)
        if (format.size() == std::strlen(k.word) && strncasecmp(format.data(), k.word, format.size()) == 0)
            out->interp = k.code;
    if (out->interp == 0)
        return cm_fail(msg, msg_size, kWhere, "Unknown interpreter [%.*s]",
                       static_cast<int>(std::min<size_t>(format.size(), kQuote)), format.data());
    LogPrintf("%s: Parse arguments - Format = %.*s", kWhere, static_cast<int>(format.size()), format.data());
    return 0;
}

int vuza_list_saveset(VUZA_THREAD_INFO* ti, const char* arg, char* msg, size_t msg_size) {
    msg[0] = '\0';
    SavesetArg want;
    if (vuza_parse_saveset_arg(arg, &want, msg, msg_size) != 0) return -1;
    const bool is_ds = ti->datastore_selected != 0;
    // A device chosen with CWD: the label of the argument is the one the
    // backup wrote. Otherwise the media server names the loaded tape; a data
    // store has no tape to ask about.
    const bool device_selected = gb_kms_logged_in;
    char label[KMS_TAPE_LABEL_SIZE];
    cm_copy_field(label, want.label);
    if (!device_selected && !is_ds) {
        BCK_MESSAGE l{};
        l.Kind = 1;
        kms_call(KmsOp::GetLabel, &l);
        if (Ana_stat(&l, KMS_PH_GET_LABEL, 0) != 0 || l.ReplyCode == KMS_RC_FAILURE) {
            LogPrintf("%l0 %s get_label_from_KMS() failed", kWhere);
            cm_set_error(msg, msg_size, "get_label_from_KMS() failed");
            return -1;
        }
        cm_copy_field(label, std::string_view(l.TapeLabel, strnlen(l.TapeLabel, sizeof l.TapeLabel)));
    }

    gi_eom_error_flag = 0;
    gi_kms_direction = KMS_DIRECTION_RESTORE;
    cm_copy_field(gc_kms_saveset_name, want.name);
    cm_copy_field(gc_tape_label, label);
    BCK_MESSAGE om{};
    om.bIsDS = is_ds ? 1 : 0;
    om.OpenMode = KMS_OPEN_READ;
    om.RetryCounter = static_cast<uint32_t>(ti->kms_retry > 0 ? ti->kms_retry : 0);
    cm_copy_field(om.SavesetName, want.name);
    if (is_ds) {
        kms_prepare_ds_saveset(want.interp, nullptr);
        om.TapeID = want.tape_id;
        cm_copy_field(om.TapeInfo, label);
    } else {
        om.FirstTapeFlag = 1;
        om.FirstTape = want.tape_id;
        om.FirstSegment = want.start_segment;
    }
    if (kms_sw_open_saveset(&om) != 0 || om.ReplyCode == KMS_RC_FAILURE || (is_ds && om.ReplyCode != KMS_RC_OK)) {
        om.ReplyMsg[sizeof om.ReplyMsg - 1] = '\0';
        return cm_fail(msg, msg_size, kWhere, "Open saveset failed: %s", om.ReplyMsg);
    }
    // Closes the saveset on every way out; close() reports its status once.
    struct Closer {
        bool open = true, is_ds = false;
        bool close(char* why, size_t why_size) {
            if (!open) return true;
            open = false;
            BCK_MESSAGE c{};
            c.bIsDS = is_ds ? 1 : 0;
            c.OpenMode = KMS_OPEN_READ;
            if (kms_sw_close_saveset(&c) == 0 && c.ReplyCode != KMS_RC_FAILURE) return true;
            c.ReplyMsg[sizeof c.ReplyMsg - 1] = '\0';
            cm_strlcpy(why, c.ReplyMsg, why_size);
            return false;
        }
        ~Closer() {
            char why[KMS_REPLY_MSG_SIZE];
            if (!close(why, sizeof why)) LogPrintf("%l0 %s: Close saveset failed: %s", kWhere, why);
        }
    } closer;
    closer.is_ds = is_ds;
    gui_kms_block_size = om.BlockSize;
    LogPrintf("%s: Open saveset: blocksize: %d", kWhere, static_cast<int>(om.BlockSize));
    LogPrintf("%s: Open saveset: segment number: %d", kWhere, static_cast<int>(want.start_segment));
    LogPrintf("%s: Open saveset: number of bytes read: %d", kWhere, 0);
    gui_first_tape = is_ds ? want.tape_id : om.FirstTape;
    gui_first_segment = is_ds ? want.start_segment : om.FirstSegment;
    gui_curr_tape = gui_new_tape = want.tape_id;
    gui_curr_segment = want.start_segment;

    char dir[1024] = "", err[512] = "";
    if (!kms_list_directory(dir, sizeof dir))
        return cm_fail(msg, msg_size, kWhere, "failed to read ini: %s", "gv_rw_kmslis not set");
    TempFile lis, dat;
    if (!lis.open(dir, want.name, "lis"))
        return cm_fail(msg, msg_size, kWhere, "open file failed: %s", lis.temp[0] ? lis.temp : lis.path);
    if (!dat.open(dir, want.name, "dat"))
        return cm_fail(msg, msg_size, kWhere, "open file failed: %s", dat.temp[0] ? dat.temp : dat.path);

    Listing listing;
    listing.lis = lis.f.get();
    listing.dat = dat.f.get();
    listing.interp = want.interp;
    listing.is_ds = is_ds;
    listing.v2 = b_is_vuda_set("gv_use_lis_v2");
    listing.seg.current_number = want.start_segment;
    if (device_selected && want.interp == RESTO_INTERP_CPIO)
        fprintf(listing.lis, "\nTape ID: %u, Tape Label: %s\n", want.tape_id, label);
    // The same segment file the backup writes: its first line, then the
    // segment lines "tape:offset:segment:label:blocks".
    fprintf(listing.dat, "SAVESET: %s TAPEID: %u SEGMENT: %u BLOCKSIZE: %d\n", want.name, want.tape_id,
            want.start_segment, static_cast<int>(om.BlockSize));
    fprintf(listing.dat, "%u:%s:%u:%s", want.tape_id, "0", want.start_segment, label);

    // A compressed saveset (the setting on and, as the read sees, a gzip
    // header in the first block) is inflated as a restore inflates it.
    KmsGunzip gunzip;
    if (kms_compress_level() != 0) {
        if (gunzip.open(msg, msg_size) != 0) return -1;
        gunzip.keep_flush_points();
    }
    LogPrintf("read_data_from_KMS: beginning restore listing");
    RestoreRead rd;
    rd.is_ds = is_ds;
    rd.listing = &listing;
    rd.gunzip = kms_compress_level() != 0 ? &gunzip : nullptr;
    listing.gunzip = rd.gunzip;
    kms_catalogue_attach(listing.interp, &listing);
    // The open positions the medium at the saveset's first part.
    rd.start_segment = 0;
    const VuzaWatch watch = vuza_watch_of(ti);
    kms_set_wait_watch(&watch);
    char reply[KMS_REPLY_MSG_SIZE + 128] = "";
    const int r = read_data_from_KMS(&rd, nullptr, watch, reply, sizeof reply);
    kms_set_wait_watch(nullptr);
    if (r == 0) listing.finish();
    kms_catalogue_attach(listing.interp, nullptr);
    LogPrintf("read_data_from_KMS: restore listing: F_list_file closed");
    LogPrintf("read_data_from_KMS: restore listing: F_segment_file closed");
    const bool lis_ok = lis.close(), dat_ok = dat.close();
    LogPrintf("read_data_from_KMS: restore listing ended");
    if (r != 0) {
        LogPrintf("%l0 %s ERROR: failed to read: %s", kWhere, reply);
        cm_set_error(msg, msg_size, "failed to read: %s", reply);
        return r == VUZA_XFER_ABORTED ? r : -1;
    }
    if (!lis_ok || !dat_ok)
        return cm_fail(msg, msg_size, kWhere, "write file failed: %s", lis_ok ? dat.path : lis.path);
    char why[KMS_REPLY_MSG_SIZE] = "";
    if (!closer.close(why, sizeof why)) return cm_fail(msg, msg_size, kWhere, "Close saveset failed: %s", why);

    struct stat st {};
    if (stat(lis.temp, &st) != 0 || st.st_size == 0) return cm_fail(msg, msg_size, kWhere, "lis file empty");
    if (!lis.commit() || !dat.commit()) return cm_fail(msg, msg_size, kWhere, "open file failed: %s", lis.path);
    plat_fsync_parent(lis.path);

    cm_snprintf(msg, msg_size, "LIS file is recreated successfully: %s%s.lis", dir, want.name);
    LogPrintf("%s: %s", kWhere, msg);
    char line[1600];
    const size_t n = cm_snprintf(line, sizeof line, "%s\r\n", msg);
    VuzaPeer peer;
    if (vuza_peer_of(ti, &peer, err, sizeof err) != 0) return cm_fail(msg, msg_size, kWhere, "%s", err);
    RestorePeerSink sink(peer, ti);
    if (sink.write(watch, line, n, err, sizeof err) != 0) return cm_fail(msg, msg_size, kWhere, "%s", err);
    return 0;
}
