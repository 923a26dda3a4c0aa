// The tools' frame: the picker's spin, pings ageing and repeating, the tools' keys, drawing and
// erasing with the pointer, the turn change (countdown reset, hot-seat curtain) and the turn clock.
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include "engine/input/input_snapshot.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/ui/ui_pointer.h"
#include "lib/algo/algo_random.h"

#include <math.h>
#include <string.h>

namespace {

// Advances the table tools by one frame and holds the stroke, erase and ping calls that the
// console command uses as well. tt_tools_update consumes the panel toggles, spins the picker, ages
// the pings and reads the keys before draw_step and clock_step run, so an Escape takes effect on
// drawing in the same frame. A stroke is built in stroke_new while the button is held and joins
// the table only through tt_tools_commit_stroke. Strokes, erasures and pings change the local
// state at once and are also put in an outbox for the other players.
const f32 kPlaneY = 0.008f;
const f32 kPingRepeat = 0.65f;
const f32 kEraseRadius = 0.036f;

bool key_pressed(const InputSnapshot* in, u32 key) { return in && in->keys[key].pressed; }
bool key_down(const InputSnapshot* in, u32 key) { return in && in->keys[key].down; }

void mark_changed(EcsWorld* world) {
  TableHistory* h = tt_table_history(world);
  if (h) h->dirty = 1;
}


void picker_step(EcsWorld* world, TtToolsState* t, f32 dt) {
  t->picker_spin_left -= dt;
  t->picker_tick_left -= dt;
  char text[64];
  if (t->picker_tick_left <= 0.0f) {
    t->picker_ticks++;
    // The pause between captions grows as the spin runs out: with 0.95 or more left k is 1 and the
    // pause 0.045, at 0.475 left it is 0.11, and at the end 0.175.
    f32 k = t->picker_spin_left * 1.0526316f;
    k = k < 0.0f ? 0.0f : (k > 1.0f ? 1.0f : k);
    t->picker_tick_left = (1.0f - k) * 0.13f + 0.045f;
    if (t->picker_mode == 2) {
      string64_set(&t->picker_text, (t->picker_ticks & 1u) ? "Heads..." : "Tails...");
    } else if (t->picker_mode == 3 && t->picker_option_count) {
      format_textf(text, sizeof(text), "%...", t->picker_options[t->picker_ticks % t->picker_option_count].value);
      string64_set(&t->picker_text, text);
    } else {
      format_textf(text, sizeof(text), "%...", tt_seat_label(world, t->picker_ticks % 4u));
      string64_set(&t->picker_text, text);
    }
    tt_audio_play_ui_cue(world, 7, 0.25f, 1.3f);
  }
  if (t->picker_spin_left > 0.0f) return;
  t->picker_spinning = 0;
  t->picker_done = 1;
  TableHudState* hud = tt_table_hud(world);
  // The captions shown while spinning play no part in the result, which comes from this one random
  // number.
  u32 r = rng_next_u32(&hud->rng);
  if (t->picker_mode == 2) {
    format_textf(text, sizeof(text), "%", (r & 1u) ? "Coin: Tails" : "Coin: Heads");
    tt_audio_play_ui_cue(world, 11, 0.78f, 1.0f);
  } else if (t->picker_mode == 3 && t->picker_option_count) {
    format_textf(text, sizeof(text), "Picked: %", t->picker_options[r % t->picker_option_count].value);
    tt_audio_play_ui_cue(world, 4, 0.7f, 1.12f);
  } else {
    u32 seat = r % 4u;
    const TableTurns* turns = tt_table_turns_find(world);
    if (t->picker_mode == 0 && turns && turns->seat_mask) {
      u32 mask = turns->seat_mask & 15u, n = (u32)__builtin_popcount(mask);
      seat = 0;
      if (n) {
        // Picks the k-th set bit: with seats 1 and 3 in the mask and r = 5, n is 2 and k is 1;
        // seat 1 uses up the 1, so seat 3 is chosen.
        u32 k = r % n;
        for (u32 s = 0; s < 4; ++s) {
          if (!(mask & (1u << s))) continue;
          if (k-- == 0) {
            seat = s;
            break;
          }
        }
      }
    }
    t->picker_seat = seat;
    format_textf(text, sizeof(text), "%: %", t->picker_mode == 0 ? "First Player" : "Seat", tt_seat_label(world, seat));
    tt_audio_play_ui_cue(world, 4, 0.75f, 1.08f);
  }
  string64_set(&t->picker_text, text);
  tt_hud_toast(world, text);
}

void draw_step(EcsWorld* world, TtToolsState* t, const TtToolsFrame* f, bool over_ui, bool typing) {
  // Leaving the mode, a raised curtain or typing drops the unfinished stroke without committing
  // it.
  if (t->draw_mode == TT_DRAW_OFF || t->curtain_up || typing) {
    t->stroke_active = 0;
    return;
  }
  v3 p = {};
  bool hit = f->camera && f->input &&
             tt_tools_pointer_on_table(f->camera, f->input->pointer_x, f->input->pointer_y, f->view_width,
                                       f->view_height, &p);
  f32 x = p.x, z = p.z;
  tt_tools_clamp_to_table(world, &x, &z);
  const KeyState* button = f->input ? &f->input->keys[QX_KEY_MOUSE_LEFT] : nullptr;
  bool held = button && button->down, pressed = button && button->pressed;
  if (t->draw_mode == TT_DRAW_ERASE) {
    if (held && !over_ui && hit) tt_tools_erase_at(world, x, z);
    return;
  }
  // A seatless player of a room has no strokes of its own.
  const u32 seat = tt_tools_own_seat(world);
  // Only the start needs a pointer clear of the interface; a stroke under way is extended wherever
  // the pointer still meets the table plane.
  if (pressed && !over_ui && hit && seat != TT_TOOLS_NO_SEAT) {
    t->stroke_active = 1;
    memset(&t->stroke_new, 0, sizeof(t->stroke_new));
    t->stroke_new.kind = t->draw_mode;
    t->stroke_new.seat = seat;
    t->stroke_new.color = t->draw_color % 7u;
    t->stroke_new.count = 1;
    t->stroke_new.points[0][0] = x;
    t->stroke_new.points[0][1] = z;
  }
  TtStroke* s = &t->stroke_new;
  if (t->stroke_active && held && hit) tt_stroke_extend(s, x, z);
  if (t->stroke_active && !held) {
    t->stroke_active = 0;
    if (tt_stroke_is_drawn(s)) tt_tools_commit_stroke(world, s);
  }
}

void clock_step(EcsWorld* world, TtToolsState* t, f32 dt) {
  TableTurns* turns = tt_table_turns(world);
  // A turn change is found by comparing with the seat last seen here. It refills the turn
  // countdown but not the chess clocks, and with hot-seat on the curtain raised here stops the
  // clock below in this same frame.
  if (turns->turn_seat != t->clock_seat) {
    t->clock_seat = turns->turn_seat;
    t->clock_turn_left = t->clock_turn_limit;
    t->clock_expired = 0;
    if (t->hotseat_on) {
      t->curtain_up = 1;
      t->curtain_seat = turns->turn_seat & 3u;
      turns->view_seat = 4;
      tt_table_zones(world)->dirty = 1;
    }
  }
  if (t->clock_mode == 0 || t->clock_paused || t->curtain_up) return;
  u32 seat = turns->turn_seat & 3u;
  f32* left = t->clock_mode == 1 ? &t->clock_turn_left : &t->clock_chess_left[seat];
  // An empty clock is left alone, so a turn limit of 0 never expires, and a chess clock that has
  // run out is not announced again on that seat's next turn.
  if (!(*left > 0.0f)) return;
  *left -= dt;
  if (*left > 0.0f) return;
  *left = 0.0f;
  if (t->clock_expired) return;
  t->clock_expired = 1;
  tt_audio_play_clip_2d(world, 7, 0.75f);
  char text[64];
  format_textf(text, sizeof(text), "Time expired for %!", tt_seat_label(world, seat));
  tt_hud_toast(world, text);
}

}  // namespace

