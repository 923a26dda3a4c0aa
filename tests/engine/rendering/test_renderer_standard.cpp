// The standard materials: the 18 cooked variants of the three standard programs (reflection of
// the instance buffers, outputs per render mode, the view index in the multiview variants), the
// cooked "@material" layout equal to the built-in standard layout, and start-up making the three
// default materials. On lavapipe through the real frame and instance draws (validation and
// synchronization validation silent): a grid of flat quads, each its own clone of the default
// material and its own orientation, lit by the default sun and ambient, equals within 2 codes a
// CPU reference from ray-plane hits and the standard shading (pre-exposed lights, R11G11B10F
// rounding, the neutral final chain into sRGB); a lit quad under a stand-in's ambient-occlusion
// and reflection blocks takes their visibility and reflected colour as the shading's formulas say.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/assets/asset_builtin.h"
#include "engine/rendering/features/lighting_cluster.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "renderer_test_util.h"

std::vector<u8> mesh_test_morph_mesh(u32 submeshes, const u32* vertex_counts, u32 targets, const u32* element_counts,
                                     const u32* el_submesh, const u32* el_count, const std::vector<i16>* el_diffs,
                                     const std::vector<i16>* el_q, const f32* el_box);

namespace {

std::string blob_string(const void* base, const StringBlob& s) {
  if (!s.len) return std::string();
  return std::string((const char*)&s + s.offset, s.len);
}
template <typename T>
const T* blob_array(const BlobPtr& p) {
  return p.size ? (const T*)((const u8*)&p + p.offset) : nullptr;
}

TEST(RendererStandard, CookedVariantsReflectTheirInputsAndOutputs) {
  for (u32 program = 0; program < 3; program++)
    for (u32 mode = 0; mode < 3; mode++)
      for (u32 stereo = 0; stereo < 2; stereo++) {
        SCOPED_TRACE(testing::Message() << "program " << program << " mode " << mode << " stereo " << stereo);
        const ShaderVariantBlobAsset* v = builtin_standard_variant(program, mode, stereo);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(shader_variant_blob_validate(v, v->header.asset_size));
        EXPECT_EQ(((uintptr_t)v) % 16, 0u);
        EXPECT_TRUE(v->has_vs && v->has_fs && !v->has_cs);
        EXPECT_EQ(v->fs_output_mask, mode == 0 ? 1u : mode == 1 ? 7u : 63u);
        EXPECT_EQ(v->uses_view_index, stereo);
        std::vector<std::string> names;
        const StringBlob* n = blob_array<StringBlob>(v->srv_names);
        for (u32 i = 0; i < v->srv_names.size / 8; i++) names.push_back(blob_string(v, n[i]));
        auto has = [&](const char* s) { return std::find(names.begin(), names.end(), s) != names.end(); };
        EXPECT_TRUE(has("_InstanceIndices") && has("_DrawData") && has("_VertexData") && has("_Transforms") && has("_MaterialData"));
        EXPECT_EQ(has("_BonePalette"), program >= 1);
        EXPECT_EQ(has("_BSData") && has("_BSWeights"), program == 2);
        // The local lights come through the clusters' buffers (the light rows also through the
        // _ClusterLightRows block) and the _QxLighting block.
        EXPECT_TRUE(has("_ClusterLights") && has("_ClusterBitmask"));
        // _SceneParams, _QxLighting, the reflection probes' _QxProbes, the soft-shadow terms
        // _QxShadowPcss and the light rows' _ClusterLightRows.
        ASSERT_EQ(v->uniform_blocks.size / sizeof(GpuUniformBlockDesc), 5u);
        const GpuUniformBlockDesc* ub = blob_array<GpuUniformBlockDesc>(v->uniform_blocks);
        EXPECT_EQ(ub[0].size, stereo ? 2u * RENDERER_SCENE_PARAMS_SIZE : RENDERER_SCENE_PARAMS_SIZE);
        EXPECT_EQ(ub[1].size, (u32)RENDERER_QX_LIGHTING_SIZE);
        u32 pcss = 0, probes = 0, rows = 0;
        for (u32 b = 2; b < 5; b++) {
          if (ub[b].name_hash == renderer_fnv1a32("_QxShadowPcss") && ub[b].size == 80u) pcss++;
          if (ub[b].name_hash == renderer_fnv1a32("_QxProbes") && ub[b].size == 6176u) probes++;
          if (ub[b].name_hash == renderer_fnv1a32("_ClusterLightRows") && ub[b].size == CLUSTER_UNIFORM_BLOCK_SIZE) rows++;
        }
        EXPECT_EQ(pcss, 1u);
        EXPECT_EQ(probes, 1u);
        EXPECT_EQ(rows, 1u);
        EXPECT_TRUE(has("_QxProbeSh"));
      }
  // The same address on every call, one blob per cell.
  EXPECT_EQ(builtin_standard_variant(1, 2, 1), builtin_standard_skinned_m2_stereo());
  EXPECT_NE(builtin_standard_static_m0_mono(), builtin_standard_static_m0_stereo());
}

TEST(RendererStandard, CookedMaterialLinesEqualTheBuiltInLayout) {
  std::string path = std::string(QX_STANDARD_COOK_DIR) + "/standard_static_m0_mono_material.qxa";
  std::vector<u8> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  u8 buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  fclose(f);
  const MaterialShaderBlobAsset* cooked = (const MaterialShaderBlobAsset*)bytes.data();
  const MaterialShaderBlobAsset* builtin = builtin_standard_material_shader();
  EXPECT_EQ(cooked->material_data_size, builtin->material_data_size);
  ASSERT_EQ(cooked->properties.size, builtin->properties.size);
  const MaterialShaderPropertyBlob* a = blob_array<MaterialShaderPropertyBlob>(cooked->properties);
  const MaterialShaderPropertyBlob* b = blob_array<MaterialShaderPropertyBlob>(builtin->properties);
  for (u32 i = 0; i < builtin->properties.size / sizeof(MaterialShaderPropertyBlob); i++) {
    EXPECT_EQ(blob_string(cooked, a[i].name), blob_string(builtin, b[i].name));
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].offset, b[i].offset);
    EXPECT_EQ(a[i].default_texture, b[i].default_texture);
    EXPECT_EQ(a[i].texture_kind, b[i].texture_kind);
  }
}

// ---- the lit grid ----------------------------------------------------------------------------

