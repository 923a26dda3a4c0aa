// Board mats: the thirteen presets, their images requested through the asset system and found in
// the renderer's texture table, the plain "GameBoard" and the tiled mat board the per-frame update
// puts in its place once a chosen mat's image is loaded.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "tabletop/meshes/tt_meshes.h"

#include <math.h>
#include <string.h>

namespace {

// Keeps the one board entity in step with the mat chosen in the HUD state. Choosing a mat other
// than plain only records the choice; the per-frame update resolves its texture and replaces the
// old board once that is there, so the previous board stays visible meanwhile. Bundled pictures
// are loaded on demand, with asset and texture handles cached per preset in TtMeshes. The entity,
// tile size and texture last drawn are kept there too, and the update compares against them so
// that an unchanged board is not rebuilt.
const TtBoardMatInfo kMats[TT_BOARD_MATS] = {
    {"plain", "Plain", ""},
    {"water", "Cold Water", "Desert"},
    {"dunes", "Sand Dunes", "Desert"},
    {"grass", "Grass", "Highlands"},
    {"magma", "Magma", "Highlands"},
    {"koi", "Koi Pond", "Fantasy Forest"},
    {"forest", "Forest Floor", "Fantasy Forest"},
    {"ice", "Ice", "Frozen Tundra"},
    {"snow", "Snow", "Frozen Tundra"},
    {"pixel", "8-bit Water", "8-bit"},
    {"plague", "Plague Swamp", "Muddy Battlefield"},
    {"mud", "Muddy Treads", "Muddy Battlefield"},
    {"custom", "Custom image", ""},
};

// The zeroed description would have a scale of 0 and no valid rotation, so the identity quaternion
// and unit scale are set by hand.
EcsRendererSpawnDesc board_desc(u64 submesh, u64 material, u32 static_shadow) {
  EcsRendererSpawnDesc d = {};
  d.submesh = submesh;
  d.material = material;
  d.rotation[3] = 1;
  d.scale[0] = d.scale[1] = d.scale[2] = 1;
  d.static_shadow = static_shadow;
  d.name = "GameBoard";
  return d;
}

void destroy_board(EcsWorld* world, TtMeshes* L) {
  // The alive test covers a board that was already destroyed elsewhere. The handle is not cleared
  // here; each caller stores a new entity in it afterwards.
  if (L->game_board_entity && ecs_is_alive(world, L->game_board_entity)) ecs_entity_destroy(world, L->game_board_entity);
}

// Carries the old mesh to release_submesh, because by the time a deferred call runs,
// mat_board_mesh may already name the new one.
struct SubmeshRelease {
  RendererState* renderer;
  u64 submesh;
};
void release_submesh(EcsWorld*, void* data) {
  const SubmeshRelease* s = (const SubmeshRelease*)data;
  renderer_destroy_submesh(s->renderer, s->submesh);
}

void clear_custom(TableHudState* hud) { memset(&hud->mat_custom_hash, 0, sizeof(hud->mat_custom_hash)); }

}  // namespace

TtBoardMatInfo tt_board_mat_info(u32 preset) { return kMats[preset >= 1 && preset <= 12 ? preset : 0]; }

u32 tt_board_mat_from_key(const char* key) {
  // No match is 0xFFFFFFFF because 0 is a valid answer, the plain mat.
  if (!key) return 0xFFFFFFFFu;
  for (u32 i = 0; i < TT_BOARD_MATS; ++i)
    if (strcmp(key, kMats[i].key) == 0) return i;
  return 0xFFFFFFFFu;
}

f32 tt_board_tile_size(f32 tile_m, u32 align) {
  if (!align) return tile_m;
  // 22.222221 is about 1 / 0.045, so this counts steps of 0.045, rounded to the nearest. A tile of
  // 0.18 gives 4 steps and stays 0.18; 0.1 gives 2 steps, so 0.09; 0.01 gives 0, which is raised
  // to 1, so 0.045.
  f32 steps = floorf(tile_m * 22.222221f + 0.5f);
  return (steps > 1 ? steps : 1) * 0.045f;
}

