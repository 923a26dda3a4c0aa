// The contact solver: graph colours and their W-wide contact batches, the solve plan, the claim
// frame that runs the warm start, solve and relax sub-stages over every colour on every lane, the
// stage-5 preparation of contact batches, and the contact kernels.
//
// Batch layout. Every per-constraint value is a row of W f32 (W = the backend's SIMD width: 4 at
// the baseline and AVX levels, 8 at AVX2); lane i of a row sits at position i. A colour keeps its
// contact batches in two parallel arrays: constant blocks of 83 rows and state blocks of 21 rows.
// Rows 0 to 3 of a constant block hold i32 / u32 words in the f32 slots (read them with the
// phys_row_* helpers below). The overflow colour (23) uses one lane per batch.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "engine/physics/physics_types.h"

struct PhysicsWorld;
struct PhysBodyStateRow;
struct PhysVelocityRow;
struct PhysSolverOps;
struct PhysContact;

// ---- constants -------------------------------------------------------------------------------

enum : u32 {
  PHYS_COLOR_COUNT = 24,
  PHYS_OVERFLOW_COLOR = 23,
  PHYS_DYNAMIC_PAIR_COLORS = 20,     // colours 0..19 take constraints between two dynamic bodies
  PHYS_JOINT_TYPE_COUNT = 6,
  PHYS_SOLVER_MAX_WIDTH = 8,
  PHYS_CONTACT_CONSTANT_ROWS = 83,
  PHYS_CONTACT_STATE_ROWS = 21,
  PHYS_SOLVE_PARALLEL_MIN = 128,     // constraints that give a colour a parallel phase of its own
  PHYS_SOLVE_CHUNK_BUNDLES = 4,      // bundles of work per chunk
  PHYS_SOLVE_CHUNKS_PER_LANE = 8,    // chunks of a parallel colour per lane at most; words per claim row per lane
  PHYS_CLAIM_ROW_SERIAL_PHASES = 25, // claim row of the serial phases (rows 0..23 are the colours)
  PHYS_BATCH_SPEED_TEST = 16,        // constant row 3: the speed test passed
  PHYS_BATCH_LOADED_MASK = 15,       // constant row 3: point j carried a positive normal impulse
  PHYS_COLOR_LANES_START = 16,
};

// Resting contacts. Soft contacts hold a load L with a give of L ÷ (effective mass · ω²), which
// grows with the weight above a contact; the resting impulse of each point takes the steady part of
// its load out of the give, following the point's impulse at PHYS_REST_RATE per substep. The points of a
// manifold are solved together (every point from the same velocities, each correction weighted so
// that the points cannot overshoot), which keeps a flat piece from rocking. In the relax pass the
// lower of two stacked dynamic bodies counts PHYS_STACK_RELAX_SCALE of its inverse mass, so that
// support reaches up a pile within a few passes. A contact whose mean impulse is more than
// PHYS_SETTLING_SHARE away from its resting impulse, and more than PHYS_SETTLING_WEIGHT of what
// gravity presses its pair's bodies together with in a substep, keeps its bodies awake. The
// resting impulses follow slowly: at 0.04 a substep they fed back into the loads of a 20-row
// pyramid of boxes (each resting on two), whose top rows slid 70 mm sideways and never slept.
static const f32 PHYS_REST_RATE = 0.01f;
// Once a contact between two awake bodies has its mean impulse within PHYS_SETTLING_SHARE of its
// mean resting impulse, its resting impulses follow at this share of the rate, and together (by the
// gap of the means, keeping their spread over the points): following every wobble of a settled
// pile's impulses, each point on its own, fed a slow tilt of a tall column kept awake.
static const f32 PHYS_REST_SETTLED_SCALE = 0.35f;
static const f32 PHYS_STACK_RELAX_SCALE = 0.02f;
static const f32 PHYS_STACK_COSINE = 0.7f;
static const f32 PHYS_SETTLING_SHARE = 0.2f;
static const f32 PHYS_SETTLING_WEIGHT = 0.5f;
static const f32 PHYS_SETTLING_FLOOR = 1e-9f;
// A point with a resting impulse, apart by less than PHYS_REST_GAP, approaching slower than
// PHYS_REST_GAP_SPEED while its bodies turn against each other slower than PHYS_REST_GAP_SPIN,
// closes its gap at the contact's soft rate.
static const f32 PHYS_REST_GAP = 0.001f;
static const f32 PHYS_REST_GAP_SPEED = 0.05f;
static const f32 PHYS_REST_GAP_SPIN = 0.5f;

