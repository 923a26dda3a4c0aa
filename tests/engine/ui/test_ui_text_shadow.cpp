// The wide text shadows' plan: downsample and taps by blur, tiles re-rendered by a half-pixel move
// but not a whole-pixel one, every tile re-rendered when a font page becomes resident or the atlas
// grows, and at most 256 tiles a frame with one warning. Planned without a device on DejaVu Sans.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/ui/ui_font_test_util.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_shadow.h"

namespace {

struct ShadowText {
  TtTextFx fx = {};
  UIRenderCommand cmd = {};
};

// A text command "Shadow" of size 32 in a box at (x, y) with one layer of each listed blur.
void shadow_text(ShadowText* t, u64 font, f32 x, f32 y, f32 height, std::vector<f32> blurs) {
  static const char* text = "Shadow";
  t->fx.tag = UI_TEXT_FX_TAG;
  t->fx.paint = -1;
  t->fx.layer_count = (u32)blurs.size();
  for (u32 i = 0; i < blurs.size(); i++) t->fx.layers[i] = TtTextShadow{0, 0, 0, 255, 2, 2, blurs[i]};
  UIRenderCommand& c = t->cmd;
  c = {};
  c.command_type = UI_RENDER_COMMAND_TEXT;
  c.box = UIBox{x, y, 100, height};
  c.data.text.length = 6;
  c.data.text.chars = text;
  c.data.text.base_chars = text;
  c.data.text.color = UIColor{255, 255, 255, 255};
  c.data.text.font_id = ui_font_id(font);
  c.data.text.font_size = 32;
  c.data.text.element_box = c.box;
  c.baseline = 30;
  c.opacity = 1;
  c.second_factor = 1;
  c.transform = ui_transform_identity();
  c.user_data = &t->fx;
}

// Plans and cache-tests a frame of these texts; returns the dirty flags.
std::vector<u8> plan(UISystem* ui, std::vector<ShadowText>& texts) {
  std::vector<UIRenderCommand> cmds;
  for (ShadowText& t : texts) {
    t.cmd.user_data = &t.fx;
    cmds.push_back(t.cmd);
  }
  UIRenderCommandArray saved = ui->commands;
  ui->commands.items = cmds.data();
  ui->commands.length = ui->commands.capacity = (i32)cmds.size();
  ui->scale = 1;
  ui->width = 800, ui->height = 450;
  ui_plan_text_shadows(ui);
  ui->commands = saved;
  std::vector<u8> dirty(UI_TEXT_SHADOW_JOBS_MAX);
  u32 n = 0;
  ui_text_shadow_jobs(ui, &n);
  dirty.resize(n);
  ui_text_shadow_mark_dirty(ui, dirty.data());
  return dirty;
}

}  // namespace

TEST(UITextShadow, DownsampleAndTapsByBlur) {
  struct Case {
    f32 blur, sigma;
    u32 k, taps;
  } cases[] = {{8, 4, 2, 6}, {40, 20, 8, 8}, {200, 100, 16, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blur);
    f32 sigma = ui_text_shadow_sigma(c.blur, 1);
    EXPECT_EQ(sigma, c.sigma);
    u32 k = ui_text_shadow_downsample(sigma);
    EXPECT_EQ(k, c.k);
    EXPECT_EQ(ui_text_shadow_taps(sigma / (f32)k), c.taps);
  }
  EXPECT_EQ(ui_text_shadow_downsample(3), 1u);
  EXPECT_EQ(ui_text_shadow_atlas_rows(256), 256u);
  EXPECT_EQ(ui_text_shadow_atlas_rows(300), 512u);
}

TEST(UITextShadow, TilesCachedByHashAndPlacement) {
  UiTestLane lane;
  UiLogCapture logs;
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  ASSERT_NE(font, 0u) << "DejaVu Sans (fonts-dejavu-core)";

  std::vector<ShadowText> texts(2);
  shadow_text(&texts[0], font, 10, 20, 40, {8, 1});  // blur 1 stays in the distance field
  shadow_text(&texts[1], font, 300, 20, 40, {40});
  std::vector<u8> dirty = plan(ui, texts);
  u32 n = 0;
  const UITextShadowJob* jobs = ui_text_shadow_jobs(ui, &n);
  ASSERT_EQ(n, 2u) << "two wide layers";
  EXPECT_EQ(jobs[0].layer, 0u);
  EXPECT_EQ(jobs[0].inverse_downsample, 0.5f);
  EXPECT_EQ(jobs[0].blur, 2.0f);
  EXPECT_EQ(jobs[1].inverse_downsample, 0.125f);
  EXPECT_EQ(jobs[1].blur, 2.5f);
  EXPECT_EQ(jobs[1].atlas_x, jobs[0].tile_width + 1);
  EXPECT_EQ(dirty, (std::vector<u8>{1, 1}));
  EXPECT_EQ(ui_text_shadow_state(ui)->atlas_height, 256u);

  EXPECT_EQ(plan(ui, texts), (std::vector<u8>{0, 0})) << "a still screen re-renders nothing";
  texts[0].cmd.box.x += 1, texts[0].cmd.box.y -= 3;
  EXPECT_EQ(plan(ui, texts), (std::vector<u8>{0, 0})) << "a whole-pixel move at scale 1";
  texts[1].cmd.box.x += 0.5f;
  EXPECT_EQ(plan(ui, texts), (std::vector<u8>{0, 1})) << "a half-pixel move";
  ui->fonts->content_counter++;  // a cooked page became resident
  EXPECT_EQ(plan(ui, texts), (std::vector<u8>{1, 1}));

  // A tall text needs 300 rows or more: the atlas doubles and every tile is re-rendered.
  texts.resize(3);
  shadow_text(&texts[2], font, 10, 100, 540, {8});
  EXPECT_EQ(plan(ui, texts), (std::vector<u8>{1, 1, 1}));
  jobs = ui_text_shadow_jobs(ui, &n);
  EXPECT_GT(ui_text_shadow_state(ui)->used_height, 256u);
  EXPECT_LE(ui_text_shadow_state(ui)->used_height, 512u);
  EXPECT_EQ(ui_text_shadow_state(ui)->atlas_height, 512u);

  // 257 wide layers: 256 planned, one WARN, the atlas sized for those.
  std::vector<ShadowText> many(65);
  for (u32 i = 0; i < 64; i++) shadow_text(&many[i], font, 10, 10, 20, {8, 10, 12, 14});
  shadow_text(&many[64], font, 10, 10, 20, {8});
  u32 warns = logs.count("ui: more than 256 wide text-shadows this frame, the rest are skipped");
  plan(ui, many);
  jobs = ui_text_shadow_jobs(ui, &n);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(logs.count("ui: more than 256 wide text-shadows this frame, the rest are skipped"), warns + 1);
  u32 bottom = 0;
  for (u32 i = 0; i < n; i++) bottom = std::max(bottom, jobs[i].atlas_y + jobs[i].tile_height + 1);
  EXPECT_EQ(ui_text_shadow_state(ui)->used_height, bottom);
  EXPECT_EQ(ui_text_shadow_state(ui)->atlas_height, std::max(512u, ui_text_shadow_atlas_rows(bottom)));
}
