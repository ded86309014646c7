// Backup to the media server: the STOR of a media-server device. Arguments,
// the open (on the library or through the data-store switch), the catalogue
// files of a later selective restore, the write loop that turns the client's
// data into media-server blocks (padding, checksum, analysers, end of media
// and tape changes, optional gzip compression), the close, the summary line
// and the tape trailer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "analysers/cpio.h"
#include "analysers/mtf.h"
#include "analysers/sidf.h"
#include "common/bounded.h"
#include "common/checksum.h"
#include "common/config.h"
#include "common/decstr.h"
#include "common/log.h"
#include "datastore/datastore.h"
#include "media/catalogue.h"
#include "media/kms_gzip.h"
#include "media/media.h"
#include "platform/platform.h"
#include "transfer/dataconn.h"
#include "transfer/engine.h"

namespace {

constexpr uint32_t kDataStoreBlock = 65536;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int interp_code(std::string_view word) {
    for (int c = 0; c <= 4; ++c)
        if (word == kms_interp_name(c)) return c;
    return -1;
}

void eom_var(char* out, size_t size) { cm_snprintf(out, size, "gv_kms_eom_%s", gc_device_name); }
void lbl_var(char* out, size_t size) { cm_snprintf(out, size, "gv_kms_lbl_%s", gc_device_name); }

void write_label_var() {
    char name[600];
    lbl_var(name, sizeof name);
    kms_write_vuda(name, gc_tape_label);
    LogPrintf("%l5 vuza_kms_stor_i: WR %s VN %s VV %s", "label", name, gc_tape_label);
}

// A 'plain' mode switch read as the abort mode of an analyser.
bool abort_mode(const char* var, const char* kind) {
    const char* v = read_vuda(var);
    if (v[0] == '?' || std::strcmp(v, "0") == 0) {
        LogPrintf("%s stream process mode 'ignore': (%s set to [%s])", kind, var, v);
        return false;
    }
    LogPrintf("%s stream process mode 'abort after error' due to %s set to [%s]", kind, var, v);
    return true;
}

// The catalogue files of one STOR (owned here; the shared part writes
// through its pointers) and the analysers' view of the segments.
class Catalogue : public KmsCatalogueIo {
public:
    FilePtr lis_file, hdr_file, trl_file, dat, dump;
    std::vector<AnalyserMember> members;  // compressed: found in the block just analysed

    void member(const AnalyserMember& m) override { members.push_back(m); }
    void dump_block(const void* data, size_t length) override {
        if (dump) fwrite(data, 1, length, dump.get());
    }

