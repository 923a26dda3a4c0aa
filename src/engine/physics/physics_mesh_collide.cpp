// Mesh collide: one convex shape against the triangles of a cooked mesh or a terrain, through the
// pair's triangle cache, with inner-edge suppression, merging by normal and point reduction.
#include "engine/physics/physics_mesh_contact.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

namespace {

struct M3 {
  v3 c[3];  // columns
};

M3 m3_from_quat(quat q) {
  return M3{{quat_rotate(q, v3{1, 0, 0}), quat_rotate(q, v3{0, 1, 0}), quat_rotate(q, v3{0, 0, 1})}};
}
v3 m3_mul(const M3& m, v3 v) { return v3_add(v3_add(v3_scale(m.c[0], v.x), v3_scale(m.c[1], v.y)), v3_scale(m.c[2], v.z)); }
v3 m3_tmul(const M3& m, v3 v) { return v3{v3_dot(m.c[0], v), v3_dot(m.c[1], v), v3_dot(m.c[2], v)}; }

struct Convex {
  u32 kind;
  M3 r;         // work frame axes in the mesh frame (identity for sphere and capsule)
  v3 origin;    // work frame origin in the mesh frame
  f32 scale;
  aabb bounds;  // mesh frame
  v3 center;    // sphere
  f32 radius;
  v3 a, b;      // capsule
  HullView view;
  HullBoxData box;
};

v3 to_work(const Convex& c, v3 p) {
  if (c.kind == ColliderType_Sphere || c.kind == ColliderType_Capsule) return v3_sub(p, c.origin);
  return v3_scale(m3_tmul(c.r, v3_sub(p, c.origin)), 1.0f / c.scale);
}
v3 from_work(const Convex& c, v3 p) {
  if (c.kind == ColliderType_Sphere || c.kind == ColliderType_Capsule) return v3_add(p, c.origin);
  return v3_add(m3_mul(c.r, v3_scale(p, c.scale)), c.origin);
}
v3 normal_from_work(const Convex& c, v3 n) {
  if (c.kind == ColliderType_Sphere || c.kind == ColliderType_Capsule) return n;
  return m3_mul(c.r, n);
}

bool convex_prepare(Convex* c, const Collider* shape, quat rel_q, v3 rel_p) {
  memset(c, 0, sizeof(*c));
  c->kind = shape->type;
  c->scale = 1.0f;
  c->origin = rel_p;
  c->r = m3_from_quat(quat_identity());
  switch (shape->type) {
    case ColliderType_Sphere: {
      c->center = quat_rotate(rel_q, shape->sphere.center);
      c->radius = shape->sphere.radius;
      v3 w = v3_add(c->center, rel_p);
      c->bounds = aabb_grow(aabb{w, w}, c->radius);
      return true;
    }
    case ColliderType_Capsule: {
      c->a = quat_rotate(rel_q, shape->capsule.point_a);
      c->b = quat_rotate(rel_q, shape->capsule.point_b);
      c->radius = shape->capsule.radius;
      c->bounds = aabb_grow(aabb{v3_add(v3_min(c->a, c->b), rel_p), v3_add(v3_max(c->a, c->b), rel_p)}, c->radius);
      return true;
    }
    case ColliderType_Box:
    case ColliderType_Hull: {
      if (shape->type == ColliderType_Box) {
        v3 h = v3_max(shape->box.half_size, v3{HULL_BOX_MIN_HALF_EXTENT, HULL_BOX_MIN_HALF_EXTENT, HULL_BOX_MIN_HALF_EXTENT});
        phys_box_hull_fill(&c->view, &c->box, shape->box.center, h);
      } else {
        if (!shape->hull.hull || !(shape->hull.scale > 0.0f)) return false;
        hull_view_init(&c->view, shape->hull.hull);
        c->scale = shape->hull.scale;
      }
      c->r = m3_from_quat(rel_q);
      v3 lc = v3_scale(v3_scale(v3_add(c->view.bounds.min, c->view.bounds.max), 0.5f), c->scale);
      v3 lh = v3_scale(v3_scale(v3_sub(c->view.bounds.max, c->view.bounds.min), 0.5f), c->scale);
      v3 mc = v3_add(m3_mul(c->r, lc), rel_p);
      v3 mh = v3_add(v3_add(v3_scale(v3_abs(c->r.c[0]), lh.x), v3_scale(v3_abs(c->r.c[1]), lh.y)),
                     v3_scale(v3_abs(c->r.c[2]), lh.z));
      c->bounds = aabb{v3_sub(mc, mh), v3_add(mc, mh)};
      return true;
    }
    default: return false;
  }
}

void mesh_triangle(const PhysicsMeshBlob* mesh, u32 id, v3 p[3]) {
  const f32* v = phys_mesh_leaves(mesh)[id >> 3].v;
  u32 lane = id & 7u;
  for (u32 c = 0; c < 3; ++c) p[c] = v3{v[(c * 3) * 8 + lane], v[(c * 3 + 1) * 8 + lane], v[(c * 3 + 2) * 8 + lane]};
}

// Refreshes the record's query box and triangle cache when the bounds left the box; the states of
// triangles that stay are kept.
void cache_update(PhysMeshRecord* r, const PhysicsMeshBlob* mesh, const TerrainCollider* terrain, aabb bounds,
                  Arena* scratch) {
  if (bounds.min.x >= r->query_lower.x && bounds.min.y >= r->query_lower.y && bounds.min.z >= r->query_lower.z &&
      bounds.max.x <= r->query_upper.x && bounds.max.y <= r->query_upper.y && bounds.max.z <= r->query_upper.z)
    return;
  aabb q = aabb_grow(bounds, PHYS_MESH_QUERY_MARGIN);
  r->query_lower = q.min;
  r->query_upper = q.max;
  u32* ids = (u32*)arena_alloc(scratch, sizeof(u32) * PHYS_MESH_TRIANGLE_CAP, 16, 0);
  u32 n = mesh ? phys_mesh_triangles_touching_box(mesh, q, ids, PHYS_MESH_TRIANGLE_CAP)
               : phys_terrain_triangles_in_box(terrain, q, ids, nullptr, PHYS_MESH_TRIANGLE_CAP);
  // Ascending ids, so that one forward cursor carries the states of triangles that stay.
  for (u32 i = 1; i < n; ++i) {
    u32 v = ids[i], j = i;
    while (j > 0 && ids[j - 1] > v) {
      ids[j] = ids[j - 1];
      --j;
    }
    ids[j] = v;
  }
  PhysMeshCacheEntry* old = (PhysMeshCacheEntry*)arena_alloc(scratch, sizeof(PhysMeshCacheEntry) * (r->triangle_count + 1), 16, 0);
  PhysMeshCacheEntry* cache = (PhysMeshCacheEntry*)r->triangle_cache;
  u32 old_count = r->triangle_count;
  if (old_count) memcpy(old, cache, sizeof(PhysMeshCacheEntry) * old_count);
  u32 cursor = 0;
  for (u32 i = 0; i < n; ++i) {
    PhysMeshCacheEntry* e = &cache[i];
    memset(e, 0, sizeof(*e));
    e->id = ids[i];
    while (cursor < old_count && old[cursor].id < ids[i]) ++cursor;
    if (cursor < old_count && old[cursor].id == ids[i]) memcpy(e->state, old[cursor].state, sizeof(e->state));
  }
  r->triangle_count = n;
}

// The claimed-feature sets: up to 64 edge keys and 64 vertex ids, each found through an open
// hash of 128 slots (a slot holds the key's index + 1, 0 when empty; never more than half full).
struct Claims {
  u64 edges[PHYS_MESH_CLAIM_CAP];
  u32 vertices[PHYS_MESH_CLAIM_CAP];
  u32 edge_count, vertex_count;
  u8 edge_slots[2 * PHYS_MESH_CLAIM_CAP];
  u8 vertex_slots[2 * PHYS_MESH_CLAIM_CAP];
};
static_assert(2 * PHYS_MESH_CLAIM_CAP == 128, "claim slots are found by 7 hash bits");

u64 edge_key(u32 a, u32 b) { return a < b ? ((u64)a << 32) | b : ((u64)b << 32) | a; }
u32 claim_slot(u64 k) { return (u32)((k * 0x9E3779B97F4A7C15ull) >> 57); }

// The probe slot holding k, or the empty slot where it would go.
u32 edge_probe(const Claims* c, u64 k) {
  u32 s = claim_slot(k);
  while (c->edge_slots[s] && c->edges[c->edge_slots[s] - 1] != k) s = (s + 1) & 127u;
  return s;
}
u32 vertex_probe(const Claims* c, u32 v) {
  u32 s = claim_slot(v);
  while (c->vertex_slots[s] && c->vertices[c->vertex_slots[s] - 1] != v) s = (s + 1) & 127u;
  return s;
}
bool edge_claimed(const Claims* c, u64 k) { return c->edge_slots[edge_probe(c, k)] != 0; }
// Enters a key; true when it was new. Once a set is full, further keys are not stored.
bool claim_edge(Claims* c, u64 k) {
  u32 s = edge_probe(c, k);
  if (c->edge_slots[s]) return false;
  if (c->edge_count < PHYS_MESH_CLAIM_CAP) {
    c->edges[c->edge_count++] = k;
    c->edge_slots[s] = (u8)c->edge_count;
  }
  return true;
}
bool claim_vertex(Claims* c, u32 v) {
  u32 s = vertex_probe(c, v);
  if (c->vertex_slots[s]) return false;
  if (c->vertex_count < PHYS_MESH_CLAIM_CAP) {
    c->vertices[c->vertex_count++] = v;
    c->vertex_slots[s] = (u8)c->vertex_count;
  }
  return true;
}

void claim_features(Claims* c, const PhysTriContact* t) {
  for (u32 i = 0; i < 3; ++i) claim_edge(c, edge_key(t->vertex_ids[i], t->vertex_ids[(i + 1) % 3]));
  for (u32 i = 0; i < 3; ++i) claim_vertex(c, t->vertex_ids[i]);
}

f32 least_sep(const PhysTriContact* t) {
  f32 m = 3.4028235e38f;
  for (u32 i = 0; i < t->count; ++i) m = t->points[i].separation < m ? t->points[i].separation : m;
  return m;
}

}  // namespace

