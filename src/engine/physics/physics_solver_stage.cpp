// The solver's part of the step: stage-5 preparation of every colour's contact and mesh batches
// from the narrowphase's manifolds, the stage-6 sub-stages and the stage-7 write-back of the mesh
// batches, reached by the step through its solver callbacks (PhysSolverOps).
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_lanes.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "os/core/os_log.h"

#include <immintrin.h>

#include <string.h>

QX_PHYS_NS_BEGIN

// Awake row of a body slot, -1 when the body is not in the awake set.
static i32 phys_solver_awake_row(const PhysicsWorld* w, u32 slot) {
  const PhysBodySlot* s = &w->slots[slot];
  return s->set == (i32)PHYS_SET_AWAKE ? (i32)s->row : -1;
}

static const PhysInvInertiaRow* phys_solver_inertia(PhysicsWorld* w, i32 row) {
  return row >= 0 ? (const PhysInvInertiaRow*)phys_inv_inertia_row(w, (u32)row) : nullptr;
}

void phys_contact_lane_prepare(PhysicsWorld* w, const PhysSolverParams* params, f32* c, f32* s, u32 lane, u32 width,
                               const PhysContact* contact, f32 friction, f32 restitution, v3 normal,
                               const void* points, u32 point_stride, const f32* samples, u32 point_count) {
  i32 ra = phys_solver_awake_row(w, contact->body_a), rb = phys_solver_awake_row(w, contact->body_b);
  const PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
  f32 ma = ra >= 0 ? awake->states[ra].inv_mass : 0.0f, mb = rb >= 0 ? awake->states[rb].inv_mass : 0.0f;
  u32 speed_bit = 0;
  if ((contact->flags & PHYS_CONTACT_SPEED_TEST) && point_count > 0) {
    for (u32 j = 0; j < point_count; ++j) speed_bit |= samples[j] < -w->event_threshold;
  }
  phys_contact_lane_fill(params, c, s, lane, width, ra, rb, ma, mb, phys_solver_inertia(w, ra),
                         phys_solver_inertia(w, rb), friction, restitution, speed_bit, normal, points, point_stride,
                         samples, point_count);
}

// Starts the loads of batch b's lanes in three rounds (contacts, then their manifolds, samples and
// body slots, then the bodies' rows): a colour lists its contacts scattered over the contact array,
// and each lane's contact, manifold and bodies were misses, one behind the other.
static void phys_contact_batch_prefetch(PhysicsWorld* w, const u32* ids, u32 used) {
  const PhysSim* sim = w->sim;
  for (u32 i = 0; i < used; ++i) {
    const PhysContact* c = &sim->contacts[ids[i]];
    phys_prefetch_bytes(&c->body_a, (u64)((const u8*)(&c->manifold + 1) - (const u8*)&c->body_a));
  }
  for (u32 i = 0; i < used; ++i) {
    const PhysContact* c = &sim->contacts[ids[i]];
    if (c->manifold != PHYS_NONE && !(c->manifold & PHYS_MANIFOLD_NEW))
      phys_prefetch_bytes(&sim->touches[c->manifold], sizeof(PhysManifold));
    phys_prefetch(sim->samples + 4ull * ids[i]);
    phys_prefetch(&w->slots[c->body_a]);
    phys_prefetch(&w->slots[c->body_b]);
  }
  const PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
  for (u32 i = 0; i < used; ++i) {
    const PhysContact* c = &sim->contacts[ids[i]];
    i32 rows[2] = {phys_solver_awake_row(w, c->body_a), phys_solver_awake_row(w, c->body_b)};
    for (i32 row : rows) {
      if (row < 0) continue;
      phys_prefetch(&awake->states[row].inv_mass);
      phys_prefetch(phys_inv_inertia_row(w, (u32)row));
    }
  }
}

