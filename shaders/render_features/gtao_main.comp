#version 450
// GTAO horizon search (one grid pixel per thread). P is the pixel's view-space point (x right,
// y up, z the linear depth), V = normalize(-P), N the world normal (structure image x 2 - 1)
// turned into view space. For slice i of slice_count, φ = (i + noise) π / slice_count with the
// pixel's noise n = fract(0.7548777 x + 0.5698403 y + 0.618034 noise_index) (x, y the pixel);
// the screen direction ω = (cos φ, -sin φ), the view direction d = (cos φ, sin φ, 0);
// o = d - (d·V) V, axis = normalize(o × V), Np = N - axis (N·axis), cos n = clamp(Np·V / |Np|),
// n = sign(o·Np) acos(cos n). The two horizons start at cos(n ± π/2); step j of steps_per_slice
// samples at ω s r_px (both sides), s = ((j + fract(n + 0.5 j)) / steps)^2, r_px = radius x 1.457
// / (z x 2 / (p x grid width)); a sample S gives δ = S - P, cos h = δ·V / |δ| blended towards the
// start value by the falloff w = clamp(|δ'| (-1 / (0.615 R)) + (1 - 0.615) / 0.615 + 1, 0, 1)
// (R the effect radius, δ' = δ with its z scaled by 1 + thickness); each horizon keeps its largest
// cosine. h0 = -acos(cos h1), h1 = acos(cos h0), each clamped to n ± π/2; the slice's visibility
// |Np| (cos n + 2 h sin n - cos(2 h - n)) / 4 summed over both h; the pixel's visibility the mean
// over slices raised to final_power. Output: visibility in r, g, b, 1 in a; the edges of the
// pixel to its left, right, top and bottom neighbours (1 where the depth continues the plane,
// falling to 0 with the relative step) packed 2 bits each into edges = (l + 4 r + 16 t + 64 b) / 255.
// GTAO_DEINT (gtao_main_deint): one texel of the 2 x 2 deinterleaved atlas per thread; texel
// a = quadrant k x padded + s holds grid pixel 2 s + k; depths come from the atlas at mip 0 in the
// pixel's own quadrant (neighbours two grid pixels apart), the output stays in the atlas.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/gtao_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D depth_mip;
QX_TEXTURE(1) uniform texture2D normals_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D ao_out;
QX_STORAGE_IMAGE(1, r32f) uniform writeonly image2D edges_out;

const float PI = 3.14159265358979;
const float HALF_PI = 1.5707963267949;

#ifdef GTAO_DEINT
ivec2 g_quadrant;
ivec2 g_first;  // the quadrant's first texel
ivec2 g_last;   // the slice pixel of the quadrant's last grid pixel
// The depth of grid pixel gp of the centre's quadrant; past the grid's edge, the quadrant's last
// pixel's.
float depth_at_grid(ivec2 gp) { return texelFetch(sampler2D(depth_mip, point_sampler), g_first + min(gp >> 1, g_last), 0).r; }
#else
float depth_at_grid(ivec2 gp) { return texelFetch(sampler2D(depth_mip, point_sampler), clamp(gp, ivec2(0), ivec2(gtao.grid_size) - 1), 0).r; }
float fetch_depth(vec2 uv, float mip) { return textureLod(sampler2D(depth_mip, point_sampler), uv, mip).r; }
#endif

float edge_weight(float center, float side, float slope) {
  float d = abs(side - center - slope);
  return clamp(1.0 - d / max(center * 0.1, 1e-4), 0.0, 1.0);
}

