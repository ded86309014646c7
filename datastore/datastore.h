// The data store layer: one configured medium (a channel) selected from the
// shared channel table, and the saveset operations DS_* over its store kind:
// files under a storage directory (path store), a dedup store server, or a
// Catalyst object store. The media session reaches the operations through
// the block adapter at the end, which speaks BCK_MESSAGE like the
// media-server library does.
//
// Results: 0 success, -1 (or another nonzero code) failure, unless a
// function says otherwise. On failure the reason is in the channel's status
// text (configuration) or in the handle's error text (saveset operations).
// A worker is single-threaded in this layer; the channel table is shared
// between the workers of a service.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/bck_message.h"
#include "common/vuza_table.h"
#include "datastore/afh.h"
#include "datastore/catalyst.h"
#include "datastore/i2dedup_client2.h"

// ------------------------------------------------------------ store kinds

enum DataStoreKind : int32_t {
    DS_KIND_PATH = 0,      // "Path" DataStore, DISK_STORE
    DS_KIND_DEDUP = 1,     // dedup store server
    DS_KIND_DEDUP2 = 2,    // a client this build does not contain
    DS_KIND_CATALYST = 3,  // SO_CATALYST_STORE
};

constexpr const char* DS_DEDUP2_MESSAGE = "Build without DeDup2 library support";
constexpr int DS_CHANNELS = 1024;
// Saveset data per block: the 64 KiB transfer block less its BL_OFF area.
constexpr uint32_t DS_BLOCK_DATA = 65536 - BL_OFF;

// ------------------------------------------------------------ channel table

// One configured medium. Records live in shared memory and are read by every
// worker, so the layout is fixed and checked below. An empty device name
// marks a free record.
struct DataStoreChannel {
    char szDeviceName[512];       // 0: as given, without a trailing '+'
    char szStoreName[256];        // 512: Catalyst store name
    char szStorageLocation[260];  // 768: storage_location
    char szStatus[512];           // 1028: "ok" or the last error of initialisation
    uint8_t reserved1540[4];
    int64_t llMediaSize;    // 1544: bytes that may still be written
    int32_t iNegativeSize;  // 1552: size given as a reserve ('-')
    int32_t iKind;          // 1556: DataStoreKind
    int32_t iVbufsize;      // 1560: stdio buffer of the path store's data file
    int32_t iNoPadding;     // 1564
    int32_t iUrl;           // 1568: connection data came with the device name
    int32_t iPlain;         // 1572: Storage_Type plain
};
static_assert(sizeof(DataStoreChannel) == 1576);
static_assert(offsetof(DataStoreChannel, szStoreName) == 512);
static_assert(offsetof(DataStoreChannel, szStorageLocation) == 768);
static_assert(offsetof(DataStoreChannel, szStatus) == 1028);
static_assert(offsetof(DataStoreChannel, llMediaSize) == 1544);
static_assert(offsetof(DataStoreChannel, iNegativeSize) == 1552);
static_assert(offsetof(DataStoreChannel, iKind) == 1556);
static_assert(offsetof(DataStoreChannel, iVbufsize) == 1560);
static_assert(offsetof(DataStoreChannel, iNoPadding) == 1564);
static_assert(offsetof(DataStoreChannel, iUrl) == 1568);
static_assert(offsetof(DataStoreChannel, iPlain) == 1572);

// The datastore_config block of the shared table: the 1024 records, then the
// word that serialises the claim of a free record (0, or the process id of
// the worker walking the table). Zeroed memory is an empty, unlocked table,
// so the master only has to map it.
struct DataStoreTable {
    DataStoreChannel channel[DS_CHANNELS];
    std::atomic<uint32_t> claim_owner;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(DataStoreTable, claim_owner) == 1613824);
static_assert(sizeof(DataStoreTable) <= VUZA_KMS_RETRY_OFFSET - VUZA_DATASTORE_CONFIG_OFFSET);

// The table inside a mapped segment 0 of the shared connection table.
inline DataStoreTable* ds_table_in_segment(void* segment0_view) {
    return reinterpret_cast<DataStoreTable*>(static_cast<char*>(segment0_view) + VUZA_DATASTORE_CONFIG_OFFSET);
}

// ------------------------------------------------------------ configuration

// Selects the record of device_name (null: "unknown"), or claims the first
// free one, and configures it from the device name and the medium's ini file
// <vuza_conf>/<device>.ini. Claiming is serialised across processes by the
// table's claim word (bounded wait, a dead holder is taken over). Success:
// *out = the record, which becomes the current channel, status "ok", 0.
// Failure: -1 with the reason in the record's status text; when no record
// is free, *out points at a process-local record holding
// "All DataStore channels used (1024)" and the current channel is unchanged.
int DSInitialize(DataStoreChannel** out, DataStoreTable* table, const char* device_name);

// The current channel (null before a successful DSInitialize).
DataStoreChannel* DSCurrentChannel();

// The leading decimal number of text; a text ending in "KB", "MB", "GB" or
// "TB" is scaled by 2^10 .. 2^40; another two-character unit ending in 'B'
// is logged and ignored. Null or no digits: 0.
int64_t str2ll(const char* text);

// Size of a medium from its size text: a plain size is returned as is and
// clears the reserve; "-<size>" is a reserve: the result is the volume of
// the directory (0 for a Catalyst channel) less the reserve, and the reserve
// is kept for IsAvailSpaceOnMedia. 0 when the volume cannot be queried.
int64_t GetSizeOfMedia(const char* cpSizeString, const char* cpDirectoryPath);