u32 phys_reduce_points_2d(const f32* x, const f32* y, const f32* sep, u32 n, u32 keep[4]) {
  const f32 eps = 1.5625e-6f, tie = 0.005f;
  if (n < 2) {
    for (u32 i = 0; i < n; ++i) keep[i] = i;
    return n;
  }
  // The farthest pair.
  f32 best = -1.0f, best_sum = 0.0f;
  u32 bi = 0, bj = 1;
  for (u32 i = 0; i < n; ++i) {
    for (u32 j = i + 1; j < n; ++j) {
      f32 dx = x[j] - x[i], dy = y[j] - y[i];
      f32 d = dx * dx + dy * dy, s = sep[i] + sep[j];
      bool take = d > best + eps || (fabsf(d - best) <= eps && s < best_sum - tie);
      if (best < 0.0f || take) {
        best = d;
        best_sum = s;
        bi = i;
        bj = j;
      }
    }
  }
  if (best < eps) {
    u32 low = 0;
    for (u32 i = 1; i < n; ++i)
      if (sep[i] < sep[low]) low = i;
    keep[0] = low;
    return 1;
  }
  keep[0] = bi;
  keep[1] = bj;
  if (n == 2) return 2;
  // Third: farthest from the pair's line.
  f32 ex = x[bj] - x[bi], ey = y[bj] - y[bi];
  f32 b3 = -1.0f, s3 = 0.0f;
  i32 k3 = -1;
  for (u32 i = 0; i < n; ++i) {
    if (i == bi || i == bj) continue;
    f32 cr = fabsf(ex * (y[i] - y[bi]) - ey * (x[i] - x[bi]));
    bool take = k3 < 0 || cr > b3 + eps || (fabsf(cr - b3) <= eps && sep[i] < s3 - tie);
    if (take) {
      b3 = cr;
      s3 = sep[i];
      k3 = (i32)i;
    }
  }
  if (k3 < 0 || !(b3 > eps)) return 2;
  keep[2] = (u32)k3;
  if (n == 3) return 3;
  // Fourth: farthest outside the triangle.
  u32 t[3] = {bi, bj, (u32)k3};
  f32 orient = (x[t[1]] - x[t[0]]) * (y[t[2]] - y[t[0]]) - (y[t[1]] - y[t[0]]) * (x[t[2]] - x[t[0]]);
  if (orient < 0.0f) {
    u32 tmp = t[1];
    t[1] = t[2];
    t[2] = tmp;
  }
  f32 b4 = -3.4028235e38f, s4 = 0.0f;
  i32 k4 = -1;
  for (u32 i = 0; i < n; ++i) {
    if (i == t[0] || i == t[1] || i == t[2]) continue;
    f32 out = -3.4028235e38f;
    for (u32 e = 0; e < 3; ++e) {
      u32 a = t[e], b = t[(e + 1) % 3];
      f32 d = -((x[b] - x[a]) * (y[i] - y[a]) - (y[b] - y[a]) * (x[i] - x[a]));
      out = d > out ? d : out;
    }
    bool take = k4 < 0 || out > b4 + eps || (fabsf(out - b4) <= eps && sep[i] < s4 - tie);
    if (take) {
      b4 = out;
      s4 = sep[i];
      k4 = (i32)i;
    }
  }
  if (k4 < 0 || !(b4 > eps)) return 3;
  keep[3] = (u32)k4;
  return 4;
}

