// Bone palette: identity at the rest pose, Eigen as the reference for random skeletons with scales
// and skin binds, bounds, the capacity assertion and models with indices outside the skeleton.
#include <math.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "anim_test_util.h"

namespace {

using Mat4 = Eigen::Matrix4d;

// Builds translation * rotation * uniform scale. The quaternion is normalized here, so callers may
// pass random components.
Mat4 trs(const Eigen::Quaterniond& q, double s, const Eigen::Vector3d& t) {
  Mat4 m = Mat4::Identity();
  m.block<3, 3>(0, 0) = q.normalized().toRotationMatrix() * s;
  m.block<3, 1>(0, 3) = t;
  return m;
}

// Writes column by column: element (r, c) goes to c * 4 + r, which puts the translation at 12 to
// 14.
void to_f32(const Mat4& m, f32* out) {
  for (u32 c = 0; c < 4; ++c)
    for (u32 r = 0; r < 4; ++r) out[c * 4 + r] = (f32)m(r, c);
}

// joints and pose are indexed by joint, while order lists joint indices in evaluation order. at,
// aq and as are the armature's translation, rotation (x, y, z, w) and scale.
struct RandomRig {
  std::vector<ModelJointDesc> joints;
  std::vector<u32> order;
  std::vector<SkinBindBlobAsset> binds;
  std::vector<JointPose> pose;
  f32 at[3], aq[4], as;
};

RandomRig random_rig(u32 J, u32 S, u32 seed) {
  // A fixed seed makes a failing rig repeatable.
  srand(seed);
  auto rnd = [](double lo, double hi) { return lo + (hi - lo) * (rand() / (double)RAND_MAX); };
  RandomRig r;
  // Parents come before children in the order, which is shuffled against the joint index.
  std::vector<u32> perm(J);
  for (u32 i = 0; i < J; ++i) perm[i] = i;
  for (u32 i = J; i > 1; --i) std::swap(perm[i - 1], perm[rand() % i]);
  r.joints.resize(J);
  for (u32 k = 0; k < J; ++k) {
    u32 j = perm[k];
    // The parent is drawn from the joints already placed, perm[0] to perm[k - 1], so it always
    // precedes the child in the order, and only the first joint is a root.
    i32 parent = k == 0 ? -1 : (i32)perm[rand() % k];
    Eigen::Quaterniond q(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1));
    Mat4 ibm = trs(q, rnd(0.5, 2), Eigen::Vector3d(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1))).inverse();
    r.joints[j] = ModelJointDesc{"j" + std::to_string(j), parent, {}, (f32)rnd(0.1, 1)};
    to_f32(ibm, r.joints[j].ibm);
    r.order.push_back(j);
  }
  for (u32 k = 0; k < S; ++k) {
    SkinBindBlobAsset b{};
    Eigen::Quaterniond q(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1));
    to_f32(trs(q, rnd(0.5, 2), Eigen::Vector3d(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1))).inverse(), b.inverse_bind_matrix);
    // Several binds may pick the same joint; each still gets its own palette entry.
    b.joint = rand() % J;
    b.bound_radius = (f32)rnd(0.1, 1);
    r.binds.push_back(b);
  }
  for (u32 j = 0; j < J; ++j) {
    Eigen::Quaterniond q(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1));
    // This rotation reaches the code under test as raw floats without passing through trs, so it
    // must be normalized here.
    q.normalize();
    r.pose.push_back(JointPose{{(f32)rnd(-1, 1), (f32)rnd(-1, 1), (f32)rnd(-1, 1)},
                               {(f32)q.x(), (f32)q.y(), (f32)q.z(), (f32)q.w()},
                               (f32)rnd(0.5, 1.5)});
  }
  Eigen::Quaterniond aq(rnd(-1, 1), rnd(-1, 1), rnd(-1, 1), rnd(-1, 1));
  aq.normalize();
  r.at[0] = 0.5f, r.at[1] = -1.0f, r.at[2] = 2.0f;
  r.aq[0] = (f32)aq.x(), r.aq[1] = (f32)aq.y(), r.aq[2] = (f32)aq.z(), r.aq[3] = (f32)aq.w();
  r.as = 1.5f;
  return r;
}

