// The font runtime: requests, batches over lanes, placement into page cells, and pages that do
// not depend on the number of lanes. Page textures go to a recorder that keeps CPU pages.
#include "font_test_build.h"
#include "font_test_util.h"
#include "os/lanes/lanes_harness.h"

struct PageRecorder {
  std::vector<std::vector<u8>> pages;
  u32 updates = 0;
};

static u64 rec_make(void* user, u32 w, u32 h) {
  PageRecorder* r = (PageRecorder*)user;
  r->pages.push_back(std::vector<u8>((size_t)w * h * 4, 0));
  return r->pages.size();
}

static void rec_update(void* user, u64 tex, u32 x, u32 y, u32 w, u32 h, const void* pixels) {
  PageRecorder* r = (PageRecorder*)user;
  std::vector<u8>& page = r->pages[tex - 1];
  for (u32 row = 0; row < h; row++) memcpy(&page[((size_t)(y + row) * FONT_PAGE_SIDE + x) * 4], (const u8*)pixels + (size_t)row * w * 4, 4ull * w);
  r->updates++;
}

static void rec_destroy(void*, u64) {}

// One frame: rasterize on every lane, then the flush on lane 0.
static u32 runtime_frame(UIFontRuntime* rt, u32 lanes) {
  u32 placed = 0;
  lane_harness_run_fn(lanes, lanes, [&](ThreadContext* ctx) {
    font_runtime_rasterize(rt);
    lane_sync(ctx);
    if (ctx->group_lane == 0) placed = font_runtime_flush(rt);
  });
  return placed;
}

TEST(FontRuntime, RequestsBatchesAndCells) {
  // 5000 glyphs: squares, and glyph 3 empty (a space).
  std::vector<Bytes> glyphs(5000, glyf_simple({{{0, 0, true}, {400, 0, true}, {400, 600, true}, {0, 600, true}}}));
  glyphs[4000] = Bytes();
  Bytes font = glyf_font(glyphs);
  PageRecorder rec;
  FontTextureApi api = {rec_make, rec_update, rec_destroy, &rec};
  UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, &api);
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(rt->glyph_count, 5000u);  // 4999 code points and the missing glyph
  EXPECT_EQ(rt->glyphs[4999].codepoint, MSDF_NOTDEF_CODEPOINT);
  EXPECT_EQ(rt->page_count, 20u);
  // A request twice leaves one entry; the 4097th pending glyph is ignored.
  font_runtime_request_glyph(rt, 0);
  font_runtime_request_glyph(rt, 0);
  EXPECT_EQ(rt->pending_count, 1u);
  for (u32 g = 1; g < 4097; g++) font_runtime_request_glyph(rt, g);
  EXPECT_EQ(rt->pending_count, 4096u);
  EXPECT_EQ(rt->states[4096], FONT_GLYPH_IDLE);
  EXPECT_EQ(rt->pending[4095], 4095u);
  font_runtime_destroy(rt);

  // 100 pending: 64 placed in the first frame, 36 in the second.
  rec = PageRecorder();
  rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, &api);
  ASSERT_NE(rt, nullptr);
  for (u32 g = 0; g < 100; g++) font_runtime_request_glyph(rt, g);
  EXPECT_EQ(runtime_frame(rt, 2), 64u);
  EXPECT_EQ(runtime_frame(rt, 2), 36u);
  EXPECT_EQ(runtime_frame(rt, 2), 0u);
  // A glyph without an outline (a space) is done after one batch, with its advance, and no cell.
  font_runtime_request_glyph(rt, 3999);
  EXPECT_EQ(runtime_frame(rt, 2), 0u);
  EXPECT_EQ(rt->states[3999], FONT_GLYPH_DONE);
  EXPECT_EQ(rt->glyphs[3999].resident, 0u);
  EXPECT_GT(rt->glyphs[3999].advance, 0.f);
  font_runtime_request_glyph(rt, 3999);
  EXPECT_EQ(rt->pending_count, 0u);
  // The 257th glyph placed goes to page 1, cell 0, at x 0, y 960.
  for (u32 g = 100; g < 300; g++) font_runtime_request_glyph(rt, g);
  while (runtime_frame(rt, 2)) {
  }
  u32 placed = 0, record = 0;
  for (u32 g = 0; g < 300 && placed < 257; g++)
    if (rt->glyphs[g].resident) placed++, record = g;
  ASSERT_EQ(placed, 257u);
  EXPECT_EQ(rt->glyphs[record].page, 1u);
  EXPECT_EQ(rt->glyphs[record].atlas[0], 0.5f);
  EXPECT_EQ(rt->glyphs[record].atlas[1], 960.5f);
  EXPECT_EQ(font_runtime_page_texture(rt, 1), 2u);
  EXPECT_EQ(font_runtime_page_texture(rt, 20), 0u);
  // The in-memory index carries layout hash 0 (only a written index has 4) and consistent kerning.
  const u8* index = (const u8*)font_runtime_glyph_map(rt);
  EXPECT_STREQ(font_cache_check_index(index, rt->index_size, nullptr), "index header");
  EXPECT_EQ(font_cache_check_kerning(index), nullptr);
  font_runtime_destroy(rt);
}

