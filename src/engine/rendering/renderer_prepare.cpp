// The prepare stage's per-lane half: every lane takes its share of the submesh instances, culls
// them against the camera and shadow frusta, uploads the transforms that changed (or are still
// counting down their motion history) in the 24-byte packed form, and sorts its draws into lane
// buckets, transparent draws and shadow buckets. Also the pure pieces it is made of: the frustum
// test, the transform encoder, the level-of-detail choice and slack, cascade containment, the
// dirty rectangles of cached shadow views and the transparent sort key.
#include <math.h>
#include <smmintrin.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// ---- state ---------------------------------------------------------------------------------------

RendererPrepareState* renderer_prepare_state(RendererState* r) {
  if (r->prepare_state) return r->prepare_state;
  RendererPrepareState* p = (RendererPrepareState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererPrepareState), 64, 1);
  p->arena = arena_create(1ull << 30, 64 * 1024);
  p->bucket_max = 65535;
  for (u32 q = 0; q < 4; q++) {
    p->lod_scale[q] = 1.0f;
    p->cull_scale[q] = 1.0f;
    p->lod_fade_switch[q] = 1;
  }
  r->prepare_state = p;
  return p;
}

// A list grows by doubling inside its own arena (its only block, so in place) up to its maximum;
// false when the count asked is past the maximum or the list has no arena.
template <typename T>
static bool list_reserve(RendererLaneList<T>* l, u32 n) {
  if (n <= l->capacity) return true;
  if ((l->maximum && n > l->maximum) || !l->arena) return false;
  u64 cap = l->capacity ? l->capacity : 8;
  while (cap < n) cap *= 2;
  if (l->maximum && cap > l->maximum) cap = l->maximum;
  T* items = (T*)arena_realloc(l->arena, l->items, cap * sizeof(T), 0);
  if (!items) return false;
  l->items = items;
  l->capacity = (u32)cap;
  return true;
}

template <typename T>
static T* list_push(RendererLaneList<T>* l) {
  if (l->count >= l->capacity && !list_reserve(l, l->count + 1)) return nullptr;
  return &l->items[l->count++];
}

// A lane list in its own arena of `budget` bytes (4 KiB commit): its maximum is what the budget
// holds (at most `cap` entries when non-zero), its first `initial` entries made now.
template <typename T>
static void list_make(RendererState* r, RendererLaneList<T>* l, u64 budget, u32 initial, u64 cap, const char* label) {
  l->arena = renderer_pool_arena(r, budget, 4096, label);
  u64 most = budget / sizeof(T);
  if (cap && most > cap) most = cap;
  if (most > 0xFFFFFFFFull) most = 0xFFFFFFFFull;
  l->maximum = (u32)most;
  l->count = 0;
  l->items = (T*)arena_alloc(l->arena, (u64)initial * sizeof(T), 16, 0);
  l->capacity = initial;
}

static void hash_clear(u16* slots, u32 count) { memset(slots, 0xFF, 2ull * count); }

// The lane bucket hashes' budget: room for the slots kept at least twice the 65534 buckets the u16
// index allows, plus a page.
static const u64 HASH_BUDGET = 266240;
static const u32 HASH_MAX_SLOTS = 1u << 17;
// The bucket lists' budget: 65534 buckets of the record's size plus a page.
static u64 bucket_budget(u64 record) {
  u64 b = 65534 * record + 4096;
  return b > 3674000 ? b : 3674000;
}

static u16* hash_make(RendererState* r, Arena** arena, u32 slots, const char* label) {
  *arena = renderer_pool_arena(r, HASH_BUDGET, 4096, label);
  u16* h = (u16*)arena_alloc(*arena, 2ull * slots, 8, 0);
  hash_clear(h, slots);
  return h;
}

static u32 first_hash_slots(RendererState* r) {
  u64 s = r->plan.bucket_hash_slots ? r->plan.bucket_hash_slots : 16;
  return (u32)(s > HASH_MAX_SLOTS ? HASH_MAX_SLOTS : s);
}

static void lane_lists_make(RendererState* r, RendererLaneScratch* k) {
  const RendererPoolPlan* o = &r->plan;
  const u64 n = o->lanes ? o->lanes : 1;
  list_make(r, &k->buckets, bucket_budget(sizeof(RendererLaneBucket)), 8, 65535, "renderer: buckets (thread)");
  list_make(r, &k->bucket_pool, 8 * o->lane_q + 4096, 8, 0, nullptr);
  list_make(r, &k->entries, 16 * o->lane_r + 4096, 8, 0, nullptr);
  list_make(r, &k->transparent, 80 * o->tr + 4096, 8, 0, nullptr);
  u32 slots = first_hash_slots(r);
  k->bucket_hash = hash_make(r, &k->hash_arena, slots, "renderer: bucket_hash (thread)");
  k->bucket_hash_slots = slots;
  k->bucket_hash_mask = slots - 1;
  list_make(r, &k->mirror_pairs, 4 * (2 * ((o->p * o->si) / n) + 512) + 4096, 16, 0, nullptr);
  list_make(r, &k->palette_ranges, 8 * o->mi + 4096, 16, 0, nullptr);
}