constexpr u32 W = 96, H = 64;
constexpr f64 kEye[3] = {0.0, 0.0, 6.0};

struct Quad {
  f64 pos[3], q[4], scale;  // rotation quaternion (x, y, z, w)
  f32 color[4], metallic, smoothness, emission[4], emission_intensity;
};

void rotate(const f64 q[4], const f64 v[3], f64 out[3]) {
  // v + 2 q.xyz x (q.xyz x v + w v)
  f64 c1[3] = {q[1] * v[2] - q[2] * v[1] + q[3] * v[0], q[2] * v[0] - q[0] * v[2] + q[3] * v[1], q[0] * v[1] - q[1] * v[0] + q[3] * v[2]};
  f64 c2[3] = {q[1] * c1[2] - q[2] * c1[1], q[2] * c1[0] - q[0] * c1[2], q[0] * c1[1] - q[1] * c1[0]};
  for (u32 k = 0; k < 3; k++) out[k] = v[k] + 2 * c2[k];
}
f64 dot3(const f64* a, const f64* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void norm3(f64* v) {
  f64 l = sqrt(dot3(v, v));
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}

// The quad hit by the ray through target point (x, y) (y down), or -1; its hit point.
int hit(const std::vector<Quad>& quads, f64 x, f64 y, f64 p[3]) {
  f64 ty = tan(25.0 * M_PI / 180.0), tx = ty * W / H;
  f64 d[3] = {(2 * x / W - 1) * tx, (1 - 2 * y / H) * ty, -1};
  norm3(d);
  int best = -1;
  f64 best_t = 1e30;
  for (u32 i = 0; i < quads.size(); i++) {
    const Quad& q = quads[i];
    f64 z[3] = {0, 0, 1}, n[3];
    rotate(q.q, z, n);
    f64 dn = dot3(d, n);
    if (fabs(dn) < 1e-9) continue;
    f64 rel[3] = {q.pos[0] - kEye[0], q.pos[1] - kEye[1], q.pos[2] - kEye[2]};
    f64 t = dot3(rel, n) / dn;
    if (t <= 0 || t >= best_t) continue;
    f64 h[3] = {kEye[0] + d[0] * t - q.pos[0], kEye[1] + d[1] * t - q.pos[1], kEye[2] + d[2] * t - q.pos[2]};
    f64 inv[4] = {-q.q[0], -q.q[1], -q.q[2], q.q[3]}, local[3];
    rotate(inv, h, local);
    if (fabs(local[0]) > q.scale || fabs(local[1]) > q.scale) continue;
    best = (int)i, best_t = t;
    for (u32 k = 0; k < 3; k++) p[k] = kEye[k] + d[k] * t;
  }
  return best;
}

f64 small_float(f64 v, u32 mbits) {
  if (!(v > 0)) return 0;
  int e;
  frexp(v, &e);
  f64 q = ldexp(1.0, e - 1 - (int)mbits);
  if (e - 1 < -14) q = ldexp(1.0, -14 - (int)mbits);
  return nearbyint(v / q) * q;
}
u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}
f64 linear_of(f32 srgb) { return srgb <= 0.04045f ? srgb / 12.92 : pow((srgb + 0.055) / 1.055, 2.4); }

// The standard shading of a quad at world point p with the default textures (white albedo, flat
// normal, ORM (1, 0, 1)): the fragment program's formulas in double precision, in its three parts
// (the directional lights, the ambient light, the emission), with the split-sum specular factor E
// of the environment light and the normal's cosine to the view.
struct ShadeParts {
  f64 direct[3], ambient[3], emission[3], e[3], ndv, roughness;
};
ShadeParts shade_parts(const RendererState* r, const Quad& q, const f64 p[3]) {
  ShadeParts sp = {};
  f64 z[3] = {0, 0, 1}, n[3];
  rotate(q.q, z, n);
  f64 v[3] = {kEye[0] - p[0], kEye[1] - p[1], kEye[2] - p[2]};
  norm3(v);
  if (dot3(n, v) < 0)
    for (f64& c : n) c = -c;
  f64 base[3], rr = fmax(1.0 - q.smoothness, 0.045), a = rr * rr, a2 = a * a, metal = q.metallic;
  for (u32 k = 0; k < 3; k++) base[k] = linear_of(q.color[k]);
  f64 ndv = fmax(dot3(n, v), 1e-4);
  f64 diffuse[3], f0[3];
  for (u32 k = 0; k < 3; k++) diffuse[k] = base[k] * (1 - metal), f0[k] = 0.04 + (base[k] - 0.04) * metal;
  const SceneLightParams& lp = r->scene.lights;
  sp.ndv = ndv, sp.roughness = rr;
  // screen_reflection_weight: the analytic fit of the split-sum table.
  const f64 c0[4] = {-1.0, -0.0275, -0.572, 0.022}, c1[4] = {1.0, 0.0425, 1.04, -0.04};
  f64 fit[4];
  for (u32 k = 0; k < 4; k++) fit[k] = rr * c0[k] + c1[k];
  const f64 a004 = fmin(fit[0] * fit[0], exp2(-9.28 * ndv)) * fit[0] + fit[1];
  const f64 ab[2] = {-1.04 * a004 + fit[2], 1.04 * a004 + fit[3]};
  for (u32 k = 0; k < 3; k++) sp.e[k] = fmin(fmax(f0[k] * ab[0] + ab[1], 0.0), 1.0);
  for (u32 i = 0; i < lp.directional_count && i < 4; i++) {
    const SceneDirectionalLight& L = lp.directional[i];
    f64 l[3] = {-L.direction.x, -L.direction.y, -L.direction.z};
    f64 ndl = dot3(n, l);
    if (ndl <= 0) continue;
    f64 h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
    norm3(h);
    f64 ndh = fmax(dot3(n, h), 0), vdh = fmax(dot3(v, h), 0);
    f64 dd = ndh * ndh * (a2 - 1) + 1, D = a2 / (M_PI * dd * dd);
    f64 V = 0.5 / (ndl * sqrt(ndv * ndv * (1 - a2) + a2) + ndv * sqrt(ndl * ndl * (1 - a2) + a2));
    const f64 lc[3] = {L.color.x, L.color.y, L.color.z};
    for (u32 k = 0; k < 3; k++) {
      f64 F = f0[k] + (1 - f0[k]) * pow(1 - vdh, 5);
      sp.direct[k] += (diffuse[k] + M_PI * D * V * F) * lc[k] * L.intensity * ndl;
    }
  }
  const f64 am[3] = {lp.ambient.x, lp.ambient.y, lp.ambient.z};
  for (u32 k = 0; k < 3; k++) {
    sp.ambient[k] = diffuse[k] * am[k] * lp.ambient_intensity;
    sp.emission[k] = linear_of(q.emission[k]) * q.emission_intensity * r->scene.pre_exposure;
  }
  return sp;
}

