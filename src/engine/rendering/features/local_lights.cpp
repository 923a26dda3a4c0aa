// The local lights feature: descriptions validated into cluster light records, the clustering run
// at the depth prepass and before the shadows, and its block and buffers published.
#include "engine/rendering/features/local_lights.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Upper limit, in radians, for a spot's outer cone angle and a rect's barn door angle; larger
// inputs are clamped to it.
static constexpr f32 k_half_pi = 1.5707964f;

// Widens the bit pattern by integer work alone, so the result is exact for each finite half. The
// sign moves from bit 15 to bit 31 and the 10 mantissa bits become the top of the 23-bit mantissa.
f32 local_light_half_to_float(u16 h) {
  const u32 sign = (u32)(h & 0x8000u) << 16, exp = (h >> 10) & 0x1Fu, man = h & 0x3FFu;
  u32 bits;
  if (exp == 0x1Fu) {
    bits = sign | 0x7F800000u | (man << 13);  // infinity or NaN (payload kept)
  } else if (exp) {
    // Rebiases the exponent from 15 to 127, hence the 112. For 0x3C00 the exponent goes from 15 to
    // 127, which gives 0x3F800000, or 1.0.
    bits = sign | ((exp + 112u) << 23) | (man << 13);
  } else if (man) {
    // Subnormal: shift the leading one into the implicit place.
    u32 e = 113u, m = man;
    while (!(m & 0x400u)) m <<= 1, e--;
    // The leading one is masked off because a normal float implies it. With a mantissa of 1 the
    // loop shifts ten times and e drops from 113 to 103, giving 2^-24.
    bits = sign | (e << 23) | ((m & 0x3FFu) << 13);
  } else {
    // Zero keeps its sign, so 0x8000 becomes -0.0.
    bits = sign;
  }
  f32 out;
  memcpy(&out, &bits, 4);
  return out;
}

// Returns 0 without a GPU device or when the temporary allocation fails; callers treat 0 as "no
// table". The widened floats live in a scope on the given arena, which is closed only after the
// texture call has read them.
GpuTexture ltc_table_texture_create(const u16* halves, Arena* arena) {
  if (!gpu_created()) return 0;
  TempScope scope;
  temp_scope_begin(&scope, arena);
  f32* texels = (f32*)arena_alloc(scope.arena, LOCAL_LIGHTS_LTC_VALUES * sizeof(f32), 16, 0);
  GpuTexture t = 0;
  if (texels) {
    for (u32 i = 0; i < LOCAL_LIGHTS_LTC_VALUES; i++) texels[i] = local_light_half_to_float(halves[i]);
    t = gpu_make_texture_rgba_float(64, 64, texels, true);
  }
  temp_scope_end(&scope);
  return t;
}

// Inputs at or below 0.04045, negative ones included, take the linear branch, so powf never gets a
// negative base. An input of 0.5 gives about 0.214.
f32 local_light_srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

// Fills the part that points, spots and rects share. The cleared direction words already mean
// "point light", so a caller that stops after this has a complete point record. A bad radius is
// logged but still stored.
static void local_light_base(ClusterLightRecord* out, const RendererLocalLightDesc* d) {
  memset(out, 0, sizeof(*out));
  out->position[0] = d->position.x, out->position[1] = d->position.y, out->position[2] = d->position.z;
  out->radius = d->radius;
  out->color[0] = local_light_srgb_to_linear(d->color.x);
  out->color[1] = local_light_srgb_to_linear(d->color.y);
  out->color[2] = local_light_srgb_to_linear(d->color.z);
  out->intensity = d->intensity;
  // Written as a negated comparison so that a NaN radius is reported too.
  if (!(d->radius > 0.0f)) LOG_ERROR("features", "renderer local light: radius % must be > 0; the light is not drawn", d->radius);
}

// Starts from a point record and turns it into a spot only once the cone and direction have passed
// their checks; each early return therefore leaves a usable point light.
void local_light_build(ClusterLightRecord* out, const RendererLocalLightDesc* d) {
  local_light_base(out, d);
  f32 outer = d->outer_angle;
  // Zero is the normal way to ask for a point light, so it returns without a log; NaN takes the
  // same silent path.
  if (outer == 0.0f || outer != outer) return;
  if (outer < 0.0f) {
    LOG_ERROR("features", "renderer local light: cone_outer % must be > 0 (0 = a point light); drawn as a point", outer);
    return;
  }
  f32 len = sqrtf(d->direction.x * d->direction.x + d->direction.y * d->direction.y + d->direction.z * d->direction.z);
  if (!(len > 1e-6f)) {
    LOG_ERROR("features", "renderer local light: a spot needs a non-zero direction; drawn as a point");
    return;
  }
  if (outer > k_half_pi) {
    LOG_WARN("features", "renderer local light: cone_outer % past pi/2, clamped", outer);
    outer = k_half_pi;
  }
  // A negative or NaN inner angle becomes 0, and one wider than the cone is pulled in to it, so
  // cos(inner) is never below cos(outer). With outer 2.0 and inner 1.8, both end up at 1.5707964.
  f32 inner_angle = d->inner_angle > 0.0f ? d->inner_angle : 0.0f;
  if (inner_angle > outer) inner_angle = outer;
  const f32 dir[3] = {d->direction.x / len, d->direction.y / len, d->direction.z / len};
  local_light_encode_spot(out, dir, cosf(inner_angle), cosf(outer));
}

