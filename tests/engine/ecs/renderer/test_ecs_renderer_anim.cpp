// CPU animation through the binding's systems over a renderer on lavapipe, on 1 lane and on 8 lanes
// with 200 animated entities (each run in a child process with its own asset system): the joint
// poses and matrices and the palette the binding produces equal the animation module's functions
// called directly on the same state; entities playing one clip on one model share one remap, and a
// reloaded model rebuilds it; the blendshape weights are due while the clip plays and exactly one
// frame after; a child attached by bone name follows its joint (parent x joint matrix x local,
// against Eigen); an empty name is dropped silently and one differing only in case with the
// warning; a released model takes its animation state with it. A skinned bar bent by a clip covers
// the pixels a numpy rasterisation of its skinned vertices covers (skinned_bar.py), and the same
// bar posed by GPU animation's evaluation pass draws the same silhouette and pixels.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <zstd.h>

#include <Eigen/Dense>
#include <iostream>
#include <string>
#include <vector>

#include "engine/animation/anim_test_util.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_test_util.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_skinned.h"
#include "engine/rendering/renderer_gpu_anim.h"
#include "lib/formats/formats_types.h"
#include "os/lanes/os_lanes.h"

struct AnimRendererRig;
struct RendererState;
int anim_renderer_child(int (*body)(void* user), void* user);
AnimRendererRig* anim_rig_create();
void anim_rig_destroy(AnimRendererRig* rig);
RendererState* anim_rig_renderer(AnimRendererRig* rig);
u64 anim_rig_skinned_instance(AnimRendererRig* rig, u32 matrices);
const f32* anim_rig_palette(AnimRendererRig* rig, u64 instance);
u32 anim_rig_bones_written(AnimRendererRig* rig, u64 instance);
struct BarScene;
BarScene* bar_scene_create(u32 width, u32 height);
RendererState* bar_scene_renderer(BarScene* scene);
void bar_scene_attach_assets(BarScene* scene, AssetSystem* assets);
void bar_scene_view_proj(BarScene* scene, f32 out[16], u32* ndc_y_down);
void bar_scene_frame(BarScene* scene, void (*before)(void* user), void* user);
std::vector<u8> bar_scene_read(BarScene* scene);
void bar_scene_destroy(BarScene* scene);
std::vector<u8> bar_submesh_blob();
void bar_submesh_vertices(const std::vector<u8>& blob, std::vector<f64>* verts, std::vector<u16>* indices);
struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
void model_blob_set_joint_bind(std::vector<u8>* b, u32 joint, const f32* m);
void model_blob_set_skeleton(std::vector<u8>* b, const std::vector<std::string>& names, f32 radius);

namespace {

void register_types() {
  if (type_table_find(reflect_typehash("AnimationBlobAsset")) && type_table_find(reflect_typehash("ModelBlobAsset")))
    return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  const TypeInfo* const* a = animation_reflect_types(&n);
  type_table_register(a, n);
  type_table_finalize();
}

template <typename T>
u64 comp(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}

// A chain of five joints j0..j4 (bind poses one unit apart along x) and one mesh "Mesh" with the
// clip's four curves as its morph targets.
std::string chain_model() {
  std::vector<ModelJointDesc> joints;
  for (u32 i = 0; i < 5; i++) {
    ModelJointDesc j = {"j" + std::to_string(i), (i32)i - 1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -(f32)i, 0, 0, 1}, 0.5f};
    joints.push_back(j);
  }
  const f32 t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
  return anim_model_blob(joints, {0, 1, 2, 3, 4}, {}, {{"Mesh", {"c0", "c1", "c2", "c3"}}}, t, q, 1.0f);
}

// Loads a cooked file (clips are stored zstd-compressed beside their path, as the cooker writes them).
u64 load(AssetSystem* s, const char* path, const std::string& raw, const char* type, bool compress = false) {
  std::string bytes = raw;
  if (compress) {
    bytes.resize(ZSTD_compressBound(raw.size()));
    bytes.resize(ZSTD_compress(&bytes[0], bytes.size(), raw.data(), raw.size(), 3));
  }
  const std::string file = std::string(path) + (compress ? ".zst" : "");
  FILE* f = fopen(file.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  AssetLoadDesc d = {};
  d.path = path;
  d.type_name = type;
  const u64 h = asset_load(s, &d);
  for (u32 i = 0; i < 2000 && asset_loads_in_flight(s); i++) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    usleep(500);
  }
  return h;
}

