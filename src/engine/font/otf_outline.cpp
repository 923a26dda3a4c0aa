// OpenType reader front: sfnt faces and collections, the table directory, Unicode character
// maps, the code point listing, advances and line metrics.
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

// ---------------------------------------------------------------------------------------------
// Faces

static bool otf_is_sfnt_version(u32 v) { return v == 0x00010000u || v == otf_tag('O', 'T', 'T', 'O') || v == otf_tag('t', 'r', 'u', 'e'); }

bool otf_face_offset(const u8* bytes, u64 size, u32 face_index, u32* directory_out) {
  u64 dir = 0;
  if (size >= 4 && otf_u32(bytes) == otf_tag('t', 't', 'c', 'f')) {
    if (size < 12) return false;
    u32 num_fonts = otf_u32(bytes + 8);
    if (face_index >= num_fonts || size < 16 + 4 * (u64)face_index) return false;
    dir = otf_u32(bytes + 12 + 4 * (u64)face_index);
  } else if (face_index != 0) {
    return false;
  }
  if (dir > size || size - dir < 12) return false;
  if (!otf_is_sfnt_version(otf_u32(bytes + dir))) return false;
  u32 num_tables = otf_u16(bytes + dir + 4);
  if (num_tables == 0 || size - dir - 12 < 16 * (u64)num_tables) return false;
  for (u32 i = 0; i < num_tables; i++) {
    const u8* rec = bytes + dir + 12 + 16 * i;
    if ((u64)otf_u32(rec + 8) + otf_u32(rec + 12) > size) return false;
  }
  *directory_out = (u32)dir;
  return true;
}

static bool otf_directory_valid(const u8* bytes, u64 size, u32 directory, u32* num_tables) {
  if ((u64)directory + 12 > size) return false;
  u32 n = otf_u16(bytes + directory + 4);
  if ((u64)directory + 12 + 16 * (u64)n > size) return false;
  *num_tables = n;
  return true;
}

OtfView otf_find_table(const u8* bytes, u64 size, u32 directory, u32 tag) {
  u32 n;
  if (!otf_directory_valid(bytes, size, directory, &n)) return OtfView{};
  for (u32 i = 0; i < n; i++) {
    const u8* rec = bytes + directory + 12 + 16 * i;
    if (otf_u32(rec) != tag) continue;
    u64 off = otf_u32(rec + 8), len = otf_u32(rec + 12);
    if (off + len > size) return OtfView{};
    return OtfView{bytes + off, len};
  }
  return OtfView{};
}

u32 otf_table_offset(const u8* bytes, u64 size, u32 directory, u32 tag) {
  if ((u64)directory + 12 > size) return 0;
  u32 n = otf_u16(bytes + directory + 4);
  for (u32 i = 0; i < n; i++) {
    u64 at = (u64)directory + 12 + 16 * (u64)i;
    if (at + 16 > size) return 0;
    if (otf_u32(bytes + at) == tag) return otf_u32(bytes + at + 8);
  }
  return 0;
}

