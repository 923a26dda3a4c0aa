// Image-based ambient light in forward shading, from the _QxAmbientInput member of _QxLighting
// (include qx_bindings.glsl with the bindless arrays and renderer/qx_scene.glsl first). The sky
// feature's prefiltered cube holds the environment at level 0 and its GGX prefilter for roughness
// r(i) at level i of ENV_AMBIENT_LEVELS, r (1.7 - 0.7 r) = i / (levels - 1); the diffuse term reads
// the roughest level along the normal.
#ifndef ENV_AMBIENT_GLSL
#define ENV_AMBIENT_GLSL

#define ENV_AMBIENT_LEVELS 5

uint env_ambient_word(uint i) { return qx_lighting._QxAmbientInput.words[i >> 2][i & 3u]; }

// An environment is prefiltered (cubemap_idx is not 0xFFFFFFFF).
bool env_ambient_present() { return env_ambient_word(0u) != 0xFFFFFFFFu; }

// The prefiltered level of a perceptual roughness.
float env_ambient_level(float roughness) {
  float r = clamp(roughness, 0.0, 1.0);
  return r * (1.7 - 0.7 * r) * float(ENV_AMBIENT_LEVELS - 1);
}

// The atmosphere's sky in second-order spherical harmonics per unit sun illuminance (nine float4,
// the probes' basis order), used for the diffuse term while irradiance_sh is set.
#ifndef ENV_AMBIENT_SKY_SH_SLOT
#define ENV_AMBIENT_SKY_SH_SLOT 14
#endif
QX_BUFFER_RO(ENV_AMBIENT_SKY_SH_SLOT) readonly buffer _QxSkySh { vec4 coeffs[]; } qx_sky_sh;

bool env_ambient_sky_sh() { return env_ambient_word(3u) == 1u; }

// The includer may fix the cube's slot for the program: ENV_AMBIENT_CUBE_SLOT_PLUS1 its slot + 1
// (the block's cubemap_idx + 1, 0: read from the block at run time, where a driver that filters in
// the program takes a branch per cube slot), and ENV_AMBIENT_DIFFUSE_CUBE false while the sky's SH
// gives the diffuse term, so that its cube path is left out.
#ifndef ENV_AMBIENT_CUBE_SLOT_PLUS1
#define ENV_AMBIENT_CUBE_SLOT_PLUS1 0u
#endif
#ifndef ENV_AMBIENT_DIFFUSE_CUBE
#define ENV_AMBIENT_DIFFUSE_CUBE true
#endif
vec4 env_ambient_cube(vec3 dir, float lod) {
  if (ENV_AMBIENT_CUBE_SLOT_PLUS1 != 0u)
    return textureLod(qx_bindless_cube[min(ENV_AMBIENT_CUBE_SLOT_PLUS1 - 1u, uint(QX_BINDLESS_CUBE_SLOTS) - 1u)], dir, lod);
  return qx_sample_cube_lod(env_ambient_word(0u), dir, lod);
}

// The radiance a white Lambertian surface of normal n reflects under the SH sky (irradiance / pi:
// the bands weighted by pi, 2 pi / 3 and pi / 4), before the irradiance scale.
vec3 env_sky_sh_diffuse(vec3 n) {
  vec3 c[9];
  for (uint i = 0u; i < 9u; i++) c[i] = qx_sky_sh.coeffs[i].xyz;
  vec3 e = c[0] * (0.282095 * 3.14159265)
         + (c[1] * n.y + c[2] * n.z + c[3] * n.x) * (0.488603 * 2.09439510)
         + (c[4] * (1.092548 * n.x * n.y) + c[5] * (1.092548 * n.y * n.z) + c[6] * (0.315392 * (3.0 * n.z * n.z - 1.0))
            + c[7] * (1.092548 * n.x * n.z) + c[8] * (0.546274 * (n.x * n.x - n.y * n.y))) * 0.785398163;
  return max(e, vec3(0.0)) * (1.0 / 3.14159265);
}

// Diffuse ambient radiance for a surface normal: the sky's SH times the irradiance scale (the
// light's colour, intensity and exposure) while the atmosphere provides it, else the roughest
// level of the environment times its intensity and exposure; 0 with neither.
vec3 env_ambient_diffuse(vec3 n) {
  if (env_ambient_sky_sh()) {
    vec3 scale = vec3(uintBitsToFloat(env_ambient_word(4u)), uintBitsToFloat(env_ambient_word(5u)), uintBitsToFloat(env_ambient_word(6u)));
    return env_sky_sh_diffuse(n) * scale;
  }
  if (!ENV_AMBIENT_DIFFUSE_CUBE || !env_ambient_present()) return vec3(0.0);
  float k = uintBitsToFloat(env_ambient_word(1u));
  return env_ambient_cube(n, float(ENV_AMBIENT_LEVELS - 1)).rgb * k;
}

// Specular ambient radiance along the reflected direction for a perceptual roughness; 0 without
// an environment.
vec3 env_ambient_specular(vec3 r, float roughness) {
  if (!env_ambient_present()) return vec3(0.0);
  float k = uintBitsToFloat(env_ambient_word(2u));
  return env_ambient_cube(r, env_ambient_level(roughness)).rgb * k;
}

// The image-based ambient light of a surface (0 without an environment): diffuse along the normal
// and specular along the reflection, weighted by an analytic fit of the split-sum's directional
// albedo E = f0 A + B (so a white diffuse surface in a uniform environment of radiance L gives L).
vec3 env_ambient_light(vec3 n, vec3 v, float ndv, float roughness, vec3 diffuse, vec3 f0, float occlusion) {
  if (!env_ambient_present() && !env_ambient_sky_sh()) return vec3(0.0);
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 q = roughness * c0 + c1;
  float a004 = min(q.x * q.x, exp2(-9.28 * ndv)) * q.x + q.y;
  vec2 ab = vec2(-1.04, 1.04) * a004 + q.zw;
  vec3 e = clamp(f0 * ab.x + ab.y, 0.0, 1.0);
  vec3 spec = env_ambient_specular(reflect(-v, n), roughness) * e;
  return (env_ambient_diffuse(n) * diffuse * (1.0 - e) + spec) * occlusion;
}

#endif
