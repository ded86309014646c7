// The file-system engines: STOR writes what arrives on the data connection
// into a file of the current directory (or discards it for the target
// "NULL"), RETR sends a file of the current directory. Both keep the bytes
// moved and the running Adler-32 of the transfer in the connection record,
// where the status commands read them, and log the checksum on every exit.
//
// Results: 0 success; -1 failure with the reason in errbuf; -2 a name that
// is not allowed (errbuf holds the reason, the caller answers with its own
// "not allowed" reply); VUZA_XFER_ABORTED when the client sent ABOR. The caller has authorized the transfer, opened the
// data connection and changed into the directory; it closes the data
// connection and replies afterwards.
//
// Names never leave the current directory: ".." components, absolute
// names, ':' and symbolic links that lead out of it are refused.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/vuza_table.h"
#include "transfer/engine.h"

// Size of the error-text buffer the callers hand to the engines.
constexpr size_t VUZA_ERRBUF_SIZE = 4096;

// Buffer size of the target "NULL" when its field is empty, and the most a
// client may ask for (KiB); the socket size is only reported.
constexpr long VUZA_NULL_DEFAULT_KIB = 64;
constexpr long VUZA_NULL_MAX_KIB = 65536;

// Reason texts of refused names (the caller's 553 replies carry them).
constexpr const char* VUZA_STOR_NOT_ALLOWED = "KMS user is not allowed to save on this directory";
constexpr const char* VUZA_RETR_NOT_ALLOWED = "KMS user is not allowed to restore from this directory";

// True when a client-given name may be used below the current directory:
// false when it is empty, holds a NUL byte or ':', begins with '/' or '\\'
// or with "./", or has a ".." component ('\\' counts as '/').
bool KmsPathAllowed(std::string_view path);

// Sends `path` of the current directory to the data connection (or, with a
// data_socket of -1, to the peer pipe stream), one block at a time. The 150
// reply "FILE: <path>" goes to the control connection first. Refused when
// the name is not a regular file, or while another session writes it
// ("Saveset <name> is being written by another session"). Sets
// rec->bytes_moved and rec->adler32 as it goes and logs
// "vuza_fs_retr: adler32:<value>" on every exit. A file reached through a
// symbolic link that leads out of the directory fails with the "outside the
// WORK directory" text.
int vuza_fs_retr(VUZA_THREAD_INFO* rec, const char* path, char* errbuf, size_t errbuf_size);

// Receives into `target` of the current directory until the client closes
// the data connection, or discards the data for a target beginning with
// "NULL" ("NULL[:buffer KiB[:socket KiB]]"). One STOR per name at a time:
// a second gets "Saveset <name> is being written by another session". The
// data goes through a VuzaFileSink, so `target` is replaced only by a
// complete saveset, flushed to disk first with SYNC_ON_CLOSE; a failed,
// reset, timed-out or aborted STOR leaves a previous saveset as it was. A
// name that is a symbolic link gives -2, any other non-regular file -1.
// Before a file transfer the free space of the work volume ([Pathes]
// gv_rw_work of the system ini file) must exceed rec->min_free; it is
// counted down while writing and queried again when used up ("Disk space
// too low"). More than rec->max_object_size bytes (when not negative)
// fail the transfer. Keeps bytes_moved and
// adler32 of the record current; logs "vuza_fs_stor: adler32:<value>" on
// every exit.
int vuza_fs_stor(VUZA_THREAD_INFO* rec, const char* target, char* errbuf, size_t errbuf_size);
