// The transform hierarchy: composition against Eigen (non-uniform scale, non-unit quaternions,
// bones, mirrored bones), the three CPU-level builds, the bookkeeping of EcsChildren lists, the
// schedule of the seven systems, propagation over random hierarchies on 1 to 8 lanes against a
// reference, and parent cycles.
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <math.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/heap/heap_tlsf.h"
#include "os/system/os_system.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

EcsTransform make(v3 p, quat q, v3 s) { return EcsTransform{p, q, s}; }
Vector3d ev(v3 a) { return Vector3d(a.x, a.y, a.z); }
// Eigen's constructor takes w first, while quat is listed x, y, z, w; passing the fields in
// storage order would give another rotation.
Quaterniond eq(quat q) { return Quaterniond(q.w, q.x, q.y, q.z); }

// The reference of the plain composition: the parent as an affine map (translation, unit
// rotation, scale), the child's rotation the product with the stored parent quaternion.
EcsTransform ref_compose(const EcsTransform& parent, const EcsTransform& local) {
  Quaterniond qp = eq(parent.rotation);
  // A zero quaternion has no direction to normalise, so it gets a zero matrix: the offset vanishes
  // and the child lands on the parent's position. eval() makes both arms of the choice the same
  // matrix type.
  Eigen::Affine3d a = Eigen::Translation3d(ev(parent.position)) * Eigen::Affine3d(qp.norm() == 0 ? Matrix3d::Zero().eval() : qp.normalized().toRotationMatrix()) *
                      Eigen::Scaling(ev(parent.scale));
  Vector3d p = a * ev(local.position);
  // The parent's quaternion goes in as stored, so lengths multiply: a parent of length 2 and a
  // unit child give length 2. Only the offset above uses the unit rotation.
  Quaterniond q = qp * eq(local.rotation);
  Vector3d s = ev(parent.scale).cwiseProduct(ev(local.scale));
  return make(v3{(f32)p.x(), (f32)p.y(), (f32)p.z()}, quat{(f32)q.x(), (f32)q.y(), (f32)q.z(), (f32)q.w()},
              v3{(f32)s.x(), (f32)s.y(), (f32)s.z()});
}

// The tolerance is absolute near zero and relative for large values: with tol 2e-5 and a reference
// value of 9 the allowed gap is 2e-4. The second argument is the reference. Quaternions are
// compared by component, so q and -q count as different although they turn alike.
void expect_near(const EcsTransform& a, const EcsTransform& b, f32 tol) {
  auto near = [&](f32 x, f32 y) { EXPECT_NEAR(x, y, tol * (1.0f + fabsf(y))); };
  near(a.position.x, b.position.x);
  near(a.position.y, b.position.y);
  near(a.position.z, b.position.z);
  near(a.rotation.x, b.rotation.x);
  near(a.rotation.y, b.rotation.y);
  near(a.rotation.z, b.rotation.z);
  near(a.rotation.w, b.rotation.w);
  near(a.scale.x, b.scale.x);
  near(a.scale.y, b.scale.y);
  near(a.scale.z, b.scale.z);
}

// A fixed seed makes a run repeatable. All methods draw from one sequence, so adding or dropping a
// single draw changes the values that follow.
struct Rng {
  std::mt19937 gen;
  explicit Rng(u32 seed) : gen(seed) {}
  f32 uni(f32 lo, f32 hi) { return std::uniform_real_distribution<f32>(lo, hi)(gen); }
  // n must be at least 1: for 0 the upper end n - 1 wraps to 4294967295.
  u32 below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(gen); }
  v3 vec(f32 r) { return v3{uni(-r, r), uni(-r, r), uni(-r, r)}; }
  quat rot(bool unit) {
    Quaterniond q(uni(-1, 1), uni(-1, 1), uni(-1, 1), uni(-1, 1));
    q.normalize();
    f32 len = unit ? 1.0f : uni(0.5f, 2.0f);
    return quat{(f32)q.x() * len, (f32)q.y() * len, (f32)q.z() * len, (f32)q.w() * len};
  }
  v3 scale() { return v3{uni(0.3f, 3.0f), uni(0.3f, 3.0f), uni(0.3f, 3.0f)}; }
  EcsTransform transform(bool unit = false) { return make(vec(10), rot(unit), scale()); }
};

// ---------------------------------------------------------------------------------------------
// Composition

TEST(TransformCompose, AgreesWithEigen) {
  Rng rng(7);
  for (u32 i = 0; i < 500; i++) {
    EcsTransform parent = rng.transform(i % 2 == 0);
    EcsTransform local = rng.transform(i % 3 == 0);
    EcsTransform out;
    transform_compose(&out, 0, nullptr, &parent, nullptr, &local);
    expect_near(out, ref_compose(parent, local), 2e-5f);
  }
}

