// Font index and page files: building them, and every refusal of the checks on crafted files.
#include "font_test_util.h"
#include "lib/algo/algo_random.h"
#include "lib/formats/formats_blob.h"

// Builds index and page blobs and tests that the checks accept them as built and refuse changed
// copies. cache_fixture runs the whole path from a real font: code points to glyph slots, slots to
// kerning classes, then glyph records and page names into an index blob. Slots, kerning classes
// and glyph records share one numbering, so their order must stay the same throughout. The refusal
// test edits copies of that blob in place, finding its arrays through offsets stored in the root.
static bool cache_has_glyph(void* user, u32 cp) { return otf_glyph_index((const OtfFace*)user, cp) != 0; }

// Field offsets of the index root.
enum : u32 {
  // Byte positions from the start of the blob, to be kept in step with the root's layout.
  // IDX_CLASS1 is a plain u16; the array fields are read by idx_array.
  IDX_LAYOUT = 32,
  IDX_GLYPHS = 100,
  IDX_CLASS1 = 120,
  IDX_CLASS2 = 122,
  IDX_ROWS = 124,
  IDX_MATRIX = 140,
  IDX_EXCEPTIONS = 156,
  IDX_PAGES = 172,
};

// An array field holds its offset, its size in bytes and its element size, four bytes each. The
// offset counts from the field itself: field 100 with offset 200 means byte 300. The result points
// into b, so resizing b invalidates it.
template <typename T>
static T* idx_array(std::vector<u8>& b, u32 field, u32* count) {
  i32 off;
  u32 size, type_size;
  memcpy(&off, &b[field], 4);
  memcpy(&size, &b[field + 4], 4);
  memcpy(&type_size, &b[field + 8], 4);
  *count = type_size ? size / type_size : 0;
  return (T*)&b[(size_t)((i64)field + off)];
}

struct CacheFixture {
  std::vector<u8> font;
  OtfFace face;
  std::vector<MsdfGlyph> glyphs;
  FontKerning kerning;
  std::vector<u8> index;
  // The index builder receives a pointer into this string, so it must not change before the build
  // is done.
  std::string name0;
};

// The ASSERT macros need a function returning void, so the result goes out through f.
static void cache_fixture(CacheFixture* f, FontTestArena* arena) {
  f->font = font_read_file(font_test_path("Inter-Latin.otf"));
  ASSERT_TRUE(otf_face_init(&f->face, f->font.data(), f->font.size(), 0, arena->get()));
  std::vector<u32> codes(OTF_MAX_CODEPOINTS);
  u32 n = otf_cmap_codepoints(f->face.cmap, cache_has_glyph, &f->face, codes.data(), OTF_MAX_CODEPOINTS);
  std::vector<u32> slots;
  for (u32 i = 0; i < n; i++) slots.push_back(otf_glyph_index(&f->face, codes[i]));
  // Glyph 0, the missing glyph, takes the last slot, so there are n + 1 slots for n code points.
  slots.push_back(0);
  f->kerning = otf_kern_tables_build(f->font.data(), f->font.size(), f->face.directory, slots.data(), (u32)slots.size(), arena->get());
  // The refusal cases edit kerning rows and exceptions, so the font has to yield both.
  ASSERT_GT(f->kerning.class1_count, 0);
  ASSERT_GT(f->kerning.exception_count, 0u);
  for (u32 i = 0; i <= n; i++) {
    MsdfGlyph g = {};
    g.codepoint = i < n ? codes[i] : MSDF_NOTDEF_CODEPOINT;
    // Converts font units to ems: 1024 units in a 2048-unit em give 0.5.
    g.advance = otf_glyph_advance(&f->face, (i32)slots[i]) / (f32)f->face.units_per_em;
    g.kern_class1 = f->kerning.slot_class1[i];
    g.kern_class2 = f->kerning.slot_class2[i];
    f->glyphs.push_back(g);
  }
  std::vector<u8> pixels(FONT_PAGE_BYTES, 7);
  char name[64];
  font_cache_page_name(name, sizeof name, "font_123", 0, font_cache_page_hash(pixels.data()));
  f->name0 = name;
  // Rounds up to pages of 256 glyphs: 256 give 1, 257 give 2, and 534 give 789 / 256 = 3.
  u32 pages = ((u32)f->glyphs.size() + 255) / 256;
  std::vector<const char*> names(pages, "");
  names[0] = f->name0.c_str();
  FontIndexDesc d = {f->glyphs.data(), (u32)f->glyphs.size(), 1.2f, 0.9f, -0.25f, 1.0f / f->face.units_per_em,
                     &f->kerning, names.data(), pages};
  u64 size;
  u8* blob = (u8*)font_cache_build_index(&d, arena->arena, arena->get(), &size);
  f->index.assign(blob, blob + size);
}

