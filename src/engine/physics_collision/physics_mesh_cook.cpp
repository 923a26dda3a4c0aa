/*
 * Cooks a triangle list into a blob holding a bounding-box tree whose leaves carry up to eight
 * triangles, and also rescales, measures, validates and searches such blobs. Cooking drops tiny
 * triangles, lets the tree build reorder the remaining records in place, and only then classifies
 * edges and fills the arrays, since both depend on the final record order. Nodes are stored
 * depth-first: a first child directly follows its parent, and the parent's data holds the distance
 * to the second child. The validator checks that order and the box query walks by it. Slot 8 *
 * leaf + lane names the same triangle in each per-triangle array.
 */
#include "engine/physics_collision/physics_mesh_cook.h"

#include "lib/algo/algo_radix.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

const char* kChannel = "physics";
// Marks an absent link: in the build, an entry that is not a second child; in the validator, a
// second child already taken.
const u32 kNone = 0xFFFFFFFFu;

// Scratch build record of one kept triangle.
struct MeshCookTriangle {
  v3 min;
  v3 max;
  v3 centre;  // middle of the box
  // Moves with the record through the swaps of the build, so that the caller's triangle can still
  // be found through `source`.
  u32 kept;   // kept index
};

// A partition of a record range: the first `left` records go to the first child, the rest to the
// second. The boxes enclose whole triangles, not just their centres.
struct MeshSplit {
  u32 left;
  aabb left_box;
  aabb right_box;
  i32 axis;  // -1: no split
};

// A record range waiting to become a node. `parent` is set only for a second child, because only
// that link has to be written.
struct MeshStackEntry {
  u32 start;
  u32 count;
  u32 parent;
  u32 depth;
};

// State of one tree build. Splits permute `recs` in place, and leaf i covers leaf_count_of[i]
// records from leaf_start[i]. The caller must size the leaf arrays for n records and `nodes` for
// 2n: leaves are never empty, so there are at most n leaves and 2n - 1 nodes.
struct MeshBuild {
  MeshCookTriangle* recs;
  u32 midpoint;
  PhysMeshNode* nodes;
  u32 node_count;
  u32 leaf_count;
  u32* leaf_start;
  u32* leaf_count_of;
  u32 depth;
};

inline f32 axis_of(v3 v, i32 a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); }

inline aabb rec_box(const MeshCookTriangle* r) { return aabb{r->min, r->max}; }

// Needs n >= 1, as the union starts from the first record's box.
aabb phys_mesh_range_bounds(const MeshCookTriangle* recs, u32 n) {
  aabb b = rec_box(&recs[0]);
  for (u32 i = 1; i < n; ++i) b = aabb_union(b, rec_box(&recs[i]));
  return b;
}

aabb centre_bounds(const MeshCookTriangle* recs, u32 n) {
  aabb b = aabb{recs[0].centre, recs[0].centre};
  for (u32 i = 1; i < n; ++i) b = aabb_union(b, aabb{recs[i].centre, recs[i].centre});
  return b;
}

void swap_rec(MeshCookTriangle* a, MeshCookTriangle* b) {
  MeshCookTriangle t = *a;
  *a = *b;
  *b = t;
}

// Partitions at the middle of the longest axis of the centre bounds, with two indices closing in
// from both ends. Centres 0, 1, 2 and 10 give a split at 5 and three records on the left; that is
// n - 1, so it is replaced by 2.
MeshSplit phys_mesh_split_midpoint(MeshCookTriangle* recs, u32 n) {
  aabb cb = centre_bounds(recs, n);
  v3 e = v3_sub(cb.max, cb.min);
  i32 axis = (e.x >= e.y && e.x >= e.z) ? 0 : (e.y >= e.z ? 1 : 2);
  f32 split = (axis_of(cb.min, axis) + axis_of(cb.max, axis)) * 0.5f;
  u32 i = 0, j = n;
  for (;;) {
    while (i < j && axis_of(recs[i].centre, axis) < split) ++i;
    while (i < j && !(axis_of(recs[j - 1].centre, axis) < split)) --j;
    if (i >= j) break;
    swap_rec(&recs[i], &recs[j - 1]);
    ++i;
    --j;
  }
  u32 left = i;
  // When all centres coincide none lies below the split and left is 0; halving the range keeps
  // both children non-empty. The halves need no sorting, because their boxes are measured
  // afterwards.
  if (left == 0 || left == n - 1) left = n / 2;
  MeshSplit s;
  s.left = left;
  s.left_box = phys_mesh_range_bounds(recs, left);
  s.right_box = phys_mesh_range_bounds(recs + left, n - left);
  s.axis = axis;
  return s;
}

