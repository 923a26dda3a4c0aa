/*
 * Gives readers one HullView for two kinds of hull and answers support queries on it. A view is
 * made over a cooked blob, whose arrays are found through self-relative offsets, or over box data
 * built in caller or allocator storage. The searches scan all face normals or all vertices, so
 * they need no start point and no adjacency. The structural check makes its own view of a blob and
 * walks the half-edge links under a step limit, so that a loop that never closes ends in a
 * refusal.
 */
#include "engine/physics_collision/physics_hull.h"

#include "os/core/os_log.h"

#include <immintrin.h>
#include <string.h>

QX_PHYS_NS_BEGIN

static const void* hull_blob_target(const BlobPtr* p) { return (const u8*)p + p->offset; }

// Copies no array: the view points into the blob, which has to outlive it and stay in place. Each
// offset counts from the address of its own BlobPtr, so a BlobPtr copied elsewhere would resolve
// to the wrong address.
HullView* hull_view_init(HullView* view, const HullBlob* hull) {
  view->vertices = (const v3*)hull_blob_target(&hull->vertices);
  view->planes = (const v4*)hull_blob_target(&hull->planes);
  view->half_edges = (const HullHalfEdge*)hull_blob_target(&hull->half_edges);
  view->vertex_edges = (const u8*)hull_blob_target(&hull->vertex_edges);
  view->face_edges = (const u8*)hull_blob_target(&hull->face_edges);
  view->vertices_soa = (const f32*)hull_blob_target(&hull->vertices_soa);
  view->normals_soa = (const f32*)hull_blob_target(&hull->normals_soa);
  view->vertex_count = hull->vertex_count;
  view->face_count = hull->face_count;
  view->half_edge_count = hull->half_edge_count;
  view->bounds = hull->bounds;
  view->center = hull->center;
  return view;
}

u32 hull_support(const HullView* view, v3 d) {
  f32 best = -__builtin_inff();
  u32 result = 0;
  u32 f = 0;
  u32 n = view->face_count;
  const v4* p = view->planes;
  for (; f + 4 <= n; f += 4) {
    f32 s0 = p[f].x * d.x + p[f].y * d.y + p[f].z * d.z;
    f32 s1 = p[f + 1].x * d.x + p[f + 1].y * d.y + p[f + 1].z * d.z;
    f32 s2 = p[f + 2].x * d.x + p[f + 2].y * d.y + p[f + 2].z * d.z;
    f32 s3 = p[f + 3].x * d.x + p[f + 3].y * d.y + p[f + 3].z * d.z;
    // Strict comparisons in ascending order keep the lowest index on a tie, and a NaN product
    // never replaces the best.
    if (s0 > best) { best = s0; result = f; }
    if (s1 > best) { best = s1; result = f + 1; }
    if (s2 > best) { best = s2; result = f + 2; }
    if (s3 > best) { best = s3; result = f + 3; }
  }
  for (; f < n; ++f) {
    f32 s = p[f].x * d.x + p[f].y * d.y + p[f].z * d.z;
    if (s > best) { best = s; result = f; }
  }
  return result;
}