Mat4 from_f32(const f32* m) {
  Mat4 out;
  for (u32 c = 0; c < 4; ++c)
    for (u32 r = 0; r < 4; ++r) out(r, c) = m[c * 4 + r];
  return out;
}

TEST(AnimationSkin, PaletteMatchesEigen) {
  AnimContext tc;
  for (u32 seed = 1; seed <= 4; ++seed) {
    // Gives 10, 17, 24 and 31 joints with 1 to 4 skin binds.
    u32 J = 3 + seed * 7, S = seed;
    RandomRig r = random_rig(J, S, seed);
    ExactBlob model(anim_model_blob(r.joints, r.order, r.binds, {}, r.at, r.aq, r.as));
    const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
    ASSERT_EQ(model_skin_matrix_count(m), J + S);
    // A palette entry is 12 floats, a joint matrix 16. The spare floats at the end leave room for
    // the shifted start used below.
    std::vector<f32> skin(12 * (J + S)), joint_m(16 * J + 4);
    f32 bounds[6] = {};
    AnimationPoseBuffers b{};
    b.joint_count = J;
    b.pose = r.pose.data();
    b.skin_matrices = skin.data();
    b.skin_matrix_capacity = J + S;
    b.joint_matrices = joint_m.data() + (seed & 1);  // aligned and unaligned stores
    b.bounds = bounds;
    animation_poses_to_matrices(&b, m);
    // Reference.
    Mat4 root = trs(Eigen::Quaterniond(r.aq[3], r.aq[0], r.aq[1], r.aq[2]), r.as, Eigen::Vector3d(r.at[0], r.at[1], r.at[2]));
    std::vector<Mat4> world(J);
    std::vector<double> scale(J);
    Eigen::Vector3d lo(1e30, 1e30, 1e30), hi(-1e30, -1e30, -1e30);
    // Walks the order and not the index, because world[parent] and scale[parent] have to be filled
    // before their children read them.
    for (u32 j : r.order) {
      const JointPose& p = r.pose[j];
      i32 parent = r.joints[j].parent;
      // Eigen's constructor takes w first, while the pose stores it last.
      Mat4 local = trs(Eigen::Quaterniond(p.rotation.w, p.rotation.x, p.rotation.y, p.rotation.z), p.scale,
                       Eigen::Vector3d(p.translation.x, p.translation.y, p.translation.z));
      world[j] = (parent >= 0 ? world[parent] : root) * local;
      // Scales are uniform, so the product along the chain is all that is needed to size a joint's
      // sphere; a root starts from the armature's scale.
      scale[j] = (parent >= 0 ? scale[parent] : r.as) * p.scale;
      double rad = scale[j] * r.joints[j].radius;
      lo = lo.cwiseMin(world[j].block<3, 1>(0, 3) - Eigen::Vector3d::Constant(rad));
      hi = hi.cwiseMax(world[j].block<3, 1>(0, 3) + Eigen::Vector3d::Constant(rad));
    }
    // Errors are divided by 1 + |expected|: relative for large values, absolute near 0, so one
    // limit suits both.
    double worst = 0;
    // The palette holds the J joints first and then the S skin binds, each the world matrix of its
    // joint times its own inverse bind.
    for (u32 i = 0; i < J + S; ++i) {
      u32 j = i < J ? i : r.binds[i - J].joint;
      const f32* ibm = i < J ? r.joints[i].ibm : r.binds[i - J].inverse_bind_matrix;
      Mat4 want = world[j] * from_f32(ibm);
      for (u32 row = 0; row < 3; ++row)
        for (u32 c = 0; c < 4; ++c) worst = std::max(worst, fabs(skin[12 * i + 4 * row + c] - want(row, c)) / (1 + fabs(want(row, c))));
      // A skin bind widens the bounds with its own radius around the same joint origin.
      if (i >= J) {
        double rad = scale[j] * r.binds[i - J].bound_radius;
        lo = lo.cwiseMin(world[j].block<3, 1>(0, 3) - Eigen::Vector3d::Constant(rad));
        hi = hi.cwiseMax(world[j].block<3, 1>(0, 3) + Eigen::Vector3d::Constant(rad));
      }
    }
    for (u32 j = 0; j < J; ++j) {
      // Joint matrices are stored by column, whereas the palette entries above are read as three
      // rows of four.
      Mat4 got = from_f32(b.joint_matrices + 16 * j);
      worst = std::max(worst, (got - world[j]).cwiseAbs().maxCoeff() / (1 + world[j].cwiseAbs().maxCoeff()));
    }
    EXPECT_LT(worst, 2e-5) << seed;
    for (u32 k = 0; k < 3; ++k) {
      EXPECT_NEAR(bounds[k], lo[k], 1e-4);
      EXPECT_NEAR(bounds[3 + k], hi[k], 1e-4);
    }
  }
}