void shade(const RendererState* r, const Quad& q, const f64 p[3], f64 out[3]) {
  const ShadeParts sp = shade_parts(r, q, p);
  for (u32 k = 0; k < 3; k++) out[k] = sp.direct[k] + sp.ambient[k] + sp.emission[k];
}

// With QX_STANDARD_DUMP set to a folder, the read-back as <folder>/<name>.ppm.
void dump_image(const std::vector<u8>& img, const char* name) {
  const char* dir = getenv("QX_STANDARD_DUMP");
  if (!dir) return;
  FILE* f = fopen((std::string(dir) + "/" + name + ".ppm").c_str(), "wb");
  if (!f) return;
  fprintf(f, "P6 %u %u 255\n", W, H);
  for (u32 i = 0; i < W * H; i++) fwrite(&img[4 * i], 1, 3, f);
  fclose(f);
}

struct StandardScene {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  RendererState* r = nullptr;
  GpuRenderTarget output = 0;
  Camera cam = {};
  u64 quad = 0;

  explicit StandardScene(u32 gbuffer = 0, u32 views = 1) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    GpuRenderTargetDesc od = {};
    od.name = "standard test output";
    od.width = W;
    od.height = H;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    od.view_count = views > 1 ? views : 0;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.gbuffer_enabled = gbuffer;
    d.view_count = views;
    d.output_target = output;
    d.output_width = W;
    d.output_height = H;
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    d.msaa_samples = 1;
    r = renderer_init(&d);
    quad = rt_upload_unit_quad(r);
    CameraDesc cd = {};
    cd.pos = v3{(f32)kEye[0], (f32)kEye[1], (f32)kEye[2]};
    cd.target = v3{0.0f, 0.0f, 0.0f};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  ~StandardScene() {
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // n frames; `before` runs in each frame before the renderer draws (as a game's systems do).
  template <typename F>
  void frames(u32 n, F before) {
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = fr.views[1] = &cam;
    fr.clear_color[3] = 1.0f;
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      before();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  }
  void frames(u32 n) {
    frames(n, [] {});
  }
};

// The grid in the renderer's render mode (FORWARD, or GBUFFER) with one view or two (every layer
// of the output compared).
void lit_grid(u32 gbuffer, u32 views) {
  StandardScene s(gbuffer, views);
  RendererState* r = s.r;
  CK(r->render_mode == (gbuffer ? RENDERER_MODE_GBUFFER : RENDERER_MODE_FORWARD) && r->view_count == views);
  // Start-up made the three standard materials, distinct, each "color" white.
  const u64 defaults[3] = {renderer_default_material(r), r->default_skinned_material, r->default_blendshape_material};
  CK(defaults[0] && defaults[1] && defaults[2]);
  CK(defaults[0] != defaults[1] && defaults[1] != defaults[2] && defaults[0] != defaults[2]);
  for (u64 m : defaults) {
    RendererMaterial* data = renderer_material_data(r, m);
    CK(data != nullptr);
    if (!data) continue;
    const f32* w = (const f32*)gpu_staged_buffer_ptr(&r->material_buffer) + data->buffer_view.offset;
    CK(w[0] == 1.0f && w[1] == 1.0f && w[2] == 1.0f && w[3] == 1.0f);
  }
  CK(renderer_default_material_for_mesh(r, 0, 0) == defaults[0] && renderer_default_material_for_mesh(r, 1, 0) == defaults[1] &&
     renderer_default_material_for_mesh(r, 1, 1) == defaults[2]);
  // Six quads: colours, metals and smoothness, each turned its own way; one glows.
  std::vector<Quad> quads;
  const f32 colors[6][3] = {{0.9f, 0.2f, 0.2f}, {0.2f, 0.8f, 0.3f}, {0.3f, 0.4f, 0.9f}, {0.9f, 0.8f, 0.2f}, {0.7f, 0.7f, 0.7f}, {0.5f, 0.3f, 0.8f}};
  const f64 axes[6][3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {-1, 0.5, 0}, {0, 0, 1}, {0.3, -1, 0.2}};
  const f64 angles[6] = {0.5, -0.6, 0.35, 0.45, 0.3, 0.55};
  for (u32 i = 0; i < 6; i++) {
    Quad q = {};
    q.pos[0] = -2.6 + 2.6 * (i % 3), q.pos[1] = i < 3 ? 1.2 : -1.2, q.pos[2] = 0;
    f64 ax[3] = {axes[i][0], axes[i][1], axes[i][2]};
    norm3(ax);
    f64 sn = sin(angles[i] / 2);
    q.q[0] = ax[0] * sn, q.q[1] = ax[1] * sn, q.q[2] = ax[2] * sn, q.q[3] = cos(angles[i] / 2);
    q.scale = 0.9;
    for (u32 k = 0; k < 3; k++) q.color[k] = colors[i][k];
    q.color[3] = 1;
    q.metallic = i == 3 ? 1.0f : i == 4 ? 0.5f : 0.0f;
    q.smoothness = 0.15f + 0.1f * (f32)i;
    if (i == 5) q.emission[0] = 1.0f, q.emission[1] = 0.5f, q.emission[2] = 0.25f, q.emission_intensity = 2000.0f;
    quads.push_back(q);
    u64 m = renderer_clone_material(r, defaults[0]);
    ColorF32 c = {q.color[0], q.color[1], q.color[2], 1.0f};
    material_set_color(r, m, "color", c);
    material_set_float(r, m, "metallic", q.metallic);
    material_set_float(r, m, "smoothness", q.smoothness);
    if (i == 5) {
      material_set_color(r, m, "emission_color", ColorF32{q.emission[0], q.emission[1], q.emission[2], 1.0f});
      material_set_float(r, m, "emission_intensity", q.emission_intensity);
    }
    RendererSubmeshInstanceDesc id = {};
    id.submesh = s.quad;
    id.material = m;
    id.transform = RendererTransform{{(f32)q.pos[0], (f32)q.pos[1], (f32)q.pos[2]},
                                     {(f32)q.q[0], (f32)q.q[1], (f32)q.q[2], (f32)q.q[3]},
                                     {(f32)q.scale, (f32)q.scale, (f32)q.scale}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
  }
  s.frames(4);
  for (u32 layer = 0; layer < views; layer++) {
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, layer, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return;
  dump_image(img, "grid");
  u32 worst = 0, compared = 0, covered = 0, bad = 0;
  u32 per_quad[6] = {};
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 p[3], pc[3];
      int q = hit(quads, x + 0.5, y + 0.5, p);
      bool edge = false;
      for (u32 c = 0; c < 4; c++) edge |= hit(quads, x + (c & 1), y + (c >> 1), pc) != q;
      if (edge) continue;
      f64 want[3] = {0, 0, 0};
      if (q >= 0) shade(r, quads[q], p, want), covered++, per_quad[q]++;
      for (u32 k = 0; k < 3; k++) {
        u8 code = srgb_code(small_float(want[k], k < 2 ? 6 : 5));
        u8 got = img[(y * W + x) * 4 + k];
        u32 diff = got > code ? got - code : code - got;
        worst = diff > worst ? diff : worst;
        if (diff > 2 && bad++ < 12) fprintf(stderr, "pixel %u,%u (quad %d) channel %u: %u, want %u\n", x, y, q, k, got, code);
      }
      compared++;
    }
  fprintf(stderr, "lit grid (mode %u, layer %u of %u): %u pixels compared, %u on quads, worst %u codes\n", r->render_mode, layer, views,
          compared, covered, worst);
  CK(worst <= 2 && covered > W * H / 5);
  for (u32 i = 0; i < 6; i++) CK(per_quad[i] > 40);
  }
  // A still scene moves nowhere: the G-buffer's motion (RG16F, UV units) is zero on every quad.
  if (gbuffer && views == 1) {
    GpuRenderTarget t = r->pipelines[0] ? r->pipelines[0]->targets[0] : 0;
    std::vector<u8> motion = t ? gpu_test_read_texture(gpu_get_render_target_color(t, 1), 0, 0, 4) : std::vector<u8>();
    CK(motion.size() == (size_t)W * H * 4);
    auto half = [](u16 h) {
      u32 e = (h >> 10) & 31, m = h & 1023;
      f64 v = e ? ldexp(1.0 + m / 1024.0, (i32)e - 15) : ldexp((f64)m, -24);
      return (h & 0x8000) ? -v : v;
    };
    f64 largest = 0;
    u32 moved = 0, on_quads = 0;
    for (u32 y = 0; motion.size() == (size_t)W * H * 4 && y < H; y++)
      for (u32 x = 0; x < W; x++) {
        f64 p[3];
        if (hit(quads, x + 0.5, y + 0.5, p) < 0) continue;
        u16 mx, my;
        memcpy(&mx, &motion[4 * (y * W + x)], 2);
        memcpy(&my, &motion[4 * (y * W + x) + 2], 2);
        f64 m = fmax(fabs(half(mx)), fabs(half(my)));
        largest = fmax(largest, m);
        moved += m > 1e-3;
        on_quads++;
      }
    fprintf(stderr, "still grid motion: %u pixels on quads, %u moved, largest %g\n", on_quads, moved, largest);
    CK(on_quads > W * H / 5 && moved == 0);
  }
}

// ---- the screen-space effects on the lit surface ---------------------------------------------

// A stand-in for the ambient occlusion and reflection features: it provides their lighting slots
// and sets their blocks over images of its own.
struct ScreenEffectsStandIn {
  u32 feature = 0;
  GpuTexture ao = 0, reflection = 0;
};

// The reflection image's colour where it found a hit (the upper half of the picture).
constexpr f32 kReflection[3] = {0.5f, 0.25f, 0.125f};

// One lit quad fills the middle of the picture; the stand-in's visibility is 0.25 on the left half
// and 1 on the right, its reflection confident (alpha 1) on the upper half and absent (alpha 0) on
// the lower. Per case the pixels equal the standard shading with the directional light times
// mix(1, v, direct strength), the ambient times mix(1, v, intensity), plus the reflection times E
// times its confidence times that ambient factor (no environment: its specular is 0); the first
// case, without the blocks, is the plain shading.
void screen_effects_on_the_lit_quad() {
  StandardScene s;
  RendererState* r = s.r;
  Quad q = {};
  q.q[3] = 1, q.scale = 2.0;
  q.color[0] = 0.8f, q.color[1] = 0.6f, q.color[2] = 0.4f, q.color[3] = 1;
  q.smoothness = 0.6f;  // roughness 0.4: below the fade of the 0.7 cutoff
  const u64 m = renderer_clone_material(r, renderer_default_material(r));
  material_set_color(r, m, "color", ColorF32{q.color[0], q.color[1], q.color[2], 1.0f});
  material_set_float(r, m, "metallic", 0.0f);
  material_set_float(r, m, "smoothness", q.smoothness);
  RendererSubmeshInstanceDesc id = {};
  id.submesh = s.quad;
  id.material = m;
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {(f32)q.scale, (f32)q.scale, (f32)q.scale}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
  const std::vector<Quad> quads = {q};
  std::vector<f32> ao((size_t)W * H * 4), refl((size_t)W * H * 4);
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f32* a = &ao[((size_t)y * W + x) * 4];
      a[0] = a[1] = a[2] = x < W / 2 ? 0.25f : 1.0f, a[3] = 1;
      f32* c = &refl[((size_t)y * W + x) * 4];
      for (u32 k = 0; k < 3; k++) c[k] = kReflection[k];
      c[3] = y < H / 2 ? 1.0f : 0.0f;
    }
  ScreenEffectsStandIn fx;
  fx.ao = gpu_make_texture_rgba_float(W, H, ao.data(), false);
  fx.reflection = gpu_make_texture_rgba_float(W, H, refl.data(), false);
  CK(fx.ao && fx.reflection);
  RendererFeatureDesc fd = {};
  fd.name = "screen_effects_stand_in";
  fd.user_data = &fx;
  fd.lighting_slots = (1u << 5) | (1u << 6);
  fx.feature = renderer_add_feature(r, &fd);
  CK(fx.feature != 0);
  if (!fx.feature || !fx.ao || !fx.reflection) return;
  struct Case {
    bool ao, reflection;
    f32 intensity, direct;
  } cases[] = {{false, false, 0, 0}, {true, false, 1.0f, 1.0f}, {true, false, 0.5f, 0.0f}, {false, true, 0, 0}, {true, true, 1.0f, 0.5f}};
  for (const Case& c : cases) {
    u32 aw[12] = {};
    aw[0] = c.ao ? renderer_view_texture_index(r, fx.ao) : 0xFFFFFFFFu;
    memcpy(&aw[1], &c.intensity, 4);
    memcpy(&aw[2], &c.direct, 4);
    renderer_set_uniforms(r, fx.feature, "_QxAoInput", aw, sizeof(aw));
    u32 rw[8] = {};
    rw[0] = c.reflection ? 1u : 0u;
    rw[1] = c.reflection ? renderer_view_texture_index(r, fx.reflection) : 0xFFFFFFFFu;
    const f32 inv_w = 1.0f / W, inv_h = 1.0f / H, cutoff = 0.7f;
    memcpy(&rw[4], &inv_w, 4);
    memcpy(&rw[5], &inv_h, 4);
    memcpy(&rw[6], &cutoff, 4);
    renderer_set_uniforms(r, fx.feature, "_QxReflectionInput", rw, sizeof(rw));
    s.frames(3);
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    CK(img.size() == (size_t)W * H * 4);
    if (img.size() != (size_t)W * H * 4) return;
    u32 worst = 0, compared = 0, dimmed = 0, reflected = 0;
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        if (x + 1 >= W / 2 && x <= W / 2) continue;  // beside the images' seams
        if (y + 1 >= H / 2 && y <= H / 2) continue;
        f64 p[3], pc[3];
        if (hit(quads, x + 0.5, y + 0.5, p) != 0) continue;
        bool edge = false;
        for (u32 k = 0; k < 4; k++) edge |= hit(quads, x + (k & 1), y + (k >> 1), pc) != 0;
        if (edge) continue;
        const ShadeParts sp = shade_parts(r, q, p);
        const f64 v = x < W / 2 ? 0.25 : 1.0;
        const f64 direct = c.ao ? 1.0 + (v - 1.0) * c.direct : 1.0, ambient = c.ao ? 1.0 + (v - 1.0) * c.intensity : 1.0;
        const f64 confidence = c.reflection && y < H / 2 ? 1.0 : 0.0;
        dimmed += c.ao && v < 1.0 && (c.direct > 0 || c.intensity > 0);
        reflected += confidence > 0;
        for (u32 k = 0; k < 3; k++) {
          const f64 want = sp.direct[k] * direct + sp.ambient[k] * ambient + kReflection[k] * sp.e[k] * confidence * ambient;
          const u8 code = srgb_code(small_float(want, k < 2 ? 6 : 5)), got = img[(y * W + x) * 4 + k];
          const u32 diff = got > code ? got - code : code - got;
          worst = diff > worst ? diff : worst;
        }
        compared++;
      }
    fprintf(stderr, "screen effects (ao %d, intensity %.2f, direct %.2f, reflection %d): %u pixels, %u dimmed, %u reflected, worst %u codes\n",
            c.ao, c.intensity, c.direct, c.reflection, compared, dimmed, reflected, worst);
    CK(compared > W * H / 4 && worst <= 2);
    if (c.ao && (c.direct > 0 || c.intensity > 0)) CK(dimmed > compared / 4);
    if (c.reflection) CK(reflected > compared / 4);
  }
  renderer_remove_feature(r, fx.feature);
  gpu_destroy_texture(fx.ao);
  gpu_destroy_texture(fx.reflection);
}

