// The engine's binding convention, shared by every program and by the GPU layer's pipeline
// layouts:
//   set 0: the bindless slot array (binding 0), the four material samplers (binding 1: linear
//          wrap, linear clamp, point wrap, point clamp) and the bindless cube array (binding 2,
//          numbered on its own, each cube with a linear-clamp sampler of its own);
//   set 1: the pipeline's push descriptors: uniform blocks b0-31 at 0-31, read-only buffers
//          t0-31 at 32-63, read-write buffers u0-31 at 64-95, compute storage images at 96-127,
//          textures with a table of their own at 128 + register, static samplers at 160 + register;
//   set 2: the tile inputs (colour at 0, coverage at 1);
//   one 128-byte push-constant range whose first words are the root constants.
// Programs reach the bindless array only through the functions below (by slot, kind and sampler)
// and never size it themselves.
#ifndef QX_BINDINGS_GLSL
#define QX_BINDINGS_GLSL

#define QX_BINDLESS_SLOTS 70
#define QX_BINDLESS_CUBE_SLOTS 16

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

// A material's 2D texture word: the bindless slot in bits 0-25, the texture's last mip level in bits
// 26-29 (from the texture's own record: a level-count query on a texture chosen by a run-time slot
// is not reliable on every driver; lavapipe answers one level for every texture while the slot
// array's first element has one) and the material sampler in bits 30-31.
uint qx_word_slot(uint word) { return word & 0x03FFFFFFu; }
uint qx_word_sampler(uint word) { return word >> 30; }
int qx_word_top_level(uint word) { return int(word >> 26 & 15u); }

#ifndef QX_NO_BINDLESS
layout(set = 0, binding = 0) uniform texture2D qx_bindless_2d[QX_BINDLESS_SLOTS];
layout(set = 0, binding = 1) uniform sampler qx_material_samplers[4];
layout(set = 0, binding = 2) uniform samplerCube qx_bindless_cube[QX_BINDLESS_CUBE_SLOTS];

// Set by the GPU layer when the driver filters a texture chosen by a run-time slot with the
// sampler of the same unit number instead of the one named (lavapipe does): the functions below
// then filter in the program from fetched texels, as the material sampler would (wrap or clamp to
// edge, nearest or linear texels, nearest or linear mips from level 0 up).
#define QX_SPEC_FILTER_IN_PROGRAM 1000
layout(constant_id = QX_SPEC_FILTER_IN_PROGRAM) const bool qx_filter_in_program = false;

vec4 qx_fetch_2d(uint slot, ivec2 texel, int lod) { return texelFetch(sampler2D(qx_bindless_2d[slot], qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), texel, lod); }

ivec2 qx_texel_address(ivec2 t, ivec2 size, bool wrap) {
  return wrap ? ivec2(mod(vec2(t), vec2(size))) : clamp(t, ivec2(0), size - 1);
}

