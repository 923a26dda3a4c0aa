// The decal system on the CPU: defaults and the tile grid, the packed GPU records (priority order,
// absent textures, emission halves, colours, the world-to-box rows), hiding, the culling and sort
// of many random decals against a CPU model, and the refusals that used to stop the program
// (logged once per texture, the decal not made).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/rendering/features/decals.h"
#include "engine/rendering/renderer_camera.h"
#include "renderer_test_util.h"

namespace {

struct DecalRig {
  Arena* arena = nullptr;
  Allocator allocator;
  DecalSystem system;
  explicit DecalRig(u32 max_decals = 0, u32 width = 1920, u32 height = 1080) {
    arena = arena_create(64ull << 20, 4096);
    arena_allocator(&allocator, arena);
    DecalSystemDesc d = {};
    d.allocator = &allocator;
    d.width = width, d.height = height;
    d.max_decals = max_decals;
    decal_system_init(&system, &d);
  }
  ~DecalRig() {
    decal_system_destroy(&system);
    arena_destroy(arena);
  }
};

RendererDecalDesc plain_decal(v3 position, u8 priority) {
  RendererDecalDesc d = {};
  d.position = position;
  d.rotation[3] = 1.0f;
  d.size = v3{1, 1, 1};
  d.color[0] = d.color[1] = d.color[2] = d.color[3] = 1.0f;
  d.layer_mask = DECAL_LAYERS_ALL;
  d.priority = priority;
  return d;
}

Camera looking_down_z(u32 w, u32 h) {
  Camera c = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 10};
  cd.target = v3{0, 0, 0};
  cd.fov = 60.0f;
  camera_init(&c, &cd);
  c.near_plane = 0.1f;
  c.far_plane = 100.0f;
  camera_update(&c, w, h);
  return c;
}

const DecalGpuRecord* record_of(const DecalSystem* s, u64 handle) {
  for (u32 i = 0; i < s->visible_count; i++)
    if (s->visible[i] == handle) return &s->records[i];
  return nullptr;
}

TEST(DecalSystem, DefaultsAndTileGrid) {
  DecalRig rig;
  EXPECT_EQ(rig.system.max_decals, 256u);
  EXPECT_EQ(decal_system_tiles_x(&rig.system), 60u);
  EXPECT_EQ(decal_system_tiles_y(&rig.system), 34u);
  EXPECT_EQ(decal_system_view_words(&rig.system), 60u * 34u * 2u * 8u);
  decal_system_resize(&rig.system, 100, 33);
  EXPECT_EQ(decal_system_tiles_x(&rig.system), 4u);
  EXPECT_EQ(decal_system_tiles_y(&rig.system), 2u);
}

TEST(DecalSystem, PackingTable) {
  DecalRig rig;
  DecalSystem* s = &rig.system;
  const u64 older5 = decal_create(s, &(const RendererDecalDesc&)plain_decal(v3{0, 0, 0}, 5));
  RendererDecalDesc bright = plain_decal(v3{0.5f, 0, 0}, 9);
  bright.emission_intensity = 2048.0f;
  const u64 top = decal_create(s, &bright);
  RendererDecalDesc newer = plain_decal(v3{-0.5f, 0, 0}, 5);
  newer.fade_upper = 4.0f, newer.fade_lower = 8.0f, newer.normal_fade = 0.25f, newer.normal_strength = 2.0f;
  newer.color[0] = 0.5f, newer.color[1] = 0.0f, newer.color[2] = 1.0f, newer.color[3] = 0.2f;
  const u64 newer5 = decal_create(s, &newer);
  ASSERT_TRUE(older5 && top && newer5);
  const Camera cam = looking_down_z(1920, 1080);
  decal_system_dispatch_mono(s, &cam, 0);
  ASSERT_EQ(decal_system_visible_count(s), 3u);
  EXPECT_EQ(decal_system_words_per_tile(s), 1u);
  EXPECT_EQ(s->visible[0], top);
  EXPECT_EQ(s->visible[1], newer5);
  EXPECT_EQ(s->visible[2], older5);

  // Absent textures: slot 8191 three times.
  for (u32 i = 0; i < 3; i++) {
    const u8* bytes = (const u8*)&s->records[i];
    EXPECT_EQ(bytes[48], 0xFF);
    EXPECT_EQ(bytes[49], 0xFF);
    EXPECT_EQ(bytes[50], 0xFF);
    EXPECT_EQ(bytes[51], 0xFF);  // layers
    u16 high;
    memcpy(&high, bytes + 62, 2);
    EXPECT_EQ(high & 0x7FFF, 0x7FFF);
  }
  // Emission 2048 is the half 2.0; 0 is 0.
  EXPECT_EQ(s->records[0].emission, 0x4000);
  EXPECT_EQ(s->records[1].emission, 0);
  // Colour: 0.5 sRGB is 0.2140 linear -> 55; alpha is not converted.
  const u32 c = s->records[1].color;
  EXPECT_EQ(c & 0xFF, (u32)(0.21404114f * 255.0f + 0.5f));
  EXPECT_EQ((c >> 8) & 0xFF, 0u);
  EXPECT_EQ((c >> 16) & 0xFF, 255u);
  EXPECT_EQ(c >> 24, (u32)(0.2f * 255.0f + 0.5f));
  const u32 f = s->records[1].fades;
  EXPECT_EQ(f & 0xFF, 128u);          // 4 / 8
  EXPECT_EQ((f >> 8) & 0xFF, 255u);   // 8 / 8
  EXPECT_EQ((f >> 16) & 0xFF, 64u);   // 0.25
  EXPECT_EQ(f >> 24, 255u);           // 2 clamped to 1

  // Hidden: skipped by culling, keeps its slot and sequence.
  const DecalEntry* e = decal_get(s, newer5);
  ASSERT_TRUE(e);
  const u32 sequence = e->sequence;
  decal_set_visible(s, newer5, 0);
  decal_system_dispatch_mono(s, &cam, 0);
  EXPECT_EQ(decal_system_visible_count(s), 2u);
  EXPECT_EQ(record_of(s, newer5), nullptr);
  e = decal_get(s, newer5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, sequence);
  decal_set_visible(s, newer5, 1);
  decal_system_dispatch_mono(s, &cam, 0);
  EXPECT_EQ(s->visible[1], newer5);
}

