// What every transfer engine shares: the peer of a transfer (data socket or
// pipe stream), one send loop and one receive loop that watch the control
// connection and the data time-out, the sinks a receive loop writes to
// (file, FIFO, discard), the one-writer lock of a saveset name, and small
// owners. An engine keeps only its own open or wait step.
//
// Results of the loops and of the engines built on them: 0 success; -1
// failure with the reason in errbuf; VUZA_XFER_ABORTED when the client sent
// ABOR (the caller replies with VUZA_REPLY_426). Only an orderly end of the
// data connection ends a saveset: a reset, a time-out, an abort or a
// control connection that goes away is a failure.
//
// Who logs: every function here that detects a failure logs it once at
// level 0 through cm_fail (vuza_fail_sys and vuza_fail_socket for system and
// socket errors) and hands the text up in errbuf; that includes the watched
// reads and writes, the watch of the control connection and the sinks and
// sources. The loops and the engines above them only add, at level 1, what
// they know (the function, the bytes moved). ABOR is not a failure: it is
// logged at level 1 where it is seen.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/vuza_table.h"
#include "platform/platform.h"

// Result of a transfer that the client ended with ABOR.
constexpr int VUZA_XFER_ABORTED = -3;
// The reply to a transfer ended by ABOR.
constexpr const char* VUZA_REPLY_426 = "426 Connection closed; transfer aborted. \r\n";

// VUZA_BUFSIZE limits in KiB and the default for values outside them.
constexpr int VUZA_BUFSIZE_MAX_KIB = 512;
constexpr int VUZA_BUFSIZE_DEFAULT_KIB = 64;

// Block size in bytes of the record's transfers: vuza_bufsize KiB, or
// VUZA_BUFSIZE_DEFAULT_KIB when that is not 1..512.
size_t vuza_block_bytes(const VUZA_THREAD_INFO* rec);

// Fails through cm_fail with the system text of errno value `err` ("Broken
// pipe (0x20,32)"): errbuf set, the text logged at level 0 after `where`,
// -1 returned.
int vuza_fail_sys(char* errbuf, size_t errbuf_size, const char* where, int err);

// The same with the socket layer's text of `err` (10054 for a reset, ...),
// as a receive (`receiving`) or a send saw it.
int vuza_fail_socket(char* errbuf, size_t errbuf_size, const char* where, int err, bool receiving);

// ------------------------------------------------------------ settings

// SYNC_ON_CLOSE of [VUZA_Thread]: a file STOR is flushed to disk (data and
// directory entry) before it reports success, and writeback starts while
// the data arrives. On by default; process-wide, set by the worker.
void vuza_set_sync_on_close(bool on);
bool vuza_sync_on_close();

// ------------------------------------------------------------- the peer

// The peer pipe stream of pipe mode: a descriptor the engines read and
// write instead of a socket when the record's data_socket is -1. -1 (the
// default) means none. Process-wide; set before the transfer.
void vuza_set_pipe_stream(int fd);
int vuza_pipe_stream();

// The peer of a transfer: the data socket, or the pipe stream.
struct VuzaPeer {
    int fd = -1;
    bool is_stream = false;
};

// The peer of `rec`: 0 with *peer set, or -1 with "No data connection"
// in errbuf when the record has no data connection and no pipe stream.
int vuza_peer_of(const VUZA_THREAD_INFO* rec, VuzaPeer* peer, char* errbuf, size_t errbuf_size);

// Sends "150 Opening data connection for <what>. Please wait...\r\n" on the
// record's control connection when its data connection is a socket. 0, or
// -1 with the socket error text.
int vuza_send_150(const VUZA_THREAD_INFO* rec, const char* what, char* errbuf, size_t errbuf_size);

// -------------------------------------------------------------- watching

// What a transfer watches while it waits: the control connection (ABOR, a
// client that went away) and the data time-out.
struct VuzaWatch {
    int control_fd = -1;   // -1: not watched
    long timeout_ms = -1;  // longest wait for the peer or a sink; -1: none
};

// The watch of a transfer: the record's control connection, and DATA_TIMEOUT
// (the wait "data_timeout", data_timeout x 1000 ms; none when not above 0).
VuzaWatch vuza_watch_of(const VUZA_THREAD_INFO* rec);

// Looks at the control connection without waiting. 0 when there is nothing
// to act on (other input is logged and dropped, as during a send);
// VUZA_XFER_ABORTED for ABOR; -1 with "Control connection closed" when the
// client went away.
int vuza_check_control(const VuzaWatch& watch, char* errbuf, size_t errbuf_size);

// Waits until fd is ready for `events` (POLLIN or POLLOUT), watching the
// control connection. 0 ready (also for an error or hang-up on fd, which the
// next call reports); VUZA_XFER_ABORTED; -1 with the reason when the control
// connection went away or watch.timeout_ms passed (the time-out text carries
// 10060, as a receive time-out does). With timed_out given, a time-out is
// the caller's to report: *timed_out is set, -1 returned, nothing logged
// and errbuf left alone.
int vuza_wait_fd(const VuzaWatch& watch, int fd, short events, char* errbuf, size_t errbuf_size,
                 bool* timed_out = nullptr);

