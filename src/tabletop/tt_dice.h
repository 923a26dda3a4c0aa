// Dice: the die component, the die shapes and their cooked hulls, the dice rules (kinds, face labels,
// face reading, throws, the simulation's hull table) and the die operations.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics_collision/physics_hull.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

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

// ---- dice operations -------------------------------------------------------------------------------

// Throws a die from the table generator (silently refused by the backgammon gate).
void tt_die_roll(EcsWorld* world, u64 entity);
// Turns a die to show `value` and puts its body to sleep; nothing when the value is no face.
void tt_die_set_value(EcsWorld* world, const TtDieHull* hulls, u64 entity, u32 value);