void renderer_lane_shadow_lists(RendererState* r, RendererLaneScratch* k) {
  if (k->shadow_hash_arena) return;
  const RendererPoolPlan* o = &r->plan;
  list_make(r, &k->shadow_buckets, bucket_budget(sizeof(RendererLaneShadowBucket)), 8, 65535, "renderer: shadow_buckets (thread)");
  list_make(r, &k->shadow_pool, 32 * o->lane_q + 4096, 8, 0, nullptr);
  list_make(r, &k->shadow_entries, 64 * o->lane_r + 4096, 8, 0, nullptr);
  u32 slots = first_hash_slots(r);
  k->shadow_hash = hash_make(r, &k->shadow_hash_arena, slots, "renderer: shadow_bucket_hash (thread)");
  k->shadow_hash_slots = slots;
  k->shadow_hash_mask = slots - 1;
}

// A table of `to` lane records in the shared arena (64-byte aligned, zeroed): the records already
// made are copied over (their lists keep their arenas), the new ones get lists of their own.
static void lane_records(RendererState* r, RendererPrepareState* p, u32 to) {
  RendererLaneScratch* lanes = (RendererLaneScratch*)arena_alloc(r->arena, sizeof(RendererLaneScratch) * (u64)to, 64, 1);
  if (p->lane_count) memcpy(lanes, p->lanes, sizeof(RendererLaneScratch) * (u64)p->lane_count);
  for (u32 i = p->lane_count; i < to; i++) lane_lists_make(r, &lanes[i]);
  p->lanes = lanes;
  p->lane_count = to;
  r->lane_scratch = lanes;
  r->lane_count = to;
}

void renderer_lane_scratch_create(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  u32 n = r->plan.lanes ? r->plan.lanes : 1;
  p->lanes_counted = n;
  if (p->lane_count < n) lane_records(r, p, n);
  if (r->shadows_enabled)
    for (u32 i = 0; i < p->lane_count; i++) renderer_lane_shadow_lists(r, &p->lanes[i]);
}

RendererLaneScratch* renderer_lane_scratch(RendererState* r, u32 lane) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (lane >= p->lane_count) lane_records(r, p, lane + 1);
  return &p->lanes[lane];
}

u32 renderer_prepare_shares(RendererState* r, u32 lanes) {
  RendererPrepareState* p = renderer_prepare_state(r);
  return lanes < p->lanes_counted ? p->lanes_counted : lanes;
}

// ---- pure pieces ---------------------------------------------------------------------------------

u32 renderer_frusta_test(const RendererFrustumSet* set, const f32 box[6]) {
  u32 mask = 0;
  for (u32 i = 0; i < set->count && i < 8; i++) {
    bool inside = true;
    for (u32 k = 0; k < 6 && inside; k++) {
      v4 pl = set->planes[i][k];
      f32 px = pl.x > 0 ? box[3] : box[0];
      f32 py = pl.y > 0 ? box[4] : box[1];
      f32 pz = pl.z > 0 ? box[5] : box[2];
      if (pl.x * px + pl.y * py + pl.z * pz < -pl.w) inside = false;
    }
    if (inside) mask |= 1u << i;
  }
  return mask;
}

static u32 snorm16(f32 v) {
  if (!(v >= -1.0f)) v = v > 0 ? 1.0f : -1.0f;  // NaN packs -1 only after normalisation removed it
  if (v > 1.0f) v = 1.0f;
  f64 s = (f64)v * 32767.0;  // exact: no rounding before the half-away rounding
  i32 q = (i32)(s < 0 ? -floor(-s + 0.5) : floor(s + 0.5));
  return (u32)(u16)(i16)q;
}

// The rotation made unit length with w >= 0; a zero or non-finite quaternion is the identity.
static void unit_rotation(const f32 in[4], f32 out[4]) {
  f64 n2 = (f64)in[0] * in[0] + (f64)in[1] * in[1] + (f64)in[2] * in[2] + (f64)in[3] * in[3];
  if (!(n2 > 1e-30) || !isfinite(n2)) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    return;
  }
  f64 inv = 1.0 / sqrt(n2);
  f64 sign = in[3] < 0 ? -1.0 : 1.0;
  for (u32 k = 0; k < 4; k++) out[k] = (f32)(in[k] * inv * sign);
}

void renderer_encode_transform(const RendererTransform* t, u32 out[6]) {
  f32 q[4];
  unit_rotation(t->rotation, q);
  memcpy(&out[0], &t->position[0], 4);
  memcpy(&out[1], &t->position[1], 4);
  memcpy(&out[2], &t->position[2], 4);
  out[3] = snorm16(q[0]) | snorm16(q[1]) << 16;
  out[4] = (u32)renderer_half_from_float(t->scale[0]) | snorm16(q[2]) << 16;
  out[5] = (u32)renderer_half_from_float(t->scale[1]) | (u32)renderer_half_from_float(t->scale[2]) << 16;
}

static f32 thr(const f32* t, u32 stride, u32 j) { return *(const f32*)((const u8*)t + (u64)stride * j); }

u32 lod_choose(const f32* t, u32 stride, u32 n, f32 c, u32 k, f32 e, f32 f) {
  if (c > 0 && f < (k < n ? c : 1.05f * c)) return n;
  u32 j = n - 1;
  while (j > 0 && e >= thr(t, stride, j)) j--;
  u32 kk = k < n - 1 ? k : n - 1;
  if (j < kk && e < 1.05f * thr(t, stride, kk)) return kk;
  return j;
}

