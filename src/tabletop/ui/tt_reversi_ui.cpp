// The reversi screen: board, discs and rings, the side column and the move review.
#include "tabletop/ui/tt_reversi_ui.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "tabletop/tt_reversi.h"
#include "tabletop/tt_settings.h"
#include "tabletop/tt_sound.h"
#include "tabletop/ui/tt_pyramid_ui.h"

namespace {

// Draws the live or reviewed position from one-bit-per-square masks and carries the game forward,
// one call per frame. Time-driven changes come first: the flip timer, White's reply and the
// counting of a result. The board and side column are then built from that state, while clicks are
// only collected in local variables. They are applied after the last element is closed, so a
// player's move shows on the next frame, and the settings are flushed last. White's thinking and
// the demonstration's Black share one timer.
constexpr f32 kThinkSeconds = 0.48f;
// Half of the thinking time, so the flips of Black's move have finished before White answers. The
// factor 4.166667 in the disc drawing is 1 / 0.24 and has to change with this value.
constexpr f32 kFlipSeconds = 0.24f;

u32 bit_count(u64 b) { return (u32)__builtin_popcountll(b); }
// The count of trailing zeros is undefined for 0, so an empty mask gives square 0. Callers that
// must tell "no square" from a1 test the mask first.
u32 square_of(u64 bit) { return bit ? (u32)__builtin_ctzll(bit) : 0; }

void label(TtUiKit* kit, const char* text, f32 size, bool bold) { tt_classic_label(kit, text, size, bold); }

// For texts built in a local buffer that is reused or goes out of scope before the frame is drawn.
// The review buttons need it; labels make their own copy.
const char* frame_text(const char* text) { return ui_frame_strdup(text, (u32)strlen(text)); }

// The element stays open so that children can be added; each call needs its own lay_close_element.
void open_box(TtUiKit* kit, UIElementDesc* d) {
  lay_open_element();
  tt_ui_open(kit, d);
}

// A box of the given size with its text centred (the board's coordinates).
void coord_label(TtUiKit* kit, const char* text, f32 width, f32 height) {
  UIElementDesc d = {};
  d.width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  open_box(kit, &d);
  TtTextStyle style = {};
  style.size = tt_ui_text_size(kit, 11);
  style.weight = 600;
  style.color = UIColor{252, 240, 215, 255};
  const u32 length = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, length), length}, &style);
  lay_close_element();
}

// Leaves the box open, so that the next box nests centred inside it, and the caller closes it. The
// radius is half the shorter side: 60 x 60 gives a circle, while a disc narrowed to 12 x 60 gets
// radius 6 and stays a rounded upright shape.
void round_box(TtUiKit* kit, f32 width, f32 height, UIColor color) {
  UIElementDesc d = {};
  d.width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = color;
  const f32 r = fminf(width, height) * 0.5f;
  d.corner_radius = UICornerRadii{r, r, r, r};
  open_box(kit, &d);
}

// One disc: the outer colour, an inner disc of 0.89 of its size, the last move's dot. While a flip
// runs the disc narrows to 12 % and widens again, in its former colour for the first half.
void disc(TtUiKit* kit, bool white, f32 size, bool marker, f32 flip_time) {
  f32 width = size;
  if (flip_time > 0) {
    // The time left as a fraction, from 1 at the start to 0 at the end. At 0.24 s the width factor
    // is |0 * 2 - 1| * 0.88 + 0.12 = 1, at 0.12 s it is 0.12, and at 0 it is 1 again. Above one
    // half the colour is inverted, because the board already holds the new one; the swap thus
    // falls where the disc is narrowest.
    const f32 q = flip_time * 4.166667f;
    width = (fabsf((1 - q) * 2 - 1) * 0.88f + 0.12f) * size;
    if (q > 0.5f) white = !white;
  }
  round_box(kit, width, size, white ? UIColor{172, 160, 135, 255} : UIColor{12, 17, 22, 255});
  round_box(kit, width * 0.89f, size * 0.89f, white ? UIColor{239, 232, 214, 255} : UIColor{56, 61, 76, 255});
  if (marker)
    round_box(kit, size * 0.16f, size * 0.16f, white ? UIColor{125, 88, 31, 255} : UIColor{255, 208, 115, 255});
  // The dot is a third nested box, so the number of closes must match whether it was opened.
  if (marker) lay_close_element();
  lay_close_element();
  lay_close_element();
}

