// The media-server and data-store side of CWD, RETR, STOR and LIST: the
// login to a media-server device with its busy retries, the "COM_" devices,
// the selection of a data store, and the hand-over of transfers and
// listings to the media-server path.
#include "worker/media_dispatch.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded.h"
#include "common/config.h"
#include "common/log.h"
#include "datastore/datastore.h"
#include "media/listing.h"
#include "media/media.h"
#include "media/restore.h"
#include "transfer/dataconn.h"
#include "transfer/engine.h"
#include "worker/com_auth.h"
#include "worker/worker.h"

namespace {

constexpr const char* kOk250 = "250 %s Command successful.\r\n";
constexpr const char* kDsInitFailed = "Datastore initialization failed";
constexpr const char* kNoKms = "Please login to KMS.";
constexpr const char* kNotSelected = "KMS device not selected by CWD";

// The session copy of the login request: the whole record of the last
// successful login, handed to every later login as its second record.
BCK_MESSAGE g_kms_session_msg{};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void fail550(VuzaCommandContext& c, const char* detail, const char* reason) {
    cm_snprintf(c.reply, c.reply_size, "550 %s Failed. %s:%s\r\n", c.entry->name, detail, reason);
}

void ok250(VuzaCommandContext& c) { cm_snprintf(c.reply, c.reply_size, kOk250, c.entry->name); }

// The n-th ':'-field of text (0-based), or nothing.
bool nth_field(std::string_view text, int n, std::string_view* out) {
    for (int i = 0; i < n; ++i) {
        size_t colon = text.find(':');
        if (colon == std::string_view::npos) return false;
        text.remove_prefix(colon + 1);
    }
    *out = text.substr(0, text.find(':'));
    return true;
}

// A whole decimal number of at most 9 digits.
bool small_number(std::string_view s, uint32_t* out) {
    if (s.empty() || s.size() > 9) return false;
    uint32_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint32_t>(ch - '0');
    }
    *out = v;
    return true;
}

template <typename T>
void put_at(BCK_MESSAGE* msg, size_t offset, T value) {
    std::memcpy(reinterpret_cast<unsigned char*>(msg) + offset, &value, sizeof value);
}

template <typename T>
T get_at(const BCK_MESSAGE* msg, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(msg) + offset, sizeof value);
    return value;
}

std::string_view text_at(const BCK_MESSAGE* msg, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(msg) + offset;
    return std::string_view(p, strnlen(p, size));
}

// Logs in with the busy retries of the service block. The session copy is
// the second record; it takes the whole request after a success and is
// cleared after a failure. Returns the login's result.
int login_with_retries(BCK_MESSAGE* msg) {
    const int retries = *vuza_kms_retry_count(g_vuza.segs[0].view);
    const int ret = login_to_KMS_retry(msg, &g_kms_session_msg, retries);
    if (ret == 0)
        std::memcpy(&g_kms_session_msg, msg, sizeof g_kms_session_msg);
    else
        std::memset(&g_kms_session_msg, 0, sizeof g_kms_session_msg);
    return ret;
}

// The media-server login's failure reply: the reply message of the library.
void login_failed(VuzaCommandContext& c, const BCK_MESSAGE& msg) {
    const std::string reason(msg.ReplyMsg, strnlen(msg.ReplyMsg, sizeof msg.ReplyMsg));
    fail550(c, " ", reason.c_str());
}

// Initialises the data store `name` and marks it selected; the failure
// reply carries the store's error text. The channel, or null.
DataStoreChannel* select_data_store(VuzaCommandContext& c, const char* name, const char* detail) {
    DataStoreChannel* channel = nullptr;
    if (DSInitialize(&channel, ds_table_in_segment(g_vuza.segs[0].view), name) != 0) {
        fail550(c, detail, channel && channel->szStatus[0] ? channel->szStatus : kDsInitFailed);
        return nullptr;
    }
    c.rec->datastore_selected = 1;
    return channel;
}

