// The window's title bar.
#include "engine/ui/ui_title.h"

#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_layout.h"

// Declares a floating title bar into the open layout, then hands the window a list of hit regions
// for it. The bar is a left-to-right row: the title element grows to take the free width, which
// pushes the fixed-width buttons after it to the right edge. ui_title_regions works out button
// positions by arithmetic rather than reading them back from the layout, so a change to the order
// or placement of the buttons has to be made in both places.
static UISizingAxis ui__fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }

struct UITitleColors {
  UIColor bar, text;
};

void ui_title_bar_part(UIElementId id, f32 w, f32 h, f32 dx, f32 dy, f32 rotation, UIColor fill, UIColor border) {
  UIElementDesc d = {};
  d.id = id;
  d.width = ui__fixed(w);
  d.height = ui__fixed(h);
  d.floating.attach_to = LAY_ATTACH_TO_PARENT;
  d.floating.element_attach_point = LAY_ATTACH_CENTER_CENTER;
  d.floating.parent_attach_point = LAY_ATTACH_CENTER_CENTER;
  d.floating.offset = UIVec2{dx, dy};
  d.floating.pointer_capture_mode = LAY_POINTER_PASSTHROUGH;
  d.background_color = fill;
  // Zero alpha means no border, so an outline glyph passes a clear fill with a border and a solid
  // glyph does the opposite.
  if (border.a > 0) {
    d.border_color = border;
    d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  }
  if (rotation != 0) {
    d.transform.enabled = 1;
    d.transform.rotation = rotation;
  }
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

u32 ui_title_regions(f32 width, f32 height, f32 scale, QxTitleRegion* out) {
  // The window takes its regions in window pixels: layout units times the UI scale.
  out[0] = QxTitleRegion{0, 0, width * scale, height * scale, UI_TITLE_REGION_CAPTION};
  // Three buttons packed against the right edge: for a width of 800 they start at 800 - 138 = 662,
  // then 708 and 754, each multiplied by the scale afterwards. The region kind is
  // UI_TITLE_REGION_MINIMIZE + k, so those enum values must stay consecutive and in drawing order.
  f32 x = width - UI_TITLE_BUTTON_WIDTH * 3;
  for (u32 k = 0; k < 3; k++, x += UI_TITLE_BUTTON_WIDTH)
    out[1 + k] = QxTitleRegion{x * scale, 0, UI_TITLE_BUTTON_WIDTH * scale, height * scale, UI_TITLE_REGION_MINIMIZE + k};
  return 4;
}

// One caption button with its glyph parts.
static void ui__title_button(u32 kind, f32 height, const UITitleColors& c, bool maximized) {
  static const char* const ids[3] = {"QxWindowMinimize", "QxWindowMaximize", "QxWindowClose"};
  UIElementId id = ui_id(ids[kind]);
  bool hover = lay_pointer_over(id);
  UIElementDesc d = {};
  d.id = id;
  d.width = ui__fixed(UI_TITLE_BUTTON_WIDTH);
  d.height = ui__fixed(height);
  d.background_color = !hover ? UIColor{0, 0, 0, 0} : (kind == 2 ? UIColor{196, 43, 28, 255} : UIColor{255, 255, 255, 24});
  lay_open_element();
  ui_configure(&d);
  const UIColor none = {0, 0, 0, 0};
  if (kind == 0) {
    ui_title_bar_part(ui_id("QxWindowMinimizeGlyph"), 10, 1, 0, 0, 0, c.text, none);
  } else if (kind == 1 && !maximized) {
    ui_title_bar_part(ui_id("QxWindowMaximizeGlyph"), 10, 10, 0, 0, 0, none, c.text);
  } else if (kind == 1) {
    // The back square sits up and to the right. The front one is declared after it and filled with
    // the bar colour, so it hides the part of the back outline that it overlaps.
    ui_title_bar_part(ui_id("QxWindowRestoreBack"), 8, 8, 2, -2, 0, none, c.text);
    ui_title_bar_part(ui_id("QxWindowRestoreFront"), 8, 8, -1, 1, 0, c.bar, c.text);
  } else {
    UIColor cross = hover ? UIColor{255, 255, 255, 255} : c.text;
    // The cross is two 14 x 1 bars on the same centre, turned 45 degrees either way.
    ui_title_bar_part(ui_id("QxWindowCloseA"), 14, 1, 0, 0, 45, cross, none);
    ui_title_bar_part(ui_id("QxWindowCloseB"), 14, 1, 0, 0, -45, cross, none);
  }
  lay_close_element();
}

void ui_title_bar(UISystem* ui, const QxTitleState* st) {
  f32 W = ui->width, H = st->caption;
  UITitleColors c = st->focused ? UITitleColors{{32, 32, 34, 255}, {232, 232, 235, 255}}
                                : UITitleColors{{44, 44, 46, 255}, {150, 150, 155, 255}};
  const f32* icon = (const f32*)st->zero;  // x, y, width, height of a window icon (none here)
  // With an icon, the text starts 12 units past its right edge: x 8 and width 16 give 36. A zero
  // width means no icon and a plain margin of 16.
  f32 padding = icon[2] > 0 ? icon[2] + icon[0] + 12 : 16;
  UIElementDesc bar = {};
  bar.id = ui_id("QxWindowTitleBar");
  bar.width = ui__fixed(W);
  bar.height = ui__fixed(H);
  bar.padding_left = padding;
  bar.layout_direction = LAY_LEFT_TO_RIGHT;
  bar.child_alignment_y = LAY_ALIGN_Y_CENTER;
  bar.background_color = c.bar;
  bar.floating.attach_to = LAY_ATTACH_TO_ROOT;
  bar.floating.z_index = UI_TITLE_Z_INDEX;
  lay_open_element();
  ui_configure(&bar);
  UIElementDesc title = {};
  title.id = ui_id("QxWindowTitleText");
  title.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  title.height = ui__fixed(H);
  title.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  ui_configure(&title);
  UITextConfig text = {};
  text.text_color = c.text;
  text.font_id = 0;
  text.font_size = 14;
  text.wrap_mode = LAY_WRAP_NONE;
  lay_open_text_element(lay_string(st->title ? st->title : ""), lay_store_text_config(text));
  lay_close_element();
  u32 buttons = st->one_a && st->one_b ? 3 : 1;
  // Kinds run 0 minimize, 1 maximize, 2 close. With a count of 1, k starts at 2 and only the close
  // button is declared.
  for (u32 k = 3 - buttons; k < 3; k++) ui__title_button(k, H, c, st->maximised != 0);
  lay_close_element();
  QxTitleRegion regions[4];
  u32 n = ui_title_regions(W, H, ui->scale, regions);
  qx_window_set_title_regions(regions, n);
}