// Sub-stages of phys_solve.
enum PhysSolveMode : u32 {
  PHYS_SOLVE_WARM_START = 0,
  PHYS_SOLVE_SOLVE = 1,
  PHYS_SOLVE_RELAX = 2,
};

// Constant block rows (per point j: PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + offset).
enum PhysContactConstantRow : u32 {
  PHYS_CR_BODY_A = 0,        // i32 awake row, -1 when not awake
  PHYS_CR_BODY_B = 1,
  PHYS_CR_POINT_COUNT = 2,   // u32
  PHYS_CR_FLAGS = 3,         // u32
  PHYS_CR_INV_MASS_A = 4,
  PHYS_CR_INV_MASS_B = 5,
  PHYS_CR_INV_INERTIA_A = 6, // xx, yy, zz, xy, xz, yz
  PHYS_CR_INV_INERTIA_B = 12,
  PHYS_CR_ANCHOR_A = 18,     // friction anchor on A
  PHYS_CR_ANCHOR_B = 21,
  PHYS_CR_TWIST_MASS = 24,
  PHYS_CR_TANGENT_MASS = 25, // (1,1), (1,2), (2,2) of the inverse tangent mass
  PHYS_CR_FRICTION = 28,
  PHYS_CR_POINT = 29,
  PHYS_CR_POINT_STRIDE = 10,
  PHYS_CR_RELAX_SCALE_A = 69,   // inverse mass scale of A in the relax pass's normal rows (1, or less for the
  PHYS_CR_RELAX_SCALE_B = 70,   // lower body of two stacked dynamic bodies)
  PHYS_CR_RELAX_MASS = 71,      // 71..74 normal mass of point j with the relax scales
  PHYS_CR_SOLVE_WEIGHT = 75,    // 75..78 share of point j's own correction in the solve pass
  PHYS_CR_RELAX_WEIGHT = 79,    // 79..82 the same in the relax pass
  // offsets within a point
  PHYS_CR_P_ANCHOR_A = 0,
  PHYS_CR_P_ANCHOR_B = 3,
  PHYS_CR_P_BASE_SEPARATION = 6,
  PHYS_CR_P_NORMAL_MASS = 7,
  PHYS_CR_P_LEVER = 8,
  PHYS_CR_P_RESTITUTION = 9,
};

// State block rows.
enum PhysContactStateRow : u32 {
  PHYS_SR_NORMAL = 0,
  PHYS_SR_FRICTION_1 = 3,
  PHYS_SR_FRICTION_2 = 4,
  PHYS_SR_TWIST = 5,
  PHYS_SR_IMPULSE = 6,       // 6..9 accumulated normal impulse of point j
  PHYS_SR_TANGENT = 10,      // 10..12 tangent 1
  PHYS_SR_RELAX_SUM = 13,    // 13..16 sum of the relax impulses of the step (contact reports on)
  PHYS_SR_REST = 17,         // 17..20 resting impulse of point j: its normal impulse followed slowly; the
                             // soft give applies only to the part above it
};

// ---- records ---------------------------------------------------------------------------------

// One batch: its constant block (69 rows) and state block (17 rows), each row W wide.
struct PhysContactBatch {
  f32* constants;
  f32* states;
};

// The joints of one type in one colour (bundle layout belongs to the joints).
struct PhysJointTypeBatch {
  u32* joints;        // joint slot per position
  u64* body_pairs;    // body B index << 32 | body A index per position
  void* bundles;
  u32 count;
  u32 capacity;
  u32 bundle_count;
};