TEST(RendererStandard, LitQuadGridMatchesTheCpuReference) {
  EXPECT_EQ(renderer_child([] { lit_grid(0, 1); }, W, H), 0);
}
TEST(RendererStandard, LitQuadGridInGbufferMode) {
  EXPECT_EQ(renderer_child([] { lit_grid(1, 1); }, W, H), 0);
}
TEST(RendererStandard, LitQuadGridMultiviewWritesBothLayers) {
  EXPECT_EQ(renderer_child([] { lit_grid(0, 2); }, W, H), 0);
}
TEST(RendererStandard, ScreenOcclusionAndReflectionsWeighTheLitQuad) {
  EXPECT_EQ(renderer_child(screen_effects_on_the_lit_quad, W, H), 0);
}

// ---- a skinned strip -------------------------------------------------------------------------

// Coverage of pixel centre (x, y) by triangle a, b, c (screen points, y down) under the top-left
// rule; `margin` receives the centre's least distance to the triangle's edges.
bool covers(const f64* a, const f64* b, const f64* c, f64 x, f64 y, f64* margin) {
  const f64* v[3] = {a, b, c};
  f64 area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  if (area == 0) return false;
  bool inside = true;
  for (u32 e = 0; e < 3; e++) {
    const f64* p = v[e];
    const f64* q = v[(e + 1) % 3];
    f64 ex = q[0] - p[0], ey = q[1] - p[1];
    f64 w = (ex * (y - p[1]) - ey * (x - p[0])) * (area > 0 ? 1 : -1);
    f64 len = sqrt(ex * ex + ey * ey);
    *margin = fmin(*margin, fabs(w) / len);
    // On the edge: covered only for a top or left edge (screen y down, clockwise on screen).
    f64 sx = area > 0 ? ex : -ex, sy = area > 0 ? ey : -ey;
    bool top_left = (sy == 0 && sx > 0) || sy < 0;
    if (w < 0 || (w == 0 && !top_left)) inside = false;
  }
  return inside;
}

