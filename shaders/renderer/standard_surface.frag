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
// The environment's image-based ambient light (render_features/env_ambient.glsl) adds to the
// ambient light; the atmosphere's aerial perspective (render_features/sky_aerial_apply.glsl) and
// then the frame's fog (render_features/fog_apply.glsl, with the height fog's froxel volume through
// its fixed binding) veil the lit colour last; the clouds'
// shadow map (render_features/clouds_shadow_apply.glsl) dims the light along their sun. The
// screen-space occlusion and reflections (render_features/screen_effects.glsl) weigh and replace
// parts of it; inside a reflection probe's box the probe's prefiltered capture and SH take the
// environment's place (render_features/probe_lookup.glsl).
// Local lights come through the light clusters (_QxClusters, _ClusterLights or _ClusterLightRows, _ClusterBitmask):
// the pixel's tile is (x / width, 1 - y / height) x (tiles across, tiles down), counted from the
// view's lower left like the clustering, its slice floor(log2(view depth) x scale + bias) with the
// scale and bias of words 0 and 1 of the view's block; the cluster record's range word bounds the
// light words walked, each read as the clustering wrote it (0 where no light reaches). With d the
// distance to the light and R its radius, every local light is weighted by the distance window
//   window(d) = clamp(1 - (d / R)^4, 0, 1)^2, which reaches 0 at R;
//   point: (diffuse + specular) x colour x intensity x n.l x window(d) / max(d^2, 1e-4);
//   spot: the same times clamp(s, 0, 1)^2 with s = (-l).direction - (w - 1) from the record (0 on
//     the outer cone, 1 on the inner one);
//   rect (emits on the side its direction faces): intensity is radiance, so the diffuse term is
//     diffuse x colour x intensity x the cosine-weighted solid angle of the rectangle
//     (1/2 sum over its edges of acos(v_i . v_j) n . normalize(v_i x v_j), v the unit vectors to
//     the corners), with d the distance to the nearest point of the rectangle; the specular term
//     comes from the GGX fit of the linearly transformed cosines when the two 64 x 64 tables are
//     bound (their bindless slots in words 10 and 11 of _QxClusters). Barn doors keep the light
//     inside the cone of cos(angle) around the direction, seen from the rectangle's centre.
// The main directional light's shadow (_QxShadowInput; none while its cascade count is 0) applies
// to the directional light whose direction is the block's light direction:
//   cascade: the first c whose split exceeds the pixel's view depth and whose tile holds the
//     receiver point with the filter's border; none: lit;
//   receiver point: the world position moved along the geometric normal by 1.5 texels of that
//     cascade (texel = 2 r / res, r = slab length / 8, res = atlas scale / atlas texel size);
//   its depth z in the cascade (reversed: 1 toward the light) and its atlas texel
//     ((0.5 + 0.5 x, 0.5 - 0.5 y) x atlas transform scale + offset) / atlas texel size;
//   visibility = the mean over (k + 1)^2 taps centred on it (k the filter kernel 0, 1 or 2, taps
//     filter radius / 2 texels apart, each the texel it falls in, kept inside the tile) of
//     (z >= stored depth - 1 / (4 res)): point compares whatever the depth format filters;
//   with a light size t (tan of the sun's angular radius, _QxShadowPcss; 0 while PCSS is off),
//     percentage-closer soft shadows take the place of the kernel: 16 taps over a disc of radius
//     min(t x (1 - z) x slab, 32 texels) find the blockers (stored depth > z + 1 / (4 res)); none:
//     lit; else with their mean depth b the penumbra radius is t x (b - z) x slab world units
//     (slab the cascade's depth slab length, b - z the blocker's height over the receiver in
//     slab units), at least the kernel's half width, and visibility = the mean of 32 point
//     compares over a disc of that radius; both discs are Vogel spirals (tap i at radius
//     sqrt((i + 0.5) / n), angle i x 2.3999631 + the frame's rotation + a per-pixel angle from
//     interleaved gradient noise), so the visibility across a straight edge follows the visible
//     fraction of the sun's disc;
//   faded out toward the far end: visibility = mix(visibility, 1, saturate(d^2 x fade scale +
//     fade bias)), d the distance to the fade's camera position;
//   the light is scaled by mix(1, shadow colour, (1 - visibility) x strength).
// The optional blocks (decals, local lights and their rect lights, the shadow and its soft shadows, the clouds'
// shadow, screen-space occlusion and reflections, probes, the environment, fog and aerial perspective) each test their
// input's words and change nothing while their feature is off; the program constant (constant 1001,
// a mask of the bits below, set per frame by the renderer from the same words) also takes them out
// of the program, so a pipeline made for a frame without them does not carry them.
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

