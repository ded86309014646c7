// The common runtime library of the backup system, by family.
#pragma once
#include "common/bounded.h"
#include "common/checksum.h"
#include "common/config.h"
#include "common/decstr.h"
#include "common/ll.h"
#include "common/log.h"
#include "common/sema.h"
#include "common/sysutil.h"
#include "common/timing.h"
#include "common/vuza_table.h"