// Maps a centre to one of 8 bins. With lo 0 and an extent of 4, k is just under 2, so a centre at
// 1.3 gives about 2.6 and bin 2. The clamps come before the cast, which is undefined for values
// outside the u32 range.
inline u32 bin_of(f32 c, f32 lo, f32 k) {
  f32 x = (c - lo) * k;
  if (!(x >= 0.0f)) return 0;  // NaN as well
  if (x >= 7.0f) return 7;
  return (u32)x;
}

inline f32 half_area(aabb b) {
  v3 e = v3_sub(b.max, b.min);
  return e.x * e.y + e.y * e.z + e.z * e.x;
}

// Tries the 7 planes between 8 bins on each axis and keeps the cheapest, where a side costs its
// surface area times its record count. Returns axis -1, with the records untouched, when no plane
// has records on both sides and a finite cost; callers must handle that.
MeshSplit phys_mesh_split_binned(MeshCookTriangle* recs, u32 n) {
  aabb cb = centre_bounds(recs, n);
  f32 best = INFINITY;
  MeshSplit s = {};
  s.axis = -1;
  u32 best_j = 0;
  for (i32 axis = 0; axis < 3; ++axis) {
    f32 lo = axis_of(cb.min, axis);
    f32 extent = axis_of(cb.max, axis) - lo;
    // Skips an axis whose centres span less than about 0.01, which also keeps the division below
    // away from zero. The negated form skips a NaN extent too.
    if (!(extent * 0.5f >= 0.005f)) continue;
    f32 k = 7.999999f / extent;
    u32 count[8] = {};
    aabb box[8];
    for (u32 b = 0; b < 8; ++b) box[b] = aabb_empty();
    for (u32 i = 0; i < n; ++i) {
      u32 b = bin_of(axis_of(recs[i].centre, axis), lo, k);
      ++count[b];
      box[b] = aabb_union(box[b], rec_box(&recs[i]));
    }
    for (u32 j = 0; j < 7; ++j) {
      u32 lc = 0, rc = 0;
      aabb lb = aabb_empty(), rb = aabb_empty();
      for (u32 b = 0; b <= j; ++b) {
        lc += count[b];
        if (count[b]) lb = aabb_union(lb, box[b]);
      }
      for (u32 b = j + 1; b < 8; ++b) {
        rc += count[b];
        if (count[b]) rb = aabb_union(rb, box[b]);
      }
      if (!lc || !rc) continue;
      f32 cost = 2.0f * half_area(lb) * (f32)lc + 2.0f * half_area(rb) * (f32)rc;
      // Strictly less, so on a tie the earlier axis and plane stay. A cost that overflowed to
      // infinity is never taken.
      if (cost < best) {
        best = cost;
        s.axis = axis;
        s.left = lc;
        s.left_box = lb;
        s.right_box = rb;
        best_j = j;
      }
    }
  }
  if (s.axis < 0) return s;
  // Uses the same expressions as the binning pass, so each record falls into the same bin again
  // and exactly s.left records end up in front, matching the boxes already stored.
  f32 lo = axis_of(cb.min, s.axis);
  f32 k = 7.999999f / (axis_of(cb.max, s.axis) - lo);
  // Records before `front` belong to the left side. `front` never passes i, so a swap only moves
  // back a record already found to belong on the right.
  u32 front = 0;
  for (u32 i = 0; i < n; ++i)
    if (bin_of(axis_of(recs[i].centre, s.axis), lo, k) <= best_j) swap_rec(&recs[front++], &recs[i]);
  return s;
}

MeshSplit mesh_split(MeshBuild* b, MeshCookTriangle* recs, u32 n) {
  return b->midpoint ? phys_mesh_split_midpoint(recs, n) : phys_mesh_split_binned(recs, n);
}

// Brings neighbouring triangles of one leaf together by splitting until the parts hold at most 4;
// only the order changes, no nodes are made. The left part recurses and the right part stays in
// the loop: 8 records split into 5 and 3 recurse on the 5 and stop at the 3.
void phys_mesh_order_leaf(MeshBuild* b, MeshCookTriangle* recs, u32 n) {
  while (n > 4) {
    MeshSplit s = mesh_split(b, recs, n);
    if (s.axis < 0) return;
    phys_mesh_order_leaf(b, recs, s.left);
    recs += s.left;
    n -= s.left;
  }
}