// A mesh pair's layout note (what the group layout reads of it), kept at the pair's slot in its
// colour's mesh list so that the layout reads the notes of four pairs per line instead of one
// contact each. It holds only while `contact` is the slot's pair and `stamp` is this step's.
struct PhysMeshNote {
  u32 contact;
  u32 note;   // manifolds | awake row << PHYS_MESH_LAYOUT_ROW_SHIFT
  u32 stamp;  // the step stamp it was written in
  u32 pad;
};

// A graph colour: a colour never holds two constraints that move the same dynamic body, except
// the overflow colour 23.
struct PhysGraphColor {
  u64* body_bits;            // dynamic bodies moved by the colour's constraints
  u32 body_words;
  u32 contact_lanes;         // contact lanes in use
  u32 lane_capacity;
  u32 lanes_per_batch;       // W in colours 0..22, 1 in the overflow colour
  u32* contact_ids;          // contact per lane
  f32* contact_constants;    // ceil(lane capacity / lanes per batch) constant blocks
  f32* contact_states;       // as many state blocks
  // mesh contact batches: W mesh pairs form a group; batch k of a group holds manifold k of each
  u32* mesh_ids;             // mesh pair per group lane
  PhysMeshNote* mesh_notes;  // layout note per mesh_ids slot (mesh_capacity entries)
  u32 mesh_count;
  u32 mesh_capacity;
  u32 mesh_group_count;
  u32* mesh_group_first;     // first batch per group, group count + 1 entries
  u32* mesh_batch_group;     // group per batch
  u32* mesh_order;           // mesh_ids index per group lane: pairs by falling manifold count
  u32 mesh_order_count;      // mesh_count when mesh_order was laid out
  f32* mesh_constants;
  f32* mesh_states;
  u32 mesh_batch_count;
  u32 mesh_batch_capacity;
  // joints
  u32 joint_count;           // joints of every type (the sum of joints[t].count)
  PhysJointTypeBatch joints[PHYS_JOINT_TYPE_COUNT];
  u32 joint_prefix[PHYS_JOINT_TYPE_COUNT + 1];  // bundles of the types before t; entry 6 the total
  // wheels
  u32 vehicle_count;         // wheel constraints in the colour
  u32 wheel_range_count;
  u32* wheel_range_first;    // range count + 1 entries
  void* wheel_bundles;
};

// The order in which colours are solved, written by stage 4 before stage 5.
struct PhysSolvePlan {
  u8 order[PHYS_COLOR_COUNT];            // non-empty colours in solve order
  u8 phase_start[PHYS_COLOR_COUNT + 1];  // phase p covers order[start p, start p+1)
  u32 phase_count;
  u32 parallel_mask;                     // bit p: phase p is parallel
  u32 items[PHYS_COLOR_COUNT];           // work items per colour
  u32 chunks[PHYS_COLOR_COUNT];          // chunks per colour
};

// The step's softness and switches, fixed for the whole stage 6.
struct PhysSolverParams {
  f32 h;                    // substep time
  f32 rate;                 // substeps / dt, 0 when dt <= 0
  f32 contact_bias;         // softness of contacts between two awake bodies
  f32 contact_mass_scale;
  f32 contact_impulse_scale;
  f32 static_bias;          // softness of contacts with a body that is not awake
  f32 static_mass_scale;
  f32 static_impulse_scale;
  f32 rest_rate;            // share of the gap to the mean impulse the resting impulse closes per relax
  f32 settling_speed;       // PHYS_SETTLING_WEIGHT of the speed gravity adds in a substep
  v3 up;                    // unit, against gravity; zero without gravity
  f32 push_out_cap;         // largest push-out speed of the solve pass
  f32 restitution_threshold;
  u32 speed_test;           // some coloured contact carries speed_test
  u32 contact_reports;
};