void ring(TtUiKit* kit, f32 size) {
  UIElementDesc d = {};
  d.width = d.height = UISizingAxis{size, size, LAY_SIZING_FIXED};
  const f32 r = size * 0.5f;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_color = UIColor{158, 209, 167, 255};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 2;
  open_box(kit, &d);
  lay_close_element();
}

// The position on the board for the current page, with its last-move marker and its rings.
struct Shown {
  // Masks with bit row * 8 + column, so a1 is bit 0 and h8 is bit 63. `last` holds one bit or
  // none; `rings` holds the legal moves of whichever side the page is about.
  u64 black, white, last, rings;
  u64 label1, label2;  // review page 1: the compared squares
};

Shown shown_position(const TtReversiGame* g, u32 page) {
  Shown s = {};
  if (page == 0) {
    s.black = g->black_discs, s.white = g->white_discs, s.last = g->last_move;
    // Rings appear on the live board only on Black's turn. The screen also uses this mask to
    // decide which squares accept a click.
    if (g->turn == TT_REVERSI_BLACK) s.rings = tt_reversi_moves(g->black_discs, g->white_discs);
    return s;
  }
  s.black = g->review_black, s.white = g->review_white;
  if (page == 1) {
    s.label1 = g->review_played, s.label2 = g->review_alternative;
    return s;
  }
  // Pages 2 and 3 replay one of two Black moves from the same stored position, so neither needs a
  // saved board of its own.
  const u64 m = page == 2 ? g->review_played : g->review_alternative;
  // The flips are taken before either mask changes, as they depend on the position before the
  // move. The placed disc and the flipped ones then join Black, and the flipped ones leave White.
  const u64 f = tt_reversi_flips(s.black, s.white, m);
  s.black |= m | f;
  s.white &= ~f;
  s.last = m;
  // The side to move is the first argument, so White comes first here: the rings are White's
  // replies.
  s.rings = tt_reversi_moves(s.white, s.black);
  return s;
}

void play_sound(TtUiKit* kit, f32 volume, f32 pitch) {
  // A kit without a world plays no sound.
  if (kit->world) tt_audio_play_ui_cue(kit->world, 7, volume, pitch);
}

// Adds a finished game to its record once, with the counted result in the log.
bool count_result(TtReversiGame* g, TtSettings* settings) {
  // False means nothing was added, which lets the screen call this on every frame; only a true
  // result logs and asks for a save.
  if (!tt_reversi_count_result(g, settings->reversi_casual, settings->reversi_strategic)) return false;
  const u32 nb = bit_count(g->black_discs), nw = bit_count(g->white_discs);
  LOG_INFO("tabletop", "reversi: game % counted (%): Black %, White %, %", g->seed, g->faced_casual ? "Casual" : "Strategic",
           nb, nw, nb > nw ? "You win" : nb < nw ? "Computer wins" : "Draw");
  return true;
}

}  // namespace

const char* tt_reversi_square_text(u64 square) {
  // A letter, a digit and the terminator. Only the two visible characters are passed on as the
  // length. An empty mask reads as "A1", so callers check for a move before showing the text.
  char name[3];
  tt_reversi_square_name(square_of(square), name);
  return ui_frame_strdup(name, 2);
}

