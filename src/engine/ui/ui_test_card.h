// The UI drawing test card: an opaque panel of fills with each kind of corner radius, unequal
// border widths, an outline, outer and inset box shadows, a rotated, a skewed, a scaled and a
// perspective-tilted box, nested rounded and polygon clips, a gradient-masked box and an image
// quad of a checker texture. Declared through ui_configure; pictures and the game's console
// command `ui_test_card` draw it.
#pragma once

#include "engine/ui/ui.h"

#define UI_TEST_CARD_CHECKER 8u  // texels a side of the checker texture

// Declares the card floating over the root at its top-left corner, above the game's panels (made
// for a layout of 800 x 450).
// `image` is the texture handle of the image quad (0: the quad is left out).
void ui_test_card_declare(u64 image);
// The checker texture of the card (8 x 8 texels of two colours, sRGB), made once per system; 0
// without a device.
u64 ui_test_card_image(UISystem* ui);
// The checker's texel colours (sRGB 0..255, RGBA rows) for pictures to sample the same texture.
void ui_test_card_checker_texels(u8 out[UI_TEST_CARD_CHECKER * UI_TEST_CARD_CHECKER * 4]);
