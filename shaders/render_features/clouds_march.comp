#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The clouds' march at a quarter of the render resolution in each direction: quarter texel q
// marches the full-resolution pixel 4 q + sub_pixel (this frame's place in the sixteen-frame
// order). The ray from the camera (at height camera.y over the ground sphere of radius
// bottom_radius) is cut to the cloud band, the ground and the scene's depth, then walked in steps
// growing with the distance (min_step + t (step_scale - 1), between min_step and max_step), empty
// altitude intervals between the layers jumped. At each step with density above min_density:
// extinction = density (scattering + absorption), scattering = density x scattering; the sun's
// optical depth from `iterations_to_sun` steps toward it (min_secondary_step x secondary_step_scale^j);
// then the shadow cascades' optical depth from where those steps end (when there are cascades);
// multiple scattering as octaves i of 0.5^i scattering, 0.5^i optical depth and 0.5^i phase
// eccentricity; the powder term 1 - powder_scale exp(-extinction powder_exponent); an isotropic
// ambient radiance (flat_ambient x sky_light_scale); the step's light integrated exactly over the
// step's transmittance. The march ends below min_transmittance. out_color: the light (sun
// illuminance units) and the transmittance; out_depth_velocity: the transmittance-weighted
// distance of the clouds, the screen motion of that point since the last frame (uv), 1.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D weather;
QX_TEXTURE(1) uniform texture3D shape;
QX_TEXTURE(2) uniform texture3D shape_detail;
QX_TEXTURE(3) uniform texture2D turbulence;
QX_TEXTURE(4) uniform texture2D scene_depth;
QX_TEXTURE(5) uniform texture2D cascades;
QX_SAMPLER(0) uniform sampler wrap_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D out_color;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly image2D out_depth_velocity;

#include "render_features/clouds_common.glsl"

QX_UNIFORM(0) uniform _CloudsMarchParams {
  QxCloudsData clouds;
  mat4 inv_view_proj_rot;
  mat4 prev_view_proj;
  mat4 light_view_proj[3];
  vec4 cascade_splits;
  vec4 camera_forward_depth_a;
  vec4 flat_ambient_depth_b;
  vec4 sh_scale_cascade_count;
  vec4 aerial_sun_km_per_slice;
  uvec4 full_size_sub_pixel;
  uint max_iterations;
  float min_step, max_step, max_ray_distance;
  float step_scale, min_density, min_extinction, min_transmittance;
  uint iterations_to_sun, iterations_to_ground;
  float min_secondary_step, secondary_step_scale;
  float powder_scale, powder_exponent, shadow_top, max_shadow_filter;
  uint has_depth, frame;
  float aerial_slices, pad0;
  vec4 ambient_overcast;
  vec4 camera_world;
} params;

// The optical depth toward the sun of a world point from the shadow cascades (the first whose far
// end lies beyond the camera distance), 0 outside them: behind the clouds' front the depth per
// unit of light depth times the distance past it, at most the texel's whole depth.
float cascade_depth(vec3 world, float distance) {
  uint count = floatBitsToUint(params.sh_scale_cascade_count.w);
  for (uint c = 0u; c < count && c < 3u; c++) {
    if (distance > params.cascade_splits[c]) continue;
    vec4 lp = params.light_view_proj[c] * vec4(world, 1.0);
    vec3 ndc = lp.xyz / lp.w;
    if (any(greaterThan(abs(ndc.xy), vec2(1.0))) || ndc.z < 0.0 || ndc.z > 1.0) return 0.0;
    ivec2 size = textureSize(cascades, 0);
    int side = size.y;
    ivec2 texel = clamp(ivec2((ndc.xy * 0.5 + 0.5) * float(side)), ivec2(0), ivec2(side - 1));
    vec4 bsm = texelFetch(cascades, ivec2(texel.x + int(c) * side, texel.y), 0);
    return ndc.z <= bsm.x ? 0.0 : min(bsm.z * (ndc.z - bsm.x), bsm.y);
  }
  return 0.0;
}

// The ray's distance at which it meets the sphere of radius `radius` first ahead, or -1.
float next_sphere(float r0, float dy, float radius) {
  float t0, t1;
  if (!clouds_sphere_roots(r0, dy, radius, t0, t1)) return -1.0;
  return t0 > 0.0 ? t0 : (t1 > 0.0 ? t1 : -1.0);
}

