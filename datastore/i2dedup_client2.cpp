/*
 * Client for a Thrift dedup service. Each DedupClientStruct holds one framed binary connection and
 * at most one object session. It moves from Idle to Sending or Receiving through dedup_start_send
 * or dedup_start_recv, and back to Idle through dedup_close or disconnect. Writes collect in a
 * chunker; dedup_flush asks the server which chunk hashes it lacks and sends only those chunks,
 * while reads pull fixed-size pieces into a buffer until the server answers with an empty one.
 * Every remote call hands its exception to dedup_fail, which records the last-exception text and,
 * unless quiet, logs it; the vuza_quillon_* functions drive one shared struct: init, open, write
 * or read, fini.
 */
#include "datastore/i2dedup_client2.h"

#include <cxxabi.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "DedupService.h"
#include "common/common.h"
#include "datastore/dedup_transport.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

constexpr size_t kErrorTextSize = 2048;
constexpr size_t kMessageSize = 512;
// Sized for the host name copied in by dedup_set_server.
constexpr size_t kHostSize = 128;  // 127 characters + NUL

// Process-wide settings and last messages, shared by every struct: host and port are the default
// server for a struct whose own host is empty, quiet silences dedup_fail, and the two message
// buffers are filled only by dedup_worker_log_sink.
struct ProcessState {
    char host[kHostSize] = "";
    int port = 0;
    char last_exception[kErrorTextSize] = "";
    bool quiet = false;
    DedupLogSink sink = nullptr;
    char last_error_message[kMessageSize] = "";
    char last_other_message[kMessageSize] = "";
};

// A function-local static, so the record is built on first use, whichever entry point comes first.
ProcessState& ps() {
    static ProcessState s;
    return s;
}