TEST(FontCache, IndexBuildsAndPasses) {
  FontTestArena arena;
  CacheFixture f;
  cache_fixture(&f, &arena);
  // Null means accepted; otherwise the check returns the reason as text.
  EXPECT_EQ(font_cache_check_index(f.index.data(), f.index.size(), "font_123"), nullptr);
  EXPECT_EQ(f.index.size() % 4, 0u);
  // The fuzz target's seed comes from here.
  if (const char* seed = getenv("QX_FONT_CACHE_SEED")) {
    FILE* out = fopen(seed, "wb");
    ASSERT_TRUE(out);
    fwrite(f.index.data(), 1, f.index.size(), out);
    fclose(out);
  }
  // 534 glyphs need three page names.
  u32 pages;
  idx_array<StringBlob>(f.index, IDX_PAGES, &pages);
  EXPECT_EQ(pages, 3u);
  // Building twice gives the same bytes.
  CacheFixture g;
  // The arena still holds the first build, so equal bytes also show that the output does not
  // depend on where in the arena it was made.
  cache_fixture(&g, &arena);
  EXPECT_EQ(f.index, g.index);
}

TEST(FontCache, IndexRefusals) {
  FontTestArena arena;
  CacheFixture base;
  cache_fixture(&base, &arena);
  struct Case {
    const char* what;
    void (*tamper)(std::vector<u8>&);
    // The check reports a single reason, so a tamper should break one rule only, or another
    // refusal may hide the one meant.
    const char* reason;
  };
  // The row cases show the rules for kerning rows: offsets start at 0, do not decrease and must
  // not run past the matrix, and their number has to agree with the class count.
  const Case cases[] = {
      {"truncated", [](std::vector<u8>& b) { b.resize(100); }, "index truncated"},
      {"layout hash 0", [](std::vector<u8>& b) { memset(&b[IDX_LAYOUT], 0, 4); }, "index header"},
      {"asset size", [](std::vector<u8>& b) { b.push_back(0); }, "index header"},
      {"glyphs past the end", [](std::vector<u8>& b) { i32 o = 1 << 24; memcpy(&b[IDX_GLYPHS], &o, 4); }, "index array bounds"},
      {"glyph element size", [](std::vector<u8>& b) { u32 s = 48; memcpy(&b[IDX_GLYPHS + 8], &s, 4); }, "index array bounds"},
      {"row count", [](std::vector<u8>& b) { u16 c; memcpy(&c, &b[IDX_CLASS1], 2); c--; memcpy(&b[IDX_CLASS1], &c, 2); },
       "kerning rows"},
      {"first row offset", [](std::vector<u8>& b) { u32 n; idx_array<u32>(b, IDX_ROWS, &n)[0] = 1; }, "kerning rows"},
      {"decreasing rows", [](std::vector<u8>& b) { u32 n; u32* r = idx_array<u32>(b, IDX_ROWS, &n); r[2] = r[1] + 100000; },
       "kerning rows"},
      {"rows past the matrix", [](std::vector<u8>& b) { u32 n; u32* r = idx_array<u32>(b, IDX_ROWS, &n); r[n - 1] += 1; },
       "kerning rows"},
      {"matrix column", [](std::vector<u8>& b) { u32 n; idx_array<MsdfKernMatrixEntry>(b, IDX_MATRIX, &n)[0].column = 0xFFFF; },
       "kerning rows"},
      {"glyph class", [](std::vector<u8>& b) { u32 n; idx_array<MsdfGlyph>(b, IDX_GLYPHS, &n)[3].kern_class1 = 0xFFFF; },
       "kerning rows"},
      {"exception slot", [](std::vector<u8>& b) { u32 n; idx_array<MsdfKernException>(b, IDX_EXCEPTIONS, &n)[n - 1].right = 1u << 30; },
       "kerning rows"},
      {"exception order", [](std::vector<u8>& b) {
         u32 n;
         // Swapping two entries keeps each one valid and breaks only the sort order.
         MsdfKernException* e = idx_array<MsdfKernException>(b, IDX_EXCEPTIONS, &n);
         MsdfKernException t = e[0];
         e[0] = e[1];
         e[1] = t;
       }, "kerning rows"},
      {"page count", [](std::vector<u8>& b) { u32 s = 16; memcpy(&b[IDX_PAGES + 4], &s, 4); }, "page count"},
      {"page name with a slash", [](std::vector<u8>& b) {
         u32 n;
         // A string's offset counts from its own StringBlob. In "font_123.p000." byte 10 is the
         // first page digit, which becomes the slash.
         StringBlob* s = idx_array<StringBlob>(b, IDX_PAGES, &n);
         ((char*)&s[0] + s[0].offset)[10] = '/';
       }, "page name"},
      {"page name climbing out", [](std::vector<u8>& b) {
         u32 n;
         StringBlob* s = idx_array<StringBlob>(b, IDX_PAGES, &n);
         // Overwrites "font_12" and leaves the length as it was, so only the content can cause the
         // refusal.
         memcpy((char*)&s[0] + s[0].offset, "../../x", 7);
       }, "page name"},
      {"page name of another index", [](std::vector<u8>& b) {
         u32 n;
         // Byte 5 turns the prefix into "font_923", well formed but not the name the caller asks
         // for.
         StringBlob* s = idx_array<StringBlob>(b, IDX_PAGES, &n);
         ((char*)&s[0] + s[0].offset)[5] = '9';
       }, "page name"},
      {"page name without its NUL", [](std::vector<u8>& b) {
         u32 n;
         // len leaves out the terminator, so the byte at index len is the NUL itself.
         StringBlob* s = idx_array<StringBlob>(b, IDX_PAGES, &n);
         ((char*)&s[0] + s[0].offset)[s[0].len] = 'x';
       }, "page name"},
      {"page name of 64 characters", [](std::vector<u8>& b) {
         u32 n;
         StringBlob* s = idx_array<StringBlob>(b, IDX_PAGES, &n);
         // Only the length field changes; the stored name has 34 characters.
         s[0].len = 64;
       }, "page name"},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = base.index;
    c.tamper(b);
    const char* reason = font_cache_check_index(b.data(), b.size(), "font_123");
    // The placeholder turns a wrongly accepted blob into a readable mismatch.
    EXPECT_STREQ(reason ? reason : "(accepted)", c.reason) << c.what;
  }
  // The kerning check alone, as cooked fonts use it.
  EXPECT_EQ(font_cache_check_kerning(base.index.data()), nullptr);
}

