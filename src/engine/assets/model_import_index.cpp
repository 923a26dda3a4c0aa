// Vertex cache ordering, first-use renumbering and the triangle index bitstream writer.
#include "engine/assets/model_import_index.h"

#include <string.h>

#include "engine/assets/model_import_internal.h"
#include "engine/rendering/rendering.h"

// Shrinks triangle lists in three stages that are meant to run in order: triangles are reordered
// so that neighbours share recent vertices, vertices are renumbered by first use, and the result
// is written as a bitstream. Renumbering is what makes the encoder cheap, because a vertex seen
// for the first time then equals its running counter and needs no extra bytes. The encoder keeps
// small rings of recent edges and vertices, whose updates are part of the format: changing one
// changes what later codes refer to.
const u8 MESH_INDEX_AUX_TABLE[16] = {0x00, 0x76, 0x87, 0x56, 0x67, 0x78, 0xA9, 0x86,
                                     0x65, 0x89, 0x68, 0x98, 0x01, 0x69, 0x00, 0x00};

namespace {

const f32 CACHE_SCORE[17] = {0,     1.000f, 1.000f, 1.000f, 0.453f, 0.561f, 0.490f, 0.459f, 0.179f,
                             0.526f, 0.000f, 0.227f, 0.184f, 0.490f, 0.112f, 0.050f, 0.131f};
const f32 LIVE_SCORE[9] = {0, 0.956f, 0.786f, 0.577f, 0.558f, 0.618f, 0.549f, 0.499f, 0.489f};

// Position -1 means not cached and reads entry 0; cache positions 0 to 15 read entries 1 to 16.
// Live counts above 8 share the last entry.
f32 vertex_score(i32 position, u32 live) { return CACHE_SCORE[1 + position] + LIVE_SCORE[live < 8 ? live : 8]; }

}  // namespace

// Greedy reordering: emit a triangle, move its corners to the front of a simulated cache, rescore
// the triangles around the cached vertices and take the best one next. Every index must be below
// vertex_count. Indices after the last whole triangle stay untouched.
void mesh_optimize_vertex_cache(u16* indices, u32 index_count, u32 vertex_count, Allocator* scratch) {
  const u32 T = index_count / 3;
  if (!T || !vertex_count) return;
  u32* live = import_alloc<u32>(scratch, vertex_count);
  u32* start = import_alloc<u32>(scratch, (u64)vertex_count + 1);
  for (u32 i = 0; i < 3 * T; i++) live[indices[i]]++;
  // Prefix sums give each vertex its own range in adj: live counts 2, 1, 3 give starts 0, 2, 3, 6.
  for (u32 v = 0; v < vertex_count; v++) start[v + 1] = start[v] + live[v];
  u32* adj = import_alloc<u32>(scratch, 3 * (u64)T, false);
  u32* fill = import_alloc<u32>(scratch, vertex_count, false);
  memcpy(fill, start, (u64)vertex_count * 4);
  for (u32 i = 0; i < 3 * T; i++) adj[fill[indices[i]]++] = i / 3;
  f32* vscore = import_alloc<f32>(scratch, vertex_count, false);
  for (u32 v = 0; v < vertex_count; v++) vscore[v] = vertex_score(-1, live[v]);
  f32* tscore = import_alloc<f32>(scratch, T, false);
  for (u32 t = 0; t < T; t++) tscore[t] = vscore[indices[3 * t]] + vscore[indices[3 * t + 1]] + vscore[indices[3 * t + 2]];
  u8* emitted = import_alloc<u8>(scratch, T);
  u16* out = import_alloc<u16>(scratch, 3 * (u64)T, false);
  u32 cache[16], cache_count = 0;
  // Triangle 0 is emitted first without a search, so the fallback scan starts at 1.
  u32 cursor = 1;
  u32 current = 0, written = 0;
  for (;;) {
    const u16* tri = indices + 3 * current;
    const u32 a = tri[0], b = tri[1], c = tri[2];
    out[written++] = (u16)a, out[written++] = (u16)b, out[written++] = (u16)c;
    emitted[current] = 1;
    // Three corners plus 16 cached vertices make at most 19 entries.
    u32 fresh[19], fresh_count = 0;
    fresh[fresh_count++] = a, fresh[fresh_count++] = b, fresh[fresh_count++] = c;
    for (u32 i = 0; i < cache_count; i++)
      if (cache[i] != a && cache[i] != b && cache[i] != c) fresh[fresh_count++] = cache[i];
    const u32 corners[3] = {a, b, c};
    for (u32 k = 0; k < 3; k++) {
      u32 v = corners[k];
      u32* list = adj + start[v];
      for (u32 i = 0; i < live[v]; i++)
        if (list[i] == current) {
          // The last live entry fills the gap, so the first live[v] entries are exactly the
          // triangles not yet emitted. A triangle that repeats a vertex is listed twice there and
          // is removed once per corner.
          list[i] = list[live[v] - 1];
          live[v]--;
          break;
        }
    }
    f32 best_score = 0;
    i64 best = -1;
    for (u32 i = 0; i < fresh_count; i++) {
      u32 x = fresh[i];
      if (!live[x]) continue;
      // Entries from 16 on are about to drop out of the cache, so they are scored as uncached.
      f32 s = vertex_score(i < 16 ? (i32)i : -1, live[x]);
      f32 diff = s - vscore[x];
      vscore[x] = s;
      const u32* list = adj + start[x];
      for (u32 j = 0; j < live[x]; j++) {
        u32 t = list[j];
        f32 ts = tscore[t] + diff;
        if (best_score < ts) best_score = ts, best = t;
        tscore[t] = ts;
      }
    }
    cache_count = fresh_count < 16 ? fresh_count : 16;
    memcpy(cache, fresh, cache_count * 4);
    // No cached vertex has triangles left, so take the next unemitted one in input order. The
    // cursor never moves back, which keeps all these scans together linear.
    if (best < 0) {
      while (cursor < T && emitted[cursor]) cursor++;
      if (cursor >= T) break;
      best = cursor;
    }
    current = (u32)best;
  }
  memcpy(indices, out, (u64)written * 2);
}