u32 phys_mesh_reduce_points(PhysTriPoint* p, u32 n, v3 nrm, Arena* scratch) {
  if (n <= 1) return n;
  v3 t1 = fabsf(nrm.x) > 0.5f ? v3{nrm.y, -nrm.x, 0} : v3{0, nrm.z, -nrm.y};
  t1 = v3_scale(t1, 1.0f / sqrtf(v3_len_sq(t1)));
  v3 t2 = v3_cross(nrm, t1);
  TempScope scope;
  temp_scope_begin(&scope, scratch ? scratch : tctx_scratch_arena(nullptr));
  f32* x = (f32*)arena_alloc(scope.arena, sizeof(f32) * n * 3, 16, 0);
  f32* y = x + n;
  f32* s = y + n;
  for (u32 i = 0; i < n; ++i) {
    v3 d = v3_sub(p[i].position, p[0].position);
    x[i] = v3_dot(d, t1);
    y[i] = v3_dot(d, t2);
    s[i] = p[i].separation;
  }
  u32 keep[4];
  u32 k = phys_reduce_points_2d(x, y, s, n, keep);
  PhysTriPoint chosen[4];
  for (u32 i = 0; i < k; ++i) chosen[i] = p[keep[i]];
  for (u32 i = 0; i < k; ++i) p[i] = chosen[i];
  temp_scope_end(&scope);
  return k;
}

