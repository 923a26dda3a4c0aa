// The solver's frame: the solve plan, the step's softness, and phys_solve, which runs one
// sub-stage over every phase of the plan with lanes claiming chunks of each colour's work items by
// compare-and-swap on 64-bit stamps and meeting only at the world's done counter.
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_lanes.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "engine/physics/physics_world.h"
#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

static const f32 PHYS_TWO_PI = 6.2831855f;

static const PhysVelocityRow phys_zero_velocity_row = {{0, 0, 0}, 0, {0, 0, 0}, 0, {0, 0, 0}, 0, {0, 0, 0, 1}};
static const PhysInvInertiaRow phys_zero_inv_inertia_row = {0, 0, 0, 0, 0, 0};

const PhysVelocityRow* phys_solver_zero_velocity(void) { return &phys_zero_velocity_row; }
const PhysInvInertiaRow* phys_solver_zero_inv_inertia(void) { return &phys_zero_inv_inertia_row; }

void phys_solver_graph_init(PhysicsWorld* w) {
  PhysSolverGraph* g = &w->solver;
  if (g->width) return;
  g->width = w->backend ? w->backend->simd_width : phys_solver_kernel_width();
  QX_ASSERTF(g->width == phys_solver_kernel_width(), "physics: solver width % for kernels of width %", g->width,
             phys_solver_kernel_width());
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) g->colors[c].lanes_per_batch = c == PHYS_OVERFLOW_COLOR ? 1 : g->width;
}

// ---- plan ------------------------------------------------------------------------------------

static u32 phys_color_joint_bundles(const PhysGraphColor* c) { return c->joint_prefix[PHYS_JOINT_TYPE_COUNT]; }
static u32 phys_color_wheel_bundles(const PhysGraphColor* c) {
  return c->wheel_range_count ? c->wheel_range_first[c->wheel_range_count] : 0;
}

u32 phys_color_item_count(const PhysGraphColor* c) {
  return phys_color_joint_bundles(c) + c->wheel_range_count + phys_color_contact_batches(c) + c->mesh_group_count;
}

void phys_solve_plan_build(PhysicsWorld* w) {
  phys_solver_graph_init(w);
  PhysSolverGraph* g = &w->solver;
  PhysSolvePlan* plan = &g->plan;
  memset(plan, 0, sizeof(*plan));
  u32 lanes = w->lane_count ? w->lane_count : 1;
  u32 cap = PHYS_SOLVE_CHUNKS_PER_LANE * lanes;
  u32 entries = 0;
  bool serial_open = false;
  auto add_color = [&](u32 c, bool overflow) {
    const PhysGraphColor* col = &g->colors[c];
    u32 u = phys_color_item_count(col);
    if (u == 0) return;
    // A wheel bundle's four lanes are solved PHYS_WHEEL_ITERATIONS rounds a pass: each lane weighs as
    // that many constraints, so that a few dozen vehicles share their colour out among the lanes.
    u32 constraints = col->contact_lanes + col->mesh_count + col->joint_count +
                      phys_color_wheel_bundles(col) * PHYS_WHEEL_BUNDLE_LANES * PHYS_WHEEL_ITERATIONS;
    u32 bundles = phys_color_contact_batches(col) + col->mesh_batch_count + phys_color_joint_bundles(col) +
                  phys_color_wheel_bundles(col);
    u32 h = (bundles + PHYS_SOLVE_CHUNK_BUNDLES - 1) / PHYS_SOLVE_CHUNK_BUNDLES;
    h = h < u ? h : u;
    h = h < cap ? h : cap;
    plan->items[c] = u;
    plan->chunks[c] = h ? h : 1;
    bool parallel = !overflow && constraints >= PHYS_SOLVE_PARALLEL_MIN;
    if (parallel) {
      plan->phase_start[plan->phase_count] = (u8)entries;
      plan->parallel_mask |= 1u << plan->phase_count;
      plan->phase_count++;
      serial_open = false;
    } else if (!serial_open) {
      plan->phase_start[plan->phase_count] = (u8)entries;
      plan->phase_count++;
      serial_open = true;
    }
    plan->order[entries++] = (u8)c;
  };
  add_color(PHYS_OVERFLOW_COLOR, true);
  for (u32 c = 0; c < PHYS_OVERFLOW_COLOR; ++c) add_color(c, false);
  plan->phase_start[plan->phase_count] = (u8)entries;
}

