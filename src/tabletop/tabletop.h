// The tabletop game: the table piece components, the die shapes and their cooked hulls, and the
// dice rules (kinds, face labels, face reading, throws, the simulation's hull table).
#pragma once

#include "engine/audio/audio_ecs.h"
#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics_collision/physics_hull.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "os/system/os_files.h"

// ---- piece components --------------------------------------------------------------------------

// What a piece is; the table document writes the lower-case name (tt_piece_kind_name).
enum PieceKind : u32 {
  PIECE_KIND_CARD = 0,
  PIECE_KIND_DECK = 1,
  PIECE_KIND_DIE = 2,
  PIECE_KIND_MINI = 3,
  PIECE_KIND_TOKEN = 4,
  PIECE_KIND_BAG = 5,
  PIECE_KIND_CHIP = 6,
  PIECE_KIND_COUNTER = 7,
  PIECE_KIND_TERRAIN = 8,
  PIECE_KIND_COUNT = 9,
};

enum : u32 {
  TT_DECK_MAX_CARDS = 128,
  TT_BAG_MAX_ITEMS = 48,
  TT_LABEL_MAX_CHARS = 31,
};

// Carried by every piece. Bools are u32 0 or 1; lengths in metres. The comments give the table
// document's keys where they differ from the field names.
struct TablePiece {
  u64 piece_id;            // "id": unique on the table, from the table's piece-id counter
  u32 kind;                // PieceKind
  u32 locked;
  u32 face_up;             // "faceUp": 1 for pieces without two faces
  f32 half_height;         // collider half height at the current scale, at least 0.001
  f32 grab_radius;         // footprint radius (highlight ring and resting test)
  f32 user_scale;          // "scale": 0.2..6, 1 at creation
  f32 base_model_scale;    // transform scale of the mesh at user scale 1 (<= 0 counts as 1)
  v3 base_half;            // collider half extents at user scale 1
  i32 toolbox_idx;         // "toolbox": -1 for none
  u32 mesh_index;          // "mesh"
  u32 stack_count;         // cards of a deck, items of a bag, else 1
  u32 color_index;         // "color": 0..15 (16 and above are drawn as 8)
  String32Bytes label;     // at most 31 characters
  u32 flying;              // flies to fly_to / fly_rot
  f32 fly_delay;           // seconds before the flight starts
  v3 fly_to;               // "pos" while in a hand
  quat fly_rot;            // "rot" while in a hand
  u32 hand;                // seat + 1 of the holding hand, 0 for none
  u32 hand_order;          // "handOrder"
  u32 hidden;
  u32 card_back;           // "back": 0..3
  u32 is_terrain;          // shows a model asset
  u32 origin_at_base;
  f32 terrain_height;      // top above the base; 0 means 2 x half_height
  f32 terrain_radius;      // hexagonal footprint radius; 0 uses grab_radius
  f32 terrain_yaw_offset;  // radians
  i32 terrain_layer;       // height class of a terrain catalogue item
  String64Bytes catalog_id;
  String128Bytes source_image_hash;
  u32 custom_deck;         // custom deck index + 1, 0 for none
  u32 custom_kind;         // 0 none, 1 custom image token, 2 standee
  String64Bytes asset_hash;
  String64Bytes card_tags;  // "tags"
  String128Bytes notes;     // at most 127 characters
  u32 tint_rgba;            // "tint": 0xRRGGBBAA, 0 for none
  u32 state_index;
  u32 state_count;
  u32 card_finish;          // 0 matte, 1 gloss, 2 foil
  u32 card_landscape;
};
static_assert(sizeof(TablePiece) == 672, "TablePiece layout");
static_assert(sizeof(RigidBody) == 60, "RigidBody layout");

// A deck's cards, bottom first: the top card is cards[card_count - 1].
struct CardStack {
  f32 shuffle_time;      // seconds left of the shuffle animation
  quat shuffle_rot;      // rotation when the shuffle began
  u32 card_count;        // 0..128
  u8 cards[TT_DECK_MAX_CARDS];
};
static_assert(sizeof(CardStack) == 152, "CardStack layout");

struct CardPiece {
  u32 card;
};

struct CounterPiece {
  i32 value;
};

struct DiePiece {
  u32 sides;              // 2, 4, 6, 8, 10, 12, 20 or 100
  u32 value;              // the face on top
  i32 rolling;            // 1 from the throw until the die rests
  f32 settle_timer;       // seconds nearly still; at rest at 0.25
  f32 roll_timer;         // seconds since the throw
  u64 pair_id;            // piece id of the other die of a percentile pair, 0 for none
  i32 settled_event;      // a roll ended and its result is not announced yet
  u32 settled_val_event;  // the face read when the last roll ended
  v3 prev_vel;            // body velocity of the previous frame (impact sounds)
  f32 sfx_cd;             // seconds before the next impact sound
  i32 vel_init;           // prev_vel holds a velocity
};
static_assert(sizeof(DiePiece) == 64, "DiePiece layout");

struct PieceBagItem {
  u64 origin_id;         // "origin_id": piece id of the piece put in
  String64Bytes tags;
  u32 kind;
  u32 mesh;
  u32 color;
  u32 sides;             // 0 for a piece that is no die
  u32 card;              // 0 for a piece that is no card
};

struct PieceBag {
  u32 infinite;          // hands out copies without using up its items
  u32 item_count;        // 0..48
  PieceBagItem items[TT_BAG_MAX_ITEMS];
};

// Component ids in `world`, registered on first use and cached per world (any lane).
u64 tt_table_piece_id(EcsWorld* world);
u64 tt_card_stack_id(EcsWorld* world);
u64 tt_card_piece_id(EcsWorld* world);
u64 tt_die_piece_id(EcsWorld* world);
u64 tt_counter_piece_id(EcsWorld* world);
u64 tt_piece_bag_id(EcsWorld* world);

// "card", "deck", ... "terrain"; null for a kind outside the table.
const char* tt_piece_kind_name(u32 kind);
// A piece record with every field zero except toolbox_idx (-1).
void tt_piece_init(TablePiece* piece);
// The label, cut to its first 31 characters.
void tt_piece_set_label(TablePiece* piece, const char* label);
// The deck's cards: the first 128 of the list; stack_count follows card_count when piece is given.
void tt_card_stack_set(CardStack* stack, TablePiece* piece, const u8* cards, u32 count);
// Appends an item to a bag; false (bag unchanged) when a finite bag already holds 48. An infinite
// bag that is full keeps its items and still answers false. stack_count follows item_count.
bool tt_bag_item_add(PieceBag* bag, TablePiece* piece, const PieceBagItem* item);

// ---- piece poses -------------------------------------------------------------------------------

// Rotation from Euler angles in degrees: about Y, then X, then Z in the rotating frame (q_y q_x q_z).
// Writes it to *out and returns it.
quat tt_quat_from_euler_deg(quat* out, f32 x, f32 y, f32 z);
// Starts the piece's flight to a pose after `delay` seconds; an entity without TablePiece is left.
void tt_piece_fly_to(EcsWorld* world, u64 entity, v3 position, quat rotation, f32 delay);

// ---- die shapes --------------------------------------------------------------------------------

enum : u32 {
  TT_DIE_MAX_FACES = 20,
  TT_DIE_MAX_POINTS = 64,
  TT_DIE_KIND_COUNT = 8,
};

// One die kind's solid: points, cooked hull, numbered face directions, bounding radius (metres).
struct TtDieShape {
  u32 sides;
  HullBlob* hull;                     // from the build's allocator; null in copies that outlive it
  u32 face_count;                     // at most 20
  v3 face_dirs[TT_DIE_MAX_FACES];     // unit direction of each face (the d4: of each corner)
  u32 face_values[TT_DIE_MAX_FACES];
  v3 value_one_axis;                  // d2 and d4: opposite of value 1; others: face of value 1
  f32 radius;                         // at least 0.001
};

// Writes the kind's points around its centre (y up) into out (room for 64); the flag adds the
// d12's face points. Returns the count. Unknown side counts are the d20.
u32 tt_die_points(u32 sides, v3* out, bool with_face_points);
// Zeroes the shape, fills sides and radius and, when the cooked hull builds, the face tables.
// The hull comes from `allocator`. Logs "die hull build failed for d%: %" when it does not build.
bool tt_die_hull_build(TtDieShape* shape, u32 sides, Allocator* allocator);
// Numbers the directions (at most 20): the highest is 1, its opposite count, the next highest 2 ...
void tt_die_number_faces(TtDieShape* shape, const v3* dirs, u32 count);
// The poker chip's cooked hull: a 24-sided prism of radius 0.0195 and height 0.0034, from
// `allocator`; null (logged) when it does not build.
HullBlob* tt_chip_hull_build(Allocator* allocator);
// The dice atlas cell (96-pixel cells, ten per row) of a hull face with this normal.
u32 tt_die_face_cell(const TtDieShape* shape, u32 hull_face, v3 normal);

// ---- dice --------------------------------------------------------------------------------------

// One die kind's face description (from its TtDieShape) as the simulation reads it.
struct TtDieHull {
  u32 sides;
  u64 shape;                          // the cooked hull while building; 0 once kept
  u32 face_count;
  v3 face_normals[TT_DIE_MAX_FACES];
  i32 face_values[TT_DIE_MAX_FACES];
  v3 rest_normal;                     // turned straight down when the die is placed at rest
  f32 radius;
};

// The simulation's eight die kinds (sides 2, 4, 6, 8, 10, 12, 20, 100).
struct TtSimShapes {
  TtDieHull hulls[TT_DIE_KIND_COUNT];
  u32 ready;
};

// "coin", "d4" ... "d20"; "d100" for any index above 6.
const char* tt_die_name(u32 kind_index);
// Kind index of a side count; 2 for counts not in the list.
u32 tt_die_kind_index(u32 sides);
// Label of a face value ("H"/"T", "0" on a d10's 10, "00" on a d100's 10 ...).
const char* tt_die_face_label(u32 sides, u32 value);
// Copies a built shape into the simulation's record (shape = the hull pointer).
void tt_die_hull_from_shape(TtDieHull* out, const TtDieShape* shape);
// Value of the face that points up for the rotation; best gets the winning up component.
i32 tt_die_face_from_rotation(const TtDieHull* hull, quat rotation, f32* best);
// The same over the fixed tables: sides 20 the twenty-sided table, anything else the six-sided one.
i32 tt_die_face_fixed(quat rotation, u32 sides, f32* best);
// The settle system's reading: the fixed tables for the d6 and d20 kinds, else the kind's hull.
i32 tt_die_read_face(const TtDieHull* hulls, u32 sides, quat rotation);
// Writes a throw's random linear and angular velocity (six draws, ten for a coin).
void tt_die_throw_velocity(u32* rng, u32 sides, v3 position, RigidBody* body);
// The shortest rotation that turns `from` into `to`.
quat tt_quat_from_to(v3 from, v3 to);
// The rotation that turns the hull's rest normal straight down.
quat tt_die_rest_rotation(const TtDieHull* hull);
// The up direction of a face value of the fixed tables or the hull; false when there is none.
bool tt_die_value_direction(const TtDieHull* hulls, u32 sides, u32 value, v3* out);
// The next colour of the next-style cycle 4, 5, 6, 7, 8, 9, 13 (others go to 4).
u32 tt_color_cycle_at(u32 color);
// Builds the eight hulls into the TtSimShapes singleton once (first lane; no-op when it exists).
void tt_sim_init(EcsWorld* world);
// The TtSimShapes singleton or null.
TtSimShapes* tt_sim_shapes_get(EcsWorld* world);

// ---- table singletons --------------------------------------------------------------------------

// The frame step the game uses, the table clock and the game frame count.
struct TableClock {
  f32 dt;
  f32 elapsed;
  u32 frames;
  u32 wall_clock;      // 1 when the frame sets wall_seconds (the auto-save then counts it)
  f64 wall_seconds;    // wall time of this frame, seconds from any fixed origin
};

