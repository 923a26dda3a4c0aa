// The table's replicated components: quantising, rotations against scipy, interpolation and
// correction smoothing, the input clamps, the sanitizers of received RPCs (also through the
// netcode's own RPC intake), the owner-only card words and the registry's layout hash.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_rpc.h"
#include "lib/algo/algo_quat.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tt_net_components.h"

namespace {

const f32 NaN = nanf("");
const f32 Inf = INFINITY;

// Feeds the text to replicate_reference.py on standard input through a temporary file and returns
// what the script prints. The QX_SOURCE_DIR environment variable takes precedence over the
// compiled-in path. A non-zero exit fails the test but still returns the output, and a failed
// popen returns an empty string, so callers have to check the shape of the result.
std::string run_reference(const std::string& input) {
  const char* root = getenv("QX_SOURCE_DIR");
  std::string script = std::string(root ? root : QX_SOURCE_DIR) + "/tests/tabletop/replicate_reference.py";
  char path[] = "/tmp/tt_replicate_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = "/usr/bin/python3 '" + script + "' < '" + path + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << out;
  }
  // The file can go only now: pclose has waited for the script that reads it.
  unlink(path);
  return out;
}

template <typename T>
std::vector<u32> wire(const NetComponentDesc& d, const T& value) {
  // The descriptor's functions take untyped pointers, so a mismatched T would read or write past
  // the value; the size comparison catches most such mix-ups.
  EXPECT_EQ(d.size, sizeof(T));
  std::vector<u32> w(d.words);
  d.to_wire(nullptr, &value, w.data());
  return w;
}

template <typename T>
T from_wire(const NetComponentDesc& d, const std::vector<u32>& w) {
  T out;
  // Filled with a pattern rather than zeros, so that a field the decoder forgets shows up as
  // garbage instead of passing as 0.
  memset(&out, 0xCD, sizeof out);
  d.from_wire(nullptr, w.data(), &out);
  return out;
}

// The fields not set here stay zero through the value initialisation; the lerp test relies on this
// for die_value.
TtNetPiece piece_at(v3 pos, quat rot, f32 scale) {
  TtNetPiece p{};
  p.piece_id_lo = 7;
  p.kind = 2;
  p.pos = pos;
  p.rot = rot;
  p.scale = scale;
  return p;
}

// Both ends are encoded first because lerp reads wire words, not records. The result is a decoded
// record and therefore carries the quantising error, hence the loose tolerances of the callers.
TtNetPiece piece_lerp(const TtNetPiece& a, const TtNetPiece& b, f32 t) {
  std::vector<u32> wa = wire(tt_net_piece_desc, a), wb = wire(tt_net_piece_desc, b);
  TtNetPiece out;
  tt_net_piece_desc.lerp(nullptr, wa.data(), wb.data(), t, nullptr, &out);
  return out;
}

}  // namespace

