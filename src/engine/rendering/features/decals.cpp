// The decal system: the decal table, the texture table and its checks, and the frame's culling,
// sorting and packing of the visible decals into GPU records.
#include "engine/rendering/features/decals.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/rendering/features/screen_compute.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_features.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// The tiles program as 32-bit words. It has to stay an array visible to decal_system_init, which
// passes its byte size with sizeof.
static const u32 decal_tiles_words[] = {
#include "decal_tiles.comp.inc"
};
static const u32 decal_scatter_words[] = {
#include "decal_scatter.comp.inc"
};

namespace {

const char* RCH = "rendering";

// The parameters of the two tile programs (std140, as the programs declare them).
struct DecalTilesParams {
  // Every member is a 4-byte scalar, so std140 packs them without gaps; twelve of them make 48
  // bytes, a multiple of 16, with `zero` filling the last place.
  u32 tiles_x, tiles_y, words_alloc, render_w;
  u32 render_h;
  f32 near_plane, far_plane;
  u32 has_depth;
  u32 word_base, tile_base, tile_size, zero;
};
static_assert(sizeof(DecalTilesParams) == 48, "decal tiles parameters");

struct DecalScatterParams {
  // The three matrices take 192 bytes and end on a 16-byte boundary, so the twelve scalars behind
  // them follow without padding: 192 + 48 = 240.
  f32 view[16];
  f32 view_proj[16];
  f32 inv_view_proj[16];
  u32 tiles_x, tiles_y, words, decal_count;
  u32 render_w, render_h;
  f32 near_plane, far_plane;
  u32 word_base, tile_base, tile_size, zero;
};
static_assert(sizeof(DecalScatterParams) == 240, "decal scatter parameters");

// The leading fields of a cooked TextureBlobAsset (as the renderer's texture table reads them).
struct TextureBlobFields {
  // Only `header` and `image` are read here. Size, mips and format come from the KTX data itself
  // in check_texture.
  BlobAssetHeader header;
  BlobAssetRef image;
  u32 format;
  u32 width;
  u32 height;
  u32 is_srgb;
};

// A thread without a thread context counts as the main thread; with one, only the first lane does.
bool on_main_thread(void) { return tctx_get() == nullptr || lane_is_first(); }
// Rounds the quotient up: div_up(33, 32) is 2 and div_up(0, 32) is 0. `b` must not be 0, and a + b
// - 1 must fit in 32 bits.
u32 div_up(u32 a, u32 b) { return (a + b - 1) / b; }

// The handle travels with its key, so the sort never has to look into the decal table.
struct DecalSortPair {
  u64 key;
  u64 handle;
};

// GL internal formats of the three compressed families the texture cook writes.
enum : u32 {
  GL_BC7_UNORM = 0x8E8C,
  GL_BC7_SRGB = 0x8E8D,
  GL_ETC2_RGBA = 0x9278,
  GL_ETC2_SRGB_ALPHA = 0x9279,
  GL_ASTC_4x4 = 0x93B0,
  GL_ASTC_4x4_SRGB = 0x93D0,
};

// 1 BC7, 2 ETC2 RGBA, 3 ASTC 4x4, 0 anything else; `srgb` says which variant.
u32 format_family(u32 gl, bool* srgb) {
  *srgb = gl == GL_BC7_SRGB || gl == GL_ETC2_SRGB_ALPHA || gl == GL_ASTC_4x4_SRGB;
  // The linear and sRGB variants share one family, so albedo textures may be sRGB beside linear
  // normal maps in the same table.
  if (gl == GL_BC7_UNORM || gl == GL_BC7_SRGB) return 1;
  if (gl == GL_ETC2_RGBA || gl == GL_ETC2_SRGB_ALPHA) return 2;
  if (gl == GL_ASTC_4x4 || gl == GL_ASTC_4x4_SRGB) return 3;
  return 0;
}

// Counts the levels down to one texel by halving: 256 gives 9, and 1 gives 1.
u32 full_mips(u32 size) {
  u32 n = 1;
  while (size > 1) size >>= 1, n++;
  return n;
}

// Slots are handed out in order and not reused until decal_system_destroy, so an index found here
// can be kept in a decal's entry.
i32 texture_slot(const DecalSystem* s, u64 asset) {
  for (u32 i = 0; i < s->texture_count; i++)
    if (s->textures[i].asset == asset) return (i32)i;
  return -1;
}

bool was_reported(const DecalSystem* s, u64 asset) {
  for (u32 i = 0; i < s->reported_count; i++)
    if (s->reported[i] == asset) return true;
  return false;
}

// Logs a refusal of `asset` once for the system's life.
template <typename... A>
void refuse(DecalSystem* s, u64 asset, const char* pattern, const A&... a) {
  // The test is on the asset alone: a second refusal of the same texture stays silent even when
  // its reason differs.
  if (was_reported(s, asset)) return;
  if (s->reported_count == s->reported_capacity) {
    const u32 cap = s->reported_capacity ? s->reported_capacity * 2 : 16;
    u64* grown = (u64*)s->allocator->alloc(s->allocator->ctx, cap * sizeof(u64), 8, 0);
    // Without memory for a longer list the function leaves before recording or logging, so a later
    // refusal of this asset tries again.
    if (!grown) return;
    if (s->reported_count) memcpy(grown, s->reported, s->reported_count * sizeof(u64));
    if (s->reported) s->allocator->free(s->allocator->ctx, s->reported);
    s->reported = grown;
    s->reported_capacity = cap;
  }
  s->reported[s->reported_count++] = asset;
  LOG_ERROR(RCH, pattern, a...);
}

// What the check learned of a texture that may join the table.
struct TextureFacts {
  // Points into the asset's own data, not a copy. The facts stay zero for an absent map and for a
  // texture that already has a slot.
  const u8* bytes;
  u32 size;
  u32 texels;
  u32 mips;
  u32 family;
  u32 gl_format;
  bool srgb;
};

// The limits fixed by the table's first texture, or by the first texture of this check while the
// table is empty.
struct TableLimits {
  // All zero while the table is empty. check_all works on a local copy, so a refused decal cannot
  // fix the limits of the system.
  u32 size, mips, family, format;
  u32 distinct;  // textures the table would hold with the ones checked so far
};

// 0 usable (facts filled for a new texture, slot >= 0 for a resident one), 1 loading, 2 refused.
u32 check_texture(DecalSystem* s, u64 asset, u32 kind, TableLimits* limits, const u64* earlier, u32 earlier_count,
                  TextureFacts* facts, i32* slot) {
  *slot = -1;
  memset(facts, 0, sizeof *facts);
  // Asset 0 means the decal has no such map. That is usable, with slot -1 and empty facts.
  if (!asset) return 0;
  if (!s->assets) {
    refuse(s, asset, "decals: a decal declares a texture but the renderer was given no AssetSystem (RendererInitDesc.assets)");
    return 2;
  }
  const u32 state = asset_get_state(s->assets, asset);
  const char* path = asset_get_path(s->assets, asset);
  if (!path) path = "?";
  // State 0 is refused like a failed load. Any other state short of ASSET_READY answers 1, so the
  // caller can ask again later.
  if (state == ASSET_FAILED || state == 0) {
    refuse(s, asset, "decals: texture '%' failed to load; the decal is not drawn", path);
    return 2;
  }
  if (state != ASSET_READY) return 1;
  const i32 resident = texture_slot(s, asset);
  // A resident texture passed the size, mip and family checks when it joined. Only its use can
  // still be wrong: kind 0 is the albedo, and an sRGB texture that joined as one cannot also serve
  // as kind 1 or 2.
  if (resident >= 0) {
    if (kind != 0 && s->textures[resident].srgb) {
      refuse(s, asset, "decals: texture '%' is sRGB but used as a normal or ORM map; cook it with is_srgb false", path);
      return 2;
    }
    *slot = resident;
    return 0;
  }
  // The type hash is compared before `image` is used, because the cast alone does not prove that
  // the asset is a texture.
  const TextureBlobFields* tb = (const TextureBlobFields*)asset_get_data(s->assets, asset);
  u64 size = 0;
  const u8* bytes = nullptr;
  if (tb && tb->header.asset_type_hash == reflect_typehash("TextureBlobAsset") && (tb->image.path.len || tb->image.handle))
    bytes = (const u8*)asset_blob_ref_resolve(s->assets, &tb->image, &size);
  KtxInfo info = {};
  // The parser's allocations live only in this scope. After it ends only plain values of `info`
  // are read, and `bytes` points at the asset, not into the scratch arena.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator temp;
  arena_allocator(&temp, scope.arena);
  // The size is tested before the first bytes are read. The upper bound keeps the casts to u32,
  // here and in the facts, from cutting the size.
  const bool ktx = bytes && size >= 12 && size <= 0xFFFFFFFFull && bytes[0] == 0xAB && bytes[1] == 'K' &&
                   bytes[2] == 'T' && bytes[3] == 'X' && ktx_parse(bytes, (u32)size, &info, &temp);
  temp_scope_end(&scope);
  if (!ktx) {
    refuse(s, asset, "decals: texture '%' is not a cooked KTX texture; the decal is not drawn", path);
    return 2;
  }
  bool srgb = false;
  const u32 family = format_family(info.gl_internal_format, &srgb);
  const u32 texels = info.width;
  // The first square texture sets the size for the whole table: 512 texels also demand 10 mips.
  // One that is not square sets nothing and is refused by the next test.
  if (limits->size == 0 && info.width == info.height && info.width > 0) {
    limits->size = info.width;
    limits->mips = full_mips(info.width);
  }
  if (info.width != info.height || info.width != limits->size) {
    refuse(s, asset, "decals: texture '%' is %x% but the decals use %x%; decal textures are square and all one size", path,
           info.width, info.height, limits->size, limits->size);
    return 2;
  }
  if (info.level_count != limits->mips) {
    refuse(s, asset, "decals: texture '%' has % mips, a %-texel decal needs its full chain of %", path, info.level_count,
           limits->size, limits->mips);
    return 2;
  }
  // The first recognised format picks the family. The exact format is kept only to name it in the
  // message below.
  if (limits->family == 0 && family != 0) limits->family = family, limits->format = info.gl_internal_format;
  if (family == 0 || family != limits->family) {
    refuse(s, asset, "decals: texture '%' is % but the decals use %; every decal texture is cooked TEX_FORMAT_BC7", path,
           ktx_format_name(info.gl_internal_format), ktx_format_name(limits->format ? limits->format : GL_BC7_SRGB));
    return 2;
  }
  if (kind != 0 && srgb) {
    refuse(s, asset, "decals: texture '%' is sRGB but used as a normal or ORM map; cook it with is_srgb false", path);
    return 2;
  }
  // The same asset may fill two maps of one decal and must count once. With one free slot, a decal
  // using texture A as both normal and ORM passes, while one using A and B is refused at B.
  bool counted = false;
  for (u32 i = 0; i < earlier_count; i++) counted |= earlier[i] == asset;
  if (!counted && ++limits->distinct > DECAL_MAX_TEXTURES) {
    refuse(s, asset, "decals: texture '%' would exceed % distinct decal textures", path, DECAL_MAX_TEXTURES);
    return 2;
  }
  facts->bytes = bytes;
  facts->size = (u32)size;
  facts->texels = texels;
  facts->mips = info.level_count;
  facts->family = family;
  facts->gl_format = info.gl_internal_format;
  facts->srgb = srgb;
  return 0;
}

// This order is shared by `kind`, the facts and a decal's slots: 0 albedo, 1 normal, 2 ORM.
const u64* desc_textures(const RendererDecalDesc* d, u64 out[3]) {
  out[0] = d->albedo, out[1] = d->normal, out[2] = d->orm;
  return out;
}

// Checks the three textures in order; 2 at the first refusal, else 1 when one is loading.
u32 check_all(DecalSystem* s, const RendererDecalDesc* desc, TextureFacts facts[3], i32 slots[3]) {
  u64 t[3];
  desc_textures(desc, t);
  // Starting `distinct` at the resident count makes the limit cover the table plus this decal's
  // new textures.
  TableLimits limits = {s->texture_size, s->texture_mips, s->texture_family, s->texture_format, s->texture_count};
  u32 answer = 0;
  for (u32 k = 0; k < 3; k++) {
    // Passing `t` and `k` shows the check the maps already looked at, so duplicates are
    // recognised.
    const u32 a = check_texture(s, t[k], k, &limits, t, k, &facts[k], &slots[k]);
    // A refusal ends the check at once, while a loading texture does not: a later map may still be
    // refused, and that answer outranks loading.
    if (a == 2) return 2;
    if (a == 1) answer = 1;
  }
  return answer;
}

// Puts the checked textures into the table (the decal's slots); false when one could not be made.
bool resolve_textures(DecalSystem* s, const RendererDecalDesc* desc, u16 out[3]) {
  TextureFacts facts[3];
  i32 slots[3];
  // A texture that is still loading also ends here with false and no log line;
  // decal_textures_pending tells the two cases apart.
  if (check_all(s, desc, facts, slots) != 0) return false;
  u64 t[3];
  desc_textures(desc, t);
  // The slots are gathered locally and copied at the end, so `out` is untouched on failure.
  // Textures added before a failure stay in the table and are found as resident next time.
  u16 chosen[3] = {DECAL_SLOT_NONE, DECAL_SLOT_NONE, DECAL_SLOT_NONE};
  for (u32 k = 0; k < 3; k++) {
    if (!t[k]) continue;
    // Looked up again instead of using `slots`, because an earlier pass of this loop may just have
    // added the same asset. Without this, one texture used twice would take two slots.
    i32 slot = texture_slot(s, t[k]);
    if (slot < 0) {
      const TextureFacts* f = &facts[k];
      GpuTexture tex = 0;
      if (s->has_gpu) {
        GpuTextureDesc td = {};
        td.data = f->bytes;
        td.data_size = f->size;
        td.srgb = f->srgb ? 1 : 0;
        tex = gpu_make_texture(&td);
        if (!tex) {
          refuse(s, t[k], "decals: texture '%' could not be created", asset_get_path(s->assets, t[k]));
          return false;
        }
      }
      // Cannot pass DECAL_MAX_TEXTURES, since the check above counted every distinct new texture
      // of this decal before any was added.
      slot = (i32)s->texture_count++;
      s->textures[slot] = DecalTexture{t[k], tex, (u8)(f->srgb ? 1 : 0)};
      // The first texture to enter fixes size, mips and family for all later ones, until the
      // system is destroyed.
      if (s->texture_size == 0) {
        s->texture_size = f->texels;
        s->texture_mips = f->mips;
        s->texture_family = f->family;
        s->texture_format = f->gl_format;
      }
      // Without a GPU texture the slot still exists with index 0, so decals work the same on the
      // CPU side.
      s->image_index_words[slot] = tex ? gpu_get_descriptor_index(tex) : 0;
      if (s->has_gpu) gpu_stream_buffer_write(&s->image_indices, (u32)slot, &s->image_index_words[slot], 1);
    }
    chosen[k] = (u16)slot;
  }
  memcpy(out, chosen, sizeof chosen);
  return true;
}

GpuBuffer tile_storage(u64 size, const char* label) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_GPU_WRITE;
  // An empty request still asks for one 4-byte element, so the buffer description never has size
  // 0.
  d.size = size ? size : 4;
  d.stride = 4;
  d.allow_readback = 1;
  d.label = label;
  return gpu_make_buffer(&d);
}

