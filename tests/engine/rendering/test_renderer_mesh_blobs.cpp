// Cooked submesh records for the geometry tests: a SubMeshBlobAsset followed by its name and its
// two byte arrays, built here where the cooked layouts are visible, and vertex streams of
// ANS-coded residuals.
#include <stdlib.h>
#include <string.h>
#include <sanitizer/asan_interface.h>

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
  std::vector<u8> out;
  out.resize(at_vtx + vertices.size() + 16);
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

// A fan of 2 quads triangles around vertex 1 over 2 quads + 2 vertices, with random residuals in
// every stream its flags ask for.
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed) {
  u32 vc = 2 * quads + 2;
  std::vector<u8> is = {0xE1};
  // First triangle (0, 1, 2) by 0xF0 with aux 0; then (2, 1, 3), (2, 3, 4), (4, 3, 5) ... by edge codes:
  // each new triangle takes the edge pushed second-to-last by the previous one and a new vertex.
  std::vector<u8> codes = {0xF0};
  for (u32 t = 1; t < 2 * quads; t++) codes.push_back(0x10);
  is.insert(is.end(), codes.begin(), codes.end());
  is.resize(is.size() + 16, 0);
  u32 x = seed * 2654435761u + 1;
  auto rnd = [&](u32 n) {
    std::vector<i16> v(n);
    for (auto& e : v) x = x * 1664525u + 1013904223u, e = (i16)((x >> 16) % 64) - 32;
    return v;
  };
  std::vector<std::vector<u8>> streams = {mesh_test_ans(rnd(3 * vc)), mesh_test_ans(rnd(3 * vc)), mesh_test_ans(rnd(4 * vc)),
                                          mesh_test_ans(rnd(2 * vc))};
  if (flags & 2) streams.push_back(mesh_test_ans(rnd(2 * vc)));
  if (flags & 8) streams.push_back(mesh_test_ans(rnd(4 * vc)));
  if (flags & 1) {
    if (flags & 4) {
      std::vector<u16> j(4 * vc);
      for (auto& e : j) x = x * 1664525u + 1013904223u, e = (u16)(x >> 8);
      streams.push_back(mesh_test_joint16_stream(j));
    } else {
      streams.push_back(mesh_test_ans(rnd(4 * vc)));
    }
    streams.push_back(mesh_test_ans(rnd(4 * vc)));
  }
  const f32 box[10] = {-1, -2, -3, 4, 5, 6, 0.25f, -1, 2, 3};
  return mesh_test_blob(6 * quads, vc, box, flags, is, mesh_test_vertex_stream(streams));
}


// The record and its two arrays in one heap block, with poisoned gaps around the arrays, so that
// a read past an array is caught by the address sanitizer.
static u64 gap_align(u64 x) { return (x + 15) & ~15ull; }

void* mesh_test_blob_exact(const u32* words, const f32* box, const u8* a, u32 alen, const u8* b, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(SubMeshBlobAsset) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  u8* base = (u8*)calloc(1, total);
  SubMeshBlobAsset* s = (SubMeshBlobAsset*)base;
  if (alen) memcpy(base + at_a, a, alen);
  if (blen) memcpy(base + at_b, b, blen);
  s->index_format = words[0];
  s->index_count = words[1];
  s->vertex_count = words[2];
  s->flags = words[3];
  memcpy(s->aabb_min, box, 12);
  memcpy(s->aabb_max, box + 3, 12);
  memcpy(s->uv_min, box + 6, 8);
  memcpy(s->uv_extent, box + 8, 8);
  if (alen) point(&s->compressed_indices, base + at_a, alen);
  if (blen) point(&s->compressed_vertices, base + at_b, blen);
  ASAN_POISON_MEMORY_REGION(base + sizeof(SubMeshBlobAsset), at_a - sizeof(SubMeshBlobAsset));
  ASAN_POISON_MEMORY_REGION(base + at_a + alen, at_b - at_a - alen);
  ASAN_POISON_MEMORY_REGION(base + at_b + blen, gap);
  return s;
}

