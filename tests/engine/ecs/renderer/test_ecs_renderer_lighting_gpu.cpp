// Lighting and post-processing entities over a renderer on lavapipe (each test in a child process,
// validation on): a sphere drawn by a test feature in the HDR pass and lit through an
// EcsDirectionalLight and an EcsSceneSettings entity gets exactly the light constants the direct
// calls give, and its read-back matches a CPU reference (ray-sphere hit, N.L x colour x intensity
// plus ambient, R11G11B10F rounding, sRGB encode) within 2 codes; an EcsPostProcessing exposure
// change moves an HDR ramp through the grade table by the stops it names; a reflection probe whose
// environment asset (loaded through the asset system) becomes ready after the probe was made gets
// the cube texture of its KTX data that frame, read back face by face.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"
#include "lib/formats/formats_types.h"
#include "lib/ktx/ktx.h"

namespace {

// Each pixel casts a ray from the eye: ndc.y is flipped because gl_FragCoord.y grows downward, and
// right.w and up.w scale the axes by the tangents of the half angles. As d is unit length, the
// quadratic needs only b and c, with sphere.w as the radius, and -b - sqrt(h) is the nearer hit.
// hit() repeats these steps on the CPU, so a change here must be made there too.
const char* kSphereProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
QX_UNIFORM(4) uniform _SphereParams {
  layout(offset = 0) vec4 eye;
  layout(offset = 16) vec4 right;
  layout(offset = 32) vec4 up;
  layout(offset = 48) vec4 forward;
  layout(offset = 64) vec4 sphere;
  layout(offset = 80) vec4 albedo;
  layout(offset = 96) vec4 size;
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

// The exponent runs from -6 to 6 over the width, twelve stops in all. At width 240 a stop is 20
// columns: x = 120 gives 2^0 = 1 and x = 140 gives 2^1 = 2.
const char* kRampProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
QX_ROOT_CONSTANTS({ float width; });
void main() { color = vec4(vec3(exp2(-6.0 + 12.0 * gl_FragCoord.x / qx_root.width)), 1.0); }
)";

// Mirrors the shader's _SphereParams block: seven vec4 at offsets 0 to 96, 112 bytes in all.
// draw_record copies it in one memcpy, so the order and sizes of the members must stay equal to
// the shader's.
struct SphereParams {
  f32 eye[4], right[4], up[4], forward[4], sphere[4], albedo[4], size[4];
};

// What Child's constructor prepares and draw_record reads. A pipeline of 0 means it is still to be
// built, and fs has to hold the compiled fragment shader before the first frame is drawn.
struct Scene {
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  SphereParams params = {};
  bool ramp = false;
  u32 width = 0;
};
// The record callback ignores its user pointer and takes its input from here, so only one Child
// can be in use at a time.
Scene g;

// The first call builds the pipeline against the view pass layout of the renderer and keeps it in
// g; later calls only bind it, upload the constants and draw.
void draw_record(RendererState* r, const RendererRecordContext*, void*) {
  if (!g.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = g.ramp ? "test ramp" : "test sphere";
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = g.fs.data();
    // The shader is held as 32-bit words but its length is given in bytes, hence the factor 4.
    d->fs_code_len = (u32)(g.fs.size() * 4);
    if (g.ramp) {
      d->push_constants_size = 4;
      d->push_constants_stage = GPU_STAGE_FRAGMENT;
    } else {
      // The slots 0 and 4 must agree with the shader's bindings and with the gpu_apply_uniforms
      // calls below. The first block carries the scene's light constants, which are what the test
      // is about; the second carries the sphere and the camera basis.
      d->uniform_block_count = 2;
      d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
      d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, sizeof(SphereParams), 4, 0, renderer_fnv1a32("_SphereParams")};
    }
    d->cull_mode = GPU_CULL_NONE;
    pipeline_desc_set_targets(r, &r->view_pass_layout, d);
    // Depth plays no part: the shader finds the sphere itself and discards the misses, which
    // leaves the clear colour there.
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g.pipeline = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g.pipeline);
  if (g.ramp) {
    // The width goes over as the bits of a float, since the shader's root constant is a float
    // although the call takes u32 words.
    f32 w = (f32)g.width;
    gpu_set_root_constants((const u32*)&w, 4);
  } else {
    GpuUniformRange scene = renderer_upload_scene_params(r);
    gpu_apply_uniforms(0, &scene);
    void* cpu = nullptr;
    GpuUniformRange own = gpu_upload_uniforms(sizeof(SphereParams), &cpu);
    memcpy(cpu, &g.params, sizeof(SphereParams));
    gpu_apply_uniforms(4, &own);
  }
  gpu_draw(3, 1);
}

