// The looks row of the UI test card.
#include "engine/ui/ui_looks_card.h"

#include "engine/ui/ui_icon.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"

// Declares a fixed test scene through the layout calls: a card with a row of gradient boxes, a row
// of layered, bordered and text paints and a row of icons, then two frosted panels beside it.
// Gradients, layers and the icon blob are built on first use into function statics, so the
// accessors and the elements share the same addresses in every frame. Text effects come from frame
// storage and are filled in anew on each declaration. An element is opened, configured, given its
// children and closed in that order; the row helper leaves its element open, so its caller must
// close it.
static UISizingAxis ui__fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }
static UISizingAxis ui__fit() { return UISizingAxis{0, 0, LAY_SIZING_FIT}; }
static void ui__leaf(const UIElementDesc* d);

// Zeroing first leaves repeat off, the centre unset and the stop offsets at zero, so positions are
// pure fractions of the gradient line. Callers change single fields on the returned value.
static UIGradientDesc ui__gradient(i32 kind, f32 angle, u32 count, const UIGradientStop* stops) {
  UIGradientDesc g = {};
  g.kind = kind;
  g.angle = angle;
  g.stop_count = count;
  for (u32 i = 0; i < count && i < UI_GRADIENT_MAX_STOPS; i++) g.stops[i] = stops[i];
  return g;
}

static UIGradientDesc ui__radial(i32 size, u32 circle, f32 cx, f32 cy, u32 count, const UIGradientStop* stops) {
  UIGradientDesc g = ui__gradient(UI_PAINT_RADIAL, 0, count, stops);
  g.size = size;
  g.circle = circle;
  // A negative cx means no explicit centre; cy is not tested. Boxes 4, 6 and 7 differ here: the
  // first two pass -1, the last passes 0.7 and 0.4.
  g.has_center = cx >= 0;
  g.center_x = cx, g.center_y = cy;
  return g;
}

// The card's paints, built once (plain data; the declarations copy them each frame).
struct UILooksPaints {
  UIGradientDesc boxes[UI_LOOKS_GRADIENT_BOXES];
  UIGradientDesc tile, band, plate, border, outline, text;
  // The entries point at plate, tile and band of the same struct, so it must not be copied
  // elsewhere and then dropped.
  UILayeredEffects layers[UI_LOOKS_LAYER_BOXES];
};

