// The step's own records: contacts and their manifolds, the constraint graph's colours, the
// constraint lists of islands and sleeping sets, the per-lane scratch of the step, the step context
// and the colour plan; and the functions of the stages the step runs (pair finding, narrowphase,
// contact state changes, islands and sleeping, integration, finalize, validation). The record
// hangs off the world (`PhysicsWorld.sim`) and is made on first use from the world's heap.
#pragma once

#include "engine/physics/physics_world.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics_collision/physics_hull_contact.h"

// ---- constants -------------------------------------------------------------------------------

enum : u32 {
  PHYS_NEW_MANIFOLDS_START = 64,
  PHYS_PAIR_LIST_START = 1024,
  PHYS_PAIR_KEY_BUFFER = 32,
  PHYS_NARROW_CHUNKS_PER_LANE = 32,
  PHYS_NARROW_CHUNK_MAX = 32,
  PHYS_NODE_PAIRS_PER_CHUNK = 64,
  PHYS_MOVED_BOXES_START = 256,
};

// Contact flags.
enum : u32 {
  PHYS_CONTACT_LIVE = 0x1,
  PHYS_CONTACT_TOUCHING = 0x2,
  PHYS_CONTACT_POSE_CACHED = 0x4,
  PHYS_CONTACT_DISJOINT = 0x8,
  PHYS_CONTACT_BEGAN = 0x10,
  PHYS_CONTACT_ENDED = 0x20,
  PHYS_CONTACT_HOLDS_A = 0x40,
  PHYS_CONTACT_HOLDS_B = 0x80,
  PHYS_CONTACT_REPORT_EVENTS = 0x100,
  PHYS_CONTACT_SPEED_TEST = 0x200,
  PHYS_CONTACT_SAMPLE_SPEEDS = 0x400,
  PHYS_CONTACT_MESH_PAIR = 0x800,
  PHYS_CONTACT_MARGIN_SHIFT = 24,  // bits 24..31: the speculative margin of the cached pose, in steps
  PHYS_CONTACT_CHANGE_BITS = PHYS_CONTACT_DISJOINT | PHYS_CONTACT_BEGAN | PHYS_CONTACT_ENDED,
};

// Contact lists (`PhysContact.set`): 0 inactive, 1 awake, 2 and up a sleeping set.
enum : u32 { PHYS_CONTACT_SET_INACTIVE = 0, PHYS_CONTACT_SET_AWAKE = 1 };

// A manifold made new by a lane in this step: bit 31, lane in bits 24..30, index in bits 0..23.
enum : u32 { PHYS_MANIFOLD_NEW = 0x80000000u };


// Pose-reuse tolerances: touching contacts and the rest.
static const f32 PHYS_REUSE_TOLERANCE_TOUCHING = 0.049999997f;
static const f32 PHYS_REUSE_TOLERANCE = 0.02f;
// A new manifold point takes the impulse of an old point this close (m) when no feature id matches.
static const f32 PHYS_CARRY_DISTANCE = 0.004f;
static const f32 PHYS_REUSE_ROTATION_DOT = 0.99240386f;
// How far the anchors of a kept manifold may turn with their body (m) before the pair is collided
// again.
static const f32 PHYS_REUSE_ANCHOR_SHIFT = 0.0002f;
// Finalize.
static const f32 PHYS_TIME_TO_SLEEP = 0.5f;
static const f32 PHYS_FAST_FACTOR = 0.5f;
static const f32 PHYS_POSITION_TO_VELOCITY = 0.5f;
static const f32 PHYS_QUARTER_TURN = 0.7853982f;
static const f32 PHYS_TWO_PI = 6.2831855f;

