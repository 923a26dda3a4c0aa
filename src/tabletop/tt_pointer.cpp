// The hand of the player, once per frame: the pointer (mouse or keyboard cursor) and its ray, the
// table point and the hovered piece, the selection's upkeep, the marquee and the ruler; a click on
// a piece (counter halves, drawing from a deck, taking from a bag) and the pick-up; the keyboard
// actions on the target piece or on the zones under the pointer; the state keys; and the carry
// with its smoothing, group drag and drop (placed, stacked, bagged, taken into a hand, or thrown).
#include "tabletop/tabletop.h"
#include "tabletop/tt_chess.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// Each call of tt_interact_hand turns the input into one Pointer, which then passes through
// pick-up, key handling, carry and drop in that order. What must outlast the frame, such as the
// held piece, hover, table point, yaw and throw velocity, lives in the world's TableGrab; the
// selection, with its offsets from the carried piece, has its own record. Setting g->held starts a
// carry, and a step that clears it ends the carry without a drop. Because the order is fixed, a
// piece picked up this frame is already the target of this frame's keys and is moved once before
// it can be dropped.
u64 comp(EcsWorld* w, u64 size, u64 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

const f32 kPi = 3.14159265358979f;

template <typename... A>
void toastf(EcsWorld* w, const char* pattern, const A&... a) {
  char buf[128];
  format_textf(buf, sizeof(buf), pattern, a...);
  tt_hud_toast(w, buf);
}

// A number with two decimals ("1.15", "6.00").
void two_decimals(char* out, u32 size, f32 v) {
  // Rounds to whole hundredths before splitting, so a carry reaches the integer part: 5.996
  // becomes 600 and prints 6.00. v must not be negative, or the remainders would print their own
  // signs.
  i32 c = (i32)lroundf(v * 100.0f);
  format_textf(out, size, "%.%%", c / 100, (c % 100) / 10, c % 10);
}

quat yaw_quat(f32 a) { return quat{0, sinf(a * 0.5f), 0, cosf(a * 0.5f)}; }

// A piece's event for the script host: its piece id and a value.
void piece_event(EcsWorld* w, const char* type, const TablePiece* tp, u32 value) {
  char fields[64];
  // A null piece is reported with id 0.
  format_textf(fields, sizeof(fields), "\"id\":%,\"value\":%", tp ? tp->piece_id : 0, value);
  tt_script_push_event(w, type, fields);
}

// Component ids looked up once per tt_interact_hand call and handed to the steps.
struct Ids {
  u64 piece, wt, rb, cb, counter, die, stack;
};

Ids ids_of(EcsWorld* w) {
  return Ids{tt_table_piece_id(w),        COMP(w, WorldTransform), COMP(w, RigidBody), COMP(w, ColliderBody),
             tt_counter_piece_id(w),      tt_die_piece_id(w),      tt_card_stack_id(w)};
}

// This frame's pointer, shared by the steps below.
struct Pointer {
  bool down, pressed, released;
  // table_hit tells whether table_point was renewed this frame; otherwise the grab still holds the
  // earlier point. enabled lets a press pick up a piece or change the selection.
  bool from_keyboard, over_ui, typing, shift, enabled, table_hit;
  v3 origin, dir;
  f32 px, py;
};

// The grid is centred on the origin and its edges count as inside.
bool inside_grid(const TableGrid* g, f32 x, f32 z) { return fabsf(x) <= g->half_x && fabsf(z) <= g->half_z; }

bool pressed(const InputSnapshot* in, u32 k) { return in->keys[k].pressed != 0; }
bool held_down(const InputSnapshot* in, u32 k) { return in->keys[k].down != 0; }

// Ray filter callback; user carries the world, so hovering considers pieces the seat may use.
i32 accept_piece(u64 entity, void* user) { return (i32)tt_piece_usable_by_seat((EcsWorld*)user, entity); }

bool in_selection(const TableSelection* sel, u64 e) {
  for (u32 i = 0; i < sel->count; ++i)
    if (sel->ids[i] == e) return true;
  return false;
}

// Clears leftover velocity so that the simulation does not push a piece away from a pose set by
// hand. A piece without a body is left alone.
void stop_and_wake(EcsWorld* w, const Ids& ids, u64 e) {
  RigidBody* rb = (RigidBody*)ecs_get(w, e, ids.rb);
  if (!rb) return;
  rb->velocity.linear = v3{0, 0, 0};
  rb->velocity.angular = v3{0, 0, 0};
  ecs_modified(w, e, ids.rb);
  ecs_rigidbody_set_awake(w, e, 1);
}

// ---- pointer ---------------------------------------------------------------------------------------

Pointer pointer_step(EcsWorld* w, const TtInteractFrame* f, EcsQuery* pieces) {
  TableGrab* g = tt_table_grab(w);
  const InputSnapshot* in = f->input;
  Pointer p = {};
  p.px = in->pointer_x;
  p.py = in->pointer_y;
  p.shift = held_down(in, QX_KEY_LEFT_SHIFT) || held_down(in, QX_KEY_RIGHT_SHIFT);
  // Keyboard mode replaces the mouse altogether, including while it is being left, so that a last
  // release still gets through. Its ray starts 1 m above the cursor and points straight down, and
  // over_ui stays false.
  if (g->kbd_active || g->kbd_leaving) {
    p.from_keyboard = true;
    p.down = g->kbd_down != 0;
    p.pressed = g->kbd_pressed != 0;
    p.released = g->kbd_released != 0;
    p.origin = v3{g->kbd_cursor.x, g->kbd_cursor.y + 1.0f, g->kbd_cursor.z};
    p.dir = v3{0, -1, 0};
  } else {
    p.down = held_down(in, QX_KEY_MOUSE_LEFT);
    p.pressed = pressed(in, QX_KEY_MOUSE_LEFT);
    p.released = in->keys[QX_KEY_MOUSE_LEFT].released != 0;
    p.over_ui = f->over_ui != 0;
    // Without a camera or a viewport size the ray is horizontal, so it fails the slope test below
    // and the table point is kept.
    if (f->width && f->height && f->camera) {
      p.origin = f->camera->pos;
      camera_screen_to_ray(f->camera, p.px, p.py, f->width, f->height, nullptr, &p.dir);
    } else {
      p.origin = v3{0, 0, 0};
      p.dir = v3{0, 0, 1};
    }
  }
  p.typing = f->typing != 0;

  f32 half_w, half_d;
  tt_table_half_extents(tt_table_style_find(w), &half_w, &half_d);
  // Meets the ray with the plane y = 0.008. From a height of 1.008 straight down t is 1; a
  // negative t means the plane lies behind the ray. A nearly horizontal ray is skipped to avoid
  // dividing by almost zero.
  if (fabsf(p.dir.y) >= 0.00001f) {
    f32 t = (0.008f - p.origin.y) / p.dir.y;
    if (t > 0) {
      v3 q = v3_add(p.origin, v3_scale(p.dir, t));
      // Keeps the point 4 cm inside the table edge: a half width of 0.6 allows x from -0.56 to
      // 0.56.
      q.x = fminf(fmaxf(q.x, 0.04f - half_w), half_w - 0.04f);
      q.z = fminf(fmaxf(q.z, 0.04f - half_d), half_d - 0.04f);
      g->table_point = v3{q.x, 0.008f, q.z};
      p.table_hit = true;
    }
  }

  // Hover is worked out afresh each frame and stays 0 while a piece is held.
  g->hover = 0;
  EcsPhysicsWorld* pw = ecs_physics_world(w);
  if (!p.over_ui && !g->held && pw) {
    EcsPhysicsRayFilter filter = {};
    filter.accept = accept_piece;
    filter.user = w;
    EcsPhysicsRayHit hit = {};
    if (ecs_physics_ray_cast(pw, p.origin, v3_add(p.origin, v3_scale(p.dir, 12.0f)), &filter, &hit) &&
        ecs_get(w, hit.entity, tt_table_piece_id(w)))
      g->hover = hit.entity;
  }

  TableSelection* sel = tt_table_selection(w);
  // Closes the gaps left by destroyed pieces, moving offsets along with ids so that both arrays
  // keep the same index.
  u32 kept = 0;
  for (u32 i = 0; i < sel->count; ++i)
    if (ecs_is_alive(w, sel->ids[i])) {
      sel->offsets[kept] = sel->offsets[i];
      sel->ids[kept++] = sel->ids[i];
    }
  sel->count = kept;

  TableTurns* turns = tt_table_turns(w);
  if (turns->puzzle) {
    if (!p.over_ui && !g->held && !g->hover && p.table_hit) {
      // 11.111111 is 1 / 0.09, the cell size. x = 0.10 gives c = 1 and z = -0.20 gives r = -3;
      // adding 4 to each makes column 5, row 1 and square 13. This lets a press on a square find
      // its figure when the ray itself hit none.
      i32 c = (i32)floorf(g->table_point.x * 11.111111f), r = (i32)floorf(g->table_point.z * 11.111111f);
      if (c + 4 >= 0 && c + 4 <= 7 && r + 4 >= 0 && r + 4 <= 7)
        g->hover = tt_chess_piece_at(w, pieces, (c + 4) + (r + 4) * 8, 0);
    }
    if (g->hover && p.pressed) {
      const TablePiece* tp = (const TablePiece*)ecs_get(w, g->hover, tt_table_piece_id(w));
      // Clearing the hover is what refuses the pick, since the pick-up step acts on g->hover.
      if (tp && tp->color_index != 8) {
        g->hover = 0;
        tt_hud_toast(w, "White to move. Pick a white piece.");
      }
    }
  }
  // A puzzle keeps the pointer usable even when pointer_taken is set.
  p.enabled = turns->puzzle ? true : !f->pointer_taken;

  // A press on empty space starts a marquee with shift and otherwise clears the selection. In a
  // puzzle shift makes no difference.
  if (p.pressed && !p.over_ui && p.enabled && !g->hover && !g->held) {
    if (p.shift && !turns->puzzle) {
      sel->marquee_active = 1;
      sel->marquee_start[0] = sel->marquee_end[0] = p.px;
      sel->marquee_start[1] = sel->marquee_end[1] = p.py;
    } else {
      sel->count = 0;
    }
  }
  if (sel->marquee_active) {
    sel->marquee_end[0] = p.px;
    sel->marquee_end[1] = p.py;
    // The end is taken from the button being up, not from the release event, so the marquee also
    // closes if that event was not seen. The end point was refreshed just above and counts in the
    // result.
    if (!p.down) {
      sel->marquee_active = 0;
      if (f->camera) {
        u32 n = tt_selection_update(w, f->camera, pieces, sel->marquee_start[0], sel->marquee_start[1],
                                    sel->marquee_end[0], sel->marquee_end[1], (f32)f->width, (f32)f->height);
        toastf(w, "Selected % pieces", n);
      }
    }
  }

  TableRuler* ruler = tt_table_ruler(w);
  const TableGrid* grid = tt_table_grid(w);
  if (!p.typing && pressed(in, QX_KEY_TAB)) {
    ruler->active = 1;
    const WorldTransform* t = g->hover ? (const WorldTransform*)ecs_get(w, g->hover, COMP(w, WorldTransform)) : nullptr;
    // Measures from the middle of the hovered piece, or else from the table point. The height is
    // replaced by that of the surface, so both ends of the ruler lie on the table whatever the
    // size of the piece.
    v3 from = t ? t->position : g->table_point;
    from.y = inside_grid(grid, from.x, from.z) ? 0.008f : 0.0f;
    ruler->from = from;
  }
  if (ruler->active) {
    f32 x = g->table_point.x, z = g->table_point.z;
    ruler->to = v3{x, inside_grid(grid, x, z) ? 0.008f : 0.0f, z};
    if (!held_down(in, QX_KEY_TAB)) ruler->active = 0;
  }
  return p;
}

// ---- click and pick-up -------------------------------------------------------------------------------

// Yaw of a rotation about the vertical axis.
f32 yaw_of(quat q) { return atan2f(2.0f * (q.w * q.y + q.x * q.z), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z); }

void change_counter(EcsWorld* w, const Ids& ids, u64 e, i32 delta) {
  CounterPiece* c = (CounterPiece*)ecs_get(w, e, ids.counter);
  const TablePiece* tp = (const TablePiece*)ecs_get(w, e, ids.piece);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, ids.wt);
  if (!c || !tp) return;
  // The limits are the range that tt_counter_glyphs can show in four glyphs: 9998 plus 5 stops at
  // 9999.
  i32 v = c->value + delta;
  c->value = v < -999 ? -999 : (v > 9999 ? 9999 : v);
  ecs_modified(w, e, ids.counter);
  if (t) tt_audio_play_cue_at(w, TT_SFX_CHIP_CLACK, t->position, 0.45f, delta > 0 ? 1.18f : 0.9f);
  toastf(w, "%: %", tp->label.value, c->value);
}

