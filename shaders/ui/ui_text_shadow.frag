// A wide text shadow: the blurred coverage of its atlas tile times the shadow's colour, inside the
// text's clip chain.
#version 450
#include "ui_text_shadow_common.glsl"
#define UI_CLIP 1
#include "ui_clip.glsl"

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;

QX_TEXTURE(0) uniform texture2D ui_shadow_atlas;
QX_SAMPLER(0) uniform sampler ui_shadow_sampler;

void main() {
  // Filtering stays inside the tile: its neighbours in the atlas hold other shadows.
  vec2 half_texel = 0.5 / vec2(textureSize(sampler2D(ui_shadow_atlas, ui_shadow_sampler), 0));
  vec2 uv = clamp(v_uv, ui_shadow.atlas.xy + half_texel, ui_shadow.atlas.zw - half_texel);
  float coverage = texture(sampler2D(ui_shadow_atlas, ui_shadow_sampler), uv).r;
  if (ui_shadow_draw.clip > 0.5) coverage *= ui_clip_coverage(ui_shadow_draw.clip, gl_FragCoord.xy + ui_shadow_draw.origin);
  o_color = vec4(ui_shadow.color.rgb, ui_shadow.color.a * coverage);
}
