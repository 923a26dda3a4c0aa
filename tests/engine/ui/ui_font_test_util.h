// Shared by the UI font and text tests: a UI system without a font cache, fonts of named
// families, and a capture of the log.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_text.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// The calling thread as lane 0 of a one-lane group (rasterizing glyphs needs a lane's temp arenas).
struct UiTestLane {
  LaneGroup group = {};
  ThreadContext ctx = {};
  UiTestLane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, 256ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~UiTestLane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct UiLogCapture {
  struct Line {
    i32 level;
    std::string text;
  };
  std::vector<Line> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((UiLogCapture*)user)->lines.push_back({r->level, std::string(r->message, r->message_len)});
  }
  UiLogCapture() { os_log_set_sink(sink, this); }
  ~UiLogCapture() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const Line& l : lines) n += l.text.find(needle) != std::string::npos;
    return n;
  }
};

// A UI without a font cache folder (its default font is the platform's UI font).
static inline UISystem* ui_font_test_system(u32 max_fonts = 0, u32 budget = 0) {
  UIInitDesc d = {};
  d.font_cache_dir = "";
  d.max_fonts = max_fonts;
  d.font_page_budget = budget;
  return ui_create(&d, nullptr);
}

// The regular face of a named family; 0 when it is not installed.
static inline u64 ui_font_test_family_font(UISystem* ui, const char* family, u32 weight = 400) {
  u64 fam = ui_font_family_create(ui, family, nullptr);
  return fam ? ui_family_font(ui, fam, ui_font_style_key(weight, 0, 0)) : 0;
}

static inline UITextConfig ui_font_test_config(u64 font, f32 size) {
  UITextConfig c = {};
  c.font_id = ui_font_id(font);
  c.font_size = size;
  return c;
}

static inline UITextDimensions ui_font_test_measure(UISystem* ui, const UITextConfig& c, const std::string& text) {
  UITextConfig copy = c;
  return ui_measure_text(UITextSlice{(i32)text.size(), text.data(), text.data()}, &copy, ui);
}

// A cooked index written by the cache writer from a runtime's index (glyphs, kerning, metrics).
// Its page names are "<prefix>.p<100 + page>.<hash of an all-zero page>.qxa", so the zero pages
// the tests hand in pass the page check.
static inline std::vector<u8> ui_font_test_cooked_index(const UIFontBlobAsset* rt, const std::string& prefix) {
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
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  std::vector<u8> zero(FONT_PAGE_BYTES, 0);
  char hash[17];
  snprintf(hash, sizeof(hash), "%016llx", (unsigned long long)font_cache_page_hash(zero.data()));
  for (u32 p = 0; p < (glyphs + FONT_PAGE_CELLS - 1) / FONT_PAGE_CELLS; p++)
    names.push_back(prefix + ".p" + std::to_string(100 + p) + "." + hash + ".qxa");
  for (const std::string& n : names) name_ptrs.push_back(n.c_str());
  FontIndexDesc id = {(const MsdfGlyph*)items(rt->glyphs), glyphs, rt->metrics[1], rt->metrics[2], rt->metrics[3], rt->kern_scale,
                     &k, name_ptrs.data(), (u32)name_ptrs.size()};
  Arena* scratch = arena_create(256ull << 20, 0);
  Allocator out = {};
  arena_allocator(&out, scratch);
  u64 size = 0;
  Arena* build = arena_create(256ull << 20, 0);
  const u8* bytes = (const u8*)font_cache_build_index(&id, build, &out, &size);
  std::vector<u8> index(bytes, bytes + size);
  arena_destroy(build);
  arena_destroy(scratch);
  return index;
}

// An all-zero page blob for a cooked page (it passes the page check of the names above).
static inline std::vector<u8> ui_font_test_zero_page(u32 page) {
  Arena* scratch = arena_create(64ull << 20, 0);
  Arena* out_arena = arena_create(64ull << 20, 0);
  Allocator out = {};
  arena_allocator(&out, out_arena);
  std::vector<u8> pixels(FONT_PAGE_BYTES, 0);
  u64 size = 0;
  const u8* bytes = (const u8*)font_cache_build_page(pixels.data(), page, scratch, &out, &size);
  std::vector<u8> blob(bytes, bytes + size);
  arena_destroy(out_arena);
  arena_destroy(scratch);
  return blob;
}
