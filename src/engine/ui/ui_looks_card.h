// The looks row of the UI test card (the console command `ui_test_card 3`): gradient fills of
// each kind (linear at 0, 45, 90 and 200 degrees, radial of each size keyword, a repeating
// linear), background layers with their repeat modes, a gradient border with a gradient outline,
// gradient text and stroked icons. Pictures read the same gradients back to draw their references.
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

#define UI_LOOKS_ICONS 4u
// The card's icon set (three icons in a 24 x 24 view box) and icon element i
// (ui_idi("LooksIcon", i)): its code point.
const void* ui_looks_card_icon_set(u64* size);
u32 ui_looks_card_icon(u32 i);