f32 lod_slack(const f32* t, u32 stride, u32 n, f32 c, u32 k, f32 d, f32 a, f32 b) {
  f32 s = 3.4028235e38f;
  for (u32 j = 1; j < n; j++) s = fminf(s, fabsf(d - a / thr(t, stride, j)));
  u32 kk = k < n - 1 ? k : n - 1;
  if (n > 0 && kk > 0) s = fminf(s, fabsf(d - 0.952381f * a / thr(t, stride, kk)));
  if (c > 0) s = fminf(s, fabsf(d - b / (k < n ? c : 1.05f * c)));
  f32 r = s - d * 1e-4f - 0.001f;
  return r > 0 ? r : 0.0f;
}

void lod_choose_per_view(const f32* t, u32 stride, u32 n, f32 c, const f32* e, u32 count, f32 scale, f32 cull_scale, u8* b) {
  for (u32 v = 0; v < count; v++) {
    if (c > 0 && e[v] * cull_scale < (b[v] < n ? c : 1.05f * c)) {
      b[v] = (u8)n;
      continue;
    }
    b[v] = (u8)lod_choose(t, stride, n, 0.0f, b[v], e[v] * scale, 0.0f);
  }
}

u32 shadow_cascade_containment(const RendererShadowSetup* s, u32 a, const f32 box[6]) {
  if (!(a & s->containment_mask)) return a;
  f32 lo[2], hi[2];
  for (u32 row = 0; row < 2; row++) {
    lo[row] = s->light_matrix.m[12 + row];
    hi[row] = lo[row];
    for (u32 ax = 0; ax < 3; ax++) {
      f32 m = s->light_matrix.m[4 * ax + row];
      f32 p = m * box[ax], q = m * box[3 + ax];
      lo[row] += fminf(p, q);
      hi[row] += fmaxf(p, q);
    }
  }
  for (u32 c = 1; c <= 3; c++) {
    u32 bit = 1u << c;
    if (!(a & bit & s->containment_mask)) continue;
    const f32* rc = s->containment[c - 1];
    if (lo[0] >= rc[0] && hi[0] <= rc[2] && lo[1] >= rc[1] && hi[1] <= rc[3]) a &= ~bit;
  }
  return a;
}

static void rect_add(f32 dst[4], const f32 src[4]) {
  bool empty = dst[0] == 0 && dst[1] == 0 && dst[2] == 0 && dst[3] == 0;
  if (empty) {
    memcpy(dst, src, 16);
    return;
  }
  dst[0] = fminf(dst[0], src[0]);
  dst[1] = fminf(dst[1], src[1]);
  dst[2] = fmaxf(dst[2], src[2]);
  dst[3] = fmaxf(dst[3], src[3]);
}

void shadow_dirty_rects(const RendererShadowSetup* s, const f32 box[6], u32 mask, f32 rects[4][4]) {
  for (u32 i = 0; i < 4 && i < s->view_count; i++) {
    if (!(mask & (1u << i))) continue;
    const f32* vr = s->view_records[i];
    f32 R[4] = {vr[0], vr[1], vr[0] + vr[2], vr[1] + vr[3]};
    const f32* m = s->view_proj[i].m;
    if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1.0f) {
      rect_add(rects[i], R);
      continue;
    }
    f32 c[3], h[3];
    for (u32 k = 0; k < 3; k++) {
      c[k] = 0.5f * (box[k] + box[3 + k]);
      h[k] = 0.5f * (box[3 + k] - box[k]);
    }
    f32 ndc_lo[2], ndc_hi[2];
    for (u32 row = 0; row < 2; row++) {
      f32 centre = m[row] * c[0] + m[4 + row] * c[1] + m[8 + row] * c[2] + m[12 + row];
      f32 ext = fabsf(m[row]) * h[0] + fabsf(m[4 + row]) * h[1] + fabsf(m[8 + row]) * h[2];
      ndc_lo[row] = centre - ext;
      ndc_hi[row] = centre + ext;
    }
    f32 x0 = (ndc_lo[0] * 0.5f + 0.5f) * vr[2] + vr[0];
    f32 x1 = (ndc_hi[0] * 0.5f + 0.5f) * vr[2] + vr[0];
    f32 y0 = (1.0f - ndc_hi[1]) * 0.5f * vr[3] + vr[1];
    f32 y1 = (1.0f - ndc_lo[1]) * 0.5f * vr[3] + vr[1];
    f32 q[4] = {floorf(x0) - 1.0f, floorf(y0) - 1.0f, ceilf(x1) + 1.0f, ceilf(y1) + 1.0f};
    q[0] = fmaxf(q[0], R[0]);
    q[1] = fmaxf(q[1], R[1]);
    q[2] = fminf(q[2], R[2]);
    q[3] = fminf(q[3], R[3]);
    if (q[2] > q[0] && q[3] > q[1]) rect_add(rects[i], q);
  }
}

u64 renderer_transparent_key(u32 overridden, i32 priority, f32 d) {
  if (priority < -16384) priority = -16384;
  if (priority > 16383) priority = 16383;
  u32 bits;
  memcpy(&bits, &d, 4);
  u32 s = (bits & 0x80000000u) ? ~bits : (bits ^ 0x80000000u);
  if (s == 0x7FFFFFFFu) s = 0x80000000u;
  return (overridden ? 1ull << 63 : 0ull) | (u64)(u32)(priority + 16384) << 48 | (u64)(u32)~s << 16;
}

void renderer_publish_shadow_setup(RendererState* r, const RendererShadowSetup* setup) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (setup) {
    p->setup = *setup;
    if (p->setup.view_count > 4) p->setup.view_count = 4;
    p->has_setup = 1;
  } else {
    memset(&p->setup, 0, sizeof(p->setup));
    p->has_setup = 0;
  }
  p->shadow_frusta.count = p->setup.view_count;
  for (u32 i = 0; i < p->setup.view_count; i++) memcpy(p->shadow_frusta.planes[i], p->setup.frusta[i], sizeof(v4) * 6);
}