bool otf_face_init(OtfFace* face, const u8* bytes, u64 size, u32 face_index, Allocator* allocator) {
  memset(face, 0, sizeof(*face));
  face->bytes = bytes;
  face->size = size;
  if (size < 4) return false;
  u64 dir = 0;
  if (otf_u32(bytes) == otf_tag('t', 't', 'c', 'f')) {
    if (size < 12) return false;
    u32 num_fonts = otf_u32(bytes + 8);
    if (12 + 4 * (u64)num_fonts > size || face_index >= num_fonts) return false;
    dir = otf_u32(bytes + 12 + 4 * (u64)face_index);
    if (dir < 12 + 4 * (u64)num_fonts || dir + 4 > size) return false;
  } else if (face_index != 0) {
    return false;
  }
  if (!otf_is_sfnt_version(otf_u32(bytes + dir))) return false;
  if (dir + 12 > size) return false;
  u32 num_tables = otf_u16(bytes + dir + 4);
  if (num_tables == 0 || dir + 12 + 16 * (u64)num_tables > size) return false;
  face->directory = (u32)dir;

  OtfView head = {}, hhea = {}, maxp = {}, hmtx = {}, loca = {}, glyf = {}, cff = {}, cff2 = {}, cmap = {}, fvar = {};
  for (u32 i = 0; i < num_tables; i++) {
    const u8* rec = bytes + dir + 12 + 16 * i;
    u32 tag = otf_u32(rec);
    u64 off = otf_u32(rec + 8), len = otf_u32(rec + 12);
    OtfView v = {};
    if (off + len <= size) v = OtfView{bytes + off, len};
    switch (tag) {
      case otf_tag('h', 'e', 'a', 'd'): head = v; break;
      case otf_tag('h', 'h', 'e', 'a'): hhea = v; break;
      case otf_tag('m', 'a', 'x', 'p'): maxp = v; break;
      case otf_tag('h', 'm', 't', 'x'): hmtx = v; break;
      case otf_tag('l', 'o', 'c', 'a'): loca = v; break;
      case otf_tag('g', 'l', 'y', 'f'): glyf = v; break;
      case otf_tag('C', 'F', 'F', ' '): cff = v; break;
      case otf_tag('C', 'F', 'F', '2'): cff2 = v; break;
      case otf_tag('c', 'm', 'a', 'p'): cmap = v; break;
      case otf_tag('f', 'v', 'a', 'r'): fvar = v; break;
      default: break;
    }
  }
  if (!head.data || head.size < 54 || !hhea.data || hhea.size < 36 || !maxp.data || maxp.size < 6) return false;
  u16 upem = otf_u16(head.data + 18);
  u16 loc_format = otf_u16(head.data + 50);
  if (upem < 16 || upem > 16384 || loc_format > 1) return false;
  u32 maxp_version = otf_u32(maxp.data);
  if (maxp_version != 0x00005000u && maxp_version != 0x00010000u) return false;
  u16 glyph_count = otf_u16(maxp.data + 4);
  if (glyph_count == 0) return false;
  face->units_per_em = upem;
  face->glyph_count = glyph_count;

  u16 hmetrics = otf_u16(hhea.data + 34);
  if (hmtx.data && hmetrics != 0 && hmtx.size >= 4 * (u64)hmetrics) {
    face->has_hmtx = 1;
    face->hmtx_metrics = OtfView{hmtx.data, 4 * (u64)hmetrics};
    face->number_of_hmetrics = hmetrics;
    face->metric_glyph_count = glyph_count >= hmetrics ? glyph_count : hmetrics;
  }

  if (glyf.data && loca.data) {
    face->outline_format = OTF_OUTLINE_GLYF;
    face->long_loca = loc_format == 1;
    u64 entry = face->long_loca ? 4 : 2;
    u64 entries = loca.size / entry;
    if (entries > (u64)glyph_count + 1) entries = (u64)glyph_count + 1;
    face->glyf = glyf;
    face->loca = OtfView{loca.data, entries * entry};
  } else if (cff.data && otf_cff_init(&face->cff, cff, upem, allocator)) {
    face->outline_format = OTF_OUTLINE_CFF;
  }
  if (fvar.data && fvar.size >= 10 && otf_u32(fvar.data) == 0x00010000u) {
    u32 axes = otf_u16(fvar.data + 8);
    u32 axes_offset = otf_u16(fvar.data + 4);
    if (axes != 0 && axes_offset < fvar.size && (u64)axes_offset + 20 * (u64)axes <= fvar.size)
      face->axis_count = (u8)(axes < 64 ? axes : 64);
  }
  if (face->outline_format == OTF_OUTLINE_NONE && cff2.data && otf_cff2_init(&face->cff2, cff2, allocator))
    face->outline_format = OTF_OUTLINE_CFF2;

  if (cmap.data && cmap.size >= 4 && 4 + 8 * (u64)otf_u16(cmap.data + 2) <= cmap.size) {
    u16 records = otf_u16(cmap.data + 2);
    face->has_cmap = 1;
    face->cmap = cmap;
    face->cmap_record_count = records;
    face->cmap_resume = records;
    for (u32 r = 0; r < records; r++) {
      OtfCmapSubtable sub;
      u32 res = otf_cmap_subtable_open(cmap, r, &sub);
      if (res == 0) break;
      if (res == 1) continue;
      bool seen = false;
      for (u32 k = 0; k < face->subtable_count; k++) seen |= face->subtables[k].data == sub.data;
      if (seen) continue;
      if (face->subtable_count == OTF_MAX_CMAP_SUBTABLES) {
        face->cmap_resume = (u16)r;
        break;
      }
      otf_cmap_subtable_range(&sub);
      face->subtables[face->subtable_count++] = sub;
    }
  }
  return true;
}