// Statistics words written by the step beside those of physics_types.h.
enum PhysSimStatWord : u32 {
  PHYS_STAT_PLAN_COLORS = 13,           // non-empty colours
  PHYS_STAT_PLAN_BATCHES = 14,          // contact and mesh batches of all colours
  PHYS_STAT_CONTACTS_DESTROYED = 16,
  PHYS_STAT_CONTACTS_BEGAN = 17,
  PHYS_STAT_CONTACTS_STOPPED = 18,
  PHYS_STAT_NARROW_WORK = 19,           // narrowphase chunks of all lanes
  PHYS_STAT_DYNAMIC_CONSTRAINTS = 20,   // constraints in colours 0..19
  PHYS_STAT_STATIC_CONSTRAINTS = 21,    // constraints in colours 20..22
  PHYS_STAT_OVERFLOW_CONSTRAINTS = 22,  // constraints in colour 23
  PHYS_STAT_STAGE_GROUPS = 23,
  PHYS_STAT_LARGE_GROUPS = 24,
  PHYS_STAT_TREE_REBUILD = 25,          // build leaves of the awake-body tree's rebuild
  PHYS_STAT_CONTACTS_CREATED = 26,
  PHYS_STAT_CONTACTS_REUSED = 27,       // contacts whose cached pose held
};

// ---- contacts --------------------------------------------------------------------------------

// One contact slot (108 bytes). Links are contact × 2 + side, all ones ends a list.
struct PhysContact {
  u32 shape_a;
  u32 shape_b;
  u32 body_a;
  u32 body_b;
  u32 next_a;
  u32 next_b;
  u32 prev_a;
  u32 prev_b;
  u32 flags;
  u32 set;
  u32 color;        // all ones: not in the graph
  u32 color_slot;   // position in its colour's list, or in the awake or inactive list
  u32 manifold;     // touch index, a lane's new manifold (PHYS_MANIFOLD_NEW) or all ones
  u32 kernel_cache[3];
  quat cached_rotation_a;
  quat cached_rotation_b;
  v3 cached_position;
};
static_assert(sizeof(PhysContact) == 108, "contact layout");

struct PhysManifoldPoint {
  v3 anchor_a;        // point minus body A's centre of mass, world orientation
  f32 separation;
  v3 anchor_b;        // point minus body B's centre of mass
  f32 base_separation;
  u32 feature_id;
};

// The touch of a touching contact: island link, mixed materials and the manifold.
struct PhysManifold {
  u32 island;
  u32 island_index;
  f32 friction;
  f32 restitution;
  v3 normal;          // from A towards B
  u32 point_count;
  PhysManifoldPoint points[4];
};

// ---- mesh pairs --------------------------------------------------------------------------------
// A contact between a mesh or terrain (shape A) and a convex shape keeps a list of manifolds, one
// per group of triangles, in a record of its own; the contact's first kernel-cache word indexes it.

struct PhysMeshManifoldPoint {
  v3 anchor_a;          // point minus body A's centre of mass, at creation
  f32 separation;       // now; negative when penetrating
  v3 anchor_b;          // point minus body B's centre of mass, at creation
  f32 base_separation;  // when the point was made
  u32 feature_a;
  u32 feature_b;
  f32 normal_impulse;   // accumulated by the solver, carried between steps
  f32 relax_impulse;    // the solver's second accumulated impulse; zero in a fresh point
};

struct PhysMeshManifold {
  v3 normal;            // world frame, from the mesh towards the convex shape
  u32 point_count;      // 0..4
  v3 friction_impulse;  // accumulated friction as a world vector
  f32 twist_impulse;
  PhysMeshManifoldPoint points[4];
};

struct PhysMeshSample {
  f32 speed[4];         // approach speed per point (negative when approaching)
  u32 mask;             // points the solver loaded in the last step (bit j for point j)
};

struct PhysMeshRecord {
  v3 query_lower;       // query box in the mesh shape's frame; empty when created
  v3 query_upper;
  void* triangle_cache; // the collide routine's cache of triangles near the pair
  u32 triangle_count;
  PhysMeshManifold* manifolds;
  PhysMeshSample* samples;  // parallel to the manifolds
  u32 manifold_count;
  u32 capacity;         // of both arrays
  u32 link;             // next free record; all ones while in use
};
static_assert(sizeof(PhysMeshRecord) == 72, "mesh record layout");

