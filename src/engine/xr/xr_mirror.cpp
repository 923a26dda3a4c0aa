// The window mirror: while the headset (or the simulator) shows the table, the desktop window shows
// the left eye fitted into it with black bars and, in the simulator, the submitted quads drawn over
// it as a runtime would composite them. It also maps a window point back onto the eye image, which
// turns the mouse cursor into the simulator's right-hand ray.
#include <math.h>
#include <string.h>

#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_log.h"

namespace {

// Draws the left eye into the back buffer and, for the simulator, the quads on top in the same
// pass. fit_view computes the picture's rectangle for both xr_mirror_draw and xr_mirror_rect, so
// the pointer mapping agrees with what is on screen. The quads are projected on the CPU with the
// left eye's pose and field of view, and their four corners go to the shader as uniform data. Both
// pipelines are made on first use, kept in the simulator state, and must be released with
// xr_mirror_pipelines_destroy.
const u32 k_mirror_vs[] = {
#include "xr_mirror.vert.inc"
};
const u32 k_mirror_fs[] = {
#include "xr_mirror.frag.inc"
};
const u32 k_quad_vs[] = {
#include "xr_mirror_quad.vert.inc"
};
const u32 k_quad_fs[] = {
#include "xr_mirror_quad.frag.inc"
};

// In window pixels, with x and y the top left corner of the picture.
struct Fit {
  f32 x, y, width, height;
};

// The eye image fitted into the window, centred.
Fit fit_view(const XrState* xr, u32 window_width, u32 window_height) {
  // aspect_width is the width the picture would have at full window height; the smaller of it and
  // the window's width wins. A square eye in a 1920x1080 window gives 1080x1080 at x 420, y 0; in
  // an 800x1000 window it gives 800x800 at x 0, y 100. The view and window sizes must not be zero,
  // which both callers check first.
  f32 vw = (f32)xr->view_width, vh = (f32)xr->view_height;
  f32 w = (f32)window_width, h = (f32)window_height;
  f32 aspect_width = vw / vh * h;
  Fit f;
  f.width = w < aspect_width ? w : aspect_width;
  f.height = w > aspect_width ? h : w * vh / vw;
  f.x = (w - f.width) * 0.5f;
  f.y = (h - f.height) * 0.5f;
  return f;
}

// Builds either pipeline; both sample one texture with a linear clamping sampler. Only the quad
// variant adds blending and a vertex uniform block. Shader lengths are in bytes, as the callers
// pass sizeof.
GpuPipeline make_pipeline(const char* name, const u32* vs, u32 vs_len, const u32* fs, u32 fs_len, bool quad) {
  GpuPipelineDesc d = {};
  d.name = name;
  d.vs_code = vs;
  d.vs_code_len = vs_len;
  d.fs_code = fs;
  d.fs_code_len = fs_len;
  if (quad) {
    d.uniform_block_count = 1;
    // 64 bytes are the four corners of four floats that xr_mirror_sim_quads uploads; the two sizes
    // must change together.
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 64, 0, 0, 0};
    // Colour is weighted by source alpha, so the quad textures are blended as straight, not
    // premultiplied, alpha.
    d.blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  }
  d.texture_binding_count = 1;
  d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
  d.sampler_binding_count = 1;
  d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  d.cull_mode = GPU_CULL_NONE;
  d.color_attachment_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;  // the back buffer's sRGB view, with its D32 depth
  d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  return gpu_make_pipeline(&d);
}

void bind_texture(GpuTexture texture) {
  GpuBindings b = {};
  b.texture_count = 1;
  b.textures[0] = texture;
  gpu_apply_bindings(&b);
}

void quat_apply(const f32 q[4], const f32 v[3], f32 out[3]) {
  XrVector3f r = xr_quat_rotate({q[0], q[1], q[2], q[3]}, {v[0], v[1], v[2]});
  out[0] = r.x, out[1] = r.y, out[2] = r.z;
}

}  // namespace

