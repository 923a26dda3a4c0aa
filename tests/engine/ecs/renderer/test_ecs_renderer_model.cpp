// Model references on lavapipe through the real asset system (each test in a child process with its
// own device and renderer, validation on): the simple form and its release when an extra LOD is
// added, LOD lists, skinning state against Eigen, submesh entities with slots, names and the scene
// tag, a changed model asset, release without a reference, GPU animation admission, failed uploads,
// malformed blobs, and the immediate node spawn of a loaded model asset.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "os/core/os_log.h"

struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;
  std::vector<std::string> materials;
  std::vector<std::string> material_types;
  u32 attach_joint_plus_one;
};
std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds);
std::vector<u8> mesh_test_strip_blob(u32 quads, u32 flags, u32 seed);
void model_blob_test_register_types();
void model_blob_set_joint_bind(std::vector<u8>* b, u32 joint, const f32* m);
void model_blob_retype(std::vector<u8>* b, u32 which, const char* type, u32 grow);
void model_blob_add_nodes(std::vector<u8>* b, const std::vector<std::string>& names);

namespace {

// A model of meshes of the given submesh counts (static strips, or skinned ones when joints > 0).
std::vector<u8> model(const std::vector<u32>& submeshes, u32 joints = 0, u32 skin_binds = 0) {
  std::vector<ModelAssetTestMesh> meshes(submeshes.size());
  u32 seed = 1;
  for (u32 m = 0; m < submeshes.size(); m++)
    for (u32 k = 0; k < submeshes[m]; k++) meshes[m].submeshes.push_back(mesh_test_strip_blob(1, joints ? 1 : 0, seed++));
  return model_asset_test_blob(meshes, joints, skin_binds);
}

struct TempDir {
  std::string old, dir;
  TempDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/qx_ecs_models_XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
  }
  ~TempDir() {
    if (chdir(old.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

// A renderer, an asset system and a world bound to both.
struct Rig {
  InstanceFixture fx;
  EcsTestContext context;
  TempDir tmp;
  RendererState* r;
  AssetSystem* s;
  EcsWorld* w;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((Rig*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  Rig() {
    r = fx.r;
    r->default_material = fx.material;
    model_blob_test_register_types();
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    s = asset_system_create(&ad);
    renderer_register_asset_unloaders(r, s);
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), s);
    os_log_set_sink(sink, this);
  }
  ~Rig() {
    os_log_set_sink(nullptr, nullptr);
    ecs_world_destroy(w);
  }
  u32 count(const char* text) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void settle() {
    for (u32 i = 0; i < 2000; i++) {
      asset_load_step(s, 0);
      asset_commit(s, 1);
      if (!asset_loads_in_flight(s)) return;
      usleep(1000);
    }
  }
  u64 load(const char* name, const std::vector<u8>& bytes) {
    std::string path = std::string("cooked/") + name + ".qxa";
    if (system("mkdir -p cooked") != 0) abort();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    AssetLoadDesc d = {};
    d.path = path.c_str();
    d.type_name = "ModelBlobAsset";
    const u64 h = asset_load(s, &d);
    settle();
    return h;
  }
  u64 id(u32 which) { return ecs_renderer_component(w, which); }
  template <typename T>
  T* get(u64 e, u32 which) {
    return (T*)ecs_get(w, e, id(which));
  }
  template <typename T>
  u64 comp(const char* name) {
    return ecs_component_register(w, sizeof(T), alignof(T), name);
  }
  u64 entity(u64 asset, u32 visible = 1) {
    const u64 e = ecs_entity_new(w);
    EcsModelRef ref = {};
    ref.model.handle = asset;
    ecs_set(w, e, id(ERC_MODEL_REF), &ref);
    const EcsTransform t = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, e, id(ERC_LOCAL_TRANSFORM), &t);
    ecs_set(w, e, id(ERC_WORLD_TRANSFORM), &t);
    EcsVisibility v = {visible, 1, 0, 1, 1};
    ecs_set(w, e, id(ERC_VISIBILITY), &v);
    return e;
  }
  void frame() {
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
  }
  // Enough frames for a resolution, its submesh entities, their list and their registration.
  void settle_frames() {
    for (u32 i = 0; i < 5; i++) frame();
  }
  u32 live_submesh() { return renderer_instance_tables(r)->submesh_instances.count; }
  u32 live_model() { return renderer_instance_tables(r)->model_instances.count; }
  RendererModelInstance* mi(u64 e) {
    const EcsModelInstance* c = get<EcsModelInstance>(e, ERC_MODEL_INSTANCE);
    return c ? renderer_get_model_instance(r, c->instance) : nullptr;
  }
};

}  // namespace

// One mesh of one submesh draws as a lone submesh instance (created hidden when the entity is
// hidden, hidden_shadow passed, no submesh entities, an empty list); an extra LOD added to the
// reference releases it and the next frame makes a model instance of two rows.
TEST(EcsRendererModel, SimpleFormBecomesAModelInstanceWithAnExtraLod) {
  int fails = renderer_child([] {
    Rig g;
    const u64 one = g.load("one", model({1})), lod = g.load("lod", model({1}));
    CK(asset_is_ready(g.s, one) && asset_is_ready(g.s, lod));
    const u64 e = g.entity(one, 0);
    const u32 submeshes = g.live_submesh();
    g.settle_frames();
    const EcsSubMeshInstance* si = g.get<EcsSubMeshInstance>(e, ERC_SUBMESH_INSTANCE);
    CK(si && g.get<EcsModel>(e, ERC_MODEL) && !g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE));
    CK(g.live_submesh() == submeshes + 1);
    const RendererSubmeshInstance* rec = si ? renderer_get_submesh_instance(g.r, si->instance) : nullptr;
    CK(rec && rec->transform.position[2] == 3.0f && !(rec->flags & RENDERER_INSTANCE_VISIBLE));
    CK(ecs_has(g.w, e, g.id(ERC_SUBMESH_SPAWNED)));
    const EcsSubMeshChildren* list = g.get<EcsSubMeshChildren>(e, ERC_SUBMESH_CHILDREN);
    CK(list && list->count == 0);

    EcsModelRef* ref = g.get<EcsModelRef>(e, ERC_MODEL_REF);
    ref->extra_lod_count = 1;
    ref->extra_lods[0] = EcsModelLodEntry{{{}, 0, 0, lod}, 0.5f};
    ecs_modified(g.w, e, g.id(ERC_MODEL_REF));
    g.frame();
    CK(!g.get<EcsModel>(e, ERC_MODEL) && !g.get<EcsSubMeshInstance>(e, ERC_SUBMESH_INSTANCE));
    CK(g.live_submesh() == submeshes);
    g.frame();
    RendererModelInstance* mi = g.mi(e);
    CK(mi && mi->lods.count == 2 && !g.get<EcsSubMeshInstance>(e, ERC_SUBMESH_INSTANCE));
    CK(mi && mi->visible == 0 && mi->hidden_shadow == 1);
    if (mi && mi->lods.count == 2) CK(mi->lods.items[1].switch_coverage == 0.5f);
  });
  EXPECT_EQ(fails, 0);
}

// LOD lists: coverages out of order are left out by the sync (0.5, 0.6, 0.2 keep 0.5 and 0.2), and an
// entry naming no asset neither blocks the resolution nor reaches the instance.
TEST(EcsRendererModel, ExtraLodListsAndEntriesNamingNoAsset) {
  int fails = renderer_child([] {
    Rig g;
    const u64 base = g.load("base", model({2})), a = g.load("a", model({1})), b = g.load("b", model({1}));
    const u64 c = g.load("c", model({1}));
    const u64 e = g.entity(base);
    EcsModelRef* ref = g.get<EcsModelRef>(e, ERC_MODEL_REF);
    ref->extra_lod_count = 4;
    ref->extra_lods[0] = EcsModelLodEntry{{{}, 0, 0, a}, 0.5f};
    ref->extra_lods[1] = EcsModelLodEntry{{}, 0.4f};  // names nothing
    ref->extra_lods[2] = EcsModelLodEntry{{{}, 0, 0, b}, 0.6f};
    ref->extra_lods[3] = EcsModelLodEntry{{{}, 0, 0, c}, 0.2f};
    for (u32 i = 0; i < 3; i++) g.frame();
    RendererModelInstance* mi = g.mi(e);
    CK(mi != nullptr);
    if (mi) {
      CK(mi->lods.count == 3);
      if (mi->lods.count == 3) {
        CK(mi->lods.items[1].switch_coverage == 0.5f && mi->lods.items[2].switch_coverage == 0.2f);
        CK(mi->lods.items[1].model == renderer_find_uploaded_model(g.r, a));
        CK(mi->lods.items[2].model == renderer_find_uploaded_model(g.r, c));
      }
    }
  });
  EXPECT_EQ(fails, 0);
}

// A skinned model: a model instance without the static-shadow flag, and a skinning state whose
// joint matrices are the inverses of the bind matrices (Eigen), a singular one the identity
// (reported once per model), identity skin matrices and rest poses.
TEST(EcsRendererModel, SkinnedModelsGetTheirSkinningState) {
  int fails = renderer_child([] {
    Rig g;
    std::vector<u8> blob = model({1}, 3, 1);
    Eigen::Matrix4f bind;
    bind << 0.0f, -2.0f, 0.0f, 1.5f, 2.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f;
    model_blob_set_joint_bind(&blob, 1, bind.data());  // column-major, as the blob stores it
    const f32 singular[16] = {};
    model_blob_set_joint_bind(&blob, 2, singular);
    const u64 skinned = g.load("skinned", blob);
    const u64 e = g.entity(skinned), e2 = g.entity(skinned);
    EcsStaticShadow tag = {};
    ecs_set(g.w, e, g.id(ERC_STATIC_SHADOW), &tag);
    g.settle_frames();
    RendererModelInstance* mi = g.mi(e);
    CK(mi && mi->static_shadow == 0);
    const EcsSkinnedModel* sk = g.get<EcsSkinnedModel>(e, ERC_SKINNED_MODEL);
    CK(sk && sk->joint_count == 3 && sk->matrix_count == 4 && sk->weights == nullptr && sk->weight_count == 0);
    if (sk && sk->joint_count == 3) {
      const Eigen::Matrix4f want = bind.inverse();
      Eigen::Map<const Eigen::Matrix4f> j0(sk->joint_matrices), j1(sk->joint_matrices + 16), j2(sk->joint_matrices + 32);
      CK((j0 - Eigen::Matrix4f::Identity()).cwiseAbs().maxCoeff() < 1e-5f);
      CK((j1 - want).cwiseAbs().maxCoeff() < 1e-5f);
      CK((j2 - Eigen::Matrix4f::Identity()).cwiseAbs().maxCoeff() < 1e-5f);
      for (u32 k = 0; k < 4; k++) {
        const f32* row = sk->skin_matrices + 12 * k;
        CK(row[0] == 1 && row[5] == 1 && row[10] == 1 && row[1] == 0 && row[3] == 0 && row[11] == 0);
      }
      CK(sk->joint_poses[8 + 6] == 1 && sk->joint_poses[8 + 7] == 1 && sk->joint_poses[8] == 0);
    }
    CK(g.get<EcsSkinnedModel>(e2, ERC_SKINNED_MODEL) != nullptr);
    // Nothing animates them: their palettes get the skinning state's identity matrices.
    if (mi) {
      const u64 h = g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE)->instance;
      const f32* palette = (const f32*)gpu_stream_buffer_ptr(&g.r->bone_palette) + 12ull * mi->palette_base;
      CK(renderer_model_instance_bones_written(g.r, h));
      for (u32 k = 0; k < 4 * 12; k++) CK(palette[k] == ((k % 12) % 5 == 0 ? 1.0f : 0.0f));
    }
    CK(g.count("cannot be inverted") == 1);
    // Removing the reference takes everything the resolution gave.
    const u32 live = g.live_model();
    ecs_remove(g.w, e, g.id(ERC_MODEL_REF));
    g.frame();
    CK(!g.get<EcsModel>(e, ERC_MODEL) && !g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE));
    CK(!g.get<EcsSkinnedModel>(e, ERC_SKINNED_MODEL) && !ecs_has(g.w, e, g.id(ERC_SUBMESH_SPAWNED)));
    CK(!g.get<EcsSubMeshChildren>(e, ERC_SUBMESH_CHILDREN));
    CK(g.live_model() == live - 1);
  });
  EXPECT_EQ(fails, 0);
}

