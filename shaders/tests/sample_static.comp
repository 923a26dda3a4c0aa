// Samples a texture through the pipeline's static sampler at the listed (u, v) coordinates at
// LOD 0.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_BUFFER_RO(0) readonly buffer Coords { vec2 at[]; } coords;
QX_BUFFER_RW(1) buffer Texels { vec4 values[]; } texels;
QX_TEXTURE(0) uniform texture2D source;
QX_SAMPLER(0) uniform sampler source_sampler;
QX_ROOT_CONSTANTS({ uint count; });

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= qx_root.count) return;
  texels.values[i] = textureLod(sampler2D(source, source_sampler), coords.at[i], 0.0);
}