// Rounds v to a small float with mbits mantissa bits. frexp gives a fraction in [0.5, 1), so the
// leading bit has exponent e - 1 and the step is 2^(e - 1 - mbits). For v = 1.3 and 6 bits, e is
// 1, the step is 1/64, and 83.2 steps round to 83, giving 1.296875. Zero, negative values and NaN
// give 0.
f64 small_float(f64 v, u32 mbits) {
  if (!(v > 0)) return 0;
  int e;
  frexp(v, &e);
  f64 q = ldexp(1.0, e - 1 - (int)mbits);
  // Below 2^-14 the format has no smaller exponent, so the step stops shrinking: with 6 bits it
  // stays at 2^-20.
  if (e - 1 < -14) q = ldexp(1.0, -14 - (int)mbits);
  return nearbyint(v / q) * q;
}

// Clamps to [0, 1] first, so light brighter than 1 reads as 255. For example 0.5 encodes to about
// 0.7354, times 255 is 187.5, which rounds to code 188.
u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

// Normalises in place and divides by the length, so the vector must not be zero.
void v3n(f64* v) {
  f64 l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}

// Returns the distance to the sphere, or -1 for a miss, in which case n is left unwritten. x and y
// are in pixels, with centres at +0.5. The eye must lie outside the sphere, because a negative
// distance would read as a miss to the callers.
f64 hit(const SphereParams& p, f64 x, f64 y, f64* n) {
  f64 nx = 2 * x / p.size[0] - 1, ny = 1 - 2 * y / p.size[1];
  f64 d[3];
  for (u32 k = 0; k < 3; k++) d[k] = p.forward[k] + p.right[k] * nx * p.right[3] + p.up[k] * ny * p.up[3];
  v3n(d);
  f64 oc[3] = {p.eye[0] - p.sphere[0], p.eye[1] - p.sphere[1], p.eye[2] - p.sphere[2]};
  f64 b = oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2];
  f64 c = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - (f64)p.sphere[3] * p.sphere[3];
  f64 h = b * b - c;
  if (h < 0) return -1;
  f64 t = -b - sqrt(h);
  // oc is relative to the sphere's centre, so the hit point computed from it is already the
  // normal's direction and only needs normalising.
  for (u32 k = 0; k < 3; k++) n[k] = oc[k] + d[k] * t;
  v3n(n);
  return t;
}

// The rotation taking +z to the unit vector d (half-way quaternion).
quat rotation_to(v3 d) {
  // h is the normalised sum of d and +z. For d = (1, 0, 0) it is (0.707, 0, 0.707), giving the
  // quaternion (0, 0.707, 0, 0.707), a quarter turn about y. d must not be -z, where the sum has
  // length zero.
  f64 hx = d.x, hy = d.y, hz = d.z + 1.0;
  f64 l = sqrt(hx * hx + hy * hy + hz * hz);
  hx /= l, hy /= l, hz /= l;
  // q = (z x h, z . h) for unit z and h.
  return quat{(f32)(-hy), (f32)hx, 0.0f, (f32)hz};
}

