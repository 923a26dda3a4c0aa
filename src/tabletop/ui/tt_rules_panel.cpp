// The classic games' rules texts and the panel that pages through them.
#include "tabletop/ui/tt_rules_panel.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_toolbar.h"

// Holds the rules of six classic games as fixed text and shows one page at a time in a floating
// panel. The number of the table's current classic game selects the row, and the page kept in the
// shared interface state selects the texts. The panel's buttons change only that state, so a new
// page or a closed panel shows on the next frame. A separate check closes the panel and returns to
// the first page when the table's game changes.
static const char* const TT_RULES_GAME_NAMES[TT_RULES_GAMES] = {"Chess",      "Checkers", "Backgammon",
                                                                "Go (19x19)", "Dominoes", "Mahjong (144)"};

// Rows follow the order of the names above, and row g belongs to classic game g + 1. Text 0 is the
// subtitle; page p (from 0) has its heading at 1 + 3p and two paragraphs at 2 + 3p and 3 + 3p, so
// chess page 2, "Special moves", starts at 7. A text added or dropped in the middle shifts all
// later pages of that game. The Go subtitle is split into two literals because a hex escape would
// otherwise take in the digits "19" after it.
static const char* const TT_RULES[TT_RULES_GAMES][TT_RULES_TEXTS] = {
    {"Standard chess",
     "Set up the board",
     "White moves first. Give each player a light square at their near right. Line up rook, knight, bishop, queen, king, "
     "bishop, knight, rook from White's left. Both queens start on their own colour. Pawns fill the rank in front.",
     "Aim to trap the opposing king. Move one piece, set any captured piece aside, then choose End Turn. Players judge "
     "legal moves together.",
     "Move and capture",
     "Rooks slide along files or ranks. Bishops slide diagonally. Queens do both. Knights jump two squares along one axis "
     "and one across. Kings step one square. Only knights can jump over pieces.",
     "Pawns advance one into an empty square, or two from their starting rank if both squares are clear. They capture one "
     "square diagonally forward. Other pieces capture by landing on an enemy.",
     "Special moves",
     "To castle, move your king two squares toward a rook and place that rook beside it on the other side. Both pieces "
     "must be unmoved, the path clear, and the king's starting, crossing and finishing squares safe.",
     "A pawn reaching the last rank becomes a queen, rook, bishop or knight. Immediately after an enemy pawn advances two "
     "squares beside yours, you may capture it as if it had moved only one.",
     "Checkmate and draws",
     "A king under attack is in check. Escape by moving the king, blocking or capturing the attacker. Every move must "
     "leave your king safe. Check with no legal escape is checkmate. The side giving mate wins.",
     "Stalemate means no legal move outside check. This, a dead position or agreement draws. Threefold repetition or 50 "
     "moves each without a capture or pawn move allows a draw claim. Fivefold repetition or 75 such moves draws "
     "automatically unless the last move is mate. Score one for a win or half each for a draw."},
    {"English draughts \xC2\xB7 black opens here",
     "Take the dark squares",
     "Each side sets 12 checkers on the dark squares of its nearest three rows. The first player plays black, the other "
     "red.",
     "Win by taking every enemy checker or by leaving the other side without a move. Move one checker, then choose End "
     "Turn.",
     "Step or jump",
     "A checker steps one square diagonally forward onto an empty dark square.",
     "Capturing is compulsory: jump an enemy checker diagonally into the empty square beyond and remove it. Keep jumping "
     "with the same checker while it can.",
     "Crown a king",
     "A checker that reaches the far row becomes a king: stack a spare checker on it or name it King in the Inspector. "
     "Crowning ends the turn.",
     "Kings step and jump diagonally both forward and backward.",
     "Finish and score",
     "A player with no legal move at the start of their turn loses.",
     "In a casual series players may agree a draw. Record each result in the Notebook."},
    {"Backgammon \xC2\xB7 single game with doubling",
     "Set up and roll",
     "Each player has 15 checkers on points numbered 24 to 1 from their side: 2 on 24, 5 on 13, 3 on 8 and 5 on 6.",
     "To open, each player rolls one die and the higher die moves first with both numbers. Ties roll again.",
     "Spend the dice",
     "Each die is a separate move. Use both dice if you can; if only one can be used, use the higher. Doubles give four "
     "moves.",
     "Landing on a lone enemy checker hits it and sends it to the bar. Two or more checkers block a point. A checker on "
     "the bar must enter before any other move.",
     "Bear off or double",
     "Once all your checkers are in your home board, bear them off. A die larger than needed may take your farthest "
     "checker.",
     "Before rolling, choose Offer double. The other player chooses Take and plays on at twice the stake, or Decline and "
     "loses. The stake goes up to 64.",
     "Score the game",
     "Bearing off all checkers wins the stake. A gammon wins twice the stake and a backgammon three times.",
     "Record results in Scores. A double declined at a stake of 2 going to 4 gives the offering player 2 points."},
    {"19\xC3\x97" "19 \xC2\xB7 area scoring, 7.5 komi",
     "Start on an empty board",
     "Black opens with stones from the black bowl on the right; White plays from the bowl on the left.",
     "Place one stone on an empty point each turn, or pass, then choose End Turn.",
     "Find liberties",
     "A liberty is an empty point next to a stone along a line. Stones touching along lines form a group and share their "
     "liberties; diagonals do not connect.",
     "A group with no liberties is captured and taken off the board.",
     "Check a close capture",
     "After placing a stone, first remove enemy groups left without liberties. The new stone's group must then keep a "
     "liberty.",
     "A move may not repeat an earlier whole-board position.",
     "Count the area",
     "Two passes in a row end play.",
     "Each side counts its stones plus the empty points it surrounds. White adds 7.5 komi. Record the totals in the "
     "Notebook."},
    {"Double-six draw \xC2\xB7 preset opening",
     "Deal and open",
     "The 28-tile double-six set is dealt for two: seven tiles each and 13 in the boneyard. The 6-6 starts the chain.",
     "South plays first with the face-up 0-6.",
     "Extend either end",
     "Play a tile whose half matches either open end of the chain, matching halves together.",
     "Doubles may sit crossways. Then choose End Turn.",
     "Draw or pass",
     "Without a match, draw from the boneyard one tile at a time until a tile matches or the boneyard is empty.",
     "Pass with End Turn only when you cannot play.",
     "Score a hand",
     "The player who empties their hand scores the pips left in the opponent's hand. When the game is blocked, the lower "
     "total wins and scores the other's pips.",
     "Play to 100 in Scores. A 3-5 counts eight pips; a blank counts zero."},
    {"Four-player Mahjong \xC2\xB7 beginner house rules",
     "Start the hand",
     "The south rack is the dealer and starts with 14 tiles; the others have 13. The remaining tiles form the wall.",
     "Flowers and seasons are laid face up and replaced with tiles from the tail of the wall.",
     "Draw and discard",
     "On your turn, draw from the front of the wall, then discard one tile face up.",
     "A winning hand is four sets and a pair. A set is a chow (three in a suit in sequence), a pung (three alike) or a "
     "kong (four alike).",
     "Claim the latest discard",
     "Only the latest discard may be claimed. A win beats a pung or kong, and a pung or kong beats a chow.",
     "When several players claim a win, the first in seat order takes it.",
     "Finish and score",
     "A win scores one point; a drawn hand scores zero. The dealer then passes to the next seat.",
     "After four hands the highest total wins."},
};

