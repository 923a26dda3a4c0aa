// The growable procedural mesh: streams, appends, bounds, normals, transforms, outline normals.
#include "engine/procgen/pg_internal.h"

#include <math.h>
#include <string.h>

// Keeps a mesh as parallel vertex streams that share one index, plus a triangle index list and a
// list of vertex ranges. A stream that runs out of room moves to a larger block from the mesh's
// arena allocator, so raw pointers into it must be fetched again after growth. Colors, aux values
// and outline normals are optional: once their bit is set, they must hold as many entries as
// positions. Normals, transforms and welding take a first vertex, so a caller can note the count,
// append a shape and process just the new tail.
static void* pg_stream_grow_raw(Allocator* a, void* data, u32* capacity, u32 needed, u64 elem) {
  // Doubling keeps repeated pushes cheap: a capacity of 8 with 20 needed goes to 16, then 32.
  u32 cap = *capacity == 0 ? 8 : *capacity * 2;
  while (cap < needed) cap *= 2;
  void* fresh = a->alloc(a->ctx, (u64)cap * elem, 16, 0);
  // The count is not known here, so the whole old capacity is copied. The old block is not
  // released by this function.
  if (data && *capacity) memcpy(fresh, data, (u64)*capacity * elem);
  *capacity = cap;
  return fresh;
}

template <typename T>
static void pg_stream_reserve(PgStream<T>* s, u32 needed) {
  // Room changes but the count does not, so a caller that writes straight into the new slots must
  // raise the count itself.
  if (needed <= s->capacity) return;
  s->data = (T*)pg_stream_grow_raw(s->allocator, s->data, &s->capacity, needed, sizeof(T));
}

template <typename T>
static void pg_stream_init(PgStream<T>* s, Allocator* a, u32 capacity) {
  s->allocator = a;
  s->count = 0;
  s->capacity = capacity;
  // Zero capacity allocates nothing; the first push then grows the stream from null to 8 slots.
  s->data = capacity ? (T*)a->alloc(a->ctx, (u64)capacity * sizeof(T), 16, 0) : nullptr;
}

template <typename T>
static inline void pg_stream_push(PgStream<T>* s, T v) {
  // v is a copy, so pushing an element of the same stream still works when growth moves the data.
  if (s->count == s->capacity) pg_stream_reserve(s, s->count + 1);
  s->data[s->count++] = v;
}

// needed is the total number of vertices to hold, not the number about to be added.
void pg_reserve_vertices(PgMesh* m, u32 needed) {
  pg_stream_reserve(&m->positions, needed);
  pg_stream_reserve(&m->normals, needed);
  pg_stream_reserve(&m->uvs, needed);
  if (m->bits & PG_MESH_COLORS) pg_stream_reserve(&m->colors, needed);
  if (m->bits & PG_MESH_AUX) pg_stream_reserve(&m->aux, needed);
  if (m->bits & PG_MESH_OUTLINE_NORMALS) pg_stream_reserve(&m->outline_normals, needed);
}

void pg_reserve_indices(PgMesh* m, u32 needed) { pg_stream_reserve(&m->indices, needed); }

void pg_mesh_reserve(PgMesh* m, u32 vertices, u32 indices) {
  pg_reserve_vertices(m, vertices);
  pg_stream_reserve(&m->indices, indices);
}

// Callers pass the mesh's own arena as the conflict: the mesh may grow while their temporary scope
// is open, and closing a scope on that same arena would take the grown streams with it.
Arena* pg_scratch_arena(Arena* conflict) { return tctx_scratch_arena(conflict); }

// The streams store the address of m->allocator, so an initialised mesh must stay where it is; a
// plain struct copy would still allocate through the first one.
void pg_mesh_init(PgMesh* m, Arena* arena, u32 vertex_capacity, u32 index_capacity) {
  memset(m, 0, sizeof(*m));
  m->arena = arena;
  arena_allocator(&m->allocator, arena);
  Allocator* a = &m->allocator;
  u32 vc = vertex_capacity > 8 ? vertex_capacity : 8;
  u32 ic = index_capacity > 8 ? index_capacity : 8;
  pg_stream_init(&m->positions, a, vc);
  pg_stream_init(&m->normals, a, vc);
  pg_stream_init(&m->uvs, a, vc);
  pg_stream_init(&m->indices, a, ic);
  pg_stream_init(&m->parts, a, 16);
  pg_stream_init(&m->colors, a, 0);
  pg_stream_init(&m->aux, a, 0);
  pg_stream_init(&m->outline_normals, a, 0);
}

