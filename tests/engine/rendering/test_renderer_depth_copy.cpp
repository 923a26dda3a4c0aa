// Scene-depth and motion services on lavapipe (validation on). The opaque depth copy: a transparent
// draw whose material has an extra pass asks for it, so pass 9 copies the opaque depth into
// "renderer: opaque depth copy" (read back equal to the scene depth), and _SceneParams names the
// copy as the scene depth; a frame without such a draw makes no copy and names the scene's own
// depth. The motion draw: a moving quad whose material has a motion pipeline is drawn into the
// application's motion target with that pipeline. The R32F depth copy: made once a frame, at the
// first phase in which an active feature asks for it (RENDERER_RESOURCE_DEPTH_R32F), carried by
// that phase's and every later phase's record context, its texels the scene depth's bit for bit
// (the resolved depth of a four-sample scene);
// no copy while no active feature asks; depth of field on the copy (its R32F program) gives the
// picture it gives on the depth texture, god rays their shafts and a lens flare its disc. Frames of ambient occlusion and depth of field take
// nothing from the renderer's arena once both run.
#include <math.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/dof.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/features/lens_flare.h"
#include "material_test_blobs.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

const char* kVertex = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "renderer/qx_instance.glsl"
QX_BUFFER_RO(4) readonly buffer MaterialWords { uint material_words[]; };
QX_ROOT_CONSTANTS({ uint base; });
layout(location = 0) flat out vec4 colour;
void main() {
  uint element = qx_instance_element();
  QxDrawData d = qx_draw_data_read(qx_instance_slot(element));
  QxTransform t = qx_transform_read(d.transform_offset);
  gl_Position = qx_instance_clip_position(t, d, uint(gl_VertexIndex));
  uint m = d.material_offset;
  colour = vec4(uintBitsToFloat(material_words[m]), uintBitsToFloat(material_words[m + 1u]),
                uintBitsToFloat(material_words[m + 2u]), uintBitsToFloat(material_words[m + 3u]));
}
)";
const char* kFragment = R"(#version 450
layout(location = 0) flat in vec4 colour;
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

static std::vector<u32> g_vs, g_fs;

