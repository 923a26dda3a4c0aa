// The table's replicated components: the records that cross the wire between a host (or a
// dedicated server) and its guests, their wire codecs, the netcode descriptors that name them,
// and the registration list of the game's four ghost types and ten RPC types.
#pragma once

#include "engine/netcode/net_ghost.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_sound.h"

// ---- constants --------------------------------------------------------------------------------

// Ghost type indices, the position of each type in the registration list.
enum TtNetGhostKind : u32 {
  TT_NET_GHOST_CURSOR = 0,
  TT_NET_GHOST_PIECE = 1,
  TT_NET_GHOST_TABLE = 2,
  TT_NET_GHOST_ZONE = 3,
  TT_NET_GHOST_TYPE_COUNT = 4,
};

static constexpr u32 TT_NET_RPC_TYPE_COUNT = 10;
// Quantised floats saturate at this wire value (2147483.52 after decoding).
static constexpr i32 TT_NET_Q1000_LIMIT = 2147483520;
static constexpr u32 TT_NET_PIECE_ROT_BITS = 12;
static constexpr u32 TT_NET_INSPECT_ROT_BITS = 10;
static constexpr u32 TT_NET_DRAW_POINTS = 32;
static constexpr u32 TT_NET_MAT_CHUNK_BYTES = 512;
static constexpr u32 TT_NET_RULES_BYTES = 512;
static constexpr u32 TT_NET_NAME_TEXT_BYTES = 64;
// The no-seat value of a cursor's seat.
static constexpr u32 TT_NET_NO_SEAT = 4;
// A cursor's conn_id with this bit: the host removed the player from the room.
static constexpr u32 TT_NET_CONN_REMOVED = 1u << 15;
static constexpr u32 TT_NET_PUBLIC_CARD_HIDDEN = 255;

// TtNetPiece.flags
enum : u32 {
  TT_NET_PIECE_LOCKED = 1u << 0,
  TT_NET_PIECE_FACE_UP = 1u << 1,
  TT_NET_PIECE_IN_HAND = 1u << 2,
  TT_NET_PIECE_IN_HIDDEN_ZONE = 1u << 3,
  TT_NET_PIECE_IS_TERRAIN = 1u << 4,
  TT_NET_PIECE_ORIGIN_AT_BASE = 1u << 5,
  TT_NET_PIECE_ROLLING = 1u << 6,
};

// TtNetPiece.custom_kind
enum : u32 {
  TT_NET_CUSTOM_NONE = 0,
  TT_NET_CUSTOM_TOKEN_IMAGE = 1,
  TT_NET_CUSTOM_STANDEE_IMAGE = 2,
  TT_NET_CUSTOM_DECK = 3,
  TT_NET_CUSTOM_TOOLBOX_ITEM = 4,
};

// ---- ghost components ---------------------------------------------------------------------------

// The table-wide state, one per table ghost.
struct TtNetTableState {
  u32 current_turn;        // seat whose turn it is, 0..3
  u32 classic_game;        // non-zero while a classic two-player game runs
  u32 cube_state;          // four 3-bit doubling-cube values in bits 0..11, a flag in bit 12
  u32 round;
  u32 table_shape;
  u32 table_size;          // size preset 0..3
  u32 table_frame;
  u32 table_surface;
  u32 mat_index;           // board mat preset, 12 = custom image
  u32 mat_mm;              // board mat scale in thousandths
  u32 mat_align;
  char mat_hash[64];       // hexadecimal SHA-256 of the custom mat image, empty when none
  u32 mat_bytes;           // size of that image, 0 when none
  u32 grid_mode;           // 0 off, 1 square, 2 hex
  u32 snap_enabled;
  u32 grid_terrain_snap;
  u32 grid_cell_um;        // grid cell size in micrometres
  u32 room_preset;
  u32 no_rim;
  u32 clock_mode;
  u32 clock_remaining_ms;
  u32 clock_paused;
  u32 seat_owner[4];       // connection index + 1 of the player in each seat, 0 when free
  u32 seat_role[4];        // that player's role
};
static_assert(sizeof(TtNetTableState) == 180, "TtNetTableState layout");

// One hidden zone of a seat, whose contents only that seat's player sees.
struct TtNetZone {
  u32 kind;    // always 1
  u32 seat;
  v3 center;   // x and z the centre on the table, y the zone's yaw in radians
  v3 half;     // half extents along the zone's own x and z; y is 0
};
static_assert(sizeof(TtNetZone) == 32, "TtNetZone layout");

// One table piece.
struct TtNetPiece {
  u32 piece_id_lo, piece_id_hi;
  u32 kind;             // TablePiece kind: 0 card, 1 deck, 2 die, 4 token, 5 bag, 6 chip, 7 counter, 8 terrain
  u32 mesh_index;
  u32 color_index;
  u32 flags;            // TT_NET_PIECE_*
  u32 hand_seat;        // seat + 1 of the hand holding it, 0 none
  u32 hidden_seat;      // seat + 1 of the hidden zone containing it, 0 none
  u32 stack_count;
  u32 die_sides;
  u32 die_value;        // 0 for pieces inside a hidden zone: their owner reads TtNetCardPrivate
  u32 card_back;
  u32 public_card;      // card face everybody may see, 255 hidden
  i32 counter_val;      // 0 for pieces inside a hidden zone, as die_value
  u32 custom_kind;      // TT_NET_CUSTOM_*
  u32 catalog_hash_lo, catalog_hash_hi;
  u32 state_index;
  u32 tint_rgba;
  v3 pos;               // metres
  quat rot;
  f32 scale;
};
static_assert(sizeof(TtNetPiece) == 108, "TtNetPiece layout");