// The static storage keeps the returned pointer valid across frames, which the elements rely on
// since they hold addresses into it.
static const UILooksPaints* ui__paints(void) {
  static UILooksPaints p;
  static bool made = false;
  if (made) return &p;
  made = true;
  const UIGradientStop two[2] = {{{230, 60, 40, 255}, 0}, {{40, 90, 230, 255}, 1}};
  const UIGradientStop three[3] = {{{250, 220, 60, 255}, 0}, {{40, 170, 90, 255}, 0.4f}, {{120, 40, 160, 255}, 1}};
  // Six stops pass the four that one paint record holds, so box 1 and the text gradient also
  // exercise the continuation records: stops 4 and 5 go into a second record.
  const UIGradientStop six[6] = {{{255, 0, 0, 255}, 0},      {{255, 160, 0, 255}, 0.2f}, {{250, 240, 0, 255}, 0.4f},
                                 {{0, 200, 60, 255}, 0.6f}, {{0, 110, 255, 255}, 0.8f}, {{140, 0, 220, 255}, 1}};
  const UIGradientStop glow[3] = {{{255, 250, 220, 255}, 0}, {{240, 140, 40, 255}, 0.5f}, {{60, 20, 60, 255}, 1}};
  // Two stops share position 0.5, which gives a hard edge instead of a blend.
  const UIGradientStop stripe[3] = {{{240, 240, 240, 255}, 0}, {{240, 240, 240, 255}, 0.5f}, {{50, 60, 80, 255}, 0.5f}};
  p.boxes[0] = ui__gradient(UI_PAINT_LINEAR, 0, 2, two);
  p.boxes[1] = ui__gradient(UI_PAINT_LINEAR, 45, 6, six);
  p.boxes[2] = ui__gradient(UI_PAINT_LINEAR, 90, 2, two);
  p.boxes[3] = ui__gradient(UI_PAINT_LINEAR, 200, 3, three);
  p.boxes[4] = ui__radial(UI_RADIAL_CLOSEST_SIDE, 0, -1, -1, 3, glow);
  p.boxes[5] = ui__radial(UI_RADIAL_FARTHEST_CORNER, 0, 0.3f, 0.6f, 3, glow);
  p.boxes[6] = ui__radial(UI_RADIAL_FARTHEST_SIDE, 1, -1, -1, 3, glow);
  p.boxes[7] = ui__radial(UI_RADIAL_CLOSEST_CORNER, 0, 0.7f, 0.4f, 3, glow);
  // A repeating wave: the span of the first 0.25 of the gradient line repeats.
  const UIGradientStop rep[3] = {{{240, 240, 240, 255}, 0}, {{50, 60, 80, 255}, 0.125f}, {{240, 240, 240, 255}, 0.25f}};
  // The first and last stops have the same colour, so neighbouring repeats join without a seam.
  p.boxes[8] = ui__gradient(UI_PAINT_LINEAR, 135, 3, rep);
  p.boxes[8].repeat = 1;
  const UIGradientStop dot[2] = {{{250, 200, 40, 255}, 0}, {{30, 40, 90, 255}, 1}};
  p.tile = ui__radial(UI_RADIAL_CLOSEST_SIDE, 1, -1, -1, 2, dot);
  p.band = ui__gradient(UI_PAINT_LINEAR, 90, 3, stripe);
  p.plate = ui__gradient(UI_PAINT_LINEAR, 180, 2, two);
  p.border = ui__gradient(UI_PAINT_LINEAR, 90, 2, two);
  p.outline = ui__gradient(UI_PAINT_LINEAR, 0, 3, three);
  p.text = ui__gradient(UI_PAINT_LINEAR, 90, 6, six);
  // A centred plate over a tiled pattern (the first layer is on top); a band repeated along x.
  p.layers[0].count = 2;
  // Anchors of 0.5 centre the plate: in a 120 x 80 box at scale 1 without insets, its corner lands
  // at (120 - 40) * 0.5 = 40 and (80 - 30) * 0.5 = 25.
  p.layers[0].entries[0] = UILayeredEffect{&p.plate, 40, 30, 0.5f, 0.5f, 0, 0, UI_LAYER_NO_REPEAT};
  p.layers[0].entries[1] = UILayeredEffect{&p.tile, 20, 20, 0, 0, 0, 0, UI_LAYER_REPEAT};
  p.layers[1].count = 1;
  // Offset 6 shifts the band along x and anchor 0.5 centres it in y, at (80 - 20) * 0.5 = 30 in an
  // 80 high box without insets.
  p.layers[1].entries[0] = UILayeredEffect{&p.band, 30, 20, 0, 0.5f, 6, 0, UI_LAYER_REPEAT_X};
  return &p;
}

const UIGradientDesc* ui_looks_card_gradient(u32 i) { return i < UI_LOOKS_GRADIENT_BOXES ? &ui__paints()->boxes[i] : nullptr; }

const UILayeredEffects* ui_looks_card_layers(u32 i, UIColor* background) {
  // The colour is written even when i is out of range; a null pointer skips it.
  if (background) *background = UIColor{60, 62, 72, 255};
  return i < UI_LOOKS_LAYER_BOXES ? &ui__paints()->layers[i] : nullptr;
}

UILooksBorder ui_looks_card_border(void) {
  const UILooksPaints* p = ui__paints();
  return UILooksBorder{&p->border, &p->outline, 6, 4, 2, UIColor{20, 22, 28, 255}};
}

