// The layout test card's declarations.
#include "engine/ui/lay_test_card.h"

#include <math.h>

static UIColor rgba(f32 r, f32 g, f32 b, f32 a = 255) { return UIColor{r, g, b, a}; }
// Equal min and max leave a clamp no choice but v.
static UISizingAxis fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }
static UISizingAxis grow(f32 min = 0, f32 max = 0) { return UISizingAxis{min, max, LAY_SIZING_GROW}; }
// The fraction travels in min, which the sizing multiplies by the parent's inner size: 0.2f stands
// for a fifth.
static UISizingAxis percent(f32 v) { return UISizingAxis{v, 0, LAY_SIZING_PERCENT}; }

// Opens and closes in one go, so nothing can be declared inside the element. It becomes a child of
// whichever element is open at the call.
static void leaf(UIElementDecl d) {
  lay_open_element();
  lay_configure_open_element(d);
  lay_close_element();
}

// Fields not set here stay zero, and the callers fill in what they need before configuring. A null
// id leaves the id zero, for callers that number their items themselves.
static UIElementDecl box(const char* id, UISizingAxis w, UISizingAxis h, UIColor bg) {
  UIElementDecl d = {};
  if (id) d.id = lay_id(id);
  d.width = w;
  d.height = h;
  d.background_color = bg;
  return d;
}

// The clip paths are static because a declaration holds just their address, which must stay valid
// after the declaring function has returned.
static const UIClipPathDesc g_rounded_clip = {0, {}, {}, {16, 16, 16, 16}};
// The leading count has to match the number of points listed, six here and none for the rounded
// clip.
static const UIClipPathDesc g_polygon_clip = {
    6,
    {{0.5f, 0.0f}, {1.0f, 0.25f}, {1.0f, 0.75f}, {0.5f, 1.0f}, {0.0f, 0.75f}, {0.0f, 0.25f}},
    {},
    {}};

// Puts the kinds of sizing side by side in one row. While there is room, the box capped at 160
// stops growing and the last one takes what is left.
static void sizing_row(void) {
  UIElementDecl row = box("SizingRow", grow(), UISizingAxis{}, rgba(40, 44, 52));
  row.padding_left = row.padding_right = row.padding_top = row.padding_bottom = 8;
  row.child_gap = 8;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  lay_configure_open_element(row);
  leaf(box("Fixed", fixed(120), fixed(60), rgba(220, 90, 70)));
  {
    UIElementDecl fit = box("Fit", UISizingAxis{}, UISizingAxis{}, rgba(70, 160, 220));
    // The height comes to 40: the child's 20 and 10 of padding above and below. The border adds
    // nothing in the sizing passes.
    fit.padding_left = fit.padding_right = fit.padding_top = fit.padding_bottom = 10;
    fit.border_color = rgba(255, 255, 255);
    fit.border_left = fit.border_right = fit.border_top = fit.border_bottom = 2;
    fit.corner_radius = UICornerRadii{6, 6, 6, 6};
    lay_open_element();
    lay_configure_open_element(fit);
    leaf(box("FitChild", fixed(40), fixed(20), rgba(30, 60, 90)));
    lay_close_element();
  }
  leaf(box("Grow", grow(40, 160), fixed(60), rgba(90, 200, 120)));
  // The fifth is taken after 16 of padding and four gaps of 8. A row 800 wide gives (800 - 48) *
  // 0.2 = 150.4.
  leaf(box("Percent", percent(0.2f), fixed(60), rgba(200, 180, 60)));
  {
    UIElementDecl g = box("GrowRest", grow(), fixed(40), rgba(150, 110, 210));
    g.margin_left = g.margin_right = g.margin_top = g.margin_bottom = 4;
    lay_open_element();
    lay_configure_open_element(g);
    // Floating badge attached to its parent's top-right corner.
    UIElementDecl badge = box("Badge", fixed(24), fixed(24), rgba(250, 60, 120));
    // The badge has to be declared while GrowRest is open, since that makes GrowRest its parent.
    // With its centre on the corner, half of its 24 stands out on either side.
    badge.floating.attach_to = LAY_ATTACH_TO_PARENT;
    badge.floating.element_attach_point = LAY_ATTACH_CENTER_CENTER;
    badge.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
    badge.floating.z_index = 2;
    badge.corner_radius = UICornerRadii{12, 12, 12, 12};
    leaf(badge);
    lay_close_element();
  }
  lay_close_element();
}

