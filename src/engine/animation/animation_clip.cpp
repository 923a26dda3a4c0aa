// Cooked clips: the reflected layout, the load-time consistency check and the sampler that decodes
// two quantized frames straight from the bit array.
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_internal.h"
#include "engine/assets/asset_system.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Reflection

static constexpr FieldInfo arr_of(FieldInfo f, u32 code) {
  // REFLECT_FIELD_T records the array itself, so the code of its elements is set here afterwards.
  f.element_field_type = code;
  return f;
}

#define F(T, m, code) REFLECT_FIELD(T, m, code)
// Takes both the element's type record and its field code, for BlobPtr members that point at
// arrays.
#define F_ARR(T, m, elem, code) arr_of(REFLECT_FIELD_T(T, m, FIELD_TYPE_ARRAY, elem), code)

// The rotation is described as a plain four-component vector in x, y, z, w order.
static const FieldInfo k_joint_pose_fields[] = {
    F(JointPose, translation, FIELD_TYPE_VEC3),
    F(JointPose, rotation, FIELD_TYPE_VEC4),
    F(JointPose, scale, FIELD_TYPE_F32),
};
const TypeInfo type_info_joint_pose =
    reflect_type("JointPose", sizeof(JointPose), 4, k_joint_pose_fields, array_count(k_joint_pose_fields));