i32 tt_reversi_square_parse(const char* text) {
  if (!text) return -1;
  const char c = text[0] >= 'A' && text[0] <= 'H' ? (char)(text[0] - 'A' + 'a') : text[0];
  // The tests run left to right and stop at the first failure, so an empty or one-character string
  // is never read past its terminator.
  if (c < 'a' || c > 'h' || text[1] < '1' || text[1] > '8' || text[2]) return -1;
  // "c3" gives (3 - 1) * 8 + 2 = 18.
  return (text[1] - '1') * 8 + (c - 'a');
}

u64 tt_reversi_casual_black(const TtReversiGame* game) {
  if (game->turn != TT_REVERSI_BLACK) return 0;
  // The computer's Casual rule with the colours exchanged: Black's discs are the mover's.
  TtReversiGame mirrored = *game;
  // The choice is made for White, so Black's discs are put in White's place. All changes go to a
  // copy; the real game keeps its colours, turn and level.
  mirrored.black_discs = game->white_discs;
  mirrored.white_discs = game->black_discs;
  mirrored.turn = TT_REVERSI_WHITE;
  mirrored.strategic = 0;
  return tt_reversi_computer_choice(&mirrored);
}

bool tt_reversi_screen_click(TtReversiScreen* screen, const TtSettings* settings, u32 square, const char** reason) {
  const TtReversiGame* g = &settings->reversi;
  const char* why = nullptr;
  // The range test has to come first, because shifting a 64-bit value by 64 or more is undefined.
  if (square > 63) why = "no such square";
  else if (g->turn != TT_REVERSI_BLACK) why = g->turn == TT_REVERSI_OVER ? "the game is over" : "it is not your move";
  else if (!(tt_reversi_moves(g->black_discs, g->white_discs) & (1ull << square))) why = "not a legal move";
  // On success the reason is set to null, so the caller's pointer never keeps an old message.
  // Callers who don't want it may pass null.
  if (reason) *reason = why;
  if (why) return false;
  // Only one square is held, so a second accepted click before the next frame replaces the first.
  screen->queued = 1ull << square;
  return true;
}

const char* tt_reversi_review_text(const TtSettings* settings) {
  const TtReversiGame* g = &settings->reversi;
  const u64 b = g->review_black, w = g->review_white, p = g->review_played, a = g->review_alternative;
  const u64 fp = tt_reversi_flips(b, w, p), fa = tt_reversi_flips(b, w, a);
  // White's replies after each of the two moves: the flipped discs leave White, and Black gains
  // them together with the placed disc. The stored position itself is not changed.
  const u64 rp = tt_reversi_moves(w & ~fp, b | p | fp), ra = tt_reversi_moves(w & ~fa, b | a | fa);
  const char* P = tt_reversi_square_text(p);
  const char* A = tt_reversi_square_text(a);
  char text[256];
  // The hundreds of the score select the sentence, so 500 to 599 all reach case 5; anything
  // outside 2 to 5 gets the plain comparison of flips.
  switch (tt_reversi_lesson_score(b, w, p, a) / 100) {
    case 5:
      // `rp & ~ra` keeps the replies open to White only after the played move. As x & (0 - x)
      // leaves the lowest set bit, one corner is named even if there are several: with a1 and h1
      // the mask is 0x81 and the result is 1, so A1.
      format_textf(text, sizeof(text),
                   "After %, White could take corner %. Playing % kept that corner out of reach on White\xE2\x80\x99s next turn.",
                   P, tt_reversi_square_text(rp & ~ra & TT_REVERSI_CORNERS & (0 - (rp & ~ra & TT_REVERSI_CORNERS))), A);
      break;
    case 4:
      format_textf(text, sizeof(text), "% was a legal corner. A black disc there would stay black for the rest of the game.", A);
      break;
    case 3:
      format_textf(text, sizeof(text), "Your move secured corner %. Its disc stayed black for the rest of the game.", P);
      break;
    case 2:
      format_textf(text, sizeof(text),
                   "White had % legal replies after % and % after %. Compare the marked squares before choosing how much "
                   "space to give White.",
                   bit_count(rp), P, bit_count(ra), A);
      break;
    default:
      format_textf(text, sizeof(text), "% flipped % discs and % flipped %. Compare which lines changed and where White could play next.",
                   P, bit_count(fp), A, bit_count(fa));
      break;
  }
  // `text` ends with this function, so the sentence is returned as a frame copy. It is valid for
  // this frame only and must not be stored.
  return frame_text(text);
}

