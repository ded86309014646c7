// The only interface that knows the system runs on Linux. Everything above it
// speaks in the terms of the original design: registry keys, event-log
// entries, named shared-memory segments, Windows Sockets error numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------- registry
// A file-backed registry below a root directory: a key is a directory, a
// value is a file written by atomic rename, the default value of a key has
// the empty name. Key paths use '\\' (or '/') between components and are
// relative to HKEY_LOCAL_MACHINE. Key and value names compare
// case-insensitively. The root is $KL_REGISTRY_ROOT, or <install>/var/registry
// when that is not set.

// Directory of the registry root (no trailing '/'), into out.
void plat_reg_root(char* out, size_t size);
// 1 and the value (terminated, cut to size) when present; 0 when the key or
// the value is missing.
int plat_reg_get(const char* key, const char* value_name, char* out, size_t size);
// Sets a value, creating the key and its parents when `create_key` is true.
// 1 on success, 0 on failure (errno kept).
int plat_reg_set(const char* key, const char* value_name, const void* data, size_t len, bool create_key);
int plat_reg_key_exists(const char* key);
int plat_reg_create_key(const char* key);
// Deletes a key with its values (and subkeys). 1 on success.
int plat_reg_delete_key(const char* key);
// Name of the index-th subkey (in a stable order) into out; 0 when none.
int plat_reg_enum_subkey(const char* key, int index, char* out, size_t size);
// Last-write time of a key: the modification time of its directory.
int plat_reg_key_time(const char* key, time_t* out);

// --------------------------------------------------------------- event log
// One event of the application event log: syslog(3) under the source name,
// and, when set, one line appended to the file named by $KL_EVENT_LOG_FILE or
// the registry value "EventLogFile" of "SOFTWARE\\Rezudori\\redude".
// level: 0 information, 1 warning, 2 and 3 error.
void plat_event_report(const char* source, int level, uint32_t event_id, const char* text);

// ----------------------------------------------------------- shared memory
struct PlatShm {
    int fd = -1;
    void* view = nullptr;
    size_t size = 0;
};
// Creates a new owner-only segment "/<name>" of `size` bytes and maps it.
// Fails (0, errno EEXIST) when it exists already.
int plat_shm_create(const char* name, size_t size, PlatShm* out);
// Opens an existing segment and maps `size` bytes for reading and writing.
// 0 on failure; *stage is 1 when opening failed, 2 when mapping failed.
int plat_shm_open(const char* name, size_t size, PlatShm* out, int* stage);
// Unmaps and closes; 1 on success.
int plat_shm_close(PlatShm* shm);
int plat_shm_unlink(const char* name);

// ------------------------------------------------- Windows Sockets numbers
// The Windows Sockets number (10000 and up) of an errno of a socket call;
// errno values without such a number are returned unchanged.
int plat_wsa_from_errno(int err);
// Text of a Windows Sockets number, "Unknown error code." when unknown.
const char* plat_wsa_text(int code);

// ------------------------------------------------------------ system facts
// Operating-system description for the log banner, computed once.
const char* plat_os_info();
// Directory of the running executable, without trailing '/'.
void plat_exe_dir(char* out, size_t size);