void emit(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Does nothing when no sink is installed, so messages from before dedup_set_log_sink are lost
// rather than queued.
void emit(int level, const char* fmt, ...) {
    DedupLogSink sink = ps().sink;
    if (!sink) return;
    char text[kErrorTextSize];
    va_list ap;
    va_start(ap, fmt);
    cm_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    sink(level, text);
}

// Falls back to the mangled name when demangling fails; free on a null result is harmless, so the
// demangle status needs no separate branch for it.
std::string type_name(const std::type_info& ti) {
    int status = 0;
    char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
    std::string s = (status == 0 && d) ? d : ti.name();
    std::free(d);
    // The service's own exceptions are named without their namespace.
    if (s.rfind("i2dedup::", 0) == 0) s.erase(0, 9);
    return s;
}

// Only closes; the transport and client pointers stay set, so connected() can still be true
// afterwards.
void close_transport(DedupClientStruct* c) {
    if (!c->transport) return;
    try {
        c->transport->close();
    } catch (...) {
        // Closing a broken transport may throw again; it is closed either way.
    }
}

// The one guard of every remote call: called from a catch handler, it
// classifies the exception in flight, fills the last-error text and, unless
// quiet, sends the error-level message to the sink. Returns -1.
int dedup_fail(DedupClientStruct* c, int line, const char* context) {
    // Every branch below writes last_exception regardless of quiet; quiet only gates the call to
    // emit.
    ProcessState& s = ps();
    char* err = s.last_exception;
    const char* src = kDedupSource;
    const bool loud = !s.quiet;
    try {
        // Rethrows the exception being handled so the handlers below can sort it by type; calling
        // this outside a catch handler would end the program.
        throw;
    } catch (const TTransportException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [TTransportException - %s] %s", src, line, e.what(), context);
        // A time-out leaves the transport open, while any other transport error closes it, so the
        // next call on this struct fails with a transport error too.
        if (e.getType() == TTransportException::TIMED_OUT) {
            if (loud) emit(1, "%s:%i: upstream server ran into timeout: %s", src, line, e.what());
        } else {
            if (loud) emit(1, "%s:%i: transport-level error: %s", src, line, e.what());
            close_transport(c);
        }
    } catch (const TApplicationException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [TApplicationException - %s] %s", src, line, e.what(), context);
        if (loud) emit(1, "%s:%i: %s: %s", src, line, context, e.what());
    } catch (const i2dedup::ChunkNotFoundException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s - %d] %s", src, line, "ChunkNotFoundException", e.pageId, context);
        if (loud) emit(1, "%s:%i: Dedup server detected a data problem. pageId=%i", src, line, e.pageId);
    } catch (const i2dedup::ObjectNotFound& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s - %s] %s", src, line, "ObjectNotFound", e.objectId.c_str(),
                    context);
        if (loud) emit(1, "%s:%i: Object not found: %s", src, line, e.objectId.c_str());
    } catch (const i2dedup::Tq4EmergencyStateException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s] %s", src, line, "Tq4EmergencyStateException", context);
        if (loud) emit(1, "%s:%i: Tq4 emergency state. %s", src, line, e.message.c_str());
    } catch (const i2dedup::CouldNotStartSnapshotException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s] %s", src, line, "CouldNotStartSnapshotException", context);
        if (loud) emit(1, "%s:%i: Could not start/stop snapshot of repository - %s", src, line, e.message.c_str());
    } catch (const i2dedup::S3IllegalStateException& e) {
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s] %s", src, line, "S3IllegalStateException", context);
        if (loud) emit(1, "%s:%i: s3 exception - %s", src, line, e.message.c_str());
    } catch (const apache::thrift::TException& e) {
        // The service's other declared exceptions: one message each.
        struct Known {
            const std::type_info& type;
            const char* message;  // after "%s:%i: "
        };
        // Matched by exact type_info, so a subclass of one of these types falls through to the
        // generic TException text below.
        static const Known known[] = {
            {typeid(i2dedup::ObjectExistsException), "Dedup server detected object exists problem"},
            {typeid(i2dedup::PageFileNotFoundException), "Dedup server detected page not found problem"},
            {typeid(i2dedup::UnsupportedLogMessageLevel),
             "Dedup server detected unsupported log message level problem"},
            {typeid(i2dedup::ReplicationSessionNotFoundException),
             "Dedup server detected replication session not found exception problem"},
            {typeid(i2dedup::TooManySessionsException), "Dedup server detected a session problem"},
            {typeid(i2dedup::TooManyLogMessages), "Dedup server detected too many log messages problem"},
            {typeid(i2dedup::SessionNotFound), "Dedup server detected a session not found problem"},
            {typeid(i2dedup::Issue246Exception), "Dedup server detected a issue236problem"},
            {typeid(i2dedup::RetryLaterException), "Dedup server detected a retry later problem"},
            {typeid(i2dedup::DataCorruptionException), "Dedup server detected a data corruption problem"},
            {typeid(i2dedup::ServerInShutdownException), "Server in shutdown"},
        };
        const std::string tn = type_name(typeid(e));
        for (const Known& k : known) {
            if (k.type != typeid(e)) continue;
            cm_snprintf(err, kErrorTextSize, "%s:%i [%s] %s", src, line, tn.c_str(), context);
            if (loud) emit(1, "%s:%i: %s", src, line, k.message);
            return -1;
        }
        // Reached by TException types not in the table; this handler must stay after the specific
        // Thrift handlers above, because the first matching catch wins.
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s - %s] %s", src, line, tn.c_str(), e.what(), context);
        if (loud) emit(1, "%s:%i: %s. Exception caught: %s", src, line, context, e.what());
    } catch (const std::exception& e) {
        const std::string tn = type_name(typeid(e));
        cm_snprintf(err, kErrorTextSize, "%s:%i [%s - %s] %s", src, line, tn.c_str(), e.what(), context);
        if (loud) emit(1, "%s:%i: %s. Exception caught: %s", src, line, context, e.what());
    } catch (...) {
        cm_snprintf(err, kErrorTextSize, "%s:%i %s Unknown exception caught", src, line, context);
        if (loud) emit(1, "%s", err);
    }
    return -1;
}

