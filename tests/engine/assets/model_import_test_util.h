// Helpers of the model import tests: a lane context with large temp arenas, an import arena, and
// a decode of a written submesh record through the renderer's own mesh reader (kept in a source of
// its own, since the renderer's header and the blob records do not share a translation unit).
#pragma once

#include <vector>

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// Makes sure the calling thread has a lane context with two large temp arenas.
void model_test_lane();

// A fresh import arena for one test, destroyed with it.
struct ModelTestArena {
  ModelTestArena();
  ~ModelTestArena();
  Arena* arena;
  Allocator alloc;
};

struct DecodedSubmesh {
  u32 vertex_count = 0, index_count = 0, flags = 0;
  bool has_uv1 = false, has_colors = false, has_joints = false;
  std::vector<u16> indices;
  std::vector<f32> positions, normals, tangents, uv0, uv1, colors, weights;  // 3, 3, 4, 2, 2, 4, 4 a vertex
  std::vector<u16> joints;                                                 // 4 a vertex
};

// Decodes a SubMeshBlobAsset record (inside a finished or building blob) with submesh_blob_decode.
DecodedSubmesh model_test_decode_submesh(const void* record);
// The renderer's index decoder and corner table, for byte-level checks.
bool model_test_index_decode(const u8* bytes, u64 size, u32 index_count, u16* out);
// opposite[] of the renderer's corner table, or empty when the table is refused.
std::vector<i32> model_test_corner_opposites(const u16* indices, u32 index_count, u32 vertex_count);
