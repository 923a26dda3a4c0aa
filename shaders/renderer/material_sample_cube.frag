// Samples a material's cube (word 4 of its block: the cube's slot in the bindless cube array) at
// level 0, along one direction per target column: +X, -X, +Y, -Y, +Z, -Z
// (each off the face centre). The block's first word is root constant 0.
#version 450
#include "../qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer _MaterialData { uint words[]; } material_data;
QX_ROOT_CONSTANTS({ uint block; });

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

const vec3 kDirections[6] = vec3[6](vec3(1.0, 0.3, -0.2), vec3(-2.0, -0.5, 0.4), vec3(0.25, 1.0, 0.1),
                                    vec3(-0.1, -3.0, 0.6), vec3(0.3, -0.3, 1.0), vec3(-0.45, 0.2, -1.0));

void main() {
  uint word = material_data.words[qx_root.block + 4u];
  target = qx_sample_cube_lod(word, kDirections[min(int(gl_FragCoord.x), 5)], 0.0);
}
