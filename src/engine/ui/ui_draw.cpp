// The render-command walk: quads staged from the commands, batches of runs that share a texture
// and pipeline variant, the clip-rectangle stack and the frame's clip-path records.
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_text_shadow.h"
#include "engine/ui/ui_text.h"

#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

// Growing arrays in frame storage (doubling from 8); every pushed item is written whole, so the
// storage is not cleared.
struct UIFrameArray {
  void* items;
  u32 count, capacity, size;
};

static void ui__array_reserve(UIFrameArray* a, u32 more) {
  if (a->count + more <= a->capacity) return;
  u32 cap = a->capacity ? a->capacity * 2 : 8;
  if (cap < a->count + more) cap = a->count + more;
  void* items = ui_frame_alloc_uncleared((u64)cap * a->size);
  if (a->count) memcpy(items, a->items, (u64)a->count * a->size);
  a->items = items;
  a->capacity = cap;
}

static void* ui__array_push(UIFrameArray* a) {
  if (a->count == a->capacity) ui__array_reserve(a, 1);
  return (u8*)a->items + (u64)a->size * a->count++;
}

struct UIQuadNote {
  f32 bounds[4];
  u32 code;  // UI_NOTE_KNOWN | variant, or 0: worked out from the quad when its batch is pushed
};
static const u32 UI_NOTE_KNOWN = 0x100;

struct UIWalkState {
  UIFrameArray batches, quads, ranges, layer_items;
  u32 recording;
  UIWalkResult result;
  f32 clip_stack[UI_CLIP_STACK_MAX][4];
  u32 clip_depth;    // entries in use (entry 0 = the whole target)
  u32 ignored_pushes;  // clip starts past the stack's capacity, whose ends pop nothing
  f32 target_w, target_h;
  // Current batch of staged quads.
  u32 batch_first, staged;
  u64 batch_texture;
  u32 batch_has_shadow;
  u32 staged_checked;  // staged quads of the batch known to be finite (from its first on)
  u32 batch_unnoted;   // staged quads of the batch without a known note (at least as many as there are)
  u32 checked_shadow;  // one of them is a shadow
  // Per staged quad of the batch (by its place in the batch): its bounds and variant when the
  // staging already worked them out (plain fills and borders), so the batch push does not read
  // the quad back.
  UIQuadNote* notes;
  // Per-command terms.
  f32 axes[4], persp[3], opacity;
  u32 axis_aligned;  // the axes are (1, 0, 0, 1) and the perspective row zero
  f32 clip_number;
  u32 clips_on;
  const UIClipPathRecord* clip_records;
  u32 clip_record_count;
  // The walk's colour conversions in 16 slots found by a hash of the channels' bits (a frame's
  // quads come in a few dozen colours); a colour replaces whatever its slot held. All-zero slots
  // hold black's, which is zero.
  u32 color_keys[16][4];  // the channels' bits (the fourth word is not compared)
  f32 color_linear[16][4];  // their linear values (the fourth word is not read)
  const void* outer_shadow_ext;
  const void* inset_shadow_ext;
  const UISystem* owner;
};

// ---- Records ---------------------------------------------------------------------------------

// fmaxf and fminf as inline comparisons: a NaN operand gives the other one, as the library's do.
static inline f32 ui__maxf(f32 a, f32 b) { return a > b ? a : (b == b ? b : a); }
static inline f32 ui__minf(f32 a, f32 b) { return a < b ? a : (b == b ? b : a); }

static f32 ui__color_linear_formula(f32 c) {
  if (!(c > 0)) return 0;  // negative and NaN
  if (c / 255.0f <= 0.04045f) return c * 0.00030352699f;
  return powf(c * 0.0037171270f + 0.052132703f, 2.4f);
}

// Whole channel values 0..255 (nearly every colour) come from a table of the formula's own results.
static const f32* ui__linear_table(void) {
  static const struct Table {
    f32 v[256];
    Table() {
      for (u32 i = 0; i < 256; i++) v[i] = ui__color_linear_formula((f32)i);
    }
  } table;
  return table.v;
}

static inline f32 ui__channel_linear(const f32* table, f32 c) {
  if (c >= 0 && c <= 255) {
    u32 i = (u32)c;
    if ((f32)i == c) return table[i];
  }
  return ui__color_linear_formula(c);
}

f32 ui_color_linear(f32 c) { return ui__channel_linear(ui__linear_table(), c); }

// The variant and bounds are worked out for every quad the walk pushes: kept inline there.
#define UI_ALWAYS_INLINE inline __attribute__((always_inline))

static UI_ALWAYS_INLINE u32 ui__quad_variant(const UIQuadInstance* q) {
  f32 c = floorf(q->w[16] * 0.25f + 0.01f);
  f32 k = q->w[16] - 4 * c;
  if (q->w[24] > 0 || q->w[26] > 0.5f || q->w[33] > 0.5f) return UI_QUAD_VARIANT_GENERAL;
  if (k > 0.5f) return c > 0.5f ? UI_QUAD_VARIANT_SHADOW_CLIP : UI_QUAD_VARIANT_SHADOW;
  if (q->w[19] > 0.5f) return c > 0.5f ? UI_QUAD_VARIANT_PAINT_CLIP : UI_QUAD_VARIANT_PAINT;
  return c > 0.5f ? UI_QUAD_VARIANT_SURFACE_CLIP : UI_QUAD_VARIANT_SURFACE;
}

u32 ui_quad_variant(const UIQuadInstance* q) { return ui__quad_variant(q); }

// Bounds of the rectangle (x, y, wd, ht) grown by b, through unit axes ax (words 28-31) and the
// perspective row pp (words 36-38).
static UI_ALWAYS_INLINE void ui__rect_bounds(f32 x, f32 y, f32 wd, f32 ht, f32 b, const f32* ax, const f32* pp, f32 out[4]) {
  if (ax[0] == 1 && ax[1] == 0 && ax[2] == 0 && ax[3] == 1 && pp[0] == 0 && pp[1] == 0 && pp[2] == 0) {
    // Without a transform the corners are the rectangle's own.
    out[0] = ui__minf(x - b, x + wd + b), out[1] = ui__minf(y - b, y + ht + b);
    out[2] = ui__maxf(x - b, x + wd + b), out[3] = ui__maxf(y - b, y + ht + b);
    return;
  }
  const f32 cx[4] = {x - b, x + wd + b, x - b, x + wd + b};
  const f32 cy[4] = {y - b, y - b, y + ht + b, y + ht + b};
  out[0] = out[1] = 1e30f;
  out[2] = out[3] = -1e30f;
  for (u32 i = 0; i < 4; i++) {
    f32 wq = cx[i] * pp[0] + cy[i] * pp[1] + 1 + pp[2];
    if (!(wq > 1e-6f)) {
      out[0] = out[1] = -1e30f, out[2] = out[3] = 1e30f;
      return;
    }
    f32 px = (cx[i] * ax[0] + cy[i] * ax[2]) / wq, py = (cx[i] * ax[1] + cy[i] * ax[3]) / wq;
    out[0] = ui__minf(out[0], px), out[1] = ui__minf(out[1], py);
    out[2] = ui__maxf(out[2], px), out[3] = ui__maxf(out[3], py);
  }
}

static UI_ALWAYS_INLINE void ui__quad_bounds(const UIQuadInstance* q, f32 out[4]) {
  // The kind is the word's remainder by 4 (whole numbers below 2^22 take the floor form).
  f32 w16 = q->w[16];
  f32 kind = w16 >= 0 && w16 < 4194304.0f ? w16 - 4 * floorf(w16 * 0.25f) : fmodf(w16, 4.0f);
  f32 b = 0;
  if (kind > 0.5f && kind < 1.5f)
    b = ceilf(3 * q->w[22] + ui__maxf(q->w[23], 0.0f) + ui__maxf(fabsf(q->w[20]), fabsf(q->w[21]))) + 2;
  ui__rect_bounds(q->w[0], q->w[1], q->w[2], q->w[3], b, &q->w[28], &q->w[36], out);
}

void ui_quad_bounds(const UIQuadInstance* q, f32 out[4]) { ui__quad_bounds(q, out); }

