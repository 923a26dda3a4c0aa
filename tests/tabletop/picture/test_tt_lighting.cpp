// Lighting presets: the six rooms under the calling values of the table build and the settings
// code, read back from a renderer record (linear colours, intensities, ambient, every post field
// written), the wrap of room ids, the contrast and bloom rules, and the fields left alone.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/renderer_test_util.h"
#include "tabletop/tabletop.h"

namespace {

// One expected row. The last five fields are compared in expect_preset: g is the offset added to
// the exposure bias, c shifts contrast, d is the vignette intensity, h the saturation and f the
// white balance temperature. The rows below use positional initialisers, so reordering fields
// would silently move values between checks.
struct Preset {
  f32 dir[3], color[3], intensity, ambient[3], ambient_intensity, g, c, d, h, f;
};

// Indexed by the wrapped room id. Directions are unit vectors with negative y, so the lights shine
// downwards. Colours are sRGB encoded and go through linear() before being compared with the
// renderer's values.
const Preset kWant[6] = {
    {{0.5995838f, -0.7827899f, -0.1665511f}, {1.0f, 0.94f, 0.86f}, 115000, {0.76f, 0.82f, 0.94f}, 30000, 0.24f, -0.035f, 0.11f, 0, 3},
    {{-0.3215207f, -0.9186304f, -0.2296576f}, {1.0f, 0.99f, 0.97f}, 188000, {0.88f, 0.92f, 0.98f}, 32000, 0.04f, 0.03f, 0.10f, 0.01f, 0},
    {{-0.5670916f, -0.7134378f, -0.4115987f}, {1.0f, 0.78f, 0.54f}, 152000, {0.72f, 0.62f, 0.54f}, 18000, -0.04f, 0.08f, 0.24f, 0.06f, 12},
    {{0.4000907f, -0.8573372f, 0.3238830f}, {0.78f, 0.88f, 1.0f}, 144000, {0.56f, 0.68f, 0.92f}, 20000, -0.06f, 0.08f, 0.24f, -0.02f, -12},
    {{-0.3560095f, -0.8900236f, -0.2848076f}, {0.98f, 0.97f, 0.92f}, 170000, {0.76f, 0.88f, 0.83f}, 25000, 0.02f, 0.05f, 0.16f, 0.04f, 2},
    {{-0.1937461f, -0.9687303f, -0.1549968f}, {0.98f, 0.98f, 1.0f}, 182000, {0.64f, 0.68f, 0.78f}, 14500, -0.02f, 0.10f, 0.26f, 0.02f, -3},
};

// The sRGB decoding curve: a straight segment up to 0.04045, a power curve above it. For example
// 0.54 becomes about 0.253, while 1.0 stays 1.0.
f64 linear(f64 c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }

// Owns the arena that holds the post-processing block, so the r pointer must not be used after the
// record goes out of scope.
struct Record {
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  explicit Record(bool with_post) {
    r = renderer_test_state(&arena);
    if (with_post) {
      // The block comes from the arena that renderer_test_state has just handed back, so that call
      // has to run first and no separate free is needed.
      r->final_chain = (RendererFinalState*)arena_alloc(arena, sizeof(RendererFinalState), 64, 1);
      post_processing_neutral(&r->final_chain->params);
    }
  }
  ~Record() { arena_destroy(arena); }
};

// Compares the record with row p after a tt_lighting_apply call made with the same shadows, bias
// and bases. The bias is added here without a clamp, so callers must keep bias plus offset within
// +-4.
void expect_preset(RendererState* r, u32 p, u32 shadows, f32 bias, f32 contrast_base, f32 bloom_base) {
  const Preset& w = kWant[p];
  SCOPED_TRACE(testing::Message() << "preset " << p << " bloom " << bloom_base << " contrast " << contrast_base);
  // A fatal check, because the lines below read element 0. It leaves only this helper; the calling
  // test carries on.
  ASSERT_EQ(r->scene.lights.directional_count, 1u);
  const SceneDirectionalLight& l = r->scene.lights.directional[0];
  EXPECT_FLOAT_EQ(l.direction.x, w.dir[0]);
  EXPECT_FLOAT_EQ(l.direction.y, w.dir[1]);
  EXPECT_FLOAT_EQ(l.direction.z, w.dir[2]);
  const f32* lc = &r->light_colors[0].x;
  for (u32 i = 0; i < 3; ++i) EXPECT_NEAR(lc[i], linear(w.color[i]), 1e-5);
  EXPECT_EQ(r->light_intensities[0], w.intensity);
  const f32* amb = &r->scene.lights.ambient.x;
  for (u32 i = 0; i < 3; ++i) EXPECT_NEAR(amb[i], linear(w.ambient[i]), 1e-5);
  EXPECT_EQ(r->ambient_intensity, w.ambient_intensity);
  // shadow_light is an index into the directional lights: 0 when the caller asks for shadows and
  // the renderer has them enabled, otherwise -1.
  EXPECT_EQ(r->shadow_light, shadows && r->shadows_enabled ? 0 : -1);
  // Without a post chain only the light, ambient and shadow results exist to compare.
  if (!r->final_chain) return;
  const PostProcessingParams& pp = r->final_chain->params;
  f32 k = contrast_base > 0.05f ? contrast_base : 1.0f;
  EXPECT_FLOAT_EQ(pp.exposure, 1.0f);
  EXPECT_EQ(pp.brightness, 0.0f);
  // The base is centred on 1 and the stored value on 0. Preset 2 with base 1.0 gives 1 + 0.08 - 1
  // = 0.08; preset 5 with base 1.6 gives 0.70, which is cut to 0.5.
  EXPECT_NEAR(pp.contrast, fminf(fmaxf(k + w.c - 1, -0.5f), 0.5f), 1e-6);
  EXPECT_FLOAT_EQ(pp.saturation, w.h);
  EXPECT_EQ(pp.tonemap_mode, (u32)TONEMAP_ACES_FITTED);
  EXPECT_NEAR(pp.post_exposure, bias + w.g, 1e-6);
  EXPECT_EQ(pp.white_balance_temperature, w.f);
  EXPECT_EQ(pp.white_balance_tint, 0.0f);
  EXPECT_FLOAT_EQ(pp.vignette_color.x, 0.015f);
  EXPECT_FLOAT_EQ(pp.vignette_color.z, 0.025f);
  EXPECT_FLOAT_EQ(pp.vignette_center[0], 0.5f);
  EXPECT_FLOAT_EQ(pp.vignette_intensity, w.d);
  EXPECT_FLOAT_EQ(pp.vignette_smoothness, 0.55f);
  EXPECT_EQ(pp.vignette_rounded, 1u);
  // A base of 0.25 gives 0.075, a base of 1.0 would give 0.3 and is held at 0.22, and a base of 0
  // turns bloom off.
  EXPECT_NEAR(pp.bloom_intensity, fminf(0.3f * bloom_base, 0.22f), 1e-6);
  EXPECT_FLOAT_EQ(pp.bloom_threshold, 1.55f);
  EXPECT_FLOAT_EQ(pp.bloom_scatter, 0.52f);
  EXPECT_FLOAT_EQ(pp.bloom_clamp, 5.0f);
  EXPECT_FLOAT_EQ(pp.bloom_tint.y, 0.98f);
  EXPECT_FLOAT_EQ(pp.bloom_tint.z, 0.96f);
  EXPECT_EQ(pp.split_shadows.x + pp.split_highlights.y + pp.split_balance, 0.0f);
  // Only preset 0 lifts the blacks. The other presets must write zeros, or the lift would linger
  // after leaving room 0.
  if (p == 0) {
    EXPECT_FLOAT_EQ(pp.display_lift.x, 0.01f);
    EXPECT_FLOAT_EQ(pp.display_lift.y, 0.016f);
    EXPECT_FLOAT_EQ(pp.display_lift.z, 0.023f);
  } else {
    EXPECT_EQ(pp.display_lift.x + pp.display_lift.y + pp.display_lift.z, 0.0f);
  }
  EXPECT_FLOAT_EQ(pp.dither, 1.0f);
}

}  // namespace