TEST(DecalSystem, HalfFloats) {
  struct Case {
    f32 in;
    u16 out;
  };
  const Case cases[] = {
      {2.0f, 0x4000},       {0.0f, 0x0000},       {-2.0f, 0xC000},      {1.0f / 3.0f, 0x3555},  // truncated, not rounded
      {6.0e-5f, 0x0000},    {6.103515625e-05f, 0x0400}, {65504.0f, 0x7BFF}, {65535.0f, 0x7BFF},
      {65536.0f, 0x7C00},   {-1.0e9f, 0xFC00},
  };
  for (const Case& c : cases) EXPECT_EQ(decal_half_truncated(c.in), c.out) << c.in;
}

TEST(DecalSystem, BoxRowsMapTheBoxToUnitCube) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  for (int n = 0; n < 50; n++) {
    RendererDecalDesc d = plain_decal(v3{u(rng) * 5, u(rng) * 5, u(rng) * 5}, 0);
    f32 q[4] = {u(rng), u(rng), u(rng), u(rng)};
    const f32 l = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (f32& x : q) x /= l;
    memcpy(d.rotation, q, sizeof q);
    d.size = v3{0.5f + u(rng) * 0.4f, 1.5f + u(rng), 3.0f + u(rng)};
    f32 rows[3][4];
    decal_box_planes(&d, rows);
    // The box's corner (sx, sy, sz) in world space: position + R * (s * size / 2).
    const f32 x = q[0], y = q[1], z = q[2], w = q[3];
    const f32 R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                         {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                         {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int corner = 0; corner < 8; corner++) {
      const f32 sgn[3] = {corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f};
      const f32 local[3] = {sgn[0] * d.size.x / 2, sgn[1] * d.size.y / 2, sgn[2] * d.size.z / 2};
      f32 p[3] = {d.position.x, d.position.y, d.position.z};
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) p[i] += R[i][j] * local[j];
      for (int k = 0; k < 3; k++) {
        const f32 v = rows[k][0] * p[0] + rows[k][1] * p[1] + rows[k][2] * p[2] + rows[k][3];
        EXPECT_NEAR(v, sgn[k], 1e-4f);
      }
    }
  }
}

