// The script bridge: a table script runs in a script host (Node.js running scripting/host/index.js)
// beside the game. Each game frame the bridge sends the table's events to the host and runs the
// commands the host answers with; frames both ways are a u32 little-endian length and JSON.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "os/process/os_process.h"

struct Arena;
struct Allocator;
struct TtMeshes;
struct TtJsonValue;
struct StringBuilder;

// ---- records --------------------------------------------------------------------------------------

enum : u32 {
  TT_SCRIPT_FRAME_MAX = 0x400000,                 // largest payload either way
  TT_SCRIPT_BUFFER_SIZE = TT_SCRIPT_FRAME_MAX + 4,  // a whole frame with its length prefix
  TT_SCRIPT_SAVED_MAX = 65535,                    // saved state, NUL excluded
  TT_SCRIPT_QUEUE_SIZE = 65536,                   // event queue, NUL included
  TT_SCRIPT_PATH_SIZE = 4096,
  TT_SCRIPT_WINDOW = 120,                         // frames sent and not yet answered
  TT_SCRIPT_COMMANDS_MAX = 256,                   // commands per answer and per game frame
  TT_SCRIPT_TIMER_MAX = 16,
  TT_SCRIPT_PANEL_MAX = 8,
  TT_SCRIPT_PANEL_NODES = 24,
  TT_SCRIPT_ZONE_MAX = 16,
  // Nodes a parsed frame may hold: more is refused before the tree is built.
  TT_SCRIPT_JSON_NODE_BUDGET = 200000,
};

struct ScriptTimer {
  String64Bytes id;  // 1..62 characters
  f32 period;        // seconds between ticks
  f32 remaining;     // seconds until the next tick
  u32 repeat;
  u32 active;
};

// One node of a script panel's tree (depth-first, root first).
struct ScriptNode {
  String64Bytes id;    // a leaf's id (the button's control id); empty for groups
  String64Bytes text;  // a leaf's text; empty for groups
  u32 is_button;
  u32 group;           // 0 leaf, 1 column, 2 row
  u32 end;             // a group's index one past its last descendant
  u32 leaf_index;      // a leaf's position among the panel's leaves
};

struct ScriptPanel {
  String64Bytes id;  // 1..62 bytes
  ScriptNode nodes[TT_SCRIPT_PANEL_NODES];
  u32 node_count;
  u32 seats;         // bit s when seat s sees the panel
  u32 leaf_count;
  u64 target;        // entity of the piece the panel floats above; 0 on the screen stack
};

struct TableScriptBridge {
  ScriptPanel* panels;
  u32 panel_count;
  ScriptTimer* timers;
  u32 timer_count;
  OsProcess process;
  u8* read_buffer;
  u8* write_buffer;
  char* saved_state;
  char* event_queue;
  char* script_path;
  char* session_prefix;
  String64Bytes last_request_id;
  u32 read_fill;
  u32 write_size;
  u32 write_done;
  u32 event_length;
  u32 frames_sent;
  u32 last_command_frame;
  u32 budget_frame;
  u32 budget_used;
  f64 next_start;
  u32 enabled;
  // Beside the record's protocol state: the bridge's arena, the reader's own arena (reset for every
  // frame read) and the program that runs the host (argv[0]) with its host file (argv[1]).
  Arena* arena;
  Arena* parse_arena;
  char* runtime;
  char* host_file;
  // The automation request last read (size and modification time): a file is read again only
  // when one of them changed; and whether the refused session folder was reported.
  u64 request_size;
  u64 request_mtime;
  u32 session_refused;
  u32 tile_job;  // a make_vorel_tile request waits for the tile builder's bake
  // The script came with a downloaded table: the host runs under Node's permission model, reading
  // only its own folder and the script file (no file writes, no child processes).
  u32 sandboxed;
  const char* permission_flag;  // the switch of that model this Node knows (a static text)
};

// Per piece: zone membership and a smooth move in progress.
struct TableScriptPiece {
  u32 zones;       // bit i while the piece lies in zone i
  v3 start_pos;
  quat start_rot;  // x, y, z, w
  f32 elapsed;
  f32 duration;    // 0 = no smooth move
};

