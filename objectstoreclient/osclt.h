// The object-store client library: command sessions for store-level
// requests and data sessions for the bytes of one object, as the Catalyst
// connector calls them.
//
// Its server is a local directory store. A server address is looked up in
// the setting KL_OSCLT_SERVERS ("address=directory[;address=directory...]");
// the directory is the store root:
//   server.json               settings of the server (all optional, see
//                             osCltServerSettings), read on every session open
//   stores/<store>/store.json bandwidth mode, capacity, configuration state
//   stores/<store>/objects/<object>/meta.json   tags, metadata, size
//   stores/<store>/objects/<object>/data        the committed bytes
//   stores/<store>/jobs/<job id>.json            one record per data session
// Store and object names appear in file names percent-encoded.
//
// Guarantees: the data of a write session goes to a temporary file and
// replaces the object's data only at a successful close (file and directory
// synced), so a crash or an abort leaves the object as it was. One writer per
// object, and no reader while it is written (OSCLT_ERR_OBJECT_IN_USE).
// Concurrent data sessions and object locks are limited by settings; the
// limits hold across processes (open-file-description locks), and a process
// that dies gives its slots back.
//
// Results: 0 (OSCLT_ERR_SUCCESS) or a negative OSCLT_ERR_* code; no
// function throws. Texts in records are terminated within their fields.
#pragma once
#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ error codes
constexpr int OSCLT_ERR_SUCCESS = 0;
constexpr int OSCLT_ERR_INVALID_ARGUMENT = -1000;  // null, empty or over-long argument
constexpr int OSCLT_ERR_BUFFER_TOO_SMALL = -1001;
constexpr int OSCLT_ERR_SERVER_UNKNOWN = -1100;      // address not in KL_OSCLT_SERVERS
constexpr int OSCLT_ERR_SERVER_UNAVAILABLE = -1101;  // store root missing or unreadable
constexpr int OSCLT_ERR_IO = -1102;                  // a file operation of the store failed
constexpr int OSCLT_ERR_CORRUPT_RECORD = -1103;      // a stored record does not parse
constexpr int OSCLT_ERR_BAD_REPLY = -1104;           // a reply outside its bounds (connector check)
constexpr int OSCLT_ERR_INVALID_SESSION = -1200;
constexpr int OSCLT_ERR_SESSION_STATE = -1201;  // data call not allowed in the session's state
constexpr int OSCLT_ERR_AUTHENTICATION = -1300;
constexpr int OSCLT_ERR_MAXIMUM_SESSIONS = -1407;
constexpr int OSCLT_ERR_MAXIMUM_LOCKS = -1421;
constexpr int OSCLT_ERR_STORE_NOT_FOUND = -1500;
constexpr int OSCLT_ERR_STORE_EXISTS = -1501;
constexpr int OSCLT_ERR_INSUFFICIENT_CAPACITY = -1502;
constexpr int OSCLT_ERR_PAST_EXTENT = -1600;   // read or seek at or beyond the end of the data
constexpr int OSCLT_ERR_PARTIAL_DATA = -1601;  // read ended at the end of the data
constexpr int OSCLT_ERR_NOT_FOUND = -1900;     // object or data job not found
constexpr int OSCLT_ERR_DUPLICATE_OBJECT_KEY = -1901;
constexpr int OSCLT_ERR_OBJECT_IN_USE = -1902;
constexpr int OSCLT_ERR_INVALID_BANDWIDTH_MODE = -3203;

// Name of a code ("OSCLT_ERR_SUCCESS" for 0); "Unknown" for codes not named.
const char* osClt_ErrorName(int code);

// ------------------------------------------------------------ sizes
constexpr size_t OSCLT_MAX_NAME = 255;        // address, store and object names, client data
constexpr size_t OSCLT_MAX_CREDENTIAL = 256;  // each credential text
constexpr size_t OSCLT_MAX_TAGS = 511;
constexpr size_t OSCLT_MAX_METADATA = 65535;
constexpr size_t OSCLT_MAX_BUFFER = 64u << 20;  // write buffer and read-ahead

// ------------------------------------------------------------ enumerations
enum osCltBandwidthMode : int32_t {
    OSCLT_BANDWIDTH_HIGH_ONLY = 0,
    OSCLT_BANDWIDTH_LOW_ONLY = 1,
    OSCLT_BANDWIDTH_DEFAULT_HIGH = 2,
    OSCLT_BANDWIDTH_DEFAULT_LOW = 3,
};