// The blocks the pipeline leaves out (the renderer's RendererSurfaceFeature bits); 0 keeps all.
layout(constant_id = 1001) const uint qx_surface_off = 0u;
const uint SURFACE_DECALS = 1u, SURFACE_CLUSTERS = 2u, SURFACE_SHADOW = 4u, SURFACE_CLOUD_SHADOW = 8u, SURFACE_AO = 16u,
           SURFACE_REFLECTIONS = 32u, SURFACE_PROBES = 64u, SURFACE_ENVIRONMENT = 128u, SURFACE_FOG = 256u, SURFACE_AERIAL = 512u,
           SURFACE_RECT_LIGHTS = 1024u, SURFACE_SOFT_SHADOW = 2048u, SURFACE_ENVIRONMENT_DIFFUSE_CUBE = 4096u,
           SURFACE_LIGHT_ROWS_BUFFER = 8192u;
bool surface_has(uint block) { return (qx_surface_off & block) == 0u; }
// The environment's prefiltered cube through a fixed slot (bits 24-28 of the program constant:
// its slot + 1, 0 while the block names none), and its diffuse term without the cube while the
// sky's SH gives it.
#define ENV_AMBIENT_CUBE_SLOT_PLUS1 ((qx_surface_off >> 24) & 0x1Fu)
#define ENV_AMBIENT_DIFFUSE_CUBE surface_has(SURFACE_ENVIRONMENT_DIFFUSE_CUBE)
#include "render_features/env_ambient.glsl"
#define FOG_APPLY_VOLUME
#include "render_features/fog_apply.glsl"
#include "render_features/sky_aerial_apply.glsl"
#include "render_features/clouds_shadow_apply.glsl"
#include "render_features/screen_effects.glsl"
#include "render_features/probe_lookup.glsl"
#include "render_features/decal_walk.glsl"

QX_BUFFER_RO(4) readonly buffer _MaterialData { uint words[]; } qx_material;
struct QxClusterLight {
  vec4 position_radius;
  vec4 color_intensity;
  vec4 direction_w;
};
QX_BUFFER_RO(8) readonly buffer _ClusterLights { QxClusterLight rows[]; } qx_cluster_lights;
// The same rows through a uniform block while the table fits it (word 0 of its head: the rows it
// holds; the program constant's SURFACE_LIGHT_ROWS_BUFFER bit then leaves the storage buffer out):
// a software rasterizer reads a uniform block with one gather per word, a storage buffer lane by
// lane.
QX_UNIFORM(5) uniform _ClusterLightRows {
  layout(offset = 0) uvec4 head;
  layout(offset = 16) QxClusterLight rows[128];
} qx_light_rows;
QxClusterLight cluster_light_row(uint k) {
  if (!surface_has(SURFACE_LIGHT_ROWS_BUFFER)) return qx_light_rows.rows[k];
  return qx_cluster_lights.rows[k];
}
QX_BUFFER_RO(9) readonly buffer _ClusterBitmask { uint words[]; } qx_cluster_bitmask;

layout(location = 0) in vec3 v_world_pos;
layout(location = 1) in vec3 v_normal;
layout(location = 2) in vec4 v_tangent;
layout(location = 3) in vec2 v_uv;
layout(location = 4) flat in uint v_material;
layout(location = 6) flat in uvec4 v_textures;  // albedo, normal_map, orm_map, emission_map
layout(location = 7) flat in uint v_decal_layers;  // the decal layers the surface takes
// The material's factors, passed flat from the vertex stage for the same reason as the texture
// words: "color"; "metallic", "smoothness", "occlusion_strength", "emission_intensity";
// "emission_color" (rgb).
layout(location = 8) flat in uvec4 v_mat_color;
layout(location = 9) flat in uvec4 v_mat_factors;
layout(location = 10) flat in uvec3 v_mat_emission;
// Where the textures are filtered in the program, per material texture: level 0's width | height
// << 16, the last mip level and texel (0, 0) of level 0 (as its words), from the vertex stage.
layout(location = 11) flat in uvec4 v_texture_extents;
layout(location = 12) flat in uvec4 v_texture_tops;
layout(location = 13) flat in uvec4 v_texture_texels[4];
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

// The coordinate derivatives, taken once in uniform control flow.
vec2 g_uv_dx, g_uv_dy;
// A texture word (see qx_word_slot) passed flat from the vertex stage, so that the slot is the
// same across every fragment of a primitive (a load from the block would be made per fragment,
// and not at all for fragments a block of work leaves inactive).
vec4 mat_texture(uint word, vec2 uv) { return qx_sample_word_grad(word, uv, g_uv_dx, g_uv_dy); }

