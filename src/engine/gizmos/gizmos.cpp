// The gizmo system's record, its creation, the queues filled from any lane and the flush that
// turns them into the frame's GPU buffers.
#include "engine/gizmos/gizmos.h"
#include "engine/gizmos/gizmos_boxes.h"
#include "engine/gizmos/gizmos_internal.h"

#include "engine/assets/asset_system.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/rendering.h"
#include "lib/math/math_base.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <math.h>
#include <string.h>

namespace {

const char* const kPrimitivePaths[GIZMO_PRIMITIVE_COUNT] = {
    "engine/primitives/cube.glb", "engine/primitives/sphere.glb", "engine/primitives/hemisphere.glb",
    "engine/primitives/cylinder.glb", "engine/primitives/cone.glb"};

constexpr f32 kPi = 3.1415927f;

f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

u32 calling_lane(void) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->lane : 0;
  return lane < GIZMO_MAX_LANES ? lane : 0;
}

// The calling lane's record, its arena made on first use (only that lane touches it).
GizmoLane* lane_record(GizmoSystem* s) { return &s->lanes[calling_lane()]; }

template <typename T>
bool list_push(Arena** arena, GizmoList<T>* list, const T* item, u32 initial) {
  if (list->count == list->capacity) {
    if (!*arena) *arena = ARENA_CREATE(64ull << 20, 64ull << 10);
    u32 grown = list->capacity ? list->capacity * 2 : initial;
    T* items = (T*)arena_alloc(*arena, (u64)grown * sizeof(T), 16, 0);
    if (!items) return false;
    if (list->count) memcpy(items, list->items, (u64)list->count * sizeof(T));
    list->items = items;
    list->capacity = grown;
  }
  list->items[list->count++] = *item;
  return true;
}

// A thread's blocks, per system (a few systems at once keep theirs; a fifth takes the place of
// the cursor least recently made, leaving the rest of its blocks as gaps the flush closes).
constexpr u32 kNoBlock = ~0u;
struct LineCursor {
  u64 epoch;                   // the system frame the blocks belong to
  const GizmoSystem* system;   // whose frames they are (a hint: the start of the next frame)
  GizmoLineFill* fill[2];      // per layer: the open block (null: none)
  GizmoSegment* base[2];       // its first slot
  u32 block[2];                // its index (kNoBlock: none yet this frame)
  u32 first[2];                // the frame's first block, where the next frame starts
  u32 start[2];                // where this frame's claims start (kNoBlock: no earlier frame)
  u32 displaced;               // made in place of another system's cursor
};
struct LineCursors {
  LineCursor cursor[4];
  u32 last;  // the cursor of the last line queued
  u32 victim;
};
// Zero-initialised (no epoch is 0), nothing runs at thread start or exit.
thread_local LineCursors t_line_cursors __attribute__((tls_model("initial-exec")));
u64 g_line_epoch;  // atomic: hands out the systems' frame numbers

u64 next_line_epoch(void) { return __atomic_add_fetch(&g_line_epoch, 1, __ATOMIC_RELAXED); }

// The calling thread's cursor for the system's current frame: its own of this frame, else the
// one of the system's last frame (whose first blocks this frame starts from), else a new one.
__attribute__((noinline)) LineCursor* line_cursor(LineCursors* t, const GizmoSystem* s, u64 epoch) {
  for (u32 i = 0; i < 4; ++i)
    if (t->cursor[i].epoch == epoch) {
      t->last = i;
      return &t->cursor[i];
    }
  u32 slot = 4;
  for (u32 i = 0; i < 4 && slot == 4; ++i)
    if (t->cursor[i].epoch && t->cursor[i].system == s) slot = i;
  LineCursor* c;
  if (slot < 4) {
    c = &t->cursor[slot];
    const LineCursor old = *c;
    *c = LineCursor{};
    c->start[0] = old.first[0], c->start[1] = old.first[1];
  } else {
    slot = t->victim;
    t->victim = (slot + 1) & 3;
    c = &t->cursor[slot];
    // Taking a cursor in use: this thread may have held blocks of this frame under a cursor it
    // gave up, so its next blocks may lie below those.
    const u32 displaced = c->epoch != 0;
    *c = LineCursor{};
    c->start[0] = c->start[1] = kNoBlock;
    c->displaced = displaced;
  }
  c->epoch = epoch;
  c->system = s;
  c->block[0] = c->block[1] = kNoBlock;
  c->first[0] = c->first[1] = kNoBlock;
  t->last = slot;
  return c;
}

