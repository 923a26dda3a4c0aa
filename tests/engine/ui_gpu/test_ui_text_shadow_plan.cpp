// The plan of wide text shadows (no device): downsample factor, blur and taps per layer, the
// cache test's sub-pixel and font-content rules, the 256-job ceiling and the atlas growth.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../ui/ui_font_test_util.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_shadow.h"

namespace {

UIRenderCommand text_command(u64 font, const char* text, f32 x, f32 y, const TtTextFx* fx) {
  UIRenderCommand c = {};
  c.command_type = UI_RENDER_COMMAND_TEXT;
  c.box = UIBox{x, y, 120, 20};
  c.data.text.length = (i32)strlen(text);
  c.data.text.chars = text;
  c.data.text.base_chars = text;
  c.data.text.color = UIColor{255, 255, 255, 255};
  c.data.text.font_id = ui_font_id(font);
  c.data.text.font_size = 16;
  c.data.text.element_box = c.box;
  c.baseline = 14;
  c.opacity = 1;
  c.second_factor = 1;
  c.transform = ui_transform_identity();
  c.user_data = (void*)fx;
  return c;
}

TtTextFx shadows(std::initializer_list<f32> blurs) {
  TtTextFx fx = {};
  fx.tag = UI_TEXT_FX_TAG;
  fx.paint = -1;
  for (f32 b : blurs) fx.layers[fx.layer_count++] = TtTextShadow{0, 0, 0, 200, 2, 3, b};
  return fx;
}

struct Plan {
  UiTestLane lane;
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  std::vector<UIRenderCommand> commands;

  u32 plan() {
    ui->commands = UIRenderCommandArray{(i32)commands.size(), (i32)commands.size(), commands.data()};
    ui_plan_text_shadows(ui);
    u32 n;
    ui_text_shadow_jobs(ui, &n);
    return n;
  }
  const UITextShadowJob& job(u32 i) const {
    u32 n;
    return ui_text_shadow_jobs(ui, &n)[i];
  }
};

}  // namespace

TEST(UITextShadowPlan, BlurTable) {
  struct Case {
    f32 blur, sigma;
    u32 k;
    f32 atlas_blur;
    u32 taps;
  } cases[] = {{8, 4, 2, 2, 6}, {40, 20, 8, 2.5f, 8}, {200, 100, 16, 6.25f, 19}};
  Plan p;
  ASSERT_TRUE(p.font);
  TtTextFx fx[3];
  for (u32 i = 0; i < 3; i++) {
    fx[i] = shadows({cases[i].blur});
    p.commands.push_back(text_command(p.font, "Wide", 40, 40 + 100.0f * i, &fx[i]));
  }
  ASSERT_EQ(p.plan(), 3u);
  for (u32 i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].blur);
    const UITextShadowJob& j = p.job(i);
    EXPECT_EQ(ui_text_shadow_downsample(ui_text_shadow_sigma(cases[i].blur, 1)), cases[i].k);
    EXPECT_FLOAT_EQ(j.inverse_downsample, 1.0f / cases[i].k);
    EXPECT_FLOAT_EQ(j.blur, cases[i].atlas_blur);
    EXPECT_EQ(ui_text_shadow_taps(j.blur), cases[i].taps);
    EXPECT_EQ(j.command, i);
    EXPECT_EQ(j.layer, 0u);
    // The tile holds the text box and a margin of 3 sigma + 2 + 0.3 em on each side.
    f32 margin = ceilf(3 * cases[i].sigma) + 2 + 16 * 0.3f;
    EXPECT_FLOAT_EQ(j.screen_x, 40 - margin);
    EXPECT_EQ(j.tile_width, (u32)ceilf((2 * margin + 120) / cases[i].k));
    EXPECT_FLOAT_EQ(j.screen_width, (f32)(j.tile_width * cases[i].k));
  }
  // Shelf packing with one-pixel gaps.
  EXPECT_EQ(p.job(0).atlas_x, 0u);
  EXPECT_EQ(p.job(1).atlas_x, p.job(0).tile_width + 1);
  EXPECT_EQ(p.job(2).atlas_x, p.job(1).atlas_x + p.job(1).tile_width + 1);

  // A narrow blur stays with the distance field; so does blur 0.
  TtTextFx narrow = shadows({0.5f, 0});
  p.commands = {text_command(p.font, "Narrow", 10, 10, &narrow)};
  EXPECT_EQ(p.plan(), 0u);
}