TEST(TransformCompose, SpecifiedCases) {
  // Parent at (1, 2, 3), 90 degrees about the vertical axis, scale 2; child at (1, 0, 0).
  f32 h = sqrtf(0.5f);
  EcsTransform parent = make(v3{1, 2, 3}, quat{0, h, 0, h}, v3{2, 2, 2});
  EcsTransform local = make(v3{1, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  EcsTransform out;
  transform_compose(&out, 0, nullptr, &parent, nullptr, &local);
  // The offset (1, 0, 0) is scaled to (2, 0, 0), turned to (0, 0, -2) and moved by (1, 2, 3),
  // which ends at (1, 2, 1).
  expect_near(out, make(v3{1, 2, 1}, parent.rotation, v3{2, 2, 2}), 1e-6f);
  // A rotation stored with length 2 rotates the offset like its unit quaternion, and the child's
  // rotation is the product with the stored one.
  EcsTransform doubled = parent;
  doubled.rotation = quat{0, 2 * h, 0, 2 * h};
  EcsTransform turned = local;
  turned.rotation = quat{h, 0, 0, h};
  transform_compose(&out, 0, nullptr, &doubled, nullptr, &turned);
  EXPECT_NEAR(out.position.x, 1, 1e-6);
  EXPECT_NEAR(out.position.z, 1, 1e-6);
  quat product = quat_mul(doubled.rotation, turned.rotation);
  // Exact equality is asked for, since the rotation must be the plain quat_mul product without a
  // normalising step that would change its length.
  EXPECT_EQ(out.rotation.x, product.x);
  EXPECT_EQ(out.rotation.w, product.w);
  EXPECT_NEAR(sqrtf(quat_dot(out.rotation, out.rotation)), 2.0f, 1e-5);
  // A zero rotation places the child at the parent's position.
  EcsTransform zero = parent;
  zero.rotation = quat{0, 0, 0, 0};
  transform_compose(&out, 0, nullptr, &zero, nullptr, &local);
  EXPECT_EQ(out.position.x, 1);
  EXPECT_EQ(out.position.z, 3);
  // The copy flag gives exactly the parent's world transform.
  transform_compose(&out, 1, nullptr, &parent, nullptr, &turned);
  EXPECT_EQ(memcmp(&out, &parent, sizeof(out)), 0);
}

// A joint matrix (column by column) from an Eigen matrix.
void store(f32* dst, const Matrix4d& m) {
  // Element 4 * c + r holds row r of column c, so the translation of a joint lies in floats 12 to
  // 14.
  for (u32 c = 0; c < 4; c++)
    for (u32 r = 0; r < 4; r++) dst[c * 4 + r] = (f32)m(r, c);
}
Matrix4d to_matrix(const EcsTransform& t) {
  Quaterniond q = eq(t.rotation);
  Matrix4d m = Matrix4d::Identity();
  // A zero rotation counts as identity here, unlike in ref_compose, where it removes the child's
  // offset.
  Matrix3d r = q.norm() == 0 ? Matrix3d::Identity() : q.normalized().toRotationMatrix();
  // Scale acts first and rotation second, so each column of the product is a rotated axis times
  // that axis's scale; check_bone relies on this when it reads scales as column lengths.
  m.block<3, 3>(0, 0) = r * ev(t.scale).asDiagonal();
  m.block<3, 1>(0, 3) = ev(t.position);
  return m;
}

// The bone path against Eigen: M = Mp x J x Ml decomposed into position, signed scale and a
// rotation whose matrix times the scales gives M's 3 x 3 part.
void check_bone(const EcsTransform& parent, const Matrix4d& joint, const EcsTransform& local, const EcsTransform& out) {
  Matrix4d m = to_matrix(parent) * joint * to_matrix(local);
  Matrix3d basis = m.block<3, 3>(0, 0);
  Vector3d scale(basis.col(0).norm(), basis.col(1).norm(), basis.col(2).norm());
  // Column lengths are never negative, so a mirror has to be put back by sign. Negating all three
  // axes has determinant -1, which leaves a proper rotation for the quaternion whichever axis was
  // mirrored.
  if (basis.determinant() < 0) scale = -scale;
  EXPECT_NEAR(out.position.x, m(0, 3), 1e-4 * (1 + fabs(m(0, 3))));
  EXPECT_NEAR(out.position.y, m(1, 3), 1e-4 * (1 + fabs(m(1, 3))));
  EXPECT_NEAR(out.position.z, m(2, 3), 1e-4 * (1 + fabs(m(2, 3))));
  for (u32 i = 0; i < 3; i++) EXPECT_NEAR(v3_get(out.scale, i), scale[i], 1e-4 * (1 + fabs(scale[i])));
  // Comparing matrices, not quaternions, accepts both q and -q and shows that rotation and signed
  // scale fit together.
  Matrix3d rebuilt = eq(out.rotation).normalized().toRotationMatrix() * ev(out.scale).asDiagonal();
  EXPECT_LT((rebuilt - basis).norm(), 1e-3 * (1 + basis.norm()));
  EXPECT_NEAR(eq(out.rotation).norm(), 1.0, 1e-4);
}

TEST(TransformCompose, BonesAgainstEigen) {
  Rng rng(11);
  f32 joints[6 * 16];
  EcsSkinnedModel model = {};
  model.joint_matrices = joints;
  model.joint_count = 6;
  for (u32 i = 0; i < 300; i++) {
    // Uniform scales keep M free of shear, so that it decomposes exactly.
    EcsTransform joint = rng.transform(true);
    f32 sj = rng.uni(0.5f, 2.0f);
    joint.scale = v3{sj, sj, sj};
    Matrix4d j = to_matrix(joint);
    if (i % 3 == 1) j.col(0) = -j.col(0);  // mirrored bone: negative determinant
    store(&joints[5 * 16], j);
    // The reference uses the joint as read back from floats, so that the rounding in store is not
    // counted as an error of the composition.
    Matrix4d stored;
    for (u32 c = 0; c < 4; c++)
      for (u32 r = 0; r < 4; r++) stored(r, c) = joints[5 * 16 + c * 4 + r];
    EcsTransform parent = rng.transform(i % 2 == 0);
    f32 sp = rng.uni(0.5f, 2.0f);
    parent.scale = v3{sp, sp, sp};
    EcsTransform local = rng.transform(true);
    f32 sl = rng.uni(0.5f, 2.0f);
    local.scale = v3{sl, sl, sl};
    EcsBoneAttachment attachment = {5};
    EcsTransform out;
    transform_compose(&out, 0, &attachment, &parent, &model, &local);
    check_bone(parent, stored, local, out);
    if (stored.block<3, 3>(0, 0).determinant() < 0) {
      EXPECT_LT(out.scale.x, 0);
      EXPECT_LT(out.scale.y, 0);
      EXPECT_LT(out.scale.z, 0);
    }
  }
  // Joint 5 of a model with 5 joints is out of range: an ordinary child.
  model.joint_count = 5;
  // With 5 joints the valid indices are 0 to 4, so 5 is the first one past the end. The result
  // must equal the plain path byte for byte.
  EcsTransform parent = rng.transform(), local = rng.transform(), out, plain;
  EcsBoneAttachment attachment = {5};
  transform_compose(&out, 0, &attachment, &parent, &model, &local);
  transform_compose(&plain, 0, nullptr, &parent, nullptr, &local);
  EXPECT_EQ(memcmp(&out, &plain, sizeof(out)), 0);
  // Without joint matrices: also ordinary.
  model.joint_count = 6;
  model.joint_matrices = nullptr;
  transform_compose(&out, 0, &attachment, &parent, &model, &local);
  EXPECT_EQ(memcmp(&out, &plain, sizeof(out)), 0);
  // A mirror on one axis only, identity parent and child: scales (-1, -1, -1).
  model.joint_matrices = joints;
  Matrix4d mirror = Matrix4d::Identity();
  mirror(0, 0) = -1;
  store(&joints[5 * 16], mirror);
  EcsTransform identity = make(v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  transform_compose_bone(&out, &identity, &model, 5, &identity);
  // Mirroring x alone is diag(-1, 1, 1). With scales of -1 on all axes the rotation left over is
  // diag(1, -1, -1), half a turn about x, and their product is the mirror again.
  EXPECT_EQ(out.scale.x, -1);
  EXPECT_EQ(out.scale.y, -1);
  EXPECT_EQ(out.scale.z, -1);
  check_bone(identity, mirror, identity, out);
}

TEST(TransformCompose, CpuLevelBuildsAgree) {
  u32 detected = os_cpu_level_detect();
  Rng rng(3);
  f32 joints[16 * 4];
  EcsSkinnedModel model = {};
  model.joint_matrices = joints;
  model.joint_count = 4;
  for (u32 k = 0; k < 4; k++) store(&joints[k * 16], to_matrix(rng.transform()));
  const EcsComposeOps* base = ecs_transform_compose_ops(OS_CPU_LEVEL_SSE42);
  // Levels above the detected one are not run, because the CPU may lack their instructions. On a
  // CPU without AVX the loop body does not run at all.
  for (u32 level = OS_CPU_LEVEL_AVX; level <= OS_CPU_LEVEL_AVX2 && level <= detected; level++) {
    const EcsComposeOps* ops = ecs_transform_compose_ops(level);
    ASSERT_NE(ops, base);
    for (u32 i = 0; i < 400; i++) {
      EcsTransform parent = rng.transform(), local = rng.transform();
      // With 4 joints, i % 5 sometimes gives 4, one past the end: i = 9 attaches to joint 4 and
      // must take the plain path in each build. Even i pass no attachment.
      EcsBoneAttachment attachment = {i % 5};
      EcsTransform a, b;
      base->compose(&a, 0, i % 2 ? &attachment : nullptr, &parent, &model, &local);
      ops->compose(&b, 0, i % 2 ? &attachment : nullptr, &parent, &model, &local);
      EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << "level " << level << " case " << i;
    }
  }
  EXPECT_NE(ecs_transform_propagate_ops(OS_CPU_LEVEL_AVX2), ecs_transform_propagate_ops(OS_CPU_LEVEL_SSE42));
}

// ---------------------------------------------------------------------------------------------
// Worlds with the transforms registered, flushed on lanes

struct Tag1 {
  u8 unused;
};
struct Tag2 {
  u8 unused;
};

struct Ids {
  u64 local, world, p2w, parent, previous, children, copy, bone, skinned, tag1, tag2;
};

// ecs_transform_register must have run, since seven of the ids come from the collector. The others
// are registered by name; repeating that with the same size and alignment answers the same id, so
// this can be called as often as needed.
Ids ids_of(EcsWorld* w) {
  Ids i;
  ParentChangeCollector* c = ecs_transform_collector(w);
  i.local = c->local_id;
  i.world = c->world_id;
  i.p2w = c->parent_to_world_id;
  i.children = c->children_id;
  i.copy = c->copy_tag_id;
  i.bone = c->bone_attachment_id;
  i.skinned = c->skinned_id;
  i.parent = ecs_component_register(w, sizeof(EcsParent), 8, "EcsParent");
  i.previous = ecs_component_register(w, sizeof(EcsPreviousParent), 8, "EcsPreviousParent");
  i.tag1 = ecs_component_register(w, 1, 1, "Tag1");
  i.tag2 = ecs_component_register(w, 1, 1, "Tag2");
  return i;
}

// Runs `frames` frames on `lanes` lanes: before[f] on the first lane, then the transform systems
// enqueued and one flush on every lane; check() on the first lane at the end.
void run_frames(u32 lanes, const std::function<void(EcsWorld*)>& setup,
                const std::vector<std::function<void(EcsWorld*)>>& before, const std::function<void(EcsWorld*)>& check,
                const EcsWorldInitDesc* desc = nullptr) {
  EcsWorld* w = nullptr;
  // All lanes run this body and share w, which lane 0 alone writes; the lane_sync calls let the
  // others see it. before[f] runs after f flushes, so before[3] sees the result of three frames.
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create_ex(desc);
      ecs_transform_register(w, nullptr);
      setup(w);
    }
    for (const auto& step : before) {
      // Waits until each lane has left the previous flush, because the step changes the world from
      // lane 0 alone.
      lane_sync(tctx_get());
      if (lane == 0) {
        if (step) step(w);
        ecs_transform_enqueue_systems(w);
      }
      // The enqueued systems must be complete before a lane starts to flush, since the lanes work
      // through them together.
      lane_sync(tctx_get());
      ecs_flush(w, 1.0f / 60.0f);
    }
    lane_sync(tctx_get());
    if (lane == 0) {
      check(w);
      ecs_world_destroy(w);
    }
  });
}

