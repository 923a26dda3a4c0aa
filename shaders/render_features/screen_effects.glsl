// What the lit passes read of the screen-space effects, at the pixel being shaded (uv = the
// fragment's place over the render size, read bilinearly from the bindless array):
//   ambient occlusion (_QxAoInput words: 0 the result's slot, 0xFFFFFFFF without the feature;
//     1 intensity; 2 direct strength): visibility v from the result's red channel; the ambient
//     and image-based light take mix(1, v, intensity), the direct lights mix(1, v, direct
//     strength) (both factors clamped to 0..1);
//   screen-space reflections (_QxReflectionInput words: 0 last-frame-valid flag, 1 the output's
//     slot, 6 roughness cutoff): the reflected colour (rgb) with its confidence (a), faded out
//     between 0.75 x cutoff and the cutoff and 0 beyond; it takes the place of the environment's
//     specular in proportion to the confidence: lit += (reflection - environment specular) x E x
//     confidence x occlusion, with E the split-sum specular factor of the environment light.
#ifndef QX_SCREEN_EFFECTS_GLSL
#define QX_SCREEN_EFFECTS_GLSL

uint screen_ao_word(uint i) { return qx_lighting._QxAoInput.words[i >> 2][i & 3u]; }
uint screen_reflection_word(uint i) { return qx_lighting._QxReflectionInput.words[i >> 2][i & 3u]; }

vec2 screen_effects_uv() { return gl_FragCoord.xy / vec2(max(QX_SCENE.render_width, 1u), max(QX_SCENE.render_height, 1u)); }

// The multi-view programs leave both out: the results are layered there, and the bindless 2D array
// holds single images.
float screen_ao_visibility() {
#ifdef QX_MULTIVIEW
  return 1.0;
#endif
  uint slot = screen_ao_word(0u);
  if (slot >= uint(QX_BINDLESS_SLOTS)) return 1.0;
  return clamp(qx_filter_2d(slot, QX_SAMPLER_LINEAR_CLAMP, screen_effects_uv(), 0.0).r, 0.0, 1.0);
}

float screen_ao_ambient(float v) { return mix(1.0, v, clamp(uintBitsToFloat(screen_ao_word(1u)), 0.0, 1.0)); }
float screen_ao_direct(float v) { return mix(1.0, v, clamp(uintBitsToFloat(screen_ao_word(2u)), 0.0, 1.0)); }

vec4 screen_reflection(float roughness) {
#ifdef QX_MULTIVIEW
  return vec4(0.0);
#endif
  if (screen_reflection_word(0u) == 0u) return vec4(0.0);
  uint slot = screen_reflection_word(1u);
  float cutoff = uintBitsToFloat(screen_reflection_word(6u));
  if (slot >= uint(QX_BINDLESS_SLOTS) || roughness > cutoff) return vec4(0.0);
  vec4 s = qx_filter_2d(slot, QX_SAMPLER_LINEAR_CLAMP, screen_effects_uv(), 0.0);
  float fade = 1.0 - smoothstep(0.75 * cutoff, cutoff, roughness);
  return vec4(max(s.rgb, vec3(0.0)), clamp(s.a, 0.0, 1.0) * fade);
}

// The split-sum specular factor of the environment light (as env_ambient_light weighs it).
vec3 screen_reflection_weight(float ndv, float roughness, vec3 f0) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 q = roughness * c0 + c1;
  float a004 = min(q.x * q.x, exp2(-9.28 * ndv)) * q.x + q.y;
  vec2 ab = vec2(-1.04, 1.04) * a004 + q.zw;
  return clamp(f0 * ab.x + ab.y, 0.0, 1.0);
}

#endif