// Uses the capacity, not the visible count, so the buffer size and each view's offset stay the
// same from frame to frame. A capacity of 1000 decals needs 32 words.
u32 mask_words_alloc(const DecalSystem* s) { return div_up(s->max_decals, 32); }

void make_tile_buffers(DecalSystem* s) {
  // Each view gets its own range of tiles, and the product is formed in 64 bits. At 1920 x 1080
  // with 16-pixel tiles one view has 120 x 68 = 8160 tiles; with 1024 decals each tile takes 2 x
  // 32 words, giving 2088960 bytes of masks.
  const u64 tiles = (u64)s->tiles_x * s->tiles_y * s->view_count;
  s->tile_meta = tile_storage(tiles * 16, "decal tile meta");
  s->tile_bitmask = tile_storage(tiles * 2 * mask_words_alloc(s) * 4, "decal tile bitmask");
  s->tile_debug = tile_storage(tiles * 4, "decal tile debug counts");
}

void destroy_tile_buffers(DecalSystem* s) {
  if (s->tile_meta) gpu_destroy_buffer(s->tile_meta);
  if (s->tile_bitmask) gpu_destroy_buffer(s->tile_bitmask);
  if (s->tile_debug) gpu_destroy_buffer(s->tile_debug);
  // Cleared handles let decal_system_tiles_pass notice that there are no buffers, and keep a
  // second call from destroying them twice.
  s->tile_meta = s->tile_bitmask = s->tile_debug = 0;
}

