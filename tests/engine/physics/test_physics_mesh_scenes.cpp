// Pieces on triangle meshes and terrains in the stepped world: a box rests at the height it rests
// at on a box and keeps its feature keys, a sphere rolls across many quads without a kick and down
// a ramp at the rolling speed, thrown dice come to rest and sleep above the surface, hit events
// come once per fast impact, and a pile is bitwise the same on any lane count.
#include "physics_test_util.h"
#include "../physics_collision/collision_test_util.h"
#include "../physics_collision/terrain_test_util.h"

#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

// A square grid of n × n quads over [-half, half]² at height y(x, z), each quad two triangles.
struct GridMesh {
  Arena* arena = nullptr;
  Allocator alloc = {};
  PhysicsMeshBlob* blob = nullptr;
  GridMesh(u32 n, f32 half, const std::function<f32(f32, f32)>& y) {
    arena = arena_create(256ull << 20, 0);
    arena_allocator(&alloc, arena);
    std::vector<v3> v;
    std::vector<u32> t;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) {
        f32 x = -half + 2 * half * (f32)i / (f32)n, z = -half + 2 * half * (f32)j / (f32)n;
        v.push_back(v3{x, y(x, z), z});
      }
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});  // +y faces up
      }
    blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
  }
  ~GridMesh() { arena_destroy(arena); }
};

struct Scene {
  CpuLevelScope level{"sse42"};
  PhysicsWorld* w = nullptr;
  explicit Scene(bool sleep = true) {
    PhysicsWorldDesc d = {};
    d.gravity = {0, -9.81f, 0};
    d.sleep_disabled = sleep ? 0 : 1;
    w = physics_world_create(&d);
  }
  ~Scene() { physics_world_destroy(w); }
  PhysicsHandle add_mesh(const PhysicsMeshBlob* blob, v3 at = {0, 0, 0}) {
    PhysicsBodyShapeDesc s = {};
    s.mesh = blob;
    s.friction = 0.6f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, at, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle add_terrain(const TerrainCollider& t, v3 at) {
    PhysicsBodyShapeDesc s = {};
    s.collider.type = ColliderType_Terrain;
    s.collider.terrain = t;
    s.friction = 0.6f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, at, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle add_box(v3 at, v3 half, quat q = {0, 0, 0, 1}, v3 vel = {0, 0, 0}, v3 ang = {0, 0, 0}) {
    PhysicsBodyShapeDesc s = box_shape(half);
    s.friction = 0.6f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, at, &s, 1);
    d.rotation = q;
    d.linear_velocity = vel;
    d.angular_velocity = ang;
    return physics_body_create(w, &d);
  }
  v3 pos(PhysicsHandle h) {
    v3 p;
    quat q;
    physics_body_get_pose(w, h, &p, &q);
    return p;
  }
  void step(u32 n = 1) {
    for (u32 i = 0; i < n; ++i) physics_step_dt(w, kDt);
  }
};

// n small boxes in rows of eight over a flat grid mesh (later boxes start lower and touch first),
// settled for 90 steps: the colour that holds all n mesh pairs, null when none does.
PhysGraphColor* settle_boxes_on_grid(Scene& s, const GridMesh& grid, u32 n) {
  s.add_mesh(grid.blob);
  for (u32 i = 0; i < n; ++i)
    s.add_box(v3{-1.8f + 0.45f * (f32)(i % 8), 0.02f + 0.01f * (f32)(n - 1 - i), -1.8f + 0.45f * (f32)(i / 8)},
              v3{0.01f, 0.01f, 0.01f});
  s.step(90);
  for (PhysGraphColor& col : s.w->solver.colors)
    if (col.mesh_count == n) return &col;
  return nullptr;
}

TEST(PhysicsMeshScenes, BoxRestsOnMeshAtItsHeightOnABox) {
  coll_test::LaneScope lane;
  const f32 half = 0.017f;
  f32 on_box = 0, on_mesh = 0;
  {
    Scene s;
    PhysicsBodyShapeDesc g = box_shape(v3{2, 0.5f, 2});
    g.friction = 0.6f;
    PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &g, 1);
    physics_body_create(s.w, &gd);
    PhysicsHandle b = s.add_box(v3{0.1f, 0.05f, 0.05f}, v3{half, half, half});
    s.step(120);
    on_box = s.pos(b).y;
  }
  GridMesh grid(8, 1.0f, [](f32, f32) { return 0.0f; });
  ASSERT_NE(grid.blob, nullptr);
  {
    Scene s;
    s.add_mesh(grid.blob);
    PhysicsHandle b = s.add_box(v3{0.1f, 0.05f, 0.05f}, v3{half, half, half});
    s.step(120);
    on_mesh = s.pos(b).y;
    EXPECT_EQ(physics_body_is_awake(s.w, b), 0u);
  }
  EXPECT_NEAR(on_box, half, 1e-3f);
  EXPECT_NEAR(on_mesh, on_box, 5e-5f);
}