void pick_up(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, const Ids& ids, const Pointer& p) {
  TableGrab* g = tt_table_grab(w);
  u64 e = g->hover;
  TablePiece* tp = (TablePiece*)ecs_get(w, e, ids.piece);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, ids.wt);
  if (!tp) return;
  // Finds where the ray meets the counter's top and turns that point into the counter's own axes,
  // so left and right follow the rotation. This comes before the lock test, so a locked counter
  // still counts; shift skips it and goes on to the pick-up.
  if (tp->kind == PIECE_KIND_COUNTER && !p.shift && t && fabsf(p.dir.y) >= 0.00001f) {
    f32 plane = t->position.y + tp->half_height;
    f32 d = (plane - p.origin.y) / p.dir.y;
    if (d > 0) {
      v3 hit = v3_add(p.origin, v3_scale(p.dir, d));
      quat inv = {-t->rotation.x, -t->rotation.y, -t->rotation.z, t->rotation.w};
      v3 local = quat_rotate(inv, v3_sub(hit, t->position));
      // Dividing by the scale makes the middle strip grow with the piece. At scale 2 a hit 0.02
      // from the centre becomes 0.01 and picks the counter up, while 0.04 becomes 0.02 and adds 1.
      f32 x = local.x / (tp->user_scale > 0 ? tp->user_scale : 1.0f);
      if (fabsf(x) > 0.014f) {
        change_counter(w, ids, e, x > 0 ? 1 : -1);
        return;
      }
    }
  }
  const TableGrid* grid = tt_table_grid(w);
  // Locked terrain can still be lifted while terrain snapping is on, and a locked bag can still be
  // drawn from without shift. Otherwise a lock refuses the pick-up.
  bool can = tp->is_terrain ? (grid->terrain_snap || !tp->locked)
                            : ((tp->kind == PIECE_KIND_BAG && !p.shift) || !tp->locked);
  if (!can) {
    tt_hud_toast(w, "Piece is locked (press L to unlock)");
    return;
  }
  u64 carried = e;
  // Without shift a deck hands out a card and a bag an item, and that becomes the carried piece;
  // with shift the container itself is carried. A result of 0 ends the pick-up.
  if (tp->kind == PIECE_KIND_DECK && !p.shift && t) {
    v3 at = v3_add(t->position, v3{0, 0.04f, 0});
    carried = tt_deck_draw_card(w, meshes, e, at, tp->face_up != 0);
    if (carried) tt_audio_play_cue_at(w, TT_SFX_CARD_FLICK, at, 0.72f, 1.0f);
  } else if (tp->kind == PIECE_KIND_BAG && !p.shift) {
    carried = tt_bag_take(w, meshes, e, -1);
  }
  if (!carried || !ecs_is_alive(w, carried)) return;
  TablePiece* cp = (TablePiece*)ecs_get(w, carried, ids.piece);
  // A piece leaving a hand also has its flight ended, so that it does not pull against the carry.
  // It then gets a body with an inverse mass of 66.6667, which is 0.015 in mass.
  if (cp && cp->hand) {
    cp->hand = 0;
    cp->flying = 0;
    ecs_modified(w, carried, ids.piece);
    // A piece without its collider or transform gets no body (and is not refused noisily).
    if (ecs_get(w, carried, ids.cb) && ecs_get(w, carried, ids.wt)) {
      RigidBody body = {};
      body.inverse_mass = 66.6667f;
      body.friction = 0.65f;
      body.restitution = 0.04f;
      body.max_linear_speed = 6.0f;
      ecs_rigidbody_body_add(w, carried, &body);
    }
    tt_table_zones(w)->dirty = 1;
  }
  TableSelection* sel = tt_table_selection(w);
  // Picking up a piece outside the selection clears it, so a group moves along only when one of
  // its own members is grabbed.
  if (!in_selection(sel, carried)) sel->count = 0;
  const WorldTransform* ct = (const WorldTransform*)ecs_get(w, carried, ids.wt);
  for (u32 i = 0; i < sel->count; ++i) {
    const WorldTransform* st = (const WorldTransform*)ecs_get(w, sel->ids[i], ids.wt);
    // Offsets are taken once, at the moment of lifting, and stay fixed during the carry.
    sel->offsets[i] = st && ct ? v3_sub(st->position, ct->position) : v3{0, 0, 0};
  }
  g->held = carried;
  piece_event(w, "objectPickup", cp, 0);
  g->rider_count = 0;
  v3 pos = ct ? ct->position : v3{0, 0, 0};
  // Starting the smoothing at the piece's own position with zero velocity keeps the jump from an
  // earlier carry out of the throw speed.
  g->carry_pos = pos;
  g->grab_origin = pos;
  g->throw_vel = v3{0, 0, 0};
  g->face_down = cp && !cp->face_up ? 1u : 0u;
  // The stored yaw leaves out the terrain offset because carry_step adds it back: a piece at 90
  // degrees with an offset of 30 stores 60 and is shown at 60 + 30. lifted_yaw keeps the starting
  // value for turning the riders.
  f32 yaw = (ct ? yaw_of(ct->rotation) : 0.0f) - (cp ? cp->terrain_yaw_offset : 0.0f);
  g->yaw = yaw;
  g->lifted_yaw = yaw;
  if (cp && cp->is_terrain) {
    // Q, E and F skip locked pieces, so the lock must go for them to work on lifted terrain.
    tt_piece_set_locked(w, carried, false);
    tt_grab_gather_riders(w, pieces, carried, g);
    if (g->rider_count) toastf(w, "Lifted stack (+% stacked)", g->rider_count);
  }
}