static void align_row(void) {
  UIElementDecl row = box("AlignRow", grow(), fixed(96), UIColor{});
  row.child_gap = 8;
  lay_open_element();
  lay_configure_open_element(row);
  static const char* const names[3] = {"AlignA", "AlignB", "AlignC"};
  static const char* const inner[3] = {"AlignAChild", "AlignBChild", "AlignCChild"};
  for (i32 i = 0; i < 3; ++i) {
    // The cells grow across the row, so they take its full height of 96.
    UIElementDecl cell = box(names[i], fixed(90), grow(), rgba(52, 58, 70));
    cell.layout_direction = LAY_STACKED;
    cell.padding_left = cell.padding_right = cell.padding_top = cell.padding_bottom = 6;
    // The three cells go through the alignments diagonally: top left, centre, bottom right. In the
    // middle cell the child has (78 - 30) / 2 = 24 free on its left and right.
    cell.child_alignment_x = i == 0 ? LAY_ALIGN_X_LEFT : (i == 1 ? LAY_ALIGN_X_CENTER : LAY_ALIGN_X_RIGHT);
    cell.child_alignment_y = i == 0 ? LAY_ALIGN_Y_TOP : (i == 1 ? LAY_ALIGN_Y_CENTER : LAY_ALIGN_Y_BOTTOM);
    lay_open_element();
    lay_configure_open_element(cell);
    leaf(box(inner[i], fixed(30), fixed(30), rgba(240, 200, 80)));
    lay_close_element();
  }
  {
    UIElementDecl wrap = box("WrapRow", fixed(200), UISizingAxis{}, rgba(60, 70, 60));
    wrap.layout_direction = LAY_WRAP_ROW;
    wrap.child_gap = 6;
    wrap.padding_left = wrap.padding_right = wrap.padding_top = wrap.padding_bottom = 4;
    lay_open_element();
    lay_configure_open_element(wrap);
    // The row is 192 wide inside. 50, 70 and 40 with gaps of 6 reach 172, and 60 more does not
    // fit, so a second line starts there. Two lines of 20, one gap and 8 of padding make a height
    // of 54.
    static const f32 widths[6] = {50, 70, 40, 60, 30, 80};
    for (i32 i = 0; i < 6; ++i) {
      UIElementDecl w = box(nullptr, fixed(widths[i]), fixed(20), rgba(120 + 20 * i, 200, 140));
      // The index keeps the ids of the six items apart although they share one name.
      w.id = lay_idi("WrapItem", (u32)i);
      leaf(w);
    }
    lay_close_element();
  }
  {
    UIElementDecl list = box("List", fixed(150), fixed(96), rgba(30, 30, 36));
    list.layout_direction = LAY_TOP_TO_BOTTOM;
    list.clip_vertical = true;
    // Eight items of 24 make 192 in a box of 96, so half of them lie outside. The offset moves
    // them up by one item and one unit more, which puts the first out of view and cuts into the
    // second.
    list.child_offset = UIVec2{0, -25};
    list.border_color = rgba(200, 200, 200);
    list.border_between_children = 1;
    list.outline = true;
    lay_open_element();
    lay_configure_open_element(list);
    for (i32 i = 0; i < 8; ++i) {
      UIElementDecl item = box(nullptr, grow(), fixed(24), rgba(60 + 15 * i, 80, 150));
      item.id = lay_idi("ListItem", (u32)i);
      leaf(item);
    }
    lay_close_element();
  }
  lay_close_element();
}