TEST(TtLighting, PresetsUnderTheTableBuildAndSettingsValues) {
  Record rec(true);
  RendererState* r = rec.r;
  r->shadows_enabled = 1;
  // A field the presets do not write survives every call.
  PostProcessingParams before = r->final_chain->params;
  before.grain = 0.3f;
  before.dof_focus_distance = 2.5f;
  r->final_chain->params = before;
  // The inputs of one call and the kWant row it should produce. With null_style set, room is
  // ignored and preset 0 is expected.
  struct Case {
    u32 room;
    bool null_style;
    u32 shadows;
    f32 contrast_base, bloom_base;
    u32 preset;
  };
  const Case cases[] = {
      {0, false, 1, 1.0f, 0.25f, 0}, {1, false, 1, 1.0f, 0.25f, 1}, {2, false, 1, 1.0f, 0.25f, 2},
      {3, false, 0, 1.0f, 0.0f, 3},  {4, false, 1, 1.0f, 0.25f, 4}, {5, false, 1, 1.0f, 0.25f, 5},
      {7, false, 1, 1.0f, 0.25f, 1},   // wraps
      {3, true, 1, 1.0f, 0.25f, 0},    // no style: Brassel
      {2, false, 1, 0.05f, 0.25f, 2},  // contrast base up to 0.05 counts as 1
      {2, false, 1, 0.0f, 1.0f, 2},    // bloom capped at 0.22
      {5, false, 1, 1.6f, 0.25f, 5},   // contrast clamped at 0.5
      {0, false, 0, 1.0f, 0.0f, 0},    // quality 0: bloom off, no shadows
  };
  // The block is not reset between cases, so each case runs over the values left by the one
  // before, and a field that a preset forgot to write would show up as stale.
  for (const Case& c : cases) {
    TableStyle style = {};
    style.room = c.room;
    tt_lighting_apply(r, c.null_style ? nullptr : &style, c.shadows, 0, c.contrast_base, c.bloom_base);
    expect_preset(r, c.preset, c.shadows, 0, c.contrast_base, c.bloom_base);
    EXPECT_FLOAT_EQ(r->final_chain->params.grain, 0.3f);
    EXPECT_FLOAT_EQ(r->final_chain->params.dof_focus_distance, 2.5f);
  }
  // Switching rooms twice leaves no trace of the first: the block equals a single application.
  TableStyle hearth = {}, salon = {};
  hearth.room = 2;
  salon.room = 4;
  tt_lighting_apply(r, &hearth, 1, 0, 1.0f, 0.25f);
  tt_lighting_apply(r, &salon, 1, 0, 1.0f, 0.25f);
  // Copied by value, because the next call writes into the same block.
  PostProcessingParams twice = r->final_chain->params;
  tt_lighting_apply(r, &salon, 1, 0, 1.0f, 0.25f);
  // The repeated salon call starts from salon's own values, so a field that accumulated instead of
  // being assigned would differ here. The comparison is bytewise and so also covers fields that
  // expect_preset does not name.
  EXPECT_EQ(memcmp(&twice, &r->final_chain->params, sizeof(twice)), 0);
  // An exposure bias adds to the preset's offset, clamped to +-4.
  tt_lighting_apply(r, &salon, 1, 9.0f, 1.0f, 0.25f);
  // Salon's offset is 0.02, so the sum 9.02 lands on the upper limit.
  EXPECT_FLOAT_EQ(r->final_chain->params.post_exposure, 4.0f);
}