TEST(TtReplicateCodecs, Q1000RoundsHalvesAwayAndSaturates) {
  struct Case {
    f32 x;
    i32 q;
  };
  // 0.0025 scales to 2.5 and must give 3, where rounding half to even would give 2. 8388.6075f is
  // stored as 8388.607421875; its f32 product is 8388607.5, since f32 steps just below 2^23 are
  // 0.5, and that half rounds up to 8388608. 2147483.0f gives 2147483008 because f32 steps in that
  // range are 128.
  const Case cases[] = {
      {0.0025f, 3}, {-0.0025f, -3}, {0.0015f, 2},          {0.0014f, 1},          {1.0f, 1000},
      {-0.001f, -1}, {NaN, 0},      {Inf, TT_NET_Q1000_LIMIT}, {-Inf, -TT_NET_Q1000_LIMIT}, {1e9f, TT_NET_Q1000_LIMIT},
      {-3e6f, -TT_NET_Q1000_LIMIT}, {2147483.0f, 2147483008}, {-2147483.0f, -2147483008}, {-0.0015f, -2},
      {-0.0014f, -1}, {8388.6075f, 8388608},
  };
  for (const Case& c : cases) EXPECT_EQ(tt_net_q1000(c.x), c.q) << c.x;
  // 2147483.52 times 1000 is 2147483520, or 2^31 - 128, the largest f32 that still fits an i32.
  EXPECT_FLOAT_EQ(tt_net_dq1000(TT_NET_Q1000_LIMIT), 2147483.52f);
  EXPECT_FLOAT_EQ(tt_net_dq1000(-TT_NET_Q1000_LIMIT), -2147483.52f);

  // NaN and infinite positions in every quantised component.
  TtNetZone z{1, 2, {NaN, Inf, 0.25f}, {-Inf, 1, 0}};
  // NaN comes back as 0 and an infinity as the limit of its sign, while the finite neighbours keep
  // their values: one bad component does not spoil the record.
  TtNetZone zb = from_wire<TtNetZone>(tt_net_zone_desc, wire(tt_net_zone_desc, z));
  EXPECT_EQ(zb.kind, 1u);
  EXPECT_EQ(zb.seat, 2u);
  EXPECT_EQ(zb.center.x, 0.0f);
  EXPECT_FLOAT_EQ(zb.center.y, 2147483.52f);
  EXPECT_FLOAT_EQ(zb.center.z, 0.25f);
  EXPECT_FLOAT_EQ(zb.half.x, -2147483.52f);
  TtNetCursor c{};
  c.pos = {NaN, 1.5f, -Inf};
  c.seat = 3;
  strcpy(c.name_bytes, "Ann");
  TtNetCursor cb = from_wire<TtNetCursor>(tt_net_cursor_desc, wire(tt_net_cursor_desc, c));
  EXPECT_EQ(cb.pos.x, 0.0f);
  EXPECT_FLOAT_EQ(cb.pos.y, 1.5f);
  EXPECT_FLOAT_EQ(cb.pos.z, -2147483.52f);
  EXPECT_EQ(cb.seat, 3u);
  EXPECT_STREQ(cb.name_bytes, "Ann");
  TtNetInput in{};
  in.cursor_world = {NaN, 0.5f, 0};
  in.mat_want = 8193;
  TtNetInput ib = from_wire<TtNetInput>(tt_net_input_desc, wire(tt_net_input_desc, in));
  EXPECT_EQ(ib.cursor_world.x, 0.0f);
  EXPECT_EQ(ib.mat_want, 8193u);
  TtNetPiece p = piece_at({NaN, 0.75f, Inf}, {0, 0, 0, 1}, 1.25f);
  // A negative counter and a colour with its top bit set show that integer words cross with all 32
  // bits intact.
  p.counter_val = -5;
  p.tint_rgba = 0xFF8000FFu;
  TtNetPiece pb = from_wire<TtNetPiece>(tt_net_piece_desc, wire(tt_net_piece_desc, p));
  EXPECT_EQ(pb.pos.x, 0.0f);
  EXPECT_FLOAT_EQ(pb.pos.z, 2147483.52f);
  EXPECT_EQ(pb.counter_val, -5);
  EXPECT_EQ(pb.tint_rgba, 0xFF8000FFu);
  EXPECT_FLOAT_EQ(pb.scale, 1.25f);
}

TEST(TtReplicateCodecs, RotationsMatchScipyWithinTheirBits) {
  // A zero (or non-finite) rotation travels as the identity.
  for (quat q : {quat{0, 0, 0, 0}, quat{NaN, 0, 0, 1}}) {
    TtNetPiece p = from_wire<TtNetPiece>(tt_net_piece_desc, wire(tt_net_piece_desc, piece_at({}, q, 1)));
    // The sign is dropped because q and -q are the same rotation. With 12 bits the step is sqrt 2
    // / 4095 = 3.45e-4, so each zero decodes about 1.73e-4 off; the three squares add up to about
    // 9e-8, well inside the tolerance here and below.
    EXPECT_NEAR(fabsf(p.rot.w), 1.0f, 1e-6f);
    // Zero lies half a step between two 12-bit levels.
    EXPECT_NEAR(p.rot.x * p.rot.x + p.rot.y * p.rot.y + p.rot.z * p.rot.z, 0.0f, 1e-6f);
  }
  // A fixed seed keeps the samples the same from run to run, so a failure can be repeated.
  u32 rng = 42;
  std::string lines[2];
  for (u32 bits : {TT_NET_PIECE_ROT_BITS, TT_NET_INSPECT_ROT_BITS}) {
    // Index 0 collects the piece width and index 1 the inspect width; the script's answers are
    // read back in the same order.
    std::string& out = lines[bits == TT_NET_INSPECT_ROT_BITS];
    for (u32 i = 0; i < 200; ++i) {
      f32 v[4];
      // The components are not scaled to unit length, so the round trip exercises the encoder's
      // normalisation too.
      for (f32& x : v) x = rng_next_f32(&rng) * 4.0f - 2.0f;
      quat q{v[0], v[1], v[2], v[3]};
      quat d;
      if (bits == TT_NET_PIECE_ROT_BITS) {
        d = from_wire<TtNetPiece>(tt_net_piece_desc, wire(tt_net_piece_desc, piece_at({}, q, 1))).rot;
      } else {
        TtNetInspectRpc r{};
        r.rot = q;
        d = from_wire<TtNetInspectRpc>(tt_net_inspect_rpc_desc, wire(tt_net_inspect_rpc_desc, r)).rot;
      }
      char line[200];
      // Nine significant digits restore an f32 exactly, so the text adds no error of its own.
      snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", q.x, q.y, q.z, q.w, d.x, d.y, d.z,
               d.w);
      out += line;
    }
  }
  // One scipy run checks both widths; a blank line separates them.
  std::string worst_text = run_reference(lines[0] + "\n" + lines[1]);
  // Has to stop the test: without a newline the strchr below returns null and the second width
  // would be read from an invalid pointer.
  ASSERT_NE(worst_text.find('\n'), std::string::npos) << worst_text;
  for (u32 bits : {TT_NET_PIECE_ROT_BITS, TT_NET_INSPECT_ROT_BITS}) {
    // Three components off by half a step (sqrt 2 / (2^bits - 1) / 2) each, and the fourth from them:
    // the angle is at most twice the length of the error.
    f64 step = sqrt(2.0) / (f64)((1u << bits) - 1);
    // Three errors of half a step have a length of at most 0.87 step. The dropped component is the
    // largest, so at least 1/2, and its error is at most sqrt 3 times that, 1.5 steps. Together
    // that is 1.73 steps, or an angle of 3.46 steps, which 4 steps cover. For 12 bits the bound is
    // about 1.38e-3 radians.
    f64 bound = 2.0 * 2.0 * step;
    // atof stops at the end of its line, so the first line serves the piece width and the text
    // after the newline the inspect width.
    f64 worst = atof(bits == TT_NET_PIECE_ROT_BITS ? worst_text.c_str() : strchr(worst_text.c_str(), '\n') + 1);
    EXPECT_LT(worst, bound) << bits;
    EXPECT_GT(worst, 0.0);  // the packing really quantises
  }
}

