// The vertex program of the fog-of-war material: the standard static vertex stage (its material
// block carries the standard layout, so the texture words sit where that stage reads them).
#version 450
#include "renderer/standard_surface_vert.glsl"
