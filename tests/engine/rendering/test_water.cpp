// The water feature: the defaults, the _QxWaterInput bytes against their table (12 waves give 8,
// a wavelength of 0 is sent as 0.001, a negative amplitude as 0 while the sum keeps it, the
// jittered flag from the frame's jitter), the quality values; on lavapipe the detail normal map
// generated once when its pipeline is ready (unit normals that tile), the block set each frame and
// the scene-colour copy asked for.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

TEST(Water, DefaultsAndBlockBytes) {
  WaterParams p;
  water_params_default(&p);
  EXPECT_EQ(p.wave_count, 4u);
  EXPECT_EQ(p.waves[3].wavelength, 4.3f);
  EXPECT_EQ(p.waves[4].amplitude, 0.0f);
  EXPECT_EQ(p.steepness, 0.9f);
  EXPECT_EQ(p.reflection_distance, 60.0f);
  p.wave_count = 12;
  for (u32 i = 0; i < 8; i++) p.waves[i] = {30.0f * (f32)i, 2.0f + (f32)i, 0.1f};
  p.waves[2].wavelength = 0.0f;
  p.waves[5].amplitude = -0.05f;
  p.detail_tile = 0.0f;
  p.reflection_distance = -1.0f;
  const WaterInputBlock b = water_input_build(&p, 12.5f, 1, 64, 0.25f, 0.0f, 17);
  u8 raw[192];
  memcpy(raw, &b, sizeof raw);
  auto f32_at = [&](u32 at) {
    f32 v;
    memcpy(&v, raw + at, 4);
    return v;
  };
  auto u32_at = [&](u32 at) {
    u32 v;
    memcpy(&v, raw + at, 4);
    return v;
  };
  EXPECT_EQ(u32_at(128), 8u);  // 12 waves give 8
  for (u32 i = 0; i < 8; i++) {
    const f32 a = 30.0f * (f32)i * 3.14159265f / 180.0f;
    EXPECT_FLOAT_EQ(f32_at(i * 16 + 0), sinf(a));
    EXPECT_FLOAT_EQ(f32_at(i * 16 + 4), cosf(a));
  }
  EXPECT_EQ(f32_at(2 * 16 + 8), 0.001f);  // wavelength 0 sent as 0.001
  EXPECT_EQ(f32_at(5 * 16 + 12), 0.0f);   // negative amplitude as 0
  EXPECT_FLOAT_EQ(f32_at(176), 0.1f * 7 - 0.05f);  // the sum unclamped
  EXPECT_EQ(f32_at(132), 12.5f);
  EXPECT_EQ(f32_at(136), 0.9f);
  EXPECT_EQ(u32_at(140), 1u);
  EXPECT_EQ(f32_at(144), 0.2f);
  EXPECT_EQ(f32_at(148), 0.12f);
  EXPECT_EQ(f32_at(152), 0.001f);
  EXPECT_EQ(f32_at(156), 0.35f);
  EXPECT_EQ(f32_at(160), 0.4f);
  EXPECT_EQ(f32_at(164), 0.2f);
  EXPECT_EQ(u32_at(168), 17u);
  EXPECT_EQ(u32_at(172), 64u);
  EXPECT_EQ(u32_at(180), 1u);  // jittered
  EXPECT_EQ(f32_at(184), 0.001f);
  EXPECT_EQ(u32_at(188), 0u);
  EXPECT_EQ(water_input_build(&p, 0, 0, 32, 0.0f, 0.0f, 0).jittered, 0u);
  // Fewer waves than slots: the rest are zero.
  p.wave_count = 2;
  const WaterInputBlock two = water_input_build(&p, 0, 0, 32, 0, 0, 0);
  for (u32 i = 2; i < 8; i++)
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(two.waves[i][k], 0.0f);
}

