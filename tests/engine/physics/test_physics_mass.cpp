// Mass properties against closed forms, and compounds: refusals, worked cases, an
// allocator that runs dry, and principal frames checked against Eigen's eigen-solver.
#include "physics_test_util.h"

#include "engine/physics/physics_mass.h"
#include "engine/physics_collision/physics_hull_build.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace phys_test;
namespace pm = phys_sse42;

namespace {

// Computes mass, centre and inertia by two routes that must agree: the mass routines that take
// body shape descriptions, and compound_build, which stores a mass beside principal moments per
// unit of mass and their frame. Small builders make the colliders, and tensor_of turns a stored
// frame back into a full matrix for comparison. Heap feeds the builds: it counts live blocks,
// fails on request, and its destructor frees what a test still holds, so compounds and hulls last
// only as long as their Heap. Its allocator carries the Heap's own address, so a Heap must not be
// copied or moved.
struct Heap {
  Allocator a = {};
  i64 live = 0;
  i64 fail_after = -1;  // allocations left before the heap runs dry; -1 never
  static void* alloc(void* ctx, u64 size, u64 align, i32 zero) {
    Heap* h = (Heap*)ctx;
    // At 0 the counter stays at 0, so each later allocation fails too until a test sets fail_after
    // again.
    if (h->fail_after == 0) return nullptr;
    if (h->fail_after > 0) h->fail_after--;
    // aligned_alloc wants a size that is a multiple of the alignment; rounding up to 64 (100
    // becomes 128) gives that for alignments up to 64.
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) & ~63ull);
    if (zero) memset(p, 0, size);
    h->live++;
    h->blocks.insert(p);
    return p;
  }
  static void release(void* ctx, void* p) {
    ((Heap*)ctx)->live--;
    ((Heap*)ctx)->blocks.erase(p);
    free(p);
  }
  Heap() {
    a.alloc = &Heap::alloc;
    a.free = &Heap::release;
    a.ctx = this;
  }
  // What the tests keep (built compounds) is given back with the heap.
  ~Heap() {
    for (void* p : blocks) free(p);
  }
  std::set<void*> blocks;
};

Collider sphere(f32 r, v3 c = {0, 0, 0}) {
  Collider k = {};
  k.type = ColliderType_Sphere;
  k.sphere = {c, r};
  return k;
}
Collider box(v3 h) {
  Collider k = {};
  k.type = ColliderType_Box;
  k.box = {{0, 0, 0}, h};
  return k;
}
Collider capsule(v3 a, v3 b, f32 r) {
  Collider k = {};
  k.type = ColliderType_Capsule;
  // The radius sits between the two end points in the initialiser, unlike the argument order here.
  k.capsule = {a, r, b};
  return k;
}
PhysCompoundChildDesc child(Collider c, v3 p, quat q = {0, 0, 0, 1}, f32 density = 1) { return {c, p, q, density}; }

// Rebuilds R · diag(m) · Rᵀ. Swapped or flipped principal axes give the same matrix, so tests can
// compare tensors where frames may rightly differ. q must have unit length, and Eigen's
// constructor takes w first.
Eigen::Matrix3d tensor_of(quat q, v3 m) {
  Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
  Eigen::Matrix3d r = e.toRotationMatrix();
  return r * Eigen::Vector3d(m.x, m.y, m.z).asDiagonal() * r.transpose();
}

