#version 450
// God rays: full-screen programs at a reduced resolution, one per define (t0, t1 the inputs, s0 a
// point clamp sampler, s1 a linear clamp sampler). Depth is the device depth (reversed: the far
// plane is 0); a pixel is sky when its depth is at or below `sky_depth`, that is at or beyond the
// threshold's view distance. Screen coordinates: u right, v down, 0..1; offsets around the sun are
// measured in units of the screen height (x scaled by the aspect).
//   GOD_RAYS_SUN `god_rays_sun` (1 x 1 target; t0 depth): the fraction of 64 points on a disc of
//     radius 0.05 x falloff around the sun (8 rings of 8) whose depth is sky; points off the screen
//     are left out, and with none on the screen the sun counts as visible (1).
//   GOD_RAYS_MASK `god_rays_mask` (t0 depth, t1 HDR colour): sky pixels keep
//     c = min(hdr, clamp) x k x w, with the luminance l = dot(c, (0.2126, 0.7152, 0.0722)),
//     k = smoothstep(luma_min, luma_max, l) when luma_max > luma_min, else (l >= luma_min), and the
//     falloff w = max(1 - d / falloff, 0)^2 for d the distance to the sun; other pixels are 0.
//   GOD_RAYS_BLUR `god_rays_blur` (t0 the previous image, t1 the sun visibility): the radial blur
//     towards the sun: step = (uv - sun) x density x step_scale / samples; for i in 0..samples - 1
//     sum += decay^i x t0(uv - (i + 1) x step); out = sum / samples, and in the final pass
//     out x strength x visibility.
// GOD_RAYS_SUN_R32F, GOD_RAYS_MASK_R32F: the depth input is the renderer's R32F depth copy (read
// the same way, from .r).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

QX_UNIFORM(0) uniform _GodRaysParams {
  vec2 sun;
  float aspect;
  float step_scale;
  float density;
  float decay;
  uint samples;
  float strength;
  float sky_depth;
  float falloff;
  float luma_min;
  float luma_max;
  float clamp_value;
  float final_pass;
  float pad0, pad1;
} gr;

QX_TEXTURE(0) uniform texture2D t0;
QX_TEXTURE(1) uniform texture2D t1;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_SAMPLER(1) uniform sampler linear_sampler;

bool is_sky(vec2 uv) { return textureLod(sampler2D(t0, point_sampler), uv, 0.0).r <= gr.sky_depth; }

void main() {
  vec2 uv = in_uv;
#if defined(GOD_RAYS_SUN) || defined(GOD_RAYS_SUN_R32F)
  float seen = 0.0, n = 0.0;
  float radius = 0.05 * gr.falloff;
  for (int ring = 0; ring < 8; ring++) {
    for (int k = 0; k < 8; k++) {
      float a = 6.2831853 * (float(k) + 0.5 * float(ring & 1)) / 8.0;
      float r = radius * (float(ring) + 0.5) / 8.0;
      vec2 p = gr.sun + vec2(cos(a) * r / max(gr.aspect, 1e-6), sin(a) * r);
      if (any(lessThan(p, vec2(0.0))) || any(greaterThan(p, vec2(1.0)))) continue;
      n += 1.0;
      seen += is_sky(p) ? 1.0 : 0.0;
    }
  }
  out_color = vec4(vec3(n > 0.0 ? seen / n : 1.0), 1.0);
#elif defined(GOD_RAYS_MASK) || defined(GOD_RAYS_MASK_R32F)
  if (!is_sky(uv)) {
    out_color = vec4(0.0);
    return;
  }
  vec3 c = min(textureLod(sampler2D(t1, linear_sampler), uv, 0.0).rgb, vec3(gr.clamp_value));
  float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
  float k = gr.luma_max > gr.luma_min ? smoothstep(gr.luma_min, gr.luma_max, l) : (l >= gr.luma_min ? 1.0 : 0.0);
  vec2 d = (uv - gr.sun) * vec2(gr.aspect, 1.0);
  float w = max(1.0 - length(d) / max(gr.falloff, 1e-6), 0.0);
  out_color = vec4(c * k * w * w, 1.0);
#else
  vec2 step = (uv - gr.sun) * gr.density * gr.step_scale / float(max(gr.samples, 1u));
  vec3 sum = vec3(0.0);
  float weight = 1.0;
  vec2 p = uv;
  for (uint i = 0u; i < gr.samples; i++) {
    p -= step;
    sum += weight * textureLod(sampler2D(t0, linear_sampler), p, 0.0).rgb;
    weight *= gr.decay;
  }
  vec3 outc = sum / float(max(gr.samples, 1u));
  if (gr.final_pass > 0.5) outc *= gr.strength * textureLod(sampler2D(t1, point_sampler), vec2(0.5), 0.0).r;
  out_color = vec4(outc, 1.0);
#endif
}