// One lane's progress through the step's claims; every lane starts a step from the same values.
struct PhysLaneProgress {
  i32 expected;             // the done counter once every claim so far has finished
  u64 pass_stamp;           // only grows
};

// World-space inverse inertia: xx, yy, zz, xy, xz, yz.
struct PhysInvInertiaRow {
  f32 xx, yy, zz, xy, xz, yz;
};

struct PhysSolverBodies;

// The kernels of joints and wheels, filled by those parts of the solver (null: none of that kind).
struct PhysSolverKernels {
  // Over bundles [first, end) of one joint type in one colour.
  void (*joint_warm_start)(PhysGraphColor* color, u32 type, u32 first, u32 end, const PhysSolverBodies* bodies);
  void (*joint_solve)(PhysGraphColor* color, u32 type, u32 first, u32 end, const PhysSolverBodies* bodies, u32 bias);
  void (*wheel_warm_start)(PhysGraphColor* color, u32 bundle, const PhysSolverBodies* bodies);
  void (*wheel_solve)(PhysGraphColor* color, u32 first_bundle, u32 bundle_count, const PhysSolverParams* params,
                      const PhysSolverBodies* bodies, u32 bias);
};

// The step's body rows, built in stage 5 and valid for the step.
struct PhysSolverBodies {
  const PhysBodyStateRow* awake_sims;
  const PhysBodyStateRow* static_sims;
  const PhysBodyStateRow* no_body;
  const PhysInvInertiaRow* awake_inv_inertia;  // row r at byte offset r × inv_inertia_stride
  u32 inv_inertia_stride;
  const PhysInvInertiaRow* zero_inv_inertia;
  PhysVelocityRow* awake_velocities;
  const PhysVelocityRow* zero_velocity;
  void* drive_rows;
  v3 gravity;
  f32 h;
  f32 rate;
  const PhysSolverKernels* kernels;  // joints and wheels; null when there are none
};

enum : u32 {
  PHYS_SOLVER_MAX_LANES = 256,       // lane indices are bytes
  PHYS_SOLVER_STEP_STAMPS = 0x100000,  // pass stamps owned by one step
};

// A lane's progress as the step's solver callbacks keep it between calls.
struct alignas(64) PhysSolverLane {
  PhysLaneProgress progress;
  u64 key;                  // the step whose values `progress` holds
};

// The solver's part of the world.
struct PhysSolverGraph {
  PhysGraphColor colors[PHYS_COLOR_COUNT];
  PhysSolvePlan plan;
  u32 width;                // SIMD width of the world's backend
  u32 speed_test_count;     // touching coloured contacts whose flags carry speed_test
  const PhysSolverKernels* kernels;
  // Claims: the done counter (finished claims since the world was created, compared with signed
  // differences) and the values every lane starts a step from.
  alignas(64) u32 done;
  alignas(64) PhysLaneProgress step_base;
  u64 step_key;
  alignas(64) u32 setup_claim;   // step stamp of the step whose setup a lane has claimed
  alignas(64) u32 setup_ready;   // step stamp of the step whose setup is complete
  u64 next_stamp;
  // A parallel phase that follows a serial one starts before that phase ends: its chunks that move
  // no body of a serial phase run at once, the others once the serial phase has published its
  // pass stamp in `serial_done`. `serial_rows` marks the awake rows moved by the serial phases
  // (step arena, valid for the step); null when a serial phase holds joints or wheels, whose
  // bodies are not read here, and then every phase waits for the one before it.
  u64* serial_rows;
  u32 serial_row_words;
  alignas(64) u64 serial_done;
  PhysSolverLane lanes[PHYS_SOLVER_MAX_LANES];
};

// ---- row access --------------------------------------------------------------------------------