void main() {
  ivec2 grid = ivec2(gtao.grid_size);
#ifdef GTAO_DEINT
  ivec2 store = ivec2(gl_GlobalInvocationID.xy);
  ivec2 padded = ivec2(gtao.padded_slice_size);
  if (store.x >= 2 * padded.x || store.y >= 2 * padded.y) return;
  g_quadrant = store / padded;
  g_first = g_quadrant * padded;
  g_last = (grid - 1 - g_quadrant) >> 1;
  ivec2 pix = (store - g_first) * 2 + g_quadrant;
  if (pix.x >= grid.x || pix.y >= grid.y) {
    imageStore(ao_out, store, vec4(1.0));
    imageStore(edges_out, store, vec4(0.0));
    return;
  }
  // The centre and its neighbours two grid pixels away (the adjacent texels of the quadrant) from
  // two gathers, around the centre texel's lower right and upper left corners; a neighbour past
  // the grid's edge is the centre itself.
  vec4 g_lr = textureGather(sampler2D(depth_mip, point_sampler), vec2(store + 1) * gtao.atlas_size_rcp, 0);
  vec4 g_ul = textureGather(sampler2D(depth_mip, point_sampler), vec2(store) * gtao.atlas_size_rcp, 0);
  float z = g_lr.w;
  float zl = pix.x >= 2 ? g_ul.x : z;
  float zr = pix.x + 2 < grid.x ? g_lr.z : z;
  float zt = pix.y >= 2 ? g_ul.z : z;
  float zb = pix.y + 2 < grid.y ? g_lr.x : z;
#else
  ivec2 pix = ivec2(gl_GlobalInvocationID.xy);
  if (pix.x >= grid.x || pix.y >= grid.y) return;
  ivec2 store = pix;
  float z = depth_at_grid(pix);
  // Edges from the four neighbours at mip 0.
  float zl = depth_at_grid(pix + ivec2(-1, 0));
  float zr = depth_at_grid(pix + ivec2(1, 0));
  float zt = depth_at_grid(pix + ivec2(0, -1));
  float zb = depth_at_grid(pix + ivec2(0, 1));
#endif
  vec2 uv = (vec2(pix) + 0.5) * gtao.grid_size_rcp;
  float sx = (zr - zl) * 0.5, sy = (zb - zt) * 0.5;
  vec4 e = vec4(edge_weight(z, zl, -sx), edge_weight(z, zr, sx), edge_weight(z, zt, -sy), edge_weight(z, zb, sy));
  uvec4 q = uvec4(round(e * 3.0));
  imageStore(edges_out, store, vec4(float(q.x + q.y * 4u + q.z * 16u + q.w * 64u) / 255.0));
  if (z <= 0.0) {
    imageStore(ao_out, store, vec4(1.0));
    return;
  }
  vec3 P = gtao_view_pos(uv, z);
  vec3 V = normalize(-P);
  vec2 nuv = (vec2(pix) * float(gtao.rate) + 0.5 * float(gtao.rate)) / vec2(gtao.render_size);
  vec3 wn = textureLod(sampler2D(normals_tex, point_sampler), nuv, 0.0).xyz * 2.0 - 1.0;
  vec3 vn = mat3(gtao.world_to_view) * wn;
  vec3 N = normalize(vec3(vn.xy, -vn.z));
  float noise = fract(0.7548777 * float(pix.x) + 0.5698403 * float(pix.y) + 0.618034 * float(gtao.noise_index));
  float R = gtao.effect_radius;
  float falloff_range = gtao.falloff_range * R;
  float falloff_mul = -1.0 / falloff_range;
  float falloff_add = (R - falloff_range) / falloff_range + 1.0;
  float r_px = R / (z * gtao.ndc_to_view_mul_pixel.x);
  uint slices = max(gtao.slice_count, 1u), steps = max(gtao.steps_per_slice, 1u);
  float visibility = 0.0;
  for (uint i = 0u; i < slices; i++) {
    float phi = (float(i) + noise) * PI / float(slices);
    vec2 omega = vec2(cos(phi), -sin(phi));
    vec3 d = vec3(cos(phi), sin(phi), 0.0);
    vec3 o = d - dot(d, V) * V;
    vec3 axis = normalize(cross(o, V));
    vec3 np = N - axis * dot(N, axis);
    float np_len = length(np);
    float cos_n = clamp(dot(np, V) / max(np_len, 1e-6), 0.0, 1.0);
    float n = (dot(o, np) >= 0.0 ? 1.0 : -1.0) * acos(cos_n);
    float low0 = cos(n + HALF_PI), low1 = cos(n - HALF_PI);
    float h0c = low0, h1c = low1;
    for (uint j = 0u; j < steps; j++) {
      float s = (float(j) + fract(noise + 0.5 * float(j))) / float(steps);
      s = pow(s, gtao.sample_distribution_power);
      vec2 off = omega * s * r_px;
      if (length(off) < 1.0) off = omega;  // at least the next pixel
      float mip = floor(clamp(log2(length(off)) - gtao.depth_mip_offset, 0.0, 4.0));
      for (int side = 0; side < 2; side++) {
        vec2 suv = uv + (side == 0 ? off : -off) * gtao.grid_size_rcp;
        if (any(lessThan(suv, vec2(0.0))) || any(greaterThan(suv, vec2(1.0)))) continue;
#ifndef GTAO_DEINT
        // The point the depth belongs to: the centre of the mip texel read.
        vec2 msize = max(floor(gtao.grid_size / exp2(mip)), vec2(1.0));
        suv = (floor(suv * msize) + 0.5) / msize;
        float sz = fetch_depth(suv, mip);
#else
        // The grid pixel of the centre's own quadrant under the sample, and its centre.
        ivec2 sp = (ivec2(floor(suv * gtao.grid_size)) & ~1) | g_quadrant;
        suv = (vec2(sp) + 0.5) * gtao.grid_size_rcp;
        float sz = depth_at_grid(sp);
#endif
        if (sz <= 0.0) continue;
        vec3 S = gtao_view_pos(suv, sz);
        vec3 delta = S - P;
        float dist = length(delta);
        float shc = dot(delta / max(dist, 1e-6), V);
        float dist_t = length(vec3(delta.xy, delta.z * (1.0 + gtao.thickness)));
        float w = clamp(dist_t * falloff_mul + falloff_add, 0.0, 1.0);
        if (side == 0) h0c = max(h0c, mix(low0, shc, w));
        else h1c = max(h1c, mix(low1, shc, w));
      }
    }
    float h0 = -acos(clamp(h1c, -1.0, 1.0));
    float h1 = acos(clamp(h0c, -1.0, 1.0));
    h0 = n + clamp(h0 - n, -HALF_PI, HALF_PI);
    h1 = n + clamp(h1 - n, -HALF_PI, HALF_PI);
    float sin_n = sin(n);
    float arc0 = (cos_n + 2.0 * h0 * sin_n - cos(2.0 * h0 - n)) * 0.25;
    float arc1 = (cos_n + 2.0 * h1 * sin_n - cos(2.0 * h1 - n)) * 0.25;
    visibility += np_len * (arc0 + arc1);
  }
  visibility = clamp(pow(max(visibility / float(slices), 0.0), gtao.final_power), 0.0, 1.0);
  imageStore(ao_out, store, vec4(vec3(visibility), 1.0));
}