    // Pushes what the files buffer to the volume; false with the reason when
    // a write failed (a full catalogue volume): a backup must not claim a
    // catalogue that lost lines. `close` closes them too.
    bool settle(bool close, char* why, size_t why_size) {
        static const struct {
            FilePtr Catalogue::*file;
            const char* what;
        } kFiles[] = {{&Catalogue::lis_file, "List"},
                      {&Catalogue::hdr_file, "Head"},
                      {&Catalogue::trl_file, "Trail"},
                      {&Catalogue::dat, "Segment"}};
        bool ok = true;
        for (const auto& k : kFiles) {
            FilePtr& f = this->*k.file;
            if (!f) continue;
            errno = 0;
            bool good = std::fflush(f.get()) == 0 && !std::ferror(f.get());
            int e = errno;
            if (close) {
                if (std::fclose(f.release()) != 0 && good) {
                    good = false;
                    e = errno;
                }
            }
            if (!good && ok) {
                char text[256];
                cm_snprintf(why, why_size, "Write Error - Cannot Write the %s file: %s", k.what,
                            e ? plat_strerror(e, text, sizeof text) : "write failed");
                LogPrintf("%l0 vuza_kms_stor_i: %s", why);
                ok = false;
            }
        }
        if (close) lis = hdr = trl = nullptr;
        return ok;
    }
};

// Everything the write loop keeps between blocks.
struct StorRun {
    VUZA_THREAD_INFO* ti = nullptr;
    int interp = 0;
    bool is_ds = false;
    bool padding = true;
    bool abort_mtf = false;
    bool abort_cpio = false;
    uint32_t block_size = 0;  // full media-server block, BL_OFF included
    Catalogue cat;
    char total[DECSTR_SIZE] = "0";    // data bytes of the blocks written (compressed: of the stream read)
    char written[DECSTR_SIZE] = "0";  // data bytes in media-server blocks (= total when not compressed)
    uint32_t seg_blocks = 0;          // blocks of the current segment
    uint32_t prev_segment = 0;
    uint64_t bytes_in = 0;
    char reply[KMS_REPLY_MSG_SIZE + 64] = "";
};

// Records a change of segment or tape that a write reply shows.
void note_segment_change(StorRun& r, const BCK_MESSAGE& m) {
    const uint32_t tape = static_cast<uint32_t>(m.TapeID);
    const bool tape_changed = tape != 0 && tape != gui_curr_tape;
    if (m.Segment == gui_curr_segment && !tape_changed) return;
    if (tape_changed) {
        char name[600];
        lbl_var(name, sizeof name);
        const char* label = read_vuda(name);
        LogPrintf("Read new label again: %s:%s", name, label);
        if (label[0] == '?') {
            LogPrintf("%l0 Tape Label Global Variable Missing!!!");
        } else {
            cm_copy_field(gc_tape_label, label);
        }
        gui_curr_tape = tape;
        if (r.cat.lis) fprintf(r.cat.lis, "\nTape ID: %u, Tape Label: %s\n", gui_curr_tape, gc_tape_label);
    }
    if (r.cat.dat) {
        fprintf(r.cat.dat.get(), ":%u\n%u:%s:%u:%s", r.seg_blocks, gui_curr_tape, r.written, m.Segment, gc_tape_label);
        fflush(r.cat.dat.get());
    }
    r.seg_blocks = 0;
    r.prev_segment = gui_curr_segment;
    r.cat.next_segment(r.total, m.Segment);
    gui_curr_segment = m.Segment;
}

// Writes one block (BL_OFF area first, `data_len` data bytes behind it) and
// handles its reply: end of media and the tape change, segment changes, the
// repeat of the block after a faulty change. 0, or -1 with the reply text.
int send_block(StorRun& r, unsigned char* block, uint32_t data_len) {
    LogPrintf("%l4 sending %d data to KMS......", static_cast<int>(data_len));
    auto write_once = [&](BCK_MESSAGE* reply) {
        BCK_MESSAGE m{};
        m.Buffer = block;
        if (r.is_ds) {
            m.bIsDS = 1;
            m.DataLength = data_len;  // the saveset bytes behind BL_OFF
        }
        kms_sw_write_block(&m);
        if (r.is_ds) {
            *reply = m;
            return;
        }
        *reply = BCK_MESSAGE{};
        kms_sw_get_back_message(reply);
    };
    BCK_MESSAGE rep;
    write_once(&rep);
    LogPrintf("%l5 write_data_to_KMS: After get_back_message Segment Number = %d, gui_curr_segment = %u",
              static_cast<int>(rep.Segment), gui_curr_segment);
    LogPrintf("%l5 write_data_to_KMS: After get_back_message Tape ID = %f, gui_curr_tape = %u", rep.TapeID,
              gui_curr_tape);
    if (rep.ReplyCode == KMS_RC_EOM) {
        LogPrintf("write_data_to_KMS: EOM responcible process - start EOM process");
        r.ti->eom_responsible = 1;
    }
    if (rep.ReplyCode == KMS_RC_OK) {
        if (r.ti->eom_responsible) {
            LogPrintf("write_data_to_KMS: EOM responcible process - finish EOM process");
            r.ti->eom_responsible = 0;
        }
        LogPrintf("%l5 write_data_to_KMS: OK after write_data: (%s-%d)", rep.ReplyMsg, static_cast<int>(rep.ReplyCode));
        if (!r.is_ds) note_segment_change(r, rep);  // a data store has one segment
    } else {
        const bool on_full_tape = rep.ReplyCode == KMS_RC_EOM;
        int ana = Ana_stat(&rep, KMS_PH_WRITE_BLOCK, 0);
        if (ana == 0 && gi_eom_error_flag) {
            write_once(&rep);
            LogPrintf(
                "%l2 write_data_to_KMS: EOM_ERROR - repeat last Block: After get_back_message Segment Number = %d, "
                "gui_curr_segment = %u",
                static_cast<int>(rep.Segment), gui_curr_segment);
            LogPrintf(
                "%l2 write_data_to_KMS: EOM_ERROR - repeat last Block: After get_back_message Tape ID = %f, "
                "gui_curr_tape = %u",
                rep.TapeID, gui_curr_tape);
            if (rep.ReplyCode == KMS_RC_OK) {
                note_segment_change(r, rep);
            } else {
                ana = -1;
            }
        }
        if (ana != 0) {
            cm_strlcpy(r.reply, std::string_view(rep.ReplyMsg, strnlen(rep.ReplyMsg, sizeof rep.ReplyMsg)),
                       sizeof r.reply);
            LogPrintf("%l0 write_data_to_KMS: ERROR after write_data: (%s-%d)", rep.ReplyMsg,
                      static_cast<int>(rep.ReplyCode));
            // A block answered with end of media is on the full tape: the
            // segment file counts it, so it tells where the backup stopped.
            if (on_full_tape) ++r.seg_blocks;
            return -1;
        }
    }
    ++r.seg_blocks;
    cm_dec_add_u64(r.written, r.written, data_len);
    return 0;
}

// Runs the analyser of the interpreter over `len` bytes at stream offset
// r.total. 0, or -1 with the reply when an error ends the backup.
int analyse(StorRun& r, const unsigned char* data, size_t len) {
    char detail[512] = "", text[512] = "";
    if (r.interp == 1) {
        __int128 pos = 0;
        cm_dec_parse(r.total, &pos);
        LogPrintf("%l6 before mtf_analyze_buffer: %d", static_cast<int>(len));
        const int st = mtf_analyze_buffer(data, len, static_cast<unsigned long long>(pos));
        LogPrintf("%l6 after mtf_analyze_buffer: %d", st);
        if (st != 0) {
            FormatCPIOErrMsg(st, text, sizeof text);
            cm_snprintf(r.reply, sizeof r.reply, "MTF analyze error [%s]", text);
            LogPrintf("%l0 write_data_to_KMS (mtf_analyze_buffer error)(%s)", text);
            if (r.abort_mtf) {
                LogPrintf(
                    "Break due to MTF stream process mode 'abort after error' - gv_abort_after_MTF_stream_problem set "
                    "to [%s]",
                    read_vuda("gv_abort_after_MTF_stream_problem"));
                return -1;
            }
            r.reply[0] = '\0';
        }
    } else if (r.interp == 2) {
        LogPrintf("%l6 before cpio_analyze_buffer: %d", static_cast<int>(len));
        const int st =
            cpio_analyze_buffer(reinterpret_cast<const char*>(data), len, nullptr, nullptr, detail, sizeof detail);
        LogPrintf("%l6 after cpio_analyze_buffer: %d", st);
        if (st != 0) {
            FormatCPIOErrMsg(st, text, sizeof text);
            cm_snprintf(r.reply, sizeof r.reply, "CPIO analyze error [%s : %s]", detail, text);
            LogPrintf("%l0 write_data_to_KMS (cpio_analyze_buffer error)(%s : %s)", detail, text);
            if (r.abort_cpio) {
                LogPrintf(
                    "Break due to CPIO stream process mode 'abort after error' - gv_abort_after_CPIO_stream_problem "
                    "set to [%s]",
                    read_vuda("gv_abort_after_CPIO_stream_problem"));
                return -1;
            }
            r.reply[0] = '\0';
        }
    } else if (r.interp == 3) {
        LogPrintf("%l6 before sidf_analyze_buffer: %d", static_cast<int>(len));
        const int st = sidf_analyze_buffer(reinterpret_cast<const char*>(data), len, nullptr, nullptr, nullptr, 0);
        LogPrintf("%l6 after sidf_analyze_buffer: %d", st);
    }
    return 0;
}

// The sink of the receive loop: every whole block of data becomes one
// media-server block; the short last block is padded (or not); the end of
// an exact multiple adds one block of fill bytes when padding.
//
// The media-server writes (with the analysis, compression and any tape
// change) run on a thread of the sink while the receive loop reads the next
// blocks: write() waits until the thread is done with the blocks before,
// copies the new ones into the thread's buffer and returns. The loop's own
// overlapped receive does not fit here: its blocks are not media blocks,
// and it ends its writer by joining it, which a tape change waiting for the
// operator would hold for good.
class KmsBlockSink : public VuzaSink {
public:
    KmsBlockSink(StorRun& r, int level) : r_(r), level_(level) {}
    ~KmsBlockSink() override { stop(); }
    KmsBlockSink(const KmsBlockSink&) = delete;
    KmsBlockSink& operator=(const KmsBlockSink&) = delete;

