// Procedural PBR textures: the wood, felt, cloth, stone, metal and maple board sets painted on the
// processor (height field, albedo, normal and occlusion-roughness-metal maps), the CPU mip chains
// with a filter per kind of content, and the table's frame and surface finishes built on them.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"
#include "lib/image/image.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

// The leading number is the index of the painted set that tt_finish_material_apply binds, so it
// must stay below the number of sets built. Sixteen rows match the row & 15 mask there. Row 8, the
// emerald felt, takes the baize picture instead of its set.
const TtFinishPreset kTtFinishPresets[16] = {
    {0, {0.30f, 0.17f, 0.10f, 1}, 0.44f, 0, 0.75f},  // walnut
    {0, {0.66f, 0.48f, 0.28f, 1}, 0.38f, 0, 0.75f},  // oak
    {0, {0.44f, 0.14f, 0.10f, 1}, 0.56f, 0, 0.72f},  // mahogany
    {0, {0.13f, 0.12f, 0.14f, 1}, 0.62f, 0, 0.72f},  // ebony
    {0, {0.84f, 0.70f, 0.48f, 1}, 0.46f, 0, 0.74f},  // maple
    {0, {0.60f, 0.25f, 0.15f, 1}, 0.50f, 0, 0.74f},  // cherry
    {3, {0.56f, 0.55f, 0.52f, 1}, 0.32f, 0, 0.78f},  // stone
    {4, {0.58f, 0.61f, 0.66f, 1}, 0.78f, 0.86f, 0.68f},  // metal
    {1, {0.10f, 0.35f, 0.24f, 1}, 0.10f, 0, 0.68f},  // emerald felt
    {1, {0.48f, 0.11f, 0.14f, 1}, 0.10f, 0, 0.68f},  // crimson felt
    {1, {0.11f, 0.20f, 0.42f, 1}, 0.10f, 0, 0.68f},  // navy felt
    {1, {0.22f, 0.25f, 0.31f, 1}, 0.10f, 0, 0.68f},  // slate felt
    {1, {0.36f, 0.10f, 0.18f, 1}, 0.10f, 0, 0.68f},  // burgundy felt
    {2, {0.72f, 0.66f, 0.54f, 1}, 0.14f, 0, 0.72f},  // woven cloth
    {3, {0.48f, 0.47f, 0.45f, 1}, 0.36f, 0, 0.78f},  // stone
    {4, {0.46f, 0.49f, 0.54f, 1}, 0.74f, 0.84f, 0.68f},  // metal
};