static MaterialDesc* material_desc(const char* name, u32 transparent) {
  MaterialDesc* d = new MaterialDesc();
  memset(d, 0, sizeof(*d));
  GpuPipelineDesc& g = d->pipeline;
  g.name = name;
  g.vs_code = g_vs.data();
  g.vs_code_len = (u32)g_vs.size() * 4;
  g.fs_code = g_fs.data();
  g.fs_code_len = (u32)g_fs.size() * 4;
  g.uniform_block_count = 1;
  g.uniform_blocks[0] = {GPU_STAGE_VERTEX, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
  static const char* names[5] = {"_InstanceIndices", "_DrawData", "_VertexData", "_Transforms", "_MaterialData"};
  g.srv_buffer_count = 5;
  for (u32 i = 0; i < 5; i++) {
    g.srv_buffers[i] = {GPU_STAGE_VERTEX, i, 1, 4, renderer_fnv1a32(names[i])};
    g.srv_names[i] = names[i];
  }
  g.push_constants_size = 4;
  g.push_constants_stage = GPU_STAGE_VERTEX;
  g.cull_mode = GPU_CULL_NONE;
  g.depth_test = 1;
  g.depth_write = transparent ? 0 : 1;
  g.depth_compare = GPU_COMPARE_GREATER_EQUAL;
  if (transparent) g.blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  d->is_transparent = transparent;
  d->material_data_size = 4;
  d->property_count = 1;
  d->properties[0] = MaterialPropertyDesc{"colour", MAT_PROP_VEC4, 0, 0, 0, 0, 0, 0, 0};
  return d;
}

// A renderer drawing through forward3d into a 64 x 48 output, with a lane context and a quad.
struct QuadScene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  u64 quad = 0;
  Camera cam = {};
  explicit QuadScene(u32 motion_vectors = 0, void (*tweak)(RendererInitDesc*) = nullptr) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    g_vs = rt_compile_glsl(kVertex, "copy.vert");
    g_fs = rt_compile_glsl(kFragment, "copy.frag");
    GpuRenderTargetDesc od = {};
    od.name = "depth copy output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64;
    d.output_height = 48;
    d.dynamic_quality_off = 1;
    d.msaa_samples = 1;
    d.motion_vectors = motion_vectors;
    if (tweak) tweak(&d);
    r = renderer_init(&d);
    std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
    std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
    SubMeshDesc sd = {};
    sd.vertex_count = 4;
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = 6;
    quad = renderer_upload_submesh(r, &sd);
    CameraDesc cd = {};
    cd.pos = v3{0.0f, 0.0f, 10.0f};
    cd.target = v3{0.0f, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
  }
  ~QuadScene() {
    for (MaterialDesc* d : descs) delete d;
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // The quad tilted 30 degrees about x (a depth gradient), scaled 3, in an opaque material of
  // `colour`.
  std::vector<MaterialDesc*> descs;
  void tilted_quad(const char* material, const f32 colour[4]) {
    descs.push_back(material_desc(material, 0));
    u64 opaque = renderer_create_material(r, descs.back());
    material_set_vec4(r, opaque, "colour", colour);
    place_tilted_quad(opaque);
  }
  // The quad turned 30 degrees about x (its depth a gradient on screen) in `material`.
  void place_tilted_quad(u64 material) {
    RendererSubmeshInstanceDesc id = {};
    id.submesh = quad;
    id.material = material;
    id.transform = RendererTransform{{0, 0, 0}, {0.2588190f, 0, 0, 0.9659258f}, {3, 3, 3}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
  }
  // A sun up and to the right of the quad, on the screen (the camera looks down -z).
  void sun_beside() {
    RendererDirectionalLight sun = {};
    const f32 len = sqrtf(0.35f * 0.35f + 0.25f * 0.25f + 1.0f);
    sun.direction = v3{-0.35f / len, -0.25f / len, 1.0f / len};
    sun.color = v3{1, 1, 1};
    sun.intensity = 3.0f;
    renderer_set_directional_lights(r, &sun, 1);
  }
  void frames(u32 n, RendererAcquireMotionFn acquire = nullptr, void (*between)(QuadScene*) = nullptr) {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.clear_color[3] = 1.0f;
    fr.acquire_motion = acquire;
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
      if (between) between(this);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  }
};

static void depth_copy_frames() {
  QuadScene sc;
  RendererState* r = sc.r;
  u64 quad = sc.quad;
  MaterialDesc* opaque_desc = material_desc("copy_opaque", 0);
  MaterialDesc* glass_desc = material_desc("copy_glass", 1);
  u64 opaque = renderer_create_material(r, opaque_desc);
  u64 glass = renderer_create_material(r, glass_desc);
  const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f}, blue[4] = {0, 0, 1, 0.5f};
  material_set_vec4(r, opaque, "colour", grey);
  material_set_vec4(r, glass, "colour", blue);
  // A tilted opaque quad gives the depth a gradient; the glass quad sits in front of it.
  sc.place_tilted_quad(opaque);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = quad;
  auto frames = [&](u32 n) { sc.frames(n); };
  // Without a transparent draw that has an extra pass: no copy; the scene depth is target 0's.
  frames(2);
  GpuTexture scene_depth = gpu_get_render_target_depth(r->pipelines[0]->targets[0]);
  CK(!renderer_opaque_depth_copy_filled(r));
  CK(r->scene.scene_depth_idx == renderer_view_texture_index(r, scene_depth));
  CK(!r->transient || !(r->transient->opaque_depth_copy >> 32));
  // A glass quad whose material draws one extra pass: the copy is made and filled every frame.
  renderer_material_data(r, glass)->extra_pass_count = 1;
  id.material = glass;
  id.transform = RendererTransform{{0.5f, 0, 2}, {0, 0, 0, 1}, {1, 1, 1}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  frames(2);
  CK(renderer_opaque_depth_copy_filled(r));
  RendererTransientState* t = r->transient;
  CK(t && (t->opaque_depth_copy >> 32) && t->opaque_depth_copies == 2);
  if (!t || !(t->opaque_depth_copy >> 32)) return;
  GpuTexture copy = gpu_get_render_target_depth(t->opaque_depth_copy);
  CK(r->scene.scene_depth_idx == renderer_view_texture_index(r, copy));
  GpuExtent e = gpu_get_render_target_extent(t->opaque_depth_copy, 0);
  CK((u32)e.width == r->render_width && (u32)e.height == r->render_height);
  std::vector<u8> a = gpu_test_read_texture(copy, 0, 0, 4), b = gpu_test_read_texture(scene_depth, 0, 0, 4);
  u32 covered = 0;
  for (size_t i = 0; i + 3 < b.size(); i += 4) covered += gpu_test_u32_at(b, i) != 0;
  printf("opaque depth copy: %zu bytes read back, %u texels of the opaque quad\n", a.size(), covered);
  CK(a.size() == 64 * 48 * 4 && a == b);
  CK(covered > 200);
  delete opaque_desc;
  delete glass_desc;
}

// The motion program: the quad's place through the instance include, a constant motion out.
const char* kMotionFragment = R"(#version 450
layout(location = 0) flat in vec4 colour;
layout(location = 0) out vec4 target;
void main() { target = vec4(0.25, -0.5, 0.0, 1.0); }
)";

static GpuRenderTarget g_motion_target;
static GpuRenderTarget acquire_motion(void*) { return g_motion_target; }
static u64 g_moving;
static u32 g_step;
static void move_quad(QuadScene* sc) {
  g_step++;
  RendererTransform t = {{0.1f * (f32)g_step, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}};
  renderer_submesh_instance_set_transform(sc->r, g_moving, &t);
}

static void motion_frames() {
  QuadScene sc(1);
  RendererState* r = sc.r;
  // Motion pipelines are made at material creation under frame synthesis.
  r->materials.frame_synthesis = 1;
  std::vector<u32> mfs = rt_compile_glsl(kMotionFragment, "motion.frag");
  VariantSpec spec;
  spec.vs.assign((const u8*)g_vs.data(), (const u8*)g_vs.data() + g_vs.size() * 4);
  spec.fs.assign((const u8*)mfs.data(), (const u8*)mfs.data() + mfs.size() * 4);
  spec.uniforms.push_back(GpuUniformBlockDesc{GPU_STAGE_VERTEX, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")});
  static const char* names[5] = {"_InstanceIndices", "_DrawData", "_VertexData", "_Transforms", "_MaterialData"};
  for (u32 i = 0; i < 5; i++) {
    spec.buffers.push_back(GpuStructuredBufferDesc{GPU_STAGE_VERTEX, i, 1, 4, renderer_fnv1a32(names[i])});
    spec.buffer_names.push_back(names[i]);
  }
  spec.push_constants_size = 4;
  spec.push_constants_stage = GPU_STAGE_VERTEX;
  std::vector<u8> blob = mt_variant_blob(spec);
  MaterialDesc* desc = material_desc("moving", 0);
  desc->motion_variant = (const ShaderVariantBlobAsset*)blob.data();
  u64 m = renderer_create_material(r, desc);
  const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  material_set_vec4(r, m, "colour", grey);
  CK(renderer_material_data(r, m)->motion_pipeline_index < r->pipeline_entry_count);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = sc.quad;
  id.material = m;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}};
  g_moving = renderer_instantiate_submesh(r, &id);
  CK(g_moving != 0);
  GpuRenderTargetDesc md = {};
  md.name = "test motion";
  md.width = 64;
  md.height = 48;
  md.color_count = 1;
  md.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  md.needs_depth = 1;
  md.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  g_motion_target = gpu_make_render_target(&md);
  sc.frames(4, acquire_motion, move_quad);
  RendererTransientState* t = r->transient;
  CK(t && t->motion_draws >= 2);
  CK(r->motion_drawn);
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(g_motion_target, 0), 0, 0, 8);
  CK(img.size() == 64 * 48 * 8);
  u32 moving = 0, still = 0, other = 0;
  for (size_t i = 0; i + 7 < img.size(); i += 8) {
    u16 x, y;
    memcpy(&x, &img[i], 2);
    memcpy(&y, &img[i + 2], 2);
    if (x == 0x3400 && y == 0xB800) moving++;  // 0.25, -0.5 as halves
    else if (x == 0 && y == 0) still++;
    else other++;
  }
  printf("motion target: %u texels of the moving quad, %u cleared, %u else\n", moving, still, other);
  CK(moving > 100 && still > 100 && other == 0);
  delete desc;
}