TEST(PhysicsMass, ClosedForms) {
  PhysicsBodyShapeDesc s[2] = {};
  PhysicsMassData md;
  // Sphere of radius 1, box (1, 2, 3), two unit spheres at ±1.
  s[0].collider = sphere(1);
  s[0].density = 1;
  pm::physics_compute_mass_properties(&md, s, 1);
  EXPECT_FLOAT_EQ(md.mass, 4.1887903f);
  EXPECT_FLOAT_EQ(md.xx, 1.6755161f);
  EXPECT_EQ(md.xy, 0.0f);
  s[0].collider = box({1, 2, 3});
  pm::physics_compute_mass_properties(&md, s, 1);
  // The box holds half extents: 2 × 4 × 6 = 48. Each moment is mass / 3 times the squares of the
  // other two half extents, so xx = 16 × (4 + 9) = 208.
  EXPECT_FLOAT_EQ(md.mass, 48);
  EXPECT_FLOAT_EQ(md.xx, 208);
  EXPECT_FLOAT_EQ(md.yy, 160);
  EXPECT_FLOAT_EQ(md.zz, 80);
  s[0].collider = sphere(1);
  s[0].position = {-1, 0, 0};
  s[1] = s[0];
  s[1].position = {1, 0, 0};
  pm::physics_compute_mass_properties(&md, s, 2);
  EXPECT_FLOAT_EQ(md.mass, 8.3775806f);
  // Both centres lie on the x axis, so xx is just twice 1.6755161; yy adds mass × 1² for the
  // offset, 3.3510323 + 8.3775806 = 11.728613.
  EXPECT_NEAR(md.xx, 3.3510323f, 1e-5f);
  EXPECT_NEAR(md.yy, 11.728613f, 1e-4f);
  // A capsule along a tilted axis against the textbook cylinder-plus-hemispheres form in float64.
  double r = 0.3, L = 1.7;
  // No component of the axis is zero, so all three products of inertia are put to the test as
  // well.
  v3 dir = v3_scale(v3{1, 2, -1}, 1.0f / std::sqrt(6.0f));
  s[0] = {};
  s[0].collider = capsule(v3_scale(dir, -0.85f), v3_scale(dir, 0.85f), 0.3f);
  s[0].density = 2;
  pm::physics_compute_mass_properties(&md, s, 1);
  double mc = M_PI * r * r * L * 2, ms = 4.0 / 3.0 * M_PI * r * r * r * 2;
  double axial = mc * r * r / 2 + ms * 2 * r * r / 5;
  // Each hemisphere's centroid lies 3r/8 beyond the cylinder's end. Moving its inertia there from
  // the ball's centre and out again to L/2 + 3r/8 leaves 2r²/5 + L²/4 + 3rL/8 per unit of mass.
  double trans = mc * (L * L / 12 + r * r / 4) + ms * (2 * r * r / 5 + L * L / 4 + 3 * r * L / 8);
  EXPECT_NEAR(md.mass, mc + ms, 1e-5 * (mc + ms));
  Eigen::Vector3d u(dir.x, dir.y, dir.z);
  // A body symmetric about u has the axial moment along u and the same transverse moment in each
  // direction across it.
  Eigen::Matrix3d want = trans * (Eigen::Matrix3d::Identity() - u * u.transpose()) + axial * u * u.transpose();
  Eigen::Matrix3d got;
  got << md.xx, md.xy, md.xz, md.xy, md.yy, md.yz, md.xz, md.yz, md.zz;
  EXPECT_LT((got - want).norm(), 1e-5 * want.norm());
  // A capsule whose points coincide is a sphere; a zero rotation is the identity.
  s[0].collider = capsule({0, 0, 0}, {0, 0, 0}, 1);
  s[0].density = 1;
  s[0].rotation = {0, 0, 0, 0};
  pm::physics_compute_mass_properties(&md, s, 1);
  EXPECT_FLOAT_EQ(md.mass, 4.1887903f);
  EXPECT_FLOAT_EQ(md.xx, 1.6755161f);
  // Negative total mass: kept, with zero centre and tensor; no shapes: all zero.
  s[0].density = -1;
  pm::physics_compute_mass_properties(&md, s, 1);
  EXPECT_LT(md.mass, 0);
  EXPECT_EQ(md.xx, 0);
  pm::physics_compute_mass_properties(&md, s, 0);
  EXPECT_EQ(md.mass, 0);
  // Half turns of the shortest rotation.
  quat q;
  // Opposite vectors have no unique shortest rotation, since any perpendicular axis will do. These
  // cases pin the choice: y to -y turns about z, x to -x about y.
  pm::phys_quat_from_to(&q, {0, 1, 0}, {0, -1, 0});
  EXPECT_NEAR(q.z, 1.0f, 1e-6f);
  pm::phys_quat_from_to(&q, {1, 0, 0}, {-1, 0, 0});
  EXPECT_NEAR(q.y, 1.0f, 1e-6f);
}

TEST(PhysicsCompound, RefusesBadInput) {
  Heap heap;
  LogCapture log;
  // One child more than the limit, so the same array serves the counts 0, 256 and 255.
  std::vector<PhysCompoundChildDesc> kids(256, child(sphere(0.1f), {0, 0, 0}));
  EXPECT_EQ(compound_build(kids.data(), 0, &heap.a), nullptr);
  EXPECT_EQ(compound_build(kids.data(), 256, &heap.a), nullptr);
  EXPECT_TRUE(log.has("compound_build: 256 children (1 to 255)"));
  PhysCompound* c = compound_build(kids.data(), 255, &heap.a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->child_count, 255u);
  // The first failing child is named; its kind is checked before its mass.
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  kids[3] = child(sphere(1), {0, 0, 0}, {0, 0, 0, 1}, 0);
  // Child 5 has both faults, a refused kind and zero density. Once child 3 is mended, the message
  // shows which check comes first.
  kids[5] = child(tri, {0, 0, 0}, {0, 0, 0, 1}, 0);
  EXPECT_EQ(compound_build(kids.data(), 10, &heap.a), nullptr);
  EXPECT_TRUE(log.has("compound_build: child 3 has no mass (density 0)"));
  kids[3].density = 1;
  EXPECT_EQ(compound_build(kids.data(), 10, &heap.a), nullptr);
  EXPECT_TRUE(log.has("compound_build: child 5 is not a sphere, capsule, box or hull"));
  kids[5] = child(sphere(1), {0, 0, 0}, {0, 0, 0, 1}, -2);
  EXPECT_EQ(compound_build(kids.data(), 10, &heap.a), nullptr);
  // An allocator that runs dry: null, nothing kept, logged.
  kids[5].density = 1;
  i64 before = heap.live;
  // With 0 the first allocation fails; with 1 the first succeeds and the second fails, so the
  // block already taken must be released for live to return to its old value.
  for (i64 fail : {0, 1}) {
    heap.fail_after = fail;
    EXPECT_EQ(compound_build(kids.data(), 10, &heap.a), nullptr);
    EXPECT_EQ(heap.live, before);
  }
  EXPECT_TRUE(log.has("compound_build: out of memory for 10 children"));
}

