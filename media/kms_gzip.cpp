/*
 * Compresses a backup into one gzip stream and inflates such a stream back for a restore. KmsGzip
 * must be opened first; compress, flush_point and finish all go through run, which appends deflate
 * output to out_. The caller reads that output through data() and pending() and hands it back with
 * consume, so out_ holds only the window from head_ to end_. KmsGunzip passes its output in pieces
 * of at most kPiece bytes to an emit callback. After keep_flush_points it also notes each empty,
 * byte-aligned block as a FlushPoint, which flush_point_from hands out in increasing output order.
 */
#include "media/kms_gzip.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstring>

#include "common/bounded.h"

namespace {
// Modes of run: kNone only compresses, kFlush also ends the current block at a byte boundary, and
// kFinish also writes the end of the stream.
enum { kNone = 0, kFlush = 1, kFinish = 2 };
}

struct KmsGzip::Impl {
    z_stream z{};
    isal_zstream s{};
    std::unique_ptr<uint8_t[]> level_buf;
};

KmsGzip::KmsGzip() : impl_(new Impl) {}

KmsGzip::~KmsGzip() {
    // Only the zlib stream is ended here; the igzip state lives in Impl and level_buf and goes
    // with them.
    if (open_ && !isal_) deflateEnd(&impl_->z);
}

