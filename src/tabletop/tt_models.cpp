// The built-in models and thumbnails of both visual styles: their requests at start-up, the lookup
// of a piece's styled model and material, the swap of the drawn mesh of plain built-in minis,
// tokens and bags, and each style's model colour table.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

// Indexed by style: 0 is "real", 1 is "mod". The model sets and the pairs in the colour table use
// the same index.
const char* const kSetWords[2] = {"real", "mod"};
// The order is fixed: tt_style_piece_model returns these slots by number, from 0 for "hero" to 5
// for "token". Moving a key here would give pieces the wrong model.
const char* const kModelKeys[TT_STYLE_MODELS] = {"hero", "bastion", "meeple", "loot_bag", "coin_purse", "token",
                                                 "table_corner"};
const char* const kThumbKeys[TT_STYLE_THUMBS] = {
    "d4",     "d6",      "d8",     "d10",    "d12",   "d20",  "d100",     "coin",       "chip_1",
    "chip_5", "chip_10", "chip_25", "chip_100", "counter", "cube", "meeple", "disc",       "hero",
    "bastion", "token",  "deck",   "loot_bag", "coin_purse", "zone_hidden", "zone_layout", "zone_random"};

// The request of a built-in model or thumbnail, or 0 without one when this build does not carry it
// (counted in *missing: the start says so in one line instead of a failed read each).
u64 request(AssetSystem* assets, Allocator* temp, const char* pattern, const char* set, const char* key,
            const char* type, u32* missing) {
  // The pattern's first % takes the set word and the second the key, as in
  // "tabletop/models/real/hero.glb".
  String path = string_formatf(temp, pattern, set, key);
  // With a remote URL set, the local check is skipped, since content that is not on this machine
  // may still be fetched.
  if (!(assets->remote_url && assets->remote_url[0])) {
    String mapped = asset_map_path(assets, path.value, nullptr, temp);
    String cooked = asset_map_source_ext(assets, mapped, temp);
    // One hit is enough: the cooked or the mapped path, in the catalog or as a file on disk.
    bool present = asset_catalog_contains(assets, cooked.value) || asset_catalog_contains(assets, mapped.value) ||
                   os_file_exists(cooked.value) || os_file_exists(mapped.value);
    if (!present) {
      ++*missing;
      return 0;
    }
  }
  AssetLoadDesc d = {};
  d.path = path.value;
  d.type_name = type;
  return asset_load(assets, &d);
}

// One palette entry in both looks: the first index of each array is the style, 0 or 1.
struct PaletteRow {
  u32 index;
  f32 colour[2][3];
  f32 metallic[2], smoothness[2];
};
// Only some palette indices have a row; the others get the defaults in tt_style_palette_color.
const PaletteRow kRows[] = {
    {0, {{0.32f, 0.20f, 0.12f}, {0.34f, 0.26f, 0.20f}}, {0, 0}, {0.56f, 0.5f}},
    {4, {{0.82f, 0.19f, 0.20f}, {0.90f, 0.26f, 0.32f}}, {0, 0}, {0.56f, 0.5f}},
    {5, {{0.19f, 0.43f, 0.84f}, {0.24f, 0.58f, 0.96f}}, {0, 0}, {0.56f, 0.5f}},
    {6, {{0.16f, 0.66f, 0.39f}, {0.18f, 0.74f, 0.58f}}, {0, 0}, {0.56f, 0.5f}},
    {7, {{0.92f, 0.72f, 0.24f}, {0.94f, 0.78f, 0.36f}}, {0.86f, 0.72f}, {0.78f, 0.68f}},
    {8, {{0.96f, 0.92f, 0.84f}, {0.94f, 0.96f, 0.99f}}, {0, 0}, {0.56f, 0.5f}},
    {9, {{0.26f, 0.28f, 0.34f}, {0.28f, 0.34f, 0.44f}}, {0, 0}, {0.56f, 0.5f}},
    {13, {{0.84f, 0.47f, 0.24f}, {0.86f, 0.54f, 0.34f}}, {0.84f, 0.68f}, {0.74f, 0.64f}},
    {15, {{0.50f, 0.31f, 0.17f}, {0.36f, 0.38f, 0.44f}}, {0, 0}, {0.56f, 0.5f}},
};

}  // namespace

