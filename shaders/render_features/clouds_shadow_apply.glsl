// The clouds' shadow on the main light in forward shading, from the _QxCloudShadow member of
// _QxLighting (include qx_bindings.glsl with the bindless arrays and renderer/qx_scene.glsl first):
// the top-down shadow map holds the cloud band's transmittance toward the sun above each ground
// point of the 16 km square around its centre (world x, z); a light along the clouds' sun is
// dimmed by it, other lights and points outside the square are not.
#ifndef CLOUDS_SHADOW_APPLY_GLSL
#define CLOUDS_SHADOW_APPLY_GLSL

uint cloud_shadow_word(uint i) { return qx_lighting._QxCloudShadow.words[i >> 2][i & 3u]; }
float cloud_shadow_float(uint i) { return uintBitsToFloat(cloud_shadow_word(i)); }

// The fraction of a directional light (`light_dir` pointing from the light) that the clouds let
// through to the world point p.
float cloud_shadow(vec3 p, vec3 light_dir) {
  if (cloud_shadow_word(3u) != 1u) return 1.0;
  vec3 sun = vec3(cloud_shadow_float(0u), cloud_shadow_float(1u), cloud_shadow_float(2u));
  if (dot(-light_dir, sun) < 0.9999) return 1.0;
  vec2 uv = (p.xz - vec2(cloud_shadow_float(4u), cloud_shadow_float(5u))) * cloud_shadow_float(6u) * 0.5 + 0.5;
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
  return clamp(qx_sample_2d_lod(cloud_shadow_word(7u), QX_SAMPLER_LINEAR_CLAMP, uv, 0.0).r, 0.0, 1.0);
}

#endif