// Every joint at its rest pose (from the remap) under an identity armature: identity matrices.
TEST(AnimationSkin, RestPoseGivesIdentity) {
  AnimContext tc;
  TestAllocator ta;
  RandomRig r = random_rig(12, 0, 9);
  const f32 t0[3] = {0, 0, 0}, q0[4] = {0, 0, 0, 1};
  ExactBlob model(anim_model_blob(r.joints, r.order, {}, {}, t0, q0, 1.0f));
  const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
  // The clip's only joint matches nothing, so the remap supplies a rest pose for all 12 joints.
  // Each is derived from the inverse binds, so world * inverse bind must cancel out.
  ExactBlob clip(anim_named_clip_blob({"unrelated"}, {}));
  AnimationRemap* remap = animation_remap_create(&ta.a, (const AnimationBlobAsset*)clip.data, m);
  ASSERT_TRUE(remap && remap->rest_pose);
  std::vector<f32> skin(12 * 12);
  AnimationPoseBuffers b{};
  b.joint_count = 12;
  b.pose = remap->rest_pose;
  b.skin_matrices = skin.data();
  b.skin_matrix_capacity = 12;
  animation_poses_to_matrices(&b, m);
  for (u32 i = 0; i < 12; ++i)
    for (u32 row = 0; row < 3; ++row)
      for (u32 c = 0; c < 4; ++c) EXPECT_NEAR(skin[12 * i + 4 * row + c], row == c ? 1.0f : 0.0f, 2e-4f) << i;
  animation_remap_destroy(&ta.a, remap);
}