void renderer_set_camera_frusta(RendererState* r, const RendererFrustumSet* set) {
  RendererPrepareState* p = renderer_prepare_state(r);
  p->camera_frusta_given = set != nullptr;
  if (set) p->camera_frusta = *set;
}

// ---- lane buckets --------------------------------------------------------------------------------

static u32 combine(u32 h, u32 v) { return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2)); }

static u32 bucket_hash(u32 pipeline, u32 first, u32 count, u64 binding) {
  u32 h = pipeline;
  h = combine(h, first);
  h = combine(h, count);
  h = combine(h, (u32)binding);
  return combine(h, (u32)(binding >> 32));
}

static u32 shadow_hash(u32 first, u32 count, u32 pipeline, u32 cached, u64 key) {
  u32 h = first;
  h = combine(h, count);
  h = combine(h, pipeline);
  h = combine(h, cached);
  h = combine(h, (u32)key);
  return combine(h, (u32)(key >> 32));
}

// Doubles a lane hash in place: it is the only block of its arena, refilled from the buckets.
static void lane_grow_hash(RendererLaneScratch* k, bool shadow) {
  u32 slots = (shadow ? k->shadow_hash_slots : k->bucket_hash_slots) * 2;
  Arena* a = shadow ? k->shadow_hash_arena : k->hash_arena;
  if (slots > HASH_MAX_SLOTS || !a) return;
  u16* h = (u16*)arena_realloc(a, shadow ? k->shadow_hash : k->bucket_hash, 2ull * slots, 0);
  if (!h) return;
  hash_clear(h, slots);
  u32 mask = slots - 1;
  if (!shadow) {
    for (u32 b = 0; b < k->buckets.count; b++) {
      const RendererLaneBucket& x = k->buckets.items[b];
      u32 i = bucket_hash(x.pipeline, x.first_index, x.index_count, x.binding) & mask;
      while (h[i] != 0xFFFF) i = (i + 1) & mask;
      h[i] = (u16)b;
    }
    k->bucket_hash = h;
    k->bucket_hash_slots = slots;
    k->bucket_hash_mask = mask;
  } else {
    for (u32 b = 0; b < k->shadow_buckets.count; b++) {
      const RendererLaneShadowBucket& x = k->shadow_buckets.items[b];
      u32 i = shadow_hash(x.first_index, x.index_count, x.shadow_pipeline, x.cached, x.key) & mask;
      while (h[i] != 0xFFFF) i = (i + 1) & mask;
      h[i] = (u16)b;
    }
    k->shadow_hash = h;
    k->shadow_hash_slots = slots;
    k->shadow_hash_mask = mask;
  }
}

u16 renderer_lane_bucket_add(RendererState* r, RendererLaneScratch* k, u32 pipeline, u32 first, u32 count, u64 material,
                             u64 binding, i32 order, u32 kind) {
  (void)r;
  u32 h = bucket_hash(pipeline, first, count, binding);
  for (u32 pass = 0; pass < 2; pass++) {
    u32 i = h & k->bucket_hash_mask;
    while (k->bucket_hash[i] != 0xFFFF) {
      const RendererLaneBucket& x = k->buckets.items[k->bucket_hash[i]];
      if (x.pipeline == pipeline && x.first_index == first && x.index_count == count && x.binding == binding)
        return k->bucket_hash[i];
      i = (i + 1) & k->bucket_hash_mask;
    }
    if (pass == 0 && k->bucket_hash_slots < 2 * k->buckets.count + 2) {
      lane_grow_hash(k, false);
      continue;
    }
    if (k->buckets.count > 0xFFFD) {
      renderer_warn_bucket_ceiling(&k->ceiling_warned[0], "draw");
      return 0xFFFF;
    }
    RendererLaneBucket* b = list_push(&k->buckets);
    if (!b) return 0xFFFF;
    *b = RendererLaneBucket{pipeline, first, count, material, 0, order, kind, 0, nullptr, 0, binding};
    k->bucket_hash[i] = (u16)(k->buckets.count - 1);
    return (u16)(k->buckets.count - 1);
  }
  return 0xFFFF;
}

u16 renderer_lane_shadow_bucket_add(RendererState* r, RendererLaneScratch* k, u32 first, u32 count, u32 pipeline, u32 cached,
                                    u64 material, u64 key) {
  (void)r;
  if (!k->shadow_hash) return 0xFFFF;  // no shadow lists (shadows were never enabled)
  u32 h = shadow_hash(first, count, pipeline, cached, key);
  for (u32 pass = 0; pass < 2; pass++) {
    u32 i = h & k->shadow_hash_mask;
    while (k->shadow_hash[i] != 0xFFFF) {
      const RendererLaneShadowBucket& x = k->shadow_buckets.items[k->shadow_hash[i]];
      if (x.first_index == first && x.index_count == count && x.shadow_pipeline == pipeline && x.cached == cached && x.key == key)
        return k->shadow_hash[i];
      i = (i + 1) & k->shadow_hash_mask;
    }
    if (pass == 0 && k->shadow_hash_slots < 2 * k->shadow_buckets.count + 2) {
      lane_grow_hash(k, true);
      continue;
    }
    if (k->shadow_buckets.count > 0xFFFD) {
      renderer_warn_bucket_ceiling(&k->ceiling_warned[1], "shadow");
      return 0xFFFF;
    }
    RendererLaneShadowBucket* b = list_push(&k->shadow_buckets);
    if (!b) return 0xFFFF;
    *b = RendererLaneShadowBucket{first, count, pipeline, material, key, cached, 0, nullptr, 0};
    k->shadow_hash[i] = (u16)(k->shadow_buckets.count - 1);
    return (u16)(k->shadow_buckets.count - 1);
  }
  return 0xFFFF;
}

