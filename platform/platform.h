// The only interface that knows the system runs on Linux. Everything above it
// speaks in the terms of the original design: registry keys, event-log
// entries, named shared-memory segments, Windows Sockets error numbers.
//
// This layer sits below common/, so it uses no other library of the tree.
// Every function that writes text into a caller's buffer terminates it and
// cuts it to the given size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------- registry
// A file-backed registry below a root directory: a key is a directory, a
// value is a regular file in it, written by atomic rename (temporary file,
// fsync, rename), so a reader sees the old or the new value, never a mix.
// Key paths use '\\' (or '/') between components and are relative to
// HKEY_LOCAL_MACHINE; empty components are skipped, "." and ".." are refused.
// Key and value names compare case-insensitively (ASCII); a new key or value
// keeps the case it was created with. The default value of a key has the
// empty name. The root is $KL_REGISTRY_ROOT, or <exe dir>/../var/registry
// when that is not set; it is created on the first write.
//
// On disk a value name is stored with '%' as "%25", '/' as "%2F" and a
// leading '.' as "%2E"; the default value is the file ".default". Files and
// directories whose names begin with '.' are otherwise internal (temporary
// files, keys being deleted) and are never listed.

// Directory of the registry root (no trailing '/'), into out.
void plat_reg_root(char* out, size_t size);

// 1 and the value as text (up to its first NUL, terminated, cut to size) when
// present; 0 when the key or the value is missing or unreadable (out = "").
int plat_reg_get(const char* key, const char* value_name, char* out, size_t size);

// Raw bytes of a value: 1 with up to `size` bytes copied and *len = the full
// stored length (which may exceed size); 0 when missing.
int plat_reg_read(const char* key, const char* value_name, void* out, size_t size, size_t* len);

// Sets a value to `len` bytes of `data`. The key and its parents are created
// when `create_key` is true; otherwise a missing key fails with ENOENT.
// 1 on success, 0 on failure (errno kept).
int plat_reg_set(const char* key, const char* value_name, const void* data, size_t len, bool create_key);

// Removes one value of a key. 1 when it was removed, 0 when missing or on
// failure (errno kept).
int plat_reg_delete_value(const char* key, const char* value_name);

// 1 when the key exists, 0 otherwise.
int plat_reg_key_exists(const char* key);

// Creates the key and its parents (an existing key is fine). 1 on success,
// 0 on failure (errno kept).
int plat_reg_create_key(const char* key);

// Deletes a key with its values and subkeys. The key first disappears in one
// rename, so readers never see it half deleted. The root cannot be deleted.
// 1 on success, 0 when missing or on failure (errno kept).
int plat_reg_delete_key(const char* key);

// Name of the index-th subkey of `key` (0-based, in case-insensitive name
// order, so the index of the following keys drops by one after a deletion)
// into out; 1 when there is one, 0 when the index is past the end or the key
// is missing.
int plat_reg_enum_subkey(const char* key, int index, char* out, size_t size);

// Last-write time of a key: the modification time of its directory, which
// changes when a value or subkey is added, replaced or removed. 1 with *out
// set, 0 when the key is missing.
int plat_reg_key_time(const char* key, time_t* out);

// --------------------------------------------------------------- event log
// One event of the application event log: syslog(3) under the source name,
// and, when a file is named by $KL_EVENT_LOG_FILE or else by the registry
// value "EventLogFile" of "SOFTWARE\\Rezudori\\redude", one line appended to
// it in a single write:
//   "YYYY-MM-DD HH:MM:SS <source> <LEVEL> <event id> <text>\n"
// with LEVEL "INFORMATION" (level 0), "WARNING" (1) or "ERROR" (2, 3 and any
// other level), the event id in decimal, and the text cut to 511 bytes with
// line breaks turned into blanks. Failures are silent: the event log never
// stops the caller.
void plat_event_report(const char* source, int level, uint32_t event_id, const char* text);

// ----------------------------------------------------------- shared memory
// Owner of one mapped POSIX shared-memory segment. Move-only: the mapping and
// the descriptor are released when the owner goes away (or by plat_shm_close).
struct PlatShm {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;

    PlatShm() = default;
    PlatShm(const PlatShm&) = delete;
    PlatShm& operator=(const PlatShm&) = delete;
    PlatShm(PlatShm&& o) noexcept;
    PlatShm& operator=(PlatShm&& o) noexcept;
    ~PlatShm();
};

// Creates a new owner-only (0600) segment "/<name>" (a leading '/' in name is
// accepted) of `size` bytes, zero-filled, and maps it for reading and
// writing. Fails (0, errno EEXIST) when it exists already; on any failure
// nothing is left behind. `name` must be a plain name: no further '/', at
// most 250 characters (errno EINVAL otherwise).
int plat_shm_create(const char* name, size_t size, PlatShm* out);

// Opens an existing segment and maps `size` bytes for reading and writing.
// 0 on failure; *stage (may be null) is 1 when opening failed, 2 when mapping
// failed, including a segment smaller than `size` (errno EINVAL), which would
// otherwise fault on access.
int plat_shm_open(const char* name, size_t size, PlatShm* out, int* stage);

// Unmaps and closes; 1 on success. Safe on an owner that holds nothing.
int plat_shm_close(PlatShm* shm);

// Removes the segment name; mappings stay valid until closed. 1 on success.
int plat_shm_unlink(const char* name);

// ------------------------------------------------- Windows Sockets numbers
// The Windows Sockets number (10000 and up) of an errno of a socket call;
// errno values without such a number are returned unchanged. EAGAIN and
// EWOULDBLOCK map to 10035; a caller that means a receive time-out uses 10060.
int plat_wsa_from_errno(int err);

// Text of a Windows Sockets number ("Connection reset by peer." for 10054),
// "Unknown error code." when unknown. Static storage.
const char* plat_wsa_text(int code);

// ------------------------------------------------------------ system facts
// Operating-system description for the log banner ("Linux 6.1.0 #1 SMP ...
// x86_64" from uname), computed once; static storage.
const char* plat_os_info();

// Directory of the running executable (from /proc/self/exe), without
// trailing '/'; "." when it cannot be read.
void plat_exe_dir(char* out, size_t size);