// Impulses kept while a touching contact sleeps: four normal impulses, then tangent 1, tangent 2
// and twist.
struct PhysSavedImpulses {
  f32 normal[4];
  f32 friction[3];
};

struct PhysSleepContact {
  u32 contact;
  PhysSavedImpulses impulses;
};

// ---- constraint graph (records in physics_solver.h) --------------------------------------

// The solver's plan of a step (stage 4's last step).
struct PhysColorPlan {
  u32 batches[PHYS_COLOR_COUNT];        // contact batches per colour
  u32 mesh_batches[PHYS_COLOR_COUNT];
  u32 batch_offset[PHYS_COLOR_COUNT + 1];
  u32 total_batches;
  u32 stage_color[PHYS_COLOR_COUNT];    // colour per stage position
  u32 stage_count;
  u32 group_first[PHYS_COLOR_COUNT + 1];  // first stage position of each group
  u32 group_count;
  u32 large_mask;                  // groups of one large colour
  u32 nonempty_colors;
  u32 overflow_constraints;
  u32 dynamic_constraints;         // constraints in colours 0..19
  u32 static_constraints;          // constraints in colours 20..22
};

// ---- islands and sleeping sets ---------------------------------------------------------------

// One entry of an island's contact list.
struct PhysIslandEntry {
  u32 constraint;
  u32 body_a;
  u32 body_b;
};

struct PhysIslandLinks {
  PhysIslandEntry* contacts;
  u32 capacity;
};

struct PhysSetContacts {
  PhysSleepContact* entries;
  u32 capacity;
};

// ---- the step --------------------------------------------------------------------------------

// Values every lane derives from the settings and dt before the narrowphase.
struct PhysStepContext {
  v3 gravity;
  f32 dt;
  f32 h;                  // substep dt
  f32 inv_dt;
  f32 substep_rate;
  f32 max_linear_speed;
  f32 max_angular_speed;
  u32 substep_count;
  u32 gyroscopic;
  u32 sensors;
  f32 contact_softness[3];  // bias rate × mass scale, mass scale, impulse scale
  f32 joint_softness[3];
  f32 contact_speed;
  f32 contact_threshold;
  u32 contact_reports;
};

// The stage-2 walk state of a lane.
struct PhysPairWalk {
  u64* pairs;
  u32 pair_count;
  u32 pair_capacity;
  u64 keys[PHYS_PAIR_KEY_BUFFER];
  u32 key_count;
  u32* pair_stack;        // entries of two pair indices
  u32 pair_stack_size;
  u32* proxy_stack;
  u32 proxy_stack_size;
};

// A lane's mesh-pair scratch in one step (physics_mesh_contact.cpp): counts only while `seq`
// equals the lane's narrowphase sequence number.
struct PhysMeshLane {
  u64 seq;
  void* raw;          // 256 raw manifolds of the collide routine
  void* manifolds;    // 256 new manifolds
  void* samples;      // 256 samples
  u8* marks;          // 256 matched marks of the previous manifolds
  void* overflow;     // stores left to stage 4
  u32 overflow_count;
  u32 overflow_capacity;
};

// The per-lane scratch of a step (index = lane). Results count only while their sequence number
// equals the current step's.
struct PhysSimLane {
  u64 narrow_seq;
  u64* changed;             // one bit per contact slot
  u32 changed_words;
  u32 reused;
  u32 work;
  PhysManifold* new_manifolds;
  u32 new_count;
  u32 new_capacity;
  u64 pair_epoch;
  PhysPairWalk walk;
  u64 finalize_seq;
  u32 grown;
  u32 sleepy;
  u32 split_island;
  f32 split_time;
  u64* awake_islands;       // one bit per awake island (position in the awake island list)
  u32 awake_island_words;
  aabb* moved;
  u32 moved_count;
  u32 moved_capacity;
  PhysMeshLane mesh;
};

