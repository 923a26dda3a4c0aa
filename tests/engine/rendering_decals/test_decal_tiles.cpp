// The two decal tile programs on lavapipe (validation on): 256 random decals culled, sorted and
// binned into screen tiles, the tile meta, both tile masks and the debug counts read back and
// compared word for word with a CPU binning of the same records, at tile sizes 32 and 16, with
// a depth target, with the placeholder depth, and for two views.
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_camera.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

// Replays decal tile binning on the CPU and holds the GPU buffers to the result. run_case fills a
// DecalSystem, dispatches it and reads its buffers into one TileModel; model_view then fills a
// second one from s->records, so it has to run after the dispatch. Culling and sort order are
// taken from the system as they stand, which leaves the binning as the thing compared. Neither 456
// nor 260 is a multiple of 16 or 32, so the last tile column and row are partial.
constexpr u32 RW = 456, RH = 260;

struct P3 {
  f32 x, y, z;
};

// Column-major: m[12..14] is the translation. The result is not divided by w; callers that project
// must do that themselves.
P3 xform_point(const f32* m, P3 p, f32* w_out) {
  const f32 w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
  if (w_out) *w_out = w;
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

struct TileModel {
  // Per tile: the bits of the nearest and farthest view depth, the occupied depth bins, then 0.
  std::vector<u32> meta;     // 4 words per tile and view
  std::vector<u32> bitmask;  // the whole buffer
  std::vector<u32> debug;
};

// Inverse of depth_value. Depth is reversed, larger being nearer: with planes 0.1 and 100, z = 10
// gives 1.1 / 99.9 = 0.01101. The floor on the divisor keeps a depth of 0 from dividing by a
// negative number.
f32 view_depth(f32 n, f32 f, f32 d) { return n * f / fmaxf((f - n) * d - n, 0.000001f); }
f32 depth_value(f32 n, f32 f, f32 z) { return (n * f / z + n) / (f - n); }

// Unprojects the eight corners of the tile's slice from z0 to z1, takes their world-space bounds
// and tests those against the decal's three box axes. It is conservative: bounds are looser than
// the slice, so a tile that narrowly misses the decal can still pass.
bool tile_overlaps(const DecalView& v, const f32 inv[16], u32 tile_size, u32 tx, u32 ty, f32 z0, f32 z1, const f32 r[3][4]) {
  const f32 ts = (f32)tile_size;
  // Cuts the last column at the screen edge: at tile size 32, column 14 spans 448 to 456, not 480.
  const f32 px[2] = {tx * ts, fminf((tx + 1) * ts, (f32)RW)};
  const f32 py[2] = {ty * ts, fminf((ty + 1) * ts, (f32)RH)};
  const f32 d[2] = {depth_value(v.near_plane, v.far_plane, z0), depth_value(v.near_plane, v.far_plane, z1)};
  P3 lo = {3.402823e38f, 3.402823e38f, 3.402823e38f}, hi = {-3.402823e38f, -3.402823e38f, -3.402823e38f};
  for (u32 i = 0; i < 8; i++) {
    const P3 ndc = {px[i & 1] / (f32)RW * 2.0f - 1.0f, 1.0f - py[(i >> 1) & 1] / (f32)RH * 2.0f, d[i >> 2]};
    f32 w;
    P3 p = xform_point(inv, ndc, &w);
    p = {p.x / w, p.y / w, p.z / w};
    lo = {fminf(lo.x, p.x), fminf(lo.y, p.y), fminf(lo.z, p.z)};
    hi = {fmaxf(hi.x, p.x), fmaxf(hi.y, p.y), fmaxf(hi.z, p.z)};
  }
  const P3 c = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
  const P3 e = {(hi.x - lo.x) * 0.5f, (hi.y - lo.y) * 0.5f, (hi.z - lo.z) * 0.5f};
  for (u32 k = 0; k < 3; k++) {
    const f32 dist = fabsf(r[k][0] * c.x + r[k][1] * c.y + r[k][2] * c.z + r[k][3]);
    // The rows scale the decal's box to -1..1, so its own half extent along each axis is the 1.0
    // added here.
    const f32 reach = fabsf(r[k][0]) * e.x + fabsf(r[k][1]) * e.y + fabsf(r[k][2]) * e.z + 1.0f;
    if (dist > reach) return false;
  }
  return true;
}

// Maps z_min to bin 0 and z_max to bin 31; for 0.1 to 100, z = 10 gives 3.07, so bin 3. When both
// ends are equal the floor on the range avoids 0 / 0 and gives bin 0.
u32 bin_of(f32 z, f32 z_min, f32 z_max) {
  const i32 b = (i32)floorf((z - z_min) * 31.0f / fmaxf(z_max - z_min, 0.0001f));
  return (u32)(b < 0 ? 0 : b > 31 ? 31 : b);
}

// Bins view v of the system's frame as the two programs do; `clear` is the depth every pixel
// holds (negative: the placeholder, every tile spans the view).
void model_view(const DecalSystem* s, const DecalView& v, u32 vi, f32 clear, TileModel* m) {
  // W is the words per tile at full capacity, w the words in use this frame. Views are spaced by
  // W, but tiles inside a view are packed by w.
  const u32 tx = s->tiles_x, ty = s->tiles_y, tiles = tx * ty, W = (s->max_decals + 31) / 32, w = s->words_per_tile;
  const u32 word_base = vi * tiles * 2 * W, tile_base = vi * tiles;
  mat4 vp;
  memcpy(vp.m, v.view_proj, 64);
  const mat4 inv = mat4_inverse(&vp);
  for (u32 t = 0; t < tiles; t++) {
    f32 zmin = v.near_plane, zmax = v.far_plane;
    u32 occ = 0xFFFFFFFFu;
    // With the far plane everywhere no bin is occupied, so the depth-bounded mask stays empty
    // while the near-to-far mask still fills.
    if (clear == 0.0f) zmin = zmax = v.far_plane, occ = 0;
    // One depth per tile collapses the range, so bin_of returns 0 for every decal and only bit 0
    // is occupied.
    if (clear > 0.0f) zmin = zmax = view_depth(v.near_plane, v.far_plane, clear), occ = 1;
    u32* e = &m->meta[4 * (tile_base + t)];
    memcpy(&e[0], &zmin, 4);
    memcpy(&e[1], &zmax, 4);
    e[2] = occ, e[3] = 0;
  }
  // i is the decal's place in the sorted visible list and also its bit number in both masks.
  for (u32 i = 0; i < s->visible_count; i++) {
    const DecalGpuRecord& rec = s->records[i];
    P3 centre = {0, 0, 0}, ax[3];
    for (u32 k = 0; k < 3; k++) {
      const f32* r = rec.rows[k];
      // A row is a unit axis divided by the half extent, so dividing by its squared length gives
      // the half-extent vector. A box of size 1 at x = 3 has the row (2, 0, 0, -6): axis 2 / 4 =
      // 0.5, centre 6 * 2 / 4 = 3.
      const f32 len2 = fmaxf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2], 1e-16f);
      ax[k] = {r[0] / len2, r[1] / len2, r[2] / len2};
      centre = {centre.x - r[3] * r[0] / len2, centre.y - r[3] * r[1] / len2, centre.z - r[3] * r[2] / len2};
    }
    f32 zlo = 3.402823e38f, zhi = -3.402823e38f, slo[2] = {3.402823e38f, 3.402823e38f}, shi[2] = {-3.402823e38f, -3.402823e38f};
    bool behind = false;
    for (u32 c = 0; c < 8; c++) {
      P3 p = centre;
      for (u32 k = 0; k < 3; k++) {
        const f32 sg = (c >> k) & 1 ? 1.0f : -1.0f;
        p = {p.x + sg * ax[k].x, p.y + sg * ax[k].y, p.z + sg * ax[k].z};
      }
      // The view looks down -z, so negating makes depth positive ahead of the eye. This comes
      // before the w test, so corners behind the eye still widen the depth range.
      const f32 z = -xform_point(v.view, p, nullptr).z;
      zlo = fminf(zlo, z), zhi = fmaxf(zhi, z);
      f32 cw;
      const P3 cp = xform_point(v.view_proj, p, &cw);
      if (cw <= 0.0001f) {
        behind = true;
        continue;
      }
      const f32 sx = (cp.x / cw * 0.5f + 0.5f) * RW, sy = (0.5f - cp.y / cw * 0.5f) * RH;
      slo[0] = fminf(slo[0], sx), slo[1] = fminf(slo[1], sy), shi[0] = fmaxf(shi[0], sx), shi[1] = fmaxf(shi[1], sy);
    }
    // A corner at or behind the eye has no usable projection, so the rectangle grows to the whole
    // screen and tile_overlaps does the rejecting.
    if (behind) slo[0] = slo[1] = 0, shi[0] = RW, shi[1] = RH;
    if (shi[0] < 0 || shi[1] < 0 || slo[0] > RW || slo[1] > RH) continue;
    auto tile_of = [&](f32 p, f32 size) { return (u32)(floorf(fminf(fmaxf(p, 0.0f), size - 1.0f)) / (f32)s->tile_size); };
    const u32 x0 = tile_of(slo[0], RW), x1 = tile_of(shi[0], RW), y0 = tile_of(slo[1], RH), y1 = tile_of(shi[1], RH);
    for (u32 y = y0; y <= y1 && y < ty; y++)
      for (u32 x = x0; x <= x1 && x < tx; x++) {
        const u32 t = x + y * tx;
        if (!tile_overlaps(v, inv.m, s->tile_size, x, y, v.near_plane, v.far_plane, rec.rows)) continue;
        // The near-to-far mask sits after the depth-bounded one, tiles * w words into the view,
        // and is set before any test against the tile's depth.
        m->bitmask[word_base + tiles * w + t * w + i / 32] |= 1u << (i % 32);
        const u32* e = &m->meta[4 * (tile_base + t)];
        f32 zmin, zmax;
        memcpy(&zmin, &e[0], 4);
        memcpy(&zmax, &e[1], 4);
        if (zhi < zmin || zlo > zmax) continue;
        if (!tile_overlaps(v, inv.m, s->tile_size, x, y, fmaxf(zmin, 0.0001f), fmaxf(zmax, 0.0001f), rec.rows)) continue;
        const u32 b0 = bin_of(fminf(fmaxf(zlo, zmin), zmax), zmin, zmax), b1 = bin_of(fminf(fmaxf(zhi, zmin), zmax), zmin, zmax);
        // Sets bits b0 to b1: 3 and 5 give 63 & ~7 = 56. Bin 31 is split off because shifting a
        // 32-bit value by 32 is undefined.
        const u32 bins = (b1 >= 31 ? 0xFFFFFFFFu : ((1u << (b1 + 1)) - 1)) & ~((1u << b0) - 1);
        if (!(bins & e[2])) continue;
        m->bitmask[word_base + t * w + i / 32] |= 1u << (i % 32);
        m->debug[tile_base + t]++;
      }
  }
}