// Blocks, capacities and enabled bits survive, so refilling up to the old size needs no new
// allocation.
void pg_mesh_clear(PgMesh* m) {
  m->positions.count = m->normals.count = m->uvs.count = 0;
  m->indices.count = m->parts.count = 0;
  m->colors.count = m->aux.count = m->outline_normals.count = 0;
}

void pg_mesh_enable_attributes(PgMesh* m, u32 bits) {
  // Bits that are already on are masked out, so enabling a stream twice keeps its values.
  u32 fresh = bits & ~m->bits & (PG_MESH_COLORS | PG_MESH_AUX | PG_MESH_OUTLINE_NORMALS);
  // Vertices that exist already get neutral values (white, zero, their own normal), which brings a
  // new stream level with positions before the next push.
  u32 n = m->positions.count;
  u32 cap = n > 8 ? n : 8;
  if (fresh & PG_MESH_COLORS) {
    pg_stream_init(&m->colors, &m->allocator, cap);
    for (u32 i = 0; i < n; ++i) m->colors.data[i] = v4{1, 1, 1, 1};
    m->colors.count = n;
  }
  if (fresh & PG_MESH_AUX) {
    pg_stream_init(&m->aux, &m->allocator, cap);
    for (u32 i = 0; i < n; ++i) m->aux.data[i] = 0;
    m->aux.count = n;
  }
  if (fresh & PG_MESH_OUTLINE_NORMALS) {
    pg_stream_init(&m->outline_normals, &m->allocator, cap);
    if (n) memcpy(m->outline_normals.data, m->normals.data, (u64)n * sizeof(v3));
    m->outline_normals.count = n;
  }
  m->bits |= fresh;
}

// Must run once per new vertex, or the optional streams fall out of step with positions.
void pg_mesh_push_attributes(PgMesh* m, v4 color, u32 aux, v3 outline_normal) {
  if (m->bits & PG_MESH_COLORS) pg_stream_push(&m->colors, color);
  if (m->bits & PG_MESH_AUX) pg_stream_push(&m->aux, aux);
  if (m->bits & PG_MESH_OUTLINE_NORMALS) pg_stream_push(&m->outline_normals, outline_normal);
}

u32 pg_mesh_add_vertex(PgMesh* m, v3 position, v3 normal, PgV2 uv) {
  u32 index = m->positions.count;
  pg_stream_push(&m->positions, position);
  pg_stream_push(&m->normals, normal);
  pg_stream_push(&m->uvs, uv);
  if (m->bits) pg_mesh_push_attributes(m, v4{1, 1, 1, 1}, 0, normal);
  return index;
}

// The indices are mesh-wide, not relative to a part, and are stored unchecked.
void pg_mesh_add_triangle(PgMesh* m, u32 a, u32 b, u32 c) {
  pg_stream_reserve(&m->indices, m->indices.count + 3);
  u32* p = m->indices.data + m->indices.count;
  p[0] = a;
  p[1] = b;
  p[2] = c;
  m->indices.count += 3;
}

void pg_mesh_end_part(PgMesh* m, u32 first_vertex) {
  // The part covers the vertices added since first_vertex; an empty range is dropped, so a stored
  // part has at least one vertex.
  if (first_vertex < m->positions.count) pg_stream_push(&m->parts, PgMeshPart{first_vertex, m->positions.count - first_vertex});
}