// Maps a window point to -1..1 across the picture, with y pointing up. For a square eye in a
// 1920x1080 window, the point (960, 270) gives e = 1 and g = 0.5, so out is (0, 0.5). When the
// sizes are known, out is written even for points on the bars, where the result is false; when
// they are not, out is left alone.
bool xr_mirror_rect(const XrState* xr, u32 window_width, u32 window_height, f32 x, f32 y, f32 out[2]) {
  if (!xr || !window_width || !window_height || !xr->view_size_known || !xr->view_width || !xr->view_height) return false;
  Fit f = fit_view(xr, window_width, window_height);
  f32 e = (x - f.x) * 2.0f / f.width;
  f32 g = (y - f.y) * 2.0f / f.height;
  if (out) out[0] = e - 1.0f, out[1] = 1.0f - g;
  return e >= 0.0f && e <= 2.0f && g >= 0.0f && g <= 2.0f;
}

// view holds an orientation quaternion (x, y, z, w), a position, and the left, right, up and down
// angles in radians. The result is a clip-space position that the GPU still has to divide by w.
void xr_mirror_project(f32 out[4], const f32 view[11], const f32 point[3]) {
  // The point in view space: the inverse of the view's orientation applied to point - position.
  const f32 inverse[4] = {-view[0], -view[1], -view[2], view[3]};
  const f32 d[3] = {point[0] - view[4], point[1] - view[5], point[2] - view[6]};
  f32 p[3];
  quat_apply(inverse, d, p);
  // Left and down angles are normally negative, so the tangents span an off-centre frustum. A
  // point one metre ahead at x = tl gives (2tl - tl - tr) / (tr - tl) = -1, the left edge.
  f32 tl = tanf(view[7]), tr = tanf(view[8]), tu = tanf(view[9]), td = tanf(view[10]);
  out[0] = (2.0f * p[0] + (tl + tr) * p[2]) / (tr - tl);
  out[1] = (2.0f * p[1] + (tu + td) * p[2]) / (tu - td);
  // z is constant, so depth after the division is 0.05 / distance and nearer points get larger
  // values. With a clip range of 0 to w, points closer than 0.05 or behind the eye are cut off.
  out[2] = 0.05f;
  out[3] = -p[2];
}