vec2 oct_encode(vec3 n) {
  vec2 e = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
  if (n.z < 0.0) e = (1.0 - abs(e.yx)) * vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
  return e * 0.5 + 0.5;
}

// The GGX specular and Lambert diffuse of one light direction l (unit, toward the light).
vec3 brdf(vec3 n, vec3 v, vec3 l, float ndl, float ndv, float a2, vec3 diffuse, vec3 f0) {
  vec3 h = normalize(l + v);
  float ndh = max(dot(n, h), 0.0), vdh = max(dot(v, h), 0.0);
  float dd = ndh * ndh * (a2 - 1.0) + 1.0;
  float D = a2 / (QX_PI * dd * dd);
  float V = 0.5 / (ndl * sqrt(ndv * ndv * (1.0 - a2) + a2) + ndv * sqrt(ndl * ndl * (1.0 - a2) + a2));
  vec3 F = f0 + (1.0 - f0) * pow(1.0 - vdh, 5.0);
  return diffuse + QX_PI * D * V * F;
}

uint clusters_word(uint i) { return qx_lighting._QxClusters.words[i >> 2][i & 3u]; }

// The soft-shadow terms: per cascade (2 x radius, slab length, depth reference, radius or slab),
// the light size, the frame's rotation.
QX_UNIFORM(4) uniform _QxShadowPcss {
  layout(offset = 0) vec4 terms[4];
  layout(offset = 64) float light_size;
  layout(offset = 68) float rotation;
  layout(offset = 72) vec2 _pcss_pad;
} qx_shadow_pcss;

uint shadow_word(uint i) { return qx_lighting._QxShadowInput.words[i >> 2][i & 3u]; }
float shadow_float(uint i) { return uintBitsToFloat(shadow_word(i)); }
vec4 shadow_vec4(uint i) { return vec4(shadow_float(i), shadow_float(i + 1u), shadow_float(i + 2u), shadow_float(i + 3u)); }

// The shadow atlas's bindless slot + 1 while the shadow is on (bits 16-23 of the program
// constant; 0: the slot comes from the block at run time). A fixed slot makes every tap a plain
// fetch where a slot chosen at run time costs a branch over all the slots per tap (lavapipe).
const uint qx_shadow_slot_plus1 = (qx_surface_off >> 16) & 0xFFu;
float shadow_fetch(uint slot, ivec2 t) {
  if (qx_shadow_slot_plus1 != 0u)
    return texelFetch(sampler2D(qx_bindless_2d[min(qx_shadow_slot_plus1 - 1u, uint(QX_BINDLESS_SLOTS) - 1u)],
                                qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), t, 0).r;
  return qx_fetch_2d(slot, t, 0).r;
}

