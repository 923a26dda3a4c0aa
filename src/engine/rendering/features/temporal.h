// The temporal feature: the renderer feature that owns the frame's temporal resolve. In the gbuffer
// render mode it registers as "qx_taa" and runs a TaaState: it supplies the frame's jitter, and in
// AFTER_RESOLVE replaces the HDR colour the final pass reads with the resolved image and sets the
// final pass's sharpening. In the TAAU render mode it registers as "qx_taau" and runs a TaauState
// that upscales the render-size frame to the output size (and promotes a software upscaler to the
// hardware one once its runtime has loaded). It follows resizes and history resets and can be
// switched off and on.
#pragma once

#include "engine/rendering/features/taa.h"
#include "engine/rendering/features/taau.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

// Built by renderer start-up.
struct TemporalSettings {
  u32 no_hardware;          // the hardware upscaler is not to be made now
  u32 request_mobile;
  u32 request_desktop;
  u32 depth_from_target;
  u32 promote_when_loaded;  // wanted, but its runtime is still loading
};

struct TemporalFeature {
  u32 enabled;  // first: the renderer reads it as the feature's enabled word (for the texture LOD bias)
  u32 is_taau;
  TaaState taa;
  TaauState taau;
  u32 handle;
  Allocator allocator;  // the record's own allocator (a copy of the one it came from)
  u32 promote_pending;
  f32 last_time;
};

// Adds "qx_taa" (gbuffer mode) or "qx_taau" (TAAU mode; main thread, outside draw_frame); 0 when
// the renderer refused it or the render mode has no temporal resolve (forward).
u32 renderer_taa_add(RendererState* r, const Allocator* allocator, const TemporalSettings* settings);
// Finds "qx_taa", else "qx_taau"; nothing without either.
void renderer_taa_set_enabled(RendererState* r, u32 enabled);
// 1 while the running resolve is the hardware upscaler; 0 without the feature.
u32 renderer_taa_uses_hardware(RendererState* r);
// The feature's record (null without it).
TemporalFeature* renderer_temporal_feature(RendererState* r);
