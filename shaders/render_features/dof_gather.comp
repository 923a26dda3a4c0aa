#version 450
// Depth of field passes after the tile lists. Every list-driven program runs one thread group per
// listed tile (gl_WorkGroupID.x is the entry index); blur entries are read from the front of the
// tile list, copy entries from the back (entry i of the copy list at slot total - 1 - i, the total
// in word 11 of the info buffer).
//
// DOF_DOWNSAMPLE (4 x 4 threads, one per half pixel of a blur tile): mip 0 of "color_mips" holds
//   rgb = the mean HDR colour of the 2 x 2 full pixels, a = their mean signed confusion.
// DOF_DOWNSAMPLE_MIP (8 x 8): mip i = the 2 x 2 mean of mip i - 1 (rgb and a alike).
// DOF_BLUR (4 x 4): scatter-as-gather over the half pixels q within the tile's gather span S
//   (max of "tiles_span"): q covers p when p lies inside q's bokeh of radius r = |coc(q)|:
//   shape radius r_s(theta) = r mix(1, cos(pi/n) / cos(mod(theta - rot, 2pi/n) - pi/n), straight)
//   (n blades; circular when n = 0), coverage c = clamp(r_s - |p - q| + 0.5, 0, 1) (1 at q = p);
//   weight w = c / max(r^2, 0.25). Far samples (coc >= 0) and near samples (coc < 0) gather apart:
//   far = (sum w rgb / sum w, sum w > 0), near = (sum w rgb / sum w, sum_near w / sum_all w).
//   A plane of equal confusion thus spreads a single bright half pixel into the bokeh disc of
//   radius |coc| with the mean colour over the disc.
// DOF_POSTFILTER (4 x 4): far passes through; near rgb and coverage take the 3 x 3 mean weighted
//   by coverage within the tile (softens the near layer's ragged edge).
// DOF_COMBINE (8 x 8, one per full pixel of a blur tile): far and near are read bilinearly at the
//   pixel's half position (clamped inside the tile); out = mix(sharp, far, smoothstep(0.25, 1,
//   |coc|)) then mix(out, near, near.a). A debug view shows (max(coc, 0), max(-coc, 0), 0) / R.
// DOF_COPY (8 x 8, one per full pixel of a copy tile): out = sharp (the debug view as above).
// DOF_DILATE_GATHER (8 x 8 on the tile grid, separable along `axis`): the gather span of a tile
//   is (far, near) = the largest far and near radius of the tiles within `radius` whose reach
//   radius / 4 + 1 tiles covers the offset, limited to the dilated range's magnitude.
//
// The layered twins (DOF_DOWNSAMPLE_LAYERED, DOF_COMBINE_LAYERED, DOF_COPY_LAYERED; several views
// drawn together): the HDR colour and the output are arrays with one layer per view, read and
// written at the block's view index; every other texture is the view's own single one.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

#if defined(DOF_DOWNSAMPLE_LAYERED)
#define DOF_DOWNSAMPLE
#define DOF_LAYERED
#elif defined(DOF_COMBINE_LAYERED)
#define DOF_COMBINE
#define DOF_LAYERED
#elif defined(DOF_COPY_LAYERED)
#define DOF_COPY
#define DOF_LAYERED
#endif
#ifdef DOF_LAYERED
#define DOF_VIEW_TEX texture2DArray
#define DOF_VIEW_IMG image2DArray
#define DOF_HDR(p) texelFetch(sampler2DArray(hdr_tex, point_sampler), ivec3(p, int(dof.view_index)), 0)
#define DOF_VIEW_AT(p) ivec3(p, int(dof.view_index))
#else
#define DOF_VIEW_TEX texture2D
#define DOF_VIEW_IMG image2D
#define DOF_HDR(p) texelFetch(sampler2D(hdr_tex, point_sampler), p, 0)
#define DOF_VIEW_AT(p) (p)
#endif

#if defined(DOF_DOWNSAMPLE) || defined(DOF_BLUR) || defined(DOF_POSTFILTER)
layout(local_size_x = 4, local_size_y = 4) in;
#else
layout(local_size_x = 8, local_size_y = 8) in;
#endif

#if defined(DOF_DILATE_GATHER)
QX_UNIFORM(0) uniform _DofTileParams {
  uint columns, rows, radius, axis;
  uint pad0, pad1, pad2, pad3;
} params;
#elif defined(DOF_DOWNSAMPLE_MIP)
QX_UNIFORM(0) uniform _DofMipParams {
  uint src_mip, pad0, pad1, pad2;
} params;
#else
#include "render_features/dof_common.glsl"
QX_BUFFER_RO(0) readonly buffer DofTileList { uint list[]; };
QX_BUFFER_RO(1) readonly buffer DofListInfo { uint info[]; };
QX_SAMPLER(0) uniform sampler point_sampler;
QX_SAMPLER(1) uniform sampler linear_sampler;