std::vector<std::function<void(EcsWorld*)>> frames(u32 n) { return std::vector<std::function<void(EcsWorld*)>>(n); }

u64 spawn(EcsWorld* w, const Ids& ids, const EcsTransform& local, u64 parent, bool with_world) {
  u64 e = ecs_entity_new(w);
  ecs_set(w, e, ids.local, &local);
  // The world transform starts as a copy of the local one, which is right for a root; for a child,
  // propagation replaces it. When with_world is false the systems have to add the component
  // themselves.
  if (with_world) ecs_set(w, e, ids.world, &local);
  if (parent) {
    EcsParent p = {parent};
    ecs_set(w, e, ids.parent, &p);
  }
  return e;
}

// A set ignores the order of the list. An entity without EcsChildren and one with an empty list
// both give the empty set, so callers need not tell them apart.
std::set<u64> children_of(EcsWorld* w, const Ids& ids, u64 parent) {
  const EcsChildren* c = (const EcsChildren*)ecs_get(w, parent, ids.children);
  std::set<u64> out;
  // A destroyed child stays in its parent's list (its removal is never collected): not counted.
  if (c)
    for (u32 i = 0; i < c->count; i++)
      if (ecs_is_alive(w, c->children[i])) out.insert(c->children[i]);
  return out;
}

