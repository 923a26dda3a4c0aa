// The phase draws on lavapipe through forward3d: overlapping opaque quads at random depths drawn
// from the merged buckets (two programs, so one bucket starts past 0; one instance mirrored with
// back-face culling on) show per pixel the colour of a CPU z-buffer with reversed depth;
// translucent quads equal a CPU back-to-front composite within R11G11B10F precision, with a
// transparent feature recorded between the items of non-negative and negative keys; the depth
// pre-pass draws every main-pass bucket through the built-in depth program. The validation layer
// (synchronization validation on) reports nothing.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

// The test instance program: the instance's element, draw data, transform and packed position
// through the shared include; the colour is the material block's first four words. A root
// constant that is not the draw's first instance turns the colour magenta.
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
  if (qx_root.base > element) colour = vec4(1.0, 0.0, 1.0, 1.0);
}
)";
const char* kFragment = R"(#version 450
layout(location = 0) flat in vec4 colour;
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

struct Programs {
  std::vector<u32> vs, fs;
};

MaterialDesc* material_desc(const Programs& p, const char* name, u32 cull, u32 transparent) {
  MaterialDesc* d = new MaterialDesc();
  memset(d, 0, sizeof(*d));
  GpuPipelineDesc& g = d->pipeline;
  g.name = name;
  g.vs_code = p.vs.data();
  g.vs_code_len = (u32)p.vs.size() * 4;
  g.fs_code = p.fs.data();
  g.fs_code_len = (u32)p.fs.size() * 4;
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
  g.cull_mode = cull;
  g.depth_test = 1;
  g.depth_write = transparent ? 0 : 1;
  g.depth_compare = GPU_COMPARE_GREATER_EQUAL;
  if (transparent) g.blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  d->is_transparent = transparent;
  d->transparent_depth_write = 0;
  d->material_data_size = 4;
  d->property_count = 1;
  d->properties[0] = MaterialPropertyDesc{"colour", MAT_PROP_VEC4, 0, 0, 0, 0, 0, 0, 0};
  return d;
}

// Unsigned small floats of R11G11B10F.
f32 small_float_bits(u32 v, u32 mbits) {
  u32 e = v >> mbits, m = v & ((1u << mbits) - 1);
  if (e == 0) return ldexpf((f32)m, -14 - (i32)mbits);
  return ldexpf(1.0f + (f32)m / (f32)(1u << mbits), (i32)e - 15);
}
void decode_r11g11b10(u32 w, f32 out[3]) {
  out[0] = small_float_bits(w & 0x7FF, 6);
  out[1] = small_float_bits((w >> 11) & 0x7FF, 6);
  out[2] = small_float_bits(w >> 22, 5);
}

struct Quad {
  f32 pos[3], scale, colour[4];
  u32 mirrored, program;
  f32 rect[4];  // screen x0, y0, x1, y1
};

// A renderer drawing through forward3d into a 64 x 48 output, with a lane context, the quad
// submesh and the two-program materials.
struct PhaseScene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  Camera cam = {};
  u64 quad = 0;
  Programs programs;
  std::vector<MaterialDesc*> descs;
  static constexpr u32 W = 64, H = 48;

  explicit PhaseScene(u32 depth_prepass = 0, u32 shadows = 0) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    programs.vs = rt_compile_glsl(kVertex, "phase.vert");
    programs.fs = rt_compile_glsl(kFragment, "phase.frag");
    GpuRenderTargetDesc od = {};
    od.name = "phase test output";
    od.width = W;
    od.height = H;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&od);
    d.output_width = W;
    d.output_height = H;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    d.depth_prepass = depth_prepass;
    d.shadows_enabled = shadows;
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
    camera_update(&cam, W, H);
  }
  ~PhaseScene() {
    for (MaterialDesc* d : descs) delete d;
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  u64 material(const char* name, u32 cull, u32 transparent, const f32 colour[4], u32 depth_clamp = 0) {
    MaterialDesc* d = material_desc(programs, name, cull, transparent);
    d->pipeline.depth_clip_disable = depth_clamp;
    descs.push_back(d);
    u64 m = renderer_create_material(r, d);
    material_set_vec4(r, m, "colour", colour);
    return m;
  }
  u64 instance(const Quad& q, u64 material) {
    RendererSubmeshInstanceDesc id = {};
    id.submesh = quad;
    id.material = material;
    f32 sx = q.mirrored ? -q.scale : q.scale;
    id.transform = RendererTransform{{q.pos[0], q.pos[1], q.pos[2]}, {0, 0, 0, 1}, {sx, q.scale, q.scale}};
    return renderer_instantiate_submesh(r, &id);
  }
  void screen_rect(Quad& q) {
    f32 a[2], b[2];
    camera_world_to_screen(&cam.view_proj, v3{q.pos[0] - q.scale, q.pos[1] - q.scale, q.pos[2]}, (f32)W, (f32)H, a);
    camera_world_to_screen(&cam.view_proj, v3{q.pos[0] + q.scale, q.pos[1] + q.scale, q.pos[2]}, (f32)W, (f32)H, b);
    q.rect[0] = fminf(a[0], b[0]), q.rect[1] = fminf(a[1], b[1]);
    q.rect[2] = fmaxf(a[0], b[0]), q.rect[3] = fmaxf(a[1], b[1]);
  }
  void frames(u32 n, RendererFeatureDesc* feature = nullptr) {
    for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.clear_color[3] = 1.0f;
    (void)feature;
    for (u32 i = 0; i < n; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
      for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
    }
    gpu_wait_idle();
  }
  // The HDR target decoded to linear RGB.
  std::vector<f32> hdr() {
    std::vector<f32> out;
    GpuRenderTarget t = r->pipelines[0]->targets[0];
    if (!t) return out;
    std::vector<u8> raw = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
    if (raw.size() != (size_t)W * H * 4) return out;
    out.resize((size_t)W * H * 3);
    for (u32 i = 0; i < W * H; i++) decode_r11g11b10(gpu_test_u32_at(raw, 4ull * i), &out[3 * i]);
    return out;
  }
};

// 0 inside by a margin, 1 near an edge (either answer), 2 outside.
u32 coverage(const Quad& q, f32 x, f32 y) {
  const f32 m = 0.75f;
  if (x > q.rect[0] + m && x < q.rect[2] - m && y > q.rect[1] + m && y < q.rect[3] - m) return 0;
  if (x < q.rect[0] - m || x > q.rect[2] + m || y < q.rect[1] - m || y > q.rect[3] + m) return 2;
  return 1;
}

}  // namespace