// ---- keyboard actions -----------------------------------------------------------------------------------

u32 digit_pressed(const InputSnapshot* in) {
  // The lowest digit wins when several are pressed in one frame; 0 means none.
  for (u32 d = 1; d <= 9; ++d)
    if (pressed(in, QX_KEY_0 + d)) return d;
  return 0;
}

void zone_keys(EcsWorld* w, EcsQuery* pieces, const InputSnapshot* in, const Pointer& p) {
  TableGrab* g = tt_table_grab(w);
  TableZones* zones = tt_table_zones(w);
  TableIntent* intent = tt_table_intent(w);
  f32 x = g->table_point.x, z = g->table_point.z;
  // Tested before over_ui, so R also works with the pointer over the interface. Outside a
  // randomizer zone it asks for all dice to be rolled.
  if (pressed(in, QX_KEY_A + 17)) {  // R
    i32 zone = tt_zone_find_at(zones, x, z, TT_ZONE_RANDOMIZER);
    if (zone >= 0) tt_zone_randomize(w, pieces, zone);
    else intent->roll_all_dice = 1;
    return;
  }
  bool shrink = pressed(in, QX_KEY_BRACKET_LEFT), grow = pressed(in, QX_KEY_BRACKET_RIGHT),
       del = pressed(in, QX_KEY_DELETE);
  if (p.over_ui || !(shrink || grow || del)) return;
  u32 viewer = tt_table_turns(w)->view_seat;
  i32 found = -1;
  // Zone kinds are tried in the order of their values and the first match wins. A hidden zone
  // counts only for the seat being viewed, so another seat's zone cannot be changed here.
  for (i32 kind = TT_ZONE_HIDDEN; kind <= TT_ZONE_RANDOMIZER && found < 0; ++kind) {
    i32 zone = tt_zone_find_at(zones, x, z, kind);
    if (zone >= 0 && (kind != TT_ZONE_HIDDEN || (u32)zones->zones[zone].seat == viewer)) found = zone;
  }
  if (found < 0) return;
  if (del) {
    intent->zone_remove = found;
  } else {
    // The change is only recorded in the intent. Each press asks for 4 cm along x, or along z with
    // shift, negative for shrinking.
    intent->zone_edit = found;
    f32 growth = grow ? 0.04f : -0.04f;
    intent->zone_grow_x = p.shift ? 0.0f : growth;
    intent->zone_grow_z = p.shift ? growth : 0.0f;
  }
}

