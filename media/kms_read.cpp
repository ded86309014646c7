// The read loop of a restore from the media server or the data store.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bounded.h"
#include "common/log.h"
#include "media/media.h"
#include "media/restore.h"

namespace {

// A peer that answers every read with a tapemark or an end of media would
// hold the worker for ever; a sound medium never repeats a block this often.
constexpr int kMaxRereads = 64;

enum class Got { Data, Eof1, Eof2, Failed };

struct Buffer {
    std::vector<unsigned char> bytes;
    size_t len = 0;  // BL_OFF included
    uint32_t block_number = 0;
    uint32_t segment = 0, tape_id = 0;  // where the media server read it
};

// Reads the next block into b, reading again after a tapemark and after a
// tape change at end of media. The segment is named on the first read only.
Got read_one(RestoreRead* rd, Buffer* b, uint32_t* segment, char* reply, size_t reply_size) {
    for (int tries = 0;; ++tries) {
        if (tries > kMaxRereads) {
            cm_set_error(reply, reply_size, "Media server repeats the same block reply %d times", kMaxRereads);
            LogPrintf("%l0 read_data_from_KMS: %s", reply);
            return Got::Failed;
        }
        BCK_MESSAGE m{};
        m.bIsDS = rd->is_ds ? 1 : 0;
        m.Buffer = b->bytes.data();
        m.Segment = *segment;
        m.DataLength = static_cast<uint32_t>(b->bytes.size());
        kms_sw_read_block(&m);
        m.ReplyMsg[sizeof m.ReplyMsg - 1] = '\0';
        LogPrintf("%l5 After read_data: SN = %d, BN = %d, pB = %p", static_cast<int>(m.Segment),
                  static_cast<int>(m.BlockNumber), static_cast<void*>(m.Buffer));
        switch (m.ReplyCode) {
            case KMS_RC_OK: {
                // The data store says how long the block is; the media server
                // always delivers whole blocks.
                size_t len = m.DataLength ? m.DataLength : b->bytes.size();
                if (len < BL_OFF || len > b->bytes.size()) {
                    cm_set_error(reply, reply_size, "Media server delivered a block of %zu bytes (block size %zu)", len,
                                 b->bytes.size());
                    LogPrintf("%l0 read_data_from_KMS: %s", reply);
                    return Got::Failed;
                }
                b->len = len;
                b->block_number = m.BlockNumber;
                b->segment = m.Segment;
                b->tape_id = m.TapeID > 0 && m.TapeID < 4294967296.0 ? static_cast<uint32_t>(m.TapeID) : 0;
                *segment = 0;
                return Got::Data;
            }
            case KMS_RC_EOD:
                return Got::Eof1;
            case KMS_RC_EOD2:
                return Got::Eof2;
            case KMS_RC_EOM:
                LogPrintf("read_data_from_KMS: i_eom_flag = %d: End of media (EOM) reached", 1);
                rd->medium_known = false;  // the saveset goes on in another segment
                if (Ana_stat(&m, KMS_PH_READ_BLOCK, 0) != 0) break;
                LogPrintf(
                    "%l3 read_data_from_KMS: going to read block again because of EOM - this must be on the "
                    "next media");
                continue;
            default:
                if (m.ReplyCode == KMS_RC_FAILURE &&
                    strncmp(m.ReplyMsg, KMS_MSG_TAPEMARK, 5) == 0) {  // "1011:" and any detail after it
                    Ana_stat(&m, KMS_PH_READ_BLOCK, 0);
                    LogPrintf("%l3 read_data_from_KMS: going to read block again because a tapemark was detected");
                    continue;
                }
                Ana_stat(&m, KMS_PH_READ_BLOCK, 0);
                break;
        }
        cm_set_error(reply, reply_size, "%s", m.ReplyMsg[0] ? m.ReplyMsg : "Media server read failed");
        return Got::Failed;
    }
}

int move(RestoreRead* rd, uint32_t mode, uint64_t bytes, char* reply, size_t reply_size) {
    BCK_MESSAGE m{};
    m.bIsDS = rd->is_ds ? 1 : 0;
    m.MoveMode = mode;
    if (mode == KMS_MOVE_SKIP) m.ByteCount = bytes;
    kms_sw_move_tape(&m);
    m.ReplyMsg[sizeof m.ReplyMsg - 1] = '\0';
    if (m.ReplyCode != KMS_RC_OK) {
        LogPrintf(mode == KMS_MOVE_REWIND ? "%l0 read_data_from_KMS: move_tape: Rewind: FAILURE %s"
                                          : "%l0 read_data_from_KMS: move_tape: FAILURE %s",
                  m.ReplyMsg);
        cm_set_error(reply, reply_size, "%s", m.ReplyMsg[0] ? m.ReplyMsg : "Media server cannot move the medium");
        return -1;
    }
    if (mode == KMS_MOVE_REWIND) LogPrintf("%l3 read_data_from_KMS: move_tape: Rewind: OK");
    return 0;
}

}  // namespace

