// The GPU animation system on lavapipe (each test in a child process with its own device): the rig
// and clip words against an independent python model, the binding's joint map and morph-target
// table against the animation module's remap, the refusals, the dispatch groups, entity bounds,
// layers and cross-fades, the clock's rebasing, transform and visibility forwarding with the dirty
// queue, and entity destruction (stale handles, 1,000 cycles, a model instance already gone).
#include <math.h>
#include <stdio.h>

#include <sstream>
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
void gpu_anim_renderer_set_mesh_weights(GpuAnimRendererRig* rig, u64 instance, u32* count, u32* offset);
bool gpu_anim_renderer_instance_state(GpuAnimRendererRig* rig, u64 instance, f32 bounds[6], f32 position[3], u32* visible,
                                      u32* palette_base);

// RendererTransform's layout (the renderer's header is not included here).
struct RendererTransform {
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
};

namespace {

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);     \
      fails++;                                                               \
    }                                                                        \
  } while (0)

f32 as_f32(u32 w) {
  f32 f;
  memcpy(&f, &w, 4);
  return f;
}

ModelJointDesc joint(const char* name, i32 parent, f32 x, f32 radius) {
  return ModelJointDesc{name, parent, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, 0, 0, 1}, radius};
}

// A chain of five joints one unit apart along x named like the clip's joints, bound radius 0.5,
// with one mesh "Mesh" of the clip's curve names as morph targets.
std::string chain_model() {
  std::vector<ModelJointDesc> j;
  for (u32 i = 0; i < 5; i++) j.push_back(joint(("j" + std::to_string(i)).c_str(), (i32)i - 1, (f32)i, 0.5f));
  const f32 t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
  return anim_model_blob(j, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 1.0f);
}

// Joints in another order than the clip's (one unknown), a branch, a joint order listing children
// before a later parent, two skin binds, two meshes (targets c2, c0, zz and c1) and a rotated,
// scaled, moved armature.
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
  const f32 t[3] = {1, -2, 0.5f}, q[4] = {0.2f, -0.4f, 0.1f, 0.9f}, s = 2.0f;
  return anim_model_blob(j, {1, 2, 3, 4, 0}, {b0, b1}, {{"Mesh", {"c2", "c0", "zz"}}, {"Other", {"c1"}}}, t, q, s);
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return true;
}

// Compares words with the model's tokens; returns the mismatches (rest-pose words are left out).
u32 compare(const u32* words, const std::vector<std::string>& tokens, const char* what) {
  u32 bad = 0;
  for (size_t i = 0; i < tokens.size(); i++) {
    const std::string& t = tokens[i];
    bool ok = true;
    if (t[0] == 'u') ok = words[i] == (u32)std::stoull(t.substr(1));
    if (t[0] == 'f') {
      const double want = std::stod(t.substr(1)), got = as_f32(words[i]);
      ok = fabs(want - got) <= 1e-6 * (1 + fabs(want));
    }
    if (!ok && bad++ < 5) fprintf(stderr, "%s word %zu: got %u (%g), want %s\n", what, i, words[i], as_f32(words[i]), t.c_str());
  }
  return bad;
}

// The C heap as an allocator (malloc's 16-byte alignment is all the tables ask for).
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

struct System {
  Heap heap;
  GpuAnimSystem s;
  explicit System(u32 max_entities = 64, u32 max_clips = 16) {
    GpuAnimDesc d = {8, max_clips, 32, max_entities, 4096, 1u << 20};
    gpu_anim_system_create(&s, &d, &heap.a);
  }
  ~System() { gpu_anim_system_destroy(&s); }
};

std::string clip_bytes() { return anim_read_file(anim_clip_model_dir() + "/main_loop0.bin"); }

