// Every wait of this program (retry sleeps, polling intervals, time-outs) reads
// its duration here, so that tests can shorten it without touching the rules.
#pragma once

// Returns the duration in milliseconds to use for the wait called `name`
// (a short lower-case identifier such as "connect_retry"), whose production
// value is `production_ms`.
//   KL_WAIT_<NAME>_MS (NAME in upper case) replaces the value outright;
//   otherwise KL_WAIT_SCALE (a percentage, default 100) scales it.
long cm_wait_ms(const char* name, long production_ms);

// Sleeps for cm_wait_ms(name, production_ms).
void cm_wait(const char* name, long production_ms);
