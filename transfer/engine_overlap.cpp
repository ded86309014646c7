// The fast paths of the engine loops. A file STOR receives one block while
// a writer thread writes the one before, so that the network and the disk
// work at the same time on two cores. A file RETR to a socket is sent with
// sendfile while a thread checksums ahead of it: the checksum reads the
// file once, the bytes on the wire never pass through this process.
#include "transfer/engine_overlap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/bounded.h"
#include "common/checksum.h"
#include "common/log.h"
#include "common/timing.h"
#include "common/vuza_progress.h"
#include "transfer/dataconn.h"

namespace {

// Blocks of an overlapped receive: one being filled, one being written and
// two that absorb a burst of either side. 4 MiB with the smallest block.
constexpr int kBlocks = 4;
// How often a receive that waits for a free block looks at the control
// connection (ABOR, a client that went away).
constexpr auto kLookInterval = std::chrono::milliseconds(100);
// The largest blocking sendfile call of a RETR: enough that the kernel, not
// this loop, paces the send (few system calls and wake-ups per GiB).
constexpr off_t kSendChunk = 4 << 20;
// The smallest call, for a client that reads slowly.
constexpr off_t kSendMin = 64 << 10;
// The first call, before the client's rate is known.
constexpr off_t kSendFirst = 1 << 20;
// Longest a blocking sendfile waits for room in the socket before it comes
// back (its SO_SNDTIMEO), so that ABOR and a vanished client are seen
// within it even while the client reads nothing.
constexpr long kSendSliceMs = 200;
// The checksum reads the file in pieces that stay in the CPU cache.
constexpr size_t kSumPiece = 256 << 10;
// How far the checksum of a RETR may run ahead of the send.
constexpr off_t kSumAhead = 8 << 20;

// The writer thread of an overlapped receive and the blocks it shares with
// the receiving thread. Blocks go round: free -> filled by the receiver ->
// written by the writer -> free. Goes away only after the thread has ended.
class BlockWriter {
public:
    BlockWriter(VUZA_THREAD_INFO* rec, VuzaSink* sink, const VuzaWatch& w, const char* function)
        : rec_(rec), sink_(sink), w_(w), function_(function), moved_(rec->bytes_moved) {}
    ~BlockWriter() { stop(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Allocates the blocks and starts the thread. 0, or -1 with the reason.
    int start(size_t block, char* errbuf, size_t errbuf_size) {
        for (auto& b : blocks_) {
            b = vuza_alloc_block(block);
            if (!b) return vuza_fail_sys(errbuf, errbuf_size, "Transfer buffer", ENOMEM);
            free_[free_count_++] = b.get();
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return vuza_fail_sys(errbuf, errbuf_size, "Writer thread", e.code().value());
        }
        return 0;
    }

    // A free block for the next receive, waiting while the writer is behind
    // and watching the control connection meanwhile. 0 with *p; the
    // writer's failure; or as vuza_check_control.
    int take(char** p, char* errbuf, size_t errbuf_size) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (result_ != 0) return failure(errbuf, errbuf_size);
            if (free_count_ > 0) {
                *p = free_[--free_count_];
                return 0;
            }
            to_receiver_.wait_for(lock, kLookInterval);
            lock.unlock();
            const int c = vuza_check_control(w_, errbuf, errbuf_size);
            lock.lock();
            if (c != 0) return c;
        }
    }

    // Hands a block taken with take() to the writer; len 0 gives it back.
    void give(char* p, size_t len) {
        std::lock_guard<std::mutex> lock(m_);
        if (len == 0) {
            free_[free_count_++] = p;
            return;
        }
        full_[(head_ + full_count_) % kBlocks] = Filled{p, len};
        ++full_count_;
        to_writer_.notify_one();
    }