// What a test feature's record callbacks saw, per phase, in the frames since the last reset.
struct DepthProbe {
  u32 active = 1;
  u32 records[RENDERER_PHASE_COUNT] = {};
  u32 with_copy[RENDERER_PHASE_COUNT] = {};
  GpuTexture copy[RENDERER_PHASE_COUNT] = {};
  f32 view_proj[RENDERER_PHASE_COUNT][16] = {};
  void reset() { *this = DepthProbe{active}; }
  explicit DepthProbe(u32 a = 1) : active(a) {}
};

static void probe_record(RendererState*, const RendererRecordContext* ctx, void* user) {
  DepthProbe* p = (DepthProbe*)user;
  p->records[ctx->phase]++;
  memcpy(p->view_proj[ctx->phase], ctx->view_proj, sizeof(ctx->view_proj));
  if (ctx->depth_r32f >> 32) p->with_copy[ctx->phase]++, p->copy[ctx->phase] = ctx->depth_r32f;
}
static int probe_active(void* user) { return ((DepthProbe*)user)->active ? 1 : 0; }

static u32 add_probe(RendererState* r, const char* name, DepthProbe* p, u32 reads, std::initializer_list<u32> phases) {
  RendererFeatureDesc d = {};
  d.name = name;
  d.user_data = p;
  d.reads = reads;
  d.ready = probe_active;
  for (u32 ph : phases) d.record[ph] = probe_record;
  return renderer_add_feature(r, &d);
}

