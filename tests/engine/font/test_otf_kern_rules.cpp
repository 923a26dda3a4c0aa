// Kerning collection and table rules on built GPOS and kern tables.
#include "font_test_build.h"
#include "font_test_util.h"

// One pair adjustment subtable.
static Bytes coverage_range(u32 first, u32 last) {
  Bytes b;
  put16(b, 2), put16(b, 1), put16(b, first), put16(b, last), put16(b, 0);
  return b;
}

static Bytes class_def(const std::vector<std::pair<u32, u32>>& glyph_class) {
  Bytes b;
  put16(b, 2), put16(b, (u32)glyph_class.size());
  for (auto& g : glyph_class) put16(b, g.first), put16(b, g.first), put16(b, g.second);
  return b;
}

// Format 1: pairs (first, second, xadvance of the first record, xadvance of the second).
struct Pair1 {
  u32 first, second;
  i32 adv1, adv2;
};

static Bytes pair_pos1(const std::vector<Pair1>& pairs) {
  // One PairSet per first glyph, in ascending first-glyph order; both value formats XAdvance.
  std::vector<u32> firsts;
  for (auto& p : pairs)
    if (firsts.empty() || firsts.back() != p.first) firsts.push_back(p.first);
  Bytes cov;
  put16(cov, 1), put16(cov, (u32)firsts.size());
  for (u32 f : firsts) put16(cov, f);
  std::vector<Bytes> sets;
  for (u32 f : firsts) {
    Bytes s;
    u32 n = 0;
    for (auto& p : pairs) n += p.first == f;
    put16(s, n);
    for (auto& p : pairs)
      if (p.first == f) put16(s, p.second), put16(s, (u16)p.adv1), put16(s, (u16)p.adv2);
    sets.push_back(s);
  }
  Bytes b;
  u32 header = 10 + 2 * (u32)firsts.size();
  put16(b, 1), put16(b, header), put16(b, 4), put16(b, 4), put16(b, (u32)firsts.size());
  u32 at = header + (u32)cov.size();
  for (auto& s : sets) put16(b, at), at += (u32)s.size();
  put_bytes(b, cov);
  for (auto& s : sets) put_bytes(b, s);
  return b;
}

// Format 2 with class values[c1][c2] (XAdvance of the first record, then of the second).
static Bytes pair_pos2(const Bytes& coverage, const Bytes& cd1, const Bytes& cd2, u32 c1, u32 c2,
                       const std::vector<std::pair<i32, i32>>& values) {
  Bytes b;
  u32 header = 16 + 4 * c1 * c2;
  put16(b, 2), put16(b, header), put16(b, 4), put16(b, 4);
  put16(b, header + (u32)coverage.size()), put16(b, header + (u32)coverage.size() + (u32)cd1.size());
  put16(b, c1), put16(b, c2);
  for (u32 i = 0; i < c1 * c2; i++) put16(b, (u16)values[i].first), put16(b, (u16)values[i].second);
  put_bytes(b, coverage);
  put_bytes(b, cd1);
  put_bytes(b, cd2);
  return b;
}

// A GPOS whose kern feature lists every lookup; each lookup holds its subtables.
static Bytes gpos(const std::vector<std::vector<Bytes>>& lookups) {
  Bytes features;
  put16(features, 1), put32(features, tag4("kern")), put16(features, 8);
  put16(features, 0), put16(features, (u32)lookups.size());
  for (u32 i = 0; i < lookups.size(); i++) put16(features, i);
  Bytes list;
  put16(list, (u32)lookups.size());
  std::vector<Bytes> tables;
  for (auto& subs : lookups) {
    Bytes l;
    put16(l, 2), put16(l, 0), put16(l, (u32)subs.size());
    u32 at = 6 + 2 * (u32)subs.size();
    for (auto& s : subs) put16(l, at), at += (u32)s.size();
    for (auto& s : subs) put_bytes(l, s);
    tables.push_back(l);
  }
  u32 at = 2 + 2 * (u32)lookups.size();
  for (auto& t : tables) put16(list, at), at += (u32)t.size();
  for (auto& t : tables) put_bytes(list, t);
  Bytes b;
  put32(b, 0x00010000), put16(b, 0), put16(b, 10), put16(b, 10 + (u32)features.size());
  put_bytes(b, features);
  put_bytes(b, list);
  return b;
}

