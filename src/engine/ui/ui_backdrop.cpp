// Backdrop filters: the frame's jobs (region, downsample, atlas place, pass split) and refusals.
#include "engine/ui/ui_backdrop.h"

#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Gives UI elements with a backdrop blur a blurred copy of the target behind them, planned on the
// CPU and then run on the GPU one split at a time. ui_backdrop_frame_reset clears the plan,
// ui_backdrop_collect adds jobs in draw order, and ui_backdrop_finish settles the atlas height
// that the paint words and the GPU targets rely on. ui_backdrop_render then copies a split's
// regions and bounces them between the atlas and the blur target in three passes. Plan and GPU
// handles share one UIBackdropState, while the job array hangs off the UISystem.
UIBackdropState* ui_backdrop_state(UISystem* ui) {
  if (!ui->backdrop) {
    ui->backdrop = (UIBackdropState*)arena_alloc(ui->arena, sizeof(UIBackdropState), 16, 1);
    ui->backdrop->atlas_width = UI_BACKDROP_ATLAS_WIDTH;
  }
  return ui->backdrop;
}

const UIBackdropJob* ui_backdrop_jobs(const UISystem* ui, u32* count) {
  *count = ui->backdrop ? ui->backdrop->job_count : 0;
  return (const UIBackdropJob*)ui->backdrop_jobs;
}

// Only the plan is cleared. The refusal mask, the atlas height and the GPU handles stay, so they
// carry over from frame to frame.
void ui_backdrop_frame_reset(UISystem* ui) {
  UIBackdropState* s = ui_backdrop_state(ui);
  s->job_count = s->split_count = s->next_split = s->split_start = 0;
  s->pack_x = s->pack_y = s->pack_row = s->rows_needed = 0;
}

void ui_backdrop_refuse(UISystem* ui, u32 bit, const char* text) {
  UIBackdropState* s = ui_backdrop_state(ui);
  // One bit can cover several texts: UI_BACKDROP_REFUSE_COPY serves both failed pipelines and
  // uncopyable targets, so whichever comes first silences the other.
  if (s->refused & bit) return;
  s->refused |= bit;
  LOG_WARN("ui", "ui: backdrop-filter: %", text);
}

// For sigma 10 the factor goes 1, 2 (5 left), 4 (2.5 left) and stops at 4. At the cap the
// remainder may stay above 3: sigma 192 gives 32 with 6 left.
u32 ui_backdrop_downsample(f32 sigma) {
  u32 n = 1;
  while (sigma > 3.0f && sigma / (f32)n > 3.0f && n < UI_BACKDROP_DOWNSAMPLE_MAX) n *= 2;
  return n;
}

f32 ui_backdrop_remaining_sigma(f32 sigma, u32 n) {
  f32 s = sigma / (f32)n;
  if (n <= 1) return s;
  f32 nn = (f32)n * (f32)n;
  return sqrtf(fmaxf(s * s - (nn - 1.0f) / (12.0f * nn) - 1.0f / 6.0f, 0.04f));
}

