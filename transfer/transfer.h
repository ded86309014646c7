// The transfer layer: the data connection and the engines that move savesets
// over it. Each part has its own header; this one gathers them.
#pragma once
#include "transfer/dataconn.h"
#include "transfer/events.h"
#include "transfer/fs_engine.h"
#include "transfer/pipe_engine.h"
