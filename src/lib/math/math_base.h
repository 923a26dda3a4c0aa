// Small value types of the engine's geometry: vectors, quaternions and boxes, with the inline
// operations the physics and other modules share. Plain records, single precision.
#pragma once

#include "lib/base/base_types.h"

// ---- records ---------------------------------------------------------------------------------

struct v3 {
  f32 x, y, z;
};

struct v4 {
  f32 x, y, z, w;
};

// A rotation quaternion, x, y, z then w.
struct quat {
  f32 x, y, z, w;
};

// An axis-aligned box of `min` and `max`.
struct aabb {
  v3 min;
  v3 max;
};

// ---- vectors ---------------------------------------------------------------------------------

static inline v3 v3_make(f32 x, f32 y, f32 z) { return v3{x, y, z}; }
static inline v3 v3_add(v3 a, v3 b) { return v3{a.x + b.x, a.y + b.y, a.z + b.z}; }
static inline v3 v3_sub(v3 a, v3 b) { return v3{a.x - b.x, a.y - b.y, a.z - b.z}; }
static inline v3 v3_scale(v3 a, f32 s) { return v3{a.x * s, a.y * s, a.z * s}; }
static inline v3 v3_mul(v3 a, v3 b) { return v3{a.x * b.x, a.y * b.y, a.z * b.z}; }
static inline v3 v3_neg(v3 a) { return v3{-a.x, -a.y, -a.z}; }
static inline f32 v3_dot(v3 a, v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline v3 v3_cross(v3 a, v3 b) {
  return v3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
static inline f32 v3_len_sq(v3 a) { return v3_dot(a, a); }
static inline v3 v3_min(v3 a, v3 b) {
  return v3{a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}
static inline v3 v3_max(v3 a, v3 b) {
  return v3{a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}
static inline v3 v3_abs(v3 a) {
  return v3{a.x < 0 ? -a.x : a.x, a.y < 0 ? -a.y : a.y, a.z < 0 ? -a.z : a.z};
}
static inline f32 v3_get(v3 a, u32 axis) { return axis == 0 ? a.x : (axis == 1 ? a.y : a.z); }

// ---- quaternions -----------------------------------------------------------------------------

static inline quat quat_identity(void) { return quat{0, 0, 0, 1}; }
static inline bool quat_is_zero(quat q) { return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0; }
// Four exact zeros stand for the identity wherever a rotation is given.
static inline quat quat_or_identity(quat q) { return quat_is_zero(q) ? quat_identity() : q; }
static inline quat quat_conj(quat q) { return quat{-q.x, -q.y, -q.z, q.w}; }
static inline f32 quat_dot(quat a, quat b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
// a ⊗ b: the rotation b followed by a.
static inline quat quat_mul(quat a, quat b) {
  return quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
              a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// The rotation scaled to unit length; a zero quaternion stays zero.
static inline quat quat_normalize(quat q) {
  f32 sq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!(sq > 0.0f)) return quat{0, 0, 0, 0};
  f32 inv = 1.0f / __builtin_sqrtf(sq);
  return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}
// Rotates v by the unit quaternion q: 2 (u·v) u + (w² − u·u) v + 2 w (u × v).
static inline v3 quat_rotate(quat q, v3 v) {
  v3 u = v3{q.x, q.y, q.z};
  f32 uv = v3_dot(u, v);
  f32 uu = v3_dot(u, u);
  v3 c = v3_cross(u, v);
  f32 ww = q.w * q.w - uu;
  return v3{2.0f * uv * u.x + ww * v.x + 2.0f * q.w * c.x, 2.0f * uv * u.y + ww * v.y + 2.0f * q.w * c.y,
            2.0f * uv * u.z + ww * v.z + 2.0f * q.w * c.z};
}

// ---- boxes -----------------------------------------------------------------------------------

// The empty box of the value types: min +infinity, max −infinity on every axis.
aabb aabb_empty(void);
static inline aabb aabb_union(aabb a, aabb b) { return aabb{v3_min(a.min, b.min), v3_max(a.max, b.max)}; }
static inline bool aabb_overlaps(aabb a, aabb b) {
  return a.max.x >= b.min.x && b.max.x >= a.min.x && a.max.y >= b.min.y && b.max.y >= a.min.y && a.max.z >= b.min.z &&
         b.max.z >= a.min.z;
}
static inline bool aabb_contains(aabb outer, aabb inner) {
  return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.min.z <= inner.min.z &&
         outer.max.x >= inner.max.x && outer.max.y >= inner.max.y && outer.max.z >= inner.max.z;
}
static inline aabb aabb_grow(aabb a, f32 d) {
  return aabb{v3{a.min.x - d, a.min.y - d, a.min.z - d}, v3{a.max.x + d, a.max.y + d, a.max.z + d}};
}
static inline f32 aabb_surface(aabb a) {
  v3 e = v3_sub(a.max, a.min);
  return 2.0f * (e.x * e.y + e.y * e.z + e.z * e.x);
}

// ---- finite checks ---------------------------------------------------------------------------

static inline bool f32_finite(f32 v) { return v - v == 0.0f; }
static inline bool v3_finite(v3 a) { return f32_finite(a.x) && f32_finite(a.y) && f32_finite(a.z); }
static inline bool quat_finite(quat q) { return f32_finite(q.x) && f32_finite(q.y) && f32_finite(q.z) && f32_finite(q.w); }
