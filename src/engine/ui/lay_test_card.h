// The layout test card: one text-free panel that exercises every sizing kind, min/max limits,
// padding, gaps, all alignments, a wrapping row, floating elements (attached to a parent, to an
// element id, to the root with z indices, and a keep-on-screen popup), a clipping scrolled list,
// nested clip paths (rounded and polygon) and scaled, rotated, skewed and perspective-tilted boxes.
// Tests check its boxes; the drawing code draws it for its pictures.
#pragma once

#include "engine/ui/lay.h"

// Declares the card between lay_begin_layout and lay_end_layout of the current context (the root
// is the layout size; the card is laid out for 800 x 450).
void lay_test_card_declare(void);
