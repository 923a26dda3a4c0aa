// The CPU skinning state of a skinned model entity, owned by the renderer binding (its buffers
// come from EcsRendererAlloc and go back there with the component). Kept apart so that the
// transform hierarchy, which places bone attachments at its joint matrices, can see it.
#pragma once

#include "lib/base/base_types.h"

struct alignas(8) EcsSkinnedModel {
  f32* skin_matrices;   // matrix_count 3 x 4 matrices handed to the palette
  f32* joint_matrices;  // joint_count 4 x 4 f32, column by column, translation in the fourth column
  f32* joint_poses;     // joint_count poses (translation, rotation, scale: 8 f32)
  u32 joint_count;
  u32 matrix_count;     // joint_count + skin binds
  f32 bounds[6];
  f32* weights;         // weight_count blendshape weights, or null
  u32 weight_count;
  u32 was_playing;
  u32 weights_due;
  u32 skip_mesh_plus_one;
};
static_assert(sizeof(EcsSkinnedModel) == 80, "skinned model layout");
