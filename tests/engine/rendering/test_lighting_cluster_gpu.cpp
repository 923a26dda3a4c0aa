// The clustering programs on lavapipe: 200 random point, spot and rect lights (view masks, freed and
// reused slots) assigned by cluster_assign and read back, word for word against a CPU model of the
// same steps, with the CPU slicing and with a slicing refitted from a depth range; and the
// per-tile cap of 1024 lights with the full count in the statistics word.
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "engine/rendering/features/lighting_cluster.h"
#include "engine/rendering/features/local_lights.h"
#include "engine/rendering/renderer_camera.h"
#include "renderer_child.h"

namespace {

// Checks light clustering on the GPU against a plain CPU calculation of the same words.
// test_camera and random_light supply the input, run_view clusters one view in a frame of its own
// and copies the results out, and model_assign rebuilds the bitmask block and tile counts from the
// light rows and assign parameters for count_diffs to compare. Those parameters must describe the
// same lights, camera and depth slot as the dispatch they are checked against. Further tests cover
// kept clusterings, the tile cap, the depth range reduction and the feature inside a running
// renderer.
struct V3 {
  f32 x, y, z;
};
static V3 v3m(f32 x, f32 y, f32 z) { return {x, y, z}; }
static V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
static V3 add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
static V3 mul(V3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
static f32 dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
static V3 lerp(V3 a, V3 b, f32 t) { return add(a, mul(sub(b, a), t)); }
// Multiplies by a column-major matrix. With w = 1 the translation in m[12..14] applies to a point;
// with w = 0 it drops out, as a direction needs. There is no divide by w, so the matrix must be
// affine.
static V3 xform(const f32* m, V3 p, f32 w) {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12] * w, m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13] * w,
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14] * w};
}

// A point p is on the inner side when dot(n, p) + d >= 0. plane_from gives n unit length, so that
// sum is a distance and can be compared with a sphere's radius.
struct Plane {
  V3 n;
  f32 d;
};

// The CPU model of cluster_assign: the block of one view (words per view) and the tile counts.
struct AssignModel {
  // Word 0 is the slice scale and word 1 the slice bias, both as float bits. The cluster records
  // follow from word 2, with all the tiles of slice 0 before those of slice 1.
  std::vector<u32> block;
  // One word per tile: the lights that passed its side planes, counted beyond the cap.
  std::vector<u32> stats;
};

// Interpolates bilinearly across one end of the frustum: base 0 holds the near corners and base 4
// the far ones. Within a base the order is (u, v) = (0,0), (1,0), (0,1), (1,1).
static V3 corner(const ClusterAssignParams& p, u32 base, f32 u, f32 v) {
  auto c = [&](u32 i) { return v3m(p.frustum_corners[base + i][0], p.frustum_corners[base + i][1], p.frustum_corners[base + i][2]); };
  return lerp(lerp(c(0), c(1), u), lerp(c(2), c(3), u), v);
}

// The order of the three points does not matter, because the normal is turned until `inside` is on
// the positive side. The points must not lie on one line, or the normalisation divides by zero.
static Plane plane_from(V3 p0, V3 p1, V3 p2, V3 inside) {
  V3 n = cross(sub(p1, p0), sub(p2, p0));
  n = mul(n, 1.0f / sqrtf(dot(n, n)));
  f32 d = -dot(n, p0);
  if (dot(n, inside) + d < 0.0f) n = mul(n, -1.0f), d = -d;
  return {n, d};
}

