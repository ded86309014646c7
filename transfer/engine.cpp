// The send and receive loops of every engine, the watch of the control
// connection and the data time-out while they wait, and the small helpers
// the engines share.
#include "transfer/engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/bounded.h"
#include "common/checksum.h"
#include "common/log.h"
#include "common/timing.h"
#include "common/vuza_progress.h"
#include "transfer/dataconn.h"
#include "transfer/engine_overlap.h"

namespace {

// Pipe stream of pipe mode, or -1 for none. vuza_peer_of uses it only for a record whose
// data_socket is exactly -1.
int g_pipe_stream = -1;
// SYNC_ON_CLOSE starts on. These two are plain globals without locking, so they are set before any
// engine thread reads them.
bool g_sync_on_close = true;

// Longest control input read at once while data moves.
constexpr size_t kControlReadSize = 16384;

// Both 0 and -1 count as "no data socket", so a descriptor numbered 0 is never taken as a data
// connection.
bool record_has_socket(const VUZA_THREAD_INFO* rec) { return rec->data_socket != 0 && rec->data_socket != -1; }

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock neither shortens nor stretches a wait. The
// result is truncated to whole milliseconds.
long ms_since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The control input without the Telnet interrupt sequence (IAC IP IAC DM)
// and blanks that clients put before an urgent ABOR.
const char* skip_telnet(const char* p, const char* end) {
    while (p < end && (static_cast<unsigned char>(*p) >= 0xF0 || *p == ' ' || *p == '\r' || *p == '\n')) ++p;
    // Every byte from 0xF0 up is skipped along with the blanks. The result is end when only such
    // bytes came; the NUL that the caller puts at end then makes the ABOR compare fail.
    return p;
}

// Fails with the time-out text of the socket layer (10060).
int fail_timed_out(const VuzaWatch& w, char* errbuf, size_t errbuf_size) {
    // The socket-layer error is set first, because kl_sockerror_text reads it to produce the
    // time-out text.
    kl_set_sockerror(KL_WSAETIMEDOUT);
    char text[512];
    kl_sockerror_text(text, sizeof text);
    char where[96];
    cm_snprintf(where, sizeof where, "Transfer: no progress for %ld ms (DATA_TIMEOUT)", w.timeout_ms);
    return cm_fail(errbuf, errbuf_size, where, "%s", text);
}

}  // namespace

// -------------------------------------------------------------- helpers

size_t vuza_block_bytes(const VUZA_THREAD_INFO* rec) {
    // A null record counts as 0 and so gets the default. Example: vuza_bufsize 256 gives 262144
    // bytes; 0 or 1000 gives 64 × 1024 = 65536.
    int kib = rec ? rec->vuza_bufsize : 0;
    if (kib < 1 || kib > VUZA_BUFSIZE_MAX_KIB) kib = VUZA_BUFSIZE_DEFAULT_KIB;
    return static_cast<size_t>(kib) * 1024;
}

int vuza_fail_sys(char* errbuf, size_t errbuf_size, const char* where, int err) {
    char text[512];
    return cm_fail(errbuf, errbuf_size, where, "%s", GetErrorText(text, sizeof text, err));
}

int vuza_fail_socket(char* errbuf, size_t errbuf_size, const char* where, int err, bool receiving) {
    // errno is turned into the socket layer's error first, with the direction passed along, so
    // that the text is the socket layer's and not the system's.
    kl_sockerror_from_errno(err, receiving);
    char text[512];
    kl_sockerror_text(text, sizeof text);
    return cm_fail(errbuf, errbuf_size, where, "%s", text);
}

// Process-wide and unsynchronised; the header asks for it to be set by the worker before
// transfers.
void vuza_set_sync_on_close(bool on) { g_sync_on_close = on; }
bool vuza_sync_on_close() { return g_sync_on_close; }

void vuza_set_pipe_stream(int fd) { g_pipe_stream = fd; }
int vuza_pipe_stream() { return g_pipe_stream; }