TEST(TtLighting, RoomNamesAndRenderersWithoutPostOrNone) {
  EXPECT_STREQ(tt_room_id(0), "brassel");
  EXPECT_STREQ(tt_room_display_name(1), "Vezezo");
  // Six rooms, so 11 wraps to 5.
  EXPECT_STREQ(tt_room_id(11), "void");
  tt_lighting_apply(nullptr, nullptr, 1, 0, 1.0f, 0.25f);  // nothing happens
  // No final chain is allocated here, so the call must still set the lights and ambient without
  // touching post-processing.
  Record bare(false);
  TableStyle style = {};
  style.room = 3;
  tt_lighting_apply(bare.r, &style, 1, 0, 1.0f, 0.25f);
  expect_preset(bare.r, 3, 1, 0, 1.0f, 0.25f);
}

TEST(TtLighting, RenderFeaturesSwitchNamesTheirFeatures) {
  RendererInitDesc d = {};
  tt_render_features_apply(&d, nullptr);
  tt_render_features_apply(&d, "");
  EXPECT_TRUE(!d.atmosphere_enabled && !d.clouds_enabled && !d.fog_enabled && !d.water_enabled);
  // Whole names only, in any order; names of other features are not this list's.
  tt_render_features_apply(&d, "taa,height_fog,cloud,atmosphere,");
  // "cloud" is only a prefix of "clouds" and must not match, "height_fog" sets fog_enabled, and
  // the trailing comma is harmless.
  EXPECT_TRUE(d.atmosphere_enabled && !d.clouds_enabled && d.fog_enabled && !d.water_enabled);
  tt_render_features_apply(&d, "water,clouds");
  EXPECT_TRUE(d.clouds_enabled && d.water_enabled);
  // The same descriptor has been through the earlier lists, so this also shows that none of them
  // switched these flags on.
  EXPECT_TRUE(!d.gbuffer_enabled && !d.auto_exposure_enabled && !d.bloom_enabled);
  tt_render_features_apply(&d, "bloom,gbuffer,auto_exposure");
  EXPECT_TRUE(d.gbuffer_enabled && d.auto_exposure_enabled && d.bloom_enabled);
  // Asking for the G-buffer by name does not bring upscaling with it.
  EXPECT_TRUE(!d.upscale);
  // The temporal upscaler: the G-buffer mode, upscaling on, from the High preset; the variant is
  // the upscaler's choice (no request).
  RendererInitDesc u = {};
  // A fresh descriptor is needed: d already has gbuffer_enabled set, which would hide whether
  // "taau" sets it.
  tt_render_features_apply(&u, "taau");
  EXPECT_TRUE(u.gbuffer_enabled && u.upscale && u.upscale_quality == 1 && !u.temporal_settings[0] && !u.temporal_settings[1]);
  // The screen-space effects bring the inputs they read.
  RendererInitDesc e = {};
  tt_render_features_apply(&e, "gtao");
  // Ambient occlusion needs depth and normals from the prepass, but must not pull in the full
  // G-buffer.
  EXPECT_TRUE(e.gtao_enabled && e.depth_prepass && e.prepass_normals && !e.gbuffer_enabled && !e.ssr_enabled);
  tt_render_features_apply(&e, "probes,ssr");
  // The list does not name the G-buffer, and the check above showed it off, so it was switched on
  // here as a dependency.
  EXPECT_TRUE(e.ssr_enabled && e.gbuffer_enabled && e.reflection_probes_enabled);
  EXPECT_TRUE(!e.dof_enabled && !e.god_rays_enabled);
  tt_render_features_apply(&e, "dof,god_rays");
  EXPECT_TRUE(e.dof_enabled && e.god_rays_enabled && !e.lens_flare_enabled);
  // The lens flare comes with the table's element chain.
  tt_render_features_apply(&e, "lens_flare");
  // Fatal, because the setting is dereferenced below.
  ASSERT_TRUE(e.lens_flare_enabled && e.lens_flare_setting);
  // The descriptor carries the parameters' address as an integer, hence the cast through
  // uintptr_t. The test only reads them and does not free them.
  const LensFlareParams* flare = (const LensFlareParams*)(uintptr_t)e.lens_flare_setting;
  EXPECT_TRUE(flare->intensity > 0.0f && flare->element_count == 4);
}