int KmsGzip::open(int level, char* errbuf, size_t errbuf_size) {
    if (level < 1 || level > 9) {
        cm_set_error(errbuf, errbuf_size, "Invalid compression level %d", level);
        return -1;
    }
    // igzip's levels 1 to 3 compress at least as well as zlib's and several
    // times faster; above, only zlib has the levels.
    isal_ = level <= 3;
    if (isal_) {
        // Indexed by level, so entry 0 is never used once level is checked to be 1..9; each entry
        // is igzip's default work-buffer size for that level.
        static const uint32_t kLevelBuf[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
        isal_deflate_init(&impl_->s);
        impl_->s.level = static_cast<uint32_t>(level);
        impl_->level_buf.reset(new uint8_t[kLevelBuf[level]]);
        impl_->s.level_buf = impl_->level_buf.get();
        impl_->s.level_buf_size = kLevelBuf[level];
        impl_->s.gzip_flag = IGZIP_GZIP;
    } else if (deflateInit2(&impl_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        cm_set_error(errbuf, errbuf_size, "deflateInit2 failed: %s", impl_->z.msg ? impl_->z.msg : "out of memory");
        return -1;
    }
    open_ = true;
    // The output buffer starts at 1 MiB and grows in reserve when a piece needs more.
    out_.resize(1 << 20);
    return 0;
}

void KmsGzip::consume(size_t n) {
    // n must not exceed pending(); once everything is taken both indices go back to 0, so the next
    // output starts at the front without a memmove.
    head_ += n;
    if (head_ == end_) head_ = end_ = 0;
}

void KmsGzip::reserve(size_t n) {
    // Unread bytes are moved to the front only when head_ has passed half the buffer. Example:
    // size 1 MiB, head_ 600 KiB, end_ 700 KiB moves 100 KiB and leaves end_ at 100 KiB.
    if (head_ > 0 && head_ >= out_.size() / 2) {
        std::memmove(out_.data(), out_.data() + head_, end_ - head_);
        end_ -= head_;
        head_ = 0;
    }
    // Grows the buffer so that at least n bytes are free after end_.
    if (out_.size() - end_ < n) out_.resize(end_ + n);
}

int KmsGzip::run(const unsigned char* p, size_t n, int mode, char* errbuf, size_t errbuf_size) {
    if (!open_) {
        cm_set_error(errbuf, errbuf_size, "gzip stream not open");
        return -1;
    }
    // Room for the worst case of this piece, so one call normally suffices.
    const size_t room = n + n / 8 + 64 * 1024;
    for (;;) {
        reserve(room);
        unsigned char* out = out_.data() + end_;
        const size_t avail = out_.size() - end_;
        size_t produced = 0;
        bool done = false;
        if (isal_) {
            isal_zstream& s = impl_->s;
            s.next_in = const_cast<uint8_t*>(p);
            s.avail_in = static_cast<uint32_t>(n);
            s.next_out = out;
            s.avail_out = static_cast<uint32_t>(avail);
            // kFlush and kFinish both use FULL_FLUSH; only kFinish also sets end_of_stream.
            s.flush = mode == kNone ? NO_FLUSH : FULL_FLUSH;
            s.end_of_stream = mode == kFinish ? 1 : 0;
            const int rc = isal_deflate(&s);
            if (rc != COMP_OK) {
                cm_set_error(errbuf, errbuf_size, "isal_deflate failed with %d", rc);
                return -1;
            }
            produced = avail - s.avail_out;
            p = s.next_in;
            n = s.avail_in;
            // The piece is done only when all input is taken and some output space is left over,
            // since a full buffer may hide more output. For kFinish igzip must also have reached
            // its end state; otherwise the loop reserves space again and goes on with the input
            // that is left.
            done = n == 0 && s.avail_out > 0 && (mode != kFinish || s.internal_state.state == ZSTATE_END);
        } else {
            z_stream& z = impl_->z;
            z.next_in = const_cast<Bytef*>(p);
            z.avail_in = static_cast<uInt>(n);
            z.next_out = out;
            z.avail_out = static_cast<uInt>(avail);
            const int rc = deflate(&z, mode == kNone ? Z_NO_FLUSH : mode == kFlush ? Z_FULL_FLUSH : Z_FINISH);
            // Z_BUF_ERROR only means no progress was possible, as when flushing with nothing new,
            // so it is not treated as a failure.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                cm_set_error(errbuf, errbuf_size, "%s", z.msg ? z.msg : "deflate failed");
                return -1;
            }
            produced = avail - z.avail_out;
            p = z.next_in;
            n = z.avail_in;
            done = n == 0 && z.avail_out > 0 && (mode != kFinish || rc == Z_STREAM_END);
        }
        end_ += produced;
        // total_out_ counts taken and untaken bytes alike, so right after flush_point it is the
        // offset where the next item begins.
        total_out_ += produced;
        if (done) return 0;
    }
}

int KmsGzip::compress(const unsigned char* p, size_t n, char* errbuf, size_t errbuf_size) {
    return run(p, n, kNone, errbuf, errbuf_size);
}
int KmsGzip::flush_point(char* errbuf, size_t errbuf_size) { return run(nullptr, 0, kFlush, errbuf, errbuf_size); }
int KmsGzip::finish(char* errbuf, size_t errbuf_size) { return run(nullptr, 0, kFinish, errbuf, errbuf_size); }

struct KmsGunzip::Impl {
    z_stream z{};
    std::vector<unsigned char> out = std::vector<unsigned char>(KmsGunzip::kPiece);
    std::deque<FlushPoint> flushes;
    uint64_t boundary_out = UINT64_MAX;  // output position of the last block boundary
};

KmsGunzip::KmsGunzip() : impl_(new Impl) {}

KmsGunzip::~KmsGunzip() {
    if (open_) inflateEnd(&impl_->z);
}

int KmsGunzip::open(char* errbuf, size_t errbuf_size, bool raw) {
    // Reopening ends any earlier stream and clears all state, so one object can read several
    // streams in turn.
    if (open_) inflateEnd(&impl_->z);
    impl_->z = z_stream{};
    open_ = ended_ = keep_ = false;
    impl_->flushes.clear();
    impl_->boundary_out = UINT64_MAX;
    raw_ = raw;
    total_out_ = 0;
    // -15 means bare deflate with no header; 15 + 16 accepts only a gzip wrapper.
    if (inflateInit2(&impl_->z, raw ? -15 : 15 + 16) != Z_OK) {  // bare deflate, or the gzip wrapper only
        cm_set_error(errbuf, errbuf_size, "inflateInit2 failed: %s", impl_->z.msg ? impl_->z.msg : "out of memory");
        return -1;
    }
    open_ = true;
    return 0;
}

int KmsGunzip::inflate(const unsigned char* p, size_t n, const std::function<int(const unsigned char*, size_t)>& emit,
                       char* errbuf, size_t errbuf_size) {
    if (!open_) {
        cm_set_error(errbuf, errbuf_size, "gzip stream not open");
        return -1;
    }
    z_stream& z = impl_->z;
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    // Once the trailer is read, any input left over is dropped; each pass gives inflate the whole
    // piece buffer again.
    while (!ended_ && z.avail_in > 0) {
        z.next_out = impl_->out.data();
        z.avail_out = static_cast<uInt>(impl_->out.size());
        // Z_BLOCK stops inflate at each deflate block boundary, so data_type can report it.
        const int rc = ::inflate(&z, keep_ ? Z_BLOCK : Z_NO_FLUSH);
        // Z_BUF_ERROR with output space left only means the input ran out, and is accepted.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out > 0)) {
            cm_set_error(errbuf, errbuf_size, "%s", z.msg ? z.msg : "inflate failed");
            return -1;
        }
        const size_t produced = impl_->out.size() - z.avail_out;
        total_out_ += produced;
        // At a block boundary (bit 128) with no bit of the last byte left
        // over: an empty block there is the flush's (00 00 FF FF).
        if (keep_ && (z.data_type & 128) && (z.data_type & 63) == 0) {
            // The output has not grown since the previous boundary, so the block that just ended
            // was empty. Example: boundaries at output 5000 and again at 5000, byte-aligned,
            // record {total_in, 5000}; total_in counts the gzip header too.
            if (impl_->boundary_out == total_out_) {
                // When the list is full, the oldest unclaimed point is dropped.
                if (impl_->flushes.size() >= kMaxFlushPoints) impl_->flushes.pop_front();
                impl_->flushes.push_back(FlushPoint{z.total_in, total_out_});
            }
        }
        // Every boundary updates boundary_out, whether or not it is byte-aligned.
        if (keep_ && (z.data_type & 128)) impl_->boundary_out = total_out_;
        if (rc == Z_STREAM_END) ended_ = true;
        if (produced > 0) {
            const int r = emit(impl_->out.data(), produced);
            if (r != 0) return r;
        }
    }
    return 0;
}

bool KmsGunzip::flush_point_from(uint64_t out, FlushPoint* fp) {
    auto& f = impl_->flushes;
    while (!f.empty() && f.front().out < out) f.pop_front();
    if (f.empty()) return false;
    *fp = f.front();
    return true;
}