// Plain TCP probe before the transport is opened, so that a dead server is
// reported at once as "Connection refused". The connect is bounded by the
// connect time-out.
bool tcp_probe(const char* host, int port, long timeout_ms) {
    // Seven characters hold the largest port, 65535, plus its terminator.
    char service[8];  // "65535" + NUL
    cm_snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the first resolved address is tried; with an IPv6 and an IPv4 result, the IPv4 one is
    // never probed.
    const int gai = getaddrinfo(host, service, &hints, &res);
    if (gai != 0) {
        std::printf("getaddrinfo failed with error: %ld\n", static_cast<long>(gai));
        return false;
    }
    bool ok = false;
    const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        std::printf("socket() error\n");
    } else {
        // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}; 300000 ms
        // gives {300, 0}.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
            std::printf("socket connect() error\n");
        } else {
            ok = true;
        }
        // A failed close turns a successful connect into a failed probe.
        if (::close(fd) != 0) {
            std::printf("closesocket function failed with error: %ld\n", static_cast<long>(errno));
            ok = false;
        }
    }
    std::fflush(stdout);
    freeaddrinfo(res);
    return ok;
}

// Emptying the buffer with read_pos 0 means the next dedup_read fetches a fresh piece from the
// server.
void reset_read(DedupClientStruct* c) {
    c->read_buffer.clear();
    c->read_pos = 0;
    c->end_of_object = false;
}

// Returns the struct to Idle with no session; counters and file_name are left as they are, which
// lets vuza_quillon_fini still report counters after dedup_close.
void disconnect(DedupClientStruct* c) {
    close_transport(c);
    c->client.reset();
    c->transport.reset();
    c->conid = -1;
    c->state = DedupState::Idle;
    c->chunker.reset();
    c->test_result.clear();
    reset_read(c);
}

bool connected(const DedupClientStruct* c) { return c->client && c->transport; }

// The pre-close hook of the client stack: is there an open connection?
bool preclose_check(const DedupClientStruct* c) { return connected(c) && c->transport->isOpen(); }

}  // namespace

// Reserves one read piece up front, since each recover reply holds at most kDedupReadPiece bytes.
DedupClientStruct::DedupClientStruct() { read_buffer.reserve(kDedupReadPiece); }
DedupClientStruct::~DedupClientStruct() {
    // A struct that goes away with a session open only drops the connection:
    // the server discards a write session it never saw closed.
    close_transport(this);
}

// ------------------------------------------------------------ process-wide

void dedup_set_log_sink(DedupLogSink sink) { ps().sink = sink; }
// A null text is passed on as an empty string so the sink never receives null.
void dedup_message(int level, const char* text) {
    if (ps().sink) ps().sink(level, text ? text : "");
}
void dedup_set_quiet(bool quiet) { ps().quiet = quiet; }
void dedup_set_server(const char* host, int port) {
    cm_copy_field(ps().host, host ? host : "");
    ps().port = port;
}
const char* dedup_last_exception_text() { return ps().last_exception; }

void dedup_worker_log_sink(int level, const char* text) {
    // Maps level -1, 0, 1 and 2 to a log tag; any other level gets no tag, so the line starts with
    // the separating space.
    const char* prefix = level == -1 ? "%l5" : level == 0 ? "%l4" : level == 1 ? "%l0" : level == 2 ? "%l1" : "";
    char line[kMessageSize];
    cm_snprintf(line, sizeof line, "%s %s", prefix, text ? text : "");
    // Level 1 is the error level that dedup_fail and the guards use; only it lands in
    // last_error_message, which vuza_quillon_error_text reads back.
    cm_copy_field(level == 1 ? ps().last_error_message : ps().last_other_message, line);
    // Skips the tag and its space: for level 1, line "%l0 text" passes on "text".
    cm_log_bridge(level, line + std::strlen(prefix) + 1);
}