TEST(UITextShadowPlan, CachedTilesFollowSubPixelPositionAndFontContent) {
  Plan p;
  ASSERT_TRUE(p.font);
  TtTextFx fx = shadows({8, 40});
  p.commands = {text_command(p.font, "Cached shadow", 50, 60, &fx)};
  struct Step {
    f32 x, y;
    bool font_changed;
    u32 dirty;
  } steps[] = {
      {50, 60, false, 2},      // first frame: both tiles rendered
      {50, 60, false, 0},      // still
      {51, 60, false, 0},      // a whole pixel: same pixels, drawn elsewhere
      {51, 62, false, 0},
      {51.5f, 62, false, 2},   // half a pixel: re-rendered
      {51.5f, 62.5f, false, 2},
      {51.5f, 62.5f, true, 2},  // a font page became resident
      {51.5f, 62.5f, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.x << ", " << s.y);
    p.commands[0].box.x = s.x, p.commands[0].box.y = s.y;
    if (s.font_changed) p.ui->fonts->content_counter++;
    ASSERT_EQ(p.plan(), 2u);
    std::vector<u8> dirty(2, 9);
    EXPECT_EQ(ui_text_shadow_mark_dirty(p.ui, dirty.data()), s.dirty);
    EXPECT_EQ(dirty[0] + dirty[1], (int)s.dirty);
  }
  // Another text gives other tiles.
  p.commands[0].data.text.chars = p.commands[0].data.text.base_chars = "Cached shadoW";
  p.plan();
  EXPECT_EQ(ui_text_shadow_mark_dirty(p.ui, nullptr), 2u);
}

TEST(UITextShadowPlan, At256JobsTheRestIsSkippedWithOneWarning) {
  Plan p;
  ASSERT_TRUE(p.font);
  TtTextFx four = shadows({8, 8, 8, 8}), one = shadows({8});
  for (u32 i = 0; i < 64; i++) p.commands.push_back(text_command(p.font, "x", 10, 10, &four));
  p.commands.push_back(text_command(p.font, "x", 10, 10, &one));
  UiLogCapture log;
  ASSERT_EQ(p.plan(), 256u);
  EXPECT_EQ(log.count("ui: more than 256 wide text-shadows this frame, the rest are skipped"), 1u);
  u32 used = 0;
  for (u32 i = 0; i < 256; i++) used = std::max(used, p.job(i).atlas_y + p.job(i).tile_height + 1);
  EXPECT_EQ(ui_text_shadow_state(p.ui)->used_height, used) << "the atlas is sized for the planned 256";
  ui_text_shadow_mark_dirty(p.ui, nullptr);
  EXPECT_EQ(ui_text_shadow_state(p.ui)->atlas_height, ui_text_shadow_atlas_rows(used));
  EXPECT_EQ(p.job(255).command, 63u);
  EXPECT_EQ(p.job(255).layer, 3u);
}

TEST(UITextShadowPlan, AtlasGrowsFrom256To512RowsAndReRendersEveryTile) {
  Plan p;
  ASSERT_TRUE(p.font);
  TtTextFx fx = shadows({8});
  // Margin 14 + 2 + 4.8: tiles of (37.6 + 120) / 2 -> 79 by (37.6 + 20) / 2 -> 29 atlas pixels: 12 to a row of 1024.
  for (u32 i = 0; i < 12 * 7; i++) p.commands.push_back(text_command(p.font, "row", 10, 10, &fx));
  ASSERT_EQ(p.plan(), 84u);
  EXPECT_EQ(p.job(0).tile_width, 79u);
  EXPECT_EQ(p.job(0).tile_height, 29u);
  EXPECT_EQ(ui_text_shadow_state(p.ui)->used_height, 7 * 30u) << "seven rows of 29 with gaps";
  EXPECT_EQ(ui_text_shadow_mark_dirty(p.ui, nullptr), 84u);
  EXPECT_EQ(ui_text_shadow_state(p.ui)->atlas_height, 256u);
  EXPECT_EQ(p.plan(), 84u);
  EXPECT_EQ(ui_text_shadow_mark_dirty(p.ui, nullptr), 0u);
  for (u32 i = 0; i < 12 * 3; i++) p.commands.push_back(text_command(p.font, "row", 10, 10, &fx));
  ASSERT_EQ(p.plan(), 120u);
  EXPECT_EQ(ui_text_shadow_state(p.ui)->used_height, 300u);
  EXPECT_EQ(ui_text_shadow_mark_dirty(p.ui, nullptr), 120u) << "a grown atlas keeps no tile";
  EXPECT_EQ(ui_text_shadow_state(p.ui)->atlas_height, 512u);
  EXPECT_EQ(ui_text_shadow_atlas_rows(0), 256u);
  EXPECT_EQ(ui_text_shadow_atlas_rows(4096), 4096u);
}