// Returns 1 when both records are filled, or 0 with the radius forced to 0 and the extra record
// still zeroed. The direction's w stays 0 here, because its encoded value depends on the row of
// the extra record in the light table.
u32 local_light_build_rect(ClusterLightRecord* main, ClusterLightExtra* extra, const RendererLocalLightDesc* d) {
  local_light_base(main, d);
  memset(extra, 0, sizeof(*extra));
  f32 len = sqrtf(d->direction.x * d->direction.x + d->direction.y * d->direction.y + d->direction.z * d->direction.z);
  if (!(len > 1e-6f)) {
    LOG_ERROR("features", "renderer local light: a rect needs a non-zero direction; the light is not drawn");
    main->radius = 0.0f;
    return 0;
  }
  f32 dv[3] = {d->direction.x / len, d->direction.y / len, d->direction.z / len};
  memcpy(main->direction, dv, 12);
  if (!(d->width > 0.0f) || !(d->height > 0.0f)) {
    LOG_ERROR("features", "renderer local light: a rect needs size > 0 (got %, %); the light is not drawn", d->width, d->height);
    main->radius = 0.0f;
    return 0;
  }
  f32 up[3] = {d->up.x, d->up.y, d->up.z};
  // Removes the part of up that lies along the direction, leaving a perpendicular vector.
  // Direction (0,0,1) with up (0,1,1) gives du = 1 and up (0,1,0).
  f32 du = dv[0] * up[0] + dv[1] * up[1] + dv[2] * up[2];
  for (u32 i = 0; i < 3; i++) up[i] -= dv[i] * du;
  f32 ul = sqrtf(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
  // What remains is near zero when up was parallel to the direction or was itself zero, and
  // dividing by it would fill the axes with infinities or NaN.
  if (!(ul > 1e-6f)) {
    LOG_ERROR("features", "renderer local light: a rect's up must not be parallel to its direction; the light is not drawn");
    main->radius = 0.0f;
    return 0;
  }
  for (u32 i = 0; i < 3; i++) up[i] /= ul;
  // The cross product of direction and up needs no normalising, since both are unit length and
  // perpendicular. Direction (0,0,1) and up (0,1,0) give right (-1,0,0).
  const f32 right[3] = {dv[1] * up[2] - dv[2] * up[1], dv[2] * up[0] - dv[0] * up[2], dv[0] * up[1] - dv[1] * up[0]};
  f32 angle = d->barn_door_angle < 0.0f ? 0.0f : (d->barn_door_angle > k_half_pi ? k_half_pi : d->barn_door_angle);
  f32 barn_cos = 0.0f, barn_len = 0.0f;
  // Barn doors need both a positive length and a positive angle; otherwise both words stay 0. A
  // NaN angle gets through the clamp above but fails this test.
  if (d->barn_door_length > 0.0f && angle > 0.0f) barn_cos = cosf(angle), barn_len = d->barn_door_length;
  local_light_encode_rect_extra(extra, right, up, d->width * 0.5f, d->height * 0.5f, barn_cos, barn_len);
  return 1;
}

// The result of the rect build is not checked: a rejected rect still asks for a table slot with
// radius 0, so its handle can be given a valid description later through local_lights_set.
u64 local_lights_create(LocalLightsFeature* f, const RendererLocalLightDesc* d) {
  ClusterLightRecord main;
  u64 h;
  if (d->kind == 1) {
    ClusterLightExtra extra;
    local_light_build_rect(&main, &extra, d);
    h = cluster_light_create_rect(&f->clusters, &main, &extra);
  } else {
    local_light_build(&main, d);
    h = cluster_light_create(&f->clusters, &main);
  }
  // The view mask is kept beside the GPU records, not in them, so it is set separately. A handle
  // of 0 means the table refused the light.
  if (h) cluster_light_set_view_mask(&f->clusters, h, d->view_mask);
  return h;
}

// Rebuilds the whole record from the description, so fields are replaced and not merged with the
// earlier ones. Stale handles need no check here because the table ignores them.
void local_lights_set(LocalLightsFeature* f, u64 light, const RendererLocalLightDesc* d) {
  ClusterLightRecord main;
  if (d->kind == 1) {
    ClusterLightExtra extra;
    local_light_build_rect(&main, &extra, d);
    cluster_light_set_with_extra(&f->clusters, light, &main, &extra);
  } else {
    local_light_build(&main, d);
    cluster_light_set(&f->clusters, light, &main);
  }
  cluster_light_set_view_mask(&f->clusters, light, d->view_mask);
}

void local_lights_destroy_light(LocalLightsFeature* f, u64 light) { cluster_light_free(&f->clusters, light); }

// ---- the feature -------------------------------------------------------------------------------

static u64 ops_create(void* f, const RendererLocalLightDesc* d) { return local_lights_create((LocalLightsFeature*)f, d); }
static void ops_set(void* f, u64 light, const RendererLocalLightDesc* d) { local_lights_set((LocalLightsFeature*)f, light, d); }
static void ops_destroy(void* f, u64 light) { local_lights_destroy_light((LocalLightsFeature*)f, light); }
// Type-erased entry points stored in the feature's ops; the void pointer passed to them must be
// the LocalLightsFeature itself.
static const RendererLocalLightOps k_local_light_ops = {ops_create, ops_set, ops_destroy};

static void local_lights_fit_depth_range(RendererState*, const RendererRecordContext* ctx, void* user) {
  LocalLightsFeature* f = (LocalLightsFeature*)user;
  cluster_lights_gpu_fit_depth_range(&f->clusters, ctx->camera, ctx->depth_image);
}

// The camera of stereo view k as the frame set it: the main camera's settings with that view's
// matrices, position and planes, and the tangent extents of its own (possibly off-centre)
// projection.
void local_lights_view_camera(const RendererState* r, const Camera* main, u32 k, Camera* out) {
  *out = *main;
  const SceneViewRecord& v = r->scene_views[k];
  out->view = v.view;
  out->view_proj = v.view_proj_unjittered;
  out->pos = v.camera_pos;
  out->near_plane = v.near_plane;
  out->far_plane = v.far_plane;
  const mat4 inv_view = mat4_inverse(&v.view);
  // Multiplying view_proj by the inverse view cancels the view and leaves the projection, from
  // which the extents are read.
  const mat4 proj = mat4_mul(&v.view_proj_unjittered, &inv_view);
  const f32 m0 = proj.m[0], m5 = proj.m[5], m8 = proj.m[8], m9 = proj.m[9];
  // A projection without scale on either axis cannot be inverted this way, so the extents copied
  // from the main camera stay.
  if (m0 == 0.0f || m5 == 0.0f) return;
  // Solves for the tangent at which clip x reaches -1, and the next line for +1. With m0 = 1 and
  // m8 = 0.2 the extents are -0.8 and 1.2.
  out->tan_left = (m8 - 1.0f) / m0;
  out->tan_right = (m8 + 1.0f) / m0;
  const bool y_down = camera_clip_conventions().ndc_y_down != 0;
  // When clip y points down, the bottom edge is at +1 instead of -1, so the two offsets swap. With
  // m5 = -1 and m9 = 0 this still gives bottom -1 and top 1.
  out->tan_bottom = y_down ? (m9 + 1.0f) / m5 : (m9 - 1.0f) / m5;
  out->tan_top = y_down ? (m9 - 1.0f) / m5 : (m9 + 1.0f) / m5;
  // The extents above already contain the off-centre part, so the main camera's shift must not
  // remain on top of them.
  out->lens_shift_x = out->lens_shift_y = 0.0f;
}

static void local_lights_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  LocalLightsFeature* f = (LocalLightsFeature*)user;
  cluster_lights_set_intensity_scale(&f->clusters, renderer_get_exposure(r) * 0.31830987f);
  cluster_lights_set_frame_view_mask(&f->clusters, renderer_view_mask(r));
  // Without a camera the clustering is skipped, but the blocks and buffers below are still
  // published.
  if (ctx->camera) {
    const u32 views = f->clusters.view_count;
    if (views <= 1) {
      cluster_lights_gpu_dispatch(&f->clusters, ctx->camera);
    } else {
      for (u32 v = 0; v < views; v++) {
        Camera eye;
        local_lights_view_camera(r, ctx->camera, v, &eye);
        cluster_lights_gpu_dispatch_view(&f->clusters, &eye, v);
      }
    }
  }
  u32 block[12];
  cluster_lights_gpu_params(block, &f->clusters);
  // Words 10 and 11 are the last 8 bytes, which cluster_lights_gpu_params zeroes, so the texture
  // indices must be written after that call. All bits set marks a missing table.
  block[10] = f->ltc_mat ? gpu_get_descriptor_index(f->ltc_mat) : 0xFFFFFFFFu;
  block[11] = f->ltc_amp ? gpu_get_descriptor_index(f->ltc_amp) : 0xFFFFFFFFu;
  renderer_set_uniforms(r, f->feature, "_QxClusters", block, sizeof(block));
  // With a null source the returned memory is filled in place, which avoids a 6160-byte temporary;
  // a null result skips the fill.
  if (void* rows = renderer_set_uniforms(r, f->feature, "_ClusterLightRows", nullptr, CLUSTER_UNIFORM_BLOCK_SIZE))
    cluster_lights_gpu_uniform_rows(rows, &f->clusters);
  renderer_feature_publish_buffer(r, f->feature, "_ClusterLights", cluster_lights_gpu_light_buffer(&f->clusters));
  renderer_feature_publish_buffer(r, f->feature, "_ClusterBitmask", cluster_lights_gpu_bitmask_buffer(&f->clusters));
}

