// The shadows feature without a device: registration as "qx_shadows" providing the SHADOW slot and
// the renderer's shadow provider, the quality table (low: two cascades, the second cached, hard
// filter, no PCSS; high: every cascade but the first cached, high filter), the setters' ranges and
// messages, the source angle's light size, the fit-bounds layout (one view) and back, the scene
// settings' cascade count, and the provider's fit and apply reaching the renderer's setup and the
// shading block. On lavapipe: start-up made by the feature with its atlas and static cache and a
// frame recorded with the validation layer silent.
#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

struct Fixture {
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  ShadowsFeature* f = nullptr;
  u32 h = 0;
  explicit Fixture(u32 quality = RENDERER_QUALITY_HIGH) {
    r = renderer_test_state(&arena);
    r->shadows_enabled = 1;
    r->quality_level = quality;
    h = renderer_shadows_add(r, &r->allocator, nullptr);
    f = renderer_shadows_feature(r);
  }
  ~Fixture() { arena_destroy(arena); }
};

TEST(ShadowsFeature, RegistersAndFollowsTheQualityLevel) {
  Fixture low(RENDERER_QUALITY_LOW);
  ASSERT_NE(low.h, 0u);
  ASSERT_NE(low.f, nullptr);
  EXPECT_EQ(low.r->shadow_provider_feature, low.h);
  EXPECT_EQ(low.r->shadow_provider.view_count, 4u);
  EXPECT_EQ(shadow_cascade_count(&low.f->system), 2u);
  EXPECT_EQ(low.f->system.stable_mask, 0x2u);  // the second cascade cached
  EXPECT_EQ(low.f->system.cache.static_mask, 0x2u);
  EXPECT_EQ(low.f->system.input.shadow_filter, 0u);  // hard
  EXPECT_EQ(low.f->system.pcss_off, 1u);
  EXPECT_EQ(low.f->system.columns * low.f->system.rows, 2u);
  Fixture high(RENDERER_QUALITY_HIGH);
  EXPECT_EQ(shadow_cascade_count(&high.f->system), 4u);
  EXPECT_EQ(high.f->system.stable_mask, 0xEu);
  EXPECT_EQ(high.f->system.input.shadow_filter, 2u);
  EXPECT_EQ(high.f->system.pcss_off, 0u);
  shadows_quality_changed(high.r, RENDERER_QUALITY_MEDIUM, high.f);
  EXPECT_EQ(high.f->system.input.shadow_filter, 1u);
  EXPECT_EQ(high.f->system.filter, (u32)SHADOW_FILTER_LOW);
}

TEST(ShadowsFeature, SettersRangesAndMessages) {
  RenderLogCapture log;
  log.install();
  Fixture x;
  ShadowSystem& s = x.f->system;
  renderer_shadows_set_fade(x.r, 0.5f);
  EXPECT_EQ(s.fade_fraction, 0.5f);
  renderer_shadows_set_fade(x.r, 0.0f);
  EXPECT_EQ(s.fade_fraction, 0.2f);
  renderer_shadows_set_fade(x.r, 1.5f);
  EXPECT_EQ(log.count("renderer_shadows_set_fade: fraction 1.5 is outside [0, 1]; keeping 0.2"), 1u);
  EXPECT_EQ(s.fade_fraction, 0.2f);
  renderer_shadows_set_fade(x.r, 0.000001f);
  EXPECT_EQ(s.fade_fraction, 0.00001f);
  renderer_shadows_set_reach(x.r, 2.0f);
  EXPECT_EQ(s.reach, 2.0f);
  EXPECT_NEAR(s.splits[3], 600.0f, 1e-3f);
  renderer_shadows_set_reach(x.r, 0.0f);
  EXPECT_EQ(s.reach, 0.5f);
  renderer_shadows_set_reach(x.r, 2.1f);
  EXPECT_EQ(log.count("renderer_shadows_set_reach: fraction 2.1 is outside [0, 2]; keeping 0.5"), 1u);
  renderer_shadows_set_source_angle(x.r, 0.53f);
  EXPECT_NEAR(s.pcss_light_size, 0.004625f, 1e-6f);
  renderer_shadows_set_source_angle(x.r, -1.0f);
  EXPECT_EQ(s.pcss_light_size, 0.0f);
  renderer_shadows_set_main_light(x.r, 0.7f, -1.0f, 0.0f);  // not positive: ignored
  EXPECT_EQ(s.strength, 0.7f);
  EXPECT_EQ(s.bias, 0.05f);
  EXPECT_EQ(s.normal_bias, 0.4f);
  renderer_shadows_set_filter(x.r, SHADOW_FILTER_HARD);
  EXPECT_EQ(s.input.shadow_filter, 0u);
  log.remove();
  // Without the feature every setter does nothing.
  Arena* a;
  RendererState* bare = renderer_test_state(&a);
  renderer_shadows_set_fade(bare, 0.5f);
  renderer_shadows_set_enabled(bare, 0);
  EXPECT_EQ(renderer_shadows_feature(bare), nullptr);
  arena_destroy(a);
}

