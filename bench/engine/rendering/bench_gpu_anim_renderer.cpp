// The renderer side of the GPU animation benchmark (kept apart: the animation records and the
// renderer name some of the same types): a renderer on the device with room for GPU bones and
// gpu_animated model instances of a one-triangle skinned model.
#include "engine/assets/asset_builtin.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {
RendererState* g_renderer = nullptr;
u64 g_model = 0;
void quiet(const LogSinkRecord*, void*) {}
}  // namespace

// Null without a device.
RendererState* bench_gpu_anim_renderer(u32 bones, u32 palette) {
  if (g_renderer) return g_renderer;
  os_log_set_sink(quiet, nullptr);
  if (!gpu_created()) {
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = 64;
    gd.height = 64;
    gpu_init(&gd);
    if (!gpu_created()) return nullptr;
  }
  RendererInitDesc d = {};
  d.output_width = 64;
  d.output_height = 64;
  d.dynamic_quality_off = 1;
  d.max_gpu_bones = bones;
  RendererState* r = renderer_init(&d);
  if (!r) return nullptr;
  v3 pos[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, nrm[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  u16 idx[3] = {0, 1, 2};
  SubMeshDesc sd = {};
  sd.vertex_count = 3;
  sd.positions = pos, sd.normals = nrm;
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx;
  sd.index_count = 3;
  const u64 entries[2] = {renderer_upload_submesh(r, &sd), 0};
  RendererSubmesh* s = renderer_get_submesh(r, entries[0]);
  if (!s) return nullptr;
  s->material = renderer_default_material(r);
  g_model = create_model(r, entries, 1, 0);
  RendererModel* m = renderer_get_model(r, g_model);
  if (!m) return nullptr;
  m->has_skeleton = 1;
  m->skin_matrix_count = palette;
  m->meshes.items[0].skinned = 1;
  g_renderer = r;
  return r;
}

u64 bench_gpu_anim_instance() {
  RendererModelInstanceDesc d = {};
  d.model = g_model;
  d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  d.gpu_animated = 1;
  return model_instantiate(g_renderer, &d);
}