void pg_mesh_append(PgMesh* into, const PgMesh* from) {
  // Attributes are matched both ways: streams that the source has are enabled here, with defaults
  // for the older vertices, and streams that it lacks are filled with the same defaults in the
  // loop below.
  pg_mesh_enable_attributes(into, from->bits);
  u32 base = into->positions.count;
  u32 n = from->positions.count;
  pg_reserve_vertices(into, base + n);
  for (u32 i = 0; i < n; ++i) {
    into->positions.data[base + i] = from->positions.data[i];
    into->normals.data[base + i] = from->normals.data[i];
    into->uvs.data[base + i] = from->uvs.data[i];
  }
  into->positions.count = into->normals.count = into->uvs.count = base + n;
  if (into->bits) {
    for (u32 i = 0; i < n; ++i) {
      v4 c = (from->bits & PG_MESH_COLORS) ? from->colors.data[i] : v4{1, 1, 1, 1};
      u32 x = (from->bits & PG_MESH_AUX) ? from->aux.data[i] : 0;
      v3 o = (from->bits & PG_MESH_OUTLINE_NORMALS) ? from->outline_normals.data[i] : from->normals.data[i];
      pg_mesh_push_attributes(into, c, x, o);
    }
  }
  u32 ib = into->indices.count;
  pg_stream_reserve(&into->indices, ib + from->indices.count);
  // Indices and part starts move up by the old vertex count: with 100 vertices already present,
  // source index 2 becomes 102.
  for (u32 i = 0; i < from->indices.count; ++i) into->indices.data[ib + i] = from->indices.data[i] + base;
  into->indices.count = ib + from->indices.count;
  for (u32 i = 0; i < from->parts.count; ++i) {
    PgMeshPart p = from->parts.data[i];
    pg_stream_push(&into->parts, PgMeshPart{p.first_vertex + base, p.vertex_count});
  }
}

aabb pg_mesh_bounds(const PgMesh* m) {
  // Starting from the largest floats lets the first point replace both corners; an empty mesh
  // returns this inverted box, with min above max.
  aabb b = {{3.4028235e38f, 3.4028235e38f, 3.4028235e38f}, {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f}};
  for (u32 i = 0; i < m->positions.count; ++i) {
    b.min = v3_min(b.min, m->positions.data[i]);
    b.max = v3_max(b.max, m->positions.data[i]);
  }
  return b;
}

void pg_mesh_compute_normals(PgMesh* m, u32 first) {
  u32 n = m->positions.count;
  v3* pos = m->positions.data;
  v3* nor = m->normals.data;
  for (u32 i = first; i < n; ++i) nor[i] = v3{0, 0, 0};
  const u32* idx = m->indices.data;
  for (u32 t = 0; t + 2 < m->indices.count; t += 3) {
    u32 i0 = idx[t], i1 = idx[t + 1], i2 = idx[t + 2];
    // A triangle that joins old and new vertices still counts towards the new ones, while normals
    // before first stay as they were.
    if (i0 < first && i1 < first && i2 < first) continue;
    // The cross product is left unnormalised: its length is twice the triangle's area, so large
    // faces weigh more in the average.
    v3 fn = v3_cross(v3_sub(pos[i1], pos[i0]), v3_sub(pos[i2], pos[i0]));
    if (i0 >= first) nor[i0] = v3_add(nor[i0], fn);
    if (i1 >= first) nor[i1] = v3_add(nor[i1], fn);
    if (i2 >= first) nor[i2] = v3_add(nor[i2], fn);
  }
  for (u32 i = first; i < n; ++i) {
    f32 len = sqrtf(v3_len_sq(nor[i]));
    // Vertices without a usable triangle, unused or with a sum that cancels out, get an upward
    // normal instead of a division by zero.
    nor[i] = len <= 1e-12f ? v3{0, 1, 0} : v3_scale(nor[i], 1.0f / len);
  }
}

