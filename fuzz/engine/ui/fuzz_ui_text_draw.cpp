// UI text from bytes, through the real fonts: the first byte picks the form.
//  0: text elements (random and cut UTF-8, font ids, sizes, spacing, outline, wrap mode, width) laid
//     out with ui_measure_text and every text command staged into glyph instances; every instance
//     and measured box stays finite.
//  1: a cooked font index patched by the input (pairs of a 16-bit offset and a byte, then an
//     optional cut) goes through the index checks; an index that passes is read by the glyph,
//     kerning and line-metric lookups. Nothing may assert or read outside the blob.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

struct FuzzState {
  UISystem* ui = nullptr;
  u16 ids[4] = {};
  std::vector<u8> index;  // a valid cooked index (DejaVu Sans's glyphs and kerning)
};

FuzzState* fuzz_state() {
  static FuzzState s;
  if (s.ui) return &s;
  static LaneGroup group = {};
  static ThreadContext lane = {};
  tctx_create(&lane, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&lane);
  UIInitDesc d = {};
  d.font_cache_dir = "";
  d.max_glyphs = 256;
  s.ui = ui_create(&d, nullptr);
  ui_text_draw_without_textures(s.ui, true);
  u64 fam = ui_font_family_create(s.ui, "DejaVu Sans", nullptr);
  u64 font = ui_family_font(s.ui, fam, 400);
  s.ids[0] = 0;
  s.ids[1] = ui_font_id(font);
  s.ids[2] = ui_font_family_id((u32)fam, 700, 1, 0);
  s.ids[3] = ui_font_family_id(63, 0, 0, 0);
  const UIFont* f = ui_font_get(s.ui, font);
  if (f) {
    const UIFontBlobAsset* rt = f->index;
    auto items = [](const BlobPtr& p) { return (void*)((const u8*)&p + p.offset); };
    FontKerning k = {};
    k.class1_count = rt->kern_class1_count;
    k.class2_count = rt->kern_class2_count;
    k.row_offset = (u32*)items(rt->kern_row_offset);
    k.matrix = (MsdfKernMatrixEntry*)items(rt->kern_matrix);
    k.matrix_count = rt->kern_matrix.size / 4;
    k.exceptions = (MsdfKernException*)items(rt->kern_exceptions);
    k.exception_count = rt->kern_exceptions.size / 12;
    u32 glyphs = rt->glyphs.size / 52;
    std::vector<const char*> names((glyphs + FONT_PAGE_CELLS - 1) / FONT_PAGE_CELLS, "fonts/fuzz.qxa.p100.0123456789abcdef.qxa");
    FontIndexDesc id = {(const MsdfGlyph*)items(rt->glyphs), glyphs, rt->metrics[1], rt->metrics[2], rt->metrics[3], rt->kern_scale,
                        &k, names.data(), (u32)names.size()};
    Arena* arena = arena_create(256ull << 20, 0);
    Allocator out = {};
    arena_allocator(&out, arena);
    u64 size = 0;
    Arena* scratch = arena_create(256ull << 20, 0);
    const u8* bytes = (const u8*)font_cache_build_index(&id, scratch, &out, &size);
    s.index.assign(bytes, bytes + size);
    arena_destroy(scratch);
    arena_destroy(arena);
  }
  return &s;
}

void fuzz_texts(FuzzState* s, const u8* data, size_t size) {
  UISystem* ui = s->ui;
  std::vector<std::vector<char>> texts;
  texts.reserve(32);
  ui_begin_frame(ui, nullptr, 0.016f);
  size_t at = 0;
  while (at + 5 <= size && texts.size() < 32) {
    u8 mode = data[at] % 6, width = data[at + 1], length = data[at + 2], style = data[at + 3], font = data[at + 4];
    at += 5;
    size_t n = length < size - at ? length : size - at;
    texts.emplace_back(data + at, data + at + n);
    at += n;
    UITextConfig cfg = {};
    cfg.font_id = s->ids[font % 4];
    cfg.font_size = (f32)(6 + style % 60);
    cfg.letter_spacing = (f32)((style >> 4) % 4) - 1.0f;
    cfg.line_height = style & 0x80 ? 20.0f : 0.0f;
    cfg.outline_size = (u16)((font >> 2) % 5);
    cfg.wrap_mode = mode;
    cfg.text_color = UIColor{255, 255, 255, 255};
    lay_open_element();
    UIElementDecl panel = {};
    panel.width = UISizingAxis{(f32)width, (f32)width, LAY_SIZING_FIXED};
    lay_configure_open_element(panel);
    std::vector<char>& t = texts.back();
    lay_open_text_element(UILayoutString{false, (i32)t.size(), t.data()}, lay_store_text_config(cfg));
    lay_close_element();
  }
  ui_end_frame(ui);
  UIRenderCommandArray cmds = ui_render_commands(ui);
  for (i32 i = 0; i < cmds.length; i++) {
    const UIRenderCommand& c = cmds.items[i];
    if (c.command_type != UI_RENDER_COMMAND_TEXT) continue;
    if (!isfinite(c.box.width) || !isfinite(c.box.height) || !isfinite(c.baseline)) abort();
    ui_text_walk_command(ui, &c, (u32)i, 800, 450, 0);
  }
  u32 n;
  const UIGlyphInstance* g = ui_text_frame_glyphs(ui, &n);
  for (u32 i = 0; i < n; i++)
    if (!isfinite(g[i].x) || !isfinite(g[i].y) || !isfinite(g[i].width) || !isfinite(g[i].height)) abort();
  ui_render(ui);
  ui_render_font_pages_serial(ui);
}

void fuzz_index(FuzzState* s, const u8* data, size_t size) {
  if (s->index.empty()) return;
  std::vector<u8> blob = s->index;
  size_t at = 0;
  for (; at + 3 <= size && data[at] != 0xFF; at += 3) {
    u32 offset = (u32)data[at] | (u32)data[at + 1] << 8;
    blob[offset % blob.size()] = data[at + 2];
  }
  u64 length = blob.size();
  if (at + 3 <= size) length = ((u32)data[at + 1] | (u32)data[at + 2] << 8) % (blob.size() + 1);
  // The blob's own heap block of exactly `length` bytes, so reading past it is caught.
  u8* copy = (u8*)malloc(length ? length : 1);
  memcpy(copy, blob.data(), length);
  if (!ui_font_index_refusal(copy, length, "fuzz/index.qxa")) {
    const UIFontBlobAsset* index = (const UIFontBlobAsset*)copy;
    u32 count = ui_font_index_glyph_count(index);
    const MsdfGlyph* glyphs = ui_font_index_glyphs(index);
    for (u32 i = 0; i + 1 < count && i < 64; i++) ui_font_index_kerning(index, &glyphs[i], &glyphs[(i * 7 + 3) % count]);
    for (u32 cp = 0; cp < 0x300; cp += 7) ui_font_index_glyph(index, cp);
    f32 b, d;
    ui_font_index_line_metrics(index, 17, &b, &d);
  }
  free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  FuzzState* s = fuzz_state();
  if (!s->ui || size == 0) return 0;
  if (data[0] & 1) fuzz_index(s, data + 1, size - 1);
  else fuzz_texts(s, data + 1, size - 1);
  return 0;
}