void piece_keys(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, const Ids& ids, const InputSnapshot* in,
                const Pointer& p, u64 target) {
  TableGrab* g = tt_table_grab(w);
  TableSelection* sel = tt_table_selection(w);
  TablePiece* tp = (TablePiece*)ecs_get(w, target, ids.piece);
  WorldTransform* t = (WorldTransform*)ecs_get(w, target, ids.wt);
  if (!tp) return;
  // A carried piece has its transform overwritten by carry_step, so turning and flipping it must
  // go through the grab's yaw and face_down. A resting piece is changed directly and woken.
  bool carried = g->held == target;
  f32 step = (f32)g->rotate_step_deg;
  bool q = pressed(in, QX_KEY_A + 16), e = pressed(in, QX_KEY_A + 4);
  if ((q || e) && !tp->locked) {
    f32 sign = q ? 1.0f : -1.0f;
    if (carried) {
      g->yaw += sign * step * kPi / 180.0f;
    } else if (t) {
      // The turn is multiplied from the left, so it goes about the table's vertical axis even when
      // the piece is flipped or tilted.
      t->rotation = quat_normalize(quat_mul(yaw_quat(sign * step * kPi / 180.0f), t->rotation));
      ecs_modified(w, target, ids.wt);
      ecs_rigidbody_set_awake(w, target, 1);
    }
  }
  if (pressed(in, QX_KEY_A + 5) && !tp->locked) {  // F
    tp->face_up = tp->face_up ? 0u : 1u;
    ecs_modified(w, target, ids.piece);
    if ((tp->kind == PIECE_KIND_CARD || tp->kind == PIECE_KIND_DECK) && t)
      tt_audio_play_cue_at(w, TT_SFX_CARD_FLIP, t->position, 0.72f, 1.0f);
    CardStack* stack = (CardStack*)ecs_get(w, target, ids.stack);
    if (stack) {
      u32 n = stack->card_count < TT_DECK_MAX_CARDS ? stack->card_count : TT_DECK_MAX_CARDS;
      // Turning a stack over also reverses its order, so the former bottom card becomes the top
      // one. With 5 cards 0 and 4 swap, 1 and 3 swap, and card 2 stays.
      for (u32 i = 0; i < n / 2; ++i) {
        u8 c = stack->cards[i];
        stack->cards[i] = stack->cards[n - 1 - i];
        stack->cards[n - 1 - i] = c;
      }
      ecs_modified(w, target, ids.stack);
    }
    if (carried) {
      g->face_down = tp->face_up ? 0u : 1u;
    } else if (t) {
      // Raised 3 cm to give the half turn about the piece's own z axis some room; once awake, the
      // piece can fall back.
      t->position.y += 0.03f;
      t->rotation = quat_normalize(quat_mul(t->rotation, quat{0, 0, 1, 0}));
      ecs_modified(w, target, ids.wt);
      ecs_rigidbody_set_awake(w, target, 1);
    }
  }
  bool in_group = sel->count >= 2 && in_selection(sel, target);
  bool key_l = pressed(in, QX_KEY_A + 11), key_r = pressed(in, QX_KEY_A + 17), key_del = pressed(in, QX_KEY_DELETE);
  if (in_group && (key_l || key_r || key_del)) {
    bool was_locked = tp->locked != 0;
    u32 n = sel->count;
    const char* word = "Removed";
    if (key_l) {
      // Each member takes the opposite of the target's state, not of its own, so a mixed group
      // ends up uniform.
      for (u32 i = 0; i < n; ++i) tt_piece_set_locked(w, sel->ids[i], !was_locked);
      word = was_locked ? "Unlocked" : "Locked";
    } else if (key_r) {
      for (u32 i = 0; i < n; ++i)
        if (ecs_get(w, sel->ids[i], ids.die)) tt_die_roll(w, sel->ids[i]);
      word = "Rolled dice in";
    } else {
      // The ids are copied and the selection emptied before the first piece is destroyed, so the
      // selection does not name dead pieces.
      u64 list[TT_SELECTION_MAX];
      memcpy(list, sel->ids, sizeof(u64) * n);
      sel->count = 0;
      for (u32 i = 0; i < n; ++i) ecs_entity_destroy(w, list[i]);
    }
    // Ends the carry without a drop. The return matters because tp may belong to a piece that was
    // just removed.
    g->held = 0;
    g->hover = 0;
    toastf(w, "% % selected pieces", word, n);
    return;
  }
  if (!in_group && key_l) {
    bool lock = tp->locked == 0;
    tt_piece_set_locked(w, target, lock);
    // Locking a carried piece leaves it where it is, without the throw or stacking of a drop.
    if (lock && carried) g->held = 0;
    stop_and_wake(w, ids, target);
    tt_hud_toast(w, lock ? "Locked piece" : "Unlocked piece");
  }
  if (!in_group && key_r) {
    // A carried die is let go first, or carry_step would overwrite the roll. A deck is shuffled
    // only while resting; other pieces, and a carried deck, pass R on to a randomizer zone under
    // the pointer.
    if (tp->kind == PIECE_KIND_DIE) {
      if (carried) g->held = 0;
      tt_die_roll(w, target);
    } else if (tp->kind == PIECE_KIND_DECK && !carried) {
      tt_deck_shuffle(w, target);
    } else {
      i32 zone = tt_zone_find_at(tt_table_zones(w), g->table_point.x, g->table_point.z, TT_ZONE_RANDOMIZER);
      if (zone >= 0) tt_zone_randomize(w, pieces, zone);
    }
  }
  bool up = pressed(in, QX_KEY_EQUALS), down = pressed(in, QX_KEY_MINUS);
  // On a counter plus and minus change the value, by 5 with shift, while the brackets still change
  // its size.
  if (tp->kind == PIECE_KIND_COUNTER && (up || down)) {
    i32 amount = p.shift ? 5 : 1;
    change_counter(w, ids, target, up ? amount : -amount);
  } else if (up || down || pressed(in, QX_KEY_BRACKET_RIGHT) || pressed(in, QX_KEY_BRACKET_LEFT)) {
    bool bigger = up || pressed(in, QX_KEY_BRACKET_RIGHT);
    // 0.86956525 is 1 / 1.15, so one step up and one down return to the same scale. The limits cut
    // a step short: 5.5 times 1.15 is 6.325 and becomes 6.
    f32 s = (tp->user_scale > 0 ? tp->user_scale : 1.0f) * (bigger ? 1.15f : 0.86956525f);
    s = fminf(fmaxf(s, 0.2f), 6.0f);
    tt_piece_set_scale(w, target, s);
    char num[32];
    two_decimals(num, sizeof(num), s);
    toastf(w, "Scale %: %x", tp->label.value, num);
  }
  if (pressed(in, QX_KEY_A + 2) || (held_down(in, QX_KEY_LEFT_CONTROL) && pressed(in, QX_KEY_A + 3)))
    tt_piece_duplicate(w, meshes, target);
  if (!in_group && (key_del || pressed(in, QX_KEY_BACKSPACE))) {
    // Both references are cleared before the entity goes, because the state keys and the carry
    // read them later in the same frame.
    if (g->held == target) g->held = 0;
    if (g->hover == target) g->hover = 0;
    ecs_entity_destroy(w, target);
    tt_hud_toast(w, "Removed piece");
  }
}