// ---- the instance phase --------------------------------------------------------------------------

static void lane_reset(RendererState* r, RendererLaneScratch* k) {
  k->buckets.count = 0;
  k->transparent.count = 0;
  k->transparent_dropped = 0;
  k->needs_opaque_depth_copy = 0;
  k->mirror_pairs.count = 0;
  k->entries.count = 0;
  k->words_short = k->shadow_short = 0;
  hash_clear(k->bucket_hash, k->bucket_hash_slots);
  if ((r->shadows_enabled || renderer_prepare_state(r)->has_setup) && k->shadow_hash) {
    k->shadow_buckets.count = 0;
    k->shadow_entries.count = 0;
    hash_clear(k->shadow_hash, k->shadow_hash_slots);
  }
  k->cached_views_changed = 0;
  k->shadow_casters_moved = 0;
  memset(k->dirty_rects, 0, sizeof(k->dirty_rects));
  k->transform_range[0] = 0xFFFFFFFFu;
  k->transform_range[1] = 0;
}

static bool transforms_equal(const RendererTransform* a, const RendererTransform* b) {
  f32 qa[4], qb[4];
  unit_rotation(a->rotation, qa);
  unit_rotation(b->rotation, qb);
  return memcmp(a->position, b->position, 12) == 0 && memcmp(qa, qb, 16) == 0 && memcmp(a->scale, b->scale, 12) == 0;
}

// Lays the entries out in contiguous runs per bucket. When the pool cannot hold them all, the
// buckets keep their counts without words and the lane is marked short: the merge then treats the
// frame as one whose index list reserve is short.
template <typename B>
static void scatter_entries(RendererLaneList<B>* buckets, RendererLaneList<u32>* pool, const RendererLaneList<u64>* entries,
                            u32* short_flag) {
  u32 total = 0;
  for (u32 b = 0; b < buckets->count; b++) {
    buckets->items[b].start = total;
    total += buckets->items[b].count;
  }
  if (!list_reserve(pool, total)) {
    *short_flag = 1;
    pool->count = 0;
    for (u32 b = 0; b < buckets->count; b++) buckets->items[b].items = nullptr;
    return;
  }
  for (u32 b = 0; b < buckets->count; b++) buckets->items[b].count = 0;
  pool->count = total;
  for (u32 b = 0; b < buckets->count; b++) buckets->items[b].items = pool->items + buckets->items[b].start;
  for (u32 e = 0; e < entries->count; e++) {
    u64 x = entries->items[e];
    B& b = buckets->items[(x >> 32) & 0xFFFF];
    b.items[b.count++] = (u32)x;
  }
}

// An entry the list cannot take marks the lane short (its words are then dropped by the merge).
static void push_entry(RendererLaneScratch* k, RendererLaneList<u64>* l, u64 entry, u32* short_flag) {
  (void)k;
  u64* e = list_push(l);
  if (e) *e = entry;
  else *short_flag = 1;
}

// The camera frusta laid out to test four planes at once: per frustum two groups of four planes,
// the last two lanes of the second never rejecting (no normal, the limit minus infinity). The
// products and sums are those of renderer_frusta_test in the same order, so are the answers.
struct FrustaLanes {
  __m128 x[8][2], y[8][2], z[8][2], nw[8][2];
  __m128 takes_max_x[8][2], takes_max_y[8][2], takes_max_z[8][2];  // all ones: the plane takes the box's maximum
  u32 count;
};

static void frusta_lanes(const RendererFrustumSet* set, FrustaLanes* out) {
  out->count = set->count < 8 ? set->count : 8;
  for (u32 i = 0; i < out->count; i++)
    for (u32 g = 0; g < 2; g++) {
      alignas(16) f32 x[4], y[4], z[4], nw[4];
      alignas(16) u32 mx[4], my[4], mz[4];
      for (u32 l = 0; l < 4; l++) {
        u32 k = 4 * g + l;
        v4 pl = k < 6 ? set->planes[i][k] : v4{0, 0, 0, 0};
        x[l] = pl.x, y[l] = pl.y, z[l] = pl.z;
        nw[l] = k < 6 ? -pl.w : -INFINITY;
        mx[l] = pl.x > 0 ? 0xFFFFFFFFu : 0u;
        my[l] = pl.y > 0 ? 0xFFFFFFFFu : 0u;
        mz[l] = pl.z > 0 ? 0xFFFFFFFFu : 0u;
      }
      out->x[i][g] = _mm_load_ps(x), out->y[i][g] = _mm_load_ps(y), out->z[i][g] = _mm_load_ps(z);
      out->nw[i][g] = _mm_load_ps(nw);
      out->takes_max_x[i][g] = _mm_castsi128_ps(_mm_load_si128((const __m128i*)mx));
      out->takes_max_y[i][g] = _mm_castsi128_ps(_mm_load_si128((const __m128i*)my));
      out->takes_max_z[i][g] = _mm_castsi128_ps(_mm_load_si128((const __m128i*)mz));
    }
}

