// The die face read-out and the card zoom.
#include "tabletop/ui/tt_hud_zoom.h"

#include <math.h>
#include <string.h>

#include "engine/input/input_events.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/ui/tt_hud.h"

// Names and sizes share one index, so a new preset needs an entry in both tables and a new modulus
// in the two functions below. The sizes are width, then height, in portrait.
static const char* const TT_PRESET_NAMES[5] = {"Poker", "Bridge", "Tarot", "Mini", "Square"};
static const f32 TT_PRESET_SIZE[5][2] = {{0.0635f, 0.0889f}, {0.057f, 0.089f}, {0.07f, 0.12f}, {0.041f, 0.063f}, {0.07f, 0.07f}};

const char* tt_card_preset_name(u32 preset) { return TT_PRESET_NAMES[preset % 5]; }

// The width is fixed by orientation and the height follows the card's proportions. Preset 0 in
// portrait gives 200 * 0.0889 / 0.0635 = 280. The clamp touches the height alone: preset 2 would
// be about 343 high and is cut to 340, slightly off its true proportions.
void tt_card_zoom_size(u32 preset, u32 landscape, f32* width, f32* height) {
  const f32* size = TT_PRESET_SIZE[preset % 5];
  f32 w = landscape ? 260.0f : 200.0f;
  f32 h = landscape ? w * (size[0] / size[1]) : w * (size[1] / size[0]);
  *width = w;
  *height = fminf(fmaxf(h, 140.0f), 340.0f);
}

