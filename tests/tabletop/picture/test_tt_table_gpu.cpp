// The table build over a renderer on lavapipe (each test in a child process, validation on): the
// meshes, entities and colliders of every shape across rebuilds with no submesh left behind, the
// rim and corner accents, the furnished room switched on and off without building anything twice,
// its scales for a banquet table, and the submeshes of a rebuild inside a deferred region kept
// until the entities that drew them are gone; with the renderer's reflection probes the room's probe.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/test_renderer_instance_fixture.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"

namespace {

struct Table {
  InstanceFixture fx;  // a renderer on lavapipe with test materials and a lane context
  RendererState* r = nullptr;
  EcsWorld* w = nullptr;
  TtMeshes meshes;
  std::vector<std::string> log;
  static void sink(const LogSinkRecord* rec, void* user) {
    ((Table*)user)->log.push_back(std::string(rec->message, rec->message_len));
  }
  Table() {
    r = fx.r;
    // The renderer's standard material stands in as the default the table's materials clone.
    r->default_material = fx.material;
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    memset(&meshes, 0, sizeof(meshes));
    os_log_set_sink(sink, this);
  }
  ~Table() {
    os_log_set_sink(nullptr, nullptr);
    ecs_world_destroy(w);
  }
  u32 count(const char* needle) const {
    u32 n = 0;
    for (const auto& l : log) n += l.find(needle) != std::string::npos;
    return n;
  }
  u32 alive(const u64* ids, u32 n) const {
    u32 a = 0;
    for (u32 i = 0; i < n; ++i) a += ids[i] && ecs_is_alive(w, ids[i]);
    return a;
  }
  const EcsTransform* local(u64 e) {
    return (const EcsTransform*)ecs_get(w, e, ecs_renderer_component(w, ERC_LOCAL_TRANSFORM));
  }
};

TableStyle style_of(u32 shape, f32 width, f32 depth, u32 room) {
  TableStyle s = {};
  s.shape = shape;
  s.width = width;
  s.depth = depth;
  s.room = room;
  return s;
}

}  // namespace