enum osCltStoreConfigState : int32_t {
    OSCLT_STORE_STATE_UNKNOWN = 0,
    OSCLT_STORE_STATE_CREATING = 1,
    OSCLT_STORE_STATE_DELETING = 2,
    OSCLT_STORE_STATE_CONFIGURED = 3,
};
const char* osClt_StoreConfigStateName(int32_t state);

enum osCltDataJobStatus : int32_t {
    OSCLT_JOB_PENDING = 0,
    OSCLT_JOB_COMPLETED = 1,
    OSCLT_JOB_RUNNING = 2,
    OSCLT_JOB_PAUSED = 3,
    OSCLT_JOB_CANCELLED = 4,
    OSCLT_JOB_INTERRUPTED = 5,
    OSCLT_JOB_FROZEN = 6,
};

enum osCltJobCancellationReason : int32_t {
    OSCLT_CANCEL_NONE = 0,
    OSCLT_CANCEL_CLIENT_ABORT = 1,
    OSCLT_CANCEL_WRITE_ERROR = 2,
    OSCLT_CANCEL_CAPACITY = 3,
    OSCLT_CANCEL_COMMIT_FAILED = 4,
};
const char* osClt_CancellationReasonName(int32_t reason);

enum osCltDataJobType : int32_t { OSCLT_JOB_READ = 0, OSCLT_JOB_WRITE = 1 };

// ------------------------------------------------------------ records
struct osCltCredentials {
    char ClientIdentifier[OSCLT_MAX_CREDENTIAL + 1];
    char Password[OSCLT_MAX_CREDENTIAL + 1];
    char IsvName[OSCLT_MAX_CREDENTIAL + 1];
};

// Where the library logs its own lines (sessions, jobs; never a secret).
// An empty path logs nothing. Level 0 only errors .. 5 everything. The file
// is started afresh (the old one kept as <path>.old) once it reaches MaxSize.
struct osCltLogDescriptor {
    char SessionLogId[32];
    char Path[4096];
    int32_t Level;
    uint64_t MaxSize;
};

struct osCltCommandSessionRequest {
    char ServerAddress[OSCLT_MAX_NAME + 1];
    uint16_t Port;
    osCltCredentials Credentials;
    const osCltLogDescriptor* Log;  // may be null
};

struct osCltServerCapabilities {
    uint64_t MaximumJobRetentionPeriod;  // seconds
    uint64_t MaximumJobsPerListIteration;
};

struct osCltServerProperties {
    char SoftwareVersion[64];
    char SerialNumber[64];
    uint64_t ProtocolVersion;
    uint64_t FreeDataSessions;
    uint64_t DataSessionsLimit;
    uint64_t NumObjectStores;
    uint64_t FreeObjectStores;
    int32_t ObjectLockResourcesUnavailable;
    int32_t IsServerStorageEncrypted;
    uint64_t DiskCapacity;
    uint64_t DiskSpaceFree;
    osCltServerCapabilities Capabilities;
};

struct osCltClientProperties {
    char SoftwareVersion[64];
    uint32_t MinHighBandwidthDataBufferSize;
    uint32_t MaxHighBandwidthDataBufferSize;
};

struct osCltObjectStore {
    char Name[OSCLT_MAX_NAME + 1];
    int32_t BandwidthMode;
    int32_t ConfigState;
    uint64_t Capacity;  // 0: bounded by the server only
    uint64_t UsedBytes;
};

struct osCltObject {
    char ObjectKey[OSCLT_MAX_NAME + 1];
    uint64_t DataSize;
    char Tags[OSCLT_MAX_TAGS + 1];
    uint32_t MetadataSize;  // bytes of the stored metadata text
};

struct osCltTime {
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;  // all 0: no time
};

struct osCltDataJob {
    uint64_t JobId;
    char ObjectKey[OSCLT_MAX_NAME + 1];
    char ClientData[OSCLT_MAX_NAME + 1];  // the reference text of the data session
    osCltTime StartTime;
    uint64_t DurationMs;
    uint64_t DataSize;  // size of the object when the job ended
    int32_t Type;       // osCltDataJobType
    uint64_t BytesWritten;
    uint64_t DedupedBytesWritten;  // bytes that needed no storing (none in a directory store)
    uint64_t MetaBytes;
    uint64_t BytesRead;
    uint64_t WireBytes;  // bytes that crossed between client and store
    int32_t Status;      // osCltDataJobStatus
    int32_t CancellationReason;
};

