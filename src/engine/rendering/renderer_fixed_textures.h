// The fixed texture bindings of the lit programs (textures the bindless heap cannot hold, such as
// the height fog's froxel volume), filled for a draw by the binding's name.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct RendererState;

// The textures of an entry's texture declarations, by declaration position, into the draw's
// bindings: a live feature's published output of the binding's name and kind (the height fog's
// volume "qx_fog_volume"), else the neutral texture of the binding's kind (black for a volume,
// white otherwise). texture_count 0 for an entry without texture declarations.
void renderer_entry_fixed_textures(RendererState* r, u32 entry, GpuBindings* out);
