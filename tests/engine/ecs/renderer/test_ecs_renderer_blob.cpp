// What the binding reads from a model blob: the submesh slots and the empty nodes, which become
// node entities (apart from the renderer's header, whose enumerations the cooked records also name).
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_test_util.h"
#include "engine/assets/asset_types.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/formats/formats_types.h"

namespace {

// A model blob of meshes with the given submesh names (records otherwise zero).
std::vector<u8> model_blob(const std::vector<std::vector<std::string>>& meshes) {
  std::vector<u8> b;
  // Appends zeroed bytes at the next multiple of align, which must be a power of two, and returns
  // their offset: with 20 bytes in b and align 16, (20 + 15) & ~15 gives 32. Offsets are kept
  // instead of pointers because resize may move the storage.
  auto take = [&](u32 size, u32 align) {
    u32 at = ((u32)b.size() + align - 1) & ~(align - 1);
    b.resize(at + size, 0);
    return at;
  };
  // The stored offset counts from the field itself, not from the blob's start: a field at 16 with
  // its target at 64 stores 48. The blob can therefore be read at whatever address it lands.
  auto ptr = [&](u32 field, u32 target, u32 count, u32 type_size, const char* type) {
    BlobPtr p = {(i32)target - (i32)field, count * type_size, type_size, reflect_typehash(type)};
    memcpy(b.data() + field, &p, sizeof p);
  };
  // The model record has to come first, at offset 0, because the offsetof values below are used
  // directly as blob offsets.
  take(sizeof(ModelBlobAsset), 16);
  const u32 mesh_at = take((u32)(meshes.size() * sizeof(MeshBlobAsset)), 16);
  ptr(offsetof(ModelBlobAsset, meshes), mesh_at, (u32)meshes.size(), sizeof(MeshBlobAsset), "MeshBlobAsset");
  for (u32 m = 0; m < meshes.size(); m++) {
    // Each mesh's records form one contiguous run. The names are appended behind it with alignment
    // 1, so the next mesh's run has to be aligned to 16 again.
    const u32 sub_at = take((u32)(meshes[m].size() * sizeof(SubMeshBlobAsset)), 16);
    ptr(mesh_at + m * (u32)sizeof(MeshBlobAsset) + offsetof(MeshBlobAsset, submeshes), sub_at, (u32)meshes[m].size(),
        sizeof(SubMeshBlobAsset), "SubMeshBlobAsset");
    for (u32 k = 0; k < meshes[m].size(); k++) {
      const std::string& name = meshes[m][k];
      // An unnamed submesh keeps its all-zero StringBlob, which the reader has to turn into "".
      if (name.empty()) continue;
      const u32 field = sub_at + k * (u32)sizeof(SubMeshBlobAsset) + offsetof(SubMeshBlobAsset, name);
      // The extra byte stays zero from the resize and terminates the string; the stored length
      // leaves it out. "hull" takes 5 bytes and records 4.
      const u32 at = take((u32)name.size() + 1, 1);
      memcpy(b.data() + at, name.data(), name.size());
      StringBlob sb = {(i32)at - (i32)field, (u32)name.size()};
      memcpy(b.data() + field, &sb, sizeof sb);
    }
  }
  // Appends nothing but the padding up to a multiple of 16, so that the size given to the header
  // below includes it.
  take(0, 16);
  blob_header_fill((BlobAssetHeader*)b.data(), "ModelBlobAsset", b.size());
  return b;
}

}  // namespace

