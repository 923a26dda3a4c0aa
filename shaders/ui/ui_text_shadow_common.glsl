// The wide text-shadow programs: one tile of the shadow atlas drawn as a coloured quad. Block 0
// holds the target region, origin and clip number; block 1 the shadow record (atlas rectangle,
// screen rectangle, colour in linear light, the element's linear and perspective terms).
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform _UITextShadowDraw {
  vec2 region;
  vec2 origin;
  float clip;
  float pad0, pad1, pad2;
} ui_shadow_draw;

QX_UNIFORM(1) uniform _UITextShadow {
  vec4 atlas;   // u0, v0, u1, v1
  vec4 rect;    // x, y, width, height in target pixels
  vec4 color;   // linear rgb, alpha
  vec4 basis;   // 2 x 2 element basis (all zero: identity)
  vec4 perspective;
} ui_shadow;

QX_BUFFER_RO(0) readonly buffer _Glyphs { float words[]; } ui_shadow_glyphs;
QX_BUFFER_RO(1) readonly buffer _ClipPaths { float words[]; } ui_shadow_clips;
QX_BUFFER_RO(2) readonly buffer _Paints { float words[]; } ui_shadow_paints;

#define UI_CLIP_WORDS 44u
float ui_clip_word(uint record, uint word) { return ui_shadow_clips.words[record * UI_CLIP_WORDS + word]; }
