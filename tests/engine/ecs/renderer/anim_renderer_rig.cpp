// A renderer on lavapipe for the CPU animation tests, kept apart from them (the animation records
// and the renderer name some of the same types): a skinned model instance made from the fixture's
// submeshes and a view of its bone palette; and a scene that draws a skinned bar into an image.
#include <math.h>
#include <unistd.h>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/test_renderer_instance_fixture.h"

struct AnimRendererRig {
  InstanceFixture fx;
  u64 model = 0;
};

// Runs body in a child with a lavapipe device (validation on); the child's failures are body's
// answer plus any validation message.
int anim_renderer_child(int (*body)(void* user), void* user) {
  return renderer_child([&] { g_child_fails += body(user); });
}

AnimRendererRig* anim_rig_create() {
  AnimRendererRig* rig = new AnimRendererRig();
  tctx_set_current(rig->fx.previous);  // the caller's lanes bring their own contexts
  return rig;
}
void anim_rig_destroy(AnimRendererRig* rig) {
  tctx_set_current(&rig->fx.ctx);
  delete rig;
}
RendererState* anim_rig_renderer(AnimRendererRig* rig) { return rig->fx.r; }

// A model instance whose palette holds `matrices` skinning matrices.
u64 anim_rig_skinned_instance(AnimRendererRig* rig, u32 matrices) {
  RendererState* r = rig->fx.r;
  if (!rig->model) {
    const u64 entries[2] = {rig->fx.quad, 0};
    rig->model = create_model(r, entries, 1, 0);
    RendererModel* m = renderer_get_model(r, rig->model);
    m->has_skeleton = 1;
    m->skin_matrix_count = matrices;
    m->meshes.items[0].skinned = 1;
  }
  RendererModelInstanceDesc d = {};
  d.model = rig->model;
  d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  return model_instantiate(r, &d);
}

// The instance's palette as last written (12 floats per matrix), or null.
const f32* anim_rig_palette(AnimRendererRig* rig, u64 instance) {
  RendererState* r = rig->fx.r;
  const RendererModelInstance* mi = renderer_get_model_instance(r, instance);
  if (!mi) return nullptr;
  const u32 half = renderer_palette_double_buffered(r) ? (u32)(r->frame_counter & 1) * (u32)r->plan.palette_slots : 0;
  return (const f32*)gpu_stream_buffer_ptr(&r->bone_palette) + 12ull * (mi->palette_base + half);
}
u32 anim_rig_bones_written(AnimRendererRig* rig, u64 instance) {
  return renderer_model_instance_bones_written(rig->fx.r, instance);
}

// ---- the skinned bar on screen -----------------------------------------------------------------
// A renderer drawing one sample per pixel into an sRGB output, a camera in front of the bar, and
// the bar itself as a cooked submesh: two rows of five vertices along x from 0 to 2 (0.3 high),
// the left two columns on joint 0, the middle one on both halves, the right two on joint 1. The
// cooked streams are written by finding each residual as the target minus what the decoder
// predicts from the vertices before it.
std::vector<u8> mesh_test_ans(const std::vector<i16>& values);
std::vector<u8> mesh_test_vertex_stream(const std::vector<std::vector<u8>>& streams);
std::vector<u8> mesh_test_blob(u32 index_count, u32 vertex_count, const f32* box, u32 flags, const std::vector<u8>& indices,
                               const std::vector<u8>& vertices);

struct BarScene {
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};
  u32 width = 0, height = 0;
};

BarScene* bar_scene_create(u32 width, u32 height) {
  BarScene* s = new BarScene();
  s->width = width, s->height = height;
  GpuRenderTargetDesc od = {};
  od.name = "skinned bar output";
  od.width = width;
  od.height = height;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  s->output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = s->output;
  d.output_width = width;
  d.output_height = height;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.max_gpu_bones = 256;  // room for a GPU-animated bar beside the CPU one
  s->r = renderer_init(&d);
  CameraDesc cd = {};
  cd.pos = v3{1.0f, 0.4f, 2.5f};
  cd.target = v3{1.0f, 0.4f, 0.0f};
  cd.fov = 50.0f;
  camera_init(&s->cam, &cd);
  camera_update(&s->cam, width, height);
  return s;
}
RendererState* bar_scene_renderer(BarScene* s) { return s->r; }
void bar_scene_view_proj(BarScene* s, f32 out[16], u32* ndc_y_down) {
  memcpy(out, s->cam.view_proj.m, 64);
  *ndc_y_down = camera_clip_conventions().ndc_y_down ? 1 : 0;
}
// A frame: `before` runs after the frame began and before the renderer draws (as a game's systems
// do: the palettes are written into the frame's half).
void bar_scene_frame(BarScene* s, void (*before)(void* user), void* user) {
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  RendererBeginFrameDesc fr = {};
  fr.camera = &s->cam;
  fr.views[0] = fr.views[1] = &s->cam;
  fr.clear_color[3] = 1.0f;
  gpu_begin_frame();
  before(user);
  renderer_draw_frame(s->r, &fr);
  gpu_end_frame();
}
std::vector<u8> bar_scene_read(BarScene* s) {
  gpu_wait_idle();
  return gpu_test_read_texture(gpu_get_render_target_color(s->output, 0), 0, 0, 4);
}
// The renderer stays for the process (the test runs in a child that exits).
void bar_scene_destroy(BarScene* s) { delete s; }