// The material sampler's taps at level of detail `lod` (before clamping to the mip chain) for a
// texture whose level 0 is `size0` texels and whose last level is `top`: what the filter finds
// before fetching, the same for every texture of that size read with that sampler at that place.
// Each of the (at most) two levels' texel place, fractions and the addresses of its two columns
// and rows are found once; a tap picks its level's and its corner's (tap k is corner k mod taps, a
// power of two, of the first level, then of the second). A texture of one texel (the neutral
// defaults) takes one tap, every tap being that texel.
struct QxFilterTaps {
  int count, taps;
  bool bilinear;
  float f;
  int level_a, level_b;
  vec2 w_a, w_b;
  ivec2 first_a, second_a, first_b, second_b;
};
QxFilterTaps qx_filter_taps(uint material_sampler, vec2 uv, float lod, ivec2 size0, int top) {
  QxFilterTaps q;
  bool linear = material_sampler < 2u, wrap = (material_sampler & 1u) == 0u;
  float d = clamp(lod, 0.0, float(top));
  int lo = linear ? int(floor(d)) : int(ceil(d + 0.5)) - 1;
  q.f = linear ? d - float(lo) : 0.0;
  q.bilinear = linear && (top > 0 || size0 != ivec2(1));
  q.taps = q.bilinear ? 4 : 1;
  q.count = q.f > 0.0 ? 2 * q.taps : q.taps;
  q.level_a = lo, q.level_b = min(lo + 1, top);
  ivec2 size_a = max(size0 >> q.level_a, ivec2(1)), size_b = max(size0 >> q.level_b, ivec2(1));
  vec2 p_a = uv * vec2(size_a) - (q.bilinear ? 0.5 : 0.0), p_b = uv * vec2(size_b) - (q.bilinear ? 0.5 : 0.0);
  q.w_a = p_a - floor(p_a), q.w_b = p_b - floor(p_b);
  ivec2 at_a = ivec2(floor(p_a)), at_b = ivec2(floor(p_b));
  q.first_a = qx_texel_address(at_a, size_a, wrap), q.second_a = qx_texel_address(at_a + ivec2(1), size_a, wrap);
  q.first_b = qx_texel_address(at_b, size_b, wrap), q.second_b = qx_texel_address(at_b + ivec2(1), size_b, wrap);
  return q;
}

// The weighted sum of a texture's taps. One fetch in a loop over the taps keeps the program small
// where each fetch by a run-time slot becomes a branch over every slot; the loop tests its count
// at the end (a software rasterizer runs a loop's body once more for the test at the top).
vec4 qx_filter_sum(uint slot, QxFilterTaps q) {
  vec4 sum = vec4(0.0);
  int k = 0;
  do {
    bool b = k >= q.taps;
    int corner = k & (q.taps - 1);
    bool right = (corner & 1) != 0, down = (corner >> 1) != 0;
    ivec2 first = b ? q.first_b : q.first_a, second = b ? q.second_b : q.second_a;
    vec2 w = b ? q.w_b : q.w_a;
    float weight = b ? q.f : 1.0 - q.f;
    if (q.bilinear) weight *= (right ? w.x : 1.0 - w.x) * (down ? w.y : 1.0 - w.y);
    sum += weight * qx_fetch_2d(slot, ivec2(right ? second.x : first.x, down ? second.y : first.y), b ? q.level_b : q.level_a);
    k++;
  } while (k < q.count);
  return sum;
}

// The last level of a texture's mip chain.
int qx_top_level_2d(uint slot) { return textureQueryLevels(sampler2D(qx_bindless_2d[slot], qx_material_samplers[QX_SAMPLER_POINT_CLAMP])) - 1; }

// The material sampler's result at level of detail `lod` for a texture whose level 0 is `size0`
// texels, filtered in the program from fetched texels.
vec4 qx_filter_2d_sized(uint slot, uint material_sampler, vec2 uv, float lod, ivec2 size0) {
  return qx_filter_sum(slot, qx_filter_taps(material_sampler, uv, lod, size0, qx_top_level_2d(slot)));
}

// Level sizes come from level 0's (a size query at a level that differs between invocations is
// not reliable there).
ivec2 qx_size_2d(uint slot) { return textureSize(sampler2D(qx_bindless_2d[slot], qx_material_samplers[QX_SAMPLER_POINT_CLAMP]), 0); }

vec4 qx_filter_2d(uint slot, uint material_sampler, vec2 uv, float lod) { return qx_filter_2d_sized(slot, material_sampler, uv, lod, qx_size_2d(slot)); }

// The level of detail of a texture footprint with these coordinate derivatives.
float qx_lod_2d_sized(ivec2 size0, vec2 ddx, vec2 ddy) {
  vec2 size = vec2(size0);
  return log2(max(length(ddx * size), length(ddy * size)));
}
float qx_lod_2d(uint slot, vec2 ddx, vec2 ddy) { return qx_lod_2d_sized(qx_size_2d(slot), ddx, ddy); }

vec4 qx_sample_2d_lod(uint slot, uint material_sampler, vec2 uv, float lod) {
  if (qx_filter_in_program) return qx_filter_2d(slot, material_sampler, uv, lod);
  return textureLod(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv, lod);
}