// Grid and hex snapping settings.
struct TableGrid {
  u32 mode;          // 0 off, 1 square, 2 hex
  f32 cell;          // square cell size, metres
  u32 snap;
  f32 half_x;        // snapping area half extents, metres
  f32 half_z;
  u32 terrain_snap;
  f32 hex_radius;
  u32 hex_pointy;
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

// Table audio: master volume, mute, the last variant of each cue kind and the play counter.
struct TableAudioState {
  f32 master_volume;
  u32 muted;
  u8 last_variant[13];
  u8 _pad[3];
  u32 play_count;
  u32 quiet;
};

// The orbit camera; focus (the look-at point) comes first. The framing fields are run-time only:
// the goal pose kept when the board was framed and the framed distance.
struct TableCamera {
  v3 focus;
  f32 yaw;
  f32 pitch;
  f32 distance;
  f32 yaw_goal;
  f32 pitch_goal;
  f32 distance_goal;
  v3 focus_goal;
  u32 top_down;
  f32 pitch_before_top_down;
  u32 orbiting;
  u32 panning;
  f32 last_pointer[2];
  u32 previous_view_saved;
  f32 previous_view[7];   // focus_goal (3), yaw_goal, pitch_goal, distance_goal, top_down
  f32 framed_distance;
};

enum : u32 { TT_GRAB_MAX_RIDERS = 64 };

// The hand of the player: the keyboard cursor, the held and hovered pieces, the carry and the
// drop preview. The riders are the pieces lifted with a held terrain tile.
struct TableGrab {
  u32 kbd_active;
  u32 kbd_leaving;
  u32 kbd_down;
  u32 kbd_pressed;
  u32 kbd_released;
  v3 kbd_cursor;
  u64 held;
  u64 hover;
  union {
    v3 table_point;  // where the pointer's ray meets the table plane
    v3 drag_point;   // the same point under its older name
  };
  v3 grab_origin;
  u32 unused[4];
  f32 yaw;
  u32 face_down;
  f32 lift;
  u32 preview_valid;
  v3 preview_pos;
  u32 rotate_step_deg;
  v3 carry_pos;
  v3 throw_vel;
  f32 stack_height;
  f32 snap_yaw_deg;
  u32 rider_count;
  f32 lifted_yaw;
  u64 riders[TT_GRAB_MAX_RIDERS];
  v3 rider_offsets[TT_GRAB_MAX_RIDERS];
};

// Per-frame table requests, 74 words of 32 bits (see tt_intent_field_find for the names).
struct TableIntent {
  u32 spawn_mini, spawn_d6, spawn_d20, deck_draw, deck_shuffle, deck_deal, deal_count, deal_target, deal_target_next,
      view_next_seat, view_seat, turn_advance, cube_action, undo, redo, save_table, load_table, spawn_purse,
      library_toggle, spawn_library_item, zone_seat, hud_seat_choice, roll_all_dice, grid_mode_next,
      grid_snap_toggle, terrain_snap_toggle, terrain_demo_load, library_tab, terrain_biome, terrain_item_place,
      sheet_preset, sheet_grid, sheet_flag_toggle, pick_image, build_sample_deck, build_token, build_standee,
      build_battlemap, board_restore, export_table, import_export, save_object, spawn_saved_object, classic_load,
      mod_workspace_open, camera_top_toggle, toolbox_panel_toggle, table_settings_toggle, table_shape, table_size,
      table_frame, table_surface, table_room, table_preset, audio_mute_toggle;
  i32 audio_volume_step;
  u32 toolbox_save, toolbox_load_default, table_reset, import_model;
  i32 toolbox_spawn, toolbox_rescale;
  f32 toolbox_scale;
  i32 zone_edit;
  f32 zone_grow_x, zone_grow_z;
  i32 zone_remove;
  u32 sheet_finish, sheet_landscape_toggle, zone_add, zones_randomize, scores_toggle, picker_toggle, visual_style;
};
static_assert(sizeof(TableIntent) == 74 * 4, "TableIntent is 74 words");

enum TtIntentType : u32 { TT_INTENT_U32 = 0, TT_INTENT_I32 = 1, TT_INTENT_F32 = 2 };
// The word of a TableIntent field by name: false when there is none.
bool tt_intent_field_find(const char* name, u32 name_len, u32* out_word, u32* out_type);
// Writes a field from its text value ("table_intent: unknown field '%'" style errors are the
// caller's); false when the name is unknown or the value does not parse.
bool tt_intent_set(TableIntent* intent, const char* name, u32 name_len, const char* value, u32 value_len);

enum TableZoneKind : i32 {
  TT_ZONE_HAND = 0,
  TT_ZONE_HIDDEN = 1,
  TT_ZONE_LAYOUT = 2,
  TT_ZONE_RANDOMIZER = 3,
};
enum : u32 { TT_ZONE_MAX = 16 };

struct TableZone {
  i32 kind;       // TableZoneKind
  i32 seat;       // 0..3
  f32 center[2];  // x, z
  f32 half[2];    // along the zone's own x and z
  f32 yaw;
  u64 fog_entities[3];
  u32 fog_ready;
};

struct TableZones {
  u32 zone_count;
  TableZone zones[TT_ZONE_MAX];
  u32 dirty;
};

// The turn state shared by everyone.
struct TableTurns {
  u32 view_seat;       // the seat whose view the local screen shows
  u32 turn_seat;       // whose turn it is
  u32 round;
  u32 classic;         // 3 backgammon, 4 the 19 x 19 board game
  u32 puzzle;
  u32 puzzle_solved;
  u8 practice_state[24];
  u32 seat_mask;
  u32 cube_power;
  u32 cube_owner;
  u32 cube_offered;    // seat + 1 of an unanswered double
  u32 cube_winner;
  u32 rolled;
  u64 cube_entity;
};

enum : u32 { TT_SELECTION_MAX = 64, TT_PLATES_MAX = 64 };

// The local player's selection and marquee.
struct TableSelection {
  u32 count;                        // 0..64
  u64 ids[TT_SELECTION_MAX];        // in selection order
  v3 offsets[TT_SELECTION_MAX];     // from the dragged piece while a group is carried
  u32 marquee_active;
  f32 marquee_start[2];             // pixels
  f32 marquee_end[2];
};

enum : u32 { TT_PLATE_RECORDS = 32 };

// Face plates of face-up decks.
struct TableDeckPlates {
  u32 plate_count;
  u64 decks[TT_PLATE_RECORDS];
  u64 plates[TT_PLATE_RECORDS];
  u32 card_ids[TT_PLATE_RECORDS];
};

// Digit plates of counters.
struct TableCounterPlates {
  u32 counter_count;
  u64 counters[TT_PLATE_RECORDS];
  u64 digits[TT_PLATE_RECORDS][4];
  i32 values[TT_PLATE_RECORDS];
};

struct TableRuler {
  u32 active;
  v3 from;
  v3 to;
};

enum : u32 { TT_HISTORY_SLOTS = 64 };
static constexpr u64 TT_HISTORY_BUDGET = 8388608;

// One undo snapshot: its arena, its JSON text and length; all zero when empty.
struct TableHistorySlot {
  Arena* arena;
  char* text;
  u32 length;
};

// The undo history's snapshot ring and change flag.
struct TableHistory {
  TableHistorySlot slots[TT_HISTORY_SLOTS];
  u64 total_bytes;
  u32 oldest;
  u32 current;
  u32 newest;
  u32 has_snapshots;
  u32 dirty;          // the table changed since the last snapshot
  f32 quiet_seconds;
  u64 written_hash;   // the document last saved or auto-saved (tt_document_hash), 0 for none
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
};

struct TtContextMenu {
  u32 open;
  u64 target;
  v3 position;
  f32 screen_x, screen_y;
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

// ---- zones -------------------------------------------------------------------------------------

// Appends a copy of the zone (fog entities zeroed) while fewer than 16 exist; sets dirty.
void tt_zone_add(EcsWorld* world, const TableZone* zone);
// Clears the zones and adds the four default hands.
void tt_zones_default_hands(EcsWorld* world);

// ---- sound cues --------------------------------------------------------------------------------

enum TtSfxCue : u32 {
  TT_SFX_CARD_FLICK = 0,
  TT_SFX_CARD_SLIDE = 1,
  TT_SFX_CARD_FLIP = 2,
  TT_SFX_CARD_SHUFFLE = 3,
  TT_SFX_DIE_FELT = 4,
  TT_SFX_DICE_CLATTER = 5,
  TT_SFX_DIE_RAIL = 6,
  TT_SFX_CHIP_CLACK = 7,
  TT_SFX_PAWN_WOOD = 8,
  TT_SFX_BAG_IN = 9,
  TT_SFX_BAG_OUT = 10,
  TT_SFX_COIN_FLIP = 11,
  TT_SFX_TABLE_AMBIENCE = 12,
  TT_SFX_COUNT = 13,
};
enum : u32 { TT_SFX_ENTRIES = 31 };

enum TtTableClip : u32 {
  TT_CLIP_TURN = 0,
  TT_CLIP_PING = 1,
  TT_CLIP_SWOOSH = 2,
  TT_CLIP_RATTLE = 3,
  TT_CLIP_RANDOMIZE = 4,
  TT_CLIP_TICK = 5,
  TT_CLIP_DIE_REST = 6,
  TT_CLIP_TIMER = 7,
  TT_CLIP_COUNT = 8,
};

// Variants of a cue kind and its first entry in the flat list of 31 (0 for kinds out of range).
u32 tt_sfx_variant_count(u32 kind);
u32 tt_sfx_first_entry(u32 kind);
// The asset path of an entry ("tabletop/sfx/card_flick_01.qxt" ...), null above 30.
const char* tt_sfx_entry_path(u32 entry);

// ---- table audio ---------------------------------------------------------------------------------
// The table plays through the engine's audio system (engine/audio/audio_ecs.h): the rig below owns
// its record and binds it as the world's "AudioSystem" resource.

// ---- the table's audio rig ------------------------------------------------------------------------

struct TtAudioRig {
  Arena* arena;                 // synthesised samples
  Allocator allocator;
  AudioSystem audio;            // the engine's audio system, bound as the world's "AudioSystem"
  EcsWorld* world;
  u32 rng;                      // seeded with 0xA0D10321
  u64 sounds[TT_SFX_ENTRIES];   // 0 for an entry that did not load
  u64 clips[TT_CLIP_COUNT];     // 0 for a clip that did not synthesise
  u64 stems[3];
  u64 ambience[4];              // room tone and the three stems
  u32 ambience_started;
  u32 ambience_silenced;
  f32 applied_master, applied_sfx, applied_ambience;  // -1 until first applied
  f32 ambience_gains[4];
  u8 last_variant[TT_SFX_COUNT];
  u32 play_count;
};

// Once a frame: mute and volume requests, bus gains on change, the listener, the ambience's start
// (once, when ready) and its cross-fade toward the room's preset. Nothing without rig or world.
void tt_audio_update(TtAudioRig* rig, EcsWorld* world, v3 eye, bool ambience_ready, f32 sfx_volume, f32 ambience_volume);
// One smoothing step of an ambience voice's gain toward its target.
f32 tt_audio_smooth_gain(TtAudioRig* rig, u32 voice, f32 current, f32 target, f32 seconds);

// Builds the rig: creates its AudioSystem and binds it to the world, loads the 31 cue entries
// through the world's AssetSystem, makes sources of the 8 clips and 3 stems, and binds the
// "TtAudioRigRef" resource to it.
void tt_audio_init(TtAudioRig* rig, EcsWorld* world);
// The rig bound to the world, or null.
TtAudioRig* tt_audio_rig_of(EcsWorld* world);
// Plays a cue kind; returns the voice (0 when nothing played).
u64 tt_audio_play_cue(TtAudioRig* rig, EcsWorld* world, u32 kind, f32 volume, f32 pitch, u32 positioned, v3 position);
u64 tt_audio_play_ui_cue(EcsWorld* world, u32 kind, f32 volume, f32 pitch);
u64 tt_audio_play_cue_at(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch);
void tt_audio_play_clip(TtAudioRig* rig, EcsWorld* world, u32 clip, u32 spatial, v3 position, f32 volume);
void tt_audio_play_clip_2d(EcsWorld* world, u32 clip, f32 volume);
// One received remote sound: dropped while muted; volume and pitch clamped.
void tt_net_sfx_play(EcsWorld* world, u32 kind, v3 position, f32 volume, f32 pitch);

// ---- piece meshes (simulation half) -------------------------------------------------------------

enum : u32 { TT_TABLE_MAX_COLLIDERS = 48 };

// What the table build draws (all handles 0 until built; none without a renderer): the base, felt
// and rim meshes and entities, the corner accents, the frame and surface materials, the furnished
// room's meshes, materials, textures, entities and lights, and the style's corner model (its first
// submesh and material, 0 while the style has none loaded).
enum : u32 { TT_ROOM_COUNT = 6, TT_ROOM_PARTS = 10, TT_ROOM_LIGHTS = 3 };
struct TtTableVisuals {
  u64 table_submeshes[3];  // base, felt, rim
  u64 table_entities[3];   // TableBase, TableFelt, TableRim
  u64 corner_accents[4];
  u64 frame_materials[8];
  u64 surface_materials[8];
  u32 materials_built;
  u32 room_mesh_builds;  // times the room's meshes, textures and materials were built
  u64 room_submeshes[TT_ROOM_PARTS];
  u64 room_materials[TT_ROOM_PARTS];
  u64 room_entities[TT_ROOM_PARTS];
  u64 room_lights[TT_ROOM_LIGHTS];
  u64 room_textures[2];  // oak floor, wool
  u64 corner_submesh;
  u64 corner_material;
};

// One visual style's built-in models (slots "hero", "bastion", "meeple", "loot_bag", "coin_purse",
// "token", "table_corner") with each model's first submesh, its material and the sixteen colour
// variants of slots 0, 1, 2 and 5, and its 26 piece thumbnails (asset, texture, progress).
enum : u32 { TT_STYLE_MODELS = 7, TT_STYLE_THUMBS = 26, TT_BOARD_MATS = 13 };
struct TtModelSet {
  u64 model_assets[TT_STYLE_MODELS];
  u64 models[TT_STYLE_MODELS];
  u64 model_submeshes[TT_STYLE_MODELS];
  u64 model_materials[TT_STYLE_MODELS];
  u64 model_colour_materials[TT_STYLE_MODELS][16];
  u32 model_loaded[TT_STYLE_MODELS];
  u32 model_failed[TT_STYLE_MODELS];
  u64 thumb_assets[32];
  u64 thumb_textures[32];
  u32 thumb_uploaded[32];
  u32 thumb_resolved[32];
};

// What the factories take from the piece library: the eight die hulls (kept alive in the library's
// arena), the chip hull and the table's static colliders.
struct TtMeshes {
  Arena* arena;
  TtDieHull die_hulls[TT_DIE_KIND_COUNT];
  HullBlob* chip_hull;
  TtTableVisuals visuals;  // the table build's meshes, entities, materials and room
  u64 board_collider;
  u64 table_colliders[TT_TABLE_MAX_COLLIDERS];
  u32 table_collider_count;
  i32 modern_style;
  // Dice, chips and counter (tt_poly_atlas_build): the shapes in kind order d2 ... d100 with their
  // hulls in `arena`, and, with a renderer, the meshes (the d6 and d20 entries belong to their own
  // generators), the atlas and its materials. Palette materials are 0 until made; the atlas
  // clones then start from the renderer's default material.
  TtDieShape dice_shapes[TT_DIE_KIND_COUNT];
  HullBlob* d20_hull;
  u64 dice_meshes[TT_DIE_KIND_COUNT];
  u64 palette[17];
  u64 dice_palette_materials[16];
  u64 dice_gold_material;
  u64 chip_meshes[5];
  u64 chip_materials[5];
  u64 counter_mesh;
  u64 digit_plates[11];
  u64 dice_material;
  u64 dice_atlas;
  // Procedural wood, felt, cloth, stone and metal sets and the emerald felt's baize (GPU textures;
  // tt_proc_textures_build).
  u64 proc_albedo[5];
  u64 proc_normal[5];
  u64 proc_orm[5];
  u64 baize_texture;
  // The piece library (tt_assets_init): shape meshes by shape index, the chess sets (pawn, rook,
  // knight, bishop, queen, king), the palette's piece-atlas clones, card meshes by back design and
  // card, deck blocks, the piece atlas, the court portraits (360 x 146 RGBA8 in `arena`, or null),
  // the fog material's asset, material and noise texture, the "GameBoard" entity and its mesh.
  u64 meshes[23];
  u64 chess_black[6];
  u64 chess_ivory[6];
  u64 palette_atlas[16];
  u64 card_meshes[4][52];
  u64 deck_meshes[4];
  u64 piece_atlas;
  const u8* court_portraits;
  u64 fog_material_asset;
  u64 fog_material;
  u64 fog_noise;
  u64 game_board_entity;
  u64 board_mesh;
  // Board mats: the image assets and their textures by preset x 2 (+1 for the thumbnail), and the
  // tiled mat board last built (its mesh, material, entity, tile size and image).
  u64 board_mat_assets[24];
  u64 board_mat_textures[24];
  u64 mat_board_mesh;
  u64 mat_board_material;
  u64 mat_board_entity;
  f32 mat_board_tile_m;
  u64 mat_board_texture;
  // Visual styles: the style shown (0 Realistic, 1 Modern), the requests of the per-frame update and
  // the two styles' model sets (0 "real", 1 "mod").
  u32 style;
  u32 piece_models_dirty;
  u32 corner_accents_dirty;
  TtModelSet model_sets[2];
};

// Builds the die and chip hulls. Logs which die kinds failed. The board surface's static
// collider comes with the piece library (tt_assets_init).
void tt_meshes_init(TtMeshes* meshes, EcsWorld* world);

// The table outline for shapes 1..3 (and the rectangle for any other) at an inset; at most 32.
u32 tt_table_outline(const TableStyle* style, f32 inset, f32* out_xz);
// A static box collider of the table; nothing once 48 exist.
void tt_table_add_static_collider(EcsWorld* world, TtMeshes* meshes, v3 position, quat rotation, v3 half);
// Tears down and rebuilds the table's colliders from the style: the slab and the rim walls.
void tt_table_build(EcsWorld* world, TtMeshes* meshes, const TableStyle* style, u32 fit_zones);

// ---- spawning ------------------------------------------------------------------------------------

// The spawn without anything to draw: an entity with LocalTransform, WorldTransform, its name and
// the binding's EcsVisibility (shown, casting shadows), and no render instance.
struct TtSpawnDesc {
  v3 position;
  quat rotation;
  v3 scale;
  const char* name;
};
u64 tt_entity_spawn(EcsWorld* world, const TtSpawnDesc* desc);
// The name given at spawn ("" when none).
const char* tt_entity_name(EcsWorld* world, u64 entity);
// Gives an entity the game's name record (what tt_entity_spawn gives), cut to 63 bytes.
void tt_entity_set_name(EcsWorld* world, u64 entity, const char* name);

// Half extents of a figure mesh.
v3 tt_piece_kind_size(u32 mesh);
// "Walnut" ... "Leather"; "Plain" above 15.
const char* tt_color_name(u32 color);
// "Ace of Spades" ... (id modulo 52).
void tt_card_label(u32 card, char* out, u32 size);
// A deck's half thickness for n cards.
f32 tt_deck_half_thickness(u32 cards);

u64 tt_spawn_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 card, u32 back);
u64 tt_spawn_deck_of_cards(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* cards, u32 count, u32 back,
                           const char* label);
u64 tt_spawn_standard_deck(EcsWorld* world, TtMeshes* meshes, v3 position, const u8* leave_out, u32 leave_count,
                           u32 back, const char* label);
u64 tt_spawn_die(EcsWorld* world, TtMeshes* meshes, v3 position, u32 sides, u32 color, const char* label);
u64 tt_spawn_figure(EcsWorld* world, TtMeshes* meshes, v3 position, u32 mesh, u32 color, const char* label);
u64 tt_spawn_coin(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label);
u64 tt_spawn_bag(EcsWorld* world, TtMeshes* meshes, v3 position, u32 color, const char* label, bool infinite,
                 const PieceBagItem* items, u32 count);
u64 tt_spawn_chip(EcsWorld* world, TtMeshes* meshes, v3 position, u32 chip_color, const char* label);
u64 tt_spawn_counter(EcsWorld* world, TtMeshes* meshes, v3 position, i32 value, const char* label);
// The starter set: resets the turns, registers "card_motion", makes the 20 pieces, adds the hands.
void tt_spawn_starter_set(EcsWorld* world, TtMeshes* meshes);
// The console command card_motion over `world`: one line per card and deck.
void tt_cmd_card_motion(EcsWorld* world);

// ---- drawn pieces ----------------------------------------------------------------------------------

// The piece library the world's pieces, plates and fog are drawn from (the factories attach theirs
// when the world has a renderer); null when none was attached.
void tt_meshes_attach(EcsWorld* world, TtMeshes* meshes);
TtMeshes* tt_meshes_of(EcsWorld* world);
// The sub-mesh and material a piece is drawn with (0 where the library has none).
struct TtPieceVisual {
  u64 submesh;
  u64 material;
};
struct TtPieceLook {
  u32 kind;      // PieceKind
  u32 mesh;      // figure shape, chip colour
  u32 color;     // colour index (above 15: Ivory)
  u32 sides;     // dice
  u32 card;      // cards
  u32 back;      // cards and decks
  u32 infinite;  // bags
};
TtPieceVisual tt_piece_visual(const TtMeshes* meshes, const TtPieceLook* look);
// Spawns through the renderer binding with `look` when the world has a renderer and the library's
// sub-mesh and material exist, else as tt_entity_spawn (no instance); both carry the name.
u64 tt_drawn_spawn(EcsWorld* world, TtMeshes* meshes, const TtPieceVisual* look, const TtSpawnDesc* desc);
// Recolours a piece: its colour index and its sub-mesh instance's material (dice from the set they
// were made with, the coin-like die and every other piece the colour's piece material). Nothing for
// an index above 15 or an entity without TablePiece or sub-mesh instance.
void tt_piece_set_color_index(EcsWorld* world, u64 entity, u32 color);
// The piece's sub-mesh takes a material (nothing without a drawn instance, a renderer or a material
// the renderer knows).
void tt_piece_set_material(EcsWorld* world, u64 entity, u64 material);

// ---- dice operations -------------------------------------------------------------------------------

// Throws a die from the table generator (silently refused by the backgammon gate).
void tt_die_roll(EcsWorld* world, u64 entity);
// Turns a die to show `value` and puts its body to sleep; nothing when the value is no face.
void tt_die_set_value(EcsWorld* world, const TtDieHull* hulls, u64 entity, u32 value);

// ---- grid and hex snapping ---------------------------------------------------------------------------

enum TableGridMode : u32 { TT_GRID_OFF = 0, TT_GRID_SQUARE = 1, TT_GRID_HEX = 2 };

struct TtHexStack {
  i32 q, r;
  f32 base;       // bottom above the board surface, at least 0
  f32 thickness;
};

struct TtHexSnap {
  i32 q, r;
  f32 x;
  f32 top;        // highest top in the cell, 0 when empty
  f32 z;
  f32 yaw_deg;    // snapped to a multiple of 60
};

// The position snapped to its square or hex cell centre when snapping applies; height unchanged.
v3 tt_grid_snap(const TableGrid* grid, v3 position);
// Turns the terrain snap on or off.
void tt_grid_set_mode(EcsWorld* world, bool on);
// Axial cell of a position for hexes of corner-to-corner size s.
void tt_hex_cell_at(v3 position, f32 size, bool pointy, i32* q, i32* r);
// The centre of an axial cell (y 0).
v3 tt_hex_cell_center(i32 q, i32 r, f32 size, bool pointy);
TtHexSnap tt_hex_snap(v3 position, f32 yaw_deg, f32 size, bool pointy, const TtHexStack* stacks, u32 count);
// Occupied terrain cells with their heights (see the stacking rule); returns the records written.
u32 tt_hex_gather_stacks(EcsWorld* world, EcsQuery* pieces, const TableGrid* grid, u64 excluded, const TableGrab* grab,
                         TtHexStack* out, u32 capacity);
// Fills the grab's riders: the pieces resting, directly or through others, on the lifted piece.
void tt_grab_gather_riders(EcsWorld* world, EcsQuery* pieces, u64 lifted, TableGrab* grab);

// ---- piece operations ----------------------------------------------------------------------------------

// Scale clamped to 0.2..6 (a non-finite scale changes nothing); collider, heights and radius follow.
void tt_piece_set_scale(EcsWorld* world, u64 entity, f32 scale);
void tt_piece_set_locked(EcsWorld* world, u64 entity, bool locked);
// The tint of a piece (0xRRGGBBAA, 0 for none).
void tt_piece_set_color(EcsWorld* world, u64 entity, u32 tint_rgba);
// 1 when the state changed.
u32 tt_piece_set_state(EcsWorld* world, TtMeshes* meshes, u64 entity, u32 state);
// Places a piece at rest at height + 0.008; non-finite input changes nothing.
void tt_piece_place(EcsWorld* world, u64 entity, v3 position, f32 height, quat rotation);
u32 tt_piece_usable_by_seat(EcsWorld* world, u64 entity);
void tt_piece_apply_material(EcsWorld* world, u64 entity, u32 finish);
// A copy of a piece beside it, or 0.
u64 tt_piece_duplicate(EcsWorld* world, TtMeshes* meshes, u64 entity);
// Extra damping of moving flat pieces (cards, decks, tokens, chips).
void tt_flat_piece_damping(EcsWorld* world, EcsQuery* pieces, u64 held, f32 dt);
// The entity on chess square 0..63 (cells of 0.09 m), or 0.
u64 tt_chess_piece_at(EcsWorld* world, EcsQuery* pieces, i32 square, u64 skip);

// ---- turns ------------------------------------------------------------------------------------------

enum TtCubeAction : u32 { TT_CUBE_OFFER = 1, TT_CUBE_TAKE = 2, TT_CUBE_DROP = 3 };

// "South", "West", "North", "East" (the seat name; player names join it once rooms exist).
const char* tt_seat_label(u32 seat);
u32 tt_turns_active_mask(const TableTurns* turns);
u32 tt_turns_next_seat(const TableTurns* turns);
void tt_turns_advance(EcsWorld* world);
bool tt_turns_can_offer_double(const TableTurns* turns);
void tt_doubling_cube_action(EcsWorld* world, u32 action, u32 seat);
// "m:ss" of the turn clock.
void tt_turn_clock_text(char* out, u32 size, f32 seconds);
// The point snap of the 19 x 19 board; true when the position was snapped.
bool tt_board_snap_point(EcsWorld* world, const TableGrid* grid, u64 piece, v3* position);

// ---- decks and cards ----------------------------------------------------------------------------------

// The deck search's name of a standard card: "A of Spades" ...
void tt_card_name(u32 card, char* out, u32 size);
// Fisher-Yates over the bytes with the generator (nothing drawn for fewer than 2).
void tt_shuffle_bytes(u8* bytes, u32 count, u32* rng);
void tt_deck_shuffle(EcsWorld* world, u64 deck);
// Mode 1 shuffles, 2 deals `count` (to the table when hand is 0, else into seat hand - 1's hand),
// any other draws one card. Deck 0: the first deck on the table (or a new one when there is none).
void tt_deck_deal(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 deck, u32 mode, u32 count, u32 hand);
u32 tt_card_deal_one(EcsWorld* world, TtMeshes* meshes, u64 deck, u32 count, v3 start, v3 step, quat rotation);
u64 tt_deck_draw_card(EcsWorld* world, TtMeshes* meshes, u64 deck, v3 position, bool face_up);
void tt_deck_update_collider(EcsWorld* world, u64 deck);
void tt_deck_cut(EcsWorld* world, TtMeshes* meshes, u64 deck);
void tt_deck_pull(EcsWorld* world, TtMeshes* meshes, u64 deck, u32 position);
void tt_deck_gather(EcsWorld* world, EcsQuery* pieces, u64 deck);
void tt_deck_spread(EcsWorld* world, TtMeshes* meshes, u64 deck);
// Appends a card's id or a deck's ids (bottom first) to a list of at most 128.
void tt_card_list_append_piece(EcsWorld* world, u64 piece, u8* list, u32* count);
// 1 when the dropped card or deck joined the nearest card or deck; a stack past 128 cards is refused.
u32 tt_deck_stack_onto(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 piece);

// ---- scheduled systems -----------------------------------------------------------------------------

// Defines (once per world) and enqueues the piece flight, die settling and zone visibility systems
// for this frame's flush; first lane only.
void tt_sim_register_systems(EcsWorld* world);
// The bodies' per-row steps, as the systems run them.
void tt_fly_row(TablePiece* p, WorldTransform* t, LocalTransform* local, RigidBody* rb, CardStack* stack, f32 dt);
void tt_settle_row(DiePiece* die, const RigidBody* rb, const WorldTransform* t, const TtSimShapes* shapes, bool held,
                   f32 dt, bool* changed);
// Whether a point lies inside a zone (the border counts as inside).
bool tt_zone_contains(const TableZone* zone, f32 x, f32 z);

// ---- bags -------------------------------------------------------------------------------------------

// Makes a bag record's piece with its default name at a position; 0 for kinds that are not remade.
u64 tt_piece_default_name(EcsWorld* world, TtMeshes* meshes, const PieceBagItem* item, v3 position);
// Takes record `index` (a random one when negative) and makes its piece above the bag, or 0.
u64 tt_bag_take(EcsWorld* world, TtMeshes* meshes, u64 bag, i32 index);
// Puts a dropped piece into the bag under it; true when the piece went in (and no longer exists).
bool tt_bag_put(EcsWorld* world, u64 piece, EcsQuery* pieces);

// ---- zones and hands (the rest) -----------------------------------------------------------------------

i32 tt_zone_find_at(const TableZones* zones, f32 x, f32 z, i32 kind);
void tt_zone_remove(EcsWorld* world, u32 index);
void tt_zones_clear(EcsWorld* world);
void tt_zones_fit_table(EcsWorld* world, const TableStyle* style);
// Non-finite growth changes nothing.
void tt_zone_resize(EcsWorld* world, u32 index, f32 dx, f32 dz);
void tt_zone_arrange(EcsWorld* world, EcsQuery* pieces, u32 index, bool instant);
u32 tt_zone_randomize(EcsWorld* world, EcsQuery* pieces, i32 index);
void tt_zone_fog_apply(EcsWorld* world, TableZone* zone);
void tt_zones_update_visibility(EcsWorld* world);
void tt_visibility_set(EcsWorld* world, u64 entity, bool visible);
bool tt_hand_add(EcsWorld* world, u64 entity);
void tt_hands_update(EcsWorld* world, EcsQuery* pieces, bool instant);

// ---- selection and table reset ---------------------------------------------------------------------

// The renderer's camera record (engine/rendering/rendering.h); the table camera drives it.
struct Camera;

// Replaces the selection with the pieces projected inside the rectangle of two pixel corners.
u32 tt_selection_update(EcsWorld* world, const Camera* camera, EcsQuery* pieces, f32 ax, f32 ay, f32 bx, f32 by,
                        f32 width, f32 height);
// Empties the table: turns (seat mask kept), grab, selection, every piece, every zone.
void tt_table_clear(EcsWorld* world, EcsQuery* pieces);

// ---- table audio synthesis ----------------------------------------------------------------------------

enum TtAmbienceStem : u32 { TT_STEM_ROOM = 0, TT_STEM_AIR = 1, TT_STEM_DRONE = 2, TT_STEM_COUNT = 3 };
enum : u32 { TT_AUDIO_RATE = 44100, TT_STEM_SAMPLES = 88200 };

// Sample count of a clip (0 for clips out of range).
u32 tt_audio_clip_samples(u32 clip);
// 16-bit mono samples at 44.1 kHz from `allocator`; false (nothing allocated) when silent.
bool tt_audio_synth_clip(u32 clip, Allocator* allocator, i16** out, u32* count);
bool tt_audio_synth_stem(u32 stem, Allocator* allocator, i16** out, u32* count);
// Finishing of a float buffer (cleaned, optionally shaped with fades, scaled to a target RMS with
// peak 0.92 at most, rounded to 16 bits); false when silent.
bool tt_audio_finish_pcm(f64* samples, u32 count, u32 fade_in, u32 fade_out, f64 target_rms, bool shape,
                         Allocator* allocator, i16** out);

// ---- deck and counter plates ----------------------------------------------------------------------

// What a plate shows (the sub-mesh the renderer will draw): a card id of a deck back, or a glyph
// (0..9 digits, 10 the minus sign).
struct TtPlateMesh {
  u32 kind;   // 0 card face, 1 glyph
  u32 index;  // card id, or glyph
  u32 back;
};

// The glyphs of a counter value (at most 4, sign included); returns their count.
u32 tt_counter_glyphs(i32 value, u32 out[4]);
void tt_deck_plates_update(EcsWorld* world, EcsQuery* pieces);
void tt_counter_plates_update(EcsWorld* world, EcsQuery* pieces);

// ---- the game's JSON --------------------------------------------------------------------------------

struct JsonReader;
struct StringBuilder;

// What a tree node holds; every failure reads as TT_JSON_NULL.
enum TtJsonKind : u32 {
  TT_JSON_NULL = 0,
  TT_JSON_BOOL = 1,
  TT_JSON_NUMBER = 2,
  TT_JSON_STRING = 3,
  TT_JSON_ARRAY = 4,
  TT_JSON_OBJECT = 5,
};

enum : u32 {
  TT_JSON_MAX_DEPTH = 32,  // levels of nesting below the root
};

// One node of a parsed document. Strings, item arrays and key arrays come from the parse's
// allocator and live as long as it does; members keep document order, duplicates included.
struct TtJsonValue {
  u32 kind;              // TtJsonKind
  f64 number;            // a number; 1 or 0 for a boolean
  const char* string;    // unescaped text of a string node, else null
  u32 count;             // elements or members
  TtJsonValue* items;    // elements / member values, inline
  const char** keys;     // member names parallel to items (null entries for an array)
};
static_assert(sizeof(TtJsonValue) == 48, "json node");

// Parses one value at the reader's cursor (started with json_reader_init) into a tree; depth 0
// for the root. Never fails loudly: a malformed container, a value nested deeper than 32 levels or
// a container that the allocator has no room for is a null node (the last logged once per
// parse). The cursor is left after the value read.
TtJsonValue tt_json_parse_value(JsonReader* reader, Allocator* allocator, u32 depth);
// The whole text (NUL-terminated) as a tree.
TtJsonValue tt_json_parse_text(const char* text, Allocator* allocator);

// ---- UTF-8 text -----------------------------------------------------------------------------------

// The bytes of the longest start of `text` (up to its NUL) of at most max_bytes that is whole,
// well-formed UTF-8 characters: a fixed-size text is never cut inside a character.
u32 tt_utf8_prefix(const char* text, u32 max_bytes);
// Copies that start of `text` for `capacity` bytes with its NUL into `out`; returns its length.
u32 tt_text_set(char* out, u32 capacity, const char* text);
void tt_string32_set(String32Bytes* out, const char* text);
void tt_string64_set(String64Bytes* out, const char* text);
void tt_string128_set(String128Bytes* out, const char* text);
// The bytes of text[0..len) that belong to no well-formed UTF-8 character.
u64 tt_utf8_invalid_bytes(const char* text, u64 len);
// Copies text[0..len) to `out` (len bytes of room) without those bytes; returns the length written.
u64 tt_utf8_drop_invalid(const char* text, u64 len, char* out);
// The first member named key of an object node: null when there is none.
const TtJsonValue* tt_json_find(const TtJsonValue* node, const char* key);
// The first member named key when it is a number or a boolean, as f32; else the default.
f32 tt_json_get_number(const TtJsonValue* node, const char* key, f32 fallback);
// The first member named key when it is a string; else the default.
const char* tt_json_get_string(const TtJsonValue* node, const char* key, const char* fallback);

// Writers: no blanks, no line breaks. A null text writes "".
void tt_json_write_string(StringBuilder* sb, const char* text);
// Fixed notation with `decimals` digits after the point, rounded half away from zero; a tiny
// negative keeps its "-"; negative zero prints unsigned; "nan", "inf", "-inf" when not finite.
void tt_json_write_fixed(StringBuilder* sb, f64 value, u32 decimals);
void tt_json_write_vec3(StringBuilder* sb, v3 v);  // [x,y,z], 5 decimals
void tt_json_write_quat(StringBuilder* sb, quat q);  // [x,y,z,w], 5 decimals

// ---- content digests ----------------------------------------------------------------------------

// 64 lower-case hexadecimal digits, NUL-terminated; the rest of the area is zero.
struct TtSha256Digest {
  u32 length;
  char text[128];
};

TtSha256Digest tt_sha256(const void* data, u32 size);
String128Bytes tt_sha256_hex(const void* data, u32 size);  // the same 64 digits and a NUL

// ---- player settings ----------------------------------------------------------------------------

// A display name: trimmed, valid UTF-8 without control characters, at most 31 bytes.
struct TtPlayerName {
  u32 length;
  char text[32];
};

// Cleans a name typed or read from a file: blanks trimmed, invalid UTF-8 and control characters
// dropped, cut at a character boundary to 31 bytes; an id of the form 8-4-4-4-12 hex digits gives
// an empty name.
TtPlayerName tt_player_name_sanitize(const char* text, u32 length);

struct TtCameraBookmark {
  u32 valid;
  f32 focus[3];
  f32 yaw;
  f32 pitch;
  f32 distance;
  u32 top_down;
};

// Pyramid solitaire in progress (88 bytes); a zero seed means none. The game owns the meaning of
// the fields; the settings keep them.
struct TtPyramidProgress {
  u32 seed;
  u32 drawn;
  u32 selected;
  u32 removed[4];
  u32 reserved[15];
};
static_assert(sizeof(TtPyramidProgress) == 88, "pyramid progress record");

// A reversi game against the computer: bit i of a board is square i (row * 8 + column).
struct TtReversiGame {
  u64 black_discs;
  u64 white_discs;
  u64 last_move;          // the bit of the last move, 0 for none
  u32 turn;               // 0 no game, 1 black (B) to move, 2 white (W) to move, 3 game over
  u32 passed;             // 0..2
  u32 seed;
  u32 strategic;          // playing the strategic opponent
  u32 faced_casual;
  u32 counted;            // the finished game's result was added to the records
  u64 review_black;       // the position of a move review
  u64 review_white;
  u64 review_played;      // one bit each: the move played and the suggested one; 0 for no review
  u64 review_alternative;
};

// The legal moves of the side owning `own` against `opponent`, as a bitboard.
u64 tt_reversi_moves(u64 own, u64 opponent);
// The discs a move (one bit) would flip; 0 when the move is not legal.
u64 tt_reversi_flips(u64 own, u64 opponent, u64 move);

// Chess practice: a position is 64 letters (0 empty; "KQRBNP" White, lower case Black), square =
// row * 8 + column, row 0 being rank 8 and column 0 file a.
enum : u32 { TT_CHESS_PRACTICE_FIRST = 0x800000, TT_CHESS_PRACTICE_LAST = 0xFFFFFF };
// Whether the piece on `from` may go to `to` by its own movement (pawns: captures need an occupied
// target, pushes an empty one); check and the target's colour are not looked at.
bool tt_chess_piece_reaches(const u8* board, u32 from, u32 to);
// Whether Black has at least one move that does not leave its king attacked.
bool tt_chess_black_can_move(const u8* board);
// The position of a generated practice id (0x800000..0xFFFFFF) and its mating move; the same id
// always gives the same position and move.
void tt_chess_practice_generate(u32 id, u8* board, u32* from, u32* to);
// The two practice words of the turn record (the generated mating move's from and to squares).
void tt_chess_practice_words(const TableTurns* turns, u32* from, u32* to);

// The player's settings (ECS singleton); saved as "saves/settings.json". Bools are u32 0 or 1.
struct TtSettings {
  TtPyramidProgress pyramid;  // "pyramid"
  TtReversiGame reversi;      // "reversi"
  u32 reversi_casual[3];     // wins, draws, losses
  u32 reversi_strategic[3];
  TtPlayerName display_name;
  TtPlayerName hotseat_names[4];  // South, West, North, East
  u32 name_confirmed;
  f32 ui_scale;          // 0.75 .. 2
  f32 mouse_sens;        // 0.5 .. 2
  u32 invert_orbit;
  u32 gfx_quality;       // 0 Low, 1 Medium, 2 High
  u32 visual_style;      // 0 Realistic, 1 Clean Modern
  f32 master_vol;        // 0 .. 1
  f32 sfx_vol;
  f32 amb_vol;
  u32 reduced_motion;    // "motion"
  u32 key_bindings[26];  // a permutation of 0..25
  u32 recent[3];         // table kinds 0..10, most recent first
  String64Bytes archive_names[3];
  u32 colorblind;
  u32 autosave_minutes;  // "autosaveMin"; 0 is off
  u32 tutorial_done;
  TtCameraBookmark bookmarks[9];
  // Run-time state, never written.
  u32 panel_open;
  u32 save_requested;
  f32 autosave_elapsed;
  u32 autosave_wall_seen;     // autosave_wall_last holds the table clock's wall time of a frame
  f64 autosave_wall_last;
  u32 recovery_offered;
  u32 quality_applied;      // the graphics quality was handed to the renderer
  u32 applied_quality;
  f32 applied_master_vol;   // last synchronised with the table audio; below 0: never
  f32 focus_click_time;     // table-clock time of the last left click on a piece
  u64 focus_click_piece;    // that piece's entity, 0 for none
  u32 peek_active;
  f32 peek_blend;           // 0 normal view .. 1 peek zoom
  f32 peek_saved_focus[3];  // the camera focus from before the peek
  u32 peek_focus_saved;
};

enum : u32 {
  TT_SETTINGS_MAX_BYTES = 8192,  // the settings document never grows beyond this
};

void tt_settings_defaults(TtSettings* settings);
// The "pyramid" member of the settings document: read from its object (null: no game in progress),
// written (with its leading comma) only while a game is in progress.
void tt_pyramid_read(TtSettings* settings, const TtJsonValue* object);
void tt_pyramid_write(StringBuilder* sb, const TtSettings* settings);
// The document as one line without blanks into out (cap bytes with the NUL); its length, or 0
// when it does not fit (nothing usable is left in out).
u32 tt_settings_write_text(const TtSettings* settings, char* out, u32 cap);
// Writes the document atomically to path (folders created). A document that does not fit in
// TT_SETTINGS_MAX_BYTES or a failed write keeps the old file, is logged, and returns false.
bool tt_settings_save(const TtSettings* settings, const char* path);
// Reads a document text into existing settings: members missing or of the wrong type take their
// defaults or keep their values as documented per member; numbers are clamped into their ranges
// (NaN takes the default). A text whose root is not an object changes nothing and is logged
// naming `source`. Parse memory comes from the allocator.
bool tt_settings_load(TtSettings* settings, const char* text, Allocator* allocator, const char* source);

// ---- the table document -------------------------------------------------------------------------
// One JSON object ("schemaVersion" 2) describing the whole table: style, grid, board mat, camera,
// turns, seats, pieces, zones and the scripts text. The undo history, the table saves, the
// auto-save and packages all store this text.

struct InputSnapshot;

// The document of the world's singletons and the pieces of `pieces` (sorted by piece id), built
// in a string builder from `allocator`; the text is NUL-terminated, length without the NUL.
String tt_table_write_json(EcsWorld* world, EcsQuery* pieces, Allocator* allocator);
// Clears the table and rebuilds it from a NUL-terminated document; false (and "table load: not a
// schemaVersion 2 table document" logged, nothing changed) when the root is not a version 2
// object. The camera is read only when apply_camera is set.
bool tt_table_read_json(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* text, bool apply_camera);
// The most pieces a table holds: a document with more is refused as a whole.
enum : u32 { TT_TABLE_MAX_PIECES = 1024 };
// The most piece centres a document may lay in one 2 cm cube (more is a damaged document).
enum : u32 { TT_TABLE_MAX_CLUSTER = 32 };
// Why a parsed document cannot be a table (damaged, another schemaVersion, members of the wrong
// kind, more pieces than a table holds), or null when it can. The text lives until the next call.
const char* tt_table_document_check(const TtJsonValue* root);
// One piece object of the document, at the transform's pose (the hand pose for a piece in a hand).
void tt_json_write_piece_full(StringBuilder* sb, EcsWorld* world, u64 entity, const TablePiece* piece,
                              const WorldTransform* transform);
// One bag item object.
void tt_json_write_saved_piece(StringBuilder* sb, const PieceBagItem* item);
// Makes the piece a piece object describes through the factories; 0 when none was made.
u64 tt_json_read_piece(EcsWorld* world, TtMeshes* meshes, const TtJsonValue* node);
PieceBagItem tt_json_read_saved_piece(const TtJsonValue* node);
// A compact piece object of a generated table; a comma goes first unless *first is set, which
// is cleared afterwards. custom_deck may be null; sides 0 writes no die members.
void tt_json_write_piece(StringBuilder* sb, i32* first, u64 id, const char* kind, const char* label, v3 position,
                         f32 yaw, u32 mesh, u32 color, f32 scale, bool face_up, const char* custom_deck, u32 card,
                         u32 sides);

// ---- undo history and table saves ---------------------------------------------------------------

enum : u32 { TT_HISTORY_ARENA_STEP = 4096 };

// Takes a snapshot of the table now (nothing stored when it equals the current one).
void tt_history_push(EcsWorld* world, EcsQuery* pieces);
// Once per frame after the simulation: a snapshot once the table has been quiet for 0.3 s after
// a change (dt clamped by the caller to 0.05 s).
void tt_history_update(EcsWorld* world, EcsQuery* pieces, f32 dt);
// Once per frame before the table interaction: undo and redo (TableIntent, Ctrl+Z, Ctrl+Y,
// Ctrl+Shift+Z), the save and load requests of TableIntent (files in saves_dir), and the marking
// of the history as dirty when the frame's input changes the table. input may be null.
void tt_history_handle(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const InputSnapshot* input,
                       bool text_input_active, bool pointer_over_ui, const char* saves_dir);
// Frees every snapshot (the history is empty afterwards).
void tt_history_release(TableHistory* history);
// Undo (step -1) or redo (+1) at once, as the requests do; true when a snapshot was loaded.
bool tt_history_step(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, i32 step);
// Saves the table to "<saves>/table_v2.json", the previous file copied to table_v2.prev.json
// first, both written atomically; toasts "Saved table (% KB)" or "Could not write the save file".
bool tt_table_save(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// Loads "<saves>/table_v2.json" with its camera; toasts as the load request does.
bool tt_table_load(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir);

// ---- auto-save and recovery ---------------------------------------------------------------------

#define TT_AUTOSAVE_FILE "autosave_recovery.json"
// Where auto-saves go while the last run's auto-save is offered back and not yet decided.
#define TT_AUTOSAVE_OWN_FILE "autosave_recovery.own.json"

// A 64-bit FNV-1a digest of a document (never 0).
u64 tt_document_hash(const char* text, u64 len);
// Writes the table document atomically to "<saves>/autosave_recovery.json" (to
// "<saves>/autosave_recovery.own.json" while a recovery offer is pending) and remembers its digest.
bool tt_autosave_write(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// The table as it stands counts as saved (start-up, a load): closing then writes nothing.
void tt_autosave_mark_saved(EcsWorld* world, EcsQuery* pieces);
// The auto-save when the table differs from what was last saved or auto-saved (closing the game);
// true when it wrote.
bool tt_autosave_if_changed(EcsWorld* world, EcsQuery* pieces, const char* saves_dir);
// The auto-save timer, once a frame: every autosaveMin minutes of wall time (the table clock's
// wall_seconds when the frame sets it, else `dt`); a stall of any length writes once.
void tt_autosave_tick(EcsWorld* world, EcsQuery* pieces, f32 dt, const char* saves_dir);
// The recovery banner's Restore: the offer ends and the auto-saved table is loaded without its
// camera (the file stays). True when it loaded.
bool tt_autosave_restore(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir);

// ---- session start and recovery -------------------------------------------------------------------

// The settings singleton of `world` (found or added, zeroed on creation).
TtSettings* tt_settings(EcsWorld* world);
// The start-up step: settings from "<saves>/settings.json" over the defaults (files of more than 2
// and fewer than 8192 bytes), temporary files of dead writers swept from <saves> and its sibling
// "saved_objects", recovery offered when the start marker "<saves>/.session_active" (left by a run
// that did not exit cleanly) and "<saves>/autosave_recovery.json" both exist, or when
// test_recovery is set; then the marker is written atomically and removed again at a clean exit.
// The table audio volume takes the settings' master volume. Returns the settings singleton.
TtSettings* tt_session_start(EcsWorld* world, const char* saves_dir, bool test_recovery);
// Removes the start marker of tt_session_start (what a clean exit does).
void tt_session_end(void);
// Writes "<saves>/settings.json" when the settings ask for it (the flag is cleared first); a failed
// write shows "Could not save settings on this device". True when a write happened and succeeded.
bool tt_settings_save_if_requested(EcsWorld* world, const char* saves_dir);
// The recovery banner's Dismiss: the offer ends; the recovery file stays, or this run's own
// auto-save (when it wrote one) takes its place.
void tt_recovery_dismiss(EcsWorld* world);
enum : u32 { TT_RECOVERY_RESTORED = 0, TT_RECOVERY_DISMISSED = 1, TT_RECOVERY_CLOSED = 2 };
// The player decided on the offer (a start's offer is kept across clean exits until then):
// restored drops this run's own auto-save file, dismissed moves it over the recovery file,
// closed leaves both.
void tt_recovery_decided(const char* saves_dir, u32 decision);

// ---- table interaction: camera, keyboard layer, intents, pointer, carry, cursor, overlays ----------

struct InputSnapshot;
struct TtAccess;

// The table's half-width (x) and half-depth (z): width / 2 and depth / 2 when above 0.4 (else 0.9 and
// 0.6); round and hex tables take the larger of the two (hex depth times 0.8660254).
void tt_table_half_extents(const TableStyle* style, f32* half_w, f32* half_d);

// What the camera reads of the frame besides the input: the window, the interface's answers and
// the player's settings.
struct TtCameraFrame {
  u32 width, height;       // window, pixels
  u32 over_ui;             // the pointer is over an interface element
  u32 text_focus;          // a text field has the keyboard
  f32 sensitivity;         // orbit sensitivity; 0.1 or less counts as 1
  u32 invert;              // orbit inverted
  u32 reduced_motion;      // the pose jumps to the goal
};

// One frame of the orbit camera over TableCamera; places the renderer camera (matrices and frustum
// for the window). `input` is the filtered input of the keyboard layer.
void tt_camera_update(EcsWorld* world, Camera* camera, const InputSnapshot* input, const TtCameraFrame* frame, f32 dt);
// The Space / top-down toggle.
void tt_camera_top_toggle(TableCamera* camera);
// Whether the goal pose is still exactly the framed board of the saved previous view.
bool tt_camera_is_framing_board(const TableCamera* camera);
// Frames the board (saving the goal pose) or returns to the saved view.
void tt_camera_toggle_frame_board(EcsWorld* world, f32 window_width, f32 window_height);

// The labels of the sixteen bound letters in the controls page order and their letters.
enum : u32 { TT_KEY_ACTIONS = 16 };
const char* tt_key_action_label(u32 row, u32* out_letter);
// Presets of the controls page: 0 restores the identity, 1 the TTS layout (logical M and Z swap).
void tt_key_preset_apply(EcsWorld* world, u32 preset);

// What the keyboard layer needs from outside the input: the window, the interface's and room's
// answers.
struct TtHotkeyFrame {
  u32 width, height;
  u32 text;              // a text field has the keyboard
  u32 client;            // the player is a client of a hosted room
  u32 hotseat_curtain;   // the hot-seat curtain is up
  u32 deck_search_open;  // the deck search panel is open
};
// One frame of the keyboard layer: the filtered copy of `raw` in access->input (bindings applied,
// the interface's keys removed), layers, Escape, Ctrl+K / Ctrl+S / Home, the focus ring, a key
// capture for a binding, and the keyboard cursor. Returns &access->input.
InputSnapshot* tt_hotkeys_run(EcsWorld* world, TtAccess* access, const InputSnapshot* raw, const TtHotkeyFrame* frame);
// Closes the panel of a layer as far as the shell's record goes (welcome 14, palette 15, names 23).
void tt_ui_close_panels(TtAccess* access, u32 layer);

// The point in front of a seat's tile rack (slot pitch 0.032 m, 0.37 m out, height 0.01).
v3 tt_rack_slot_position(u32 seat, u32 slot);
// One frame of the keyboard cursor; clears the keys it used from `input`. focus (may be null) is
// cleared when the cursor starts.
void tt_keyboard_cursor_update(EcsWorld* world, InputSnapshot* input, bool enabled, u64* focus);

// What the interaction reads of the frame besides the world.
struct TtInteractFrame {
  const Camera* camera;        // the table camera's render camera (rays)
  const InputSnapshot* input;  // the filtered input
  u32 width, height;           // output size, pixels (0: no ray meets the table)
  u32 over_ui;                 // the pointer is over an interface element
  u32 typing;                  // a text field has the keyboard
  u32 pointer_taken;           // a table tool or the inspector holds the pointer
};
// One frame of the table interaction: the pending TableIntent requests in their fixed order, the
// pointer, the click and pick-up, the keyboard actions, the carry and drop, the upkeep and the
// dice watch. pieces: TablePiece, WorldTransform; dice: DiePiece, RigidBody, WorldTransform (terms in
// this order: their columns are read directly).
void tt_interact_update(EcsWorld* world, TtMeshes* meshes, const TtInteractFrame* frame, EcsQuery* pieces,
                        EcsQuery* dice, f32 dt);
// One frame of the carry's smoothing: the position eases towards the target (rate 22) and the throw
// velocity towards the frame's velocity (rate 18, only for dt above 0.0001, which then moves
// carry_pos to the new position). Returns the new position.
v3 tt_carry_ease(v3 position, v3 target, v3* carry_pos, v3* throw_vel, f32 dt);
// The carry's rotation blend: spherical along the shorter arc, component-wise when the arc is
// tiny, unchanged when the two are equal.
quat tt_carry_slerp(quat from, quat to, f32 t);
// The throw a released piece gets: capped at 3.5 m/s, a quarter of it for minis, tokens, chips and
// counters, the upward part at most 0.5 m/s.
v3 tt_throw_velocity(v3 throw_vel, u32 kind);

// ---- the gizmo stand-in: records the frame's lines, circles, polylines and grids ----------------

enum GizmoCallKind : u32 { GIZMO_CALL_GRID = 0, GIZMO_CALL_POLYLINE = 1, GIZMO_CALL_CIRCLE = 2, GIZMO_CALL_LINE = 3 };
enum : u32 { GIZMO_LAYER_OVERLAY = 0, GIZMO_LAYER_SCENE = 1, GIZMO_MAX_CALLS = 2048, GIZMO_MAX_POINTS = 8192 };

struct GizmoGrid {
  v3 center;
  quat rotation;
  f32 half_x, half_z;
  f32 cell;
  f32 extent;
  v4 color_minor, color_major;
  u32 outline;
  v4 outline_color;
  f32 outline_width;
};

struct GizmoCall {
  u32 kind;          // GizmoCallKind
  u32 layer;
  v4 color;
  f32 width;
  v3 a, b;           // line ends; circle centre in a
  quat rotation;     // circle plane
  f32 radius;
  u32 segments;
  u32 closed;
  u32 first_point, point_count;  // polyline points in the recorder's point list
  GizmoGrid grid;
};

struct GizmoSystem {
  u32 call_count;
  u32 point_count;
  u32 dropped;
  GizmoCall calls[GIZMO_MAX_CALLS];
  v3 points[GIZMO_MAX_POINTS];
};

void gizmos_reset(GizmoSystem* gizmos);
void gizmos_grid(GizmoSystem* gizmos, const GizmoGrid* grid);
void gizmos_polyline(GizmoSystem* gizmos, const v3* points, u32 count, u32 closed, v4 color, f32 width, u32 layer);
void gizmos_circle(GizmoSystem* gizmos, v3 center, quat rotation, f32 radius, u32 segments, v4 color, f32 width,
                   u32 layer);
void gizmos_line(GizmoSystem* gizmos, v3 from, v3 to, v4 color, f32 width, u32 layer);
// The seat colours (RGB): South, West, North, East.
v3 tt_seat_color(EcsWorld* world, u32 seat);
// This frame's table overlays: grid, keyboard cursor, zones, selection, ruler, hover, drop preview.
void tt_visuals_update(GizmoSystem* gizmos, EcsWorld* world);

// Steps of tt_interact_update that are also run alone (tests, tools).
// The pointer, the click and pick-up, the keyboard actions on pieces and the carry and drop.
void tt_interact_hand(EcsWorld* world, TtMeshes* meshes, const TtInteractFrame* frame, EcsQuery* pieces, f32 dt);
// The counts and the dice watch: impact sounds, recovery of dice off the table, face reading, the
// tally and tray, and the rest toast.
void tt_dice_watch(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, EcsQuery* dice, f32 dt);
// Rolls every die of the query; returns how many (toast "Rolled % dice!" when any).
u32 tt_roll_all_dice(EcsWorld* world, EcsQuery* dice);
// Empties the table and lays out the starter game.
void tt_table_reset(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces);

// Where a carried terrain tile lands: its hex cell centre, the stack height (quantised by the
// tile's layer), the resting and preview heights and the snapped yaw.
struct TtTerrainTarget {
  f32 x, z;
  f32 stack;      // top of the stack the tile lands on
  f32 resting;    // 0.008 inside the grid area, else 0
  f32 preview;    // 0.01 inside, 0.002 outside
  f32 yaw_deg;    // multiple of 60
};
// Whether grid snapping applies to a carried piece (cards, minis, tokens, chips and counters).
bool tt_grid_snaps_piece(const TableGrid* grid, const TablePiece* piece);
// Whether terrain placement applies to a carried piece.
bool tt_terrain_places_piece(const TableGrid* grid, const TablePiece* piece);
// The terrain placement of the held tile at a table point with its carried yaw (radians).
TtTerrainTarget tt_terrain_target(EcsWorld* world, EcsQuery* pieces, u64 tile, v3 point, f32 yaw);
// Drops the held tile exactly on its target with its carried rotation, locks it, and sets the
// lifted pieces down on it.
void tt_terrain_drop(EcsWorld* world, u64 tile, const TtTerrainTarget* target, quat rotation);

// ---- applying the settings each frame -----------------------------------------------------------

// Once per frame during table play: the graphics quality handed to the world's renderer when it
// changed (fixed mode, preset Low/Medium/High), the master volume kept equal with the table audio (a change
// made there is taken over and saved), the auto-save timer (the file goes to saves_dir), camera
// bookmarks (digits 1 to 9; with Ctrl they store the view), the double-click focus on a piece and
// the peek zoom. Returns the camera's vertical field of view in degrees (42 normal, 18 peeking).
// input may be null.
f32 tt_settings_apply(EcsWorld* world, EcsQuery* pieces, const InputSnapshot* input, bool text_input_active,
                      bool pointer_over_ui, f32 dt, const char* saves_dir);

// ---- custom asset store -------------------------------------------------------------------------
// Every blob a table names by content (card sheets, token and mat images, scripts, other blobs),
// held once under the SHA-256 of its bytes with an index that stays valid for the whole run.

enum : u32 {
  TT_ASSET_MAX = 128,
  TT_ASSET_KIND_IMAGE = 0,
  TT_ASSET_KIND_SCRIPT = 2,
};

struct TtAssetEntry {
  String128Bytes hash;   // 64 lower-case hex digits
  String64Bytes key;     // the first 60 digits of hash
  u32 kind;              // 0 image, 2 table script, others kept as given
  String64Bytes label;   // "asset" when none was given
  String256Bytes path;   // the local file the blob came from, empty when none
  const u8* data;        // in the store's arena, 16-byte aligned
  u32 size;
  u64 texture;           // the decoded image (images only; 0 until textures exist)
  u32 width, height;
  u32 has_texture;
  u32 dark;              // mean luma below 140 of 255
  u64 material;
  u64 mat_material;
};

// The store (a member of the game's state). The arena is created by the caller (256 MiB reserved,
// 2 MiB commit steps) and never reset; entries are only appended.
struct TtAssetStore {
  Arena* arena;
  Allocator allocator;
  TtAssetEntry entries[TT_ASSET_MAX];
  u32 count;
  u32 saved_object_count;
  RendererState* renderer;  // decodes images into textures; null without one (set when attached)
  u32 table_save_busy;   // progress flags of the game's long tasks
  u32 tile_image_busy;
  String64Bytes package_name;  // the last loaded package: its manifest name or "custom"
  String64Bytes package_id;    // and the first 16 digits of the SHA-256 of its file
  // The saved-objects list (saved_object_count of them): display name, file path, listed flag.
  String64Bytes saved_object_names[32];
  String256Bytes saved_object_paths[32];
  u32 saved_object_listed[32];
};

// Adds a blob (bytes copied) or finds it already stored (only a missing path is filled in);
// the index, or -1 for no bytes or a full store ("custom asset store full (128 blobs)").
i32 tt_asset_store_add(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                       u32 size);
// A picture drawn in memory (8-bit RGBA, width x 4 bytes a row) stored as a PNG of kind 0 under
// `label` with no path (written in the lane's temporary memory, released before returning; images
// are decoded with `renderer` when one is given); the index, or -1 when the PNG cannot be written
// or the store refuses it.
i32 tt_asset_store_add_rgba(TtAssetStore* store, RendererState* renderer, const char* label, const u8* pixels, u32 width,
                            u32 height);
// The same with the bytes' SHA-256 already computed by the caller over these bytes (null: computed here).
i32 tt_asset_store_add_digest(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                              u32 size, const TtSha256Digest* digest);
// The first entry whose key or hash equals the name; -1 for an empty name or none.
i32 tt_asset_store_find(const TtAssetStore* store, const char* name);
// The first entry whose key, or else hash, has the 64-bit FNV-1a hash h (0 counts as 1); -1 for none.
i32 tt_asset_store_find_hash(const TtAssetStore* store, u64 h);
// FNV-1a of a text, 0 mapped to 1.
u64 tt_asset_name_hash(const char* text);
// Decodes an image entry (PNG, JPEG or WebP): its size, whether it is dark (mean luma of a 24 x 24
// sample grid below 140), and with a renderer its texture and its two materials (pieces: a copy of
// the default material, white, smoothness 0.28; mats: 0.14), both pointing at the new texture. False
// on a decode failure (logged, entry unchanged) or without a texture.
bool tt_custom_image_decode(TtAssetEntry* entry, RendererState* renderer);
// A blob kept as "<saves>/assets/<name>" (name: 60 or 64 lower-case hex digits) brought back
// when its content matches its name; -1 otherwise.
i32 tt_asset_store_load(TtAssetStore* store, const char* saves_dir, const char* name, const char* label);

// ---- table packages -----------------------------------------------------------------------------
// A ".ttgame" file: magic, entry count, version 1, a directory of (name length, size, offset, kind,
// SHA-256 digits, name) records and the data. The digests are computed by the writer itself, so
// they detect corruption of a file, not deliberate tampering.

enum : u32 {
  TT_PACKAGE_MAX_ENTRIES = 2048,
  TT_PACKAGE_RECORD = 80,
  TT_IMPORT_TABLE = 1,
  TT_IMPORT_DECKS = 2,
};

struct TtPackageEntry {
  const char* name;
  u32 kind;
  const TtSha256Digest* digest;  // null: computed by the writer
  const void* data;
  u32 size;
};

// The package bytes (16-byte aligned, zero-filled, from the allocator) and their size.
u8* tt_package_write(const char* magic, const TtPackageEntry* entries, u32 count, Allocator* allocator,
                     u32* out_size);
// Imports a package: assets and scripts into the store (checked against their digests), then the
// table ("table.json") in mode TT_IMPORT_TABLE with its camera. False when no table was loaded.
bool tt_package_import(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces, const void* data,
                       u32 size, u32 mode);
// The current table with its assets and scripts as a package file (name and author default to
// "Exported Table" and "Quennith").
bool tt_package_write_export(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, const char* path,
                             const char* name, const char* author);
bool tt_package_import_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                              const char* path);
// The package requests of TableIntent (export, re-import of the export), files in saves_dir.
void tt_package_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                       const char* saves_dir);

// ---- recent tables, archive opening and new tables ----------------------------------------------
// A ".ttgame" chosen by the player is read asynchronously (at most 128 MiB), imported, and its bytes
// kept unchanged as one of three recent tables "<saves>/recent-1.ttgame" .. "recent-3.ttgame" (table
// kinds 8, 9, 10), whose names the settings keep for the new-table menu.

struct FileRead;
struct UserFile;

enum : u32 {
  TT_ARCHIVE_MAX_BYTES = 134217728,
  TT_TABLE_KIND_BLANK = 0,
  TT_TABLE_KIND_TERRAIN = 7,
  TT_TABLE_KIND_RECENT_FIRST = 8,
  TT_TABLE_KIND_RECENT_LAST = 10,
};

// The pending archive import (a member of the game shell's record).
struct TtArchiveImport {
  Arena* archive_arena;   // holds the file's bytes while they are read
  FileRead* archive_read; // the read in flight; null when none
  u8* archive_bytes;
  u32 archive_size;       // 1 .. TT_ARCHIVE_MAX_BYTES
  String64Bytes archive_name;
  u32 recent_pending;     // 8, 9 or 10 while the recent copy is being stored; 0 otherwise
};

// What opening and starting tables work on.
struct TtTableServices {
  EcsWorld* world;
  TtMeshes* meshes;
  TtAssetStore* store;
  EcsQuery* pieces;
  const char* saves_dir;  // the player's saves folder; null when none can be named
};

// The file name of a recent slot 8..10 ("recent-1.ttgame" ..), null for other values.
const char* tt_recent_file_name(u32 slot);
// Moves a new-table menu choice to the front of the three recent kinds (the last is dropped when
// it was not listed); the settings are asked to be saved.
void tt_new_table_recent_push(TtSettings* settings, u32 kind);
// The slot for the next recent copy: the first of 8, 9, 10 that is neither of the two newest kinds.
u32 tt_recent_slot_choose(const TtSettings* settings);
// Acts on the first picked file that is a package (its read starts) or a saved object (spawned);
// true when one was taken (also when taking it failed with a toast), false when none matched.
bool tt_archive_open(const TtTableServices* services, TtArchiveImport* import, const UserFile* files, u32 count);
// Once a frame: completes a finished read (import, recent copy) or a failed one.
void tt_recent_open(const TtTableServices* services, TtArchiveImport* import);
// The outcome of writing the recent copy (also reported by a host that stores files for the game).
void tt_recent_store(EcsWorld* world, TtArchiveImport* import, bool stored);
// Turns a screen capture (any decodable image) into a PNG of at most 512 pixels on its longer side,
// each pixel the average of its box of the capture, alpha 255; true when it was written.
bool tt_table_thumbnail(const char* capture_path, const char* output_path);

// The blank table document.
extern const char* const TT_BLANK_TABLE_DOCUMENT;
// The label of a table kind in the recent list: the classic game's name (1..6), "VOREL terrain" (7)
// or the archive's name (8..10); "" for others.
const char* tt_table_kind_label(const TtSettings* settings, u32 kind);
// Starts a table of a kind (0 blank, 1..6 a classic game, 7 the terrain map, 8..10 a recent
// archive): closes the welcome panel and the palette, loads or requests the table, keeps the kind
// in the recent list (never a blank table) and restarts the tutorial unless it was done.
void tt_new_table(const TtTableServices* services, TtAccess* access, u32 kind);

// ---- host messages: table exchange and storage results --------------------------------------------
// An embedding host exchanges table documents and custom assets with the game (kind 20, answered
// with kind 19) and reports the results of the storage it performs for the game (kind 21). Payload
// fields are little-endian u32.

enum : u32 {
  TT_HOST_TABLE_REPLY = 19,
  TT_HOST_TABLE_REQUEST = 20,
  TT_HOST_FILE_DATA = 21,
  TT_HOST_TABLE_MAX_BYTES = 2097152,
  TT_HOST_ASSET_MAX_BYTES = 33554432,
};

// How the game answers the host.
struct TtHostSend {
  void* user;
  void (*send)(void* user, u32 kind, const void* payload, u32 payload_size, const void* data, u32 data_size);
};

// The chunked read of a file the host hands over piece by piece (one file at a time).
struct TtHostStorageRead {
  Arena* arena;
  u8* buffer;
  u32 expected;
  u32 received;
};

struct TtNet;
struct TtPlayerNames;

struct TtHostTable {
  TtTableServices services;
  TtAccess* access;
  TtArchiveImport* import;
  TtHostStorageRead* read;
  TtNet* net;            // the net state (a net client loads no table and adds assets only while
                         // it waits for the room's bundle); null: offline, no room
  TtPlayerNames* names;  // takes the host's name for the player and the settings' arrival; may be null
  TtHostSend send;
};

// Kind 20 (payload request_id, operation, asset_index, name_length, kind): 0 writes the table
// document, 1 loads one (1..2 MiB, no NUL), 2 lists the custom assets, 3 gives one asset's bytes,
// 4 adds an asset (kind 0..2, name 1..255 bytes, content at most 32 MiB), 5 reports the room's
// game bundle (kind is the success flag, the data the bundle id). Every request is answered with
// kind 19 {request_id, success} and the reply bytes (refusals: success 0).
void tt_host_on_game_bundle(TtHostTable* host, const void* payload, const void* data, u32 data_size);
// Kind 21 (payload offset, total, filename_size, listing): storage results and file chunks.
void tt_host_on_storage(TtHostTable* host, const void* payload, const void* data, u32 data_size);
// Drops an unfinished chunked read.
void tt_host_storage_close(TtHostStorageRead* read);

enum : u32 { TT_HOST_FETCH_REPLY = 17, TT_HOST_FETCH_REQUEST = 18 };

struct HttpRequest;
// The one HTTP fetch made for the host at a time.
struct TtHostFetch {
  HttpRequest* request;
  u32 id;
};
// Kind 18 (payload request_id, metadata_size, method; data: the JSON text with "url",
// "authorization" and "contentType", then the body): starts the fetch with Accept
// application/json and the given headers. Refused at once with kind 17 {request_id, 0} while
// another fetch runs, for a malformed request, an empty URL or a request that does not start; a
// repeat of the running fetch's id is ignored.
void tt_host_on_fetch(TtHostFetch* fetch, const TtHostSend* send, const void* payload, const void* data,
                      u32 data_size);
// Once a frame: a finished fetch is answered with kind 17 {request_id, status} and the body (status
// 0 and no body when it failed).
void tt_host_fetch_poll(TtHostFetch* fetch, const TtHostSend* send);

// ---- saved objects ------------------------------------------------------------------------------
// A group of pieces with the assets they use, kept as "<objects_dir>/<name>.ttobj" (a package with
// the magic "TTOBJ01" holding "object.json") and put on any table later.

// Saves the entity, or with entity 0 the selection, else the piece under the pointer, else the
// newest piece; positions relative to the group's centre. True when the file was written.
bool tt_saved_object_save(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, u64 entity, const char* objects_dir);
// Rebuilds the store's saved-objects list from the folder (at most 32 ".ttobj" files).
void tt_saved_objects_list(TtAssetStore* store, const char* objects_dir);
// Puts the saved object in the file bytes on the table around the camera's focus, each piece with
// a new id; true when at least one piece was made. Refusals are logged ("saved object: %: %").
bool tt_saved_object_spawn(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, const void* data, u32 size);

// ---- custom decks and custom pieces ---------------------------------------------------------------
// Card decks cut from a sheet image of the custom asset store (columns x rows cards), kept in the
// TtCustomDecks singleton of the world. Without that singleton, custom cards are made as standard
// cards of the same id.

enum : u32 {
  TT_CUSTOM_DECK_MAX = 16,
  TT_CUSTOM_DECK_MAX_CARDS = 70,  // 10 columns x 7 rows
};

struct TtCustomCard {
  String64Bytes name;        // empty: the card is "Card #n"
  String64Bytes tags;
  String128Bytes face_hash;  // own face image, empty for the sheet's
  String128Bytes back_hash;  // own back image, empty for the deck's
};

struct TtCustomDeck {
  String64Bytes id;
  String64Bytes name;
  u32 size_preset;           // 0 poker, 1 bridge, 2 tarot, 3 mini, 4 square
  u32 columns, rows;
  u32 card_count;
  u32 per_card_back;
  u32 finish;                // 0 matte, 1 gloss, 2 foil
  u32 landscape;
  String128Bytes front_hash; // the card sheet as the store names it
  String128Bytes back_hash;
  TtCustomCard cards[TT_CUSTOM_DECK_MAX_CARDS];
};

struct TtCustomDecks {
  u32 count;
  TtCustomDeck decks[TT_CUSTOM_DECK_MAX];
};

struct TtCustomDeckDesc {
  const char* id;            // empty or null: "custom_deck"
  const char* name;          // empty or null: "Custom Deck"
  u32 size_preset;
  u32 columns, rows;         // clamped to 1..10 and 1..7
  u32 count;                 // 0 or above columns x rows: columns x rows
  u32 per_card_back;
  u32 finish;                // above 2 counts as 0
  u32 landscape;
  const char* front_hash;    // must name an asset of the store
  const char* back_hash;     // may be null or empty
};

// The custom deck singleton of the world (found or added, empty on creation).
TtCustomDecks* tt_custom_decks(EcsWorld* world);
// The custom asset store the table's documents read images from: the game attaches its store to
// the world once (after the renderer is bound: the store decodes images with it); null when none
// is attached.
void tt_asset_store_attach(EcsWorld* world, TtAssetStore* store);
TtAssetStore* tt_asset_store_of(EcsWorld* world);
// The index of the deck with this id, or -1.
i32 tt_custom_deck_find(EcsWorld* world, const char* id);
// Builds the decks of a document root's "customDecks" array; true when at least one was built. A
// saved object's decks carry no per-card images and a nameless one is "Saved Deck".
bool tt_json_read_custom_decks(EcsWorld* world, const TtAssetStore* store, const TtJsonValue* root,
                               const char* default_name = "Custom Deck", bool card_images = true);
// Writes the custom deck objects of the world's deck table (the array's elements, comma-separated);
// a saved object's cards hold only "name" and "tags".
void tt_json_write_custom_decks(StringBuilder* sb, EcsWorld* world, bool card_images);
// The singleton, or null when the world has none.
TtCustomDecks* tt_custom_decks_find(EcsWorld* world);
// Builds a deck (one with the same id is replaced, else appended); the index, or -1 when the front
// sheet is not in the store or 16 decks exist already.
i32 tt_custom_deck_build(EcsWorld* world, const TtAssetStore* store, const TtCustomDeckDesc* desc);
// Gives one card its own face image and, when back is given, its own back; false when the deck or
// card does not exist or an image is not in the store.
bool tt_custom_card_set_images(EcsWorld* world, const TtAssetStore* store, u32 deck, u32 card, const char* face,
                               const char* back);
// The card size of a preset (modulo 5), width and height swapped for a landscape deck.
void tt_custom_card_size(u32 size_preset, bool landscape, f32* width, f32* height);
// "poker", "bridge", "tarot", "mini", "square" (modulo 5), and the preset of a name (-1 unknown).
const char* tt_custom_size_key(u32 size_preset);
i32 tt_custom_size_from_key(const char* key);
// The search-window name of a card: a custom card's own name or "Card #n" when custom_deck (index
// + 1) names a deck of the singleton, else the standard "A of Spades" form.
void tt_card_name_in(EcsWorld* world, u32 custom_deck, u32 card, char* out, u32 size);

// A card of custom deck `deck` (card index modulo its count); 0 when the deck does not exist.
u64 tt_spawn_custom_card(EcsWorld* world, TtMeshes* meshes, v3 position, bool face_up, u32 deck, u32 card);
// A deck of custom deck `deck` holding the list (each id modulo the deck's count, first 128), or
// without a list its cards n-1 down to 0 (card 0 on top); 0 when the deck does not exist.
u64 tt_spawn_custom_deck(EcsWorld* world, TtMeshes* meshes, v3 position, u32 deck, const u8* cards, u32 count);
// A standee or image token showing a store image found by name or hash; 0 when there is none or
// it is not loaded. A null or empty label takes the asset's name.
u64 tt_spawn_custom_tile(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                         const char* asset, const char* label);
u64 tt_spawn_custom_token(EcsWorld* world, TtMeshes* meshes, const TtAssetStore* store, v3 position,
                          const char* asset, const char* label);
// A standee's image aspect: width over height clamped to 0.45..1.55, 0.72 for a zero height.
f32 tt_standee_aspect(u32 width, u32 height);

// How a custom deck and its cards are drawn: the deck atlas (the card sheet in the left half, the
// back or per-card backs in the right half) with its material (white, smoothness 0.34, 0.08 or 0.14
// by finish), the deck block and one box per card mapping its cell on top and its back below; a
// card with a face of its own has its own atlas (face left, back right), material (smoothness
// 0.28) and portrait box. Made from the custom asset store with the world's renderer the first
// time a deck is drawn and again whenever the deck is rebuilt; kept for the run.
struct TtCustomDeckLook {
  u64 texture;  // GpuTexture; 0 when the sheet did not decode
  u64 material;
  u64 deck_mesh;
  u32 atlas_width, atlas_height;
  u64 card_meshes[TT_CUSTOM_DECK_MAX_CARDS];
  u64 card_materials[TT_CUSTOM_DECK_MAX_CARDS];  // own faces only, else 0
  u64 card_textures[TT_CUSTOM_DECK_MAX_CARDS];
};
// The look of custom deck `deck`, made or remade as needed; null without a renderer, an asset store
// attached to the world or such a deck.
const TtCustomDeckLook* tt_custom_deck_look(EcsWorld* world, u32 deck);

// ---- the asset library --------------------------------------------------------------------------

enum : u32 { TT_LIBRARY_ITEM_COUNT = 26 };

// Category and name of asset library item 0..25 (null above).
const char* tt_library_item_category(u32 index);
const char* tt_library_item_name(u32 index);
// Makes library item `index` around the camera's focus (two draws of the table generator; zones
// draw none) and shows "Spawned %". Figures take the colour of the library's seat choice, the
// deck its back choice. Returns the (first) piece, or 0 for a zone or an index above 25.
u64 tt_spawn_library_item(EcsWorld* world, TtMeshes* meshes, u32 index);

// ---- remote table sounds --------------------------------------------------------------------------

// A table sound sent to the other players of a room (six 32-bit fields on the wire).
struct TtNetSfxRpc {
  u32 kind;           // cue kind 0..12
  f32 x, y, z;        // rounded to 0.01 by the sender
  f32 volume;         // 0.04..1
  f32 pitch;          // 0.55..1.85
};
static_assert(sizeof(TtNetSfxRpc) == 24, "TtNetSfxRpc layout");

// What the relay reads of one connection slot of the room.
struct TtNetSlotView {
  u32 in_use;
  u32 barred;         // status flags that close the slot
  u32 seat;           // 0..3, 4 and above for none
  u32 permission;     // 0 none, 1 seated players only, 2 and above always
};

// The record the sending side builds: position rounded to 0.01, volume and pitch clamped.
TtNetSfxRpc tt_net_sfx_make(u32 kind, v3 position, f32 volume, f32 pitch);
// A received record: floats that are not finite become 0.
void tt_net_sfx_sanitize(TtNetSfxRpc* rpc);
// The host's handling of a record from connection slot `sender` among 8 slots: skipped (0) for a
// kind of 13 or more, a sender of 8 or more, a sender slot not in use or barred, or one that may
// not act on the table; otherwise played here (unless dedicated) and the mask of the slots it is
// to be sent on to (in use and open, not the sender) returned.
u32 tt_net_sfx_relay(EcsWorld* world, const TtNetSfxRpc* rpc, u32 sender, const TtNetSlotView* slots, bool dedicated);

// ---- script events ------------------------------------------------------------------------------
// Table events waiting for the script host ("turnChange", "stateChange" …), oldest first.

enum : u32 { TT_SCRIPT_EVENT_MAX = 64 };

struct TtScriptEvent {
  String32Bytes type;
  String128Bytes fields;  // members of a JSON object without the braces, empty for none
};

struct TtScriptEvents {
  u32 count;
  u32 dropped;            // events pushed out because the host did not take them
  TtScriptEvent events[TT_SCRIPT_EVENT_MAX];
};

// Queues an event; with 64 waiting the oldest is dropped (and counted). fields may be null.
void tt_script_push_event(EcsWorld* world, const char* type, const char* fields);
// Moves up to `max` waiting events into `out`, oldest first; the number moved.
u32 tt_script_events_take(EcsWorld* world, TtScriptEvent* out, u32 max);

// The table script the bridge keeps (the text a table document carries in "scripts").
enum : u32 { TT_TABLE_SCRIPT_MAX = 65535 };

struct TableScriptBridge {
  u32 length;
  char text[TT_TABLE_SCRIPT_MAX + 1];  // NUL-terminated
};

// Stores the table script's text; a text longer than 65535 bytes (or null) is stored as empty.
// No script host process runs in this build, so there is none to stop and no frame to drop.
void tt_script_set_table_script(EcsWorld* world, const char* text);
// The stored text, "" when none was set.
const char* tt_script_table_script(EcsWorld* world);

// The table tools' members of a table document, appended after "scripts" and read back from its
// root. No table tool exists in this build: neither adds nor reads a member.
void tt_tools_write_json(StringBuilder* sb, EcsWorld* world);
void tt_tools_read_json(EcsWorld* world, const TtJsonValue* root);

// ---- table picture: lighting presets, room textures, the furnished room and the table's meshes ----

struct MeshBuilder;
struct SubMeshDesc;
struct Allocator;

static inline bool tt_handle_valid(u64 handle) { return handle > 0xFFFFFFFFull; }

// "brassel", "studio", "hearth", "moonlit", "salon", "void" and their display names (room mod 6).
const char* tt_room_id(u32 room);
const char* tt_room_display_name(u32 room);
// The room's preset (room mod 6; a null style: 0) as the renderer's directional light, ambient
// light and post-processing grade; the block's other fields keep their values. Null renderer: nothing.
void tt_lighting_apply(RendererState* r, const TableStyle* style, u32 cast_shadows, f32 exposure_bias,
                       f32 contrast_base, f32 bloom_base);

// Room textures: texels as 0..255 RGB, painters into RGBA8 buffers (alpha 255, every pixel written).
enum : u32 { TT_ROOM_MARQUETRY_SIZE = 256, TT_ROOM_PANEL_WIDTH = 1024, TT_ROOM_PANEL_HEIGHT = 96 };
v3 tt_room_oak_floor_texel(u32 x, u32 y);
v3 tt_room_wool_texel(u32 x, u32 y);
void tt_room_texels_paint(u8* out, u32 width, u32 height, v3 (*texel)(u32 x, u32 y));
void tt_room_marquetry_paint(u8* out);
void tt_room_panel_grain_paint(u8* out);
// Levels 1.. of an RGBA8 sRGB chain in place after level 0 (quadratic mean of R, G, B; rounded mean of A).
void tt_room_srgb_mip_chain(u8* chain, u32 width, u32 height, u32 levels);
u64 tt_room_mip_chain_size(u32 width, u32 height, u32 levels);
// An RGBA8 sRGB texture with its chain built here; 0 without a GPU device.
u64 tt_room_texture_create(Allocator* allocator, const u8* pixels, u32 width, u32 height, u32 levels, const char* name);
// A clone of the renderer's default material with "color", "smoothness" and, for a valid texture,
// "albedo"; 0 when the renderer has no default material.
u64 tt_room_material(RendererState* r, const f32 color[4], f32 smoothness, u64 albedo);
u64 tt_room_marquetry_material(RendererState* r, Allocator* allocator);
u64 tt_room_panel_grain_material(RendererState* r, Allocator* allocator);

// The furnished room.
struct TtRoomLightDesc {
  v3 position;
  f32 radius;
  v3 color;
  f32 intensity;
};
void tt_room_furniture_add(MeshBuilder* builder);  // slots 0..4: trestle, walls, wood, brass, glass
void tt_room_quad_fill(SubMeshDesc* out, Arena* arena, f32 repeat);
void tt_room_cushion_fill(SubMeshDesc* out, Arena* arena);
u64 tt_room_quad(RendererState* r, Allocator* allocator, f32 repeat);
u64 tt_room_cushion(RendererState* r, Allocator* allocator);
u64 tt_room_light_create(RendererState* r, const TtRoomLightDesc* desc);
void tt_room_light_destroy(RendererState* r, u64 light);
void tt_room_meshes_build(RendererState* r, TtTableVisuals* visuals);
// On in room 0 with a shape: builds the meshes once, keeps the lights, respawns the ten entities.
// Otherwise removes the entities and lights.
void tt_room_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex, f32 ez);

