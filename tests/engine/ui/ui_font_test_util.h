// Shared by the UI font and text tests: a UI system without a font cache, fonts of named
// families, and a capture of the log.
#pragma once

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
