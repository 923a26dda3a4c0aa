// The text rows of the UI test card.
#include "engine/ui/ui_text_card.h"

#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_layout.h"

#include <string.h>

// Declares a floating panel of text samples in three rows: wrapping and alignment, effects and
// fallback glyphs, then sizes. ui_text_card_declare opens the panel and runs one function per row;
// these pick a font id with ui__card_font, describe the text with ui__text_config and mostly emit
// it through ui__text_box. Family handles are kept in the UI's font state, so later frames reuse
// them. Everything else is declared afresh on a call, and what ui__open_row opens must be closed
// by its caller.
static UISizingAxis ui__fixed(f32 v) { return UISizingAxis{v, v, LAY_SIZING_FIXED}; }
static UISizingAxis ui__fit() { return UISizingAxis{0, 0, LAY_SIZING_FIT}; }

// A family id of a named family, made on first use (the card keeps the handles).
static u16 ui__card_font(UISystem* ui, u32 which, u32 weight) {
  static const char* const names[2] = {"DejaVu Sans", "Liberation Sans"};
  UIFontState* s = ui->fonts;
  // A handle of 0 means not created yet, so a family whose creation gave 0 is asked for again on
  // the next call. The index must stay below 2, the length of the name list.
  if (!s->card_families[which]) s->card_families[which] = ui_font_family_create(ui, names[which], nullptr);
  u64 fam = s->card_families[which];
  // Weight is chosen per id, not per family: regular and bold text share one handle.
  return fam ? ui_font_family_id((u32)fam, weight, 0, 0) : 0;
}

// `align`: 0 left, 1 centre, 2 right.
static UITextConfig ui__text_config(u16 font, f32 size, i32 wrap, i32 align) {
  UITextConfig c = {};
  c.text_color = UIColor{235, 236, 240, 255};
  c.font_id = font;
  c.font_size = size;
  c.wrap_mode = wrap;
  c.text_alignment = align;
  return c;
}

// A box of fixed width (0: fit) holding one text element.
static void ui__text_box(const char* id, u32 index, f32 width, const char* text, UITextConfig config, UIColor background) {
  static const i32 child_x[3] = {LAY_ALIGN_X_LEFT, LAY_ALIGN_X_CENTER, LAY_ALIGN_X_RIGHT};
  UIElementDesc d = {};
  // The alignment is used twice: the text config keeps it, and here it also places the text
  // element inside its box. A value outside 0 to 2 takes the left entry instead of reading past
  // the table.
  d.child_alignment_x = child_x[config.text_alignment >= 0 && config.text_alignment < 3 ? config.text_alignment : 0];
  d.id = ui_idi(id, index);
  d.width = width > 0 ? ui__fixed(width) : ui__fit();
  d.height = ui__fit();
  d.background_color = background;
  d.padding_left = d.padding_right = 4;
  lay_open_element();
  ui_configure(&d);
  // The text element has no close call of its own; the close below ends the box. The config is a
  // parameter that dies on return, so it goes through lay_store_text_config. The strings this card
  // passes are literals and outlive the call.
  lay_open_text_element(lay_string(text), lay_store_text_config(config));
  lay_close_element();
}

static void ui__open_row(const char* id, u16 gap) {
  UIElementDesc row = {};
  row.id = ui_id(id);
  row.width = ui__fit();
  row.height = ui__fit();
  row.child_gap = gap;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  ui_configure(&row);
}

static const UIColor UI_CARD_CELL = {44, 47, 56, 255};

static void ui__paragraph_and_modes(UISystem* ui) {
  u16 sans = ui__card_font(ui, 0, 400);
  ui__open_row("UITextCardTop", 12);
  ui__text_box("UITextParagraph", 0, 300,
               "A wrapped paragraph: the quick brown fox jumps over the lazy dog, then waits for the next line to begin.",
               ui__text_config(sans, 14, LAY_WRAP_WORDS, 0), UI_CARD_CELL);
  UIElementDesc column = {};
  column.id = ui_id("UITextModes");
  column.width = ui__fit();
  column.height = ui__fit();
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 3;
  lay_open_element();
  ui_configure(&column);
  static const char* const modes[6] = {"Words wrap at spaces here", "Newlines only\nsecond line", "No wrapping at all here",
                                       "Ellipsis at the end of a long line", "Ellipsis at the start of a long line",
                                       "Breaks Insideaverylongwordthatdoesnotfit"};
  // The loop index is itself the wrap mode, so the labels must stay in the numeric order of the
  // LAY_WRAP modes. It also goes into the element id, which tells apart the six boxes that share
  // one name.
  for (i32 m = 0; m < 6; m++) ui__text_box("UITextMode", (u32)m, 150, modes[m], ui__text_config(sans, 13, m, 0), UI_CARD_CELL);
  lay_close_element();
  // The second column reuses the first one's description with only the id changed, so a layout
  // change made above applies to both.
  column.id = ui_id("UITextAligns");
  lay_open_element();
  ui_configure(&column);
  static const i32 aligns[3] = {0, 1, 2};  // a text element's left, centre, right
  static const char* const align_text[3] = {"Left", "Centre", "Right"};
  for (u32 a = 0; a < 3; a++)
    ui__text_box("UITextAlign", a, 150, align_text[a], ui__text_config(sans, 16, LAY_WRAP_WORDS, aligns[a]), UI_CARD_CELL);
  // Ends the alignment column; the close after it ends the row.
  lay_close_element();
  lay_close_element();
}

