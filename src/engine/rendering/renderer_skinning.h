// Bone palettes and skinning data: joint poses, palette writes, bones and blendshape weights of
// model instances and attachment to bones.
#pragma once

#include "lib/base/base_types.h"

struct RendererState;
struct RendererTransform;

struct JointPose {
  f32 translation[3];
  f32 rotation[4];
  f32 scale;
};

// Bone palettes and skinning data
u32 renderer_palette_double_buffered(RendererState* r);
void renderer_palette_write_identity(RendererState* r, u32 offset, u32 count);
void renderer_write_bone_matrices(RendererState* r, u32 palette_offset, const f32* matrices, u32 count);
void bone_palette_check_alloc(RendererState* r, u64 allocation, u32 requested);
void set_bones(RendererState* r, u64 handle, const f32* matrices, u32 count);
u32 renderer_model_instance_bones_written(RendererState* r, u64 handle);
void renderer_model_instance_set_blendshape_weights(RendererState* r, u64 handle, u32 mesh, const f32* weights, u32 count);
void renderer_model_instance_attach_to_bones(RendererState* r, u64 handle, const f32* joints, u32 count);
// A column-major 4x4 matrix as position, rotation and per-axis scale (mirrors negate the scale).
void renderer_transform_from_matrix(const f32 m[16], RendererTransform* out);
struct ModelBlobAsset;
void model_joint_rest_pose(const ModelBlobAsset* blob, JointPose* out, u32 count);
