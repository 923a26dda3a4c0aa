// The built-in motion program's fragment stage: the motion in UV units, the previous frame's
// place of this surface point minus its place now.
#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

layout(location = 0) in vec4 prev_clip;
layout(location = 1) in vec4 cur_clip;
layout(location = 0) out vec4 motion;

// Clip space has y up, UV (like the fragment's place) y down.
vec2 clip_uv(vec4 clip, vec2 fallback) {
  vec2 ndc = clip.xy / clip.w;
  return clip.w != 0.0 ? vec2(0.5 + 0.5 * ndc.x, 0.5 - 0.5 * ndc.y) : fallback;
}

void main() {
  // Both places without the frame's sub-pixel jitter, which is no motion.
  vec2 cur = clip_uv(cur_clip, gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height));
  motion = vec4(clip_uv(prev_clip, cur) - cur, 0.0, 0.0);
}
