// The UI as the renderer's feature "ui": drawn in the renderer's OVERLAY phase over the output
// (after the features with smaller order keys), with a BEFORE_SHADOWS step for the work that
// must happen before the frame's main passes (wide text shadows and layer redraws).
#pragma once

#include "engine/ui/ui.h"

struct RendererState;
struct RendererRecordContext;

#define UI_FEATURE_ORDER 1000

// Registers the feature (once, right after ui_create); returns its handle, 0 without a renderer.
u32 ui_register_render_feature(UISystem* ui, RendererState* renderer);
void ui_feature_overlay(RendererState* r, const RendererRecordContext* ctx, void* user);
void ui_feature_before_shadows(RendererState* r, const RendererRecordContext* ctx, void* user);
// BEFORE_SHADOWS only when the ended frame has commands and text-shadow jobs are queued or layering is on.
int ui_feature_wants_before_shadows(void* user);