// Follows the clustering in order: choose the slicing, bound the lights, then for each tile cull
// by side planes, by depth and by cone, and pack the surviving bits into records. Float
// expressions and the order of the tests both affect the words, so a change here needs the same
// change on the GPU side.
static AssignModel model_assign(const ClusterLightsGpu* gpu, const ClusterAssignParams& p, const u32 depth_range[4]) {
  AssignModel m;
  m.block.assign(gpu->words_per_view, 0);
  u32 tiles = p.tiles_x * p.tiles_y, Z = p.z_slices;
  m.stats.assign(tiles, 0);
  f32 scale = p.slice_scale, bias = p.slice_bias;
  // Each slot is a pair of words, the nearest and the farthest depth as float bits. A farthest
  // word of 0 means an empty slot, and the slicing from the parameters then stands.
  if (p.depth_slot != 0xFFFFFFFFu && depth_range[2 * p.depth_slot + 1]) {
    f32 lo, hi;
    memcpy(&lo, &depth_range[2 * p.depth_slot], 4);
    memcpy(&hi, &depth_range[2 * p.depth_slot + 1], 4);
    // Keeping the far end at twice the near end or more makes log2(f2 / n2) at least 1, so a flat
    // depth range cannot blow up the scale. For 8 to 30 with 16 slices, scale = 16 / log2(3.75) =
    // 8.39 and bias = -3 * 8.39 = -25.17, which puts depth 8 at slice 0 and depth 30 at 16,
    // clamped to 15.
    f32 n2 = fmaxf(lo, p.near_plane), f2 = fmaxf(fminf(hi, p.slice_far), 2.0f * n2);
    scale = (f32)Z / log2f(f2 / n2);
    bias = -log2f(n2) * scale;
  }
  memcpy(&m.block[0], &scale, 4);
  memcpy(&m.block[1], &bias, 4);
  std::vector<f32> bounds(p.light_count * 4);
  for (u32 i = 0; i < p.light_count; i++) {
    ClusterLightRecord r;
    cluster_lights_read_row(gpu, i, &r);
    // The sphere is in view space and its fourth value carries more than the radius: 0 makes the
    // tile loop skip the row, and a negative value asks for the cone test as well.
    cluster_light_bounds_sphere(&r, p.view_matrix, &bounds[i * 4]);
  }
  // B light words per cluster, B2 summary words with one bit per light word, and one header word
  // give the record stride S. For B = 33 that is B2 = 2 and S = 36.
  u32 B = p.bitmask_words, B2 = (B + 31) / 32, S = B + B2 + 1;
  // Depths are clamped to the near plane before the logarithm, since a sphere around the camera
  // gives a negative start. Results outside the slicing go to the first or last slice, so lights
  // beyond a refitted range still land in a cluster.
  auto slice_of = [&](f32 z) {
    f32 s = fmaxf(log2f(fmaxf(z, p.near_plane)) * scale + bias, 0.0f);
    u32 k = (u32)floorf(s);
    return k < Z - 1 ? k : Z - 1;
  };
  for (u32 tile = 0; tile < tiles; tile++) {
    u32 tx = tile % p.tiles_x, ty = tile / p.tiles_x;
    f32 u0 = (f32)tx / p.tiles_x, u1 = (f32)(tx + 1) / p.tiles_x, v0 = (f32)ty / p.tiles_y, v1 = (f32)(ty + 1) / p.tiles_y;
    V3 n00 = corner(p, 0, u0, v0), n10 = corner(p, 0, u1, v0), n01 = corner(p, 0, u0, v1), n11 = corner(p, 0, u1, v1);
    V3 f00 = corner(p, 4, u0, v0), f10 = corner(p, 4, u1, v0), f01 = corner(p, 4, u0, v1), f11 = corner(p, 4, u1, v1);
    // The mean of the tile's eight corners lies inside its convex volume, which makes it a valid
    // reference for turning the planes.
    V3 inside = mul(add(add(add(n00, n10), add(n01, n11)), add(add(f00, f10), add(f01, f11))), 0.125f);
    // Sides u0, u1, v0 and v1. Near and far need no plane here, as the slice range below handles
    // depth.
    Plane pl[4] = {plane_from(n00, n01, f00, inside), plane_from(n10, f10, n11, inside), plane_from(n00, f00, n10, inside),
                   plane_from(n01, n11, f01, inside)};
    f32 fr[32][4];
    for (u32 k = 0; k < Z; k++) {
      // The end slices reach to the camera's near and far planes whatever the slicing, matching
      // the clamps in slice_of. Inner borders are widened by 0.1 percent, so rounding in log2 and
      // exp2 cannot open a gap between neighbouring slices.
      f32 z0 = k == 0 ? p.near_plane : 0.999f * exp2f(((f32)k - bias) / scale);
      f32 z1 = k == Z - 1 ? p.far_plane : 1.001f * exp2f(((f32)(k + 1) - bias) / scale);
      // View depth varies linearly along a corner ray from the near to the far plane, so a linear
      // t gives the exact corner even though the slices are logarithmic.
      f32 range = p.far_plane - p.near_plane, t0 = (z0 - p.near_plane) / range, t1 = (z1 - p.near_plane) / range;
      V3 c[8];
      for (u32 i = 0; i < 4; i++) {
        // Bit 0 of i picks the u side and bit 1 the v side, the same order as the frustum corners.
        f32 u = i & 1 ? u1 : u0, v = i & 2 ? v1 : v0;
        V3 pn = corner(p, 0, u, v), pf = corner(p, 4, u, v);
        c[i] = lerp(pn, pf, t0);
        c[4 + i] = lerp(pn, pf, t1);
      }
      V3 mid = {0, 0, 0};
      for (u32 i = 0; i < 8; i++) mid = add(mid, c[i]);
      mid = mul(mid, 0.125f);
      f32 r = 0.0f;
      for (u32 i = 0; i < 8; i++) {
        V3 d = sub(c[i], mid);
        r = fmaxf(r, sqrtf(dot(d, d)));
      }
      // The cluster's bounding sphere: the mean of its corners, and the distance to the farthest
      // of them.
      fr[k][0] = mid.x, fr[k][1] = mid.y, fr[k][2] = mid.z, fr[k][3] = r;
    }
    std::vector<u32> words(Z * B, 0);
    u32 count = 0;
    for (u32 i = 0; i < p.light_count; i++) {
      const f32* b = &bounds[i * 4];
      if (b[3] == 0.0f) continue;
      f32 rad = fabsf(b[3]);
      bool in = true;
      // A sphere is dropped once its centre lies more than its radius outside one plane. This can
      // keep a sphere near a tile's edge that does not touch it, but does not drop one that does.
      for (const Plane& q : pl) in = in && dot(q.n, v3m(b[0], b[1], b[2])) + q.d >= -rad;
      if (!in) continue;
      // The count goes up before the cap is tested, so it runs on past 1024 while further lights
      // set no bits. It also comes before the depth test; swapping the two would change both the
      // statistics and which lights fit under the cap.
      if (count++ >= CLUSTER_GPU_TILE_LIGHT_CAP) continue;
      // The view looks down -z, so depth is the negated z.
      f32 zc = -b[2], zn = zc - rad, zf = zc + rad;
      if (zf < p.near_plane || zn > p.far_plane) continue;
      u32 first = slice_of(zn), last = slice_of(zf);
      bool directed = b[3] < 0.0f;
      V3 pos = {0, 0, 0}, a = {0, 0, 0};
      f32 cs = 0.0f, R = 0.0f;
      if (directed) {
        ClusterLightRecord r;
        cluster_lights_read_row(gpu, i, &r);
        pos = xform(p.view_matrix, v3m(r.position[0], r.position[1], r.position[2]), 1.0f);
        V3 d = v3m(r.direction[0], r.direction[1], r.direction[2]);
        f32 len = sqrtf(dot(d, d));
        a = xform(p.view_matrix, d, 0.0f);
        f32 al = sqrtf(dot(a, a));
        if (al > 0.0f) a = mul(a, 1.0f / al);
        // For a spot, w - 1 over the length of the stored direction serves as the cosine of the
        // cone's half-angle. A rect has a negative w and gets cosine 0, which turns the cone into
        // the half-space in front of the light.
        cs = r.w > 0.0f && len > 0.0f ? (r.w - 1.0f) / len : 0.0f;
        R = fabsf(r.radius);
      }
      f32 sn = sqrtf(fmaxf(1.0f - cs * cs, 0.0f));
      for (u32 k = first; k <= last; k++) {
        if (directed) {
          V3 v = sub(v3m(fr[k][0], fr[k][1], fr[k][2]), pos);
          f32 t = dot(v, a), d = sqrtf(fmaxf(dot(v, v) - t * t, 0.0f));
          // With t along the axis and d away from it, d * cs - t * sn is the distance outside the
          // cone's side. The cluster is skipped when its sphere is wholly outside the side, past
          // the light's reach, or behind its apex.
          if (d * cs - t * sn > fr[k][3] || t > fr[k][3] + R || t < -fr[k][3]) continue;
        }
        // Light 37 sets bit 5 of word 1.
        words[k * B + i / 32] |= 1u << (i & 31);
      }
    }
    m.stats[tile] = count;
    for (u32 k = 0; k < Z; k++) {
      u32* rec = &m.block[2 + (tile + k * tiles) * S];
      u32 first = 0xFFFF, last = 0;
      for (u32 j = 0; j < B; j++) {
        u32 w = words[k * B + j];
        rec[1 + B2 + j] = w;
        if (w) {
          if (first == 0xFFFF) first = j;
          last = j + 1;
          rec[1 + j / 32] |= 1u << (j & 31);
        }
      }
      // The header holds the first non-zero light word and one past the last. If words 1 and 3
      // have bits, it is 1 | (4 << 16) = 0x00040001 and the summary word is 0b1010; a cluster
      // without lights gets 0.
      rec[0] = last ? first | (last << 16) : 0;
    }
  }
  return m;
}

