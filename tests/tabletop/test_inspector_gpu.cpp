// A piece's tint on lavapipe (a child process, validation on): the first tint gives the piece a
// material of its own, its "color" follows the tint (white for none), and a recreated submesh
// instance gets the stored tint again.
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace erb_test;

TEST(TtInspectorGpu, TintClonesTheMaterialOnceAndFollowsTheInstance) {
  int fails = renderer_child([] {
    LaneGroup group{};
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    RendererInitDesc rd = {};
    rd.output_width = 32, rd.output_height = 32;
    RendererState* r = renderer_init(&rd);
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    ecs_renderer_register_resources(w, r, 0);
    tt_table_singletons_init(w, nullptr, nullptr);
    TtMeshes L;
    memset(&L, 0, sizeof(L));
    tt_meshes_init(&L, w);
    tt_assets_init(&L, r, w);
    u64 e = tt_spawn_coin(w, &L, v3{0, 0.1f, 0}, 13, "c");
    u64 inst_id = ecs_component_register(w, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance");
    u64 own_id = ecs_component_register(w, sizeof(EcsMaterialInstance), alignof(EcsMaterialInstance), "EcsMaterialInstance");
    u64 instance = ((const EcsSubMeshInstance*)ecs_get(w, e, inst_id))->instance;
    u64 shared = renderer_submesh_instance_get_material(r, instance);
    CK(shared == L.palette[13]);
    auto color = [&](u64 m, f32 out[4]) {
      const RendererMaterial* data = nullptr;
      const MaterialProperty* p = nullptr;
      bool found = material_find_property(r, m, "color", &data, &p);
      for (u32 i = 0; i < 4; ++i) out[i] = found ? p->value.v4[i] : -1;
    };
    // Tint 0 on a piece never tinted: a material of its own, white.
    tt_piece_set_color(w, r, e, 0);
    const EcsMaterialInstance* own = (const EcsMaterialInstance*)ecs_get(w, e, own_id);
    CK(own != nullptr);
    u64 mine = own ? own->material : 0;
    CK(mine != shared && renderer_submesh_instance_get_material(r, instance) == mine);
    f32 c[4];
    color(mine, c);
    CK(c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1);
    // Red: the same material again, red from the top byte, alpha from the lowest.
    tt_piece_set_color(w, e, 0xFF000080);
    CK(((const EcsMaterialInstance*)ecs_get(w, e, own_id))->material == mine);
    color(mine, c);
    CK(c[0] == 1 && c[1] == 0 && c[2] == 0 && c[3] > 0.50f && c[3] < 0.51f);
    // The shared material keeps its own colour.
    f32 s[4];
    color(shared, s);
    CK(!(s[0] == 1 && s[1] == 0 && s[2] == 0));
    // A recreated instance (back on the shared material) gets the stored tint again.
    renderer_submesh_instance_set_material(r, instance, shared);
    tt_piece_set_color(w, r, e, ((const TablePiece*)ecs_get(w, e, tt_table_piece_id(w)))->tint_rgba);
    CK(renderer_submesh_instance_get_material(r, instance) == mine);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
  });
  EXPECT_EQ(fails, 0);
}