// A flat terrain of cols × rows cells of `cell` metres at height 0, diagonals alternating.
terrain_test::TestTerrain flat_terrain(i32 cols, i32 rows, f32 cell) {
  terrain_test::TestTerrain t;
  terrain_test::terrain_build(&t, cols, rows, v3{cell, 0.001f, cell}, [](i32, i32) { return (i16)0; },
                              [](i32 c, i32 r) { return (u32)((c + r) & 1); });
  return t;
}

// The mesh pair of body `slot` (its first), or null.
const PhysMeshRecord* mesh_record_of_body(PhysicsWorld* w, PhysicsHandle h) {
  PhysSim* s = w->sim;
  u32 slot = physics_handle_index(h);
  for (u32 ci = 0; ci < s->contact_high; ++ci) {
    const PhysContact& c = s->contacts[ci];
    if ((c.flags & PHYS_CONTACT_MESH_PAIR) && c.body_b == slot) return P::phys_mesh_record_of(w, &c);
  }
  return nullptr;
}

std::vector<u64> record_keys(const PhysMeshRecord* r) {
  std::vector<u64> keys;
  for (u32 i = 0; r && i < r->manifold_count; ++i)
    for (u32 j = 0; j < r->manifolds[i].point_count; ++j)
      keys.push_back(((u64)r->manifolds[i].points[j].feature_a << 32) | r->manifolds[i].points[j].feature_b);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(PhysicsMeshScenes, BoxOnTerrainRestsAtItsHeightAndKeepsItsFourKeys) {
  coll_test::LaneScope lane;
  const f32 half = 0.017f;
  terrain_test::TestTerrain t = flat_terrain(40, 40, 0.05f);
  ASSERT_EQ(terrain_test::terrain_check(t), "");
  GridMesh grid(8, 1.0f, [](f32, f32) { return 0.0f; });
  for (u32 kind = 0; kind < 2; ++kind) {
    Scene s;
    if (kind == 0) s.add_terrain(t.t, v3{-1, 0, -1});
    else s.add_mesh(grid.blob);
    // Off a cell corner and off the mesh's quad edges, but over a diagonal of the terrain.
    PhysicsHandle b = s.add_box(v3{0.012f, 0.03f, 0.037f}, v3{half, half, half});
    s.step(60);
    EXPECT_NEAR(s.pos(b).y, half, 5e-5f) << kind;
    std::vector<u64> keys = record_keys(mesh_record_of_body(s.w, b));
    EXPECT_EQ(keys.size(), 4u) << kind;
    for (u32 i = 0; i < 100; ++i) {
      s.step();
      ASSERT_EQ(record_keys(mesh_record_of_body(s.w, b)), keys) << kind << " step " << i;
    }
  }
}

// A sphere rolls across a flat mesh of many quads with no speed spike at the triangles' edges.
TEST(PhysicsMeshScenes, SphereRollsAcrossManyQuadsWithoutAKick) {
  coll_test::LaneScope lane;
  GridMesh grid(40, 2.0f, [](f32, f32) { return 0.0f; });
  Scene s(false);
  s.add_mesh(grid.blob);
  const f32 r = 0.1f;
  PhysicsBodyShapeDesc sh = sphere_shape(r);
  sh.friction = 0.6f;
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{-1.5f, r, -0.7f}, &sh, 1);
  v3 v = {1.5f, 0, 0.4f};
  d.linear_velocity = v;
  d.angular_velocity = v3{v.z / r, 0, -v.x / r};
  PhysicsHandle h = physics_body_create(s.w, &d);
  s.step(5);
  v3 lin, ang;
  physics_body_get_velocity(s.w, h, &lin, &ang);
  f32 last = sqrtf(v3_len_sq(lin));
  for (u32 i = 0; i < 120; ++i) {
    s.step();
    physics_body_get_velocity(s.w, h, &lin, &ang);
    f32 now = sqrtf(v3_len_sq(lin));
    ASSERT_LT(fabsf(now - last), 0.01f * last) << "step " << i;
    last = now;
  }
  EXPECT_GT(s.pos(h).x, 1.0f);
}

