// Parts of the engine loops, used by vuza_receive_loop and vuza_send_loop
// only: one block filled from the peer, and the fast paths (a receive that
// overlaps with a writer thread, a file send through sendfile).
#pragma once
#include <cstddef>

#include "common/vuza_table.h"
#include "transfer/engine.h"

// Receives into buf until len bytes are in (whole) or after the first
// receive (not whole), continuing rec->adler32 over what arrived and
// logging each receive. 0 with *filled and *end (the orderly end of data
// came); else as vuza_read_watched, with *filled what arrived before.
// stop_when_idle: a block that has some bytes is also complete when the peer
// has nothing more at the moment, so a slow client's data is written (and
// counted in bytes_moved) as it comes rather than when a block is full.
int vuza_fill_block(VUZA_THREAD_INFO* rec, const VuzaWatch& watch, const VuzaPeer& peer, char* buf, size_t len,
                    bool whole, size_t* filled, bool* end, char* errbuf, size_t errbuf_size,
                    bool stop_when_idle = false);

// vuza_receive_loop for whole blocks into a sink that writes_apart().
int vuza_receive_overlapped(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, VuzaSink* sink, size_t block,
                            const char* function, char* errbuf, size_t errbuf_size);

// vuza_send_loop for a source with a file_fd() and a socket peer: a thread
// checksums the file up to a few MiB ahead of the send, and what it has
// checksummed is sent by blocking sendfile calls under a short send time-out
// (the wait "send_slice"), with the control connection watched between them.
int vuza_send_file(VUZA_THREAD_INFO* rec, const VuzaPeer& peer, int file_fd, int64_t size, const char* function,
                   char* errbuf, size_t errbuf_size);