int FlatFiles(CpioAnalyser* cpio, const unsigned char* in, size_t amount, unsigned char* out, size_t* out_amount,
              char* errbuf, size_t errbuf_size) {
    if (!cpio) {
        memcpy(out, in, amount);
        *out_amount = amount;
        return 0;
    }
    *out_amount = amount + CPIO_OUT_SLACK;
    char detail[512] = "";
    int st = cpio->analyze(in, amount, out, out_amount, detail, sizeof detail);
    if (st != 0) {
        char text[512];
        FormatCPIOErrMsg(st, text, sizeof text);
        cm_set_error(errbuf, errbuf_size, "%s %s", text, detail);
    }
    return st;
}

size_t restore_strip_padding(const unsigned char* data, size_t amount) {
    if (amount == 0) return 0;
    const unsigned char c = data[amount - 1];
    if (c != 0x00 && c != 0xFF) return amount;
    size_t n = amount;
    while (n > 0 && data[n - 1] == c) --n;
    LogPrintf("read_data_from_KMS: EOF: Stripped %d padding bytes from buffer results in %d bytes",
              static_cast<int>(amount - n), static_cast<int>(n));
    return n;
}

int read_data_from_KMS(RestoreRead* rd, VuzaSink* sink, const VuzaWatch& watch, char* reply, size_t reply_size) {
    const size_t bs = gui_kms_block_size;
    if (bs <= BL_OFF || bs > KMS_MAX_BLOCK_SIZE) {
        cm_set_error(reply, reply_size, "No saveset open for read (block size %zu)", bs);
        LogPrintf("%l0 read_data_from_KMS: %s", reply);
        return -1;
    }
    const size_t d = bs - BL_OFF;  // data bytes per block
    if (rd->ignore_equal_blocks)
        LogPrintf(
            "gv_restore_ignore_equal_blocks is set - so subsequent blocks with the same content will be "
            "ignored - only the first one will be restored!!!");

    uint32_t segment = rd->start_segment;
    if (rd->start_segment == 0) {
        // Blocks of the open segment before the first wanted byte.
        const uint64_t want = rd->ranges ? rd->ranges->file_offset_1 / d : 0;
        uint64_t skip = want;
        // (A data store's seek is absolute, so it is always positioned anew.)
        if (rd->medium_known && !rd->is_ds && want >= rd->medium_block) {
            // The previous read stopped before this range: read on from there.
            skip = want - rd->medium_block;
            LogPrintf("%l4 read_data_from_KMS: continue sequentially at block %lld", static_cast<long long>(want));
        } else {
            if (move(rd, KMS_MOVE_REWIND, 0, reply, reply_size) != 0) return -1;
        }
        rd->medium_known = true;
        rd->medium_block = want;
        rd->stream_pos = want * d;
        rd->blocks_restored = want;
        if (skip > 0) {
            LogPrintf("%l5 read_data_from_KMS: skip biBytesToSkip (raw bytes) [%lld] according to tape block size %d",
                      static_cast<long long>(skip * bs), static_cast<int>(bs));
            rd->medium_known = false;  // until the move succeeded
            if (move(rd, KMS_MOVE_SKIP, skip * bs, reply, reply_size) != 0) return -1;
            rd->medium_known = true;
            LogPrintf(
                "%l6 read_data_from_KMS: set ullCurrSVSPos = l_blocks_restored %ld * (i_blocksize %d - BL_OFF %d)",
                static_cast<long>(want), static_cast<int>(bs), static_cast<int>(BL_OFF));
        }
    } else {
        // A segment named by the read starts at its first block.
        rd->medium_known = false;
        rd->stream_pos = 0;
        rd->blocks_restored = 0;
    }

    // One buffer holds the block read last, the other takes the next one:
    // a block is only known to be the last (and to carry padding) once the
    // read after it answered end of data.
    Buffer buf[2];
    buf[0].bytes.assign(bs, 0);
    buf[1].bytes.assign(bs, 0);
    int i_i = 0;  // the block in hand
    bool in_hand = false;
    uint64_t delivered = 0;
    // Room for what the analyser makes of one piece: a block, or one
    // piece of inflated output.
    std::vector<unsigned char> flat(rd->cpio ? std::max(d, KmsGunzip::kPiece) + CPIO_OUT_SLACK : 0);

    auto write_out = [&](const unsigned char* p, size_t n) -> int {
        int w = sink->write(watch, reinterpret_cast<const char*>(p), n, reply, reply_size);
        if (w != 0) {
            LogPrintf("%l0 read_data_from_KMS: write to the restore target failed: %s", reply);
            return w;
        }
        if (rd->dump && fwrite(p, 1, n, rd->dump) != n) {
            cm_set_error(reply, reply_size, "Cannot write the dump file: %s", strerror(errno));
            LogPrintf("%l0 read_data_from_KMS: %s", reply);
            return -1;
        }
        rd->bytes_written += n;
        return 0;
    };
    // The restored bytes on their way out: through the cpio analyser for a
    // flat restore, then to the target.
    auto pass_on = [&](const unsigned char* p, size_t n) -> int {
        const unsigned char* send = p;
        bool sync_lost = false;
        if (rd->cpio) {
            LogPrintf("%l5 Before FlatFiles, Amount=%d, gi_flat_flag=%d", static_cast<int>(n), 1);
            size_t produced = 0;
            if (FlatFiles(rd->cpio, p, n, flat.data(), &produced, reply, reply_size) != 0) return -1;
            sync_lost = produced < n && rd->cpio->stopped();
            send = flat.data();
            n = produced;
        }
        if (n > 0) {
            int w = write_out(send, n);
            if (w != 0) return w;
        }
        if (sync_lost) {
            cm_set_error(reply, reply_size, "Data Synchronization lost - Restore terminating");
            LogPrintf("%l0 read_data_from_KMS: %s", reply);
            return -1;
        }
        return 0;
    };
    auto inflate_out = [&](const unsigned char* p, size_t n, const auto& out) -> int {
        char zerr[256] = "";
        int w = 0;
        const int r = rd->gunzip->inflate(
            p, n,
            [&](const unsigned char* q, size_t m) {
                w = out(q, m);
                return w;
            },
            zerr, sizeof zerr);
        if (r != 0 && w == 0) {
            LogPrintf("%l0 Error during decompressing data [%s]", zerr);
            cm_set_error(reply, reply_size, "Error during decompressing data [%s]", zerr);
        }
        return r;
    };
    auto deliver = [&](Buffer* b, bool strip) -> int {
        unsigned char* data = b->bytes.data() + BL_OFF;
        size_t amount = b->len - BL_OFF;
        LogPrintf("%l4 read_data_from_KMS: i_amount := i_numtowrite %d - BL_OFF %d = %d", static_cast<int>(b->len),
                  static_cast<int>(BL_OFF), static_cast<int>(amount));
        if (rd->gunzip && !rd->gunzip->raw() && rd->stream_pos == 0 &&
            !(amount >= 2 && data[0] == 0x1f && data[1] == 0x8b)) {
            LogPrintf("%l2 read_data_from_KMS: the saveset is not compressed (no gzip header): restored as it is");
            rd->gunzip = nullptr;
        }
        if (strip && !rd->gunzip) amount = restore_strip_padding(data, amount);
        if (amount == 0)
            LogPrintf("%l0 read_data_from_KMS: WARNING: i_amount = 0 due to i_numtowrite = %d - should never happen!",
                      static_cast<int>(b->len));
        // A compressed saveset restored whole: the gzip stream in full.
        const bool whole_gzip = rd->gunzip && !rd->gunzip->raw();
        if (rd->listing) {
            // A listing sends nothing, so no send would see an ABOR or a
            // client gone: look between blocks.
            if (const int c = vuza_check_control(watch, reply, reply_size); c != 0) return c;
            rd->stream_pos += b->len - BL_OFF;
            ++rd->blocks_restored;
            ++delivered;
            const int r = rd->listing->block(data, amount, b->segment, b->tape_id, whole_gzip, reply, reply_size);
            if (r != 0 || !whole_gzip) return r;
            return inflate_out(data, amount, [&](const unsigned char* p, size_t n) {
                return rd->listing->stream(p, n, reply, reply_size);
            });
        }
        // A range of one: the deflate data from a flush point, inflated
        // after the cut.
        const bool range_gzip = rd->gunzip && rd->gunzip->raw();
        if (whole_gzip) {
            LogPrintf("%l4 Decompressing out buffer, buffer size [%d]", static_cast<int>(amount));
            rd->stream_pos += amount;
            ++rd->blocks_restored;
            ++delivered;
            return inflate_out(data, amount, write_out);
        }
        size_t keep = amount;
        if (rd->ranges) {
            LogPrintf("%l4 Before RestoreFilter... i_amount %d, consumed_offset %lld", static_cast<int>(amount),
                      static_cast<long long>(rd->stream_pos));
            if (RestoreFilter(rd->ranges, rd->stream_pos, data, amount, data, &keep) != 0) {
                cm_set_error(reply, reply_size, "Invalid sub-selection line");
                return -1;
            }
            LogPrintf("%l5 After RestoreFilter, Amount=%d, gi_flat_flag=%d", static_cast<int>(keep), 0);
        }
        rd->stream_pos += b->len - BL_OFF;
        ++rd->blocks_restored;
        ++delivered;
        if (keep == 0) return 0;
        if (range_gzip) {
            LogPrintf("%l4 Decompressing out buffer, buffer size [%d]", static_cast<int>(keep));
            return inflate_out(data, keep, pass_on);
        }
        return pass_on(data, keep);
    };
    // Blocks this read may still deliver: the wanted number and the rest of
    // the segment, whichever ends first (UINT64_MAX: no limit).
    auto remaining = [&]() -> uint64_t {
        uint64_t r = UINT64_MAX;
        if (rd->blocks_wanted) r = rd->blocks_wanted > delivered ? rd->blocks_wanted - delivered : 0;
        if (rd->segment_blocks) {
            const uint64_t s = rd->segment_blocks > rd->blocks_restored ? rd->segment_blocks - rd->blocks_restored : 0;
            r = s < r ? s : r;
        }
        return r;
    };
    auto done = [&] {
        return (rd->ranges && rd->ranges->eobigsel) || (rd->gunzip && rd->gunzip->ended()) || remaining() == 0;
    };

    for (;;) {
        // A single range that ends inside the block in hand needs no read
        // past it (the medium stays where the next range may go on).
        const bool range_in_hand = in_hand && rd->ranges && !rd->ranges->subsel &&
                                   rd->ranges->file_offset_2 <= rd->stream_pos + (buf[i_i].len - BL_OFF);
        const bool will_be_enough = remaining() <= (in_hand ? 1u : 0u) || range_in_hand;
        if (in_hand && rd->ranges && rd->ranges->eobigsel) {
            in_hand = false;  // read ahead, but nothing in it is wanted
        } else if (in_hand && will_be_enough) {
            // The wanted amount is in hand: no read past it.
            int r = deliver(&buf[i_i], false);
            if (r != 0) return r;
            in_hand = false;
        }
        if (done()) break;
        Buffer* next = &buf[1 - i_i];
        Got g = read_one(rd, next, &segment, reply, reply_size);
        if (g == Got::Failed) return -1;
        if (g == Got::Eof1 || g == Got::Eof2) {
            if (in_hand) {
                int r = deliver(&buf[i_i], g == Got::Eof1);
                if (r != 0) return r;
                in_hand = false;
            }
            if (rd->gunzip && !rd->gunzip->raw() && !rd->gunzip->ended()) {
                LogPrintf("%l0 Error during decompressing data [%s]", "the compressed stream ends early");
                cm_set_error(reply, reply_size, "EOF reached during read");
                return -1;
            }
            if (!done() && (rd->blocks_wanted || rd->segment_blocks ||
                            (rd->ranges && rd->ranges->file_offset_2 != RESTORE_TO_END))) {
                LogPrintf("read_data_from_KMS: EOF (i_eof_flag): data size is not sufficient: blocks %lld < %lld",
                          static_cast<long long>(delivered), static_cast<long long>(rd->blocks_wanted));
                cm_set_error(reply, reply_size, "EOF reached during read");
                return -1;
            }
            break;
        }
        ++rd->blocks_fetched;
        ++rd->medium_block;
        if (in_hand && rd->ignore_equal_blocks && next->block_number == buf[i_i].block_number &&
            next->len == buf[i_i].len && memcmp(next->bytes.data(), buf[i_i].bytes.data(), next->len) == 0) {
            LogPrintf("%l2 read_data_from_KMS: Detected same sequences in 2 subsequent buffer contents - %d",
                      static_cast<int>(next->block_number));
            LogPrintf(
                "%l2 read_data_from_KMS: going to read the next block because the current one is equal to a "
                "previous block and is to be ignored");
            continue;
        }
        if (in_hand) {
            int r = deliver(&buf[i_i], false);
            if (r != 0) return r;
        }
        i_i = 1 - i_i;
        in_hand = true;
    }
    LogPrintf("read_data_from_KMS: data written %llu", static_cast<unsigned long long>(rd->bytes_written));
    return 0;
}

int RestorePeerSink::write(const VuzaWatch& watch, const char* p, size_t len, char* errbuf, size_t errbuf_size) {
    const int r = vuza_write_watched(watch, peer_.fd, !peer_.is_stream, p, len, errbuf, errbuf_size);
    if (r == 0 && t_) t_->bytes_moved += static_cast<int64_t>(len);
    return r;
}
