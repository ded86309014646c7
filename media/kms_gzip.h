// The gzip stream of a compressed backup: one gzip member that zlib's
// inflate reads back, written at the configured level (ISA-L's igzip at
// levels 1 to 3, which is several times faster there; zlib above). The
// compressed bytes collect in an output buffer from which the write loop
// takes whole media-server blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class KmsGzip {
public:
    KmsGzip();
    ~KmsGzip();
    KmsGzip(const KmsGzip&) = delete;
    KmsGzip& operator=(const KmsGzip&) = delete;

    // Starts the stream at level 1..9. 0, or -1 with the reason.
    int open(int level, char* errbuf, size_t errbuf_size);
    // Compresses n bytes. 0, or -1 with the stream's error text.
    int compress(const unsigned char* p, size_t n, char* errbuf, size_t errbuf_size);
    // Ends the current deflate block so that the bytes so far are in the
    // output and the next byte starts at total_out() (an item's offset).
    int flush_point(char* errbuf, size_t errbuf_size);
    // Ends the stream (gzip trailer included).
    int finish(char* errbuf, size_t errbuf_size);

    // Compressed bytes waiting to be taken, and where they are.
    size_t pending() const { return end_ - head_; }
    const unsigned char* data() const { return out_.data() + head_; }
    void consume(size_t n);
    // Compressed bytes produced so far (taken or not).
    uint64_t total_out() const { return total_out_; }
    // True when ISA-L does the work.
    bool isal() const { return isal_; }

private:
    int run(const unsigned char* p, size_t n, int mode, char* errbuf, size_t errbuf_size);
    void reserve(size_t n);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool isal_ = false;
    bool open_ = false;
    std::vector<unsigned char> out_;
    size_t head_ = 0, end_ = 0;
    uint64_t total_out_ = 0;
};

// The reading side for a restore: inflates that gzip stream piece by piece
// (pieces of any size, as blocks arrive) into a fixed output buffer, so a
// block that inflates to much more never needs more memory. Bytes after the
// end of the stream (the fill bytes of the last block) are ignored.
class KmsGunzip {
public:
    KmsGunzip();
    ~KmsGunzip();
    KmsGunzip(const KmsGunzip&) = delete;
    KmsGunzip& operator=(const KmsGunzip&) = delete;

    // Output is handed on in pieces of at most this many bytes.
    static constexpr size_t kPiece = 256 * 1024;

    // Starts a stream: a gzip stream, or with `raw` bare deflate data that
    // begins at a flush point of one (an item of a compressed backup).
    // 0, or -1 with the reason.
    int open(char* errbuf, size_t errbuf_size, bool raw = false);
    bool raw() const { return raw_; }
    // Inflates n bytes, handing each filled piece of output to `emit`
    // (which returns 0 to go on; another value ends the call with it).
    // 0; -1 with zlib's text for damaged data; or emit's value.
    int inflate(const unsigned char* p, size_t n, const std::function<int(const unsigned char*, size_t)>& emit,
                char* errbuf, size_t errbuf_size);
    // True once the gzip trailer was read.
    bool ended() const { return ended_; }
    // Bytes produced so far.
    uint64_t total_out() const { return total_out_; }

    // Where the compressed stream was flushed (KmsGzip::flush_point): an
    // empty deflate block that ends on a byte boundary. `in` counts from the
    // stream start (gzip header included), as the backup's item offsets do.
    struct FlushPoint {
        uint64_t in = 0, out = 0;
    };
    // Records the flush points met from now on (inflating block by block,
    // which costs a little). Call after open().
    void keep_flush_points() { keep_ = true; }
    // The first recorded flush point at or after output position `out`;
    // those before it are forgotten (ask in increasing `out`). False when
    // there is none yet.
    bool flush_point_from(uint64_t out, FlushPoint* fp);

private:
    // Keeps at most this many unclaimed flush points (one per list item, and
    // items are claimed as they are found).
    static constexpr size_t kMaxFlushPoints = 65536;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool open_ = false;
    bool raw_ = false;
    bool ended_ = false;
    bool keep_ = false;
    uint64_t total_out_ = 0;
};