int vuza_peer_of(const VUZA_THREAD_INFO* rec, VuzaPeer* peer, char* errbuf, size_t errbuf_size) {
    // The pipe stream wins only for data_socket -1. A record with data_socket 0 fails below even
    // when a pipe stream is set.
    if (rec->data_socket == -1 && g_pipe_stream >= 0) {
        peer->fd = g_pipe_stream;
        peer->is_stream = true;
        return 0;
    }
    // Values above INT_MAX are refused because the peer keeps its descriptor as an int.
    if (!record_has_socket(rec) || rec->data_socket > INT_MAX)
        return cm_fail(errbuf, errbuf_size, nullptr, "No data connection");
    peer->fd = static_cast<int>(rec->data_socket);
    peer->is_stream = false;
    return 0;
}

int vuza_send_150(const VUZA_THREAD_INFO* rec, const char* what, char* errbuf, size_t errbuf_size) {
    // Without a data socket (pipe mode) or without a usable control socket, no reply is sent and 0
    // is returned: this is not an error.
    if (!record_has_socket(rec) || rec->control_socket <= 0 || rec->control_socket > INT_MAX) return 0;
    char line[1024];
    const size_t len = cm_snprintf(line, sizeof line, "150 Opening data connection for %s. Please wait...\r\n", what);
    // A short send counts as failure; the reply is not resent.
    if (iSendBuffer(static_cast<int>(rec->control_socket), line, static_cast<int>(len), 0) != static_cast<int>(len)) {
        char text[512];
        kl_sockerror_text(text, sizeof text);
        return cm_fail(errbuf, errbuf_size, "Cannot send 150 reply", "%s", text);
    }
    return 0;
}

VuzaBlock vuza_alloc_block(size_t bytes) {
    // Page-aligned, so that the kernel copies in and out run at full width.
    void* p = nullptr;
    // On failure the block is empty; vuza_engine_start turns that into an ENOMEM failure.
    if (posix_memalign(&p, 4096, bytes) != 0) return VuzaBlock();
    return VuzaBlock(static_cast<char*>(p));
}

void vuza_engine_reset(VUZA_THREAD_INFO* rec, char* errbuf, size_t errbuf_size) {
    // Clears errbuf, so an error text from an earlier transfer cannot be read as this one's.
    cm_set_error(errbuf, errbuf_size, "%s", "");
    rec->adler32 = CM_ADLER32_INIT;
    rec->bytes_moved = 0;
}

int vuza_engine_start(const VUZA_THREAD_INFO* rec, size_t block, VuzaPeer* peer, VuzaBlock* buf, char* errbuf,
                      size_t errbuf_size) {
    // The peer is checked first, so no buffer is allocated when there is no data connection.
    if (vuza_peer_of(rec, peer, errbuf, errbuf_size) != 0) return -1;
    *buf = vuza_alloc_block(block);
    if (!*buf) return vuza_fail_sys(errbuf, errbuf_size, "Transfer buffer", ENOMEM);
    return 0;
}

// Reads rec->adler32 only at destruction, so the logged value covers whatever was moved before any
// early return.
VuzaAdlerLog::~VuzaAdlerLog() { LogPrintf("%s: adler32:%lu", function_, static_cast<unsigned long>(rec_->adler32)); }

VuzaSigpipeGuard::VuzaSigpipeGuard() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    // The previous mask is kept in old_, so the destructor puts back exactly what was there, even
    // when SIGPIPE was already blocked.
    pthread_sigmask(SIG_BLOCK, &s, &old_);
}