TEST(AnimationSkin, BoundsAndEmptyModels) {
  AnimContext tc;
  const f32 t[3] = {1, 2, 3}, q0[4] = {0, 0, 0, 1};
  ModelJointDesc j{"a", -1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0.5f};
  ExactBlob model(anim_model_blob({j}, {0}, {}, {}, t, q0, 2.0f));
  // The armature places the joint at (1, 2, 3) + 2 * (1, 0, 0) = (3, 2, 3), and its scale 2 turns
  // the radius 0.5 into 1.
  JointPose pose{{1, 0, 0}, {0, 0, 0, 1}, 1.0f};
  f32 skin[12], bounds[6];
  AnimationPoseBuffers b{};
  b.joint_count = 1;
  b.pose = &pose;
  b.skin_matrices = skin;
  b.skin_matrix_capacity = 1;
  b.bounds = bounds;
  animation_poses_to_matrices(&b, (const ModelBlobAsset*)model.data);
  const f32 want[6] = {2, 1, 2, 4, 3, 4};  // centre (3, 2, 3), half-size 1
  for (u32 k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(bounds[k], want[k]) << k;
  // With no joints there is nothing to enclose, so the caller's bounds must keep their old values;
  // a capacity of 0 is enough.
  ExactBlob empty(anim_model_blob({}, {}, {}, {}, t, q0, 2.0f));
  for (f32& v : bounds) v = 9.0f;
  b.skin_matrix_capacity = 0;
  animation_poses_to_matrices(&b, (const ModelBlobAsset*)empty.data);
  for (f32 v : bounds) EXPECT_EQ(v, 9.0f);
}

TEST(AnimationSkinDeathTest, CapacityBelowTheModelStops) {
  RandomRig r = random_rig(4, 2, 3);
  ExactBlob model(anim_model_blob(r.joints, r.order, r.binds, {}, r.at, r.aq, r.as));
  std::vector<f32> skin(12 * 6);
  AnimationPoseBuffers b{};
  b.joint_count = 4;
  b.pose = r.pose.data();
  b.skin_matrices = skin.data();
  // The memory has room for all 6 matrices, but the check goes by the declared capacity. The
  // expected text is a regular expression, hence the escaped parentheses.
  b.skin_matrix_capacity = 5;
  EXPECT_DEATH(animation_poses_to_matrices(&b, (const ModelBlobAsset*)model.data),
               "assert triggered: animation_poses_to_matrices: 6 skinning matrices needed \\(4 joints \\+ 2 skin "
               "binds\\), pose holds 5: size them by model_skin_matrix_count");
}

// Order entries, parents and skin-bind joints outside the skeleton are skipped (logged once per
// model); every palette entry is still written, joints no entry reaches from the armature root.
TEST(AnimationSkin, IndicesOutsideTheSkeleton) {
  AnimContext tc;
  RandomRig r = random_rig(5, 2, 4);
  r.order = {0, 99, 2, 2, 4};   // 1 and 3 never reached
  r.joints[4].parent = 17;      // hangs from the root
  // One past the last valid index, 4.
  r.binds[1].joint = 5;
  r.joints[0].parent = -1;
  r.joints[2].parent = 0;
  ExactBlob model(anim_model_blob(r.joints, r.order, r.binds, {}, r.at, r.aq, r.as));
  // Filled with NaN so that an entry the call fails to write is caught below.
  std::vector<f32> skin(12 * 7, NAN), joint_m(16 * 5, NAN);
  f32 bounds[6];
  AnimationPoseBuffers b{};
  b.joint_count = 5;
  b.pose = r.pose.data();
  b.skin_matrices = skin.data();
  b.skin_matrix_capacity = 7;
  b.joint_matrices = joint_m.data();
  b.bounds = bounds;
  LogRecorder log;
  animation_poses_to_matrices(&b, (const ModelBlobAsset*)model.data);
  // The repeated call is there to show that the log line appears once per model, not once per
  // call.
  animation_poses_to_matrices(&b, (const ModelBlobAsset*)model.data);
  for (f32 v : skin) EXPECT_FALSE(isnan(v));
  for (f32 v : joint_m) EXPECT_FALSE(isnan(v));
  EXPECT_EQ(log.count("outside its 5 joints"), 1u);
  Mat4 root = trs(Eigen::Quaterniond(r.aq[3], r.aq[0], r.aq[1], r.aq[2]), r.as, Eigen::Vector3d(r.at[0], r.at[1], r.at[2]));
  // Joint 1 is missing from the order, so its matrix is the armature root's, without its own pose
  // applied.
  EXPECT_LT((from_f32(&joint_m[16 * 1]) - root).cwiseAbs().maxCoeff(), 1e-5);
  const JointPose& p = r.pose[4];
  // Parent 17 does not exist, so joint 4 is placed directly under the root with its local pose.
  Mat4 w4 = root * trs(Eigen::Quaterniond(p.rotation.w, p.rotation.x, p.rotation.y, p.rotation.z), p.scale,
                       Eigen::Vector3d(p.translation.x, p.translation.y, p.translation.z));
  EXPECT_LT((from_f32(&joint_m[16 * 4]) - w4).cwiseAbs().maxCoeff(), 1e-4);
}

}  // namespace