// The table's meshes and entities.
struct TtRimProfile {
  f32 inset, width, height, centre, corner, extra, overhang;
};
TtRimProfile tt_table_rim_profile(u32 shape);
// A closed prism over an outline: caps, then one quad per edge of 1e-5 or longer.
void tt_prism_fill(SubMeshDesc* out, Arena* arena, const f32* outline_xz, u32 count, f32 bottom, f32 top,
                   f32 texture_scale);
u64 tt_prism_mesh(RendererState* r, const f32* outline_xz, u32 count, f32 bottom, f32 top, f32 texture_scale);
// The rectangle's base (slot 0), felt (slot 1) and rim (slot 2) boxes; uv_scale is the finish's.
void tt_table_rect_add(MeshBuilder* builder, const TableStyle* style, f32 uv_scale);
// One rim box per outline edge of 1e-4 or longer into slot 0; the number added.
u32 tt_table_rim_add(MeshBuilder* builder, const f32* outline_xz, u32 count, const TtRimProfile* rim);
// The sixteen frame and surface finishes, made once; their texture sets and the baize bound once the
// library's procedural textures exist (`visuals.materials_built` 1 made, 2 textured).
void tt_table_materials_ensure(RendererState* r, TtMeshes* meshes);
// ecs_renderer_spawn for a valid submesh with a material (its own or the submesh's); 0 otherwise.
u64 tt_table_spawn(EcsWorld* world, RendererState* r, const EcsRendererSpawnDesc* desc);
// Destroys the table entities; their submeshes go once the destruction is applied.
void tt_table_visuals_teardown(EcsWorld* world, RendererState* r, TtMeshes* meshes);
void tt_table_corner_accents(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style);
// Meshes and entities for the style (none for shape 4), the corner accents and the room.
void tt_table_visuals_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex,
                            f32 ez);

