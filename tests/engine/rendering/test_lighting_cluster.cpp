// The clustered lights' table, records and grid without a device: defaults and grid sizes, resize,
// the GPU records byte for byte, spot and rect bounding spheres, freed and reused slots, view masks
// and the max_lights bound.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/features/lighting_cluster.h"
#include "renderer_test_util.h"

namespace {

struct ClusterFixture : ::testing::Test {
  Arena* arena = nullptr;
  Allocator alloc = {};
  ClusterLightsGpu gpu = {};
  RenderLogCapture log;
  void SetUp() override {
    arena = arena_create(16ull << 20, 0);
    arena_allocator(&alloc, arena);
    log.install();
  }
  void TearDown() override {
    log.remove();
    if (gpu.rows) cluster_lights_gpu_destroy(&gpu);
    arena_destroy(arena);
  }
  void init(u32 w, u32 h, u32 max_lights = 0) {
    ClusterLightsGpuDesc d = {};
    d.allocator = &alloc;
    d.width = w, d.height = h, d.pixel_scale = 1.0f;
    d.max_lights = max_lights;
    cluster_lights_gpu_init(&gpu, &d);
  }
  ClusterLightRecord row(u32 r) {
    ClusterLightRecord out;
    cluster_lights_read_row(&gpu, r, &out);
    return out;
  }
  static bool zero(const ClusterLightRecord& r) {
    static const ClusterLightRecord z = {};
    return !memcmp(&r, &z, sizeof(z));
  }
};

ClusterLightRecord point(f32 x, f32 y, f32 z, f32 radius, f32 intensity = 2.0f) {
  ClusterLightRecord r = {};
  r.position[0] = x, r.position[1] = y, r.position[2] = z;
  r.radius = radius;
  r.color[0] = 1.0f, r.color[1] = 0.5f, r.color[2] = 0.25f;
  r.intensity = intensity;
  return r;
}

TEST_F(ClusterFixture, DefaultsAndGrid) {
  init(1920, 1080);
  EXPECT_EQ(gpu.max_lights, 64u);
  EXPECT_EQ(gpu.tile_size, 32u);
  EXPECT_EQ(gpu.z_slices, 16u);
  EXPECT_EQ(gpu.max_distance, 1000.0f);
  EXPECT_EQ(gpu.view_count, 1u);
  EXPECT_EQ(gpu.tiles_x, 60u);
  EXPECT_EQ(gpu.tiles_y, 34u);
  EXPECT_EQ(gpu.cluster_count, 32640u);
  // 64 lights: two light words and one occupancy word per cluster, plus the range word.
  EXPECT_EQ(gpu.words_per_view, 32640u * 4 + 2);
  EXPECT_TRUE(log.has("cluster lights gpu: 60x34x16 grid (32640 clusters)"));
  // No light yet: the parameters still come out, with no words per cluster.
  u32 p[12];
  memset(p, 0xAB, sizeof(p));
  cluster_lights_gpu_params(p, &gpu);
  EXPECT_EQ(p[0], 60u);
  EXPECT_EQ(p[1], 34u);
  EXPECT_EQ(p[2], 16u);
  EXPECT_EQ(p[5], 1920u);
  EXPECT_EQ(p[6], 1080u);
  EXPECT_EQ(p[7], 0u);
  EXPECT_EQ(p[9], gpu.words_per_view);
  EXPECT_EQ(p[10], 0u);
  EXPECT_EQ(p[11], 0u);
}

TEST_F(ClusterFixture, ResizeOnlyWhenTilesChange) {
  init(1919, 1080);
  log.lines.clear();
  cluster_lights_gpu_resize(&gpu, 1920, 1080, 1.0f);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(gpu.width, 1920u);
  EXPECT_EQ(gpu.cluster_count, 32640u);
  cluster_lights_gpu_resize(&gpu, 1921, 1080, 1.0f);
  EXPECT_TRUE(log.has("cluster lights resized: 61x34x16 grid (33184 clusters)"));
  EXPECT_EQ(gpu.words_per_view, cluster_words_per_view(33184, 64));
}

TEST_F(ClusterFixture, WordsPerViewAndSlicing) {
  EXPECT_EQ(cluster_words_per_view(10, 32), 10u * 3 + 2);
  EXPECT_EQ(cluster_words_per_view(10, 33), 10u * 4 + 2);
  EXPECT_EQ(cluster_words_per_view(10, 1025), 10u * (33 + 2 + 1) + 2);
  ClusterSlicing s = cluster_slicing(0.1f, 1000.0f, 16);
  // Slice k starts at n (f / n)^(k / Z).
  for (u32 k = 0; k < 16; k++) {
    f32 z = 0.1f * powf(10000.0f, ((f32)k + 0.5f) / 16.0f);
    EXPECT_EQ((u32)floorf(log2f(z) * s.scale + s.bias), k);
  }
  // The far plane is never closer than twice the near plane.
  ClusterSlicing t = cluster_slicing(1.0f, 1.0f, 8);
  EXPECT_FLOAT_EQ(t.scale, 8.0f);
  EXPECT_FLOAT_EQ(t.bias, 0.0f);
}

TEST_F(ClusterFixture, BoundsSpheres) {
  const f32 id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const f32 down[3] = {0, 0, -1};
  struct Case {
    f32 cos_outer, radius, centre_z, sphere;
  } cases[] = {{0.5f, 10.0f, -5.0f, 8.660254f}, {0.8660254f, 10.0f, -5.773503f, 5.773503f}};
  for (const Case& c : cases) {
    ClusterLightRecord r = point(1, 2, 3, c.radius);
    local_light_encode_spot(&r, down, 1.0f, c.cos_outer);
    f32 b[4];
    cluster_light_bounds_sphere(&r, id, b);
    EXPECT_NEAR(b[0], 1.0f, 1e-5f);
    EXPECT_NEAR(b[2], 3.0f + c.centre_z, 1e-4f);
    EXPECT_NEAR(b[3], -c.sphere, 1e-4f);
  }
  // A point light: its position under the view and |radius|; a translation moves the centre.
  f32 view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
  ClusterLightRecord p = point(1, 2, 3, 4);
  f32 b[4];
  cluster_light_bounds_sphere(&p, view, b);
  EXPECT_FLOAT_EQ(b[0], 11.0f);
  EXPECT_FLOAT_EQ(b[3], 4.0f);
  // A rect lights a half space: the sphere of a cone with cos 0.
  ClusterLightRecord rect = point(0, 0, 0, 2);
  rect.direction[2] = -1.0f;
  rect.w = -65.0f;
  cluster_light_bounds_sphere(&rect, id, b);
  EXPECT_FLOAT_EQ(b[2], 0.0f);
  EXPECT_FLOAT_EQ(b[3], -2.0f);
  p.radius = 0.0f;
  cluster_light_bounds_sphere(&p, id, b);
  EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 0.0f);
}