void make_tile_grid(DecalSystem* s, u32 width, u32 height) {
  s->width = width;
  s->height = height;
  // A zero size counts as one pixel, so the grid is never smaller than one tile. Partial tiles at
  // the right and bottom edges count as whole ones.
  s->tiles_x = div_up(width ? width : 1, s->tile_size);
  s->tiles_y = div_up(height ? height : 1, s->tile_size);
}

f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

u32 unorm8(f32 v) {
  // Written as a negated comparison so that NaN also becomes 0. Values then round to the nearest
  // step: 0.5 becomes 128.
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return (u32)(v * 255.0f + 0.5f);
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

u64 decal_sort_key(u8 priority, u32 sequence) { return ((u64)(255u - priority) << 32) | (u64)(u32)~sequence; }

// Packs a float into 16 bits by cutting the mantissa instead of rounding, so the stored magnitude
// never exceeds the input for finite values. Magnitudes below 2^-14 become a signed zero, not a
// subnormal.
u16 decal_half_truncated(f32 f) {
  u32 bits;
  memcpy(&bits, &f, 4);
  const u16 sign = (u16)((bits >> 16) & 0x8000u);
  const f32 a = fabsf(f);
  if (a != a) return (u16)(sign | 0x7E00u);
  if (a < 6.103515625e-05f) return sign;  // below 2^-14
  if (a >= 65536.0f) return (u16)(sign | 0x7C00u);
  const u32 exp = ((bits >> 23) & 0xFFu) - 127u + 15u;
  if (exp >= 31u) return (u16)(sign | 0x7C00u);  // 65504 .. 65536 rounds past the largest
  // The exponent moves from bias 127 to bias 15 and the top ten mantissa bits are kept: 1.0 gives
  // 0x3C00 and 0.1 gives 0x2E66.
  return (u16)(sign | (exp << 10) | ((bits >> 13) & 0x3FFu));
}

// Builds three rows that take a world point to box coordinates, where each axis runs from -1 to 1
// inside the box. The quaternion must have unit length, or the axes come out scaled.
void decal_box_planes(const RendererDecalDesc* d, f32 rows[3][4]) {
  f32 x = d->rotation[0], y = d->rotation[1], z = d->rotation[2], w = d->rotation[3];
  const f32 axes[3][3] = {
      {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)},
      {2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)},
      {2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)},
  };
  const f32 size[3] = {d->size.x, d->size.y, d->size.z};
  const f32 p[3] = {d->position.x, d->position.y, d->position.z};
  for (u32 k = 0; k < 3; k++) {
    f32 h = size[k] * 0.5f;
    // Keeps the divisions below finite for a flat or zero-sized box, and keeps the sign, so a
    // negative size still mirrors its axis.
    if (fabsf(h) < 0.000001f) h = h < 0.0f ? -0.000001f : 0.000001f;
    const f32* a = axes[k];
    // With no rotation, size 4 and position 10 on x, the half size is 2 and the row is (0.5, 0, 0,
    // -5): world x 12 maps to 1 and world x 8 to -1.
    rows[k][0] = a[0] / h, rows[k][1] = a[1] / h, rows[k][2] = a[2] / h;
    rows[k][3] = -(a[0] * p[0] + a[1] * p[1] + a[2] * p[2]) / h;
  }
}

