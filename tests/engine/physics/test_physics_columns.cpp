// Tall columns set down by hand: 50 game cards and 30 chips, each piece a little off the one below
// (up to 0.5 mm aside and 0.3 degrees about the vertical, flush or with small gaps between them),
// stand for 2 s where they were put.
#include "physics_test_util.h"

#include "engine/physics_collision/physics_hull_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

f32 rnd(u32* s, f32 lo, f32 hi) {
  u32 x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *s = x;
  return lo + (hi - lo) * (f32)(x >> 8) * (1.0f / 16777216.0f);
}

struct ColumnResult {
  f32 height;  // top of the column over its placed height
  f32 drift;   // largest distance of a piece from where it was placed (m)
  u32 awake;
  std::vector<u8> bits;  // the final poses
  f32 creep;   // largest distance of a piece from where it was after `mark` steps (m)
};

// `count` pieces of half height `half_y` stacked on a box table `gap` apart, each moved up to
// `aside` in x and z and turned up to `yaw` radians about the vertical, stepped `steps` on `lanes`
// lanes. A piece's drift is measured from where it rests once the gaps below it close; its creep
// from where it was after `mark` steps. `keep_awake` turns sleeping off.
ColumnResult column(const PhysicsBodyShapeDesc& piece, f32 half_y, u32 count, f32 aside, f32 yaw, u32 seed, u32 steps,
                    u32 lanes, f32 gap = 0.0f, bool keep_awake = false, u32 mark = 0) {
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> pieces;
  std::vector<v3> placed, marked;
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc wd = {};
      wd.gravity = {0, -9.81f, 0};
      wd.sleep_disabled = keep_awake;
      w = physics_world_create(&wd);
      PhysicsBodyShapeDesc t = box_shape(v3{1.0f, 0.05f, 1.0f});
      t.friction = 0.5f;
      PhysicsBodyDesc td = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.05f, 0}, &t, 1);
      physics_body_create(w, &td);
      u32 rng = seed;
      for (u32 i = 0; i < count; ++i) {
        v3 p = {rnd(&rng, -aside, aside), half_y + (f32)i * (2 * half_y + gap), rnd(&rng, -aside, aside)};
        PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, p, &piece, 1);
        f32 a = rnd(&rng, -yaw, yaw);
        d.rotation = quat{0, std::sin(0.5f * a), 0, std::cos(0.5f * a)};
        pieces.push_back(physics_body_create(w, &d));
        placed.push_back(v3{p.x, half_y + (f32)i * 2 * half_y, p.z});
      }
    }
    lane_barrier_sync();
    for (u32 k = 0; k < steps; ++k) {
      physics_step_dt(w, kDt);
      if (lane == 0 && k + 1 == mark)
        for (PhysicsHandle h : pieces) {
          v3 p;
          physics_body_get_pose(w, h, &p, nullptr);
          marked.push_back(p);
        }
    }
  });
  ColumnResult out = {0, 0, 0, {}, 0};
  f32 top = 0;
  for (u32 i = 0; i < count; ++i) {
    v3 p;
    quat q;
    physics_body_get_pose(w, pieces[i], &p, &q);
    top = std::max(top, p.y + half_y);
    out.drift = std::max(out.drift, std::sqrt(v3_len_sq(v3_sub(p, placed[i]))));
    out.awake += physics_body_is_awake(w, pieces[i]);
    if (i < marked.size()) out.creep = std::max(out.creep, std::sqrt(v3_len_sq(v3_sub(p, marked[i]))));
    const u8* pb = (const u8*)&p;
    const u8* qb = (const u8*)&q;
    out.bits.insert(out.bits.end(), pb, pb + sizeof(p));
    out.bits.insert(out.bits.end(), qb, qb + sizeof(q));
  }
  out.height = top / ((f32)count * 2 * half_y);
  physics_world_destroy(w);
  return out;
}

// A column made at rest starts from the loads its contacts carry. Each contact's load used to be
// split about the centre of its upper piece alone, while the loads above that piece rest on it
// where the piece above stands: with pieces half a millimetre off one another every piece was
// turned from its first step, and a 50-card column fell within 2 s. The load now acts where the
// piece's weight and the loads on it act together.
struct Pieces {
  Arena* arena = nullptr;
  PhysicsBodyShapeDesc card = {}, chip = {};
};

