// The frame the sun's shadow tests draw through: a thread context of their own, an sRGB output of
// a given size and a renderer at quality HIGH (soft shadows on), one view, no MSAA, with the sun's
// shadows as the test asks. Each test's scene derives from it and places its own instances.
#pragma once

#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

struct ShadowTestRenderer {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};
  u32 width = 0, height = 0;

  ShadowTestRenderer(const char* name, u32 w, u32 h, const RendererShadowsDesc& shadows) : width(w), height(h) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = name;
    od.width = w, od.height = h;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.view_count = 1;
    d.output_target = output;
    d.output_width = w, d.output_height = h;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    d.shadows_enabled = 1;
    d.max_lights = 4;
    memcpy(&d.shadow_settings, &shadows, sizeof(shadows));
    r = renderer_init(&d);
    CK(r != nullptr);
  }
  ~ShadowTestRenderer() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // A unit square facing +z (*one_sided), and the same square drawn from both sides.
  void squares(u64* one_sided, u64* two_sided) {
    v3 pos[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm[4] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    v4 tan[4] = {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}};
    v2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    u16 idx[12] = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};  // both sides
    SubMeshDesc smd = {};
    smd.vertex_count = 4;
    smd.positions = pos, smd.normals = nrm, smd.tangents = tan, smd.uvs = uv;
    smd.index_format = GPU_INDEX_FORMAT_U16;
    smd.indices = idx;
    smd.index_count = 6;
    *one_sided = renderer_upload_submesh(r, &smd);
    smd.index_count = 12;
    *two_sided = renderer_upload_submesh(r, &smd);
  }
  // A shadow-casting instance of `submesh` in the default material (static_shadow: drawn into the
  // static shadow cache).
  u64 caster(u64 submesh, const RendererTransform& transform, u32 static_shadow = 0) {
    RendererSubmeshInstanceDesc id = {};
    id.submesh = submesh;
    id.material = renderer_default_material(r);
    id.casts_shadow = 1;
    id.static_shadow = static_shadow;
    id.transform = transform;
    return renderer_instantiate_submesh(r, &id);
  }
  // Three frames through the camera, then the output's RGBA bytes.
  std::vector<u8> draw_and_read() {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < 3; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  }
};
