// Cooked submeshes for the geometry benchmark, here where the cooked layout is visible: a fan of
// triangles around vertex 1 (one 0xF0 code, then edge codes) and ANS-coded residuals of small
// random steps in every stream its flags ask for.
#include <string.h>

#include <vector>

#include "engine/assets/asset_blobs.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_ans.h"
#include "lib/formats/formats_types.h"

static std::vector<u8> ans(const std::vector<i16>& v, Allocator* a) {
  std::vector<u8> out(ans_encode_bound(v.size()));
  out.resize(ans_encode_i16(v.data(), v.size(), out.data(), a));
  return out;
}

// Returns the record's bytes; `streams` receives the vertex array's ANS streams and value counts
// (for the decoder-alone side of the benchmark).
std::vector<u8> bench_geometry_blob(u32 vertices, u32 flags, std::vector<std::vector<u8>>* streams, std::vector<u32>* counts) {
  Arena* arena = arena_create(1ull << 30, 0);
  Allocator al;
  arena_allocator(&al, arena);
  u32 tris = vertices - 2;
  std::vector<u8> idx = {0xE1, 0xF0};
  idx.resize(1 + tris, 0x10);
  idx.resize(idx.size() + 16, 0);
  u32 x = 12345;
  auto rnd = [&](u32 n) {
    std::vector<i16> v(n);
    for (auto& e : v) x = x * 1664525u + 1013904223u, e = (i16)((x >> 16) % 16) - 8;
    return v;
  };
  const u32 comps[] = {3, 3, 4, 2};
  for (u32 c : comps) streams->push_back(ans(rnd(c * vertices), &al)), counts->push_back(c * vertices);
  if (flags & 2) streams->push_back(ans(rnd(2 * vertices), &al)), counts->push_back(2 * vertices);
  if (flags & 8) streams->push_back(ans(rnd(4 * vertices), &al)), counts->push_back(4 * vertices);
  if (flags & 1) {
    streams->push_back(ans(rnd(4 * vertices), &al)), counts->push_back(4 * vertices);
    streams->push_back(ans(rnd(4 * vertices), &al)), counts->push_back(4 * vertices);
  }
  std::vector<u8> vtx;
  auto put = [&](u32 v) { vtx.insert(vtx.end(), (u8*)&v, (u8*)&v + 4); };
  put((u32)streams->size());
  for (auto& s : *streams) put((u32)s.size());
  for (auto& s : *streams) vtx.insert(vtx.end(), s.begin(), s.end());
  u32 at_i = 128, at_v = (u32)((at_i + idx.size() + 15) & ~15ull);
  std::vector<u8> out(at_v + vtx.size() + 16, 0);
  SubMeshBlobAsset* b = (SubMeshBlobAsset*)out.data();
  b->index_count = 3 * tris;
  b->vertex_count = vertices;
  b->flags = flags;
  const f32 box[10] = {-1, -1, -1, 1, 1, 1, 0, 0, 1, 1};
  memcpy(b->aabb_min, box, 12), memcpy(b->aabb_max, box + 3, 12), memcpy(b->uv_min, box + 6, 8), memcpy(b->uv_extent, box + 8, 8);
  memcpy(out.data() + at_i, idx.data(), idx.size());
  memcpy(out.data() + at_v, vtx.data(), vtx.size());
  b->compressed_indices = BlobPtr{(i32)(at_i - 84), (u32)idx.size(), 1, reflect_typehash("u8")};
  b->compressed_vertices = BlobPtr{(i32)(at_v - 104), (u32)vtx.size(), 1, reflect_typehash("u8")};
  arena_destroy(arena);
  return out;
}
