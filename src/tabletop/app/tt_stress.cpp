// The performance counts, the stress scene and its PERF_STRESS lines, and the HUD's text.
#include "tabletop/app/tt_standins.h"

#include "lib/base/base_format.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Loads a fixed 568-piece benchmark scene, counts moving and waking pieces, and turns frame
// timings into log lines and HUD text. Requests arrive through TtUxState, while TtPerfMonitor
// holds the counts, sums and frame number shared by the functions below. Call tt_stress_update
// once per frame: it spawns on request, counts, then measures. tt_perf_hud later formats those
// same numbers, so it shows what the latest update left behind.
const char* kChannel = "tabletop";

// Index 0 means the resource is absent, so callers must handle null.
TtUxState* ux_of(EcsWorld* w) {
  u32 i = ecs_resource_find(w, "TtUxState");
  return i ? (TtUxState*)ecs_resource_get(w, i) : nullptr;
}

// Rebuilds the counts from zero. A piece that is both flying and rolling adds to both, so sim
// counts motions, not distinct pieces.
void count(TtAppState* state, TtPerfMonitor* m) {
  EcsWorld* w = state->world;
  EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
  u64 piece_id = tt_table_piece_id(w);
  m->fly = m->roll = m->awake = 0;
  EcsIter it;
  ecs_query_iter(&it, state->piece_query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
      if (p && p->flying) m->fly++;
      // Without a physics world only flying pieces are counted; the body, die and shuffle checks
      // are skipped.
      if (!rb) continue;
      PhysicsHandle h = ecs_rigidbody_body_of(rb, e);
      if (physics_body_is_valid(rb->world, h) && physics_body_is_awake(rb->world, h)) m->awake++;
      const DiePiece* d = (const DiePiece*)ecs_get(w, e, tt_die_piece_id(w));
      if (d && d->rolling) m->roll++;
      const CardStack* s = (const CardStack*)ecs_get(w, e, tt_card_stack_id(w));
      if (s && s->shuffle_time > 0) m->fly++;
    }
  m->sim = m->fly + m->roll;
}

}  // namespace

// Counts a stack as one piece but adds all its cards: one 52-card stack and two dice give
// piece_count 3 and deck_card_count 52.
void tt_hud_count_pieces(EcsWorld* w, EcsQuery* pieces) {
  TableHudState* hud = tt_table_hud_find(w);
  if (!hud) return;
  u32 n = 0, cards = 0;
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      n++;
      const CardStack* s = (const CardStack*)ecs_get(w, it.entities[i], tt_card_stack_id(w));
      if (s) cards += s->card_count;
    }
  hud->piece_count = n;
  hud->deck_card_count = cards;
}