// The output target, renderer, world, asset system and camera that one test uses. context is a
// member declared first, so it exists before the constructor body creates the world and outlives
// the destructor body that destroys it.
struct Child {
  EcsTestContext context;
  GpuRenderTarget output;
  RendererState* r;
  EcsWorld* w;
  AssetSystem* assets;
  Camera cam = {};
  RendererBeginFrameDesc fr = {};
  u32 width, height;
  Child(u32 w_, u32 h_, bool ramp, const char* program) : width(w_), height(h_) {
    // Clears what an earlier Child left, above all the pipeline handle, so that draw_record builds
    // one for this program. It also leaves the sphere's centre at the origin, since only its
    // radius is set below.
    g = Scene();
    g.ramp = ramp;
    g.width = w_;
    g.fs = rt_compile_glsl(program, ramp ? "ramp.frag" : "sphere.frag");
    CK(!g.fs.empty());
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = w_, od.height = h_, od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = w_, d.output_height = h_;
    // Quality is pinned because the pictures are compared pixel by pixel and the shaders scale
    // gl_FragCoord by the output size.
    d.dynamic_quality_off = 1;
    d.quality_set = 1;
    d.quality_level = RENDERER_QUALITY_HIGH;
    r = renderer_init(&d);
    RendererFeatureDesc fd = {};
    fd.name = "test_draw";
    fd.record[RENDERER_PHASE_HDR_OPAQUE] = draw_record;
    CK(renderer_add_feature(r, &fd) != 0);
    w = ecs_world_create();
    ecs_renderer_register_resources(w, r, 0);
    AssetSystemCreateDesc ad = {};
    ad.reserve_size = ad.lane_reserve_size = 64ull << 20;
    ad.commit_size = 256ull << 10;
    assets = asset_system_create(&ad);
    ecs_resource_set(w, ecs_resource_find(w, "AssetSystem"), assets);
    CameraDesc cd = {};
    cd.pos = v3{0.0f, 0.5f, 3.0f};
    cd.target = v3{0, 0, 0};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, w_, h_);
    fr.camera = &cam;
    fr.clear_color[3] = 1.0f;
    // The basis is derived here from the camera's position, not read from the camera. The target
    // is the origin, so forward is -pos; right is forward x (0, 1, 0) and up is right x forward.
    // The vertical field of view of 50 degrees gives ty = tan 25 = 0.466, and at 96 by 64 tx is
    // 0.699.
    if (!ramp) {
      f64 f[3] = {-cd.pos.x, -cd.pos.y, -cd.pos.z};
      v3n(f);
      f64 rt[3] = {-f[2], 0, f[0]};
      v3n(rt);
      f64 up[3] = {rt[1] * f[2] - rt[2] * f[1], rt[2] * f[0] - rt[0] * f[2], rt[0] * f[1] - rt[1] * f[0]};
      f64 ty = tan(25.0 * M_PI / 180.0), tx = ty * w_ / h_;
      SphereParams& p = g.params;
      for (u32 k = 0; k < 3; k++) {
        p.eye[k] = (&cd.pos.x)[k];
        p.right[k] = (f32)rt[k];
        p.up[k] = (f32)up[k];
        p.forward[k] = (f32)f[k];
      }
      p.right[3] = (f32)tx, p.up[3] = (f32)ty;
      p.sphere[3] = 1.0f;
      p.albedo[0] = 0.8f, p.albedo[1] = 0.6f, p.albedo[2] = 0.4f;
      p.size[0] = (f32)w_, p.size[1] = (f32)h_;
    }
  }
  ~Child() { ecs_world_destroy(w); }  // the child process ends with the asset system
  // Frames: the binding's systems, then the renderer's frame.
  std::vector<u8> frames(u32 n, bool systems) {
    for (u32 i = 0; i < n; i++) {
      // Without the systems the world is not flushed, so values set on the renderer by direct
      // calls stay in force.
      if (systems) {
        ecs_renderer_register_systems(w);
        ecs_flush(w, 1.0f / 60.0f);
      }
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    // The GPU must have finished the last frame before its colour target is read back.
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    CK(img.size() == (size_t)width * height * 4);
    return img;
  }
  // The entity has no parent, so the same transform serves as both local and world.
  u64 entity(quat rot) {
    u64 e = ecs_entity_new(w);
    EcsTransform t = {v3{0, 0, 0}, rot, v3{1, 1, 1}};
    ecs_set(w, e, ecs_renderer_component(w, ERC_LOCAL_TRANSFORM), &t);
    ecs_set(w, e, ecs_renderer_component(w, ERC_WORLD_TRANSFORM), &t);
    return e;
  }
};

