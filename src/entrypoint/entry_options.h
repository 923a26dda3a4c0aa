// The program's own command-line options (the table's and the online services'), installed beside
// the engine's before the engine starts so that --help lists them and none is refused as unknown.
#pragma once

#include "engine/host/host_args.h"

// The program's options and their count.
const QxOption* entry_options(u32* out_count);
