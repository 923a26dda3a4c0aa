// Glyph staging: pen positions against HarfBuzz, the ellipsis at either end, spaces and cut
// sequences, grouping by page, the order of shadow layers, outline and fill, runs past the
// staging ceiling, and OS glyphs arriving 64 a frame. Drawn without a GPU (pages count as
// drawable once resident).
#include <gtest/gtest.h>
#include <hb.h>

#include <map>
#include <string>

#include "engine/assets/asset_system.h"
#include "engine/ui/ui_font_test_util.h"

namespace {

UIRenderCommand text_command(u64 font, const char* text, f32 size) {
  UIRenderCommand c = {};
  c.command_type = UI_RENDER_COMMAND_TEXT;
  c.box = UIBox{10, 20, 400, 60};
  c.data.text.length = (i32)strlen(text);
  c.data.text.chars = text;
  c.data.text.base_chars = text;
  c.data.text.color = UIColor{255, 255, 255, 255};
  c.data.text.font_id = ui_font_id(font);
  c.data.text.font_size = size;
  c.data.text.element_box = c.box;
  c.baseline = 30;
  c.opacity = 1;
  c.second_factor = 1;
  c.transform = ui_transform_identity();
  return c;
}

// Draws the command in a fresh frame; OS glyphs rasterize between frames (64 a frame).
void draw_frame(UISystem* ui, const UIRenderCommand& c) {
  ui_begin_frame(ui, nullptr, 0.016f);
  ui_text_walk_command(ui, &c, 0, 800, 450, 0);
  ui_end_frame(ui);
  ui_render_font_pages_serial(ui);
}

u32 frame_glyphs(UISystem* ui) {
  u32 n;
  ui_text_frame_glyphs(ui, &n);
  return n;
}

// Frames until every glyph of the text draws (at most `limit`).
u32 warm(UISystem* ui, const UIRenderCommand& c, u32 want, u32 limit = 12) {
  for (u32 f = 1; f <= limit; f++) {
    draw_frame(ui, c);
    if (frame_glyphs(ui) >= want) return f;
  }
  return limit + 1;
}

struct Fixture {
  UiTestLane lane;
  UISystem* ui;
  u64 font;
  const UIFont* f;
  Fixture(const char* family = "DejaVu Sans") {
    ui = ui_font_test_system();
    ui_text_draw_without_textures(ui, true);
    font = ui_font_test_family_font(ui, family);
    f = ui_font_get(ui, font);
  }
  // The pen of a staged instance (inverse of its placement).
  f32 pen_of(const UIGlyphInstance& g, u32 cp, f32 size) const {
    return g.x / ui->scale - ui_font_index_glyph(f->index, cp)->plane[0] * size;
  }
  // The instance of the n-th cp of the frame (instances are grouped by page, in text order within
  // one): the n-th whose atlas quad is cp's; null when there is none.
  const UIGlyphInstance* instance_of(u32 cp, u32 n) const {
    u32 count;
    const UIGlyphInstance* g = ui_text_frame_glyphs(ui, &count);
    const MsdfGlyph* m = ui_font_index_glyph(f->index, cp);
    for (u32 i = 0; m && i < count; i++)
      if (g[i].tex_left * g[i].page_width == m->atlas[0] && g[i].tex_top * g[i].page_height == m->atlas[3] && n-- == 0) return &g[i];
    return nullptr;
  }
};

TEST(UITextStage, PenPositionsEqualHarfBuzz) {
  Fixture fx;
  ASSERT_TRUE(fx.f);
  // ASCII pairs come from the font's ASCII table, the others from its pair cache (words repeat, so
  // a pair is met both before and after it is cached). One script a line, as HarfBuzz takes the
  // kerning of the buffer's script (DejaVu Sans kerns accented Latin, not these Greek and Cyrillic
  // pairs).
  const char* const texts[] = {
      "AVATAR Wave, Toyota: LTA yo P. F. Kerning",
      "\xc3\x80V \xc3\x9d" "A T\xc3\xb6 V\xc3\xb5 \xc5\xb8\xc3\xa0 \xc3\x80\xc3\xbf \xc3\x80V \xc3\x9d" "A T\xc3\xb6 V\xc3\xb5",
      "\xce\xa4\xce\x91 \xce\x93\xce\x91 \xce\xa5\xce\xbf \xce\xa4\xce\xb1 \xce\xa1\xce\x91 \xce\x9b\xcf\x85 \xce\x91\xce\xa5",
      "\xd0\xa2\xd0\x90 \xd0\x93\xd0\x90 \xd0\xa2\xd0\xb0 \xd0\x93\xd0\xb0 \xd0\xa2\xd1\x83 \xd0\xa0\xd1\x8f \xd0\xa7\xd0\x90"};
  const f32 size = 32;
  hb_blob_t* blob = hb_blob_create((const char*)fx.f->runtime->bytes, fx.f->runtime->size, HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  u32 upem = hb_face_get_upem(face);
  hb_font_set_scale(font, (int)upem, (int)upem);
  hb_feature_t features[3];
  hb_feature_from_string("-liga", -1, &features[0]);
  hb_feature_from_string("-clig", -1, &features[1]);
  hb_feature_from_string("-calt", -1, &features[2]);
  u32 kerned_outside_ascii = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    UIRenderCommand c = text_command(fx.font, text, size);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, text, -1, 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, features, 3);
    u32 count;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    u32 visible = 0;
    for (u32 i = 0; i < count; i++) visible += text[info[i].cluster] != ' ';
    ASSERT_LE(warm(fx.ui, c, visible), 3u);
    u32 n;
    ui_text_frame_glyphs(fx.ui, &n);
    ASSERT_EQ(n, visible);
    i64 x = 0;
    std::map<u32, u32> seen;
    for (u32 i = 0; i < count; i++) {
      u32 cp = 0;
      utf8_decode_at(text, (u32)strlen(text), info[i].cluster, &cp);
      if (cp >= 0x80 && pos[i].x_advance != hb_font_get_glyph_h_advance(font, info[i].codepoint)) kerned_outside_ascii++;
      if (cp != ' ') {
        f32 want = c.box.x + (f32)((f64)(x + pos[i].x_offset) * size / upem);
        const UIGlyphInstance* at = fx.instance_of(cp, seen[cp]++);
        ASSERT_TRUE(at) << i << " U+" << std::hex << cp;
        EXPECT_NEAR(fx.pen_of(*at, cp, size), want, 1.0 / 64) << i << " U+" << std::hex << cp;
      }
      x += pos[i].x_advance;
    }
    hb_buffer_destroy(buf);
  }
  EXPECT_GT(kerned_outside_ascii, 0u);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}