// The rotation words are quat_encode_smallest3's of the normalised rotation, at both widths, for
// rotations whose packing needs no correction and for ties and near ties where it does.
TEST(TtReplicateCodecs, RotationWordsAreTheSmallestThreePacking) {
  // h is 1 / sqrt 2, so two components of h tie for the largest; adding e tips the tie to one side
  // by a small margin.
  const f32 h = 0.70710677f, e = 1e-4f;
  std::vector<quat> cases = {{0, 0, 0, 1},   {h, h, 0, 0},   {-h, 0, h, 0},   {0.5f, 0.5f, 0.5f, 0.5f},
                             {0.5f, -0.5f, 0.5f, -0.5f},     {h + e, h, 0, 0}, {h, h + e, 0, 0},
                             {0.5f + e, 0.5f, 0.5f, 0.5f},   {0.5f, 0.5f, 0.5f, 0.5f + e}, {1, 1, 1, 0},
                             {0, 0, 0, -1},  {3, -4, 0, 0}};
  u32 rng = 7;
  for (u32 i = 0; i < 200000; ++i) {
    f32 v[4];
    for (f32& x : v) x = rng_next_f32(&rng) * 2.0f - 1.0f;
    // Every fourth one with its two largest components nearly equal.
    if (i % 4 == 0) v[1] = copysignf(fabsf(v[0]) * (1.0f + (rng_next_f32(&rng) - 0.5f) * 1e-3f), v[1]);
    cases.push_back(quat{v[0], v[1], v[2], v[3]});
  }
  for (u32 bits : {TT_NET_PIECE_ROT_BITS, TT_NET_INSPECT_ROT_BITS}) {
    // Mismatches are counted and checked once per width, since an expectation inside the loop
    // could print over 200000 failures.
    u32 wrong = 0;
    for (const quat& q : cases) {
      // The expected words come from a plain f32 normalisation and are compared bit for bit. Near
      // a tie a difference in the last bit can change which component is dropped, so any shortcut
      // in tt_net_rot_to_wire has to agree with this form there as well.
      const f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
      const f32 n[4] = {q.x / len, q.y / len, q.z / len, q.w / len};
      PackedQuat want;
      quat_encode_smallest3(&want, n, bits);
      u32 got[4];
      tt_net_rot_to_wire(q, bits, got);
      // The first word is the index of the dropped component and the packed values follow it.
      wrong += got[0] != want.index || memcmp(got + 1, want.values, sizeof want.values) != 0;
    }
    EXPECT_EQ(wrong, 0u) << bits;
  }
}