// Each of the four lanes keeps its own best over every fourth vertex. With 6 vertices the rows are
// 8 long, so x starts at 0, y at 8 and z at 16, and lane 1 looks at vertices 1 and 5.
u32 hull_support_soa(const HullView* view, v3 d) {
  u32 vp = hull_padded_count(view->vertex_count);
  if (vp == 0) return 0;
  const f32* xs = view->vertices_soa;
  const f32* ys = xs + vp;
  const f32* zs = ys + vp;
  __m128 dx = _mm_set1_ps(d.x), dy = _mm_set1_ps(d.y), dz = _mm_set1_ps(d.z);
  __m128 best = _mm_set1_ps(-__builtin_inff());
  __m128i best_index = _mm_setzero_si128();
  __m128i index = _mm_setr_epi32(0, 1, 2, 3);
  __m128i four = _mm_set1_epi32(4);
  for (u32 i = 0; i < vp; i += 4) {
    __m128 s = _mm_mul_ps(_mm_loadu_ps(ys + i), dy);
    s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(xs + i), dx));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(zs + i), dz));
    __m128 take = _mm_cmplt_ps(best, s);  // false for NaN products
    best = _mm_blendv_ps(best, s, take);
    best_index = _mm_blendv_epi8(best_index, index, _mm_castps_si128(take));
    index = _mm_add_epi32(index, four);
  }
  alignas(16) f32 b[4];
  alignas(16) i32 bi[4];
  _mm_store_ps(b, best);
  _mm_store_si128((__m128i*)bi, best_index);
  f32 m = b[0];
  // Lanes that share the maximum are settled by the smallest index. Padding repeats vertex 0 under
  // a higher index, so it can tie with vertex 0 but loses here.
  for (u32 k = 1; k < 4; ++k) m = b[k] > m ? b[k] : m;
  i32 result = 2147483647;
  for (u32 k = 0; k < 4; ++k) {
    i32 candidate = b[k] == m ? bi[k] : 2147483647;
    result = candidate < result ? candidate : result;
  }
  // Every lane NaN or −infinity only: no lane equals a usable maximum; vertex 0 stands.
  return result == 2147483647 ? 0u : (u32)result;
}

bool hull_validate(const HullBlob* hull) {
  HullView view;
  hull_view_init(&view, hull);
  u32 v = view.vertex_count, f = view.face_count;
  u32 e = view.half_edge_count / 2;
  // Euler's count for a closed solid without holes: a box gives 8 − 12 + 6 = 2.
  if ((i64)v - (i64)e + (i64)f != 2) return false;
  if (f < 4 || v > HULL_MAX_VERTICES || f > HULL_MAX_FACES || e > HULL_MAX_EDGES) return false;
  const HullHalfEdge* he = view.half_edges;
  for (u32 i = 0; i < v; ++i) {
    u32 h = view.vertex_edges[i];
    if (h >= 2 * e || he[h].vertex != i) return false;
  }
  for (u32 k = 0; k < 2 * e; k += 2) {
    // Twins have to sit side by side, an even half-edge first, so the twin of k is k ^ 1.
    if (he[k].twin != k + 1 || he[k + 1].twin != k) return false;
  }
  for (u32 i = 0; i < f; ++i) {
    v4 p = view.planes[i];
    // Written as a negated less-than so that a NaN in the plane or the centre fails too.
    if (!(p.x * hull->center.x + p.y * hull->center.y + p.z * hull->center.z - p.w < 0.0f)) return false;
    u32 first = view.face_edges[i];
    u32 h = first;
    u32 steps = 0;
    do {
      if (h >= 2 * e) return false;
      if (he[h].face != i) return false;
      u32 t = he[h].twin;
      if (t >= 2 * e || he[t].twin != h) return false;
      u32 x = he[h].next;
      // A half-edge ends where its twin starts, and the next one has to start there.
      if (x >= 2 * e || he[x].vertex != he[t].vertex) return false;
      // Links may fall into a cycle that never returns to the first half-edge; a sound loop cannot
      // be longer than the number of half-edges.
      if (++steps > 2 * e) return false;
      h = x;
    } while (h != first);
  }
  if (!(hull->volume > 0.0f) || !(hull->area > 0.0f) || !(hull->inner_radius > 0.0f)) return false;
  return true;
}

// The box's half-edge topology: next, twin, start vertex, face.
static const HullHalfEdge BOX_HALF_EDGES[24] = {
    {2, 1, 2, 0},   {17, 0, 1, 5},  {4, 3, 1, 0},   {20, 2, 5, 3},  {6, 5, 5, 0},   {23, 4, 6, 4},
    {0, 7, 6, 0},   {18, 6, 2, 2},  {10, 9, 0, 1},  {21, 8, 3, 5},  {12, 11, 3, 1}, {16, 10, 7, 2},
    {14, 13, 7, 1}, {19, 12, 4, 4}, {8, 15, 4, 1},  {22, 14, 0, 3}, {7, 17, 3, 2},  {9, 16, 2, 5},
    {11, 19, 6, 2}, {5, 18, 7, 4},  {15, 21, 1, 3}, {1, 20, 0, 5},  {3, 23, 4, 3},  {13, 22, 5, 4},
};
// Any half-edge that starts at the vertex will do: vertex 0 lists 8, though 15 and 21 leave it as
// well.
static const u8 BOX_VERTEX_EDGES[8] = {8, 1, 0, 9, 13, 3, 5, 11};
// Loop starts in the plane order of phys_box_hull_fill. Face 0 runs over the half-edges 0, 2, 4, 6
// and the vertices 2, 1, 5, 6, whose x signs are all −1.
static const u8 BOX_FACE_EDGES[6] = {0, 8, 16, 20, 19, 21};
static const i8 BOX_SIGNS[8][3] = {{1, 1, 1},  {-1, 1, 1},  {-1, -1, 1},  {1, -1, 1},
                                   {1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}};

