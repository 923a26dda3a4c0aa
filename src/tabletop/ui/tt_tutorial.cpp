// The tutorial's scripts, their per-frame step checks and the coach card.
#include "tabletop/ui/tt_tutorial.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_text_layout.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_toolbar.h"

// Index 0 means the resource isn't there, so the first call adds the record and later calls find
// it by name. A null world gives null, which the callers check before they use the state.
TtTutorialState* tt_tutorial_state(EcsWorld* world) {
  if (!world) return nullptr;
  u32 index = ecs_resource_find(world, "TtTutorialState");
  if (!index) index = ecs_resource_add(world, sizeof(TtTutorialState), alignof(TtTutorialState), "TtTutorialState");
  return (TtTutorialState*)ecs_resource_ensure(world, index);
}

u32 tt_tutorial_step_count(u32 guide) { return guide ? 3u : 6u; }

// One row per step, title then body. The row count has to match the 6 that tt_tutorial_step_count
// returns for guide 0.
static const char* const TT_TUT_GENERAL[6][2] = {
    {"1/6  Grab & Move", "Left-click and drag any miniature, token, or card across the board."},
    {"2/6  Rotate Pieces", "Hover or hold a piece and press Q or E to rotate in 45-degree steps."},
    {"3/6  Flip Cards & Pieces", "Hover a card or piece and press F (or right-click -> Flip) to flip it."},
    {"4/6  Roll Dice", "Press R over a die (or R on empty table) to roll all dice."},
    {"5/6  Draw & Deal Cards", "Drag from the deck or open Pieces -> Draw / Deal to draw cards."},
    {"6/6  Camera & Controls", "Right-drag to orbit, scroll to zoom, Space for top-down, Ctrl+1..9 for bookmarks."},
};

// Per classic game: the first step, then the second (the "else" rows).
static const char* const TT_TUT_CLASSIC[6][4] = {
    {"1/3  Chess: White opens", "Pick up a white pawn, or press F6 then Enter to lift the e2 pawn.",
     "2/3  Advance the pawn", "Drop it one or two empty squares straight ahead."},
    {"1/3  Checkers: pick a checker", "Pick up a black checker in the row nearest the center.",
     "2/3  Make a diagonal move", "Drop it one square diagonally forward on an empty dark square."},
    {"1/3  Backgammon: opening roll", "Roll one die each. Reroll ties. The higher roller picks up a checker.",
     "2/3  Use both dice", "Move one point per pip toward home. Use each die separately when possible."},
    {"1/3  Go: take a black stone", "Drag a stone from the black bowl on the right.", "2/3  Claim an intersection",
     "Drop the stone where two lines cross. A corner star is a common opening."},
    {"1/3  Dominoes: match a six", "Pick up the face-up 0\xE2\x80\x93" "6 tile from the south row.",
     "2/3  Join the chain", "Place its six-pip end against the 6\xE2\x80\x93" "6 tile in the center."},
    {"1/3  Mahjong: dealer opens", "South already holds 14 tiles. Pick a non-bonus tile from the south rack.",
     "2/3  Make the first discard", "Place that tile face up in the center. Replace any flowers or seasons first."},
};

// Both outputs are set to "" first, so a pair that no branch matches, such as guide 9 at step 0,
// still yields valid strings.
void tt_tutorial_texts(u32 guide, u32 step, const char** title, const char** body) {
  *title = *body = "";
  if (guide == TT_GUIDE_GENERAL) {
    // Steps past the last row show the last row, so a step of 6 can't read beyond the table.
    u32 s = step < 5 ? step : 5;
    *title = TT_TUT_GENERAL[s][0], *body = TT_TUT_GENERAL[s][1];
  } else if (guide <= 6) {
    // The last step is chosen before the table lookup because TT_TUT_CLASSIC holds only the first
    // two steps; backgammon (3) gets its own text.
    if (step == 2 && guide == 3) {
      *title = "3/3  Finish your opening", *body = "Use any remaining legal move, then choose End Turn.";
    } else if (step == 2) {
      *title = "3/3  Pass the turn", *body = "Choose End Turn, or press End with the board cursor active.";
    } else {
      // Guide 0 has its own table, so classic guide 1 uses row 0. Columns 0 and 1 are the first
      // step's title and body, 2 and 3 the second's.
      const char* const* g = TT_TUT_CLASSIC[guide - 1];
      *title = g[step == 0 ? 0 : 2], *body = g[step == 0 ? 1 : 3];
    }
  } else if (step == 2) {
    *title = "3/3  Explore your table", *body = "Right-drag to orbit or press Space for a top view.";
  } else if (step == 0 && guide <= TT_GUIDE_BLANK) {
    *title = "1/3  Open your pieces", *body = "Choose Spawn to open the piece library.";
  } else if (guide == TT_GUIDE_TERRAIN) {
    *title = "2/3  Add a piece", *body = "Search for a hex tile and select it to add terrain.";
  } else if (guide == TT_GUIDE_BLANK) {
    *title = "2/3  Add a piece", *body = "Select any piece to add it to the blank table.";
  }
}