// Builds the tree over b->recs[0, n); false when it is deeper than the query stack.
bool build_tree(MeshBuild* b, u32 n, Arena* scratch) {
  // The waiting ranges are disjoint and non-empty, so there are never more than n of them.
  MeshStackEntry* stack = (MeshStackEntry*)arena_alloc(scratch, sizeof(MeshStackEntry) * 2 * (u64)n, 16, 0);
  u32 top = 0;
  stack[top++] = MeshStackEntry{0, n, kNone, 1};
  while (top) {
    MeshStackEntry e = stack[--top];
    u32 node = b->node_count++;
    PhysMeshNode* nd = &b->nodes[node];
    memset(nd, 0, sizeof(*nd));
    // A second child is popped only after its sibling's whole subtree has been numbered, so the
    // distance is known only now. If the parent is node 0 and the first subtree took nodes 1 to 3,
    // this is node 4 and 4 << 2 = 16 is added above the axis bits.
    if (e.parent != kNone) b->nodes[e.parent].data |= (node - e.parent) << 2;
    if (e.depth > b->depth) b->depth = e.depth;
    MeshCookTriangle* recs = b->recs + e.start;
    if (e.count <= 8) {
      phys_mesh_order_leaf(b, recs, e.count);
      aabb box = phys_mesh_range_bounds(recs, e.count);
      nd->lower = box.min;
      nd->upper = box.max;
      // Low bits of 3 mark a leaf, since an inner node keeps an axis of 0 to 2 there. Five
      // triangles give 5 << 2 | 3 = 23.
      nd->data = e.count << 2 | 3u;
      nd->offset = b->leaf_count;
      b->leaf_start[b->leaf_count] = e.start;
      b->leaf_count_of[b->leaf_count] = e.count;
      ++b->leaf_count;
      continue;
    }
    MeshSplit s = mesh_split(b, recs, e.count);
    // The binned split found nothing, for instance because all centres coincide. More than 8
    // records do not fit a leaf, so the range is halved by count, and the axis is merely the
    // longest side of the joint box.
    if (s.axis < 0) {
      s.left = e.count / 2;
      s.left_box = phys_mesh_range_bounds(recs, s.left);
      s.right_box = phys_mesh_range_bounds(recs + s.left, e.count - s.left);
      v3 ext = v3_sub(aabb_union(s.left_box, s.right_box).max, aabb_union(s.left_box, s.right_box).min);
      s.axis = 0;
      if (ext.y > ext.x) s.axis = 1;
      if (ext.z > axis_of(ext, s.axis)) s.axis = 2;
    }
    aabb u = aabb_union(s.left_box, s.right_box);
    nd->lower = u.min;
    nd->upper = u.max;
    nd->data = (u32)s.axis;
    nd->offset = 0;
    // The second child is pushed first, so the first child is popped next and gets index node + 1.
    // This also makes leaves come out in ascending record order.
    stack[top++] = MeshStackEntry{e.start + s.left, e.count - s.left, node, e.depth + 1};
    stack[top++] = MeshStackEntry{e.start, s.left, kNone, e.depth + 1};
  }
  // Tested only after the whole build, so b->depth holds the full depth for the caller's error
  // message.
  return b->depth <= PHYS_MESH_MAX_DEPTH;
}

inline v3 vtx(const v3* vertices, const u32* tri, u32 corner) { return vertices[tri[corner]]; }

