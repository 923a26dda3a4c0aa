// The tabletop application: the game's state record, start-up and frame (the engine's application
// callbacks), the shell record with its command-line decisions, and the services of subsystems
// the game calls before they exist, each a named call that does no work and is recorded in the
// call trace (renderer, UI, gizmos, net, cloud, classic games, tools, toolbox,
// script bridge, history, export, settings, interaction).
#pragma once

#include "engine/assets/asset_ecs.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/host/host_engine.h"
#include "engine/input/input_snapshot.h"
#include "engine/physics/physics_fixed_step.h"
#include "engine/rendering/rendering.h"
#include "tabletop/cloud/cloud.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_classic.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_mod_watch.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_toolbox.h"

// ---- records ---------------------------------------------------------------------------------------

struct TtTerrainPack {
  u32 jobs_in_flight;
  u32 jobs_pending;
  u32 preparing;
};

struct TtAccess;

// The game's one state record.
struct TtAppState {
  TtCloudState cloud;
  TtAccess* access;
  EcsWorld* world;
  void* ui;
  void* gizmos;
  Camera camera;
  PhysicsFixedStep fixed_step;
  i32 physics_steps;
  TtMeshes meshes;
  TtToolbox toolbox;
  TtObjImportJob obj_import;        // the OBJ file being imported
  TtToolboxGlbImport glb_import;    // the dropped or picked glTF model being imported
  TtTerrainPack terrain_pack;
  TtAssetStore asset_store;
  // The script a cloud bundle brought (its store index + 1, 0 for none), offered to the player once
  // the bundle's table is read.
  u32 cloud_table_script;
  TtClassicState classic_state;
  TtModWatch mod_watch;
  TtNet net;
  EcsQuery* piece_query;
  EcsQuery* die_query;
  u32 playable;
  TtHostFetch fetch;  // the HTTP fetch made for the embedding host
  TtAudioRig audio;
  // The queries' storage and the world they were built for.
  EcsQuery piece_query_storage;
  EcsQuery die_query_storage;
  u32 query_world;
  QxEngine* engine;  // the running engine (window size), set at start-up
  TtHostStorageRead host_read;  // a file the embedding host hands over in chunks
  RendererState* renderer;      // the world's renderer (resource "RendererState"); null without a GPU
  TtVorelBundle vorel;          // the VOREL Terrain pack
};

// The shell record (resource "TtAccess", bound to memory of the shell's arena).
struct TtAccess {
  Allocator allocator;
  Arena* arena;
  InputSnapshot input;
  u32 names_open;
  u32 tutorial_open;
  u32 cloud_menu_open;
  u32 solo_game;          // 0 none, 1 pyramid solitaire, 2 reversi
  f32 ui_scale;
  f32 window_width;
  f32 window_height;
  u32 welcome_open;
  u32 palette_open;
  u32 saved_table_exists;
  u32 last_table_kind;
  // The keyboard layer: modal layers declared by the panels drawn (bit n of the masks, open order in
  // the stamps), the focus ring registered by last frame's buttons, focus kept per layer, Enter's
  // activation and a letter being rebound (1-based).
  u32 layer_request;
  u32 layer_mask;
  u32 layer_stamp[27];
  u32 top_layer;
  u64 focus;
  u32 focus_count;
  u64 focus_ids[512];
  u32 focus_layers[512];
  u64 focus_scroll[512];
  u32 focus_layer;
  u64 layer_saved_focus[27];
  u32 layer_saved_layer[27];
  u32 activate;
  u32 mouse_left_down;
  u32 binding_letter;
  // The welcome panel's classic list and the table archive being imported.
  u32 welcome_classics_open;
  TtArchiveImport import;
};


// The UX shell's state: what the command line asks of the HUD (--perf, --stress, --tutorial), the
// open drop menu, the help and rules panels, the tooltip of this frame and the guides' memory.
struct TtUxState {
  u32 perf_hud;
  u32 stress;         // the stress scene is requested
  u32 tutorial;       // the tutorial or an opening guide runs
  u32 tutorial_step;
  u32 open_menu;      // 0 none, 1 Table, 2 Pieces, 3 View, 4 Tools
  u32 help_open;
  u32 rules_open;
  u32 rules_page;     // 0..3
  const char* tooltip;  // static text of the hovered toolbar button this frame, or null
  u32 last_classic;
  u32 guide_seat;
  u32 guide_piece_count;
};

// ---- the call trace of the stand-ins ---------------------------------------------------------------

enum : u32 { TT_TRACE_CAPACITY = 4096 };

struct TtCallTrace {
  const char* calls[TT_TRACE_CAPACITY];
  u32 count;     // calls recorded (the first 4096 are kept)
  u32 enabled;
};

// The process's trace; tests enable it, clear it and read it.
TtCallTrace* tt_call_trace(void);
void tt_trace(const char* name);

