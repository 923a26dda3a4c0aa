// Finishing with a renderer on lavapipe (validation on): every slot becomes submeshes in the
// renderer's geometry pool, a slot past the u16 limit split in two, with the streams the renderer
// stored matching the slot's counts.
#include "gameplay/mesh_builder/mesh_builder.h"

#include "engine/rendering/renderer_child.h"
#include "os/core/os_thread_context.h"

TEST(MeshBuilderGpu, FinishUploadsSlotsAsSubmeshes) {
  int fails = renderer_child([] {
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    RendererInitDesc d = {};
    d.output_width = 64, d.output_height = 48;
    RendererState* r = renderer_init(&d);
    CK(r != nullptr);
    if (!r) return;
    Arena* arena = arena_create(1ull << 30, 0);
    Allocator results;
    arena_allocator(&results, arena);
    MeshBuilder b;
    MeshBuilderDesc bd = {3, PG_MESH_COLORS, 0, 0};
    mesh_builder_begin(&b, arena, &bd);
    MeshBuilderPartDesc part = {};
    part.color = v4{0.5f, 0.25f, 1, 1};
    f32 t[16];
    pg_mat4_identity(t);
    mesh_builder_box(&b, &part, t, v3{1, 2, 3});
    part.slot = 2;
    mesh_builder_sphere(&b, &part, t, 300, 230);  // 301 x 231 = 69,531 vertices
    MeshBuilderFinishDesc fd = {};
    fd.renderer = r;
    fd.allocator = &results;
    MeshBuilderResult res = mesh_builder_finish_on_main(&b, &fd);
    CK(res.slots[0].submesh_count == 1);
    CK(res.slots[1].submesh_count == 0);
    CK(res.slots[2].submesh_count == 2);
    CK(res.submesh_total == 3);
    CK(res.vertex_total == 24 + 69531);
    RendererSubmesh* box = renderer_get_submesh(r, res.slots[0].submeshes[0]);
    CK(box && box->range.vertex_count == 24 && box->range.index_count == 36);
    CK(box && box->range.bounds.max.z == 1.5f);
    u32 verts = 0, indices = 0;
    for (u32 i = 0; i < res.slots[2].submesh_count; ++i) {
      RendererSubmesh* s = renderer_get_submesh(r, res.slots[2].submeshes[i]);
      CK(s != nullptr);
      if (!s) continue;
      CK(s->range.vertex_count <= 65535);
      verts += s->range.vertex_count;
      indices += s->range.index_count;
    }
    CK(indices == 3 * res.slots[2].triangle_count);
    CK(verts >= 69531);  // vertices shared across the cut are copied into both chunks
    arena_destroy(arena);
    tctx_set_current(nullptr);
  });
  EXPECT_EQ(fails, 0);
}
