// Stroked icons: the stroke paint records (header, four points a record, placement in the
// element's box), the missing code point report, and the blob check that refuses corrupt sets.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_icon.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "os/core/os_thread_context.h"
#include "os/core/os_log.h"

namespace {

struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((Logs*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// An icon set: icons 0xE001 (strokes of 3 and 2 points, width 2), 0xE003 (8 points in one
// stroke, width 4), in a 24 x 24 view box.
struct IconSet {
  std::vector<UIIconStroke> strokes;
  std::vector<UIIconStrokePoint> points;
  std::vector<u8> bytes;
  IconSet() {
    add(0xE001, 2, {{2, 2}, {12, 2}, {12, 12}});
    add(0xE001, 2, {{4, 20}, {20, 20}});
    add(0xE003, 4, {{0, 0}, {24, 0}, {24, 24}, {0, 24}, {0, 0}, {12, 12}, {24, 0}, {12, 4}});
    build();
  }
  void add(u32 cp, f32 width, std::vector<std::pair<f32, f32>> pts) {
    strokes.push_back(UIIconStroke{cp, (u32)points.size(), (u32)pts.size(), width});
    for (u32 i = 0; i < pts.size(); i++)
      points.push_back(UIIconStrokePoint{pts[i].first, pts[i].second, i == 0 ? UI_ICON_POINT_BREAK : 0x12345670u, 0});
  }
  void build() {
    // An arena of its own: the thread's small fallback arena fills up after a few sets.
    Arena* a = arena_create_loc(1ull << 20, 65536, __FILE__, __LINE__);
    Allocator alloc;
    arena_allocator(&alloc, a);
    u64 size = 0;
    void* data = ui_icon_blob_write(&alloc, 24, 24, strokes.data(), (u32)strokes.size(), points.data(), (u32)points.size(), &size);
    bytes.assign((u8*)data, (u8*)data + size);
    arena_destroy(a);
  }
  UIIconStrokesBlob* root() { return (UIIconStrokesBlob*)bytes.data(); }
  UIIconStroke* stroke(u32 i) { return (UIIconStroke*)((u8*)&root()->strokes + root()->strokes.offset) + i; }
};

UISystem* the_ui() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return ui;
}

// One frame with an icon element of w x h at `scale`; returns the element's extension.
const UIElementExt* icon_frame(UISystem* ui, const IconSet& set, u32 cp, f32 w, f32 h, f32 scale = 1) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;
  lay_set_layout_dimensions(800, 450);
  ui->width = 800, ui->height = 450;
  UIElementDesc d = {};
  d.id = ui_id("Icon");
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = UIColor{255, 255, 255, 255};
  d.stroke_blob = set.bytes.data();
  d.stroke_blob_size = set.bytes.size();
  d.stroke_code_point = cp;
  d.stroke_params[0] = 0.25f, d.stroke_params[1] = 7;
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
  ui_end_frame(ui);
  UIRenderCommandArray cmds = ui_render_commands(ui);
  return cmds.length ? (const UIElementExt*)cmds.items[0].user_data : nullptr;
}

std::vector<UIPaintRecord> records(UISystem* ui) {
  u32 n = 0;
  const UIPaintRecord* r = ui_paint_records(ui, &n);
  return std::vector<UIPaintRecord>(r, r + n);
}

u32 word_bits(f32 v) {
  u32 b;
  memcpy(&b, &v, 4);
  return b;
}

}  // namespace

