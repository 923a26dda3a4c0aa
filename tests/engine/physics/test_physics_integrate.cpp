// The integration passes over runs of rows (several rows per vector at every CPU level) against the
// one-row passes: every row must come out with the same bits, whichever rows share a vector.
#include "physics_test_util.h"

#include "engine/physics/physics_sim.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

// Checks that a pass over a run of rows leaves the same bytes in the velocity rows as the one-row
// pass called on them one by one. make_rows builds seeded input, and the test copies its
// velocities into expect and got. The one-row passes from phys_sse42 work on expect while the run
// passes of one CPU level work on got, so the avx and avx2 results are held to the sse42 ones. The
// velocity pass goes first and the position pass continues from its output, with a byte compare
// after each.
#define PHYS_INTEGRATE_TEST_DECLS(ns)                                                                  \
  namespace ns {                                                                                       \
  void phys_integrate_velocity_rows(PhysicsWorld* world, const PhysStepContext* ctx, u32 first, u32 end); \
  void phys_integrate_position_rows(PhysicsWorld* world, const PhysStepContext* ctx, u32 first, u32 end); \
  }
PHYS_INTEGRATE_TEST_DECLS(phys_avx)
PHYS_INTEGRATE_TEST_DECLS(phys_avx2)

namespace {

namespace P = phys_sse42;

// The pointer types come from the phys_sse42 declarations, so the signatures in the macro above
// have to stay the same as those.
struct RowPasses {
  const char* name;
  decltype(&phys_sse42::phys_integrate_velocity_rows) velocity;
  decltype(&phys_sse42::phys_integrate_position_rows) position;
  // False skips the set, because running AVX code on a CPU without it raises an illegal
  // instruction.
  bool supported;
};

// Rows drawn to reach every branch of the passes: static and massless rows, singular and zero
// inertia, zero and tiny delta rotations, speeds over the clamps, locks, forces and own limits.
struct Rows {
  // Parallel arrays with one entry per row. The test hands out raw pointers into them, so they
  // must not be resized while a world uses them.
  std::vector<PhysBodyStateRow> states;
  std::vector<PhysMassRow> masses;
  std::vector<PhysVelocityRow> velocities;
  std::vector<PhysForceRow> forces;
  // 16 floats per row, so row i starts at 16 * i.
  std::vector<f32> inertia_rows;
};

// The same n and seed give the same rows. Each draw moves the generator on, so adding or
// reordering draws changes the values that follow.
Rows make_rows(u32 n, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  auto pick = [&](u32 k) { return (u32)(rng() % k); };
  Rows r;
  r.states.resize(n);
  r.masses.resize(n);
  r.velocities.resize(n);
  r.forces.resize(n);
  r.inertia_rows.assign(16ull * n, 0.0f);
  for (u32 i = 0; i < n; ++i) {
    PhysBodyStateRow& st = r.states[i];
    PhysMassRow& m = r.masses[i];
    PhysVelocityRow& v = r.velocities[i];
    // Clears padding and unset fields too, since the test compares velocity rows with memcmp.
    memset(&st, 0, sizeof(st));
    memset(&m, 0, sizeof(m));
    memset(&v, 0, sizeof(v));
    st.inv_mass = pick(6) == 0 ? 0.0f : 0.1f + 2.0f * fabsf(u(rng));
    st.rotation = quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
    st.gravity_scale = pick(4) == 0 ? 0.0f : 1.0f + u(rng);
    st.linear_damping = pick(3) == 0 ? 0.0f : fabsf(u(rng));
    st.angular_damping = pick(3) == 0 ? 0.0f : 2.0f * fabsf(u(rng));
    // Kind 0 has no inertia, kind 1 only the first three values, kind 2 is singular, and 3 to 7
    // carry small off-diagonal terms.
    u32 inertia_kind = pick(8);
    for (u32 k = 0; k < 3; ++k) m.inertia[k] = inertia_kind == 0 ? 0.0f : 0.01f + fabsf(u(rng));
    for (u32 k = 3; k < 6; ++k) m.inertia[k] = inertia_kind <= 1 ? 0.0f : 0.01f * u(rng);
    if (inertia_kind == 2) m.inertia[0] = m.inertia[3] = m.inertia[4] = 0.0f;  // singular
    m.max_linear_speed = 0.5f;
    m.max_angular_speed = pick(2) ? 1.0f : 0.0f;
    // One row in five draws components up to 200, past the limits of 100 and 50 in the context.
    // The others stay within 3 per component.
    f32 fast = pick(5) == 0 ? 200.0f : 3.0f;
    v.linear_velocity = v3{fast * u(rng), fast * u(rng), fast * u(rng)};
    // The byte compare tells -0.0 from 0.0, so a pass that loses the sign of zero fails.
    v.angular_velocity = v3{fast * u(rng), fast * u(rng), pick(7) == 0 ? -0.0f : fast * u(rng)};
    v.delta_position = v3{0.01f * u(rng), 0.01f * u(rng), 0.01f * u(rng)};
    u32 rotation_kind = pick(8);
    // Squaring 1e-30 underflows to zero in f32, so kind 1 has a nonzero component but a computed
    // squared length of 0.
    v.delta_rotation = rotation_kind == 0   ? quat{0, 0, 0, 0}
                       : rotation_kind == 1 ? quat{1e-30f, 0, 0, 0}
                                            : quat_normalize(quat{0.1f * u(rng), 0.1f * u(rng), 0.1f * u(rng), 1.0f});
    u32 flags = 0;
    // At one in 40, flagged rows mostly share a vector with plain ones. 1 + pick(63) gives 1 to
    // 63, so at least one lock bit is set.
    if (pick(40) == 0) flags |= (1u + pick(63)) << PHYS_ROW_LOCK_SHIFT;
    if (pick(40) == 0) flags |= PHYS_ROW_FORCES;
    if (pick(40) == 0) flags |= PHYS_ROW_OWN_SPEED_LIMITS;
    v.flags = flags;
    st.flags = flags & PHYS_ROW_LOCK_MASK;
    r.forces[i].force = v3{10.0f * u(rng), 10.0f * u(rng), 10.0f * u(rng)};
    r.forces[i].torque = v3{u(rng), u(rng), u(rng)};
    // Reads the state and mass rows, so it has to come after both are filled.
    P::phys_world_inverse_inertia(&r.inertia_rows[16ull * i], &st, &m);
  }
  return r;
}

}  // namespace

