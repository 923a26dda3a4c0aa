// Builders of small sfnt fonts and tables for the edge-case tests.
#pragma once

#include <utility>
#include <vector>

#include "lib/base/base_types.h"

// Every multi-byte value is appended high byte first, the byte order sfnt data uses; wider values
// are cut to their low bits, so malformed fields can be written too.
typedef std::vector<u8> Bytes;

static inline void put8(Bytes& b, u32 v) { b.push_back((u8)v); }
static inline void put16(Bytes& b, u32 v) { b.push_back((u8)(v >> 8)), b.push_back((u8)v); }
static inline void put32(Bytes& b, u32 v) { put16(b, v >> 16), put16(b, v & 0xFFFF); }
static inline void put_bytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Overwrites in place and never grows the buffer, so b must already hold at + 2 bytes.
static inline void set16(Bytes& b, size_t at, u32 v) { b[at] = (u8)(v >> 8), b[at + 1] = (u8)v; }

struct SfntTable {
  u32 tag;
  Bytes data;
};

// Reads exactly four characters, so a shorter tag has to be padded with spaces by the caller.
static inline u32 tag4(const char* s) { return ((u32)(u8)s[0] << 24) | ((u32)(u8)s[1] << 16) | ((u32)(u8)s[2] << 8) | (u8)s[3]; }

// Directory entries follow the order of the list, with no sorting, and checksums and search fields
// stay zero. Data starts after the 12-byte header and 16 bytes per table: with two tables the
// first begins at 44, and if it holds 5 bytes the second begins at 52.
static inline Bytes sfnt_build(const std::vector<SfntTable>& tables, u32 version = 0x00010000) {
  Bytes b;
  put32(b, version);
  put16(b, (u32)tables.size());
  put16(b, 0), put16(b, 0), put16(b, 0);
  u32 offset = 12 + 16 * (u32)tables.size();
  for (const SfntTable& t : tables) {
    put32(b, t.tag), put32(b, 0), put32(b, offset), put32(b, (u32)t.data.size());
    // Rounds up just as the padding loop below does; the two must agree or later offsets miss
    // their tables. The recorded length stays unpadded.
    offset += ((u32)t.data.size() + 3) & ~3u;
  }
  for (const SfntTable& t : tables) {
    put_bytes(b, t.data);
    while (b.size() % 4) b.push_back(0);
  }
  return b;
}

// Fields not set here stay zero. loc_format 1 means 32-bit loca offsets, 0 means 16-bit ones
// stored halved.
static inline Bytes t_head(u32 upem = 1000, u32 loc_format = 1) {
  Bytes b(54, 0);
  set16(b, 0, 1);
  set16(b, 18, upem);
  set16(b, 50, loc_format);
  return b;
}

static inline Bytes t_hhea(i32 asc, i32 desc, i32 gap, u32 metrics) {
  Bytes b(36, 0);
  set16(b, 0, 1);
  // The casts keep negative values as two's complement, so -200 is stored as 0xFF38.
  set16(b, 4, (u16)asc), set16(b, 6, (u16)desc), set16(b, 8, (u16)gap);
  set16(b, 34, metrics);
  return b;
}

static inline Bytes t_maxp(u32 glyphs, u32 version = 0x00005000) {
  Bytes b;
  put32(b, version);
  put16(b, glyphs);
  return b;
}

// Writes a full advance and bearing pair per entry, so the metrics count given to t_hhea should
// equal advances.size() in a consistent font.
static inline Bytes t_hmtx(const std::vector<u32>& advances) {
  Bytes b;
  for (u32 a : advances) put16(b, a), put16(b, 0);
  return b;
}

struct CmapRecord {
  u32 platform;
  u32 encoding;
  int subtable;  // index into the subtable list
};

static inline Bytes t_cmap(const std::vector<CmapRecord>& records, const std::vector<Bytes>& subtables) {
  Bytes b;
  put16(b, 0);
  put16(b, (u32)records.size());
  std::vector<u32> offsets;
  // Subtable offsets count from the start of the cmap table: with one record the first subtable is
  // at 4 + 8 = 12. Records may share a subtable by repeating its index, which must be within the
  // list.
  u32 at = 4 + 8 * (u32)records.size();
  for (const Bytes& s : subtables) offsets.push_back(at), at += (u32)s.size();
  for (const CmapRecord& r : records) put16(b, r.platform), put16(b, r.encoding), put32(b, offsets[r.subtable]);
  for (const Bytes& s : subtables) put_bytes(b, s);
  return b;
}

