// Cooked submesh decoding: the triangle index code (an edge FIFO and a vertex FIFO with an
// auxiliary table and zigzag varints), the corner table and the traversal the importer walks
// when it encodes, parallelogram prediction of the quantised attributes and dequantisation.
// Every read of the blob's two byte arrays is bounded by their recorded sizes: a stream that
// does not fit decodes to the zero forms below instead of reading past it.
#include <string.h>

#include "engine/rendering/rendering.h"
#include "lib/codec/codec_ans.h"
#include "os/core/os_log.h"

#define RCH "rendering"

namespace {

// The code below counts on zeroed memory: start, visited and the attribute arrays are used without
// being cleared. A request for 0 bytes becomes 1, so empty meshes still make a real allocation.
void* take(Allocator* a, u64 bytes) { return a->alloc(a->ctx, bytes ? bytes : 1, 16, 1); }

// Corners are numbered three to a triangle and these two step round inside one: 3, 4, 5 and back
// to 3.
u32 next_corner(u32 c) { return c % 3 == 2 ? c - 2 : c + 1; }
u32 prev_corner(u32 c) { return c % 3 == 0 ? c + 2 : c - 1; }

// A bounded varint: false when a byte would be read at or past `end`.
bool read_varint(const u8** cursor, const u8* end, u32 last, u32* out) {
  // Reading goes through a copy, so a failed read leaves the caller's cursor where it was.
  const u8* p = *cursor;
  u32 v = 0;
  // Seven bits a byte, lowest group first, and five bytes at most, which is enough for 32 bits; a
  // longer run of continuation bits simply stops there.
  for (u32 i = 0; i < 5; i++) {
    if (p >= end) return false;
    u8 b = *p++;
    v |= (u32)(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  *cursor = p;
  // Zigzag: even values are positive steps and odd ones negative. The bytes 0x85 0x01 give v = 5 +
  // 128 = 133, which is odd, so the step is -(66 + 1) = -67 from last. Unsigned wrap-around makes
  // the addition work for both signs.
  u32 delta = (v >> 1) ^ (0u - (v & 1));
  *out = last + delta;
  return true;
}

}  // namespace

// The same code as read_varint without the end check: the caller must know that a terminating
// byte, or five bytes, can be read at the cursor.
u32 mesh_index_decode_varint(const u8** cursor, u32 last) {
  const u8* p = *cursor;
  u32 v = 0;
  for (u32 i = 0; i < 5; i++) {
    u8 b = *p++;
    v |= (u32)(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  *cursor = p;
  return last + ((v >> 1) ^ (0u - (v & 1)));
}

// Returns the end of what was read, or null when a read would reach the auxiliary table (the
// triangles decoded before stay, the rest are zero).
const u8* mesh_index_buffer_decode(const u8* stream, u64 length, u32 index_count, u16* out) {
  u32 tris = index_count / 3;
  // Layout: one leading byte that is skipped, one code byte per triangle, the extra bytes, then
  // the 16-byte auxiliary table. Four triangles therefore need at least 1 + 4 + 16 = 21 bytes. The
  // check also keeps the codes[t] reads below clear of the table.
  if (length < 1ull + tris + 16) return nullptr;
  const u8* codes = stream + 1;
  const u8* extra = stream + 1 + tris;
  const u8* end = stream + length - 16;  // the auxiliary table starts here
  const u8* aux = end;
  u32 edge_a[16], edge_b[16], vfifo[16];
  // Slots not yet pushed hold all ones, so a code that refers to one writes 0xFFFF as its index.
  for (u32 i = 0; i < 16; i++) edge_a[i] = edge_b[i] = vfifo[i] = 0xFFFFFFFFu;
  u32 epos = 0, vpos = 0, next = 0, last = 0;
  // vat(1) is the vertex pushed last and larger k go further back. The mask makes the unsigned
  // subtraction wrap correctly, as 16 divides 2^32.
  auto vat = [&](u32 k) { return vfifo[(vpos - k) & 15]; };
  auto vpush = [&](u32 v) { vfifo[vpos] = v; vpos = (vpos + 1) & 15; };
  auto epush = [&](u32 a, u32 b) { edge_a[epos] = a; edge_b[epos] = b; epos = (epos + 1) & 15; };
  for (u32 t = 0; t < tris; t++) {
    u32 c = codes[t];
    u32 a, b, c3;
    // The triangle reuses a recent edge: the high nibble counts back from the newest one, the low
    // nibble chooses the third vertex. Code 0x10 takes the second newest edge and a brand new
    // vertex.
    if (c < 0xF0) {
      u32 fe = c >> 4;
      u32 e = (epos - 1 - fe) & 15;
      a = edge_a[e];
      b = edge_b[e];
      u32 fec = c & 15;
      if (fec < 13) {
        if (fec == 0) {
          c3 = next++;
          vpush(c3);
        } else {
          // Low nibbles 1 to 12 reach vat(2) to vat(13); the newest vertex cannot be named here. A
          // vertex taken from the FIFO is not pushed again.
          c3 = vat(1 + fec);
        }
      } else {
        if (fec == 15) {
          if (!read_varint(&extra, end, last, &c3)) return nullptr;
        } else {
          // With last = 40, nibble 13 gives 39 and 14 gives 41. last then moves to the result, so
          // runs of neighbouring indices stay cheap.
          c3 = fec == 13 ? last - 1 : last + 1;
        }
        last = c3;
        vpush(c3);
      }
      out[3 * t] = (u16)a, out[3 * t + 1] = (u16)b, out[3 * t + 2] = (u16)c3;
      // Edges are stored reversed, since a neighbour with the same winding runs along them the
      // other way. The shared edge a-b is not pushed again. The order of the pushes is part of the
      // format, because later codes count back through them.
      epush(c3, b);
      epush(a, c3);
      continue;
    }
    if (c <= 0xFD) {
      // The low nibble is at most 13 here, so it stays inside the table. The table byte's two
      // nibbles describe b and c3, and a is always a new vertex.
      u32 x = aux[c & 15];
      u32 feb = x >> 4, fec = x & 15;
      a = next++;
      // New vertices are numbered in the order a, b, c3, and both FIFO reads come before the
      // pushes, so they see the state left by the previous triangle. With next = 7 and x = 0x03
      // the triangle is 7, 8, vat(3).
      b = feb == 0 ? next++ : vat(feb);
      c3 = fec == 0 ? next++ : vat(fec);
      out[3 * t] = (u16)a, out[3 * t + 1] = (u16)b, out[3 * t + 2] = (u16)c3;
      vpush(a);
      if (feb == 0) vpush(b);
      if (fec == 0) vpush(c3);
    } else {
      // Codes 0xFE and 0xFF carry their own description byte in the extra data. Unlike in the
      // table form, nibble 15 here means an explicit varint index.
      if (extra >= end) return nullptr;
      u32 x = *extra++;
      u32 feb = x >> 4, fec = x & 15;
      // A zero byte restarts the numbering before a is taken, so code 0xFE followed by 0 yields
      // the triangle 0, 1, 2.
      if (x == 0) next = 0;
      a = 0;
      if (c == 0xFE) a = next++;
      b = feb == 0 ? next++ : vat(feb);
      c3 = fec == 0 ? next++ : vat(fec);
      // The varints follow in the order a, b, c3, each relative to the one before through last.
      // They replace the values provisionally taken above.
      if (c == 0xFF) {
        if (!read_varint(&extra, end, last, &last)) return nullptr;
        a = last;
      }
      if (feb == 15) {
        if (!read_varint(&extra, end, last, &last)) return nullptr;
        b = last;
      }
      if (fec == 15) {
        if (!read_varint(&extra, end, last, &last)) return nullptr;
        c3 = last;
      }
      out[3 * t] = (u16)a, out[3 * t + 1] = (u16)b, out[3 * t + 2] = (u16)c3;
      vpush(a);
      if (feb == 0 || feb == 15) vpush(b);
      if (fec == 0 || fec == 15) vpush(c3);
    }
    // The edge a-c3 goes in last, so a following code with high nibble 0 carries on from it.
    epush(b, a);
    epush(c3, b);
    epush(a, c3);
  }
  return extra;
}

// Fills opposite[c] with the corner facing c across the edge that c does not touch, or -1 where no
// neighbour was matched. The table keeps a pointer to indices, which must outlive it. On false,
// both arrays are null.
bool mesh_corner_table_build(MeshCornerTable* table, const u16* indices, u32 index_count, u32 vertex_count,
                             Allocator* allocator) {
  table->indices = indices;
  table->index_count = index_count;
  table->vertex_count = vertex_count;
  table->opposite = nullptr;
  table->last_corner = nullptr;
  for (u32 c = 0; c < index_count; c++)
    if (indices[c] >= vertex_count) return false;
  i32* opposite = (i32*)take(allocator, (u64)index_count * 4);
  i32* last = (i32*)take(allocator, (u64)vertex_count * 4);
  memset(opposite, 0xFF, (u64)index_count * 4);
  memset(last, 0xFF, (u64)vertex_count * 4);
  table->opposite = opposite;
  table->last_corner = last;
  // A counting sort by vertex: after the running sum, the slots of vertex v are start[v] up to
  // start[v + 1], one for each corner at v. Indices 0 1 2 2 1 3 give start = 0, 1, 3, 5, 6.
  u32* start = (u32*)take(allocator, ((u64)vertex_count + 1) * 4);
  for (u32 c = 0; c < index_count; c++) {
    // Later corners overwrite earlier ones, so the highest corner at each vertex remains;
    // mesh_traversal_order begins its walk round a vertex there.
    last[indices[c]] = (i32)c;
    start[indices[c] + 1]++;
  }
  for (u32 v = 0; v < vertex_count; v++) start[v + 1] += start[v];
  u32* cursor = (u32*)take(allocator, (u64)vertex_count * 4);
  memcpy(cursor, start, (u64)vertex_count * 4);
  // Half-edge entries (other vertex, corner); other = all ones marks an empty slot.
  u32* other = (u32*)take(allocator, (u64)index_count * 4);
  u32* corner = (u32*)take(allocator, (u64)index_count * 4);
  memset(other, 0xFF, (u64)index_count * 4);
  const u32 tri_end = index_count - index_count % 3;
  for (u32 t = 0; t < tri_end; t += 3) {
    u32 p = indices[t], q = indices[t + 1], r = indices[t + 2];
    // A triangle with a repeated vertex has no usable edges; its corners keep opposite = -1.
    if (p == q || q == r || p == r) continue;
    // Corner cs[k] faces the edge from[k] to to[k]. The neighbour stored that edge in the reverse
    // direction, so it is looked up in the list of to[k]. For triangles 0 1 2 and 2 1 3, corner 0
    // files edge 1-2 under vertex 1; corner 5 then looks for 2-1, finds it there, and corners 0
    // and 5 become opposites.
    const u32 cs[3] = {t, t + 1, t + 2};
    const u32 from[3] = {q, r, p};
    const u32 to[3] = {r, p, q};
    for (u32 k = 0; k < 3; k++) {
      u32 lo = start[to[k]], hi = start[to[k] + 1];
      u32 found = 0xFFFFFFFFu;
      for (u32 s = lo; s < hi && other[s] != 0xFFFFFFFFu; s++) {
        if (other[s] == from[k]) {
          found = s;
          break;
        }
      }
      if (found != 0xFFFFFFFFu) {
        // A matched entry is taken out of the list, so a third triangle on the same edge cannot
        // pair with it again.
        u32 oc = corner[found];
        opposite[cs[k]] = (i32)oc;
        opposite[oc] = (i32)cs[k];
        // Move the following entries down up to and including the first empty one, then empty
        // the list's last slot (an entry written behind an empty slot is lost here too).
        u32 s = found;
        while (s + 1 < hi) {
          other[s] = other[s + 1];
          corner[s] = corner[s + 1];
          s++;
          if (other[s - 1] == 0xFFFFFFFFu) break;
        }
        other[hi - 1] = 0xFFFFFFFFu;
      } else {
        // The cursor only moves forward, at most once for each corner of the vertex, so it stays
        // within that vertex's slots.
        u32 at = cursor[from[k]]++;
        other[at] = to[k];
        corner[at] = cs[k];
      }
    }
  }
  return true;
}

// Numbers the vertices in the order a depth-first walk over the triangles meets them.
// order_of_vertex gives a vertex's number, corner_of_order the corner it was met at; both need
// vertex_count entries. The steps must match the encoder's exactly, since the residuals are stored
// in this order.
u32 mesh_traversal_order(const MeshCornerTable* table, u32 vertex_count, u32* order_of_vertex, i32* corner_of_order,
                         Allocator* allocator) {
  const u16* idx = table->indices;
  u32 tris = table->index_count / 3;
  u32 corners = tris * 3;
  const i32* opp = table->opposite;
  u8* visited = (u8*)take(allocator, tris);
  // The stack grows by one for a start triangle and by one for each split, and a triangle splits
  // at most once, so this size suffices.
  u32* stack = (u32*)take(allocator, ((u64)tris * 2 + 2) * 4);
  u32 top = 0;
  for (u32 v = 0; v < vertex_count; v++) order_of_vertex[v] = 0xFFFFFFFFu;
  u32 k = 0;
  auto number = [&](u32 v, u32 c) {
    order_of_vertex[v] = k;
    corner_of_order[k] = (i32)c;
    k++;
  };
  auto done = [&](i32 c) { return c < 0 || (u32)c >= corners || visited[(u32)c / 3]; };
  for (u32 t = 0; t < tris; t++) {
    if (visited[t]) continue;
    u32 a = idx[3 * t], b = idx[3 * t + 1], c = idx[3 * t + 2];
    if (a == b || b == c || a == c) {
      visited[t] = 1;
      continue;
    }
    // A start triangle numbers its second and third vertex here; the first is numbered by the loop
    // below, as the vertex of corner e.
    if (order_of_vertex[b] == 0xFFFFFFFFu) number(b, 3 * t + 1);
    if (order_of_vertex[c] == 0xFFFFFFFFu) number(c, 3 * t + 2);
    stack[top++] = 3 * t;
    while (top) {
      u32 e = stack[top - 1];
      // The triangle may have been reached by another branch since it was stacked.
      if (visited[e / 3]) {
        top--;
        continue;
      }
      for (;;) {
        // e is the corner facing the edge just crossed, so its vertex is the only one of this
        // triangle that can still be unnumbered.
        visited[e / 3] = 1;
        u32 v = idx[e];
        if (order_of_vertex[v] == 0xFFFFFFFFu) {
          bool interior = false;
          i32 g0 = table->last_corner[v];
          if (g0 >= 0) {
            i32 g = g0;
            // Steps from triangle to triangle round v. Coming back to g0 means a closed fan, so v
            // is interior; a missing neighbour means v lies on a border. The step limit ends the
            // loop on connectivity that never returns to g0.
            for (u32 steps = 0; steps <= corners; steps++) {
              u32 nc = next_corner((u32)g);
              if (nc >= corners) break;  // a corner of the unfinished last triangle
              i32 o = opp[nc];
              if (o < 0) break;
              g = (i32)next_corner((u32)o);
              if (g == g0) {
                interior = true;
                break;
              }
            }
          }
          number(v, e);
          // No visited test is needed here: the triangle across also contains v, and had it been
          // visited v would already have a number.
          i32 across = opp[next_corner(e)];
          if (interior && across >= 0) {
            e = (u32)across;
            continue;
          }
        }
        i32 left = opp[prev_corner(e)], right = opp[next_corner(e)];
        bool ld = done(left), rd = done(right);
        if (!ld && !rd) {
          // Both sides are open: left takes the current stack slot and right goes above it, so
          // right is walked to its end first.
          stack[top - 1] = (u32)left;
          stack[top++] = (u32)right;
          break;
        }
        if (!rd) {
          e = (u32)right;
          continue;
        }
        if (!ld) {
          e = (u32)left;
          continue;
        }
        top--;
        break;
      }
    }
  }
  // Vertices that no proper triangle uses come last, in ascending order and with corner 0. That
  // brings the count to vertex_count, so each vertex has a residual.
  for (u32 v = 0; v < vertex_count; v++)
    if (order_of_vertex[v] == 0xFFFFFFFFu) number(v, 0);
  return k;
}

// Residuals and results are both in traversal order, components side by side. The result is false
// when some value fell outside the range even after wrapping; it is still masked to the given bits
// and stored.
bool mesh_attr_decode_parallelogram(const i16* residuals, u32 order_count, u32 components, u32 bits,
                                    const MeshCornerTable* table, const u32* order_of_vertex, const i32* corner_of_order,
                                    u32* out_values) {
  const i32 range = 1 << bits;
  const i32 mask = range - 1;
  const u32 corners = table->index_count - table->index_count % 3;
  bool in_range = true;
  // Values wrap round the range once. With 8 bits, 250 + 10 = 260 becomes 4, and 3 - 5 = -2
  // becomes 254.
  auto wrap = [&](i32 x) {
    if (x > mask) x -= range;
    else if (x < 0) x += range;
    if (x < 0 || x > mask) in_range = false;
    return (u32)(x & mask);
  };
  for (u32 j = 0; j < order_count; j++) {
    const i16* res = residuals + (u64)j * components;
    u32* val = out_values + (u64)j * components;
    if (j == 0) {
      for (u32 k = 0; k < components; k++) val[k] = wrap(res[k]);
      continue;
    }
    i32 c = corner_of_order[j];
    i32 o = c >= 0 && (u32)c < corners ? table->opposite[c] : -1;
    bool para = false;
    u32 m = 0, h = 0, g = 0;
    if (o >= 0) {
      // m is the far tip of the triangle across the edge, h and g are the ends of that edge.
      // Prediction may use them only if all three were decoded before j.
      m = order_of_vertex[table->indices[o]];
      h = order_of_vertex[table->indices[next_corner((u32)o)]];
      g = order_of_vertex[table->indices[prev_corner((u32)o)]];
      para = m < j && h < j && g < j;
    }
    if (para) {
      const u32* vm = out_values + (u64)m * components;
      const u32* vh = out_values + (u64)h * components;
      const u32* vg = out_values + (u64)g * components;
      for (u32 k = 0; k < components; k++) {
        // The fourth point of the parallelogram is g + h - m: 100 + 120 - 90 = 130, and a residual
        // of -4 gives 126. Clamping the prediction first keeps it within the range that wrap
        // expects.
        i32 p = (i32)vg[k] + (i32)vh[k] - (i32)vm[k];
        p = p < 0 ? 0 : (p > mask ? mask : p);
        val[k] = wrap(res[k] + p);
      }
    } else {
      // Otherwise the preceding vertex in traversal order is the prediction; j is at least 1 here,
      // so it exists.
      const u32* prev = val - components;
      for (u32 k = 0; k < components; k++) val[k] = wrap(res[k] + (i32)prev[k]);
    }
  }
  return in_range;
}

// Entry i is i / (2^bits - 1), so 8 bits map 0 to 0, 255 to about 1 and 128 to about 0.502. bits
// must be at least 1, or the division is by zero.
const f32* mesh_dequant_table(u32 bits, Allocator* allocator) {
  u32 n = 1u << bits;
  f32* t = (f32*)take(allocator, (u64)n * 4);
  f32 r = 1.0f / (f32)(n - 1);
  for (u32 i = 0; i < n; i++) t[i] = (f32)i * r;
  return t;
}

void mesh_decode_joint_indices16(const u8* block, u64 length, u32 vertex_count, u32 per_vertex, u16* out,
                                 Allocator* allocator) {
  u64 count = (u64)vertex_count * per_vertex;
  memset(out, 0, count * 2);
  if (length < 8) return;
  u32 lo_size, hi_size;
  memcpy(&lo_size, block, 4);
  memcpy(&hi_size, block + 4, 4);
  // The sizes are added in 64 bits, so two large values cannot wrap to a small sum. A refused
  // block leaves the output at zero.
  if ((u64)lo_size + hi_size > length - 8) return;
  i16* lo = (i16*)take(allocator, count * 2);
  i16* hi = (i16*)take(allocator, count * 2);
  ans_decode_i16_scratch(block + 8, lo_size, lo, count, allocator);
  ans_decode_i16_scratch(block + 8 + lo_size, hi_size, hi, count, allocator);
  // Low and high bytes are coded apart: 0x2C and 0x01 join to 0x012C = 300.
  for (u64 i = 0; i < count; i++) out[i] = (u16)(((u16)lo[i] & 0xFF) | ((u16)hi[i] << 8));
}

// The vertex streams of a cooked submesh, in stream-table order.
enum { S_POS, S_NRM, S_TAN, S_UV, S_UV1, S_COL, S_JOINT, S_WEIGHT, S_COUNT };

// What the stages of submesh_blob_decode share: the submesh's counts, flags and boxes, the
// attribute arrays being filled and the vertex streams found in the stream table.
struct SubmeshDecode {
  // Flag bits as tested below: 1 joints and weights, 2 second UV set, 4 joint indices of 16 bits,
  // 8 colours.
  u32 vc, ic, flags;
  // These four point into the local box array of submesh_blob_decode, so this struct must not
  // outlive that call.
  const f32* aabb_min;
  const f32* aabb_max;
  const f32* uv_min;
  const f32* uv_extent;
  const char* name;
  u16* indices;
  v3* pos;
  v3* nrm;
  v4* tan;
  v2* uv;
  v2* uv1;
  v4* col;
  u16* joints;
  v4* weights;
  bool present[S_COUNT];
  const u8* sdata[S_COUNT];
  u32 slen[S_COUNT];
};

// 1. Indices: whole triangles decoded; a stream that ends early leaves the rest zero (reported).
static void decode_submesh_indices(SubmeshDecode* s, const u8* istream, u32 ilen, Allocator* allocator) {
  const u32 ic = s->ic;
  s->indices = (u16*)take(allocator, (u64)ic * 2);
  if (istream && ilen && ic >= 3) {
    if (!mesh_index_buffer_decode(istream, ilen, ic, s->indices)) {
      LOG_ERROR(RCH, "submesh '%': the index stream ends early or is too short (% bytes for % indices); the remaining triangles are empty",
                s->name, ilen, ic);
      // Whole triangles before the fault stay; the partly read one and the rest are zero.
    }
  }
}

// The attribute arrays, all zero until decoded (the optional ones by the flags).
static void decode_submesh_arrays(SubmeshDecode* s, SubMeshDesc* d, Allocator* allocator) {
  const u32 vc = s->vc, flags = s->flags;
  s->pos = (v3*)take(allocator, (u64)vc * 12);
  s->nrm = (v3*)take(allocator, (u64)vc * 12);
  s->tan = (v4*)take(allocator, (u64)vc * 16);
  s->uv = (v2*)take(allocator, (u64)vc * 8);
  s->uv1 = (flags & 2) ? (v2*)take(allocator, (u64)vc * 8) : nullptr;
  s->col = (flags & 8) ? (v4*)take(allocator, (u64)vc * 16) : nullptr;
  s->joints = (flags & 1) ? (u16*)take(allocator, (u64)vc * 8) : nullptr;
  s->weights = (flags & 1) ? (v4*)take(allocator, (u64)vc * 16) : nullptr;
  // The pointers are handed over before anything is decoded, so each early return in
  // submesh_blob_decode still delivers zeroed arrays of full length.
  d->positions = s->pos, d->normals = s->nrm, d->tangents = s->tan, d->uvs = s->uv, d->uvs1 = s->uv1, d->colors = s->col;
  d->joint_indices = s->joints, d->joint_weights = s->weights;
}

// The stream table: n sizes that must fit the stream and cover every present stream (a 16-bit
// joint stream's two sub-streams must fit it too). False when the table is refused.
static bool decode_submesh_stream_table(SubmeshDecode* s, const u8* vstream, u32 vlen) {
  const u32 flags = s->flags;
  const bool present[S_COUNT] = {true, true, true, true, (flags & 2) != 0, (flags & 8) != 0, (flags & 1) != 0, (flags & 1) != 0};
  memcpy(s->present, present, sizeof(present));
  u32 needed = 0;
  for (u32 k = 0; k < S_COUNT; k++) needed += present[k];
  if (vlen < 4) return false;
  u32 n;
  memcpy(&n, vstream, 4);
  // The second test also guarantees that vlen - at below cannot go under zero. More sizes than
  // needed are accepted; the surplus counts towards total only.
  if (n < needed || (u64)n * 4 > vlen - 4) return false;
  const u8* sizes = vstream + 4;
  u64 at = 4 + (u64)n * 4;
  u64 total = 0;
  for (u32 i = 0; i < n; i++) {
    u32 sz;
    memcpy(&sz, sizes + 4 * i, 4);
    total += sz;
  }
  if (total > vlen - at) return false;
  u32 next_size = 0;
  u64 off = at;
  for (u32 k = 0; k < S_COUNT; k++) {
    if (!present[k]) continue;
    u32 sz;
    // Absent streams have no table entry, so next_size advances for present ones alone. With flags
    // = 1 the joint sizes sit at entry 4, right after the four fixed streams.
    memcpy(&sz, sizes + 4 * next_size++, 4);
    s->sdata[k] = vstream + off;
    s->slen[k] = sz;
    off += sz;
  }
  if (present[S_JOINT] && (flags & 4)) {
    // The 16-bit joint stream holds two sub-streams whose sizes must fit it.
    if (s->slen[S_JOINT] < 8) return false;
    u32 lo, hi;
    memcpy(&lo, s->sdata[S_JOINT], 4);
    memcpy(&hi, s->sdata[S_JOINT] + 4, 4);
    if ((u64)lo + hi > s->slen[S_JOINT] - 8) return false;
  }
  return true;
}

// 3. Traversal, then every stream predicted and dequantised through each vertex's order number.
static void decode_submesh_streams(SubmeshDecode* sd, const MeshCornerTable* table, Allocator* allocator) {
  const u32 vc = sd->vc, flags = sd->flags;
  const f32* aabb_min = sd->aabb_min;
  const f32* aabb_max = sd->aabb_max;
  const f32* uv_min = sd->uv_min;
  const f32* uv_extent = sd->uv_extent;
  v3* pos = sd->pos;
  v3* nrm = sd->nrm;
  v4* tan = sd->tan;
  v2* uv = sd->uv;
  v2* uv1 = sd->uv1;
  v4* col = sd->col;
  u16* joints = sd->joints;
  v4* weights = sd->weights;
  u32* order = (u32*)take(allocator, (u64)vc * 4);
  i32* corner_of = (i32*)take(allocator, (u64)vc * 4);
  u32 count = mesh_traversal_order(table, vc, order, corner_of, allocator);
  static const u32 comps[S_COUNT] = {3, 3, 4, 2, 2, 4, 4, 4};
  u32 bits_of[S_COUNT] = {11, 8, 8, 12, 12, 8, (flags & 4) ? 16u : 8u, 8};
  // Sized for four components, the most in comps, so one pair of scratch arrays serves all
  // streams.
  i16* res = (i16*)take(allocator, (u64)vc * 4 * 2);
  u32* val = (u32*)take(allocator, (u64)vc * 4 * 4);
  f32 ext[3];
  for (u32 k = 0; k < 3; k++) {
    f32 e = aabb_max[k] - aabb_min[k];
    ext[k] = e < 1e-7f ? 1e-7f : e;
  }
  f32 uvext[2];
  for (u32 k = 0; k < 2; k++) uvext[k] = uv_extent[k] < 1e-7f ? 1e-7f : uv_extent[k];
  const f32* t8 = nullptr;
  for (u32 s = 0; s < S_COUNT; s++) {
    if (!sd->present[s]) continue;
    if (s == S_JOINT && (flags & 4)) {
      // Joint indices of 16 bits are neither predicted nor reordered: they are stored directly by
      // vertex.
      mesh_decode_joint_indices16(sd->sdata[s], sd->slen[s], vc, 4, joints, allocator);
      continue;
    }
    u32 k = comps[s];
    u32 b = bits_of[s];
    ans_decode_i16_scratch(sd->sdata[s], sd->slen[s], res, (u64)vc * k, allocator);
    // The result can be ignored, since masked values always index inside tq.
    mesh_attr_decode_parallelogram(res, count, k, b, table, order, corner_of, val);
    const f32* tq = (b == 8) ? (t8 ? t8 : (t8 = mesh_dequant_table(8, allocator))) : mesh_dequant_table(b, allocator);
    for (u32 v = 0; v < vc; v++) {
      // Values lie in traversal order, so each output vertex fetches its own through order[v].
      const u32* q = val + (u64)order[v] * k;
      switch (s) {
        case S_POS:
          pos[v].x = tq[q[0]] * ext[0] + aabb_min[0];
          pos[v].y = tq[q[1]] * ext[1] + aabb_min[1];
          pos[v].z = tq[q[2]] * ext[2] + aabb_min[2];
          break;
        case S_NRM:
          nrm[v] = v3{2.0f * tq[q[0]] - 1.0f, 2.0f * tq[q[1]] - 1.0f, 2.0f * tq[q[2]] - 1.0f};
          break;
        case S_TAN:
          tan[v] = v4{2.0f * tq[q[0]] - 1.0f, 2.0f * tq[q[1]] - 1.0f, 2.0f * tq[q[2]] - 1.0f, 2.0f * tq[q[3]] - 1.0f};
          break;
        case S_UV:
          uv[v] = v2{tq[q[0]] * uvext[0] + uv_min[0], tq[q[1]] * uvext[1] + uv_min[1]};
          break;
        // The second UV set has no range of its own and stays within 0 to 1.
        case S_UV1: uv1[v] = v2{tq[q[0]], tq[q[1]]}; break;
        case S_COL: col[v] = v4{tq[q[0]], tq[q[1]], tq[q[2]], tq[q[3]]}; break;
        case S_JOINT:
          // Undoes the division by 255 and rounds, which recovers the integer joint index.
          for (u32 c = 0; c < 4; c++) joints[4 * v + c] = (u16)(u32)(tq[q[c]] * 255.0f + 0.5f);
          break;
        case S_WEIGHT: weights[v] = v4{tq[q[0]], tq[q[1]], tq[q[2]], tq[q[3]]}; break;
      }
    }
  }
}

// Runs the stages in order: indices, empty arrays, stream table, corner table, streams. A failure
// does not show in the return value: the counts stay as recorded and the arrays stay zero.
SubMeshDesc submesh_blob_decode(const SubMeshBlobAsset* blob, Allocator* allocator) {
  SubMeshDesc d = {};
  u32 words[4];
  f32 box[10];
  const u8* streams[2];
  u32 lengths[2];
  SubmeshDecode s = {};
  mesh_blob_read_submesh(blob, words, box, streams, lengths, &s.name);
  s.aabb_min = box;
  s.aabb_max = box + 3;
  s.uv_min = box + 6;
  s.uv_extent = box + 8;
  s.vc = words[2];
  s.ic = words[1];
  s.flags = words[3];
  d.vertex_count = s.vc;
  d.index_count = s.ic;
  d.index_format = words[0];
  memcpy(&d.bounds.min, s.aabb_min, 12);
  memcpy(&d.bounds.max, s.aabb_max, 12);
  decode_submesh_indices(&s, streams[0], lengths[0], allocator);
  d.indices = s.indices;
  decode_submesh_arrays(&s, &d, allocator);

  // Indices at or past the vertex count would make draws read other submeshes' vertices: they
  // are zeroed with the attributes (the corner table refuses them below).
  bool indices_ok = true;
  for (u32 i = 0; i < s.ic; i++) indices_ok &= s.indices[i] < s.vc;
  if (!indices_ok) {
    memset(s.indices, 0, (u64)s.ic * 2);
    return d;
  }
  // Without vertex data the decoded indices are kept, but all positions are zero, so the triangles
  // have no area.
  if (!streams[1] || !lengths[1] || !s.vc) return d;
  if (!decode_submesh_stream_table(&s, streams[1], lengths[1])) return d;

  // 2. The corner table; a refusal zeroes the indices too, so that no draw reads other vertices.
  MeshCornerTable table;
  if (!mesh_corner_table_build(&table, s.indices, s.ic, s.vc, allocator)) {
    memset(s.indices, 0, (u64)s.ic * 2);
    return d;
  }
  decode_submesh_streams(&s, &table, allocator);
  return d;
}