// ---- board mats, built-in models and visual styles ----------------------------------------------

struct AssetSystem;
struct TtBoardMatInfo {
  const char* key;
  const char* name;
  const char* biome;
};
// The preset's key, display name and biome; presets outside 1..12 give "plain".
TtBoardMatInfo tt_board_mat_info(u32 preset);
// The preset whose key equals `key` exactly, 0xFFFFFFFF for none.
u32 tt_board_mat_from_key(const char* key);
// The tile size the board is built with: with `align`, whole 45 mm steps (at least one).
f32 tt_board_tile_size(f32 tile_m, u32 align);
// A clone of the renderer's default material with "color" and "smoothness"; 0 without one.
u64 tt_make_plain_material(RendererState* r, v4 color, f32 smoothness);
// The preset's mat image (presets 0..11) as a texture, 0 until it is loaded and uploaded: requested
// once, queued for upload once, and found in the renderer's texture table on a later call.
u64 tt_board_mat_texture(TtMeshes* library, RendererState* r, AssetSystem* assets, u32 preset, bool thumbnail);
// Chooses a preset as a user action (0 restores the plain board at once; a mat starts at 0.18 m).
void tt_board_set_mat(EcsWorld* world, RendererState* r, TtMeshes* library, u32 preset);
// Restores the plain "GameBoard".
void tt_board_rebuild(EcsWorld* world, RendererState* r, TtMeshes* library);
// Once per frame: replaces the board by the tiled mat board when the mat, its tile size or its image
// changed and the image is loaded; otherwise nothing.
void tt_board_update(EcsWorld* world, RendererState* r, AssetSystem* assets, TtMeshes* library,
                     const TtAssetStore* store);