vec4 qx_sample_2d_grad(uint slot, uint material_sampler, vec2 uv, vec2 ddx, vec2 ddy) {
  if (qx_filter_in_program) {
    ivec2 size0 = qx_size_2d(slot);
    return qx_filter_2d_sized(slot, material_sampler, uv, qx_lod_2d_sized(size0, ddx, ddy), size0);
  }
  return textureGrad(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv, ddx, ddy);
}

// The last level of a material texture's chain as its word gives it, and never past the last
// level a texture of the slot's level-0 size can have (a slot showing the default texture while
// its own is not readable).
int qx_word_top_level_sized(uint word, ivec2 size0) { return min(qx_word_top_level(word), findMSB(max(size0.x, size0.y))); }

// A material texture by its word (qx_word_slot): filtered in the program, its mip chain is the one
// the word gives.
vec4 qx_sample_word_lod(uint word, vec2 uv, float lod) {
  uint slot = qx_word_slot(word), material_sampler = qx_word_sampler(word);
  if (qx_filter_in_program) {
    ivec2 size0 = qx_size_2d(slot);
    return qx_filter_sum(slot, qx_filter_taps(material_sampler, uv, lod, size0, qx_word_top_level_sized(word, size0)));
  }
  return textureLod(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv, lod);
}

vec4 qx_sample_word_grad(uint word, vec2 uv, vec2 ddx, vec2 ddy) {
  uint slot = qx_word_slot(word), material_sampler = qx_word_sampler(word);
  if (qx_filter_in_program) {
    ivec2 size0 = qx_size_2d(slot);
    return qx_filter_sum(slot, qx_filter_taps(material_sampler, uv, qx_lod_2d_sized(size0, ddx, ddy), size0, qx_word_top_level_sized(word, size0)));
  }
  return textureGrad(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), uv, ddx, ddy);
}

// A cube by its slot in the cube array, along a direction (any length). Cubes carry their own
// sampler (linear texels and mips, faces joined at their edges): no material sampler is named.
// Where the driver misreads an image-sampler chosen by a run-time slot (lavapipe reads texel
// (0, 0) of a face), a branch per slot makes the slot a constant.
#define QX_CUBE_CASE(i) \
  case i: return textureLod(qx_bindless_cube[i], dir, lod);
vec4 qx_sample_cube_lod(uint slot, vec3 dir, float lod) {
  if (qx_filter_in_program) {
    switch (slot) {
      QX_CUBE_CASE(0) QX_CUBE_CASE(1) QX_CUBE_CASE(2) QX_CUBE_CASE(3) QX_CUBE_CASE(4) QX_CUBE_CASE(5) QX_CUBE_CASE(6) QX_CUBE_CASE(7)
      QX_CUBE_CASE(8) QX_CUBE_CASE(9) QX_CUBE_CASE(10) QX_CUBE_CASE(11) QX_CUBE_CASE(12) QX_CUBE_CASE(13) QX_CUBE_CASE(14) QX_CUBE_CASE(15)
      default: return vec4(0.0);
    }
  }
  return textureLod(qx_bindless_cube[slot], dir, lod);
}
#undef QX_CUBE_CASE

// Implicit level of detail: fragment programs only (a macro, since derivatives exist only there).
#define qx_sample_2d(slot, material_sampler, uv)                                                    \
  (qx_filter_in_program ? qx_sample_2d_grad((slot), (material_sampler), (uv), dFdx(uv), dFdy(uv)) \
                        : texture(sampler2D(qx_bindless_2d[slot], qx_material_samplers[material_sampler]), (uv)))
#define qx_sample_word(word, uv)                                                     \
  (qx_filter_in_program ? qx_sample_word_grad((word), (uv), dFdx(uv), dFdy(uv))     \
                        : texture(sampler2D(qx_bindless_2d[qx_word_slot(word)],      \
                                            qx_material_samplers[qx_word_sampler(word)]), (uv)))
#endif

#endif
