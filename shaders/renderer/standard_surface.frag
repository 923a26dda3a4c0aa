// The fragment program of the three standard materials: the material block's properties (the
// "@material" lines below give their word offsets) shade the surface with the scene's
// directional lights and ambient light:
//   base colour = "color" x the "albedo" texel;
//   perceptual roughness r = 1 - "smoothness" x (1 - orm.g), at least 0.045, and alpha = r^2;
//   metallic = "metallic" x orm.b; occlusion = mix(1, orm.r, "occlusion_strength") on the
//   ambient light;
//   Lambert diffuse (base x (1 - metallic)) plus GGX specular with height-correlated Smith
//   visibility and Schlick Fresnel, F0 = mix(0.04, base, metallic);
//   the normal from "normal_map" through the vertex's tangent frame: the texel carries x and y
//   as codes centred on 128 ((255 rg - 128) / 127), z rebuilt, so (128, 128, 0) is flat;
//   emission = "emission_color" x "emission_intensity" x the "emission_map" texel, pre-exposed.
// Light intensities arrive already multiplied by the pre-exposure and 1/pi.
// Outputs by render mode: FORWARD the lit colour; QX_RENDERER_GBUFFER also the motion in UV units
// (RG16F) and the world normal with the perceptual roughness (RGBA8); QX_RENDERER_TAAU the lit
// colour, the motion, the octahedral normal (RG8), the linear view depth (R32F), the roughness
// (R8) and the emission (R11G11B10F).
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

const float QX_PI = 3.14159265358979;

float mat_float(uint at) { return uintBitsToFloat(qx_material.words[v_material + at]); }
vec4 mat_vec4(uint at) { return vec4(mat_float(at), mat_float(at + 1u), mat_float(at + 2u), mat_float(at + 3u)); }
// The coordinate derivatives, taken once in uniform control flow.
vec2 g_uv_dx, g_uv_dy;
// A texture word (bindless slot, sampler in the top two bits) passed flat from the vertex stage,
// so that the slot is the same across every fragment of a primitive (a load from the block
// would be made per fragment, and not at all for fragments a block of work leaves inactive).
vec4 mat_texture(uint word, vec2 uv) { return qx_sample_2d_grad(word & 0x3FFFFFFFu, word >> 30, uv, g_uv_dx, g_uv_dy); }

vec2 oct_encode(vec3 n) {
  vec2 e = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
  if (n.z < 0.0) e = (1.0 - abs(e.yx)) * vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
  return e * 0.5 + 0.5;
}

void main() {
  g_uv_dx = dFdx(v_uv), g_uv_dy = dFdy(v_uv);
  vec4 base = mat_vec4(0u) * mat_texture(v_textures.x, v_uv);
  vec4 orm = mat_texture(v_textures.z, v_uv);
  float r = max(1.0 - mat_float(5u) * (1.0 - orm.g), 0.045);
  float a = r * r, a2 = a * a;
  float metallic = mat_float(4u) * orm.b;
  float occlusion = mix(1.0, orm.r, mat_float(14u));
  // The shading normal through the tangent frame.
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  vec3 t = v_tangent.xyz - n * dot(n, v_tangent.xyz);
  vec2 nxy = clamp((mat_texture(v_textures.y, v_uv).rg * 255.0 - 128.0) / 127.0, -1.0, 1.0);
  if (dot(t, t) > 1e-12 && (nxy.x != 0.0 || nxy.y != 0.0)) {
    t = normalize(t);
    vec3 b = cross(n, t) * v_tangent.w;
    n = normalize(t * nxy.x + b * nxy.y + n * sqrt(max(0.0, 1.0 - dot(nxy, nxy))));
  }
  vec3 v = normalize(QX_SCENE.camera_pos - v_world_pos);
  float ndv = max(dot(n, v), 1e-4);
  vec3 diffuse = base.rgb * (1.0 - metallic);
  vec3 f0 = mix(vec3(0.04), base.rgb, metallic);
  vec3 lit = vec3(0.0);
  uint count = min(QX_SCENE.lights.directional_count, 4u);
  for (uint i = 0u; i < count; i++) {
    DirectionalLight light = QX_SCENE.lights.directional[i];
    vec3 l = -light.direction;
    float ndl = dot(n, l);
    if (ndl <= 0.0) continue;
    vec3 h = normalize(l + v);
    float ndh = max(dot(n, h), 0.0), vdh = max(dot(v, h), 0.0);
    float dd = ndh * ndh * (a2 - 1.0) + 1.0;
    float D = a2 / (QX_PI * dd * dd);
    float V = 0.5 / (ndl * sqrt(ndv * ndv * (1.0 - a2) + a2) + ndv * sqrt(ndl * ndl * (1.0 - a2) + a2));
    vec3 F = f0 + (1.0 - f0) * pow(1.0 - vdh, 5.0);
    lit += (diffuse + QX_PI * D * V * F) * light.color * light.intensity * ndl;
  }
  lit += diffuse * QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity * occlusion;
  vec3 emission = mat_vec4(6u).rgb * mat_float(10u) * mat_texture(v_textures.w, v_uv).rgb * QX_SCENE.pre_exposure;
  out_color = vec4(lit + emission, base.a);
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
  vec2 cur = gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height);
  // Clip space has y up, the fragment's place (like UV) y down.
  vec2 prev_ndc = v_prev_clip.xy / v_prev_clip.w;
  vec2 prev = v_prev_clip.w != 0.0 ? vec2(0.5 + 0.5 * prev_ndc.x, 0.5 - 0.5 * prev_ndc.y) : cur;
  out_motion = prev - cur;
#endif
#if defined(QX_RENDERER_TAAU)
  out_normal_oct = oct_encode(n);
  out_depth = -(QX_SCENE.view * vec4(v_world_pos, 1.0)).z;
  out_roughness = r;
  out_emission = vec4(emission, 1.0);
#elif defined(QX_RENDERER_GBUFFER)
  out_normal_roughness = vec4(n * 0.5 + 0.5, r);
#endif
}
