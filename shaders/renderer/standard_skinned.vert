// The vertex program of the standard_skinned material: see standard_surface_vert.glsl.
#version 450
#define QX_STANDARD_SKINNED
#include "renderer/standard_surface_vert.glsl"