// The shadow factor of the main directional light at world position p with geometric normal g
// (the formulas are in the opening comment): 1 lit, mix(1, shadow colour, strength) in full shadow.
vec3 shadow_factor(vec3 p, vec3 g) {
  uint count = min(shadow_word(86u), 4u);
  if (count == 0u) return vec3(1.0);
  vec2 rcp = vec2(shadow_float(84u), shadow_float(85u));
  uint kernel = min(shadow_word(93u), 2u);
  float depth = -(QX_SCENE.view * vec4(p, 1.0)).z;
  int cascade = -1;
  vec3 tc = vec3(0.0);
  vec4 tile = vec4(0.0);
  float eps = 0.0;
  uint c = 0u;
  do {  // tested at the end, as the light walk is
    if (depth < shadow_float(64u + c)) {
      vec4 ma = shadow_vec4(68u + 4u * c);
      float res = ma.x / max(rcp.x, 1e-12);
      float texel = 2.0 * (shadow_float(108u + c) / 8.0) / max(res, 1.0);
      mat4 m = mat4(shadow_vec4(16u * c), shadow_vec4(16u * c + 4u), shadow_vec4(16u * c + 8u), shadow_vec4(16u * c + 12u));
      vec4 clip = m * vec4(p + g * 1.5 * texel, 1.0);
      vec2 uv = vec2(0.5 + 0.5 * clip.x, 0.5 - 0.5 * clip.y);
      float border = (float(kernel) + 1.0) / max(res, 1.0);
      if (!(any(lessThan(uv, vec2(border))) || any(greaterThan(uv, vec2(1.0 - border))) || clip.z < 0.0)) {
        cascade = int(c);
        tc = vec3((uv * ma.xy + ma.zw) / rcp, clamp(clip.z, 0.0, 1.0));
        tile = vec4(ma.zw / rcp, (ma.zw + ma.xy) / rcp - 1.0);
        eps = 1.0 / (4.0 * res);
      }
    }
    c++;
  } while (c < count && cascade < 0);
  uint slot = shadow_word(87u);
  // No atlas slot, or a program made for another one: unshadowed.
  if (cascade < 0 || slot >= uint(QX_BINDLESS_SLOTS) || (qx_shadow_slot_plus1 != 0u && qx_shadow_slot_plus1 - 1u != slot)) return vec3(1.0);
  float step_texels = max(shadow_float(92u), 1.0) * 0.5;
  int taps = int(kernel) + 1;
  float centre = 0.5 * float(kernel);
  float visibility = 1.0;
  float light_size = qx_shadow_pcss.light_size;
  // Out of the program while the sun has no light size (the kernel's taps are then the filter).
  if (surface_has(SURFACE_SOFT_SHADOW) && light_size > 0.0) {
    vec4 term = qx_shadow_pcss.terms[cascade];
    float texels_per_unit = (tile.z - tile.x + 1.0) / max(term.x, 1e-6);
    float angle = qx_shadow_pcss.rotation + 6.2831853 * fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
    float search = min(light_size * (1.0 - tc.z) * term.y * texels_per_unit, 32.0);
    float blockers = 0.0, blocker_sum = 0.0;
    const vec2 turn = vec2(cos(2.3999631), sin(2.3999631));
    vec2 first = vec2(cos(angle), sin(angle)), dir = first;
    // The tap loops stay loops: unrolled, every tap is its own copy of a fetch call (on a software
    // rasterizer a fetch from a depth format is a call), and the larger program ran slower there.
    // Their counts are ones the compiler cannot see through (the scene's sample count is at least
    // 1); the loops are tested at the end.
    const int search_taps = int(min(16u, QX_SCENE.sample_count + 16u));
    int i = 0;
    do {
      vec2 at = tc.xy + dir * sqrt((float(i) + 0.5) / 16.0) * search;
      dir = vec2(dir.x * turn.x - dir.y * turn.y, dir.x * turn.y + dir.y * turn.x);
      float stored = shadow_fetch(slot, ivec2(clamp(floor(at), tile.xy, tile.zw)));
      if (stored > tc.z + eps) {
        blockers += 1.0;
        blocker_sum += stored;
      }
      i++;
    } while (i < search_taps);
    if (blockers > 0.0) {
      float height = (blocker_sum / blockers - tc.z) * term.y;
      float radius = max(light_size * height * texels_per_unit, centre * step_texels);
      float lit = 0.0;
      dir = first;
      const int filter_taps = 2 * search_taps;
      i = 0;
      do {
        vec2 at = tc.xy + dir * sqrt((float(i) + 0.5) / 32.0) * radius;
        dir = vec2(dir.x * turn.x - dir.y * turn.y, dir.x * turn.y + dir.y * turn.x);
        float stored = shadow_fetch(slot, ivec2(clamp(floor(at), tile.xy, tile.zw)));
        lit += tc.z >= stored - eps ? 1.0 : 0.0;
        i++;
      } while (i < filter_taps);
      visibility = lit / 32.0;
    }
  } else {
    float lit = 0.0;
    // The tap's column and row are counted (a division by the run-time tap count is made lane by
    // lane on a software rasterizer, two per tap).
    int i = 0, column = 0, row = 0;
    do {  // tested at the end, as the light walk is
      vec2 at = tc.xy + (vec2(float(column), float(row)) - centre) * step_texels;
      ivec2 texel = ivec2(clamp(floor(at), tile.xy, tile.zw));
      float stored = shadow_fetch(slot, texel);
      lit += tc.z >= stored - eps ? 1.0 : 0.0;
      column++;
      if (column == taps) {
        column = 0;
        row++;
      }
      i++;
    } while (i < taps * taps);
    visibility = lit / float(taps * taps);
  }
  vec4 fade = shadow_vec4(96u);
  vec3 to_camera = p - fade.xyz;
  visibility = mix(visibility, 1.0, clamp(dot(to_camera, to_camera) * fade.w + shadow_float(95u), 0.0, 1.0));
  vec3 color = vec3(shadow_float(88u), shadow_float(89u), shadow_float(90u));
  return mix(vec3(1.0), color, (1.0 - visibility) * shadow_float(91u));
}

float light_window(float d, float radius) {
  float q = d / radius;
  float w = clamp(1.0 - q * q * q * q, 0.0, 1.0);
  return w * w;
}

