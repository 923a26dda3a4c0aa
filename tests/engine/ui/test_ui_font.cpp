// UI fonts: slots and families, style resolution, the fallback chain and the platform's face per
// code point (against fc-match), cooked indexes refused on a failed check, and cooked pages under
// the budget.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ui/ui_font_test_util.h"

namespace {

// The file fc-match names for a pattern.
std::vector<u8> fc_match_bytes(const char* pattern) {
  std::string cmd = std::string("fc-match -f '%{file}' '") + pattern + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char path[1024] = {};
  size_t n = p ? fread(path, 1, sizeof(path) - 1, p) : 0;
  if (p) pclose(p);
  path[n] = 0;
  std::vector<u8> out;
  FILE* f = fopen(path, "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize((size_t)ftell(f));
  fseek(f, 0, SEEK_SET);
  out.resize(fread(out.data(), 1, out.size(), f));
  fclose(f);
  return out;
}

bool same_bytes(const UIFont* f, const std::vector<u8>& file) {
  return f && f->runtime && f->runtime->size == file.size() && memcmp(f->runtime->bytes, file.data(), file.size()) == 0;
}

u32 font_count(const UISystem* ui) {
  UIFontStats s;
  ui_font_stats(ui, &s);
  return s.font_count;
}

TEST(UIFont, DefaultFontAndSharedFaces) {
  UISystem* ui = ui_font_test_system();
  // The platform's UI font takes slot 0; plain id 0 resolves to it with the system family's chain.
  u32 slot = 99;
  UIResolvedFont r = ui_resolve_font(ui, 0, &slot);
  ASSERT_TRUE(r.font);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(r.family_handle, ui_system_font_family(ui));
  EXPECT_STREQ(r.family->name.value, "os-system");
  // The same platform face twice: the first slot answers, the second font and arena are released.
  u32 before = font_count(ui);
  OsFontDesc d = {};
  d.family = "Liberation Sans";
  Arena* a1 = nullptr;
  Arena* a2 = nullptr;
  OsFont* f1 = ui_open_system_font(&d, &a1);
  OsFont* f2 = ui_open_system_font(&d, &a2);
  ASSERT_TRUE(f1 && f2 && a1 && a2);
  u64 h1 = ui_load_os_font(ui, f1, a1, nullptr);
  u64 h2 = ui_load_os_font(ui, f2, a2, nullptr);
  EXPECT_NE(h1, 0u);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(font_count(ui), before + 1);
  // A face not installed opens nothing and leaves no arena.
  d.family = "No Such Family Anywhere";
  Arena* none = (Arena*)1;
  EXPECT_EQ(ui_open_system_font(&d, &none), nullptr);
  EXPECT_EQ(none, nullptr);
}

TEST(UIFont, FamilyIdsStylesAndTheStyleCache) {
  UISystem* ui = ui_font_test_system();
  UiLogCapture log;
  // Family slot 63 is the system family, made once.
  UIResolvedFont a = ui_resolve_font(ui, ui_font_family_id(63, 0, 0, 0), nullptr);
  UIResolvedFont b = ui_resolve_font(ui, ui_font_family_id(63, 700, 0, 0), nullptr);
  ASSERT_TRUE(a.font && b.font);
  EXPECT_EQ(a.family_handle, b.family_handle);
  EXPECT_EQ(a.face->style & 0xffffu, 400u);  // weight bits 0 mean 400
  EXPECT_EQ(b.face->style & 0xffffu, 700u);
  u64 fam = ui_font_family_create(ui, "Liberation Sans", nullptr);
  struct {
    u32 asked, got;
  } weights[] = {{450, 500}, {0, 400}, {950, 900}, {49, 100}, {640, 600}};
  for (auto w : weights) {
    UIFontFace* face = ui_family_face(ui, fam, ui_font_style_key(w.asked, 0, 0));
    ASSERT_TRUE(face) << w.asked;
    EXPECT_EQ(face->style & 0xffffu, w.got) << w.asked;
    EXPECT_EQ((face->style >> 24) & 0xffu, 5u);  // stretch not given = normal
  }
  // 16 styles at most: weights 100..900 upright and italic make 18.
  u32 made = 0;
  for (u32 italic = 0; italic < 2; italic++)
    for (u32 w = 100; w <= 900; w += 100) made += ui_family_face(ui, fam, ui_font_style_key(w, italic, 0)) != nullptr;
  EXPECT_EQ(made, 16u);
  EXPECT_EQ(log.count("ui_family_resolve: os-backed family style cache full"), 2u);
  // A plain id of a font first reached through a family keeps that family's chain.
  u64 font = ui_family_font(ui, fam, ui_font_style_key(400, 0, 0));
  UIResolvedFont plain = ui_resolve_font(ui, ui_font_id(font), nullptr);
  EXPECT_EQ(plain.family_handle, fam);
  // A family that is not installed resolves without a face and logs why.
  u64 missing = ui_font_family_create(ui, "No Such Family Anywhere", nullptr);
  EXPECT_EQ(ui_family_font(ui, missing, 400), 0u);
  EXPECT_EQ(log.count("ui_family_resolve: os_font_open_system failed for family No Such Family Anywhere"), 1u);
}

TEST(UIFont, NamesAreCopiedAndFamilySlotsStopAt62) {
  UISystem* ui = ui_font_test_system();
  UiLogCapture log;
  char name[32], folder[32];
  snprintf(name, sizeof(name), "Liberation Sans");
  snprintf(folder, sizeof(folder), "/tmp/folder-a");
  u64 fam = ui_font_family_create(ui, name, folder);
  snprintf(name, sizeof(name), "Overwritten");
  snprintf(folder, sizeof(folder), "/tmp/folder-b");
  const UIFontFamily* f = ui_font_family_get(ui, fam);
  EXPECT_STREQ(f->platform_name, "Liberation Sans");
  EXPECT_STREQ(f->cache_folder, "/tmp/folder-a");
  UIFontStats s;
  ui_font_stats(ui, &s);
  u32 made = s.family_count;
  for (u32 i = 0; i < 80; i++) made += ui_font_family_create(ui, "DejaVu Sans", nullptr) != 0;
  EXPECT_EQ(made, 62u);
  EXPECT_EQ(log.count("ui: all 62 font family slots are in use; the family is not loaded"), 80u - (62u - s.family_count));
  // Every family that exists can be named by an id.
  ui_font_stats(ui, &s);
  EXPECT_EQ(s.family_count, 62u);
  UIResolvedFont last = ui_resolve_font(ui, ui_font_family_id(61, 400, 0, 0), nullptr);
  EXPECT_EQ(last.family_handle, ui_font_family_handle(ui, 61));
}

TEST(UIFont, PlatformFallbackMatchesFontconfigAndIsAskedOnce) {
  UISystem* ui = ui_font_test_system();
  UiLogCapture log;
  UIResolvedFont r = ui_resolve_font(ui, 0, nullptr);
  ASSERT_TRUE(r.font && r.face);
  struct {
    u32 cp;
    const char* pattern;
  } cases[] = {{0x6F22, "sans-serif:charset=6f22"}, {0x1F600, "sans-serif:charset=1f600"}};
  for (auto c : cases) {
    if (ui_font_index_glyph(r.font->index, c.cp)) continue;  // the UI font has it itself
    UIFont* out = nullptr;
    UIFontStats s0, s1;
    ui_font_stats(ui, &s0);
    const MsdfGlyph* g = ui_platform_fallback_glyph(ui, &r, c.cp, &out);
    ASSERT_TRUE(g) << std::hex << c.cp;
    EXPECT_TRUE(same_bytes(out, fc_match_bytes(c.pattern))) << c.pattern;
    UIFont* again = nullptr;
    EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, c.cp, &again), g);
    EXPECT_EQ(again, out);
    ui_font_stats(ui, &s1);
    EXPECT_EQ(s1.platform_queries, s0.platform_queries + 1);
  }
  // The CJK ideograph through the whole chain: the measured width is the fallback glyph's.
  UIFont* holder = nullptr;
  const MsdfGlyph* han = ui_glyph_lookup_fallback(ui, &r, 0x6F22, &holder);
  ASSERT_TRUE(han);
  EXPECT_TRUE(same_bytes(holder, fc_match_bytes("sans-serif:charset=6f22")));
  // Surrogates and values past U+10FFFF never reach the platform; a code point in no font is asked once.
  UIFontStats s0, s1;
  ui_font_stats(ui, &s0);
  UIFont* out = nullptr;
  EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, 0xD800, &out), nullptr);
  EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, 0xDFFF, &out), nullptr);
  EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, 0x110001, &out), nullptr);
  ui_font_stats(ui, &s1);
  EXPECT_EQ(s1.platform_queries, s0.platform_queries);
  u32 lines = log.count("opened the platform's face");
  EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, 0xFFFFD, &out), nullptr);
  EXPECT_EQ(ui_platform_fallback_glyph(ui, &r, 0xFFFFD, &out), nullptr);
  ui_font_stats(ui, &s1);
  EXPECT_EQ(s1.platform_queries, s0.platform_queries + 1);
  EXPECT_EQ(log.count("opened the platform's face"), lines);
}

