// Whole frames on lavapipe with the quality fixed: a test feature draws a sphere lit by the
// default sun and ambient (Lambert in its own program reading _SceneParams) into the HDR target,
// the final chain grades it through the neutral grade table into the sRGB output, and the read-back
// equals a CPU reference built here from the camera's own parameters (ray-sphere hit, N.L x colour
// x intensity, the pre-exposed light constants, rounding to R11G11B10F, sRGB encode) within 2
// codes, silhouette pixels excepted. The validation layer (synchronization validation on) reports
// nothing.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// The fragment stage rebuilds a view ray per pixel and intersects the sphere itself, so no mesh is
// needed. Window y runs down, hence the flipped ndc.y: in a target 64 high the first row's centre,
// 0.5, gives 0.984. hit() repeats this maths in f64 and the two must stay in step.
static const char* kSphereProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
QX_UNIFORM(4) uniform _SphereParams {
  layout(offset = 0) vec4 eye;        // camera position
  layout(offset = 16) vec4 right;     // xyz axis, w tan of the half width
  layout(offset = 32) vec4 up;        // xyz axis, w tan of the half height
  layout(offset = 48) vec4 forward;
  layout(offset = 64) vec4 sphere;    // centre, radius
  layout(offset = 80) vec4 albedo;
  layout(offset = 96) vec4 size;      // target width, height
} sp;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
  vec2 ndc = vec2(2.0 * gl_FragCoord.x / sp.size.x - 1.0, 1.0 - 2.0 * gl_FragCoord.y / sp.size.y);
  vec3 d = normalize(sp.forward.xyz + sp.right.xyz * ndc.x * sp.right.w + sp.up.xyz * ndc.y * sp.up.w);
  vec3 oc = sp.eye.xyz - sp.sphere.xyz;
  float b = dot(oc, d), c = dot(oc, oc) - sp.sphere.w * sp.sphere.w, h = b * b - c;
  if (h < 0.0) discard;
  vec3 n = normalize(oc + d * (-b - sqrt(h)));
  DirectionalLight sun = QX_SCENE.lights.directional[0];
  float ndl = max(dot(n, -sun.direction), 0.0);
  vec3 lit = sun.color * sun.intensity * ndl + QX_SCENE.lights.ambient * QX_SCENE.lights.ambient_intensity;
  color = vec4(sp.albedo.rgb * lit, 1.0);
}
)";

// Each array is one vec4 of _SphereParams in the same order, 112 bytes in all. The struct is
// copied over as raw bytes, so a field moved here must move in the program too.
struct SphereParams {
  f32 eye[4], right[4], up[4], forward[4], sphere[4], albedo[4], size[4];
};

// State shared by sphere_record and the frame functions. Assigning a fresh Scene clears the
// pipeline, so the next record call builds one from the current fs.
struct Scene {
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  SphereParams params = {};
  u32 draws = 0;
};
static Scene g;

static void sphere_record(RendererState* r, const RendererRecordContext*, void*) {
  // The pipeline is built in the first record call and kept for later frames. It takes its target
  // description from the renderer's view pass layout.
  if (!g.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "test sphere";
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = g.fs.data();
    // The compiled program is counted in 32-bit words, the pipeline wants bytes.
    d->fs_code_len = (u32)(g.fs.size() * 4);
    d->uniform_block_count = 2;
    // Slot 0 is the renderer's scene block and slot 4 the sphere block. The same numbers appear in
    // gpu_apply_uniforms below and in QX_UNIFORM(4) of the program.
    d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
    d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, sizeof(SphereParams), 4, 0, renderer_fnv1a32("_SphereParams")};
    d->cull_mode = GPU_CULL_NONE;
    pipeline_desc_set_targets(r, &r->view_pass_layout, d);
    // Depth is switched off after the targets are set, so these zeros are what the pipeline gets
    // whatever the call above wrote.
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g.pipeline = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g.pipeline);
  GpuUniformRange scene = renderer_upload_scene_params(r);
  gpu_apply_uniforms(0, &scene);
  void* cpu = nullptr;
  // The parameters are uploaded anew in each frame, so a change to g.params shows in the next
  // draw.
  GpuUniformRange own = gpu_upload_uniforms(sizeof(SphereParams), &cpu);
  memcpy(cpu, &g.params, sizeof(SphereParams));
  gpu_apply_uniforms(4, &own);
  // Three vertices without a vertex buffer make one triangle for the whole target; the program
  // discards pixels whose ray misses the sphere.
  gpu_draw(3, 1);
  g.draws++;
}