void tt_stroke_extend(TtStroke* s, f32 x, f32 z) {
  if (s->count == 0 || s->count > TT_STROKE_POINTS) return;
  if (s->kind == TT_DRAW_PEN) {
    f32 dx = x - s->points[s->count - 1][0], dz = z - s->points[s->count - 1][1];
    // 0.000196 is 0.014 squared, which spares a square root: a pen point 0.01 from the last is
    // dropped and one 0.02 away is kept, until TT_STROKE_POINTS are used up.
    if (dx * dx + dz * dz >= 0.000196f && s->count < TT_STROKE_POINTS) {
      s->points[s->count][0] = x;
      s->points[s->count][1] = z;
      s->count++;
    }
    return;
  }
  s->points[1][0] = x;
  s->points[1][1] = z;
  s->count = 2;
}

// A click without movement is no stroke: for a line, arrow or circle the press also sets the end
// point, so an end equal to the start counts as the one point it is.
bool tt_stroke_is_drawn(const TtStroke* s) {
  if (s->count < 2) return false;
  return s->kind == TT_DRAW_PEN || s->points[1][0] != s->points[0][0] || s->points[1][1] != s->points[0][1];
}

bool tt_tools_pointer_on_table(const Camera* camera, f32 x, f32 y, f32 width, f32 height, v3* out) {
  if (!camera || width < 1.0f || height < 1.0f) return false;
  v3 origin, dir;
  camera_screen_to_ray(camera, x, y, (u32)width, (u32)height, &origin, &dir);
  if (fabsf(dir.y) < 0.00001f) return false;
  // Distance along the ray to the plane: from a height of 1.008 with dir.y at -0.5 it is (0.008 -
  // 1.008) / -0.5 = 2. A plane behind the origin gives a negative d and is refused below.
  f32 d = (kPlaneY - origin.y) / dir.y;
  if (!(d > 0.0f)) return false;
  *out = v3{origin.x + dir.x * d, kPlaneY, origin.z + dir.z * d};
  return true;
}