// A slot out of range gives an empty string, not null, so the result can be used as text without a
// check.
const char* tt_style_model_key(u32 slot) { return slot < TT_STYLE_MODELS ? kModelKeys[slot] : ""; }
const char* tt_style_thumb_key(u32 slot) { return slot < TT_STYLE_THUMBS ? kThumbKeys[slot] : ""; }

// Requests both sets whatever the current style is. It only starts the loads: until a model is
// marked loaded, tt_style_piece_model answers false for it.
void tt_builtin_model_load(TtMeshes* L, AssetSystem* assets) {
  if (!L || !assets) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator temp;
  arena_allocator(&temp, scope.arena);
  u32 missing_models = 0, missing_thumbs = 0;
  for (u32 s = 0; s < 2; ++s) {
    TtModelSet* set = &L->model_sets[s];
    for (u32 m = 0; m < TT_STYLE_MODELS; ++m) {
      set->model_assets[m] =
          request(assets, &temp, "tabletop/models/%/%.glb", kSetWords[s], kModelKeys[m], "ModelBlobAsset", &missing_models);
      // Covers both a model that is not carried and one whose load request returned 0.
      if (!set->model_assets[m]) set->model_failed[m] = 1;
    }
    for (u32 t = 0; t < TT_STYLE_THUMBS; ++t)
      set->thumb_assets[t] = request(assets, &temp, "tabletop/thumbs/%/%.png", kSetWords[s], kThumbKeys[t],
                                     "TextureBlobAsset", &missing_thumbs);
  }
  if (missing_models || missing_thumbs)
    LOG_WARN("tabletop", "built-in content not in this build: % of % models and % of % thumbnails (cooked/tabletop/); "
             "pieces keep their procedural shapes",
             missing_models, 2 * (u32)TT_STYLE_MODELS, missing_thumbs, 2 * (u32)TT_STYLE_THUMBS);
  temp_scope_end(&scope);
}

// Turns a piece's kind, shape and colour into a model slot, then looks that slot up in the style's
// set. On false the outputs are left untouched, and the caller keeps the mesh it has.
bool tt_style_piece_model(const TtMeshes* L, u32 style, u32 kind, u32 shape, u32 colour, bool purse, u64* out_submesh,
                          u64* out_material) {
  if (!L) return false;
  u32 m;
  if (kind == PIECE_KIND_MINI) {
    if (shape == 4) m = 0;
    else if (shape == 5) m = 1;
    else if (shape == 14) m = 2;
    else return false;
  } else if (kind == PIECE_KIND_TOKEN) {
    m = 5;
  } else if (kind == PIECE_KIND_BAG) {
    // The condition is the whole "purse or colour 7", so either one alone picks slot 4, the coin
    // purse; any other bag gets slot 3.
    m = purse || colour == 7 ? 4 : 3;
  } else {
    return false;
  }
  const TtModelSet* set = &L->model_sets[style & 1];
  if (!set->model_loaded[m] || !tt_handle_valid(set->model_submeshes[m])) return false;
  // Colours run from 0 to 15; anything above falls back to 8, which keeps the table lookups below
  // in range.
  u32 c = colour < 16 ? colour : 8;
  u64 material;
  // The two bag models ignore the piece's colour and use the model's own material. The others try
  // the material made for the colour first, then the model's own, and last the plain palette
  // entry.
  if (m == 3 || m == 4 || !tt_handle_valid(set->model_colour_materials[m][c]))
    material = tt_handle_valid(set->model_materials[m]) ? set->model_materials[m] : L->palette[c];
  else
    material = set->model_colour_materials[m][c];
  if (out_submesh) *out_submesh = set->model_submeshes[m];
  if (out_material) *out_material = material;
  return true;
}

