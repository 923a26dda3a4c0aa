// Backdrop filters: the frame's jobs (region, downsample, atlas place, pass split) and refusals.
#include "engine/ui/ui_backdrop.h"

#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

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

void ui_backdrop_frame_reset(UISystem* ui) {
  UIBackdropState* s = ui_backdrop_state(ui);
  s->job_count = s->split_count = s->next_split = s->split_start = 0;
  s->pack_x = s->pack_y = s->pack_row = s->rows_needed = 0;
}

void ui_backdrop_refuse(UISystem* ui, u32 bit, const char* text) {
  UIBackdropState* s = ui_backdrop_state(ui);
  if (s->refused & bit) return;
  s->refused |= bit;
  LOG_WARN("ui", "ui: backdrop-filter: %", text);
}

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

static bool ui__open_overlap(const f32 a[4], const f32 b[4]) {
  return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

bool ui_backdrop_collect(UISystem* ui, const UIRenderCommand* cmd, u32 index, UIElementExt* ext, const f32 (*content)[4],
                         u32 content_count) {
  UIBackdropState* s = ui_backdrop_state(ui);
  f32 radius = ext->backdrop_blur;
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
  f32 x0 = floorf(left), y0 = floorf(top);
  f32 rw = ceilf(right) - x0, rh = ceilf(bottom) - y0;
  if (!(right > left) || !(bottom > top) || !(rw > 0) || !(rh > 0)) return false;
  // Sigma in target pixels: the transform's area scale when its corners are projected, else the
  // mean of its axis scales.
  f32 k = (p.scale_x + p.scale_y) * 0.5f;
  if (p.project_corners) {
    f32 a = p.axis[0] * p.scale_x, c = p.axis[1] * p.scale_x, bb = p.axis[2] * p.scale_y, d = p.axis[3] * p.scale_y;
    k = sqrtf(fabsf(a * d - c * bb));
  }
  f32 sigma = ui->scale * radius * k;
  u32 n = ui_backdrop_downsample(sigma);
  for (;;) {
    u32 dw = (u32)ceilf(rw / (f32)n), dh = (u32)ceilf(rh / (f32)n);
    if (dw + 1 > UI_BACKDROP_ATLAS_WIDTH) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_TOO_WIDE, "a region too wide for its blur is downsampled further than it needs");
      n *= 2;
      continue;
    }
    f32 region[4] = {x0, y0, rw, rh};
    bool split = s->split_count == 0;
    for (u32 i = s->split_start; !split && i < content_count; i++) split = ui__open_overlap(region, content[i]);
    if (split && s->split_count == UI_BACKDROP_LAYERS_MAX) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_LAYERS, "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it");
      return false;
    }
    u32 x = s->pack_x, y = s->pack_y, row = s->pack_row;
    if (x + dw + 1 > UI_BACKDROP_ATLAS_WIDTH) y = y + row + 1, x = 0, row = 0;
    if (y + dh + 1 > UI_BACKDROP_ATLAS_ROWS_MAX) {
      ui_backdrop_refuse(ui, UI_BACKDROP_REFUSE_ATLAS, "the atlas is full; an element draws without it");
      return false;
    }
    s->pack_x = x + dw + 1, s->pack_y = y, s->pack_row = row > dh ? row : dh;
    if (y + dh + 1 > s->rows_needed) s->rows_needed = y + dh + 1;
    if (split) {
      s->split_keys[s->split_count++] = index;
      s->split_start = content_count;
    }
    UIBackdropJob* j = &((UIBackdropJob*)ui->backdrop_jobs)[s->job_count];
    j->command = index;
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
  u32 rows = 256;
  while (rows < s->rows_needed && rows < UI_BACKDROP_ATLAS_ROWS_MAX) rows *= 2;
  s->atlas_width = UI_BACKDROP_ATLAS_WIDTH;
  if (rows > s->atlas_height) s->atlas_height = rows;
}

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