static void local_lights_resize(RendererState* r, u32 render_w, u32 render_h, u32, u32, void* user) {
  LocalLightsFeature* f = (LocalLightsFeature*)user;
  cluster_lights_gpu_resize(&f->clusters, render_w, render_h, 1.0f);
  // The bitmask size follows the tile grid, so the buffer may have been replaced and is published
  // again. The light buffer depends only on max_lights.
  renderer_feature_publish_buffer(r, f->feature, "_ClusterBitmask", cluster_lights_gpu_bitmask_buffer(&f->clusters));
}

static void local_lights_free(LocalLightsFeature* f) {
  cluster_lights_gpu_destroy(&f->clusters);
  if (f->ltc_mat) gpu_destroy_texture(f->ltc_mat);
  if (f->ltc_amp) gpu_destroy_texture(f->ltc_amp);
  // Must come last: f itself was allocated from this arena, so neither f nor its members may be
  // touched afterwards.
  arena_destroy(f->arena);
}

static void local_lights_destroy(RendererState*, void* user) { local_lights_free((LocalLightsFeature*)user); }

// Returns the feature handle, or 0 if the arena or the registration fails. A max_lights of 0
// selects the table's default of 64.
u32 renderer_lights_add(RendererState* r, u32 max_lights) {
  Arena* arena = arena_create(4ull << 20, 4096);
  if (!arena) return 0;
  Allocator al;
  arena_allocator(&al, arena);
  LocalLightsFeature* f = (LocalLightsFeature*)al.alloc(al.ctx, sizeof(LocalLightsFeature), 16, 1);
  f->ops = &k_local_light_ops;
  f->allocator = al;
  f->arena = arena;
  ClusterLightsGpuDesc cd = {};
  // Points at the copy inside the feature and not at the local al, because the cluster state keeps
  // this pointer after the function returns.
  cd.allocator = &f->allocator;
  cd.width = r->render_width, cd.height = r->render_height, cd.pixel_scale = 1.0f;
  cd.max_lights = max_lights;
  cd.view_count = r->view_count;
  cluster_lights_gpu_init(&f->clusters, &cd);
  // The conversion runs in the calling lane's temporary arena (the feature's own on a thread
  // without a context), rewound afterwards.
  Arena* temp = tctx_get() ? tctx_scratch_arena(nullptr) : arena;
  f->ltc_mat = ltc_table_texture_create(k_ltc_mat_half, temp);
  f->ltc_amp = ltc_table_texture_create(k_ltc_amp_half, temp);
  RendererFeatureDesc fd = {};
  fd.name = "qx_lights";
  fd.user_data = f;
  fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = local_lights_fit_depth_range;
  fd.record[RENDERER_PHASE_BEFORE_SHADOWS] = local_lights_record;
  fd.resize = local_lights_resize;
  fd.destroy = local_lights_destroy;
  fd.outputs[0] = {"qx_ltc_mat", 0, 3};
  fd.outputs[1] = {"qx_ltc_amp", 0, 3};
  fd.order = -1000000;
  u32 h = renderer_add_feature(r, &fd);
  if (!h) {
    // The renderer did not take the feature, so everything made so far is released here.
    local_lights_free(f);
    return 0;
  }
  // The record and resize callbacks publish through this handle.
  f->feature = h;
  if (f->ltc_mat) renderer_feature_publish(r, h, "qx_ltc_mat", f->ltc_mat);
  if (f->ltc_amp) renderer_feature_publish(r, h, "qx_ltc_amp", f->ltc_amp);
  return h;
}