TEST(UIFont, NinthFallbackIsLoggedOnce) {
  UISystem* ui = ui_font_test_system();
  UiLogCapture log;
  const char* names[] = {"Cantarell",       "DejaVu Sans",    "Liberation Sans",      "DejaVu Serif", "Liberation Serif",
                         "DejaVu Sans Mono", "Liberation Mono", "WenQuanYi Micro Hei", "Inter",        "Symbola",
                         "Inter Display",   "DejaVu Math TeX Gyre"};
  u64 fam = ui_font_family_create(ui, "Chain", nullptr);
  ASSERT_TRUE(ui_font_family_set_names(ui, fam, names, 8));
  u64 second = ui_font_family_create(ui, "Symbola", nullptr);
  u64 third = ui_font_family_create(ui, "Inter", nullptr);
  ui_font_family_add_fallback(ui, fam, second);
  ui_font_family_add_fallback(ui, fam, third);
  ui_font_family_add_fallback(ui, fam, ui_font_family_create(ui, "Inter Display", nullptr));
  u64 font = ui_family_font(ui, fam, 400);
  ASSERT_NE(font, 0u);
  UIResolvedFont r = ui_resolve_font(ui, ui_font_id(font), nullptr);
  ASSERT_TRUE(r.face);
  UIFont* out = nullptr;
  EXPECT_EQ(ui_glyph_lookup_fallback(ui, &r, 0xFFFFD, &out), nullptr);
  EXPECT_EQ(out, r.font);
  EXPECT_EQ(r.face->fallback_count, 8u);
  EXPECT_EQ(ui_glyph_lookup_fallback(ui, &r, 0xFFFFC, &out), nullptr);
  EXPECT_EQ(log.count("ui font fallback: Chain keeps 8 fallback fonts at most; the rest of its order is not opened"), 1u);
  EXPECT_EQ(log.count("ui font fallback: Chain opened fallback"), 8u);
  EXPECT_EQ(log.count("ui font-family: using Cantarell"), 1u);
}

