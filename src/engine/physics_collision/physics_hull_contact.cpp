/*
 * Builds the contact manifold of two convex hulls, working in A's frame with a transform that
 * carries B into it. phys_hull_hull_manifold first retries the feature pair held in the cache, and
 * runs a separating-axis search over faces and edge pairs when that pair no longer settles the
 * result. The chosen axis then goes to face clipping or to a closest-point test of two edges,
 * which fill the manifold and the cache. Result normals point from A to B, and separations are
 * negative where the hulls overlap. Scratch polygons live in a temporary arena scope and die with
 * the call that made them.
 */
#include "engine/physics_collision/physics_hull_contact.h"

#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

namespace {

const f32 kTinySq = 1.17549435e-35f;
const f32 kNegInf = -__builtin_inff();

inline v3 mul(const PhysHullTransform* x, v3 v) {
  return v3{x->r[0][0] * v.x + x->r[0][1] * v.y + x->r[0][2] * v.z, x->r[1][0] * v.x + x->r[1][1] * v.y + x->r[1][2] * v.z,
            x->r[2][0] * v.x + x->r[2][1] * v.y + x->r[2][2] * v.z};
}
// Multiplies by the transpose, which undoes the rotation as long as the matrix is orthonormal.
// Directions go from A's frame to B's this way; a point needs t subtracted first.
inline v3 mul_t(const PhysHullTransform* x, v3 v) {
  return v3{x->r[0][0] * v.x + x->r[1][0] * v.y + x->r[2][0] * v.z, x->r[0][1] * v.x + x->r[1][1] * v.y + x->r[2][1] * v.z,
            x->r[0][2] * v.x + x->r[1][2] * v.y + x->r[2][2] * v.z};
}
inline v3 point_to_a(const PhysHullTransform* x, v3 p) { return v3_add(mul(x, p), x->t); }
// A plane holds the points with dot(n, p) = d and n points out of the hull, so dot(n, p) - d is
// positive outside.
inline v3 plane_n(const HullView* h, u32 f) { return v3{h->planes[f].x, h->planes[f].y, h->planes[f].z}; }
inline f32 plane_d(const HullView* h, u32 f) { return h->planes[f].w; }
inline v3 he_vertex(const HullView* h, u32 e) { return h->vertices[h->half_edges[e].vertex]; }
// A zero vector comes back as zero instead of NaN. In face clipping a zero-length reference edge
// therefore gives the plane n = 0, d = 0, which keeps every point.
inline v3 normalize_or_zero(v3 v) {
  f32 l = v3_len_sq(v);
  return l > 0.0f ? v3_scale(v, 1.0f / sqrtf(l)) : v3{0, 0, 0};
}

PhysHullTransform inverse(const PhysHullTransform* x) {
  PhysHullTransform o;
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j) o.r[i][j] = x->r[j][i];
  // The forward map is R p + t, so the way back is R^T p - R^T t. This holds for a pure rotation;
  // scale in r would break it.
  o.t = v3_neg(mul_t(x, x->t));
  return o;
}

// Minus infinity lets the first finite separation replace the entry, and the all-ones indices mark
// an axis that was never found, which the edge test at the end of phys_hull_hull_manifold relies
// on.
PhysHullAxis empty_axis(u32 kind) { return PhysHullAxis{{0, 0, 0}, kNegInf, 0xffffffffu, 0xffffffffu, kind}; }

// Minkowski-face test of A's edge (face normals n1, n2, direction e) and B's edge (negated face
// normals m1, m2, negated direction f); the axis when they form a face of the difference.
bool edge_pair_axis(v3 n1, v3 n2, v3 e, v3 m1, v3 m2, v3 f, f32 limit, bool inclusive, v3* axis) {
  // The edges form a face when their arcs on the unit sphere cross: c * b < 0 puts m1 and m2 on
  // opposite sides of A's arc, g * a < 0 does the same for n1 and n2 about B's arc, and a * b < 0
  // demands that the arcs meet in the same hemisphere rather than on opposite ones.
  f32 a = v3_dot(n2, f), b = v3_dot(e, m1), c = v3_dot(e, m2), g = v3_dot(n1, f);
  if (!(a * b < limit && c * b < limit && g * a < limit)) return false;
  // Rejects nearly parallel edges. Both m1 and m2 are perpendicular to f, so b and c shrink as e
  // turns towards f; one of them must reach 0.005 of the length of e, since 0.005 squared is
  // 2.5e-5.
  f32 par = 2.5e-5f * v3_len_sq(e), big = fmaxf(b * b, c * c);
  if (inclusive ? !(par <= big) : !(par < big)) return false;
  // Finds the point on the segment from m1 to m2 that is perpendicular to e. With b = -0.2 and c =
  // 0.6, lambda is 0.2 / 0.8 = 0.25. The limits in use are zero or below, so b and c have opposite
  // signs and the divisor cannot be zero.
  f32 lambda = -b / (c - b);
  *axis = normalize_or_zero(v3_add(m1, v3_scale(v3_sub(m2, m1), lambda)));
  return true;
}

