// What the lit passes read of the reflection probes (the _QxProbes block of renderer/qx_scene.glsl,
// the nine SH coefficients per probe slot in _QxProbeSh, the prefiltered octahedral tiles of the
// atlas in the bindless array; include qx_bindings.glsl and renderer/qx_scene.glsl first).
//   A probe reaches a point p inside its box (|p - position| <= half size on every axis) with the
//   weight w = clamp(e / blend_distance, 0, 1) x (1 - fade), e the distance to the box's nearest
//   face (w = 1 - fade without a blend band); probes are walked smallest box first and each takes
//   its weight of what the smaller ones left: probe k adds w_k x prod_{j<k} (1 - w_j) and the
//   environment keeps the rest. Probes not yet captured are skipped.
//   Specular: along the reflected direction r; with box projection the lookup direction is
//   x - capture point, x = p + r t the point where r leaves the projection box; read from the
//   probe's tile at level roughness x (1.7 - 0.7 roughness) x (mips - 1) (the prefilter's own
//   levels), at the octahedral place o of the direction (o = d.xy / (|d.x| + |d.y| + |d.z|),
//   folded to (1 - |o.yx|) sign(o) where d.z < 0), tile uv = (0.5 o + 0.5) x (1 - 2 border / tile)
//   + border / tile, atlas uv = ((slot mod tiles per row, slot / tiles per row) + tile uv) x
//   tile / atlas side.
//   Diffuse (the probe's ambient mode): ENVIRONMENT the irradiance of its SH at the normal over pi,
//   E(n) = sum_k A_l c_k Y_k(n) with A = pi, 2 pi / 3, pi / 4 for bands 0, 1, 2 (the basis of
//   probe_sh_project.comp); COLOR its ambient colour; DISABLED none (black, still taking its weight).
//   Both scale by intensity x pre-exposure / the capture's exposure (COLOR by the pre-exposure).
#ifndef QX_PROBE_LOOKUP_GLSL
#define QX_PROBE_LOOKUP_GLSL

QX_BUFFER_RO(13) readonly buffer _QxProbeSh { vec4 coeffs[]; } qx_probe_sh;

uint probes_word(uint i) { return qx_probes.words[i >> 2][i & 3u]; }
float probes_float(uint i) { return uintBitsToFloat(probes_word(i)); }
vec3 probes_vec3(uint i) { return vec3(probes_float(i), probes_float(i + 1u), probes_float(i + 2u)); }

// The probes' share of a point's image-based light: specular and diffuse radiance (pre-exposed,
// already weighted) and the weight they took of each (the environment keeps 1 - weight).
struct ProbeAmbient {
  vec3 specular;
  float specular_weight;
  vec3 diffuse;
  float diffuse_weight;
};

vec2 probes_oct(vec3 d) {
  vec2 o = d.xy / max(abs(d.x) + abs(d.y) + abs(d.z), 1e-20);
  if (d.z < 0.0) o = (1.0 - abs(o.yx)) * vec2(o.x >= 0.0 ? 1.0 : -1.0, o.y >= 0.0 ? 1.0 : -1.0);
  return o;
}

vec3 probes_sh_irradiance(uint slot, vec3 n) {
  uint b = slot * 9u;
  vec3 e = qx_probe_sh.coeffs[b].rgb * (3.14159265 * 0.282095);
  e += (2.0943951 * 0.488603) * (qx_probe_sh.coeffs[b + 1u].rgb * n.y + qx_probe_sh.coeffs[b + 2u].rgb * n.z + qx_probe_sh.coeffs[b + 3u].rgb * n.x);
  e += 0.78539816 * (qx_probe_sh.coeffs[b + 4u].rgb * (1.092548 * n.x * n.y) + qx_probe_sh.coeffs[b + 5u].rgb * (1.092548 * n.y * n.z) +
                     qx_probe_sh.coeffs[b + 6u].rgb * (0.315392 * (3.0 * n.z * n.z - 1.0)) +
                     qx_probe_sh.coeffs[b + 7u].rgb * (1.092548 * n.x * n.z) +
                     qx_probe_sh.coeffs[b + 8u].rgb * (0.546274 * (n.x * n.x - n.y * n.y)));
  return max(e, vec3(0.0));
}