// ---- shell ---------------------------------------------------------------------------------------------

// 1 when an argument of `args` (the program name included) equals `name`.
bool tt_args_have(const char* const* args, i32 count, const char* name);
// The argument after the first `name` that has a successor (from argument 1 on), or null.
const char* tt_args_value(const char* const* args, i32 count, const char* name);
// Whether the welcome panel opens for this command line.
bool tt_welcome_decide(const char* const* args, i32 count);
// Over the process's arguments.
bool tt_has_flag(const char* name);
// A --seed value: a whole number 0..4294967295 in decimal digits; false for anything else.
bool tt_seed_parse(const char* text, u32* out);
// The table's random state for this run (dice throws, shuffles, bag draws): the number given with
// --seed, else one from the system's generator; logged once as "table seed: N ...". Returns it.
u32 tt_table_seed_init(EcsWorld* world);
// Creates TtAccess and TtPlayerNames and decides the welcome panel.
void tt_round1_init(TtAppState* state, QxEngine* engine);
// The UX state from the command line.
void tt_ux_init(EcsWorld* world);
// The progress toast's text for the state (null when nothing is busy), then the overlays.
const char* tt_task_progress_text(const TtAppState* state);
void tt_task_progress_panel(TtAppState* state, InputSnapshot* input, f32 dt);

// The game's side of the cloud client: its services (toasts, the table document, the custom asset
// store, closing the welcome panel) and the launch options from the command line (--config-url,
// --game, --creator, --url, --room, --host-room). Called by start-up before the first frame.
void tt_app_cloud_bind(TtAppState* state, const char* const* args, i32 count);
// The renderer's creation settings the game asks for: 4x MSAA, two local lights, shadows on with a
// 2048 map and three cascades at 2.5, 6 and 16; everything else default.
void tt_app_renderer_desc(RendererInitDesc* desc);
// Phase 7 of the frame, on every lane: the renderer's frame of the game camera with the room's
// clear colour and the table clock's elapsed time as the scene time.
void tt_app_draw_frame(TtAppState* state);
// Releases what the game holds outside its world at exit (the cloud client's requests, listener
// and memory, its secrets wiped); start-up also registers it to run at process exit.
void tt_app_shutdown(TtAppState* state);
// The state no longer auto-saves its changes at process exit (its owner frees it).
void tt_app_exit_autosave_forget(TtAppState* state);

struct QxCommandCall;
// `dice_view [piece id]`: logs each die's face and screen position, or points the table camera
// straight down at one die (tt_dice_view.cpp).
void tt_dice_view_command(QxCommandCall* call, void* user);
// The embedding host's table exchange (kind 20) and storage results (kind 21), on lane 0; replies
// go out through the host channel.
void tt_app_host_table_message(TtAppState* state, const QxHostMessage* message);
enum : u32 { TT_HOST_SCRIPT_FRAME = 25, TT_HOST_SCRIPT_FRAME_MAX = 4194308 };
// Kind 25 (payload version): a script command frame, a u32 length and that many bytes, handed on
// lane 0 to the script bridge's command reader; any other form shows "Invalid script frame".
// The script bridge hands its own frames here the same way.
void tt_host_on_script_frame(TtAppState* state, const QxHostMessage* message);
// Once a frame: answers the host's finished fetch.
void tt_app_host_fetch_poll(TtAppState* state);
// Once a frame: completes a pending table archive import.
void tt_app_recent_open(TtAppState* state);
// What opening and starting tables work on, for this game (saves_dir points into `saves`, 600 bytes).
TtTableServices tt_app_table_services(TtAppState* state, char* saves);

// Where saves, settings and recovery files live: $XDG_DATA_HOME/pellimore, else
// ~/.local/share/pellimore (absolute); false when neither can be named.
bool tt_data_folder(char* out, u32 size);

// The clear colour of a room (room modulo 6; row 0 without a style).
v4 tt_room_clear_color(const TableStyle* style);
// The step of the game for an engine step.
f32 tt_frame_dt(f32 engine_dt);


// ---- performance HUD and stress scene -----------------------------------------------------------------

// Per frame on lane 0 with the engine's unclamped step: the stress start, the counts, the
// statistics and the PERF_STRESS lines.
void tt_stress_update(TtAppState* state, f32 step);
// Replaces the table with the 568-piece stress scene (coins for the tiles without a terrain pack).
void tt_stress_spawn(TtAppState* state);
// Counts pieces and the cards in decks into TableHudState.
void tt_hud_count_pieces(EcsWorld* world, EcsQuery* pieces);
// The HUD's three lines and its FPS colour (0xRRGGBBAA); false when the HUD is off.
bool tt_perf_hud_lines(EcsWorld* world, char lines[3][160], u32* fps_color);
void tt_perf_hud(TtAppState* state);