// What the bridge works on: the table, its meshes and its piece query, and the engine's time.
struct TtScriptCtx {
  EcsWorld* world;
  TtMeshes* meshes;
  EcsQuery* pieces;  // TablePiece + WorldTransform
  f32 time;          // engine seconds since start
};

// ---- the bridge -----------------------------------------------------------------------------------

// Adds (or finds) the bridge resource, reads TT_SCRIPT and TT_MCP_SESSION and decides enabled.
TableScriptBridge* tt_script_init(EcsWorld* world);
TableScriptBridge* tt_script_bridge_find(EcsWorld* world);
// One frame of the bridge: timers, zones and smooth moves, start/watch/restart the host, read its
// answers and send the frame's events.
void tt_script_update(TtScriptCtx* ctx);
// Reads one host-to-game payload and runs its commands; false when the frame was dropped.
bool tt_script_read_commands(TtScriptCtx* ctx, String payload, Allocator* allocator);
// Replaces the saved state (an over-long text becomes "") and stops the host; panels, timers and
// queued events are cleared. The next frame starts a new host with a load event.
void tt_script_reset(EcsWorld* world, const char* saved_state);
// Ends the running host and zeroes the run's counters; the next start waits `delay` seconds.
void tt_script_stop_host(TableScriptBridge* bridge, f64 next_start);
// Sets the script the host runs (1..4,095 bytes, no '"', no byte below 32) and enables the bridge;
// false (unchanged) for a path that cannot be used.
// A path set here is the player's own choice: the host runs without the permission model (a
// downloaded table's script sets `sandboxed` after this call).
bool tt_script_set_path(TableScriptBridge* bridge, const char* path);

// ---- events ---------------------------------------------------------------------------------------

// Appends one event object to the queue when it fits (with its comma and the NUL).
bool tt_script_queue(TableScriptBridge* bridge, const char* json, u32 length);
// Piece events (zoneEnter, zoneLeave, objectPickup, objectDrop, diceRest, stateChange) and the
// piece-less turnChange. value: zone id, die result or state index.
void tt_script_push_event(EcsWorld* world, const char* type, u64 entity, u32 value);
void tt_script_queue_chat(EcsWorld* world, u32 seat, const char* sender, const char* text);
void tt_script_queue_ping(EcsWorld* world, u32 seat, v3 point);
// The load event (saved state and piece inventory) into `allocator`.
String tt_script_push_load(TtScriptCtx* ctx, Allocator* allocator);
// Runs the timers for one frame step.
void tt_script_push_timer(EcsWorld* world, TableScriptBridge* bridge, f32 dt);
// Smooth moves and zone membership (zoneEnter/zoneLeave).
void tt_script_zone_events(TtScriptCtx* ctx, f32 dt);
// A number as events write it: at most two decimals, trailing zeros dropped; not finite writes 0.
void tt_script_write_number(StringBuilder* sb, f64 value);

// ---- commands -------------------------------------------------------------------------------------

bool tt_script_dispatch(TtScriptCtx* ctx, const TtJsonValue* command, Allocator* allocator);
u64 tt_script_find_piece(TtScriptCtx* ctx, const TtJsonValue* value);
bool tt_script_read_pos(const TtJsonValue* command, v3* out);
bool tt_script_read_rot(const TtJsonValue* value, quat* inout);
bool tt_json_get_uint(const TtJsonValue* value, f64 maximum, u64* out);
bool tt_script_spawn(TtScriptCtx* ctx, const TtJsonValue* command, v3 position);
// The script panel command: stores or replaces a panel; false when refused (nothing changed).
bool tt_script_set_panel(TtScriptCtx* ctx, const TtJsonValue* command);
bool tt_script_remove_panel(TableScriptBridge* bridge, const char* id);

// Reads one node and its descendants into the panel; false when refused.
bool tt_script_parse_panel(ScriptPanel* panel, const TtJsonValue* node);
// The component id of TableScriptPiece in `world`.
u64 tt_script_piece_component(EcsWorld* world);

// Nodes the JSON text would build (an upper bound counted without parsing).
u64 tt_script_json_node_count(const char* text, u64 length);