// Pixels covered by the triangles of `idx` over the screen points, compared with the read-back
// (non-black); pixels within one pixel of an edge are left out. The count of wrong pixels.
u32 compare_coverage(const std::vector<u8>& img, const std::vector<f64>& screen, const std::vector<u16>& idx, const char* what,
                     u32* inside_out) {
  u32 compared = 0, inside = 0, bad = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 margin = 1e30;
      bool want = false;
      for (u32 t = 0; t + 2 < idx.size(); t += 3) {
        f64 mt = 1e30;
        bool c = covers(&screen[2 * idx[t]], &screen[2 * idx[t + 1]], &screen[2 * idx[t + 2]], x + 0.5, y + 0.5, &mt);
        want |= c;
        if (c || mt < 1.0) margin = fmin(margin, mt);
      }
      if (margin < 1.0) continue;
      const u8* px = &img[4 * (y * W + x)];
      bool got = px[0] || px[1] || px[2];
      compared++;
      inside += want;
      if (got != want && bad++ < 8) fprintf(stderr, "%s pixel %u,%u: drawn %d, want %d\n", what, x, y, got, want);
    }
  fprintf(stderr, "%s: %u pixels compared, %u inside, %u wrong\n", what, compared, inside, bad);
  *inside_out = inside;
  return bad;
}