// ---- Cooked indexes and pages --------------------------------------------------------------------

struct CookedFixture {
  UISystem* ui = nullptr;
  AssetSystem* assets = nullptr;
  std::vector<u8> index;  // a copy of the Inter runtime's index (the cooked layout)
  CookedFixture() {
    AssetSystemCreateDesc ad = {};
    ad.skip_builtin_types = 1;
    ad.skip_source_extensions = 1;
    assets = asset_system_create(&ad);
    UIInitDesc d = {};
    d.font_cache_dir = "";
    d.font_page_budget = FONT_PAGE_BYTES + 1;  // one unpinned page fits
    ui = ui_create(&d, assets);
    // A cooked index built by the cache writer from the Inter runtime's glyphs and kerning.
    u64 inter = ui_font_test_family_font(ui, "Inter");
    index = ui_font_test_cooked_index(ui_font_get(ui, inter)->index, "fonts/inter.qxa");
  }
  UIFontBlobAsset* root() { return (UIFontBlobAsset*)index.data(); }
};

// A cooked family file: styles {weight, italic, width, font asset path}.
struct StyleRow {
  u16 weight;
  u8 italic, width;
  const char* font;
};
std::vector<u8> family_blob(const char* name, const std::vector<StyleRow>& rows) {
  Arena* scratch = arena_create(16ull << 20, 0);
  Arena* out_arena = arena_create(16ull << 20, 0);
  Allocator out = {};
  arena_allocator(&out, out_arena);
  BlobBuilder b;
  blob_builder_begin(&b, scratch);
  UIFontFamilyBlobAsset* a = (UIFontFamilyBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontFamilyBlobAsset), 16);
  blob_builder_string(&b, &a->family_name, name, (u32)strlen(name));
  a->styles.type_size = sizeof(FontStyleEntry);
  a->styles.typehash = reflect_typehash("FontStyleEntry");
  a->styles.size = (u32)(rows.size() * sizeof(FontStyleEntry));
  FontStyleEntry* e = (FontStyleEntry*)blob_builder_alloc(&b, (u32)(rows.size() ? rows.size() : 1) * sizeof(FontStyleEntry), 16);
  blob_builder_record(&b, &a->styles.offset, e);
  for (size_t i = 0; i < rows.size(); i++) {
    e[i].weight = rows[i].weight, e[i].italic = rows[i].italic, e[i].width = rows[i].width;
    u8* ref = (u8*)&e[i] + offsetof(FontStyleEntry, font);
    u32 type_size = sizeof(UIFontBlobAsset), hash = reflect_typehash("UIFontBlobAsset");
    memcpy(ref + offsetof(BlobAssetRef, type_size), &type_size, 4);
    memcpy(ref + offsetof(BlobAssetRef, typehash), &hash, 4);
    blob_builder_string(&b, (StringBlob*)ref, rows[i].font, (u32)strlen(rows[i].font));
  }
  u8* bytes = (u8*)blob_builder_finish(&b, &out);
  u64 size = b.size;
  blob_builder_end(&b);
  blob_header_fill(&((UIFontFamilyBlobAsset*)bytes)->header, "UIFontFamilyBlobAsset", size);
  std::vector<u8> copy(bytes, bytes + size);
  arena_destroy(out_arena);
  arena_destroy(scratch);
  return copy;
}

