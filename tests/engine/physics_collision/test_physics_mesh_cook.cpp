// Cooked physics meshes: layouts of small meshes, edge bits against a double-precision dihedral
// reference, node boxes, the box query against brute force, refusals, scaled copies and the checks
// of blobs from outside.
#include "collision_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

using namespace coll_test;

namespace {

// An indexed triangle list: three entries of t per triangle, each an index into v. Edge e of a
// triangle runs from corner e to corner (e + 1) % 3, the numbering the edge bits use too.
struct Mesh {
  std::vector<v3> v;
  std::vector<u32> t;
  u32 tris() const { return (u32)(t.size() / 3); }
};

// Holds one cook result for the length of a test. The heap member is still alive while the
// destructor runs, because the blob must go back to the allocator that made it. m is null when the
// cook refuses, so tests assert it before reading.
struct Cooked {
  CountingHeap heap;
  PhysicsMeshBlob* m = nullptr;
  // midpoint picks the tree builder, 1 being the fast one that splits at the middle. Several tests
  // loop over both values, since the same rules must hold for either tree.
  Cooked(const Mesh& mesh, u32 midpoint) {
    m = physics_mesh_cook(mesh.v.data(), (u32)mesh.v.size(), mesh.t.data(), mesh.tris(), midpoint, &heap.a);
  }
  ~Cooked() {
    if (m) allocator_free(&heap.a, m);
  }
};

Mesh cube_mesh() {
  Mesh m;
  // Bits 0, 1 and 2 of the index choose the sign of x, y and z, so vertex 5 (binary 101) is (1,
  // -1, 1). The quad table below relies on this numbering.
  for (u32 i = 0; i < 8; ++i) m.v.push_back(v3{(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
  // Outward-wound quads (a, b, c, d), each split along a-c.
  const u32 q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  // The diagonal becomes edge 2 (c to a) of the first triangle and edge 0 (a to c) of the second,
  // running opposite ways as shared edges of a consistently wound mesh do.
  for (auto& f : q) m.t.insert(m.t.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
  return m;
}

// Splits each of the icosahedron's 20 faces into four per round, so two rounds give 320 triangles
// and 480 edges, each shared by exactly two triangles.
Mesh icosphere(u32 subdivisions) {
  Mesh m;
  // The golden ratio, which makes the twelve corners below those of a regular icosahedron.
  const f32 p = 1.6180339887f;
  m.v = {{-1, p, 0}, {1, p, 0}, {-1, -p, 0}, {1, -p, 0}, {0, -1, p}, {0, 1, p},
         {0, -1, -p}, {0, 1, -p}, {p, 0, -1}, {p, 0, 1}, {-p, 0, -1}, {-p, 0, 1}};
  m.t = {0, 11, 5, 0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7, 6, 7, 1, 8,
         3, 9,  4, 3, 4,  2, 3, 2, 6, 3, 6,  8,  3, 8,  9,  4, 9, 5, 2, 4,  11, 6,  2,  10, 8,  6, 7, 9, 8, 1};
  for (auto& x : m.v) x = v3_scale(x, 1.0f / sqrtf(v3_len_sq(x)));
  for (u32 s = 0; s < subdivisions; ++s) {
    std::map<std::pair<u32, u32>, u32> mid;
    // Returns the vertex halfway along an edge, creating it once. The key ignores direction
    // because the neighbour walks the same edge backwards; without that the halves would get
    // separate vertices and every new edge would look open.
    auto midpoint = [&](u32 a, u32 b) {
      auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      v3 c = v3_scale(v3_add(m.v[a], m.v[b]), 0.5f);
      // Pushing the midpoint out to the unit sphere bends the surface; left on the chord, the four
      // child triangles would be coplanar.
      c = v3_scale(c, 1.0f / sqrtf(v3_len_sq(c)));
      m.v.push_back(c);
      return mid[key] = (u32)m.v.size() - 1;
    };
    std::vector<u32> next;
    for (size_t i = 0; i < m.t.size(); i += 3) {
      u32 a = m.t[i], b = m.t[i + 1], c = m.t[i + 2];
      u32 ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
      // Three corner triangles and the middle one, all wound like their parent so that the normals
      // keep facing out.
      next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    // The list is swapped only after the pass, since the loop still reads the old triples.
    // Vertices are only appended, so the old indices stay valid.
    m.t = next;
  }
  return m;
}

// A ring of radius R around the y axis with a tube of radius r. It supplies what the convex test
// shapes lack: concave edges, on the side facing the hole.
Mesh torus(u32 rings, u32 sides, f32 R, f32 r) {
  Mesh m;
  for (u32 i = 0; i < rings; ++i)
    for (u32 j = 0; j < sides; ++j) {
      double u = 2 * M_PI * i / rings, w = 2 * M_PI * j / sides;
      m.v.push_back(v3{(f32)((R + r * cos(w)) * cos(u)), (f32)(r * sin(w)), (f32)((R + r * cos(w)) * sin(u))});
    }
  for (u32 i = 0; i < rings; ++i)
    for (u32 j = 0; j < sides; ++j) {
      // The modulo joins the last ring and side to the first, so the surface has no border. 24
      // rings of 12 sides give 576 triangles and 864 edges.
      u32 a = i * sides + j, b = ((i + 1) % rings) * sides + j, c = ((i + 1) % rings) * sides + (j + 1) % sides,
          d = i * sides + (j + 1) % sides;
      m.t.insert(m.t.end(), {a, d, c, a, c, b});
    }
  return m;
}

// Reference edge bits in doubles: the dihedral angle between the faces and the side of A's plane
// on which B's far corner lies. Returns false when the edge lies near a threshold.
struct RefEdge {
  u8 flags;   // bits 0 above-or-flat, 4 below-or-flat (shifted by the edge index by the caller)
  u8 active;  // 1 or 0
};
// The answer is from A's side only: the flags depend on whose plane is used, so callers ask a
// second time with A and B swapped.
bool reference_edge(const Mesh& m, u32 ta, u32 ea, u32 tb, u32 eb, RefEdge* out) {
  auto P = [&](u32 t, u32 c) {
    v3 p = m.v[m.t[3 * t + c]];
    return std::array<double, 3>{p.x, p.y, p.z};
  };
  auto sub = [](std::array<double, 3> a, std::array<double, 3> b) {
    return std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  };
  auto cross = [](std::array<double, 3> a, std::array<double, 3> b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto dot = [](std::array<double, 3> a, std::array<double, 3> b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  auto na = cross(sub(P(ta, 1), P(ta, 0)), sub(P(ta, 2), P(ta, 0)));
  auto nb = cross(sub(P(tb, 1), P(tb, 0)), sub(P(tb, 2), P(tb, 0)));
  double la = sqrt(dot(na, na)), lb = sqrt(dot(nb, nb));
  // For two faces of the cube meeting at a cube edge c is 0, the angle 90 and h is -2, which gives
  // flags 0x10 and active 1. Across a face diagonal c is 1 and the angle 0, which gives 0x11 and
  // 0.
  double c = dot(na, nb) / (la * lb);
  // Rounding can push c slightly outside [-1, 1], where acos would return NaN.
  double angle = acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / M_PI;  // 0 = coplanar
  // Edge eb uses corners eb and eb + 1, so (eb + 2) % 3 is the corner of B that is not on the
  // shared edge.
  double h = dot(na, sub(P(tb, (eb + 2) % 3), P(ta, 0))) / la;           // B's far corner above A's plane
  // 5 degrees separates flat from bent and 179 marks a face folded back on its neighbour. Within
  // 0.05 degrees of either, single-precision cooking may fall on the other side, so the edge is
  // not judged.
  if (fabs(angle - 5.0) < 0.05 || fabs(angle - 179.0) < 0.05) return false;
  // The faces are bent but the far corner is almost in A's plane, so the sign of h is not
  // reliable.
  if (angle > 1.0 && fabs(h) < 1e-6) return false;
  bool flat = angle < 5.0;
  out->flags = (u8)(((h > 0 || flat) ? 1 : 0) | ((h < 0 || flat) ? 0x10 : 0));
  bool convex = h < 0;
  // A folded-back edge is active whatever the sign of h; otherwise only convex bends above 5
  // degrees are, and concave edges are inactive.
  out->active = (u8)((angle > 179.0 || (convex && angle > 5.0)) ? 1 : 0);
  (void)ea;
  return true;
}

// Slot facts by the caller's triangle index.
struct SlotFacts {
  u8 flags, active;
  u32 ids[3];
};
// Walks the node array rather than the tree, which is enough because each leaf node names its own
// leaf and count. The result undoes the reordering done by the builder.
std::vector<SlotFacts> facts_by_triangle(const PhysicsMeshBlob* m, u32 triangle_count) {
  // 0xEE marks a triangle that no leaf holds. On edges 1 and 2 it reads as flat yet active, a pair
  // reference_edge never gives.
  std::vector<SlotFacts> out(triangle_count, SlotFacts{0xEE, 0xEE, {0, 0, 0}});
  const PhysMeshNode* nodes = phys_mesh_nodes(m);
  for (u32 i = 0; i < m->node_count; ++i) {
    // Low bits of 3 mark a leaf, whose upper bits are the triangle count. In an inner node the low
    // bits are the split axis and the upper bits the distance to the second child.
    if ((nodes[i].data & 3) != 3) continue;
    u32 leaf = nodes[i].offset, count = nodes[i].data >> 2;
    for (u32 lane = 0; lane < count; ++lane) {
      // Every leaf owns 8 slots even when partly filled, so lane 2 of leaf 3 is slot 26. Stopping
      // at count keeps padding lanes out.
      u32 s = leaf * 8 + lane, t = phys_mesh_source_triangles(m)[s];
      out[t] = SlotFacts{phys_mesh_edge_flags(m)[s], phys_mesh_active_edges(m)[s],
                         {phys_mesh_vertex_ids(m)[3 * s], phys_mesh_vertex_ids(m)[3 * s + 1], phys_mesh_vertex_ids(m)[3 * s + 2]}};
    }
  }
  return out;
}

// Compares every slot's bits with the reference; returns the number of edges compared.
u32 compare_with_reference(const Mesh& mesh, const PhysicsMeshBlob* m) {
  // Maps an undirected edge to the (triangle, edge index) pairs that use it.
  std::map<std::pair<u32, u32>, std::vector<std::pair<u32, u32>>> edges;
  for (u32 t = 0; t < mesh.tris(); ++t)
    for (u32 e = 0; e < 3; ++e) {
      u32 a = mesh.t[3 * t + e], b = mesh.t[3 * t + (e + 1) % 3];
      edges[{std::min(a, b), std::max(a, b)}].push_back({t, e});
    }
  auto facts = facts_by_triangle(m, mesh.tris());
  u32 compared = 0;
  for (auto& kv : edges) {
    auto& list = kv.second;
    // An edge without exactly two triangles has no single neighbour to compare with: it must carry
    // neither flag and be active.
    if (list.size() != 2) {
      for (auto& te : list) {
        EXPECT_EQ(facts[te.first].flags & (0x11 << te.second), 0);
        EXPECT_NE(facts[te.first].active & (1 << te.second), 0);
      }
      continue;
    }
    RefEdge ra, rb;
    auto [ta, ea] = list[0];
    auto [tb, eb] = list[1];
    // Either view being near a threshold drops the whole edge, so both sides are always checked
    // together.
    if (!reference_edge(mesh, ta, ea, tb, eb, &ra) || !reference_edge(mesh, tb, eb, ta, ea, &rb)) continue;
    EXPECT_EQ(facts[ta].flags & (0x11 << ea), ra.flags << ea) << "triangle " << ta << " edge " << ea;
    EXPECT_EQ(facts[tb].flags & (0x11 << eb), rb.flags << eb) << "triangle " << tb << " edge " << eb;
    // Both triangles are held to the same active value, because activity belongs to the edge while
    // the flags belong to a side.
    EXPECT_EQ((facts[ta].active >> ea) & 1, ra.active) << "triangle " << ta << " edge " << ea;
    EXPECT_EQ((facts[tb].active >> eb) & 1, ra.active) << "triangle " << tb << " edge " << eb;
    ++compared;
  }
  // Callers demand a minimum from this count, so skipped edges cannot quietly empty the test.
  return compared;
}

bool encloses(const PhysMeshNode& n, v3 p) {
  return p.x >= n.lower.x && p.x <= n.upper.x && p.y >= n.lower.y && p.y <= n.upper.y && p.z >= n.lower.z &&
         p.z <= n.upper.z;
}

// Every node box holds the corners of every real triangle below it; returns the triangles seen.
u32 check_boxes(const PhysicsMeshBlob* m, u32 node, std::vector<u32>* path) {
  const PhysMeshNode* nodes = phys_mesh_nodes(m);
  const PhysMeshNode& n = nodes[node];
  // path holds the nodes from the root down to this one, so each corner is tested against all the
  // boxes above it and not just its leaf's.
  path->push_back(node);
  u32 seen = 0;
  if ((n.data & 3) == 3) {
    const f32* v = phys_mesh_leaves(m)[n.offset].v;
    for (u32 lane = 0; lane < (n.data >> 2); ++lane)
      for (u32 c = 0; c < 3; ++c) {
        // Leaves store 72 floats as corner, then axis, then lane: corner 1's x for lane 0 is at 3
        // * 8 = 24.
        v3 p = {v[(3 * c) * 8 + lane], v[(3 * c + 1) * 8 + lane], v[(3 * c + 2) * 8 + lane]};
        for (u32 anc : *path) EXPECT_TRUE(encloses(nodes[anc], p)) << "node " << anc;
      }
    seen = n.data >> 2;
  } else {
    // The first child directly follows its parent; the second lies data >> 2 nodes further on.
    seen = check_boxes(m, node + 1, path) + check_boxes(m, node + (n.data >> 2), path);
  }
  path->pop_back();
  return seen;
}

// Small separate triangles, each with its own three vertices. The fixed seed repeats the same mesh
// on every run.
Mesh soup(u32 count, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> pos(-10, 10), off(-0.5f, 0.5f);
  Mesh m;
  for (u32 i = 0; i < count; ++i) {
    v3 c = {pos(rng), pos(rng), pos(rng)};
    for (u32 k = 0; k < 3; ++k) {
      m.v.push_back(v3{c.x + off(rng), c.y + off(rng), c.z + off(rng)});
      m.t.push_back((u32)m.v.size() - 1);
    }
  }
  return m;
}

}  // namespace

TEST(PhysicsMeshCook, SmallLayouts) {
  LaneScope lane;
  // One triangle, fast builder.
  Mesh one;
  one.v = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  one.t = {0, 1, 2};
  Cooked c1(one, 1);
  ASSERT_TRUE(c1.m);
  EXPECT_EQ(c1.m->node_count, 1u);
  EXPECT_EQ(c1.m->leaf_count, 1u);
  EXPECT_EQ(c1.m->depth, 1u);
  EXPECT_EQ(c1.m->triangle_count, 1u);
  // One triangle in a leaf: 1 << 2 | 3.
  EXPECT_EQ(phys_mesh_nodes(c1.m)[0].data, 7u);
  EXPECT_EQ(phys_mesh_nodes(c1.m)[0].offset, 0u);
  // The seven unused lanes repeat the real triangle, so all 8 slots must read the same.
  for (u32 s = 0; s < 8; ++s) {
    EXPECT_EQ(phys_mesh_active_edges(c1.m)[s], 7);
    EXPECT_EQ(phys_mesh_edge_flags(c1.m)[s], 0);
    EXPECT_EQ(phys_mesh_source_triangles(c1.m)[s], 0u);
    EXPECT_EQ(phys_mesh_leaves(c1.m)[0].v[3 * 8 + s], 1.0f);  // b.x in every lane
    EXPECT_EQ(phys_mesh_leaves(c1.m)[0].v[8 + s], 0.0f);
    EXPECT_EQ(phys_mesh_vertex_ids(c1.m)[3 * s + 2], 2u);
  }
  EXPECT_EQ(physics_mesh_validate(c1.m, physics_mesh_size(c1.m), nullptr), 1u);

  // 8 triangles make one leaf, 9 an inner root with two leaves (both builders).
  for (u32 midpoint = 0; midpoint < 2; ++midpoint) {
    for (u32 n : {8u, 9u}) {
      Mesh strip;
      for (u32 i = 0; i < n; ++i) {
        // Unit triangles spaced 2 apart along x. With nine of them the row is 17 long in x, 1 in z
        // and 0 in y, which makes x the only sensible split axis.
        strip.v.insert(strip.v.end(), {v3{(f32)i * 2, 0, 0}, v3{(f32)i * 2 + 1, 0, 0}, v3{(f32)i * 2, 0, 1}});
        strip.t.insert(strip.t.end(), {3 * i, 3 * i + 1, 3 * i + 2});
      }
      Cooked c(strip, midpoint);
      ASSERT_TRUE(c.m);
      EXPECT_EQ(c.m->leaf_count, n == 8 ? 1u : 2u);
      EXPECT_EQ(c.m->node_count, n == 8 ? 1u : 3u);
      EXPECT_EQ(c.m->depth, n == 8 ? 1u : 2u);
      if (n == 9) {
        const PhysMeshNode* nd = phys_mesh_nodes(c.m);
        EXPECT_EQ(nd[0].data & 3, 0u);  // split along x
        // The root is node 0 and its first leaf node 1, so the second leaf is at distance 2.
        EXPECT_EQ(nd[0].data >> 2, 2u);
        EXPECT_EQ((nd[1].data >> 2) + (nd[2].data >> 2), 9u);
      }
    }
  }

  // The quad: the shared diagonal is flat and inactive, the outer edges active and unflagged.
  Mesh quad;
  quad.v = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  quad.t = {0, 2, 1, 0, 3, 2};
  Cooked cq(quad, 0);
  ASSERT_TRUE(cq.m);
  auto f = facts_by_triangle(cq.m, 2);
  EXPECT_EQ(f[0].flags, 0x11);  // edge 0 (0-2) of the first
  EXPECT_EQ(f[0].active, 0x6);
  EXPECT_EQ(f[1].flags, 0x44);  // edge 2 (2-0) of the second
  EXPECT_EQ(f[1].active, 0x3);

  // The closed cube: cube edges convex and active, face diagonals flat and inactive.
  Mesh cube = cube_mesh();
  Cooked cc(cube, 0);
  ASSERT_TRUE(cc.m);
  auto fc = facts_by_triangle(cc.m, 12);
  u32 convex = 0, flat = 0;
  for (u32 t = 0; t < 12; ++t)
    for (u32 e = 0; e < 3; ++e) {
      u32 bits = (fc[t].flags >> e) & 0x11;
      bool act = (fc[t].active >> e) & 1;
      // Each of the 12 triangles has two cube edges and one diagonal, so the two counters must
      // account for all 36 sides.
      if (bits == 0x10 && act) ++convex;
      else if (bits == 0x11 && !act) ++flat;
      else ADD_FAILURE() << "triangle " << t << " edge " << e << " bits " << bits << " active " << act;
    }
  EXPECT_EQ(convex, 24u);  // 12 edges, seen from both sides
  EXPECT_EQ(flat, 12u);    // 6 diagonals
}

TEST(PhysicsMeshCook, EdgeBitsMatchDihedralReference) {
  LaneScope lane;
  struct Case {
    const char* name;
    Mesh mesh;
    // Set below the real edge counts (480 and 864) to allow for skipped edges, except for the
    // cube, where all 12 + 6 edges must be compared.
    u32 min_edges;
  } cases[] = {{"icosphere", icosphere(2), 400}, {"torus", torus(24, 12, 1.0f, 0.35f), 800}, {"cube", cube_mesh(), 18}};
  for (auto& c : cases) {
    for (u32 midpoint = 0; midpoint < 2; ++midpoint) {
      Cooked k(c.mesh, midpoint);
      ASSERT_TRUE(k.m) << c.name;
      EXPECT_EQ(k.m->triangle_count, c.mesh.tris());
      EXPECT_GE(compare_with_reference(c.mesh, k.m), c.min_edges) << c.name;
      std::vector<u32> path;
      EXPECT_EQ(check_boxes(k.m, 0, &path), c.mesh.tris());
      // Vertex ids keep the caller's order.
      auto facts = facts_by_triangle(k.m, c.mesh.tris());
      for (u32 t = 0; t < c.mesh.tris(); ++t)
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(facts[t].ids[i], c.mesh.t[3 * t + i]);
    }
  }
}

TEST(PhysicsMeshCook, TreeBoxQueriesEqualBruteForce) {
  LaneScope lane;
  Mesh m = soup(3000, 7);
  // Many copies of one triangle: every centre coincides, ranges are halved by count.
  Mesh same;
  same.v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  for (u32 i = 0; i < 100; ++i) same.t.insert(same.t.end(), {0, 1, 2});
  std::mt19937 rng(3);
  std::uniform_real_distribution<f32> pos(-11, 11), ext(0, 3);
  for (const Mesh* mesh : {&m, &same}) {
    for (u32 midpoint = 0; midpoint < 2; ++midpoint) {
      Cooked k(*mesh, midpoint);
      ASSERT_TRUE(k.m);
      ASSERT_EQ(physics_mesh_validate(k.m, physics_mesh_size(k.m), nullptr), 1u);
      std::vector<u32> path;
      EXPECT_EQ(check_boxes(k.m, 0, &path), mesh->tris());
      if (mesh == &same) {
        EXPECT_EQ(k.m->depth, 5u);  // 100, 50, 25, 13, then leaves of 7
      }
      // Room for every triangle, so the capacity never cuts a result short.
      std::vector<u32> ids(mesh->tris());
      for (u32 q = 0; q < 200; ++q) {
        v3 c = {pos(rng), pos(rng), pos(rng)}, e = {ext(rng), ext(rng), ext(rng)};
        aabb box = {v3_sub(c, e), v3_add(c, e)};
        u32 n = phys_mesh_triangles_in_box(k.m, box, ids.data(), (u32)ids.size());
        std::vector<u32> got;
        // The query reports slots; they are turned back into the caller's indices to compare with
        // the brute-force list.
        for (u32 i = 0; i < n; ++i) got.push_back(phys_mesh_source_triangles(k.m)[ids[i]]);
        std::vector<u32> want;
        for (u32 t = 0; t < mesh->tris(); ++t) {
          v3 a = mesh->v[mesh->t[3 * t]], b = mesh->v[mesh->t[3 * t + 1]], d = mesh->v[mesh->t[3 * t + 2]];
          v3 lo = v3_min(v3_min(a, b), d), hi = v3_max(v3_max(a, b), d);
          // The expected set uses each triangle's bounding box, not its exact surface, and
          // touching counts as overlap.
          if (lo.x <= box.max.x && hi.x >= box.min.x && lo.y <= box.max.y && hi.y >= box.min.y && lo.z <= box.max.z &&
              hi.z >= box.min.z)
            want.push_back(t);
        }
        // Tree order differs from the caller's, while want is already ascending. A triangle
        // reported twice would still fail the comparison.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want);
      }
    }
  }
}

TEST(PhysicsMeshCook, RefusalsAndDroppedTriangles) {
  LaneScope lane;
  CountingHeap heap;
  LogCapture log;
  // Vertices 0, 1 and 3 lie on the x axis, so a triangle made of them has no area.
  v3 v[4] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}};
  u32 t[6] = {0, 1, 2, 0, 1, 3};
  EXPECT_FALSE(physics_mesh_cook(v, 2, t, 1, 0, &heap.a));
  EXPECT_TRUE(log.has("physics_mesh_cook: needs 3 vertices and a triangle (2 vertices, 1 triangles)"));
  EXPECT_FALSE(physics_mesh_cook(v, 3, t, 0, 0, &heap.a));
  EXPECT_TRUE(log.has("physics_mesh_cook: needs 3 vertices and a triangle (3 vertices, 0 triangles)"));
  u32 past[6] = {0, 1, 2, 0, 1, 3};
  EXPECT_FALSE(physics_mesh_cook(v, 3, past, 2, 0, &heap.a));
  EXPECT_TRUE(log.has("physics_mesh_cook: triangle 1 names a vertex past 3"));
  // Zero-area triangles only (the second is collinear).
  EXPECT_FALSE(physics_mesh_cook(v, 4, t + 3, 1, 0, &heap.a));
  EXPECT_TRUE(log.has("physics_mesh_cook: every triangle of 1 is degenerate"));
  // NaN and infinite vertices are refused rather than kept with NaN boxes.
  for (f32 bad : {NAN, INFINITY, -INFINITY}) {
    v3 w[3] = {{0, 0, 0}, {1, 0, bad}, {0, 0, 1}};
    u32 one[3] = {0, 1, 2};
    EXPECT_FALSE(physics_mesh_cook(w, 3, one, 1, 0, &heap.a));
  }
  EXPECT_TRUE(log.has("physics_mesh_cook: triangle 0 has a vertex that is not finite"));
  // Nothing may stay allocated after any of the refusals above.
  EXPECT_EQ(heap.live, 0);
  // A dropped triangle leaves the others' source indices as the caller gave them.
  u32 mixed[9] = {0, 1, 3, 0, 1, 2, 0, 3, 2};
  PhysicsMeshBlob* m = physics_mesh_cook(v, 4, mixed, 3, 1, &heap.a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->triangle_count, 2u);
  // Two triangles fit one leaf, so they are in slots 0 and 1, in an order that the test leaves
  // open.
  std::vector<u32> src(phys_mesh_source_triangles(m), phys_mesh_source_triangles(m) + 2);
  std::sort(src.begin(), src.end());
  EXPECT_EQ(src, (std::vector<u32>{1, 2}));
  allocator_free(&heap.a, m);
  EXPECT_EQ(heap.live, 0);
}

TEST(PhysicsMeshCook, ScaledCopies) {
  LaneScope lane;
  CountingHeap heap;
  LogCapture log;
  Mesh sphere = icosphere(2);
  Cooked k(sphere, 0);
  ASSERT_TRUE(k.m);
  u64 size = physics_mesh_size(k.m);
  PhysicsMeshBlob* same = physics_mesh_scaled(k.m, 1.0f, &heap.a);
  ASSERT_TRUE(same);
  ASSERT_EQ(physics_mesh_size(same), size);
  EXPECT_EQ(memcmp(same, k.m, size), 0);
  PhysicsMeshBlob* twice = physics_mesh_scaled(k.m, 2.0f, &heap.a);
  ASSERT_TRUE(twice);
  EXPECT_EQ(physics_mesh_validate(twice, physics_mesh_size(twice), nullptr), 1u);
  EXPECT_EQ(memcmp(phys_mesh_active_edges(twice), phys_mesh_active_edges(k.m), k.m->leaf_count * 8), 0);
  EXPECT_EQ(memcmp(phys_mesh_edge_flags(twice), phys_mesh_edge_flags(k.m), k.m->leaf_count * 8), 0);
  // 96 bytes per leaf: 8 slots of three 4-byte ids.
  EXPECT_EQ(memcmp(phys_mesh_vertex_ids(twice), phys_mesh_vertex_ids(k.m), k.m->leaf_count * 96), 0);
  EXPECT_EQ(twice->bounds.max.x, k.m->bounds.max.x * 2);
  // Doubling a float is exact here, so equality is asked for without a tolerance. 320 triangles
  // need at least 40 leaves, so leaf 3 exists.
  for (u32 i = 0; i < 72; ++i) EXPECT_EQ(phys_mesh_leaves(twice)[3].v[i], phys_mesh_leaves(k.m)[3].v[i] * 2);
  EXPECT_EQ(phys_mesh_nodes(twice)[0].lower.y, phys_mesh_nodes(k.m)[0].lower.y * 2);
  // A copy outlives its source.
  allocator_free(&heap.a, same);

  // One triangle at scale 2: doubled corners in every lane, all edges still active.
  Mesh one;
  one.v = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  one.t = {0, 1, 2};
  Cooked k1(one, 1);
  PhysicsMeshBlob* s1 = physics_mesh_scaled(k1.m, 2.0f, &heap.a);
  ASSERT_TRUE(s1);
  for (u32 lane = 0; lane < 8; ++lane) {
    EXPECT_EQ(phys_mesh_leaves(s1)[0].v[3 * 8 + lane], 2.0f);
    // Index 8 * 8 is the z of the third corner, 1 before scaling.
    EXPECT_EQ(phys_mesh_leaves(s1)[0].v[8 * 8 + lane], 2.0f);
    EXPECT_EQ(phys_mesh_active_edges(s1)[lane], 7);
  }
  EXPECT_EQ(s1->bounds.max.z, 2.0f);
  allocator_free(&heap.a, s1);
  allocator_free(&heap.a, twice);

  for (f32 bad : {0.0f, -1.0f, NAN, INFINITY}) EXPECT_FALSE(physics_mesh_scaled(k1.m, bad, &heap.a));
  EXPECT_FALSE(physics_mesh_scaled(nullptr, 1.0f, &heap.a));
  // Four bad scales and the null mesh, one message each.
  EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), "physics_mesh_scaled: a mesh and a positive scale"), 5);
  EXPECT_EQ(heap.live, 0);
}

TEST(PhysicsMeshCook, ValidateRefusesBrokenBlobs) {
  LaneScope lane;
  Mesh m = soup(200, 11);
  Cooked k(m, 0);
  ASSERT_TRUE(k.m);
  u64 size = physics_mesh_size(k.m);
  const char* why = nullptr;
  ASSERT_EQ(physics_mesh_validate(k.m, size, &why), 1u) << why;
  EXPECT_EQ(physics_mesh_validate(k.m, size - 1, &why), 0u);  // the last array would leave the blob
  // The 16 spare bytes let base be rounded up to a multiple of 16 and still leave size bytes for
  // the copy.
  std::vector<u8> bytes(size + 16);
  u8* base = (u8*)(((uintptr_t)bytes.data() + 15) & ~(uintptr_t)15);
  // One named change that must make the blob invalid. The lambdas capture nothing, which lets them
  // convert to a plain function pointer.
  struct Break {
    const char* name;
    void (*apply)(PhysicsMeshBlob* b);
  } cases[] = {
      {"depth above the tree", [](PhysicsMeshBlob* b) { b->depth += 1; }},
      {"depth 257", [](PhysicsMeshBlob* b) { b->depth = 257; }},
      {"node array offset", [](PhysicsMeshBlob* b) { b->nodes.offset = 1 << 30; }},
      {"leaf array size", [](PhysicsMeshBlob* b) { b->leaves.size -= 288; }},
      {"type hash", [](PhysicsMeshBlob* b) { b->source_triangles.typehash ^= 1; }},
      {"node count", [](PhysicsMeshBlob* b) { b->node_count += 1; }},
      {"child distance", [](PhysicsMeshBlob* b) { ((PhysMeshNode*)phys_mesh_nodes(b))[0].data += 1000u << 2; }},
      {"child distance 1", [](PhysicsMeshBlob* b) {
         PhysMeshNode* n = (PhysMeshNode*)phys_mesh_nodes(b);
         // The axis bits are kept and the distance becomes 1, which would make both children the
         // same node.
         n[0].data = (n[0].data & 3) | (1u << 2);
       }},
      {"leaf index", [](PhysicsMeshBlob* b) {
         PhysMeshNode* n = (PhysMeshNode*)phys_mesh_nodes(b);
         for (u32 i = 0; i < b->node_count; ++i)
           if ((n[i].data & 3) == 3) {
             // One past the last leaf, the smallest index out of range.
             n[i].offset = b->leaf_count;
             break;
           }
       }},
      {"leaf count 9", [](PhysicsMeshBlob* b) {
         PhysMeshNode* n = (PhysMeshNode*)phys_mesh_nodes(b);
         for (u32 i = 0; i < b->node_count; ++i)
           if ((n[i].data & 3) == 3) {
             n[i].data = 9u << 2 | 3u;
             break;
           }
       }},
      {"NaN corner", [](PhysicsMeshBlob* b) { ((PhysMeshLeaf*)phys_mesh_leaves(b))[0].v[5] = NAN; }},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh copy, so one change cannot hide behind an earlier one.
    memcpy(base, k.m, size);
    c.apply((PhysicsMeshBlob*)base);
    EXPECT_EQ(physics_mesh_validate(base, size, &why), 0u) << c.name;
    EXPECT_TRUE(why) << c.name;
  }
}

// Triangles peeled one by one off three axes (centres at -2^i along x, y and z in turn) make the
// middle split build a chain deeper than the query stack.
TEST(PhysicsMeshCook, TooDeepTreeIsRefused) {
  LaneScope lane;
  CountingHeap heap;
  LogCapture log;
  Mesh m;
  // 126 doublings on three axes give 378 triangles, enough for a chain past 256 levels. One axis
  // could not do it, because a float runs out of range near 2^128.
  for (u32 i = 0; i < 126; ++i) {
    f32 p = -ldexpf(1.0f, (i32)i);
    for (u32 axis = 0; axis < 3; ++axis) {
      v3 a = {0, 0, 0}, b = {0, 0, 0}, c = {0, 0, 0};
      // Addresses a component by number, relying on x, y and z lying next to each other in v3.
      f32* pa = &a.x + axis;
      f32* pb = &b.x + axis;
      f32* pc = &c.x + axis;
      *pa = p;
      *pb = p * 1.25f;
      *pc = p;
      (&c.x)[(axis + 1) % 3] = 1.0f;  // a unit side across the axis
      u32 base = (u32)m.v.size();
      m.v.insert(m.v.end(), {a, b, c});
      m.t.insert(m.t.end(), {base, base + 1, base + 2});
    }
  }
  EXPECT_FALSE(physics_mesh_cook(m.v.data(), (u32)m.v.size(), m.t.data(), m.tris(), 1, &heap.a));
  bool found = false;
  // Only the text around the number is matched, so the exact depth is not fixed by the test.
  for (const auto& s : log.messages)
    found |= s.rfind("physics_mesh_cook: tree depth ", 0) == 0 && s.find(" exceeds the query stack 256") != std::string::npos;
  EXPECT_TRUE(found);
  EXPECT_EQ(heap.live, 0);
}
