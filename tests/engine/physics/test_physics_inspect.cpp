// World inspection and the pair filter.
#include "physics_test_util.h"

#include <gtest/gtest.h>

using namespace phys_test;

namespace {

// Owns a physics world with normal gravity for the length of one test. Bodies added to it stay
// pending until the next step, so tests step once before they inspect them.
struct World {
  PhysicsWorld* w;
  World() {
    PhysicsWorldDesc d = {};
    d.gravity = {0, -9.81f, 0};
    w = physics_world_create(&d);
  }
  ~World() { physics_world_destroy(w); }
  // The descriptor points into the by-value vector, which stays alive until the create call has
  // returned.
  PhysicsHandle body(i32 type, v3 p, std::vector<PhysicsBodyShapeDesc> shapes) {
    PhysicsBodyDesc d = body_desc(type, p, shapes.data(), (u32)shapes.size());
    return physics_body_create(w, &d);
  }
};

// A sphere of radius 0.5 with the three filter fields set. The cases expect zero in all three to
// mean no restriction.
PhysicsShapeDesc filtered(u32 category, u32 mask, i32 group) {
  PhysicsShapeDesc s = sphere_shape(0.5f);
  s.category = category;
  s.mask = mask;
  s.group = group;
  return s;
}

// Names one shape by its body's slot index, the generation of that slot and the shape's key within
// the body.
PhysicsShapeRef ref(PhysicsHandle h, i32 key) { return PhysicsShapeRef{physics_handle_index(h), physics_handle_generation(h), key}; }

// Covers the order of the filter rules. At least one body must be dynamic (type 2) and neither
// shape a sensor. An equal non-zero group then decides alone, positive for yes and negative for
// no. Otherwise each mask must contain the other's category: in the one-way case the first mask 2
// accepts category 2, but the second mask 2 lacks category 1.
TEST(PhysicsInspect, PairFilterTable) {
  World W;
  struct Case {
    const char* name;
    i32 type_a, type_b;
    PhysicsShapeDesc a, b;
    u32 expect;
  };
  PhysicsShapeDesc sensor = filtered(1, ~0u, 0);
  sensor.sensor = 1;
  const Case cases[] = {
      {"plain dynamic pair", 2, 2, filtered(0, 0, 0), filtered(0, 0, 0), 1},
      {"group 3 beats masks", 2, 2, filtered(1, 2, 3), filtered(1, 2, 3), 1},
      {"group -3 never", 2, 2, filtered(1, ~0u, -3), filtered(1, ~0u, -3), 0},
      {"groups 3 and 4: masks exclude", 2, 2, filtered(1, 2, 3), filtered(1, 2, 4), 0},
      {"groups 3 and 4: masks allow", 2, 2, filtered(1, 1, 3), filtered(1, 1, 4), 1},
      {"one-way mask", 2, 2, filtered(1, 2, 0), filtered(2, 2, 0), 0},
      {"two static bodies", 0, 0, filtered(0, 0, 0), filtered(0, 0, 0), 0},
      {"static and kinematic", 0, 1, filtered(0, 0, 0), filtered(0, 0, 0), 0},
      {"static and dynamic", 0, 2, filtered(0, 0, 0), filtered(0, 0, 0), 1},
      {"a sensor", 2, 2, sensor, filtered(0, 0, 0), 0},
  };
  std::vector<std::pair<PhysicsHandle, PhysicsHandle>> handles;
  f32 x = 0;
  for (const Case& c : cases) {
    // The two spheres of a pair are 5 m apart and the pairs 10 m apart, so nothing touches. The
    // answers therefore come from the filter settings and not from existing contacts.
    handles.push_back({W.body(c.type_a, v3{x, 0, 0}, {c.a}), W.body(c.type_b, v3{x, 0, 5}, {c.b})});
    x += 10;
  }
  // Pending bodies are not yet in the world: the filter answers 0.
  EXPECT_EQ(physics_bodies_can_collide(W.w, handles[0].first, handles[0].second), 0u);
  // A step of zero length brings the pending bodies into the world without moving them.
  physics_step_dt(W.w, 0.0f);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [a, b] = handles[i];
    EXPECT_EQ(physics_shapes_can_collide(W.w, ref(a, 0), ref(b, 0)), cases[i].expect) << cases[i].name;
    EXPECT_EQ(physics_bodies_can_collide(W.w, a, b), cases[i].expect) << cases[i].name;
  }
  // Two shapes of one body never collide; a key the body lacks and a stale handle give 0.
  PhysicsHandle two = W.body(2, v3{0, 0, 50}, {filtered(0, 0, 0), filtered(0, 0, 0)});
  physics_step_dt(W.w, 0.0f);
  EXPECT_EQ(physics_shapes_can_collide(W.w, ref(two, 0), ref(two, 1)), 0u);
  EXPECT_EQ(physics_shapes_can_collide(W.w, ref(two, 0), ref(handles[0].first, 7)), 0u);
  // The same slot with the next generation, which no living body has.
  PhysicsHandle stale = physics_handle_make(physics_handle_index(handles[0].first), physics_handle_generation(handles[0].first) + 1);
  EXPECT_EQ(physics_bodies_can_collide(W.w, stale, handles[0].second), 0u);
  EXPECT_EQ(physics_shapes_can_collide(nullptr, ref(two, 0), ref(two, 1)), 0u);
}