// Slots count through all meshes in order: meshes of 2, 1 and 3 submeshes give slots 0 to 5; an
// unnamed submesh and a slot past the last give "".
TEST(EcsRendererBlob, SubmeshSlotsCountThroughTheMeshes) {
  // The third mesh starts at slot 2 + 1 = 3, so slot 4 is its second submesh, "flag". The unnamed
  // submesh still uses up slot 2.
  const std::vector<u8> b = model_blob({{"hull", "sail"}, {""}, {"mast", "flag", "rudder"}});
  const ModelBlobAsset* blob = (const ModelBlobAsset*)b.data();
  EXPECT_EQ(model_blob_submesh_count(blob), 6u);
  const char* want[7] = {"hull", "sail", "", "mast", "flag", "rudder", ""};
  for (u32 slot = 0; slot < 7; slot++) EXPECT_STREQ(model_blob_submesh_name(blob, slot), want[slot]) << slot;
  // Without meshes, slot 0 is already past the last one; a null blob counts as having no submeshes
  // too.
  const std::vector<u8> none = model_blob({});
  EXPECT_EQ(model_blob_submesh_count((const ModelBlobAsset*)none.data()), 0u);
  EXPECT_STREQ(model_blob_submesh_name((const ModelBlobAsset*)none.data(), 0), "");
  EXPECT_EQ(model_blob_submesh_count(nullptr), 0u);
}

namespace {

// One row of a test's node table. In the tests below, nodes with non-zero flags get no entity.
struct TestNode {
  // Must not be null, since node_blob builds a std::string from it; "" leaves the node unnamed.
  const char* name;
  u32 flags;
  // 0 means no joint, and k means joint k - 1, so a zeroed record is unattached.
  u32 attach_joint_plus_one;
  // The local position of a node that is not attached; attach_position takes its place while the
  // node hangs on a joint.
  f32 model_position[3];
  f32 attach_position[3];
};

// A model blob with `joints` joints and the given nodes (unit scales, identity rotations).
std::vector<u8> node_blob(u32 joints, const std::vector<TestNode>& nodes) {
  std::vector<u8> b;
  auto take = [&](u32 size, u32 align) {
    u32 at = ((u32)b.size() + align - 1) & ~(align - 1);
    b.resize(at + size, 0);
    return at;
  };
  auto ptr = [&](u32 field, u32 target, u32 count, u32 type_size, const char* type) {
    BlobPtr p = {(i32)target - (i32)field, count * type_size, type_size, reflect_typehash(type)};
    memcpy(b.data() + field, &p, sizeof p);
  };
  take(sizeof(ModelBlobAsset), 16);
  // With no joints the joints pointer stays zero. Otherwise the joint records are left zeroed, and
  // only their number is set up here.
  if (joints) {
    const u32 at = take(joints * (u32)sizeof(JointBlobAsset), 16);
    ptr(offsetof(ModelBlobAsset, joints), at, joints, sizeof(JointBlobAsset), "JointBlobAsset");
  }
  const u32 at = take((u32)(nodes.size() * sizeof(ModelNodeBlobAsset)), 16);
  ptr(offsetof(ModelBlobAsset, nodes), at, (u32)nodes.size(), sizeof(ModelNodeBlobAsset), "ModelNodeBlobAsset");
  for (u32 i = 0; i < nodes.size(); i++) {
    const u32 rec = at + i * (u32)sizeof(ModelNodeBlobAsset);
    ModelNodeBlobAsset n = {};
    n.flags = nodes[i].flags;
    n.attach_joint_plus_one = nodes[i].attach_joint_plus_one;
    for (u32 c = 0; c < 3; c++) {
      n.model_position[c] = nodes[i].model_position[c];
      n.attach_position[c] = nodes[i].attach_position[c];
      n.local_scale[c] = n.model_scale[c] = n.attach_scale[c] = 1;
    }
    // Element 3 is the quaternion's w, so (0, 0, 0, 1) is the identity; an all-zero quaternion
    // would be no rotation.
    n.local_rotation[3] = n.model_rotation[3] = n.attach_rotation[3] = 1;
    // The whole record is copied before its name is linked: done afterwards, the copy would
    // overwrite the StringBlob with the zero one in n.
    memcpy(b.data() + rec, &n, sizeof n);
    const std::string name = nodes[i].name;
    if (name.empty()) continue;
    const u32 field = rec + offsetof(ModelNodeBlobAsset, name);
    const u32 s_at = take((u32)name.size() + 1, 1);
    memcpy(b.data() + s_at, name.data(), name.size());
    StringBlob sb = {(i32)s_at - (i32)field, (u32)name.size()};
    memcpy(b.data() + field, &sb, sizeof sb);
  }
  take(0, 16);
  blob_header_fill((BlobAssetHeader*)b.data(), "ModelBlobAsset", b.size());
  return b;
}

// Looks the component up by name and gives null when the entity lacks it. It relies on registering
// a known name again giving the existing id, and T must be the type that belongs to the name.
template <typename T>
const T* comp(EcsWorld* w, u64 e, const char* name) {
  return (const T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), name));
}

}  // namespace