const char* dedup_last_error_message() { return ps().last_error_message; }
const char* dedup_last_other_message() { return ps().last_other_message; }
// Also clears last_exception, so all three texts start empty for the next operation.
void dedup_clear_messages() {
    ps().last_error_message[0] = '\0';
    ps().last_other_message[0] = '\0';
    ps().last_exception[0] = '\0';
}

// ------------------------------------------------------------ per struct

int dedup_connect(DedupClientStruct* c) {
    // A struct that is already connected is refused; it must be closed or disconnected before
    // connecting again.
    if (connected(c)) return -1;
    try {
        // The struct's own host wins; when it is empty, both host and port come from
        // dedup_set_server.
        const char* host = c->host.empty() ? ps().host : c->host.c_str();
        const int port = c->host.empty() ? ps().port : c->port;
        const long conn_ms = cm_wait_ms("dedup_connect", 300000);
        auto sock = std::make_shared<TSocket>(host, port);
        sock->setConnTimeout(static_cast<int>(conn_ms));
        sock->setRecvTimeout(static_cast<int>(cm_wait_ms("dedup_recv", 1200000)));
        sock->setSendTimeout(static_cast<int>(cm_wait_ms("dedup_send", 1200000)));
        auto transport = std::make_shared<DedupFramedTransport>(sock);
        auto protocol = std::make_shared<TBinaryProtocol>(transport);
        c->client = std::make_unique<i2dedup::DedupServiceClient>(protocol);
        // Client and transport are stored before the probe, so a failure still leaves something
        // for disconnect to release.
        c->transport = transport;
        if (!tcp_probe(host, port, conn_ms))
            throw TTransportException(TTransportException::NOT_OPEN, "Connection refused");
        c->transport->open();
        return 0;
    } catch (...) {
        const int rc = dedup_fail(c, __LINE__, "error while connecting with upstream");
        // Any failure leaves the struct unconnected and Idle, ready for another dedup_connect.
        disconnect(c);
        return rc;
    }
}

int dedup_repo_label(DedupClientStruct* c, char* label, size_t size) {
    if (!connected(c)) return -1;
    try {
        std::string l;
        c->client->getRepoLabel(l);
        cm_strlcpy(label, l, size);
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "Failed to query for repository label");
    }
}

int dedup_start_send(DedupClientStruct* c, const char* name, bool overwrite) {
    // A session can only start on a connected Idle struct; on any failure below, state stays Idle.
    if (!connected(c) || c->state != DedupState::Idle) {
        emit(1, "%s:%i: Dedup: startSend failed openmode %d", kDedupSource, __LINE__, static_cast<int>(c->state));
        return -1;
    }
    try {
        c->file_name = name;
        // conid is the server's session number that every later call of this session passes back.
        c->conid = overwrite ? c->client->startDedupWithOverwrite(c->file_name) : c->client->startDedup(c->file_name);
        c->state = DedupState::Sending;
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "error while starting send with upstream");
    }
}

int dedup_start_recv(DedupClientStruct* c, const char* name) {
    if (!connected(c) || c->state != DedupState::Idle) {
        emit(1, "%s:%i: Dedup: startRecv failed openmode %d", kDedupSource, __LINE__, static_cast<int>(c->state));
        return -1;
    }
    try {
        c->file_name = name;
        // Drops data left from an earlier read so it cannot be returned for the new object.
        reset_read(c);
        c->conid = c->client->startRecover(c->file_name);
        c->state = DedupState::Receiving;
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "error while starting receive");
    }
}

