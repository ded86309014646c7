// The transfer layer: the data connection and the engines that move savesets
// over it. What every function of this folder keeps to:
//
// - Results: 0 success, -1 failure (some engines add VUZA_XFER_* codes, said
//   on their declarations); a socket or -1 (KL_INVALID_SOCKET) for the
//   functions that make a data connection.
// - The error text travels in (errbuf, errbuf_size), always the last two
//   parameters; it is the text the caller puts into its reply.
// - Who logs a failure: the function that detects it, once, at level 0,
//   through cm_fail (common/log.h). A caller that gets -1 does not log it at
//   level 0 again. Parsers and checks of client input (PORT, EPRT, names)
//   only fill errbuf: the caller's reply line logs the refusal.
//   In the engines the watched reads and writes, the sinks and the sources
//   log what they detect (vuza_fail_sys, vuza_fail_socket); the send and
//   receive loops add the byte count at level 1.
// - The connection record (VUZA_THREAD_INFO) is called `rec`.
// - Every wait has a limit read through cm_wait_ms (common/timing.h) and is
//   watched: a client that sends ABOR or vanishes ends it.
// - Descriptors are held by PlatFd (platform/platform.h) until handed over.
#pragma once
#include "transfer/dataconn.h"
#include "transfer/events.h"
#include "transfer/fs_engine.h"
#include "transfer/pipe_engine.h"
