// The UI quad programs' shared declarations: the 160-byte quad records, the 176-byte clip-path
// records and the 144-byte paint records as arrays of 32-bit floats, and the draw's uniform block
// (region size, first instance, region origin).
#ifndef UI_QUAD_COMMON_GLSL
#define UI_QUAD_COMMON_GLSL
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

#define UI_QUAD_WORDS 40
#define UI_CLIP_WORDS 44

QX_UNIFORM(0) uniform _UIDraw {
  vec2 region;
  uint first_instance;
  uint pad0;
  vec2 origin;
  vec2 pad1;
} ui_draw;

QX_BUFFER_RO(0) readonly buffer _Quads { float words[]; } ui_quads;
QX_BUFFER_RO(1) readonly buffer _ClipPaths { float words[]; } ui_clips;
QX_BUFFER_RO(2) readonly buffer _Paints { float words[]; } ui_paints;

float ui_quad_word(uint quad, uint word) { return ui_quads.words[quad * UI_QUAD_WORDS + word]; }
vec4 ui_quad_vec4(uint quad, uint word) {
  uint b = quad * UI_QUAD_WORDS + word;
  return vec4(ui_quads.words[b], ui_quads.words[b + 1], ui_quads.words[b + 2], ui_quads.words[b + 3]);
}
float ui_clip_word(uint record, uint word) { return ui_clips.words[record * UI_CLIP_WORDS + word]; }
#endif