TEST(UITextStage, EllipsisSpacesCutSequencesAndPercent) {
  Fixture fx;
  const f32 size = 24;
  const f32 ellipsis = size * ui_font_index_glyph(fx.f->index, 0x2026)->advance;
  const f32 a = size * ui_font_index_glyph(fx.f->index, 'A')->advance;
  const f32 space = size * ui_font_index_glyph(fx.f->index, ' ')->advance;
  struct Case {
    const char* text;
    bool truncated, at_start;
    u32 glyphs;
    u32 first_cp;   // code point of the first instance
    f32 first_pen;  // from the box's left
    u32 last_cp;
    f32 last_pen;
  } cases[] = {
      {"AB", true, true, 3, 0x2026, 0, 'B', ellipsis + a},
      {"AB", true, false, 3, 'A', 0, 0x2026, a + size * ui_font_index_glyph(fx.f->index, 'B')->advance},
      {"A A", false, false, 2, 'A', 0, 'A', a + space},
      {"A\xe2\x80" "A", false, false, 2, 'A', 0, 'A', a},
      {"100%", false, false, 4, '1', 0, '%', 3 * size * ui_font_index_glyph(fx.f->index, '0')->advance},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    UIRenderCommand c = text_command(fx.font, k.text, size);
    c.data.text.truncated = k.truncated;
    c.data.text.ellipsis_at_start = k.at_start;
    warm(fx.ui, c, k.glyphs);
    u32 n;
    const UIGlyphInstance* g = ui_text_frame_glyphs(fx.ui, &n);
    ASSERT_EQ(n, k.glyphs);
    EXPECT_NEAR(fx.pen_of(g[0], k.first_cp, size) - c.box.x, k.first_pen, 1e-3);
    EXPECT_NEAR(fx.pen_of(g[n - 1], k.last_cp, size) - c.box.x, k.last_pen, 1e-3);
  }
}

