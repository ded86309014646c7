// The backup-stream analysers: cpio, MTF and SIDF, and their shared
// interface to the media path. What every analyser of this folder keeps to:
//
// - It is a resumable state machine: it is fed the stream in blocks of any
//   size, and its carry buffer is its only memory of the block before, so a
//   record split across blocks is read the same as a whole one.
// - Every length and offset read from the stream is checked against what is
//   left before it is used; a stream that lies ends with an error result,
//   never a read outside the block.
// - It does no per-byte allocation and no system call of its own; output
//   goes through analyser_io.h.
#pragma once
#include "analysers/analyser_io.h"
#include "analysers/cpio.h"
#include "analysers/mtf.h"
#include "analysers/sidf.h"
