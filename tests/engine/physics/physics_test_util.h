// Helpers shared by the physics tests: log capture, lane harness, body descriptions and a writer
// of cooked hull blobs from explicit hull data.
#pragma once

#include "engine/physics/physics.h"
#include "engine/physics_collision/physics_hull.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_log.h"
#include "engine/physics/physics_lanes.h"
#include "os/lanes/os_lanes.h"
#include "os/core/os_thread_context.h"

#include <string.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The AVX and AVX2 copies of the functions the tests call at every level.
#define PHYS_TEST_LEVEL_DECLS(ns)                                                     \
  namespace ns {                                                                      \
  u32 hull_support(const HullView* view, v3 direction);                               \
  u32 hull_support_soa(const HullView* view, v3 direction);                           \
  bool hull_validate(const HullBlob* hull);                                           \
  HullView* hull_view_init(HullView* view, const HullBlob* hull);                     \
  aabb* phys_shape_bounds(aabb* out, const Collider* shape, v3 position, quat rotation, f32 scale); \
  }
// These are declarations only: the parameters must match the definitions in each namespace, or the
// tests fail to link. They stand outside phys_test because the namespaces are global.
PHYS_TEST_LEVEL_DECLS(phys_avx)
PHYS_TEST_LEVEL_DECLS(phys_avx2)

namespace phys_test {

// Collects the messages logged while it lives.
struct LogCapture {
  std::vector<std::string> messages;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->messages.emplace_back(r->message, r->message_len);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  // Matches whole messages only; a message that merely contains the text does not count.
  bool has(const std::string& m) const {
    for (const auto& s : messages)
      if (s == m) return true;
    return false;
  }
  void clear() { messages.clear(); }
};

// Forces the CPU level of the worlds created while it lives.
struct CpuLevelScope {
  // The environment belongs to the whole process, so a world has to be created inside the scope to
  // get the level. The last argument replaces a value that is already set.
  explicit CpuLevelScope(const char* level) { setenv("QX_CPU_LEVEL", level, 1); }
  // Removes the variable and does not bring back an earlier value, so scopes do not nest.
  ~CpuLevelScope() { unsetenv("QX_CPU_LEVEL"); }
};

// The all-lane barrier of the calling lane's group.
inline void lane_barrier_sync() { lane_sync(tctx_get()); }

// Runs fn(lane) on `lanes` threads, each a lane with its own thread context; lane 0 is the caller.
template <typename F>
void run_lanes(u32 lanes, F fn) {
  LaneGroup* group = new LaneGroup();
  // Sized once and never grown, so the pointers to its elements held by the threads stay valid.
  std::vector<ThreadContext> ctx(lanes);
  // All contexts exist before the first thread starts, so no lane can meet a group that is only
  // partly set up.
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      fn(i);
      tctx_set_current(nullptr);
    });
  }
  // The caller runs its own lane only after starting the others: fn may wait at a barrier that
  // needs every lane.
  tctx_set_current(&ctx[0]);
  fn(0u);
  tctx_set_current(before);
  // All threads must have finished before their arenas and the group are destroyed.
  for (auto& t : threads) t.join();
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
}

inline PhysicsBodyShapeDesc sphere_shape(f32 radius, f32 density = 1.0f, v3 center = {0, 0, 0}) {
  PhysicsBodyShapeDesc s = {};
  s.collider.type = ColliderType_Sphere;
  s.collider.sphere.center = center;
  s.collider.sphere.radius = radius;
  s.density = density;
  return s;
}

inline PhysicsBodyShapeDesc box_shape(v3 half, f32 density = 1.0f) {
  PhysicsBodyShapeDesc s = {};
  s.collider.type = ColliderType_Box;
  s.collider.box.half_size = half;
  s.density = density;
  return s;
}

// Stores only the pointer to the shapes, so the array must still exist when the body is created.
inline PhysicsBodyDesc body_desc(i32 type, v3 position, const PhysicsBodyShapeDesc* shapes = nullptr, u32 count = 0) {
  PhysicsBodyDesc d = {};
  d.type = type;
  d.position = position;
  d.shapes = shapes;
  d.shape_count = count;
  return d;
}

// A die: a cube of half size `half` with its corners cut `bevel` along each edge, cooked as a hull
// in `arena`; null when the build fails.
inline HullBlob* bevelled_die_hull(Arena* arena, f32 half, f32 bevel) {
  // Each of the 8 corners gives three points, each moved inwards along one axis, 24 in all. With
  // half 1 and bevel 0.25 the corner (1, 1, 1) becomes (0.75, 1, 1), (1, 0.75, 1) and (1, 1,
  // 0.75).
  std::vector<v3> pts;
  for (i32 x = -1; x <= 1; x += 2)
    for (i32 y = -1; y <= 1; y += 2)
      for (i32 z = -1; z <= 1; z += 2) {
        v3 c = {x * half, y * half, z * half};
        pts.push_back(v3{c.x - x * bevel, c.y, c.z});
        pts.push_back(v3{c.x, c.y - y * bevel, c.z});
        pts.push_back(v3{c.x, c.y, c.z - z * bevel});
      }
  HullBuildDesc d = {};
  d.points = pts.data();
  d.count = (u32)pts.size();
  HullBlob* out = nullptr;
  Allocator a;
  arena_allocator(&a, arena);
  // The hull is allocated from the caller's arena and lives as long as that arena does.
  return hull_build(&d, &a, &out) == HULL_BUILD_OK ? out : nullptr;
}