TEST(TtReplicateCodecs, LerpJumpsClampsAndExtrapolates) {
  // rb is a quarter turn about y. Halfway is 45 degrees, whose quaternion has y = sin(22.5
  // degrees) = sin(0.3927), the value expected below.
  quat ra{0, 0, 0, 1}, rb{0, 0.70710678f, 0, 0.70710678f};
  TtNetPiece a = piece_at({0, 0, 0}, ra, 1.0f), b = piece_at({1.5f, 0, 0}, rb, 2.0f);
  // Set on b only, so the 0 expected below proves that the value came from a.
  b.die_value = 6;
  // 1.5 m apart: the position jumps while the scale interpolates; other words from a.
  TtNetPiece m = piece_lerp(a, b, 0.5f);
  EXPECT_FLOAT_EQ(m.pos.x, 1.5f);
  EXPECT_NEAR(m.scale, 1.5f, 1e-3f);
  EXPECT_EQ(m.die_value, 0u);
  EXPECT_NEAR(m.rot.y, sinf(0.3926991f), 2e-3f);  // halfway in angle
  // Close by: interpolated; t 1.3 behaves as 1; t -0.5 extrapolates floats and keeps a's rotation.
  b.pos = {0.5f, 0, 0};
  EXPECT_NEAR(piece_lerp(a, b, 0.5f).pos.x, 0.25f, 1e-3f);
  TtNetPiece over = piece_lerp(a, b, 1.3f);
  EXPECT_FLOAT_EQ(over.pos.x, 0.5f);
  EXPECT_FLOAT_EQ(over.scale, 2.0f);
  EXPECT_NEAR(over.rot.y, rb.y, 2e-3f);
  // For the scale this is 1 - 0.5 * (2 - 1) = 0.5, and for the position 0 - 0.5 * 0.5 = -0.25.
  TtNetPiece under = piece_lerp(a, b, -0.5f);
  EXPECT_NEAR(under.pos.x, -0.25f, 1e-3f);
  EXPECT_NEAR(under.scale, 0.5f, 1e-3f);
  EXPECT_NEAR(under.rot.w, 1.0f, 1e-3f);
  // Opposite hemispheres take the short way.
  TtNetPiece na = piece_at({}, quat{0, 0, 0, 1}, 1), nb = piece_at({}, quat{0, 0, 0, -1}, 1);
  // Blending the raw components halfway would give 1 * 0.5 - 1 * 0.5 = 0, which has no direction
  // to normalise; one side has to be negated first.
  TtNetPiece nm = piece_lerp(na, nb, 0.5f);
  EXPECT_NEAR(fabsf(nm.rot.w), 1.0f, 1e-3f);

  // Cursors glide at 1.5 m and jump at 2.5 m.
  TtNetCursor ca{}, cb{};
  cb.pos = {1.5f, 0, 0};
  TtNetCursor out;
  std::vector<u32> wa = wire(tt_net_cursor_desc, ca), wb = wire(tt_net_cursor_desc, cb);
  tt_net_cursor_desc.lerp(nullptr, wa.data(), wb.data(), 0.5f, nullptr, &out);
  EXPECT_NEAR(out.pos.x, 0.75f, 1e-3f);
  cb.pos = {2.5f, 0, 0};
  // Encoded again because lerp sees only the words, not the change to cb.
  wb = wire(tt_net_cursor_desc, cb);
  tt_net_cursor_desc.lerp(nullptr, wa.data(), wb.data(), 0.5f, nullptr, &out);
  EXPECT_FLOAT_EQ(out.pos.x, 2.5f);
  // Even across a jump, t 0 still shows a; at 0.5 above the cursor was already at b.
  tt_net_cursor_desc.lerp(nullptr, wa.data(), wb.data(), 0.0f, nullptr, &out);
  EXPECT_FLOAT_EQ(out.pos.x, 0.0f);

  // Zones interpolate all six floats; copy components take a.
  TtNetZone za{1, 0, {0, 0, 0}, {1, 0, 1}}, zb{1, 0, {2, 1, 0}, {3, 0, 1}}, zo;
  std::vector<u32> zwa = wire(tt_net_zone_desc, za), zwb = wire(tt_net_zone_desc, zb);
  tt_net_zone_desc.lerp(nullptr, zwa.data(), zwb.data(), 0.25f, nullptr, &zo);
  EXPECT_NEAR(zo.center.x, 0.5f, 1e-3f);
  EXPECT_NEAR(zo.center.y, 0.25f, 1e-3f);
  EXPECT_NEAR(zo.half.x, 1.5f, 1e-3f);
  TtNetVoiceRpc va{1, 1}, vb{2, 0}, vo;
  // The records are passed directly as wire words, which works because both fields are copied
  // unchanged and the record has no padding. At t 0.9 the values still come from a, not from the
  // nearer end.
  tt_net_voice_rpc_desc.lerp(nullptr, (const u32*)&va, (const u32*)&vb, 0.9f, nullptr, &vo);
  EXPECT_EQ(vo.seat, 1u);
  EXPECT_EQ(vo.speaking, 1u);
}

