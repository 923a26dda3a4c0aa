// Paint records: gradient records and continuations, background layers in the inset box, the
// backdrop record's place, text and border gradients, and the walk's quad words 17-19.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_text.h"
#include "os/core/os_log.h"

namespace {

// Collects log messages for as long as the object lives. The sink holds a pointer to the object,
// so it must not be moved, and the destructor sets the sink to null and not to an earlier one, so
// two of these must not overlap.
struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((Logs*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  // Counts the lines that contain `text`, not its occurrences: a line with the text twice counts
  // once.
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Created on first use and shared by the tests here, so warning flags, buffers and paint state
// carry over from one test to the next. A test that changes such state by hand has to reset or
// restore it.
UISystem* the_ui() {
  static UISystem* ui = ui_create(nullptr, nullptr);
  return ui;
}

// Stop i gets red 10 i, green 100, blue 200 and alpha 255 - 20 i, so stop 3 is (30, 100, 200,
// 195). The different values let a test tell from a record which stop landed in a slot. stop_count
// takes the full number of fractions even when only UI_GRADIENT_MAX_STOPS stops are written.
UIGradientDesc gradient(i32 kind, f32 angle, std::vector<f32> fractions) {
  UIGradientDesc g = {};
  g.kind = kind;
  g.angle = angle;
  g.stop_count = (u32)fractions.size();
  for (u32 i = 0; i < fractions.size() && i < UI_GRADIENT_MAX_STOPS; i++)
    g.stops[i] = UIGradientStop{UIColor{(f32)(10 * i), 100, 200, (f32)(255 - 20 * i)}, fractions[i]};
  return g;
}

// Lays out one frame of `declare` at `scale` (paints are prepared by the frame's end).
template <typename F>
void frame(F declare, f32 scale = 1) {
  // The scale is set after ui_begin_frame, so the begin call cannot overwrite it, and before
  // ui_end_frame, where the paints take their scaled sizes from it.
  UISystem* ui = the_ui();
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = scale;
  lay_set_layout_dimensions(800, 450);
  ui->width = 800, ui->height = 450;
  declare();
  ui_end_frame(ui);
}

UIElementDesc box(const char* name, f32 w, f32 h) {
  UIElementDesc d = {};
  d.id = ui_id(name);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  return d;
}

void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

// Returns a copy, so the values stay as they were when later pushes or frames change the system's
// own records.
std::vector<UIPaintRecord> records() {
  u32 n = 0;
  const UIPaintRecord* r = ui_paint_records(the_ui(), &n);
  return std::vector<UIPaintRecord>(r, r + n);
}

// Finds the first command of this type that carries user data, or null if there is none. Use it
// for element commands only: a text command's user data is a TtTextFx, and the cast would misread
// it.
const UIElementExt* ext_of(i32 type) {
  UIRenderCommandArray cmds = ui_render_commands(the_ui());
  for (i32 i = 0; i < cmds.length; i++)
    if (cmds.items[i].command_type == type && cmds.items[i].user_data) return (const UIElementExt*)cmds.items[i].user_data;
  return nullptr;
}

}  // namespace

// The record builders, case by case: stop slots, positions, continuations.
TEST(UIPaint, GradientRecordsPadContinueAndNeverDecrease) {
  // A position is fraction x length + offset x x_scale, raised to the position before it if it
  // would be lower. For the offsets case that gives 0 + 4 x 2 = 8 and 50 + 5 x 2 = 60; in the
  // decreasing case 30 becomes 50. A record holds four stops, so six need two records and nine
  // need three.
  struct Case {
    const char* what;
    std::vector<f32> fractions;
    std::vector<f32> offsets;
    f32 x_scale;
    std::vector<f32> positions;  // expected positions of all stops (linear, 90 degrees, length 100)
    u32 records;
  };
  const Case cases[] = {
      {"two stops", {0, 1}, {}, 1, {0, 100}, 1},
      {"four stops", {0, 0.25f, 0.5f, 1}, {}, 1, {0, 25, 50, 100}, 1},
      {"six stops", {0, 0.2f, 0.4f, 0.6f, 0.8f, 1}, {}, 1, {0, 20, 40, 60, 80, 100}, 2},
      {"decreasing", {0, 0.5f, 0.3f}, {}, 1, {0, 50, 50}, 1},
      {"offsets times the x scale", {0, 0.5f}, {4, 5}, 2, {8, 60}, 1},
      {"nine stops", {0, .1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f}, {}, 1, {0, 10, 20, 30, 40, 50, 60, 70, 80}, 3},
  };
  UISystem* ui = the_ui();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty frame clears the records, which is why the push below must return base 0.
    frame([] {});
    UIGradientDesc g = gradient(UI_PAINT_LINEAR, 90, c.fractions);
    for (u32 i = 0; i < c.offsets.size(); i++) g.offsets[i] = c.offsets[i];
    // The last two arguments are half the width and half the height. At 90 degrees the gradient
    // runs along the width, so its length is 2 x 50 = 100.
    u32 base = ui_push_gradient_paint(ui, &g, c.x_scale, 50, 25);
    std::vector<UIPaintRecord> r = records();
    ASSERT_EQ(base, 0u);
    ASSERT_EQ(r.size(), c.records);
    u32 n = (u32)c.fractions.size();
    // Word 24 is the kind of record (1 for linear), 26 the number of stops, 27 the last stop's
    // position, and 28 the distance from the base record to its first continuation, 0 when four
    // stops or fewer need none.
    EXPECT_EQ(r[0].w[24], 1.0f);
    EXPECT_EQ(r[0].w[26], (f32)n);
    EXPECT_FLOAT_EQ(r[0].w[27], c.positions.back());
    EXPECT_EQ(r[0].w[28], n > 4 ? 1.0f : 0.0f);
    EXPECT_FLOAT_EQ(r[0].w[20], 1.0f) << "direction x of a 90 degree gradient";
    EXPECT_NEAR(r[0].w[21], 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(r[0].w[22], 50.0f) << "half the length";
    // Every slot of every record: the stop's position and premultiplied colour, free slots
    // repeating the last stop of their record.
    for (u32 slot = 0; slot < 4 * c.records; slot++) {
      // Slots past the last stop repeat it: with six stops in two records, slots 6 and 7 hold stop
      // 5. Repeating keeps the positions from decreasing up to the record's end.
      u32 stop = slot < n ? slot : (slot < 4 ? n - 1 : n - 1);
      if (slot < 4 && n < 4 && slot >= n) stop = n - 1;
      const UIPaintRecord& rec = r[slot / 4];
      // Words 0 to 15 hold four colours and 16 to 19 their positions. Colours are premultiplied,
      // so both the channel and alpha are divided by 255, which makes 65025. Stop 5 has alpha 155
      // and red 50, which gives 50 x 155 / 65025, about 0.119.
      f32 a = 255 - 20.0f * stop;
      EXPECT_FLOAT_EQ(rec.w[16 + slot % 4], c.positions[stop]) << "slot " << slot;
      EXPECT_NEAR(rec.w[(slot % 4) * 4 + 0], 10.0f * stop * a / 65025.0f, 1e-6) << "slot " << slot;
      EXPECT_NEAR(rec.w[(slot % 4) * 4 + 2], 200 * a / 65025.0f, 1e-6);
      EXPECT_NEAR(rec.w[(slot % 4) * 4 + 3], a / 255.0f, 1e-6);
    }
    for (u32 k = 1; k < c.records; k++)
      for (u32 w = 20; w < UI_PAINT_WORDS; w++) EXPECT_EQ(r[k].w[w], 0.0f) << "continuation word " << w;
  }
}

TEST(UIPaint, SeventeenStopsKeepSixteenAndWarnOnce) {
  Logs logs;
  UISystem* ui = the_ui();
  // The flag lives in the shared system. Clearing it makes the warning appear here even if an
  // earlier test already used it up.
  ui->gradient_stops_warned = 0;
  frame([] {});
  // Sixteen stops are filled in and the count is then raised to 17, one more than the array holds,
  // so the builder must cut the count before it reads the stops.
  UIGradientDesc g = gradient(UI_PAINT_RADIAL, 0, std::vector<f32>(16, 0.5f));
  g.stop_count = 17;
  ui_push_gradient_paint(ui, &g, 1, 10, 10);
  ui_push_gradient_paint(ui, &g, 1, 10, 10);
  std::vector<UIPaintRecord> r = records();
  ASSERT_EQ(r.size(), 8u) << "a base and three continuations each";
  EXPECT_EQ(r[0].w[26], 16.0f);
  // Record 4 is the second gradient's base. Its link is 1 and not 5, so links count from their own
  // base and not from the start of the buffer.
  EXPECT_EQ(r[4].w[28], 1.0f);
  EXPECT_EQ(logs.count("a gradient has 17 stops, more than UI_GRADIENT_MAX_STOPS (16): the last 1 are dropped"), 1u);
}

TEST(UIPaint, ElementFillsLayersBordersOutlinesAndText) {
  // Static, so that the lambdas below can use them without captures, and so that the pointers
  // stored in the descriptors are still valid when the records are built at the frame's end.
  static UIGradientDesc fill, lay_a, lay_b, border, outline, text;
  fill = gradient(UI_PAINT_LINEAR, 0, {0, 1});
  lay_a = gradient(UI_PAINT_LINEAR, 45, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1});
  lay_b = gradient(UI_PAINT_RADIAL, 0, {0, 1});
  border = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  outline = gradient(UI_PAINT_LINEAR, 180, {0, 1});
  text = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  static TtTextFx fx;
  fx = TtTextFx{};
  fx.tag = UI_TEXT_FX_TAG;
  fx.gradient = &text;
  fx.paint = -1;
  // Filled: one gradient record at the element's scaled half size.
  frame([] {
    UIElementDesc d = box("Filled", 100, 40);
    d.background_paint = &fill;
    leaf(d);
  }, 1.5f);
  std::vector<UIPaintRecord> r = records();
  const UIElementExt* e = ext_of(UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(e);
  ASSERT_EQ(r.size(), 1u);
  // The tests here show the bits: 1 for a background gradient, 2 for layers and 4 for a backdrop.
  // paint_count is the number of layers, so it stays 0 for a plain gradient fill.
  EXPECT_EQ(e->paint_flags, 1u);
  EXPECT_EQ(e->paint_count, 0u);
  EXPECT_EQ(e->paint_index, 0);
  EXPECT_EQ(e->paint_command, 0);
  EXPECT_FLOAT_EQ(r[0].w[27], 60.0f) << "a 0 degree gradient spans the height: 40 x 1.5";

  // Two layers in a box inset by 10 on the left and 5 on top: the first tiles the inset box
  // (width 0), the second is 20 x 10, centred, not repeated; base records first, then the
  // first layer's continuation.
  frame([] {
    static UILayeredEffects layers;
    layers = UILayeredEffects{};
    layers.count = 2;
    // The inset box starts at (10, 5) and measures 90 x 35. A width and height of 0 make a layer
    // fill it. The second layer's anchor of 0.5 puts half the free space before it: x = 10 + 70 x
    // 0.5 = 45 and y = 5 + 25 x 0.5 = 17.5.
    layers.entries[0] = UILayeredEffect{&lay_a, 0, 0, 0, 0, 0, 0, UI_LAYER_REPEAT};
    layers.entries[1] = UILayeredEffect{&lay_b, 20, 10, 0.5f, 0.5f, 0, 0, UI_LAYER_NO_REPEAT};
    UIElementDesc d = box("Layered", 100, 40);
    d.layered = &layers;
    d.layer_inset_left = 10, d.layer_inset_top = 5;
    leaf(d);
  });
  r = records();
  e = ext_of(UI_RENDER_COMMAND_RECTANGLE);
  ASSERT_TRUE(e);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(e->paint_flags, 2u);
  EXPECT_EQ(e->paint_count, 2u);
  // Word 31 is the repeat mask, 1 for x plus 2 for y, and words 32 to 35 are the tile's x, y,
  // width and height. Six stops take two records, but the second must wait until both layers'
  // bases are placed, so it ends up at index 2.
  EXPECT_EQ(r[0].w[31], 3.0f);
  EXPECT_EQ(r[0].w[32], 10.0f);
  EXPECT_EQ(r[0].w[33], 5.0f);
  EXPECT_EQ(r[0].w[34], 90.0f);
  EXPECT_EQ(r[0].w[35], 35.0f);
  EXPECT_EQ(r[0].w[28], 2.0f) << "the continuation follows both base records";
  EXPECT_EQ(r[1].w[31], 0.0f);
  EXPECT_EQ(r[1].w[32], 10 + (90 - 20) * 0.5f);
  EXPECT_EQ(r[1].w[33], 5 + (35 - 10) * 0.5f);
  EXPECT_EQ(r[1].w[34], 20.0f);
  EXPECT_EQ(r[1].w[35], 10.0f);
  EXPECT_EQ(r[1].w[24], 2.0f);

  // A border and an outline gradient on one border command.
  frame([] {
    UIElementDesc d = box("Bordered", 100, 40);
    d.background_color = UIColor{50, 50, 50, 255};
    d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
    d.border_color = UIColor{255, 255, 255, 255};
    d.border_paint = &border;
    // Width 3 and offset 1 move the outline's box out by 4 on each side, so its height becomes 40
    // + 2 x 4 = 48. The 180 degree gradient runs along that height, while the border's 90 degree
    // gradient runs along the width of 100.
    d.outline_width = 3, d.outline_offset = 1;
    d.outline_color = UIColor{255, 0, 0, 255};
    d.outline_paint = &outline;
    leaf(d);
  });
  r = records();
  e = ext_of(UI_RENDER_COMMAND_BORDER);
  ASSERT_TRUE(e);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(e->border_paint_index, 0);
  EXPECT_EQ(e->outline_paint_index, 1);
  EXPECT_FLOAT_EQ(r[0].w[27], 100.0f);
  EXPECT_FLOAT_EQ(r[1].w[27], 40.0f + 8.0f) << "the outline's box grows by width + offset on each side";
}

// Repeat modes and anchors, each through one layer.
TEST(UIPaint, LayerRepeatModesAndAnchors) {
  // x is the anchor times the free width: (100 - 30) x 1 = 70 and (100 - 30) x 0.5 = 35. With a
  // width of 0 the tile fills the box, no space is free and the anchor has no effect.
  struct Case {
    u32 repeat;
    f32 anchor_x, anchor_y, width;
    f32 mask, x, w;
  };
  const Case cases[] = {
      {UI_LAYER_REPEAT, 0, 0, 0, 3, 0, 100},     {UI_LAYER_NO_REPEAT, 0.5f, 0.5f, 0, 0, 0, 100},
      {UI_LAYER_REPEAT_X, 1, 0, 30, 1, 70, 30}, {UI_LAYER_REPEAT_Y, 0.5f, 0, 30, 2, 35, 30},
  };
  static UIGradientDesc g;
  g = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  for (const Case& c : cases) {
    static UILayeredEffects layers;
    layers = UILayeredEffects{};
    layers.count = 1;
    layers.entries[0] = UILayeredEffect{&g, c.width, 0, c.anchor_x, c.anchor_y, 0, 0, c.repeat};
    frame([] {
      UIElementDesc d = box("Repeat", 100, 40);
      d.layered = &layers;
      leaf(d);
    });
    std::vector<UIPaintRecord> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w[31], c.mask);
    EXPECT_EQ(r[0].w[32], c.x);
    EXPECT_EQ(r[0].w[34], c.w);
  }
}

TEST(UIPaint, BackdropRecordComesFirstAndLayersWithoutStopsAreSkipped) {
  UISystem* ui = the_ui();
  frame([] {});
  UIGradientDesc g = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  // The command and its extension are built by hand and passed straight to ui_element_paints, so
  // the test controls the backdrop job and the command index without a layout.
  UIRenderCommand cmd = {};
  cmd.command_type = UI_RENDER_COMMAND_RECTANGLE;
  cmd.box = UIBox{0, 0, 100, 40};
  cmd.transform = ui_transform_identity();
  UIElementExt ext = {};
  ext.tag = UI_ELEMENT_EXT_TAG;
  // 0 is a valid job and -1 means none, so a zeroed extension would ask for a backdrop. The second
  // extension below sets -1 for that reason.
  ext.backdrop_job = 0;
  ext.backdrop_factor = 0.75f;
  ext.background_paint = &g;
  ext.paint_command = -1;
  ui_element_paints(ui, &cmd, 7, &ext);
  std::vector<UIPaintRecord> r = records();
  ASSERT_EQ(r.size(), 2u);
  // 5 is the backdrop's bit 4 plus the gradient's bit 1. The backdrop takes the first record, with
  // its factor in word 25, and the gradient follows it.
  EXPECT_EQ(ext.paint_flags, 5u);
  EXPECT_EQ(ext.paint_command, 7);
  EXPECT_EQ(r[0].w[24], 3.0f);
  EXPECT_EQ(r[0].w[25], 0.75f);
  EXPECT_EQ(r[1].w[24], 1.0f);

  UIGradientDesc empty = {};
  UIElementExt only_empty = {};
  only_empty.tag = UI_ELEMENT_EXT_TAG;
  only_empty.backdrop_job = -1;
  only_empty.layered.count = 1;
  only_empty.layered.entries[0].paint = &empty;
  ui_element_paints(ui, &cmd, 8, &only_empty);
  // A layer whose gradient has no stops adds no record and sets no flag, so the total stays at the
  // two records made above.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(only_empty.paint_flags, 0u);
  EXPECT_EQ(only_empty.paint_count, 0u);
}

// The walk: painted quads point at their records past the frame's paint base and draw with the
// paint variant; a full paint buffer draws colours and warns once; paints join layer hashes.
TEST(UIPaint, WalkPointsQuadsAtTheirRecords) {
  UISystem* ui = the_ui();
  static UIGradientDesc g;
  static u8 red = 10;
  g = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  auto declare = [] {
    lay_open_element();
    UIElementDesc row = box("PaintRow", 400, 100);
    ui_configure(&row);
    UIElementDesc plain = box("Plain", 40, 40);
    plain.background_color = UIColor{1, 2, 3, 255};
    leaf(plain);
    // The stop's colour is written during the declaration, so changing `red` between two walks
    // changes nothing but this colour.
    g.stops[0].color.r = red;
    UIElementDesc d = box("Painted", 100, 40);
    d.background_paint = &g;
    d.has_opacity = 1, d.opacity = 0.5f;
    leaf(d);
    lay_close_element();
  };
  auto walk = [&] {
    frame(declare);
    ui_draw_commands(ui, ui_render_commands(ui));
    return ui_walk_result(ui);
  };
  // The walk fills layer_items, whose hashes are compared below, while recording is on. It is
  // switched off again afterwards because the system is shared.
  ui_set_layer_recording(ui, true);
  const UIWalkResult* w = walk();
  ASSERT_TRUE(ui->paints_on);
  const UIQuadInstance* painted = nullptr;
  for (u32 i = 0; i < w->quad_count; i++)
    if (w->quads[i].w[19] > 0.5f) painted = &w->quads[i];
  ASSERT_TRUE(painted);
  // Word 17 is the record's place in the GPU buffer: the frame's paint base plus the record's
  // index, which is 0 here. Word 19 is 0 on quads without a paint, which is how the loop above
  // finds the painted one.
  EXPECT_EQ(painted->w[17], (f32)ui->paint_base);
  EXPECT_EQ(painted->w[18], 0.0f);
  EXPECT_EQ(painted->w[19], 1.0f);
  EXPECT_FLOAT_EQ(painted->w[25], 0.5f);
  EXPECT_EQ(ui_quad_variant(painted), (u32)UI_QUAD_VARIANT_PAINT);
  // The hashes are copied before the second walk, since its results come back through the same
  // accessor.
  std::vector<u64> first;
  for (u32 i = 0; i < w->layer_item_count; i++) first.push_back(w->layer_items[i].hash);
  red = 200;
  w = walk();
  ASSERT_EQ(w->layer_item_count, first.size());
  EXPECT_EQ(w->layer_items[0].hash, first[0]) << "the plain quad's hash";
  EXPECT_NE(w->layer_items[1].hash, first[1]) << "a stop's colour is part of the painted quad's hash";
  ui_set_layer_recording(ui, false);

  // A paint buffer too small for the frame: colours only, one warning per GPU frame.
  Logs logs;
  UIGpuBuffer saved = ui->buffers[UI_BUFFER_PAINT];
  // Used equal to capacity leaves no room, and the current GPU frame as last use marks that
  // content as still needed, so the walk cannot start over at the front of the buffer. Both are
  // set again after frame() so that they hold when the walks run.
  ui->buffers[UI_BUFFER_PAINT].used = ui->buffers[UI_BUFFER_PAINT].capacity;
  ui->buffers[UI_BUFFER_PAINT].last_use = ui_gpu_frame(ui);
  frame(declare);
  ui->buffers[UI_BUFFER_PAINT].used = ui->buffers[UI_BUFFER_PAINT].capacity;
  ui->buffers[UI_BUFFER_PAINT].last_use = ui_gpu_frame(ui);
  ui_draw_commands(ui, ui_render_commands(ui));
  // A second walk in the same GPU frame fails to fit as well but must not log again.
  ui_draw_commands(ui, ui_render_commands(ui));
  w = ui_walk_result(ui);
  EXPECT_FALSE(ui->paints_on);
  for (u32 i = 0; i < w->quad_count; i++) EXPECT_EQ(w->quads[i].w[19], 0.0f);
  EXPECT_EQ(logs.count("ui: paint buffer full (capacity 256), gradients, backgrounds and backdrops draw their colour this frame"), 1u);
  EXPECT_GT(ui->buffers[UI_BUFFER_PAINT].wanted, 256u);
  // Puts back the whole buffer state, including the raised `wanted`, so later tests do not inherit
  // a full buffer or a request to grow it.
  ui->buffers[UI_BUFFER_PAINT] = saved;
}

TEST(UIPaint, TextGradientTakesOneRecordAndItsPosition) {
  UISystem* ui = the_ui();
  frame([] {});
  static UIGradientDesc g;
  g = gradient(UI_PAINT_LINEAR, 90, {0, 1});
  TtTextFx fx = {};
  fx.tag = UI_TEXT_FX_TAG;
  fx.gradient = &g;
  // -1 means no paint has been made yet. Both commands share this fx, so the first one stores its
  // record's index here and the second finds it and adds no record.
  fx.paint = -1;
  UIRenderCommand cmds[2] = {};
  for (UIRenderCommand& c : cmds) {
    c.command_type = UI_RENDER_COMMAND_TEXT;
    c.transform = ui_transform_identity();
    c.data.text.element_box = UIBox{0, 0, 120, 20};
    c.user_data = &fx;
  }
  ui->commands = UIRenderCommandArray{2, 2, cmds};
  ui_prepare_paints(ui);
  std::vector<UIPaintRecord> r = records();
  ASSERT_EQ(r.size(), 1u) << "the second command sees the paint made";
  EXPECT_EQ(fx.paint, 0);
  EXPECT_FLOAT_EQ(r[0].w[27], 120.0f);
  // The command array is on this test's stack, so the shared system must let go of it before the
  // test returns.
  ui->commands = UIRenderCommandArray{};
}

// The text block's paint number: 1 + the record's GPU position, for the fill only.
TEST(UIPaint, TextBlockCarriesThePaintNumberOfItsFill) {
  UISystem* ui = the_ui();
  TtTextFx fx = {};
  fx.tag = UI_TEXT_FX_TAG;
  fx.paint = 2;
  UITextDraw d = {};
  d.extension = &fx;
  d.paint_box[0] = 5, d.paint_box[1] = 6, d.paint_box[2] = 70, d.paint_box[3] = 20;
  // The shared system's paint state is replaced by made-up values and put back at the end. The
  // checks between are EXPECTs, which do not leave the test, so the restore also runs after a
  // failed check.
  u32 saved_count = ui->paint_count, saved_on = ui->paints_on, saved_base = ui->paint_base;
  ui->paint_count = 3, ui->paints_on = 1, ui->paint_base = 10;
  const f32 white[4] = {1, 1, 1, 1};
  UITextUniforms u;
  ui_text_uniforms(&u, ui, &d, 0, white, 0);
  // 1 + base 10 + index 2 = 13. The added 1 keeps 0 free to mean no paint, and the count of 3 set
  // above is what makes index 2 a valid record.
  EXPECT_EQ(u.paint, 13u);
  EXPECT_EQ(u.gradient_box[2], 70.0f);
  ui_text_uniforms(&u, ui, &d, 1, white, 0);
  EXPECT_EQ(u.paint, 0u) << "the outline keeps its colour";
  ui->paints_on = 0;
  ui_text_uniforms(&u, ui, &d, 0, white, 0);
  EXPECT_EQ(u.paint, 0u) << "paints off this walk: the text's colour";
  ui->paint_count = saved_count, ui->paints_on = saved_on, ui->paint_base = saved_base;
}