// An existing game, finished or not, is kept. The screen record is reset as a whole, including the
// queued square, the demonstration flag and the settings file, so a caller that wants these must
// set them after this call.
void tt_reversi_screen_open(TtAccess* access, TtReversiScreen* screen, TtSettings* settings, u64 clock_ns) {
  if (settings->reversi.turn == TT_REVERSI_NO_GAME) {
    tt_reversi_new_game(&settings->reversi, 0, clock_ns);
    settings->save_requested = 1;
  }
  access->solo_game = 2;
  access->focus = 0;
  *screen = TtReversiScreen{};
}

void tt_reversi_screen(TtUiKit* kit, TtReversiScreen* screen, TtSettings* settings, const InputSnapshot* input, f32 dt) {
  TtAccess* access = kit->access;
  TtReversiGame* g = &settings->reversi;
  // After a long stall the timers advance by 0.05 s at most, so an animation isn't skipped in one
  // frame; White's 0.48 s then takes at least ten frames. A negative duration counts as 0.
  dt = fminf(fmaxf(dt, 0), 0.05f);
  // With reduced motion a flip starts with no time left: discs are drawn in their final colour at
  // once and nothing waits for them.
  const f32 flip_full = settings->reduced_motion ? 0.0f : kFlipSeconds;

  // 1-3: the flip runs down, the computer thinks and moves, a finished game is counted.
  screen->flip_time = fmaxf(screen->flip_time - dt, 0);
  if (g->turn == TT_REVERSI_WHITE) {
    screen->think_time += dt;
    if (screen->think_time >= kThinkSeconds) {
      // Reset before the move is tried, so when White moves again after Black's pass, a full
      // thinking time runs again.
      screen->think_time = 0;
      const u64 move = tt_reversi_computer_choice(g), before = g->black_discs;
      if (move && tt_reversi_play(g, move)) {
        // The discs that changed sides are the bits in which Black's mask differs. The placed
        // square is removed, because a new disc has no former colour to turn from.
        screen->flipped = (before ^ g->black_discs) & ~move;
        screen->flip_time = flip_full;
        settings->save_requested = 1;
        play_sound(kit, 0.42f, 0.94f);
      }
    }
  }
  if (count_result(g, settings)) settings->save_requested = 1;

  // A review needs a finished game, a stored move and an open page. Otherwise page 0, the live
  // board, is shown whatever the screen record holds.
  const bool review = g->turn == TT_REVERSI_OVER && g->review_played && screen->review_page != 0;
  const u32 page = review ? screen->review_page : 0;
  // Taken after White's move, so that move is already visible in this frame.
  const Shown shown = shown_position(g, page);
  const f32 s = access->ui_scale > 0 ? access->ui_scale : 1.0f;
  // Window pixels divided by the interface scale give the layout's units; a scale of 0 or less
  // counts as 1.
  const f32 W = access->window_width / s, H = access->window_height / s;
  const f32 sw = fminf(fmaxf(W * 0.27f, 128), 245);
  // The square size is the smaller of what width and height allow, held between 12 and 78. A 1280
  // x 720 window at scale 1 has a column of 245 (0.27 * 1280 = 345.6, capped), so the width allows
  // 975 / 8 = 121.9, the height 618 / 8 = 77.25, and 77.25 is used.
  const f32 sq = fminf(fmaxf(fminf((W - sw - 60) / 8, (H - 102) / 8), 12), 78);

  tt_classic_screen_open(kit, ui_id("ReversiScreen"), W, H, UIColor{20, 48, 40, 255});
  label(kit, "Reversi", 23, true);

  UIElementDesc d = {};
  d.width = d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 8;
  open_box(kit, &d);
  // The board area and its frame.
  d = UIElementDesc{};
  d.width = d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  open_box(kit, &d);
  d = UIElementDesc{};
  d.id = ui_id("ReversiFrame");
  d.padding_left = 6, d.padding_right = 8, d.padding_top = 4, d.padding_bottom = 8;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = UIColor{93, 68, 49, 255};
  d.corner_radius = UICornerRadii{6, 6, 6, 6};
  open_box(kit, &d);
  d = UIElementDesc{};
  open_box(kit, &d);
  // An empty corner as wide as the row numbers, which keeps the letters above their columns.
  coord_label(kit, "", 14, 16);
  for (u32 c = 0; c < 8; c++) {
    const char letter[2] = {(char)('A' + c), 0};
    coord_label(kit, letter, sq, 16);
  }
  lay_close_element();
  u64 chosen = 0, focused = 0;
  // A review exists only after the game is over, so `playing` implies page 0 and the rings are
  // Black's moves.
  const bool playing = g->turn == TT_REVERSI_BLACK && !review;
  for (u32 row = 0; row < 8; row++) {
    d = UIElementDesc{};
    d.id = ui_idi("ReversiRow", row);
    open_box(kit, &d);
    const char number[2] = {(char)('1' + row), 0};
    coord_label(kit, number, 14, sq);
    for (u32 col = 0; col < 8; col++) {
      const u32 square = row * 8 + col;
      const u64 bit = 1ull << square;
      d = UIElementDesc{};
      d.id = ui_idi("ReversiSquare", square);
      d.width = d.height = UISizingAxis{sq, sq, LAY_SIZING_FIXED};
      d.child_alignment_x = LAY_ALIGN_X_CENTER;
      d.child_alignment_y = LAY_ALIGN_Y_CENTER;
      d.background_color = (row + col) % 2 ? UIColor{44, 110, 84, 255} : UIColor{49, 119, 90, 255};
      d.border_color = UIColor{27, 77, 59, 255};
      d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
      open_box(kit, &d);
      // Only legal squares are made interactive, so other squares can't be chosen. The call has to
      // come while the square's element is still open.
      const bool legal = playing && (shown.rings & bit);
      if (legal) {
        const TtUiInteract hit = tt_ui_interact(kit, input);
        if (hit.clicked && !chosen) chosen = bit;
        if (access->focus == d.id.id) focused = bit;
      }
      if ((shown.black | shown.white) & bit) {
        // The flip mask belongs to the live game, so review pages draw their discs without it.
        const f32 flip = (!review && (screen->flipped & bit)) ? screen->flip_time : 0.0f;
        disc(kit, (shown.white & bit) != 0, sq * 0.79f, shown.last == bit, flip);
      } else if (page == 1 && (bit == shown.label1 || bit == shown.label2)) {
        // Both compared squares are still empty on the page before the move. The numbers match
        // those on the "1" and "2" buttons in the side column.
        label(kit, bit == shown.label1 ? "1" : "2", 18, true);
      } else if (shown.rings & bit) {
        ring(kit, sq * 0.23f);
      }
      lay_close_element();
    }
    lay_close_element();
  }
  lay_close_element();  // ReversiFrame
  lay_close_element();  // board area

  // The side column.
  d = UIElementDesc{};
  d.id = ui_id("ReversiActions");
  d.width = UISizingAxis{sw, sw, LAY_SIZING_FIXED};
  d.height = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.padding_left = d.padding_right = 9;
  d.padding_top = d.padding_bottom = 10;
  d.child_gap = 6;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.background_color = UIColor{19, 37, 33, 255};
  d.corner_radius = UICornerRadii{8, 8, 8, 8};
  d.clip_vertical = 1;
  open_box(kit, &d);
  char text[256];
  // Computed even without a stored move, when it reads "A1"; it is shown only where
  // `review_played` is known to be set.
  const char* P = tt_reversi_square_text(g->review_played);
  // The game starts with four discs and every move adds one, so 4 discs before the move mean move
  // 1 and 20 mean move 17. Passes add none and are not counted.
  const u32 move_number = bit_count(g->review_black | g->review_white) - 3;
  bool toggle_level = false, new_game = false, exit = false;
  // Buttons write here instead of to the screen record, so the whole frame is built for one page.
  u32 next_page = screen->review_page;
  if (review) {
    label(kit, "Move review", 18, true);
    format_textf(text, sizeof(text), "Move % \xC2\xB7 Black", move_number);
    label(kit, text, 14, true);
    static const char* const kHeads[4] = {"", "Position before your move", "After your move", "After the alternative"};
    label(kit, kHeads[page], 14, true);
    label(kit, tt_reversi_review_text(settings), 13, false);
    if (tt_ui_button(kit, input, ui_id("ReversiReviewBefore"), "Before your move", page == 1)) next_page = 1;
    format_textf(text, sizeof(text), "1 \xC2\xB7 Your move %", P);
    if (tt_ui_button(kit, input, ui_id("ReversiReviewPlayed"), frame_text(text), page == 2)) next_page = 2;
    format_textf(text, sizeof(text), "2 \xC2\xB7 Try %", tt_reversi_square_text(g->review_alternative));
    if (tt_ui_button(kit, input, ui_id("ReversiReviewAlternative"), frame_text(text), page == 3)) next_page = 3;
    if (page >= 2) {
      format_textf(text, sizeof(text), "Rings mark White\xE2\x80\x99s legal replies \xC2\xB7 %", bit_count(shown.rings));
      label(kit, text, 12, false);
    }
    if (tt_ui_button(kit, input, ui_id("ReversiReviewClose"), "Back to result", false)) next_page = 0;
  } else {
    const u32 nb = bit_count(g->black_discs), nw = bit_count(g->white_discs);
    const char* status = g->turn == TT_REVERSI_OVER ? (nb > nw ? "You win" : nb < nw ? "Computer wins" : "Draw")
                         : g->turn == TT_REVERSI_BLACK ? "Your move"
                                                       : "Computer thinking\xE2\x80\xA6";
    label(kit, status, 18, true);
    format_textf(text, sizeof(text), "You \xC2\xB7 Black %", nb);
    label(kit, text, 14, true);
    format_textf(text, sizeof(text), "Computer \xC2\xB7 White %", nw);
    label(kit, text, 14, false);
    if (g->last_move) {
      // The newest disc can't have been flipped yet, so its colour tells who moved last.
      const char* colour = (g->black_discs & g->last_move) ? "Black" : "White";
      format_textf(text, sizeof(text), "Last move   % at %", colour, tt_reversi_square_text(g->last_move));
      label(kit, text, 12, false);
    }
    if (g->passed == 1) label(kit, "You passed. White plays again.", 12, true);
    if (g->passed == 2) label(kit, "White passed. You play again.", 12, true);
    if (g->turn == TT_REVERSI_OVER) {
      if (g->review_played) {
        format_textf(text, sizeof(text), "Move % \xC2\xB7 You played %", move_number, P);
        label(kit, text, 14, true);
        label(kit, tt_reversi_review_text(settings), 12, false);
        if (tt_ui_button(kit, input, ui_id("ReversiReviewOpen"), "Compare on board", false)) next_page = 1;
      }
      label(kit, g->faced_casual ? "Your record \xC2\xB7 Casual result" : "Your record \xC2\xB7 Strategic result", 14, true);
      const u32* records[2] = {settings->reversi_casual, settings->reversi_strategic};
      static const char* const kLevels[2] = {"Casual", "Strategic"};
      for (u32 k = 0; k < 2; k++) {
        // Each record holds wins, draws and losses in that order, seen from the player's side.
        format_textf(text, sizeof(text), "% \xC2\xB7 %W  %D  %L", kLevels[k], records[k][0], records[k][1], records[k][2]);
        label(kit, text, 12, false);
      }
    } else {
      label(kit, "Play a marked square to trap white discs between two black discs. Every trapped line flips, including "
                 "diagonals. Most discs wins.",
            12, false);
      if (focused) {
        format_textf(text, sizeof(text), "Play %", tt_reversi_square_text(focused));
        label(kit, text, 12, true);
      }
    }
    const bool over = g->turn == TT_REVERSI_OVER;
    // After the end, the level applies to the next game; during play, a change affects the
    // computer's next choice.
    const char* level = over ? (g->strategic ? "Next game \xC2\xB7 Strategic" : "Next game \xC2\xB7 Casual")
                             : (g->strategic ? "Opponent: Strategic" : "Opponent: Casual");
    toggle_level = tt_ui_button(kit, input, ui_id("ReversiDifficulty"), level, false) != 0;
    label(kit, g->strategic ? "Looks three moves ahead for corners and mobility." : "Chooses the move that flips the most discs.", 11,
          false);
    if (!over && g->faced_casual && g->strategic) label(kit, "Games with Casual replies count toward Casual.", 11, false);
    new_game = tt_ui_button(kit, input, ui_id("ReversiNew"), "New game", over) != 0;
    exit = tt_ui_button(kit, input, ui_id("ReversiExit"), "Back to games", false) != 0;
  }
  lay_close_element();  // ReversiActions
  lay_close_element();  // body row
  label(kit, review ? "Tab or arrows to choose \xC2\xB7 Enter to compare"
                    : "Tab or arrows to choose \xC2\xB7 Enter to play \xC2\xB7 Progress saves automatically",
        11, false);
  lay_close_element();  // ReversiScreen

  // The player's actions: a square clicked from the console plays as a click; in the demonstration
  // the Casual rule picks Black's square once the thinking time has passed.
  if (!chosen && playing && (screen->queued & shown.rings)) chosen = screen->queued;
  screen->queued = 0;
  // The demonstration starts counting only when the flips are over, unlike White, whose time runs
  // alongside them.
  if (!chosen && playing && screen->auto_black && screen->flip_time <= 0) {
    screen->think_time += dt;
    if (screen->think_time >= kThinkSeconds) chosen = tt_reversi_casual_black(g);
  }
  // Must come before the new game below, which sets the page back to 0.
  screen->review_page = next_page;
  if (chosen && g->turn == TT_REVERSI_BLACK) {
    const u64 before = g->black_discs;
    if (tt_reversi_play(g, chosen)) {  // keeps the review pair of this move too
      // Counts a game ended by Black's move in this frame, so the result and the final position go
      // into the same save.
      count_result(g, settings);
      screen->flipped = (before ^ g->black_discs) & ~chosen;
      screen->flip_time = flip_full;
      screen->think_time = 0;
      play_sound(kit, 0.48f, 1.07f);
    }
    settings->save_requested = 1;
  }
  if (toggle_level) {
    g->strategic = g->strategic ? 0 : 1;
    settings->save_requested = 1;
  }
  if (new_game) {
    // Keeps the level currently selected, including one chosen after the last game ended.
    tt_reversi_new_game(g, g->strategic, os_time_ns());
    screen->think_time = screen->flip_time = 0;
    screen->review_page = 0;
    settings->save_requested = 1;
  }
  if (exit) {
    // The game is left as it stands in the settings, so opening the screen again resumes it.
    access->solo_game = 0;
    access->welcome_open = 1;
    access->focus = 0;
  }
  // Last, so that all changes of this frame, White's move and the player's choices alike, go out
  // in one write.
  tt_classic_settings_flush(settings, screen->settings_file);
}
