// The dedup store connector: the client side of the DedupService interface
// (datastore/idl/DedupService.thrift). It cuts the outgoing stream into
// content-defined chunks, sends only the chunks the server does not hold,
// reads objects back, and turns every remote failure into one error text.
//
// Results: 0 success, -1 (or another nonzero value) failure, unless a
// function says otherwise. No exception leaves this interface.
// Single-threaded: the worker owns one process-wide DedupClientStruct; every
// AFH dedup object has its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "datastore/dedup_chunker.h"

namespace i2dedup {
class DedupServiceClient;
}
namespace apache::thrift::transport {
class TTransport;
}

// Source name carried by the connector's messages.
inline constexpr const char* kDedupSource = "i2dedup_client2";

enum class DedupState : int32_t { Idle = 0, Receiving = 1, Sending = 2 };

// Transfer counters of one struct, accumulated over its life.
struct DedupCounters {
    uint64_t chunks_sent = 0;
    uint64_t chunks_known = 0;
    uint64_t bytes_known = 0;
    uint64_t bytes_sent = 0;
};

struct DedupClientStruct {
    // Server of this struct; empty host: the process-wide one.
    std::string host;
    int port = 0;
    DedupState state = DedupState::Idle;
    int32_t conid = -1;
    std::string file_name;  // object of the open session
    bool end_of_object = false;
    DedupCounters counters;
    DedupChunker chunker;  // rolling-hash state, chunk table, hash list
    std::string test_result;
    // Read buffer with its consumed position; refilled in 256 KiB pieces.
    std::string read_buffer;
    size_t read_pos = 0;
    // TSocket -> TFramedTransport -> TBinaryProtocol -> DedupServiceClient;
    // null when not connected.
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::unique_ptr<i2dedup::DedupServiceClient> client;
    DedupClientStruct();
    ~DedupClientStruct();
    DedupClientStruct(const DedupClientStruct&) = delete;
    DedupClientStruct& operator=(const DedupClientStruct&) = delete;
};

// Size of one recover piece and of the reserved read buffer.
inline constexpr int32_t kDedupReadPiece = 262144;

// Receives the connector's messages: level -1 trace, 0 info, 1 error,
// 2 warning; text without a trailing newline.
using DedupLogSink = void (*)(int level, const char* text);

// ----------------------------------------------------------- process-wide

// Installs the log sink (null: messages go nowhere).
void dedup_set_log_sink(DedupLogSink sink);
// Passes text to the sink at level (nothing without a sink).
void dedup_message(int level, const char* text);
// When set, caught exceptions are not passed to the log sink.
void dedup_set_quiet(bool quiet);
// Host (at most 127 characters) and port of the dedup server.
void dedup_set_server(const char* host, int port);
// The 2048-byte text of the last caught exception ("" when none).
const char* dedup_last_exception_text();

// The worker's sink: maps the levels to "%l5", "%l4", "%l0", "%l1" (other
// levels no prefix), keeps the line (511 characters at most) as the last
// error-level message or the last other message, and logs it.
void dedup_worker_log_sink(int level, const char* text);
// Last lines kept by the worker's sink (512 bytes each, "" when none).
const char* dedup_last_error_message();
const char* dedup_last_other_message();
// Forgets both kept lines and the last exception text (tests).
void dedup_clear_messages();

// ------------------------------------------------------------ per struct

// Connects c to the process-wide host and port: a plain TCP probe
// ("Connection refused" when it fails), then the transport is opened.
// -1 when already connected or on failure.
int dedup_connect(DedupClientStruct* c);
// Asks the repository label into label (at most size-1 characters).
int dedup_repo_label(DedupClientStruct* c, char* label, size_t size);
// Opens a write session for name (state 2), overwriting or not.
int dedup_start_send(DedupClientStruct* c, const char* name, bool overwrite);
// Opens a read session for name (state 1); only from state 0 when connected.
int dedup_start_recv(DedupClientStruct* c, const char* name);
// Chunks and sends data; returns the bytes taken (0 after a failed flush).
size_t dedup_write(DedupClientStruct* c, const void* data, size_t len);
// Ends the chunk under way and exchanges the batch with the server.
int dedup_flush(DedupClientStruct* c);
// Reads up to size bytes; returns the count (0 at the end or on failure).
size_t dedup_read(DedupClientStruct* c, void* buf, size_t size);
// True when the end was found and the read buffer is used up.
bool dedup_eof(const DedupClientStruct* c);
// Moves the read position forward by n (n below 2^63).
int dedup_skip(DedupClientStruct* c, uint64_t n);
// Moves the read position to the start of the object; after the end was
// found (which closed the read session) the session is opened again.
int dedup_rewind(DedupClientStruct* c);
// Value of key "INFO" of the open session's object into buf (terminated,
// at most size-1 characters).
int dedup_object_info(DedupClientStruct* c, char* buf, size_t size);
// Ends the session (closeKv with tags "INFO" when writing and tags given,
// else close), then, when writing and both pointers are given, reads the
// object's metadata: *bytes_written = totalBytes - newBytes,
// *deduped_bytes_written = newBytes, *total_bytes = totalBytes (when given);
// the pointers are left alone otherwise. A write session first sends what
// the chunker still holds; one whose connection was lost fails. Always
// disconnects and returns the struct to state 0.
int dedup_close(DedupClientStruct* c, const char* tags, int64_t* bytes_written, int64_t* deduped_bytes_written,
                int64_t* total_bytes = nullptr);

// The statistics text "DeDup Stats: ..." for counters and the object's
// totalBytes and newBytes (both 0 without metadata).
void dedup_stats_text(const DedupCounters& k, int64_t total_bytes, int64_t new_bytes, char* out, size_t size);

// ------------------------------------------- worker-level (process-wide struct)

// Probe: connects, asks the repository label, disconnects, installs the
// worker's log sink.
int vuza_quillon_init(const char* host, int port);
// Connects and opens name for reading or (overwriting) for writing.
int vuza_quillon_open(const char* name, bool for_reading);
size_t vuza_quillon_write(const void* data, size_t len);
int vuza_quillon_close_write();
size_t vuza_quillon_read(void* buf, size_t size);
bool vuza_quillon_eof();
int vuza_quillon_skip(uint64_t n);
int vuza_quillon_rewind();
int vuza_quillon_info(char* buf, size_t size);
// Ends the session; logs the outcome and the statistics line.
int vuza_quillon_fini(int64_t* bytes_written, int64_t* deduped_bytes_written, const char* tags);
// The last error-level message without its "%l0 " prefix into errbuf.
void vuza_quillon_error_text(char* errbuf, size_t errbuf_size);
// The process-wide struct (tests).
DedupClientStruct* vuza_quillon_struct();