static inline f32* phys_row(f32* block, u32 row, u32 width) { return block + (u64)row * width; }
static inline i32 phys_row_i32(const f32* block, u32 row, u32 width, u32 lane) {
  i32 v;
  __builtin_memcpy(&v, block + (u64)row * width + lane, 4);
  return v;
}
static inline u32 phys_row_u32(const f32* block, u32 row, u32 width, u32 lane) {
  u32 v;
  __builtin_memcpy(&v, block + (u64)row * width + lane, 4);
  return v;
}
static inline void phys_row_set_i32(f32* block, u32 row, u32 width, u32 lane, i32 v) {
  __builtin_memcpy(block + (u64)row * width + lane, &v, 4);
}
static inline void phys_row_set_u32(f32* block, u32 row, u32 width, u32 lane, u32 v) {
  __builtin_memcpy(block + (u64)row * width + lane, &v, 4);
}
// Constant and state block of batch b of a colour.
static inline PhysContactBatch phys_color_batch(const PhysGraphColor* c, u32 width, u32 b) {
  return PhysContactBatch{c->contact_constants + (u64)b * PHYS_CONTACT_CONSTANT_ROWS * width,
                          c->contact_states + (u64)b * PHYS_CONTACT_STATE_ROWS * width};
}
static inline PhysContactBatch phys_color_mesh_batch(const PhysGraphColor* c, u32 width, u32 b) {
  return PhysContactBatch{c->mesh_constants + (u64)b * PHYS_CONTACT_CONSTANT_ROWS * width,
                          c->mesh_states + (u64)b * PHYS_CONTACT_STATE_ROWS * width};
}
// Contact batches in use: ceil(lanes / lanes per batch).
static inline u32 phys_color_contact_batches(const PhysGraphColor* c) {
  return c->lanes_per_batch ? (c->contact_lanes + c->lanes_per_batch - 1) / c->lanes_per_batch : 0;
}

// ---- operations (compiled per level) -----------------------------------------------------------

// One lane's inputs of phys_contact_lanes_fill, as phys_contact_lane_fill takes them: inverse masses
// and inertias already zero for a body that is not awake, points past the count zero.
struct PhysLaneFillInput {
  i32 row_a, row_b;
  f32 inv_mass_a, inv_mass_b;
  PhysInvInertiaRow inertia_a, inertia_b;
  f32 friction, restitution;
  u32 speed_test_bit, point_count;
  v3 normal;
  f32 anchor_a[4][3], separation[4], anchor_b[4][3], sample[4];
};

QX_PHYS_NS_BEGIN

// The world's zero velocity row (identity rotation change) and zero inverse-inertia row.
const PhysVelocityRow* phys_solver_zero_velocity(void);
const PhysInvInertiaRow* phys_solver_zero_inv_inertia(void);

// Sets the width and the lanes per batch of every colour from the world's backend (idempotent).
void phys_solver_graph_init(PhysicsWorld* world);

// Builds the solve plan from the colours' counts for the world's lane count.
void phys_solve_plan_build(PhysicsWorld* world);
// Work items of a colour: joint bundles + wheel ranges + contact batches + mesh groups.
u32 phys_color_item_count(const PhysGraphColor* color);

// Fills the step's softness and switches for a time step dt.
void phys_solver_params_fill(const PhysicsWorld* world, f32 dt, PhysSolverParams* out);

// Runs sub-stage `mode` over every phase of the plan; called by every lane of the step in order.
// Returns once every claim of the call has finished, so the caller's next stage may follow.
void phys_solve(PhysicsWorld* world, u32 mode, const PhysSolverParams* params, const PhysSolverBodies* bodies,
                PhysLaneProgress* progress);
// Runs sub-stage `mode` over items [first, end) of one colour on the calling lane.
void phys_solve_color_range(u32 mode, PhysVelocityRow* rows, const PhysVelocityRow* zero_row, PhysGraphColor* color,
                            u32 first, u32 end, const PhysSolverParams* params, const PhysSolverBodies* bodies,
                            u32 width);

// ---- batches ----

