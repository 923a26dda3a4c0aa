// Kerning: horizontal pair adjustments of the GPOS `kern` feature (formats 1 and 2, also through
// Extension lookups) or of a version 0 `kern` table, collected for the glyphs of a slot list and
// turned into a class matrix taken from the largest class subtable plus sorted slot-pair
// exceptions that make the model exact.
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

static constexpr u32 OTF_KERN_MAX_RECORDS = 0x200000;
// 0x200000 is 2^21, so a slot number fits 21 bits and a slot pair a 42-bit key.
static constexpr u32 OTF_KERN_MAX_SLOTS = 0x200000;
static constexpr u64 OTF_KERN_MAX_CLASS_PAIRS = 0x200000;
// Steps of class-table work (glyph groupings and class pair values) one font may take: lookups
// may list one large subtable any number of times.
static constexpr u64 OTF_KERN_WORK_BUDGET = 1ull << 26;
// Exact slot pairs kept at most: a glyph reached from many code points multiplies its pairs.
static constexpr u32 OTF_KERN_MAX_EXACT_PAIRS = 0x400000;

// Reads bounded by the font bytes: a value past them reads as 0.
struct OtfBytes {
  const u8* data;
  u64 size;
};

static inline u32 kb16(const OtfBytes* b, u64 off) { return off + 2 <= b->size ? otf_u16(b->data + off) : 0; }
static inline u32 kb32(const OtfBytes* b, u64 off) { return off + 4 <= b->size ? otf_u32(b->data + off) : 0; }

static inline void* kalloc(Allocator* a, u64 size, i32 zero) { return a->alloc(a->ctx, size ? size : 16, 16, zero); }

// ---------------------------------------------------------------------------------------------
// Coverage and ClassDef