int words_and_bindings(void*) {
  int fails = 0;
  AnimContext ctx;
  LogRecorder log;
  System sys;
  GpuAnimSystem* s = &sys.s;
  const std::string model_bytes = mixed_model(), clip_raw = clip_bytes();
  CHECK(!clip_raw.empty());
  ExactBlob model(model_bytes), clip(clip_raw);
  const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
  const AnimationBlobAsset* a = (const AnimationBlobAsset*)clip.data;
  const u64 rig = gpu_anim_rig_register(s, m);
  const u64 c = gpu_anim_clip_register(s, a);
  CHECK(rig && c);
  const GpuAnimRig* rr = handle_array_get(&s->rigs, rig);
  const GpuAnimClip* cc = handle_array_get(&s->clips, c);
  if (!rr || !cc) return fails + 1;
  CHECK(rr->word_count == 22 + 22 * 5 + 13 * 2 && rr->max_depth == 3 && rr->morph_target_count == 4);
  CHECK(rr->group_size == 64 && rr->rigs_per_group == 12);

  // The python model's words.
  const std::string dir = anim_clip_model_dir();
  CHECK(write_file(dir + "/gpu_model.bin", model_bytes));
  const std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/ecs/renderer/gpu_anim_words_model.py " +
                          dir + "/gpu_model.bin " + dir + "/main_loop0.bin " + std::to_string(rr->gpu_offset) + " " +
                          std::to_string(cc->gpu_offset);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  CHECK(p && pclose(p) == 0);
  std::istringstream lines(out);
  std::string line;
  const u32* words = gpu_anim_words(s);
  while (std::getline(lines, line)) {
    std::istringstream toks(line);
    std::string kind, t;
    toks >> kind;
    std::vector<std::string> tokens;
    while (toks >> t) tokens.push_back(t);
    if (kind == "rig") {
      CHECK(tokens.size() == rr->word_count);
      CHECK(compare(words + rr->gpu_offset, tokens, "rig") == 0);
    } else if (kind == "clip") {
      CHECK(tokens.size() == cc->word_count);
      CHECK(compare(words + cc->gpu_offset, tokens, "clip") == 0);
    }
  }
  CHECK(out.find("rig ") == 0 && out.find("\nclip ") != std::string::npos);
  // The rest poses are the renderer's.
  f32 rest[40];
  gpu_anim_rest_poses(m, rest, 5);
  CHECK(memcmp(words + words[rr->gpu_offset + 8], rest, sizeof(rest)) == 0);

  // The binding: joint map and morph-target table as the animation module's remap gives them.
  const u64 b = gpu_anim_bind(s, m, rig, a, c);
  const GpuAnimBinding* bb = handle_array_get(&s->bindings, b);
  CHECK(bb && bb->rig == rig && bb->clip == c && bb->clip_length == a->length);
  if (bb) {
    const u32* w = gpu_anim_words(s) + bb->gpu_offset;  // (the words move when the buffer grows)
    CHECK(w[0] == cc->gpu_offset && w[1] == bb->gpu_offset + 3 && w[2] == bb->gpu_offset + 8);
    const u32 map[5] = {3, 0, 1, GPU_ANIM_NONE, 2};
    CHECK(memcmp(w + 3, map, sizeof(map)) == 0);
    // Targets c2, c0, zz, c1 (T = 4) and the clip's curves c0..c3: c0 drives target 1, c1 target
    // 3 (the remap finds it in the other mesh), c2 target 0, c3 none.
    const u32 table[8] = {0, 1, 2, 2, 3, 2, 0, 1};
    CHECK(bb->word_count == 3 + 5 + 5 + 3 && memcmp(w + 8, table, sizeof(table)) == 0);
    AnimationRemap* remap = animation_remap_create(&sys.heap.a, a, m);
    CHECK(remap && remap->joint_map && remap->joint_map[0] == 3 && remap->joint_map[3] < 0);
    CHECK(remap && remap->curve_map && remap->curve_map[0] == 1 && remap->curve_map[1] == 3 &&
          remap->curve_map[2] == 0 && remap->curve_map[3] < 0);
    if (remap) animation_remap_destroy(&sys.heap.a, remap);
    // Unmapped joint "x" keeps its rest bounds; mapped ones take their clip joint's.
    std::vector<f32> t(5), sc(5);
    gpu_anim_clip_joint_bounds(a, t.data(), sc.data());
    CHECK(bb->translation_bound[0] == t[3] && bb->scale_bound[4] == sc[2]);
    CHECK(bb->translation_bound[3] == rr->rest_translation_length[3] && bb->scale_bound[3] == rr->rest_scale[3]);
    // Joint 2 has a constant translation (1, 2, 3) and a default scale; joint 0's scale is 1.25.
    CHECK(fabsf(t[1] - sqrtf(14.0f)) < 1e-6f && sc[1] == 1.0f && sc[0] == 1.25f);
  }
  // A rig from a model of another joint count does not take this clip's words; refusals.
  const f32 origin[3] = {0, 0, 0}, unit[4] = {0, 0, 0, 1};
  ExactBlob other(anim_model_blob({joint("j0", -1, 0, 1)}, {0}, {}, {}, origin, unit, 1));
  const u64 rig1 = gpu_anim_rig_register(s, (const ModelBlobAsset*)other.data);
  CHECK(rig1 && gpu_anim_bind(s, (const ModelBlobAsset*)other.data, rig, a, c) == 0);
  CHECK(log.count("gpu_anim_bind: the assets are not the ones the rig and clip were registered from") == 1);
  CHECK(gpu_anim_bind(s, m, rig, a, rig1) == 0 && log.count("gpu_anim_bind: invalid rig, clip or asset") == 1);
  CHECK(gpu_anim_rig_register(s, nullptr) == 0 && log.count("gpu_anim_rig_register: the model has no skeleton") == 1);
  {
    // A joint order naming a joint past the last is passed over there; the joint it left out
    // stays a root of depth 0.
    std::vector<ModelJointDesc> j;
    for (u32 i = 0; i < 3; i++) j.push_back(joint(("j" + std::to_string(i)).c_str(), (i32)i - 1, (f32)i, 0.5f));
    ExactBlob skipped(anim_model_blob(j, {0, 1, 7}, {}, {}, origin, unit, 1));
    const u64 h = gpu_anim_rig_register(s, (const ModelBlobAsset*)skipped.data);
    const GpuAnimRig* g = handle_array_get(&s->rigs, h);
    CHECK(g && g->parent[1] == 0 && g->parent[2] == -1 && g->max_depth == 1);
    const u32* w = gpu_anim_words(s);
    if (g) CHECK(w[g->gpu_offset + 22 + 2] == GPU_ANIM_NONE && w[g->gpu_offset + 22 + 3 + 2] == 0);
  }
  {
    std::string bad = chain_model();
    ExactBlob probe(bad);
    const u32 at = offsetof(ModelBlobAsset, joint_order);
    BlobPtr order;
    memcpy(&order, &bad[at], sizeof(order));
    order.size -= 4;
    memcpy(&bad[at], &order, sizeof(order));
    ExactBlob shorter(bad);
    CHECK(gpu_anim_rig_register(s, (const ModelBlobAsset*)shorter.data) == 0);
    CHECK(log.count("gpu_anim_rig_register: joint_order holds 4 entries for 5 joints") == 1);
  }
  // Clip refusals: no segment_track_bit_offset (cooked before version 37) wins over the rest;
  // a missing segment table is inconsistent.
  auto edited = [&](u32 field, u32 size) {
    std::string bytes = clip_raw;
    BlobPtr ptr;
    memcpy(&ptr, &bytes[field], sizeof(ptr));
    ptr.size = size;
    memcpy(&bytes[field], &ptr, sizeof(ptr));
    return bytes;
  };
  ExactBlob old_clip(edited(offsetof(AnimationBlobAsset, segment_track_bit_offset), 0));
  ExactBlob torn(edited(offsetof(AnimationBlobAsset, segment_starts), 0));
  CHECK(gpu_anim_clip_register(s, (const AnimationBlobAsset*)old_clip.data) == 0);
  CHECK(log.count("gpu_anim_clip_register: the clip has no segment_track_bit_offset table (cooked before version 37)") == 1);
  CHECK(gpu_anim_clip_register(s, (const AnimationBlobAsset*)torn.data) == 0);
  CHECK(log.count("gpu_anim_clip_register: inconsistent clip arrays") == 1);
  CHECK(gpu_anim_clip_register(s, nullptr) == 0 && log.count("gpu_anim_clip_register: no clip") == 1);
  return fails;
}

