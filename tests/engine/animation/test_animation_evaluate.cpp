// Evaluation: blending and normalization, the quintic fit against numpy polynomials, joint and
// curve inertialization, and the double-buffered output.
#include <math.h>
#include <stdio.h>

#include <sstream>

#include "anim_test_util.h"

namespace {

// A one-joint clip with constant tracks: translation t, rotation stored as three components with
// the left-out index, scale s; and one constant curve.
std::string const_clip(v3 t, const f32 rot3[3], u32 index, f32 s, f32 curve) {
  BlobWriter w(sizeof(AnimationBlobAsset));
  AnimationBlobAsset c{};
  c.joint_count = 1;
  c.curve_count = 1;
  c.length = 1.0f;
  w.put(0, c);
  u32 cls = w.array(offsetof(AnimationBlobAsset, track_class), "u8", 1, 4);
  w.buf[cls] = 1;
  // The four class bytes stand for translation, rotation, scale and curve. The low half holds the
  // kind, 1 for constant, and the rotation byte keeps the left-out index in its high half: index 3
  // gives 0x31.
  w.buf[cls + 1] = (char)(1 | (index << 4));
  w.buf[cls + 2] = 1;
  w.buf[cls + 3] = 1;
  // Values follow the track order, and the left-out rotation component isn't stored: 3 + 3 + 1 + 1
  // = 8 floats.
  f32 v[8] = {t.x, t.y, t.z, rot3[0], rot3[1], rot3[2], s, curve};
  u32 cv = w.array(offsetof(AnimationBlobAsset, constant_values), "f32", 4, 8);
  memcpy(&w.buf[cv], v, sizeof(v));
  w.strings(offsetof(AnimationBlobAsset, joint_names), {"a"});
  w.strings(offsetof(AnimationBlobAsset, curve_names), {"M", "c"});
  return w.finish("AnimationBlobAsset");
}

// A layer with its allocator and output buffers. The allocator context and b.pose hold addresses
// inside the rig, so it must not be copied, nor pose resized. ta is declared first and so outlives
// the layer that is freed through it.
struct Rig {
  TestAllocator ta;
  AnimationLayer layer;
  std::vector<JointPose> pose;
  AnimationPoseBuffers b{};
  explicit Rig(u32 joints) : pose(joints) {
    animation_state_init(&layer, &ta.a);
    b.joint_count = joints;
    b.pose = pose.data();
  }
  ~Rig() { animation_state_free(&layer); }
};

TEST(AnimationEvaluate, SingleStateWeightDividesOut) {
  AnimContext tc;
  ExactBlob clip(anim_read_file(anim_clip_model_dir() + "/main_loop0.bin"));
  const AnimationBlobAsset* c = (const AnimationBlobAsset*)clip.data;
  Rig r(5);
  animation_layer(&r.layer, c, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.83f);
  // A lone state at weight 0.3 must give the same pose as at weight 1, since the blend divides by
  // the total weight. The small tolerance covers the rounding of that multiply and divide.
  r.layer.states[0].weight = 0.3f;
  animation_evaluate(&r.layer, &r.b);
  AnimationState s = r.layer.states[0];
  s.weight = 1.0f;
  JointPose want[5];
  animation_clip_sample(&s, want, 5, nullptr);
  for (u32 j = 0; j < 5; ++j) {
    const f32* g = (const f32*)&r.pose[j];
    const f32* w = (const f32*)&want[j];
    for (u32 k = 0; k < 8; ++k) EXPECT_NEAR(g[k], w[k], 2e-6f) << j << " " << k;
  }
}

TEST(AnimationEvaluate, OppositeSignRotationsAndZeroWeights) {
  AnimContext tc;
  // q = (0, 0.6, 0, 0.8) and -q, both with the zero x component left out.
  const f32 qa[3] = {0.6f, 0.0f, 0.8f}, qb[3] = {-0.6f, 0.0f, -0.8f};
  ExactBlob a(const_clip(v3{1, 0, 0}, qa, 0, 1.0f, 0.2f)), b(const_clip(v3{3, 0, 0}, qb, 0, 3.0f, 0.6f));
  Rig r(1);
  animation_layer(&r.layer, (const AnimationBlobAsset*)a.data, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  animation_layer(&r.layer, (const AnimationBlobAsset*)b.data, ANIMATION_CROSSFADE, 1.0f, 1.0f, 1, 0.0f);
  r.layer.states[0].weight = 0.5f;
  r.layer.states[1].weight = 0.5f;
  // Added as they are, the two rotations would cancel to zero, so one sign has to be turned before
  // summing. With equal weights the translation becomes (1 + 3) / 2 = 2, and the scale likewise.
  animation_evaluate(&r.layer, &r.b);
  EXPECT_NEAR(r.pose[0].rotation.x, 0.0f, 1e-6f);
  EXPECT_NEAR(r.pose[0].rotation.y, 0.6f, 1e-6f);
  EXPECT_NEAR(r.pose[0].rotation.w, 0.8f, 1e-6f);
  EXPECT_NEAR(r.pose[0].translation.x, 2.0f, 1e-6f);
  EXPECT_NEAR(r.pose[0].scale, 2.0f, 1e-6f);
  // All weights 0: pose and weights stay as they were.
  r.layer.states[0].weight = 0.0f;
  r.layer.states[1].weight = 0.0f;
  JointPose before = r.pose[0];
  // A marker value that no blend of the curves 0.2 and 0.6 would give, so any write to the weights
  // shows.
  f32 morph[1] = {42.0f};
  r.b.morph_weights = morph;
  r.b.morph_weight_count = 1;
  animation_evaluate(&r.layer, &r.b);
  EXPECT_EQ(memcmp(&before, &r.pose[0], sizeof(JointPose)), 0);
  EXPECT_EQ(morph[0], 42.0f);
}

TEST(AnimationEvaluate, QuinticFitMeetsItsEndConditions) {
  struct Case {
    f32 y, w, T;
  } cases[] = {{1.0f, 0.0f, 0.5f},  {-2.0f, 0.0f, 0.3f}, {1.0f, -4.0f, 0.5f}, {1.0f, -30.0f, 0.5f},
               {-1.5f, 40.0f, 0.4f}, {0.5f, 3.0f, 0.2f},  {2.0f, -100.0f, 1.0f}};
  std::string args;
  u32 wide = 0, narrow = 0;
  for (auto& c : cases) {
    InertializerPolynomial p = animation_inertializer_fit(c.y, c.w, c.T);
    // Velocity is kept when it moves the offset toward zero and dropped when it moves away: y = 1
    // with w = -4 keeps -4, while y = 0.5 with w = 3 gives 0.
    f32 v = c.y > 0 ? std::min(c.w, 0.0f) : std::max(c.w, 0.0f);
    EXPECT_EQ(p.offset, c.y);
    EXPECT_FLOAT_EQ(p.velocity, v);
    (c.T <= 2 * p.end ? narrow : wide) += 1;
    char buf[256];
    // Nine significant digits carry a 32-bit float through text without loss.
    snprintf(buf, sizeof(buf), " %.9g %.9g %.9g %.9g %.9g %.9g %.9g", p.a, p.b, p.c, p.d, p.velocity, p.offset, p.end);
    args += buf;
  }
  // Both kinds of fit must occur among the cases: those that end before half of the requested
  // duration, and those that run for at least half of it.
  EXPECT_GT(wide, 0u);
  EXPECT_GT(narrow, 0u);
  // Rebuilds each polynomial from its seven numbers, lowest power first, and measures five errors:
  // value and slope at the start, then value, slope and second derivative at the end. Derivatives
  // are multiplied by powers of end and the result divided by the size of the motion, so one limit
  // suits all cases.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys, numpy as np\n"
      "v = [float(x) for x in sys.argv[1:]]\n"
      "worst = 0.0\n"
      "for i in range(0, len(v), 7):\n"
      "  a, b, c, d, vel, off, end = v[i:i + 7]\n"
      "  f = np.polynomial.Polynomial([off, vel, d, c, b, a])\n"
      "  sc = max(abs(off), abs(vel) * end, 1e-9)\n"
      "  r = [f(0) - off, (f.deriv()(0) - vel) * end, f(end), f.deriv()(end) * end, f.deriv(2)(end) * end * end]\n"
      "  worst = max(worst, max(abs(x) for x in r) / sc)\n"
      "print(worst)\"" + args;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  double worst = 1;
  ASSERT_EQ(fscanf(p, "%lf", &worst), 1);
  pclose(p);
  EXPECT_LT(worst, 1e-4);
  // Nothing to fit: zero offset or duration.
  InertializerPolynomial z = animation_inertializer_fit(0.0f, 5.0f, 1.0f);
  EXPECT_EQ(z.end, 0.0f);
  z = animation_inertializer_fit(1.0f, 5.0f, 0.0f);
  EXPECT_EQ(z.end, 0.0f);
  EXPECT_EQ(animation_inertializer_value(&z, 0.0f), 0.0f);
}

TEST(AnimationEvaluate, JointOffsetsAngleWrapAndEarlyEnd) {
  const f32 deg = 3.14159265f / 180.0f;
  JointPose p{{0, 0, 0}, {0, 0, 0, 1}, 1.0f};
  JointPose prev{{1, 0, 0}, {0, 0, sinf(100 * deg), cosf(100 * deg)}, 1.5f};  // 200 degrees about z
  JointPose prev2{{2, 0, 0}, {0, 0, sinf(100 * deg), cosf(100 * deg)}, 1.5f};
  JointInertializer rec;
  animation_inertializer_begin_joint(&rec, &p, &prev, &prev2, 60.0f, 0.5f);
  // From the target, 200 degrees about z is the long way round. The recorded offset is the short
  // way, 360 - 200 = 160 degrees about negative z, in radians.
  EXPECT_NEAR(rec.coef[5][0], 160 * deg, 1e-4f);
  EXPECT_NEAR(rec.axis[2], -1.0f, 1e-5f);
  // The x position went from 2 to 1 in one step at 60 steps per second. Five times the distance
  // over that speed is about 0.083 s, which undercuts the requested 0.5 s.
  EXPECT_NEAR(rec.end[1], 5.0f * 1.0f / 60.0f, 1e-6f);  // closing at 60 per second from distance 1
  EXPECT_EQ(rec.end[2], 0.0f);
  EXPECT_NEAR(rec.end[3], 0.5f, 1e-6f);
  JointPose q = p;
  animation_inertializer_apply_joint(&rec, &q, 0.0f);
  // At time 0 the offset rebuilds the previous pose (200 degrees = -160 about z, up to sign).
  f32 dot = q.rotation.z * prev.rotation.z + q.rotation.w * prev.rotation.w;
  // q and -q are the same rotation, so the size of the dot product is compared and not its sign.
  EXPECT_NEAR(fabsf(dot), 1.0f, 1e-5f);
  EXPECT_NEAR(q.translation.x, 1.0f, 1e-5f);
  EXPECT_NEAR(q.scale, 1.5f, 1e-5f);
  q = p;
  animation_inertializer_apply_joint(&rec, &q, 0.5f);
  // Compared byte by byte: at the end time the pose must be left exactly as it was, without even
  // rounding differences.
  EXPECT_EQ(memcmp(&q, &p, sizeof(q)), 0);
}

// An inertialized switch: the first output sits near the old pose, the offset shrinks
// monotonically and is exactly zero from the blend time on; curves likewise.
TEST(AnimationEvaluate, InertializedSwitch) {
  AnimContext tc;
  const f32 qa[3] = {0.0f, 0.0f, 0.0f}, qb[3] = {0.0f, 0.0f, 0.6f};
  ExactBlob a(const_clip(v3{0, 0, 0}, qa, 3, 1.0f, 0.0f)), b(const_clip(v3{2, 0, 0}, qb, 3, 2.0f, 1.0f));
  Rig r(1);
  // Joint a, mesh M and target c carry the names used in const_clip, which is how the remaps
  // connect the clip's tracks to this model.
  ExactBlob model(anim_model_blob({{"a", -1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1.0f}}, {0}, {},
                                  {{"M", {"c"}}}, (const f32[3]){0, 0, 0}, (const f32[4]){0, 0, 0, 1}, 1.0f));
  AnimationRemap* remap_a =
      animation_remap_create(&r.ta.a, (const AnimationBlobAsset*)a.data, (const ModelBlobAsset*)model.data);
  AnimationRemap* remap_b =
      animation_remap_create(&r.ta.a, (const AnimationBlobAsset*)b.data, (const ModelBlobAsset*)model.data);
  ASSERT_TRUE(remap_a && remap_b);
  f32 morph[1] = {0};
  r.b.morph_weights = morph;
  r.b.morph_weight_count = 1;
  animation_layer_ensure_buffers(&r.layer, 1, 1);
  animation_layer(&r.layer, (const AnimationBlobAsset*)a.data, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  animation_layer_at(&r.layer, 0)->remap = remap_a;
  AnimationLodParams p{1.0f / 60.0f, 0.0f, 0, nullptr};
  // A few frames of the still clip give the layer earlier output without motion, so the switch
  // starts from a known pose at rest.
  for (u32 i = 0; i < 3; ++i) {
    animation_advance(&r.layer, &p);
    animation_evaluate(&r.layer, &r.b);
  }
  EXPECT_EQ(r.pose[0].translation.x, 0.0f);
  EXPECT_EQ(morph[0], 0.0f);
  animation_layer(&r.layer, (const AnimationBlobAsset*)b.data, ANIMATION_INERTIALIZE, 0.2f, 1.0f, 1, 0.0f);
  animation_layer_at(&r.layer, 0)->remap = remap_b;
  ASSERT_EQ(r.layer.inertialize_pending, 1u);
  // Starting values that can't fail the first comparison: x is never expected below -1, and a
  // last_w above 1.5 selects the loose bound of -1.
  f32 last_x = -1, last_w = 2;
  u32 frames = 0;
  for (; frames < 30; ++frames) {
    animation_advance(&r.layer, &p);
    animation_evaluate(&r.layer, &r.b);
    f32 x = r.pose[0].translation.x, w = morph[0];
    if (frames == 0) {
      EXPECT_LT(x, 0.15f);  // close to the old pose (a jump of 2)
      EXPECT_LT(w, 0.075f);
    }
    EXPECT_GE(x, last_x - 1e-6f);  // the offset only shrinks
    EXPECT_GE(w, last_w > 1.5f ? -1.0f : last_w - 1e-6f);
    last_x = x, last_w = w;
    // Pose and curve offsets have separate flags, and the transition is over when both are clear.
    // If that never happens, frames reaches 30 and fails the upper bound below.
    if (!r.layer.inertialization_active && !r.layer.curve_inertialization_active) break;
  }
  // Ends at the blend time (0.2 s plus one frame: 13 frames of 1/60 s, counting from one step).
  EXPECT_GE(frames, 10u);
  EXPECT_LE(frames, 13u);
  animation_advance(&r.layer, &p);
  animation_evaluate(&r.layer, &r.b);
  // Exact equality is intended: once the offsets have ended, the new clip's values must come
  // through with nothing added.
  EXPECT_EQ(r.pose[0].translation.x, 2.0f);
  EXPECT_EQ(r.pose[0].scale, 2.0f);
  EXPECT_EQ(morph[0], 1.0f);
  animation_remap_destroy(&r.ta.a, remap_a);
  animation_remap_destroy(&r.ta.a, remap_b);
}

TEST(AnimationEvaluate, DoubleBuffersLagOneEvaluation) {
  AnimContext tc;
  ExactBlob clip(anim_read_file(anim_clip_model_dir() + "/main_loop0.bin"));
  Rig r(5);
  std::vector<JointPose> prev(5), next(5);
  r.b.lod_prev_pose = prev.data();
  r.b.lod_next_pose = next.data();
  animation_layer(&r.layer, (const AnimationBlobAsset*)clip.data, ANIMATION_SNAP, 0.0f, 1.0f, 1, 0.0f);
  std::vector<JointPose> results;
  for (u32 i = 0; i < 4; ++i) {
    AnimationLodParams p{0.1f, 0.0f, i, nullptr};
    animation_advance(&r.layer, &p);
    JointPose own[5];
    // Sampled after the advance and before the evaluation, so own is the pose this evaluation
    // should compute. It is expected in next at once, and in the visible pose one evaluation
    // later: the pose from i = 1 shows at i = 2.
    AnimationState s = r.layer.states[0];
    animation_clip_sample(&s, own, 5, nullptr);
    animation_evaluate(&r.layer, &r.b);
    // The first evaluation shows its own result, later ones the previous result.
    const JointPose& want = i == 0 ? own[0] : results.back();
    EXPECT_NEAR(r.pose[0].translation.x, want.translation.x, 1e-6f) << i;
    EXPECT_NEAR(next[0].translation.x, own[0].translation.x, 1e-6f) << i;
    // Stored after the comparisons, so that results.back() above still means the previous
    // evaluation.
    results.push_back(own[0]);
  }
}

}  // namespace