void pg_mat4_identity(f32 out[16]) {
  for (u32 i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The inverse transpose keeps normals perpendicular under uneven scale. Scaling x by 2 gives the
// diagonal 0.5, 1, 1, so (1, 1, 0) turns towards y. A zero determinant yields a zero matrix, and
// the transformed normals then become zero.
void pg_normal_matrix(const f32 m[16], f32 out[9]) {
  // a[r][c] = m[c * 4 + r]; the inverse transpose is cofactor(a) / det(a).
  f32 a00 = m[0], a10 = m[1], a20 = m[2];
  f32 a01 = m[4], a11 = m[5], a21 = m[6];
  f32 a02 = m[8], a12 = m[9], a22 = m[10];
  f32 c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22, c02 = a10 * a21 - a11 * a20;
  f32 c10 = a02 * a21 - a01 * a22, c11 = a00 * a22 - a02 * a20, c12 = a01 * a20 - a00 * a21;
  f32 c20 = a01 * a12 - a02 * a11, c21 = a02 * a10 - a00 * a12, c22 = a00 * a11 - a01 * a10;
  f32 det = a00 * c00 + a01 * c01 + a02 * c02;
  if (det == 0.0f) {
    for (u32 i = 0; i < 9; ++i) out[i] = 0;
    return;
  }
  f32 inv = 1.0f / det;
  out[0] = c00 * inv, out[1] = c01 * inv, out[2] = c02 * inv;
  out[3] = c10 * inv, out[4] = c11 * inv, out[5] = c12 * inv;
  out[6] = c20 * inv, out[7] = c21 * inv, out[8] = c22 * inv;
}

void pg_mesh_transform(PgMesh* m, const f32 t[16], u32 first) {
  f32 nm[9];
  pg_normal_matrix(t, nm);
  for (u32 i = first; i < m->positions.count; ++i) {
    m->positions.data[i] = pg_transform_point(t, m->positions.data[i]);
    m->normals.data[i] = pg_transform_normal(nm, m->normals.data[i]);
  }
  if (m->bits & PG_MESH_OUTLINE_NORMALS)
    for (u32 i = first; i < m->outline_normals.count; ++i)
      m->outline_normals.data[i] = pg_transform_normal(nm, m->outline_normals.data[i]);
}

// Gives vertices that share a position one averaged direction, so an outline pushed along it does
// not split at hard edges. Three cube-corner normals along x, y and z all become about (0.577,
// 0.577, 0.577). The shading normals are only read.
void pg_mesh_weld_outline_normals(PgMesh* m, u32 first, f32 tolerance) {
  pg_mesh_enable_attributes(m, PG_MESH_OUTLINE_NORMALS);
  u32 n = m->positions.count;
  if (first >= n) return;
  // Written as a negation so that NaN falls back to the default together with zero and negative
  // values.
  if (!(tolerance > 0)) tolerance = 1e-4f;
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u32 count = n - first;
  u32* order = (u32*)arena_alloc(scratch, (u64)count * 4, 4, 0);
  u8* grouped = (u8*)arena_alloc(scratch, count, 1, 1);
  u32* members = (u32*)arena_alloc(scratch, (u64)count * 4, 4, 0);
  const v3* pos = m->positions.data;
  // Stable sort by x (bottom-up merges; the order a stable insertion sort gives, in n log n).
  u32* other = members;  // the members list is free until the grouping
  for (u32 i = 0; i < count; ++i) order[i] = first + i;
  u32* src = order;
  u32* dst = other;
  for (u32 width = 1; width < count; width *= 2) {
    for (u32 lo = 0; lo < count; lo += 2 * width) {
      // Both ends are clamped because the last run may be short or have no partner; it is then
      // copied across unchanged.
      u32 mid = lo + width < count ? lo + width : count;
      u32 hi = lo + 2 * width < count ? lo + 2 * width : count;
      u32 a = lo, b = mid, o = lo;
      while (a < mid && b < hi) dst[o++] = pos[src[b]].x < pos[src[a]].x ? src[b++] : src[a++];
      while (a < mid) dst[o++] = src[a++];
      while (b < hi) dst[o++] = src[b++];
    }
    u32* t = src;
    src = dst;
    dst = t;
  }
  // After an odd number of passes the result lies in the members buffer and must be copied back
  // before grouping overwrites it. Five vertices take widths 1, 2 and 4, so three passes.
  if (src != order) memcpy(order, src, (u64)count * 4);
  f32 tol2 = tolerance * tolerance;
  // Distance is measured from the anchor, not from neighbour to neighbour: with tolerance 1 and x
  // at 0, 0.8 and 1.6, the first two form a group and the third starts its own.
  for (u32 s = 0; s < count; ++s) {
    if (grouped[s]) continue;
    v3 anchor = pos[order[s]];
    v3 sum = {0, 0, 0};
    u32 mc = 0;
    for (u32 k = s; k < count; ++k) {
      v3 p = pos[order[k]];
      // The x sort makes this exit valid: later entries are at least as far away in x alone.
      if (p.x - anchor.x > tolerance) break;
      if (grouped[k]) continue;
      if (v3_len_sq(v3_sub(p, anchor)) <= tol2) {
        grouped[k] = 1;
        members[mc++] = order[k];
        sum = v3_add(sum, m->normals.data[order[k]]);
      }
    }
    // Opposed normals can cancel, as on the two sides of a thin sheet; the members then keep their
    // own normals.
    f32 len = sqrtf(v3_len_sq(sum));
    for (u32 k = 0; k < mc; ++k)
      m->outline_normals.data[members[k]] = len > 1e-12f ? v3_scale(sum, 1.0f / len) : m->normals.data[members[k]];
  }
  temp_scope_end(&scope);
}