ivec2 listed_tile(bool copy) {
  uint i = gl_WorkGroupID.x;
  uint slot = copy ? info[11] - 1u - i : i;
  return dof_entry_tile(list[slot * 2u]);
}
#endif

#if defined(DOF_DOWNSAMPLE)
QX_TEXTURE(0) uniform DOF_VIEW_TEX hdr_tex;
QX_TEXTURE(1) uniform texture2D coc_tex;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D mip0;
void main() {
  ivec2 h = listed_tile(false) * 4 + ivec2(gl_LocalInvocationID.xy);
  if (h.x >= int(dof.half_size.x) || h.y >= int(dof.half_size.y)) return;
  ivec2 full = ivec2(dof.full_size);
  vec3 c = vec3(0.0);
  float coc = 0.0, n = 0.0;
  for (int k = 0; k < 4; k++) {
    ivec2 p = h * 2 + ivec2(k & 1, k >> 1);
    if (p.x >= full.x || p.y >= full.y) continue;
    ivec2 src = ivec2(vec2(p) * dof.render_scale);
    c += DOF_HDR(src).rgb;
    coc += texelFetch(sampler2D(coc_tex, point_sampler), p, 0).r;
    n += 1.0;
  }
  imageStore(mip0, h, vec4(c / max(n, 1.0), coc / max(n, 1.0)));
}
#elif defined(DOF_DOWNSAMPLE_MIP)
QX_STORAGE_IMAGE(0, rgba16f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly image2D dst;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 ds = imageSize(dst), ss = imageSize(src);
  if (p.x >= ds.x || p.y >= ds.y) return;
  vec4 s = vec4(0.0);
  float n = 0.0;
  for (int k = 0; k < 4; k++) {
    ivec2 q = p * 2 + ivec2(k & 1, k >> 1);
    if (q.x >= ss.x || q.y >= ss.y) continue;
    s += imageLoad(src, q);
    n += 1.0;
  }
  imageStore(dst, p, s / max(n, 1.0));
}
#elif defined(DOF_BLUR)
QX_TEXTURE(0) uniform texture2D color_mips;
QX_TEXTURE(1) uniform texture2D coc_tex;
QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D tiles_dilated;
QX_STORAGE_IMAGE(1, rg32f) uniform readonly image2D tiles_span;
QX_STORAGE_IMAGE(2, rgba16f) uniform writeonly image2D near_layer;
QX_STORAGE_IMAGE(3, rgba16f) uniform writeonly image2D far_layer;
const float PI = 3.14159265;
float shape_radius(vec2 d, float r) {
  if (dof.blades < 3.0) return r;
  float seg = 2.0 * PI / dof.blades;
  float theta = atan(d.y, d.x) - dof.blade_rotation;
  float a = mod(theta, seg) - 0.5 * seg;
  float poly = dof.blade_cos / cos(a);
  return r * mix(1.0, poly, dof.blade_straightness);
}
void main() {
  ivec2 t = listed_tile(false);
  ivec2 h = t * 4 + ivec2(gl_LocalInvocationID.xy);
  ivec2 hs = ivec2(dof.half_size);
  if (h.x >= hs.x || h.y >= hs.y) return;
  vec2 span = imageLoad(tiles_span, t).xy;
  int S = int(ceil(min(max(span.x, span.y), dof.max_radius))) + 1;
  vec3 far_c = vec3(0.0), near_c = vec3(0.0);
  float far_w = 0.0, near_w = 0.0;
  ivec2 full = ivec2(dof.full_size);
  for (int dy = -S; dy <= S; dy++) {
    for (int dx = -S; dx <= S; dx++) {
      ivec2 q = h + ivec2(dx, dy);
      if (q.x < 0 || q.y < 0 || q.x >= hs.x || q.y >= hs.y) continue;
      float coc = texelFetch(sampler2D(coc_tex, point_sampler), min(q * 2, full - 1), 0).r;
      float r = abs(coc);
      vec2 d = vec2(dx, dy);
      float dist = length(d);
      float cover = dist == 0.0 ? 1.0 : clamp(shape_radius(-d, r) - dist + 0.5, 0.0, 1.0);
      if (cover <= 0.0) continue;
      vec3 c = texelFetch(sampler2D(color_mips, point_sampler), q, 0).rgb;
      float w = cover / max(r * r, 0.25);
      if (coc >= 0.0) {
        far_c += w * c, far_w += w;
      } else {
        near_c += w * c, near_w += w;
      }
    }
  }
  imageStore(far_layer, h, vec4(far_w > 0.0 ? far_c / far_w : vec3(0.0), far_w > 0.0 ? 1.0 : 0.0));
  float all_w = far_w + near_w;
  imageStore(near_layer, h, vec4(near_w > 0.0 ? near_c / near_w : vec3(0.0), all_w > 0.0 ? near_w / all_w : 0.0));
}
#elif defined(DOF_POSTFILTER)
QX_STORAGE_IMAGE(0, rgba16f) uniform readonly image2D near_layer;
QX_STORAGE_IMAGE(1, rgba16f) uniform readonly image2D far_layer;
QX_STORAGE_IMAGE(2, rgba16f) uniform writeonly image2D near_filtered;
QX_STORAGE_IMAGE(3, rgba16f) uniform writeonly image2D far_filtered;
void main() {
  ivec2 t = listed_tile(false);
  ivec2 h = t * 4 + ivec2(gl_LocalInvocationID.xy);
  ivec2 hs = ivec2(dof.half_size);
  if (h.x >= hs.x || h.y >= hs.y) return;
  imageStore(far_filtered, h, imageLoad(far_layer, h));
  ivec2 lo = t * 4, hi = min(t * 4 + 3, hs - 1);
  vec3 c = vec3(0.0);
  float a = 0.0, n = 0.0;
  for (int k = 0; k < 9; k++) {
    ivec2 q = clamp(h + ivec2(k % 3 - 1, k / 3 - 1), lo, hi);
    vec4 v = imageLoad(near_layer, q);
    c += v.rgb * v.a, a += v.a, n += 1.0;
  }
  imageStore(near_filtered, h, vec4(a > 0.0 ? c / a : vec3(0.0), a / n));
}
#elif defined(DOF_COMBINE) || defined(DOF_COPY)
QX_TEXTURE(0) uniform DOF_VIEW_TEX hdr_tex;
QX_TEXTURE(1) uniform texture2D coc_tex;
#if defined(DOF_COMBINE)
QX_TEXTURE(2) uniform texture2D near_filtered;
QX_TEXTURE(3) uniform texture2D far_filtered;
QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D tiles_dilated;
#endif
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly DOF_VIEW_IMG out_image;
vec4 bilinear_in_tile(texture2D tex, vec2 hp, ivec2 t) {
  vec2 lo = vec2(t * 4) + 0.5, hi = min(vec2(t * 4 + 3), dof.half_size - 1.0) + 0.5;
  vec2 uv = clamp(hp, lo, hi) * dof.half_rcp;
  return textureLod(sampler2D(tex, linear_sampler), uv, 0.0);
}
void main() {
#if defined(DOF_COMBINE)
  ivec2 t = listed_tile(false);
#else
  ivec2 t = listed_tile(true);
#endif
  ivec2 p = t * 8 + ivec2(gl_LocalInvocationID.xy);
  if (p.x >= int(dof.full_size.x) || p.y >= int(dof.full_size.y)) return;
  vec3 sharp = DOF_HDR(ivec2(vec2(p) * dof.render_scale)).rgb;
  float coc = texelFetch(sampler2D(coc_tex, point_sampler), p, 0).r;
  vec3 outc = sharp;
#if defined(DOF_COMBINE)
  vec2 hp = (vec2(p) + 0.5) * 0.5;
  vec4 far = bilinear_in_tile(far_filtered, hp, t);
  vec4 near = bilinear_in_tile(near_filtered, hp, t);
  if (far.a > 0.0) outc = mix(sharp, far.rgb / far.a, smoothstep(0.25, 1.0, abs(coc)));
  outc = mix(outc, near.rgb, clamp(near.a, 0.0, 1.0));
#endif
  if (dof.debug_view != 0u) outc = vec3(max(coc, 0.0), max(-coc, 0.0), 0.0) / max(dof.max_radius, 1e-6);
  imageStore(out_image, DOF_VIEW_AT(p), vec4(outc, 1.0));
}
#elif defined(DOF_DILATE_GATHER)
QX_STORAGE_IMAGE(0, rg32f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rg32f) uniform readonly image2D dilated;
QX_STORAGE_IMAGE(2, rg32f) uniform writeonly image2D dst;
void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(params.columns, params.rows);
  if (any(greaterThanEqual(t, size))) return;
  vec2 span = vec2(0.0);
  for (int k = -int(params.radius); k <= int(params.radius); k++) {
    ivec2 q = t + (params.axis == 0u ? ivec2(k, 0) : ivec2(0, k));
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) continue;
    vec2 v = imageLoad(src, q).xy;
    // The horizontal pass reads (min, max) tiles; the vertical one (far, near) spans.
    vec2 fn = params.axis == 0u ? vec2(max(v.y, 0.0), max(-v.x, 0.0)) : v;
    float reach = max(fn.x, fn.y) * 0.25 + 1.0;
    if (float(abs(k)) <= reach) span = max(span, fn);
  }
  vec2 d = imageLoad(dilated, t).xy;
  float most = max(abs(d.x), abs(d.y));
  imageStore(dst, t, vec4(min(span, vec2(most)), 0.0, 0.0));
}
#endif