// Operations of the solver, filled by the solver's own files; a null entry leaves its stage empty.
// The two counts are taken once per step, on one lane, at the end of stage 4 (after the colour
// plan); the other operations run on every lane.
struct PhysSolverOps {
  // Stage 5: prepares item `index` (joints, vehicle rows, contact batches, mesh rows in that order).
  u32 (*prepare_count)(PhysicsWorld* world);
  void (*prepare)(PhysicsWorld* world, const PhysStepContext* ctx, u32 index);
  // Stage 6: warm start (0), solve (1) or relax (2) of one substep, entered by every lane.
  void (*solve)(PhysicsWorld* world, u32 stage, const PhysStepContext* ctx, u32 lane, u32 lanes);
  // Stage 7 tail: stores item `index` back (mesh rows, then vehicle rows).
  u32 (*store_count)(PhysicsWorld* world);
  void (*store)(PhysicsWorld* world, u32 index);
  // Stage 8, before islands fall asleep, when a touching contact tests approach speeds.
  void (*hit_events)(PhysicsWorld* world);
};

struct PhysSim {
  // contacts
  PhysContact* contacts;
  f32* samples;               // 4 per contact slot
  u32* contact_free;
  u32 contact_free_count;
  u32 contact_high;
  u32 contact_capacity;
  PhysManifold* touches;
  u32* touch_free;
  u32 touch_free_count;
  u32 touch_high;
  u32 touch_capacity;
  u32* awake_list;            // non-touching contacts of the awake set
  u32 awake_count;
  u32 awake_capacity;
  u32* inactive_list;         // non-touching contacts of bodies that are not awake
  u32 inactive_count;
  u32 inactive_capacity;
  u32 hit_event_contacts;
  u32 speed_test_contacts;

  // graph statistics (the colours are `PhysicsWorld.solver`)
  PhysColorPlan plan;
  const PhysSolverOps* solver;

  // islands and sleeping sets
  PhysIslandLinks* island_links;
  u32 island_links_capacity;
  PhysSetContacts* set_contacts;
  u32 set_contacts_capacity;

  // mesh pairs: records in the world's mesh-record arena, freed ones linked from `mesh_record_free`
  PhysMeshRecord* mesh_records;
  u32 mesh_record_count;
  u32 mesh_record_capacity;
  u32 mesh_record_free;

  // lanes
  PhysSimLane* lanes;

  // step
  PhysStepContext ctx;
  u64 s2_cursor;
  u32 s2_merged;
  u32 narrow_items;           // contacts the narrowphase visits
  u32 split_island;           // the island stage 3 splits (all ones for none)
  u32 prepare_items;          // solver items of stage 5, counted once in stage 4
  u32 store_items;            // solver items of the finalize tail
  u32 bitset_words;
  u32 may_sleep;              // some body may sleep (the sleep stage puts islands to sleep)
  PhysTree moved_tree;
  u32 moved_mode;             // 0 none, 1 the tree holds them, 2 more boxes than sensors

  // counters of the step
  u32 created_contacts;
  u32 destroyed_contacts;
  u32 began_touching;
  u32 stopped_touching;
  u32 narrow_work;
  u32 reused_contacts;
  u32 proxies_grown;
  u32 sleepy_bodies;
  u32 islands_split;
  u32 islands_slept;
  u32 rebuild_leaves;
  u32 awake_after_s4;         // awake rows integrated and finalized in this step
};

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// The world's step records, made on first use (serial callers only).
PhysSim* phys_sim(PhysicsWorld* world);
// The pair key of two shapes: (lower << 32) | higher.
static inline u64 phys_pair_key(u32 a, u32 b) { return a < b ? ((u64)a << 32) | b : ((u64)b << 32) | a; }
// The low 32 bits of the wyhash mix of a key.
u32 phys_pair_hash(u64 key);