// Submesh entities: meshes of 2, 1 and 3 submeshes give slots 0 to 5 named "submesh" under their
// owner, entered in its list; SceneEntityTag passes to them only from a tagged owner. A changed
// model asset destroys the old instance and submesh entities, keeps the node entities, and the
// entity resolves again with the new asset.
TEST(EcsRendererModel, SubmeshEntitiesAndAChangedModelAsset) {
  int fails = renderer_child([] {
    Rig g;
    std::vector<u8> six = model({2, 1, 3});
    model_blob_add_nodes(&six, {"socket", "tip"});
    const u64 a = g.load("six", six), b = g.load("two", model({2}));
    const u64 scene_tag = g.comp<u8>("SceneEntityTag");
    const u64 e = g.entity(a), tagged = g.entity(a);
    const u8 zero = 0;
    ecs_set(g.w, tagged, scene_tag, &zero);
    g.settle_frames();
    const EcsSubMeshChildren* list = g.get<EcsSubMeshChildren>(e, ERC_SUBMESH_CHILDREN);
    CK(list && list->count == 6);
    std::vector<u64> old_subs;
    if (list && list->count == 6) {
      for (u32 s = 0; s < 6; s++) {
        const u64 c = list->entities[s];
        const EcsSubMesh* sm = g.get<EcsSubMesh>(c, ERC_SUBMESH);
        CK(sm && sm->model == e && sm->slot == s && strcmp(sm->name.value, "submesh") == 0);
        const EcsParent* parent = g.get<EcsParent>(c, ERC_PARENT);
        CK(parent && parent->parent == e);
        CK(ecs_has(g.w, c, g.id(ERC_SUBMESH_REGISTERED)) && !ecs_has(g.w, c, scene_tag));
        old_subs.push_back(c);
      }
    }
    const EcsSubMeshChildren* tlist = g.get<EcsSubMeshChildren>(tagged, ERC_SUBMESH_CHILDREN);
    CK(tlist && tlist->count == 6);
    if (tlist && tlist->count == 6)
      for (u32 s = 0; s < 6; s++) CK(ecs_has(g.w, tlist->entities[s], scene_tag));
    const EcsModelNodeChildren* nodes = g.get<EcsModelNodeChildren>(e, ERC_MODEL_NODE_CHILDREN);
    CK(nodes && nodes->count == 2);
    const u64 node0 = nodes && nodes->count ? nodes->entities[0] : 0;

    const u32 live = g.live_model();
    const u64 old_instance = g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE)->instance;
    g.get<EcsModelRef>(e, ERC_MODEL_REF)->model.handle = b;
    ecs_modified(g.w, e, g.id(ERC_MODEL_REF));
    g.frame();
    CK(!g.get<EcsModel>(e, ERC_MODEL) && renderer_get_model_instance(g.r, old_instance) == nullptr);
    for (u64 c : old_subs) CK(!ecs_is_alive(g.w, c));
    g.settle_frames();
    const EcsModel* em = g.get<EcsModel>(e, ERC_MODEL);
    CK(em && em->model == renderer_find_uploaded_model(g.r, b) && g.live_model() == live);
    list = g.get<EcsSubMeshChildren>(e, ERC_SUBMESH_CHILDREN);
    CK(list && list->count == 2);
    nodes = g.get<EcsModelNodeChildren>(e, ERC_MODEL_NODE_CHILDREN);
    CK(nodes && nodes->count == 2 && nodes->entities[0] == node0 && ecs_is_alive(g.w, node0));

    // A change in every frame of the way from resolution to registered submesh entities leaves
    // none of the old ones behind: the entity, its nodes (the first model's two once they were
    // spawned from it) and the new model's two submeshes.
    for (u32 delay = 0; delay < 6; delay++) {
      const i32 before = g.w->alive_count;
      const u64 f = g.entity(a);
      for (u32 i = 0; i < delay; i++) g.frame();
      g.get<EcsModelRef>(f, ERC_MODEL_REF)->model.handle = b;
      ecs_modified(g.w, f, g.id(ERC_MODEL_REF));
      g.settle_frames();
      const EcsSubMeshChildren* fl = g.get<EcsSubMeshChildren>(f, ERC_SUBMESH_CHILDREN);
      CK(fl && fl->count == 2);
      const i32 want = before + 3 + (delay ? 2 : 0);
      if (g.w->alive_count != want) fprintf(stderr, "delay %u: %d entities more\n", delay, g.w->alive_count - before);
      CK(g.w->alive_count == want);
    }
  });
  EXPECT_EQ(fails, 0);
}

