/*
 * Reduces spheres and capsules to their cores, a point or a segment, moves B's core into A's frame
 * and brings in the radii for the range tests, separations and contact points. Pairs of round
 * shapes end in sphere_core or in clipping one core to the extent of the other. A hull against a
 * round shape first runs phys_gjk_distance: while the core is clear of the hull its result directs
 * the contact, and once they touch the face planes and edges are searched instead. These kernels
 * set out->count to 0 first, so an early return means no contact. Two hulls go to
 * phys_hull_hull_manifold.
 */
#include "engine/physics_collision/physics_convex.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

namespace {

// Squared lengths at or below this count as zero; above it 1 / sqrtf stays finite.
const f32 kTinySq = 1.17549435e-35f;
// A length, not a square. At a GJK distance this small the two closest points no longer give a
// dependable direction, so the hull kernels take the normal from planes or edges.
const f32 kGjkTouch = 1.1920929e-5f;
const f32 kCoreTolerance = 1.1920929e-5f;   // degenerate core length (squared) in the closest points
// This is the squared sine of the angle between the cores: 0.05 squared, about 2.9 degrees.
const f32 kParallelSq = 0.0025f;             // |uA × uB|² below this: parallel cores
const f32 kMinCoreLength = 0.005f;           // cores shorter than this give one point
const f32 kCrossingSq = 2.4999998e-9f;       // cores within 5e-5 of each other
// A cosine: a GJK normal within about 3.6 degrees of a face normal is treated as that face.
const f32 kFaceAlign = 0.998f;

inline v3 normalize_or_zero(v3 v) {
  f32 l = v3_len_sq(v);
  return l > kTinySq ? v3_scale(v, 1.0f / sqrtf(l)) : v3{0, 0, 0};
}
inline v3 plane_n(const HullView* h, u32 f) { return v3{h->planes[f].x, h->planes[f].y, h->planes[f].z}; }
inline f32 clamp01(f32 v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
// The count must be set before the first call, since it names the slot that is written.
inline void add_point(PhysKernelManifold* out, v3 p, f32 s, u32 id) { out->points[out->count++] = PhysKernelPoint{p, s, id}; }

// Sphere core c_A (radius rA) against c_B (radius rB).
void sphere_core(v3 ca, f32 ra, v3 cb, f32 rb, f32 margin, PhysKernelManifold* out) {
  v3 d = v3_sub(cb, ca);
  f32 dsq = v3_len_sq(d);
  f32 reach = ra + rb + margin;
  // Radii 1 and 0.5 with margin 0.02 reach 1.52. Centres 1.4 apart pass, give separation -0.1, and
  // the point lies 0.95 from ca, midway between the surfaces at 1.0 and 0.9.
  if (dsq > reach * reach) return;
  f32 len = sqrtf(dsq);
  // Coincident centres have no direction between them, so the up axis stands in and the normal
  // stays unit length.
  v3 n = dsq > kTinySq ? v3_scale(d, 1.0f / len) : v3{0, 1, 0};
  v3 p = v3_scale(v3_add(v3_add(ca, v3_scale(n, ra)), v3_sub(cb, v3_scale(n, rb))), 0.5f);
  out->normal = n;
  add_point(out, p, len - (ra + rb), 0);
}

v3 closest_on_segment(v3 p0, v3 p1, v3 q) {
  v3 e = v3_sub(p1, p0);
  // t is compared with the squared length before any division. A segment of zero length gives t =
  // 0 and returns p0, so l2 is not zero where it divides.
  f32 t = v3_dot(v3_sub(q, p0), e);
  if (t <= 0.0f) return p0;
  f32 l2 = v3_len_sq(e);
  if (t > l2) return p1;
  return v3_add(p0, v3_scale(e, t / l2));
}

// Closest points of two hull-edge and core segments: parameters, false when either leaves [0, 1].
bool segment_params(v3 a0, v3 a1, v3 b0, v3 b1, f32* ga, f32* sb) {
  v3 da = v3_sub(a1, a0), db = v3_sub(b1, b0), r = v3_sub(a0, b0);
  f32 aa = v3_dot(da, da), ee = v3_dot(db, db), bb = v3_dot(da, db), cc = v3_dot(da, r), ff = v3_dot(db, r);
  f32 den = aa * ee - bb * bb;
  f32 g, s;
  // Parallel segments have no unique closest pair: s is pinned to b0 and g is the projection of b0
  // onto the first segment.
  if (den * den < kTinySq) {
    g = aa > 0.0f ? v3_dot(v3_sub(b0, a0), da) / aa : 0.0f;
    s = 0.0f;
  } else {
    g = (bb * ff - cc * ee) / den;
    s = (aa * ff - bb * cc) / den;
  }
  *ga = g;
  *sb = s;
  // Parameters outside the segments are reported, not clamped, because the pair is then not an
  // edge crossing and the caller must not write an edge contact.
  return g >= 0.0f && g <= 1.0f && s >= 0.0f && s <= 1.0f;
}

}  // namespace

// ---- sphere and capsule ------------------------------------------------------------------------

void phys_collide_sphere_sphere(const SphereCollider* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                                PhysKernelManifold* out) {
  out->count = 0;
  sphere_core(a->center, a->radius, v3_add(quat_rotate(rotation, b->center), position), b->radius, margin, out);
}

void phys_collide_capsule_sphere(const CapsuleCollider* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                                 PhysKernelManifold* out) {
  out->count = 0;
  v3 c = v3_add(quat_rotate(rotation, b->center), position);
  // The core point nearest to the sphere's centre acts as a sphere of the capsule's radius.
  sphere_core(closest_on_segment(a->point_a, a->point_b, c), a->radius, c, b->radius, margin, out);
}

u32 phys_clip_segment_plane(const PhysClipSegment* in, PhysClipSegment* out, v3 n, f32 offset) {
  // The result is built in a local because callers pass the same segment as input and output.
  PhysClipSegment r;
  r.count = 0;
  if (in->count == 0) {
    *out = r;
    return 0;
  }
  f32 m0 = v3_dot(n, in->points[0]) - offset;
  f32 m1 = in->count > 1 ? v3_dot(n, in->points[1]) - offset : 0.0f;
  if (m0 <= 0.0f) {
    r.points[r.count] = in->points[0];
    r.ids[r.count++] = in->ids[0];
  }
  if (in->count > 1 && m1 <= 0.0f) {
    r.points[r.count] = in->points[1];
    r.ids[r.count++] = in->ids[1];
  }
  // Opposite signs mean one end was kept and the other is replaced by the cut. An end exactly on
  // the plane gives a product of 0 and no cut, so the result may hold one point.
  if (in->count > 1 && m0 * m1 < 0.0f && r.count < 2) {
    f32 f = m0 / (m0 - m1);
    r.points[r.count] = v3_add(in->points[0], v3_scale(v3_sub(in->points[1], in->points[0]), f));
    // The cut point takes the id of the end it replaces. With m0 = 1 and m1 = -3, f is 0.25 and
    // the output is p1 followed by the cut with p0's id: the order has swapped, and the ids tell
    // the ends apart.
    r.ids[r.count++] = m0 > 0.0f ? in->ids[0] : in->ids[1];
  }
  *out = r;
  return r.count;
}

void phys_collide_capsule_capsule(const CapsuleCollider* a, const CapsuleCollider* b, v3 position, quat rotation,
                                  f32 margin, PhysKernelManifold* out) {
  out->count = 0;
  v3 p0 = a->point_a, p1 = a->point_b;
  v3 q0 = v3_add(quat_rotate(rotation, b->point_a), position);
  v3 q1 = v3_add(quat_rotate(rotation, b->point_b), position);
  f32 ra = a->radius, rb = b->radius;
  v3 d1 = v3_sub(p1, p0), d2 = v3_sub(q1, q0), r = v3_sub(p0, q0);
  f32 D = v3_len_sq(d1), E = v3_len_sq(d2), k = v3_dot(r, d1), h = v3_dot(r, d2);
  f32 s, t;
  // D and E are squared lengths. A core below the tolerance is treated as its first point, which
  // also keeps D and E out of the divisions below.
  if (D < kCoreTolerance && E < kCoreTolerance) {
    s = t = 0.0f;
  } else if (D < kCoreTolerance) {
    s = 0.0f;
    t = clamp01(h / E);
  } else if (E < kCoreTolerance) {
    t = 0.0f;
    s = clamp01(-k / D);
  } else {
    f32 bb = v3_dot(d1, d2);
    f32 den = D * E - bb * bb;
    // For parallel cores any s on the overlap would do; 0 is taken, and the clamping of t below
    // corrects s when it falls beside B's core.
    s = den > kTinySq ? clamp01((h * bb - E * k) / den) : 0.0f;
    t = (s * bb + h) / E;
    // Once t is clamped to an end of B's core, s is no longer the best match and is solved again
    // for that end: s = (t * bb - k) / D.
    if (t < 0.0f) {
      t = 0.0f;
      s = clamp01(-k / D);
    } else if (t > 1.0f) {
      t = 1.0f;
      s = clamp01((bb - k) / D);
    }
  }
  v3 ca = v3_add(p0, v3_scale(d1, s)), cb = v3_add(q0, v3_scale(d2, t));
  v3 v = v3_sub(cb, ca);
  f32 vsq = v3_len_sq(v);
  f32 reach = ra + rb + margin;
  if (vsq > reach * reach) return;
  f32 la = sqrtf(D), lb = sqrtf(E);
  // Nearly parallel cores side by side: two points from B's core clipped to A's extent.
  if (la >= kMinCoreLength && lb >= kMinCoreLength) {
    v3 ua = v3_scale(d1, 1.0f / la), ub = v3_scale(d2, 1.0f / lb);
    if (v3_len_sq(v3_cross(ua, ub)) < kParallelSq) {
      PhysClipSegment seg = {{q0, q1}, {PHYS_CLIP_ID_P0, PHYS_CLIP_ID_P1}, 2};
      // These two planes keep the part of B's core between A's ends. If A spans x = 0 to 2 and B x
      // = -1 to 1, the points left are x = 1 and x = 0, the latter with the id of q0.
      phys_clip_segment_plane(&seg, &seg, v3_neg(ua), -v3_dot(ua, p0));
      phys_clip_segment_plane(&seg, &seg, ua, v3_dot(ua, p1));
      if (seg.count == 2) {
        v3 ak[2], nk[2];
        f32 dk[2];
        bool ok = true;
        for (u32 i = 0; i < 2 && ok; ++i) {
          ak[i] = closest_on_segment(p0, p1, seg.points[i]);
          v3 g = v3_sub(seg.points[i], ak[i]);
          dk[i] = sqrtf(v3_len_sq(g));
          // A clipped point on A's core has no direction of its own: fall back to one point.
          ok = v3_len_sq(g) >= kCrossingSq && dk[i] <= ra + rb;
          if (ok) nk[i] = v3_scale(g, 1.0f / dk[i]);
        }
        if (ok) {
          v3 n = normalize_or_zero(v3_add(nk[0], nk[1]));
          out->normal = n;
          for (u32 i = 0; i < 2; ++i) {
            v3 p = v3_scale(v3_add(v3_add(ak[i], v3_scale(nk[i], ra)), v3_sub(seg.points[i], v3_scale(n, rb))), 0.5f);
            add_point(out, p, dk[i] - (ra + rb), seg.ids[i]);
          }
          return;
        }
      }
    }
  }
  // One point. Cores that cross (or meet end to end) have no direction between them: the normal
  // is then perpendicular to both cores, else the up axis, and the overlap is the full radius sum.
  v3 n;
  f32 sep;
  if (vsq < kCrossingSq) {
    v3 c = v3_cross(d1, d2);
    f32 csq = v3_len_sq(c);
    // The second test is relative to the core lengths: the sine of the angle must exceed 1e-5, so
    // short cores are judged like long ones.
    n = (csq > kTinySq && csq > 1e-10f * D * E) ? v3_scale(c, 1.0f / sqrtf(csq)) : v3{0, 1, 0};
    sep = -(ra + rb);
  } else {
    f32 len = sqrtf(vsq);
    n = v3_scale(v, 1.0f / len);
    sep = len - (ra + rb);
  }
  out->normal = n;
  add_point(out, v3_scale(v3_add(v3_add(ca, v3_scale(n, ra)), v3_sub(cb, v3_scale(n, rb))), 0.5f), sep, 0);
}

// ---- hulls -------------------------------------------------------------------------------------

void phys_collide_hull_sphere(const HullView* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                              PhysGjkCache* cache, PhysKernelManifold* out) {
  out->count = 0;
  v3 c = v3_add(quat_rotate(rotation, b->center), position);
  PhysGjkShape sa = {a->vertices, a->vertex_count, a};
  PhysGjkShape sb = {&c, 1, nullptr};
  PhysGjkResult g;
  phys_gjk_distance(&g, &sa, &sb, cache);
  f32 rb = b->radius;
  if (g.distance > rb + margin) {
    // Clearing the cache makes the next query start from the first vertex pair instead of a
    // simplex left from an earlier pose.
    memset(cache, 0, sizeof(*cache));
    return;
  }
  v3 n;
  f32 w;
  if (g.distance > kGjkTouch) {
    n = normalize_or_zero(v3_sub(g.point_b, g.point_a));
    w = g.distance;
  } else {
    // The centre is on or inside the hull: the face with the greatest plane distance is the
    // shortest way out, and that distance is zero or negative inside.
    u32 best_f = 0;
    f32 best = -__builtin_inff();
    for (u32 f = 0; f < a->face_count; ++f) {
      f32 s = v3_dot(plane_n(a, f), c) - a->planes[f].w;
      if (s > best) {
        best = s;
        best_f = f;
      }
    }
    n = plane_n(a, best_f);
    w = best;
  }
  // Projects the centre along n onto the plane through GJK's point on A. Outside the hull, with
  // distance 0.3 and rb 0.5, the contact point lies 0.4 below the centre and the separation is
  // -0.2.
  v3 on_a = v3_sub(c, v3_scale(n, v3_dot(n, v3_sub(c, g.point_a))));
  out->normal = n;
  add_point(out, v3_scale(v3_add(v3_sub(c, v3_scale(n, rb)), on_a), 0.5f), w - rb, 0);
}

bool phys_clip_segment_face(const HullView* hull, u32 face, PhysClipSegment* seg) {
  v3 nf = plane_n(hull, face);
  u32 first = hull->face_edges[face];
  u32 e = first;
  // Bounds the walk round the face should the next links not lead back to the first edge.
  u32 guard = 0;
  do {
    v3 u = hull->vertices[hull->half_edges[e].vertex];
    u32 next = hull->half_edges[e].next;
    v3 w = hull->vertices[hull->half_edges[next].vertex];
    // Edge direction cross face normal points out of the face when its edges run counterclockwise
    // seen from outside. An edge of no length gives a zero normal and offset, which keeps both
    // points.
    v3 pn = v3_cross(normalize_or_zero(v3_sub(w, u)), nf);
    // On failure the segment is left partly clipped, so callers must not go on to use it.
    if (phys_clip_segment_plane(seg, seg, pn, v3_dot(pn, u)) < 2) return false;
    e = next;
  } while (e != first && ++guard < hull->half_edge_count);
  return true;
}

void phys_face_segment_points(const HullView* hull, u32 face, const PhysClipSegment* seg, f32 radius, PhysKernelManifold* out) {
  v3 n = plane_n(hull, face);
  f32 d = hull->planes[face].w;
  out->normal = n;
  out->count = 0;
  for (u32 i = 0; i < seg->count; ++i) {
    f32 s = v3_dot(n, seg->points[i]) - d;
    // The face lies s below the core point and the capsule's surface lies radius below it; half
    // their sum is the midpoint.
    add_point(out, v3_sub(seg->points[i], v3_scale(n, 0.5f * (s + radius))), s - radius, seg->ids[i]);
  }
}

void phys_hull_capsule_manifold(const HullView* a, v3 p0, v3 p1, f32 rb, f32 margin, const PhysGjkResult* g,
                                PhysKernelManifold* out) {
  out->count = 0;
  if (g->distance > kGjkTouch) {
    v3 m = g->normal;
    // The result is used as a face index, not a vertex index.
    u32 f = hull_support(a, m);
    v3 nf = plane_n(a, f);
    if (fabsf(v3_dot(nf, m)) > kFaceAlign) {
      PhysClipSegment seg = {{p0, p1}, {PHYS_CLIP_ID_P0, PHYS_CLIP_ID_P1}, 2};
      if (phys_clip_segment_face(a, f, &seg)) {
        f32 df = a->planes[f].w;
        // One end within reach is enough, and then both points are written, so the other may have
        // a separation beyond the margin.
        if (v3_dot(nf, seg.points[0]) - df <= rb + margin || v3_dot(nf, seg.points[1]) - df <= rb + margin) {
          phys_face_segment_points(a, f, &seg, rb, out);
          return;
        }
      }
    }
    out->normal = m;
    add_point(out, v3_scale(v3_add(g->point_a, v3_sub(g->point_b, v3_scale(m, rb))), 0.5f), g->distance - rb, 0);
    return;
  }
  // The core touches the hull: faces, then edges against the core direction.
  u32 best_f = 0;
  f32 face_sep = -__builtin_inff();
  for (u32 f = 0; f < a->face_count; ++f) {
    v3 nf = plane_n(a, f);
    // The lower end of the core decides for each plane, and the greatest of these values is the
    // face axis of least penetration.
    f32 s = fminf(v3_dot(nf, p0) - a->planes[f].w, v3_dot(nf, p1) - a->planes[f].w);
    if (s > face_sep) {
      face_sep = s;
      best_f = f;
    }
  }
  if (face_sep > rb) return;
  v3 e = v3_sub(p1, p0);
  u32 best_edge = 0xffffffffu;
  f32 edge_sep = -__builtin_inff();
  v3 edge_axis = {0, 0, 0};
  // Half-edges are read in pairs: j and j + 1 are the two directions of one edge, and their faces
  // are its two neighbours.
  for (u32 j = 0; j + 1 < a->half_edge_count; j += 2) {
    v3 n1 = plane_n(a, a->half_edges[j].face), n2 = plane_n(a, a->half_edges[j + 1].face);
    f32 e1 = v3_dot(n1, e), e2 = v3_dot(n2, e);
    // An axis perpendicular to the core lies between the two face normals only if their dot
    // products with e have opposite signs.
    if (e2 * e1 >= 0.0f) continue;
    // Skips edges whose two faces are both nearly parallel to the core, with cosines under 0.005,
    // where lambda would be a ratio of tiny numbers.
    if (2.5e-5f * v3_len_sq(e) > fmaxf(e1 * e1, e2 * e2)) continue;
    // Blends the normals so that the axis is perpendicular to e: with e1 = 1 and e2 = -3, lambda
    // is 0.25 and 0.75 * 1 + 0.25 * -3 = 0.
    f32 lambda = e1 / (e1 - e2);
    v3 ax = normalize_or_zero(v3{fmaf(lambda, n2.x - n1.x, n1.x), fmaf(lambda, n2.y - n1.y, n1.y), fmaf(lambda, n2.z - n1.z, n1.z)});
    v3 v = a->vertices[a->half_edges[j + 1].vertex];
    // The axis is perpendicular to both the core and the edge, so one point of each gives the
    // separation of the whole lines.
    f32 s = v3_dot(ax, v3_sub(p1, v));
    if (s > edge_sep) {
      edge_sep = s;
      best_edge = j;
      edge_axis = ax;
    }
  }
  if (best_edge != 0xffffffffu && edge_sep > rb) return;
  f32 s_min = face_sep - rb;
  bool face_written = false;
  PhysClipSegment seg = {{p0, p1}, {PHYS_CLIP_ID_P0, PHYS_CLIP_ID_P1}, 2};
  if (phys_clip_segment_face(a, best_f, &seg)) {
    v3 nf = plane_n(a, best_f);
    f32 df = a->planes[best_f].w;
    if (v3_dot(nf, seg.points[0]) - df <= margin || v3_dot(nf, seg.points[1]) - df <= margin) {
      phys_face_segment_points(a, best_f, &seg, rb, out);
      s_min = fminf(out->points[0].separation, out->points[1].separation);
      face_written = true;
    }
  }
  // An edge replaces written face points only when its axis is shallower than their deepest point
  // by more than the tolerance, which favours the two-point face contact when the two are close.
  if (best_edge != 0xffffffffu && (!face_written || edge_sep - rb > s_min + PHYS_HULL_TOLERANCE)) {
    v3 h0 = a->vertices[a->half_edges[best_edge].vertex], h1 = a->vertices[a->half_edges[best_edge + 1].vertex];
    f32 gpar, spar;
    // If the closest points fall outside either segment, the output stays as it was: the face
    // points, or none.
    if (segment_params(h0, h1, p0, p1, &gpar, &spar)) {
      v3 ph = v3_add(h0, v3_scale(v3_sub(h1, h0), gpar));
      v3 pc = v3_add(p0, v3_scale(e, spar));
      out->count = 0;
      out->normal = edge_axis;
      add_point(out, v3_scale(v3_add(ph, v3_sub(pc, v3_scale(edge_axis, rb))), 0.5f), v3_dot(v3_sub(pc, ph), edge_axis) - rb,
                best_edge | PHYS_EDGE_FEATURE);
    }
  }
}

void phys_collide_hull_capsule(const HullView* a, const CapsuleCollider* b, v3 position, quat rotation, f32 margin,
                               PhysGjkCache* cache, PhysKernelManifold* out) {
  out->count = 0;
  v3 core[2] = {v3_add(quat_rotate(rotation, b->point_a), position), v3_add(quat_rotate(rotation, b->point_b), position)};
  PhysGjkShape sa = {a->vertices, a->vertex_count, a};
  PhysGjkShape sb = {core, 2, nullptr};
  PhysGjkResult g;
  phys_gjk_distance(&g, &sa, &sb, cache);
  if (g.distance > b->radius + margin) {
    memset(cache, 0, sizeof(*cache));
    return;
  }
  phys_hull_capsule_manifold(a, core[0], core[1], b->radius, margin, &g, out);
}

// A share of the smaller hull's least extent, at most the fixed tolerance.
f32 phys_hull_pair_tolerance(const HullView* a, const HullView* b) {
  v3 ea = v3_sub(a->bounds.max, a->bounds.min), eb = v3_sub(b->bounds.max, b->bounds.min);
  // The thinnest dimension of either hull's bounds sets the scale, so a flat plate lowers the
  // tolerance however wide it is.
  f32 least = fminf(fminf(fminf(ea.x, ea.y), ea.z), fminf(fminf(eb.x, eb.y), eb.z));
  f32 t = PHYS_HULL_TOLERANCE_SHARE * least;
  return t < PHYS_HULL_TOLERANCE ? t : PHYS_HULL_TOLERANCE;
}

void phys_collide_hull_hull(const HullView* a, const HullView* b, v3 position, quat rotation, f32 margin,
                            PhysHullCache* cache, PhysKernelManifold* out) {
  PhysHullTransform xf = phys_hull_transform(rotation, position);
  phys_hull_hull_manifold(a, b, &xf, margin, phys_hull_pair_tolerance(a, b), cache, out);
}

QX_PHYS_NS_END
