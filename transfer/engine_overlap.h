// The fast paths of the engine loops, used by vuza_receive_loop and
// vuza_send_loop only: a receive that overlaps with a writer thread, and a
// file send through sendfile. Results as those loops.
#pragma once
#include <cstddef>

#include "common/vuza_table.h"
#include "transfer/engine.h"

// vuza_receive_loop for whole blocks into a sink that writes_apart().
int vuza_receive_overlapped(VUZA_THREAD_INFO* transfer, const VuzaPeer& peer, VuzaSink* sink, size_t block,
                            const char* function, char* errbuf, size_t errbuf_size);

// vuza_send_loop for a source with a file_fd() and a socket peer.
int vuza_send_file(VUZA_THREAD_INFO* transfer, const VuzaPeer& peer, int file_fd, int64_t size, size_t block,
                   const char* function, char* errbuf, size_t errbuf_size);
