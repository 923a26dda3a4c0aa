// Releasing GPU animation registrations on lavapipe (each test in a child process with its own
// device): rigs and clips in use are refused, a released binding leaves no layer playing it,
// released records free their words and slots for the next registration, and 1,000 create and
// release cycles of rigs, clips, bindings and entities end with nothing live.
#include <gtest/gtest.h>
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
void gpu_anim_renderer_destroy_instance(GpuAnimRendererRig* rig, u64 instance);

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

// Five joints named like the fixture clip's, with one mesh whose targets are its curves.
std::string chain_model() {
  std::vector<ModelJointDesc> j;
  for (u32 i = 0; i < 5; i++) j.push_back(joint(("j" + std::to_string(i)).c_str(), (i32)i - 1, (f32)i, 0.5f));
  const f32 t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
  return anim_model_blob(j, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 1.0f);
}

int release(void*) {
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
    CHECK(!clip_raw.empty());
    ExactBlob model(chain_model()), clip(clip_raw);
    const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
    const AnimationBlobAsset* a = (const AnimationBlobAsset*)clip.data;

    const u64 rig = gpu_anim_rig_register(s, m);
    const u64 c = gpu_anim_clip_register(s, a);
    const u64 b = gpu_anim_bind(s, m, rig, a, c);
    const u64 b2 = gpu_anim_bind(s, m, rig, a, c);
    CHECK(rig && c && b && b2);
    const u64 inst = gpu_anim_renderer_instance(rr, 5, 1);
    const RendererTransform at = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    GpuAnimEntityDesc d = {rig, inst, &at};
    const u64 e = gpu_anim_entity_create(s, r, &d);
    CHECK(e != 0);
    GpuAnimPlayDesc fade = {1.0f, 1, 0.0f, 0.0f};
    gpu_anim_entity_play(s, e, b2, &fade);
    fade.fade = 0.5f;
    gpu_anim_entity_play(s, e, b, &fade);
    const GpuAnimEntity* ent = gpu_anim_entity_get(s, e);
    CHECK(ent && ent->layer_count == 2);

    // Records in use are refused and stay.
    CHECK(!gpu_anim_rig_release(s, rig));
    CHECK(log.count("gpu_anim_rig_release: 1 entities and 2 bindings still use the rig") == 1);
    CHECK(!gpu_anim_clip_release(s, c));
    CHECK(log.count("gpu_anim_clip_release: 2 bindings still use the clip") == 1);
    CHECK(handle_array_get(&s->rigs, rig) && handle_array_get(&s->clips, c));

    // Releasing a playing binding drops its layer; the other keeps playing.
    gpu_anim_dirty_clear(s);
    const u32 first_words_at = handle_array_get(&s->bindings, b)->gpu_offset;
    CHECK(gpu_anim_binding_release(s, b));
    CHECK(!gpu_anim_binding_release(s, b));  // stale
    CHECK(ent && ent->layer_count == 1 && ent->layers[0].binding == b2);
    CHECK(s->dirty_count == 1 && s->layers_dirty[(u32)e] == 1);
    CHECK(handle_array_get(&s->rigs, rig)->binding_count == 1 && handle_array_get(&s->clips, c)->binding_count == 1);

    // The released bindings' words and the last slot freed go to the next binding.
    const GpuAnimBinding* bb2 = handle_array_get(&s->bindings, b2);
    const u32 words_at = bb2 ? bb2->gpu_offset : 0;
    CHECK(gpu_anim_binding_release(s, b2));
    CHECK(ent && ent->layer_count == 0);
    const u64 b3 = gpu_anim_bind(s, m, rig, a, c);
    const GpuAnimBinding* bb3 = handle_array_get(&s->bindings, b3);
    CHECK(bb3 && (u32)b3 == (u32)b2 && b3 != b2 && (bb3->gpu_offset == words_at || bb3->gpu_offset == first_words_at));
    CHECK(gpu_anim_binding_release(s, b3));

    // With no entity and no binding left, the clip and rig go; their slots serve again.
    gpu_anim_entity_destroy(s, e);
    const GpuAnimClip* cc = handle_array_get(&s->clips, c);
    const u32 clip_at = cc ? cc->gpu_offset : 0;
    CHECK(gpu_anim_clip_release(s, c) && gpu_anim_rig_release(s, rig));
    CHECK(!handle_array_get(&s->rigs, rig) && !handle_array_get(&s->clips, c));
    CHECK(s->rigs.count == 0 && s->clips.count == 0 && s->bindings.count == 0);
    const u64 c2 = gpu_anim_clip_register(s, a);
    cc = handle_array_get(&s->clips, c2);
    CHECK(cc && (u32)c2 == (u32)c && cc->gpu_offset <= clip_at);
    CHECK(gpu_anim_clip_release(s, c2));

    // 1,000 cycles of the whole set end with nothing live and the buffer no larger.
    u32 first_capacity = 0;
    for (u32 i = 0; i < 1000; i++) {
      const u64 rg = gpu_anim_rig_register(s, m);
      const u64 cl = gpu_anim_clip_register(s, a);
      const u64 bd = gpu_anim_bind(s, m, rg, a, cl);
      GpuAnimEntityDesc ed = {rg, inst, &at};
      const u64 en = gpu_anim_entity_create(s, r, &ed);
      gpu_anim_entity_play(s, en, bd, nullptr);
      if (!rg || !cl || !bd || !en) {
        fails++;
        break;
      }
      if (i == 0) first_capacity = s->words.committed;
      gpu_anim_dirty_clear(s);
      gpu_anim_entity_destroy(s, en);
      if (!gpu_anim_binding_release(s, bd) || !gpu_anim_clip_release(s, cl) || !gpu_anim_rig_release(s, rg)) {
        fails++;
        break;
      }
    }
    CHECK(s->rigs.count == 0 && s->clips.count == 0 && s->bindings.count == 0 && s->live_count == 0 && s->morph_count == 0);
    CHECK(s->words.committed == first_capacity && s->words.live_ranges == 0);
    gpu_anim_system_destroy(s);
  }
  gpu_anim_renderer_destroy(rr);
  return fails;
}

}  // namespace

TEST(GpuAnimRelease, RecordsInUseRefusedAndSlotsReused) { EXPECT_EQ(gpu_anim_renderer_child(release, nullptr), 0); }