    // Buffers, the gzip stream and the thread. 0, or -1 with the reason
    // (a thread that cannot start leaves the writes in the caller's thread).
    int start(char* errbuf, size_t errbuf_size) {
        in_ = vuza_alloc_block(KMS_MAX_BLOCK_SIZE);
        for (VuzaBlock& b : jobs_) b = vuza_alloc_block(KMS_MAX_BLOCK_SIZE);
        out_ = vuza_alloc_block(KMS_MAX_BLOCK_SIZE);
        if (!in_ || !jobs_[0] || !jobs_[1] || !out_) {
            cm_strlcpy(errbuf, "Out of memory for the block buffers", errbuf_size);
            return -1;
        }
        if (level_ && gz_.open(level_, errbuf, errbuf_size) != 0) return -1;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            LogPrintf("%l2 write_data_to_KMS: no writer thread (%s): blocks are written in turn", e.what());
        }
        return 0;
    }

    // The data socket, shut for reading when a block fails, so that a
    // receive waiting for a client that sends nothing more ends at once (the
    // loop then finishes and reports the failure). Before the first write.
    void wake_on_failure(int socket_fd) { wake_fd_ = socket_fd; }

    // Where the loop receives into, and how much at a time: the data of
    // blocks_per_job() blocks, or a piece of the plain stream in compressed
    // mode.
    char* receive_buffer() { return in_.get(); }
    size_t receive_size() const { return level_ ? KMS_MAX_BLOCK_SIZE : blocks_per_job() * data_size(); }

    int write(const VuzaWatch&, const char* p, size_t len, char* errbuf, size_t errbuf_size) override {
        last_byte_ = static_cast<unsigned char>(p[len - 1]);
        r_.bytes_in += len;
        if (wait_free() != 0) return fail(errbuf, errbuf_size);
        Job j{len, 0, fill_};
        if (level_) {
            std::memcpy(job(j.slot), p, len);
        } else {
            // Each block's data behind its BL_OFF area; only the stream's end
            // leaves the last one short.
            const size_t ds = data_size();
            size_t off = 0;
            unsigned char* block = job(j.slot);
            for (; len - off > ds; off += ds, block += r_.block_size) std::memcpy(block + BL_OFF, p + off, ds);
            const uint32_t rest = static_cast<uint32_t>(len - off);
            std::memcpy(block + BL_OFF, p + off, rest);
            j.last_send = rest;
            if (rest < ds) {
                j.last_send = pad(block, rest);
                ended_short_ = true;
            }
        }
        post(j);
        LogPrintf("%l4 Retrieving next block of data from client...");
        return 0;
    }

    int finish(char* errbuf, size_t errbuf_size) override {
        // The thread is idle from here on: the rest runs in this thread.
        if (wait_idle() != 0) return fail(errbuf, errbuf_size);
        if (level_) return final_compressed(errbuf, errbuf_size);
        if (!ended_short_ && r_.padding) {
            // An exact multiple of the data size: the end shows as one block of fill bytes.
            const uint32_t n = pad(job(fill_), 0);
            if (send_block(r_, job(fill_), n) != 0) return fail(errbuf, errbuf_size);
        }
        return 0;
    }

    // Ends the thread. A block still being written is finished first; a
    // tape change it waits in is ended at its next look at the operator.
    void stop() {
        if (!thread_.joinable()) return;
        bool waiting;
        {
            std::lock_guard<std::mutex> lock(m_);
            cancel_ = true;
            waiting = pending_ > 0;
            to_writer_.notify_one();
        }
        if (waiting) kms_stop_operator_wait(true);
        thread_.join();
        if (waiting) kms_stop_operator_wait(false);
    }

private:
    struct Job {
        size_t len = 0;          // stream bytes in the job buffer
        uint32_t last_send = 0;  // uncompressed: the last block's data length, padding included
        int slot = 0;            // the job buffer
    };

    // Blocks handed to the thread at a time: a hand-over costs two thread
    // switches, which small blocks must not pay one by one.
    size_t blocks_per_job() const { return std::max<size_t>(1, KMS_MAX_BLOCK_SIZE / r_.block_size); }

    uint32_t data_size() const { return r_.block_size - static_cast<uint32_t>(BL_OFF); }
    unsigned char* job(int slot) { return reinterpret_cast<unsigned char*>(jobs_[slot].get()); }
    unsigned char* out() { return reinterpret_cast<unsigned char*>(out_.get()); }