// Edge bits of the cooked triangle list: `cooked[t]` is the caller's triangle index of cooked triangle t.
void phys_mesh_classify_edges(const v3* vertices, const u32* triangles, const u32* cooked, u32 T, u8* flags,
                              u8* active, Arena* scratch) {
  memset(flags, 0, T);
  memset(active, 0, T);
  u32 E = 3 * T;
  u64* keys = (u64*)arena_alloc(scratch, sizeof(u64) * E, 16, 0);
  u32* vals = (u32*)arena_alloc(scratch, sizeof(u32) * E, 16, 0);
  u64* keys2 = (u64*)arena_alloc(scratch, sizeof(u64) * E, 16, 0);
  u32* vals2 = (u32*)arena_alloc(scratch, sizeof(u32) * E, 16, 0);
  for (u32 t = 0; t < T; ++t) {
    const u32* tri = triangles + 3 * (u64)cooked[t];
    for (u32 e = 0; e < 3; ++e) {
      u64 a = tri[e], b = tri[(e + 1) % 3];
      // The smaller vertex index goes into the high half, so both triangles make the same key
      // whichever way they run along the edge: 7 to 2 and 2 to 7 both give 2 << 32 | 7. Vertices
      // at equal positions but with different indices are not matched.
      keys[3 * t + e] = (a < b ? a : b) << 32 | (a < b ? b : a);
      // Packs triangle and edge into one number, taken apart below by / 3 and % 3: value 14 is
      // edge 2 of cooked triangle 4.
      vals[3 * t + e] = 3 * t + e;
    }
  }
  RadixSortResult r = radix_sort(keys, vals, keys2, vals2, E, nullptr);
  const u64* sk = (const u64*)r.keys;
  const u32* sv = r.values;
  u32 i = 0;
  while (i < E) {
    u32 j = i + 1;
    while (j < E && sk[j] == sk[i]) ++j;
    // Only an edge shared by exactly two triangles has one well-defined bend to classify.
    if (j - i == 2) {
      u32 ta = sv[i] / 3, ea = sv[i] % 3, tb = sv[i + 1] / 3, eb = sv[i + 1] % 3;
      const u32* A = triangles + 3 * (u64)cooked[ta];
      const u32* B = triangles + 3 * (u64)cooked[tb];
      v3 a0 = vtx(vertices, A, 0), b0 = vtx(vertices, B, 0);
      v3 na = v3_cross(v3_sub(vtx(vertices, A, 1), a0), v3_sub(vtx(vertices, A, 2), a0));
      v3 nb = v3_cross(v3_sub(vtx(vertices, B, 1), b0), v3_sub(vtx(vertices, B, 2), b0));
      f32 la = sqrtf(v3_len_sq(na)), lb = sqrtf(v3_len_sq(nb));
      v3 ua = la > 0.0f ? v3_scale(na, 1.0f / la) : v3{0, 0, 0};
      v3 ub = lb > 0.0f ? v3_scale(nb, 1.0f / lb) : v3{0, 0, 0};
      f32 c = v3_dot(ua, ub);
      // The corner of B opposite the shared edge; its side of A's plane tells which way the
      // surface bends. `na` is not normalised, so only the sign of h is used.
      v3 q = vtx(vertices, B, (eb + 2) % 3);
      f32 h = v3_dot(na, v3_sub(q, a0));
      v3 edge = v3_sub(vtx(vertices, A, (ea + 1) % 3), vtx(vertices, A, ea));
      // Active when the faces fold back almost onto each other (normals about 179 degrees apart)
      // or when the bend is convex and above about 5 degrees. On a box with outward
      // counter-clockwise faces, c is 0 and the cross product runs along A's edge, so the bit is
      // set; a concave right angle gives a negative product and stays inactive.
      if (c < -0.999848f || (v3_dot(v3_cross(ua, ub), edge) >= 0.0f && c < 0.996195f)) {
        active[ta] |= (u8)(1u << ea);
        active[tb] |= (u8)(1u << eb);
      }
      // Bits 0 to 2: B rises in front of A, or the two are nearly flat. Both triangles take the
      // result measured from A, so they agree about their common edge.
      if (h > 0.0f || c > 0.9962f) {
        flags[ta] |= (u8)(1u << ea);
        flags[tb] |= (u8)(1u << eb);
      }
      // Bits 4 to 6: B falls behind A, or the two are nearly flat. A flat edge thus has both bits,
      // a convex box edge only this one.
      if (h < 0.0f || c > 0.9962f) {
        flags[ta] |= (u8)(1u << (4 + ea));
        flags[tb] |= (u8)(1u << (4 + eb));
      }
    } else {
      // Open edges and edges of three or more triangles are active, and their bits in `flags` stay
      // 0.
      for (u32 k = i; k < j; ++k) active[sv[k] / 3] |= (u8)(1u << (sv[k] % 3));
    }
    i = j;
  }
}

// Reserves one blob array and fills its descriptor. The stored offset counts from the descriptor's
// own address, and check_array later compares the sizes and the type hash with the values set
// here.
template <typename T>
T* mesh_array(BlobBuilder* bb, BlobPtr* field, u32 bytes, u32 type_size, const char* type_name) {
  void* p = blob_builder_alloc(bb, bytes ? bytes : 1, 4);
  blob_builder_record(bb, &field->offset, p);
  field->size = bytes;
  field->type_size = type_size;
  field->typehash = reflect_typehash(type_name);
  return (T*)p;
}

struct MeshArrays {
  PhysicsMeshBlob* root;
  PhysMeshNode* nodes;
  PhysMeshLeaf* leaves;
  u32* vertex_ids;
  u8* edge_flags;
  u8* active_edges;
  u32* source_triangles;
};

