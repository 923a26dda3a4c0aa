// The gizmo feature on lavapipe (validation on): an overlay line lands where the camera projects
// its points, with the requested pixel width; a scene-layer grid's lines lie where the projection
// puts the cell boundaries.
#include <math.h>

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

void start(Frame* f) {
  GpuRenderTargetDesc od = {};
  od.name = "gizmo output";
  od.width = kW, od.height = kH;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  f->output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = f->output;
  d.output_width = kW, d.output_height = kH;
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
std::vector<u8> draw(Frame* f, Q queue) {
  RendererBeginFrameDesc fr = {};
  fr.camera = &f->cam;
  fr.clear_color[3] = 1.0f;
  for (u32 i = 0; i < 2; i++) {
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
  return gpu_test_read_texture(gpu_get_render_target_color(f->output, 0), 0, 0, 4);
}

void project(const Frame* f, const f32 p[3], f32 out[2]) { camera_world_to_screen(&f->cam.view_proj, v3{p[0], p[1], p[2]}, kW, kH, out); }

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