    // The work on one block, in the writer thread: 0, or -1 with r_.reply.
    int process(const Job& j) {
        if (level_) return compress_piece(job(j.slot), j.len);
        const size_t ds = data_size();
        unsigned char* block = job(j.slot);
        for (size_t off = 0; off < j.len; off += ds, block += r_.block_size) {
            const uint32_t n = static_cast<uint32_t>(std::min(ds, j.len - off));
            if (send_block(r_, block, off + n < j.len ? n : j.last_send) != 0) return -1;
            if (analyse(r_, block + BL_OFF, n) != 0) return -1;
            cm_dec_add_u64(r_.total, r_.total, n);
        }
        return 0;
    }

    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            to_writer_.wait(lock, [this] { return pending_ > 0 || cancel_; });
            if (cancel_) {  // the transfer has failed: blocks not yet begun are dropped
                pending_ = 0;
                return;
            }
            const Job j = queued_[head_];
            lock.unlock();
            const int rc = process(j);
            lock.lock();
            --pending_;
            head_ ^= 1;
            failed_ = rc != 0;
            to_receiver_.notify_one();
            if (failed_) {
                if (wake_fd_ >= 0) shutdown(wake_fd_, SHUT_RD);
                return;
            }
        }
    }

    void post(const Job& j) {
        if (!thread_.joinable()) {
            failed_ = process(j) != 0;
            return;
        }
        std::lock_guard<std::mutex> lock(m_);
        queued_[fill_] = j;
        ++pending_;
        fill_ ^= 1;
        to_writer_.notify_one();
    }

    // Waits until a job buffer is free: the receiver fills one while the
    // thread works on the other. 0, or -1 when a block failed.
    int wait_free() {
        std::unique_lock<std::mutex> lock(m_);
        to_receiver_.wait(lock, [this] { return pending_ < 2 || failed_; });
        return failed_ ? -1 : 0;
    }

    // Waits until the thread is done with every job. 0, or -1 when a block
    // failed.
    int wait_idle() {
        std::unique_lock<std::mutex> lock(m_);
        to_receiver_.wait(lock, [this] { return pending_ == 0 || failed_; });
        return failed_ ? -1 : 0;
    }

    // Fills the data part from `used` up to the full size when padding;
    // returns the data length to send.
    uint32_t pad(unsigned char* block, uint32_t used) {
        if (!r_.padding) {
            LogPrintf("%l3 write_data_to_KMS: without block alignment!");
            return used;
        }
        const int fill = last_byte_ == 0 ? 0xFF : 0x00;
        LogPrintf("%l3 write_data_to_KMS: EOF: fill out buffer %d up to %d with char 0x%x", static_cast<int>(used),
                  static_cast<int>(data_size()), fill);
        std::memset(block + BL_OFF + used, fill, data_size() - used);
        return data_size();
    }

    int fail(char* errbuf, size_t errbuf_size) {
        cm_strlcpy(errbuf, r_.reply, errbuf_size);
        media_failed_ = true;
        return -1;
    }

public:
    // Whether the sink (media write, analysis, compression, tape change)
    // failed, as opposed to the source it is fed from. After the loop.
    bool media_failed() const { return media_failed_; }

private:
    // Compressed mode: analyse first (to know where items start), then
    // compress with a flush at each item so its compressed offset is known;
    // every filled output block goes to the media server.
    int compress_piece(const unsigned char* data, size_t len) {
        size_t done = 0;
        r_.cat.members.clear();
        if (analyse(r_, data, len) != 0) return -1;
        for (const AnalyserMember& m : r_.cat.members) {
            char rel[DECSTR_SIZE];
            cm_dec_sub(rel, m.stream_offset, r_.total);
            __int128 at = 0;
            cm_dec_parse(rel, &at);
            if (at > static_cast<__int128>(done) && at <= static_cast<__int128>(len)) {
                if (deflate_piece(data + done, static_cast<size_t>(at) - done) != 0) return -1;
                done = static_cast<size_t>(at);
            }
            LogPrintf("%l4 flushing buffer for retrieve compressed block offset of item...");
            if (gz_.flush_point(r_.reply, sizeof r_.reply) != 0 || drain() != 0) return -1;
            char coff[DECSTR_SIZE];
            cm_dec_add_u64(coff, "0", gz_.total_out());
            if (r_.cat.lis)
                fprintf(r_.cat.lis, "\n%s %s %s %d %s_%s", m.name, m.time1, m.time2, static_cast<int>(m.segment),
                        m.offset, coff);
        }
        if (deflate_piece(data + done, len - done) != 0) return -1;
        cm_dec_add_u64(r_.total, r_.total, len);
        return 0;
    }

    int final_compressed(char* errbuf, size_t errbuf_size) {
        LogPrintf("%l4 Final flushing of outbuffer bcs EOF...");
        if (gz_.finish(r_.reply, sizeof r_.reply) != 0 || drain() != 0) return fail(errbuf, errbuf_size);
        // The last, partly filled output block.
        const uint32_t used = static_cast<uint32_t>(gz_.pending());
        if (used || r_.padding) {
            std::memcpy(out() + BL_OFF, gz_.data(), used);
            last_byte_ = used ? out()[BL_OFF + used - 1] : last_byte_;
            const uint32_t n = used < data_size() ? pad(out(), used) : used;
            gz_.consume(used);
            if (send_block(r_, out(), n) != 0) return fail(errbuf, errbuf_size);
        }
        return 0;
    }

    int deflate_piece(const unsigned char* p, size_t n) {
        if (n == 0) return 0;
        if (gz_.compress(p, n, r_.reply, sizeof r_.reply) != 0) {
            LogPrintf("%l0 Error durring compression buffer[%s]", r_.reply);
            return -1;
        }
        return drain();
    }

    // Sends every full output block the compressor holds.
    int drain() {
        bool first = true;
        while (gz_.pending() >= data_size()) {
            LogPrintf(first ? "%l4 Out buffer is filled, sending data to KMS..."
                            : "%l4 Sending other buffers from stack to KMS...");
            first = false;
            std::memcpy(out() + BL_OFF, gz_.data(), data_size());
            gz_.consume(data_size());
            if (send_block(r_, out(), data_size()) != 0) return -1;
        }
        return 0;
    }

    StorRun& r_;
    int level_;
    int wake_fd_ = -1;
    KmsGzip gz_;
    VuzaBlock in_;       // the receive loop's buffer
    VuzaBlock jobs_[2];  // the thread's blocks (BL_OFF first), or its pieces of plain stream
    VuzaBlock out_;      // compressed mode: the media block being filled
    unsigned char last_byte_ = 1;
    bool ended_short_ = false;
    bool media_failed_ = false;  // receiver's side only

    std::mutex m_;
    std::condition_variable to_writer_;
    std::condition_variable to_receiver_;
    Job queued_[2];        // the job of each buffer
    int pending_ = 0;      // jobs handed to the thread and not yet done (0 to 2)
    int head_ = 0;         // the buffer the thread works on next
    int fill_ = 0;         // the buffer the receiver fills next
    bool failed_ = false;  // the last block failed (r_.reply says why)
    bool cancel_ = false;
    std::thread thread_;  // last: started after everything it uses exists
};

}  // namespace