TEST(UIFontCooked, NearestStyleOfACookedFamily) {
  struct Case {
    std::vector<StyleRow> rows;
    u32 weight, italic, stretch;
    u32 expect;  // the row chosen
  } cases[] = {
      {{{300, 0, 5, "a"}, {500, 0, 5, "b"}}, 400, 0, 0, 0},                  // a tie goes to the lighter weight
      {{{300, 0, 5, "a"}, {500, 0, 5, "b"}}, 0, 0, 0, 0},                    // weight 0 is 400
      {{{300, 0, 5, "a"}, {500, 0, 5, "b"}}, 450, 0, 0, 1},                  // the nearer weight
      {{{400, 1, 5, "a"}, {700, 0, 5, "b"}}, 400, 0, 0, 1},                  // the same italic flag first
      {{{400, 1, 5, "a"}, {700, 1, 5, "b"}}, 400, 0, 0, 0},                  // no upright style: the italic ones
      {{{400, 0, 3, "a"}, {400, 0, 0, "b"}, {900, 0, 5, "c"}}, 900, 0, 0, 2},  // stretch first (width 0 is 5)
      {{{400, 0, 3, "a"}, {400, 0, 7, "b"}}, 400, 0, 5, 0},                  // equal stretch distance: first found
      {{{400, 0, 2, "a"}, {400, 0, 7, "b"}}, 400, 0, 6, 1},
  };
  for (const Case& k : cases) {
    std::vector<u8> blob = family_blob("Table", k.rows);
    const UIFontFamilyBlobAsset* fam = (const UIFontFamilyBlobAsset*)blob.data();
    u32 n = 0;
    const FontStyleEntry* styles = (const FontStyleEntry*)blob_ptr_get(&fam->styles, "FontStyleEntry", sizeof(FontStyleEntry), &n);
    ASSERT_EQ(n, k.rows.size());
    const FontStyleEntry* got = ui_family_nearest_style(fam, ui_font_style_key(k.weight, k.italic, k.stretch));
    EXPECT_EQ(got ? (u32)(got - styles) : 99u, k.expect) << k.weight << " " << k.italic << " " << k.stretch;
  }
  std::vector<u8> empty = family_blob("Empty", {});
  EXPECT_EQ(ui_family_nearest_style((const UIFontFamilyBlobAsset*)empty.data(), 400), nullptr);
}

