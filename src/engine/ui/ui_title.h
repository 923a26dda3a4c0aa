// The window's own title bar, drawn by the UI when the window has no system frame: the title and
// the caption buttons (minimize, maximize or restore, close) drawn from small rectangles and
// lines, floating above everything; the caption and button regions go to the window in window
// pixels so that it can answer drags and clicks.
#pragma once

#include "engine/host/host_queries.h"
#include "engine/ui/ui.h"

#define UI_TITLE_BUTTON_WIDTH 46.0f
#define UI_TITLE_Z_INDEX 32000
enum : u32 { UI_TITLE_REGION_CAPTION = 1, UI_TITLE_REGION_MINIMIZE = 2, UI_TITLE_REGION_MAXIMIZE = 3, UI_TITLE_REGION_CLOSE = 4 };

// Declares the bar into the open layout for the window's title state and hands the regions
// (layout units times the UI scale) to the window.
void ui_title_bar(UISystem* ui, const QxTitleState* state);
// One glyph part: a w x h rectangle centred on its parent, moved by (dx, dy), rotated by
// `rotation` degrees, filled with `fill`, with a 1-pixel border when border.a > 0; the pointer
// passes through to the button.
void ui_title_bar_part(UIElementId id, f32 w, f32 h, f32 dx, f32 dy, f32 rotation, UIColor fill, UIColor border);
// The regions of a bar of `width` layout units and `height` at `scale`, written to out (at least
// 4); returns their count.
u32 ui_title_regions(f32 width, f32 height, f32 scale, QxTitleRegion* out);