void state_keys(EcsWorld* w, TtMeshes* meshes, const Ids& ids, const InputSnapshot* in, u64 target) {
  // Digits pressed together with shift, control or alt do not change states.
  if (held_down(in, QX_KEY_LEFT_SHIFT) || held_down(in, QX_KEY_RIGHT_SHIFT) || held_down(in, QX_KEY_LEFT_CONTROL) ||
      held_down(in, QX_KEY_RIGHT_CONTROL) || held_down(in, QX_KEY_LEFT_ALT) || held_down(in, QX_KEY_RIGHT_ALT))
    return;
  TableSelection* sel = tt_table_selection(w);
  u64 e = target;
  const TablePiece* tp = e && ecs_is_alive(w, e) ? (const TablePiece*)ecs_get(w, e, ids.piece) : nullptr;
  // Falls back to the first selected piece when the target has no states to choose from. A chip
  // counts as having them, since it receives its states below.
  if (!(tp && (tp->state_count > 1 || tp->kind == PIECE_KIND_CHIP)) && sel->count && ecs_is_alive(w, sel->ids[0]))
    e = sel->ids[0];
  if (!e || !ecs_is_alive(w, e)) return;
  TablePiece* sp = (TablePiece*)ecs_get(w, e, ids.piece);
  if (!sp) return;
  u32 digit = digit_pressed(in);
  if (!digit) return;
  // A chip without states gets five on the first digit press, starting at the one its mesh shows:
  // mesh 7 gives state 2.
  if (sp->kind == PIECE_KIND_CHIP && sp->state_count < 2) {
    sp->state_count = 5;
    sp->state_index = sp->mesh_index % 5;
    ecs_modified(w, e, ids.piece);
  }
  if (sp->state_count <= 1) return;
  // Digit 1 means state 0, so on a chip with five states 6 to 9 do nothing.
  u32 g = digit - 1;
  if (g >= sp->state_count) return;
  // If the state stays the same, the rest of the selection, the sound and the history are left
  // alone too.
  if (!tt_piece_set_state(w, meshes, e, g)) return;
  for (u32 i = 0; i < sel->count; ++i)
    if (sel->ids[i] != e) tt_piece_set_state(w, meshes, sel->ids[i], g);
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, ids.wt);
  if (tt_audio_rig_of(w) && t) tt_audio_play_cue_at(w, TT_SFX_CHIP_CLACK, t->position, 0.45f, 1.0f + 0.05f * (f32)g);
  tt_table_history(w)->dirty = 1;
  sp = (TablePiece*)ecs_get(w, e, ids.piece);
  toastf(w, "State %/%", g + 1, sp ? sp->state_count : 0);
}