TEST(TransformBookkeeping, RegistrationAndSchedule) {
  EcsLanesContext lanes(4);
  EcsWorldInitDesc d = {};
  d.bridge_alloc_reserved = MB(16);
  EcsWorld* w = ecs_world_create_ex(&d);
  EcsTransformSettings settings = {64};
  ecs_transform_register(w, &settings);
  ParentChangeCollector* c = ecs_transform_collector(w);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ecs_resource_entry(w, ecs_resource_find(w, "ParentChangeCollector"))->size, 168u);
  EXPECT_EQ(c->lane_count, 4u);
  EXPECT_EQ(c->bucket_block_entries, 64u);
  EXPECT_GE(c->children_alloc.size_reserved(c->children_alloc.ctx), MB(16));
  EXPECT_EQ(c->propagate_ops, ecs_transform_propagate_ops(os_cpu_level()));
  EXPECT_EQ(ecs_component_info(w, c->skinned_id)->size, 80u);
  EXPECT_EQ(ecs_component_info(w, c->children_id)->dtor, transform_children_dtor);
  EXPECT_EQ(ecs_component_info(w, c->copy_tag_id)->size, 1u);

  ecs_add(w, ecs_entity_new(w), ecs_component_register(w, 4, 4, "Other"));
  ecs_transform_enqueue_systems(w);
  ASSERT_EQ(w->enqueue_count, 7);
  for (i32 i = 0; i < 7; i++) EXPECT_EQ(ecs_system_at(w, ecs_enqueued_at(w, i))->held_back, 1);
  ecs_schedule_build(w, 1);
  // Ids: system 1 parts 0..3 + join 4; 2: 5..8 + 9; 3: 10..13 + 14; 4: 15..18 + 19; 5: 20;
  // 6: 21..24 + 25; 7: 26.
  const EcsSchedule* s = &w->schedule;
  // From system 3 on, the parts wait for one task, the end of the system before: 3 waits for 9,
  // the join of system 2. Systems 1 and 2 wait for nothing. System 5 is a single part without a
  // join, so system 6 waits for task 20 itself.
  std::vector<std::vector<u16>> expected_per_system = {{}, {}, {9}, {14}, {19}, {20}, {25}};
  // Slots count parts but not joins: system 3 starts at slot 8, while its first task id is 10.
  i32 slot = 0;
  for (i32 j = 0; j < 7; j++) {
    for (u32 k = 0; k < s->parts[j]; k++, slot++) {
      std::vector<u16> got(s->task_deps[slot], s->task_deps[slot] + s->task_dep_counts[slot]);
      EXPECT_EQ(got, expected_per_system[j]) << "system " << j + 1 << " part " << k;
    }
  }
  EXPECT_EQ(s->parts[4], 1);
  EXPECT_EQ(s->parts[6], 1);
  ecs_world_destroy(w);
}

