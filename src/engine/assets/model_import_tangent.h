// Tangent generation for primitives that sample a normal texture without tangents: Mikkelsen's
// tangent space (angular threshold 180 degrees, basic output: direction and handedness) over an
// unindexed triangle list.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// positions (3 floats), normals (3 floats) and texcoords (2 floats) of the 3 × triangle_count
// vertices; fills 4 floats a vertex (x, y, z, w = ±1). Working memory comes from a temp scope on a
// lane temp arena that does not back the allocator, closed before returning.
void mesh_generate_tangents(const f32* positions, const f32* normals, const f32* texcoords, u32 triangle_count,
                            f32* out_tangents, Allocator* allocator);
