// Clip decoding and sampling against an independent numpy encoder and reference sampler, the
// load-time clip check, and corrupted clips sampled under the sanitizer.
#include <math.h>
#include <stdio.h>

#include <sstream>

#include "anim_test_util.h"

namespace {

// One sampling request with its expected answer. values holds eight floats for each joint written,
// then the curves when with_curves is set; tol holds the allowed error for the value at the same
// index.
struct Expect {
  f32 time, weight;
  u32 out_count, with_curves;
  std::vector<f32> values;
  std::vector<f64> tol;
};

// Reads whitespace-separated records: a tag that is dropped, four settings, a count n, then n
// values and n tolerances. A missing file yields an empty list.
std::vector<Expect> read_expectations(const std::string& path) {
  std::vector<Expect> out;
  std::istringstream in(anim_read_file(path));
  std::string tag;
  while (in >> tag) {
    Expect e;
    u32 n;
    in >> e.time >> e.weight >> e.out_count >> e.with_curves >> n;
    e.values.resize(n);
    e.tol.resize(n);
    for (auto& v : e.values) in >> v;
    for (auto& t : e.tol) in >> t;
    out.push_back(e);
  }
  return out;
}

// Runs the generic blob check, then the clip check. It uses EXPECT because the ASSERT macros need
// a function returning void. The result points into b, so b must outlive it.
const AnimationBlobAsset* checked(const ExactBlob& b) {
  const char* reason = nullptr;
  EXPECT_TRUE(blob_validate_ex(b.data, b.size, &type_info_animation_blob_asset, &reason)) << reason;
  EXPECT_TRUE(animation_clip_check((const AnimationBlobAsset*)b.data, &reason)) << reason;
  return (const AnimationBlobAsset*)b.data;
}

TEST(AnimationClip, DecodesNumpyClipsWithinOneQuantisationStep) {
  AnimContext tc;
  const std::string& dir = anim_clip_model_dir();
  ASSERT_FALSE(dir.empty());
  for (const char* name : {"main_loop0", "main_loop1", "one_sample", "length_zero"}) {
    SCOPED_TRACE(name);
    ExactBlob blob(anim_read_file(dir + "/" + name + ".bin"));
    ASSERT_GT(blob.size, 288u);
    const AnimationBlobAsset* clip = checked(blob);
    std::vector<Expect> ex = read_expectations(dir + "/" + name + ".txt");
    ASSERT_GE(ex.size(), 3u);
    u32 exact = 0;
    for (const Expect& e : ex) {
      AnimationState s{};
      s.animation = clip;
      s.time = e.time;
      s.weight = e.weight;
      // One pose and one curve more than the clip has, all filled with 7, leave a marker behind
      // the data even when out_count covers every joint.
      std::vector<JointPose> poses(clip->joint_count + 1, JointPose{{7, 7, 7}, {7, 7, 7, 7}, 7});
      std::vector<f32> curves(clip->curve_count + 1, 7.0f);
      animation_clip_sample(&s, poses.data(), e.out_count, e.with_curves ? curves.data() : nullptr);
      u32 written = std::min(e.out_count, clip->joint_count);
      std::vector<f32> got;
      for (u32 j = 0; j < written; ++j) {
        // The pose is read as eight floats in a row, in the order the expectations use: three of
        // translation, four of rotation, one of scale.
        const f32* p = (const f32*)&poses[j];
        got.insert(got.end(), p, p + 8);
      }
      // Joints past out_count are untouched.
      if (written < poses.size()) {
        EXPECT_EQ(poses[written].scale, 7.0f);
      }
      if (e.with_curves) {
        got.insert(got.end(), curves.begin(), curves.begin() + clip->curve_count);
      }
      else {
        EXPECT_EQ(curves[0], 7.0f);
      }
      ASSERT_EQ(got.size(), e.values.size()) << "t=" << e.time;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], e.values[i], e.tol[i]) << "t=" << e.time << " w=" << e.weight << " value " << i;
        // Counts bit-equal results among the values with the tightest tolerance. Zeros are left
        // out, since they could match without any real decoding.
        if (e.tol[i] <= 2.1e-6 && e.values[i] != 0.0f) exact += got[i] == e.values[i];
      }
    }
    if (clip->num_samples > 8) {
      EXPECT_GT(exact, 0u);
    }
  }
}