// These entries describe the cooked layout that loads are compared with, so a change to the
// struct's members has to be repeated here. The trailing pad has no entry.
static const FieldInfo k_clip_fields[] = {
    REFLECT_FIELD_T(AnimationBlobAsset, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    F(AnimationBlobAsset, length, FIELD_TYPE_F32),
    F(AnimationBlobAsset, sample_rate, FIELD_TYPE_F32),
    F(AnimationBlobAsset, joint_count, FIELD_TYPE_U32),
    F(AnimationBlobAsset, num_samples, FIELD_TYPE_U32),
    F(AnimationBlobAsset, animated_track_count, FIELD_TYPE_U32),
    F(AnimationBlobAsset, animated_comp_count, FIELD_TYPE_U32),
    F(AnimationBlobAsset, segment_count, FIELD_TYPE_U32),
    F(AnimationBlobAsset, loop_wrap, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, track_class, &type_info_u8, FIELD_TYPE_U8),
    F_ARR(AnimationBlobAsset, constant_values, &type_info_f32, FIELD_TYPE_F32),
    F_ARR(AnimationBlobAsset, clip_ranges, &type_info_f32, FIELD_TYPE_F32),
    F_ARR(AnimationBlobAsset, segment_bit_rate, &type_info_u8, FIELD_TYPE_U8),
    F_ARR(AnimationBlobAsset, segment_starts, &type_info_u32, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, segment_stride, &type_info_u32, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, segment_bit_offset, &type_info_u32, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, segment_track_bit_offset, &type_info_u32, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, segment_ranges, &type_info_u8, FIELD_TYPE_U8),
    F_ARR(AnimationBlobAsset, sample_bits, &type_info_u8, FIELD_TYPE_U8),
    F_ARR(AnimationBlobAsset, joint_names, &type_info_string_blob, FIELD_TYPE_STRING),
    F(AnimationBlobAsset, curve_count, FIELD_TYPE_U32),
    F_ARR(AnimationBlobAsset, curve_names, &type_info_string_blob, FIELD_TYPE_STRING),
};
const TypeInfo type_info_animation_blob_asset = reflect_type("AnimationBlobAsset", sizeof(AnimationBlobAsset), 8,
                                                             k_clip_fields, array_count(k_clip_fields));

static constexpr FieldInfo pointer_to(FieldInfo f) {
  // The field keeps the type record of what it points at, and this flag marks the member as a
  // pointer to it rather than an embedded struct.
  f.is_pointer = 1;
  return f;
}

// The remap is entered as opaque, so its contents are not described, while the clip pointer does
// name its type.
static const FieldInfo k_state_fields[] = {
    pointer_to(REFLECT_FIELD_T(AnimationState, animation, FIELD_TYPE_STRUCT, &type_info_animation_blob_asset)),
    F(AnimationState, time, FIELD_TYPE_F32),
    F(AnimationState, speed, FIELD_TYPE_F32),
    F(AnimationState, weight, FIELD_TYPE_F32),
    F(AnimationState, loop, FIELD_TYPE_BOOL),
    F(AnimationState, remap, FIELD_TYPE_OPAQUE),
    F(AnimationState, lod_shift, FIELD_TYPE_U16),
    F(AnimationState, lod_skipped, FIELD_TYPE_U8),
    F(AnimationState, lod_primed, FIELD_TYPE_BOOL),
};
const TypeInfo type_info_animation_state =
    reflect_type("AnimationState", sizeof(AnimationState), 8, k_state_fields, array_count(k_state_fields), 0,
                 "holds pointers to its clip and remap");

static const TypeInfo* const k_types[] = {&type_info_joint_pose, &type_info_animation_blob_asset,
                                          &type_info_animation_state};

const TypeInfo* const* animation_reflect_types(u32* out_count) {
  *out_count = array_count(k_types);
  return k_types;
}

void animation_register_asset_type(AssetSystem* system) {
  u64 h = asset_type_hash("AnimationBlobAsset");
  // An entry already registered under this hash is updated in place, so calling this twice does
  // not add a second one.
  for (u32 i = 0; i < system->type_count; ++i) {
    if (system->types[i].type_hash == h) {
      system->types[i].resolve = animation_resolve_clip;
      system->types[i].needs_layout = 1;
      return;
    }
  }
  asset_type_add(system, h, animation_resolve_clip, nullptr, 1);
  // The entry just added is taken to be the last in the table. It gets the same flag as an
  // existing entry would, so both paths leave the type waiting for its layout.
  system->types[system->type_count - 1].needs_layout = 1;
}

// ---------------------------------------------------------------------------------------------
// Clip arrays

bool anim_clip_arrays(const AnimationBlobAsset* clip, AnimClipArrays* out) {
  // One flag is shared by the ten lookups, so a single mismatch makes the whole call report
  // failure. The two name blobs are not looked up here.
  bool ok = true;
  out->track_class = anim_blob_array<u8>(&clip->track_class, &out->track_class_count, &ok);
  out->constant_values = anim_blob_array<f32>(&clip->constant_values, &out->constant_count, &ok);
  out->clip_ranges = anim_blob_array<f32>(&clip->clip_ranges, &out->clip_range_count, &ok);
  out->bit_rate = anim_blob_array<u8>(&clip->segment_bit_rate, &out->bit_rate_count, &ok);
  out->starts = anim_blob_array<u32>(&clip->segment_starts, &out->starts_count, &ok);
  out->stride = anim_blob_array<u32>(&clip->segment_stride, &out->stride_count, &ok);
  out->bit_offset = anim_blob_array<u32>(&clip->segment_bit_offset, &out->bit_offset_count, &ok);
  out->track_bit_offset = anim_blob_array<u32>(&clip->segment_track_bit_offset, &out->track_bit_offset_count, &ok);
  out->ranges = anim_blob_array<u8>(&clip->segment_ranges, &out->ranges_count, &ok);
  out->bits = anim_blob_array<u8>(&clip->sample_bits, &out->bits_size, &ok);
  return ok;
}

static u32 rate_width(u32 rate) {
  // The mask drops the fixed-index flag and the index bits. Rate 0xAA therefore has width 10,
  // while code 24 stands for a raw 32-bit float.
  u32 w = rate & ANIM_RATE_WIDTH_MASK;
  return w == ANIM_RATE_RAW ? 32 : w;
}

static u32 track_comps(u32 track, u32 joint_count) {
  // Tracks run translation, rotation, scale for each joint, followed by the curves. With 2 joints,
  // tracks 0 to 5 belong to joints and 6 onwards are curves. Rotations count 3 components because
  // the fourth is rebuilt when decoding.
  if (track >= joint_count * 3u) return 1;
  return (track % 3) == 2 ? 1 : 3;
}

bool animation_clip_check(const AnimationBlobAsset* clip, const char** out_reason) {
  const char* dummy;
  // Pointing at a local when the caller passes null lets the checks below write a reason without
  // testing for it.
  const char** reason = out_reason ? out_reason : &dummy;
  *reason = nullptr;
  AnimClipArrays a;
  if (!anim_clip_arrays(clip, &a)) {
    *reason = "an array has the wrong element type";
    return false;
  }
  // The negated comparison also refuses NaN, and the finite test catches infinity.
  if (!(clip->length >= 0.0f) || !f32_finite(clip->length)) {
    *reason = "length is not a finite value of at least 0";
    return false;
  }
  // The counts are widened to 64 bits so that sums such as 3 * J + K do not wrap as they could in
  // 32 bits.
  const u64 J = clip->joint_count, K = clip->curve_count, A = clip->animated_track_count,
            C = clip->animated_comp_count, S = clip->segment_count, N = clip->num_samples;
  const u64 tracks = 3 * J + K;
  // This must come before the loop below, which reads one class byte per track. It also shows that
  // the track count fits in 32 bits, so the casts of t lose nothing.
  if (a.track_class_count != tracks) {
    *reason = "track_class does not hold 3 x joint_count + curve_count bytes";
    return false;
  }
  u64 consts = 0, anim_tracks = 0, anim_comps = 0;
  for (u64 t = 0; t < tracks; ++t) {
    u32 cls = a.track_class[t];
    u32 kind = cls & ANIM_TRACK_KIND_MASK;
    u32 n = track_comps((u32)t, (u32)J);
    // Only the low four bits are judged. The step flag and the left-out index of a constant
    // rotation sit above them and pass through.
    if (kind > ANIM_TRACK_ANIMATED) {
      *reason = "a track kind is above 2";
      return false;
    }
    // Tracks of the default kind store nothing, so they add to neither sum.
    if (kind == ANIM_TRACK_CONSTANT) consts += n;
    if (kind == ANIM_TRACK_ANIMATED) {
      anim_tracks += 1;
      anim_comps += n;
    }
  }
  // The sampler walks constant_values with a running index and no bounds test, so this exact match
  // is what keeps that index inside the array.
  if (consts != a.constant_count) {
    *reason = "constant_values does not hold the values the constant tracks take";
    return false;
  }
  if (anim_tracks != A || anim_comps != C) {
    *reason = "animated track or component count differs from the class bytes";
    return false;
  }
  if (a.clip_range_count != 2 * C) {
    *reason = "clip_ranges does not hold 2 x animated_comp_count values";
    return false;
  }
  // The per-track bit offsets may be absent, because the sampler reaches a track by adding up the
  // widths of those before it. The other tables are indexed directly and must match exactly.
  if (a.bit_rate_count != S * A || a.starts_count != S || a.stride_count != S || a.bit_offset_count != S ||
      (a.track_bit_offset_count != 0 && a.track_bit_offset_count != S * A) || a.ranges_count != S * C * 2) {
    *reason = "a segment table does not match segment_count";
    return false;
  }
  if (N > 0 && S == 0) {
    *reason = "samples without a segment";
    return false;
  }
  if (N == 0 && A > 0) {
    *reason = "animated tracks without samples";
    return false;
  }
  // Sample 0 has to belong to segment 0, otherwise the sampler's subtraction of the segment start
  // would wrap below zero.
  if (S > 0 && a.starts[0] != 0) {
    *reason = "the first segment does not start at sample 0";
    return false;
  }
  for (u64 g = 0; g < S; ++g) {
    // Strictly ascending starts give every segment at least one frame and let segment_of stop at
    // the first start beyond its sample. A clip with segments but no samples is refused here too.
    if (a.starts[g] >= N || (g > 0 && a.starts[g] <= a.starts[g - 1])) {
      *reason = "segment starts are not ascending below num_samples";
      return false;
    }
  }
  const u64 bit_size = (u64)a.bits_size * 8;
  for (u64 g = 0; g < S; ++g) {
    // Adds up the bits of one frame in the order the sampler consumes them. Any change to the
    // packing must be made both here and in advance_track.
    u64 need = 0;
    u64 at = 0;
    for (u64 t = 0; t < tracks; ++t) {
      if ((a.track_class[t] & ANIM_TRACK_KIND_MASK) != ANIM_TRACK_ANIMATED) continue;
      // The rate table has entries for animated tracks only, so it is indexed by the running count
      // and not by the track number.
      u32 rate = a.bit_rate[g * A + at];
      u32 n = track_comps((u32)t, (u32)J);
      need += (u64)n * rate_width(rate);
      // A rotation without a fixed index stores that index in 2 extra bits per frame. A 10-bit
      // translation and a 12-bit rotation of this sort need 30 + 36 + 2 = 68 bits.
      if (t < 3 * J && t % 3 == 1 && !(rate & ANIM_RATE_FIXED)) need += 2;
      ++at;
    }
    // A longer stride is accepted, since the sampler steps between frames by stride and not by the
    // sum of widths.
    if (a.stride[g] < need) {
      *reason = "a segment's stride is shorter than its tracks";
      return false;
    }
    // The last segment ends at num_samples. With starts 0 and 16 and 40 samples, the segments hold
    // 16 and 24 frames.
    u64 frames = (g + 1 < S ? a.starts[g + 1] : N) - a.starts[g];
    if ((u64)a.bit_offset[g] + frames * a.stride[g] > bit_size) {
      *reason = "a segment's frames run past sample_bits";
      return false;
    }
  }
  return true;
}

void* animation_resolve_clip(const AssetResolveContext* ctx) {
  const char* reason = "too small";
  // The size is tested first because the check reads the clip's fields. If it fails, the check
  // does not run and the initial reason is the one logged.
  if (ctx->size >= sizeof(AnimationBlobAsset) &&
      animation_clip_check((const AnimationBlobAsset*)ctx->blob, &reason)) {
    return ctx->result;
  }
  LOG_ERROR("animation", "animation: clip '%' refused: %", ctx->path ? ctx->path : "?", reason);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sampling

static inline quat smallest_three(f32 a, f32 b, f32 c, u32 index) {
  // Rebuilds the left-out component from the unit length. Rounding can push the squares past 1:
  // three values of 0.58 leave about -0.009, which would give NaN without fabsf. The result is
  // never negative, so the stored components must carry the matching sign.
  f32 d = sqrtf(fabsf(1.0f - a * a - b * b - c * c));
  switch (index) {
    case 0: return quat{d, a, b, c};
    case 1: return quat{a, d, b, c};
    case 2: return quat{a, b, d, c};
    default: return quat{a, b, c, d};
  }
}

quat animation_quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index) { return smallest_three(a, b, c, index); }

// w bits at bit p, most significant first; bytes past the array read as 0.
__attribute__((always_inline)) static inline u32 read_bits(const u8* bits, u32 size, u64 p, u32 w) {
  // Needed as a special case, because the final shift by 64 - w would be a shift by 64, which is
  // undefined.
  if (w == 0) return 0;
  u64 byte = p >> 3;
  u64 v;
  if (byte + 8 <= size) {
    memcpy(&v, bits + byte, 8);
    // The first byte in memory has to become the highest one, to match the most-significant-first
    // bit order.
    v = __builtin_bswap64(v);
  } else {
    v = 0;
    // Near the end of the array the eight bytes are gathered singly, so the load does not run past
    // the end.
    for (u32 i = 0; i < 8; ++i) v = (v << 8) | (byte + i < size ? bits[byte + i] : 0);
  }
  // The left shift drops the bits before p and the right shift those after the value. For bytes AB
  // CD EF with p = 12 and w = 6, reading starts at CD, skips 4 bits and yields 110111, or 55. At
  // most 7 + 32 bits are used, so 64 suffice.
  return (u32)((v << (p & 7)) >> (64 - w));
}

// Decoding state for one clip at one time. It holds two neighbouring frames and the blend between
// them, with a bit cursor into each. The cursors and the three running indices move together from
// track to track, so tracks must be visited in class-byte order with none left out.
struct Sampler {
  const AnimationBlobAsset* clip;
  AnimClipArrays a;
  // The two frames, then the segment that holds each. The segments differ when the pair straddles
  // a boundary.
  u32 t, u, gt, gu;
  f32 alpha;
  u64 bit_t, bit_u;
  u32 const_index, anim_track, anim_comp;
};

// 1 / (2^w - 1) for every width code (0 for 0).
static const f32 k_inv_steps[32] = {
    0.0f,          1.0f / 1,          1.0f / 3,          1.0f / 7,          1.0f / 15,         1.0f / 31,
    1.0f / 63,     1.0f / 127,        1.0f / 255,        1.0f / 511,        1.0f / 1023,       1.0f / 2047,
    1.0f / 4095,   1.0f / 8191,       1.0f / 16383,      1.0f / 32767,      1.0f / 65535,      1.0f / 131071,
    1.0f / 262143, 1.0f / 524287,     1.0f / 1048575,    1.0f / 2097151,    1.0f / 4194303,    1.0f / 8388607,
    0.0f,          1.0f / 33554431,   1.0f / 67108863,   1.0f / 134217727,  1.0f / 268435455,  1.0f / 536870911,
    1.0f / 1073741823, 1.0f / 2147483647.0f,
};

// Decodes n components (and a rotation's left-out index) of the current track at one cursor.
__attribute__((always_inline)) static inline void decode_at(const Sampler* s, u64 bit, u32 rate, u32 g, u32 n,
                                                            bool rot, f32* out, u32* index) {
  const u32 code = rate & ANIM_RATE_WIDTH_MASK;
  const u32 w = code == ANIM_RATE_RAW ? 32 : code;
  const u8* bits = s->a.bits;
  const u32 size = s->a.bits_size;
  // Raw values are already final floats, so neither the segment range nor the clip range is
  // applied.
  if (code == ANIM_RATE_RAW) {
    for (u32 i = 0; i < n; ++i) {
      u32 raw = read_bits(bits, size, bit + (u64)i * 32, 32);
      memcpy(&out[i], &raw, 4);
    }
  } else {
    const f32 inv = k_inv_steps[code];
    // Segment ranges are bytes, and this factor of 1/255 brings them to 0..1 as fractions of the
    // clip range.
    const f32 k = 0.003921569f;
    const u8* r = s->a.ranges + ((u64)g * s->clip->animated_comp_count + s->anim_comp) * 2;
    const f32* cr = s->a.clip_ranges + 2ull * s->anim_comp;
    for (u32 i = 0; i < n; ++i) {
      // Expands in two stages, first within the segment range and then within the clip range. At 8
      // bits, a stored 51 gives 0.2. Range bytes 51 and 102 make that 0.2 + 0.2 * 0.4 = 0.28, and
      // a clip range of -1 with extent 2 gives -0.44. Width 0 yields the segment minimum.
      f32 q = (f32)read_bits(bits, size, bit + (u64)i * w, w) * inv;
      f32 v = (f32)r[2 * i] * k + q * ((f32)r[2 * i + 1] * k);
      out[i] = cr[2 * i] + v * cr[2 * i + 1];
    }
  }
  // The index comes from bits 5-6 of the rate when it is fixed for the segment. Otherwise it
  // follows the three components in the frame.
  if (rot) *index = (rate & ANIM_RATE_FIXED) ? (rate >> 5) & 3 : read_bits(bits, size, bit + 3ull * w, 2);
}

static inline void advance_track(Sampler* s, u32 n, bool rot) {
  u32 A = s->clip->animated_track_count;
  // Both cursors advance by their own segment's rate, since the same track can have different
  // widths on either side of a boundary.
  u32 rt = s->a.bit_rate[(u64)s->gt * A + s->anim_track];
  u32 ru = s->a.bit_rate[(u64)s->gu * A + s->anim_track];
  s->bit_t += (u64)n * rate_width(rt) + ((rot && !(rt & ANIM_RATE_FIXED)) ? 2 : 0);
  s->bit_u += (u64)n * rate_width(ru) + ((rot && !(ru & ANIM_RATE_FIXED)) ? 2 : 0);
  s->anim_track += 1;
  s->anim_comp += n;
}

// One animated track: out receives 3 (translation), 4 (rotation) or 1 value.
__attribute__((always_inline)) static inline void sample_animated(Sampler* s, u32 cls, u32 n, bool rot, f32* out) {
  u32 A = s->clip->animated_track_count;
  u32 rt = s->a.bit_rate[(u64)s->gt * A + s->anim_track];
  u32 ru = s->a.bit_rate[(u64)s->gu * A + s->anim_track];
  f32 vt[3], vu[3];
  u32 it = 3, iu = 3;
  if (cls & ANIM_TRACK_STEP) {
    // A stepped track holds the earlier frame instead of blending. The threshold lets a time that
    // rounds to just below a sample take that sample: position 6.9995 reads frame 7, while 6.5
    // stays on frame 6.
    bool late = s->alpha >= 0.999f;
    decode_at(s, late ? s->bit_u : s->bit_t, late ? ru : rt, late ? s->gu : s->gt, n, rot, vt, &it);
    if (rot) {
      quat q = smallest_three(vt[0], vt[1], vt[2], it);
      out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
    } else {
      for (u32 i = 0; i < n; ++i) out[i] = vt[i];
    }
  } else {
    decode_at(s, s->bit_t, rt, s->gt, n, rot, vt, &it);
    decode_at(s, s->bit_u, ru, s->gu, n, rot, vu, &iu);
    f32 al = s->alpha;
    if (rot) {
      quat qt = smallest_three(vt[0], vt[1], vt[2], it);
      quat qu = smallest_three(vu[0], vu[1], vu[2], iu);
      // A quaternion and its negation are the same rotation. Flipping one when the dot product is
      // negative makes the blend take the shorter way round.
      if (quat_dot(qt, qu) < 0.0f) qu = quat{-qu.x, -qu.y, -qu.z, -qu.w};
      quat q = {(1.0f - al) * qt.x + al * qu.x, (1.0f - al) * qt.y + al * qu.y, (1.0f - al) * qt.z + al * qu.z,
                (1.0f - al) * qt.w + al * qu.w};
      // A linear blend of two unit quaternions is generally shorter than unit length, so it is
      // normalized again.
      q = quat_or_identity(quat_normalize(q));
      out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
    } else {
      for (u32 i = 0; i < n; ++i) out[i] = vt[i] + al * (vu[i] - vt[i]);
    }
  }
  // Must come after decoding, which reads at the current cursors and component index. Both cursors
  // move even when a stepped track read just one frame.
  advance_track(s, n, rot);
}

static u32 segment_of(const Sampler* s, u32 sample) {
  u32 g = 0;
  // With starts 0, 16 and 32, sample 20 lands in segment 1. A clip without segments yields 0,
  // which callers must not use as an index.
  for (u32 i = 1; i < s->clip->segment_count; ++i) {
    if (sample >= s->a.starts[i]) g = i;
    else break;
  }
  return g;
}

static void sampler_begin(Sampler* s, const AnimationBlobAsset* clip, f32 time) {
  s->clip = clip;
  // The arrays are used from here on without further bounds tests on the tables, so the clip must
  // have passed animation_clip_check.
  anim_clip_arrays(clip, &s->a);
  u32 N = clip->num_samples;
  f32 L = clip->length;
  s->t = s->u = 0;
  s->alpha = 0.0f;
  // A clip with one sample or zero length stays on frame 0 with no blend, which also avoids
  // dividing by a zero length.
  if (N > 1 && L > 0.0f) {
    // A wrapping clip has one more interval, leading from the last sample back to the first. With
    // 5 samples over 2 seconds, time 1 is position 2.5 when wrapping and 2.0 otherwise.
    u32 M = clip->loop_wrap ? N : N - 1;
    f32 p = time / L * (f32)M;
    // Times outside the clip are held at its ends, not wrapped. The negated test also turns NaN
    // into 0.
    if (!(p > 0.0f)) p = 0.0f;
    if (p > (f32)M) p = (f32)M;
    u32 t = (u32)p;
    // A large M can round upwards when converted to float, so the integer is clamped once more.
    if (t > M) t = M;
    s->alpha = p - (f32)t;
    if (clip->loop_wrap) {
      // At exactly the full length t equals N, which wraps to frame 0, so the end of a wrapping
      // clip matches its start.
      t = t % N;
      s->t = t;
      s->u = (t + 1) % N;
    } else {
      s->t = t;
      // The last frame is paired with itself, since there is no later one to blend towards.
      s->u = t + 1 >= N ? t : t + 1;
    }
  }
  s->gt = segment_of(s, s->t);
  s->gu = segment_of(s, s->u);
  s->bit_t = s->bit_u = 0;
  // Without segments the offset and stride tables are empty and must not be read.
  if (clip->segment_count > 0) {
    // Jumps straight to a frame inside its segment. With offset 640, start 16 and stride 68, frame
    // 20 begins at bit 640 + 4 * 68 = 912.
    s->bit_t = (u64)s->a.bit_offset[s->gt] + (u64)(s->t - s->a.starts[s->gt]) * s->a.stride[s->gt];
    s->bit_u = (u64)s->a.bit_offset[s->gu] + (u64)(s->u - s->a.starts[s->gu]) * s->a.stride[s->gu];
  }
  s->const_index = s->anim_track = s->anim_comp = 0;
}

void animation_clip_sample(const AnimationState* state, JointPose* out_poses, u32 out_count, f32* out_curves) {
  // The outputs are left untouched in this case, so a caller cannot count on them being cleared.
  if (!state || !state->animation) return;
  const AnimationBlobAsset* clip = state->animation;
  Sampler s;
  sampler_begin(&s, clip, state->time);
  const f32 w = state->weight;
  const u32 J = clip->joint_count;
  const u32 written = J < out_count ? J : out_count;
  const u8* cls = s.a.track_class;
  for (u32 j = 0; j < written; ++j) {
    JointPose p;
    // translation
    u32 c = cls[3 * j];
    // Translation, rotation and scale are decoded in this fixed order because each one moves the
    // shared indices that the next depends on.
    switch (c & ANIM_TRACK_KIND_MASK) {
      case ANIM_TRACK_CONSTANT: {
        const f32* v = s.a.constant_values + s.const_index;
        p.translation = v3{v[0], v[1], v[2]};
        s.const_index += 3;
        break;
      }
      case ANIM_TRACK_ANIMATED: {
        f32 v[4];
        sample_animated(&s, c, 3, false, v);
        p.translation = v3{v[0], v[1], v[2]};
        break;
      }
      default: p.translation = v3{0, 0, 0};
    }
    // rotation
    c = cls[3 * j + 1];
    switch (c & ANIM_TRACK_KIND_MASK) {
      case ANIM_TRACK_CONSTANT: {
        const f32* v = s.a.constant_values + s.const_index;
        // A constant rotation keeps its left-out index in bits 4-5 of the class byte. Class 0x31
        // is kind 1 with index 3, so w is rebuilt.
        p.rotation = animation_quat_from_smallest_three(v[0], v[1], v[2], (c >> 4) & 3);
        s.const_index += 3;
        break;
      }
      case ANIM_TRACK_ANIMATED: {
        f32 v[4];
        sample_animated(&s, c, 3, true, v);
        p.rotation = quat{v[0], v[1], v[2], v[3]};
        break;
      }
      default: p.rotation = quat_identity();
    }
    // scale
    c = cls[3 * j + 2];
    switch (c & ANIM_TRACK_KIND_MASK) {
      case ANIM_TRACK_CONSTANT: p.scale = s.a.constant_values[s.const_index++]; break;
      case ANIM_TRACK_ANIMATED: {
        f32 v[4];
        sample_animated(&s, c, 1, false, v);
        p.scale = v[0];
        break;
      }
      default: p.scale = 1.0f;
    }
    // Poses come out multiplied by the state's weight, ready to be summed with others. A rotation
    // is therefore not of unit length unless the weight is 1, and a default scale at weight 0.25
    // is written as 0.25.
    out_poses[j].translation = v3_scale(p.translation, w);
    out_poses[j].rotation = quat{p.rotation.x * w, p.rotation.y * w, p.rotation.z * w, p.rotation.w * w};
    out_poses[j].scale = p.scale * w;
  }
  // Without curves to write, the indices are not needed any more and the remaining joints can be
  // ignored.
  if (!out_curves || clip->curve_count == 0) return;
  // Skip the tracks of joints not written.
  for (u32 t = 3 * written; t < 3 * J; ++t) {
    u32 c = cls[t];
    u32 n = (t % 3) == 2 ? 1 : 3;
    u32 kind = c & ANIM_TRACK_KIND_MASK;
    // Constant and animated tracks move different indices, and default tracks move none. Leaving
    // this out would make the curves read joint data whenever fewer poses than joints were
    // written.
    if (kind == ANIM_TRACK_CONSTANT) s.const_index += n;
    else if (kind == ANIM_TRACK_ANIMATED) advance_track(&s, n, (t % 3) == 1);
  }
  for (u32 i = 0; i < clip->curve_count; ++i) {
    // Curve classes follow the three bytes per joint. The caller's array must hold curve_count
    // values, as no smaller limit is applied here.
    u32 c = cls[3 * J + i];
    f32 v = 0.0f;
    switch (c & ANIM_TRACK_KIND_MASK) {
      case ANIM_TRACK_CONSTANT: v = s.a.constant_values[s.const_index++]; break;
      case ANIM_TRACK_ANIMATED: {
        f32 o[4];
        sample_animated(&s, c, 1, false, o);
        v = o[0];
        break;
      }
      default: break;
    }
    // Curves are weighted like the poses, and a default track writes 0.
    out_curves[i] = v * w;
  }
}
