// The frame's paint records: gradient records with their continuations, background layers placed
// in the element's inset box, border, outline and text gradients; the upload to the GPU paint
// buffer and the quad words that point at the records.
#include "engine/ui/ui_paint.h"

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_icon.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// ---- The list ----------------------------------------------------------------------------------

static void ui__paint_reset(UISystem* ui) {
  // Drops all records of the last frame at once, so record pointers and indices from before this
  // call are dead.
  arena_reset(ui->paint_arena);
  ui->paint_list = (UIPaintRecord*)arena_alloc(ui->paint_arena, UI_PAINT_LIST_INITIAL * sizeof(UIPaintRecord), 16, 0);
  // If the allocation fails, capacity 0 makes the first push try to allocate again.
  ui->paint_capacity = ui->paint_list ? UI_PAINT_LIST_INITIAL : 0;
  ui->paint_count = 0;
}

// Returns the record's index. Callers keep indices rather than pointers, because growing moves the
// list to a new block.
u32 ui_paint_push(UISystem* ui, const UIPaintRecord* record) {
  if (ui->paint_count == ui->paint_capacity) {
    u32 cap = ui->paint_capacity ? ui->paint_capacity * 2 : UI_PAINT_LIST_INITIAL;
    UIPaintRecord* grown = (UIPaintRecord*)arena_alloc(ui->paint_arena, (u64)cap * sizeof(UIPaintRecord), 16, 0);
    QX_ASSERTF(grown, "ui: paint records arena exhausted");
    // The old block is not freed on its own; it stays in the arena until the next reset.
    if (ui->paint_count) memcpy(grown, ui->paint_list, (u64)ui->paint_count * sizeof(UIPaintRecord));
    ui->paint_list = grown;
    ui->paint_capacity = cap;
  }
  ui->paint_list[ui->paint_count] = *record;
  return ui->paint_count++;
}

const UIPaintRecord* ui_paint_records(const UISystem* ui, u32* count) {
  *count = ui->paint_count;
  // The pointer holds only until a push grows the list or the next frame resets it.
  return ui->paint_list;
}

// ---- Gradient records ----------------------------------------------------------------------------

static u32 ui__stops_used(UISystem* ui, const UIGradientDesc* g) {
  return g->stop_count ? ui_gradient_stop_count(ui, g) : 0;
}

// Stop i's position (never below the previous one's) and premultiplied colour.
static f32 ui__stop(const UIGradientDesc* g, u32 i, f32 x_scale, f32 length, f32 previous, f32 color[4]) {
  // A position is a length in layout units turned into pixels plus a fraction of the gradient
  // line: offset 10 at scale 2 with position 0.25 on a 200 pixel line gives 20 + 50 = 70.
  f32 pos = x_scale * g->offsets[i] + length * g->stops[i].position;
  // Written as a negated comparison so that a NaN position also falls back to the previous stop's.
  if (i > 0 && !(pos >= previous)) pos = previous;
  const UIColor& c = g->stops[i].color;
  // Alpha is held to 0..255, and NaN becomes 0.
  f32 a = c.a > 0 ? (c.a < 255 ? c.a : 255.0f) : 0.0f;
  // Colour and alpha both run to 255, so one factor scales and premultiplies: red 200 at alpha 128
  // gives 200 * 128 / 65025, about 0.39.
  const f32 k = 1.0f / (255.0f * 255.0f);
  color[0] = c.r * a * k, color[1] = c.g * a * k, color[2] = c.b * a * k, color[3] = a / 255.0f;
  return pos;
}

static void ui__put_stop(UIPaintRecord* r, u32 slot, f32 pos, const f32 color[4]) {
  // A record holds four colours in words 0 to 15 and their positions in words 16 to 19, in base
  // and continuation records alike.
  memcpy(&r->w[slot * 4], color, 16);
  r->w[16 + slot] = pos;
}

