// Mikkelsen tangent space: corners welded on exact equality, degenerate triangles set aside,
// neighbours paired across shared edges, corners grouped around each vertex by orientation, and
// every group's tangent space averaged with angle weights.
#include "engine/assets/model_import_tangent.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/assets/model_import_internal.h"

namespace {

// Computes a tangent direction and a handedness for each vertex of an unindexed triangle list.
// Every corner holds an id naming the vertex it was welded to, and Ctx turns an id back into
// position, normal and texture coordinate. mesh_generate_tangents runs its numbered steps in
// order, each one reading arrays the earlier ones left: welded ids, good triangles packed into the
// first G slots, neighbour links, then groups. Triangles change slots on the way, so results are
// stored through TriInfo::org to land on the caller's own vertex.
enum : u32 { TRI_DEGENERATE = 1, TRI_GROUP_WITH_ANY = 4, TRI_ORIENT_PRESERVING = 8 };
constexpr i32 CELLS = 2048;

struct V3 {
  f32 x, y, z;
};

V3 v_sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 v_add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 v_scale(f32 s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
f32 v_dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
f32 v_len(V3 a) { return sqrtf(a.x * a.x + a.y * a.y + a.z * a.z); }
// Values up to the smallest normal float count as zero, and so does NaN, since its comparison is
// false. A triangle with NaN texture coordinates therefore ends up flagged like one without any UV
// area.
bool not_zero(f32 x) { return fabsf(x) > 1.17549435e-38f; }
bool v_not_zero(V3 a) { return not_zero(a.x) || not_zero(a.y) || not_zero(a.z); }
// Divides by the length, so callers test v_not_zero first.
V3 v_normalize(V3 a) { return v_scale(1.0f / v_len(a), a); }
bool v_eq(V3 a, V3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
f32 axis_of(V3 v, i32 axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

struct TriInfo {
  // Directions in which u and v grow across the triangle, normalized once the UV area is usable.
  V3 du, dv;
  // Distance in position space per unit of u and of v.
  f32 mu, mv;
  // The triangle's number in the caller's arrays. It travels with the slot when step 2 swaps
  // triangles, and output is indexed by it.
  i32 org;
  u32 flags;
};

struct Group {
  i32 face_count;
  i32 faces;  // position in the shared face buffer
  // The welded id that all corners of the group share.
  i32 key;
  // Holds the TRI_ORIENT_PRESERVING bit itself (8 or 0), so it can be compared with and merged
  // into TriInfo::flags directly.
  u32 orient;
};

struct Space {
  V3 du;
  f32 mu;
  V3 dv;
  f32 mv;
  i32 counter;
  u32 orient;
};

// The smaller id goes in i0, so two triangles that run along an edge in opposite directions still
// yield the same pair and sort next to each other.
struct Edge {
  i32 i0, i1, f;
};

struct WeldEntry {
  V3 p;
  // Index into Ctx::ids, not an id: partitioning reorders the entries, and this is the way back to
  // the corner.
  i32 corner;
};

struct Ctx {
  const f32* pos;
  const f32* nrm;
  const f32* uv;
  // Indexed by 3 * slot + corner. The value is 4 * triangle + corner in the caller's numbering, so
  // it stays valid when slots are swapped.
  i32* ids;
  u32 T;
  // Id 21 is triangle 5, corner 1, which is vertex 3 * 5 + 1 = 16.
  V3 position(i32 id) const {
    u32 v = 3 * (u32)(id / 4) + (u32)(id % 4);
    return {pos[3 * v], pos[3 * v + 1], pos[3 * v + 2]};
  }
  V3 normal(i32 id) const {
    u32 v = 3 * (u32)(id / 4) + (u32)(id % 4);
    return {nrm[3 * v], nrm[3 * v + 1], nrm[3 * v + 2]};
  }
  void texcoord(i32 id, f32* u, f32* w) const {
    u32 v = 3 * (u32)(id / 4) + (u32)(id % 4);
    *u = uv[2 * v], *w = uv[2 * v + 1];
  }
};

// Picks the widest axis; on a tie x wins over both others and z over y. Extents (2, 2, 1) give x,
// (1, 2, 2) give z.
i32 choose_axis(V3 mn, V3 mx) {
  V3 d = v_sub(mx, mn);
  if (d.y > d.x && d.y > d.z) return 1;
  if (d.z > d.x) return 2;
  return 0;
}

// Compares each entry with all earlier ones of the range, which is quadratic, so merge_range first
// cuts ranges down as far as positions allow. Both ends are inclusive.
void weld_range(const Ctx& c, WeldEntry* e, i32 start, i32 end) {
  for (i32 l = start; l <= end; l++) {
    const i32 i = e[l].corner;
    const i32 id = c.ids[i];
    V3 p = c.position(id), n = c.normal(id);
    f32 u, v;
    c.texcoord(id, &u, &v);
    for (i32 l2 = start; l2 < l; l2++) {
      const i32 id2 = c.ids[e[l2].corner];
      f32 u2, v2;
      c.texcoord(id2, &u2, &v2);
      if (v_eq(p, c.position(id2)) && v_eq(n, c.normal(id2)) && u == u2 && v == v2) {
        // Earlier entries are already welded, so this copies their final id and no chains of ids
        // arise.
        c.ids[i] = id2;
        break;
      }
    }
  }
}

// Splits the range at the middle of its widest axis until the positions can no longer be told
// apart, then welds what is left. Equal positions always fall on the same side of a split, so no
// matching pair is separated.
void merge_range(const Ctx& c, WeldEntry* e, i32 start, i32 end) {
  V3 mn = e[start].p, mx = e[start].p;
  for (i32 l = start + 1; l <= end; l++) {
    V3 p = e[l].p;
    mn.x = mn.x > p.x ? p.x : mn.x, mn.y = mn.y > p.y ? p.y : mn.y, mn.z = mn.z > p.z ? p.z : mn.z;
    mx.x = mx.x < p.x ? p.x : mx.x, mx.y = mx.y < p.y ? p.y : mx.y, mx.z = mx.z < p.z ? p.z : mx.z;
  }
  const i32 axis = choose_axis(mn, mx);
  const f32 lo = axis_of(mn, axis), hi = axis_of(mx, axis);
  const f32 sep = 0.5f * (hi + lo);
  // With infinite or NaN bounds there is no usable midpoint, and the corners keep the ids they
  // have.
  if (!isfinite(sep)) return;
  // The midpoint meets a bound when all points coincide or when the bounds are neighbouring
  // floats. Splitting would then leave one side empty and recurse forever.
  if (sep >= hi || sep <= lo) {
    weld_range(c, e, start, end);
    return;
  }
  i32 iL = start, iR = end;
  while (iL < iR) {
    while (iL < iR && axis_of(e[iL].p, axis) < sep) iL++;
    while (iL < iR && !(axis_of(e[iR].p, axis) < sep)) iR--;
    if (iL < iR) {
      WeldEntry t = e[iL];
      e[iL] = e[iR];
      e[iR] = t;
      iL++, iR--;
    }
  }
  // If the two cursors meet on one entry, it has not been classified yet. After this step the left
  // part ends at iR and the right part starts at iL.
  if (iL == iR) {
    if (axis_of(e[iR].p, axis) < sep) iL++;
    else iR--;
  }
  if (start < iR) merge_range(c, e, start, iR);
  if (iL < end) merge_range(c, e, iL, end);
}

// The edge number (0: corners 0-1, 1: corners 1-2, 2: corners 2-0) of the edge {a, b} of a triangle
// and its two ids in the triangle's own order.
void get_edge(i32* o0, i32* o1, i32* edge, const i32* tri, i32 a, i32 b) {
  *edge = -1;
  // Both a and b must be ids of this triangle. If corner 0 is on the edge, the other end is corner
  // 1 or else corner 2.
  if (tri[0] == a || tri[0] == b) {
    if (tri[1] == a || tri[1] == b) *edge = 0, *o0 = tri[0], *o1 = tri[1];
    else *edge = 2, *o0 = tri[2], *o1 = tri[0];
  } else if (tri[1] == a || tri[1] == b) {
    *edge = 1, *o0 = tri[1], *o1 = tri[2];
  }
}

// Answers 2 without checking it, so key must be one of the triangle's ids.
i32 key_corner(const i32* tri, i32 key) { return tri[0] == key ? 0 : (tri[1] == key ? 1 : 2); }

// Drops the part of v along n, which must be unit length, and normalizes the rest. A v parallel to
// n may leave zero, which is returned as it is.
V3 project(V3 n, V3 v) {
  V3 r = v_sub(v, v_scale(v_dot(n, v), n));
  return v_not_zero(r) ? v_normalize(r) : r;
}

// Sums the members' directions, each projected into the plane of the vertex normal and weighted by
// the triangle's angle at the vertex. With angle weights the tessellation does not matter: a
// square corner cut into two 45 degree triangles weighs as much as one 90 degree triangle.
Space eval_space(const Ctx& c, const TriInfo* info, const i32* members, i32 count, i32 key) {
  Space r = {};
  f32 angle_sum = 0;
  for (i32 m = 0; m < count; m++) {
    const i32 f = members[m];
    // These faces belong to the group but have no reliable directions of their own, so they must
    // not pull the average.
    if (info[f].flags & TRI_GROUP_WITH_ANY) continue;
    const i32* tri = c.ids + 3 * f;
    const i32 i = key_corner(tri, key);
    V3 n = c.normal(tri[i]);
    V3 du = project(n, info[f].du), dv = project(n, info[f].dv);
    V3 p0 = c.position(tri[i > 0 ? i - 1 : 2]), p1 = c.position(tri[i]), p2 = c.position(tri[i < 2 ? i + 1 : 0]);
    V3 v1 = project(n, v_sub(p0, p1)), v2 = project(n, v_sub(p2, p1));
    f32 cosv = v_dot(v1, v2);
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
    cosv = cosv > 1 ? 1 : (cosv < -1 ? -1 : cosv);
    f32 angle = (f32)acos(cosv);
    r.du = v_add(r.du, v_scale(angle, du));
    r.dv = v_add(r.dv, v_scale(angle, dv));
    r.mu += angle * info[f].mu;
    r.mv += angle * info[f].mv;
    angle_sum += angle;
  }
  if (v_not_zero(r.du)) r.du = v_normalize(r.du);
  if (v_not_zero(r.dv)) r.dv = v_normalize(r.dv);
  if (angle_sum > 0) r.mu /= angle_sum, r.mv /= angle_sum;
  return r;
}

Space avg_space(const Space& a, const Space& b) {
  Space r = {};
  if (a.mu == b.mu && a.mv == b.mv && v_eq(a.du, b.du) && v_eq(a.dv, b.dv)) {
    r.mu = a.mu, r.mv = a.mv, r.du = a.du, r.dv = a.dv;
  } else {
    r.mu = 0.5f * (a.mu + b.mu);
    r.mv = 0.5f * (a.mv + b.mv);
    r.du = v_add(a.du, b.du);
    r.dv = v_add(a.dv, b.dv);
    if (v_not_zero(r.du)) r.du = v_normalize(r.du);
    if (v_not_zero(r.dv)) r.dv = v_normalize(r.dv);
  }
  return r;
}

}  // namespace

void mesh_generate_tangents(const f32* positions, const f32* normals, const f32* texcoords, u32 T, f32* out,
                            Allocator* allocator) {
  // Step 1 reads corner 0 unconditionally, so an empty list has to leave here.
  if (!T) return;
  ImportScratch sc;
  Allocator* a = import_scratch_begin(&sc, allocator);
  const u32 N = 3 * T;
  Ctx c = {positions, normals, texcoords, import_alloc<i32>(a, N, false), T};
  TriInfo* info = import_alloc<TriInfo>(a, T);
  for (u32 t = 0; t < T; t++) {
    // Four ids per triangle, of which the last stays unused, let a division by 4 recover the
    // triangle.
    for (u32 m = 0; m < 3; m++) c.ids[3 * t + m] = (i32)(4 * t + m);
    info[t].org = (i32)t;
  }

  // 1. Weld equal corners, bucketed along the widest axis.
  {
    V3 mn = c.position(0), mx = mn;
    for (u32 i = 1; i < N; i++) {
      V3 p = c.position(c.ids[i]);
      mn.x = mn.x > p.x ? p.x : mn.x, mn.y = mn.y > p.y ? p.y : mn.y, mn.z = mn.z > p.z ? p.z : mn.z;
      mx.x = mx.x < p.x ? p.x : mx.x, mx.y = mx.y < p.y ? p.y : mx.y, mx.z = mx.z < p.z ? p.z : mx.z;
    }
    const i32 axis = choose_axis(mn, mx);
    const f32 lo = axis_of(mn, axis), hi = axis_of(mx, axis);
    i32* cell = import_alloc<i32>(a, N, false);
    u32* start = import_alloc<u32>(a, CELLS + 1);
    for (u32 i = 0; i < N; i++) {
      f32 q = (f32)CELLS * ((axis_of(c.position(c.ids[i]), axis) - lo) / (hi - lo));
      i32 k = 0;
      // When all corners share one coordinate, 0 / 0 gives NaN and everything goes to cell 0. The
      // farthest corner gives exactly 2048 and is clamped to cell 2047.
      if (isfinite(q)) k = q >= (f32)CELLS ? CELLS - 1 : (q < 0 ? 0 : (i32)q);
      cell[i] = k;
      start[k + 1]++;
    }
    // The counts were stored one place up, so the running sum turns them into first positions:
    // counts 2, 0, 3 become 0, 2, 2, 5, and cell k spans start[k] to start[k + 1] - 1.
    for (i32 k = 0; k < CELLS; k++) start[k + 1] += start[k];
    WeldEntry* entries = import_alloc<WeldEntry>(a, N, false);
    u32* fill = import_alloc<u32>(a, CELLS, false);
    memcpy(fill, start, CELLS * 4);
    for (u32 i = 0; i < N; i++) entries[fill[cell[i]]++] = WeldEntry{c.position(c.ids[i]), (i32)i};
    for (i32 k = 0; k < CELLS; k++)
      if (start[k + 1] - start[k] >= 2) merge_range(c, entries, (i32)start[k], (i32)start[k + 1] - 1);
  }

  // 2. Degenerate triangles move behind the good ones.
  u32 G = 0;
  // Only exactly equal positions make a triangle degenerate. A thin triangle with three distinct
  // corners counts as good.
  for (u32 t = 0; t < T; t++) {
    V3 p0 = c.position(c.ids[3 * t]), p1 = c.position(c.ids[3 * t + 1]), p2 = c.position(c.ids[3 * t + 2]);
    if (v_eq(p0, p1) || v_eq(p0, p2) || v_eq(p1, p2)) info[t].flags |= TRI_DEGENERATE;
    else G++;
  }
  // Slot k takes the next good triangle found at or after s, and s stays above k throughout. Good
  // triangles keep their relative order: with slots bad, A, bad, B the first two become A, B.
  if (G < T) {
    u32 s = 1;
    for (u32 k = 0; k < G; k++) {
      if (!(info[k].flags & TRI_DEGENERATE)) {
        if (s < k + 2) s = k + 2;
        continue;
      }
      while (s < T && (info[s].flags & TRI_DEGENERATE)) s++;
      if (s >= T) break;
      std::swap(info[k], info[s]);
      for (u32 m = 0; m < 3; m++) std::swap(c.ids[3 * k + m], c.ids[3 * s + m]);
      s++;
    }
  }

  // 3. Per-triangle derivatives.
  for (u32 f = 0; f < G; f++) {
    TriInfo* ti = &info[f];
    ti->du = ti->dv = V3{0, 0, 0};
    ti->mu = ti->mv = 0;
    // Pessimistic start: the flag is cleared below only if both directions and both scales turn
    // out usable. A face that keeps it starts no group but may join a neighbour's.
    ti->flags = TRI_GROUP_WITH_ANY;
    const i32* tri = c.ids + 3 * f;
    V3 p1 = c.position(tri[0]), p2 = c.position(tri[1]), p3 = c.position(tri[2]);
    f32 u1, v1, u2, v2, u3, v3;
    c.texcoord(tri[0], &u1, &v1);
    c.texcoord(tri[1], &u2, &v2);
    c.texcoord(tri[2], &u3, &v3);
    f32 ta = u2 - u1, tb = v2 - v1, tc = u3 - u1, te = v3 - v1;
    V3 d1 = v_sub(p2, p1), d2 = v_sub(p3, p1);
    // Twice the signed area in texture space, negative where the mapping is mirrored.
    f32 area = ta * te - tb * tc;
    V3 du = v_sub(v_scale(te, d1), v_scale(tb, d2));
    V3 dv = v_add(v_scale(-tc, d1), v_scale(ta, d2));
    if (area > 0) ti->flags |= TRI_ORIENT_PRESERVING;
    if (not_zero(area)) {
      f32 abs_area = fabsf(area), len_u = v_len(du), len_v = v_len(dv);
      // Mirrored triangles have du and dv computed with the wrong sign. For corners (0,0), (1,0),
      // (0,1) with u = -x, the area is -1 and du comes out as +x, so it is turned to -x.
      f32 sign = (ti->flags & TRI_ORIENT_PRESERVING) ? 1.0f : -1.0f;
      if (not_zero(len_u)) du = v_scale(sign / len_u, du);
      if (not_zero(len_v)) dv = v_scale(sign / len_v, dv);
      // With texture coordinates running 0 to 2 over a unit right triangle, len_u is 2 and the
      // area 4, so one step of u covers 0.5 units.
      ti->mu = len_u / abs_area;
      ti->mv = len_v / abs_area;
      if (not_zero(ti->mu) && not_zero(ti->mv)) ti->flags &= ~(u32)TRI_GROUP_WITH_ANY;
    }
    ti->du = du, ti->dv = dv;
  }

  // 4. Neighbours across shared edges.
  i32* neigh = import_alloc<i32>(a, (u64)G * 3, false);
  i32* assigned = import_alloc<i32>(a, (u64)G * 3, false);
  for (u32 i = 0; i < 3 * G; i++) neigh[i] = -1, assigned[i] = -1;
  {
    Edge* edges = import_alloc<Edge>(a, (u64)G * 3, false);
    for (u32 f = 0; f < G; f++)
      for (u32 i = 0; i < 3; i++) {
        i32 x = c.ids[3 * f + i], y = c.ids[3 * f + (i < 2 ? i + 1 : 0)];
        edges[3 * f + i] = Edge{x < y ? x : y, x < y ? y : x, (i32)f};
      }
    // The face number as last key makes the order total, so pairing does not depend on how the
    // sort treats ties.
    std::sort(edges, edges + 3 * G, [](const Edge& l, const Edge& r) {
      if (l.i0 != r.i0) return l.i0 < r.i0;
      if (l.i1 != r.i1) return l.i1 < r.i1;
      return l.f < r.f;
    });
    const u32 E = 3 * G;
    for (u32 i = 0; i < E; i++) {
      const i32 f = edges[i].f;
      i32 a0, a1, ea;
      get_edge(&a0, &a1, &ea, c.ids + 3 * f, edges[i].i0, edges[i].i1);
      if (ea < 0 || neigh[3 * f + ea] != -1) continue;
      for (u32 j = i + 1; j < E && edges[j].i0 == edges[i].i0 && edges[j].i1 == edges[i].i1; j++) {
        const i32 t = edges[j].f;
        i32 b0, b1, eb;
        // The outputs are passed swapped, so the test below matches only if the second triangle
        // runs along the edge the other way. Triangles (0, 1, 2) and (2, 1, 5) pair across {1, 2}.
        // Where more than two share an edge, the first free match is taken.
        get_edge(&b1, &b0, &eb, c.ids + 3 * t, edges[j].i0, edges[j].i1);
        if (eb >= 0 && a0 == b0 && a1 == b1 && neigh[3 * t + eb] == -1) {
          neigh[3 * f + ea] = t;
          neigh[3 * t + eb] = f;
          break;
        }
      }
    }
  }

  // 5. Groups of corners around each shared vertex.
  Group* groups = import_alloc<Group>(a, (u64)G * 3 + 1);
  i32* face_buf = import_alloc<i32>(a, (u64)G * 3 + 1, false);
  i32* stack = import_alloc<i32>(a, (u64)G * 2 + 2, false);
  i32 group_count = 0, offset = 0;
  for (u32 f = 0; f < G; f++)
    for (u32 i = 0; i < 3; i++) {
      // A corner joins exactly one group at most, which bounds groups and face_buf to 3 * G
      // entries.
      if ((info[f].flags & TRI_GROUP_WITH_ANY) || assigned[3 * f + i] >= 0) continue;
      const i32 g = group_count++;
      Group* grp = &groups[g];
      grp->key = c.ids[3 * f + i];
      grp->orient = info[f].flags & TRI_ORIENT_PRESERVING;
      grp->faces = offset;
      grp->face_count = 0;
      assigned[3 * f + i] = g;
      face_buf[grp->faces + grp->face_count++] = (i32)f;
      i32 top = 0;
      // Corner i touches two edges: number i leaving it and number i - 1 arriving, with corner 0
      // wrapping to edge 2.
      i32 nl = neigh[3 * f + i], nr = neigh[3 * f + (i > 0 ? i - 1 : 2)];
      if (nr >= 0) stack[top++] = nr;
      if (nl >= 0) stack[top++] = nl;
      while (top) {
        const i32 t = stack[--top];
        const i32* tri = c.ids + 3 * t;
        const i32 k = key_corner(tri, grp->key);
        if (assigned[3 * t + k] >= 0) continue;
        // A face without usable directions takes the orientation of the first group to reach it.
        // Once any of its corners is assigned, that orientation is fixed for the later groups.
        if ((info[t].flags & TRI_GROUP_WITH_ANY) && assigned[3 * t] < 0 && assigned[3 * t + 1] < 0 &&
            assigned[3 * t + 2] < 0) {
          info[t].flags = (info[t].flags & ~(u32)TRI_ORIENT_PRESERVING) | grp->orient;
        }
        // Mirrored and unmirrored faces are kept apart, so a mirror seam ends the walk even where
        // its vertices are welded.
        if ((info[t].flags & TRI_ORIENT_PRESERVING) != grp->orient) continue;
        face_buf[grp->faces + grp->face_count++] = t;
        assigned[3 * t + k] = g;
        i32 l2 = neigh[3 * t + k], r2 = neigh[3 * t + (k > 0 ? k - 1 : 2)];
        if (r2 >= 0) stack[top++] = r2;
        if (l2 >= 0) stack[top++] = l2;
      }
      offset += grp->face_count;
    }

  // 6. Tangent spaces per group, split into sub-groups of agreeing faces.
  Space* spaces = import_alloc<Space>(a, N, false);
  // Corners that no group reaches keep this default and are written out as (1, 0, 0, -1).
  for (u32 i = 0; i < N; i++) spaces[i] = Space{{1, 0, 0}, 1, {0, 1, 0}, 1, 0, 0};
  i32 max_faces = 0;
  for (i32 g = 0; g < group_count; g++) max_faces = groups[g].face_count > max_faces ? groups[g].face_count : max_faces;
  if (max_faces > 0) {
    i32* members = import_alloc<i32>(a, (u64)max_faces, false);
    i32* sub_count = import_alloc<i32>(a, (u64)max_faces, false);
    i32** sub_members = import_alloc<i32*>(a, (u64)max_faces);
    Space* sub_space = import_alloc<Space>(a, (u64)max_faces, false);
    for (i32 g = 0; g < group_count; g++) {
      const Group* grp = &groups[g];
      i32 subs = 0;
      for (i32 i = 0; i < grp->face_count; i++) {
        const i32 f = face_buf[grp->faces + i];
        // One of the three corners is known to be in this group, so the last needs no test.
        const i32 k = assigned[3 * f] == g ? 0 : (assigned[3 * f + 1] == g ? 1 : 2);
        V3 n = c.normal(c.ids[3 * f + k]);
        V3 du = project(n, info[f].du), dv = project(n, info[f].dv);
        i32 count = 0;
        for (i32 j = 0; j < grp->face_count; j++) {
          const i32 t = face_buf[grp->faces + j];
          V3 du2 = project(n, info[t].du), dv2 = project(n, info[t].dv);
          bool any = ((info[f].flags | info[t].flags) & TRI_GROUP_WITH_ANY) != 0;
          bool same = info[f].org == info[t].org;
          // With a 180 degree threshold, only faces whose projected directions are exactly opposed
          // are left out. The face itself is kept by the org test.
          if (any || same || (v_dot(du, du2) > -1.0f && v_dot(dv, dv2) > -1.0f)) members[count++] = t;
        }
        // Sorted lists can be compared as bytes, so faces that agree on the same members share one
        // evaluated space.
        std::sort(members, members + count);
        i32 l = 0;
        for (; l < subs; l++)
          if (sub_count[l] == count && memcmp(sub_members[l], members, (u64)count * 4) == 0) break;
        if (l == subs) {
          sub_count[subs] = count;
          sub_members[subs] = import_alloc<i32>(a, (u64)count, false);
          memcpy(sub_members[subs], members, (u64)count * 4);
          sub_space[subs] = eval_space(c, info, members, count, grp->key);
          subs++;
        }
        Space* o = &spaces[3 * info[f].org + k];
        if (o->counter == 1) {
          *o = avg_space(*o, sub_space[l]);
          o->counter = 2;
        } else {
          *o = sub_space[l];
          o->counter = 1;
        }
        o->orient = grp->orient;
      }
    }
  }

  // 7. Corners of degenerate triangles copy the space of the first good corner with their id.
  if (G < T) {
    // Indexed by id, and ids run up to 4 * T - 2.
    i32* first_good = import_alloc<i32>(a, (u64)T * 4, false);
    memset(first_good, 0xFF, (u64)T * 16);
    // Walking backwards lets the lowest corner with an id overwrite the later ones.
    for (u32 j = 3 * G; j-- > 0;) first_good[c.ids[j]] = (i32)j;
    for (u32 t = G; t < T; t++)
      for (u32 i = 0; i < 3; i++) {
        i32 j = first_good[c.ids[3 * t + i]];
        if (j < 0) continue;
        spaces[3 * info[t].org + i] = spaces[3 * info[j / 3].org + j % 3];
      }
  }

  for (u32 i = 0; i < N; i++) {
    out[4 * i] = spaces[i].du.x;
    out[4 * i + 1] = spaces[i].du.y;
    out[4 * i + 2] = spaces[i].du.z;
    out[4 * i + 3] = spaces[i].orient ? 1.0f : -1.0f;
  }
  import_scratch_end(&sc);
}
