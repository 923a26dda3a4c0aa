// The start-up splash: image check, timing, the mark's rectangle, the window draw and the
// headset panel.
#include "engine/splash/splash.h"

#include "engine/commands/commands_registry.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Runs the splash as a small state machine over a caller-owned SplashState. splash_begin clears
// the state and checks the embedded mark; splash_frame then advances the timing, creates GPU
// objects when first needed, and draws either to the headset panel or to the window. Both paths
// end in splash_draw, which takes its rectangle and alpha from splash_rect. The operation tables
// are file-wide copies, so they must still be installed when splash_end releases the handles made
// through them.
static SplashGpuOps g_splash_gpu;
static bool g_splash_have_gpu;
static SplashXrOps g_splash_xr;
static bool g_splash_have_xr;

// The struct is copied, so the caller's may go away, but whatever its `user` points to must
// outlive the splash. Removing the table zeroes the pointers, which makes the per-call null tests
// skip the work.
void splash_set_gpu_ops(const SplashGpuOps* ops) {
  g_splash_have_gpu = ops != nullptr;
  if (ops) g_splash_gpu = *ops;
  else memset(&g_splash_gpu, 0, sizeof(g_splash_gpu));
}

void splash_set_xr_ops(const SplashXrOps* ops) {
  g_splash_have_xr = ops != nullptr;
  if (ops) g_splash_xr = *ops;
  else memset(&g_splash_xr, 0, sizeof(g_splash_xr));
}

u64 texture_data_size(const TextureDataDesc* desc) {
  static const u8 bytes_per_pixel[16] = {4, 4, 8, 4, 2, 4, 4, 16, 8, 1, 2, 2, 8, 4, 4, 2};
  // An unknown format counts as zero bytes per pixel, so the whole size comes out as 0.
  u64 bpp = desc->format < 16 ? bytes_per_pixel[desc->format] : 0;
  u32 mips = desc->mips ? desc->mips : 1;
  u64 total = 0;
  // The bound of 32 keeps the shifts below the width of a u32, where they would be undefined.
  for (u32 m = 0; m < mips && m < 32; m++) {
    u64 w = desc->width >> m, h = desc->height >> m;
    u64 d = 1;
    // Only a volume shrinks in depth from mip to mip; layers keep their full count at each level.
    if (desc->kind == 2) d = desc->depth >> m;
    else if (desc->kind != 0) d = desc->depth;
    // A side shifted down to 0 still occupies one pixel: a 4 x 1 image at one byte per pixel with
    // 3 mips takes 4 + 2 + 1 = 7 bytes.
    total += (w ? w : 1) * (h ? h : 1) * bpp * (d ? d : 1);
  }
  return total;
}

bool splash_load_image(const SplashImageBlobAsset* image, u64 size) {
  if (!image || size < sizeof(SplashImageBlobAsset)) return false;
  if (memcmp(image->header.magic, BLOB_ASSET_MAGIC, 8) != 0) return false;
  if (image->header.asset_type_hash != reflect_typehash("SplashImageBlobAsset")) return false;
  const BlobPtr* px = &image->pixels;
  if (px->type_size != 1 || px->typehash != reflect_typehash("u8")) return false;
  // This must precede the mip check, because __builtin_clz is undefined for 0.
  if (image->width == 0 || image->height == 0) return false;
  u32 largest = image->width > image->height ? image->width : image->height;
  // Demands the full chain down to 1 x 1: a largest side of 256 has 23 leading zeros, so 9 levels.
  if (image->mip_count != 32u - (u32)__builtin_clz(largest)) return false;
  TextureDataDesc desc = {0, SPLASH_MARK_FORMAT, image->width, image->height, 1, image->mip_count};
  if (px->size != texture_data_size(&desc)) return false;
  // The pixels must lie inside the blob.
  i64 start = (i64)((const u8*)px - (const u8*)image) + px->offset;
  // The offset counts from the BlobPtr field, not from the blob's start, so it is rebased first. A
  // negative start is rejected before the cast to unsigned could turn it into a huge value.
  return start >= 0 && (u64)start + px->size <= size;
}

static const u8* splash_pixels(const SplashImageBlobAsset* image) {
  return (const u8*)&image->pixels + image->pixels.offset;
}

void splash_begin(SplashState* state, bool show, const SplashImageBlobAsset* image, u64 image_size) {
  memset(state, 0, sizeof(*state));
  if (!show) return;
  state->active = 1;
  state->alpha = 1.0f;
  if (splash_load_image(image, image_size)) {
    // Only the pointer is kept: the blob must stay readable until splash_end, since the first
    // frame uploads its pixels and each draw reads its size.
    state->image = image;
  } else {
    LOG_ERROR("engine",
              "splash: the embedded mark (embed_vantro_splash) is missing or stale; it shows without the mark. "
              "Rebuild the engine: qxbuild cook, then build");
  }
}