void phys_contact_batch_prepare(PhysicsWorld* w, const PhysSolverParams* params, u32 ci, u32 b) {
  PhysSolverGraph* g = &w->solver;
  PhysGraphColor* color = &g->colors[ci];
  PhysSim* sim = w->sim;
  u32 width = g->width, per = color->lanes_per_batch;
  PhysContactBatch batch = phys_color_batch(color, width, b);
  u32 used = color->contact_lanes - b * per;
  used = used < per ? used : per;
  const u32* ids = color->contact_ids + (u64)b * per;
  phys_contact_batch_prefetch(w, ids, used);
  // The next batch's contacts, which a lane that runs the batches in turn reads next.
  for (u32 i = (b + 1) * per; i < color->contact_lanes && i < (b + 2) * per; ++i) {
    const PhysContact* c = &sim->contacts[color->contact_ids[i]];
    phys_prefetch_bytes(&c->body_a, (u64)((const u8*)(&c->manifold + 1) - (const u8*)&c->body_a));
  }
  f32* s = batch.states;
  // The old friction impulse as a world vector, re-projected onto the new tangent frame below.
  v3 f[PHYS_SOLVER_MAX_WIDTH];
  bool whole = used == width && width == phys_contact_lanes_fill_width() && width <= PHYS_SOLVER_MAX_WIDTH;
  auto old_friction = [&](u32 i) {
    v3 n0 = {s[PHYS_SR_NORMAL * width + i], s[(PHYS_SR_NORMAL + 1) * width + i], s[(PHYS_SR_NORMAL + 2) * width + i]};
    v3 t0 = {s[PHYS_SR_TANGENT * width + i], s[(PHYS_SR_TANGENT + 1) * width + i],
             s[(PHYS_SR_TANGENT + 2) * width + i]};
    return v3_add(v3_scale(t0, s[PHYS_SR_FRICTION_1 * width + i]),
                  v3_scale(v3_cross(t0, n0), s[PHYS_SR_FRICTION_2 * width + i]));
  };
  auto new_friction = [&](u32 i, v3 fi, v3 n1) {
    v3 t1 = {s[PHYS_SR_TANGENT * width + i], s[(PHYS_SR_TANGENT + 1) * width + i],
             s[(PHYS_SR_TANGENT + 2) * width + i]};
    s[PHYS_SR_FRICTION_1 * width + i] = v3_dot(fi, t1);
    s[PHYS_SR_FRICTION_2 * width + i] = v3_dot(fi, v3_cross(t1, n1));
  };
  if (whole) {
    // Every lane holds a contact: the batch is filled a vector at a time, which writes the rows the
    // one-lane fill writes, bit for bit, except the used points' accumulated impulses, kept here.
    PhysLaneFillInput in[PHYS_SOLVER_MAX_WIDTH];
    memset(in, 0, sizeof(in));
    const PhysManifold* ms[PHYS_SOLVER_MAX_WIDTH];
    f32 impulses[4][PHYS_SOLVER_MAX_WIDTH];
    const PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
    for (u32 i = 0; i < width; ++i) {
      u32 id = ids[i];
      const PhysContact* contact = &sim->contacts[id];
      const PhysManifold* m = phys_contact_manifold(w, contact);
      QX_ASSERTF(m != nullptr && m->point_count > 0, "physics: coloured contact % has no manifold points", id);
      ms[i] = m;
      f[i] = old_friction(i);
      PhysLaneFillInput* l = &in[i];
      l->row_a = phys_solver_awake_row(w, contact->body_a);
      l->row_b = phys_solver_awake_row(w, contact->body_b);
      if (l->row_a >= 0) {
        l->inv_mass_a = awake->states[l->row_a].inv_mass;
        l->inertia_a = *phys_solver_inertia(w, l->row_a);
      }
      if (l->row_b >= 0) {
        l->inv_mass_b = awake->states[l->row_b].inv_mass;
        l->inertia_b = *phys_solver_inertia(w, l->row_b);
      }
      l->friction = m->friction;
      l->restitution = m->restitution;
      l->point_count = m->point_count;
      const f32* samples = sim->samples + 4ull * id;
      if (contact->flags & PHYS_CONTACT_SPEED_TEST)
        for (u32 j = 0; j < m->point_count; ++j) l->speed_test_bit |= samples[j] < -w->event_threshold;
      l->normal = m->normal;
      for (u32 j = 0; j < m->point_count; ++j) {
        const PhysManifoldPoint* p = &m->points[j];
        l->anchor_a[j][0] = p->anchor_a.x, l->anchor_a[j][1] = p->anchor_a.y, l->anchor_a[j][2] = p->anchor_a.z;
        l->anchor_b[j][0] = p->anchor_b.x, l->anchor_b[j][1] = p->anchor_b.y, l->anchor_b[j][2] = p->anchor_b.z;
        l->separation[j] = p->separation;
        l->sample[j] = samples[j];
      }
      for (u32 j = 0; j < 4; ++j) impulses[j][i] = s[(PHYS_SR_IMPULSE + j) * width + i];
    }
    phys_contact_lanes_fill(params, batch.constants, s, in);
    for (u32 i = 0; i < width; ++i) {
      for (u32 j = 0; j < ms[i]->point_count; ++j) s[(PHYS_SR_IMPULSE + j) * width + i] = impulses[j][i];
      new_friction(i, f[i], ms[i]->normal);
    }
    return;
  }
  for (u32 i = 0; i < used; ++i) {
    u32 id = ids[i];
    const PhysContact* contact = &sim->contacts[id];
    const PhysManifold* m = phys_contact_manifold(w, contact);
    QX_ASSERTF(m != nullptr && m->point_count > 0, "physics: coloured contact % has no manifold points", id);
    v3 fi = old_friction(i);
    phys_contact_lane_prepare(w, params, batch.constants, batch.states, i, width, contact, m->friction, m->restitution,
                              m->normal, m->points, sizeof(PhysManifoldPoint), sim->samples + 4ull * id, m->point_count);
    new_friction(i, fi, m->normal);
  }
  for (u32 i = used; i < width; ++i) phys_batch_clear_slot(batch.constants, i, width);
}