TEST(PhysicsCompound, WorkedCases) {
  Heap heap;
  PhysCompoundChildDesc one = child(sphere(1), {2, 0, 0});
  PhysCompound* c = compound_build(&one, 1, &heap.a);
  ASSERT_NE(c, nullptr);
  EXPECT_FLOAT_EQ(c->center.x, 2);
  EXPECT_FLOAT_EQ(c->mass, 4.1887903f);
  // Moments are stored per unit of mass: 2/5 × r² = 0.4, not 1.6755.
  EXPECT_NEAR(c->principal_inertia.x, 0.4f, 1e-6f);
  EXPECT_EQ(c->principal_frame.w, 1.0f);
  EXPECT_FLOAT_EQ(c->bounds.min.x, 1);
  EXPECT_FLOAT_EQ(c->bounds.max.x, 3);
  EXPECT_FLOAT_EQ(c->radius_about_origin, 3);
  EXPECT_FLOAT_EQ(c->radius_about_center, 1);
  PhysCompoundChildDesc two[2] = {child(sphere(1), {-1, 0, 0}), child(sphere(1), {1, 0, 0}, {0, 0, 0, 2})};
  c = compound_build(two, 2, &heap.a);
  EXPECT_FLOAT_EQ(c->mass, 8.3775806f);
  EXPECT_NEAR(c->principal_inertia.x, 0.4f, 1e-6f);
  // The unit offset along x adds 1 to the moments about y and z: 0.4 + 1 = 1.4.
  EXPECT_NEAR(c->principal_inertia.y, 1.4f, 1e-6f);
  EXPECT_NEAR(c->principal_inertia.z, 1.4f, 1e-6f);
  EXPECT_EQ(c->principal_frame.w, 1.0f);
  EXPECT_FLOAT_EQ(c->radius_about_origin, 2);
  EXPECT_EQ(c->children[1].rotation.w, 1.0f);  // length 2 divided by 2
  two[0].rotation = {0, 0, 0, 0};
  c = compound_build(two, 2, &heap.a);
  EXPECT_EQ(c->children[0].rotation.w, 1.0f);
  // A box (1, 2, 3) turned 45° about z: 13/3 and 10/3 in the plane, 5/3 about z.
  PhysCompoundChildDesc turned = child(box({1, 2, 3}), {0, 0, 0}, {0, 0, 0.38268343f, 0.9238795f});
  c = compound_build(&turned, 1, &heap.a);
  std::vector<f32> m = {c->principal_inertia.x, c->principal_inertia.y};
  // The solver may give the two in-plane axes in either order, so they are sorted before
  // comparing.
  std::sort(m.begin(), m.end());
  EXPECT_NEAR(m[0], 10.0f / 3, 1e-5f);
  EXPECT_NEAR(m[1], 13.0f / 3, 1e-5f);
  EXPECT_NEAR(c->principal_inertia.z, 5.0f / 3, 1e-5f);
  Eigen::Matrix3d t = tensor_of(c->principal_frame, c->principal_inertia);
  // At 45° the in-plane diagonal is the mean, (13/3 + 10/3) / 2 = 23/6, and the off-diagonal is
  // half the difference, 0.5, whose sign is ignored here.
  EXPECT_NEAR(t(0, 0), 23.0 / 6, 1e-5);
  EXPECT_NEAR(std::fabs(t(0, 1)), 0.5, 1e-5);
}

