// The media-server and data-store side of the dispatch: the CWD forms that
// log in to a media-server device, select a "COM_" device or a data store,
// the end of a media-server session, the RETR and STOR branches that go to
// the media-server path, and the LIST forms that read from the media server.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bck_message.h"
#include "worker/commands.h"

// Byte offsets of the login request and reply fields that BCK_MESSAGE does
// not name (they lie in the text area behind the device name).
constexpr size_t VUZA_KMS_LOGIN_TYPE_OFFSET = 548;  // int32: 0 SHARE, 1 INQUIRE, -1 other
constexpr size_t VUZA_KMS_SPID_OFFSET = 556;        // int32 reply: media-server process id
constexpr size_t VUZA_KMS_SN_OFFSET = 564;          // text of 3 bytes reply: session number
constexpr size_t VUZA_KMS_TN_OFFSET = 567;          // text of 9 bytes reply: thread number
constexpr size_t VUZA_KMS_REQUEST_OFFSET = 572;     // int32: 1 for every login of the worker
static_assert(offsetof(BCK_MESSAGE, DeviceName) + KMS_DEVICE_NAME_SIZE <= VUZA_KMS_LOGIN_TYPE_OFFSET);
static_assert(VUZA_KMS_REQUEST_OFFSET + 4 <= offsetof(BCK_MESSAGE, TapeLabel));

constexpr int32_t VUZA_KMS_LOGIN_SHARE = 0;
constexpr int32_t VUZA_KMS_LOGIN_INQUIRE = 1;
constexpr int32_t VUZA_KMS_LOGIN_OTHER = -1;
constexpr uint32_t VUZA_KMS_DEFAULT_BLOCK_KIB = 64;
// Longest device or data-store name: what the connection record's
// device_name field holds (the request field is one byte longer).
constexpr size_t VUZA_DEVICE_NAME_MAX = 511;

// A "KMS[:device[:login type[:block size]]]" argument of CWD.
struct VuzaKmsSelection {
    char device[VUZA_DEVICE_NAME_MAX + 1] = "Tape0";
    bool device_given = false;
    char prefix[64] = "";  // the argument's text in front of the device (when given)
    int32_t login_type = VUZA_KMS_LOGIN_SHARE;
    uint32_t block_size = VUZA_KMS_DEFAULT_BLOCK_KIB * 1024;  // bytes
};

// Parses a CWD argument that begins with "KMS" (and is not the data-store
// form): fields split at ':', empty or missing fields take their defaults
// (device "Tape0", login type SHARE, 64 KiB). The login type "SHARE" is 0,
// "INQUIRE" 1, any other text -1. The block size is a whole number of KiB
// from 1 up to the worker's block buffer (KMS_MAX_BLOCK_SIZE). Returns 0,
// or -1 with the reason for the client in err (a device name or prefix that
// does not fit its field, a block size that is not such a number); client
// input, so nothing is logged here.
int vuza_parse_kms_selection(const char* arg, VuzaKmsSelection* out, char* err, size_t err_size);

// The data-store name of "KMS?DS@name[:...]" (text after the '@' up to the
// next ':') or of "DS:name[:...]" (the second ':'-field), and for the first
// form the text in front of the name. Returns 0, or -1 with the reason in
// err: no name, or a name or prefix longer than its field.
int vuza_parse_data_store_name(const char* arg, bool kms_form, char* name, size_t name_size, char* prefix,
                               size_t prefix_size, char* err, size_t err_size);

// The tape label of a media-server transfer argument: the field `after`
// ':'-fields behind the field that gave the saveset name (the first field,
// or in COM mode the first field of more than 2 characters that begins
// with "s="). Empty when there is no such field.
void vuza_transfer_label(const char* arg, bool com_mode, int after, char* out, size_t size);

// Start-up: loads the media-server library named by KmsLibrary in
// [VUZA_Server] (empty: the virtual tape library installed with the service)
// and routes the data-store side of the saveset operations to the data
// stores. A library that cannot be loaded is logged; every later login then
// fails with the load error.
void vuza_media_startup();

// CWD with an argument beginning with "KMS", "COM_" or "DS": fills the reply.
void vuza_cwd_media(VuzaCommandContext& c);

// Ends an open media-server session (CWD without argument uses the library's
// logout, CWD to a directory and the end of the worker the session's one)
// and clears kms_session and kms_handle.
enum class KmsLogout { Library, Session };
void vuza_end_kms_session(VUZA_THREAD_INFO* rec, KmsLogout how);

// The media-server branches of RETR and STOR (a media-server session is open
// or a data store is selected): authorization with device and label, then
// the media-server engine. name is the saveset name the frame found. Return
// the engine's result with its text in err, which may already be a whole
// reply line. A STOR whose write loop failed (the client's data stopped or
// the transfer was aborted) sets the working state that ends the session.
int vuza_retr_media(VuzaCommandContext& c, const char* name, char* err, size_t err_size);
int vuza_stor_media(VuzaCommandContext& c, const char* name, char* err, size_t err_size);

// LIST with the saveset-list form or an argument beginning with "KMS":
// runs the listing, closes the data connection and fills the reply; true.
// false for any other argument (the directory listing).
bool vuza_list_media(VuzaCommandContext& c, const char* arg);