// The skinning state resolution would give a model of 5 joints and 4 blendshape weights.
EcsSkinnedModel skinning_state(Allocator* a) {
  EcsSkinnedModel s = {};
  s.joint_count = s.matrix_count = 5;
  s.skin_matrices = (f32*)a->alloc(a->ctx, 5 * 48, 16, 1);
  s.joint_matrices = (f32*)a->alloc(a->ctx, 5 * 64, 16, 1);
  s.joint_poses = (f32*)a->alloc(a->ctx, 5 * 32, 16, 1);
  s.weights = (f32*)a->alloc(a->ctx, 4 * 4, 16, 1);
  s.weight_count = 4;
  for (u32 j = 0; j < 5; j++) s.joint_poses[8 * j + 6] = s.joint_poses[8 * j + 7] = 1;
  return s;
}

Eigen::Matrix4f trs(const EcsTransform& t) {
  Eigen::Affine3f a = Eigen::Translation3f(t.position.x, t.position.y, t.position.z) *
                      Eigen::Quaternionf(t.rotation.w, t.rotation.x, t.rotation.y, t.rotation.z) *
                      Eigen::Scaling(t.scale.x, t.scale.y, t.scale.z);
  return a.matrix();
}

// One scenario on `lanes` lanes; returns a bit mask of the failed checks.
int scenario(u32 lanes) {
  int fails = 0;
  auto check = [&](bool ok, int bit) {
    if (!ok) fprintf(stderr, "lanes %u: check %d failed\n", lanes, bit);
    fails |= ok ? 0 : 1 << bit;
  };
  register_types();
  TempCwd cwd;
  LogRecorder log;
  LaneGroup group{};
  ThreadContext main_ctx;
  tctx_create(&main_ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&main_ctx);
  AnimRendererRig* rig = anim_rig_create();
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* s = asset_system_create(&ad);
  animation_register_asset_type(s);
  const std::string clip_bytes = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
  check(!clip_bytes.empty(), 0);
  if (system("mkdir -p cooked") != 0) return 1;
  const u64 model = load(s, "cooked/chain.qxa", chain_model(), "ModelBlobAsset");
  const u64 clip = load(s, "cooked/clip.qxa", clip_bytes, "AnimationBlobAsset", true);
  check(asset_is_ready(s, model) && asset_is_ready(s, clip), 1);
  tctx_set_current(nullptr);

  EcsWorld* w = nullptr;
  // On 8 lanes 200 entities animate (198 more drawn ones, each pushing its palette on its lane).
  const u32 crowd = lanes > 1 ? 198 : 0;
  std::vector<u64> more(crowd);
  u64 e[2] = {}, child = 0, empty_spec = 0, wrong_case = 0;
  std::vector<f32> want_joints, want_skin, want_poses;
  ecs_run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      w = ecs_world_create();
      ecs_transform_register(w, nullptr);
      ecs_renderer_register_resources(w, anim_rig_renderer(rig), 0);
      ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
      Allocator* a = ecs_renderer_alloc_ensure(w);
      const EcsTransform t = {{1, 2, 3}, {0, 0.38268343f, 0, 0.92387953f}, {2, 2, 2}};
      for (u32 i = 0; i < 2 + crowd; i++) {
        const u64 id = ecs_entity_new(w);
        if (i < 2) e[i] = id;
        else more[i - 2] = id;
        EcsModelRef mr = {};
        mr.model.handle = model;
        ecs_set(w, id, comp<EcsModelRef>(w, "EcsModelRef"), &mr);
        EcsAnimationRef ar = {};
        ar.animation.handle = clip;
        ecs_set(w, id, comp<EcsAnimationRef>(w, "EcsAnimationRef"), &ar);
        EcsSkinnedModel sk = skinning_state(a);
        // Drawn entities (the first and the crowd) do not push their mesh's weights: the
        // instance's stand-in model has no blendshapes.
        if (i != 1) sk.skip_mesh_plus_one = 1;
        ecs_set(w, id, comp<EcsSkinnedModel>(w, "EcsSkinnedModel"), &sk);
        ecs_set(w, id, comp<LocalTransform>(w, "LocalTransform"), &t);
        ecs_set(w, id, comp<WorldTransform>(w, "WorldTransform"), &t);
        if (i != 1) {
          EcsModelInstance mi = {anim_rig_skinned_instance(rig, 5)};
          ecs_set(w, id, comp<EcsModelInstance>(w, "EcsModelInstance"), &mi);
        }
      }
      auto attached = [&](const char* name) {
        const u64 c = ecs_entity_new(w);
        const EcsTransform local = {{0.5f, 0.25f, 0}, {0, 0, 0, 1}, {1, 1, 1}};
        ecs_set(w, c, comp<LocalTransform>(w, "LocalTransform"), &local);
        ecs_set(w, c, comp<WorldTransform>(w, "WorldTransform"), &local);
        EcsParent p = {e[0]};
        ecs_set(w, c, comp<EcsParent>(w, "EcsParent"), &p);
        EcsBoneAttachmentSpec spec = {};
        spec.bone_name.len = (u32)strlen(name);
        memcpy(spec.bone_name.value, name, strlen(name));
        ecs_set(w, c, comp<EcsBoneAttachmentSpec>(w, "EcsBoneAttachmentSpec"), &spec);
        return c;
      };
      child = attached("j2");
      empty_spec = attached("");
      wrong_case = attached("J2");
    }
    lane_sync(tctx_get());
    // Playing frames, then frames after the clip's weight is taken away, then still frames.
    for (u32 f = 0; f < 10; f++) {
      if (lane == 0) {
        if (f == 6) {
          AnimationLayer* layer = (AnimationLayer*)ecs_get(w, e[1], comp<AnimationLayer>(w, "EcsAnimationLayer"));
          if (layer)
            for (u32 k = 0; k < layer->state_count; k++) layer->states[k].weight = 0;
        }
        ecs_transform_enqueue_systems(w);
        ecs_renderer_register_systems(w);
      }
      lane_sync(tctx_get());
      ecs_flush(w, f < 8 ? 1.0f / 60.0f : 0.0f);
      lane_sync(tctx_get());
      if (lane == 0) {
        const EcsSkinnedModel* sk = (const EcsSkinnedModel*)ecs_get(w, e[1], comp<EcsSkinnedModel>(w, "EcsSkinnedModel"));
        // Due while playing (from the first posed frame) and one frame after the weight went.
        if (f >= 3 && f <= 5) check(sk->weights_due == 1, 2);
        if (f == 6) check(sk->weights_due == 1, 3);
        if (f == 7) check(sk->weights_due == 0, 4);
      }
      lane_sync(tctx_get());
    }
  });

  tctx_set_current(&main_ctx);
  const u64 layer_id = comp<AnimationLayer>(w, "EcsAnimationLayer");
  const u64 skinned_id = comp<EcsSkinnedModel>(w, "EcsSkinnedModel");
  AnimationLayer* layer = (AnimationLayer*)ecs_get(w, e[0], layer_id);
  const AnimationLayer* layer1 = (const AnimationLayer*)ecs_get(w, e[1], layer_id);
  check(layer && layer1 && layer->state_count == 1, 5);
  const EcsAnimationRemapCache* cache =
      (const EcsAnimationRemapCache*)ecs_resource_get(w, ecs_resource_find(w, "EcsAnimationRemapCache"));
  check(cache && ecs_animation_remap_count(cache) == 1, 6);
  if (layer && layer1) check(layer->states[0].remap && layer->states[0].remap == layer1->states[0].remap, 7);

  // The animation module on the same state gives the same poses and matrices.
  const EcsSkinnedModel* sk = (const EcsSkinnedModel*)ecs_get(w, e[0], skinned_id);
  if (layer && sk) {
    const AnimationBlobAsset* c = (const AnimationBlobAsset*)asset_get_data(s, clip);
    const ModelBlobAsset* m = (const ModelBlobAsset*)asset_get_data(s, model);
    TestAllocator ta;
    AnimationLayer ref;
    animation_state_init(&ref, &ta.a);
    animation_layer_crossfade(&ref, c, 0.0f, 1.0f, 1);
    ref.states[0].remap = layer->states[0].remap;
    ref.states[0].time = layer->states[0].time;
    std::vector<JointPose> pose(5);
    for (auto& p : pose) p = JointPose{{0, 0, 0}, {0, 0, 0, 1}, 1};
    std::vector<f32> skin(5 * 12), joints(5 * 16), weights(4);
    AnimationPoseBuffers b = {};
    b.joint_count = 5;
    b.pose = pose.data();
    b.skin_matrices = skin.data();
    b.skin_matrix_capacity = 5;
    b.joint_matrices = joints.data();
    animation_evaluate(&ref, &b);
    animation_poses_to_matrices(&b, m);
    f32 err = 0;
    for (u32 k = 0; k < 5 * 8; k++) err = fmaxf(err, fabsf(((const f32*)pose.data())[k] - sk->joint_poses[k]));
    for (u32 k = 0; k < 5 * 12; k++) err = fmaxf(err, fabsf(skin[k] - sk->skin_matrices[k]));
    for (u32 k = 0; k < 5 * 16; k++) err = fmaxf(err, fabsf(joints[k] - sk->joint_matrices[k]));
    check(err < 1e-5f, 8);
    // The palette the instance was given is the same skinning.
    const u64 instance = ((const EcsModelInstance*)ecs_get(w, e[0], comp<EcsModelInstance>(w, "EcsModelInstance")))->instance;
    const f32* palette = anim_rig_palette(rig, instance);
    f32 perr = palette ? 0.0f : 1.0f;
    for (u32 k = 0; palette && k < 5 * 12; k++) perr = fmaxf(perr, fabsf(palette[k] - skin[k]));
    check(anim_rig_bones_written(rig, instance) && perr < 1e-5f, 18);
    // Every entity of the crowd played the same clip from the same start on its lane.
    f32 crowd_err = 0;
    for (u64 id : more) {
      const f32* cp = anim_rig_palette(rig, ((const EcsModelInstance*)ecs_get(w, id, comp<EcsModelInstance>(w, "EcsModelInstance")))->instance);
      for (u32 k = 0; k < 5 * 12; k++) crowd_err = fmaxf(crowd_err, cp ? fabsf(cp[k] - skin[k]) : 1.0f);
    }
    check(crowd_err < 1e-5f, 20);
    check(layer->states[0].time > 0.1f, 9);
    animation_state_free(&ref);
  }

  // Bone attachments by name.
  const EcsBoneAttachment* bone = (const EcsBoneAttachment*)ecs_get(w, child, comp<EcsBoneAttachment>(w, "EcsBoneAttachment"));
  check(bone && bone->bone_index == 2, 10);
  check(!ecs_has(w, child, comp<EcsBoneAttachmentSpec>(w, "EcsBoneAttachmentSpec")), 11);
  check(!ecs_has(w, empty_spec, comp<EcsBoneAttachmentSpec>(w, "EcsBoneAttachmentSpec")) &&
            !ecs_has(w, empty_spec, comp<EcsBoneAttachment>(w, "EcsBoneAttachment")),
        12);
  check(!ecs_has(w, wrong_case, comp<EcsBoneAttachment>(w, "EcsBoneAttachment")) &&
            !ecs_has(w, wrong_case, comp<EcsBoneAttachmentSpec>(w, "EcsBoneAttachmentSpec")),
        13);
  check(log.count("bone 'J2' not found in parent skeleton (5 joints); dropping") == 1, 14);
  check(log.count("not found") == 1 && log.count("resolved entity bone 'j2' -> bone_index 2") == 1, 15);
  if (sk) {
    const EcsTransform* pw = (const EcsTransform*)ecs_get(w, e[0], comp<WorldTransform>(w, "WorldTransform"));
    const EcsTransform* cl = (const EcsTransform*)ecs_get(w, child, comp<LocalTransform>(w, "LocalTransform"));
    const EcsTransform* cw = (const EcsTransform*)ecs_get(w, child, comp<WorldTransform>(w, "WorldTransform"));
    const Eigen::Matrix4f want = trs(*pw) * Eigen::Map<const Eigen::Matrix4f>(sk->joint_matrices + 32) * trs(*cl);
    const Eigen::Matrix4f got = trs(*cw);
    const f32 diff = (want - got).cwiseAbs().maxCoeff();
    if (diff >= 1e-5f) std::cerr << "attachment: want\n" << want << "\ngot\n" << got << "\n";
    check(diff < 1e-5f, 16);
  }

  // Releasing the model takes the animation state with it (its remap may go with the model).
  ecs_renderer_release_model(w, e[0]);
  ecs_renderer_release_model(w, e[1]);
  check(!ecs_has(w, e[0], layer_id) && !ecs_has(w, e[0], skinned_id), 17);
  // A reloaded model: the next lookup destroys the stale remap (else there would be two) and
  // builds a new one.
  asset_unload(s, model);
  const u64 reloaded = load(s, "cooked/chain.qxa", chain_model(), "ModelBlobAsset");
  EcsAnimationRemapCache* rc = (EcsAnimationRemapCache*)ecs_resource_get(w, ecs_resource_find(w, "EcsAnimationRemapCache"));
  const AnimationRemap* fresh = ecs_animation_remap_get(w, rc, ecs_renderer_alloc_ensure(w), s, clip, asset_get_data(s, clip),
                                                        reloaded, asset_get_data(s, reloaded));
  check(asset_is_ready(s, reloaded) && fresh && ecs_animation_remap_count(rc) == 1, 19);
  ecs_world_destroy(w);
  anim_rig_destroy(rig);
  tctx_set_current(nullptr);
  return fails;
}

}  // namespace