// ---- softness --------------------------------------------------------------------------------

// Mass scale, impulse scale and bias factor of a soft constraint of frequency f and damping term d
// (d = 2ζ for contacts between awake bodies, ζ for contacts with a body that is not awake).
static void phys_softness(f32 f, f32 d, f32 h, f32* bias, f32* mass_scale, f32* impulse_scale) {
  if (f == 0.0f) {
    *bias = *mass_scale = *impulse_scale = 0.0f;
    return;
  }
  f32 omega = PHYS_TWO_PI * f;
  f32 ho = h * omega;
  f32 a = ho * (ho + d);
  *impulse_scale = 1.0f / (1.0f + a);
  *mass_scale = a / (1.0f + a);
  *bias = omega / (ho + d) * *mass_scale;
}

void phys_solver_params_fill(const PhysicsWorld* w, f32 dt, PhysSolverParams* out) {
  memset(out, 0, sizeof(*out));
  u32 substeps = w->substep_count ? w->substep_count : 1;
  out->h = dt > 0.0f ? dt / (f32)substeps : 0.0f;
  out->rate = dt > 0.0f ? (f32)substeps / dt : 0.0f;
  f32 f = w->contact_hertz < out->rate * 0.125f ? w->contact_hertz : out->rate * 0.125f;
  f32 zeta = w->contact_damping_ratio;
  phys_softness(f, 2.0f * zeta, out->h, &out->contact_bias, &out->contact_mass_scale, &out->contact_impulse_scale);
  phys_softness(2.0f * f, zeta, out->h, &out->static_bias, &out->static_mass_scale, &out->static_impulse_scale);
  out->rest_rate = f > 0.0f ? PHYS_REST_RATE : 0.0f;
  f32 g2 = v3_len_sq(w->gravity);
  out->settling_speed = PHYS_SETTLING_WEIGHT * sqrtf(g2) * out->h;
  out->up = g2 > 0.0f ? v3_scale(w->gravity, -1.0f / sqrtf(g2)) : v3{0, 0, 0};
  out->push_out_cap = w->contact_speed;
  out->restitution_threshold = w->contact_threshold;
  out->speed_test = w->solver.speed_test_count != 0;
  out->contact_reports = w->contact_reports;
}

// One contact batch in a solve mode: warm start, solve or relax.
static void phys_contact_batch_run(u32 mode, PhysVelocityRow* rows, const PhysVelocityRow* zero_row,
                                   const PhysContactBatch* batch, const PhysSolverParams* params) {
  if (mode == PHYS_SOLVE_WARM_START) {
    phys_contact_warm_start(rows, zero_row, batch->constants, batch->states);
  } else if (mode == PHYS_SOLVE_SOLVE) {
    phys_contact_solve(rows, zero_row, batch->constants, batch->states, params);
  } else {
    phys_contact_relax(rows, zero_row, batch->constants, batch->states, params);
  }
}

// ---- items of one colour -----------------------------------------------------------------------

