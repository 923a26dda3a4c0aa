// The turn tracker.
#include "tabletop/ui/tt_turn_tracker.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_clock_box.h"
#include "tabletop/ui/tt_hud.h"

// Indexed by seat number. The headline uses these fixed names, while the seat rows use the labels
// from the player records.
static const char* const TT_TRACKER_SEATS[4] = {"South", "West", "North", "East"};

// Counts the seats in a mask. Bits above the lowest four are ignored, so the result is 0 to 4.
static u32 tt__bits(u32 m) { return (u32)__builtin_popcount(m & 15u); }

// Picks the seats that get a row, as a bit mask. Without a classic game that is 15, all four. A
// classic game has two: the occupied pair if exactly two seats are taken, otherwise 5, which is
// South and North. A mask of 9 stays 9, while 7 becomes 5. The result is never zero.
u32 tt_turn_tracker_seats(const TableTurns* t) {
  if (!t || t->classic == 0) return 15;
  return tt__bits(t->seat_mask) == 2 ? (t->seat_mask & 15u) : 5u;
}

// Caps the power at 6, which holds the stake at 64 or less; a null record gives 0, a stake of 1.
u32 tt_turn_tracker_cube_power(const TableTurns* t) { return t ? (t->cube_power > 6 ? 6u : t->cube_power) : 0u; }

// Walks round the table from the seat after the one on turn and returns the first that plays. With
// mask 5 and seat 0 on turn, it skips seat 1 and returns 2. The seat on turn is looked at last, so
// it is returned only when no other seat plays. The record must not be null.
u32 tt_turn_tracker_responder(const TableTurns* t) {
  u32 seats = tt_turn_tracker_seats(t), s = t->turn_seat & 3;
  for (u32 i = 0; i < 4; i++) {
    s = (s + 1) & 3;
    if (seats & (1u << s)) return s;
  }
  return s;
}

bool tt_turn_tracker_can_offer(const TableTurns* t) {
  u32 current = t->turn_seat & 3;
  // With no seats taken, whoever is at the screen decides for the seat on turn. Otherwise only the
  // viewer sitting in that seat may offer, and only before rolling, with no offer pending and no
  // winner.
  u32 deciding = t->seat_mask ? t->view_seat : current;
  if (deciding != current || t->cube_offered || t->cube_winner || t->rolled) return false;
  // A power above the game's maximum counts as the maximum: no further offer.
  if (t->cube_power >= 6) return false;
  // The owner is stored as seat plus one, with 0 for a centred cube that either side may turn. An
  // owner of 1 means only seat 0 may offer.
  if (t->cube_owner != 0 && t->cube_owner != current + 1) return false;
  // Rules out the opening turn. In round 1 the next seat must be lower than the current one,
  // meaning the order is about to wrap: with seats 0 and 2, seat 0 may not offer yet but seat 2
  // may.
  return t->round > 1 || tt_turns_next_seat(t) < current;
}

u32 tt_turn_tracker_cube_text(EcsWorld* world, const TableTurns* t, char* out, u32 size) {
  // The stake is two to the power: 3 gives 8. The cases below are tried in order, so a winner
  // hides a pending offer, and an offer hides the owner.
  u32 stake = 1u << tt_turn_tracker_cube_power(t);
  if (t->cube_winner)
    return (u32)format_textf(out, size, "% wins % %", tt_seat_label(world, (t->cube_winner - 1) & 3), stake, stake == 1 ? "point" : "points");
  // An offer shows the stake as it would be once taken, so at a stake of 8 it reads 16.
  if (t->cube_offered) return (u32)format_textf(out, size, "% offers %×", tt_seat_label(world, (t->cube_offered - 1) & 3), stake * 2);
  if (t->cube_owner) return (u32)format_textf(out, size, "Stake %× · % owns cube", stake, tt_seat_label(world, (t->cube_owner - 1) & 3));
  return (u32)format_textf(out, size, "Stake %× · Cube centered", stake);
}