// Requests both styles' built-in models and thumbnails ("tabletop/models/<set>/<key>.glb",
// "tabletop/thumbs/<set>/<key>.png"); null arguments: nothing.
void tt_builtin_model_load(TtMeshes* library, AssetSystem* assets);
const char* tt_style_model_key(u32 slot);
const char* tt_style_thumb_key(u32 slot);
// The style's loaded model and material for a piece; false when it has none.
bool tt_style_piece_model(const TtMeshes* library, u32 style, u32 kind, u32 shape, u32 colour, bool purse,
                          u64* out_submesh, u64* out_material);
// Gives the plain built-in minis, tokens and bags of the query the style's models where loaded.
void tt_style_swap_piece_models(EcsWorld* world, RendererState* r, TtMeshes* library, EcsQuery* pieces);
// A style's model colour for a palette index (sRGB), with its metallic and smoothness.
v4 tt_style_palette_color(u32 style, u32 index, f32* metallic, f32* smoothness);

// The settings' visual style (bit 0), 0 without a world or settings.
u32 tt_visual_style(EcsWorld* world);
// The piece and dice palette clones' smoothness (0.72 / 0.36) and the card's (0.18 / 0.28).
void tt_style_smoothness(RendererState* r, TtMeshes* library, u32 style);
// Switches the style (stored in the settings): smoothness, with `apply_table` the table's frame,
// surface and room defaults and a rebuild, else the corner accents; then the piece models.
void tt_style_apply(EcsWorld* world, RendererState* r, TtMeshes* library, EcsQuery* pieces, u32 style,
                    u32 apply_table);
