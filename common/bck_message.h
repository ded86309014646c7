// BCK_MESSAGE: the request and reply record of every media-server operation,
// also taken by the data-store block adapter so that a transfer loop never
// asks which target it talks to. The record is 3184 bytes; its fields
// overlap by operation, so each group below says which operations use it.
// The caller zeroes the record before each use unless an operation says
// otherwise. Offsets are fixed and checked at the end of this file.
#pragma once
#include <cstddef>
#include <cstdint>

// Every operation of a media-server library answers in ReplyCode.
enum : uint32_t {
    KMS_RC_OK = 0,             // success; a block read delivered data
    KMS_RC_EOM = 1,            // end of media: a tape change follows
    KMS_RC_EOD = 2,            // end of the saveset's data (end-of-file flag 1)
    KMS_RC_EOD2 = 3,           // end of data, second kind (end-of-file flag 2)
    KMS_RC_FILEMARK = 4,       // directory listing: filemark
    KMS_RC_END_OF_TAPE = 5,    // directory listing: end of tape
    KMS_RC_FAILURE = 6,        // failure; also every failed data-store call
    KMS_RC_FAIL_NOCHANGE = 8,  // failure without tape change
    KMS_RC_FAIL_NOCHANGE2 = 9,
    KMS_RC_SECOND_RECORD = 10,  // login: device data come from the caller's second record
};

// Reply texts the reply analysis recognises by their leading characters.
constexpr const char* KMS_MSG_TAPEMARK = "1011: Tapemark detected.";
constexpr const char* KMS_MSG_READ_FAILED = "1016: Failed to read block from tape.";
constexpr const char* KMS_MSG_EOD = "1044: End of data reached.";
constexpr const char* KMS_MSG_SYSTEM_ERROR = "1045: System error.";
constexpr const char* KMS_MSG_NO_FURTHER_TAPE = "1053: No further tape available (%s)";
constexpr const char* KMS_MSG_NO_FURTHER_TAPE_CODE = "1053";  // compared on these four characters
constexpr const char* KMS_MSG_EOM = "2002: End of media reached.";
constexpr const char* KMS_MSG_MORE_ACTIVE_SAVES = "2004: Do not write Tape Trailer. There are more active saves.";
constexpr const char* KMS_MSG_EOM_MEDIA_PROBLEM = "2013: End of media reached due to storage media problems.";
constexpr const char* KMS_MSG_BUSY = "1024:";  // busy marker, contained anywhere in the text

// The first bytes of every media-server block belong to the media server
// (tape ID, segment, block number); the saveset's data follow them.
constexpr size_t BL_OFF = 64;

// Open modes of open_saveset_in_KMS.
constexpr uint32_t KMS_OPEN_READ = 0;
constexpr uint32_t KMS_OPEN_WRITE = 1;
// Move modes of move_tape.
constexpr uint32_t KMS_MOVE_REWIND = 0;
constexpr uint32_t KMS_MOVE_SKIP = 4;

// Text field sizes, terminator included.
constexpr size_t KMS_DEVICE_NAME_SIZE = 513;
constexpr size_t KMS_TAPE_INFO_SIZE = 1024;
constexpr size_t KMS_TAPE_LABEL_SIZE = 128;
constexpr size_t KMS_SAVESET_NAME_SIZE = 256;
constexpr size_t KMS_CREATION_DATE_SIZE = 240;  // up to the first-tape flag at 1440
constexpr size_t KMS_REPLY_MSG_SIZE = 512;

// Extensions of GNU C++ (anonymous structs inside anonymous unions) give the
// overlapping views plain member names.
struct BCK_MESSAGE {
    uint32_t ReplyCode;  // 0: result; the inquiries preset it to the wait in seconds
    uint32_t reserved4;
    uint32_t bIsTape;       // 8: login reply, non-zero for a tape device
    uint32_t bIsDS;         // 12: non-zero: the data store serves the operation
    uint32_t RetryCounter;  // 16: open: how often a busy reply is retried
    uint32_t reserved20;
    union {             // 24
        double TapeID;  // label, open (data store), block replies; resume, trailer, inquiry value
        struct {
            uint32_t FirstTape;     // 24: open with the first-tape flag; write-open reply: tape ID
            uint32_t FirstSegment;  // 28: likewise the segment
        };
        uint32_t MoveMode;  // 24: move_tape
    };
    union {                                     // 32
        char DeviceName[KMS_DEVICE_NAME_SIZE];  // login
        char TapeInfo[KMS_TAPE_INFO_SIZE];      // label reply, "nti"/"tti", resume's new label, DS open label
        uint64_t ByteCount;                     // move_tape: bytes to skip
        struct {
            uint32_t BlockNumber;  // 32: block read reply
            uint32_t Segment;      // 36: block read: segment to go to (0 = next); block replies
            uint32_t DataLength;   // 40: data-store block read/write, BL_OFF included
            uint32_t reserved44;
            unsigned char* Buffer;  // 48: the block, BL_OFF area first
        };
    };
    char TapeLabel[KMS_TAPE_LABEL_SIZE];          // 1056: label reply; current label of a trailer
    union {                                       // 1184
        char SavesetName[KMS_SAVESET_NAME_SIZE];  // open
        struct {
            uint32_t Kind;  // 1184: label read 1 (RETR start 0), init 2, trailer 0 or 1
            uint32_t Wait;  // 1188: seconds
            union {
                char NextTapeLabel[KMS_TAPE_LABEL_SIZE];  // 1192: trailer request, trailer-read reply
                struct {
                    uint32_t reserved1192;
                    uint32_t LabelBlockSize;                    // 1196: label reply, init request
                    char CreationDate[KMS_CREATION_DATE_SIZE];  // 1200: label reply
                };
            };
        };
    };
    uint8_t FirstTapeFlag;  // 1440: open on a following tape with FirstTape/FirstSegment
    uint8_t reserved1441[3];
    uint32_t OpenMode;  // 1444: KMS_OPEN_WRITE or KMS_OPEN_READ
    uint8_t reserved1448[8];
    uint32_t BlockSize;  // 1456: open reply, BL_OFF included
    uint32_t reserved1460;
    uint64_t BytesWritten;         // 1464: close reply (data store)
    uint64_t DedupedBytesWritten;  // 1472: close reply (data store)
    uint8_t reserved1480[1192];
    char ReplyMsg[KMS_REPLY_MSG_SIZE];  // 2672: reply text
};