// Indices are narrowed to 8 bits, so faces, vertices and half-edges must be numbered below 256 for
// the cached pair to be found again.
void write_cache(PhysHullCache* c, f32 separation, u32 kind, u32 ia, u32 ib) {
  c->separation = separation;
  c->kind = (u8)kind;
  c->index_a = (u8)ia;
  c->index_b = (u8)ib;
  c->still_separated = 0;
}

// Gives plus infinity for an empty manifold, so callers check the count before comparing the
// result with a cached separation.
f32 least_separation(const PhysKernelManifold* m) {
  f32 s = __builtin_inff();
  for (u32 i = 0; i < m->count; ++i) s = fminf(s, m->points[i].separation);
  return s;
}

}  // namespace

// Expects a unit quaternion, as nothing here normalizes it. A quarter turn about z (z = w =
// 0.7071) gives r[0][1] = -1 and r[1][0] = 1, which takes +x to +y.
PhysHullTransform phys_hull_transform(quat q, v3 position) {
  PhysHullTransform x;
  f32 X = q.x, Y = q.y, Z = q.z, W = q.w;
  x.r[0][0] = 1 - 2 * (Y * Y + Z * Z);
  x.r[0][1] = 2 * (X * Y - Z * W);
  x.r[0][2] = 2 * (X * Z + Y * W);
  x.r[1][0] = 2 * (X * Y + Z * W);
  x.r[1][1] = 1 - 2 * (X * X + Z * Z);
  x.r[1][2] = 2 * (Y * Z - X * W);
  x.r[2][0] = 2 * (X * Z - Y * W);
  x.r[2][1] = 2 * (Y * Z + X * W);
  x.r[2][2] = 1 - 2 * (X * X + Y * Y);
  x.t = position;
  return x;
}