// Fills a base record without adding it to the list, so callers can set the layer words first.
// Word 28, the link to further stops, stays 0 until ui_push_gradient_stops sets it.
void ui_gradient_paint_record(UIPaintRecord* out, UISystem* ui, const UIGradientDesc* g, f32 x_scale, f32 hw, f32 hh) {
  memset(out, 0, sizeof(*out));
  u32 n = ui__stops_used(ui, g);
  f32 length = ui_gradient_geometry(g, hw, hh, &out->w[20]);
  f32 pos = 0, color[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < n; i++) {
    // All stops are walked although only four are stored, because word 27 needs the position of
    // the very last one.
    pos = ui__stop(g, i, x_scale, length, pos, color);
    if (i < 4) ui__put_stop(out, i, pos, color);
  }
  // Free slots repeat the last of the first four stops.
  for (u32 i = n; i < 4 && n > 0; i++) {
    // With two stops, slots 2 and 3 both become copies of slot 1. Without stops the slots stay
    // zero.
    memcpy(&out->w[i * 4], &out->w[(n - 1) * 4], 16);
    out->w[16 + i] = out->w[16 + n - 1];
  }
  out->w[24] = (f32)g->kind;
  out->w[26] = (f32)n;
  out->w[27] = pos;
  out->w[30] = g->repeat ? 1.0f : 0.0f;
}

// Call this after the base record is in the list, with the same scale and half sizes, or the later
// stops will not line up with the first four.
void ui_push_gradient_stops(UISystem* ui, const UIGradientDesc* g, f32 x_scale, f32 hw, f32 hh, u32 base) {
  u32 n = ui__stops_used(ui, g);
  // Up to four stops fit in the base record.
  if (n < 5) return;
  f32 terms[4];
  f32 length = ui_gradient_geometry(g, hw, hh, terms);
  u32 first = ui->paint_count;
  UIPaintRecord rec;
  memset(&rec, 0, sizeof(rec));
  f32 pos = 0, color[4];
  u32 slot = 0;
  for (u32 i = 0; i < n; i++) {
    pos = ui__stop(g, i, x_scale, length, pos, color);
    // The first four are computed again but not stored, since each position is the lower bound of
    // the next.
    if (i < 4) continue;
    ui__put_stop(&rec, slot++, pos, color);
    // A record is pushed when full or at the last stop, its spare slots repeating that stop. Six
    // stops make one record (4, 5, 5, 5); nine make two.
    if (slot == 4 || i == n - 1) {
      for (u32 s = slot; s < 4; s++) ui__put_stop(&rec, s, pos, color);
      ui_paint_push(ui, &rec);
      memset(&rec, 0, sizeof(rec));
      slot = 0;
    }
  }
  // The link is a distance, not an index, so it still holds when the whole list lands at another
  // place in the GPU buffer. The base is reached through the list because the pushes may have
  // moved it.
  ui->paint_list[base].w[28] = (f32)(first - base);
}

u32 ui_push_gradient_paint(UISystem* ui, const UIGradientDesc* g, f32 x_scale, f32 hw, f32 hh) {
  UIPaintRecord rec;
  ui_gradient_paint_record(&rec, ui, g, x_scale, hw, hh);
  u32 base = ui_paint_push(ui, &rec);
  ui_push_gradient_stops(ui, g, x_scale, hw, hh, base);
  // Here the continuations follow the base directly, so a link is always 1 when there is one.
  return base;
}

// ---- Elements ------------------------------------------------------------------------------------

static bool ui__has_stops(const UIGradientDesc* g) { return g && g->stop_count > 0; }

// Bit 0 tiles along x and bit 1 along y; unknown values do not tile.
static u32 ui__tile_mask(u32 repeat) {
  switch (repeat) {
    case UI_LAYER_REPEAT: return 3;
    case UI_LAYER_REPEAT_X: return 1;
    case UI_LAYER_REPEAT_Y: return 2;
    default: return 0;
  }
}