// Indices 5, 2, 5, 7 become 0, 1, 0, 2 and the result is 3. The caller must move the vertex data
// by the same remap.
u32 mesh_renumber_first_use(u16* indices, u32 index_count, u32 vertex_count, u32* remap) {
  memset(remap, 0xFF, (u64)vertex_count * 4);
  u32 next = 0;
  for (u32 i = 0; i < index_count; i++) {
    u32 v = indices[i];
    if (remap[v] == 0xFFFFFFFFu) remap[v] = next++;
    indices[i] = (u16)remap[v];
  }
  return next;
}

namespace {

struct IndexCoder {
  u32 edge_a[16], edge_b[16], fifo[16];
  u32 eoff, voff, next, last;
  u8* extra;
  u8* codes;
  i32 fifo_position(u32 x) const {
    for (u32 i = 0; i < 16; i++)
      if (fifo[(voff - 1 - i) & 15] == x) return (i32)i;
    return -1;
  }
  // Without advance, x replaces the oldest entry, at position 15, and the next push overwrites it.
  // The codes refer to position 13 at most, so that slot is never named.
  void push_vertex(u32 x, bool advance) {
    fifo[voff] = x;
    if (advance) voff = (voff + 1) & 15;
  }
  void push_edge(u32 x, u32 y) {
    edge_a[eoff] = x, edge_b[eoff] = y;
    eoff = (eoff + 1) & 15;
  }
  // Writes the signed distance from last, zigzag coded, seven bits per byte with the low bits
  // first. From 10 to 7 the distance -3 becomes 5, one byte; from 10 to 110 it becomes 200,
  // written as 0xC8 0x01.
  void varint(u32 x) {
    u32 d = x - last;
    u32 zz = (d << 1) ^ (u32)((i32)d >> 31);
    do {
      u8 byte = zz & 0x7F;
      zz >>= 7;
      *extra++ = byte | (zz ? 0x80 : 0);
    } while (zz);
    last = x;
  }
};

}  // namespace

