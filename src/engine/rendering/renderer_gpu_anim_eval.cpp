// GPU animation, the evaluation pass: each playing entity's layers are sampled from the clip
// records through their binding records, blended by their fade weights, walked down the rig
// record's hierarchy and multiplied by its inverse bind matrices into the instance's bone
// palette; the clip curves that drive morph targets become the instance's morph weights. The pass
// reads only the words of the system's buffer (the layout the records fix), then clears the
// queued flags.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "engine/rendering/renderer_skinning.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

constexpr u32 NONE = GPU_ANIM_NONE;

inline f32 as_f32(u32 w) {
  f32 f;
  memcpy(&f, &w, 4);
  return f;
}

// Byte i of a table packed four per word, little-endian.
inline u32 byte_le(const u32* words, u32 at, u64 i) { return (words[at + (u32)(i >> 2)] >> (8 * (i & 3))) & 0xFFu; }
// Byte i of the sample bits, packed big-endian.
inline u32 byte_be(const u32* words, u32 at, u64 i) { return (words[at + (u32)(i >> 2)] >> (24 - 8 * (i & 3))) & 0xFFu; }

// w bits at bit p, most significant first (the sample bits end with two zero words).
u32 read_bits(const u32* words, u32 at, u64 p, u32 w) {
  // A zero width has to leave early, because the final shift would otherwise be by 64, which is
  // undefined.
  if (w == 0) return 0;
  u64 v = 0;
  const u64 byte = p >> 3;
  for (u32 i = 0; i < 8; i++) v = (v << 8) | byte_be(words, at, byte + i);
  // Shifting left by p & 7 drops the bits before p and leaves at least 57 good ones, enough for
  // any width up to 32. With p = 13 and w = 5, loading starts at byte 1, five bits fall off and
  // the next five are returned.
  return (u32)((v << (p & 7)) >> (64 - w));
}

// Eight packed floats in the order of the rig's rest records, which are copied over it with
// memcpy, so members can't be reordered or added.
struct Pose {
  f32 t[3];
  f32 q[4];  // x, y, z, w
  f32 s;
};

// Rebuilds the component left out at index from unit length, always as non-negative. The fabsf
// keeps the root real when rounding pushes the sum of squares slightly above 1.
void quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index, f32* q) {
  const f32 d = sqrtf(fabsf(1.0f - a * a - b * b - c * c));
  switch (index) {
    case 0: q[0] = d, q[1] = a, q[2] = b, q[3] = c; break;
    case 1: q[0] = a, q[1] = d, q[2] = b, q[3] = c; break;
    case 2: q[0] = a, q[1] = b, q[2] = d, q[3] = c; break;
    default: q[0] = a, q[1] = b, q[2] = c, q[3] = d; break;
  }
}

void normalize_or_identity(f32* q) {
  const f32 n = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as a negated test so that a NaN length also gives the identity.
  if (!(n > 1e-20f)) {
    q[0] = q[1] = q[2] = 0.0f, q[3] = 1.0f;
    return;
  }
  for (u32 i = 0; i < 4; i++) q[i] /= n;
}

// A clip record positioned at one time: the two samples and their segments.
struct ClipCursor {
  const u32* w;
  u32 c;  // the record's first word
  // Segment count, then the per-segment strides of the animated track tables (Z) and of the
  // component range table (E).
  u32 P, Z, E;
  u32 t, u, gt, gu;
  f32 alpha;
};

// The last segment whose first sample is not after the given one; the start table must ascend.
// Starts 0, 16, 32 put sample 20 in segment 1.
u32 segment_of(const ClipCursor* k, u32 sample) {
  const u32 starts = k->w[k->c + 11];
  u32 g = 0;
  for (u32 i = 1; i < k->P; i++) {
    if (sample >= k->w[starts + i]) g = i;
    else break;
  }
  return g;
}

void cursor_begin(ClipCursor* k, const u32* w, u32 c, f32 time) {
  k->w = w;
  k->c = c;
  const f32 L = as_f32(w[c]);
  const u32 N = w[c + 1], wrap = w[c + 2];
  k->P = w[c + 4], k->Z = w[c + 5], k->E = w[c + 6];
  k->t = k->u = 0;
  k->alpha = 0.0f;
  // A single sample or a zero length stays on sample 0 with alpha 0, which also avoids dividing by
  // L.
  if (N > 1 && L > 0.0f) {
    // A wrapping clip has one more interval, from the last sample back to the first. With N = 4, L
    // = 2 and time 1.75, wrapping gives p = 3.5, so samples 3 and 0 at alpha 0.5; otherwise p =
    // 2.625, so samples 2 and 3 at 0.625.
    const u32 M = wrap ? N : N - 1;
    f32 p = time / L * (f32)M;
    if (!(p > 0.0f)) p = 0.0f;
    if (p > (f32)M) p = (f32)M;
    u32 t = (u32)p;
    if (t > M) t = M;
    k->alpha = p - (f32)t;
    if (wrap) {
      // At time = L, t equals N and folds back to sample 0.
      t = t % N;
      k->t = t;
      k->u = (t + 1) % N;
    } else {
      k->t = t;
      k->u = t + 1 >= N ? t : t + 1;
    }
  }
  k->gt = segment_of(k, k->t);
  k->gu = segment_of(k, k->u);
}

