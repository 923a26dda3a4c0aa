// The shadow atlas and the cascade splits.
#include "engine/rendering/features/shadow_atlas.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_scene.h"
#include "os/core/os_log.h"

// Sets up the main light's shadow record and keeps the atlas target and the split distances in
// step with its settings. shadow_atlas_init must run first: it clears the record, picks the depth
// format and makes the atlas for the start-up cascade count. Later changes of cascade count,
// distance, reach or limit are stored and then go through shadow_update_splits, which asks
// shadow_cascade_count how many cascades are in force.
static const char* depth_format_name(u32 f) {
  switch (f) {
    case GPU_DEPTH_FORMAT_D32_FLOAT: return "D32_FLOAT";
    case GPU_DEPTH_FORMAT_D16_UNORM: return "D16_UNORM";
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return "D24_UNORM_S8_UINT";
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return "D32_FLOAT_S8X24_UINT";
    default: return "unknown";
  }
}

u32 shadow_pick_depth_format(u32 wanted, const u32 filterable[4], u32* linear) {
  // A null table accepts any format; with a table, the f < 4 test comes first so that a larger
  // value is refused instead of read past its end.
  auto ok = [&](u32 f) { return !filterable || (f < 4 && filterable[f]); };
  if (ok(wanted)) {
    if (linear) *linear = 1;
    return wanted;
  }
  static const u32 order[3] = {GPU_DEPTH_FORMAT_D16_UNORM, GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT, GPU_DEPTH_FORMAT_D32_FLOAT};
  for (u32 f : order)
    if (ok(f)) {
      LOG_INFO("rendering", "shadows: depth format % is not filterable here; the atlas uses %", depth_format_name(wanted),
               depth_format_name(f));
      if (linear) *linear = 1;
      return f;
    }
  // Comparison sampling with nearest filtering works on every sampled depth format: the lookup
  // then takes its own taps with point compares.
  LOG_INFO("rendering", "shadows: no depth format this device filters linearly; the atlas keeps % and the shadow lookup filters its own point compares",
           depth_format_name(wanted));
  if (linear) *linear = 0;
  return wanted;
}

GpuRenderTarget shadow_atlas_target_create(const ShadowSystem* s, const char* label) {
  // Without a device the handle stays 0 and the rest of the record is still usable.
  if (!gpu_created()) return 0;
  GpuRenderTargetDesc d = {};
  d.name = label;
  d.width = s->resolution * s->columns;
  d.height = s->resolution * s->rows;
  d.sample_count = 1;
  d.depth_only = 1;
  d.needs_depth = 1;
  d.depth_format = s->depth_format;
  return gpu_make_render_target(&d);
}

// Three views get the same grid as four, with one tile spare, so going between them does not
// remake the atlas.
static void grid_for(u32 views, u32* columns, u32* rows) {
  *columns = views < 2 ? 1 : 2;
  *rows = views < 3 ? 1 : 2;
}

u32 shadow_atlas_ensure_grid(ShadowSystem* s, u32 views) {
  u32 c, r;
  grid_for(views, &c, &r);
  // A zero handle never matches, so a call made once a device exists creates the atlas even if the
  // grid is unchanged.
  if (s->atlas && s->columns == c && s->rows == r) return 0;
  if (s->atlas) gpu_destroy_render_target(s->atlas);
  s->columns = c, s->rows = r;
  s->atlas = shadow_atlas_target_create(s, "shadow atlas");
  return 1;
}

// Clearing the handle makes a second call harmless and lets shadow_atlas_ensure_grid create a new
// target later.
void shadow_atlas_destroy(ShadowSystem* s) {
  if (s->atlas) gpu_destroy_render_target(s->atlas);
  s->atlas = 0;
}

void shadow_set_filter_kernel(ShadowSystem* s, u32 filter) {
  s->filter = filter;
  s->input.shadow_filter = filter == SHADOW_FILTER_HARD ? 0u : filter == SHADOW_FILTER_HIGH ? 2u : 1u;
}

ShadowInputBlock* shadow_input_block(ShadowSystem* s) { return &s->input; }