TEST(TransformBookkeeping, NewEntitiesGetAWorldTransformOnce) {
  EcsTransform local = make(v3{1, 2, 3}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  u64 e = 0;
  run_frames(
      2, [&](EcsWorld* w) { e = spawn(w, ids_of(w), local, 0, false); }, frames(3),
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        const EcsTransform* world = (const EcsTransform*)ecs_get(w, e, ids.world);
        ASSERT_NE(world, nullptr);
        EXPECT_EQ(memcmp(world, &local, sizeof(local)), 0);
        // A local transform without a world transform marks an entity that still needs one. After
        // three frames none may match, or the same work would come up again in later frames.
        EcsTerm terms[] = {EcsIn(LocalTransform), EcsNot(WorldTransform)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EXPECT_EQ(ecs_query_count(&q), 0);
      });
}

// Bytes of the live blocks of the children pool.
u64 children_pool_used(EcsWorld* w) {
  // The cast holds only because the children allocator has an EcsOwnedAllocator over a TLSF heap
  // as its ctx; with another allocator this function has to change.
  const EcsOwnedAllocator* owned = (const EcsOwnedAllocator*)ecs_transform_collector(w)->children_alloc.ctx;
  return tlsf_size_used(owned->heap.ctx);
}

TEST(TransformBookkeeping, ChildListsFollowParents) {
  EcsTransform id = make(v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  u64 a = 0, b = 0, late = 0, moved = 0, orphan = 0, dead_parent = 0, dead_child = 0;
  u64 used_before_destroy = 0;
  std::vector<u64> kids;
  // The first flush builds the lists and the second applies the edits of before[1]. The remaining
  // three follow the destruction of a in before[2].
  auto before = frames(5);
  before[1] = [&](EcsWorld* w) {
    Ids ids = ids_of(w);
    // 300 children attached in one flush: a list of exactly 300.
    const EcsChildren* c = (const EcsChildren*)ecs_get(w, a, ids.children);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->capacity, 300u);
    EXPECT_EQ(c->count, 300u);
    late = spawn(w, ids, id, a, true);
    moved = kids[10];
    EcsParent to_b = {b};
    ecs_set(w, moved, ids.parent, &to_b);
    orphan = kids[20];
    ecs_remove(w, orphan, ids.parent);
    // A parent destroyed before the flush that would record its new child.
    dead_parent = spawn(w, ids, id, 0, true);
    dead_child = spawn(w, ids, id, dead_parent, true);
    ecs_entity_destroy(w, dead_parent);
  };
  before[2] = [&](EcsWorld* w) {
    Ids ids = ids_of(w);
    const EcsChildren* c = (const EcsChildren*)ecs_get(w, a, ids.children);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->capacity, 600u);  // one more than 300 doubles it
    // List a ends with 299 ids: 300, less the moved and the orphaned one, plus the late one. Its
    // capacity of 600 shows that the addition did not wait for the two removals.
    std::set<u64> expected(kids.begin(), kids.end());
    expected.erase(moved);
    expected.erase(orphan);
    expected.insert(late);
    EXPECT_EQ(children_of(w, ids, a), expected);
    EXPECT_EQ(children_of(w, ids, b), std::set<u64>{moved});
    EXPECT_EQ(((const EcsPreviousParent*)ecs_get(w, moved, ids.previous))->parent, b);
    EXPECT_FALSE(ecs_has(w, orphan, ids.previous));
    EXPECT_TRUE(ecs_has(w, orphan, ids.p2w));  // keeps its last ParentToWorldTransform
    EXPECT_TRUE(ecs_is_alive(w, dead_child));
    // Read just before a is destroyed. At the end at least 600 * 8 = 4800 bytes, the ids of a's
    // list, must have come back; the check is an inequality because a block may be larger than
    // asked for.
    used_before_destroy = children_pool_used(w);
    ecs_entity_destroy(w, a);  // gives its list back
  };
  run_frames(
      3,
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        a = spawn(w, ids, id, 0, true);
        b = spawn(w, ids, id, 0, true);
        for (u32 i = 0; i < 300; i++) kids.push_back(spawn(w, ids, id, a, true));
      },
      before,
      [&](EcsWorld* w) { EXPECT_LE(children_pool_used(w) + 600 * sizeof(u64), used_before_destroy); });

  // Removing a child moves the list's last id into its slot.
  u64 p = 0;
  kids.clear();
  auto remove = frames(3);
  // From [k0, k1, k2, k3, k4], removing k1 leaves [k0, k4, k2, k3], so code that walks a list must
  // not rely on its order.
  remove[1] = [&](EcsWorld* w) { ecs_remove(w, kids[1], ids_of(w).parent); };
  run_frames(
      1,
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        p = spawn(w, ids, id, 0, true);
        for (u32 i = 0; i < 5; i++) kids.push_back(spawn(w, ids, id, p, true));
      },
      remove,
      [&](EcsWorld* w) {
        const EcsChildren* c = (const EcsChildren*)ecs_get(w, p, ids_of(w).children);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->count, 4u);
        EXPECT_EQ(std::vector<u64>(c->children, c->children + 4), (std::vector<u64>{kids[0], kids[4], kids[2], kids[3]}));
      });
}