void skinned_strip() {
  StandardScene s;
  RendererState* r = s.r;
  // A vertical strip of three rows: the bottom row follows joint 0, the top row joint 1, the
  // middle row both halves.
  std::vector<v3> pos, nrm;
  std::vector<v4> tan, weights;
  std::vector<v2> uv;
  std::vector<u16> joints, idx;
  for (u32 row = 0; row < 3; row++)
    for (u32 col = 0; col < 2; col++) {
      pos.push_back(v3{col ? 0.8f : -0.8f, -1.5f + 1.5f * (f32)row, 0.0f});
      nrm.push_back(v3{0, 0, 1});
      tan.push_back(v4{1, 0, 0, 1});
      uv.push_back(v2{(f32)col, 0.5f * (f32)row});
      joints.insert(joints.end(), {0, 1, 0, 0});
      f32 w1 = 0.5f * (f32)row;
      weights.push_back(v4{1.0f - w1, w1, 0, 0});
    }
  for (u16 row = 0; row < 2; row++) {
    u16 a = (u16)(2 * row), b = (u16)(a + 1), c = (u16)(a + 3), d = (u16)(a + 2);
    idx.insert(idx.end(), {a, b, c, a, c, d});
  }
  SubMeshDesc sd = {};
  sd.vertex_count = (u32)pos.size();
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.joint_indices = joints.data(), sd.joint_weights = weights.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = (u32)idx.size();
  u64 strip = renderer_upload_submesh(r, &sd);
  CK(strip != 0);
  const u64 entries[2] = {strip, r->default_skinned_material};
  u64 model = create_model(r, entries, 1, 0);
  RendererModel* m = renderer_get_model(r, model);
  m->has_skeleton = 1;
  m->skin_matrix_count = 2;
  m->meshes.items[0].skinned = 1;
  RendererModelInstanceDesc md = {};
  md.model = model;
  md.transform = RendererTransform{{0.0f, 0.0f, 0.0f}, {0, 0, 0, 1}, {1, 1, 1}};
  u64 inst = model_instantiate(r, &md);
  CK(inst != 0);
  RendererModelInstance* mi = renderer_get_model_instance(r, inst);
  CK(mi && renderer_submesh_instance_get_material(r, mi->lods.items[0].meshes.items[0].instances.items[0]) == r->default_skinned_material);
  // Joint 0 moves the strip left; joint 1 turns 40 degrees about z and moves right and up.
  const f64 ang = 40.0 * M_PI / 180.0;
  const f32 bones[24] = {1, 0, 0, -1.0f, 0, 1, 0, 0, 0, 0, 1, 0,
                         (f32)cos(ang), (f32)-sin(ang), 0, 1.2f, (f32)sin(ang), (f32)cos(ang), 0, 0.3f, 0, 0, 1, 0};
  s.frames(3, [&] { set_bones(r, inst, bones, 2); });
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return;
  dump_image(img, "skinned");
  // The CPU's skinned vertices (weights and matrices as f32, summed in double) on the screen.
  std::vector<f64> screen;
  for (u32 v = 0; v < pos.size(); v++) {
    f64 p[3] = {0, 0, 0};
    const f32* w = &weights[v].x;
    for (u32 k = 0; k < 2; k++) {
      const f32* b = bones + 12 * joints[4 * v + k];
      for (u32 row = 0; row < 3; row++) p[row] += w[k] * (b[4 * row] * pos[v].x + b[4 * row + 1] * pos[v].y + b[4 * row + 2] * pos[v].z + b[4 * row + 3]);
    }
    f32 out[2];
    camera_world_to_screen(&s.cam.view_proj, v3{(f32)p[0], (f32)p[1], (f32)p[2]}, (f32)W, (f32)H, out);
    screen.push_back(out[0]), screen.push_back(out[1]);
  }
  u32 inside = 0;
  CK(compare_coverage(img, screen, idx, "skinned strip", &inside) == 0 && inside > 100);
}

TEST(RendererStandard, SkinnedStripCoversTheCpuRasterisation) { EXPECT_EQ(renderer_child(skinned_strip, W, H), 0); }


// ---- a morphed quad --------------------------------------------------------------------------