void decal_gpu_record(const DecalEntry* e, DecalGpuRecord* out) {
  const RendererDecalDesc* d = &e->desc;
  decal_box_planes(d, out->rows);
  const u16* s = e->slots;
  // Holds the low eight bits of each slot. The next five go to `slots_high`, so slot 300 is stored
  // as 0x2C here and 1 there.
  out->slots_layers = (u32)(s[0] & 0xFF) | (u32)(s[1] & 0xFF) << 8 | (u32)(s[2] & 0xFF) << 16 | (u32)d->layer_mask << 24;
  // Red, green and blue become linear before they are cut to eight bits; alpha is a plain fraction
  // and is not converted.
  out->color = unorm8(srgb_to_linear(d->color[0])) | unorm8(srgb_to_linear(d->color[1])) << 8 |
               unorm8(srgb_to_linear(d->color[2])) << 16 | unorm8(d->color[3]) << 24;
  // The two fades are stored as eighths of their value and saturate at 8: a fade of 4 is stored as
  // 128. The normal values saturate at 1.
  out->fades = unorm8(d->fade_upper / 8.0f) | unorm8(d->fade_lower / 8.0f) << 8 | unorm8(d->normal_fade) << 16 |
               unorm8(d->normal_strength) << 24;
  // Dividing by 1024 brings large intensities into the half float's range: 1024 is stored as 1.0.
  // Intensities below 1/16 fall under 2^-14 and become 0.
  out->emission = decal_half_truncated(d->emission_intensity / 1024.0f);
  out->slots_high = (u16)(((s[0] >> 8) & 0x1F) | ((s[1] >> 8) & 0x1F) << 5 | ((s[2] >> 8) & 0x1F) << 10);
}

// ---- the system --------------------------------------------------------------------------------

