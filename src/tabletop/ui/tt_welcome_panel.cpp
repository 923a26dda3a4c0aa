// The welcome panel's rows, top to bottom, and their choices.
#include "tabletop/ui/tt_welcome_panel.h"

#include <stdio.h>
#include <string.h>

#include "lib/algo/algo_random.h"
#include "os/desktop/os_user_files.h"
#include "os/system/os_files.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_tutorial.h"

// The order matters: a game's position plus one is the table kind handed to tt__new_table, so
// "Chess" is kind 1 and "Mahjong (144)" kind 6.
static const char* const TT_CLASSIC_GAMES[6] = {"Chess", "Checkers", "Backgammon", "Go (19x19)", "Dominoes", "Mahjong (144)"};

// The text is copied into the frame, so the caller may pass a buffer.
static void tt__title(const char* text, f32 size, UIColor color) {
  TtTextStyle st = {};
  st.size = size;
  st.weight = 700;
  st.color = color;
  const u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
}

// A new table; a chosen game, the terrain table and the blank table each run their own guide
// (a recent table keeps the one that runs).
static void tt__new_table(TtUiKit* kit, const TtWelcomeRun* run, u32 kind) {
  // Without services no table can be made: the row then just closes the panel and leaves the guide
  // as it was.
  if (!run->services) {
    kit->access->welcome_open = 0;
    return;
  }
  tt_new_table(run->services, kit->access, kind);
  if (kind > TT_TABLE_KIND_TERRAIN) return;
  TtTutorialState* t = tt_tutorial_state(kit->world);
  // For the games and the terrain the table kind serves as the guide's number too, so kind 3 runs
  // guide 3. The blank table is kind 0 and needs a number of its own.
  t->opening_guide = kind == TT_TABLE_KIND_BLANK ? (u32)TT_GUIDE_BLANK : kind;
  t->deck_armed = 0;
}

// Folds the classic games as well, so the panel doesn't come back with them open, and drops the
// access record's focus.
static void tt__close_for(TtAccess* a) { a->welcome_classics_open = a->welcome_open = 0, a->focus = 0; }

// Lessons and solo games (offline only).
static void tt__solo_rows(TtUiKit* kit, const TtWelcomeRun* run, const InputSnapshot* in, TtWelcomeResult* out) {
  // Closing the panel here doesn't cut the frame short: the remaining rows are still declared, and
  // tt_welcome_panel returns early from the next call on.
  TtAccess* a = kit->access;
  bool puzzle = tt_ui_menu_row(kit, in, ui_id("WelcomePuzzle"), "Chess puzzles", "3 lessons", false) != 0;
  bool practice = tt_ui_menu_row(kit, in, ui_id("WelcomePractice"), "Chess endgame practice", "New position", false) != 0;
  if (puzzle || practice) {
    // The generator advances this copy, not the run's seed, so the same seed gives the same
    // position.
    u32 state = run->practice_seed;
    // Keeps 23 random bits and sets the one above them: 0x12345678 gives 0x345678 and then
    // 0xB45678. Practice numbers therefore start at 0x800000 and can't collide with puzzle number
    // 1.
    out->practice_number = practice ? ((rng_next_u32(&state) & 0x7FFFFFu) | 0x800000u) : 1u;
    out->choice = practice ? TT_WELCOME_PRACTICE : TT_WELCOME_PUZZLE;
    tt__close_for(a);
  }
  if (tt_ui_menu_row(kit, in, ui_id("WelcomePyramid"), "Pyramid Solitaire", run->pyramid_in_progress ? "Resume" : "Solo", false)) {
    tt__close_for(a);
    // solo_game selects the game in the access record, 1 here and 2 for Reversi, while the choice
    // in the result tells the caller to act on it.
    a->solo_game = 1;
    out->choice = TT_WELCOME_PYRAMID;
  }
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeReversi"), "Reversi vs computer", run->reversi_in_progress ? "Resume" : "Solo", false)) {
    tt__close_for(a);
    a->solo_game = 2;
    out->choice = TT_WELCOME_REVERSI;
  }
}