static Camera test_camera() {
  Camera c;
  memset(&c, 0, sizeof(c));
  // A turn of 0.3 radians about y, then a shift that puts the world origin 20 units ahead. Light
  // centres from random_light end up at depths of roughly -11 to 51, so some can fall behind the
  // camera.
  f32 a = 0.3f, ca = cosf(a), sa = sinf(a);
  f32 v[16] = {ca, 0, -sa, 0, 0, 1, 0, 0, sa, 0, ca, 0, 0.5f, -1.0f, -20.0f, 1};
  memcpy(c.view.m, v, sizeof(v));
  c.fov = 60.0f;
  c.near_plane = 0.5f;
  c.far_plane = 60.0f;
  c.aspect = 2.0f;
  return c;
}

// Kind 1 makes a spot and kind 2 a rect; any other kind stays a point light, with w and direction
// left at 0. Only a rect writes `extra`, which must then be handed over when the light is created.
static ClusterLightRecord random_light(std::mt19937& rng, u32 kind, ClusterLightExtra* extra) {
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  ClusterLightRecord r = {};
  r.position[0] = 25.0f * u(rng), r.position[1] = 12.0f * u(rng), r.position[2] = 25.0f * u(rng);
  r.radius = 1.0f + 4.0f * (u(rng) + 1.0f);
  r.color[0] = r.color[1] = r.color[2] = 1.0f;
  r.intensity = 1.0f;
  V3 d = {u(rng), u(rng), u(rng)};
  // The small term keeps a draw near zero from dividing by zero, at the cost of a length slightly
  // under 1.
  d = mul(d, 1.0f / sqrtf(dot(d, d) + 1e-6f));
  f32 dir[3] = {d.x, d.y, d.z};
  if (kind == 1) {
    // The outer angle falls between 0.2 and 1.4 radians, short of pi/2, and the inner angle is
    // half of it.
    f32 outer = 0.2f + 1.2f * (u(rng) + 1.0f) * 0.5f;
    local_light_encode_spot(&r, dir, cosf(outer * 0.5f), cosf(outer));
  } else if (kind == 2) {
    memcpy(r.direction, dir, 12);
    f32 right[3] = {d.y, -d.x, 0.0f}, up[3] = {0, 0, 1};
    local_light_encode_rect_extra(extra, right, up, 0.5f, 0.5f, 0.0f, 0.0f);
  }
  return r;
}