void morphed_quad() {
  StandardScene s;
  RendererState* r = s.r;
  RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system;
  CK(bs != nullptr);
  if (!bs) return;
  // One target moving the top two vertices of the quad (0 (-1,-1), 1 (1,-1), 2 (1,1), 3 (-1,1)).
  const u32 V = 4, T = 1, per_target = 1, el_sub = 0, el_count = 2;
  const f32 box[6] = {-1.0f, -1.0f, -1.0f, 2.0f, 2.0f, 2.0f};
  const f32 want_delta[2][3] = {{0.6f, 0.8f, 0.0f}, {-0.4f, 0.8f, 0.0f}};
  const f32 A = 1.0f / 4095.0f, B = 0.5f + 0.5f / 4095.0f;
  std::vector<i16> diffs = {2, 1}, q;
  f32 delta[2][3];
  for (u32 k = 0; k < 2; k++)
    for (u32 c = 0; c < 3; c++) {
      i16 v = (i16)lrintf(((want_delta[k][c] - box[c]) / box[3 + c] - B) / A);
      q.push_back(v);
      delta[k][c] = ((f32)v * A + B) * box[3 + c] + box[c];  // the cooked format's rule
    }
  std::vector<u8> mesh = mesh_test_morph_mesh(1, &V, T, &per_target, &el_sub, &el_count, &diffs, &q, box);
  u32 table = 0;
  u64 set = blendshapes_vtx(bs, (const MeshBlobAsset*)mesh.data(), &table);
  CK(set != 0);
  renderer_get_submesh(r, s.quad)->blendshape_offset = table;
  renderer_get_submesh(r, s.quad)->blendshape_target_count = T;
  const u64 entries[2] = {s.quad, 0};
  u64 model = create_model(r, entries, 1, 0);
  RendererModel* m = renderer_get_model(r, model);
  m->meshes.items[0].blendshapes = set;
  m->meshes.items[0].morph_target_count = T;
  RendererModelInstanceDesc md = {};
  md.model = model;
  md.transform = RendererTransform{{0.3f, -0.4f, 0.0f}, {0, 0, 0, 1}, {1.2f, 1.2f, 1.2f}};
  u64 inst = model_instantiate(r, &md);
  CK(inst != 0);
  RendererModelInstance* mi = renderer_get_model_instance(r, inst);
  u64 slot = mi ? mi->lods.items[0].meshes.items[0].instances.items[0] : 0;
  CK(mi && renderer_submesh_instance_get_material(r, slot) == r->default_blendshape_material);
  const f32 weight = 0.75f;
  s.frames(3, [&] { renderer_model_instance_set_blendshape_weights(r, inst, 0, &weight, 1); });
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return;
  dump_image(img, "morphed");
  const f32 rest[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::vector<f64> screen;
  for (u32 v = 0; v < 4; v++) {
    f32 p[3] = {rest[v][0], rest[v][1], 0.0f};
    if (v >= 2)
      for (u32 c = 0; c < 3; c++) p[c] += weight * delta[v - 2][c];
    f32 out[2];
    camera_world_to_screen(&s.cam.view_proj, v3{0.3f + 1.2f * p[0], -0.4f + 1.2f * p[1], 1.2f * p[2]}, (f32)W, (f32)H, out);
    screen.push_back(out[0]), screen.push_back(out[1]);
  }
  u32 inside = 0;
  CK(compare_coverage(img, screen, {0, 1, 2, 0, 2, 3}, "morphed quad", &inside) == 0 && inside > 200);
}

TEST(RendererStandard, MorphedQuadCoversTheCpuRasterisation) { EXPECT_EQ(renderer_child(morphed_quad, W, H), 0); }


// ---- the environment's unload hook -------------------------------------------------------------

// A sky feature that records what it is told.
struct SkyProbe {
  const RendererSkyOps* ops;
  u64 asset = 0;
  f32 intensity = 0;
  u32 sets = 0;
};
const RendererSkyOps kSkyProbeOps = {
    [](void* f) { return ((SkyProbe*)f)->asset; },
    [](void* f, AssetSystem*, const RendererEnvironmentDesc* env) {
      SkyProbe* p = (SkyProbe*)f;
      p->asset = env->asset, p->intensity = env->intensity, p->sets++;
    },
    nullptr,
    nullptr,
};

TEST(RendererStandard, EnvironmentUnloadClearsOnlyTheSkysAsset) {
  int fails = renderer_child([] {
    StandardScene s;
    RendererState* r = s.r;
    // Without a sky feature the hook does nothing (the renderer's own sky gives way to the
    // recording one: one feature per name).
    renderer_remove_feature(r, renderer_find_feature(r, "qx_sky"));
    renderer_unload_hdr_environment_asset(nullptr, 0x100000005ull, r);
    SkyProbe sky;
    sky.ops = &kSkyProbeOps;
    RendererFeatureDesc fd = {};
    fd.name = "qx_sky";
    fd.user_data = &sky;
    CK(renderer_add_feature(r, &fd) != 0);
    const RendererEnvironmentDesc env = {0x100000005ull, 2.5f};
    renderer_set_environment(r, nullptr, &env);
    CK(renderer_environment_asset(r) == 0x100000005ull && sky.sets == 1);
    renderer_unload_hdr_environment_asset(nullptr, 0x100000006ull, r);  // another asset: unchanged
    CK(sky.asset == 0x100000005ull && sky.intensity == 2.5f && sky.sets == 1);
    renderer_unload_hdr_environment_asset(nullptr, 0x100000005ull, r);
    CK(sky.asset == 0 && sky.intensity == 0.0f && sky.sets == 2);
    renderer_unload_hdr_environment_asset(nullptr, 0, r);  // no environment: nothing more
    CK(sky.sets == 2);
  });
  EXPECT_EQ(fails, 0);
}


// ---- a texture asset unloading under a material --------------------------------------------------

// A quad whose albedo is a texture of a (stand-in) texture asset draws the texel's colour; once
// the asset unloads, the material falls back to the white default texture and the quad equals the
// white reference.
TEST(RendererStandard, UnloadedTextureShowsTheDefaultTexel) {
  int fails = renderer_child([] {
    StandardScene s;
    RendererState* r = s.r;
    const u8 px[16] = {255, 40, 20, 255, 255, 40, 20, 255, 255, 40, 20, 255, 255, 40, 20, 255};
    GpuTexture tex = gpu_make_texture_from_pixels(2, 2, px, GPU_DXGI_R8G8B8A8_UNORM);
    const u64 asset = 0x300000009ull;
    renderer_texture_table_insert(r, asset, tex);
    u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_float(r, m, "smoothness", 0.3f);
    material_set_texture(r, m, "albedo", tex);
    std::vector<Quad> quads(1);
    Quad& q = quads[0];
    q.q[3] = 1, q.scale = 1.5, q.color[0] = q.color[1] = q.color[2] = q.color[3] = 1, q.smoothness = 0.3f;
    RendererSubmeshInstanceDesc id = {};
    id.submesh = s.quad;
    id.material = m;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1.5f, 1.5f, 1.5f}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
    auto compare = [&](bool textured) {
      std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
      CK(img.size() == (size_t)W * H * 4);
      if (img.size() != (size_t)W * H * 4) return;
      u32 worst = 0, covered = 0, reddish = 0;
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          f64 p[3], pc[3];
          int h = hit(quads, x + 0.5, y + 0.5, p);
          bool edge = false;
          for (u32 c = 0; c < 4; c++) edge |= hit(quads, x + (c & 1), y + (c >> 1), pc) != h;
          if (edge || h < 0) continue;
          covered++;
          const u8* got = &img[4 * (y * W + x)];
          reddish += got[0] > got[1] + 40;
          f64 want[3];
          shade(r, q, p, want);
          for (u32 k = 0; k < 3; k++) {
            u8 code = srgb_code(small_float(want[k], k < 2 ? 6 : 5));
            u32 d = got[k] > code ? got[k] - code : code - got[k];
            worst = d > worst ? d : worst;
          }
        }
      fprintf(stderr, "%s quad: %u pixels, %u reddish, worst %u codes from white\n", textured ? "textured" : "unloaded", covered, reddish, worst);
      if (textured) CK(covered > 200 && reddish == covered);
      else CK(covered > 200 && reddish == 0 && worst <= 2);
    };
    s.frames(2);
    compare(true);
    renderer_unload_texture_asset(nullptr, asset, r);
    s.frames(2);
    compare(false);
  });
  EXPECT_EQ(fails, 0);
}

