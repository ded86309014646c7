// The file-system engines: STOR writes what arrives on the data connection
// into a file of the current directory (or discards it for the target
// "NULL"), RETR sends a file of the current directory. Both keep the bytes
// moved and the running Adler-32 of the transfer in the connection record,
// where the status commands read them, and log the checksum on every exit.
//
// Results: 0 success; -1 failure with the reason in errbuf; -2 a name that
// is not allowed (errbuf holds the reason, the caller answers with its own
// "not allowed" reply). The caller has authorized the transfer, opened the
// data connection and changed into the directory; it closes the data
// connection and replies afterwards.
//
// Names never leave the current directory: ".." components, absolute
// names, ':' and symbolic links that lead out of it are refused.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/vuza_table.h"

// Size of the error-text buffer the callers hand to the engines.
constexpr size_t VUZA_ERRBUF_SIZE = 4096;

// VUZA_BUFSIZE limits in KiB and the default for values outside them.
constexpr int VUZA_BUFSIZE_MAX_KIB = 512;
constexpr int VUZA_BUFSIZE_DEFAULT_KIB = 64;

// Buffer size of the target "NULL" when its field is empty, and the most a
// client may ask for (KiB); the socket size is only reported.
constexpr long VUZA_NULL_DEFAULT_KIB = 64;
constexpr long VUZA_NULL_MAX_KIB = 65536;

// Reason texts of refused names (the caller's 553 replies carry them).
constexpr const char* VUZA_STOR_NOT_ALLOWED = "KMS user is not allowed to save on this directory";
constexpr const char* VUZA_RETR_NOT_ALLOWED = "KMS user is not allowed to restore from this directory";

// True when a client-given name may be used below the current directory:
// false when it is empty, holds a NUL byte or ':', begins with '/' or '\\'
// or with "./", or has a ".." component ('\\' counts as '/').
bool KmsPathAllowed(std::string_view path);

// Block size in bytes of the record's transfers: vuza_bufsize KiB, or
// VUZA_BUFSIZE_DEFAULT_KIB when that is not 1..512.
size_t vuza_block_bytes(const VUZA_THREAD_INFO* transfer);

// Sends `path` of the current directory to the data connection (or, with a
// data_socket of -1, to the peer pipe stream), one block at a time. The 150
// reply "FILE: <path>" goes to the control connection first. Sets
// transfer->bytes_moved and transfer->adler32 as it goes and logs
// "vuza_fs_retr: adler32:<value>" on every exit. A file reached through a
// symbolic link that leads out of the directory fails with the "outside the
// WORK directory" text.
int vuza_fs_retr(VUZA_THREAD_INFO* transfer, const char* path, char* errbuf, size_t errbuf_size);

// Receives into `target` of the current directory (created or replaced)
// until the client closes or resets the connection, or discards the data
// for a target beginning with "NULL" ("NULL[:buffer KiB[:socket KiB]]").
// Before a file transfer the free space of the work volume ([Pathes]
// gv_rw_work of the system ini file) must exceed transfer->min_free; it is
// counted down while writing and queried again when used up ("Disk space
// too low"). More than transfer->max_object_size bytes (when not negative)
// fail the transfer. A partly written file stays. Keeps bytes_moved and
// adler32 of the record current; logs "vuza_fs_stor: adler32:<value>" on
// every exit.
int vuza_fs_stor(VUZA_THREAD_INFO* transfer, const char* target, char* errbuf, size_t errbuf_size);

// The peer pipe stream of pipe mode: a descriptor the engines read and
// write instead of a socket when the record's data_socket is -1. -1 (the
// default) means none. Process-wide; set before the transfer.
void vuza_set_pipe_stream(int fd);
int vuza_pipe_stream();

// ---------------------------------------------------------------------------
// The peer of a transfer, shared with the pipe engines: the data socket, or
// the pipe stream when data_socket is -1.
struct VuzaPeer {
    int fd = -1;
    bool is_stream = false;
};

// The peer of `transfer`: 0 with *peer set, or -1 with a reason in errbuf
// when the record has no data connection and no pipe stream is set.
int vuza_peer_of(const VUZA_THREAD_INFO* transfer, VuzaPeer* peer, char* errbuf, size_t errbuf_size);

// One receive of at most len bytes: the count, 0 at the end of data, or -1
// on failure with the reason in errbuf; *reset is set when the client reset
// the connection (10054), which ends a raw backup.
long vuza_peer_recv(const VuzaPeer& peer, char* buf, size_t len, bool* reset, char* errbuf, size_t errbuf_size);

// Sends all len bytes: 0, or -1 with the socket or system error text.
int vuza_peer_send(const VuzaPeer& peer, const char* buf, size_t len, char* errbuf, size_t errbuf_size);

// Receives into buf until `block` bytes are in, or after one receive when
// `single`, continuing *adler over every piece and storing it in
// transfer->adler32. Logs each receive; a reset (10054) ends the transfer
// successfully and is logged as "end of raw backup detected" with
// `function`.
struct VuzaFill {
    size_t filled = 0;    // bytes received into buf
    bool end = false;     // the peer closed, reset or failed: no more data
    bool failed = false;  // the last receive failed (not a reset); reason in errbuf
};
VuzaFill vuza_fill_block(const VuzaPeer& peer, VUZA_THREAD_INFO* transfer, char* buf, size_t block, bool single,
                         uint32_t* adler, const char* function, char* errbuf, size_t errbuf_size);

// Sends "150 Opening data connection for <what>. Please wait...\r\n" on the
// record's control connection when its data connection is a socket. 0, or
// -1 with the socket error text.
int vuza_send_150(const VUZA_THREAD_INFO* transfer, const char* what, char* errbuf, size_t errbuf_size);

// ---------------------------------------------------------------------------
// Small owners shared by the engines.

// Owner of one descriptor; closes it when it goes away.
class VuzaFd {
public:
    explicit VuzaFd(int fd = -1) : fd_(fd) {}
    ~VuzaFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    VuzaFd(const VuzaFd&) = delete;
    VuzaFd& operator=(const VuzaFd&) = delete;
    int get() const { return fd_; }
    // Takes ownership of fd, closing what was held.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or -1 with errno (a write-back failure shows here).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

// A transfer's block buffer, page-aligned; null when memory is short.
struct VuzaFreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using VuzaBlock = std::unique_ptr<char, VuzaFreeDeleter>;
VuzaBlock vuza_alloc_block(size_t bytes);

// The common start of every engine: the peer of the transfer and one block
// buffer of `block` bytes. 0, or -1 with the reason in errbuf.
int vuza_engine_start(const VUZA_THREAD_INFO* transfer, size_t block, VuzaPeer* peer, VuzaBlock* buf, char* errbuf,
                      size_t errbuf_size);

// Logs "<function>: adler32:<transfer->adler32>" when it goes away, so that
// every way out of an engine reports the checksum.
class VuzaAdlerLog {
public:
    VuzaAdlerLog(const char* function, const VUZA_THREAD_INFO* t) : function_(function), t_(t) {}
    ~VuzaAdlerLog();
    VuzaAdlerLog(const VuzaAdlerLog&) = delete;
    VuzaAdlerLog& operator=(const VuzaAdlerLog&) = delete;

private:
    const char* function_;
    const VUZA_THREAD_INFO* t_;
};

// The system text of errno value `err` ("Broken pipe (0x20,32)") into errbuf.
void vuza_set_sys_error(char* errbuf, size_t errbuf_size, int err);
