// The UI drawing test card.
#include "engine/ui/ui_test_card.h"

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_internal.h"

// Builds one floating panel of sample boxes that exercises the box drawing of the UI, and the
// small texture that one of them shows. ui_test_card_declare opens the panel and runs the three
// row functions from top to bottom; they adjust element descriptions made by card_box and emit
// them with leaf. Elements nest by open and close calls, so what open_row opens must be closed by
// the row function that called it. ui_test_card_image makes the texture separately, and its handle
// reaches the last row as a plain argument.
static UIColor rgba(f32 r, f32 g, f32 b, f32 a = 255) { return UIColor{r, g, b, a}; }
static UISizingAxis fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }
static UISizingAxis grow() { return UISizingAxis{0, 0, LAY_SIZING_GROW}; }

static UIElementDesc card_box(const char* id, f32 w, f32 h, UIColor bg) {
  // Starting from zeros means a row only writes the feature it shows; radii, borders, shadows,
  // clip and transform are otherwise left at 0.
  UIElementDesc d = {};
  d.id = ui_id(id);
  d.width = fixed(w);
  d.height = fixed(h);
  d.background_color = bg;
  return d;
}

// For boxes without children only, since the element is closed again before returning.
static void leaf(const UIElementDesc& d) {
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

static void open_row(const char* id) {
  UIElementDesc row = {};
  row.id = ui_id(id);
  row.width = grow();
  row.height = grow();
  // Leaves room for what is drawn outside a box, such as an outline or an outer shadow. In the
  // fill row the six boxes take 490, so five gaps of 28 and the left padding of 12 bring it to
  // 642.
  row.child_gap = 28;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  row.padding_left = 12;
  lay_open_element();
  ui_configure(&row);
}

static void fill_row(void) {
  open_row("UICardFills");
  leaf(card_box("UICardSquare", 70, 60, rgba(220, 90, 70)));
  UIElementDesc round = card_box("UICardRound", 70, 60, rgba(240, 200, 80));
  round.corner_radius = UICornerRadii{12, 12, 12, 12};
  leaf(round);
  UIElementDesc mixed = card_box("UICardMixed", 80, 60, rgba(90, 200, 120));
  // Four different radii, one of them 0, so that a mix-up between corners is visible.
  mixed.corner_radius = UICornerRadii{0, 24, 8, 30};
  leaf(mixed);
  UIElementDesc pill = card_box("UICardPill", 110, 40, rgba(70, 160, 220));
  // The radius is larger than half the height (50 against 20), so this box also covers radii that
  // do not fit their box.
  pill.corner_radius = UICornerRadii{50, 50, 50, 50};
  leaf(pill);
  UIElementDesc bordered = card_box("UICardBorder", 90, 60, rgba(60, 70, 160));
  bordered.corner_radius = UICornerRadii{10, 10, 10, 10};
  bordered.border_color = rgba(250, 250, 250);
  // Four different widths make swapped sides visible.
  bordered.border_left = 2, bordered.border_right = 6, bordered.border_top = 4, bordered.border_bottom = 8;
  leaf(bordered);
  UIElementDesc outlined = card_box("UICardOutline", 70, 50, rgba(160, 90, 200));
  outlined.corner_radius = UICornerRadii{8, 8, 8, 8};
  outlined.outline_width = 3;
  outlined.outline_offset = 4;
  outlined.outline_color = rgba(250, 220, 60);
  leaf(outlined);
  lay_close_element();
}

static void shadow_transform_row(void) {
  open_row("UICardShadows");
  UIElementDesc outer = card_box("UICardOuterShadow", 90, 60, rgba(235, 235, 235));
  outer.corner_radius = UICornerRadii{10, 10, 10, 10};
  // The last value tells the two kinds of shadow apart: 0 here for the outer one, 1 below for the
  // inset one.
  outer.shadows[0] = UIBoxShadow{rgba(0, 0, 0, 180), 6, 8, 16, 2, 0};
  leaf(outer);
  UIElementDesc inset = card_box("UICardInsetShadow", 90, 60, rgba(200, 180, 60));
  inset.corner_radius = UICornerRadii{6, 6, 6, 6};
  inset.shadows[0] = UIBoxShadow{rgba(0, 0, 0, 200), 4, 4, 10, 0, 1};
  leaf(inset);
  UIElementDesc rotated = card_box("UICardRotated", 80, 50, rgba(150, 110, 210));
  rotated.corner_radius = UICornerRadii{6, 6, 6, 6};
  rotated.transform.enabled = 1;
  // scale_x and scale_y stay 0 here, as in the skewed and tilted boxes; only the scaled box writes
  // them.
  rotated.transform.rotation = 30;
  leaf(rotated);
  UIElementDesc skewed = card_box("UICardSkewed", 70, 50, rgba(250, 60, 120));
  skewed.transform.enabled = 1;
  skewed.transform.skew_x = 20;
  leaf(skewed);
  UIElementDesc scaled = card_box("UICardScaled", 60, 50, rgba(60, 200, 200));
  scaled.corner_radius = UICornerRadii{10, 10, 10, 10};
  scaled.transform.enabled = 1;
  // Unequal factors: the 60 x 50 box comes out 78 x 35.
  scaled.transform.scale_x = 1.3f;
  scaled.transform.scale_y = 0.7f;
  leaf(scaled);
  UIElementDesc tilted = card_box("UICardTilted", 80, 60, rgba(220, 160, 90));
  tilted.corner_radius = UICornerRadii{8, 8, 8, 8};
  tilted.transform.enabled = 1;
  tilted.transform.rotate_y = 40;
  tilted.transform.perspective = 300;
  leaf(tilted);
  lay_close_element();
}

// Static because the element description holds only a pointer to it; a local mask would be gone
// once clip_image_row returned. The 3 counts the entries that follow and must change with them.
static const UIElementMask g_card_mask = {90, 3, {{0, 0, 1}, {0.5f, 0, 0.8f}, {1, 0, 0}}};

static void clip_image_row(u64 image) {
  open_row("UICardClips");
  UIElementDesc outer = card_box("UICardClipOuter", 150, 110, rgba(80, 50, 50));
  // The outer clip is given by radii, the inner one by points. The inner box is 190 wide in a
  // parent of 150 and centred, so about 20 on either side falls to the outer clip.
  outer.clip.radii[0] = outer.clip.radii[1] = outer.clip.radii[2] = outer.clip.radii[3] = 24;
  outer.layout_direction = LAY_STACKED;
  outer.child_alignment_x = LAY_ALIGN_X_CENTER;
  outer.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  ui_configure(&outer);
  UIElementDesc inner = card_box("UICardClipInner", 190, 90, rgba(230, 120, 60));
  inner.clip.point_count = 6;
  const UIVec2 hexagon[6] = {{0.5f, 0}, {1, 0.25f}, {1, 0.75f}, {0.5f, 1}, {0, 0.75f}, {0, 0.25f}};
  // Points are fractions of the box, not pixels: {1, 0.25} on the 190 x 90 box is the point 190,
  // 22.5.
  for (u32 i = 0; i < 6; i++) inner.clip.points[i] = hexagon[i];
  leaf(inner);
  lay_close_element();
  UIElementDesc masked = card_box("UICardMasked", 140, 80, rgba(90, 220, 160));
  masked.mask = &g_card_mask;
  leaf(masked);
  if (image) {
    UIElementDesc picture = card_box("UICardImage", 96, 96, UIColor{});
    // The pointer field carries the texture handle as a number; it is not an address to read from.
    picture.image_data = (void*)(uintptr_t)image;
    picture.corner_radius = UICornerRadii{12, 12, 12, 12};
    leaf(picture);
  }
  lay_close_element();
}

void ui_test_card_declare(u64 image) {
  UIElementDesc card = {};
  card.id = ui_id("UICard");
  card.width = UISizingAxis{0, 0, LAY_SIZING_FIT};
  card.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  card.background_color = rgba(28, 30, 36);
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  // Over whatever the game declared: floating at the root's top-left corner, above its panels.
  card.floating.attach_to = LAY_ATTACH_TO_ROOT;
  card.floating.z_index = 100;
  card.padding_left = card.padding_right = card.padding_top = card.padding_bottom = 16;
  card.child_gap = 8;
  lay_open_element();
  ui_configure(&card);
  fill_row();
  shadow_transform_row();
  clip_image_row(image);
  lay_close_element();
}

void ui_test_card_checker_texels(u8 out[UI_TEST_CARD_CHECKER * UI_TEST_CARD_CHECKER * 4]) {
  for (u32 y = 0; y < UI_TEST_CARD_CHECKER; y++)
    for (u32 x = 0; x < UI_TEST_CARD_CHECKER; x++) {
      u8* t = &out[(y * UI_TEST_CARD_CHECKER + x) * 4];
      // Halving the coordinates first makes squares of 2 x 2 texels. Texel (3, 1) gives 1 + 0, odd
      // and so dark; texel (2, 2) gives 1 + 1, even and so light.
      bool dark = ((x / 2) + (y / 2)) % 2 == 1;
      t[0] = dark ? 40 : 235, t[1] = dark ? 60 : 225, t[2] = dark ? 120 : 200, t[3] = 255;
    }
}

u64 ui_test_card_image(UISystem* ui) {
  if (!ui || !gpu_created()) return 0;
  // A handle of 0 counts as not made yet, so if the creation below yields 0 the next call tries
  // again.
  if (ui->test_card_image) return ui->test_card_image;
  u8 texels[UI_TEST_CARD_CHECKER * UI_TEST_CARD_CHECKER * 4];
  ui_test_card_checker_texels(texels);
  GpuTextureDesc t = {};
  t.data = texels;
  t.data_size = sizeof(texels);
  t.data_type = 1;
  t.width = t.height = UI_TEST_CARD_CHECKER;
  t.srgb = 1;
  ui->test_card_image = gpu_make_texture(&t);
  return ui->test_card_image;
}