    // After the last block: waits until the writer has written every block
    // and ended. 0, or the writer's failure.
    int drain(char* errbuf, size_t errbuf_size) {
        {
            std::lock_guard<std::mutex> lock(m_);
            closing_ = true;
            to_writer_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(m_);
        return result_ != 0 ? failure(errbuf, errbuf_size) : 0;
    }

    // Ends the thread after the block it writes now; blocks not yet written
    // are dropped (the transfer has failed).
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            cancel_ = true;
            to_writer_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Filled {
        char* p;
        size_t len;
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            to_writer_.wait(lock, [this] { return cancel_ || full_count_ > 0 || closing_; });
            if (cancel_ || full_count_ == 0) return;  // cancelled, or closing with nothing left
            const Filled f = full_[head_];
            head_ = (head_ + 1) % kBlocks;
            --full_count_;
            lock.unlock();
            char err[1024] = "";
            const int r = sink_->write(w_, f.p, f.len, err, sizeof err);
            if (r == 0) {
                moved_ += static_cast<int64_t>(f.len);
                rec_->bytes_moved = moved_;
                vuza_progress_moved(rec_, moved_);
            } else {
                LogPrintf("%l1 %s: write failed after %lld bytes: %s", function_, static_cast<long long>(moved_), err);
            }
            lock.lock();
            free_[free_count_++] = f.p;
            if (r != 0) {
                result_ = r;
                cm_strlcpy(err_, err, sizeof err_);
            }
            to_receiver_.notify_one();
            if (r != 0) return;
        }
    }

    int failure(char* errbuf, size_t errbuf_size) const {
        cm_strlcpy(errbuf, err_, errbuf_size);
        return result_;
    }

    VUZA_THREAD_INFO* rec_;
    VuzaSink* sink_;
    const VuzaWatch w_;
    const char* function_;
    int64_t moved_;  // the writer's count; only the writer touches it

    VuzaBlock blocks_[kBlocks];
    char* free_[kBlocks] = {};
    int free_count_ = 0;
    Filled full_[kBlocks] = {};  // a ring in the order received
    int head_ = 0;
    int full_count_ = 0;

    std::mutex m_;
    std::condition_variable to_writer_;
    std::condition_variable to_receiver_;
    bool closing_ = false;  // no more blocks come
    bool cancel_ = false;   // stop after the current block
    int result_ = 0;        // the writer's failure
    char err_[1024] = "";
    std::thread thread_;  // last: started after everything it uses exists
};

// Puts a socket into blocking mode with a send time-out of `slice_ms` for
// the life of the object, so that a sendfile blocks in the kernel for at
// most that long; both are put back afterwards.
class SendSlices {
public:
    SendSlices(int fd, long slice_ms) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        socklen_t len = sizeof old_;
        have_old_ = getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &old_, &len) == 0;
        if (flags_ >= 0 && (flags_ & O_NONBLOCK)) fcntl(fd, F_SETFL, flags_ & ~O_NONBLOCK);
        const timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    ~SendSlices() {
        if (have_old_) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &old_, sizeof old_);
        if (flags_ >= 0 && (flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
    }
    SendSlices(const SendSlices&) = delete;
    SendSlices& operator=(const SendSlices&) = delete;

private:
    int fd_;
    int flags_;
    timeval old_{};
    bool have_old_ = false;
};

// The checksum of a sendfile RETR, on a thread of its own that reads the
// file (pread, kSumPiece at a time) up to kSumAhead ahead of the send, so
// that it is computed while the kernel sends. The send takes only bytes
// already checksummed. Goes away only after the thread has ended.
class SumAhead {
public:
    SumAhead(int fd, int64_t size, uint32_t adler) : fd_(fd), size_(size), adler_(adler) {}
    ~SumAhead() {
        {
            std::lock_guard<std::mutex> lock(m_);
            cancel_ = true;
            to_summer_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }
    SumAhead(const SumAhead&) = delete;
    SumAhead& operator=(const SumAhead&) = delete;

    // Starts the thread. 0, or -1 (logged).
    int start(char* errbuf, size_t errbuf_size) {
        buf_ = vuza_alloc_block(kSumPiece);
        if (!buf_) return vuza_fail_sys(errbuf, errbuf_size, "Transfer buffer", ENOMEM);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return vuza_fail_sys(errbuf, errbuf_size, "Checksum thread", e.code().value());
        }
        return 0;
    }