// A check mark, a cross (two strokes) and a framed diagonal (two strokes), written once into
// static memory.
const void* ui_looks_card_icon_set(u64* size) {
  // The blob is written into this buffer, so it needs no freeing and keeps its address. More
  // strokes or points must still fit in the 2048 bytes.
  alignas(64) static u8 memory[2048];
  static void* blob = nullptr;
  static u64 blob_size = 0;
  if (!blob) {
    static const f32 pts[][2] = {{4, 13}, {10, 19}, {20, 5},                    // check
                                 {5, 5},  {19, 19}, {19, 5},  {5, 19},          // cross
                                 {3, 3},  {21, 3},  {21, 21}, {3, 21}, {3, 3},  // frame
                                 {7, 17}, {17, 7}};                             // diagonal
    // Each stroke names its code point, its first point and its point count; the runs 3 + 2 + 2 +
    // 5 + 2 must add up to the 14 points. Strokes with the same code point form one icon. The
    // frame closes by repeating its first point.
    const UIIconStroke strokes[5] = {{0xE100, 0, 3, 2.5f}, {0xE101, 3, 2, 2}, {0xE101, 5, 2, 2},
                                     {0xE102, 7, 5, 1.5f}, {0xE102, 12, 2, 3}};
    UIIconStrokePoint points[14];
    for (u32 i = 0; i < 14; i++) points[i] = UIIconStrokePoint{pts[i][0], pts[i][1], 0, 0};
    // The break mark starts a new line at points 0, 3, 5, 7 and 12; without it a stroke would run
    // on from the end of the one before.
    for (const UIIconStroke& s : strokes) points[s.first].word = UI_ICON_POINT_BREAK;
    Allocator alloc;
    arena_allocator(&alloc, arena_init_buffer(memory, sizeof(memory), __FILE__, __LINE__));
    blob = ui_icon_blob_write(&alloc, 24, 24, strokes, 5, points, 14, &blob_size);
  }
  *size = blob_size;
  return blob;
}

u32 ui_looks_card_icon(u32 i) {
  // The fourth element shows the check mark again, this time in a box that is not square. An index
  // past the end gives 0.
  static const u32 cps[UI_LOOKS_ICONS] = {0xE100, 0xE101, 0xE102, 0xE100};
  return i < UI_LOOKS_ICONS ? cps[i] : 0;
}

static void ui__icons(void) {
  u64 size = 0;
  const void* set = ui_looks_card_icon_set(&size);
  for (u32 i = 0; i < UI_LOOKS_ICONS; i++) {
    UIElementDesc d = {};
    d.id = ui_idi("LooksIcon", i);
    d.width = ui__fixed(i == 3 ? 64.0f : 48.0f);  // the last one stretched
    d.height = ui__fixed(i == 3 ? 32.0f : 48.0f);
    d.background_color = UIColor{250, 250, 250, 255};
    // All four elements share one blob, and the code point selects the strokes. A stroke blob also
    // sends the element down its own path in ui_element_paints, ahead of gradients and layers.
    d.stroke_blob = set;
    d.stroke_blob_size = size;
    d.stroke_code_point = ui_looks_card_icon(i);
    ui__leaf(&d);
  }
}

// Returns with the row still open: what is declared next becomes its child until the caller calls
// lay_close_element.
static void ui__open_row(const char* id, u16 gap) {
  UIElementDesc row = {};
  row.id = ui_id(id);
  row.width = ui__fit();
  row.height = ui__fit();
  row.child_gap = gap;
  lay_open_element();
  ui_configure(&row);
}

static void ui__leaf(const UIElementDesc* d) {
  lay_open_element();
  ui_configure(d);
  lay_close_element();
}

static void ui__paint_rows(void) {
  ui__open_row("LooksGradients", 8);
  for (u32 i = 0; i < UI_LOOKS_GRADIENT_BOXES; i++) {
    UIElementDesc d = {};
    d.id = ui_idi("LooksGradient", i);
    d.width = ui__fixed(76);
    d.height = ui__fixed(56);
    d.background_paint = ui_looks_card_gradient(i);
    ui__leaf(&d);
  }
  lay_close_element();
  ui__open_row("LooksLayerRow", 20);
  for (u32 i = 0; i < UI_LOOKS_LAYER_BOXES; i++) {
    UIElementDesc d = {};
    d.id = ui_idi("LooksLayers", i);
    d.width = ui__fixed(120);
    d.height = ui__fixed(80);
    // The call also fills in the background colour through its second argument, so the layers and
    // the colour under them come from one place.
    d.layered = ui_looks_card_layers(i, &d.background_color);
    ui__leaf(&d);
  }
  UILooksBorder b = ui_looks_card_border();
  UIElementDesc d = {};
  d.id = ui_id("LooksBorder");
  d.width = ui__fixed(120);
  d.height = ui__fixed(80);
  d.margin_left = 8;
  d.background_color = b.fill;
  d.border_left = d.border_right = d.border_top = d.border_bottom = b.border_width;
  // White is what the border shows when its gradient record cannot be uploaded, since
  // ui_quad_apply_paint then leaves the quad as it was. The outline colour below serves the same
  // way.
  d.border_color = UIColor{255, 255, 255, 255};
  d.border_paint = b.border;
  d.outline_width = b.outline_width;
  d.outline_offset = b.outline_offset;
  d.outline_color = UIColor{255, 255, 255, 255};
  d.outline_paint = b.outline;
  ui__leaf(&d);
  // Gradient text: one paint record over the text element's box.
  TtTextFx* fx = (TtTextFx*)ui_frame_alloc(sizeof(TtTextFx));
  // The tag is how ui_prepare_paints_known recognises user data of a text command as a text
  // effect.
  fx->tag = UI_TEXT_FX_TAG;
  fx->gradient = &ui__paints()->text;
  // -1 means no record has been pushed yet; with another value the gradient would be passed over.
  fx->paint = -1;
  UITextConfig text = {};
  text.text_color = UIColor{255, 255, 255, 255};
  text.font_size = 40;
  text.wrap_mode = LAY_WRAP_NONE;
  text.user_data = fx;
  UIElementDesc t = {};
  t.id = ui_id("LooksText");
  t.width = ui__fit();
  t.height = ui__fit();
  t.margin_left = 8;
  lay_open_element();
  ui_configure(&t);
  lay_open_text_element(lay_string("Gradient"), lay_store_text_config(text));
  // Closes the text's wrapper, and the next call closes LooksLayerRow.
  lay_close_element();
  lay_close_element();
}