// The comparisons are strict, so rectangles that merely share an edge do not overlap and do not
// force a split.
static bool ui__open_overlap(const f32 a[4], const f32 b[4]) {
  return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

bool ui_backdrop_collect(UISystem* ui, const UIRenderCommand* cmd, u32 index, UIElementExt* ext, const f32 (*content)[4],
                         u32 content_count) {
  UIBackdropState* s = ui_backdrop_state(ui);
  f32 radius = ext->backdrop_blur;
  // Written as a negated test so that a NaN radius is turned away along with zero and negative
  // ones.
  if (!(radius > 0)) return false;
  if (s->world_space) {
    ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_WORLD_SPACE, "world-space UI surfaces are not supported; drawn without it");
    return false;
  }
  if (s->job_count >= UI_BACKDROP_JOBS_MAX) {
    ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_JOBS, "more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it");
    return false;
  }
  // The element's screen bounds, clipped to the target.
  UITransformParts p = ui_transform_decompose(cmd);
  const UIBox& b = cmd->box;
  f32 left = (b.x * p.scale_x + p.translate_x) * ui->scale, top = (b.y * p.scale_y + p.translate_y) * ui->scale;
  f32 right = left + b.width * p.scale_x * ui->scale, bottom = top + b.height * p.scale_y * ui->scale;
  f32 tw = ui->width * ui->scale, th = ui->height * ui->scale;
  left = fmaxf(left, 0), top = fmaxf(top, 0), right = fminf(right, tw), bottom = fminf(bottom, th);
  // The region is widened to whole pixels because the copy works on integer rectangles: 10.4 to
  // 50.2 becomes x0 = 10 and rw = 41.
  f32 x0 = floorf(left), y0 = floorf(top);
  f32 rw = ceilf(right) - x0, rh = ceilf(bottom) - y0;
  if (!(right > left) || !(bottom > top) || !(rw > 0) || !(rh > 0)) return false;
  // Sigma in target pixels: the transform's area scale when its corners are projected, else the
  // mean of its axis scales.
  f32 k = (p.scale_x + p.scale_y) * 0.5f;
  if (p.project_corners) {
    f32 a = p.axis[0] * p.scale_x, c = p.axis[1] * p.scale_x, bb = p.axis[2] * p.scale_y, d = p.axis[3] * p.scale_y;
    // The root of the determinant's magnitude is the length scale that preserves area, and it
    // ignores rotation and mirroring. Scales of 2 and 8 at right angles give 4.
    k = sqrtf(fabsf(a * d - c * bb));
  }
  f32 sigma = ui->scale * radius * k;
  u32 n = ui_backdrop_downsample(sigma);
  // Repeats only while the shrunken width plus its gap pixel exceeds the atlas. A 3840-pixel
  // region with n = 1 goes round once and fits as 1920 with n = 2. This can pass
  // UI_BACKDROP_DOWNSAMPLE_MAX, and the remaining sigma is computed from the final n.
  for (;;) {
    u32 dw = (u32)ceilf(rw / (f32)n), dh = (u32)ceilf(rh / (f32)n);
    if (dw + 1 > UI_BACKDROP_ATLAS_WIDTH) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_TOO_WIDE, "a region too wide for its blur is downsampled further than it needs");
      n *= 2;
      continue;
    }
    f32 region[4] = {x0, y0, rw, rh};
    // The first job always opens a split. Later ones share the current split unless content drawn
    // since it opened lies under their region, because that content would be absent from the
    // split's copy.
    bool split = s->split_count == 0;
    for (u32 i = s->split_start; !split && i < content_count; i++) split = ui__open_overlap(region, content[i]);
    if (split && s->split_count == UI_BACKDROP_LAYERS_MAX) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_LAYERS, "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it");
      return false;
    }
    // Shelf packing works on local copies, so a refused element leaves the cursor untouched and a
    // smaller one may still fit later. After a 100 by 50 job the cursor is at x = 101; a 2000-wide
    // job then needs 2102 columns and starts a new shelf at y = 51. The extra 1 leaves an empty
    // pixel between neighbours.
    u32 x = s->pack_x, y = s->pack_y, row = s->pack_row;
    if (x + dw + 1 > UI_BACKDROP_ATLAS_WIDTH) y = y + row + 1, x = 0, row = 0;
    if (y + dh + 1 > UI_BACKDROP_ATLAS_ROWS_MAX) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_ATLAS, "the atlas is full; an element draws without it");
      return false;
    }
    s->pack_x = x + dw + 1, s->pack_y = y, s->pack_row = row > dh ? row : dh;
    if (y + dh + 1 > s->rows_needed) s->rows_needed = y + dh + 1;
    // Recorded only after the atlas place is certain, so every split has at least one job. Moving
    // split_start to content_count puts everything drawn so far behind this split.
    if (split) {
      s->split_keys[s->split_count++] = index;
      s->split_start = content_count;
    }
    UIBackdropJob* j = &((UIBackdropJob*)ui->backdrop_jobs)[s->job_count];
    j->command = index;
    // Cannot wrap below zero, since the frame's first job has just opened split 0.
    j->split = s->split_count - 1;
    j->region_x = (u32)x0, j->region_y = (u32)y0, j->region_width = (u32)rw, j->region_height = (u32)rh;
    j->atlas_x = x, j->atlas_y = y, j->atlas_width = dw, j->atlas_height = dh;
    j->downsample = n;
    j->sigma = ui_backdrop_remaining_sigma(sigma, n);
    j->copied = 0;
    ext->backdrop_job = (i32)s->job_count++;
    return true;
  }
}