// The first bit of animated track a in sample s of segment g.
u64 track_bit(const ClipCursor* k, u32 g, u32 s, u32 a) {
  const u32* w = k->w;
  const u32 c = k->c;
  // Segment's first bit, plus whole samples into the segment times the bits per sample, plus the
  // track's offset within a sample. Base 1000, third sample after the start, 120 bits each and
  // offset 45 give bit 1405.
  return (u64)w[w[c + 13] + g] + (u64)(s - w[w[c + 11] + g]) * w[w[c + 12] + g] + w[w[c + 16] + g * k->Z + a];
}

// n components of animated track a starting at component comp, decoded at sample s of segment g.
void decode_at(const ClipCursor* k, u32 g, u32 s, u32 a, u32 comp, u32 n, bool rot, f32* out, u32* index) {
  const u32* w = k->w;
  const u32 c = k->c;
  // Each track has one rate byte per segment: the low five bits give the component width, with 24
  // meaning raw 32-bit floats that skip both range steps.
  const u32 rate = byte_le(w, w[c + 10], (u64)g * k->Z + a);
  const u32 code = rate & 0x1Fu;
  const bool raw = code == 24;
  const u32 width = raw ? 32 : code;
  const u32 bits = w[c + 15];
  const u64 bit = track_bit(k, g, s, a);
  if (raw) {
    for (u32 i = 0; i < n; i++) out[i] = as_f32(read_bits(w, bits, bit + 32ull * i, 32));
  } else {
    // Scales the largest code to exactly 1. Width 0 stores no bits, so q is 0 and the value is the
    // segment minimum alone.
    const f32 inv = code ? 1.0f / (f32)((1ull << code) - 1) : 0.0f;
    const f32 b255 = 0.003921569f;
    const u32 ranges = w[c + 14], clip_ranges = w[c + 9];
    for (u32 i = 0; i < n; i++) {
      const f32 q = (f32)read_bits(w, bits, bit + (u64)i * width, width) * inv;
      const u64 r = ((u64)g * k->E + comp) * 2 + 2ull * i;
      // Two nested ranges, each a minimum and an extent: segment bytes first, then clip floats.
      // Bytes 51 and 102 with q = 0.5 give 0.2 + 0.5 * 0.4 = 0.4; a clip range of -1 and 2 turns
      // that into -0.2.
      const f32 v = (f32)byte_le(w, ranges, r) * b255 + q * ((f32)byte_le(w, ranges, r + 1) * b255);
      out[i] = as_f32(w[clip_ranges + 2 * (comp + i)]) + v * as_f32(w[clip_ranges + 2 * (comp + i) + 1]);
    }
  }
  // The omitted component's index is either fixed for the segment in bits 5 and 6 of the rate
  // byte, or stored per sample in two bits after the three components.
  if (rot) *index = (rate & 0x80u) ? (rate >> 5) & 3 : read_bits(w, bits, bit + 3ull * width, 2);
}