// "KMS?DS@store[:...]": a data store on the media-server side.
void cwd_kms_data_store(VuzaCommandContext& c) {
    char name[VUZA_DEVICE_NAME_MAX + 1], prefix[sizeof c.rec->device_prefix], err[256];
    if (vuza_parse_data_store_name(c.arg, true, name, sizeof name, prefix, sizeof prefix, err, sizeof err) != 0) {
        fail550(c, "", err);
        return;
    }
    VUZA_THREAD_INFO* rec = c.rec;
    cm_copy_field(rec->device_prefix, prefix);
    cm_copy_field(rec->device_name, name);
    const DataStoreChannel* channel = select_data_store(c, name, "");
    if (!channel) return;
    rec->datastore_kind_flag = channel->iKind == DS_KIND_DEDUP || channel->iKind == DS_KIND_DEDUP2 ? 1 : 0;
    ok250(c);
}

// "KMS[:device[:login type[:block size]]]": a login to a media-server device.
void cwd_kms_login(VuzaCommandContext& c) {
    VuzaKmsSelection sel;
    char err[256];
    if (vuza_parse_kms_selection(c.arg, &sel, err, sizeof err) != 0) {
        fail550(c, " ", err);
        return;
    }
    VUZA_THREAD_INFO* rec = c.rec;
    if (sel.device_given) {
        cm_copy_field(rec->device_prefix, sel.prefix);
        cm_copy_field(rec->device_name, sel.device);
    }
    BCK_MESSAGE msg{};
    cm_copy_field(msg.DeviceName, sel.device);
    msg.FirstTape = sel.block_size;  // the u32 at offset 24 carries the block size of a login
    put_at<int32_t>(&msg, VUZA_KMS_LOGIN_TYPE_OFFSET, sel.login_type);
    put_at<int32_t>(&msg, VUZA_KMS_REQUEST_OFFSET, 1);
    if (rec->datastore_selected) {
        // The data store serves the transfers; no media server is needed.
        ok250(c);
        return;
    }
    LogPrintf("%l4 login_to_KMS: device [%s], login type %d, block size %u", sel.device, sel.login_type,
              sel.block_size);
    if (login_with_retries(&msg) != 0) {
        login_failed(c, msg);
        return;
    }
    rec->kms_session = 1;
    rec->kms_block_size = static_cast<int32_t>(sel.block_size);
    LogPrintf("%l4 login_to_KMS: Set KMSBlockSize %d", rec->kms_block_size);
    rec->spid = get_at<int32_t>(&msg, VUZA_KMS_SPID_OFFSET);
    cm_copy_field(rec->sn, text_at(&msg, VUZA_KMS_SN_OFFSET, sizeof rec->sn));
    cm_copy_field(rec->tn, text_at(&msg, VUZA_KMS_TN_OFFSET, sizeof rec->tn));
    ok250(c);
}

// "COM_...": a command device; its transfers run the command program.
void cwd_com_device(VuzaCommandContext& c) {
    if (std::strlen(c.arg) >= KMS_DEVICE_NAME_SIZE) {
        char err[96];
        cm_snprintf(err, sizeof err, "Device name longer than %zu characters", KMS_DEVICE_NAME_SIZE - 1);
        fail550(c, " ", err);
        return;
    }
    BCK_MESSAGE msg{};
    cm_copy_field(msg.DeviceName, c.arg);
    put_at<int32_t>(&msg, VUZA_KMS_REQUEST_OFFSET, 1);
    g_vuza.com_mode = true;
    std::string_view saveset;
    if (nth_field(c.arg, 1, &saveset) && !saveset.empty()) {
        const std::string name(saveset.substr(0, KMS_SAVESET_NAME_SIZE - 1));
        LogSetSaveset(name.c_str());
        LogPrintf("%l4 VUZA: Saveset name [%s]", name.c_str());
    }
    if (login_with_retries(&msg) != 0) {
        login_failed(c, msg);
        return;
    }
    c.rec->kms_session = 1;
    ok250(c);
}

