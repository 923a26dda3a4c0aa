// Smallest-three packing of unit quaternions (x, y, z, w) for replication: the largest component
// is dropped (and made positive), the other three are quantised to `bits` bits each. Encoding
// corrects its own output so that a decode and re-encode keeps the same dropped index.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 QUAT_PACK_MIN_BITS = 1;
static constexpr u32 QUAT_PACK_MAX_BITS = 16;

struct PackedQuat {
  u32 index;      // the dropped component, 0..3
  u32 values[3];  // the other components in index order, each in 0 .. 2^bits - 1
};

// ---------------------------------------------------------------------------------------------
// Packing (bits 1..16)

void quat_encode_smallest3(PackedQuat* out, const f32 q[4], u32 bits);
// The packing's first step alone: the largest component dropped and the other three rounded to
// their levels, before the correction that keeps any of them from decoding as large as it.
void quat_smallest3_round(PackedQuat* out, const f32 q[4], u32 bits);
// The dropped component comes back as the non-negative remainder of the unit length.
void quat_decode_smallest3(f32 out[4], const PackedQuat* packed, u32 bits);
