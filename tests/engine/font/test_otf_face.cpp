// Faces, character maps, the code point listing and line metrics.
#include <algorithm>

#include "font_test_build.h"
#include "font_test_util.h"

// Has the callback form that otf_cmap_codepoints expects, with the face passed as user. Glyph 0 is
// the missing glyph, so a code mapped to it counts as absent.
static bool face_has_glyph(void* user, u32 cp) { return otf_glyph_index((const OtfFace*)user, cp) != 0; }

static std::vector<u32> face_codepoints(const OtfFace* face) {
  // Sized for the largest possible list first, then cut to the number of codes actually written.
  std::vector<u32> out(OTF_MAX_CODEPOINTS);
  u32 n = otf_cmap_codepoints(face->cmap, face_has_glyph, (void*)face, out.data(), OTF_MAX_CODEPOINTS);
  out.resize(n);
  return out;
}

TEST(FontFace, CodepointsAndMetricsMatchFontTools) {
  for (const FontTestFile& f : FONT_TEST_FILES) {
    for (u32 i = 0; i < f.faces; i++) {
      SCOPED_TRACE(std::string(f.name) + " face " + std::to_string(i));
      // The expected values come from a Python script run once for each face, so the test needs
      // /usr/bin/python3 and a shell.
      std::string cmd = "/usr/bin/python3 " + font_test_root() + "/tests/engine/font/font_reference.py " + font_test_path(f.name) + " " +
                        std::to_string(i);
      FILE* p = popen(cmd.c_str(), "r");
      ASSERT_TRUE(p);
      int asc, desc, gap;
      unsigned count;
      // The script must print the three metrics and the count first, then that many code points in
      // hexadecimal. They are compared as a sequence, so they have to be in ascending order like
      // ours.
      ASSERT_EQ(fscanf(p, " metrics %d %d %d codepoints %u", &asc, &desc, &gap, &count), 4);
      std::vector<u32> want(count);
      for (unsigned k = 0; k < count; k++) ASSERT_EQ(fscanf(p, "%x", &want[k]), 1);
      pclose(p);
      std::vector<u8> bytes = font_read_file(font_test_path(f.name));
      FontTestArena arena;
      OtfFace face;
      ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), i, arena.get()));
      EXPECT_EQ(face_codepoints(&face), want);
      FontMetrics m = otf_line_metrics(face.bytes, face.size, face.directory);
      EXPECT_EQ(m.ascender, asc);
      EXPECT_EQ(m.descender, desc);
      EXPECT_EQ(m.line_gap, gap);
    }
  }
}

// A minimal face around a cmap table.
static Bytes face_with(const std::vector<SfntTable>& extra, Bytes head = t_head(), Bytes maxp = t_maxp(10)) {
  std::vector<SfntTable> t = {{tag4("head"), head}, {tag4("hhea"), t_hhea(800, -200, 90, 1)}, {tag4("maxp"), maxp}};
  for (auto& e : extra) t.push_back(e);
  return sfnt_build(t);
}