// A word is infinite or NaN when its exponent bits are all set; the words' bits are tested four at
// a time, straight from the quad.
static inline bool ui__quad_finite(const UIQuadInstance* q) {
  static_assert(UI_QUAD_WORDS % 4 == 0, "whole vectors");
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  __m128i any = _mm_setzero_si128();
  for (u32 i = 0; i < UI_QUAD_WORDS; i += 4) {
    __m128i v = _mm_and_si128(_mm_loadu_si128((const __m128i*)&q->w[i]), exponent);
    any = _mm_or_si128(any, _mm_cmpeq_epi32(v, exponent));
  }
  return _mm_movemask_epi8(any) == 0;
}

// The CSS corner-radius reduction: radii (times s) fit the box (w, h). The scaled radii and the
// four side sums are vectors (a sum's two terms commute exactly); the quotients are taken one lane
// at a time only when a side does not fit.
static UI_ALWAYS_INLINE __m128 ui__radii_v(const f32 in[4], f32 s, f32 w, f32 h, f32 scale) {
  __m128 v = _mm_loadu_ps(in);
  // in > 0 ? in * s : 0 per corner (top left, top right, bottom left, bottom right).
  __m128 r = _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), _mm_mul_ps(v, _mm_set1_ps(s)));
  __m128 rows = _mm_add_ps(r, _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 3, 0, 1)));  // top, top, bottom, bottom
  __m128 cols = _mm_add_ps(r, _mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 0, 3, 2)));  // left, right, left, right
  f32 k = 1;
  // Radii that fit their sides keep k = 1 (a quotient of side over sum is then at least 1).
  int fit = _mm_movemask_ps(_mm_cmple_ps(rows, _mm_set1_ps(w))) & _mm_movemask_ps(_mm_cmple_ps(cols, _mm_set1_ps(h)));
  if (fit != 0xF) {
    alignas(16) f32 sr[4], sc[4];
    _mm_store_ps(sr, rows);
    _mm_store_ps(sc, cols);
    f32 top = sr[0], bottom = sr[2], left = sc[0], right = sc[1];
    if (top > 0) k = ui__minf(k, w / top);
    if (bottom > 0) k = ui__minf(k, w / bottom);
    if (left > 0) k = ui__minf(k, h / left);
    if (right > 0) k = ui__minf(k, h / right);
  }
  if (!(k >= 0)) k = 0;
  return _mm_mul_ps(_mm_mul_ps(r, _mm_set1_ps(k)), _mm_set1_ps(scale));
}
static inline void ui__radii(const f32 in[4], f32 s, f32 w, f32 h, f32 scale, f32 out[4]) {
  _mm_storeu_ps(out, ui__radii_v(in, s, w, h, scale));
}

// ---- Content hashes ----

#define UI_HASH_SEED 0x9E3779B97F4A7C15ull

u64 ui_hash_bytes(u64 seed, const void* bytes, u64 n) { return wyhash(bytes, n, seed); }

u64 ui_hash_clip_chain(u64 hash, f32 clip_value, const UIClipPathRecord* records, u32 record_count) {
  if (clip_value < 0.5f || !records) return hash;
  i64 c = (i64)(clip_value + 0.5f);
  for (u32 step = 0; step < 16 && c > 0; step++) {
    u64 p = (u64)(c - 1);
    if (p >= record_count) break;
    const UIClipPathRecord* r = &records[p];
    hash = ui_hash_bytes(hash, r, sizeof(*r));
    if (r->w[18] > 1.5f && r->w[19] > 0.5f) {
      u64 first = p + (u64)(r->w[19] + 0.5f);
      if (first < record_count) {
        i64 stops = (i64)(records[first].w[16] + 0.5f);
        u64 conts = stops > 1 ? (u64)(stops - 1) / 4 : 0;
        if (first + conts <= record_count) hash = ui_hash_bytes(hash, &records[first], conts * sizeof(UIClipPathRecord));
      }
    }
    if (r->w[17] < 0.5f) break;
    c -= (i64)(r->w[17] + 0.5f);
  }
  return hash;
}

void ui_set_layer_recording(UISystem* ui, bool on) { ui->record_layers = on ? 1 : 0; }

// The content hash of a quad draw: the quad without its clip number and paint position, its clip
// chain, texture, vertex count and scissor.
static u64 ui__quad_hash(const UIWalkState* ws, const UIQuadInstance* q, u64 texture, u32 vertices, const f32 scissor[4]) {
  UIQuadInstance key = *q;
  f32 clip = floorf(q->w[16] * 0.25f + 0.01f);
  key.w[16] = q->w[16] - 4 * clip;
  key.w[17] = 0;
  u64 h = ui_hash_bytes(UI_HASH_SEED, &key, sizeof(key));
  h = ui_hash_clip_chain(h, clip, ws->clip_records, ws->clip_record_count);
  if (q->w[19] > 0.5f && q->w[17] >= (f32)ws->owner->paint_base)
    h = ui_hash_paints(ws->owner, h, (u32)q->w[17] - ws->owner->paint_base, q->w[18] > 1 ? (u32)q->w[18] : 1u);
  h = ui_hash_bytes(h, &texture, sizeof(texture));
  h = ui_hash_bytes(h, &vertices, sizeof(vertices));
  return ui_hash_bytes(h, scissor, 16);
}

// ---- Batches ---------------------------------------------------------------------------------

// Batches written whole in place: no padding before the texture, and the job word with the tail.
static_assert(offsetof(UIDrawBatch, variant) + 4 == offsetof(UIDrawBatch, texture) &&
                  offsetof(UIDrawBatch, job) + 8 == sizeof(UIDrawBatch),
              "batch words");

static void ui__push_batch(UIWalkState* ws, const UIDrawBatch* b) {
  *(UIDrawBatch*)ui__array_push(&ws->batches) = *b;
}

static void ui__current_scissor(const UIWalkState* ws, f32 out[4]) { memcpy(out, ws->clip_stack[ws->clip_depth - 1], 16); }

// Whether a quad with word 16 = w16 and these bounds lies wholly inside every clip of its chain.
static bool ui__inside_clip_chain_of(const UIWalkState* ws, f32 w16, const f32 bounds[4]) {
  f32 c = floorf(w16 * 0.25f + 0.01f);
  if (c < 1 || !ws->clip_records) return false;
  u32 tested = 0;
  while (c >= 1) {
    u32 p = (u32)c - 1;
    if (p >= ws->clip_record_count || tested == 16) return false;
    const UIClipPathRecord* r = &ws->clip_records[p];
    if (!ui_clip_rect_inside(r, bounds[0], bounds[1], bounds[2], bounds[3])) return false;
    tested++;
    if (r->w[17] < 0.5f) break;
    c -= r->w[17];
  }
  return true;
}
// The unclipped case (no clip number, or no records) answered inline.
static UI_ALWAYS_INLINE bool ui__inside_clip_chain(const UIWalkState* ws, f32 w16, const f32 bounds[4]) {
  if (!(w16 * 0.25f + 0.01f >= 1) || !ws->clip_records) return false;
  return ui__inside_clip_chain_of(ws, w16, bounds);
}

// A quad that lies wholly inside every clip of its chain drops its clip reference.
static void ui__prepare_quad(UIWalkState* ws, UIQuadInstance* q, f32 bounds[4]) {
  ui__quad_bounds(q, bounds);
  if (ui__inside_clip_chain(ws, q->w[16], bounds)) q->w[16] -= 4 * floorf(q->w[16] * 0.25f + 0.01f);
}

// A run of frame quads: its range and its quad batch.
static UI_ALWAYS_INLINE void ui__push_quad_run(UIWalkState* ws, u32 first, u32 count, u32 variant, u32 direct, const f32 scissor[4],
                                               const f32 bounds[4], u32 vertices, u64 texture) {
  UIDrawRange* range = (UIDrawRange*)ui__array_push(&ws->ranges);
  *range = UIDrawRange{first, count, 0, 0, 0};
  // Written whole in the batch array (its padding too, as a cleared record has it), not built
  // aside and copied in.
  UIDrawBatch* b = (UIDrawBatch*)ui__array_push(&ws->batches);
  b->kind = UI_BATCH_QUADS;
  b->direct = direct;
  b->group = 0;
  memcpy(b->scissor, scissor, 16);
  memcpy(b->bounds, bounds, 16);
  b->range = ws->ranges.count - 1;
  b->first = first;
  b->count = count;
  b->vertices = vertices;
  b->variant = variant;
  b->texture = texture;
  b->extra = nullptr;
  const u64 zero = 0;
  memcpy(&b->job, &zero, 8);  // the job and the tail padding
}