// Registering by name on each call yields the component's id, so T has to be the type that the
// binding uses under that name, with the same size and alignment.
template <typename T>
void set(EcsWorld* w, u64 e, const char* name, const T& v) {
  ecs_set(w, e, ecs_component_register(w, sizeof(T), alignof(T), name), &v);
}

// Draws the sphere three ways of knowing it: once from direct calls, once from entities, and once
// on the CPU. The entity picture must equal the direct one exactly and the CPU reference within 2
// codes, so an error shared by both GPU paths still shows.
void lit_sphere() {
  Child c(96, 64, false, kSphereProgram);
  RendererState* r = c.r;
  // The values: a warm sun from above left and a cool ambient.
  f64 dir[3] = {0.4, -1.0, -0.5};
  v3n(dir);
  const v3 direction = {(f32)dir[0], (f32)dir[1], (f32)dir[2]};
  RendererDirectionalLight sun = {};
  sun.direction = direction;
  sun.color = v3{1.0f, 0.9f, 0.7f};
  sun.intensity = 2.5f;
  sun.shadow_strength = 1;
  RendererSceneSettings scene = {};
  scene.ambient = ColorF32{0.3f, 0.4f, 0.6f, 1};
  scene.ambient_intensity = 0.4f;
  scene.env_intensity = 1;
  scene.skybox_intensity = 1;
  scene.shadow_fade_fraction = 0.1f;
  scene.shadow_reach_fraction = 1;

  // The direct calls: the light constants and the picture they give.
  renderer_set_directional_lights(r, &sun, 1);
  renderer_set_scene_settings(r, &scene);
  std::vector<u8> direct = c.frames(3, false);
  // A copy, because the later frames overwrite the renderer's constants; got below refers to the
  // live ones.
  const SceneLightParams want = r->scene.lights;

  // Something else, then the same values through entities.
  RendererDirectionalLight other = sun;
  other.direction = v3{0, -1, 0};
  other.intensity = 9;
  renderer_set_directional_lights(r, &other, 1);
  const u64 light = c.entity(rotation_to(direction));
  // The alpha of 0.25 must have no effect: colour and intensity are checked below for equality
  // with the direct light, which has no alpha.
  EcsDirectionalLight dl = {EcsColor{1.0f, 0.9f, 0.7f, 0.25f}, 2.5f, 0, 1, 0, 0, 0};
  set(c.w, light, "EcsDirectionalLight", dl);
  const u64 settings = c.entity(quat{0, 0, 0, 1});
  EcsSceneSettings s = {};
  s.ambient_color = EcsColor{0.3f, 0.4f, 0.6f, 1};
  s.ambient_intensity = 0.4f;
  s.env_intensity = 1;
  s.skybox_intensity = 1;
  s.shadow_fade_fraction = 0.1f;
  s.shadow_reach_fraction = 1;
  set(c.w, settings, "EcsSceneSettings", s);
  std::vector<u8> img = c.frames(3, true);
  const SceneLightParams& got = r->scene.lights;
  CK(got.directional_count == 1);
  // The direction has been through a quaternion in f32 and gets a tolerance, while colour and
  // intensity must arrive bit for bit or equal.
  CK(fabsf(got.directional[0].direction.x - want.directional[0].direction.x) < 1e-6f);
  CK(fabsf(got.directional[0].direction.y - want.directional[0].direction.y) < 1e-6f);
  CK(fabsf(got.directional[0].direction.z - want.directional[0].direction.z) < 1e-6f);
  CK(memcmp(&got.directional[0].color, &want.directional[0].color, sizeof(v3)) == 0);
  CK(got.directional[0].intensity == want.directional[0].intensity);
  CK(memcmp(&got.ambient, &want.ambient, sizeof(v3)) == 0 && got.ambient_intensity == want.ambient_intensity);

  // The read-back against the CPU reference built from the constants.
  const SphereParams& p = g.params;
  const SceneDirectionalLight& L = got.directional[0];
  u32 worst = 0, lit = 0, differ = 0;
  // The size test keeps a short read-back from being indexed; lit then stays 0 and the last check
  // fails.
  for (u32 y = 0; y < c.height && img.size() == (size_t)c.width * c.height * 4; y++) {
    for (u32 x = 0; x < c.width; x++) {
      f64 n[3], nn[3];
      f64 t = hit(p, x + 0.5, y + 0.5, n);
      bool edge = false;
      // k & 1 and k >> 1 walk the four corners of the pixel. If a corner and the centre disagree
      // on hit or miss, the pixel lies on the outline, where float and double rounding may decide
      // differently, so it is skipped.
      for (u32 k = 0; k < 4; k++) edge |= (hit(p, x + (k & 1), y + (k >> 1), nn) >= 0) != (t >= 0);
      if (edge) continue;
      f64 v[3] = {0, 0, 0};
      if (t >= 0) {
        f64 ndl = -(n[0] * L.direction.x + n[1] * L.direction.y + n[2] * L.direction.z);
        if (ndl < 0) ndl = 0;
        const f64 sc[3] = {L.color.x, L.color.y, L.color.z}, am[3] = {got.ambient.x, got.ambient.y, got.ambient.z};
        for (u32 k = 0; k < 3; k++) v[k] = p.albedo[k] * (sc[k] * L.intensity * ndl + am[k] * got.ambient_intensity);
        lit++;
      }
      for (u32 k = 0; k < 3; k++) {
        // Red and green keep 6 mantissa bits in the HDR target and blue 5, and the rounding
        // happens before the sRGB encode. On the unlit side red is 0.8 * 0.3 * 0.4 = 0.096, which
        // rounds to 98/1024 and encodes to code 87.
        const u8 code = srgb_code(small_float(v[k], k < 2 ? 6 : 5));
        const u8 px = img[(y * c.width + x) * 4 + k];
        const u32 diff = px > code ? px - code : code - px;
        if (diff > worst) worst = diff;
        differ += px != direct[(y * c.width + x) * 4 + k];
      }
    }
  }
  fprintf(stderr, "lit sphere through entities: %u pixels on the sphere, worst %u codes, %u differ from direct\n", lit,
          worst, differ);
  // At least an eighth of the picture, more than 768 pixels, must have been compared on the
  // sphere, so an empty picture cannot pass.
  CK(worst <= 2 && lit > c.width * c.height / 8 && differ == 0);
}