// The cosine-weighted solid angle of a polygon clipped to the upper hemisphere of +z, corners
// already in a frame whose z is the shading normal (LTC space for the specular lobe).
float clipped_cosine_integral(vec3 p[4]) {
  // Clip to z >= 0 (at most five corners), then the edge sum.
  vec3 q[5];
  int m = 0;
  for (int i = 0; i < 4; i++) {
    vec3 a = p[i], b = p[(i + 1) & 3];
    if (a.z >= 0.0) q[m++] = a;
    if ((a.z >= 0.0) != (b.z >= 0.0)) q[m++] = mix(a, b, a.z / (a.z - b.z));
  }
  if (m < 3) return 0.0;
  float sum = 0.0;
  for (int i = 0; i < m; i++) {
    vec3 a = normalize(q[i]), b = normalize(q[(i + 1) % m]);
    float x = clamp(dot(a, b), -1.0, 1.0);
    vec3 k = cross(a, b);
    float kl = length(k);
    if (kl > 1e-7) sum += acos(x) * k.z / kl;
  }
  return abs(sum) * 0.5;
}

// The specular of a rect light through the GGX fit of the linearly transformed cosines: the
// corners moved into the frame (t, b, n) of the view direction, through the inverse matrix of
// the fit at (roughness, sqrt(1 - n.v)), integrated as a clamped cosine, scaled by the fit's
// norm and Fresnel terms.
vec3 rect_specular(vec3 n, vec3 v, vec3 x, vec3 corners[4], float r, float ndv, vec3 f0, uint mat_idx, uint amp_idx) {
  vec2 uv = vec2(r, sqrt(1.0 - ndv)) * (63.0 / 64.0) + 0.5 / 64.0;
  // The two tables through one sampling site, as the material texels are.
  vec4 tables[2];
  uvec2 slots = uvec2(mat_idx, amp_idx);
  uint count = min(2u, QX_SCENE.sample_count + 2u), i = 0u;
  do {
    tables[i] = qx_sample_2d_lod(slots[i], QX_SAMPLER_LINEAR_CLAMP, uv, 0.0);
    i++;
  } while (i < count);
  vec4 t1 = tables[0], t2 = tables[1];
  mat3 minv = mat3(vec3(t1.x, 0.0, t1.y), vec3(0.0, 1.0, 0.0), vec3(t1.z, 0.0, t1.w));
  vec3 t = v - n * dot(v, n);
  t = dot(t, t) > 1e-10 ? normalize(t) : (abs(n.x) < 0.9 ? normalize(cross(n, vec3(1, 0, 0))) : normalize(cross(n, vec3(0, 1, 0))));
  vec3 b = cross(n, t);
  mat3 frame = transpose(mat3(t, b, n));
  vec3 p[4];
  for (int i = 0; i < 4; i++) p[i] = minv * (frame * (corners[i] - x));
  float spec = clipped_cosine_integral(p);
  return spec * (f0 * t2.x + (1.0 - f0) * t2.y);
}

// One rect light (its second row holds the axes, half sizes and barn doors), before its colour.
vec3 rect_light(QxClusterLight light, vec3 n, vec3 v, float ndv, float r, vec3 diffuse, vec3 f0, bool ltc, uint mat_idx, uint amp_idx) {
  float radius = abs(light.position_radius.w);
  QxClusterLight extra = cluster_light_row(uint(-light.direction_w.w) - 1u);
  vec3 center = light.position_radius.xyz, dir = light.direction_w.xyz;
  vec3 right = extra.position_radius.xyz * extra.position_radius.w, up = extra.color_intensity.xyz * extra.color_intensity.w;
  vec3 rel = v_world_pos - center;
  float front = dot(rel, dir);
  if (front <= 0.0) return vec3(0.0);
  float barn_cos = extra.direction_w.x;
  if (barn_cos > 0.0 && extra.direction_w.y > 0.0 && front < barn_cos * length(rel)) return vec3(0.0);
  vec3 nearest = center + right * clamp(dot(rel, right) / dot(right, right), -1.0, 1.0) + up * clamp(dot(rel, up) / dot(up, up), -1.0, 1.0);
  float win = light_window(length(nearest - v_world_pos), radius);
  if (win <= 0.0) return vec3(0.0);
  vec3 corners[4] = vec3[4](center - right - up, center + right - up, center + right + up, center - right + up);
  // The diffuse term: the clamped cosine integral in a frame whose z is the normal.
  vec3 t = abs(n.x) < 0.9 ? normalize(cross(n, vec3(1, 0, 0))) : normalize(cross(n, vec3(0, 1, 0)));
  mat3 frame = transpose(mat3(t, cross(n, t), n));
  vec3 p[4];
  for (int k = 0; k < 4; k++) p[k] = frame * (corners[k] - v_world_pos);
  vec3 lit = diffuse * clipped_cosine_integral(p);
  if (ltc) lit += rect_specular(n, v, v_world_pos, corners, r, ndv, f0, mat_idx, amp_idx);
  return lit * win;
}