TEST(TtTableGpu, EveryShapeRebuildsWithoutLeftovers) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    u32 submeshes_before = 0;
    struct Case {
      u32 shape;
      f32 w, d;
      u32 colliders, entities;
    };
    const Case cases[] = {{0, 1.8f, 1.2f, 5, 3}, {1, 1.8f, 1.2f, 33, 3}, {2, 1.8f, 1.2f, 7, 3},
                          {3, 2.4f, 1.2f, 31, 3}, {3, 1.2f, 1.18f, 33, 3}, {4, 1.8f, 1.2f, 1, 0}};
    for (const Case& c : cases) {
      TableStyle s = style_of(c.shape, c.w, c.d, 1);
      for (u32 rep = 0; rep < 3; ++rep) {
        tt_table_build(t.w, &t.meshes, &s, 0);
        if (rep == 0 && c.shape == 0) submeshes_before = t.r->submeshes.count;
      }
      CK(t.meshes.table_collider_count == c.colliders);
      CK(t.alive(v.table_entities, 3) == c.entities);
      // Three live table submeshes at most beside the first build's count: nothing accumulates.
      CK(t.r->submeshes.count == submeshes_before - 3 + c.entities);
      CK(t.alive(v.room_entities, TT_ROOM_PARTS) == 0);  // room 1 has no furniture
      if (c.entities) {
        const EcsVisibility* vis =
            (const EcsVisibility*)ecs_get(t.w, v.table_entities[0], ecs_renderer_component(t.w, ERC_VISIBILITY));
        CK(vis && vis->casts_shadow == 0);  // the base casts only in room 0
        const EcsVisibility* rim =
            (const EcsVisibility*)ecs_get(t.w, v.table_entities[2], ecs_renderer_component(t.w, ERC_VISIBILITY));
        CK(rim && rim->casts_shadow == 1);
      }
    }
    // The renderer's lighting follows the room.
    CK(t.r->light_intensities[0] == 188000.0f);
    // frame 10 and surface 9 take frame material 2 and surface material 1: with only those two
    // usable, the base, felt and rim are drawn; with frame 3 only the felt is.
    memset(v.frame_materials, 0, sizeof(v.frame_materials));
    memset(v.surface_materials, 0, sizeof(v.surface_materials));
    v.frame_materials[2] = t.fx.material;
    v.surface_materials[1] = t.fx.material2;
    TableStyle s = style_of(0, 1.8f, 1.2f, 0);
    s.frame = 10;
    s.surface = 9;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.table_entities, 3) == 3);
    s.frame = 3;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.table_entities, 3) == 1 && v.table_entities[1]);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtTableGpu, RimAndCornerAccents) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    TableStyle s = style_of(0, 1.8f, 1.2f, 2);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.corner_accents, 4) == 0);  // no table_corner model loaded
    // A loaded corner model: four accents at the corners, turned to face inwards.
    const f32 square[8] = {0.02f, -0.02f, 0.02f, 0.02f, -0.02f, 0.02f, -0.02f, -0.02f};
    v.corner_submesh = tt_prism_mesh(t.r, square, 4, 0, 0.01f, 1);
    v.corner_material = t.fx.material2;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.corner_accents, 4) == 4);
    const EcsTransform* a1 = t.local(v.corner_accents[1]);
    CK(a1 && fabsf(a1->position.x - 0.9225f) < 1e-6f && fabsf(a1->position.z + 0.6225f) < 1e-6f);
    CK(a1 && fabsf(a1->position.y - 0.01512f) < 1e-7f && fabsf(a1->rotation.y + 0.7071068f) < 1e-6f);
    // noRim: the walls stay, the rim entity and the accents go.
    s.no_rim = 1;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.meshes.table_collider_count == 5);
    CK(t.alive(v.table_entities, 3) == 2 && !v.table_entities[2]);
    CK(tt_handle_valid(v.table_submeshes[2]));  // built all the same
    CK(t.alive(v.corner_accents, 4) == 0);
    // A round table has none either.
    s = style_of(1, 1.8f, 1.2f, 2);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.corner_accents, 4) == 0);
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtTableGpu, FurnishedRoomOnOffAndScales) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    TableStyle s = style_of(0, 3.0f, 1.8f, 0);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.room_mesh_builds == 1);
    CK(t.alive(v.room_entities, TT_ROOM_PARTS) == TT_ROOM_PARTS);
    for (u32 i = 0; i < TT_ROOM_PARTS; ++i) CK(i == 8 ? v.room_submeshes[8] == v.room_submeshes[7] : tt_handle_valid(v.room_submeshes[i]));
    CK(tt_handle_valid(v.room_textures[0]) && tt_handle_valid(v.room_textures[1]));
    // Without the clustered lights each build logs the dropped lights and asks again next time.
    CK(t.count("no qx_lights feature") == 3);
    const EcsTransform* trestle = t.local(v.room_entities[2]);
    CK(trestle && fabsf(trestle->scale.x - 1.6666667f) < 1e-6f && trestle->scale.y == 1 &&
       fabsf(trestle->scale.z - 1.5f) < 1e-6f);
    const EcsTransform* rug = t.local(v.room_entities[1]);
    CK(rug && fabsf(rug->scale.x - 1.93f) < 1e-6f && fabsf(rug->scale.z - 1.31f) < 1e-6f);
    const EcsTransform* picture = t.local(v.room_entities[7]);
    CK(picture && fabsf(picture->rotation.x - 0.7071068f) < 1e-7f);
    const EcsVisibility* vis =
        (const EcsVisibility*)ecs_get(t.w, v.room_entities[2], ecs_renderer_component(t.w, ERC_VISIBILITY));
    CK(vis && vis->casts_shadow == 1);
    u32 submeshes = t.r->submeshes.count;
    // Another room: the ten entities go, the meshes stay.
    s.room = 4;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.room_entities, TT_ROOM_PARTS) == 0);
    CK(t.count("no qx_lights feature") == 3);
    CK(t.r->submeshes.count == submeshes);
    // Back: respawned without building textures or meshes again.
    s.room = 0;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.room_entities, TT_ROOM_PARTS) == TT_ROOM_PARTS);
    CK(v.room_mesh_builds == 1);
    CK(t.r->submeshes.count == submeshes);
    CK(t.count("no qx_lights feature") == 6);
    // Shape none in the brassel room removes the room as another room would.
    s.shape = 4;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(t.alive(v.room_entities, TT_ROOM_PARTS) == 0);
    CK(t.alive(v.table_entities, 3) == 0 && t.meshes.table_collider_count == 1);
  });
  EXPECT_EQ(fails, 0);
}

// With the renderer's reflection probes the room holds one box-projected probe filling it that
// captures the furnishings (render list 0); it goes with the room, and without the feature there is none.
TEST(TtTableGpu, RoomProbeFollowsTheRoomAndTheFeature) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    TableStyle s = style_of(0, 3.0f, 1.8f, 0);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.room_probe == 0);  // no probes feature
    // The probes feature by its name (this test pipeline hosts none of its passes).
    RendererFeatureDesc fd = {};
    fd.name = "qx_reflection_probes";
    CK(renderer_add_feature_and_sync(t.r, &fd) != 0);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.room_probe && ecs_is_alive(t.w, v.room_probe));
    const u64 probe_id = ecs_component_register(t.w, (u32)sizeof(EcsReflectionProbe), (u32)alignof(EcsReflectionProbe), "EcsReflectionProbe");
    const u64 lists_id = ecs_component_register(t.w, (u32)sizeof(EcsRenderLists), (u32)alignof(EcsRenderLists), "EcsRenderLists");
    const EcsReflectionProbe* p = v.room_probe ? (const EcsReflectionProbe*)ecs_get(t.w, v.room_probe, probe_id) : nullptr;
    CK(p && p->size[0] == 10.0f && p->size[1] == 3.5f && p->size[2] == 10.0f && p->box_projection == 1 && p->cull_mask == 1u &&
       p->intensity == 1.0f);
    const EcsTransform* at = v.room_probe ? (const EcsTransform*)ecs_get(t.w, v.room_probe, ecs_renderer_component(t.w, ERC_WORLD_TRANSFORM)) : nullptr;
    CK(at && fabsf(at->position.y - 1.01f) < 1e-6f);
    for (u32 i = 0; i < TT_ROOM_PARTS; ++i) {
      const EcsRenderLists* l = (const EcsRenderLists*)ecs_get(t.w, v.room_entities[i], lists_id);
      CK(l && l->mask == 1u);
    }
    // A rebuild replaces it; another room removes it.
    const u64 first = v.room_probe;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(!ecs_is_alive(t.w, first) && v.room_probe && ecs_is_alive(t.w, v.room_probe));
    const u64 second = v.room_probe;
    s.room = 4;
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.room_probe == 0 && !ecs_is_alive(t.w, second));
  });
  EXPECT_EQ(fails, 0);
}