// Empty nodes become child entities, joint-attached ones first: an attached node takes its
// attach transform and an EcsBoneAttachment, unless the model is GPU-animated; a node attached past
// the last joint is not attached; the world transform composes the model's; a model without
// empty nodes gets an empty list.
TEST(EcsRendererNodes, EmptyNodesBecomeChildEntities) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  ecs_renderer_init(w, nullptr);
  // Nodes 0 and 1 carry flags and are passed over. "socket" names joint 2 - 1 = 1, which exists.
  // "far" names joint 4 of a model with 2, so its attach position of nines must not show up
  // anywhere.
  const std::vector<u8> b = node_blob(2, {{"hip", 1, 0, {}, {}},
                                          {"body", 2, 0, {}, {}},
                                          {"socket", 0, 2, {1, 0, 0}, {0, 0.5f, 0}},
                                          {"", 0, 0, {0, 2, 0}, {}},
                                          {"far", 0, 5, {0, 0, 3}, {9, 9, 9}}});
  const std::vector<u8> joints_only = node_blob(1, {{"hip", 1, 0, {}, {}}});
  const ModelBlobAsset* blob = (const ModelBlobAsset*)b.data();
  const u64 a = ecs_entity_new(w), gpu = ecs_entity_new(w), bare = ecs_entity_new(w);
  // The component's presence alone marks the entity as GPU-animated here; its value stays zero.
  EcsGpuAnimation anim = {};
  ecs_set(w, gpu, ecs_component_register(w, sizeof(EcsGpuAnimation), alignof(EcsGpuAnimation), "EcsGpuAnimation"),
          &anim);
  // The sine and cosine of 45 degrees, half the angle of the quarter turn about +Y in the first
  // transform.
  const f32 h = 0.70710678f;
  const WorldTransform t[3] = {{{10, 0, 0}, {0, h, 0, h}, {2, 2, 2}}, {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
                               {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}};
  const u64 models[3] = {a, gpu, bare};
  const ModelBlobAsset* blobs[3] = {blob, blob, (const ModelBlobAsset*)joints_only.data()};
  ecs_begin(w);
  // The three arrays run in parallel: model i is spawned from blobs[i] at t[i]. The first two
  // share one blob, so their results differ only through the animation component and the
  // transform.
  ecs_renderer_spawn_model_nodes(w, 3, models, blobs, t);
  ecs_flush(w, 0.0f);
  ecs_end(w);

  const EcsModelNodeChildren* list = comp<EcsModelNodeChildren>(w, a, "EcsModelNodeChildren");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 3u);
  const u32 want_index[3] = {2, 3, 4};
  const char* want_name[3] = {"socket", "", "far"};
  for (u32 i = 0; i < 3; i++) {
    const u64 e = list->entities[i];
    ASSERT_TRUE(ecs_is_alive(w, e)) << i;
    EXPECT_EQ(comp<EcsModelNode>(w, e, "EcsModelNode")->index, want_index[i]);
    EXPECT_EQ(comp<EcsParent>(w, e, "EcsParent")->parent, a);
    EXPECT_STREQ(comp<EntityName>(w, e, "EntityName")->name.value, want_name[i]);
    EXPECT_EQ(comp<EcsBoneAttachment>(w, e, "EcsBoneAttachment") != nullptr, i == 0) << i;
  }
  EXPECT_EQ(comp<EcsBoneAttachment>(w, list->entities[0], "EcsBoneAttachment")->bone_index, 1u);
  // y is 0.5 in the attach position and 0 in the model position, so this shows which of the two
  // was taken.
  const LocalTransform* local = comp<LocalTransform>(w, list->entities[0], "LocalTransform");
  EXPECT_FLOAT_EQ(local->position.y, 0.5f);
  EXPECT_FLOAT_EQ(comp<LocalTransform>(w, list->entities[2], "LocalTransform")->position.z, 3.0f);
  // (10, 0, 0) + the quarter turn about +Y of 2 x (1, 0, 0); scale 2 x 1.
  const WorldTransform* world = comp<WorldTransform>(w, list->entities[0], "WorldTransform");
  // The world transform is built from the node's model position although its local transform holds
  // the attach one. Composed from (0, 0.5, 0) instead, y would be 2 x 0.5 = 1 and z would be 0.
  EXPECT_NEAR(world->position.x, 10.0f, 1e-5f);
  EXPECT_NEAR(world->position.y, 0.0f, 1e-5f);
  EXPECT_NEAR(world->position.z, -2.0f, 1e-5f);
  EXPECT_NEAR(world->rotation.y, h, 1e-6f);
  EXPECT_FLOAT_EQ(world->scale.x, 2.0f);

  const EcsModelNodeChildren* gpu_list = comp<EcsModelNodeChildren>(w, gpu, "EcsModelNodeChildren");
  ASSERT_NE(gpu_list, nullptr);
  ASSERT_EQ(gpu_list->count, 3u);
  EXPECT_EQ(comp<EcsModelNode>(w, gpu_list->entities[0], "EcsModelNode")->index, 2u);
  for (u32 i = 0; i < 3; i++)
    EXPECT_EQ(comp<EcsBoneAttachment>(w, gpu_list->entities[i], "EcsBoneAttachment"), nullptr) << i;
  // The same node without a bone takes its model position, where x is 1; the attach position has x
  // 0.
  EXPECT_FLOAT_EQ(comp<LocalTransform>(w, gpu_list->entities[0], "LocalTransform")->position.x, 1.0f);

  // A model without empty nodes still gets the list component, with count 0 and a null array,
  // which tells it apart from a model whose nodes were never spawned.
  const EcsModelNodeChildren* none = comp<EcsModelNodeChildren>(w, bare, "EcsModelNodeChildren");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0u);
  EXPECT_EQ(none->entities, nullptr);

  // Attachment follows the skinning: off gives the model transform and no bone, on the attach
  // transform and the bone again; nodes that were never attached stay as they are.
  const u64 socket = gpu_list->entities[0], plain = gpu_list->entities[1];
  // The entity still has its EcsGpuAnimation, so it is the last argument that decides about
  // attachment, not the component.
  ecs_renderer_update_node_attachments(w, gpu, blob, true);
  EXPECT_EQ(comp<EcsBoneAttachment>(w, socket, "EcsBoneAttachment")->bone_index, 1u);
  EXPECT_FLOAT_EQ(comp<LocalTransform>(w, socket, "LocalTransform")->position.y, 0.5f);
  EXPECT_EQ(comp<EcsBoneAttachment>(w, plain, "EcsBoneAttachment"), nullptr);
  EXPECT_EQ(comp<EcsBoneAttachment>(w, gpu_list->entities[2], "EcsBoneAttachment"), nullptr);
  ecs_renderer_update_node_attachments(w, gpu, blob, false);
  EXPECT_EQ(comp<EcsBoneAttachment>(w, socket, "EcsBoneAttachment"), nullptr);
  EXPECT_FLOAT_EQ(comp<LocalTransform>(w, socket, "LocalTransform")->position.x, 1.0f);
  ecs_renderer_update_node_attachments(w, ecs_entity_new(w), blob, true);  // no list yet: nothing

  // The list's owner takes its node entities with it.
  const u64 first = list->entities[0];
  // The entity id was copied out beforehand because the list is a component of the entity
  // destroyed here and must not be read afterwards.
  ecs_entity_destroy(w, a);
  EXPECT_FALSE(ecs_is_alive(w, first));
  ecs_world_destroy(w);
}