static void tt__recent_rows(TtUiKit* kit, const TtWelcomeRun* run, const InputSnapshot* in) {
  TtAccess* a = kit->access;
  // tt_settings adds the record when the world has none, so s is null only without a world.
  TtSettings* s = kit->world ? tt_settings(kit->world) : nullptr;
  tt__title("Recent tables", 13, UIColor{208, 221, 231, 255});
  char path[1024];
  const char* dir = run->services ? run->services->saves_dir : nullptr;
  if (dir) {
    // The disk is asked each time the panel is drawn, so the row follows a save that appears or
    // goes away. With no saves directory the last known answer stays.
    snprintf(path, sizeof(path), "%s/table_v2.json", dir);
    a->saved_table_exists = os_file_exists(path) ? 1u : 0u;
  }
  if (a->saved_table_exists && tt_ui_menu_row(kit, in, ui_id("WelcomeSave"), "Last local save", "Resume", false)) {
    a->welcome_open = 0;
    // Only raises a request in the table's intents; nothing is loaded at this point.
    if (kit->world) tt_table_intent(kit->world)->load_table = 1;
  }
  u32 recent[3] = {0, 0, 0};
  // The loop works on a copy, so a table started from one row can't change the entries that the
  // rows after it read.
  if (s) memcpy(recent, s->recent, sizeof(recent));
  for (u32 i = 0; i < 3; i++) {
    // Zero is an empty slot. It is also the blank table's kind, so a blank table can't be listed
    // here.
    if (recent[i] < 1 || recent[i] > 10) continue;
    if (tt_ui_menu_row(kit, in, ui_idi("WelcomeRecent", i), tt_table_kind_label(s, recent[i]), recent[i] > 7 ? "Open" : "Restart", false))
      tt__new_table(kit, run, recent[i]);
  }
  // The hint replaces an empty list; of the recent entries only the first is looked at.
  if (!a->saved_table_exists && recent[0] == 0) {
    TtTextStyle st = {};
    st.size = 12;
    st.color = UIColor{189, 205, 219, 255};
    const char* hint = "Your saved table and recent games appear here.";
    tt_ui_text(String{hint, (u32)strlen(hint)}, &st);
  }
}

// Declares the panel for one frame and returns what the caller has to carry out; table choices are
// already handled by the rows. The choice is TT_WELCOME_NONE in a frame without one.
TtWelcomeResult tt_welcome_panel(TtUiKit* kit, const TtWelcomeRun* run, const InputSnapshot* in) {
  TtWelcomeResult out = {};
  TtAccess* a = kit ? kit->access : nullptr;
  // run is read only after the panel is known to be open, so it must not be null then.
  if (!a || !a->welcome_open || run->client) return out;
  UIElementDesc d = {};
  d.id = ui_id("WelcomePanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  // One column of the panel's width and no more: in the panel, which may scroll sideways, the
  // growing rows would take the widest row's width and a narrow window would cut off their right
  // ends (the choices' words and the focus ring's right edge).
  UIElementDesc column = {};
  column.id = ui_id("WelcomeColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 5;
  lay_open_element();
  tt_ui_open(kit, &column);
  tt__title("Welcome to Pellimore", 19, UIColor{246, 249, 252, 255});
  // The click flips the flag after this row got its word, so the list unfolds in the same frame
  // while the word changes in the next.
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeClassic"), "Classic games", a->welcome_classics_open ? "Close" : "Choose", false))
    a->welcome_classics_open = !a->welcome_classics_open;
  if (a->welcome_classics_open)
    for (u32 i = 0; i < 6; i++)
      if (tt_ui_menu_row(kit, in, ui_idi("WelcomeGame", i), TT_CLASSIC_GAMES[i], "", false)) tt__new_table(kit, run, i + 1);
  if (!run->online) tt__solo_rows(kit, run, in, &out);
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeVorel"), "VOREL terrain", "Start map", false)) tt__new_table(kit, run, 7);
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeBlank"), "Blank table", "", false)) tt__new_table(kit, run, 0);
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeImport"), "Import table", ".ttgame", false)) {
    PickFilesOptions options = {"Import table", "Table archive", "*.ttgame", 0};
    // If the picker starts, the panel makes way for it. If not, the panel stays open and a toast
    // names dropping the file as the other way.
    if (pick_files_begin(&options)) {
      a->welcome_open = 0;
      out.choice = TT_WELCOME_IMPORT;
      if (kit->world) tt_hud_toast(kit->world, "Choose a .ttgame table");
    } else if (kit->world) {
      tt_hud_toast(kit->world, "Drop a .ttgame file onto the table to import it");
    }
  }
  tt__recent_rows(kit, run, in);
  if (tt_ui_menu_row(kit, in, ui_id("WelcomeDismiss"), "Continue at current table", "Esc", false)) a->welcome_open = 0;
  // Closes the column, then the panel: one close for each open above.
  lay_close_element();
  lay_close_element();
  return out;
}