// ---- maps of different sizes in one material -----------------------------------------------------

// The emission map of a quad (its texels of different blues, so that the taps' places show, and
// its levels of different colours) draws the same picture alone and beside an albedo of another
// size, of its size with another mip chain, or of its size and chain (the base colour is black, so
// the albedo's texels add nothing).
TEST(RendererStandard, EmissionMapDrawsTheSameBesideMapsOfOtherSizes) {
  int fails = renderer_child([] {
    StandardScene s;
    RendererState* r = s.r;
    auto make = [](u32 size, u32 levels, u32 seed) {
      std::vector<u8> px;
      for (u32 l = 0, n = size; l < levels; l++, n = n > 1 ? n / 2 : 1)
        for (u32 i = 0; i < n * n; i++) {
          const u8 c[4] = {(u8)(30 + 45 * l + seed), (u8)(220 - 35 * l), (u8)((i * 37 + l * 11 + seed) & 255), 255};
          px.insert(px.end(), c, c + 4);
        }
      GpuTextureMipsDesc d = {};
      d.kind = GPU_TEXTURE_2D;
      d.format = GPU_TEXTURE_FORMAT_RGBA8;
      d.width = d.height = size;
      d.depth_or_layers = 1;
      d.mip_count = levels;
      d.data = px.data();
      d.data_size = px.size();
      d.name = "standard test map";
      return gpu_make_texture_mips(&d);
    };
    const GpuTexture emission = make(256, 9, 0);
    const GpuTexture beside[3] = {make(16, 5, 90), make(256, 1, 60), make(256, 9, 30)};
    CK(emission && beside[0] && beside[1] && beside[2]);
    const u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_color(r, m, "color", ColorF32{0, 0, 0, 1});
    material_set_color(r, m, "emission_color", ColorF32{1, 1, 1, 1});
    material_set_float(r, m, "emission_intensity", 0.5f / renderer_get_exposure(r));  // half the texel, pre-exposed
    material_set_texture(r, m, "emission_map", emission);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = s.quad;
    id.material = m;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1.2f, 1.2f, 1.2f}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
    auto picture = [&] {
      s.frames(2);
      return gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    };
    const std::vector<u8> alone = picture();
    CK(alone.size() == (size_t)W * H * 4);
    u32 lit = 0;
    for (size_t i = 0; i < alone.size(); i += 4) lit += alone[i] > 20;
    CK(lit > 100);
    for (const GpuTexture t : beside) {
      material_set_texture(r, m, "albedo", t);
      CK(picture() == alone);
    }
  });
  EXPECT_EQ(fails, 0);
}

// A minified map reads the levels its chain has: emission maps whose levels below a given one are
// black and the rest white, on a quad some 28 pixels wide, draw the quad as a white map of one
// level does (within a step per channel), not black: a 256-texel map of 9 levels whose level 0
// alone is black, and 1024-texel maps of 5, 3 and 2 levels whose last level alone is white (the
// quad is minified past their last levels, so it draws from those alone).
TEST(RendererStandard, MinifiedMapReadsTheLevelsOfItsChain) {
  int fails = renderer_child([] {
    StandardScene s;
    RendererState* r = s.r;
    auto make = [](u32 size, u32 levels, u32 white_from) {
      std::vector<u8> px;
      for (u32 l = 0, n = size; l < levels; l++, n = n > 1 ? n / 2 : 1) px.resize(px.size() + n * n * 4, l >= white_from ? 255 : 0);
      GpuTextureMipsDesc d = {};
      d.kind = GPU_TEXTURE_2D;
      d.format = GPU_TEXTURE_FORMAT_RGBA8;
      d.width = d.height = size;
      d.depth_or_layers = 1;
      d.mip_count = levels;
      d.data = px.data();
      d.data_size = px.size();
      d.name = "standard test map";
      return gpu_make_texture_mips(&d);
    };
    const GpuTexture white = make(4, 1, 0);
    CK(white != 0);
    const u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_color(r, m, "color", ColorF32{0, 0, 0, 1});
    material_set_color(r, m, "emission_color", ColorF32{1, 1, 1, 1});
    material_set_float(r, m, "emission_intensity", 0.5f / renderer_get_exposure(r));
    RendererSubmeshInstanceDesc id = {};
    id.submesh = s.quad;
    id.material = m;
    id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1.2f, 1.2f, 1.2f}};
    CK(renderer_instantiate_submesh(r, &id) != 0);
    auto picture = [&](GpuTexture map) {
      material_set_texture(r, m, "emission_map", map);
      s.frames(2);
      return gpu_test_read_texture(gpu_get_render_target_color(s.output, 0), 0, 0, 4);
    };
    const std::vector<u8> want = picture(white);
    CK(want.size() == (size_t)W * H * 4);
    u32 lit = 0;
    for (size_t i = 0; i < want.size(); i += 4) lit += want[i] > 100;
    CK(lit > 100);
    const u32 maps[][3] = {{256, 9, 1}, {1024, 5, 4}, {1024, 3, 2}, {1024, 2, 1}};  // size, levels, first white level
    for (const auto& c : maps) {
      const GpuTexture map = make(c[0], c[1], c[2]);
      CK(map != 0);
      const std::vector<u8> got = picture(map);
      u32 off = 0;
      for (size_t i = 0; i < want.size() && got.size() == want.size(); i++) off += abs((int)got[i] - (int)want[i]) > 1;
      if (got.size() != want.size() || off != 0) {
        fprintf(stderr, "a %u-texel map of %u levels: %u channels off\n", c[0], c[1], off);
        CK(false);
      }
      material_set_texture(r, m, "emission_map", white);
      gpu_destroy_texture(map);
    }
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