// Background layers: base records in order (contiguous, the quad addresses them as a run), then
// each layer's continuations.
static u32 ui__layer_paints(UISystem* ui, const UIRenderCommand* cmd, const UITransformParts* p, const UIElementExt* ext, f32 g) {
  f32 ex = p->scale_x * ui->scale, ey = p->scale_y * ui->scale;
  const f32* in = ext->layer_insets;
  // The insets are left, right, top, bottom. Insets larger than the box give an empty area instead
  // of a negative one.
  f32 W = fmaxf((cmd->box.width - in[0] - in[1]) * ex, 0.0f), H = fmaxf((cmd->box.height - in[2] - in[3]) * ey, 0.0f);
  u32 bases[UI_LAYERED_EFFECTS_MAX], appended = 0;
  f32 halves[UI_LAYERED_EFFECTS_MAX][2];
  for (u32 i = 0; i < ext->layered.count && i < UI_LAYERED_EFFECTS_MAX; i++) {
    const UILayeredEffect* l = &ext->layered.entries[i];
    // Layers without stops take no record, so the returned count can be lower than the declared
    // one. The second loop must skip by the same test to keep k in step with bases.
    if (!ui__has_stops(l->paint)) continue;
    // A width or height of zero or less fills the inset area on that axis.
    f32 w = l->width > 0 ? l->width * ex : W, h = l->height > 0 ? l->height * ey : H;
    UIPaintRecord rec;
    // The tiny minimum keeps the gradient geometry from getting a zero size.
    f32 hw = fmaxf(w, 0.0001f) * 0.5f, hh = fmaxf(h, 0.0001f) * 0.5f;
    ui_gradient_paint_record(&rec, ui, l->paint, g, hw, hh);
    rec.w[31] = (f32)ui__tile_mask(l->repeat);
    // The tile's corner is measured from the element's own corner. With W 200, w 40, anchor 0.5,
    // left inset 2, offset 6 and scale 2 this is 80 + 16 = 96 pixels.
    rec.w[32] = (W - w) * l->anchor_x + (in[0] + l->offset_x) * ex;
    rec.w[33] = (H - h) * l->anchor_y + (in[2] + l->offset_y) * ey;
    rec.w[34] = w, rec.w[35] = h;
    halves[appended][0] = hw, halves[appended][1] = hh;
    bases[appended] = ui_paint_push(ui, &rec);
    appended++;
  }
  u32 k = 0;
  for (u32 i = 0; i < ext->layered.count && i < UI_LAYERED_EFFECTS_MAX && k < appended; i++) {
    const UILayeredEffect* l = &ext->layered.entries[i];
    if (!ui__has_stops(l->paint)) continue;
    // Continuations wait until all bases are pushed; pushed earlier, they would break the run the
    // quad addresses.
    ui_push_gradient_stops(ui, l->paint, g, halves[k][0], halves[k][1], bases[k]);
    k++;
  }
  return appended;
}

void ui_element_paints(UISystem* ui, const UIRenderCommand* cmd, u32 index, UIElementExt* ext) {
  if (ext->stroke_blob) {
    ui_stroke_icon_paints(ui, cmd, index, ext);
    return;
  }
  // Taken before any push, so it names the first record of the element: the backdrop's if there is
  // one, with the gradient or layers right after it.
  ext->paint_index = (i32)ui->paint_count;
  u32 flags = 0, count = 0;
  if (ext->backdrop_job >= 0) {
    UIPaintRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.w[24] = (f32)UI_PAINT_RECORD_BACKDROP;
    // Only the kind and factor are known now; ui_prepare_paints_known fills in the atlas mapping
    // after all jobs are placed.
    rec.w[25] = ext->backdrop_factor;
    ui_paint_push(ui, &rec);
    flags = UI_PAINT_FLAG_BACKDROP;
  }
  UITransformParts p = ui_transform_decompose(cmd);
  // Stop lengths run along one slanted line, so they use the mean of both scales: 1 and 2 at UI
  // scale 1.5 give 2.25.
  f32 g = (p.scale_x + p.scale_y) * 0.5f * ui->scale;
  if (ui__has_stops(ext->background_paint)) {
    f32 hw = cmd->box.width * p.scale_x * ui->scale * 0.5f, hh = cmd->box.height * p.scale_y * ui->scale * 0.5f;
    ui_push_gradient_paint(ui, ext->background_paint, g, hw, hh);
    // A gradient takes precedence over layers, and count stays 0 because it only counts layers.
    flags += UI_PAINT_FLAG_GRADIENT;
  } else if (ext->layered.count) {
    count = ui__layer_paints(ui, cmd, &p, ext, g);
    if (count) flags += UI_PAINT_FLAG_LAYERS;
  }
  // Also marks the element as done, so a later rectangle command with the same data pushes
  // nothing.
  ext->paint_command = (i32)index;
  ext->paint_count = count;
  ext->paint_flags = flags;
}

