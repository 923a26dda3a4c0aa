// The evaluation pass of GPU animation on lavapipe (in a child process with its own device): the
// palette and morph weights it computes from the words equal the animation module's sampling,
// blending and skinning of the same clip through its remap (every joint and skin bind, several
// times, a loop wrap, a non-looping clip held past its end, a cross-fade and a four-layer one at
// mid-fade, after the clock's rebase; a chain named like the clip's joints and a reordered
// skeleton with a joint the clip does not drive, skin binds and targets spread over two meshes; an
// armature rotation off unit length), and the pass clears the dirty queue.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/animation/anim_test_util.h"
#include "engine/rendering/renderer_gpu_anim.h"
#include "lib/formats/formats_types.h"

struct GpuAnimRendererRig;
struct RendererState;
int gpu_anim_renderer_child(int (*body)(void* user), void* user);
GpuAnimRendererRig* gpu_anim_renderer_create();
void gpu_anim_renderer_destroy(GpuAnimRendererRig* rig);
RendererState* gpu_anim_renderer(GpuAnimRendererRig* rig);
u64 gpu_anim_renderer_instance(GpuAnimRendererRig* rig, u32 matrices, u32 gpu_animated);
void gpu_anim_test_palette(RendererState* r, u32 offset, u32 count, f32* out);

struct RendererTransform {
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
};

namespace {

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      fails++;                                                           \
    }                                                                    \
  } while (0)

struct Heap {
  Allocator a{};
  static void* alloc(void*, u64 size, u64, i32 zero) { return zero ? calloc(1, size) : malloc(size); }
  static void* re(void*, void* p, u64 size, i32) { return realloc(p, size); }
  static void fr(void*, void* p) { free(p); }
  Heap() {
    a.alloc = alloc;
    a.realloc = re;
    a.free = fr;
  }
};

ModelJointDesc joint(const char* name, i32 parent, f32 x, f32 radius) {
  return ModelJointDesc{name, parent, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, 0, 0, 1}, radius};
}

// The armature rotation is a unit quaternion times `length` (both paths pose under the rotation
// it stands for).
std::string chain_model(f32 length = 1.0f) {
  std::vector<ModelJointDesc> j;
  for (u32 i = 0; i < 5; i++) j.push_back(joint(("j" + std::to_string(i)).c_str(), (i32)i - 1, (f32)i, 0.5f));
  const f32 t[3] = {0.5f, -1, 0.25f};
  const f32 q[4] = {0.19802951f * length, -0.39605902f * length, 0.09901475f * length, 0.89113279f * length};
  return anim_model_blob(j, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 2.0f);
}

// Joints in another order than the clip's (one the clip does not know, posed at rest), a branch,
// a joint order listing children before a later parent, two skin binds and two meshes (targets
// c2, c0, zz and c1).
std::string mixed_model() {
  std::vector<ModelJointDesc> j = {joint("j3", 4, 3, 0.25f), joint("j0", -1, 0, 0.5f), joint("j1", 1, 1, 0.125f),
                                   joint("x", 1, 1.5f, 1.0f), joint("j2", 2, 2, 0.75f)};
  j[3].ibm[13] = 0.5f;
  SkinBindBlobAsset b0 = {}, b1 = {};
  for (u32 i = 0; i < 16; i++) b0.inverse_bind_matrix[i] = b1.inverse_bind_matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  b0.inverse_bind_matrix[12] = 0.25f;
  b1.inverse_bind_matrix[1] = 0.5f;
  b0.joint = 4, b0.bound_radius = 2.0f;
  b1.joint = 0, b1.bound_radius = 0.5f;
  const f32 t[3] = {1, -2, 0.5f}, q[4] = {0.0f, 0.0f, 0.70710678f, 0.70710678f};
  return anim_model_blob(j, {1, 2, 3, 4, 0}, {b0, b1}, {{"Mesh", {"c2", "c0", "zz"}}, {"Other", {"c1"}}}, t, q, 2.0f);
}

// The animation module's palette (J + S matrices) and morph weights (T) for layers (clip time,
// weight) of one clip on the model, through the module's remap as the CPU path plays it.
void cpu_reference(const ModelBlobAsset* m, AnimationRemap* remap, const AnimationBlobAsset* a, const f32* times,
                   const f32* weights, u32 n, u32 loop, f32* matrices, f32* morph) {
  const u32 J = 5, S = model_skin_matrix_count(m) - J, T = model_blendshape_target_count(m);
  std::vector<JointPose> pose(J);
  std::vector<f32> w(T ? T : 1, 0.0f);
  AnimationBlendAccumulator acc = {};
  acc.pose = pose.data();
  acc.joint_count = J;
  acc.weights = w.data();
  acc.weight_count = T;
  for (u32 i = 0; i < n; i++) {
    AnimationState st = {};
    st.animation = a;
    st.time = times[i];
    st.speed = 1.0f;
    st.weight = weights[i];
    st.loop = loop;
    st.remap = remap;
    animation_blend_state(&acc, &st);
  }
  for (u32 j = 0; j < J; j++) {
    JointPose& p = pose[j];
    p.translation = v3_scale(p.translation, 1.0f / acc.total_weight);
    p.scale /= acc.total_weight;
    const f32 len = sqrtf(quat_dot(p.rotation, p.rotation));
    p.rotation = quat{p.rotation.x / len, p.rotation.y / len, p.rotation.z / len, p.rotation.w / len};
  }
  AnimationPoseBuffers b = {};
  b.joint_count = J;
  b.pose = pose.data();
  b.skin_matrices = matrices;
  b.skin_matrix_capacity = J + S;
  animation_poses_to_matrices(&b, m);
  for (u32 k = 0; k < T; k++) morph[k] = w[k] / acc.total_weight;
}