// The delta is the shown value minus the new one, here 0.4 - 0 in x and 1.5 - 1.0 in scale. Adding
// it to the new value at factor 1 gives back what was shown, and lowering the factor to 0 ends on
// the new value.
TEST(TtReplicateCodecs, CorrectionsGlideExceptLargeJumps) {
  quat shown{0, 0.38268343f, 0, 0.92387953f};  // 45 degrees about y
  TtNetPiece prev = piece_at({0.4f, 0, 0}, shown, 1.5f), now = piece_at({0, 0, 0}, {0, 0, 0, 1}, 1.0f), d;
  tt_net_piece_desc.delta(&prev, &now, &d);
  EXPECT_FLOAT_EQ(d.pos.x, 0.4f);
  EXPECT_FLOAT_EQ(d.scale, 0.5f);
  struct Case {
    f32 factor;
    f32 x, scale, angle;
  };
  // An angle of -1 asks only for a range: at factor 0.5 the exact half is 0.39 radians, and the
  // path of the blend between the ends is left open.
  const Case cases[] = {{1.0f, 0.4f, 1.5f, 0.7853982f}, {0.5f, 0.2f, 1.25f, -1}, {0.0f, 0.0f, 1.0f, 0.0f}};
  for (const Case& c : cases) {
    // A fresh copy for each factor, since add_scaled changes its target in place.
    TtNetPiece s = now;
    tt_net_piece_desc.add_scaled(&s, &d, c.factor);
    EXPECT_NEAR(s.pos.x, c.x, 1e-6f) << c.factor;
    EXPECT_NEAR(s.scale, c.scale, 1e-6f) << c.factor;
    // For a rotation about y alone, y is sin(angle / 2) and w is cos(angle / 2), so atan2 gives
    // half the angle.
    f32 angle = 2.0f * atan2f(s.rot.y, s.rot.w);
    if (c.angle >= 0)
      EXPECT_NEAR(angle, c.angle, 1e-5f) << c.factor;
    else
      EXPECT_TRUE(angle > 0.2f && angle < 0.6f) << angle;
  }
  // More than 1 m (a piece) or 2 m (a cursor) is not smoothed.
  prev.pos = {1.2f, 0, 0};
  // d still holds 0.4 from the first delta, so the zero expected next has to be written, not
  // merely left out.
  tt_net_piece_desc.delta(&prev, &now, &d);
  EXPECT_EQ(d.pos.x, 0.0f);
  TtNetCursor cp{}, cn{}, cd;
  // Neither axis exceeds 2 m but the distance is sqrt(4.5) = 2.12 m, so the limit applies to the
  // length and not to each axis.
  cp.pos = {1.5f, 0, 1.5f};
  tt_net_cursor_desc.delta(&cp, &cn, &cd);
  EXPECT_EQ(cd.pos.x, 0.0f);
  // 1.5 m is beyond the piece's limit but within the cursor's, so half of it, 0.75 m, remains at
  // factor 0.5.
  cp.pos = {1.5f, 0, 0};
  tt_net_cursor_desc.delta(&cp, &cn, &cd);
  tt_net_cursor_desc.add_scaled(&cn, &cd, 0.5f);
  EXPECT_FLOAT_EQ(cn.pos.x, 0.75f);
  TtNetZone zp{1, 0, {1, 0, 0}, {2, 0, 2}}, zn{1, 0, {0, 0, 0}, {1, 0, 1}}, zd;
  tt_net_zone_desc.delta(&zp, &zn, &zd);
  tt_net_zone_desc.add_scaled(&zn, &zd, 0.5f);
  EXPECT_FLOAT_EQ(zn.center.x, 0.5f);
  EXPECT_FLOAT_EQ(zn.half.z, 1.5f);
}

TEST(TtReplicateCodecs, InputClampsAndCounters) {
  TtNetInput in{};
  // The vectors of length 30 and 12 are cut to 20 and 10, and the small integers below are cut to
  // their maxima. mat_want passes through unchanged.
  in.ray_origin = {30, 0, 0};
  in.ray_dir = {0, 0, 1};
  in.cursor_world = {0, 0, 12};
  in.ui_action = 99;
  in.deal_count = 20;
  in.mat_want = 16385;
  in.rot_left = 9;
  in.perm_packed = 65;
  TtNetInput got = from_wire<TtNetInput>(tt_net_input_desc, wire(tt_net_input_desc, in));
  EXPECT_TRUE(tt_net_input_desc.sanitize(&got));
  EXPECT_NEAR(got.ray_origin.x, 20.0f, 1e-4f);
  EXPECT_FLOAT_EQ(got.ray_dir.z, 1.0f);
  EXPECT_NEAR(got.cursor_world.z, 10.0f, 1e-4f);
  EXPECT_EQ(got.ui_action, 32u);
  EXPECT_EQ(got.deal_count, 13u);
  EXPECT_EQ(got.rot_left, 8u);
  EXPECT_EQ(got.perm_packed, 64u);
  EXPECT_EQ(got.mat_want, 16385u);
  // The return value tells whether something was changed. Clamped input has to pass a second time
  // untouched, or a sanitised record would keep being reported as bad.
  EXPECT_FALSE(tt_net_input_desc.sanitize(&got));
  // Exactly at the limits nothing changes.
  TtNetInput edge{};
  edge.ray_origin = {20, 0, 0};
  // A direction of length 2 is accepted as it is, so code that needs a unit vector cannot count on
  // this step for it.
  edge.ray_dir = {2, 0, 0};
  edge.cursor_world = {10, 0, 0};
  edge.want_seat = 8;
  EXPECT_FALSE(tt_net_input_sanitize(&edge));
  // The counter words: the presses, releases, turns, flips, rolls, locks, UI, seat and permission presses.
  u32 counters = 0;
  // Each flagged word adds 1, so the sum is the number of counter words.
  for (u32 w = 0; w < tt_net_input_desc.words; ++w) counters += tt_net_input_desc.input_counter_words[w];
  EXPECT_EQ(counters, 10u);
  // The literal indices follow the field order of TtNetInput: a field inserted ahead of these
  // moves them, and the numbers here must move along.
  EXPECT_EQ(tt_net_input_desc.input_counter_words[12], 1);  // grab_press
  EXPECT_EQ(tt_net_input_desc.input_counter_words[23], 0);  // want_seat
  EXPECT_EQ(tt_net_input_desc.input_marker, NET_INPUT);
  EXPECT_EQ(tt_net_input_desc.input_gather, tt_net_input_gather);
}

