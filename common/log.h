// Logging and trace: one log file per process, written through LogPrintf,
// whose format may begin with a level prefix "%lD " (D a digit 0..9).
// Level prefixes are not printf conversions, so these functions carry no
// format attribute.
#pragma once
#include <cstddef>
#include <cstdint>

// 0 on success (also when already open), -1 file cannot be created,
// -2 "Log_Directory" missing; errbuf holds the reason.
int OpenLog(const char* module, bool verbose, char* errbuf, size_t errbuf_size);
void CloseLog();
// 1 written (or hidden as a repetition), 0 filtered out or no log open.
int LogPrintf(const char* format, ...);
void trace(const char* format, ...);
void trace_ln(const char* text);
void EqualizeLogVars(int mask, int details, bool verbose);
void LogSetAction(const char* action);
void LogSetSaveset(const char* name);
void LogSetComMode();
bool LogIsComMode();
// Current log path (empty when none is open), for tests and the worker.
const char* LogGetPath();
const char* GetErrorText(char* buf, size_t size, int code);
// level 0 information, 1 warning, 2 and 3 error; category ignored.
void cm_syslog(int level, int category, uint32_t event_id, const char* text);
// Log bridge for library callbacks: kind -1 "%l5", 0 "%l4", 1 "%l0", 2 "%l1".
void cm_log_bridge(int kind, const char* text);