void decal_system_init(DecalSystem* s, const DecalSystemDesc* desc) {
  // Clears the whole struct without releasing anything, so a system that is already in use must be
  // destroyed first.
  memset(s, 0, sizeof *s);
  s->allocator = desc->allocator;
  s->assets = desc->assets;
  s->max_decals = desc->max_decals ? desc->max_decals : DECAL_DEFAULT_MAX;
  s->tile_size = desc->tile_size ? desc->tile_size : DECAL_DEFAULT_TILE;
  s->view_count = desc->view_count ? desc->view_count : 1;
  // All view bits are set until decals_record supplies the renderer's mask, so a system driven
  // directly does not drop decals by view.
  s->frame_view_mask = 0xFF;
  s->sequence = 0;
  handle_array_init(&s->decals, s->max_decals, s->max_decals, s->allocator);
  Allocator* a = s->allocator;
  s->textures = (DecalTexture*)a->alloc(a->ctx, DECAL_MAX_TEXTURES * sizeof(DecalTexture), 16, 1);
  s->image_index_words = (u32*)a->alloc(a->ctx, DECAL_MAX_TEXTURES * sizeof(u32), 16, 1);
  s->visible = (u64*)a->alloc(a->ctx, (u64)s->max_decals * sizeof(u64), 16, 1);
  s->records = (DecalGpuRecord*)a->alloc(a->ctx, (u64)s->max_decals * sizeof(DecalGpuRecord), 16, 1);
  make_tile_grid(s, desc->width, desc->height);
  // A device lost before the feature is added refuses every buffer: the decals stay on the CPU
  // side while the program ends.
  s->has_gpu = gpu_created() && !gpu_device_lost() ? 1 : 0;
  if (s->has_gpu) {
    GpuStreamBufferDesc sd = {};
    sd.kind = GPU_BUFFER_STORAGE;
    sd.stride = DECAL_RECORD_BYTES;
    sd.initial_count = s->max_decals;
    sd.allocator = a;
    sd.name = "decal record buffer";
    gpu_stream_buffer_create(&s->record_buffer, &sd);
    sd.stride = 4;
    sd.initial_count = DECAL_MAX_TEXTURES;
    sd.name = "decal image srv indices";
    gpu_stream_buffer_create(&s->image_indices, &sd);
    // Writes the whole index table once; afterwards resolve_textures writes only the slot it adds.
    gpu_stream_buffer_write(&s->image_indices, 0, s->image_index_words, DECAL_MAX_TEXTURES);
    make_tile_buffers(s);
    // The counts 0, 3 and 1 have to agree with what decal_system_tiles_pass binds: no read
    // buffers, three written ones and one texture.
    s->tiles_pipeline = renderer_tile_compute_program(a, "decal_tiles", decal_tiles_words, sizeof(decal_tiles_words), sizeof(DecalTilesParams),
                                      "_DecalTilesParams", 0, 3, 1, 8, 8);
    // Two read and two written buffers, no texture. The group width of 64 is the divisor the
    // scatter dispatch uses on the visible count.
    s->scatter_pipeline = renderer_tile_compute_program(a, "decal_scatter", decal_scatter_words, sizeof(decal_scatter_words),
                                        sizeof(DecalScatterParams), "_DecalScatterParams", 2, 2, 0, 64, 1);
  }
  LOG_INFO(RCH, "decals: % max, %x% tiles (% px)", s->max_decals, s->tiles_x, s->tiles_y, s->tile_size);
}

void decal_system_resize(DecalSystem* s, u32 width, u32 height) {
  // An unchanged size keeps the buffers and their handles. Otherwise both are replaced, so whoever
  // published the old handles must publish again, as decals_resize does.
  if (width == s->width && height == s->height) return;
  make_tile_grid(s, width, height);
  if (s->has_gpu) {
    destroy_tile_buffers(s);
    make_tile_buffers(s);
  }
}

// Releases only GPU objects. The CPU arrays belong to the allocator and go with the feature's
// arena in decals_free.
void decal_system_destroy(DecalSystem* s) {
  if (s->has_gpu) {
    gpu_stream_buffer_destroy(&s->record_buffer);
    gpu_stream_buffer_destroy(&s->image_indices);
    destroy_tile_buffers(s);
    if (s->tiles_pipeline) gpu_destroy_compute_pipeline(s->tiles_pipeline);
    if (s->scatter_pipeline) gpu_destroy_compute_pipeline(s->scatter_pipeline);
    if (s->placeholder_depth) gpu_destroy_render_target(s->placeholder_depth);
    s->tiles_pipeline = s->scatter_pipeline = 0;
    s->placeholder_depth = 0;
    for (u32 i = 0; i < s->texture_count; i++)
      if (s->textures[i].texture) gpu_destroy_texture(s->textures[i].texture);
  }
  s->texture_count = 0;
  // Makes a second call skip the GPU part, whose stream buffers are already gone.
  s->has_gpu = 0;
}

// Answers 0 when the decal could be made now, 1 while a texture is loading and 2 when one is
// refused. It adds nothing to the table, but a refusal is logged.
u32 decal_textures_pending(DecalSystem* s, const RendererDecalDesc* desc) {
  TextureFacts facts[3];
  i32 slots[3];
  return check_all(s, desc, facts, slots);
}

u64 decal_create(DecalSystem* s, const RendererDecalDesc* desc) {
  if (s->decals.count >= s->max_decals) {
    LOG_ERROR(RCH, "decals: count exceeds max_decals (%); the decal is not made", s->max_decals);
    return 0;
  }
  if (desc->layer_mask == 0) {
    LOG_ERROR(RCH, "decals: create with empty layers — use DECAL_LAYERS_ALL; the decal is not made");
    return 0;
  }
  u16 slots[3];
  // Runs before the entry is allocated, so a refused or loading texture leaves no half-made decal
  // behind.
  if (!resolve_textures(s, desc, slots)) return 0;
  DecalEntry* e;
  const u64 h = handle_array_alloc_place(&s->decals, &e);
  if (!h) return 0;
  memset(e, 0, sizeof *e);
  e->desc = *desc;
  e->sequence = s->sequence++;
  e->visible = 1;
  memcpy(e->slots, slots, sizeof slots);
  return h;
}

// An unknown handle is ignored. The sequence and the visible flag are not touched, so an edited
// decal keeps its place among decals of equal priority.
void decal_set(DecalSystem* s, u64 handle, const RendererDecalDesc* desc) {
  DecalEntry* e = handle_array_get(&s->decals, handle);
  if (!e) return;
  if (desc->layer_mask == 0) {
    LOG_ERROR(RCH, "decals: set with empty layers — use DECAL_LAYERS_ALL; the decal is unchanged");
    return;
  }
  // Moving or recolouring a decal keeps its slots and skips the asset checks.
  const bool textures_changed = e->desc.albedo != desc->albedo || e->desc.normal != desc->normal || e->desc.orm != desc->orm;
  if (textures_changed) {
    u16 slots[3];
    if (!resolve_textures(s, desc, slots)) {
      // The decal keeps its old textures and takes the rest of the description.
      RendererDecalDesc kept = *desc;
      // Since the entry still names the old textures, a later call with the same new ones differs
      // again and retries them, for example once they have loaded.
      kept.albedo = e->desc.albedo, kept.normal = e->desc.normal, kept.orm = e->desc.orm;
      e->desc = kept;
      return;
    }
    memcpy(e->slots, slots, sizeof slots);
  }
  e->desc = *desc;
}