// `game` counts from 0, unlike the table's classic number, which counts from 1. Either index out
// of range gives null, so callers can walk the texts until they meet it. The strings are constants
// and need no copy.
const char* tt_rules_text(u32 game, u32 index) {
  return game < TT_RULES_GAMES && index < TT_RULES_TEXTS ? TT_RULES[game][index] : nullptr;
}

bool tt_ux_classic_watch(EcsWorld* w) {
  TtUxState* ux = tt_ux_state(w);
  u32 classic = tt_table_turns(w)->classic;
  // Without interface state, or with the same game as at the last call, nothing is touched, so a
  // panel the player has open stays on its page.
  if (!ux || ux->last_classic == classic) return false;
  // Remembering the new number makes this true once per change. The page has to go back to 0 too,
  // or the next game's rules would open in the middle.
  ux->last_classic = classic;
  ux->rules_open = 0;
  ux->rules_page = 0;
  return true;
}

// `size` is given unscaled; the kit's scaling is applied here, so callers must not scale it
// themselves.
static void tt__text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor color) {
  TtTextStyle in = {};
  in.size = size;
  in.weight = weight;
  in.color = color;
  TtTextStyle st;
  tt_ui_text_style_scaled(kit, &st, &in);
  // The text is copied into the frame's storage because the panel passes local buffers for its
  // title and heading, and these end before the frame is drawn.
  u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
}