// Width code 24 stores the float itself: sampled at the frame's own time it comes back bit for bit.
TEST(AnimationClip, RawWidthIsBitExact) {
  AnimContext tc;
  ExactBlob blob(anim_read_file(anim_clip_model_dir() + "/main_loop0.bin"));
  const AnimationBlobAsset* clip = checked(blob);
  std::vector<Expect> ex = read_expectations(anim_clip_model_dir() + "/main_loop0.txt");
  // Segment 2 (samples 16..23) stores every track raw: compare exactly with the reference's values.
  u32 compared = 0;
  // Relies on the reference file opening with one record per sample in sample order, so that
  // ex[16] belongs to sample 16.
  for (u32 smp = 16; smp < 24; ++smp) {
    const Expect& e = ex[smp];
    AnimationState s{};
    s.animation = clip;
    s.time = e.time;
    s.weight = 1.0f;
    JointPose poses[5];
    f32 curves[4];
    animation_clip_sample(&s, poses, 5, curves);
    // Translations of joint 0 and 3 and scale of joint 2 are animated, non-step tracks.
    for (u32 j : {0u, 3u}) {
      for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(((f32*)&poses[j])[k], e.values[8 * j + k]);
        ++compared;
      }
    }
    EXPECT_EQ(poses[2].scale, e.values[8 * 2 + 7]);
    // Five joints of eight floats fill indices 0 to 39, which puts the first curve at 40.
    EXPECT_EQ(curves[0], e.values[40]);
  }
  // 8 samples times 2 joints times 3 components; the scale and curve comparisons aren't counted.
  EXPECT_EQ(compared, 48u);
}

