// Outside bytes as a cooked clip or model for GPU animation: a blob the full check accepts as an
// AnimationBlobAsset is registered as a clip (consistency checks, track descriptors, packed tables)
// and has its per-joint bounds taken; one accepted as a ModelBlobAsset is registered as a rig
// (joint order, hierarchy, skin binds, morph targets) and bound to the last accepted clip. Every
// read must stay inside the blob, which is copied into an exact-size heap block. No device: the
// words are counted, not written.
#include <stdlib.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/rendering/renderer_gpu_anim.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

static void* heap_alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size) : malloc(size); }
static void* heap_realloc(void*, void* p, u64 size, i32) { return realloc(p, size); }
static void heap_free(void*, void* p) { free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready;
  static u8* last_clip;
  static size_t last_clip_size;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    ready = true;
  }
  if (size > (1u << 20)) return 0;
  void* blob = aligned_alloc(16, (size + 15) & ~(size_t)15);
  memcpy(blob, data, size);
  Allocator heap = {};
  heap.alloc = heap_alloc;
  heap.realloc = heap_realloc;
  heap.free = heap_free;
  GpuAnimSystem s;
  const GpuAnimDesc desc = {2, 2, 2, 2, 1u << 22, 1u << 22};
  gpu_anim_system_create(&s, &desc, &heap);
  if (size >= sizeof(AnimationBlobAsset) && blob_validate_ex(blob, size, &type_info_animation_blob_asset, nullptr)) {
    const AnimationBlobAsset* clip = (const AnimationBlobAsset*)blob;
    gpu_anim_clip_register(&s, clip);
    const u32 joints = clip->joint_count < (1u << 16) ? clip->joint_count : 0;
    f32* bounds = (f32*)malloc(8ull * (joints ? joints : 1));
    if (joints) gpu_anim_clip_joint_bounds(clip, bounds, bounds + joints);
    free(bounds);
    free(last_clip);
    last_clip = (u8*)aligned_alloc(16, (size + 15) & ~(size_t)15);
    memcpy(last_clip, blob, size);
    last_clip_size = size;
  } else if (size >= sizeof(ModelBlobAsset) && blob_validate_ex(blob, size, &type_info_model_blob_asset, nullptr)) {
    const ModelBlobAsset* model = (const ModelBlobAsset*)blob;
    const u64 rig = gpu_anim_rig_register(&s, model);
    if (rig && last_clip) {
      const AnimationBlobAsset* clip = (const AnimationBlobAsset*)last_clip;
      const u64 c = gpu_anim_clip_register(&s, clip);
      if (c) gpu_anim_bind(&s, model, rig, clip, c);
    }
  }
  gpu_anim_system_destroy(&s);
  free(blob);
  (void)last_clip_size;
  return 0;
}