// A game card (63 x 88 x 3 mm, 15 g) and a chip (a 32-sided prism, 39 x 3.3 mm, 10 g).
void make_pieces(Pieces* out) {
  Arena*& arena = out->arena;
  HullBlob* chip = nullptr;
  run_lanes(1, [&](u32) {
    arena = arena_create(1ull << 20, 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::vector<v3> pts;
    for (u32 i = 0; i < 32; ++i) {
      f32 a = 6.2831853f * (f32)i / 32.0f;
      pts.push_back(v3{0.0195f * std::cos(a), -0.00165f, 0.0195f * std::sin(a)});
      pts.push_back(v3{0.0195f * std::cos(a), 0.00165f, 0.0195f * std::sin(a)});
    }
    HullBuildDesc hd = {pts.data(), (u32)pts.size(), 0, 0};
    EXPECT_EQ(hull_build(&hd, &alloc, &chip), (u32)HULL_BUILD_OK);
  });
  out->card = box_shape(v3{0.0315f, 0.0015f, 0.044f}, 0.015f / (0.063f * 0.003f * 0.088f));
  out->card.friction = 0.5f;
  PhysicsBodyShapeDesc& chips = out->chip;
  chips.collider.type = ColliderType_Hull;
  chips.collider.hull.hull = chip;
  chips.collider.hull.scale = 1.0f;
  chips.density = 0.010f / (3.14159265f * 0.0195f * 0.0195f * 0.0033f);
  chips.friction = 0.5f;
}

void free_pieces(Pieces* p) {
  run_lanes(1, [&](u32) { arena_destroy(p->arena); });
}

TEST(PhysicsColumns, HandPlacedCardAndChipColumnsStand) {
  Pieces pc;
  make_pieces(&pc);
  const PhysicsBodyShapeDesc &card = pc.card, &chips = pc.chip;
  const struct {
    const char* name;
    const PhysicsBodyShapeDesc* shape;
    f32 half_y;
    u32 count;
  } kinds[] = {{"cards", &card, 0.0015f, 50}, {"chips", &chips, 0.00165f, 30}};
  for (const auto& k : kinds)
    for (u32 seed = 1; seed <= 3; ++seed) {
      ColumnResult one = column(*k.shape, k.half_y, k.count, 0.0005f, 0.3f * 0.017453293f, seed * 2654435761u, 120, 1);
      EXPECT_GT(one.height, 0.95f) << k.name << ", seed " << seed;
      EXPECT_LT(one.height, 1.05f) << k.name << ", seed " << seed;
      EXPECT_LT(one.drift, 0.005f) << k.name << ", seed " << seed << ": " << one.drift * 1e3f << " mm";
      EXPECT_EQ(one.awake, 0u) << k.name << ", seed " << seed;
      if (seed == 1) {
        ColumnResult eight = column(*k.shape, k.half_y, k.count, 0.0005f, 0.3f * 0.017453293f, seed * 2654435761u, 120, 8);
        EXPECT_TRUE(one.bits == eight.bits) << k.name;
      }
    }
  free_pieces(&pc);
}

// The same columns set down with their pieces a little apart. Each gap closed within a substep,
// so the closing speeds added up the column and its top came down on the pieces below at the sum
// of them: 50 cards with 0.1 mm gaps kept 30 % of their height and 30 chips 37 %. A loaded gap
// now closes at the soft rate of a resting contact.
TEST(PhysicsColumns, ColumnsSetDownWithSmallGapsStand) {
  Pieces pc;
  make_pieces(&pc);
  const struct {
    const char* name;
    const PhysicsBodyShapeDesc* shape;
    f32 half_y;
    u32 count;
  } kinds[] = {{"cards", &pc.card, 0.0015f, 50}, {"chips", &pc.chip, 0.00165f, 30}};
  for (const auto& k : kinds)
    for (f32 gap : {0.0001f, 0.0003f}) {
      ColumnResult one = column(*k.shape, k.half_y, k.count, 0.0005f, 0.3f * 0.017453293f, 2654435761u, 120, 1, gap);
      EXPECT_GT(one.height, 0.95f) << k.name << ", gap " << gap * 1e3f << " mm";
      EXPECT_LT(one.height, 1.05f) << k.name << ", gap " << gap * 1e3f << " mm";
      EXPECT_LT(one.drift, 0.005f) << k.name << ", gap " << gap * 1e3f << " mm: " << one.drift * 1e3f << " mm";
      EXPECT_EQ(one.awake, 0u) << k.name << ", gap " << gap * 1e3f << " mm";
      if (gap == 0.0001f) {
        ColumnResult eight = column(*k.shape, k.half_y, k.count, 0.0005f, 0.3f * 0.017453293f, 2654435761u, 120, 8, gap);
        EXPECT_TRUE(one.bits == eight.bits) << k.name;
      }
    }
  free_pieces(&pc);
}

// A column kept awake does not creep: fifty of the benchmark's light 4 mm cards (2 g) set down
// 0.1 mm apart, once settled (after 2 s), move less than 0.5 mm in the next 23 s. The resting
// impulses of a settled contact used to follow each point's impulse on its own, so every rock of a
// card became a lasting torque on it: the column rocked ever more and fell after about 20 s.
TEST(PhysicsColumns, ColumnKeptAwakeDoesNotCreep) {
  PhysicsBodyShapeDesc card = box_shape(v3{0.032f, 0.002f, 0.044f}, 0.002f / (8.0f * 0.032f * 0.002f * 0.044f));
  card.friction = 0.4f;
  for (u32 seed = 1; seed <= 2; ++seed) {
    ColumnResult r = column(card, 0.002f, 50, 0.0005f, 0.3f * 0.017453293f, seed * 2654435761u, 1500, 1, 0.0001f, true, 120);
    EXPECT_GT(r.height, 0.95f) << "seed " << seed;
    EXPECT_LT(r.height, 1.05f) << "seed " << seed;
    EXPECT_LT(r.creep, 0.0005f) << "seed " << seed << ": " << r.creep * 1e3f << " mm";
  }
}

}  // namespace