// Once per frame: follows the setting, finishes both styles' models and thumbnails as their assets
// arrive, and refreshes the corner accents and piece models when asked.
void tt_style_update_materials(TtMeshes* library, EcsWorld* world, RendererState* r, AssetSystem* assets,
                               EcsQuery* pieces);

// ---- the VOREL Terrain pack: catalogue, shared meshes, colliders and the terrain factory --------
// The pack folder "assets/bundles/vorel_terrain" holds manifest.json, catalog.json, GLB models and
// images. Its catalogue becomes a fixed table of items bound to shared mesh files and colliders;
// once per frame the pack loads the meshes, textures and thumbnails its items need and hands each
// textured item's material to the pieces spawned from it.

struct FileRead;
struct AssetSystem;
struct PhysCompound;
struct RendererState;

enum : u32 {
  TT_VOREL_MAX_ITEMS = 128,
  TT_VOREL_MAX_MESHES = 20,
  TT_VOREL_MAX_PENDING = 512,
  TT_VOREL_MAX_FOOTPRINT = 24,
  TT_VOREL_BIOME_COUNT = 7,
  TT_VOREL_BIOME_COMMON = 6,
};

// One mesh file shared by every item that names it.
struct TtVorelMesh {
  String256Bytes path;  // asset name "bundles/vorel_terrain/<mesh file>"
  u64 asset;            // "ModelBlobAsset" handle, requested on first use
  u64 model;            // the renderer's model made from the asset
  u32 users;            // catalogue items naming this mesh
  u32 uploaded;         // 1 once the model exists
  const PhysCompound* collider;  // footprint or one-prism compound, built once; null when none
};