// Claims a block of one layer for the cursor, the first free in this frame upward from: after
// its open block, the one claimed after that block last frame (or the next one); the frame's
// first, where it started last frame; for a thread new to the system, the count of blocks
// claimed so far. Its first slot; null when no block is left (the line counted as dropped).
__attribute__((noinline)) GizmoSegment* line_slot_in_new_block(GizmoSystem* s, u32 which, LineCursor* c) {
  const u32 blocks = s->line_blocks;
  GizmoLineFill* fills = s->line_fills[which];
  const u32 open = c->block[which];
  u32 from = c->start[which];
  if (open != kNoBlock) {
    const u32 after = __atomic_load_n(&fills[open].next, __ATOMIC_RELAXED);
    from = after > open && after < blocks ? after : open + 1;
  }
  if (from == kNoBlock) from = __atomic_load_n(&s->line_claimed[which], __ATOMIC_RELAXED);
  if (from >= blocks) from = 0;
  for (u32 tried = 0; tried < blocks && __atomic_load_n(&s->line_claimed[which], __ATOMIC_RELAXED) < blocks; ++tried) {
    const u32 b = from + tried < blocks ? from + tried : from + tried - blocks;
    GizmoLineFill* f = &fills[b];
    u64 seen = __atomic_load_n(&f->claim, __ATOMIC_RELAXED);
    if (seen == c->epoch ||
        !__atomic_compare_exchange_n(&f->claim, &seen, c->epoch, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      continue;
    const u32 ticket = __atomic_fetch_add(&s->line_claimed[which], 1u, __ATOMIC_RELAXED);
    s->line_ticket_blocks[which][ticket] = b;
    f->ticket = ticket;
    f->limit = b + 1 < blocks ? (u32)GIZMO_LINE_BLOCK : s->max_line_segments - b * GIZMO_LINE_BLOCK;
    __atomic_store_n(&f->count, 1u, __ATOMIC_RELAXED);
    if (c->displaced || (open != kNoBlock && b < open)) __atomic_store_n(&s->line_unordered[which], 1u, __ATOMIC_RELAXED);
    if (open != kNoBlock) __atomic_store_n(&fills[open].next, b, __ATOMIC_RELAXED);
    if (c->first[which] == kNoBlock) c->first[which] = b;
    c->block[which] = b;
    c->fill[which] = f;
    c->base[which] = &s->lines[which][(u64)b * GIZMO_LINE_BLOCK];
    return c->base[which];
  }
  c->fill[which] = nullptr;
  __atomic_fetch_add(&s->line_dropped[which], 1u, __ATOMIC_RELAXED);
  return nullptr;
}

// The slot of the next line of one layer in the calling thread's block (a new block when it is
// full), its fill counted; null when the queue is full. The caller writes the record straight
// into the slot.
inline GizmoSegment* line_slot(GizmoSystem* s, u32 layer) {
  const u32 which = layer ? 1 : 0;
  LineCursors* t = &t_line_cursors;
  const u64 epoch = __atomic_load_n(&s->line_epoch, __ATOMIC_RELAXED);
  LineCursor* c = &t->cursor[t->last];
  if (__builtin_expect(c->epoch != epoch, 0)) c = line_cursor(t, s, epoch);
  GizmoLineFill* fill = c->fill[which];
  if (__builtin_expect(fill != nullptr, 1)) {
    const u32 n = __atomic_load_n(&fill->count, __ATOMIC_RELAXED);
    if (__builtin_expect(n < fill->limit, 1)) {
      __atomic_store_n(&fill->count, n + 1, __ATOMIC_RELAXED);
      return c->base[which] + n;
    }
  }
  return line_slot_in_new_block(s, which, c);
}

// Closes the gaps between one layer's blocks of this frame, keeping each thread's lines in the
// order it queued them: the blocks in index order (each thread claims upward), or, when some
// thread claimed below a block it held, in the order of the claims, through the spare array.
// The lines kept.
u32 gather_lines(GizmoSystem* s, u32 which) {
  const u32 blocks = s->line_blocks;
  u32 claimed = __atomic_load_n(&s->line_claimed[which], __ATOMIC_ACQUIRE);
  if (claimed > blocks) claimed = blocks;
  GizmoSegment* lines = s->lines[which];
  GizmoLineFill* fills = s->line_fills[which];
  const u32* ticket_blocks = s->line_ticket_blocks[which];
  u32 kept = 0;
  if (__atomic_load_n(&s->line_unordered[which], __ATOMIC_RELAXED)) {
    for (u32 t = 0; t < claimed; ++t) {
      GizmoLineFill* f = &fills[ticket_blocks[t]];
      const u32 n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
      f->count = 0;
      memcpy(s->line_spare + kept, lines + (u64)ticket_blocks[t] * GIZMO_LINE_BLOCK, (u64)n * sizeof(GizmoSegment));
      kept += n;
    }
    if (kept) memcpy(lines, s->line_spare, (u64)kept * sizeof(GizmoSegment));
  } else {
    // The claimed blocks in index order: a bit per block.
    u64* marks = s->line_block_marks;
    const u32 words = (blocks + 63) / 64;
    memset(marks, 0, (u64)words * 8);
    for (u32 t = 0; t < claimed; ++t) marks[ticket_blocks[t] / 64] |= 1ull << (ticket_blocks[t] % 64);
    for (u32 w = 0; w < words; ++w)
      for (u64 m = marks[w]; m; m &= m - 1) {
        const u32 b = w * 64 + (u32)__builtin_ctzll(m);
        GizmoLineFill* f = &fills[b];
        const u32 n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
        f->count = 0;
        if (n && kept != b * GIZMO_LINE_BLOCK)
          memmove(lines + kept, lines + (u64)b * GIZMO_LINE_BLOCK, (u64)n * sizeof(GizmoSegment));
        kept += n;
      }
  }
  __atomic_store_n(&s->line_claimed[which], 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&s->line_unordered[which], 0u, __ATOMIC_RELAXED);
  return kept;
}

GpuBuffer make_storage(u32 elements, u32 stride, const char* label) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_CPU_WRITE;
  d.size = elements * stride;
  d.stride = stride;
  d.label = label;
  return gpu_make_buffer(&d);
}

// Clamps one kind's queued counts (scene and overlay, each already within its array) to the
// capacity, warning once (per frame and kind) with the setting to raise when `asked` passes what
// is kept; the kept counts in s (scene) and o (overlay).
void clamp_counts(u32 scene, u32 overlay, u64 asked, u32 capacity, const char* kind, const char* setting, u32* s, u32* o,
                  u32* dropped) {
  if (scene > capacity) scene = capacity;
  if (overlay > capacity) overlay = capacity;
  if (scene + overlay > capacity) overlay = capacity - scene;
  *dropped = (u32)(asked - scene - overlay);
  if (*dropped)
    LOG_WARN("rendering", "gizmo % overflow: % queued this frame, % kept; raise %", kind, asked, scene + overlay, setting);
  *s = scene, *o = overlay;
}

// The last colour converted on this thread (a run of lines in one colour converts it once; the
// zero state is right: 0 is 0 in linear light too).
struct ColorMemo {
  f32 srgb[3], linear[3];
};
thread_local ColorMemo t_color_memo __attribute__((tls_model("initial-exec")));

// The linear-light rgb of an sRGB colour, through the thread's memo.
const f32* linear_rgb(const f32 srgb[3]) {
  ColorMemo* m = &t_color_memo;
  if (memcmp(m->srgb, srgb, 12) != 0) {
    for (u32 i = 0; i < 3; ++i) m->linear[i] = srgb_to_linear(srgb[i]);
    memcpy(m->srgb, srgb, 12);
  }
  return m->linear;
}

}  // namespace

