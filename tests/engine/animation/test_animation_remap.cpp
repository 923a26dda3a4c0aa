// Clip-to-model remap: the name table, identity skeletons, rest poses from inverse binds against
// numpy, curve binding with its one warning, and sampling through a remap.
#include <math.h>
#include <stdio.h>

#include <sstream>

#include "anim_test_util.h"

namespace {

const f32 k_t0[3] = {0, 0, 0};
const f32 k_q0[4] = {0, 0, 0, 1};

// Indices 0, 5, 10 and 15 are the diagonal, so the inverse bind is the identity; the radius is
// 0.5.
ModelJointDesc joint(const char* name, i32 parent) {
  ModelJointDesc j{name, parent, {}, 0.5f};
  for (u32 i = 0; i < 4; ++i) j.ibm[i * 5] = 1.0f;
  return j;
}

TEST(AnimationRemap, NameTable) {
  // A prefix ending in '|' or ':' is dropped on either side and the rest is compared with case.
  // "a:b|Hips" loses everything up to the last separator, while "Hips:" keeps nothing after its
  // colon and so cannot equal "Hips".
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"Hips", "Hips", true},        {"Rig|Hips", "rig:Hips", true}, {"Hips", "Rig|Hips", true},
      {"Hips", "rig:Hips", true},    {"hips", "Hips", false},        {"Rig|Hips", "Rig|Spine", false},
      {"a:b|Hips", "Hips", true},    {"Hips:", "Hips", false},       {"", "", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(animation_joint_names_match(c.a, (u32)strlen(c.a), c.b, (u32)strlen(c.b)), c.match) << c.a << " " << c.b;
  }
}

TEST(AnimationRemap, JointMapAndIdentity) {
  AnimContext tc;
  TestAllocator ta;
  ExactBlob clip(anim_named_clip_blob({"Rig|Hips", "Spine", "Spine", "Head"}, {}));
  ExactBlob model(anim_model_blob({joint("rig:Hips", -1), joint("Rig|Spine", 0), joint("Tail", 0), joint("Head", 1)},
                                  {0, 1, 2, 3}, {}, {}, k_t0, k_q0, 1.0f));
  const AnimationBlobAsset* c = (const AnimationBlobAsset*)clip.data;
  const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
  AnimationRemap* r = animation_remap_create(&ta.a, c, m);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->joint_map && r->rest_pose);
  EXPECT_EQ(r->joint_count, 4u);
  // The map is indexed by model joint and holds clip joints. Tail has no counterpart and gets -1,
  // which leaves it to the rest pose.
  i32 want[4] = {0, 1, -1, 3};  // the duplicate Spine: the lower index wins
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(r->joint_map[i], want[i]) << i;
  EXPECT_EQ(r->curve_map, nullptr);
  animation_remap_destroy(&ta.a, r);

  // Same skeleton, no curves: no remap. With curves: only a curve map.
  ExactBlob same(anim_named_clip_blob({"rig:Hips", "Rig|Spine", "Tail", "Head"}, {}));
  // Null here means that no remap is needed, not that creation failed: after the prefixes are
  // dropped, names, count and order agree.
  EXPECT_EQ(animation_remap_create(&ta.a, (const AnimationBlobAsset*)same.data, m), nullptr);
  // Curve names come in pairs of mesh and target, so these two strings describe a single curve.
  ExactBlob curves(anim_named_clip_blob({"rig:Hips", "Rig|Spine", "Tail", "Head"}, {"Face", "smile"}));
  ExactBlob model2(anim_model_blob({joint("rig:Hips", -1), joint("Rig|Spine", 0), joint("Tail", 0), joint("Head", 1)},
                                   {0, 1, 2, 3}, {}, {{"Face", {"blink", "smile"}}}, k_t0, k_q0, 1.0f));
  r = animation_remap_create(&ta.a, (const AnimationBlobAsset*)curves.data, (const ModelBlobAsset*)model2.data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->joint_map, nullptr);
  EXPECT_EQ(r->rest_pose, nullptr);
  ASSERT_TRUE(r->curve_map);
  // "smile" is the second target of Face, hence index 1.
  EXPECT_EQ(r->curve_map[0], 1);
  EXPECT_EQ(r->bound_curve_count, 1u);
  animation_remap_destroy(&ta.a, r);
  EXPECT_EQ(ta.allocs, ta.frees);
}