namespace {
StorRun* g_run = nullptr;      // the run of the STOR in progress (one per worker)
bool g_source_failed = false;  // the last write loop ended on a failed source
}  // namespace

int write_data_to_KMS(int source_type, VUZA_THREAD_INFO* ti, const char* file_name, uint32_t block_size,
                      uint64_t* total_out, char* reply, size_t reply_size) {
    g_source_failed = false;
    StorRun local;
    StorRun& r = g_run ? *g_run : local;
    r.ti = ti;
    r.block_size = block_size;
    r.padding = gb_is_tape || !r.is_ds;
    LogPrintf("%l5 write_data_to_KMS: bWithPadding = (bIsTape %d) || !(bIsDS %d)", gb_is_tape ? 1 : 0, r.is_ds ? 1 : 0);
    LogPrintf("%l4 write_data_to_KMS: %s padding", r.padding ? "With" : "Without");
    ti->adler32 = 1;  // Adler-32 initial value
    r.abort_mtf = abort_mode("gv_abort_after_MTF_stream_problem", "MTF");
    r.abort_cpio = abort_mode("gv_abort_after_CPIO_stream_problem", "CPIO");
    const int level = kms_compress_level();
    r.cat.gz = level != 0;

    if (block_size <= BL_OFF || block_size > KMS_MAX_BLOCK_SIZE) {
        cm_snprintf(reply, reply_size, "Invalid block size %u", block_size);
        return -1;
    }
    KmsBlockSink sink(r, level);
    char why[512] = "";
    if (sink.start(why, sizeof why) != 0) {
        LogPrintf("%l0 Initialization of gz_stream failed, backup can't be continued.");
        LogPrintf("%l0 write_data_to_KMS: %s", why);
        cm_strlcpy(reply, "Initialization of gz_stream failed, backup can't be continued.", reply_size);
        return -1;
    }
    write_label_var();

    LogPrintf("Use target type (FILE=0,PIPE=1,SOCKET=2,STREAM=3): %d", source_type);
    VuzaPeer peer;
    VuzaFd file;
    if (source_type == 0 || source_type == 1) {
        file.reset(file_name ? open(file_name, O_RDONLY | O_CLOEXEC) : -1);
        if (file.get() < 0) {
            BCK_MESSAGE m{};
            cm_snprintf(m.ReplyMsg, sizeof m.ReplyMsg, "Cannot open %s", file_name ? file_name : "(none)");
            Ana_stat(&m, KMS_PH_SOURCE_OPEN, 0);
            cm_strlcpy(reply, m.ReplyMsg, reply_size);
            return -3;
        }
        peer.fd = file.get();
        peer.is_stream = true;
    } else if (source_type == 3) {
        // The pipe stream that stands in for the data connection in pipe mode.
        peer.fd = vuza_pipe_stream();
        peer.is_stream = true;
    }
    if (peer.fd < 0 && (source_type != 2 || vuza_peer_of(ti, &peer, reply, reply_size) != 0)) {
        BCK_MESSAGE m{};
        cm_copy_field(m.ReplyMsg, "No data connection");
        Ana_stat(&m, KMS_PH_SOURCE_OPEN, 0);
        cm_strlcpy(reply, "No data connection", reply_size);
        return -3;
    }

    if (!peer.is_stream) sink.wake_on_failure(peer.fd);
    LogPrintf("Write loop start...");
    ti->bytes_moved = 0;
    int ret = vuza_receive_loop(ti, peer, &sink, sink.receive_buffer(), sink.receive_size(), true, "write_data_to_KMS",
                                reply, reply_size);
    sink.stop();  // the thread's last block is done (or given up) before the files are touched
    g_source_failed = ret != 0 && !sink.media_failed();
    LogPrintf("Write loop finished. Writing last block");
    LogPrintf("%l5 after while (!i_eof_flag)");
    if (r.cat.dat) fprintf(r.cat.dat.get(), ":%u\n", r.seg_blocks);

    // The item still waiting for its end offset gets it now.
    if (!r.cat.v2 && r.cat.lis) {
        char delayed[DECSTR_SIZE] = "";
        bool have = false;
        if (r.interp == 1) have = mtf_analyser().take_delayed_offset2(delayed);
        if (r.interp == 3 && sidf_analyser().pending()) {
            cm_strlcpy(delayed, r.total, sizeof delayed);
            have = true;
        }
        if (have) {
            LogPrintf("%l4 write_data_to_KMS: delayed offset_2 %s", delayed);
            if (r.cat.gz)
                fprintf(r.cat.lis, " %s_%s", delayed, r.written);
            else
                fprintf(r.cat.lis, " %s", delayed);
        }
    }
    if (total_out) *total_out = r.bytes_in;
    LogPrintf("%l6 The caller should close the socket");

    char eom[600];
    eom_var(eom, sizeof eom);
    LogPrintf("%l5 before writing READY in sgv");
    kms_write_vuda(eom, "READY");
    if (ret != 0) {
        char why[1024];
        cm_strlcpy(why, reply, sizeof why);
        if (ret == VUZA_XFER_ABORTED || !why[0])
            cm_strlcpy(reply, "520 Operation aborted by Redude Server.\r\n", reply_size);
        else
            cm_snprintf(reply, reply_size, "553 %s Failed. %s\r\n", "STOR", why);
        ret = -1;
    }
    LogPrintf("%l5 after writing READY in sgv, will return %d", ret);
    LogPrintf("%s - returning %d", reply, ret);
    return ret;
}

bool kms_stor_source_failed() { return g_source_failed; }