namespace {

// One collide's working state: the shape in the mesh frame, the pair's cached triangles, the
// per-triangle contacts and their point pool, and the accepted and waiting contacts.
struct MeshCollide {
  const PhysicsMeshBlob* mesh;
  const TerrainCollider* terrain;
  Convex* cv;
  PhysMeshCacheEntry* cache;
  u32 n;  // cached triangles
  PhysTriContact* contacts;
  u32* accepted;
  u32* deferred;
  PhysTriPoint* pool;
  u32 pool_size;
  Claims* claims;
  PhysHullTables* tables;
  PhysTriPolyVertex* poly_a;
  PhysTriPolyVertex* poly_b;
  u32 fast;
  f32 spec;
  f32 tol, margin, confirm, reach;
  aabb reach_box;
  u32 used, made, accepted_count, deferred_count;
};

// The triangle cache brought up to date for the shape's bounds and the working buffers sized
// for its triangles.
void mesh_collide_setup(MeshCollide* mc, PhysMeshRecord* r, Arena* arena) {
  Convex* cv = mc->cv;
  f32 spec = mc->spec;
  cache_update(r, mc->mesh, mc->terrain, spec > PHYS_MESH_MARGIN ? aabb_grow(cv->bounds, spec - PHYS_MESH_MARGIN) : cv->bounds,
               arena);
  u32 n = r->triangle_count;
  mc->n = n;
  mc->cache = (PhysMeshCacheEntry*)r->triangle_cache;
  mc->contacts = (PhysTriContact*)arena_alloc(arena, sizeof(PhysTriContact) * (n + 1), 16, 0);
  mc->accepted = (u32*)arena_alloc(arena, sizeof(u32) * (n + 1), 16, 0);
  mc->deferred = (u32*)arena_alloc(arena, sizeof(u32) * (n + 1), 16, 0);
  mc->pool_size = PHYS_MESH_POINTS_PER_TRIANGLE * (n + 1);
  mc->pool = (PhysTriPoint*)arena_alloc(arena, sizeof(PhysTriPoint) * mc->pool_size, 16, 0);
  mc->claims = (Claims*)arena_alloc(arena, sizeof(Claims), 16, 0);  // cleared below when a contact waits
  bool hull = cv->kind == ColliderType_Box || cv->kind == ColliderType_Hull;
  mc->tables = nullptr;
  mc->poly_a = mc->poly_b = nullptr;
  if (hull) {
    mc->tables = (PhysHullTables*)arena_alloc(arena, sizeof(PhysHullTables), 16, 0);
    phys_hull_edge_tables(mc->tables, &cv->view);
    mc->poly_a = (PhysTriPolyVertex*)arena_alloc(arena, sizeof(PhysTriPolyVertex) * PHYS_TRI_POLY_MAX, 16, 0);
    mc->poly_b = (PhysTriPolyVertex*)arena_alloc(arena, sizeof(PhysTriPolyVertex) * PHYS_TRI_POLY_MAX, 16, 0);
  }
  f32 s = cv->scale;
  mc->tol = 0.005f / s;
  mc->margin = spec / s;
  mc->confirm = -0.01f / s;
  mc->reach = spec > 0.0f ? spec : PHYS_MESH_MARGIN;
  mc->reach_box = aabb_grow(cv->bounds, mc->reach);
  mc->used = mc->made = mc->accepted_count = mc->deferred_count = 0;
}

// One cache entry's triangle (p in the mesh frame) through its kernel; a contact it makes is
// accepted at once or waits for the inner-feature check.
inline void mesh_collide_triangle(MeshCollide* mc, u32 i, u32 id, v3 p[3]) {
  const Convex* cv = mc->cv;
  const aabb& reach_box = mc->reach_box;
  // A triangle whose box lies farther from the shape's bounds than the reach on some axis can
  // make no point: skip its kernel (its state stays).
  v3 tlo = v3_min(v3_min(p[0], p[1]), p[2]), thi = v3_max(v3_max(p[0], p[1]), p[2]);
  if (tlo.x > reach_box.max.x || thi.x < reach_box.min.x || tlo.y > reach_box.max.y || thi.y < reach_box.min.y ||
      tlo.z > reach_box.max.z || thi.z < reach_box.min.z)
    return;
  for (u32 c = 0; c < 3; ++c) p[c] = to_work(*cv, p[c]);
  PhysTriContact* tc = &mc->contacts[mc->made];
  memset(tc, 0, sizeof(*tc));
  tc->points = mc->pool + mc->used;
  u32 room = mc->pool_size - mc->used;
  switch (cv->kind) {
    case ColliderType_Sphere: phys_sphere_triangle(tc, room, p[0], p[1], p[2], cv->center, cv->radius, mc->reach); break;
    case ColliderType_Capsule:
      phys_capsule_triangle(tc, room, p[0], p[1], p[2], cv->a, cv->b, cv->radius, mc->reach,
                            (PhysGjkCache*)mc->cache[i].state);
      break;
    default: {
      PhysTriAxisState* st = (PhysTriAxisState*)mc->cache[i].state;
      if (mc->fast && st->kind == 3) memset(st, 0, sizeof(*st));
      u32 flags = mc->mesh ? phys_mesh_edge_flags(mc->mesh)[id] : phys_terrain_edge_flags(mc->terrain, id);
      if ((flags & 0x77u) == 0x77u)
        phys_hull_triangle_flat(tc, room, p[0], p[1], p[2], &cv->view, mc->tol, mc->margin, mc->spec > 0.0f, st,
                                mc->poly_a, mc->poly_b);
      else
        phys_hull_triangle(tc, room, p[0], p[1], p[2], &cv->view, mc->tables, mc->tol, mc->margin, mc->spec > 0.0f, st,
                           mc->poly_a, mc->poly_b);
      break;
    }
  }
  if (tc->count == 0) return;
  mc->used += tc->count;
  tc->triangle = id;
  if (mc->mesh) {
    const u32* vid = phys_mesh_vertex_ids(mc->mesh) + (u64)(id >> 3) * 24 + (id & 7u) * 3;
    for (u32 c = 0; c < 3; ++c) tc->vertex_ids[c] = vid[c];
    tc->edge_flags = phys_mesh_edge_flags(mc->mesh)[id];
  } else {
    phys_terrain_vertex_ids(mc->terrain, id, tc->vertex_ids);
    tc->edge_flags = 0;
  }
  for (u32 k = 0; k < tc->count; ++k) tc->points[k].triangle = id;
  bool accept = tc->code == PHYS_TRI_FACE ||
                (tc->code == PHYS_TRI_HULL_FACE &&
                 (v3_dot(tc->normal, tc->triangle_normal) > 0.5f || least_sep(tc) < mc->confirm));
  if (accept) {
    mc->accepted[mc->accepted_count++] = mc->made;
  } else {
    mc->deferred[mc->deferred_count++] = mc->made;
  }
  ++mc->made;
}

// Every cached triangle of a cooked mesh.
void mesh_collide_mesh_triangles(MeshCollide* mc) {
  for (u32 i = 0; i < mc->n; ++i) {
    v3 p[3];
    mesh_triangle(mc->mesh, mc->cache[i].id, p);
    mesh_collide_triangle(mc, i, mc->cache[i].id, p);
  }
}

// The cached terrain triangles of the cells in the reach, [c0, c1] × [r0, r1], row by row.
void mesh_collide_terrain_rows(MeshCollide* mc, const PhysMeshRecord* r, i32 c0, i32 c1, i32 r0, i32 r1) {
  const TerrainCollider* terrain = mc->terrain;
  const PhysMeshCacheEntry* cache = mc->cache;
  const u32 n = mc->n;
  // Terrain ids are 2 × (row × cols + col) + k and the cache is sorted by id: each row of the
  // reach is one run of the cache, which starts at the first entry not below the row's first id;
  // the entries outside the reach are never read. The cache holds triangles of its query box's
  // cells only, in order, and lacks at most `missing` of them: the start lies at most that far
  // before the place it would have in the full rectangle of cells, and is found by bisection
  // there (checked, and otherwise over the rest of the cache).
  const u32 cols = (u32)terrain->cols;
  i32 qc0 = 0, qc1 = -1, qr0 = 0, qr1 = -1;
  i16 qh0, qh1;
  u64 full = 0;
  if (n > 0 && phys_terrain_region(terrain, r->query_lower, r->query_upper, &qc0, &qc1, &qr0, &qr1, &qh0, &qh1))
    full = 2ull * (u64)(qc1 - qc0 + 1) * (u64)(qr1 - qr0 + 1);
  const bool grid = full >= n && full <= 0xffffffffull;
  const u32 width = grid ? (u32)(qc1 - qc0 + 1) : 0, missing = grid ? (u32)full - n : 0;
  auto first_not_below = [&](u32 a, u32 b, u32 id) {
    while (a < b) {
      u32 m = a + (b - a) / 2;
      if (cache[m].id < id) a = m + 1;
      else b = m;
    }
    return a;
  };
  u32 i = 0;
  for (i32 row = r0; row <= r1 && i < n; ++row) {
    u32 row_cell = (u32)row * cols;
    u32 lo = 2 * (row_cell + (u32)c0), hi = 2 * (row_cell + (u32)c1) + 1;
    u32 a = i, b = n;
    if (grid) {
      u32 g;  // the start in the full rectangle
      if (row < qr0) g = 0;
      else if (row > qr1) g = (u32)full;
      else if (c0 > qc1) g = 2 * ((u32)(row - qr0) + 1) * width;
      else g = 2 * ((u32)(row - qr0) * width + (u32)(c0 > qc0 ? c0 - qc0 : 0));
      a = g > missing ? g - missing : 0;
      a = a > i ? a : i;
      b = g < n ? g : n;
      if (a > b) a = i, b = n;
    }
    u32 first = a, last = b;
    a = first_not_below(first, last, lo);
    if ((first > i && cache[first - 1].id >= lo) || (last < n && a == last && cache[last].id < lo))
      a = first_not_below(i, n, lo);
    for (i = a; i < n && cache[i].id <= hi; ++i) {
      u32 id = cache[i].id;
      v3 p[3];
      phys_terrain_cell_triangle(terrain, (i32)((id >> 1) - row_cell), row, id & 1u, p);
      mesh_collide_triangle(mc, i, id, p);
    }
  }
}

// Contacts on edges and vertices count only where no face contact already covers the feature.
// The face contacts claim their edges and vertices (in their order) only when some contact waits;
// a sphere's waiting contacts are then taken in sort-key order where their feature is fresh, any
// other shape's unless an inner edge they touch is claimed.
void mesh_collide_inner_features(MeshCollide* mc, Arena* arena) {
  PhysTriContact* contacts = mc->contacts;
  u32* accepted = mc->accepted;
  u32* deferred = mc->deferred;
  const u32 deferred_count = mc->deferred_count;
  Claims* claims = mc->claims;
  if (deferred_count) {
    claims->edge_count = claims->vertex_count = 0;
    memset(claims->edge_slots, 0, sizeof(claims->edge_slots));
    memset(claims->vertex_slots, 0, sizeof(claims->vertex_slots));
    for (u32 i = 0; i < mc->accepted_count; ++i) claim_features(claims, &contacts[accepted[i]]);
  }
  if (mc->cv->kind == ColliderType_Sphere) {
    // Stable insertion sort by sort key, the keys moved beside their contacts' indices.
    f32* keys = (f32*)arena_alloc(arena, sizeof(f32) * (deferred_count + 1), 16, 0);
    for (u32 i = 0; i < deferred_count; ++i) keys[i] = contacts[deferred[i]].sort_key;
    for (u32 i = 1; i < deferred_count; ++i) {
      u32 v = deferred[i], j = i;
      f32 key = keys[i];
      while (j > 0 && keys[j - 1] > key) {
        deferred[j] = deferred[j - 1];
        keys[j] = keys[j - 1];
        --j;
      }
      deferred[j] = v;
      keys[j] = key;
    }
    for (u32 i = 0; i < deferred_count; ++i) {
      PhysTriContact* tc = &contacts[deferred[i]];
      bool fresh_edge[3], fresh_vertex[3];
      for (u32 e = 0; e < 3; ++e) fresh_edge[e] = claim_edge(claims, edge_key(tc->vertex_ids[e], tc->vertex_ids[(e + 1) % 3]));
      for (u32 v = 0; v < 3; ++v) fresh_vertex[v] = claim_vertex(claims, tc->vertex_ids[v]);
      bool keep = false;
      if (tc->code >= PHYS_TRI_EDGE0 && tc->code < PHYS_TRI_EDGE0 + 3) keep = fresh_edge[tc->code - PHYS_TRI_EDGE0];
      else if (tc->code >= PHYS_TRI_VERTEX0 && tc->code < PHYS_TRI_VERTEX0 + 3) keep = fresh_vertex[tc->code - PHYS_TRI_VERTEX0];
      if (keep) accepted[mc->accepted_count++] = deferred[i];
    }
  } else {
    for (u32 i = 0; i < deferred_count; ++i) {
      PhysTriContact* tc = &contacts[deferred[i]];
      u32 flags = mc->mesh ? tc->edge_flags : phys_terrain_edge_flags(mc->terrain, tc->triangle);
      if ((flags & 0x77u) == 0x77u) continue;
      bool drop = false;
      for (u32 e = 0; e < 3 && !drop; ++e) {
        u32 both = 0x11u << e;
        if ((flags & both) == both && edge_claimed(claims, edge_key(tc->vertex_ids[e], tc->vertex_ids[(e + 1) % 3])))
          drop = true;
      }
      if (!drop) accepted[mc->accepted_count++] = deferred[i];
    }
  }
}

// Groups the accepted contacts whose normals and triangle normals agree; returns the group count.
u32 mesh_collide_group(const MeshCollide* mc, u32* group_of, u32* group_first) {
  const PhysTriContact* contacts = mc->contacts;
  const u32* accepted = mc->accepted;
  u32 groups = 0;
  for (u32 i = 0; i < mc->accepted_count; ++i) {
    const PhysTriContact* tc = &contacts[accepted[i]];
    u32 g = 0;
    for (; g < groups; ++g) {
      const PhysTriContact* head = &contacts[accepted[group_first[g]]];
      if (v3_dot(head->normal, tc->normal) > 0.996f && v3_dot(head->triangle_normal, tc->triangle_normal) > 0.996f) break;
    }
    if (g == groups) group_first[groups++] = i;
    group_of[i] = g;
  }
  return groups;
}

// One manifold per group (up to capacity): its points gathered, reduced and brought back to world
// space.
void mesh_collide_write(const MeshCollide* mc, const u32* group_of, const u32* group_first, u32 groups, quat qm,
                        v3 mesh_position, PhysMeshRawManifold* out, u32 capacity, Arena* arena) {
  const PhysTriContact* contacts = mc->contacts;
  const u32* accepted = mc->accepted;
  const Convex* cv = mc->cv;
  const f32 s = cv->scale;
  PhysTriPoint* gathered = (PhysTriPoint*)arena_alloc(arena, sizeof(PhysTriPoint) * (mc->used + 1), 16, 0);
  for (u32 g = 0; g < groups && g < capacity; ++g) {
    u32 count = 0;
    for (u32 i = group_first[g]; i < mc->accepted_count; ++i) {
      if (group_of[i] != g) continue;
      const PhysTriContact* tc = &contacts[accepted[i]];
      for (u32 k = 0; k < tc->count; ++k) gathered[count++] = tc->points[k];
    }
    v3 normal = contacts[accepted[group_first[g]]].normal;
    count = phys_mesh_reduce_points(gathered, count, normal, arena);
    PhysMeshRawManifold* m = &out[g];
    m->normal = quat_rotate(qm, normal_from_work(*cv, normal));
    m->point_count = count;
    const u32* source = mc->mesh ? phys_mesh_source_triangles(mc->mesh) : nullptr;
    for (u32 k = 0; k < count; ++k) {
      PhysMeshRawPoint* rp = &m->points[k];
      rp->position = v3_add(quat_rotate(qm, from_work(*cv, gathered[k].position)), mesh_position);
      rp->separation = s * gathered[k].separation;
      rp->feature_a = gathered[k].key;
      rp->feature_b = source ? source[gathered[k].triangle] : gathered[k].triangle;
    }
  }
}

}  // namespace

