// The distance fog and the height fog: their _QxFogInput blocks, the height fog's optical depth
// and its froxel slice distribution.
#include "engine/rendering/features/fog.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

static constexpr const char* k_fog = "qx_fog";
static constexpr const char* k_height_fog = "qx_height_fog";

void fog_desc_defaults(HeightFogParams* out) {
  memset(out, 0, sizeof(*out));
  out->density = 0.0025f;
  out->base_height = 0.0f;
  out->height_falloff = 0.13815494f;  // ln(1000) / 50
  out->albedo = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
  out->anisotropy = 0.0f;
  out->start_distance = 0.0f;
  out->max_opacity = 1.0f;
  out->max_distance = 5000.0f;
  out->volume_distance = 64.0f;
  out->slice_uniformity = 0.75f;
}

// ---- distance fog ---------------------------------------------------------------------------------

FogInputBlock fog_distance_block(const RendererFogDesc* d) {
  FogInputBlock b = {};
  if (!d) return b;
  b.color[0] = renderer_srgb_to_linear(d->color.r);
  b.color[1] = renderer_srgb_to_linear(d->color.g);
  b.color[2] = renderer_srgb_to_linear(d->color.b);
  b.density = d->density;
  b.start = d->start;
  b.end = d->end;
  b.mode = d->mode <= RENDERER_FOG_EXP2 ? d->mode : (u32)RENDERER_FOG_OFF;
  b.sky_unfogged = d->sky_unfogged ? 1u : 0u;
  return b;
}

static void distance_fog_op_set(void* user, const RendererFogDesc* desc) {
  DistanceFogFeature* f = (DistanceFogFeature*)user;
  f->block = fog_distance_block(desc);
  renderer_set_uniforms(f->renderer, f->feature, "_QxFogInput", &f->block, sizeof(f->block));
}

static const RendererFogOps k_distance_fog_ops = {distance_fog_op_set};

DistanceFogFeature* renderer_distance_fog_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_fog) : 0;
  DistanceFogFeature* f = h ? (DistanceFogFeature*)renderer_feature_user_data(r, h) : nullptr;
  return f && f->ops == &k_distance_fog_ops ? f : nullptr;
}

static void distance_fog_destroy(RendererState* r, void* user) { r->allocator.free(r->allocator.ctx, user); }

void fog_set_distance(RendererState* r, const RendererFogDesc* desc) {
  if (!r) return;
  if (!renderer_find_feature(r, k_fog)) {
    if (renderer_find_lighting_slot_provider(r, 7)) return;  // the height fog (or another) owns the fog slot
    DistanceFogFeature* f = (DistanceFogFeature*)r->allocator.alloc(r->allocator.ctx, sizeof(DistanceFogFeature), 16, 1);
    if (!f) return;
    f->ops = &k_distance_fog_ops;
    f->renderer = r;
    RendererFeatureDesc fd = {};
    fd.name = k_fog;
    fd.user_data = f;
    fd.destroy = distance_fog_destroy;
    fd.lighting_slots = RENDERER_FOG_SLOT_MASK;
    fd.order = -1000000;
    f->feature = renderer_add_feature_and_sync(r, &fd);
    if (!f->feature) {
      r->allocator.free(r->allocator.ctx, f);
      return;
    }
  }
  DistanceFogFeature* f = renderer_distance_fog_feature(r);
  if (f) distance_fog_op_set(f, desc);
}

// ---- height fog -----------------------------------------------------------------------------------

f32 height_fog_optical_depth(const HeightFogParams* fog, f32 y0, f32 v, f32 length) {
  const f32 lowest = fminf(y0, y0 + v * length);
  const f32 av = fabsf(v);
  f32 below = 0.0f;
  if (lowest < fog->base_height) {
    if (av < 0.000001f) {
      below = length;
    } else {
      below = (fog->base_height - lowest) / av;
      below = below < 0.0f ? 0.0f : below > length ? length : below;
    }
  }
  const f32 above = length - below;
  const f32 k = fog->height_falloff * av * above;
  const f32 factor = k >= 0.001f ? (1.0f - expf(-k)) / k : 1.0f - (0.5f - k / 6.0f) * k;
  return fog->density * (below + expf(-fog->height_falloff * fmaxf(lowest - fog->base_height, 0.0f)) * above * factor);
}