// Mesh-pair records (physics_mesh_batches.cpp): a fresh record with room for two manifolds and an
// empty query box; freeing links it into the free list. Reserve keeps the manifolds and samples.
u32 phys_mesh_record_create(PhysicsWorld* world);
void phys_mesh_record_free(PhysicsWorld* world, u32 record);
void phys_mesh_record_reserve(PhysicsWorld* world, PhysMeshRecord* record, u32 manifolds);
// The record of a mesh pair, or null for any other contact.
PhysMeshRecord* phys_mesh_record_of(PhysicsWorld* world, const PhysContact* contact);

// Contacts (physics_contact.cpp).
// The contact index of a pair, or all ones.
u32 phys_contact_find(const PhysicsWorld* world, u64 key);
// Creates the contacts of sorted unique pair keys.
void phys_contacts_create(PhysicsWorld* world, const u64* keys, u32 count);
// Room for `wanted` contacts (with their samples and free-list entries) and for `wanted` touches
// (with free-list entries): each pool grows in place in an arena of its own (phys_pool_reserve).
void phys_contact_pool_reserve(PhysicsWorld* world, u32 wanted);
void phys_touch_pool_reserve(PhysicsWorld* world, u32 wanted);
// Destroys a contact (with wake: touching contacts wake both bodies' sleeping sets).
void phys_contact_destroy(PhysicsWorld* world, u32 contact, u32 wake);
// Destroys every contact of a body (body destruction).
void phys_body_destroy_contacts(PhysicsWorld* world, u32 body);
// Clears the cached pose of every contact of a body.
void phys_body_uncache_contacts(PhysicsWorld* world, u32 body);
void phys_contact_push_awake(PhysicsWorld* world, u32 contact);
void phys_contact_remove_awake(PhysicsWorld* world, u32 contact);
void phys_contact_push_inactive(PhysicsWorld* world, u32 contact);
void phys_contact_remove_inactive(PhysicsWorld* world, u32 contact);
// The manifold a contact names (pool entry or a lane's new one), or null.
PhysManifold* phys_contact_manifold(PhysicsWorld* world, const PhysContact* contact);
// Stage 4: applies the lanes' state changes in contact order.
void phys_apply_contact_changes(PhysicsWorld* world, u32 lanes, u64 narrow_seq);

// Constraint graph (physics_graph.cpp).
u32 phys_graph_color_assign(PhysicsWorld* world, u32 body_a, u32 body_b, u32* flags);
void phys_graph_add(PhysicsWorld* world, u32 contact, const PhysSavedImpulses* saved);
void phys_graph_remove(PhysicsWorld* world, u32 contact, PhysSavedImpulses* save);
// Room for `lanes` positions in a colour's contact list.
void phys_colour_reserve(PhysicsWorld* world, u32 colour, u32 lanes);
// One float of a contact's lane: state row `row` of its batch.
f32* phys_contact_state_row(PhysicsWorld* world, u32 colour, u32 position, u32 row);
// Stage 4, last: the solver's colour plan.
void phys_colour_plan(PhysicsWorld* world);
// Lanes per batch (W) of the world's level.
u32 phys_simd_width(const PhysicsWorld* world);

// Stage 8 on one lane: sums the finalize counters of the lanes of this step (grown proxies, sleepy
// bodies), decides whether islands may fall asleep, and refits the awake-body tree when a proxy moved.
// `shared_depth`: the lanes have already refitted the moved subtrees that many levels below the
// root (0: none, the whole refit runs here).
void phys_s8_tree_refit(PhysicsWorld* world, u32 lanes, u64 finalize_seq, u32 shared_depth = 0);

// Islands (physics_island.cpp).
u32 phys_island_merge(PhysicsWorld* world, u32 a, u32 b);
void phys_island_link_contact(PhysicsWorld* world, u32 contact);
void phys_island_unlink_contact(PhysicsWorld* world, u32 contact);
// Splits the split candidate (or `island`) when it has removals pending; true when it was split.
bool phys_island_split(PhysicsWorld* world, u32 island);
// The sleep stage: islands whose bit is clear in every lane's awake bitset fall asleep.
void phys_s8_sleep_islands(PhysicsWorld* world, u32 lanes, u64 finalize_seq);

