// The selection marquee and the ruler label.
#include "tabletop/ui/tt_hud_ruler.h"

#include <math.h>

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_hud.h"

// Height plays no part: the length is taken over x and z alone, then multiplied by 100 for
// centimetres. A null grid gives mode 0 and cell 0, and the g > 0 tests keep a zero cell from
// being divided by, so such a ruler shows the length alone.
u32 tt_ruler_label(char* out, u32 size, const TableGrid* grid, v3 start, v3 end) {
  f32 dx = end.x - start.x, dz = end.z - start.z;
  char length[FMT_F64_MAX_CHARS];
  format_f64_fixed((f64)(sqrtf(dx * dx + dz * dz) * 100.0f), 1, length);
  u32 mode = grid ? grid->mode : 0;
  f32 g = grid ? grid->cell : 0;
  if (mode == TT_GRID_SQUARE && g > 0) {
    // The larger axis decides, so a diagonal step counts as one square. With dx = 0.3, dz = 0.4
    // and g = 0.1 the label is "50.0 cm  |  4 sq".
    u32 n = (u32)roundf(fmaxf(fabsf(dx), fabsf(dz)) / g);
    return (u32)format_textf(out, size, "% cm  |  % sq", (const char*)length, n);
  }
  if (mode == TT_GRID_HEX && g > 0) {
    // Axial coordinates for rows 0.87 cells apart.
    f32 r = 1.1494254f * dz / g;
    f32 q = (1.724138f / g) * (0.57735026f * dx - 0.33333334f * dz);
    // s equals q + r, so half the sum of the three absolute values is the hex distance. With dx =
    // 0.1, dz = 0 and g = 0.1, r is 0 and q and s are about 0.995, which rounds to 1 hex.
    f32 s = r + (0.99543154f / g) * dx - (0.5747127f / g) * dz;
    u32 n = (u32)roundf(0.5f * (fabsf(r) + fabsf(q) + fabsf(s)));
    return (u32)format_textf(out, size, "% cm  |  % hex", (const char*)length, n);
  }
  return (u32)format_textf(out, size, "% cm", (const char*)length);
}

void tt_marquee_ruler(TtUiKit* kit, const InputSnapshot* input) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w) return;
  const TableSelection* sel = tt_table_selection(w);
  if (sel->marquee_active) {
    f32 x0 = sel->marquee_start[0], y0 = sel->marquee_start[1], x1 = sel->marquee_end[0], y1 = sel->marquee_end[1];
    UIElementDesc d = {};
    d.id = ui_id("Marquee");
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    // The drag may run in any direction, so the smaller coordinates give the top-left corner: from
    // (300, 200) to (100, 250) the box starts at (100, 200) and is 200 by 50.
    d.floating.offset = UIVec2{fminf(x0, x1), fminf(y0, y1)};
    // The box is in window pixels like the corners: the kit scales sizes by the UI scale, so the
    // declared size is divided by it first.
    f32 scale = kit->access && kit->access->ui_scale > 0 ? kit->access->ui_scale : 1.0f;
    f32 bw = fabsf(x1 - x0) / scale, bh = fabsf(y1 - y0) / scale;
    d.width = UISizingAxis{bw, bw, LAY_SIZING_FIXED};
    d.height = UISizingAxis{bh, bh, LAY_SIZING_FIXED};
    d.background_color = UIColor{90, 200, 255, 40};
    d.border_color = UIColor{90, 210, 255, 220};
    d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
    lay_open_element();
    tt_ui_open(kit, &d);
    lay_close_element();
  }
  const TableRuler* ruler = tt_table_ruler(w);
  if (ruler->active) {
    char text[96];
    tt_ruler_label(text, sizeof(text), tt_table_grid(w), ruler->from, ruler->to);
    UIElementDesc d = {};
    d.id = ui_id("RulerLabel");
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    // Without an input the pointer is taken as (0, 0). The offset sets the label 18 to the right
    // and 12 up, so it does not start under the pointer.
    f32 px = input ? input->pointer_x : 0, py = input ? input->pointer_y : 0;
    d.floating.offset = UIVec2{px + 18, py - 12};
    d.padding_left = d.padding_right = 9;
    d.padding_top = d.padding_bottom = 5;
    d.background_color = UIColor{24, 26, 20, 236};
    d.corner_radius = UICornerRadii{6, 6, 6, 6};
    d.border_color = UIColor{255, 240, 140, 200};
    d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
    lay_open_element();
    tt_ui_open(kit, &d);
    tt_hud_text(kit, text, 14, 700, UIColor{255, 244, 170, 255});
    lay_close_element();
  }
}