void splash_end(SplashState* state, void* xr) {
  const SplashGpuOps* g = &g_splash_gpu;
  if (g->pipeline_destroy) {
    if (state->window_pipeline) g->pipeline_destroy(g->user, state->window_pipeline);
    if (state->headset_pipeline) g->pipeline_destroy(g->user, state->headset_pipeline);
  }
  if (state->mark_texture && g->texture_destroy) g->texture_destroy(g->user, state->mark_texture);
  if (state->headset_quad && g_splash_xr.quad_destroy)
    g_splash_xr.quad_destroy(g_splash_xr.user, xr, state->headset_quad - 1);
  // Zeroing the handles makes a second call release nothing, and clearing `active` makes later
  // splash_frame calls return 0.
  memset(state, 0, sizeof(*state));
}

void splash_rect(const SplashState* state, u32 width, u32 height, f32 scale, f32 out[8]) {
  memset(out, 0, 8 * sizeof(f32));
  if (width == 0 || height == 0) return;
  f32 w = state->image ? (f32)state->image->width : 1.0f;
  f32 h = state->image ? (f32)state->image->height : 1.0f;
  f32 W = (f32)width, H = (f32)height;
  // The scale applies to the target's shorter side: 0.28 on 1920 x 1080 gives a mark 302.4 high.
  f32 mark_h = (W < H ? W : H) * scale;
  f32 mark_w = w / h * mark_h;
  // A very wide mark is limited to 90% of the width and its height follows to keep the aspect. An
  // 8:1 mark on 1000 x 500 at 0.28 would be 1120 wide; it becomes 900 x 112.5.
  if (mark_w > 0.9f * W) {
    mark_w = 0.9f * W;
    mark_h = 0.9f * W * h / w;
  }
  f32 top = (H - mark_h) / 2, left = (W - mark_w) / 2;
  out[0] = left / W;
  out[1] = top / H;
  out[2] = mark_w / W;
  out[3] = mark_h / H;
  out[4] = state->alpha;
}

void splash_draw(SplashState* state, u64 pipeline, u32 width, u32 height, f32 scale) {
  if (width == 0 || height == 0) return;
  const SplashGpuOps* g = &g_splash_gpu;
  f32 block[8];
  splash_rect(state, width, height, scale, block);
  if (g->pipeline_apply) g->pipeline_apply(g->user, pipeline);
  // The block is 32 bytes, the size splash_gpu_pipeline_make declares for the fragment uniform
  // block; change both together.
  if (g->uniforms) g->uniforms(g->user, 0, block, sizeof(block));
  if (g->texture_bind) g->texture_bind(g->user, 0, state->mark_texture);
  if (g->draw) g->draw(g->user, 3, 1);
}

bool splash_panel_place(const SplashViewState* view, f32 position[3], f32 orientation[4]) {
  if (!view->has_pose || view->view_count == 0) return false;
  f32 head[3];
  for (u32 i = 0; i < 3; i++)
    head[i] = view->view_count >= 2 ? (view->position[0][i] + view->position[1][i]) * 0.5f : view->position[0][i];
  // Forward is -z turned by the first view's orientation.
  const f32* q = view->orientation[0];
  f32 x = q[0], y = q[1], z = q[2], w = q[3];
  // The vertical part of the heading is left out, so looking up or down neither raises nor tilts
  // the panel.
  f32 fx = -(2 * (x * z + w * y));
  f32 fz = -(1 - 2 * (x * x + y * y));
  f32 len = sqrtf(fx * fx + fz * fz);
  // Looking straight up or down leaves no horizontal heading to normalise, so the panel goes
  // towards -z, unrotated.
  if (len <= 1e-4f) {
    position[0] = head[0], position[1] = head[1], position[2] = head[2] - 2.0f;
    orientation[0] = 0, orientation[1] = 0, orientation[2] = 0, orientation[3] = 1;
    return true;
  }
  fx /= len, fz /= len;
  position[0] = head[0] + 2.0f * fx;
  position[1] = head[1];
  position[2] = head[2] + 2.0f * fz;
  // The turn about +y that takes -z to the heading.
  f32 yaw = atan2f(-fx, -fz);
  // A quaternion holds half the angle: a head turned 90 degrees left has heading (-1, 0), yaw 90
  // degrees, and so y and w of about 0.707.
  orientation[0] = 0, orientation[1] = sinf(yaw * 0.5f), orientation[2] = 0, orientation[3] = cosf(yaw * 0.5f);
  return true;
}

