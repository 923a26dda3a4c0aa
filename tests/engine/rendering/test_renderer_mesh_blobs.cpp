// Cooked submesh records for the geometry tests: a SubMeshBlobAsset followed by its name and its
// two byte arrays, built here where the cooked layouts are visible, and vertex streams of
// ANS-coded residuals.
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_ans.h"
#include "lib/formats/formats_types.h"

static void point(BlobPtr* p, const u8* target, u32 size) {
  p->offset = (i32)(target - (const u8*)p);
  p->size = size;
  p->type_size = 1;
  p->typehash = reflect_typehash("u8");
}

// box: aabb_min, aabb_max, uv_min, uv_extent. The record sits at the start of the returned bytes.
std::vector<u8> mesh_test_blob(u32 index_count, u32 vertex_count, const f32* box, u32 flags, const std::vector<u8>& indices,
                               const std::vector<u8>& vertices) {
  const char* name = "test submesh";
  u32 at_name = sizeof(SubMeshBlobAsset);
  u32 at_idx = (at_name + (u32)strlen(name) + 1 + 15) & ~15u;
  u32 at_vtx = (at_idx + (u32)indices.size() + 15) & ~15u;
  std::vector<u8> out(at_vtx + vertices.size() + 16, 0);
  SubMeshBlobAsset* b = (SubMeshBlobAsset*)out.data();
  memcpy(out.data() + at_name, name, strlen(name));
  b->name.offset = (i32)at_name;
  b->name.len = (u32)strlen(name);
  b->index_format = 0;
  b->index_count = index_count;
  b->vertex_count = vertex_count;
  memcpy(b->aabb_min, box, 12);
  memcpy(b->aabb_max, box + 3, 12);
  memcpy(b->uv_min, box + 6, 8);
  memcpy(b->uv_extent, box + 8, 8);
  b->flags = flags;
  if (!indices.empty()) memcpy(out.data() + at_idx, indices.data(), indices.size());
  if (!vertices.empty()) memcpy(out.data() + at_vtx, vertices.data(), vertices.size());
  point(&b->compressed_indices, out.data() + at_idx, (u32)indices.size());
  if (indices.empty()) b->compressed_indices = BlobPtr{};
  point(&b->compressed_vertices, out.data() + at_vtx, (u32)vertices.size());
  if (vertices.empty()) b->compressed_vertices = BlobPtr{};
  return out;
}

std::vector<u8> mesh_test_ans(const std::vector<i16>& values) {
  Arena* a = arena_create(64ull << 20, 0);
  Allocator al;
  arena_allocator(&al, a);
  std::vector<u8> out(ans_encode_bound(values.size()));
  u64 n = ans_encode_i16(values.data(), values.size(), out.data(), &al);
  out.resize(n);
  arena_destroy(a);
  return out;
}

// u32 n, n sizes, the streams; a stream given as raw bytes is used as it is.
std::vector<u8> mesh_test_vertex_stream(const std::vector<std::vector<u8>>& streams) {
  std::vector<u8> out;
  auto put = [&](u32 v) { out.insert(out.end(), (u8*)&v, (u8*)&v + 4); };
  put((u32)streams.size());
  for (const auto& s : streams) put((u32)s.size());
  for (const auto& s : streams) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The 16-bit joint stream: two sub-stream sizes, then the low-byte and high-byte streams.
std::vector<u8> mesh_test_joint16_stream(const std::vector<u16>& joints) {
  std::vector<i16> lo, hi;
  for (u16 j : joints) lo.push_back((i16)(j & 0xFF)), hi.push_back((i16)(j >> 8));
  std::vector<u8> l = mesh_test_ans(lo), h = mesh_test_ans(hi), out;
  u32 ls = (u32)l.size(), hs = (u32)h.size();
  out.insert(out.end(), (u8*)&ls, (u8*)&ls + 4);
  out.insert(out.end(), (u8*)&hs, (u8*)&hs + 4);
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), h.begin(), h.end());
  return out;
}