// Each sanitizer edits the record in place and returns whether it changed something, so a second
// call on the same record returns false.
TEST(TtReplicateCodecs, RpcSanitizersKeepReceiversInsideTheirRecords) {
  TtNetPingRpc ping{2, {NaN, 1, 2}};
  EXPECT_TRUE(tt_net_ping_rpc_sanitize(&ping));
  EXPECT_EQ(ping.pos.x, 0.0f);
  EXPECT_EQ(ping.pos.y, 1.0f);
  EXPECT_FALSE(tt_net_ping_rpc_sanitize(&ping));

  TtNetDrawRpc draw{};
  draw.count = 1000;
  // An infinity becomes 0 here, unlike in quantising, where it saturates at the limit. Index 31 is
  // the last point, so the check covers the whole array.
  draw.pts_z[31] = -Inf;
  EXPECT_TRUE(tt_net_draw_rpc_sanitize(&draw));
  EXPECT_EQ(draw.count, TT_NET_DRAW_POINTS);
  EXPECT_EQ(draw.pts_z[31], 0.0f);

  struct Rules {
    u32 len;
    u32 zero_at;  // 0: none
    u32 want;
  };
  // In turn: a length beyond the buffer is cut to 512; a full buffer without a terminator is
  // valid; a zero byte at index 4 shortens 40 to 4; a length inside the text stays. The sanitizer
  // returns true exactly when the length changes.
  for (Rules r : {Rules{5000, 0, 512}, Rules{512, 0, 512}, Rules{40, 4, 4}, Rules{3, 0, 3}}) {
    TtNetRulesRpc rules;
    memset(rules.text_bytes, 'r', sizeof rules.text_bytes);
    if (r.zero_at) rules.text_bytes[r.zero_at] = 0;
    rules.len = r.len;
    EXPECT_EQ(tt_net_rules_rpc_sanitize(&rules), r.len != r.want);
    EXPECT_EQ(rules.len, r.want);
  }

  TtNetChatRpc chat;
  // No byte is zero, so strlen below would run off the fields unless the sanitizer writes a
  // terminator into the last byte of each, leaving 31 and 127 characters.
  memset(&chat, 'x', sizeof chat);
  chat.seat = 1;
  EXPECT_TRUE(tt_net_chat_rpc_sanitize(&chat));
  EXPECT_EQ(strlen(chat.sender_bytes), 31u);
  EXPECT_EQ(strlen(chat.text_bytes), 127u);
  EXPECT_FALSE(tt_net_chat_rpc_sanitize(&chat));

  TtNetNameRpc name;
  memset(&name, 'n', sizeof name);
  EXPECT_TRUE(tt_net_name_rpc_sanitize(&name));
  EXPECT_EQ(strlen(name.name_bytes), 31u);

  TtNetInspectRpc insp;
  memset(&insp, 0xFF, sizeof insp);  // NaN floats and no terminators
  EXPECT_TRUE(tt_net_inspect_rpc_sanitize(&insp));
  EXPECT_EQ(insp.pos.x, 0.0f);
  EXPECT_EQ(insp.scale, 0.0f);
  EXPECT_EQ(insp.label_bytes[31], 0);
  EXPECT_EQ(insp.tags_bytes[63], 0);
  EXPECT_EQ(insp.notes_bytes[127], 0);

  MultiplayerName mn;
  memset(&mn, 'm', sizeof mn);
  mn.len = 200;
  EXPECT_TRUE(multiplayer_name_sanitize(&mn));
  EXPECT_EQ(mn.len, TT_NET_NAME_TEXT_BYTES);

  // An infinite volume becomes 0 rather than some maximum.
  TtNetSfxRpc sfx{3, 1, NaN, 2, Inf, 1};
  EXPECT_TRUE(tt_net_sfx_rpc_sanitize(&sfx));
  EXPECT_EQ(sfx.y, 0.0f);
  EXPECT_EQ(sfx.volume, 0.0f);
  EXPECT_FALSE(tt_net_sfx_rpc_sanitize(&sfx));
}

