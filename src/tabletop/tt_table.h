// The table: its clock, style, HUD and perf records, the table singletons, the table colliders,
// its extents and clearing the table.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct TableGrid;
struct TableAudioState;
struct TableCamera;
struct TableGrab;
struct TableIntent;
struct TableZones;
struct TableTurns;
struct TableSelection;
struct TableDeckPlates;
struct TableCounterPlates;
struct TableRuler;
struct TableHistory;
struct TtMeshes;

// ---- table singletons --------------------------------------------------------------------------

// The frame step the game uses, the table clock and the game frame count.
struct TableClock {
  f32 dt;
  f32 elapsed;
  u32 frames;
  u32 wall_clock;      // 1 when the frame sets wall_seconds (the auto-save then counts it)
  f64 wall_seconds;    // wall time of this frame, seconds from any fixed origin
};

// The table's look; width and depth are the playing surface's size in metres.
struct TableStyle {
  u32 shape;    // 0 rectangle, 1 round, 2 hex, 3 poker oval, 4 none
  u32 size;
  f32 width;
  f32 depth;
  u32 frame;
  u32 surface;
  u32 room;     // 0..5
  u32 no_rim;
  u32 rebuild;
};

enum : u32 { TT_DICE_TRAY = 12 };

// The HUD's state: toast, the table random generator, the piece-id counter and the dice tallies.
struct TableHudState {
  String64Bytes toast;
  f32 toast_time;
  u32 rng;             // Mulberry32 state of the table's generator, 0x54545331 at start
  u64 next_piece_id;   // the largest piece id handed out
  u32 last_roll_value, last_roll_sides;
  u32 dice_count, dice_total;
  u32 dice_count_by_kind[8], dice_total_by_kind[8], dice_rolling_by_kind[8];
  u32 dice_rolling;
  u32 recent_count, recent_total;
  u32 recent_sides[TT_DICE_TRAY], recent_value[TT_DICE_TRAY], recent_rolling[TT_DICE_TRAY];
  u64 recent_piece_id[TT_DICE_TRAY], recent_pair_id[TT_DICE_TRAY];
  u32 library_open, library_on_terrain_tab, library_tab, terrain_biome;
  u32 zone_seat, seat_choice, deck_back_choice;
  u32 sheet_preset, sheet_grid, sheet_flag, sheet_finish, sheet_landscape;
  u32 piece_count, deck_card_count;
  u32 toolbox_open, table_settings_open;
  u32 mat_index;       // 0 none, 1..11 presets, 12 a custom mat
  f32 mat_tile;
  u32 mat_aligned;
  u32 mat_dark;
  String64Bytes mat_custom_hash;
  u32 busy;            // 0 for the table to count as quiet
  u32 frame_flags[2];  // cleared by the undo handler every frame
  u32 hide_panels;     // hides the table panels for one frame
  u32 dice_tray_collapsed;  // the dice tray shows its header only (its collapse button)
};

struct TtContextMenu {
  u32 open;
  u64 target;
  v3 position;
  f32 screen_x, screen_y;  // pointer when the menu opened, within the window
  u32 press_pending;       // a right press off the interface waits for its release
  f32 press_x, press_y;
  u32 tint_open, deal_open, face_open;  // the sub-rows shown
  // The deck and bag search window.
  u32 search_open;
  u64 search_piece;
  u32 search_bag;           // 1 a bag, 0 a deck
  u32 search_page;
  String32Bytes search_tag;  // the tag filter, empty for All
  String64Bytes search_query;  // the query last seen, its first 63 bytes
  u32 search_query_length;   // the query's whole length, compared beside the copy (a long query keeps its page)
  u32 search_focus;          // the query field takes the keyboard on its next draw
};

