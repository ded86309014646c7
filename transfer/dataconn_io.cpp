// The send and receive loops of the transfer engines and the closing of
// data sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "common/timing.h"
#include "transfer/dataconn.h"

namespace {

// Sends never raise SIGPIPE: a vanished client is an error result.
constexpr int kSendFlags = MSG_NOSIGNAL;

// Counts consecutive sends that made no progress (returned 0, or failed with 10004 or 10035); any
// send that moves bytes resets the count, so only a stall this long ends iSendBuffer.
constexpr int kSendRetryLimit = 300;
// One read of control input while sending; the read buffer is one byte larger so the text can be
// terminated for logging and comparing.
constexpr size_t kControlReadSize = 16384;
constexpr const char kReply426[] = "426 Connection closed; transfer aborted. \r\n";

// Waits until fd can take more data. 0, or -1 (errno) when poll failed.
int wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    // No time limit: this returns only when fd is writable or poll fails with something other than
    // EINTR.
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- sending

int iSendBuffer(int sock, const char* buffer, int length, int flags) {
    // Nothing to send, or no buffer, returns 0 at once and records no socket failure.
    if (length <= 0 || !buffer) return 0;
    int sent = 0;
    int retries = 0;
    bool failed = false;
    while (sent < length) {
        // After a partial send retries is 0 again, so this logs each resumption, e.g. 4000 of
        // 10000 sent logs "rest 6000 < 10000".
        if (sent > 0 && retries == 0) LogPrintf("iSendBuffer: retry send with rest %d < %d", length - sent, length);
        // MSG_NOSIGNAL is always added, so a client that has gone shows up as a failure here and
        // not as a signal.
        const ssize_t n = send(sock, buffer + sent, static_cast<size_t>(length - sent), flags | kSendFlags);
        if (n > 0) {
            sent += static_cast<int>(n);
            retries = 0;
            continue;
        }
        if (n == 0) {
            ++retries;
            LogPrintf("%l1 iSendBuffer: retry (%d) bcs. send() returned 0", retries);
        } else {
            const int wsa = kl_sockerror_from_errno(errno, false);
            if (wsa == KL_WSAEINTR) {
                ++retries;
                LogPrintf("%l1 iSendBuffer: retry (%d) send() - got WSAEINTR", retries);
            } else if (wsa == KL_WSAEWOULDBLOCK) {
                ++retries;
                // Would-block is frequent on a full non-blocking socket, so it is logged only from
                // the fourth consecutive retry on.
                if (retries >= 4) LogPrintf("%l1 iSendBuffer: retry (%d) send() - got WSAEWOULDBLOCK", retries);
            } else {
                LogPrintf("%l0 iSendBuffer: got socket error %d > break send() loop", wsa);
                failed = true;
                break;
            }
        }
        if (retries >= kSendRetryLimit) {
            LogPrintf("%l0 iSendBuffer: Error: Breaking send() after %d retries.", retries);
            failed = true;
            break;
        }
        // The first retry is immediate; from the second on each waits 10 ms. At 300 the loop
        // breaks before waiting, so a full stall takes about 298 waits, roughly 3 s.
        if (retries >= 2) cm_wait("send_retry", KL_SEND_RETRY_MS);
    }
    if (failed)
        LogPrintf("%l0 iSendBuffer: Error: send() failed after %d bytes from %d sent", sent, length);
    else
        LogPrintf("%l3 iSendBuffer: ok");
    // A result below length means failure; the caller has to compare, since no negative value is
    // returned.
    return sent;
}

namespace {

// Reads what the control connection holds while data is being sent. Returns
// true when it was an ABOR (the 426 reply has been sent). Sets *closed when
// the control connection ended, so it is not watched any more.
bool control_input_is_abort(int control_socket, bool* closed) {
    char text[kControlReadSize + 1];
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps this from blocking when poll reported input that is not there to
        // read.
        n = recv(control_socket, text, kControlReadSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // 0 means the client closed; an error other than would-block means the connection failed.
        // In both cases the caller stops watching, because poll would report this socket again on
        // every piece.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) *closed = true;
        return false;
    }
    text[n] = '\0';
    LogPrintf("RECV: [%s]", text);
    // Only the start of this one read is compared, case-sensitively; the read has already consumed
    // the input, so whatever was not ABOR is lost.
    if (std::strncmp(text, "ABOR", 4) != 0) return false;  // anything else is dropped
    LogPrintf("SEND: [%s]", "426 Connection closed; transfer aborted.");
    // sizeof - 1 leaves out the string's terminating NUL.
    const ssize_t s = send(control_socket, kReply426, sizeof kReply426 - 1, kSendFlags);
    if (s != static_cast<ssize_t>(sizeof kReply426 - 1)) {
        char etext[256];
        kl_sockerror_from_errno(s < 0 ? errno : EIO, false);
        LogPrintf("%l0 VUZA: Cannot send datagram FTP_MSG_426. Reason %s", kl_sockerror_text(etext, sizeof etext));
    }
    // The transfer is stopped even when the 426 reply could not be sent.
    return true;
}

}  // namespace

int SendN(int data_socket, int control_socket, const char* buffer, int length, int flags) {
    if (length <= 0 || !buffer) return 0;
    // 0 as well as -1 means no control connection, following the "none" convention of connection
    // records.
    bool watch = control_socket > 0;
    pollfd fds[2] = {{control_socket, POLLIN | POLLPRI, 0}, {data_socket, POLLOUT, 0}};
    int done = 0;
    while (done < length) {
        // The piece is the rest, capped at 1 MiB: 2.5 MiB goes as 1 MiB, 1 MiB, 0.5 MiB. A short
        // send only advances done, and the next piece is worked out from what is left.
        const int piece = length - done < KL_SENDN_PIECE ? length - done : KL_SENDN_PIECE;
        LogPrintf("%l6 SendN: writing %d bytes to socket", piece);
        if (watch) {
            fds[0].revents = fds[1].revents = 0;
            int r;
            // Waits with no time limit until the control connection has input or the data socket
            // has room.
            while ((r = poll(fds, 2, -1)) < 0 && errno == EINTR) {
            }
            // Hang-up and error on the control socket count as input, so control_input_is_abort
            // can find it closed and turn the watch off.
            if (r > 0 && (fds[0].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
                bool closed = false;
                if (control_input_is_abort(control_socket, &closed)) return -2;
                if (closed) watch = false;
            }
        }
        // MSG_MORE on all but the last piece lets the kernel join the pieces
        // into full segments instead of sending one packet per piece. While
        // the control connection is watched the send never blocks: a full
        // socket goes back to the wait above, where an ABOR is still seen.
        const int more = done + piece < length ? MSG_MORE : 0;
        const int nowait = watch ? MSG_DONTWAIT : 0;
        ssize_t n = send(data_socket, buffer + done, static_cast<size_t>(piece), flags | more | nowait | kSendFlags);
        // Goes back to the top of the loop, where the control connection is polled again before
        // the resend when it is watched.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No room (a non-blocking socket, or the wait above was woken by
            // the control connection): wait for room, try again.
            if (watch || wait_writable(data_socket) == 0) continue;
        }
        if (n < 0) {
            const int err = errno;
            kl_sockerror_from_errno(err, false);
            char etext[256];
            LogPrintf("SendN: send returned %d, errno %d: %s", static_cast<int>(n), err,
                      kl_sockerror_text(etext, sizeof etext));
            // The negative send result (-1) stays distinct from the -2 of an ABOR.
            return static_cast<int>(n);
        }
        done += static_cast<int>(n);
        LogPrintf("%l6 SendN: Wrote %d bytes to socket", static_cast<int>(n));
    }
    return length;
}

// -------------------------------------------------------------- receiving

namespace {
// One time-out for the whole process, shared by every VOR_recv; 0 makes the poll below return at
// once, negative skips the poll.
int g_select_timeout_s = 0;
RecvNState g_recv_state;
}  // namespace

void VOR_set_select_timeout(int seconds, int sock) {
    (void)sock;
    g_select_timeout_s = seconds;
    LogPrintf("%l5 VOR_set_select_timeout: i_Data_Timeout %d", seconds);
}

int VOR_recv(int sock, char* buffer, int length, int flags) {
    if (length < 0 || (!buffer && length > 0)) {
        kl_set_sockerror(KL_WSAEINVAL);
        return -1;
    }
    ssize_t n;
    if (g_select_timeout_s >= 0) {
        // Data that is already waiting needs no wait: one call instead of two.
        do {
            n = recv(sock, buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // 0 here is the end of data, returned as it is.
        if (n >= 0) return static_cast<int>(n);
        // An invalid descriptor returns 0 like the end of data, so RecvN stops as it would at the
        // end.
        if (errno == EBADF || errno == ENOTSOCK) {
            // What the wait would have reported: no socket to wait on.
            const int wsa = kl_sockerror_from_errno(errno, false);
            char etext[256];
            LogPrintf("%l0 VOR_recv: select returned [%d], error [%d]: %s", -1, wsa,
                      kl_sockerror_text(etext, sizeof etext));
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            kl_sockerror_from_errno(errno, true);
            return -1;
        }
        // Seconds are converted to milliseconds in 64 bits and capped at INT_MAX: 3,000,000 s
        // would be 3e9 ms and is cut to INT_MAX.
        const long long ms = static_cast<long long>(g_select_timeout_s) * 1000;
        pollfd p{sock, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms))) < 0 && errno == EINTR) {
        }
        if (r == 0) {
            LogPrintf("%l0 VOR_recv: ATTENTION: Timeout after [%d] seconds", g_select_timeout_s);
            kl_set_sockerror(KL_WSAETIMEDOUT);
            return -1;
        }
        // A poll failure other than EINTR is only logged; the blocking receive below still runs.
        if (r < 0 || (p.revents & POLLNVAL)) {
            const int wsa = r < 0 ? kl_sockerror_from_errno(errno, false) : kl_sockerror_from_errno(EBADF, false);
            char etext[256];
            LogPrintf("%l0 VOR_recv: select returned [%d], error [%d]: %s", r < 0 ? -1 : r, wsa,
                      kl_sockerror_text(etext, sizeof etext));
            if (p.revents & POLLNVAL) return 0;
        }
    } else {
        LogPrintf("%l5 VOR_recv: call recv() without select()");
    }
    // After a ready poll this returns without waiting; with a negative time-out it may block for
    // as long as the peer sends nothing.
    do {
        n = recv(sock, buffer, static_cast<size_t>(length), flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Marked as a receive so that a socket time-out (EAGAIN) is recorded as 10060.
        kl_sockerror_from_errno(errno, true);
        return -1;
    }
    return static_cast<int>(n);
}

int RecvN(int sock, char* buffer, int length, int flags) {
    if (length < 0 || (!buffer && length > 0)) {
        kl_set_sockerror(KL_WSAEINVAL);
        return -1;
    }
    int nleft = length;
    while (nleft > 0) {
        // The receive writes behind the bytes already in, at offset length - nleft.
        const int n = VOR_recv(sock, buffer + (length - nleft), nleft, flags);
        LogPrintf("%l6 RecvN: recv returned i_nread %d", n);
        // The end of data ends the loop with what is in; on a first call with nothing received
        // that is 0.
        if (n == 0) {
            g_recv_state.eof_seen = true;
            LogPrintf("RecvN: recv returned [%d] --> got EOF after read %lld bytes", n,
                      static_cast<long long>(g_recv_state.total_bytes));
            break;
        }
        if (n < 0) {
            const int wsa = kl_sockerror();
            kl_sockerror_text(g_recv_state.last_error, sizeof g_recv_state.last_error);
            LogPrintf("RecvN: recv returned [%d], error [%d]: %s", n, wsa, g_recv_state.last_error);
            // Nothing received: after an earlier end of data a failure reads as 0, so a caller
            // that reads again after the end still sees the end and not an error.
            if (nleft == length) {
                if (g_recv_state.eof_seen) {
                    LogPrintf("RecvN: Already got EOF in previous recv() --> return 0");
                    return 0;
                }
                return n;
            }
            LogPrintf("RecvN: recv returned (%d) --> Got partial data block %d of %d (read bytes %lld)", n,
                      length - nleft, length, static_cast<long long>(g_recv_state.total_bytes));
            // Partial block: the bytes received are returned, and the failure stays in
            // kl_sockerror() and last_error.
            break;
        }
        // total_bytes grows over all calls in the process until RecvNResetState.
        g_recv_state.total_bytes += n;
        nleft -= n;
    }
    LogPrintf("%l6 RecvN: returning i_NumBytes - i_nleft %d", length - nleft);
    return length - nleft;
}

const RecvNState& RecvNGetState() { return g_recv_state; }

void RecvNResetState() { g_recv_state = RecvNState(); }

// --------------------------------------------------------------- closing

void cm_CloseSocketList(const int64_t* sockets, int count) {
    LogPrintf("CloseSocketsAndCleanup: closing %d sockets", count);
    for (int i = 0; i < count; ++i) {
        const int64_t s = sockets[i];
        // Skips 0, any negative value and values beyond int range, none of which can be a
        // descriptor here.
        if (s == 0 || s == KL_INVALID_SOCKET || s < 0 || s > INT_MAX) continue;
        const int fd = static_cast<int>(s);
        // A failed shutdown is only logged; the socket is closed all the same.
        if (shutdown(fd, SHUT_WR) != 0) {
            char etext[256];
            LogPrintf("CloseSocketsAndCleanup: %d shutdown(%d, 1) returned [%s]", i + 1, fd,
                      GetErrorText(etext, sizeof etext, errno));
        }
        close(fd);
        LogPrintf("CloseSocketsAndCleanup: %d (%d) closed", i + 1, fd);
    }
    LogPrintf("CloseSocketsAndCleanup: cleaned up");
}

namespace {
uint64_t g_restore_size = 0;
}  // namespace

void DataConnSetRestoreSize(uint64_t bytes) { g_restore_size = bytes; }

int CloseDataSocket(int sock) {
    if (sock < 0) return -1;
    int delay = 0;
    // Both COM mode and a restore with a known size give 100 ms; the VUDA value below overrides
    // either.
    if (LogIsComMode()) {
        delay = 100;
        LogPrintf("%l4 This is a KBC_COM session -> set iDelay %d", delay);
    } else if (g_restore_size != 0) {
        delay = 100;
        LogPrintf("%l4 This is a restore with data size %llu -> set iDelay %d",
                  static_cast<unsigned long long>(g_restore_size), delay);
    }
    static const char kDelayVuda[] = "gv_vuza_disconnect_delay";
    LogPrintf("%l5 Check VUDA %s", kDelayVuda);
    char value[512];
    // An empty value means the VUDA is not set and keeps the delay chosen above.
    cm_strlcpy(value, read_vuda_default(kDelayVuda, ""), sizeof value);
    if (value[0]) {
        LogPrintf("%l4 got VUDA %s='%s'", kDelayVuda, value);
        // Non-numeric text converts to 0 and so closes at once; "250" gives 250 ms.
        const long v = std::strtol(value, nullptr, 10);
        // long may be wider than int, so the value is clamped into int range.
        delay = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
        if (delay == 0) {
            LogPrintf("ATTENTION: VUDA %s=%s (%d) -> skip DisconnectEx()!", kDelayVuda, value, delay);
            // A delay of exactly 0 skips both the wait and the shutdown and only closes.
            return close(sock);
        }
        LogPrintf("%l4 Set delay to %d ms", delay);
    }
    // A negative delay skips the wait but still shuts down before closing.
    if (delay > 0) {
        // The delay gives the client time to take the last bytes before the
        // end of the connection is signalled.
        LogPrintf("Sleep(%d)", delay);
        cm_wait("disconnect_delay", delay);
    }
    // shutdown sends FIN behind the data still queued; a close with linger 0
    // would reset the connection and drop what the client has not read.
    if (shutdown(sock, SHUT_WR) != 0) {
        char etext[256];
        LogPrintf("CloseDataSocket: shutdown(%d) returned [%s]", sock, GetErrorText(etext, sizeof etext, errno));
    }
    return close(sock);
}