// Works on a clone, so the renderer's default material keeps its own colour and smoothness.
// Returns 0 when there is nothing to clone, which the board update tests for before drawing.
u64 tt_make_plain_material(RendererState* r, v4 color, f32 smoothness) {
  if (!r || !tt_handle_valid(renderer_default_material(r))) return 0;
  u64 m = renderer_clone_material(r, renderer_default_material(r));
  if (!tt_handle_valid(m)) return 0;
  material_set_color(r, m, "color", ColorF32{color.x, color.y, color.z, color.w});
  material_set_float(r, m, "smoothness", smoothness);
  return m;
}

// Meant to be called again until it returns a texture: the asset is requested, uploaded once it is
// ready, and found in the renderer's table on a later call. Until then the answer is 0.
u64 tt_board_mat_texture(TtMeshes* L, RendererState* r, AssetSystem* assets, u32 preset, bool thumbnail) {
  if (!L || preset > 11) return 0;
  // Each preset has two slots, the picture and its thumbnail: the thumbnail of preset 3 is slot 3
  // * 2 + 1 = 7.
  u32 slot = preset * 2 + (thumbnail ? 1 : 0);
  if (tt_handle_valid(L->board_mat_textures[slot])) return L->board_mat_textures[slot];
  if (!assets) return 0;
  // The asset handle is kept, so repeated calls during a pending load do not request it again.
  if (!tt_handle_valid(L->board_mat_assets[slot])) {
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    Allocator temp;
    arena_allocator(&temp, scope.arena);
    const char* pattern = thumbnail ? "bundles/vorel_terrain/mats/%-thumb.jpg" : "bundles/vorel_terrain/mats/%.jpg";
    String path = string_formatf(&temp, pattern, kMats[preset].key);
    AssetLoadDesc d = {};
    d.path = path.value;
    d.type_name = "TextureBlobAsset";
    L->board_mat_assets[slot] = asset_load(assets, &d);
    temp_scope_end(&scope);
  }
  u64 asset = L->board_mat_assets[slot];
  if (!r || !asset_is_ready(assets, asset)) return 0;
  if (!renderer_find_texture(r, asset)) {
    renderer_upload_texture_asset(r, assets, asset);
    return 0;
  }
  u32 n = renderer_texture_count(r);
  for (u32 i = 0; i < n; ++i) {
    u64 owner = 0;
    GpuTexture t = renderer_texture_at(r, i, &owner);
    if (owner == asset) {
      L->board_mat_textures[slot] = t;
      break;
    }
  }
  return L->board_mat_textures[slot];
}

void tt_board_rebuild(EcsWorld* world, RendererState* r, TtMeshes* L) {
  if (!world || !L) return;
  destroy_board(world, L);
  u64 material = L->palette[2];
  // Without a renderer, material or mesh the entity is still spawned, with submesh 0 and no
  // renderer, so game_board_entity names a board either way.
  bool drawn = r && tt_handle_valid(material) && tt_handle_valid(L->board_mesh);
  EcsRendererSpawnDesc d = board_desc(drawn ? L->board_mesh : 0, material, 1);
  L->game_board_entity = ecs_renderer_spawn(world, drawn ? r : nullptr, &d);
  TableHudState* hud = tt_table_hud(world);
  // The choice is reset together with the board, or the next update would put the old mat back.
  hud->mat_index = 0;
  clear_custom(hud);
}

void tt_board_set_mat(EcsWorld* world, RendererState* r, TtMeshes* L, u32 preset) {
  if (!world || !L) return;
  // Plain is built right here because tt_board_update returns early for preset 0 and would leave
  // the old mat standing.
  if (preset == 0) tt_board_rebuild(world, r, L);
  TableHudState* hud = tt_table_hud(world);
  hud->mat_index = preset;
  clear_custom(hud);
  // The update skips presets 1 to 11 unless the tile size is above 0, so a size is supplied here.
  // The negated test also replaces a NaN.
  if (preset != 0 && !(hud->mat_tile > 0)) hud->mat_tile = 0.18f;
  tt_table_history(world)->dirty = 1;
}