i32 otf_coverage_index(const u8* bytes, u64 size, u32 table, u32 glyph) {
  OtfBytes b = {bytes, size};
  u32 format = kb16(&b, table), count = kb16(&b, (u64)table + 2);
  // Binary search, so the glyph list must ascend; format 2 below scans its ranges and needs no
  // order.
  if (format == 1) {
    i64 lo = 0, hi = (i64)count - 1;
    while (lo <= hi) {
      i64 mid = (lo + hi) / 2;
      u32 g = kb16(&b, (u64)table + 4 + 2 * (u64)mid);
      if (g == glyph) return (i32)mid;
      if (g < glyph)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
  } else if (format == 2) {
    for (u32 i = 0; i < count; i++) {
      u64 r = (u64)table + 4 + 6 * (u64)i;
      if (r + 6 > size) break;
      u32 start = kb16(&b, r), end = kb16(&b, r + 2);
      // A range stores the index of its first glyph: range 10 to 20 with index 5 gives glyph 12
      // the index 5 + 12 - 10 = 7.
      if (start <= glyph && glyph <= end) return (i32)(kb16(&b, r + 4) + glyph - start);
    }
  }
  return -1;
}

u32 otf_class_def_lookup(const u8* bytes, u64 size, u32 table, u32 glyph) {
  OtfBytes b = {bytes, size};
  u32 format = kb16(&b, table);
  if (format == 1) {
    u32 start = kb16(&b, (u64)table + 2), count = kb16(&b, (u64)table + 4);
    // Testing glyph >= start first keeps the subtraction from wrapping. A glyph the table does not
    // list gets class 0.
    if (glyph >= start && glyph - start < count) return kb16(&b, (u64)table + 6 + 2 * (u64)(glyph - start));
  } else if (format == 2) {
    u32 count = kb16(&b, (u64)table + 2);
    for (u32 i = 0; i < count; i++) {
      u64 r = (u64)table + 4 + 6 * (u64)i;
      if (r + 6 > size) break;
      if (kb16(&b, r) <= glyph && glyph <= kb16(&b, r + 2)) return kb16(&b, r + 4);
    }
  }
  return 0;
}

// Calls fn(glyph, coverage index) for every glyph of a Coverage table in index order, one step
// of *work per glyph (ranges may repeat the whole glyph space many times over).
template <typename F>
static void otf_coverage_walk(const OtfBytes* b, u64 table, u64* work, F fn) {
  u32 format = kb16(b, table), count = kb16(b, table + 2);
  if (format == 1) {
    for (u32 i = 0; i < count && *work; i++, (*work)--) {
      if (table + 4 + 2 * (u64)i + 2 > b->size) break;
      if (!fn(kb16(b, table + 4 + 2 * (u64)i), i)) return;
    }
  } else if (format == 2) {
    // The index is counted up along the ranges rather than read from them, so it equals the one
    // from otf_coverage_index when the stored indices start at 0 and run on without gaps.
    u32 index = 0;
    for (u32 i = 0; i < count; i++) {
      u64 r = table + 4 + 6 * (u64)i;
      if (r + 6 > b->size) break;
      u32 start = kb16(b, r), end = kb16(b, r + 2);
      for (u32 g = start; g <= end; g++, index++) {
        if (*work == 0) return;
        (*work)--;
        if (!fn(g, index)) return;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Value records

static inline u32 otf_value_size(u32 format) { return 2u * (u32)__builtin_popcount(format & 0xFF); }
// A value record holds one 16-bit field per set format bit, in bit order, so the advance sits
// behind the fields of bits 0x1 and 0x2. Format 0x5 gives a 4-byte record with the advance at byte
// 2.
static inline i32 otf_value_xadvance(const OtfBytes* b, u64 record, u32 format) {
  if (!(format & 0x0004)) return 0;
  return (i16)kb16(b, record + 2u * (u32)__builtin_popcount(format & 0x3));
}

// Header of a format 2 subtable, which sorts glyphs into classes and holds values for pairs of a
// first and a second class. Offsets are absolute in the font bytes and unchecked; the bounded kb16
// reads guard their use. otf_pair_pos2_header does not look at the format, so that test is left to
// the callers.
struct OtfPairPos2 {
  u64 base;
  u32 vf1, vf2;
  u64 coverage, class_def1, class_def2;
  u32 class1_count, class2_count;
  u64 record_size;  // bytes of one Class2Record
  u64 records;      // offset of the Class1Record array
};

static OtfPairPos2 otf_pair_pos2_header(const OtfBytes* b, u64 s) {
  OtfPairPos2 h;
  h.base = s;
  h.coverage = s + kb16(b, s + 2);
  h.vf1 = kb16(b, s + 4) & 0xFF;
  h.vf2 = kb16(b, s + 6) & 0xFF;
  h.class_def1 = s + kb16(b, s + 8);
  h.class_def2 = s + kb16(b, s + 10);
  h.class1_count = kb16(b, s + 12);
  h.class2_count = kb16(b, s + 14);
  h.record_size = otf_value_size(h.vf1) + otf_value_size(h.vf2);
  h.records = s + 16;
  return h;
}

// The value of class pair (k, l); 0 past the bytes.
static inline i32 otf_pair_pos2_value(const OtfBytes* b, const OtfPairPos2* h, u32 k, u32 l) {
  // Records lie row by row: with 4 second classes, pair (2, 1) is record 2 * 4 + 1 = 9. The
  // advances of both glyphs are added into one value.
  u64 r = h->records + ((u64)k * h->class2_count + l) * h->record_size;
  return otf_value_xadvance(b, r, h->vf1) + otf_value_xadvance(b, r + otf_value_size(h->vf1), h->vf2);
}

// Class pairs whose records lie inside the bytes (the rest read as 0).
static u64 otf_pair_pos2_pairs_in_bytes(const OtfBytes* b, const OtfPairPos2* h) {
  u64 total = (u64)h->class1_count * h->class2_count;
  if (h->record_size == 0 || h->records >= b->size) return 0;
  u64 fit = (b->size - h->records) / h->record_size;
  // The smaller count bounds the loops over the matrix: 100 declared pairs of 4 bytes with 200
  // bytes left give 50.
  return total < fit ? total : fit;
}

// The weight is the number of non-zero class pairs. otf_kern_gpos compares it to pick the subtable
// that becomes the matrix.
u32 otf_pair_pos_class_weight(const u8* bytes, u64 size, u32 subtable) {
  OtfBytes b = {bytes, size};
  OtfPairPos2 h = otf_pair_pos2_header(&b, subtable);
  if (h.class2_count == 0) return 0;
  u64 pairs = otf_pair_pos2_pairs_in_bytes(&b, &h);
  u32 weight = 0;
  for (u64 p = 0; p < pairs; p++)
    if (otf_pair_pos2_value(&b, &h, (u32)(p / h.class2_count), (u32)(p % h.class2_count)) != 0) weight++;
  return weight;
}

// A class counts as 0 when at or past the subtable's class count.
static inline u32 otf_clamp_class(u32 c, u32 count) { return c < count ? c : 0; }

// ---------------------------------------------------------------------------------------------
// Collection

struct OtfKernRecords {
  // One sort key per record: left glyph in the top 16 bits, then right glyph, lookup and subtable.
  // Ascending order therefore groups a pair's records and puts them in lookup and subtable order,
  // which otf_kern_merge relies on.
  u64* keys;
  u32* values;
  u32 count;
  u32 capacity;
  u32 full;
  Allocator* allocator;
  u64 work;  // OTF_KERN_WORK_BUDGET steps left
};

// Takes `steps` from the work budget; false (and nothing taken) when it would run out.
static bool otf_kern_work(OtfKernRecords* r, u64 steps) {
  if (steps > r->work) {
    // A refusal also empties the budget, so later requests for one or more steps are refused as
    // well.
    r->work = 0;
    return false;
  }
  r->work -= steps;
  return true;
}

static void otf_kern_record(OtfKernRecords* r, u32 left, u32 right, u32 lookup, u32 subtable, i32 value) {
  if (value == 0 || r->full) return;
  if (r->count > OTF_KERN_MAX_RECORDS - 1) {
    r->full = 1;
    return;
  }
  if (r->count == r->capacity) {
    u32 cap = r->capacity ? r->capacity * 2 : 4096;
    r->keys = (u64*)r->allocator->realloc(r->allocator->ctx, r->keys, (u64)cap * 8, 0);
    r->values = (u32*)r->allocator->realloc(r->allocator->ctx, r->values, (u64)cap * 4, 0);
    r->capacity = cap;
  }
  // The parts must each fit 16 bits. Left 3, right 5, lookup 1 and subtable 2 pack to
  // 0x0003000500010002.
  r->keys[r->count] = ((u64)left << 48) | ((u64)right << 32) | ((u64)lookup << 16) | subtable;
  r->values[r->count] = (u32)value;
  r->count++;
}

// The slot list seen by glyph: kerning is collected for glyphs that own at least one slot, which
// first_slot answers in one read.
struct OtfKernGlyphs {
  const i32* first_slot;  // per glyph, −1 = not in use
  u32 num_glyphs;
  const u16* in_use;  // ascending
  u32 in_use_count;
};

static inline bool otf_glyph_used(const OtfKernGlyphs* g, u32 glyph) { return glyph < g->num_glyphs && g->first_slot[glyph] >= 0; }

// Working arrays of the class subtables, made once per collection and reused by every visit.
struct OtfKernScratch {
  // Class counts are 16-bit, so 65537 entries have room for a start per class plus the end.
  // Nothing is cleared at creation; a visit resets the part it uses.
  u32* group_start;   // 65537 entries
  u32* fill;          // 65536
  u32* row_start;     // 65537
  u32* glyph_class2;  // per glyph in use
  u16* grouped;       // per glyph in use
  u32* nz_col;
  i32* nz_val;
  u32 nz_cap;
};

static void otf_kern_scratch_init(OtfKernScratch* k, const OtfKernGlyphs* g, Allocator* a) {
  k->group_start = (u32*)kalloc(a, 4 * 65537ull, 0);
  k->fill = (u32*)kalloc(a, 4 * 65536ull, 0);
  k->row_start = (u32*)kalloc(a, 4 * 65537ull, 0);
  k->glyph_class2 = (u32*)kalloc(a, 4 * (u64)g->in_use_count, 0);
  k->grouped = (u16*)kalloc(a, 2 * (u64)g->in_use_count, 0);
  k->nz_cap = 1024;
  k->nz_col = (u32*)kalloc(a, 4 * (u64)k->nz_cap, 0);
  k->nz_val = (i32*)kalloc(a, 4 * (u64)k->nz_cap, 0);
}

// Format 1 lists glyph pairs and format 2 class pairs; both end up as glyph-pair records under the
// given lookup and subtable numbers. Other formats are ignored. Once out is full or its work is
// spent, what has been recorded stays and the rest is left out.
static void otf_pair_pos_collect(const OtfBytes* b, u64 s, u32 lookup, u32 subtable, const OtfKernGlyphs* g,
                                 Allocator* allocator, OtfKernScratch* scratch, OtfKernRecords* out) {
  if (out->full) return;
  u32 format = kb16(b, s);
  if (format == 1) {
    u64 coverage = s + kb16(b, s + 2);
    u32 vf1 = kb16(b, s + 4) & 0xFF, vf2 = kb16(b, s + 6) & 0xFF;
    u32 sets = kb16(b, s + 8);
    u64 rec = 2 + (u64)otf_value_size(vf1) + otf_value_size(vf2);
    otf_coverage_walk(b, coverage, &out->work, [&](u32 first, u32 index) {
      if (out->full) return false;
      if (index >= sets || !otf_glyph_used(g, first)) return true;
      u32 set_off = kb16(b, s + 10 + 2 * (u64)index);
      if (set_off == 0) return true;
      u64 set = s + set_off;
      u32 n = kb16(b, set);
      if (!otf_kern_work(out, n)) return false;
      for (u32 i = 0; i < n; i++) {
        u64 r = set + 2 + rec * i;
        if (r + rec > b->size) break;
        u32 second = kb16(b, r);
        if (!otf_glyph_used(g, second)) continue;
        i32 v = otf_value_xadvance(b, r + 2, vf1) + otf_value_xadvance(b, r + 2 + otf_value_size(vf1), vf2);
        otf_kern_record(out, first, second, lookup, subtable, v);
      }
      return true;
    });
    return;
  }
  if (format != 2) return;
  OtfPairPos2 h = otf_pair_pos2_header(b, s);
  if (h.class1_count == 0 || h.class2_count == 0 || h.record_size == 0) return;
  // Grouping and the matrix scan are paid for together before either starts, so a subtable is not
  // left half prepared.
  if (!otf_kern_work(out, (u64)g->in_use_count + h.class2_count + otf_pair_pos2_pairs_in_bytes(b, &h))) return;
  // Glyphs in use grouped by their second class.
  u32 c2n = h.class2_count;
  u32* group_start = scratch->group_start;
  u32* glyph_class2 = scratch->glyph_class2;
  // Counting sort. Counts are stored one place up so the prefix sum turns them into starts: glyph
  // classes 1, 0, 1 with two classes give 0, 1, 2 and then 0, 1, 3, so class 1 owns places 1 and
  // 2.
  memset(group_start, 0, 4 * ((u64)c2n + 1));
  for (u32 i = 0; i < g->in_use_count; i++) {
    u32 c = otf_clamp_class(otf_class_def_lookup(b->data, b->size, (u32)h.class_def2, g->in_use[i]), c2n);
    glyph_class2[i] = c;
    group_start[c + 1]++;
  }
  for (u32 c = 0; c < c2n; c++) group_start[c + 1] += group_start[c];
  u16* grouped = scratch->grouped;
  u32* fill = scratch->fill;
  memcpy(fill, group_start, 4 * (u64)c2n);
  for (u32 i = 0; i < g->in_use_count; i++) grouped[fill[glyph_class2[i]]++] = g->in_use[i];
  // Per first class, the non-zero columns whose group is not empty.
  u64 pairs = otf_pair_pos2_pairs_in_bytes(b, &h);
  u32* row_start = scratch->row_start;
  memset(row_start, 0, 4 * ((u64)h.class1_count + 1));
  u32 nz_count = 0;
  for (u64 p = 0; p < pairs; p++) {
    u32 k = (u32)(p / c2n), l = (u32)(p % c2n);
    i32 v = otf_pair_pos2_value(b, &h, k, l);
    // Columns that no glyph in use belongs to are dropped here, once, instead of for each first
    // glyph.
    if (v == 0 || group_start[l] == group_start[l + 1]) continue;
    if (nz_count == scratch->nz_cap) {
      scratch->nz_cap *= 2;
      scratch->nz_col = (u32*)allocator->realloc(allocator->ctx, scratch->nz_col, 4 * (u64)scratch->nz_cap, 0);
      scratch->nz_val = (i32*)allocator->realloc(allocator->ctx, scratch->nz_val, 4 * (u64)scratch->nz_cap, 0);
    }
    scratch->nz_col[nz_count] = l;
    scratch->nz_val[nz_count] = v;
    nz_count++;
    // Pairs come row by row, so the last write for row k leaves its end.
    row_start[k + 1] = nz_count;
  }
  const u32* nz_col = scratch->nz_col;
  const i32* nz_val = scratch->nz_val;
  // Rows without entries still hold 0 and take the end of the row before. Rows of 2, 0 and 3
  // entries turn 0, 2, 0, 5 into 0, 2, 2, 5.
  for (u32 k = 0; k < h.class1_count; k++)
    if (row_start[k + 1] < row_start[k]) row_start[k + 1] = row_start[k];
  otf_coverage_walk(b, h.coverage, &out->work, [&](u32 first, u32 index) {
    QX_UNUSED(index);
    if (out->full) return false;
    if (!otf_glyph_used(g, first)) return true;
    // Coverage decides whether a first glyph kerns at all; a covered glyph without a listed class
    // uses row 0.
    u32 k = otf_clamp_class(otf_class_def_lookup(b->data, b->size, (u32)h.class_def1, first), h.class1_count);
    for (u32 e = row_start[k]; e < row_start[k + 1] && !out->full; e++) {
      u32 l = nz_col[e];
      for (u32 j = group_start[l]; j < group_start[l + 1]; j++) otf_kern_record(out, first, grouped[j], lookup, subtable, nz_val[e]);
    }
    return true;
  });
}

// The result ends up in the caller's arrays. bits must reach the highest key bit in use: 64 for
// packed glyph records, 48 for slot pairs, whose keys use 42.
void otf_sort_kern_keys(u64* keys, u32* values, u32 count, u32 bits, Allocator* allocator) {
  if (count < 2) return;
  u64* sk = (u64*)kalloc(allocator, 8 * (u64)count, 0);
  u32* sv = (u32*)kalloc(allocator, 4 * (u64)count, 0);
  RadixSortDesc desc = {0, bits, 8, 0};
  RadixSortResult r = radix_sort(keys, values, sk, sv, count, &desc);
  // The sorted data may lie in the scratch arrays, in which case it is copied back.
  if (r.keys != keys) {
    memcpy(keys, r.keys, 8 * (u64)count);
    memcpy(values, r.values, 4 * (u64)count);
  }
}

// Sums the records of each glyph pair, taking only the first subtable of each lookup.
static void otf_kern_merge(OtfKernRecords* rec, OtfKernCollect* out, Allocator* allocator) {
  otf_sort_kern_keys(rec->keys, rec->values, rec->count, 64, allocator);
  u32 cap = 0;
  for (u32 i = 0; i < rec->count;) {
    u64 pair = rec->keys[i] >> 32;
    i64 sum = 0;
    u32 last_lookup = 0xFFFFFFFFu;
    u32 j = i;
    for (; j < rec->count && (rec->keys[j] >> 32) == pair; j++) {
      u32 lookup = (u32)(rec->keys[j] >> 16) & 0xFFFF;
      // Records of one lookup stand together with the lowest subtable first, so later ones are
      // skipped. Values -10 (lookup 0, subtable 0), -40 (lookup 0, subtable 1) and 5 (lookup 1)
      // sum to -5.
      if (lookup == last_lookup) continue;
      last_lookup = lookup;
      sum += (i32)rec->values[j];
    }
    i = j;
    if (sum == 0) continue;
    // cap starts at 0 on each call, so out must come in without pairs. The fallback to the `kern`
    // table meets this, as it runs only when pair_count is 0.
    if (out->pair_count == cap) {
      cap = cap ? cap * 2 : 1024;
      out->pair_keys = (u32*)allocator->realloc(allocator->ctx, out->pair_keys, 4 * (u64)cap, 0);
      out->pair_values = (i32*)allocator->realloc(allocator->ctx, out->pair_values, 4 * (u64)cap, 0);
    }
    if (sum > 2147483647) sum = 2147483647;
    if (sum < -2147483647) sum = -2147483647;
    // What remains of the key is left << 16 | right, and the list comes out ascending by it.
    out->pair_keys[out->pair_count] = (u32)pair;
    out->pair_values[out->pair_count] = (i32)sum;
    out->pair_count++;
  }
}

static void otf_kern_gpos(const OtfBytes* b, u64 gpos, const OtfKernGlyphs* g, Allocator* allocator, OtfKernRecords* rec,
                          OtfKernCollect* out) {
  OtfKernScratch scratch;
  otf_kern_scratch_init(&scratch, g, allocator);
  u64 features = gpos + kb16(b, gpos + 6);
  u64 lookups = gpos + kb16(b, gpos + 8);
  u32 lookup_count = kb16(b, lookups);
  if (lookup_count == 0) return;
  u8* marked = (u8*)kalloc(allocator, lookup_count, 1);
  u32 feature_count = kb16(b, features);
  for (u32 i = 0; i < feature_count; i++) {
    u64 r = features + 2 + 6 * (u64)i;
    if (kb32(b, r) != otf_tag('k', 'e', 'r', 'n')) continue;
    u64 f = features + kb16(b, r + 4);
    u32 n = kb16(b, f + 2);
    for (u32 k = 0; k < n; k++) {
      u32 index = kb16(b, f + 4 + 2 * (u64)k);
      // Marking makes a lookup named by several `kern` features run once, and in lookup-list order
      // rather than the order the features name it.
      if (index < lookup_count) marked[index] = 1;
    }
  }
  u32 best_weight = 0;
  u32 number = 0;
  for (u32 li = 0; li < lookup_count; li++) {
    if (!marked[li]) continue;
    u64 lookup = lookups + kb16(b, lookups + 2 + 2 * (u64)li);
    u32 type = kb16(b, lookup);
    u32 subtables = kb16(b, lookup + 4);
    u32 sub_number = 0;
    for (u32 si = 0; si < subtables; si++) {
      u64 s = lookup + kb16(b, lookup + 6 + 2 * (u64)si);
      u32 t = type;
      if (t == 9) {
        // An Extension subtable stores the real type and a 32-bit offset from its own start. The
        // type has to be read before s moves.
        t = kb16(b, s + 2);
        s = s + kb32(b, s + 4);
      }
      if (t != 2) continue;
      otf_pair_pos_collect(b, s, number, sub_number, g, allocator, &scratch, rec);
      sub_number++;
      if (kb16(b, s) == 2 && s <= 0xFFFFFFFFu) {
        OtfPairPos2 h = otf_pair_pos2_header(b, s);
        if (!otf_kern_work(rec, otf_pair_pos2_pairs_in_bytes(b, &h))) continue;
        u32 w = otf_pair_pos_class_weight(b->data, b->size, (u32)s);
        // Strictly greater, so equal weights keep the earlier subtable. The weight counts the
        // whole matrix, whether or not its glyphs are in use.
        if (w > best_weight) {
          best_weight = w;
          out->class_subtable = (u32)s;
        }
      }
    }
    number++;
  }
}

static void otf_kern_table(const OtfBytes* b, u64 kern, const OtfKernGlyphs* g, OtfKernRecords* rec) {
  if (kb16(b, kern) != 0) return;
  u32 tables = kb16(b, kern + 2);
  u64 s = kern + 4;
  for (u32 t = 0; t < tables && s + 6 <= b->size; t++) {
    u32 length = kb16(b, s + 2);
    u32 coverage = kb16(b, s + 4);
    // The high byte is the format, which must be 0, and bit 0 marks horizontal kerning; subtables
    // of other kinds are stepped over by their length.
    if ((coverage >> 8) == 0 && (coverage & 1)) {
      u32 pairs = kb16(b, s + 6);
      if (!otf_kern_work(rec, pairs)) break;
      for (u32 i = 0; i < pairs; i++) {
        u64 r = s + 14 + 6 * (u64)i;
        if (r + 6 > b->size) break;
        u32 left = kb16(b, r), right = kb16(b, r + 2);
        i32 v = (i16)kb16(b, r + 4);
        if (v == 0 || !otf_glyph_used(g, left) || !otf_glyph_used(g, right)) continue;
        // Each subtable sums like a lookup of its own.
        otf_kern_record(rec, left, right, t & 0xFFFF, 0, v);
      }
    }
    // A zero length would read the same subtable again and add its pairs a second time.
    if (length == 0) break;
    s += length;
  }
}

// Returns summed non-zero values per glyph pair, along with the lists that lead from a glyph to
// its slots. Without a glyph count from `maxp` the result stays empty, with null arrays. The
// arrays come from allocator and are not freed here.
OtfKernCollect otf_kern_pairs_collect(const u8* bytes, u64 size, u32 directory, const u32* slot_glyphs, u32 slot_count,
                                      Allocator* allocator) {
  OtfKernCollect out;
  memset(&out, 0, sizeof(out));
  OtfBytes b = {bytes, size};
  u32 maxp = otf_table_offset(bytes, size, directory, otf_tag('m', 'a', 'x', 'p'));
  out.num_glyphs = maxp ? kb16(&b, (u64)maxp + 4) : 0;
  if (out.num_glyphs == 0) return out;
  out.glyph_first_slot = (i32*)kalloc(allocator, 4 * (u64)out.num_glyphs, 0);
  memset(out.glyph_first_slot, 0xFF, 4 * (u64)out.num_glyphs);
  out.slot_next = (i32*)kalloc(allocator, 4 * (u64)slot_count, 0);
  // Walking backwards and pushing at the front leaves each list ascending. Slots with glyphs 7, 9,
  // 7 give glyph 7 the first slot 0, then slot 2, then -1.
  for (u32 i = slot_count; i-- > 0;) {
    out.slot_next[i] = -1;
    u32 glyph = slot_glyphs[i];
    if (glyph >= out.num_glyphs) continue;
    out.slot_next[i] = out.glyph_first_slot[glyph];
    out.glyph_first_slot[glyph] = (i32)i;
  }
  out.glyphs_in_use = (u16*)kalloc(allocator, 2 * (u64)out.num_glyphs, 0);
  for (u32 g = 0; g < out.num_glyphs; g++)
    if (out.glyph_first_slot[g] >= 0) out.glyphs_in_use[out.glyphs_in_use_count++] = (u16)g;
  OtfKernGlyphs g = {out.glyph_first_slot, out.num_glyphs, out.glyphs_in_use, out.glyphs_in_use_count};

  OtfKernRecords rec = {};
  rec.allocator = allocator;
  rec.work = OTF_KERN_WORK_BUDGET;
  u32 gpos = 0;
  {
    u32 n = (u64)directory + 12 <= size ? otf_u16(bytes + directory + 4) : 0;
    for (u32 i = 0; i < n; i++) {
      u64 at = (u64)directory + 12 + 16 * (u64)i;
      if (at + 16 > size) break;
      if (otf_u32(bytes + at) == otf_tag('G', 'P', 'O', 'S') && otf_u32(bytes + at + 8) != 0) {
        gpos = otf_u32(bytes + at + 8);
        break;
      }
    }
  }
  if (gpos) otf_kern_gpos(&b, gpos, &g, allocator, &rec, &out);
  otf_kern_merge(&rec, &out, allocator);
  out.records_collected = rec.count;
  // The `kern` table is a fallback for fonts whose GPOS yields no non-zero pair among the glyphs
  // in use. class_subtable is cleared so that no GPOS matrix is built beside pairs from another
  // table; the second collection gets a fresh budget.
  if (out.pair_count == 0) {
    out.class_subtable = 0;
    u32 kern = otf_table_offset(bytes, size, directory, otf_tag('k', 'e', 'r', 'n'));
    if (kern) {
      OtfKernRecords krec = {};
      krec.allocator = allocator;
      krec.work = OTF_KERN_WORK_BUDGET;
      otf_kern_table(&b, kern, &g, &krec);
      otf_kern_merge(&krec, &out, allocator);
      out.records_collected = krec.count;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables

static inline i16 otf_clamp_i16(i64 v) { return (i16)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

struct OtfSlotPairs {
  u64* keys;
  u32* values;
  u32 count;
  u32 capacity;
  Allocator* allocator;
};

static void otf_slot_pair_push(OtfSlotPairs* p, u64 key, i32 value) {
  if (p->count == p->capacity) {
    u32 cap = p->capacity ? p->capacity * 2 : 1024;
    p->keys = (u64*)p->allocator->realloc(p->allocator->ctx, p->keys, 8 * (u64)cap, 0);
    p->values = (u32*)p->allocator->realloc(p->allocator->ctx, p->values, 4 * (u64)cap, 0);
    p->capacity = cap;
  }
  p->keys[p->count] = key;
  p->values[p->count] = (u32)value;
  p->count++;
}

// Builds two models of the same kerning and stores their difference. The exact one expands the
// collected glyph pairs to slots; the class one expands the matrix. Merging both sorted lists
// leaves an exception where the matrix alone would give another value.
FontKerning otf_kern_tables_build(const u8* bytes, u64 size, u32 directory, const u32* slot_glyphs, u32 slot_count,
                                  Allocator* allocator) {
  QX_ASSERTF(slot_count <= OTF_KERN_MAX_SLOTS, "otf kern: % glyph slots exceed the key width", slot_count);
  FontKerning k;
  memset(&k, 0, sizeof(k));
  k.slot_class1 = (u16*)kalloc(allocator, 2 * (u64)slot_count, 1);
  k.slot_class2 = (u16*)kalloc(allocator, 2 * (u64)slot_count, 1);
  OtfKernCollect c = otf_kern_pairs_collect(bytes, size, directory, slot_glyphs, slot_count, allocator);
  OtfBytes b = {bytes, size};

  // Class matrix from the chosen subtable.
  OtfPairPos2 h = {};
  bool classes = c.class_subtable != 0;
  if (classes) {
    h = otf_pair_pos2_header(&b, c.class_subtable);
    // The counts grow by one below and are stored in 16 bits, where 0xFFFF + 1 would wrap to 0.
    if (h.class1_count >= 0xFFFF || h.class2_count >= 0xFFFF) classes = false;
  }
  u32* count1 = nullptr;
  u32* count2 = nullptr;
  if (classes) {
    for (u32 s = 0; s < slot_count; s++) {
      u32 glyph = slot_glyphs[s];
      if (glyph >= c.num_glyphs) continue;
      // Stored classes are shifted up by one, leaving 0 for a slot whose left glyph is not
      // covered. A covered glyph of class 0 gets 1.
      if (otf_coverage_index(bytes, size, (u32)h.coverage, glyph) >= 0)
        k.slot_class1[s] = (u16)(1 + otf_clamp_class(otf_class_def_lookup(bytes, size, (u32)h.class_def1, glyph), h.class1_count));
      k.slot_class2[s] = (u16)(1 + otf_clamp_class(otf_class_def_lookup(bytes, size, (u32)h.class_def2, glyph), h.class2_count));
    }
    k.class1_count = (u16)(h.class1_count + 1);
    k.class2_count = (u16)(h.class2_count + 1);
    k.row_offset = (u32*)kalloc(allocator, 4 * ((u64)k.class1_count + 1), 1);
    u64 pairs = otf_pair_pos2_pairs_in_bytes(&b, &h);
    u32 cap = 0;
    for (u64 p = 0; p < pairs; p++) {
      u32 row = (u32)(p / h.class2_count), col = (u32)(p % h.class2_count);
      i32 v = otf_pair_pos2_value(&b, &h, row, col);
      if (v == 0) continue;
      if (k.matrix_count == cap) {
        cap = cap ? cap * 2 : 1024;
        // The growth assumes 4-byte entries and has to follow the type if that changes.
        k.matrix = (MsdfKernMatrixEntry*)allocator->realloc(allocator->ctx, k.matrix, 4 * (u64)cap, 0);
      }
      // Columns ascend within a row because p runs row by row; the binary search in
      // font_kerning_lookup depends on it.
      k.matrix[k.matrix_count++] = MsdfKernMatrixEntry{(u16)(col + 1), otf_clamp_i16(v)};
      k.row_offset[row + 2] = k.matrix_count;
    }
    for (u32 r = 0; r < k.class1_count; r++)
      if (k.row_offset[r + 1] < k.row_offset[r]) k.row_offset[r + 1] = k.row_offset[r];
    // The class slot pairs the matrix stands for; too many of them: exceptions only.
    count1 = (u32*)kalloc(allocator, 4 * (u64)k.class1_count, 1);
    count2 = (u32*)kalloc(allocator, 4 * (u64)k.class2_count, 1);
    for (u32 s = 0; s < slot_count; s++) {
      count1[k.slot_class1[s]]++;
      count2[k.slot_class2[s]]++;
    }
    // Counted before anything is listed, so an oversized matrix costs no memory for its pairs. An
    // entry joining a class of 100 slots with one of 50 stands for 5000 pairs.
    u64 expansion = 0;
    for (u32 r = 1; r < k.class1_count; r++)
      for (u32 e = k.row_offset[r]; e < k.row_offset[r + 1]; e++) expansion += (u64)count1[r] * count2[k.matrix[e].column];
    if (expansion > OTF_KERN_MAX_CLASS_PAIRS) classes = false;
  }
  if (!classes) {
    // The class arrays may already be filled, so they are reset. class1_count 0 makes
    // font_kerning_lookup stop after the exceptions.
    memset(k.slot_class1, 0, 2 * (u64)slot_count);
    memset(k.slot_class2, 0, 2 * (u64)slot_count);
    k.class1_count = k.class2_count = 0;
    k.row_offset = (u32*)kalloc(allocator, 4, 1);
    k.matrix = nullptr;
    k.matrix_count = 0;
  }

  // Exact slot pairs.
  OtfSlotPairs exact = {};
  exact.allocator = allocator;
  for (u32 i = 0; i < c.pair_count && exact.count < OTF_KERN_MAX_EXACT_PAIRS; i++) {
    // One glyph pair stands for the combinations of slots that show these glyphs: 2 left slots and
    // 3 right slots give 6 pairs.
    u32 left = c.pair_keys[i] >> 16, right = c.pair_keys[i] & 0xFFFF;
    for (i32 l = c.glyph_first_slot[left]; l >= 0 && exact.count < OTF_KERN_MAX_EXACT_PAIRS; l = c.slot_next[l])
      for (i32 r = c.glyph_first_slot[right]; r >= 0 && exact.count < OTF_KERN_MAX_EXACT_PAIRS; r = c.slot_next[r])
        otf_slot_pair_push(&exact, ((u64)l << 21) | (u64)r, c.pair_values[i]);
  }
  otf_sort_kern_keys(exact.keys, exact.values, exact.count, 48, allocator);

  // Class slot pairs.
  OtfSlotPairs cls = {};
  cls.allocator = allocator;
  if (classes) {
    // Slots listed per class.
    u32* start1 = (u32*)kalloc(allocator, 4 * ((u64)k.class1_count + 1), 1);
    u32* start2 = (u32*)kalloc(allocator, 4 * ((u64)k.class2_count + 1), 1);
    for (u32 r = 0; r < k.class1_count; r++) start1[r + 1] = start1[r] + count1[r];
    for (u32 r = 0; r < k.class2_count; r++) start2[r + 1] = start2[r] + count2[r];
    u32* slots1 = (u32*)kalloc(allocator, 4 * (u64)slot_count, 0);
    u32* slots2 = (u32*)kalloc(allocator, 4 * (u64)slot_count, 0);
    u32* fill1 = (u32*)kalloc(allocator, 4 * (u64)k.class1_count, 0);
    u32* fill2 = (u32*)kalloc(allocator, 4 * (u64)k.class2_count, 0);
    memcpy(fill1, start1, 4 * (u64)k.class1_count);
    memcpy(fill2, start2, 4 * (u64)k.class2_count);
    for (u32 s = 0; s < slot_count; s++) {
      slots1[fill1[k.slot_class1[s]]++] = s;
      slots2[fill2[k.slot_class2[s]]++] = s;
    }
    for (u32 r = 1; r < k.class1_count; r++)
      for (u32 e = k.row_offset[r]; e < k.row_offset[r + 1]; e++) {
        u32 col = k.matrix[e].column;
        for (u32 i = start1[r]; i < start1[r + 1]; i++)
          for (u32 j = start2[col]; j < start2[col + 1]; j++)
            otf_slot_pair_push(&cls, ((u64)slots1[i] << 21) | slots2[j], k.matrix[e].value);
      }
    otf_sort_kern_keys(cls.keys, cls.values, cls.count, 48, allocator);
  }

  // Exceptions: the exact value wherever the class model differs.
  u32 cap = exact.count + cls.count;
  k.exceptions = (MsdfKernException*)kalloc(allocator, sizeof(MsdfKernException) * (u64)cap, 0);
  u32 i = 0, j = 0;
  while (i < exact.count || j < cls.count) {
    // An exhausted list reports a key above the real ones, which use 42 bits, so the other list
    // drains.
    u64 ke = i < exact.count ? exact.keys[i] : ~0ull;
    u64 kc = j < cls.count ? cls.keys[j] : ~0ull;
    u64 key;
    i16 value;
    bool add = true;
    if (ke < kc) {
      key = ke, value = otf_clamp_i16((i32)exact.values[i++]);
    } else if (kc < ke) {
      // The matrix gives this pair a value that the collected pairs do not have, so a stored 0
      // cancels it.
      key = kc, value = 0;
      j++;
    } else {
      key = ke;
      value = otf_clamp_i16((i32)exact.values[i]);
      // Exact -30 against -50 from the matrix stores -30; equal values store nothing and leave the
      // pair to the matrix.
      add = (i32)exact.values[i] != (i32)cls.values[j];
      i++, j++;
    }
    if (add) k.exceptions[k.exception_count++] = MsdfKernException{(u32)(key >> 21), (u32)(key & 0x1FFFFF), value, 0};
  }
  return k;
}

// Exceptions are searched first and override the matrix, including those of value 0. The merge
// above wrote them in ascending left and right order, which the search needs. left and right must
// be valid slot numbers, since they index the class arrays unchecked.
i32 font_kerning_lookup(const FontKerning* k, u32 left, u32 right) {
  u32 lo = 0, hi = k->exception_count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    const MsdfKernException* e = &k->exceptions[mid];
    if (e->left < left || (e->left == left && e->right < right))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < k->exception_count && k->exceptions[lo].left == left && k->exceptions[lo].right == right) return k->exceptions[lo].value;
  if (k->class1_count == 0) return 0;
  u32 row = k->slot_class1[left], col = k->slot_class2[right];
  if (row == 0 || row >= k->class1_count) return 0;
  lo = k->row_offset[row];
  hi = k->row_offset[row + 1];
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (k->matrix[mid].column < col)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo may equal the row's end, so that is tested before the entry is read. Column 0 finds
  // nothing, as stored columns start at 1.
  if (lo < k->row_offset[row + 1] && k->matrix[lo].column == col) return k->matrix[lo].value;
  return 0;
}
