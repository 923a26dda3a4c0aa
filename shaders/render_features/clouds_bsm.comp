#version 450
// The clouds' shadow cascades along the sun: texel (x, y) of the atlas belongs to cascade
// x / size and to the light ray through its light-space position; the ray runs from the cascade's
// near plane (z 0, toward the sun) to its far plane (z 1) and is walked where it lies in the band
// of the shadow-casting layers (shadow_bottom..shadow_top above the ground) in steps between
// min_step and max_step metres (at most max_iterations), adding density x (scattering +
// absorption) x step for the layers with their shadow flag. Texel: R the light-space depth of the
// first cloud met (1 without one), G the whole optical depth, B the optical depth per unit of
// light-space depth behind the front (G over the clouds' extent), A the depth of the last cloud.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D weather;
QX_TEXTURE(1) uniform texture3D shape;
QX_TEXTURE(2) uniform texture3D shape_detail;
QX_TEXTURE(3) uniform texture2D turbulence;
QX_SAMPLER(0) uniform sampler wrap_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D atlas;

#include "render_features/clouds_common.glsl"

QX_UNIFORM(0) uniform _CloudsBsmParams {
  QxCloudsData clouds;
  mat4 inv_light_view_proj[3];
  uint cascade_count, size;
  float shadow_top, shadow_bottom;
  uint max_iterations;
  float min_step, max_step, tail_scale;
  vec4 camera_world;
} params;

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  uint size = params.size;
  if (id.x >= params.cascade_count * size || id.y >= size) return;
  uint cascade = id.x / size;
  vec2 ndc = (vec2(float(id.x % size), float(id.y)) + 0.5) / float(size) * 2.0 - 1.0;
  vec4 a = params.inv_light_view_proj[cascade] * vec4(ndc, 0.0, 1.0);
  vec4 b = params.inv_light_view_proj[cascade] * vec4(ndc, 1.0, 1.0);
  vec3 p0 = a.xyz / a.w, p1 = b.xyz / b.w;
  float length_total = length(p1 - p0);
  vec3 dir = (p1 - p0) / max(length_total, 1e-6);
  QxCloudsData c = params.clouds;
  float ground = c.sun_direction_bottom_radius.w;
  float r0 = c.camera_coverage.y;
  // World to the clouds' frame: the camera at (0, r0, 0) over the ground sphere's centre.
  vec3 v0 = p0 - params.camera_world.xyz;
  vec3 q0 = v0 + vec3(0.0, r0, 0.0);
  float extinction_k = c.sun_illuminance_scattering.w + c.shape_repeat_absorption.w;
  float depth = 0.0, front = 1.0, back = 1.0;
  bool found = false;
  // The band's interval along the ray (straight line, from q0 toward the ground).
  float t_start = 0.0, t_end = length_total;
  float i0, i1, o0, o1;
  float r_top = ground + params.shadow_top, r_bottom = ground + params.shadow_bottom;
  float rq = length(q0);
  float dy = dot(q0, dir) / max(rq, 1e-6);
  if (params.shadow_top > params.shadow_bottom && clouds_sphere_roots(rq, dy, r_top, o0, o1)) {
    t_start = max(t_start, o0);
    t_end = min(t_end, o1);
    if (clouds_sphere_roots(rq, dy, r_bottom, i0, i1) && i0 > t_start) t_end = min(t_end, i0);
    float t = t_start;
    for (uint i = 0u; i < params.max_iterations && t < t_end; i++) {
      float dt = min(clamp((t_end - t_start) / 32.0, params.min_step, params.max_step), t_end - t);
      vec3 v = v0 + dir * (t + 0.5 * dt);
      float h = clouds_height(v, r0 - ground, ground);
      QxCloudsData cs = c;
      cs.density_scales *= c.shadow_layer_mask;
      float d = clouds_density(cs, c.camera_coverage.xz + v.xz, h, true);
      if (d > 0.0) {
        if (!found) front = t / length_total, found = true;
        back = (t + dt) / length_total;
        depth += d * extinction_k * dt;
      }
      t += dt;
    }
  }
  float extent = max(back - front, 1e-6);
  imageStore(atlas, ivec2(id), vec4(front, depth, found ? depth / extent : 0.0, back));
}