// A run of staged quads that all carry known notes (finite and prepared when staged, with their
// bounds and variant), pushed while no layer items are recorded, with a scissor of numbers: the
// general push below with the cases that cannot arise taken out. Every quad is direct exactly when
// the texture is not the white one; the bounds are clamped and joined as there.
static void ui__push_noted_quads(UIWalkState* ws, u32 count, u64 texture, u32 vertices, const f32 scissor[4]) {
  const u32 direct = texture != UI_WHITE_TEXTURE;
  const __m128 clip_lo = _mm_setr_ps(scissor[0], scissor[1], 0, 0);
  const __m128 clip_hi = _mm_setr_ps(0, 0, scissor[0] + scissor[2], scissor[1] + scissor[3]);
  const __m128 empty = _mm_setr_ps(1e30f, 1e30f, -1e30f, -1e30f);
  const UIQuadNote* notes = ws->notes;
  const u32 first = ws->quads.count;
  auto push_run = [&](u32 run_first, u32 run_count, u32 variant, __m128 run_v) {
    f32 bounds[4];
    _mm_storeu_ps(bounds, run_v);
    ui__push_quad_run(ws, run_first, run_count, variant, direct, scissor, bounds, vertices, texture);
  };
  u32 run_start = 0, run_variant = notes[0].code & 0xFF;
  __m128 run_v = empty;
  for (u32 i = 0; i < count; i++) {
    u32 variant = notes[i].code & 0xFF;
    if (variant != run_variant) {
      push_run(first + run_start, i - run_start, run_variant, run_v);
      run_start = i, run_variant = variant, run_v = empty;
    }
    __m128 b = _mm_loadu_ps(notes[i].bounds);
    __m128 c = _mm_shuffle_ps(_mm_max_ps(b, clip_lo), _mm_min_ps(b, clip_hi), _MM_SHUFFLE(3, 2, 1, 0));
    run_v = _mm_shuffle_ps(_mm_min_ps(run_v, c), _mm_max_ps(run_v, c), _MM_SHUFFLE(3, 2, 1, 0));
  }
  ws->quads.count = first + count;
  push_run(first + run_start, count - run_start, run_variant, run_v);
}

// The run of `count` staged quads, which lie where the frame keeps its quads (from the frame's
// quad count on): each is prepared in place and joins the frame quads. Returns false, with nothing
// pushed, when a quad has a word that is not finite (such quads are dropped first, see below; the
// preparation of the quads before it is the same when it is done again). The first `finite`
// quads are known to be finite already and are not tested again.
static bool ui__push_quad_batches(UIWalkState* ws, u32 count, u32 finite, u64 texture, u32 vertices) {
  const u32 quads_before = ws->quads.count, ranges_before = ws->ranges.count;
  const u32 batches_before = ws->batches.count, items_before = ws->layer_items.count;
  bool textured = texture != UI_WHITE_TEXTURE;
  f32 scissor[4];
  ui__current_scissor(ws, scissor);
  u32 run_first = 0, run_count = 0, run_variant = 0, run_direct = 0;
  f32 run_bounds[4] = {1e30f, 1e30f, -1e30f, -1e30f};
  // Bounds are clamped to the scissor and joined into the run's four at a time. With a scissor of
  // numbers (as the clip stack always holds) the processor's max and min give what the scalar
  // forms give: max(b, s) is b > s ? b : s, the scissor for a NaN bound, and the clamped bounds,
  // never NaN, join the run by min and max alike.
  const f32 clip_x1 = scissor[0] + scissor[2], clip_y1 = scissor[1] + scissor[3];
  const bool vector_bounds = scissor[0] == scissor[0] && scissor[1] == scissor[1] && clip_x1 == clip_x1 && clip_y1 == clip_y1;
  if (vector_bounds && !ws->recording && ws->batch_unnoted == 0 && count > 0) {
    ui__push_noted_quads(ws, count, texture, vertices, scissor);
    return true;
  }
  const __m128 clip_lo = _mm_setr_ps(scissor[0], scissor[1], 0, 0), clip_hi = _mm_setr_ps(0, 0, clip_x1, clip_y1);
  __m128 run_v = _mm_setr_ps(1e30f, 1e30f, -1e30f, -1e30f);
  auto end_run = [&]() {
    if (vector_bounds) _mm_storeu_ps(run_bounds, run_v);
    if (!run_count) return;
    ui__push_quad_run(ws, run_first, run_count, run_variant, run_direct, scissor, run_bounds, vertices, texture);
    run_count = 0;
    run_bounds[0] = run_bounds[1] = 1e30f;
    run_bounds[2] = run_bounds[3] = -1e30f;
    run_v = _mm_setr_ps(1e30f, 1e30f, -1e30f, -1e30f);
  };
  const UIQuadNote* notes = ws->notes;
  for (u32 i = 0; i < count; i++) {
    UIQuadInstance& q = ((UIQuadInstance*)ws->quads.items)[ws->quads.count++];
    u32 code = notes[i].code;
    f32 bounds[4];
    u32 direct, variant;
    bool known = (code & UI_NOTE_KNOWN) != 0;
    if (known) {
      // Staged finite and prepared, with its bounds and variant: the quad itself is not read.
      direct = textured;  // such quads carry no backdrop job
      variant = code & 0xFF;
    } else {
      if (i >= finite && !ui__quad_finite(&q)) {
        ws->quads.count = quads_before, ws->ranges.count = ranges_before;
        ws->batches.count = batches_before, ws->layer_items.count = items_before;
        return false;
      }
      ui__prepare_quad(ws, &q, bounds);
      direct = textured || q.w[27] > 0.5f;
      variant = ui__quad_variant(&q);
    }
    if (run_count && (direct != run_direct || variant != run_variant)) end_run();
    if (!run_count) run_first = ws->quads.count - 1, run_direct = direct, run_variant = variant;
    run_count++;
    if (vector_bounds) {
      __m128 b;
      if (known) {
        b = _mm_loadu_ps(notes[i].bounds);
      } else {
        b = _mm_setr_ps(bounds[0], bounds[1], bounds[2], bounds[3]);
      }
      __m128 c = _mm_shuffle_ps(_mm_max_ps(b, clip_lo), _mm_min_ps(b, clip_hi), _MM_SHUFFLE(3, 2, 1, 0));
      run_v = _mm_shuffle_ps(_mm_min_ps(run_v, c), _mm_max_ps(run_v, c), _MM_SHUFFLE(3, 2, 1, 0));
      if (ws->recording && !direct) {
        // Layer items only for bounds that are not empty: x0 < x1 and y0 < y1.
        __m128 far = _mm_movehl_ps(c, c);
        if ((_mm_movemask_ps(_mm_cmplt_ps(c, far)) & 3) == 3) {
          UILayerItem* item = (UILayerItem*)ui__array_push(&ws->layer_items);
          item->hash = ui__quad_hash(ws, &q, texture, vertices, scissor);
          _mm_storeu_ps(item->bounds, c);
          item->layer = 0;
          item->batch = ws->batches.count;
        }
      }
      continue;
    }
    if (known) memcpy(bounds, notes[i].bounds, 16);
    bounds[0] = ui__maxf(bounds[0], scissor[0]), bounds[1] = ui__maxf(bounds[1], scissor[1]);
    bounds[2] = ui__minf(bounds[2], scissor[0] + scissor[2]), bounds[3] = ui__minf(bounds[3], scissor[1] + scissor[3]);
    run_bounds[0] = ui__minf(run_bounds[0], bounds[0]), run_bounds[1] = ui__minf(run_bounds[1], bounds[1]);
    run_bounds[2] = ui__maxf(run_bounds[2], bounds[2]), run_bounds[3] = ui__maxf(run_bounds[3], bounds[3]);
    if (ws->recording && !direct && bounds[0] < bounds[2] && bounds[1] < bounds[3]) {
      UILayerItem* item = (UILayerItem*)ui__array_push(&ws->layer_items);
      item->hash = ui__quad_hash(ws, &q, texture, vertices, scissor);
      memcpy(item->bounds, bounds, 16);
      item->layer = 0;
      item->batch = ws->batches.count;
    }
  }
  end_run();
  return true;
}