void ui_backdrop_finish(UISystem* ui) {
  UIBackdropState* s = ui_backdrop_state(ui);
  if (!s->job_count) return;
  // Heights are powers of two from 256 up, so small changes in demand seldom resize the targets:
  // 300 needed rows give 512.
  u32 rows = 256;
  while (rows < s->rows_needed && rows < UI_BACKDROP_ATLAS_ROWS_MAX) rows *= 2;
  s->atlas_width = UI_BACKDROP_ATLAS_WIDTH;
  if (rows > s->atlas_height) s->atlas_height = rows;
}

// Must run after ui_backdrop_finish, because the vertical words divide by the atlas height. Pixel
// p maps to (atlas_x + (p - region_x) / n) / w, split into scale and offset: with region_x 400, n
// 4 and atlas_x 101, pixel 400 lands on 101 / 2048. The clamp stops at the centres of the edge
// texels, so filtering cannot blend in a neighbouring job.
void ui_backdrop_paint_words(const UISystem* ui, const UIBackdropJob* j, f32 out[8]) {
  const UIBackdropState* s = ui->backdrop;
  f32 w = (f32)UI_BACKDROP_ATLAS_WIDTH, h = s && s->atlas_height ? (f32)s->atlas_height : 256.0f, n = (f32)j->downsample;
  f32 ax = (f32)j->atlas_x, ay = (f32)j->atlas_y;
  out[0] = 1.0f / (w * n);
  out[1] = 1.0f / (h * n);
  out[2] = (ax - (f32)j->region_x / n) / w;
  out[3] = (ay - (f32)j->region_y / n) / h;
  out[4] = (ax + 0.5f) / w;
  out[5] = (ay + 0.5f) / h;
  out[6] = (ax + (f32)j->atlas_width - 0.5f) / w;
  out[7] = (ay + (f32)j->atlas_height - 0.5f) / h;
}

// ---- GPU: one split ------------------------------------------------------------------------------

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_transient.h"
#include "engine/ui/ui_buffers.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_paint.h"

static const u32 UI_BACKDROP_VS[] = {
#include "ui_layer.vert.inc"
};
static const u32 UI_BACKDROP_DOWN_FS[] = {
#include "ui_backdrop_down.frag.inc"
};
static const u32 UI_BACKDROP_BLUR_FS[] = {
#include "ui_backdrop_blur.frag.inc"
};

static u64 ui__backdrop_pipeline(const char* name, const u32* fs, u32 fs_bytes, const char* block) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.name = name;
  d.debug_label = name;
  d.vs_code = UI_BACKDROP_VS;
  d.vs_code_len = (u32)sizeof(UI_BACKDROP_VS);
  d.fs_code = fs;
  d.fs_code_len = fs_bytes;
  d.uniform_block_count = 2;
  // Both 32-byte sizes must match the two uploads in ui__backdrop_pass.
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui_name_hash("_UILayer")};
  d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 1, 0, ui_name_hash(block)};
  d.texture_binding_count = 1;
  d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.texture_bindings[0].texture_binding = 0;
  d.texture_bindings[0].array_size = 1;
  d.texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d.sampler_binding_count = 1;
  d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d.sampler_bindings[0].binding = 0;
  d.primitive = GPU_PRIMITIVE_TRIANGLES;
  d.cull_mode = GPU_CULL_NONE;
  GpuPipelineDesc t;
  memset(&t, 0, sizeof(t));
  t.color_attachment_count = 1;
  // Has to agree with the colour format that ui__backdrop_target gives the atlas and blur targets.
  t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  t.no_depth = 1;
  t.sample_count = 1;
  ui_pipeline_set_targets(&d, &t);
  return gpu_make_pipeline(&d);
}

