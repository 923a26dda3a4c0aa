// Outside clip bytes: the blob is validated against the AnimationBlobAsset layout and checked by
// the clip check the load's resolve runs; an accepted clip is sampled at times read from the last
// input bytes (and a few fixed ones), with and without curves, at full and reduced joint counts.
#include <stdlib.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(16), KB(64));
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    ready = true;
  }
  if (size < sizeof(AnimationBlobAsset) || size > (1u << 24)) return 0;
  u8* blob = (u8*)aligned_alloc(16, (size + 15) / 16 * 16);
  memcpy(blob, data, size);
  const AnimationBlobAsset* clip = (const AnimationBlobAsset*)blob;
  if (blob_validate_ex(blob, size, &type_info_animation_blob_asset, nullptr) && animation_clip_check(clip, nullptr) &&
      clip->joint_count <= 4096 && clip->curve_count <= 4096) {
    JointPose* poses = (JointPose*)malloc(((size_t)clip->joint_count + 1) * sizeof(JointPose));
    f32* curves = (f32*)malloc(((size_t)clip->curve_count + 1) * sizeof(f32));
    f32 times[6] = {-1.0f, 0.0f, clip->length, clip->length * 0.5f, 1e30f, 0.0f};
    memcpy(&times[5], data + size - 4, 4);
    for (u32 i = 0; i < 6; ++i) {
      AnimationState s{};
      s.animation = clip;
      s.time = times[i];
      s.weight = 1.0f;
      animation_clip_sample(&s, poses, clip->joint_count, curves);
      animation_clip_sample(&s, poses, clip->joint_count / 2, (i & 1) ? curves : nullptr);
    }
    free(poses);
    free(curves);
  }
  free(blob);
  return 0;
}