// Down a 20° ramp (a rotated mesh) and a terrain of the same slope a sphere reaches the rolling
// speed sqrt(10 g h / 7) of the height it lost.
TEST(PhysicsMeshScenes, SphereRollsDownRampsAtTheRollingSpeed) {
  coll_test::LaneScope lane;
  const f32 r = 0.05f, angle = 20.0f * 3.14159265f / 180.0f;
  GridMesh grid(20, 3.0f, [](f32, f32) { return 0.0f; });
  // Terrain heights rise 36 units per 0.1 m cell along x: an exact 20° slope.
  terrain_test::TestTerrain slope;
  terrain_test::terrain_build(&slope, 60, 10, v3{0.1f, tanf(angle) * 0.1f / 36.0f, 0.1f},
                              [](i32 c, i32) { return (i16)(36 * c); }, [](i32 c, i32) { return (u32)(c & 1); });
  ASSERT_EQ(terrain_test::terrain_check(slope), "");
  for (u32 kind = 0; kind < 2; ++kind) {
    Scene s(false);
    v3 n = {-sinf(angle), cosf(angle), 0};  // the slope rises along +x
    v3 start;
    if (kind == 0) {
      quat q = {0, 0, sinf(angle / 2), cosf(angle / 2)};
      PhysicsBodyShapeDesc m = {};
      m.mesh = grid.blob;
      m.friction = 0.6f;
      PhysicsBodyDesc md = body_desc(PHYSICS_BODY_STATIC, v3{0, 0, 0}, &m, 1);
      md.rotation = q;
      physics_body_create(s.w, &md);
      start = v3{2.0f * cosf(angle), 2.0f * sinf(angle), 0.3f};
    } else {
      s.add_terrain(slope.t, v3{0, 0, 0});
      start = v3{5.0f, 5.0f * tanf(angle), 0.5f};
    }
    PhysicsBodyShapeDesc sh = sphere_shape(r);
    sh.friction = 0.6f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3_add(start, v3_scale(n, r)), &sh, 1);
    PhysicsHandle h = physics_body_create(s.w, &d);
    s.step();
    f32 y0 = s.pos(h).y;
    s.step(45);
    v3 lin, ang;
    physics_body_get_velocity(s.w, h, &lin, &ang);
    f32 drop = y0 - s.pos(h).y;
    ASSERT_GT(drop, 0.2f) << kind;
    f32 expected = sqrtf(10.0f * 9.81f * drop / 7.0f);
    EXPECT_NEAR(sqrtf(v3_len_sq(lin)), expected, 0.02f * expected) << kind;
  }
}

struct Dice {
  std::vector<PhysicsHandle> dice;
  std::vector<u32> shape_ids;
};

// n dice (boxes of 16 mm, every third a hull) thrown over the origin from a seeded generator.
void throw_dice(Scene* s, Dice* out, u32 n, u32 seed, const HullBlob* hull, f32 spread) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  for (u32 i = 0; i < n; ++i) {
    PhysicsBodyShapeDesc sh = box_shape(v3{0.008f, 0.008f, 0.008f}, 1000.0f);
    if (hull && i % 3 == 2) {
      sh = {};
      sh.collider.type = ColliderType_Hull;
      sh.collider.hull.hull = hull;
      sh.collider.hull.scale = 1.0f;
      sh.density = 1000.0f;
    }
    sh.friction = 0.6f;
    sh.restitution = 0.2f;
    sh.speed_test = 1;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC,
                                  v3{spread * u(rng), 0.05f + 0.02f * (f32)(i % 10), spread * u(rng)}, &sh, 1);
    f32 a = 3.14159265f * u(rng);
    d.rotation = quat_normalize(quat{sinf(a) * 0.6f, sinf(a) * 0.3f, cosf(a) * 0.5f, cosf(a)});
    d.linear_velocity = v3{0.5f * u(rng), -1.0f, 0.5f * u(rng)};
    d.angular_velocity = v3{10 * u(rng), 10 * u(rng), 10 * u(rng)};
    out->dice.push_back(physics_body_create(s->w, &d));
  }
}