u64 ui_backdrop_atlas_texture(const UISystem* ui) {
  const UIBackdropState* s = ui->backdrop;
  return s && s->atlas ? gpu_get_render_target_color(s->atlas, 0) : 0;
}

// Copy textures made for an earlier target wait 3 frames before they are freed.
static void ui__backdrop_retire(UIBackdropState* s, u64 texture, bool all) {
  // A zero texture only sweeps the slots. One retired in frame 10 is freed by the first sweep from
  // frame 13 on, or at once when `all` is set.
  u64 now = gpu_get_frame_index();
  for (u32 i = 0; i < 4; i++)
    if (s->retired[i] && (all || now >= s->retired_frame[i] + 3)) gpu_destroy_texture(s->retired[i]), s->retired[i] = 0;
  if (!texture) return;
  for (u32 i = 0; i < 4; i++)
    if (!s->retired[i]) {
      s->retired[i] = texture, s->retired_frame[i] = now;
      return;
    }
  gpu_destroy_texture(texture);
}

// Uploaded as two 32-byte halves, so the fields before b1 must add up to exactly eight floats.
struct UIBackdropBlocks {
  f32 size[2], zero[2], rect[4];  // block 0: the atlas and the job's atlas rectangle
  f32 b1[8];                      // block 1: the pass's own words
};

// One pass over the split's copied jobs: 0 the downsample from the copy into the atlas, 1 the
// horizontal blur from the atlas into the blur target, 2 the vertical blur back into the atlas.
static void ui__backdrop_pass(UISystem* ui, u32 split, u32 kind) {
  UIBackdropState* s = ui->backdrop;
  const UIBackdropJob* jobs = (const UIBackdropJob*)ui->backdrop_jobs;
  GpuPassDesc pass = {};
  pass.render_target = kind == 1 ? s->blur : s->atlas;
  // Earlier splits' finished rectangles live in the same atlas, so its contents are loaded rather
  // than cleared.
  pass.load_color = 1;
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(kind == 0 ? s->down_pipeline : s->blur_pipeline);
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = kind == 0 ? s->copy : gpu_get_render_target_color(kind == 1 ? s->atlas : s->blur, 0);
  bool bound = gpu_apply_bindings(&b);
  for (u32 i = 0; i < s->job_count && bound; i++) {
    const UIBackdropJob* j = &jobs[i];
    // Both blur passes skip a job with no sigma left, so its downsampled image simply stays in the
    // atlas.
    if (j->split != split || !j->copied || (kind && !(j->sigma > 0))) continue;
    UIBackdropBlocks u = {};
    u.size[0] = (f32)UI_BACKDROP_ATLAS_WIDTH, u.size[1] = (f32)s->atlas_height;
    u.rect[0] = (f32)j->atlas_x, u.rect[1] = (f32)j->atlas_y, u.rect[2] = (f32)j->atlas_width, u.rect[3] = (f32)j->atlas_height;
    if (kind == 0) {
      u.b1[0] = (f32)j->region_x, u.b1[1] = (f32)j->region_y, u.b1[2] = (f32)j->region_width, u.b1[3] = (f32)j->region_height;
      u.b1[4] = (f32)j->atlas_x, u.b1[5] = (f32)j->atlas_y, u.b1[6] = (f32)j->downsample;
    } else {
      u.b1[0] = (f32)j->atlas_x, u.b1[1] = (f32)j->atlas_y;
      // The last texel is inclusive, hence the minus 1: atlas_x 101 with width 100 ends at 200.
      u.b1[2] = (f32)(j->atlas_x + j->atlas_width - 1), u.b1[3] = (f32)(j->atlas_y + j->atlas_height - 1);
      u.b1[4] = kind == 1 ? 1.0f : 0.0f, u.b1[5] = kind == 1 ? 0.0f : 1.0f;
      u.b1[6] = j->sigma;
      // Three sigmas on each side hold nearly all of a Gaussian's weight. Sigma 2.45 gives 8 taps,
      // and the cap of 32 takes hold above a sigma of about 10.7.
      f32 taps = ceilf(3.0f * j->sigma);
      u.b1[7] = taps < 32.0f ? taps : 32.0f;
    }
    gpu_set_scissor((i32)j->atlas_x, (i32)j->atlas_y, (i32)j->atlas_width, (i32)j->atlas_height);
    gpu_apply_uniform_data(0, &u, 32);
    gpu_apply_uniform_data(1, u.b1, 32);
    gpu_draw(6, 1);
  }
  gpu_end_pass();
  // The target just written is the next pass's input, or the UI's own after the last pass, so it
  // is moved to read access here.
  gpu_texture_barrier(gpu_get_render_target_color(kind == 1 ? s->blur : s->atlas, 0), GPU_ACCESS_READ);
}