// Staged quads with a word that is not finite are not kept. They are found when the staged run is
// used (its batches pushed, or the staging capacity reached), not as each is written: reading a
// quad back while its stores are still in flight waits for them. The run is packed in place and
// the staged count and shadow mark become what they would have been had those quads never been
// staged.
// The quads checked by an earlier call for this run are not checked again.
static void ui__drop_unfinished(UIWalkState* ws) {
  UIQuadInstance* run = (UIQuadInstance*)ws->quads.items + ws->quads.count;
  u32 count = ws->staged - ws->batch_first;
  u32 kept = ws->staged_checked, shadow = ws->checked_shadow;
  UIQuadNote* notes = ws->notes;
  for (u32 i = kept; i < count; i++) {
    bool known = (notes[i].code & UI_NOTE_KNOWN) != 0;  // finite, and not a shadow
    if (!known) {
      if (!ui__quad_finite(&run[i])) continue;
      f32 w16 = run[i].w[16];
      f32 kind = w16 - 4 * floorf(w16 * 0.25f + 0.01f);
      shadow |= (u32)(kind > 0.5f);  // outer (1) and inset (2) shadows
    }
    if (kept != i) run[kept] = run[i], notes[kept] = notes[i];
    kept++;
  }
  ws->staged = ws->batch_first + kept;
  ws->batch_has_shadow = shadow;
  ws->staged_checked = kept;
  ws->checked_shadow = shadow;
}

static void ui__flush(UISystem* ui, UIWalkState* ws) {
  (void)ui;
  u32 count = ws->staged - ws->batch_first;
  // The common run (every quad noted, no layers recorded, a scissor of numbers) goes straight to
  // the noted push that ui__push_quad_batches would hand it to.
  const f32* scissor = ws->clip_stack[ws->clip_depth - 1];
  if (count && !ws->recording && ws->batch_unnoted == 0) {
    const f32 clip_x1 = scissor[0] + scissor[2], clip_y1 = scissor[1] + scissor[3];
    if (scissor[0] == scissor[0] && scissor[1] == scissor[1] && clip_x1 == clip_x1 && clip_y1 == clip_y1) {
      ui__push_noted_quads(ws, count, ws->batch_texture, ws->batch_has_shadow ? 24 : 6, scissor);
      count = 0;
    }
  }
  if (count && !ui__push_quad_batches(ws, count, ws->staged_checked, ws->batch_texture, ws->batch_has_shadow ? 24 : 6)) {
    ui__drop_unfinished(ws);
    count = ws->staged - ws->batch_first;
    if (count) ui__push_quad_batches(ws, count, count, ws->batch_texture, ws->batch_has_shadow ? 24 : 6);
  }
  ws->batch_first = ws->staged;
  ws->batch_has_shadow = 0;
  ws->staged_checked = 0;
  ws->checked_shadow = 0;
  ws->batch_unnoted = 0;
}

// The content hash of a glyph draw: its glyph instances, its style without the clip number and
// paint position, the clip chain and paints they name, the page texture, offset and scissor.
static u64 ui__glyph_hash(const UIWalkState* ws, const UIGlyphDraw* draw, const UIGlyphInstance* glyphs, u32 count,
                          u64 texture, const f32 scissor[4]) {
  UITextUniforms style = draw->uniforms;
  f32 clip = style.clip;
  u32 paint = style.paint;
  style.clip = 0;
  style.paint = 0;
  u64 h = ui_hash_bytes(UI_HASH_SEED, glyphs, (u64)count * sizeof(UIGlyphInstance));
  h = ui_hash_bytes(h, &style, sizeof(style));
  h = ui_hash_clip_chain(h, clip, ws->clip_records, ws->clip_record_count);
  if (paint >= 1 + ws->owner->paint_base) h = ui_hash_paints(ws->owner, h, paint - 1 - ws->owner->paint_base, 1);
  f32 offset[2] = {draw->offset_x, draw->offset_y};
  h = ui_hash_bytes(h, offset, sizeof(offset));
  h = ui_hash_bytes(h, &draw->mode, sizeof(draw->mode));
  h = ui_hash_bytes(h, &texture, sizeof(texture));
  return ui_hash_bytes(h, scissor, 16);
}

// Target-pixel bounds of a glyph run: each quad moved by the draw's offset and carried through its
// element basis as the text program does, widened by a pixel; false when a glyph has a
// perspective term (its bounds are left to the scissor).
static bool ui__glyph_bounds(const UIGlyphInstance* glyphs, u32 count, f32 dx, f32 dy, f32 out[4]) {
  out[0] = out[1] = 1e30f, out[2] = out[3] = -1e30f;
  for (u32 i = 0; i < count; i++) {
    const UIGlyphInstance& g = glyphs[i];
    const f32* m = g.basis;
    if (g.perspective[0] != 0 || g.perspective[1] != 0 || g.perspective[2] != 0) return false;
    bool identity = m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0;
    for (u32 k = 0; k < 4; k++) {
      f32 x = g.x + dx + ((k & 1) ? g.width : 0), y = g.y + dy + ((k & 2) ? g.height : 0);
      f32 tx = identity ? x : x * m[0] + y * m[2], ty = identity ? y : x * m[1] + y * m[3];
      out[0] = ui__minf(out[0], tx), out[1] = ui__minf(out[1], ty), out[2] = ui__maxf(out[2], tx), out[3] = ui__maxf(out[3], ty);
    }
  }
  out[0] = floorf(out[0]) - 1, out[1] = floorf(out[1]) - 1, out[2] = ceilf(out[2]) + 1, out[3] = ceilf(out[3]) + 1;
  return count > 0;
}

// While layers are recorded a run of glyphs with plain quads joins its group like quads do (kept
// out of line: the common push stays small).
static __attribute__((noinline)) void ui__record_glyph_batch(UISystem* ui, UIWalkState* ws, u32 index, u64 texture, u32 first,
                                                             u32 count, void* extra) {
  UIDrawBatch* b = (UIDrawBatch*)ws->batches.items + index;
  u32 glyph_count = 0;
  const UIGlyphInstance* glyphs = ui_text_frame_glyphs(ui, &glyph_count);
  const UIGlyphDraw* draw = (const UIGlyphDraw*)extra;
  f32 run[4];
  if (draw && glyphs && texture && (u64)first + count <= glyph_count &&
      ui__glyph_bounds(glyphs + first, count, draw->offset_x, draw->offset_y, run)) {
    f32 x0 = ui__maxf(run[0], b->bounds[0]), y0 = ui__maxf(run[1], b->bounds[1]);
    f32 x1 = ui__minf(run[2], b->bounds[2]), y1 = ui__minf(run[3], b->bounds[3]);
    if (x1 > x0 && y1 > y0) {
      b->direct = 0;
      b->bounds[0] = x0, b->bounds[1] = y0, b->bounds[2] = x1, b->bounds[3] = y1;
      UILayerItem* item = (UILayerItem*)ui__array_push(&ws->layer_items);
      item->hash = ui__glyph_hash(ws, draw, glyphs + first, count, texture, b->scissor);
      memcpy(item->bounds, b->bounds, 16);
      item->layer = 0;
      item->batch = index;
    }
  }
}

// A glyph batch pushed when the batch array is full: the array grown, then pushed as always.
static __attribute__((noinline)) void ui__push_glyph_batch_grown(UISystem* ui, u64 texture, u32 first, u32 count, void* extra) {
  ui__array_reserve(&ui->walk->batches, 1);
  ui_push_glyph_batch(ui, texture, first, count, extra);
}

void ui_push_glyph_batch(UISystem* ui, u64 texture, u32 first, u32 count, void* extra) {
  UIWalkState* ws = ui->walk;
  if (!ws) return;
  // Written in the batch array itself, not built aside and copied in, and written whole (its
  // padding too, as a cleared record has it) rather than cleared first.
  const u32 index = ws->batches.count;
  if (index == ws->batches.capacity) return ui__push_glyph_batch_grown(ui, texture, first, count, extra);
  ws->batches.count = index + 1;
  UIDrawBatch* b = (UIDrawBatch*)ws->batches.items + index;
  const f32* scissor = ws->clip_stack[ws->clip_depth - 1];
  const __m128 sc = _mm_loadu_ps(scissor);
  b->kind = UI_BATCH_GLYPHS;
  b->direct = 1;
  b->group = 0;
  _mm_storeu_ps(b->scissor, sc);
  // x0, y0, x0 + width, y0 + height
  _mm_storeu_ps(b->bounds, _mm_blend_ps(sc, _mm_add_ps(sc, _mm_movelh_ps(sc, sc)), 0xC));
  b->range = 0;
  b->first = first;
  b->count = count;
  b->vertices = 6;
  b->variant = 0;
  b->texture = texture;
  b->extra = extra;
  const u64 zero = 0;
  memcpy(&b->job, &zero, 8);  // the job and the tail padding
  if (ws->recording) return ui__record_glyph_batch(ui, ws, index, texture, first, count, extra);
}

