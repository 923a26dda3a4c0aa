// Fair dice: bevelled d6 of 16 and 34 mm, a d12 and a d20 thrown at random orientations, spins and
// heights onto a box table land on every face alike (chi-square at the 0.1 % level for every seed
// and for the seeds pooled), and every one of them comes to rest on a face. A d12 now and then fell
// asleep balanced on an edge (3 in 3,000, 26-31 degrees off its nearest face) while it still
// crept over it, and a 34 mm d6 once 20 degrees off. Dice set down on an edge a hair past its
// balance tip over onto a face.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kDieDensity = 0.040f / (0.034f * 0.034f * 0.034f);  // the game's 34 mm die weighs 40 g

u32 xorshift(u32* s) {
  u32 x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *s = x;
}
f32 rnd(u32* s, f32 lo, f32 hi) { return lo + (hi - lo) * (f32)(xorshift(s) >> 8) * (1.0f / 16777216.0f); }

// A kind of die: its hull and the outward normals of its faces (body frame).
struct Die {
  const char* name;
  HullBlob* hull = nullptr;
  std::vector<v3> faces;
  f32 chi_limit;  // the chi-square bound at p = 0.001 for faces - 1 degrees of freedom
};

HullBlob* build_hull(Arena* arena, const std::vector<v3>& pts) {
  HullBuildDesc d = {};
  d.points = pts.data();
  d.count = (u32)pts.size();
  HullBlob* out = nullptr;
  Allocator a;
  arena_allocator(&a, arena);
  EXPECT_EQ(hull_build(&d, &a, &out), (u32)HULL_BUILD_OK);
  return out;
}

// A cube of edge `edge` with its corners cut by a tenth of the edge.
Die d6(Arena* arena, f32 edge, const char* name) {
  Die d;
  d.name = name;
  d.hull = bevelled_die_hull(arena, 0.5f * edge, 0.1f * edge);
  EXPECT_NE(d.hull, nullptr);
  d.faces = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  d.chi_limit = 20.515f;
  return d;
}

// The twelve vertices of an icosahedron (unit circumradius): a d20's corners and a d12's faces.
std::vector<v3> icosahedron() {
  const f32 p = 1.6180340f;
  std::vector<v3> v;
  for (f32 a : {-1.0f, 1.0f})
    for (f32 b : {-p, p}) {
      v.push_back(v3{0, a, b});
      v.push_back(v3{a, b, 0});
      v.push_back(v3{b, 0, a});
    }
  for (v3& x : v) x = v3_scale(x, 1.0f / std::sqrt(v3_len_sq(x)));
  return v;
}

// The twenty vertices of a dodecahedron (unit circumradius): a d12's corners and a d20's faces.
std::vector<v3> dodecahedron() {
  const f32 p = 1.6180340f, q = 1.0f / p;
  std::vector<v3> v;
  for (f32 x : {-1.0f, 1.0f})
    for (f32 y : {-1.0f, 1.0f})
      for (f32 z : {-1.0f, 1.0f}) v.push_back(v3{x, y, z});
  for (f32 a : {-q, q})
    for (f32 b : {-p, p}) {
      v.push_back(v3{0, a, b});
      v.push_back(v3{a, b, 0});
      v.push_back(v3{b, 0, a});
    }
  for (v3& x : v) x = v3_scale(x, 1.0f / std::sqrt(v3_len_sq(x)));
  return v;
}

// The outward normals of the faces of the convex hull of `corners` (corners on a sphere about the
// origin): every plane through three corners with all corners on or behind it, once.
std::vector<v3> face_normals(const std::vector<v3>& corners) {
  std::vector<v3> out;
  u32 n = (u32)corners.size();
  for (u32 i = 0; i < n; ++i)
    for (u32 j = i + 1; j < n; ++j)
      for (u32 k = j + 1; k < n; ++k) {
        v3 m = v3_cross(v3_sub(corners[j], corners[i]), v3_sub(corners[k], corners[i]));
        f32 l = std::sqrt(v3_len_sq(m));
        if (!(l > 1e-6f)) continue;
        m = v3_scale(m, 1.0f / l);
        if (v3_dot(m, corners[i]) < 0.0f) m = v3_neg(m);
        bool hull_face = true;
        for (const v3& c : corners) hull_face = hull_face && v3_dot(m, v3_sub(c, corners[i])) < 1e-5f;
        bool seen = false;
        for (const v3& o : out) seen = seen || v3_dot(o, m) > 0.9999f;
        if (hull_face && !seen) out.push_back(m);
      }
  return out;
}

