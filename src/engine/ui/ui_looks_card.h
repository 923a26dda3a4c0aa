// The looks row of the UI test card (the console command `ui_test_card 3`): gradient fills of
// each kind (linear at 0, 45, 90 and 200 degrees, radial of each size keyword, a repeating
// linear), background layers with their repeat modes, and a gradient border with a gradient
// outline. Pictures read the same gradients back to draw their references.
#pragma once

#include "engine/ui/ui.h"

#define UI_LOOKS_GRADIENT_BOXES 9u
#define UI_LOOKS_LAYER_BOXES 2u

// Declares the looks card floating over the root at its top-left corner (made for 800 x 450).
void ui_looks_card_declare(UISystem* ui);
// The fill of gradient box i (element ui_idi("LooksGradient", i)); null past the last.
const UIGradientDesc* ui_looks_card_gradient(u32 i);
// The background layers and the inset-box colour of layer box i (ui_idi("LooksLayers", i)).
const UILayeredEffects* ui_looks_card_layers(u32 i, UIColor* background);
// The border box (ui_id("LooksBorder")): its gradients, border and outline widths and offset.
struct UILooksBorder {
  const UIGradientDesc* border;
  const UIGradientDesc* outline;
  f32 border_width, outline_width, outline_offset;
  UIColor fill;
};
UILooksBorder ui_looks_card_border(void);