// Bytes that may still be written: without a reserve the reserve variable
// (0); with one the free bytes of the directory's volume less the reserve.
// -1 when the volume cannot be queried.
int64_t IsAvailSpaceOnMedia(const char* directory);

// The reserve in force (a negative number, or 0).
int64_t DSMediaSizeVar();

// ------------------------------------------------------------ saveset handle

struct SavesetHandle {
    char szSavesetName[256];
    char szErrorText[512];
    int32_t iMediaId;
    char szTapeLabel[128];
    char szDataFilePath[260];
    char szInfoFilePath[260];
    FILE* pDataFile;    // path store: the open stream (a temporary file while writing)
    AFH* pInfoFile;     // path store: the info file while writing
    int32_t iOpenMode;  // 1 write, 0 read
    struct {
        unsigned char* data;
        int32_t nSize;  // bytes one read asks for
        int32_t nBytesToWrite;
        int32_t nBytesRead;
    } strIOBuffer;
    int64_t llSeekTarget;
    uint64_t ullBlockCounter;
    int32_t iEndOfData;
    int32_t iEndStripped;
    char VERSION[1024];
    char SAVESET_NAME[1024];
    char SAVESET_INFO[1024];
    char SAVESET_FORMAT[16];
    uint64_t ullBytesProcessed;
    int32_t iInfoFile;  // 1 for cpio, sidf and mtf: ".data" name and an info file
    int64_t BytesWritten;
    int64_t DedupedBytesWritten;
    // Catalyst part
    CtlConnection ctl;
    // Path store write state: the data go to a temporary file next to the
    // saveset under a per-name writer lock; only a good close renames.
    char szTempDataPath[280];
    char szTempInfoPath[280];
    int iWriterLock;            // descriptor holding the writer lock, -1 when none
    uint64_t ullWritebackFrom;  // start of the data whose write-back was not started yet
};

// Resets every field to the closed state.
void DS_InitHandle(SavesetHandle* h);

// Opens the saveset h->szSavesetName in h->iOpenMode on the current channel.
// Sets nSize to 65,472 and the block counter to 0. A path saveset that is
// written goes to a temporary file under a writer lock; a second writer of
// the same name is refused, and so is a reader while it is written.
int DS_Open_Saveset(SavesetHandle* h);

// Writes strIOBuffer.nBytesToWrite bytes from strIOBuffer.data.
int DS_Write_Data(SavesetHandle* h);

// Reads up to nSize bytes into strIOBuffer.data; nBytesRead gets the count.
// At the end of the data iEndOfData is 1 and iEndStripped the saveset's
// IS_STRIPPED value.
int DS_Read_Data(SavesetHandle* h);

// Nonzero when the read side is at the end of the data.
int DS_feof(SavesetHandle* h);

// Positions the read side at llSeekTarget.
int DS_Move_Cursor(SavesetHandle* h);

// Ends the saveset. Writing: a path saveset is flushed, checked against the
// bytes counted (5 when they differ), made durable and only then put in
// place of an earlier one; a dedup or Catalyst object is committed. Reading:
// a path stream stays open for reuse by the next open of the same name.
// 0, or a nonzero code with the error text.
int DS_Close_Saveset(SavesetHandle* h);

// Ends a saveset whose transfer failed: nothing written replaces the earlier
// saveset of the name (path: the temporary file is removed; dedup: the
// session is dropped; Catalyst: the data session is aborted). Always 0.
int DS_Abort_Saveset(SavesetHandle* h);

// Completes and closes the info file (SAVESET_SIZE line) and makes it durable.
int DS_Write_Saveset_Trailer(SavesetHandle* h);

// Finds the medium directory holding the saveset below storage_dir
// (storage_dir/<D1>/<D2 containing the media ID>/<entry containing the
// name>); label (size bytes) gets D2's name. 0 found, -1 not.
int DSGetTapeLabel(int media_id, const char* storage_dir, char* label, size_t label_size, const char* saveset_name,
                   int info_file);

// START_TIME and STOP_TIME of the last saveset.
const char* DSStartTime();
const char* DSStopTime();

// ------------------------------------------------------------ block adapter
// The media session's saveset operations call these when the request names a
// data store (bIsDS nonzero). Each takes the request record, answers in it
// (ReplyCode 0 success, 2 end of data, 3 end of data already stripped,
// 6 failure with ReplyMsg) and returns the reply code. The process-wide
// handle lives until the worker ends; DS_Block_Handle gives it to the
// command layer, which fills VERSION, SAVESET_INFO, SAVESET_FORMAT and
// iInfoFile before the open.

SavesetHandle* DS_Block_Handle();
// SavesetName, OpenMode, TapeID (media ID) and TapeInfo (the medium label;
// shorter than 5 characters: searched on a path store) in; BlockSize
// (65,536) and TapeInfo (the label found) out.
uint32_t DS_Block_Open(BCK_MESSAGE* m);
// Buffer (BL_OFF area first) and DataLength (saveset bytes; 0: a whole block).
uint32_t DS_Block_Write(BCK_MESSAGE* m);
// Buffer in; DataLength (BL_OFF included, 0 when nothing was read),
// BlockNumber, Segment and TapeID (the media ID) out.
uint32_t DS_Block_Read(BCK_MESSAGE* m);
// ByteCount: the position in whole blocks of 65,536 bytes.
uint32_t DS_Block_Seek(BCK_MESSAGE* m);
// BytesWritten and DedupedBytesWritten out.
uint32_t DS_Block_Close(BCK_MESSAGE* m);
// The transfer failed: DS_Abort_Saveset.
uint32_t DS_Block_Abort(BCK_MESSAGE* m);
uint32_t DS_Block_Trailer(BCK_MESSAGE* m);