TEST(TransformBookkeeping, BucketLimitsAssert) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  ecs_transform_register(w, nullptr);
  ParentChangeCollector* c = ecs_transform_collector(w);
  EXPECT_DEATH(transform_collector_bucket(c, 1, 0), "assert triggered: ecs_transform: task 1 of 1 collect tasks");
  Arena* small = arena_create(KB(64), KB(64));
  Allocator a;
  arena_allocator(&a, small);
  BlockList bucket;
  block_list_init(&bucket, 256 * ECS_PARENT_CHANGE_SIZE, &a);
  EcsParentChange change = {1, 2, 0};
  // 2560 is ten full blocks of 256 changes; the eleventh no longer fits into the 64 KB. These
  // pushes happen in the child process, so the bucket is still empty when the 1000 below are
  // counted.
  EXPECT_DEATH(
      {
        for (u32 i = 0; i < 100000; i++) transform_bucket_push(&bucket, &change);
      },
      "assert triggered: ecs_transform: frame memory exhausted after 2560 parent changes in one bucket this flush "
      "\\(raise QxEngineConfig.temp_heap_size, [0-9]+ free\\)");
  for (u32 i = 0; i < 1000; i++) transform_bucket_push(&bucket, &change);
  EXPECT_EQ(transform_bucket_count(&bucket), 1000u);
  // The hash is the upper half of the product with the constant, so parent 1 gives 0x9E3779B9.
  EXPECT_EQ(transform_parent_hash(1), (u32)(0x9E3779B97F4A7C15ull >> 32));
  arena_destroy(small);
  ecs_world_destroy(w);
}

// ---------------------------------------------------------------------------------------------
// Propagation

struct Forest {
  std::vector<u64> entities;
  std::vector<u64> roots;
};

// Random forest: every entity's parent is an earlier one; tags spread the rows over tables.
Forest grow_forest(EcsWorld* w, const Ids& ids, Rng& rng, u32 n) {
  Forest f;
  for (u32 i = 0; i < n; i++) {
    // The first 8 are forced to be roots, so the list is never empty when a parent is drawn from
    // it, and later edits can use them as targets. Drawing only earlier entities rules out cycles.
    bool root = i < 8 || rng.below(10) == 0;
    u64 parent = root ? 0 : f.entities[rng.below((u32)f.entities.size())];
    u64 e = spawn(w, ids, rng.transform(), parent, root || rng.below(3) != 0);
    if (rng.below(3) == 0) ecs_add(w, e, ids.tag1);
    if (rng.below(4) == 0) ecs_add(w, e, ids.tag2);
    if (!root && rng.below(25) == 0) ecs_add(w, e, ids.copy);
    f.entities.push_back(e);
    if (root) f.roots.push_back(e);
  }
  return f;
}

// Every child's world transform is its parent's composed with its local one (or the parent's for
// the copy tag), and every EcsChildren list holds exactly the entities that name it as parent.
void check_forest(EcsWorld* w, const Ids& ids, const Forest& f) {
  std::map<u64, std::set<u64>> expected_children;
  u32 checked = 0;
  for (u64 e : f.entities) {
    if (!ecs_is_alive(w, e)) continue;
    const EcsParent* p = (const EcsParent*)ecs_get(w, e, ids.parent);
    // An entity without a parent, or with a dead one, has nothing to be composed from, so no
    // expectation is made for it.
    if (!p || !ecs_is_alive(w, p->parent)) continue;
    expected_children[p->parent].insert(e);
    const EcsTransform* pw = (const EcsTransform*)ecs_get(w, p->parent, ids.world);
    const EcsTransform* cw = (const EcsTransform*)ecs_get(w, e, ids.world);
    const EcsTransform* cl = (const EcsTransform*)ecs_get(w, e, ids.local);
    ASSERT_TRUE(pw && cw && cl);
    // The expectation uses the parent's stored world transform, not one recomputed from the root,
    // so rounding does not add up with depth. A copy must match to the byte.
    if (ecs_has(w, e, ids.copy)) EXPECT_EQ(memcmp(cw, pw, sizeof(*cw)), 0);
    else expect_near(*cw, ref_compose(*pw, *cl), 5e-5f);
    const EcsTransform* p2w = (const EcsTransform*)ecs_get(w, e, ids.p2w);
    ASSERT_NE(p2w, nullptr);
    EXPECT_EQ(memcmp(p2w, pw, sizeof(*p2w)), 0);
    checked++;
  }
  // Guards against a pass without work: if most entities were skipped above, the test would prove
  // little.
  EXPECT_GT(checked, f.entities.size() / 2);
  for (u64 e : f.entities) {
    if (!ecs_is_alive(w, e)) continue;
    auto it = expected_children.find(e);
    std::set<u64> want = it == expected_children.end() ? std::set<u64>{} : it->second;
    EXPECT_EQ(children_of(w, ids, e), want);
  }
}