struct GpuRun {
  std::vector<u32> block, stats;
};

// Clusters one view in a frame and reads the bitmask block and the statistics back.
static GpuRun run_view(ClusterLightsGpu* gpu, const Camera* cam) {
  // The reads are queued inside the frame, after the dispatch, and fetched once the device is
  // idle; that order is what lets gpu_get_buffer_read be expected to return 1 at once.
  gpu_begin_frame();
  cluster_lights_gpu_dispatch(gpu, cam);
  gpu_queue_buffer_read(gpu->bitmask_buffer);
  gpu_queue_buffer_read(gpu->stats_buffer);
  gpu_end_frame();
  gpu_wait_idle();
  GpuRun out;
  out.block.resize(gpu->words_per_view);
  out.stats.resize(gpu->tiles_x * gpu->tiles_y);
  CK(gpu_get_buffer_read(gpu->bitmask_buffer, 0, out.block.data(), gpu->words_per_view * 4) == 1);
  CK(gpu_get_buffer_read(gpu->stats_buffer, 0, out.stats.data(), (u32)out.stats.size() * 4) == 1);
  return out;
}

// Counts all differing words but prints just the first six. `got` must be at least as long as
// `want`, whose size drives the loop.
static u32 count_diffs(const std::vector<u32>& got, const std::vector<u32>& want, const char* what) {
  u32 bad = 0;
  for (size_t i = 0; i < want.size(); i++)
    if (got[i] != want[i] && bad++ < 6) fprintf(stderr, "%s word %zu: %08x, want %08x\n", what, i, got[i], want[i]);
  return bad;
}

