// A renderer on lavapipe with what instance tests build on: a lane context for temporary memory,
// two materials, a quad and a triangle submesh, and a static-shadow hook that counts its calls and
// keeps the boxes it was given.
#pragma once

#include <string.h>

#include <vector>

#include "engine/assets/asset_builtin.h"
#include "material_test_blobs.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

struct InstanceFixture {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  MaterialTestBlobs blobs;
  RendererState* r = nullptr;
  u64 material = 0, material2 = 0, quad = 0, tri = 0;
  u32 hook_calls = 0;
  std::vector<f32> boxes;
  u32 hook_lane_errors = 0;

  static void hook(void* user, const f32 box[6]) {
    InstanceFixture* f = (InstanceFixture*)user;
    f->hook_calls++;
    ThreadContext* c = tctx_get();
    if (c && c->group_lane != 0) f->hook_lane_errors++;
    f->boxes.insert(f->boxes.end(), box, box + 6);
  }

  // `lanes`: the lane count start-up sees (the per-lane budgets divide by it).
  explicit InstanceFixture(RendererInitDesc* given = nullptr, u32 lanes = 1) {
    tctx_create(&ctx, 0, lanes, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    RendererInitDesc d = given ? *given : RendererInitDesc{};
    GpuRenderTargetDesc od = {};
    od.name = "instance test output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64;
    d.output_height = 48;
    if (!d.main_pipeline) d.main_pipeline = renderer_child_pipeline(0);
    r = renderer_init(&d);
    const MaterialRasterState raster = {GPU_CULL_NONE, 1, 1};
    material = renderer_create_material_from_shader(r, "inst_a", blobs.variant(), builtin_standard_material_shader(), raster);
    material2 = renderer_create_material_from_shader(r, "inst_b", blobs.variant(), builtin_standard_material_shader(), raster);
    quad = upload(4, 0.0f);
    tri = upload(3, 1.0f);
    renderer_get_submesh(r, quad)->material = material;
    renderer_get_submesh(r, tri)->material = material;
    r->shadow_provider.static_changed = hook;
    r->shadow_provider.user = this;
  }
  ~InstanceFixture() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }

  // A fan of n vertices around the origin at height z.
  u64 upload(u32 n, f32 z) {
    std::vector<v3> pos, nrm;
    std::vector<v2> uv;
    std::vector<u16> idx;
    for (u32 i = 0; i < n; i++) {
      f32 a = 6.2831853f * (f32)i / (f32)n;
      pos.push_back(v3{cosf(a), sinf(a), z});
      nrm.push_back(v3{0, 0, 1});
      uv.push_back(v2{0.25f + 0.5f * cosf(a), 0.5f + 0.25f * sinf(a)});
    }
    for (u32 i = 1; i + 1 < n; i++) idx.insert(idx.end(), {0, (u16)i, (u16)(i + 1)});
    SubMeshDesc d = {};
    d.vertex_count = n;
    d.positions = pos.data(), d.normals = nrm.data(), d.uvs = uv.data();
    d.index_format = GPU_INDEX_FORMAT_U16;
    d.indices = idx.data();
    d.index_count = (u32)idx.size();
    return renderer_upload_submesh(r, &d);
  }

  // A description of a quad instance at (1, 2, 3); the reference stays valid until the next call.
  RendererSubmeshInstanceDesc last_desc = {};
  const RendererSubmeshInstanceDesc& desc() {
    last_desc = RendererSubmeshInstanceDesc{};
    last_desc.submesh = quad;
    last_desc.transform = RendererTransform{{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    return last_desc;
  }
  const u32* draw(u64 h) const { return (const u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * (u32)h; }
  u32* draw_mut(u64 h) const { return (u32*)gpu_staged_buffer_ptr(&r->draw_data) + 16ull * (u32)h; }
  // Identity matrices at a palette offset in copy 0 or 1 (the frame copy the stream buffer shows).
  bool palette_identity(u32 offset, u32 count, u32 copy) const {
    const f32* p = (const f32*)gpu_stream_buffer_ptr(&r->bone_palette) + 12ull * (offset + copy * (u32)r->plan.palette_slots);
    static const f32 id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 k = 0; k < count; k++)
      if (memcmp(p + 12 * k, id, 48) != 0) return false;
    return true;
  }
  void reset() {
    hook_calls = 0;
    boxes.clear();
  }
};