// Whether any of the frusta holds part of the box (renderer_frusta_test(set, box) != 0).
static inline bool frusta_any(const FrustaLanes* f, const f32 box[6]) {
  const __m128 lx = _mm_set1_ps(box[0]), ly = _mm_set1_ps(box[1]), lz = _mm_set1_ps(box[2]);
  const __m128 hx = _mm_set1_ps(box[3]), hy = _mm_set1_ps(box[4]), hz = _mm_set1_ps(box[5]);
  for (u32 i = 0; i < f->count; i++) {
    __m128 out = _mm_setzero_ps();
    for (u32 g = 0; g < 2; g++) {
      __m128 px = _mm_blendv_ps(lx, hx, f->takes_max_x[i][g]);
      __m128 py = _mm_blendv_ps(ly, hy, f->takes_max_y[i][g]);
      __m128 pz = _mm_blendv_ps(lz, hz, f->takes_max_z[i][g]);
      __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f->x[i][g], px), _mm_mul_ps(f->y[i][g], py)), _mm_mul_ps(f->z[i][g], pz));
      out = _mm_or_ps(out, _mm_cmplt_ps(d, f->nw[i][g]));
    }
    if (_mm_movemask_ps(out) == 0) return true;
  }
  return false;
}

// How many instance records ahead the prepare loop fetches (twice that for the records
// themselves), and the fetch of one record (72 bytes: it may span two cache lines).
static const u32 PREFETCH_AHEAD = 32;
static inline void prefetch_record(const RendererSubmeshInstance* y) {
  __builtin_prefetch(y, 1);
  __builtin_prefetch((const u8*)y + sizeof(*y) - 1, 1);
}