TEST(AnimationClip, SmallestThreeAndEdgeValues) {
  struct Case {
    u32 index;
    quat want;
  } cases[] = {{0, {0.5f, 0.1f, 0.2f, 0.3f}}, {1, {0.1f, 0.5f, 0.2f, 0.3f}}, {2, {0.1f, 0.2f, 0.5f, 0.3f}},
               {3, {0.1f, 0.2f, 0.3f, 0.5f}}, {9, {0.1f, 0.2f, 0.3f, 0.5f}}};
  // The rebuilt component is sqrt(0.86), about 0.927. In the want column 0.5 is just a marker for
  // where it belongs, and index 9 has to give the same result as index 3.
  f32 d = sqrtf(1.0f - 0.01f - 0.04f - 0.09f);
  for (auto& c : cases) {
    quat q = animation_quat_from_smallest_three(0.1f, 0.2f, 0.3f, c.index);
    const f32* g = &q.x;
    const f32* w = &c.want.x;
    for (u32 i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(g[i], w[i] == 0.5f ? d : w[i]) << c.index << " " << i;
  }
  // a^2 + b^2 + c^2 slightly above 1: the absolute value keeps the root real.
  quat q = animation_quat_from_smallest_three(0.6f, 0.6f, 0.53f, 3);
  // The squares add up to 0.36 + 0.36 + 0.2809 = 1.0009, so the root is taken of 0.0009 and w
  // comes out near 0.03.
  EXPECT_TRUE(q.w >= 0.0f && q.w < 0.05f) << q.w;
}

// Every truncation and single-byte change is refused by the checks or samples inside the blob.
TEST(AnimationClip, CorruptedClipsAreRefusedOrSampleSafely) {
  AnimContext tc;
  for (const char* name : {"one_sample", "length_zero", "main_loop1"}) {
    std::string good = anim_read_file(anim_clip_model_dir() + "/" + name + ".bin");
    ASSERT_FALSE(good.empty());
    u32 accepted = 0, refused = 0;
    // Counts one variant as refused or accepted, and samples the accepted ones. The output sizes
    // come from the changed clip's own counts, so they are read after both checks have passed. The
    // times reach from before the start to far past the end.
    auto run = [&](const std::string& bytes) {
      ExactBlob b(bytes);
      if (!blob_validate_ex(b.data, b.size, &type_info_animation_blob_asset, nullptr) ||
          !animation_clip_check((const AnimationBlobAsset*)b.data, nullptr)) {
        ++refused;
        return;
      }
      ++accepted;
      const AnimationBlobAsset* clip = (const AnimationBlobAsset*)b.data;
      std::vector<JointPose> poses(clip->joint_count + 1);
      std::vector<f32> curves(clip->curve_count + 1);
      for (f32 t : {-1.0f, 0.0f, 0.37f, 1.0f, 1.99f, 2.0f, 50.0f}) {
        AnimationState s{};
        s.animation = clip;
        s.time = t;
        s.weight = 1.0f;
        animation_clip_sample(&s, poses.data(), clip->joint_count, curves.data());
      }
    };
    for (u32 n = 0; n < good.size(); ++n) run(good.substr(0, n));
    for (u32 i = 0; i < good.size(); ++i) {
      // Flips the lowest bit, a middle bit, the top bit and then all eight bits of the byte.
      for (u8 x : {0x01, 0x10, 0x80, 0xFF}) {
        std::string bad = good;
        bad[i] = (char)(bad[i] ^ x);
        run(bad);
      }
    }
    // Truncations make up good.size() runs and byte changes four times as many, so a count above
    // good.size() means at least one byte change was refused. The accepted count shows that
    // sampling was reached at all.
    EXPECT_GT(refused, good.size());
    EXPECT_GT(accepted, 0u);
  }
}

// The check's refusals: each fault named by the load check is refused with its own reason.
TEST(AnimationClip, CheckRefusesInconsistentCounts) {
  AnimContext tc;
  std::string good = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
  struct Case {
    u32 offset;
    u32 value;
    const char* reason;
  } cases[] = {
      {64, 6, "track_class"},                 // joint_count
      {264, 3, "track_class"},                // curve_count
      {72, 10, "animated track"},              // animated_track_count
      {76, 5, "animated track"},              // animated_comp_count
      {80, 3, "segment table"},               // segment_count
      {68, 16, "ascending"},                  // num_samples below the last start
      {68, 400, "past sample_bits"},          // frames past the bit array
  };
  for (auto& c : cases) {
    std::string bad = good;
    memcpy(&bad[c.offset], &c.value, 4);
    ExactBlob b(bad);
    // The generic validation has to pass here, so that the refusal below is known to come from the
    // clip check.
    ASSERT_TRUE(blob_validate_ex(b.data, b.size, &type_info_animation_blob_asset, nullptr));
    const char* reason = nullptr;
    EXPECT_FALSE(animation_clip_check((const AnimationBlobAsset*)b.data, &reason)) << c.offset;
    EXPECT_TRUE(reason && strstr(reason, c.reason)) << c.offset << ": " << (reason ? reason : "");
  }
  // A stride shorter than its tracks, a kind above 2, a first start not 0, an empty track offset table.
  const AnimationBlobAsset* clip = (const AnimationBlobAsset*)good.data();
  // Turns a pointer field into the byte position of its data: the field's own position plus its
  // self-relative offset. A field at byte 200 with offset 88 leads to byte 288. Positions measured
  // in good also hold for its copies.
  auto at = [&](const BlobPtr* p) { return (u32)((const u8*)p - (const u8*)clip) + (u32)p->offset; };
  {
    std::string bad = good;
    u32 z = 1;
    memcpy(&bad[at(&clip->segment_stride)], &z, 4);
    ExactBlob b(bad);
    const char* reason = nullptr;
    EXPECT_FALSE(animation_clip_check((const AnimationBlobAsset*)b.data, &reason));
    EXPECT_TRUE(reason && strstr(reason, "stride"));
  }
  {
    std::string bad = good;
    bad[at(&clip->track_class)] = 3;
    ExactBlob b(bad);
    const char* reason = nullptr;
    EXPECT_FALSE(animation_clip_check((const AnimationBlobAsset*)b.data, &reason));
    EXPECT_TRUE(reason && strstr(reason, "kind"));
  }
  {
    std::string bad = good;
    u32 one = 1;
    memcpy(&bad[at(&clip->segment_starts)], &one, 4);
    ExactBlob b(bad);
    EXPECT_FALSE(animation_clip_check((const AnimationBlobAsset*)b.data, nullptr));
  }
  {
    std::string old = good;
    // A blob pointer starts with its 4-byte offset, so this clears the size behind it and leaves
    // the offset alone. The clip must still be accepted without that table.
    memset(&old[200 + 4], 0, 4);  // segment_track_bit_offset empty, as in older clips
    ExactBlob b(old);
    EXPECT_TRUE(animation_clip_check((const AnimationBlobAsset*)b.data, nullptr));
  }
}

TEST(AnimationClip, ResolveFailsTheAssetWithALogLine) {
  AnimContext tc;
  std::string good = anim_read_file(anim_clip_model_dir() + "/one_sample.bin");
  ExactBlob ok(good);
  AssetResolveContext ctx{};
  ctx.blob = ok.data;
  ctx.size = ok.size;
  ctx.result = ok.data;
  ctx.path = "clips/ok";
  EXPECT_EQ(animation_resolve_clip(&ctx), ok.data);
  std::string bad = good;
  u32 v = 2;
  memcpy(&bad[64], &v, 4);
  ExactBlob b(bad);
  ctx.blob = ctx.result = b.data;
  ctx.path = "clips/bad";
  // Installed after the good clip was resolved, so the one line counted below comes from the bad
  // clip.
  LogRecorder log;
  EXPECT_EQ(animation_resolve_clip(&ctx), nullptr);
  EXPECT_EQ(log.count("animation: clip 'clips/bad' refused"), 1u);
}

// The tests above write to fixed byte positions and read a pose as eight floats, so a moved field
// must show up here. A pose is 12 bytes of translation, 16 of rotation and 4 of scale, 32 in all.
TEST(AnimationClip, ReflectedLayoutMatchesTheRecord) {
  EXPECT_EQ(type_info_animation_blob_asset.size, 288u);
  EXPECT_EQ(type_info_joint_pose.size, 32u);
  EXPECT_EQ(offsetof(AnimationBlobAsset, curve_names), 268u);
  EXPECT_EQ(offsetof(AnimationBlobAsset, sample_bits), 232u);
  EXPECT_EQ(offsetof(JointPose, rotation), 12u);
  EXPECT_EQ(offsetof(JointPose, scale), 28u);
}

}  // namespace