TEST(TtTableGpu, DeferredRebuildKeepsSubmeshesUntilTheEntitiesAreGone) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    TableStyle s = style_of(1, 1.8f, 1.2f, 3);
    tt_table_build(t.w, &t.meshes, &s, 0);
    u64 old_felt = v.table_submeshes[1];
    CK(renderer_get_submesh(t.r, old_felt) != nullptr);
    ecs_begin(t.w);
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(renderer_get_submesh(t.r, old_felt) != nullptr);  // its entity still lives until the flush
    ecs_end(t.w);
    CK(renderer_get_submesh(t.r, old_felt) == nullptr);
    CK(t.alive(v.table_entities, 3) == 3);
  });
  EXPECT_EQ(fails, 0);
}

namespace {

GpuTexture texture_of(RendererState* r, u64 material, const char* name) {
  const RendererMaterial* data = nullptr;
  const MaterialProperty* p = nullptr;
  return material_find_property(r, material, name, &data, &p) ? p->value.tex.texture : 0;
}

f32 float_of(RendererState* r, u64 material, const char* name) {
  const RendererMaterial* data = nullptr;
  const MaterialProperty* p = nullptr;
  return material_find_property(r, material, name, &data, &p) ? p->value.f : -1.0f;
}

}  // namespace

TEST(TtTableGpu, FinishesTakeTheLibrarysTextureSetsAndTheBaize) {
  int fails = renderer_child([] {
    Table t;
    TtTableVisuals& v = t.meshes.visuals;
    TableStyle s = style_of(0, 1.8f, 1.2f, 1);
    // Built before the procedural textures exist: plain finishes.
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.materials_built == 1);
    const u64 plain = t.fx.material;
    CK(texture_of(t.r, v.surface_materials[0], "albedo") == texture_of(t.r, plain, "albedo"));
    CK(texture_of(t.r, v.frame_materials[0], "normal_map") == texture_of(t.r, plain, "normal_map"));
    CK(fabsf(float_of(t.r, v.frame_materials[0], "occlusion_strength") - 0.75f) < 1e-6f);
    u64 frames[8], surfaces[8];
    memcpy(frames, v.frame_materials, sizeof(frames));
    memcpy(surfaces, v.surface_materials, sizeof(surfaces));
    tt_proc_textures_build(&t.meshes, t.r);
    CK(tt_handle_valid(t.meshes.baize_texture));
    // The next build binds each finish's set to the same materials, once.
    tt_table_build(t.w, &t.meshes, &s, 0);
    CK(v.materials_built == 2);
    CK(!memcmp(frames, v.frame_materials, sizeof(frames)) && !memcmp(surfaces, v.surface_materials, sizeof(surfaces)));
    // Set per row: wood 0, felt 1, cloth 2, stone 3, metal 4; the emerald felt (row 8) takes the baize.
    const i32 sets[16] = {0, 0, 0, 0, 0, 0, 3, 4, -1, 1, 1, 1, 1, 2, 3, 4};
    const f32 occlusion[16] = {0.75f, 0.75f, 0.72f, 0.72f, 0.74f, 0.74f, 0.78f, 0.68f,
                               0.68f, 0.68f, 0.68f, 0.68f, 0.68f, 0.72f, 0.78f, 0.68f};
    for (u32 i = 0; i < 16; ++i) {
      u64 m = i < 8 ? v.frame_materials[i] : v.surface_materials[i - 8];
      GpuTexture albedo = texture_of(t.r, m, "albedo");
      if (sets[i] < 0) {
        CK(albedo == t.meshes.baize_texture);
        const RendererMaterial* data = renderer_material_data(t.r, m);
        CK(data && data->mat.sampler == MATERIAL_SAMPLER_LINEAR_REPEAT);
      } else {
        CK(albedo == t.meshes.proc_albedo[sets[i]]);
        CK(texture_of(t.r, m, "normal_map") == t.meshes.proc_normal[sets[i]]);
        CK(texture_of(t.r, m, "orm_map") == t.meshes.proc_orm[sets[i]]);
      }
      CK(fabsf(float_of(t.r, m, "occlusion_strength") - occlusion[i]) < 1e-6f);
    }
  });
  EXPECT_EQ(fails, 0);
}
