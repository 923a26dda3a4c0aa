// The gizmo system's wire forms of the primitive models and its two made meshes.
#include "engine/gizmos/gizmos_meshes.h"

#include "engine/rendering/renderer_geometry.h"
#include "lib/base/base_arena.h"

#include <math.h>
#include <string.h>

namespace {

constexpr f32 kPi = 3.1415927f;
constexpr u32 kCircle = 32;

const u32 kWireVertices[5] = {8, 96, 66, 64, 33};
const u32 kWireIndices[5] = {24, 192, 128, 136, 72};

struct WireBuilder {
  f32 (*positions)[3];
  u16* indices;
  u32 vertices, index_count;
};

u32 add_vertex(WireBuilder* b, f32 x, f32 y, f32 z) {
  b->positions[b->vertices][0] = x, b->positions[b->vertices][1] = y, b->positions[b->vertices][2] = z;
  return b->vertices++;
}

void add_line(WireBuilder* b, u32 i, u32 j) {
  b->indices[b->index_count++] = (u16)i;
  b->indices[b->index_count++] = (u16)j;
}

// A closed circle of radius 0.5 around (cx, cy, cz): point k at angle t is origin + 0.5 (cos t u + sin t v)
// for the axes u, v given by index (0 x, 1 y, 2 z). Returns its first vertex.
u32 add_circle(WireBuilder* b, u32 u, u32 v, f32 cx, f32 cy, f32 cz) {
  const u32 first = b->vertices;
  for (u32 k = 0; k < kCircle; ++k) {
    const f32 t = (f32)k * 2.0f / (f32)kCircle * kPi;
    f32 p[3] = {cx, cy, cz};
    p[u] += 0.5f * cosf(t);
    p[v] += 0.5f * sinf(t);
    add_vertex(b, p[0], p[1], p[2]);
  }
  for (u32 k = 0; k < kCircle; ++k) add_line(b, first + k, first + (k + 1) % kCircle);
  return first;
}

// An upper half circle of radius 0.5 from +u over +y to -u (16 segments).
void add_arc(WireBuilder* b, u32 u) {
  const u32 first = b->vertices;
  for (u32 k = 0; k <= 16; ++k) {
    const f32 t = (f32)k / 16.0f * kPi;
    f32 p[3] = {0, 0.5f * sinf(t), 0};
    p[u] = 0.5f * cosf(t);
    add_vertex(b, p[0], p[1], p[2]);
  }
  for (u32 k = 0; k < 16; ++k) add_line(b, first + k, first + k + 1);
}

void bounds_of(const f32 (*positions)[3], u32 count, f32 lo[3], f32 hi[3]) {
  for (u32 k = 0; k < 3; ++k) lo[k] = count ? positions[0][k] : 0, hi[k] = lo[k];
  for (u32 i = 1; i < count; ++i)
    for (u32 k = 0; k < 3; ++k) lo[k] = fminf(lo[k], positions[i][k]), hi[k] = fmaxf(hi[k], positions[i][k]);
}

}  // namespace

u32 gizmos_wire_vertex_count(u32 kind) { return kind < 5 ? kWireVertices[kind] : 0; }
u32 gizmos_wire_index_count(u32 kind) { return kind < 5 ? kWireIndices[kind] : 0; }