void ui_looks_card_declare(UISystem* ui) {
  if (!ui) return;
  UIElementDesc card = {};
  card.id = ui_id("UILooksCard");
  card.width = ui__fit();
  card.height = ui__fit();
  card.background_color = UIColor{28, 30, 36, 255};
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  card.floating.attach_to = LAY_ATTACH_TO_ROOT;
  // The frosted panels take 101 and 102, so they draw above the card.
  card.floating.z_index = 100;
  card.padding_left = card.padding_right = card.padding_top = card.padding_bottom = 14;
  card.child_gap = 14;
  lay_open_element();
  ui_configure(&card);
  ui__paint_rows();
  ui__open_row("LooksIconRow", 16);
  ui__icons();
  // A text shadow wider than the glyphs' distance field reaches: drawn from the shadow atlas.
  TtTextFx* fx = (TtTextFx*)ui_frame_alloc(sizeof(TtTextFx));
  fx->tag = UI_TEXT_FX_TAG;
  fx->paint = -1;
  fx->layer_count = 1;
  fx->layers[0] = TtTextShadow{255, 190, 60, 255, 4, 6, 16};
  UITextConfig wide = {};
  wide.text_color = UIColor{255, 255, 255, 255};
  wide.font_size = 32;
  wide.wrap_mode = LAY_WRAP_NONE;
  wide.user_data = fx;
  UIElementDesc w = {};
  w.id = ui_id("LooksWideShadow");
  w.width = ui__fit();
  w.height = ui__fit();
  w.padding_left = w.padding_right = w.padding_top = w.padding_bottom = 12;
  lay_open_element();
  ui_configure(&w);
  lay_open_text_element(lay_string("Wide shadow"), lay_store_text_config(wide));
  // Closes the shadow's wrapper, then the icon row, then the card. The panels below must be
  // declared outside the card.
  lay_close_element();
  lay_close_element();
  lay_close_element();
  // Frosted panels over the table, the second over the first (two pass splits).
  static const f32 panels[2][4] = {{440, 280, 220, 110}, {560, 330, 190, 90}};
  static const UIColor tints[2] = {{255, 255, 255, 36}, {30, 50, 90, 70}};
  for (u32 i = 0; i < 2; i++) {
    UIElementDesc f = {};
    f.id = ui_idi("LooksFrosted", i);
    f.width = ui__fixed(panels[i][2]);
    f.height = ui__fixed(panels[i][3]);
    f.floating.attach_to = LAY_ATTACH_TO_ROOT;
    // The first panel covers x 440 to 660 and y 280 to 390, the second x 560 to 750 and y 330 to
    // 420, so they overlap in a 100 x 60 area where the second blurs the first.
    f.floating.offset = UIVec2{panels[i][0], panels[i][1]};
    f.floating.z_index = (i16)(101 + i);
    f.background_color = tints[i];
    f.corner_radius = UICornerRadii{12, 12, 12, 12};
    // Blur is 6 for the first panel and 10 for the second.
    f.backdrop_blur = 6 + 4.0f * (f32)i;
    ui__leaf(&f);
  }
}