static void ui__effects_row(UISystem* ui) {
  u16 sans = ui__card_font(ui, 0, 400), bold = ui__card_font(ui, 0, 700), liberation = ui__card_font(ui, 1, 400);
  ui__open_row("UITextCardEffects", 20);
  // CJK and an emoji: Liberation Sans has neither, the platform's faces do.
  ui__text_box("UITextFallback", 0, 0, "\xe6\xbc\xa2\xe5\xad\x97 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 Smile",
               ui__text_config(liberation, 24, LAY_WRAP_NONE, 0), UIColor{0, 0, 0, 0});
  UITextConfig title = ui__text_config(bold, 32, LAY_WRAP_NONE, 0);
  title.outline_size = 2;
  f32 outline[4] = {200, 60, 40, 255};
  // The outline colour travels as four floats of 0 to 255 in the config's raw renderer bytes, 16
  // in total, so whoever reads them must expect the same layout.
  memcpy(title.renderer_bytes, outline, 16);
  ui__text_box("UITextTitle", 0, 0, "Outlined", title, UIColor{0, 0, 0, 0});
  // Frame storage, because the text config keeps only a pointer and the effects are read when the
  // text is drawn, after this function has returned. The gradient pointer is not assigned here, so
  // it stays as ui_frame_alloc hands it over.
  TtTextFx* fx = (TtTextFx*)ui_frame_alloc(sizeof(TtTextFx));
  fx->tag = UI_TEXT_FX_TAG;
  fx->paint = -1;
  // Must match the number of layers filled in, and may not exceed UI_TEXT_MAX_LAYERS.
  fx->layer_count = 1;
  // Opaque black, moved 2 right and 3 down; a blur of 2 means a standard deviation of 1.
  fx->layers[0] = TtTextShadow{0, 0, 0, 255, 2, 3, 2};
  UITextConfig shadowed = ui__text_config(sans, 28, LAY_WRAP_NONE, 0);
  shadowed.user_data = fx;
  ui__text_box("UITextShadow", 0, 0, "Soft shadow", shadowed, UIColor{0, 0, 0, 0});
  // A text inside a clip path that keeps the left half of its box.
  UIElementDesc half = {};
  // Built by hand because ui__text_box has no way to pass a clip.
  half.id = ui_id("UITextClipped");
  half.width = ui__fit();
  half.height = ui__fit();
  half.padding_left = half.padding_right = 4;
  half.clip.point_count = 4;
  const UIVec2 left_half[4] = {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}};
  // Points are fractions of the box, so the cut follows the fitted width: a box 160 wide keeps x
  // from 0 to 80.
  for (u32 i = 0; i < 4; i++) half.clip.points[i] = left_half[i];
  lay_open_element();
  ui_configure(&half);
  lay_open_text_element(lay_string("Clipped half"), lay_store_text_config(ui__text_config(sans, 24, LAY_WRAP_NONE, 0)));
  lay_close_element();
  lay_close_element();
}

static void ui__sizes_row(UISystem* ui) {
  u16 sans = ui__card_font(ui, 0, 400);
  ui__open_row("UITextCardSizes", 14);
  static const f32 sizes[6] = {11, 14, 18, 24, 32, 48};
  static const char* const labels[6] = {"Size 11", "Size 14", "Size 18", "Size 24", "Size 32", "Size 48"};
  // Sizes and labels are parallel lists and must be changed together. Width 0 lets the box fit its
  // text.
  for (u32 i = 0; i < 6; i++) ui__text_box("UITextSize", i, 0, labels[i], ui__text_config(sans, sizes[i], LAY_WRAP_NONE, 0), UIColor{0, 0, 0, 0});
  lay_close_element();
}

void ui_text_card_declare(UISystem* ui) {
  // Checked before anything is opened, so the early return leaves no element unclosed. The row
  // functions rely on it, as ui__card_font reads the font state without a test.
  if (!ui || !ui->fonts) return;
  UIElementDesc card = {};
  card.id = ui_id("UITextCard");
  card.width = ui__fit();
  card.height = ui__fit();
  card.background_color = UIColor{28, 30, 36, 255};
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  card.floating.attach_to = LAY_ATTACH_TO_ROOT;
  card.floating.z_index = 100;
  card.padding_left = card.padding_right = card.padding_top = card.padding_bottom = 14;
  card.child_gap = 12;
  lay_open_element();
  ui_configure(&card);
  ui__paragraph_and_modes(ui);
  ui__effects_row(ui);
  ui__sizes_row(ui);
  lay_close_element();
}