TEST(UITextStage, GroupsByPageKeepEachPageContiguous) {
  UIGlyphInstance in[5] = {}, out[5];
  for (u32 i = 0; i < 5; i++) in[i].x = (f32)i;
  UIGlyphGroup groups[5];
  const u32 keys[5] = {0, 1, 0, 2 << 16, 1};
  u32 n = ui_group_glyphs(in, keys, 5, out, groups);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(groups[0].key, 0u);
  EXPECT_EQ(groups[0].count, 2u);
  EXPECT_EQ(out[0].x, 0);
  EXPECT_EQ(out[1].x, 2);
  EXPECT_EQ(groups[1].key, 1u);
  EXPECT_EQ(groups[1].start, 2u);
  EXPECT_EQ(out[2].x, 1);
  EXPECT_EQ(out[3].x, 4);
  EXPECT_EQ(groups[2].key, 2u << 16);
  EXPECT_EQ(out[4].x, 3);
  const u32 same[3] = {7, 7, 7};
  EXPECT_EQ(ui_group_glyphs(in, same, 3, out, groups), 1u);
  EXPECT_EQ(groups[0].count, 3u);
}

TEST(UITextStage, ShadowLayersThenOutlineThenFill) {
  Fixture fx;
  UIRenderCommand c = text_command(fx.font, "Shadowed", 32);
  TtTextFx fx_layers = {};
  fx_layers.tag = UI_TEXT_FX_TAG;
  fx_layers.paint = -1;
  fx_layers.layer_count = 4;
  fx_layers.layers[0] = TtTextShadow{0, 0, 0, 255, 1, 2, 0};    // hard offset copy
  fx_layers.layers[1] = TtTextShadow{255, 0, 0, 128, -1, 1, 2};  // soft, within the field's reach
  fx_layers.layers[2] = TtTextShadow{0, 0, 255, 255, 3, 3, 1};
  fx_layers.layers[3] = TtTextShadow{0, 255, 0, 255, 0, 0, 80};  // beyond the pixel range: the wide path
  c.user_data = &fx_layers;
  c.data.text.outline_size = 2;
  f32 outline[4] = {10, 20, 30, 255};
  memcpy(c.data.text.renderer_bytes, outline, 16);
  warm(fx.ui, c, 8);
  u32 n;
  const UIGlyphDraw* const* draws = ui_text_frame_draws(fx.ui, &n);
  ASSERT_EQ(n, 5u);  // layers 3, 2, 1, outline, fill (one page)
  struct Want {
    u32 mode;
    f32 offset_x, offset_y, softness, red;
  } want[5] = {{2, 3, 3, 0.5f, 0}, {2, -1, 1, 1.0f, 1}, {2, 1, 2, 0, 0}, {1, 0, 0, 0, 1}, {0, 0, 0, 0, 1}};
  for (u32 i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(draws[i]->mode, want[i].mode);
    EXPECT_FLOAT_EQ(draws[i]->uniforms.mode, (f32)want[i].mode);
    EXPECT_FLOAT_EQ(draws[i]->offset_x, want[i].offset_x);
    EXPECT_FLOAT_EQ(draws[i]->offset_y, want[i].offset_y);
    EXPECT_FLOAT_EQ(draws[i]->uniforms.softness, want[i].softness);
    EXPECT_NEAR(draws[i]->uniforms.color[0], want[i].red, 1e-6);
    EXPECT_EQ(draws[i]->first, draws[0]->first);  // every pass reuses the same instances
    EXPECT_EQ(draws[i]->count, 8u);
  }
  EXPECT_FLOAT_EQ(draws[3]->uniforms.outline_width, 2);
  EXPECT_NEAR(draws[3]->uniforms.outline_color[0], 10.0f / 255 * 0.07739938f, 1e-6);  // linear light
  EXPECT_FLOAT_EQ(draws[1]->uniforms.color[3], 128.0f / 255);
}