// A border command's border and outline gradients.
static void ui__border_paints(UISystem* ui, const UIRenderCommand* cmd, u32 index, UIElementExt* ext) {
  // Set even if no record follows, so the element's border is handled once per frame.
  ext->border_paint_command = (i32)index;
  UITransformParts p = ui_transform_decompose(cmd);
  f32 g = (p.scale_x + p.scale_y) * 0.5f * ui->scale;
  f32 w = cmd->box.width * p.scale_x, h = cmd->box.height * p.scale_y;
  if (ui__has_stops(ext->border_paint))
    ext->border_paint_index = (i32)ui_push_gradient_paint(ui, ext->border_paint, g, w * ui->scale * 0.5f, h * ui->scale * 0.5f);
  if (ext->outline_width > 0 && ui__has_stops(ext->outline_paint)) {
    // The outline gradient spans the outline's outer edge, on both sides of the box. Width 4 and
    // offset 2 reach 6, so a 120 x 80 box gives 132 x 92.
    f32 reach = ext->outline_width + ext->outline_offset;
    // A strongly negative offset could shrink the size below zero; the minimum stops that.
    f32 ow = fmaxf(reach * 2 * p.scale_x + w, 0.0001f), oh = fmaxf(reach * 2 * p.scale_y + h, 0.0001f);
    ext->outline_paint_index = (i32)ui_push_gradient_paint(ui, ext->outline_paint, g, ow * ui->scale * 0.5f, oh * ui->scale * 0.5f);
  }
}

static UIElementExt* ui__ext(const UIRenderCommand* cmd) {
  UIElementExt* ext = (UIElementExt*)cmd->user_data;
  // The user data of a command can be of another type, so the tag is checked before it is used as
  // element data.
  return ext && ext->tag == UI_ELEMENT_EXT_TAG ? ext : nullptr;
}

// A command's box in target pixels (x, y, width, height) with the element's scale and translation.
static void ui__target_box(const UISystem* ui, const UIRenderCommand* cmd, f32 out[4]) {
  UITransformParts p = ui_transform_decompose(cmd);
  const UIBox& b = cmd->box;
  out[0] = (b.x * p.scale_x + p.translate_x) * ui->scale, out[1] = (b.y * p.scale_y + p.translate_y) * ui->scale;
  out[2] = b.width * p.scale_x * ui->scale, out[3] = b.height * p.scale_y * ui->scale;
}

static void ui__intersect(const f32 a[4], const f32 b[4], f32 out[4]) {
  f32 x0 = fmaxf(a[0], b[0]), y0 = fmaxf(a[1], b[1]);
  f32 x1 = fminf(a[0] + a[2], b[0] + b[2]), y1 = fminf(a[1] + a[3], b[1] + b[3]);
  // Boxes that do not meet give zero width or height, never a negative size.
  out[0] = x0, out[1] = y0, out[2] = fmaxf(x1 - x0, 0.0f), out[3] = fmaxf(y1 - y0, 0.0f);
}

void ui_prepare_paints(UISystem* ui) { ui_prepare_paints_known(ui, true); }