int dedup_flush(DedupClientStruct* c) {
    DedupChunker& ch = c->chunker;
    // Nothing collected means success, even with no connection or session.
    if (ch.count() == 0 && ch.pending() == 0) return 0;
    if (c->state != DedupState::Sending || !connected(c)) {
        emit(1, "%s:%i: Dedup: flush failed openmode %d", kDedupSource, __LINE__, static_cast<int>(c->state));
        // Out of session, collected data is dropped so the chunker is empty for the next session.
        ch.finish_current();
        ch.reset();
        return -1;
    }
    // Closes the chunk in progress so it is counted in count() and sent with the others.
    ch.finish_current();
    int rc = 0;
    try {
        const size_t n = ch.count();
        c->client->testHashes(c->test_result, c->conid, ch.hashes());
        // One bit per hash, rounded up: 10 hashes need (10+7)/8 = 2 bytes.
        if (c->test_result.size() < (n + 7) / 8) {
            char text[128];
            cm_snprintf(text, sizeof text, "testHashes returned %zu bytes for %zu hashes", c->test_result.size(), n);
            throw TApplicationException(TApplicationException::PROTOCOL_ERROR, text);
        }
        const auto* bits = reinterpret_cast<const uint8_t*>(c->test_result.data());
        std::string piece;
        size_t sent = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t len = ch.chunk_size(i);
            // Most significant bit first: chunk 9 is bit 0x80 >> 1 = 0x40 of byte 1; a set bit
            // means the server lacks the chunk and it is sent, a clear bit means the server
            // already has it.
            if (bits[i / 8] & (0x80u >> (i % 8))) {
                // Counted before its append goes out, so a failing send still shows in the
                // counters.
                c->counters.bytes_sent += len;
                ++c->counters.chunks_sent;
                piece.assign(reinterpret_cast<const char*>(ch.chunk_data(i)), len);
                // Only the request half of the append call; the replies are read in the loop
                // below.
                c->client->send_append(c->conid, piece);
                ++sent;
            } else {
                c->counters.bytes_known += len;
                ++c->counters.chunks_known;
            }
        }
        // Replies only after every append went out: one per call sent.
        for (size_t i = 0; i < sent; ++i) c->client->recv_append();
    } catch (...) {
        rc = dedup_fail(c, __LINE__, "error while flushing to upstream");
    }
    // Runs on success and failure alike: the chunker and hash bitmap are emptied either way.
    ch.reset();
    c->test_result.clear();
    return rc;
}

