// The renderer feature "ui".
#include "engine/ui/ui_feature.h"

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_layer.h"
#include "engine/ui/ui_text_shadow.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

#include <string.h>

// The quad set for the overlay pass's attachments, made again when they change.
static bool ui__feature_pipelines(UISystem* ui, RendererState* r) {
  // A layout without colour targets, or with more than one view, yields false, and the overlay
  // then draws nothing in that frame.
  RendererTargetLayout layout = renderer_phase_target_layout(r, RENDERER_PHASE_OVERLAY);
  if (!layout.color_count || layout.view_count > 1) return false;
  u64 key = renderer_target_layout_key(&layout, 0x55u);
  // The key is stored even when the build fails, so slot 0 is tested as well: an empty slot makes
  // the next call build again instead of trusting the matching key.
  if (key == ui->feature_layout_key && ui->feature_pipelines[0]) return true;
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++)
    if (ui->feature_pipelines[v]) gpu_destroy_pipeline(ui->feature_pipelines[v]);
  GpuPipelineDesc targets;
  memset(&targets, 0, sizeof(targets));
  pipeline_desc_set_targets(r, &layout, &targets);
  ui_make_quad_pipelines_like(ui->feature_pipelines, nullptr, &targets);
  ui_layer_make_feature_composite(ui, &targets, key);
  ui->feature_layout_key = key;
  return ui->feature_pipelines[0] != 0;
}

// The renderer pointer and the two flags hold just for the length of this call. They are set
// before ui_render_overlay and cleared after it, so UI work outside the overlay phase does not see
// them.
void ui_feature_overlay(RendererState* r, const RendererRecordContext* ctx, void* user) {
  UISystem* ui = (UISystem*)user;
  if (!ui || !ui->initialised) return;
  ui->renderer = r;
  ui->in_overlay = 1;
  ui->use_feature_set = ui__feature_pipelines(ui, r) ? 1 : 0;
  ui_set_draw_region(ui, (f32)ctx->width, (f32)ctx->height, 0, 0);
  if (ui->use_feature_set) ui_render_overlay(ui);
  ui->use_feature_set = 0;
  ui->in_overlay = 0;
  ui->renderer = nullptr;
}

void ui_feature_before_shadows(RendererState* r, const RendererRecordContext* ctx, void* user) {
  (void)r;
  (void)ctx;
  UISystem* ui = (UISystem*)user;
  if (!ui || !ui->initialised) return;
  // Wide text shadows first: the walk that records the layers draws from their atlas.
  ui_render_text_shadows(ui);
  ui_render_layers(ui);
}

// Answers from the ended frame's state without recording anything. A layer cache that does not
// exist yet counts as layering being on; one marked off leaves the decision to the queued shadow
// jobs.
int ui_feature_wants_before_shadows(void* user) {
  const UISystem* ui = (const UISystem*)user;
  if (!ui || !ui->frame_ended || ui->commands.length <= 0) return 0;
  bool layering = !ui->layer_cache || !ui->layer_cache->off;
  bool shadows = ui->text_shadows && ui->text_shadows->job_count > 0;
  return layering || shadows ? 1 : 0;
}

u32 ui_register_render_feature(UISystem* ui, RendererState* renderer) {
  if (!ui || !renderer) return 0;
  RendererFeatureDesc d;
  // Zeroing leaves null callbacks for the phases that are not filled in below.
  memset(&d, 0, sizeof(d));
  d.name = "ui";
  d.user_data = ui;
  d.record[RENDERER_PHASE_OVERLAY] = ui_feature_overlay;
  d.record[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_before_shadows;
  d.will_record[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_wants_before_shadows;
  d.order = UI_FEATURE_ORDER;
  // The handle is kept in the UI as well as returned; 0 means refused.
  ui->feature = renderer_add_feature_and_sync(renderer, &d);
  if (!ui->feature) LOG_ERROR("ui", "ui: the renderer refused the feature \"ui\"");
  return ui->feature;
}