HullBlob* octahedron(Allocator* a) {
  const f32 e = 0.011f;
  v3 pts[6] = {{e, 0, 0}, {-e, 0, 0}, {0, e, 0}, {0, -e, 0}, {0, 0, e}, {0, 0, -e}};
  HullBuildDesc hd = {pts, 6, 0, 0};
  HullBlob* out = nullptr;
  return hull_build(&hd, a, &out) == HULL_BUILD_OK ? out : nullptr;
}

// A hundred dice thrown onto a mesh board and onto a terrain come to rest and fall asleep above
// the surface; nothing falls through.
TEST(PhysicsMeshScenes, HundredDiceRestAndSleepOnAMeshBoardAndATerrain) {
  coll_test::LaneScope lane;
  GridMesh board(24, 0.4f, [](f32, f32) { return 0.0f; });
  terrain_test::TestTerrain t = flat_terrain(32, 32, 0.025f);
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  HullBlob* d8 = octahedron(&alloc);
  ASSERT_NE(d8, nullptr);
  for (u32 kind = 0; kind < 2; ++kind) {
    Scene s;
    if (kind == 0) s.add_mesh(board.blob);
    else s.add_terrain(t.t, v3{-0.4f, 0, -0.4f});
    Dice dice;
    throw_dice(&s, &dice, 100, 7 + kind, d8, 0.25f);
    u32 steps = 0;
    for (; steps < 900; ++steps) {
      s.step();
      u32 awake = 0;
      for (PhysicsHandle h : dice.dice) awake += physics_body_is_awake(s.w, h);
      if (!awake) break;
    }
    EXPECT_LT(steps, 900u) << kind << ": dice still awake";
    for (u32 i = 0; i < dice.dice.size(); ++i) {
      v3 p = s.pos(dice.dice[i]);
      EXPECT_EQ(physics_body_is_awake(s.w, dice.dice[i]), 0u) << kind << " die " << i;
      // A cube of 8 mm half size rests at 8 mm; the octahedron on a face at 11 / sqrt(3) mm.
      EXPECT_GT(p.y, i % 3 == 2 ? 0.006f : 0.0075f) << kind << " die " << i;
      EXPECT_LT(p.y, 0.03f) << kind << " die " << i;
    }
  }
  arena_destroy(arena);
}

// Pieces resting on a rolling terrain leave the solver no subnormal impulses (its sub-stages flush
// them to zero; each one met by a multiply costs a microcode assist), and a step gives the lane
// back its own floating-point mode.
TEST(PhysicsMeshScenes, SolverKeepsNoSubnormalImpulsesAndRestoresTheLaneMode) {
  coll_test::LaneScope lane;
  terrain_test::TestTerrain t;
  terrain_test::terrain_build(&t, 40, 40, v3{0.02f, 0.001f, 0.02f},
                              [](i32 c, i32 r) { return (i16)lrintf(20.0f * sinf(0.3f * (f32)c) * cosf(0.4f * (f32)r)); },
                              [](i32 c, i32 r) { return (u32)((c + r) & 1); });
  Scene s(false);
  s.add_terrain(t.t, v3{-0.4f, 0, -0.4f});
  for (u32 i = 0; i < 64; ++i) {
    v3 at = {-0.3f + 0.08f * (f32)(i % 8), 0.06f, -0.3f + 0.08f * (f32)(i / 8)};
    if (i % 2) {
      PhysicsBodyShapeDesc sphere = {};
      sphere.collider.type = ColliderType_Sphere;
      sphere.collider.sphere.radius = 0.01f;
      sphere.density = 1000.0f;
      sphere.friction = 0.6f;
      PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, at, &sphere, 1);
      physics_body_create(s.w, &d);
    } else {
      s.add_box(at, v3{0.008f, 0.008f, 0.008f});
    }
  }
  const u32 control = ~0x3Fu;  // the low six bits are sticky exception flags, not the mode
  u32 mode = _mm_getcsr() & control;
  u32 subnormal = 0, impulses = 0;
  for (u32 step = 0; step < 240; ++step) {
    s.step();
    ASSERT_EQ(_mm_getcsr() & control, mode) << "step " << step;
    if (step < 120) continue;
    for (const PhysGraphColor& c : s.w->solver.colors) {
      u32 width = s.w->solver.width;
      for (u32 b = 0; b < c.mesh_batch_count; ++b) {
        const f32* st = c.mesh_states + (u64)b * PHYS_CONTACT_STATE_ROWS * width;
        for (u32 k = 0; k < 4 * width; ++k) {
          f32 v = st[PHYS_SR_IMPULSE * width + k];
          impulses += v != 0.0f;
          subnormal += v != 0.0f && fabsf(v) < 1.17549435e-38f;
        }
      }
    }
  }
  EXPECT_GT(impulses, 1000u);
  EXPECT_EQ(subnormal, 0u);
}

