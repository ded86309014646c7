// The shared connection table: the service block at the head of segment 0 and
// one connection record per slot. Master and every worker map the same bytes,
// so the layout is fixed to the byte and checked below.
#pragma once
#include <cstddef>
#include <cstdint>

// Six segments of 1024 records each give 6,144 slot records in all, each reached through
// vuza_record on its own segment's view.
constexpr int VUZA_MAX_SEGMENTS = 6;
constexpr int VUZA_SLOTS_PER_SEGMENT = 1024;
// Both sizes are multiples of 8, so every record in a segment starts 8-aligned and its int64
// fields stay aligned; vuza_progress.h asserts this.
constexpr size_t VUZA_HEADER_SIZE = 3968;
constexpr size_t VUZA_RECORD_SIZE = 5288;
// Segment 0 carries the service block, 1024 records, the data-store
// configuration and the media-server retry count.
constexpr size_t VUZA_SEGMENT0_SIZE = 7049624;
// Further segments keep the same base offset for their records, so they need
// the head room too, or the last record would end outside the mapping.
constexpr size_t VUZA_SEGMENT_SIZE = VUZA_HEADER_SIZE + VUZA_SLOTS_PER_SEGMENT * VUZA_RECORD_SIZE;
// Equals VUZA_SEGMENT_SIZE (checked below): the data-store configuration starts at the first byte
// after record 1023 of segment 0, with 1,630,728 bytes up to VUZA_KMS_RETRY_OFFSET.
constexpr size_t VUZA_DATASTORE_CONFIG_OFFSET = 5418880;
// An int32 reached through vuza_kms_retry_count; it ends 12 bytes before the end of segment 0.
constexpr size_t VUZA_KMS_RETRY_OFFSET = 7049608;
constexpr const char* VUZA_SHAREDMEM_DEFAULT = "VUZA_SHAREDMEM";

// Laid over the first VUZA_HEADER_SIZE bytes of segment 0; the field sizes leave no compiler
// padding, which the asserts below check, so a new or larger field must take its bytes from a
// reserved array.
struct VUZA_SHARED_HEADER {
    // Read with listen_port by vuza_describe_owner.
    int32_t service_pid;    // 0
    char host_name[256];    // 4
    int32_t segment_count;  // 260
    char reserved0[260];    // 264
    char bin_dir[780];      // 524
    char work_dir[260];     // 1304
    char read_dir[260];     // 1564
    char write_dir[260];    // 1824
    // vuza_stats.h places a 260-byte owner configuration path at 2084 and the 64-byte VUZA_STATS
    // at 2344, leaving 2408..3643 unclaimed by it.
    char reserved1[1560];   // 2084
    int32_t slot_count;     // 3644
    int32_t listen_port;    // 3648
    char reserved2[32];     // 3652
    int32_t auth_on;        // 3684
    char com_target[260];   // 3688
    int32_t ipv6_disabled;  // 3948
    int32_t login_enabled;  // 3952
    char reserved3[12];     // 3956
};

// Its int64 fields give it 8-byte alignment, so its size must stay a multiple of 8; any padding
// would move the asserted offsets.
struct VUZA_THREAD_INFO {
    char reserved0[16];           // 0
    int32_t pid;                  // 16
    char reserved1[20];           // 20
    int64_t control_socket;       // 40
    int64_t data_socket;          // 48
    // Nine bytes end at 64, so reserved2 starts unaligned at 65 and runs to 1340 to realign
    // update_throughput.
    char command[9];              // 56
    char reserved2[1275];         // 65
    int32_t update_throughput;    // 1340
    int32_t logged_in;            // 1344
    int32_t kms_session;          // 1348
    int32_t datastore_selected;   // 1352
    int32_t datastore_kind_flag;  // 1356
    int64_t kms_handle;           // 1360
    int32_t kms_block_size;       // 1368
    int32_t vuza_bufsize;         // 1372
    char reserved3[8];            // 1376
    int32_t inactive_timeout;     // 1384
    int32_t data_timeout;         // 1388
    char auth_users[260];         // 1392
    char user[260];               // 1652
    char client_name[512];        // 1912
    char auth_names[1024];        // 2424
    char client_ip[52];           // 3448
    int32_t vuza_accept;          // 3500
    int32_t keep_alive;           // 3504
    char vuza_id[64];             // 3508
    char device_prefix[64];       // 3572
    char device_name[512];        // 3636
    char transfer_arg[260];       // 4148
    // Holds VUZA_PROGRESS, whose header asserts it fits these 260 bytes and starts at 4408, an
    // 8-aligned offset.
    char reserved4[260];          // 4408
    int32_t kms_user;             // 4668
    char vuza_user[8];            // 4672
    int32_t spid;                 // 4680
    char sn[3];                   // 4684
    // sn and tn fill 4684..4695 exactly, putting bytes_moved on the 8-aligned offset 4696.
    char tn[9];                   // 4687
    // The running count vuza_progress_read reports as bytes and measures its rate against.
    int64_t bytes_moved;          // 4696
    char reserved5[528];          // 4704
    int32_t kms_transfer_state;   // 5232
    char reserved6[12];           // 5236
    int32_t eom_responsible;      // 5248
    int32_t kms_retry;            // 5252
    uint32_t adler32;             // 5256
    char reserved7[4];            // 5260
    int64_t max_object_size;      // 5264
    int64_t min_free;             // 5272
    char reserved8[8];            // 5280
};