u32 gizmos_wire_form(u32 kind, f32 (*positions)[3], u16* indices, f32 bounds_min[3], f32 bounds_max[3]) {
  WireBuilder b = {positions, indices, 0, 0};
  switch (kind) {
    case GIZMO_KIND_CUBE:
      // Corner c has x, y, z = bits 0, 1, 2 of c; an edge joins corners differing in one bit.
      for (u32 c = 0; c < 8; ++c) add_vertex(&b, (c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 0.5f : -0.5f);
      for (u32 c = 0; c < 8; ++c)
        for (u32 bit = 1; bit < 8; bit <<= 1)
          if (!(c & bit)) add_line(&b, c, c | bit);
      break;
    case GIZMO_KIND_SPHERE:  // the three great circles
      add_circle(&b, 0, 1, 0, 0, 0);
      add_circle(&b, 1, 2, 0, 0, 0);
      add_circle(&b, 2, 0, 0, 0, 0);
      break;
    case GIZMO_KIND_HEMISPHERE:  // the base circle and two arcs over the top
      add_circle(&b, 2, 0, 0, 0, 0);
      add_arc(&b, 0);
      add_arc(&b, 2);
      break;
    case GIZMO_KIND_CYLINDER: {  // the two end circles and four lines along the side
      const u32 bottom = add_circle(&b, 2, 0, 0, -0.5f, 0), top = add_circle(&b, 2, 0, 0, 0.5f, 0);
      for (u32 k = 0; k < kCircle; k += kCircle / 4) add_line(&b, bottom + k, top + k);
      break;
    }
    case GIZMO_KIND_CONE: {  // the base circle and four lines to the apex
      const u32 base = add_circle(&b, 2, 0, 0, -0.5f, 0);
      const u32 apex = add_vertex(&b, 0, 0.5f, 0);
      for (u32 k = 0; k < kCircle; k += kCircle / 4) add_line(&b, base + k, apex);
      break;
    }
    default:
      break;
  }
  bounds_of(positions, b.vertices, bounds_min, bounds_max);
  return b.vertices;
}

void gizmos_quarter_ring(GizmoMadeMesh* out) {
  out->vertex_count = GIZMO_QUARTER_RING_VERTICES;
  out->index_count = GIZMO_QUARTER_RING_INDICES;
  for (u32 i = 0; i <= 48; ++i) {
    const f32 t = (f32)i * kPi / 96.0f, c = cosf(t), s = sinf(t);
    const f32 radius[2] = {0.46f, 0.5f};
    for (u32 k = 0; k < 2; ++k) {
      f32* p = out->positions[2 * i + k];
      p[0] = radius[k] * c, p[1] = radius[k] * s, p[2] = 0;
      f32* n = out->normals[2 * i + k];
      n[0] = 0, n[1] = 0, n[2] = 1;
    }
  }
  // Inner to outer, then along the turn: counter-clockwise seen from +z.
  u32 at = 0;
  for (u32 i = 0; i < 48; ++i) {
    const u16 in0 = (u16)(2 * i), out0 = (u16)(2 * i + 1), in1 = (u16)(2 * i + 2), out1 = (u16)(2 * i + 3);
    const u16 tri[6] = {in0, out0, out1, in0, out1, in1};
    for (u16 v : tri) out->indices[at++] = v;
  }
  const f32 lo[3] = {0, 0, -0.0001f}, hi[3] = {0.5f, 0.5f, 0.0001f};
  for (u32 k = 0; k < 3; ++k) out->bounds_min[k] = lo[k], out->bounds_max[k] = hi[k];
}

void gizmos_sphere_octant(GizmoMadeMesh* out) {
  out->vertex_count = GIZMO_OCTANT_VERTICES;
  out->index_count = GIZMO_OCTANT_INDICES;
  u32 row_start[18];
  u32 v = 0;
  for (u32 i = 0; i <= 16; ++i) {
    row_start[i] = v;
    for (u32 a = 0; a + i <= 16; ++a, ++v) {
      const f32 d[3] = {(f32)i, (f32)a, (f32)(16 - i - a)};
      const f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (u32 k = 0; k < 3; ++k) out->normals[v][k] = d[k] / len, out->positions[v][k] = 0.45f * d[k] / len;
    }
  }
  row_start[17] = v;
  // Between row i (n vertices) and row i + 1 (n - 1): n - 1 triangles pointing one way and n - 2
  // the other, wound outward (counter-clockwise seen from outside the sphere).
  u32 at = 0;
  for (u32 i = 0; i < 16; ++i) {
    const u32 n = 17 - i, r0 = row_start[i], r1 = row_start[i + 1];
    for (u32 a = 0; a + 1 < n; ++a) {
      out->indices[at++] = (u16)(r0 + a), out->indices[at++] = (u16)(r1 + a), out->indices[at++] = (u16)(r0 + a + 1);
      if (a + 2 < n) {
        out->indices[at++] = (u16)(r0 + a + 1), out->indices[at++] = (u16)(r1 + a), out->indices[at++] = (u16)(r1 + a + 1);
      }
    }
  }
  for (u32 k = 0; k < 3; ++k) out->bounds_min[k] = 0, out->bounds_max[k] = 0.45f;
}

// ---- the mesh table ------------------------------------------------------------------------------

namespace {

struct TableBuilder {
  GizmoMeshTable* table;
  u32 vertex_capacity, index_capacity;
};

void bounds_of(const v3* p, u32 n, f32 lo[3], f32 hi[3]) {
  for (u32 k = 0; k < 3; ++k) lo[k] = hi[k] = n ? (&p[0].x)[k] : 0.0f;
  for (u32 i = 1; i < n; ++i)
    for (u32 k = 0; k < 3; ++k) {
      const f32 c = (&p[i].x)[k];
      lo[k] = c < lo[k] ? c : lo[k], hi[k] = c > hi[k] ? c : hi[k];
    }
}

// Packs positions and normals over their bounds into the table's words; returns the base vertex.
u32 append_vertices(GizmoMeshTable* t, const v3* positions, const v3* normals, u32 n, f32 lo[3], f32 hi[3]) {
  bounds_of(positions, n, lo, hi);
  MeshPackVerticesDesc d = {};
  d.vertex_count = n;
  d.positions = positions;
  d.normals = normals;
  for (u32 k = 0; k < 3; ++k) {
    d.pos_min[k] = lo[k];
    const f32 e = hi[k] - lo[k];
    d.pos_extent[k] = e > 1e-6f ? e : 1e-6f;
    hi[k] = lo[k] + d.pos_extent[k];
  }
  d.uv_extent[0] = d.uv_extent[1] = 1.0f;
  const u32 base = t->vertex_count;
  mesh_pack_vertex_words(t->words + (u64)base * GIZMO_VERTEX_WORDS, &d);
  t->vertex_count += n;
  return base;
}

}  // namespace

bool gizmos_mesh_table_build(const SubMeshDesc solids[GIZMO_KIND_CONE + 1], Arena* arena, GizmoMeshTable* out) {
  memset(out, 0, sizeof(*out));
  u32 vertices = GIZMO_QUARTER_RING_VERTICES + GIZMO_OCTANT_VERTICES;
  u32 indices = GIZMO_QUARTER_RING_INDICES + GIZMO_OCTANT_INDICES;
  for (u32 k = 0; k <= GIZMO_KIND_CONE; ++k) {
    const SubMeshDesc* m = &solids[k];
    if (!m->vertex_count || m->index_count < 3 || !m->positions || !m->indices) return false;
    vertices += m->vertex_count + kWireVertices[k];
    indices += m->index_count + kWireIndices[k];
  }
  if (vertices > 65536) return false;
  out->words = (u32*)arena_alloc(arena, (u64)vertices * GIZMO_VERTEX_WORDS * 4, 16, 0);
  out->indices = (u16*)arena_alloc(arena, (u64)(indices + 2) * 2, 16, 1);
  v3* normals = (v3*)arena_alloc(arena, (u64)vertices * sizeof(v3), 16, 0);
  v3* positions = (v3*)arena_alloc(arena, (u64)vertices * sizeof(v3), 16, 0);
  if (!out->words || !out->indices || !normals || !positions) return false;
  // The primitives' solid meshes, indices made absolute.
  for (u32 k = 0; k <= GIZMO_KIND_CONE; ++k) {
    const SubMeshDesc* m = &solids[k];
    GizmoKindEntry* e = &out->kinds[k];
    const v3* n = m->normals;
    if (!n) {
      for (u32 i = 0; i < m->vertex_count; ++i) normals[i] = v3{0, 1, 0};
      n = normals;
    }
    e->solid_base = append_vertices(out, m->positions, n, m->vertex_count, e->solid_min, e->solid_max);
    e->solid_first = out->index_count;
    e->solid_count = m->index_count / 3 * 3;
    for (u32 i = 0; i < e->solid_count; ++i) {
      const u32 v = m->index_format == GPU_INDEX_FORMAT_U32 ? ((const u32*)m->indices)[i] : ((const u16*)m->indices)[i];
      out->indices[out->index_count++] = (u16)(e->solid_base + (v < m->vertex_count ? v : 0));
    }
  }
  // The wire forms: positions packed like the solids', edges as pairs of the form's own indices.
  for (u32 k = 0; k <= GIZMO_KIND_CONE; ++k) {
    GizmoKindEntry* e = &out->kinds[k];
    f32 lo[3], hi[3];
    u16* pairs = out->indices + out->index_count;
    const u32 n = gizmos_wire_form(k, (f32(*)[3])positions, pairs, lo, hi);
    for (u32 i = 0; i < n; ++i) normals[i] = v3{0, 1, 0};
    e->wire_base = append_vertices(out, positions, normals, n, e->wire_min, e->wire_max);
    e->wire_first = out->index_count;
    e->wire_count = kWireIndices[k];
    e->wire_pairs = pairs;
    out->index_count += e->wire_count;
  }
  // The two made meshes, their own wire forms.
  for (u32 k = GIZMO_KIND_QUARTER_RING; k < GIZMO_KIND_COUNT; ++k) {
    GizmoMadeMesh made;
    made.positions = (f32(*)[3])positions;
    made.normals = (f32(*)[3])normals;
    made.indices = out->indices + out->index_count;
    if (k == GIZMO_KIND_QUARTER_RING) gizmos_quarter_ring(&made);
    else gizmos_sphere_octant(&made);
    GizmoKindEntry* e = &out->kinds[k];
    e->solid_base = e->wire_base = append_vertices(out, positions, normals, made.vertex_count, e->solid_min, e->solid_max);
    e->solid_first = e->wire_first = out->index_count;
    e->solid_count = made.index_count;
    for (u32 i = 0; i < made.index_count; ++i) made.indices[i] = (u16)(made.indices[i] + e->solid_base);
    memcpy(e->wire_min, e->solid_min, 12);
    memcpy(e->wire_max, e->solid_max, 12);
    out->index_count += made.index_count;
  }
  return true;
}
