#version 450
// SSR trace at half size. A pixel's point P = inv_view_proj (ndc, d, 1) (ndc y up, image rows
// down), the eye E from inv_view_proj (0, 0, 1, 0); the ray R = reflect(normalize(P - E), N)
// runs to P + R max_distance, cut where it would pass behind the eye. Both ends go to screen
// space (uv, device depth), where the depth is linear, and the segment is cut at the screen's
// edge. Linear depth of a screen point: 1 / (row 3 of inv_view_proj · (ndc, d, 1)).
// Below full quality: `steps` equal steps along the segment; full quality: a walk through the
// depth pyramid (up a level while the ray stays nearer than the cell's nearest depth, down
// otherwise, at most 4 x steps cells). A step hits where the scene is at or in front of the ray
// by no more than depth_tolerance (linear); 4 bisections refine it. Surfaces rougher than the
// cutoff trace nothing (the structure pass carries no roughness: all surfaces count as smooth).
// The hit goes to the previous frame through reproj; off its image there is no hit.
// Output: hit = (previous uv, device depth, confidence), confidence = edge x distance x valid, edge =
// clamp(min(uv, 1 - uv) / fade_in, 0, 1) over both axes, distance = 1 - (t / max_distance)^fade_out
// with t the world length to the hit, valid the last-frame flag; 0 without a hit.
// SSR_PIXEL_MARCH (the benchmarks' linear march, not built into the feature): every quality takes
// the equal-step march, with one step per pixel of the half-size depth over the whole segment (one
// pixel along the axis the ray crosses faster).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SsrTraceParams {
  mat4 view_proj;
  mat4 prev_view_proj;
  mat4 inv_view_proj;
  mat4 reproj;
  uvec2 half_size;
  uint depth_mips;
  uint full_quality;
  uint steps;
  float depth_tolerance;
  float fade_in;
  float fade_out;
  float exposure_ratio;
  float max_distance;
  uint last_frame_valid;
  uint refine_steps;
  uint zero;
  float roughness_cutoff;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D last_frame;
QX_TEXTURE(1) uniform texture2D half_depth;
QX_TEXTURE(2) uniform texture2D half_normals;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_SAMPLER(1) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D hit_out;

vec2 to_ndc(vec2 uv) { return vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0); }
float linear_depth(vec2 uv, float d) {
  mat4 m = params.inv_view_proj;
  return 1.0 / dot(vec4(m[0].w, m[1].w, m[2].w, m[3].w), vec4(to_ndc(uv), d, 1.0));
}
float scene_depth(vec2 uv, int level) {
  ivec2 size = max(ivec2(params.half_size) >> level, ivec2(1));
  ivec2 t = clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1);
  return texelFetch(sampler2D(half_depth, point_sampler), t, level).r;
}
// 1 when the scene at uv lies in front of the ray point (uv, d) by at most the tolerance.
bool is_hit(vec3 s) {
  float ds = scene_depth(s.xy, 0);
  if (ds <= 0.0) return false;
  float zs = linear_depth(s.xy, ds), zr = linear_depth(s.xy, s.z);
  return zs <= zr && zr - zs <= params.depth_tolerance;
}
bool is_behind(vec3 s) {
  float ds = scene_depth(s.xy, 0);
  return ds > 0.0 && ds >= s.z;
}

