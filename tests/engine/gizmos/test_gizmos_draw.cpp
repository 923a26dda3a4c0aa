// The gizmo feature on lavapipe (validation on): an overlay line lands where the camera projects
// its points, with the requested pixel width; a scene-layer grid's lines lie where the projection
// puts the cell boundaries; behind a die, an overlay-layer line shows over it and a scene-layer
// line is covered by it; in a two-view frame each eye draws both lines from its own camera.
#include <math.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "engine/gizmos/gizmos.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"

namespace {

const u32 kW = 96, kH = 64;

struct Frame {
  GpuRenderTarget output;
  RendererState* r;
  GizmoSystem* gizmos;
  Camera cam;
};

void start(Frame* f, u32 views = 1) {
  GpuRenderTargetDesc od = {};
  od.name = "gizmo output";
  od.width = kW, od.height = kH;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = views;
  f->output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = f->output;
  d.output_width = kW, d.output_height = kH;
  d.view_count = views;
  d.dynamic_quality_off = 1;
  f->r = renderer_init(&d);
  GizmoInitDesc gd = {};
  gd.renderer = f->r;
  f->gizmos = gizmos_create(&gd);
  gizmos_attach_to_renderer(f->gizmos, f->r);
  CameraDesc cd = {};
  cd.pos = v3{0.3f, 2.0f, 3.0f};
  cd.target = v3{0, 0, 0};
  cd.fov = 50.0f;
  camera_init(&f->cam, &cd);
  camera_update(&f->cam, kW, kH);
}

template <typename Q>
std::vector<u8> draw(Frame* f, Q queue, const Camera* eyes = nullptr, u32 layer = 0) {
  RendererBeginFrameDesc fr = {};
  fr.camera = &f->cam;
  if (eyes) fr.views[0] = &eyes[0], fr.views[1] = &eyes[1];
  fr.clear_color[3] = 1.0f;
  for (u32 i = 0; i < 2; i++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);  // the die's program
    gpu_begin_frame();
    queue();
    GizmoFlushDesc fd = {};
    fd.camera = &f->cam;
    fd.from_game = 1;
    gizmos_flush(f->gizmos, &fd);
    renderer_draw_frame(f->r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  return gpu_test_read_texture(gpu_get_render_target_color(f->output, 0), 0, layer, 4);
}

void project(const Frame* f, const f32 p[3], f32 out[2]) { camera_world_to_screen(&f->cam.view_proj, v3{p[0], p[1], p[2]}, kW, kH, out); }

// Where channel c of the picture draws a nearly horizontal line from a to b as the camera sees
// it: the columns it lights span the projected ends (within a pixel) and each inner column's lit
// run is centred on the projected line (within a pixel). Returns the checks that failed.
u32 line_misses(const std::vector<u8>& img, const Camera* cam, const f32 a[3], const f32 b[3], u32 c) {
  f32 pa[2], pb[2];
  camera_world_to_screen(&cam->view_proj, v3{a[0], a[1], a[2]}, kW, kH, pa);
  camera_world_to_screen(&cam->view_proj, v3{b[0], b[1], b[2]}, kW, kH, pb);
  auto lit = [&](u32 x, u32 y) {
    const u8* p = &img[(y * kW + x) * 4];
    return p[c] > 100 && p[c] > p[(c + 1) % 3] + 60 && p[c] > p[(c + 2) % 3] + 60;
  };
  const f32 slope = (pb[1] - pa[1]) / (pb[0] - pa[0]);
  i32 first = -1, last = -1;
  u32 misses = 0, inner = 0;
  for (u32 x = 0; x < kW; x++) {
    u32 n = 0;
    f32 sum = 0;
    for (u32 y = 0; y < kH; y++)
      if (lit(x, y)) n++, sum += y + 0.5f;
    if (!n) continue;
    if (first < 0) first = (i32)x;
    last = (i32)x;
    const f32 cx = x + 0.5f;
    if (cx > pa[0] + 2 && cx < pb[0] - 2) {
      inner++;
      misses += fabsf(sum / n - (pa[1] + slope * (cx - pa[0]))) > 1.0f;
    }
  }
  fprintf(stderr, "channel %u: ends %.2f..%.2f, lit columns %d..%d, %u inner columns\n", c, pa[0], pb[0], first, last, inner);
  misses += first < 0 || fabsf(first + 0.5f - pa[0]) > 1.0f || fabsf(last + 0.5f - pb[0]) > 1.0f;
  misses += inner < 20;
  return misses;
}

}  // namespace

TEST(GizmosGpu, OverlayLineEndsAndWidth) {
  int fails = renderer_child(
      [] {
        Frame f;
        start(&f);
        const f32 a[3] = {-0.8f, 0.0f, 0.2f}, b[3] = {0.9f, 0.0f, 0.1f};
        const f32 white[4] = {1, 1, 1, 1};
        const f32 width = 5.0f;
        std::vector<u8> img = draw(&f, [&] { gizmos_line(f.gizmos, a, b, white, width, GIZMO_LAYER_OVERLAY); });
        CK(img.size() == kW * kH * 4);
        CK(f.gizmos->line_draws >= 2);
        if (img.size() != kW * kH * 4) return;
        f32 pa[2], pb[2];
        project(&f, a, pa);
        project(&f, b, pb);
        // The line is nearly horizontal on screen: per column, the lit pixels' count is the width
        // across the screen direction (width / cos of the slope); the lit columns span the ends.
        f32 slope = (pb[1] - pa[1]) / (pb[0] - pa[0]);
        f32 want = width * sqrtf(1 + slope * slope);
        i32 first = -1, last = -1;
        f32 worst = 0, total = 0;
        u32 inner = 0;
        for (u32 x = 0; x < kW; x++) {
          u32 lit = 0;
          for (u32 y = 0; y < kH; y++) lit += img[(y * kW + x) * 4] > 127;
          if (!lit) continue;
          if (first < 0) first = (i32)x;
          last = (i32)x;
          f32 cx = x + 0.5f;
          if (cx > pa[0] + 2 && cx < pb[0] - 2) {
            worst = fmaxf(worst, fabsf((f32)lit - want));
            total += (f32)lit;
            inner++;
            // The lit run is centred on the projected line.
            f32 sum = 0;
            for (u32 y = 0; y < kH; y++)
              if (img[(y * kW + x) * 4] > 127) sum += y + 0.5f;
            f32 centre = pa[1] + slope * (cx - pa[0]);
            CK(fabsf(sum / lit - centre) <= 1.0f);
          }
        }
        f32 mean = inner ? total / inner : 0;
        fprintf(stderr, "line ends %.2f..%.2f, lit columns %d..%d, mean width %.3f, worst column %.2f (want %.2f)\n",
                pa[0], pb[0], first, last, mean, worst, want);
        CK(first >= 0 && fabsf(first + 0.5f - pa[0]) <= 1.0f && fabsf(last + 0.5f - pb[0]) <= 1.0f);
        // Whole pixels per column: each within a pixel of the width, their mean within half a pixel.
        CK(inner > 20 && fabsf(mean - want) <= 0.5f && worst <= 1.01f);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}

TEST(GizmosGpu, GridLinesWhereTheProjectionPutsThem) {
  int fails = renderer_child(
      [] {
        Frame f;
        start(&f);
        GizmoGrid g = {};
        g.rotation[3] = 1;
        g.half_size_x = 1, g.half_size_z = 1;
        g.cell_size = 0.5f;
        g.extent = 100;
        for (u32 i = 0; i < 4; i++) g.line_color[i] = 1;
        g.layer = GIZMO_LAYER_OVERLAY;
        std::vector<u8> img = draw(&f, [&] { gizmos_grid(f.gizmos, &g); });
        CK(img.size() == kW * kH * 4);
        CK(f.gizmos->grid_draws >= 2);
        if (img.size() != kW * kH * 4) return;
        // Every bright pixel lies within a pixel and a half of a projected grid line (x or z a
        // multiple of 0.5 inside the square), and each of the five x = const lines shows.
        u32 bright = 0, stray = 0, hit_lines[5] = {};
        for (u32 y = 0; y < kH; y++)
          for (u32 x = 0; x < kW; x++) {
            if (img[(y * kW + x) * 4] < 160) continue;
            bright++;
            // The ray through the pixel meets y = 0 at (px, pz).
            v3 origin, dir;
            camera_screen_to_ray(&f.cam, x + 0.5f, y + 0.5f, kW, kH, &origin, &dir);
            f32 t = -origin.y / dir.y;
            f32 px = origin.x + dir.x * t, pz = origin.z + dir.z * t;
            f32 best = 1e9f;
            for (i32 k = -2; k <= 2; k++) {
              f32 pt[3] = {k * 0.5f, 0, fminf(fmaxf(pz, -1), 1)}, s[2];
              project(&f, pt, s);
              f32 d = fabsf(s[0] - (x + 0.5f)) + 0 * fabsf(s[1] - (y + 0.5f));
              if (d < 1.5f && fabsf(pz) <= 1.05f) hit_lines[k + 2]++;
              best = fminf(best, d);
              f32 qt[3] = {fminf(fmaxf(px, -1), 1), 0, k * 0.5f}, u[2];
              project(&f, qt, u);
              best = fminf(best, fabsf(u[1] - (y + 0.5f)));
            }
            if (best > 1.5f) stray++;
          }
        fprintf(stderr, "grid: %u bright pixels, %u away from a line; per line %u %u %u %u %u\n", bright, stray,
                hit_lines[0], hit_lines[1], hit_lines[2], hit_lines[3], hit_lines[4]);
        CK(bright > 100);
        CK(stray * 50 <= bright);
        for (u32 k = 0; k < 5; k++) CK(hit_lines[k] >= 5);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}

namespace {

// The die: a cube of side 0.8 around the origin (24 corners, a face's four sharing its normal).
void add_die(RendererState* r) {
  std::vector<v3> pos, nrm;
  std::vector<v4> tan;
  std::vector<v2> uv;
  std::vector<u16> idx;
  for (int f = 0; f < 6; f++) {
    const int k = f / 2;
    const f32 sign = f % 2 ? 1.0f : -1.0f;
    f32 n[3] = {0, 0, 0}, a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    n[k] = sign, a[(k + 1) % 3] = 1, b[(k + 2) % 3] = 1;
    if (sign < 0) std::swap(a, b);
    const u16 base = (u16)pos.size();
    for (int q = 0; q < 4; q++) {
      const f32 sa = (q == 1 || q == 2) ? 0.4f : -0.4f, sb = q >= 2 ? 0.4f : -0.4f;
      pos.push_back(v3{n[0] * 0.4f + a[0] * sa + b[0] * sb, n[1] * 0.4f + a[1] * sa + b[1] * sb,
                       n[2] * 0.4f + a[2] * sa + b[2] * sb});
      nrm.push_back(v3{n[0], n[1], n[2]});
      tan.push_back(v4{a[0], a[1], a[2], 1});
      uv.push_back(v2{sa + 0.5f, sb + 0.5f});
    }
    for (u16 i : {0, 1, 2, 0, 2, 3}) idx.push_back((u16)(base + i));
  }
  SubMeshDesc sd = {};
  sd.vertex_count = (u32)pos.size();
  sd.positions = pos.data(), sd.normals = nrm.data(), sd.tangents = tan.data(), sd.uvs = uv.data();
  sd.index_format = GPU_INDEX_FORMAT_U16;
  sd.indices = idx.data();
  sd.index_count = (u32)idx.size();
  RendererSubmeshInstanceDesc id = {};
  id.submesh = renderer_upload_submesh(r, &sd);
  id.material = renderer_default_material(r);
  id.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
  CK(renderer_instantiate_submesh(r, &id) != 0);
}

// Whether the ray through target point (x, y) meets the die.
bool on_die(const Frame* f, f32 x, f32 y) {
  v3 o, d;
  camera_screen_to_ray(&f->cam, x, y, kW, kH, &o, &d);
  const f32 org[3] = {o.x, o.y, o.z}, dir[3] = {d.x, d.y, d.z};
  f32 t0 = -1e30f, t1 = 1e30f;
  for (int k = 0; k < 3; k++) {
    if (fabsf(dir[k]) < 1e-9f) {
      if (fabsf(org[k]) > 0.4f) return false;
      continue;
    }
    f32 a = (-0.4f - org[k]) / dir[k], b = (0.4f - org[k]) / dir[k];
    if (a > b) std::swap(a, b);
    t0 = fmaxf(t0, a), t1 = fminf(t1, b);
  }
  return t0 <= t1 && t1 > 0;
}

}  // namespace

TEST(GizmosGpu, OverlayLineOverADieSceneLineCoveredByIt) {
  int fails = renderer_child(
      [] {
        Frame f;
        start(&f);
        add_die(f.r);
        RendererSceneSettings ss = {};
        ss.ambient = {1, 1, 1, 1};
        ss.ambient_intensity = 1.0f;
        renderer_set_scene_settings(f.r, &ss);
        // Two lines behind the die, across it: the overlay one red, the scene one green.
        const f32 oa[3] = {-1.4f, 0.0f, -0.6f}, ob[3] = {1.4f, 0.0f, -0.6f};
        const f32 sa[3] = {-1.4f, -0.3f, -0.6f}, sb[3] = {1.4f, -0.3f, -0.6f};
        const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
        std::vector<u8> img = draw(&f, [&] {
          gizmos_line(f.gizmos, oa, ob, red, 3.0f, GIZMO_LAYER_OVERLAY);
          gizmos_line(f.gizmos, sa, sb, green, 3.0f, GIZMO_LAYER_SCENE);
        });
        CK(img.size() == kW * kH * 4);
        if (img.size() != kW * kH * 4) return;
        auto is = [&](u32 x, u32 y, u32 c) {
          const u8* p = &img[(y * kW + x) * 4];
          return p[c] > 120 && p[c] > p[(c + 1) % 3] + 60 && p[c] > p[(c + 2) % 3] + 60;
        };
        // Per column crossed by a line: its pixels near the projected centre, where the die covers
        // the whole neighbourhood (3 pixels around) and where the die is nowhere near.
        u32 red_over = 0, red_over_seen = 0, green_over = 0, green_over_seen = 0, green_clear = 0, green_clear_seen = 0;
        for (int which = 0; which < 2; which++) {
          const f32* a = which ? sa : oa;
          const f32* b = which ? sb : ob;
          f32 pa[2], pb[2];
          project(&f, a, pa);
          project(&f, b, pb);
          for (u32 x = 0; x < kW; x++) {
            const f32 cx = x + 0.5f;
            if (cx < fminf(pa[0], pb[0]) + 3 || cx > fmaxf(pa[0], pb[0]) - 3) continue;
            const f32 cy = pa[1] + (pb[1] - pa[1]) * (cx - pa[0]) / (pb[0] - pa[0]);
            u32 covered = 0, near = 0;
            for (int dy = -3; dy <= 3; dy++)
              for (int dx = -3; dx <= 3; dx++) {
                const bool die = on_die(&f, cx + dx, cy + dy);
                covered += die, near += die;
              }
            bool seen = false;
            for (int dy = -2; dy <= 2; dy++) {
              const int y = (int)floorf(cy) + dy;
              if (y >= 0 && y < (int)kH) seen = seen || is(x, (u32)y, which ? 1 : 0);
            }
            if (covered == 49) {
              if (which) green_over++, green_over_seen += seen;
              else red_over++, red_over_seen += seen;
            } else if (near == 0 && which) {
              green_clear++, green_clear_seen += seen;
            }
          }
        }
        fprintf(stderr,
                "over the die: overlay line in %u of %u columns, scene line in %u of %u; beside it the scene line in %u "
                "of %u\n",
                red_over_seen, red_over, green_over_seen, green_over, green_clear_seen, green_clear);
        CK(red_over >= 8 && red_over_seen == red_over);
        CK(green_over >= 8 && green_over_seen == 0);
        CK(green_clear >= 8 && green_clear_seen == green_clear);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}

// A two-view frame draws each eye's gizmos from that eye's camera: the overlay line (red) and the
// scene line (green) land where each eye projects them, several pixels apart between the eyes.
TEST(GizmosGpu, StereoFrameDrawsEachEyesView) {
  int fails = renderer_child(
      [] {
        Frame f;
        start(&f, 2);
        CK(f.r->view_count == 2);
        if (f.r->view_count != 2) return;
        Camera eyes[2];
        for (u32 k = 0; k < 2; k++) {
          CameraDesc cd = {};
          cd.pos = v3{k ? 0.9f : -0.3f, 2.0f, 3.0f};
          cd.target = v3{k ? 0.6f : -0.6f, 0, 0};
          cd.fov = 50.0f;
          camera_init(&eyes[k], &cd);
          camera_update(&eyes[k], kW, kH);
        }
        const f32 oa[3] = {-0.8f, 0.0f, 0.2f}, ob[3] = {0.9f, 0.0f, 0.1f};
        const f32 sa[3] = {-0.8f, 0.0f, -0.5f}, sb[3] = {0.9f, 0.0f, -0.6f};
        const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
        auto queue = [&] {
          gizmos_line(f.gizmos, oa, ob, red, 3.0f, GIZMO_LAYER_OVERLAY);
          gizmos_line(f.gizmos, sa, sb, green, 3.0f, GIZMO_LAYER_SCENE);
        };
        std::vector<u8> img[2];
        img[0] = draw(&f, queue, eyes, 0);
        img[1] = gpu_test_read_texture(gpu_get_render_target_color(f.output, 0), 0, 1, 4);
        f32 e0[2], e1[2];
        camera_world_to_screen(&eyes[0].view_proj, v3{oa[0], oa[1], oa[2]}, kW, kH, e0);
        camera_world_to_screen(&eyes[1].view_proj, v3{oa[0], oa[1], oa[2]}, kW, kH, e1);
        CK(fabsf(e0[0] - e1[0]) > 6.0f);  // the eyes see the line's end apart
        for (u32 k = 0; k < 2; k++) {
          CK(img[k].size() == kW * kH * 4);
          if (img[k].size() != kW * kH * 4) return;
          CK(line_misses(img[k], &eyes[k], oa, ob, 0) == 0);
          CK(line_misses(img[k], &eyes[k], sa, sb, 1) == 0);
        }
        CK(f.gizmos->line_draws >= 2);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}