bool tt_turn_tracker_compact(const TtUiKit* kit) {
  const TtAccess* a = kit ? kit->access : nullptr;
  if (!a || a->ui_scale <= 0) return false;
  // The width is compared with the UI scale divided out: 300 at scale 1.5 is 200 and stays full,
  // at scale 2 it is 150 and turns compact. The test above keeps a zero scale from being a
  // divisor.
  return tt_turn_tracker_width(a, kit->turn_details != 0) / a->ui_scale < 196;
}

static UIColor tt__seat_color(const TtSettings* settings, u32 seat) {
  f32 c[3];
  tt_seat_color_of(c, settings, seat);
  // Components from 0 to 1 are stretched to 255, and the inner cast drops the fraction, so 0.5
  // becomes 127.
  return UIColor{(f32)(u32)(c[0] * 255), (f32)(u32)(c[1] * 255), (f32)(u32)(c[2] * 255), 255};
}

// A template because both UIBoxDesc and UIElementDesc are styled here; any type with these fields
// will do.
template <class Desc>
static void tt__box(Desc* d, UIColor bg, f32 radius, f32 border, UIColor border_color) {
  d->background_color = bg;
  d->corner_radius = UICornerRadii{radius, radius, radius, radius};
  d->border_left = d->border_right = d->border_top = d->border_bottom = border;
  d->border_color = border_color;
}

static void tt__dot(TtUiKit* kit, UIElementId id, UIColor color) {
  UIBoxDesc d = {};
  d.id = id;
  d.width = UISizingAxis{9, 9, LAY_SIZING_FIXED};
  d.height = UISizingAxis{9, 9, LAY_SIZING_FIXED};
  tt__box(&d, color, 5, 0, UIColor{});
  lay_open_element();
  tt_ui_open_box(kit, &d);
  lay_close_element();
}

// The player's name of a seat as the room reports it (empty when unknown).
static String tt__player_name(const TtPlayerNames* names, u32 seat) {
  if (!names) return String{"", 0};
  const TtPlayerName& n = names->seat_names[seat & 3];
  // The result points into the names record without a copy, with its length held to 32 at most.
  return String{n.text, n.length < 32 ? n.length : 32u};
}

// The records the tracker reads for every seat, found once a frame.
struct TtTrackerRecords {
  const TtSettings* settings;
  const TtPlayerNames* names;
};

