// The pyramid solitaire screen.
#include "tabletop/ui/tt_pyramid_ui.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "tabletop/tt_settings.h"

namespace {

// Runs the pyramid solitaire screen: each frame it lays out the game, gathers clicks and then
// applies them. Cards are numbered suit times 13 plus rank, while positions index the deck, the
// pyramid first and the stock after it. The click functions only check and queue a request, which
// the next screen frame takes up as if the player had clicked. Any change to the game is stored in
// the settings and flagged for saving, and the flush at the end of the frame writes the file.
const char* const kRanks[13] = {"Ace", "2", "3", "4", "5", "6", "7", "8", "9", "10", "Jack", "Queen", "King"};
const char* const kSuits[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};

// Opens an element and leaves it open; the caller owes one lay_close_element for each call.
void open_box(TtUiKit* kit, UIElementDesc* d) {
  lay_open_element();
  tt_ui_open(kit, d);
}

// The picture of one card (or the back, 52) inset 2 units, when the game has one.
void face(TtUiKit* kit, const TtPyramidFaces* faces, u32 card, f32 width, f32 height) {
  const u64 image = faces && faces->face ? faces->face(faces->user, card) : 0;
  // A value that fits in 32 bits counts as no picture, which also covers the 0 used when there is
  // no callback.
  if (image <= 0xFFFFFFFFull) return;
  UIElementDesc d = {};
  d.id = ui_idi("PyramidFace", card);
  d.width = UISizingAxis{width - 4, width - 4, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height - 4, height - 4, LAY_SIZING_FIXED};
  d.corner_radius = UICornerRadii{3, 3, 3, 3};
  d.image_data = (void*)(uintptr_t)image;
  open_box(kit, &d);
  lay_close_element();
}

// One card at `position`: removed cards keep their place and draw nothing; playable ones (while
// moves remain) take clicks and the keyboard. True when activated this frame.
bool card(TtUiKit* kit, const InputSnapshot* input, const TtPyramidGame* g, const TtPyramidFaces* faces, u32 position,
          f32 width, f32 height) {
  UIElementDesc d = {};
  d.id = ui_idi("PyramidCard", position);
  d.width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  // The removed mask has one bit for each position.
  const bool gone = (g->removed >> position) & 1;
  const bool playable = !gone && tt_pyramid_moves_remain(g) && tt_pyramid_card_free(g, position);
  if (!gone) {
    // The selection is stored as position plus one, so that 0 can mean none; position 0 selected
    // is stored as 1.
    const UIColor c = g->selected == position + 1 ? UIColor{255, 202, 68, 255}
                      : playable                  ? UIColor{120, 203, 169, 255}
                                                  : UIColor{45, 89, 76, 255};
    d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 2;
    d.corner_radius = UICornerRadii{4, 4, 4, 4};
    d.background_color = d.border_color = c;
    d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
  }
  open_box(kit, &d);
  bool activated = false;
  // Asked between open and close, as it concerns the open element. Cards that cannot be played are
  // never asked, so they take no focus or clicks.
  if (playable) activated = tt_ui_interact(kit, input).clicked != 0;
  // The padding takes 2 units a side and face() insets 2 more: a card 72 wide passes 68 and gets a
  // picture 64 wide.
  if (!gone) face(kit, faces, g->deck[position], width - 4, height - 4);
  lay_close_element();
  return activated;
}

// The pattern needs two marks, rank then suit. Card 25 gives 25 % 13 = 12, King, and 25 / 13 = 1,
// Hearts. The mask keeps the suit index in range for any number.
void card_name(char* out, u32 size, const char* pattern, u32 c) {
  format_textf(out, size, pattern, kRanks[c % 13], kSuits[(c / 13) & 3]);
}

}  // namespace

// Opens a root element over the other UI and leaves it open for the screen's content; the caller
// closes it. Width and height are in unscaled layout units, so the window size must already be
// divided by the UI scale.
void tt_classic_screen_open(TtUiKit* kit, UIElementId id, f32 width, f32 height, UIColor background) {
  UIElementDesc d = {};
  d.id = id;
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.z_index = 30000;
  d.width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = 10;
  d.padding_top = d.padding_bottom = 8;
  d.child_gap = 5;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = background;
  open_box(kit, &d);
}