// The largest difference relative to the reference's magnitude (at least 1).
f32 max_diff(const f32* got, const f32* want, u32 n) {
  f32 d = 0.0f;
  for (u32 i = 0; i < n; i++) d = fmaxf(d, fabsf(got[i] - want[i]) / fmaxf(1.0f, fabsf(want[i])));
  return d;
}

// Every case on one model (palette size P, T morph targets).
int evaluation_on(GpuAnimRendererRig* rr, const std::string& model_bytes, u32 P, u32 T) {
  int fails = 0;
  RendererState* r = gpu_anim_renderer(rr);
  Heap heap;
  GpuAnimSystem sys;
  GpuAnimDesc desc = {4, 4, 8, 8, 4096, 1u << 20};
  gpu_anim_system_create(&sys, &desc, &heap.a);
  GpuAnimSystem* s = &sys;
  const std::string clip_raw = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
  ExactBlob model(model_bytes), clip(clip_raw);
  const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
  const AnimationBlobAsset* a = (const AnimationBlobAsset*)clip.data;
  AnimationRemap* remap = animation_remap_create(&heap.a, a, m);
  CHECK(remap != nullptr && model_skin_matrix_count(m) == P && model_blendshape_target_count(m) == T);
  const u64 rig = gpu_anim_rig_register(s, m);
  const u64 c = gpu_anim_clip_register(s, a);
  const u64 b = gpu_anim_bind(s, m, rig, a, c);
  const RendererTransform at = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  GpuAnimEntityDesc d = {rig, gpu_anim_renderer_instance(rr, P, 1), &at};
  const u64 e = gpu_anim_entity_create(s, r, &d);
  CHECK(rig && c && b && e && remap);
  if (!e || !remap) return fails + 1;
  const f32 len = a->length;
  CHECK(len > 0.0f);
  std::vector<f32> got(12 * P), want(12 * P), gw(T), ww(T);

  // Nothing plays yet: nothing is written.
  CHECK(gpu_anim_evaluate_entity(s, e, got.data(), gw.data()) == 0);

  auto compare = [&](const char* what, f32 tolerance) {
    CHECK(gpu_anim_evaluate_entity(s, e, got.data(), gw.data()) == P);
    const f32 dm = max_diff(got.data(), want.data(), 12 * P), dw = max_diff(gw.data(), ww.data(), T);
    if (dm > tolerance || dw > tolerance) {
      fprintf(stderr, "%s (palette %u): palette off by %g, weights by %g\n", what, P, dm, dw);
      fails++;
    }
  };

  // One layer: start times across the clip, one past its end that wraps, one held at its end.
  struct Case {
    f32 start, advance, want_time;
    u32 loop;
  } cases[] = {
      {0.0f, 0.0f, 0.0f, 1},
      {0.1f * len, 0.0f, 0.1f * len, 1},
      {0.37f * len, 0.0f, 0.37f * len, 1},
      {0.5f * len, 0.2f * len, 0.7f * len, 1},
      {0.9f * len, 0.3f * len, 0.2f * len, 1},  // wraps
      {0.9f * len, 0.3f * len, len, 0},         // held at the end
      {0.2f * len, 0.1f * len, 0.3f * len, 0},
  };
  for (const Case& k : cases) {
    GpuAnimPlayDesc pd = {1.0f, k.loop, k.start, 0.0f};
    gpu_anim_entity_play(s, e, b, &pd);
    gpu_anim_advance_clips(s, k.advance);
    const f32 one = 1.0f;
    cpu_reference(m, remap, a, &k.want_time, &one, 1, k.loop, want.data(), ww.data());
    compare("one layer", 1e-5f);
  }

  // A cross-fade at mid-fade: the new layer at weight 0.5, the old one fading from 1 to 0.5.
  {
    GpuAnimPlayDesc first = {1.0f, 1, 0.2f * len, 0.0f};
    gpu_anim_entity_play(s, e, b, &first);
    GpuAnimPlayDesc second = {1.0f, 1, 0.6f * len, 0.4f};
    gpu_anim_entity_play(s, e, b, &second);
    gpu_anim_advance_clips(s, 0.2f);
    const f32 times[2] = {fmodf(0.6f * len + 0.2f, len), fmodf(0.2f * len + 0.2f, len)}, weights[2] = {0.5f, 0.5f};
    cpu_reference(m, remap, a, times, weights, 2, 1, want.data(), ww.data());
    compare("cross-fade", 1e-5f);
  }

  // Four layers at mid-fade: each new layer fades in over 0.4 s while the ones playing fade out
  // from the weight they had (heaviest first after the new one). Played 0.1 s apart and read
  // 0.2 s after the fourth: 0.5 for the newest, then 0.75 x 0.75 x 0.5, 0.25 x 0.5 and
  // 0.25 x 0.75 x 0.5.
  {
    const f32 starts[4] = {0.1f * len, 0.3f * len, 0.5f * len, 0.7f * len};
    for (u32 k = 0; k < 4; k++) {
      GpuAnimPlayDesc pd = {1.0f, 1, starts[k], k ? 0.4f : 0.0f};
      gpu_anim_entity_play(s, e, b, &pd);
      gpu_anim_advance_clips(s, k < 3 ? 0.1f : 0.2f);
    }
    CHECK(gpu_anim_entity_get(s, e)->layer_count == 4);
    const f32 times[4] = {fmodf(starts[3] + 0.2f, len), fmodf(starts[0] + 0.5f, len), fmodf(starts[2] + 0.3f, len),
                          fmodf(starts[1] + 0.4f, len)};
    const f32 weights[4] = {0.5f, 0.28125f, 0.125f, 0.09375f};
    cpu_reference(m, remap, a, times, weights, 4, 1, want.data(), ww.data());
    compare("four layers", 1e-4f);
  }

  // After 1,024.5 s the base moves; a looping layer still evaluates at its wrapped time.
  {
    GpuAnimPlayDesc pd = {1.0f, 1, 0.0f, 0.0f};
    gpu_anim_entity_play(s, e, b, &pd);
    gpu_anim_advance_clips(s, 1024.5f);
    const f32 t = (f32)fmod(1024.5, (double)len), one = 1.0f;
    cpu_reference(m, remap, a, &t, &one, 1, 1, want.data(), ww.data());
    compare("rebase", 1e-4f);
  }

  // The pass writes the entity's palette into the instance's palette slots, then clears the queue
  // and the flags.
  CHECK(s->dirty_count > 0);
  CHECK(gpu_anim_evaluate_entity(s, e, want.data(), ww.data()) == P);
  std::vector<f32> before(12 * P);
  const u32 slot0 = gpu_anim_entity_get(s, e)->palette_offset;
  gpu_anim_test_palette(r, slot0, P, before.data());
  CHECK(memcmp(before.data(), want.data(), 48 * P) != 0);
  gpu_anim_evaluate(s);
  gpu_anim_test_palette(r, slot0, P, got.data());
  CHECK(memcmp(got.data(), want.data(), 48 * P) == 0);
  CHECK(s->dirty_count == 0 && s->queued[(u32)e] == 0 && s->layers_dirty[(u32)e] == 0);
  animation_remap_destroy(&heap.a, remap);
  gpu_anim_system_destroy(s);
  return fails;
}