// "DS:store": a data store, also before the login.
void cwd_data_store(VuzaCommandContext& c) {
    char name[VUZA_DEVICE_NAME_MAX + 1], err[256];
    if (vuza_parse_data_store_name(c.arg, false, name, sizeof name, nullptr, 0, err, sizeof err) != 0) {
        fail550(c, " ", err);
        return;
    }
    if (select_data_store(c, name, " ")) ok250(c);
}

// The directory of the catalogue files of media-server backups, opened for
// the identity of the saveset lock; -1 when it cannot be opened.
int catalogue_dir_fd() {
    char dir[1024] = "", err[512];
    if (!i_READ_INI("KL_INI", "Pathes", "gv_rw_kmslis", dir, sizeof dir, err, sizeof err) || !dir[0]) {
        const char* v = read_vuda("gv_rw_kmslis");
        cm_strlcpy(dir, v[0] == '?' ? "" : v, sizeof dir);
    }
    return open(dir[0] ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One writer per saveset name on the media-server path too: two sessions
// would write the same catalogue files at once, and a reader would get a
// saveset whose catalogue is still being written. STOR takes the name
// (write true), RETR only checks it. 0 to go on, or -1 with the reply text.
int claim_saveset(VuzaSavesetLock* lock, const char* name, bool write, char* err, size_t err_size) {
    if (!name[0]) return 0;
    VuzaFd dir(catalogue_dir_fd());
    if (dir.get() < 0) return 0;  // no catalogue directory: the media path reports it
    const int rc = write ? lock->take(dir.get(), name, err, err_size) : lock->is_taken(dir.get(), name, err, err_size);
    if (rc == 0) return 0;
    if (rc == 1) cm_set_error(err, err_size, "Saveset %s is being written by another session", name);
    return -1;
}

// ------------------------------------------------------------------------
// LIST KMS and the saveset-list form.

void send_150(const VUZA_THREAD_INFO* rec, const char* what) {
    char line[600];
    cm_snprintf(line, sizeof line, "150 Opening data connection for %s. Please wait...\r\n", what);
    vuza_send_reply(static_cast<int>(rec->control_socket), line);
}

void close_list_data(VUZA_THREAD_INFO* rec) {
    LogPrintf("%l3 VUZA:: Closing DATA connection ...");
    cm_CloseSocketsAndCleanup(1, static_cast<int>(rec->data_socket));
    rec->data_socket = 0;
}

}  // namespace

int vuza_parse_kms_selection(const char* arg, VuzaKmsSelection* out, char* err, size_t err_size) {
    *out = VuzaKmsSelection{};
    const std::string_view text(arg ? arg : "");
    std::string_view field;
    if (nth_field(text, 1, &field) && !field.empty()) {
        if (field.size() > VUZA_DEVICE_NAME_MAX) {
            cm_set_error(err, err_size, "Device name longer than %zu characters", VUZA_DEVICE_NAME_MAX);
            return -1;
        }
        const size_t prefix_len = static_cast<size_t>(field.data() - text.data());
        if (prefix_len >= sizeof out->prefix) {
            cm_set_error(err, err_size, "Device prefix longer than %zu characters", sizeof out->prefix - 1);
            return -1;
        }
        cm_copy_field(out->device, field);
        cm_copy_field(out->prefix, text.substr(0, prefix_len));
        out->device_given = true;
    }
    if (nth_field(text, 2, &field) && !field.empty()) {
        if (field == "SHARE")
            out->login_type = VUZA_KMS_LOGIN_SHARE;
        else if (field == "INQUIRE")
            out->login_type = VUZA_KMS_LOGIN_INQUIRE;
        else
            out->login_type = VUZA_KMS_LOGIN_OTHER;
    }
    if (nth_field(text, 3, &field) && !field.empty()) {
        uint32_t kib = 0;
        constexpr uint32_t kMaxKib = KMS_MAX_BLOCK_SIZE / 1024;
        if (!small_number(field, &kib) || kib == 0 || kib > kMaxKib) {
            cm_set_error(err, err_size, "Invalid block size [%.*s]: a number of KiB from 1 to %u is expected",
                         static_cast<int>(field.size() > 32 ? 32 : field.size()), field.data(), kMaxKib);
            return -1;
        }
        out->block_size = kib * 1024;
    }
    return 0;
}

int vuza_parse_data_store_name(const char* arg, bool kms_form, char* name, size_t name_size, char* prefix,
                               size_t prefix_size, char* err, size_t err_size) {
    if (name_size) name[0] = '\0';
    if (prefix_size) prefix[0] = '\0';
    const std::string_view text(arg ? arg : "");
    std::string_view store;
    size_t start = 0;
    if (kms_form) {
        const size_t at = text.find('@');
        if (at != std::string_view::npos) {
            start = at + 1;
            store = text.substr(start);
            store = store.substr(0, store.find(':'));
        }
    } else if (nth_field(text, 1, &store)) {
        start = static_cast<size_t>(store.data() - text.data());
    }
    if (store.empty()) {
        cm_set_error(err, err_size, "%s", kDsInitFailed);
        return -1;
    }
    // A name without connection data after a '+' names the store's ini file
    // in the configuration directory, so it must stay a plain file name.
    const std::string_view file_part = store.substr(0, store.find('+'));
    if (file_part == "." || file_part == ".." || file_part.find_first_of("/\\") != std::string_view::npos) {
        cm_set_error(err, err_size, "Invalid data store name [%.*s]",
                     static_cast<int>(store.size() > 64 ? 64 : store.size()), store.data());
        return -1;
    }
    if (store.size() >= name_size) {
        cm_set_error(err, err_size, "Data store name longer than %zu characters", name_size - 1);
        return -1;
    }
    if (prefix_size && start >= prefix_size) {
        cm_set_error(err, err_size, "Device prefix longer than %zu characters", prefix_size - 1);
        return -1;
    }
    cm_strlcpy(name, store, name_size);
    if (prefix_size) cm_strlcpy(prefix, text.substr(0, start), prefix_size);
    return 0;
}

void vuza_transfer_label(const char* arg, bool com_mode, int after, char* out, size_t size) {
    if (size) out[0] = '\0';
    const std::string_view text(arg ? arg : "");
    int name_field = 0;
    if (com_mode) {
        name_field = -1;
        std::string_view f;
        for (int i = 0; nth_field(text, i, &f); ++i) {
            if (f.size() > 2 && f.substr(0, 2) == "s=") {
                name_field = i;
                break;
            }
        }
        if (name_field < 0) return;
    }
    std::string_view label;
    if (nth_field(text, name_field + after, &label)) cm_strlcpy(out, label, size);
}

void vuza_media_startup() {
    char ini[1024], path[1024], err[KMS_REPLY_MSG_SIZE];
    cm_vuza_ini_path(ini, sizeof ini);
    cm_profile_string(ini, "VUZA_Server", "KmsLibrary", "", path, sizeof path);
    // A failure is logged where it is found; a later login replies with it.
    if (kms_load_library(path, err, sizeof err) != 0) LogPrintf("%l1 VUZA: media-server logins will fail");
    kms_use_data_store();
}

void vuza_cwd_media(VuzaCommandContext& c) {
    const std::string_view arg(c.arg);
    if (starts_with(arg, "KMS") && arg.size() >= 6 && arg.substr(4, 2) == "DS")
        cwd_kms_data_store(c);
    else if (starts_with(arg, "KMS"))
        cwd_kms_login(c);
    else if (starts_with(arg, "COM_"))
        cwd_com_device(c);
    else
        cwd_data_store(c);
}

void vuza_end_kms_session(VUZA_THREAD_INFO* rec, KmsLogout how) {
    if (!rec->kms_session) return;
    BCK_MESSAGE msg{};
    if (how == KmsLogout::Library) {
        // The library's own logout; a "COM_" device never logged in to it.
        if (gb_kms_logged_in) kms_call(KmsOp::Logout, &msg);
        gb_kms_logged_in = false;
    } else {
        logout_from_KMS_i(&msg);
    }
    rec->kms_session = 0;
    rec->kms_handle = 0;
}

namespace {

// The steps before a media transfer: the device and label go to the
// authorization (a denial ends the session there), then the name is taken
// for writing, or checked for a writer, by the one-writer rule. 0, or -1
// with the reply text in err.
int begin_media_transfer(VuzaCommandContext& c, const char* name, bool write, VuzaSavesetLock* lock, char* err,
                         size_t err_size) {
    char label[1024];
    vuza_transfer_label(c.arg, g_vuza.com_mode, write ? 4 : 3, label, sizeof label);
    vuza_authorize_transfer(c.rec, g_vuza.hdr, write ? "auth_write" : "auth_read", c.arg, name, label, true);
    if (starts_with(c.arg, "COM_")) return 0;
    return claim_saveset(lock, name, write, err, err_size) != 0 ? -1 : 0;
}

}  // namespace

int vuza_retr_media(VuzaCommandContext& c, const char* name, char* err, size_t err_size) {
    VuzaSavesetLock lock;
    if (begin_media_transfer(c, name, false, &lock, err, err_size) != 0) return -1;
    return vuza_kms_retr_i(c.rec, c.arg, err, err_size);
}

int vuza_stor_media(VuzaCommandContext& c, const char* name, char* err, size_t err_size) {
    VuzaSavesetLock lock;
    if (begin_media_transfer(c, name, true, &lock, err, err_size) != 0) return -1;
    c.rec->kms_retry = *vuza_kms_retry_count(g_vuza.segs[0].view);
    const int result = vuza_kms_stor_i(c.rec, c.arg, err, err_size);
    if (result != 0 && kms_stor_source_failed()) g_vuza.working_state = VUZA_WS_KMS_DATA_LOST;
    return result;
}

bool vuza_list_media(VuzaCommandContext& c, const char* arg) {
    VUZA_THREAD_INFO* rec = c.rec;
    if (IsSavesetSpec(arg)) {
        if (!rec->kms_session && !rec->datastore_selected) {
            close_list_data(rec);
            cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", c.entry->name, kNotSelected);
            return true;
        }
        send_150(rec, "LIST SAVESET");
        char msg[1024] = "";
        const int result = vuza_list_saveset(rec, arg, msg, sizeof msg);
        close_list_data(rec);
        if (result == 0)
            cm_strlcpy(c.reply, "226 Closing data connection. Transfer completed.\r\n", c.reply_size);
        else if (result == VUZA_XFER_ABORTED)
            cm_strlcpy(c.reply, VUZA_REPLY_426, c.reply_size);  // answers the ABOR too, as after a RETR
        else
            cm_snprintf(c.reply, c.reply_size, "553 %s Failed. %s\r\n", c.entry->name, msg);
        return true;
    }
    if (!starts_with(arg, "KMS")) return false;
    if (!rec->kms_session) {
        close_list_data(rec);
        cm_snprintf(c.reply, c.reply_size, VUZA_NOLOGIN, kNoKms);
        return true;
    }
    send_150(rec, "KMS:DIR");
    // The listing itself says on the data connection why it ended.
    const int result = ListMediaDirectory(rec);
    close_list_data(rec);
    if (result == 0)
        cm_strlcpy(c.reply, "226 Closing data connection. Transfer completed.\r\n", c.reply_size);
    else
        cm_snprintf(c.reply, c.reply_size, "553 %s Failed.  \r\n", c.entry->name);
    return true;
}