void gizmos_linear_color(const f32 srgb[4], f32 out[4]) {
  const f32* linear = linear_rgb(srgb);
  out[0] = linear[0], out[1] = linear[1], out[2] = linear[2], out[3] = srgb[3];
}

GizmoSystem* gizmos_create(const GizmoInitDesc* desc) {
  QX_ASSERT(desc);
  Arena* arena = ARENA_CREATE(16ull << 20, 256ull << 10);
  GizmoSystem* s = (GizmoSystem*)arena_alloc(arena, sizeof(GizmoSystem), 64, 1);
  s->arena = arena;
  s->assets = desc->assets;
  s->render_target = desc->render_target;
  s->renderer = desc->renderer;
  s->sample_count = desc->sample_count ? desc->sample_count : 1;
  s->max_line_segments = desc->max_line_segments ? desc->max_line_segments : GIZMO_DEFAULT_MAX_LINE_SEGMENTS;
  s->max_triangles = desc->max_triangles ? desc->max_triangles : GIZMO_DEFAULT_MAX_TRIANGLES;
  u32 lanes = lane_count();
  s->lane_count = (u8)(lanes > 255 ? 255 : lanes);
  s->wire_width = 2.0f;
  if (gpu_created()) {
    s->line_buffer = make_storage(s->max_line_segments, sizeof(GizmoSegment), "gizmo line segments");
    s->triangle_buffer = make_storage(s->max_triangles, sizeof(GizmoTriangle), "gizmo triangles");
    s->wire_buffer = make_storage(GIZMO_MAX_WIRE_SEGMENTS, 12, "gizmo wire segments");
    s->draw_buffer = make_storage(GIZMO_MAX_DRAWS, sizeof(GizmoInstance), "gizmo draw buffer");
  }
  for (u32 l = 0; l < 3; ++l) s->listed[l] = (u32*)arena_alloc(arena, GIZMO_MAX_DRAWS * 4, 16, 0);
  s->lanes = (GizmoLane*)arena_alloc(arena, sizeof(GizmoLane) * GIZMO_MAX_LANES, 64, 1);
  u64 frame_bytes = (u64)s->max_triangles * 128 + (u64)s->max_line_segments * 144 + 65536;
  s->frame_arena = ARENA_CREATE(frame_bytes + (1ull << 20), 1ull << 20);
  s->line_epoch = next_line_epoch();
  s->line_blocks = (u32)(((u64)s->max_line_segments + GIZMO_LINE_BLOCK - 1) / GIZMO_LINE_BLOCK);
  s->line_block_marks = (u64*)arena_alloc(arena, ((u64)s->line_blocks + 63) / 64 * 8, 64, 0);
  // Only touched (and so only given memory) when a frame's lines are gathered in claim order.
  s->line_spare = (GizmoSegment*)arena_alloc(s->frame_arena, (u64)s->max_line_segments * sizeof(GizmoSegment), 16, 0);
  for (u32 l = 0; l < 2; ++l) {
    s->lines[l] = (GizmoSegment*)arena_alloc(s->frame_arena, (u64)s->max_line_segments * sizeof(GizmoSegment), 16, 0);
    s->line_fills[l] = (GizmoLineFill*)arena_alloc(s->arena, (u64)s->line_blocks * sizeof(GizmoLineFill), 64, 1);
    s->line_ticket_blocks[l] = (u32*)arena_alloc(s->arena, (u64)s->line_blocks * 4, 64, 0);
    s->triangles[l] = (GizmoTriangle*)arena_alloc(s->frame_arena, (u64)s->max_triangles * sizeof(GizmoTriangle), 16, 0);
  }
  // The primitive models load in the background; boxes are dropped until all five are ready.
  if (s->assets)
    for (u32 i = 0; i < GIZMO_PRIMITIVE_COUNT; ++i) {
      AssetLoadDesc ld = {};
      ld.path = kPrimitivePaths[i];
      ld.type_name = "ModelBlobAsset";
      s->primitives[i] = asset_load(s->assets, &ld);
    }
  return s;
}