TEST(FontFace, AcceptsAndRefusesFaces) {
  FontTestArena arena;
  OtfFace face;
  struct Case {
    const char* what;
    Bytes bytes;
    u32 index;
    bool ok;
  };
  Bytes plain = face_with({});
  Bytes ttrue = plain;
  ttrue[0] = 't', ttrue[1] = 'r', ttrue[2] = 'u', ttrue[3] = 'e';
  Bytes bad_version = plain;
  bad_version[0] = 'x';
  // A collection of the plain face.
  Bytes ttc;
  // The collection header is four 32-bit fields: tag, version 1.0, one font, and the offset 16 of
  // that font, which is the length of the header itself.
  put32(ttc, tag4("ttcf")), put32(ttc, 0x00010000), put32(ttc, 1), put32(ttc, 16);
  {
    Bytes inner = face_with({});
    // Table offsets move by 16 bytes inside the collection.
    for (u32 t = 0; t < otf_u16(inner.data() + 4); t++) {
      // Table records follow the 12-byte directory header, 16 bytes each, with the offset at byte
      // 8. Offsets count from the start of the file, not of the member font, so each one grows by
      // the 16 header bytes.
      u8* rec = inner.data() + 12 + 16 * t + 8;
      u32 off = otf_u32(rec) + 16;
      rec[0] = (u8)(off >> 24), rec[1] = (u8)(off >> 16), rec[2] = (u8)(off >> 8), rec[3] = (u8)off;
    }
    put_bytes(ttc, inner);
  }
  std::vector<Case> cases = {
      {"plain", plain, 0, true},
      {"face index 1 of a single font", plain, 1, false},
      {"version true", ttrue, 0, true},
      {"unknown version", bad_version, 0, false},
      {"collection member 0", ttc, 0, true},
      {"collection member 1 of 1", ttc, 1, false},
      {"unitsPerEm 15", face_with({}, t_head(15)), 0, false},
      {"unitsPerEm 16", face_with({}, t_head(16)), 0, true},
      {"unitsPerEm 16384", face_with({}, t_head(16384)), 0, true},
      {"unitsPerEm 16385", face_with({}, t_head(16385)), 0, false},
      {"indexToLocFormat 2", face_with({}, t_head(1000, 2)), 0, false},
      {"maxp version 2", face_with({}, t_head(), t_maxp(10, 0x00020000)), 0, false},
      {"maxp without glyphs", face_with({}, t_head(), t_maxp(0)), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(otf_face_init(&face, c.bytes.data(), c.bytes.size(), c.index, arena.get()), c.ok) << c.what;
    u32 dir;
    // Finding the directory does not look into head or maxp, so it succeeds even where those
    // tables make the face invalid. Such cases are recognised by words in their description, so a
    // new one has to contain one of these words.
    EXPECT_EQ(otf_face_offset(c.bytes.data(), c.bytes.size(), c.index, &dir), c.ok || strstr(c.what, "unitsPer") ||
                                                                                        strstr(c.what, "indexToLoc") || strstr(c.what, "maxp"))
        << c.what;
  }
  // fvar axes: 70 give 64; version 2.0 gives none.
  auto fvar = [](u32 version, u32 axes) {
    Bytes b;
    // The header is 16 bytes, the value also given as the offset of the axis array. Each axis
    // record has 20 bytes, left at zero by the resize.
    put32(b, version), put16(b, 16), put16(b, 2), put16(b, axes), put16(b, 20), put16(b, 0), put16(b, 0);
    b.resize(16 + 20 * axes, 0);
    return b;
  };
  Bytes f70 = face_with({{tag4("fvar"), fvar(0x00010000, 70)}});
  ASSERT_TRUE(otf_face_init(&face, f70.data(), f70.size(), 0, arena.get()));
  EXPECT_EQ(face.axis_count, 64);
  Bytes f2 = face_with({{tag4("fvar"), fvar(0x00020000, 3)}});
  // An fvar of an unknown version is ignored, and the face still loads as one without axes.
  ASSERT_TRUE(otf_face_init(&face, f2.data(), f2.size(), 0, arena.get()));
  EXPECT_EQ(face.axis_count, 0);
  EXPECT_EQ(face.outline_format, (u32)OTF_OUTLINE_NONE);
}

TEST(FontFace, CharacterMapSelectionAndLookups) {
  FontTestArena arena;
  OtfFace face;
  Bytes f0 = cmap0({{0x41, 7}});
  // The third value is idDelta, added modulo 65536: 0x41 + 2 - 0x41 = 2, and 0x50 + 0x10000 - 0x50
  // wraps to 0. Format 4 has to end with a segment for 0xFFFF.
  Bytes f4 = cmap4({{0x41, 0x42, 2 - 0x41, 0}, {0x50, 0x50, (i32)(0x10000 - 0x50), 0}, {0xFFFF, 0xFFFF, 1, 0}});
  // (1, 0) format 0 is skipped, (3, 1) format 4 kept, (3, 10) format 4 skipped, (0, 3) duplicate kept once.
  Bytes font = face_with({{tag4("cmap"), t_cmap({{1, 0, 0}, {3, 1, 1}, {3, 10, 1}, {0, 3, 1}}, {f0, f4})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  EXPECT_EQ(face.subtable_count, 1u);
  EXPECT_EQ(otf_glyph_index(&face, 0x41), 2u);
  EXPECT_EQ(otf_glyph_index(&face, 0x42), 3u);
  EXPECT_EQ(otf_glyph_index(&face, 0x50), 0u);  // idDelta maps it to 0
  EXPECT_EQ(otf_glyph_index(&face, 0xD800), 0u);
  EXPECT_EQ(otf_glyph_index(&face, 0x110000), 0u);

  // Platform 5 ends the scan.
  font = face_with({{tag4("cmap"), t_cmap({{5, 0, 0}, {3, 1, 0}}, {f4})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  EXPECT_EQ(face.subtable_count, 0u);
  EXPECT_EQ(otf_glyph_index(&face, 0x41), 0u);

  // A glyphIdArray value of 0 lets a later subtable answer; a delta result of 0 ends the search.
  Bytes zero_array = cmap4({{0x41, 0x41, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {0});
  Bytes later = cmap12({{0x41, 0x41, 9}, {0x50, 0x50, 9}});
  font = face_with({{tag4("cmap"), t_cmap({{3, 1, 0}, {3, 10, 1}}, {zero_array, later})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  EXPECT_EQ(otf_glyph_index(&face, 0x41), 9u);
  font = face_with({{tag4("cmap"), t_cmap({{3, 1, 0}, {3, 10, 1}}, {f4, later})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  // The later subtable maps 0x50 to glyph 9, so the 0 shows that it was not asked.
  EXPECT_EQ(otf_glyph_index(&face, 0x50), 0u);

  // Nine distinct wanted subtables: the ninth is reached through cmap_resume.
  std::vector<Bytes> subs;
  std::vector<CmapRecord> recs;
  for (int i = 0; i < 9; i++) {
    // Each subtable maps one code of its own, 0x100 + i to glyph i + 1, so a lookup shows which
    // subtable answered.
    subs.push_back(cmap12({{(u32)(0x100 + i), (u32)(0x100 + i), (u32)(i + 1)}}));
    recs.push_back({0, 4, i});
  }
  font = face_with({{tag4("cmap"), t_cmap(recs, subs)}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  EXPECT_EQ(face.subtable_count, 8u);
  // The face stores eight subtables. cmap_resume is the index of the record where a lookup goes on
  // when none of them has the code; 0x108 is only in record 8.
  EXPECT_EQ(face.cmap_resume, 8);
  EXPECT_EQ(otf_glyph_index(&face, 0x108), 9u);
}

struct ProbeCounter {
  u32 calls;
  std::vector<u32> seen;
};

static bool probe_all(void* user, u32 cp) {
  ProbeCounter* c = (ProbeCounter*)user;
  c->calls++;
  c->seen.push_back(cp);
  // Rejects each code divisible by 4, so the list handed back is shorter than the list of codes
  // probed.
  return (cp & 3) != 0;
}

TEST(FontFace, CodepointListing) {
  FontTestArena arena;
  OtfFace face;
  std::vector<u32> out(OTF_MAX_CODEPOINTS);
  // Format 12 groups overlapping many times, in reverse order, one past U+10FFFF: each code is
  // probed once and the list comes out ascending.
  std::vector<Group12> groups;
  // All 200 groups end at 0x10000 + 300, and each starts 16 codes below the one before, down to
  // 0x10000 - 3184. Listing them naively would probe the shared codes up to 200 times.
  for (int i = 0; i < 200; i++) groups.push_back({(u32)(0x10000 - 16 * i), 0x10000 + 300, 1});
  groups.push_back({0x10FFF0, 0x110010, 1});
  Bytes font = face_with({{tag4("cmap"), t_cmap({{3, 10, 0}}, {cmap12(groups)})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  ProbeCounter pc = {};
  u32 n = otf_cmap_codepoints(face.cmap, probe_all, &pc, out.data(), OTF_MAX_CODEPOINTS);
  // 3485 codes in the merged range plus 16 from 0x10FFF0 to 0x10FFFF, 3501 in all. The merged
  // range includes 0xFFFF, which is skipped only for format 4.
  u32 distinct = (0x10000 + 300) - (0x10000 - 16 * 199) + 1 + (0x10FFFF - 0x10FFF0 + 1);
  EXPECT_EQ(pc.calls, distinct);
  EXPECT_EQ(pc.seen.back(), 0x10FFFFu);
  ASSERT_GT(n, 0u);
  for (u32 i = 1; i < n; i++) ASSERT_LT(out[i - 1], out[i]);

  // Format 4 never lists 0xFFFF; the same codes listed by two segments appear once.
  font = face_with({{tag4("cmap"), t_cmap({{3, 1, 0}}, {cmap4({{0x41, 0x45, 1, 0}, {0x43, 0x46, 1, 0}, {0xFFF0, 0xFFFF, 1, 0}})})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  pc = {};
  n = otf_cmap_codepoints(face.cmap, probe_all, &pc, out.data(), OTF_MAX_CODEPOINTS);
  // 0x41 to 0x46 are 6 codes after merging, and 0xFFF0 to 0xFFFE are 15.
  EXPECT_EQ(pc.calls, 6u + 15u);
  EXPECT_EQ(pc.seen.back(), 0xFFFEu);

  // Only a format 6 subtable: every code from 32 to 0xFFFF is probed.
  font = face_with({{tag4("cmap"), t_cmap({{3, 1, 0}}, {cmap6(0x41, {5, 6})})}});
  ASSERT_TRUE(otf_face_init(&face, font.data(), font.size(), 0, arena.get()));
  pc = {};
  otf_cmap_codepoints(face.cmap, probe_all, &pc, out.data(), OTF_MAX_CODEPOINTS);
  EXPECT_EQ(pc.calls, 0xFFFFu - 32 + 1 - 0x800);  // surrogates are never probed
  // With the real lookup as the filter, only the two codes of the format 6 subtable remain from
  // the full probe.
  n = otf_cmap_codepoints(face.cmap, face_has_glyph, &face, out.data(), OTF_MAX_CODEPOINTS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0], 0x41u);
}

TEST(FontFace, LineMetricsRules) {
  auto os2 = [](u32 size, u32 selection, i32 ta, i32 td, i32 tg, u32 wa, u32 wd) {
    Bytes b(size, 0);
    // The Windows descent ends at byte 78, so a shorter table cannot hold the fields set here and
    // stays all zero.
    if (size >= 78) {
      set16(b, 62, selection);
      set16(b, 68, (u16)ta), set16(b, 70, (u16)td), set16(b, 72, (u16)tg);
      set16(b, 74, wa), set16(b, 76, wd);
    }
    return b;
  };
  struct Case {
    Bytes os2;
    FontMetrics want;
  };
  // hhea: 800, -200, 90.
  std::vector<Case> cases = {
      {os2(77, 0x80, 700, -300, 10, 900, 300), {800, -200, 90}},    // OS/2 too short: hhea
      {os2(78, 0x80, 700, -300, 10, 900, 300), {700, -300, 10}},    // USE_TYPO_METRICS
      {os2(78, 0x80, 700, -300, -5, 900, 300), {700, -300, 0}},     // negative typo gap
      {os2(78, 0x80, -300, 700, 10, 900, 300), {900, -300, 0}},     // typo descender above ascender
      {os2(78, 0x00, 700, -300, 10, 800, 100), {800, -100, 190}},   // Windows metrics, gap from hhea
      {os2(78, 0x00, 700, -300, 10, 0, 0), {800, -200, 90}},        // no Windows metrics
  };
  // The Windows gap is the hhea gap less the height Windows adds, and at least 0. For 800 and 100
  // it is 90 - (900 - 1000) = 190. The swapped typo values fall back to Windows 900 and 300, where
  // 90 - (1200 - 1000) is negative and gives 0.
  for (const Case& c : cases) {
    Bytes font = face_with({{tag4("OS/2"), c.os2}});
    FontMetrics m = otf_line_metrics(font.data(), font.size(), 0);
    EXPECT_EQ(m.ascender, c.want.ascender);
    EXPECT_EQ(m.descender, c.want.descender);
    EXPECT_EQ(m.line_gap, c.want.line_gap);
  }
}

// Rebuilds a font from its own tables plus `extra` (a table of the same tag is replaced).
static Bytes face_rebuilt(const std::vector<u8>& font, const std::vector<SfntTable>& extra) {
  std::vector<SfntTable> tables;
  u32 n = otf_u16(font.data() + 4);
  for (u32 i = 0; i < n; i++) {
    const u8* rec = font.data() + 12 + 16 * i;
    u32 tag = otf_u32(rec);
    bool replaced = false;
    // A table whose tag is also in extra is left out, so the directory never has the same tag from
    // both sources.
    for (auto& e : extra) replaced |= e.tag == tag;
    if (replaced) continue;
    tables.push_back({tag, Bytes(font.data() + otf_u32(rec + 8), font.data() + otf_u32(rec + 8) + otf_u32(rec + 12))});
  }
  for (auto& e : extra) tables.push_back(e);
  // The directory of a font is ordered by tag, and the appended tables would break that order.
  std::sort(tables.begin(), tables.end(), [](const SfntTable& a, const SfntTable& b) { return a.tag < b.tag; });
  // Keeps the version tag of the source font.
  return sfnt_build(tables, otf_u32(font.data()));
}

TEST(FontFace, OutlineFormatPreference) {
  FontTestArena arena;
  OtfFace face;
  std::vector<u8> dejavu = font_read_file(font_test_path("DejaVuSans-Latin.ttf"));
  std::vector<u8> cantarell = font_read_file(font_test_path("Cantarell-Regular.otf"));
  std::vector<u8> var = font_read_file(font_test_path("QxVar-CFF2.otf"));
  OtfView cff = otf_find_table(cantarell.data(), cantarell.size(), 0, tag4("CFF "));
  ASSERT_NE(cff.data, nullptr);
  // glyf and loca win over CFF.
  Bytes both = face_rebuilt(dejavu, {{tag4("CFF "), Bytes(cff.data, cff.data + cff.size)}});
  ASSERT_TRUE(otf_face_init(&face, both.data(), both.size(), 0, arena.get()));
  EXPECT_EQ(face.outline_format, (u32)OTF_OUTLINE_GLYF);
  // A CFF table that does not parse leaves the valid CFF2.
  Bytes broken = face_rebuilt(var, {{tag4("CFF "), Bytes{2, 0, 4, 4, 0, 0}}});
  ASSERT_TRUE(otf_face_init(&face, broken.data(), broken.size(), 0, arena.get()));
  EXPECT_EQ(face.outline_format, (u32)OTF_OUTLINE_CFF2);
  // A vstore of format 2 refuses the CFF2 table.
  OtfView cff2 = otf_find_table(var.data(), var.size(), 0, tag4("CFF2"));
  Bytes table(cff2.data, cff2.data + cff2.size);
  OtfCff2Font parsed;
  // The unchanged copy must parse first, so that the refusal below can only come from the changed
  // byte. It also gives the place of the vstore.
  ASSERT_TRUE(otf_cff2_init(&parsed, OtfView{table.data(), table.size()}, arena.get()));
  // The vstore view points into table, so the difference of the pointers is its offset there. The
  // format is a big-endian 16-bit number, and vs + 1 is its low byte.
  size_t vs = (size_t)(parsed.vstore.data - table.data());
  table[vs + 1] = 2;
  EXPECT_FALSE(otf_cff2_init(&parsed, OtfView{table.data(), table.size()}, arena.get()));
}