// Leaves last_classic alone: if the classic game has also changed, the next
// tt_tutorial_step_update still sees that and may replace the guide chosen here. Clearing
// deck_armed keeps an earlier run's deck count out of this one.
void tt_tutorial_start(EcsWorld* world, u32 guide) {
  TtUxState* ux = tt_ux_state(world);
  TtTutorialState* t = tt_tutorial_state(world);
  if (!ux || !t) return;
  t->opening_guide = guide;
  t->deck_armed = 0;
  ux->tutorial = 1, ux->tutorial_step = 0;
}

// Null input counts as no key pressed, so steps that wait for a key simply stay open.
static bool tt__pressed(const InputSnapshot* in, u32 key) { return in && in->keys[key].pressed; }

// The held piece matches the classic game's first move.
static bool tt__guide_piece(EcsWorld* w, u32 guide, u64 held) {
  // Labels are compared exactly, so the text here must stay identical to the label on the piece,
  // including case. A held entity without a TablePiece doesn't match.
  if (!held) return false;
  const TablePiece* p = (const TablePiece*)ecs_get(w, held, tt_table_piece_id(w));
  if (!p) return false;
  switch (guide) {
    case 1: return strcmp(p->label.value, "White Pawn") == 0;
    case 2: return strcmp(p->label.value, "Black Checker") == 0;
    case 3: return p->kind == 3;
    case 4: return p->color_index == 9 && p->kind != 5;
    case 5: return strcmp(p->label.value, "Domino 0-6") == 0;
    case 6: return p->kind == 0;
    default: return false;
  }
}

// The general tutorial's step. The drawing step counts cards leaving the decks from where it
// started, so a table without decks does not pass it at once and one with several full decks can
// still pass it.
static bool tt__general_step(TtTutorialState* t, u32 step, const InputSnapshot* in, bool holding, u32 deck_cards,
                             bool orbit) {
  // Any other step disarms the count, so returning to the drawing step takes a new starting value.
  if (step != 4) t->deck_armed = 0;
  switch (step) {
    case 0: return holding;
    // The key press alone completes the step; whether a piece actually turned isn't checked. The
    // same holds for the F and R steps.
    case 1: return tt__pressed(in, QX_KEY_A + ('Q' - 'A')) || tt__pressed(in, QX_KEY_A + ('E' - 'A'));
    case 2: return tt__pressed(in, QX_KEY_A + ('F' - 'A'));
    case 3: return tt__pressed(in, QX_KEY_A + ('R' - 'A'));
    case 4:
      // A count above the start becomes the new start, so cards put back aren't counted as drawn.
      // It also keeps the unsigned subtraction below from wrapping.
      if (!t->deck_armed || deck_cards > t->deck_start) {
        t->deck_armed = 1, t->deck_start = deck_cards;
        return false;
      }
      // Starting from 106 cards, the step completes at 102 or fewer, since 106 - 102 = 4.
      return t->deck_start - deck_cards >= 4;
    case 5: return orbit;
    default: return false;
  }
}

// Whether the running step is completed this frame.
static bool tt__step_done(EcsWorld* w, TtTutorialState* t, u32 step, const InputSnapshot* in) {
  TableGrab* grab = tt_table_grab(w);
  TableHudState* hud = tt_table_hud(w);
  TableTurns* turns = tt_table_turns(w);
  TtUxState* ux = tt_ux_state(w);
  // Shared by the last step of the general tutorial and that of the terrain and blank-table
  // guides.
  bool orbit = tt_table_camera(w)->orbiting != 0 || tt__pressed(in, QX_KEY_SPACE);
  u32 guide = t->opening_guide;
  if (guide == TT_GUIDE_GENERAL) return tt__general_step(t, step, in, grab->held != 0, hud->deck_card_count, orbit);
  if (guide <= 6) {
    // The seat is stored on every frame of steps 0 and 1, including the frame that completes them.
    // Step 2 therefore compares against the seat that was playing just before it began, and
    // completes once the turn moves to another seat.
    if (step == 0) ux->guide_seat = turns->turn_seat;
    if (step == 0) return tt__guide_piece(w, guide, grab->held);
    if (step == 1) ux->guide_seat = turns->turn_seat;
    // Completes when the hand is empty; where the piece landed isn't checked against the rules of
    // the game.
    if (step == 1) return grab->held == 0;
    return step == 2 && turns->turn_seat != ux->guide_seat;
  }
  if (step == 0) {
    if (!hud->library_open) return false;
    // The count is taken in the frame the library is seen open, so pieces already on the table
    // don't complete the next step. With 12 pieces then, step 1 needs at least 13.
    ux->guide_piece_count = hud->piece_count;
    return true;
  }
  if (step == 1) return hud->piece_count > ux->guide_piece_count;
  return orbit;
}