i32 otf_glyph_advance(const OtfFace* face, i32 glyph) {
  if (glyph < 0 || !face->has_hmtx || (u32)glyph >= face->metric_glyph_count) return 0;
  u32 record = (u32)glyph < face->number_of_hmetrics ? (u32)glyph : face->number_of_hmetrics - 1u;
  return otf_u16(face->hmtx_metrics.data + 4 * (u64)record);
}

// ---------------------------------------------------------------------------------------------
// Character map subtables

static bool otf_fits(u64 avail, u64 offset, u64 bytes) { return offset <= avail && bytes <= avail - offset; }

u32 otf_cmap_subtable_open(OtfView cmap, u32 record, OtfCmapSubtable* out) {
  memset(out, 0, sizeof(*out));
  const u8* rec = cmap.data + 4 + 8 * (u64)record;
  u16 platform = otf_u16(rec), encoding = otf_u16(rec + 2);
  u64 offset = otf_u32(rec + 4);
  if (platform > 4) return 0;
  if (offset > cmap.size || cmap.size - offset < 2) return 0;
  const u8* s = cmap.data + offset;
  u64 n = cmap.size - offset;
  u16 format = otf_u16(s);
  bool wanted = platform == 0 || (platform == 3 && encoding == 1) ||
                (platform == 3 && encoding == 10 && (format == 12 || format == 13));
  out->data = s;
  out->size = n;
  out->format = format;
  out->min_code = 0;
  out->max_code = 0xFFFFFFFFu;
  switch (format) {
    case 0:
      if (n < 6 + 256) return 0;
      out->array1 = OtfView{s + 6, 256};
      break;
    case 2: {
      if (n < 6 + 512) return 0;
      u32 highest = 0;
      for (u32 i = 0; i < 256; i++) {
        u32 k = otf_u16(s + 6 + 2 * i);
        if (k > highest) highest = k;
      }
      u64 sub_bytes = 8 * (u64)(highest / 8) + 8;
      if (!otf_fits(n, 518, sub_bytes)) return 0;
      out->array1 = OtfView{s + 6, 512};
      out->array2 = OtfView{s + 518, sub_bytes};
      out->extra = 518;
      break;
    }
    case 4: {
      if (n < 8) return 0;
      u32 seg2 = otf_u16(s + 6);
      if (seg2 < 2) return 0;
      u32 seg = seg2 / 2;
      u64 end_at = 14, start_at = 16 + 2 * (u64)seg, delta_at = 16 + 4 * (u64)seg, range_at = 16 + 6 * (u64)seg;
      if (!otf_fits(n, range_at, 2 * (u64)seg)) return 0;
      out->array1 = OtfView{s + end_at, 2 * (u64)seg};
      out->array2 = OtfView{s + start_at, 2 * (u64)seg};
      out->array3 = OtfView{s + delta_at, 2 * (u64)seg};
      out->array4 = OtfView{s + range_at, 2 * (u64)seg};
      out->seg_count = (u16)seg;
      out->extra = (u32)range_at;
      break;
    }
    case 6: {
      if (n < 10) return 0;
      u64 count = otf_u16(s + 8);
      if (!otf_fits(n, 10, 2 * count)) return 0;
      out->array1 = OtfView{s + 10, 2 * count};
      out->extra = otf_u16(s + 6);
      break;
    }
    case 10: {
      if (n < 20) return 0;
      u64 count = otf_u32(s + 16);
      if (!otf_fits(n, 20, 2 * count)) return 0;
      out->array1 = OtfView{s + 20, 2 * count};
      out->extra = otf_u32(s + 12);
      break;
    }
    case 12:
    case 13: {
      if (n < 16) return 0;
      u64 groups = otf_u32(s + 12);
      if (!otf_fits(n, 16, 12 * groups)) return 0;
      out->array1 = OtfView{s + 16, 12 * groups};
      break;
    }
    case 14: {
      if (n < 10) return 0;
      u64 count = otf_u32(s + 6);
      if (!otf_fits(n, 10, 11 * count)) return 0;
      return 1;
    }
    case 8:
      return 1;
    default:
      return 0;
  }
  return wanted ? 2 : 1;
}