TEST_F(ClusterFixture, RecordsByteForByte) {
  init(640, 360, 8);
  cluster_lights_set_intensity_scale(&gpu, 0.5f);
  u64 hp = cluster_light_create(&gpu, &(const ClusterLightRecord&)point(1, 2, 3, 5));
  ClusterLightRecord r = row(0);
  EXPECT_EQ(r.intensity, 1.0f);
  EXPECT_EQ(r.radius, 5.0f);
  EXPECT_EQ(r.color[1], 0.5f);
  EXPECT_EQ(hp >> 32, 1u);
  // Spot: direction / a and cos(outer) / a + 1, radius negated.
  ClusterLightRecord s = point(0, 0, 0, 6);
  const f32 axis[3] = {0, -1, 0};
  local_light_encode_spot(&s, axis, 0.9f, 0.7f);
  EXPECT_NEAR(s.direction[1], -5.0f, 1e-5f);
  EXPECT_NEAR(s.w, 4.5f, 1e-5f);
  // 0 on the outer cone, 1 on the inner one.
  f32 outer = 0.7f * -s.direction[1] - (s.w - 1.0f), inner = 0.9f * -s.direction[1] - (s.w - 1.0f);
  EXPECT_NEAR(outer, 0.0f, 1e-5f);
  EXPECT_NEAR(inner, 1.0f, 1e-5f);
  ClusterLightRecord flat = s;
  local_light_encode_spot(&flat, axis, 0.5f, 0.9f);  // inner outside outer: a = 0.0001
  EXPECT_NEAR(flat.direction[1], -10000.0f, 1e-2f);
  u64 hs = cluster_light_create(&gpu, &s);
  EXPECT_EQ(row(1).radius, -6.0f);
  EXPECT_EQ(row(1).w, s.w);
  // Rect: its extra record at row max_lights + slot, -(row + 1) in the main record.
  ClusterLightRecord m = point(0, 3, 0, 4);
  m.direction[1] = -1.0f;
  ClusterLightExtra x;
  const f32 right[3] = {1, 0, 0}, up[3] = {0, 0, 1};
  local_light_encode_rect_extra(&x, right, up, 0.5f, 0.25f, 0.3f, 0.1f);
  // Word 7 of the parameters: the light words, bit 31 only while a light is a rect (the lit
  // programs leave the rect walk out otherwise).
  u32 p[12];
  cluster_lights_gpu_params(p, &gpu);
  EXPECT_EQ(p[7], 1u);
  u64 hr = cluster_light_create_rect(&gpu, &m, &x);
  EXPECT_EQ((u32)hr, 2u);
  cluster_lights_gpu_params(p, &gpu);
  EXPECT_EQ(p[7], 0x80000001u);
  EXPECT_EQ(row(2).w, -11.0f);
  EXPECT_EQ(row(2).radius, -4.0f);
  u8 extra[48];
  cluster_lights_read_row(&gpu, 10, extra);
  EXPECT_EQ(memcmp(extra, &x, 48), 0);
  EXPECT_EQ(x.zero[0], 0.0f);
  // The intensity scale rewrites every light.
  cluster_lights_set_intensity_scale(&gpu, 2.0f);
  EXPECT_EQ(row(0).intensity, 4.0f);
  EXPECT_EQ(row(2).intensity, 4.0f);
  // A rect turned into a plain light drops its extra: its row loses the index, the extra row stays.
  cluster_light_set(&gpu, hr, &m);
  EXPECT_EQ(row(2).w, 0.0f);
  EXPECT_EQ(row(2).radius, 4.0f);
  cluster_lights_gpu_params(p, &gpu);
  EXPECT_EQ(p[7], 1u);
  cluster_lights_read_row(&gpu, 10, extra);
  EXPECT_EQ(memcmp(extra, &x, 48), 0);
  cluster_light_set_with_extra(&gpu, hr, &m, &x);
  EXPECT_EQ(row(2).w, -11.0f);
  (void)hs;
}