// The culling and sort of 256 random decals (random priorities, hidden ones, view masks, some far
// outside the view) against a plain model of the rules.
TEST(DecalSystem, CullingAndSortMatchTheModel) {
  DecalRig rig;
  DecalSystem* s = &rig.system;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  std::vector<u64> handles;
  for (u32 i = 0; i < 256; i++) {
    RendererDecalDesc d = plain_decal(v3{u(rng) * 30, u(rng) * 30, u(rng) * 60 - 20}, (u8)(rng() % 4 * 3));
    d.size = v3{0.2f + fabsf(u(rng)) * 4, 0.2f + fabsf(u(rng)) * 4, 0.2f + fabsf(u(rng)) * 4};
    d.view_mask = (u8)(rng() % 3 == 0 ? 2 : 0);
    const u64 h = decal_create(s, &d);
    ASSERT_NE(h, 0u);
    handles.push_back(h);
  }
  // Destroying moves the last entry into the freed place: the model must not rely on positions.
  for (u32 i = 0; i < 40; i += 4) decal_destroy(s, handles[i]);
  for (u32 i = 1; i < 40; i += 8) decal_set_visible(s, handles[i], 0);
  s->frame_view_mask = 1;
  const Camera cam = looking_down_z(1280, 720);
  decal_system_dispatch_mono(s, &cam, 0);

  struct Model {
    u64 key, handle;
  };
  std::vector<Model> expect;
  for (u32 i = 0; i < handles.size(); i++) {
    const DecalEntry* e = decal_get(s, handles[i]);
    if (i < 40 && i % 4 == 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_TRUE(e);
    if (!e->visible || (e->desc.view_mask && !(e->desc.view_mask & 1))) continue;
    const f32 r = sqrtf((e->desc.size.x * e->desc.size.x + e->desc.size.y * e->desc.size.y + e->desc.size.z * e->desc.size.z) / 4);
    bool in = true;
    for (const v4& p : cam.frustum.planes)
      in = in && p.x * e->desc.position.x + p.y * e->desc.position.y + p.z * e->desc.position.z + p.w >= -r;
    if (in) expect.push_back({((u64)(255 - e->desc.priority) << 32) | (u32)~e->sequence, handles[i]});
  }
  std::sort(expect.begin(), expect.end(), [](const Model& a, const Model& b) { return a.key < b.key; });
  ASSERT_EQ(decal_system_visible_count(s), (u32)expect.size());
  ASSERT_GT(expect.size(), 20u);
  ASSERT_LT(expect.size(), 200u);
  for (u32 i = 0; i < expect.size(); i++) {
    EXPECT_EQ(s->visible[i], expect[i].handle) << i;
    DecalGpuRecord want;
    decal_gpu_record(decal_get(s, expect[i].handle), &want);
    EXPECT_EQ(memcmp(&want, &s->records[i], sizeof want), 0) << i;
  }
  EXPECT_EQ(decal_system_words_per_tile(s), (u32)(expect.size() + 31) / 32);

  // No culling view: nothing is visible.
  decal_system_dispatch_mono(s, nullptr, 0);
  EXPECT_EQ(decal_system_visible_count(s), 0u);
}

// Problems that used to be assertions are logged once per texture and the decal is not made.
TEST(DecalSystem, RefusalsAreLoggedOnceAndTheProgramRunsOn) {
  DecalRig rig(4);
  DecalSystem* s = &rig.system;
  RenderLogCapture log;
  log.install();
  RendererDecalDesc textured = plain_decal(v3{0, 0, 0}, 1);
  textured.albedo = (7ull << 32) | 3;
  EXPECT_EQ(decal_textures_pending(s, &textured), 2u);
  EXPECT_EQ(decal_textures_pending(s, &textured), 2u);
  EXPECT_EQ(decal_create(s, &textured), 0u);
  // A decal without textures is made without an AssetSystem.
  const u64 plain = decal_create(s, &(const RendererDecalDesc&)plain_decal(v3{0, 0, 0}, 1));
  EXPECT_NE(plain, 0u);
  // Setting a refused texture keeps the old textures but takes the rest.
  RendererDecalDesc moved = textured;
  moved.position = v3{1, 2, 3};
  decal_set(s, plain, &moved);
  const DecalEntry* e = decal_get(s, plain);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->desc.albedo, 0u);
  EXPECT_EQ(e->desc.position.y, 2.0f);
  EXPECT_EQ(e->slots[0], DECAL_SLOT_NONE);
  // Empty layers and a full table refuse without stopping.
  RendererDecalDesc empty = plain_decal(v3{0, 0, 0}, 1);
  empty.layer_mask = 0;
  EXPECT_EQ(decal_create(s, &empty), 0u);
  decal_set(s, plain, &empty);
  EXPECT_EQ(decal_get(s, plain)->desc.layer_mask, DECAL_LAYERS_ALL);
  for (int i = 0; i < 3; i++) EXPECT_NE(decal_create(s, &(const RendererDecalDesc&)plain_decal(v3{0, 0, 0}, 1)), 0u);
  EXPECT_EQ(decal_create(s, &(const RendererDecalDesc&)plain_decal(v3{0, 0, 0}, 1)), 0u);
  // A stale handle is ignored.
  decal_destroy(s, plain);
  decal_destroy(s, plain);
  EXPECT_EQ(decal_get(s, plain), nullptr);
  decal_set_visible(s, plain, 0);
  log.remove();
  EXPECT_EQ(log.count("decals: a decal declares a texture but the renderer was given no AssetSystem (RendererInitDesc.assets)"), 1u);
  EXPECT_EQ(log.count("decals: count exceeds max_decals (4)"), 1u);
  EXPECT_EQ(log.count("create with empty layers"), 1u);
  EXPECT_EQ(log.count("set with empty layers"), 1u);
}

}  // namespace