VuzaSigpipeGuard::~VuzaSigpipeGuard() {
    // A pending SIGPIPE is only consumed when this guard did the blocking. If the caller had
    // SIGPIPE blocked already, the pending signal stays theirs.
    if (!sigismember(&old_, SIGPIPE)) {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGPIPE);
            const timespec none{0, 0};
            const int saved = errno;
            // A zero time-out takes one pending SIGPIPE without waiting, so restoring the mask
            // below does not deliver it. errno is kept because the caller may still inspect the
            // EPIPE of the failed write.
            sigtimedwait(&s, nullptr, &none);
            errno = saved;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// -------------------------------------------------------------- watching

VuzaWatch vuza_watch_of(const VUZA_THREAD_INFO* rec) {
    VuzaWatch w;
    // Only descriptors 1..INT_MAX are watched; 0 or a negative value leaves control_fd at -1.
    if (rec->control_socket > 0 && rec->control_socket <= INT_MAX) w.control_fd = static_cast<int>(rec->control_socket);
    // Seconds become milliseconds (30 gives 30000) before cm_wait_ms yields the limit. A value of
    // 0 or below keeps -1, meaning no limit.
    if (rec->data_timeout > 0) w.timeout_ms = cm_wait_ms("data_timeout", rec->data_timeout * 1000L);
    return w;
}

int vuza_check_control(const VuzaWatch& w, char* errbuf, size_t errbuf_size) {
    if (w.control_fd < 0) return 0;
    // A zero time-out makes this a look, not a wait.
    pollfd p{w.control_fd, POLLIN | POLLPRI, 0};
    int r;
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    // A poll error other than EINTR is treated like "nothing to act on".
    if (r <= 0 || p.revents == 0) return 0;
    char text[kControlReadSize + 1];
    ssize_t n;
    do {
        // At most kControlReadSize bytes are read, leaving room for the NUL. MSG_DONTWAIT matters
        // because the poll may have reported only urgent data, with nothing in the normal stream.
        n = recv(w.control_fd, text, kControlReadSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // An urgent byte (the end of an ABOR sent out of band) is taken too, or
    // it would keep the connection flagged.
    if (p.revents & POLLPRI) {
        char oob;
        while (recv(w.control_fd, &oob, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
    }
    // An orderly close (0), or any receive error other than "nothing there", means the client is
    // gone and fails the transfer. EAGAIN is expected when only the urgent byte was pending.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return cm_fail(errbuf, errbuf_size, "Transfer: the client went away", "Control connection closed");
    if (n < 0) return 0;
    // Terminated for the log and so that the ABOR compare stops at the end of what came. Only the
    // start of this one read is examined.
    text[n] = '\0';
    LogPrintf("RECV: [%s]", text);
    const char* cmd = skip_telnet(text, text + n);
    if (strncasecmp(cmd, "ABOR", 4) != 0) return 0;  // anything else is dropped, as during a send
    cm_set_error(errbuf, errbuf_size, "Transfer aborted by the client");
    LogPrintf("%l1 Transfer: ABOR received");
    return VUZA_XFER_ABORTED;
}

int vuza_wait_fd(const VuzaWatch& w, int fd, short events, char* errbuf, size_t errbuf_size, bool* timed_out) {
    if (timed_out) *timed_out = false;
    auto expired = [&]() {
        if (!timed_out) return fail_timed_out(w, errbuf, errbuf_size);
        *timed_out = true;  // the caller reports it in its own words
        return -1;
    };
    // The control entry is passed to poll only when count is 2, that is, when control_fd is
    // watched.
    pollfd p[2] = {{fd, events, 0}, {w.control_fd, POLLIN | POLLPRI, 0}};
    const nfds_t count = w.control_fd >= 0 ? 2 : 1;
    // The limit runs from the start of this call, across EINTR and non-ABOR control input.
    // Example: with 30000 ms and 12000 ms gone, the next poll waits 18000.
    const Clock::time_point start = Clock::now();
    for (;;) {
        long wait = -1;
        if (w.timeout_ms >= 0) {
            wait = w.timeout_ms - ms_since(start);
            if (wait <= 0) return expired();
        }
        p[0].revents = p[1].revents = 0;
        // -1 waits without limit; larger waits are clamped to what poll takes.
        const int r = poll(p, count, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return vuza_fail_sys(errbuf, errbuf_size, "Transfer: poll", errno);
        if (r == 0) return expired();
        // The control connection is handled before data readiness, so an ABOR wins even when fd is
        // ready in the same poll.
        if (count == 2 && p[1].revents) {
            const int c = vuza_check_control(w, errbuf, errbuf_size);
            if (c != 0) return c;
        }
        // Error or hang-up bits count as ready; the read or write that follows reports them.
        if (p[0].revents) return 0;
    }
}

int vuza_watch_sleep(const VuzaWatch& w, const char* name, long ms, char* errbuf, size_t errbuf_size) {
    // With nothing to watch, the plain wait of cm_wait is used.
    if (w.control_fd < 0) {
        cm_wait(name, ms);
        return 0;
    }
    const long total = cm_wait_ms(name, ms);
    const Clock::time_point start = Clock::now();
    for (;;) {
        const long left = total - ms_since(start);
        if (left <= 0) return 0;
        pollfd p{w.control_fd, POLLIN | POLLPRI, 0};
        const int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        // A poll failure other than EINTR ends the sleep early, still with 0.
        if (r < 0 && errno != EINTR) return 0;
        if (r > 0) {
            // Input other than ABOR is consumed here, so the loop goes back to sleep for the time
            // that is left.
            const int c = vuza_check_control(w, errbuf, errbuf_size);
            if (c != 0) return c;
        }
    }
}

long vuza_read_watched(const VuzaWatch& w, int fd, bool socket, char* buf, size_t len, char* errbuf,
                       size_t errbuf_size) {
    for (;;) {
        // A socket is read without waiting first: data that is there costs one call.
        if (socket) {
            const ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return vuza_fail_socket(errbuf, errbuf_size, "recv", errno, true);
        }
        // A socket goes back to recv after the wait. Any other descriptor is read only once it is
        // ready.
        const int r = vuza_wait_fd(w, fd, POLLIN, errbuf, errbuf_size);
        if (r != 0) return r;
        if (socket) continue;
        const ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<long>(n);
        // A non-blocking pipe may still give EAGAIN after the poll; the loop then waits again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return vuza_fail_sys(errbuf, errbuf_size, "read", errno);
    }
}

int vuza_write_watched(const VuzaWatch& w, int fd, bool socket, const char* buf, size_t len, char* errbuf,
                       size_t errbuf_size) {
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL keeps a socket write free of SIGPIPE; pipe writes rely on the loops'
        // VuzaSigpipeGuard.
        const ssize_t n = socket ? send(fd, buf + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int r = vuza_wait_fd(w, fd, POLLOUT, errbuf, errbuf_size);
            if (r != 0) return r;
            continue;
        }
        // A write that returns 0 for a non-empty buffer is reported as EIO.
        const int err = n < 0 ? errno : EIO;
        return socket ? vuza_fail_socket(errbuf, errbuf_size, "send", err, false)
                      : vuza_fail_sys(errbuf, errbuf_size, "write", err);
    }
    return 0;
}

int VuzaFdSink::write(const VuzaWatch& w, const char* p, size_t len, char* errbuf, size_t errbuf_size) {
    const int r = vuza_write_watched(w, fd_, false, p, len, errbuf, errbuf_size);
    // On failure the logged count is 0.
    LogPrintf("%l4 %d bytes written from %d (%d)", r == 0 ? static_cast<int>(len) : 0, static_cast<int>(len), fd_);
    return r;
}

// ----------------------------------------------------------------- loops

int vuza_fill_block(VUZA_THREAD_INFO* rec, const VuzaWatch& w, const VuzaPeer& peer, char* buf, size_t len, bool whole,
                    size_t* filled, bool* end, char* errbuf, size_t errbuf_size, bool stop_when_idle) {
    const char* text =
        peer.is_stream ? "%l4 fReadPipe: %d bytes read from pipe" : "%l4 recv: %d bytes read from socket";
    *filled = 0;
    *end = false;
    while (*filled < len) {
        // Only once some bytes are in does a zero-time poll end the block early, so the first read
        // of each block still waits.
        if (stop_when_idle && *filled > 0) {
            pollfd p{peer.fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) break;  // nothing more now: hand on what came
        }
        const int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Network);
        const long n =
            vuza_read_watched(w, peer.fd, !peer.is_stream, buf + *filled, len - *filled, errbuf, errbuf_size);
        vuza_progress_waited(rec, VuzaWait::Network, since);
        // n below 0 is -1 or VUZA_XFER_ABORTED and goes up unchanged.
        if (n < 0) return static_cast<int>(n);
        // Bytes that earlier reads put into this block stay in *filled, and the receive loop still
        // writes them before it ends.
        if (n == 0) {
            LogPrintf("%l1 recv: %d bytes read from socket", 0);
            *end = true;
            return 0;
        }
        LogPrintf(text, static_cast<int>(n));
        // Checksummed while the bytes are still in the cache.
        rec->adler32 = cm_adler32(rec->adler32, buf + *filled, static_cast<size_t>(n));
        *filled += static_cast<size_t>(n);
        // Without whole, each receive is handed on after one read.
        if (!whole) break;
    }
    return 0;
}

int vuza_receive_loop(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSink* sink, char* buf, size_t block,
                      bool whole_blocks, const char* function, char* errbuf, size_t errbuf_size) {
    VuzaSigpipeGuard sigpipe;  // a FIFO reader may go away at any time
    if (whole_blocks && sink->writes_apart())
        return vuza_receive_overlapped(rec, peer, sink, block, function, errbuf, errbuf_size);
    const VuzaWatch w = vuza_watch_of(rec);
    // Counting continues from rec->bytes_moved, which vuza_engine_reset sets to 0.
    int64_t moved = rec->bytes_moved;
    for (bool end = false; !end;) {
        // Data that keeps coming must not hide an ABOR: one look per block.
        int r = vuza_check_control(w, errbuf, errbuf_size);
        size_t filled = 0;
        if (r == 0) r = vuza_fill_block(rec, w, peer, buf, block, whole_blocks, &filled, &end, errbuf, errbuf_size);
        if (r != 0) {
            LogPrintf("%l1 %s: receive ended after %lld bytes: %s", function,
                      static_cast<long long>(moved + static_cast<int64_t>(filled)), errbuf);
            return r;
        }
        // Happens when the end came with an empty block; end then stops the loop.
        if (filled == 0) continue;
        const int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Storage);
        r = sink->write(w, buf, filled, errbuf, errbuf_size);
        vuza_progress_waited(rec, VuzaWait::Storage, since);
        if (r != 0) {
            LogPrintf("%l1 %s: write failed after %lld bytes: %s", function, static_cast<long long>(moved), errbuf);
            return r;
        }
        // bytes_moved grows only after the sink took the block, so it never counts data lost in a
        // failed write.
        moved += static_cast<int64_t>(filled);
        rec->bytes_moved = moved;
        vuza_progress_moved(rec, moved);
    }
    LogPrintf("%l3 %s: end of data after %lld bytes", function, static_cast<long long>(moved));
    // finish runs only after the orderly end; every other way out skips it.
    return sink->finish(errbuf, errbuf_size);
}

int vuza_send_loop(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSource* source, char* buf, size_t block,
                   const char* function, char* errbuf, size_t errbuf_size) {
    VuzaSigpipeGuard sigpipe;  // a pipe-stream peer may go away at any time
    int64_t size = 0;
    // A pipe-stream peer never takes the sendfile path, even for a file source.
    const int file_fd = peer.is_stream ? -1 : source->file_fd(&size);
    if (file_fd >= 0) return vuza_send_file(rec, peer, file_fd, size, function, errbuf, errbuf_size);
    const VuzaWatch w = vuza_watch_of(rec);
    uint32_t adler = rec->adler32;
    int64_t moved = rec->bytes_moved;
    for (;;) {
        int r = vuza_check_control(w, errbuf, errbuf_size);
        if (r != 0) {
            LogPrintf("%l1 %s: ended after %lld bytes: %s", function, static_cast<long long>(moved), errbuf);
            return r;
        }
        int64_t since = vuza_progress_wait_begin(rec, VuzaWait::Storage);
        const long n = source->read(w, buf, block, errbuf, errbuf_size);
        vuza_progress_waited(rec, VuzaWait::Storage, since);
        if (n == 0) break;
        if (n < 0) {
            LogPrintf("%l1 %s: read failed after %lld bytes: %s", function, static_cast<long long>(moved), errbuf);
            return static_cast<int>(n);
        }
        // The checksum covers a block before it is sent, so after a failed send adler32 includes
        // bytes that bytes_moved does not.
        adler = cm_adler32(adler, buf, static_cast<size_t>(n));
        rec->adler32 = adler;
        since = vuza_progress_wait_begin(rec, VuzaWait::Network);
        r = vuza_write_watched(w, peer.fd, !peer.is_stream, buf, static_cast<size_t>(n), errbuf, errbuf_size);
        vuza_progress_waited(rec, VuzaWait::Network, since);
        if (peer.is_stream)
            LogPrintf("%l4 fWritePipe: %d bytes sent to pipe from %d ( spThreadData->stream=%d )",
                      r == 0 ? static_cast<int>(n) : 0, static_cast<int>(n), peer.fd);
        else
            LogPrintf("%l4 send: %d bytes sent to socket", r == 0 ? static_cast<int>(n) : 0);
        if (r != 0) {
            LogPrintf("%l1 %s: send failed after %lld bytes: %s", function, static_cast<long long>(moved), errbuf);
            return r;
        }
        // moved grows only after vuza_write_watched has written all n bytes.
        moved += n;
        rec->bytes_moved = moved;
        vuza_progress_moved(rec, moved);
    }
    LogPrintf("%l3 %s: %lld bytes sent", function, static_cast<long long>(moved));
    return 0;
}