// Replaces every piece the query finds with the benchmark layout and restarts the measurements.
void tt_stress_spawn(TtAppState* state) {
  EcsWorld* w = state->world;
  TtMeshes* meshes = &state->meshes;
  TableGrab* grab = tt_table_grab(w);
  // Dropped before the pieces are destroyed, so the grab keeps no ids of dead entities; the
  // selection is emptied below for the same reason.
  grab->held = grab->hover = 0;
  u64 cap = 64, n = 0;
  u64* list = (u64*)malloc(cap * sizeof(u64));
  EcsIter it;
  ecs_query_iter(&it, state->piece_query);
  // Ids are gathered first and destroyed afterwards, so the query is not walked while its entities
  // disappear.
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      if (n == cap) list = (u64*)realloc(list, (cap *= 2) * sizeof(u64));
      list[n++] = it.entities[i];
    }
  for (u64 i = 0; i < n; ++i) ecs_entity_destroy(w, list[i]);
  free(list);
  tt_table_selection(w)->count = 0;
  TableStyle* style = tt_table_style(w);
  style->shape = 0;
  style->size = 3;
  style->width = 3;
  style->depth = 1.8f;
  tt_table_build(w, meshes, style, 1);
  // No terrain pack: coins stand in for the hex tiles, laid in the tiles' rows (every other row
  // half a step over) at a pitch that keeps the 48 mm coins 2 mm apart, resting on the felt and
  // asleep as placed tiles are.
  u64 sleep_list[568];
  u32 sleepers = 0;
  const f32 pitch = 0.05f;
  for (i32 r = -5; r <= 4; ++r)
    for (i32 c = -10; c <= 9; ++c) {
      // The row factor is sqrt(3)/2, so neighbours in adjacent rows are also 50 mm apart: 25 mm
      // across and 43.3 mm deep.
      f32 x = ((f32)c + ((r & 1) ? 0.5f : 0.0f)) * pitch, z = (f32)r * pitch * 0.8660254f;
      sleep_list[sleepers++] = tt_spawn_coin(w, meshes, v3{x, 0.004f, z}, 6, "Tile");
    }
  // Each deck is a rising grid of 4 columns by 13 rows, and the decks stand two by two. Card k=51
  // of deck d=3 lands at x 0.938, y 0.15643, z 0.212.
  for (u32 d = 0; d < 4; ++d)
    for (u32 k = 0; k < 52; ++k)
      sleep_list[sleepers++] = tt_spawn_card(
          w, meshes,
          v3{(f32)(k & 3) * 0.006f + (f32)(d & 1) * 0.14f + 0.78f, (f32)k * 0.00303f + 0.0019f,
             (f32)(k >> 2) * 0.016f + (f32)(d >> 1) * 0.36f - 0.34f},
          (k & 1) == 0, k, d);
  static const u32 kSides[6] = {4, 6, 8, 10, 12, 20};
  // Ten rows of the six kinds: k=13 gives j=1, a six-sided die, in row 2.
  for (u32 k = 0; k < 60; ++k) {
    u32 j = k % 6;
    const TtDieHull* hull = &meshes->die_hulls[tt_die_kind_index(kSides[j])];
    f32 y = (kSides[j] == 6 ? 0.017f : 0.8f * hull->radius) + 0.001f;
    sleep_list[sleepers++] =
        tt_spawn_die(w, meshes, v3{-0.78f - (f32)j * 0.048f, y, (f32)(k / 6) * 0.082f - 0.4f}, kSides[j], j + 4, "Stress Die");
  }
  // Ten stacks of ten: k=37 is the eighth chip of the fourth stack.
  for (u32 k = 0; k < 100; ++k)
    sleep_list[sleepers++] = tt_spawn_chip(w, meshes, v3{(f32)(k / 10) * 0.1f - 0.45f, (f32)(k % 10) * 0.003434f + 0.0022f, 0.44f},
                                           (k / 10) % 5, "Stress Chip");
  for (u32 i = 0; i < sleepers; ++i) ecs_rigidbody_set_awake(w, sleep_list[i], 0);
  TableCamera* cam = tt_table_camera(w);
  cam->yaw_goal = 0;
  cam->pitch_goal = 0.84f;
  cam->distance_goal = 2.38f;
  cam->focus_goal = v3{0, 0, 0.02f};
  cam->top_down = 0;
  TtPerfMonitor* m = tt_perf_monitor(w);
  m->stress_active = 1;
  m->stress_done = 0;
  m->stress_frame = 0;
  m->sum_dt = 0;
  // Starts high so that the first fminf takes over.
  m->min_fps = 999;
  m->max_ms = 0;
  m->sum_frame_s = m->sum_physics_ms = m->sum_game_ms = 0;
  m->measured_frames = 0;
  m->max_frame_ms = 0;
  // Phase 0 makes the update that spawned the scene recount at once.
  m->count_phase = m->fly = m->roll = m->sim = 0;
  tt_hud_toast(w, "Stress scene loaded: 208 cards, 200 VOREL tiles, 60 dice, 100 chips");
  LOG_INFO(kChannel, "stress scene: spawned 568 pieces (208 cards, 200 VOREL tiles, 60 dice, 100 chips)");
}