TEST(RendererPhase, OpaqueBucketsMatchZBuffer) {
  int fails = renderer_child([] {
    PhaseScene s;
    CK(!s.programs.vs.empty() && !s.programs.fs.empty());
    CK(s.r->pipelines[0] && s.r->sample_count == 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<f32> u(0.0f, 1.0f);
    static const f32 levels[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::vector<Quad> quads(10);
    for (u32 i = 0; i < quads.size(); i++) {
      Quad& q = quads[i];
      q.pos[0] = -2.5f + 5.0f * u(rng), q.pos[1] = -1.5f + 3.0f * u(rng), q.pos[2] = -3.0f + 0.6f * (f32)i + 0.3f * u(rng);
      q.scale = 1.2f + 1.0f * u(rng);
      for (u32 k = 0; k < 3; k++) q.colour[k] = levels[(i * 7 + k * 3 + (i >> 1)) & 3];
      q.colour[3] = 1.0f;
      q.mirrored = i == 3 || i == 6;
      q.program = i & 1;
      s.screen_rect(q);
    }
    std::shuffle(quads.begin(), quads.end(), rng);  // creation order is not depth order
    for (Quad& q : quads) {
      // Program A culls nothing; program B culls back faces (mirrored instances draw their
      // reversed index range, so they still face the camera).
      u64 m = q.program ? s.material("phase_b", GPU_CULL_BACK, 0, q.colour) : s.material("phase_a", GPU_CULL_NONE, 0, q.colour);
      CK(s.instance(q, m) != 0);
    }
    s.frames(3);
    RendererPrepareState* p = s.r->prepare_state;
    CK(p && p->bucket_count >= 2);
    u32 nonzero_start = 0;
    for (u32 b = 0; p && b < p->bucket_count; b++) nonzero_start += p->buckets[b].start > 0 && p->buckets[b].count > 0;
    CK(nonzero_start >= 1);
    CK(s.r->phase_state && s.r->phase_state->bucket_draws > 0);
    std::vector<f32> img = s.hdr();
    CK(img.size() == (size_t)PhaseScene::W * PhaseScene::H * 3);
    u32 compared = 0, bad = 0, covered = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        f32 cx = x + 0.5f, cy = y + 0.5f;
        const Quad* top = nullptr;
        bool ambiguous = false;
        for (const Quad& q : quads) {
          u32 c = coverage(q, cx, cy);
          if (c == 1 && (!top || q.pos[2] > top->pos[2])) ambiguous = true;
          if (c == 0 && (!top || q.pos[2] > top->pos[2])) top = &q;
        }
        if (ambiguous) continue;
        // Quads nearer than the top one but only near an edge were flagged above; a farther
        // ambiguous quad cannot change the answer.
        const f32* want = top ? top->colour : nullptr;
        const f32* got = &img[3 * (y * PhaseScene::W + x)];
        bool ok = true;
        for (u32 k = 0; k < 3; k++) ok &= fabsf(got[k] - (want ? want[k] : 0.0f)) < 1e-6f;
        compared++;
        covered += top != nullptr;
        if (!ok && bad++ < 8)
          fprintf(stderr, "pixel %u,%u: %g %g %g want %g %g %g\n", x, y, got[0], got[1], got[2], want ? want[0] : 0, want ? want[1] : 0,
                  want ? want[2] : 0);
      }
    fprintf(stderr, "opaque: %u pixels compared, %u covered, %u wrong\n", compared, covered, bad);
    CK(bad == 0 && compared > PhaseScene::W * PhaseScene::H / 2 && covered > compared / 4);
  });
  EXPECT_EQ(fails, 0);
}

namespace {

struct FeatureProbe {
  RendererState* r = nullptr;
  u32 calls = 0, draws_at_call = 0;
  static void record(RendererState* r, const RendererRecordContext*, void* user) {
    FeatureProbe* f = (FeatureProbe*)user;
    f->calls++;
    f->draws_at_call = r->phase_state ? r->phase_state->transparent_draws : 0;
  }
};

// The composite of the quads covering a pixel, in draw order, over black (nullptr when one is
// near an edge there).
bool composite(const std::vector<const Quad*>& order, f32 x, f32 y, f32 out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  for (const Quad* q : order) {
    u32 c = coverage(*q, x, y);
    if (c == 1) return false;
    if (c == 2) continue;
    for (u32 k = 0; k < 3; k++) out[k] = q->colour[k] * q->colour[3] + out[k] * (1.0f - q->colour[3]);
  }
  return true;
}

}  // namespace

// Three translucent quads drawn farthest first; a fourth, farthest of all, has a projection
// override: its negative key puts it after the transparent feature, so it draws last. The HDR
// image equals the CPU composite in that order within R11G11B10F precision. The kept transparent
// draws make the frame's scene-colour copy when one is asked for.
TEST(RendererPhase, TransparentOrderAndFeatures) {
  int fails = renderer_child([] {
    PhaseScene s;
    FeatureProbe probe;
    RendererFeatureDesc fd = {};
    fd.name = "phase_transparent_probe";
    fd.record[RENDERER_PHASE_HDR_TRANSPARENT] = FeatureProbe::record;
    fd.user_data = &probe;
    CK(renderer_add_feature(s.r, &fd) != 0);
    std::vector<Quad> quads(4);
    const f32 colours[4][4] = {{1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}, {0, 0, 1, 0.5f}, {1, 1, 0, 0.5f}};
    const f32 place[4][4] = {{-0.8f, -0.5f, 0.0f, 1.6f}, {0.6f, 0.2f, 2.0f, 1.5f}, {0.0f, 0.8f, -2.0f, 1.7f}, {0.2f, -0.2f, -4.0f, 2.2f}};
    std::vector<u64> handles;
    for (u32 i = 0; i < 4; i++) {
      Quad& q = quads[i];
      memcpy(q.pos, place[i], 12);
      q.scale = place[i][3];
      memcpy(q.colour, colours[i], 16);
      q.mirrored = 0;
      q.program = 0;
      s.screen_rect(q);
      handles.push_back(s.instance(q, s.material("phase_t", GPU_CULL_NONE, 1, q.colour)));
    }
    renderer_submesh_instance_set_projection_override(s.r, handles[3], 1);
    // Kept transparent draws alone ask for the scene-colour copy (no feature reads the HDR colour).
    CK(renderer_set_scene_color_copy(s.r, 1) == 1);
    s.frames(2);
    RendererPrepareState* p = s.r->prepare_state;
    CK(p && p->transparent_count == 4);
    CK((s.r->passes_begun >> F3D_SCENE_COPY & 1) && s.r->scene.scene_color_idx != 0xFFFFFFFFu);
    CK(probe.calls == 2 && probe.draws_at_call + 1 == s.r->phase_state->transparent_draws);
    std::vector<const Quad*> order = {&quads[2], &quads[0], &quads[1], &quads[3]};  // far to near, then the override
    std::vector<f32> img = s.hdr();
    CK(!img.empty());
    u32 compared = 0, bad = 0, layered = 0;
    f32 worst = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        f32 want[3];
        if (!composite(order, x + 0.5f, y + 0.5f, want)) continue;
        const f32* got = &img[3 * (y * PhaseScene::W + x)];
        u32 n = 0;
        for (const Quad* q : order) n += coverage(*q, x + 0.5f, y + 0.5f) == 0;
        layered += n >= 3;
        compared++;
        bool ok = true;
        for (u32 k = 0; k < 3; k++) {
          f32 d = fabsf(got[k] - want[k]);
          worst = fmaxf(worst, d);
          ok &= d <= 0.02f + want[k] * (k < 2 ? 1.0f / 64 : 1.0f / 32);
        }
        if (!ok && bad++ < 8) fprintf(stderr, "pixel %u,%u: %g %g %g want %g %g %g\n", x, y, got[0], got[1], got[2], want[0], want[1], want[2]);
      }
    fprintf(stderr, "transparent: %u pixels compared, %u under 3 or more quads, worst %g\n", compared, layered, worst);
    CK(bad == 0 && layered > 20);
    // The transparent variant follows the collected draws: none of these writes depth; a draw of
    // a material that does makes the frame's pass the depth-writing one.
    CK(s.r->transparent_writes_depth == 0);
    CK((s.r->passes_begun >> F3D_TRANSPARENT & 7) == 1);
    MaterialDesc* writes = material_desc(s.programs, "phase_t_depth", GPU_CULL_NONE, 1);
    writes->transparent_depth_write = 1;
    s.descs.push_back(writes);
    u64 wm = renderer_create_material(s.r, writes);
    material_set_vec4(s.r, wm, "colour", colours[0]);
    Quad w = quads[0];
    w.pos[2] = 3.0f;
    s.instance(w, wm);
    s.frames(2);
    CK(p->transparent_count == 5 && s.r->transparent_writes_depth == 1);
    CK((s.r->passes_begun >> F3D_TRANSPARENT & 7) == 2);
  });
  EXPECT_EQ(fails, 0);
}