// ---- carry and drop ----------------------------------------------------------------------------------------

struct CarryTarget {
  v3 point;         // x, z of the target
  // stack is the height of the terrain underneath and resting the surface height above it; the two
  // are added for the piece. preview is the marker's final height and already contains stack.
  f32 resting, preview, stack;
  f32 yaw;          // radians
  bool board_snap;
  bool terrain;
  TtTerrainTarget terrain_target;
  quat rotation;    // the carried target rotation
};

CarryTarget carry_step(EcsWorld* w, EcsQuery* pieces, const Ids& ids, f32 dt) {
  TableGrab* g = tt_table_grab(w);
  const TableGrid* grid = tt_table_grid(w);
  TableSelection* sel = tt_table_selection(w);
  u64 e = g->held;
  const TablePiece* tp = (const TablePiece*)ecs_get(w, e, ids.piece);
  WorldTransform* t = (WorldTransform*)ecs_get(w, e, ids.wt);
  CarryTarget c = {};
  g->preview_valid = 0;
  f32 lift = g->lift;
  // Terrain takes position, height and yaw together from its own target and limits the lift to 4.5
  // cm. Other pieces try a board point first and the grid only when none applies.
  if (tt_terrain_places_piece(grid, tp)) {
    c.terrain = true;
    c.terrain_target = tt_terrain_target(w, pieces, e, g->table_point, g->yaw);
    c.point = v3{c.terrain_target.x, 0, c.terrain_target.z};
    c.resting = c.terrain_target.resting;
    c.preview = c.terrain_target.stack + c.terrain_target.preview;
    c.stack = c.terrain_target.stack;
    c.yaw = c.terrain_target.yaw_deg * 0.017453292f;
    g->snap_yaw_deg = c.terrain_target.yaw_deg;
    if (lift > 0.045f) lift = 0.045f;
  } else {
    c.point = g->table_point;
    c.board_snap = tt_board_snap_point(w, grid, e, &c.point);
    if (!c.board_snap && tt_grid_snaps_piece(grid, tp)) c.point = tt_grid_snap(grid, g->table_point);
    bool in = inside_grid(grid, c.point.x, c.point.z);
    c.resting = in ? 0.008f : 0.0f;
    c.preview = in ? 0.01f : 0.002f;
    c.stack = 0;
    c.yaw = g->yaw;
  }
  g->stack_height = c.stack;
  g->preview_pos = v3{c.point.x, c.preview, c.point.z};
  g->preview_valid = 1;
  f32 half = tp && !tp->origin_at_base ? tp->half_height : 0.0f;
  // Adds the layers from the bottom up: on the grid with half height 0.004 and a lift of 0.05, y
  // is 0.008 + 0.004 + 0.05 = 0.062. A piece whose origin is at its base adds no half height.
  v3 target = {c.point.x, c.stack + c.resting + half + lift, c.point.z};
  quat rot = yaw_quat(c.yaw + (tp ? tp->terrain_yaw_offset : 0.0f));
  if (g->face_down) rot = quat_mul(rot, quat{0, 0, 1, 0});
  c.rotation = rot;
  // The target is returned even when the piece has no transform, because drop needs it.
  if (!t) return c;
  // The share of the remaining way covered this frame, which keeps the speed independent of the
  // frame rate: about 0.31 at 1/60 s. tt_carry_ease uses the same rate, so the group keeps pace
  // with the held piece.
  f32 k = 1.0f - expf(-22.0f * dt);
  v3 pos = tt_carry_ease(t->position, target, &g->carry_pos, &g->throw_vel, dt);
  // At 1/60 s this covers 0.3 of the remaining turn; frames longer than 1/18 s go straight to the
  // target.
  t->rotation = tt_carry_slerp(t->rotation, rot, fminf(fmaxf(18.0f * dt, 0.0f), 1.0f));
  t->position = pos;
  ecs_modified(w, e, ids.wt);
  // Rider offsets date from the lift, so they are turned only by the yaw gained since then. Both
  // yaws leave out the terrain offset.
  quat turn = yaw_quat(c.yaw - g->lifted_yaw);
  for (u32 i = 0; i < g->rider_count; ++i) {
    u64 r = g->riders[i];
    WorldTransform* rt = ecs_is_alive(w, r) ? (WorldTransform*)ecs_get(w, r, ids.wt) : nullptr;
    if (!rt) continue;
    rt->position = v3_add(pos, quat_rotate(turn, g->rider_offsets[i]));
    ecs_modified(w, r, ids.wt);
    stop_and_wake(w, ids, r);
  }
  for (u32 i = 0; i < sel->count; ++i) {
    u64 s = sel->ids[i];
    if (s == e || !ecs_is_alive(w, s)) continue;
    bool rider = false;
    for (u32 j = 0; j < g->rider_count; ++j) rider |= g->riders[j] == s;
    const TablePiece* sp = (const TablePiece*)ecs_get(w, s, ids.piece);
    WorldTransform* st = (WorldTransform*)ecs_get(w, s, ids.wt);
    // Riders were already placed above and would be moved twice; locked members stay behind.
    if (rider || !sp || sp->locked || !st) continue;
    f32 tx = pos.x + sel->offsets[i].x, tz = pos.z + sel->offsets[i].z;
    // Height comes from each member's own size and the surface below it. The y of its offset is
    // not used.
    f32 ty = (sp->origin_at_base ? 0.0f : sp->half_height) + (inside_grid(grid, tx, tz) ? 0.008f : 0.0f) + g->lift;
    v3 sp0 = st->position;
    st->position = v3{sp0.x + (tx - sp0.x) * k, sp0.y + (ty - sp0.y) * k, sp0.z + (tz - sp0.z) * k};
    ecs_modified(w, s, ids.wt);
    stop_and_wake(w, ids, s);
  }
  // The held piece has no speed of its own during the carry; drop sets it from the tracked throw
  // velocity.
  stop_and_wake(w, ids, e);
  return c;
}