void ui_push_text_shadow_batch(UISystem* ui, void* extra, const f32 rect[4], const f32 basis[4], const f32 perspective[4]) {
  UIWalkState* ws = ui->walk;
  if (!ws) return;
  UIDrawBatch b = {};
  b.kind = UI_BATCH_TEXT_SHADOW;
  b.direct = 1;
  ui__current_scissor(ws, b.scissor);
  f32 x0 = b.scissor[0], y0 = b.scissor[1], x1 = b.scissor[0] + b.scissor[2], y1 = b.scissor[1] + b.scissor[3];
  bool zero = basis[0] == 0 && basis[1] == 0 && basis[2] == 0 && basis[3] == 0;
  bool unit = basis[0] == 1 && basis[1] == 0 && basis[2] == 0 && basis[3] == 1;
  bool plain = (zero || unit) && perspective[0] == 0 && perspective[1] == 0 && perspective[2] == 0;
  if (plain) {
    x0 = ui__maxf(x0, rect[0]), y0 = ui__maxf(y0, rect[1]);
    x1 = ui__minf(x1, rect[0] + rect[2]), y1 = ui__minf(y1, rect[1] + rect[3]);
    if (!(x1 > x0) || !(y1 > y0)) return;
  }
  b.bounds[0] = x0, b.bounds[1] = y0, b.bounds[2] = x1, b.bounds[3] = y1;
  b.count = 1;
  b.vertices = 6;
  b.extra = extra;
  ui__push_batch(ws, &b);
}

// The next staging slot for a quad drawn with `texture`, not cleared.
static UIQuadInstance* ui__stage_slot_full(UISystem* ui, UIWalkState* ws, u64 texture) {
  if (ws->staged >= ui->quad_staging_capacity) ui__drop_unfinished(ws);
  if (ws->staged >= ui->quad_staging_capacity) {
    LOG_WARN("ui", "ui quad staging overflow, flushing batch");
    ws->result.staging_overflows++;
    ui__flush(ui, ws);
    ws->staged = ws->batch_first = 0;
  }
  if (ws->staged > ws->batch_first && ws->batch_texture != texture) ui__flush(ui, ws);
  ws->batch_texture = texture;
  // Staged quads are written where the frame keeps its quads, after those already pushed: the
  // batch push then prepares them in place instead of copying them over.
  UIFrameArray* a = &ws->quads;
  u32 at = a->count + (ws->staged - ws->batch_first);
  if (at >= a->capacity) {
    u32 cap = a->capacity ? a->capacity * 2 : 8;
    void* items = ui_frame_alloc_uncleared((u64)cap * a->size);
    if (at) memcpy(items, a->items, (u64)at * a->size);
    a->items = items;
    a->capacity = cap;
  }
  return &((UIQuadInstance*)a->items)[at];
}

// The common case inline: room in the staging area and in the frame's quads, and the batch's
// texture (or an empty batch); anything else takes the full path above.
static UI_ALWAYS_INLINE UIQuadInstance* ui__stage_slot(UISystem* ui, UIWalkState* ws, u64 texture) {
  u32 at = ws->quads.count + (ws->staged - ws->batch_first);
  if (ws->staged < ui->quad_staging_capacity && (ws->staged == ws->batch_first || ws->batch_texture == texture) &&
      at < ws->quads.capacity) {
    ws->batch_texture = texture;
    return &((UIQuadInstance*)ws->quads.items)[at];
  }
  return ui__stage_slot_full(ui, ws, texture);
}

// The next staging slot, cleared.
static UIQuadInstance* ui__stage(UISystem* ui, UIWalkState* ws, u64 texture) {
  UIQuadInstance* q = ui__stage_slot(ui, ws, texture);
  memset(q, 0, sizeof(*q));
  return q;
}

// Keeps the staged quad (one with a word that is not finite is dropped when the run is used).
static void ui__commit(UIWalkState* ws, UIQuadInstance* q, bool shadow) {
  (void)q;
  ws->notes[ws->staged - ws->batch_first].code = 0;
  ws->batch_unnoted++;
  ws->staged++;
  if (shadow) ws->batch_has_shadow = 1;
}

// ---- Quads of a command ----------------------------------------------------------------------

struct UIQuadFrame {
  f32 rect[4];  // pixels
  f32 sx, sy, s;
};

static UIQuadFrame ui__frame(const UISystem* ui, const UIRenderCommand* cmd, const UITransformParts* p) {
  UIQuadFrame f;
  f32 scale = ui->scale;
  f.sx = p->scale_x, f.sy = p->scale_y;
  f.s = f.sx == f.sy ? f.sx : 0.5f * (f.sx + f.sy);
  // (x sx + tx) scale, (y sy + ty) scale, w sx scale, h sy scale as one vector: the size lanes take
  // the products without the translation's sum (which would turn a -0 into +0).
  __m128 scaled = _mm_mul_ps(_mm_loadu_ps(&cmd->box.x), _mm_setr_ps(f.sx, f.sy, f.sx, f.sy));
  __m128 moved = _mm_blend_ps(_mm_add_ps(scaled, _mm_setr_ps(p->translate_x, p->translate_y, 0, 0)), scaled, 0xC);
  _mm_storeu_ps(f.rect, _mm_mul_ps(moved, _mm_set1_ps(scale)));
  return f;
}

static void ui__common(const UIWalkState* ws, UIQuadInstance* q, const UIQuadFrame* f, f32 kind) {
  memcpy(&q->w[0], f->rect, 16);
  q->w[16] = ws->clip_number * 4 + kind;
  memcpy(&q->w[28], ws->axes, 16);
  q->w[32] = ws->opacity;
  q->w[36] = ws->persp[0], q->w[37] = ws->persp[1], q->w[38] = ws->persp[2];
}

// Colour channels in linear light. Quads of a UI mostly repeat a few colours (a fill and its
// border, row after row), so the walk keeps the last two conversions, keyed by the channels' bits.
// Words 4-7 of a quad in colour c; a colour that is not finite gives alpha NaN (the quad is dropped).
static UI_ALWAYS_INLINE __m128 ui__color_v(UIWalkState* ws, UIColor c, f32 opacity) {
  // Not finite (an infinity or a NaN): all exponent bits set, tested for the four channels at once.
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  __m128i bits = _mm_castps_si128(_mm_setr_ps(c.r, c.g, c.b, c.a));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent)) != 0) return _mm_setr_ps(0, 0, 0, NAN);
  // The three channels' bits against a slot's, as one vector comparison (alpha's lane not read).
  auto same = [&](const u32* k) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi32(bits, _mm_loadu_si128((const __m128i*)k))) & 0xFFF) == 0xFFF;
  };
  u32 k[3];
  memcpy(&k[0], &c.r, 4), memcpy(&k[1], &c.g, 4), memcpy(&k[2], &c.b, 4);
  const u32 slot = ((k[0] * 0x9E3779B1u) ^ (k[1] * 0x85EBCA77u) ^ (k[2] * 0xC2B2AE3Du)) >> 28;
  if (!same(ws->color_keys[slot])) {
    const f32* table = ui__linear_table();
    ws->color_linear[slot][0] = ui__channel_linear(table, c.r);
    ws->color_linear[slot][1] = ui__channel_linear(table, c.g);
    ws->color_linear[slot][2] = ui__channel_linear(table, c.b);
    _mm_storeu_si128((__m128i*)ws->color_keys[slot], bits);
  }
  return _mm_blend_ps(_mm_loadu_ps(ws->color_linear[slot]), _mm_set1_ps(c.a / 255.0f * opacity), 0x8);
}
static UI_ALWAYS_INLINE void ui__color(UIWalkState* ws, UIQuadInstance* q, UIColor c, f32 opacity) {
  _mm_storeu_ps(&q->w[4], ui__color_v(ws, c, opacity));
}