DecalView view_of(const Camera& c) {
  DecalView v = {};
  memcpy(v.view, c.view.m, 64);
  memcpy(v.view_proj, c.view_proj.m, 64);
  v.near_plane = c.near_plane, v.far_plane = c.far_plane;
  return v;
}

Camera camera_at(v3 pos) {
  Camera c = {};
  CameraDesc cd = {};
  cd.pos = pos;
  cd.target = v3{0, 0, 0};
  cd.fov = 60.0f;
  camera_init(&c, &cd);
  // The planes are set before camera_update, and view_of must copy them with the matrices:
  // tile_overlaps uses both together.
  c.near_plane = 0.1f;
  c.far_plane = 100.0f;
  camera_update(&c, RW, RH);
  return c;
}

// Counts every mismatch but prints only the first six. got must be at least as long as want.
u32 count_diffs(const std::vector<u32>& got, const std::vector<u32>& want, const char* what) {
  u32 bad = 0;
  for (size_t i = 0; i < want.size(); i++)
    if (got[i] != want[i] && bad++ < 6) fprintf(stderr, "%s word %zu: %08x, want %08x\n", what, i, got[i], want[i]);
  return bad;
}

struct Case {
  u32 tile_size;
  u32 views;
  f32 clear;  // depth of every pixel; negative for the placeholder
};

