// The built-in motion program's fragment stage: the motion in UV units, the previous frame's
// place of this surface point minus its place now.
#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

layout(location = 0) in vec4 prev_clip;
layout(location = 0) out vec4 motion;

void main() {
  vec2 cur = gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height);
  // Clip space has y up, UV (like the fragment's place) y down.
  vec2 ndc = prev_clip.xy / prev_clip.w;
  vec2 prev = prev_clip.w != 0.0 ? vec2(0.5 + 0.5 * ndc.x, 0.5 - 0.5 * ndc.y) : cur;
  motion = vec4(prev - cur, 0.0, 0.0);
}