void mesh_test_blob_exact_free(void* record, u32 alen, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(SubMeshBlobAsset) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  ASAN_UNPOISON_MEMORY_REGION(record, total);
  free(record);
}

// A mesh record with `submeshes` submeshes of the given vertex counts and `targets` targets; target
// t has element_counts[t] elements, element e (counted over all targets) moves el_count[e]
// vertices of submesh el_submesh[e] with index differences el_diffs[e] and quantised deltas el_q[e]
// (3 per vertex) in the box el_box[6 e ..] (min, extent).
std::vector<u8> mesh_test_morph_mesh(u32 submeshes, const u32* vertex_counts, u32 targets, const u32* element_counts,
                                     const u32* el_submesh, const u32* el_count, const std::vector<i16>* el_diffs,
                                     const std::vector<i16>* el_q, const f32* el_box) {
  u32 elements = 0;
  for (u32 t = 0; t < targets; t++) elements += element_counts[t];
  std::vector<std::vector<u8>> idx(elements), dq(elements);
  u64 bytes = 0;
  for (u32 e = 0; e < elements; e++) {
    idx[e] = mesh_test_ans(el_diffs[e]);
    dq[e] = mesh_test_ans(el_q[e]);
    bytes += idx[e].size() + dq[e].size() + 32;
  }
  const u32 at_sub = 112, at_tgt = at_sub + 120 * submeshes, at_el = (at_tgt + 24 * targets + 15) & ~15u, at_bytes = at_el + 64 * elements;
  std::vector<u8> out(at_bytes + bytes + 16, 0);
  u8* base = out.data();
  MeshBlobAsset* m = (MeshBlobAsset*)base;
  auto ptr = [](BlobPtr* p, const void* target, u32 size, u32 type_size, const char* type) {
    p->offset = (i32)((const u8*)target - (const u8*)p);
    p->size = size;
    p->type_size = type_size;
    p->typehash = reflect_typehash(type);
  };
  ptr(&m->submeshes, base + at_sub, 120 * submeshes, 120, "SubMeshBlobAsset");
  if (targets) ptr(&m->blendshape_targets, base + at_tgt, 24 * targets, 24, "BlendshapeTarget");
  for (u32 s = 0; s < submeshes; s++) ((SubMeshBlobAsset*)(base + at_sub))[s].vertex_count = vertex_counts[s];
  u32 e = 0;
  u64 at = at_bytes;
  for (u32 t = 0; t < targets; t++) {
    BlendshapeTarget* bt = (BlendshapeTarget*)(base + at_tgt) + t;
    BlendshapeTargetSubmesh* first = (BlendshapeTargetSubmesh*)(base + at_el) + e;
    if (element_counts[t]) ptr(&bt->submeshes, first, 64 * element_counts[t], 64, "BlendshapeTargetSubmesh");
    for (u32 k = 0; k < element_counts[t]; k++, e++) {
      BlendshapeTargetSubmesh* el = (BlendshapeTargetSubmesh*)(base + at_el) + e;
      el->submesh_index = el_submesh[e];
      el->affected_vertex_count = el_count[e];
      memcpy(el->delta_min, el_box + 6 * e, 12);
      memcpy(el->delta_extent, el_box + 6 * e + 3, 12);
      memcpy(base + at, idx[e].data(), idx[e].size());
      if (!idx[e].empty()) ptr(&el->compressed_indices, base + at, (u32)idx[e].size(), 1, "u8");
      at += idx[e].size();
      memcpy(base + at, dq[e].data(), dq[e].size());
      if (!dq[e].empty()) ptr(&el->compressed_deltas, base + at, (u32)dq[e].size(), 1, "u8");
      at += dq[e].size();
    }
  }
  return out;
}