// Empties one lane of a constant block: rows 2..68 zero, rows 0 and 1 -1.
void phys_batch_clear_slot(f32* constants, u32 lane, u32 width);
// Grows a colour's contact storage to hold `count` lanes (capacity doubling from 16, a multiple of
// the lanes per batch); new lanes are cleared and their state rows zeroed.
void phys_color_contacts_reserve(PhysicsWorld* world, u32 color, u32 count);
// Grows a colour's mesh list and its layout notes together to hold `count` pairs, keeping the
// first `keep`.
void phys_color_mesh_reserve(PhysicsWorld* world, PhysGraphColor* color, u32 keep, u32 count);
// Copies every state row of lane `from` to lane `to` (lanes numbered within the colour).
void phys_color_lane_move_state(PhysGraphColor* color, u32 width, u32 from, u32 to);
// Zeroes every state row of one lane of a colour.
void phys_color_lane_zero_state(PhysGraphColor* color, u32 width, u32 lane);

// Writes one lane of a batch from one manifold (points of `point_stride` bytes: anchor on A,
// separation, anchor on B). Rows A and B are awake rows or -1.
// Masses and inverse inertias are zero for a row of -1.
void phys_contact_lane_fill(const PhysSolverParams* params, f32* constants, f32* states, u32 lane, u32 width, i32 row_a,
                            i32 row_b, f32 inv_mass_a, f32 inv_mass_b, const PhysInvInertiaRow* inv_inertia_a,
                            const PhysInvInertiaRow* inv_inertia_b, f32 friction, f32 restitution, u32 speed_test_bit,
                            v3 normal, const void* points, u32 point_stride, const f32* samples, u32 point_count);
// Lanes of phys_contact_lanes_fill at this level (the batch width it fills whole).
u32 phys_contact_lanes_fill_width(void);
// phys_contact_lane_fill for every lane of a batch at once, one lane per vector lane with the same
// operations in the same order, so every row gets the bits the one-lane fill gives it; the
// accumulated normal impulse rows become zero for every point (the caller writes the used ones).
void phys_contact_lanes_fill(const PhysSolverParams* params, f32* constants, f32* states, const PhysLaneFillInput* in);
// One lane from one manifold of a contact: the bodies' awake rows, the speed test against the
// samples, then phys_contact_lane_fill.
void phys_contact_lane_prepare(PhysicsWorld* world, const PhysSolverParams* params, f32* constants, f32* states,
                               u32 lane, u32 width, const PhysContact* contact, f32 friction, f32 restitution,
                               v3 normal, const void* points, u32 point_stride, const f32* samples, u32 point_count);
// Stage-5 preparation of contact batch `batch` of a colour, all its lanes (lanes past the colour's
// contacts are cleared). Reads the contacts, their manifolds and samples, and the awake bodies.
void phys_contact_batch_prepare(PhysicsWorld* world, const PhysSolverParams* params, u32 color, u32 batch);
// The mesh groups of every colour, from the mesh pairs' records (before the solve plan): lanes per
// batch pairs form a group, which has as many batches as its pairs' longest manifold list.
void phys_mesh_groups_build(PhysicsWorld* world);
// Stage-5 preparation of mesh batch `batch` of a colour: lane i holds manifold k of the group's
// pair i, k being the batch's place in its group; lanes without such a manifold are cleared.
void phys_mesh_batch_prepare(PhysicsWorld* world, const PhysSolverParams* params, u32 color, u32 batch);
// Stage-7 write-back of a mesh batch's impulses and loaded-point masks into the manifolds.
void phys_mesh_batch_store(PhysicsWorld* world, u32 color, u32 batch);

// ---- kernels: W lanes of one batch ----

void phys_contact_warm_start(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states);
void phys_contact_solve(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states,
                        const PhysSolverParams* params);
void phys_contact_relax(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states,
                        const PhysSolverParams* params);
// The step's solver callbacks (stage 5 preparation, stage 6 sub-stages). Every lane calls
// prepare_count once per step after the colours are final; the first to arrive builds the solve
// plan and fixes the values every lane starts the step's claims from, the others wait for it.
const PhysSolverOps* phys_solver_ops(void);

// The row width of this compilation's kernels.
u32 phys_solver_kernel_width(void);

QX_PHYS_NS_END