Die polyhedron(Arena* arena, bool twelve, f32 radius) {
  std::vector<v3> corners = twelve ? dodecahedron() : icosahedron();
  for (v3& c : corners) c = v3_scale(c, radius);
  Die d;
  d.name = twelve ? "d12" : "d20";
  d.hull = build_hull(arena, corners);
  d.faces = face_normals(corners);
  EXPECT_EQ(d.faces.size(), twelve ? 12u : 20u);
  d.chi_limit = twelve ? 31.264f : 43.820f;
  return d;
}

struct ThrowResult {
  std::vector<u32> counts;  // per face
  u32 awake = 0, steps = 0;
  u32 tilted = 0;      // dice at rest more than 2 degrees off the face they lie on
  f32 worst = 0.0f;    // the largest such tilt (degrees)
};

// A world with the box table the dice are thrown onto, and the die's shape.
PhysicsWorld* dice_table(const Die& die, PhysicsBodyShapeDesc* s) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  PhysicsWorld* w = physics_world_create(&wd);
  PhysicsBodyShapeDesc t = box_shape(v3{40.0f, 0.05f, 40.0f});
  t.friction = 0.5f;
  t.restitution = 0.3f;
  PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.05f, 0}, &t, 1);
  physics_body_create(w, &td);
  *s = {};
  s->collider.type = ColliderType_Hull;
  s->collider.hull.hull = die.hull;
  s->collider.hull.scale = 1.0f;
  s->density = kDieDensity;
  s->friction = 0.5f;
  s->restitution = 0.3f;
  return w;
}

// Throw i of a grid `side` dice wide: from 0.2-0.4 m, at a random orientation, a horizontal speed
// up to 0.5 m/s and a spin up to 20 rad/s, 0.9 m from its neighbours; draws its numbers from `rng`.
PhysicsBodyDesc dice_throw(u32* rng, u32 i, u32 side, const PhysicsBodyShapeDesc* s) {
  v3 p = {0.9f * ((f32)(i % side) - 0.5f * (f32)side), rnd(rng, 0.2f, 0.4f), 0.9f * ((f32)(i / side) - 0.5f * (f32)side)};
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, s, 1);
  // A uniform random rotation.
  f32 u1 = rnd(rng, 0, 1), u2 = rnd(rng, 0, 6.2831853f), u3 = rnd(rng, 0, 6.2831853f);
  f32 a = std::sqrt(1 - u1), b = std::sqrt(u1);
  d.rotation = quat{a * std::sin(u2), a * std::cos(u2), b * std::sin(u3), b * std::cos(u3)};
  d.linear_velocity = {rnd(rng, -0.5f, 0.5f), 0, rnd(rng, -0.5f, 0.5f)};
  d.angular_velocity = {rnd(rng, -20, 20), rnd(rng, -20, 20), rnd(rng, -20, 20)};
  return d;
}

// `throws` dice of one kind thrown at once on the box table (a throw's result does not depend on
// dice that never touch it), stepped until all sleep or 10 s have passed.
ThrowResult throw_dice(const Die& die, u32 throws, u32 seed) {
  PhysicsBodyShapeDesc s;
  PhysicsWorld* w = dice_table(die, &s);
  u32 rng = seed * 2654435761u + 1u;
  u32 side = (u32)std::ceil(std::sqrt((f32)throws));
  std::vector<PhysicsHandle> dice;
  for (u32 i = 0; i < throws; ++i) {
    PhysicsBodyDesc d = dice_throw(&rng, i, side, &s);
    dice.push_back(physics_body_create(w, &d));
  }
  ThrowResult out;
  out.counts.assign(die.faces.size(), 0);
  for (u32 k = 0; k < 600; ++k) {
    physics_step_dt(w, kDt);
    out.steps = k + 1;
    u32 awake = 0;
    for (PhysicsHandle h : dice) awake += physics_body_is_awake(w, h);
    if (!awake) break;
  }
  for (PhysicsHandle h : dice) {
    quat q;
    physics_body_get_pose(w, h, nullptr, &q);
    out.awake += physics_body_is_awake(w, h);
    // The face it lies on: the face normal pointing most nearly down.
    u32 best = 0;
    f32 lowest = 2.0f;
    for (u32 f = 0; f < die.faces.size(); ++f) {
      f32 y = quat_rotate(q, die.faces[f]).y;
      if (y < lowest) lowest = y, best = f;
    }
    out.counts[best]++;
    f32 tilt = std::acos(std::min(1.0f, -lowest)) * 57.29578f;
    out.tilted += tilt > 2.0f;
    out.worst = std::max(out.worst, tilt);
  }
  physics_world_destroy(w);
  return out;
}