// Crafted RPCs through the netcode's own intake: what the game's systems see is sanitized.
TEST(TtReplicateCodecs, CraftedRpcsArriveSanitized) {
  // The context is still the current one when the test returns, so it needs storage that outlives
  // this function.
  static thread_local ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(16), KB(64));
  tctx_set_current(&ctx);
  Arena* arena = arena_create(MB(16), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  EcsWorld* world = ecs_world_create();
  NetRpcRegistry reg{};
  net_rpc_registry_init(&reg, tt_net_registry.rpc_types, tt_net_registry.rpc_type_count, world, &alloc, 0);
  ASSERT_EQ(reg.count, TT_NET_RPC_TYPE_COUNT);

  TtNetDrawRpc draw{};
  draw.count = 0xFFFFFFFFu;
  draw.pts_x[0] = NaN;
  TtNetRulesRpc rules;
  memset(&rules, 'q', sizeof rules);
  rules.len = 100000;
  TtNetChatRpc chat;
  memset(&chat, 'c', sizeof chat);
  chat.seat = 0;
  NetRpcQueue q{};
  // The order matters: received[0], [1] and [2] below are read as the draw, rules and chat
  // records.
  for (std::pair<const NetComponentDesc*, const void*> r : {std::pair<const NetComponentDesc*, const void*>{
                                                                &tt_net_draw_rpc_desc, &draw},
                                                            {&tt_net_rules_rpc_desc, &rules},
                                                            {&tt_net_chat_rpc_desc, &chat}}) {
    // The capacity is an upper bound for the buffer; only the n bytes that encode returns are
    // queued.
    std::vector<u8> rec(net_rpc_record_capacity(r.first));
    u32 n = net_rpc_encode(&reg, r.first, r.second, nullptr, rec.data());
    net_rpc_queue_append(&q, rec.data(), n, &alloc);
  }
  std::vector<u8> message(4096);
  message.resize(net_rpc_pack(&q, message.data(), (u32)message.size()));
  ASSERT_TRUE(net_rpc_receive(&reg, world, message.data(), (u32)message.size(), 1, nullptr, &alloc, nullptr));
  ASSERT_EQ(reg.received_count, 3u);
  // Finds the component id by the descriptor's address, as types and component_ids share an index.
  // An unregistered descriptor gives 0.
  auto id_of = [&](const NetComponentDesc* d) {
    for (u32 i = 0; i < reg.count; ++i)
      if (reg.types[i] == d) return reg.component_ids[i];
    return (u64)0;
  };
  const TtNetDrawRpc* gd = (const TtNetDrawRpc*)ecs_get(world, reg.received[0], id_of(&tt_net_draw_rpc_desc));
  const TtNetRulesRpc* gr = (const TtNetRulesRpc*)ecs_get(world, reg.received[1], id_of(&tt_net_rules_rpc_desc));
  const TtNetChatRpc* gc = (const TtNetChatRpc*)ecs_get(world, reg.received[2], id_of(&tt_net_chat_rpc_desc));
  ASSERT_TRUE(gd && gr && gc);
  EXPECT_EQ(gd->count, 32u);
  EXPECT_EQ(gd->pts_x[0], 0.0f);
  EXPECT_EQ(gr->len, 512u);
  EXPECT_EQ(strlen(gc->text_bytes), 127u);
  // Releasing takes the world, so it comes before the world is destroyed; the arena goes last
  // because the registry and the queue allocate from it.
  net_rpc_release_phase(&reg, world, nullptr);
  ecs_world_destroy(world);
  arena_destroy(arena);
}