u64 mesh_index_encode(const u16* indices, u32 index_count, u8* out) {
  const u32 T = index_count / 3;
  IndexCoder e;
  // No 16-bit index equals this value, so unused slots never match.
  for (u32 i = 0; i < 16; i++) e.edge_a[i] = e.edge_b[i] = e.fifo[i] = 0xFFFFFFFFu;
  e.eoff = e.voff = e.next = e.last = 0;
  out[0] = 0xE1;
  e.codes = out + 1;
  e.extra = out + 1 + T;
  for (u32 t = 0; t < T; t++) {
    const u32 i0 = indices[3 * t], i1 = indices[3 * t + 1], i2 = indices[3 * t + 2];
    i32 slot = -1, rot = 0;
    // Looks for a recent edge, newest first, trying the three rotations. Rotation keeps the
    // winding but is not stored, so a decoded triangle may start at another corner.
    for (u32 i = 0; i < 16 && slot < 0; i++) {
      u32 p = (e.eoff - 1 - i) & 15;
      u32 ea = e.edge_a[p], eb = e.edge_b[p];
      if (ea == i0 && eb == i1) slot = (i32)i, rot = 0;
      else if (ea == i1 && eb == i2) slot = (i32)i, rot = 1;
      else if (ea == i2 && eb == i0) slot = (i32)i, rot = 2;
    }
    // Slot 15 is not used, because a high nibble of 0xF marks triangles coded without an edge.
    if (slot >= 0 && slot <= 14) {
      u32 a = rot == 0 ? i0 : (rot == 1 ? i1 : i2);
      u32 b = rot == 0 ? i1 : (rot == 1 ? i2 : i0);
      u32 c = rot == 0 ? i2 : (rot == 1 ? i0 : i1);
      i32 pc = e.fifo_position(c);
      u32 kc;
      // Position 0 cannot be coded, since kc 0 means the next new vertex. Edge slot 2 with a new
      // vertex gives the code 0x20.
      if (pc >= 1 && pc <= 12) kc = (u32)pc;
      else if (c == e.next) kc = 0, e.next++;
      else if (c + 1 == e.last) kc = 13, e.last = c;
      else if (c == e.last + 1) kc = 14, e.last = c;
      else kc = 15;
      e.codes[t] = (u8)(((u32)slot << 4) | kc);
      if (kc == 15) e.varint(c);
      if (kc == 0 || kc >= 13) e.push_vertex(c, true);
      // Edges are stored reversed, the direction in which a neighbour with the same winding walks
      // them.
      e.push_edge(c, b);
      e.push_edge(a, c);
      continue;
    }
    u32 r = i1 == e.next ? 1 : (i2 == e.next ? 2 : 0);
    u32 a = r == 0 ? i0 : (r == 1 ? i1 : i2);
    u32 b = r == 0 ? i1 : (r == 1 ? i2 : i0);
    u32 c = r == 0 ? i2 : (r == 1 ? i0 : i1);
    bool reset = false;
    // A list that starts again at 0, 1, 2 restarts the numbering. The vertex ring must be cleared
    // before the lookups below, so that all three corners code as new and aux is 0.
    if (a == 0 && b == 1 && c == 2 && e.next > 0) {
      reset = true;
      e.next = 0;
      for (u32 i = 0; i < 16; i++) e.fifo[i] = 0xFFFFFFFFu;
    }
    i32 pb = e.fifo_position(b), pc = e.fifo_position(c);
    u32 ka, kb, kc;
    if (a == e.next) ka = 0, e.next++;
    else ka = 15;
    if (pb >= 0 && pb <= 13) kb = (u32)pb + 1;
    else if (b == e.next) kb = 0, e.next++;
    else kb = 15;
    if (pc >= 0 && pc <= 13) kc = (u32)pc + 1;
    else if (c == e.next) kc = 0, e.next++;
    else kc = 15;
    const u8 aux = (u8)((kb << 4) | kc);
    i32 table_at = -1;
    for (u32 i = 0; i < 14 && table_at < 0; i++)
      if (MESH_INDEX_AUX_TABLE[i] == aux) table_at = (i32)i;
    // A restart always writes its aux byte out: 0xFE followed by 0 arises in no other case, as a
    // plain aux of 0 is found in the table.
    if (ka == 0 && !reset && table_at >= 0) {
      e.codes[t] = (u8)(0xF0 | (u32)table_at);
    } else {
      e.codes[t] = ka == 0 ? 0xFE : 0xFF;
      *e.extra++ = aux;
    }
    if (ka == 15) e.varint(a);
    if (kb == 15) e.varint(b);
    if (kc == 15) e.varint(c);
    e.push_vertex(a, true);
    e.push_vertex(b, kb == 0 || kb == 15);
    e.push_vertex(c, kc == 0 || kc == 15);
    e.push_edge(b, a);
    e.push_edge(c, b);
    e.push_edge(a, c);
  }
  memcpy(e.extra, MESH_INDEX_AUX_TABLE, 16);
  return (u64)(e.extra + 16 - out);
}

bool import_index_decode(const u8* encoded, u64 size, u32 index_count, u16* out) {
  return mesh_index_buffer_decode(encoded, size, index_count, out) != nullptr;
}