// ---- queuing ------------------------------------------------------------------------------------

// One segment, written field by field into its slot (a record built aside and copied in costs a
// stalled reload of the parts just stored); `rgb` linear, alpha apart.
static inline void write_segment(GizmoSegment* seg, const f32 a[3], const f32 b[3], const f32 rgb[3], f32 alpha,
                                 f32 width) {
  seg->start[0] = a[0], seg->start[1] = a[1], seg->start[2] = a[2];
  seg->width = width;
  seg->end[0] = b[0], seg->end[1] = b[1], seg->end[2] = b[2];
  seg->zero = 0;
  seg->color[0] = rgb[0], seg->color[1] = rgb[1], seg->color[2] = rgb[2], seg->color[3] = alpha;
}

static inline void push_linear_segment(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 rgb[3], f32 alpha,
                                       f32 width, u32 layer) {
  GizmoSegment* seg = line_slot(s, layer);
  if (seg) write_segment(seg, a, b, rgb, alpha, width);
}

void gizmos_line(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 color[4], f32 width, u32 layer) {
  if (!s) return;
  push_linear_segment(s, a, b, linear_rgb(color), color[3], width, layer);
}

void gizmos_polyline(GizmoSystem* s, const f32 points[][3], u32 count, u32 closed, const f32 color[4], f32 width,
                     u32 layer) {
  if (!s || !points || count <= 1) return;
  // The colour is converted once for the whole line (three powf per segment were most of a long
  // stroke's cost).
  f32 linear[3];
  memcpy(linear, linear_rgb(color), 12);
  // The segments go into the calling thread's block a run at a time: the cursor looked up once,
  // each run's fill stored once (a lookup and a store per segment were most of a long line's cost).
  const u32 which = layer ? 1 : 0, total = count - 1 + (closed ? 1 : 0);
  LineCursors* t = &t_line_cursors;
  const u64 epoch = __atomic_load_n(&s->line_epoch, __ATOMIC_RELAXED);
  LineCursor* c = &t->cursor[t->last];
  if (c->epoch != epoch) c = line_cursor(t, s, epoch);
  for (u32 i = 0; i < total;) {
    GizmoLineFill* fill = c->fill[which];
    u32 n = fill ? __atomic_load_n(&fill->count, __ATOMIC_RELAXED) : 0;
    if (!fill || n >= fill->limit) {
      // A new block (its first slot counted; the run below stores the block's fill itself). A full
      // queue counts this line and the rest of the polyline as dropped.
      if (!line_slot_in_new_block(s, which, c)) {
        if (total - i > 1) __atomic_fetch_add(&s->line_dropped[which], total - i - 1, __ATOMIC_RELAXED);
        return;
      }
      fill = c->fill[which];
      n = 0;
    }
    const u32 room = fill->limit - n;
    const u32 run = room < total - i ? room : total - i;
    GizmoSegment* seg = c->base[which] + n;
    for (u32 k = i; k < i + run; ++k, ++seg)
      write_segment(seg, points[k], points[k + 1 < count ? k + 1 : 0], linear, color[3], width);
    __atomic_store_n(&fill->count, n + run, __ATOMIC_RELAXED);
    i += run;
  }
}