void drop(EcsWorld* w, TtMeshes* meshes, EcsQuery* pieces, const Ids& ids, const Pointer& p, const CarryTarget& c) {
  TableGrab* g = tt_table_grab(w);
  TableTurns* turns = tt_table_turns(w);
  u64 e = g->held;
  const TablePiece* tp = (const TablePiece*)ecs_get(w, e, ids.piece);
  piece_event(w, "objectDrop", tp, 0);
  g->held = 0;
  if (!tp) return;
  // Copied because tp is fetched again further down, after calls that may change the piece.
  u32 kind = tp->kind;
  if (turns->puzzle) {
    // The practice judges the move by the square under the pointer, as the pick chose the figure
    // (the carried figure follows the table's grid, whose points are the squares' corners): onto
    // its square (a mate) or back where it was picked up.
    tt_chess_practice_check(w, pieces, e, g->grab_origin, g->table_point);
    return;
  }
  quat identity = {0, 0, 0, 1};
  // A board point sets the piece upright without its carried yaw, and without a throw.
  if (c.board_snap) {
    tt_piece_place(w, e, c.point, tp->half_height, identity);
    tt_audio_play_cue_at(w, TT_SFX_PAWN_WOOD, c.point, 0.7f, 1.0f);
    return;
  }
  // Puts the figure exactly on the target. The throw path below would release it from wherever the
  // smoothing has brought it.
  if (p.from_keyboard && kind == PIECE_KIND_MINI && (turns->classic == 1 || turns->classic == 2)) {
    tt_piece_place(w, e, c.point, tp->half_height, c.rotation);
    tt_audio_play_cue_at(w, TT_SFX_PAWN_WOOD, c.point, 0.7f, 1.0f);
    return;
  }
  if (c.terrain) {
    tt_terrain_drop(w, e, &c.terrain_target, c.rotation);
    return;
  }
  g->rider_count = 0;
  // Only a single piece can go into a hand, deck or bag, tried in that order. The first that takes
  // it ends the drop, so nothing below touches a piece that may have been absorbed.
  if (tt_table_selection(w)->count <= 1) {
    if (tt_hand_add(w, e)) return;
    if (tt_deck_stack_onto(w, meshes, pieces, e)) return;
    if (tt_bag_put(w, e, pieces)) return;
  }
  tp = (const TablePiece*)ecs_get(w, e, ids.piece);
  WorldTransform* t = (WorldTransform*)ecs_get(w, e, ids.wt);
  if (!tp || !t) return;
  v3 at = t->position;
  if (kind == PIECE_KIND_CHIP) tt_audio_play_cue_at(w, TT_SFX_CHIP_CLACK, at, 0.72f, 1.0f);
  else if (kind == PIECE_KIND_CARD || kind == PIECE_KIND_DECK) tt_audio_play_cue_at(w, TT_SFX_CARD_FLIP, at, 0.6f, 1.0f);
  else if (kind != PIECE_KIND_DIE) tt_audio_play_cue_at(w, TT_SFX_PAWN_WOOD, at, 0.7f, 1.0f);
  RigidBody* rb = (RigidBody*)ecs_get(w, e, ids.rb);
  if (rb) {
    v3 v = tt_throw_velocity(g->throw_vel, kind);
    rb->velocity.linear = v;
    // Speed is measured before the limits of tt_throw_velocity, so the roll depends on how fast
    // the hand moved.
    f32 s = sqrtf(v3_dot(g->throw_vel, g->throw_vel));
    if (kind == PIECE_KIND_DIE && s > 0.6f) {
      // The spin axis lies across the direction of travel, so the die tumbles forwards: a velocity
      // of 2 along x gives (0, 6, -16).
      rb->velocity.angular = v3{8.0f * v.z, 6.0f, -8.0f * v.x};
      DiePiece* die = (DiePiece*)ecs_get(w, e, ids.die);
      // Marks the die as rolling with fresh timers. A die let go at 0.6 or slower is set down
      // without starting a roll.
      if (die) {
        die->rolling = 1;
        die->settle_timer = 0;
        die->roll_timer = 0;
        die->settled_event = 0;
        ecs_modified(w, e, ids.die);
      }
    }
    ecs_modified(w, e, ids.rb);
    ecs_rigidbody_set_awake(w, e, 1);
  }
  if (!tp->hand && !tp->is_terrain) {
    const TableZones* zones = tt_table_zones(w);
    for (u32 i = 0; i < zones->zone_count; ++i) {
      const TableZone* z = &zones->zones[i];
      if (z->kind != TT_ZONE_LAYOUT) continue;
      f32 dx = at.x - z->center[0], dz = at.z - z->center[1], ca = cosf(z->yaw), sa = sinf(z->yaw);
      // Turns the release point into the zone's own axes and compares it with the half sizes,
      // edges included. Only the first layout zone containing it is arranged.
      if (fabsf(dx * ca - dz * sa) <= z->half[0] && fabsf(dz * ca + dx * sa) <= z->half[1]) {
        tt_zone_arrange(w, pieces, i, false);
        break;
      }
    }
  }
}

}  // namespace

