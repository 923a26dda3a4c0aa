#include "lib/algo/algo_quat.h"

#include <math.h>

#include "os/core/os_log.h"

// 1/sqrt(2) as the encoder's float constant.
static constexpr f32 QUAT_INV_SQRT2_F32 = 0.70710677f;
static constexpr f64 QUAT_INV_SQRT2 = 0.70710678118654752440;

struct QuatScaleTable {
  f64 scale[QUAT_PACK_MAX_BITS + 1];  // (1/sqrt(2)) / (2^bits - 1), for bits 1..16
};

static constexpr QuatScaleTable quat_make_scale_table() {
  QuatScaleTable t = {};
  for (u32 b = QUAT_PACK_MIN_BITS; b <= QUAT_PACK_MAX_BITS; b++) t.scale[b] = QUAT_INV_SQRT2 / (f64)((1u << b) - 1);
  return t;
}
static constexpr QuatScaleTable QUAT_SCALE = quat_make_scale_table();

static inline void quat_check_bits(u32 bits) {
  QX_ASSERTF(bits >= QUAT_PACK_MIN_BITS && bits <= QUAT_PACK_MAX_BITS, "quat packing bits % outside 1..16", bits);
}

void quat_decode_smallest3(f32 out[4], const PackedQuat* packed, u32 bits) {
  quat_check_bits(bits);
  i64 m = ((i64)1 << bits) - 1;
  f64 a = QUAT_SCALE.scale[bits];
  // The index comes off the wire with the values; only its two low bits name a component.
  u32 dropped = packed->index & 3u;
  i64 s = 0;
  u32 j = 0;
  for (u32 i = 0; i < 4; i++) {
    if (i == dropped) continue;
    i64 c = 2 * (i64)packed->values[j++] - m;
    out[i] = (f32)((f64)c * a);
    s += c * c;
  }
  i64 rest = 2 * m * m - s;
  out[dropped] = rest > 0 ? (f32)(sqrt((f64)rest) * a) : 0.0f;
}

void quat_smallest3_round(PackedQuat* out, const f32 q[4], u32 bits) {
  quat_check_bits(bits);
  u32 m = (1u << bits) - 1;
  f32 mf = (f32)m;

  u32 dropped = 0;
  for (u32 i = 1; i < 4; i++) {
    if (fabsf(q[i]) > fabsf(q[dropped])) dropped = i;
  }
  f32 k = q[dropped] < 0.0f ? -QUAT_INV_SQRT2_F32 : QUAT_INV_SQRT2_F32;
  out->index = dropped;
  u32 j = 0;
  for (u32 i = 0; i < 4; i++) {
    if (i == dropped) continue;
    f32 y = (q[i] * k + 0.5f) * mf;
    u32 r = 0;
    if (!(y < -0.5f)) {
      f32 v = y + 0.5f;
      r = (u32)(v < mf ? v : mf);
    }
    out->values[j++] = r;
  }
}

void quat_encode_smallest3(PackedQuat* out, const f32 q[4], u32 bits) {
  quat_smallest3_round(out, q, bits);
  u32 m = (1u << bits) - 1;
  u32 dropped = out->index;
  u32 j = 0;

  // Correction: no other component may decode as large as the dropped one (ties go to the lower
  // index), or a decode-encode round trip would drop another component. Each step moves one stored
  // value one step toward the middle. A value already at the middle cannot shrink (a step would
  // only flip its sign), so the first offender that can still shrink is taken; when none can, the
  // loop ends (only reachable with 1 or 2 bits, where it would otherwise never end).
  for (;;) {
    f32 d[4];
    quat_decode_smallest3(d, out, bits);
    f32 t = d[dropped];
    bool changed = false;
    j = 0;
    for (u32 i = 0; i < 4 && !changed; i++) {
      if (i == dropped) continue;
      f32 mag = fabsf(d[i]);
      bool offends = i < dropped ? mag >= t : mag > t;
      u32 r = out->values[j];
      i64 c = 2 * (i64)r - (i64)m;
      if (offends && (c > 1 || c < -1)) {
        out->values[j] = 2 * r > m ? r - 1 : r + 1;
        changed = true;
      }
      j++;
    }
    if (!changed) break;
  }
}