// The value an unsigned float with `mbits` mantissa bits and a 5-bit exponent stores (nearest).
static f64 small_float(f64 v, u32 mbits) {
  // The format has no sign, so negative values become 0; written this way the test also catches
  // NaN.
  if (!(v > 0)) return 0;
  int e;
  frexp(v, &e);  // v = m 2^e, m in [0.5, 1): only the exponent is needed
  // q is the gap between neighbouring values at this exponent. For v = 0.3 and 6 bits, e is -1 and
  // q is 2^-8, so 0.3 / q = 76.8 rounds to 77 and the result is 0.30078125.
  f64 q = ldexp(1.0, e - 1 - (int)mbits);
  // Below 2^-14 the exponent cannot shrink further, so the gap stays fixed, at 2^-20 for 6 bits.
  if (e - 1 < -14) q = ldexp(1.0, -14 - (int)mbits);  // denormals
  return nearbyint(v / q) * q;
}

// Clamps to 0..1 and then applies the two-part sRGB curve: 0.5 gives about 0.7354, which is code
// 188.
static u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

// Divides by the length, so the vector must not be zero.
static void v3n(f64* v) {
  f64 l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}

// Ray through the target point (x, y) (pixels, y down): hit distance or -1.
static f64 hit(const SphereParams& p, f64 x, f64 y, f64* n) {
  // x and y may be fractional: the caller passes pixel centres such as 0.5 and whole numbers for
  // pixel corners.
  f64 nx = 2 * x / p.size[0] - 1, ny = 1 - 2 * y / p.size[1];
  f64 d[3];
  // The fourth component of right and up holds the tangent of the half angle, which scales the
  // -1..1 position to the view's edge.
  for (u32 k = 0; k < 3; k++) d[k] = p.forward[k] + p.right[k] * nx * p.right[3] + p.up[k] * ny * p.up[3];
  v3n(d);
  f64 oc[3] = {p.eye[0] - p.sphere[0], p.eye[1] - p.sphere[1], p.eye[2] - p.sphere[2]};
  // With d of unit length the hit solves t*t + 2*b*t + c = 0. An eye 3 units from the centre of a
  // unit sphere, looking straight at it, has b = -3, c = 8 and h = 1, so t = 2.
  f64 b = oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2];
  f64 c = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - (f64)p.sphere[3] * p.sphere[3];
  f64 h = b * b - c;
  if (h < 0) return -1;
  // The smaller root is the near side of the sphere. n is written only on a hit and must not be
  // read after a -1.
  f64 t = -b - sqrt(h);
  for (u32 k = 0; k < 3; k++) n[k] = oc[k] + d[k] * t;
  v3n(n);
  return t;
}

static GpuRenderTarget make_srgb_output(u32 w, u32 h) {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = w;
  od.height = h;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  return gpu_make_render_target(&od);
}