TEST(ClusterLightsGpu, AssignMatchesModelWordForWord) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    ClusterLightsGpu gpu;
    ClusterLightsGpuDesc d = {};
    d.allocator = &al;
    d.width = 320, d.height = 160, d.pixel_scale = 1.0f;
    d.max_lights = 256;
    cluster_lights_gpu_init(&gpu, &d);
    CK(gpu.has_gpu && gpu.bounds_pipeline && gpu.assign_pipeline && gpu.depth_range_pipeline);
    std::mt19937 rng(7);
    std::vector<u64> handles;
    for (u32 i = 0; i < 220; i++) {
      ClusterLightExtra x = {};
      ClusterLightRecord r = random_light(rng, i % 3, &x);
      handles.push_back(i % 3 == 2 ? cluster_light_create_rect(&gpu, &r, &x) : cluster_light_create(&gpu, &r));
    }
    // Freed slots (zero rows inside the high-water mark), some reused; masked lights.
    for (u32 i = 0; i < 220; i += 7) cluster_light_free(&gpu, handles[i]);
    // Freeing multiples of 7 below 220 removes 32 lights, and these 12 bring the total to 220 - 32
    // + 12 = 200.
    for (u32 i = 0; i < 12; i++) {
      ClusterLightExtra x = {};
      ClusterLightRecord r = random_light(rng, 0, &x);
      cluster_light_create(&gpu, &r);
    }
    // Mask 2 shares no bit with the frame's mask 1. Indices 56, 133 and 210 were freed above, so
    // the setter is also given stale handles.
    for (u32 i = 1; i < 220; i += 11) cluster_light_set_view_mask(&gpu, handles[i], 2);
    cluster_lights_set_frame_view_mask(&gpu, 1);
    CK(gpu.lights.count == 200);
    Camera cam = test_camera();

    GpuRun a = run_view(&gpu, &cam);
    ClusterAssignParams p;
    cluster_assign_params_build(&gpu, &cam, 0, -1, &p);
    // Both slots are empty, so the model keeps the slicing from the parameters.
    const u32 empty[4] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    AssignModel m = model_assign(&gpu, p, empty);
    CK(count_diffs(a.block, m.block, "cpu slicing") == 0);
    CK(count_diffs(a.stats, m.stats, "stats") == 0);
    // Guards against a match between two empty results: more than 100 words must be non-zero.
    u32 marked = 0;
    for (u32 w : m.block) marked += w != 0;
    CK(marked > 100);

    // A depth range seen between 8 and 30 refits the slicing of the next clustering.
    f32 lo = 8.0f, hi = 30.0f;
    u32 range[4] = {0, 0, 0xFFFFFFFFu, 0};
    memcpy(&range[0], &lo, 4);
    memcpy(&range[1], &hi, 4);
    // run_view has waited for the device, so the buffer can be replaced by one that already holds
    // the range in slot 0. Setting ready_depth_slot makes the next dispatch use it.
    gpu_destroy_buffer(gpu.depth_range_buffer);
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE, bd.usage = GPU_USAGE_GPU_WRITE, bd.size = 16, bd.stride = 4, bd.data = range;
    bd.label = "cluster depth range";
    gpu.depth_range_buffer = gpu_make_buffer(&bd);
    gpu.ready_depth_slot = 0;
    GpuRun b = run_view(&gpu, &cam);
    CK(gpu.ready_depth_slot == -1);
    // The dispatch has reset ready_depth_slot to -1, so slot 0 is named explicitly to rebuild the
    // parameters it used.
    cluster_assign_params_build(&gpu, &cam, 0, 0, &p);
    AssignModel m2 = model_assign(&gpu, p, range);
    f32 scale;
    memcpy(&scale, &b.block[0], 4);
    CK(fabsf(scale - 16.0f / log2f(30.0f / 8.0f)) < 1e-4f);
    CK(count_diffs(b.block, m2.block, "refit slicing") == 0);
    cluster_lights_gpu_destroy(&gpu);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