// With the depth pre-pass on, the built-in depth program primes the HDR depth from every
// main-pass bucket and the lit pass (testing GREATER_EQUAL against it) still shows the z-buffer
// answer.
TEST(RendererPhase, DepthPrepassPrimesDepth) {
  int fails = renderer_child([] {
    PhaseScene s(1);
    CK(s.r->msaa_state[1] == 1);
    GpuPipelineDesc* d = new GpuPipelineDesc();
    renderer_depth_program_desc(d, 0);
    renderer_pipeline_desc_for_phase(s.r, RENDERER_PHASE_DEPTH_PREPASS, d);
    d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    renderer_phase_state(s.r)->prepass_pipeline = gpu_make_pipeline(d);
    delete d;
    CK(s.r->phase_state->prepass_pipeline != 0);
    std::vector<Quad> quads(6);
    for (u32 i = 0; i < quads.size(); i++) {
      Quad& q = quads[i];
      q.pos[0] = -2.0f + 0.8f * (f32)i, q.pos[1] = (i & 1) ? 0.6f : -0.6f, q.pos[2] = (i % 3) * 1.5f - 1.5f;
      q.scale = 1.4f;
      for (u32 k = 0; k < 3; k++) q.colour[k] = (i + k) % 3 == 0 ? 1.0f : 0.25f;
      q.colour[3] = 1.0f;
      q.mirrored = 0;
      q.program = 0;
      s.screen_rect(q);
      CK(s.instance(q, s.material("phase_p", GPU_CULL_NONE, 0, q.colour)) != 0);
    }
    s.frames(2);
    CK(s.r->phase_state->prepass_draws >= 1);
    std::vector<f32> img = s.hdr();
    u32 compared = 0, bad = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        const Quad* top = nullptr;
        bool ambiguous = false;
        for (const Quad& q : quads) {
          u32 c = coverage(q, x + 0.5f, y + 0.5f);
          if (c == 1 && (!top || q.pos[2] > top->pos[2])) ambiguous = true;
          if (c == 0 && (!top || q.pos[2] > top->pos[2])) top = &q;
        }
        if (ambiguous || !top) continue;
        const f32* got = &img[3 * (y * PhaseScene::W + x)];
        compared++;
        bool ok = true;
        for (u32 k = 0; k < 3; k++) ok &= fabsf(got[k] - top->colour[k]) < 1e-6f;
        if (!ok && bad++ < 8) fprintf(stderr, "pixel %u,%u: %g %g %g\n", x, y, got[0], got[1], got[2]);
      }
    fprintf(stderr, "pre-pass: %u covered pixels compared, %u wrong\n", compared, bad);
    CK(bad == 0 && compared > 200);
  });
  EXPECT_EQ(fails, 0);
}

namespace {

struct ViewProbe {
  PhaseScene* s = nullptr;
  std::vector<u64> instances;
  GpuRenderTarget target = 0;
  u64 override_pipeline = 0;
  RendererViewParams view = {};
  u32 calls = 0, draws = 0, runs = 0;
  static void record(RendererState* r, const RendererRecordContext*, void* user) {
    ViewProbe* v = (ViewProbe*)user;
    v->calls++;
    RendererDrawInstancesDesc d = {};
    d.view = &v->view;
    d.instances = v->instances.data();
    d.count = (u32)v->instances.size();
    d.mode = RENDERER_DRAW_OVERRIDE;
    d.override_pipeline = v->override_pipeline;
    renderer_draw_instances(r, &d);  // no view pass: logged once, nothing drawn
    RendererTargetLayout layout = {};
    layout.color_count = 1;
    layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    layout.sample_count = 1;
    GpuPassDesc pass = {};
    pass.render_target = v->target;
    renderer_begin_view_pass(r, &pass, &layout);
    u32 before = r->phase_state->view_draws, inst = r->phase_state->view_instances;
    renderer_draw_instances(r, &d);
    v->draws = r->phase_state->view_draws - before;
    v->runs = r->phase_state->view_instances - inst;
    RendererDrawInstancesDesc foreign = d;
    foreign.override_pipeline = 0xDEAD00000001ull;  // not a pipeline of the cache
    renderer_draw_instances(r, &foreign);
    renderer_end_view_pass(r);
  }
};

}  // namespace

