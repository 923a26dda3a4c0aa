// The vertex program of the standard_static material: see standard_surface_vert.glsl.
#version 450
#include "renderer/standard_surface_vert.glsl"
