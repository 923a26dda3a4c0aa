// Per-view shadow LODs: a model instance with several LOD rows may cast each shadow view from the
// row that view's resolution asks for. Each row's flags (bits 0-3 the views drawing it, bit 7
// drawn for shadows only) go to its submesh instances, which the shadow bucketing reads.
#include "engine/rendering/renderer_internal.h"

u32 model_instance_choose_shadow_lods(RendererState* r, RendererModelInstance* mi, const f32* scales, u32 count, f32 scale) {
  const u32 n = mi->lods.count;
  if (count > 4) count = 4;
  if (!n) return 0;
  // The shadow choice is never culled by coverage.
  lod_choose_per_view(&mi->lods.items[0].switch_coverage, (u32)sizeof(ModelInstanceLod), n, 0.0f, scales, count, scale, 1.0f,
                      mi->shadow_lods);
  const bool shadowing = !mi->visible && mi->hidden_shadow && mi->casts_shadow;
  const u8 unused_views = (u8)((0x0Fu << count) & 0x0Fu);
  u32 activated = 0;
  for (u32 i = 0; i < n; i++) {
    u8 mask = 0;
    for (u32 v = 0; v < count; v++)
      if (mi->shadow_lods[v] == i) mask |= (u8)(1u << v);
    u8 flags;
    if (i == mi->current_lod) flags = (u8)(mask | unused_views | (shadowing ? 0x80 : 0));
    else flags = mask ? (u8)(mask | 0x80) : (u8)0x0F;
    ModelInstanceLod* row = &mi->lods.items[i];
    if (flags == row->row_flags) continue;
    const bool turned_on = (flags & 0x80) && !(row->row_flags & 0x80);
    model_instance_set_lod_row_flags(r, mi, i, flags);
    row->row_flags = flags;
    if (turned_on && i != mi->current_lod) {
      // A row drawn for shadows only from now on: it follows the instance.
      model_instance_push_lod_transforms(r, mi, i);
      if (mi->palette_base != 0xFFFFFFFFu) model_instance_refresh_row_bounds(r, mi, i);
      activated = 1;
    }
  }
  mi->lod_flags_altered = 1;
  return activated;
}
