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
  UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, nullptr, 0, &api);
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
  rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, nullptr, 0, &api);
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
    UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), 0, nullptr, nullptr, 0, &api);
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
  EXPECT_EQ(font_runtime_create_bytes(not_a_font.data(), (u32)not_a_font.size(), 0, nullptr, nullptr, 0, nullptr), nullptr);
  // A face without outlines or character maps.
  Bytes bare = sfnt_build({{tag4("head"), t_head()}, {tag4("hhea"), t_hhea(800, -200, 0, 1)}, {tag4("maxp"), t_maxp(2)}});
  EXPECT_EQ(font_runtime_create_bytes(bare.data(), (u32)bare.size(), 0, nullptr, nullptr, 0, nullptr), nullptr);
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
      UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), i, nullptr, nullptr, 0, nullptr);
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

// ---------------------------------------------------------------------------------------------
// The cache on disk

#include <sys/wait.h>
#include <unistd.h>

#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

struct LogCapture {
  std::vector<std::string> lines;
};

static void capture_sink(const LogSinkRecord* r, void* user) {
  ((LogCapture*)user)->lines.push_back(std::string(r->message, r->message_len));
}

static std::string cache_dir(const char* what) {
  char buf[256];
  snprintf(buf, sizeof buf, "/tmp/qx_font_cache_%d_%s", (int)getpid(), what);
  std::string cmd = std::string("rm -rf ") + buf;
  if (system(cmd.c_str()) != 0) ADD_FAILURE();
  return buf;
}

static std::vector<std::string> dir_files(const std::string& dir) {
  std::vector<std::string> out;
  std::string cmd = "ls -1 " + dir + " 2>/dev/null | sort";
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) pclose(p);
  return out;
}

// Builds a runtime over Inter with the cache in `dir`, places `count` glyphs, and destroys it.
static std::vector<std::vector<u8>> cache_session(const std::vector<u8>& font, const std::string& dir, u32 first, u32 count,
                                                  LogCapture* log = nullptr) {
  PageRecorder rec;
  FontTextureApi api = {rec_make, rec_update, rec_destroy, &rec};
  if (log) os_log_set_sink(capture_sink, log);
  UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, dir.c_str(), 77, &api);
  if (log) os_log_set_sink(nullptr, nullptr);
  EXPECT_NE(rt, nullptr);
  for (u32 g = first; g < first + count && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
  while (runtime_frame(rt, 4)) {
  }
  font_runtime_destroy(rt);
  return rec.pages;
}

