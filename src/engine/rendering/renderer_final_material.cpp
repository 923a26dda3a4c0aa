// Custom final materials: an application's own final program (a material made from its cooked
// shader) replaces the built-in final. It is drawn with its pipeline variant for the output pass,
// its _FinalParams blocks written like the built-in final's and its own resources bound; while
// that variant compiles the built-in final stands in.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

static const char* RCH = "rendering";

u32 renderer_set_final_material(RendererState* r, u64 material) {
  RendererFinalState* fc = r->final_chain;
  if (r->direct || r->output_mode == RENDERER_OUTPUT_DIRECT) {
    LOG_ERROR(RCH, "renderer_set_final_material: DIRECT output draws no final pass; refused");
    return 0;
  }
  if (!material || material == fc->default_material) {
    fc->current_material = fc->default_material;
    return 1;
  }
  const RendererMaterial* m = renderer_material_data(r, material);
  if (!m || m->pipeline_index >= r->pipeline_entry_count) return 0;  // a dead handle changes nothing
  const RendererPipelineEntry* e = &r->pipeline_entries[m->pipeline_index];
  if (r->output_mode == RENDERER_OUTPUT_TILE && !(e->desc && e->desc->tile_input)) {
    LOG_ERROR(RCH,
              "renderer_set_final_material: TILE output needs a final shader that reads the in-tile surface (@tile_input, or its "
              "QX_TILE_INPUT variant); kept the current one");
    return 0;
  }
  fc->current_material = material;
  if (fc->upscaler)
    LOG_ERROR(RCH, "renderer_set_final_material: a custom final grades at output res; the spatial upscaler draws only the default final");
  return 1;
}

// The custom final's pipeline for the open output pass and the vertices it draws. A multi-view
// pass takes the program's fragment stage with the built-in full-screen quad (its `uv` at
// location 0, as every final reads): a large triangle that needs clipping reaches only the first
// view on some drivers, so the program's own three-vertex stage is kept for single-view passes.
static GpuPipeline custom_final_pipeline(RendererState* r, u32 entry, u32* vertices) {
  const RendererTargetLayout* l = &r->view_pass_layout;
  *vertices = 3;
  const RendererPipelineEntry* e = &r->pipeline_entries[entry];
  if (l->view_count < 2 || !e->desc) return renderer_entry_view_variant(r, entry, 0);
  RendererFinalState* fc = r->final_chain;
  u32 vs_bytes = 0;
  const u32* vs = renderer_fullscreen_vs(l->view_count, &vs_bytes, vertices);
  u64 key = renderer_target_layout_key(l, 0x4D564346u);
  if ((fc->custom_multiview >> 32) && fc->custom_multiview_key == key && fc->custom_multiview_entry == entry) return fc->custom_multiview;
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 0);
  *d = *e->desc;
  d->vs_code = vs;
  d->vs_code_len = vs_bytes;
  d->multiview_vs_code = nullptr;
  d->multiview_vs_code_len = 0;
  pipeline_desc_set_targets(r, l, d);
  if (l->color_count == 0) d->color_write_disabled = 1;
  pipeline_set_view_count(d, l->view_count);
  if (fc->custom_multiview >> 32) gpu_destroy_pipeline(fc->custom_multiview);
  fc->custom_multiview = gpu_make_pipeline(d);
  fc->custom_multiview_key = key;
  fc->custom_multiview_entry = entry;
  r->allocator.free(r->allocator.ctx, d);
  return fc->custom_multiview;
}

u32 renderer_final_draw_material(RendererState* r, GpuTexture color) {
  RendererFinalState* fc = r->final_chain;
  RendererMaterial* m = renderer_material_data(r, fc->current_material);
  if (!m || m->pipeline_index >= r->pipeline_entry_count) return 0;
  u32 entry = m->pipeline_index;
  u32 vertices = 3;
  GpuPipeline p = custom_final_pipeline(r, entry, &vertices);
  if (!(p >> 32) || gpu_pipeline_status(p) != 1) return 0;
  GpuUniformRange range;
  if (!renderer_final_params_upload(r, color, 0, m->buffer_view.offset, &range)) return 0;
  gpu_apply_pipeline(p);
  renderer_bind_material_resources(r, entry);
  const RendererPipelineEntry* e = &r->pipeline_entries[entry];
  for (u32 i = 0; i < e->ub_count; i++)
    if (e->ub_semantics[i] == MAT_UB_FINAL) gpu_apply_uniforms(e->ub_bindings[i], &range);
  // The material's storage buffers (its data block among them); unsupplied ones read the neutral buffer.
  RendererSrvBuffers srv;
  memset(&srv, 0, sizeof(srv));
  renderer_resolve_srv_buffers(r, entry, m, &srv);
  // On the stack: the renderer's arena gives nothing back, and this runs every frame.
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  u32 n = e->desc ? e->desc->srv_buffer_count : srv.count;
  if (n > 32) n = 32;
  b.storage_buffer_count = n;
  for (u32 i = 0; i < n; i++) b.storage_buffers[i] = i < 16 && (srv.written >> i & 1) && srv.buffers[i] ? srv.buffers[i] : r->neutral_storage;
  gpu_apply_bindings(&b);
  gpu_draw(vertices, 1);
  fc->final_draws++;
  fc->last_program = e->name;
  return 1;
}