// Track descriptor d's value: 3 (translation), 4 (rotation) or 1 floats. False for a default.
bool sample_track(const ClipCursor* k, u32 d, u32 n, bool rot, f32* out) {
  const u32* w = k->w;
  // The top two bits choose the kind: 01 constant, 10 interpolated, 11 stepped, 00 default.
  // Rotations are stored as three components, so callers pass n = 3 and receive four floats.
  if (d & 0x40000000u && !(d & 0x80000000u)) {
    const f32* v = (const f32*)(w + w[k->c + 8] + (d & 0xFFFFu));
    if (rot) quat_from_smallest_three(v[0], v[1], v[2], (d >> 16) & 3, out);
    else
      for (u32 i = 0; i < n; i++) out[i] = v[i];
    return true;
  }
  if (!(d & 0x80000000u)) return false;
  const u32 a = d & 0xFFFFu, comp = (d >> 16) & 0x3FFFu;
  f32 vt[3], vu[3];
  u32 it = 3, iu = 3;
  if (d & 0x40000000u) {  // stepped
    // A stepped track holds the earlier sample; the threshold lets a time that rounding left just
    // short of the next sample count as having reached it.
    const bool late = k->alpha >= 0.999f;
    decode_at(k, late ? k->gu : k->gt, late ? k->u : k->t, a, comp, n, rot, vt, &it);
    if (rot) quat_from_smallest_three(vt[0], vt[1], vt[2], it, out);
    else
      for (u32 i = 0; i < n; i++) out[i] = vt[i];
    return true;
  }
  decode_at(k, k->gt, k->t, a, comp, n, rot, vt, &it);
  decode_at(k, k->gu, k->u, a, comp, n, rot, vu, &iu);
  const f32 al = k->alpha;
  if (rot) {
    f32 qt[4], qu[4];
    quat_from_smallest_three(vt[0], vt[1], vt[2], it, qt);
    quat_from_smallest_three(vu[0], vu[1], vu[2], iu, qu);
    const f32 dot = qt[0] * qu[0] + qt[1] * qu[1] + qt[2] * qu[2] + qt[3] * qu[3];
    // q and -q are the same rotation, so one is flipped to make the blend take the shorter arc.
    if (dot < 0.0f)
      for (f32& x : qu) x = -x;
    for (u32 i = 0; i < 4; i++) out[i] = (1.0f - al) * qt[i] + al * qu[i];
    normalize_or_identity(out);
  } else {
    for (u32 i = 0; i < n; i++) out[i] = vt[i] + al * (vu[i] - vt[i]);
  }
  return true;
}

f32 layer_weight(const GpuAnimLayer* l, f32 t) {
  if (t < l->fade_start) return l->weight_from;
  // The duration test comes first so that an instant fade never reaches the division below. Fading
  // 0 to 1 from 2.0 over 0.5 gives 0.2 at t = 2.1.
  if (l->fade_duration <= 0.0f || t >= l->fade_start + l->fade_duration) return l->weight_to;
  return l->weight_from + (l->weight_to - l->weight_from) * ((t - l->fade_start) / l->fade_duration);
}

// The layer's clip time at t: looping layers wrap into [0, length), others hold at the ends.
f32 layer_time(const GpuAnimLayer* l, f32 len, f32 t) {
  f32 c = l->clip_time + l->speed * t;
  if (l->loop && len > 0.0f) {
    // floorf also wraps reverse playback: with len = 2, c = -0.5 becomes 1.5. Rounding can land
    // exactly on len, hence the reset after it.
    c = c - floorf(c / len) * len;
    if (c >= len) c = 0.0f;
  } else {
    if (c > len) c = len;
    if (!(c > 0.0f)) c = 0.0f;
  }
  return c;
}

// Column-major 4x4 (affine) from a pose.
void trs(const Pose* p, f32* m) {
  f32 x = p->q[0], y = p->q[1], z = p->q[2], w = p->q[3];
  if (x == 0.0f && y == 0.0f && z == 0.0f && w == 0.0f) w = 1.0f;
  const f32 s = p->s;
  m[0] = (1.0f - 2.0f * (y * y + z * z)) * s, m[1] = 2.0f * (x * y + w * z) * s, m[2] = 2.0f * (x * z - w * y) * s, m[3] = 0;
  m[4] = 2.0f * (x * y - w * z) * s, m[5] = (1.0f - 2.0f * (x * x + z * z)) * s, m[6] = 2.0f * (y * z + w * x) * s, m[7] = 0;
  m[8] = 2.0f * (x * z + w * y) * s, m[9] = 2.0f * (y * z - w * x) * s, m[10] = (1.0f - 2.0f * (x * x + y * y)) * s, m[11] = 0;
  m[12] = p->t[0], m[13] = p->t[1], m[14] = p->t[2], m[15] = 1.0f;
}

// out = a * b, so b acts first. out must not overlap a or b, which are still being read while it
// is written.
void affine_mul(const f32* a, const f32* b, f32* out) {
  for (u32 c = 0; c < 4; c++)
    for (u32 r = 0; r < 4; r++)
      out[c * 4 + r] = a[r] * b[c * 4] + a[4 + r] * b[c * 4 + 1] + a[8 + r] * b[c * 4 + 2] + a[12 + r] * b[c * 4 + 3];
}

// A 3 x 4 row matrix of the words as a column-major 4x4.
void rows_to_matrix(const u32* rows, f32* m) {
  for (u32 r = 0; r < 3; r++)
    for (u32 c = 0; c < 4; c++) m[c * 4 + r] = as_f32(rows[r * 4 + c]);
  m[3] = m[7] = m[11] = 0.0f;
  m[15] = 1.0f;
}