void exposure_ramp() {
  const u32 W = 240, H = 4;  // 20 columns per stop
  Child c(W, H, true, kRampProgram);
  RendererState* r = c.r;
  const u64 e = c.entity(quat{0, 0, 0, 1});
  EcsPostProcessing p = {};
  p.tonemap_mode = TONEMAP_REINHARD;
  // The filter has to be white for the block to equal the neutral one checked below; the zero
  // initialisation above would leave it black.
  p.color_filter = EcsColor{1, 1, 1, 1};
  set(c.w, e, "EcsPostProcessing", p);
  std::vector<u8> base = c.frames(2, true);
  // The same block given directly draws the same picture.
  PostProcessingParams direct;
  post_processing_neutral(&direct);
  direct.tonemap_mode = TONEMAP_REINHARD;
  // The comparison covers the whole struct, so the canvas texture, which the component does not
  // set here, is taken from the renderer's own block.
  direct.canvas_texture = renderer_get_post_processing(r)->canvas_texture;
  CK(memcmp(renderer_get_post_processing(r), &direct, sizeof(direct)) == 0);
  p.exposure = 1;  // one stop up: the ramp moves 20 columns left
  set(c.w, e, "EcsPostProcessing", p);
  std::vector<u8> up = c.frames(2, true);
  CK(renderer_get_post_processing(r)->exposure == 1.0f);
  u32 worst = 0, moved = 0;
  // The ramp varies only along x, so one middle row stands for the picture.
  const u32 row = (H / 2) * W * 4;
  // With one stop more, column x should show what column x + 20 showed before: column 100 held
  // 2^-0.975 and now gives 2^0.025, the base value of column 120. The last 20 columns have no
  // partner and are left out.
  for (u32 x = 0; x + 20 < W && base.size() == (size_t)W * H * 4 && up.size() == base.size(); x++) {
    for (u32 k = 0; k < 3; k++) {
      const u8 a = up[row + x * 4 + k], b = base[row + (x + 20) * 4 + k];
      const u32 diff = a > b ? a - b : b - a;
      if (diff > worst) worst = diff;
      moved += up[row + x * 4 + k] != base[row + x * 4 + k];
    }
  }
  fprintf(stderr, "exposure ramp: worst %u codes against the base 20 columns on, %u values moved\n", worst, moved);
  // A flat picture would match its shifted self, so more than 240 of the 660 values must also
  // differ from the same column before.
  CK(worst <= 2 && moved > W);
}