TEST(UITextStage, RunsPastTheCeilingDrawInBatches) {
  UIInitDesc d = {};
  d.font_cache_dir = "";
  d.max_glyphs = 16;
  UiTestLane lane;
  UISystem* ui = ui_create(&d, nullptr);
  ui_text_draw_without_textures(ui, true);
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  std::string text(40, 'x');
  UIRenderCommand c = text_command(font, text.c_str(), 16);
  UiLogCapture log;
  ASSERT_LE(warm(ui, c, 16), 3u);
  // The staging array flushes every 16 glyphs; the glyph buffer (16 at most) takes the first
  // flush and drops the others with its own warning.
  EXPECT_EQ(frame_glyphs(ui), 16u);
  u32 n;
  ui_text_frame_draws(ui, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_GE(log.count("ui glyph staging: a text run past the 16 glyph ceiling (UIInitDesc.max_glyphs) draws in batches"), 2u);
  EXPECT_GE(log.count("ui: glyph buffer full at 16 elements (ceiling 16)"), 1u);
}

TEST(UITextStage, NewGlyphsArriveSixtyFourAFrame) {
  Fixture fx;
  // 300 letters DejaVu Sans has and no earlier test drew (Cyrillic, Greek and Latin Extended).
  std::string text;
  u32 count = 0;
  for (u32 cp = 0x100; count < 300 && cp < 0x600; cp++) {
    const MsdfGlyph* g = ui_font_index_glyph(fx.f->index, cp);
    if (!g || unicode_is_default_ignorable(cp)) continue;
    char bytes[4];
    text.append(bytes, utf8_encode_codepoint(cp, bytes));
    count++;
  }
  ASSERT_EQ(count, 300u);
  UIRenderCommand c = text_command(fx.font, text.c_str(), 20);
  u32 frames = warm(fx.ui, c, 300, 8);
  EXPECT_LE(frames, 6u);  // requested in the first frame, 64 placed in each of the next five
  EXPECT_GE(frames, 5u);
}

// A cooked font whose glyph 'A' lies on page 1 and whose 'B' and U+FFFD lie on page 0: until page 1
// arrives 'A' draws as U+FFFD from page 0 in its own place, and before page 0 nothing draws; the
// width never changes.
TEST(UITextStage, APageStillLoadingDrawsTheReplacementFromPageZero) {
  UiTestLane lane;
  AssetSystemCreateDesc ad = {};
  ad.skip_builtin_types = 1;
  ad.skip_source_extensions = 1;
  AssetSystem* assets = asset_system_create(&ad);
  UIInitDesc d = {};
  d.font_cache_dir = "";
  UISystem* ui = ui_create(&d, assets);
  ui_text_draw_without_textures(ui, true);
  u64 dejavu = ui_font_test_family_font(ui, "DejaVu Sans");  // it has U+FFFD
  ASSERT_NE(dejavu, 0u);
  std::vector<u8> index = ui_font_test_cooked_index(ui_font_get(ui, dejavu)->index, "fonts/stage.qxa");
  UIFontBlobAsset* root = (UIFontBlobAsset*)index.data();
  MsdfGlyph* glyphs = (MsdfGlyph*)((u8*)&root->glyphs + root->glyphs.offset);
  u32 count = root->glyphs.size / sizeof(MsdfGlyph);
  auto place = [&](u32 cp, u32 page, f32 cell) {
    for (u32 i = 0; i < count; i++)
      if (glyphs[i].codepoint == cp) {
        MsdfGlyph& g = glyphs[i];
        g.resident = 1;
        g.page = page;
        g.plane[0] = 0.05f, g.plane[1] = -0.01f, g.plane[2] = 0.55f, g.plane[3] = 0.72f;
        g.atlas[0] = cell, g.atlas[1] = cell, g.atlas[2] = cell + 30, g.atlas[3] = cell + 40;
        return &g;
      }
    return (MsdfGlyph*)nullptr;
  };
  const MsdfGlyph* a = place('A', 1, 64);
  const MsdfGlyph* b = place('B', 0, 128);
  const MsdfGlyph* fffd = place(0xFFFD, 0, 192);
  ASSERT_TRUE(a && b && fffd);
  u64 font = ui_load_font(ui, "fonts/stage.qxa");
  ui_font_index_arrived(ui, (u32)font, 0, index.data(), index.size());
  UITextConfig config = ui_font_test_config(font, 32);
  f32 width = ui_font_test_measure(ui, config, "ABA").width;
  ASSERT_GT(width, 0);
  UIRenderCommand c = text_command(font, "ABA", 32);
  auto frame = [&]() {
    draw_frame(ui, c);
    u32 n = 0;
    const UIGlyphInstance* g = ui_text_frame_glyphs(ui, &n);
    return std::vector<UIGlyphInstance>(g, g + n);
  };
  auto pages_drawn = [&]() {
    u32 n = 0;
    const UIGlyphDraw* const* draws = ui_text_frame_draws(ui, &n);
    std::vector<u32> pages;
    for (u32 i = 0; i < n; i++) pages.push_back((u32)draws[i]->texture);
    return pages;
  };
  // No page resident: the run leaves gaps of its advances.
  EXPECT_TRUE(frame().empty());
  const UIFont* f = ui_font_get(ui, font);
  EXPECT_EQ(f->pages[1].state == UI_FONT_PAGE_WANTED || f->pages[1].state == UI_FONT_PAGE_LOADING, true);
  std::vector<u8> page0 = ui_font_test_zero_page(0), page1 = ui_font_test_zero_page(1);
  ui_font_page_arrived(ui, (u32)font, 0, 0, page0.data(), page0.size());
  std::vector<UIGlyphInstance> waiting = frame();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(pages_drawn(), std::vector<u32>{0u});  // one group, page 0
  f32 pw = root->atlas[3];
  f32 pen_a1 = c.box.x, pen_b = pen_a1 + a->advance * 32 + ui_font_index_kerning(f->index, a, b) * 32;
  EXPECT_FLOAT_EQ(waiting[0].tex_left, fffd->atlas[0] / pw);
  EXPECT_FLOAT_EQ(waiting[1].tex_left, b->atlas[0] / pw);
  EXPECT_FLOAT_EQ(waiting[2].tex_left, fffd->atlas[0] / pw);
  EXPECT_NEAR(waiting[0].x, (fffd->plane[0] * 32 + pen_a1) * ui->scale, 1e-3);
  EXPECT_NEAR(waiting[1].x, (b->plane[0] * 32 + pen_b) * ui->scale, 1e-3);
  EXPECT_FLOAT_EQ(ui_font_test_measure(ui, config, "ABA").width, width);
  // Page 1 arrives: 'A' draws itself from page 1, in the same places (two groups, page 1 first).
  ui_font_page_arrived(ui, (u32)font, 1, 0, page1.data(), page1.size());
  std::vector<UIGlyphInstance> done = frame();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(pages_drawn(), (std::vector<u32>{1u, 0u}));
  EXPECT_FLOAT_EQ(done[0].tex_left, a->atlas[0] / pw);
  EXPECT_FLOAT_EQ(done[1].tex_left, a->atlas[0] / pw);
  EXPECT_FLOAT_EQ(done[2].tex_left, b->atlas[0] / pw);
  EXPECT_FLOAT_EQ(done[0].x, waiting[0].x);
  EXPECT_FLOAT_EQ(done[1].x, waiting[2].x);
  EXPECT_FLOAT_EQ(done[2].x, waiting[1].x);
  EXPECT_FLOAT_EQ(ui_font_test_measure(ui, config, "ABA").width, width);
}

}  // namespace