// Must run inside the pass opened by xr_mirror_draw, which has already made the quad textures
// readable. If the pipeline cannot be made, the quads are left out and the eye image still shows.
void xr_mirror_sim_quads(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (!s->quad_pipeline)
    s->quad_pipeline = make_pipeline("xr_mirror_quad", k_quad_vs, sizeof(k_quad_vs), k_quad_fs, sizeof(k_quad_fs), true);
  if (!s->quad_pipeline) return;
  // Ascending order value; among equal orders the lower slot first.
  u32 slots[XR_QUAD_COUNT], n = 0;
  for (u32 i = 0; i < XR_QUAD_COUNT; i++)
    if (xr->quads[i].in_use && xr->quads[i].mirror_visible) {
      // Insertion sort of slot numbers. The strict comparison keeps equal orders in slot order:
      // orders 2, 0, 2 in slots 0 to 2 are drawn as slots 1, 0, 2. Later quads cover earlier ones.
      u32 at = n++;
      while (at > 0 && xr->quads[slots[at - 1]].order > xr->quads[i].order) {
        slots[at] = slots[at - 1];
        at--;
      }
      slots[at] = i;
    }
  const f32* view = xr->view_state.views[0];
  for (u32 k = 0; k < n; k++) {
    const XrQuad* q = &xr->quads[slots[k]];
    f32 orientation[4], position[3];
    memcpy(orientation, q->pose, sizeof(orientation));
    memcpy(position, q->pose + 4, sizeof(position));
    // A head-locked quad's pose is relative to the head, so it is composed with the simulated
    // head's pose: the offset is turned by the head before the head's position is added. Other
    // quads already have a world pose.
    if (q->desc.head_locked) {
      XrQuaternionf o = xr_quat_mul({s->orientation[0], s->orientation[1], s->orientation[2], s->orientation[3]},
                                 {orientation[0], orientation[1], orientation[2], orientation[3]});
      orientation[0] = o.x, orientation[1] = o.y, orientation[2] = o.z, orientation[3] = o.w;
      f32 turned[3];
      quat_apply(s->orientation, position, turned);
      for (u32 c = 0; c < 3; c++) position[c] = s->position[c] + turned[c];
    }
    const f32 half[2] = {q->size[0] * 0.5f, q->size[1] * 0.5f};
    // The corners run round the rectangle from the bottom left in the quad's own plane. The vertex
    // shader indexes them, so this order is part of its contract.
    const f32 sides[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    f32 corners[4][4];
    for (u32 c = 0; c < 4; c++) {
      const f32 local[3] = {sides[c][0] * half[0], sides[c][1] * half[1], 0.0f};
      f32 world[3];
      quat_apply(orientation, local, world);
      for (u32 a = 0; a < 3; a++) world[a] += position[a];
      xr_mirror_project(corners[c], view, world);
    }
    gpu_apply_pipeline(s->quad_pipeline);
    gpu_apply_uniform_data(0, corners, sizeof(corners));
    bind_texture(gpu_get_render_target_color(q->target, 0));
    // Six vertices, two triangles, made from the four uploaded corners; no vertex buffer is bound.
    gpu_draw(6, 1);
  }
}

// Runs on the main thread and draws nothing until the eyes have been rendered and their size and
// target are known. In that case no pass is opened either, so the back buffer is not cleared here.
void xr_mirror_draw(XrState* xr, u32 window_width, u32 window_height) {
  XR_ASSERT_MAIN();
  if (!xr || !xr->views_rendered || !window_width || !window_height || !xr->view_size_known || !xr->view_target) return;
  XrSimState* s = &xr->sim;
  if (!s->mirror_pipeline)
    s->mirror_pipeline = make_pipeline("xr_mirror", k_mirror_vs, sizeof(k_mirror_vs), k_mirror_fs, sizeof(k_mirror_fs), false);
  if (!s->mirror_pipeline) return;
  GpuTexture eyes = gpu_get_render_target_color(xr->view_target, 0);
  // All textures sampled in the pass are made readable before it begins, including those of the
  // quads, which are drawn later within it.
  gpu_texture_barrier(eyes, GPU_ACCESS_READ);
  bool quads = xr->desc.simulator && xr->view_state.views_valid;
  if (quads)
    for (const XrQuad& q : xr->quads)
      if (q.in_use && q.mirror_visible && q.target) gpu_texture_barrier(gpu_get_render_target_color(q.target, 0), GPU_ACCESS_READ);
  Fit f = fit_view(xr, window_width, window_height);
  GpuPassDesc p = {};
  // Opaque black, which shows as the bars outside the viewport.
  p.clear_color[3] = 1.0f;
  p.viewport_x = (u32)(f.x + 0.5f);
  p.viewport_y = (u32)(f.y + 0.5f);
  // Rounded to the nearest pixel and kept at 1 or more, because an extremely thin fit could
  // otherwise round to an empty viewport.
  p.viewport_width = (u32)(f.width + 0.5f) > 0 ? (u32)(f.width + 0.5f) : 1;
  p.viewport_height = (u32)(f.height + 0.5f) > 0 ? (u32)(f.height + 0.5f) : 1;
  gpu_begin_pass(&p);
  gpu_apply_pipeline(s->mirror_pipeline);
  bind_texture(eyes);
  gpu_draw(3, 1);
  if (quads) xr_mirror_sim_quads(xr);
  gpu_end_pass();
}

void xr_mirror_pipelines_destroy(XrState* xr) {
  XrSimState* s = &xr->sim;
  if (s->mirror_pipeline) gpu_destroy_pipeline(s->mirror_pipeline);
  if (s->quad_pipeline) gpu_destroy_pipeline(s->quad_pipeline);
  // Cleared handles make a second call harmless and let the next draw create the pipelines again.
  s->mirror_pipeline = s->quad_pipeline = 0;
}