// A feature draws four consecutive instances of one template into its own view pass with the
// normals override: one instanced draw of four, each quad showing its normal (0, 0, 1) encoded;
// without a view pass and with a foreign override the call draws nothing and one error is logged
// for the renderer's lifetime; the readiness check answers 0 and then 1 once the variants compiled.
TEST(RendererPhase, ViewPassInstanceDraws) {
  int fails = renderer_child([] {
    PhaseScene s;
    RenderLogCapture log;
    log.install();
    ViewProbe probe;
    probe.s = &s;
    GpuRenderTargetDesc td = {};
    td.name = "view pass target";
    td.width = PhaseScene::W;
    td.height = PhaseScene::H;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    probe.target = gpu_make_render_target(&td);
    probe.override_pipeline = renderer_make_override_pipeline(s.r, 2);
    CK(probe.override_pipeline != 0 && renderer_make_override_pipeline(s.r, 3) == probe.override_pipeline);
    const f32 colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    u64 m = s.material("phase_v", GPU_CULL_NONE, 0, colour);
    std::vector<Quad> quads(4);
    for (u32 i = 0; i < 4; i++) {
      Quad& q = quads[i];
      q.pos[0] = -3.0f + 2.0f * (f32)i, q.pos[1] = 0.0f, q.pos[2] = 0.0f;
      q.scale = 0.8f;
      q.mirrored = 0;
      s.screen_rect(q);
      probe.instances.push_back(s.instance(q, m));
    }
    renderer_build_scene_params(&probe.view, &s.cam, &s.cam.proj, PhaseScene::W, PhaseScene::H, 1, nullptr);
    // Readiness for a new layout: 0 at first, 1 once compiled.
    RendererTargetLayout layout = {};
    layout.color_count = 1;
    layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    layout.sample_count = 1;
    RendererDrawInstancesDesc rd = {};
    rd.view = &probe.view;
    rd.instances = probe.instances.data();
    rd.count = 4;
    // Compiles are held so that the first answer sees the view variant still compiling.
    gpu_compile_hold(1);
    CK(renderer_draw_instances_ready(s.r, &layout, &rd) == 0);
    gpu_compile_hold(0);
    // Asked again each time the compiles it started have all finished, until it answers 1 or
    // starts none (a variant requested only once another is ready is waited for too).
    u32 ready = 0;
    do {
      while (gpu_pipelines_pending()) usleep(1000);
      ready = renderer_draw_instances_ready(s.r, &layout, &rd);
    } while (!ready && gpu_pipelines_pending());
    CK(ready == 1);
    RendererFeatureDesc fd = {};
    fd.name = "phase_view_probe";
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = ViewProbe::record;
    fd.user_data = &probe;
    CK(renderer_add_feature(s.r, &fd) != 0);
    s.frames(2);
    CK(probe.calls == 2 && probe.draws == 1 && probe.runs == 4);
    CK(log.count("renderer_draw_instances: no view pass open (renderer_begin_view_pass)") == 1);
    CK(log.count("the override pipeline was not made by renderer_make_override_pipeline") == 0);  // the flag is shared
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(probe.target, 0), 0, 0, 4);
    CK(img.size() == (size_t)PhaseScene::W * PhaseScene::H * 4);
    u32 inside = 0, wrong = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        u32 c = 2;
        for (const Quad& q : quads) c = std::min(c, coverage(q, x + 0.5f, y + 0.5f));
        if (c == 1) continue;
        const u8* p = &img[4 * (y * PhaseScene::W + x)];
        bool ok = c == 0 ? (abs(p[0] - 128) <= 1 && abs(p[1] - 128) <= 1 && p[2] == 255) : (p[0] == 0 && p[1] == 0 && p[2] == 0);
        inside += c == 0;
        if (!ok && wrong++ < 5) fprintf(stderr, "view pixel %u,%u: %u %u %u\n", x, y, p[0], p[1], p[2]);
      }
    CK(wrong == 0 && inside > 100);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

namespace {

struct SampleVoter {
  const char* name;
  int answer = 1;
  std::vector<std::pair<u32, u32>> steps;  // (step, count)
  static int call(RendererState*, u32 step, u32 count, void* user) {
    SampleVoter* v = (SampleVoter*)user;
    v->steps.push_back({step, count});
    return step == RENDERER_SAMPLE_COUNT_PREPARE ? v->answer : 1;
  }
  u32 seen(u32 step, u32 count) const {
    u32 n = 0;
    for (auto& s : steps) n += s.first == step && s.second == count;
    return n;
  }
};

u32 exact(const RenderLogCapture& log, const char* line) {
  u32 n = 0;
  for (const std::string& l : log.lines) n += l == line;
  return n;
}

u32 variant_total(RendererState* r) {
  u32 n = 0;
  for (u32 i = 0; i < r->pipeline_entry_count; i++) n += r->pipeline_entries[i].variant_count;
  return n;
}

}  // namespace

// The sample-count switch on lavapipe (counts 1 and 4): refusals of counts that are not
// selectable, a feature's vote against, CANCEL on a new request, the switch to 4 compiling over
// frames and committing, and the way back to 1 committing at once without a new pipeline.
TEST(RendererPhase, SampleCountSwitch) {
  int fails = renderer_child([] {
    PhaseScene s;
    RenderLogCapture log;
    log.install();
    const f32 colour[4] = {0.25f, 0.5f, 1.0f, 1.0f};
    Quad q = {};
    q.scale = 1.5f;
    s.screen_rect(q);
    CK(s.instance(q, s.material("phase_s", GPU_CULL_NONE, 0, colour)) != 0);
    SampleVoter a, b;
    RendererFeatureDesc fd = {};
    fd.name = "voter_a";
    fd.sample_count = SampleVoter::call;
    fd.user_data = &a;
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = rt_record_nothing;
    CK(renderer_add_feature(s.r, &fd) != 0);
    fd.name = "voter_b";
    fd.user_data = &b;
    CK(renderer_add_feature(s.r, &fd) != 0);
    s.frames(1);
    const u32 mask = gpu_supported_sample_count();
    CK(mask == 5);
    // Not selectable, and 0 meaning 1.
    struct Refusal {
      u32 count;
      const char* message;
    } refusals[] = {{3, "renderer_set_sample_count: 3 samples is not selectable here (supported mask 5); refused"},
                    {2, "renderer_set_sample_count: 2 samples is not selectable here (supported mask 5); refused"},
                    {8, "renderer_set_sample_count: 8 samples is not selectable here (supported mask 5); refused"}};
    for (const Refusal& f : refusals) {
      CK(renderer_set_sample_count(s.r, f.count) == 0);
      CK(log.count(f.message) == 1);
    }
    CK(renderer_set_sample_count(s.r, 0) == 1 && !s.r->sample_switch_pending && a.steps.empty());
    // A vote against: every feature gets CANCEL.
    b.answer = 0;
    CK(renderer_set_sample_count(s.r, 4) == 0);
    CK(log.count("renderer_set_sample_count: feature 'voter_b' can't render 4 samples; refused") == 1);
    CK(a.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 1 && b.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 1 && !s.r->sample_switch_pending);
    b.answer = 1;
    // A request for the current count while one is pending cancels it.
    CK(renderer_set_sample_count(s.r, 4) == 1 && s.r->sample_switch_pending);
    CK(renderer_set_sample_count(s.r, 4) == 1);  // the pending count again: nothing
    CK(renderer_set_sample_count(s.r, 1) == 1 && !s.r->sample_switch_pending && a.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 2);
    // Waiting outside PREPARE is ignored.
    renderer_sample_count_wait(s.r, 1ull << 32 | 1);
    CK(log.count("renderer_sample_count_wait: only from a RendererSampleCountFn PREPARE; ignored") == 1);
    // 1 -> 4 over frames.
    CK(renderer_set_sample_count(s.r, 4) == 1);
    CK(exact(log, "renderer: 1 -> 4 samples requested; compiling") == 2);
    RendererBeginFrameDesc fr = {};
    fr.camera = &s.cam;
    fr.clear_color[3] = 1.0f;
    u32 frames = 0;
    // The switch commits once every variant has compiled: however long a loaded machine takes.
    while (s.r->sample_count != 4 && frames < 30000) {
      gpu_begin_frame();
      renderer_draw_frame(s.r, &fr);
      gpu_end_frame();
      frames++;
      usleep(2000);
    }
    CK(s.r->sample_count == 4 && exact(log, "renderer: 1 -> 4 samples") == 1);
    CK(a.seen(RENDERER_SAMPLE_COUNT_COMMIT, 4) == 1 && b.seen(RENDERER_SAMPLE_COUNT_COMMIT, 4) == 1);
    u32 drawn = s.r->phase_state->bucket_draws;
    s.frames(2);
    GpuRenderTargetInfo info = {};
    gpu_get_render_target_info(&info, s.r->pipelines[0]->targets[0]);
    CK(info.sample_count == 4);
    CK(s.r->phase_state->bucket_draws > drawn);  // the buckets draw with the 4-sample pipelines
    // 4 -> 1 commits at once from the kept variants.
    u32 variants = variant_total(s.r);
    CK(renderer_set_sample_count(s.r, 1) == 1 && s.r->sample_count == 1 && variant_total(s.r) == variants);
    CK(exact(log, "renderer: 4 -> 1 samples") == 1);
    s.frames(2);
    fprintf(stderr, "sample switch: 1 -> 4 in %u frames\n", frames);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// A view pass's own lights in its scene copy, against the conversions written out here.
TEST(RendererPhase, ViewLightsInTheSceneCopy) {
  auto linear = [](f64 c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); };
  RendererViewLights l = {};
  l.lights[0] = {{0, -2, 0}, {1.0f, 0.5f, 0.0f}, 3.0f};
  l.lights[1] = {{1, 1, 1}, {0.02f, 0.2f, 0.9f}, 0.5f};
  l.lights[2] = {{0, 0, 0}, {1, 1, 1}, 1.0f};  // past the count: not used
  l.light_count = 2;
  l.ambient_color[0] = 0.1f, l.ambient_color[1] = 0.3f, l.ambient_color[2] = 0.6f;
  l.ambient_intensity = 2.0f;
  l.ev100 = 3.0f;
  SceneParams sp;
  memset(&sp, 0xFF, sizeof(sp));
  renderer_apply_view_lights(&sp, &l);
  const f64 exposure = 1.0 / (1.2 * 8.0);
  EXPECT_NEAR(sp.pre_exposure, exposure, 1e-7);
  EXPECT_EQ(sp.lights.directional_count, 2u);
  const f64 dir[2][3] = {{0, -1, 0}, {0.57735027, 0.57735027, 0.57735027}};
  for (u32 i = 0; i < 2; i++) {
    const SceneDirectionalLight& d = sp.lights.directional[i];
    EXPECT_NEAR(d.direction.x, dir[i][0], 1e-6);
    EXPECT_NEAR(d.direction.y, dir[i][1], 1e-6);
    EXPECT_NEAR(d.direction.z, dir[i][2], 1e-6);
    EXPECT_NEAR(d.color.x, linear(l.lights[i].color[0]), 1e-6);
    EXPECT_NEAR(d.color.y, linear(l.lights[i].color[1]), 1e-6);
    EXPECT_NEAR(d.color.z, linear(l.lights[i].color[2]), 1e-6);
    EXPECT_NEAR(d.intensity, l.lights[i].intensity / (1.2 * M_PI * 8.0), 1e-6);
  }
  EXPECT_EQ(sp.lights.directional[2].intensity, 0.0f);
  EXPECT_NEAR(sp.lights.ambient.x, linear(0.1), 1e-6);
  EXPECT_NEAR(sp.lights.ambient.z, linear(0.6), 1e-6);
  EXPECT_NEAR(sp.lights.ambient_intensity, 2.0 * exposure, 1e-7);
}

namespace {

const char* kShadowVertex = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_instance.glsl"
QX_UNIFORM(2) uniform _ShadowPassParams {
  layout(offset = 0) mat4 view_proj[4];
  layout(offset = 256) vec4 rects[4];
  layout(offset = 320) vec4 light_dir;
} sp;
QX_ROOT_CONSTANTS({ uint base; });
void main() {
  uint e = qx_instance_element();
  QxDrawData d = qx_draw_data_read(qx_shadow_slot(e));
  QxTransform t = qx_transform_read(d.transform_offset);
  gl_Position = sp.view_proj[qx_shadow_view(e)] * vec4(qx_transform_point(t, qx_vertex_position(d, uint(gl_VertexIndex))), 1.0);
}
)";

struct ShadowProbe {
  u32 fits = 0, records = 0, cascades = 0, pass = 9, width = 0;
  static ShadowProbe* current;
  static void fit(void*, const Camera*, const SceneDirectionalLight*, RendererShadowSetup* s, void*) {
    current->fits++;
    s->view_count = 2;
    const v4 planes[6] = {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}};
    for (u32 v = 0; v < 2; v++) {
      memcpy(s->frusta[v], planes, sizeof(planes));
      mat4& m = s->view_proj[v];
      memset(&m, 0, sizeof(m));
      m.m[0] = m.m[5] = 0.1f, m.m[10] = 0.01f, m.m[14] = 0.5f, m.m[15] = 1.0f;
      s->view_records[v][0] = 64.0f * v, s->view_records[v][2] = 64.0f, s->view_records[v][3] = 128.0f;
    }
    s->light_matrix.m[0] = s->light_matrix.m[5] = s->light_matrix.m[10] = s->light_matrix.m[15] = 1.0f;
  }
  static void apply(void*, void*) {}
  static void record(RendererState*, const RendererRecordContext* c, void*) {
    current->records++;
    current->cascades = c->cascade_count;
    current->pass = c->shadow_pass;
    current->width = c->width;
  }
};
ShadowProbe* ShadowProbe::current = nullptr;

}  // namespace

// The shadow phase with an active provider: one pass over the atlas, the shadow buckets drawn with
// their shadow pipeline from the shadow index list (slot and view per word) and the shadow-pass
// block, and the SHADOW feature recorded once inside it with the views. Without a viewport index
// in the program every draw lands in the first view's tile: its depth is written, the second's
// stays clear.
TEST(RendererPhase, ShadowCastersIntoTheAtlas) {
  int fails = renderer_child([] {
    PhaseScene s(0, 1);
    ShadowProbe probe;
    ShadowProbe::current = &probe;
    GpuRenderTargetDesc ad = {};
    ad.name = "phase test atlas";
    ad.width = 128;
    ad.height = 128;
    ad.depth_only = 1;
    ad.needs_depth = 1;
    ad.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    GpuRenderTarget atlas = gpu_make_render_target(&ad);
    RendererFeatureDesc fd = {};
    fd.name = "phase_shadow_probe";
    fd.lighting_slots = 1u << RENDERER_LIGHTING_SHADOW;
    fd.record[RENDERER_PHASE_SHADOW] = ShadowProbe::record;
    u32 feature = renderer_add_feature(s.r, &fd);
    CK(feature != 0);
    RendererShadowProviderDesc pd = {};
    pd.atlas = atlas;
    pd.atlas_format = GPU_TEXTURE_FORMAT_R32F;
    pd.view_count = 2;
    pd.fit = ShadowProbe::fit;
    pd.apply = ShadowProbe::apply;
    CK(renderer_set_shadow_provider(s.r, feature, &pd) != 0);
    // The shadow pipeline: the test program for the shadow phase's layout.
    std::vector<u32> vs = rt_compile_glsl(kShadowVertex, "shadow.vert");
    CK(!vs.empty());
    MaterialDesc* m = material_desc(s.programs, "phase_shadow", GPU_CULL_NONE, 0);
    s.descs.push_back(m);
    GpuPipelineDesc* d = &m->pipeline;
    d->vs_code = vs.data();
    d->vs_code_len = (u32)vs.size() * 4;
    d->fs_code = nullptr;
    d->fs_code_len = 0;
    d->uniform_block_count = 1;
    d->uniform_blocks[0] = {GPU_STAGE_VERTEX, 336, 2, 0, renderer_fnv1a32("_ShadowPassParams")};
    d->srv_names[0] = "_ShadowIndices";
    d->srv_buffers[0].name_hash = renderer_fnv1a32("_ShadowIndices");
    d->srv_buffer_count = 4;
    renderer_pipeline_desc_for_phase(s.r, RENDERER_PHASE_SHADOW, d);
    d->depth_clip_disable = 0;  // depth clamp: a device feature the GPU layer does not turn on here
    d->depth_test = 1;
    d->depth_write = 1;
    d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    renderer_resolve_shader_bindings(s.r, m, d);
    u32 entry = renderer_get_pipeline(s.r, renderer_fnv1a32("phase_shadow"), 0x5AD0, d, nullptr, 0, m, 1, nullptr);
    const f32 colour[4] = {1, 1, 1, 1};
    u64 mat = s.material("phase_caster", GPU_CULL_NONE, 0, colour);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = s.quad;
    id.material = mat;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}};
    id.casts_shadow = 1;
    u64 h = renderer_instantiate_submesh(s.r, &id);
    const RendererSubmeshInstance* y = renderer_get_submesh_instance(s.r, h);
    CK(y != nullptr);
    if (y) s.r->materials.templates[y->draw_template].shadow_pipeline = entry;
    s.frames(2);
    RendererPrepareState* p = s.r->prepare_state;
    CK(probe.fits == 2 && p && p->shadow_total == 2 && s.r->phase_state->shadow_draws == 2);
    CK(probe.records == 2 && probe.cascades == 2 && probe.pass == 0 && probe.width == 128);
    std::vector<u8> depth = gpu_test_read_texture(gpu_get_render_target_depth(atlas), 0, 0, 4);
    CK(depth.size() == 128u * 128u * 4u);
    u32 left = 0, right = 0;
    for (u32 yy = 0; yy < 128 && !depth.empty(); yy++)
      for (u32 x = 0; x < 128; x++) {
        f32 z = gpu_test_f32_at(depth, 4ull * (yy * 128 + x));
        if (z != 0.0f) (x < 64 ? left : right)++;
      }
    fprintf(stderr, "shadow atlas: %u texels written in the first tile, %u in the second\n", left, right);
    CK(left > 100 && right == 0);
  });
  EXPECT_EQ(fails, 0);
}

