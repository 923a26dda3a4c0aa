// The puzzle panel of a chess exercise, floating at the screen's top-right corner.
#include "tabletop/ui/tt_puzzle_panel.h"

#include <string.h>

#include "engine/ui/ui_text_layout.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "tabletop/tt_chess.h"
#include "tabletop/tt_history.h"
#include "tabletop/tt_table.h"

namespace {

// Shows the active chess exercise and its buttons, with the turn record as the state behind them.
// Fixed puzzles carry their own title, hint and solution, while generated positions take their
// hint from this table by the low two bits of their id. The hint flags are edited in a local copy
// and written back after the layout. Choosing an exercise or toggling the framing is only reported
// in the result, whereas leaving the exercise is done here.
const char* const kPatternHints[4] = {
    "Your king covers the escape squares. Give check along the edge.",
    "Black's rook guards the edge. Look for a queen capture supported by your king's control of the escape squares.",
    "Use one rook to seal a rank or file and the other to give check.",
    "The knight protects a square where the queen can give a close check.",
};

// A text line of the panel, copied into the frame's storage (the layout reads it after return).
void line(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color) {
  TtTextStyle style = {};
  style.size = tt_ui_text_size(kit, size);
  style.weight = weight;
  style.color = color;
  style.wrap_mode = LAY_WRAP_WORDS;
  // The copy matters because the caller reuses one text buffer for several lines of the same
  // frame.
  const u32 length = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, length), length}, &style);
}

}  // namespace

u32 tt_puzzle_new_practice_id(u32 current, u64 clock_ns) {
  u32 state = current ^ (u32)clock_ns;
  // The masks put the id in 0x800000 to 0xFFFFFF whatever the generator returns.
  u32 id = (rng_next_u32(&state) & 0x7FFFFFu) | 0x800000u;
  // Coming from a practice position, the low two bits are replaced by the next pattern: a current
  // id ending in binary 01 gives one ending in 10, and 11 wraps to 00. Two positions in a row
  // therefore never share a pattern.
  if (current >= TT_CHESS_PRACTICE_FIRST && current <= TT_CHESS_PRACTICE_LAST) id = (id & ~3u) | ((current + 1) & 3u);
  return id;
}

TtPuzzlePanelResult tt_puzzle_panel(TtUiKit* kit, const TtPuzzlePanelRun* run, const InputSnapshot* input) {
  TtPuzzlePanelResult result = {};
  if (!kit || !kit->world) return result;
  TableTurns* turns = tt_table_turns(kit->world);
  const u32 id = turns->puzzle;
  // Without a valid exercise nothing is drawn, and the zeroed result asks the caller for nothing.
  if (!tt_chess_exercise_valid(id)) return result;
  TtChessPractice practice = tt_chess_practice_get(turns);
  const bool generated = id >= TT_CHESS_PRACTICE_FIRST, solved = turns->puzzle_solved != 0;
  // Read only on the paths where generated is false.
  const TtChessPuzzle* puzzle = tt_chess_puzzle(id);

  UIElementDesc d = {};
  d.id = ui_id("PuzzlePanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = LAY_ATTACH_RIGHT_TOP;
  d.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
  d.floating.offset = UIVec2{-16, 16};
  d.width = UISizingAxis{232, 232, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = 12;
  d.padding_top = d.padding_bottom = 10;
  d.child_gap = 7;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = UIColor{23, 32, 40, 244};
  d.corner_radius = UICornerRadii{8, 8, 8, 8};
  d.border_color = UIColor{132, 110, 75, 255};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);

  char text[160];
  // Practice numbers count from 1: id 0x800000 is shown as 1.
  if (generated) format_textf(text, sizeof(text), "Endgame practice \xC2\xB7 %", id - 0x7FFFFFu);
  else format_textf(text, sizeof(text), "% / %   %", id, 3, puzzle->title);
  line(kit, text, 15, 700, UIColor{247, 221, 165, 255});
  line(kit, solved ? "Checkmate!" : "White to move \xC2\xB7 Mate in one", 14, 600, UIColor{241, 245, 249, 255});
  // An unsolved exercise shows the move check's message, which may be null and then takes no line.
  const char* message = solved ? (generated ? "Black is in check with no legal reply." : puzzle->solution) : practice.message;
  if (message) line(kit, message, 13, 400, UIColor{220, 232, 235, 255});
  bool reveal_clicked = false;
  if (!solved && practice.hint) {
    if (!generated) {
      line(kit, puzzle->hint, 13, 400, UIColor{248, 219, 152, 255});
    } else if (practice.reveal) {
      char from[3], to[3];
      tt_chess_square_name(practice.from, from);
      tt_chess_square_name(practice.to, to);
      // The two adjacent marks take the piece word, with its own trailing space, and the from
      // square. Odd ids are the queen patterns and even ids the rook patterns, in step with
      // kPatternHints.
      format_textf(text, sizeof(text), "Move %% to %", id % 2 ? "queen " : "rook ", from, to);
      line(kit, text, 13, 400, UIColor{248, 219, 152, 255});
    } else {
      line(kit, kPatternHints[id & 3], 13, 400, UIColor{248, 219, 152, 255});
    }
    if (generated)
      reveal_clicked = tt_ui_button(kit, input, ui_id("PracticeReveal"), practice.reveal ? "Show idea" : "Show move",
                                    false) != 0;
  }
  // The label names what a click will do; the flag itself flips below, so the hint appears or
  // disappears in the next frame.
  const bool hint_clicked =
      !solved && tt_ui_button(kit, input, ui_id("PuzzleHint"), practice.hint ? "Hide hint" : "Hint", false) != 0;
  const bool frame_clicked = tt_ui_button(kit, input, ui_id("PuzzleFrameBoard"),
                                          run->framing_board ? "Previous view" : "Frame board", false) != 0;
  // Only a solved fixed puzzle offers a next one.
  const bool next_clicked = !generated && solved &&
                            tt_ui_button(kit, input, ui_id("PuzzleNext"), id == 3 ? "Play again" : "Next puzzle", true);
  const bool new_clicked = tt_ui_button(kit, input, ui_id("PracticeNew"), generated ? "New position" : "Endgame practice",
                                        generated) != 0;
  const bool retry_clicked = tt_ui_button(kit, input, ui_id("PuzzleRetry"), "Retry puzzle", false) != 0;
  const bool exit_clicked = tt_ui_button(kit, input, ui_id("PuzzleExit"), "Free play from here", false) != 0;
  lay_close_element();

  if (reveal_clicked) practice.reveal = !practice.reveal;
  if (hint_clicked) practice.hint = !practice.hint;
  // Written back every frame, clicked or not, so changes to the local copy must come before this.
  tt_chess_practice_set(turns, &practice);
  result.frame_board = frame_clicked ? 1u : 0u;
  // Later buttons override earlier ones' choice of a new exercise.
  if (next_clicked) result.new_id = id % 3 + 1;
  if (new_clicked) result.new_id = tt_puzzle_new_practice_id(id, run->clock_ns);
  if (retry_clicked) result.new_id = id;
  // Only the exercise id is cleared here, so play goes on from the current position. The history
  // is marked dirty because the turn record changed.
  if (exit_clicked) {
    turns->puzzle = 0;
    tt_table_history(kit->world)->dirty = 1;
    tt_hud_toast(kit->world, "Free play");
  }
  return result;
}
