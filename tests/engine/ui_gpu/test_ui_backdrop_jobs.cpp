// Backdrop-filter jobs without a device: pass splits for side-by-side and stacked frosted panels,
// the split ceiling refused once per UI, the downsample and remaining-blur table, a region too
// wide for its blur, the atlas mapping of a job.
#include <gtest/gtest.h>

#include <math.h>

#include <array>
#include <string>
#include <vector>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "os/core/os_log.h"

namespace {

struct Logs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Logs*)user)->lines.emplace_back(r->message, r->message_len); }
  Logs() { os_log_set_sink(sink, this); }
  ~Logs() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A frame of frosted panels: each panel's job is collected over the bounds of everything drawn
// before it (here the panels themselves), as the paint pass does.
struct Frame {
  UISystem* ui;
  std::vector<UIRenderCommand> commands;
  std::vector<UIElementExt> exts;
  u32 added = 0;

  Frame(UISystem* u, f32 width, f32 height, f32 scale) : ui(u) {
    ui->width = width, ui->height = height, ui->scale = scale;
    ui_backdrop_frame_reset(ui);
  }
  void panel(f32 x, f32 y, f32 w, f32 h, f32 blur) {
    UIRenderCommand c = {};
    c.command_type = UI_RENDER_COMMAND_RECTANGLE;
    c.box = UIBox{x, y, w, h};
    c.transform = ui_transform_identity();
    commands.push_back(c);
    UIElementExt e = {};
    e.tag = UI_ELEMENT_EXT_TAG;
    e.backdrop_blur = blur;
    e.backdrop_factor = 1;
    e.backdrop_enabled = 1;
    e.backdrop_job = -1;
    exts.push_back(e);
  }
  void collect() {
    std::vector<std::array<f32, 4>> content;
    for (size_t i = 0; i < commands.size(); i++) {
      added += ui_backdrop_collect(ui, &commands[i], (u32)i, &exts[i], (const f32(*)[4])content.data(), (u32)content.size());
      const UIBox& b = commands[i].box;
      content.push_back({b.x * ui->scale, b.y * ui->scale, b.width * ui->scale, b.height * ui->scale});
    }
    ui_backdrop_finish(ui);
  }
  const UIBackdropJob& job(u32 i) const {
    u32 n;
    return ui_backdrop_jobs(ui, &n)[i];
  }
};

}  // namespace