static u32 copies(RendererState* r) { return r->transient ? r->transient->depth_r32f_copies : 0; }

static void depth_r32f_frames() {
  QuadScene sc;
  RendererState* r = sc.r;
  const f32 colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  sc.tilted_quad("r32f_opaque", colour);
  // A feature that reads the depth but does not ask for the copy: none is made.
  DepthProbe reader, asker;
  CK(add_probe(r, "depth_reader", &reader, RENDERER_RESOURCE_SCENE_DEPTH, {RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(2);
  CK(reader.records[RENDERER_PHASE_AFTER_RESOLVE] == 2 && reader.with_copy[RENDERER_PHASE_AFTER_RESOLVE] == 0);
  CK(copies(r) == 0);
  CK(!r->transient || !r->transient->depth_r32f);
  // One asking at two phases: the copy is made at the first (before transparent surfaces) and the
  // later phase, and the other feature, see the same copy; one copy a frame.
  CK(add_probe(r, "depth_r32f_asker", &asker, RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_DEPTH_R32F,
               {RENDERER_PHASE_BEFORE_TRANSPARENT, RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(1);  // its program is made here
  reader.reset(), asker.reset();
  const u32 before = copies(r);
  sc.frames(3);
  printf("r32f copy: %u copies in 3 frames; asker saw it %u + %u times, reader %u times\n", copies(r) - before,
         asker.with_copy[RENDERER_PHASE_BEFORE_TRANSPARENT], asker.with_copy[RENDERER_PHASE_AFTER_RESOLVE],
         reader.with_copy[RENDERER_PHASE_AFTER_RESOLVE]);
  CK(copies(r) - before == 3);
  CK(asker.with_copy[RENDERER_PHASE_BEFORE_TRANSPARENT] == 3 && asker.with_copy[RENDERER_PHASE_AFTER_RESOLVE] == 3);
  CK(reader.with_copy[RENDERER_PHASE_AFTER_RESOLVE] == 3);
  const GpuTexture copy = asker.copy[RENDERER_PHASE_BEFORE_TRANSPARENT];
  CK((copy >> 32) && copy == asker.copy[RENDERER_PHASE_AFTER_RESOLVE] && copy == reader.copy[RENDERER_PHASE_AFTER_RESOLVE]);
  // The phases' view-projections: the frame's scene matrix before the resolve, the camera's after.
  CK(!memcmp(asker.view_proj[RENDERER_PHASE_BEFORE_TRANSPARENT], &r->scene.view_proj, 64));
  CK(!memcmp(asker.view_proj[RENDERER_PHASE_AFTER_RESOLVE], sc.cam.view_proj.m, 64));
  CK(sc.cam.view_proj.m[15] != 0.0f || sc.cam.view_proj.m[11] != 0.0f);
  // The copy's texels are the scene depth's, bit for bit.
  if (copy >> 32) {
    GpuTexture scene_depth = gpu_get_render_target_depth(r->pipelines[0]->targets[0]);
    std::vector<u8> a = gpu_test_read_texture(copy, 0, 0, 4), b = gpu_test_read_texture(scene_depth, 0, 0, 4);
    u32 covered = 0;
    for (size_t i = 0; i + 3 < b.size(); i += 4) covered += gpu_test_u32_at(b, i) != 0;
    printf("r32f copy: %zu bytes read back, %u texels of the quad\n", a.size(), covered);
    CK(a.size() == (size_t)r->render_width * r->render_height * 4 && a == b);
    CK(covered > 200 && covered < r->render_width * r->render_height);
  }
  // The asking feature switched off: no copy, and no context carries one.
  asker.active = 0;
  reader.reset();
  const u32 off_before = copies(r);
  sc.frames(2);
  CK(copies(r) == off_before);
  CK(reader.records[RENDERER_PHASE_AFTER_RESOLVE] == 2 && reader.with_copy[RENDERER_PHASE_AFTER_RESOLVE] == 0);
}

// Depth of field over the tilted quad (a confusion ramp across it) with and without the copy: the
// same picture, the R32F program reached only with the copy.
static void dof_on_the_copy() {
  QuadScene sc;
  RendererState* r = sc.r;
  const f32 colour[4] = {0.8f, 0.4f, 0.2f, 1.0f};
  sc.tilted_quad("r32f_dof", colour);
  CK(renderer_dof_add(r, &r->allocator) != 0);
  Dof* dof = renderer_dof_feature(r);
  CK(dof != nullptr);
  if (!dof) return;
  PostProcessingParams pp = *renderer_get_post_processing(r);
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 7.0f, pp.dof_focal_length = 0.2f, pp.dof_aperture = 1.4f, pp.dof_max_coc_pixels = 400.0f;
  renderer_set_post_processing(r, &pp);
  DepthProbe asker(0);
  CK(add_probe(r, "depth_r32f_asker", &asker, RENDERER_RESOURCE_DEPTH_R32F, {RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(3);
  CK(dof->runs >= 1 && dof->runs_r32f == 0);
  std::vector<u8> on_depth = gpu_test_read_texture(dof->output, 0, 0, 8);
  std::vector<u8> coc_depth = gpu_test_read_texture(dof->coc, 0, 0, 4);
  asker.active = 1;
  sc.frames(2);  // the copy's program is made in the first
  const u32 runs = dof->runs, runs_r32f = dof->runs_r32f;
  sc.frames(2);
  CK(dof->runs - runs == 2 && dof->runs_r32f - runs_r32f == 2);
  std::vector<u8> on_copy = gpu_test_read_texture(dof->output, 0, 0, 8);
  std::vector<u8> coc_copy = gpu_test_read_texture(dof->coc, 0, 0, 4);
  CK(on_depth.size() == (size_t)64 * 48 * 8 && on_copy.size() == on_depth.size());
  CK(coc_depth.size() == (size_t)64 * 48 * 4 && coc_copy.size() == coc_depth.size());
  if (on_copy.size() != on_depth.size() || coc_copy.size() != coc_depth.size() || on_depth.empty()) return;
  // The confusion varies over the picture (the ramp is not flat), and both runs agree.
  f32 lo = 1e30f, hi = -1e30f, worst = 0.0f;
  for (size_t i = 0; i < coc_depth.size(); i += 4) {
    f32 a, b;
    memcpy(&a, &coc_depth[i], 4);
    memcpy(&b, &coc_copy[i], 4);
    lo = fminf(lo, a), hi = fmaxf(hi, a);
    worst = fmaxf(worst, fabsf(a - b));
  }
  u32 differ = 0;
  for (size_t i = 0; i + 1 < on_depth.size(); i += 2) {
    u16 a, b;
    memcpy(&a, &on_depth[i], 2);
    memcpy(&b, &on_copy[i], 2);
    differ += a != b;
  }
  printf("dof on the r32f copy: confusion %.3f .. %.3f, largest difference %g; %u of %zu output halves differ\n", lo, hi, worst,
         differ, on_depth.size() / 2);
  CK(hi - lo > 1.0f);
  CK(worst <= 1e-5f);
  CK(differ == 0);
}

// Ambient occlusion and depth of field record a score of dispatches a frame; their binding
// records once came from the renderer's arena, which gives nothing back, so it grew every frame
// until it ran out. Once both run, frames take nothing more from it.
static void effects_keep_the_arena_steady() {
  QuadScene sc(0, [](RendererInitDesc* d) {
    d->gtao_enabled = 1;
    d->prepass_normals = 1;
    d->depth_prepass = 1;
    d->dof_enabled = 1;
  });
  RendererState* r = sc.r;
  const f32 colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  sc.tilted_quad("arena_opaque", colour);
  PostProcessingParams pp = *renderer_get_post_processing(r);
  pp.dof_mode = DOF_MODE_PHYSICAL;
  pp.dof_focus_distance = 7.0f;
  renderer_set_post_processing(r, &pp);
  Dof* dof = renderer_dof_feature(r);
  Gtao* gtao = renderer_gtao_feature(r);
  CK(dof && gtao);
  if (!dof || !gtao) return;
  sc.frames(4);
  const u32 dof_runs = dof->runs, gtao_runs = gtao->runs;
  const u64 used = r->allocator.size_used(r->allocator.ctx);
  sc.frames(6);
  const u64 after = r->allocator.size_used(r->allocator.ctx);
  printf("renderer arena over 6 frames of ambient occlusion (%u chains) and depth of field (%u): %llu -> %llu bytes\n",
         gtao->runs - gtao_runs, dof->runs - dof_runs, (unsigned long long)used, (unsigned long long)after);
  CK(gtao->runs - gtao_runs == 6 && dof->runs - dof_runs == 6);
  CK(after == used);
}

TEST(RendererDepthCopy, EffectsKeepTheRendererArenaSteady) { EXPECT_EQ(renderer_child(effects_keep_the_arena_steady), 0); }

// God rays from a sun beside the tilted quad with and without the copy: the same shafts, the R32F
// programs drawing them only with the copy. (They need the phase's view-projection in the record
// context to find the sun; it was left zero, so they never drew in a renderer.)
static void god_rays_on_the_copy() {
  QuadScene sc(0, [](RendererInitDesc* d) { d->god_rays_enabled = 1; });
  RendererState* r = sc.r;
  const f32 colour[4] = {0.3f, 0.3f, 0.3f, 1.0f};
  sc.tilted_quad("r32f_rays", colour);
  sc.sun_beside();
  GodRays* g = renderer_god_rays_feature(r);
  CK(g != nullptr);
  if (!g) return;
  DepthProbe asker(0);
  CK(add_probe(r, "depth_r32f_asker", &asker, RENDERER_RESOURCE_DEPTH_R32F, {RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(3);
  CK(g->draws >= 1 && g->draws_r32f == 0);
  std::vector<u8> on_depth = gpu_test_read_texture(god_rays_result(g), 0, 0, 8);
  asker.active = 1;
  sc.frames(2);  // the copy's program is made in the first
  const u32 draws = g->draws, draws_r32f = g->draws_r32f;
  sc.frames(2);
  CK(g->draws - draws == 2 && g->draws_r32f - draws_r32f == 2);
  std::vector<u8> on_copy = gpu_test_read_texture(god_rays_result(g), 0, 0, 8);
  CK(!on_depth.empty() && on_copy.size() == on_depth.size());
  if (on_depth.empty() || on_copy.size() != on_depth.size()) return;
  u32 lit = 0, differ = 0;
  for (size_t i = 0; i + 7 < on_depth.size(); i += 8) {
    u16 a, b;
    memcpy(&a, &on_depth[i], 2);
    memcpy(&b, &on_copy[i], 2);
    lit += a != 0;
    differ += memcmp(&on_depth[i], &on_copy[i], 8) != 0;
  }
  printf("god rays on the r32f copy: %u of %zu texels lit, %u differ\n", lit, on_depth.size() / 8, differ);
  CK(lit > 10);
  CK(differ == 0);
}

// A lens flare of one disc from the same sun: the same flare with the occlusion read from the copy
// (its R32F program) as from the depth texture.
static void lens_flare_on_the_copy() {
  static LensFlareParams params;
  lens_flare_default_params(&params);
  params.element_count = 1;
  params.elements[0].shape = LENS_FLARE_SHAPE_CIRCLE;
  for (u32 c = 0; c < 4; c++) params.elements[0].color[c] = 1.0f;
  params.elements[0].intensity = 1.0f, params.elements[0].position = 0.5f, params.elements[0].size = 0.3f;
  params.elements[0].aspect = 1.0f, params.elements[0].falloff = 1.0f;
  QuadScene sc(0, [](RendererInitDesc* d) {
    d->lens_flare_enabled = 1;
    d->lens_flare_setting = (u64)(uintptr_t)&params;
  });
  RendererState* r = sc.r;
  const f32 colour[4] = {0.3f, 0.3f, 0.3f, 1.0f};
  sc.tilted_quad("r32f_flare", colour);
  sc.sun_beside();
  LensFlare* f = renderer_lens_flare_feature(r);
  CK(f != nullptr);
  if (!f) return;
  DepthProbe asker(0);
  CK(add_probe(r, "depth_r32f_asker", &asker, RENDERER_RESOURCE_DEPTH_R32F, {RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(11);  // the occlusion's smoothing settles
  CK(f->draws >= 1 && f->draws_r32f == 0);
  std::vector<u8> on_depth = gpu_test_read_texture(lens_flare_result(f), 0, 0, 4);
  asker.active = 1;
  sc.frames(2);  // the copy's program is made in the first
  const u32 draws = f->draws, draws_r32f = f->draws_r32f;
  sc.frames(6);  // the occlusion's sample pattern turns with the frame index & 7: the same last index
  CK(f->draws - draws == 6 && f->draws_r32f - draws_r32f == 6);
  std::vector<u8> on_copy = gpu_test_read_texture(lens_flare_result(f), 0, 0, 4);
  CK(!on_depth.empty() && on_copy.size() == on_depth.size());
  if (on_depth.empty() || on_copy.size() != on_depth.size()) return;
  u32 lit = 0, differ = 0;
  for (size_t i = 0; i + 3 < on_depth.size(); i += 4) {
    lit += gpu_test_u32_at(on_depth, i) != 0;
    differ += gpu_test_u32_at(on_depth, i) != gpu_test_u32_at(on_copy, i);
  }
  printf("lens flare on the r32f copy: %u of %zu texels lit, %u differ\n", lit, on_depth.size() / 4, differ);
  CK(lit > 10);
  CK(differ == 0);
}

TEST(RendererDepthCopy, LensFlareOnTheR32fCopyMatchesTheDepthTexture) { EXPECT_EQ(renderer_child(lens_flare_on_the_copy), 0); }

TEST(RendererDepthCopy, GodRaysOnTheR32fCopyMatchTheDepthTexture) { EXPECT_EQ(renderer_child(god_rays_on_the_copy), 0); }

// With four samples the copy is made from the resolved scene depth.
static void depth_r32f_msaa() {
  QuadScene sc(0, [](RendererInitDesc* d) { d->msaa_samples = 4; });
  RendererState* r = sc.r;
  const f32 colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  sc.tilted_quad("r32f_msaa", colour);
  DepthProbe asker;
  CK(add_probe(r, "depth_r32f_asker", &asker, RENDERER_RESOURCE_DEPTH_R32F, {RENDERER_PHASE_AFTER_RESOLVE}) != 0);
  sc.frames(3);
  printf("r32f copy at %u samples: %u copies, seen %u times\n", r->sample_count, copies(r), asker.with_copy[RENDERER_PHASE_AFTER_RESOLVE]);
  CK(r->sample_count == 4);
  CK(copies(r) >= 2 && asker.with_copy[RENDERER_PHASE_AFTER_RESOLVE] == copies(r));
  const GpuTexture copy = asker.copy[RENDERER_PHASE_AFTER_RESOLVE];
  if (copy >> 32) {
    GpuTexture scene_depth = gpu_get_render_target_depth(r->pipelines[0]->targets[0]);
    std::vector<u8> a = gpu_test_read_texture(copy, 0, 0, 4), b = gpu_test_read_texture(scene_depth, 0, 0, 4);
    u32 covered = 0;
    for (size_t i = 0; i + 3 < b.size(); i += 4) covered += gpu_test_u32_at(b, i) != 0;
    printf("r32f copy at 4 samples: %zu and %zu bytes, %u covered\n", a.size(), b.size(), covered);
    CK(a.size() == b.size() && a == b && covered > 200);
  }
}

TEST(RendererDepthCopy, R32fCopyOfAMultisampledSceneIsTheResolvedDepth) { EXPECT_EQ(renderer_child(depth_r32f_msaa), 0); }

TEST(RendererDepthCopy, R32fCopyIsMadeOnceAFrameWhenAsked) { EXPECT_EQ(renderer_child(depth_r32f_frames), 0); }

TEST(RendererDepthCopy, DepthOfFieldOnTheR32fCopyMatchesTheDepthTexture) { EXPECT_EQ(renderer_child(dof_on_the_copy), 0); }

TEST(RendererDepthCopy, MovingQuadDrawsWithItsMotionPipeline) { EXPECT_EQ(renderer_child(motion_frames), 0); }

TEST(RendererDepthCopy, TransparentExtraPassCopiesTheOpaqueDepth) { EXPECT_EQ(renderer_child(depth_copy_frames), 0); }

}  // namespace