// A clustering whose lights, view and grid are those of the one before keeps its results and
// dispatches nothing; every kind of change clusters again, and each frame's words are the model's.
TEST(ClusterLightsGpu, UnchangedFramesKeepTheClustering) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    ClusterLightsGpu gpu;
    ClusterLightsGpuDesc d = {};
    d.allocator = &al;
    d.width = 320, d.height = 160, d.pixel_scale = 1.0f;
    d.max_lights = 64;
    cluster_lights_gpu_init(&gpu, &d);
    CK(gpu.has_gpu);
    std::mt19937 rng(11);
    std::vector<u64> handles;
    for (u32 i = 0; i < 40; i++) {
      ClusterLightExtra x = {};
      ClusterLightRecord r = random_light(rng, i % 2, &x);
      handles.push_back(cluster_light_create(&gpu, &r));
    }
    Camera cam = test_camera();
    const u32 empty[4] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    enum Change { NONE, LIGHT_SET, LIGHT_FREED, LIGHT_ADDED, INTENSITY, VIEW_MASK, CAMERA, RESIZE };
    struct Step {
      Change change;
      u32 kept;  // the frame before's clustering stands
    };
    // The first step expects 0 because there is no earlier clustering to keep. Each run of changes
    // is followed by a NONE step, which shows that the new result is kept in turn.
    const Step steps[] = {{NONE, 0},  {NONE, 1},      {LIGHT_SET, 0}, {NONE, 1}, {LIGHT_FREED, 0}, {LIGHT_ADDED, 0},
                          {NONE, 1},  {INTENSITY, 0}, {VIEW_MASK, 0}, {NONE, 1}, {CAMERA, 0},      {NONE, 1},
                          {RESIZE, 0}, {NONE, 1}};
    for (const Step& s : steps) {
      ClusterLightExtra x = {};
      // Drawn in every step, used or not, so the random sequence does not depend on the kind of
      // change.
      ClusterLightRecord r = random_light(rng, 0, &x);
      if (s.change == LIGHT_SET) cluster_light_set(&gpu, handles[3], &r);
      if (s.change == LIGHT_FREED) cluster_light_free(&gpu, handles[5]);
      if (s.change == LIGHT_ADDED) cluster_light_create(&gpu, &r);
      if (s.change == INTENSITY) cluster_lights_set_intensity_scale(&gpu, 0.5f);
      if (s.change == VIEW_MASK) {
        cluster_light_set_view_mask(&gpu, handles[7], 2);
        cluster_lights_set_frame_view_mask(&gpu, 1);
      }
      if (s.change == CAMERA) cam.view.m[12] += 1.5f;
      if (s.change == RESIZE) cluster_lights_gpu_resize(&gpu, 400, 200, 1.0f);
      ClusterAssignParams p;
      cluster_assign_params_build(&gpu, &cam, 0, -1, &p);
      // Worked out before run_view, which may replace the kept state. The buffer is compared too,
      // since equal parameters say nothing about the contents of a different bitmask buffer.
      const bool kept = gpu.kept_valid && gpu.kept_bitmask == gpu.bitmask_buffer && memcmp(&p, gpu.kept_assign, sizeof(p)) == 0;
      CK(kept == (s.kept != 0));
      GpuRun run = run_view(&gpu, &cam);
      CK(gpu.kept_valid == 1);
      AssignModel m = model_assign(&gpu, p, empty);
      CK(count_diffs(run.block, m.block, "kept clustering") == 0);
      CK(count_diffs(run.stats, m.stats, "kept stats") == 0);
    }
    cluster_lights_gpu_destroy(&gpu);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