void gizmos_circle(GizmoSystem* s, const f32 center[3], const f32 rotation[4], f32 radius, u32 segments,
                   const f32 color[4], f32 width, u32 layer) {
  if (!s) return;
  u32 n = segments >= 3 ? segments : 32;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  f32(*pts)[3] = (f32(*)[3])arena_alloc(scope.arena, (u64)n * 12, 16, 0);
  if (pts) {
    quat q = quat_normalize(quat{rotation[0], rotation[1], rotation[2], rotation[3]});
    bool zero = q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0;
    for (u32 i = 0; i < n; ++i) {
      f32 t = (f32)i * 2.0f / (f32)n * kPi;
      v3 p = zero ? v3{0, 0, 0} : quat_rotate(q, v3{radius * cosf(t), radius * sinf(t), 0});
      pts[i][0] = center[0] + p.x, pts[i][1] = center[1] + p.y, pts[i][2] = center[2] + p.z;
    }
    gizmos_polyline(s, pts, n, 1, color, width, layer);
  }
  temp_scope_end(&scope);
}

void gizmos_grid(GizmoSystem* s, const GizmoGrid* grid) {
  if (!s || !grid) return;
  GizmoGrid g = *grid;
  if (!(g.cell_size > 0)) g.cell_size = 1.0f;
  if (!(g.extent > 0)) g.extent = 10.0f;
  GizmoLane* lane = lane_record(s);
  list_push(&lane->arena, &lane->grids, &g, 8);
  if (g.infinite || !g.outline) return;
  quat q = quat_normalize(quat{g.rotation[0], g.rotation[1], g.rotation[2], g.rotation[3]});
  f32 sx = g.half_size_x, sz = g.half_size_z;
  const v3 corners[4] = {{-sx, 0, -sz}, {sx, 0, -sz}, {sx, 0, sz}, {-sx, 0, sz}};
  f32 pts[4][3];
  for (u32 i = 0; i < 4; ++i) {
    v3 p = quat_rotate(q, corners[i]);
    pts[i][0] = g.center[0] + p.x, pts[i][1] = g.center[1] + p.y, pts[i][2] = g.center[2] + p.z;
  }
  const f32* color = g.outline_color[3] > 0 ? g.outline_color : g.line_color;
  gizmos_polyline(s, pts, 4, 1, color, g.outline_width > 0 ? g.outline_width : 1.5f, g.layer);
}