size_t dedup_write(DedupClientStruct* c, const void* data, size_t len) {
    // Only the state is checked here; the connection is checked by dedup_flush when the chunker
    // fills.
    if (c->state != DedupState::Sending) {
        emit(1, "%s:%i: Dedup: write failed openmode %d", kDedupSource, __LINE__, static_cast<int>(c->state));
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t taken = 0;
    while (taken < len) {
        // A failed flush makes the whole call return 0, even though bytes fed in earlier rounds
        // were taken.
        if (c->chunker.full() && dedup_flush(c) != 0) return 0;
        // feed may take only part of the input; the loop flushes a full chunker and feeds the
        // rest.
        taken += c->chunker.feed(p + taken, len - taken);
    }
    return taken;
}

size_t dedup_read(DedupClientStruct* c, void* buf, size_t size) {
    if (c->state != DedupState::Receiving || !connected(c)) {
        emit(1, "%s:%i: Dedup: read failed openmode %d", kDedupSource, __LINE__, static_cast<int>(c->state));
        return 0;
    }
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        const size_t avail = c->read_buffer.size() - c->read_pos;
        if (avail > 0) {
            const size_t k = std::min(avail, size - done);
            std::memcpy(out + done, c->read_buffer.data() + c->read_pos, k);
            c->read_pos += k;
            done += k;
            continue;
        }
        // After the empty reply no more requests are made; the loop ends with a short count.
        if (c->end_of_object) break;
        c->read_buffer.clear();
        c->read_pos = 0;
        // The line of the recover call below, so every failure message points at it.
        const int line = __LINE__ + 2;
        try {
            c->client->recover(c->read_buffer, c->conid, kDedupReadPiece);
            // A reply longer than asked would break the one-piece buffer rule, so it is rejected
            // as a protocol error.
            if (c->read_buffer.size() > static_cast<size_t>(kDedupReadPiece)) {
                char text[128];
                cm_snprintf(text, sizeof text, "recover returned %zu bytes for %d asked", c->read_buffer.size(),
                            kDedupReadPiece);
                c->read_buffer.clear();
                throw TApplicationException(TApplicationException::PROTOCOL_ERROR, text);
            }
            // An empty reply marks the end of the object: the session is closed and conid set to
            // -1 first, so dedup_skip and dedup_rewind can tell an ended session from an open one.
            if (c->read_buffer.empty()) {
                c->end_of_object = true;
                const int32_t conid = c->conid;
                c->conid = -1;
                c->client->close(conid);
            }
        } catch (const std::exception& e) {
            // Last-error text as every guard gives it; the message is the reader's own.
            const bool quiet = ps().quiet;
            // Quiet is forced for this one call so dedup_fail records the text without its own
            // message, then restored before the reader's own message.
            ps().quiet = true;
            dedup_fail(c, line, "Failed to recover data from upstream.");
            ps().quiet = quiet;
            if (!quiet)
                emit(1, "%s:%i: Failed to recover data from upstream.Exception caught: %s", kDedupSource, line,
                     e.what());
            // Bytes already copied into buf in this call are still reported.
            return done;
        } catch (...) {
            dedup_fail(c, line, "Failed to recover data from upstream.");
            if (!ps().quiet) emit(1, "%s:%i: Generic error in line catched.", kDedupSource, line);
            return done;
        }
    }
    return done;
}

// True only after the empty reply has arrived and every buffered byte has been handed out.
bool dedup_eof(const DedupClientStruct* c) { return c->end_of_object && c->read_pos >= c->read_buffer.size(); }

int dedup_skip(DedupClientStruct* c, uint64_t n) {
    // Counts of 2^63 or more are refused since the remainder is passed as a signed 64-bit value.
    if (c->state != DedupState::Receiving || !connected(c) || n >= (1ULL << 63)) return -1;
    const size_t buffered = c->read_buffer.size() - c->read_pos;
    // A skip within the buffer needs no remote call: with 100 bytes buffered, skipping 40 moves
    // read_pos by 40.
    if (n <= buffered) {
        c->read_pos += n;
        return 0;
    }
    // Beyond the buffer, the buffered bytes count toward n and only the rest is skipped on the
    // server.
    c->read_buffer.clear();
    c->read_pos = 0;
    // A session that already reached the end stays there.
    if (c->conid == -1) return c->end_of_object ? 0 : -1;
    try {
        c->client->skip(c->conid, static_cast<int64_t>(n - buffered));
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "Failed to skip bytes.");
    }
}

int dedup_rewind(DedupClientStruct* c) {
    if (c->state != DedupState::Receiving || !connected(c)) return -1;
    try {
        // After the empty reply conid is -1, so there is no session left to rewind.
        if (c->conid == -1) {
            // The read session ended at the end of the object: open it again.
            c->conid = c->client->startRecover(c->file_name);
        } else {
            c->client->rewind(c->conid);
        }
        // Marks the buffered bytes as used, so the next read fetches from the start of the object.
        c->read_pos = c->read_buffer.size();
        c->end_of_object = false;
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "Failed to rewind");
    }
}

int dedup_object_info(DedupClientStruct* c, char* buf, size_t size) {
    // Needs an open session state, since the object name is the one given to the start call; INFO
    // is the key dedup_close writes the tags to.
    if (!connected(c) || c->state == DedupState::Idle) return -1;
    try {
        i2dedup::KvGetResult r;
        c->client->objectKvGet(r, c->file_name, "INFO");
        cm_strlcpy(buf, r.value, size);
        return 0;
    } catch (...) {
        return dedup_fail(c, __LINE__, "Failed to get object info");
    }
}