// The asset system with its built-in types on the calling lane, pumped one frame at a time.
struct AssetPump {
  AssetSystem* assets;
  AssetPump() {
    // The blob layouts the asset system validates against, registered once per process.
    static const bool registered = (asset_register_reflect_types(), type_table_finalize(), true);
    QX_UNUSED(registered);
    AssetSystemCreateDesc ad = {};
    ad.skip_source_extensions = 1;
    ad.reserve_size = 256ull << 20;
    ad.lane_reserve_size = 64ull << 20;
    assets = asset_system_create(&ad);
  }
  void add(const char* path, const std::vector<u8>& bytes) {
    void* p = assets->allocator.alloc(assets->allocator.ctx, bytes.size(), 16, 0);
    memcpy(p, bytes.data(), bytes.size());
    ASSERT_TRUE(asset_register_memory(assets, path, p, (u32)bytes.size()));
  }
  void frame() {
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
    tctx_reset_temp();
  }
};

TEST(UIFontCooked, CookedFamilyThroughTheAssetSystemAndPendingFallback) {
  UiTestLane lane;
  CookedFixture fx;  // its Inter index, cooked by the cache writer
  AssetPump pump;
  UIInitDesc d = {};
  d.font_cache_dir = "";
  UISystem* ui = ui_create(&d, pump.assets);
  pump.add("fonts/inter-regular.qxa", fx.index);
  pump.add("fonts/inter.qxa", family_blob("Inter Cooked", {{400, 0, 5, "fonts/inter-regular.qxa"}}));
  // An OS family whose fallback order names the cooked family: while the family loads, a code
  // point the OS face lacks stays missing and nothing later in the order is asked.
  u64 dejavu = ui_font_family_create(ui, "DejaVu Sans", nullptr);
  u64 cooked = ui_load_font_family(ui, "fonts/inter.qxa");
  ASSERT_NE(cooked, 0u);
  EXPECT_EQ(ui_load_font_family(ui, "fonts/inter.qxa"), cooked);
  ASSERT_TRUE(ui_font_family_add_fallback(ui, dejavu, cooked));
  u16 id = ui_font_family_id((u32)dejavu, 400, 0, 0);
  UIResolvedFont r = ui_resolve_font(ui, id, nullptr);
  ASSERT_TRUE(r.font && r.face);
  UIFontStats before;
  ui_font_stats(ui, &before);
  UIFont* out = nullptr;
  EXPECT_EQ(ui_glyph_lookup_fallback(ui, &r, 0x6F22, &out), nullptr);
  EXPECT_EQ(out, r.font);
  UIFontStats s;
  ui_font_stats(ui, &s);
  EXPECT_EQ(s.platform_queries, before.platform_queries);
  EXPECT_EQ(r.face->next_candidate, 0u);
  // Until it arrives, a cooked family's id has no face and resolves to the default font.
  u16 cooked_id = ui_font_family_id((u32)cooked, 400, 0, 0);
  EXPECT_EQ(ui_resolve_font(ui, cooked_id, nullptr).font, ui_font_at(ui, 0));
  EXPECT_EQ(ui_font_family_get(ui, cooked)->face_count, 0u);
  for (u32 i = 0; i < 50 && asset_get_state(pump.assets, ui_font_family_get(ui, cooked)->asset) != ASSET_READY; i++) pump.frame();
  const UIFontFamily* fam = ui_font_family_get(ui, cooked);
  ASSERT_EQ(fam->asset_state, (u32)UI_FONT_FAMILY_READY);
  EXPECT_STREQ(fam->name.value, "Inter Cooked");
  // Weight 700 takes the nearest style, the regular; the font is the index the asset system holds.
  UIResolvedFont c = ui_resolve_font(ui, ui_font_family_id((u32)cooked, 700, 0, 0), nullptr);
  ASSERT_TRUE(c.font);
  u64 index_asset = asset_find_ready(pump.assets, "cooked/fonts/inter-regular.qxa");
  ASSERT_NE(index_asset, 0u);
  EXPECT_EQ((const void*)c.font->index, asset_get_data(pump.assets, index_asset));
  u64 h = ui_font_from_index(ui, index_asset);
  EXPECT_EQ(ui_font_get(ui, h), c.font);
  EXPECT_EQ(ui_font_from_index(ui, index_asset), h);
  // Text in the cooked family measures as in the Inter the index was cooked from.
  u64 inter = ui_font_test_family_font(ui, "Inter");
  ASSERT_NE(inter, 0u);
  UITextConfig cc = {};
  cc.font_id = cooked_id;
  cc.font_size = 24;
  EXPECT_FLOAT_EQ(ui_font_test_measure(ui, cc, "Wavy Tavern 1234").width,
                  ui_font_test_measure(ui, ui_font_test_config(inter, 24), "Wavy Tavern 1234").width);
  // Now the order goes on: the cooked font lacks U+6F22 too, and the platform's face has it.
  UiLogCapture log;
  const MsdfGlyph* g = ui_glyph_lookup_fallback(ui, &r, 0x6F22, &out);
  ASSERT_TRUE(g);
  EXPECT_NE(out, r.font);
  EXPECT_EQ(log.count("ui font fallback: DejaVu Sans opened fallback 1 (candidate 0) for U+6f22"), 1u);
  ui_font_stats(ui, &s);
  EXPECT_EQ(s.platform_queries, before.platform_queries + 1);
  EXPECT_EQ(r.face->next_candidate, 1u);
}

