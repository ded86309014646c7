// AFH: the abstract file handle, one interface over a local file or a dedup
// object, used for the saveset info file. A process-wide mode decides what
// AFH_fopen opens: files (0) or dedup objects (1) on a given host and port.
// Every message goes to the dedup connector's log sink at level -1.
#pragma once
#include <cstdio>

enum class AfhMode : int { Files = 0, DedupObjects = 1 };

struct AFH;

// Switches the mode; host (at most 127 characters) and port are used for
// dedup objects.
void AFH_SetMode(AfhMode mode, const char* host, int port);
AfhMode AFH_GetMode();

// Files: fopen(path, mode). Dedup objects: the object named by the path's
// last component ('\\' or '/'), opened for writing without overwrite; only
// mode "w" is accepted. Null on failure.
AFH* AFH_fopen(const char* path, const char* mode);

// Formatted write: to the stream, or formatted into the handle's 132,096-byte
// buffer (at most 132,095 characters) and chunked into the object.
// Returns the characters written, or -1.
int AFH_fprintf(AFH* h, const char* format, ...) __attribute__((format(printf, 2, 3)));

// fflush of the stream, or the connector's batch exchange. 0 or -1.
int AFH_fflush(AFH* h);

// Closes and frees the handle: fclose, or flush then finish of the write
// session. The first nonzero result of the two is returned.
int AFH_fclose(AFH* h);