// Dice dropped flat onto the board from 20 cm land with one hit event each, though every one
// lands across the board's inner edges.
TEST(PhysicsMeshScenes, OneHitEventPerLanding) {
  coll_test::LaneScope lane;
  GridMesh board(24, 0.4f, [](f32, f32) { return 0.0f; });
  Scene s;
  s.add_mesh(board.blob);
  std::vector<PhysicsHandle> dice;
  for (u32 i = 0; i < 10; ++i) {
    PhysicsBodyShapeDesc sh = box_shape(v3{0.008f, 0.008f, 0.008f}, 1000.0f);
    sh.friction = 0.6f;
    sh.speed_test = 1;
    // Quad corners lie every 1/30 m: each die lands across two or four triangles.
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{-0.3f + 0.0666667f * (f32)i, 0.2f, 0.0f}, &sh, 1);
    dice.push_back(physics_body_create(s.w, &d));
  }
  std::vector<u32> hits(dice.size());
  for (u32 step = 0; step < 120; ++step) {
    s.step();
    PhysicsContactEvents ev;
    physics_world_get_contact_events(s.w, &ev);
    for (u32 k = 0; k < ev.hit_count; ++k)
      for (u32 i = 0; i < dice.size(); ++i)
        if (ev.hit[k].shape_a.body_index == physics_handle_index(dice[i]) ||
            ev.hit[k].shape_b.body_index == physics_handle_index(dice[i]))
          hits[i]++;
  }
  for (u32 i = 0; i < dice.size(); ++i) EXPECT_EQ(hits[i], 1u) << "die " << i;
}

// Mesh pairs of one manifold count are laid out in the order of their pieces' awake rows (noted on
// the contacts and at their colour slots by the narrowphase), whatever order they began touching
// in; every note agrees with its record; a layout from the records alone (every note stale, as for
// a pair woken after the narrowphase) gives the same groups and batches, its pairs in slot order.
TEST(PhysicsMeshScenes, MeshPairsLayOutByCountThenAwakeRow) {
  coll_test::LaneScope lane;
  GridMesh grid(16, 2.0f, [](f32, f32) { return 0.0f; });
  Scene s(false);
  const u32 n = 40;
  const PhysGraphColor* c = settle_boxes_on_grid(s, grid, n);
  ASSERT_NE(c, nullptr);
  ASSERT_GT(c->lanes_per_batch, 1u);
  auto count_of = [&](u32 slot) { return P::phys_mesh_record_of(s.w, &s.w->sim->contacts[c->mesh_ids[slot]])->manifold_count; };
  auto row_of = [&](u32 slot) {
    const PhysContact& ct = s.w->sim->contacts[c->mesh_ids[slot]];
    const PhysBodySlot& b = s.w->slots[ct.body_b];
    return b.set == (i32)PHYS_SET_AWAKE ? b.row : s.w->slots[ct.body_a].row;
  };
  bool slots_out_of_row_order = false;
  for (u32 i = 0; i < n; ++i) {
    const PhysContact& ct = s.w->sim->contacts[c->mesh_ids[i]];
    EXPECT_EQ(ct.kernel_cache[2], s.w->step_stamp) << "slot " << i;
    EXPECT_EQ(ct.kernel_cache[1] & ((1u << PHYS_MESH_LAYOUT_ROW_SHIFT) - 1), count_of(i)) << "slot " << i;
    EXPECT_EQ(ct.kernel_cache[1] >> PHYS_MESH_LAYOUT_ROW_SHIFT, row_of(i)) << "slot " << i;
    const PhysMeshNote& e = c->mesh_notes[i];
    EXPECT_TRUE(e.contact == c->mesh_ids[i] && e.note == ct.kernel_cache[1] && e.stamp == s.w->step_stamp) << "slot " << i;
    if (i + 1 < n && row_of(i) > row_of(i + 1)) slots_out_of_row_order = true;
  }
  EXPECT_TRUE(slots_out_of_row_order);
  for (u32 i = 0; i + 1 < n; ++i) {
    u32 a = c->mesh_order[i], b = c->mesh_order[i + 1];
    ASSERT_GE(count_of(a), count_of(b)) << "position " << i;
    if (count_of(a) == count_of(b)) {
      EXPECT_LT(row_of(a), row_of(b)) << "position " << i;
    }
  }
  std::vector<u32> first(c->mesh_group_first, c->mesh_group_first + c->mesh_group_count + 1);
  u32 batches = c->mesh_batch_count;
  for (u32 i = 0; i < n; ++i) s.w->sim->contacts[c->mesh_ids[i]].kernel_cache[2] = c->mesh_notes[i].stamp = 0;
  P::phys_mesh_groups_build(s.w);
  EXPECT_EQ(c->mesh_batch_count, batches);
  EXPECT_EQ(std::vector<u32>(c->mesh_group_first, c->mesh_group_first + c->mesh_group_count + 1), first);
  for (u32 i = 0; i + 1 < n; ++i) {
    u32 a = c->mesh_order[i], b = c->mesh_order[i + 1];
    if (count_of(a) == count_of(b)) {
      EXPECT_LT(a, b) << "position " << i;
    }
  }
}

