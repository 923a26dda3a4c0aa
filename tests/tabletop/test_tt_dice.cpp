// Die shapes, face reading, throws and the simulation's hull table; hull face counts, face reading
// and throws against numpy, scipy and qhull (dice_reference.py).
#include "tabletop/tabletop.h"

#include "lib/algo/algo_random.h"
#include "os/lanes/os_lanes.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The position in this list is the die kind index, and the per-kind arrays in the tests below
// follow the same order.
const u32 kSides[8] = {2, 4, 6, 8, 10, 12, 20, 100};

// Hulls are allocated from the arena and released with it as a whole, so a shape built through
// allocator must not be used after the fixture ends. No world is created here, because most die
// functions need only a current thread context and an allocator.
struct DiceContext {
  ThreadContext ctx;
  LaneGroup group{};
  Arena* arena;
  Allocator allocator;
  DiceContext() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    arena = ARENA_CREATE(MB(4), KB(64));
    arena_allocator(&allocator, arena);
  }
  ~DiceContext() {
    arena_destroy(arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Runs the reference script with a scratch input file; returns its standard output.
std::string reference(const std::string& mode, const std::string& input) {
  // mkstemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/tt_dice_refXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/dice_reference.py " + mode + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose waits for the script and returns its exit status, so a script error fails the test and
  // prints the command. The input file can be removed afterwards because the script has finished
  // with it.
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  unlink(path);
  return out;
}

// u1 splits the unit length between two pairs of components: a * a + b * b = (1 - u1) + u1 = 1, so
// the result needs no normalizing. The three draws are separate declarators, evaluated left to
// right, so a seed always gives the same rotation.
quat random_quat(u32* rng) {
  // Uniform rotations (Shoemake), from the game's generator.
  f32 u1 = rng_next_f32(rng), u2 = rng_next_f32(rng) * 6.2831855f, u3 = rng_next_f32(rng) * 6.2831855f;
  f32 a = sqrtf(1 - u1), b = sqrtf(u1);
  return quat{a * sinf(u2), a * cosf(u2), b * sinf(u3), b * cosf(u3)};
}

TEST(TtDice, NamesKindsAndLabels) {
  // Indexes past the last kind, here 8 and 9, give the last name.
  const char* names[] = {"coin", "d4", "d6", "d8", "d10", "d12", "d20", "d100", "d100", "d100"};
  for (u32 i = 0; i < 10; ++i) EXPECT_STREQ(tt_die_name(i), names[i]);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(tt_die_kind_index(kSides[i]), i);
  // Side counts that match no die fall back to index 2, the d6.
  EXPECT_EQ(tt_die_kind_index(7), 2u);
  EXPECT_EQ(tt_die_kind_index(0), 2u);

  // Ten is printed as 0 on the d10 and 00 on the d100, whose other faces show tens. The
  // out-of-range rows fit a 32-bit wrap of value - 1 taken modulo 20: for value 0, 4294967295 % 20
  // = 15, and 15 + 1 gives the d20's 16. Value 21 comes back to 1 in the same way, even on a d12.
  struct Case {
    u32 sides, value;
    const char* label;
  } cases[] = {{10, 10, "0"}, {10, 1, "1"},  {100, 10, "00"}, {100, 3, "30"}, {2, 2, "T"},  {2, 1, "H"},
               {2, 0, "T"},   {20, 20, "20"}, {6, 6, "6"},    {10, 0, "6"},   {100, 0, "60"}, {20, 0, "16"},
               {12, 21, "1"}};
  for (const Case& c : cases) EXPECT_STREQ(tt_die_face_label(c.sides, c.value), c.label) << c.sides << " " << c.value;

  // Inputs 13 and 2 are 11 steps apart and land on the same entry.
  EXPECT_EQ(tt_color_cycle_at(13), 4u);
  EXPECT_EQ(tt_color_cycle_at(2), 4u);
  EXPECT_EQ(tt_color_cycle_at(4), 5u);
  EXPECT_EQ(tt_color_cycle_at(9), 13u);
}

TEST(TtDice, ShapesHaveTheirPointsRadiiAndNumbers) {
  DiceContext c;
  v3 pts[TT_DIE_MAX_POINTS];
  const u32 counts[8] = {48, 4, 8, 6, 12, 32, 12, 12};
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(tt_die_points(kSides[i], pts, true), counts[i]) << kSides[i];
  // Without the extra points the d12 has its 20 corners. The flag adds 12, one per pentagon, which
  // is why the list above says 32.
  EXPECT_EQ(tt_die_points(12, pts, false), 20u);
  EXPECT_EQ(tt_die_points(7, pts, true), 12u);  // unknown counts are the d20

  const f32 radii[8] = {0.021076f, 0.028f, 0.029445f, 0.024f, 0.0191056f, 0.024f, 0.025f, 0.0191056f};
  // These are numbered faces, not hull faces. The d100 has ten, like the d10, and also shares its
  // point count and radius.
  const u32 faces[8] = {2, 4, 6, 8, 10, 12, 20, 10};
  for (u32 k = 0; k < 8; ++k) {
    TtDieShape s;
    ASSERT_TRUE(tt_die_hull_build(&s, kSides[k], &c.allocator)) << kSides[k];
    ASSERT_NE(s.hull, nullptr);
    EXPECT_EQ(s.sides, kSides[k]);
    EXPECT_NEAR(s.radius, radii[k], 2e-6f) << kSides[k];
    ASSERT_EQ(s.face_count, faces[k]) << kSides[k];
    // Every face carries a distinct value 1..n, and opposite faces sum to n + 1 (not the d4).
    u32 seen = 0;
    for (u32 f = 0; f < s.face_count; ++f) {
      ASSERT_GE(s.face_values[f], 1u);
      ASSERT_LE(s.face_values[f], faces[k]);
      seen |= 1u << s.face_values[f];
      EXPECT_NEAR(v3_len_sq(s.face_dirs[f]), 1.0f, 1e-5f);
      if (kSides[k] == 4) continue;
      for (u32 g = 0; g < s.face_count; ++g) {
        // The directions have unit length, so a dot product near -1 identifies the opposite face.
        if (v3_dot(s.face_dirs[f], s.face_dirs[g]) < -0.99f) {
          EXPECT_EQ(s.face_values[f] + s.face_values[g], faces[k] + 1);
        }
      }
    }
    // Bits 1 to n must all be set; for six faces that is 63 << 1 = 126. With exactly n faces and
    // every value in range, a full mask also means that no value is used twice.
    EXPECT_EQ(seen, ((1u << faces[k]) - 1) << 1) << kSides[k];
    // Value 1 is the face pointing most upward (the d4's corner 0, the coin's top).
    for (u32 f = 0; f < s.face_count; ++f) {
      if (kSides[k] == 4 || s.face_values[f] != 1) continue;
      for (u32 g = 0; g < s.face_count; ++g) EXPECT_LE(s.face_dirs[g].y, s.face_dirs[f].y + 0.0001f);
    }
  }

  TtDieShape d6, d4, d2;
  tt_die_hull_build(&d6, 6, &c.allocator);
  // This is the numbering of the built shape, with 1 on top. It differs from the fixed table that
  // reads a d6, where the +y face is 6.
  for (u32 f = 0; f < 6; ++f) {
    if (d6.face_dirs[f].y > 0.99f) {
      EXPECT_EQ(d6.face_values[f], 1u);
    }
    if (d6.face_dirs[f].y < -0.99f) {
      EXPECT_EQ(d6.face_values[f], 6u);
    }
  }
  EXPECT_NEAR(d6.value_one_axis.y, 1.0f, 1e-6f);
  tt_die_hull_build(&d4, 4, &c.allocator);
  // 1 / sqrt(3), the component of a unit vector along a cube diagonal. The axis for value 1
  // differs by kind: up for the d6, down for the coin and along the negative diagonal for the d4.
  const f32 inv3 = 0.57735027f;
  EXPECT_NEAR(d4.value_one_axis.x, -inv3, 1e-6f);
  EXPECT_NEAR(d4.value_one_axis.y, -inv3, 1e-6f);
  EXPECT_NEAR(d4.value_one_axis.z, -inv3, 1e-6f);
  tt_die_hull_build(&d2, 2, &c.allocator);
  EXPECT_EQ(d2.value_one_axis.y, -1.0f);
  EXPECT_EQ(d2.face_values[0], 1u);
  EXPECT_EQ(d2.face_values[1], 2u);
}

TEST(TtDice, NumberingFollowsHeightThenOrder) {
  // The d12's numbers come from the icosahedron directions in their table order.
  const f32 A = 0.02126627f, B = 0.013143279f;
  const v3 dirs[12] = {{0, A, B},  {A, B, 0},  {B, 0, A},  {0, -A, B},  {-A, B, 0},  {B, 0, -A},
                       {0, A, -B}, {A, -B, 0}, {-B, 0, A}, {0, -A, -B}, {-A, -B, 0}, {-B, 0, -A}};
  // The highest unnumbered direction takes the next low value and its opposite takes 13 minus that
  // value. Index 0 has height A and comes first, so it gets 1 and its opposite, index 9, gets 12.
  // Index 6 is equally high and gets 2, with 11 for index 3. The pairs at height B follow with 3
  // and 4, and the level ones with 5 and 6.
  const u32 expect[12] = {1, 3, 5, 11, 4, 6, 2, 9, 7, 12, 10, 8};
  TtDieShape s = {};
  tt_die_number_faces(&s, dirs, 12);
  ASSERT_EQ(s.face_count, 12u);
  for (u32 i = 0; i < 12; ++i) EXPECT_EQ(s.face_values[i], expect[i]) << i;

  // More than 20 directions keep 20; a zero direction stays zero; without an opposite the value
  // pairs are not forced.
  std::vector<v3> many(25, v3{1, 0, 0});
  tt_die_number_faces(&s, many.data(), 25);
  EXPECT_EQ(s.face_count, 20u);
  for (u32 i = 0; i < 20; ++i) EXPECT_EQ(s.face_values[i], i + 1);  // ties go to the lower index
  // The second direction is scaled to unit length and is the highest, so it gets 1. The other two
  // tie at height 0, so index 0 gets 2 and index 2 gets 3.
  const v3 odd[3] = {{0, 0, 0}, {0, 2, 0}, {0, 0, 1}};
  tt_die_number_faces(&s, odd, 3);
  EXPECT_EQ(s.face_dirs[0].x, 0.0f);
  EXPECT_EQ(s.face_dirs[1].y, 1.0f);
  EXPECT_EQ(s.face_values[1], 1u);
  EXPECT_EQ(s.face_values[0], 2u);
  EXPECT_EQ(s.face_values[2], 3u);
}

TEST(TtDice, DieAndChipHullFaceCountsMatchQhull) {
  DiceContext c;
  std::ostringstream in;
  u32 ours[8];
  // Each shape goes out as a block of points closed by a line of two dashes. The script answers
  // with one facet count per block in the same order, so the reading loop below must follow the
  // writing order.
  for (u32 k = 0; k < 8; ++k) {
    v3 pts[TT_DIE_MAX_POINTS];
    u32 n = tt_die_points(kSides[k], pts, true);
    for (u32 i = 0; i < n; ++i) in << pts[i].x << " " << pts[i].y << " " << pts[i].z << "\n";
    in << "--\n";
    TtDieShape s;
    ASSERT_TRUE(tt_die_hull_build(&s, kSides[k], &c.allocator));
    ours[k] = s.hull->face_count;
  }
  // The chip's prism last.
  for (u32 k = 0; k < 24; ++k) {
    // The step is 2 pi / 24, or 15 degrees, and each angle gives one upper and one lower rim
    // point.
    f32 a = (f32)k * 0.2617994f;
    in << 0.0195f * cosf(a) << " 0.0017 " << 0.0195f * sinf(a) << "\n" << 0.0195f * cosf(a) << " -0.0017 " << 0.0195f * sinf(a) << "\n";
  }
  in << "--\n";
  HullBlob* chip = tt_chip_hull_build(&c.allocator);
  ASSERT_NE(chip, nullptr);
  EXPECT_NEAR(chip->bounds.max.y, 0.0017f, 1e-7f);
  EXPECT_NEAR(chip->bounds.max.x, 0.0195f, 1e-7f);
  std::istringstream out(reference("hull", in.str()));
  for (u32 k = 0; k < 8; ++k) {
    u32 facets = 0;
    out >> facets;
    EXPECT_EQ(ours[k], facets) << "d" << kSides[k];
    printf("d%u: %u hull faces, qhull %u\n", kSides[k], ours[k], facets);
  }
  u32 chip_facets = 0;
  out >> chip_facets;
  EXPECT_EQ(chip->face_count, chip_facets);
  // 24 side faces and two caps.
  EXPECT_EQ(chip_facets, 26u);
}

TEST(TtDice, FaceReadingMatchesNumpy) {
  DiceContext c;
  // A fixed seed makes every run read the same 1000 rotations, and all eight kinds are tested
  // against that one set.
  u32 rng = 12345;
  std::vector<quat> quats(1000);
  for (quat& q : quats) q = random_quat(&rng);
  for (u32 k = 0; k < 8; ++k) {
    TtDieShape s;
    ASSERT_TRUE(tt_die_hull_build(&s, kSides[k], &c.allocator));
    TtDieHull h;
    tt_die_hull_from_shape(&h, &s);
    std::ostringstream in;
    // Nine significant digits are enough to restore a 32-bit float exactly, so the script works on
    // the same values as the code under test.
    in.precision(9);
    in << h.face_count << "\n";
    for (u32 f = 0; f < h.face_count; ++f)
      in << h.face_normals[f].x << " " << h.face_normals[f].y << " " << h.face_normals[f].z << " " << h.face_values[f] << "\n";
    in << quats.size() << "\n";
    for (const quat& q : quats) in << q.x << " " << q.y << " " << q.z << " " << q.w << "\n";
    std::istringstream out(reference("faces", in.str()));
    u32 mismatches = 0;
    for (const quat& q : quats) {
      // No face has the value 0, so a missing answer shows up as a mismatch instead of passing.
      i32 want = 0;
      out >> want;
      f32 best = 0;
      i32 got = tt_die_face_from_rotation(&h, q, &best);
      if (got != want) {
        // Only a near tie may differ in the last bits of the rotation.
        v3 up = {0, 1, 0};
        // Lower than any cosine. If the script names a value that is on no face, other keeps -2
        // and the comparison with best fails.
        f32 other = -2;
        for (u32 f = 0; f < h.face_count; ++f)
          if (h.face_values[f] == want) other = v3_dot(quat_rotate(quat_normalize(q), h.face_normals[f]), up);
        EXPECT_NEAR(other, best, 1e-5f) << "d" << kSides[k];
        ++mismatches;
      }
    }
    // Even harmless near ties are limited to one in 1000, so that a systematic difference cannot
    // pass as rounding.
    EXPECT_LE(mismatches, 1u) << "d" << kSides[k];
    printf("d%u: %u of %zu readings differ from numpy (near ties)\n", kSides[k], mismatches, quats.size());
  }
  // The fixed tables against the same reference.
  for (u32 sides : {6u, 20u}) {
    std::ostringstream in;
    in.precision(9);
    if (sides == 6) {
      // The d6 table is written out again here, independently of the code under test. Opposite
      // faces sum to 7: 6 and 1, 3 and 4, 2 and 5.
      const v3 n[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
      const i32 v[6] = {6, 1, 3, 4, 2, 5};
      in << "6\n";
      for (u32 i = 0; i < 6; ++i) in << n[i].x << " " << n[i].y << " " << n[i].z << " " << v[i] << "\n";
    } else {
      // The face normals of an icosahedron are not normalized here, but they all have length
      // sqrt(3): 1 + 1 + 1 = 3, and p * p + q * q = 0.382 + 2.618 = 3. Equal lengths leave the
      // choice of the highest face unchanged.
      const f32 p = 0.618034f, q = 1.618034f;
      const v3 n[20] = {{1, 1, 1},    {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},   {-1, 1, -1}, {-1, -1, 1},
                        {-1, -1, -1}, {0, p, q},   {0, p, -q},  {0, -p, q},  {0, -p, -q},  {p, q, 0},   {p, -q, 0},
                        {-p, q, 0},   {-p, -q, 0}, {q, 0, p},   {q, 0, -p},  {-q, 0, p},   {-q, 0, -p}};
      in << "20\n";
      for (u32 i = 0; i < 20; ++i) in << n[i].x << " " << n[i].y << " " << n[i].z << " " << i + 1 << "\n";
    }
    in << quats.size() << "\n";
    for (const quat& q : quats) in << q.x << " " << q.y << " " << q.z << " " << q.w << "\n";
    std::istringstream out(reference("faces", in.str()));
    u32 mismatches = 0;
    for (const quat& q : quats) {
      i32 want = 0;
      out >> want;
      // Unlike the hull readings above, the fixed tables get no allowance for near ties. The null
      // pointer shows that the height output is optional.
      mismatches += tt_die_face_fixed(q, sides, nullptr) != want;
    }
    EXPECT_EQ(mismatches, 0u) << "fixed d" << sides;
  }
}

TEST(TtDice, EveryFaceSetReadsBackAndRestShowsTheHighest) {
  DiceContext c;
  // The lookups below take the whole table and select the entry by side count, so it must be
  // filled completely and in kSides order before the first call.
  TtDieHull hulls[8];
  for (u32 k = 0; k < 8; ++k) {
    TtDieShape s;
    ASSERT_TRUE(tt_die_hull_build(&s, kSides[k], &c.allocator));
    tt_die_hull_from_shape(&hulls[k], &s);
  }
  for (u32 k = 0; k < 8; ++k) {
    // A d100 carries values 1 to 10 on its ten faces; only the labels turn them into tens.
    u32 n = kSides[k] == 100 ? 10 : kSides[k];
    for (u32 v = 1; v <= n; ++v) {
      v3 dir;
      ASSERT_TRUE(tt_die_value_direction(hulls, kSides[k], v, &dir)) << kSides[k] << " " << v;
      // A round trip: the rotation that brings the direction of v to straight up must make the
      // reader return v.
      quat q = tt_quat_from_to(dir, v3{0, 1, 0});
      EXPECT_EQ(tt_die_read_face(hulls, kSides[k], q), (i32)v) << "d" << kSides[k] << " value " << v;
      v3 up = quat_rotate(q, dir);
      EXPECT_NEAR(up.y, 1.0f, 1e-5f);
    }
    v3 none;
    // n + 1 is the first value with no face, so the lookup has to report failure.
    EXPECT_FALSE(tt_die_value_direction(hulls, kSides[k], n + 1, &none)) << kSides[k];
    // At rest the rest normal points down: a die of the hull-read kinds shows its highest face.
    quat rest = tt_die_rest_rotation(&hulls[k]);
    // rest_normal is scaled to unit length first, so that a y of -1 means straight down.
    v3 down = quat_rotate(rest, v3_scale(hulls[k].rest_normal, 1.0f / sqrtf(v3_len_sq(hulls[k].rest_normal))));
    EXPECT_NEAR(down.y, -1.0f, 1e-5f) << kSides[k];
    // This leaves the d8, d10, d12 and d100. Their opposite faces sum to n + 1, so with n on top
    // the 1 lies on the table.
    if (kSides[k] != 6 && kSides[k] != 20 && kSides[k] != 4 && kSides[k] != 2) {
      EXPECT_EQ(tt_die_face_from_rotation(&hulls[k], rest, nullptr), (i32)n) << kSides[k];
    }
  }
  v3 dir;
  EXPECT_FALSE(tt_die_value_direction(hulls, 6, 7, &dir));
  EXPECT_FALSE(tt_die_value_direction(hulls, 20, 0, &dir));
  // Value 4 of the fixed d6 table is on the -x side.
  ASSERT_TRUE(tt_die_value_direction(hulls, 6, 4, &dir));
  EXPECT_EQ(dir.x, -1.0f);
}

TEST(TtDice, RotationsAndTies) {
  // (0, -1, 0) to (0, 1, 0): a half turn about z.
  quat h = tt_quat_from_to(v3{0, -1, 0}, v3{0, 1, 0});
  EXPECT_EQ(h.x, 0.0f);
  EXPECT_EQ(h.y, 0.0f);
  EXPECT_EQ(h.z, 1.0f);
  // w is the cosine of half the turn. For a half turn that is cos(pi / 2), which in 32-bit floats
  // comes out as this small negative number and not as zero.
  EXPECT_FLOAT_EQ(h.w, -4.371139e-8f);
  // The inputs are parallel but of different length, and only direction counts, so the result is
  // the identity.
  quat id = tt_quat_from_to(v3{0, 0, 2}, v3{0, 0, 1});
  EXPECT_EQ(id.w, 1.0f);
  quat q = tt_quat_from_to(v3{1, 0, 0}, v3{0, 1, 0});
  v3 r = quat_rotate(q, v3{1, 0, 0});
  EXPECT_NEAR(r.y, 1.0f, 1e-6f);

  // Both normals are horizontal and tie at height 0, so the first in the table wins: 5 here, and 9
  // after the swap.
  TtDieHull tie = {};
  tie.face_count = 2;
  tie.face_normals[0] = v3{1, 0, 0};
  tie.face_values[0] = 5;
  tie.face_normals[1] = v3{0, 0, 1};
  tie.face_values[1] = 9;
  // Starts at a value the reading cannot return, so the check for 0 proves that the output was
  // written.
  f32 best = 1;
  EXPECT_EQ(tt_die_face_from_rotation(&tie, quat{0, 0, 0, 1}, &best), 5);
  EXPECT_EQ(best, 0.0f);
  std::swap(tie.face_normals[0], tie.face_normals[1]);
  std::swap(tie.face_values[0], tie.face_values[1]);
  EXPECT_EQ(tt_die_face_from_rotation(&tie, quat{0, 0, 0, 1}, nullptr), 9);
  // A zero rotation reads every face as 0 up: the first; a hull without faces reads 1.
  EXPECT_EQ(tt_die_face_from_rotation(&tie, quat{0, 0, 0, 0}, nullptr), 9);
  tie.face_count = 0;
  EXPECT_EQ(tt_die_face_from_rotation(&tie, quat{0, 0, 0, 1}, &best), 1);
  // With no faces the search never moves from its starting height, which is below any cosine.
  EXPECT_EQ(best, -2.0f);
  // The fixed six-sided table: the identity shows 6 and a quarter turn about z shows 3.
  EXPECT_EQ(tt_die_face_fixed(quat{0, 0, 0, 1}, 6, nullptr), 6);
  // A quarter turn about z brings +x, the face with 3, to the top.
  EXPECT_EQ(tt_die_face_fixed(quat{0, 0, 0.70710677f, 0.70710677f}, 6, nullptr), 3);
  // Side counts without a fixed table of their own are read with the six-sided one.
  EXPECT_EQ(tt_die_face_fixed(quat{0, 0, 0, 1}, 7, nullptr), 6);
  // The six-sided table reads exactly as the same normals read through a hull: random rotations of
  // any length, quarter and eighth turns whose faces tie, and rotations that are zero, not finite
  // or not a number.
  TtDieHull d6 = {};
  d6.face_count = 6;
  const v3 axes[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
  const i32 values[6] = {6, 1, 3, 4, 2, 5};
  for (u32 i = 0; i < 6; ++i) {
    d6.face_normals[i] = axes[i];
    d6.face_values[i] = values[i];
  }
  std::vector<quat> rotations;
  u32 rng = 77;
  for (u32 i = 0; i < 20000; ++i) {
    // A quarter of the rotations are a thousand times too short and another quarter a thousand
    // times too long, so a reader that relied on unit length would be caught.
    f32 scale = i % 4 == 0 ? 1e-3f : (i % 4 == 1 ? 1e3f : 1.0f);
    rotations.push_back(quat{scale * (rng_next_f32(&rng) - 0.5f), scale * (rng_next_f32(&rng) - 0.5f),
                             scale * (rng_next_f32(&rng) - 0.5f), scale * (rng_next_f32(&rng) - 0.5f)});
  }
  // Four nested loops over five components give 625 rotations, many of which leave two or more
  // faces equally high.
  const f32 parts[5] = {0, 0.5f, -0.5f, 0.70710677f, -0.70710677f};
  for (f32 x : parts)
    for (f32 y : parts)
      for (f32 z : parts)
        for (f32 w : parts) rotations.push_back(quat{x, y, z, w});
  rotations.push_back(quat{0, 0, 0, 0});
  rotations.push_back(quat{INFINITY, 0, 0, 1});
  rotations.push_back(quat{0, 0, 0, NAN});
  // An eighth turn about z: the half angle is 22.5 degrees. The +x and +y faces end up equally
  // high, so the order of comparison decides. The negative zero checks that its sign has no
  // effect.
  rotations.push_back(quat{0, -0.0f, 0.38268343f, 0.9238795f});
  u32 differ = 0;
  for (const quat& q : rotations) {
    f32 a = 0, b = 0;
    i32 fa = tt_die_face_fixed(q, 6, &a), fb = tt_die_face_from_rotation(&d6, q, &b);
    // The heights must be equal to the last bit, not merely close. NaN never equals itself, so two
    // NaN heights are accepted explicitly.
    differ += fa != fb || !(a == b || (isnan(a) && isnan(b)));
  }
  EXPECT_EQ(differ, 0u);

  // Rest rotations of the edge cases.
  TtDieHull up = {};
  up.rest_normal = v3{0, 1, 0};
  quat flip = tt_die_rest_rotation(&up);
  EXPECT_NEAR(quat_rotate(flip, v3{0, 1, 0}).y, -1.0f, 1e-6f);
  // A zero normal has no direction to turn down, so the identity is returned. The next case gives
  // the identity too, as its normal already points down.
  up.rest_normal = v3{0, 0, 0};
  EXPECT_EQ(tt_die_rest_rotation(&up).w, 1.0f);
  up.rest_normal = v3{0, -1, 0};
  EXPECT_EQ(tt_die_rest_rotation(&up).w, 1.0f);
}

TEST(TtDice, ThrowsMatchTheReferenceAndDrawTheirCount) {
  struct Case {
    u32 seed, sides;
    f32 px, pz;
  } cases[] = {{1, 6, 0, 0}, {1, 2, 1, 0}, {0xDEADBEEF, 20, -0.4f, 0.3f}, {77, 100, 0.2f, -0.6f}, {9, 2, 0, 0}};
  for (const Case& c : cases) {
    u32 rng = c.seed, again = c.seed;
    RigidBody body = {}, body2 = {};
    tt_die_throw_velocity(&rng, c.sides, v3{c.px, 0.1f, c.pz}, &body);
    tt_die_throw_velocity(&again, c.sides, v3{c.px, 0.1f, c.pz}, &body2);
    // Comparing the whole body shows that a throw depends on nothing but the seed, side count and
    // position.
    EXPECT_EQ(memcmp(&body, &body2, sizeof(body)), 0);
    char args[128];
    snprintf(args, sizeof(args), "%u %u %.9g %.9g", c.seed, c.sides, (double)c.px, (double)c.pz);
    std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/dice_reference.py throw " + args;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    double v[6] = {};
    unsigned long state = 0;
    // The script prints the three linear and three angular components, then its generator state.
    // All seven must parse before any is compared.
    ASSERT_EQ(fscanf(p, "%lf %lf %lf %lf %lf %lf %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &state), 7);
    EXPECT_EQ(pclose(p), 0);
    const f32 got[6] = {body.velocity.linear.x,  body.velocity.linear.y,  body.velocity.linear.z,
                        body.velocity.angular.x, body.velocity.angular.y, body.velocity.angular.z};
    // The tolerance grows with the value: for a spin component of 30 it is 2e-4 * 31 = 0.0062.
    for (u32 i = 0; i < 6; ++i) EXPECT_NEAR(got[i], v[i], 2e-4 * (1 + fabs(v[i]))) << c.sides << " component " << i;
    EXPECT_EQ(rng, (u32)state) << c.sides;
    // Draw counts: ten for a coin, six for the others.
    u32 count = c.seed, n = 0;
    while (count != rng && n < 20) {
      rng_next_u32(&count);
      ++n;
    }
    EXPECT_EQ(n, c.sides == 2 ? 10u : 6u);
  }
  // Speed bounds from the centre and from x = 1 over many draws.
  u32 rng = 4242;
  for (u32 i = 0; i < 2000; ++i) {
    RigidBody b = {};
    tt_die_throw_velocity(&rng, 6, v3{0, 0.1f, 0}, &b);
    ASSERT_LE(fabsf(b.velocity.linear.x), 0.7f);
    ASSERT_LE(fabsf(b.velocity.linear.z), 0.7f);
    f32 spin = sqrtf(v3_len_sq(b.velocity.angular));
    ASSERT_LE(spin, 34.0f + 1e-3f);
    tt_die_throw_velocity(&rng, 6, v3{1, 0.1f, 0}, &b);
    // The range is as wide as at the centre but shifted by -0.55: -0.55 - 0.7 = -1.25 and -0.55 +
    // 0.7 = 0.15. A die thrown from x = 1 is thus mostly sent back toward the middle.
    ASSERT_GE(b.velocity.linear.x, -1.25f);
    ASSERT_LE(b.velocity.linear.x, 0.15f);
  }
}

TEST(TtDice, AtlasCellsOfFaces) {
  DiceContext c;
  struct Case {
    u32 sides, first, last;
  } cases[] = {{8, 4, 11}, {10, 12, 21}, {100, 22, 31}, {12, 32, 43}, {20, 32, 51}, {6, 32, 37}};
  for (const Case& k : cases) {
    TtDieShape s;
    ASSERT_TRUE(tt_die_hull_build(&s, k.sides, &c.allocator));
    HullView view;
    QX_PHYS_NS::hull_view_init(&view, s.hull);
    u64 seen = 0;
    // The loop runs over hull faces, not numbered faces, so several of them may map to one cell.
    for (u32 f = 0; f < view.face_count; ++f) {
      v3 n = {view.planes[f].x, view.planes[f].y, view.planes[f].z};
      u32 cell = tt_die_face_cell(&s, f, n);
      ASSERT_GE(cell, k.first) << k.sides;
      ASSERT_LE(cell, k.last) << k.sides;
      // Cells go up to 51, so the mask needs 64 bits and the shifted one must be 64 bits wide as
      // well.
      seen |= 1ull << cell;
    }
    // Every number has its cell (the d12's 60 hull faces share its 12).
    EXPECT_EQ(seen, ((1ull << (k.last + 1)) - 1) & ~((1ull << k.first) - 1)) << k.sides;
  }
  TtDieShape coin, d4;
  ASSERT_TRUE(tt_die_hull_build(&coin, 2, &c.allocator));
  // The face index is 0 in all three calls, so on a coin the normal alone tells top, bottom and
  // rim apart. The d4 below is the reverse case: the normal stays the same and the face index
  // picks the cell.
  EXPECT_EQ(tt_die_face_cell(&coin, 0, v3{0, 1, 0}), 44u);
  EXPECT_EQ(tt_die_face_cell(&coin, 0, v3{0, -1, 0}), 45u);
  EXPECT_EQ(tt_die_face_cell(&coin, 0, v3{1, 0, 0}), 46u);
  ASSERT_TRUE(tt_die_hull_build(&d4, 4, &c.allocator));
  for (u32 f = 0; f < 4; ++f) EXPECT_EQ(tt_die_face_cell(&d4, f, v3{0, 1, 0}), f);
}

TEST(TtDice, SimShapesAreBuiltOnce) {
  // Not used by name; it is here for the thread context that it makes current.
  DiceContext c;
  EcsWorld* world = ecs_world_create();
  EXPECT_EQ(tt_sim_shapes_get(world), nullptr);
  tt_sim_init(world);
  TtSimShapes* s = tt_sim_shapes_get(world);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ready, 1u);
  const u32 faces[8] = {2, 4, 6, 8, 10, 12, 20, 10};
  for (u32 k = 0; k < 8; ++k) {
    EXPECT_EQ(s->hulls[k].sides, kSides[k]);
    // tt_sim_init fills in the face data and radius but leaves shape at 0.
    EXPECT_EQ(s->hulls[k].shape, 0u);
    EXPECT_EQ(s->hulls[k].face_count, faces[k]);
    EXPECT_GE(s->hulls[k].radius, 0.019f);
  }
  EXPECT_NEAR(s->hulls[6].radius, 0.025f, 1e-6f);
  // A marker no real die has. A second init that rebuilt the table would replace it with the
  // coin's radius of about 0.021.
  s->hulls[0].radius = 5;
  tt_sim_init(world);  // exists: untouched
  EXPECT_EQ(tt_sim_shapes_get(world)->hulls[0].radius, 5.0f);
  ecs_world_destroy(world);
}

}  // namespace
