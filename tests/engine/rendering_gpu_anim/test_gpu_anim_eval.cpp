// The evaluation pass of GPU animation on lavapipe (in a child process with its own device): the
// palette and morph weights it computes from the words equal the animation module's sampling,
// blending and skinning of the same clip (every joint, several times, a loop wrap, a non-looping
// clip held past its end, a cross-fade at mid-fade, after the clock's rebase), and the pass
// clears the dirty queue.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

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

std::string chain_model() {
  std::vector<ModelJointDesc> j;
  for (u32 i = 0; i < 5; i++) j.push_back(joint(("j" + std::to_string(i)).c_str(), (i32)i - 1, (f32)i, 0.5f));
  const f32 t[3] = {0.5f, -1, 0.25f}, q[4] = {0.19802951f, -0.39605902f, 0.09901475f, 0.89113279f};  // unit length
  return anim_model_blob(j, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 2.0f);
}

// The animation module's palette and curves for layers (clip time, weight) of one clip.
void cpu_reference(const ModelBlobAsset* m, const AnimationBlobAsset* a, const f32* times, const f32* weights, u32 n, u32 loop,
                   f32* matrices, f32* curves) {
  const u32 J = 5, K = a->curve_count;
  std::vector<JointPose> pose(J);
  std::vector<f32> sampled(K ? K : 1), total(K ? K : 1, 0.0f);
  AnimationBlendAccumulator acc = {};
  acc.pose = pose.data();
  acc.joint_count = J;
  for (u32 i = 0; i < n; i++) {
    AnimationState st = {};
    st.animation = a;
    st.time = times[i];
    st.speed = 1.0f;
    st.weight = weights[i];
    st.loop = loop;
    animation_blend_state(&acc, &st);
    animation_clip_sample(&st, std::vector<JointPose>(J).data(), J, sampled.data());
    for (u32 k = 0; k < K; k++) total[k] += sampled[k];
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
  b.skin_matrix_capacity = J;
  animation_poses_to_matrices(&b, m);
  for (u32 k = 0; k < K; k++) curves[k] = total[k] / acc.total_weight;
}

// The largest difference relative to the reference's magnitude (at least 1).
f32 max_diff(const f32* got, const f32* want, u32 n) {
  f32 d = 0.0f;
  for (u32 i = 0; i < n; i++) d = fmaxf(d, fabsf(got[i] - want[i]) / fmaxf(1.0f, fabsf(want[i])));
  return d;
}

int evaluation(void*) {
  int fails = 0;
  AnimContext ctx;
  LogRecorder log;
  GpuAnimRendererRig* rr = gpu_anim_renderer_create();
  RendererState* r = gpu_anim_renderer(rr);
  {
    Heap heap;
    GpuAnimSystem sys;
    GpuAnimDesc desc = {4, 4, 8, 8, 4096, 1u << 20};
    gpu_anim_system_create(&sys, &desc, &heap.a);
    GpuAnimSystem* s = &sys;
    const std::string clip_raw = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
    ExactBlob model(chain_model()), clip(clip_raw);
    const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
    const AnimationBlobAsset* a = (const AnimationBlobAsset*)clip.data;
    CHECK(a->curve_count == 4);
    const u64 rig = gpu_anim_rig_register(s, m);
    const u64 c = gpu_anim_clip_register(s, a);
    const u64 b = gpu_anim_bind(s, m, rig, a, c);
    const RendererTransform at = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    GpuAnimEntityDesc d = {rig, gpu_anim_renderer_instance(rr, 5, 1), &at};
    const u64 e = gpu_anim_entity_create(s, r, &d);
    CHECK(rig && c && b && e);
    const f32 len = a->length;
    CHECK(len > 0.0f);
    f32 got[60], want[60], gw[4], ww[4];

    // Nothing plays yet: nothing is written.
    CHECK(gpu_anim_evaluate_entity(s, e, got, gw) == 0);

    // One looping layer: start times across the clip, and one past its end that wraps.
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
      cpu_reference(m, a, &k.want_time, &one, 1, k.loop, want, ww);
      CHECK(gpu_anim_evaluate_entity(s, e, got, gw) == 5);
      const f32 dm = max_diff(got, want, 60), dw = max_diff(gw, ww, 4);
      if (dm > 1e-5f || dw > 1e-5f) {
        fprintf(stderr, "start %g advance %g loop %u: palette off by %g, weights by %g\n", k.start, k.advance, k.loop, dm, dw);
        fails++;
      }
    }

    // A cross-fade at mid-fade: the new layer at weight 0.5, the old one fading from 1 to 0.5.
    {
      GpuAnimPlayDesc first = {1.0f, 1, 0.2f * len, 0.0f};
      gpu_anim_entity_play(s, e, b, &first);
      GpuAnimPlayDesc second = {1.0f, 1, 0.6f * len, 0.4f};
      gpu_anim_entity_play(s, e, b, &second);
      gpu_anim_advance_clips(s, 0.2f);
      const f32 times[2] = {fmodf(0.6f * len + 0.2f, len), fmodf(0.2f * len + 0.2f, len)}, weights[2] = {0.5f, 0.5f};
      cpu_reference(m, a, times, weights, 2, 1, want, ww);
      CHECK(gpu_anim_evaluate_entity(s, e, got, gw) == 5);
      CHECK(max_diff(got, want, 60) <= 1e-4f && max_diff(gw, ww, 4) <= 1e-4f);
      if (max_diff(got, want, 60) > 1e-4f) fprintf(stderr, "cross-fade: off by %g\n", max_diff(got, want, 60));
    }

    // After 1,024.5 s the base moves; a looping layer still evaluates at its wrapped time.
    {
      GpuAnimPlayDesc pd = {1.0f, 1, 0.0f, 0.0f};
      gpu_anim_entity_play(s, e, b, &pd);
      gpu_anim_advance_clips(s, 1024.5f);
      const f32 t = (f32)fmod(1024.5, (double)len);
      const f32 one = 1.0f;
      cpu_reference(m, a, &t, &one, 1, 1, want, ww);
      CHECK(gpu_anim_evaluate_entity(s, e, got, gw) == 5);
      CHECK(max_diff(got, want, 60) <= 1e-4f);
      if (max_diff(got, want, 60) > 1e-4f) fprintf(stderr, "rebase: off by %g\n", max_diff(got, want, 60));
    }

    // The pass writes the instance and clears the queue and the flags.
    CHECK(s->dirty_count > 0);
    gpu_anim_evaluate(s);
    CHECK(s->dirty_count == 0 && s->queued[(u32)e] == 0 && s->layers_dirty[(u32)e] == 0);
    gpu_anim_system_destroy(s);
  }
  gpu_anim_renderer_destroy(rr);
  return fails;
}

}  // namespace

TEST(GpuAnimEvaluate, PaletteAndWeightsEqualTheAnimationModule) { EXPECT_EQ(gpu_anim_renderer_child(evaluation, nullptr), 0); }
