// System helpers of the common runtime: running another program and waiting
// for it, how full a volume is, byte counts as short texts for log lines, and
// URL coding of texts that travel inside names and patterns.
#pragma once
#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ processes
// Programs are always started through the platform's one spawn entry with an
// argument vector, never through a shell: argv[0] is the program (searched in PATH when it holds no
// '/'), the vector ends with a null pointer. No argument is ever re-split or
// interpreted, so texts from clients cannot add options or commands.

// Runs argv with the descriptors of this process inherited and waits for it
// without time limit. Returns the program's exit code; 128 + the signal
// number when a signal ended it; -1 when waiting failed; the negated errno
// when the program could not be started (-2 for a missing program, -22 for
// an empty or null vector).
int i_cm_exec(const char* const argv[]);

// Standard streams of the started program: a descriptor of this process to
// become its standard input, output or error, or -1 to pass the caller's own.
struct CmExecStdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Creation flag: start the program in a process group of its own, so that a
// signal to this worker's group does not reach it.
constexpr unsigned CM_EXEC_NEW_PROCESS_GROUP = 0x00000200;

// Like i_cm_exec, with the standard streams redirected as `stdio` says (null:
// all inherited), the creation flags above (other bits are ignored) and,
// when `inherit_handles` is false, every descriptor above 2 closed in the
// program. Same results as i_cm_exec.
int i_cm_exec_custom(const char* const argv[], const CmExecStdio* stdio, unsigned creation_flags, bool inherit_handles);

// ----------------------------------------------------------- disk usage
// Used share of the volume holding `path`, in whole per cent (used bytes
// divided by a hundredth of the volume, both truncating). *free_bytes gets
// the bytes this process may still write there, *used_bytes the rest of the
// volume; both are 0 on failure. Results: -1 when the volume cannot be
// queried or holds fewer than 100 bytes; the negated errno when the path does
// not exist (tested without one trailing '/' or '\\' when longer than 3
// characters; "X:" is tested as "X:/"). Null outputs are allowed.
int i_GetDiskUsage(const char* path, int64_t* free_bytes, int64_t* used_bytes);

// i_GetDiskUsage without the existence test of the path.
int i_GetDiskUsageNoPosix(const char* path, int64_t* free_bytes, int64_t* used_bytes);

// ------------------------------------------------------------ size texts
// Writes `bytes` as a short text with decimal units ("   1.5 KB", "   999 B")
// into buf (cut to size, always terminated); returns buf. The unit is the
// largest whose size the value exceeds.
char* szHumanReadable(double bytes, char* buf, size_t size);

// The same with binary units (KiB, MiB, GiB, TiB, PiB).
char* szHumanReadable1024(double bytes, char* buf, size_t size);

// ------------------------------------------------------------ URL coding
// URL-encodes text (null counts as empty): letters, digits, "-_.~" and the
// characters of `safe` (null or empty: none) are kept; a blank becomes '+'
// unless mode is 1; every other byte becomes '%' and two lower-case hex
// digits. Returns a malloc'ed text the caller frees with free(), or null when
// memory is short.
char* cm_url_encode(const char* text, const char* safe, int mode);

// Decodes what cm_url_encode produced: "%xy" becomes the byte of the hex
// digits x and y (not validated); a '%' at the very end is dropped, a '%'
// with only one character after it is dropped and that character kept; '+'
// becomes a blank unless mode is 1. Null text counts as empty. Returns a
// malloc'ed text the caller frees with free(), or null when memory is short.
char* cm_url_decode(const char* text, int mode);