static void sphere_frames(u32 w, u32 h) {
  g = Scene();
  g.fs = rt_compile_glsl(kSphereProgram, "sphere.frag");
  CK(!g.fs.empty());
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = w;
  od.height = h;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = w;
  d.output_height = h;
  // Dynamic quality is off and the level is pinned, so every frame runs the same way; the checks
  // after the frames confirm zero updates and the HIGH level.
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  RenderLogCapture log;
  log.install();
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_sphere";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = sphere_record;
  CK(renderer_add_feature(r, &fd) != 0);
  // The camera: 3 units back, looking at the sphere's centre; 50 degrees vertical.
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 0.5f, 3.0f};
  cd.target = v3{0.0f, 0.0f, 0.0f};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, w, h);
  // The target is the origin, so the forward direction is simply the negated position.
  f64 f[3] = {-cd.pos.x, -cd.pos.y, -cd.pos.z};
  v3n(f);
  // The cross product reduces to these two terms because the up vector is (0,1,0). It would be
  // zero for a camera looking straight up or down.
  f64 rt[3] = {-f[2], 0, f[0]};  // forward x up(0,1,0)
  v3n(rt);
  // right x forward. Both are unit vectors at right angles, so the result needs no normalising.
  f64 up[3] = {rt[1] * f[2] - rt[2] * f[1], rt[2] * f[0] - rt[0] * f[2], rt[0] * f[1] - rt[1] * f[0]};
  // Half of the 50 degree vertical angle. For 96 x 64 this gives ty = 0.466 and tx = 0.699.
  f64 ty = tan(25.0 * M_PI / 180.0), tx = ty * w / h;
  SphereParams& p = g.params;
  for (u32 k = 0; k < 3; k++) {
    // Reads pos as an array starting at x, which relies on x, y and z lying next to each other.
    p.eye[k] = (&cd.pos.x)[k];
    p.right[k] = (f32)rt[k];
    p.up[k] = (f32)up[k];
    p.forward[k] = (f32)f[k];
  }
  p.right[3] = (f32)tx, p.up[3] = (f32)ty;
  // Only the radius is set; the centre stays at the origin from the reset of g.
  p.sphere[3] = 1.0f;
  p.albedo[0] = 0.8f, p.albedo[1] = 0.6f, p.albedo[2] = 0.4f;
  p.size[0] = (f32)w, p.size[1] = (f32)h;
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.clear_color[3] = 1.0f;
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  // Three frames must give three sphere draws and three final draws but a single bake, since the
  // grade parameters do not change between them.
  CK(g.draws == 3 && r->final_chain->final_draws == 3 && r->final_chain->grade_bakes == 1);
  CK(r->quality->updates == 0 && renderer_quality_level(r) == (i32)RENDERER_QUALITY_HIGH);
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(img.size() == (size_t)w * h * 4);
  // The lights come from the renderer's own scene block, so the reference uses the same constants
  // the program read.
  const SceneDirectionalLight& sun = r->scene.lights.directional[0];
  const SceneLightParams& lp = r->scene.lights;
  u32 worst = 0, compared = 0, lit = 0;
  // The size test is repeated in the loop condition so that a short read-back is never indexed.
  for (u32 y = 0; y < h && img.size() == (size_t)w * h * 4; y++) {
    for (u32 x = 0; x < w; x++) {
      f64 n[3], nn[3];
      f64 t = hit(p, x + 0.5, y + 0.5, n);
      // Silhouette pixels: the corners disagree about the hit.
      bool edge = false;
      // c & 1 and c >> 1 step through the four corners of the pixel. If one of them disagrees with
      // the centre, the outline crosses the pixel and a one-sample reference cannot decide its
      // colour.
      for (u32 c = 0; c < 4; c++) edge |= (hit(p, x + (c & 1), y + (c >> 1), nn) >= 0) != (t >= 0);
      if (edge) continue;
      // A miss keeps black, which is the clear colour of the frame.
      f64 want[3] = {0, 0, 0};
      if (t >= 0) {
        // The sun direction points away from the light, hence the minus sign, as in the program.
        f64 ndl = -(n[0] * sun.direction.x + n[1] * sun.direction.y + n[2] * sun.direction.z);
        if (ndl < 0) ndl = 0;
        const f64 sc[3] = {sun.color.x, sun.color.y, sun.color.z}, am[3] = {lp.ambient.x, lp.ambient.y, lp.ambient.z};
        for (u32 k = 0; k < 3; k++) want[k] = p.albedo[k] * (sc[k] * sun.intensity * ndl + am[k] * lp.ambient_intensity);
        lit++;
      }
      for (u32 k = 0; k < 3; k++) {
        // Red and green have 6 mantissa bits and blue has 5 in R11G11B10F. The rounding comes
        // before the sRGB encode because the HDR target stores the linear value first.
        u8 code = srgb_code(small_float(want[k], k < 2 ? 6 : 5));
        u8 got = img[(y * w + x) * 4 + k];
        // The larger value comes first, as an unsigned difference the other way round would wrap.
        u32 diff = got > code ? got - code : code - got;
        if (diff > worst) worst = diff;
        if (diff > 2) fprintf(stderr, "pixel %u,%u channel %u: %u, want %u\n", x, y, k, got, code);
      }
      compared++;
    }
  }
  fprintf(stderr, "sphere %ux%u: %u pixels compared (%u on the sphere), worst %u codes\n", w, h, compared, lit, worst);
  // The lit count must exceed an eighth of the picture, 768 pixels for 96 x 64, so a frame without
  // a sphere cannot pass on black pixels alone.
  CK(worst <= 2 && lit > w * h / 8);
  CK(!log.has("stereo"));
  log.remove();
}