void otf_cmap_subtable_range(OtfCmapSubtable* sub) {
  if (sub->format == 4) {
    u32 lo = 0xFFFFFFFFu, hi = 0;
    for (u32 i = 0; i < sub->seg_count; i++) {
      u32 start = otf_u16(sub->array2.data + 2 * i), end = otf_u16(sub->array1.data + 2 * i);
      if (start < lo) lo = start;
      if (end > hi) hi = end;
    }
    sub->min_code = lo;
    sub->max_code = hi;
  } else if (sub->format == 12 || sub->format == 13) {
    u32 lo = 0xFFFFFFFFu, hi = 0;
    u64 groups = sub->array1.size / 12;
    for (u64 i = 0; i < groups; i++) {
      const u8* g = sub->array1.data + 12 * i;
      u32 start = otf_u32(g), end = otf_u32(g + 4);
      if (start < lo) lo = start;
      if (end > hi) hi = end;
    }
    sub->min_code = lo;
    sub->max_code = hi;
  } else {
    sub->min_code = 0;
    sub->max_code = 0xFFFFFFFFu;
  }
}

u32 otf_cmap_subtable_lookup(const OtfCmapSubtable* sub, u32 code) {
  const u8* s = sub->data;
  switch (sub->format) {
    case 0: {
      if (code > 255) return OTF_CMAP_NO_ANSWER;
      u32 g = sub->array1.data[code];
      return g ? g : OTF_CMAP_NO_ANSWER;
    }
    case 2: {
      if (code > 0xFFFF) return OTF_CMAP_NO_ANSWER;
      u32 header = code < 255 ? 0 : otf_u16(sub->array1.data + 2 * (code >> 8)) / 8u;
      if (header >= sub->array2.size / 8) return OTF_CMAP_NO_ANSWER;
      const u8* h = sub->array2.data + 8 * (u64)header;
      u32 first = otf_u16(h), count = otf_u16(h + 2);
      i32 delta = otf_i16(h + 4);
      u32 range = otf_u16(h + 6);
      u32 low = code & 0xFF;
      if (first + count > 0xFFFF || low < first || low >= first + count) return OTF_CMAP_NO_ANSWER;
      u64 at = 518 + 8 * (u64)header + 6 + range + 2 * (u64)(low - first);
      if (at + 2 > sub->size) return OTF_CMAP_NO_ANSWER;
      u32 v = otf_u16(s + at);
      if (v == 0) return OTF_CMAP_NO_ANSWER;
      i32 g = ((i32)v + delta) % 65536;
      return g < 0 ? OTF_CMAP_NO_ANSWER : (u32)g;
    }
    case 4: {
      if (code > 0xFFFF) return OTF_CMAP_NO_ANSWER;
      u32 low = 0, high = sub->seg_count;
      while (low < high) {
        u32 mid = (low + high) / 2;
        u32 end = otf_u16(sub->array1.data + 2 * mid);
        if (end < code) {
          low = mid + 1;
          continue;
        }
        u32 start = otf_u16(sub->array2.data + 2 * mid);
        if (code < start) {
          high = mid;
          continue;
        }
        u32 delta = otf_u16(sub->array3.data + 2 * mid);
        u32 range = otf_u16(sub->array4.data + 2 * mid);
        if (range == 0) return (code + delta) & 0xFFFF;
        if (range == 0xFFFF) return OTF_CMAP_NO_ANSWER;
        if (2 * (code - start) > 0xFFFF) return OTF_CMAP_NO_ANSWER;
        u32 at = (2 * mid + sub->extra + 2 * (code - start) + range) & 0xFFFF;
        if ((u64)at + 2 > sub->size) return OTF_CMAP_NO_ANSWER;
        u32 v = otf_u16(s + at);
        if (v == 0) return OTF_CMAP_NO_ANSWER;
        u32 g = (v + delta) & 0xFFFF;
        return (g & 0x8000) ? OTF_CMAP_NO_ANSWER : g;
      }
      return OTF_CMAP_NO_ANSWER;
    }
    case 6:
    case 10: {
      if (sub->format == 6 && code > 0xFFFF) return OTF_CMAP_NO_ANSWER;
      if (code < sub->extra || (u64)(code - sub->extra) >= sub->array1.size / 2) return OTF_CMAP_NO_ANSWER;
      return otf_u16(sub->array1.data + 2 * (u64)(code - sub->extra));
    }
    case 12: {
      u64 c = sub->array1.size / 12;
      if (c == 0) return OTF_CMAP_NO_ANSWER;
      u64 b = 0;
      while (c > 1) {
        if (code >= otf_u32(sub->array1.data + 12 * (b + c / 2))) b += c / 2;
        c -= c / 2;
      }
      const u8* g = sub->array1.data + 12 * b;
      u32 start = otf_u32(g), end = otf_u32(g + 4), glyph = otf_u32(g + 8);
      if (code < start || code > end) return OTF_CMAP_NO_ANSWER;
      u64 r = (u64)glyph + (code - start);
      return r <= 0xFFFF ? (u32)r : OTF_CMAP_NO_ANSWER;
    }
    case 13: {
      u64 c = sub->array1.size / 12;
      for (u64 i = 0; i < c; i++) {
        const u8* g = sub->array1.data + 12 * i;
        if (otf_u32(g) <= code && code <= otf_u32(g + 4)) {
          u32 glyph = otf_u32(g + 8);
          return glyph < 0x10000 ? glyph : OTF_CMAP_NO_ANSWER;
        }
      }
      return OTF_CMAP_NO_ANSWER;
    }
    default:
      return OTF_CMAP_NO_ANSWER;
  }
}