HullView* phys_box_hull_fill(HullView* view, HullBoxData* data, v3 c, v3 h) {
  // Leaves the two spare lanes of each normal row zero, as a box has 6 faces in rows of 8.
  memset(data, 0, sizeof(*data));
  h.x = h.x < HULL_BOX_MIN_HALF_EXTENT ? HULL_BOX_MIN_HALF_EXTENT : h.x;
  h.y = h.y < HULL_BOX_MIN_HALF_EXTENT ? HULL_BOX_MIN_HALF_EXTENT : h.y;
  h.z = h.z < HULL_BOX_MIN_HALF_EXTENT ? HULL_BOX_MIN_HALF_EXTENT : h.z;
  for (u32 i = 0; i < 8; ++i) {
    v3 p = v3{c.x + BOX_SIGNS[i][0] * h.x, c.y + BOX_SIGNS[i][1] * h.y, c.z + BOX_SIGNS[i][2] * h.z};
    data->vertices[i] = p;
    data->vertices_soa[i] = p.x;
    data->vertices_soa[8 + i] = p.y;
    data->vertices_soa[16 + i] = p.z;
  }
  // Planes −x, +x, −y, +y, −z, +z with offset n · p on the face.
  data->planes[0] = v4{-1, 0, 0, -(c.x - h.x)};
  data->planes[1] = v4{1, 0, 0, c.x + h.x};
  // With c.y = 5 and h.y = 2 this face lies at y = 3; its normal points down, so the offset is −3.
  data->planes[2] = v4{0, -1, 0, -(c.y - h.y)};
  data->planes[3] = v4{0, 1, 0, c.y + h.y};
  data->planes[4] = v4{0, 0, -1, -(c.z - h.z)};
  data->planes[5] = v4{0, 0, 1, c.z + h.z};
  for (u32 i = 0; i < 6; ++i) {
    data->normals_soa[i] = data->planes[i].x;
    data->normals_soa[8 + i] = data->planes[i].y;
    data->normals_soa[16 + i] = data->planes[i].z;
  }
  memcpy(data->half_edges, BOX_HALF_EDGES, sizeof(BOX_HALF_EDGES));
  memcpy(data->vertex_edges, BOX_VERTEX_EDGES, sizeof(BOX_VERTEX_EDGES));
  memcpy(data->face_edges, BOX_FACE_EDGES, sizeof(BOX_FACE_EDGES));
  view->vertices = data->vertices;
  view->planes = data->planes;
  view->half_edges = data->half_edges;
  view->vertex_edges = data->vertex_edges;
  view->face_edges = data->face_edges;
  view->vertices_soa = data->vertices_soa;
  view->normals_soa = data->normals_soa;
  view->vertex_count = 8;
  view->face_count = 6;
  view->half_edge_count = 24;
  // Uses the raised half extents, so the bounds agree with the vertices.
  view->bounds = aabb{v3_sub(c, h), v3_add(c, h)};
  view->center = c;
  return view;
}

HullView* phys_box_hull_view(HullView* view, v3 center, v3 half_extents, Allocator* allocator) {
  // The view does not own this block, which has to outlive it. The vertices lie first in it, so
  // view->vertices equals the address the allocator returned.
  HullBoxData* data = (HullBoxData*)allocator->alloc(allocator->ctx, sizeof(HullBoxData), 16, 1);
  QX_ASSERTF(data != nullptr, "phys_box_hull_view: out of memory");
  return phys_box_hull_fill(view, data, center, half_extents);
}

QX_PHYS_NS_END