// With two manifold counts, the groups formed by falling count (each count's pairs by row) are
// laid out in the order of their first pair's row, stably, and a partial last group stays last:
// each count's groups no longer fill a block of the colour of their own. The batch counts follow
// the groups. The counts here are written into the pairs' layout notes (every third pair, and one
// pair in each of two runs of five, claims two manifolds).
TEST(PhysicsMeshScenes, MeshGroupsOfTwoCountsFollowTheirRows) {
  coll_test::LaneScope lane;
  GridMesh grid(16, 2.0f, [](f32, f32) { return 0.0f; });
  Scene s(false);
  const u32 n = 37;
  PhysGraphColor* c = settle_boxes_on_grid(s, grid, n);
  ASSERT_NE(c, nullptr);
  const u32 per = c->lanes_per_batch;
  ASSERT_GT(per, 1u);
  std::vector<u32> count(n), row(n);
  for (u32 i = 0; i < n; ++i) {
    PhysContact& ct = s.w->sim->contacts[c->mesh_ids[i]];
    ASSERT_EQ(ct.kernel_cache[2], s.w->step_stamp) << "slot " << i;
    row[i] = ct.kernel_cache[1] >> PHYS_MESH_LAYOUT_ROW_SHIFT;
    count[i] = row[i] % 3 == 0 || row[i] % 10 == 4 ? 2 : 1;
    ct.kernel_cache[1] = c->mesh_notes[i].note = count[i] | row[i] << PHYS_MESH_LAYOUT_ROW_SHIFT;
  }
  P::phys_mesh_groups_build(s.w);
  // The reference: by falling count, then row; whole groups stably by their first pair's row.
  std::vector<u32> by_count(n);
  for (u32 i = 0; i < n; ++i) by_count[i] = i;
  std::sort(by_count.begin(), by_count.end(),
            [&](u32 a, u32 b) { return count[a] != count[b] ? count[a] > count[b] : row[a] < row[b]; });
  u32 whole = n / per;
  std::vector<u32> groups(whole);
  for (u32 g = 0; g < whole; ++g) groups[g] = g;
  std::stable_sort(groups.begin(), groups.end(), [&](u32 a, u32 b) { return row[by_count[a * per]] < row[by_count[b * per]]; });
  std::vector<u32> expected;
  for (u32 g : groups) expected.insert(expected.end(), by_count.begin() + g * per, by_count.begin() + (g + 1) * per);
  expected.insert(expected.end(), by_count.begin() + whole * per, by_count.end());
  ASSERT_EQ(c->mesh_order_count, n);
  EXPECT_EQ(std::vector<u32>(c->mesh_order, c->mesh_order + n), expected);
  bool moved = false;  // the layout differs from a plain count-then-row order
  for (u32 i = 0; i < n; ++i) moved |= expected[i] != by_count[i];
  EXPECT_TRUE(moved);
  ASSERT_EQ(c->mesh_group_count, (n + per - 1) / per);
  u32 batches = 0;
  for (u32 g = 0; g < c->mesh_group_count; ++g) {
    EXPECT_EQ(c->mesh_group_first[g], batches) << "group " << g;
    u32 longest = 0;
    for (u32 i = g * per; i < n && i < (g + 1) * per; ++i) longest = std::max(longest, count[expected[i]]);
    batches += longest;
  }
  EXPECT_EQ(c->mesh_batch_count, batches);
  for (u32 i = 0; i < n; ++i)  // the records' counts again
    s.w->sim->contacts[c->mesh_ids[i]].kernel_cache[2] = c->mesh_notes[i].stamp = 0;
  P::phys_mesh_groups_build(s.w);
  s.step(1);
  EXPECT_TRUE(physics_world_validate(s.w));
}

