// The two visual styles, Realistic and Modern: the style setting, the smoothness of the coloured
// piece materials, the switch with its table defaults, and the per-frame update that follows the
// setting, finishes both styles' built-in models (with their sixteen colour variants) and
// thumbnails as their assets arrive, and refreshes the corner accents and piece models.
#include "tabletop/tabletop.h"

#include "engine/assets/asset_system.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

namespace {

// Keeps the drawn resources in step with the chosen visual style. The style is held twice, as a
// setting on the world and as a copy in TtMeshes: tt_style_apply writes both at once, while the
// per-frame update compares them and marks the corner accents and piece models dirty when they
// differ. Built-in models are polled until their asset is ready or failed, and model_finish turns
// a ready one into renderer handles. The dirty flags gather these changes, and the end of the
// update clears them and refreshes what they cover.
const char* kChannel = "tabletop";

// The corner accents draw the shown style's corner model, none while it is not loaded.
void corner_model_select(TtMeshes* L) {
  const TtModelSet* set = &L->model_sets[L->style & 1];
  bool loaded = set->model_loaded[6] && tt_handle_valid(set->model_submeshes[6]);
  L->visuals.corner_submesh = loaded ? set->model_submeshes[6] : 0;
  L->visuals.corner_material = loaded ? set->model_materials[6] : 0;
}

bool has_colour_variants(u32 slot) { return slot <= 2 || slot == 5; }

// Expects a ready asset and takes the first submesh of its first mesh as the whole model. Each
// call ends by setting either model_loaded or model_failed, and either mark stops the update from
// returning to this slot.
void model_finish(TtMeshes* L, RendererState* r, AssetSystem* assets, u32 s, u32 m) {
  TtModelSet* set = &L->model_sets[s];
  u64 model = renderer_upload_model_asset(r, assets, set->model_assets[m]);
  const RendererModel* rm = tt_handle_valid(model) ? renderer_get_model(r, model) : nullptr;
  if (!rm || rm->meshes.count == 0 || rm->meshes.items[0].submeshes.count == 0) {
    set->model_failed[m] = 1;
    LOG_WARN(kChannel, "style model %/% has no submesh to draw", s ? "mod" : "real", tt_style_model_key(m));
    return;
  }
  u64 submesh = rm->meshes.items[0].submeshes.items[0];
  const RendererSubmesh* sm = renderer_get_submesh(r, submesh);
  u64 material = sm && tt_handle_valid(sm->material) ? sm->material : renderer_default_material(r);
  set->models[m] = model;
  set->model_submeshes[m] = submesh;
  set->model_materials[m] = material;
  // The colour variants are clones, so tinting one leaves the base material and the other colours
  // alone. A clone that fails is skipped and its entry keeps the value it had.
  if (has_colour_variants(m) && tt_handle_valid(material))
    for (u32 i = 0; i < 16; ++i) {
      f32 metallic = 0, smoothness = 0.5f;
      v4 c = tt_style_palette_color(s, i, &metallic, &smoothness);
      u64 clone = renderer_clone_material(r, material);
      if (!tt_handle_valid(clone)) continue;
      material_set_color(r, clone, "color", ColorF32{c.x, c.y, c.z, c.w});
      material_set_float(r, clone, "metallic", metallic);
      material_set_float(r, clone, "smoothness", smoothness);
      set->model_colour_materials[m][i] = clone;
    }
  // Marked after the handles are stored, because corner_model_select trusts them once this is set.
  // A model of the style not shown raises no dirty flag; switching styles refreshes it later.
  set->model_loaded[m] = 1;
  if (s == (L->style & 1)) {
    if (m == 6) L->corner_accents_dirty = 1;
    else L->piece_models_dirty = 1;
  }
}

}  // namespace

u32 tt_visual_style(EcsWorld* world) {
  if (!world) return 0;
  u32 index = ecs_resource_find(world, "TtSettings");
  const TtSettings* s = index ? (const TtSettings*)ecs_resource_get(world, index) : nullptr;
  return s ? s->visual_style & 1 : 0;
}

void tt_style_smoothness(RendererState* r, TtMeshes* L, u32 style) {
  if (!r || !L) return;
  f32 v = (style & 1) ? 0.36f : 0.72f;
  for (u32 i = 0; i < 16; ++i) {
    if (tt_handle_valid(L->palette_atlas[i])) material_set_float(r, L->palette_atlas[i], "smoothness", v);
    if (tt_handle_valid(L->dice_palette_materials[i])) material_set_float(r, L->dice_palette_materials[i], "smoothness", v);
  }
  // This material moves against the others: from Realistic to Modern they drop from 0.72 to 0.36,
  // while it rises from 0.18 to 0.28.
  if (tt_handle_valid(L->palette[10])) material_set_float(r, L->palette[10], "smoothness", (style & 1) ? 0.28f : 0.18f);
}

