// The standard materials made at start-up: standard_static (the renderer's default material, which
// game materials clone), standard_skinned and standard_blendshape_gbuffer, each from the standard
// material layout and the built-in variant of its program for the render mode and view count.
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";

// One standard material: the description from the variant of the current render mode with the
// standard layout, and the variants of the other modes for passes that draw with them.
static u64 standard_material(RendererState* r, u32 program, const char* name, MaterialRasterState raster) {
  const u32 mode = r->render_mode <= RENDERER_MODE_TAAU ? r->render_mode : RENDERER_MODE_FORWARD;
  const u32 stereo = r->view_count >= 2;
  MaterialDesc* d = (MaterialDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(MaterialDesc), 16, 1);
  memset(d, 0, sizeof(*d));
  shader_blob_read_reflection(builtin_standard_variant(program, mode, stereo), name, &raster, &d->pipeline);
  d->is_gbuffer = mode != RENDERER_MODE_FORWARD;
  d->is_taau = mode == RENDERER_MODE_TAAU;
  for (u32 i = 0; i < 3; i++) d->mode_variants[i] = builtin_standard_variant(program, i, stereo);
  material_desc_from_shader_blob(d, builtin_standard_material_shader());
  renderer_resolve_shader_bindings(r, d, &d->pipeline);
  u64 m = renderer_create_material(r, d);
  r->allocator.free(r->allocator.ctx, d);
  return m;
}

void renderer_standard_materials_create(RendererState* r) {
  static const char* const names[3] = {"standard_static", "standard_skinned", "standard_blendshape_gbuffer"};
  u64* slots[3] = {&r->default_material, &r->default_skinned_material, &r->default_blendshape_material};
  const MaterialRasterState raster = {GPU_CULL_BACK, 1, 1};
  const ColorF32 white = {1.0f, 1.0f, 1.0f, 1.0f};
  // Pipelines made before the first pass file their own variant under the current render mode:
  // the renderer's.
  r->current_render_mode = r->render_mode;
  for (u32 i = 0; i < 3; i++) {
    u64 m = standard_material(r, i, names[i], raster);
    if (!m) LOG_ERROR(RCH, "renderer_init: the built-in material % could not be made", names[i]);
    else material_set_color(r, m, "color", white);
    *slots[i] = m;
  }
}

u64 renderer_default_material_for_mesh(RendererState* r, u32 skinned, u32 blendshapes) {
  if (blendshapes && r->default_blendshape_material) return r->default_blendshape_material;
  if (skinned && r->default_skinned_material) return r->default_skinned_material;
  return r->default_material;
}
