// The piece context menu.
#include "tabletop/ui/tt_context_menu.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_deck_search.h"
#include "tabletop/ui/tt_hud.h"

// Opens, fills and runs the popup menu of one table piece. tt_context_menu_open turns a right
// click on the hovered piece into a target and a screen position, kept in the world's
// TtContextMenu; tt_context_menu_panel draws the rows for that target and carries out a click
// while drawing. Rows for decks, bags and dice come first, through tt__kind_rows, followed by the
// rows shared by all pieces. An action that finishes the menu clears m->open, and the code after
// it tests that flag and looks the piece up again, because an action may change the component
// tables or destroy the piece.
struct TtTint {
  u32 index;
  const char* name;
  u8 rgb[3];
};
// index is the colour number stored on the piece, not the position in this table: the numbers jump
// from 9 to 13. The order here is that of the swatches and of the style cycle.
static const TtTint TT_TINTS[TT_TINT_SWATCHES] = {
    {4, "Red", {196, 46, 48}},    {5, "Blue", {42, 102, 202}},   {6, "Green", {38, 160, 94}}, {7, "Gold", {222, 172, 52}},
    {8, "Ivory", {236, 228, 212}}, {9, "Slate", {66, 74, 92}}, {13, "Copper", {198, 112, 58}},
};

static u64 tt__wt(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }

void tt_context_menu_open(EcsWorld* w, const InputSnapshot* in, bool over_ui, UITextField* field) {
  TtContextMenu* m = tt_context_menu(w);
  // Handled before the null check on the input, so a menu or search whose piece is gone closes
  // even on a call without input.
  if (m->open && !ecs_is_alive(w, m->target)) m->open = 0;
  bool search_gone = m->search_open && !ecs_is_alive(w, m->search_piece);
  // Escape ends the search and, further down, the menu as well; the query is emptied so that it
  // does not carry over to the next search.
  if (search_gone || (in && in->keys[QX_KEY_ESCAPE].pressed)) {
    m->search_open = 0;
    if (field) ui_text_field_set_text(field, "", 0);
  }
  if (!in) return;
  if (in->keys[QX_KEY_ESCAPE].pressed) m->open = 0;
  if (in->keys[QX_KEY_MOUSE_RIGHT].pressed && !over_ui) {
    m->press_pending = 1;
    m->press_x = in->pointer_x, m->press_y = in->pointer_y;
  }
  // The menu opens on release, so that a right drag can be told from a click. A press and release
  // within one frame still works, because the press was recorded just above.
  if (m->press_pending && !in->keys[QX_KEY_MOUSE_RIGHT].down) {
    m->press_pending = 0;
    f32 dx = in->pointer_x - m->press_x, dy = in->pointer_y - m->press_y;
    // Compares squares: up to 6 units of travel counts as a click. A move of (4, 4) gives 32 and
    // opens the menu, while (5, 4) gives 41 and is taken as a drag.
    if (dx * dx + dy * dy <= 36) {
      // The target is the piece hovered at release, not the one under the press.
      u64 hover = tt_table_grab(w)->hover;
      if (hover && ecs_is_alive(w, hover)) {
        m->open = 1;
        m->target = hover;
        m->screen_x = in->pointer_x, m->screen_y = in->pointer_y;
        // The expandable sections start closed for a new target.
        m->tint_open = m->deal_open = m->face_open = 0;
      } else if (!over_ui) {
        m->open = 0;
      }
    }
  }
  // Comes last, so a left press on the table closes even a menu opened earlier in this call.
  if (in->keys[QX_KEY_MOUSE_LEFT].pressed && !over_ui) m->open = 0;
}

// Steps through the swatches in table order: 9 goes to 13, and 13 wraps round to 4. A colour
// outside the table, such as 0, starts at the first swatch.
u32 tt_context_next_style(u32 color) {
  for (u32 i = 0; i < TT_TINT_SWATCHES; i++)
    if (TT_TINTS[i].index == color) return TT_TINTS[(i + 1) % TT_TINT_SWATCHES].index;
  return TT_TINTS[0].index;
}

// The state count and the current state; a chip without states steps through five.
static void tt__states(const TablePiece* p, u32* count, u32* current) {
  *count = p->state_count, *current = p->state_index;
  // For such a chip the colour number stands in for the state: colour 4 is state 4 of 5, and the
  // next step wraps to 0.
  if (p->kind == PIECE_KIND_CHIP && *count < 2) *count = 5, *current = p->color_index % 5;
}

