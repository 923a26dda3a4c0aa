#version 450
// The skybox: the environment cube looked up along the pixel's view direction (two points of the
// pixel's ray through the inverse view-projection: depth 1 is the near plane, smaller values lie
// farther), scaled by tint x intensity x exposure.
// Forms: one view or two (SKYBOX_MULTIVIEW, SKYBOX_GBUFFER_MV, SKYBOX_TAAU_MV: each view's
// matrices by gl_ViewIndex), and the G-buffer and upscaling modes' outputs (SKYBOX_GBUFFER*,
// SKYBOX_TAAU*): the motion of the direction at infinity between last frame's and this frame's
// unjittered view-projections (UV, y down), an upward normal of roughness 1; for upscaling also
// the octahedral normal, the far distance as depth and no emission.
#if defined(SKYBOX_MULTIVIEW) || defined(SKYBOX_GBUFFER_MV) || defined(SKYBOX_TAAU_MV)
#extension GL_EXT_multiview : require
#define SKY_VIEW gl_ViewIndex
#else
#define SKY_VIEW 0
#endif
#if defined(SKYBOX_GBUFFER) || defined(SKYBOX_GBUFFER_MV)
#define SKY_MOTION
#define SKY_NORMAL_ROUGHNESS
#elif defined(SKYBOX_TAAU) || defined(SKYBOX_TAAU_MV)
#define SKY_MOTION
#define SKY_TAAU_OUTPUTS
#endif
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;
#ifdef SKY_MOTION
layout(location = 1) out vec2 out_motion;
#endif
#ifdef SKY_NORMAL_ROUGHNESS
layout(location = 2) out vec4 out_normal_roughness;
#endif
#ifdef SKY_TAAU_OUTPUTS
layout(location = 2) out vec2 out_normal_oct;
layout(location = 3) out float out_depth;
layout(location = 4) out float out_roughness;
layout(location = 5) out vec4 out_emission;
#endif

QX_UNIFORM(0) uniform _SkyboxParams {
  mat4 inv_view_proj[2];
  mat4 view_proj[2];       // unjittered
  mat4 prev_view_proj[2];  // last frame's, unjittered
  vec4 scale;  // tint x intensity x exposure; w the far distance
} params;

QX_TEXTURE(0) uniform textureCube cubemap;
QX_SAMPLER(0) uniform sampler linear_sampler;

void main() {
  vec4 a = params.inv_view_proj[SKY_VIEW] * vec4(v_ndc, 1.0, 1.0);
  vec4 b = params.inv_view_proj[SKY_VIEW] * vec4(v_ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  vec3 c = textureLod(samplerCube(cubemap, linear_sampler), dir, 0.0).rgb;
  out_color = vec4(c * params.scale.rgb, 1.0);
#ifdef SKY_MOTION
  vec4 cur_clip = params.view_proj[SKY_VIEW] * vec4(dir, 0.0);
  vec4 prev_clip = params.prev_view_proj[SKY_VIEW] * vec4(dir, 0.0);
  vec2 cur = cur_clip.w != 0.0 ? vec2(0.5 + 0.5 * cur_clip.x / cur_clip.w, 0.5 - 0.5 * cur_clip.y / cur_clip.w) : vec2(0.0);
  vec2 prev = prev_clip.w != 0.0 ? vec2(0.5 + 0.5 * prev_clip.x / prev_clip.w, 0.5 - 0.5 * prev_clip.y / prev_clip.w) : cur;
  out_motion = prev - cur;
#endif
#ifdef SKY_NORMAL_ROUGHNESS
  out_normal_roughness = vec4(0.5, 1.0, 0.5, 1.0);
#endif
#ifdef SKY_TAAU_OUTPUTS
  out_normal_oct = vec2(0.5, 1.0);  // up, octahedral
  out_depth = params.scale.w;
  out_roughness = 1.0;
  out_emission = vec4(0.0, 0.0, 0.0, 1.0);
#endif
}