// The HDR ramp: a grey 2^(-6 + 12 (x + 0.5) / W) per column.
static const char* kRampProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
QX_ROOT_CONSTANTS({ float width; });
void main() { color = vec4(vec3(exp2(-6.0 + 12.0 * gl_FragCoord.x / qx_root.width)), 1.0); }
)";

// Ramp state shared with ramp_record. The pipeline is built once and then serves every tone curve,
// as only the grade parameters change.
static std::vector<u32> g_ramp_fs;
static GpuPipeline g_ramp;
static u32 g_ramp_width;
static void ramp_record(RendererState* r, const RendererRecordContext*, void*) {
  if (!g_ramp) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "test ramp";
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = g_ramp_fs.data();
    d->fs_code_len = (u32)(g_ramp_fs.size() * 4);
    // Four bytes are the single float width of the program's root constants, and must match the
    // size given to gpu_set_root_constants.
    d->push_constants_size = 4;
    d->push_constants_stage = GPU_STAGE_FRAGMENT;
    d->cull_mode = GPU_CULL_NONE;
    pipeline_desc_set_targets(r, &r->view_pass_layout, d);
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g_ramp = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g_ramp);
  // The width fixes the range of the ramp. With 256 columns the exponent runs from about -5.98 to
  // 5.98, so the greys go from roughly 0.016 to 63, far beyond what the output can show without a
  // tone curve.
  f32 w = (f32)g_ramp_width;
  gpu_set_root_constants((const u32*)&w, 4);
  gpu_draw(3, 1);
}

static void ramp_frames(u32 w, u32 h) {
  g_ramp_fs = rt_compile_glsl(kRampProgram, "ramp.frag");
  CK(!g_ramp_fs.empty());
  g_ramp_width = w;
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = w;
  od.height = h;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = w;
  d.output_height = h;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_ramp";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = ramp_record;
  CK(renderer_add_feature(r, &fd) != 0);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, w, h);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  std::vector<u8> rows;
  // Each pass starts again from the neutral parameters, so the tone curve is the only difference
  // between the nine rows.
  for (u32 mode = 0; mode < 9; mode++) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    p.tonemap_mode = mode;
    renderer_set_post_processing(r, &p);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    // The picture has to be finished and read before the next mode draws over the same output.
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    CK(img.size() == (size_t)w * h * 4);
    // All rows of the ramp are equal, so the middle one is enough: row 4 of 8, 256 * 4 = 1024
    // bytes per mode and 9216 for all nine.
    if (img.size() == (size_t)w * h * 4) rows.insert(rows.end(), img.begin() + (h / 2) * w * 4, img.begin() + (h / 2 + 1) * w * 4);
  }
  // Each new tone mode needs its own bake of the grade table, so nine modes give nine bakes.
  CK(r->final_chain->grade_bakes == 9);
  char dir[] = "/tmp/qx_ramp_XXXXXX";
  CK(mkdtemp(dir) != nullptr);
  std::string path = std::string(dir) + "/ramp.bin";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(rows.data(), 1, rows.size(), f);
  fclose(f);
  // The script gets the rows joined in mode order and the width to split them by; its exit status
  // is the verdict.
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/grade_reference.py --ramp " + path + " " +
                    std::to_string(w);
  CK(system(cmd.c_str()) == 0);
  // The file goes first because rmdir removes only an empty directory.
  remove(path.c_str());
  rmdir(dir);
}