static_assert(sizeof(BCK_MESSAGE) == 3184);
static_assert(offsetof(BCK_MESSAGE, ReplyCode) == 0);
static_assert(offsetof(BCK_MESSAGE, bIsTape) == 8);
static_assert(offsetof(BCK_MESSAGE, bIsDS) == 12);
static_assert(offsetof(BCK_MESSAGE, RetryCounter) == 16);
static_assert(offsetof(BCK_MESSAGE, TapeID) == 24);
static_assert(offsetof(BCK_MESSAGE, FirstTape) == 24);
static_assert(offsetof(BCK_MESSAGE, FirstSegment) == 28);
static_assert(offsetof(BCK_MESSAGE, MoveMode) == 24);
static_assert(offsetof(BCK_MESSAGE, DeviceName) == 32);
static_assert(offsetof(BCK_MESSAGE, TapeInfo) == 32);
static_assert(offsetof(BCK_MESSAGE, ByteCount) == 32);
static_assert(offsetof(BCK_MESSAGE, BlockNumber) == 32);
static_assert(offsetof(BCK_MESSAGE, Segment) == 36);
static_assert(offsetof(BCK_MESSAGE, DataLength) == 40);
static_assert(offsetof(BCK_MESSAGE, Buffer) == 48);
static_assert(offsetof(BCK_MESSAGE, TapeLabel) == 1056);
static_assert(offsetof(BCK_MESSAGE, SavesetName) == 1184);
static_assert(offsetof(BCK_MESSAGE, Kind) == 1184);
static_assert(offsetof(BCK_MESSAGE, Wait) == 1188);
static_assert(offsetof(BCK_MESSAGE, NextTapeLabel) == 1192);
static_assert(offsetof(BCK_MESSAGE, LabelBlockSize) == 1196);
static_assert(offsetof(BCK_MESSAGE, CreationDate) == 1200);
static_assert(offsetof(BCK_MESSAGE, FirstTapeFlag) == 1440);
static_assert(offsetof(BCK_MESSAGE, OpenMode) == 1444);
static_assert(offsetof(BCK_MESSAGE, BlockSize) == 1456);
static_assert(offsetof(BCK_MESSAGE, BytesWritten) == 1464);
static_assert(offsetof(BCK_MESSAGE, DedupedBytesWritten) == 1472);
static_assert(offsetof(BCK_MESSAGE, ReplyMsg) == 2672);

// The operations a media-server library exports, as `extern "C"` functions
// with this signature, looked up by these names. Each takes one record and
// answers in it; only login's function result means something (non-zero:
// success without analysis).
using KmsOperation = int (*)(BCK_MESSAGE*);

enum class KmsOp : int {
    Login,
    Logout,
    InitTape,
    GetLabel,
    WriteTapeTrailer,
    ReadTapeTrailer,
    Resume,
    OpenSaveset,
    ReadBlock,
    CloseSaveset,
    InquireOpCount,
    InquireStatus,
    InquireAmount,
    InquireThroughput,
    ReadDirEntry,
    MoveTape,
    OpenDir,
    CloseDir,
    NoFurtherTape,
    WriteBlock,
    GetBackMessage,
    Count
};

// Exported names, indexed by KmsOp.
constexpr const char* KMS_OP_NAMES[static_cast<int>(KmsOp::Count)] = {
    "login_to_KMS",
    "logout_from_KMS",
    "init_tape_for_KMS",
    "get_label_from_KMS",
    "write_tape_trailer_to_KMS",
    "read_tape_trailer_from_KMS",
    "resume_KMS",
    "open_saveset_in_KMS",
    "read_block_from_KMS",
    "close_saveset_in_KMS",
    "inquire_op_count_KMS",
    "inquire_status_KMS",
    "inquire_amount_KMS",
    "inquire_throughput_KMS",
    "read_dir_entry_from_KMS",
    "move_tape",
    "open_dir_in_KMS",
    "close_dir_in_KMS",
    "no_further_tape",
    "write_block_to_KMS",
    "get_back_message",
};