void ui_prepare_paints_known(UISystem* ui, bool any_user_data) {
  // The resets come before the early return, so a frame without commands or user data does not
  // draw with old records.
  ui__paint_reset(ui);
  ui->paints_on = 0;
  ui_backdrop_frame_reset(ui);
  if (ui->commands.length <= 0 || !any_user_data) return;
  // What each command leaves visible (target pixels), for the backdrop jobs after it; kept only
  // when an element of the frame has a backdrop filter.
  bool backdrops = false;
  for (i32 j = 0; j < ui->commands.length && !backdrops; j++) {
    const UIElementExt* e = ui__ext(&ui->commands.items[j]);
    backdrops = e && e->backdrop_enabled;
  }
  // Each command adds at most one box of four floats (16 bytes), so the command count bounds the
  // array.
  f32(*visible)[4] = backdrops ? (f32(*)[4])ui_frame_alloc((u64)(ui->commands.length + 1) * 16) : nullptr;
  u32 visible_count = 0;
  // The bottom clip is the whole UI in target pixels; scissor commands stack their intersections
  // on top.
  f32 stack[32][4] = {{0, 0, ui->width * ui->scale, ui->height * ui->scale}};
  u32 depth = 1;
  for (i32 j = 0; j < ui->commands.length; j++) {
    const UIRenderCommand* cmd = &ui->commands.items[j];
    i32 type = cmd->command_type;
    if (type == UI_RENDER_COMMAND_RECTANGLE || type == UI_RENDER_COMMAND_BORDER || type == UI_RENDER_COMMAND_IMAGE ||
        type == UI_RENDER_COMMAND_SCISSOR_START) {
      UIElementExt* e = ui__ext(cmd);
      // An element can own several commands, and the flag lets only the first collect. This runs
      // before the command's own box is added, so the job sees just what lies beneath it.
      if (e && e->backdrop_enabled && !e->backdrop_collected && visible) {
        e->backdrop_collected = 1;
        ui_backdrop_collect(ui, cmd, (u32)j, e, visible, visible_count);
      }
    }
    if (visible && type >= UI_RENDER_COMMAND_RECTANGLE && type <= UI_RENDER_COMMAND_SCISSOR_END) {
      f32 box[4];
      ui__target_box(ui, cmd, box);
      if (type == UI_RENDER_COMMAND_SCISSOR_START) {
        const UIElementExt* e = ui__ext(cmd);
        // A scissor start normally draws nothing, but one whose element has shadows counts as
        // visible content, clipped by the outer scissor.
        if (e && e->shadow_count) ui__intersect(box, stack[depth - 1], visible[visible_count++]);
        if (depth < 32) ui__intersect(box, stack[depth - 1], stack[depth]), depth++;
      } else if (type == UI_RENDER_COMMAND_SCISSOR_END) {
        // The full-target entry at the bottom is never popped.
        if (depth > 1) depth--;
      } else {
        ui__intersect(box, stack[depth - 1], visible[visible_count++]);
      }
    }
    if (type == UI_RENDER_COMMAND_TEXT) {
      TtTextFx* fx = (TtTextFx*)cmd->user_data;
      // Commands sharing one text effect share its record: after the first has set paint, the
      // others skip.
      if (!fx || fx->tag != UI_TEXT_FX_TAG || !ui__has_stops(fx->gradient) || fx->paint != -1) continue;
      UITransformParts p = ui_transform_decompose(cmd);
      const UIBox& box = cmd->data.text.element_box;
      f32 ex = p.scale_x * ui->scale;
      fx->paint = (i32)ui_push_gradient_paint(ui, fx->gradient, ex, box.width * ex * 0.5f, box.height * p.scale_y * ui->scale * 0.5f);
      continue;
    }
    UIElementExt* ext = ui__ext(cmd);
    if (!ext) continue;
    // Tested after the collect step above, so a backdrop job given to the element in this same
    // round is already seen.
    if (type == UI_RENDER_COMMAND_RECTANGLE && ext->paint_command < 0 && !ext->paint_keep_out &&
        (ext->backdrop_job >= 0 || ui__has_stops(ext->background_paint) || ext->layered.count || ext->stroke_blob))
      ui_element_paints(ui, cmd, (u32)j, ext);
    if (type == UI_RENDER_COMMAND_BORDER && ext->border_paint_command < 0 &&
        (ui__has_stops(ext->border_paint) || ui__has_stops(ext->outline_paint)))
      ui__border_paints(ui, cmd, (u32)j, ext);
  }
  // The backdrop records' map into the atlas, once every job has its place.
  u32 jobs = 0;
  const UIBackdropJob* list = ui_backdrop_jobs(ui, &jobs);
  if (!jobs) return;
  // Must come before the loop below, which reads each job's place in the atlas.
  ui_backdrop_finish(ui);
  for (i32 j = 0; j < ui->commands.length; j++) {
    const UIElementExt* ext = ui__ext(&ui->commands.items[j]);
    // Only the command that pushed the records matches, so each backdrop record is filled once.
    if (!ext || ext->paint_command != j || !(ext->paint_flags & UI_PAINT_FLAG_BACKDROP)) continue;
    if (ext->backdrop_job < 0 || (u32)ext->backdrop_job >= jobs || ext->paint_index < 0) continue;
    // No more records are pushed from here on, so a pointer into the list is stable.
    ui_backdrop_paint_words(ui, &list[ext->backdrop_job], ui->paint_list[ext->paint_index].w);
  }
}

// ---- The walk's side -------------------------------------------------------------------------------

