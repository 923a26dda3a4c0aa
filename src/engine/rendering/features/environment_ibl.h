// Image-based lighting of an environment cube: the input resampled into a mip chain of the
// prefilter's size, mip 0 of the output holding the environment and mip i its GGX prefilter for
// the roughness of that level. Main thread, inside a GPU frame and outside a pass.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct IblSettings {
  u32 size;          // face edge of the output; 0: 256
  u32 mip_count;     // levels of the output; 0: 5
  u32 sample_count;  // GGX samples per texel of a rough level; 0: 64
};

struct IblPrefilter {
  GpuTexture ibl_cubemap;  // size x size, mip_count levels, RGBA16F, made on first use
  GpuTexture src_chain;    // size x size, full chain, RGBA16F, made on first use
  GpuComputePipeline downsample;  // env_mip_downsample
  GpuComputePipeline reduce;      // env_mip_reduce
  GpuComputePipeline prefilter;   // env_prefilter_uav
  u32 size, mip_count, sample_count;
  GpuTexture last_input;
  u32 valid;
  Allocator allocator;
  u32 dispatches;  // compute dispatches recorded so far (for tests and statistics)
};

struct IblInput {
  GpuTexture cube;
  u32 may_use_directly;  // an input of the output's size with a mip chain is read as it is
};

// The roughness of prefiltered level `level` of `count`: r with r (1.7 - 0.7 r) = level / (count - 1).
f32 ibl_level_roughness(u32 level, u32 count);
// Mip levels of a full chain of a face `size` texels wide: floor(log2 size) + 1.
u32 ibl_full_chain_levels(u32 size);

void ibl_init(IblPrefilter* p, const IblSettings* settings, const Allocator* allocator);
// True when ibl_cubemap now holds the prefiltered input; false while a pipeline compiles or a
// texture is not resident (the previous result stays in use).
bool ibl_prefilter(IblPrefilter* p, const IblInput* input);
// The input resampled to size x size with its full chain (0 while not ready).
GpuTexture ibl_build_input_chain(IblPrefilter* p, GpuTexture input);
void ibl_destroy(IblPrefilter* p);