TEST(TtReplicateCodecs, DescriptorsRegistryAndOwnerOnlyWords) {
  // Every descriptor: as many wire words as 32-bit words of the record, fields in order.
  std::vector<const NetComponentDesc*> all(tt_net_registry.rpc_types,
                                           tt_net_registry.rpc_types + tt_net_registry.rpc_type_count);
  for (u32 t = 0; t < tt_net_registry.ghost_type_count; ++t) {
    const NetGhostType* g = tt_net_registry.ghost_types[t];
    for (u32 j = 0; j < g->component_count; ++j) all.push_back(g->components[j]);
    if (g->input) all.push_back(g->input);
  }
  // A fixed total, to be raised by hand when a component is added; it also shows that the loops
  // above really collected the descriptors.
  EXPECT_EQ(all.size(), 17u);
  for (const NetComponentDesc* d : all) {
    // Equality leaves no room for padding bytes, which the memcmp checks below would otherwise
    // compare.
    EXPECT_EQ(d->words * 4, d->size) << d->name;
    EXPECT_EQ(d->align, 4u);
    EXPECT_EQ(d->word_fields[d->words - 1] + 1u, d->fields) << d->name;
    // Words of one field share its index, so the indices may repeat but never fall; with the last
    // one equal to fields - 1, a field's words lie together.
    for (u32 k = 1; k < d->words; ++k) EXPECT_LE(d->word_fields[k - 1], d->word_fields[k]) << d->name;
    EXPECT_TRUE(d->to_wire && d->from_wire && d->lerp && d->delta && d->add_scaled) << d->name;
    // Copy-coded and quantised words alike survive a round trip of their own wire form.
    std::vector<u32> w(d->words), back(d->words);
    u32 rng = (u32)d->type_hash;
    // Kept to 0..1023, so a quantised word decodes to at most 1.023 and encodes back to the same
    // integer; a large one could exceed the precision of an f32.
    for (u32& x : w) x = rng_next_u32(&rng) & 0x3FF;
    std::vector<u8> value(d->size);
    d->from_wire(nullptr, w.data(), value.data());
    d->to_wire(nullptr, value.data(), back.data());
    std::vector<u8> again(d->size), again2(d->size);
    d->from_wire(nullptr, back.data(), again.data());
    // Arbitrary rotation words decode to a rotation the encoder first normalises: one pass settles.
    d->to_wire(nullptr, again.data(), back.data());
    d->from_wire(nullptr, back.data(), again2.data());
    EXPECT_EQ(memcmp(again.data(), again2.data(), d->size), 0) << d->name;
    // These two carry a rotation, which may still change in the first pass; the others have to be
    // exact at once.
    if (d != &tt_net_piece_desc && d != &tt_net_inspect_rpc_desc) {
      EXPECT_EQ(memcmp(value.data(), again.data(), d->size), 0) << d->name;
    }
  }
  // Alphabetical RPC list; ghost type indices.
  for (u32 i = 1; i < tt_net_registry.rpc_type_count; ++i)
    EXPECT_LT(strcmp(tt_net_registry.rpc_types[i - 1]->name, tt_net_registry.rpc_types[i]->name), 0);
  EXPECT_EQ(tt_net_registry.ghost_types[TT_NET_GHOST_PIECE], &tt_net_piece_ghost);
  EXPECT_EQ(tt_net_cursor_ghost.input, &tt_net_input_desc);

  // The card's private words reach the owner only: a non-owner's mask set leaves them out.
  NetGhostCodec codecs[TT_NET_GHOST_TYPE_COUNT];
  Arena* arena = arena_create(MB(4), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  ASSERT_EQ(net_ghost_types_init(codecs, tt_net_registry.ghost_types, TT_NET_GHOST_TYPE_COUNT, nullptr, &alloc),
            TT_NET_GHOST_TYPE_COUNT);
  const NetGhostCodec& pc = codecs[TT_NET_GHOST_PIECE];
  EXPECT_EQ(pc.presence_word, 1u);
  // Component 1 of the piece ghost is the card's private part, so its fields start here.
  u32 first = pc.first_field[1];
  const u32* other = pc.mask_sets[net_ghost_mask_set(&pc, false)];
  const u32* owner = pc.mask_sets[net_ghost_mask_set(&pc, true)];
  // The masks hold one bit per field in 32-bit words: field 37 would be bit 5 of word 1.
  for (u32 f = first; f < first + tt_net_card_private_desc.fields; ++f) {
    EXPECT_EQ(other[f / 32] >> (f % 32) & 1u, 0u) << f;
    EXPECT_EQ(owner[f / 32] >> (f % 32) & 1u, 1u) << f;
  }
  EXPECT_EQ(other[0] & 1u << pc.first_field[0], 1u << pc.first_field[0]);  // the piece itself goes to all
  net_ghost_types_free(codecs, TT_NET_GHOST_TYPE_COUNT, &alloc);
  arena_destroy(arena);

  // The registry hash is a function of the layouts: the same for the same build, another after
  // a change of one word's class.
  u64 h = net_types_hash(&tt_net_registry);
  EXPECT_EQ(h, net_types_hash(&tt_net_registry));
  NetComponentDesc piece = tt_net_piece_desc;
  // The class table is copied so that the shared descriptor stays as it is for other tests. The
  // copies point at each other, so kinds, piece, ghost and types must all live until the hash is
  // taken.
  std::vector<u8> kinds(piece.word_kinds, piece.word_kinds + piece.words);
  kinds[20] = NET_WORD_RAW;
  piece.word_kinds = kinds.data();
  NetGhostType ghost = tt_net_piece_ghost;
  ghost.components[0] = &piece;
  // The ghost types have to stand in the registry's own order, or the hash could differ for that
  // reason instead of the changed word.
  const NetGhostType* types[4] = {&tt_net_cursor_ghost, &ghost, &tt_net_table_ghost, &tt_net_zone_ghost};
  NetRegistry changed = tt_net_registry;
  changed.ghost_types = types;
  EXPECT_NE(net_types_hash(&changed), h);
}

TEST(TtReplicateCodecs, CatalogHash) {
  // Null and empty text both give 0, whereas plain FNV-1a would return its non-zero offset basis
  // for no input.
  EXPECT_EQ(tt_net_catalog_hash(nullptr), 0u);
  EXPECT_EQ(tt_net_catalog_hash(""), 0u);
  EXPECT_EQ(tt_net_catalog_hash("a"), 0xaf63dc4c8601ec8cull);  // FNV-1a 64 of "a"
}