// What only the owner of a piece's ghost is told: its card face, its custom deck, and the die and
// counter values of a piece inside the owner's hidden zone.
struct TtNetCardPrivate {
  u32 private_card_plus_1;  // card face + 1, 0 none
  u32 custom_deck;          // custom deck index + 1, 0 none
  u32 die_value;
  i32 counter_val;
};
static_assert(sizeof(TtNetCardPrivate) == 16, "TtNetCardPrivate layout");

// One connected player's cursor.
struct TtNetCursor {
  v3 pos;               // cursor point on the table, metres
  u32 seat;             // 0..3, TT_NET_NO_SEAT none
  u32 role;
  u32 grabbing;
  u32 conn_id;          // connection index; TT_NET_CONN_REMOVED when removed from the room
  char name_bytes[32];  // display name
};
static_assert(sizeof(TtNetCursor) == 60, "TtNetCursor layout");

// One connected player's name, written when the connection's cursor ghost is made.
struct MultiplayerName {
  u32 len;
  char text[64];
  u32 verified;
};
static_assert(sizeof(MultiplayerName) == 72, "MultiplayerName layout");

// ---- input ------------------------------------------------------------------------------------

// The input of one connected player, carried by its cursor ghost. The *_press, grab_release,
// rot_*, flip, roll and lock_toggle words are running counters on the client; the host reads each
// tick's increase.
struct TtNetInput {
  v3 ray_origin, ray_dir;   // the pointer ray
  v3 cursor_world;          // the cursor point on the table
  u32 mat_want;             // board mat request: next byte offset + 1, 0 none
  u32 lmb_held;
  u32 board_keys;
  u32 grab_press, grab_release, rot_left, rot_right, flip, roll, lock_toggle, ui_press;
  u32 ui_action;
  u32 deal_count;
  u32 seat_press;
  u32 want_seat;
  u32 perm_press;
  u32 perm_packed;
};
static_assert(sizeof(TtNetInput) == 104, "TtNetInput layout");

// ---- RPCs -------------------------------------------------------------------------------------

// One chunk of the custom board mat, host to one guest.
struct TtMatChunk {
  u32 offset;          // byte offset of the chunk in the image
  char hash[64];       // the image's mat_hash
  u8 data[512];
};
static_assert(sizeof(TtMatChunk) == 580, "TtMatChunk layout");

struct TtNetVoiceRpc {
  u32 seat;
  u32 speaking;
};
static_assert(sizeof(TtNetVoiceRpc) == 8, "TtNetVoiceRpc layout");

struct TtNetDrawRpc {
  u32 op, id, kind, seat, color_idx;
  u32 count;           // points used, at most 32
  f32 pts_x[32], pts_z[32];
};
static_assert(sizeof(TtNetDrawRpc) == 280, "TtNetDrawRpc layout");

struct TtNetPingRpc {
  u32 seat;
  v3 pos;
};
static_assert(sizeof(TtNetPingRpc) == 16, "TtNetPingRpc layout");

struct TtNetNameRpc {
  char name_bytes[32];
};
static_assert(sizeof(TtNetNameRpc) == 32, "TtNetNameRpc layout");

struct TtNetChatRpc {
  u32 seat;
  char sender_bytes[32];
  char text_bytes[128];
};
static_assert(sizeof(TtNetChatRpc) == 164, "TtNetChatRpc layout");

struct TtNetRulesRpc {
  u32 len;             // bytes of text_bytes used, at most 512
  char text_bytes[512];
};
static_assert(sizeof(TtNetRulesRpc) == 516, "TtNetRulesRpc layout");

struct TtNetInspectRpc {
  u32 piece_id_lo, piece_id_hi;
  v3 pos;
  quat rot;
  f32 scale;
  u32 tint_rgba;
  u32 flags;
  i32 state_val;
  char label_bytes[32];
  char tags_bytes[64];
  char notes_bytes[128];
};
static_assert(sizeof(TtNetInspectRpc) == 276, "TtNetInspectRpc layout");

struct TtNetTableCustomRpc {
  u32 shape, size_preset, frame_mat, surface_mat, room_preset, no_rim;
};
static_assert(sizeof(TtNetTableCustomRpc) == 24, "TtNetTableCustomRpc layout");

// ---- descriptors --------------------------------------------------------------------------------