namespace {

// Residuals of one attribute: for each vertex in decoding order, the target minus the decoder's
// prediction from the vertices before it (found by decoding with the residuals so far).
std::vector<i16> bar_residuals(const std::vector<u32>& targets, u32 components, u32 bits, const MeshCornerTable* table,
                               const u32* order_of_vertex, const i32* corner_of_order, u32 count) {
  std::vector<i16> res((size_t)count * components, 0);
  std::vector<u32> val((size_t)count * components);
  std::vector<u32> by_order((size_t)count * components);
  for (u32 v = 0; v < count; v++)
    for (u32 k = 0; k < components; k++) by_order[(size_t)order_of_vertex[v] * components + k] = targets[(size_t)v * components + k];
  for (u32 j = 0; j < count; j++) {
    mesh_attr_decode_parallelogram(res.data(), j + 1, components, bits, table, order_of_vertex, corner_of_order, val.data());
    for (u32 k = 0; k < components; k++)
      res[(size_t)j * components + k] = (i16)((i32)by_order[(size_t)j * components + k] - (i32)val[(size_t)j * components + k]);
  }
  return res;
}

}  // namespace

// The cooked bar submesh (skinned, 8-bit joints).
std::vector<u8> bar_submesh_blob() {
  const u32 columns = 5, vc = 2 * columns, tris = 2 * (columns - 1);
  // A strip: (0, 1, 2), (2, 1, 3), (2, 3, 4), (4, 3, 5), ... each new triangle on the edge the
  // previous one pushed second-to-last (0x10) or last (0x00); vertex 2c is on top of column c.
  std::vector<u8> is = {0xE1, 0xF0};
  for (u32 t = 1; t < tris; t++) is.push_back(t % 2 ? 0x10 : 0x00);
  is.resize(is.size() + 16, 0);
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  std::vector<u16> idx(3 * tris);
  mesh_index_buffer_decode(is.data(), is.size(), 3 * tris, idx.data());
  MeshCornerTable table;
  mesh_corner_table_build(&table, idx.data(), 3 * tris, vc, &al);
  std::vector<u32> order(vc);
  std::vector<i32> corner_of(vc);
  const u32 count = mesh_traversal_order(&table, vc, order.data(), corner_of.data(), &al);
  static const u8 to_joint1[5] = {0, 0, 128, 255, 255};
  std::vector<u32> pos, nrm, tan, uv, joints, weights;
  for (u32 v = 0; v < vc; v++) {
    const u32 c = v / 2, top = v % 2 == 0;
    pos.insert(pos.end(), {(u32)lround(2047.0 * c / (columns - 1)), top ? 2047u : 0u, 0u});
    nrm.insert(nrm.end(), {128u, 128u, 255u});
    tan.insert(tan.end(), {255u, 128u, 128u, 255u});
    uv.insert(uv.end(), {(u32)lround(4095.0 * c / (columns - 1)), top ? 4095u : 0u});
    joints.insert(joints.end(), {0u, 1u, 0u, 0u});
    weights.insert(weights.end(), {255u - to_joint1[c], (u32)to_joint1[c], 0u, 0u});
  }
  auto stream = [&](const std::vector<u32>& t, u32 comps, u32 bits) {
    return mesh_test_ans(bar_residuals(t, comps, bits, &table, order.data(), corner_of.data(), count));
  };
  std::vector<std::vector<u8>> streams = {stream(pos, 3, 11),    stream(nrm, 3, 8),    stream(tan, 4, 8),
                                          stream(uv, 2, 12),     stream(joints, 4, 8), stream(weights, 4, 8)};
  arena_destroy(arena);
  const f32 box[10] = {0, -0.15f, 0, 2, 0.15f, 0, 0, 0, 1, 1};
  return mesh_test_blob(3 * tris, vc, box, 1, is, mesh_test_vertex_stream(streams));
}

// What the GPU reads of a cooked submesh: per vertex x y z (from the packed 16-bit positions over
// the box), four joint indices and the four weight bytes; and the 16-bit indices.
void bar_submesh_vertices(const std::vector<u8>& blob, std::vector<f64>* verts, std::vector<u16>* indices) {
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  const SubMeshBlobAsset* b = (const SubMeshBlobAsset*)blob.data();
  const MeshPackedVertices p = mesh_pack_vertices(b, nullptr, &al);
  u32 words[4];
  f32 box[10];
  mesh_blob_read_submesh(b, words, box, nullptr, nullptr, nullptr);
  verts->clear();
  for (u32 v = 0; v < p.vertex_count; v++) {
    const u32* w = p.vertices + (size_t)v * p.vertex_stride;
    const u32 q[3] = {w[0] & 0xFFFF, w[0] >> 16, w[1] & 0xFFFF};
    for (u32 k = 0; k < 3; k++) {
      const f64 ext = box[3 + k] - box[k] > 1e-6f ? (f64)(box[3 + k] - box[k]) : 1e-6;
      verts->push_back(box[k] + q[k] / 65535.0 * ext);
    }
    for (u32 k = 0; k < 4; k++) verts->push_back((w[4] >> (8 * k)) & 0xFF);
    for (u32 k = 0; k < 4; k++) verts->push_back((w[5] >> (8 * k)) & 0xFF);
  }
  indices->assign(p.indices, p.indices + p.index_count);
  arena_destroy(arena);
}
void bar_scene_attach_assets(BarScene* s, AssetSystem* assets) { renderer_register_asset_unloaders(s->r, assets); }