struct Seg4 {
  u32 start, end;
  i32 delta;
  // Written as is. A nonzero value counts bytes from this field's own place in the file, so with
  // two segments the first one reaches glyph_ids[0] with 4.
  u32 range_offset;
};

// Format 4 from segments (the 0xFFFF segment is the caller's) and a glyph id array.
static inline Bytes cmap4(const std::vector<Seg4>& segs, const std::vector<u32>& glyph_ids = {}) {
  Bytes b;
  u32 n = (u32)segs.size();
  // The length is 14 header bytes, 2 of padding between the end and start arrays, 8 per segment
  // and 2 per glyph id.
  put16(b, 4), put16(b, 16 + 8 * n + 2 * (u32)glyph_ids.size()), put16(b, 0);
  put16(b, 2 * n), put16(b, 0), put16(b, 0), put16(b, 0);
  for (auto& s : segs) put16(b, s.end);
  put16(b, 0);
  for (auto& s : segs) put16(b, s.start);
  for (auto& s : segs) put16(b, (u16)s.delta);
  for (auto& s : segs) put16(b, s.range_offset);
  for (u32 g : glyph_ids) put16(b, g);
  return b;
}

struct Group12 {
  u32 start, end, glyph;
};

static inline Bytes cmap12(const std::vector<Group12>& groups, u32 format = 12) {
  Bytes b;
  put16(b, format), put16(b, 0), put32(b, 16 + 12 * (u32)groups.size()), put32(b, 0), put32(b, (u32)groups.size());
  for (auto& g : groups) put32(b, g.start), put32(b, g.end), put32(b, g.glyph);
  return b;
}

static inline Bytes cmap0(const std::vector<std::pair<u32, u32>>& map) {
  Bytes b;
  put16(b, 0), put16(b, 262), put16(b, 0);
  Bytes arr(256, 0);
  // Codes must be below 256; for a repeated code the last pair wins.
  for (auto& m : map) arr[m.first] = (u8)m.second;
  put_bytes(b, arr);
  return b;
}

static inline Bytes cmap6(u32 first, const std::vector<u32>& glyphs) {
  Bytes b;
  put16(b, 6), put16(b, 10 + 2 * (u32)glyphs.size()), put16(b, 0), put16(b, first), put16(b, (u32)glyphs.size());
  for (u32 g : glyphs) put16(b, g);
  return b;
}

// ---------------------------------------------------------------------------------------------
// glyf

struct GPoint {
  i32 x, y;
  bool on;
};

// A simple glyph with 16-bit coordinates and no flag repeats.
static inline Bytes glyf_simple(const std::vector<std::vector<GPoint>>& contours) {
  Bytes b;
  put16(b, (u32)contours.size());
  put16(b, 0), put16(b, 0), put16(b, 0), put16(b, 0);
  u32 end = 0;
  // Stores the index of each contour's last point, counted over the whole glyph: contours of 4 and
  // 3 points give 3 and 6.
  for (auto& c : contours) end += (u32)c.size(), put16(b, end - 1);
  put16(b, 0);
  Bytes xs, ys;
  i32 px = 0, py = 0;
  for (auto& c : contours)
    for (auto& p : c) {
      // With only the on-curve bit set, no short or repeat form is signalled, so a reader takes
      // two bytes for each x and y.
      put8(b, p.on ? 1 : 0);
      // Coordinates are deltas from the previous point, carried across contours. They gather in
      // separate buffers because all flags come first, then all x, then all y.
      put16(xs, (u16)(p.x - px)), put16(ys, (u16)(p.y - py));
      px = p.x, py = p.y;
    }
  put_bytes(b, xs);
  put_bytes(b, ys);
  return b;
}

struct GComponent {
  u32 glyph;
  u32 flags;  // extra flags beside ARG_1_AND_2_ARE_WORDS and MORE_COMPONENTS
  i32 a1, a2;
  std::vector<i32> scale;  // F2Dot14 values: 1 (scale), 2 (x and y) or 4 (two by two)
};