// The local lights of the pixel's cluster.
vec3 cluster_lights(vec3 n, vec3 v, float ndv, float r, float a2, vec3 diffuse, vec3 f0) {
  uint words = clusters_word(7u) & 0xFFFFu;  // bit 31: some light is a rect
  if (words == 0u) return vec3(0.0);
  uint tiles_x = clusters_word(0u), tiles_y = clusters_word(1u), slices = clusters_word(2u);
  float w = float(clusters_word(5u)), h = float(clusters_word(6u));
#ifdef QX_MULTIVIEW
  uint base = clusters_word(9u) * gl_ViewIndex;
#else
  uint base = 0u;
#endif
#ifdef QX_LIGHTS_EVERY
  // Every light word with every bit (the benchmarks' peer of the cluster walk, for a max_lights
  // that is a multiple of 32): no tile, slice or occupancy lookup; rows without a radius are
  // skipped as in the walk.
  uint first = 0u, last = words;
#else
  float scale = uintBitsToFloat(qx_cluster_bitmask.words[base]), bias = uintBitsToFloat(qx_cluster_bitmask.words[base + 1u]);
  float depth = -(QX_SCENE.view * vec4(v_world_pos, 1.0)).z;
  if (!(depth > 0.0)) return vec3(0.0);
  uint tx = min(uint(max(gl_FragCoord.x / w, 0.0) * float(tiles_x)), tiles_x - 1u);
  uint ty = min(uint(max(1.0 - gl_FragCoord.y / h, 0.0) * float(tiles_y)), tiles_y - 1u);
  int slice = int(floor(log2(depth) * scale + bias));
  if (slice >= int(slices)) return vec3(0.0);  // past the clustered distance
  uint cluster = tx + ty * tiles_x + uint(max(slice, 0)) * tiles_x * tiles_y;
  uint occ_words = (words + 31u) / 32u;
  uint rec = base + 2u + cluster * (words + occ_words + 1u);
  uint range = qx_cluster_bitmask.words[rec];
  uint first = range & 0xFFFFu, last = min(range >> 16, words);
#endif
  uint mat_idx = clusters_word(10u), amp_idx = clusters_word(11u);
  bool ltc = mat_idx < uint(QX_BINDLESS_SLOTS) && amp_idx < uint(QX_BINDLESS_SLOTS);
  vec3 sum = vec3(0.0);
  // Both loops test at their ends: a software rasterizer runs the body of a loop tested at the
  // top once more with every fragment idle, and the light's body is most of the program.
  if (first < last) {
    uint j = first;
    do {
#ifdef QX_LIGHTS_EVERY
      uint bits = 0xFFFFFFFFu;
#else
      // The clustering writes every light word of every cluster (0 where no light reaches), so
      // the word is read without its occupancy bit first: one load lane by lane fewer.
      uint bits = qx_cluster_bitmask.words[rec + 1u + occ_words + j];
#endif
      do {
        if (bits == 0u) break;
        uint i = uint(findLSB(bits));
        bits &= bits - 1u;
        QxClusterLight light = cluster_light_row(j * 32u + i);
        float radius = abs(light.position_radius.w);
        if (radius == 0.0) continue;
        vec3 color = light.color_intensity.rgb * light.color_intensity.a;
        vec3 to_light = light.position_radius.xyz - v_world_pos;
        float lw = light.direction_w.w;
        if (lw < 0.0) {
          // Out of the program while the frame has no rect light: its walk is most of the loop.
          if (surface_has(SURFACE_RECT_LIGHTS)) sum += rect_light(light, n, v, ndv, r, diffuse, f0, ltc, mat_idx, amp_idx) * color;
          continue;
        }
        float d2 = dot(to_light, to_light), d = sqrt(d2);
        vec3 l = to_light / max(d, 1e-6);
        float ndl = dot(n, l);
        if (ndl <= 0.0) continue;
        float att = light_window(d, radius) / max(d2, 1e-4);
        if (lw > 0.0) {
          float s = clamp(dot(-l, light.direction_w.xyz) - (lw - 1.0), 0.0, 1.0);
          att *= s * s;
        }
        if (att <= 0.0) continue;
        sum += brdf(n, v, l, ndl, ndv, a2, diffuse, f0) * color * att * ndl;
      } while (bits != 0u);
      j++;
    } while (j < last);
  }
  return sum;
}