int dispatch_groups() {
  int fails = 0;
  struct Row {
    u32 joints, group, per_group;
  };
  const Row rows[] = {{1, 64, 64},  {5, 64, 12},   {48, 64, 1},   {50, 64, 1},   {65, 256, 3},
                      {90, 128, 1}, {100, 128, 1}, {129, 256, 1}, {256, 256, 1}, {257, 0, 0}};
  for (const Row& r : rows) {
    u32 g = 0, n = 0;
    gpu_anim_dispatch_group(r.joints, &g, &n);
    if (g != r.group || n != r.per_group) fprintf(stderr, "joints %u: group %u x %u\n", r.joints, g, n);
    CHECK(g == r.group && n == r.per_group);
  }
  return fails;
}

f32 weight_at(const GpuAnimLayer& l, f32 t) {
  if (t < l.fade_start) return l.weight_from;
  if (l.fade_duration <= 0 || t >= l.fade_start + l.fade_duration) return l.weight_to;
  return l.weight_from + (l.weight_to - l.weight_from) * (t - l.fade_start) / l.fade_duration;
}

int entities(void*) {
  int fails = dispatch_groups();
  AnimContext ctx;
  LogRecorder log;
  GpuAnimRendererRig* rr = gpu_anim_renderer_create();
  RendererState* r = gpu_anim_renderer(rr);
  {
    System sys(4);
    GpuAnimSystem* s = &sys.s;
    const std::string clip_raw = clip_bytes();
    ExactBlob model(chain_model()), clip(clip_raw);
    const ModelBlobAsset* m = (const ModelBlobAsset*)model.data;
    const AnimationBlobAsset* a = (const AnimationBlobAsset*)clip.data;
    const u64 rig = gpu_anim_rig_register(s, m);
    u64 bind[5] = {};
    for (u64& b : bind) b = gpu_anim_bind(s, m, rig, a, gpu_anim_clip_register(s, a));
    CHECK(bind[4] != 0);

    // An instance without gpu_animated is refused with the palette size it needs.
    const u64 plain = gpu_anim_renderer_instance(rr, 5, 0);
    const RendererTransform at = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    GpuAnimEntityDesc d = {rig, plain, &at};
    CHECK(gpu_anim_entity_create(s, r, &d) == 0);
    CHECK(log.count("gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette of 5 (it has 0)") == 1);
    d.instance = gpu_anim_renderer_instance(rr, 5, 1);
    const u64 e = gpu_anim_entity_create(s, r, &d);
    GpuAnimEntity* ent = gpu_anim_entity_get(s, e);
    CHECK(ent && s->renderer == r && s->live_count == 1 && s->rig_entities[(u32)rig] == 1);
    // The morph table: one LOD, the four targets of "Mesh", unset (the instance's mesh has none).
    CHECK(ent && ent->morph_offset != GPU_ANIM_NONE && s->morph_count == 1);
    if (ent && ent->morph_offset != GPU_ANIM_NONE) {
      const u32* w = gpu_anim_words(s) + ent->morph_offset;
      CHECK(w[0] == 1 && w[1] == GPU_ANIM_NONE && w[4] == GPU_ANIM_NONE);
    }
    CHECK(log.count("gpu_anim_entity_create: LOD 0 mesh 0 has 0 morph targets where the base has 4; its weights stay unset") == 1);
    {
      // A mesh with the same four targets maps them to its consecutive weight slots.
      u32 count = 4, offset = 40;
      gpu_anim_renderer_set_mesh_weights(rr, d.instance, &count, &offset);
      const u64 morphing = gpu_anim_entity_create(s, r, &d);
      gpu_anim_renderer_set_mesh_weights(rr, d.instance, &count, &offset);
      const GpuAnimEntity* me = gpu_anim_entity_get(s, morphing);
      const u32 want[5] = {1, 40, 41, 42, 43};
      CHECK(me && me->morph_offset != GPU_ANIM_NONE && memcmp(gpu_anim_words(s) + me->morph_offset, want, sizeof(want)) == 0);
      CHECK(log.count("morph targets where the base has") == 1 && s->morph_count == 2);
      gpu_anim_entity_destroy(s, morphing);
      CHECK(s->morph_count == 1 && s->live_count == 1);
    }
    // Rest bounds: the chain reaches 4 units, plus the last joint's radius 0.5.
    f32 box[6], pos[3];
    u32 visible = 0, palette = 0;
    CHECK(gpu_anim_renderer_instance_state(rr, d.instance, box, pos, &visible, &palette));
    const f32 rest_box[6] = {-4.5f, -4.5f, -4.5f, 4.5f, 4.5f, 4.5f};
    CHECK(ent && memcmp(ent->bounds, rest_box, 24) == 0 && memcmp(box, rest_box, 24) == 0);
    CHECK(pos[0] == 1 && pos[2] == 3 && ent && ent->palette_offset == palette);
    CHECK(s->dirty_count == 2 && s->dirty_queue[0] == (u32)e && s->state_dirty[(u32)e] && s->layers_dirty[(u32)e]);

    // First play: one layer at full weight; the clip's bounds widen the box.
    gpu_anim_entity_play(s, e, bind[0], nullptr);
    CHECK(ent && ent->layer_count == 1 && ent->layers[0].weight_from == 1 && ent->layers[0].speed == 1 && ent->layers[0].loop == 0);
    CHECK(ent && ent->bounds[3] > 4.5f);
    // A binding of another rig changes nothing.
    ExactBlob other(chain_model());
    const u64 rig2 = gpu_anim_rig_register(s, (const ModelBlobAsset*)other.data);
    const u64 foreign = gpu_anim_bind(s, (const ModelBlobAsset*)other.data, rig2, a, gpu_anim_clip_register(s, a));
    gpu_anim_entity_play(s, e, foreign, nullptr);
    CHECK(ent && ent->layer_count == 1 && ent->layers[0].binding == bind[0]);
    CHECK(log.count("gpu_anim: the binding is invalid or made for another rig") == 1);
    // Cross-fades every 0.05 s: the fifth play keeps the new layer and the three strongest.
    GpuAnimPlayDesc fade = {0, 1, 0, 0.15f};
    for (u32 i = 1; i < 5; i++) {
      gpu_anim_advance_clips(s, 0.05f);
      gpu_anim_entity_play(s, e, bind[i], &fade);
    }
    // At 0.2 s: b3 1/3, b0 (4/9) x 2/3, b2 1/3 x 2/3, b1 (2/9) x 2/3, the weakest.
    const u64 order[4] = {bind[4], bind[3], bind[0], bind[2]};
    const f32 from[4] = {0.0f, 1.0f / 3, 8.0f / 27, 2.0f / 9};
    CHECK(ent && ent->layer_count == 4);
    for (u32 i = 0; ent && i < 4; i++) {
      CHECK(ent->layers[i].binding == order[i] && fabsf(ent->layers[i].weight_from - from[i]) < 1e-5f);
      CHECK(ent->layers[i].fade_duration == 0.15f && fabsf(ent->layers[i].fade_start - 0.2f) < 1e-6f);
      CHECK(ent->layers[i].weight_to == (i == 0 ? 1.0f : 0.0f));
    }
    const f32 weights = ent ? weight_at(ent->layers[1], 0.2f) + weight_at(ent->layers[0], 0.2f) : 0;
    CHECK(fabsf(weights - 1.0f / 3) < 1e-5f);

    // Transform and visibility: unchanged values do nothing; changes are forwarded and queue the
    // entity once.
    gpu_anim_dirty_clear(s);
    gpu_anim_entity_set_transform(s, e, &at);
    gpu_anim_entity_set_visible(s, e, true);
    CHECK(s->dirty_count == 0);
    const RendererTransform moved = {{5, 6, 7}, {0, 0, 0, 1}, {1, 1, 1}};
    gpu_anim_entity_set_transform(s, e, &moved);
    gpu_anim_entity_set_visible(s, e, false);
    CHECK(s->dirty_count == 1 && s->dirty_queue[0] == (u32)e);
    CHECK(gpu_anim_renderer_instance_state(rr, d.instance, box, pos, &visible, &palette) && pos[0] == 5 && visible == 0);

    // The clock: after 1024.5 s the base moves by 1024; a looping layer's time wraps, a forward
    // one past its end stops at the clip's length; finished fades are folded.
    const u64 e2 = gpu_anim_entity_create(s, r, &d);  // the same instance: only the clock is watched
    GpuAnimEntity* ent2 = gpu_anim_entity_get(s, e2);
    const GpuAnimPlayDesc looping = {1, 1, 0, 0};
    gpu_anim_entity_play(s, e2, bind[0], &looping);
    const f32 t0 = (f32)(s->now - s->base);
    gpu_anim_entity_play(s, e, bind[1], nullptr);  // forward, no loop
    gpu_anim_advance_clips(s, 1024.5f - t0);
    CHECK(s->base == 1024.0 && fabs(s->now - 1024.5) < 1e-4);
    const f32 len = a->length;
    CHECK(ent2 && ent2->layer_count == 1 && fabsf(ent2->layers[0].clip_time - fmodf(1024.0f - t0, len)) < 1e-3f);
    CHECK(ent2 && ent2->layers[0].clip_time >= 0 && ent2->layers[0].clip_time < len);
    CHECK(ent && ent->layer_count == 1 && ent->layers[0].clip_time == len);
    CHECK(ent2 && ent2->layers[0].fade_start == 0 && ent2->layers[0].fade_duration == 0);

    // Destruction: stale handles do nothing; the slot, the morph table and the rig's count go.
    const u32 ranges = s->words.live_ranges;
    gpu_anim_entity_destroy(s, e2);
    gpu_anim_entity_destroy(s, e2);
    gpu_anim_entity_destroy(s, e2 + (1ull << 32));
    CHECK(s->live_count == 1 && s->words.live_ranges == ranges - 1 && gpu_anim_entity_get(s, e2) == nullptr);
    gpu_anim_entity_play(s, e2, bind[0], nullptr);
    gpu_anim_entity_set_visible(s, e2, true);
    // The model instance may be gone before its GPU entity.
    gpu_anim_renderer_destroy_instance(rr, d.instance);
    gpu_anim_entity_destroy(s, e);
    CHECK(s->live_count == 0 && s->morph_count == 0 && s->rig_entities[(u32)rig] == 0);
    CHECK(handle_array_get(&s->rigs, rig)->entity_count == 0);
    // 1,000 cycles, a full table refused with its message.
    d.instance = gpu_anim_renderer_instance(rr, 5, 1);
    u64 held[4] = {};
    for (u32 i = 0; i < 1000; i++) {
      for (u32 k = 0; k < 1 + i % 4; k++) held[k] = gpu_anim_entity_create(s, r, &d);
      for (u32 k = 0; k < 1 + i % 4; k++) gpu_anim_entity_destroy(s, held[k]);
    }
    for (u64& h : held) h = gpu_anim_entity_create(s, r, &d);
    CHECK(gpu_anim_entity_create(s, r, &d) == 0 && log.count("gpu_anim_entity_create: 4 entities, raise GpuAnimDesc.max_entities") == 1);
    for (u64 h : held) gpu_anim_entity_destroy(s, h);
    CHECK(s->live_count == 0 && s->free_count == 4 && s->high_water == 4 && s->words.live_ranges == ranges - 2);
    CHECK(s->dirty_count <= 4);
  }
  gpu_anim_renderer_destroy(rr);
  return fails;
}

}  // namespace

TEST(GpuAnimSystem, WordsBindingsAndRefusals) { EXPECT_EQ(gpu_anim_renderer_child(words_and_bindings, nullptr), 0); }

TEST(GpuAnimSystem, EntitiesLayersClockAndDestruction) { EXPECT_EQ(gpu_anim_renderer_child(entities, nullptr), 0); }
