// Shared pieces of the renderer tests: a bare renderer record for the registry and pass-graph
// tests (no device, no pools), a log capture, pipeline descriptions built in a few lines, and GLSL
// test programs compiled at run time.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/rendering/renderer_passes.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

struct RenderLogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((RenderLogCapture*)user)->lines.emplace_back(r->message, r->message_len); }
  void install() { os_log_set_sink(sink, this); }
  void remove() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& needle) const {
    u32 n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }
};

// A renderer record as start-up leaves the registry and the pass graph, without pools or device.
static inline RendererState* renderer_test_state(Arena** out_arena) {
  Arena* a = arena_create(64ull << 20, 0);
  RendererState* r = (RendererState*)arena_alloc(a, sizeof(RendererState), 64, 1);
  r->arena = a;
  arena_allocator(&r->allocator, a);
  r->recording_feature = -1;
  r->quality_level = RENDERER_QUALITY_COUNT;
  r->view_count = 1;
  r->sample_count = 1;
  r->render_width = r->output_width = 64;
  r->render_height = r->output_height = 48;
  r->output_scale = 1.0f;
  *out_arena = a;
  return r;
}

static inline void rt_frame(RendererState*, void*, RendererPipelineRun*) {}

static inline RendererTargetDesc rt_target(const char* name, u32 format = GPU_TEXTURE_FORMAT_RGBA8, u32 depth = 0) {
  RendererTargetDesc t = {};
  t.name = name;
  t.color_formats[0] = format;
  t.color_format_count = 1;
  t.has_depth = depth;
  t.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  t.sample_count = 1;
  return t;
}

static inline RendererPassDesc rt_pass(const char* name, u8 color, u8 phase0 = RENDERER_NONE, u32 kind = RENDERER_PASS_RENDER) {
  RendererPassDesc p = {};
  p.name = name;
  p.kind = kind;
  memset(p.phases, RENDERER_NONE, 4);
  p.phases[0] = phase0;
  p.color_target = color;
  p.depth_target = RENDERER_NONE;
  p.resolve_target = RENDERER_NONE;
  return p;
}

static inline void rt_record_nothing(RendererState*, const RendererRecordContext*, void*) {}

// A GLSL program compiled by glslc at run time (the engine's shaders/ folder on the include path);
// `file_name`'s extension names the stage. Empty when it does not compile.
static inline std::vector<u32> rt_compile_glsl(const char* source, const char* file_name) {
  std::vector<u32> out;
  char dir[] = "/tmp/qx_render_glsl_XXXXXX";
  if (!mkdtemp(dir)) return out;
  std::string src = std::string(dir) + "/" + file_name, spv = std::string(dir) + "/out.spv";
  FILE* f = fopen(src.c_str(), "wb");
  fputs(source, f);
  fclose(f);
  std::string cmd = qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@" "/shaders -o ") + spv + " " + src;
  if (system(cmd.c_str()) == 0 && (f = fopen(spv.c_str(), "rb"))) {
    u32 w;
    while (fread(&w, 4, 1, f) == 1) out.push_back(w);
    fclose(f);
  }
  remove(src.c_str());
  remove(spv.c_str());
  rmdir(dir);
  return out;
}

// A quad of two triangles over x and y in -1..1 at z 0, facing +z (texture coordinates 0..1),
// uploaded as a submesh of the renderer; the handle.
static inline u64 rt_upload_unit_quad(RendererState* r) {
  const v3 pos[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm[4] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  const v4 tan[4] = {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}};
  const v2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const u16 idx[6] = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos, sd.normals = nrm, sd.tangents = tan, sd.uvs = uv;
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx;
  sd.index_count = 6;
  return renderer_upload_submesh(r, &sd);
}

// The direction of the view ray through a point of the picture (NDC x and y, y up): from the point
// on the near plane (clip depth 1) to the one at clip depth 0.5, not normalised.
static inline void rt_ndc_ray_dir(const Camera& cam, f64 nx, f64 ny, f64 dir[3]) {
  f64 p[2][3];
  for (u32 k = 0; k < 2; k++) {
    const f64 v[4] = {nx, ny, k ? 0.5 : 1.0, 1.0};
    f64 o[4] = {};
    for (u32 i = 0; i < 4; i++)
      for (u32 j = 0; j < 4; j++) o[i] += cam.inv_view_proj.m[j * 4 + i] * v[j];
    for (u32 i = 0; i < 3; i++) p[k][i] = o[i] / o[3];
  }
  for (u32 i = 0; i < 3; i++) dir[i] = p[1][i] - p[0][i];
}

// A ground of 400 x 400 m at height 0 facing up, centred at (0, 0, z), with the default material:
// the unit quad turned a quarter turn about x; the instance handle.
static inline u64 rt_instantiate_ground(RendererState* r, f32 z) {
  RendererSubmeshInstanceDesc id = {};
  id.submesh = rt_upload_unit_quad(r);
  id.material = renderer_default_material(r);
  const f32 s = sinf(-0.25f * 3.14159265f), c = cosf(-0.25f * 3.14159265f);
  id.transform = RendererTransform{{0.0f, 0.0f, z}, {s, 0.0f, 0.0f, c}, {200.0f, 200.0f, 200.0f}};
  return renderer_instantiate_submesh(r, &id);
}

// The render-sized targets of the renderer's pipelines (sized from the render size, not external,
// in tile memory or following a resolve): how many there are; *wrong counts those not w x h.
static inline u32 rt_render_sized_targets(const RendererState* r, u32 w, u32 h, u32* wrong) {
  u32 sized = 0;
  *wrong = 0;
  for (const RendererPipeline* pl = r->pipeline_list; pl; pl = pl->next)
    for (u32 t = 0; t < pl->desc.target_count; t++) {
      if (pl->desc.targets[t].size_mode != 0 || pl->desc.targets[t].external || pl->desc.targets[t].tile_memory ||
          pl->desc.targets[t].follows_resolve || !pl->targets[t])
        continue;
      GpuExtent e = gpu_get_render_target_extent(pl->targets[t], 0);
      *wrong += !(e.width == (f32)w && e.height == (f32)h);
      sized++;
    }
  return sized;
}