void phys_solve_color_range(u32 mode, PhysVelocityRow* rows, const PhysVelocityRow* zero_row, PhysGraphColor* color,
                            u32 a, u32 b, const PhysSolverParams* params, const PhysSolverBodies* bodies, u32 width) {
  const PhysSolverKernels* k = bodies ? bodies->kernels : nullptr;
  // Joint bundles, type by type.
  u32 joints = color->joint_prefix[PHYS_JOINT_TYPE_COUNT];
  u32 joint_end = b < joints ? b : joints;
  for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT && a < joint_end; ++t) {
    u32 e = color->joint_prefix[t + 1] < b ? color->joint_prefix[t + 1] : b;
    if (a >= e) continue;
    QX_ASSERTF(k && k->joint_warm_start && k->joint_solve, "physics: joint bundles without joint kernels");
    u32 first = a - color->joint_prefix[t], end = e - color->joint_prefix[t];
    if (mode == PHYS_SOLVE_WARM_START) {
      k->joint_warm_start(color, t, first, end, bodies);
    } else {
      k->joint_solve(color, t, first, end, bodies, mode == PHYS_SOLVE_SOLVE);
    }
    a = e;
  }
  if (a < joints) a = joints;
  // Wheel ranges, one item each.
  u32 wheel_end = joints + color->wheel_range_count;
  for (u32 item = a; item < b && item < wheel_end; ++item) {
    QX_ASSERTF(k && k->wheel_warm_start && k->wheel_solve, "physics: wheel bundles without wheel kernels");
    u32 r = item - joints;
    u32 first = color->wheel_range_first[r], end = color->wheel_range_first[r + 1];
    if (mode == PHYS_SOLVE_WARM_START) {
      for (u32 w = first; w < end; ++w) k->wheel_warm_start(color, w, bodies);
    } else {
      k->wheel_solve(color, first, end - first, params, bodies, mode == PHYS_SOLVE_SOLVE);
    }
  }
  if (a < wheel_end) a = wheel_end;
  // Contact batches, then mesh groups.
  u32 batches = phys_color_contact_batches(color);
  for (u32 item = a; item < b; ++item) {
    u32 k2 = item - wheel_end;
    if (k2 < batches) {
      PhysContactBatch batch = phys_color_batch(color, width, k2);
      if (item + 1 < b && k2 + 1 < batches) {
        // A pass streams every batch of the step, more than the processor's own caches hold: the
        // next batch's blocks start loading now.
        PhysContactBatch next = phys_color_batch(color, width, k2 + 1);
        phys_prefetch_bytes(next.constants, sizeof(f32) * PHYS_CONTACT_CONSTANT_ROWS * width);
        phys_prefetch_bytes(next.states, sizeof(f32) * PHYS_CONTACT_STATE_ROWS * width);
      }
      phys_contact_batch_run(mode, rows, zero_row, &batch, params);
      continue;
    }
    u32 g = k2 - batches;
    QX_ASSERTF(g < color->mesh_group_count, "physics: solver item % past the colour's % items", item,
               wheel_end + batches + color->mesh_group_count);
    for (u32 mb = color->mesh_group_first[g]; mb < color->mesh_group_first[g + 1]; ++mb) {
      PhysContactBatch batch = phys_color_mesh_batch(color, width, mb);
      phys_contact_batch_run(mode, rows, zero_row, &batch, params);
    }
  }
}

// ---- the frame ---------------------------------------------------------------------------------

static u64* phys_solver_claim_row(PhysicsWorld* w, u32 row) {
  return w->claim_rows + (u64)row * PHYS_SOLVE_CHUNKS_PER_LANE * w->lane_count;
}

// Spins until the done counter reaches the lane's expected count.
static void phys_solver_wait(PhysicsWorld* w, i32 expected, const char* name) {
  u32* done = &w->solver.done;
  if ((i32)(__atomic_load_n(done, __ATOMIC_ACQUIRE) - (u32)expected) >= 0) return;
  ProfileZone zone;
  bool zoned = profile_enabled() != 0;
  if (zoned) profile_zone_begin(&zone, name);
  PhysSpin spin;
  phys_spin_begin(&spin);
  while ((i32)(__atomic_load_n(done, __ATOMIC_ACQUIRE) - (u32)expected) < 0) phys_spin_pause(&spin);
  if (zoned) profile_zone_end(&zone);
}

