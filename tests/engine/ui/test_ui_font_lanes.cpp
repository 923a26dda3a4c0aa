// Rasterizing OS glyphs on the lanes: ui_render_font_pages entered by 1, 2, 4 and 8 lanes of a
// group places the same glyph records and writes byte-identical page copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/ui/ui_font_test_util.h"

namespace {

struct LanePages {
  std::vector<u8> page;
  std::vector<MsdfGlyph> glyphs;
};

LanePages rasterize_on(u32 lanes, const std::string& folder) {
  LanePages out;
  LaneGroup group = {};
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; i++) tctx_create(&ctx[i], i, lanes, &group, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&ctx[0]);
  UIInitDesc d = {};
  d.font_cache_dir = folder.c_str();  // a cache keeps CPU copies of the pages
  UISystem* ui = ui_create(&d, nullptr);
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  UIFont* f = ui_font_get(ui, font);
  if (!f || !f->runtime) return out;
  UIFontRuntime* rt = f->runtime;
  for (u32 g = 0; g < 96 && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
  // Each frame: every lane rasterizes its share, then lane 0 places the batch.
  for (u32 frame = 0; frame < 3; frame++) {
    auto body = [&](u32 lane) {
      ui_render_font_pages(ui);
      lane_group_sync(&group, lanes);
      if (lane == 0) ui_fonts_update(ui);
      lane_group_sync(&group, lanes);
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < lanes; i++)
      threads.emplace_back([&, i] {
        tctx_set_current(&ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    body(0);
    for (std::thread& t : threads) t.join();
  }
  if (rt->page_copies && rt->page_copies[0]) out.page.assign(rt->page_copies[0], rt->page_copies[0] + FONT_PAGE_BYTES);
  out.glyphs.assign(rt->glyphs, rt->glyphs + 96);
  tctx_set_current(nullptr);
  for (u32 i = 0; i < lanes; i++) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  return out;
}

TEST(UIFontLanes, PagesAreByteIdenticalOnOneToEightLanes) {
  char tmpl[] = "/tmp/qx_ui_font_lanes_XXXXXX";
  std::string root = mkdtemp(tmpl);
  LanePages one = rasterize_on(1, root + "/1");
  ASSERT_EQ(one.page.size(), (size_t)FONT_PAGE_BYTES);
  u32 placed = 0;
  for (const MsdfGlyph& g : one.glyphs) placed += g.resident;
  EXPECT_GT(placed, 80u);  // 96 asked, 64 a frame; a space has no ink and stays empty
  for (u32 lanes : {2u, 4u, 8u}) {
    SCOPED_TRACE(lanes);
    LanePages other = rasterize_on(lanes, root + "/" + std::to_string(lanes));
    ASSERT_EQ(other.page.size(), one.page.size());
    EXPECT_EQ(memcmp(other.page.data(), one.page.data(), one.page.size()), 0);
    EXPECT_EQ(memcmp(other.glyphs.data(), one.glyphs.data(), one.glyphs.size() * sizeof(MsdfGlyph)), 0);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