// Sleeps `ms` as the wait `name` while watching the control connection. 0
// after the sleep, else as vuza_check_control.
int vuza_watch_sleep(const VuzaWatch& watch, const char* name, long ms, char* errbuf, size_t errbuf_size);

// Reads at most len bytes from fd, waiting as vuza_wait_fd. The count, 0 at
// the end of data, -1 with the reason (a reset gives the socket text with
// 10054), or VUZA_XFER_ABORTED.
long vuza_read_watched(const VuzaWatch& watch, int fd, bool socket, char* buf, size_t len, char* errbuf,
                       size_t errbuf_size);

// Writes all len bytes to fd, waiting as vuza_wait_fd. 0, -1 with the socket
// or system text (a reader that went away is an error, never a signal), or
// VUZA_XFER_ABORTED.
int vuza_write_watched(const VuzaWatch& watch, int fd, bool socket, const char* buf, size_t len, char* errbuf,
                       size_t errbuf_size);

// ----------------------------------------------------------------- sinks

// Where a receive loop puts the blocks of a saveset. A sink that goes away
// without a successful finish() leaves nothing behind: what it wrote is
// removed (a file) or simply ends (a FIFO).
class VuzaSink {
public:
    virtual ~VuzaSink() = default;
    // Writes len bytes. 0, -1 with the reason, or VUZA_XFER_ABORTED.
    virtual int write(const VuzaWatch& watch, const char* p, size_t len, char* errbuf, size_t errbuf_size) = 0;
    // After the orderly end of data: makes the saveset final. 0 or -1.
    virtual int finish(char* errbuf, size_t errbuf_size) = 0;
    // True when write() may run on a thread of its own while the next block
    // arrives: it neither watches the control connection nor waits for a
    // peer (a file). The receive loop then overlaps receiving and writing.
    virtual bool writes_apart() const { return false; }
};

// Drops every block (the target "NULL").
class VuzaDiscardSink : public VuzaSink {
public:
    int write(const VuzaWatch&, const char*, size_t, char*, size_t) override { return 0; }
    int finish(char*, size_t) override { return 0; }
};

// Writes into a descriptor it does not own (a FIFO), waiting as
// vuza_write_watched when the reader is slow.
class VuzaFdSink : public VuzaSink {
public:
    explicit VuzaFdSink(int fd) : fd_(fd) {}
    int write(const VuzaWatch& watch, const char* p, size_t len, char* errbuf, size_t errbuf_size) override;
    int finish(char*, size_t) override { return 0; }

private:
    int fd_;
};

// The file target of STOR. open() creates an unnamed (or temporary) file in
// the saveset's directory; finish() flushes it (with SYNC_ON_CLOSE), gives
// it the saveset's name by rename and flushes the directory entry, so the
// name only ever shows a complete saveset. Without finish() the temporary
// file is removed and a previous saveset of that name stays as it was.
// Checks the free space of the work volume (MIN_FREE) and MAX_OBJECT_SIZE of
// the record while writing.
class VuzaFileSink : public VuzaSink {
public:
    explicit VuzaFileSink(VUZA_THREAD_INFO* rec) : rec_(rec) {}
    ~VuzaFileSink() override;
    VuzaFileSink(const VuzaFileSink&) = delete;
    VuzaFileSink& operator=(const VuzaFileSink&) = delete;

    // dirfd: the saveset's directory (opened for reading, kept open by the
    // caller until the sink is gone); name: the plain saveset name in it.
    // 0, or -1 with the reason.
    int open(int dirfd, const char* name, char* errbuf, size_t errbuf_size);
    int write(const VuzaWatch& watch, const char* p, size_t len, char* errbuf, size_t errbuf_size) override;
    int finish(char* errbuf, size_t errbuf_size) override;
    bool writes_apart() const override { return true; }

private:
    void discard();

    VUZA_THREAD_INFO* rec_;
    int dirfd_ = -1;
    PlatFd fd_;
    char name_[256] = "";
    char temp_[64] = "";  // the temporary name; empty while the file has none
    bool unnamed_ = false;
    bool sync_ = true;
    int64_t written_ = 0;
    int64_t synced_to_ = 0;  // writeback was started up to here
    int64_t min_free_ = 0;
    int64_t available_ = 0;
    bool space_checked_ = false;
    char space_path_[4200] = "";
};

// ----------------------------------------------------------------- loops

// Receives from the peer until its orderly end and hands every block to
// the sink, then finishes the sink. whole_blocks: fill the block before
// handing it on (files); else each receive is handed on as it comes.
// Continues rec->adler32 and bytes_moved (the bytes the sink took).
// Logs each receive; a reset fails with its socket text.
// With whole_blocks and a sink that writes_apart(), a writer thread writes
// one block while the next arrives, in blocks of at least
// VUZA_OVERLAP_BLOCK_BYTES (buf is then not used); the sink has taken every
// block, or the thread has ended, before this returns.
int vuza_receive_loop(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSink* sink, char* buf, size_t block,
                      bool whole_blocks, const char* function, char* errbuf, size_t errbuf_size);