namespace {

constexpr f32 kPi = 3.14159265358979f;
constexpr u32 N = TT_PROC_SIZE;

inline f32 clamp01(f32 v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
inline f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Smoothstep without a clamp, so callers pass t already held to 0 to 1.
inline f32 smooth(f32 t) { return t * t * (3 - 2 * t); }
inline f32 noise(f32 a, f32 b, u32 p, u32 s) { return tt_value_noise(a, b, p, s); }
// Adding 0.5 rounds to the nearest byte, and the clamp comes after scaling, so values out of range
// saturate instead of wrapping: 0.5 gives 128 and 1.2 gives 255.
inline u8 unit_byte(f32 v) { return (u8)clampf(v * 255.0f + 0.5f, 0, 255); }
// Zero maps to 128, the same bias the mip filter uses when it writes normals back. A value of 1
// reaches 255.5 and is clamped to 255.
inline u8 normal_byte(f32 v) { return (u8)clampf(v * 127.5f + 128.0f, 0, 255); }

// Slope scale for the normal map, indexed by set kind. The values are negative so that the normal
// leans away from rising height: ground climbing to the right gives a normal that points left.
const f32 kStrength[6] = {-2.6f, -3.2f, -3.6f, -4.0f, -2.0f, -2.0f};

// One painted point: height, albedo, occlusion, roughness and metalness. The felt, cloth and metal
// painters fill it by position, so the order of the fields must not change.
struct Texel {
  f32 h, r, g, b, o, ro, m;
};

// Splits the width into planks of 128 texels; k is the plank and f the place across it. The ramp e
// is 0 at a seam and reaches 1 at 0.02 of a plank, about 2.6 texels in.
Texel wood(f32 x, f32 y) {
  f32 u = x / 128, k = floorf(u), f = u - k;
  f32 e = clamp01(50 * fminf(f, 1 - f));
  u32 plank = (u32)k;
  f32 g = sinf(1.8f * kPi * noise(x / 64, y / 64, 8, 12) + 4.05f * kPi * noise(u, y / 128, 4, 11) +
               5 * kPi * y / 128 + 1.3f * kPi * k);
  // The plank number goes into both seeds, so neighbouring planks get different grain and pores.
  f32 n = noise(3 * x / 256, 3 * y / 32, 48, 7 * plank + 13);
  f32 q = clamp01((noise(x / 16, 3 * y / 16, 96, 5 * plank + 17) - 0.74f) / 0.2f);
  f32 se = smooth(e), sq = smooth(q);
  f32 b = (0.76f + 0.12f * g + 0.1f * n) * (0.72f + 0.28f * se);
  // Gives the four planks different brightness: planks 0, 1, 2 and 3 get 0.93, 1.02, 0.99 and
  // 0.96.
  f32 t = 0.93f + 0.03f * (f32)((4 - plank % 4) % 4);
  Texel out;
  out.r = clamp01(b * t * 1.02f);
  out.g = clamp01(b * t * 0.99f);
  out.b = clamp01(b * t * 0.94f);
  out.ro = clampf(0.44f - 0.08f * g - 0.25f * se + 0.18f * sq, 0.06f, 0.78f);
  out.o = clampf((0.58f + 0.4f * se) * (0.94f + 0.06f * g) - 0.16f * sq, 0.4f, 1);
  // Multiplying by se pulls the height to 0 at the seams, so the normal map shows them as grooves.
  out.h = (0.7f + 0.14f * (g + n) - 0.14f * sq) * se;
  out.m = 0;
  return out;
}

// The four layer weights add up to 1, so h stays within 0 to 1. High fibres come out lighter, less
// occluded and smoother than the gaps between them.
Texel felt(f32 x, f32 y) {
  f32 h = 0.32f * noise(x / 8, y / 8, 64, 22) + 0.3f * noise(x / 16, y / 16, 32, 21) + 0.24f * noise(x / 4, y / 4, 128, 23) +
          0.14f * noise(3 * x / 32, 3 * y / 64, 48, 24);
  f32 grey = 0.69f + 0.16f * h + 0.28f * noise(x / 64, y / 32, 8, 25);
  return Texel{h, grey, grey, grey, 0.72f + 0.26f * h, 0.54f + 0.32f * (1 - h), 0};
}

Texel cloth(f32 x, f32 y) {
  // The sign of m flips every 16 texels along either axis and decides which thread lies on top. At
  // (0, 0) warp is 1.0 against 0.65 for weft; at (16, 0) the two swap. The larger one becomes the
  // visible surface.
  f32 m = 0.175f * cosf(kPi * x / 16) * cosf(kPi * y / 16);
  f32 warp = (0.5f + 0.5f * cosf(kPi * x / 8)) * (0.825f + m);
  f32 weft = (0.5f + 0.5f * cosf(kPi * y / 8)) * (0.825f - m);
  f32 w = fmaxf(warp, weft);
  f32 n = noise(x / 16, y / 128, 32, 32) + noise(x / 128, y / 16, 32, 31);
  f32 grey = 0.79f + 0.1152f * w + 0.0224f * n + 0.05f * noise(x / 64, y / 64, 8, 33);
  return Texel{0.14f * n + 0.72f * w, grey, grey, grey, 0.66f + 0.32f * w, 0.26f + 0.44f * (1 - w), 0};
}

Texel stone(f32 x, f32 y) {
  f32 D = noise(3 * x / 256, 3 * y / 256, 6, 41), B = noise(x / 32, y / 32, 16, 42);
  f32 A = noise(3 * x / 32, 3 * y / 32, 48, 43), E = noise(3 * x / 16, 3 * y / 16, 96, 44);
  // The fourth power keeps v near 1 just where the sine crosses zero, which draws thin veins. The
  // noise terms inside the sine bend them.
  f32 v = powf(1 - fabsf(sinf(kPi * y / 256 + kPi * x / 128 + 2.8f * kPi * D + 0.8f * kPi * B)), 4);
  // Marks cracks along a second set of sine crossings: c is 0 while the sine is within 0.02 of
  // zero and reaches 1 at 0.11. It then lowers height and occlusion and raises roughness.
  f32 c = clamp01((fabsf(sinf(kPi * x / 256 - kPi * y / 128 + 2.2f * kPi * D + 0.7f * kPi * B)) - 0.02f) / 0.09f);
  f32 sc = smooth(c);
  f32 o = clamp01((0.62f + 0.24f * D + 0.1f * A + 0.16f * v) * (0.76f + 0.24f * sc));
  Texel out;
  out.r = clamp01(0.99f * o);
  out.g = o;
  out.b = clamp01(1.02f * o);
  out.ro = clampf(0.5f + 0.28f * (1 - B) - 0.36f * sc - 0.08f * v, 0.08f, 0.85f);
  out.h = (0.12f * E + 0.44f * D + 0.28f * B + 0.16f * A) * sc + 0.06f * v;
  // Reads out.h, so the height has to be set first.
  out.o = clampf((0.66f + 0.32f * out.h) * (0.5f + 0.5f * sc), 0.38f, 1);
  out.m = 0;
  return out;
}

// A noise cell spans 128 texels along x but little more than 5 along y in layer a, which stretches
// the pattern into brushed streaks running along x. Higher streaks are lighter and less rough.
Texel metal(f32 x, f32 y) {
  f32 a = noise(x / 128, 3 * y / 16, 96, 51), b = noise(x / 128, y / 128, 4, 53), c = noise(x / 64, 3 * y / 8, 192, 52);
  f32 grey = 0.78f + 0.16f * a + 0.06f * b;
  f32 h = 0.3f * c + 0.55f * a + 0.15f * b;
  return Texel{h, grey, grey, grey, 0.8f + 0.18f * h, 0.1f + 0.26f * (1 - a), 0.88f + 0.12f * b};
}

Texel maple_board(f32 x, f32 y, const u8* photo) {
  // The photograph adds only a deviation around red level 212. Without one, k is 0 and the middle
  // of the board is a flat tone. A photograph must be N by N RGBA, since it is indexed without a
  // check.
  f32 k = photo ? ((f32)photo[((u32)y * N + (u32)x) * 4] - 212) / 255 : 0;
  // Distances to the nearest edge. Dividing tx by 0.7 makes a border of equal tx narrower in
  // texels across x: 0.038 is about 19 rows from the top but about 14 columns from the side.
  f32 ty = fminf(y, 512 - y) / 512, tx = fminf(x, 512 - x) / 512 / 0.7f;
  f32 m2 = fminf(tx, ty);
  f32 dd = (tx + ty - 0.11f) * 0.7071f;
  // Signed distance to a panel with cut corners, positive inside. dd measures from the diagonal
  // cut and m2 - 0.033 from the straight sides; the smaller one decides. Beyond 0.005 the texel is
  // plain board, and the rest becomes the wooden frame with its inlay.
  f32 inner = fminf(dd, m2 - 0.033f);
  Texel out;
  out.m = 0;
  out.o = 0.96f;
  if (inner >= 0.005f) {
    f32 v = 0.925f + 1.45f * k;
    out.r = v;
    out.g = v * 0.985f;
    out.b = v * 0.95f;
    out.ro = 0.34f - 0.24f * k;
    out.h = 0.58f + 0.1f * k;
    return out;
  }
  f32 K = noise(3 * x / 256, 3 * y / 16, 96, 13), a = noise(3 * x / 512, 5 * y / 512, 5, 7);
  f32 d = x / 512 - 0.35f;
  f32 G = noise(x / 128, 1.6f * a + 3 * y / 64 + 2.2f - 5 * d * d, 24, 11);
  f32 base = 0.46f + 0.09f * G + 0.055f * K;
  f32 br = base, bg = base * 0.82f, bb = base * 0.67f;
  f32 hd = fabsf(tx - 0.027f) + fabsf(ty - 0.027f);
  // Distance from the middle of the nearer edge, measured along that edge, and 0 at its midpoint.
  f32 s = tx >= ty ? 0.5f / 0.7f - tx : 0.5f - ty;
  f32 I = fabsf(m2 - 0.0075f) - 0.0021f;
  I = fminf(I, fabsf(inner) - 0.0025f);
  I = fminf(I, hd - 0.005f);
  I = fminf(I, fabsf(hd - 0.016f) - 0.003f);
  I = fminf(I, fabsf(m2 - 0.018f) + 0.43f * s - 0.0065f);
  f32 F = 1 - smooth(clamp01((I + 0.0013f) / 0.0026f));
  out.r = br + F * (0.91f - br);
  out.g = bg + F * (0.78f - bg);
  out.b = bb + F * (0.57f - bb);
  out.ro = 0.32f - 0.05f * F;
  // With full coverage the K terms cancel and the height is 0.57, so the inlay is level and the
  // wood grain does not show through it.
  out.h = 0.52f + 0.05f * K + F * (0.05f - 0.05f * K);
  return out;
}

// Decodes an embedded photograph to RGBA8 of exactly 512 x 512, else null.
u8* decode_photo(const u8* bytes, u64 size, ImageInfo* info) {
  *info = ImageInfo{};
  if (!bytes || !size) return nullptr;
  u8* pixels = image_decode(bytes, size, nullptr, info);
  // A picture of another size is freed here because the caller sees only null and has nothing left
  // to release. The size must match, as maple_board indexes with N as the row length.
  if (pixels && (info->width != N || info->height != N)) {
    image_free(pixels, info);
    return nullptr;
  }
  return pixels;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chains

u64 tt_texture_chain_size(const GpuTextureMipsDesc* desc) { return gpu_texture_size(desc); }

// Builds each level from the one before. The chain must already hold level 0 and have room for the
// other levels, packed one after another at 4 bytes per texel.
void tt_texture_mip_levels(u8* chain, u32 width, u32 height, u32 mip_count, u32 format, u32 normal_map) {
  const u8* prev = chain;
  u32 pw = width, ph = height;
  u8* out = chain + (u64)pw * ph * 4;
  const bool srgb = format == GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  for (u32 level = 1; level < mip_count; ++level) {
    u32 w = width >> level ? width >> level : 1, h = height >> level ? height >> level : 1;
    for (u32 j = 0; j < h; ++j) {
      // The remainder matters once a side has shrunk to 1: row 2 * j + 1 would lie outside the
      // level, so row 0 is used twice.
      const u8* r0 = prev + (u64)((2 * j) % ph) * pw * 4;
      const u8* r1 = prev + (u64)((2 * j + 1) % ph) * pw * 4;
      for (u32 k = 0; k < w; ++k) {
        u32 c0 = ((2 * k) % pw) * 4, c1 = ((2 * k + 1) % pw) * 4;
        const u8* q[4] = {r0 + c0, r0 + c1, r1 + c0, r1 + c1};
        u8* o = out + ((u64)j * w + k) * 4;
        if (normal_map) {
          f64 sx = 0, sy = 0, sz = 0;
          for (const u8* t : q) {
            f64 x = t[0] * 2.0 / 255 - 1, y = t[1] * 2.0 / 255 - 1;
            // Sums the four normals as vectors, with z rebuilt from x and y because the stored
            // blue is a constant 255. The fmax covers byte rounding that leaves x and y slightly
            // longer than 1. If the sum nearly cancels out, a flat normal is written.
            sx += x;
            sy += y;
            sz += sqrt(fmax(1 - x * x - y * y, 0.0));
          }
          f64 len = sqrt(sx * sx + sy * sy + sz * sz);
          f64 nx = len > 1e-6 ? sx / len : 0, ny = len > 1e-6 ? sy / len : 0;
          o[0] = (u8)fmin(fmax(nx * 127.5 + 128, 0.0), 255.0);
          o[1] = (u8)fmin(fmax(ny * 127.5 + 128, 0.0), 255.0);
          o[2] = 255;
          o[3] = 255;
          continue;
        }
        for (u32 ch = 0; ch < 4; ++ch) {
          u32 a = q[0][ch], b = q[1][ch], c = q[2][ch], d = q[3][ch];
          if (srgb && ch < 3) {
            // Averages squares as an approximation of linear light, so mips of sRGB colour do not
            // darken. Two texels of 0 and two of 255 give 180, where the plain mean would give
            // 128. Alpha takes the plain mean.
            f64 v = sqrt((f64)(a * a + b * b + c * c + d * d) / (4.0 * 255.0 * 255.0)) * 255.0 + 0.5;
            o[ch] = (u8)fmin(fmax(v, 0.0), 255.0);
          } else {
            o[ch] = (u8)((a + b + c + d + 2) >> 2);
          }
        }
      }
    }
    prev = out;
    out += (u64)w * h * 4;
    pw = w;
    ph = h;
  }
}

GpuTexture tt_texture_create_mipped(RendererState*, Allocator* allocator, const u8* pixels, u32 width, u32 height,
                                    u32 mip_count, u32 format, u32 normal_map, const char* name) {
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = format;
  d.width = width;
  d.height = height;
  d.mip_count = mip_count ? mip_count : 1;
  d.name = name;
  u64 size = tt_texture_chain_size(&d);
  // The chain is not freed here; it belongs to the allocator, and whoever supplied that must
  // release it.
  u8* chain = (u8*)allocator_alloc(allocator, size);
  memcpy(chain, pixels, (u64)width * height * 4);
  tt_texture_mip_levels(chain, width, height, d.mip_count, format, normal_map);
  d.data = chain;
  d.data_size = size;
  return gpu_make_texture_mips(&d);
}

// ---------------------------------------------------------------------------------------------
// Painting

void tt_normal_map_paint(const f32* H, u32 size, f32 strength, u8* out, f32* gradients) {
  for (u32 r = 0; r < size; ++r) {
    // Neighbours wrap around the edges, so the normals tile along with the height. Adding size
    // before subtracting 1 keeps the unsigned index from going below zero in row 0.
    const f32* up = H + (u64)((r + size - 1) % size) * size;
    const f32* mid = H + (u64)r * size;
    const f32* down = H + (u64)((r + 1) % size) * size;
    for (u32 c = 0; c < size; ++c) {
      u32 l = (c + size - 1) % size, rt = (c + 1) % size;
      // Sobel differences, with the middle row or column counted twice. The optional gradients
      // output receives these raw values, before strength is applied.
      f32 dx = (up[rt] + 2 * mid[rt] + down[rt]) - (up[l] + 2 * mid[l] + down[l]);
      f32 dy = (down[l] + 2 * down[c] + down[rt]) - (up[l] + 2 * up[c] + up[rt]);
      if (gradients) {
        gradients[((u64)r * size + c) * 2] = dx;
        gradients[((u64)r * size + c) * 2 + 1] = dy;
      }
      f32 x = strength * dx, y = strength * dy;
      f32 inv = 1.0f / sqrtf(x * x + y * y + 1);
      u8* o = out + ((u64)r * size + c) * 4;
      o[0] = normal_byte(x * inv);
      o[1] = normal_byte(y * inv);
      // Blue carries no z, so a reader has to rebuild it from x and y, as tt_texture_mip_levels
      // does.
      o[2] = 255;
      o[3] = 255;
    }
  }
}

// Paints one set into buffers of N * N entries: floats for height and 4 bytes per texel for the
// maps. A kind outside the five named cases paints the maple board, the one case that reads the
// photograph.
void tt_proc_set_paint(u32 kind, const u8* maple, f32* height, u8* albedo, u8* normal, u8* orm) {
  for (u32 y = 0; y < N; ++y)
    for (u32 x = 0; x < N; ++x) {
      f32 fx = (f32)x, fy = (f32)y;
      Texel t;
      switch (kind) {
        case TT_PROC_WOOD: t = wood(fx, fy); break;
        case TT_PROC_FELT: t = felt(fx, fy); break;
        case TT_PROC_CLOTH: t = cloth(fx, fy); break;
        case TT_PROC_STONE: t = stone(fx, fy); break;
        case TT_PROC_METAL: t = metal(fx, fy); break;
        default: t = maple_board(fx, fy, maple); break;
      }
      u64 i = (u64)y * N + x;
      height[i] = t.h;
      u8* a = albedo + i * 4;
      a[0] = unit_byte(t.r);
      a[1] = unit_byte(t.g);
      a[2] = unit_byte(t.b);
      a[3] = 255;
      u8* m = orm + i * 4;
      m[0] = unit_byte(t.o);
      m[1] = unit_byte(t.ro);
      m[2] = unit_byte(t.m);
      m[3] = 255;
    }
  // Runs after the loop because a normal needs the rows on both sides, and row 0 needs the last
  // row.
  tt_normal_map_paint(height, N, kStrength[kind < 6 ? kind : 5], normal, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Sets and finishes

namespace {

GpuTexture upload_level0(RendererState* r, const u8* pixels, u32 width, u32 height, u32 levels, u32 format, u32 normal_map,
                         const char* name) {
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = format;
  d.width = width;
  d.height = height;
  d.mip_count = levels;
  TtScratch s;
  // This descriptor serves only to size the scratch for the whole chain, so its format, size and
  // level count must match what tt_texture_create_mipped fills in. The scratch ends after the
  // texture is made.
  Arena* a = tt_scratch_begin(&s, tt_texture_chain_size(&d));
  Allocator allocator;
  arena_allocator(&allocator, a);
  GpuTexture t = tt_texture_create_mipped(r, &allocator, pixels, width, height, levels, format, normal_map, name);
  tt_scratch_end(&s);
  return t;
}

// Rows follow the set kind, with the maple board in row 5; columns are albedo, normal and
// occlusion-roughness-metal.
const char* const kSetNames[6][3] = {
    {"tt_proc_wood_alb", "tt_proc_wood_nrm", "tt_proc_wood_orm"},
    {"tt_proc_felt_alb", "tt_proc_felt_nrm", "tt_proc_felt_orm"},
    {"tt_proc_cloth_alb", "tt_proc_cloth_nrm", "tt_proc_cloth_orm"},
    {"tt_proc_stone_alb", "tt_proc_stone_nrm", "tt_proc_stone_orm"},
    {"tt_proc_metal_alb", "tt_proc_metal_nrm", "tt_proc_metal_orm"},
    {"tt_maple_board_alb", "tt_maple_board_nrm", "tt_maple_board_orm"},
};

void bind_set(RendererState* r, u64 material, GpuTexture albedo, GpuTexture normal, GpuTexture orm, f32 occlusion) {
  material_set_texture(r, material, "albedo", albedo);
  material_set_texture(r, material, "normal_map", normal);
  material_set_texture(r, material, "orm_map", orm);
  material_set_float(r, material, "occlusion_strength", occlusion);
}

ColorF32 color_of(const f32* c) { return ColorF32{c[0], c[1], c[2], c[3]}; }

// The emerald felt's baize: the photograph's red byte stretched around the felt's mean level.
GpuTexture make_baize(RendererState* r) {
  u64 size = 0;
  const u8* bytes = tt_embedded_baize(&size);
  ImageInfo info = {};
  u8* pixels = bytes ? image_decode(bytes, size, nullptr, &info) : nullptr;
  // Zero stands for no baize, which tt_finish_material_apply tests for before binding.
  if (!pixels) return 0;
  for (u64 i = 0, n = (u64)info.width * info.height; i < n; ++i) {
    u8* p = pixels + i * 4;
    // Level 122 moves to 181 and contrast grows by 1.85: 100 becomes 140 and 160 becomes 251. The
    // clamp catches both ends before the cast to a byte.
    f32 v = clampf(((f32)p[0] - 122) * 1.85f + 181, 0, 255);
    p[0] = p[1] = p[2] = (u8)v;
  }
  GpuTexture t = upload_level0(r, pixels, info.width, info.height, 9, GPU_TEXTURE_FORMAT_RGBA8_SRGB, 0, "tt_emerald_baize");
  image_free(pixels, &info);
  return t;
}

}  // namespace

void tt_proc_texture_paint(RendererState* r, u32 kind, GpuTexture* albedo, GpuTexture* normal, GpuTexture* orm,
                           const char* albedo_name, const char* normal_name, const char* orm_name) {
  const u64 image = (u64)N * N * 4;
  TtScratch s;
  // Four buffers of equal size fit because a float height takes the same 4 bytes as an RGBA texel.
  // This scratch stays open while the uploads below open their own.
  Arena* a = tt_scratch_begin(&s, 4 * image);
  f32* height = (f32*)arena_alloc(a, image, 16, 0);
  u8* alb = (u8*)arena_alloc(a, image, 16, 0);
  u8* nrm = (u8*)arena_alloc(a, image, 16, 0);
  u8* om = (u8*)arena_alloc(a, image, 16, 0);
  ImageInfo info = {};
  u8* photo = nullptr;
  if (kind == TT_PROC_MAPLE_BOARD) {
    u64 size = 0;
    const u8* bytes = tt_embedded_maple(&size);
    photo = decode_photo(bytes, size, &info);
  }
  tt_proc_set_paint(kind, photo, height, alb, nrm, om);
  if (photo) image_free(photo, &info);
  if (albedo) *albedo = upload_level0(r, alb, N, N, TT_PROC_LEVELS, GPU_TEXTURE_FORMAT_RGBA8_SRGB, 0, albedo_name);
  // Normal and orm are uploaded only when both an output and a name are given, while albedo needs
  // just the output. The painting itself is done in full either way.
  if (normal && normal_name) *normal = upload_level0(r, nrm, N, N, TT_PROC_LEVELS, GPU_TEXTURE_FORMAT_RGBA8, 1, normal_name);
  if (orm && orm_name) *orm = upload_level0(r, om, N, N, TT_PROC_LEVELS, GPU_TEXTURE_FORMAT_RGBA8, 0, orm_name);
  tt_scratch_end(&s);
}

// Without a renderer nothing is built and L is left as it was. The sets must be painted before the
// bindings at the end, which read their handles from L.
void tt_proc_textures_build(TtMeshes* L, RendererState* r) {
  if (!r) return;
  for (u32 k = 0; k < TT_PROC_SET_COUNT; ++k)
    tt_proc_texture_paint(r, k, &L->proc_albedo[k], &L->proc_normal[k], &L->proc_orm[k], kSetNames[k][0], kSetNames[k][1],
                          kSetNames[k][2]);
  GpuTexture board[3] = {};
  tt_proc_texture_paint(r, TT_PROC_MAPLE_BOARD, &board[0], &board[1], &board[2], kSetNames[5][0], kSetNames[5][1],
                        kSetNames[5][2]);
  // The board textures are not stored in L; palette entry 2 is what refers to them.
  bind_set(r, L->palette[2], board[0], board[1], board[2], 0.55f);

  L->baize_texture = make_baize(r);

  struct Binding {
    u32 entry, kind;
    f32 occlusion;
  };
  // Palette entries that share a kind share its textures, such as 0 and 3 for wood. Cloth is not
  // bound here and is reached through the finish presets.
  const Binding bindings[6] = {{0, TT_PROC_WOOD, 0.74f},  {3, TT_PROC_WOOD, 0.74f},  {1, TT_PROC_FELT, 0.68f},
                               {9, TT_PROC_STONE, 0.76f}, {7, TT_PROC_METAL, 0.68f}, {13, TT_PROC_METAL, 0.68f}};
  for (const Binding& b : bindings)
    bind_set(r, L->palette[b.entry], L->proc_albedo[b.kind], L->proc_normal[b.kind], L->proc_orm[b.kind], b.occlusion);
}

// Call after tt_proc_textures_build, since it reads the handles stored there. The mask wraps the
// row, so 17 selects row 1.
void tt_finish_material_apply(RendererState* r, const TtMeshes* L, u32 row, u64 material) {
  const TtFinishPreset& p = kTtFinishPresets[row & 15];
  material_set_color(r, material, "color", color_of(p.color));
  material_set_float(r, material, "smoothness", p.smoothness);
  material_set_float(r, material, "metallic", p.metallic);
  if ((row & 15) == 8) {
    // A handle of 0 fails this test, so the felt keeps just its colour, smoothness and metallic
    // values. Either way row 8 returns without binding a painted set.
    if (L->baize_texture >> 32) {
      material_set_texture(r, material, "albedo", L->baize_texture);
      material_set_sampler(r, material, MATERIAL_SAMPLER_LINEAR_REPEAT);
    }
    return;
  }
  u32 k = (u32)p.kind;
  bind_set(r, material, L->proc_albedo[k], L->proc_normal[k], L->proc_orm[k], p.occlusion_strength);
}
