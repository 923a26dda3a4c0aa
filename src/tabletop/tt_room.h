// The table picture: lighting presets, room textures and the furnished room.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct MeshBuilder;
struct SubMeshDesc;
struct TableStyle;
struct TtMeshes;
struct TtTableVisuals;

// ---- table picture: lighting presets, room textures, the furnished room and the table's meshes ----

static inline bool tt_handle_valid(u64 handle) { return handle > 0xFFFFFFFFull; }

// "brassel", "studio", "hearth", "moonlit", "salon", "void" and their display names (room mod 6).
const char* tt_room_id(u32 room);
const char* tt_room_display_name(u32 room);
// The room's preset (room mod 6; a null style: 0) as the renderer's directional light, ambient
// light and post-processing grade; the block's other fields keep their values. Null renderer: nothing.
void tt_lighting_apply(RendererState* r, const TableStyle* style, u32 cast_shadows, f32 exposure_bias,
                       f32 contrast_base, f32 bloom_base);
// The developer switch QX_RENDER_FEATURES: a comma list of the optional scene features to switch
// on in the renderer's creation settings ("atmosphere", "clouds", "height_fog", "water", "gbuffer",
// "auto_exposure", "bloom", "probes"; "gtao" and "ssr" with the depth pre-pass and its normals that
// they read, "ssr" also in the G-buffer mode; "taau" the G-buffer mode upscaled temporally from a
// render size below the output, its preset following the graphics quality; other names are left to
// whom they concern). Null or empty: nothing changes.
void tt_render_features_apply(RendererInitDesc* desc, const char* list);

// Room textures: texels as 0..255 RGB, painters into RGBA8 buffers (alpha 255, every pixel written).
enum : u32 { TT_ROOM_MARQUETRY_SIZE = 256, TT_ROOM_PANEL_WIDTH = 1024, TT_ROOM_PANEL_HEIGHT = 96 };
v3 tt_room_oak_floor_texel(u32 x, u32 y);
v3 tt_room_wool_texel(u32 x, u32 y);
void tt_room_texels_paint(u8* out, u32 width, u32 height, v3 (*texel)(u32 x, u32 y));
void tt_room_marquetry_paint(u8* out);
void tt_room_panel_grain_paint(u8* out);
// Levels 1.. of an RGBA8 sRGB chain in place after level 0 (quadratic mean of R, G, B; rounded mean of A).
void tt_room_srgb_mip_chain(u8* chain, u32 width, u32 height, u32 levels);
u64 tt_room_mip_chain_size(u32 width, u32 height, u32 levels);
// An RGBA8 sRGB texture with its chain built here; 0 without a GPU device.
u64 tt_room_texture_create(Allocator* allocator, const u8* pixels, u32 width, u32 height, u32 levels, const char* name);
// A clone of the renderer's default material with "color", "smoothness" and, for a valid texture,
// "albedo"; 0 when the renderer has no default material.
u64 tt_room_material(RendererState* r, const f32 color[4], f32 smoothness, u64 albedo);
u64 tt_room_marquetry_material(RendererState* r, Allocator* allocator);
u64 tt_room_panel_grain_material(RendererState* r, Allocator* allocator);

// The furnished room.
struct TtRoomLightDesc {
  v3 position;
  f32 radius;
  v3 color;
  f32 intensity;
};
void tt_room_furniture_add(MeshBuilder* builder);  // slots 0..4: trestle, walls, wood, brass, glass
void tt_room_quad_fill(SubMeshDesc* out, Arena* arena, f32 repeat);
void tt_room_cushion_fill(SubMeshDesc* out, Arena* arena);
u64 tt_room_quad(RendererState* r, Allocator* allocator, f32 repeat);
u64 tt_room_cushion(RendererState* r, Allocator* allocator);
u64 tt_room_light_create(RendererState* r, const TtRoomLightDesc* desc);
void tt_room_light_destroy(RendererState* r, u64 light);
void tt_room_meshes_build(RendererState* r, TtTableVisuals* visuals);
// On in room 0 with a shape: builds the meshes once, keeps the lights, respawns the ten entities.
// Otherwise removes the entities and lights.
void tt_room_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex, f32 ez);