// Moves p a share of the way to the target and derives a smoothed velocity from the step. From 0
// to a target 1 m away in 1/60 s it moves about 0.307, a raw speed of 18.4, of which a throw
// velocity starting at 0 takes up about 4.77.
v3 tt_carry_ease(v3 p, v3 target, v3* carry_pos, v3* throw_vel, f32 dt) {
  f32 k = 1.0f - expf(-22.0f * dt);
  p = v3{p.x + (target.x - p.x) * k, p.y + (target.y - p.y) * k, p.z + (target.z - p.z) * k};
  // A very short or zero dt would make the division explode, so position and velocity tracking
  // wait for a later frame.
  if (dt > 0.0001f) {
    f32 k2 = 1.0f - expf(-18.0f * dt);
    f32 inv = 1.0f / dt;
    v3 v = {(p.x - carry_pos->x) * inv, (p.y - carry_pos->y) * inv, (p.z - carry_pos->z) * inv};
    *throw_vel = v3{throw_vel->x + (v.x - throw_vel->x) * k2, throw_vel->y + (v.y - throw_vel->y) * k2,
                    throw_vel->z + (v.z - throw_vel->z) * k2};
    *carry_pos = p;
  }
  return p;
}

quat tt_carry_slerp(quat a, quat b, f32 t) {
  f32 d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // q and -q are the same rotation; flipping the sign takes the shorter way round.
  if (d < 0) {
    b = quat{-b.x, -b.y, -b.z, -b.w};
    d = -d;
  }
  // Rounding can push the product past 1, where acosf has no result. At 1 the two rotations agree,
  // so a will do.
  if (d >= 1.0f) return a;
  f32 theta = acosf(d), s = sinf(theta);
  f32 wa, wb;
  // For nearly equal rotations the sine is too small to divide by, and plain linear weights are
  // close enough.
  if (s < 0.001f) {
    wa = 1.0f - t;
    wb = t;
  } else {
    wa = sinf((1.0f - t) * theta) / s;
    wb = sinf(t * theta) / s;
  }
  return quat{a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

v3 tt_throw_velocity(v3 v, u32 kind) {
  f32 s = sqrtf(v3_dot(v, v));
  if (s > 3.5f) v = v3_scale(v, 3.5f / s);
  if (kind == PIECE_KIND_MINI || kind == PIECE_KIND_TOKEN || kind == PIECE_KIND_CHIP || kind == PIECE_KIND_COUNTER)
    v = v3_scale(v, 0.25f);
  return v3{v.x, fminf(v.y, 0.5f), v.z};
}

void tt_interact_hand(EcsWorld* w, TtMeshes* meshes, const TtInteractFrame* f, EcsQuery* pieces, f32 dt) {
  Ids ids = ids_of(w);
  TableGrab* g = tt_table_grab(w);
  Pointer p = pointer_step(w, f, pieces);
  const InputSnapshot* in = f->input;
  if (!p.over_ui && p.enabled && p.pressed && g->hover && !g->held) pick_up(w, meshes, pieces, ids, p);
  if (!p.typing) {
    // The held piece takes precedence over the hovered one. During a puzzle keys go to the zones
    // even with a piece under the pointer.
    u64 target = g->held ? g->held : g->hover;
    TableTurns* turns = tt_table_turns(w);
    if (target && ecs_is_alive(w, target) && !turns->puzzle) piece_keys(w, meshes, pieces, ids, in, p, target);
    else zone_keys(w, pieces, in, p);
    // Held and hover are read again because piece_keys may have released or destroyed the target.
    state_keys(w, meshes, ids, in, g->held ? g->held : g->hover);
  }
  // The keys may have removed the held piece, so it is tested before the carry.
  if (g->held && ecs_is_alive(w, g->held)) {
    CarryTarget c = carry_step(w, pieces, ids, dt);
    // Tests the button's state, so a press and release within one frame still gives a pick-up, one
    // carry step and a drop.
    if (!p.down) drop(w, meshes, pieces, ids, p, c);
  } else {
    g->held = 0;
    g->preview_valid = 0;
  }
  if (p.from_keyboard) {
    // A keyboard press that ended without a held piece, such as a click on a counter or a finished
    // drop, must not stay down into the next frame.
    if (!g->held) g->kbd_down = 0;
    if (g->kbd_released) tt_table_history(w)->dirty = 1;
  }
}