// A KTX 1.1 cube of RGBA8 faces (one level).
std::vector<u8> cube_ktx(u32 size, const std::vector<u8>& faces) {
  std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  // Writes the low byte first, as the endianness word of the header declares.
  auto put = [&](u32 v) {
    for (u32 b = 0; b < 4; b++) f.push_back((u8)(v >> (8 * b)));
  };
  const u32 words[13] = {KTX_ENDIAN_LITTLE, 0x1401, 1, 0x1908, 0x8058, 0x1908, size, size, 0, 0, 6, 1, 0};
  for (u32 w : words) put(w);
  // For a cube the size field counts one face, not all six: 64 bytes for size 4, while 384 bytes
  // of faces follow.
  put(size * size * 4);
  f.insert(f.end(), faces.begin(), faces.end());
  return f;
}

// An HdrEnvironmentBlobAsset whose cube reference names `cube_path` (its handle left 0).
std::vector<u8> environment_blob(const char* cube_path) {
  // The path text starts at byte 96 and the total is rounded up to 16. For the 15 characters of
  // cooked/sky_cube that makes 112 bytes, and the zero fill supplies the terminator.
  const u32 root = 96, len = (u32)strlen(cube_path);
  std::vector<u8> b((root + len + 1 + 15) & ~15u, 0);
  BlobAssetRef* ref = (BlobAssetRef*)(b.data() + sizeof(BlobAssetHeader));
  // The offset counts from the end of the header, where the reference itself begins, not from the
  // start of the blob.
  ref->path.offset = (i32)(root - sizeof(BlobAssetHeader));
  ref->path.len = len;
  ref->type_size = 1;
  ref->typehash = reflect_typehash("u8");
  memcpy(b.data() + root, cube_path, len);
  blob_header_fill((BlobAssetHeader*)b.data(), "HdrEnvironmentBlobAsset", b.size());
  return b;
}

