// The room's lighting presets: the one directional light, the ambient light and the grade of the
// post-processing block for each of the six rooms, applied to the renderer on every table build
// and on every change of the graphics quality.
#include "tabletop/tabletop.h"

#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/rendering.h"

#include <string.h>

namespace {

struct LightingPreset {
  f32 direction[3];
  f32 color[3];
  f32 intensity;
  f32 ambient[3];
  f32 ambient_intensity;
  f32 exposure_offset;
  f32 contrast_offset;
  f32 vignette;
  f32 saturation;
  f32 white_balance;
};

const LightingPreset kPresets[TT_ROOM_COUNT] = {
    {{0.5995838f, -0.7827899f, -0.1665511f}, {1.0f, 0.94f, 0.86f}, 115000, {0.76f, 0.82f, 0.94f}, 30000,
     0.24f, -0.035f, 0.11f, 0.0f, 3},
    {{-0.3215207f, -0.9186304f, -0.2296576f}, {1.0f, 0.99f, 0.97f}, 188000, {0.88f, 0.92f, 0.98f}, 32000,
     0.04f, 0.03f, 0.10f, 0.01f, 0},
    {{-0.5670916f, -0.7134378f, -0.4115987f}, {1.0f, 0.78f, 0.54f}, 152000, {0.72f, 0.62f, 0.54f}, 18000,
     -0.04f, 0.08f, 0.24f, 0.06f, 12},
    {{0.4000907f, -0.8573372f, 0.3238830f}, {0.78f, 0.88f, 1.0f}, 144000, {0.56f, 0.68f, 0.92f}, 20000,
     -0.06f, 0.08f, 0.24f, -0.02f, -12},
    {{-0.3560095f, -0.8900236f, -0.2848076f}, {0.98f, 0.97f, 0.92f}, 170000, {0.76f, 0.88f, 0.83f}, 25000,
     0.02f, 0.05f, 0.16f, 0.04f, 2},
    {{-0.1937461f, -0.9687303f, -0.1549968f}, {0.98f, 0.98f, 1.0f}, 182000, {0.64f, 0.68f, 0.78f}, 14500,
     -0.02f, 0.10f, 0.26f, 0.02f, -3},
};

const char* const kRoomIds[TT_ROOM_COUNT] = {"brassel", "studio", "hearth", "moonlit", "salon", "void"};
const char* const kRoomNames[TT_ROOM_COUNT] = {"Brassel", "Vezezo", "Hearth", "Moonlit", "Salon", "Void"};

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

const char* tt_room_id(u32 room) { return kRoomIds[room % TT_ROOM_COUNT]; }
const char* tt_room_display_name(u32 room) { return kRoomNames[room % TT_ROOM_COUNT]; }

void tt_lighting_apply(RendererState* r, const TableStyle* style, u32 cast_shadows, f32 exposure_bias,
                       f32 contrast_base, f32 bloom_base) {
  if (!r) return;
  u32 p = style ? style->room % TT_ROOM_COUNT : 0;
  const LightingPreset& preset = kPresets[p];

  RendererDirectionalLight light = {};
  light.direction = v3{preset.direction[0], preset.direction[1], preset.direction[2]};
  light.color = v3{preset.color[0], preset.color[1], preset.color[2]};
  light.intensity = preset.intensity;
  light.cast_shadows = cast_shadows ? 1 : 0;
  renderer_set_directional_lights(r, &light, 1);

  RendererSceneSettings scene = {};
  scene.ambient = ColorF32{preset.ambient[0], preset.ambient[1], preset.ambient[2], 1.0f};
  scene.ambient_intensity = preset.ambient_intensity;
  renderer_set_scene_settings(r, &scene);

  // Fields not written below (depth of field, grain, the colour mixer ...) keep their values.
  PostProcessingParams post;
  if (r->final_chain) {
    post = *renderer_get_post_processing(r);
  } else {
    memset(&post, 0, sizeof(post));
    post.exposure = 1;
    post.color_filter = v3{1, 1, 1};
  }
  f32 k = contrast_base > 0.05f ? contrast_base : 1.0f;
  post.exposure = 1.0f;
  post.brightness = 0;
  post.contrast = clampf(k + preset.contrast_offset - 1.0f, -0.5f, 0.5f);
  post.saturation = clampf(preset.saturation, -0.5f, 0.5f);
  post.tonemap_mode = TONEMAP_ACES_FITTED;
  post.post_exposure = clampf(exposure_bias + preset.exposure_offset, -4, 4);
  post.white_balance_temperature = preset.white_balance;
  post.white_balance_tint = 0;
  post.vignette_color = v3{0.015f, 0.015f, 0.025f};
  post.vignette_center[0] = 0.5f;
  post.vignette_center[1] = 0.5f;
  post.vignette_intensity = preset.vignette;
  post.vignette_smoothness = 0.55f;
  post.vignette_rounded = 1;
  post.bloom_intensity = clampf(0.3f * bloom_base, 0, 0.22f);
  post.bloom_threshold = 1.55f;
  post.bloom_scatter = 0.52f;
  post.bloom_clamp = 5;
  post.bloom_tint = v3{1.0f, 0.98f, 0.96f};
  post.split_shadows = v3{0, 0, 0};
  post.split_highlights = v3{0, 0, 0};
  post.split_balance = 0;
  post.display_lift = p == 0 ? v3{0.01f, 0.016f, 0.023f} : v3{0, 0, 0};
  post.dither = 1.0f;
  // A renderer without the final chain draws no post-processing: there is nothing to set.
  if (r->final_chain) renderer_set_post_processing(r, &post);
}

// The table's lens flare for the sun: a warm glow at the sun, a pale ring, a violet hexagon past
// the centre and a thin horizontal streak.
static const LensFlareParams k_tt_lens_flare = {
    1.0f, 0, 0.018f, 0, 1.1f, 1.8f, 4,
    {{LENS_FLARE_SHAPE_CIRCLE, {1.0f, 0.95f, 0.85f, 1.0f}, 0.3f, 0.0f, 0.12f, 1.0f, 0.0f, 0, 0.0f, 0.3f, 0.0f, 0.0f, 0, 0.0f, 0.0f},
     {LENS_FLARE_SHAPE_RING, {0.6f, 0.8f, 1.0f, 1.0f}, 0.08f, 0.6f, 0.08f, 1.0f, 0.0f, 0, 0.0f, 0.5f, 0.0f, 0.15f, 0, 0.0f, 0.0f},
     {LENS_FLARE_SHAPE_POLYGON, {0.8f, 0.6f, 1.0f, 1.0f}, 0.06f, 1.4f, 0.05f, 1.0f, 0.0f, 0, 0.2f, 0.6f, 0.0f, 0.0f, 6, 0.2f, 0.0f},
     {LENS_FLARE_SHAPE_STREAK, {1.0f, 0.9f, 0.8f, 1.0f}, 0.1f, 0.0f, 0.5f, 4.0f, 0.0f, 0, 0.0f, 0.5f, 0.0f, 0.02f, 0, 0.0f, 1.0f}}};

void tt_render_features_apply(RendererInitDesc* desc, const char* list) {
  if (!desc || !list) return;
  struct Switch {
    const char* name;
    u32* on;
  };
  const Switch switches[] = {{"atmosphere", &desc->atmosphere_enabled},
                             {"clouds", &desc->clouds_enabled},
                             {"height_fog", &desc->fog_enabled},
                             {"water", &desc->water_enabled},
                             {"gbuffer", &desc->gbuffer_enabled},
                             {"auto_exposure", &desc->auto_exposure_enabled},
                             {"bloom", &desc->bloom_enabled},
                             {"dof", &desc->dof_enabled},
                             {"god_rays", &desc->god_rays_enabled}};
  for (const char* at = list; *at;) {
    const char* end = strchr(at, ',');
    const size_t len = end ? (size_t)(end - at) : strlen(at);
    for (const Switch& sw : switches)
      if (len == strlen(sw.name) && memcmp(at, sw.name, len) == 0) *sw.on = 1;
    // The screen-space effects read the structure pass's depth and normals; reflections also the
    // G-buffer mode's previous frame.
    const bool gtao = len == 4 && memcmp(at, "gtao", 4) == 0, ssr = len == 3 && memcmp(at, "ssr", 3) == 0;
    if (gtao || ssr) desc->depth_prepass = desc->prepass_normals = 1;
    if (gtao) desc->gtao_enabled = 1;
    if (ssr) desc->ssr_enabled = desc->gbuffer_enabled = 1;
    if (len == 6 && memcmp(at, "probes", 6) == 0) desc->reflection_probes_enabled = 1;
    // The temporal upscaler: the G-buffer mode drawn below the output size and upscaled to it. It
    // starts at the High preset (two thirds of the output); the graphics quality then picks the
    // preset (Low a half, Medium 0.59, High two thirds). The upscaler picks its software variant
    // by the device's free texture slots (the mobile one on a device of few, as lavapipe's 70).
    if (len == 4 && memcmp(at, "taau", 4) == 0) {
      desc->gbuffer_enabled = desc->upscale = 1;
      desc->upscale_quality = 1;
    }
    if (len == 10 && memcmp(at, "lens_flare", 10) == 0) {
      desc->lens_flare_enabled = 1;
      desc->lens_flare_setting = (u64)(uintptr_t)&k_tt_lens_flare;
    }
    at += len + (end ? 1 : 0);
  }
}
