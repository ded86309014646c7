// The Catalyst connector: the Ctl_* operations over the object-store client
// library. It keeps the connection settings of one Catalyst store, opens a
// command session around each store-level request and one data session per
// saveset, builds the object tags and metadata of a saveset object, retries
// while the store reports its session or lock limit, chooses the bandwidth
// of a data session and names the library's error codes.
//
// Results: 0 or a negative library code (OSCLT_ERR_*); the connector adds
// CTL_ERR_NAME_TOO_LONG (-1000) for a name too long for its field and
// CTL_ERR_NO_JOB (-1900) for a listing that found no data job. Every error is
// logged at level 0 through LogPrintf. The password never reaches a log.
#pragma once
#include <cstddef>
#include <cstdint>

#include "objectstoreclient/osclt.h"

constexpr uint16_t CTL_DEFAULT_CMD_PORT = 9387;
constexpr uint16_t CTL_DEFAULT_DATA_PORT = 9388;
constexpr int CTL_ERR_NAME_TOO_LONG = OSCLT_ERR_INVALID_ARGUMENT;  // -1000
constexpr int CTL_ERR_NO_JOB = OSCLT_ERR_NOT_FOUND;                // -1900

// Session opens refused for the session or lock limit are tried this often,
// with CtlBackoffSeconds between the attempts.
constexpr int CTL_SESSION_ATTEMPTS = 33;

// Data-session buffers: low bandwidth writes through 20 MiB, high through
// 2 MiB; reads ask for 2 MiB ahead.
constexpr uint64_t CTL_LOW_BANDWIDTH_BUFFER = 20971520;
constexpr uint64_t CTL_HIGH_BANDWIDTH_BUFFER = 2097152;
constexpr uint64_t CTL_READ_AHEAD = 2097152;

constexpr const char* CTL_ISV_NAME = "Vurezarud";
constexpr const char* CTL_DEFAULT_CLIENT_ID = "DEDI_DU_Voreduvaz";

// Tags: at most 499 encoded characters, then the completion suffix.
constexpr size_t CTL_TAGS_MAX = 499;
constexpr size_t CTL_TAGS_SIZE = 512;

// A counted text: length, then the text (terminated for convenience).
template <size_t N>
struct CtlCountedText {
    uint32_t len;
    char text[N + 1];
};

struct CtlCredentials {
    CtlCountedText<256> isv_name;
    CtlCountedText<256> client_id;
    CtlCountedText<256> password;
};

struct CtlLogDescriptor {
    CtlCountedText<31> session_log_id;  // "(%s-%d)": tag and process id
    CtlCountedText<4095> path;
    int32_t level;      // the library's level, 0..5
    uint64_t max_size;  // bytes; 0 selected 100 MiB
};

// The one data session of a saveset.
struct CtlDataSession {
    osCltDataSessionHandle handle;
    uint8_t low_bandwidth;  // set when the device name ended in '+'
    uint64_t job_id;
    int64_t bytes_written;
    int64_t deduped_bytes_written;
};

// Connection record of one Catalyst store.
struct CtlConnection {
    char server_address[256];
    char client_software_version[256];
    uint16_t cmd_port;   // 0: CTL_DEFAULT_CMD_PORT
    uint16_t data_port;  // 0: CTL_DEFAULT_DATA_PORT
    CtlCredentials credentials;
    CtlLogDescriptor log;
    osCltServerProperties server_props;
    int32_t store_bandwidth_mode;  // -1 until the store was looked up
    char store_name[256];
    CtlDataSession data;
};

// Tags of an object as the library gets them.
struct CtlTags {
    char text[CTL_TAGS_SIZE];
    uint32_t len;
};

// Sets every field to its empty state (bandwidth mode unknown, no session).
void Ctl_InitConnection(CtlConnection* conn);

// Fills the credentials: vendor name CTL_ISV_NAME, the client identifier
// (CTL_DEFAULT_CLIENT_ID when null or empty) and the password. Texts longer
// than 256 characters give CTL_ERR_NAME_TOO_LONG and leave the record empty.
int Ctl_SetCredentials(CtlConnection* conn, const char* client_id, const char* password);

// Wipes the password from the record.
void Ctl_ClearCredentials(CtlConnection* conn);

// Fills the log descriptor: the path (at most 4095 characters, else
// CTL_ERR_NAME_TOO_LONG), the level clamped to 0..5, the session log id
// "(<tag>-<pid>)" cut to 31 characters, the size (0: 100 MiB).
int Ctl_SetLogDescriptor(CtlConnection* conn, const char* path, int level, const char* tag, uint64_t size);

// Opens a command session to the connection's server and command port,
// retrying OSCLT_ERR_MAXIMUM_SESSIONS up to CTL_SESSION_ATTEMPTS times with
// the back-off. *session is null on failure.
int Ctl_OpenCmdSession(CtlConnection* conn, osCltCommandSessionHandle* session);
// Closes it (null is allowed); a failure is logged and returned.
int Ctl_CloseCmdSession(osCltCommandSessionHandle session);

// Reads the server properties into *props (verbose: one log line each), the
// bandwidth mode of the connection's store, and the client software version.
// 0 once the command session was opened (the later steps only log), else
// the session error.
int Ctl_GetServerProp(CtlConnection* conn, osCltServerProperties* props, bool verbose);