static GpuRenderTarget ui__backdrop_target(const char* name, u32 height) {
  GpuRenderTargetDesc rd = {};
  rd.name = name;
  rd.width = UI_BACKDROP_ATLAS_WIDTH;
  rd.height = height;
  rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  return gpu_make_render_target(&rd);
}

static UIElementExt* ui__backdrop_ext(const UISystem* ui, u32 command) {
  if (command >= (u32)ui->commands.length) return nullptr;
  UIElementExt* ext = (UIElementExt*)ui->commands.items[command].user_data;
  // user_data is accepted as an extension only when its tag matches; other commands yield null and
  // are skipped by the caller.
  return ext && ext->tag == UI_ELEMENT_EXT_TAG ? ext : nullptr;
}

bool ui_backdrop_render(UISystem* ui, u32 split) {
  UIBackdropState* s = ui->backdrop;
  if (!s || split >= s->split_count || !gpu_created()) return false;
  RendererState* r = (RendererState*)ui->renderer;
  if (!ui->in_overlay || !r) {
    ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_NOT_OVERLAY,
                       "ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
                       "ui_system_attach_to_renderer); drawn without it");
    return false;
  }
  if (!s->down_pipeline)
    s->down_pipeline = ui__backdrop_pipeline("ui_backdrop_down", UI_BACKDROP_DOWN_FS, sizeof(UI_BACKDROP_DOWN_FS), "_UIBackdropDown");
  if (!s->blur_pipeline)
    s->blur_pipeline = ui__backdrop_pipeline("ui_backdrop_blur", UI_BACKDROP_BLUR_FS, sizeof(UI_BACKDROP_BLUR_FS), "_UIBackdropBlur");
  u32 down = gpu_pipeline_status(s->down_pipeline), blur = gpu_pipeline_status(s->blur_pipeline);
  // Status 0 returns quietly, so a later call asks again; any status other than 0 and 1 is
  // reported as a failure. This comes before the suspend, so there is no pass to resume yet.
  if (down != 1 || blur != 1) {
    if ((down != 0 && down != 1) || (blur != 0 && blur != 1) || !s->down_pipeline || !s->blur_pipeline)
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_COPY, "its pipelines failed to compile; drawn without it");
    return false;
  }
  GpuRenderTarget target = 0;
  // From here on the overlay pass is suspended, so each way out must call renderer_overlay_resume.
  if (!renderer_overlay_suspend(r, &target)) return false;
  GpuRenderTargetInfo info = {};
  gpu_get_render_target_info(&info, target);
  bool window = target == gpu_get_default_render_target();
  if (window && !ui->backdrop_filters) {
    ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_SWAPCHAIN, "on the swapchain it needs UIInitDesc.backdrop_filters (the swapchain draws without it)");
    renderer_overlay_resume(r);
    return false;
  }
  if (info.sample_count > 1) {
    ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_COPY, "the target cannot be copied (multisampled or headless); drawn without it");
    renderer_overlay_resume(r);
    return false;
  }
  GpuExtent e = gpu_get_render_target_extent(target, 0);
  u32 tw = (u32)e.width, th = (u32)e.height;
  ui__backdrop_retire(s, 0, false);
  // The window's output is copied as the GPU layer's back buffer (source 0).
  GpuRenderTarget source = window ? 0 : target;
  if (s->copy_target != target || s->copy_width != tw || s->copy_height != th) {
    // Made once per target and size; a target that cannot give a copy texture is not asked again.
    if (s->copy) ui__backdrop_retire(s, s->copy, false);
    s->copy = gpu_make_target_copy_texture(source, tw, th);
    s->copy_target = target, s->copy_width = tw, s->copy_height = th;
  }
  UIBackdropJob* jobs = (UIBackdropJob*)ui->backdrop_jobs;
  u32 copied = 0;
  for (u32 i = 0; i < s->job_count; i++) {
    UIBackdropJob* j = &jobs[i];
    if (j->split != split) continue;
    j->copied = 0;
    // Jobs were clipped to the UI's own scaled size, which may differ from the real target's, so
    // each region is checked again before the copy.
    if (!s->copy || j->region_x + j->region_width > tw || j->region_y + j->region_height > th) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_COPY, "the target cannot be copied (multisampled or headless); drawn without it");
      continue;
    }
    gpu_copy_region(s->copy, source, j->region_x, j->region_y, j->region_width, j->region_height);
    j->copied = 1;
    copied++;
  }
  if (copied) {
    if (!s->atlas) {
      s->atlas = ui__backdrop_target("ui: backdrop atlas", s->atlas_height);
      s->blur = ui__backdrop_target("ui: backdrop blur", s->atlas_height);
    } else if ((u32)gpu_get_render_target_extent(s->atlas, 0).height < s->atlas_height) {
      gpu_resize_render_target(s->atlas, UI_BACKDROP_ATLAS_WIDTH, s->atlas_height);
      gpu_resize_render_target(s->blur, UI_BACKDROP_ATLAS_WIDTH, s->atlas_height);
    }
    gpu_texture_barrier(s->copy, GPU_ACCESS_READ);
    ui__backdrop_pass(ui, split, 0);
    ui__backdrop_pass(ui, split, 1);
    ui__backdrop_pass(ui, split, 2);
    // The captured jobs' backdrop records say so; the paint list goes up again for the draws after.
    bool changed = false;
    // Marks the records only once the passes have filled the atlas, and before the pass resumes,
    // so the draws that follow see the flag. Jobs that were not copied keep theirs unset.
    for (u32 i = 0; i < s->job_count; i++) {
      if (jobs[i].split != split || !jobs[i].copied) continue;
      UIElementExt* ext = ui__backdrop_ext(ui, jobs[i].command);
      if (!ext || ext->paint_index < 0 || (u32)ext->paint_index >= ui->paint_count) continue;
      ui->paint_list[ext->paint_index].w[26] = 1;
      changed = true;
    }
    const UIGpuBuffer* paints = ui_gpu_buffer(ui, UI_BUFFER_PAINT);
    if (changed && ui->paints_on && paints->handle)
      gpu_append_buffer(paints->handle, ui->paint_list, ui->paint_count * (u32)sizeof(UIPaintRecord));
  }
  renderer_overlay_resume(r);
  s->renders++;
  return copied > 0;
}

// Needs the GPU layer still alive. Handles are zeroed as they go, so a second call destroys
// nothing twice, and retired copies are freed without their wait.
void ui_backdrop_release(UISystem* ui) {
  UIBackdropState* s = ui->backdrop;
  if (!s || !gpu_created()) return;
  if (s->down_pipeline) gpu_destroy_pipeline(s->down_pipeline);
  if (s->blur_pipeline) gpu_destroy_pipeline(s->blur_pipeline);
  s->down_pipeline = s->blur_pipeline = 0;
  if (s->atlas) gpu_destroy_render_target(s->atlas);
  if (s->blur) gpu_destroy_render_target(s->blur);
  s->atlas = s->blur = 0;
  ui__backdrop_retire(s, 0, true);
  if (s->copy) gpu_destroy_texture(s->copy);
  s->copy = 0;
}