int vuza_kms_stor_i(VUZA_THREAD_INFO* ti, const char* args, char* reply, size_t reply_size) {
    reply[0] = '\0';
    g_source_failed = false;
    const size_t arglen = args ? strnlen(args, 100000) : 0;
    LogPrintf("%l4 vuza_kms_stor_i: (IN) arglen2 = %d, argstr [%s]", static_cast<int>(arglen), args ? args : "");
    gi_eom_error_flag = 0;
    gi_kms_direction = KMS_DIRECTION_BACKUP;
    char argbuf[2001];
    cm_strlcpy(argbuf, args ? args : "", sizeof argbuf);

    const char* tok = kms_strtok(argbuf, ':');
    if (!tok || !*tok) {
        cm_strlcpy(reply, "501 STOR Failed. Missing saveset name\r\n", reply_size);
        return -1;
    }
    if (std::strlen(tok) > 1024) {
        cm_strlcpy(reply, "501 STOR Failed. Saveset name longer than 1024 characters\r\n", reply_size);
        return -1;
    }
    cm_copy_field(gc_kms_saveset_name, tok);
    LogPrintf("%l4 vuza_kms_stor_i: Parse arguments - Saveset Name = %s", gc_kms_saveset_name);
    if (!gb_kms_logged_in && std::string_view(gc_kms_saveset_name).starts_with("COM_")) {
        const int st = vuza_kms_com_i("STOR", args, ti);
        LogPrintf("%l2 vuza_kms_stor_i: COM section - i_comcall_status = %d", st);
        return st;
    }
    if (std::strlen(gc_kms_saveset_name) >= KMS_SAVESET_NAME_SIZE) {
        cm_strlcpy(reply, "501 STOR Failed. Saveset name longer than 255 characters\r\n", reply_size);
        return -1;
    }
    BCK_MESSAGE open{};
    cm_copy_field(open.SavesetName, gc_kms_saveset_name);

    const char* info = kms_strtok(nullptr, ':');
    if (info && std::strstr(info, "MS SQL Server")) LogPrintf("vuza_kms_stor_i: backup type %s", info);

    StorRun run;
    const char* interp = kms_strtok(nullptr, ':');
    if (!interp || !*interp) {
        LogPrintf("%l0 ERROR: Could not get the interpreter (c_interp)!");
        cm_strlcpy(reply, "501 STOR Failed. Could not get the interpreter\r\n", reply_size);
        return -1;
    }
    char interp_lc[129];
    cm_strlcpy(interp_lc, interp, sizeof interp_lc);
    for (char* p = interp_lc; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    run.interp = interp_code(interp_lc);
    if (run.interp < 0) {
        LogPrintf("%l2 Unknown interpreter [%s] set to 'none'", interp_lc);
        run.interp = 0;
    }

    auto parse_u32 = [](const char* s, uint32_t* out) {
        if (!s || !*s) return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(s, &end, 10);
        if (errno || *end || *s == '-' || v > 0xFFFFFFFFul) return false;
        *out = static_cast<uint32_t>(v);
        return true;
    };
    const char* tape = kms_strtok(nullptr, ':');
    uint32_t cmd_tape = 0;
    if (tape && *tape && !parse_u32(tape, &cmd_tape)) {
        cm_snprintf(reply, reply_size, "501 STOR Failed. Invalid tape ID [%.64s]\r\n", tape);
        return -1;
    }
    open.FirstTape = cmd_tape;
    const char* label = kms_strtok(nullptr, ':');
    if (label && std::strlen(label) > 256) {
        cm_strlcpy(reply, "501 STOR Failed. Label longer than 256 characters\r\n", reply_size);
        return -1;
    }
    cm_copy_field(gc_tape_label, label && *label ? label : "STPDLABEL");
    const char* bufsz = kms_strtok(nullptr, ':');
    uint32_t sock_buf = 0;
    if (bufsz && *bufsz && !parse_u32(bufsz, &sock_buf)) {
        cm_snprintf(reply, reply_size, "501 STOR Failed. Invalid socket buffer size [%.64s]\r\n", bufsz);
        return -1;
    }
    if (sock_buf == 0 || sock_buf > 4 * 1024 * 1024) {
        sock_buf = static_cast<uint32_t>(ti->vuza_bufsize > 0 ? ti->vuza_bufsize : VUZA_BUFSIZE_DEFAULT_KIB) * 1024u;
        LogPrintf("%l4 vuza_kms_stor_i: Set uiSockBufSiz = %u (VUZA_BUFSIZE)", sock_buf);
    } else {
        sock_buf *= 1024u;
        LogPrintf("vuza_kms_stor_i: uiSockBufSiz = %u (VUZA_BUFSIZE from [%s])", sock_buf, bufsz);
    }
    const char* extra = kms_strtok(nullptr, ':');
    bool dump = false;
    if (extra) {
        LogPrintf("'DUMP'=?='%s'", extra);
        dump = std::strcmp(extra, "DUMP") == 0;
    }

    // Catalogue directory.
    char listdir[1024] = "";
    kms_list_directory(listdir, sizeof listdir);
    LogPrintf("%l4 vuza_kms_stor_i: end value listdir: %s", listdir);

    // Open.
    run.is_ds = ti->datastore_selected != 0;
    open.OpenMode = KMS_OPEN_WRITE;
    open.bIsDS = run.is_ds ? 1 : 0;
    open.RetryCounter = static_cast<uint32_t>(ti->kms_retry > 0 ? ti->kms_retry : 0);
    if (run.is_ds) {
        kms_prepare_ds_saveset(run.interp, info);
        ti->kms_transfer_state = 1;
        ti->bytes_moved = 0;
        open.BlockSize = kDataStoreBlock;
        open.TapeID = cmd_tape;
        cm_copy_field(open.TapeInfo, gc_tape_label);
    }
    kms_sw_open_saveset(&open);
    if (open.ReplyCode == KMS_RC_FAILURE || (run.is_ds && open.ReplyCode != KMS_RC_OK)) {
        cm_strlcpy(reply, std::string_view(open.ReplyMsg, strnlen(open.ReplyMsg, sizeof open.ReplyMsg)), reply_size);
        ti->kms_transfer_state = 0;
        return -1;
    }
    const uint32_t block_size = run.is_ds ? kDataStoreBlock : open.BlockSize;
    gui_kms_block_size = block_size;
    ti->kms_block_size = static_cast<int32_t>(block_size);
    LogPrintf("%l4 vuza_kms_stor_i: spThreadData->iKMSBlockSize [%d]", static_cast<int>(block_size));

    // Tape check.
    const uint32_t real_tape = run.is_ds ? static_cast<uint32_t>(open.TapeID) : open.FirstTape;
    // A data store answers with its media ID as a double, which is also the segment.
    const uint32_t segment = run.is_ds ? real_tape : open.FirstSegment;
    if (real_tape != cmd_tape) {
        LogPrintf("vuza_kms_stor_i: TapeID check: Real is %d, Command is %d, Label = %s", static_cast<int>(real_tape),
                  static_cast<int>(cmd_tape), gc_tape_label);
        substitute_last5(gc_tape_label, static_cast<int>(real_tape));
        LogPrintf("vuza_kms_stor_i: TapeID check: Real is %d, Corrected is %d, Corr. Label = %s",
                  static_cast<int>(real_tape), static_cast<int>(real_tape), gc_tape_label);
    }
    write_label_var();

    auto close_saveset = [&](bool* ok, char* why, size_t why_size) {
        BCK_MESSAGE c{};
        c.OpenMode = KMS_OPEN_WRITE;
        c.bIsDS = run.is_ds ? 1 : 0;
        if (kms_sw_close_saveset(&c) != 0 || c.ReplyCode == KMS_RC_FAILURE) {
            LogPrintf("%l0 vuza_kms_stor_i: ERROR after close_saveset_in_KMS %s", c.ReplyMsg);
            cm_strlcpy(why, c.ReplyMsg, why_size);
            *ok = false;
        }
        return c;
    };

    // Connections.
    if (ti->data_socket > 0) {
        LogPrintf("%l3 vuza_kms_stor_i: call VUZA_setsockopt() for Data Port");
        if (VUZA_setsockopt(static_cast<int>(ti->data_socket), sock_buf, ti->keep_alive) != 0)
            LogPrintf("%l0 vuza_kms_stor_i: VUZA_setsockopt() for Data Port failed with: %s", strerror(errno));
    }
    if (ti->control_socket > 0) {
        LogPrintf("%l3 vuza_kms_stor_i: call VUZA_setsockopt() for Control Port");
        if (VUZA_setsockopt(static_cast<int>(ti->control_socket), sock_buf, ti->keep_alive) != 0)
            LogPrintf("%l0 vuza_kms_stor_i: VUZA_setsockopt() for Control Port failed with: %s", strerror(errno));
        char what[1400];
        cm_snprintf(what, sizeof what, "SAVESET:%s TAPE:%d SEGMENT:%d", gc_kms_saveset_name,
                    static_cast<int>(real_tape), static_cast<int>(segment));
        if (vuza_send_150(ti, what, reply, reply_size) != 0) {
            bool ok = true;
            char why[KMS_REPLY_MSG_SIZE];
            close_saveset(&ok, why, sizeof why);
            return -1;
        }
    }

    // Catalogue files.
    const bool catalogue = run.interp != 4;
    run.cat.v2 = b_is_vuda_set("gv_use_lis_v2");
    if (catalogue) {
        static const struct {
            const char* ext;
            const char* mode;
            const char* error;
        } kFiles[] = {{".lis", "w", "Fopen Error - Cannot Open the List file for write"},
                      {".hdr", "wb", "Fopen Error - Cannot Open the Head file for write"},
                      {".trl", "wb", "Fopen Error - Cannot Open the Trail file for write"},
                      {".dat", "w", "Fopen Error - Cannot Open the Segment file for write"}};
        FilePtr* slots[] = {&run.cat.lis_file, &run.cat.hdr_file, &run.cat.trl_file, &run.cat.dat};
        for (int i = 0; i < 4; ++i) {
            char path[2200];
            cm_snprintf(path, sizeof path, "%s%s%s", listdir, gc_kms_saveset_name, kFiles[i].ext);
            slots[i]->reset(fopen(path, kFiles[i].mode));
            if (!*slots[i]) {
                BCK_MESSAGE m{};
                cm_copy_field(m.ReplyMsg, kFiles[i].error);
                Ana_stat(&m, i == 3 ? KMS_PH_CATALOGUE_SEG : KMS_PH_CATALOGUE, 0);
                cm_strlcpy(reply, kFiles[i].error, reply_size);
                bool ok = true;
                char why[KMS_REPLY_MSG_SIZE];
                close_saveset(&ok, why, sizeof why);
                return -1;
            }
        }
        run.cat.lis = run.cat.lis_file.get();
        run.cat.hdr = run.cat.hdr_file.get();
        run.cat.trl = run.cat.trl_file.get();
    } else {
        LogPrintf("vuza_kms_stor_i: LIS creation avoided");
        LogPrintf("vuza_kms_stor_i: HDR creation avoided");
        LogPrintf("vuza_kms_stor_i: TRL creation avoided");
        LogPrintf("vuza_kms_stor_i: DAT creation avoided");
    }
    if (dump) {
        LogPrintf("ATTENTION: DUMP: Write saveset data to dump file 'vuza.dmp'!");
        run.cat.dump.reset(fopen("vuza.dmp", "wb"));
    }
    gui_curr_segment = segment;
    gui_curr_tape = gui_new_tape = real_tape;
    run.cat.seg.current_number = segment;
    if (run.cat.dat) {
        fprintf(run.cat.dat.get(), "SAVESET: %s TAPEID: %u SEGMENT: %u BLOCKSIZE: %d\n", gc_kms_saveset_name, real_tape,
                segment, static_cast<int>(block_size));
        fprintf(run.cat.dat.get(), "%u:%s:%u:%s", real_tape, "0", segment, gc_tape_label);
        fflush(run.cat.dat.get());
        LogPrintf("vuza_kms_stor_i: 1st line of SGM file: SAVESET: %s TAPEID: %u SEGMENT: %u BLOCKSIZE: %d",
                  gc_kms_saveset_name, real_tape, segment, static_cast<int>(block_size));
    }
    if (run.cat.lis)
        fprintf(run.cat.lis,
                run.cat.v2 ? "Tape ID: %u, Tape Label: %s Format: %s Version: %s LIS: 2.0\n"
                           : "Tape ID: %u, Tape Label: %s Format: %s Version: %s\n",
                real_tape, gc_tape_label, kms_interp_name(run.interp), KMS_VERSION);
    kms_catalogue_attach(run.interp, &run.cat);

    // The write loop, watched by the control connection also while it waits for the operator.
    const VuzaWatch watch = vuza_watch_of(ti);
    kms_set_wait_watch(&watch);
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    g_run = &run;
    char wreply[16384] = "";
    int ret = write_data_to_KMS(2, ti, nullptr, block_size, &total, wreply, sizeof wreply);
    g_run = nullptr;
    kms_set_wait_watch(nullptr);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t rl = std::strlen(wreply);
    while (rl && (wreply[rl - 1] == '\n' || wreply[rl - 1] == '\r')) wreply[--rl] = '\0';
    LogPrintf("vuza_kms_stor_i: after write_data_to_KMS [%d]: szReply [%s]", ret, wreply);
    bool ok = ret == 0;

    // Completion.
    const KmsCatalogueTotals t = kms_catalogue_totals(run.interp);
    const double gbh = total && secs > 0 ? static_cast<double>(total) / 1073741824.0 / secs * 3600.0 : 0.0;
    char summary[20000];
    cm_snprintf(summary, sizeof summary,
                "Total: %s, Last File Offset: %s, Last Dir Offset: %s, Number of directories: %d, Number of files: %d, "
                "Throughput: %.3f",
                run.total, t.files_off, t.dirs_off, t.ndirs, t.nfiles, gbh);
    char why[KMS_REPLY_MSG_SIZE] = "";
    BCK_MESSAGE closed{};
    if (ok && !run.cat.settle(false, why, sizeof why)) {
        // Not committed: the saveset could not be found again by its catalogue.
        ok = false;
        if (wreply[0]) cm_strlcat(wreply, " ", sizeof wreply);
        cm_strlcat(wreply, why, sizeof wreply);
        why[0] = '\0';
    }
    if (ok) {
        closed = close_saveset(&ok, why, sizeof why);
        if (!ok) {
            cm_strlcat(wreply, " ", sizeof wreply);
            cm_strlcat(wreply, why, sizeof wreply);
        }
    } else {
        // A failed backup is not committed: the media server records where
        // it stopped (segment and list files tell the same), no close claims it whole.
        LogPrintf("%l0 vuza_kms_stor_i: saveset %s not closed after the failure", gc_kms_saveset_name);
        BCK_MESSAGE a{};
        a.bIsDS = run.is_ds ? 1 : 0;
        kms_sw_abort_saveset(&a);
    }
    char tail[1200];
    if (closed.BytesWritten < 1)
        cm_snprintf(tail, sizeof tail, ", Dedup: -1");
    else
        cm_snprintf(tail, sizeof tail, ", Dedup: %lld/%lld", static_cast<long long>(closed.BytesWritten),
                    static_cast<long long>(closed.DedupedBytesWritten));
    cm_strlcat(summary, tail, sizeof summary);
    cm_snprintf(tail, sizeof tail, ", Checksum: adler32:%lu", static_cast<unsigned long>(ti->adler32));
    cm_strlcat(summary, tail, sizeof summary);
    if (!ok) {
        cm_strlcat(summary, ", Error: ", sizeof summary);
        cm_strlcat(summary, wreply, sizeof summary);
    }
    LogPrintf("%s", summary);
    if (run.cat.lis) fprintf(run.cat.lis, "\n%s\n", summary);
    LogPrintf("closing SGM and LIS files");
    char cat_why[KMS_REPLY_MSG_SIZE] = "";
    const bool cat_ok = run.cat.settle(true, cat_why, sizeof cat_why);
    run.cat.dump.reset();
    LogPrintf("%l5 after closing the 4 files");
    ti->kms_transfer_state = 0;

    if (ok) {
        BCK_MESSAGE t{};
        cm_copy_field(t.TapeLabel, "      ");
        t.TapeID = 0;
        t.Kind = 1;
        t.Wait = 1;
        t.bIsDS = run.is_ds ? 1 : 0;
        LogPrintf("%l5 vuza_kms_stor_i: before write_tape_trailer_to_KMS %s %d", t.TapeLabel, static_cast<int>(t.Kind));
        kms_sw_write_tape_trailer(&t);
        if (t.ReplyCode != KMS_RC_OK) {
            LogPrintf("vuza_kms_stor_i: write_tape_trailer_to_KMS returned [%s]", t.ReplyMsg);
            if (std::string_view(t.ReplyMsg).starts_with(KMS_MSG_MORE_ACTIVE_SAVES)) {
                LogPrintf("%l5 vuza_kms_stor_i: OK after write_tape_trailer_to_KMS");
            } else {
                ok = false;
                if (!std::strstr(wreply, t.ReplyMsg)) {
                    if (wreply[0]) cm_strlcat(wreply, " ", sizeof wreply);
                    cm_strlcat(wreply, t.ReplyMsg, sizeof wreply);
                }
                LogPrintf("%l0 vuza_kms_stor_i: ERR after write_tape_trailer_to_KMS");
            }
        }
    }
    if (ok && !cat_ok) {
        // The saveset is committed, but its summary line is not in the list
        // file: the backup is reported failed rather than whole.
        ok = false;
        cm_strlcpy(wreply, cat_why, sizeof wreply);
    }
    ret = ok ? 0 : -1;
    if (!ok)
        cm_strlcpy(reply, wreply, reply_size);
    else
        cm_strlcpy(reply, summary, reply_size);
    LogPrintf("vuza_kms_stor_i: return [%d]: [%s]", ret, reply);
    return ret;
}