TEST(FontRuntime, PagesDoNotDependOnTheLaneCount) {
  std::vector<u8> bytes = font_read_file(font_test_path("Inter-Latin.otf"));
  std::vector<std::vector<std::vector<u8>>> results;
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    PageRecorder rec;
    FontTextureApi api = {rec_make, rec_update, rec_destroy, &rec};
    UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), 0, nullptr, &api);
    ASSERT_NE(rt, nullptr);
    for (u32 g = 0; g < 300 && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
    font_runtime_request_glyph(rt, rt->glyph_count - 1);  // the missing glyph
    u32 frames = 0, total = 0;
    while (u32 n = runtime_frame(rt, lanes)) total += n, frames++;
    EXPECT_EQ(frames, 5u);
    EXPECT_GT(total, 280u);
    EXPECT_EQ(rt->glyphs[rt->glyph_count - 1].resident, 1u);
    results.push_back(rec.pages);
    font_runtime_destroy(rt);
  }
  for (size_t i = 1; i < results.size(); i++) EXPECT_TRUE(results[i] == results[0]) << "lane count " << (1u << i);
}

TEST(FontRuntime, RefusesFacesItCannotUse) {
  Bytes not_a_font(100, 7);
  EXPECT_EQ(font_runtime_create_bytes(not_a_font.data(), (u32)not_a_font.size(), 0, nullptr, nullptr), nullptr);
  // A face without outlines or character maps.
  Bytes bare = sfnt_build({{tag4("head"), t_head()}, {tag4("hhea"), t_hhea(800, -200, 0, 1)}, {tag4("maxp"), t_maxp(2)}});
  EXPECT_EQ(font_runtime_create_bytes(bare.data(), (u32)bare.size(), 0, nullptr, nullptr), nullptr);
}

TEST(FontRuntime, EveryInstalledFontRasterizesItsFirstCodepoints) {
  FILE* p = popen("fc-list --format '%{file}\\n' 2>/dev/null | sort -u", "r");
  ASSERT_TRUE(p);
  std::vector<std::string> files;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.ends_with(".ttf") || s.ends_with(".otf") || s.ends_with(".ttc")) files.push_back(s);
  }
  pclose(p);
  if (files.empty()) GTEST_SKIP() << "fontconfig lists no fonts";
  // Every face is created; its first code points are rasterized (about 2 ms of CPU a glyph, so
  // fewer than the 256 of a full check in the test budget).
#if defined(QX_SANITIZE)
  const u32 FIRST = 8;
#else
  const u32 FIRST = 48;
#endif
  u32 faces = 0, placed = 0;
  for (const std::string& path : files) {
    std::vector<u8> bytes = font_read_file(path);
    u32 count = otf_u32(bytes.data()) == tag4("ttcf") ? otf_u32(bytes.data() + 8) : 1;
    for (u32 i = 0; i < count; i++) {
      UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), i, nullptr, nullptr);
      ASSERT_NE(rt, nullptr) << path << " face " << i;
      for (u32 g = 0; g < FIRST && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
      while (u32 n = runtime_frame(rt, 8)) placed += n;
      for (u32 g = 0; g < FIRST && g < rt->glyph_count; g++) ASSERT_EQ(rt->states[g], FONT_GLYPH_DONE) << path;
      font_runtime_destroy(rt);
      faces++;
    }
  }
  printf("  %u faces, %u glyphs placed\n", faces, placed);
}