// Shared by cooking and scaling, so both give the same layout; the sizes must agree with those in
// physics_mesh_validate. A leaf takes 9 coordinates * 8 lanes * 4 bytes = 288, and its vertex ids
// take 3 * 8 * 4 = 96.
MeshArrays mesh_layout(BlobBuilder* bb, u32 node_count, u32 leaf_count) {
  MeshArrays m;
  m.root = (PhysicsMeshBlob*)blob_builder_alloc(bb, sizeof(PhysicsMeshBlob), 16);
  m.nodes = mesh_array<PhysMeshNode>(bb, &m.root->nodes, node_count * 32, 32, "PhysMeshNode");
  m.leaves = mesh_array<PhysMeshLeaf>(bb, &m.root->leaves, leaf_count * 288, 288, "PhysMeshLeaf");
  m.vertex_ids = mesh_array<u32>(bb, &m.root->vertex_ids, leaf_count * 96, 4, "u32");
  m.edge_flags = mesh_array<u8>(bb, &m.root->edge_flags, leaf_count * 8, 1, "u8");
  m.active_edges = mesh_array<u8>(bb, &m.root->active_edges, leaf_count * 8, 1, "u8");
  m.source_triangles = mesh_array<u32>(bb, &m.root->source_triangles, leaf_count * 32, 4, "u32");
  return m;
}

inline bool finite3(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

}  // namespace

// Returns a blob made with `allocator`, or null after logging an error. Each return after
// temp_scope_begin must close the scope first. Vertices that no triangle names are not checked.
PhysicsMeshBlob* physics_mesh_cook(const v3* vertices, u32 vertex_count, const u32* triangles, u32 triangle_count,
                                   u32 midpoint_split, Allocator* allocator) {
  if (!vertices || !triangles || vertex_count < 3 || triangle_count == 0) {
    LOG_ERROR(kChannel, "physics_mesh_cook: needs 3 vertices and a triangle (% vertices, % triangles)", vertex_count,
              triangle_count);
    return nullptr;
  }
  Arena* scratch = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  MeshCookTriangle* recs = (MeshCookTriangle*)arena_alloc(scratch, sizeof(MeshCookTriangle) * (u64)triangle_count, 16, 0);
  u32* source = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)triangle_count, 16, 0);
  u32 kept = 0;
  aabb bounds = aabb_empty();
  for (u32 t = 0; t < triangle_count; ++t) {
    const u32* tri = triangles + 3 * (u64)t;
    for (u32 c = 0; c < 3; ++c) {
      // Must come before the finiteness test, which reads the vertex.
      if (tri[c] >= vertex_count) {
        LOG_ERROR(kChannel, "physics_mesh_cook: triangle % names a vertex past %", t, vertex_count);
        temp_scope_end(&scope);
        return nullptr;
      }
      if (!finite3(vertices[tri[c]])) {
        // A NaN area is never small and a NaN box breaks the tree: such a mesh is refused.
        LOG_ERROR(kChannel, "physics_mesh_cook: triangle % has a vertex that is not finite", t);
        temp_scope_end(&scope);
        return nullptr;
      }
    }
    v3 p0 = vertices[tri[0]], p1 = vertices[tri[1]], p2 = vertices[tri[2]];
    f32 area = 0.5f * sqrtf(v3_len_sq(v3_cross(v3_sub(p1, p0), v3_sub(p2, p0))));
    if (area < PHYS_MESH_MIN_AREA) continue;
    MeshCookTriangle* r = &recs[kept];
    r->min = v3_min(v3_min(p0, p1), p2);
    r->max = v3_max(v3_max(p0, p1), p2);
    // Half of each end, so that the middle of huge boxes does not overflow.
    r->centre = v3_add(v3_scale(r->min, 0.5f), v3_scale(r->max, 0.5f));
    r->kept = kept;
    // Kept indices close the gaps left by dropped triangles: if the caller's triangles 1 and 2 are
    // dropped, source[1] is 3.
    source[kept] = t;
    bounds = aabb_union(bounds, aabb{r->min, r->max});
    ++kept;
  }
  if (!kept) {
    LOG_ERROR(kChannel, "physics_mesh_cook: every triangle of % is degenerate", triangle_count);
    temp_scope_end(&scope);
    return nullptr;
  }
  MeshBuild b = {};
  b.recs = recs;
  b.midpoint = midpoint_split;
  b.nodes = (PhysMeshNode*)arena_alloc(scratch, sizeof(PhysMeshNode) * 2 * (u64)kept, 16, 0);
  b.leaf_start = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)kept, 16, 0);
  b.leaf_count_of = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)kept, 16, 0);
  if (!build_tree(&b, kept, scratch)) {
    LOG_ERROR(kChannel, "physics_mesh_cook: tree depth % exceeds the query stack %", b.depth, PHYS_MESH_MAX_DEPTH);
    temp_scope_end(&scope);
    return nullptr;
  }
  // The cooked order: leaves appear in record order, so cooked triangle t is record t.
  u32* cooked = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)kept, 16, 0);
  // Follows the permutation made by the build: if record 0 now has kept index 1 and source[1] is
  // 3, cooked[0] is 3.
  for (u32 t = 0; t < kept; ++t) cooked[t] = source[recs[t].kept];
  u8* flags = (u8*)arena_alloc(scratch, kept, 16, 0);
  u8* active = (u8*)arena_alloc(scratch, kept, 16, 0);
  phys_mesh_classify_edges(vertices, triangles, cooked, kept, flags, active, scratch);

  BlobBuilder bb;
  blob_builder_begin(&bb, scratch);
  MeshArrays m = mesh_layout(&bb, b.node_count, b.leaf_count);
  memcpy(m.nodes, b.nodes, sizeof(PhysMeshNode) * b.node_count);
  for (u32 k = 0; k < b.leaf_count; ++k) {
    for (u32 lane = 0; lane < 8; ++lane) {
      // Unused lanes repeat the leaf's last triangle, so all 8 hold real corners: with 3
      // triangles, lanes 3 to 7 copy lane 2. Readers that must not see duplicates stop at the
      // count in the node.
      u32 t = b.leaf_start[k] + (lane < b.leaf_count_of[k] ? lane : b.leaf_count_of[k] - 1);
      u32 slot = 8 * k + lane;
      const u32* tri = triangles + 3 * (u64)cooked[t];
      for (u32 c = 0; c < 3; ++c) {
        v3 p = vertices[tri[c]];
        // Each coordinate has a row of 8 lanes, so the y of corner 1 in lane 2 is at (3 * 1 + 1) *
        // 8 + 2 = 34.
        m.leaves[k].v[(3 * c + 0) * 8 + lane] = p.x;
        m.leaves[k].v[(3 * c + 1) * 8 + lane] = p.y;
        m.leaves[k].v[(3 * c + 2) * 8 + lane] = p.z;
        m.vertex_ids[3 * slot + c] = tri[c];
      }
      m.edge_flags[slot] = flags[t];
      m.active_edges[slot] = active[t];
      m.source_triangles[slot] = cooked[t];
    }
  }
  m.root->triangle_count = kept;
  m.root->leaf_count = b.leaf_count;
  m.root->node_count = b.node_count;
  m.root->depth = b.depth;
  m.root->bounds = bounds;
  PhysicsMeshBlob* out = (PhysicsMeshBlob*)blob_builder_finish(&bb, allocator);
  blob_builder_end(&bb);
  temp_scope_end(&scope);
  return out;
}