    // Records that the send reached `sent`, and waits, watching the control
    // connection, until more than that is checksummed. 0 with *summed (the
    // bytes from the start checksummed, above sent) and *adler their
    // checksum; 1 when the file ended early (it shrank); -1 when a read
    // failed (logged); or as vuza_check_control.
    int next(off_t sent, const VuzaWatch& w, off_t* summed, uint32_t* adler, char* errbuf, size_t errbuf_size) {
        std::unique_lock<std::mutex> lock(m_);
        sent_ = sent;
        to_summer_.notify_one();
        for (;;) {
            if (summed_ > sent) {
                *summed = summed_;
                *adler = adler_;
                return 0;
            }
            if (result_ != 0) {
                cm_strlcpy(errbuf, err_, errbuf_size);
                return result_;
            }
            to_sender_.wait_for(lock, kLookInterval);
            lock.unlock();
            const int c = vuza_check_control(w, errbuf, errbuf_size);
            lock.lock();
            if (c != 0) return c;
        }
    }

    // Records that the send reached `sent`, so that the thread may run on.
    void sent_to(off_t sent) {
        std::lock_guard<std::mutex> lock(m_);
        sent_ = sent;
        to_summer_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        while (summed_ < size_) {
            to_summer_.wait(lock, [this] { return cancel_ || summed_ - sent_ < kSumAhead; });
            if (cancel_) return;
            const off_t from = summed_;
            uint32_t adler = adler_;
            lock.unlock();
            const size_t want = static_cast<size_t>(std::min<off_t>(size_ - from, static_cast<off_t>(kSumPiece)));
            ssize_t k;
            do {
                k = pread(fd_, buf_.get(), want, from);
            } while (k < 0 && errno == EINTR);
            char err[512] = "";
            if (k < 0) vuza_fail_sys(err, sizeof err, "pread", errno);
            if (k > 0) adler = cm_adler32(adler, buf_.get(), static_cast<size_t>(k));
            lock.lock();
            if (k <= 0) {
                result_ = k < 0 ? -1 : 1;
                cm_strlcpy(err_, err, sizeof err_);
                to_sender_.notify_one();
                return;
            }
            adler_ = adler;
            summed_ += static_cast<off_t>(k);
            to_sender_.notify_one();
        }
    }

    const int fd_;
    const off_t size_;
    VuzaBlock buf_;  // only the thread touches it

    std::mutex m_;
    std::condition_variable to_summer_;
    std::condition_variable to_sender_;
    off_t summed_ = 0;  // checksummed from the start
    uint32_t adler_;    // of those bytes
    off_t sent_ = 0;    // the send's position
    bool cancel_ = false;
    int result_ = 0;  // 1: the file ended early; -1: a read failed
    char err_[512] = "";
    std::thread thread_;  // last: started after everything it uses exists
};

// One blocking sendfile of at most *call bytes from `sent` up to `end`.
// The send time-out bounds each of the kernel's socket writes inside a
// call, not the call, so *call is sized to last about half a slice at the
// rate the client took this one (growing at most twofold, as a call that
// only filled the socket's buffer overstates the rate). What sendfile gave:
// the count, 0 at an early end of the file, -1 with errno.
ssize_t send_some(int sock, int file_fd, off_t sent, off_t end, long slice_ms, off_t* call) {
    off_t pos = sent;
    const auto started = std::chrono::steady_clock::now();
    const ssize_t s = sendfile(sock, file_fd, &pos, static_cast<size_t>(std::min(*call, end - sent)));
    if (s <= 0) return s;
    const int err = errno;
    const double us = static_cast<double>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
    const double fits = static_cast<double>(s) / us * static_cast<double>(slice_ms) * 500.0;
    *call = std::clamp(static_cast<off_t>(std::min(fits, 2.0 * static_cast<double>(*call))), kSendMin, kSendChunk);
    errno = err;
    return s;
}

}  // namespace

