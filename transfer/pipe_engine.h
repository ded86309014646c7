// The named-pipe engines: a local program hands its data to the service (or
// takes it) through a named pipe instead of a file. A named pipe is a FIFO
// in the pipe directory, key PipeDir of [VUZA_Server] in the service ini
// file; a pipe name is a plain name in it. FIFOs are created with owner and
// group access only.
//
// STOR creates the pipe and writes what arrives on the data connection into
// it for the local reader; RETR opens a pipe the local writer created and
// sends what it writes. Results as for the file-system engines: 0, -1 with
// errbuf, -2 for a name that is not allowed, VUZA_XFER_ABORTED after ABOR.
// One transfer per pipe name at a time: another gets "pipe <name> is in
// use". Every wait (for the pipe, for the other side, for data) watches the
// control connection, so a client that goes away or sends ABOR ends it even
// without a time-out. Both keep bytes_moved and
// adler32 of the record current and log the checksum on every exit.
#pragma once
#include <cstddef>

#include "common/vuza_table.h"

// Polling interval of RETR while the pipe does not exist (wait
// "pipe_open_retry"); every attempt counts this much against the time-out.
constexpr long VUZA_PIPE_OPEN_RETRY_MS = 500;
// Polling interval of STOR while no reader has opened the pipe (wait
// "pipe_connect_poll").
constexpr long VUZA_PIPE_CONNECT_POLL_MS = 50;
// The time-out of both engines runs through the wait "pipe_timeout"
// (timeout_seconds x 1000 ms).

// Full path of the pipe `name` ("<PipeDir>/<name>") into out. 0, or -2 when
// the name is not a plain name (empty, '/', '\\', ':', "." or ".."), or -1
// when PipeDir is not set or the path does not fit; errbuf holds the reason.
int vuza_pipe_path(const char* name, char* out, size_t size, char* errbuf, size_t errbuf_size);

// Opens the pipe `pipe_name`, polling every 500 ms until it exists and its
// writer has opened it, at most timeout_seconds (0: without limit; else
// "Pipe connection timeout"), and sends what the writer writes until it
// closes, with a 150 reply "FILE: <name>" first. A writer that dies and one
// that finishes both just close the pipe and cannot be told apart here: the
// transfer ends with what was read, and the log keeps the byte count.
int vuza_pipe_retr(VUZA_THREAD_INFO* rec, const char* pipe_name, int timeout_seconds, char* errbuf, size_t errbuf_size);

// Creates the pipe `pipe_name` (an existing FIFO of that name is left over
// from an ended transfer and is removed first), waits for the local reader at most timeout_seconds (0: without limit;
// else "Pipe connection timeout"), sends the 150 reply and writes what
// arrives until the client closes the data connection. A reader that
// goes away fails the transfer with the system text; a reset of the data
// connection fails it too. The pipe is removed at the end.
int vuza_pipe_stor(VUZA_THREAD_INFO* rec, const char* pipe_name, int timeout_seconds, char* errbuf, size_t errbuf_size);

// Writes size x count bytes of buffer to the descriptor, all of them unless
// it fails. Returns the bytes written; 0 for an invalid handle (below 0).
int fWritePipe(const void* buffer, size_t size, size_t count, int handle);

// Reads until size x count bytes are in buffer, the writer closed or a read
// fails. Returns the bytes read; 0 for an invalid handle.
int fReadPipe(void* buffer, size_t size, size_t count, int handle);

// The pipe operation of the media-server paths; one pipe per process.
//   rw 'r': this process reads, 'w': it writes. The name "-" stands for
//   standard input ('r') or standard output ('w') instead of a pipe.
//   phase 'o': create the pipe and wait until the other side opens it; 0.
//   phase 'i', 'r': read until `length` bytes are in buffer or the writer
//              closed; returns the bytes in buffer.
//   phase 'i', 'w': write `length` bytes of buffer; returns the bytes written.
//   phase 'c': close and remove the pipe; 0.
// -1 for an invalid rw or phase, a name that is not plain, or a failure.
int funcPipe(char rw, char phase, const char* name, char* buffer, int length);