// Uniform positive scaling keeps angles and the direction of each bend, so the edge bits are
// copied instead of being classified again. A negative scale would swap the lower and upper ends
// of the boxes; the negated test also refuses NaN.
PhysicsMeshBlob* physics_mesh_scaled(const PhysicsMeshBlob* mesh, f32 scale, Allocator* allocator) {
  if (!mesh || !(scale > 0.0f) || !isfinite(scale)) {
    LOG_ERROR(kChannel, "physics_mesh_scaled: a mesh and a positive scale");
    return nullptr;
  }
  Arena* scratch = tctx_scratch_arena(allocator_get_arena(allocator));
  BlobBuilder bb;
  blob_builder_begin(&bb, scratch);
  MeshArrays m = mesh_layout(&bb, mesh->node_count, mesh->leaf_count);
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  for (u32 i = 0; i < mesh->node_count; ++i) {
    // Takes over `data` and `offset` as well: they hold node distances, counts and leaf indices,
    // which do not depend on scale.
    m.nodes[i] = nodes[i];
    m.nodes[i].lower = v3_scale(nodes[i].lower, scale);
    m.nodes[i].upper = v3_scale(nodes[i].upper, scale);
  }
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  for (u32 k = 0; k < mesh->leaf_count; ++k)
    for (u32 i = 0; i < 72; ++i) m.leaves[k].v[i] = leaves[k].v[i] * scale;
  memcpy(m.vertex_ids, phys_mesh_vertex_ids(mesh), (size_t)mesh->leaf_count * 96);
  memcpy(m.edge_flags, phys_mesh_edge_flags(mesh), (size_t)mesh->leaf_count * 8);
  memcpy(m.active_edges, phys_mesh_active_edges(mesh), (size_t)mesh->leaf_count * 8);
  memcpy(m.source_triangles, phys_mesh_source_triangles(mesh), (size_t)mesh->leaf_count * 32);
  m.root->triangle_count = mesh->triangle_count;
  m.root->leaf_count = mesh->leaf_count;
  m.root->node_count = mesh->node_count;
  m.root->depth = mesh->depth;
  m.root->bounds = aabb{v3_scale(mesh->bounds.min, scale), v3_scale(mesh->bounds.max, scale)};
  PhysicsMeshBlob* out = (PhysicsMeshBlob*)blob_builder_finish(&bb, allocator);
  blob_builder_end(&bb);
  return out;
}