// Its height grows as well, so it takes the space that the first two rows leave in the card.
static void transform_row(void) {
  UIElementDecl row = box("TransformRow", grow(), grow(), UIColor{});
  row.child_gap = 24;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  row.padding_left = 8;
  lay_open_element();
  lay_configure_open_element(row);
  {
    UIElementDecl outer = box("ClipOuter", fixed(150), fixed(110), rgba(80, 50, 50));
    outer.clip_path = &g_rounded_clip;
    outer.layout_direction = LAY_STACKED;
    outer.child_alignment_x = LAY_ALIGN_X_CENTER;
    outer.child_alignment_y = LAY_ALIGN_Y_CENTER;
    lay_open_element();
    lay_configure_open_element(outer);
    // The inner box is 20 wider than its parent. Being fixed it is not shrunk, so when centred it
    // stands out by 10 on both sides, which brings the outer clip into play.
    UIElementDecl inner = box("ClipInner", fixed(170), fixed(90), rgba(230, 120, 60));
    inner.clip_path = &g_polygon_clip;
    leaf(inner);
    lay_close_element();
  }
  UIElementDecl scaled = box("Scaled", fixed(80), fixed(60), rgba(90, 160, 230));
  scaled.has_transform = true;
  scaled.scale_x = scaled.scale_y = 1.25f;
  leaf(scaled);
  UIElementDecl rotated = box("Rotated", fixed(80), fixed(60), rgba(230, 160, 90));
  rotated.has_transform = true;
  rotated.scale_x = rotated.scale_y = 1;
  // 30 degrees in radians, as cosf and sinf expect. The four values below form a rotation matrix.
  f32 a = 0.5235988f;
  rotated.linear_a = cosf(a);
  rotated.linear_b = sinf(a);
  rotated.linear_c = -sinf(a);
  rotated.linear_d = cosf(a);
  leaf(rotated);
  UIElementDecl skewed = box("Skewed", fixed(80), fixed(60), rgba(160, 230, 90));
  skewed.has_transform = true;
  skewed.scale_x = skewed.scale_y = 1;
  // Ones on the diagonal keep the box's own width and height, and linear_c alone adds the slant.
  // linear_b keeps the zero from box.
  skewed.linear_a = 1;
  skewed.linear_c = 0.4f;
  skewed.linear_d = 1;
  leaf(skewed);
  UIElementDecl tilted = box("Tilted", fixed(80), fixed(60), rgba(200, 90, 200));
  tilted.has_transform = true;
  tilted.scale_x = tilted.scale_y = 1;
  tilted.perspective_x = 0.004f;
  leaf(tilted);
  lay_close_element();
}

// The rows are declared between the opening and closing of the card, which makes them its children
// from top to bottom. The floating boxes that follow are also declared while it is open.
void lay_test_card_declare(void) {
  UIElementDecl card = box("Card", grow(), grow(), rgba(24, 26, 32));
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  card.padding_left = card.padding_right = card.padding_top = card.padding_bottom = 16;
  card.child_gap = 12;
  lay_open_element();
  lay_configure_open_element(card);
  sizing_row();
  align_row();
  transform_row();
  {
    // Tooltip attached to the grow box by id, under it.
    UIElementDecl tip = box("Tooltip", fixed(110), fixed(28), rgba(250, 250, 210));
    tip.floating.attach_to = LAY_ATTACH_TO_ELEMENT_WITH_ID;
    // The text must be the same as the id given to the box in sizing_row, as the two are matched
    // through it.
    tip.floating.parent_id = lay_id("Grow").id;
    tip.floating.parent_attach_point = LAY_ATTACH_CENTER_BOTTOM;
    tip.floating.element_attach_point = LAY_ATTACH_CENTER_TOP;
    tip.floating.offset = UIVec2{0, 4};
    tip.floating.z_index = 5;
    tip.border_color = rgba(40, 40, 40);
    tip.border_left = tip.border_right = tip.border_top = tip.border_bottom = 1;
    leaf(tip);
    // A popup near the right edge that must be kept on screen.
    UIElementDecl popup = box("Popup", fixed(200), fixed(60), rgba(70, 70, 110));
    popup.floating.attach_to = LAY_ATTACH_TO_ROOT;
    // Measured from the top left corner, the popup would reach to 850 across and 430 down, past
    // the edge of a smaller screen.
    popup.floating.offset = UIVec2{650, 370};
    popup.floating.keep_on_screen = 1;
    popup.floating.z_index = 3;
    leaf(popup);
    // A backdrop behind everything.
    UIElementDecl back = box("Backdrop", fixed(300), fixed(40), rgba(10, 80, 80));
    back.floating.attach_to = LAY_ATTACH_TO_ROOT;
    back.floating.offset = UIVec2{480, 0};
    // The lowest z index in the card, so sorting puts this root before the badge, the popup and
    // the tooltip although it is declared last.
    back.floating.z_index = -1;
    leaf(back);
  }
  lay_close_element();
}