static bool phys_solver_claim(u64* stamp, u64 value) {
  u64 cur = __atomic_load_n(stamp, __ATOMIC_ACQUIRE);
  if (cur >= value) return false;
  return __atomic_compare_exchange_n(stamp, &cur, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Where chunk k of a parallel colour's h chunks begins: the chunks share the colour's batches
// evenly. Every item weighs one batch except a mesh group, which weighs its group's batches (the
// groups come last and lead with their longest pairs, so equal item counts would not be equal
// work). The items of a parallel colour touch no dynamic body twice, so any split gives the same
// results.
static u32 phys_solve_chunk_bound(const PhysGraphColor* col, u32 u, u32 h, u32 k) {
  if (k >= h) return u;
  u32 groups = col->mesh_group_count;
  if (groups == 0 || groups > u) return (u32)(((u64)u * k) / h);
  u32 lead = u - groups;
  u64 t = ((u64)lead + col->mesh_group_first[groups]) * k / h;
  if (t <= lead) return (u32)t;
  u32 target = (u32)(t - lead), a = 0, b = groups;
  while (a < b) {
    u32 m = a + (b - a) / 2;
    if (col->mesh_group_first[m] < target) a = m + 1;
    else b = m;
  }
  return lead + a;
}

// Whether items [a, b) of a parallel colour move an awake row that a serial phase moves (joint
// and wheel items count as moving one).
static bool phys_solve_items_touch(const PhysGraphColor* col, u32 a, u32 b, const u64* rows, u32 words, u32 width) {
  u32 lead = phys_color_joint_bundles(col) + col->wheel_range_count;
  if (a < lead) return true;
  auto touches = [&](const f32* constants) {
    for (u32 r = PHYS_CR_BODY_A; r <= PHYS_CR_BODY_B; ++r)
      for (u32 l = 0; l < width; ++l) {
        i32 row = phys_row_i32(constants, r, width, l);
        if (row >= 0 && (u32)row >> 6 < words && (rows[(u32)row >> 6] >> ((u32)row & 63) & 1u)) return true;
      }
    return false;
  };
  u32 batches = phys_color_contact_batches(col);
  for (u32 item = a; item < b; ++item) {
    u32 k = item - lead;
    if (k < batches) {
      if (touches(phys_color_batch(col, width, k).constants)) return true;
      continue;
    }
    u32 grp = k - batches;
    for (u32 mb = col->mesh_group_first[grp]; mb < col->mesh_group_first[grp + 1]; ++mb)
      if (touches(phys_color_mesh_batch(col, width, mb).constants)) return true;
  }
  return false;
}

enum : u32 {
  PHYS_SOLVE_DEFERRED_MAX = 64,
  PHYS_MXCSR_FTZ_DAZ = 0x8040,  // flush-to-zero (bit 15) and denormals-are-zero (bit 6)
};

static bool phys_serial_done(PhysSolverGraph* g, u64 stamp) { return __atomic_load_n(&g->serial_done, __ATOMIC_ACQUIRE) >= stamp; }

void phys_solve(PhysicsWorld* w, u32 mode, const PhysSolverParams* params, const PhysSolverBodies* bodies,
                PhysLaneProgress* progress) {
  static const char* zones[3] = {"phys_s6_warm_start", "phys_s6_solve", "phys_s6_relax"};
  static const char* waits[3] = {"phys_wait_warm_start", "phys_wait_solve", "phys_wait_relax"};
  QX_ASSERTF(mode <= PHYS_SOLVE_RELAX, "physics: solver mode %", mode);
  PhysSolverGraph* g = &w->solver;
  const PhysSolvePlan* plan = &g->plan;
  u64 pass = ++progress->pass_stamp;
  if (plan->phase_count == 0) return;
  // The sub-stage runs with subnormal numbers flushed to zero, as inputs and as results: pieces at
  // rest on a terrain keep accumulated impulses and velocity parts of about 1e-39, and every
  // multiply that meets one takes a microcode assist (their warm start ran five times slower). The
  // lane's own mode comes back at the end.
  u32 csr = _mm_getcsr();
  _mm_setcsr(csr | PHYS_MXCSR_FTZ_DAZ);
  u32 lane = phys_lane_index(), lanes = phys_lane_count();
  QX_ASSERTF(lanes >= 1, "physics: phys_solve without lanes");
  PhysVelocityRow* rows = bodies->awake_velocities;
  const PhysVelocityRow* zero_row = bodies->zero_velocity ? bodies->zero_velocity : &phys_zero_velocity_row;
  u32 width = g->width;
  bool zoned = profile_enabled() != 0;
  u64 serial_stamp = 0;  // the pass stamp of the serial phase just before, 0 after a parallel one
  for (u32 p = 0; p < plan->phase_count; ++p) {
    bool parallel = (plan->parallel_mask & (1u << p)) != 0;
    // Every lane has waited for all before the serial phase (at its start); the parallel phase
    // after it waits only where its chunks meet that phase's bodies.
    bool overlap = parallel && serial_stamp && g->serial_rows;
    if (!overlap) phys_solver_wait(w, progress->expected, waits[mode]);
    if (parallel) {
      u32 c = plan->order[plan->phase_start[p]];
      u32 u = plan->items[c], h = plan->chunks[c];
      u64* stamps = phys_solver_claim_row(w, c);
      u32 finished = 0;
      u32 deferred[PHYS_SOLVE_DEFERRED_MAX];  // chunks of the lane's own share
      u32 deferred_count = 0;
      bool serial_over = !overlap || phys_serial_done(g, serial_stamp);
      ProfileZone zone;
      bool zone_open = false;
      // Chunks of the lane's own share that meet the serial phase wait until the end of that share
      // (a lane never holds back chunks of other shares, which their lanes would otherwise take).
      auto run_deferred = [&] {
        if (!serial_over) {
          PhysSpin spin;
          phys_spin_begin(&spin);
          while (!phys_serial_done(g, serial_stamp)) phys_spin_pause(&spin);
          serial_over = true;
        }
        for (u32 i = 0; i < deferred_count; ++i) {
          u32 first = phys_solve_chunk_bound(&g->colors[c], u, h, deferred[i]);
          u32 end = phys_solve_chunk_bound(&g->colors[c], u, h, deferred[i] + 1);
          phys_solve_color_range(mode, rows, zero_row, &g->colors[c], first, end, params, bodies, width);
        }
        finished += deferred_count;
        deferred_count = 0;
      };
      if (!(h <= lanes && lane >= h)) {
        u64 share = lane_split_range(lane, lanes, h);
        u32 f = lane_range_begin(share), own = lane_range_end(share) - f;
        for (u32 i = 0; i < h; ++i) {
          if (i == own && deferred_count) run_deferred();
          u32 chunk = f + i < h ? f + i : f + i - h;
          if (!phys_solver_claim(&stamps[chunk], pass)) continue;
          if (!zone_open && zoned) {
            profile_zone_begin(&zone, zones[mode]);
            zone_open = true;
          }
          u32 first = phys_solve_chunk_bound(&g->colors[c], u, h, chunk);
          u32 end = phys_solve_chunk_bound(&g->colors[c], u, h, chunk + 1);
          if (!serial_over) serial_over = phys_serial_done(g, serial_stamp);
          if (!serial_over &&
              phys_solve_items_touch(&g->colors[c], first, end, g->serial_rows, g->serial_row_words, width)) {
            if (i < own) {
              deferred[deferred_count++] = chunk;
              if (deferred_count == PHYS_SOLVE_DEFERRED_MAX) run_deferred();
              continue;
            }
            run_deferred();  // a chunk of another share waits for the serial phase at once
          }
          phys_solve_color_range(mode, rows, zero_row, &g->colors[c], first, end, params, bodies, width);
          ++finished;
        }
      }
      if (deferred_count) run_deferred();
      if (zone_open) profile_zone_end(&zone);
      if (finished) __atomic_fetch_add(&g->done, finished, __ATOMIC_ACQ_REL);
      progress->expected += (i32)h;
      serial_stamp = 0;
    } else {
      // The first lane to arrive runs the serial phase (a lane kept busy elsewhere, or not running,
      // holds nobody up); the others go on to the parallel phase after it, if any.
      u64 serial = ++progress->pass_stamp;
      u64* stamp = phys_solver_claim_row(w, PHYS_CLAIM_ROW_SERIAL_PHASES);
      if (phys_solver_claim(stamp, serial)) {
        ProfileZone zone;
        if (zoned) profile_zone_begin(&zone, zones[mode]);
        for (u32 e = plan->phase_start[p]; e < plan->phase_start[p + 1]; ++e) {
          u32 c = plan->order[e];
          PhysGraphColor* color = &g->colors[c];
          phys_solve_color_range(mode, rows, zero_row, color, 0, phys_color_item_count(color), params, bodies, width);
        }
        if (zoned) profile_zone_end(&zone);
        __atomic_fetch_add(&g->done, 1u, __ATOMIC_ACQ_REL);
        __atomic_store_n(&g->serial_done, serial, __ATOMIC_RELEASE);
      }
      progress->expected += 1;
      serial_stamp = serial;
    }
  }
  // The step's integration follows on its own counter: every claim of this call ends first.
  phys_solver_wait(w, progress->expected, waits[mode]);
  _mm_setcsr(csr);
}

// ---- colour storage ------------------------------------------------------------------------------

void phys_batch_clear_slot(f32* constants, u32 lane, u32 width) {
  phys_row_set_i32(constants, PHYS_CR_BODY_A, width, lane, -1);
  phys_row_set_i32(constants, PHYS_CR_BODY_B, width, lane, -1);
  for (u32 r = PHYS_CR_POINT_COUNT; r < PHYS_CONTACT_CONSTANT_ROWS; ++r) constants[(u64)r * width + lane] = 0.0f;
}

void phys_color_contacts_reserve(PhysicsWorld* w, u32 ci, u32 count) {
  phys_solver_graph_init(w);
  PhysSolverGraph* g = &w->solver;
  PhysGraphColor* c = &g->colors[ci];
  u32 per = c->lanes_per_batch;
  u32 wanted = (count + per - 1) / per * per;
  if (c->contact_ids && wanted <= c->lane_capacity) return;
  u32 cap = c->lane_capacity ? c->lane_capacity : PHYS_COLOR_LANES_START;
  while (cap < wanted) cap *= 2;
  cap = (cap + per - 1) / per * per;
  u32 old_batches = c->lane_capacity / per, new_batches = cap / per;
  u32 width = g->width;
  u64 cbytes = (u64)PHYS_CONTACT_CONSTANT_ROWS * width * 4, sbytes = (u64)PHYS_CONTACT_STATE_ROWS * width * 4;
  c->contact_ids = (u32*)phys_world_realloc(w, c->contact_ids, (u64)c->lane_capacity * 4, (u64)cap * 4, 64);
  memset(c->contact_ids + c->lane_capacity, 0xff, (u64)(cap - c->lane_capacity) * 4);
  c->contact_constants =
      (f32*)phys_world_realloc(w, c->contact_constants, old_batches * cbytes, new_batches * cbytes, 64);
  c->contact_states = (f32*)phys_world_realloc(w, c->contact_states, old_batches * sbytes, new_batches * sbytes, 64);
  memset((u8*)c->contact_states + old_batches * sbytes, 0, (new_batches - old_batches) * sbytes);
  for (u32 b = old_batches; b < new_batches; ++b) {
    f32* block = (f32*)((u8*)c->contact_constants + b * cbytes);
    for (u32 l = 0; l < width; ++l) phys_batch_clear_slot(block, l, width);
  }
  c->lane_capacity = cap;
}

static f32* phys_color_state_lane(PhysGraphColor* c, u32 width, u32 lane, u32* out_col) {
  u32 per = c->lanes_per_batch;
  *out_col = lane % per;
  return c->contact_states + (u64)(lane / per) * PHYS_CONTACT_STATE_ROWS * width;
}

void phys_color_lane_move_state(PhysGraphColor* c, u32 width, u32 from, u32 to) {
  u32 fc, tc;
  f32* fb = phys_color_state_lane(c, width, from, &fc);
  f32* tb = phys_color_state_lane(c, width, to, &tc);
  for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r) tb[r * width + tc] = fb[r * width + fc];
}

void phys_color_lane_zero_state(PhysGraphColor* c, u32 width, u32 lane) {
  u32 col;
  f32* b = phys_color_state_lane(c, width, lane, &col);
  for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r) b[r * width + col] = 0.0f;
}

QX_PHYS_NS_END