// ---- callbacks of the step -----------------------------------------------------------------------

static void phys_solver_params_from(PhysicsWorld* w, const PhysStepContext* ctx, PhysSolverParams* out) {
  phys_solver_params_fill(w, ctx->substep_count ? ctx->dt : 0.0f, out);
}

// Marks the awake rows that the plan's serial phases move (contacts and mesh pairs); leaves no
// marks, and so no overlap of phases, when a serial phase holds joints or wheels.
static void phys_solver_serial_rows(PhysicsWorld* w) {
  PhysSolverGraph* g = &w->solver;
  const PhysSolvePlan* plan = &g->plan;
  g->serial_rows = nullptr;
  g->serial_row_words = 0;
  bool overlap = false;
  for (u32 p = 1; p < plan->phase_count; ++p)
    overlap |= (plan->parallel_mask >> p & 1u) && !(plan->parallel_mask >> (p - 1) & 1u);
  if (!overlap) return;
  for (u32 p = 0; p < plan->phase_count; ++p) {
    if (plan->parallel_mask >> p & 1u) continue;
    for (u32 e = plan->phase_start[p]; e < plan->phase_start[p + 1]; ++e) {
      const PhysGraphColor* col = &g->colors[plan->order[e]];
      if (col->joint_count || col->wheel_range_count) return;
    }
  }
  u32 words = (w->sets[PHYS_SET_AWAKE].count + 63) / 64;
  u64* rows = (u64*)arena_alloc(w->step_arena, sizeof(u64) * (words ? words : 1), 64, 1);
  const PhysSim* sim = w->sim;
  auto mark = [&](u32 slot) {
    i32 row = phys_solver_awake_row(w, slot);
    if (row >= 0) rows[(u32)row >> 6] |= 1ull << ((u32)row & 63);
  };
  for (u32 p = 0; p < plan->phase_count; ++p) {
    if (plan->parallel_mask >> p & 1u) continue;
    for (u32 e = plan->phase_start[p]; e < plan->phase_start[p + 1]; ++e) {
      const PhysGraphColor* col = &g->colors[plan->order[e]];
      for (u32 i = 0; i < col->contact_lanes; ++i) {
        u32 id = col->contact_ids[i];
        if (id == 0xFFFFFFFFu) continue;
        mark(sim->contacts[id].body_a);
        mark(sim->contacts[id].body_b);
      }
      for (u32 i = 0; i < col->mesh_count; ++i) {
        mark(sim->contacts[col->mesh_ids[i]].body_a);
        mark(sim->contacts[col->mesh_ids[i]].body_b);
      }
    }
  }
  g->serial_rows = rows;
  g->serial_row_words = words;
}

