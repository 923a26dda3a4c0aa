// GPU animation on entities over a renderer on lavapipe and the real asset system (one child
// process, validation on): a request whose clip is still loading waits without messages and plays
// once it is ready, without a fade; a new clip plays with the 0.15 s fade and the same clip again
// changes nothing; two entities share one rig, one registered clip and one binding; transforms and
// visibility follow; removing the request makes an ordinary model entity again; a request added
// to an ordinary model instance is refused; 1,000 entities made and released (by removal or by
// destruction) leave no GPU entity alive.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zstd.h>

#include <string>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/renderer_skinning.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);
std::string anim_read_file(const std::string& path);
const std::string& anim_clip_model_dir();
const TypeInfo* const* animation_reflect_types(u32* out_count);
void animation_register_asset_type(AssetSystem* system);

namespace {

void register_types() {
  if (type_table_find(reflect_typehash("AnimationBlobAsset")) && type_table_find(reflect_typehash("ModelBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  const TypeInfo* const* a = animation_reflect_types(&n);
  type_table_register(a, n);
  type_table_finalize();
}

RendererInitDesc gpu_bones() {
  RendererInitDesc d = {};
  d.max_gpu_bones = 1 << 14;
  return d;
}

// A renderer with GPU bones, an asset system that loads models and clips, a world bound to both
// and a GPU animation system handed to it.
struct Rig {
  RendererInitDesc desc = gpu_bones();
  InstanceFixture fx{&desc};
  EcsTestContext context;
  std::string old_dir, dir;
  RendererState* r;
  AssetSystem* s;
  EcsWorld* w;
  GpuAnimSystem sys;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) { ((Rig*)user)->log.push_back(std::string(rec->message, rec->message_len)); }
  Rig() {
    char buf[4096];
    old_dir = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_ecs_gpu_anim_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0 || system("mkdir -p cooked") != 0) abort();
    r = fx.r;
    r->default_material = fx.material;
    register_types();
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    s = asset_system_create(&ad);
    animation_register_asset_type(s);
    renderer_register_asset_unloaders(r, s);
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
    const GpuAnimDesc limits = {4, 8, 8, 64, 0, 0};
    gpu_anim_system_create(&sys, &limits, ecs_renderer_alloc_ensure(w));
    ecs_gpu_anim_init(w, &sys, ecs_renderer_alloc_ensure(w));
    os_log_set_sink(sink, this);
  }
  ~Rig() {
    os_log_set_sink(nullptr, nullptr);
    ecs_world_destroy(w);
    if (chdir(old_dir.c_str()) != 0) abort();
    const std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
  u32 count(const char* text) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void settle() {
    for (u32 i = 0; i < 2000 && asset_loads_in_flight(s); i++) {
      asset_load_step(s, 0);
      asset_commit(s, 1);
      usleep(500);
    }
  }
  // Starts a load; the asset is ready only after settle() (clips are stored zstd-compressed).
  u64 begin_load(const char* name, const std::string& raw, const char* type, bool compress) {
    std::string bytes = raw;
    if (compress) {
      bytes.resize(ZSTD_compressBound(raw.size()));
      bytes.resize(ZSTD_compress(&bytes[0], bytes.size(), raw.data(), raw.size(), 3));
    }
    const std::string path = std::string("cooked/") + name + ".qxa";
    FILE* f = fopen((path + (compress ? ".zst" : "")).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    AssetLoadDesc d = {};
    d.path = path.c_str();
    d.type_name = type;
    return asset_load(s, &d);
  }
  template <typename T>
  u64 comp(const char* name) {
    return ecs_component_register(w, sizeof(T), alignof(T), name);
  }
  u64 id(u32 which) { return ecs_renderer_component(w, which); }
  template <typename T>
  T* get(u64 e, const char* name) {
    return (T*)ecs_get(w, e, comp<T>(name));
  }
  u64 entity(u64 model, u64 clip) {
    const u64 e = ecs_entity_new(w);
    EcsModelRef ref = {};
    ref.model.handle = model;
    ecs_set(w, e, id(ERC_MODEL_REF), &ref);
    const EcsTransform t = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, e, id(ERC_LOCAL_TRANSFORM), &t);
    ecs_set(w, e, id(ERC_WORLD_TRANSFORM), &t);
    EcsVisibility v = {1, 1, 0, 0, 1};
    ecs_set(w, e, id(ERC_VISIBILITY), &v);
    if (clip != ~0ull) request(e, clip);
    return e;
  }
  void request(u64 e, u64 clip) {
    EcsGpuAnimation a = {};
    a.animation.handle = clip;
    ecs_set(w, e, comp<EcsGpuAnimation>("EcsGpuAnimation"), &a);
  }
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
  }
  void frames(u32 n) {
    for (u32 i = 0; i < n; i++) frame();
  }
  const EcsGpuAnimationInstance* inst(u64 e) { return get<EcsGpuAnimationInstance>(e, "EcsGpuAnimationInstance"); }
  GpuAnimEntity* gpu(u64 e) {
    const EcsGpuAnimationInstance* i = inst(e);
    return i ? gpu_anim_entity_get(&sys, i->gpu_entity) : nullptr;
  }
  bool pending(u64 e) { return ecs_has(w, e, comp<EcsGpuAnimationPending>("EcsGpuAnimationPending")); }
  // True when the instance's bone palette (this frame's half) holds what the evaluation of the
  // entity gives at the system's current time.
  bool posed(u64 e) {
    const GpuAnimEntity* a = gpu(e);
    const GpuAnimRig* rig = a ? handle_array_get(&sys.rigs, a->rig) : nullptr;
    if (!rig) return false;
    std::vector<f32> want(12ull * rig->palette_size), have(want.size());
    if (gpu_anim_evaluate_entity(&sys, inst(e)->gpu_entity, want.data(), nullptr) != rig->palette_size) return false;
    const u32 h = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
    const f32* base = (const f32*)gpu_stream_buffer_ptr(&r->bone_palette);
    memcpy(have.data(), base + 12ull * (a->palette_offset + h), 4 * have.size());
    return want == have;
  }
  RendererModelInstance* mi(u64 e) {
    const EcsModelInstance* c = (const EcsModelInstance*)ecs_get(w, e, id(ERC_MODEL_INSTANCE));
    return c ? renderer_get_model_instance(r, c->instance) : nullptr;
  }
};

// A skinned model of one submesh and two joints, with the joint order (0, 1) appended.
std::vector<u8> skinned_model() {
  std::vector<ModelAssetTestMesh> meshes(1);
  meshes[0].submeshes.push_back(mesh_test_strip_blob(1, 1, 1));
  std::vector<u8> b = model_asset_test_blob(meshes, 2, 0);
  const u32 at = (u32)b.size(), field = 200;  // ModelBlobAsset.joint_order in the cooked layout
  const u32 order[4] = {0, 1, 0, 0};
  b.insert(b.end(), (const u8*)order, (const u8*)order + sizeof(order));
  const BlobPtr ptr = {(i32)(at - field), 8, 4, reflect_typehash("u32")};
  memcpy(b.data() + field, &ptr, sizeof(ptr));
  blob_header_fill((BlobAssetHeader*)b.data(), "ModelBlobAsset", b.size());
  return b;
}

}  // namespace

TEST(EcsRendererGpuAnim, PlaysSharesFollowsAndReleases) {
  int fails = renderer_child([] {
    Rig g;
    const std::vector<u8> model_bytes = skinned_model();
    const u64 model = g.begin_load("skinned", std::string(model_bytes.begin(), model_bytes.end()), "ModelBlobAsset", false);
    g.settle();
    const std::string clip_raw = anim_read_file(anim_clip_model_dir() + "/main_loop0.bin");
    CK(!clip_raw.empty() && asset_is_ready(g.s, model));
    // The clip is still loading: both entities wait, bound and pending, without a message.
    const u64 clip = g.begin_load("clip", clip_raw, "AnimationBlobAsset", true);
    const u64 e1 = g.entity(model, clip), e2 = g.entity(model, clip);
    g.frames(4);
    CK(!asset_is_ready(g.s, clip));
    CK(g.gpu(e1) && g.gpu(e2) && g.pending(e1) && g.pending(e2) && g.sys.live_count == 2);
    CK(g.gpu(e1) && g.gpu(e1)->layer_count == 0 && g.count("ecs_gpu_anim") == 0 && g.count("refused") == 0);
    RendererModelInstance* mi = g.mi(e1);
    CK(mi && mi->gpu_animated && g.gpu(e1) && g.gpu(e1)->palette_offset == mi->palette_base);
    // Ready: both play it from the start, without a fade, through one rig, clip and binding.
    g.settle();
    g.frame();
    GpuAnimEntity* a = g.gpu(e1);
    CK(a && a->layer_count == 1 && a->layers[0].weight_from == 1 && a->layers[0].fade_duration == 0 && a->layers[0].loop == 1);
    CK(g.gpu(e2) && g.gpu(e2)->layer_count == 1 && g.gpu(e2)->layers[0].binding == (a ? a->layers[0].binding : 0));
    CK(!g.pending(e1) && g.inst(e1) && g.inst(e1)->played_clip == clip && g.inst(e1)->model_asset == model);
    const EcsGpuAnim* state = (const EcsGpuAnim*)ecs_resource_get(g.w, ecs_resource_find(g.w, "EcsGpuAnim"));
    CK(state->count == 3 && g.sys.rigs.count == 1 && g.sys.clips.count == 1 && g.sys.bindings.count == 1);
    // The frame's evaluation pass posed both instances and took the queue.
    CK(g.posed(e1) && g.posed(e2) && g.sys.dirty_count == 0 && g.sys.consumed == 2);
    g.frames(3);
    CK(g.posed(e1) && g.posed(e2) && g.sys.dirty_count == 0 && g.sys.consumed == 0);

    // Another clip fades in over 0.15 s; the same clip set again changes nothing.
    const u64 clip2 = g.begin_load("clip2", clip_raw, "AnimationBlobAsset", true);
    g.settle();
    g.get<EcsGpuAnimation>(e1, "EcsGpuAnimation")->animation.handle = clip2;
    ecs_modified(g.w, e1, g.comp<EcsGpuAnimation>("EcsGpuAnimation"));
    g.frames(2);
    a = g.gpu(e1);
    CK(a && a->layer_count == 2 && a->layers[0].weight_from == 0 && a->layers[0].fade_duration == 0.15f);
    CK(a && a->layers[1].weight_from == 1 && a->layers[1].weight_to == 0 && g.inst(e1)->played_clip == clip2);
    CK(g.sys.clips.count == 2 && g.sys.bindings.count == 2 && state->count == 5);
    GpuAnimLayer before[GPU_ANIM_MAX_LAYERS];
    if (a) memcpy(before, a->layers, sizeof(before));
    ecs_modified(g.w, e1, g.comp<EcsGpuAnimation>("EcsGpuAnimation"));
    g.frames(2);
    CK(a && a->layer_count == 2 && memcmp(before, a->layers, sizeof(before)) == 0 && !g.pending(e1));

    // Transform and visibility follow the entity.
    EcsTransform* wt = (EcsTransform*)ecs_get(g.w, e1, g.id(ERC_WORLD_TRANSFORM));
    wt->position = v3{7, 8, 9};
    ecs_modified(g.w, e1, g.id(ERC_WORLD_TRANSFORM));
    EcsVisibility* vis = (EcsVisibility*)ecs_get(g.w, e1, g.id(ERC_VISIBILITY));
    vis->visible = 0;
    ecs_modified(g.w, e1, g.id(ERC_VISIBILITY));
    g.frame();
    mi = g.mi(e1);
    CK(a && a->transform[0] == 7 && a->visible == 0 && mi && mi->transform.position[2] == 9 && mi->visible == 0);

    // Removing the request releases the GPU entity at once and makes an ordinary instance again.
    ecs_remove(g.w, e1, g.comp<EcsGpuAnimation>("EcsGpuAnimation"));
    g.frame();
    CK(g.sys.live_count == 1 && !g.inst(e1));
    g.frames(3);
    mi = g.mi(e1);
    CK(mi && !mi->gpu_animated && !g.inst(e1));
    // A request added to that ordinary instance goes straight to the GPU entity, which the
    // instance cannot take: refused for good, and the instance is hidden.
    vis = (EcsVisibility*)ecs_get(g.w, e1, g.id(ERC_VISIBILITY));
    vis->visible = 1;
    ecs_modified(g.w, e1, g.id(ERC_VISIBILITY));
    g.frame();
    g.request(e1, clip);
    g.frames(2);
    const std::string want = "EcsGpuAnimation on entity " + std::to_string(e1) + ": refused, the GPU entity could not be created";
    CK(g.count(want.c_str()) == 1 && ecs_has(g.w, e1, g.comp<EcsGpuAnimationRejected>("EcsGpuAnimationRejected")));
    mi = g.mi(e1);
    CK(mi && mi->visible == 0 && g.sys.live_count == 1);
    // A destroyed entity's GPU entity goes with it.
    ecs_entity_destroy(g.w, e2);
    g.frame();
    CK(g.sys.live_count == 0);

    // 1,000 entities made and let go, in rounds of 20: half by removing the request, half destroyed.
    u32 made = 0;
    for (u32 round = 0; round < 50; round++) {
      u64 ids[20];
      for (u64& id : ids) id = g.entity(model, clip);
      g.frames(3);
      for (u32 i = 0; i < 20; i++) {
        made += g.inst(ids[i]) ? 1 : 0;
        if (i % 2) ecs_entity_destroy(g.w, ids[i]);
        else ecs_remove(g.w, ids[i], g.comp<EcsGpuAnimation>("EcsGpuAnimation"));
      }
      g.frame();
      for (u32 i = 0; i < 20; i += 2) ecs_entity_destroy(g.w, ids[i]);
      g.frame();
    }
    CK(made == 1000 && g.sys.live_count == 0 && g.sys.free_count == 64 && g.sys.rigs.count == 1);
    CK(g.count("refused") == 1);
    ((EcsGpuAnim*)state)->system = nullptr;
    gpu_anim_system_destroy(&g.sys);
  });
  EXPECT_EQ(fails, 0);
}

// 200 GPU-animated entities moved every frame on 8 lanes: each lane forwards its rows' transforms
// and visibility (the dirty queue is appended with atomics); every GPU entity and model instance
// ends at its entity's last transform, each queued once, and the frame's evaluation pass poses
// every one of them.
TEST(EcsRendererGpuAnim, EightLanesFollow200Entities) {
  int fails = renderer_child([] {
    Rig g;
    const std::vector<u8> model_bytes = skinned_model();
    const u64 model = g.begin_load("skinned", std::string(model_bytes.begin(), model_bytes.end()), "ModelBlobAsset", false);
    const u64 clip = g.begin_load("clip", anim_read_file(anim_clip_model_dir() + "/main_loop0.bin"), "AnimationBlobAsset", true);
    g.settle();
    // The world is made again on the first of 8 lanes (a world takes its lane count at creation).
    gpu_anim_system_destroy(&g.sys);
    ecs_world_destroy(g.w);
    ThreadContext* main_ctx = tctx_get();
    std::vector<u64> ids(200);
    u32 playing = 0;
    ecs_run_lanes(8, [&](u32 lane) {
      if (lane == 0) {
        g.w = ecs_world_create();
        ecs_renderer_register_resources(g.w, g.r, 0);
        ecs_resource_set(g.w, ecs_resource_find(g.w, "AssetSystem"), g.s);
        const GpuAnimDesc limits = {4, 8, 8, 256, 0, 0};
        gpu_anim_system_create(&g.sys, &limits, ecs_renderer_alloc_ensure(g.w));
        ecs_gpu_anim_init(g.w, &g.sys, ecs_renderer_alloc_ensure(g.w));
        for (u64& id : ids) id = g.entity(model, clip);
      }
      lane_sync(tctx_get());
      for (u32 f = 0; f < 8; f++) {
        if (lane == 0) {
          if (f == 4) {
            for (u64 id : ids) playing += g.gpu(id) && g.gpu(id)->layer_count == 1 ? 1 : 0;
            gpu_anim_dirty_clear(&g.sys);
          }
          for (u32 i = 0; f >= 4 && i < ids.size(); i++) {
            EcsTransform* wt = (EcsTransform*)ecs_get(g.w, ids[i], g.id(ERC_WORLD_TRANSFORM));
            wt->position = v3{(f32)i, (f32)f, 0};
            ecs_modified(g.w, ids[i], g.id(ERC_WORLD_TRANSFORM));
          }
          ecs_renderer_register_systems(g.w);
        }
        lane_sync(tctx_get());
        ecs_flush(g.w, 1.0f / 60.0f);
        lane_sync(tctx_get());
      }
    });
    CK(playing == 200 && g.sys.live_count == 200);
    tctx_set_current(main_ctx);
    u32 placed = 0;
    for (u32 i = 0; i < ids.size(); i++) {
      const GpuAnimEntity* a = g.gpu(ids[i]);
      const RendererModelInstance* mi = g.mi(ids[i]);
      placed += a && mi && a->transform[0] == (f32)i && a->transform[1] == 7 && mi->transform.position[0] == (f32)i &&
                        mi->transform.position[1] == 7
                    ? 1
                    : 0;
    }
    // The last frame's evaluation pass found each moved entity queued exactly once and posed it.
    u32 posed = 0;
    for (u64 id : ids) posed += g.posed(id) ? 1 : 0;
    CK(placed == 200 && g.sys.consumed == 200 && g.sys.dirty_count == 0 && posed == 200);
    EcsGpuAnim* state = (EcsGpuAnim*)ecs_resource_get(g.w, ecs_resource_find(g.w, "EcsGpuAnim"));
    state->system = nullptr;
    gpu_anim_system_destroy(&g.sys);
  });
  EXPECT_EQ(fails, 0);
}
