/*
 * Finds the closest points of two convex point sets by GJK, working on the differences b − a and
 * looking for the one nearest the origin. phys_gjk_distance grows a simplex one support pair at a
 * time; solve cuts it back to the vertex, edge or face nearest the origin and sets the weights,
 * from which the next search direction and finally closest_points follow. The cache can seed the
 * first simplex, and is rewritten when the query ends with a valid normal. Touching or overlapping
 * sets return distance 0 and a zero normal, with the cache left as it was.
 */
#include "engine/physics_collision/physics_distance.h"

#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

namespace {

const f32 kTiny = 1.17549435e-35f;
const f32 kMetricMin = 1.1920929e-7f;
// Allowed error in the squared length of the result's normal; a zero normal fails the test.
const f32 kUnitSlack = 1.1920929e-5f;

// One support pair. The indices identify it for the repeat test and the cache; the weight is
// meaningful only after solve has run.
struct GjkVertex {
  v3 a;
  v3 b;
  v3 w;  // b − a
  f32 weight;
  u32 ia;
  u32 ib;
};

struct Simplex {
  GjkVertex v[4];
  u32 count;
};

inline f32 triple(v3 a, v3 b, v3 c) { return v3_dot(a, v3_cross(b, c)); }

// The size of the simplex, an edge length or a triangle area, by which a cached simplex is
// compared with its rebuilt self. A single vertex measures 0.
f32 simplex_metric(const Simplex* s) {
  switch (s->count) {
    case 2: return sqrtf(v3_len_sq(v3_sub(s->v[1].w, s->v[0].w)));
    case 3: return 0.5f * sqrtf(v3_len_sq(v3_cross(v3_sub(s->v[1].w, s->v[0].w), v3_sub(s->v[2].w, s->v[0].w))));
    default: return 0.0f;
  }
}

void keep1(Simplex* s, u32 i) {
  GjkVertex v = s->v[i];
  v.weight = 1.0f;
  s->v[0] = v;
  s->count = 1;
}

void keep2(Simplex* s, u32 i, u32 j, f32 wi, f32 wj) {
  // All vertices are copied before any slot is written: keeping (2, 0) would otherwise overwrite
  // vertex 0 before it reached slot 1.
  GjkVertex a = s->v[i], b = s->v[j];
  a.weight = wi;
  b.weight = wj;
  s->v[0] = a;
  s->v[1] = b;
  s->count = 2;
}

void keep3(Simplex* s, u32 i, u32 j, u32 k, f32 wi, f32 wj, f32 wk) {
  GjkVertex a = s->v[i], b = s->v[j], c = s->v[k];
  a.weight = wi;
  b.weight = wj;
  c.weight = wk;
  s->v[0] = a;
  s->v[1] = b;
  s->v[2] = c;
  s->count = 3;
}

// The edge terms of (i, j): how far the origin's projection lies towards j, and towards i.
inline f32 edge_toward_j(v3 wi, v3 wj) { return -v3_dot(v3_sub(wj, wi), wi); }
inline f32 edge_toward_i(v3 wi, v3 wj) { return v3_dot(v3_sub(wj, wi), wj); }

bool solve2(Simplex* s) {
  v3 w0 = s->v[0].w, w1 = s->v[1].w;
  v3 e = v3_sub(w1, w0);
  f32 u = -v3_dot(e, w0);
  f32 v = v3_dot(e, w1);
  // Equal vertices give u = 0 and end here with vertex 0, so the division below does not see them.
  if (u <= 0.0f) {
    keep1(s, 0);
    return true;
  }
  if (v <= 0.0f) {
    keep1(s, 1);
    return true;
  }
  f32 l2 = v3_len_sq(e);
  // Written as a negation so that NaN fails too.
  if (!(l2 > 0.0f)) return false;
  // Each weight is the distance to the opposite end. For w0 = -1 and w1 = 3 on one axis, u = 4, v
  // = 12 and l2 = 16: the weights 0.75 and 0.25 put the point at the origin.
  s->v[0].weight = v / l2;
  s->v[1].weight = u / l2;
  return true;
}

// Keeps edge i–j with its weights; false when degenerate.
bool keep_edge(Simplex* s, u32 i, u32 j) {
  v3 wi = s->v[i].w, wj = s->v[j].w;
  f32 l2 = v3_len_sq(v3_sub(wj, wi));
  if (!(l2 > 0.0f)) return false;
  keep2(s, i, j, edge_toward_i(wi, wj) / l2, edge_toward_j(wi, wj) / l2);
  return true;
}

bool solve3(Simplex* s) {
  v3 w[3] = {s->v[0].w, s->v[1].w, s->v[2].w};
  for (u32 k = 0; k < 3; ++k) {
    u32 j0 = (k + 1) % 3, j1 = (k + 2) % 3;
    // The origin belongs to a vertex when it projects behind it along both edges.
    if (-v3_dot(v3_sub(w[j0], w[k]), w[k]) <= 0.0f && -v3_dot(v3_sub(w[j1], w[k]), w[k]) <= 0.0f) {
      keep1(s, k);
      return true;
    }
  }
  v3 n = v3_cross(v3_sub(w[1], w[0]), v3_sub(w[2], w[0]));
  static const u32 edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (u32 e = 0; e < 3; ++e) {
    u32 i = edges[e][0], j = edges[e][1];
    // The origin belongs to an edge when it lies on the outer side of it in the triangle's plane
    // and projects between its ends.
    if (v3_dot(v3_cross(w[i], w[j]), n) <= 0.0f && edge_toward_j(w[i], w[j]) > 0.0f && edge_toward_i(w[i], w[j]) > 0.0f)
      return keep_edge(s, i, j);
  }
  f32 n2 = v3_len_sq(n);
  // Collinear vertices have no normal; the caller then returns to the previous simplex.
  if (!(n2 > 0.0f)) return false;
  f32 u0 = v3_dot(v3_cross(w[1], w[2]), n) / n2;
  f32 u1 = v3_dot(v3_cross(w[2], w[0]), n) / n2;
  f32 u2 = v3_dot(v3_cross(w[0], w[1]), n) / n2;
  s->v[0].weight = u0;
  s->v[1].weight = u1;
  s->v[2].weight = u2;
  return true;
}

// Barycentric term of vertex k in triangle (i, j, k) for the edge i–j (sign only matters).
inline f32 face_edge_term(v3 wi, v3 wj, v3 wk) {
  v3 n = v3_cross(v3_sub(wj, wi), v3_sub(wk, wi));
  return v3_dot(v3_cross(wi, wj), n);
}

bool solve4(Simplex* s) {
  v3 w[4] = {s->v[0].w, s->v[1].w, s->v[2].w, s->v[3].w};
  for (u32 k = 0; k < 4; ++k) {
    bool alone = true;
    for (u32 j = 0; j < 4 && alone; ++j)
      if (j != k && -v3_dot(v3_sub(w[j], w[k]), w[k]) > 0.0f) alone = false;
    if (alone) {
      keep1(s, k);
      return true;
    }
  }
  // Edges in the order 0–1, 0–2, 0–3, 1–2, 2–3, 1–3, each with its two other vertices.
  static const u32 edges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {2, 3, 0, 1}, {1, 3, 0, 2}};
  for (u32 e = 0; e < 6; ++e) {
    u32 i = edges[e][0], j = edges[e][1], k = edges[e][2], l = edges[e][3];
    // An edge takes the origin only if it lies beyond that edge as seen in both triangles that
    // share it.
    if (edge_toward_j(w[i], w[j]) > 0.0f && edge_toward_i(w[i], w[j]) > 0.0f &&
        face_edge_term(w[i], w[j], w[k]) <= 0.0f && face_edge_term(w[i], w[j], w[l]) <= 0.0f)
      return keep_edge(s, i, j);
  }
  f32 vol = triple(v3_sub(w[1], w[0]), v3_sub(w[2], w[0]), v3_sub(w[3], w[0]));
  if (vol == 0.0f || !(vol == vol)) return false;
  // The vertices come in no fixed winding, so the sign of the volume is carried into the side
  // tests below.
  f32 sign = vol > 0.0f ? 1.0f : -1.0f;
  // Faces 0–1–2, 0–1–3, 0–2–3, 1–2–3 with their opposite vertex.
  static const u32 faces[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
  // Sub-volume of vertex l: the signed volume with l moved to the origin, in the orientation of (0, 1, 2, 3).
  f32 sub[4];
  for (u32 l = 0; l < 4; ++l) {
    v3 q[4] = {w[0], w[1], w[2], w[3]};
    q[l] = v3{0, 0, 0};
    sub[l] = triple(v3_sub(q[1], q[0]), v3_sub(q[2], q[0]), v3_sub(q[3], q[0]));
  }
  for (u32 f = 0; f < 4; ++f) {
    u32 i = faces[f][0], j = faces[f][1], k = faces[f][2], l = faces[f][3];
    // A sub-volume of the opposite sign means that the origin is on the far side of the face from
    // vertex l; other faces cannot be nearest.
    if (!(sign * sub[l] < 0.0f)) continue;
    v3 n = v3_cross(v3_sub(w[j], w[i]), v3_sub(w[k], w[i]));
    f32 ti = v3_dot(v3_cross(w[j], w[k]), n), tj = v3_dot(v3_cross(w[k], w[i]), n), tk = v3_dot(v3_cross(w[i], w[j]), n);
    if (ti > 0.0f && tj > 0.0f && tk > 0.0f) {
      f32 n2 = v3_len_sq(n);
      if (!(n2 > 0.0f)) return false;
      keep3(s, i, j, k, ti / n2, tj / n2, tk / n2);
      return true;
    }
  }
  // No vertex, edge or face claimed the origin, so all four vertices stay. The count of 4 is what
  // tells phys_gjk_distance that the sets overlap.
  for (u32 l = 0; l < 4; ++l) s->v[l].weight = sub[l] / vol;
  return true;
}

bool solve(Simplex* s) {
  switch (s->count) {
    case 1: s->v[0].weight = 1.0f; return true;
    case 2: return solve2(s);
    case 3: return solve3(s);
    default: return solve4(s);
  }
}

void closest_points(const Simplex* s, PhysGjkResult* r) {
  v3 pa = {0, 0, 0}, pb = {0, 0, 0};
  for (u32 i = 0; i < s->count; ++i) {
    pa = v3_add(pa, v3_scale(s->v[i].a, s->v[i].weight));
    pb = v3_add(pb, v3_scale(s->v[i].b, s->v[i].weight));
  }
  r->point_a = pa;
  r->point_b = pb;
}

GjkVertex make_vertex(const PhysGjkShape* a, const PhysGjkShape* b, u32 ia, u32 ib) {
  GjkVertex v;
  v.a = a->points[ia];
  v.b = b->points[ib];
  v.w = v3_sub(v.b, v.a);
  v.weight = 0.0f;
  v.ia = ia;
  v.ib = ib;
  return v;
}

}  // namespace