// Tests in the same order as tt__state (states, counter, card, style), so the label names what a
// click will do. A change to one needs the same change in the other.
const char* tt_context_state_label(EcsWorld* w, u64 e) {
  const TablePiece* p = (const TablePiece*)ecs_get(w, e, tt_table_piece_id(w));
  if (!p) return "";
  u32 n, cur;
  tt__states(p, &n, &cur);
  if (n >= 2) return "Set State (Next)";
  if (ecs_get(w, e, tt_counter_piece_id(w))) return "Set State (+1)";
  if (p->kind == PIECE_KIND_CARD) return p->face_up ? "Set State: Face Down" : "Set State: Face Up";
  return "Set State (Next Style)";
}

// Turns the piece over about its own Z axis (and lifts it for a flip).
static void tt__turn_over(EcsWorld* w, u64 e, TablePiece* p, f32 lift) {
  p->face_up = p->face_up ? 0u : 1u;
  ecs_modified(w, e, tt_table_piece_id(w));
  u64 wt = tt__wt(w);
  WorldTransform* t = (WorldTransform*)ecs_get(w, e, wt);
  // A piece without a transform still has its face_up flag changed; there is just nothing to turn.
  if (!t) return;
  t->position.y += lift;
  const f32 c = cosf(1.5707964f);
  // Sine 1 and cosine close to 0 of a quarter turn make a half-turn quaternion. Multiplying on the
  // right applies it in the piece's own frame, whatever way the piece is facing.
  t->rotation = quat_mul(t->rotation, quat{0, 0, 1, c});
  ecs_modified(w, e, wt);
}

static void tt__state(EcsWorld* w, const TtContextRun* run, u64 e, TablePiece* p) {
  u32 n, cur;
  tt__states(p, &n, &cur);
  if (n >= 2) {
    // The last state wraps to the first: with 3 states, 2 is followed by 0.
    tt_piece_set_state(w, run->meshes, e, (cur + 1) % n);
  } else if (CounterPiece* c = (CounterPiece*)ecs_get(w, e, tt_counter_piece_id(w))) {
    c->value += 1;
    ecs_modified(w, e, tt_counter_piece_id(w));
  } else if (p->kind == PIECE_KIND_CARD) {
    tt__turn_over(w, e, p, 0);
  } else {
    tt_piece_set_color_index(w, e, tt_context_next_style(p->color_index));
  }
  tt_hud_toast(w, "Updated piece state");
}

// Leaves the row's element open; the caller adds the buttons and then has to call
// lay_close_element.
static void tt__sub_row(TtUiKit* kit, const char* name, u32 index) {
  UIBoxDesc d = {};
  d.id = ui_idi(name, index);
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.child_gap = 3;
  lay_open_element();
  tt_ui_open_box(kit, &d);
}

static void tt__deal_rows(TtUiKit* kit, const InputSnapshot* in, TtContextMenu* m) {
  TableIntent* intent = tt_table_intent(kit->world);
  // Lays out the four seats two to a row: 0 and 1, then 2 and 3.
  for (u32 row = 0; row < 4; row += 2) {
    tt__sub_row(kit, "CtxDealRow", row);
    for (u32 seat = row; seat < row + 2; seat++) {
      // The name comes with a length while the button takes a plain C string, hence the copy in
      // frame memory.
      String name = tt_seat_player_name(kit->world, seat);
      const char* label = ui_frame_strdup(name.value, name.len);
      if (tt_ui_button(kit, in, ui_idi("CtxDealSeat", seat), label, false)) {
        // Only asks for the deal through the intent; no cards move here. The seat is stored one
        // higher, so seat 0 becomes 1.
        intent->deck_deal = 1;
        intent->deal_target = seat + 1;
        m->open = 0;
      }
    }
    lay_close_element();
  }
}

static void tt__face_rows(TtUiKit* kit, const TtContextRun* run, const InputSnapshot* in, TtContextMenu* m, u64 e) {
  EcsWorld* w = kit->world;
  const DiePiece* die = (const DiePiece*)ecs_get(w, e, tt_die_piece_id(w));
  if (!die || !tt_hud_die_label(die->sides, 1)) return;  // no face rows for a record that is no die
  // Both values are copied out first, so the loop does not read die again after tt_die_set_value
  // has run.
  u32 sides = die->sides, value = die->value;
  // A 100-sided die gets 10 buttons and other dice one per side up to 20. Fewer than 7 fit in one
  // row, otherwise they go five to a row: 6 sides make one row of 6, and 12 sides make rows of 5,
  // 5 and 2.
  u32 n = sides == 100 ? 10 : (sides < 20 ? sides : 20);
  u32 per_row = n < 7 ? n : 5;
  for (u32 first = 1; first <= n; first += per_row) {
    tt__sub_row(kit, "CtxFaceRow", first - 1);
    for (u32 face = first; face < first + per_row && face <= n; face++) {
      if (tt_ui_button(kit, in, ui_idi("CtxSetFace", face), tt_die_face_label(sides, face), face == value)) {
        tt_die_set_value(w, run->meshes ? run->meshes->die_hulls : nullptr, e, face);
        m->open = 0;
      }
    }
    lay_close_element();
  }
}

