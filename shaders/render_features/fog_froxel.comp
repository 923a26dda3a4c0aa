#version 450
// The height fog's froxel volume: one thread per froxel column (the volume's x and y cover the
// picture's UV square, its slices the view distance from the near plane to the volume's far
// distance on the logarithmic distribution of `decode`). Per froxel, at its jittered point, the
// fog's extinction (density at the point's height) and the
// light it scatters toward the camera (the albedo lit by the ambient light and the sun through the
// Henyey-Greenstein phase of the anisotropy), blended with last frame's value of the same world
// point (history, 6/7 of it) and kept in `out_history`; then the column is integrated front to back
// with the extinction constant over each froxel's stretch of the ray (none before the start
// distance or past the distance where the fog stops growing):
//   T(s) = product of exp(-sigma_k len_k), L(s) = sum of T(k - 1) (1 - exp(-sigma_k len_k)) source_k,
// and `out_volume` holds (L, T) from the camera to the far boundary of each froxel.
// The sun's part of a froxel's light is dimmed by the main light's cascaded shadows: the first
// cascade whose tile holds the froxel's point (moved toward the sun by a texel and a half) is read
// at that point's texel (lit when the point is no farther from the sun than the stored depth, as
// the lit surfaces compare), faded out with the distance as the lit surfaces fade theirs.
// A frame of two views runs the pass once per view: its slices are the volume's depth layers from
// `view_pad.x` on, and its history is read within its own layers.
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

QX_UNIFORM(0) uniform _FogFroxelParams {
  mat4 inv_view_proj_rot;
  mat4 prev_view_proj;
  mat4 shadow_view_proj[4];
  vec4 shadow_rect[4];
  vec4 shadow_texel;
  vec4 decode_slices;      // decode, slice count (bits)
  vec4 prev_encode_blend;  // last frame's encode, the history's weight
  vec4 camera_near;        // camera position (scene-relative), near plane
  vec4 prev_camera_start;  // last frame's camera position, start distance
  vec4 forward_depth_a;
  vec4 sun_depth_b;            // toward the sun
  vec4 sun_illuminance_sigma;  // the sun's light on the fog (x albedo), density
  vec4 jitter_base;            // pixel x, y and slice offsets, base height
  vec4 falloff_g_shadows;      // falloff, anisotropy, shadow count (bits), depth flag (bits)
  uvec4 dims_history;          // grid width, height, slices, history used
  vec4 shadow_fade;
  vec4 ambient_max;  // the ambient light on the fog (x albedo), the distance beyond which it no longer grows
  uvec4 view_pad;     // where this view's slices begin in the volume's depth
  vec4 pad1;
} params;

QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image3D out_volume;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly image3D out_history;
QX_TEXTURE(0) uniform texture3D history;
QX_SAMPLER(0) uniform sampler history_sampler;
QX_TEXTURE(1) uniform texture2D shadow_atlas;
QX_SAMPLER(1) uniform sampler shadow_sampler;

const float PI = 3.14159265358979;

// View distance at slice coordinate c (0 at the near plane, 1 at the volume's far distance).
float slice_distance(float c) { return params.decode_slices.x * exp2(c * params.decode_slices.y) + params.decode_slices.z; }

float density_at(float height) {
  float above = max(height - params.jitter_base.w, 0.0);
  return params.sun_illuminance_sigma.w * exp(-params.falloff_g_shadows.x * above);
}

// The main light's visibility at p: 1 lit, 0 in shadow, 1 outside every cascade.
float sun_visibility(vec3 p, float dist) {
  uint count = min(floatBitsToUint(params.falloff_g_shadows.z), 4u);
  if (count == 0u) return 1.0;
  ivec2 atlas = textureSize(sampler2D(shadow_atlas, shadow_sampler), 0);
  for (uint c = 0u; c < count; c++) {
    vec4 rect = params.shadow_rect[c];  // size and offset, as fractions of the atlas
    vec4 clip = params.shadow_view_proj[c] * vec4(p + params.sun_depth_b.xyz * (1.5 * params.shadow_texel[c]), 1.0);
    vec2 uv = vec2(0.5 + 0.5 * clip.x, 0.5 - 0.5 * clip.y);
    float res = rect.x * float(atlas.x);
    float border = 1.0 / max(res, 1.0);
    if (any(lessThan(uv, vec2(border))) || any(greaterThan(uv, vec2(1.0 - border))) || clip.z < 0.0 || clip.z > 1.0) continue;
    ivec2 texel = ivec2(floor((uv * rect.xy + rect.zw) * vec2(atlas)));
    float stored = texelFetch(sampler2D(shadow_atlas, shadow_sampler), texel, 0).r;
    float lit = clip.z >= stored - 1.0 / (4.0 * max(res, 1.0)) ? 1.0 : 0.0;
    return mix(lit, 1.0, clamp(dist * dist * params.shadow_fade.x + params.shadow_fade.w, 0.0, 1.0));
  }
  return 1.0;
}

