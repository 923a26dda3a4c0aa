// Model instance state: visibility, shadow casting, shadows of hidden instances, the static
// shadow cache, sort priority, the bounds override, the projection override and the material,
// each kept in the model instance and pushed down to the submesh instances of its rows.
#include <string.h>

#include "engine/rendering/renderer_internal.h"

// Applies a setting of a model instance to the submesh instances it is drawn with. The walk covers
// the rows of all detail levels, not just the current one, so a later switch of level finds the
// state in place. Setters that affect shadows report the touched box to the static shadow cache,
// and those that can change the shadow-only state compare it before and after the write.
template <typename F>
static void each_instance(RendererState* r, RendererModelInstance* mi, F f) {
  for (u32 ri = 0; ri < mi->lods.count; ri++) {
    ModelInstanceLod* row = &mi->lods.items[ri];
    for (u32 i = 0; i < row->meshes.count; i++) {
      ModelInstanceLodMesh* e = &row->meshes.items[i];
      for (u32 k = 0; k < e->instances.count; k++) {
        RendererSubmeshInstance* s = renderer_get_submesh_instance(r, e->instances.items[k]);
        // A submesh instance whose handle no longer resolves is skipped.
        if (s) f(e->instances.items[k], s);
      }
    }
  }
}

// Three fields decide this state, so each of their setters has to consider a change in it.
static bool shadow_only(const RendererModelInstance* mi) { return !mi->visible && mi->hidden_shadow && mi->casts_shadow; }

static void mark(RendererState* r, u64 handle) {
  f64* s = renderer_model_instance_stamp(r, handle);
  if (s) *s = -1.0;
}

void renderer_model_instance_set_visible(RendererState* r, u64 handle, u32 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  // Reduced to 0 or 1 so that a repeated call with another nonzero value counts as unchanged.
  const u32 v = value ? 1 : 0;
  if (!mi || v == mi->visible) return;
  if (mi->static_shadow) renderer_static_shadow_box(r, mi->world_bounds);
  // Must be read before the write below. With hidden_shadow and casts_shadow set, hiding takes it
  // from false to true, and the detail flags are then refreshed.
  const bool before = shadow_only(mi);
  mi->visible = v;
  // Visibility is pushed to the current detail row alone.
  model_instance_set_lod_row_visible(r, mi, mi->current_lod, v);
  if ((!v && mi->lod_flags_altered) || before != shadow_only(mi)) model_instance_refresh_lod_flags(r, mi);
  mark(r, handle);
}

void renderer_model_instance_set_casts_shadow(RendererState* r, u64 handle, u32 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  const bool before = shadow_only(mi);
  // With shadows disabled in the renderer the stored value is 0 whatever the caller asked for.
  const u32 v = value && r->shadows_enabled ? 1 : 0;
  // The cached shadow is disturbed only by a real change; the flags below are rewritten even when
  // the value stays the same.
  if (mi->static_shadow && v != mi->casts_shadow) renderer_static_shadow_box(r, mi->world_bounds);
  mi->casts_shadow = v;
  each_instance(r, mi, [&](u64, RendererSubmeshInstance* s) {
    s->flags = (u8)(v ? s->flags | RENDERER_INSTANCE_CASTS_SHADOW : s->flags & ~RENDERER_INSTANCE_CASTS_SHADOW);
  });
  if ((!v && mi->lod_flags_altered) || before != shadow_only(mi)) model_instance_refresh_lod_flags(r, mi);
  mark(r, handle);
}

void renderer_model_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  const u32 v = value ? 1 : 0;
  if (!mi || v == mi->hidden_shadow) return;
  // While the instance is visible this setting does not alter its shadow, so the cache is left
  // alone.
  if (mi->static_shadow && !mi->visible) renderer_static_shadow_box(r, mi->world_bounds);
  mi->hidden_shadow = v;
  model_instance_refresh_lod_flags(r, mi);
  mark(r, handle);
}

void renderer_model_instance_set_static_shadow(RendererState* r, u64 handle, u32 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  // An instance with palette bones is refused the static cache: its stored value stays 0.
  const u32 v = r->shadows_enabled && value && mi->palette_bones == 0 ? 1 : 0;
  if (v == mi->static_shadow) return;
  mi->static_shadow = v;
  each_instance(r, mi, [&](u64, RendererSubmeshInstance* s) {
    const u8 bit = v ? RENDERER_INSTANCE_STATIC_SHADOW : 0;
    // Instances already in the wanted state return early, which keeps their cascades and cached
    // area intact.
    if ((s->flags & RENDERER_INSTANCE_STATIC_SHADOW) == bit) return;
    s->flags = (u8)((s->flags & ~RENDERER_INSTANCE_STATIC_SHADOW) | bit);
    // The cascade record belongs to the old state and is dropped. Casters then report their own
    // world box, which is tighter than the whole model's.
    s->static_cascades = 0;
    if (s->flags & RENDERER_INSTANCE_CASTS_SHADOW) {
      const f32 box[6] = {s->world_min[0], s->world_min[1], s->world_min[2], s->world_max[0], s->world_max[1], s->world_max[2]};
      renderer_static_shadow_box(r, box);
    }
  });
}

void renderer_model_instance_set_sort_priority(RendererState* r, u64 handle, i16 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi || mi->sort_priority == value) return;
  mi->sort_priority = value;
  // The priority lives in the slot info, indexed by the low half of the handle, not in the submesh
  // instance.
  each_instance(r, mi, [&](u64 h, RendererSubmeshInstance*) { renderer_instance_slot_info(r, (u32)h)->sort_priority = value; });
}

void renderer_model_instance_set_bounds(RendererState* r, u64 handle, const f32 box[6]) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi || !box) return;
  // Six floats, 24 bytes. Nothing is recomputed here: the dirty mark leaves that for later.
  memcpy(mi->local_bounds, box, 24);
  mi->bounds_dirty = 1;
  mark(r, handle);
}

// Nothing is stored in the model instance; the value goes to the submesh instances present at the
// time of the call. The decal layer and material setters below work the same way.
void renderer_model_instance_set_projection_override(RendererState* r, u64 handle, u32 value) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  each_instance(r, mi, [&](u64 h, RendererSubmeshInstance*) { renderer_submesh_instance_set_projection_override(r, h, value); });
}

void renderer_model_instance_set_decal_layers(RendererState* r, u64 handle, u8 layers) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  each_instance(r, mi, [&](u64 h, RendererSubmeshInstance*) { renderer_submesh_instance_set_decal_layers(r, h, layers); });
}

void renderer_model_instance_set_material(RendererState* r, u64 handle, u64 material) {
  RendererModelInstance* mi = renderer_get_model_instance(r, handle);
  if (!mi) return;
  each_instance(r, mi, [&](u64 h, RendererSubmeshInstance*) { renderer_submesh_instance_set_material(r, h, material); });
}