f32 chi_square(const std::vector<u32>& counts) {
  u32 total = 0;
  for (u32 c : counts) total += c;
  f32 expect = (f32)total / (f32)counts.size(), chi = 0.0f;
  for (u32 c : counts) chi += ((f32)c - expect) * ((f32)c - expect) / expect;
  return chi;
}

void fair_dice(const Die& die, u32 seeds, u32 throws) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  seeds = 1, throws = 300;  // the sanitizer builds check the same rules on fewer throws
#endif
  std::vector<u32> pooled(die.faces.size(), 0);
  for (u32 seed = 1; seed <= seeds; ++seed) {
    ThrowResult r = throw_dice(die, throws, seed);
    for (u32 f = 0; f < pooled.size(); ++f) pooled[f] += r.counts[f];
    EXPECT_EQ(r.awake, 0u) << die.name << ", seed " << seed << ": still awake after " << r.steps << " steps";
    EXPECT_LT(chi_square(r.counts), die.chi_limit) << die.name << ", seed " << seed;
    EXPECT_EQ(r.tilted, 0u) << die.name << ", seed " << seed << ": at rest off a face by up to " << r.worst << " degrees";
  }
  EXPECT_LT(chi_square(pooled), die.chi_limit) << die.name << ", " << seeds * throws << " throws pooled";
}

struct Kit {
  Arena* arena = arena_create(4ull << 20, 0);
  ~Kit() { arena_destroy(arena); }
};

// Bevelled d6 of 16 and 34 mm. With four of a reduced manifold's points picked in the order of the
// hull's numbering, the small die showed one face about 10 % less often than another (chi-square
// 16-29 over 6,000 throws at every seed; the pooled 8,000 throws here found it).
TEST(PhysicsFairDice, BevelledSixSidedDiceLandOnEveryFaceAlike) {
  run_lanes(1, [](u32) {
    Kit kit;
    fair_dice(d6(kit.arena, 0.016f, "16 mm d6"), 4, 2000);
    fair_dice(d6(kit.arena, 0.034f, "34 mm d6"), 2, 1500);
  });
}

// A d12 (a dodecahedron 24 mm across its corners) and a d20 (an icosahedron 26 mm across).
TEST(PhysicsFairDice, TwelveAndTwentySidedDiceLandOnEveryFaceAlike) {
  run_lanes(1, [](u32) {
    Kit kit;
    fair_dice(polyhedron(kit.arena, true, 0.012f), 2, 1500);
    fair_dice(polyhedron(kit.arena, false, 0.013f), 2, 1500);
  });
}

// One throw of the 6,000 of a d12's sixth seed, made alone (a throw does not depend on dice that
// never touch it). The die rolls over an edge it nearly balanced on and must come to rest on a
// face. A kept manifold's points stayed where they had been while the die turned on: their
// torque pulled it back towards the pose of the last collision, and it fell asleep 4 degrees past
// the edge, 27.8 degrees off its face.
TEST(PhysicsFairDice, DieRollingOffAnEdgeIsNotHeldByItsOldContactPoints) {
  run_lanes(1, [](u32) {
    Kit kit;
    Die die = polyhedron(kit.arena, true, 0.012f);
    const u32 throws = 6000, seed = 6, which = 706;
    PhysicsBodyShapeDesc s;
    PhysicsWorld* w = dice_table(die, &s);
    // The throws before it draw their numbers as in throw_dice.
    u32 rng = seed * 2654435761u + 1u;
    u32 side = (u32)std::ceil(std::sqrt((f32)throws));
    PhysicsHandle h = {};
    for (u32 i = 0; i <= which; ++i) {
      PhysicsBodyDesc d = dice_throw(&rng, i, side, &s);
      if (i == which) h = physics_body_create(w, &d);
    }
    for (u32 k = 0; k < 600 && (k < 2 || physics_body_is_awake(w, h)); ++k) physics_step_dt(w, kDt);
    quat q;
    physics_body_get_pose(w, h, nullptr, &q);
    f32 lowest = 2.0f;
    for (const v3& f : die.faces) lowest = std::min(lowest, quat_rotate(q, f).y);
    EXPECT_EQ(physics_body_is_awake(w, h), 0u);
    EXPECT_LT(std::acos(std::min(1.0f, -lowest)) * 57.29578f, 2.0f);
    physics_world_destroy(w);
  });
}