// A mesh pair's layout note moves with it between the slots of its colour: a pair leaving the graph
// takes the last slot's pair and note to its slot, and a pair joining it brings the note its contact
// holds. A slot note naming another pair is not read (the contact's note is), so a stale one never
// changes the layout.
TEST(PhysicsMeshScenes, MeshNotesMoveWithTheirPairs) {
  coll_test::LaneScope lane;
  GridMesh grid(16, 2.0f, [](f32, f32) { return 0.0f; });
  Scene s(false);
  const u32 n = 24;
  PhysGraphColor* c = settle_boxes_on_grid(s, grid, n);
  ASSERT_NE(c, nullptr);
  auto notes_follow_contacts = [&](const char* when) {
    for (u32 i = 0; i < c->mesh_count; ++i) {
      const PhysContact& ct = s.w->sim->contacts[c->mesh_ids[i]];
      const PhysMeshNote& e = c->mesh_notes[i];
      EXPECT_TRUE(e.contact == c->mesh_ids[i] && e.note == ct.kernel_cache[1] && e.stamp == s.w->step_stamp)
          << when << ", slot " << i;
    }
  };
  u32 batches = c->mesh_batch_count;
  for (u32 slot : {3u, n - 1}) {  // a slot in the middle, then the last one
    u32 id = c->mesh_ids[slot], leaving = c->mesh_ids[c->mesh_count - 1];
    P::phys_graph_remove(s.w, id, nullptr);
    EXPECT_EQ(c->mesh_count, n - 1);
    EXPECT_EQ(s.w->sim->contacts[leaving].color_slot, slot == n - 1 ? PHYS_NONE : slot);
    notes_follow_contacts("after a removal");
    P::phys_graph_add(s.w, id, nullptr);
    EXPECT_EQ(c->mesh_count, n);
    EXPECT_EQ(c->mesh_ids[n - 1], id);
    notes_follow_contacts("after the pair came back");
  }
  // Every slot's note names the pair of the slot before it: the layout reads the contacts' notes.
  PhysMeshNote first = c->mesh_notes[0];
  for (u32 i = 0; i + 1 < n; ++i) c->mesh_notes[i] = c->mesh_notes[i + 1];
  c->mesh_notes[n - 1] = first;
  P::phys_mesh_groups_build(s.w);
  EXPECT_EQ(c->mesh_batch_count, batches);
  for (u32 i = 0; i + 1 < n; ++i) {
    const PhysContact& a = s.w->sim->contacts[c->mesh_ids[c->mesh_order[i]]];
    const PhysContact& b = s.w->sim->contacts[c->mesh_ids[c->mesh_order[i + 1]]];
    EXPECT_LE(a.kernel_cache[1] >> PHYS_MESH_LAYOUT_ROW_SHIFT, b.kernel_cache[1] >> PHYS_MESH_LAYOUT_ROW_SHIFT) << "position " << i;
  }
  s.step(1);
  EXPECT_TRUE(physics_world_validate(s.w));
  notes_follow_contacts("after a step");
}

