// The fragment program of the fog-of-war material: a drifting haze over hidden zones. The base
// colour is "color" x the "albedo" texel (the fog noise, whose alpha follows the noise), lit with
// a soft wrap-around term from the scene's directional lights plus the ambient light, and drawn
// blended with the colour's alpha x the texel's alpha. The block keeps the standard programs'
// layout (the "@material" lines below) so the standard vertex stage reads its texture words.
//
// @material vec4 color
// @material float metallic
// @material float smoothness
// @material vec4 emission_color
// @material float emission_intensity
// @material texture albedo default=1
// @material texture normal_map default=2
// @material texture orm_map default=4
// @material float occlusion_strength
// @material float alpha_cutoff_offset
// @material texture emission_map default=1
#version 450
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"

QX_BUFFER_RO(4) readonly buffer _MaterialData { uint words[]; } qx_material;

layout(location = 0) in vec3 v_world_pos;
layout(location = 1) in vec3 v_normal;
layout(location = 2) in vec4 v_tangent;
layout(location = 3) in vec2 v_uv;
layout(location = 4) flat in uint v_material;
layout(location = 6) flat in uvec4 v_textures;  // albedo, normal_map, orm_map, emission_map
layout(location = 7) flat in uint v_decal_layers;  // the standard vertex stage's decal layers (unused here)
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
layout(location = 5) in vec4 v_prev_clip;
#endif

layout(location = 0) out vec4 out_color;
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
layout(location = 1) out vec2 out_motion;
#endif
#if defined(QX_RENDERER_TAAU)
layout(location = 2) out vec2 out_normal_oct;
layout(location = 3) out float out_depth;
layout(location = 4) out float out_roughness;
layout(location = 5) out vec4 out_emission;
#elif defined(QX_RENDERER_GBUFFER)
layout(location = 2) out vec4 out_normal_roughness;
#endif

float mat_float(uint at) { return uintBitsToFloat(qx_material.words[v_material + at]); }
vec4 mat_vec4(uint at) { return vec4(mat_float(at), mat_float(at + 1u), mat_float(at + 2u), mat_float(at + 3u)); }

void main() {
  vec2 dx = dFdx(v_uv), dy = dFdy(v_uv);
  uint word = v_textures.x;
  vec4 base = mat_vec4(0u) * qx_sample_word_grad(word, v_uv, dx, dy);
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  vec3 light = QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity;
  uint count = min(QX_SCENE.lights.directional_count, 4u);
  for (uint i = 0u; i < count; i++) {
    DirectionalLight l = QX_SCENE.lights.directional[i];
    light += l.color * l.intensity * (0.5 + 0.5 * dot(n, -l.direction));
  }
  out_color = vec4(base.rgb * light, base.a);
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
  vec2 cur = gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height);
  vec2 prev_ndc = v_prev_clip.xy / v_prev_clip.w;
  vec2 prev = v_prev_clip.w != 0.0 ? vec2(0.5 + 0.5 * prev_ndc.x, 0.5 - 0.5 * prev_ndc.y) : cur;
  out_motion = prev - cur;
#endif
#if defined(QX_RENDERER_TAAU)
  out_normal_oct = vec2(0.5);
  out_depth = -(QX_SCENE.view * vec4(v_world_pos, 1.0)).z;
  out_roughness = 1.0;
  out_emission = vec4(0.0, 0.0, 0.0, 1.0);
#elif defined(QX_RENDERER_GBUFFER)
  out_normal_roughness = vec4(n * 0.5 + 0.5, 1.0);
#endif
}
