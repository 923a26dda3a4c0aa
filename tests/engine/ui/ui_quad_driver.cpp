// Prints the quad instances the walk stages for a fixed table of elements (all stacked at the
// origin, UI scale 1.5), one line of 40 floats per quad, for ui_quad_test.py to check against its
// own writer of the record layout.
#include <stdio.h>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_internal.h"

static void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

static UIElementDesc box(u32 i, f32 w, f32 h, UIColor c) {
  UIElementDesc d = {};
  d.id = ui_idi("DriverBox", i);
  d.width = UISizingAxis{w, w, LAY_SIZING_FIXED};
  d.height = UISizingAxis{h, h, LAY_SIZING_FIXED};
  d.background_color = c;
  return d;
}

int main() {
  UISystem* ui = ui_create(nullptr, nullptr);
  ui_begin_frame(ui, nullptr, 0.016f);
  ui->scale = 1.5f;
  ui->width = 800, ui->height = 450;
  lay_set_layout_dimensions(800, 450);
  lay_open_element();
  UIElementDesc root = {};
  root.id = ui_id("DriverRoot");
  root.layout_direction = LAY_STACKED;
  ui_configure(&root);
  // 0: a rounded fill at half opacity.
  UIElementDesc a = box(0, 100, 20, UIColor{200, 100, 7, 255});
  a.corner_radius = UICornerRadii{50, 50, 50, 50};
  a.has_opacity = 1;
  a.opacity = 0.5f;
  leaf(a);
  // 1, 2: a fill and its unequal border.
  UIElementDesc b = box(1, 40, 30, UIColor{10, 20, 30, 128});
  b.corner_radius = UICornerRadii{4, 0, 8, 2};
  b.border_color = UIColor{255, 0, 128, 255};
  b.border_left = 1, b.border_right = 2, b.border_top = 3, b.border_bottom = 4;
  leaf(b);
  // 3, 4, 5: outer shadow, fill, inset shadow.
  UIElementDesc c = box(2, 50, 50, UIColor{0, 255, 0, 255});
  c.shadows[0] = UIBoxShadow{{0, 0, 0, 200}, 3, -4, 10, 2, 0};
  c.shadows[1] = UIBoxShadow{{255, 0, 0, 128}, 1, 1, 6, -1, 1};
  leaf(c);
  // 6: an image quad, untinted.
  UIElementDesc d = box(3, 16, 16, UIColor{});
  d.image_data = (void*)(uintptr_t)0x99;
  leaf(d);
  lay_close_element();
  ui_end_frame(ui);
  ui_draw_commands(ui, ui_render_commands(ui));
  const UIWalkResult* r = ui_walk_result(ui);
  for (u32 i = 0; i < r->quad_count; i++) {
    for (u32 w = 0; w < UI_QUAD_WORDS; w++) printf("%s%.9g", w ? " " : "", (double)r->quads[i].w[w]);
    printf("\n");
  }
  return 0;
}