TEST(FontCache, PagesAndNames) {
  FontTestArena arena;
  std::vector<u8> pixels(FONT_PAGE_BYTES);
  // i * 31 repeats every 256 bytes as a u8, so the second term adds 1 every 4096 bytes: byte 0 is
  // 0 and byte 4096 is 1. Shifted blocks therefore show up in the memcmp.
  for (u32 i = 0; i < FONT_PAGE_BYTES; i++) pixels[i] = (u8)(i * 31 + (i >> 12));
  u64 hash = font_cache_page_hash(pixels.data());
  // Pins the hash function and its seed, since file names carry the result.
  EXPECT_EQ(hash, wyhash(pixels.data(), FONT_PAGE_BYTES, 0));
  u64 size;
  u8* blob = (u8*)font_cache_build_page(pixels.data(), 2, arena.arena, arena.get(), &size);
  const u8* got = font_cache_check_page(blob, size, hash);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(memcmp(got, pixels.data(), FONT_PAGE_BYTES), 0);
  EXPECT_EQ(font_cache_check_page(blob, size, hash ^ 1), nullptr);
  EXPECT_EQ(font_cache_check_page(blob, size - 1, hash), nullptr);
  EXPECT_EQ(font_cache_check_page(blob, 87, hash), nullptr);
  // Names carry the page number (three digits at least) and the hash.
  char name[64];
  u32 len = font_cache_page_name(name, sizeof name, "font_42", 7, 0x0123456789abcdefull);
  EXPECT_STREQ(name, "font_42.p007.0123456789abcdef.qxa");
  EXPECT_EQ(len, strlen(name));
  EXPECT_TRUE(font_cache_page_name_valid(name, len, "font_42"));
  EXPECT_EQ(font_cache_name_hash(name, len), 0x0123456789abcdefull);
  len = font_cache_page_name(name, sizeof name, "font_42", 1234, 1);
  EXPECT_STREQ(name, "font_42.p1234.0000000000000001.qxa");
  EXPECT_TRUE(font_cache_page_name_valid(name, len, "font_42"));
  // "font_4" is a prefix of "font_42", so matching the leading characters alone is not enough.
  EXPECT_FALSE(font_cache_page_name_valid(name, len, "font_4"));
  // Refused for a page number of two digits; the next name fails for its upper-case hash digits.
  EXPECT_FALSE(font_cache_page_name_valid("font_42.p07.0123456789abcdef.qxa", 32, "font_42"));
  EXPECT_FALSE(font_cache_page_name_valid("font_42.p007.0123456789ABCDEF.qxa", 33, "font_42"));
  // 0 stands for no readable hash, whether the name is too short or its digits are not
  // hexadecimal.
  EXPECT_EQ(font_cache_name_hash("short.qxa", 9), 0u);
  EXPECT_EQ(font_cache_name_hash("font_1.p000.zzzzzzzzzzzzzzzz.qxa", 32), 0u);
}