// Creates the object with tags (not complete) and the metadata JSON of
// `data` (data_len bytes at most, up to its first NUL; "unused" when null).
// OSCLT_ERR_DUPLICATE_OBJECT_KEY when it exists.
int Ctl_CreateObject(CtlConnection* conn, const char* store, const char* object, const char* tags, const char* data,
                     size_t data_len);

// Replaces the object's tags (with the completion suffix) and metadata.
int Ctl_ModifyObjectMeta(CtlConnection* conn, const char* store, const char* object, const char* tags, bool complete,
                         const char* data, size_t data_len);

// Opens the object's data session (retrying the session and lock limits),
// chooses its bandwidth from the store's mode and the low-bandwidth byte,
// and seeks to `position` for writing or reading. *session holds the handle,
// *job_id the job; *object (may be null) the object's record. A failed seek
// is only logged: the result is 0 once the session is open.
int Ctl_OpenObject(CtlConnection* conn, const char* store, const char* object, bool write, const char* data,
                   uint64_t position, CtlDataSession* session, uint64_t* job_id, osCltObject* object_record);

// Closes the data session (the handle is null afterwards); logs the job's
// final status.
int Ctl_CloseObject(CtlDataSession* session);

// Ends the data session without committing what was written: the object
// keeps its previous data. For failed and aborted transfers.
int Ctl_AbortObject(CtlDataSession* session);

// Writes len bytes.
int Ctl_WriteData(CtlDataSession* session, const void* buffer, uint32_t len);

// Reads up to *len bytes; *len gets the bytes read. OSCLT_ERR_PAST_EXTENT
// (*len 0) and OSCLT_ERR_PARTIAL_DATA (the bytes read) mark the end of the
// data; any other error sets *len to 0. A library that reports more bytes
// than were asked gives OSCLT_ERR_BAD_REPLY.
int Ctl_ReadData(CtlDataSession* session, void* buffer, uint32_t* len);

// Lists data jobs of a store with exactly one filter: job_id when nonzero,
// else object when not empty (at most 256 characters), else *status when it
// is not negative, else none. For a job-id query *status gets the job's
// status and conn->data its byte counters (0 and 0 when there is none). A
// query without job id and object gives CTL_ERR_NO_JOB when nothing matched.
int Ctl_ListDataJobsFromStore(CtlConnection* conn, const char* store, uint64_t job_id, const char* object,
                              int32_t* status);

// Name of an error code: "OSCLT_ERR_SUCCESS" for 0, "Unknown" when unnamed.
const char* Ctl_ErrorText(int code);

// Texts of the tables.
const char* Ctl_BandwidthModeText(int32_t mode);
const char* Ctl_JobStatusText(int32_t status);

// ------------------------------------------------ pure helpers (also tests)

// Seconds to sleep after the n-th refused attempt (n from 1): 2, 4, 8, 16,
// then 30.
int Ctl_BackoffSeconds(int attempt);

// Object tags of `text`: encoded, characters replaced, cut to 499, an old
// completion suffix removed and " Complete" or " Incomplete" appended.
// Returns 0, or OSCLT_ERR_IO when memory is short (tags then empty).
int Ctl_BuildTags(const char* text, bool complete, CtlTags* tags);

// The metadata JSON of an object into out (terminated). Returns the size
// counted with the terminator, or 0 when it does not fit.
size_t Ctl_BuildMetadata(const char* client_software_version, const char* data, size_t data_len, char* out,
                         size_t out_size);

// The library entry points the connector calls; tests replace single ones
// to play a misbehaving library. Ctl_ResetClientOps puts the real ones back.
struct CtlClientOps {
    int (*open_cmd)(const osCltCommandSessionRequest*, osCltCommandSessionHandle*);
    int (*close_cmd)(osCltCommandSessionHandle);
    int (*server_props)(osCltCommandSessionHandle, osCltServerProperties*);
    int (*list_stores)(osCltCommandSessionHandle, const char*, osCltObjectStore*, uint32_t, uint32_t*);
    int (*create_object)(osCltCommandSessionHandle, const char*, const char*, const char*, const char*);
    int (*modify_meta)(osCltCommandSessionHandle, const char*, const char*, const char*, const char*);
    int (*list_jobs)(osCltCommandSessionHandle, const char*, const osCltJobFilter*, osCltListContext*, osCltDataJob*,
                     uint32_t, uint32_t*);
    int (*client_props)(osCltClientProperties*);
    int (*open_data)(const osCltDataSessionRequest*, osCltDataSessionHandle*, osCltDataSessionInfo*);
    int (*close_data)(osCltDataSessionHandle, int32_t*, int32_t*);
    int (*abort_data)(osCltDataSessionHandle);
    int (*seek_write)(osCltDataSessionHandle, uint64_t, uint64_t);
    int (*seek_read)(osCltDataSessionHandle, uint64_t, uint64_t);
    int (*write)(osCltDataSessionHandle, const void*, uint64_t);
    int (*read)(osCltDataSessionHandle, void*, uint64_t, uint64_t*);
};
CtlClientOps* Ctl_ClientOps();
void Ctl_ResetClientOps();
