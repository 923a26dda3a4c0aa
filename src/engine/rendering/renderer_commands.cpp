// The renderer's console commands: `rperf key=value`, a switchboard for performance experiments
// that also prints the renderer's statistics and its chain of sizes, and `quality_target_fps`.
// Both run on the main thread when the engine drains its command queue, outside draw_frame.
#include <string.h>

#include "engine/commands/commands_registry.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Turns console text into renderer state changes. `renderer_rperf_parse` splits the argument into
// a key and an unsigned value, and `renderer_rperf_command` branches on that key, either writing
// `RendererState` fields directly or calling the setter that owns the switch. Commands that get
// through end in one log line with the argument and the render size; a refused value or absent
// feature warns and returns before it. The statistics branch only reads, gathering its numbers
// from the prepare state, the material table and the GPU memory entries.
static const char* RCH = "rendering";

// Accepts zero or a negative bias; a positive one is logged and leaves the previous bias in force.
// The value and its set flag are stored before `renderer_update_lod_bias` runs, so that call finds
// the new state.
void renderer_set_temporal_mip_bias(RendererState* r, f32 bias) {
  if (bias > 0.0f) {
    LOG_ERROR(RCH, "renderer_set_temporal_mip_bias: % is positive; the temporal bias only sharpens", bias);
    return;
  }
  r->temporal_mip_bias = bias;
  r->temporal_mip_bias_set = 1;
  renderer_update_lod_bias(r);
}

void renderer_set_lod_fade(RendererState* r, u32 on) {
  // A thread without a thread context passes the lane check; one with a context must be the first
  // lane.
  QX_ASSERTF((tctx_get() == nullptr || lane_is_first()) && !r->inside_draw_frame, "renderer_set_lod_fade: main thread, outside draw_frame");
  RendererPrepareState* p = renderer_prepare_state(r);
  for (u32 q = 0; q < 4; q++) p->lod_fade_switch[q] = on ? 1u : 0u;
}

// Counts an item only when no earlier item has the same `binding_id`, so ids 5, 7, 5 give 2. The
// cost is quadratic in the number of materials, paid only when statistics are printed.
static u32 distinct_binding_sets(RendererState* r) {
  const HandleArray<RendererMaterial>* a = &r->materials.data;
  u32 n = 0;
  for (u32 i = 0; i < a->count; i++) {
    bool seen = false;
    for (u32 j = 0; j < i && !seen; j++) seen = a->items[j].binding_id == a->items[i].binding_id;
    n += !seen;
  }
  return n;
}

static u32 live_textures(void) {
  GpuMemoryStats s = gpu_get_memory_stats();
  u32 n = 0;
  // Each comparison adds 0 or 1; entries with a null name are skipped.
  for (u32 i = 0; i < s.entry_count; i++) n += s.entries[i].name && s.entries[i].kind == GPU_MEMORY_TEXTURE;
  return n;
}

static void print_stats(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  LOG_INFO(RCH, "rperf stats: % opaque draw calls, % distinct binding sets, % textures, render %x%, lod bias %", p->bucket_count,
           distinct_binding_sets(r), live_textures(), r->render_width, r->render_height, r->texture_lod_bias);
  LOG_INFO(RCH, "rperf stats: shadow casters % triangles every frame, % into the static cache (% index words)", p->shadow_triangles,
           p->static_cache_triangles, p->static_cache_index_words);
  f32 ow = 0, oh = 0;
  renderer_final_output_size(r, &ow, &oh);
  const char* path = renderer_taau_enabled(r) ? "taau" : renderer_gbuffer_enabled(r) ? "gbuffer" : "forward";
  // The window size comes from the frame when there is one and it is nonzero, otherwise the output
  // size stands in.
  u32 ww = r->frame && r->frame->window_w ? r->frame->window_w : r->output_width;
  u32 wh = r->frame && r->frame->window_h ? r->frame->window_h : r->output_height;
  LOG_INFO(RCH, "rperf chain: display %x% dpr % output %x% render %x% scale % samples % path % spatial % quality %", ww, wh,
           r->output_scale, (u32)ow, (u32)oh, r->render_width, r->render_height, r->render_scale, r->sample_count, path,
           r->final_chain ? r->final_chain->upscaler : 0u, r->quality_level);
}

// Indexed by `RendererRperfKey`, so the order must match the enum. Slot 0 belongs to
// `RPERF_UNKNOWN` and is never compared, since the search starts at 1.
static const char* const kRperfKeys[RPERF_KEY_COUNT] = {"", "scenecopy", "transparent", "mipbias", "dynamic", "lodfade", "quality",
                                                         "upscale", "scale", "stats", "taau", "bloom", "shadows"};