// GPU animation admission, first reason wins, each logged once and marked for good: the
// initialisation missing, no skeleton, CPU animation, a procedural pose, IK, cloth. A refused entity
// never gets EcsModel.
TEST(EcsRendererModel, GpuAnimationAdmission) {
  int fails = renderer_child([] {
    Rig g;
    const u64 skinned = g.load("skinned", model({1}, 2)), plain = g.load("plain", model({1}));
    const u64 gpu_id = g.comp<EcsGpuAnimation>("EcsGpuAnimation");
    const u64 rejected_id = g.comp<EcsGpuAnimationRejected>("EcsGpuAnimationRejected");
    struct Row {
      u64 asset;
      const char* extra;
      const char* reason;
    };
    const Row rows[5] = {{skinned, nullptr, "ecs_gpu_anim_init was not called"},
                         {plain, nullptr, "the model has no skeleton"},
                         {skinned, "EcsAnimationRef", "it also has CPU animation (EcsAnimationRef or EcsAnimationLayer)"},
                         {skinned, "EcsProceduralPose", "it also has EcsProceduralPose"},
                         {skinned, "EcsIkRigRef", "it also has IK (EcsIkRigRef)"}};
    EcsGpuAnim* state = (EcsGpuAnim*)ecs_resource_get(g.w, ecs_resource_find(g.w, "EcsGpuAnim"));
    GpuAnimSystem system;
    const GpuAnimDesc limits = {4, 4, 4, 4, 0, 0};
    gpu_anim_system_create(&system, &limits, ecs_renderer_alloc_ensure(g.w));
    for (u32 i = 0; i < 5; i++) {
      state->system = i == 0 ? nullptr : &system;
      const u64 e = g.entity(rows[i].asset);
      EcsGpuAnimation anim = {};
      ecs_set(g.w, e, gpu_id, &anim);
      if (rows[i].extra) {
        const bool ref = strcmp(rows[i].extra, "EcsAnimationRef") == 0;
        const EcsAnimationRef value = {};
        ecs_set(g.w, e, ecs_component_register(g.w, ref ? sizeof(EcsAnimationRef) : 4, ref ? 8 : 4, rows[i].extra), &value);
      }
      g.frame();
      g.frame();
      CK(ecs_has(g.w, e, rejected_id) && !g.get<EcsModel>(e, ERC_MODEL));
      const std::string want = "EcsGpuAnimation on entity " + std::to_string(e) + ": refused, " + rows[i].reason;
      if (g.count(want.c_str()) != 1) fprintf(stderr, "row %u: %s\n", i, want.c_str());
      CK(g.count(want.c_str()) == 1);
    }
    // Cloth: refused once by its own system; the reference is never resolved.
    const u64 cloth = g.entity(skinned);
    EcsGpuAnimation anim = {};
    ecs_set(g.w, cloth, gpu_id, &anim);
    EcsClothRefs refs = {};
    ecs_set(g.w, cloth, g.comp<EcsClothRefs>("EcsClothRefs"), &refs);
    for (u32 f = 0; f < 3; f++) g.frame();
    CK(ecs_has(g.w, cloth, rejected_id) && !g.get<EcsModel>(cloth, ERC_MODEL));
    const std::string want = "EcsGpuAnimation on entity " + std::to_string(cloth) + ": refused, it also has cloth (EcsClothRefs)";
    CK(g.count(want.c_str()) == 1 && g.count("refused") == 6);
    state->system = nullptr;
    gpu_anim_system_destroy(&system);
  });
  EXPECT_EQ(fails, 0);
}

