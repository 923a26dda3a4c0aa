// A renderer drawing into its own small sRGB output on lavapipe (in a renderer_child process), one
// sample, fixed High quality: a submesh drawn alone for three frames at a camera and read back.
#pragma once

#include <unistd.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/tabletop.h"

struct TtPictureScene {
  ThreadContext ctx;
  LaneGroup group{};
  u32 width, height;
  GpuRenderTarget output = 0;
  RendererState* r = nullptr;
  TtPictureScene(u32 w, u32 h, const char* name) : width(w), height(h) {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = name;
    od.width = w, od.height = h, od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = w, d.output_height = h;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    r = renderer_init(&d);
  }
  ~TtPictureScene() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  Camera camera_at(v3 eye, f32 fov) const {
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = eye;
    cd.target = v3{0, 0, 0};
    cd.fov = fov;
    camera_init(&cam, &cd);
    camera_update(&cam, width, height);
    return cam;
  }
  // The submesh at the origin with a uniform scale, three frames once pipelines are compiled; the
  // output's RGBA bytes (empty on failure).
  std::vector<u8> draw(u64 mesh, u64 material, f32 scale, const Camera* cam) {
    RendererSubmeshInstanceDesc id = {};
    id.submesh = mesh;
    id.material = material;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {scale, scale, scale}};
    u64 inst = renderer_instantiate_submesh(r, &id);
    CK(inst != 0);
    RendererBeginFrameDesc fr = {};
    fr.camera = cam;
    fr.views[0] = fr.views[1] = cam;
    fr.clear_color[3] = 1.0f;
    for (u32 f = 0; f < 3; ++f) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    renderer_destroy_submesh_instance(r, inst);
    CK(img.size() == (size_t)width * height * 4);
    if (img.size() != (size_t)width * height * 4) img.clear();
    return img;
  }
};
