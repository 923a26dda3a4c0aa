#version 450
// The height fog over a picture of a ground plane, for the fog benchmark. Each pixel's view ray
// meets the plane y = 0 (or runs to the volume's far distance); the plane's colour is seen through
// the fog.
// FOG_BENCH_LOOKUP: the froxel volume read at the pixel's UV and distance (the lit programs' read).
// FOG_BENCH_MARCH: the pixel marches its own ray over the same logarithmic slices as the froxel
// pass (the same jittered points, extinction and light, constant over each slice's stretch) up to
// its distance.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _FogBenchParams {
  mat4 inv_view_proj;
  vec4 camera_far;        // camera position, the volume's far distance
  vec4 decode_slices;     // decode, slice count
  vec4 encode_start;      // encode, start distance
  vec4 sun_sigma;         // the sun's light on the fog (x albedo), density
  vec4 to_sun_g;          // toward the sun, anisotropy
  vec4 ambient_falloff;   // the ambient light on the fog (x albedo), falloff
  vec4 jitter_base;       // slice jitter (z), base height (w)
  vec4 surface;
} params;

QX_TEXTURE(0) uniform texture3D volume;
QX_SAMPLER(0) uniform sampler volume_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D out_color;

const float PI = 3.14159265358979;

float slice_distance(float c) { return params.decode_slices.x * exp2(c * params.decode_slices.y) + params.decode_slices.z; }

void main() {
  ivec2 size = imageSize(out_color);
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  if (id.x >= size.x || id.y >= size.y) return;
  vec2 uv = (vec2(id) + 0.5) / vec2(size);
  vec2 ndc = vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
  vec4 a = params.inv_view_proj * vec4(ndc, 1.0, 1.0);
  vec4 b = params.inv_view_proj * vec4(ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  vec3 camera = params.camera_far.xyz;
  float far_d = params.camera_far.w;
  float d = dir.y < -1e-4 ? min(-camera.y / dir.y, far_d) : far_d;
  vec4 v;
#ifdef FOG_BENCH_LOOKUP
  float slices = params.decode_slices.w;
  vec3 enc = params.encode_start.xyz;
  float c = enc.x + enc.y * log2(max(d - enc.z, 1e-6));
  float w = c - 0.5 / slices;
  v = textureLod(sampler3D(volume, volume_sampler), vec3(uv, max(w, 0.5 / slices)), 0.0);
  if (w < 0.5 / slices) v = mix(vec4(0.0, 0.0, 0.0, 1.0), v, clamp(c * slices, 0.0, 1.0));
#else
  float g = params.to_sun_g.w;
  float cs = dot(dir, params.to_sun_g.xyz);
  float denom = max(1.0 + g * g - 2.0 * g * cs, 1e-4);
  float phase = (1.0 - g * g) / (4.0 * PI * denom * sqrt(denom));
  vec3 source = params.ambient_falloff.rgb + params.sun_sigma.rgb * phase;
  uint n = uint(params.decode_slices.w);
  float start = max(params.encode_start.w, 0.0);
  vec3 scattered = vec3(0.0);
  float transmittance = 1.0;
  float near_t = 0.0;
  for (uint s = 0u; s < n && near_t < d; s++) {
    float far_t = slice_distance((float(s) + 1.0) / float(n));
    float at = slice_distance((float(s) + params.jitter_base.z) / float(n));
    vec3 p = camera + dir * at;
    float sigma = params.sun_sigma.w * exp(-params.ambient_falloff.w * max(p.y - params.jitter_base.w, 0.0));
    float len = max(min(far_t, d) - max(near_t, start), 0.0);
    float seg = exp(-sigma * len);
    scattered += transmittance * (1.0 - seg) * source;
    transmittance *= seg;
    near_t = far_t;
  }
  v = vec4(scattered, transmittance);
#endif
  imageStore(out_color, id, vec4(params.surface.rgb * v.a + v.rgb, 1.0));
}