int vuza_receive_overlapped(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSink* sink, size_t block,
                            const char* function, char* errbuf, size_t errbuf_size) {
    block = std::max(block, VUZA_OVERLAP_BLOCK_BYTES);
    const VuzaWatch w = vuza_watch_of(rec);
    BlockWriter writer(rec, sink, w, function);
    if (writer.start(block, errbuf, errbuf_size) != 0) return -1;
    int64_t received = rec->bytes_moved;
    for (bool end = false; !end;) {
        // Data that keeps coming must not hide an ABOR: one look per block.
        int r = vuza_check_control(w, errbuf, errbuf_size);
        char* buf = nullptr;
        if (r == 0) {
            // A receiver waiting for a free block waits on storage.
            const int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Storage);
            r = writer.take(&buf, errbuf, errbuf_size);
            vuza_progress_waited(rec, VuzaWait::Storage, since);
        }
        size_t filled = 0;
        if (r == 0) r = vuza_fill_block(rec, w, peer, buf, block, true, &filled, &end, errbuf, errbuf_size, true);
        if (r != 0) {
            LogPrintf("%l1 %s: ended after %lld bytes received: %s", function,
                      static_cast<long long>(received + static_cast<int64_t>(filled)), errbuf);
            writer.stop();
            return r;
        }
        writer.give(buf, filled);
        received += static_cast<int64_t>(filled);
    }
    const int r = writer.drain(errbuf, errbuf_size);
    if (r != 0) return r;
    LogPrintf("%l3 %s: end of data after %lld bytes", function, static_cast<long long>(rec->bytes_moved));
    return sink->finish(errbuf, errbuf_size);
}

int vuza_send_file(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, int file_fd, int64_t size, const char* function,
                   char* errbuf, size_t errbuf_size) {
    const VuzaWatch w = vuza_watch_of(rec);
    const long slice_ms = cm_wait_ms("send_slice", kSendSliceMs);
    // A wait for room after a slice that moved nothing: the slice counts
    // towards DATA_TIMEOUT.
    VuzaWatch after_slice = w;
    if (w.timeout_ms >= 0) after_slice.timeout_ms = std::max(0L, w.timeout_ms - slice_ms);
    int64_t moved = rec->bytes_moved;
    // What is sent is what was checksummed only while the file keeps its
    // size; a file that grows or shrinks meanwhile is a failed restore.
    auto changed = [&]() {
        struct stat st {};
        const long long now = fstat(file_fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        return cm_fail(errbuf, errbuf_size, function,
                       "The file changed its size while it was sent: %lld bytes at the start, %lld now",
                       static_cast<long long>(size), now);
    };
    auto failed = [&](int r) {
        LogPrintf("%l1 %s: send failed after %lld bytes: %s", function, static_cast<long long>(moved), errbuf);
        return r;
    };
    SumAhead sums(file_fd, size, rec->adler32);
    if (sums.start(errbuf, errbuf_size) != 0) return -1;
    SendSlices slices(peer.fd, slice_ms);
    // Blocking sendfile calls up to what is checksummed, with a look at the
    // control connection between them.
    off_t call = kSendFirst;
    off_t summed = 0;
    off_t sent = 0;
    while (sent < size) {
        int r = vuza_check_control(w, errbuf, errbuf_size);
        if (r != 0) return failed(r);
        if (summed <= sent) {
            uint32_t adler = 0;
            const int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Storage);
            r = sums.next(sent, w, &summed, &adler, errbuf, errbuf_size);
            vuza_progress_waited(rec, VuzaWait::Storage, since);
            if (r > 0) return changed();
            if (r != 0) return failed(r);
            rec->adler32 = adler;
        }
        int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Network);
        const ssize_t s = send_some(peer.fd, file_fd, sent, summed, slice_ms, &call);
        const int err = errno;
        vuza_progress_waited(rec, VuzaWait::Network, since);
        if (s > 0) {
            LogPrintf("%l4 send: %d bytes sent to socket", static_cast<int>(s));
            sent += static_cast<off_t>(s);
            sums.sent_to(sent);
            moved += static_cast<int64_t>(s);
            rec->bytes_moved = moved;
            vuza_progress_moved(rec, moved);
            continue;
        }
        if (s == 0) return changed();  // the file ended early
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            return failed(vuza_fail_socket(errbuf, errbuf_size, "sendfile", err, false));
        // A whole slice without room: the client reads nothing now.
        since = vuza_progress_wait_begin(rec, VuzaWait::Network);
        r = vuza_wait_fd(after_slice, peer.fd, POLLOUT, errbuf, errbuf_size);
        vuza_progress_waited(rec, VuzaWait::Network, since);
        if (r != 0) return failed(r);
    }
    struct stat st {};
    if (fstat(file_fd, &st) == 0 && st.st_size != size) return changed();
    LogPrintf("%l3 %s: %lld bytes sent", function, static_cast<long long>(moved));
    return 0;
}
