// Kerning: the built class matrix and exceptions against HarfBuzz's shaping of two-character
// texts, the model against the collected pair values, and the collection rules on built tables.
#include <hb-ot.h>
#include <hb.h>

#include <unordered_map>

#include "font_test_util.h"

// Checks kerning tables built from real fonts in two ways. kern_load opens a font and gives each
// code point a slot holding its glyph; it has to run first, since the table builder and the pair
// collector both take those slots. One test adds the two advances and the looked-up kerning and
// compares the sum with HarfBuzz's shaping of the same two characters. The other compares the
// lookup for every slot pair with the collected pair values.
static bool kern_has_glyph(void* user, u32 cp) { return otf_glyph_index((const OtfFace*)user, cp) != 0; }

struct KernFixture {
  std::vector<u8> bytes;
  OtfFace face;
  std::vector<u32> codes;
  // Slot i belongs to codes[i]; the extra last slot has index codes.size(). Two slots hold the
  // same glyph when two code points map to it.
  std::vector<u32> slot_glyphs;  // one slot per code point, then .notdef
};

static void kern_load(KernFixture* k, const std::vector<u8>& bytes, u32 index, Allocator* a) {
  // The face is opened on this copy, not on the argument, which is a temporary at both call sites.
  k->bytes = bytes;
  ASSERT_TRUE(otf_face_init(&k->face, k->bytes.data(), k->bytes.size(), index, a));
  k->codes.resize(OTF_MAX_CODEPOINTS);
  u32 n = otf_cmap_codepoints(k->face.cmap, kern_has_glyph, &k->face, k->codes.data(), OTF_MAX_CODEPOINTS);
  k->codes.resize(n);
  for (u32 c : k->codes) k->slot_glyphs.push_back(otf_glyph_index(&k->face, c));
  k->slot_glyphs.push_back(0);
}

// Returns the total advance of the shaped text, not the kerning alone. Summing makes the result
// independent of which of the two glyphs carries the adjustment.
static i32 hb_pair_advance(hb_font_t* font, u32 a, u32 b) {
  static hb_feature_t features[3];
  static bool parsed = false;
  if (!parsed) {
    // Ligatures and contextual alternates would replace glyphs, and the total would no longer be
    // two plain advances plus kerning.
    hb_feature_from_string("-liga", -1, &features[0]);
    hb_feature_from_string("-clig", -1, &features[1]);
    hb_feature_from_string("-calt", -1, &features[2]);
    parsed = true;
  }
  hb_buffer_t* buf = hb_buffer_create();
  u32 text[2] = {a, b};
  hb_buffer_add_utf32(buf, text, 2, 0, 2);
  // hb_shape needs the buffer's direction set; this derives it, with script and language, from the
  // text.
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font, buf, features, 3);
  u32 count = 0;
  // The positions belong to the buffer, so they are summed before it is destroyed.
  hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  i32 sum = 0;
  for (u32 i = 0; i < count; i++) sum += pos[i].x_advance;
  hb_buffer_destroy(buf);
  return sum;
}

