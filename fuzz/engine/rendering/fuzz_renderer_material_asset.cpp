// Input: the bytes of a cooked material asset (from mods and peers). Validated as the loader does;
// a valid one is read the way material creation reads it: its fixed state, every pass record and
// its keywords, the asset's keywords without each quality level's drops, and the quality drops.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/rendering/renderer_material_asset_view.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < sizeof(MaterialBlobAsset)) return 0;
  void* blob = aligned_alloc(16, (size + 16) & ~(size_t)15);
  memcpy(blob, data, size);
  if (blob_validate_ex(blob, size, &type_info_material_blob_asset, nullptr)) {
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)blob;
    Arena* arena = arena_create(64ull << 20, 0);
    Allocator a;
    arena_allocator(&a, arena);
    MaterialAssetView v;
    material_asset_view(m, &v);
    u32 sum = (u32)strlen(v.shader_path);
    const char** list = (const char**)a.alloc(a.ctx, sizeof(char*) * (v.keyword_count + 8), 8, 0);
    for (u32 level = 0; level < 4; level++) {
      u32 drop = material_asset_quality_drop(m, level);
      u32 n = material_asset_keywords(m, drop, list, &a);
      n = shader_keywords_add_render_mode(list, n, true, true, true, &a);
      n = shader_keywords_add_lod_fade(list, n, true, &a);
      n = shader_keywords_add_multiview(list, n, true, &a);
      QX_ASSERTF(n <= v.keyword_count + 8, "fuzz: keyword list past its room (% of %)", n, v.keyword_count + 8);
      sum += (u32)shader_keywords_hash(list, n);
    }
    MaterialAssetPassView p;
    for (u32 i = 0; material_asset_pass(m, i, &p); i++) {
      sum += (u32)strlen(p.source) + p.phase + (u32)p.order;
      const char** pk = (const char**)a.alloc(a.ctx, sizeof(char*) * (p.keyword_count + 8), 8, 0);
      u32 n = material_asset_pass_keywords(m, i, pk, &a);
      QX_ASSERTF(n <= p.keyword_count, "fuzz: pass keywords past their count (% of %)", n, p.keyword_count);
      sum += n;
    }
    volatile u32 sink = sum;
    (void)sink;
    arena_destroy(arena);
  }
  free(blob);
  return 0;
}
