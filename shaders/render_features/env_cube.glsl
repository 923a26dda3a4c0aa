// Cube-map texel directions: face order +X, -X, +Y, -Y, +Z, -Z; (u, v) in [-1, 1] with u to the
// right and v downward on the face, as the sampler addresses faces.
#ifndef ENV_CUBE_GLSL
#define ENV_CUBE_GLSL

vec3 env_cube_dir(uint face, vec2 uv) {
  switch (face) {
    case 0u: return normalize(vec3(1.0, -uv.y, -uv.x));
    case 1u: return normalize(vec3(-1.0, -uv.y, uv.x));
    case 2u: return normalize(vec3(uv.x, 1.0, uv.y));
    case 3u: return normalize(vec3(uv.x, -1.0, -uv.y));
    case 4u: return normalize(vec3(uv.x, -uv.y, 1.0));
    default: return normalize(vec3(-uv.x, -uv.y, -1.0));
  }
}

// The direction through the centre of texel `t` of a face `size` texels wide.
vec3 env_texel_dir(uvec3 t, uint size, vec2 sub) { return env_cube_dir(t.z, (vec2(t.xy) + sub) / float(size) * 2.0 - 1.0); }

#endif