void ui_upload_paints(UISystem* ui) {
  // Stays 0 on each early return, and ui_quad_apply_paint then leaves the quads with their plain
  // colours.
  ui->paints_on = 0;
  ui->paint_base = 0;
  if (!ui->paint_count) return;
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_PAINT];
  u64 frame = ui_gpu_frame(ui);
  // The first upload in a new GPU frame starts from the beginning; more uploads in the same frame
  // go behind the earlier ones.
  if (b->last_use != frame) b->used = 0;
  if ((u64)b->used + ui->paint_count > b->capacity) {
    // Asks for double the size, or more if the frame needs it: capacity 1000 with 1500 records
    // asks for 2500. The request only ever grows, and this frame still goes without its paints.
    u32 target = b->capacity * 2 > b->capacity + ui->paint_count ? b->capacity * 2 : b->capacity + ui->paint_count;
    if (target > b->wanted) b->wanted = target;
    if (!b->warned) {
      b->warned = 1;
      LOG_WARN("ui", "ui: paint buffer full (capacity %), gradients, backgrounds and backdrops draw their colour this frame",
               b->capacity);
    }
    return;
  }
  u32 first = b->used;
  // Without a buffer the used count serves as the position. With one, the byte offset returned by
  // the append is turned into a record index.
  if (b->handle)
    first = (u32)(gpu_append_buffer(b->handle, ui->paint_list, (u64)ui->paint_count * UI_PAINT_RECORD_BYTES) / UI_PAINT_RECORD_BYTES);
  b->used += ui->paint_count;
  b->last_use = frame;
  ui->paint_base = first;
  ui->paints_on = 1;
}

// Part 0 is the fill, 1 the border and any other value the outline. Needs ui_upload_paints to have
// run, since the base index comes from it.
void ui_quad_apply_paint(const UISystem* ui, UIQuadInstance* q, const UIElementExt* ext, u32 part, f32 opacity) {
  if (!ext || !ui->paints_on) return;
  i32 first = -1;
  u32 count = 1, flags = UI_PAINT_FLAG_GRADIENT;
  if (part == 0) {
    if (ext->paint_command < 0 || !ext->paint_flags) return;
    first = ext->paint_index;
    count = ext->paint_count;
    flags = ext->paint_flags;
  } else {
    first = part == 1 ? ext->border_paint_index : ext->outline_paint_index;
  }
  // Also catches an element that had nothing to push, whose index may lie past the end of the
  // list.
  if (first < 0 || (u32)first >= ui->paint_count) return;
  // The quad needs the index in the GPU buffer: record 3 of a list uploaded at 40 becomes 43.
  q->w[17] = (f32)(ui->paint_base + (u32)first);
  q->w[18] = (f32)count;
  q->w[19] = (f32)flags;
  q->w[25] = opacity;
  // A backdrop quad names its job: it draws directly, after its split.
  if (part == 0 && (flags & UI_PAINT_FLAG_BACKDROP) && ext->backdrop_job >= 0) q->w[27] = (f32)(ext->backdrop_job + 1);
}

// Folds a run of records into the hash, cut off at the end of the list, together with the
// continuations they link to. Without those, a change to a fifth or later stop would leave the
// hash as it was.
u64 ui_hash_paints(const UISystem* ui, u64 hash, u32 start, u32 count) {
  if (start >= ui->paint_count) return hash;
  u32 n = count < ui->paint_count - start ? count : ui->paint_count - start;
  const UIPaintRecord* recs = ui->paint_list;
  hash = ui_hash_bytes(hash, &recs[start], (u64)n * sizeof(UIPaintRecord));
  for (u32 i = start; i < start + n; i++) {
    f32 kind = recs[i].w[24], stops = recs[i].w[26];
    // Kind and stop count are whole numbers kept as floats, hence the bounds at halves. Records of
    // other kinds or with up to four stops have no continuations.
    if (!((kind > 0.5f && kind < 2.5f) && stops > 4.5f)) continue;
    // Gives the records needed after the first four stops: 5 to 8 stops need 1, 9 need 2.
    u32 conts = ((u32)(stops + 0.5f) - 1) / 4;
    // The link counts from the record itself, so it is added to i.
    u64 at = i + (u64)(recs[i].w[28] + 0.5f);
    if (at + conts <= ui->paint_count) hash = ui_hash_bytes(hash, &recs[at], (u64)conts * sizeof(UIPaintRecord));
  }
  return hash;
}