void tt_rules_panel(TtUiKit* kit, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  // Nothing is opened before these checks, so returning early leaves no element without its close.
  if (!w || !kit->access) return;
  TtUxState* ux = tt_ux_state(w);
  u32 classic = tt_table_turns(w)->classic;
  // Game 0 or a number beyond the table has no rules and draws nothing. This test must stay ahead
  // of the subtraction below, where an unsigned 0 - 1 would wrap to a huge row index.
  if (!ux->rules_open || classic < 1 || classic > TT_RULES_GAMES) return;
  // Classic game 4 becomes row 3, Go. The remainder keeps a stored page beyond the last one inside
  // the table.
  u32 g = classic - 1, p = ux->rules_page % TT_RULES_PAGES;
  char title[64], page[96];
  format_textf(title, sizeof(title), "% rules", TT_RULES_GAME_NAMES[g]);
  // Shows the page counted from 1: chess with p = 1 takes text 4 and reads "2 / 4   Move and
  // capture". The 4 here and the `p < 3` at the Next button are written out, so a change in the
  // number of pages must reach both.
  format_textf(page, sizeof(page), "% / 4   %", p + 1, TT_RULES[g][1 + 3 * p]);
  UIElementDesc d = {};
  d.id = ui_id("ClassicRulesPanel");
  // Attached to the root, the panel floats and takes no room in the layout of whatever element is
  // open around it.
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  // Stays open until the last line of the function, so the title, the button row and the texts
  // become its children in the order they are added.
  tt_ui_open(kit, &d);
  tt__text(kit, title, 18, 700, UIColor{244, 248, 252, 255});
  tt__text(kit, TT_RULES[g][0], 12, 0, UIColor{161, 225, 198, 255});
  UIElementDesc nav = {};
  nav.id = ui_id("RulesNav");
  nav.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  nav.child_gap = 5;
  lay_open_element();
  tt_ui_open(kit, &nav);
  // The first page has no Back button, so the unsigned p - 1 can't wrap.
  if (p > 0 && tt_ui_button(kit, in, ui_id("RulesBack"), "Back", false)) ux->rules_page = p - 1;
  // The last page has no Next button. The click changes the stored page only; `p` and the heading
  // already built keep this frame on one page.
  if (p < 3 && tt_ui_button(kit, in, ui_id("RulesNext"), "Next", true)) ux->rules_page = p + 1;
  // Only the open flag is cleared: the page is kept for the next opening, and the rest of this
  // frame's panel is still built so that each open element gets its close.
  if (tt_ui_button(kit, in, ui_id("RulesClose"), "Close", false)) ux->rules_open = 0;
  // Ends the button row, so the texts below go under it in the panel and not beside the buttons.
  lay_close_element();
  tt__text(kit, page, 15, 700, UIColor{244, 248, 252, 255});
  // The two paragraphs of the page, for p = 3 texts 11 and 12, the last ones of a game.
  tt__text(kit, TT_RULES[g][2 + 3 * p], 13, 0, UIColor{224, 231, 241, 255});
  tt__text(kit, TT_RULES[g][3 + 3 * p], 13, 0, UIColor{224, 231, 241, 255});
  lay_close_element();
}