TEST(UIFontCooked, BadFamilyFilesAreRefusedWithOneError) {
  CookedFixture fx;
  std::vector<u8> good = family_blob("Fine", {{400, 0, 5, "fonts/x.qxa"}});
  struct Case {
    const char* name;
    void (*spoil)(std::vector<u8>* b);
    const char* why;
  } cases[] = {
      {"fonts/f-short.qxa", [](std::vector<u8>* b) { b->resize(60); }, "family truncated"},
      {"fonts/f-type.qxa", [](std::vector<u8>* b) { ((UIFontFamilyBlobAsset*)b->data())->header.asset_type_hash ^= 1; }, "family header"},
      {"fonts/f-size.qxa", [](std::vector<u8>* b) { ((UIFontFamilyBlobAsset*)b->data())->styles.type_size = 24; }, "style array bounds"},
      {"fonts/f-long.qxa", [](std::vector<u8>* b) { ((UIFontFamilyBlobAsset*)b->data())->styles.size = 28 * 100; }, "style array bounds"},
  };
  for (const Case& k : cases) {
    std::vector<u8> bad = good;
    k.spoil(&bad);
    u64 fam = ui_load_font_family(fx.ui, k.name);
    ASSERT_NE(fam, 0u);
    UiLogCapture log;
    ui_font_family_arrived(fx.ui, (u32)fam, 0, bad.data(), bad.size());
    EXPECT_EQ(log.lines.size(), 1u) << k.name;
    EXPECT_EQ(log.count((std::string("ui: font family ") + k.name + " refused (" + k.why + ")").c_str()), 1u) << k.name;
    EXPECT_EQ(ui_font_family_get(fx.ui, fam)->asset_state, (u32)UI_FONT_FAMILY_REFUSED);
    EXPECT_EQ(ui_resolve_font(fx.ui, ui_font_family_id((u32)fam, 400, 0, 0), nullptr).font, ui_font_at(fx.ui, 0));
    EXPECT_EQ(ui_font_family_get(fx.ui, fam)->face_count, 0u);
  }
  // A display name whose characters would lie before the file is not read: the path stays the name.
  std::vector<u8> outside = good;
  ((UIFontFamilyBlobAsset*)outside.data())->family_name.offset = -100;
  u64 fam = ui_load_font_family(fx.ui, "fonts/f-name.qxa");
  ui_font_family_arrived(fx.ui, (u32)fam, 0, outside.data(), outside.size());
  EXPECT_EQ(ui_font_family_get(fx.ui, fam)->asset_state, (u32)UI_FONT_FAMILY_READY);
  EXPECT_STREQ(ui_font_family_get(fx.ui, fam)->name.value, "fonts/f-name.qxa");
  ui_font_family_arrived(fx.ui, (u32)fam, 0, good.data(), good.size());
  EXPECT_STREQ(ui_font_family_get(fx.ui, fam)->name.value, "Fine");
}