void gizmos_box(GizmoSystem* s, const f32 center[3], const f32 rotation[4], const f32 half_size[3], const f32 color[4],
                u32 wire) {
  if (!s) return;
  GizmoShape shape = {};
  shape.type = 0;
  memcpy(shape.color, color, 16);
  shape.wire = wire;
  shape.layer = GIZMO_LAYER_OVERLAY;
  memcpy(shape.position, center, 12);
  memcpy(shape.rotation, rotation, 16);
  memcpy(shape.half_size, half_size, 12);
  GizmoLane* lane = lane_record(s);
  list_push(&lane->arena, &lane->shapes, &shape, 8);
}

// ---- the flush ----------------------------------------------------------------------------------

bool gizmos_build_meshes(GizmoSystem* s, const SubMeshDesc solids[GIZMO_PRIMITIVE_COUNT]) {
  GizmoMeshTable table;
  if (!gizmos_mesh_table_build(solids, s->arena, &table)) return false;
  if (gpu_created()) {
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.size = table.vertex_count * GIZMO_VERTEX_WORDS * 4;
    d.stride = 4;
    d.data = table.words;
    d.label = "gizmo vertices";
    s->vertex_buffer = gpu_make_buffer(&d);
    d = {};
    d.type = GPU_BUFFER_INDEX;
    d.size = (table.index_count * 2 + 3) & ~3u;
    d.data = table.indices;
    d.label = "gizmo indices";
    s->index_buffer = gpu_make_buffer(&d);
  }
  s->meshes = table;
  s->primitives_loaded = 1;
  LOG_INFO("rendering", "gizmo primitive meshes ready: % vertices, % indices", table.vertex_count, table.index_count);
  return true;
}