static void tt__tint_row(TtUiKit* kit, const InputSnapshot* in, TtContextMenu* m, u64 e, const TablePiece* p) {
  EcsWorld* w = kit->world;
  tt__sub_row(kit, "CtxTintRow", 0);
  for (u32 i = 0; i < TT_TINT_SWATCHES; i++) {
    const TtTint& tint = TT_TINTS[i];
    UIBoxDesc d = {};
    d.id = ui_idi("CtxTintSwatch", i);
    d.width = UISizingAxis{22, 22, LAY_SIZING_FIXED};
    d.height = UISizingAxis{22, 22, LAY_SIZING_FIXED};
    d.corner_radius = UICornerRadii{4, 4, 4, 4};
    d.background_color = UIColor{(f32)tint.rgb[0], (f32)tint.rgb[1], (f32)tint.rgb[2], 255};
    // The piece's current colour is marked by a thicker border.
    f32 border = p->color_index == tint.index ? 2.0f : 1.0f;
    d.border_left = d.border_right = d.border_top = d.border_bottom = border;
    d.border_color = UIColor{255, 255, 255, 200};
    lay_open_element();
    tt_ui_open_box(kit, &d);
    bool clicked = tt_ui_interact(kit, in).clicked != 0;
    lay_close_element();
    if (clicked) {
      char text[64];
      // The label is cut to 31 bytes so that the message fits: 7 for "Tinted ", 31, a space and at
      // most 6 for the colour name make 45 of 64.
      format_textf(text, sizeof(text), "Tinted % %", String{p->label.value, p->label.len < 32 ? p->label.len : 31u}, tint.name);
      tt_piece_set_color_index(w, e, tint.index);
      tt_hud_toast(w, text);
      m->open = 0;
    }
  }
  lay_close_element();
}

// Written out at every row, so a literal name's id is worked out when compiled and literal texts
// go to the layout as lasting ones.
#define tt__row(kit, in, id, label, hint, selected) \
  (tt_ui_menu_row((kit), (in), ui_id(id), TT_TEXT(label), TT_TEXT(hint), (selected)) != 0)

// The rows of one kind of piece; false once the piece is gone.
static void tt__kind_rows(TtUiKit* kit, const TtContextRun* run, const InputSnapshot* in, TtContextMenu* m, u64 e, u32 kind) {
  EcsWorld* w = kit->world;
  TableIntent* intent = tt_table_intent(w);
  if (kind == PIECE_KIND_DECK) {
    if (tt__row(kit, in, "CtxShuffle", "Shuffle Deck", "R", true)) tt_deck_shuffle(w, e), m->open = 0;
    char text[48];
    // A deal count of 0 is shown as 5.
    format_textf(text, sizeof(text), "Deal % to Seat...", intent->deal_count ? intent->deal_count : 5u);
    if (tt__row(kit, in, "CtxDealExpand", ui_frame_strdup(text, strlen(text)), m->deal_open ? "v" : ">", m->deal_open != 0))
      m->deal_open = m->deal_open ? 0u : 1u;
    if (m->deal_open) tt__deal_rows(kit, in, m);
    if (tt__row(kit, in, "CtxCut", "Cut Deck", nullptr, false)) tt_deck_cut(w, run->meshes, e), m->open = 0;
    if (tt__row(kit, in, "CtxSearch", "Search Deck...", nullptr, false)) tt_deck_search_open(w, run->search_field, e, 0);
    // Once a row above has closed the menu, the remaining deck rows are skipped, so no second
    // action runs on the deck in this draw.
    if (!m->open) return;
    if (tt__row(kit, in, "CtxSpread", "Spread Cards", nullptr, false)) tt_deck_spread(w, run->meshes, e), m->open = 0;
    // Without run->pieces the row is still drawn, but a click does nothing and the menu stays
    // open.
    if (tt__row(kit, in, "CtxGather", "Gather Loose Cards", nullptr, false) && run->pieces)
      tt_deck_gather(w, run->pieces, e), m->open = 0;
  } else if (kind == PIECE_KIND_BAG) {
    if (tt__row(kit, in, "CtxBagTake", "Take Item", "Drag", true)) (void)tt_bag_take(w, run->meshes, e, -1), m->open = 0;
    // Skipped after "Take Item" has closed the menu in the same draw.
    if (m->open && tt__row(kit, in, "CtxBagSearch", "Search Bag...", nullptr, false)) tt_deck_search_open(w, run->search_field, e, 1);
  } else if (kind == PIECE_KIND_DIE) {
    if (tt__row(kit, in, "CtxDieRoll", "Roll Die", "R", true)) tt_die_roll(w, e), m->open = 0;
    if (tt__row(kit, in, "CtxDieFace", "Set Face...", m->face_open ? "v" : ">", m->face_open != 0))
      m->face_open = m->face_open ? 0u : 1u;
    if (m->face_open) tt__face_rows(kit, run, in, m, e);
  }
}