void tt_classic_label(TtUiKit* kit, const char* text, f32 size, bool bold) {
  TtTextStyle in = {}, style = {};
  in.size = size;
  in.weight = bold ? 700 : 400;
  in.color = bold ? UIColor{255, 246, 218, 255} : UIColor{224, 235, 226, 255};
  in.wrap_mode = LAY_WRAP_WORDS;
  // Callers give the unscaled size; the kit's scale is applied here.
  tt_ui_text_style_scaled(kit, &style, &in);
  // Copied into frame storage because callers overwrite their buffer for the next label.
  const u32 length = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, length), length}, &style);
}

// A card that takes clicks: in the pyramid or on top of the waste, not removed, uncovered, while
// moves remain.
static bool playable_position(const TtPyramidGame* g, u32 position) {
  // The range test must come first, since the position is used as a shift count and then as a deck
  // index.
  if (position >= TT_PYRAMID_CARDS || ((g->removed >> position) & 1) || !tt_pyramid_moves_remain(g)) return false;
  // Below the top of the waste nothing can be played. The signed comparison lets the negative
  // value of an empty waste match no position.
  if (position >= TT_PYRAMID_PYRAMID && (i32)position != tt_pyramid_top_waste(g)) return false;
  return tt_pyramid_card_free(g, position);
}

// Queues a card click for the next screen frame. On refusal it returns false and gives the cause;
// on success a non-null reason is set to null. A second click before that frame replaces the
// first.
bool tt_pyramid_screen_click(TtPyramidScreen* screen, u32 position, const char** reason) {
  const char* why = nullptr;
  // A zero seed means no deal exists, so it is ruled out before the game is looked at.
  if (!screen->game.seed) why = "no deal";
  else if (position >= TT_PYRAMID_CARDS) why = "no such position";
  else if (!playable_position(&screen->game, position)) why = "that card cannot be played now";
  if (reason) *reason = why;
  if (why) return false;
  screen->queued_card = position + 1;
  return true;
}

bool tt_pyramid_screen_click_stock(TtPyramidScreen* screen, const char** reason) {
  const TtPyramidGame* g = &screen->game;
  const char* why = !g->seed ? "no deal" : g->drawn >= TT_PYRAMID_STOCK ? "the stock is empty"
                    : !tt_pyramid_moves_remain(g) ? "no moves left" : nullptr;
  if (reason) *reason = why;
  if (why) return false;
  screen->queued_draw = 1;
  return true;
}

// Resets the whole screen record, queued clicks and settings_file included, so a file name has to
// be set after this call. A stored game is resumed as it is; only a fresh deal is stored and
// flagged for saving.
void tt_pyramid_screen_open(TtAccess* access, TtPyramidScreen* screen, TtSettings* settings, u64 clock_ns) {
  *screen = TtPyramidScreen{};
  if (!tt_pyramid_restore(&settings->pyramid, &screen->game)) {
    tt_pyramid_new_deal(&screen->game, clock_ns);
    tt_pyramid_store(&screen->game, &settings->pyramid);
    settings->save_requested = 1;
  }
  access->solo_game = 1;
  access->focus = 0;
}