void main() {
  ivec2 h = ivec2(gl_GlobalInvocationID.xy);
  if (h.x >= int(params.half_size.x) || h.y >= int(params.half_size.y)) return;
  imageStore(hit_out, h, vec4(0.0));
  vec2 uv = (vec2(h) + 0.5) / vec2(params.half_size);
  float d = texelFetch(sampler2D(half_depth, point_sampler), h, 0).r;
  if (d <= 0.0) return;
  vec4 nr = texelFetch(sampler2D(half_normals, point_sampler), h, 0);
  float roughness = 0.0;
  if (roughness > params.roughness_cutoff) return;
  vec3 N = normalize(nr.xyz * 2.0 - 1.0);
  vec4 ph = params.inv_view_proj * vec4(to_ndc(uv), d, 1.0);
  vec3 P = ph.xyz / ph.w;
  vec4 eh = params.inv_view_proj * vec4(0.0, 0.0, 1.0, 0.0);
  vec3 E = eh.xyz / eh.w;
  vec3 R = reflect(normalize(P - E), N);
  float len = params.max_distance;
  vec4 c0 = params.view_proj * vec4(P, 1.0);
  vec4 c1 = params.view_proj * vec4(P + R * len, 1.0);
  const float near_w = 1e-3;
  if (c1.w < near_w) {
    float k = (near_w - c0.w) / (c1.w - c0.w);
    len *= k;
    c1 = params.view_proj * vec4(P + R * len, 1.0);
  }
  vec3 s0 = vec3(uv, d);
  vec2 n1 = c1.xy / c1.w;
  vec3 s1 = vec3(n1.x * 0.5 + 0.5, 0.5 - n1.y * 0.5, c1.z / c1.w);
  // Cut the segment at the screen's edge.
  vec3 dir = s1 - s0;
  float t_end = 1.0;
  for (int a = 0; a < 2; a++) {
    if (dir[a] > 1e-7) t_end = min(t_end, (1.0 - s0[a]) / dir[a]);
    else if (dir[a] < -1e-7) t_end = min(t_end, -s0[a] / dir[a]);
  }
  vec2 px = 1.0 / vec2(params.half_size);
  float t_pixel = length(dir.xy) > 0.0 ? length(px) / length(dir.xy) : 1.0;
  float t = t_pixel;  // start one pixel out
  float t_hit = -1.0;
#ifdef SSR_PIXEL_MARCH
  if (false) {
#else
  if (params.full_quality != 0u && params.depth_mips > 1u) {
#endif
    int level = 0;
    int top = int(params.depth_mips) - 1;
    for (uint i = 0u; i < params.steps * 4u && t < t_end; i++) {
      vec3 p = s0 + dir * t;
      ivec2 size = max(ivec2(params.half_size) >> level, ivec2(1));
      vec2 cell = floor(p.xy * vec2(size));
      vec2 lo = cell / vec2(size), hi = (cell + 1.0) / vec2(size);
      float tx = dir.x > 0.0 ? (hi.x - s0.x) / dir.x : dir.x < 0.0 ? (lo.x - s0.x) / dir.x : 1e9;
      float ty = dir.y > 0.0 ? (hi.y - s0.y) / dir.y : dir.y < 0.0 ? (lo.y - s0.y) / dir.y : 1e9;
      float t_exit = min(min(tx, ty), t_end) + 1e-5;
      float nearest = scene_depth(p.xy, level);
      float ray_far = min(p.z, (s0 + dir * t_exit).z);  // the ray's deepest point in the cell
      if (ray_far > nearest) {
        t = t_exit;
        level = min(level + 1, top);
      } else if (level > 0) {
        level--;
      } else {
        // The ray passes behind this texel's surface within [t, t_exit]: bisect for the crossing.
        float a = t, b = min(t_exit, t_end);
        if (is_behind(p)) b = a;
        else
          for (uint k = 0u; k < params.refine_steps; k++) {
            float m = 0.5 * (a + b);
            if (is_behind(s0 + dir * m)) b = m;
            else a = m;
          }
        if (is_behind(s0 + dir * b) && is_hit(s0 + dir * b)) {
          t_hit = b;
          break;
        }
        t = t_exit;
      }
    }
  } else {
#ifdef SSR_PIXEL_MARCH
    vec2 pixels = abs(dir.xy) * vec2(params.half_size);  // pixels crossed per unit of t along each axis
    uint n = uint(max(ceil((t_end - t) * max(pixels.x, pixels.y)), 1.0));
#else
    uint n = max(params.steps, 1u);
#endif
    float dt = (t_end - t) / float(n);
    for (uint i = 0u; i <= n; i++) {
      float ti = t + dt * float(i);
      vec3 p = s0 + dir * ti;
      if (is_behind(p)) {
        // Bisect between the last point in front and this one.
        float a = max(ti - dt, 0.0), b = ti;
        for (uint k = 0u; k < params.refine_steps; k++) {
          float m = 0.5 * (a + b);
          if (is_behind(s0 + dir * m)) b = m;
          else a = m;
        }
        if (is_hit(s0 + dir * b)) t_hit = b;
        break;
      }
    }
  }
  if (t_hit < 0.0) return;
  vec3 s = s0 + dir * t_hit;
  // The hit in the previous frame's image (reproj: this frame's clip space to the previous one's).
  vec4 pc = params.reproj * vec4(to_ndc(s.xy), s.z, 1.0);
  if (pc.w <= 0.0) return;
  vec2 prev_uv = vec2(pc.x / pc.w * 0.5 + 0.5, 0.5 - pc.y / pc.w * 0.5);
  if (any(lessThan(prev_uv, vec2(0.0))) || any(greaterThan(prev_uv, vec2(1.0)))) return;
  vec4 wh = params.inv_view_proj * vec4(to_ndc(s.xy), s.z, 1.0);
  float travelled = length(wh.xyz / wh.w - P);
  vec2 edge2 = clamp(min(s.xy, 1.0 - s.xy) / max(params.fade_in, 1e-6), 0.0, 1.0);
  float conf = edge2.x * edge2.y * (1.0 - pow(clamp(travelled / params.max_distance, 0.0, 1.0), params.fade_out));
  conf *= params.last_frame_valid != 0u ? 1.0 : 0.0;
  imageStore(hit_out, h, vec4(prev_uv, s.z, conf));
}