void tt_stress_update(TtAppState* state, f32 step) {
  tt_trace("tt_stress_update");
  EcsWorld* w = state->world;
  TtPerfMonitor* m = tt_perf_monitor(w);
  TtUxState* ux = ux_of(w);
  // The terrain pack does not exist yet, so the scene is spawned at once with its coin tiles.
  if (ux && ux->stress) {
    // Cleared first, so one request spawns one scene.
    ux->stress = 0;
    m->load_wait = 0;
    tt_stress_spawn(state);
  }
  bool hud = ux && ux->perf_hud;
  if (hud || m->stress_active) {
    // Recounts every eighth call, plus the two calls that log, so the report never prints stale
    // counts.
    if (m->count_phase == 0 || (m->stress_active && (m->stress_frame == 19 || m->stress_frame == 149))) {
      count(state, m);
      tt_hud_count_pieces(w, state->piece_query);
    }
    m->count_phase = (m->count_phase + 1) % 8;
  } else {
    m->count_phase = 0;
  }
  // A zero step would otherwise divide by zero in the rate below.
  if (step <= 0.00001f) step = 1.0f / 60.0f;
  // Smoothed average seeded by the first step: an average of 16 ms and a step of 26 ms give 16.8
  // ms.
  m->avg_dt = m->samples == 0 ? step : 0.08f * step + 0.92f * m->avg_dt;
  m->samples++;
  // The frame as it took on the clock (the step may be fixed): from this call to the last.
  const u64 now = os_time_ns();
  const f32 measured = m->last_frame_ns ? (f32)((f64)os_elapsed_ns(now, m->last_frame_ns) * 1e-9) : step;
  // Stored even when no stress run is active, so a new run does not measure from a long-past call.
  m->last_frame_ns = now;
  if (!m->stress_active) return;
  u32 before = m->stress_frame;
  m->stress_frame++;
  if (m->stress_frame >= 2) {
    // The frame just measured and its physics (the last frame's steps).
    m->sum_frame_s += (f64)measured;
    m->sum_physics_ms += (f64)m->physics_ms;
    m->sum_game_ms += (f64)m->game_ms;
    m->measured_frames++;
    m->max_frame_ms = fmaxf(m->max_frame_ms, measured * 1000.0f);
  }
  // Step statistics skip the first 30 frames; by frame 150 they cover 120.
  if (m->stress_frame >= 31) {
    m->sum_dt += (f64)step;
    m->max_ms = fmaxf(m->max_ms, step * 1000.0f);
    m->min_fps = fminf(m->min_fps, 1.0f / step);
  }
  // Reports at frames 20 and 150, as stress_frame has already advanced.
  if (before == 19 || before == 149) {
    // Measured on the clock over the frames so far (the spawn frame left out): frame time, its
    // worst, and the game block's and the physics steps' share; step_ms is the simulation step.
    const u32 n = m->measured_frames ? m->measured_frames : 1;
    // Nineteen frames totalling 0.38 s give 20 ms, hence 50 fps: the rate comes from the mean
    // time, not from averaging rates.
    f64 ms = m->sum_frame_s * 1000.0 / (f64)n;
    f64 fps = ms > 0.0001 ? 1000.0 / ms : 0.0;
    // At frame 20 sum_dt is still empty, so the smoothed step is used.
    f64 step_ms = (m->stress_frame > 30 ? m->sum_dt / (f64)(m->stress_frame - 30) : (f64)m->avg_dt) * 1000.0;
    const TableHudState* hs = tt_table_hud_find(w);
    LOG_INFO(kChannel,
             "PERF_STRESS[f%]: pieces=% avg_fps=% avg_ms=% max_ms=% phys_ms=% game_ms=% step_ms=% awake=% "
             "(last frame: game=%ms phys=%ms ecs=%ms ui=%ms)",
             m->stress_frame, hs ? hs->piece_count : 0, fps, ms, m->max_frame_ms, m->sum_physics_ms / (f64)n,
             m->sum_game_ms / (f64)n, step_ms, m->awake, m->game_ms, m->physics_ms, m->ecs_ms, m->ui_ms);
    // stress_active stays set, so measuring continues after the final report.
    if (before == 149) m->stress_done = 1;
  }
}

// On false, lines and fps_color are left unwritten, so callers must check the result first.
bool tt_perf_hud_lines(EcsWorld* w, char lines[3][160], u32* fps_color) {
  TtUxState* ux = ux_of(w);
  TtPerfMonitor* m = tt_perf_monitor_find(w);
  TableHudState* hud = tt_table_hud_find(w);
  if (!ux || !ux->perf_hud || !m || !hud) return false;
  f32 fps = m->avg_dt > 0.00001f ? 1.0f / m->avg_dt : 0.0f;
  u32 lanes = w->lane_count ? w->lane_count : 1;
  format_textf(lines[0], 160, "FPS: % (% ms)  |  %  GPU %/% ms  |  Lanes: %", fps, m->avg_dt * 1000.0f, "Auto", 0.0f, 0.0f,
               lanes);
  format_textf(lines[1], 160, "Pieces: %  |  Awake: %  |  Sim: % (fly %, roll %)", hud->piece_count, m->awake, m->sim,
               m->fly, m->roll);
  format_textf(lines[2], 160, "CPU ms: game %  |  phys %  |  ecs % (scope %)  |  ui %", m->game_ms, m->physics_ms,
               m->ecs_ms, m->ecs_ms, m->ui_ms);
  *fps_color = fps >= 58 ? 0x6EE8A2FFu : fps >= 40 ? 0xF6CE56FFu : 0xF46C68FFu;
  return true;
}

void tt_perf_hud(TtAppState* state) {
  char lines[3][160];
  u32 color;
  if (!tt_perf_hud_lines(state->world, lines, &color)) return;
  tt_trace("tt_perf_hud:PerfHud");
  // Needs no null check, since tt_perf_hud_lines succeeds only when the monitor exists.
  const TtPerfMonitor* m = tt_perf_monitor_find(state->world);
  tt_perf_hud_panel(state, lines, color, m->stress_active, m->stress_frame);
}
