// Samples a material's texture (word 4 of its block, a texture word: see qx_word_slot) at the
// coordinates in root constants 1-2, at level 0, through the engine's bindless functions. The
// block's first word is root constant 0.
#version 450
#include "../qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer _MaterialData { uint words[]; } material_data;
QX_ROOT_CONSTANTS({ uint block; float u; float v; });

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() {
  uint word = material_data.words[qx_root.block + 4u];
  target = qx_sample_word_lod(word, vec2(qx_root.u, qx_root.v), 0.0);
}
