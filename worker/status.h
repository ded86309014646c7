// Status of the whole service and the administrative SITE commands: any
// worker reads and acts on every slot of the shared connection table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/vuza_table.h"

// Size of the SYST reply; a status that does not fit is refused.
constexpr size_t VUZA_SYST_SIZE = 16384;

// Maps segment k (1 .. VUZA_MAX_SEGMENTS-1) of the table and returns its view,
// or null when it cannot be opened or mapped. The default opens the shared
// memory of the configured name and keeps it mapped until the process ends.
using VuzaSegmentMapper = void* (*)(int k);
// Replaces the mapper (tests); null restores the default.
void vuza_set_segment_mapper(VuzaSegmentMapper mapper);

// Visits slots 0 .. slot_count-1 of the table whose service block is hdr
// (segment 0), mapping missing segments on the way; a segment that cannot be
// mapped, or lies beyond segment_count, ends the walk. `log_fmt` (with one
// %d, the slot) is logged for every slot. fn returns false to stop.
void vuza_table_walk(VUZA_SHARED_HEADER* hdr, const char* log_fmt,
                     const std::function<bool(int slot, VUZA_THREAD_INFO* rec)>& fn);

// The status line of one active slot, numbered `number`: with the line end
// of SYST when syst_form, without one for the kill patterns. Fields of the
// record are read within their sizes (another process may be changing them).
void vuza_status_line(const VUZA_THREAD_INFO* rec, int number, bool syst_form, char* out, size_t out_size);

// The 211 status of the service into reply (VUZA_SYST_SIZE bytes). 0, or -1
// when the text does not fit (reply then holds what fitted).
int get_syst(VUZA_SHARED_HEADER* hdr, char* reply, size_t reply_size);

// Aborts the worker whose process id is pid_text (action 2, 60 s reply wait)
// and marks its slot "EXIT". result receives "KILL" on success, else
// "Process ID not found." / "Cannot terminate current thread." (or "KILL"
// for a missing or zero id, which is only logged). 0 or -1.
int vuza_kill_thread(VUZA_SHARED_HEADER* hdr, const char* pid_text, char* result, size_t result_size);

// Aborts every worker but this one whose kill-form status line matches the
// PCRE2 pattern (searched anywhere, bounded by a match limit). 0 when at least
// one was signalled (result empty); -1 with "Process ID not found." when
// none, or with an empty result when the pattern does not compile.
int vuza_kill_thread_regex(VUZA_SHARED_HEADER* hdr, const char* pattern, char* result, size_t result_size);

// The 213 inquiry of the media server's drive: one option ("OP_COUNT",
// "STATUS", "AMOUNT", "THROUGHPUT", prefix match; others get the invalid-
// option line) or, when option is null, all four (also written to the
// "Inquire_Log" file when set). Returns 0.
int vuza_kms_inquire(const char* option, char* reply, size_t reply_size);

// Name of a drive state code ("IDLE" .. "EXCLUSIVE_BUSY"), or null.
const char* vuza_drive_state_name(int code);

// One line per active session with its transfer figures (bytes, elapsed
// time, rate over the last 5 seconds, shares of time waiting on the network
// and on storage), framed by 200 lines. 0, or -1 when it does not fit.
int vuza_site_progress(VUZA_SHARED_HEADER* hdr, char* reply, size_t reply_size);