// One share of the submesh instances (share `lane` of `lanes`) into that share's scratch record.
static void prepare_share(RendererState* r, const Camera* camera, const RendererFrustumSet* cams, u32 lane, u32 lanes) {
  RendererPrepareState* p = renderer_prepare_state(r);
  RendererLaneScratch* k = renderer_lane_scratch(r, lane);
  lane_reset(r, k);
  k->parity = (u8)(r->frame_counter & 1);
  RendererInstanceTables* t = r->instance_state;
  if (!t) return;
  u64 share = lane_split_range(lane, lanes, t->submesh_instances.count);
  u32 O = lane_range_begin(share), E = lane_range_end(share);
  u32 passes = (u32)r->plan.p;
  list_reserve(&k->entries, (E - O) * passes + 1);
  const RendererShadowSetup* setup = p->has_setup ? &p->setup : nullptr;
  u32 shadow_views = setup ? setup->view_count : 0;
  if (shadow_views && !k->shadow_hash) renderer_lane_shadow_lists(r, k);  // a caller that skipped the lane job's set-up
  if (shadow_views) list_reserve(&k->shadow_entries, (E - O) * shadow_views + 1);
  const u32 S = setup ? (setup->kept_cached_views | setup->refreshed_cached_views) : 0;
  const u32 V = r->view_mask;
  const bool history = r->frame && r->frame->motion_needed_last;
  const bool overrides = t->override_count > 0;
  u32* words = (u32*)gpu_stream_buffer_ptr(&r->transforms);
  const RendererDrawTemplate* templates = r->materials.templates;
  const u32 template_count = r->materials.template_count;
  const u32 tmax = (u32)r->plan.tr;
  RendererTransform* copies = (RendererTransform*)r->slot_arrays[1];
  FrustaLanes cam_lanes;
  frusta_lanes(cams, &cam_lanes);
  // The main bucket of each template met in this share, by template (tag in the high half): a
  // template drawn with its own geometry always lands in the same bucket, found without hashing.
  u32 template_bucket[256];
  memset(template_bucket, 0xFF, sizeof(template_bucket));

  // The GPU's work between frames leaves these records out of cache: the instance records are
  // fetched a few records ahead, and the sort priority of a transparent instance once its
  // record is in.
  RendererSubmeshInstance* const items = t->submesh_instances.items;
  const u32* const dense = t->submesh_instances.dense;
  const u8* const slot_infos = r->slot_arrays[3];
  for (u32 j = O; j < O + 2 * PREFETCH_AHEAD && j < E; j++) prefetch_record(&items[j]);
  for (u32 j = O; j < E; j++) {
    if (j + 2 * PREFETCH_AHEAD < E) prefetch_record(&items[j + 2 * PREFETCH_AHEAD]);
    if (j + PREFETCH_AHEAD < E && (items[j + PREFETCH_AHEAD].flags & RENDERER_INSTANCE_TRANSPARENT) && slot_infos)
      __builtin_prefetch(slot_infos + 24ull * dense[j + PREFETCH_AHEAD]);
    RendererSubmeshInstance* Y = &items[j];
    const u32 slot = t->submesh_instances.dense[j];
    const RendererDrawTemplate* T = Y->draw_template < template_count ? &templates[Y->draw_template] : nullptr;
    const f32 box[6] = {Y->world_min[0], Y->world_min[1], Y->world_min[2], Y->world_max[0], Y->world_max[1], Y->world_max[2]};
    const bool inview = (Y->view_mask & V) != 0;
    const bool shown = (Y->flags & RENDERER_INSTANCE_VISIBLE) != 0;
    const bool shadow_only = inview && !shown && (Y->shadow_bits & 0x80);
    const bool transparent = (Y->flags & RENDERER_INSTANCE_TRANSPARENT) != 0;
    const bool casts = (Y->flags & RENDERER_INSTANCE_CASTS_SHADOW) != 0;
    const bool is_static = (Y->flags & RENDERER_INSTANCE_STATIC_SHADOW) != 0;
    // Static shadow cache.
    u32 cS = 0;
    if (S && is_static) {
      u32 a = 0;
      if (inview && (shown || shadow_only) && casts && !transparent)
        a = renderer_frusta_test(&p->shadow_frusta, box) & Y->shadow_bits & 0x0Fu & S;
      cS = a & setup->refreshed_cached_views;
      k->cached_views_changed |= (Y->static_cascades ^ a) & setup->kept_cached_views;
      Y->static_cascades = (u8)((a & setup->refreshed_cached_views) | (Y->static_cascades & setup->kept_cached_views));
    }
    // Mirroring.
    u32 geometry = T ? T->first_index : 0;
    if ((shown || shadow_only) && T && Y->transform.scale[0] * Y->transform.scale[1] * Y->transform.scale[2] < 0) {
      u32 rev = r->geometry ? geometry_pool_find_reversed(r->geometry, T->first_index) : 0xFFFFFFFFu;
      if (rev != 0xFFFFFFFFu) geometry = rev;
      else {
        // A pair the list cannot take leaves the draw on the forward range (never a pending
        // range the merge would not resolve).
        if (list_reserve(&k->mirror_pairs, k->mirror_pairs.count + 2)) {
          k->mirror_pairs.items[k->mirror_pairs.count++] = T->first_index;
          k->mirror_pairs.items[k->mirror_pairs.count++] = T->index_count;
          geometry = T->first_index | FIRST_INDEX_REV_PENDING;
        }
      }
    }
    const u32 countdown = (Y->flags >> 4) & 3u;
    const bool dirty = (Y->flags & RENDERER_INSTANCE_TRANSFORM_DIRTY) != 0;
    bool drawn = false;
    u32 b = 0;
    if (!shown && !shadow_only) {
      if ((Y->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) || (!dirty && !countdown)) continue;
    } else {
      // Camera culling.
      if (inview && shown) {
        bool over = overrides && (t->override_bits[slot >> 6] >> (slot & 63) & 1);
        drawn = over || frusta_any(&cam_lanes, box);
      }
      // Dynamic shadows.
      if (inview && shadow_views && casts && !transparent) {
        b = shadow_cascade_containment(setup, renderer_frusta_test(&p->shadow_frusta, box), box) & Y->shadow_bits & 0x0Fu;
        if (is_static) b &= ~S;
      }
      if (b & S) shadow_dirty_rects(setup, box, b & S, k->dirty_rects);
    }
    // Transform upload.
    {
      u32 n = dirty ? 3 : countdown;
      if (n && (b | cS)) k->shadow_casters_moved = 1;
      if (n > 0 && words) {
        u32 first = (u32)*renderer_instance_transform_alloc(r, slot);
        renderer_encode_transform(&Y->transform, words + first);
        n--;
        u32 end = first + 6;
        if (history) {
          renderer_encode_transform(&copies[slot], words + first + 6);
          if (!transforms_equal(&copies[slot], &Y->transform)) n = 3;
          copies[slot] = Y->transform;
          end = first + 12;
        } else if (dirty) {
          n = 3;
        }
        if (first < k->transform_range[0]) k->transform_range[0] = first;
        if (end > k->transform_range[1]) k->transform_range[1] = end;
      }
      Y->flags = (u8)((Y->flags & 0xCD) | n << 4);
    }
    if (!T || !(drawn || b || cS)) continue;
    const bool in_motion = ((Y->flags >> 4) & 3u) != 0;  // marks its buckets for the motion draw list
    const RendererMaterial* m = handle_array_get(&r->materials.data, T->material);
    const bool extra = T->extra_pass_count > 0 && (Y->pass_mask & 0xFE) && m;
    if (drawn && !transparent) {
      u32& known = template_bucket[Y->draw_template & 255];
      u16 bi;
      if (geometry == T->first_index && known >> 16 == Y->draw_template) {
        bi = (u16)known;
      } else {
        bi = renderer_lane_bucket_add(r, k, T->pipeline, geometry, T->index_count, T->material, T->binding, 0, 0);
        if (bi != 0xFFFF && geometry == T->first_index) known = (u32)Y->draw_template << 16 | bi;
      }
      if (bi != 0xFFFF) {
        push_entry(k, &k->entries, (u64)slot | (u64)bi << 32, &k->words_short);
        k->buckets.items[bi].moving |= in_motion;
      }
      if (extra) {
        for (u32 e = 0; e < m->extra_pass_count && e < 4; e++) {
          if (!(Y->pass_mask & (1u << (e + 1)))) continue;
          bi = renderer_lane_bucket_add(r, k, m->extra_pipeline[e], geometry, T->index_count, T->material, T->binding,
                                        m->extra_order[e], 1);
          if (bi != 0xFFFF) push_entry(k, &k->entries, (u64)slot | (u64)bi << 32, &k->words_short);
        }
      }
    } else if (drawn) {
      u32 len = extra ? 1 + m->extra_pass_count : 1;
      if (tmax && k->transparent.count + len > tmax) {
        k->transparent_dropped += len;
      } else {
        f32 c[3] = {0.5f * (box[0] + box[3]), 0.5f * (box[1] + box[4]), 0.5f * (box[2] + box[5])};
        const f32* vm = camera->view.m;
        f32 z = vm[2] * c[0] + vm[6] * c[1] + vm[10] * c[2] + vm[14];
        bool over = overrides && (t->override_bits[slot >> 6] >> (slot & 63) & 1);
        u64 key = renderer_transparent_key(over, renderer_instance_slot_info(r, slot)->sort_priority, -z);
        for (u32 q = 0; q < len; q++) {
          u32 pass = m ? m->transparent_pass_seq[q] : 0;
          u32 pipe = T->pipeline;
          if (pass > 0) {
            if (!(Y->pass_mask & (1u << pass)) || pass > 4) continue;
            pipe = m->extra_pipeline[pass - 1];
          }
          RendererTransparentDraw* d = list_push(&k->transparent);
          if (!d) break;
          *d = RendererTransparentDraw{key, slot, pipe, geometry, T->index_count, T->material, T->binding};
        }
        if (T->extra_pass_count) k->needs_opaque_depth_copy = 1;
      }
    }
    u32 c = b | cS;
    for (u32 v = 0; v < shadow_views && c; v++) {
      if (!(c & (1u << v))) continue;
      bool has = T->shadow_pipeline != 0xFFFFFFFFu;
      // Opaque templates without a shadow pipeline of their own cast through the default caster.
      const u32 caster = has ? T->shadow_pipeline : !transparent && r->shadow_caster_entry ? r->shadow_caster_entry - 1 : 0xFFFFFFFFu;
      u16 si = renderer_lane_shadow_bucket_add(r, k, T->first_index, T->index_count, caster, (cS >> v) & 1u,
                                               T->material, has ? T->binding : 0);
      if (si != 0xFFFF) push_entry(k, &k->shadow_entries, (u64)(slot << 4 | v) | (u64)si << 32, &k->shadow_short);
    }
  }
  if (k->transform_range[0] == 0xFFFFFFFFu) k->transform_range[0] = k->transform_range[1] = 0;
  // Scatter the entries into contiguous runs per bucket (entry order kept inside a bucket).
  for (u32 e = 0; e < k->entries.count; e++) k->buckets.items[(k->entries.items[e] >> 32) & 0xFFFF].count++;
  scatter_entries(&k->buckets, &k->bucket_pool, &k->entries, &k->words_short);
  for (u32 e = 0; e < k->shadow_entries.count; e++) k->shadow_buckets.items[(k->shadow_entries.items[e] >> 32) & 0xFFFF].count++;
  scatter_entries(&k->shadow_buckets, &k->shadow_pool, &k->shadow_entries, &k->shadow_short);
}