TEST(RendererFrameSphere, HdrRampThroughEveryToneCurveMatchesNumpy) {
  // Without numpy the script could not compute its reference, so the test is skipped rather than
  // failed.
  if (system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy is not installed";
  EXPECT_EQ(renderer_child([] { ramp_frames(256, 8); }, 256, 8), 0);
}

static GpuRenderTarget g_wrong_output;
static GpuRenderTarget acquire_wrong(RendererState*, void*) { return g_wrong_output; }

// Bad input of a frame: a canvas texture freed after it was set draws no canvas (the neutral
// texture's index goes in its place); an acquire_output target unlike the output skips the frame.
static void bad_input_frames() {
  GpuRenderTarget output = make_srgb_output(64, 48);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RenderLogCapture log;
  log.install();
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  // Four RGBA texels: red, green, blue and white.
  u8 px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  GpuTexture canvas = gpu_make_texture_from_pixels(2, 2, px, GPU_DXGI_R8G8B8A8_UNORM);
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.canvas_texture = canvas, p.canvas_tile_px = 16, p.canvas_strength = 0.5f;
  renderer_set_post_processing(r, &p);
  // The index of the fallback texture, against which the index drawn in each frame is compared.
  u32 neutral = gpu_get_descriptor_index(renderer_default_texture_for(r, 0, 0));
  u32 words[2] = {};
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    // Both values are read from the raw parameter block of the last final draw, the canvas index
    // at 92 and the strength at 168. If the layout of that block changes, these offsets must
    // follow.
    memcpy(&words[i], r->final_chain->last_final + 92, 4);
    if (i == 0) {
      f32 strength;
      memcpy(&strength, r->final_chain->last_final + 168, 4);
      CK(strength == 0.5f);
      // The first frame may still be sampling the canvas, so the GPU must be idle before the
      // texture goes.
      gpu_wait_idle();
      // The post-processing parameters are not set again, so the second frame still carries the
      // handle of the destroyed texture.
      gpu_destroy_texture(canvas);
    }
  }
  CK(words[0] == gpu_get_descriptor_index(canvas) || words[0] != neutral);
  CK(words[1] == neutral);
  f32 strength;
  memcpy(&strength, r->final_chain->last_final + 168, 4);
  // The strength drops from 0.5 to 0 along with the index, so the fallback texture has no effect
  // on the picture.
  CK(strength == 0.0f);
  // A smaller target from acquire_output: the frame is skipped with its message.
  g_wrong_output = make_srgb_output(32, 24);
  fr.acquire_output = acquire_wrong;
  // An unchanged draw count after the frame shows that it was skipped and not drawn into the wrong
  // target.
  u32 draws = r->final_chain->final_draws;
  gpu_begin_frame();
  renderer_draw_frame(r, &fr);
  gpu_end_frame();
  CK(r->final_chain->final_draws == draws);
  CK(log.count("renderer: acquire_output returned a target unlike output_target (shape, size or format); frame skipped") == 1);
  log.remove();
}

static i32 g_sharpen_mode;
// Runs in the after-resolve phase of each frame with a fixed strength; the row under test picks
// the mode. In the table of effects_frames, mode 1 goes with the _cas program and mode 2 with
// _rcas.
static void sharpen_record(RendererState* r, const RendererRecordContext*, void*) { renderer_set_final_sharpen(r, 0.5f, g_sharpen_mode); }