// The four material texels (albedo, normal map, orm map, emission map), sampled by one loop: a
// driver that filters in the program (lavapipe) turns every sampling site into a branch over all
// bindless slots, so one site for the four keeps the program small and a good deal faster there.
// The count is one the compiler cannot see through, so that the loop is not unrolled into four
// sites again (the scene's sample count is at least 1).
vec4 g_texels[4];
void sample_material_textures() {
  // The counts are tested at the ends of the loops: a software rasterizer runs the body of a loop
  // tested at the top once more, with every fragment idle.
  uint count = min(4u, QX_SCENE.sample_count + 4u), i = 0u;
  if (!qx_filter_in_program) {
    do {
      g_texels[i] = mat_texture(v_textures[i], v_uv);
      i++;
    } while (i < count);
    return;
  }
  // Filtered in the program. A texture of one texel (the neutral defaults) has a single level, at
  // which every material sampler reads that texel with weight 1: its texel is the one the vertex
  // stage fetched (texel (0, 0) of level 0, passed flat with the level-0 sizes and last levels,
  // which are the same for the whole draw). The other textures of one size, mip chain and sampler
  // (a material's maps are mostly painted at one size) have the same taps at a place, so the taps
  // are found once for each such group and only the fetches are made per texture. The words are
  // flat, so every decision below is the same for every fragment of a primitive.
  uint left = 0u;
  for (uint k = 0u; k < 4u; k++) {
    if (v_texture_extents[k] == 0x10001u) g_texels[k] = uintBitsToFloat(v_texture_texels[k]);
    else left |= 1u << k;
  }
  left &= (1u << count) - 1u;
  // The loops run at least once (tested at their ends): with no texture left, once for nothing.
  do {
    // The group's lead: the first texture left; its members: the textures left with its size,
    // chain and sampler.
    uint lead = left != 0u ? uint(findLSB(left)) : 0u;
    uint mode = qx_word_sampler(v_textures[lead]), extent = v_texture_extents[lead], last = v_texture_tops[lead];
    uint members = 0u;
    for (uint k = 0u; k < 4u; k++)
      if ((left >> k & 1u) != 0u && qx_word_sampler(v_textures[k]) == mode && v_texture_extents[k] == extent && v_texture_tops[k] == last)
        members |= 1u << k;
    left &= ~members;
    ivec2 size = ivec2(extent & 0xFFFFu, extent >> 16);
    QxFilterTaps taps = qx_filter_taps(mode, v_uv, qx_lod_2d_sized(size, g_uv_dx, g_uv_dy), size, int(last));
    do {
      uint j = members != 0u ? uint(findLSB(members)) : lead;
      vec4 texel = qx_filter_sum(qx_word_slot(v_textures[j]), taps);
      if (members != 0u) g_texels[j] = texel;
      members &= members - 1u;
    } while (members != 0u);
  } while (left != 0u);
}