int evaluation(void*) {
  int fails = 0;
  AnimContext ctx;
  LogRecorder log;
  GpuAnimRendererRig* rr = gpu_anim_renderer_create();
  fails += evaluation_on(rr, chain_model(), 5, 4);
  fails += evaluation_on(rr, mixed_model(), 7, 4);
  // An armature rotation off unit length: the rig record and the animation module both take the
  // rotation it stands for, so the palettes agree with each other and with the unit model's.
  fails += evaluation_on(rr, chain_model(1.7f), 5, 4);
  {
    const std::string unit_bytes = chain_model(), long_bytes = chain_model(1.7f), short_bytes = chain_model(0.6f);
    ExactBlob unit(unit_bytes), longer(long_bytes), shorter(short_bytes);
    std::vector<JointPose> pose(5);
    for (u32 j = 0; j < 5; j++) pose[j] = JointPose{v3{0.1f * (f32)j, 1.0f, -0.5f}, quat{0.0f, 0.6f, 0.0f, 0.8f}, 1.25f};
    f32 m[3][60];
    const ExactBlob* blobs[3] = {&unit, &longer, &shorter};
    for (u32 k = 0; k < 3; k++) {
      AnimationPoseBuffers b = {};
      b.joint_count = 5;
      b.pose = pose.data();
      b.skin_matrices = m[k];
      b.skin_matrix_capacity = 5;
      animation_poses_to_matrices(&b, (const ModelBlobAsset*)blobs[k]->data);
    }
    CHECK(max_diff(m[1], m[0], 60) < 1e-5f && max_diff(m[2], m[0], 60) < 1e-5f);
  }
  gpu_anim_renderer_destroy(rr);
  return fails;
}

}  // namespace

TEST(GpuAnimEvaluate, PaletteAndWeightsEqualTheAnimationModule) { EXPECT_EQ(gpu_anim_renderer_child(evaluation, nullptr), 0); }