void tt_board_update(EcsWorld* world, RendererState* r, AssetSystem* assets, TtMeshes* L, const TtAssetStore* store) {
  if (!world || !r || !L) return;
  TableHudState* hud = tt_table_hud_find(world);
  if (!hud) return;
  u32 preset = hud->mat_index;
  if (preset == 12 && !(hud->mat_tile > 0)) {
    // A picture stretched over the board (tile size 0), drawn once the store holds it: a table
    // document (a load, an undo step, a received table) names it before the board shows it.
    i32 at = store ? tt_asset_store_find(store, hud->mat_custom_hash.value) : -1;
    const TtAssetEntry* e = at >= 0 ? &store->entries[at] : nullptr;
    if (!e || !e->has_texture || !tt_handle_valid(e->mat_material) || !tt_handle_valid(L->board_mesh)) return;
    // A remembered tile size of 0 marks a stretched picture, so switching between stretched and
    // tiled redraws even when the texture is the same.
    if (L->game_board_entity == L->mat_board_entity && L->mat_board_tile_m == 0 && L->mat_board_texture == e->texture)
      return;
    destroy_board(world, L);
    EcsRendererSpawnDesc d = board_desc(L->board_mesh, e->mat_material, 0);
    L->game_board_entity = ecs_renderer_spawn(world, r, &d);
    L->mat_board_entity = L->game_board_entity;
    L->mat_board_tile_m = 0;
    L->mat_board_texture = e->texture;
    hud->mat_dark = e->dark;
    return;
  }
  if (preset < 1 || preset > 12 || !(hud->mat_tile > 0)) return;
  u64 texture = 0;
  if (preset == 12) {
    i32 at = store ? tt_asset_store_find(store, hud->mat_custom_hash.value) : -1;
    if (at >= 0) texture = store->entries[at].texture;
  } else {
    texture = tt_board_mat_texture(L, r, assets, preset, false);
  }
  f32 t = tt_board_tile_size(hud->mat_tile, hud->mat_aligned);
  if (!tt_handle_valid(texture)) return;
  // The exact float comparison holds because the same mat_tile and mat_aligned give the same t
  // each frame.
  if (L->game_board_entity == L->mat_board_entity && t == L->mat_board_tile_m && texture == L->mat_board_texture) return;
  destroy_board(world, L);
  // The mesh depends only on the tile size, so mats of one size share it. After a stretched
  // picture the remembered size is 0, so the mesh is made again.
  if (t != L->mat_board_tile_m || !tt_handle_valid(L->mat_board_mesh)) {
    // The old board's entity goes at the flush inside a deferred region: its mesh goes after it.
    if (tt_handle_valid(L->mat_board_mesh)) {
      SubmeshRelease rel = {r, L->mat_board_mesh};
      ecs_defer_call(world, release_submesh, &rel, sizeof(rel));
    }
    L->mat_board_mesh = tt_mesh_make_board(r, t);
  }
  // Made once and reused for later mats, with only the albedo exchanged. White leaves the
  // picture's colours untinted.
  if (!tt_handle_valid(L->mat_board_material)) L->mat_board_material = tt_make_plain_material(r, v4{1, 1, 1, 1}, 0.14f);
  if (tt_handle_valid(L->mat_board_material)) material_set_texture(r, L->mat_board_material, "albedo", texture);
  bool drawn = tt_handle_valid(L->mat_board_mesh) && tt_handle_valid(L->mat_board_material);
  EcsRendererSpawnDesc d = board_desc(drawn ? L->mat_board_mesh : 0, L->mat_board_material, 0);
  L->game_board_entity = ecs_renderer_spawn(world, drawn ? r : nullptr, &d);
  // Equal handles mark the current board as made by this update. tt_board_rebuild changes only
  // game_board_entity, so the comparison then fails and a chosen mat is drawn again.
  L->mat_board_entity = L->game_board_entity;
  L->mat_board_tile_m = t;
  L->mat_board_texture = texture;
}
