// The renderer-side helpers of the model import tests.
#include "model_import_test_util.h"

#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_thread_context.h"

// Gives the import tests a thread context, an arena and plain vectors of what the renderer's mesh
// reader decodes. Helpers that create an arena call model_test_lane first, which returns at once
// when the thread already has a context. The submesh and corner helpers work in a temporary arena
// and copy their results into vectors before destroying it, so nothing they return points into it.
// The context is a function static and outlives the test that first made it.
void model_test_lane() {
  static ThreadContext ctx;
  if (tctx_get()) return;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, GB(4), MB(1));
  tctx_set_current(&ctx);
}

ModelTestArena::ModelTestArena() {
  model_test_lane();
  arena = arena_create(GB(4), MB(1));
  arena_allocator(&alloc, arena);
}

ModelTestArena::~ModelTestArena() { arena_destroy(arena); }

DecodedSubmesh model_test_decode_submesh(const void* record) {
  model_test_lane();
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator a;
  arena_allocator(&a, arena);
  SubMeshDesc d = submesh_blob_decode((const SubMeshBlobAsset*)record, &a);
  // The record is read a second time for its plain words, of which words[3] becomes flags; the
  // arrays come from the decode above.
  u32 words[4];
  f32 floats[10];
  mesh_blob_read_submesh((const SubMeshBlobAsset*)record, words, floats, nullptr, nullptr, nullptr);
  DecodedSubmesh out;
  out.vertex_count = d.vertex_count;
  out.index_count = d.index_count;
  out.flags = words[3];
  const u32 V = d.vertex_count;
  if (d.indices) out.indices.assign((const u16*)d.indices, (const u16*)d.indices + d.index_count);
  // An absent stream leaves its vector empty. The cast to u64 keeps V * comps from wrapping at 32
  // bits; 24 vertices of tangents copy 24 * 4 = 96 floats.
  auto take = [&](std::vector<f32>& dst, const void* src, u32 comps) {
    if (src) dst.assign((const f32*)src, (const f32*)src + (u64)V * comps);
  };
  take(out.positions, d.positions, 3);
  take(out.normals, d.normals, 3);
  take(out.tangents, d.tangents, 4);
  take(out.uv0, d.uvs, 2);
  take(out.uv1, d.uvs1, 2);
  take(out.colors, d.colors, 4);
  take(out.weights, d.joint_weights, 4);
  out.has_uv1 = d.uvs1 != nullptr;
  out.has_colors = d.colors != nullptr;
  out.has_joints = d.joint_indices != nullptr;
  if (d.joint_indices) out.joints.assign(d.joint_indices, d.joint_indices + (u64)V * 4);
  arena_destroy(arena);
  return out;
}

bool model_test_index_decode(const u8* bytes, u64 size, u32 index_count, u16* out) {
  return mesh_index_buffer_decode(bytes, size, index_count, out) != nullptr;
}

std::vector<i32> model_test_corner_opposites(const u16* indices, u32 index_count, u32 vertex_count) {
  model_test_lane();
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator a;
  arena_allocator(&a, arena);
  MeshCornerTable t;
  std::vector<i32> out;
  if (mesh_corner_table_build(&t, indices, index_count, vertex_count, &a)) out.assign(t.opposite, t.opposite + index_count);
  arena_destroy(arena);
  return out;
}