u32 phys_gjk_support(const PhysGjkShape* shape, v3 d) {
  if (shape->hull) return hull_support_soa(shape->hull, d);
  if (shape->count < 2) return 0;
  const v3* p = shape->points;
  u32 best_i = 0;
  f32 best = 0.0f;
  for (u32 i = 1; i < shape->count; ++i) {
    // Measuring from the first point makes its score 0, and ties keep the lower index.
    f32 s = v3_dot(v3_sub(p[i], p[0]), d);
    if (s > best) {
      best = s;
      best_i = i;
    }
  }
  return best_i;
}

PhysGjkResult* phys_gjk_distance(PhysGjkResult* result, const PhysGjkShape* a, const PhysGjkShape* b, PhysGjkCache* cache) {
  Simplex s;
  s.count = 0;
  bool usable = cache->count <= 3;
  // The cached indices may not fit these shapes, so they are checked before any point is read.
  for (u32 i = 0; i < cache->count && usable; ++i) usable = cache->index_a[i] < a->count && cache->index_b[i] < b->count;
  if (usable && cache->count >= 1) {
    for (u32 i = 0; i < cache->count; ++i) s.v[i] = make_vertex(a, b, cache->index_a[i], cache->index_b[i]);
    s.count = cache->count;
    f32 j = simplex_metric(&s);
    // The points may have moved since the cache was written. The simplex is reused only if its
    // size is within a factor of two: a cached 1.0 that now measures 0.4 is dropped, as is a
    // single vertex, which measures 0.
    if (!(j >= 0.5f * cache->metric && j <= 2.0f * cache->metric && j >= kMetricMin)) s.count = 0;
  }
  if (s.count == 0) {
    s.v[0] = make_vertex(a, b, 0, 0);
    s.count = 1;
  }
  memset(result, 0, sizeof(*result));
  f32 prev_sq = 3.4028235e38f;
  u32 iterations = 0;
  bool first = true;
  Simplex prev = s;
  v3 d = {0, 0, 0};
  for (;;) {
    if (!solve(&s)) {
      QX_ASSERTF(!first, "GJK: the first simplex did not solve");
      s = prev;
      break;
    }
    if (s.count == 4) {
      closest_points(&s, result);
      return result;
    }
    v3 c = {0, 0, 0};
    for (u32 i = 0; i < s.count; ++i) c = v3_add(c, v3_scale(s.v[i].w, s.v[i].weight));
    f32 csq = v3_len_sq(c);
    // The distance must strictly fall on every pass. This stops cycling through rounding errors,
    // and the negated test also stops on NaN.
    if (!(csq < prev_sq)) {
      QX_ASSERTF(!first, "GJK: no progress on the first simplex");
      s = prev;
      break;
    }
    prev_sq = csq;
    v3 w0 = s.v[0].w;
    if (s.count == 1) {
      d = v3_neg(w0);
    } else if (s.count == 2) {
      v3 e = v3_sub(s.v[1].w, w0);
      // The double cross product is perpendicular to the edge and points towards the origin.
      d = v3_cross(v3_cross(e, v3_neg(w0)), e);
    } else {
      v3 n = v3_cross(v3_sub(s.v[1].w, w0), v3_sub(s.v[2].w, w0));
      d = v3_dot(n, w0) < 0.0f ? n : v3_neg(n);
    }
    // The origin lies on the simplex itself, so the sets touch and there is no direction to
    // search.
    if (v3_len_sq(d) < kTiny) {
      closest_points(&s, result);
      return result;
    }
    // For differences b − a, the farthest along d pairs B's support along d with A's support along
    // the opposite direction.
    u32 ia = phys_gjk_support(a, v3_neg(d));
    u32 ib = phys_gjk_support(b, d);
    bool repeat = false;
    for (u32 i = 0; i < s.count; ++i) repeat = repeat || (s.v[i].ia == ia && s.v[i].ib == ib);
    // A pair already in the simplex cannot bring it closer, so the current solution is final.
    if (repeat) break;
    // Saved after d is computed from it, so whenever the loop falls back to prev, d and therefore
    // the normal still match it.
    prev = s;
    s.v[s.count++] = make_vertex(a, b, ia, ib);
    first = false;
    if (++iterations == PHYS_GJK_MAX_ITERATIONS) {
      // The new vertex was never solved: end with the last solved simplex.
      s = prev;
      break;
    }
  }
  closest_points(&s, result);
  f32 dl = v3_len_sq(d);
  // d runs from the nearest difference b − a towards the origin, so its negation points from A to
  // B.
  v3 n = dl > kTiny ? v3_scale(v3_neg(d), 1.0f / sqrtf(dl)) : v3{0, 0, 0};
  if (fabsf(1.0f - v3_len_sq(n)) >= kUnitSlack) return result;
  result->distance = sqrtf(v3_len_sq(v3_sub(result->point_b, result->point_a)));
  result->normal = n;
  cache->metric = simplex_metric(&s);
  // At most 3 here, since a solved simplex of four vertices has already returned.
  cache->count = (u8)s.count;
  for (u32 i = 0; i < 3; ++i) {
    // Indices are stored as single bytes, so they must stay below 256 to be found again.
    cache->index_a[i] = i < s.count ? (u8)s.v[i].ia : 0;
    cache->index_b[i] = i < s.count ? (u8)s.v[i].ib : 0;
  }
  return result;
}

QX_PHYS_NS_END