void main() {
  g_uv_dx = dFdx(v_uv), g_uv_dy = dFdy(v_uv);
  sample_material_textures();
  vec4 base = uintBitsToFloat(v_mat_color) * g_texels[0];
  DecalSurface decals = DecalSurface(vec3(0.0), 1.0, vec3(0.0), 1.0, vec3(0.0), 1.0, vec3(0.0));
  if (surface_has(SURFACE_DECALS)) decals = decals_surface(v_world_pos, dFdx(v_world_pos), dFdy(v_world_pos), v_decal_layers);
  base.rgb = base.rgb * decals.albedo_keep + decals.albedo;
  vec4 orm = g_texels[2];
  vec4 factors = uintBitsToFloat(v_mat_factors);
  float r = max(1.0 - factors.y * (1.0 - orm.g), 0.045);
  float metallic = factors.x * orm.b;
  float occlusion = mix(1.0, orm.r, factors.z);
  occlusion = occlusion * decals.orm_keep + decals.orm.r;
  r = max(r * decals.orm_keep + decals.orm.g, 0.045);
  metallic = metallic * decals.orm_keep + decals.orm.b;
  float a = r * r, a2 = a * a;
  // Screen-space ambient occlusion (1 without the feature) on the ambient and, by its direct
  // strength, the direct light.
  float screen_ao = surface_has(SURFACE_AO) ? screen_ao_visibility() : 1.0;
  float direct_ao = screen_ao_direct(screen_ao);
  occlusion *= screen_ao_ambient(screen_ao);
  // The shading normal through the tangent frame.
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  vec3 t = v_tangent.xyz - n * dot(n, v_tangent.xyz);
  vec2 nxy = clamp((g_texels[1].rg * 255.0 - 128.0) / 127.0, -1.0, 1.0);
  if (dot(t, t) > 1e-12 && (nxy.x != 0.0 || nxy.y != 0.0)) {
    t = normalize(t);
    vec3 b = cross(n, t) * v_tangent.w;
    n = normalize(t * nxy.x + b * nxy.y + n * sqrt(max(0.0, 1.0 - dot(nxy, nxy))));
  }
  if (decals.normal_keep < 1.0) n = normalize(n * decals.normal_keep + decals.normal);
  vec3 v = normalize(QX_SCENE.camera_pos - v_world_pos);
  float ndv = max(dot(n, v), 1e-4);
  vec3 diffuse = base.rgb * (1.0 - metallic);
  vec3 f0 = mix(vec3(0.04), base.rgb, metallic);
  vec3 lit = vec3(0.0);
  // The directional lights: a loop tested at the end (the body, with the sun's shadow, is large).
  uint count = min(QX_SCENE.lights.directional_count, 4u);
  if (count > 0u) {
    uint i = 0u;
    do {
      DirectionalLight light = QX_SCENE.lights.directional[i];
      vec3 l = -light.direction;
      float ndl = dot(n, l);
      if (ndl > 0.0) {
        vec3 shade = brdf(n, v, l, ndl, ndv, a2, diffuse, f0) * light.color * light.intensity * ndl;
        vec4 shadow_light = shadow_vec4(104u);
        if (surface_has(SURFACE_SHADOW) && dot(light.direction, shadow_light.xyz) > 0.9999) shade *= shadow_factor(v_world_pos, normalize(v_normal));
        if (surface_has(SURFACE_CLOUD_SHADOW)) shade *= cloud_shadow(v_world_pos, light.direction);
        lit += shade * direct_ao;
      }
      i++;
    } while (i < count);
  }
  if (surface_has(SURFACE_CLUSTERS)) lit += cluster_lights(n, v, ndv, r, a2, diffuse, f0);
  lit += diffuse * QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity * occlusion;
  if (surface_has(SURFACE_ENVIRONMENT)) lit += env_ambient_light(n, v, ndv, r, diffuse, f0, occlusion);
  // Reflection probes take the environment's place inside their boxes (same split-sum weights).
  ProbeAmbient probe = ProbeAmbient(vec3(0.0), 0.0, vec3(0.0), 0.0);
  if (surface_has(SURFACE_PROBES)) probe = probes_ambient(v_world_pos, n, reflect(-v, n), r);
  if (surface_has(SURFACE_PROBES) && (probe.specular_weight > 0.0 || probe.diffuse_weight > 0.0)) {
    vec3 e = screen_reflection_weight(ndv, r, f0);
    vec3 env_spec = env_ambient_specular(reflect(-v, n), r), env_diffuse = env_ambient_diffuse(n);
    lit += ((probe.specular - env_spec * probe.specular_weight) * e + (probe.diffuse - env_diffuse * probe.diffuse_weight) * diffuse * (1.0 - e)) * occlusion;
  }
  // Screen-space reflections replace the environment's (or the probes') specular where they found a hit.
  vec4 reflection = surface_has(SURFACE_REFLECTIONS) ? screen_reflection(r) : vec4(0.0);
  if (surface_has(SURFACE_REFLECTIONS) && reflection.a > 0.0) {
    vec3 env_spec = probes_blend_specular(probe, env_ambient_present() ? env_ambient_specular(reflect(-v, n), r) : vec3(0.0));
    lit += (reflection.rgb - env_spec) * screen_reflection_weight(ndv, r, f0) * reflection.a * occlusion;
  }
  vec3 emission = (uintBitsToFloat(v_mat_emission) * factors.w * g_texels[3].rgb + decals.emission) * QX_SCENE.pre_exposure;
  vec3 seen = lit + emission;
  if (surface_has(SURFACE_AERIAL)) seen = aerial_apply_scene(seen, v_world_pos);
  if (surface_has(SURFACE_FOG)) seen = fog_apply_scene(seen, v_world_pos);
  out_color = vec4(seen, base.a);
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
  // Both places unjittered (the previous view-projection is too): the frame's sub-pixel jitter is
  // no motion. Clip space has y up, UV (like the fragment's place) y down.
  vec4 cur_clip = QX_SCENE.view_proj_unjittered * vec4(v_world_pos, 1.0);
  vec2 cur_ndc = cur_clip.xy / cur_clip.w;
  vec2 cur = cur_clip.w != 0.0 ? vec2(0.5 + 0.5 * cur_ndc.x, 0.5 - 0.5 * cur_ndc.y)
                               : gl_FragCoord.xy / vec2(QX_SCENE.render_width, QX_SCENE.render_height);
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