void tt_tools_clamp_to_table(EcsWorld* world, f32* x, f32* z) {
  const TableStyle* style = tt_table_style(world);
  f32 a = style->width * 0.5f, b = style->depth * 0.5f;
  if (style->width <= 0.4f) a = 0.9f;
  if (style->depth <= 0.4f) b = 0.6f;
  // Shapes 1 and 2 take both limits from the larger half. Shape 2 at 2 by 1 gives a = 1 and b =
  // 0.866, and the margin makes them 0.98 and 0.846. The limits form a rectangle for every shape.
  if (style->shape == 1) {
    a = b = a > b ? a : b;
  } else if (style->shape == 2) {
    a = a > b ? a : b;
    b = 0.8660254f * a;
  }
  a -= 0.02f;
  b -= 0.02f;
  *x = *x < -a ? -a : (*x > a ? a : *x);
  *z = *z < -b ? -b : (*z > b ? b : *z);
}

void tt_tools_commit_stroke(EcsWorld* world, TtStroke* stroke) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || stroke->count < 2 || tt_tools_own_seat(world) == TT_TOOLS_NO_SEAT) return;
  stroke->id = t->next_stroke_id++;
  // Id 0 is skipped when the counter wraps, because tt_tools_erase_at takes a hit-test result of 0
  // as no stroke.
  if (t->next_stroke_id == 0) t->next_stroke_id = 1;
  tt_stroke_add(t, stroke);
  t->draw_outbox.pending = 1;
  t->draw_outbox.op = TT_DRAW_OP_ADD;
  t->draw_outbox.stroke = *stroke;
  mark_changed(world);
}