TEST(AnimationRemap, RestPoseFromInverseBindsMatchesNumpy) {
  AnimContext tc;
  TestAllocator ta;
  FILE* p = popen((std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/animation/anim_rest_model.py").c_str(), "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  // A non-zero exit status from the script fails here, before its output is parsed.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream in(text);
  std::vector<ModelJointDesc> joints;
  std::vector<std::vector<f64>> want;
  std::vector<std::string> names;
  f64 v;
  // Each joint is 25 numbers: the parent, 16 inverse bind values, then the expected translation
  // (3), rotation as x, y, z, w (4) and scale (1). The loop ends when no further parent can be
  // read.
  while (in >> v) {
    ModelJointDesc j{"m" + std::to_string(joints.size()), (i32)v, {}, 1.0f};
    for (auto& f : j.ibm) {
      in >> v;
      f = (f32)v;
    }
    std::vector<f64> w(8);
    for (auto& x : w) in >> x;
    joints.push_back(j);
    want.push_back(w);
    // No "other" name equals an "m" name, so the clip drives no joint and each one must get its
    // rest pose.
    names.push_back("other" + std::to_string(names.size()));
  }
  ASSERT_EQ(joints.size(), 8u);
  std::vector<u32> order = {0, 1, 2, 3, 4, 5, 6, 7};
  ExactBlob model(anim_model_blob(joints, order, {}, {}, k_t0, k_q0, 1.0f));
  ExactBlob clip(anim_named_clip_blob(names, {}));
  AnimationRemap* r = animation_remap_create(&ta.a, (const AnimationBlobAsset*)clip.data, (const ModelBlobAsset*)model.data);
  ASSERT_TRUE(r && r->rest_pose);
  for (u32 i = 0; i < joints.size(); ++i) {
    const JointPose& g = r->rest_pose[i];
    const std::vector<f64>& w = want[i];
    EXPECT_NEAR(g.translation.x, w[0], 2e-4) << i;
    EXPECT_NEAR(g.translation.y, w[1], 2e-4) << i;
    EXPECT_NEAR(g.translation.z, w[2], 2e-4) << i;
    // q and -q are the same rotation, so the result is flipped to the side of the expected
    // quaternion before its components are compared.
    f64 sign = (g.rotation.x * w[3] + g.rotation.y * w[4] + g.rotation.z * w[5] + g.rotation.w * w[6]) < 0 ? -1 : 1;
    EXPECT_NEAR(g.rotation.x * sign, w[3], 2e-4) << i;
    EXPECT_NEAR(g.rotation.y * sign, w[4], 2e-4) << i;
    EXPECT_NEAR(g.rotation.z * sign, w[5], 2e-4) << i;
    EXPECT_NEAR(g.rotation.w * sign, w[6], 2e-4) << i;
    EXPECT_NEAR(g.scale, w[7], 2e-4) << i;
    EXPECT_EQ(r->joint_map[i], -1);
  }
  // A uniform scale has no axis to mirror, so the reflection shows up as a negative sign.
  EXPECT_LT(r->rest_pose[6].scale, 0.0f);  // the mirrored bind
  animation_remap_destroy(&ta.a, r);
}

TEST(AnimationRemap, CurveBindingAndItsWarning) {
  AnimContext tc;
  TestAllocator ta;
  // Targets are numbered across the meshes in order: Body smile 0, Body blink 1, Head smile 2,
  // Head jaw 3.
  ExactBlob model(anim_model_blob({joint("Hips", -1)}, {0}, {},
                                  {{"Body", {"smile", "blink"}}, {"Head", {"smile", "jaw"}}}, k_t0, k_q0, 1.0f));
  const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
  EXPECT_EQ(model_blendshape_target_count(m), 4u);
  EXPECT_EQ(model_blendshape_target_count(nullptr), 0u);
  ExactBlob clip(anim_named_clip_blob({"Hips"}, {"Head", "smile", "Face", "smile", "Nope", "jaw", "Body", "missing",
                                                 "Body", "blink"}));
  LogRecorder log;
  // Starts at a wrong value to show that the call writes the count.
  u32 bound = 99;
  i32* map = animation_curve_remap_create(&ta.a, (const AnimationBlobAsset*)clip.data, m, &bound);
  ASSERT_TRUE(map);
  // An exact pair binds directly: Head smile to 2, Body blink to 1. With an unknown mesh the
  // target name alone decides if it is unique: "jaw" exists once and binds to 3, but "smile"
  // exists in two meshes and stays at -1. Body has no "missing" either.
  i32 want[5] = {2, -1, 3, -1, 1};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(map[i], want[i]) << i;
  EXPECT_EQ(bound, 3u);
  EXPECT_EQ(log.count("animation: 2 of 5 clip curves bind to no morph target of the model (first: 'smile')"), 1u);
  EXPECT_EQ(log.count("bind to no morph target"), 1u);
  // The map belongs to the caller, who returns it to the allocator it came from.
  ta.a.free(ta.a.ctx, map);
  // Fewer than two names per curve: no map.
  BlobWriter w(sizeof(AnimationBlobAsset));
  ExactBlob short_names(anim_named_clip_blob({"Hips"}, {"Head", "smile"}));
  AnimationBlobAsset* c = (AnimationBlobAsset*)short_names.data;
  // Two curves need four names, but the blob holds only the one pair.
  c->curve_count = 2;
  EXPECT_EQ(animation_curve_remap_create(&ta.a, c, m, &bound), nullptr);
  EXPECT_EQ(bound, 0u);
}

// Sampling through a remap: driven joints take the clip's pose, others the weighted rest pose,
// curves land on their morph targets.
TEST(AnimationRemap, SampleThroughRemap) {
  AnimContext tc;
  TestAllocator ta;
  std::string bytes = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
  ExactBlob clip(bytes);
  const AnimationBlobAsset* c = (const AnimationBlobAsset*)clip.data;
  // Model joints: clip joint 3, an unknown joint, clip joint 0.
  ModelJointDesc extra = joint("Extra", -1);
  extra.ibm[12] = -4.0f;  // bind at x = 4
  // Model joint 0 reads clip joint 3 and joint 2 reads clip joint 0, so the order is reversed as
  // well as reduced. Curve c3 lands on morph target 0 and c0 on target 2; "zz" has no curve.
  ExactBlob model(anim_model_blob({joint("j3", -1), extra, joint("rig:j0", -1)}, {0, 1, 2}, {},
                                  {{"Mesh", {"c3", "zz", "c0"}}}, k_t0, k_q0, 1.0f));
  AnimationRemap* r = animation_remap_create(&ta.a, c, (const ModelBlobAsset*)model.data);
  ASSERT_TRUE(r && r->joint_map && r->curve_map);
  EXPECT_EQ(r->bound_curve_count, 2u);
  AnimationState s{};
  s.animation = c;
  s.time = 0.77f;
  s.weight = 0.5f;
  JointPose direct[5];
  f32 dc[4];
  // The sample without a remap is the reference. Its values already carry the weight 0.5, so the
  // remapped ones can be compared with no further scaling.
  animation_clip_sample(&s, direct, 5, dc);
  s.remap = r;
  JointPose out[3];
  // Starting from 1 instead of 0 shows that curves are added to the morph weights and that the
  // unbound target is left alone.
  f32 morph[3] = {1.0f, 1.0f, 1.0f};
  animation_state_sample(&s, out, 3, morph, 3);
  // Compared bit for bit: the remap may only move a sampled pose to another slot, not recompute
  // it.
  EXPECT_EQ(memcmp(&out[0], &direct[3], sizeof(JointPose)), 0);
  EXPECT_EQ(memcmp(&out[2], &direct[0], sizeof(JointPose)), 0);
  EXPECT_FLOAT_EQ(out[1].translation.x, 2.0f);  // rest pose x = 4, weight 0.5
  // The rotation is scaled by the weight like the rest and is not normalized at this stage: the
  // identity's w of 1 becomes 0.5.
  EXPECT_FLOAT_EQ(out[1].rotation.w, 0.5f);
  EXPECT_FLOAT_EQ(out[1].scale, 0.5f);
  EXPECT_FLOAT_EQ(morph[0], 1.0f + dc[3]);
  EXPECT_FLOAT_EQ(morph[1], 1.0f);
  EXPECT_FLOAT_EQ(morph[2], 1.0f + dc[0]);
  animation_remap_destroy(&ta.a, r);
}

}  // namespace