// One seat row; true when its mute button was used.
static bool tt__seat_row(TtUiKit* kit, const TableTurns* t, const TtTrackerVoice* v, const TtTrackerRecords& r, u32 s,
                         const InputSnapshot* in) {
  u32 bit = 1u << s;
  // A muted seat does not show as speaking, even if its bit is set in one of the two speaking
  // masks. A mute by the host alone does not hide it.
  bool speaking = !(v->muted_mask & bit) && ((v->speaking_mask_a | v->speaking_mask_b) & bit);
  bool muted = ((v->host_muted_mask | v->muted_mask) & bit) != 0;
  // Only a taken seat other than the viewer's own counts as another active player, and only such a
  // seat gets a mute button.
  bool current = s == (t->turn_seat & 3), other_active = (t->seat_mask & bit) && s != t->view_seat;
  // With details hidden, silent seats that are empty or the viewer's own are left out. This
  // returns before any element is opened, so there is nothing to close.
  if (!kit->turn_details && !speaking && !other_active) return false;
  UIColor seat = tt__seat_color(r.settings, s);
  UIBoxDesc d = {};
  d.id = ui_idi("TurnSeat", s);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{24, 24, LAY_SIZING_FIXED};
  d.padding_left = 6, d.padding_right = 5;
  d.child_gap = 5;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  f32 border = current || speaking ? 2.0f : 1.0f;
  // Speaking takes precedence over being on turn, so a current player who talks gets the green
  // style and not the seat's colour.
  if (speaking) tt__box(&d, UIColor{26, 72, 54, 248}, 5, border, UIColor{96, 242, 168, 255});
  else if (current) tt__box(&d, UIColor{52, 60, 76, 255}, 5, border, seat);
  else tt__box(&d, UIColor{30, 34, 42, 200}, 5, border, UIColor{255, 255, 255, 18});
  lay_open_element();
  tt_ui_open_box(kit, &d);
  tt__dot(kit, ui_idi("TurnDot", s), speaking ? UIColor{88, 248, 162, 255} : seat);
  char label[64];
  format_textf(label, sizeof(label), "%%%", tt_seat_label_of(r.names, s), s == t->view_seat ? " (you)" : "", speaking ? " *" : "");
  tt_hud_text(kit, label, 11, current || speaking ? 700 : 400,
              speaking ? UIColor{164, 255, 206, 255} : UIColor{236, 240, 248, 255});
  // An empty growing box takes up the spare width and pushes the mute button to the row's right
  // end.
  UIBoxDesc spacer = {};
  spacer.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  spacer.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  tt_ui_open_box(kit, &spacer);
  lay_close_element();
  bool used = false;
  if (other_active) {
    UIBoxDesc b = {};
    b.id = ui_idi("SeatMuteBtn", s);
    b.width = UISizingAxis{49, 49, LAY_SIZING_FIXED};
    b.height = UISizingAxis{20, 20, LAY_SIZING_FIXED};
    b.child_alignment_x = LAY_ALIGN_X_CENTER;
    b.child_alignment_y = LAY_ALIGN_Y_CENTER;
    tt__box(&b, muted ? UIColor{148, 46, 50, 230} : UIColor{42, 48, 58, 190}, 3, 0, UIColor{});
    lay_open_element();
    tt_ui_open_box(kit, &b);
    // The call names no element and works on the open one, so it must stay between the button's
    // open and close. The click is only reported to the caller; no mute mask changes here.
    used = tt_ui_interact(kit, in).clicked != 0;
    tt_hud_text(kit, muted ? "Unmute" : "Mute", 11, 700, UIColor{232, 238, 246, 255});
    lay_close_element();
  }
  lay_close_element();
  return used;
}

static void tt__cube(TtUiKit* kit, const TableTurns* t, TableIntent* intent, const InputSnapshot* in) {
  char text[96];
  tt_turn_tracker_cube_text(kit->world, t, text, sizeof(text));
  tt_hud_text(kit, text, 12, 0, UIColor{246, 225, 183, 255});
  if (t->cube_offered && !t->cube_winner) {
    // Only the responder gets the two answers, or anyone at the screen when no seats are taken.
    // Other viewers just read the offer's text.
    if (t->seat_mask == 0 || t->view_seat == tt_turn_tracker_responder(t)) {
      if (tt_ui_button(kit, in, ui_id("CubeTake"), "Take double", true)) intent->cube_action = TT_CUBE_TAKE;
      if (tt_ui_button(kit, in, ui_id("CubePass"), "Decline double", false)) intent->cube_action = TT_CUBE_DROP;
    }
    return;
  }
  // The rule is tested before the button call, so when no offer is allowed the button is absent
  // and not merely inert.
  if (tt_turn_tracker_can_offer(t) && tt_ui_button(kit, in, ui_id("CubeOffer"), "Offer double", false))
    intent->cube_action = TT_CUBE_OFFER;
}