// Debug view modes through the built-in pass and the overlay composite: two overlapping quads show
// their layer count as the heat ramp (one layer blue, two green, none black), the wireframe mode
// its clear colour away from the edges and lines on them, the normals mode the encoded normal;
// mode 0 draws and composites nothing.
TEST(RendererPhase, ViewModesOverTheOutput) {
  int fails = renderer_child([] {
    PhaseScene s;
    const f32 colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    u64 m = s.material("phase_vm", GPU_CULL_NONE, 0, colour);
    std::vector<Quad> quads(2);
    for (u32 i = 0; i < 2; i++) {
      Quad& q = quads[i];
      q.pos[0] = i ? 0.6f : -0.6f, q.pos[1] = 0.0f, q.pos[2] = i ? 0.5f : 0.0f;
      q.scale = 1.2f;
      q.mirrored = 0;
      s.screen_rect(q);
      s.instance(q, m);
    }
    RendererPhaseState* ps = renderer_phase_state(s.r);
    auto output = [&] {
      return gpu_test_read_texture(gpu_get_render_target_color(s.r->output_target, 0), 0, 0, 4);
    };
    auto layers = [&](u32 x, u32 y) {
      u32 n = 0;
      for (const Quad& q : quads) {
        u32 c = coverage(q, x + 0.5f, y + 0.5f);
        if (c == 1) return 9u;  // near an edge
        n += c == 0;
      }
      return n;
    };
    // Layer count.
    renderer_set_view_mode(s.r, 4);
    s.frames(3);
    CK(ps->view_mode_draws >= 1 && ps->view_mode_composites >= 1);
    std::vector<u8> img = output();
    CK(img.size() == (size_t)PhaseScene::W * PhaseScene::H * 4);
    static const u8 heat[3][3] = {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}};
    u32 seen[3] = {0, 0, 0}, wrong = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        u32 n = layers(x, y);
        if (n > 2) continue;
        const u8* p = &img[4 * (y * PhaseScene::W + x)];
        seen[n]++;
        if ((p[0] != heat[n][0] || p[1] != heat[n][1] || p[2] != heat[n][2]) && wrong++ < 5)
          fprintf(stderr, "layer pixel %u,%u (%u layers): %u %u %u\n", x, y, n, p[0], p[1], p[2]);
      }
    fprintf(stderr, "view modes: %u, %u and %u pixels of 0, 1 and 2 layers\n", seen[0], seen[1], seen[2]);
    CK(wrong == 0 && seen[0] > 100 && seen[1] > 60 && seen[2] > 30);
    // Wireframe: the clear colour away from the quads' edges and diagonals, lines somewhere.
    renderer_set_view_mode(s.r, 5);
    u32 composites = ps->view_mode_composites;
    s.frames(3);
    CK(ps->view_mode_composites > composites);
    img = output();
    u32 background = 0, lines = 0;
    for (u32 i = 0; i + 3 < img.size(); i += 4) {
      bool bg = abs(img[i] - 19) <= 1 && abs(img[i + 1] - 20) <= 1 && abs(img[i + 2] - 23) <= 1;
      background += bg;
      lines += !bg;
    }
    CK(img.size() >= 4 && abs(img[0] - 19) <= 1 && abs(img[1] - 20) <= 1 && abs(img[2] - 23) <= 1);
    CK(background > PhaseScene::W * PhaseScene::H / 2 && lines > 40);
    // Normals: the quads' normal (0, 0, 1) encoded inside them, black outside.
    renderer_set_view_mode(s.r, 2);
    s.frames(3);
    img = output();
    wrong = 0;
    for (u32 y = 0; y < PhaseScene::H && !img.empty(); y++)
      for (u32 x = 0; x < PhaseScene::W; x++) {
        u32 n = layers(x, y);
        if (n > 2) continue;
        const u8* p = &img[4 * (y * PhaseScene::W + x)];
        bool ok = n ? (abs(p[0] - 128) <= 1 && abs(p[1] - 128) <= 1 && p[2] == 255) : (p[0] == 0 && p[1] == 0 && p[2] == 0);
        if (!ok && wrong++ < 5) fprintf(stderr, "normal pixel %u,%u: %u %u %u\n", x, y, p[0], p[1], p[2]);
      }
    CK(wrong == 0);
    // Off: nothing drawn or composited.
    renderer_set_view_mode(s.r, 0);
    u32 draws = ps->view_mode_draws;
    composites = ps->view_mode_composites;
    s.frames(2);
    CK(ps->view_mode_draws == draws && ps->view_mode_composites == composites && ps->view_mode_image == 0);
  });
  EXPECT_EQ(fails, 0);
}