// Shared by completion, the card's Finish and Skip. Each marks the tutorial done and requests a
// save, after which a change of classic game no longer starts a guide by itself.
static void tt__finish(EcsWorld* w, TtUxState* ux) {
  TtSettings* settings = tt_settings(w);
  ux->tutorial = 0;
  settings->tutorial_done = 1;
  settings->save_requested = 1;
}

void tt_tutorial_step_update(EcsWorld* w, const InputSnapshot* in) {
  TtUxState* ux = tt_ux_state(w);
  TtTutorialState* t = tt_tutorial_state(w);
  if (!ux || !t) return;
  TableTurns* turns = tt_table_turns(w);
  u32 c = turns->classic;
  // Runs once per change, because last_classic is updated at once. It comes before the step check,
  // so a new game's guide is judged from its own first step.
  if (c != ux->last_classic) {
    ux->last_classic = c;
    ux->rules_open = 0, ux->rules_page = 0;
    if (c != 0) {
      t->opening_guide = c, t->deck_armed = 0;
      ux->tutorial_step = 0;
      // The guide number follows the game even when the card stays hidden. A tutorial already
      // running is switched off here too if the tutorial is done or a puzzle is loaded.
      ux->tutorial = !tt_settings(w)->tutorial_done && turns->puzzle == 0 ? 1u : 0u;
    } else if (t->opening_guide <= 6) {
      t->opening_guide = 0;
      ux->tutorial = 0;
    }
  }
  if (!ux->tutorial) return;
  u32 steps = tt_tutorial_step_count(t->opening_guide);
  if (!tt__step_done(w, t, ux->tutorial_step, in)) return;
  // At most one step advances per frame. For a three-step guide, completing step 2 makes this 3,
  // which is no longer below the count, so the tutorial finishes.
  ux->tutorial_step += 1;
  if (ux->tutorial_step < steps) return;
  tt__finish(w, ux);
  tt_hud_toast(w, "Tutorial complete \xE2\x80\x94 press F1 anytime for controls");
}

// Takes the unscaled size: tt_ui_text_style_scaled scales the input style in place before copying
// it, so a style must be built anew for each call and not reused.
static void tt__card_text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color) {
  TtTextStyle in = {};
  in.size = size, in.weight = weight, in.color = color;
  in.wrap_mode = LAY_WRAP_WORDS;
  TtTextStyle st;
  tt_ui_text_style_scaled(kit, &st, &in);
  tt_ui_text_lasting(tt_lasting(text), &st);  // the step tables' texts live for the run
}

void tt_tutorial_card(TtUiKit* kit, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ui_kit_ux(kit);
  TtTutorialState* t = tt_tutorial_state(w);
  if (!ux->tutorial || !kit->access->tutorial_open) return;
  u32 steps = tt_tutorial_step_count(t->opening_guide);
  const char *title, *body;
  tt_tutorial_texts(t->opening_guide, ux->tutorial_step, &title, &body);
  UIElementDesc card = {};
  // The docking code recognises this id on a root element and sets the card's position, size,
  // padding and colours. Under another name, or not attached to the root, the card would lose all
  // of that.
  card.id = ui_id("TutorialCard");
  card.floating.attach_to = LAY_ATTACH_TO_ROOT;
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  // Each lay_open_element is configured by the tt_ui_open that follows and needs its own
  // lay_close_element; the copy and the button row both close inside the card.
  lay_open_element();
  tt_ui_open(kit, &card);
  UIElementDesc copy = {};
  copy.id = ui_id("TutorialCopy");
  copy.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  copy.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &copy);
  tt__card_text(kit, title, 14, 700, UIColor{246, 248, 252, 255});
  tt__card_text(kit, body, 12, 400, UIColor{206, 216, 232, 255});
  lay_close_element();
  UIElementDesc row = {};
  row.id = ui_id("TutBtnRow");
  row.child_gap = 6;
  lay_open_element();
  tt_ui_open(kit, &row);
  // With three steps, step 1 shows "Next Step" (2 < 3) and step 2 shows "Finish" (3 < 3 fails).
  TtLasting next = ux->tutorial_step + 1 < steps ? TT_LASTING("Next Step") : TT_LASTING("Finish");
  if (tt_ui_button(kit, in, ui_id("BtnTutNext"), next, true)) {
    // Moves on without the step's check; finishing this way shows no toast.
    ux->tutorial_step += 1, t->deck_armed = 0;
    if (ux->tutorial_step >= steps) tt__finish(w, ux);
  }
  // Depends on the game on the table, not on the running guide. The classic test comes first, so
  // without a classic game the button is neither drawn nor registered for focus.
  if (tt_table_turns(w)->classic != 0 && tt_ui_button(kit, in, ui_id("BtnGuideRules"), TT_LASTING("Rules"), false))
    ux->rules_open = 1, ux->rules_page = 0;
  if (tt_ui_button(kit, in, ui_id("BtnTutSkip"), TT_LASTING("Skip"), false)) tt__finish(w, ux);
  lay_close_element();
  lay_close_element();
}