TEST(PhysicsIntegrate, RowPassesMatchTheOneRowPassesAtEveryLevel) {
  const RowPasses sets[] = {
      {"sse42", P::phys_integrate_velocity_rows, P::phys_integrate_position_rows, true},
      {"avx", phys_avx::phys_integrate_velocity_rows, phys_avx::phys_integrate_position_rows,
       __builtin_cpu_supports("avx") != 0},
      {"avx2", phys_avx2::phys_integrate_velocity_rows, phys_avx2::phys_integrate_position_rows,
       __builtin_cpu_supports("avx2") != 0},
  };
  // Runs of rows that start and end inside a vector's width, and a run shorter than one vector.
  struct Case {
    u32 seed, rows, first, end, gyroscopic;
    bool forces;
  };
  // For example, 3 to 58 starts and ends off a multiple of 4, 5 to 8 holds three rows, and 0 to 64
  // leaves no remainder at width 4 or 8.
  const Case cases[] = {
      {1, 61, 0, 61, 1, true}, {2, 61, 3, 58, 1, false}, {3, 40, 5, 8, 1, true}, {4, 64, 0, 64, 0, true},
      {5, 200, 17, 199, 1, true},
  };
  for (const RowPasses& set : sets) {
    if (!set.supported) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << set.name << " seed " << c.seed);
      Rows rows = make_rows(c.rows, c.seed);
      PhysStepContext ctx = {};
      ctx.gravity = v3{0.0f, -9.81f, 0.5f};
      ctx.h = 1.0f / 240.0f;
      ctx.max_linear_speed = 100.0f;
      ctx.max_angular_speed = 50.0f;
      ctx.gyroscopic = c.gyroscopic;
      PhysBodySet awake = {};
      awake.states = rows.states.data();
      awake.masses = rows.masses.data();
      awake.count = c.rows;
      PhysBodySet table[PHYS_SET_AWAKE + 1] = {};
      // A zeroed world with just the fields set below. Its tables belong to locals, so it is
      // released with free and not with physics_world_destroy.
      PhysicsWorld* w = (PhysicsWorld*)calloc(1, sizeof(PhysicsWorld));
      w->sets = table;
      w->body_rows = rows.inertia_rows.data();
      // With forces off the pointer is null, although some rows may still carry PHYS_ROW_FORCES.
      w->forces = c.forces ? rows.forces.data() : nullptr;
      std::vector<PhysVelocityRow> expect = rows.velocities, got = rows.velocities;
      for (u32 pass = 0; pass < 2; ++pass) {
        for (u32 i = c.first; i < c.end; ++i) {
          if (pass == 0) {
            P::phys_integrate_velocity(&ctx, &rows.states[i], &rows.masses[i], &expect[i], &rows.inertia_rows[16ull * i],
                                       w->forces ? &w->forces[i] : nullptr);
          } else {
            P::phys_integrate_position(&ctx, &rows.masses[i], &expect[i]);
          }
        }
        awake.velocities = got.data();
        // The set is copied by value, so awake.velocities must be assigned first.
        table[PHYS_SET_AWAKE] = awake;
        if (pass == 0) set.velocity(w, &ctx, c.first, c.end);
        else set.position(w, &ctx, c.first, c.end);
        // Compares the rows outside first to end as well, which catches a vector write that spills
        // past the run.
        for (u32 i = 0; i < c.rows; ++i)
          ASSERT_EQ(memcmp(&expect[i], &got[i], sizeof(PhysVelocityRow)), 0) << "pass " << pass << " row " << i;
      }
      free(w);
    }
  }
}