TEST(FontKerning, LatinPairsMatchHarfBuzz) {
  const char* files[] = {"DejaVuSans-Latin.ttf", "LiberationSans-Latin.ttf", "Cantarell-Regular.otf", "Inter-Latin.otf"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    FontTestArena arena;
    KernFixture k;
    kern_load(&k, font_read_file(font_test_path(name)), 0, arena.get());
    FontKerning kern = otf_kern_tables_build(k.bytes.data(), k.bytes.size(), k.face.directory, k.slot_glyphs.data(),
                                             (u32)k.slot_glyphs.size(), arena.get());
    // READONLY mode makes no copy, so k.bytes must stay unchanged and alive until the HarfBuzz
    // objects are gone.
    hb_blob_t* blob = hb_blob_create((const char*)k.bytes.data(), (u32)k.bytes.size(), HB_MEMORY_MODE_READONLY, 0, 0);
    hb_face_t* hface = hb_face_create(blob, 0);
    hb_font_t* font = hb_font_create(hface);
    // With the scale equal to the em size, HarfBuzz reports font units, which compare exactly with
    // the reader's integers.
    hb_font_set_scale(font, k.face.units_per_em, k.face.units_per_em);
    std::vector<u32> latin_slots;
    for (u32 s = 0; s < k.codes.size(); s++)
      // U+00AD is default-ignorable: HarfBuzz hides it whatever the font says.
      if (k.codes[s] >= 0x20 && k.codes[s] <= 0x24F && k.codes[s] != 0xAD) latin_slots.push_back(s);
    u32 pairs = 0, kerned = 0, failures = 0;
    for (u32 l : latin_slots)
      for (u32 r : latin_slots) {
        // Advances go by glyph, kerning by slot. Advances of 600 and 500 with kerning -40 must
        // give 1060 on both sides.
        i32 ours = otf_glyph_advance(&k.face, (i32)k.slot_glyphs[l]) + otf_glyph_advance(&k.face, (i32)k.slot_glyphs[r]) +
                   font_kerning_lookup(&kern, l, r);
        i32 theirs = hb_pair_advance(font, k.codes[l], k.codes[r]);
        pairs++;
        kerned += font_kerning_lookup(&kern, l, r) != 0;
        if (ours != theirs && failures++ < 5)
          ADD_FAILURE() << std::hex << "U+" << k.codes[l] << " U+" << k.codes[r] << std::dec << ": " << ours << " vs " << theirs;
      }
    EXPECT_EQ(failures, 0u);
    printf("  %s: %u Latin pairs, %u kerned; %u classes x %u, %u matrix entries, %u exceptions\n", name, pairs, kerned,
           kern.class1_count, kern.class2_count, kern.matrix_count, kern.exception_count);
    hb_font_destroy(font);
    hb_face_destroy(hface);
    hb_blob_destroy(blob);
  }
}

TEST(FontKerning, ModelGivesTheCollectedValueForEverySlotPair) {
  const char* files[] = {"DejaVuSans-Latin.ttf", "LiberationSans-Latin.ttf", "Cantarell-Regular.otf", "Inter-Latin.otf"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    FontTestArena arena;
    KernFixture k;
    kern_load(&k, font_read_file(font_test_path(name)), 0, arena.get());
    const u32 n = (u32)k.slot_glyphs.size();
    FontKerning kern = otf_kern_tables_build(k.bytes.data(), k.bytes.size(), k.face.directory, k.slot_glyphs.data(), n, arena.get());
    // Collected from the same slots as the tables above, so any difference comes from how the
    // tables store the pairs.
    OtfKernCollect c = otf_kern_pairs_collect(k.bytes.data(), k.bytes.size(), k.face.directory, k.slot_glyphs.data(), n, arena.get());
    if (strcmp(name, "Cantarell-Regular.otf") != 0) {
      ASSERT_GT(c.pair_count, 0u);  // Cantarell has no kern feature
    }
    std::unordered_map<u32, i32> pairs;
    for (u32 i = 0; i < c.pair_count; i++) pairs[c.pair_keys[i]] = c.pair_values[i];
    u32 failures = 0;
    for (u32 l = 0; l < n; l++)
      for (u32 r = 0; r < n; r++) {
        // The key holds the left glyph in the high 16 bits: glyphs 3 and 5 give 0x30005. Slots
        // that share a glyph therefore expect the same value.
        auto it = pairs.find((k.slot_glyphs[l] << 16) | k.slot_glyphs[r]);
        // A pair that was not collected must look up as 0, and sums are clamped to 16 bits: -40000
        // becomes -32768.
        i32 want = it == pairs.end() ? 0 : (it->second < -32768 ? -32768 : (it->second > 32767 ? 32767 : it->second));
        if (font_kerning_lookup(&kern, l, r) != want && failures++ < 5) ADD_FAILURE() << "slots " << l << " " << r;
      }
    EXPECT_EQ(failures, 0u);
    // Exceptions are sorted and unique.
    for (u32 i = 1; i < kern.exception_count; i++) {
      const MsdfKernException& a = kern.exceptions[i - 1];
      const MsdfKernException& b = kern.exceptions[i];
      // Strict order by left, then right: (1, 3) before (2, 0) passes, while a repeated (2, 0)
      // fails.
      ASSERT_TRUE(a.left < b.left || (a.left == b.left && a.right < b.right));
    }
  }
}
