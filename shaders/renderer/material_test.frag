// Draws a material's "color" (words 0..3 of its block) into the left half of the target and its
// texture word (word 4) decoded into bindless slot and sampler bits into the right half. The block's
// first word is the root constant.
#version 450
#define QX_NO_BINDLESS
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
    target = vec4(float(qx_word_slot(word)), float(qx_word_sampler(word)), 0.0, 1.0);
  }
}