TEST(FontRuntimeCache, SaveAndReloadGiveTheSameIndexAndPages) {
  std::vector<u8> font = font_read_file(font_test_path("Inter-Latin.otf"));
  std::string dir = cache_dir("reload");
  LogCapture fresh;
  std::vector<std::vector<u8>> built = cache_session(font, dir, 0, 300, &fresh);
  for (auto& l : fresh.lines) EXPECT_EQ(l.find("font cache"), std::string::npos) << l;  // a missing index: no message
  std::vector<std::string> files = dir_files(dir);
  ASSERT_EQ(files.size(), 3u);  // index, the full page 0, the filling page 1
  std::vector<u8> index = font_read_file(dir + "/font_77.qxa");
  EXPECT_EQ(font_cache_check_index(index.data(), index.size(), "font_77"), nullptr);
  // Reload: every glyph comes back resident, the pages equal what was uploaded.
  PageRecorder rec;
  FontTextureApi api = {rec_make, rec_update, rec_destroy, &rec};
  LogCapture log;
  os_log_set_sink(capture_sink, &log);
  UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, dir.c_str(), 77, &api);
  os_log_set_sink(nullptr, nullptr);
  ASSERT_NE(rt, nullptr);
  bool loaded = false;
  for (auto& l : log.lines) loaded |= l.find("loaded cache") != std::string::npos;
  EXPECT_TRUE(loaded);
  EXPECT_EQ(std::vector<u8>((const u8*)font_runtime_glyph_map(rt), (const u8*)font_runtime_glyph_map(rt) + rt->index_size), index);
  ASSERT_EQ(rec.pages.size(), 2u);
  EXPECT_TRUE(rec.pages[0] == built[0]);
  EXPECT_TRUE(rec.pages[1] == built[1]);
  // New glyphs go on after the cached ones.
  u32 next = rt->next_cell;
  for (u32 g = 300; g < 340 && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
  while (runtime_frame(rt, 2)) {
  }
  EXPECT_GT(rt->next_cell, next);
  font_runtime_destroy(rt);
  // The index was rewritten and the superseded page 1 file deleted.
  files = dir_files(dir);
  EXPECT_EQ(files.size(), 3u);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(FontRuntimeCache, BadCachesAreDiscarded) {
  std::vector<u8> font = font_read_file(font_test_path("Inter-Latin.otf"));
  struct Case {
    const char* reason;
    void (*tamper)(const std::string& dir, std::vector<u8>& index);
  };
  auto glyph = [](std::vector<u8>& b, u32 i) {
    i32 off;
    memcpy(&off, &b[100], 4);
    return (MsdfGlyph*)&b[(size_t)(100 + off) + 52ull * i];
  };
  static decltype(glyph) g_glyph = glyph;
  const Case cases[] = {
      {"glyph order", [](const std::string&, std::vector<u8>& b) { g_glyph(b, 5)->codepoint = 1; }},
      {"glyph cell", [](const std::string&, std::vector<u8>& b) {
         // Two resident glyphs in one cell.
         MsdfGlyph* first = nullptr;
         for (u32 i = 0; i < 64; i++) {
           MsdfGlyph* g = g_glyph(b, i);
           if (!g->resident) continue;
           if (!first) {
             first = g;
             continue;
           }
           g->page = first->page;
           memcpy(g->atlas, first->atlas, sizeof(g->atlas));
           break;
         }
       }},
      {"glyph cell", [](const std::string&, std::vector<u8>& b) {
         for (u32 i = 0; i < 64; i++)
           if (g_glyph(b, i)->resident) {
             g_glyph(b, i)->atlas[2] = 2000;  // past the page
             break;
           }
       }},
      {"cell gap", [](const std::string&, std::vector<u8>& b) {
         // The glyph in the last used cell moves one cell on, leaving a gap.
         MsdfGlyph* last = nullptr;
         u32 last_cell = 0;
         for (u32 i = 0; i < 534; i++) {
           MsdfGlyph* g = g_glyph(b, i);
           if (!g->resident) continue;
           u32 cell = g->page * 256 + (15 - (u32)g->atlas[1] / 64) * 16 + (u32)g->atlas[0] / 64;
           if (!last || cell > last_cell) last = g, last_cell = cell;
         }
         ASSERT_TRUE(last && (u32)last->atlas[0] / 64 < 15);
         last->atlas[0] += 64, last->atlas[2] += 64;
       }},
      {"page file", [](const std::string& dir, std::vector<u8>&) {
         std::vector<std::string> files = dir_files(dir);
         for (auto& f : files)
           if (f.find(".p000.") != std::string::npos) {
             std::vector<u8> page = font_read_file(dir + "/" + f);
             page[page.size() - 7] ^= 1;
             FILE* o = fopen((dir + "/" + f).c_str(), "wb");
             fwrite(page.data(), 1, page.size(), o);
             fclose(o);
           }
       }},
      {"index header", [](const std::string&, std::vector<u8>& b) { b[32] = 0; }},
  };
  for (const Case& c : cases) {
    std::string dir = cache_dir("bad");
    cache_session(font, dir, 0, 300);
    std::vector<u8> index = font_read_file(dir + "/font_77.qxa");
    c.tamper(dir, index);
    FILE* o = fopen((dir + "/font_77.qxa").c_str(), "wb");
    fwrite(index.data(), 1, index.size(), o);
    fclose(o);
    // A file of another index and one outside the folder survive the discard.
    FILE* keep = fopen((dir + "/font_78.qxa").c_str(), "wb");
    fclose(keep);
    LogCapture log;
    cache_session(font, dir, 0, 0, &log);
    bool found = false;
    for (auto& l : log.lines) found |= l.find(std::string("(") + c.reason + "), rebuilding") != std::string::npos;
    EXPECT_TRUE(found) << c.reason;
    // The rebuild wrote nothing new (no glyphs placed) and the old files are gone.
    std::vector<std::string> files = dir_files(dir);
    EXPECT_EQ(files, std::vector<std::string>{"font_78.qxa"}) << c.reason;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

TEST(FontRuntimeCache, PlantedPageNamesDeleteNothingOutside) {
  std::vector<u8> font = font_read_file(font_test_path("Inter-Latin.otf"));
  std::string dir = cache_dir("planted");
  std::string victim = "/tmp/qxv" + std::to_string(getpid());
  FILE* v = fopen(victim.c_str(), "wb");
  ASSERT_TRUE(v);
  fclose(v);
  cache_session(font, dir, 0, 300);
  // Point page 0's name at the file beside the folder, keeping its length.
  std::vector<u8> index = font_read_file(dir + "/font_77.qxa");
  std::string victim_name = "../" + victim.substr(victim.rfind('/') + 1);
  i32 off;
  memcpy(&off, &index[172], 4);
  StringBlob* names = (StringBlob*)&index[(size_t)(172 + off)];
  char* text = (char*)&names[0] + names[0].offset;
  ASSERT_LE(victim_name.size(), names[0].len);
  memset(text, 0, names[0].len);
  memcpy(text, victim_name.c_str(), victim_name.size());
  names[0].len = (u32)victim_name.size();
  FILE* o = fopen((dir + "/font_77.qxa").c_str(), "wb");
  fwrite(index.data(), 1, index.size(), o);
  fclose(o);
  LogCapture log;
  cache_session(font, dir, 0, 0, &log);
  bool found = false;
  for (auto& l : log.lines) found |= l.find("(page name), rebuilding") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_TRUE(os_file_exists(victim.c_str()));
  os_delete_file(victim.c_str());
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(FontRuntimeCache, AKillBetweenPageAndIndexWritesLeavesALoadableCache) {
  std::vector<u8> font = font_read_file(font_test_path("Inter-Latin.otf"));
  std::string dir = cache_dir("kill");
  cache_session(font, dir, 0, 200);  // page 0 partly filled, saved with the index
  pid_t child = fork();
  if (child == 0) {
    // Fill page 0 (its file is written at cell 255), then die before any index write.
    UIFontRuntime* rt = font_runtime_create_bytes(font.data(), (u32)font.size(), 0, nullptr, dir.c_str(), 77, nullptr);
    if (!rt) _exit(2);
    for (u32 g = 200; g < 300; g++) font_runtime_request_glyph(rt, g);
    lane_harness_run_fn(1, 1, [&](ThreadContext*) {
      for (u32 i = 0; i < 3; i++) {
        font_runtime_rasterize(rt);
        font_runtime_flush(rt);
      }
    });
    _exit(rt->next_cell >= 256 ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir_files(dir).size(), 3u);  // the old index, the old page 0 and the new full page 0
  LogCapture log;
  cache_session(font, dir, 0, 0, &log);
  bool loaded = false;
  for (auto& l : log.lines) loaded |= l.find("loaded cache") != std::string::npos;
  EXPECT_TRUE(loaded);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

#include "os/desktop/os_font.h"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

TEST(FontRuntimeCache, CollectionMembersGetCachesOfTheirOwn) {
  OsFontDesc d = {};
  d.family = "WenQuanYi Micro Hei";
  OsFont* a = os_font(&d);
  d.family = "WenQuanYi Micro Hei Mono";
  OsFont* b = os_font(&d);
  if (!a || !b) {
    os_font_release(a);
    os_font_release(b);
    GTEST_SKIP() << "WenQuanYi Micro Hei is not installed";
  }
  u32 ia = 0, ib = 0;
  os_font_bytes(a, nullptr, &ia);
  os_font_bytes(b, nullptr, &ib);
  ASSERT_NE(ia, ib);
  u64 ha = os_font_hash(a), hb = os_font_hash(b);
  EXPECT_NE(ha, hb);
  std::string dir = cache_dir("ttc");
  for (OsFont* f : {a, b}) {
    UIFontRuntime* rt = font_runtime_create_os(f, nullptr, dir.c_str(), os_font_hash(f), nullptr);
    ASSERT_NE(rt, nullptr);
    for (u32 g = 0; g < 20; g++) font_runtime_request_glyph(rt, g);
    while (runtime_frame(rt, 2)) {
    }
    font_runtime_destroy(rt);  // saves, and releases the font
  }
  std::vector<std::string> files = dir_files(dir);
  u32 indexes = 0;
  for (auto& f : files) indexes += f.size() > 4 && f.ends_with(".qxa") && f.find(".p") == std::string::npos;
  EXPECT_EQ(indexes, 2u);
  char name[64];
  snprintf(name, sizeof name, "font_%llu.qxa", (unsigned long long)ha);
  EXPECT_TRUE(os_file_exists((dir + "/" + name).c_str()));
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}