// The effects table on the GPU: each parameter set draws with the program of its cell, and the
// display effects land exactly (a full flash shows its colour, a full fade black).
static void effects_frames() {
  g = Scene();
  g.fs = rt_compile_glsl(kSphereProgram, "sphere.frag");
  GpuRenderTarget output = make_srgb_output(64, 48);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_sphere";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = sphere_record;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = sharpen_record;
  CK(renderer_add_feature(r, &fd) != 0);
  // The view is written by hand: eye at z = 3 looking along -z, with half tangents 0.6 and 0.45 in
  // the 64:48 ratio. It need not match cam, because no pixel is compared with the CPU reference
  // here.
  g.params.eye[2] = 3, g.params.forward[2] = -1, g.params.right[0] = 1, g.params.right[3] = 0.6f, g.params.up[1] = 1, g.params.up[3] = 0.45f;
  g.params.sphere[3] = 1, g.params.albedo[0] = g.params.albedo[1] = g.params.albedo[2] = 0.5f;
  g.params.size[0] = 64, g.params.size[1] = 48;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  struct Row {
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // edits a neutral parameter set.
    void (*set)(PostProcessingParams*);
    // Sharpening changes the program name only in the rows with a source effect (chromatic
    // aberration or speed blur). The grain and fade rows ask for it too and still expect a name
    // without it.
    i32 sharpen;
    const char* program;
    i32 solid;  // -1: no check, else the expected RGB code of every pixel (0xRRGGBB)
  } rows[] = {
      {[](PostProcessingParams*) {}, 0, "standard_final", -1},
      {[](PostProcessingParams* p) { p->grain = 0.2f; }, 0, "standard_final_fx_noise", -1},
      {[](PostProcessingParams* p) { p->grain = 0.2f; }, 1, "standard_final_fx_noise", -1},
      {[](PostProcessingParams* p) { p->chromatic_aberration = 2.0f; }, 1, "standard_final_fx_source_cas", -1},
      {[](PostProcessingParams* p) { p->speed_blur = 0.5f, p->dither = 1.0f; }, 2, "standard_final_fx_source_noise_rcas", -1},
      {[](PostProcessingParams* p) { p->flash = 1.0f, p->flash_color = v3{1, 0, 0}; }, 0, "standard_final_fx_display", 0xFF0000},
      {[](PostProcessingParams* p) { p->fade = 1.0f, p->desaturate = 0.5f; }, 2, "standard_final_fx_display", 0x000000},
      {[](PostProcessingParams* p) { p->debug_nan = 1; }, 0, "standard_final", -1},
  };
  for (const Row& row : rows) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    row.set(&p);
    renderer_set_post_processing(r, &p);
    g_sharpen_mode = row.sharpen;
    for (u32 i = 0; i < 2; i++) {  // the second frame finds the variant compiled
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    // The name is null when no final was drawn, so it is tested before each comparison.
    const char* got = r->final_chain->last_program;
    if (!got || strcmp(got, row.program)) fprintf(stderr, "drew %s, want %s\n", got ? got : "nothing", row.program);
    CK(got && !strcmp(got, row.program));
    // Black is 0x000000, a valid expectation, so "no check" has to be negative rather than zero.
    if (row.solid >= 0) {
      std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
      u32 bad = 0;
      // Compares the three colour bytes and leaves alpha out. For 0xFF0000 the shifts and casts
      // give 255, 0 and 0.
      for (size_t i = 0; i + 3 < img.size(); i += 4)
        bad += img[i] != (u8)(row.solid >> 16) || img[i + 1] != (u8)(row.solid >> 8) || img[i + 2] != (u8)row.solid;
      CK(img.size() == 64 * 48 * 4 && bad == 0);
    }
  }
}

TEST(RendererFrameSphere, EffectsTableDrawsTheCellsProgram) { EXPECT_EQ(renderer_child(effects_frames), 0); }

