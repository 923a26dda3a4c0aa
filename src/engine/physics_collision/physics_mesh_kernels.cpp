// Triangle contact kernels: sphere, capsule, and box or hull against one triangle, in the work
// frame of the mesh collide routine.
#include "engine/physics_collision/physics_mesh_kernels.h"

#include <math.h>
#include <string.h>

// Finds where a sphere, a capsule or a convex hull meets one triangle, and reports points,
// separations, one normal and a code for the triangle feature hit. Sphere and capsule start from
// closest points. The hull kernel compares triangle normal, hull faces and edge pairs as
// separating axes, clips one face against the other, and falls back on GJK when that leaves no
// point. Triangles are one-sided: a shape whose centre lies behind the plane, for hulls by more
// than the tolerance, gets no contact. PhysTriAxisState carries the deciding axis from one call to
// the next, so it must stay with the same hull and triangle, and phys_hull_edge_tables must fill
// the edge tables before phys_hull_triangle reads them.
QX_PHYS_NS_BEGIN

namespace {

// Mostly compared with squared lengths, so vectors shorter than about 3.4e-18 count as zero and
// the division by their length is skipped.
const f32 kTiny = 1.1754944e-35f;

// Edge e[i] runs from p[i] to the next corner, so cross(e[i], n) points out of the triangle; the
// side-plane tests below depend on that winding. The plane is dot(n, x) = offset. A degenerate
// triangle gets n = 0 and offset = 0, which makes each plane distance 0.
struct Tri {
  v3 p[3];
  v3 e[3];
  v3 n;
  f32 offset;
};

void tri_make(Tri* t, v3 p0, v3 p1, v3 p2) {
  t->p[0] = p0;
  t->p[1] = p1;
  t->p[2] = p2;
  t->e[0] = v3_sub(p1, p0);
  t->e[1] = v3_sub(p2, p1);
  t->e[2] = v3_sub(p0, p2);
  v3 n = v3_cross(t->e[0], v3_sub(p2, p0));
  f32 l2 = v3_len_sq(n);
  t->n = l2 > kTiny ? v3_scale(n, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
  t->offset = v3_dot(t->n, p0);
}

v3 normalize_or_zero(v3 v) {
  f32 l2 = v3_len_sq(v);
  return l2 > kTiny ? v3_scale(v, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
}

void begin(PhysTriContact* out, const Tri* t) {
  out->count = 0;
  out->triangle_normal = t->n;
}

// Sutherland–Hodgman against n · (x − q) ≤ 0; new vertices take keys by the clip rules and their
// separation against the reference plane.
u32 clip(const PhysTriPolyVertex* in, u32 count, PhysTriPolyVertex* out, v3 n, v3 q, u32 plane, v3 ref_n, f32 ref_d) {
  // `in` and `out` must be different buffers, because vertices are written while later ones are
  // still to be read. The walk starts with the last vertex as `a`, so the closing edge is clipped
  // too. Vertices beyond PHYS_TRI_POLY_MAX are dropped.
  u32 k = 0;
  if (count == 0) return 0;
  const PhysTriPolyVertex* a = &in[count - 1];
  f32 da = v3_dot(n, v3_sub(a->position, q));
  for (u32 i = 0; i < count; ++i) {
    const PhysTriPolyVertex* b = &in[i];
    f32 db = v3_dot(n, v3_sub(b->position, q));
    bool ain = da <= 0.0f, bin = db <= 0.0f;
    if (ain != bin && k < PHYS_TRI_POLY_MAX) {
      // The two ends lie on different sides, so da - db cannot be zero: da = -1 and db = 3 give s
      // = 0.25. A vertex on the plane counts as inside, and an edge leaving from it gives s = 0, a
      // second vertex at the same place with another key.
      f32 s = da / (da - db);
      PhysTriPolyVertex* v = &out[k++];
      v->position = v3_add(a->position, v3_scale(v3_sub(b->position, a->position), s));
      v->separation = v3_dot(ref_n, v->position) - ref_d;
      if (ain) {  // leaving the inner side: the outer vertex's b2 b3, b0 = plane, b1 = 0
        // With plane 2 and an old key of 0x01050107, leaving gives 0x01050002 and the entering
        // case below gives 0x00020107. The half that is kept names the polygon edge being cut, the
        // replaced half names the clip plane, and its zero flag byte tells the two kinds apart.
        v->key = (b->key & 0xffff0000u) | (plane & 0xffu);
      } else {    // entering: the previous vertex's b0 b1, b2 = plane, b3 = 0
        v->key = (a->key & 0x0000ffffu) | ((plane & 0xffu) << 16);
      }
    }
    if (bin && k < PHYS_TRI_POLY_MAX) out[k++] = *b;
    a = b;
    da = db;
  }
  return k;
}

}  // namespace

// Tests the regions around the triangle in turn: corners p0, p1, p2 give codes 6, 7, 8, edges
// p0p1, p1p2, p2p0 give 3, 4, 5, and the interior gives 1. The later tests rely on the earlier
// regions having been ruled out, so their order matters.
v3 phys_triangle_closest_point(v3 p, v3 p0, v3 p1, v3 p2, u8* code) {
  v3 ab = v3_sub(p1, p0), ac = v3_sub(p2, p0);
  v3 ap = v3_sub(p, p0);
  f32 d1 = v3_dot(ab, ap), d2 = v3_dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) {
    *code = 6;
    return p0;
  }
  v3 bp = v3_sub(p, p1);
  f32 d3 = v3_dot(ab, bp), d4 = v3_dot(ac, bp);
  if (d3 > 0.0f && d3 >= d4) {
    *code = 7;
    return p1;
  }
  // vc is the unscaled barycentric weight of p2; at or below zero, p lies beyond edge p0p1. For
  // corners (0,0,0), (4,0,0), (0,4,0) and p = (1,-2,0), d1 = 4, d3 = -12 and vc = -128, so the
  // point lies 4 / 16 = 0.25 along the edge, at (1,0,0).
  f32 vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    *code = 3;
    return v3_add(p0, v3_scale(ab, d1 / (d1 - d3)));
  }
  v3 cp = v3_sub(p, p2);
  f32 d5 = v3_dot(ab, cp), d6 = v3_dot(ac, cp);
  if (d6 >= 0.0f && d6 >= d5) {
    *code = 8;
    return p2;
  }
  f32 vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    *code = 5;
    return v3_add(p0, v3_scale(ac, d2 / (d2 - d6)));
  }
  f32 va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && d4 >= d3 && d5 >= d6) {
    *code = 4;
    return v3_add(p1, v3_scale(v3_sub(p2, p1), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  }
  *code = 1;
  f32 sum = va + vb + vc;
  return v3_add(p0, v3_add(v3_scale(ab, vb / sum), v3_scale(ac, vc / sum)));
}

// Turns a set of triangle corners, bit i for corner i, into the codes of
// phys_triangle_closest_point, so GJK results and direct results number features alike. Corners 0
// and 2 give bits 5 and code 5, edge p2p0; an empty set gives 0.
u8 phys_simplex_feature(u32 bits) {
  static const u8 table[8] = {0, 6, 7, 3, 8, 5, 4, 1};
  return bits < 8 ? table[bits] : 0;
}

void phys_sphere_triangle(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, v3 c, f32 r, f32 margin) {
  // Most triangles a sphere is tried against lie beyond its reach: the distance is tested before
  // the triangle's plane is made.
  out->count = 0;
  if (capacity < 1) return;
  u8 code;
  v3 q = phys_triangle_closest_point(c, p0, p1, p2, &code);
  v3 d = v3_sub(c, q);
  f32 d2 = v3_len_sq(d);
  f32 reach = r + margin;
  // Comparing squares avoids a root for triangles out of reach. On this return only count has been
  // written; triangle_normal keeps whatever it held.
  if (d2 > reach * reach) return;
  Tri t;
  tri_make(&t, p0, p1, p2);
  begin(out, &t);
  if (v3_dot(t.n, c) - t.offset < 0.0f) return;
  f32 dist = sqrtf(d2);
  // A centre lying on the triangle leaves no direction to normalize, so the triangle's normal
  // stands in.
  v3 normal = d2 > kTiny ? v3_scale(d, 1.0f / dist) : t.n;
  out->normal = normal;
  out->sort_key = d2;
  out->code = code;
  PhysTriPoint* pt = &out->points[0];
  // The point lies midway between the sphere's surface and the triangle. With r = 1 and the centre
  // 0.5 above the face, the surface is at -0.5, the point at -0.25 and the separation is -0.5.
  pt->position = v3_scale(v3_add(v3_sub(c, v3_scale(normal, r)), q), 0.5f);
  pt->separation = dist - r;
  pt->key = 0;
  out->count = 1;
}

// The capsule core clipped by the side planes of the triangle: two points, normal n, code 1.
static bool phys_capsule_face(PhysTriContact* out, const Tri* t, v3 a, v3 b, f32 r) {
  // Each end keeps its key when it is clipped, so the two contact points stay distinguishable
  // between steps. Nothing is written to `out` until the three side planes have passed, so a false
  // return leaves the caller's contact alone.
  PhysTriPolyVertex in[2] = {{a, 0, 0x00000000u}, {b, 0, 0x00010001u}};
  for (u32 i = 0; i < 3; ++i) {
    v3 sn = normalize_or_zero(v3_cross(t->e[i], t->n));
    f32 da = v3_dot(sn, v3_sub(in[0].position, t->p[i])), db = v3_dot(sn, v3_sub(in[1].position, t->p[i]));
    if (da > 0.0f && db > 0.0f) return false;
    if (da > 0.0f) in[0].position = v3_add(in[0].position, v3_scale(v3_sub(in[1].position, in[0].position), da / (da - db)));
    else if (db > 0.0f) in[1].position = v3_add(in[1].position, v3_scale(v3_sub(in[0].position, in[1].position), db / (db - da)));
  }
  for (u32 j = 0; j < 2; ++j) {
    f32 e = v3_dot(t->n, in[j].position) - t->offset;
    PhysTriPoint* pt = &out->points[j];
    // Moves the point from height e to (e - r) / 2, halfway between the capsule's surface and the
    // plane: e = 0.3 and r = 0.5 put it at -0.1, with separation -0.2.
    pt->position = v3_sub(in[j].position, v3_scale(t->n, (e + r) * 0.5f));
    pt->separation = e - r;
    pt->key = in[j].key;
  }
  out->normal = t->n;
  out->code = PHYS_TRI_FACE;
  out->count = 2;
  return true;
}

void phys_capsule_triangle(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, v3 a, v3 b, f32 r, f32 margin,
                           PhysGjkCache* cache) {
  Tri t;
  tri_make(&t, p0, p1, p2);
  begin(out, &t);
  // A face contact writes two points, so less room than that ends the test even where one point
  // would do.
  if (capacity < 2) return;
  v3 mid = v3_scale(v3_add(a, b), 0.5f);
  if (v3_dot(t.n, mid) - t.offset < 0.0f) return;
  v3 seg[2] = {a, b};
  PhysGjkShape sa = {t.p, 3, nullptr}, sb = {seg, 2, nullptr};
  PhysGjkResult g;
  phys_gjk_distance(&g, &sa, &sb, cache);
  f32 dist = sqrtf(v3_len_sq(v3_sub(g.point_b, g.point_a)));
  if (dist > r + margin) return;
  if (dist > 1.1920929e-05f) {
    v3 normal = v3_scale(v3_sub(g.point_b, g.point_a), 1.0f / dist);
    // When the closest direction is within about 78 degrees of the triangle's normal (cosine above
    // 0.2), the two-point face contact is preferred; if the core misses the side planes, the
    // single closest point below is used.
    if (fabsf(v3_dot(normal, t.n)) > 0.2f && phys_capsule_face(out, &t, a, b, r)) return;
    out->normal = normal;
    u32 bits = 0;
    for (u32 i = 0; i < cache->count && i < 3; ++i) bits |= 1u << cache->index_a[i];
    out->code = phys_simplex_feature(bits);
    PhysTriPoint* pt = &out->points[0];
    pt->position = v3_scale(v3_add(v3_sub(g.point_b, v3_scale(normal, r)), g.point_a), 0.5f);
    pt->separation = dist - r;
    pt->key = 0;
    out->count = 1;
    return;
  }
  // The core touches the triangle: the best axis perpendicular to the core across an edge,
  // against the face contact.
  f32 fa = v3_dot(t.n, a) - t.offset, fb = v3_dot(t.n, b) - t.offset;
  if ((fa < fb ? fa : fb) > r) return;
  v3 d = v3_sub(b, a);
  f32 dd = v3_len_sq(d);
  f32 edge_sep = -3.4028235e38f;
  i32 edge = -1;
  v3 edge_axis = {0, 0, 0};
  // The comparison below is strict, so this order also settles ties: edge 2 wins over 0, and 0
  // over 1.
  static const u32 order[3] = {2, 0, 1};
  for (u32 o = 0; o < 3; ++o) {
    u32 i = order[o];
    v3 u = normalize_or_zero(v3_cross(t.e[i], t.n));
    f32 F = v3_dot(u, d), E = v3_dot(t.n, d);
    // F and E are the parts of the core's direction across the edge, so this skips cores within
    // about 0.005 radians of parallel to it, where the perpendicular axis is ill-defined.
    if (F * F + E * E < 2.5e-5f * dd) continue;
    v3 axis;
    if (F * E <= 0.0f) {
      // k is chosen so that the axis is perpendicular to the core: F = 3 and E = -1 give k = 0.75,
      // and 0.25 * 3 + 0.75 * -1 = 0. When F and E share a sign, the other branch subtracts the
      // normal instead, which keeps k between 0 and 1.
      f32 k = F / (F - E);
      axis = normalize_or_zero(v3_add(v3_scale(u, 1.0f - k), v3_scale(t.n, k)));
    } else {
      f32 k = F / (F + E);
      axis = normalize_or_zero(v3_sub(v3_scale(u, 1.0f - k), v3_scale(t.n, k)));
    }
    f32 sep = v3_dot(v3_sub(a, t.p[i]), axis);
    if (sep > edge_sep) {
      edge_sep = sep;
      edge = (i32)i;
      edge_axis = axis;
    }
  }
  if (edge >= 0 && edge_sep > r) return;
  bool face = phys_capsule_face(out, &t, a, b, r);
  f32 face_sep = 3.4028235e38f;
  if (face) {
    f32 s0 = out->points[0].separation, s1 = out->points[1].separation;
    // Both points lie beyond the margin, so the face contact is withdrawn. Clearing count is what
    // cancels it; normal and code keep their values.
    if (!(s0 <= margin || s1 <= margin)) {
      out->count = 0;
      face = false;
    } else {
      face_sep = s0 < s1 ? s0 : s1;
    }
  }
  if (edge < 0) return;
  // The edge replaces a face contact only when its separation is larger by more than 0.005, which
  // keeps near ties on the two-point face. With face_sep = -0.020, an edge at -0.010 wins and one
  // at -0.018 does not.
  if (face && !(edge_sep - r > face_sep + 0.005f)) return;
  // The edge contact: the closest points of the core and the edge's line.
  out->count = 0;
  v3 q = t.p[edge], e = t.e[edge];
  f32 ee = v3_len_sq(e);
  if (ee <= kTiny) return;
  f32 along = v3_dot(d, e);
  f32 across = dd - along * along / ee;
  if (dd * 2.5e-5f > across) return;
  v3 w = v3_sub(a, q);
  f32 de = along, dw = v3_dot(d, w), ew = v3_dot(e, w);
  f32 den = dd * ee - de * de;
  if (den <= kTiny) return;
  f32 sc = (de * ew - ee * dw) / den, tc = (dd * ew - de * dw) / den;
  // Closest points of the two lines that fall outside either segment are refused, not clamped.
  // Since count was cleared above, the result is then no contact, even if a face contact had been
  // found.
  if (!(sc >= 0.0f && sc <= 1.0f && tc >= 0.0f && tc <= 1.0f)) return;
  v3 ps = v3_add(a, v3_scale(d, sc)), pe = v3_add(q, v3_scale(e, tc));
  PhysTriPoint* pt = &out->points[0];
  pt->position = v3_scale(v3_add(v3_sub(ps, v3_scale(edge_axis, r)), pe), 0.5f);
  pt->separation = edge_sep - r;
  pt->key = 0xFFu | (1u << 8) | ((u32)edge << 16);
  out->normal = edge_axis;
  out->code = (u8)(PHYS_TRI_EDGE0 + edge);
  out->count = 1;
}

// Relies on half-edges 2k and 2k + 1 being the two directions of one edge. Entry k therefore maps
// back to half-edge 2k, which is how contact keys and the saved axis state name it. normal_a
// belongs to the face of half-edge 2k, normal_b to that of its partner.
void phys_hull_edge_tables(PhysHullTables* out, const HullView* h) {
  u32 edges = h->half_edge_count / 2;
  out->edge_count = edges;
  for (u32 k = 0; k < edges; ++k) {
    const HullHalfEdge* e0 = &h->half_edges[2 * k];
    const HullHalfEdge* e1 = &h->half_edges[2 * k + 1];
    v3 o = h->vertices[e0->vertex];
    out->origin[k] = o;
    out->vector[k] = v3_sub(h->vertices[e1->vertex], o);
    const v4 pa = h->planes[e0->face], pb = h->planes[e1->face];
    out->normal_a[k] = v3{pa.x, pa.y, pa.z};
    out->normal_b[k] = v3{pb.x, pb.y, pb.z};
  }
}

namespace {

// Kinds: 0 nothing saved; 1 triangle normal, second = hull support vertex; 2 hull face, second =
// face; 3 edge pair, first = triangle edge, second = hull half-edge 2k; 4 hull centre behind the
// plane, separation = its height. Indices are stored in a byte each, so larger ones would be cut.
void state_set(PhysTriAxisState* s, f32 sep, u8 kind, u8 first, u8 second) {
  memset(s, 0, sizeof(*s));
  s->separation = sep;
  s->kind = kind;
  s->first = first;
  s->second = second;
}

f32 least_separation(const PhysTriContact* out) {
  f32 m = 3.4028235e38f;
  for (u32 i = 0; i < out->count; ++i) m = out->points[i].separation < m ? out->points[i].separation : m;
  return m;
}

// Triangle as reference face, the hull face around support vertex v as incident polygon.
void triangle_reference(PhysTriContact* out, u32 cap, const Tri* t, const HullView* h, u32 v, f32 margin, u32 spec,
                        PhysTriAxisState* s, PhysTriPolyVertex* pa, PhysTriPolyVertex* pb) {
  // Picks the incident face in two steps: the edge at v most nearly perpendicular to the
  // triangle's normal, then whichever of its two faces points more against that normal. Going to
  // the twin and then to its next half-edge circles v; the guard bounds the walk.
  u32 first = h->vertex_edges[v], he = first, chosen = first;
  f32 best = 3.4028235e38f;
  for (u32 guard = 0; guard < HULL_MAX_HALF_EDGES; ++guard) {
    u32 to = h->half_edges[h->half_edges[he].twin].vertex;
    v3 dir = normalize_or_zero(v3_sub(h->vertices[to], h->vertices[v]));
    f32 a = fabsf(v3_dot(t->n, dir));
    if (a < best) {
      best = a;
      chosen = he;
    }
    he = h->half_edges[h->half_edges[he].twin].next;
    if (he == first) break;
  }
  u32 fa = h->half_edges[chosen].face, fb = h->half_edges[h->half_edges[chosen].twin].face;
  v3 na = {h->planes[fa].x, h->planes[fa].y, h->planes[fa].z}, nb = {h->planes[fb].x, h->planes[fb].y, h->planes[fb].z};
  u32 face = v3_dot(na, t->n) <= v3_dot(nb, t->n) ? fa : fb;
  u32 loop[HULL_MAX_VERTICES];
  u32 n = 0;
  u32 e = h->face_edges[face];
  do {
    loop[n++] = e;
    e = h->half_edges[e].next;
  } while (e != h->face_edges[face] && n < HULL_MAX_VERTICES);
  for (u32 j = 0; j < n; ++j) {
    u32 leave = loop[j], enter = loop[(j + n - 1) % n];
    v3 p = h->vertices[h->half_edges[leave].vertex];
    pa[j].position = p;
    pa[j].separation = v3_dot(t->n, p) - t->offset;
    // Low bytes hold the half-edge leaving the corner, high bytes the one entering it, each with
    // flag 1 for a hull edge; clip puts in triangle edges with flag 0. Leaving by 4 and entering
    // by 7 gives 0x01070104.
    pa[j].key = (leave & 0xffu) | (1u << 8) | ((enter & 0xffu) << 16) | (1u << 24);
  }
  PhysTriPolyVertex *src = pa, *dst = pb;
  for (u32 i = 0; i < 3 && n; ++i) {
    v3 sn = normalize_or_zero(v3_cross(t->e[i], t->n));
    // The two buffers swap after each pass, so src holds the newest polygon and the loop after the
    // clipping must read src, not pa.
    n = clip(src, n, dst, sn, t->p[i], i, t->n, t->offset);
    PhysTriPolyVertex* tmp = src;
    src = dst;
    dst = tmp;
  }
  f32 limit = spec ? margin : 0.0f;
  out->count = 0;
  // When more than cap points qualify, the first ones in polygon order are kept, not the deepest.
  for (u32 j = 0; j < n && out->count < cap; ++j) {
    if (src[j].separation > limit) continue;
    PhysTriPoint* pt = &out->points[out->count++];
    pt->position = src[j].position;
    pt->separation = src[j].separation;
    pt->key = src[j].key;
  }
  f32 least = least_separation(out);
  if (out->count && (spec ? least < margin : least < 0.0f)) {
    out->normal = t->n;
    out->code = PHYS_TRI_FACE;
    state_set(s, least, 1, 0, (u8)v);
  } else {
    out->count = 0;
    state_set(s, 0, 0, 0, 0);
  }
}

// Hull face f as reference, the triangle clipped by its side planes.
void hull_reference(PhysTriContact* out, u32 cap, const Tri* t, const HullView* h, u32 f, f32 margin, u32 spec,
                    PhysTriAxisState* s, PhysTriPolyVertex* pa, PhysTriPolyVertex* pb) {
  v3 nf = {h->planes[f].x, h->planes[f].y, h->planes[f].z};
  f32 df = h->planes[f].w;
  // Same key layout as for a hull polygon, but here flag 1 marks a triangle edge: corner 0 leaves
  // by edge 0 and enters by edge 2. The keys are turned round before they are reported.
  static const u32 keys[3] = {0x01020100u, 0x01000101u, 0x01010102u};
  for (u32 i = 0; i < 3; ++i) {
    pa[i].position = t->p[i];
    pa[i].separation = v3_dot(nf, t->p[i]) - df;
    pa[i].key = keys[i];
  }
  u32 n = 3;
  PhysTriPolyVertex *src = pa, *dst = pb;
  u32 e = h->face_edges[f];
  for (u32 guard = 0; guard < HULL_MAX_VERTICES; ++guard) {
    u32 next = h->half_edges[e].next;
    v3 a = h->vertices[h->half_edges[e].vertex], b = h->vertices[h->half_edges[next].vertex];
    v3 sn = normalize_or_zero(v3_cross(normalize_or_zero(v3_sub(b, a)), nf));
    n = clip(src, n, dst, sn, a, e, nf, df);
    PhysTriPolyVertex* tmp = src;
    src = dst;
    dst = tmp;
    // Fewer than three vertices left means the triangle misses the face's side planes; the saved
    // state is cleared along with the contact.
    if (n < 3) {
      out->count = 0;
      state_set(s, 0, 0, 0, 0);
      return;
    }
    e = next;
    if (e == h->face_edges[f]) break;
  }
  f32 limit = spec ? margin : 0.0f;
  out->count = 0;
  u32 deepest = 0;
  f32 dsep = 3.4028235e38f;
  for (u32 j = 0; j < n && out->count < cap; ++j) {
    if (src[j].separation > limit) continue;
    PhysTriPoint* pt = &out->points[out->count++];
    // Projects the triangle's point onto the hull face, so the reported position lies on the
    // hull's side of the gap, as it does in triangle_reference.
    pt->position = v3_sub(src[j].position, v3_scale(nf, src[j].separation));
    pt->separation = src[j].separation;
    u32 k = src[j].key;
    u32 b0 = k & 0xffu, b1 = (k >> 8) & 0xffu, b2 = (k >> 16) & 0xffu, b3 = k >> 24;
    // Swaps the edge halves and inverts the flags, so that 1 again means a hull edge, as in
    // triangle_reference. A point leaving by triangle edge 0 and entering by hull edge 5 has
    // 0x00050100 and is reported as 0x00000105.
    pt->key = b2 | (((1u - b3) & 0xffu) << 8) | (b0 << 16) | (((1u - b1) & 0xffu) << 24);
    if (src[j].separation < dsep) {
      dsep = src[j].separation;
      deepest = j;
    }
  }
  f32 least = least_separation(out);
  if (out->count && least <= limit) {
    // The face normal points out of the hull; negated, it runs from the triangle to the hull like
    // the other contact normals here.
    out->normal = v3_neg(nf);
    out->code = PHYS_TRI_HULL_FACE;
    state_set(s, least, 2, (u8)deepest, (u8)f);
  } else {
    out->count = 0;
    state_set(s, 0, 0, 0, 0);
  }
}

bool edge_contact(PhysTriContact* out, const Tri* t, const PhysHullTables* tb, u32 i, u32 k, v3 axis, f32 sep,
                  PhysTriAxisState* s) {
  v3 P = t->p[i], d = t->e[i], Q = tb->origin[k], hv = tb->vector[k];
  v3 r = v3_sub(P, Q);
  f32 a = v3_dot(d, d), b = v3_dot(d, hv), c = v3_dot(hv, hv), dd = v3_dot(d, r), ee = v3_dot(hv, r);
  f32 det = a * c - b * b;
  f32 sp, tp;
  // Parallel edges have no unique closest pair, so the hull edge's origin is taken and projected
  // onto the triangle's edge.
  if (det * det < kTiny || a <= kTiny) {
    tp = 0.0f;
    sp = a > kTiny ? -dd / a : 0.0f;
  } else {
    sp = (b * ee - c * dd) / det;
    tp = (a * ee - b * dd) / det;
  }
  if (!(sp >= 0.0f && sp <= 1.0f && tp >= 0.0f && tp <= 1.0f)) {
    out->count = 0;
    state_set(s, 0, 0, 0, 0);
    return false;
  }
  v3 x = v3_add(P, v3_scale(d, sp)), y = v3_add(Q, v3_scale(hv, tp));
  PhysTriPoint* pt = &out->points[0];
  pt->position = v3_scale(v3_add(x, y), 0.5f);
  pt->separation = sep;
  // Follows the clipped-polygon layout: hull edge k = 3 with triangle edge 2 gives 0x00020106.
  pt->key = ((2 * k) & 0xffu) | (1u << 8) | (i << 16);
  out->normal = v3_neg(axis);
  out->code = (u8)(PHYS_TRI_EDGE0 + i);
  out->count = 1;
  state_set(s, sep, 3, (u8)i, (u8)(2 * k));
  return true;
}

// Triangle edge i against hull edge k: whether the pair makes a face of the Minkowski difference
// (the hull edge's arc of normals crosses the plane perpendicular to the triangle edge, on the
// triangle's side), its axis (from the hull outwards) and the separation along it.
bool edge_pair(const Tri* t, const PhysHullTables* tb, u32 i, u32 k, v3* out_axis, f32* out_sep) {
  v3 d = t->e[i];
  f32 dd = v3_len_sq(d);
  f32 N = v3_dot(d, tb->normal_a[k]), O = v3_dot(d, tb->normal_b[k]);
  f32 big = N * N > O * O ? N * N : O * O;
  // Both face normals nearly perpendicular to d means the hull edge runs almost parallel to the
  // triangle's edge, so their cross direction is unreliable.
  if (big < 2.5e-5f * dd) return false;
  if (!(N * O < 0.0f)) return false;
  if (!(v3_dot(tb->vector[k], t->n) * N > 0.0f)) return false;
  // Finds the point on the arc between the two normals that is perpendicular to d. N = 3 and O =
  // -1 give kk = 0.75, and 0.25 * 3 + 0.75 * -1 = 0. N and O have opposite signs here, so the
  // divisor is not zero.
  f32 kk = N / (N - O);
  *out_axis = normalize_or_zero(v3_add(v3_scale(tb->normal_a[k], 1.0f - kk), v3_scale(tb->normal_b[k], kk)));
  *out_sep = v3_dot(v3_sub(t->p[i], tb->origin[k]), *out_axis);
  return true;
}

// Retries the axis that settled this triangle last step. Returns true when it settles it again:
// still apart by more than the margin on it (the state is kept as it is), or a contact made on it
// whose least separation moved by less than the tolerance. Otherwise the contact and the state are
// cleared and the caller runs the full search.
bool cached_axis(PhysTriContact* out, u32 cap, const Tri* t, const HullView* h, const PhysHullTables* tb, f32 tol,
                 f32 m, u32 spec, PhysTriAxisState* s, PhysTriPolyVertex* pa, PhysTriPolyVertex* pb) {
  f32 margin = spec ? m : 0.0f;
  // The copy is needed because triangle_reference, hull_reference and edge_contact overwrite *s,
  // while the tolerance test compares with the old separation.
  PhysTriAxisState old = *s;
  switch (old.kind) {
    case 1: {
      u32 v = hull_support_soa(h, v3_neg(t->n));
      f32 sv = v3_dot(t->n, h->vertices[v]) - t->offset;
      if (sv > margin) return true;
      triangle_reference(out, cap, t, h, v, m, spec, s, pa, pb);
      if (out->count && fabsf(old.separation - least_separation(out)) < tol) return true;
      break;
    }
    case 2: {
      u32 f = old.second;
      if (f >= h->face_count) break;
      v3 nf = {h->planes[f].x, h->planes[f].y, h->planes[f].z};
      f32 df = h->planes[f].w;
      f32 least = 3.4028235e38f;
      for (u32 i = 0; i < 3; ++i) {
        f32 d = v3_dot(nf, t->p[i]) - df;
        least = d < least ? d : least;
      }
      if (least > margin) return true;
      // Penetration deeper than twice the tolerance is left to the full search, where another axis
      // may now be the better one.
      if (least >= -2.0f * tol) {
        hull_reference(out, cap, t, h, f, m, spec, s, pa, pb);
        if (out->count && fabsf(old.separation - least_separation(out)) < tol) return true;
      }
      break;
    }
    case 3: {
      u32 i = old.first, k = old.second / 2u;
      v3 axis;
      f32 sep;
      // Kind 3 is the only case that reads tb, so a caller without edge tables must not pass a
      // state of this kind.
      if (i >= 3 || k >= tb->edge_count || !edge_pair(t, tb, i, k, &axis, &sep)) break;
      if (sep > margin) return true;
      if (fabsf(old.separation - sep) < tol && edge_contact(out, t, tb, i, k, axis, sep, s)) return true;
      break;
    }
    default:
      return false;
  }
  out->count = 0;
  out->normal = v3{0, 0, 0};
  out->code = 0;
  state_set(s, 0, 0, 0, 0);
  return false;
}

// The start of a hull-triangle test: the triangle made, the output begun; false when the test ends
// here (too little room, or the hull's centre stays below the triangle's plane as it was).
bool hull_triangle_begin(PhysTriContact* out, u32 cap, Tri* t, v3 p0, v3 p1, v3 p2, const HullView* h, f32 tol,
                         PhysTriAxisState* s) {
  tri_make(t, p0, p1, p2);
  begin(out, t);
  if (cap < 4) return false;
  f32 e = v3_dot(t->n, h->center) - t->offset;
  // The stored height is not refreshed while the hull stays within tol of it, so slow drift adds
  // up until it exceeds tol and the triangle is tested again.
  if (s->kind == 4) {
    if (fabsf(s->separation - e) < tol) return false;
    s->kind = 0;
  }
  if (e < -tol) {
    state_set(s, e, 4, 0, 0);
    return false;
  }
  return true;
}

}  // namespace

// A triangle whose three edges meet coplanar neighbours lies inside a flat stretch of surface: its
// corners and edges are no features of the surface, so the hull meets it along its normal only. A
// hull face or edge pair chosen against such a triangle (a corner of it poking into a die's face)
// tilted the contact normal and let a die rest with an edge 2 mm inside a flat terrain; the
// neighbours' own contacts cover whatever lies beyond this triangle.
void phys_hull_triangle_flat(PhysTriContact* out, u32 cap, v3 p0, v3 p1, v3 p2, const HullView* h, f32 tol, f32 m,
                             u32 spec, PhysTriAxisState* s, PhysTriPolyVertex* pa, PhysTriPolyVertex* pb) {
  Tri t;
  if (!hull_triangle_begin(out, cap, &t, p0, p1, p2, h, tol, s)) return;
  f32 margin = spec ? m : 0.0f;
  // The retry is limited to kind 1, which also makes the null edge tables acceptable. Any other
  // saved kind is ignored and replaced by the triangle-normal result below.
  if (s->kind == 1 && cached_axis(out, cap, &t, h, nullptr, tol, m, spec, s, pa, pb)) return;
  u32 v = hull_support_soa(h, v3_neg(t.n));
  f32 s1 = v3_dot(t.n, h->vertices[v]) - t.offset;
  if (s1 > margin) {
    state_set(s, s1, 1, 0, (u8)v);
    return;
  }
  triangle_reference(out, cap, &t, h, v, m, spec, s, pa, pb);
}

void phys_hull_triangle(PhysTriContact* out, u32 cap, v3 p0, v3 p1, v3 p2, const HullView* h, const PhysHullTables* tb,
                        f32 tol, f32 m, u32 spec, PhysTriAxisState* s, PhysTriPolyVertex* pa, PhysTriPolyVertex* pb) {
  Tri t;
  if (!hull_triangle_begin(out, cap, &t, p0, p1, p2, h, tol, s)) return;
  f32 margin = spec ? m : 0.0f;
  if (s->kind >= 1 && s->kind <= 3 && cached_axis(out, cap, &t, h, tb, tol, m, spec, s, pa, pb)) return;
  // Triangle normal.
  u32 v = hull_support_soa(h, v3_neg(t.n));
  f32 s1 = v3_dot(t.n, h->vertices[v]) - t.offset;
  if (s1 > margin) {
    state_set(s, s1, 1, 0, (u8)v);
    return;
  }
  // Hull faces.
  f32 s2 = -3.4028235e38f;
  u32 face = 0, deep = 0;
  for (u32 f = 0; f < h->face_count; ++f) {
    v3 nf = {h->planes[f].x, h->planes[f].y, h->planes[f].z};
    f32 df = h->planes[f].w;
    f32 least = 3.4028235e38f;
    u32 lv = 0;
    for (u32 i = 0; i < 3; ++i) {
      f32 d = v3_dot(nf, t.p[i]) - df;
      if (d < least) {
        least = d;
        lv = i;
      }
    }
    // A face's separation is that of the triangle's lowest corner, and the face with the largest
    // value wins; on a tie the lower index stays.
    if (least > s2) {
      s2 = least;
      face = f;
      deep = lv;
    }
  }
  if (s2 > margin) {
    state_set(s, s2, 2, (u8)deep, (u8)face);
    return;
  }
  // Edge pairs that form a face of the Minkowski difference.
  f32 s3 = -3.4028235e38f;
  i32 bi = -1, bk = -1;
  v3 baxis = {0, 0, 0};
  for (u32 i = 0; i < 3; ++i) {
    for (u32 k = 0; k < tb->edge_count; ++k) {
      v3 axis;
      f32 sep;
      if (!edge_pair(&t, tb, i, k, &axis, &sep)) continue;
      // Exact ties go to a later triangle edge only if its hull edge has a lower index, which
      // makes the choice repeatable.
      if (sep > s3 || (sep == s3 && (i32)i > bi && (i32)k < bk)) {
        s3 = sep;
        bi = (i32)i;
        bk = (i32)k;
        baxis = axis;
      }
    }
  }
  if (bi >= 0 && s3 > margin) {
    state_set(s, s3, 3, (u8)bi, (u8)(2 * bk));
    return;
  }
  v3 nf = {h->planes[face].x, h->planes[face].y, h->planes[face].z};
  // hull_reference would report the reversed face normal. If that face points along the triangle's
  // normal by more than 0.25, the contact would push the hull through the triangle's back, so the
  // triangle serves as reference instead.
  if (s1 > s2 || v3_dot(nf, t.n) > 0.25f) {
    triangle_reference(out, cap, &t, h, v, m, spec, s, pa, pb);
  } else {
    hull_reference(out, cap, &t, h, face, m, spec, s, pa, pb);
  }
  if (bi >= 0) {
    f32 top = s1 > s2 ? s1 : s2;
    // An edge contact replaces an empty result when it is the shallowest axis, or a single point
    // when shallower by more than tol: with tol = 0.002 and a point at -0.010, s3 = -0.005 wins.
    // If edge_contact refuses the pair, count becomes 0 and GJK below takes over.
    if ((out->count == 0 && s3 > top) || (out->count == 1 && s3 > out->points[0].separation + tol))
      edge_contact(out, &t, tb, (u32)bi, (u32)bk, baxis, s3, s);
  }
  if (out->count == 0) {
    PhysGjkShape ga = {t.p, 3, nullptr}, gb = {h->vertices, h->vertex_count, h};
    PhysGjkCache cache;
    memset(&cache, 0, sizeof(cache));
    PhysGjkResult g;
    phys_gjk_distance(&g, &ga, &gb, &cache);
    // Only a real gap within the margin gives a point here, so with spec = 0, where margin is 0,
    // this adds none. The state is cleared either way, which makes the next call run the full
    // search.
    if (g.distance > 0.0f && g.distance <= margin) {
      u32 bits = 0;
      for (u32 i = 0; i < cache.count && i < 3; ++i) bits |= 1u << cache.index_a[i];
      out->normal = g.normal;
      out->code = phys_simplex_feature(bits);
      out->points[0].position = g.point_b;
      out->points[0].separation = g.distance;
      out->points[0].key = 0;
      out->count = 1;
    }
    state_set(s, 0, 0, 0, 0);
  }
}

QX_PHYS_NS_END