int dedup_close(DedupClientStruct* c, const char* tags, int64_t* bytes_written, int64_t* deduped_bytes_written,
                int64_t* total_bytes) {
    int rc = 0;
    const bool sending = c->state == DedupState::Sending;
    // Data still in the chunker belongs to the object: closing without it
    // would commit a shortened object as if whole.
    if (sending && c->conid != -1 && (c->chunker.count() || c->chunker.pending()) && dedup_flush(c) != 0) {
        disconnect(c);
        return -1;
    }
    try {
        if (preclose_check(c)) {
            if (c->conid != -1) {
                const int32_t conid = c->conid;
                // conid is cleared before the close call, so a throwing close cannot leave a
                // session number behind.
                c->conid = -1;
                // With tags, the write session is closed through closeKv, which stores them under
                // the INFO key.
                if (sending && tags)
                    c->client->closeKv(conid, "INFO", tags);
                else
                    c->client->close(conid);
            }
            // Metadata is fetched only for a write and only when both output pointers are given;
            // total_bytes alone is never filled.
            if (sending && bytes_written && deduped_bytes_written) {
                i2dedup::ObjectMetadata md;
                c->client->getObjectMetadata(md, c->file_name);
                *bytes_written = md.totalBytes - md.newBytes;
                *deduped_bytes_written = md.newBytes;
                if (total_bytes) *total_bytes = md.totalBytes;
            }
        } else if (sending && c->conid != -1) {
            // The connection went away with the write session open: the
            // object was never committed, which must not read as success.
            throw TTransportException(TTransportException::NOT_OPEN, "connection lost before the object was closed");
        }
    } catch (...) {
        rc = dedup_fail(c, __LINE__, "Failure in dedup_close()");
    }
    // Every path that gets past the flush ends disconnected and Idle, whatever rc is.
    disconnect(c);
    return rc;
}

void dedup_stats_text(const DedupCounters& k, int64_t total_bytes, int64_t new_bytes, char* out, size_t size) {
    const uint64_t bytes = k.bytes_known + k.bytes_sent;
    // Share of bytes the server already had: 750 known and 250 sent give 75; zero bytes gives 0
    // instead of dividing by zero.
    const float transfer_ratio = bytes ? static_cast<float>(k.bytes_known) / static_cast<float>(bytes) * 100.0f : 0.0f;
    // Share of the object that was not new: total 1000 and new 300 give 70; a total of 0 or less
    // gives 0.
    const float new_ratio =
        total_bytes > 0 ? static_cast<float>(total_bytes - new_bytes) / static_cast<float>(total_bytes) * 100.0f : 0.0f;
    cm_snprintf(out, size,
                "DeDup Stats: Blocks: %llu/%llu (Total/Transferred) Bytes: %llu/%llu/%llu (Total/Transferred/New) "
                "Transfer Dedup Ratio: %f%% New Dedup Ratio: %f%%\n",
                static_cast<unsigned long long>(k.chunks_known + k.chunks_sent),
                static_cast<unsigned long long>(k.chunks_sent), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(k.bytes_sent), static_cast<unsigned long long>(new_bytes),
                static_cast<double>(transfer_ratio), static_cast<double>(new_ratio));
}

// ------------------------------------------- worker-level (process-wide struct)

DedupClientStruct* vuza_quillon_struct() {
    // One struct for the whole process: every vuza_quillon_* call works on it, so only one session
    // can be open at a time.
    static DedupClientStruct s;
    return &s;
}