// Within a walk a text's page texture is found once and kept for the texts after it; the next
// walk finds it again: with page textures gone (stand-ins off, no GPU) nothing draws, and with
// them back every run draws again from its page.
TEST(UITextStage, AWalkDrawsWithThePageTexturesOfItsOwnTime) {
  Fixture fx;
  UIRenderCommand c = text_command(fx.font, "Walk", 20);
  ASSERT_LE(warm(fx.ui, c, 4), 12u);
  auto walk = [&]() {
    ui_begin_frame(fx.ui, nullptr, 0.016f);
    ui_text_walk_begin(fx.ui);
    for (u32 i = 0; i < 3; i++) ui_text_walk_command(fx.ui, &c, i, 800, 450, 0);
    ui_text_walk_end(fx.ui);
    ui_end_frame(fx.ui);
    u32 n = 0;
    const UIGlyphDraw* const* draws = ui_text_frame_draws(fx.ui, &n);
    std::vector<u64> textures;
    for (u32 i = 0; i < n; i++) textures.push_back(draws[i]->texture);
    return textures;
  };
  const std::vector<u64> first = walk();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0], 0u);
  EXPECT_EQ(first[1], first[0]);
  EXPECT_EQ(first[2], first[0]);
  EXPECT_EQ(frame_glyphs(fx.ui), 12u);
  ui_text_draw_without_textures(fx.ui, false);
  EXPECT_TRUE(walk().empty());
  EXPECT_EQ(frame_glyphs(fx.ui), 0u);
  ui_text_draw_without_textures(fx.ui, true);
  EXPECT_EQ(walk(), first);
}

