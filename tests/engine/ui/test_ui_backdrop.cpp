// Backdrop jobs collected at the end of the frame: downsample factor and remaining blur, the
// region refused as too wide, pass splits for panels side by side and one over another, the
// refusal of a ninth split once for the life of the UI, the paint's map into the atlas, and the
// walk's splits before their elements.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_paint.h"
#include "os/core/os_log.h"

namespace {

struct BackdropLogs {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((BackdropLogs*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  BackdropLogs() { os_log_set_sink(sink, this); }
  ~BackdropLogs() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& text) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

UIElementDesc frosted(const char* name, u32 index, f32 w, f32 h, f32 blur) {
  UIElementDesc d = {};
  d.id = ui_idi(name, index);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = UIColor{255, 255, 255, 60};
  d.backdrop_blur = blur;
  d.padding_left = d.padding_top = d.padding_right = d.padding_bottom = 10;
  return d;
}

template <typename F>
void backdrop_frame(UISystem* ui, F declare) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1;
  ui->width = 800, ui->height = 450;
  lay_set_layout_dimensions(800, 450);
  declare();
  ui_end_frame(ui);
}

// One job for a bare rectangle command of `width` x 40 target pixels at (10, 10).
const UIBackdropJob* collect_one(UISystem* ui, f32 width, f32 radius, f32 scale) {
  ui_backdrop_frame_reset(ui);
  ui->scale = scale;
  ui->width = 8000, ui->height = 450;
  UIRenderCommand cmd = {};
  cmd.command_type = UI_RENDER_COMMAND_RECTANGLE;
  cmd.box = UIBox{10 / scale, 10 / scale, width / scale, 40 / scale};
  cmd.transform = ui_transform_identity();
  UIElementExt ext = {};
  ext.tag = UI_ELEMENT_EXT_TAG;
  ext.backdrop_blur = radius;
  ext.backdrop_enabled = 1;
  ext.backdrop_job = -1;
  if (!ui_backdrop_collect(ui, &cmd, 3, &ext, nullptr, 0)) return nullptr;
  u32 n = 0;
  const UIBackdropJob* jobs = ui_backdrop_jobs(ui, &n);
  EXPECT_EQ(ext.backdrop_job, (i32)n - 1);
  return &jobs[n - 1];
}

}  // namespace

TEST(UIBackdrop, BlurTableAndTooWideRegion) {
  BackdropLogs logs;
  UISystem* ui = ui_create(nullptr, nullptr);
  struct Case {
    f32 radius, scale, width;
    u32 n;
    f32 remaining;
  } cases[] = {
      {0.5f, 1, 100, 1, 0.5f},
      {40, 2, 100, 32, sqrtf(2.5f * 2.5f - 1023.0f / (12.0f * 1024.0f) - 1.0f / 6.0f)},
      {4, 1, 100, 2, sqrtf(4.0f - 3.0f / 48.0f - 1.0f / 6.0f)},
      {4, 1, 5000, 4, sqrtf(1.0f - 15.0f / 192.0f - 1.0f / 6.0f)},  // n 2 is 2500 wide: refused once, placed at n 4
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.radius);
    const UIBackdropJob* j = collect_one(ui, k.width, k.radius, k.scale);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->downsample, k.n);
    EXPECT_NEAR(j->sigma, k.remaining, 1e-5f);
    EXPECT_EQ(j->atlas_width, (u32)ceilf(k.width / (f32)k.n));
    EXPECT_EQ(j->split, 0u) << "the first job of a frame opens a split";
  }
  EXPECT_EQ(ui_backdrop_state(ui)->refused, (u32)UI_BACKDROP_REFUSE_TOO_WIDE);
  EXPECT_EQ(logs.count("ui: backdrop-filter: a region too wide for its blur is downsampled further than it needs"), 1u);
  ASSERT_TRUE(collect_one(ui, 5000, 4, 1));
  EXPECT_EQ(logs.count("too wide"), 1u) << "each refusal kind is logged once for the life of the UI";
  // A region from 0 to 10 pixels of blur 0 adds nothing.
  EXPECT_FALSE(collect_one(ui, 100, 0, 1));
}