// Broadphase (physics_broadphase.cpp).
// Stage 2: a lane's first claim sets up its walk state; chunks are the cross seeds, then runs of
// 64 sibling pairs of the awake-body tree; the merge (one lane) creates the contacts of new pairs.
u32 phys_s2_chunk_count(const PhysicsWorld* world);
void phys_s2_lane_begin(PhysicsWorld* world, u32 lane, u64 seq);
void phys_s2_run_chunk(PhysicsWorld* world, u32 lane, u32 chunk);
void phys_s2_lane_end(PhysicsWorld* world, u32 lane);
void phys_s2_merge(PhysicsWorld* world, u32 lanes, u64 seq);
// The filter of a candidate pair (the rules of pair finding, no contact lookup).
bool phys_pair_passes(const PhysicsWorld* world, u32 shape_a, u32 shape_b);
// Restores the awake-body tree's boxes above leaves that commands moved (stage 1, before the plan).
void phys_broadphase_refit_changed(PhysicsWorld* world);
// Clears the moved marks of a tree below its marked root.
void phys_tree_clear_moved(PhysTree* tree, Allocator* scratch);
// Sizes of the coming stages' work.
void phys_step_sizes(PhysicsWorld* world);

// Narrowphase (physics_narrowphase.cpp).
void phys_narrow_contact(PhysicsWorld* world, u32 contact, u32 lane);
bool phys_contact_pose_unchanged(const PhysicsWorld* world, const PhysContact* c, const PhysBodyStateRow* a, u32 set_a,
                                 const PhysBodyStateRow* b, u32 set_b, quat rel_rotation, v3 rel_position);
bool phys_contact_reuse(PhysicsWorld* world, PhysContact* c, PhysManifold* m, const PhysBodyStateRow* a, u32 set_a,
                        const PhysBodyStateRow* b, u32 set_b, quat rel_rotation, v3 rel_position);
void phys_convex_manifold(PhysicsWorld* world, PhysContact* c, PhysManifold* m, const PhysBodyStateRow* a,
                          const PhysBodyStateRow* b);
void phys_contact_sample_speeds(PhysicsWorld* world, const PhysContact* c, const PhysManifold* m, f32* samples);

// Integration (physics_integrate.cpp).
// A symmetric tensor (xx, yy, zz, xy, xz, yz) times a vector.
v3 phys_sym_mul(const f32 t[6], v3 v);
void phys_world_inverse_inertia(f32 out[7], const PhysBodyStateRow* state, const PhysMassRow* mass);
void phys_integrate_velocity(const PhysStepContext* ctx, const PhysBodyStateRow* state, const PhysMassRow* mass,
                             PhysVelocityRow* v, const f32* inv_inertia, const PhysForceRow* force);
void phys_integrate_position(const PhysStepContext* ctx, const PhysMassRow* mass, PhysVelocityRow* v);
// The velocity pass over awake rows [first, end), several rows at a time where they have no forces
// or locks; the same results as phys_integrate_velocity row by row.
void phys_integrate_velocity_rows(PhysicsWorld* world, const PhysStepContext* ctx, u32 first, u32 end);
// The position pass over awake rows [first, end), several rows at a time where they have no locks
// or speed limits of their own; the same results as phys_integrate_position row by row.
void phys_integrate_position_rows(PhysicsWorld* world, const PhysStepContext* ctx, u32 first, u32 end);
// World inverse inertia rows of the awake set (7 floats per row in `world.body_rows`).
f32* phys_inv_inertia_row(PhysicsWorld* world, u32 row);

// Finalize (physics_finalize.cpp).
void phys_finalize_body(PhysicsWorld* world, const PhysStepContext* ctx, u32 row, PhysSimLane* lane);
// Builds the moved-box tree from stage 1's boxes and the lanes' boxes; returns the mode.
u32 phys_build_moved_tree(PhysicsWorld* world, u32 lanes, u64 finalize_seq);

// Validation (physics_validate.cpp).
u32 phys_world_validate(PhysicsWorld* world);

QX_PHYS_NS_END