// The final's steps that the frame's parameters switch on each change the picture: the renderer
// leaves a step out of the variant it draws only where its parameters have no effect, never where
// they do (each row's picture differs from the neutral one's or from that of the row with the
// other steps alone).
static void final_steps_frames() {
  g = Scene();
  g.fs = rt_compile_glsl(kSphereProgram, "sphere.frag");
  GpuRenderTarget output = make_srgb_output(64, 48);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_sphere";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = sphere_record;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = sharpen_record;
  CK(renderer_add_feature(r, &fd) != 0);
  // The same hand-written view as in effects_frames; the pictures are compared only with each
  // other.
  g.params.eye[2] = 3, g.params.forward[2] = -1, g.params.right[0] = 1, g.params.right[3] = 0.6f, g.params.up[1] = 1, g.params.up[3] = 0.45f;
  g.params.sphere[3] = 1, g.params.albedo[0] = g.params.albedo[1] = g.params.albedo[2] = 0.5f;
  g.params.size[0] = 64, g.params.size[1] = 48;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  struct Row {
    const char* what;
    void (*set)(PostProcessingParams*);
    i32 sharpen;
    // These are positions in the table and must point to earlier rows, because only those have a
    // picture when the row is checked. "grain and dither" is row 6 and must differ from grain (4)
    // and dither (5). A row inserted further up shifts these numbers.
    i32 unlike[2];  // the rows whose pictures this one's must differ from (-1: none)
  } rows[] = {
      {"neutral", [](PostProcessingParams*) {}, 0, {-1, -1}},
      {"gamma", [](PostProcessingParams* p) { p->gamma = 0.5f; }, 0, {0, -1}},
      {"vignette before the grade", [](PostProcessingParams* p) { p->vignette_intensity = 0.8f, p->vignette_smoothness = 0.5f; }, 0, {0, -1}},
      {"vignette after the grade",
       [](PostProcessingParams* p) { p->vignette_intensity = 0.8f, p->vignette_smoothness = 0.5f, p->vignette_mode = VIGNETTE_POST_TONEMAP; }, 0,
       {0, 2}},
      {"grain", [](PostProcessingParams* p) { p->grain = 0.5f; }, 0, {0, -1}},
      {"dither", [](PostProcessingParams* p) { p->dither = 1.0f; }, 0, {0, -1}},
      {"grain and dither", [](PostProcessingParams* p) { p->grain = 0.5f, p->dither = 1.0f; }, 0, {4, 5}},
      {"chromatic aberration", [](PostProcessingParams* p) { p->chromatic_aberration = 2.0f; }, 0, {0, -1}},
      {"chromatic aberration with sharpening", [](PostProcessingParams* p) { p->chromatic_aberration = 2.0f; }, 1, {7, -1}},
  };
  std::vector<std::vector<u8>> pictures;
  for (const Row& row : rows) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    row.set(&p);
    renderer_set_post_processing(r, &p);
    g_sharpen_mode = row.sharpen;
    for (u32 i = 0; i < 2; i++) {  // the second frame finds the variant compiled
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    // The picture is stored before the comparison, so back() is this row's and lower positions
    // hold the earlier ones.
    pictures.push_back(gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4));
    CK(pictures.back().size() == 64 * 48 * 4);
    for (i32 k : row.unlike) {
      if (k < 0) continue;
      if (pictures.back() == pictures[(u32)k]) fprintf(stderr, "%s: the picture of '%s'\n", row.what, rows[k].what);
      // The whole read-back is compared, so a difference in a single byte is enough to pass.
      CK(pictures.back() != pictures[(u32)k]);
    }
  }
}

TEST(RendererFrameSphere, EveryFinalStepItsParametersSwitchOnChangesThePicture) { EXPECT_EQ(renderer_child(final_steps_frames), 0); }

TEST(RendererFrameSphere, StaleCanvasAndWrongOutputTarget) { EXPECT_EQ(renderer_child(bad_input_frames), 0); }

TEST(RendererFrameSphere, LitSphereThroughTheFinalChainMatchesTheCpuReference) {
  // The child gets the same 96 x 64 as the frames. The width differs from the height, so a mistake
  // in the aspect ratio would show up in the comparison.
  EXPECT_EQ(renderer_child([] { sphere_frames(96, 64); }, 96, 64), 0);
}

}  // namespace