// The system spawns the nodes of a model entity once its asset is ready, and only once; an entity
// naming no asset waits. Run in a child process: the asset system's lanes stay out of this one.
TEST(EcsRendererNodes, TheSystemSpawnsOnceTheAssetIsReady) {
  // Output still buffered at the fork would be copied into the child and written a second time by
  // the child's own flush.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fails = 0;
    // Assertions failing in the child would not reach the parent's test result, so each check owns
    // one bit of the exit status: failing checks 2 and 16 give 18. All five together make 31, well
    // within the 8 bits an exit status carries.
    auto check = [&](bool ok, int bit) { fails |= ok ? 0 : bit; };
    TempCwd cwd;
    LaneRig rig(1);
    AssetSystem* assets = make_test_system();
    asset_type_add(assets, asset_type_hash("ModelBlobAsset"), nullptr, nullptr, 0);
    const std::vector<u8> b = node_blob(0, {{"a", 0, 0, {}, {}}, {"b", 0, 0, {}, {}}});
    // Built from an iterator range, the string keeps the blob's zero bytes; built from a char
    // pointer it would end at the first one.
    write_file("cooked/ship.qxa", std::string(b.begin(), b.end()));
    const AssetLoadDesc desc = {"cooked/ship.qxa", nullptr, nullptr, nullptr, 0};
    const u64 ship = asset_load(assets, &desc);
    // The load has to finish before the frames start, since the count taken after the first frame
    // must already include the nodes.
    rig.settle(assets);
    check(asset_is_ready(assets, ship), 1);

    EcsWorld* w = ecs_world_create();
    ecs_renderer_init(w, nullptr);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), assets);
    const u64 ref_id = ecs_component_register(w, sizeof(EcsModelRef), alignof(EcsModelRef), "EcsModelRef");
    const u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    const u64 list_id =
        ecs_component_register(w, sizeof(EcsModelNodeChildren), alignof(EcsModelNodeChildren), "EcsModelNodeChildren");
    const WorldTransform t = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    EcsModelRef ref = {};
    ref.model.handle = ship;
    const u64 model = ecs_entity_new(w), waiting = ecs_entity_new(w);
    ecs_set(w, model, ref_id, &ref);
    ecs_set(w, model, wt_id, &t);
    // Handle 0 names no asset. The waiting entity gets a transform as well, so the missing asset
    // is all that sets it apart from the model.
    ref.model.handle = 0;
    ecs_set(w, waiting, ref_id, &ref);
    ecs_set(w, waiting, wt_id, &t);
    i32 alive_after_first = 0;
    for (u32 frame = 0; frame < 3; frame++) {
      ecs_begin(w);
      ecs_renderer_register_systems(w);
      ecs_flush(w, 1.0f / 60.0f);
      ecs_end(w);
      // The baseline is taken after the first frame instead of being a fixed number, so the test
      // need not know what else is alive in the world.
      if (frame == 0) alive_after_first = w->alive_count;
    }
    const EcsModelNodeChildren* list = (const EcsModelNodeChildren*)ecs_get(w, model, list_id);
    check(list && list->count == 2, 2);
    // The guard keeps a missing or short list from crashing the child, so that it is reported as
    // bit 2. With no joints involved the nodes keep the blob's order, and "b" comes second.
    if (list && list->count == 2) {
      const EntityName* name = comp<EntityName>(w, list->entities[1], "EntityName");
      check(name && strcmp(name->name.value, "b") == 0, 4);
    }
    check(ecs_get(w, waiting, list_id) == nullptr, 8);
    check(w->alive_count == alive_after_first, 16);  // spawned in the first frame and never again
    ecs_world_destroy(w);
    // _exit skips the stdio flush and the exit handlers, so output is flushed by hand; it also
    // keeps the child from returning into the test runner.
    fflush(nullptr);
    _exit(fails);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal is caught here; the exit status read below has a meaning only after
  // a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}