u32 physics_mesh_collide(const PhysicsMeshBlob* mesh, const TerrainCollider* terrain, v3 mesh_position, quat mesh_rotation,
                         const Collider* shape, v3 position, quat rotation, u32 fast, f32 speculative, PhysMeshRecord* r,
                         PhysMeshRawManifold* out, u32 capacity, Arena* scratch) {
  TempScope scope;
  temp_scope_begin(&scope, scratch ? scratch : tctx_scratch_arena(nullptr));
  Arena* arena = scope.arena;
  quat qm = quat_normalize(quat_or_identity(mesh_rotation)), qc = quat_normalize(quat_or_identity(rotation));
  quat inv = quat_conj(qm);
  quat rel_q = quat_normalize(quat_mul(inv, qc));
  v3 rel_p = quat_rotate(inv, v3_sub(position, mesh_position));
  Convex* cv = (Convex*)arena_alloc(arena, sizeof(Convex), 64, 0);
  if ((!mesh && !terrain) || !convex_prepare(cv, shape, rel_q, rel_p)) {
    LOG_ERROR("physics", "physics_mesh_collide: the shape is not a sphere, capsule, box or hull");
    temp_scope_end(&scope);
    return 0;
  }
  MeshCollide mc;
  mc.mesh = mesh;
  mc.terrain = terrain;
  mc.cv = cv;
  mc.fast = fast;
  mc.spec = speculative > 0.0f ? (speculative > PHYS_MESH_MARGIN ? speculative : PHYS_MESH_MARGIN) : 0.0f;
  mesh_collide_setup(&mc, r, arena);
  i32 c0 = 0, c1 = -1, r0 = 0, r1 = -1;
  i16 h0, h1;
  bool cells_ok =
      terrain && phys_terrain_region(terrain, mc.reach_box.min, mc.reach_box.max, &c0, &c1, &r0, &r1, &h0, &h1);
  if (mesh) {
    mesh_collide_mesh_triangles(&mc);
  } else if (cells_ok) {
    mesh_collide_terrain_rows(&mc, r, c0, c1, r0, r1);
  }
  mesh_collide_inner_features(&mc, arena);
  // Merge contacts whose normals and triangle normals agree.
  u32* group_of = (u32*)arena_alloc(arena, sizeof(u32) * (mc.accepted_count + 1), 16, 0);
  u32* group_first = (u32*)arena_alloc(arena, sizeof(u32) * (mc.accepted_count + 1), 16, 0);
  u32 groups = mesh_collide_group(&mc, group_of, group_first);
  mesh_collide_write(&mc, group_of, group_first, groups, qm, mesh_position, out, capacity, arena);
  temp_scope_end(&scope);
  return groups;
}

QX_PHYS_NS_END