void shadow_atlas_init(ShadowSystem* s, const RendererShadowsDesc* desc, const u32 filterable[4]) {
  RendererShadowsDesc d = {};
  if (desc) d = *desc;
  // This forgets an existing atlas handle without releasing it, so call shadow_atlas_destroy
  // before initialising the same record again.
  memset(s, 0, sizeof(*s));
  s->resolution = d.resolution ? d.resolution : 1024;
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
    u32 c = d.cascade_resolution[i];
    s->cascade_resolution[i] = c == 0 || c > s->resolution ? s->resolution : c;
  }
  s->reach = 0.5f;
  s->strength = 1.0f;
  s->bias = 0.05f;
  s->normal_bias = 0.4f;
  s->anchor_margin = 0.25f;
  s->fade_fraction = 0.2f;
  s->max_distance = d.max_distance > 0.0f ? d.max_distance : 200.0f;
  s->filter_radius_texels = d.filter_radius_texels > 0.0f ? d.filter_radius_texels : 2.0f;
  s->startup_count = d.cascade_count >= 1 && d.cascade_count <= 4 ? d.cascade_count : 4;
  s->input.shadow_strength = 1.0f;
  s->input.shadow_filter_radius_texels = s->filter_radius_texels;
  s->input.shadow_map_idx = 0xFFFFFFFFu;
  shadow_set_filter_kernel(s, d.filter);
  bool given = false;
  // One positive distance is enough for all four to be taken as given.
  for (f32 v : d.split_distances) given |= v > 0.0f;
  if (given) {
    s->startup_splits = 1;
    memcpy(s->splits, d.split_distances, sizeof(s->splits));
  } else {
    // Logarithmic split: for 200 and four cascades the distances are about 3.8, 14.1, 53.2 and
    // 200, so near cascades cover short ranges.
    for (u32 i = 0; i < s->startup_count; i++) s->splits[i] = powf(s->max_distance, (f32)(i + 1) / (f32)s->startup_count);
  }
  s->depth_format = shadow_pick_depth_format(d.depth_precision == 2 ? GPU_DEPTH_FORMAT_D32_FLOAT : GPU_DEPTH_FORMAT_D16_UNORM, filterable,
                                             &s->depth_linear);
  // Comes last because creating the target reads the resolution and depth format set above.
  shadow_atlas_ensure_grid(s, s->startup_count);
}

// The scene's count replaces the start-up count, the quality limit can only lower it, and the
// start-up count caps the result: start-up 4, scene 3, limit 2 gives 2, while start-up 2, scene 4
// gives 2.
u32 shadow_cascade_count(const ShadowSystem* s) {
  u32 c = s->scene_count ? s->scene_count : s->startup_count;
  if (s->quality_limit && s->quality_limit < c) c = s->quality_limit;
  return c < s->startup_count ? c : s->startup_count;
}

void shadow_update_splits(ShadowSystem* s) {
  const u32 n = shadow_cascade_count(s);
  // The first fraction stands for the whole set: zero there means the scene gave none. Fractions
  // 0.1, 0.3 and 0.6 of 200 give 20, 60 and 120.
  if (n >= 2 && s->scene_fractions[0] > 0.0f) {
    for (u32 i = 0; i + 1 < n; i++) s->splits[i] = s->scene_fractions[i] * s->max_distance;
  } else if (!s->startup_splits && n >= 1) {
    for (u32 i = 0; i < n; i++) s->splits[i] = powf(s->max_distance, (f32)(i + 1) / (f32)n);
  } else {
    return;  // the start-up distances stand
  }
  // The last cascade is stretched past the shadow distance: 200 with reach 0.5 ends at 300.
  // Start-up distances returned above and are not stretched.
  s->splits[n - 1] = (1.0f + s->reach) * s->max_distance;
}

void shadow_set_cascade_splits(ShadowSystem* s, u32 count, const f32 fractions[3]) {
  s->scene_count = count < 4 ? count : 4;
  memcpy(s->scene_fractions, fractions, sizeof(s->scene_fractions));
  // Needs scene_count stored first, since only the n - 1 fractions in use are checked; with three
  // cascades the third fraction is ignored.
  const u32 n = shadow_cascade_count(s);
  bool any = false, valid = true;
  for (u32 i = 0; i + 1 < n && i < 3; i++) {
    f32 f = s->scene_fractions[i];
    any |= f > 0.0f;
    // Written as a negated test so that NaN also counts as invalid.
    if (!(f > 0.0f && f < 1.0f)) valid = false;
    if (i > 0 && !(f > s->scene_fractions[i - 1])) valid = false;
  }
  if (any && !valid) {
    LOG_WARN("rendering", "shadows: cascade splits must increase strictly inside (0,1); using log split");
    // Clearing the fractions makes shadow_update_splits pass over them. All-zero fractions mean no
    // choice and give no warning.
    memset(s->scene_fractions, 0, sizeof(s->scene_fractions));
  }
  shadow_update_splits(s);
}

void shadow_set_max_distance(ShadowSystem* s, f32 distance) {
  // A distance that is not positive keeps the old one.
  if (distance > 0.0f) s->max_distance = distance;
  shadow_update_splits(s);
}

void shadow_set_reach(ShadowSystem* s, f32 reach) {
  // Negative or NaN reach becomes 0, which ends the last cascade exactly at max_distance.
  s->reach = reach > 0.0f ? reach : 0.0f;
  shadow_update_splits(s);
}

void shadow_set_cascade_limit(ShadowSystem* s, u32 limit) {
  s->quality_limit = limit;
  shadow_update_splits(s);
}
