// Arbitrary bytes as a GLB container (when they begin with "glTF") or a JSON text: the parse under an
// allocator that refuses past 256 MiB, a resolver that serves one in-memory file and refuses every
// other uri, every animation's data, and a read of every decoded array.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

static void quiet(const LogSinkRecord*, void*) {}

// Made afresh for each input. left only goes down: nothing gives bytes back, so it limits the
// total requested, not the peak.
struct Budget {
  Arena* arena;
  u64 left;
};

// Charges align on top of size to cover the worst padding: 100 bytes aligned to 16 cost 116. A
// null return drives the caller's out-of-memory path.
static void* budget_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  Budget* b = (Budget*)ctx;
  if (size + align > b->left) return nullptr;
  b->left -= size + align;
  return arena_alloc(b->arena, size, align, zero);
}

// "a.bin": 64 bytes 0, 1, 2, ...; nothing else resolves.
static int resolve(void*, const char* uri, const u8** data, u32* size, Allocator*) {
  static u8 bytes[64];
  if (strcmp(uri, "a.bin") != 0) return 0;
  // The product is cut to eight bits: 0, 37, 74 and so on, with 259 becoming 3 at i = 7.
  for (u32 i = 0; i < 64; i++) bytes[i] = (u8)(i * 37);
  *data = bytes;
  *size = 64;
  return 1;
}

// Adds the raw bits as integers, so NaNs need no care and overflow wraps by definition; 1.0f adds
// 0x3F800000. count is in floats, not vectors or matrices.
static u32 sum_floats(const GltfFloats& f) {
  u32 s = 0;
  for (u32 i = 0; i < f.count; i++) {
    u32 x;
    memcpy(&x, &f.data[i], 4);
    s += x;
  }
  return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  if (!arena) {
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(MB(320), MB(1));
  }
  // The 4 MiB cap also keeps the casts of size to u32 below lossless.
  if (size > (1u << 22)) return 0;
  arena_reset(arena);
  Budget budget = {arena, MB(256)};
  Allocator alloc = {};
  alloc.alloc = budget_alloc;
  alloc.ctx = &budget;
  GltfResolver resolver = {resolve, nullptr};
  GltfDocument doc;
  int ok = size >= 4 && memcmp(data, "glTF", 4) == 0
               ? glb_parse(data, (u32)size, &resolver, &doc, &alloc)
               : gltf_parse((const char*)data, (u32)size, &resolver, &doc, &alloc);
  if (!ok) return 0;
  u32 sum = 0;
  for (u32 a = 0; a < doc.animation_count; a++) {
    // An animation that fails to load is skipped, so its channel arrays are not read.
    if (!gltf_load_animation(&doc, a, &alloc)) continue;
    for (u32 c = 0; c < doc.animations[a].channel_count; c++)
      sum += sum_floats(doc.animations[a].channels[c].keys) + sum_floats(doc.animations[a].channels[c].values);
  }
  for (u32 m = 0; m < doc.mesh_count; m++) {
    for (u32 p = 0; p < doc.meshes[m].primitive_count; p++) {
      const GltfPrimitive& pr = doc.meshes[m].primitives[p];
      sum += sum_floats(pr.position) + sum_floats(pr.normal) + sum_floats(pr.tangent) + sum_floats(pr.texcoord0) +
             sum_floats(pr.texcoord1) + sum_floats(pr.color0) + sum_floats(pr.weights0);
      for (u32 i = 0; i < pr.joint_count; i++) sum += pr.joints0[i];
      // indices_size counts bytes, so this loop needs no knowledge of the index width.
      for (u32 i = 0; i < pr.indices_size; i++) sum += ((const u8*)pr.indices)[i];
      for (u32 t = 0; t < pr.target_count; t++)
        sum += sum_floats(pr.targets[t].position) + sum_floats(pr.targets[t].normal) + sum_floats(pr.targets[t].tangent);
    }
  }
  for (u32 i = 0; i < doc.image_count; i++)
    for (u32 b = 0; b < doc.images[i].size; b++) sum += doc.images[i].data[b];
  // The matrices may be null. The count is in matrices of 16 floats, so 3 of them make 48.
  for (u32 s = 0; s < doc.skin_count; s++)
    if (doc.skins[s].inverse_bind_matrices)
      sum += sum_floats(GltfFloats{doc.skins[s].inverse_bind_count * 16, doc.skins[s].inverse_bind_matrices});
  // The empty asm takes sum as an input, which keeps the compiler from dropping the reads above as
  // unused.
  __asm__ volatile("" : : "r"(sum));
  return 0;
}
