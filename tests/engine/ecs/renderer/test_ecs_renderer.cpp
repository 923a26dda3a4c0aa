// The binding without a GPU device: the resources it publishes, the spawn rows of the no-GPU
// path, the model import seam, the transform setter, the hooks with no renderer bound, the child
// lists of a model entity and their filling as submesh entities register, and the systems' order in
// the flush.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"

namespace {

// Checks what the renderer binding does to a world when the renderer pointer is null. The fixture
// initialises the binding on a fresh world, the tests alter a common spawn description, and the
// results are read back as components through a small typed getter. A log capture owns the log
// sink for its lifetime, so messages can be checked too. The sink and the model import functions
// are set outside any world, so a test that sets them must clear them again. Tests of
// initialisation or of several worlds create their own instead of using the fixture.
struct LogCapture {
  std::vector<std::string> lines;
  // The message comes with a length, so the string is built from both rather than by looking for a
  // terminator.
  static void sink(const LogSinkRecord* rec, void* user) {
    ((LogCapture*)user)->lines.push_back(std::string(rec->message, rec->message_len));
  }
  // The sink keeps this object's address as its user pointer, so a capture must stay where it was
  // constructed and must not be copied.
  LogCapture() { os_log_set_sink(sink, this); }
  // Sets the sink to null instead of putting back an earlier one, so captures must not be nested:
  // the inner one's end would silence the outer.
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  // Matches a substring of a single captured message; text split over two messages is not found.
  bool has(const std::string& s) const {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// Turns an ERC_ index into this world's component id before the lookup. The result is null when
// the entity lacks the component, which several tests rely on. The cast is unchecked, so T has to
// match the index.
template <typename T>
T* get(EcsWorld* w, u64 e, u32 which) {
  return (T*)ecs_get(w, e, ecs_renderer_component(w, which));
}

// Names no submesh, model or asset; each test fills in what it needs. The position, priority and
// view mask are unusual values, so a field lost on the way to a component shows up, and the
// negative priority also checks that the sign survives.
EcsRendererSpawnDesc base_desc() {
  EcsRendererSpawnDesc d = {};
  d.position[0] = 1, d.position[1] = 2, d.position[2] = 3;
  d.rotation[3] = 1;
  d.scale[0] = d.scale[1] = d.scale[2] = 1;
  d.casts_shadow = 1;
  d.sort_priority = -3;
  d.view_mask = 5;
  return d;
}

// The base class has to set up first, because it provides the world that the binding is
// initialised on.
struct EcsRendererNoGpu : EcsWorldTest {
  void SetUp() override {
    EcsWorldTest::SetUp();
    ecs_renderer_init(world, nullptr);
  }
};

}  // namespace

TEST_F(EcsRendererNoGpu, ResourcesPublishedWithoutRenderer) {
  // The id is found although the value stored under it is null, so code can tell an unregistered
  // resource from an absent renderer.
  const u32 state = ecs_resource_find(world, "RendererState");
  ASSERT_NE(state, 0u);
  EXPECT_EQ(ecs_resource_get(world, state), nullptr);
  EXPECT_EQ(ecs_renderer_get(world), nullptr);
  const char* names[] = {"EcsRendererWorld", "EcsRendererAlloc", "EcsAnimationRemapCache", "EcsGpuAnim",
                         "EcsRenderListsResource", "EcsReflectionProbeLists"};
  for (const char* n : names) EXPECT_NE(ecs_resource_get(world, ecs_resource_find(world, n)), nullptr) << n;
  auto* lists = (EcsRenderListsResource*)ecs_resource_get(world, ecs_resource_find(world, "EcsRenderListsResource"));
  // The query pointers aim at records inside the same resource, so the struct cannot be moved by a
  // plain byte copy without leaving them on the old place.
  EXPECT_EQ(lists->entity_query, &lists->entity_query_record);
  EXPECT_EQ(lists->submesh_query, &lists->submesh_query_record);
  EXPECT_NE(lists->allocator.alloc, nullptr);
  // A second registration keeps the lists and their queries.
  lists->versions[3] = 9;
  // The 9 written above is a marker: a registration that rebuilt the resource would wipe it.
  ecs_renderer_register_resources(world, nullptr, 0);
  EXPECT_EQ(lists->versions[3], 9u);
  EXPECT_EQ(lists->entity_query, &lists->entity_query_record);
  // The allocator resource is made once: a second ensure gives the same record.
  Allocator* a = ecs_renderer_alloc_ensure(world);
  EXPECT_EQ(a, ecs_renderer_alloc_ensure(world));
  void* p = a->alloc(a->ctx, 100, 16, 1);
  EXPECT_NE(p, nullptr);
  a->free(a->ctx, p);
}

// Each row spawns one entity into the same world and checks its whole set of components. In a row,
// a name with a null want_name means the name is expected to be cut short.
TEST_F(EcsRendererNoGpu, SpawnRows) {
  LogCapture log;
  struct Row {
    const char* what;
    u64 submesh;
    u64 asset;
    u32 hidden, static_shadow, secondary;
    const char* name;
    const char* want_name;
  };
  // Of these 100 characters the component must keep the first 63, followed by a terminator.
  const std::string long_name(100, 'n');
  const Row rows[] = {
      {"submesh", 0x100000001ull, 0, 0, 0, 0, "die", "die"},
      {"hidden", 0x100000001ull, 0, 1, 0, 0, nullptr, nullptr},
      {"static caster", 0x100000001ull, 0, 0, 1, 0, nullptr, nullptr},
      {"long name", 0x100000001ull, 0, 0, 0, 0, long_name.c_str(), nullptr},
      {"none named", 0, 0, 0, 0, 0, "blank", "blank"},
      {"model asset", 0, 0x300000007ull, 0, 0, 0, nullptr, nullptr},
      {"secondary world", 0x100000001ull, 0, 0, 0, 1, nullptr, nullptr},
  };
  auto* rw = (EcsRendererWorld*)ecs_resource_get(world, ecs_resource_find(world, "EcsRendererWorld"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Set again for each row, since the resource outlives the row and a value left over would
    // carry into the next one.
    rw->secondary = row.secondary;
    EcsRendererSpawnDesc d = base_desc();
    d.submesh = row.submesh;
    d.model_asset.handle = row.asset;
    d.hidden = row.hidden;
    d.static_shadow = row.static_shadow;
    d.name = row.name;
    const u64 e = ecs_renderer_spawn(world, nullptr, &d);
    ASSERT_TRUE(ecs_is_alive(world, e));
    const EcsTransform* lt = get<EcsTransform>(world, e, ERC_LOCAL_TRANSFORM);
    const EcsTransform* wt = get<EcsTransform>(world, e, ERC_WORLD_TRANSFORM);
    ASSERT_TRUE(lt && wt);
    // A fresh entity's world transform must equal its local one byte for byte, so it is usable
    // before any system has run.
    EXPECT_EQ(memcmp(lt, wt, sizeof(*lt)), 0);
    EXPECT_EQ(lt->position.y, 2.0f);
    const EcsVisibility* v = get<EcsVisibility>(world, e, ERC_VISIBILITY);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->visible, row.hidden ? 0u : 1u);
    EXPECT_EQ(v->casts_shadow, 1u);
    EXPECT_EQ(v->sort_priority, -3);
    EXPECT_EQ(v->hidden_shadow, 0u);
    EXPECT_EQ(v->view_mask, 5);  // never the secondary bit
    // The static shadow setting is stored as the presence of a component, not as a field of the
    // visibility component.
    EXPECT_EQ(ecs_has(world, e, ecs_renderer_component(world, ERC_STATIC_SHADOW)), (i32)row.static_shadow);
    const EntityName* n = get<EntityName>(world, e, ERC_ENTITY_NAME);
    if (!row.name) {
      EXPECT_EQ(n, nullptr);
    } else {
      ASSERT_TRUE(n);
      if (row.want_name) EXPECT_STREQ(n->name.value, row.want_name);
      else EXPECT_EQ(std::string(n->name.value), long_name.substr(0, 63));
    }
    // No device: no instance, whatever was named.
    EXPECT_FALSE(ecs_has(world, e, ecs_renderer_component(world, ERC_SUBMESH_INSTANCE)));
    EXPECT_FALSE(ecs_has(world, e, ecs_renderer_component(world, ERC_MODEL_INSTANCE)));
    const EcsModelRef* ref = get<EcsModelRef>(world, e, ERC_MODEL_REF);
    // Only the row with an asset handle gets a model reference. It is kept even without a device,
    // unlike the instance components checked above.
    EXPECT_EQ(ref != nullptr, row.asset != 0);
    if (ref) {
      EXPECT_EQ(ref->model.handle, row.asset);
      EXPECT_EQ(ref->extra_lod_count, 0u);
    }
  }
  // Without a renderer nothing is reported: the no-GPU path is expected.
  EXPECT_FALSE(log.has("ecs_renderer_spawn"));
}

// Does not use the fixture, whose setup would run the initialisation before a capture exists. The
// capture starts after the world is created, so the count of one covers the initialisation alone.
TEST(EcsRendererNoGpuLog, InitLogsOnce) {
  EcsTestContext context;
  EcsWorld* w = ecs_world_create();
  LogCapture log;
  EXPECT_EQ(ecs_renderer_init(w, nullptr), nullptr);
  EXPECT_TRUE(log.has("ecs_renderer_init: no GPU device: entities are not drawn"));
  EXPECT_EQ(log.lines.size(), 1u);
  ecs_world_destroy(w);
}

TEST_F(EcsRendererNoGpu, SpawnNamingTwoIsABrokenRule) {
  // In this style the death test runs in a freshly started copy of the test program instead of a
  // bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EcsRendererSpawnDesc d = base_desc();
  // Two handles are set at once, and the spawn must stop the process with the message below rather
  // than pick one of them.
  d.submesh = 0x100000001ull;
  d.model = 0x100000002ull;
  EXPECT_DEATH(ecs_renderer_spawn(world, nullptr, &d), "set exactly one of submesh/model/model_asset");
}

namespace {
// Stands in for the opaque import job. The tests pass its address cast to ModelImportJob, and the
// two functions below cast it back, so they must only ever be given a FakeJob.
struct FakeJob {
  u64 result;
  const char* file;
};
u64 fake_result(ModelImportJob* job) { return ((FakeJob*)job)->result; }
const char* fake_file(ModelImportJob* job) { return ((FakeJob*)job)->file; }
}  // namespace

TEST_F(EcsRendererNoGpu, ModelImportResult) {
  EcsRendererSpawnDesc d = base_desc();
  // A result of 0 means the import has not finished, so no entity may be spawned from it yet.
  FakeJob job = {0, "castle.glb"};
  // No importer: no result.
  EXPECT_EQ(ecs_renderer_spawn_model_asset(world, (ModelImportJob*)&job, &d), 0u);
  EXPECT_STREQ(model_import_current_file((ModelImportJob*)&job), "");
  const EcsModelImportOps ops = {fake_result, fake_file};
  // The functions are installed outside the world and would reach later tests, and the table is a
  // local of this one. They are therefore cleared right after the last spawn, before an ASSERT
  // that could leave the test early.
  ecs_renderer_set_model_import_ops(&ops);
  EXPECT_EQ(ecs_renderer_spawn_model_asset(world, (ModelImportJob*)&job, &d), 0u);  // not done
  job.result = 0x200000011ull;
  d.submesh = 0x100000001ull;  // replaced by the asset
  const u64 e = ecs_renderer_spawn_model_asset(world, (ModelImportJob*)&job, &d);
  ecs_renderer_set_model_import_ops(nullptr);
  ASSERT_NE(e, 0u);
  const EcsModelRef* ref = get<EcsModelRef>(world, e, ERC_MODEL_REF);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->model.handle, 0x200000011ull);
  // The reference carries the asset type's size and name hash beside the handle, while the path
  // stays empty.
  EXPECT_EQ(ref->model.type_size, 248u);
  EXPECT_EQ(ref->model.typehash, ecs_name_hash("ModelBlobAsset"));
  EXPECT_EQ(ref->model.path.len, 0u);
  // The description has no name, so the entity takes the file name that the import job reports.
  EXPECT_STREQ(get<EntityName>(world, e, ERC_ENTITY_NAME)->name.value, "castle.glb");
}

TEST_F(EcsRendererNoGpu, SetTransformNeedsBothTransforms) {
  EcsRendererSpawnDesc d = base_desc();
  // Even with nothing to draw, a spawned entity has both transforms, so the call below may write
  // them.
  const u64 e = ecs_renderer_spawn(world, nullptr, &d);
  EcsTransform t = {{4, 5, 6}, {0, 0, 0, 1}, {2, 2, 2}};
  ecs_renderer_set_transform(world, e, &t);
  EXPECT_EQ(get<EcsTransform>(world, e, ERC_LOCAL_TRANSFORM)->position.x, 4.0f);
  EXPECT_EQ(get<EcsTransform>(world, e, ERC_WORLD_TRANSFORM)->scale.z, 2.0f);
  // Only a world transform: nothing is written.
  const u64 f = ecs_entity_new(world);
  EcsTransform before = {{1, 1, 1}, {0, 0, 0, 1}, {1, 1, 1}};
  ecs_set(world, f, ecs_renderer_component(world, ERC_WORLD_TRANSFORM), &before);
  // The position must stay at 1 instead of becoming 4, and the missing local transform must not be
  // added: the call writes both or neither.
  ecs_renderer_set_transform(world, f, &t);
  EXPECT_EQ(get<EcsTransform>(world, f, ERC_WORLD_TRANSFORM)->position.x, 1.0f);
  EXPECT_EQ(get<EcsTransform>(world, f, ERC_LOCAL_TRANSFORM), nullptr);
}

TEST_F(EcsRendererNoGpu, HooksWithoutRendererAndChildLists) {
  // Instance components with live-looking handles: removing them calls nothing.
  const u64 e = ecs_entity_new(world);
  EcsSubMeshInstance si = {0x100000003ull};
  EcsModelInstance mi = {0x100000004ull};
  EcsMaterialInstance mat = {0x100000005ull};
  ecs_set(world, e, ecs_renderer_component(world, ERC_SUBMESH_INSTANCE), &si);
  ecs_set(world, e, ecs_renderer_component(world, ERC_MODEL_INSTANCE), &mi);
  ecs_set(world, e, ecs_renderer_component(world, ERC_MATERIAL_INSTANCE), &mat);
  // One instance component is removed directly and the other two go with the entity, so both ways
  // of losing a component are covered.
  ecs_remove(world, e, ecs_renderer_component(world, ERC_SUBMESH_INSTANCE));
  ecs_entity_destroy(world, e);
  EXPECT_FALSE(ecs_is_alive(world, e));
  // A model entity's submesh and node entities go with it.
  Allocator* a = ecs_renderer_alloc_ensure(world);
  const u64 model = ecs_entity_new(world);
  u64 kids[4];
  for (u64& k : kids) k = ecs_entity_new(world);
  EcsSubMeshChildren sc = {};
  sc.capacity = 3, sc.count = 3;
  // The buffers come from the world's own allocator and are not freed here: once set on the
  // entity, they belong to the components.
  sc.entities = (u64*)a->alloc(a->ctx, 3 * sizeof(u64), 16, 1);
  sc.entities[0] = kids[0], sc.entities[2] = kids[1];  // slot 1 has none
  sc.allocator = a;
  EcsModelNodeChildren nc = {};
  nc.count = 2;
  nc.entities = (u64*)a->alloc(a->ctx, 2 * sizeof(u64), 16, 1);
  nc.entities[0] = kids[2], nc.entities[1] = kids[3];
  // Leaves a dead handle in the node list on purpose, so the cleanup has to cope with an entity
  // that was destroyed before its owner.
  ecs_entity_destroy(world, kids[3]);  // a node already gone is left alone
  ecs_set(world, model, ecs_renderer_component(world, ERC_SUBMESH_CHILDREN), &sc);
  ecs_set(world, model, ecs_renderer_component(world, ERC_MODEL_NODE_CHILDREN), &nc);
  // The skinning state's buffers go back to the heap with it (a double free would stop the heap).
  EcsSkinnedModel skin = {};
  skin.joint_count = 2;
  // Two joints at 64 bytes, which is 16 floats of matrix each; the poses below take 32 bytes, or 8
  // floats, per joint.
  skin.joint_matrices = (f32*)a->alloc(a->ctx, 2 * 64, 16, 1);
  skin.joint_poses = (f32*)a->alloc(a->ctx, 2 * 32, 16, 1);
  ecs_set(world, model, ecs_renderer_component(world, ERC_SKINNED_MODEL), &skin);
  // Belongs to no list, so it shows that the cleanup destroys only what the model's lists name.
  const u64 bystander = ecs_entity_new(world);
  ecs_entity_destroy(world, model);
  for (u64 k : kids) EXPECT_FALSE(ecs_is_alive(world, k));
  EXPECT_TRUE(ecs_is_alive(world, bystander));
}

TEST(EcsRendererSystems, FlushOrderAndSecondaryWorld) {
  EcsTestContext context;
  // The order is part of the contract. For example, ensure_submesh_children stands before
  // register_submesh_children, and a new system has to be entered here at its exact place.
  const char* primary_order[] = {"resolve_model_refs_system",
                                 "spawn_submesh_entities",
                                 "spawn_model_node_entities",
                                 "ensure_submesh_children",
                                 "register_submesh_children",
                                 "release_unreferenced_models_system",
                                 "sync_model_refs_system",
                                 "sync_dirty_material_assets",
                                 "sync_material_system",
                                 "sync_material_instance_system",
                                 "sync_submesh_visibility",
                                 "sync_submesh_slot_transforms",
                                 "resolve_animation_refs_system",
                                 "resolve_bone_attachment_system",
                                 "ensure_animation_buffers_system",
                                 "animation_pose_system",
                                 "reject_gpu_animation_cloth_system",
                                 "release_gpu_animation_system",
                                 "resolve_gpu_animation_system",
                                 "rearm_gpu_animation_system",
                                 "play_gpu_animation_system",
                                 "advance_gpu_animation_system",
                                 "animation_skinning_system",
                                 "sync_model_instances_system",
                                 "sync_gpu_animation_instances_system",
                                 "evaluate_gpu_animation_system",
                                 "sync_submesh_instances_system",
                                 "sync_model_bones_system",
                                 "sync_model_bone_attachments_system",
                                 "sync_static_shadow_submesh_system",
                                 "sync_static_shadow_model_system",
                                 "sync_projection_override_submesh_system",
                                 "sync_projection_override_model_system",
                                 "sync_point_lights_system",
                                 "sync_spot_lights_system",
                                 "sync_rect_lights_system",
                                 "release_orphan_local_lights_system",
                                 "sync_directional_lights_system",
                                 "sync_scene_settings_system",
                                 "sync_post_processing_system",
                                 "ecs_render_lists_system",
                                 "sync_reflection_probes_system",
                                 "sync_decals_system",
                                 "create_decals_system",
                                 "sync_decal_visibility_system",
                                 "release_orphan_decals_system",
                                 "sync_reflection_probe_lists_system"};
  for (u32 secondary = 0; secondary < 2; secondary++) {
    EcsWorld* w = ecs_world_create();
    ecs_renderer_init(w, nullptr);
    ((EcsRendererWorld*)ecs_resource_get(w, ecs_resource_find(w, "EcsRendererWorld")))->secondary = secondary;
    // The second frame must queue the same number again, which also shows that the flush emptied
    // the queue.
    for (u32 frame = 0; frame < 2; frame++) {
      ecs_renderer_register_systems(w);
      // A secondary world stops after the projection overrides (the first 33 systems).
      const u32 want = secondary ? 33 : (u32)(sizeof(primary_order) / sizeof(primary_order[0]));
      // An ASSERT, because the loop below reads the queue by index up to this count.
      ASSERT_EQ((u32)w->enqueue_count, want);
      for (u32 i = 0; i < want; i++) EXPECT_STREQ(ecs_system_at(w, ecs_enqueued_at(w, (i32)i))->name, primary_order[i]);
      // The same definitions every frame.
      const i32 systems = w->system_count;
      ecs_flush(w, 1.0f / 60.0f);
      EXPECT_EQ(w->system_count, systems);
    }
    ecs_world_destroy(w);
  }
}

// Lists are made once the submesh entities are spawned and fill as they register: a slot past the
// capacity grows the list (8 -> 32 for slot 20) with the skipped slots reading 0; an entity whose
// owner is gone, or has no list yet, waits; the owner's end destroys the registered entities.
TEST_F(EcsRendererNoGpu, SubmeshChildrenFillAsTheyRegister) {
  EcsWorld* w = world;
  const u64 spawned_tag = ecs_renderer_component(w, ERC_SUBMESH_SPAWNED);
  const u64 registered_tag = ecs_renderer_component(w, ERC_SUBMESH_REGISTERED);
  // Three kinds of owner: one that will get a list, one that is alive but not yet marked as
  // spawned, and one destroyed before its submesh is made.
  const u64 model = ecs_entity_new(w), listless = ecs_entity_new(w), gone = ecs_entity_new(w);
  ecs_add(w, model, spawned_tag);
  ecs_entity_destroy(w, gone);
  // Links the entity to its owner only through the component's model and slot fields; the owner's
  // list is not touched here.
  auto submesh = [&](u64 owner, u32 slot) {
    u64 e = ecs_entity_new(w);
    EcsSubMesh sm = {};
    sm.model = owner;
    sm.slot = slot;
    ecs_set(w, e, ecs_renderer_component(w, ERC_SUBMESH), &sm);
    return e;
  };
  const u64 s0 = submesh(model, 0), s20 = submesh(model, 20), s3 = submesh(model, 3);
  const u64 waiting = submesh(listless, 0), orphan = submesh(gone, 1);
  // The systems are queued anew in every frame, since a flush runs only what was registered before
  // it.
  auto frame = [&]() {
    ecs_begin(w);
    ecs_renderer_register_systems(w);
    ecs_flush(w, 1.0f / 60.0f);
    ecs_end(w);
  };
  // In this frame the list is created, but it is not yet visible to the registering system of the
  // same flush, so no submesh is registered.
  frame();
  const EcsSubMeshChildren* list = get<EcsSubMeshChildren>(w, model, ERC_SUBMESH_CHILDREN);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->capacity, 8u);
  EXPECT_EQ(list->max_capacity, 0u);
  EXPECT_EQ(list->allocator, ecs_renderer_alloc_ensure(w));
  EXPECT_FALSE(ecs_has(w, s0, registered_tag));  // the list came with the flush's end
  frame();
  // Fetched again rather than reusing the earlier pointer, which may not hold after a frame that
  // changes components.
  list = get<EcsSubMeshChildren>(w, model, ERC_SUBMESH_CHILDREN);
  EXPECT_EQ(list->capacity, 32u);
  // The count is the highest used slot plus one, not the number of entities: slots 0, 3 and 20
  // give 21.
  ASSERT_EQ(list->count, 21u);
  for (u32 slot = 0; slot < 21; slot++) {
    const u64 want = slot == 0 ? s0 : slot == 3 ? s3 : slot == 20 ? s20 : 0;
    EXPECT_EQ(list->entities[slot], want) << slot;
  }
  for (u64 e : {s0, s3, s20}) EXPECT_TRUE(ecs_has(w, e, registered_tag));
  for (u64 e : {waiting, orphan}) EXPECT_FALSE(ecs_has(w, e, registered_tag));
  // The listless owner gets its list: its entity registers one frame later.
  ecs_add(w, listless, spawned_tag);
  // The first of these frames creates the list and the second one registers the waiting entity in
  // it.
  frame();
  frame();
  EXPECT_TRUE(ecs_has(w, waiting, registered_tag));
  EXPECT_FALSE(ecs_has(w, orphan, registered_tag));
  // The only entity sits in slot 0, so the count is 0 + 1.
  EXPECT_EQ(get<EcsSubMeshChildren>(w, listless, ERC_SUBMESH_CHILDREN)->count, 1u);
  ecs_entity_destroy(w, model);
  for (u64 e : {s0, s3, s20}) EXPECT_FALSE(ecs_is_alive(w, e));
  // This one is registered with the other owner, so the end of the model must leave it alive.
  EXPECT_TRUE(ecs_is_alive(w, waiting));
}