// Gives each plain mini, token and bag a new submesh instance in the current style, carrying over
// its transform, visibility, shadow and tint. A piece whose model is not loaded keeps what it
// shows, so calling this again later picks it up.
void tt_style_swap_piece_models(EcsWorld* world, RendererState* r, TtMeshes* L, EcsQuery* pieces) {
  if (!world || !r || !L || !pieces) return;
  u32 style = L->style & 1;
  u64 piece_id = tt_table_piece_id(world);
  u64 bag_id = tt_piece_bag_id(world);
  u64 wt_id = ecs_renderer_component(world, ERC_WORLD_TRANSFORM);
  u64 smi_id = ecs_renderer_component(world, ERC_SUBMESH_INSTANCE);
  u64 vis_id = ecs_renderer_component(world, ERC_VISIBILITY);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // Collected first, changed afterwards: the query is not walked while its tables change.
  u32 cap = 64, n = 0;
  u64* ids = (u64*)arena_alloc(scope.arena, cap * sizeof(u64), alignof(u64), 0);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
      // Anything with its own look is left alone: custom decks and kinds, toolbox items (index 0
      // and up), pieces with a picture and catalog pieces.
      if (!p || p->custom_deck || p->custom_kind || p->toolbox_idx >= 0 || p->asset_hash.len || p->catalog_id.len)
        continue;
      if (p->kind != PIECE_KIND_MINI && p->kind != PIECE_KIND_TOKEN && p->kind != PIECE_KIND_BAG) continue;
      if (n == cap) {
        // The list doubles when full, so the 65th piece moves it to 128 places. The old block
        // stays in the scratch arena until the scope ends.
        u64* grown = (u64*)arena_alloc(scope.arena, 2 * cap * sizeof(u64), alignof(u64), 0);
        memcpy(grown, ids, n * sizeof(u64));
        ids = grown;
        cap *= 2;
      }
      ids[n++] = it.entities[i];
    }
  for (u32 i = 0; i < n; ++i) {
    u64 e = ids[i];
    // Earlier turns of this loop have changed the world, so each entity is checked and its
    // components are fetched afresh instead of being remembered from the first pass.
    if (!ecs_is_alive(world, e)) continue;
    const TablePiece* p = (const TablePiece*)ecs_get(world, e, piece_id);
    const WorldTransform* wt = (const WorldTransform*)ecs_get(world, e, wt_id);
    // A piece without a submesh instance draws nothing that could be replaced.
    if (!p || !wt || !ecs_get(world, e, smi_id)) continue;
    const PieceBag* bag = (const PieceBag*)ecs_get(world, e, bag_id);
    bool purse = bag && bag->infinite;
    u64 submesh = 0, material = 0;
    if (!tt_style_piece_model(L, style, p->kind, p->mesh_index, p->color_index, purse, &submesh, &material)) continue;
    // Without a visibility component the piece's own hidden flag decides, and it casts a shadow.
    const EcsVisibility* vis = (const EcsVisibility*)ecs_get(world, e, vis_id);
    u32 visible = vis ? vis->visible : !p->hidden;
    u32 casts_shadow = vis ? vis->casts_shadow : 1;
    // Copied now, like the visibility and the transform, because removing a component below can
    // move the entity's data and leave p, wt and vis pointing at old memory.
    u32 tint = p->tint_rgba;
    RendererSubmeshInstanceDesc d = {};
    d.submesh = submesh;
    d.material = material;
    memcpy(d.transform.position, &wt->position, sizeof(d.transform.position));
    memcpy(d.transform.rotation, &wt->rotation, sizeof(d.transform.rotation));
    memcpy(d.transform.scale, &wt->scale, sizeof(d.transform.scale));
    d.casts_shadow = (i32)casts_shadow;
    ecs_remove(world, e, smi_id);  // releases the old instance
    u64 inst = renderer_instantiate_submesh(r, &d);
    if (!tt_handle_valid(inst)) continue;
    if (!visible) renderer_submesh_instance_set_visible(r, inst, 0);
    EcsSubMeshInstance smi = {inst};
    ecs_set(world, e, smi_id, &smi);
    // Zero means no tint. The colour is applied last, once the new instance is in place on the
    // entity.
    if (tint) tt_piece_set_color(world, e, tint);
  }
  temp_scope_end(&scope);
}

// Index 7 in style 1 gives (0.94, 0.78, 0.36) with metallic 0.72 and smoothness 0.68. Index 1 has
// no row, so in style 0 it gives the grey 0.92 with metallic 0 and smoothness 0.56. Either output
// pointer may be null.
v4 tt_style_palette_color(u32 style, u32 index, f32* metallic, f32* smoothness) {
  // Only the lowest bit counts, so any style number stays inside the two-element arrays.
  u32 s = style & 1;
  v4 c = {0.92f, 0.92f, 0.92f, 1};
  f32 m = 0, g = s ? 0.5f : 0.56f;
  for (const PaletteRow& row : kRows)
    if (row.index == index) {
      c = v4{row.colour[s][0], row.colour[s][1], row.colour[s][2], 1};
      m = row.metallic[s];
      g = row.smoothness[s];
    }
  if (metallic) *metallic = m;
  if (smoothness) *smoothness = g;
  return c;
}