int vuza_quillon_init(const char* host, int port) {
    DedupClientStruct* c = vuza_quillon_struct();
    dedup_set_server(host, port);
    LogPrintf("%l4 using dedup server %s:%i", ps().host, ps().port);
    // Quiet during the check so dedup_fail records failures without logging them; every return
    // path below turns quiet off again.
    dedup_set_quiet(true);
    int rc = dedup_connect(c);
    if (rc != 0) {
        LogPrintf("%l0 ERROR dedup_connect failed");
        dedup_set_quiet(false);
        return rc;
    }
    char label[256];
    // Connects and reads the repository label only to show the server answers; the label is not
    // kept.
    rc = dedup_repo_label(c, label, sizeof label);
    if (rc != 0) {
        LogPrintf("%l0 ERROR dedup_repo_label failed");
        dedup_close(c, nullptr, nullptr, nullptr);
        dedup_set_quiet(false);
        return rc;
    }
    dedup_close(c, nullptr, nullptr, nullptr);
    dedup_set_quiet(false);
    // Installed last, so later error messages are stored in the last-message buffers and forwarded
    // through cm_log_bridge.
    dedup_set_log_sink(dedup_worker_log_sink);
    LogPrintf("%l4 dedup library initialization completed.");
    return 0;
}

int vuza_quillon_open(const char* name, bool for_reading) {
    DedupClientStruct* c = vuza_quillon_struct();
    int rc = dedup_connect(c);
    if (rc != 0) {
        LogPrintf("%l0 ERROR dedup_connect failed");
        return rc;
    }
    // Writes always use the overwrite form of the start call.
    rc = for_reading ? dedup_start_recv(c, name) : dedup_start_send(c, name, true);
    // Drops the new connection on a failed start, since dedup_connect refuses a struct that is
    // still connected.
    if (rc != 0) disconnect(c);
    return rc;
}

size_t vuza_quillon_write(const void* data, size_t len) { return dedup_write(vuza_quillon_struct(), data, len); }
// Only flushes collected data; the session stays open until vuza_quillon_fini commits it.
int vuza_quillon_close_write() { return dedup_flush(vuza_quillon_struct()); }
size_t vuza_quillon_read(void* buf, size_t size) { return dedup_read(vuza_quillon_struct(), buf, size); }
bool vuza_quillon_eof() { return dedup_eof(vuza_quillon_struct()); }
int vuza_quillon_skip(uint64_t n) { return dedup_skip(vuza_quillon_struct(), n); }
int vuza_quillon_rewind() { return dedup_rewind(vuza_quillon_struct()); }
int vuza_quillon_info(char* buf, size_t size) { return dedup_object_info(vuza_quillon_struct(), buf, size); }

int vuza_quillon_fini(int64_t* bytes_written, int64_t* deduped_bytes_written, const char* tags) {
    DedupClientStruct* c = vuza_quillon_struct();
    int64_t total = 0, bw = 0, dbw = 0;
    // The stats pointers are passed on only as a pair; total is filled only then, so without stats
    // the new ratio in the stats line is 0.
    const bool stats = bytes_written && deduped_bytes_written;
    const int rc = dedup_close(c, tags, stats ? &bw : nullptr, stats ? &dbw : nullptr, &total);
    if (stats) {
        *bytes_written = bw;
        *deduped_bytes_written = dbw;
    }
    LogPrintf(rc ? "%l0 ERROR while finishing dedup session." : "%l4 INFO dedup session completed.");
    // Still readable here because disconnect in dedup_close leaves counters alone.
    const DedupCounters& k = c->counters;
    if (k.bytes_known + k.bytes_sent > 0) {
        char text[512];
        dedup_stats_text(k, total, dbw, text, sizeof text);
        LogPrintf("INFO: %s", text);
    }
    return rc;
}

void vuza_quillon_error_text(char* errbuf, size_t errbuf_size) {
    const char* m = ps().last_error_message;
    // Strips the four-character tag and space that dedup_worker_log_sink puts first; errbuf is
    // left unchanged when no such message is stored.
    if (m[0] == '%' && std::strlen(m) >= 4) cm_strlcpy(errbuf, m + 4, errbuf_size);
}