static void tt__die_panel(TtUiKit* kit, const DiePiece* die, const InputSnapshot* in) {
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  f32 half = kit->access ? kit->access->window_width * 0.5f : 0;
  // The panel goes to the side away from the pointer, so it does not cover the die being read.
  // Without access data half is 0, and a pointer at any positive x puts the panel on the left.
  bool left = in->pointer_x > half;
  char title[32];
  if (die->sides == 2) format_textf(title, sizeof(title), "Coin");
  else format_textf(title, sizeof(title), "d% face", die->sides);
  UIElementDesc d = {};
  d.id = ui_id("DieFacePanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = left ? LAY_ATTACH_LEFT_CENTER : LAY_ATTACH_RIGHT_CENTER;
  d.floating.offset = UIVec2{left ? 20.0f : -20.0f, 36};
  d.padding_left = d.padding_right = 16;
  d.padding_top = d.padding_bottom = 9;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.background_color = t.colors[0];
  f32 r = t.radius_large;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_color = t.colors[3];
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  tt_hud_text(kit, title, 13, 0, t.colors[18]);
  if (die->rolling) {
    tt_hud_text(kit, "Rolling…", 22, 700, t.colors[17]);
  } else {
    // A die whose sides or value are invalid has no label; the panel then shows its title alone.
    const char* label = tt_hud_die_label(die->sides, die->value);
    if (label) tt_hud_text(kit, label, 44, 700, t.colors[17]);
  }
  lay_close_element();
}

// Finds the card index, then the name, tags, size and image, and lays out the panel last. All the
// early returns come before the first lay_open_element, so a card that cannot be shown leaves no
// element open.
static void tt__card_zoom(TtUiKit* kit, const TtZoomFaces* faces, u64 e, const TablePiece* p, u32 classic) {
  EcsWorld* w = kit->world;
  u32 card = 0;
  if (p->kind == PIECE_KIND_CARD) {
    const CardPiece* c = (const CardPiece*)ecs_get(w, e, tt_card_piece_id(w));
    if (!c) return;
    card = c->card;
  } else {
    const CardStack* s = (const CardStack*)ecs_get(w, e, tt_card_stack_id(w));
    // An empty stack must be refused here, since card_count - 1 would wrap around, and a count
    // above the limit would read past the cards. The card shown for a deck is the last entry.
    if (!s || s->card_count == 0 || s->card_count > TT_DECK_MAX_CARDS) return;
    card = s->cards[s->card_count - 1];
  }
  String name = {p->label.value, p->label.len < 32 ? p->label.len : 31u};
  String tags = {p->card_tags.value, p->card_tags.len < 64 ? p->card_tags.len : 63u};
  const char* preset_name = "Poker";
  f32 iw = 200, ih = 280;
  u64 image = 0;
  if (p->custom_deck > 0) {
    const TtCustomDecks* decks = tt_custom_decks_find(w);
    // custom_deck counts from 1 and 0 means the standard deck, so a value of 1 selects decks[0].
    // Both the recorded count and the array's capacity are checked before the access, and likewise
    // for the card.
    u32 n = p->custom_deck - 1;
    if (!decks || n >= decks->count || n >= TT_CUSTOM_DECK_MAX) return;
    const TtCustomDeck* deck = &decks->decks[n];
    if (card >= deck->card_count || card >= TT_CUSTOM_DECK_MAX_CARDS) return;
    const TtCustomCard* own = &deck->cards[card];
    // The custom card's own name and tags replace the piece's when they are not empty; otherwise
    // the piece's label and tags stay.
    if (own->name.len > 0) name = String{own->name.value, own->name.len < 64 ? own->name.len : 63u};
    if (own->tags.len > 0) tags = String{own->tags.value, own->tags.len < 64 ? own->tags.len : 63u};
    preset_name = tt_card_preset_name(deck->size_preset);
    tt_card_zoom_size(deck->size_preset, deck->landscape, &iw, &ih);
    image = faces && faces->custom ? faces->custom(faces->user, n, card) : 0;
  } else {
    if (card > 51) return;
    image = faces && faces->standard ? faces->standard(faces->user, card) : 0;
  }
  // An image value that fits in 32 bits draws nothing. That includes the 0 left when faces is null
  // or its callback is not set.
  if (image <= 0xFFFFFFFFull) return;
  UIElementDesc d = {};
  d.id = ui_id("CardZoomPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 10;
  d.child_gap = 7;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.background_color = UIColor{16, 19, 25, 246};
  d.corner_radius = UICornerRadii{12, 12, 12, 12};
  d.border_color = UIColor{240, 198, 72, 220};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIElementDesc img = {};
  img.id = ui_id("CardZoomImg");
  img.width = UISizingAxis{iw, iw, LAY_SIZING_FIXED};
  img.height = UISizingAxis{ih, ih, LAY_SIZING_FIXED};
  img.corner_radius = UICornerRadii{8, 8, 8, 8};
  img.image_data = (void*)(uintptr_t)image;
  lay_open_element();
  tt_ui_open(kit, &img);
  lay_close_element();
  char text[160];
  // Game 6 shows the name alone; other games add the size name in brackets and, below it, the tags
  // if there are any.
  if (classic == 6) format_textf(text, sizeof(text), "%", name);
  else format_textf(text, sizeof(text), "%  (%)", name, preset_name);
  tt_hud_text(kit, text, 14, 700, UIColor{248, 244, 232, 255});
  if (classic != 6 && tags.len > 0) {
    format_textf(text, sizeof(text), "Tags: %", tags);
    tt_hud_text(kit, text, 12, 400, UIColor{148, 210, 184, 255});
  }
  lay_close_element();
}

// Runs while either Alt key is down, for the held piece or else the hovered one, if it is alive
// and this seat may use it. A die goes to tt__die_panel; cards and decks go to tt__card_zoom only
// when face up, so Alt does not reveal a face-down card.
void tt_die_face_panel(TtUiKit* kit, const TtZoomFaces* faces, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !in || !(in->keys[QX_KEY_LEFT_ALT].down || in->keys[QX_KEY_RIGHT_ALT].down)) return;
  const TableGrab* grab = tt_table_grab(w);
  u64 e = grab->held ? grab->held : grab->hover;
  if (!e || !ecs_is_alive(w, e) || !tt_piece_usable_by_seat(w, e)) return;
  const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  if (!p) return;
  if (p->kind == PIECE_KIND_DIE) {
    const DiePiece* die = (const DiePiece*)ecs_get(w, e, tt_die_piece_id(w));
    if (die) tt__die_panel(kit, die, in);
  } else if ((p->kind == PIECE_KIND_CARD || p->kind == PIECE_KIND_DECK) && p->face_up) {
    const TableTurns* turns = tt_table_turns_find(w);
    tt__card_zoom(kit, faces, e, p, turns ? turns->classic : 0);
  }
}
