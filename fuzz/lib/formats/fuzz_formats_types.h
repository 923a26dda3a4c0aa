// Reflected types the format fuzzers read into: every field kind the readers handle.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats.h"

// A runtime type for the JSON reader.
extern const TypeInfo fuzz_json_type;
// A blob type for the .qxt reader and blob validation.
extern const TypeInfo fuzz_blob_type;

// Lane context and an arena allocator (reset before each input).
Allocator* fuzz_setup(void);