TEST(UIBackdropJobs, SplitsFollowOverlapWithContentDrawnSinceTheLastSplit) {
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  struct Case {
    const char* name;
    std::vector<std::array<f32, 4>> panels;
    u32 jobs, splits;
  } cases[] = {
      {"two side by side", {{20, 20, 200, 120}, {240, 20, 200, 120}}, 2, 1},
      {"touching edges do not overlap", {{20, 20, 200, 120}, {220, 20, 200, 120}}, 2, 1},
      {"one over another", {{20, 20, 300, 200}, {60, 60, 100, 80}}, 2, 2},
      {"side by side, then one over the first", {{20, 20, 200, 120}, {240, 20, 200, 120}, {40, 40, 50, 50}}, 3, 2},
      {"nine stacked: the ninth refused", std::vector<std::array<f32, 4>>(9, std::array<f32, 4>{30, 30, 100, 100}), 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(ui, 800, 450, 1);
    for (const auto& p : c.panels) f.panel(p[0], p[1], p[2], p[3], 6);
    f.collect();
    EXPECT_EQ(f.added, c.jobs);
    EXPECT_EQ(ui_backdrop_state(ui)->split_count, c.splits);
    for (u32 i = 0; i < c.jobs; i++) EXPECT_EQ(f.exts[i].backdrop_job, (i32)i);
    if (c.panels.size() > c.jobs) {
      EXPECT_EQ(f.exts.back().backdrop_job, -1) << "a refused element keeps its plain colour";
    }
    EXPECT_EQ(f.job(0).split, 0u);
    EXPECT_EQ(ui_backdrop_state(ui)->split_keys[0], 0u);
  }
  // The stacked case again: the split ceiling is logged once for the life of the UI.
  Frame again(ui, 800, 450, 1);
  for (u32 i = 0; i < 9; i++) again.panel(30, 30, 100, 100, 6);
  again.collect();
  EXPECT_EQ(logs.count("ui: backdrop-filter: more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it"), 1u);
}

TEST(UIBackdropJobs, DownsampleAndRemainingBlur) {
  UISystem* ui = ui_create(nullptr, nullptr);
  struct Case {
    f32 radius, scale, sigma;
    u32 n;
  } cases[] = {{0.5f, 1, 0.5f, 1}, {3, 1, 3, 1}, {4, 1, 4, 2}, {12, 1, 12, 4}, {40, 2, 80, 32}, {200, 1, 200, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius << " at scale " << c.scale);
    Frame f(ui, 800, 450, c.scale);
    f.panel(10, 10, 200, 100, c.radius);
    f.collect();
    ASSERT_EQ(f.added, 1u);
    const UIBackdropJob& j = f.job(0);
    EXPECT_EQ(j.downsample, c.n);
    f32 s = c.sigma / c.n;
    f32 want = c.n == 1 ? s : sqrtf(fmaxf(s * s - (c.n * c.n - 1.0f) / (12.0f * c.n * c.n) - 1.0f / 6.0f, 0.04f));
    EXPECT_FLOAT_EQ(j.sigma, want);
    EXPECT_EQ(j.region_width, (u32)(200 * c.scale));
    EXPECT_EQ(j.atlas_width, (u32)ceilf(200 * c.scale / c.n));
  }
  EXPECT_FLOAT_EQ(ui_backdrop_remaining_sigma(0.5f, 1), 0.5f);
  EXPECT_NEAR(ui_backdrop_remaining_sigma(80, 32), sqrtf(2.5f * 2.5f - 1023.0f / 12288.0f - 1.0f / 6.0f), 1e-6);
}

TEST(UIBackdropJobs, ARegionTooWideForItsBlurIsDownsampledFurtherOnce) {
  UISystem* ui = ui_create(nullptr, nullptr);
  Logs logs;
  for (u32 frame = 0; frame < 2; frame++) {
    Frame f(ui, 6000, 400, 1);
    f.panel(0, 0, 5000, 100, 4);  // n = 2 would need 2500 atlas pixels
    f.collect();
    ASSERT_EQ(f.added, 1u);
    EXPECT_EQ(f.job(0).downsample, 4u);
    EXPECT_EQ(f.job(0).atlas_width, 1250u);
  }
  EXPECT_EQ(logs.count("ui: backdrop-filter: a region too wide for its blur is downsampled further than it needs"), 1u);
}

TEST(UIBackdropJobs, RegionsClipToTheTargetAndMapIntoTheAtlas) {
  UISystem* ui = ui_create(nullptr, nullptr);
  Frame f(ui, 400, 300, 1.5f);
  f.panel(-10.2f, 250.5f, 100, 70, 2);  // runs past the left and bottom edges
  f.panel(500, 0, 10, 10, 2);           // off the target: nothing, nothing logged
  f.panel(100, 100, 0, 50, 2);          // empty
  f.panel(120, 20, 60, 40, 0);          // no blur
  f.collect();
  ASSERT_EQ(f.added, 1u);
  const UIBackdropJob& j = f.job(0);
  EXPECT_EQ(j.region_x, 0u);
  EXPECT_EQ(j.region_y, 375u);  // floor(250.5 x 1.5)
  EXPECT_EQ(j.region_width, 135u);  // ceil(89.8 x 1.5)
  EXPECT_EQ(j.region_height, 75u);  // up to the target's 450
  EXPECT_EQ(j.downsample, 1u);
  EXPECT_EQ(ui_backdrop_state(ui)->atlas_height, 256u);
  // A second job on the shelf, then the mapping: target pixel -> atlas texel.
  Frame g(ui, 800, 450, 1);
  g.panel(10, 10, 100, 50, 1);
  g.panel(200, 200, 64, 32, 8);  // n = 4: 16 x 8 atlas pixels at x 101
  g.collect();
  ASSERT_EQ(g.added, 2u);
  const UIBackdropJob& k = g.job(1);
  EXPECT_EQ(k.atlas_x, 101u);
  EXPECT_EQ(k.atlas_y, 0u);
  f32 w[8];
  ui_backdrop_paint_words(ui, &k, w);
  f32 px = 200 + 4 * 3, py = 200 + 4 * 5;  // the region's texel (3, 5)
  EXPECT_FLOAT_EQ((px * w[0] + w[2]) * 2048, 101 + 3);
  EXPECT_FLOAT_EQ((py * w[1] + w[3]) * 256, 0 + 5);
  EXPECT_FLOAT_EQ(w[4] * 2048, 101.5f);
  EXPECT_FLOAT_EQ(w[6] * 2048, 101 + 16 - 0.5f);
  EXPECT_FLOAT_EQ(w[7] * 256, 8 - 0.5f);
}

// Through a declared frame: the paint pass collects frosted panels in command order over what
// was drawn before them, and each panel's backdrop record (first, flag 4) maps into its job's
// atlas place.
TEST(UIBackdropJobs, ThePaintPassCollectsDeclaredPanels) {
  UISystem* ui = ui_create(nullptr, nullptr);
  auto panel = [](const char* name, f32 x, f32 y, f32 w, f32 h, f32 blur) {
    UIElementDesc d = {};
    d.id = ui_id(name);
    d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
    d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
    d.background_color = UIColor{255, 255, 255, 60};
    d.backdrop_blur = blur;
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    d.floating.offset = UIVec2{x, y};
    lay_open_element();
    ui_configure(&d);
    lay_close_element();
  };
  for (u32 over = 0; over < 2; over++) {
    ui_begin_frame(ui, nullptr, 0.016f);
    ui->scale = 1;
    ui->width = 800, ui->height = 450;
    lay_set_layout_dimensions(800, 450);
    panel("FrostA", 20, 20, 200, 100, 6);
    panel("FrostB", over ? 60 : 300, 40, 120, 60, 6);
    ui_end_frame(ui);
    u32 n = 0;
    const UIBackdropJob* jobs = ui_backdrop_jobs(ui, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ui_backdrop_state(ui)->split_count, over ? 2u : 1u);
    UIRenderCommandArray cmds = ui_render_commands(ui);
    u32 seen = 0;
    for (i32 j = 0; j < cmds.length; j++) {
      const UIElementExt* e = (const UIElementExt*)cmds.items[j].user_data;
      if (cmds.items[j].command_type != UI_RENDER_COMMAND_RECTANGLE || !e || e->tag != UI_ELEMENT_EXT_TAG) continue;
      ASSERT_GE(e->backdrop_job, 0);
      EXPECT_EQ(jobs[e->backdrop_job].command, (u32)j);
      EXPECT_EQ(e->paint_flags, 4u);
      u32 count = 0;
      const UIPaintRecord* r = ui_paint_records(ui, &count);
      ASSERT_LT((u32)e->paint_index, count);
      f32 w[8];
      ui_backdrop_paint_words(ui, &jobs[e->backdrop_job], w);
      for (u32 k = 0; k < 8; k++) EXPECT_EQ(r[e->paint_index].w[k], w[k]);
      EXPECT_EQ(r[e->paint_index].w[24], 3.0f);
      seen++;
    }
    EXPECT_EQ(seen, 2u);
  }
}