u32 otf_glyph_index(const OtfFace* face, u32 codepoint) {
  if (!face->has_cmap || (codepoint >= 0xD800 && codepoint <= 0xDFFF) || codepoint > 0x10FFFF) return 0;
  for (u32 i = 0; i < face->subtable_count; i++) {
    const OtfCmapSubtable* sub = &face->subtables[i];
    if (codepoint < sub->min_code || codepoint > sub->max_code) continue;
    u32 g = otf_cmap_subtable_lookup(sub, codepoint);
    if (g != OTF_CMAP_NO_ANSWER) return g;
  }
  for (u32 r = face->cmap_resume; r < face->cmap_record_count; r++) {
    OtfCmapSubtable sub;
    u32 res = otf_cmap_subtable_open(face->cmap, r, &sub);
    if (res == 0) break;
    if (res == 1) continue;
    u32 g = otf_cmap_subtable_lookup(&sub, codepoint);
    if (g != OTF_CMAP_NO_ANSWER) return g;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Code point listing: the subtable's ranges are merged first so that each code point is probed
// once, then the codes are sorted with the radix sort.

struct OtfCodeRange {
  u32 first;
  u32 last;
};

static u32 otf_cmap_pick_enumerable(OtfView cmap, const u8** out) {
  if (!cmap.data || cmap.size < 4) return 0;
  u32 records = otf_u16(cmap.data + 2);
  if (4 + 8 * (u64)records > cmap.size) records = (u32)((cmap.size - 4) / 8);
  const u8* found4 = nullptr;
  for (u32 r = 0; r < records; r++) {
    const u8* rec = cmap.data + 4 + 8 * (u64)r;
    u16 platform = otf_u16(rec), encoding = otf_u16(rec + 2);
    u64 offset = otf_u32(rec + 4);
    if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))) continue;
    if (offset + 2 > cmap.size) continue;
    u16 format = otf_u16(cmap.data + offset);
    if (format == 12) {
      *out = cmap.data + offset;
      return 12;
    }
    if (format == 4 && !found4) found4 = cmap.data + offset;
  }
  if (found4) {
    *out = found4;
    return 4;
  }
  return 0;
}