// Piles of 200 dice on a mesh and on a terrain end bitwise equal on 1, 3 and 8 lanes. Their last
// step's plan solves the few dice-on-dice contacts in a serial phase before the parallel phase of
// the mesh pairs, which starts on the pairs whose dice the serial phase does not move (`overlapped`
// counts the marked rows, 0 when no phase started early).
std::vector<v3> dice_pile(u32 lanes, u32 kind, const PhysicsMeshBlob* board, const TerrainCollider* terrain,
                          u32* overlapped = nullptr) {
  std::vector<v3> out;
  Scene* s = nullptr;
  Dice dice;
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      s = new Scene(false);
      if (kind == 0) s->add_mesh(board);
      else s->add_terrain(*terrain, v3{-0.4f, 0, -0.4f});
      throw_dice(s, &dice, 200, 99, nullptr, 0.1f);
    }
    lane_barrier_sync();
    for (u32 i = 0; i < 60; ++i) physics_step_dt(s->w, kDt);
  });
  for (PhysicsHandle h : dice.dice) out.push_back(s->pos(h));
  if (overlapped) {
    const PhysSolverGraph* g = &s->w->solver;
    *overlapped = 0;
    for (u32 w = 0; g->serial_rows && w < g->serial_row_words; ++w) *overlapped += (u32)__builtin_popcountll(g->serial_rows[w]);
  }
  delete s;
  return out;
}

TEST(PhysicsMeshScenes, DicePilesAreBitwiseEqualOnOneThreeAndEightLanes) {
  coll_test::LaneScope lane;
  GridMesh board(24, 0.4f, [](f32, f32) { return 0.0f; });
  terrain_test::TestTerrain t = flat_terrain(32, 32, 0.025f);
  for (u32 kind = 0; kind < 2; ++kind) {
    std::vector<v3> one = dice_pile(1, kind, board.blob, &t.t);
    for (u32 lanes : {3u, 8u}) {
      u32 overlapped = 0;
      std::vector<v3> many = dice_pile(lanes, kind, board.blob, &t.t, &overlapped);
      EXPECT_GT(overlapped, 0u) << kind << ": " << lanes << " lanes";
      ASSERT_EQ(one.size(), many.size());
      EXPECT_EQ(memcmp(one.data(), many.data(), one.size() * sizeof(v3)), 0) << kind << ": " << lanes << " lanes";
    }
  }
}

// A box in a corner of a floor and two walls: it first rests on the floor against one wall (two
// manifolds, in the record made on the first collision), then is pushed into the corner, so its
// pair grows to three manifolds through stage 4's store; lifted away, it ends touching once.
TEST(PhysicsMeshScenes, ManifoldsGrowThroughStageFourAndTouchingEndsOnce) {
  coll_test::LaneScope lane;
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  // Floor y = 0 over [-1, 1]², a wall x = -0.2 facing +x, a wall z = -0.2 facing +z.
  std::vector<v3> v = {{-1, 0, -1}, {1, 0, -1}, {-1, 0, 1}, {1, 0, 1},
                       {-0.2f, 0, -1}, {-0.2f, 0, 1}, {-0.2f, 1, -1}, {-0.2f, 1, 1},
                       {-1, 0, -0.2f}, {1, 0, -0.2f}, {-1, 1, -0.2f}, {1, 1, -0.2f}};
  std::vector<u32> t = {0, 2, 1, 1, 2, 3, 4, 6, 5, 5, 6, 7, 8, 9, 10, 9, 11, 10};
  PhysicsMeshBlob* blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
  ASSERT_NE(blob, nullptr);
  Scene s(false);
  s.add_mesh(blob);
  PhysicsBodyShapeDesc sh = box_shape(v3{0.1f, 0.1f, 0.1f});
  sh.friction = 0.0f;
  sh.report_events = 1;
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{-0.1f, 0.1f, 0.3f}, &sh, 1);
  PhysicsHandle h = physics_body_create(s.w, &d);
  s.step(3);
  const PhysMeshRecord* r = mesh_record_of_body(s.w, h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->manifold_count, 2u);
  EXPECT_EQ(r->capacity, 2u);
  physics_body_set_transform(s.w, h, v3{-0.1f, 0.1f, -0.1f}, quat{0, 0, 0, 1});
  s.step(3);
  r = mesh_record_of_body(s.w, h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->manifold_count, 3u);
  EXPECT_GE(r->capacity, 3u);
  u32 ends = 0;
  physics_body_set_transform(s.w, h, v3{0.4f, 0.6f, 0.4f}, quat{0, 0, 0, 1});
  for (u32 i = 0; i < 6; ++i) {
    physics_body_set_velocity(s.w, h, v3{0, 0, 0}, v3{0, 0, 0});
    s.step();
    PhysicsContactEvents ev;
    physics_world_get_contact_events(s.w, &ev);
    ends += ev.end_count;
  }
  EXPECT_EQ(ends, 1u);
  arena_destroy(arena);
}

}  // namespace