u32 phys_hull_farthest_vertex(const HullView* hull, v3 dir) {
  v3 c = v3_scale(v3_add(hull->bounds.min, hull->bounds.max), 0.5f);
  v3 h = v3_scale(v3_sub(hull->bounds.max, hull->bounds.min), 0.5f);
  // An upper bound on dot(dir, vertex) from the bounding box. The extra sixteenth keeps upper -
  // dot above zero despite rounding; a negative gap would have its sign bit set and lose the
  // unsigned comparison. For a half extent of 1 along dir the bound is 1.0625, so the farthest
  // vertex has a gap of 0.0625.
  f32 upper = 1.0625f * (fabsf(dir.x) * h.x + fabsf(dir.y) * h.y + fabsf(dir.z) * h.z) + v3_dot(dir, c);
  u32 vp = hull_padded_count(hull->vertex_count);
  const f32* xs = hull->vertices_soa;
  const f32* ys = xs + vp;
  const f32* zs = ys + vp;
  __m128 dx = _mm_set1_ps(dir.x), dy = _mm_set1_ps(dir.y), dz = _mm_set1_ps(dir.z), u = _mm_set1_ps(upper);
  // Non-negative floats sort like their bit patterns, so the low 7 bits of the gap can carry the
  // vertex index and one integer minimum finds both. This limits a hull to 128 vertices, and gaps
  // that differ just in those bits count as equal, with the lower index winning.
  __m128i keep = _mm_set1_epi32(~0x7f);
  __m128i index = _mm_setr_epi32(0, 1, 2, 3);
  __m128i best = _mm_set1_epi32(-1);
  for (u32 i = 0; i < vp; i += 4) {
    __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(xs + i), dx), _mm_mul_ps(_mm_loadu_ps(ys + i), dy)),
                            _mm_mul_ps(_mm_loadu_ps(zs + i), dz));
    __m128i key = _mm_or_si128(_mm_and_si128(_mm_castps_si128(_mm_sub_ps(u, dot)), keep), index);
    best = _mm_min_epu32(best, key);
    index = _mm_add_epi32(index, _mm_set1_epi32(4));
  }
  // Folds the four lanes into one: first the upper pair onto the lower, then neighbours onto each
  // other.
  best = _mm_min_epu32(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
  best = _mm_min_epu32(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
  u32 k = (u32)_mm_cvtsi128_si32(best) & 0x7f;
  // The loop also reads the padding lanes at the end of the arrays; an index from there is
  // replaced by vertex 0 so that the result can be used as a subscript.
  return k < hull->vertex_count ? k : 0;
}

PhysHullQuery* phys_hull_query(PhysHullQuery* q, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                               f32 margin, u32 stop_early) {
  q->face_a = empty_axis(PHYS_HULL_CACHE_FACE_A);
  q->face_b = empty_axis(PHYS_HULL_CACHE_FACE_B);
  q->edges = empty_axis(PHYS_HULL_CACHE_EDGES);
  q->separating = 0;
  for (u32 f = 0; f < a->face_count; ++f) {
    v3 n = plane_n(a, f);
    u32 v = phys_hull_farthest_vertex(b, mul_t(xf, v3_neg(n)));
    f32 s = v3_dot(n, point_to_a(xf, b->vertices[v])) - plane_d(a, f);
    if (s > q->face_a.separation) q->face_a = PhysHullAxis{n, s, f, v, PHYS_HULL_CACHE_FACE_A};
    // Earlier faces did not pass the margin or the search would have ended, so this separation is
    // the largest so far and face_a already holds the separating axis. The B and edge loops rely
    // on the same fact. An early exit leaves the later axes empty.
    if (stop_early && s > margin) {
      q->separating = PHYS_HULL_CACHE_FACE_A;
      return q;
    }
  }
  for (u32 f = 0; f < b->face_count; ++f) {
    v3 nb = plane_n(b, f);
    v3 na = mul(xf, nb);
    u32 v = phys_hull_farthest_vertex(a, v3_neg(na));
    // Measured in B's frame, where the plane is stored, by carrying A's vertex over. The axis is
    // then kept in A's frame and negated, so that it points from A to B like the others.
    f32 s = v3_dot(nb, mul_t(xf, v3_sub(a->vertices[v], xf->t))) - plane_d(b, f);
    if (s > q->face_b.separation) q->face_b = PhysHullAxis{v3_neg(na), s, v, f, PHYS_HULL_CACHE_FACE_B};
    if (stop_early && s > margin) {
      q->separating = PHYS_HULL_CACHE_FACE_B;
      return q;
    }
  }
  // Edge pairs: B's normals, directions and points carried into A's frame and negated once.
  u32 eb = b->half_edge_count / 2, ea = a->half_edge_count / 2;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  // B's edge data is transformed once here instead of once for each of A's edges. At least one
  // slot is requested so that the size is never zero.
  v3* bm = (v3*)arena_alloc(arena, sizeof(v3) * 4 * (eb ? eb : 1), 16, 0);  // m1, m2, f, q per edge
  for (u32 i = 0; i < eb; ++i) {
    // Relies on the two halves of an edge lying next to each other at 2i and 2i + 1. The recorded
    // edge index is therefore even, which the cache check tests for.
    const HullHalfEdge* h0 = &b->half_edges[2 * i];
    const HullHalfEdge* h1 = &b->half_edges[2 * i + 1];
    v3 p0 = b->vertices[h0->vertex], p1 = b->vertices[h1->vertex];
    bm[4 * i + 0] = v3_neg(mul(xf, plane_n(b, h0->face)));
    bm[4 * i + 1] = v3_neg(mul(xf, plane_n(b, h1->face)));
    bm[4 * i + 2] = v3_neg(mul(xf, v3_sub(p1, p0)));
    bm[4 * i + 3] = v3_neg(point_to_a(xf, p0));
  }
  for (u32 i = 0; i < eb; ++i) {
    v3 m1 = bm[4 * i], m2 = bm[4 * i + 1], f = bm[4 * i + 2], qb = bm[4 * i + 3];
    for (u32 j = 0; j < ea; ++j) {
      const HullHalfEdge* h0 = &a->half_edges[2 * j];
      const HullHalfEdge* h1 = &a->half_edges[2 * j + 1];
      v3 p = a->vertices[h0->vertex];
      v3 e = v3_sub(a->vertices[h1->vertex], p);
      v3 axis;
      if (!edge_pair_axis(plane_n(a, h0->face), plane_n(a, h1->face), e, m1, m2, f, -1e-4f, false, &axis)) continue;
      // qb is the negated point of B, so this is dot(axis, point of B - p), the gap along the axis
      // from A to B.
      f32 s = -v3_dot(axis, v3_add(p, qb));
      if (s > q->edges.separation) q->edges = PhysHullAxis{axis, s, 2 * j, 2 * i, PHYS_HULL_CACHE_EDGES};
      if (stop_early && s > margin) {
        q->separating = PHYS_HULL_CACHE_EDGES;
        // The early return has to close the arena scope as well, or the scratch memory would stay
        // in use.
        temp_scope_end(&scope);
        return q;
      }
    }
  }
  temp_scope_end(&scope);
  return q;
}

// Walks the edges leaving support vertex v, takes the one most nearly perpendicular to n, and
// picks whichever of its two faces opposes n more. For a box resting flat, with n = (0, 0, 1), the
// bottom edges score 0 and the upright one 1; the faces beside a bottom edge score -1 and 0, so
// the bottom face wins. n must be in this hull's frame.
u32 phys_hull_incident_face(const HullView* hull, u32 v, v3 n) {
  u32 h0 = hull->vertex_edges[v];
  u32 h = h0, best_edge = h0;
  f32 best = __builtin_inff();
  u32 guard = 0;
  do {
    v3 dir = normalize_or_zero(v3_sub(he_vertex(hull, hull->half_edges[h].next), he_vertex(hull, h)));
    f32 d = fabsf(v3_dot(dir, n));
    if (d < best) {
      best = d;
      best_edge = h;
    }
    h = hull->half_edges[hull->half_edges[h].twin].next;
  } while (h != h0 && ++guard < hull->half_edge_count);
  u32 f0 = hull->half_edges[best_edge].face, f1 = hull->half_edges[hull->half_edges[best_edge].twin].face;
  return v3_dot(plane_n(hull, f0), n) < v3_dot(plane_n(hull, f1), n) ? f0 : f1;
}

// Keeps the part of the polygon with dot(n, p) <= d, walking from the last point round to the
// first. A convex polygon grows by at most one point per call. out must not overlap in, since a
// crossing can be written before the next input point is read.
u32 phys_clip_polygon_plane(const PhysClipPoint* in, u32 count, PhysClipPoint* out, v3 n, f32 d, u32 plane_id, v3 ref_n,
                            f32 ref_d) {
  if (count == 0) return 0;
  u32 k = 0;
  const PhysClipPoint* prev = &in[count - 1];
  f32 fp = v3_dot(n, prev->position) - d;
  for (u32 i = 0; i < count; ++i) {
    const PhysClipPoint* cur = &in[i];
    f32 fc = v3_dot(n, cur->position) - d;
    bool pin = fp <= 0.0f, cin = fc <= 0.0f;
    if (pin != cin) {
      PhysClipPoint x;
      // One distance is above zero and the other is not, so the divisor is never zero. With fp =
      // -1 and fc = 3 the crossing lies at -1 / -4 = 0.25 of the way.
      x.position = v3_add(prev->position, v3_scale(v3_sub(cur->position, prev->position), fp / (fp - fc)));
      x.separation = v3_dot(ref_n, x.position) - ref_d;
      // The high half of an id names the edge arriving at the point and the low half the edge
      // leaving it. Going out, the point arrives on the current edge and leaves along the clip
      // plane; coming in, it arrives along the plane and leaves on the edge that prev started.
      x.id = pin ? ((cur->id & 0xffff0000u) | (plane_id & 0xffffu)) : ((plane_id << 16) | (prev->id & 0xffffu));
      out[k++] = x;
    }
    if (cin) out[k++] = *cur;
    prev = cur;
    fp = fc;
  }
  return k;
}

// Keeps at most four points that spread widely over the contact area. Up to four inputs are copied
// as they are, without a margin test. Beyond that the input array is reordered as points are
// taken, so the caller must not use it afterwards.
u32 phys_manifold_reduce(PhysClipPoint* c, u32 count, v3 n, f32 margin, f32 eps, PhysKernelPoint* out) {
  if (count <= 4) {
    for (u32 i = 0; i < count; ++i) out[i] = PhysKernelPoint{c[i].position, c[i].separation, c[i].id};
    return count;
  }
  // Picks a fixed vector with a zero where n has a large component, so the two cannot be parallel
  // and the cross product is not zero. u depends on n alone, which keeps the starting point steady
  // while the normal holds.
  v3 k = fabsf(n.x) > 0.5f ? v3{0, 0.42f, 0.67f} : (fabsf(n.y) > 0.5f ? v3{-0.42f, 0, 0.67f} : v3{-0.42f, -0.67f, 0});
  v3 u = normalize_or_zero(v3_cross(n, k));
  u32 kept = 0;
  auto take = [&](u32 i) {
    out[kept++] = PhysKernelPoint{c[i].position, c[i].separation, c[i].id};
    // Fills the hole with the last point and shrinks count, so later passes cannot choose the same
    // point twice.
    c[i] = c[--count];
  };
  // First: the extreme point along u among those within the margin.
  i32 best_i = -1;
  f32 best = -3.4028235e38f;
  for (u32 i = 0; i < count; ++i) {
    // The margin is tested for the first point alone; the later passes choose by spread and depth.
    if (!(c[i].separation <= margin)) continue;
    f32 v = v3_dot(u, c[i].position) - c[i].separation;
    if (best_i < 0 || v > best) {
      best = v;
      best_i = (i32)i;
    }
  }
  if (best_i < 0) return 0;
  take((u32)best_i);
  v3 p0 = out[0].position;
  // Second: the farthest in the plane (deep points weigh more).
  best_i = -1;
  best = 0.0f;
  for (u32 i = 0; i < count; ++i) {
    v3 d = v3_sub(c[i].position, p0);
    d = v3_sub(d, v3_scale(n, v3_dot(d, n)));
    f32 deep = fmaxf(0.0f, -c[i].separation);
    // Squared distance in the contact plane plus four times the squared depth: a point 0.5 deep
    // right beneath p0 scores 1, as much as a touching point one unit away.
    f32 v = v3_len_sq(d) + 4.0f * deep * deep;
    if (v > best) {
      best = v;
      best_i = (i32)i;
    }
  }
  // When the remaining points all score below eps squared, a single contact is enough.
  if (best_i < 0 || best < eps * eps) return kept;
  take((u32)best_i);
  v3 p1 = out[1].position;
  // Third: the largest triangle.
  best_i = -1;
  best = eps * eps;
  f32 sigma = 1.0f;
  for (u32 i = 0; i < count; ++i) {
    // Twice the signed area of the triangle. The sign gives its winding about n, which sigma keeps
    // for the outside test below.
    f32 sv = v3_dot(v3_cross(v3_sub(p1, p0), v3_sub(c[i].position, p0)), n);
    f32 v = fabsf(sv);
    if (best_i < 0 ? v >= best : v > best) {
      best = v;
      best_i = (i32)i;
      sigma = sv < 0.0f ? -1.0f : 1.0f;
    }
  }
  if (best_i < 0) return kept;
  take((u32)best_i);
  v3 p2 = out[2].position;
  // Fourth: the point farthest outside that triangle.
  best_i = -1;
  best = eps * eps;
  v3 tri[3] = {p0, p1, p2};
  for (u32 i = 0; i < count; ++i) {
    f32 v = -3.4028235e38f;
    for (u32 e = 0; e < 3; ++e) {
      v3 pa = tri[e], pb = tri[(e + 1) % 3];
      // Positive when the point is outside this edge, whatever the winding. For the triangle
      // (0,0), (1,0), (0,1) with n along z, the point (1,1) scores 1 on the slanted edge and -1 on
      // the others, so its maximum is 1. Points inside score below zero and are dropped.
      v = fmaxf(v, sigma * v3_dot(v3_cross(v3_sub(c[i].position, pa), v3_sub(pb, pa)), n));
    }
    if (v > best) {
      best = v;
      best_i = (i32)i;
    }
  }
  if (best_i < 0) return kept;
  take((u32)best_i);
  return kept;
}

// Works wholly in the frame of ref, with xf carrying inc into it. Of the query it uses the two
// indices and the kind; normal and plane are read again from the hull.
void phys_hull_face_contact(PhysKernelManifold* out, const HullView* ref, const HullView* inc, const PhysHullTransform* xf,
                            const PhysHullAxis* query, f32 margin, f32 reduce_tolerance, PhysHullCache* cache_out) {
  out->count = 0;
  u32 rf = query->index_a, support = query->index_b;
  v3 n = plane_n(ref, rf);
  f32 d = plane_d(ref, rf);
  u32 inc_face = phys_hull_incident_face(inc, support, mul_t(xf, n));
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  // Room for the incident polygon plus one extra point for each side plane of the reference face.
  u32 cap = ref->vertex_count + inc->vertex_count + 8;
  PhysClipPoint* poly[2];
  poly[0] = (PhysClipPoint*)arena_alloc(arena, sizeof(PhysClipPoint) * cap, 16, 0);
  poly[1] = (PhysClipPoint*)arena_alloc(arena, sizeof(PhysClipPoint) * cap, 16, 0);
  // The incident polygon in the reference frame; ids name the arriving and leaving half-edges.
  u32 count = 0;
  u32 first = inc->face_edges[inc_face];
  u32 prev = first;
  // Finds the half-edge that comes before first in the face loop, so that the first point's id can
  // name its arriving edge.
  for (u32 h = inc->half_edges[first].next, guard = 0; h != first && guard < inc->half_edge_count; h = inc->half_edges[h].next, ++guard)
    prev = h;
  u32 h = first;
  do {
    v3 p = point_to_a(xf, he_vertex(inc, h));
    // Bit 0x100 marks a half-edge of the incident hull. The clip planes pass their reference
    // half-edge without it, so equal indices from the two hulls stay distinct.
    poly[0][count++] = PhysClipPoint{p, v3_dot(n, p) - d, ((prev | 0x100u) << 16) | (h | 0x100u)};
    prev = h;
    h = inc->half_edges[h].next;
  } while (h != first && count < cap);
  // Clip by the side planes of the reference face.
  u32 cur = 0;
  u32 e = ref->face_edges[rf];
  u32 guard = 0;
  do {
    if (count < 3) break;
    v3 u = he_vertex(ref, e), w = he_vertex(ref, ref->half_edges[e].next);
    // Edge direction cross normal points out of a face that runs counter-clockwise seen from
    // outside, so clipping keeps the side the face is on.
    v3 pn = normalize_or_zero(v3_cross(v3_sub(w, u), n));
    count = phys_clip_polygon_plane(poly[cur], count, poly[cur ^ 1], pn, v3_dot(pn, u), e, n, d);
    cur ^= 1;
    e = ref->half_edges[e].next;
  } while (e != ref->face_edges[rf] && ++guard < ref->half_edge_count);
  bool wrote = false;
  if (count >= 3) {
    f32 smin = __builtin_inff();
    for (u32 i = 0; i < count; ++i) {
      PhysClipPoint* p = &poly[cur][i];
      // Moves the point halfway to the reference plane, midway between the two surfaces: at
      // separation -0.02 it shifts 0.01 along n. The stored separation stays whole.
      p->position = v3_sub(p->position, v3_scale(n, 0.5f * p->separation));
      smin = fminf(smin, p->separation);
    }
    if (smin < margin) {
      out->normal = n;
      out->count = phys_manifold_reduce(poly[cur], count, n, margin, reduce_tolerance, out->points);
      // Caches the least separation of the whole clipped polygon, taken before the reduction to
      // four points.
      write_cache(cache_out, smin, query->kind, rf, support);
      wrote = out->count > 0;
    }
  }
  if (!wrote) memset(cache_out, 0, sizeof(*cache_out));
  temp_scope_end(&scope);
}

// Runs the face test with the hulls swapped, in B's frame, then carries normal, points and ids
// back to A's convention.
void phys_hull_face_contact_b(PhysKernelManifold* out, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                              const PhysHullAxis* query, f32 margin, f32 reduce_tolerance, PhysHullCache* cache_out) {
  PhysHullTransform inv = inverse(xf);
  PhysHullAxis q = *query;
  q.normal = v3_neg(mul_t(xf, query->normal));
  q.index_a = query->index_b;  // B's face
  q.index_b = query->index_a;  // A's support vertex
  phys_hull_face_contact(out, b, a, &inv, &q, margin, reduce_tolerance, cache_out);
  if (out->count == 0) return;
  out->normal = v3_neg(mul(xf, out->normal));
  for (u32 i = 0; i < out->count; ++i) {
    PhysKernelPoint* p = &out->points[i];
    p->position = point_to_a(xf, p->position);
    u32 hi = p->feature_id >> 16, lo = p->feature_id & 0xffffu;
    // Swapping the halves and flipping 0x100 makes the flag mean an edge of B here too, so the
    // same edge crossing keeps its name whichever hull is the reference. Arriving 0x105 and
    // leaving 0x002 become 0x102 and 0x005.
    p->feature_id = ((lo ^ 0x100u) << 16) | (hi ^ 0x100u);
  }
  write_cache(cache_out, cache_out->separation, PHYS_HULL_CACHE_FACE_B, query->index_a, query->index_b);
}

// Finds the closest points of the two edges' lines and puts one contact midway between them. On
// false the manifold is untouched but cache_out is cleared.
bool phys_hull_edge_contact(PhysKernelManifold* out, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                            const PhysHullAxis* query, PhysHullCache* cache_out) {
  u32 ia = query->index_a, ib = query->index_b;
  v3 a0 = he_vertex(a, ia), a1 = he_vertex(a, a->half_edges[ia].twin);
  v3 b0 = point_to_a(xf, he_vertex(b, ib)), b1 = point_to_a(xf, he_vertex(b, b->half_edges[ib].twin));
  v3 da = v3_sub(a1, a0), db = v3_sub(b1, b0), r = v3_sub(a0, b0);
  f32 aa = v3_dot(da, da), ee = v3_dot(db, db), bb = v3_dot(da, db), cc = v3_dot(da, r), ff = v3_dot(db, r);
  f32 den = aa * ee - bb * bb;
  f32 s, t;
  // Parallel lines have no unique closest pair, so B's first end is held fixed and projected onto
  // A's edge.
  if (den * den < kTinySq) {
    s = aa > 0.0f ? -cc / aa : 0.0f;
    t = 0.0f;
  } else {
    s = (bb * ff - cc * ee) / den;
    t = (aa * ff - bb * cc) / den;
  }
  // A closest point beyond either end means the edges do not meet there. Written as a negated test
  // so that NaN is refused too.
  if (!(s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f)) {
    memset(cache_out, 0, sizeof(*cache_out));
    return false;
  }
  v3 pa = v3_add(a0, v3_scale(da, s)), pb = v3_add(b0, v3_scale(db, t));
  f32 sep = v3_dot(v3_sub(pb, pa), query->normal);
  out->normal = query->normal;
  out->count = 1;
  out->points[0] = PhysKernelPoint{v3_scale(v3_add(pa, pb), 0.5f), sep, (ia << 16) | ib | 0x100u};
  write_cache(cache_out, sep, PHYS_HULL_CACHE_EDGES, ia, ib);
  return true;
}

void phys_hull_hull_manifold(const HullView* a, const HullView* b, const PhysHullTransform* xf, f32 margin, f32 tolerance,
                             PhysHullCache* cache, PhysKernelManifold* out) {
  out->count = 0;
  cache->still_separated = 0;
  f32 reduce = 4.0f * tolerance;
  u32 kind = cache->kind;
  // A cached pair may not fit these hulls, so its indices are checked before use. Edge indices
  // must be even because the code below also reads index + 1.
  if ((kind == PHYS_HULL_CACHE_FACE_A && cache->index_a >= a->face_count) ||
      (kind == PHYS_HULL_CACHE_FACE_B && cache->index_b >= b->face_count) ||
      (kind == PHYS_HULL_CACHE_EDGES && ((cache->index_a & 1) || (cache->index_b & 1) || cache->index_a >= a->half_edge_count ||
                                         cache->index_b >= b->half_edge_count)) ||
      kind > PHYS_HULL_CACHE_EDGES)
    kind = PHYS_HULL_CACHE_NONE;
  cache->kind = (u8)kind;
  // Retried contacts write their cache here, leaving the caller's entry alone. Drift is thus
  // measured from the last full query and cannot creep by small steps that each pass the
  // tolerance.
  PhysHullCache scratch_cache;
  if (kind == PHYS_HULL_CACHE_FACE_A) {
    u32 f = cache->index_a;
    v3 n = plane_n(a, f);
    u32 v = phys_hull_farthest_vertex(b, mul_t(xf, v3_neg(n)));
    f32 s = v3_dot(n, point_to_a(xf, b->vertices[v])) - plane_d(a, f);
    if (s >= margin) {
      // The flag says that the cached pair still settles the result, not that the hulls are apart:
      // it is also set when contacts are reused below. The point count tells the two cases apart.
      cache->still_separated = 1;
      return;
    }
    PhysHullAxis q = {n, s, f, v, PHYS_HULL_CACHE_FACE_A};
    phys_hull_face_contact(out, a, b, xf, &q, margin, reduce, &scratch_cache);
    if (out->count && fabsf(cache->separation - least_separation(out)) < tolerance) {
      cache->still_separated = 1;
      return;
    }
  } else if (kind == PHYS_HULL_CACHE_FACE_B) {
    u32 f = cache->index_b;
    v3 nb = plane_n(b, f);
    v3 na = mul(xf, nb);
    u32 v = phys_hull_farthest_vertex(a, v3_neg(na));
    f32 s = v3_dot(nb, mul_t(xf, v3_sub(a->vertices[v], xf->t))) - plane_d(b, f);
    if (s >= margin) {
      cache->still_separated = 1;
      return;
    }
    PhysHullAxis q = {v3_neg(na), s, v, f, PHYS_HULL_CACHE_FACE_B};
    phys_hull_face_contact_b(out, a, b, xf, &q, margin, reduce, &scratch_cache);
    if (out->count && fabsf(cache->separation - least_separation(out)) < tolerance) {
      cache->still_separated = 1;
      return;
    }
  } else if (kind == PHYS_HULL_CACHE_EDGES) {
    u32 ia = cache->index_a, ib = cache->index_b;
    const HullHalfEdge* a0 = &a->half_edges[ia];
    const HullHalfEdge* a1 = &a->half_edges[ia + 1];
    const HullHalfEdge* b0 = &b->half_edges[ib];
    const HullHalfEdge* b1 = &b->half_edges[ib + 1];
    v3 e = v3_sub(a->vertices[a1->vertex], a->vertices[a0->vertex]);
    v3 m1 = v3_neg(mul(xf, plane_n(b, b0->face))), m2 = v3_neg(mul(xf, plane_n(b, b1->face)));
    v3 f = v3_neg(mul(xf, v3_sub(b->vertices[b1->vertex], b->vertices[b0->vertex])));
    v3 axis;
    // Looser than the full query, which uses a limit of -1e-4 and strict comparison, so a pair
    // found there is not lost to a tiny change in the pose.
    if (edge_pair_axis(plane_n(a, a0->face), plane_n(a, a1->face), e, m1, m2, f, 0.0f, true, &axis)) {
      f32 s = v3_dot(axis, v3_sub(point_to_a(xf, b->vertices[b1->vertex]), a->vertices[a1->vertex]));
      if (s > margin) {
        cache->still_separated = 1;
        return;
      }
      PhysHullAxis q = {axis, s, ia, ib, PHYS_HULL_CACHE_EDGES};
      if (phys_hull_edge_contact(out, a, b, xf, &q, &scratch_cache) &&
          fabsf(out->points[0].separation - cache->separation) < tolerance) {
        cache->still_separated = 1;
        return;
      }
    }
  }

  // Full query.
  u32 last_kind = kind;
  memset(cache, 0, sizeof(*cache));
  out->count = 0;
  PhysHullQuery q;
  phys_hull_query(&q, a, b, xf, margin, 1);
  if (q.separating) {
    const PhysHullAxis* ax = q.separating == PHYS_HULL_CACHE_FACE_A ? &q.face_a : (q.separating == PHYS_HULL_CACHE_FACE_B ? &q.face_b : &q.edges);
    // Remembers the separating axis, so the next call can confirm the gap with one test instead of
    // a full search.
    write_cache(cache, ax->separation, q.separating, ax->index_a, ax->index_b);
    return;
  }
  // B's face is the reference on a tie. Two faces of nearly equal separation (equal pieces lying
  // flat on each other) keep the reference side they had: a flip renames every point.
  f32 face_bias = 0.05f * tolerance;
  // With a tolerance of 0.01 the bias is 0.0005. For A at -0.0100 and B at -0.0097, A stays the
  // reference if it was the last one; otherwise B is used.
  bool face_b = last_kind == PHYS_HULL_CACHE_FACE_A ? q.face_b.separation > q.face_a.separation + face_bias
                                                    : q.face_a.separation <= q.face_b.separation + face_bias;
  if (!face_b) {
    phys_hull_face_contact(out, a, b, xf, &q.face_a, margin, reduce, cache);
  } else {
    phys_hull_face_contact_b(out, a, b, xf, &q.face_b, margin, reduce, cache);
  }
  // An edge contact must beat the face manifold by more than the tolerance, which favours faces
  // and their several points. It is built in locals, so if the edges miss each other the face
  // result and its cache remain.
  if (q.edges.index_a != 0xffffffffu && (out->count == 0 || q.edges.separation > least_separation(out) + tolerance)) {
    PhysKernelManifold edge;
    PhysHullCache edge_cache;
    if (phys_hull_edge_contact(&edge, a, b, xf, &q.edges, &edge_cache)) {
      *out = edge;
      *cache = edge_cache;
    }
  }
}

QX_PHYS_NS_END
