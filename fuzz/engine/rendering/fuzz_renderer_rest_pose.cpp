// Outside bytes as a cooked model: a blob the full check accepts has its joints turned into rest
// poses (any matrices, singular ones too, and any parent indices). Every read must stay inside the
// blob, which is copied into an exact-size heap block.
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// The joint count of a model blob the full check accepts; all ones when it refuses it.
u32 fuzz_model_joint_count(const void* data, u64 size);

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static bool ready;
  if (!ready) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    ready = true;
  }
  if (size > (1u << 20)) return 0;
  void* blob = aligned_alloc(16, (size + 15) & ~(size_t)15);
  memcpy(blob, data, size);
  u32 n = fuzz_model_joint_count(blob, size);
  if (n != 0xFFFFFFFFu) {
    JointPose* poses = (JointPose*)malloc(sizeof(JointPose) * (n ? n : 1));
    model_joint_rest_pose((const ModelBlobAsset*)blob, poses, n);
    free(poses);
  }
  free(blob);
  return 0;
}