// Both outputs are set before any test, so a failed parse leaves `RPERF_UNKNOWN` and 0. For
// "scale=75" the "=" lies at offset 5, the five characters before it match `RPERF_SCALE`, and the
// value is 75. An unknown key with a valid number still returns 1, leaving the caller to report
// it.
u32 renderer_rperf_parse(const char* arg, u32* out_key, u32* out_value) {
  *out_key = RPERF_UNKNOWN;
  *out_value = 0;
  const char* eq = arg ? strchr(arg, '=') : nullptr;
  if (!eq) return 0;
  u32 v = 0;
  if (!cstr_parse_uint(eq + 1, &v)) return 0;
  u32 len = (u32)(eq - arg);
  // Lengths are compared first, so a mere prefix such as "scal" doesn't match "scale".
  for (u32 k = 1; k < RPERF_KEY_COUNT; k++)
    if (strlen(kRperfKeys[k]) == len && memcmp(arg, kRperfKeys[k], len) == 0) *out_key = k;
  *out_value = v;
  return 1;
}

void renderer_rperf_command(QxCommandCall* call, void* user) {
  RendererState* r = (RendererState*)user;
  const char* arg = call->args;
  u32 key = 0, v = 0;
  // A null argument, a missing "=" or a bad number ends the command silently.
  if (!renderer_rperf_parse(arg, &key, &v)) return;
  bool on = v != 0;
  if (key == RPERF_SCENECOPY) {
    r->scene_color_copy = on;
  } else if (key == RPERF_TRANSPARENT) {
    // The field is an off switch, hence the inverted test.
    r->transparent_off = v == 0;
  } else if (key == RPERF_MIPBIAS) {
    // The value is in hundredths and negated, because the parser takes no sign: 50 becomes -0.5.
    renderer_set_temporal_mip_bias(r, -(f32)v / 100.0f);
  } else if (key == RPERF_DYNAMIC) {
    renderer_set_quality_mode(r, v == 0 ? 1u : 0u);
  } else if (key == RPERF_LODFADE) {
    renderer_set_lod_fade(r, on);
  } else if (key == RPERF_QUALITY) {
    if (v > 3) {
      LOG_WARN(RCH, "rperf: quality % is past the last level", v);
      return;
    }
    // The second number runs opposite to the level: 1 passes 1 and 2. The check above keeps the
    // unsigned `3 - v` from wrapping.
    renderer_quality_apply_app_level(r, (i32)v, (i32)(3 - v));
  } else if (key == RPERF_UPSCALE) {
    if (v > 2) {
      LOG_WARN(RCH, "rperf: upscale % is past the last spatial upscaler", v);
      return;
    }
    renderer_set_spatial_upscaler(r, v);
  } else if (key == RPERF_SCALE) {
    f32 s = (f32)v / 100.0f;
    // The value is a percentage: 75 gives 0.75. Zero or anything above 100 changes nothing, yet
    // still reaches the closing log line.
    if (s > 0.0f && s <= 1.0f) {
      r->render_scale = s;
      r->upscale_scale = s;  // the size of preset 5 while an upscaler runs
      r->upscale_preset = 5;
      if (r->quality) r->quality->upscaler_preset = 5;
      // Applied now when no frame is recording (the main pipeline's targets follow; computing the
      // size alone left them at the old size, the resize then seeing no change), else by the next
      // frame's draw step.
      renderer_request_resize(r);
      renderer_apply_resize(r);
    }
  } else if (key == RPERF_STATS) {
    // The value is ignored, but the parser still demands one, as in "stats=1".
    print_stats(r);
  } else if (key == RPERF_TAAU) {
    // The temporal resolve: switched off, the final pass reads the jittered colour as it is.
    if (!renderer_temporal_feature(r)) {
      LOG_WARN(RCH, "rperf: no temporal feature to switch (the forward render mode has none)");
      return;
    }
    renderer_taa_set_enabled(r, on);
  } else if (key == RPERF_BLOOM) {
    // Off keeps the chain's targets and publishes no bloom.
    if (!renderer_bloom_set_enabled(r, on)) {
      LOG_WARN(RCH, "rperf: no bloom feature to switch (bloom is off at start-up)");
      return;
    }
  } else if (key == RPERF_SHADOWS) {
    // Off: the shadows feature records nothing and the renderer draws no shadow pass.
    if (!renderer_shadows_feature(r)) {
      LOG_WARN(RCH, "rperf: no shadows feature to switch (shadows are off at start-up)");
      return;
    }
    renderer_shadows_set_enabled(r, on);
  } else {
    LOG_WARN(RCH, "rperf: unknown key '%'", arg);
    return;
  }
  LOG_INFO(RCH, "rperf: % -> render %x%", arg, r->render_width, r->render_height);
}

// Null or unparsable arguments fail the command and leave the target rate untouched.
void renderer_quality_target_fps_command(QxCommandCall* call, void* user) {
  RendererState* r = (RendererState*)user;
  f32 fps = 0;
  if (!call->args || !cstr_parse_float(call->args, &fps)) {
    qx_command_fail(call, "quality_target_fps: expected a rate");
    return;
  }
  renderer_set_quality_target_fps(r, fps);
}