// Once per step, on whichever lane arrives first: the solve plan and the values every lane starts
// the step's claims from. The other lanes wait until it is done. The world's step stamp, advanced
// once per step before the lanes meet, names the step.
static void phys_solver_step_setup(PhysicsWorld* w) {
  PhysSolverGraph* g = &w->solver;
  u32 key = w->step_stamp;
  u32 cur = __atomic_load_n(&g->setup_claim, __ATOMIC_ACQUIRE);
  if (cur != key && __atomic_compare_exchange_n(&g->setup_claim, &cur, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    phys_mesh_groups_build(w);
    phys_joint_step_setup(w);
    phys_vehicle_step_setup(w);
    phys_solve_plan_build(w);
    phys_solver_serial_rows(w);
    g->step_base.expected = (i32)__atomic_load_n(&g->done, __ATOMIC_ACQUIRE);
    g->step_base.pass_stamp = g->next_stamp;
    g->next_stamp += PHYS_SOLVER_STEP_STAMPS;
    g->step_key = key;
    __atomic_store_n(&g->setup_ready, key, __ATOMIC_RELEASE);
    return;
  }
  PhysSpin spin;
  phys_spin_begin(&spin);
  while (__atomic_load_n(&g->setup_ready, __ATOMIC_ACQUIRE) != key) phys_spin_pause(&spin);
}

// Stage 5 hands out the joint bundles, then the contact batches of every colour, then the mesh
// batches of every colour.
static u32 phys_solver_prepare_count(PhysicsWorld* w) {
  phys_solver_step_setup(w);
  PhysSolverGraph* g = &w->solver;
  u32 items = phys_joint_bundle_total(w);
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) items += phys_color_contact_batches(&g->colors[c]) + g->colors[c].mesh_batch_count;
  return items;
}

static void phys_solver_prepare(PhysicsWorld* w, const PhysStepContext* ctx, u32 index) {
  u32 joints = phys_joint_bundle_total(w);
  if (index < joints) {
    phys_joint_prepare_item(w, index, ctx->h, ctx->substep_rate, ctx->gravity);
    return;
  }
  index -= joints;
  PhysSolverParams params;
  phys_solver_params_from(w, ctx, &params);
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    u32 n = phys_color_contact_batches(&w->solver.colors[c]);
    if (index < n) {
      phys_contact_batch_prepare(w, &params, c, index);
      return;
    }
    index -= n;
  }
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    u32 n = w->solver.colors[c].mesh_batch_count;
    if (index < n) {
      phys_mesh_batch_prepare(w, &params, c, index);
      return;
    }
    index -= n;
  }
  QX_ASSERTF(false, "physics: solver preparation item % past the batches", index);
}

// The finalize tail hands out the mesh batches of every colour.
static u32 phys_solver_store_count(PhysicsWorld* w) {
  u32 items = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) items += w->solver.colors[c].mesh_batch_count;
  return items + phys_vehicle_store_count(w);
}

static void phys_solver_store(PhysicsWorld* w, u32 index) {
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    u32 n = w->solver.colors[c].mesh_batch_count;
    if (index < n) {
      phys_mesh_batch_store(w, c, index);
      return;
    }
    index -= n;
  }
  if (index < phys_vehicle_store_count(w)) {
    phys_vehicle_store_bundle(w, index);
    return;
  }
  QX_ASSERTF(false, "physics: solver store item % past the mesh batches", index);
}

static void phys_solver_bodies(PhysicsWorld* w, const PhysStepContext* ctx, PhysSolverBodies* out) {
  memset(out, 0, sizeof(*out));
  PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
  out->awake_sims = awake->states;
  out->static_sims = w->sets[PHYS_SET_STATIC].states;
  out->awake_inv_inertia = (const PhysInvInertiaRow*)w->body_rows;
  out->inv_inertia_stride = 64;
  out->zero_inv_inertia = phys_solver_zero_inv_inertia();
  out->awake_velocities = awake->velocities;
  out->zero_velocity = phys_solver_zero_velocity();
  out->gravity = ctx->gravity;
  out->h = ctx->h;
  out->rate = ctx->substep_rate;
  out->kernels = w->solver.kernels;
  out->drive_rows = phys_joint_drive_row_array(w);
}

static void phys_solver_stage(PhysicsWorld* w, u32 stage, const PhysStepContext* ctx, u32 lane, u32 lanes) {
  (void)lanes;
  PhysSolverGraph* g = &w->solver;
  QX_ASSERTF(lane < PHYS_SOLVER_MAX_LANES, "physics: solver lane %", lane);
  PhysSolverLane* l = &g->lanes[lane];
  if (l->key != g->step_key) {
    l->progress = g->step_base;
    l->key = g->step_key;
  }
  PhysSolverParams params;
  phys_solver_params_from(w, ctx, &params);
  PhysSolverBodies bodies;
  phys_solver_bodies(w, ctx, &bodies);
  phys_solve(w, stage, &params, &bodies, &l->progress);
}

static const PhysSolverOps phys_solver_ops_table = {
    phys_solver_prepare_count, phys_solver_prepare, phys_solver_stage, phys_solver_store_count, phys_solver_store,
};

const PhysSolverOps* phys_solver_ops(void) { return &phys_solver_ops_table; }

QX_PHYS_NS_END
