// Logging and trace: one log file per process, written through LogPrintf,
// whose format may begin with a level prefix "%lD " (D a digit 0..9).
// Level prefixes are not printf conversions, so these functions carry no
// format attribute.
//
// All state is process-wide and guarded by one lock; every function may be
// called from any thread. Nothing here throws, and no failure stops the
// caller: problems are reported on standard error (and, for start-up
// failures, in the event log).
#pragma once
#include <cstddef>
#include <cstdint>

// Opens the log of this process: reads the log settings of the module's ini
// file (section "VUZA_Logging" for the server modules "vuza_ftp", "vuza_http",
// "vuza_main" and "passd", else "KMS_Logging"), creates
// <Log_Directory>/<module>_<pid>.log and writes the banner.
// 0 on success (also when already open), -1 file cannot be created or the
// registry root cannot be used, -2 "Log_Directory" missing; errbuf holds the
// reason.
int OpenLog(const char* module, bool verbose, char* errbuf, size_t errbuf_size);

// Writes "CloseLog:", closes the file and gives it its closing name
// (<module>[_com][_<action>]_<pid>[_<saveset>].log), or appends it to the
// first log of the same saveset family in the log directory. Nothing happens
// when no log is open. Later messages go to standard error.
void CloseLog();

// For the end of an aborted process whose main thread was stopped for good,
// perhaps inside a log call: true when the log lock can be had within
// wait_ms (it is released again), false when its holder keeps it.
bool LogLockFree(long wait_ms);
// CloseLog without the lock, when LogLockFree said its holder keeps it.
void CloseLogAbandoned();

// 1 written (or hidden as a repetition), 0 filtered out or no log open.
// Messages are cut to 5,119 characters. Without an open log the message goes
// to standard error behind "#### No Log File opened: ".
int LogPrintf(const char* format, ...);

// The older entry: a format "%lC " tests bit |C-'0'| of the level mask (any C
// below '0' counts as -1) and gets "Trace: ", "Error: ", "Warning: ", "Info: "
// or "Debug: "; any other format is written only when bit 3 is set. The text
// is cut to 9,216 bytes and handed to LogPrintf.
void trace(const char* format, ...);
// trace("%s", text).
void trace_ln(const char* text);

// Logs the change, then sets the level mask and its floor to `mask`, the
// detail mask to `details`, and switches verbose on when `verbose` (never off).
void EqualizeLogVars(int mask, int details, bool verbose);

// Command kind served ("retr", "stor", ...), at most 16 characters; part of
// the closing name.
void LogSetAction(const char* action);
// Saveset tag of the closing name: at most 254 characters of `name`, with
// '\\' turned into '/', runs of '/' collapsed, then '/' turned into '-'.
void LogSetSaveset(const char* name);
// Inserts "_com" into the closing name; never switched off.
void LogSetComMode();
bool LogIsComMode();

// Current log path (empty when none is open), for tests and the worker.
const char* LogGetPath();

// ------------------------------------------------------------- failures
// Who logs a failure: the function that detects it, once, at level 0. It
// fills the caller's error buffer with the text and returns -1 through
// cm_fail, which does all three. A caller that gets -1 passes the text on
// (a reply, the event log) and does not log it at level 0 again; it may add
// its own context at a higher level. Two kinds of function only fill the
// buffer and leave the logging to their caller, which is then the one that
// decides it is a failure: parsers and checks of client input (a refused
// argument is a reply, not a fault of the system), and the pure helpers of
// this library that answer 1 / 0. Their declarations say so.

// Sets errbuf to the formatted text (see cm_set_error), logs it at level 0
// as "<where>: <text>" (just the text when where is null or empty), and
// returns -1.
int cm_fail(char* errbuf, size_t errbuf_size, const char* where, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Error text "<text> (0x<code>,<code>)" into buf (a 512-byte internal buffer
// when buf is null): Windows Sockets texts for code >= 10000, "NO ERROR:" for
// 0, the system's text otherwise. Returns buf, or the fixed text
// "STP: Error Message too long." when size is too small for the text plus 14.
const char* GetErrorText(char* buf, size_t size, int code);

// One event-log entry of source "Vurezarud": level 0 information, 1 warning,
// 2 and 3 error (any other level is reported as an error after a "FATAL"
// line on standard error); text cut to 511 characters; category ignored.
void cm_syslog(int level, int category, uint32_t event_id, const char* text);

// Log bridge for library callbacks: kind -1 "%l5", 0 "%l4", 1 "%l0", 2 "%l1",
// any other kind no level. The text is never read as a format.
void cm_log_bridge(int kind, const char* text);

// ------------------------------------------------ pure helpers (also tests)

// Level mask of a "Log_Levels" value: "-1" off (-1); empty or one character
// n: bits 0..n; longer: bit 0 plus bit d for every digit d.
int32_t cm_log_parse_levels(const char* value);

// Saveset tag of `name` as LogSetSaveset stores it, into out (terminated,
// cut to size, never more than 254 characters).
void cm_log_saveset_tag(const char* name, char* out, size_t size);

// Closing name of a log path "<dir>/<module>_<pid>.<ext>":
// <dir>/<module>[_com][_<action>]_<pid>[_<saveset>].<ext>; tags that are
// empty or "NULL" are left out, the extension keeps at most 7 characters
// (with its '.'). A saveset tag too long for the file name (with a rotation
// number added) keeps its extensions but its stem is cut and followed by "~"
// and 8 hexadecimal digits of a hash of the whole stem, so every name fits
// into 255 characters and two long names stay apart.
// 1 on success, 0 when it does not fit into out (out = "").
int cm_log_closing_name(const char* log_path, bool com_mode, const char* action, const char* saveset, char* out,
                        size_t size);

// `name` with ".%05u" of n inserted before its last '.' (appended when it has
// none). 1 on success, 0 when it does not fit (out = "").
int cm_log_numbered_name(const char* name, unsigned n, char* out, size_t size);

// Family base of a saveset tag for appending at close: the tag without an
// extension of 1 to 4 characters (and a second such one), and 1. Empty and
// 0 (no append: the log keeps a name of its own) when the tag has no
// extension, the extension is "data" or longer than 4 characters, the base
// is empty, or it does not fit into out.
int cm_log_family_base(const char* saveset_tag, char* out, size_t size);

// The family's stem as it appears in the closing names of this log path,
// com mode and action (the family base, shortened as cm_log_closing_name
// shortens it). 0 (out = "") when the log has no family: no action, or no
// family base.
int cm_log_family_key(const char* log_path, bool com_mode, const char* action, const char* saveset, char* out,
                      size_t size);

// 1 when file_name is a closing name of the family: prefix
// ("<module>[_com]_<action>_"), a process id, "_", a tag whose stem (the
// family rule) is exactly key and which has an extension, then ext (the
// log's extension, ".log"). 0 otherwise.
int cm_log_family_member(const char* file_name, const char* prefix, const char* key, const char* ext);

// Test only: closes an open log without renaming it and puts every setting
// back to its initial value, as in a fresh process.
void LogResetForTest();