// Exactly one filter kind applies.
enum osCltJobFilterKind : int32_t {
    OSCLT_FILTER_NONE = 0,
    OSCLT_FILTER_JOB_ID,
    OSCLT_FILTER_OBJECT,
    OSCLT_FILTER_STATUS
};
struct osCltJobFilter {
    int32_t Kind;
    uint64_t JobId;
    char ObjectKey[OSCLT_MAX_NAME + 2];  // one more: the connector's filter allows 256
    int32_t Status;
};

// Where a listing goes on: zero it before the first call; Complete is set
// by the call that returned the last job.
struct osCltListContext {
    uint64_t NextJobId;
    int32_t Complete;
};

struct osCltDataSessionRequest {
    char ServerAddress[OSCLT_MAX_NAME + 1];
    uint16_t Port;
    osCltCredentials Credentials;
    const osCltLogDescriptor* Log;  // may be null
    char StoreName[OSCLT_MAX_NAME + 1];
    char ObjectKey[OSCLT_MAX_NAME + 1];
    char ClientData[OSCLT_MAX_NAME + 1];
    int32_t ForWrite;  // takes the object's write lock; else a read lock
    // A high-bandwidth session sends plain bytes (both disabled), a
    // low-bandwidth one compressed and with checksums (both enabled).
    int32_t BodyPayloadCompressionDisabled;
    int32_t PayloadChecksumsDisabled;
};

struct osCltDataSessionInfo {
    uint64_t JobId;
    int32_t StoreConfigState;
    osCltObject Object;
};

struct osCltCommandSession;
struct osCltDataSession;
using osCltCommandSessionHandle = osCltCommandSession*;
using osCltDataSessionHandle = osCltDataSession*;

// ------------------------------------------------------------ settings
// What server.json may set (missing members keep these defaults). The
// refuse_* members are counted down by each refusal, so that a test can make
// the server answer the limit codes a given number of times.
struct osCltServerSettings {
    char SerialNumber[64] = "DIRSTORE-0001";
    uint64_t DataSessionsLimit = 64;
    uint64_t LocksLimit = 64;
    uint64_t Capacity = 0;  // bytes; 0: the volume's size
    uint64_t MaxStores = 256;
    uint64_t MaxJobsPerListIteration = 1000;
    uint64_t JobRetentionSeconds = 90ull * 24 * 3600;
    uint64_t RefuseCommandSessions = 0;
    uint64_t RefuseDataSessions = 0;
    uint64_t RefuseLocks = 0;
};

// ------------------------------------------------------------ client
// Properties of this library. Never fails for a non-null argument.
int osClt_GetClientProperties(osCltClientProperties* props);

// ------------------------------------------------------------ command session
// Opens a command session to the server of the request. When server.json
// has a "clients" object (client identifier -> hex SHA-256 of the password)
// the credentials must match one of them (AUTHENTICATION); without it the
// store is open to every client. On success *out is the session, else null.
int osCltCmd_OpenCommandSession(const osCltCommandSessionRequest* req, osCltCommandSessionHandle* out);
// Ends the session and frees it. INVALID_SESSION for null.
int osCltCmd_CloseCommandSession(osCltCommandSessionHandle session);

int osCltCmd_GetServerProperties(osCltCommandSessionHandle session, osCltServerProperties* props);

// Stores whose name equals name_filter (null or empty: all), at most
// `capacity` of them into stores; *count gets how many were written.
int osCltCmd_ListObjectStores(osCltCommandSessionHandle session, const char* name_filter, osCltObjectStore* stores,
                              uint32_t capacity, uint32_t* count);

// Creates a store (administration and tests). STORE_EXISTS when it exists.
int osCltCmd_CreateObjectStore(osCltCommandSessionHandle session, const char* store, int32_t bandwidth_mode,
                               uint64_t capacity);

// Creates an empty object with tags and metadata (texts of at most
// OSCLT_MAX_TAGS and OSCLT_MAX_METADATA bytes). DUPLICATE_OBJECT_KEY when the
// object exists, which is left unchanged.
int osCltCmd_CreateObject(osCltCommandSessionHandle session, const char* store, const char* object, const char* tags,
                          const char* metadata);