TEST(ClusterLightsGpu, TileCapKeepsFullCount) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    ClusterLightsGpu gpu;
    ClusterLightsGpuDesc d = {};
    d.allocator = &al;
    d.width = 32, d.height = 32, d.pixel_scale = 1.0f;
    d.max_lights = 1100;
    d.z_slices = 4;
    cluster_lights_gpu_init(&gpu, &d);
    // 1,025 small lights straight ahead: every one touches the one tile.
    for (u32 i = 0; i < 1025; i++) {
      ClusterLightRecord r = {};
      // Depths run from 5 to 15.24 along the view axis, inside the near and far planes of 0.5 and
      // 60.
      r.position[2] = -5.0f - 0.01f * (f32)i;
      r.radius = 0.5f;
      r.intensity = 1.0f;
      cluster_light_create(&gpu, &r);
    }
    Camera cam = test_camera();
    memset(cam.view.m, 0, 64);
    cam.view.m[0] = cam.view.m[5] = cam.view.m[10] = cam.view.m[15] = 1.0f;
    cam.aspect = 1.0f;
    GpuRun a = run_view(&gpu, &cam);
    CK(a.stats[0] == 1025);
    // Exactly 1024 of them are marked, summed over the slices' light words without repeats.
    u32 B = 33, B2 = 2, S = B + B2 + 1;
    // A light whose sphere crosses a slice border is marked in both slices, so the words are OR-ed
    // together before the bits are counted.
    std::vector<u32> seen(B, 0);
    for (u32 k = 0; k < 4; k++)
      for (u32 j = 0; j < B; j++) seen[j] |= a.block[2 + k * S + 1 + B2 + j];
    u32 n = 0;
    for (u32 w : seen) n += __builtin_popcount(w);
    CK(n == 1024);
    cluster_lights_gpu_destroy(&gpu);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