TEST(ShadowsFeature, FitBoundsLayoutAndSceneSettings) {
  Fixture x;
  ShadowSystem& s = x.f->system;
  EXPECT_EQ(s.columns, 2u);
  EXPECT_EQ(s.rows, 2u);
  renderer_shadows_set_fit_bounds(x.r, v3{-5, -1, -5}, v3{5, 1, 5});
  EXPECT_EQ(s.fit_bounds_mode, 1u);
  EXPECT_EQ(s.columns * s.rows, 1u);
  EXPECT_EQ(s.stable_mask, 1u);
  EXPECT_EQ(s.anchor_mask, 0u);
  renderer_shadows_set_fit_bounds(x.r, v3{0, 0, 0}, v3{0, 0, 0});
  EXPECT_EQ(s.fit_bounds_mode, 0u);
  EXPECT_EQ(s.columns * s.rows, 4u);
  EXPECT_EQ(s.stable_mask, 0xEu);
  const f32 fractions[3] = {0.1f, 0.3f, 0.0f};
  renderer_shadows_apply_scene_settings(x.r, v3{0.1f, 0.2f, 0.3f}, 3, fractions, 100.0f);
  EXPECT_EQ(shadow_cascade_count(&s), 3u);
  EXPECT_EQ(x.f->cascades_in_effect, 3u);
  EXPECT_EQ(s.stable_mask, 0x6u);
  EXPECT_NEAR(s.splits[0], 10.0f, 1e-4f);
  EXPECT_NEAR(s.splits[2], 150.0f, 1e-3f);
  EXPECT_EQ(x.f->shadow_color[1], 0.2f);
}

TEST(ShadowsFeature, ProviderFitAndApplyReachTheRenderer) {
  Fixture x;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 3, 8};
  cd.target = v3{0, 0, 0};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  SceneDirectionalLight sun = {};
  sun.direction = v3{0.3f, -0.9f, 0.2f};
  RendererShadowSetup setup = {};
  x.r->shadow_provider.fit(x.r->shadow_provider.user, &cam, &sun, &setup, nullptr);
  EXPECT_EQ(setup.view_count, 4u);
  EXPECT_EQ(setup.view_records[1][0], 1024.0f);
  EXPECT_EQ(x.f->setup.rebuild_mask, 0xEu);
  // The renderer draws every caster each frame: it is told of no cached view.
  EXPECT_EQ(setup.refreshed_cached_views | setup.kept_cached_views, 0u);
  EXPECT_EQ(memcmp(setup.view_proj[2].m, x.f->views.view_proj[2], 64), 0);
  x.r->shadow_provider.apply(x.r->shadow_provider.user, nullptr);
  EXPECT_EQ(x.f->system.input.cascade_count, 4u);
  EXPECT_EQ(x.f->system.cache.valid_mask, 0xEu);
  // Disabled: no views, and the block says no shadow.
  renderer_shadows_set_enabled(x.r, 0);
  x.r->shadow_provider.fit(x.r->shadow_provider.user, &cam, &sun, &setup, nullptr);
  EXPECT_EQ(setup.view_count, 0u);
  x.r->shadow_provider.apply(x.r->shadow_provider.user, nullptr);
  EXPECT_EQ(x.f->system.input.cascade_count, 0u);
}