// Replaces the tags and metadata of an existing object (NOT_FOUND else).
int osCltCmd_ModifyObjectMeta(osCltCommandSessionHandle session, const char* store, const char* object,
                              const char* tags, const char* metadata);

// Reads an object's record and, when metadata is not null, its metadata
// text (terminated; BUFFER_TOO_SMALL when it does not fit).
int osCltCmd_GetObjectInfo(osCltCommandSessionHandle session, const char* store, const char* object, osCltObject* info,
                           char* metadata, size_t metadata_size);

// Data jobs of a store in job-id order that match the filter, from
// ctx->NextJobId on, at most `capacity` into jobs; *count gets the number.
// ctx->Complete is set when no job is left. A job whose session is gone
// without a close is reported Interrupted.
int osCltCmd_ListObjectDataJobs(osCltCommandSessionHandle session, const char* store, const osCltJobFilter* filter,
                                osCltListContext* ctx, osCltDataJob* jobs, uint32_t capacity, uint32_t* count);

// ------------------------------------------------------------ data session
// Opens a data session on an existing object, takes a session slot and the
// object's lock (write or read), and records a Running data job. *info gets
// the job id, the store's configuration state and the object's record.
// MAXIMUM_SESSIONS / MAXIMUM_LOCKS when the limits are reached, OBJECT_IN_USE
// when another session writes the object (or, for a writer, reads it).
int osCltData_OpenObjectDataSession(const osCltDataSessionRequest* req, osCltDataSessionHandle* out,
                                    osCltDataSessionInfo* info);

// Write session: starts writing at `offset` (at most the committed size;
// the bytes before it are kept) through a buffer of buffer_size bytes
// (1 MiB .. OSCLT_MAX_BUFFER; other values are clamped). A session whose
// bandwidth the store's mode does not allow gets INVALID_BANDWIDTH_MODE.
// A second seek discards what was written since the first.
int osCltData_SeekToWriteBytes(osCltDataSessionHandle session, uint64_t offset, uint64_t buffer_size);

// Appends len bytes. INSUFFICIENT_CAPACITY when the store or server would
// exceed its capacity; any failure cancels the job (the close then commits
// nothing).
int osCltData_WriteBytes(osCltDataSessionHandle session, const void* data, uint64_t len);

// Read session: positions at `offset` with a read-ahead of `read_ahead`
// bytes (clamped as the write buffer). PAST_EXTENT beyond the end.
int osCltData_SeekToReadBytes(osCltDataSessionHandle session, uint64_t offset, uint64_t read_ahead);

// Reads up to len bytes into data; *got gets the count. At the end of the
// data: PAST_EXTENT with *got 0, or PARTIAL_DATA with the bytes that were
// left (fewer than len).
int osCltData_ReadBytes(osCltDataSessionHandle session, void* data, uint64_t len, uint64_t* got);

// Ends the session and frees it (also on failure). A write session commits
// its data (sync, rename, directory sync) unless a write failed; *status
// gets the job's final status and *reason its cancellation reason (both may
// be null). A write that failed before or during the commit is returned
// with the job Cancelled, and the object keeps its previous data.
int osCltData_CloseObjectDataSession(osCltDataSessionHandle session, int32_t* status, int32_t* reason);

// Ends the session without committing anything: the job is Cancelled
// (client abort) and the object keeps its previous data.
int osCltData_AbortObjectDataSession(osCltDataSessionHandle session);

// ------------------------------------------------------------ records (also fuzzing)
// Parsers of the stored records; each accepts any bytes and returns 0 or
// CORRUPT_RECORD (the output is then undefined but terminated).
int osClt_ParseJobRecord(const char* text, size_t len, osCltDataJob* job);
int osClt_ParseObjectRecord(const char* text, size_t len, osCltObject* obj, char* metadata, size_t metadata_size);
int osClt_ParseStoreRecord(const char* text, size_t len, osCltObjectStore* store);
int osClt_ParseServerSettings(const char* text, size_t len, osCltServerSettings* settings);

// Store and object names as they appear in file names: letters, digits and
// "-_." kept (a leading '.' encoded), every other byte "%XX". Empty
// result when it would exceed 250 bytes (refused as INVALID_ARGUMENT).
void osClt_FileNameOf(const char* name, char* out, size_t size);
