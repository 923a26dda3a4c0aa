// The tabletop game: the table piece components, the die shapes and their cooked hulls, and the
// dice rules (kinds, face labels, face reading, throws, the simulation's hull table).
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics_collision/physics_hull.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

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
