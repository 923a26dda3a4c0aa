// The lit surface reading the reflection probes, on lavapipe through the real frame: a box room
// (3 m a side, every wall emissive grey but the +X wall, which is red) holds one box-projected
// probe captured from its centre, and a mirror sphere (white metal, smoothness 1) sits at that
// centre. Every sphere pixel shows the wall its reflected ray meets leaving the room from the
// sphere's surface (box projection), checked where that differs from the wall the bare direction
// would name from the probe's centre; the probe's nine SH coefficients equal numpy's projection
// of the captured faces read back. Made rough and white, the sphere takes the SH as its ambient
// light (redder facing the red wall); without the probe's box around it the sphere shows no wall.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/probes.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

constexpr u32 W = 96, H = 96;
constexpr f32 kHalf = 1.5f;    // the room's half size (centred on the origin)
constexpr f32 kRadius = 0.75f;  // the sphere's, at the origin
constexpr f32 kMargin = 0.2f;  // a reflected hit this close to a wall's edge is not judged

f32 half_to_f32(u16 h) {
  const u32 s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  f32 v = e == 0 ? ldexpf((f32)m, -24) : e == 31 ? (m ? NAN : INFINITY) : ldexpf((f32)(m | 1024), (i32)e - 25);
  return s ? -v : v;
}

v3 xform(const mat4& m, v3 p, f32 w, f32* out_w) {
  f32 o[4];
  for (u32 r = 0; r < 4; r++) o[r] = m.m[r] * p.x + m.m[4 + r] * p.y + m.m[8 + r] * p.z + m.m[12 + r] * w;
  *out_w = o[3];
  return v3{o[0], o[1], o[2]};
}