// Bad input: an upload the renderer refuses leaves the entity waiting and is reported once; a blob
// whose joints, nodes or joint names array has the wrong element type or size fails its load and
// its entity waits; a blob with
// empty arrays resolves without nodes or skinning. A loaded model asset spawned through
// ecs_renderer_spawn gets its node entities in the same call.
TEST(EcsRendererModel, BadInputWaitsAndLoadedAssetsSpawnNodesAtOnce) {
  int fails = renderer_child([] {
    Rig g;
    std::vector<ModelAssetTestMesh> noskel(1);
    noskel[0].submeshes = {mesh_test_strip_blob(1, 1, 3)};  // skinned without a skeleton
    const u64 refused = g.load("noskel", model_asset_test_blob(noskel, 0, 0));
    CK(asset_is_ready(g.s, refused));
    // Arrays of the wrong record: joints typed as skin binds, nodes one word too wide, joint
    // names typed as u32.
    std::vector<u8> bad = model({1}, 2);
    model_blob_retype(&bad, 0, "SkinBindBlobAsset", 0);
    std::vector<u8> wide = model({1}, 2);
    model_blob_add_nodes(&wide, {"a", "b"});
    model_blob_retype(&wide, 1, nullptr, 4);
    std::vector<u8> names = model({1}, 2);
    model_blob_retype(&names, 2, "u32", 0);
    const u64 malformed = g.load("malformed", bad), wide_nodes = g.load("wide", wide), bad_names = g.load("names", names);
    CK(!asset_is_ready(g.s, malformed) && !asset_is_ready(g.s, wide_nodes) && !asset_is_ready(g.s, bad_names));
    const u64 e4 = g.entity(wide_nodes), e5 = g.entity(bad_names);
    const u64 empty = g.load("empty", model({}));
    const u64 e1 = g.entity(refused), e2 = g.entity(malformed), e3 = g.entity(empty);
    for (u32 i = 0; i < 4; i++) g.frame();
    CK(!g.get<EcsModel>(e1, ERC_MODEL) && !g.get<EcsModel>(e2, ERC_MODEL));
    CK(!g.get<EcsModel>(e4, ERC_MODEL) && !g.get<EcsModel>(e5, ERC_MODEL));
    CK(!g.get<EcsModelNodeChildren>(e4, ERC_MODEL_NODE_CHILDREN));
    CK(g.count("could not be uploaded") == 1);
    CK(g.get<EcsModel>(e3, ERC_MODEL) && !g.get<EcsSkinnedModel>(e3, ERC_SKINNED_MODEL));
    const EcsModelNodeChildren* none = g.get<EcsModelNodeChildren>(e3, ERC_MODEL_NODE_CHILDREN);
    CK(none && none->count == 0);

    std::vector<u8> with_nodes = model({2});
    model_blob_add_nodes(&with_nodes, {"a", "b", "c"});
    EcsRendererSpawnDesc d = {};
    d.model_asset.handle = g.load("nodes", with_nodes);
    d.position[0] = 4;
    d.rotation[3] = 1;
    d.scale[0] = d.scale[1] = d.scale[2] = 1;
    const u64 e = ecs_renderer_spawn(g.w, g.r, &d);
    const EcsModelNodeChildren* nodes = g.get<EcsModelNodeChildren>(e, ERC_MODEL_NODE_CHILDREN);
    CK(nodes && nodes->count == 3);
    if (nodes && nodes->count == 3) {
      const WorldTransform* wt = g.get<WorldTransform>(nodes->entities[2], ERC_WORLD_TRANSFORM);
      CK(wt && wt->position.x == 6.0f);
    }
    CK(!g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE));
    g.frame();
    CK(g.get<EcsModelInstance>(e, ERC_MODEL_INSTANCE) != nullptr);
    nodes = g.get<EcsModelNodeChildren>(e, ERC_MODEL_NODE_CHILDREN);
    CK(nodes && nodes->count == 3);
  });
  EXPECT_EQ(fails, 0);
}
