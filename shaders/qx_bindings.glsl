// The engine's binding convention, shared by every program and by the GPU layer's pipeline
// layouts:
//   set 0: the bindless slot array (binding 0) and the four material samplers (binding 1: linear
//          wrap, linear clamp, point wrap, point clamp);
//   set 1: the pipeline's push descriptors: uniform blocks b0-31 at 0-31, read-only buffers
//          t0-31 at 32-63, read-write buffers u0-31 at 64-95, compute storage images at 96-127,
//          textures with a table of their own at 128 + register, static samplers at 160 + register;
//   set 2: the tile inputs (colour at 0, coverage at 1);
//   one 128-byte push-constant range whose first words are the root constants.
// Programs reach the bindless array only through the functions below (by slot, kind and sampler)
// and never size it themselves.
#ifndef QX_BINDINGS_GLSL
#define QX_BINDINGS_GLSL

#define QX_BINDLESS_SLOTS 86

#define QX_UNIFORM(b) layout(std140, set = 1, binding = (b))
#define QX_BUFFER_RO(t) layout(std430, set = 1, binding = 32 + (t))
#define QX_BUFFER_RW(u) layout(std430, set = 1, binding = 64 + (u))
#define QX_STORAGE_IMAGE(u, fmt) layout(fmt, set = 1, binding = 96 + (u))
#define QX_TEXTURE(t) layout(set = 1, binding = 128 + (t))
#define QX_SAMPLER(s) layout(set = 1, binding = 160 + (s))
#define QX_TILE_COLOR layout(set = 2, binding = 0)
#define QX_TILE_COVERAGE layout(set = 2, binding = 1)

// Root constants: the first words of the push-constant range.
#define QX_ROOT_CONSTANTS(body) layout(push_constant) uniform QxRootConstants body qx_root

#define QX_SAMPLER_LINEAR_WRAP 0
#define QX_SAMPLER_LINEAR_CLAMP 1
#define QX_SAMPLER_POINT_WRAP 2
#define QX_SAMPLER_POINT_CLAMP 3

#ifndef QX_NO_BINDLESS
layout(set = 0, binding = 0) uniform texture2D qx_bindless_2d[QX_BINDLESS_SLOTS];
layout(set = 0, binding = 1) uniform sampler qx_material_samplers[4];

vec4 qx_sample_2d(uint slot, uint material_sampler, vec2 uv) {
  return texture(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv);
}

vec4 qx_sample_2d_lod(uint slot, uint material_sampler, vec2 uv, float lod) {
  return textureLod(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv, lod);
}

vec4 qx_fetch_2d(uint slot, ivec2 texel, int lod) { return texelFetch(sampler2D(qx_bindless_2d[slot], qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), texel, lod); }
#endif

#endif