bool tt_tools_erase_at(EcsWorld* world, f32 x, f32 z) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return false;
  u32 seat = 0;
  u32 id = tt_stroke_hit_test(t, x, z, kEraseRadius, &seat);
  if (!id || !tt_stroke_remove(t, seat, id)) return false;
  t->draw_outbox.pending = 1;
  t->draw_outbox.op = TT_DRAW_OP_REMOVE;
  // A removal is sent with just the id and seat; clearing the rest keeps an earlier stroke's
  // points out of the message.
  memset(&t->draw_outbox.stroke, 0, sizeof(TtStroke));
  t->draw_outbox.stroke.id = id;
  t->draw_outbox.stroke.seat = seat;
  mark_changed(world);
  return true;
}

void tt_tools_ping_at(EcsWorld* world, f32 x, f32 z) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  u32 seat = tt_tools_own_seat(world);
  tt_ping_add(world, seat, v3{x, kPlaneY, z});
  t->ping_outbox.pending = 1;
  t->ping_outbox.seat = seat;
  t->ping_outbox.position[0] = x;
  t->ping_outbox.position[1] = kPlaneY;
  t->ping_outbox.position[2] = z;
  t->ping_cooldown = kPingRepeat;
}

void tt_tools_update(EcsWorld* world, const TtToolsFrame* f) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !f) return;
  const InputSnapshot* in = f->input;
  bool over_ui = f->ui ? (in && ui_hit_test(f->ui, UIVec2{in->pointer_x, in->pointer_y})) : f->over_ui != 0;
  bool typing = f->ui ? ui_text_input_active(f->ui) : f->typing != 0;

  TableIntent* intent = tt_table_intent(world);
  if (intent->scores_toggle) {
    intent->scores_toggle = 0;
    t->score_open ^= 1u;
  }
  if (intent->picker_toggle) {
    intent->picker_toggle = 0;
    t->picker_open ^= 1u;
  }
  if (t->picker_spinning) picker_step(world, t, f->dt);

  for (u32 i = 0; i < TT_PING_MAX; ++i) {
    TtPing* p = &t->pings[i];
    if (!p->active) continue;
    p->age += f->dt;
    if (p->age >= p->life) p->active = 0;
  }
  if (t->ping_cooldown > 0.0f) {
    t->ping_cooldown -= f->dt;
    // Held at exactly 0, as the repeat test below compares with == 0.0f.
    if (t->ping_cooldown < 0.0f) t->ping_cooldown = 0.0f;
  }

  if (!typing) {
    if (key_pressed(in, QX_KEY_A + ('T' - 'A'))) {
      t->chat_open ^= 1u;
      if (t->chat_open) t->chat_unread = 0;
    }
    if (key_pressed(in, QX_KEY_A + ('N' - 'A'))) t->notebook_open ^= 1u;
    if (key_pressed(in, QX_KEY_ESCAPE) && t->draw_mode != TT_DRAW_OFF) {
      t->draw_mode = TT_DRAW_OFF;
      t->stroke_active = 0;
    }
    u32 key_p = QX_KEY_A + ('P' - 'A');
    // A new press pings at once whatever the cooldown; holding the key repeats only after
    // kPingRepeat has run down. key_pressed and key_down are false without input, so `in` is not
    // null inside.
    if (!over_ui && (key_pressed(in, key_p) || (key_down(in, key_p) && t->ping_cooldown == 0.0f))) {
      v3 p;
      if (tt_tools_pointer_on_table(f->camera, in->pointer_x, in->pointer_y, f->view_width, f->view_height, &p))
        tt_tools_ping_at(world, p.x, p.z);
    }
  }
  // Called while typing too, since that is how draw_step drops a stroke begun before.
  draw_step(world, t, f, over_ui, typing);
  clock_step(world, t, f->dt);
}