void main() {
  uvec2 full = params.full_size_sub_pixel.xy;
  uvec2 qsize = (full + 3u) / 4u;
  uvec2 q = gl_GlobalInvocationID.xy;
  if (q.x >= qsize.x || q.y >= qsize.y) return;
  uvec2 pix = min(q * 4u + params.full_size_sub_pixel.zw, full - 1u);
  vec2 uv = (vec2(pix) + 0.5) / vec2(full);
  vec2 ndc = vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);  // clip space has y up, the image's rows run down
  vec4 a = params.inv_view_proj_rot * vec4(ndc, 1.0, 1.0);
  vec4 b = params.inv_view_proj_rot * vec4(ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  QxCloudsData c = params.clouds;
  float ground = c.sun_direction_bottom_radius.w;
  float r0 = c.camera_coverage.y;
  float hc = r0 - ground;
  vec3 origin = vec3(0.0, r0, 0.0);
  vec2 world_xz = c.camera_coverage.xz;
  float scene = params.max_ray_distance;
  if (params.has_depth != 0u) {
    float d = texelFetch(scene_depth, ivec2(pix), 0).r;
    if (d > 0.0) {
      vec4 p = params.inv_view_proj_rot * vec4(ndc, d, 1.0);
      scene = min(scene, length(p.xyz / p.w));
    }
  }
  float t_start, t_end;
  vec3 light = vec3(0.0);
  float trans = 1.0, weight_t = 0.0, weight = 0.0;
  bool band = clouds_band_interval(r0, dir.y, ground, ground + c.shape_detail_repeat_min_height.w, ground + c.shape_detail_offset_max_height.w,
                                   t_start, t_end);
  t_end = min(t_end, min(scene, params.max_ray_distance));
  if (band && t_end > t_start) {
    vec3 sun = c.sun_direction_bottom_radius.xyz;
    float cos_theta = dot(dir, sun);
    float scattering = c.sun_illuminance_scattering.w, extinction_k = scattering + c.shape_repeat_absorption.w;
    vec3 ambient = params.flat_ambient_depth_b.xyz * c.turbulence_repeat_sky_light_mode.z;
    uint octaves = max(floatBitsToUint(c.pixel_angle_texels_bounce_octaves.w), 1u);
    float t = t_start;
    for (uint i = 0u; i < params.max_iterations && t < t_end; i++) {
      float step_len = clamp(params.min_step + t * (params.step_scale - 1.0), params.min_step, params.max_step);
      float t_next = min(t + step_len, t_end);
      float dt = t_next - t;
      float tm = t + 0.5 * dt;
      vec3 v = dir * tm;
      vec3 p = origin + v;
      float rp = length(p);
      float h = clouds_height(v, hc, ground);
      // An empty interval between layers: on to its far side.
      bool skipped = false;
      for (uint k = 0u; k < 3u; k++) {
        float lo = c.min_interval_heights[k], hi = c.max_interval_heights[k];
        if (hi > lo && h > lo && h < hi) {
          float up = dot(p, dir) / rp;
          float across = next_sphere(r0, dir.y, ground + (up >= 0.0 ? hi : lo));
          if (across > t_next) t_next = min(across, t_end);
          skipped = true;
        }
      }
      if (!skipped) {
        vec2 xz = world_xz + v.xz;
        float density = clouds_density(c, xz, h, true);
        if (density > params.min_density) {
          float ext = max(density * extinction_k, params.min_extinction);
          float sca = density * scattering;
          float depth_sun = 0.0, s = 0.0, ds = params.min_secondary_step;
          for (uint j = 0u; j < params.iterations_to_sun; j++) {
            vec3 vs = v + sun * (s + 0.5 * ds);
            depth_sun += clouds_density(c, world_xz + vs.xz, clouds_height(vs, hc, ground), true) * extinction_k * ds;
            s += ds;
            ds *= params.secondary_step_scale;
          }
          // Farther toward the sun: the cascades from where the steps ended.
          depth_sun += cascade_depth(params.camera_world.xyz + v + sun * s, tm);
          vec3 sun_light = vec3(0.0);
          float ka = 1.0, kb = 1.0, kc = 1.0;
          for (uint o = 0u; o < octaves; o++) {
            sun_light += ka * clouds_phase(c.scatter_anisotropy.xyz, cos_theta, kc) * exp(-kb * depth_sun);
            ka *= 0.5, kb *= 0.5, kc *= 0.5;
          }
          float powder = 1.0 - params.powder_scale * exp(-ext * params.powder_exponent);
          vec3 source = (c.sun_illuminance_scattering.xyz * sun_light * powder + ambient) * sca;
          float step_t = exp(-ext * dt);
          light += trans * source * (1.0 - step_t) / ext;
          weight_t += trans * (1.0 - step_t) * tm;
          weight += trans * (1.0 - step_t);
          trans *= step_t;
          if (trans < params.min_transmittance) break;
        }
      }
      t = t_next;
    }
  }
  float front = weight > 0.0 ? weight_t / weight : params.max_ray_distance;
  vec4 prev = params.prev_view_proj * vec4(params.camera_world.xyz + dir * front, 1.0);
  vec2 prev_uv = prev.w > 0.0 ? vec2(0.5 + 0.5 * prev.x / prev.w, 0.5 - 0.5 * prev.y / prev.w) : uv;
  imageStore(out_color, ivec2(q), vec4(light, trans));
  imageStore(out_depth_velocity, ivec2(q), vec4(front, uv - prev_uv, 1.0));
}