void decal_set_visible(DecalSystem* s, u64 handle, u32 visible) {
  DecalEntry* e = handle_array_get(&s->decals, handle);
  if (e) e->visible = visible ? 1 : 0;
}

// Frees the entry only. Its textures keep their slots, so a new decal can use them without another
// load into the table.
void decal_destroy(DecalSystem* s, u64 handle) { handle_array_free(&s->decals, handle); }

const DecalEntry* decal_get(const DecalSystem* s, u64 handle) { return handle_array_get(&s->decals, handle); }

void decal_system_dispatch(DecalSystem* s, const Camera* culling, const DecalView* views, u32 view_count, GpuTexture depth) {
  QX_ASSERTF(on_main_thread(), "decal dispatch: main thread only");
  (void)views;
  (void)depth;
  // Reset before the early returns, so a frame without a camera or without decals does not show
  // the last frame's list.
  s->visible_count = 0;
  if (!culling) return;
  QX_ASSERTF(view_count >= 1 && view_count <= s->view_count, "decal dispatch: view_count past the system's");
  if (s->decals.count == 0) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  DecalSortPair* pairs = (DecalSortPair*)arena_alloc(scope.arena, (u64)s->decals.count * sizeof(DecalSortPair), 16, 0);
  u32 n = 0;
  for (u32 i = 0; i < s->decals.count; i++) {
    const DecalEntry* e = &s->decals.items[i];
    if (!e->visible) continue;
    const u8 mask = e->desc.view_mask;
    // A view mask of 0 means every view; otherwise one shared bit with the frame's mask is enough.
    if (mask && !(mask & s->frame_view_mask)) continue;
    const v3 c = e->desc.position;
    const f32 sx = e->desc.size.x, sy = e->desc.size.y, sz = e->desc.size.z;
    // Half the box diagonal, the radius of a sphere around the box at any rotation. A box of 2 x 2
    // x 1 gives sqrt(9 / 4) = 1.5.
    const f32 radius = sqrtf((sx * sx + sy * sy + sz * sz) / 4.0f);
    bool inside = true;
    for (u32 p = 0; p < 6 && inside; p++) {
      const v4 pl = culling->frustum.planes[p];
      // Counts on plane normals of unit length that point into the frustum. The sphere is dropped
      // only when it lies wholly behind one plane, so some decals just outside a corner are kept.
      inside = pl.x * c.x + pl.y * c.y + pl.z * c.z + pl.w >= -radius;
    }
    if (!inside) continue;
    // Keys sort ascending, so a higher priority comes first and, within one priority, the newer
    // decal. Sequence 6 has low bits 0xFFFFFFF9, which is below 0xFFFFFFFA for sequence 5.
    pairs[n++] = DecalSortPair{decal_sort_key(e->desc.priority, e->sequence), handle_array_handle_at(&s->decals, i)};
  }
  // Keys are distinct (so are sequences): the order is total.
  std::sort(pairs, pairs + n, [](const DecalSortPair& a, const DecalSortPair& b) { return a.key < b.key; });
  // The handles are copied out before the scratch scope ends, because `pairs` does not outlive it.
  for (u32 i = 0; i < n; i++) s->visible[i] = pairs[i].handle;
  temp_scope_end(&scope);
  // Record i describes visible[i], so the GPU records have the same order as the sorted handles.
  for (u32 i = 0; i < n; i++) decal_gpu_record(handle_array_get(&s->decals, s->visible[i]), &s->records[i]);
  if (n && s->has_gpu) {
    // Both stream buffers are flushed before the passes below read them or hand them on; this also
    // carries texture slots added since the last flush.
    gpu_stream_buffer_write(&s->record_buffer, 0, s->records, n);
    gpu_stream_buffer_flush(&s->record_buffer);
    gpu_stream_buffer_flush(&s->image_indices);
  }
  s->visible_count = n;
  // The words needed this frame: 33 visible decals need 2. The mask buffer itself stays sized for
  // max_decals.
  s->words_per_tile = div_up(n, 32);
  // Without views the culling, sorting and record upload are still done, but no tile masks are
  // built.
  if (!n || !views) return;
  // The depth target serves only a single view; stereo views see the placeholder.
  for (u32 v = 0; v < view_count; v++) decal_system_tiles_pass(s, &views[v], v, view_count == 1 ? depth : 0);
}