void renderer_prepare_instances_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes) {
  if (!lanes) lanes = 1;
  RendererFrustumSet cams;
  renderer_camera_frusta(r, camera, &cams);
  // On fewer lanes than start-up counted, each lane works several of the counted shares, so every
  // record stays within the budget it was sized for.
  const u32 shares = renderer_prepare_shares(r, lanes);
  for (u32 s = lane; s < shares; s += lanes) prepare_share(r, camera, &cams, s, shares);
}

// The active shadow provider's setup hook fills the frame's shadow views from the camera and the
// shadow-casting light (lane 0, before the lanes meet, so every lane culls with them).
static void shadow_provider_setup(RendererState* r, const Camera* camera) {
  if (!renderer_shadow_provider_active(r) || !r->shadow_provider.fit) return;
  RendererPrepareState* p = renderer_prepare_state(r);
  u32 need = r->shadow_provider.work_size;
  if (need > p->shadow_work_size) {
    p->shadow_work = r->allocator.realloc(r->allocator.ctx, p->shadow_work, need, 0);
    p->shadow_work_size = need;
  }
  RendererShadowSetup s;
  memset(&s, 0, sizeof(s));
  i32 light = r->shadow_light >= 0 && r->shadow_light < 4 ? r->shadow_light : 0;
  r->shadow_provider.fit(r->shadow_provider.user, camera, &r->scene.lights.directional[light], &s, need ? p->shadow_work : nullptr);
  renderer_publish_shadow_setup(r, &s);
  p->shadow_setups++;
}

void renderer_prepare_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes) {
  ThreadContext* c = tctx_get();
  bool wide = c && lanes > 1;
  // Lane 0 makes the scratch of lanes past those counted (and every share's shadow lists once a
  // shadow setup exists) before the others look theirs up.
  if (lane == 0) {
    renderer_lane_scratch(r, lanes ? lanes - 1 : 0);
    shadow_provider_setup(r, camera);
    RendererPrepareState* p = renderer_prepare_state(r);
    if (r->shadows_enabled || p->has_setup) {
      u32 shares = renderer_prepare_shares(r, lanes);
      for (u32 i = 0; i < shares && i < p->lane_count; i++) renderer_lane_shadow_lists(r, &p->lanes[i]);
    }
  }
  if (wide) lane_sync(c);
  RendererLodContext ctx;
  renderer_prepare_models_lane(r, camera, lane, lanes, &ctx);
  if (wide) lane_sync(c);
  if (lane == 0) renderer_store_lod_context(r, &ctx);
  // The provider's commit hook, once a frame after the models phase.
  if (lane == 0 && renderer_shadow_provider_active(r) && r->shadow_provider.fit && r->shadow_provider.apply) {
    RendererPrepareState* p = renderer_prepare_state(r);
    r->shadow_provider.apply(r->shadow_provider.user, p->shadow_work_size ? p->shadow_work : nullptr);
  }
  renderer_prepare_instances_lane(r, camera, lane, lanes);
  if (wide) lane_sync(c);
  if (lane == 0) renderer_merge_buckets(r, lanes);
}
