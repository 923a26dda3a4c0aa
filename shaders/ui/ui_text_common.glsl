// The UI's text programs: glyph instances (20 words each) read from the glyph buffer, the draw's
// vertex block (region, first instance, the layer's offset) and the fragment block of a text draw
// (colours in linear light, outline width, mode, softness, brightness).
#include "../qx_bindings.glsl"

#define UI_GLYPH_WORDS 20u

QX_UNIFORM(0) uniform _UITextDraw {
  vec2 region;
  uint first_instance;
  uint pad0;
  vec2 offset;
  vec2 origin;
} ui_text_draw;

QX_UNIFORM(1) uniform _UITextStyle {
  vec4 color;
  vec4 outline_color;
  float outline_width;
  float mode;
  float softness;
  float clip;
  vec4 gradient_box;
  uint paint;
  uint zero0, zero1, zero2;
  float brightness;
  float zero3, zero4, zero5;
} ui_text_style;

QX_BUFFER_RO(0) readonly buffer _Glyphs { float words[]; } ui_glyphs;
QX_BUFFER_RO(1) readonly buffer _ClipPaths { float words[]; } ui_text_clips;
QX_BUFFER_RO(2) readonly buffer _Paints { float words[]; } ui_text_paints;

float ui_glyph_word(uint glyph, uint word) { return ui_glyphs.words[glyph * UI_GLYPH_WORDS + word]; }
#define UI_CLIP_WORDS 44u
float ui_clip_word(uint record, uint word) { return ui_text_clips.words[record * UI_CLIP_WORDS + word]; }
vec4 ui_glyph_vec4(uint glyph, uint word) {
  return vec4(ui_glyph_word(glyph, word), ui_glyph_word(glyph, word + 1u), ui_glyph_word(glyph, word + 2u), ui_glyph_word(glyph, word + 3u));
}