std::vector<EcsTransform> snapshot(EcsWorld* w, const Ids& ids, const Forest& f) {
  std::vector<EcsTransform> out;
  for (u64 e : f.entities) {
    // Dead entities and those without a world transform add a zeroed entry, so that position i
    // means the same entity in every run and the byte comparison lines up.
    const EcsTransform* t = ecs_is_alive(w, e) ? (const EcsTransform*)ecs_get(w, e, ids.world) : nullptr;
    out.push_back(t ? *t : EcsTransform{});
  }
  return out;
}

TEST(TransformPropagate, RandomForestsOnOneToEightLanes) {
  std::vector<EcsTransform> reference;
  for (u32 lanes = 1; lanes <= 8; lanes++) {
    SCOPED_TRACE(lanes);
    // The seed is set anew for each lane count. Forest and edits draw from it on lane 0 alone, so
    // all eight runs build the same world and only the split of the work differs.
    Rng rng(42);
    Forest f;
    Ids ids;
    auto before = frames(6);
    before[3] = [&](EcsWorld* w) {
      check_forest(w, ids, f);
      // Move roots, change mid-level locals, reparent under roots, orphan, destroy a few.
      for (u32 i = 0; i < 5; i++) {
        // A root is moved by writing its world transform, from which its children are composed;
        // locals are changed below only for entities with a parent.
        EcsTransform t = rng.transform();
        ecs_set(w, f.roots[rng.below((u32)f.roots.size())], ids.world, &t);
      }
      for (u32 i = 0; i < 40; i++) {
        u64 e = f.entities[rng.below((u32)f.entities.size())];
        if (!ecs_has(w, e, ids.parent)) continue;
        EcsTransform t = rng.transform();
        ecs_set(w, e, ids.local, &t);
      }
      for (u32 i = 0; i < 20; i++) {
        u64 e = f.entities[8 + rng.below((u32)f.entities.size() - 8)];
        // The first 8 roots are entities 0 to 7, and the edits from here on spare them by starting
        // at index 8. The new parent is thus alive and has no parent itself, so no cycle can
        // arise.
        EcsParent p = {f.roots[rng.below(8)]};
        if (ecs_has(w, e, ids.parent) && e != p.parent) ecs_set(w, e, ids.parent, &p);
      }
      for (u32 i = 0; i < 5; i++) ecs_remove(w, f.entities[8 + rng.below((u32)f.entities.size() - 8)], ids.parent);
      for (u32 i = 0; i < 3; i++) ecs_entity_destroy(w, f.entities[8 + rng.below((u32)f.entities.size() - 8)]);
    };
    run_frames(
        lanes,
        [&](EcsWorld* w) {
          ids = ids_of(w);
          f = grow_forest(w, ids, rng, 1500);
        },
        before,
        [&](EcsWorld* w) {
          check_forest(w, ids, f);
          std::vector<EcsTransform> s = snapshot(w, ids, f);
          // The run on one lane is the reference; the others must equal it to the byte, so the
          // result may not depend on how the work is split among lanes.
          if (lanes == 1) reference = s;
          else EXPECT_EQ(memcmp(s.data(), reference.data(), sizeof(EcsTransform) * s.size()), 0);
        });
  }
}