void tt_style_apply(EcsWorld* world, RendererState* r, TtMeshes* L, EcsQuery* pieces, u32 style, u32 apply_table) {
  if (!world || !L) return;
  u32 s = style & 1;
  TtSettings* settings = tt_settings(world);
  settings->visual_style = s;
  settings->save_requested = 1;
  // With the copy updated here, the next per-frame update sees no difference and does not queue
  // the same refresh again.
  L->style = s;
  tt_style_smoothness(r, L, s);
  corner_model_select(L);
  TableStyle* ts = tt_table_style_find(world);
  if (apply_table && ts) {
    // Shape 4 falls back to 0 and other shapes stay. Frame and surface become 0 for Realistic or 3
    // for Modern, the room 0 or 1.
    if (ts->shape == 4) ts->shape = 0;
    ts->frame = ts->surface = 3 * s;
    ts->room = s;
    ts->rebuild = 1;
    tt_table_build(world, L, ts, 0);
  } else if (ts) {
    tt_table_corner_accents(world, r, L, ts);
  }
  tt_style_swap_piece_models(world, r, L, pieces);
}

void tt_style_update_materials(TtMeshes* L, EcsWorld* world, RendererState* r, AssetSystem* assets, EcsQuery* pieces) {
  if (!L || !world || !r || !assets || !pieces) return;
  u32 s = tt_visual_style(world);
  // Followed before the models are finished, since model_finish compares against L->style to
  // decide what to mark dirty.
  if (s != L->style) {
    L->style = s;
    L->piece_models_dirty = L->corner_accents_dirty = 1;
  }
  for (u32 set = 0; set < 2; ++set)
    for (u32 m = 0; m < TT_STYLE_MODELS; ++m) {
      TtModelSet* ms = &L->model_sets[set];
      if (ms->model_loaded[m] || ms->model_failed[m] || !ms->model_assets[m]) continue;
      u32 state = asset_get_state(assets, ms->model_assets[m]);
      if (state == ASSET_FAILED) ms->model_failed[m] = 1;
      else if (state == ASSET_READY) model_finish(L, r, assets, set, m);
    }
  bool noted = false;
  for (u32 set = 0; set < 2; ++set)
    for (u32 t = 0; t < TT_STYLE_THUMBS; ++t) {
      TtModelSet* ms = &L->model_sets[set];
      if (ms->thumb_resolved[t] || !ms->thumb_assets[t]) continue;
      if (!ms->thumb_uploaded[t] && asset_is_ready(assets, ms->thumb_assets[t])) {
        renderer_upload_texture_asset(r, assets, ms->thumb_assets[t]);
        ms->thumb_uploaded[t] = 1;
      }
      // The renderer's texture table is walked below only if an unresolved thumbnail is already in
      // it. One not found yet is looked up again next frame.
      if (renderer_find_texture(r, ms->thumb_assets[t])) noted = true;
    }
  if (noted) {
    u32 n = renderer_texture_count(r);
    for (u32 i = 0; i < n; ++i) {
      u64 asset = 0;
      GpuTexture tex = renderer_texture_at(r, i, &asset);
      // A thumbnail without a request holds asset 0, so a texture without an asset would match it
      // and wrongly resolve it.
      if (!asset) continue;
      for (u32 set = 0; set < 2; ++set)
        for (u32 t = 0; t < TT_STYLE_THUMBS; ++t) {
          TtModelSet* ms = &L->model_sets[set];
          if (!ms->thumb_resolved[t] && ms->thumb_assets[t] == asset) {
            ms->thumb_textures[t] = tex;
            ms->thumb_resolved[t] = 1;
          }
        }
    }
  }
  // Runs after the asset loops, so a model finished in this call is shown by the same call.
  if (L->corner_accents_dirty) {
    L->corner_accents_dirty = 0;
    corner_model_select(L);
    TableStyle* ts = tt_table_style_find(world);
    if (ts) tt_table_corner_accents(world, r, L, ts);
  }
  if (L->piece_models_dirty) {
    L->piece_models_dirty = 0;
    tt_style_swap_piece_models(world, r, L, pieces);
  }
}