// A version 0 kern table of format 0 subtables.
static Bytes kern_table(const std::vector<std::vector<Pair1>>& subtables) {
  Bytes b;
  put16(b, 0), put16(b, (u32)subtables.size());
  for (auto& s : subtables) {
    put16(b, 0), put16(b, 14 + 6 * (u32)s.size()), put16(b, 0x0001);
    put16(b, (u32)s.size()), put16(b, 0), put16(b, 0), put16(b, 0);
    for (auto& p : s) put16(b, p.first), put16(b, p.second), put16(b, (u16)p.adv1);
  }
  return b;
}

static Bytes kern_font(u32 glyphs, const Bytes& gpos_table, const Bytes& kern = {}) {
  std::vector<SfntTable> t = {{tag4("maxp"), t_maxp(glyphs)}};
  if (!gpos_table.empty()) t.push_back({tag4("GPOS"), gpos_table});
  if (!kern.empty()) t.push_back({tag4("kern"), kern});
  return sfnt_build(t);
}

static std::vector<u32> identity_slots(u32 n) {
  std::vector<u32> s(n);
  for (u32 i = 0; i < n; i++) s[i] = i;
  return s;
}

TEST(FontKernRules, LookupsAddSubtablesDoNot) {
  FontTestArena arena;
  // Glyphs 1 = A, 2 = V. Lookup 0: -40 (and a second subtable with -99 that is shadowed);
  // lookup 1: -10. Format 1 value records: -30 on the first glyph and +10 on the second.
  Bytes font = kern_font(5, gpos({{pair_pos1({{1, 2, -40, 0}}), pair_pos1({{1, 2, -99, 0}})},
                                  {pair_pos1({{1, 2, -10, 0}, {3, 4, -30, 10}})}}));
  std::vector<u32> slots = identity_slots(5);
  FontKerning k = otf_kern_tables_build(font.data(), font.size(), 0, slots.data(), 5, arena.get());
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), -50);
  EXPECT_EQ(font_kerning_lookup(&k, 3, 4), -20);
  EXPECT_EQ(font_kerning_lookup(&k, 2, 1), 0);
  // A glyph reached from two slots: both slots carry its kerning.
  std::vector<u32> twice = {0, 1, 2, 1};
  k = otf_kern_tables_build(font.data(), font.size(), 0, twice.data(), 4, arena.get());
  EXPECT_EQ(font_kerning_lookup(&k, 3, 2), -50);
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), -50);
}

TEST(FontKernRules, ClassMatrixAndExceptions) {
  FontTestArena arena;
  // Class subtable over glyphs 1..4: class1 {1, 2: 1; 3, 4: 0}, class2 {3: 1; others 0}.
  // Glyph 4 has ClassDef1 class 7, past class1Count 2: it counts as class 0.
  Bytes cls = pair_pos2(coverage_range(1, 4), class_def({{1, 1}, {2, 1}, {4, 7}}), class_def({{3, 1}}), 2, 2,
                        {{0, 0}, {-20, 0}, {-20000, -20000}, {20000, 20000}});
  // An earlier lookup: (1, 3) gets -40000, cancelling the class value 40000 to an exact 0;
  // (2, 3) gets -5, so 39995 in all.
  Bytes exact = pair_pos1({{1, 3, -20000, -20000}, {2, 3, -5, 0}});
  Bytes font = kern_font(6, gpos({{exact}, {cls}}));
  std::vector<u32> slots = identity_slots(6);
  FontKerning k = otf_kern_tables_build(font.data(), font.size(), 0, slots.data(), 6, arena.get());
  ASSERT_EQ(k.class1_count, 3);
  ASSERT_EQ(k.class2_count, 3);
  EXPECT_EQ(k.slot_class1[4], 1);  // class 7 counts as class 0
  EXPECT_EQ(k.slot_class1[5], 0);  // not covered
  EXPECT_EQ(font_kerning_lookup(&k, 1, 1), -32768);  // -40000 clamped, no exception needed
  EXPECT_EQ(font_kerning_lookup(&k, 3, 3), -20);
  EXPECT_EQ(font_kerning_lookup(&k, 4, 3), -20);
  EXPECT_EQ(font_kerning_lookup(&k, 1, 3), 0);       // an exception of value 0
  EXPECT_EQ(font_kerning_lookup(&k, 2, 3), 32767);   // 39995 clamped
  // (1, 3), (2, 3), and the ten pairs of glyphs 1 and 2 whose exact -40000 differs from the
  // clamped class value.
  EXPECT_EQ(k.exception_count, 12u);
  EXPECT_EQ(font_kerning_lookup(&k, 5, 3), 0);
}