// Applies the inverse bind matrix, then the joint's world matrix, and stores the result as the 12
// row-ordered floats of a palette entry.
void skin_rows(const f32* world, const u32* ibm_rows, f32* out) {
  f32 ibm[16], m[16];
  rows_to_matrix(ibm_rows, ibm);
  affine_mul(world, ibm, m);
  for (u32 r = 0; r < 3; r++)
    for (u32 c = 0; c < 4; c++) out[r * 4 + c] = m[c * 4 + r];
}

}  // namespace

// Returns the number of matrices written, or 0 with both outputs untouched. out_matrices needs 12
// floats per palette entry; out_weights may be null, otherwise it needs one float per morph
// target.
u32 gpu_anim_evaluate_entity(GpuAnimSystem* s, u64 entity, f32* out_matrices, f32* out_weights) {
  const GpuAnimEntity* e = gpu_anim_entity_get(s, entity);
  const u32* w = gpu_anim_words(s);
  if (!e || !w) return 0;
  const GpuAnimRig* rig = handle_array_get(&s->rigs, e->rig);
  if (!rig) return 0;
  const u32 R = rig->gpu_offset;
  const u32 J = w[R], PS = w[R + 1], max_depth = w[R + 2], T = w[R + 21];
  const u32 parents = w[R + 3], depths = w[R + 4], ibms = w[R + 5], bind_joints = w[R + 6], bind_ibms = w[R + 7],
            rests = w[R + 8];
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // acc and weights are built up with +=, so they must start zeroed; world is filled parent first
  // and needs no clearing.
  Pose* acc = (Pose*)arena_alloc(scope.arena, sizeof(Pose) * (J ? J : 1), 16, 1);
  f32* world = (f32*)arena_alloc(scope.arena, 64ull * (J ? J : 1), 16, 0);
  f32* weights = (f32*)arena_alloc(scope.arena, 4ull * (T ? T : 1), 16, 1);
  // Layer fades and clip times are measured on this base-relative clock.
  const f32 now = (f32)(s->now - s->base);
  f32 total = 0.0f;
  bool any = false;
  for (u32 li = 0; li < e->layer_count; li++) {
    const GpuAnimLayer* l = &e->layers[li];
    const f32 lw = layer_weight(l, now);
    // Skips zero, negative and NaN weights, which then don't count towards the total either.
    if (!(lw > 0.0f)) continue;
    const u32 B = l->gpu_offset, C = w[B], map = w[B + 1], morph = w[B + 2];
    const u32 CJ = w[C + 3], desc = w[C + 7];
    ClipCursor k;
    cursor_begin(&k, w, C, layer_time(l, as_f32(w[C]), now));
    for (u32 j = 0; j < J; j++) {
      // Without a map, rig joint j takes clip joint j. Joints the clip doesn't cover use the rest
      // pose, so they still receive this layer's full weight.
      const u32 cj = map != NONE ? w[map + j] : (j < CJ ? j : NONE);
      Pose p;
      if (cj == NONE || cj >= CJ) {
        const f32* rest = (const f32*)(w + rests + 8ull * j);
        memcpy(&p, rest, sizeof(p));
      } else {
        // Each clip joint has three consecutive descriptors: translation, rotation, scale. A
        // default track means zero, identity or 1, not the rig's rest value.
        if (!sample_track(&k, w[desc + 3 * cj], 3, false, p.t)) p.t[0] = p.t[1] = p.t[2] = 0.0f;
        if (!sample_track(&k, w[desc + 3 * cj + 1], 3, true, p.q)) p.q[0] = p.q[1] = p.q[2] = 0.0f, p.q[3] = 1.0f;
        if (!sample_track(&k, w[desc + 3 * cj + 2], 1, false, &p.s)) p.s = 1.0f;
      }
      Pose* d = &acc[j];
      f32 sign = 1.0f;
      // Aligns each later layer with the running sum, since opposite signs of similar rotations
      // would cancel out.
      if (any && p.q[0] * d->q[0] + p.q[1] * d->q[1] + p.q[2] * d->q[2] + p.q[3] * d->q[3] < 0.0f) sign = -1.0f;
      for (u32 i = 0; i < 3; i++) d->t[i] += lw * p.t[i];
      for (u32 i = 0; i < 4; i++) d->q[i] += sign * lw * p.q[i];
      d->s += lw * p.s;
    }
    if (morph != NONE && out_weights) {
      for (u32 t = 0; t < T; t++) {
        // T + 1 running offsets come first, then the curve indices they delimit, so a target can
        // sum several curves or have none.
        for (u32 i = w[morph + t]; i < w[morph + t + 1]; i++) {
          const u32 curve = w[morph + T + 1 + i];
          f32 v = 0.0f;
          sample_track(&k, w[desc + 3 * CJ + curve], 1, false, &v);
          weights[t] += lw * v;
        }
      }
    }
    // Layers without morph data count here too, so they dilute the morph weights: a curve at 1 on
    // one of two equally weighted layers ends at 0.5.
    total += lw;
    any = true;
  }
  if (!any) {
    temp_scope_end(&scope);
    return 0;
  }
  // Layer weights needn't sum to 1: 0.5 and 0.25 act as 2/3 and 1/3. Rotations need only
  // normalizing, which removes the same factor.
  const f32 inv = total > 0.0f ? 1.0f / total : 1.0f;
  for (u32 j = 0; j < J; j++) {
    for (u32 i = 0; i < 3; i++) acc[j].t[i] *= inv;
    acc[j].s *= inv;
    normalize_or_identity(acc[j].q);
  }
  f32 root[16];
  rows_to_matrix(w + R + 9, root);
  // Parents before children: depth level by level.
  for (u32 depth = 0; depth <= max_depth; depth++) {
    for (u32 j = 0; j < J; j++) {
      if (w[depths + j] != depth) continue;
      const u32 p = w[parents + j];
      f32 local[16];
      trs(&acc[j], local);
      // A parent index outside the rig, such as NONE, marks a top joint, which hangs from the
      // rig's root matrix.
      affine_mul(p < J ? world + 16ull * p : root, local, world + 16ull * j);
      skin_rows(world + 16ull * j, w + ibms + 12ull * j, out_matrices + 12ull * j);
    }
  }
  // Entries after the first J pair a joint with a further inverse bind matrix. PS must be at least
  // J, as the subtraction is unsigned.
  for (u32 b = 0; b < PS - J; b++) {
    const u32 j = w[bind_joints + b];
    skin_rows(j < J ? world + 16ull * j : root, w + bind_ibms + 12ull * b, out_matrices + 12ull * (J + b));
  }
  if (out_weights)
    for (u32 t = 0; t < T; t++) out_weights[t] = weights[t] * inv;
  temp_scope_end(&scope);
  return PS;
}