// Everything a cooked hull holds, to be written as a blob.
struct HullData {
  std::vector<v3> vertices;
  std::vector<v4> planes;
  std::vector<HullHalfEdge> half_edges;
  std::vector<u8> vertex_edges;
  std::vector<u8> face_edges;
  v3 center = {0, 0, 0};
  // Placeholders that are not derived from the arrays; a test that needs real values has to set
  // them.
  f32 volume = 1, area = 1, inner_radius = 1, radius_about_center = 1;
  quat frame = {0, 0, 0, 1};
  v3 principal = {0, 0, 0};
};

// Copies the arrays, so a test can change them without touching the source hull. Of the single
// values only the center is taken over: volume, area, radii, frame and principal keep their
// defaults.
inline HullData hull_data_from_view(const HullView& v) {
  HullData d;
  d.vertices.assign(v.vertices, v.vertices + v.vertex_count);
  d.planes.assign(v.planes, v.planes + v.face_count);
  d.half_edges.assign(v.half_edges, v.half_edges + v.half_edge_count);
  d.vertex_edges.assign(v.vertex_edges, v.vertex_edges + v.vertex_count);
  d.face_edges.assign(v.face_edges, v.face_edges + v.face_count);
  d.center = v.center;
  return d;
}

template <typename T>
inline void blob_array(BlobBuilder* b, BlobPtr* field, const T* data, u32 count, u32 type_size, const char* type_name,
                       u32 bytes) {
  void* p = blob_builder_alloc(b, bytes, 4);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count) memcpy(p, data, (size_t)count * type_size);
  // The builder gets the address of the offset field itself, so the field has to lie in memory of
  // the same blob.
  blob_builder_record(b, &field->offset, p);
  field->size = bytes;
  field->type_size = type_size;
  field->typehash = reflect_typehash(type_name);
}

// Writes a cooked hull blob (root at offset 0, arrays after it) from hull data.
inline HullBlob* hull_blob_write(const HullData& d, Allocator* out, u32* out_size = nullptr) {
  // Scratch space for the builder only. The finished blob comes from the caller's allocator and
  // outlives this arena.
  Arena* arena = arena_create(16ull << 20, 0);
  BlobBuilder b;
  blob_builder_begin(&b, arena);
  // Allocated first, which is what puts the root at offset 0.
  HullBlob* root = (HullBlob*)blob_builder_alloc(&b, sizeof(HullBlob), 16);
  // The bounds and the radius about the origin are worked out from the vertices. The other values
  // are written as given, even if they do not fit the geometry. Without vertices the bounds stay
  // empty and the radius is 0.
  aabb bounds = aabb_empty();
  f32 r_origin = 0;
  for (v3 p : d.vertices) {
    bounds = aabb_union(bounds, aabb{p, p});
    r_origin = std::max(r_origin, std::sqrt(v3_len_sq(p)));
  }
  root->bounds = bounds;
  root->center = d.center;
  root->volume = d.volume;
  root->principal_frame = d.frame;
  root->principal_inertia = d.principal;
  root->inner_radius = d.inner_radius;
  root->radius_about_center = d.radius_about_center;
  root->radius_about_origin = r_origin;
  root->area = d.area;
  u32 V = (u32)d.vertices.size(), F = (u32)d.planes.size(), H = (u32)d.half_edges.size();
  root->vertex_count = V;
  root->face_count = F;
  root->half_edge_count = H;
  blob_array(&b, &root->vertices, d.vertices.data(), V, 12, "v3", V * 12);
  blob_array(&b, &root->planes, d.planes.data(), F, 16, "v4", F * 16);
  blob_array(&b, &root->half_edges, d.half_edges.data(), H, 4, "HullHalfEdge", H * 4);
  blob_array(&b, &root->vertex_edges, d.vertex_edges.data(), V, 1, "u8", V);
  blob_array(&b, &root->face_edges, d.face_edges.data(), F, 1, "u8", F);
  u32 vp = hull_padded_count(V), fp = hull_padded_count(F);
  // Each array holds all x, then all y, then all z, each part padded to the same length. If 6
  // vertices pad to 8, vertex 2 has its x at 2, y at 10 and z at 18. Unused normal slots stay
  // zero.
  std::vector<f32> vs(3 * vp), ns(3 * fp, 0.0f);
  for (u32 i = 0; i < vp; ++i) {
    // Padding slots repeat vertex 0, so they never add a point that the hull does not have.
    v3 p = d.vertices[i < V ? i : 0];
    vs[i] = p.x;
    vs[vp + i] = p.y;
    vs[2 * vp + i] = p.z;
  }
  for (u32 i = 0; i < F; ++i) {
    ns[i] = d.planes[i].x;
    ns[fp + i] = d.planes[i].y;
    ns[2 * fp + i] = d.planes[i].z;
  }
  blob_array(&b, &root->vertices_soa, vs.data(), 3 * vp, 4, "f32", vp * 12);
  blob_array(&b, &root->normals_soa, ns.data(), 3 * fp, 4, "f32", fp * 12);
  if (out_size) *out_size = b.size;
  HullBlob* blob = (HullBlob*)blob_builder_finish(&b, out);
  blob_builder_end(&b);
  arena_destroy(arena);
  return blob;
}

}  // namespace phys_test