// One catalogue item.
struct TtVorelItem {
  String64Bytes id;              // pieces keep it as catalog_id
  String64Bytes atlas_key;       // baked tiles only
  String128Bytes image_hash;     // baked tiles only
  String64Bytes name;
  String32Bytes base_mesh;       // "Single-Hex", "Liquid-Tile", "15-Hex", "24-Hex", "Oak-Tree", "Pine-Tree", ...
  String256Bytes texture;        // texture file name as the catalogue gives it
  String256Bytes texture_path;   // "bundles/vorel_terrain/<texture>"
  String256Bytes thumbnail_path; // "bundles/vorel_terrain/<thumbnail>"
  u32 biome;                     // index into the biome table
  u32 mesh;                      // index into meshes
  u32 footprint_hex_count;
  u32 place_class;               // 0 full-height tile, 1 half-height or liquid tile, 2 tree
  f32 height;
  f32 radius;
  f32 yaw;                       // base turn about y, radians
  v3 half_extents;
  u32 prism_collider;            // 1: the pack's hex prism is the piece's collider
  u32 shares_mesh;
  FileRead* texture_read;        // the raw texture file of an item that shares its mesh
  u64 texture_asset;             // "TextureBlobAsset"
  u64 thumbnail_asset;
  u32 texture_upload, thumbnail_upload;
  u64 gpu_texture, thumbnail_texture;
  u64 material;
  u32 material_ready, thumbnail_ready;
};

