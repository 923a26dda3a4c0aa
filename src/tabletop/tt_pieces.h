// The table pieces: the piece components, their ids and records, poses and the piece operations.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct TtMeshes;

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

struct CounterPiece {
  i32 value;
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

// ---- piece poses -------------------------------------------------------------------------------

// Rotation from Euler angles in degrees: about Y, then X, then Z in the rotating frame (q_y q_x q_z).
// Writes it to *out and returns it.
quat tt_quat_from_euler_deg(quat* out, f32 x, f32 y, f32 z);
// Starts the piece's flight to a pose after `delay` seconds; an entity without TablePiece is left.
void tt_piece_fly_to(EcsWorld* world, u64 entity, v3 position, quat rotation, f32 delay);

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
