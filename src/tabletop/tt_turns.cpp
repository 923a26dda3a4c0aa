// Turns: the order of active seats, passing the turn, the doubling cube, the turn clock's text and
// the point snap of the 19 x 19 board.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"

#include <math.h>
#include <string.h>

namespace {

// The functions here work on the world's TableTurns record, in which cube_offered, cube_owner and
// cube_winner hold seat + 1 so that 0 can mean nobody. tt_turns_active_mask decides which seats
// play and tt_turns_next_seat walks that mask; passing the turn and answering a double both rely
// on it. An offered double must be taken or dropped by the next seat, and tt_turns_advance does
// nothing while it is open or once the cube has decided a winner.
const char* const kSeats[4] = {"South", "West", "North", "East"};

void history_dirty(EcsWorld* world) {
  TableHistory* h = tt_table_history(world);
  // Only a request: tt_history_update takes the snapshot once the table has come to rest.
  h->dirty = 1;
}

}  // namespace

const char* tt_seat_name(u32 seat) { return kSeats[seat & 3]; }

const char* tt_seat_label(EcsWorld* world, u32 seat) {
  if (seat > 3) return "Spectator";
  const u32 index = world ? ecs_resource_find(world, "TtPlayerNames") : 0;
  return tt_seat_label_of(index ? (const TtPlayerNames*)ecs_resource_get(world, index) : nullptr, seat);
}

const char* tt_seat_label_of(const TtPlayerNames* names, u32 seat) {
  if (seat > 3) return "Spectator";
  const TtPlayerName* name = names ? &names->seat_names[seat] : nullptr;
  // A length that fills the whole text buffer or more is treated like a missing name.
  if (!name || name->length == 0 || name->length >= sizeof(name->text)) return kSeats[seat];
  // A few labels may be in use at once (one message can name two seats).
  static char labels[4][96];
  static u32 next;
  char* out = labels[next++ & 3];
  format_textf(out, sizeof(labels[0]), "% \xC2\xB7 %", kSeats[seat], String{name->text, name->length});
  return out;
}

u32 tt_turns_active_mask(const TableTurns* t) {
  if (t->classic == 0) return 15;
  // These games have two players: a mask with exactly two seats is used as it is, such as 10 for
  // West and East. Any other falls back to 5, South and North.
  return __builtin_popcount(t->seat_mask & 15) == 2 ? (t->seat_mask & 15) : 5;
}

u32 tt_turns_next_seat(const TableTurns* t) {
  u32 mask = tt_turns_active_mask(t), s = t->turn_seat & 3;
  for (u32 i = 0; i < 4; ++i) {
    // The search starts after the current seat: with mask 5 and seat 2, seat 3 is skipped and 0
    // returned.
    s = (s + 1) & 3;
    if (mask & (1u << s)) return s;
  }
  return s;
}

void tt_turns_advance(EcsWorld* world) {
  TableTurns* t = tt_table_turns_find(world);
  if (!t || t->cube_offered || t->cube_winner) return;
  t->rolled = 0;
  u32 next = tt_turns_next_seat(t);
  // A next seat that is not higher means the order has wrapped: between seats 0 and 2, passing
  // from 2 to 0 starts a round. This must be tested before turn_seat is overwritten.
  if (next <= t->turn_seat) t->round += 1;
  t->turn_seat = next;
  tt_script_push_event(world, "turnChange", nullptr);
  tt_audio_play_clip_2d(world, TT_CLIP_TURN, 0.55f);
  char text[64];
  format_textf(text, sizeof(text), "Round % - %'s turn", t->round, tt_seat_label(world, next));
  tt_hud_toast(world, text);
}

bool tt_turns_can_offer_double(const TableTurns* t) {
  if (t->classic != 3 || t->cube_winner || t->cube_offered || t->rolled || t->cube_power >= 6) return false;
  // A cube without an owner may be doubled by whoever has the turn, an owned one only by its
  // owner.
  if (t->cube_owner != 0 && t->cube_owner != t->turn_seat + 1) return false;
  // In the first round only the seat after which the order wraps may double. With seats 0 and 2
  // that is seat 2, so the opening player has to wait.
  if (t->round <= 1 && !(tt_turns_next_seat(t) < t->turn_seat)) return false;
  return true;
}