TEST(FontKernRules, KernTableDuplicatesAreSummed) {
  FontTestArena arena;
  Bytes font = kern_font(4, Bytes(), kern_table({{{1, 2, -40, 0}}, {{1, 2, -10, 0}, {2, 3, 15, 0}}}));
  std::vector<u32> slots = identity_slots(4);
  FontKerning k = otf_kern_tables_build(font.data(), font.size(), 0, slots.data(), 4, arena.get());
  EXPECT_EQ(k.class1_count, 0);
  ASSERT_EQ(k.exception_count, 2u);
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), -50);
  EXPECT_EQ(font_kerning_lookup(&k, 2, 3), 15);
  // A GPOS whose kern values cancel falls back to the kern table.
  Bytes both = kern_font(4, gpos({{pair_pos1({{1, 2, 10, -10}})}}), kern_table({{{1, 2, -40, 0}}}));
  k = otf_kern_tables_build(both.data(), both.size(), 0, slots.data(), 4, arena.get());
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), -40);
  // GPOS pairs win over the kern table.
  both = kern_font(4, gpos({{pair_pos1({{1, 2, -7, 0}})}}), kern_table({{{1, 2, -40, 0}}}));
  k = otf_kern_tables_build(both.data(), both.size(), 0, slots.data(), 4, arena.get());
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), -7);
  // Without maxp: nothing.
  Bytes none = sfnt_build({{tag4("kern"), kern_table({{{1, 2, -40, 0}}})}});
  k = otf_kern_tables_build(none.data(), none.size(), 0, slots.data(), 4, arena.get());
  EXPECT_EQ(k.exception_count, 0u);
  EXPECT_EQ(font_kerning_lookup(&k, 1, 2), 0);
}

TEST(FontKernRules, HugeClassExpansionKeepsExceptionsOnly) {
  // 20,000 glyphs all covered, ClassDef2 empty: one class pair stands for 4e8 slot pairs. The
  // collection stops at 0x200000 records and the tables keep exceptions only.
  FontTestArena arena(GB(4));
  const u32 n = 20000;
  Bytes font = kern_font(n, gpos({{pair_pos2(coverage_range(0, n - 1), class_def({}), class_def({}), 1, 1, {{-10, 0}})}}));
  std::vector<u32> slots = identity_slots(n);
  FontKerning k = otf_kern_tables_build(font.data(), font.size(), 0, slots.data(), n, arena.get());
  EXPECT_EQ(k.class1_count, 0);
  EXPECT_EQ(k.matrix_count, 0u);
  EXPECT_EQ(k.exception_count, 0x200000u);
  EXPECT_EQ(font_kerning_lookup(&k, 0, 0), -10);
  EXPECT_EQ(font_kerning_lookup(&k, 0, n - 1), -10);
  EXPECT_EQ(font_kerning_lookup(&k, 104, 17), -10);
}