// Where a send loop takes its blocks from.
class VuzaSource {
public:
    virtual ~VuzaSource() = default;
    // Reads at most len bytes: the count, 0 at the end, -1 with the reason,
    // or VUZA_XFER_ABORTED.
    virtual long read(const VuzaWatch& watch, char* p, size_t len, char* errbuf, size_t errbuf_size) = 0;
    // A regular file that a send loop may send straight from, without
    // copying it through read(): its descriptor, read from offset 0 on, and
    // *size its size when opened. -1 when the source is not such a file.
    virtual int file_fd(int64_t* size) const {
        (void)size;
        return -1;
    }
};

// Sends the source to the peer block by block until the source ends.
// Continues rec->adler32 over what was read and bytes_moved over what
// was sent in full. A file_fd() source sent to a socket is checksummed and
// sent with sendfile a few MiB at a time (buf is then not used); a file
// whose size differs from *size, during or after the send, fails the
// transfer.
int vuza_send_loop(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSource* source, char* buf, size_t block,
                   const char* function, char* errbuf, size_t errbuf_size);

// ----------------------------------------------------------- saveset lock

// The one-writer rule of a saveset name across all workers of the service:
// an open-file-description lock on one byte, chosen by the name and the
// identity of its directory, of the lock file "savesets.lock" in RuntimeDir
// of [VUZA_Server] (in the saveset's own directory as ".vuza.lock" when
// RuntimeDir is not set). Released when the object goes away or the
// process ends.
class VuzaSavesetLock {
public:
    VuzaSavesetLock() = default;
    VuzaSavesetLock(const VuzaSavesetLock&) = delete;
    VuzaSavesetLock& operator=(const VuzaSavesetLock&) = delete;

    // Takes the name for writing without waiting. 0; 1 when another session
    // holds it; -1 with the reason when the lock file cannot be used.
    int take(int dirfd, const char* name, char* errbuf, size_t errbuf_size);
    // 1 when another session writes the name now, 0 when not, -1 with the
    // reason when the lock file cannot be used.
    int is_taken(int dirfd, const char* name, char* errbuf, size_t errbuf_size);

private:
    int prepare(int dirfd, const char* name, char* errbuf, size_t errbuf_size);
    PlatFd fd_;
    off_t offset_ = 0;
};

// Names of the service's own files in a saveset directory (lock and
// temporary files begin with it); listings leave them out.
constexpr const char* VUZA_INTERNAL_PREFIX = ".vuza.";

// ---------------------------------------------------------------- owners

// The descriptor owner of the engines is platform's; this name stays for the
// back-ends built on them.
using VuzaFd = PlatFd;

// A transfer's block buffer, page-aligned; null when memory is short.
struct VuzaFreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using VuzaBlock = std::unique_ptr<char, VuzaFreeDeleter>;
VuzaBlock vuza_alloc_block(size_t bytes);

// Smallest block of the overlapped receive: large
// enough that the system calls per GiB stay few.
constexpr size_t VUZA_OVERLAP_BLOCK_BYTES = size_t{1} << 20;

// The first step of every engine: errbuf emptied, the record's Adler-32 and
// bytes_moved started afresh.
void vuza_engine_reset(VUZA_THREAD_INFO* rec, char* errbuf, size_t errbuf_size);

// The common start of every engine: the peer of the transfer and one block
// buffer of `block` bytes. 0, or -1 with the reason in errbuf.
int vuza_engine_start(const VUZA_THREAD_INFO* rec, size_t block, VuzaPeer* peer, VuzaBlock* buf, char* errbuf,
                      size_t errbuf_size);

// Logs "<function>: adler32:<rec->adler32>" when it goes away, so that
// every way out of an engine reports the checksum.
class VuzaAdlerLog {
public:
    VuzaAdlerLog(const char* function, const VUZA_THREAD_INFO* rec) : function_(function), rec_(rec) {}
    ~VuzaAdlerLog();
    VuzaAdlerLog(const VuzaAdlerLog&) = delete;
    VuzaAdlerLog& operator=(const VuzaAdlerLog&) = delete;

private:
    const char* function_;
    const VUZA_THREAD_INFO* rec_;
};

// Keeps SIGPIPE from ending the process while writing into a pipe whose
// reader may go away: blocks it for the calling thread and, when it goes
// away, drops a SIGPIPE raised meanwhile, so that such a write simply fails
// with EPIPE. Costs two system calls per transfer, none per block.
class VuzaSigpipeGuard {
public:
    VuzaSigpipeGuard();
    ~VuzaSigpipeGuard();
    VuzaSigpipeGuard(const VuzaSigpipeGuard&) = delete;
    VuzaSigpipeGuard& operator=(const VuzaSigpipeGuard&) = delete;

private:
    sigset_t old_;
};