// Runs whose fill and outline colours take turns, more of them than are remembered between runs,
// each draw in their own colours in linear light.
TEST(UITextStage, StylesTakingTurnsDrawInTheirOwnColours) {
  Fixture fx;
  UIRenderCommand c = text_command(fx.font, "Ab", 20);
  warm(fx.ui, c, 2);
  const UIColor fills[6] = {{255, 0, 0, 255}, {0, 128, 0, 255}, {0, 0, 64, 255}, {10, 20, 30, 255}, {200, 100, 50, 255}, {255, 255, 255, 255}};
  const f32 outlines[2][4] = {{0, 0, 0, 255}, {90, 180, 5, 255}};
  const u32 order[] = {0, 1, 0, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0};
  const u32 runs = sizeof(order) / sizeof(order[0]);
  ui_begin_frame(fx.ui, nullptr, 0.016f);
  for (u32 i = 0; i < runs; i++) {
    c.data.text.color = fills[order[i]];
    memcpy(c.data.text.renderer_bytes, outlines[i % 2], 16);
    ui_text_walk_command(fx.ui, &c, i, 800, 450, 0);
  }
  ui_end_frame(fx.ui);
  auto linear = [](f32 byte) {
    f32 v = byte / 255;
    return v <= 0.04045f ? v / 12.92f : powf((v + 0.055f) / 1.055f, 2.4f);
  };
  u32 n;
  const UIGlyphDraw* const* draws = ui_text_frame_draws(fx.ui, &n);
  ASSERT_EQ(n, runs);
  for (u32 i = 0; i < runs; i++) {
    SCOPED_TRACE(i);
    const UIColor& f = fills[order[i]];
    const f32* o = outlines[i % 2];
    EXPECT_NEAR(draws[i]->uniforms.color[0], linear(f.r), 1e-6);
    EXPECT_NEAR(draws[i]->uniforms.color[1], linear(f.g), 1e-6);
    EXPECT_NEAR(draws[i]->uniforms.color[2], linear(f.b), 1e-6);
    for (u32 k = 0; k < 3; k++) EXPECT_NEAR(draws[i]->uniforms.outline_color[k], linear(o[k]), 1e-6);
  }
}