void tt_pyramid_screen(TtUiKit* kit, TtPyramidScreen* screen, TtSettings* settings, const TtPyramidFaces* faces,
                       const InputSnapshot* input) {
  TtAccess* access = kit->access;
  TtPyramidGame* g = &screen->game;
  // Covers a screen shown without a deal: the stored game is tried before a new one is dealt.
  if (g->seed == 0 && !tt_pyramid_restore(&settings->pyramid, g)) tt_pyramid_new_deal(g, os_time_ns());
  // A scale that is not set counts as 1, which also avoids dividing by zero.
  const f32 s = access->ui_scale > 0 ? access->ui_scale : 1.0f;
  const f32 W = access->window_width / s, H = access->window_height / s;
  // Seven rows share the height left after the fixed parts. At H = 720 this is (720 - 99) / 7,
  // about 88.7, within the limits of 18 and 95.
  const f32 ch = fminf(fmaxf((H - 99) / 7, 18), 95);
  const f32 sw = fminf(fmaxf(W * 0.26f, 125), 244);
  // The narrower of the card proportion and a seventh of the free width wins. With W = 1280 and H
  // = 720 the side column is capped at 244, the free width gives about 139.7 and the proportion
  // about 65.6, so cards are about 65.6 wide.
  const f32 cw = fminf(fmaxf(fminf(ch * 0.74f, (W - sw - 58) / 7), 13), 72);
  const u32 left = tt_pyramid_cards_left(g);
  // Taken before any click is applied, so the whole frame is drawn from one state.
  const bool moves = tt_pyramid_moves_remain(g);
  char text[160];

  tt_classic_screen_open(kit, ui_id("PyramidBoard"), W, H, UIColor{16, 58, 48, 255});
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 10;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  open_box(kit, &d);
  tt_classic_label(kit, "Pyramid Solitaire", 20, true);
  format_textf(text, sizeof(text), "Deal %", g->seed);
  tt_classic_label(kit, text, 12, false);
  lay_close_element();

  d = UIElementDesc{};
  d.width = d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 8;
  open_box(kit, &d);
  i32 activated = -1;
  d = UIElementDesc{};
  d.id = ui_id("PyramidRows");
  d.width = d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 2;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  open_box(kit, &d);
  if (left) {
    for (u32 row = 0; row < 7; row++) {
      d = UIElementDesc{};
      d.id = ui_idi("PyramidRow", row);
      d.height = UISizingAxis{ch, ch, LAY_SIZING_FIXED};
      d.child_gap = 3;
      open_box(kit, &d);
      // Row r starts at position r(r + 1) / 2 and holds r + 1 cards: row 3 covers 6 to 9, and row
      // 6 covers 21 to 27.
      for (u32 p = row * (row + 1) / 2; p <= row * (row + 1) / 2 + row; p++)
        if (card(kit, input, g, faces, p, cw, ch)) activated = (i32)p;
      lay_close_element();
    }
  } else {
    d = UIElementDesc{};
    d.id = ui_id("PyramidWinFaces");
    d.child_gap = 5;
    open_box(kit, &d);
    for (u32 suit = 0; suit < 4; suit++) {
      UIElementDesc k = {};
      k.width = UISizingAxis{cw, cw, LAY_SIZING_FIXED};
      k.height = UISizingAxis{ch, ch, LAY_SIZING_FIXED};
      k.padding_left = k.padding_right = k.padding_top = k.padding_bottom = 2;
      open_box(kit, &k);
      // Rank 12 is the king, so the cleared screen shows cards 12, 25, 38 and 51.
      face(kit, faces, suit * 13 + 12, cw, ch);
      lay_close_element();
    }
    lay_close_element();
    tt_classic_label(kit, "Pyramid cleared!", 24, true);
    tt_classic_label(kit, "All 28 pyramid cards removed", 13, false);
  }
  lay_close_element();  // PyramidRows

  d = UIElementDesc{};
  d.id = ui_id("PyramidActions");
  d.width = UISizingAxis{sw, sw, LAY_SIZING_FIXED};
  d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 8;
  d.child_gap = 5;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = UIColor{20, 47, 42, 252};
  d.corner_radius = UICornerRadii{7, 7, 7, 7};
  d.clip_vertical = 1;
  open_box(kit, &d);
  bool draw = false;
  if (left) {
    tt_classic_label(kit, moves ? "Clear the pyramid" : "No moves left", 16, true);
    format_textf(text, sizeof(text), "% cards left", left);
    tt_classic_label(kit, text, 12, false);
  } else {
    tt_classic_label(kit, "Play another hand", 16, true);
  }
  // With no moves left the piles, the selection and the game's message all disappear, leaving the
  // buttons below.
  if (moves) {
    tt_classic_label(kit, "Pair uncovered cards totaling 13. Remove kings alone. Ace is 1, jack 11, queen 12. Draw through "
                          "the stock once. Only the top waste card plays.",
                     12, false);
    // The text is formatted only while stock remains; the label below picks the fixed wording
    // otherwise.
    if (g->drawn < TT_PYRAMID_STOCK) format_textf(text, sizeof(text), "Draw \xC2\xB7 % left", TT_PYRAMID_STOCK - g->drawn);
    tt_classic_label(kit, g->drawn < TT_PYRAMID_STOCK ? text : "Stock empty", 12, true);
    d = UIElementDesc{};
    d.id = ui_id("PyramidPiles");
    d.child_gap = 7;
    open_box(kit, &d);
    if (g->drawn < TT_PYRAMID_STOCK) {
      d = UIElementDesc{};
      d.id = ui_id("PyramidDraw");
      d.width = UISizingAxis{cw, cw, LAY_SIZING_FIXED};
      d.height = UISizingAxis{ch, ch, LAY_SIZING_FIXED};
      d.padding_left = d.padding_right = d.padding_top = d.padding_bottom = 2;
      d.corner_radius = UICornerRadii{4, 4, 4, 4};
      d.background_color = UIColor{120, 203, 169, 255};
      open_box(kit, &d);
      draw = tt_ui_interact(kit, input).clicked != 0;
      face(kit, faces, 52, cw - 4, ch - 4);
      lay_close_element();
    }
    const i32 top = tt_pyramid_top_waste(g);
    // The waste card goes through the same function as the pyramid's, using its own deck position,
    // so selection and activation work alike for both.
    if (top >= 0 && card(kit, input, g, faces, (u32)top, cw, ch)) activated = top;
    lay_close_element();
    if (top >= 0) {
      card_name(text, sizeof(text), "Waste \xC2\xB7 % of %", g->deck[top]);
      tt_classic_label(kit, text, 12, false);
    }
    if (g->selected) {
      card_name(text, sizeof(text), "Selected % of %", g->deck[g->selected - 1]);
      tt_classic_label(kit, text, 12, true);
    }
    if (g->message) tt_classic_label(kit, g->message, 12, false);
  }
  // These stand outside the block above so that a cleared or stuck game can still be replayed,
  // replaced or left.
  const bool replay = tt_ui_button(kit, input, ui_id("PyramidReplay"), "Replay this deal", false) != 0;
  const bool fresh = tt_ui_button(kit, input, ui_id("PyramidNew"), "New deal", false) != 0;
  const bool exit = tt_ui_button(kit, input, ui_id("PyramidExit"), "Back to games", false) != 0;
  lay_close_element();  // PyramidActions
  lay_close_element();  // body row
  tt_classic_label(kit, "Tab or arrows to choose \xC2\xB7 Enter to play \xC2\xB7 Progress saves automatically", 11, false);
  lay_close_element();  // PyramidBoard

  // Clicks from the console act as the player's.
  if (activated < 0 && screen->queued_card && playable_position(g, screen->queued_card - 1))
    activated = (i32)screen->queued_card - 1;
  // A queued draw is checked again, because the game may have changed since it was accepted.
  draw = draw || (screen->queued_draw && moves && g->drawn < TT_PYRAMID_STOCK);
  // Emptied even when a request was refused, so an old click cannot act in a later frame.
  screen->queued_card = screen->queued_draw = 0;
  bool changed = false;
  // The call stands left of the || so that it always runs; the same holds for the draw below.
  if (activated >= 0) changed = tt_pyramid_activate(g, (u32)activated) || changed;
  if (draw) changed = tt_pyramid_draw(g) || changed;
  // Dealing from the same seed restarts this deal, replacing the result of a move made in the same
  // frame.
  if (replay) {
    tt_pyramid_deal(g, g->seed);
    changed = true;
  }
  // Follows the replay, so a new deal wins if both were requested.
  if (fresh) {
    tt_pyramid_new_deal(g, os_time_ns());
    changed = true;
  }
  if (changed) {
    tt_pyramid_store(g, &settings->pyramid);
    settings->save_requested = 1;
  }
  // Leaving comes after the store, so a move made in the same frame is kept.
  if (exit) {
    access->solo_game = 0;
    access->welcome_open = 1;
    access->focus = 0;
  }
  // Runs every frame, so it also picks up a save requested when the screen was opened.
  tt_classic_settings_flush(settings, screen->settings_file);
}

void tt_classic_settings_flush(TtSettings* settings, const char* file) {
  // Without a file name the request stays set and is served once a name is given.
  if (!settings->save_requested || !file || !file[0]) return;
  // Cleared before the save, so a failing write is not repeated every frame.
  settings->save_requested = 0;
  tt_settings_save(settings, file);  // a failure is logged; the next change tries again
}