TEST(PhysicsCompound, PrincipalFramesAgreeWithEigenAndMassOfCompoundColliders) {
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  Heap heap;
  std::mt19937 rng(5);
  // p stays at 0.2 or more, which keeps radii, half extents, scales and densities positive, so no
  // child is refused for lack of mass.
  std::uniform_real_distribution<f32> u(-1, 1), p(0.2f, 1.0f);
  std::vector<v3> pts;
  for (int i = 0; i < 30; ++i) pts.push_back({u(rng), 0.5f * u(rng), 0.8f * u(rng)});
  HullBuildDesc hd = {pts.data(), (u32)pts.size(), 0, 0};
  HullBlob* hull = nullptr;
  ASSERT_EQ(hull_build(&hd, &heap.a, &hull), 0u);
  // Child counts repeat every 5 cases and the first child's kind every 4, so 20 cases pair each
  // count with each starting kind once.
  for (int t = 0; t < 20; ++t) {
    std::vector<PhysCompoundChildDesc> kids;
    std::vector<PhysicsBodyShapeDesc> shapes;
    for (int k = 0; k < 1 + t % 5; ++k) {
      Collider c;
      switch ((t + k) % 4) {
        case 0: c = sphere(p(rng), {u(rng), u(rng), u(rng)}); break;
        case 1: c = box({p(rng), p(rng), p(rng)}); break;
        case 2: c = capsule({u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, p(rng)); break;
        default: c = {}; c.type = ColliderType_Hull; c.hull = {hull, p(rng) * 2}; break;
      }
      quat q = quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
      v3 pos = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
      kids.push_back(child(c, pos, q, p(rng)));
      // The same child again as a body shape, so that both routes get equal input.
      PhysicsBodyShapeDesc s = {};
      s.collider = c;
      s.position = pos;
      s.rotation = q;
      s.density = kids.back().density;
      shapes.push_back(s);
    }
    PhysCompound* c = compound_build(kids.data(), (u32)kids.size(), &heap.a);
    ASSERT_NE(c, nullptr);
    // The compound's tensor equals the mass routine's for the same shapes; its frame diagonalises it.
    PhysMassProperties mp;
    pm::phys_mass_from_shapes(&mp, shapes.data(), (u32)shapes.size(), 0);
    EXPECT_NEAR(c->mass, mp.mass, 1e-5f * mp.mass);
    // The mass routine's tensor includes the mass; dividing by it matches the compound's per-unit
    // form.
    Eigen::Matrix3d ref;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ref(i, j) = mp.inertia[i][j] / mp.mass;
    Eigen::Matrix3d ours = tensor_of(c->principal_frame, c->principal_inertia);
    EXPECT_LT((ours - ref).norm(), 1e-4 * ref.norm()) << "case " << t;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(ref);
    std::vector<double> a = {c->principal_inertia.x, c->principal_inertia.y, c->principal_inertia.z};
    // Eigen returns eigenvalues in increasing order. This check looks at the moments alone, while
    // the tensor comparison above also depends on the frame.
    std::sort(a.begin(), a.end());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], es.eigenvalues()[k], 1e-4 * ref.norm());
    // A compound collider of scale 2 weighs 8 × mass × density; moments grow 4 times.
    PhysicsBodyShapeDesc cs = {};
    cs.collider.type = ColliderType_Compound;
    cs.collider.compound = {c, 2};
    cs.density = 3;
    PhysMassProperties cm;
    pm::phys_mass_from_shapes(&cm, &cs, 1, 0);
    EXPECT_NEAR(cm.mass, 24 * c->mass, 1e-4f * cm.mass);
    EXPECT_NEAR(cm.center.x, 2 * c->center.x, 1e-4f);
    // Scale 2 multiplies the per-unit tensor by 2² = 4, and cm.mass already holds the factor 2³ ×
    // 3 = 24, so the full tensor is 96 times the compound's own.
    Eigen::Matrix3d scaled = 4 * ref * (double)cm.mass;
    Eigen::Matrix3d got;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) got(i, j) = cm.inertia[i][j];
    EXPECT_LT((got - scaled).norm(), 1e-4 * scaled.norm());
  }
  // A hull collider of scale 2: 8 × volume, moments × 4.
  PhysicsBodyShapeDesc hs = {};
  hs.collider.type = ColliderType_Hull;
  hs.collider.hull = {hull, 2};
  hs.density = 1;
  EXPECT_FLOAT_EQ(pm::phys_shape_volume(&hs.collider), 8 * hull->volume);
  PhysPrincipalFrame pf;
  pm::phys_shape_inertia(&pf, &hs.collider);
  // The factor is 4 and not 2⁵ = 32 because these moments are also per unit of mass.
  EXPECT_FLOAT_EQ(pf.moments.x, 4 * hull->principal_inertia.x);
  // The earlier context comes back before the arenas go, so the thread's current context never
  // points at destroyed arenas.
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

}  // namespace