ProbeAmbient probes_ambient(vec3 p, vec3 n, vec3 r, float roughness) {
  ProbeAmbient out_light = ProbeAmbient(vec3(0.0), 0.0, vec3(0.0), 0.0);
  uint count = min(probes_word(0u), 64u);
  uint atlas = probes_word(1u);
  if (count == 0u || atlas >= uint(QX_BINDLESS_SLOTS)) return out_light;
  uint per_row = max(probes_word(2u), 1u);
  float max_mip = float(probes_word(3u));
  vec2 tile_uv = vec2(probes_float(4u), probes_float(5u));
  float border = probes_float(6u), inner = probes_float(7u);
  float rough = clamp(roughness, 0.0, 1.0);
  float lod = rough * (1.7 - 0.7 * rough) * max_mip;
  float left_s = 1.0, left_d = 1.0;
  for (uint k = 0u; k < count && left_s > 1e-3; k++) {
    uint e = 8u + 24u * k;
    uint flags = probes_word(e + 15u);
    if ((flags & 1u) == 0u) continue;
    vec3 local = p - probes_vec3(e);
    vec3 room = probes_vec3(e + 4u) - abs(local);
    float edge = min(room.x, min(room.y, room.z));
    if (edge < 0.0) continue;
    float blend = probes_float(e + 3u);
    float w = (blend > 0.0 ? clamp(edge / blend, 0.0, 1.0) : 1.0) * probes_float(e + 23u);
    if (w <= 0.0) continue;
    vec3 capture = probes_vec3(e + 16u);
    vec3 dir = r;
    if ((flags & 2u) != 0u) {
      vec3 centre = probes_vec3(e + 8u), half_box = probes_vec3(e + 12u);
      vec3 rel = p - centre;
      vec3 inv = 1.0 / mix(r, vec3(1e-8), lessThan(abs(r), vec3(1e-8)));
      vec3 far_t = max((half_box - rel) * inv, (-half_box - rel) * inv);
      float t = max(min(far_t.x, min(far_t.y, far_t.z)), 0.0);
      dir = p + r * t - capture;
      if (dot(dir, dir) < 1e-12) dir = r;
    }
    uint slot = probes_word(e + 19u);
    float scale = probes_float(e + 7u) * QX_SCENE.pre_exposure / max(probes_float(e + 11u), 1e-30);
    vec2 uv = (probes_oct(normalize(dir)) * 0.5 + 0.5) * inner + border;
    vec2 at = (vec2(float(slot % per_row), float(slot / per_row)) + uv) * tile_uv;
    vec3 spec = qx_sample_2d_lod(atlas, QX_SAMPLER_LINEAR_CLAMP, at, lod).rgb * scale;
    out_light.specular += spec * (w * left_s);
    out_light.specular_weight += w * left_s;
    left_s *= 1.0 - w;
    vec3 diffuse = vec3(0.0);  // DISABLED
    if ((flags & 4u) != 0u) diffuse = probes_vec3(e + 20u) * QX_SCENE.pre_exposure;
    else if ((flags & 8u) == 0u) diffuse = probes_sh_irradiance(slot, n) * (scale / 3.14159265);
    out_light.diffuse += diffuse * (w * left_d);
    out_light.diffuse_weight += w * left_d;
    left_d *= 1.0 - w;
  }
  return out_light;
}

// The environment's specular with the probes in their place.
vec3 probes_blend_specular(ProbeAmbient a, vec3 environment) { return a.specular + environment * (1.0 - a.specular_weight); }
vec3 probes_blend_diffuse(ProbeAmbient a, vec3 environment) { return a.diffuse + environment * (1.0 - a.diffuse_weight); }

#endif
