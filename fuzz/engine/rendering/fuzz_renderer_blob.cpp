// Cooked records made from fuzz input, here where the cooked layouts are visible.
#include <stdlib.h>
#include <string.h>
#include <sanitizer/asan_interface.h>

#include "engine/assets/asset_blobs.h"
#include "lib/formats/formats_types.h"

static bool point(BlobPtr* p, const u8* target, u32 size) {
  i64 off = (i64)(target - (const u8*)p);
  if (off < INT32_MIN || off > INT32_MAX) return false;
  p->offset = (i32)off;
  p->size = size;
  p->type_size = 1;
  p->typehash = reflect_typehash("u8");
  return true;
}

// The record and its two arrays in one heap block, with poisoned gaps around the arrays, so that
// a read past an array is caught by the address sanitizer.
static u64 gap_align(u64 x) { return (x + 15) & ~15ull; }

void* fuzz_submesh_make(const u32* words, const f32* box, const u8* a, u32 alen, const u8* b, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(SubMeshBlobAsset) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  u8* base = (u8*)calloc(1, total);
  SubMeshBlobAsset* s = (SubMeshBlobAsset*)base;
  if (alen) memcpy(base + at_a, a, alen);
  if (blen) memcpy(base + at_b, b, blen);
  s->index_count = words[0];
  s->vertex_count = words[1];
  s->flags = words[2];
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

void fuzz_submesh_free(void* record, u32 alen, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(SubMeshBlobAsset) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  ASAN_UNPOISON_MEMORY_REGION(record, total);
  free(record);
}

// A blendshape target element whose two arrays sit in one block with poisoned gaps (see above).
void* fuzz_target_make(u32 affected, const u8* a, u32 alen, const u8* b, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(BlendshapeTargetSubmesh) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  u8* base = (u8*)calloc(1, total);
  BlendshapeTargetSubmesh* e = (BlendshapeTargetSubmesh*)base;
  if (alen) memcpy(base + at_a, a, alen);
  if (blen) memcpy(base + at_b, b, blen);
  e->affected_vertex_count = affected;
  for (u32 k = 0; k < 3; k++) e->delta_min[k] = -1.0f, e->delta_extent[k] = 2.0f;
  if (alen) point(&e->compressed_indices, base + at_a, alen);
  if (blen) point(&e->compressed_deltas, base + at_b, blen);
  ASAN_POISON_MEMORY_REGION(base + sizeof(BlendshapeTargetSubmesh), at_a - sizeof(BlendshapeTargetSubmesh));
  ASAN_POISON_MEMORY_REGION(base + at_a + alen, at_b - at_a - alen);
  ASAN_POISON_MEMORY_REGION(base + at_b + blen, gap);
  return e;
}

void fuzz_target_free(void* record, u32 alen, u32 blen) {
  const u64 gap = 64;
  u64 at_a = gap_align(sizeof(BlendshapeTargetSubmesh) + gap), at_b = gap_align(at_a + alen + gap), total = at_b + blen + gap;
  ASAN_UNPOISON_MEMORY_REGION(record, total);
  free(record);
}