u32 otf_cmap_codepoints(OtfView cmap, OtfHasGlyphFn has_glyph, void* user, u32* out, u32 capacity) {
  if (capacity == 0) return 0;
  const u8* s = nullptr;
  u32 format = otf_cmap_pick_enumerable(cmap, &s);
  const u8* cmap_end = cmap.data + cmap.size;
  // Ranges in table order, then merged.
  u32 range_count = 0;
  OtfCodeRange* ranges = nullptr;
  u32 scratch_cap = 0;
  if (format == 12) {
    u64 avail = (u64)(cmap_end - s);
    if (avail < 16) return 0;
    u64 groups = otf_u32(s + 12);
    if (groups > (avail - 16) / 12) groups = (avail - 16) / 12;
    scratch_cap = (u32)groups;
    ranges = scratch_cap ? (OtfCodeRange*)os_mem_alloc(sizeof(OtfCodeRange) * (u64)scratch_cap) : nullptr;
    for (u64 i = 0; i < groups; i++) {
      const u8* g = s + 16 + 12 * i;
      u32 first = otf_u32(g), last = otf_u32(g + 4);
      if (last > 0x10FFFF) last = 0x10FFFF;
      if (first > last) continue;
      ranges[range_count++] = OtfCodeRange{first, last};
    }
  } else if (format == 4) {
    u64 avail = (u64)(cmap_end - s);
    if (avail < 8) return 0;
    u32 seg = otf_u16(s + 6) / 2;
    if (16 + 4 * (u64)seg > avail) return 0;
    scratch_cap = seg;
    ranges = scratch_cap ? (OtfCodeRange*)os_mem_alloc(sizeof(OtfCodeRange) * (u64)scratch_cap) : nullptr;
    for (u32 i = 0; i < seg; i++) {
      u32 last = otf_u16(s + 14 + 2 * i), first = otf_u16(s + 16 + 2 * (u64)seg + 2 * i);
      if (first > last) continue;
      if (last == 0xFFFF) {
        if (first == 0xFFFF) continue;
        last = 0xFFFE;
      }
      ranges[range_count++] = OtfCodeRange{first, last};
    }
  } else {
    scratch_cap = 1;
    ranges = (OtfCodeRange*)os_mem_alloc(sizeof(OtfCodeRange));
    ranges[range_count++] = OtfCodeRange{32, 0xFFFF};
  }
  // Sort the ranges by first code (radix over 32-bit keys) and merge overlaps.
  u32 merged = 0;
  if (range_count) {
    u64 bytes = (u64)range_count * 16;
    u8* work = (u8*)os_mem_alloc(bytes);
    u64* keys = (u64*)work;
    u32* vals = (u32*)(work + (u64)range_count * 8);
    u64* skeys = (u64*)os_mem_alloc((u64)range_count * 12);
    u32* svals = (u32*)((u8*)skeys + (u64)range_count * 8);
    for (u32 i = 0; i < range_count; i++) {
      keys[i] = ranges[i].first;
      vals[i] = i;
    }
    RadixSortDesc desc = {0, 24, 8, 0};
    RadixSortResult r = radix_sort(keys, vals, skeys, svals, range_count, &desc);
    OtfCodeRange* sorted = (OtfCodeRange*)os_mem_alloc(sizeof(OtfCodeRange) * (u64)range_count);
    for (u32 i = 0; i < range_count; i++) {
      OtfCodeRange cur = ranges[r.values[i]];
      if (merged && cur.first <= sorted[merged - 1].last + 1) {
        if (cur.last > sorted[merged - 1].last) sorted[merged - 1].last = cur.last;
      } else {
        sorted[merged++] = cur;
      }
    }
    os_mem_free(skeys, (u64)range_count * 12);
    os_mem_free(work, bytes);
    os_mem_free(ranges, sizeof(OtfCodeRange) * (u64)scratch_cap);
    ranges = sorted;
    scratch_cap = range_count;
  }
  // Probe each code once, in ascending order; the surrogates are never listed.
  u32 count = 0;
  for (u32 i = 0; i < merged && count < capacity; i++) {
    for (u32 c = ranges[i].first; c <= ranges[i].last && count < capacity; c++) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xDFFF;
        continue;
      }
      if (has_glyph(user, c)) out[count++] = c;
    }
  }
  if (ranges) os_mem_free(ranges, sizeof(OtfCodeRange) * (u64)scratch_cap);
  return count;
}

// ---------------------------------------------------------------------------------------------
// Line metrics

FontMetrics otf_line_metrics(const u8* bytes, u64 size, u32 directory) {
  FontMetrics m = {};
  OtfView hhea = otf_find_table(bytes, size, directory, otf_tag('h', 'h', 'e', 'a'));
  i32 asc = 0, desc = 0, gap = 0;
  if (hhea.data && hhea.size >= 10) {
    asc = otf_i16(hhea.data + 4);
    desc = otf_i16(hhea.data + 6);
    gap = otf_i16(hhea.data + 8);
  }
  OtfView os2 = otf_find_table(bytes, size, directory, otf_tag('O', 'S', '/', '2'));
  if (os2.data && os2.size >= 78) {
    u16 selection = otf_u16(os2.data + 62);
    i32 typo_asc = otf_i16(os2.data + 68), typo_desc = otf_i16(os2.data + 70), typo_gap = otf_i16(os2.data + 72);
    i32 win_asc = otf_u16(os2.data + 74), win_desc = otf_u16(os2.data + 76);
    if ((selection & 0x80) && typo_desc < typo_asc) {
      m.ascender = typo_asc;
      m.descender = typo_desc;
      m.line_gap = typo_gap >= 0 ? typo_gap : 0;
      return m;
    }
    if (win_asc + win_desc != 0) {
      m.ascender = win_asc;
      m.descender = -win_desc;
      i32 g = (asc - desc + gap) - (win_asc + win_desc);
      m.line_gap = g > 0 ? g : 0;
      return m;
    }
  }
  m.ascender = asc;
  m.descender = desc;
  m.line_gap = gap > 0 ? gap : 0;
  return m;
}
