// The saveset operations DS_* over the store kinds of the current channel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thrift/transport/TTransport.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "DedupService.h"
#include "common/bounded.h"
#include "common/cm_crypt.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sysutil.h"
#include "datastore/datastore.h"
#include "datastore/ds_internal.h"

namespace {

// Process-wide, set by now_text at each DS_Open_Saveset, reads included. tags_text, open_info_file
// and DSStartTime read it. Its 21 bytes hold the 19 characters of "YYYY-MM-DD HH:MM:SS" plus the
// terminator.
char g_start_time[21];
// Set only when a write is closed (DS_Close_Saveset, open mode 1), before close_path_write appends
// STOP_TIME to the info file and before the closing tags are built.
char g_stop_time[21];
// DS_Close_Saveset leaves a path read stream open, and DS_Open_Saveset compares the next requested
// name with this one to reuse that stream. It is cleared whenever the handle's stream is closed or
// replaced.
char g_read_name[256];  // path saveset whose read stream is kept open
// Byte offset reached in the dedup read stream. DS_Open_Saveset and a rewind set it to zero, and
// DS_Read_Data advances it. DS_Move_Cursor uses it to choose between skipping forward from here
// and rewinding first.
uint64_t g_dedup_read_pos = 0;
// Set by DS_Read_Data when Ctl_ReadData reports the end of the object. catalyst_open and a
// successful seek clear it. While it is set, DS_feof returns -1.
bool g_catalyst_eod = false;

// Size of every buffer that tags_text fills; callers must pass a buffer of at least this many
// bytes.
constexpr size_t kTagsSize = 4096;

// Formats the local wall-clock time. tm_year counts from 1900 and tm_mon from 0, which explains
// the two corrections. localtime_r writes into the caller's struct rather than a shared static
// one.
void now_text(char* out, size_t size) {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    cm_snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// The format attribute makes the compiler check the arguments against fmt under printf rules:
// argument 2 is the format and the variadic part starts at 3.
void set_error(SavesetHandle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(SavesetHandle* h, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Each call replaces the previous error text of the handle, truncated to the size of
    // szErrorText.
    cm_vsnprintf(h->szErrorText, sizeof h->szErrorText, fmt, ap);
    va_end(ap);
}

// Turns an errno code into text in a local buffer. The text is passed through "%s" so that any '%'
// inside it is not read as a format directive.
void set_errno_error(SavesetHandle* h, int err) {
    char buf[256];
    set_error(h, "%s", GetErrorText(buf, sizeof buf, err));
}

// Copies the dedup client's last error text into the handle's error field, replacing whatever was
// there.
void dedup_error(SavesetHandle* h) { vuza_quillon_error_text(h->szErrorText, sizeof h->szErrorText); }

// Without a selected channel this falls back to DS_KIND_PATH. The functions that call it without
// their own channel check (DS_feof, DS_Read_Data, DS_Move_Cursor, close, abort) then take the path
// branch, where a null pDataFile is handled.
int kind() {
    DataStoreChannel* c = DSCurrentChannel();
    return c ? c->iKind : DS_KIND_PATH;
}

// Each operation on a DS_KIND_DEDUP2 channel ends here. It logs the calling function's name, puts
// the fixed message both into the handle and into the channel status, and returns -1.
int dedup2_fail(SavesetHandle* h, const char* fn) {
    LogPrintf("%l0 %s: %s", fn, DS_DEDUP2_MESSAGE);
    set_error(h, "%s", DS_DEDUP2_MESSAGE);
    if (DataStoreChannel* c = DSCurrentChannel()) cm_copy_field(c->szStatus, DS_DEDUP2_MESSAGE);
    return -1;
}

// A name that stays one directory entry: no '/', not "." or "..".
bool plain_component(const char* name, size_t size) {
    // The length is bounded by the field size, so n equal to size means the field holds no
    // terminator and the name is rejected. An empty name passes here; DS_Open_Saveset rejects an
    // empty saveset name on its own, but lets an empty label through so that it can trigger the
    // label search.
    const size_t n = strnlen(name, size);
    return n < size && !memchr(name, '/', n) && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// True for any entry stat can reach, file or directory alike; permission or lookup errors count as
// absent.
bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// fdatasync of a directory after a rename in it.
void sync_dir_of(const char* path) {
    // Keeps the part before the last slash: "a/b/c" gives "a/b", "/a" gives "/", and "name" gives
    // ".". A failed open is ignored, so syncing the directory after a rename is best effort and
    // never reported.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Reopens read-only a file its writer has already closed, only to flush its data. It returns -1 if
// the open fails, otherwise the result of fdatasync, with errno from whichever step failed.
int sync_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fdatasync(fd);
    close(fd);
    return rc;
}

// The writer lock of a path saveset: an open-file-description lock on
// "<data file>.lock", held from open to close. shared: only tests whether a
// writer holds it (a reader), and lets go at once.
int take_name_lock(SavesetHandle* h, const char* data_path, bool writer) {
    char lock_path[300];
    cm_snprintf(lock_path, sizeof lock_path, "%s.lock", data_path);
    // The writer opens read-write and creates the lock file if needed. A reader opens read-only,
    // so a reader never creates the lock file.
    int fd = open(lock_path, (writer ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (!writer && errno == ENOENT) return 0;  // never written by this layer
        set_errno_error(h, errno);
        return -1;
    }
    // A zeroed flock starts at 0 with length 0, which covers the whole file, and OFD locks require
    // l_pid to be 0. Because the lock belongs to this open file description, it also conflicts
    // with other descriptors in the same process, and closing some other descriptor of the file
    // does not drop it.
    struct flock fl = {};
    fl.l_type = writer ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_SETLK never waits. A read probe fails while a writer holds the lock, and a writer
    // fails while another writer holds it or while a reader is briefly probing.
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        set_error(h, "Saveset [%s] is being written by another process", h->szSavesetName);
        LogPrintf("%l0 DS_Open_Saveset: %s", h->szErrorText);
        return -1;
    }
    // The writer keeps its descriptor in iWriterLock until release_name_lock. The reader closes at
    // once, so reading holds no lock; the check is only momentary.
    if (writer)
        h->iWriterLock = fd;
    else
        close(fd);
    return 0;
}

void release_name_lock(SavesetHandle* h) {
    // -1 marks "no lock held", so calling this again, or calling it on a handle that never locked,
    // does nothing.
    if (h->iWriterLock >= 0) close(h->iWriterLock);
    h->iWriterLock = -1;
}

// Removes what an unfinished path write left (temporary files, the lock).
void discard_path_write(SavesetHandle* h) {
    // Only in write mode is pDataFile the temporary data file; a read stream is left to the
    // caller. Final file names are never touched here, so an earlier saveset of the same name
    // stays as it was.
    if (h->iOpenMode == 1 && h->pDataFile) {
        fclose(h->pDataFile);
        h->pDataFile = nullptr;
    }
    if (h->pInfoFile) {
        AFH_fclose(h->pInfoFile);
        h->pInfoFile = nullptr;
    }
    if (h->szTempDataPath[0]) unlink(h->szTempDataPath);
    if (h->szTempInfoPath[0]) unlink(h->szTempInfoPath);
    // Both temporary paths are emptied so that a repeated discard, or a later close, does not
    // unlink those names again.
    h->szTempDataPath[0] = h->szTempInfoPath[0] = '\0';
    release_name_lock(h);
}

// Builds space-separated KEY:VALUE tags after a fixed leading word, with values inserted as they
// stand. The opening form carries start time and saveset fields; the closing form adds IS_STRIPPED
// 1, STOP_TIME and SAVESET_SIZE from ullBytesProcessed. is_stripped reads the "IS_STRIPPED:n"
// token of this format back from the dedup info.
void tags_text(SavesetHandle* h, char* out, bool closing) {
    if (!closing) {
        cm_snprintf(out, kTagsSize, "%s %s:%s %s:%s %s:%s %s:%s %s:%s", "Vurezarud", "START_TIME", g_start_time,
                    "VERSION", h->VERSION, "SAVESET_NAME", h->SAVESET_NAME, "SAVESET_INFO", h->SAVESET_INFO,
                    "SAVESET_FORMAT", h->SAVESET_FORMAT);
    } else {
        cm_snprintf(out, kTagsSize, "%s %s:%s %s:%s %s:%s %s:%s %s:%s %s:%d %s:%s %s:%lld", "Vurezarud", "START_TIME",
                    g_start_time, "VERSION", h->VERSION, "SAVESET_NAME", h->SAVESET_NAME, "SAVESET_INFO",
                    h->SAVESET_INFO, "SAVESET_FORMAT", h->SAVESET_FORMAT, "IS_STRIPPED", 1, "STOP_TIME", g_stop_time,
                    "SAVESET_SIZE", static_cast<long long>(h->ullBytesProcessed));
    }
}

// ------------------------------------------------------------ Catalyst

int catalyst_value(const char* key, char* out, size_t size) {
    // Reads a key from the CATALYST section of the media file whose path is kept in DsState. It
    // returns 1 only when the profile call returns 1, and 0 in every other case.
    char err[256];
    return i_GetPrivateProfileString(ds_state().media_file, "CATALYST", key, out, size, err, sizeof err) == 1;
}

// Removes one pair of enclosing double quotes in place. The five characters "abc" with quotes on
// both sides move three characters to the front and end at index 3, giving abc. A single
// character, or a string without a quote at both ends, stays unchanged.
void strip_quotes(char* s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        memmove(s, s + 1, n - 2);
        s[n - 2] = '\0';
    }
}

// Logs and stores the library's text for rc; it always returns -1, so callers can return its
// result directly.
int catalyst_fail(SavesetHandle* h, int rc) {
    set_error(h, "Error: Ctl_OpenObject failed, error: %s.", Ctl_ErrorText(rc));
    LogPrintf("%l0 DS_Open_Saveset: Failed with error: %s", Ctl_ErrorText(rc));
    return -1;
}

// Sets up the connection in h->ctl in a fixed order: ports and credentials, log descriptor, store
// name, server properties, then creating the object (write mode only), and last opening it. Later
// DS_Write_Data, DS_Read_Data, DS_Move_Cursor and DS_Close_Saveset use that connection and
// conn->data. Any failing step returns -1 with the reason in the handle.
int catalyst_open(SavesetHandle* h, DataStoreChannel* c, const char* object) {
    DsState& s = ds_state();
    // Cleared here so that a new read session does not begin with the end flag of the previous
    // object.
    g_catalyst_eod = false;
    CtlConnection* conn = &h->ctl;
    Ctl_InitConnection(conn);
    cm_copy_field(conn->server_address, s.host);
    LogPrintf("DS_Open_Saveset: [%s] Start: SO_CATALYST_STORE with server address [%s], Catalyst Store [%s]", object,
              s.host, c->szStoreName);
    char value[600];
    // With iUrl zero, ports and credentials come from the CATALYST section of the media file.
    // Otherwise they come from the device name as parsed into DsState.
    if (!c->iUrl) {
        // A missing key gives port 0. The cast keeps only the low 16 bits, so a configured 70000
        // becomes 4464.
        conn->cmd_port = catalyst_value("command_port", value, sizeof value)
                             ? static_cast<uint16_t>(strtoul(value, nullptr, 10))
                             : 0;
        conn->data_port =
            catalyst_value("data_port", value, sizeof value) ? static_cast<uint16_t>(strtoul(value, nullptr, 10)) : 0;
        LogPrintf("Catalyst command port %lu", static_cast<unsigned long>(conn->cmd_port));
        LogPrintf("Catalyst data port %lu", static_cast<unsigned long>(conn->data_port));
        char client[300] = "", secret[600] = "", clear[300] = "";
        if (catalyst_value("access_key", client, sizeof client)) strip_quotes(client);
        LogPrintf("Catalyst identifier (Client) [%s]", client);
        if (catalyst_value("secret_key", secret, sizeof secret)) strip_quotes(secret);
        size_t n = strlen(secret);
        const char* password = secret;
        // A secret wrapped in braces is taken as encrypted and decrypted into clear; any other
        // secret is passed on as it stands.
        if (n >= 2 && secret[0] == '{' && secret[n - 1] == '}') {
            char err[256];
            LogPrintf("Catalyst secret (encrypted) [%s]", "****");
            if (kbc_decrypt_password(secret, clear, sizeof clear, nullptr, err, sizeof err) < 0) {
                LogPrintf("%l0 Error decrypt_passwd for Catalyst Store failed");
                set_error(h, "decrypt_passwd failed");
                return -1;
            }
            password = clear;
        }
        int rc = Ctl_SetCredentials(conn, client, password);
        // Both buffers holding the secret are wiped as soon as Ctl_SetCredentials returns,
        // whatever its result.
        memset(clear, 0, sizeof clear);
        memset(secret, 0, sizeof secret);
        if (rc != 0) return catalyst_fail(h, rc);
    } else {
        conn->cmd_port = s.cmd_port;
        conn->data_port = s.data_port;
        int rc = Ctl_SetCredentials(conn, s.user, s.password);
        if (rc != 0) return catalyst_fail(h, rc);
    }
    // Only the client identifier is logged, never the password.
    LogPrintf("Ctl_SetCredentials [%s]", conn->credentials.client_id.text);
    char ini[1024], logdir[512];
    cm_vuza_ini_path(ini, sizeof ini);
    // Log directory from the VUZA_Logging section of the main ini file, defaulting to /tmp.
    cm_profile_string(ini, "VUZA_Logging", "Log_Directory", "/tmp", logdir, sizeof logdir);
    uint64_t log_size;
    // A CATALYST Log_Size is read in KiB, so 512 gives 524288 bytes. Otherwise the general
    // Log_Size (default 256) times 1024 times Log_Max_Files (default 10) is used, which is 2621440
    // bytes with both defaults.
    if (catalyst_value("Log_Size", value, sizeof value)) {
        log_size = strtoull(value, nullptr, 10) * 1024;
        LogPrintf("Catalyst log size: %lld", static_cast<long long>(log_size));
    } else {
        log_size = static_cast<uint64_t>(cm_profile_int(ini, "VUZA_Logging", "Log_Size", 256)) * 1024 *
                   static_cast<uint64_t>(cm_profile_int(ini, "VUZA_Logging", "Log_Max_Files", 10));
        LogPrintf("VUZA log size: %lld", static_cast<long long>(log_size));
    }
    // Level 3 applies when Log_Levels is absent. A configured value is clamped to 0..6, and then 0
    // or 1 map to 5 while 2..6 map to 6 minus the value: 2 gives 4, 6 gives 0, -3 gives 5 and 9
    // gives 0.
    int level = 3;
    if (catalyst_value("Log_Levels", value, sizeof value)) {
        int v = atoi(value);
        v = v < 0 ? 0 : v > 6 ? 6 : v;
        level = v <= 1 ? 5 : 6 - v;
        LogPrintf("Catalyst log level: %d", level);
    }
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char log_file[700];
    // The name changes with the local calendar date, so one log file is kept per day.
    cm_snprintf(log_file, sizeof log_file, "%s/vuza_so_%04d%02d%02d.log", logdir, tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday);
    Ctl_SetLogDescriptor(conn, log_file, level, "DATA", log_size);
    LogPrintf("Ctl_SetLogDescriptor [%s] Log size: [%llu]", log_file, static_cast<unsigned long long>(log_size));
    cm_copy_field(conn->store_name, c->szStoreName);
    LogPrintf("Ctl_GetServerProp [%s]", conn->server_address);
    // The property query is the first call that reaches the server; its DiskSpaceFree is used just
    // below as the medium size for writes.
    int rc = Ctl_GetServerProp(conn, &conn->server_props, false);
    if (rc != 0) {
        LogPrintf("%l0 Command error with server [%s]: %s.", conn->server_address, Ctl_ErrorText(rc));
        set_error(h, "Command error with Catalyst server [%s]: %s.", conn->server_address, Ctl_ErrorText(rc));
        return -1;
    }
    // The description is passed together with its terminating NUL, which is why every length here
    // is strlen plus one.
    const char* description = "redude_saveset";
    if (h->iOpenMode == 1) {
        // Catalyst free space comes from the server rather than ds_space_now; DS_Open_Saveset
        // skips its own space check for this kind.
        c->llMediaSize = static_cast<int64_t>(conn->server_props.DiskSpaceFree);
        if (c->llMediaSize <= 0) {
            LogPrintf("DS_Open_Saveset: There is no space available on media for saveset creation, exit.");
            set_error(h, "Not enough free space on media");
            return -1;
        }
        // A device name ending in '+' selects low-bandwidth data sessions for writes.
        conn->data.low_bandwidth = s.trailing_plus ? 1 : 0;
        char tags[kTagsSize];
        tags_text(h, tags, false);
        LogPrintf("DS_Open_Saveset: Ctl_CreateObject [%s], store [%s], object [%s]", conn->server_address,
                  conn->store_name, object);
        rc = Ctl_CreateObject(conn, conn->store_name, object, tags, description, strlen(description) + 1);
        // If the object already exists, its metadata is rewritten with the opening tags and a
        // different description, and Ctl_OpenObject below then opens that same object for writing.
        if (rc == OSCLT_ERR_DUPLICATE_OBJECT_KEY) {
            description = "2nd_saveset";
            rc =
                Ctl_ModifyObjectMeta(conn, conn->store_name, object, tags, false, description, strlen(description) + 1);
            if (rc != 0) LogPrintf("Error: Ctl_ModifyObjectMeta failed, error: %s.", Ctl_ErrorText(rc));
        } else if (rc != 0) {
            LogPrintf("Error: Ctl_CreateObject failed, error: %s.", Ctl_ErrorText(rc));
        }
        if (rc != 0) return catalyst_fail(h, rc);
    }
    LogPrintf("Ctl_OpenObject [%s], store [%s], object [%s]", conn->server_address, conn->store_name, object);
    uint64_t job = 0;
    // The fourth argument is true in write mode. The data session goes into conn->data and the job
    // id into job, which DS_Close_Saveset later uses to check the job status.
    rc = Ctl_OpenObject(conn, conn->store_name, object, h->iOpenMode == 1, h->SAVESET_INFO, 0, &conn->data, &job,
                        nullptr);
    if (rc != 0) return catalyst_fail(h, rc);
    conn->data.job_id = job;
    // The job id is narrowed to int only for this log line; the full value stays in
    // conn->data.job_id.
    LogPrintf("Ctl_OpenObject returned job id [%d]", static_cast<int>(job));
    return 0;
}

// ------------------------------------------------------------ helpers of open

int open_path_read(SavesetHandle* h, DataStoreChannel* c) {
    // Refuses to read while a writer holds the saveset's lock. No lock is kept during the read
    // itself.
    if (take_name_lock(h, h->szDataFilePath, false) != 0) return -1;
    LogPrintf("DS_Open_Saveset: Opening saveset data file [%s] with mode [%s]", h->szDataFilePath, "rb");
    // The 'e' mode flag is the glibc extension that opens the stream close-on-exec.
    h->pDataFile = fopen(h->szDataFilePath, "rbe");
    if (!h->pDataFile) {
        set_errno_error(h, errno);
        LogPrintf("%l0 Error while opening saveset data file [%s]", h->szDataFilePath);
        LogPrintf("%l0 Data file [%s] for saveset [%s] is not accessible", h->szDataFilePath, h->szSavesetName);
        // errno is cleared once its text has been copied, so later errno-based checks in this
        // layer start from zero.
        errno = 0;
        return -1;
    }
    (void)c;
    // Remembered so that DS_Close_Saveset can leave this stream open and the next DS_Open_Saveset
    // of the same name can reuse it.
    cm_copy_field(g_read_name, h->szSavesetName);
    LogPrintf("DS_Open_Saveset: remember [%s] )", g_read_name);
    return 0;
}

int open_path_write(SavesetHandle* h) {
    // The lock is taken before the temporary file is opened. Data goes to "<data>.tmp" until
    // close_path_write renames it over the final name, so an existing saveset of that name stays
    // whole until a successful close.
    if (take_name_lock(h, h->szDataFilePath, true) != 0) return -1;
    // A result reaching the field size minus one is treated as too long, so the name with ".tmp"
    // always fits with room to spare.
    if (cm_snprintf(h->szTempDataPath, sizeof h->szTempDataPath, "%s.tmp", h->szDataFilePath) >=
        sizeof h->szTempDataPath - 1) {
        set_error(h, "Saveset path too long [%s]", h->szDataFilePath);
        release_name_lock(h);
        return -1;
    }
    LogPrintf("DS_Open_Saveset: Opening saveset data file [%s] with mode [%s]", h->szTempDataPath, "wb");
    // "wb" truncates any temporary file left by an earlier run; the lock taken above makes this
    // handle its only writer.
    h->pDataFile = fopen(h->szTempDataPath, "wbe");
    if (!h->pDataFile) {
        set_errno_error(h, errno);
        LogPrintf("%l0 Error while opening saveset data file [%s]", h->szTempDataPath);
        LogPrintf("%l0 Data file [%s] for saveset [%s] is not accessible", h->szDataFilePath, h->szSavesetName);
        errno = 0;
        // Cleared because fopen created nothing, so a later discard has nothing to unlink.
        h->szTempDataPath[0] = '\0';
        release_name_lock(h);
        return -1;
    }
    return 0;
}

int open_info_file(SavesetHandle* h) {
    // The info file is also written under a temporary name. Its header is written here,
    // close_path_write appends STOP_TIME and renames it to the final name while it stays open, and
    // DS_Write_Saveset_Trailer appends SAVESET_SIZE and closes it.
    cm_snprintf(h->szTempInfoPath, sizeof h->szTempInfoPath, "%s.tmp", h->szInfoFilePath);
    LogPrintf("DS_Open_Saveset: opening saveset info file [%s] with mode [%s]", h->szInfoFilePath, "w");
    h->pInfoFile = AFH_fopen(h->szTempInfoPath, "w");
    if (!h->pInfoFile) {
        set_errno_error(h, errno);
        LogPrintf("%l0 Error while opening saveset info file [%s]", h->szInfoFilePath);
        LogPrintf("%l0 Info file [%s] for saveset [%s] is not accessible", h->szInfoFilePath, h->szSavesetName);
        return -1;
    }
    LogPrintf("%l3 DS_Open_Saveset: Saveset info file [%s] is accessible.", h->szInfoFilePath);
    AFH_fprintf(h->pInfoFile,
                "START_TIME=%s\nVERSION=%s\nSAVESET_NAME=%s\nSAVESET_INFO=%s\nSAVESET_FORMAT=%s\n"
                "IS_STRIPPED=%d\n",
                g_start_time, h->VERSION, h->SAVESET_NAME, h->SAVESET_INFO, h->SAVESET_FORMAT, 1);
    // Flushes the header before any data is written. On failure the still-open info file is left
    // to the caller, which removes it with discard_path_write.
    if (AFH_fflush(h->pInfoFile) != 0) {
        set_errno_error(h, errno);
        return -1;
    }
    return 0;
}

// Directory of the saveset (Algorithm of the layouts): "_data_"/date for
// plain stores and found reads, else <label minus 5>/<label>/.
int saveset_directory(SavesetHandle* h, DataStoreChannel* c, const std::string& base, std::string* dir) {
    // The date part of the name is read as two skipped characters, then up to eight digits, then a
    // number and '@'. For a name "AB12345678" with nothing after it, sscanf returns 1 and
    // date_part becomes "12345678".
    long long date = 0;
    char date_part[32] = "";
    if (sscanf(h->szSavesetName, "%*2c%8lld%*d@", &date) >= 1 || date > 0)
        cm_snprintf(date_part, sizeof date_part, "%lld", date);
    // With info files in use, the data file and object name carry the ".data" suffix.
    std::string file = std::string(h->szSavesetName) + (h->iInfoFile ? ".data" : "");
    // Writes to a plain store go to <base>_data_/<date>/ with no label level, and both directories
    // are created when missing.
    if (h->iOpenMode == 1 && c->iPlain) {
        *dir = base + "_data_/" + date_part;
        if (mkdir((base + "_data_").c_str(), 0750) != 0 && errno != EEXIST) {
        }
        if (mkdir(dir->c_str(), 0750) != 0 && errno != EEXIST) {
            char buf[256];
            LogPrintf("DS_Open_Saveset: mkdir [%s] return [%s]", dir->c_str(), GetErrorText(buf, sizeof buf, errno));
        }
        *dir += "/";
        return 0;
    }
    // A read looks first in the dated directory (only when a date was parsed), then directly in
    // _data_. On a miss it falls through to the label layout below.
    if (h->iOpenMode == 0) {
        std::string b = base + "_data_/" + date_part + "/" + file;
        std::string a = base + "_data_/" + file;
        LogPrintf("DS_Open_Saveset: Search for saveset [%s]/[%s]", b.c_str(), a.c_str());
        if (date_part[0] && exists(b.c_str())) {
            *dir = base + "_data_/" + date_part + "/";
            LogPrintf("DS_Open_Saveset: Saveset [%s] found in [%s]", file.c_str(), dir->c_str());
            return 0;
        }
        if (exists(a.c_str())) {
            *dir = base + "_data_/";
            LogPrintf("DS_Open_Saveset: Saveset [%s] found in [%s]", file.c_str(), dir->c_str());
            return 0;
        }
        LogPrintf("%l4 DS_Open_Saveset: Saveset [%s] NOT found", file.c_str());
    }
    // Label layout: the parent directory is the label minus its last five characters, so label
    // "ABC00012" gives "<base>ABC/ABC00012/". A label of fewer than five characters gives an empty
    // parent part.
    size_t n = strlen(h->szTapeLabel);
    *dir = base + std::string(h->szTapeLabel, n >= 5 ? n - 5 : 0) + "/" + h->szTapeLabel + "/";
    // Only path stores create the label directories, and mkdir results are ignored. A failure
    // shows up as the data file open failing. Every path of this function returns 0.
    if (h->iOpenMode == 1 && c->iKind == DS_KIND_PATH) {
        // The medium directories of a new label are made on the first write.
        std::string d1 = base + std::string(h->szTapeLabel, n >= 5 ? n - 5 : 0);
        mkdir(d1.c_str(), 0750);
        mkdir(dir->c_str(), 0750);
    }
    return 0;
}

// IS_STRIPPED of the saveset at end of data; 1 when it cannot be found.
int is_stripped(SavesetHandle* h) {
    // Starts at 1, so a missing info file, a missing record, or a Catalyst store all count as
    // already stripped.
    int value = 1;
    if (kind() == DS_KIND_PATH) {
        FILE* f = fopen(h->szInfoFilePath, "re");
        if (!f) {
            LogPrintf("%l4 Unable to open saveset info file [%s]: (%d) %s", h->szInfoFilePath, errno, strerror(errno));
            errno = 0;
            return value;
        }
        char line[257];
        bool found = false;
        // The first matching line wins. Lines longer than 256 characters are read in pieces, and
        // each piece is tested on its own.
        while (fgets(line, sizeof line, f)) {
            short v = 0;
            if (sscanf(line, "IS_STRIPPED=%hd\n", &v) == 1) {
                LogPrintf("%l4 IS_STRIPPED=[%hd]", v);
                value = v;
                found = true;
                break;
            }
        }
        fclose(f);
        if (!found) LogPrintf("%l0 Unable to locate IS_STRIPPED in file [%s]", h->szInfoFilePath);
    } else if (kind() == DS_KIND_DEDUP) {
        char info[4096] = "";
        // The dedup info string is split at spaces and each token is matched against the
        // "IS_STRIPPED:n" form that tags_text writes.
        vuza_quillon_info(info, sizeof info);
        LogPrintf("INFO [%s]", info);
        char* save = nullptr;
        bool found = false;
        for (char* tok = strtok_r(info, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
            int v = 0;
            if (sscanf(tok, "IS_STRIPPED:%d", &v) == 1) {
                value = v;
                found = true;
                break;
            }
        }
        if (!found) LogPrintf("%l0 Unable to locate IS_STRIPPED in INFO [%s]", info);
    }
    return value;
}

}  // namespace

// Both return the process-wide buffers themselves, whose contents change at the next open or
// close.
const char* DSStartTime() { return g_start_time; }
const char* DSStopTime() { return g_stop_time; }

// Must run before the first open of a handle. Everything is zeroed except iWriterLock, which gets
// -1 because 0 is a valid descriptor and release_name_lock would otherwise close descriptor 0.
void DS_InitHandle(SavesetHandle* h) {
    memset(h, 0, sizeof *h);
    Ctl_InitConnection(&h->ctl);
    h->iWriterLock = -1;
}

// Searches three levels: each directory under storage_dir, then each subdirectory whose name
// contains the decimal media id, then entries whose name contains the target. The name of the
// first matching middle directory becomes the label. Matching is by substring and follows readdir
// order, so id 12 also matches "AB1234", and target "ss1" also matches "ss10".
int DSGetTapeLabel(int media_id, const char* storage_dir, char* label, size_t label_size, const char* saveset_name,
                   int info_file) {
    std::string target = std::string(saveset_name) + (info_file ? ".data" : "");
    LogPrintf("DSGetTapeLabel:: Looking for [%s]", target.c_str());
    std::string id = std::to_string(media_id);
    std::string root = storage_dir;
    // A trailing slash is ensured so that entry names can be appended directly.
    if (root.empty() || root.back() != '/') root += '/';
    DIR* d0 = opendir(root.c_str());
    if (!d0) {
        LogPrintf("%l0 DSGetTapeLabel:: cannot open directory: %s", root.c_str());
        return -1;
    }
    int result = -1;
    bool stop = false;
    while (!stop) {
        struct dirent* e1 = readdir(d0);
        if (!e1) break;
        if (!strcmp(e1->d_name, ".") || !strcmp(e1->d_name, "..")) continue;
        std::string p1 = root + e1->d_name;
        struct stat st;
        if (stat(p1.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        LogPrintf("DSGetTapeLabel:: Open directory [%s]", p1.c_str());
        DIR* d1 = opendir(p1.c_str());
        if (!d1) {
            LogPrintf("%l0 DSGetTapeLabel:: could not open directory [%s]", p1.c_str());
            // Failing to open a first-level directory ends the whole search with -1 rather than
            // moving on to the next entry.
            break;
        }
        while (!stop) {
            struct dirent* e2 = readdir(d1);
            if (!e2) break;
            if (!strcmp(e2->d_name, ".") || !strcmp(e2->d_name, "..") || !strstr(e2->d_name, id.c_str())) continue;
            std::string p2 = p1 + "/" + e2->d_name;
            if (stat(p2.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            LogPrintf("DSGetTapeLabel:: Open directory 2. [%s]", p2.c_str());
            DIR* d2 = opendir(p2.c_str());
            if (!d2) {
                LogPrintf("%l0 DSGetTapeLabel:: could not open directory [%s]", p2.c_str());
                // Failing to open a middle directory also ends the whole search, through stop.
                stop = true;
                break;
            }
            bool found = false;
            while (struct dirent* e3 = readdir(d2)) {
                LogPrintf("DSGetTapeLabel:: Open directory 3. [%s]", e3->d_name);
                if (strstr(e3->d_name, target.c_str())) {
                    LogPrintf("DSGetTapeLabel:: Found file [%s]", e3->d_name);
                    found = true;
                    break;
                }
            }
            closedir(d2);
            if (found) {
                // The label is copied bounded by label_size, and stop ends both loops so that the
                // first match is kept.
                cm_strlcpy(label, e2->d_name, label_size);
                result = 0;
                stop = true;
            } else {
                LogPrintf("DSGetTapeLabel:: Saveset file [%s] not found in [%s]", target.c_str(), p2.c_str());
            }
        }
        closedir(d1);
    }
    closedir(d0);
    return result;
}

// Opens a saveset for reading (iOpenMode 0) or writing (iOpenMode 1) on the current channel. It
// validates names, reuses or closes earlier streams, finds the label and checks space, derives
// paths, and then opens by store kind. The handle's paths, counters and I/O buffer size that later
// DS_* calls rely on are set here.
int DS_Open_Saveset(SavesetHandle* h) {
    LogPrintf("DS_Open_Saveset: Start...");
    DataStoreChannel* c = DSCurrentChannel();
    if (!c) {
        set_error(h, "No DataStore channel selected");
        return -1;
    }
    // End flags are reset before any step that can fail.
    h->iEndOfData = 0;
    h->iEndStripped = 0;
    if (c->iKind == DS_KIND_DEDUP2) return dedup2_fail(h, "DS_Open_Dedup_Object");
    // Both come from the client and become path components.
    if (!plain_component(h->szSavesetName, sizeof h->szSavesetName) || !h->szSavesetName[0]) {
        set_error(h, "Invalid saveset name [%s]", h->szSavesetName);
        return -1;
    }
    if (!plain_component(h->szTapeLabel, sizeof h->szTapeLabel)) {
        set_error(h, "Invalid media label [%s]", h->szTapeLabel);
        return -1;
    }
    // Reopening the saveset whose read stream is still open returns at once, at its current
    // position, with counters and start time untouched. The caller moves with DS_Move_Cursor.
    if (c->iKind == DS_KIND_PATH && h->iOpenMode == 0 && h->pDataFile) {
        LogPrintf("%l2 DS_Open_Saveset: DISK with READ access: check old saveset [%s] == new [%s]", g_read_name,
                  h->szSavesetName);
        if (strcmp(g_read_name, h->szSavesetName) == 0) {
            LogPrintf("DS_Open_Saveset: Reuse file handle for saveset [%s] - file position %llu", h->szSavesetName,
                      static_cast<unsigned long long>(ftello(h->pDataFile)));
            return 0;
        }
    }
    // Leftovers of a write that was never closed are discarded first: the temporary files are
    // removed and the lock is released before a new open.
    if (h->pInfoFile || h->iWriterLock >= 0) discard_path_write(h);  // a write never closed
    if (h->pDataFile) {
        if (h->iWriterLock >= 0) {
            discard_path_write(h);  // an earlier write that was never closed
        } else {
            // A read stream of another saveset, kept open by DS_Close_Saveset, is closed here once
            // it is no longer wanted.
            LogPrintf("%l0 Delayed close of file handle for saveset [%s]", g_read_name);
            fclose(h->pDataFile);
            h->pDataFile = nullptr;
        }
        g_read_name[0] = '\0';
    }
    // The storage location gets a trailing slash so that the layout code can append names
    // directly.
    std::string base = std::string(c->szStorageLocation) + "/";
    LogPrintf("DS_Open_Saveset: Label [%s]", h->szTapeLabel);
    // A label shorter than five characters is treated as unknown. Path stores search the disk for
    // it by media id; other kinds go on with the label as given.
    if (strlen(h->szTapeLabel) < 5) {
        if (c->iKind == DS_KIND_PATH) {
            LogPrintf("DS_Open_Saveset: recursive search for media label...");
            if (DSGetTapeLabel(h->iMediaId, c->szStorageLocation, h->szTapeLabel, sizeof h->szTapeLabel,
                               h->szSavesetName, h->iInfoFile) != 0) {
                LogPrintf("%l0 Error while retrieving label.");
                LogPrintf("%l0 Can not get Label for ID [%d]", h->iMediaId);
                set_error(h, "Error while opening saveset data file: Search for media label failed.");
                return -1;
            }
        } else {
            LogPrintf("Search for media label not necessary on non DISK store");
        }
    } else if (h->iOpenMode == 0) {
        LogPrintf("DS_Open_Saveset: Got media label [%s] from sgm file", h->szTapeLabel);
    }
    // Devices with '+' in their name are not space-checked. Catalyst is checked in catalyst_open
    // against the server. A non-positive result from ds_space_now refuses the write.
    if (h->iOpenMode == 1 && !strchr(c->szDeviceName, '+') && c->iKind != DS_KIND_CATALYST) {
        LogPrintf("Check available space on media before saveset creation");
        c->llMediaSize = ds_space_now(c->szStorageLocation);
        if (c->llMediaSize <= 0) {
            LogPrintf("DS_Open_Saveset: There is free space on media, llMediaSize %lld, minimum available needed %lld",
                      static_cast<long long>(c->llMediaSize), static_cast<long long>(-DSMediaSizeVar()));
            LogPrintf("%l0 There is no space available on media for saveset creation, exit.");
            set_error(h, "Not enough free space on media");
            return -1;
        }
        LogPrintf("DS_Open_Saveset: There is free space on media, llMediaSize %lld",
                  static_cast<long long>(c->llMediaSize));
    }
    LogPrintf("DS_Open_Saveset: Got media ID [%d]", h->iMediaId);
    std::string dir;
    // The result is not checked; saveset_directory returns 0 on every path.
    saveset_directory(h, c, base, &dir);
    LogPrintf("DS_Open_Saveset: media directory [%s] accessible", dir.c_str());
    std::string data = dir + h->szSavesetName + (h->iInfoFile ? ".data" : "");
    std::string info = dir + h->szSavesetName + ".info";
    // The info path ends in ".info" while the data path ends in ".data" or in nothing, so the info
    // path is never shorter and this one check bounds both fields.
    if (info.size() >= sizeof h->szInfoFilePath) {
        set_error(h, "Saveset path too long [%s]", info.c_str());
        return -1;
    }
    cm_copy_field(h->szDataFilePath, data);
    cm_copy_field(h->szInfoFilePath, info);
    // Counters restart for the new saveset, and writeback starts from the beginning of the file.
    h->ullBytesProcessed = 0;
    h->ullWritebackFrom = 0;
    now_text(g_start_time, sizeof g_start_time);
    std::string object = std::string(h->szSavesetName) + (h->iInfoFile ? ".data" : "");

    switch (c->iKind) {
        case DS_KIND_PATH:
            if ((h->iOpenMode == 1 ? open_path_write(h) : open_path_read(h, c)) != 0) return -1;
            LogPrintf("%l3 DS_Open_Saveset: Saveset data file [%s] is accessible.", h->szDataFilePath);
            // setvbuf must come before any I/O on the stream. iVbufsize is also what
            // start_writeback assumes may still sit in the stdio buffer.
            if (c->iVbufsize > 0) {
                LogPrintf("%l3 setvbuf( %ld ) for [%s]", static_cast<long>(c->iVbufsize), h->szDataFilePath);
                setvbuf(h->pDataFile, nullptr, _IOFBF, static_cast<size_t>(c->iVbufsize));
            } else {
                LogPrintf("%l3 Got VBUFSIZE=%ld so do not use setvbuf()", static_cast<long>(c->iVbufsize));
            }
            if (h->iOpenMode == 1 && h->iInfoFile && open_info_file(h) != 0) {
                discard_path_write(h);
                return -1;
            }
            break;
        case DS_KIND_DEDUP:
            LogPrintf("DS_Open_Dedup_Object: [%s] Start...", object.c_str());
            if (vuza_quillon_open(object.c_str(), h->iOpenMode == 0) != 0) {
                dedup_error(h);
                LogPrintf("DS_Open_Dedup_Object: failed with error %i", -1);
                return -1;
            }
            LogPrintf("DS_Open_Dedup_Object: object successfully opened.");
            g_dedup_read_pos = 0;  // a fresh session starts at the beginning
            break;
        case DS_KIND_DEDUP2:
            return dedup2_fail(h, "DS_Open_Dedup_Object");
        case DS_KIND_CATALYST:
            if (catalyst_open(h, c, object.c_str()) != 0) return -1;
            // For Catalyst, szDataFilePath holds the object name, which DS_Close_Saveset uses to
            // update the object's metadata.
            cm_copy_field(h->szDataFilePath, object);
            break;
    }
    LogPrintf("%l3 DS_Open_Saveset: Set block size to [%d]", 65536);
    // nSize is the read request size that DS_Read_Data uses for every call.
    h->strIOBuffer.nSize = static_cast<int32_t>(DS_BLOCK_DATA);
    LogPrintf("%l6 DS_Open_Saveset: Reset block counter %lld and eof state",
              static_cast<long long>(h->ullBlockCounter));
    // The old block count is logged first and then zeroed.
    h->ullBlockCounter = 0;
    LogPrintf("%l3 DS_Open_Saveset: saveset successfully opened.");
    return 0;
}

namespace {

// The disk is asked to start writing what stdio handed to the kernel every
// kWritebackStep bytes, so that the sync at close finds little left to do
// and the transfer and the disk work side by side.
constexpr uint64_t kWritebackStep = 16u << 20;

// Example with a 1 MiB buffer, starting at 0: nothing happens until 17 MiB have been counted. Then
// bytes 0 to 16 MiB are queued and ullWritebackFrom becomes 16 MiB, and the next call to act is at
// 33 MiB. SYNC_FILE_RANGE_WRITE only starts the writeout without waiting, and its result is
// ignored; durability comes from the fdatasync at close.
void start_writeback(SavesetHandle* h) {
    const DataStoreChannel* c = DSCurrentChannel();
    const uint64_t buffered = c && c->iVbufsize > 0 ? static_cast<uint64_t>(c->iVbufsize) : 0;
    if (h->ullBytesProcessed < h->ullWritebackFrom + kWritebackStep + buffered) return;
    const uint64_t end = h->ullBytesProcessed - buffered;  // surely in the kernel by now
    sync_file_range(fileno(h->pDataFile), static_cast<off64_t>(h->ullWritebackFrom),
                    static_cast<off64_t>(end - h->ullWritebackFrom), SYNC_FILE_RANGE_WRITE);
    h->ullWritebackFrom = end;
}

// Calls fwrite until all bytes are taken, adding each partial count to done and ullBytesProcessed.
// Only EINVAL is retried, after clearerr and fflush; any other errno stops with the error text
// set. It returns the bytes accepted, which the caller compares with the request.
int write_backend(SavesetHandle* h, const unsigned char* data, int to_write) {
    int done = 0;
    while (done < to_write) {
        LogPrintf("%l5 bytes to write [%d]", to_write - done);
        size_t n = fwrite(data + done, 1, static_cast<size_t>(to_write - done), h->pDataFile);
        done += static_cast<int>(n);
        h->ullBytesProcessed += n;
        if (done >= to_write) break;
        // errno here is whatever fwrite left behind after a short write.
        if (errno != EINVAL) {
            set_errno_error(h, errno);
            LogPrintf("%l0 DS_Write_Data_Backend: Error writing data to saveset (written %d < to_write %d) [%s]", done,
                      to_write, h->szErrorText);
            break;
        }
        LogPrintf("%l2 Got EINVAL writing data to saveset (written %d < to_write %d): %s", done, to_write,
                  strerror(errno));
        errno = 0;
        clearerr(h->pDataFile);
        if (fflush(h->pDataFile) != 0) {
            set_errno_error(h, errno);
            LogPrintf("%l0 DS_Write_Data_Backend: fflush returned error: %s", h->szErrorText);
            break;
        }
        if (n == 0) break;  // no progress: never spin
    }
    // errno is cleared before the writeback call so that later errno checks do not see an old
    // value.
    errno = 0;
    start_writeback(h);
    return done;
}

}  // namespace

// Writes nBytesToWrite bytes from the I/O buffer and updates the byte counters and the channel's
// remaining media size. It returns 0 only if all bytes were accepted. A zero-byte request succeeds
// and still counts a block.
int DS_Write_Data(SavesetHandle* h) {
    DataStoreChannel* c = DSCurrentChannel();
    int to_write = h->strIOBuffer.nBytesToWrite;
    LogPrintf("%l5 DS_Write_Data: Write [%d] bytes", to_write);
    // The channel is required here because llMediaSize and the device name are read below.
    if (!c || h->iOpenMode != 1 || to_write < 0) {
        set_error(h, "Saveset is not open for writing");
        return -1;
    }
    int count = 0;
    switch (c->iKind) {
        case DS_KIND_PATH:
            if (!h->pDataFile) {
                set_error(h, "Saveset is not open for writing");
                return -1;
            }
            count = write_backend(h, h->strIOBuffer.data, to_write);
            break;
        case DS_KIND_DEDUP: {
            size_t n = vuza_quillon_write(h->strIOBuffer.data, static_cast<size_t>(to_write));
            // A result of (size_t)-1 is the dedup failure value and becomes -1, which is reported
            // with the dedup error text.
            count = n == static_cast<size_t>(-1) ? -1 : static_cast<int>(n);
            if (count > 0) h->ullBytesProcessed += static_cast<uint64_t>(count);
            break;
        }
        case DS_KIND_DEDUP2:
            return dedup2_fail(h, "DS_Write_Data");
        case DS_KIND_CATALYST: {
            LogPrintf("%l5 bytes to write [%d]", to_write);
            int rc = Ctl_WriteData(&h->ctl.data, h->strIOBuffer.data, static_cast<uint32_t>(to_write));
            if (rc != 0) {
                LogPrintf("%l0 Error : Unable to write data.");
                set_error(h, "Error: Ctl_WriteData failed, error: %s.", Ctl_ErrorText(rc));
                // A Catalyst failure counts as zero bytes, so the short-write branch below reports
                // it with the text just set.
                count = 0;
            } else {
                h->ullBytesProcessed += static_cast<uint64_t>(to_write);
                LogPrintf("%l5 bytes written [%llu]", static_cast<unsigned long long>(h->ullBytesProcessed));
                count = to_write;
            }
            break;
        }
    }
    // The block counter and the remaining media size change before the result is checked, so they
    // move on failed writes too.
    h->ullBlockCounter++;
    c->llMediaSize -= count;
    if (count == -1) {
        dedup_error(h);
        LogPrintf("%l0 DS_Write_Data: Failed to write %d bytes.", to_write);
        return -1;
    }
    if (count < to_write) {
        LogPrintf("%l0 DS_Write_Data: Failed to write %d bytes, bytes written %d: %s", to_write, count, h->szErrorText);
        if (c->iKind == DS_KIND_DEDUP) dedup_error(h);
        return -1;
    }
    // Only devices without '+' track remaining space. Once the running estimate drops below 1, for
    // example 100 bytes left minus a 150-byte write gives -50, the real free space is fetched
    // again. The write is stopped only if that fresh value is also below 1.
    if (!strchr(c->szDeviceName, '+')) {
        LogPrintf("%l5 DS_Write_Data: llMediaSize %lld", static_cast<long long>(c->llMediaSize));
        if (c->llMediaSize < 1) {
            LogPrintf("All available space of media may be used > check available space on media again");
            if (c->iKind == DS_KIND_CATALYST) {
                int rc = Ctl_GetServerProp(&h->ctl, &h->ctl.server_props, false);
                if (rc != 0) {
                    set_error(h, "Command error with Catalyst server [%s]: %s.", h->ctl.server_address,
                              Ctl_ErrorText(rc));
                    return -1;
                }
                c->llMediaSize = static_cast<int64_t>(h->ctl.server_props.DiskSpaceFree);
            } else {
                c->llMediaSize = ds_space_now(c->szStorageLocation);
            }
            if (c->llMediaSize < 1) {
                LogPrintf(
                    "DS_Write_Data: There is free space on media, llMediaSize %lld, minimum available needed %lld",
                    static_cast<long long>(c->llMediaSize), static_cast<long long>(-DSMediaSizeVar()));
                LogPrintf("%l0 All available space of media is used, stop writing to media.");
                set_error(h, "All available space of media is used, stop writing to media.");
                return -1;
            }
            LogPrintf("%l3 DS_Write_Data: There is free space on media, llMediaSize %lld",
                      static_cast<long long>(c->llMediaSize));
        }
    }
    LogPrintf("%l5 DS_Write_Data: Successful. Bytes written [%d]", count);
    return 0;
}

// A non-zero result means end of data. A path handle without a stream reports 1. Catalyst reports
// -1 once the end flag is set. DEDUP2 also returns -1, after dedup2_fail has stored its error.
int DS_feof(SavesetHandle* h) {
    switch (kind()) {
        case DS_KIND_PATH:
            return h->pDataFile ? feof(h->pDataFile) : 1;
        case DS_KIND_DEDUP:
            return vuza_quillon_eof() ? 1 : 0;
        case DS_KIND_CATALYST:
            LogPrintf("%l5 DS_feof: SO_CATALYST_STORE - EOF %s", g_catalyst_eod ? "reached" : "not reached");
            return g_catalyst_eod ? -1 : 0;
        default:
            dedup2_fail(h, "DS_feof");
            return -1;
    }
}

// Reads up to nSize bytes into the I/O buffer and sets nBytesRead. Reaching the end with or
// without data is a success that sets iEndOfData, while zero bytes before the end is an error.
int DS_Read_Data(SavesetHandle* h) {
    LogPrintf("%l4 DS_Read_Data: Start.");
    LogPrintf("%l5 DS_Read_Data: Buffer size [%d]", h->strIOBuffer.nSize);
    int k = kind();
    int32_t want = h->strIOBuffer.nSize;
    // Write-mode handles and a non-positive request size are refused.
    if (want <= 0 || h->iOpenMode != 0) {
        set_error(h, "Saveset is not open for reading");
        return -1;
    }
    size_t count = 0;
    switch (k) {
        case DS_KIND_PATH:
            if (!h->pDataFile) {
                set_error(h, "Saveset is not open for reading");
                return -1;
            }
            count = fread(h->strIOBuffer.data, 1, static_cast<size_t>(want), h->pDataFile);
            break;
        case DS_KIND_DEDUP:
            count = vuza_quillon_read(h->strIOBuffer.data, static_cast<size_t>(want));
            // A dedup failure is treated as zero bytes; unless the stream is at its end, the check
            // below reports it with the dedup error text.
            if (count == static_cast<size_t>(-1)) count = 0;
            g_dedup_read_pos += count;
            break;
        case DS_KIND_CATALYST: {
            uint32_t len = static_cast<uint32_t>(want);
            int rc = Ctl_ReadData(&h->ctl.data, h->strIOBuffer.data, &len);
            // These two codes mark the end of the object. The bytes returned in len are still
            // delivered, and the flag makes DS_feof report the end.
            if (rc == OSCLT_ERR_PAST_EXTENT || rc == OSCLT_ERR_PARTIAL_DATA) {
                LogPrintf("Note: Read data '%u' bytes from object, got: %s -> set EOD flag.",
                          static_cast<unsigned>(want), Ctl_ErrorText(rc));
                g_catalyst_eod = true;
            } else if (rc != 0) {
                set_error(h, "Error: Unable to read data '%u' bytes from object, error: %s.",
                          static_cast<unsigned>(want), Ctl_ErrorText(rc));
                LogPrintf("%s", h->szErrorText);
                return -1;
            }
            LogPrintf("Read %d bytes", static_cast<int>(len));
            count = len;
            break;
        }
        default:
            return dedup2_fail(h, "DS_Read_Data");
    }
    h->strIOBuffer.nBytesRead = static_cast<int32_t>(count);
    // Example: 65536 bytes requested and 1000 read before the end gives success with nBytesRead
    // 1000 and iEndOfData set. 0 bytes not at the end fails, using EIO when errno is 0.
    int at_end = DS_feof(h);
    if (count == 0 && !at_end) {
        if (k == DS_KIND_DEDUP)
            dedup_error(h);
        else
            set_errno_error(h, errno ? errno : EIO);
        LogPrintf("%l0 Error reading data from saveset [%s]", h->szSavesetName);
        errno = 0;
        return -1;
    }
    h->ullBlockCounter++;
    if (at_end) {
        h->iEndOfData = 1;
        LogPrintf("DS_Read_Data: EOF reached!");
        // At the end, the IS_STRIPPED value of the saveset decides whether the caller still has to
        // strip the data.
        h->iEndStripped = is_stripped(h);
        LogPrintf(h->iEndStripped ? "DS_Read_Data: EOF: data already stripped!"
                                  : "DS_Read_Data: EOF: data must be stripped!");
    }
    h->ullBytesProcessed += count;
    LogPrintf("%l4 DS_Read_Data: Successful. Bytes read [%d]", static_cast<int>(count));
    return 0;
}

// Moves the read position to the absolute byte offset llSeekTarget and clears iEndOfData so that
// reading can go on from there.
int DS_Move_Cursor(SavesetHandle* h) {
    LogPrintf("DS_Move_Cursor: Start.");
    int64_t target = h->llSeekTarget;
    if (target < 0) {
        set_error(h, "Invalid position %lld", static_cast<long long>(target));
        return -1;
    }
    switch (kind()) {
        case DS_KIND_PATH:
            LogPrintf("DS_Move_Cursor: setting position to [%lld] from beginning of the file",
                      static_cast<long long>(target));
            if (!h->pDataFile || fseeko(h->pDataFile, target, SEEK_SET) != 0) {
                set_errno_error(h, h->pDataFile ? errno : EBADF);
                LogPrintf("%l0 Error moving cursor to position in saveset [%s]", h->szSavesetName);
                errno = 0;
                return -1;
            }
            // For a path stream the block counter follows the new position: target 200000 with
            // nSize 65536 gives block 3.
            if (h->strIOBuffer.nSize > 0) h->ullBlockCounter = static_cast<uint64_t>(target) / h->strIOBuffer.nSize;
            h->iEndOfData = 0;  // reading goes on from the new position
            LogPrintf("DS_Move_Cursor: Successful.");
            return 0;
        case DS_KIND_CATALYST: {
            LogPrintf("DS_Move_Cursor: osCltData_SeekToReadBytes() %llu bytes, JobID %d",
                      static_cast<unsigned long long>(target), static_cast<int>(h->ctl.data.job_id));
            // Catalyst seeks on the server side with read-ahead, and the end flag is cleared only
            // after the seek succeeded.
            int rc = osCltData_SeekToReadBytes(h->ctl.data.handle, static_cast<uint64_t>(target), CTL_READ_AHEAD);
            if (rc != 0) {
                set_error(h, "Error: osCltData_SeekToReadBytes failed, error: %s.", Ctl_ErrorText(rc));
                return -1;
            }
            g_catalyst_eod = false;
            h->iEndOfData = 0;
            return 0;
        }
        case DS_KIND_DEDUP:
            // The dedup stream moves only forward. From position 1000, target 400 rewinds and
            // skips 400 bytes, while target 1500 skips 500 bytes.
            if (g_dedup_read_pos > static_cast<uint64_t>(target)) {
                if (vuza_quillon_rewind() != 0) {
                    dedup_error(h);
                    LogPrintf("%l0 [DEDUP] failed to rewind stream");
                    return -1;
                }
                g_dedup_read_pos = 0;
            }
            LogPrintf("[DEDUP] Skipping bytes %llu bytes",
                      static_cast<unsigned long long>(static_cast<uint64_t>(target) - g_dedup_read_pos));
            if (vuza_quillon_skip(static_cast<uint64_t>(target) - g_dedup_read_pos) != 0) {
                dedup_error(h);
                return -1;
            }
            g_dedup_read_pos = static_cast<uint64_t>(target);
            h->iEndOfData = 0;
            return 0;
        default:
            return dedup2_fail(h, "DS_Move_Cursor");
    }
}

namespace {

// Path write close: data durable and checked before it replaces anything.
int close_path_write(SavesetHandle* h) {
    // Finishes a path write in a fixed order: flush and fdatasync, close, compare the file size
    // with the bytes counted, append STOP_TIME, rename data then info to their final names, sync
    // the directory, and release the lock. A failure before the data rename discards the temporary
    // files, so any earlier saveset of the name stays, and its error code is returned.
    int rc = 0;
    FILE* f = h->pDataFile;
    // The stream is detached first so that no later path closes it a second time.
    h->pDataFile = nullptr;
    if (fflush(f) != 0 || fdatasync(fileno(f)) != 0) {
        rc = errno ? errno : EIO;
        set_errno_error(h, rc);
        LogPrintf("%l0 DS_Close_Saveset: fflush returned error: %s", h->szErrorText);
    }
    if (fclose(f) != 0 && rc == 0) {
        rc = errno ? errno : EIO;
        set_errno_error(h, rc);
    }
    LogPrintf("%l3 DS_Close_Saveset: Saveset data file closed.");
    if (rc == 0) {
        struct stat st;
        if (stat(h->szTempDataPath, &st) != 0) {
            rc = errno;
            set_errno_error(h, rc);
            LogPrintf("%l0 DS_Close_Saveset: stat %s returned error: %s", h->szTempDataPath, h->szErrorText);
        } else {
            LogPrintf("DS_Close_Saveset: File size %lld bytes (written %llu)", static_cast<long long>(st.st_size),
                      static_cast<unsigned long long>(h->ullBytesProcessed));
            // A size different from the count of accepted bytes fails the close with 5 and keeps
            // the earlier saveset.
            if (static_cast<uint64_t>(st.st_size) != h->ullBytesProcessed) {
                rc = 5;
                set_error(h, "File size %lld <> %llu for [%s]", static_cast<long long>(st.st_size),
                          static_cast<unsigned long long>(h->ullBytesProcessed), h->szDataFilePath);
                LogPrintf("%l0 DS_Close_Saveset: %s", h->szErrorText);
            }
        }
    }
    if (rc == 0 && h->pInfoFile) {
        AFH_fprintf(h->pInfoFile, "STOP_TIME=%s\n", g_stop_time);
        if (AFH_fflush(h->pInfoFile) != 0) {
            rc = errno ? errno : EIO;
            set_errno_error(h, rc);
        }
    }
    // rename replaces an existing saveset of the same name in one step within the same file
    // system.
    if (rc == 0 && rename(h->szTempDataPath, h->szDataFilePath) != 0) {
        rc = errno;
        set_errno_error(h, rc);
        LogPrintf("%l0 DS_Close_Saveset: rename %s returned error: %s", h->szTempDataPath, h->szErrorText);
    }
    if (rc == 0) {
        // Cleared at once so that a later discard does not act on a name that no longer exists.
        h->szTempDataPath[0] = '\0';
        // The info file follows its data; the trailer completes it in place.
        if (h->pInfoFile && rename(h->szTempInfoPath, h->szInfoFilePath) == 0) h->szTempInfoPath[0] = '\0';
    }
    if (rc != 0) {
        discard_path_write(h);
        return rc;
    }
    // The directory sync makes the renames durable, and the lock is released only after it, so
    // another writer cannot start before the new file is in place.
    sync_dir_of(h->szDataFilePath);
    release_name_lock(h);
    return 0;
}

}  // namespace

// Ends a saveset according to its store kind. Path writes are committed by close_path_write, path
// reads stay open for reuse, dedup sessions are finished with the closing tags, and Catalyst
// writes are closed and their job status checked. It returns 0, an errno value or 5 for path
// stores, the dedup client's code, or a Catalyst code or -1000.
int DS_Close_Saveset(SavesetHandle* h) {
    LogPrintf("DS_Close_Saveset: Start.");
    char human[64];
    LogPrintf("%l3 DS_Close_Saveset: Closing saveset data file [%s] - processed data %llu (%s)", h->szDataFilePath,
              static_cast<unsigned long long>(h->ullBytesProcessed),
              szHumanReadable(static_cast<double>(h->ullBytesProcessed), human, sizeof human));
    int rc = 0;
    int k = kind();
    // Stop time is set only for writes, and before the closing tags are built from it.
    if (h->iOpenMode == 1) now_text(g_stop_time, sizeof g_stop_time);
    if (k == DS_KIND_PATH && h->pDataFile) {
        // The read stream stays open, and g_read_name lets the next DS_Open_Saveset of the same
        // name reuse it. An open of anything else closes it.
        if (h->iOpenMode == 0) {
            LogPrintf("DS_Close_Saveset: File [%s] - bytes read data %llu (%s)", h->szDataFilePath,
                      static_cast<unsigned long long>(h->ullBytesProcessed), human);
            LogPrintf("%l3 DS_Close_Saveset: Saveset data file not closed - kept open for reuse.");
        } else {
            rc = close_path_write(h);
        }
    }
    char tags[kTagsSize];
    tags_text(h, tags, true);
    if (k == DS_KIND_DEDUP) {
        // A write is closed first and then finished with the closing tags; a read is only
        // finished, without tags. An error from the close takes precedence over one from fini.
        int rc1 = h->iOpenMode == 1 ? vuza_quillon_close_write() : 0;
        int64_t written = 0, deduped = 0;
        int rc2 = vuza_quillon_fini(&written, &deduped, h->iOpenMode == 1 ? tags : nullptr);
        // BytesWritten counts written and deduplicated bytes together.
        h->BytesWritten = written + deduped;
        h->DedupedBytesWritten = deduped;
        LogPrintf("vuza_quillon_fini() returned BytesWritten/DedupedBytesWritten %lld/%lld",
                  static_cast<long long>(h->BytesWritten), static_cast<long long>(h->DedupedBytesWritten));
        rc = rc1 ? rc1 : rc2;
        if (rc) dedup_error(h);
    } else if (k == DS_KIND_CATALYST && h->iOpenMode == 1 && h->ctl.data.handle) {
        const char* description = "redude_saveset done";
        LogPrintf("SO_CloseObject [%d]", static_cast<int>(h->ctl.data.job_id));
        uint64_t job = h->ctl.data.job_id;
        int r = Ctl_CloseObject(&h->ctl.data);
        if (r != 0) {
            set_error(h, "Error: Ctl_CloseObject failed, error: %s.", Ctl_ErrorText(r));
            rc = r;
        } else {
            LogPrintf("SO_CloseObject: Tags: '%s'", tags);
            std::string object = h->szDataFilePath;
            r = Ctl_ModifyObjectMeta(&h->ctl, h->ctl.store_name, object.c_str(), tags, true, description,
                                     strlen(description) + 1);
            if (r != 0) set_error(h, "Error: Ctl_ModifyObjectMeta failed, error: %s.", Ctl_ErrorText(r));
            int32_t status = -1;
            r = Ctl_ListDataJobsFromStore(&h->ctl, h->ctl.store_name, job, nullptr, &status);
            if (r != 0 || status != OSCLT_JOB_COMPLETED) {
                LogPrintf("Ctl_ListDataJobsFromStore for job %llu returned [%s]", static_cast<unsigned long long>(job),
                          Ctl_JobStatusText(status));
                set_error(h, "%s", Ctl_JobStatusText(status));
                rc = -1000;
            } else {
                // On success the byte counts come from the data session, not from
                // ullBytesProcessed.
                h->BytesWritten = h->ctl.data.bytes_written;
                h->DedupedBytesWritten = h->ctl.data.deduped_bytes_written;
                LogPrintf("Ctl_ListDataJobsFromStore for job %llu returned BytesWritten/DedupedBytesWritten %lld/%lld",
                          static_cast<unsigned long long>(job), static_cast<long long>(h->BytesWritten),
                          static_cast<long long>(h->DedupedBytesWritten));
            }
        }
    } else if (k == DS_KIND_CATALYST && h->ctl.data.handle) {
        Ctl_CloseObject(&h->ctl.data);  // a read session holds a data session slot
    } else if (k == DS_KIND_DEDUP2) {
        return dedup2_fail(h, "DS_Close_Saveset");
    }
    LogPrintf(rc == 0 ? "DS_Close_Saveset: Successful." : "DS_Close_Saveset: Error while closing");
    return rc;
}

// Always returns 0. A path write loses its temporary files and lock, while a path read stream
// stays open. Catalyst aborts a write and closes a read.
int DS_Abort_Saveset(SavesetHandle* h) {
    LogPrintf("%l2 DS_Abort_Saveset: saveset [%s] not completed, the earlier one stays", h->szSavesetName);
    switch (kind()) {
        case DS_KIND_PATH:
            if (h->iWriterLock >= 0 || h->pInfoFile) discard_path_write(h);
            break;
        case DS_KIND_DEDUP: {
            // Dropping the connection discards the server's open session.
            DedupClientStruct* s = vuza_quillon_struct();
            try {
                // Any exception from closing the transport is swallowed, so the client and
                // transport are reset and the state returns to Idle in every case.
                if (s->transport) s->transport->close();
            } catch (...) {
            }
            s->client.reset();
            s->transport.reset();
            s->state = DedupState::Idle;
            break;
        }
        case DS_KIND_CATALYST:
            if (h->ctl.data.handle) {
                if (h->iOpenMode == 1)
                    Ctl_AbortObject(&h->ctl.data);
                else
                    Ctl_CloseObject(&h->ctl.data);
            }
            break;
        default:
            break;
    }
    return 0;
}

// For a path write with an info file this must follow DS_Close_Saveset: the close renamed the
// still-open info file to its final name, and this call appends SAVESET_SIZE, closes it, and syncs
// it. Without an open info file it succeeds for other kinds or for savesets without info files.
int DS_Write_Saveset_Trailer(SavesetHandle* h) {
    LogPrintf("DS_Write_Saveset_Trailer: Start.");
    if (!h->pInfoFile) {
        if (!h->iInfoFile || kind() != DS_KIND_PATH) {
            LogPrintf("DS_Write_Saveset_Trailer: Finish.");
            return 0;
        }
        LogPrintf("%l1 DS_Write_Saveset_Trailer: Info file not opened, exit.");
        set_error(h, "Saveset info file is not opened");
        return -1;
    }
    LogPrintf("%l3 DS_Write_Saveset_Trailer: Writing appropriate values to info file.");
    AFH_fprintf(h->pInfoFile, "%s=%lld\n", "SAVESET_SIZE", static_cast<long long>(h->ullBytesProcessed));
    LogPrintf("DS_Write_Saveset_Trailer: Closing info file and exiting.");
    int rc = AFH_fclose(h->pInfoFile);
    h->pInfoFile = nullptr;
    // The file is synced by its final name because it was renamed while open. A failure with errno
    // 0 is reported as EIO.
    if (rc != 0 || sync_file(h->szInfoFilePath) != 0) {
        set_errno_error(h, errno ? errno : EIO);
        return -1;
    }
    // The directory is synced last, so the rename of the info file done at close is durable as
    // well.
    sync_dir_of(h->szInfoFilePath);
    LogPrintf("DS_Write_Saveset_Trailer: Finish.");
    return 0;
}