static inline Bytes glyf_composite(const std::vector<GComponent>& parts) {
  Bytes b;
  // A contour count of -1 marks the glyph as composite.
  put16(b, 0xFFFF);
  put16(b, 0), put16(b, 0), put16(b, 0), put16(b, 0);
  for (size_t i = 0; i < parts.size(); i++) {
    const GComponent& c = parts[i];
    // Each part but the last gets 0x0020, which tells the reader that another follows.
    u32 flags = c.flags | 0x0001 | (i + 1 < parts.size() ? 0x0020 : 0);
    if (c.scale.size() == 1) flags |= 0x0008;
    if (c.scale.size() == 2) flags |= 0x0040;
    if (c.scale.size() == 4) flags |= 0x0080;
    put16(b, flags), put16(b, c.glyph), put16(b, (u16)c.a1), put16(b, (u16)c.a2);
    for (i32 s : c.scale) put16(b, (u16)s);
  }
  return b;
}

// A whole glyf font: glyph i maps from code point 0x41 + i - 1 (glyph 0 is .notdef).
static inline Bytes glyf_font(const std::vector<Bytes>& glyphs, u32 upem = 1000) {
  Bytes glyf, loca;
  for (const Bytes& g : glyphs) {
    // Offsets are taken before each glyph is appended, and one more after the loop closes the
    // last. An empty glyph therefore yields two equal offsets, meaning no outline.
    put32(loca, (u32)glyf.size());
    put_bytes(glyf, g);
    while (glyf.size() % 2) glyf.push_back(0);
  }
  put32(loca, (u32)glyf.size());
  u32 n = (u32)glyphs.size();
  std::vector<u32> adv(n, 500);
  std::vector<Seg4> segs;
  // The delta takes 0x41 to glyph 1. Three glyphs cover 0x41 to 0x42; with only glyph 0 the
  // segment is skipped, as its end would fall below its start.
  if (n > 1) segs.push_back({0x41, 0x41 + n - 2, (i32)1 - 0x41, 0});
  // The closing segment format 4 requires; 0xFFFF plus 1 wraps to glyph 0.
  segs.push_back({0xFFFF, 0xFFFF, 1, 0});
  return sfnt_build({{tag4("cmap"), t_cmap({{3, 1, 0}}, {cmap4(segs)})},
                     {tag4("glyf"), glyf},
                     {tag4("head"), t_head(upem, 1)},
                     {tag4("hhea"), t_hhea(800, -200, 0, n)},
                     {tag4("hmtx"), t_hmtx(adv)},
                     {tag4("loca"), loca},
                     {tag4("maxp"), t_maxp(n)}});
}

// ---------------------------------------------------------------------------------------------
// CFF

// An INDEX with 4-byte offsets (count32 for CFF2).
static inline Bytes cff_index(const std::vector<Bytes>& items, bool count32 = false) {
  Bytes b;
  if (count32)
    put32(b, (u32)items.size());
  else
    put16(b, (u32)items.size());
  // An empty INDEX is the count alone, without offset size or offsets.
  if (items.empty()) return b;
  put8(b, 4);
  // Offsets count from the byte before the data, so they start at 1, and there is one more than
  // there are items: sizes 3 and 2 give 1, 4, 6.
  u32 off = 1;
  put32(b, off);
  for (auto& it : items) off += (u32)it.size(), put32(b, off);
  for (auto& it : items) put_bytes(b, it);
  return b;
}

// DICT integer operand in its 5-byte form.
static inline void dict_int(Bytes& b, i32 v) { put8(b, 29), put32(b, (u32)v); }
static inline void dict_op(Bytes& b, u32 op) {
  // Two-byte operators are passed as 1200 plus the second byte: 1207 is written as 12, 7.
  if (op >= 1200)
    put8(b, 12), put8(b, op - 1200);
  else
    put8(b, op);
}

// Charstring number in its 5-byte form (28 for small values).
static inline void cs_num(Bytes& b, i32 v) {
  // One byte covers -107 to 107, with 0 stored as 139. Other values take 28 and 16 bits, so v must
  // fit a signed 16-bit integer to survive.
  if (v >= -107 && v <= 107)
    put8(b, (u32)(v + 139));
  else
    put8(b, 28), put16(b, (u16)v);
}

// Uses the same 1200 convention as dict_op; operands must be pushed with cs_num beforehand.
static inline void cs_op(Bytes& b, u32 op) {
  if (op >= 1200)
    put8(b, 12), put8(b, op - 1200);
  else
    put8(b, op);
}