extern const NetComponentDesc tt_net_table_state_desc;
extern const NetComponentDesc tt_net_zone_desc;
extern const NetComponentDesc tt_net_piece_desc;
extern const NetComponentDesc tt_net_card_private_desc;
extern const NetComponentDesc tt_net_cursor_desc;
extern const NetComponentDesc multiplayer_name_desc;
extern const NetComponentDesc tt_net_input_desc;
extern const NetComponentDesc tt_mat_chunk_desc;
extern const NetComponentDesc tt_net_chat_rpc_desc;
extern const NetComponentDesc tt_net_draw_rpc_desc;
extern const NetComponentDesc tt_net_inspect_rpc_desc;
extern const NetComponentDesc tt_net_name_rpc_desc;
extern const NetComponentDesc tt_net_ping_rpc_desc;
extern const NetComponentDesc tt_net_rules_rpc_desc;
extern const NetComponentDesc tt_net_sfx_rpc_desc;
extern const NetComponentDesc tt_net_table_custom_rpc_desc;
extern const NetComponentDesc tt_net_voice_rpc_desc;

extern const NetGhostType tt_net_cursor_ghost;
extern const NetGhostType tt_net_piece_ghost;
extern const NetGhostType tt_net_table_ghost;
extern const NetGhostType tt_net_zone_ghost;

// The list the game hands to the netcode: the four ghost types (cursor, piece, table, zone) and the
// ten RPC types in alphabetical order.
extern const NetRegistry tt_net_registry;

// ---- quantising -------------------------------------------------------------------------------

// x × 1000 rounded half away from zero, saturated at ±TT_NET_Q1000_LIMIT; NaN gives 0.
i32 tt_net_q1000(f32 x);
f32 tt_net_dq1000(i32 q);
// A rotation normalised (a zero or non-finite length gives the identity) and packed smallest-three.
void tt_net_rot_to_wire(quat q, u32 bits, u32* words);
quat tt_net_rot_from_wire(const u32* words, u32 bits);
// The 64-bit FNV-1a of a custom content name, 0 for an absent or empty name, 1 in place of 0.
u64 tt_net_catalog_hash(const char* name);

// ---- codecs -----------------------------------------------------------------------------------

// Copy codecs: the wire words are the component's bytes.
void tt_net_copy8_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_keep8_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_card_private_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_card_private_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused,
                              void* out);
void tt_net_sfx_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_sfx_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_table_state_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_table_state_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused,
                             void* out);
void multiplayer_name_wire(const NetEntityMap* map, const void* component, u32* words);
void multiplayer_name_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_mat_chunk_to_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_mat_chunk_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_mat_chunk_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_draw_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_draw_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_ping_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_ping_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_name_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_name_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_chat_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_chat_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_rules_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_rules_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_table_custom_rpc_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_table_custom_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused,
                                  void* out);

void tt_net_zone_to_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_zone_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_net_zone_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_zone_delta(const void* a, const void* b, void* out_difference);
void tt_net_zone_add_scaled(void* value, const void* difference, f32 factor);

void tt_net_cursor_to_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_cursor_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_net_cursor_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_cursor_delta(const void* a, const void* b, void* out_difference);
void tt_net_cursor_add_scaled(void* value, const void* difference, f32 factor);

void tt_net_piece_to_wire(const NetEntityMap* map, const void* component, u32* words);
// The last eight wire words of a piece (pos, rot and scale), as tt_net_piece_to_wire writes them.
void tt_net_piece_pose_to_wire(const TtNetPiece* piece, u32* words);
void tt_net_piece_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_net_piece_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
void tt_net_piece_delta(const void* a, const void* b, void* out_difference);
void tt_net_piece_add_scaled(void* value, const void* difference, f32 factor);

void tt_net_input_to_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_input_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_net_input_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused, void* out);
// The per-tick input system's body: each cursor ghost's TtNetInput from its connection's input.
void tt_net_input_gather(EcsIter* run);

void tt_net_inspect_rpc_to_wire(const NetEntityMap* map, const void* component, u32* words);
void tt_net_inspect_rpc_from_wire(const NetEntityMap* map, const u32* words, void* component);
void tt_net_inspect_rpc_lerp(const NetEntityMap* map, const u32* a, const u32* b, f32 t, const void* unused,
                             void* out);

// The shared no-op of the delta and add-scaled slots.
void tt_net_noop_delta(const void* a, const void* b, void* out_difference);
void tt_net_noop_add_scaled(void* value, const void* difference, f32 factor);

// ---- sanitizing received values ----------------------------------------------------------------
// Each returns whether it changed anything. Floats that are not finite become 0; counts are clamped
// to their arrays; a fixed text ends at its first zero and always holds one; a counted text's
// length is clamped to its array and to its first zero.

bool tt_net_input_sanitize(void* component);
bool tt_net_sfx_rpc_sanitize(void* component);
bool tt_net_ping_rpc_sanitize(void* component);
bool tt_net_draw_rpc_sanitize(void* component);
bool tt_net_inspect_rpc_sanitize(void* component);
bool tt_net_name_rpc_sanitize(void* component);
bool tt_net_chat_rpc_sanitize(void* component);
bool tt_net_rules_rpc_sanitize(void* component);
// Received as a ghost component: the client cleans it the same way before use.
bool multiplayer_name_sanitize(void* component);