struct TtVorelPending {
  u64 entity;
  u32 item;
};

// The pack's state: one record inside the game's state record, zero at start.
struct TtVorelBundle {
  f32 thumbnail_timer;
  Arena* arena;                  // 32 MiB reserved, 128 KiB steps; colliders, base textures, demo text
  HullBlob* hex_prism[2];        // [0] full tile prism, [1] liquid tile prism
  FileRead* base_texture_read;
  u32 base_texture_base;
  ByteBuffer base_textures[4];   // the tile bases' raw texture files, in the arena
  FileRead* manifest_read;
  FileRead* catalog_read;
  FileRead* demo_read;
  u32 ready;
  u32 failed;
  const char* fail_reason;       // a static text
  const char* data_dir;          // the pack folder (absolute when the working folder could be read)
  u32 demo_pending;
  const char* demo_text;
  u32 demo_length;
  f32 cell_size;                 // 0.04388 m, corner to corner
  u32 texture_count_seen;
  u32 mesh_count;
  TtVorelMesh meshes[TT_VOREL_MAX_MESHES];
  u32 item_count;
  TtVorelItem items[TT_VOREL_MAX_ITEMS];
  u32 pending_count;
  TtVorelPending pending[TT_VOREL_MAX_PENDING];
};

// "Desert", "Highlands", "8-Bit", "Fantasy Forest", "Frozen Tundra", "Muddy Battlefield", "Common".
const char* tt_vorel_biome_name(u32 biome);
// The biome index of a name; 6 ("Common") for any other text.
u32 tt_vorel_biome_find(const char* name);
// A convex hull of twelve points: six corners on a circle of `radius` at heights 0 and `height`,
// at 30 + k x 60 degrees with corner_offset, else k x 60; null (logged) when the build fails.
HullBlob* tt_hex_prism_hull_build(f32 radius, f32 height, u32 corner_offset, Allocator* allocator);
// From the folder of `program_path` upwards, the first folder holding "cooked/catalog.qxa" becomes
// the working folder (an ERROR when it cannot be entered); the folder found, or false.
bool tt_vorel_data_dir_select(const char* program_path, char* out_folder, u32 out_size);
// Start-up: selects the game data directory from the program's own path.
void tt_vorel_bundle_init(void);
// Start-up: the arena, dataDir, both prisms, and the reads of manifest.json and catalog.json.
void tt_vorel_bundle_open(TtVorelBundle* bundle);
// Once per frame: the reads, the thumbnails, mesh uploads, item textures and materials, and the
// pieces waiting for their material. renderer may be null (nothing is uploaded or made).
void tt_vorel_bundle_poll(TtVorelBundle* bundle, EcsWorld* world, RendererState* renderer, AssetSystem* assets);
// Parses catalog.json into the item and mesh tables; fails the pack when it has no items array.
void tt_vorel_catalog_read(TtVorelBundle* bundle, const char* text);
// An asynchronous whole-file read of "<dataDir>/<name>", or null when none starts.
FileRead* tt_vorel_bundle_read_file(TtVorelBundle* bundle, const char* name);
// Records a failure (failed, fail_reason) and logs "VOREL Terrain failed to load <catalog>: <reason>".
void tt_vorel_bundle_fail(TtVorelBundle* bundle, const char* reason);
// The panel's retry: clears the failure and reads catalog.json again.
void tt_vorel_bundle_retry(TtVorelBundle* bundle);
// Requests what item `index` needs to be drawn (its model, its texture file or asset).
void tt_vorel_bundle_load_item(TtVorelBundle* bundle, AssetSystem* assets, u32 index);
// The index of the item with that catalogue id, or -1.
i32 tt_vorel_item_find(const TtVorelBundle* bundle, const char* id);
// Gives a spawned entity the item's material (every submesh of its model instance, else its
// submesh instance); 1 when applied, 0 when the material or the instance is not there yet.
u32 tt_vorel_item_apply_material(EcsWorld* world, RendererState* renderer, u64 entity, const TtVorelItem* item);
// The world's terrain pack (for the table document and the factories); null when none is attached.
void tt_vorel_bundle_attach(EcsWorld* world, TtVorelBundle* bundle);
TtVorelBundle* tt_vorel_bundle_of(EcsWorld* world);

// The terrain factory: a piece of catalogue row `row` at `position`, turned by `rotation` when
// given, else by the item's yaw plus yaw_deg about y; scale <= 0 counts as 1; piece_id 0 takes a
// new id. 0 when the row is out of range or its model is neither ready nor loading.
u64 tt_spawn_model_piece(EcsWorld* world, TtVorelBundle* bundle, AssetSystem* assets, u32 row, v3 position,
                         const quat* rotation, f32 yaw_deg, f32 scale, bool locked, u64 piece_id);