void splash_xr_quad(SplashState* state, void* xr) {
  const SplashXrOps* x = &g_splash_xr;
  const SplashGpuOps* g = &g_splash_gpu;
  if (!x->frame_open || !x->frame_open(x->user, xr)) return;
  // Placement is retried each open frame until a pose arrives, then kept, so the panel stays put
  // instead of following the head.
  if (!state->panel_placed && x->view_state) {
    SplashViewState view = {};
    x->view_state(x->user, xr, &view);
    if (splash_panel_place(&view, state->panel_position, state->panel_orientation)) state->panel_placed = 1;
  }
  if (state->quad_refused) return;
  if (!state->headset_quad) {
    i32 quad = x->quad_create ? x->quad_create(x->user, xr, SPLASH_PANEL_WIDTH, SPLASH_PANEL_HEIGHT) : -1;
    if (quad < 0) {
      // Remembering the refusal stops a new attempt, and a new log line, on each frame.
      state->quad_refused = 1;
      LOG_ERROR("engine", "splash: the XR runtime refused the splash panel's quad layer");
      return;
    }
    state->headset_quad = quad + 1;
  }
  u64 image = 0;
  u32 format = 0;
  if (!x->quad_acquire || !x->quad_acquire(x->user, xr, state->headset_quad - 1, &image, &format) || !image) return;
  // Built for the first acquired image's format and then reused without comparing later formats.
  if (!state->headset_pipeline && g->pipeline_make) state->headset_pipeline = g->pipeline_make(g->user, "splash", format);
  if (g->pass_begin_image) g->pass_begin_image(g->user, image);
  splash_draw(state, state->headset_pipeline, SPLASH_PANEL_WIDTH, SPLASH_PANEL_HEIGHT, SPLASH_PANEL_SCALE);
  if (g->pass_end) g->pass_end(g->user);
  // 1.2 by 0.9 has the same 4:3 shape as the 1024 x 768 panel, so the mark isn't stretched.
  if (x->quad_submit)
    x->quad_submit(x->user, xr, state->headset_quad - 1, state->panel_position, state->panel_orientation, 1.2f, 0.9f,
                   1000);
}

u32 splash_frame(SplashState* state, f32 dt, bool loads_in_flight, void* xr, u32 width, u32 height) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  if (!state->active) return 0;
  // Wall time: a slow frame counts for as long as it was on screen.
  dt = dt < 0 ? 0 : dt;
  if (state->phase == 0) {
    state->shown_time += dt;
    state->alpha = 1.0f;
    // Loads that finish after 1 s still wait for the minimum, while loads that hang stop mattering
    // at the maximum. The fade starts counting on the next frame.
    if (state->shown_time >= SPLASH_MIN_SHOW_S && (!loads_in_flight || state->shown_time >= SPLASH_MAX_SHOW_S)) {
      state->phase = 1;
      state->fade_time = 0;
    }
  } else if (state->phase == 1) {
    state->fade_time += dt;
    // The factor 2 is 1 / SPLASH_FADE_S, so alpha is 0.5 after 0.25 s; changing the constant means
    // changing the factor.
    if (state->fade_time >= SPLASH_FADE_S) state->phase = 2;
    else state->alpha = 1.0f - 2.0f * state->fade_time;
  }
  // Tested separately, not as another else, so the frame that completes the fade also cleans up
  // and returns 0 without drawing.
  if (state->phase == 2) {
    LOG_INFO("engine", "splash: done after % s", fmt_f64((f64)(state->shown_time + state->fade_time), 4));
    splash_end(state, xr);
    return 0;
  }

  const SplashGpuOps* g = &g_splash_gpu;
  if (!state->mark_texture && g->texture_make) {
    if (state->image) {
      const SplashImageBlobAsset* im = state->image;
      state->mark_texture = g->texture_make(g->user, "splash mark", im->width, im->height, im->mip_count,
                                            SPLASH_MARK_FORMAT, splash_pixels(im), im->pixels.size);
    } else {
      static const u8 zero = 0;
      state->mark_texture = g->texture_make(g->user, "splash mark (missing)", 1, 1, 1, SPLASH_MARK_FORMAT, &zero, 1);
    }
  }
  // A running session takes the frame over and the window isn't drawn, even when splash_xr_quad
  // returns early.
  if (xr && g_splash_xr.session_running && g_splash_xr.session_running(g_splash_xr.user, xr)) {
    splash_xr_quad(state, xr);
    return 1;
  }
  // With a zero-sized window the splash still goes on, as the timing above has already advanced.
  if (width == 0 || height == 0 || !g_splash_have_gpu) return 1;
  if (!state->window_pipeline && g->pipeline_make) state->window_pipeline = g->pipeline_make(g->user, "splash", 0);
  if (g->pass_begin_window) g->pass_begin_window(g->user);
  splash_draw(state, state->window_pipeline, width, height, SPLASH_WINDOW_SCALE);
  if (g->pass_end) g->pass_end(g->user);
  return 1;
}