void write_bytes(const char* path, const std::vector<u8>& bytes) {
  FILE* f = fopen(path, "wb");
  CK(f != nullptr);
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Steps and commits at least once, then until no load is in flight or 2000 rounds have passed. It
// does not report which, so the caller must check that the asset is ready.
void settle(AssetSystem* s) {
  for (u32 i = 0; i < 2000 && (i == 0 || asset_loads_in_flight(s)); i++) {
    asset_load_step(s, 0);
    asset_commit(s, 1);
    usleep(1000);
  }
}

void probe_environment() {
  // The type table is rebuilt only when the environment type is missing. The builtin types and the
  // asset types both have to be in before it is finalized.
  if (!type_table_find(reflect_typehash("HdrEnvironmentBlobAsset"))) {
    type_table_reset();
    u32 n = 0;
    const TypeInfo* const* b = reflect_builtin_types(&n);
    type_table_register(b, n);
    asset_register_reflect_types();
    type_table_finalize();
  }
  char tmpl[] = "/tmp/qx_ecs_probe_XXXXXX";
  CK(mkdtemp(tmpl) != nullptr);
  // Asset paths are relative to the working directory, so the test moves into its temporary
  // directory and needs the old one to return.
  char old[4096];
  CK(getcwd(old, sizeof old) != nullptr);
  CK(chdir(tmpl) == 0);
  CK(system("mkdir -p cooked") == 0);
  const u32 size = 4;
  std::vector<u8> faces(6 * size * size * 4);
  // One face is 64 bytes, and each starts 205 codes after the one before, modulo 256: 0, 205, 154,
  // 103, 52, 1. Swapped or repeated faces therefore fail the comparison.
  for (size_t i = 0; i < faces.size(); i++) faces[i] = (u8)(i * 7 + i / 64 * 13);
  // The asset system loads the cube as the reference's dependency, its path with the suffix of
  // the cooked cube format.
  write_bytes("cooked/sky_cube_bc6h.ktx", cube_ktx(size, faces));
  write_bytes("cooked/sky.qxa", environment_blob("cooked/sky_cube"));
  {
    // The inner scope destroys the world before the directory is left and deleted. The ramp is
    // drawn only to have frames; its picture is not compared.
    Child c(64, 48, true, kRampProgram);
    // The probe is made while its environment is not loaded yet.
    AssetLoadDesc d = {};
    d.path = "cooked/sky.qxa";
    d.type_name = "HdrEnvironmentBlobAsset";
    const u64 env = asset_load(c.assets, &d);
    CK(ecs_renderer_handle_valid(env) && !asset_is_ready(c.assets, env));
    const u64 e = c.entity(quat{0, 0, 0, 1});
    EcsReflectionProbe p = {};
    p.size[0] = p.size[1] = p.size[2] = 4;
    p.source.type_size = 96;
    p.source.typehash = reflect_typehash("HdrEnvironmentBlobAsset");
    p.source.handle = env;
    set(c.w, e, "EcsReflectionProbe", p);
    c.frames(1, true);
    const u64 inst_id = ecs_component_register(c.w, sizeof(EcsReflectionProbeInstance), alignof(EcsReflectionProbeInstance),
                                               "EcsReflectionProbeInstance");
    const EcsReflectionProbeInstance* inst = (const EcsReflectionProbeInstance*)ecs_get(c.w, e, inst_id);
    CK(inst && inst->cube_texture == 0);
    // The environment and its cube load; the next frame makes the cube without any change to the
    // component.
    settle(c.assets);
    CK(asset_is_ready(c.assets, env));
    c.frames(1, true);
    // Fetched again after the frames, not reused, since a flush may move component data.
    inst = (const EcsReflectionProbeInstance*)ecs_get(c.w, e, inst_id);
    CK(inst && ecs_renderer_handle_valid(inst->cube_texture));
    if (inst && ecs_renderer_handle_valid(inst->cube_texture)) {
      CK(gpu_get_texture_kind(inst->cube_texture) == (u32)GPU_TEXTURE_CUBE);
      for (u32 f = 0; f < 6; f++) {
        std::vector<u8> got = gpu_test_read_texture(inst->cube_texture, 0, f, 4);
        // The slice of the source bytes for face f; face 2, for instance, is bytes 128 to 191.
        const std::vector<u8> want(faces.begin() + f * size * size * 4, faces.begin() + (f + 1) * size * size * 4);
        CK(got == want);
      }
      const GpuTexture cube = inst->cube_texture;
      c.frames(2, true);
      inst = (const EcsReflectionProbeInstance*)ecs_get(c.w, e, inst_id);
      CK(inst && inst->cube_texture == cube);  // made once
    }
  }
  // The directory is left before it is removed.
  CK(chdir(old) == 0);
  std::string rm = std::string("rm -rf ") + tmpl;
  CK(system(rm.c_str()) == 0);
}

}  // namespace

TEST(EcsLightingGpu, SphereLitThroughEntitiesMatchesTheReference) {
  // The size passed here matches the one the body gives its Child. The result is the child's count
  // of failed checks, and the global g it changes belongs to that process alone.
  EXPECT_EQ(renderer_child([] { lit_sphere(); }, 96, 64), 0);
}

TEST(EcsLightingGpu, PostProcessingExposureMovesTheRamp) {
  EXPECT_EQ(renderer_child([] { exposure_ramp(); }, 240, 4), 0);
}

TEST(EcsLightingGpu, ProbeEnvironmentReadyLaterGivesItsKtxCube) {
  EXPECT_EQ(renderer_child([] { probe_environment(); }, 64, 48), 0);
}