// A view pass's lighting block against the frame's: a table of (no_clusters, no_shadows, own
// lights) cases, each member either kept byte for byte or back to its neutral contents.
TEST(RendererPhase, ViewPassLightingCopy) {
  RendererState* r = (RendererState*)calloc(1, sizeof(RendererState));
  for (u32 i = 0; i < RENDERER_QX_LIGHTING_SIZE; i++) r->lighting_cpu[i] = (u8)(0x40 + i * 7);
  RendererViewLights lights = {};
  lights.ev100 = 2.0f;
  enum { KEEP = 0, NEUTRAL = 1 };
  struct Case {
    u32 no_clusters, no_shadows, own_lights;
    u8 member[RENDERER_QX_LIGHTING_MEMBERS];  // fog, aerial, clusters, decals, ambient, reflection, clouds, shadow, cloud shadow, ao, bloom, exposure, flare, rays
  };
  static const Case cases[] = {
      {0, 0, 0, {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 0, 0, {0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 1, 0, {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0}},
      {1, 1, 1, {0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 2, 0, 0}},  // 2: the exposure's reciprocal
  };
  for (const Case& c : cases) {
    u8 out[RENDERER_QX_LIGHTING_SIZE];
    memset(out, 0xCC, sizeof(out));
    renderer_view_pass_lighting(r, c.no_clusters, c.no_shadows, c.own_lights ? &lights : nullptr, out);
    for (u32 m = 0; m < RENDERER_QX_LIGHTING_MEMBERS; m++) {
      const RendererLightingMember& lm = renderer_lighting_members[m];
      std::vector<u8> want(r->lighting_cpu + lm.offset, r->lighting_cpu + lm.offset + lm.size);
      if (c.member[m] != KEEP) {
        std::fill(want.begin(), want.end(), 0);
        const i32 none = -1;
        if (!strcmp(lm.name, "_QxAmbientInput")) memcpy(&want[0], &none, 4);
        if (!strcmp(lm.name, "_QxShadowInput")) memcpy(&want[348], &none, 4);
        if (c.member[m] == 2) {
          const f32 inverse = 1.2f * 4.0f;
          memcpy(&want[0], &inverse, 4);
        }
      }
      EXPECT_EQ(memcmp(out + lm.offset, want.data(), lm.size), 0) << lm.name << " case " << c.no_clusters << c.no_shadows << c.own_lights;
    }
  }
  free(r);
}

// The switch and the registry: a feature added while a switch compiles is asked at once and its
// refusal cancels the switch for everyone; removing a feature while a switch compiles cancels it
// and asks the remaining features again for the same count, which then commits. A custom final
// under TILE output must read its tile input in the form the new count needs.
TEST(RendererPhase, SampleCountSwitchFollowsTheRegistry) {
  int fails = renderer_child([] {
    PhaseScene s;
    RenderLogCapture log;
    log.install();
    const f32 colour[4] = {0.25f, 0.5f, 1.0f, 1.0f};
    Quad q = {};
    q.scale = 1.5f;
    s.screen_rect(q);
    u64 m = s.material("phase_r", GPU_CULL_NONE, 0, colour);
    CK(s.instance(q, m) != 0);
    SampleVoter a, no, yes;
    no.answer = 0;
    RendererFeatureDesc fd = {};
    fd.name = "voter_a";
    fd.sample_count = SampleVoter::call;
    fd.user_data = &a;
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = rt_record_nothing;
    CK(renderer_add_feature_and_sync(s.r, &fd) != 0);
    s.frames(1);
    // A refusing feature added while 4 compiles: asked, and everyone hears CANCEL.
    CK(renderer_set_sample_count(s.r, 4) == 1 && s.r->sample_switch_pending);
    fd.name = "voter_no";
    fd.user_data = &no;
    u32 h_no = renderer_add_feature_and_sync(s.r, &fd);
    CK(h_no != 0 && no.seen(RENDERER_SAMPLE_COUNT_PREPARE, 4) == 1);
    CK(!s.r->sample_switch_pending && a.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 1 && no.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 1);
    CK(exact(log, "renderer_set_sample_count: feature 'voter_no' (added while it compiled) can't render 4 samples; the switch is cancelled") == 1);
    CK(renderer_phase_state(s.r)->switch_progress == 0 && renderer_phase_state(s.r)->wait_count == 0);
    renderer_remove_feature(s.r, h_no);  // nothing pending: nothing asked
    CK(a.seen(RENDERER_SAMPLE_COUNT_PREPARE, 4) == 1);
    // A feature removed while 4 compiles: cancelled, the others asked again, then it commits.
    CK(renderer_set_sample_count(s.r, 4) == 1 && s.r->sample_switch_pending);
    fd.name = "voter_yes";
    fd.user_data = &yes;
    u32 h_yes = renderer_add_feature_and_sync(s.r, &fd);
    CK(yes.seen(RENDERER_SAMPLE_COUNT_PREPARE, 4) == 1 && s.r->sample_switch_pending);
    renderer_remove_feature(s.r, h_yes);
    CK(yes.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 1 && yes.steps.size() == 2);
    CK(a.seen(RENDERER_SAMPLE_COUNT_CANCEL, 4) == 2 && a.seen(RENDERER_SAMPLE_COUNT_PREPARE, 4) == 3);
    CK(s.r->sample_switch_pending && s.r->sample_switch_count == 4);
    for (u32 i = 0; i < 40 && s.r->sample_count != 4; i++) s.frames(1);
    CK(s.r->sample_count == 4 && a.seen(RENDERER_SAMPLE_COUNT_COMMIT, 4) == 1 && yes.steps.size() == 2);
    // A custom final under TILE output: the single-sample form can't follow to 4 samples, the
    // multisample form can't come back to 1.
    CK(renderer_set_sample_count(s.r, 1) == 1 && s.r->sample_count == 1);
    RendererFinalState* fc = s.r->final_chain;
    CK(fc != nullptr);
    GpuPipelineDesc* pd = s.r->pipeline_entries[renderer_material_data(s.r, m)->pipeline_index].desc;
    CK(pd != nullptr);
    const u64 saved_final = fc->current_material;
    const u32 saved_mode = s.r->output_mode, saved_input = pd->tile_input;
    s.r->output_mode = RENDERER_OUTPUT_TILE;
    fc->current_material = m;
    pd->tile_input = 1 | 4;  // single-sample, with coverage
    CK(renderer_set_sample_count(s.r, 4) == 0 && !s.r->sample_switch_pending);
    CK(exact(log, "renderer_set_sample_count: the custom final reads @tile_input, 4 samples need @tile_input ms; set a final material of that "
                  "form first; refused") == 1);
    pd->tile_input = 2;  // the kept variants commit at once
    CK(renderer_set_sample_count(s.r, 4) == 1 && s.r->sample_count == 4);
    CK(renderer_set_sample_count(s.r, 1) == 0 && s.r->sample_count == 4);
    CK(exact(log, "renderer_set_sample_count: the custom final reads @tile_input ms, 1 samples need @tile_input; set a final material of that "
                  "form first; refused") == 1);
    pd->tile_input = 1;
    CK(renderer_set_sample_count(s.r, 1) == 1 && s.r->sample_count == 1);
    s.r->output_mode = saved_mode;
    fc->current_material = saved_final;
    pd->tile_input = saved_input;
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// Depth clamping: of two quads nearer than the near plane, drawn unculled into a view pass, the
// one whose pipeline turns depth clipping off (as the shadow phase does) shows, clamped to the
// near depth; the other is clipped away. The validation layer reports nothing.
struct ClampProbe {
  std::vector<u64> instances;
  GpuRenderTarget target = 0;
  RendererTargetLayout layout = {};
  RendererViewParams view = {};
  u32 draws = 0;
  RendererDrawInstancesDesc desc() {
    RendererDrawInstancesDesc d = {};
    d.view = &view;
    d.instances = instances.data();
    d.count = (u32)instances.size();
    return d;
  }
  static void record(RendererState* r, const RendererRecordContext*, void* user) {
    ClampProbe* c = (ClampProbe*)user;
    GpuPassDesc pass = {};
    pass.render_target = c->target;
    renderer_begin_view_pass(r, &pass, &c->layout);
    RendererDrawInstancesDesc d = c->desc();
    u32 before = r->phase_state->view_draws;
    renderer_draw_instances(r, &d);
    c->draws += r->phase_state->view_draws - before;
    renderer_end_view_pass(r);
  }
};

TEST(RendererPhase, DepthClampDrawsPastTheNearPlane) {
  int fails = renderer_child([] {
    PhaseScene s;
    const f32 red[4] = {1.0f, 0.0f, 0.0f, 1.0f}, green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    u64 clamped = s.material("phase_clamp", GPU_CULL_NONE, 0, red, 1);
    u64 clipped = s.material("phase_clip", GPU_CULL_NONE, 0, green, 0);
    CK(s.cam.near_plane > 0.2f);
    ClampProbe probe;
    for (u32 i = 0; i < 2; i++) {
      Quad q = {};
      q.pos[0] = i ? 0.03f : -0.03f, q.pos[1] = 0.0f, q.pos[2] = 9.9f;  // 0.1 before the camera
      q.scale = 0.02f;
      probe.instances.push_back(s.instance(q, i ? clipped : clamped));
    }
    GpuRenderTargetDesc td = {};
    td.name = "clamp target";
    td.width = PhaseScene::W;
    td.height = PhaseScene::H;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    td.needs_depth = 1;
    probe.target = gpu_make_render_target(&td);
    probe.layout.color_count = 1;
    probe.layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    probe.layout.sample_count = 1;
    probe.layout.has_depth = 1;
    probe.layout.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    renderer_build_scene_params(&probe.view, &s.cam, &s.cam.proj, PhaseScene::W, PhaseScene::H, 1, nullptr);
    RendererDrawInstancesDesc d = probe.desc();
    renderer_draw_instances_ready(s.r, &probe.layout, &d);
    for (int spin = 0; spin < 10000 && gpu_pipelines_pending(); spin++) usleep(1000);
    CK(renderer_draw_instances_ready(s.r, &probe.layout, &d) == 1);
    RendererFeatureDesc fd = {};
    fd.name = "phase_clamp_probe";
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = ClampProbe::record;
    fd.user_data = &probe;
    CK(renderer_add_feature(s.r, &fd) != 0);
    s.frames(1);
    CK(probe.draws == 2);
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(probe.target, 0), 0, 0, 4);
    CK(img.size() == (size_t)PhaseScene::W * PhaseScene::H * 4);
    u32 red_px = 0, green_px = 0;
    for (size_t i = 0; i + 3 < img.size(); i += 4) {
      red_px += img[i] == 255 && img[i + 1] == 0;
      green_px += img[i + 1] == 255 && img[i] == 0;
    }
    fprintf(stderr, "depth clamp: %u clamped and %u clipped pixels\n", red_px, green_px);
    CK(red_px > 20 && green_px == 0);
  });
  EXPECT_EQ(fails, 0);
}