// Finds the farthest end among the six arrays. Offsets count from their own BlobPtr, so that
// field's position in the root is added.
u64 physics_mesh_size(const PhysicsMeshBlob* mesh) {
  const BlobPtr* fields[6] = {&mesh->nodes,      &mesh->leaves,       &mesh->vertex_ids,
                              &mesh->edge_flags, &mesh->active_edges, &mesh->source_triangles};
  i64 end = (i64)sizeof(PhysicsMeshBlob);
  for (const BlobPtr* f : fields) {
    i64 e = (i64)((const u8*)f - (const u8*)mesh) + f->offset + (i64)f->size;
    if (e > end) end = e;
  }
  return (u64)end;
}

// ---- validation ---------------------------------------------------------------------------------

namespace {

bool check_array(const u8* base, u64 size, const BlobPtr* field, u64 count, u32 type_size, const char* type_name,
                 const char** why, const char* refusal) {
  // Kept signed, so that a negative offset is refused by the comparison with the root size before
  // the cast to u64.
  i64 start = (i64)((const u8*)field - base) + (i64)field->offset;
  if (field->type_size != type_size || field->typehash != reflect_typehash(type_name) ||
      (u64)field->size != count * type_size || start < (i64)sizeof(PhysicsMeshBlob) || (start & 3) != 0 ||
      (u64)start + field->size > size) {
    *why = refusal;
    return false;
  }
  return true;
}

// Equal ends pass, because an axis-aligned triangle has a box without thickness.
bool box_sound(v3 lo, v3 hi) {
  return finite3(lo) && finite3(hi) && lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
}

}  // namespace

// Returns 1 when all checks pass, otherwise 0 with a reason. `out_reason` may be null; on success
// it receives null. The order matters: the arrays are bounded before a node or leaf is read.
u32 physics_mesh_validate(const void* data, u64 size, const char** out_reason) {
  const char* why_local = nullptr;
  const char** why = out_reason ? out_reason : &why_local;
  *why = nullptr;
  if (!data || size < sizeof(PhysicsMeshBlob)) {
    *why = "shorter than the mesh root";
    return 0;
  }
  if (((uintptr_t)data & 3) != 0) {
    *why = "not 4-byte aligned";
    return 0;
  }
  const u8* base = (const u8*)data;
  const PhysicsMeshBlob* m = (const PhysicsMeshBlob*)data;
  u64 L = m->leaf_count, N = m->node_count;
  // A binary tree with L leaves has at most 2L - 1 nodes, and a leaf holds 1 to 8 triangles: 3
  // leaves allow 5 nodes and 3 to 24 triangles. L is tested for 0 first, as 2 * L - 1 would wrap.
  if (L == 0 || N == 0 || N > 2 * L - 1 || (u64)m->triangle_count > 8 * L || m->triangle_count < L) {
    *why = "node, leaf and triangle counts disagree";
    return 0;
  }
  if (m->depth == 0 || m->depth > PHYS_MESH_MAX_DEPTH) {
    *why = "depth is 0 or above 256";
    return 0;
  }
  if (!check_array(base, size, &m->nodes, N, 32, "PhysMeshNode", why, "node array outside the blob or mistyped") ||
      !check_array(base, size, &m->leaves, L, 288, "PhysMeshLeaf", why, "leaf array outside the blob or mistyped") ||
      !check_array(base, size, &m->vertex_ids, L * 24, 4, "u32", why, "vertex ids outside the blob or mistyped") ||
      !check_array(base, size, &m->edge_flags, L * 8, 1, "u8", why, "edge flags outside the blob or mistyped") ||
      !check_array(base, size, &m->active_edges, L * 8, 1, "u8", why, "active edges outside the blob or mistyped") ||
      !check_array(base, size, &m->source_triangles, L * 8, 4, "u32", why,
                   "source triangles outside the blob or mistyped"))
    return 0;
  if (!box_sound(m->bounds.min, m->bounds.max)) {
    *why = "bounds not finite or inverted";
    return 0;
  }
  const PhysMeshNode* nodes = phys_mesh_nodes(m);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(m);
  for (u64 k = 0; k < L; ++k)
    for (u32 i = 0; i < 72; ++i)
      if (!isfinite(leaves[k].v[i])) {
        *why = "a leaf corner is not finite";
        return 0;
      }
  // Depth-first walk: each node must be the next one in order, a second child must start right
  // after its sibling's subtree, and leaves must come in index order.
  struct Frame {
    u32 node;
    u32 depth;
    u32 second;  // second child still to visit, or kNone
  };
  // Holds the ancestors of the current node, so the depth test before each push bounds it.
  Frame stack[PHYS_MESH_MAX_DEPTH + 1];
  u32 top = 0, next = 0, next_leaf = 0, depth = 0, triangles = 0;
  u32 pending = 0, pending_depth = 1;  // the node to enter next
  for (;;) {
    // Enter `pending`.
    if (pending != next || pending >= N) {
      *why = "a node link leaves the depth-first order";
      return 0;
    }
    if (pending_depth > PHYS_MESH_MAX_DEPTH) {
      *why = "the tree is deeper than 256";
      return 0;
    }
    const PhysMeshNode* nd = &nodes[pending];
    ++next;
    if (pending_depth > depth) depth = pending_depth;
    if (!box_sound(nd->lower, nd->upper)) {
      *why = "a node box is not finite or inverted";
      return 0;
    }
    u32 kind = nd->data & 3u;
    if (kind != 3) {
      // The distance must be at least 2, because the first child takes pending + 1. Staying below
      // N also keeps the value apart from kNone.
      u64 second = (u64)pending + (nd->data >> 2);
      if (nd->offset != 0 || second <= (u64)pending + 1 || second >= N) {
        *why = "an inner node's child distance is outside the node array";
        return 0;
      }
      stack[top++] = Frame{pending, pending_depth, (u32)second};
      pending = pending + 1;
      ++pending_depth;
      continue;
    }
    u32 count = nd->data >> 2;
    if (count < 1 || count > 8 || nd->offset != next_leaf || nd->offset >= L) {
      *why = "a leaf's index or triangle count is out of range";
      return 0;
    }
    ++next_leaf;
    triangles += count;
    // Climb to the nearest inner node whose second child is still unvisited.
    while (top && stack[top - 1].second == kNone) --top;
    if (!top) break;
    pending = stack[top - 1].second;
    pending_depth = stack[top - 1].depth + 1;
    // The frame stays on the stack as an ancestor while the second subtree is walked, and is
    // popped by a later climb.
    stack[top - 1].second = kNone;
  }
  // Catches entries left over once the tree has closed, such as a root that is itself a leaf but
  // is followed by more nodes.
  if (next != N || next_leaf != L || triangles != m->triangle_count) {
    *why = "nodes, leaves or triangles not all reached";
    return 0;
  }
  if (depth != m->depth) {
    *why = "depth differs from the tree's depth";
    return 0;
  }
  return 1;
}

