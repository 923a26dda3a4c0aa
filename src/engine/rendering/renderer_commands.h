// The renderer's console commands and the switches they turn.
#pragma once

#include "lib/base/base_types.h"

struct RendererState;

// Console commands (main thread, between frames).
struct QxCommandCall;
void renderer_rperf_command(QxCommandCall* call, void* user);
// The `rperf` argument "key=value": 1 with the key (RPERF_UNKNOWN for an unknown one) and the
// value when an unsigned decimal integer follows the "=" (cstr_parse_uint), else 0.
enum RendererRperfKey : u32 {
  RPERF_UNKNOWN = 0, RPERF_SCENECOPY, RPERF_TRANSPARENT, RPERF_MIPBIAS, RPERF_DYNAMIC, RPERF_LODFADE, RPERF_QUALITY,
  RPERF_UPSCALE, RPERF_SCALE, RPERF_STATS, RPERF_TAAU, RPERF_BLOOM, RPERF_SHADOWS, RPERF_KEY_COUNT,
};
u32 renderer_rperf_parse(const char* arg, u32* out_key, u32* out_value);
void renderer_quality_target_fps_command(QxCommandCall* call, void* user);
void renderer_set_temporal_mip_bias(RendererState* r, f32 bias);
// The LOD fade switch of all four quality levels (main thread, outside draw_frame).
void renderer_set_lod_fade(RendererState* r, u32 on);