// The depth pass folds the drawn depths into the next slot as view depths and empties the other;
// a target with nothing drawn (depth 0) leaves its slot empty.
TEST(ClusterLightsGpu, DepthRangeFromDepthTarget) {
  int fails = renderer_child([] {
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator al;
    arena_allocator(&al, arena);
    ClusterLightsGpu gpu;
    ClusterLightsGpuDesc d = {};
    d.allocator = &al;
    d.width = 100, d.height = 70, d.pixel_scale = 1.0f;
    cluster_lights_gpu_init(&gpu, &d);
    ClusterLightRecord r = {};
    r.radius = 1.0f;
    cluster_light_create(&gpu, &r);
    GpuRenderTargetDesc td = {};
    td.name = "cluster depth test";
    td.width = 100, td.height = 70;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    td.needs_depth = 1;
    td.depth_output = 1;
    GpuRenderTarget target = gpu_make_render_target(&td);
    GpuTexture depth = gpu_get_render_target_depth(target);
    CK(depth != 0);
    Camera cam = test_camera();
    for (f32 clear : {0.5f, 0.0f}) {
      gpu_begin_frame();
      GpuPassDesc pd = {};
      pd.render_target = target;
      pd.clear_depth = clear;
      gpu_begin_pass(&pd);
      gpu_end_pass();
      // Noted before the fit, which flips next_depth_slot.
      u32 slot = gpu.next_depth_slot;
      cluster_lights_gpu_fit_depth_range(&gpu, &cam, depth);
      CK(gpu.ready_depth_slot == (i32)slot && gpu.next_depth_slot == (slot ^ 1));
      gpu_buffer_barrier(gpu.depth_range_buffer, GPU_ACCESS_COPY_SOURCE);
      gpu_queue_buffer_read(gpu.depth_range_buffer);
      gpu_end_frame();
      gpu_wait_idle();
      u32 w[4] = {};
      CK(gpu_get_buffer_read(gpu.depth_range_buffer, 0, w, 16) == 1);
      // In the second round this is the slot the first round filled, so it must have been cleared
      // again.
      CK(w[2 * (slot ^ 1)] == 0xFFFFFFFFu && w[2 * (slot ^ 1) + 1] == 0);
      if (clear > 0.0f) {
        // The whole target holds one depth, so both ends of the range must agree: for a clear of
        // 0.5, 30 / 29.25 = 1.026.
        f32 z = 0.5f * 60.0f / (59.5f * clear - 0.5f), lo, hi;
        memcpy(&lo, &w[2 * slot], 4);
        memcpy(&hi, &w[2 * slot + 1], 4);
        CK(fabsf(lo - z) < 1e-4f && fabsf(hi - z) < 1e-4f);
      } else {
        CK(w[2 * slot] == 0xFFFFFFFFu && w[2 * slot + 1] == 0);
      }
    }
    gpu_destroy_render_target(target);
    cluster_lights_gpu_destroy(&gpu);
    arena_destroy(arena);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace

namespace {

// Renderer start-up adds "qx_lights" for a non-zero max_lights; a light made through the renderer
// is clustered in the frame and the _QxClusters block reaches the lighting block.
TEST(ClusterLightsGpu, RendererStartUpAddsAndRunsTheFeature) {
  int fails = renderer_child([] {
    RenderLogCapture log;
    log.install();
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = 64, od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    GpuRenderTarget output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = 64, d.output_height = 48;
    d.dynamic_quality_off = 1;
    d.max_lights = 4;
    RendererState* r = renderer_init(&d);
    u32 h = renderer_find_feature(r, "qx_lights");
    CK(h != 0);
    RendererLocalLightDesc ld = {};
    ld.position = v3{0, 0, -2};
    ld.radius = 3.0f;
    ld.color = v3{1, 1, 1};
    ld.intensity = 1.0f;
    u64 light = renderer_create_local_light(r, &ld);
    CK(light != 0);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 3};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    LocalLightsFeature* f = (LocalLightsFeature*)renderer_feature_user_data(r, h);
    for (u32 i = 0; i < 3; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      if (i == 2) gpu_queue_buffer_read(f->clusters.bitmask_buffer);
      gpu_end_frame();
      gpu_wait_idle();
    }
    std::vector<u32> block(f->clusters.words_per_view);
    CK(gpu_get_buffer_read(f->clusters.bitmask_buffer, 0, block.data(), (u32)block.size() * 4) == 1);
    u32 marked = 0;
    // Four lights fit in one light word, so a record is header, summary and light word. The test
    // below reads the third, where bit 0 stands for the single light in row 0.
    u32 S = 1 + 1 + 1;
    for (u32 c = 0; c < f->clusters.cluster_count; c++) marked += block[2 + c * S + 2] & 1u;
    CK(marked > 0);
    u32 clusters[12];
    // Gathers the features' inputs into lighting_cpu before the twelve words at byte 144 are
    // copied out; that offset must follow the block's layout.
    renderer_feature_inputs_gather(r);
    memcpy(clusters, r->lighting_cpu + 144, 48);
    CK(clusters[0] == 2 && clusters[1] == 2 && clusters[2] == 16 && clusters[7] == 1);
    CK(!log.has("not added"));
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
