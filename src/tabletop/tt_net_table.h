// The table shared online: the host mirrors its table into ghosts of the server world, a guest
// mirrors the received ghosts back into its own table, the pieces a guest spawns for them, the
// players joining and leaving, the guests' input gathered and carried out on the host, and the
// frame's sync that runs these steps in order.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_net_components.h"

struct EcsQuery;
struct TtMeshes;
struct TableZone;

// ---- records ----------------------------------------------------------------------------------

// One entry of the host's replication list (96 bytes in TtNet piece_list).
struct TtNetRepEntry {
  u64 piece_id;
  u64 ghost;          // server-world entity
  u32 owner;          // owner value the ghost was made with (connection index + 1, 0 none)
  u32 seen;
  u32 cue_init;
  u32 face_up, hand, hidden_seat, stack_count, rolling, die_value;
  i32 counter_val;
  f32 knock;
  u32 pose_known;     // pose_words hold the wire words of the pose in the ghost's record
  u32 pose_words[8];  // the wire words of the ghost record's pos, rot and scale
};
static_assert(sizeof(TtNetRepEntry) == 96, "TtNetRepEntry layout");

// One entry of a guest's piece mirror (72 bytes in TtNet piece_mirror).
struct TtNetMirrorEntry {
  u64 piece_id;
  u64 entity;         // game-world entity, 0 none yet
  u32 kind, face, mesh_index, color_index, card_back, custom_kind;
  u64 catalog_hash;
  u32 stack_count, state_index, tint, seen;
  u32 pad[2];
};
static_assert(sizeof(TtNetMirrorEntry) == 72, "TtNetMirrorEntry layout");

// What a guest's pointer and keys asked for this frame (filled by the game's input, then written
// into the guest's TtNetInput by tt_net_client_input).
struct TtNetLocalInput {
  v3 ray_origin, ray_dir, cursor_world;
  u32 lmb_held;
  u32 grab_press, grab_release, rot_left, rot_right, flip, roll, lock_toggle;
  f32 dt;  // this frame's time step (0: 1/60 s)
};

// ---- host: replication --------------------------------------------------------------------------

// Mirrors the game world's table into the server world: cursors, seat owners and turns, the table
// state, hidden zones and pieces (with card privacy), and the sound cues guests must hear.
void tt_net_replicate_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, f32 dt);
// The board mat image streamed to guests that ask for it (null/0: none). The bytes must stay valid
// while they are set.
void tt_net_set_mat_image(TtNet* net, const u8* bytes, u32 size, const char* hash64);
// Sends one sound cue to the other players (rounded position, clamped volume and pitch).
void tt_net_send_sfx(TtNet* net, u32 group, v3 position, f32 volume, f32 pitch);

// ---- host: players, seats and input ---------------------------------------------------------------

// The first seat no active slot holds: 0,1,2,3 from zero, else 1,2,3,0; 4 when all are held.
u32 tt_net_free_seat(const TtNet* net, bool from_zero);
// The join and leave of connection b (b above 7 is ignored).
void tt_net_player_joined(TtNet* net, u32 b);
void tt_net_player_left(TtNet* net, u32 b);
// Compares the netcode's connection slots with the records and runs the joins and leaves.
void tt_net_track_connections(TtNet* net);
// Adds one server tick's input of a cursor ghost (owner = connection index + 1) to its record; its
// press counters are the client's running totals, of which the rise since the last input counts.
void tt_net_accumulate_one(TtNet* net, u32 owner, const TtNetInput* in);
// Whether the connection may change the table.
bool tt_net_conn_may_act(const TtNetConn* c);
// The RPCs the host keeps: each RPC from a sender that may not send it is destroyed.
void tt_net_rpc_filter(TtNet* net);
// Carries out the gathered input once per frame: a pending demote or kick, the pieces of players
// who left, seat claims, permission requests, table actions and the remote hand.
void tt_net_apply_inputs(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes, f32 dt);
// A ui_action code of a connection carried out on the host's table (nothing when it may not act).
void tt_net_apply_ui_action(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, TtNetConn* c, u32 action);
// Releases a piece a remote player held: into the hand zone, onto the deck or into the bag under
// it, else it falls (0.25 m/s down). Marks the table changed.
void tt_net_drop_target(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 piece);
// Whether a player in `seat` may designate the piece: not in another seat's hand nor in another
// seat's hidden zone.
bool tt_net_pick_filter(EcsWorld* world, u64 entity, u32 seat);
// The piece a connection's pointer designates: its ray (14 x ray_dir) through the physics world,
// or, for a ray of squared length 0.01 or less, the nearest piece within 9 cm of its cursor point.
u64 tt_net_ray_pick(EcsWorld* world, EcsQuery* pieces, const TtNetConn* c);
// Role changes of connection b: promote one step; demote one step (a player or spectator becomes
// a restricted spectator); kick (removed: its cursor carries the removed mark, its input is
// ignored). None touches the host's own player or a host-role connection.
void tt_net_promote(TtNet* net, u32 b);
void tt_net_demote(TtNet* net, EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 b);
void tt_net_kick(TtNet* net, EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u32 b);
// The server tick hook given to the netcode: enqueues the input gathering for this tick.
void tt_net_srv_register_systems(void* user, EcsWorld* world);

// ---- guest: apply, spawn and input ----------------------------------------------------------------

// Replaces the local table with the host's: purge on connect, then table state, zones and pieces.
void tt_net_apply_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes);
// The local entity for a replicated piece showing `face`; 0 when nothing could be spawned now.
u64 tt_net_spawn_replicated(EcsWorld* world, TtMeshes* meshes, const TtNetPiece* piece, u32 face);
// One received board mat chunk: taken when it continues the download and names the expected
// image; the finished image is checked against its SHA-256 (a mismatch starts again from 0).
void tt_net_mat_take_chunk(TtNet* net, const TtMatChunk* chunk);
// A standard card showing only its back (0..3).
u64 tt_net_spawn_hidden_card(EcsWorld* world, TtMeshes* meshes, v3 position, u32 back);
// Writes the guest's input into its cursor ghost: the pointer, the running press counters, the
// table intents turned into action codes (the intents are cleared), the seat request and the mat
// request.
void tt_net_client_input(TtNet* net, EcsWorld* world, const TtNetLocalInput* local);
// Guest: the newest state of every cursor ghost it holds (the players of the room), at most
// `capacity` into `out`; *own (may be null) gets the index of its own cursor or `capacity` when
// none is held yet. Returns the number of cursors.
u32 tt_net_client_cursors(TtNet* net, TtNetCursor* out, u32 capacity, u32* own);
// The action code of the table intents a guest set this frame (0 none); clears what it took.
u32 tt_net_intent_action(EcsWorld* world, u32* deal_count);

// ---- frame ----------------------------------------------------------------------------------------

// The main-lane part of the frame's sync (the caller runs the netcode update and send around it):
// a guest applies the host's table and plays relayed cues; a host filters RPCs, carries out inputs
// and replicates its table.
void tt_net_sync_table(TtNet* net, EcsWorld* world, EcsQuery* pieces, TtMeshes* meshes, f32 dt);