// ---- box query ----------------------------------------------------------------------------------

u32 phys_mesh_triangles_in_box(const PhysicsMeshBlob* mesh, aabb box, u32* out_ids, u32 capacity) {
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  // An inner node pops one entry and pushes two, so the stack grows by one per level and the depth
  // limit bounds it.
  u32 stack[PHYS_MESH_MAX_DEPTH + 1];
  u32 top = 0, found = 0;
  stack[top++] = 0;
  while (top) {
    u32 i = stack[--top];
    const PhysMeshNode* nd = &nodes[i];
    if (nd->lower.x > box.max.x || nd->upper.x < box.min.x || nd->lower.y > box.max.y || nd->upper.y < box.min.y ||
        nd->lower.z > box.max.z || nd->upper.z < box.min.z)
      continue;
    if ((nd->data & 3u) != 3u) {
      // Pushed first so that the first child is visited first, which yields ids in ascending
      // order.
      stack[top++] = i + (nd->data >> 2);
      stack[top++] = i + 1;
      continue;
    }
    const f32* v = leaves[nd->offset].v;
    u32 count = nd->data >> 2;
    for (u32 lane = 0; lane < count; ++lane) {
      // Tests the triangle's box, not the triangle, so a reported triangle may still miss the
      // query box. Touching boxes count as overlapping.
      f32 lo[3], hi[3];
      for (u32 a = 0; a < 3; ++a) {
        f32 p = v[a * 8 + lane], q = v[(3 + a) * 8 + lane], r = v[(6 + a) * 8 + lane];
        lo[a] = fminf(p, fminf(q, r));
        hi[a] = fmaxf(p, fmaxf(q, r));
      }
      if (lo[0] > box.max.x || hi[0] < box.min.x || lo[1] > box.max.y || hi[1] < box.min.y || lo[2] > box.max.z ||
          hi[2] < box.min.z)
        continue;
      // Hits past `capacity` are counted but not written, so a result above `capacity` tells the
      // caller that the list is cut short, and a capacity of 0 only counts.
      if (found < capacity) out_ids[found] = nd->offset * 8 + lane;
      ++found;
    }
  }
  return found;
}