TEST(EcsRendererAnim, PosesSkinningWeightsAndBoneAttachments) {
  for (u32 lanes : {1u, 8u}) {
    const int fails = anim_renderer_child([](void* user) { return scenario(*(const u32*)user); }, &lanes);
    EXPECT_EQ(fails, 0) << "lanes " << lanes;
  }
}

namespace {

// The skinned bar through the whole binding: a model asset of one skinned submesh on two joints
// and a clip asset, loaded through the asset system, resolved into a model instance and animated
// by the binding's systems; the clip is held at 0.5 s (joint 1 turned 45 degrees). The drawn
// pixels (one sample each) equal those a rasteriser in python covers with the bar's vertices as
// the GPU reads them, skinned in numpy with the binding's palette (linear blend), projected and
// snapped to lavapipe's 1/256 px grid; pixels within 1e-3 px of an edge are left out.
constexpr u32 kBarW = 128, kBarH = 96;

std::string read_all(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

struct BarFrame {
  EcsWorld* w;
  f32 dt;
};

int skinned_bar(void*) {
  int fails = 0;
  auto check = [&](bool ok, int bit) {
    if (!ok) fprintf(stderr, "skinned bar: check %d failed\n", bit);
    fails |= ok ? 0 : 1 << bit;
  };
  register_types();
  TempCwd cwd;
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  BarScene* scene = bar_scene_create(kBarW, kBarH);
  AssetSystemCreateDesc ad = {};
  ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
  ad.commit_size = 256ull << 10;
  AssetSystem* s = asset_system_create(&ad);
  animation_register_asset_type(s);
  bar_scene_attach_assets(scene, s);
  const std::string script = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/ecs/renderer/skinned_bar.py";
  check(system((script + " clip bar_clip.bin").c_str()) == 0, 0);
  if (system("mkdir -p cooked") != 0) return 1;
  const u64 clip = load(s, "cooked/bar_clip.qxa", read_all("bar_clip.bin"), "AnimationBlobAsset", true);
  const std::vector<u8> submesh = bar_submesh_blob();
  std::vector<u8> mb = model_asset_test_blob({ModelAssetTestMesh{{submesh}, {}, {}, 0}}, 2, 0);
  const f32 bind1[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 1};
  model_blob_set_joint_bind(&mb, 1, bind1);
  model_blob_set_skeleton(&mb, {"bar0", "bar1"}, 1.5f);
  const u64 model = load(s, "cooked/bar.qxa", std::string(mb.begin(), mb.end()), "ModelBlobAsset");
  check(asset_is_ready(s, model) && asset_is_ready(s, clip), 1);

  EcsWorld* w = ecs_world_create();
  ecs_transform_register(w, nullptr);
  ecs_renderer_register_resources(w, bar_scene_renderer(scene), 0);
  ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
  const u64 e = ecs_entity_new(w);
  EcsModelRef mr = {};
  mr.model.handle = model;
  ecs_set(w, e, comp<EcsModelRef>(w, "EcsModelRef"), &mr);
  EcsAnimationRef ar = {};
  ar.animation.handle = clip;
  ecs_set(w, e, comp<EcsAnimationRef>(w, "EcsAnimationRef"), &ar);
  const EcsTransform t = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  ecs_set(w, e, comp<LocalTransform>(w, "LocalTransform"), &t);
  ecs_set(w, e, comp<WorldTransform>(w, "WorldTransform"), &t);
  const EcsVisibility shown = {1, 1, 0, 1, 1};
  ecs_set(w, e, comp<EcsVisibility>(w, "EcsVisibility"), &shown);
  // Frames that resolve the model and start the clip without moving it, one that moves the clip
  // to 0.5 s, and frames that draw the held pose.
  auto frame = [](void* user) {
    BarFrame* f = (BarFrame*)user;
    ecs_transform_enqueue_systems(f->w);
    ecs_renderer_register_systems(f->w);
    ecs_flush(f->w, f->dt);
  };
  for (u32 i = 0; i < 10; i++) {
    BarFrame f = {w, i == 6 ? 0.5f : 0.0f};
    bar_scene_frame(scene, frame, &f);
  }
  const std::vector<u8> img = bar_scene_read(scene);
  check(img.size() == (size_t)kBarW * kBarH * 4, 2);

  const AnimationLayer* layer = (const AnimationLayer*)ecs_get(w, e, comp<AnimationLayer>(w, "EcsAnimationLayer"));
  const EcsSkinnedModel* sk = (const EcsSkinnedModel*)ecs_get(w, e, comp<EcsSkinnedModel>(w, "EcsSkinnedModel"));
  check(layer && layer->state_count == 1 && fabsf(layer->states[0].time - 0.5f) < 1e-6f, 3);
  check(sk && sk->joint_count == 2 && ecs_get(w, e, comp<EcsModelInstance>(w, "EcsModelInstance")), 4);
  if (!sk || sk->joint_count != 2 || img.size() != (size_t)kBarW * kBarH * 4) return fails | 1 << 5;
  // The palette is the bend: joint 0 at rest, joint 1 turned 45 degrees about (1, 0, 0).
  const f64 c = cos(M_PI / 4), sn = sin(M_PI / 4);
  const f64 want[24] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, c, -sn, 0, 1 - c, sn, c, 0, -sn, 0, 0, 1, 0};
  f64 bend = 0;
  for (u32 k = 0; k < 24; k++) bend = fmax(bend, fabs(sk->skin_matrices[k] - want[k]));
  check(bend < 1e-3, 6);

  // The rasteriser's input: the view, the palette, the vertices as the GPU reads them.
  std::vector<f64> verts;
  std::vector<u16> indices;
  bar_submesh_vertices(submesh, &verts, &indices);
  f32 vp[16];
  u32 y_down = 0;
  bar_scene_view_proj(scene, vp, &y_down);
  FILE* in = fopen("bar_in.txt", "w");
  fprintf(in, "%u %u %u\n", kBarW, kBarH, y_down);
  for (f32 v : vp) fprintf(in, "%.9g ", v);
  fprintf(in, "\n2\n");
  for (u32 k = 0; k < 24; k++) fprintf(in, "%.9g ", sk->skin_matrices[k]);
  fprintf(in, "\n%zu\n", verts.size() / 11);
  for (f64 v : verts) fprintf(in, "%.17g ", v);
  fprintf(in, "\n%zu\n", indices.size());
  for (u16 i : indices) fprintf(in, "%u ", i);
  fprintf(in, "\n");
  fclose(in);
  check(system((script + " raster bar_in.txt bar_mask.bin").c_str()) == 0, 7);
  const std::string mask = read_all("bar_mask.bin");
  check(mask.size() == (size_t)kBarW * kBarH, 8);
  if (mask.size() != (size_t)kBarW * kBarH) return fails;
  u32 compared = 0, inside = 0, wrong = 0, left_out = 0;
  for (u32 i = 0; i < kBarW * kBarH; i++) {
    if (mask[i] == 2) {
      left_out++;
      continue;
    }
    const bool drawn = img[4 * i] || img[4 * i + 1] || img[4 * i + 2];
    const bool covered = mask[i] == 1;
    compared++;
    inside += covered;
    if (drawn != covered && wrong++ < 8) fprintf(stderr, "bar pixel %u,%u: drawn %d, covered %d\n", i % kBarW, i / kBarW, drawn, covered);
  }
  fprintf(stderr, "skinned bar: %u pixels compared, %u covered, %u left out, %u wrong\n", compared, inside, left_out, wrong);
  check(wrong == 0 && inside > 500 && left_out < 8, 9);

  // The same bar and clip through GPU animation (the CPU entity gone): the frame's evaluation
  // pass poses it, and the picture shows the same silhouette (IoU at least 0.99) and the same
  // pixels within 2 codes.
  ecs_entity_destroy(w, e);
  GpuAnimSystem gpu_anim;
  const GpuAnimDesc limits = {2, 2, 2, 4, 0, 0};
  gpu_anim_system_create(&gpu_anim, &limits, ecs_renderer_alloc_ensure(w));
  ecs_gpu_anim_init(w, &gpu_anim, ecs_renderer_alloc_ensure(w));
  const u64 g = ecs_entity_new(w);
  ecs_set(w, g, comp<EcsModelRef>(w, "EcsModelRef"), &mr);
  EcsGpuAnimation ga = {};
  ga.animation.handle = clip;
  ecs_set(w, g, comp<EcsGpuAnimation>(w, "EcsGpuAnimation"), &ga);
  ecs_set(w, g, comp<LocalTransform>(w, "LocalTransform"), &t);
  ecs_set(w, g, comp<WorldTransform>(w, "WorldTransform"), &t);
  ecs_set(w, g, comp<EcsVisibility>(w, "EcsVisibility"), &shown);
  for (u32 i = 0; i < 10; i++) {
    BarFrame f = {w, i == 6 ? 0.5f : 0.0f};
    bar_scene_frame(scene, frame, &f);
  }
  const std::vector<u8> gpu_img = bar_scene_read(scene);
  check(gpu_img.size() == img.size() && gpu_anim.live_count == 1, 10);
  if (gpu_img.size() != img.size()) return fails;
  u32 both = 0, either = 0, far = 0;
  for (u32 i = 0; i < kBarW * kBarH; i++) {
    const bool a = img[4 * i] || img[4 * i + 1] || img[4 * i + 2], b = gpu_img[4 * i] || gpu_img[4 * i + 1] || gpu_img[4 * i + 2];
    both += a && b;
    either += a || b;
    for (u32 k = 0; k < 3; k++) far += abs(img[4 * i + k] - gpu_img[4 * i + k]) > 2 ? 1 : 0;
  }
  const f64 iou = either ? (f64)both / either : 0.0;
  fprintf(stderr, "skinned bar, GPU against CPU animation: IoU %.4f over %u pixels, %u channels past 2 codes\n", iou, either, far);
  check(iou >= 0.99 && either > 500 && far == 0, 11);
  // The system's tables live in the world's allocator: it goes first.
  ((EcsGpuAnim*)ecs_resource_get(w, ecs_resource_find(w, "EcsGpuAnim")))->system = nullptr;
  gpu_anim_system_destroy(&gpu_anim);
  ecs_world_destroy(w);
  bar_scene_destroy(scene);
  tctx_set_current(nullptr);
  return fails;
}

}  // namespace

TEST(EcsRendererAnim, SkinnedBarCoversTheNumpyRasterisation) {
  const int fails = anim_renderer_child(skinned_bar, nullptr);
  EXPECT_EQ(fails, 0);
}