static void ui__stage_shadows(UISystem* ui, UIWalkState* ws, const UIRenderCommand* cmd, const UIQuadFrame* f,
                              const UIElementExt* ext, const UICornerRadii* radii, bool inset) {
  if (!ext || !ext->shadow_count) return;
  const void** seen = inset ? &ws->inset_shadow_ext : &ws->outer_shadow_ext;
  if (*seen == ext) return;
  *seen = ext;
  f32 scale = ui->scale;
  for (u32 n = ext->shadow_count; n-- > 0;) {
    const UIBoxShadow* sh = &ext->shadows[n];
    if ((sh->inset != 0) != inset) continue;
    UIQuadInstance* q = ui__stage(ui, ws, ws->batch_texture);
    ui__common(ws, q, f, inset ? 2.0f : 1.0f);
    ui__color(ws, q, sh->color, ws->opacity);
    ui__radii(&radii->top_left, f->s, cmd->box.width * f->sx, cmd->box.height * f->sy, scale, &q->w[8]);
    q->w[12] = ext->border_left * f->sx * scale, q->w[13] = ext->border_right * f->sx * scale;
    q->w[14] = ext->border_top * f->sy * scale, q->w[15] = ext->border_bottom * f->sy * scale;
    q->w[20] = sh->offset_x * f->sx * scale, q->w[21] = sh->offset_y * f->sy * scale;
    q->w[22] = sh->blur * f->s * scale * 0.5f;
    q->w[23] = sh->spread * f->s * scale;
    q->w[24] = ext->effect;
    ui__commit(ws, q, true);
  }
}

// An untextured fill or a border of a command without an element extension: written whole from
// registers (ten 16-byte stores, no clearing first), tested for words that are not finite before
// it is kept, and given its bounds, clip and variant as it is staged, so that the batch push does
// not read it back. The words are those the general staging writes.
static UI_ALWAYS_INLINE void ui__stage_plain(UISystem* ui, UIWalkState* ws, const UIQuadFrame* f, __m128 color, __m128 radii,
                                             __m128 borders) {
  UIQuadInstance* q = ui__stage_slot(ui, ws, UI_WHITE_TEXTURE);
  __m128 rect = _mm_setr_ps(f->rect[0], f->rect[1], f->rect[2], f->rect[3]);
  __m128 axes = _mm_loadu_ps(ws->axes);
  __m128 persp = _mm_setr_ps(ws->persp[0], ws->persp[1], ws->persp[2], 0);
  // The clip word (four times a whole clip number below 2^31) and the opacity (bounded to 0..1, a
  // NaN made 1) are numbers whatever the command holds; so are the unit axes and the zero
  // perspective row of an axis-aligned command. The other words are tested.
  f32 w16 = ws->clip_number * 4 + 0.0f;
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  auto bad = [&](__m128 v) { return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(v), exponent), exponent); };
  __m128i any = _mm_or_si128(_mm_or_si128(bad(rect), bad(color)), _mm_or_si128(bad(radii), bad(borders)));
  if (!ws->axis_aligned) any = _mm_or_si128(any, _mm_or_si128(bad(axes), bad(persp)));
  if (_mm_movemask_epi8(any) != 0) return;  // not kept, as if never staged
  // The bounds go straight to the note (worked out in a local array, they were read back as one
  // 16-byte word while its four stores were in flight).
  UIQuadNote* note = &ws->notes[ws->staged - ws->batch_first];
  if (ws->axis_aligned) {
    // The corners are the rectangle's own (the first case of the bounds, known from the command),
    // in one vector: (x, y) and (x + w + 0, y + h + 0), whose smaller and larger of each axis the
    // processor's min and max give as ui__minf and ui__maxf do, the words being finite here.
    __m128 lo = _mm_movelh_ps(rect, rect);
    __m128 hi = _mm_add_ps(_mm_add_ps(lo, _mm_movehl_ps(rect, rect)), _mm_setzero_ps());
    _mm_storeu_ps(note->bounds, _mm_movelh_ps(_mm_min_ps(lo, hi), _mm_max_ps(lo, hi)));
  } else {
    ui__rect_bounds(f->rect[0], f->rect[1], f->rect[2], f->rect[3], 0.0f, ws->axes, ws->persp, note->bounds);
  }
  if (ui__inside_clip_chain(ws, w16, note->bounds)) w16 -= 4 * floorf(w16 * 0.25f + 0.01f);
  f32 c = floorf(w16 * 0.25f + 0.01f), k = w16 - 4 * c;
  const __m128 zero = _mm_setzero_ps();
  _mm_storeu_ps(&q->w[0], rect);
  _mm_storeu_ps(&q->w[4], color);
  _mm_storeu_ps(&q->w[8], radii);
  _mm_storeu_ps(&q->w[12], borders);
  _mm_storeu_ps(&q->w[16], _mm_setr_ps(w16, 0, 0, 0));
  _mm_storeu_ps(&q->w[20], zero);
  _mm_storeu_ps(&q->w[24], zero);
  _mm_storeu_ps(&q->w[28], axes);
  _mm_storeu_ps(&q->w[32], _mm_setr_ps(ws->opacity, 0, 0, 0));
  _mm_storeu_ps(&q->w[36], persp);
  // Kind 0 (always, for clip numbers far below 2^21): the quad is a plain surface.
  if (k == 0) {
    note->code = UI_NOTE_KNOWN | (c > 0.5f ? UI_QUAD_VARIANT_SURFACE_CLIP : UI_QUAD_VARIANT_SURFACE);
  } else {
    note->code = 0;
    ws->batch_unnoted++;
  }
  u32 index = (u32)(note - ws->notes);
  if (ws->staged_checked == index) ws->staged_checked++;
  ws->staged = ws->batch_first + index + 1;
}

static void ui__stage_fill(UISystem* ui, UIWalkState* ws, const UIRenderCommand* cmd, const UIQuadFrame* f,
                           const UIElementExt* ext, UIColor color, const UICornerRadii* radii, u64 texture) {
  f32 scale = ui->scale;
  if (!ext && texture == UI_WHITE_TEXTURE) {
    ui__stage_plain(ui, ws, f, ui__color_v(ws, color, ws->opacity),
                    ui__radii_v(&radii->top_left, f->s, cmd->box.width * f->sx, cmd->box.height * f->sy, scale),
                    _mm_setzero_ps());
    return;
  }
  UIQuadInstance* q = ui__stage(ui, ws, texture);
  ui__common(ws, q, f, 0);
  ui__color(ws, q, color, ws->opacity);
  ui__radii(&radii->top_left, f->s, cmd->box.width * f->sx, cmd->box.height * f->sy, scale, &q->w[8]);
  if (ext) {
    q->w[24] = ext->effect;
    if (ext->cut_corner_mask) q->w[33] = (f32)ext->cut_corner_mask, q->w[34] = ext->cut_rounding * f->s * scale;
    if (cmd->command_type == UI_RENDER_COMMAND_RECTANGLE) ui_quad_apply_paint(ui, q, ext, 0, ws->opacity);
  }
  ui__commit(ws, q, false);
}