TEST(TransformPropagate, ChangesReachOnlyWhatChanged) {
  EcsTransform step = make(v3{1, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  // The tree is root -> mid -> leaf, root -> other -> other_leaf and root -> bare -> bare_child,
  // where bare starts with a world but no local transform. Each step down adds 1 to x.
  u64 root = 0, mid = 0, leaf = 0, other = 0, other_leaf = 0, bare = 0, bare_child = 0;
  EcsTransform garbage = make(v3{99, 99, 99}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  auto world_of = [](EcsWorld* w, u64 e) { return *(const EcsTransform*)ecs_get(w, e, ids_of(w).world); };
  auto before = frames(7);
  before[3] = [&](EcsWorld* w) {
    EXPECT_EQ(world_of(w, leaf).position.x, 2);
    // The child of a parent without a LocalTransform is composed from that parent's world.
    EXPECT_EQ(world_of(w, bare_child).position.x, 2);
    // Moving the root re-propagates its whole subtree in the same flush.
    EcsTransform moved = make(v3{0, 10, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
    ecs_set(w, root, ids_of(w).world, &moved);
  };
  before[4] = [&](EcsWorld* w) {
    EXPECT_EQ(world_of(w, leaf).position.x, 2);
    EXPECT_EQ(world_of(w, leaf).position.y, 10);
    EXPECT_EQ(world_of(w, other_leaf).position.y, 10);
    // A child without a LocalTransform is skipped together with its subtree.
    EXPECT_EQ(world_of(w, bare).position.y, 0);
    EXPECT_EQ(world_of(w, bare_child).position.y, 0);
    // Poison the other branch without a change stamp: a mid-level local change must not touch it.
    memcpy(ecs_get(w, other_leaf, ids_of(w).world), &garbage, sizeof(garbage));
    EcsTransform further = make(v3{5, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
    // Only mid's branch depends on this: leaf moves to 5 + 1 = 6, and other_leaf must keep its
    // poison.
    ecs_set(w, mid, ids_of(w).local, &further);
  };
  before[5] = [&](EcsWorld* w) {
    EXPECT_EQ(world_of(w, leaf).position.x, 6);
    EXPECT_EQ(memcmp(ecs_get(w, other_leaf, ids_of(w).world), &garbage, sizeof(garbage)), 0);
    // Once the skipped child has a LocalTransform the next flush reaches it and its subtree.
    ecs_set(w, bare, ids_of(w).local, &step);
  };
  run_frames(
      2,
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        root = spawn(w, ids, make(v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1}), 0, true);
        mid = spawn(w, ids, step, root, true);
        ecs_add(w, mid, ids.tag1);  // a table of its own
        leaf = spawn(w, ids, step, mid, true);
        other = spawn(w, ids, step, root, true);
        other_leaf = spawn(w, ids, step, other, true);
        // Tag2 puts other_leaf into another table than leaf, so that writing leaf does not touch
        // the table that holds the poisoned value.
        ecs_add(w, other_leaf, ids.tag2);
        bare = ecs_entity_new(w);
        ecs_set(w, bare, ids.world, &step);
        EcsParent to_root = {root};
        ecs_set(w, bare, ids.parent, &to_root);
        bare_child = spawn(w, ids, step, bare, true);
      },
      before,
      [&](EcsWorld* w) {
        EXPECT_EQ(world_of(w, bare).position.y, 10);
        EXPECT_EQ(world_of(w, bare_child).position.x, 2);
        EXPECT_EQ(world_of(w, bare_child).position.y, 10);
      });
}

TEST(TransformPropagate, ParentCyclesAreLeftAlone) {
  // Each member of a cycle starts at a different place, so an overwrite by a neighbour's value
  // would show in the byte comparison.
  EcsTransform a_world = make(v3{1, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  EcsTransform b_world = make(v3{0, 2, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  EcsTransform c_world = make(v3{0, 0, 3}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  EcsTransform step = make(v3{1, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  u64 a = 0, b = 0, c = 0, d = 0;
  EcsLogCapture log;
  run_frames(
      3,
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        a = spawn(w, ids, step, 0, false);
        b = spawn(w, ids, step, 0, false);
        c = spawn(w, ids, step, 0, false);
        ecs_set(w, a, ids.world, &a_world);
        ecs_set(w, b, ids.world, &b_world);
        ecs_set(w, c, ids.world, &c_world);
        EcsParent pa = {b}, pb = {a}, pc = {c};
        ecs_set(w, a, ids.parent, &pa);  // a <-> b
        ecs_set(w, b, ids.parent, &pb);
        ecs_set(w, c, ids.parent, &pc);  // c is its own parent
        d = spawn(w, ids, step, a, true);  // hangs below the cycle
      },
      frames(4),
      [&](EcsWorld* w) {
        Ids ids = ids_of(w);
        EXPECT_EQ(memcmp(ecs_get(w, a, ids.world), &a_world, sizeof(a_world)), 0);
        EXPECT_EQ(memcmp(ecs_get(w, b, ids.world), &b_world, sizeof(b_world)), 0);
        EXPECT_EQ(memcmp(ecs_get(w, c, ids.world), &c_world, sizeof(c_world)), 0);
        // d hangs below the cycle but is not part of it, so it is still composed from a's
        // unchanged world: 1 + 1 = 2.
        EXPECT_EQ(((const EcsTransform*)ecs_get(w, d, ids.world))->position.x, 2);
        EXPECT_EQ(children_of(w, ids, c), std::set<u64>{c});
        EXPECT_TRUE(ecs_transform_in_parent_cycle(w, a));
        EXPECT_FALSE(ecs_transform_in_parent_cycle(w, d));
      });
  EXPECT_TRUE(log.contains("is in a parent cycle; its transforms are left unchanged"));
}

TEST(TransformPropagate, CycleInChildListsStopsTheWalk) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  ecs_transform_register(w, nullptr);
  Ids ids = ids_of(w);
  EcsTransform step = make(v3{1, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1});
  // Children lists that loop without EcsParent saying so: x -> y -> z -> y.
  u64 x = spawn(w, ids, step, 0, true), y = spawn(w, ids, step, 0, true), z = spawn(w, ids, step, 0, true);
  ParentChangeCollector* c = ecs_transform_collector(w);
  // The lists are arrays on this stack, not blocks of the children pool, so they must not reach
  // the component's destructor.
  u64 ly[1] = {y}, lz[1] = {z}, ly2[1] = {y};
  EcsChildren cx = {1, 1, ly, {}}, cy = {1, 1, lz, {}}, cz = {1, 1, ly2, {}};
  ecs_set(w, x, ids.children, &cx);
  ecs_set(w, y, ids.children, &cy);
  ecs_set(w, z, ids.children, &cz);
  EcsPropagateCtx ctx;
  ecs_propagate_ctx_init(&ctx, w, c);
  ctx.anchor = x;
  EcsTransform root = *(const EcsTransform*)ecs_get(w, x, ids.world);
  EcsLogCapture log;
  for (u32 level = 0; level < 3; level++) {
    // Cleared so that each build can log anew. The walk goes from x's list to y, z and y again,
    // and the test gets past this loop only if each build comes to an end.
    ctx.cycle_logged = 0;
    ecs_transform_propagate_ops(level)->update_entities(&ctx, &root, nullptr, (const EcsChildren*)ecs_get(w, x, ids.children));
  }
  EXPECT_TRUE(log.contains("is its own descendant (a parent cycle)"));
  // The lists are not the component's to free here.
  for (u64 e : {x, y, z}) ((EcsChildren*)ecs_get(w, e, ids.children))->children = nullptr;
  ecs_world_destroy(w);
}

}  // namespace