FogSlices fog_slices(f32 n, f32 far_plane, f32 volume_distance, f32 slice_uniformity) {
  FogSlices s = {};
  const f32 f = fminf(n + volume_distance, far_plane);
  s.h = fmaxf(2.0f - 2.0f * slice_uniformity, 0.001f);
  const f32 l = log2f((f - n) * s.h + 1.0f);
  s.encode[0] = log2f(s.h) / l;
  s.encode[1] = 1.0f / l;
  s.encode[2] = n - 1.0f / s.h;
  s.decode[0] = 1.0f / s.h;
  s.decode[1] = l;
  s.decode[2] = n - 1.0f / s.h;
  s.far_distance = f;
  return s;
}

FogInputBlock height_fog_block(const HeightFogParams* p, i32 origin_y) {
  FogInputBlock b = {};
  b.color[0] = renderer_srgb_to_linear(p->albedo.r);
  b.color[1] = renderer_srgb_to_linear(p->albedo.g);
  b.color[2] = renderer_srgb_to_linear(p->albedo.b);
  b.density = p->density;
  b.start = p->start_distance;
  b.mode = RENDERER_FOG_HEIGHT;
  b.base_height = p->base_height - (f32)origin_y;
  b.height_falloff = p->height_falloff;
  b.anisotropy = p->anisotropy;
  b.max_distance = p->max_distance;
  b.max_opacity = p->max_opacity;
  return b;
}

HeightFogFeature* renderer_height_fog_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_height_fog) : 0;
  return h ? (HeightFogFeature*)renderer_feature_user_data(r, h) : nullptr;
}

void height_fog_quality_changed(RendererState*, u32 quality, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  f->tile = 8;
  f->slices = quality == RENDERER_QUALITY_ULTRA ? 128u : quality == RENDERER_QUALITY_HIGH ? 64u : 0u;
}

static void height_fog_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  // This renderer keeps world positions whole: the scene origin is at height 0.
  f->block = height_fog_block(&f->params, 0);
  renderer_set_uniforms(r, f->feature, "_QxFogInput", &f->block, sizeof(f->block));
}

static int height_fog_is_active(void* user) { return ((HeightFogFeature*)user)->enabled ? 1 : 0; }

static void height_fog_destroy(RendererState*, void* user) {
  HeightFogFeature* f = (HeightFogFeature*)user;
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

u32 renderer_fog_add(RendererState* r, const Allocator* allocator, const HeightFogParams* params) {
  if (const u32 old = renderer_find_feature(r, k_fog)) renderer_remove_feature(r, old);
  HeightFogFeature* f = (HeightFogFeature*)allocator->alloc(allocator->ctx, sizeof(HeightFogFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  if (params && params->density > 0.0f) f->params = *params;
  else fog_desc_defaults(&f->params);
  f->enabled = 1;
  f->tile = 8;
  RendererFeatureDesc fd = {};
  fd.name = k_height_fog;
  fd.user_data = f;
  fd.prepare = height_fog_prepare;
  fd.destroy = height_fog_destroy;
  fd.quality_changed = height_fog_quality_changed;
  fd.ready = height_fog_is_active;
  fd.outputs[0] = {"qx_fog_volume", 3, 3};
  fd.lighting_slots = RENDERER_FOG_SLOT_MASK;
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    allocator->free(allocator->ctx, f);
    return 0;
  }
  f->feature = h;
  if (r->quality_level < RENDERER_QUALITY_COUNT) height_fog_quality_changed(r, r->quality_level, f);
  return h;
}