TEST(Water, RegistrationAndQuality) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  WaterParams zero = {};  // wave count 0: the defaults
  const u32 h = renderer_water_add(r, &r->allocator, &zero);
  ASSERT_NE(h, 0u);
  WaterFeature* f = renderer_water_feature(r);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->params.wave_count, 4u);
  EXPECT_EQ(f->steps, 32u);
  EXPECT_EQ(f->high_quality, 0u);
  const RendererFeatureRecord* rec = renderer_feature_get(r, h);
  EXPECT_STREQ(rec->outputs[0].name, "qx_water_detail");
  EXPECT_EQ(rec->outputs[0].texture_kind, 0u);
  EXPECT_EQ(rec->outputs[0].default_texture, 3u);
  EXPECT_EQ(rec->lighting_slots, 0u);
  const u32 high[4] = {0, 0, 1, 1}, steps[4] = {32, 32, 32, 64};
  for (u32 q = 0; q < 4; q++) {
    water_quality_changed(r, q, f);
    EXPECT_EQ(f->high_quality, high[q]) << q;
    EXPECT_EQ(f->steps, steps[q]) << q;
  }
  arena_destroy(arena);
}

namespace {

RendererJitter water_test_jitter(void*, mat4*) { return RendererJitter{0.25f, -0.25f}; }

void water_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_ULTRA;
  d.water_enabled = 1;
  RendererState* r = renderer_init(&d);
  WaterFeature* f = renderer_water_feature(r);
  CK(f != nullptr);
  if (!f) return;
  CK(r->scene_color_copy == 1);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 2, 5};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.time = 3.0f;
  for (u32 i = 0; i < 4; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(f->detail_generated == 1 && f->detail_dispatches == 1);  // once, however many frames
  CK(f->block.steps == 64 && f->block.high_quality == 1 && f->block.wave_count == 4);
  CK(f->block.detail_idx == gpu_get_descriptor_index(f->detail));
  // The frame's sub-pixel jitter (a temporal resolve's source) sets the jittered word; none clears it.
  CK(f->block.jittered == 0);
  renderer_set_jitter_source(r, f->feature, water_test_jitter, nullptr);
  gpu_begin_frame();
  renderer_draw_frame(r, &fr);
  gpu_end_frame();
  gpu_wait_idle();
  CK(f->block.jittered == 1);
  // The detail map: unit normals tilted both ways, equal across the tile's opposite edges.
  std::vector<u8> img = gpu_test_read_texture(f->detail, 0, 0, 4);
  CK(img.size() == 256u * 256u * 4u);
  if (img.size() == 256u * 256u * 4u) {
    u32 bad = 0, tilted_pos = 0, tilted_neg = 0;
    for (u32 i = 0; i < 256u * 256u; i++) {
      const f32 x = img[i * 4] / 127.5f - 1.0f, y = img[i * 4 + 1] / 127.5f - 1.0f, z = img[i * 4 + 2] / 255.0f;
      const f32 len = sqrtf(x * x + y * y + z * z);
      if (fabsf(len - 1.0f) > 0.03f || z <= 0.0f) bad++;
      tilted_pos += x > 0.1f;
      tilted_neg += x < -0.1f;
    }
    CK(bad == 0 && tilted_pos > 1000 && tilted_neg > 1000);
    // Tiling: the column past the right edge would be column 0; neighbours differ little.
    u32 seams = 0;
    for (u32 y = 0; y < 256; y++)
      for (u32 c = 0; c < 2; c++) {
        const int a = img[(y * 256 + 255) * 4 + c], b = img[(y * 256 + 0) * 4 + c], inner = img[(y * 256 + 1) * 4 + c];
        if (abs(a - b) > abs(inner - b) + 24) seams++;
      }
    CK(seams == 0);
  }
  tctx_set_current(previous);
}

}  // namespace

TEST(Water, DetailGeneratedOnceAndBlockSetOnTheDevice) { EXPECT_EQ(renderer_child(water_on_device), 0); }
