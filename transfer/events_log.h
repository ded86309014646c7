// Internal to the abort signalling: both sides log every step at level 6.
#pragma once

void events_log6(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