quat axis_angle(v3 axis, f32 angle) {
  f32 s = std::sin(0.5f * angle);
  return quat{axis.x * s, axis.y * s, axis.z * s, std::cos(0.5f * angle)};
}

// A d12 and a d20 set down still on one of their edges, turned about it a few thousandths of a
// degree to a tenth past the balance, come to rest on a face. A die off by less than the balance's
// sleep bound creeps over ever faster but turned too little before its timer ran out: a d20
// 0.002 degrees past the balance fell asleep on its edge, 20.7 degrees off its face.
TEST(PhysicsFairDice, DiceSetDownJustPastAnEdgeTipOntoAFace) {
  run_lanes(1, [](u32) {
    Kit kit;
    for (bool twelve : {true, false}) {
      f32 radius = twelve ? 0.012f : 0.013f;
      Die die = polyhedron(kit.arena, twelve, radius);
      // An edge: the closest two corners.
      std::vector<v3> c = twelve ? dodecahedron() : icosahedron();
      u32 bi = 0, bj = 1;
      for (u32 i = 0; i < c.size(); ++i)
        for (u32 j = i + 1; j < c.size(); ++j)
          if (v3_len_sq(v3_sub(c[i], c[j])) < v3_len_sq(v3_sub(c[bi], c[bj])) - 1e-6f) bi = i, bj = j;
      // Turn its middle straight down, then about the edge.
      v3 mid = v3_scale(v3_add(c[bi], c[bj]), 0.5f);
      f32 mid_len = std::sqrt(v3_len_sq(mid));
      v3 ax = v3_cross(mid, v3{0, -1, 0});
      f32 ax_len = std::sqrt(v3_len_sq(ax));
      quat down = axis_angle(v3_scale(ax, 1.0f / ax_len), std::atan2(ax_len, -mid.y));
      v3 edge = quat_rotate(down, v3_sub(c[bj], c[bi]));
      edge = v3_scale(edge, 1.0f / std::sqrt(v3_len_sq(edge)));
      for (f32 degrees : {0.002f, 0.005f, 0.02f, 0.1f}) {
        PhysicsWorldDesc wd = {};
        wd.gravity = {0, -9.81f, 0};
        PhysicsWorld* w = physics_world_create(&wd);
        PhysicsBodyShapeDesc t = box_shape(v3{1.0f, 0.05f, 1.0f});
        t.friction = 0.5f;
        t.restitution = 0.3f;
        PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.05f, 0}, &t, 1);
        physics_body_create(w, &td);
        PhysicsBodyShapeDesc s = {};
        s.collider.type = ColliderType_Hull;
        s.collider.hull.hull = die.hull;
        s.collider.hull.scale = 1.0f;
        s.density = kDieDensity;
        s.friction = 0.5f;
        s.restitution = 0.3f;
        PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{0, mid_len * radius + 0.0001f, 0}, &s, 1);
        d.rotation = quat_normalize(quat_mul(axis_angle(edge, degrees * 0.017453293f), down));
        PhysicsHandle h = physics_body_create(w, &d);
        u32 k = 0;
        for (; k < 600 && (k < 2 || physics_body_is_awake(w, h)); ++k) physics_step_dt(w, kDt);
        quat r;
        physics_body_get_pose(w, h, nullptr, &r);
        f32 lowest = 2.0f;
        for (const v3& f : die.faces) lowest = std::min(lowest, quat_rotate(r, f).y);
        EXPECT_EQ(physics_body_is_awake(w, h), 0u) << die.name << ", " << degrees << " degrees past the edge";
        EXPECT_LT(std::acos(std::min(1.0f, -lowest)) * 57.29578f, 2.0f) << die.name << ", " << degrees << " degrees past the edge";
        physics_world_destroy(w);
      }
    }
  });
}

}  // namespace