void tt_context_menu_panel(TtUiKit* kit, const TtContextRun* run, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !run) return;
  TtContextMenu* m = tt_context_menu(w);
  u64 e = m->target;
  if (!m->open || !ecs_is_alive(w, e)) return;
  u64 piece_id = tt_table_piece_id(w);
  TablePiece* p = (TablePiece*)ecs_get(w, e, piece_id);
  if (!p) return;
  ecs_modified(w, e, piece_id);
  UIElementDesc d = {};
  d.id = ui_id("ContextMenu");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  char title[96];
  const char* kind = tt_piece_kind_name(p->kind);
  format_textf(title, sizeof(title), "% (%)", String{p->label.value, p->label.len < 32 ? p->label.len : 31u}, kind ? kind : "piece");
  tt_hud_text(kit, title, 11, 700, UIColor{232, 206, 134, 255});
  // Copied out because p must not be relied on once an action in tt__kind_rows has run.
  u32 kind_index = p->kind;
  tt__kind_rows(kit, run, in, m, e, kind_index);
  // An action above may have changed the tables: the piece is looked up again before each use.
  p = m->open && ecs_is_alive(w, e) ? (TablePiece*)ecs_get(w, e, piece_id) : nullptr;
  if (p) {
    // The rows form one else-if chain: the first one clicked ends it, so at most one of these
    // actions runs per draw and the rows after it are left out of that draw.
    if (tt__row(kit, in, "CtxFlip", "Flip", "F", false)) {
      tt__turn_over(w, e, p, 0.025f);
      if (p->kind == PIECE_KIND_CARD || p->kind == PIECE_KIND_DECK) tt_audio_play_ui_cue(w, TT_SFX_CARD_FLIP, 0.72f, 1.0f);
      m->open = 0;
    } else if (tt__row(kit, in, "CtxRotate", "Rotate +45 deg", "Q / E", false)) {
      u64 wt = tt__wt(w);
      if (WorldTransform* t = (WorldTransform*)ecs_get(w, e, wt)) {
        // A quaternion takes half the angle: 0.3927 radians is 22.5 degrees, for a turn of 45.
        // Multiplying on the left turns the piece about the world's vertical axis, even when it is
        // tilted or face down.
        t->rotation = quat_mul(quat{0, sinf(0.39269908f), 0, cosf(0.39269908f)}, t->rotation);
        ecs_modified(w, e, wt);
      }
      m->open = 0;
    } else if (tt__row(kit, in, "CtxLock", p->locked ? "Unlock" : "Lock", "L", p->locked != 0)) {
      // The new state is worked out before the call, so the toast does not depend on reading p
      // afterwards.
      bool lock = !p->locked;
      tt_piece_set_locked(w, e, lock);
      tt_hud_toast(w, lock ? "Locked piece" : "Unlocked piece");
      m->open = 0;
    } else if (tt__row(kit, in, "CtxClone", "Clone", "C", false)) {
      (void)tt_piece_duplicate(w, run->meshes, e);
      m->open = 0;
    } else {
      // Opening or closing the swatches does not end the menu, so this row sits in the final else,
      // where the rows after it are still drawn.
      if (tt__row(kit, in, "CtxTint", "Tint Color...", m->tint_open ? "v" : ">", m->tint_open != 0)) m->tint_open = m->tint_open ? 0u : 1u;
      p = (TablePiece*)ecs_get(w, e, piece_id);
      if (m->tint_open && p) tt__tint_row(kit, in, m, e, p);
      // Choosing a swatch closes the menu, which makes p null here and skips the state and delete
      // rows.
      p = m->open ? (TablePiece*)ecs_get(w, e, piece_id) : nullptr;
      if (p && tt__row(kit, in, "CtxState", tt_context_state_label(w, e), nullptr, false)) {
        tt__state(w, run, e, p);
        m->open = 0;
      } else if (p && tt__row(kit, in, "CtxDelete", "Delete", "Del", false)) {
        // The entity is gone after this call, so p and e must not be used again in this draw;
        // clearing m->open retires the target too.
        ecs_entity_destroy(w, e);
        tt_hud_toast(w, "Removed piece");
        m->open = 0;
      }
    }
  }
  // Stands outside the test of p, because the panel was opened whether or not the piece outlived
  // its actions.
  lay_close_element();
}
