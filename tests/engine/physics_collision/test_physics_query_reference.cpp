// The shape-level queries against outside references: seeded rays against long-double closed forms
// and Bullet's btCollisionWorld::rayTestSingle; GJK overlaps against btGjkPairDetector; convex
// casts against btGjkConvexCast; closest points on hulls against a float64 brute force.
#include "collision_test_util.h"
#include "engine/physics_collision/physics_query.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkConvexCast.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <gtest/gtest.h>

#include <memory>

using namespace coll_test;
using namespace phys_sse42;

namespace {

#ifdef QX_SANITIZE
// Rays are drawn for each of four collider kinds and pairs for each of the sixteen query and
// target combinations, so this makes 40000 rays and 960 pairs. The closest point test draws ten
// times kPairs points, here 600.
const int kRays = 10000;
const int kPairs = 60;
#else
// At these counts the tests draw 400000 rays, 6400 pairs and 4000 closest points.
const int kRays = 100000;
const int kPairs = 400;
#endif

typedef long double ld;

struct LV {
  ld x, y, z;
};
// Widening from f32 is exact, so the references work on the very same inputs as the kernels and
// only the arithmetic differs.
LV lv(v3 a) { return LV{a.x, a.y, a.z}; }
LV operator+(LV a, LV b) { return LV{a.x + b.x, a.y + b.y, a.z + b.z}; }
LV operator-(LV a, LV b) { return LV{a.x - b.x, a.y - b.y, a.z - b.z}; }
LV operator*(LV a, ld s) { return LV{a.x * s, a.y * s, a.z * s}; }
ld dot(LV a, LV b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
ld get(LV a, int i) { return i == 0 ? a.x : (i == 1 ? a.y : a.z); }

// ---- random shapes ---------------------------------------------------------------------------

struct Hulls {
  CountingHeap heap;
  // Owned here and freed through heap in the destructor. Hull colliders hold bare pointers into
  // this list, so a Hulls object must outlive every collider drawn from it.
  std::vector<HullBlob*> blobs;
  explicit Hulls(u32 seed) {
    LaneScope lane;
    for (u32 i = 0; i < 6; ++i) {
      // Six clouds of 12, 22, 32, 42, 52 and 62 points, each with a seed of its own, so one
      // starting seed uses up six consecutive values.
      std::vector<v3> pts = random_cloud(12 + 10 * i, seed + i, i % 2);
      HullBuildDesc d = {pts.data(), (u32)pts.size(), 0, 0};
      HullBlob* b = nullptr;
      EXPECT_EQ(hull_build(&d, &heap.a, &b), HULL_BUILD_OK);
      blobs.push_back(b);
    }
  }
  ~Hulls() {
    for (HullBlob* b : blobs) heap.a.free(heap.a.ctx, b);
  }
};

struct Rng {
  std::mt19937 g;
  explicit Rng(u32 seed) : g(seed) {}
  f32 uni(f32 lo, f32 hi) { return std::uniform_real_distribution<f32>(lo, hi)(g); }
  // Braced initialisation evaluates left to right, so x, y and z take their draws in a fixed
  // order. Function call arguments would not guarantee that, and a seed could then give different
  // shapes.
  v3 vec(f32 lo, f32 hi) { return v3{uni(lo, hi), uni(lo, hi), uni(lo, hi)}; }
  // Four independent normal draws have no preferred direction in four dimensions, so normalising
  // them gives uniformly distributed rotations.
  quat rot() {
    std::normal_distribution<f32> n(0, 1);
    quat q = {n(g), n(g), n(g), n(g)};
    return quat_normalize(q);
  }
};

// A random collider of a kind (0 sphere, 1 capsule, 2 box, 3 hull) near the origin; capsules lie
// along y so that Bullet's capsule matches them.
Collider random_collider(Rng& r, int kind, const Hulls& hulls) {
  Collider c = {};
  v3 centre = r.vec(-0.3f, 0.3f);
  switch (kind) {
    case 0:
      c.type = ColliderType_Sphere;
      c.sphere = {centre, r.uni(0.3f, 1.2f)};
      break;
    case 1: {
      c.type = ColliderType_Capsule;
      // Half the distance between the end points, not counting the round caps: the capsule reaches
      // h plus the radius from its centre along y.
      f32 h = r.uni(0.2f, 1.0f);
      c.capsule.point_a = v3_sub(centre, v3{0, h, 0});
      c.capsule.point_b = v3_add(centre, v3{0, h, 0});
      c.capsule.radius = r.uni(0.2f, 0.8f);
      break;
    }
    case 2:
      c.type = ColliderType_Box;
      c.box = {centre, r.vec(0.2f, 1.0f)};
      break;
    default:
      c.type = ColliderType_Hull;
      c.hull.hull = hulls.blobs[r.g() % hulls.blobs.size()];
      c.hull.scale = r.uni(0.5f, 1.5f);
      break;
  }
  return c;
}

// The stored offset counts from the address of the field that holds it, not from the start of the
// blob.
const v3* hull_vertices(const HullBlob* h) { return (const v3*)((const u8*)&h->vertices + h->vertices.offset); }
// A plane holds the points with xyz · p = w, with xyz pointing outwards. Scaling the hull by s
// leaves xyz alone and multiplies w by s, which is how the plane tests below apply the scale.
const v4* hull_planes(const HullBlob* h) { return (const v4*)((const u8*)&h->planes + h->planes.offset); }

// The Bullet shape of a collider and the transform that places it in the collider's frame.
std::unique_ptr<btConvexShape> bullet_shape(const Collider& c, btTransform* local) {
  // The hull case keeps the identity, because its vertices are already given in the collider's
  // frame. The other kinds move a shape that Bullet centres on the origin.
  local->setIdentity();
  switch (c.type) {
    case ColliderType_Sphere:
      local->setOrigin(btVector3(c.sphere.center.x, c.sphere.center.y, c.sphere.center.z));
      return std::make_unique<btSphereShape>(c.sphere.radius);
    case ColliderType_Capsule: {
      v3 m = v3_scale(v3_add(c.capsule.point_a, c.capsule.point_b), 0.5f);
      local->setOrigin(btVector3(m.x, m.y, m.z));
      // Bullet's height is the distance between the centres of the two end spheres, without the
      // caps, so the difference of the end points fits as it is.
      return std::make_unique<btCapsuleShape>(c.capsule.radius, c.capsule.point_b.y - c.capsule.point_a.y);
    }
    case ColliderType_Box: {
      local->setOrigin(btVector3(c.box.center.x, c.box.center.y, c.box.center.z));
      auto b = std::make_unique<btBoxShape>(btVector3(c.box.half_size.x, c.box.half_size.y, c.box.half_size.z));
      // With a margin Bullet's GJK would treat the corners as rounded, while the box under test
      // has sharp ones.
      b->setMargin(0);
      return b;
    }
    default: {
      auto h = std::make_unique<btConvexHullShape>();
      const v3* vs = hull_vertices(c.hull.hull);
      for (u32 i = 0; i < c.hull.hull->vertex_count; ++i) {
        v3 p = v3_scale(vs[i], c.hull.scale);
        // Passing false puts off the bounds update for each point; the single recalcLocalAabb
        // after the loop does it for all of them.
        h->addPoint(btVector3(p.x, p.y, p.z), false);
      }
      h->recalcLocalAabb();
      // A hull's margin is added outside its points, so leaving the default would make Bullet's
      // hull larger than the collider.
      h->setMargin(0);
      return h;
    }
  }
}

btTransform bt_pose(v3 p, quat q) {
  return btTransform(btQuaternion(q.x, q.y, q.z, q.w), btVector3(p.x, p.y, p.z));
}

// ---- long-double closed forms of the rays ----------------------------------------------------

struct LdHit {
  bool hit = false;
  ld t = 0;
  LV n = {0, 0, 0};
  ld second = -1;  // box and hull: the next entering parameter (ambiguous normals when near t)
};

// Nearest root in [0, 1] of |f + t d|² = r² (f: origin relative to the centre).
bool ld_sphere_t(LV f, LV d, ld r, ld* t) {
  // Worked example: f = (-3,0,0), d = (4,0,0) and r = 1 give a = 16, b = -24, c = 8 and a
  // discriminant of 64, so the smaller root is (24 - 8) / 32 = 0.5.
  ld a = dot(d, d), b = 2 * dot(f, d), c = dot(f, f) - r * r;
  ld disc = b * b - 4 * a * c;
  // a is zero for a ray without length, and also for a ray parallel to a capsule's axis once the
  // axial part has been removed; both would divide by zero below.
  if (disc < 0 || a == 0) return false;
  // Only the smaller root is an entry. Origins lie outside the target, so a negative value means
  // the surface is behind the ray. On failure *t is left untouched.
  ld x = (-b - sqrtl(disc)) / (2 * a);
  if (x < 0 || x > 1) return false;
  *t = x;
  return true;
}

// Ray against a target grown by eps (radius, half sizes, plane offsets). Origins lie outside.
LdHit ld_ray(const Collider& c, v3 of, v3 df, ld eps) {
  LV o = lv(of), d = lv(df);
  LdHit h;
  switch (c.type) {
    case ColliderType_Sphere: {
      LV f = o - lv(c.sphere.center);
      ld r = (ld)c.sphere.radius + eps;
      if (ld_sphere_t(f, d, r, &h.t)) {
        h.hit = true;
        h.n = (f + d * h.t) * (1 / r);
      }
      return h;
    }
    case ColliderType_Capsule: {
      LV a = lv(c.capsule.point_a), b = lv(c.capsule.point_b);
      ld r = (ld)c.capsule.radius + eps;
      LV ax = b - a;
      ld len = sqrtl(dot(ax, ax));
      LV u = ax * (1 / len);
      LV f = o - a;
      // Removing the part along the axis turns the endless cylinder into a circle problem, which
      // the sphere solver handles. The fraction t is the same in both views.
      LV fp = f - u * dot(f, u), dp = d - u * dot(d, u);
      // Any value above 1 stands for no hit, since the solver returns only roots in [0, 1].
      ld best = 2;
      ld t;
      if (ld_sphere_t(fp, dp, r, &t)) {
        // A hit on the endless cylinder counts only between the two end points; beyond them the
        // end spheres decide.
        ld s = dot(f + d * t, u);
        if (s >= 0 && s <= len) best = t;
      }
      // Whole spheres are tested, not just the outer halves. The inner halves lie within the
      // capsule, so a ray from outside reaches them no earlier than its true entry and the minimum
      // stays right.
      if (ld_sphere_t(o - a, d, r, &t) && t < best) best = t;
      if (ld_sphere_t(o - b, d, r, &t) && t < best) best = t;
      if (best <= 1) {
        h.hit = true;
        h.t = best;
        LV p = o + d * best;
        ld s = dot(p - a, u);
        // Clamping picks the nearest point of the axis segment, so one formula gives the normal
        // for the side and for both caps.
        s = s < 0 ? 0 : (s > len ? len : s);
        h.n = (p - (a + u * s)) * (1 / r);
      }
      return h;
    }
    case ColliderType_Box: {
      LV p = o - lv(c.box.center);
      // The interval starts as the ray's own range, so an entry beyond the end or an exit behind
      // the start leaves it empty.
      ld tmin = 0, tmax = 1, second = -1;
      int axis = -1;
      for (int i = 0; i < 3; ++i) {
        ld hi = (ld)v3_get(c.box.half_size, i) + eps, pi = get(p, i), di = get(d, i);
        // A ray parallel to this slab never crosses its planes: outside it misses the box, inside
        // the slab sets no limit. This also avoids the division by zero.
        if (di == 0) {
          if (pi < -hi || pi > hi) return h;
          continue;
        }
        ld t1 = (-hi - pi) / di, t2 = (hi - pi) / di;
        // With a negative direction the far plane comes first; after the swap t1 is the entry and
        // t2 the exit for either sign.
        if (t1 > t2) std::swap(t1, t2);
        if (t1 > tmin) {
          // The old maximum becomes the runner-up. Entries of 0.2, 0.5 and 0.3 end with tmin 0.5
          // and second 0.3, and a small gap between the two means the ray enters close to an edge.
          second = tmin;
          tmin = t1;
          axis = i;
        } else if (t1 > second) {
          second = t1;
        }
        if (t2 < tmax) tmax = t2;
      }
      // The latest entry must come no later than the earliest exit. An axis of -1 means that no
      // slab was entered after the start, so there is no face to report.
      if (tmin > tmax || axis < 0) return h;
      h.hit = true;
      h.t = tmin;
      h.second = second;
      ld s = get(d, axis) > 0 ? -1 : 1;
      h.n = LV{axis == 0 ? s : 0, axis == 1 ? s : 0, axis == 2 ? s : 0};
      return h;
    }
    default: {
      const v4* pl = hull_planes(c.hull.hull);
      ld s = c.hull.scale;
      ld tmin = 0, tmax = 1, second = -1;
      int best = -1;
      for (u32 i = 0; i < c.hull.hull->face_count; ++i) {
        LV n = {pl[i].x, pl[i].y, pl[i].z};
        // Signed distance of the origin from the scaled and grown plane, positive outside. With
        // dist = 2 and den = -4 the ray meets the plane at t = 0.5.
        ld den = dot(n, d), dist = dot(n, o) - ((ld)pl[i].w * s + eps);
        if (den == 0) {
          if (dist > 0) return h;
          continue;
        }
        ld t = -dist / den;
        // A negative den means the ray runs against the outward normal and so enters this half
        // space; a positive one means it leaves. The hull is hit if the last entry precedes the
        // first exit.
        if (den < 0) {
          if (t > tmin) {
            second = tmin;
            tmin = t;
            best = (int)i;
          } else if (t > second) {
            second = t;
          }
        } else if (t < tmax) {
          tmax = t;
        }
      }
      if (tmin > tmax || best < 0) return h;
      h.hit = true;
      h.t = tmin;
      h.second = second;
      h.n = LV{pl[best].x, pl[best].y, pl[best].z};
      return h;
    }
  }
}

// Screens out ray origins inside the target, because ld_ray looks for an entry from outside while
// the kernels answer such a start with fraction 0 and a zero normal. Points exactly on the surface
// count as inside.
bool ld_inside(const Collider& c, v3 pf) {
  LV p = lv(pf);
  switch (c.type) {
    case ColliderType_Sphere: {
      LV f = p - lv(c.sphere.center);
      return dot(f, f) <= (ld)c.sphere.radius * c.sphere.radius;
    }
    case ColliderType_Capsule: {
      LV a = lv(c.capsule.point_a), ax = lv(c.capsule.point_b) - a;
      ld s = dot(p - a, ax) / dot(ax, ax);
      s = s < 0 ? 0 : (s > 1 ? 1 : s);
      LV f = p - (a + ax * s);
      return dot(f, f) <= (ld)c.capsule.radius * c.capsule.radius;
    }
    case ColliderType_Box: {
      LV q = p - lv(c.box.center);
      return fabsl(q.x) <= c.box.half_size.x && fabsl(q.y) <= c.box.half_size.y && fabsl(q.z) <= c.box.half_size.z;
    }
    default: {
      const v4* pl = hull_planes(c.hull.hull);
      for (u32 i = 0; i < c.hull.hull->face_count; ++i)
        if (pl[i].x * p.x + pl[i].y * p.y + pl[i].z * (ld)p.z > (ld)pl[i].w * c.hull.scale) return false;
      return true;
    }
  }
}

// Rounding can push the cosine of nearly parallel vectors just past 1, where acosl returns NaN,
// hence the clamp. A zero vector still gives NaN, which fails the EXPECT_LE checks on the angle.
ld angle(v3 a, LV b) {
  ld c = dot(lv(a), b) / sqrtl(dot(lv(a), lv(a)) * dot(b, b));
  return acosl(c > 1 ? 1 : (c < -1 ? -1 : c));
}

// ---- rays ------------------------------------------------------------------------------------

// Bullet's side of one target: spheres and capsules as its convex shapes (rayTestSingle runs its GJK
// convex cast, which stops 1e-3 short of the surface); boxes and hulls as a triangle mesh of the
// same faces (rayTestSingle runs its exact triangle ray test).
struct BulletTarget {
  btTransform local;
  std::unique_ptr<btConvexShape> convex;
  // The mesh shape refers to these triangles without owning them. Members are destroyed in reverse
  // order, so mesh has to be declared before mesh_shape.
  std::unique_ptr<btTriangleMesh> mesh;
  std::unique_ptr<btBvhTriangleMeshShape> mesh_shape;
  btCollisionObject object;
  // make_bullet_target fills either convex or mesh_shape, never both. The cast gives the two
  // branches of the conditional a common pointer type.
  const btCollisionShape* shape() const { return mesh_shape ? (const btCollisionShape*)mesh_shape.get() : convex.get(); }
};

void face_mesh(const Collider& c, btTriangleMesh* mesh) {
  auto add = [&](v3 a, v3 b, v3 d) {
    // Fan triangles over nearly collinear polygon vertices have no usable normal: left out.
    v3 n = v3_cross(v3_sub(b, a), v3_sub(d, a));
    // The squared length of n is |ab|² |ad|² sin², so this drops triangles whose angle at a has a
    // sine below 1e-4, whatever their size.
    if (v3_len_sq(n) < 1e-8f * v3_len_sq(v3_sub(b, a)) * v3_len_sq(v3_sub(d, a))) return;
    mesh->addTriangle(btVector3(a.x, a.y, a.z), btVector3(b.x, b.y, b.z), btVector3(d.x, d.y, d.z));
  };
  if (c.type == ColliderType_Box) {
    v3 k = c.box.center, h = c.box.half_size;
    v3 p[8];
    // Bits 0, 1 and 2 of the index choose the positive side in x, y and z: corner 5 is (+x, -y,
    // +z). The quads below rely on this numbering.
    for (int i = 0; i < 8; ++i) p[i] = v3{k.x + (i & 1 ? h.x : -h.x), k.y + (i & 2 ? h.y : -h.y), k.z + (i & 4 ? h.z : -h.z)};
    // The winding does not matter: unless told otherwise by flags, Bullet's triangle ray test hits
    // both sides and reports the normal that faces the ray's start.
    const int q[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (auto& f : q) add(p[f[0]], p[f[1]], p[f[2]]), add(p[f[0]], p[f[2]], p[f[3]]);
    return;
  }
  HullView view;
  hull_view_init(&view, c.hull.hull);
  for (u32 f = 0; f < view.face_count; ++f) {
    u32 e0 = view.face_edges[f];
    v3 a = v3_scale(view.vertices[view.half_edges[e0].vertex], c.hull.scale);
    // The vertex of e0 is the tip of a fan. The walk stops at the edge whose successor is e0, so a
    // face with n vertices gives n - 2 triangles.
    for (u32 e = view.half_edges[e0].next; view.half_edges[e].next != e0; e = view.half_edges[e].next)
      add(a, v3_scale(view.vertices[view.half_edges[e].vertex], c.hull.scale),
          v3_scale(view.vertices[view.half_edges[view.half_edges[e].next].vertex], c.hull.scale));
  }
}

void make_bullet_target(const Collider& c, BulletTarget* t) {
  if (c.type == ColliderType_Box || c.type == ColliderType_Hull) {
    t->local.setIdentity();
    t->mesh = std::make_unique<btTriangleMesh>();
    face_mesh(c, t->mesh.get());
    t->mesh_shape = std::make_unique<btBvhTriangleMeshShape>(t->mesh.get(), true);
  } else {
    t->convex = bullet_shape(c, &t->local);
  }
  t->object.setCollisionShape((btCollisionShape*)t->shape());
  t->object.setWorldTransform(t->local);
}

// The worst values are ratios of an error to its allowance. The checks grant four times the spread
// but the ratios divide by a single one, so a passing ray can show a ratio of up to 4.
struct RayStats {
  int compared = 0, hits = 0, skipped = 0, bullet_compared = 0, bullet_hits = 0;
  ld worst_ld = 0, worst_normal = 0, worst_bt = 0, worst_bt_normal = 0;
};

// The angle between the normals of the grown and the shrunk target, which tells how strongly the
// normal reacts to a small shift of the surface. Without two hits to compare it returns about pi,
// the largest angle there is.
ld normal_spread(const LdHit& a, const LdHit& b) {
  return a.hit && b.hit ? angle(v3{(f32)a.n.x, (f32)a.n.y, (f32)a.n.z}, b.n) : 3.14159L;
}

void run_rays(int kind, u32 seed, RayStats* st) {
  // Seeds 1000 to 1003 become 7001, 7008, 7015 and 7022. Each set of hulls uses six consecutive
  // seeds, so the sets of the four kinds do not overlap.
  Hulls hulls(seed * 7 + 1);
  Rng r(seed);
  const u32 pool = 64;
  std::vector<Collider> colliders;
  std::vector<std::unique_ptr<BulletTarget>> targets;
  for (u32 i = 0; i < pool; ++i) {
    colliders.push_back(random_collider(r, kind, hulls));
    targets.push_back(std::make_unique<BulletTarget>());
    make_bullet_target(colliders.back(), targets.back().get());
  }
  // Bullet's convex casts stop within 1e-3 of the surface and its triangle test takes rays that
  // pass up to about 1e-4 outside a triangle's edges: its answers are held to the band that
  // growing or shrinking the target by 1.5e-3 (convex shapes) or 3e-4 (triangles) spans.
  const ld eps = 1e-6, bt_eps = kind >= 2 ? 3e-4 : 1.5e-3;
  for (int i = 0; i < kRays; ++i) {
    u32 which = r.g() % pool;
    const Collider& c = colliders[which];
    v3 o = r.vec(-4, 4);
    // Such rays are dropped, not drawn again, so fewer than kRays are compared.
    if (ld_inside(c, o)) continue;
    v3 aim = r.vec(-1.5f, 1.5f);
    // A factor below 1 ends the ray before its aim point, so the set also holds rays that point at
    // the target but stop short of it.
    v3 d = v3_scale(v3_sub(aim, o), r.uni(0.5f, 2.0f));
    ld dl = sqrtl(dot(lv(d), lv(d)));
    LdHit ref = ld_ray(c, o, d, 0), grown = ld_ray(c, o, d, eps), shrunk = ld_ray(c, o, d, -eps);
    PhysicsShapeHit h;
    i32 got = physics_ray_convex(&c, o, d, 1.0f, &h);
    // If moving the surface by 1e-6 changes the answer, the ray grazes the target or ends on it,
    // and f32 rounding may rightly decide either way.
    if (ref.hit != grown.hit || ref.hit != shrunk.hit) {
      st->skipped++;
    } else {
      st->compared++;
      EXPECT_EQ(got != 0, ref.hit) << "kind " << kind << " ray " << i;
      if (ref.hit && got) {
        st->hits++;
        // How far the hit moves when the surface shifts by 2e-6 in all. Head on with |d| = 4 that
        // is 5e-7 in fraction; at a shallow angle it is far more, so the tolerance grows with it.
        ld sens = fabsl(grown.t - shrunk.t);
        ld err = fabsl((ld)h.fraction - ref.t);
        st->worst_ld = std::max(st->worst_ld, err / (1e-5L * dl + sens));
        EXPECT_LE(err, 1e-5L * dl + 4 * sens) << "kind " << kind << " ray " << i;
        // Two faces entered almost together may both supply the normal. Spheres and capsules leave
        // second at -1, so their normals are compared on every hit.
        bool ambiguous = ref.second >= 0 && ref.t - ref.second <= 10 * (1e-6L + sens);
        if (!ambiguous) {
          ld a = angle(h.normal, ref.n), nsens = normal_spread(grown, shrunk);
          st->worst_normal = std::max(st->worst_normal, a / (1e-3L + nsens));
          EXPECT_LE(a, 1e-3L + 4 * nsens) << "kind " << kind << " ray " << i;
        }
      }
    }
    // Bullet.
    LdHit bg = ld_ray(c, o, d, bt_eps), bs = ld_ray(c, o, d, -bt_eps);
    // The same screening as above with Bullet's wider band: its answer counts only where a surface
    // shift of bt_eps would not change the outcome.
    if (ref.hit != bg.hit || ref.hit != bs.hit) continue;
    BulletTarget* t = targets[which].get();
    btVector3 from(o.x, o.y, o.z), to(o.x + d.x, o.y + d.y, o.z + d.z);
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    // Without this flag rayTestSingle uses its subsimplex cast for convex shapes, and the 1.5e-3
    // band above is meant for the GJK cast.
    cb.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    btTransform tf, tt;
    tf.setIdentity();
    tt.setIdentity();
    tf.setOrigin(from);
    tt.setOrigin(to);
    btCollisionWorld::rayTestSingle(tf, tt, &t->object, t->shape(), t->local, cb);
    st->bullet_compared++;
    EXPECT_EQ(cb.hasHit(), ref.hit) << "kind " << kind << " ray " << i;
    EXPECT_EQ(cb.hasHit(), got != 0) << "kind " << kind << " ray " << i;
    if (!cb.hasHit() || !got) continue;
    st->bullet_hits++;
    ld sens = fabsl(bg.t - bs.t);
    ld err = fabsl((ld)cb.m_closestHitFraction - (ld)h.fraction);
    st->worst_bt = std::max(st->worst_bt, err / (1e-5L * dl + sens));
    EXPECT_LE(err, 1e-5L * dl + 4 * sens) << "kind " << kind << " ray " << i;
    // Near an edge of a box or hull Bullet may report the neighbouring face.
    ld nsens = normal_spread(bg, bs);
    // The gap between the last two entries, turned from a fraction into a length along the ray.
    // For boxes and hulls the limit is 3e-3.
    bool at_edge = ref.second >= 0 && (ref.t - ref.second) * dl <= 10 * bt_eps;
    if (!at_edge && nsens < 1e-2L) {
      btVector3 bn = cb.m_hitNormalWorld.normalized();
      ld a = angle(v3{bn.x(), bn.y(), bn.z()}, lv(h.normal));
      st->worst_bt_normal = std::max(st->worst_bt_normal, a / (1e-3L + nsens));
      EXPECT_LE(a, 1e-3L + 4 * nsens) << "kind " << kind << " ray " << i;
    }
  }
}

TEST(PhysQueryReference, RaysAgainstClosedFormsAndBullet) {
  const char* names[4] = {"sphere", "capsule", "box", "hull"};
  for (int kind = 0; kind < 4; ++kind) {
    RayStats st;
    run_rays(kind, 1000 + kind, &st);
    printf("rays %-8s long double: compared %d (hits %d), within 1e-6 of tangency %d, worst fraction error / "
           "(1e-5|d| + spread) %.3Lg, worst normal error / (1e-3 rad + spread) %.3Lg; Bullet: compared %d (hits %d), "
           "worst fraction difference / (1e-5|d| + spread) %.3Lg, worst normal difference / (1e-3 rad + spread) %.3Lg\n",
           names[kind], st.compared, st.hits, st.skipped, st.worst_ld, st.worst_normal, st.bullet_compared,
           st.bullet_hits, st.worst_bt, st.worst_bt_normal);
    // Guards against an empty success: with too few hits the fraction and normal checks above
    // would hardly run.
    EXPECT_GT(st.hits, kRays / 10);
    EXPECT_GT(st.bullet_hits, kRays / 10);
  }
}

// ---- GJK overlap and convex cast -------------------------------------------------------------

struct PairStats {
  int compared = 0, overlaps = 0, near_skipped = 0, cast_hits = 0, cast_compared = 0, bullet_unsound = 0;
  ld worst_cast = 0;
};

// For each ordered pair of kinds, Bullet's signed distance decides whether the shapes overlap, and
// both the collider query and the bare GJK kernel must agree. Pairs that start apart are then
// cast, and each result is checked against distances sampled along the path and, where it holds
// up, against Bullet's own cast.
TEST(PhysQueryReference, OverlapsAndCastsAgainstBullet) {
  Hulls hulls(77);
  Rng r(4242);
  const char* names[4] = {"sphere", "capsule", "box", "hull"};
  for (int qk = 0; qk < 4; ++qk) {
    for (int tk = 0; tk < 4; ++tk) {
      PairStats st;
      for (int i = 0; i < kPairs; ++i) {
        Collider target = random_collider(r, tk, hulls), shape = random_collider(r, qk, hulls);
        v3 pos = r.vec(-2.2f, 2.2f);
        quat rot = r.rot();
        btTransform tl, ql;
        std::unique_ptr<btConvexShape> bt_target = bullet_shape(target, &tl), bt_query = bullet_shape(shape, &ql);
        // The local transform stands on the right so that it acts first: the shape is placed in
        // its collider's frame, then turned and moved with the query.
        btTransform qpose = bt_pose(pos, rot) * ql;
        btVoronoiSimplexSolver simplex;
        // The solver supplies a depth for overlapping shapes, which makes the reported distance
        // negative; the overlap test below reads that sign.
        btGjkEpaPenetrationDepthSolver epa;
        btGjkPairDetector gjk(bt_query.get(), bt_target.get(), &simplex, &epa);
        btDiscreteCollisionDetectorInterface::ClosestPointInput in;
        in.m_transformA = qpose;
        in.m_transformB = tl;
        btPointCollector out;
        gjk.getClosestPoints(in, out, nullptr);
        ASSERT_TRUE(out.m_hasResult);
        ld dist = out.m_distance;
        // This close to contact the sign of the distance is a matter of rounding, so neither
        // answer is held against the query.
        if (fabsl(dist) <= 1e-5L) {
          st.near_skipped++;
        } else {
          st.compared++;
          bool ov = dist < 0;
          st.overlaps += ov;
          EXPECT_EQ(physics_overlap_convex(&target, &shape, pos, rot), ov)
              << names[qk] << "/" << names[tk] << " pair " << i << " distance " << (double)dist;
          v3 axes[3];
          quat q = rot;
          // The rotated unit vectors are the query's axes in the target's frame. The target keeps
          // the identity, since the whole test takes place in that frame.
          axes[0] = quat_rotate(q, v3{1, 0, 0}), axes[1] = quat_rotate(q, v3{0, 1, 0}), axes[2] = quat_rotate(q, v3{0, 0, 1});
          PhysSupportShape a, b;
          phys_support_from_collider(&a, &shape, axes, pos);
          const v3 id[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
          phys_support_from_collider(&b, &target, id, v3{0, 0, 0});
          v3 dir = v3_sub(b.p0, a.p0);
          EXPECT_EQ(phys_convex_overlap(&a, &b, &dir), ov) << names[qk] << "/" << names[tk] << " pair " << i;
        }
        // Casts from separated starts, aimed near the target.
        if (dist < 1e-3L) continue;
        v3 aim = r.vec(-0.5f, 0.5f);
        // The factor is at least 1, so the shape's origin always reaches or passes the aim point
        // near the target.
        v3 tr = v3_scale(v3_sub(aim, pos), r.uni(1.0f, 3.0f));
        btGjkConvexCast caster(bt_query.get(), bt_target.get(), &simplex);
        btConvexCast::CastResult cr;
        btTransform qto = bt_pose(v3_add(pos, tr), rot) * ql;
        bool bt_hit = caster.calcTimeOfImpact(qpose, qto, tl, tl, cr) && cr.m_fraction <= 1;
        PhysicsShapeHit h;
        i32 got = physics_cast_convex(&target, &shape, pos, rot, tr, 1.0f, &h);
        // Bullet's signed distance with the query moved by fraction f of the translation.
        auto distance_at = [&](ld f) {
          btGjkPairDetector g(bt_query.get(), bt_target.get(), &simplex, &epa);
          btDiscreteCollisionDetectorInterface::ClosestPointInput ci;
          ci.m_transformA = bt_pose(v3_add(pos, v3_scale(tr, (f32)f)), rot) * ql;
          ci.m_transformB = tl;
          btPointCollector co;
          g.getClosestPoints(ci, co, nullptr);
          return (ld)co.m_distance;
        };
        // Bullet's cast misses or overshoots deep into the target when neither shape has a
        // radius (its GJK cast needs margins); its answers count only where its own distance
        // check confirms them.
        bool bt_sound = bt_hit && fabsl(distance_at(cr.m_fraction)) <= 2e-3L;
        if (bt_hit && !bt_sound) st.bullet_unsound++;
        if (got) {
          st.cast_hits++;
          // A contact: touching at the fraction, apart a little before it.
          EXPECT_LE(fabsl(distance_at(h.fraction)), 2e-3L) << names[qk] << "/" << names[tk] << " cast " << i;
          // For a hit at fraction 0.5 this looks at 0.49: the shapes must still be apart there, so
          // a contact reported too late is caught.
          EXPECT_GT(distance_at(h.fraction * 0.98L), -1e-4L) << names[qk] << "/" << names[tk] << " cast " << i;
          if (bt_sound) {
            st.cast_compared++;
            // Bullet stops about 1e-3 short of contact: in fraction, twice that over the closing speed.
            ld err = fabsl((ld)h.fraction - cr.m_fraction);
            // A result without a usable normal must not be normalised. Its zero vector makes the
            // closing speed 0, and the floor below then applies.
            btVector3 bn = cr.m_normal.length2() > 0 ? cr.m_normal.normalized() : btVector3(0, 0, 0);
            ld closing = std::min(fabsl(dot(lv(tr), lv(h.normal))), fabsl(dot(lv(tr), LV{bn.x(), bn.y(), bn.z()})));
            // At a closing speed of 4 the tolerance is 1e-4 + 5e-4 = 6e-4. The floor of 1e-2 keeps
            // sliding contacts from growing it beyond 0.2001.
            ld tol = 1e-4L + 2e-3L / (closing > 1e-2L ? closing : 1e-2L);
            st.worst_cast = std::max(st.worst_cast, err / tol);
            EXPECT_LE(err, tol) << names[qk] << "/" << names[tk] << " cast " << i;
          }
        } else {
          // A miss: no contact anywhere along the path (up to grazing).
          for (int k = 0; k <= 32; ++k)
            EXPECT_GT(distance_at(k / 32.0L), -1e-4L) << names[qk] << "/" << names[tk] << " cast " << i << " step " << k;
          // Bullet stops slightly short of the surface, so it may report a hit where the query
          // just passes by. That is accepted only while its own stopping position is still apart.
          if (bt_sound) { EXPECT_GT(distance_at(cr.m_fraction), 0) << names[qk] << "/" << names[tk] << " cast " << i; }
        }
      }
      printf("pair %-7s/%-7s overlaps compared %d (%d overlapping, %d within 1e-5 skipped); casts hit %d, compared with "
             "btGjkConvexCast %d (%d Bullet answers refuted by its own distance), worst fraction difference / (1e-4 + "
             "2e-3 / closing speed) %.3Lg\n",
             names[qk], names[tk], st.compared, st.overlaps, st.near_skipped, st.cast_hits, st.cast_compared,
             st.bullet_unsound, st.worst_cast);
      // Both outcomes have to occur in every combination, or a query that always gave the same
      // answer would pass.
      EXPECT_GT(st.overlaps, 0);
      EXPECT_LT(st.overlaps, st.compared);
      EXPECT_GT(st.cast_compared, 0);
    }
  }
}

// ---- closest points on hulls -----------------------------------------------------------------

struct DV {
  double x, y, z;
};
DV dv(v3 a) { return DV{a.x, a.y, a.z}; }
DV operator-(DV a, DV b) { return DV{a.x - b.x, a.y - b.y, a.z - b.z}; }
DV operator+(DV a, DV b) { return DV{a.x + b.x, a.y + b.y, a.z + b.z}; }
DV operator*(DV a, double s) { return DV{a.x * s, a.y * s, a.z * s}; }
double ddot(DV a, DV b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Nearest point of triangle abc to p (Voronoi regions, float64).
DV closest_on_triangle(DV p, DV a, DV b, DV c) {
  DV ab = b - a, ac = c - a, ap = p - a;
  double d1 = ddot(ab, ap), d2 = ddot(ac, ap);
  // p lies behind a along both edges, so the corner itself is nearest. The tests for b and c
  // follow the same pattern with their own projections.
  if (d1 <= 0 && d2 <= 0) return a;
  DV bp = p - b;
  double d3 = ddot(ab, bp), d4 = ddot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  double vc = d1 * d4 - d3 * d2;
  // vc is the unnormalised weight of c; at or below zero p lies beyond edge ab. With |ab| = 4 and
  // p projecting 1 along it, d1 = 4 and d3 = -12 give 4 / 16 = 0.25 of the way.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  DV cp = p - c;
  double d5 = ddot(ab, cp), d6 = ddot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  // No corner or edge claimed p, so its projection falls within the face. Dividing by the sum
  // turns the three weights into barycentric ones.
  double den = 1 / (va + vb + vc);
  return a + ab * (vb * den) + ac * (vc * den);
}

TEST(PhysQueryReference, HullClosestPointsAgainstBruteForce) {
  Hulls hulls(5);
  Rng r(99);
  double worst = 0, worst_surface = 0, worst_distance = 0;
  int outside = 0, inside = 0;
  for (int i = 0; i < kPairs * 10; ++i) {
    const HullBlob* blob = hulls.blobs[i % hulls.blobs.size()];
    f32 scale = r.uni(0.5f, 2.0f);
    v3 p = r.vec(-3, 3);
    HullView view;
    hull_view_init(&view, blob);
    // Stays true only if p is on or behind every scaled plane. This is decided apart from the
    // nearest distance, which has no sign.
    bool ref_inside = true;
    double best = 1e300;
    DV best_point = {0, 0, 0};
    for (u32 f = 0; f < view.face_count; ++f) {
      const v4& pl = view.planes[f];
      if ((double)pl.x * p.x + (double)pl.y * p.y + (double)pl.z * p.z > (double)pl.w * scale) ref_inside = false;
      // Fan of the face loop; covers faces, edges and vertices.
      u32 e0 = view.face_edges[f];
      DV a = dv(view.vertices[view.half_edges[e0].vertex]) * scale;
      for (u32 e = view.half_edges[e0].next; view.half_edges[e].next != e0; e = view.half_edges[e].next) {
        DV b = dv(view.vertices[view.half_edges[e].vertex]) * scale;
        DV c = dv(view.vertices[view.half_edges[view.half_edges[e].next].vertex]) * scale;
        DV q = closest_on_triangle(dv(p), a, b, c);
        double d = ddot(q - dv(p), q - dv(p));
        if (d < best) best = d, best_point = q;
      }
    }
    Collider c = {};
    c.type = ColliderType_Hull;
    c.hull = {blob, scale};
    PhysicsShapeHit h;
    // For this query h.fraction holds a distance, not a share of a translation, and 100 is the
    // largest distance searched. A fraction of 0 means that p is inside and is itself the answer.
    ASSERT_TRUE(physics_closest_point_convex(&c, p, 100.0f, &h));
    double dist = sqrt(best);
    if (dist < 1e-5) continue;  // on the surface: inside or outside is a matter of rounding
    ASSERT_EQ(h.fraction == 0.0f, ref_inside) << "point " << i;
    if (ref_inside) {
      inside++;
      EXPECT_EQ(h.point.x, p.x);
      continue;
    }
    outside++;
    double err = sqrt(ddot(dv(h.point) - best_point, dv(h.point) - best_point));
    worst = std::max(worst, err);
    // The distance is held to 1e-5; the GJK distance routine stops when the distance no longer
    // improves, so the point may slide along the surface by as much as a distance error of 1e-5
    // allows (sqrt(2 d e)); it must lie on the surface.
    double tol = 1e-5 * (1 + dist);
    EXPECT_NEAR(h.fraction, dist, tol) << "point " << i;
    // A sideways slide s at distance d lengthens the distance by about s² / (2d). At dist = 2 the
    // tolerance is 3e-5, so the point may slide by about 0.011.
    EXPECT_LE(err, tol + sqrt(2 * dist * tol)) << "point " << i;
    // The largest signed plane distance is 0 on the surface, positive outside and negative within,
    // so the check against zero catches a point that floats off the hull as well as one sunk into
    // it.
    double surface = -1e300;
    for (u32 f = 0; f < view.face_count; ++f) {
      const v4& pl = view.planes[f];
      surface = std::max(surface, (double)pl.x * h.point.x + (double)pl.y * h.point.y + (double)pl.z * h.point.z -
                                      (double)pl.w * scale);
    }
    EXPECT_NEAR(surface, 0.0, 2e-6 * (1 + scale)) << "point " << i;
    worst_surface = std::max(worst_surface, fabs(surface));
    worst_distance = std::max(worst_distance, fabs(h.fraction - dist));
  }
  printf("hull closest points: %d outside, %d inside; worst distance error %.3g, worst point error %.3g, worst "
         "plane distance of the point %.3g\n",
         outside, inside, worst_distance, worst, worst_surface);
  // Makes sure that both branches above were really exercised.
  EXPECT_GT(inside, 10);
  EXPECT_GT(outside, 100);
}

}  // namespace