namespace {

// The frame's boxes: expanded, culled and sorted; their instance records and wire edges uploaded.
void flush_shapes(GizmoSystem* s, const GizmoFlushDesc* desc) {
  memset(s->bucket_count, 0, sizeof(s->bucket_count));
  s->listed_count[0] = s->listed_count[1] = s->listed_count[2] = 0;
  s->scene_wire = s->overlay_wire = 0;
  u32 queued = 0;
  for (u32 l = 0; l < GIZMO_MAX_LANES; ++l) queued += s->lanes[l].shapes.count;
  if (!queued) return;
  GizmoKindInfo kinds[GIZMO_KIND_COUNT];
  for (u32 k = 0; k < GIZMO_KIND_COUNT; ++k) {
    const GizmoKindEntry* e = &s->meshes.kinds[k];
    memcpy(kinds[k].solid_min, e->solid_min, 12), memcpy(kinds[k].solid_max, e->solid_max, 12);
    memcpy(kinds[k].wire_min, e->wire_min, 12), memcpy(kinds[k].wire_max, e->wire_max, 12);
    kinds[k].wire_pairs = e->wire_pairs;
    kinds[k].wire_segments = e->wire_pairs ? e->wire_count / 2 : 0;
  }
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  const Camera* cam = desc ? desc->camera : nullptr;
  Frustum frustum;
  if (cam) frustum = cam->frustum;
  GizmoList<GizmoShape>* shape_lists =
      (GizmoList<GizmoShape>*)arena_alloc(scope.arena, sizeof(GizmoList<GizmoShape>) * GIZMO_MAX_LANES, 16, 0);
  for (u32 l = 0; l < GIZMO_MAX_LANES; ++l) shape_lists[l] = s->lanes[l].shapes;
  GizmoFrameDraws f;
  gizmos_frame_draws(shape_lists, GIZMO_MAX_LANES, kinds, cam ? &frustum : nullptr, s->camera_pos, scope.arena,
                     &f);
  if (f.visible) {
    u32 slots = 0;
    for (u32 k = 0; k < GIZMO_KIND_COUNT; ++k) {
      s->bucket_first[k] = f.bucket_first[0][k];
      s->bucket_count[k] = f.bucket_count[0][k];
    }
    slots = f.visible;
    GizmoInstance* inst = (GizmoInstance*)arena_alloc(scope.arena, (u64)slots * sizeof(GizmoInstance), 16, 0);
    for (u32 i = 0; i < slots; ++i) {
      const GizmoDraw* d = &f.draws[f.slot_draw[i]];
      const GizmoKindEntry* e = &s->meshes.kinds[d->kind];
      GizmoInstance* r = &inst[i];
      memcpy(r->world, d->world, 64);
      r->base_vertex = d->wire ? e->wire_base : e->solid_base;
      r->first_index = d->wire ? e->wire_first : e->solid_first;
      r->params[0] = d->params[0], r->params[1] = d->params[1];
      gizmos_linear_color(d->color, r->color);
      const f32* lo = d->wire ? e->wire_min : e->solid_min;
      const f32* hi = d->wire ? e->wire_max : e->solid_max;
      for (u32 k = 0; k < 3; ++k) r->bounds_min[k] = lo[k], r->bounds_size[k] = hi[k] - lo[k];
      r->bounds_min[3] = r->bounds_size[3] = 0;
    }
    const u32* lists[3] = {f.transparent, f.overlay_opaque, f.overlay_blended};
    const u32 counts[3] = {f.transparent_count, f.overlay_opaque_count, f.overlay_blended_count};
    for (u32 l = 0; l < 3; ++l) {
      for (u32 i = 0; i < counts[l]; ++i) {
        const GizmoDraw* d = &f.draws[lists[l][i]];
        s->listed[l][i] = d->slot | d->kind << 16;
      }
      s->listed_count[l] = counts[l];
    }
    s->scene_wire = f.scene_wire_edges, s->overlay_wire = f.overlay_wire_edges;
    if (s->draw_buffer) gpu_update_buffer(s->draw_buffer, inst, slots * (u32)sizeof(GizmoInstance));
    const u32 edges = f.scene_wire_edges + f.overlay_wire_edges;
    if (s->wire_buffer && edges) gpu_update_buffer(s->wire_buffer, f.wire, edges * (u32)sizeof(GizmoWireSegment));
    s->instances_ready = 1;
  }
  temp_scope_end(&scope);
}

}  // namespace