// Every named offset is fixed, so a moved or resized field fails the build instead of reading
// another process's bytes at the wrong place.
static_assert(sizeof(VUZA_SHARED_HEADER) == VUZA_HEADER_SIZE);
static_assert(offsetof(VUZA_SHARED_HEADER, host_name) == 4);
static_assert(offsetof(VUZA_SHARED_HEADER, segment_count) == 260);
static_assert(offsetof(VUZA_SHARED_HEADER, bin_dir) == 524);
static_assert(offsetof(VUZA_SHARED_HEADER, work_dir) == 1304);
static_assert(offsetof(VUZA_SHARED_HEADER, read_dir) == 1564);
static_assert(offsetof(VUZA_SHARED_HEADER, write_dir) == 1824);
static_assert(offsetof(VUZA_SHARED_HEADER, slot_count) == 3644);
static_assert(offsetof(VUZA_SHARED_HEADER, listen_port) == 3648);
static_assert(offsetof(VUZA_SHARED_HEADER, auth_on) == 3684);
static_assert(offsetof(VUZA_SHARED_HEADER, com_target) == 3688);
static_assert(offsetof(VUZA_SHARED_HEADER, ipv6_disabled) == 3948);
static_assert(offsetof(VUZA_SHARED_HEADER, login_enabled) == 3952);

static_assert(sizeof(VUZA_THREAD_INFO) == VUZA_RECORD_SIZE);
static_assert(offsetof(VUZA_THREAD_INFO, pid) == 16);
static_assert(offsetof(VUZA_THREAD_INFO, control_socket) == 40);
static_assert(offsetof(VUZA_THREAD_INFO, data_socket) == 48);
static_assert(offsetof(VUZA_THREAD_INFO, command) == 56);
static_assert(offsetof(VUZA_THREAD_INFO, update_throughput) == 1340);
static_assert(offsetof(VUZA_THREAD_INFO, logged_in) == 1344);
static_assert(offsetof(VUZA_THREAD_INFO, kms_session) == 1348);
static_assert(offsetof(VUZA_THREAD_INFO, datastore_selected) == 1352);
static_assert(offsetof(VUZA_THREAD_INFO, datastore_kind_flag) == 1356);
static_assert(offsetof(VUZA_THREAD_INFO, kms_handle) == 1360);
static_assert(offsetof(VUZA_THREAD_INFO, kms_block_size) == 1368);
static_assert(offsetof(VUZA_THREAD_INFO, vuza_bufsize) == 1372);
static_assert(offsetof(VUZA_THREAD_INFO, inactive_timeout) == 1384);
static_assert(offsetof(VUZA_THREAD_INFO, data_timeout) == 1388);
static_assert(offsetof(VUZA_THREAD_INFO, auth_users) == 1392);
static_assert(offsetof(VUZA_THREAD_INFO, user) == 1652);
static_assert(offsetof(VUZA_THREAD_INFO, client_name) == 1912);
static_assert(offsetof(VUZA_THREAD_INFO, auth_names) == 2424);
static_assert(offsetof(VUZA_THREAD_INFO, client_ip) == 3448);
static_assert(offsetof(VUZA_THREAD_INFO, vuza_accept) == 3500);
static_assert(offsetof(VUZA_THREAD_INFO, keep_alive) == 3504);
static_assert(offsetof(VUZA_THREAD_INFO, vuza_id) == 3508);
static_assert(offsetof(VUZA_THREAD_INFO, device_prefix) == 3572);
static_assert(offsetof(VUZA_THREAD_INFO, device_name) == 3636);
static_assert(offsetof(VUZA_THREAD_INFO, transfer_arg) == 4148);
static_assert(offsetof(VUZA_THREAD_INFO, kms_user) == 4668);
static_assert(offsetof(VUZA_THREAD_INFO, vuza_user) == 4672);
static_assert(offsetof(VUZA_THREAD_INFO, spid) == 4680);
static_assert(offsetof(VUZA_THREAD_INFO, sn) == 4684);
static_assert(offsetof(VUZA_THREAD_INFO, tn) == 4687);
static_assert(offsetof(VUZA_THREAD_INFO, bytes_moved) == 4696);
static_assert(offsetof(VUZA_THREAD_INFO, kms_transfer_state) == 5232);
static_assert(offsetof(VUZA_THREAD_INFO, eom_responsible) == 5248);
static_assert(offsetof(VUZA_THREAD_INFO, kms_retry) == 5252);
static_assert(offsetof(VUZA_THREAD_INFO, adler32) == 5256);
static_assert(offsetof(VUZA_THREAD_INFO, max_object_size) == 5264);
static_assert(offsetof(VUZA_THREAD_INFO, min_free) == 5272);
// 3968 + 1024 × 5288 = 5,418,880: a later segment must be this long for record 1023 to end inside
// its mapping.
static_assert(VUZA_SEGMENT_SIZE == 5418880);
static_assert(VUZA_HEADER_SIZE + VUZA_SLOTS_PER_SEGMENT * VUZA_RECORD_SIZE == VUZA_DATASTORE_CONFIG_OFFSET);

// The record of slot `index` (0..1023) in a mapped segment.
inline VUZA_THREAD_INFO* vuza_record(void* segment_view, int index) {
    // The caller keeps index in 0..1023; the size_t cast comes before the multiply, and index 1023
    // gives 3968 + 1023 × 5288 = 5,413,592, ending exactly at 5,418,880.
    return reinterpret_cast<VUZA_THREAD_INFO*>(static_cast<char*>(segment_view) + VUZA_HEADER_SIZE +
                                               static_cast<size_t>(index) * VUZA_RECORD_SIZE);
}
// Only for a segment-0 view: later segments are VUZA_SEGMENT_SIZE long and this offset lies past
// their end.
inline int32_t* vuza_kms_retry_count(void* segment0_view) {
    return reinterpret_cast<int32_t*>(static_cast<char*>(segment0_view) + VUZA_KMS_RETRY_OFFSET);
}