TEST(PhysicsInspect, BodiesShapesAndTrees) {
  World W;
  PhysicsShapeDesc box = box_shape(v3{1, 0.5f, 1});
  box.position = {0, 1, 0};
  box.friction = 0.3f;
  PhysicsHandle ground = W.body(0, v3{0, -0.5f, 0}, {box_shape(v3{10, 0.5f, 10})});
  PhysicsBodyDesc d = body_desc(2, v3{3, 2, 0}, &box, 1);
  // A quarter turn about y. The shape's offset (0, 1, 0) lies on that axis, so the turn leaves it
  // alone and the shape ends at (3, 2 + 1, 0).
  d.rotation = {0, 0.70710678f, 0, 0.70710678f};
  d.user_data = 99;
  PhysicsHandle dyn = physics_body_create(W.w, &d);
  physics_step_dt(W.w, 0.0f);
  EXPECT_EQ(physics_world_body_slot_count(W.w), 2u);
  PhysicsBodyInfo info;
  ASSERT_EQ(physics_world_body_at(W.w, physics_handle_index(dyn), &info), 1u);
  EXPECT_EQ(info.handle, dyn);
  EXPECT_EQ(info.type, 2);
  // Set kind 1 is expected for the awake body and 0 for the static one below; a body that is not
  // asleep reports -1 as its sleeping set.
  EXPECT_EQ(info.set_kind, 1u);
  EXPECT_EQ(info.sleeping_set, -1);
  EXPECT_EQ(info.user_data, 99u);
  EXPECT_EQ(info.shape_count, 1u);
  // The box measures 2 x 1 x 2 m, so 4 cubic metres at density 1.
  EXPECT_NEAR(info.mass, 4.0f, 1e-4f);
  ASSERT_EQ(physics_world_body_at(W.w, physics_handle_index(ground), &info), 1u);
  EXPECT_EQ(info.set_kind, 0u);
  // Only slots 0 and 1 are in use, so slot 5 gives 0.
  EXPECT_EQ(physics_world_body_at(W.w, 5, &info), 0u);
  // The shape's world transform: body rotation times shape rotation, body pose applied to its offset.
  PhysicsShapeInfo s;
  ASSERT_EQ(physics_body_get_shape(W.w, dyn, 0, &s), 1u);
  EXPECT_EQ(physics_body_get_shape(W.w, dyn, 1, &s), 0u);
  // Read again so that the checks below do not depend on what the failed call left in s.
  ASSERT_EQ(physics_body_get_shape(W.w, dyn, 0, &s), 1u);
  EXPECT_NEAR(s.position.x, 3, 1e-5f);
  EXPECT_NEAR(s.position.y, 3, 1e-5f);
  EXPECT_NEAR(s.rotation.y, 0.70710678f, 1e-5f);
  EXPECT_EQ(s.collider.type, ColliderType_Box);
  EXPECT_EQ(s.friction, 0.3f);
  // The exact box spans x from 2 to 4, and the quarter turn only swaps its equal x and z sides.
  // The stored bounds must be strictly larger than that.
  EXPECT_TRUE(s.fat_bounds.min.x < 2.0f && s.fat_bounds.max.x > 4.0f);
  // The box query visits the awake-body tree first, then the static tree.
  std::vector<u32> bodies;
  physics_world_collect_aabb(W.w, aabb{{-20, -20, -20}, {20, 20, 20}}, &bodies,
                             [](const PhysicsShapeInfo* i, void* u) -> u32 {
                               ((std::vector<u32>*)u)->push_back(i->ref.body_index);
                               // A non-zero result asks for the next shape.
                               return 1;
                             });
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], physics_handle_index(dyn));
  EXPECT_EQ(bodies[1], physics_handle_index(ground));
  bodies.clear();
  physics_world_collect_aabb(W.w, aabb{{-20, -20, -20}, {20, 20, 20}}, &bodies,
                             [](const PhysicsShapeInfo* i, void* u) -> u32 {
                               ((std::vector<u32>*)u)->push_back(i->ref.body_index);
                               // Zero ends the query after the first shape, although two overlap
                               // the box.
                               return 0;
                             });
  EXPECT_EQ(bodies.size(), 1u);
  // Tree walk: parents before children, leaves name their shapes.
  struct Walk {
    std::vector<std::pair<u32, u32>> nodes;  // (depth, leaf)
  } walk;
  physics_world_query_tree_aabb(W.w, 1, aabb{{-20, -20, -20}, {20, 20, 20}},
                                [](const PhysicsTreeNodeInfo* n, u32 depth, u32 leaf, void* u) -> u32 {
                                  ((Walk*)u)->nodes.push_back({depth, leaf});
                                  return 1;
                                },
                                &walk);
  // The queried tree holds a single shape, so its root is itself the leaf and the callback runs
  // once.
  ASSERT_EQ(walk.nodes.size(), 1u);
  EXPECT_EQ(walk.nodes[0].second, 1u);
  // Stale handles and a null world give the empty results.
  PhysicsHandle stale = physics_handle_make(physics_handle_index(dyn), physics_handle_generation(dyn) + 1);
  EXPECT_EQ(physics_body_get_shape(W.w, stale, 0, &s), 0u);
  EXPECT_EQ(physics_world_body_slot_count(nullptr), 0u);
  PhysicsContactRecord rec;
  EXPECT_EQ(physics_body_get_contacts(W.w, stale, &rec, 1), 0u);
}