void tt_doubling_cube_action(EcsWorld* world, u32 action, u32 seat) {
  TableTurns* t = tt_table_turns_find(world);
  if (!t || t->classic != 3 || t->cube_winner) return;
  if (action == TT_CUBE_OFFER) {
    if (!tt_turns_can_offer_double(t) || seat != t->turn_seat) return;
    t->cube_offered = seat + 1;
  } else if (action == TT_CUBE_TAKE || action == TT_CUBE_DROP) {
    if (!t->cube_offered || seat != tt_turns_next_seat(t)) return;
    if (action == TT_CUBE_DROP) {
      // Dropping gives the game to the seat that offered; both fields hold seat + 1, so the value
      // is copied as it is.
      t->cube_winner = t->cube_offered;
      t->cube_offered = 0;
    } else {
      if (t->cube_power >= 6) return;
      // The taker now owns the cube and is the only one who may offer the next double.
      t->cube_owner = seat + 1;
      t->cube_power += 1;
      if (t->cube_entity && ecs_is_alive(world, t->cube_entity)) {
        v3 n;
        if (tt_die_value_direction(nullptr, 6, t->cube_power, &n)) {
          // Turns the cube so that the face for the new power points up.
          quat q = tt_quat_from_to(n, v3{0, 1, 0});
          u64 ids[3] = {ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"),
                        ecs_component_register(world, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform"),
                        ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody")};
          // Both transforms and the collider body get the same rotation, so the drawn cube and the
          // physics agree.
          for (u32 k = 0; k < 2; ++k) {
            EcsTransform* tr = (EcsTransform*)ecs_get(world, t->cube_entity, ids[k]);
            if (tr) {
              tr->rotation = q;
              ecs_modified(world, t->cube_entity, ids[k]);
            }
          }
          ColliderBody* cb = (ColliderBody*)ecs_get(world, t->cube_entity, ids[2]);
          if (cb) {
            cb->rot = q;
            ecs_modified(world, t->cube_entity, ids[2]);
          }
        }
      }
      t->cube_offered = 0;
    }
  } else {
    return;
  }
  // Reached only when the cube state has changed; refused actions return earlier.
  history_dirty(world);
}

void tt_turn_clock_text(char* out, u32 size, f32 seconds) {
  // Rounding up keeps 0:00 for when no time is left: 59.2 seconds show as 1:00.
  u32 s = seconds > 0 ? (u32)ceilf(seconds) : 0;
  // The separator carries the padding zero: 65 seconds join "1", ":0" and "5".
  format_textf(out, size, "%%%", s / 60, (s % 60) >= 10 ? ":" : ":0", s % 60);
}

bool tt_board_snap_point(EcsWorld* world, const TableGrid* grid, u64 piece, v3* position) {
  const TableTurns* t = tt_table_turns_find(world);
  const TablePiece* p = (const TablePiece*)ecs_get(world, piece, tt_table_piece_id(world));
  if (!t || t->classic != 4 || !grid->snap || !p || p->kind != PIECE_KIND_MINI || p->mesh_index != 15) return false;
  f32 ex = grid->half_x, ez = grid->half_z;
  f32 px = ex * 0.064f, pz = ez * 0.09142857f;
  if (!(px > 0) || !(pz > 0)) return false;
  // The limits are 9.5 grid steps (0.608 / 0.064), so rounding yields -9 to 9 on each axis, the 19
  // lines. Written as negated comparisons, they turn NaN away too.
  if (!(fabsf(position->x) < ex * 0.608f) || !(fabsf(position->z) < ez * 0.8685714f)) return false;
  position->x = roundf(position->x * (15.624999f / ex)) * px;
  position->z = roundf(position->z * (10.9375f / ez)) * pz;
  return true;
}
