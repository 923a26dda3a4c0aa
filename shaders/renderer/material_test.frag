// Draws a material's "color" (words 0..3 of its block) into the left half of the target and the
// texel its "albedo" word (word 4: sampler bits and bindless slot) samples into the right half.
// The block's first word is the root constant.
#version 450
#include "../qx_bindings.glsl"

QX_BUFFER_RO(0) readonly buffer _MaterialData { uint words[]; } material_data;
QX_ROOT_CONSTANTS({ uint block; });

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() {
  uint b = qx_root.block;
  if (gl_FragCoord.x < 2.0) {
    target = vec4(uintBitsToFloat(material_data.words[b + 0]), uintBitsToFloat(material_data.words[b + 1]),
                  uintBitsToFloat(material_data.words[b + 2]), uintBitsToFloat(material_data.words[b + 3]));
  } else {
    uint word = material_data.words[b + 4];
    // The 2x2 texture's texel (1, 0) centre, through the word's sampler.
    target = qx_sample_2d(word & 0x3FFFFFFFu, word >> 30, vec2(0.75, 0.25));
  }
}