TEST(ShadowsFeature, TheRenderersLightAndSceneSettersReachIt) {
  Fixture x;
  RendererDirectionalLight lights[2] = {};
  lights[0].direction = v3{0, -1, 0}, lights[0].intensity = 1;  // casts no shadow
  lights[1].direction = v3{0.2f, -1, 0}, lights[1].intensity = 1, lights[1].cast_shadows = 1;
  lights[1].shadow_strength = 0.6f, lights[1].shadow_bias = 0.02f, lights[1].source_angle_deg = 0.53f;
  renderer_set_directional_lights(x.r, lights, 2);
  EXPECT_EQ(x.f->system.strength, 0.6f);
  EXPECT_EQ(x.f->system.bias, 0.02f);
  EXPECT_EQ(x.f->system.normal_bias, 0.4f);
  EXPECT_NEAR(x.f->system.pcss_light_size, 0.004625f, 1e-6f);
  RendererSceneSettings ss = {};
  ss.shadow_color = ColorF32{0.5f, 0.5f, 0.5f, 1};
  ss.shadow_cascade_count = 2;
  ss.max_shadow_distance = 50.0f;
  ss.shadow_filter = SHADOW_FILTER_HARD;
  ss.shadow_fade_fraction = 0.1f;
  renderer_set_scene_settings(x.r, &ss);
  EXPECT_EQ(shadow_cascade_count(&x.f->system), 2u);
  EXPECT_EQ(x.f->system.max_distance, 50.0f);
  EXPECT_NEAR(x.f->shadow_color[0], 0.214041f, 1e-5f);
  EXPECT_EQ(x.f->system.input.shadow_filter, 0u);
  EXPECT_EQ(x.f->system.fade_fraction, 0.1f);
  EXPECT_EQ(x.f->system.reach, 0.5f);
  EXPECT_EQ(x.f->system.fit_bounds_mode, 0u);
  EXPECT_EQ(x.f->system.columns * x.f->system.rows, 2u);
}

void startup_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "shadows test output";
  od.width = 64, od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.shadows_enabled = 1;
  RendererState* r = renderer_init(&d);
  CK(r != nullptr);
  if (!r) return;
  // Start-up added the feature (with its default caster) because shadows are enabled.
  const u32 h = renderer_find_feature(r, "qx_shadows");
  CK(h != 0 && r->shadow_caster_entry != 0);
  ShadowsFeature* f = renderer_shadows_feature(r);
  CK(f && f->system.atlas && f->system.static_target);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 2, 6};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  for (u32 i = 0; i < 3; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  CK(f->system.shadow_setups >= 1 && f->system.input.cascade_count == 4);
  CK(f->system.input.shadow_map_idx != 0xFFFFFFFFu);
  // The atlas format follows the device's answer (lavapipe filters no depth format linearly: the
  // wanted D16 stays, with point compares).
  CK(f->system.depth_linear == (gpu_depth_format_filterable(f->system.depth_format) ? 1u : 0u));
  CK(!gpu_depth_format_filterable(GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT + 1));
  // A SHADOW provider of the application's own takes the start-up feature's place.
  RendererFeatureDesc own = {};
  own.name = "own_shadows";
  own.lighting_slots = 1u << RENDERER_LIGHTING_SHADOW;
  const u32 replaced = renderer_add_feature(r, &own);
  CK(replaced != 0 && renderer_find_feature(r, "qx_shadows") == 0 && r->shadow_caster_entry == 0 && r->shadow_provider_feature == 0);
  tctx_set_current(previous);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(ShadowsFeature, StartUpAndFramesOnTheDevice) { EXPECT_EQ(renderer_child(startup_on_device), 0); }

}  // namespace
