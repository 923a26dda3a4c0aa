// The game's online state: the one TtNet record the game keeps for the whole run, the roles in
// which its netcode runs, the command-line options that choose a role, and the netcode's start,
// stop and per-frame intake in worlds of its own.
#pragma once

#include "lib/base/base_string.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_tlsf.h"
#include "tabletop/tt_settings.h"

struct EcsWorld;
struct NetcodeRuntime;

// ---- constants --------------------------------------------------------------------------------

enum TtNetRole : u32 {
  TT_NET_ROLE_NONE = 0,
  TT_NET_ROLE_DEDICATED = 1,
  TT_NET_ROLE_CLIENT = 2,
  TT_NET_ROLE_HOST = 3,
};

// The role a connected player has at the table.
enum TtNetConnRole : u32 {
  TT_NET_CONN_SPECTATOR = 0,
  TT_NET_CONN_PLAYER = 1,
  TT_NET_CONN_PROMOTED = 2,  // may change the table without a seat
  TT_NET_CONN_HOST = 3,
};

static constexpr u32 TT_NET_MAX_CONNS = 8;
static constexpr u32 TT_NET_SEAT_NONE = 4;
static constexpr u16 TT_NET_DEFAULT_PORT = 4433;
// At most this many pieces are shared; the server's ghosts also hold the table, up to 16 hidden
// zones, one cursor per connection and a margin for ghosts still being removed.
static constexpr u32 TT_NET_MAX_PIECES = 1024;
static constexpr u32 TT_NET_MAX_GHOSTS = TT_NET_MAX_PIECES + 1 + 16 + TT_NET_MAX_CONNS + 64;
static constexpr u32 TT_NET_INVITE_BYTES = 2052;
static constexpr u32 TT_NET_TICKET_BYTES = 1024;
static constexpr u64 TT_NET_FIRST_CLIENT_ID = 2000;
static constexpr u64 TT_NET_HEAP_RESERVE = 128ull << 20;
static constexpr u64 TT_NET_HEAP_COMMIT = 4ull << 20;
// Shared by every peer of the game: the tag "PELTAB" in the high 48 bits, 3 in the low 16.
static constexpr u64 TT_NET_PROTOCOL_ID = (u64)'P' << 56 | (u64)'E' << 48 | (u64)'L' << 40 | (u64)'T' << 32 |
                                          (u64)'A' << 24 | (u64)'B' << 16 | 3u;

// ---- records ----------------------------------------------------------------------------------

// The host's record of one netcode connection slot, indexed by connection index.
struct TtNetConn {
  u32 active;        // the slot holds a connected player
  u32 local;         // the host's own player
  u32 restricted;    // demoted or removed: no seat, no table-changing RPCs
  u32 removed;       // kicked by the host
  u32 conn_index;
  u32 mat_want;      // board mat request of the player's input
  u32 mat_sent;      // last board mat offset sent
  f32 mat_retry;     // board mat resend timer, seconds
  u32 seat;          // 0..3, TT_NET_SEAT_NONE
  u32 role;          // TtNetConnRole
  TtPlayerName name;
  String64Bytes peer_id;
  u64 cursor_entity;  // the cursor ghost in the server world
  u64 held_piece;     // game-world entity of the held piece, 0 none
  f32 ray_origin[3], ray_dir[3], cursor_world[3];
  u32 lmb_held, board_keys;
  f32 held_yaw;
  u32 held_turned;
  // Accumulated press counts: grab_press, grab_release, rot_left, rot_right, flip, roll, lock_toggle.
  u32 presses[7];
  u32 ui_presses, ui_action, deal_count;
  u32 seat_presses, want_seat;
  // A refused claim for want_seat waits while the player still sits in this seat (seat + 1; 0 none):
  // the holder of want_seat claiming this seat swaps the two.
  u32 claim_from;
  u32 perm_presses, perm_packed;
  // Sound cues the player's machine sent: played and passed on, or refused (it may not act).
  u32 cues_played, cues_refused;
};