void run_case(const Case& c) {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  Arena* arena = arena_create(64ull << 20, 4096);
  Allocator al;
  arena_allocator(&al, arena);
  DecalSystem s;
  DecalSystemDesc d = {};
  d.allocator = &al;
  d.width = RW, d.height = RH;
  d.tile_size = c.tile_size;
  d.view_count = c.views;
  decal_system_init(&s, &d);
  CK(s.tiles_pipeline && s.scatter_pipeline && s.tile_bitmask);
  // Cases with equal tile size and view count share a seed, so they get the same decals whatever
  // the clear depth.
  std::mt19937 rng(11 + c.tile_size + c.views);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  for (u32 i = 0; i < 256; i++) {
    RendererDecalDesc r = {};
    r.position = v3{7.0f * u(rng), 4.5f * u(rng), 4.0f * u(rng)};
    // A few reach past the eye (their rectangle is the whole screen).
    if (i % 64 == 5) r.position.z = 9.5f;
    f32 q[4] = {u(rng), u(rng), u(rng), u(rng)};
    const f32 ql = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (u32 k = 0; k < 4; k++) r.rotation[k] = q[k] / ql;
    r.size = v3{0.2f + 2.0f * (u(rng) + 1.0f), 0.2f + 1.5f * (u(rng) + 1.0f), 0.2f + 1.0f * (u(rng) + 1.0f)};
    r.color[3] = 1.0f;
    r.layer_mask = DECAL_LAYERS_ALL;
    r.priority = (u8)(i % 7);
    CK(decal_create(&s, &r) != 0);
  }
  const Camera cams[2] = {camera_at(v3{0, 0, 10}), camera_at(v3{0.6f, 0.2f, 10})};
  DecalView views[2] = {view_of(cams[0]), view_of(cams[1])};
  GpuRenderTarget target = 0;
  GpuTexture depth = 0;
  if (c.clear >= 0.0f) {
    GpuRenderTargetDesc td = {};
    td.name = "decal depth test";
    td.width = RW, td.height = RH;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    td.needs_depth = 1;
    td.depth_output = 1;
    target = gpu_make_render_target(&td);
    depth = gpu_get_render_target_depth(target);
  }
  gpu_begin_frame();
  // The pass draws nothing; it only fills the depth target with c.clear, and must come before the
  // dispatch that reads it.
  if (target) {
    GpuPassDesc pd = {};
    pd.render_target = target;
    pd.clear_depth = c.clear;
    gpu_begin_pass(&pd);
    gpu_end_pass();
  }
  decal_system_dispatch(&s, &cams[0], views, c.views, depth);
  // Reads are queued after the dispatch in the same frame and fetched below once the GPU is idle.
  gpu_queue_buffer_read(s.tile_meta);
  gpu_queue_buffer_read(s.tile_bitmask);
  gpu_queue_buffer_read(s.tile_debug);
  gpu_end_frame();
  gpu_wait_idle();
  CK(s.visible_count > 150);
  const u32 tiles = s.tiles_x * s.tiles_y * c.views;
  TileModel got, want;
  got.meta.resize(tiles * 4), got.bitmask.resize(decal_system_view_words(&s) * c.views), got.debug.resize(tiles);
  // The model only sets bits, so want starts at zero; words past the packed tiles are compared too
  // and must read zero.
  want.meta.assign(tiles * 4, 0), want.bitmask.assign(got.bitmask.size(), 0), want.debug.assign(tiles, 0);
  CK(gpu_get_buffer_read(s.tile_meta, 0, got.meta.data(), (u32)got.meta.size() * 4) == 1);
  CK(gpu_get_buffer_read(s.tile_bitmask, 0, got.bitmask.data(), (u32)got.bitmask.size() * 4) == 1);
  CK(gpu_get_buffer_read(s.tile_debug, 0, got.debug.data(), (u32)got.debug.size() * 4) == 1);
  // Two-view cases are modelled with the placeholder depth, so their entries in the table carry a
  // negative clear.
  for (u32 v = 0; v < c.views; v++) model_view(&s, views[v], v, c.views == 1 ? c.clear : -1.0f, &want);
  fprintf(stderr, "tile %u views %u clear %g: %u visible, %u x %u tiles\n", c.tile_size, c.views, c.clear, s.visible_count, s.tiles_x,
          s.tiles_y);
  CK(count_diffs(got.meta, want.meta, "meta") == 0);
  CK(count_diffs(got.bitmask, want.bitmask, "bitmask") == 0);
  CK(count_diffs(got.debug, want.debug, "debug") == 0);
  // Both masks carry work: the near-to-far mask more than the depth-bounded one (or as much).
  u32 first = 0, second = 0;
  for (u32 v = 0; v < c.views; v++)
    for (u32 t = 0; t < s.tiles_x * s.tiles_y; t++)
      for (u32 k = 0; k < s.words_per_tile; k++) {
        const u32 base = v * s.tiles_x * s.tiles_y * 2 * ((s.max_decals + 31) / 32);
        first += __builtin_popcount(want.bitmask[base + t * s.words_per_tile + k]);
        second += __builtin_popcount(want.bitmask[base + s.tiles_x * s.tiles_y * s.words_per_tile + t * s.words_per_tile + k]);
      }
  // model_view sets a bit in the first mask only after the same bit in the second, hence first <=
  // second. The minimum counts keep two empty masks from passing.
  CK(second > 500 && first <= second);
  if (c.clear != 0.0f) CK(first > 100);
  if (c.clear == 0.0f) CK(first == 0);
  if (target) gpu_destroy_render_target(target);
  // The system goes before the arena its allocator draws from.
  decal_system_destroy(&s);
  arena_destroy(arena);
  tctx_set_current(previous);
}

TEST(DecalTiles, MasksMatchCpuBinningWordForWord) {
  // A depth of 0.011 lies about 10 units from the eye, where the decals are.
  const Case cases[] = {
      {32, 1, 0.011f}, {16, 1, 0.011f}, {32, 1, -1.0f}, {16, 1, -1.0f}, {32, 1, 0.0f}, {32, 2, -1.0f}, {16, 2, -1.0f},
  };
  for (const Case& c : cases) {
    // Tile size 32 with one view traces as 321; the clear depth appears only in the line run_case
    // prints.
    SCOPED_TRACE(c.tile_size * 10 + c.views);
    EXPECT_EQ(renderer_child([&] { run_case(c); }), 0);
  }
}

}  // namespace
