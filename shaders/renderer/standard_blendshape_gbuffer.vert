// The vertex program of the standard_blendshape_gbuffer material (blendshapes, then skinning when
// the vertices carry joints): see standard_surface_vert.glsl.
#version 450
#define QX_STANDARD_BLENDSHAPE
#define QX_STANDARD_SKINNED
#include "renderer/standard_surface_vert.glsl"