// Everything the game knows about online play (lives in the game's state record).
struct TtNet {
  u32 online;                // the netcode runs in a role
  u32 panel_open;
  u32 is_dedicated;          // role is TT_NET_ROLE_DEDICATED
  u32 is_client;             // role is TT_NET_ROLE_CLIENT
  u32 purged;                // the client cleared its local table after connecting
  u32 seat_requested;        // the client sent its request for start_seat
  i32 start_seat;            // seat to ask for after joining, -1 none
  u32 role;                  // TtNetRole to start in
  Tlsf* heap;
  Allocator alloc;           // over heap: every buffer below and the netcode runtime
  u32 room_connected;        // a connection to the room service is open
  struct TtRooms* rooms;     // the room service channel (made on first use)
  const char* rooms_url;     // --rooms-url; null none
  String64Bytes room_code;
  String64Bytes room_user_id;
  i32* peer_conns;           // 8: connection index + 1 that took over each room peer slot
  u32 hosting_room;
  u32 peer_paths;
  u32 relay_only;            // --relay-only
  const char* status_text;   // the online status line while offline; null shows "Local play"
  NetcodeRuntime* runtime;   // null when stopped
  EcsWorld* world;           // the netcode world
  EcsWorld* server_world;    // dedicated server: world; host: a second world; client: null
  u32 start_requested;       // start the netcode in role at the next frame
  u8* ticket;                // TT_NET_TICKET_BYTES
  u32 ticket_len;
  char* invite;              // TT_NET_INVITE_BYTES, zero-terminated
  u32 invite_len;            // 0: to be built again
  u64 next_client_id;
  u32 local_seat;
  u32 camera_seat;
  u32 local_role;            // TtNetConnRole
  u32 joined_count;
  TtNetConn* conns;          // TT_NET_MAX_CONNS
  u8* piece_list;            // host: 1024 x 96 bytes
  u32 piece_count;
  u8* piece_mirror;          // client: 1024 x 72 bytes
  u32 mirror_count;
  u64 table_ghost;
  u64* zone_ghosts;          // 32 entries
  u32 zone_count;
  u64* drop_list;            // 8 pieces held by players who left
  u32 drop_count;
  u32 pending_action, pending_conn;
  u32 removed_notice;
  u32 kicked;
  u32 has_name;
  String64Bytes name;        // --name
  String128Bytes bundle_id;        // the room's table bundle
  String128Bytes required_bundle;  // guest: the bundle the host's room requires
  String128Bytes local_bundle;     // the bundle the local table is known to match
  u32 bundle_state;          // guest: 0 none, 1 loading, 2 needs a local package, 3 ready, 4 failed
  String64Bytes host_secret;
  String64Bytes rehost_room;
  u32 reclaiming, rehost_pending;
  // Host replication: cues sent this frame, a frame replicated already, the turn clock values
  // (kept by the turn clock's net sync) and the remaining time of the previous frame.
  u32 sfx_sent;
  u32 replicated_once;
  u32 clock_mode, clock_remaining_ms, clock_paused;
  u32 last_clock_ms;
  // Host: the custom board mat image streamed to guests (not owned).
  const u8* mat_image;
  u32 mat_image_size;
  char mat_image_hash[65];
  // Guest: the board mat download and the request sent in the next input.
  struct Arena* mat_arena;
  u8* mat_buf;
  u32 mat_size, mat_received, mat_request;
  u32 mat_done;              // the downloaded image matched its hash
  char mat_expect[65];
  // Guest: the input's running counters (grab_press, grab_release, rot_left, rot_right, flip, roll,
  // lock_toggle, ui_press, seat_press, perm_press), the last action and seat asked for, and the
  // time connected (the automatic seat request).
  u32 input_counts[10];
  u32 input_carry[10];       // presses made before the own cursor ghost arrived
  u32 input_action, input_deal, input_seat;
  f32 connected_time;
  u64 own_cursor;            // guest: its own cursor ghost in the netcode world
  char offline_reason[96];   // guest: why the link to the host ended (status_text points here)
  EcsWorld* game_world;      // the table's world (set by the game's frame; net_status lists its dice)
  // Host: each connection's input as last gathered (a tick without new input repeats it).
  alignas(4) u8 last_input[TT_NET_MAX_CONNS][104];
  // The argument list the options came from (the netcode's own role options read it again).
  i32 argc;
  char** argv;
};

// ---- functions --------------------------------------------------------------------------------

// Initialises the record (heap and buffers) and reads --seat, --name, --rooms-url, --relay-only,
// --join, --server, --host and --clients; called once before any other use of the record.
void tt_net_parse_options(TtNet* net, i32 argc, char** argv);
// Gives the heap back at exit (stops first).
void tt_net_release(TtNet* net);
// A --seat value: 0..4 for the seat names and numbers, -1 for anything else.
i32 tt_net_parse_seat(const char* text);
// --port: 4433 when absent, unparsable or outside 1..65534.
u16 tt_net_port_option(i32 argc, char** argv);
// Starts the netcode in `role` (stopping a running one first); success shows in online and runtime.
void tt_net_start(TtNet* net, u32 role, const char* id_token);
// Stops the netcode and discards its worlds and per-connection state; keeps online, role and the room.
void tt_net_stop(TtNet* net);
// The frame's netcode steps. The caller runs them in this order with a lane barrier between
// them; the *_flush and *_send steps and the update run on every lane, the start on the main lane.
// The intake: a requested start, then the netcode world's first list (receive) with dt capped at 0.05 s.
void tt_net_intake_start(TtNet* net);
void tt_net_intake_flush(TtNet* net, f32 dt, bool main_lane);
// The sync: the netcode's update, then its second list (send).
void tt_net_sync_update(TtNet* net);
void tt_net_sync_send(TtNet* net, f32 dt, bool main_lane);
// "dedicated server", "client", "host" (log names).
const char* tt_net_role_name(u32 role);