TEST(UIBackdrop, SplitsForSideBySideAndStackedPanels) {
  BackdropLogs logs;
  UISystem* ui = ui_create(nullptr, nullptr);
  auto splits = [&] { return ui_backdrop_state(ui)->split_count; };
  u32 n = 0;

  // Two frosted panels side by side: one split before the first, nothing drawn since under the second.
  backdrop_frame(ui, [] {
    lay_open_element();
    UIElementDesc row = {};
    row.id = ui_id("BackdropRow");
    row.layout_direction = LAY_LEFT_TO_RIGHT;
    row.child_gap = 20;
    ui_configure(&row);
    for (u32 i = 0; i < 2; i++) {
      lay_open_element();
      UIElementDesc d = frosted("SidePanel", i, 200, 120, 8);
      ui_configure(&d);
      lay_close_element();
    }
    lay_close_element();
  });
  const UIBackdropJob* jobs = ui_backdrop_jobs(ui, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(splits(), 1u);
  EXPECT_EQ(jobs[0].split, 0u);
  EXPECT_EQ(jobs[1].split, 0u);
  EXPECT_EQ(jobs[0].region_width, 200u);
  EXPECT_EQ(jobs[1].region_x, 220u);
  EXPECT_EQ(jobs[1].atlas_x, jobs[0].atlas_width + 1) << "shelf-packed with a pixel between";
  EXPECT_EQ(ui_backdrop_state(ui)->atlas_height, 256u);

  // Panels nested one in another: each overlaps the one drawn before it, so each opens a split;
  // with nine the ninth is refused and logged once across frames.
  auto nested = [](u32 count) {
    return [count] {
      for (u32 i = 0; i < count; i++) {
        lay_open_element();
        UIElementDesc d = frosted("NestedPanel", i, 400 - 20.0f * (f32)i, 400 - 20.0f * (f32)i, 6);
        ui_configure(&d);
      }
      for (u32 i = 0; i < count; i++) lay_close_element();
    };
  };
  backdrop_frame(ui, nested(2));
  ui_backdrop_jobs(ui, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(splits(), 2u);
  for (u32 f = 0; f < 2; f++) {
    backdrop_frame(ui, nested(9));
    jobs = ui_backdrop_jobs(ui, &n);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(splits(), 8u);
    EXPECT_EQ(jobs[7].split, 7u);
  }
  EXPECT_EQ(logs.count("ui: backdrop-filter: more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it"), 1u);

  // The panel's paint record maps target pixels into its atlas tile.
  u32 records = 0;
  const UIPaintRecord* r = ui_paint_records(ui, &records);
  const UIBackdropJob* j = &jobs[1];
  f32 h = (f32)ui_backdrop_state(ui)->atlas_height, nn = (f32)j->downsample;
  bool found = false;
  for (u32 i = 0; i < records && !found; i++) {
    if (r[i].w[24] != 3.0f || r[i].w[0] != 1.0f / (2048.0f * nn)) continue;
    if (fabsf(r[i].w[2] - ((f32)j->atlas_x - (f32)j->region_x / nn) / 2048.0f) > 1e-7f) continue;
    found = true;
    EXPECT_FLOAT_EQ(r[i].w[1], 1.0f / (nn * h));
    EXPECT_FLOAT_EQ(r[i].w[3], ((f32)j->atlas_y - (f32)j->region_y / nn) / h);
    EXPECT_FLOAT_EQ(r[i].w[4], ((f32)j->atlas_x + 0.5f) / 2048.0f);
    EXPECT_FLOAT_EQ(r[i].w[7], ((f32)j->atlas_y + (f32)j->atlas_height - 0.5f) / h);
  }
  EXPECT_TRUE(found) << "the second panel's backdrop record";
}

// The walk: each split goes in before the element that opened it, and a frosted panel's quad
// names its job (word 27) and draws directly, so the layers never hold a blurred backdrop.
TEST(UIBackdrop, WalkPutsEachSplitBeforeItsElement) {
  UISystem* ui = ui_create(nullptr, nullptr);
  backdrop_frame(ui, [] {
    for (u32 i = 0; i < 2; i++) {
      lay_open_element();
      UIElementDesc d = frosted("WalkPanel", i, 300 - 40.0f * (f32)i, 200 - 40.0f * (f32)i, 6);
      ui_configure(&d);
    }
    for (u32 i = 0; i < 2; i++) lay_close_element();
  });
  ASSERT_EQ(ui_backdrop_state(ui)->split_count, 2u);
  ui_draw_commands(ui, ui->commands);
  const UIWalkResult* r = ui_walk_result(ui);
  std::vector<u32> order;  // split jobs, and 100 + the backdrop job of each backdrop quad
  for (u32 i = 0; i < r->batch_count; i++) {
    const UIDrawBatch& b = r->batches[i];
    if (b.kind == UI_BATCH_SPLIT) order.push_back(b.job);
    if (b.kind != UI_BATCH_QUADS) continue;
    for (u32 q = 0; q < b.count; q++) {
      f32 job = r->quads[b.first + q].w[27];
      if (job < 0.5f) continue;
      EXPECT_EQ(b.direct, 1u);
      order.push_back(100 + (u32)job - 1);
    }
  }
  EXPECT_EQ(order, (std::vector<u32>{0, 100, 1, 101}));
}