static void ui__stage_border(UISystem* ui, UIWalkState* ws, const UIRenderCommand* cmd, const UIQuadFrame* f,
                             const UIElementExt* ext) {
  f32 scale = ui->scale;
  const auto& b = cmd->data.border;
  if (!ext) {
    // The four widths at once: the processor's max with zero answers as ui__maxf(width, 0) (a NaN
    // or a negative gives 0), then the products in the same order.
    static_assert(offsetof(UIRenderCommand, data.border.bottom) == offsetof(UIRenderCommand, data.border.left) + 12,
                  "border widths");
    if (b.left > 0 || b.right > 0 || b.top > 0 || b.bottom > 0) {
      __m128 widths = _mm_max_ps(_mm_loadu_ps(&b.left), _mm_setzero_ps());
      widths = _mm_mul_ps(_mm_mul_ps(widths, _mm_setr_ps(f->sx, f->sx, f->sy, f->sy)), _mm_set1_ps(scale));
      ui__stage_plain(ui, ws, f, ui__color_v(ws, b.color, ws->opacity),
                      ui__radii_v(&b.radii.top_left, f->s, cmd->box.width * f->sx, cmd->box.height * f->sy, scale), widths);
    }
    return;
  }
  if (b.left > 0 || b.right > 0 || b.top > 0 || b.bottom > 0) {
    UIQuadInstance* q = ui__stage(ui, ws, UI_WHITE_TEXTURE);
    ui__common(ws, q, f, 0);
    ui__color(ws, q, b.color, ws->opacity);
    ui__radii(&b.radii.top_left, f->s, cmd->box.width * f->sx, cmd->box.height * f->sy, scale, &q->w[8]);
    q->w[12] = ui__maxf(b.left, 0.0f) * f->sx * scale, q->w[13] = ui__maxf(b.right, 0.0f) * f->sx * scale;
    q->w[14] = ui__maxf(b.top, 0.0f) * f->sy * scale, q->w[15] = ui__maxf(b.bottom, 0.0f) * f->sy * scale;
    if (ext) {
      q->w[24] = ext->effect;
      q->w[26] = (f32)ext->border_setting;
      if (ext->cut_corner_mask) q->w[33] = (f32)ext->cut_corner_mask, q->w[34] = ext->cut_rounding * f->s * scale;
      ui_quad_apply_paint(ui, q, ext, 1, ws->opacity);
    }
    ui__commit(ws, q, false);
  }
  if (!ext || !(ext->outline_width > 0) || !(ext->outline_color.a > 0 || ext->outline_paint)) return;
  // The outline: a ring grown by width + offset on each side.
  f32 grow = ext->outline_width + ext->outline_offset;
  UIQuadFrame g = *f;
  g.rect[0] -= grow * f->sx * scale, g.rect[1] -= grow * f->sy * scale;
  g.rect[2] += 2 * grow * f->sx * scale, g.rect[3] += 2 * grow * f->sy * scale;
  UIQuadInstance* q = ui__stage(ui, ws, UI_WHITE_TEXTURE);
  ui__common(ws, q, &g, 0);
  ui__color(ws, q, ext->outline_color, ws->opacity);
  const f32* r = &b.radii.top_left;
  const u32 corner_bits[4] = {1, 2, 4, 8};
  for (u32 i = 0; i < 4; i++) {
    f32 out = 0;
    if (r[i] > 0)
      out = (ext->cut_corner_mask & corner_bits[i]) ? ui__maxf(r[i] + grow * 0.58578646f, 0.0f)
                                                     : ext->outline_width + ui__maxf(r[i] + ext->outline_offset, 0.0f);
    q->w[8 + i] = out * f->s * scale;
  }
  for (u32 i = 0; i < 4; i++) q->w[12 + i] = ext->outline_width * (i < 2 ? f->sx : f->sy) * scale;
  ui_quad_apply_paint(ui, q, ext, 2, ws->opacity);
  ui__commit(ws, q, false);
}

// ---- Clip rectangles ---------------------------------------------------------------------------

static void ui__clip_push(UIWalkState* ws, const UISystem* ui, const UIRenderCommand* cmd, const UITransformParts* p) {
  if (ws->clip_depth >= UI_CLIP_STACK_MAX) {
    ws->ignored_pushes++;
    return;
  }
  UIRectF r;
  if (!p->project_corners && cmd->transform.b == 0 && cmd->transform.c == 0) {
    UIQuadFrame f = ui__frame(ui, cmd, p);
    r = UIRectF{f.rect[0], f.rect[1], f.rect[2], f.rect[3]};
  } else {
    r = ui_command_screen_bounds(ui->scale, cmd, UIRectF{cmd->box.x, cmd->box.y, cmd->box.width, cmd->box.height}, 0);
    f32 x0 = floorf(r.x), y0 = floorf(r.y);
    r = UIRectF{x0, y0, ceilf(r.x + r.width) - x0, ceilf(r.y + r.height) - y0};
  }
  const f32* top = ws->clip_stack[ws->clip_depth - 1];
  f32 x0 = ui__maxf(top[0], r.x), y0 = ui__maxf(top[1], r.y);
  f32 x1 = ui__minf(top[0] + top[2], r.x + r.width), y1 = ui__minf(top[1] + top[3], r.y + r.height);
  if (!(x1 > x0)) x1 = x0;
  if (!(y1 > y0)) y1 = y0;
  f32* e = ws->clip_stack[ws->clip_depth++];
  e[0] = x0, e[1] = y0, e[2] = x1 - x0, e[3] = y1 - y0;
}

static void ui__clip_pop(UIWalkState* ws) {
  if (ws->ignored_pushes) {
    ws->ignored_pushes--;
    return;
  }
  if (ws->clip_depth > 1) ws->clip_depth--;
}

// ---- The walk --------------------------------------------------------------------------------

static bool ui__build_clip_records(UISystem* ui, UIWalkState* ws) {
  u32 count = ui_clip_records_count(ui->clip_nodes.items, ui->clip_nodes.length);
  if (!count) return true;
  UIClipPathRecord* recs = (UIClipPathRecord*)ui_frame_alloc((u64)count * sizeof(UIClipPathRecord));
  ui_clip_records_build(ui->clip_nodes.items, ui->clip_nodes.length, ui->scale, recs, count);
  if (!ui_clip_buffer_take(ui, count, recs)) return false;
  ws->clip_records = recs;
  ws->clip_record_count = count;
  return true;
}

void ui_set_clip_path_capacity(UISystem* ui, u32 records) { ui->buffers[UI_BUFFER_CLIP_PATH].capacity = records; }

// A rectangle or image: a custom draw, or outer shadows, the fill and inset shadows.
static void ui__draw_box(UISystem* ui, UIWalkState* ws, const UIRenderCommand* cmd, const UIQuadFrame& f,
                         const UIElementExt* ext) {
  i32 type = cmd->command_type;
  if (ext && ext->paint.custom_kind) {
    ui__flush(ui, ws);
    UIDrawBatch b = {};
    b.kind = UI_BATCH_CUSTOM;
    b.direct = 1;
    ui__current_scissor(ws, b.scissor);
    memcpy(b.bounds, f.rect, 16);
    b.extra = (void*)ext;
    ui__push_batch(ws, &b);
    return;
  }
  u64 texture = UI_WHITE_TEXTURE;
  UIColor color = cmd->data.rectangle.color;
  const UICornerRadii* radii = &cmd->data.rectangle.radii;
  if (type == UI_RENDER_COMMAND_IMAGE) {
    texture = (u64)(uintptr_t)cmd->data.image.data;
    if (!texture) return;
    color = cmd->data.image.background_color;
    if (color.r == 0 && color.g == 0 && color.b == 0 && color.a == 0) color = UIColor{255, 255, 255, 255};
    radii = &cmd->data.image.radii;
  }
  bool shadows = ext && ext->shadow_count;  // the staging call is made only with shadows to stage
  if (shadows) ui__stage_shadows(ui, ws, cmd, &f, ext, radii, false);
  if (!ext || !ext->no_own_fill || type == UI_RENDER_COMMAND_IMAGE) ui__stage_fill(ui, ws, cmd, &f, ext, color, radii, texture);
  if (shadows) ui__stage_shadows(ui, ws, cmd, &f, ext, radii, true);
}

