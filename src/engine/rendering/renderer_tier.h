// The GPU tier table of known adapter families.
#pragma once

#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"

// ---------------------------------------------------------------------------------------------
// GPU tier table: known adapter families, each with a normalized name, a model key of whole tokens
// of that name and a frame rate measured at 1080p; desktop entries first, then mobile ones, each
// group sorted by model key and then name. Dynamic quality starts from the tier it gives.

// One family. 24 bytes, alignment 4.
struct GpuTierEntryBlob {
  StringBlob name;   // lower-case letters, digits and single spaces; at most 63 characters
  StringBlob model;  // one or more whole tokens of the name; at most 10 characters
  f32 fps_1080p;
  u32 mobile;        // 1 for mobile adapters
};
static_assert(sizeof(GpuTierEntryBlob) == 24, "GPU tier entry layout");
// The cooked table. 72 bytes before its arrays.
struct GpuTierTableBlob {
  BlobAssetHeader header;
  BlobPtr entries;  // GpuTierEntryBlob
};
static_assert(sizeof(GpuTierTableBlob) == 72, "GPU tier table layout");

// The program's built-in table (cooked at build time from the text table beside the renderer).
const GpuTierTableBlob* builtin_gpu_tier_table(void);
const GpuTierTableBlob* builtin_gpu_tier_table_blob(void);
// Normalizes an adapter description into `out` (at least 256 bytes): lower case, runs of anything
// but letters and digits become one space, no leading or trailing space, at most 255 bytes.
// Returns the length.
u32 gpu_tier_normalize(const char* description, char* out);
// Levenshtein distance between two byte strings with one row of (b_len + 1) cells in `row`.
u32 gpu_tier_edit_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row);
// Tier of an adapter: 0 when no entry of its class (mobile 0 or 1) matches, else 1 (slow) to 4.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* description, u32 mobile);