// Returns the seat whose mute button was used this frame, or -1 for none or without a world. Turn
// and cube actions go out through the intent instead.
i32 tt_turn_tracker(TtUiKit* kit, const TtTrackerVoice* voice, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w) return -1;
  // Stands in for a missing voice record: with all masks zero, nobody speaks or is muted.
  static const TtTrackerVoice nobody = {};
  const TtTrackerVoice* v = voice ? voice : &nobody;
  const TableTurns* t = tt_table_turns(w);
  TableIntent* intent = tt_table_intent(w);
  const TtUiTheme& th = *tt_ui_kit_theme(kit);
  bool compact = tt_turn_tracker_compact(kit);
  u32 current = t->turn_seat & 3;
  const TtTrackerRecords records = {tt_ui_kit_settings(kit), tt_ui_kit_player_names(kit)};

  UIElementDesc d = {};
  d.id = ui_id("TurnTracker");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
  d.floating.offset = UIVec2{-16, 0};
  d.padding_left = d.padding_right = 11;
  d.padding_top = 9, d.padding_bottom = 11;
  d.child_gap = 6;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  tt__box(&d, th.colors[0], th.radius_large, 1, th.colors[2]);
  lay_open_element();
  tt_ui_open(kit, &d);
  char text[128];
  if (!compact) {
    String name = tt__player_name(records.names, current);
    // The separator appears only with a known name: "Round 3 · Ann", or just "Round 3".
    format_textf(text, sizeof(text), "Round %%%", t->round, name.len ? " · " : "", name);
    tt_hud_text(kit, text, 11, 600, th.colors[18]);
  }
  UIBoxDesc row = {};
  row.id = ui_id("TurnHeadline");
  row.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  row.child_gap = 6;
  row.child_alignment_y = LAY_ALIGN_Y_CENTER;
  // Held to the tracker's inner width like the actions below: in the narrow compact tracker the
  // headline wraps instead of widening the row past the clipping panel.
  if (kit->access) {
    f32 s = kit->access->ui_scale > 0 ? kit->access->ui_scale : 1.0f;
    // The 22 is the panel's padding of 11 on each side, taken off after the scale is divided out.
    // A width of 302 at scale 2 leaves 300 / 2 - 22 = 128. The floor of 1 keeps the limit positive
    // in a very narrow tracker.
    row.width.max = fmaxf((tt_turn_tracker_width(kit->access, kit->turn_details != 0) - 2) / s - 22, 1);
  }
  lay_open_element();
  tt_ui_open_box(kit, &row);
  tt__dot(kit, UIElementId{}, tt__seat_color(records.settings, current));
  // The compact tracker has no round line above, so the round moves into the headline.
  if (compact) format_textf(text, sizeof(text), "Round % · % to play", t->round, TT_TRACKER_SEATS[current]);
  else format_textf(text, sizeof(text), "% to play", TT_TRACKER_SEATS[current]);
  tt_hud_text(kit, text, compact ? 12 : 15, 700, th.colors[17]);
  lay_close_element();

  i32 mute = -1;
  u32 seats = tt_turn_tracker_seats(t);
  // The row is built before mute is tested, so all rows still appear after a click has been found;
  // the first one used is kept.
  for (u32 s = 0; s < 4; s++)
    if ((seats >> s) & 1u)
      if (tt__seat_row(kit, t, v, records, s, in) && mute < 0) mute = (i32)s;

  if (t->classic == 3) tt__cube(kit, t, intent, in);

  UIBoxDesc actions = {};
  actions.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  actions.child_gap = 5;
  // Left to right, the details button wrapping under End Turn when the tracker is too narrow for
  // both (it was clipped at the panel's right edge). The tracker clips, so its content would widen
  // the row past it: the row is held to the tracker's inner width (before the UI scale).
  actions.layout_direction = LAY_WRAP_ROW;
  if (kit->access) {
    f32 s = kit->access->ui_scale > 0 ? kit->access->ui_scale : 1.0f;
    // This w is the tracker's width and hides the world pointer of the same name until the block
    // ends.
    f32 w = tt_turn_tracker_width(kit->access, kit->turn_details != 0);
    actions.width.max = fmaxf((w - 2) / s - 22, 1);
  }
  lay_open_element();
  tt_ui_open_box(kit, &actions);
  // Ending the turn is not offered while a double awaits its answer or once the cube has decided a
  // winner.
  if (!t->cube_offered && !t->cube_winner && tt_ui_button(kit, in, ui_id("BtnEndTurn"), "End Turn", true))
    intent->turn_advance = 1;
  // The flag lives in the kit and so lasts across frames. A click changes it after the seat rows
  // were built, so they follow on the next frame, while the clock box below already gets the new
  // value.
  if (tt_ui_button(kit, in, ui_id("TurnDetails"), kit->turn_details ? "Hide details" : "Players & clock", false))
    kit->turn_details = kit->turn_details ? 0u : 1u;
  lay_close_element();
  tt_turn_clock_box(kit, in, kit->turn_details != 0);
  lay_close_element();
  return mute;
}
