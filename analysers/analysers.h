// The backup-stream analysers: cpio, MTF and SIDF, and their shared
// interface to the media path.
#pragma once
#include "analysers/analyser_io.h"
#include "analysers/cpio.h"
#include "analysers/mtf.h"
#include "analysers/sidf.h"