void main() {
  uvec3 dims = params.dims_history.xyz;
  uvec2 column = gl_GlobalInvocationID.xy;
  if (column.x >= dims.x || column.y >= dims.y) return;
  vec2 uv = (vec2(column) + 0.5 + params.jitter_base.xy) / vec2(dims.xy);
  vec2 ndc = vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);  // clip space has y up, the image's rows run down
  vec4 a = params.inv_view_proj_rot * vec4(ndc, 1.0, 1.0);
  vec4 b = params.inv_view_proj_rot * vec4(ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  vec3 camera = params.camera_near.xyz;
  float start = max(params.prev_camera_start.w, 0.0);
  float max_t = params.ambient_max.w > 0.0 ? params.ambient_max.w : 1e30;
  float g = params.falloff_g_shadows.y;
  float c = dot(dir, params.sun_depth_b.xyz);
  float denom = max(1.0 + g * g - 2.0 * g * c, 1e-4);
  float phase = (1.0 - g * g) / (4.0 * PI * denom * sqrt(denom));
  vec3 ambient = params.ambient_max.rgb, sun = params.sun_illuminance_sigma.rgb * phase;
  bool history_used = params.dims_history.w != 0u;
  float slices = float(dims.z);
  uint first = params.view_pad.x;
  float depth = float(textureSize(sampler3D(history, history_sampler), 0).z);
  vec3 scattered = vec3(0.0);
  float transmittance = 1.0;
  float near_t = 0.0;  // the ray's stretch starts at the camera
  for (uint s = 0u; s < dims.z; s++) {
    float far_t = slice_distance((float(s) + 1.0) / slices);
    float at = slice_distance((float(s) + params.jitter_base.z) / slices);
    vec3 p = camera + dir * at;
    // This froxel's fog: the extinction at its point and the light it scatters.
    float sigma = density_at(p.y);
    vec3 source = ambient + sun * sun_visibility(p, at);
    vec4 local = vec4(source * sigma, sigma);
    if (history_used) {
      vec4 prev = params.prev_view_proj * vec4(p, 1.0);
      if (prev.w > 0.0) {
        vec2 puv = vec2(0.5 + 0.5 * prev.x / prev.w, 0.5 - 0.5 * prev.y / prev.w);
        float pd = length(p - params.prev_camera_start.xyz);
        vec3 pe = params.prev_encode_blend.xyz;
        float pc = pe.x + pe.y * log2(max(pd - pe.z, 1e-6));
        if (all(greaterThanEqual(puv, vec2(0.0))) && all(lessThanEqual(puv, vec2(1.0))) && pc >= 0.0 && pc <= 1.0) {
          // Another view's layers lie beyond this view's first and last slice centres.
          float z = depth > slices ? (float(first) + clamp(pc * slices, 0.5, slices - 0.5)) / depth : pc;
          vec4 h = textureLod(sampler3D(history, history_sampler), vec3(puv, z), 0.0);
          local = mix(local, h, params.prev_encode_blend.w);
        }
      }
    }
    imageStore(out_history, ivec3(column, s + first), local);
    // Front to back over the stretch from the previous boundary (the camera for the first) that
    // lies between the start distance and the distance where the fog stops growing.
    float len = max(min(far_t, max_t) - max(near_t, start), 0.0);
    float seg = exp(-local.a * len);
    vec3 src = local.a > 0.0 ? local.rgb / local.a : vec3(0.0);
    scattered += transmittance * (1.0 - seg) * src;
    transmittance *= seg;
    imageStore(out_volume, ivec3(column, s + first), vec4(scattered, transmittance));
    near_t = far_t;
  }
}