// One command: its transform terms, then the quads, batch breaks and clips of its type.
// `index`: the command's place in the frame's commands (0 when it is not one of them).
static void ui__draw_command(UISystem* ui, UIWalkState* ws, const UIRenderCommand* cmd, u32 index) {
  i32 type = cmd->command_type;
  UIRenderCommand plain;
  if (type == UI_RENDER_COMMAND_SCISSOR_END) {
    plain = *cmd;
    plain.transform = ui_transform_identity();
    cmd = &plain;
  }
  // A scale and an offset (a, d > 0; b, c, px, py, pw zero) is told by two vector comparisons and
  // taken apart here; any other transform (or a NaN term) goes to the full decomposition.
  UITransformParts p;
  const f32* t = &cmd->transform.a;
  __m128 lin = _mm_loadu_ps(t), move = _mm_loadu_ps(t + 4);
  __m128 zero = _mm_setzero_ps();
  int simple = _mm_movemask_ps(_mm_blend_ps(_mm_cmpgt_ps(lin, zero), _mm_cmpeq_ps(lin, zero), 0x6)) |
              (_mm_movemask_ps(_mm_cmpeq_ps(move, zero)) << 4);
  const bool simple_transform = (simple & 0xCF) == 0xCF && cmd->transform.pw == 0;
  if (type == UI_RENDER_COMMAND_TEXT) {
    // Text takes its transform apart itself and stages no quads: of the terms below it needs only
    // whether it is drawn and its clip number (the next command sets the rest again for its own).
    if (!simple_transform && !ui_transform_decompose(cmd).drawable) return;
    ws->clip_number = ws->clips_on && cmd->clip_path_index > 0 ? (f32)cmd->clip_path_index : 0.0f;
    ui__flush(ui, ws);
    ui_text_walk_command(ui, cmd, index, ws->target_w, ws->target_h, ws->clip_number);
    return;
  }
  if (simple_transform) {
    p = UITransformParts{};
    p.scale_x = t[0], p.scale_y = t[3], p.translate_x = t[4], p.translate_y = t[5];
    p.axis[0] = 1, p.axis[3] = 1;
    p.drawable = true;
    p.axis_aligned = true;
  } else {
    p = ui_transform_decompose(cmd);
  }
  memcpy(ws->axes, p.axis, 16);
  ws->axis_aligned = p.axis_aligned;
  bool persp = p.perspective[0] != 0 || p.perspective[1] != 0 || p.perspective[2] != 0;
  ws->persp[0] = persp ? p.perspective[0] / ui->scale : 0.0f;
  ws->persp[1] = persp ? p.perspective[1] / ui->scale : 0.0f;
  ws->persp[2] = persp ? p.perspective[2] - 1.0f : 0.0f;  // w = x p0 + y p1 + 1 + p2
  ws->opacity = cmd->opacity > 0 ? (cmd->opacity < 1 ? cmd->opacity : 1.0f) : (cmd->opacity == 0 ? 0.0f : 1.0f);
  ws->clip_number = ws->clips_on && cmd->clip_path_index > 0 ? (f32)cmd->clip_path_index : 0.0f;
  if (!p.drawable && type != UI_RENDER_COMMAND_SCISSOR_START && type != UI_RENDER_COMMAND_SCISSOR_END) return;
  const UIElementExt* ext = (const UIElementExt*)cmd->user_data;
  if (ext && ext->tag != UI_ELEMENT_EXT_TAG) ext = nullptr;
  UIQuadFrame f = ui__frame(ui, cmd, &p);
  switch (type) {
    case UI_RENDER_COMMAND_RECTANGLE:
    case UI_RENDER_COMMAND_IMAGE:
      ui__draw_box(ui, ws, cmd, f, ext);
      break;
    case UI_RENDER_COMMAND_BORDER:
      ui__stage_border(ui, ws, cmd, &f, ext);
      break;
    case UI_RENDER_COMMAND_SCISSOR_START:
      if (ext) ui__stage_shadows(ui, ws, cmd, &f, ext, &cmd->data.rectangle.radii, false);
      ui__flush(ui, ws);
      ui__clip_push(ws, ui, cmd, &p);
      break;
    case UI_RENDER_COMMAND_SCISSOR_END:
      ui__flush(ui, ws);
      ui__clip_pop(ws);
      break;
    default:
      break;
  }
}

void ui_draw_commands(UISystem* ui, UIRenderCommandArray commands) {
  UIWalkState* ws = (UIWalkState*)ui_frame_alloc(sizeof(UIWalkState));
  ui->walk = ws;
  ws->batches.size = sizeof(UIDrawBatch);
  ws->quads.size = sizeof(UIQuadInstance);
  ws->ranges.size = sizeof(UIDrawRange);
  ws->layer_items.size = sizeof(UILayerItem);
  ws->recording = ui->record_layers;
  ws->opacity = 1;
  ws->target_w = ui->width * ui->scale;
  ws->target_h = ui->height * ui->scale;
  ws->clip_stack[0][2] = ws->target_w;
  ws->clip_stack[0][3] = ws->target_h;
  ws->clip_depth = 1;
  ws->clips_on = ui__build_clip_records(ui, ws);
  ws->owner = ui;
  ws->notes = (UIQuadNote*)ui_frame_alloc_uncleared((u64)(ui->quad_staging_capacity ? ui->quad_staging_capacity : 1) *
                                                    sizeof(UIQuadNote));
  // About what the last frame drew, so they seldom grow.
  ui__array_reserve(&ws->quads, ui->walk_quads_last);
  ui__array_reserve(&ws->batches, ui->walk_batches_last);
  ui__array_reserve(&ws->ranges, ui->walk_ranges_last);
  if (ws->recording) ui__array_reserve(&ws->layer_items, ui->walk_items_last);
  ui_upload_paints(ui);
  ui_text_walk_begin(ui);
  // Backdrop splits go in before the element that opened each one.
  const UIBackdropState* splits = commands.items == ui->commands.items ? ui->backdrop : nullptr;
  u32 split = 0;
  // The command index of the next split (the splits are planned when the frame ends, before the walk).
  u32 next_split = splits && splits->split_count > 0 ? splits->split_keys[0] : 0xFFFFFFFFu;
  const UIRenderCommand* base = ui->commands.items;
  const bool own_commands = base && commands.items == base && commands.length <= ui->commands.length;
  for (i32 j = 0; j < commands.length; j++) {
    if (j + 4 < commands.length) {
      // Commands are read once, in order: fetch a few ahead.
      const char* ahead = (const char*)&commands.items[j + 4];
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
      __builtin_prefetch(ahead + sizeof(UIRenderCommand) - 1);
    }
    if ((u32)j == next_split) {
      ui__flush(ui, ws);
      UIDrawBatch b = {};
      b.kind = UI_BATCH_SPLIT;
      b.direct = 1;
      ui__current_scissor(ws, b.scissor);
      b.bounds[0] = b.scissor[0], b.bounds[1] = b.scissor[1];
      b.bounds[2] = b.scissor[0] + b.scissor[2], b.bounds[3] = b.scissor[1] + b.scissor[3];
      b.job = split++;
      ui__push_batch(ws, &b);
      next_split = split < splits->split_count ? splits->split_keys[split] : 0xFFFFFFFFu;
    }
    const UIRenderCommand* cmd = &commands.items[j];
    // The frame's own commands are walked by their places; any other array is found in them or not.
    u32 index = (u32)j;
    if (!own_commands) index = base && cmd >= base && cmd < base + ui->commands.length ? (u32)(cmd - base) : 0;
    ui__draw_command(ui, ws, cmd, index);
  }
  ui__flush(ui, ws);
  ui_text_walk_end(ui);
  // Immediate drawing: every quad batch's range goes to the GPU buffer in batch order.
  ui_upload_frame_quads(ui, (UIDrawRange*)ws->ranges.items, ws->ranges.count, (const UIQuadInstance*)ws->quads.items,
                        ws->quads.count);
  ui_text_upload_frame_glyphs(ui);
  ui->walk_quads_last = ws->quads.count;
  ui->walk_batches_last = ws->batches.count;
  ui->walk_ranges_last = ws->ranges.count;
  ui->walk_items_last = ws->layer_items.count;
  UIWalkResult* r = &ws->result;
  r->batches = (const UIDrawBatch*)ws->batches.items;
  r->batch_count = ws->batches.count;
  r->quads = (const UIQuadInstance*)ws->quads.items;
  r->quad_count = ws->quads.count;
  r->ranges = (const UIDrawRange*)ws->ranges.items;
  r->range_count = ws->ranges.count;
  r->clip_records = ws->clip_records;
  r->clip_record_count = ws->clip_record_count;
  r->layer_items = (const UILayerItem*)ws->layer_items.items;
  r->layer_item_count = ws->layer_items.count;
}

void ui_render(UISystem* ui) {
  if (!ui || !ui->initialised) return;
  if (ui->frame_ended && ui->commands.length > 0) {
    ui_draw_commands(ui, ui->commands);
    if (ui->in_overlay) ui_draw_walk(ui);  // inside the overlay pass (or a test's own pass)
  }
  ui->commands = UIRenderCommandArray{};
  ui->clip_nodes = UIClipPathNodeArray{};
  ui->paint_count = 0;
  ui->frame_ended = 0;
  ui_text_shadow_frame_end(ui);
}

const UIWalkResult* ui_walk_result(const UISystem* ui) { return ui->walk ? &ui->walk->result : nullptr; }
