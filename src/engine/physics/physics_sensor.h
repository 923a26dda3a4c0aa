// Sensors: shapes that make no contacts but keep the sorted list of the shapes overlapping them.
// The last stage of the step refreshes those lists in parallel (each lane writes only the sensors
// of the chunks it claimed, into its own arena) and one lane then turns the differences into begin
// and end events in sensor order, so that the events do not depend on the lanes.
#pragma once

#include "engine/physics/physics_sim.h"

// ---- records ---------------------------------------------------------------------------------

// One visitor of a sensor: its index in the shape table, then its shape reference.
struct PhysSensorEntry {
  u32 shape;
  PhysicsShapeRef ref;
};

// One sensor row (world array, in creation order; the shape's sensor_row names it).
struct PhysSensor {
  PhysSensorEntry* overlaps;   // current list, sorted by shape index (world heap)
  u32 count;
  u32 capacity;
  u32 shape;                   // the sensor shape
  PhysSensorEntry* next;       // new list of this step (a lane arena), valid when the changed bit is set
  u32 next_count;
};

// The sensor-stage scratch of one lane, set up on its first sensor chunk of a step.
struct PhysSensorLane {
  u64 seq;                     // the stage's sequence number when the fields below are current
  u64* changed;                // one bit per sensor row
  u32 changed_words;
  PhysSensorEntry* buffer;     // overlap buffer of the sensor being tested
  u32 buffer_capacity;
  u32 largest;                 // the longest list the lane gathered in its last sensor stage
};

enum : u32 {
  PHYS_SENSOR_LIST_START = 16,     // a sensor's overlap list starts at 16 entries and doubles
  PHYS_SENSOR_BUFFER_MIN = 64,     // a lane's overlap buffer holds at least 64 entries
  PHYS_SENSOR_CHUNKS_PER_LANE = 32,
  PHYS_SENSOR_CHUNK_MAX = 16,
  PHYS_SENSOR_INSERTION_MAX = 64,  // longer lists are sorted by merging
};

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Gives a shape (flags bits 2 and 3 set) a sensor row; serial callers only.
void phys_sensor_add(PhysicsWorld* world, u32 shape);
// A sensor shape is destroyed: an end event per current overlap, its list freed, its row
// swap-removed (the moved row's shape is renumbered, the vacated row zeroed).
void phys_sensor_remove(PhysicsWorld* world, u32 shape);
// Chunk size of the sensor stage for a sensor count and lane count.
u32 phys_sensor_chunk_size(u32 sensors, u32 lanes);
// Sets up the calling lane's scratch for the sensor stage of sequence `seq`.
void phys_sensor_lane_begin(PhysicsWorld* world, u32 lane, u64 seq);
// Tests sensor rows [first, end) on a lane: refreshes their new lists and changed bits.
void phys_sensor_test_range(PhysicsWorld* world, u32 lane, u32 first, u32 end);
// 1 when two shapes overlap under the given body poses: two convex shapes by the convex overlap
// query, a convex shape and a mesh or terrain by that mesh's or terrain's overlap query; two mesh
// kinds never.
u32 phys_sensor_overlap_test(const PhysicsWorld* world, const PhysShape* a, const PhysBodyStateRow* pose_a,
                             const PhysShape* b, const PhysBodyStateRow* pose_b);
// Serial tail: merges the changed sensors of the lanes of sequence `seq` into begin and end events.
void phys_sensor_events(PhysicsWorld* world, u32 lanes, u64 seq);

QX_PHYS_NS_END