TEST(UIFontCooked, TheSameAssetPathIsOneFontAndTheNameIsCopied) {
  CookedFixture fx;
  u32 before = font_count(fx.ui);
  char name[32];
  snprintf(name, sizeof(name), "fonts/cooked.qxa");
  u64 h1 = ui_load_font(fx.ui, name);
  std::string copy = name;
  snprintf(name, sizeof(name), "fonts/changed.qxa");
  u64 h2 = ui_load_font(fx.ui, copy.c_str());
  EXPECT_NE(h1, 0u);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(font_count(fx.ui), before + 1);
  EXPECT_STREQ(ui_font_get(fx.ui, h1)->name, "fonts/cooked.qxa");
  // Until its index arrives the font resolves to nothing and its text measures as nothing.
  UITextConfig c = ui_font_test_config(h1, 20);
  EXPECT_EQ(ui_font_test_measure(fx.ui, c, "Waiting").width, 0);
  EXPECT_EQ(ui_font_test_measure(fx.ui, c, "Waiting").height, 0);
}

TEST(UIFontCooked, BadIndexesAreRefusedWithOneErrorAndNeverAssert) {
  CookedFixture fx;
  struct Case {
    const char* name;
    void (*spoil)(UIFontBlobAsset* a, u64* length);
    const char* message;
  } cases[] = {
      {"fonts/older.qxa", [](UIFontBlobAsset* a, u64*) { a->kern_exceptions.type_size = 16; },
       "ui: font index cooked by an older engine (kerning record 16 bytes, this engine 12); recook it: fonts/older.qxa"},
      {"fonts/hash.qxa", [](UIFontBlobAsset* a, u64*) { a->glyphs.typehash ^= 1; }, "fonts/hash.qxa refused (index array bounds)"},
      {"fonts/size.qxa", [](UIFontBlobAsset* a, u64*) { a->glyphs.type_size = 48; }, "fonts/size.qxa refused (index array bounds)"},
      {"fonts/other.qxa", [](UIFontBlobAsset* a, u64*) { a->glyphs.typehash = a->kern_matrix.typehash; },
       "fonts/other.qxa refused (index array bounds)"},
      {"fonts/short.qxa", [](UIFontBlobAsset* a, u64*) { a->glyphs.size = 52 * 3; }, "fonts/short.qxa refused (kerning rows)"},
      {"fonts/pages.qxa", [](UIFontBlobAsset* a, u64*) { a->page_paths.size = 8; }, "fonts/pages.qxa refused (page count)"},
      {"fonts/rows.qxa", [](UIFontBlobAsset* a, u64*) { a->kern_class2_count = 1; }, "fonts/rows.qxa refused (kerning rows)"},
      {"fonts/cut.qxa", [](UIFontBlobAsset*, u64* length) { *length -= 100; }, "fonts/cut.qxa refused (index header)"},
      {"fonts/tiny.qxa", [](UIFontBlobAsset*, u64* length) { *length = 40; }, "fonts/tiny.qxa refused (index truncated)"},
  };
  ASSERT_GT(fx.root()->kern_exceptions.size, 0u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<u8> bad = fx.index;
    u64 length = bad.size();
    k.spoil((UIFontBlobAsset*)bad.data(), &length);
    u64 font = ui_load_font(fx.ui, k.name);
    UiLogCapture log;
    ui_font_index_arrived(fx.ui, (u32)font, 0, bad.data(), length);
    EXPECT_EQ(log.count(k.message), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines.empty() ? 0 : log.lines[0].level, (i32)LOG_LEVEL_ERROR);
    const UIFont* f = ui_font_get(fx.ui, font);
    EXPECT_EQ(f->index, nullptr);
    EXPECT_EQ(f->refused, 1u);
    UITextConfig c = ui_font_test_config(font, 20);
    EXPECT_EQ(ui_font_test_measure(fx.ui, c, "Refused").width, 0);
  }
  // The unspoiled index is taken, and text in it measures.
  u64 font = ui_load_font(fx.ui, "fonts/good.qxa");
  UiLogCapture log;
  ui_font_index_arrived(fx.ui, (u32)font, 0, fx.index.data(), fx.index.size());
  u32 glyphs = fx.root()->glyphs.size / 52, pages = fx.root()->page_paths.size / 8;
  EXPECT_EQ(log.count(("Font index loaded. glyphs " + std::to_string(glyphs) + " pages " + std::to_string(pages)).c_str()), 1u);
  UITextConfig c = ui_font_test_config(font, 20);
  EXPECT_GT(ui_font_test_measure(fx.ui, c, "Taken").width, 0);
}