void decal_system_tiles_pass(DecalSystem* s, const DecalView* view, u32 v, GpuTexture depth) {
  QX_ASSERTF(v < s->view_count, "decal dispatch: view_count past the system's");
  if (!s->has_gpu || !s->visible_count || !s->tile_bitmask) return;
  // Both programs must be ready before either runs, so the scatter never adds to masks that the
  // tiles pass has not emptied.
  if (gpu_compute_pipeline_status(s->tiles_pipeline) != 1 || gpu_compute_pipeline_status(s->scatter_pipeline) != 1) return;
  const u32 tiles = s->tiles_x * s->tiles_y;
  if (!depth && !s->placeholder_depth) {
    // Made on first need: a frame that always has its depth target never binds it.
    GpuRenderTargetDesc dd = {};
    dd.name = "decal: placeholder depth";
    dd.width = dd.height = 1;
    dd.depth_only = 1;
    dd.needs_depth = 1;
    dd.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    // A single texel is enough: it only fills the texture binding, and `has_depth` 0 tells the
    // program that there is no scene depth.
    s->placeholder_depth = gpu_make_render_target(&dd);
  }
  const GpuTexture depth_tex = depth ? depth : gpu_get_render_target_depth(s->placeholder_depth);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;

  gpu_buffer_barrier(s->tile_meta, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(s->tile_bitmask, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(s->tile_debug, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(depth_tex, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(s->tiles_pipeline);
  b->uav_buffer_count = 3;
  b->uav_buffers[0] = s->tile_meta;
  b->uav_buffers[1] = s->tile_bitmask;
  b->uav_buffers[2] = s->tile_debug;
  b->texture_count = 1;
  b->textures[0] = depth_tex;
  gpu_apply_compute_bindings(b);
  DecalTilesParams tp = {};
  tp.tiles_x = s->tiles_x, tp.tiles_y = s->tiles_y, tp.words_alloc = mask_words_alloc(s);
  tp.render_w = s->width, tp.render_h = s->height;
  tp.near_plane = view->near_plane, tp.far_plane = view->far_plane;
  tp.has_depth = depth ? 1 : 0;
  // The step per view is the one make_tile_buffers used. For view 1 with 8160 tiles and 32 words
  // it is 8160 x 2 x 32 = 522240 words, just past view 0's range.
  tp.word_base = v * tiles * 2 * mask_words_alloc(s);
  tp.tile_base = v * tiles;
  tp.tile_size = s->tile_size;
  gpu_apply_compute_uniforms(0, &tp, sizeof tp);
  // One group for each tile of the grid.
  gpu_dispatch(s->tiles_x, s->tiles_y, 1);
  // The scatter binds the tile metadata as an input, so the tiles pass's writes must be finished
  // and visible first.
  gpu_buffer_barrier(s->tile_meta, GPU_ACCESS_READ);
  // The scatter adds to the masks and counts the tiles pass emptied.
  gpu_buffer_barrier(s->tile_bitmask, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(s->tile_debug, GPU_ACCESS_STORAGE);

  gpu_buffer_barrier(s->record_buffer.gpu_buffer, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(s->scatter_pipeline);
  // Clears the tiles pass's texture and third written buffer, which the scatter program does not
  // declare.
  memset(b, 0, sizeof *b);
  b->srv_buffer_count = 2;
  b->srv_buffers[0] = s->record_buffer.gpu_buffer;
  b->srv_buffers[1] = s->tile_meta;
  b->uav_buffer_count = 2;
  b->uav_buffers[0] = s->tile_bitmask;
  b->uav_buffers[1] = s->tile_debug;
  gpu_apply_compute_bindings(b);
  DecalScatterParams sp = {};
  memcpy(sp.view, view->view, sizeof sp.view);
  memcpy(sp.view_proj, view->view_proj, sizeof sp.view_proj);
  mat4 vp;
  memcpy(vp.m, view->view_proj, sizeof vp.m);
  const mat4 inv = mat4_inverse(&vp);  // zeros when singular
  memcpy(sp.inv_view_proj, inv.m, sizeof sp.inv_view_proj);
  // `words` follows the visible count while `word_base` follows the capacity, so the two must not
  // be exchanged.
  sp.tiles_x = s->tiles_x, sp.tiles_y = s->tiles_y, sp.words = s->words_per_tile, sp.decal_count = s->visible_count;
  sp.render_w = s->width, sp.render_h = s->height;
  sp.near_plane = view->near_plane, sp.far_plane = view->far_plane;
  sp.word_base = tp.word_base, sp.tile_base = tp.tile_base, sp.tile_size = s->tile_size;
  gpu_apply_compute_uniforms(0, &sp, sizeof sp);
  // Decals go 64 to a group along x, and each row of tiles has its own row of groups. For 65
  // visible decals and 68 tile rows this is 2 x 68 groups.
  gpu_dispatch(div_up(s->visible_count, 64), s->tiles_y, 1);
  // Leaves the masks and counts readable for the passes that use them after this one.
  gpu_buffer_barrier(s->tile_bitmask, GPU_ACCESS_READ);
  gpu_buffer_barrier(s->tile_debug, GPU_ACCESS_READ);
}

void decal_system_dispatch_mono(DecalSystem* s, const Camera* view, GpuTexture depth) {
  if (!view) {
    // A null culling camera makes the dispatch empty the visible list and return before it looks
    // at the views.
    decal_system_dispatch(s, nullptr, nullptr, 1, depth);
    return;
  }
  DecalView v = {};
  memcpy(v.view, view->view.m, sizeof v.view);
  memcpy(v.view_proj, view->view_proj.m, sizeof v.view_proj);
  v.near_plane = view->near_plane;
  v.far_plane = view->far_plane;
  // The same camera both culls and supplies the single view, so the depth image can be used.
  decal_system_dispatch(s, view, &v, 1, depth);
}

u32 decal_system_tiles_x(const DecalSystem* s) { return s->tiles_x; }
u32 decal_system_tiles_y(const DecalSystem* s) { return s->tiles_y; }
u32 decal_system_words_per_tile(const DecalSystem* s) { return s->words_per_tile; }
u32 decal_system_visible_count(const DecalSystem* s) { return s->visible_count; }
// Words between the starts of two views' masks. It has to equal the step of `word_base` in
// decal_system_tiles_pass, since the shading reads this value from "_QxDecals".
u32 decal_system_view_words(const DecalSystem* s) { return s->tiles_x * s->tiles_y * 2 * div_up(s->max_decals, 32); }
GpuBuffer decal_system_record_buffer(const DecalSystem* s) { return s->has_gpu ? s->record_buffer.gpu_buffer : 0; }
GpuBuffer decal_system_image_buffer(const DecalSystem* s) { return s->has_gpu ? s->image_indices.gpu_buffer : 0; }
GpuBuffer decal_system_bitmask_buffer(const DecalSystem* s) { return s->tile_bitmask; }
GpuBuffer decal_system_tile_meta_buffer(const DecalSystem* s) { return s->tile_meta; }
GpuBuffer decal_system_tile_debug_buffer(const DecalSystem* s) { return s->tile_debug; }

// ---- the feature -------------------------------------------------------------------------------

namespace {

// Called every recorded frame and after a resize, because the system can replace its buffers and
// readers would otherwise keep old handles.
void decals_publish_buffers(RendererState* r, DecalsFeature* f) {
  renderer_feature_publish_buffer(r, f->feature, "_DecalRecords", decal_system_record_buffer(&f->system));
  renderer_feature_publish_buffer(r, f->feature, "_DecalImages", decal_system_image_buffer(&f->system));
  renderer_feature_publish_buffer(r, f->feature, "_DecalBitmask", decal_system_bitmask_buffer(&f->system));
}

void decals_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  DecalsFeature* f = (DecalsFeature*)user;
  DecalSystem* s = &f->system;
  // Set before the dispatch below, which tests each decal's view mask against it.
  s->frame_view_mask = renderer_view_mask(r);
  if (ctx->view_count <= 1 || !ctx->camera) {
    decal_system_dispatch_mono(s, ctx->camera, ctx->depth_image);
  } else {
    DecalView views[2] = {};
    // Limits the loop to the two entries of `views`.
    const u32 count = ctx->view_count < 2 ? ctx->view_count : 2;
    for (u32 v = 0; v < count; v++) {
      const SceneViewRecord& sv = r->scene_views[v];
      memcpy(views[v].view, sv.view.m, sizeof views[v].view);
      memcpy(views[v].view_proj, sv.view_proj_unjittered.m, sizeof views[v].view_proj);
      views[v].near_plane = sv.near_plane;
      views[v].far_plane = sv.far_plane;
    }
    // The count is held to the number of views the buffers were made for, which the dispatch
    // asserts. One camera culls for all views, so they share a single visible list.
    decal_system_dispatch(s, ctx->camera, views, count <= s->view_count ? count : s->view_count, ctx->depth_image);
  }
  u32 block[8] = {};
  block[0] = decal_system_tiles_x(s);
  block[1] = decal_system_tiles_y(s);
  // The early returns of the dispatch leave the word count of an older frame in place, so an empty
  // list must publish 0 here.
  block[2] = s->visible_count ? decal_system_words_per_tile(s) : 0;
  block[3] = decal_system_visible_count(s);
  block[4] = decal_system_view_words(s);
  block[5] = s->tile_size;  // the shading walk's tile of a pixel
  renderer_set_uniforms(r, f->feature, "_QxDecals", block, sizeof block);
  decals_publish_buffers(r, f);
}

void decals_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  QX_ASSERTF(on_main_thread(), "decal flush: main thread only");
  DecalsFeature* f = (DecalsFeature*)user;
  // Decal textures reach the shaders through "_DecalImages": the two arrays are never set, so
  // nothing is published under them and materials sampling them see the white fallback.
  static const char* names[2] = {"_DecalTex", "_DecalTexSrgb"};
  const GpuTexture arrays[2] = {0, 0};
  for (u32 i = 0; i < 2; i++)
    if (arrays[i] != f->published[i]) {
      renderer_feature_publish(r, f->feature, names[i], arrays[i]);
      f->published[i] = arrays[i];
    }
}

void decals_resize(RendererState* r, u32 render_w, u32 render_h, u32, u32, void* user) {
  DecalsFeature* f = (DecalsFeature*)user;
  // The resize may destroy the published tile buffers, so the new handles are published straight
  // after it.
  decal_system_resize(&f->system, render_w, render_h);
  decals_publish_buffers(r, f);
}

void decals_free(DecalsFeature* f) {
  decal_system_destroy(&f->system);
  // Comes last because `f` and the system's arrays live inside this arena; nothing may touch `f`
  // afterwards.
  arena_destroy(f->arena);
}

void decals_destroy_callback(RendererState*, void* user) { decals_free((DecalsFeature*)user); }

}  // namespace

u32 renderer_decals_add(RendererState* r, u32 max_decals, AssetSystem* assets) {
  Arena* arena = arena_create(4ull << 20, 4096);
  if (!arena) return 0;
  arena_set_name(arena, "renderer: qx_decals");
  Allocator al;
  arena_allocator(&al, arena);
  DecalsFeature* f = (DecalsFeature*)al.alloc(al.ctx, sizeof(DecalsFeature), 16, 1);
  // The system keeps a pointer to its allocator, so the allocator is copied into the feature. A
  // pointer to the local `al` would dangle after this function returns.
  f->allocator = al;
  f->arena = arena;
  DecalSystemDesc d = {};
  d.allocator = &f->allocator;
  d.assets = assets;
  d.width = r->render_width, d.height = r->render_height;
  d.max_decals = max_decals;
  d.view_count = r->view_count;
  decal_system_init(&f->system, &d);
  RendererFeatureDesc fd = {};
  fd.name = "qx_decals";
  fd.user_data = f;
  // A pipeline without the depth prepass phase (a test's or a tool's own) keeps the decals on the
  // CPU without the frame's work.
  const RendererPipeline* main = r->pipelines[0];
  // Tests the phase's bit in the first pipeline. With no pipeline there, the callback is set as if
  // the phase existed.
  if (!main || (main->hosted_phases >> RENDERER_PHASE_AFTER_DEPTH_PREPASS & 1))
    fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = decals_record;
  fd.prepare = decals_prepare;
  fd.resize = decals_resize;
  fd.destroy = decals_destroy_callback;
  fd.outputs[0] = {"_DecalTex", 2, 1};
  fd.outputs[1] = {"_DecalTexSrgb", 2, 1};
  fd.order = -1000000;
  const u32 h = renderer_add_feature(r, &fd);
  if (!h) {
    // The feature was not taken on, so its destroy callback cannot be relied on to release the GPU
    // objects and the arena.
    decals_free(f);
    return 0;
  }
  // The callbacks publish buffers and uniforms under this handle, so it must be stored before a
  // frame or a resize runs them.
  f->feature = h;
  return h;
}

// Answers null for a null renderer and when the feature was never added, so callers must test the
// result.
DecalsFeature* renderer_decals_feature(RendererState* r) {
  if (!r) return nullptr;
  const u32 h = renderer_find_feature(r, "qx_decals");
  return h ? (DecalsFeature*)renderer_feature_user_data(r, h) : nullptr;
}