f32 dot(v3 a, v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
v3 add(v3 a, v3 b, f32 t) { return v3{a.x + b.x * t, a.y + b.y * t, a.z + b.z * t}; }
v3 unit(v3 a) {
  const f32 l = sqrtf(dot(a, a));
  return v3{a.x / l, a.y / l, a.z / l};
}

// The wall a ray from o along d (inside the room) leaves through: 0 +X, 1 -X, 2 +Y, 3 -Y, 4 +Z,
// 5 -Z; -1 when the exit lies within the margin of the wall's edges.
int exit_wall(v3 o, v3 d, f32 margin) {
  const f32 O[3] = {o.x, o.y, o.z}, D[3] = {d.x, d.y, d.z};
  f32 best = 1e30f;
  int axis = 0;
  for (int a = 0; a < 3; a++) {
    if (fabsf(D[a]) < 1e-9f) continue;
    const f32 t = ((D[a] > 0 ? kHalf : -kHalf) - O[a]) / D[a];
    if (t < best) best = t, axis = a;
  }
  const v3 x = add(o, d, best);
  const f32 X[3] = {x.x, x.y, x.z};
  for (int a = 0; a < 3; a++)
    if (a != axis && fabsf(X[a]) > kHalf - margin) return -1;
  return axis * 2 + (D[axis] > 0 ? 0 : 1);
}

// A UV sphere of unit radius with outward normals.
u64 upload_sphere(RendererState* r) {
  const u32 seg = 48, rings = 24;
  std::vector<v3> pos, nrm;
  std::vector<v4> tan;
  std::vector<v2> uv;
  std::vector<u16> idx;
  for (u32 j = 0; j <= rings; j++)
    for (u32 i = 0; i <= seg; i++) {
      const f32 th = 3.14159265f * (f32)j / (f32)rings, ph = 6.2831853f * (f32)i / (f32)seg;
      const v3 p = {sinf(th) * cosf(ph), cosf(th), sinf(th) * sinf(ph)};
      pos.push_back(p), nrm.push_back(p);
      tan.push_back(v4{-sinf(ph), 0, cosf(ph), 1});
      uv.push_back(v2{(f32)i / (f32)seg, (f32)j / (f32)rings});
    }
  for (u32 j = 0; j < rings; j++)
    for (u32 i = 0; i < seg; i++) {
      const u16 a = (u16)(j * (seg + 1) + i), b = (u16)(a + seg + 1);
      idx.insert(idx.end(), {a, (u16)(a + 1), b, (u16)(a + 1), (u16)(b + 1), b});
    }
  SubMeshDesc sd = {};
  sd.vertex_count = (u32)pos.size();
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = (u32)idx.size();
  return renderer_upload_submesh(r, &sd);
}

u64 upload_quad(RendererState* r) {
  std::vector<v3> pos = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, nrm(4, v3{0, 0, 1});
  std::vector<v4> tan(4, v4{1, 0, 0, 1});
  std::vector<v2> uv = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<u16> idx = {0, 1, 2, 0, 2, 3};
  SubMeshDesc sd = {};
  sd.vertex_count = 4;
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = 6;
  return renderer_upload_submesh(r, &sd);
}

void mirror_sphere_in_a_room() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  GpuRenderTargetDesc od = {};
  od.name = "probe shading output";
  od.width = W, od.height = H;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  const GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_target = output;
  d.output_width = W, d.output_height = H;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.msaa_samples = 1;
  d.reflection_probes_enabled = 1;
  const RendererReflectionProbesInitDesc pd = {32, 1, 0, 0, 0};
  memcpy(&d.probe_settings, &pd, sizeof(pd));
  RendererState* r = renderer_init(&d);
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  CK(f != nullptr);
  if (!f) return;
  const f32 exposure = renderer_get_exposure(r);
  const u64 quad = upload_quad(r), sphere = upload_sphere(r);
  // Six inward walls: black bases glowing grey, the +X wall red.
  const f32 s45 = 0.70710678f;
  const struct {
    v3 at;
    f32 q[4];
  } walls[6] = {{{kHalf, 0, 0}, {0, -s45, 0, s45}}, {{-kHalf, 0, 0}, {0, s45, 0, s45}}, {{0, kHalf, 0}, {s45, 0, 0, s45}},
                {{0, -kHalf, 0}, {-s45, 0, 0, s45}}, {{0, 0, kHalf}, {0, 1, 0, 0}},   {{0, 0, -kHalf}, {0, 0, 0, 1}}};
  u64 wall_instances[6];
  for (u32 i = 0; i < 6; i++) {
    const u64 m = renderer_clone_material(r, renderer_default_material(r));
    material_set_color(r, m, "color", ColorF32{0, 0, 0, 1});
    material_set_float(r, m, "smoothness", 0.0f);
    material_set_color(r, m, "emission_color", i == 0 ? ColorF32{1, 0, 0, 1} : ColorF32{0.3f, 0.3f, 0.3f, 1});
    material_set_float(r, m, "emission_intensity", 0.5f / exposure);
    RendererSubmeshInstanceDesc id = {};
    id.submesh = quad;
    id.material = m;
    id.transform = RendererTransform{{walls[i].at.x, walls[i].at.y, walls[i].at.z}, {walls[i].q[0], walls[i].q[1], walls[i].q[2], walls[i].q[3]}, {kHalf, kHalf, kHalf}};
    wall_instances[i] = renderer_instantiate_submesh(r, &id);
    CK(wall_instances[i] != 0);
  }
  const u64 mirror = renderer_clone_material(r, renderer_default_material(r));
  material_set_color(r, mirror, "color", ColorF32{1, 1, 1, 1});
  material_set_float(r, mirror, "metallic", 1.0f);
  material_set_float(r, mirror, "smoothness", 1.0f);
  RendererSubmeshInstanceDesc sid = {};
  sid.submesh = sphere;
  sid.material = mirror;
  sid.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {kRadius, kRadius, kRadius}};
  CK(renderer_instantiate_submesh(r, &sid) != 0);
  // The probe fills the room; it captures the walls (capture list bit 0), not the sphere.
  RendererReflectionProbeDesc prd = {};
  prd.size = v3{2 * kHalf, 2 * kHalf, 2 * kHalf};
  prd.intensity = 1.0f;
  prd.box_projection = 1;
  prd.interior = 1;
  prd.cull_mask = 1;
  const u64 probe = renderer_create_reflection_probe(r, &prd);
  CK(probe != 0);
  const RendererCaptureList list = {wall_instances, 6, 0};
  renderer_reflection_probes_set_capture_list(r, 0, &list);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0.0f, 0.3f, 1.35f};
  cd.target = v3{0, 0, 0};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  cam.near_plane = 0.05f, cam.far_plane = 20.0f;
  camera_update(&cam, W, H);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  fr.clear_color[3] = 1.0f;
  auto frames = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
  };
  for (u32 i = 0; i < 20 && !f->finished; i++) frames(1);
  frames(3);
  CK(f->finished == 1 && f->faces_captured == 6);
  CK(f->last_instances > 0);
  // The SH against numpy's projection of the faces at the level it read (16 x 16).
  {
    std::vector<f32> all;
    for (u32 fc = 0; fc < 6; fc++) {
      std::vector<u8> raw = gpu_test_read_texture(f->scratch_cube, 1, fc, 8);
      CK(raw.size() == 16u * 16u * 8u);
      for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        u16 h;
        memcpy(&h, &raw[i], 2);
        all.push_back(half_to_f32(h));
      }
    }
    gpu_begin_frame();
    gpu_queue_buffer_read(f->sh_buffer);
    gpu_end_frame();
    gpu_wait_idle();
    f32 sh[9 * 4] = {};
    CK(gpu_get_buffer_read(f->sh_buffer, 0, sh, sizeof(sh)) == 1);
    char path[] = "/tmp/qx_probe_room_sh_XXXXXX";
    const int fd = mkstemp(path);
    CK(fd >= 0 && all.size() == 6u * 16u * 16u * 4u);
    if (fd >= 0) {
      CK(write(fd, all.data(), all.size() * 4) == (ssize_t)(all.size() * 4));
      close(fd);
      const std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering_effects/sh_reference.py " + path + " 16";
      FILE* p = popen(cmd.c_str(), "r");
      f32 ref[27] = {};
      u32 got = 0;
      while (p && got < 27 && fscanf(p, "%f", &ref[got]) == 1) got++;
      if (p) pclose(p);
      unlink(path);
      CK(got == 27);
      u32 bad = 0;
      for (u32 k = 0; k < 9; k++)
        for (u32 c = 0; c < 3; c++)
          if (fabsf(sh[k * 4 + c] - ref[k * 3 + c]) > 1e-3f && bad++ < 6)
            fprintf(stderr, "room sh %u.%u: gpu %f numpy %f\n", k, c, sh[k * 4 + c], ref[k * 3 + c]);
      CK(bad == 0);
      // The red wall on +X: band 1's x coefficient (index 3) leans red.
      CK(ref[0] > 0.1f && ref[3 * 3 + 0] > 0.2f && ref[3 * 3 + 0] > 5.0f * fabsf(ref[3 * 3 + 1]));
    }
  }
  // The mirror sphere against the walls its reflected rays meet.
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  if (img.size() != (size_t)W * H * 4) return;
  std::vector<u8> on_sphere((size_t)W * H, 0);
  std::vector<f32> normal_x((size_t)W * H, 0.0f);
  u32 judged = 0, right = 0, red_seen = 0, grey_seen = 0, projection_matters = 0, projection_right = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      // The pixel's ray and its four corners' (all on the sphere: no silhouette pixels).
      bool all_hit = true;
      v3 p = {}, dir = {};
      for (u32 c = 0; c < 5 && all_hit; c++) {
        const f32 fx = c < 4 ? (f32)x + (f32)(c & 1) : (f32)x + 0.5f, fy = c < 4 ? (f32)y + (f32)(c >> 1) : (f32)y + 0.5f;
        const f32 nx = fx / (f32)W * 2.0f - 1.0f, ny = 1.0f - fy / (f32)H * 2.0f;
        f32 wa, wb;
        v3 a = xform(cam.inv_view_proj, v3{nx, ny, 1.0f}, 1.0f, &wa), b = xform(cam.inv_view_proj, v3{nx, ny, 0.5f}, 1.0f, &wb);
        a = v3{a.x / wa, a.y / wa, a.z / wa}, b = v3{b.x / wb, b.y / wb, b.z / wb};
        const v3 dd = unit(v3{b.x - a.x, b.y - a.y, b.z - a.z});
        const v3 o = cam.pos;
        const f32 bq = dot(o, dd), cq = dot(o, o) - kRadius * kRadius, disc = bq * bq - cq;
        if (disc <= 0.0f) {
          all_hit = false;
          break;
        }
        if (c == 4) p = add(o, dd, -bq - sqrtf(disc)), dir = dd;
      }
      if (!all_hit) continue;
      on_sphere[(size_t)y * W + x] = 1;
      const v3 n = unit(p);
      normal_x[(size_t)y * W + x] = n.x;
      const v3 refl = add(dir, n, -2.0f * dot(dir, n));
      const int wall = exit_wall(p, refl, kMargin), naive = exit_wall(v3{0, 0, 0}, refl, 0.05f);
      if (wall < 0) continue;
      const u8* px = &img[((size_t)y * W + x) * 4];
      const bool red = px[0] > 60 && px[0] > 3 * px[1] && px[0] > 3 * px[2];
      const bool grey = px[0] > 30 && abs((int)px[0] - (int)px[1]) < 12 && abs((int)px[1] - (int)px[2]) < 12;
      const bool ok = wall == 0 ? red : grey;
      judged++;
      right += ok;
      red_seen += wall == 0 && red;
      grey_seen += wall != 0 && grey;
      if (naive >= 0 && (naive == 0) != (wall == 0)) {
        projection_matters++;
        projection_right += ok;
      }
    }
  fprintf(stderr, "mirror sphere: %u pixels judged, %u right (red %u, grey %u); %u where box projection matters, %u right\n", judged,
          right, red_seen, grey_seen, projection_matters, projection_right);
  CK(judged > 1000);
  CK(red_seen > 100 && grey_seen > 100);
  CK(right * 100 >= judged * 98);
  CK(projection_matters > 20);
  CK(projection_right * 100 >= projection_matters * 95);
  // A rough white sphere takes the probe's SH as its ambient light: redder on the red wall's side.
  material_set_float(r, mirror, "metallic", 0.0f);
  material_set_float(r, mirror, "smoothness", 0.0f);
  frames(2);
  img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  f64 toward = 0, away = 0;
  u32 n_toward = 0, n_away = 0;
  for (size_t i = 0; img.size() == (size_t)W * H * 4 && i < (size_t)W * H; i++) {
    if (!on_sphere[i]) continue;
    const f64 redness = (f64)img[i * 4] - (f64)img[i * 4 + 1];
    if (normal_x[i] > 0.4f) toward += redness, n_toward++;
    if (normal_x[i] < -0.4f) away += redness, n_away++;
  }
  CK(n_toward > 50 && n_away > 50);
  if (n_toward && n_away) {
    fprintf(stderr, "rough sphere: red minus green %.1f codes facing the red wall, %.1f facing away\n", toward / n_toward, away / n_away);
    CK(toward / n_toward > 15.0 && toward / n_toward > 3.0 * fabs(away / n_away));
  }
  // With the probe's box moved away the sphere shows no red wall (no environment here either).
  prd.position = v3{10, 0, 0};
  renderer_set_reflection_probe(r, probe, &prd);
  frames(2);
  img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  CK(img.size() == (size_t)W * H * 4);
  u32 red_left = 0;
  for (size_t i = 0; img.size() == (size_t)W * H * 4 && i < (size_t)W * H; i++) {
    const u8* px = &img[i * 4];
    red_left += on_sphere[i] && px[0] > 60 && px[0] > 3 * px[1] && px[0] > 3 * px[2];
  }
  CK(red_left == 0);
  renderer_destroy_reflection_probe(r, probe);
  frames(1);
  tctx_set_current(previous);
}

}  // namespace

TEST(ReflectionProbes, MirrorSphereShowsTheRoomThroughTheProbeOnTheDevice) {
  EXPECT_EQ(renderer_child(mirror_sphere_in_a_room, W, H), 0);
}