TEST(UIFontCooked, PagesStayWithinTheBudgetAndPageZeroStays) {
  UISystem* plain = ui_font_test_system();
  UIFontStats s;
  ui_font_stats(plain, &s);
  EXPECT_EQ(s.page_budget, 24u << 20);  // budget 0 means 24 MiB

  CookedFixture fx;
  u64 font = ui_load_font(fx.ui, "fonts/paged.qxa");
  ui_font_index_arrived(fx.ui, (u32)font, 0, fx.index.data(), fx.index.size());
  UIFont* f = ui_font_get(fx.ui, font);
  ui_font_pages_init(fx.ui, f);
  ASSERT_GE(f->page_count, 3u);
  EXPECT_EQ(f->pages[0].pinned, 1u);
  Arena* scratch = arena_create(64ull << 20, 0);
  Allocator out = {};
  Arena* out_arena = arena_create(64ull << 20, 0);
  arena_allocator(&out, out_arena);
  std::vector<u8> pixels(FONT_PAGE_BYTES, 0);
  u64 size = 0;
  void* page = font_cache_build_page(pixels.data(), 1, scratch, &out, &size);
  // A page whose pixels do not match the hash its name carries is refused and never used.
  pixels[5] = 1;
  void* other = font_cache_build_page(pixels.data(), 3, scratch, &out, &size);
  {
    UiLogCapture log;
    ui_font_page_arrived(fx.ui, (u32)font, 3, 0, other, size);
    EXPECT_EQ(log.count("ui: font page fonts/inter.qxa.p103."), 1u);
    EXPECT_EQ(log.count("of fonts/paged.qxa refused (page check); its glyphs draw as nothing"), 1u);
    EXPECT_EQ(f->pages[3].state, (u32)UI_FONT_PAGE_IDLE);
  }
  for (u32 p = 0; p < 3; p++) ui_font_page_arrived(fx.ui, (u32)font, p, 0, page, size);
  ui_font_stats(fx.ui, &s);
  EXPECT_EQ(s.resident_page_bytes, 2ull * FONT_PAGE_BYTES);  // page 0 is not counted
  EXPECT_EQ(s.page_loads, 3u);
  // Page 2 is used every frame; page 1 not at all: only page 1 goes, once 3 frames have passed.
  for (u32 frame = 0; frame < 3; frame++) {
    ui_begin_frame(fx.ui, nullptr, 0.016f);
    ui_font_page_for_draw(fx.ui, f, 2);
    ui_end_frame(fx.ui);
    EXPECT_EQ(f->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT) << frame;
  }
  ui_begin_frame(fx.ui, nullptr, 0.016f);
  ui_font_page_for_draw(fx.ui, f, 2);
  ui_end_frame(fx.ui);
  EXPECT_EQ(f->pages[1].state, (u32)UI_FONT_PAGE_IDLE);
  EXPECT_EQ(f->pages[2].state, (u32)UI_FONT_PAGE_RESIDENT);
  EXPECT_EQ(f->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);
  ui_font_stats(fx.ui, &s);
  EXPECT_EQ(s.resident_page_bytes, (u64)FONT_PAGE_BYTES);
  EXPECT_EQ(s.retire_count, 1u);
  // The evicted page's texture and asset are released 3 frames later; a use asks for it again.
  for (u32 frame = 0; frame < 3; frame++) {
    ui_begin_frame(fx.ui, nullptr, 0.016f);
    ui_end_frame(fx.ui);
  }
  ui_font_stats(fx.ui, &s);
  EXPECT_EQ(s.retire_count, 0u);
  EXPECT_EQ(ui_font_page_for_draw(fx.ui, f, 1), 0u);
  EXPECT_EQ(f->pages[1].state, (u32)UI_FONT_PAGE_WANTED);
  arena_destroy(out_arena);
  arena_destroy(scratch);
}

}  // namespace
