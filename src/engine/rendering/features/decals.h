// Decals: oriented boxes that project an albedo, a normal and an ORM texture onto the surfaces
// inside them. The decal system keeps the decals on the CPU, checks and loads their textures into
// one table of square textures of one size and format family, and every frame culls the decals
// against the view, sorts them by priority and packs the visible ones into 64-byte GPU records.
// The "qx_decals" feature owns the system and publishes what forward shading reads.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_environment.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct Camera;
struct RendererState;

static constexpr u32 DECAL_MAX_TEXTURES = 1024;
static constexpr u16 DECAL_SLOT_NONE = 8191;
static constexpr u8 DECAL_LAYERS_ALL = 255;
static constexpr u32 DECAL_DEFAULT_MAX = 256;
static constexpr u32 DECAL_DEFAULT_TILE = 32;
static constexpr u32 DECAL_RECORD_BYTES = 64;

static_assert(sizeof(RendererDecalDesc) == 104, "decal description layout");

struct DecalSystemDesc {
  Allocator* allocator;
  AssetSystem* assets;  // may be null: textures then cannot be used
  u32 width, height;    // render size
  u32 max_decals;       // 0: 256
  u32 tile_size;        // 0: 32
  u32 view_count;       // 0: 1
};

struct DecalEntry {
  RendererDecalDesc desc;
  u32 sequence;  // the creation counter's value
  u32 visible;
  u16 slots[3];  // albedo, normal, ORM texture slots; DECAL_SLOT_NONE for none
  u8 zero;
};

struct DecalTexture {
  u64 asset;
  GpuTexture texture;
  u8 srgb;
};

// The 64-byte GPU record (see decal_gpu_record).
struct DecalGpuRecord {
  f32 rows[3][4];  // world to box: points inside map to -1..1 on each axis
  u32 slots_layers;
  u32 color;
  u32 fades;
  u16 emission;
  u16 slots_high;
};
static_assert(sizeof(DecalGpuRecord) == DECAL_RECORD_BYTES, "decal record layout");

// One view of the tile passes.
struct DecalView {
  f32 view[16];
  f32 view_proj[16];
  f32 near_plane, far_plane;
};

struct DecalSystem {
  Allocator* allocator;
  AssetSystem* assets;
  HandleArray<DecalEntry> decals;
  u32 sequence;  // the next creation's number
  DecalTexture* textures;  // DECAL_MAX_TEXTURES entries
  u32 texture_count;
  u32 texture_size;    // texels across, fixed by the first texture (0 before)
  u32 texture_mips;    // the full chain of texture_size
  u32 texture_family;  // format family, fixed by the first texture (0 before)
  u32 texture_format;  // the first texture's GL internal format (for messages)
  // Assets whose refusal was logged (each is reported once).
  u64* reported;
  u32 reported_count, reported_capacity;
  u8 frame_view_mask;
  GpuStreamBuffer record_buffer;  // "decal record buffer": max_decals records
  GpuStreamBuffer image_indices;  // "decal image srv indices": 1024 x u32
  u32* image_index_words;         // CPU copy of the image indices
  u64* visible;        // the frame's visible handles, sorted
  DecalGpuRecord* records;  // the frame's packed records
  u32 visible_count;
  u32 words_per_tile;
  u32 max_decals;
  // Per tile and view: "decal tile meta" (16 bytes), "decal tile bitmask" (2 x W words, W =
  // ceil(max_decals / 32)) and "decal tile debug counts" (one word).
  GpuBuffer tile_meta, tile_bitmask, tile_debug;
  GpuRenderTarget placeholder_depth;  // "decal: placeholder depth", 1 x 1
  GpuComputePipeline tiles_pipeline, scatter_pipeline;
  u32 tile_size, tiles_x, tiles_y;
  u32 width, height;
  u32 view_count;
  u32 has_gpu;
};

// ---- the system ------------------------------------------------------------------------------

void decal_system_init(DecalSystem* system, const DecalSystemDesc* desc);
void decal_system_resize(DecalSystem* system, u32 width, u32 height);
void decal_system_destroy(DecalSystem* system);
// 0: every texture is resident and usable; 1: some texture is still loading; 2: some texture is
// refused (logged once per texture on "rendering"), the decal would not be drawn.
u32 decal_textures_pending(DecalSystem* system, const RendererDecalDesc* desc);
// The decal's handle, or 0 when it cannot be made (a texture refused, logged once per texture;
// the table full; empty layers).
u64 decal_create(DecalSystem* system, const RendererDecalDesc* desc);
// Replaces the description (sequence and visibility stay); when a changed texture is refused the
// decal keeps its old textures.
void decal_set(DecalSystem* system, u64 handle, const RendererDecalDesc* desc);
void decal_set_visible(DecalSystem* system, u64 handle, u32 visible);
void decal_destroy(DecalSystem* system, u64 handle);
const DecalEntry* decal_get(const DecalSystem* system, u64 handle);
// Culls, sorts and packs the visible decals (main thread only). `culling` may be null (nothing
// is visible); `views` gives view_count views for the tile passes.
void decal_system_dispatch(DecalSystem* system, const Camera* culling, const DecalView* views, u32 view_count,
                           GpuTexture depth);
void decal_system_dispatch_mono(DecalSystem* system, const Camera* view, GpuTexture depth);

u32 decal_system_tiles_x(const DecalSystem* system);
u32 decal_system_tiles_y(const DecalSystem* system);
u32 decal_system_words_per_tile(const DecalSystem* system);
u32 decal_system_visible_count(const DecalSystem* system);
// Tile mask words per view: tiles x 2 x ceil(max_decals / 32).
u32 decal_system_view_words(const DecalSystem* system);
GpuBuffer decal_system_record_buffer(const DecalSystem* system);
GpuBuffer decal_system_image_buffer(const DecalSystem* system);
GpuBuffer decal_system_bitmask_buffer(const DecalSystem* system);
GpuBuffer decal_system_tile_meta_buffer(const DecalSystem* system);
GpuBuffer decal_system_tile_debug_buffer(const DecalSystem* system);
// The two tile programs for view `view_index` (the frame's records must be packed): the tile
// meta from `depth` (0 binds the placeholder: every tile spans near to far plane), then the
// tile masks of the visible decals.
void decal_system_tiles_pass(DecalSystem* system, const DecalView* view, u32 view_index, GpuTexture depth);

// ---- records -----------------------------------------------------------------------------------

// The sort key: higher priority first, then the newest decal first.
u64 decal_sort_key(u8 priority, u32 sequence);
// The three world-to-box rows of a decal (axis / half size, -(axis . position) / half size).
void decal_box_planes(const RendererDecalDesc* desc, f32 rows[3][4]);
void decal_gpu_record(const DecalEntry* entry, DecalGpuRecord* out);
// The IEEE half of f (sign kept, mantissa truncated, below 2^-14 zero, from 2^16 infinity).
u16 decal_half_truncated(f32 f);

// ---- the feature ------------------------------------------------------------------------------

struct DecalsFeature {
  DecalSystem system;
  Allocator allocator;
  Arena* arena;
  u32 feature;
  GpuTexture published[2];
};

// The "qx_decals" feature; its handle, or 0 on failure.
u32 renderer_decals_add(RendererState* r, u32 max_decals, AssetSystem* assets);
// The feature record of a renderer, or null without the feature.
DecalsFeature* renderer_decals_feature(RendererState* r);