void gizmos_flush(GizmoSystem* s, const GizmoFlushDesc* desc) {
  if (!s || !lane_is_first_or_alone()) return;
  s->flushed_this_frame = 1;
  s->instances_ready = 0;
  s->flushes++;
  s->wire_width = desc && desc->wire_width > 0 ? desc->wire_width : 2.0f;
  if (desc && desc->camera) memcpy(s->camera_pos, &desc->camera->pos, 12);
  // Lines: the overlay segments right behind the scene ones, in one upload.
  u32 sl = gather_lines(s, 1), ol = gather_lines(s, 0);
  u64 asked = (u64)sl + ol + __atomic_load_n(&s->line_dropped[0], __ATOMIC_RELAXED) +
              __atomic_load_n(&s->line_dropped[1], __ATOMIC_RELAXED);
  s->line_dropped[0] = s->line_dropped[1] = 0;
  // The threads' open blocks belong to the frame flushed.
  __atomic_store_n(&s->line_epoch, next_line_epoch(), __ATOMIC_RELAXED);
  clamp_counts(sl, ol, asked, s->max_line_segments, "line", "GizmoInitDesc.max_line_segments", &sl, &ol,
               &s->dropped_lines);
  if (ol) memmove(s->lines[1] + sl, s->lines[0], (u64)ol * sizeof(GizmoSegment));
  if (s->line_buffer && sl + ol) gpu_update_buffer(s->line_buffer, s->lines[1], (sl + ol) * (u32)sizeof(GizmoSegment));
  s->scene_lines = sl, s->overlay_lines = ol;
  // Triangles, the same way.
  u32 st, ot;
  {
    u32 scene = __atomic_load_n(&s->triangle_counters[1], __ATOMIC_ACQUIRE);
    u32 overlay = __atomic_load_n(&s->triangle_counters[0], __ATOMIC_ACQUIRE);
    clamp_counts(scene, overlay, (u64)scene + overlay, s->max_triangles, "triangle", "GizmoInitDesc.max_triangles", &st,
                 &ot, &s->dropped_triangles);
    s->triangle_counters[0] = s->triangle_counters[1] = 0;
  }
  if (ot) memmove(s->triangles[1] + st, s->triangles[0], (u64)ot * sizeof(GizmoTriangle));
  if (s->triangle_buffer && st + ot)
    gpu_update_buffer(s->triangle_buffer, s->triangles[1], (st + ot) * (u32)sizeof(GizmoTriangle));
  s->scene_triangles = st, s->overlay_triangles = ot;
  // Grids: every lane's records in lane order.
  s->frame_grids.count = 0;
  for (u32 l = 0; l < GIZMO_MAX_LANES; ++l) {
    GizmoList<GizmoGrid>* g = &s->lanes[l].grids;
    for (u32 i = 0; i < g->count; ++i) list_push(&s->arena, &s->frame_grids, &g->items[i], 16);
    g->count = 0;
  }
  // Shapes: drawn once the primitive meshes are built; until then they are dropped.
  if (!s->primitives_loaded) gizmos_load_primitives(s);
  if (s->primitives_loaded) flush_shapes(s, desc);
  for (u32 l = 0; l < GIZMO_MAX_LANES; ++l) {
    if (!s->primitives_loaded) s->dropped_shapes += s->lanes[l].shapes.count;
    s->lanes[l].shapes.count = 0;
  }
}

const GizmoSegment* gizmos_flushed_lines(const GizmoSystem* s, u32 layer, u32* count) {
  *count = layer ? s->scene_lines : s->overlay_lines;
  return layer ? s->lines[1] : s->lines[1] + s->scene_lines;
}

const GizmoGrid* gizmos_flushed_grids(const GizmoSystem* s, u32* count) {
  *count = s->frame_grids.count;
  return s->frame_grids.items;
}