TEST_F(ClusterFixture, FreedSlotsAndViewMasks) {
  init(640, 360, 8);
  u64 a = cluster_light_create(&gpu, &(const ClusterLightRecord&)point(1, 0, 0, 3));
  u64 b = cluster_light_create(&gpu, &(const ClusterLightRecord&)point(2, 0, 0, 3));
  cluster_light_free(&gpu, a);
  EXPECT_TRUE(zero(row(0)));
  EXPECT_EQ(row(1).position[0], 2.0f);
  u64 c = cluster_light_create(&gpu, &(const ClusterLightRecord&)point(5, 0, 0, 3));
  EXPECT_EQ((u32)c, 0u);
  EXPECT_NE(c >> 32, a >> 32);
  EXPECT_EQ(cluster_lights_high_water(&gpu), 2u);
  // The stale handle is ignored by every call.
  cluster_light_set(&gpu, a, &(const ClusterLightRecord&)point(9, 9, 9, 9));
  cluster_light_set_view_mask(&gpu, a, 4);
  cluster_light_free(&gpu, a);
  cluster_light_free(&gpu, 7);
  EXPECT_EQ(row(0).position[0], 5.0f);
  EXPECT_EQ(gpu.lights.count, 2u);
  // View mask 2 under frame mask 1 is written as zeros, and comes back with bit 2.
  cluster_light_set_view_mask(&gpu, b, 2);
  cluster_lights_set_frame_view_mask(&gpu, 1);
  EXPECT_TRUE(zero(row(1)));
  EXPECT_EQ(row(0).position[0], 5.0f);
  cluster_lights_set_frame_view_mask(&gpu, 3);
  EXPECT_EQ(row(1).position[0], 2.0f);
}

TEST_F(ClusterFixture, LightsPastMaxLightsAreRefused) {
  init(640, 360, 4);
  u64 h[4];
  for (u32 i = 0; i < 4; i++) h[i] = cluster_light_create(&gpu, &(const ClusterLightRecord&)point((f32)i, 0, 0, 1));
  log.lines.clear();
  EXPECT_EQ(cluster_light_create(&gpu, &(const ClusterLightRecord&)point(9, 0, 0, 1)), 0u);
  ClusterLightExtra x = {};
  EXPECT_EQ(cluster_light_create_rect(&gpu, &(const ClusterLightRecord&)point(9, 0, 0, 1), &x), 0u);
  EXPECT_EQ(log.count("cluster lights: 4 lights live, max_lights is 4; the light is refused"), 2u);
  EXPECT_EQ(gpu.lights.capacity, 4u);
  // A freed light makes room, in its own slot.
  cluster_light_free(&gpu, h[2]);
  u64 n = cluster_light_create(&gpu, &(const ClusterLightRecord&)point(7, 0, 0, 1));
  EXPECT_EQ((u32)n, 2u);
  EXPECT_EQ(row(2).position[0], 7.0f);
  EXPECT_EQ(cluster_lights_high_water(&gpu), 4u);
}

}  // namespace