// The box starts exactly on the ground, whose top is at y = 0, and is given a third of a second to
// settle.
TEST(PhysicsInspect, ContactsOfARestingBox) {
  World W;
  W.body(0, v3{0, -0.5f, 0}, {box_shape(v3{10, 0.5f, 10})});
  PhysicsHandle box = W.body(2, v3{0, 0.5f, 0}, {box_shape(v3{0.5f, 0.5f, 0.5f})});
  for (u32 i = 0; i < 20; ++i) physics_step_dt(W.w, 1.0f / 60.0f);  // not yet asleep
  // Capacity 0 counts the touching contacts and writes nothing.
  PhysicsContactRecord rec[2];
  // A known byte pattern shows whether the call with capacity 0 touched the buffer.
  memset(rec, 0xab, sizeof(rec));
  EXPECT_EQ(physics_body_get_contacts(W.w, box, rec, 0), 1u);
  EXPECT_EQ(((u8*)rec)[0], 0xab);
  ASSERT_EQ(physics_body_get_contacts(W.w, box, rec, 2), 1u);
  EXPECT_EQ(rec[0].point_count, 4u);
  // The sign of the normal is left open; only its vertical direction is checked.
  EXPECT_NEAR(std::fabs(rec[0].normal.y), 1.0f, 1e-4f);
  f32 total = 0;
  for (u32 j = 0; j < 4; ++j) {
    EXPECT_NEAR(rec[0].points[j].point.y, 0.0f, 0.03f);
    // A contact can push but not pull, so no point may carry a negative impulse.
    EXPECT_GE(rec[0].points[j].normal_impulse, 0.0f);
    // How the weight is shared among the four corners is not fixed, so only the sum is compared.
    // For 1 kg over 1/240 s it is about 0.041 N s, with 20 percent allowed either way.
    total += rec[0].points[j].normal_impulse;
  }
  // The relax impulses of one substep carry the box's weight over that substep: m g h.
  EXPECT_NEAR(total, 1.0f * 9.81f / 240.0f, 0.2f * 9.81f / 240.0f);
  // The contact slots describe the same contact.
  u32 found = 0;
  for (u32 slot = 0; slot < physics_world_contact_slot_count(W.w); ++slot) {
    PhysicsContactSlotInfo ci;
    // A slot number below the count may hold no contact, in which case the call returns 0 and the
    // slot is skipped.
    if (!physics_world_contact_at(W.w, slot, &ci)) continue;
    ++found;
    EXPECT_EQ(ci.touching, 1u);
    EXPECT_EQ(ci.kind, 1u);
    EXPECT_EQ(ci.manifold_count, 1u);
    PhysicsContactPoints pts;
    ASSERT_EQ(physics_world_contact_point(W.w, slot, 0, &pts), 1u);
    EXPECT_EQ(pts.point_count, 4u);
    // The contact has one manifold, so index 1 is already out of range.
    EXPECT_EQ(physics_world_contact_point(W.w, slot, 1, &pts), 0u);
  }
  // Two bodies can form only one pair; a second hit would mean a duplicate contact.
  EXPECT_EQ(found, 1u);
}

}  // namespace