TEST(UIIcon, StrokeRecordsHoldFourPointsEach) {
  IconSet set;
  UISystem* ui = the_ui();
  // 5 points in 3 + 2, a 24 x 24 view box in a 48 x 24 element: kx 2, ky 1.
  const UIElementExt* e = icon_frame(ui, set, 0xE001, 48, 24);
  ASSERT_TRUE(e);
  std::vector<UIPaintRecord> r = records(ui);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(e->paint_flags, 8u);
  EXPECT_EQ(e->paint_count, 3u);
  EXPECT_EQ(e->paint_index, 0);
  EXPECT_EQ(r[0].w[24], 4.0f);
  EXPECT_EQ(r[0].w[26], 5.0f);
  EXPECT_EQ(r[0].w[20], 0.25f);
  EXPECT_EQ(r[0].w[21], 7.0f);
  for (u32 w : {0u, 19u, 22u, 23u, 25u, 27u, 35u}) EXPECT_EQ(r[0].w[w], 0.0f) << "header word " << w;
  // Point (12, 2) of the first stroke: (2 x 12 - 24, 1 x 2 - 12), half width 2 x 0.25 x 3.
  EXPECT_EQ(r[1].w[4], 0.0f);
  EXPECT_EQ(r[1].w[5], -10.0f);
  EXPECT_EQ(r[1].w[7], 1.5f) << "half width = width x 0.75 for kx 2, ky 1";
  EXPECT_EQ(word_bits(r[1].w[2]), UI_ICON_POINT_BREAK);
  EXPECT_EQ(word_bits(r[1].w[6]), 0x12345670u) << "the word passes through";
  EXPECT_EQ(word_bits(r[1].w[14]), UI_ICON_POINT_BREAK) << "the second stroke begins a polyline";
  EXPECT_EQ(r[2].w[0], 2 * 20.0f - 24);
  for (u32 w = 4; w < UI_PAINT_WORDS; w++) EXPECT_EQ(r[2].w[w], 0.0f) << "empty slot word " << w;

  // Exactly 8 points: two full records, no empty third; at UI scale 2 everything doubles.
  e = icon_frame(ui, set, 0xE003, 24, 24, 2);
  r = records(ui);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(e->paint_count, 3u);
  EXPECT_EQ(r[0].w[26], 8.0f);
  EXPECT_EQ(r[1].w[4], 24.0f) << "(24, 0) at scale 2 about the centre";
  EXPECT_EQ(r[1].w[5], -24.0f);
  EXPECT_EQ(r[1].w[7], 4.0f);
  EXPECT_EQ(r[2].w[12], 0.0f) << "(12, 4)";
  EXPECT_EQ(r[2].w[13], -16.0f);
}

TEST(UIIcon, MissingCodePointLogsOnceAndDrawsNothing) {
  IconSet set;
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  for (u32 cp : {0xE002u, 0xE002u, 0xE000u, 0xF000u}) {
    const UIElementExt* e = icon_frame(ui, set, cp, 24, 24);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->paint_flags, 0u);
    EXPECT_EQ(e->paint_command, 0);
    EXPECT_EQ(records(ui).size(), 0u);
  }
  EXPECT_EQ(logs.count("ui: .stroke codepoint e002 has no strokes in its set (UIIconSetDesc.strokes)"), 1u);
  EXPECT_EQ(logs.count("has no strokes"), 1u);
}

// Corrupt sets are refused (one error for the UI), read nothing out of bounds and draw nothing.
TEST(UIIcon, CorruptBlobsAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(IconSet&);
    const char* reason;
  };
  const Case cases[] = {
      {"a stroke's range passes the points", [](IconSet& s) { s.stroke(1)->first = 12; }, "pass the end"},
      {"a huge point count", [](IconSet& s) { s.stroke(0)->count = 0xFFFFFFFFu; }, "pass the end"},
      {"another element type", [](IconSet& s) { s.root()->points.typehash ^= 1; }, "element type"},
      {"another element size", [](IconSet& s) { s.root()->strokes.type_size = 32; }, "element type"},
      {"a partial element", [](IconSet& s) { s.root()->points.size -= 4; }, "whole number"},
      {"an array outside the blob", [](IconSet& s) { s.root()->points.offset += 64; }, "outside"},
      {"a negative offset", [](IconSet& s) { s.root()->strokes.offset = -200; }, "outside"},
      {"one range repeated past the set's points",
       [](IconSet& s) {
         for (u32 i = 0; i < 3; i++) *s.stroke(i) = UIIconStroke{0xE001, 0, 13, 1};
       },
       "more points than the set holds"},
      {"unsorted code points", [](IconSet& s) { s.stroke(2)->code_point = 0xE000; }, "sorted"},
      {"another root type", [](IconSet& s) { s.root()->header.asset_type_hash ^= 1; }, "UIIconStrokesBlob"},
      {"cut short", [](IconSet& s) { s.bytes.resize(s.bytes.size() - 16); }, "cooked blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IconSet set;
    const char* reason = nullptr;
    ASSERT_TRUE(ui_icon_blob_check(set.bytes.data(), set.bytes.size(), &reason));
    c.spoil(set);
    EXPECT_FALSE(ui_icon_blob_check(set.bytes.data(), set.bytes.size(), &reason));
    ASSERT_TRUE(reason);
    EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
  }
  // Through a UI: one error for the UI's life however many bad sets and frames.
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  for (const Case& c : cases) {
    IconSet set;
    c.spoil(set);
    for (u32 frame = 0; frame < 2; frame++) {
      const UIElementExt* e = icon_frame(ui, set, 0xE001, 24, 24);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->paint_flags, 0u);
      EXPECT_EQ(records(ui).size(), 0u);
    }
  }
  EXPECT_EQ(logs.count("ui: icon strokes blob refused"), 1u);
  EXPECT_EQ(logs.count("its icons draw nothing"), 1u);
}