TEST(UITextShadowPlan, ATileWiderThanTheAtlasIsSkippedWithAWarning) {
  Plan p;
  ASSERT_TRUE(p.font);
  TtTextFx fx = shadows({8});
  p.commands = {text_command(p.font, "wide", 10, 10, &fx), text_command(p.font, "ok", 10, 10, &fx)};
  p.commands[0].box.width = 2100;  // (2100 + 37.6) / 2 -> 1069 atlas pixels
  UiLogCapture log;
  ASSERT_EQ(p.plan(), 1u);
  EXPECT_EQ(log.count("ui: text-shadow atlas full, a shadow is skipped"), 1u);
  EXPECT_EQ(p.job(0).command, 1u);
}

// The walk: a wide layer becomes one text-shadow batch from its tile, pushed before the run's
// glyphs (so the text is drawn over it) and moved by the layer's offset; a narrow layer stays with
// the glyphs. Before the frame's prepass the wide layer is skipped, warned once for the UI.
TEST(UITextShadowPlan, WideLayerDrawsFromItsTileUnderTheText) {
  Plan p;
  ASSERT_TRUE(p.font);
  ui_text_draw_without_textures(p.ui, true);
  TtTextFx fx = shadows({8, 1});  // offset (2, 3): layer 0 wide, layer 1 narrow
  p.commands = {text_command(p.font, "Wide", 40, 40, &fx)};
  auto walk = [&](bool prepass) {
    ui_begin_frame(p.ui, nullptr, 0.016f);
    p.ui->width = 320, p.ui->height = 180;
    ui_end_frame(p.ui);
    EXPECT_EQ(p.plan(), 1u);
    if (prepass) ui_text_shadow_state(p.ui)->prepass_done = 1;  // as the GPU prepass leaves it
    ui_draw_commands(p.ui, p.ui->commands);
    ui_render_font_pages_serial(p.ui);
    return ui_walk_result(p.ui);
  };
  auto count = [](const UIWalkResult* r, u32 kind) {
    u32 n = 0;
    for (u32 i = 0; i < r->batch_count; i++) n += r->batches[i].kind == kind;
    return n;
  };
  const UIWalkResult* r = nullptr;
  for (u32 f = 0; f < 8 && (!r || !count(r, UI_BATCH_GLYPHS)); f++) r = walk(true);
  ASSERT_GT(count(r, UI_BATCH_GLYPHS), 0u) << "the glyphs never arrived";
  {
    UiLogCapture log;
    r = walk(false);
    EXPECT_EQ(count(r, UI_BATCH_TEXT_SHADOW), 0u);
    walk(false);
    EXPECT_EQ(log.count("ui: a wide text-shadow was drawn without its prepass"), 1u);
  }
  r = walk(true);
  ASSERT_EQ(count(r, UI_BATCH_TEXT_SHADOW), 1u);
  EXPECT_EQ(r->batches[0].kind, (u32)UI_BATCH_TEXT_SHADOW) << "the wide layer lies under every glyph batch";
  // Two glyph batches for the run: the narrow shadow, then the fill (no outline).
  EXPECT_EQ(count(r, UI_BATCH_GLYPHS), 2u);
  const UITextShadowJob& j = p.job(0);
  EXPECT_FLOAT_EQ(r->batches[0].bounds[0], j.screen_x + 2);
  EXPECT_FLOAT_EQ(r->batches[0].bounds[1], j.screen_y + 3);
  EXPECT_FLOAT_EQ(r->batches[0].bounds[2], j.screen_x + 2 + j.screen_width);
  EXPECT_EQ(r->batches[0].direct, 1u);
}