// The game's timings and counts, and the stress run.
struct TtPerfMonitor {
  f32 avg_dt;         // smoothed frame step
  f32 min_fps;
  f32 max_ms;
  u32 samples;
  u32 stress_frame;
  f64 sum_dt;
  u32 stress_active;
  u32 stress_done;
  u32 load_wait;
  u32 awake;
  f32 game_ms, physics_ms, ecs_ms, ui_ms;
  u32 count_phase;
  u32 fly;
  u32 roll;
  u32 sim;
  // The stress scene's figures measured on the clock (the frame step may be fixed).
  u64 last_frame_ns;
  f64 sum_frame_s, sum_physics_ms, sum_game_ms;
  u32 measured_frames;
  f32 max_frame_ms;
};

// Singletons of `world`: find or add by name, size and alignment (zeroed on creation). The handle
// is cached per world. The _find forms never create and answer null when absent.
TableClock* tt_table_clock(EcsWorld* world);
TableGrid* tt_table_grid(EcsWorld* world);
TableStyle* tt_table_style(EcsWorld* world);
TableAudioState* tt_table_audio_state(EcsWorld* world);
TableCamera* tt_table_camera(EcsWorld* world);
TableGrab* tt_table_grab(EcsWorld* world);
TableIntent* tt_table_intent(EcsWorld* world);
TableZones* tt_table_zones(EcsWorld* world);
TableTurns* tt_table_turns(EcsWorld* world);
TableSelection* tt_table_selection(EcsWorld* world);
TableDeckPlates* tt_table_deck_plates(EcsWorld* world);
TableCounterPlates* tt_table_counter_plates(EcsWorld* world);
TableRuler* tt_table_ruler(EcsWorld* world);
TableHistory* tt_table_history(EcsWorld* world);
TableHudState* tt_table_hud(EcsWorld* world);
TtContextMenu* tt_context_menu(EcsWorld* world);
TtPerfMonitor* tt_perf_monitor(EcsWorld* world);
TableHudState* tt_table_hud_find(EcsWorld* world);
TableTurns* tt_table_turns_find(EcsWorld* world);
TableAudioState* tt_table_audio_state_find(EcsWorld* world);
TableZones* tt_table_zones_find(EcsWorld* world);
TableStyle* tt_table_style_find(EcsWorld* world);
TableClock* tt_table_clock_find(EcsWorld* world);
TtPerfMonitor* tt_perf_monitor_find(EcsWorld* world);

// Writes the start-up value of each table singleton (creating it when absent), in this order:
// TableClock, TableGrid, TableStyle, TableAudioState, TableCamera, TableGrab, TableIntent,
// TableZones, TableTurns, TableSelection, TableDeckPlates, TableCounterPlates, TableRuler,
// TableHistory, TableHudState. `between` (may be null) runs after TableClock (stage 0) and after
// TableAudioState (stage 1).
void tt_table_singletons_init(EcsWorld* world, void (*between)(void* user, u32 stage), void* user);

// Increments the piece-id counter of TableHudState and returns the new value (0 without it).
u64 tt_next_piece_id(EcsWorld* world);
// Shows a text in the HUD toast for 2.2 s (cut to 63 characters); nothing without TableHudState.
void tt_hud_toast(EcsWorld* world, const char* text);

// The table outline for shapes 1..3 (and the rectangle for any other) at an inset; at most 32.
u32 tt_table_outline(const TableStyle* style, f32 inset, f32* out_xz);
// A static box collider of the table; nothing once 48 exist.
void tt_table_add_static_collider(EcsWorld* world, TtMeshes* meshes, v3 position, quat rotation, v3 half);
// Tears down and rebuilds the table's colliders from the style: the slab and the rim walls.
void tt_table_build(EcsWorld* world, TtMeshes* meshes, const TableStyle* style, u32 fit_zones);

// Empties the table: turns (seat mask kept), grab, selection, every piece, every zone.
void tt_table_clear(EcsWorld* world, EcsQuery* pieces);

// The table's half-width (x) and half-depth (z): width / 2 and depth / 2 when above 0.4 (else 0.9 and
// 0.6); round and hex tables take the larger of the two (hex depth times 0.8660254).
void tt_table_half_extents(const TableStyle* style, f32* half_w, f32* half_d);
