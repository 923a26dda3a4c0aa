// The text rows of the UI test card (the console command `ui_test_card 2`): a wrapped paragraph,
// the six wrap modes with both ellipses, left, centre and right alignment, a CJK line and an emoji
// through fallback faces, an outlined title, a soft-shadowed label and sizes 11 to 48. Named
// families (DejaVu Sans, Liberation Sans) keep the card independent of the desktop's UI font.
#pragma once

#include "engine/ui/ui.h"

// Declares the text card floating over the root at its top-left corner (made for 800 x 450).
void ui_text_card_declare(UISystem* ui);