void gpu_anim_evaluate(GpuAnimSystem* s) {
  RendererState* r = s->renderer;
  if (r && gpu_anim_words(s)) {
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    for (u32 slot = 0; slot < s->high_water; slot++) {
      if (!s->alive[slot]) continue;
      GpuAnimEntity* e = &s->entities[slot];
      const GpuAnimRig* rig = handle_array_get(&s->rigs, e->rig);
      if (!rig || !e->layer_count) continue;
      // Generation in the high half, slot in the low: generation 3, slot 5 is 0x300000005.
      const u64 handle = ((u64)s->generations[slot] << 32) | slot;
      f32* m = (f32*)arena_alloc(scope.arena, 48ull * rig->palette_size, 16, 0);
      // The extra float keeps the allocation non-empty for rigs without morph targets.
      f32* wt = (f32*)arena_alloc(scope.arena, 4ull * (rig->morph_target_count + 1), 16, 0);
      const u32 n = gpu_anim_evaluate_entity(s, handle, m, wt);
      if (n) {
        // This frame's half of the palette, uploaded with the frame.
        renderer_write_bone_matrices(r, e->palette_offset, m, n);
        // Odd frames use the second half, so the dirty range moves up by palette_slots when the
        // palette is double buffered.
        const u32 h = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
        gpu_stream_buffer_mark_dirty(&r->bone_palette, e->palette_offset + h, n);
      }
      RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
      if (n && e->morph_offset != NONE && bs && bs->buffers_made) {
        // The weight slots of every LOD row, in this frame's half of the weights buffer.
        const u32* table = gpu_anim_words(s) + e->morph_offset;
        // The table holds a row count, then T slots per row: with T = 3, row 1 and target 2 read
        // table[6]. Every row receives the same weights.
        const u32 L = table[0], T = rig->morph_target_count;
        for (u32 b = 0; b < L; b++)
          for (u32 t = 0; t < T; t++) {
            const u32 at = table[1 + b * T + t];
            if (at != NONE && at < bs->total_slots) gpu_stream_buffer_write(&bs->weights, bs->half * bs->total_slots + at, &wt[t], 1);
          }
      }
    }
    temp_scope_end(&scope);
  }
  // Taken before the flags are cleared, and done even when there was nothing to evaluate with.
  s->consumed = s->dirty_count;
  gpu_anim_dirty_clear(s);
}
