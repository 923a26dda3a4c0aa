// The table's overlays on screen: the game's own frame, started in this process on lavapipe with
// validation on, once the starter table rests (one sample, no dither, the camera still). A layout
// zone added to the table changes exactly the pixels around the segments the gizmo flush kept for
// it (each a band of its pixel width about its projection through the game camera: every changed
// pixel within a pixel of a band, the bands' centre lines drawn), in its cyan. Then the square snap
// grid: its outline's centre lines change, and the other changed pixels lie on the projected
// lines of its cells. Then the overlay layer at the output size: the ruler (Tab held while the
// pointer moves between two table points) and the keyboard cursor's ring (F6) each change the
// pixels of their segments' bands (IoU at least 0.9 within the bands' neighbourhood), in their
// colours.
#include "engine/gizmos/gizmos.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/host/host_args.h"
#include "engine/input/input_events.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/tt_grid.h"
#include "tabletop/tt_interact.h"
#include "tabletop/tt_overlays.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"
#include "tabletop/tt_zones.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 kW = 320, kH = 180;

void overlay_args(std::vector<const char*> args) {
  static std::vector<const char*> kept;
  kept = args;
  qx_args_set((i32)kept.size(), (char**)kept.data());
}

// The game in this process over the child's lavapipe device, one lane, frames of 1/60 s.
struct OverlayGame {
  tt_test::AppRun run;
  QxEngine* e;
  TtAppState* s;
  ThreadContext ctx;
  LaneGroup group{};
  explicit OverlayGame(const char* dir) {
    setenv("HOME", dir, 1);
    setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
    if (chdir(dir) != 0) CK(false);
    overlay_args({"pellimore", "--offscreen", "--fixed-dt"});
    e = run.engine;
    s = run.state;
    e->graphics = QX_GRAPHICS_OFFSCREEN;
    e->width = kW, e->height = kH;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    tt_app_init(e);
    CK(s->renderer != nullptr);
    if (s->renderer) {
      s->renderer->output_width = kW, s->renderer->output_height = kH;
      renderer_request_resize(s->renderer);
    }
  }
  void frames(u32 n) {
    for (u32 i = 0; i < n; ++i) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      e->dt = 1.0f / 60.0f;
      gpu_begin_frame();
      tt_app_frame(e);
      e->input.event_count = 0;  // the host hands each frame's events over once
      tctx_reset_temp();
      gpu_end_frame();
      e->time += e->dt;
      e->frame++;
    }
  }
  std::vector<u8> picture() {
    frames(1);
    const u32 drawn = (g_gpu->back_buffer_index + GPU_FRAME_SLOTS - 1) % GPU_FRAME_SLOTS;
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_image(g_gpu->back_buffers[drawn], GPU_STATE_PRESENT, 0, 0, 4);
    if (img.size() != (size_t)kW * kH * 4) img.assign((size_t)kW * kH * 4, 0);
    return img;
  }
  // The picture once two frames in a row are equal.
  std::vector<u8> still_picture() {
    std::vector<u8> a = picture();
    for (u32 i = 0; i < 60; ++i) {
      std::vector<u8> b = picture();
      if (a == b) return a;
      a.swap(b);
    }
    CK(!"the picture never stood still");
    return a;
  }
};

// The pixels whose centres lie within half the width of a segment's projection (a band without
// caps, as the line program draws it).
void rasterise_segments(const GizmoSegment* seg, u32 count, const mat4* view_proj, std::vector<u8>* mask) {
  for (u32 i = 0; i < count; ++i) {
    f32 a[2], b[2];
    camera_world_to_screen(view_proj, v3{seg[i].start[0], seg[i].start[1], seg[i].start[2]}, (f32)kW, (f32)kH, a);
    camera_world_to_screen(view_proj, v3{seg[i].end[0], seg[i].end[1], seg[i].end[2]}, (f32)kW, (f32)kH, b);
    const f32 half = 0.5f * seg[i].width;
    const i32 x0 = (i32)floorf(fminf(a[0], b[0]) - half), x1 = (i32)ceilf(fmaxf(a[0], b[0]) + half);
    const i32 y0 = (i32)floorf(fminf(a[1], b[1]) - half), y1 = (i32)ceilf(fmaxf(a[1], b[1]) + half);
    const f32 dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
    for (i32 y = y0 < 0 ? 0 : y0; y <= y1 && y < (i32)kH; ++y)
      for (i32 x = x0 < 0 ? 0 : x0; x <= x1 && x < (i32)kW; ++x) {
        const f32 px = x + 0.5f - a[0], py = y + 0.5f - a[1];
        const f32 t = len2 > 0 ? (px * dx + py * dy) / len2 : 0.0f;
        const f32 ex = px - t * dx, ey = py - t * dy;
        if (t >= 0.0f && t <= 1.0f && ex * ex + ey * ey <= half * half) (*mask)[(size_t)y * kW + x] = 1;
      }
  }
}

// The pixels the projected centre lines of the segments pass through.
void centre_pixels(const GizmoSegment* seg, u32 count, const mat4* view_proj, std::vector<u8>* mask) {
  for (u32 i = 0; i < count; ++i) {
    f32 a[2], b[2];
    camera_world_to_screen(view_proj, v3{seg[i].start[0], seg[i].start[1], seg[i].start[2]}, (f32)kW, (f32)kH, a);
    camera_world_to_screen(view_proj, v3{seg[i].end[0], seg[i].end[1], seg[i].end[2]}, (f32)kW, (f32)kH, b);
    const u32 steps = 4 * (u32)(fabsf(b[0] - a[0]) + fabsf(b[1] - a[1])) + 1;
    for (u32 k = 0; k <= steps; ++k) {
      const f32 x = a[0] + (b[0] - a[0]) * k / steps, y = a[1] + (b[1] - a[1]) * k / steps;
      if (x >= 0 && y >= 0 && x < kW && y < kH) (*mask)[(size_t)y * kW + (size_t)x] = 1;
    }
  }
}

// The mask grown by one pixel (eight neighbours).
std::vector<u8> grown(const std::vector<u8>& m) {
  std::vector<u8> out(m.size(), 0);
  for (i32 y = 0; y < (i32)kH; ++y)
    for (i32 x = 0; x < (i32)kW; ++x)
      for (i32 dy = -1; dy <= 1; ++dy)
        for (i32 dx = -1; dx <= 1; ++dx) {
          const i32 u = x + dx, v = y + dy;
          if (u >= 0 && v >= 0 && u < (i32)kW && v < (i32)kH && m[(size_t)v * kW + u]) out[(size_t)y * kW + x] = 1;
        }
  return out;
}

bool changed(const std::vector<u8>& a, const std::vector<u8>& b, size_t px) {
  for (u32 c = 0; c < 3; ++c)
    if (abs(a[4 * px + c] - b[4 * px + c]) > 24) return true;
  return false;
}

// The pixels an overlay-layer item changed against the bands of its flushed segments, counted
// within the bands' bounds grown by 10 pixels and left of max_x (the HUD changes pixels
// elsewhere: the keyboard hints, the ruler's label right of the pointer).
struct OverlayMatch {
  u32 want, got, both, either, tinted;
  f64 iou;
};

OverlayMatch overlay_match(const std::vector<u8>& before, const std::vector<u8>& after, const GizmoSegment* seg,
                           u32 count, const mat4* view_proj, f32 max_x, bool (*tint)(const u8* rgb)) {
  std::vector<u8> want((size_t)kW * kH, 0);
  rasterise_segments(seg, count, view_proj, &want);
  i32 x0 = (i32)kW, y0 = (i32)kH, x1 = -1, y1 = -1;
  for (size_t px = 0; px < want.size(); ++px)
    if (want[px]) {
      const i32 x = (i32)(px % kW), y = (i32)(px / kW);
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  OverlayMatch m = {};
  for (i32 y = std::max(0, y0 - 10); y <= std::min((i32)kH - 1, y1 + 10); ++y)
    for (i32 x = std::max(0, x0 - 10); x <= std::min((i32)kW - 1, x1 + 10) && x + 0.5f < max_x; ++x) {
      const size_t px = (size_t)y * kW + x;
      const bool w = want[px], g = changed(before, after, px);
      m.want += w, m.got += g, m.both += w && g, m.either += w || g;
      if (g) m.tinted += tint(&after[4 * px]);
    }
  m.iou = m.either ? (f64)m.both / m.either : 0;
  return m;
}

}  // namespace

TEST(TtOverlaysPicture, ZoneGridRulerAndCursorWhereTheyProject) {
  if (!getenv("TT_OVERLAYS_FRESH")) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string line = std::string("TT_OVERLAYS_FRESH=1 '") + exe +
                       "' --gtest_filter=TtOverlaysPicture.ZoneGridRulerAndCursorWhereTheyProject";
    int status = system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  char dir[] = "/tmp/tt_overlays_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int fails = renderer_child(
      [&] {
        OverlayGame g(dir);
        EcsWorld* w = g.s->world;
        RendererState* r = g.s->renderer;
        GizmoSystem* gz = (GizmoSystem*)g.s->gizmos;
        CK(r && gz);
        if (!r || !gz) return;
        CK(renderer_set_sample_count(r, 1));
        PostProcessingParams post = *renderer_get_post_processing(r);
        post.dither = 0;
        renderer_set_post_processing(r, &post);
        tt_table_grid(w)->mode = TT_GRID_OFF;
        g.s->access->welcome_open = 0;     // the player has closed the welcome panel
        tt_settings(w)->name_confirmed = 1;  // and has a name: the table takes the keys
        g.frames(90);
        const std::vector<u8> before = g.still_picture();
        const mat4 view_proj = g.s->camera.view_proj;
        u32 seen_before = 0;
        gizmos_flushed_lines(gz, 1, &seen_before);

        // A layout zone on the table's near half: its outline and middle line (scene layer).
        TableZone z = {};
        z.kind = TT_ZONE_LAYOUT;
        z.center[0] = 0.12f, z.center[1] = 0.16f;
        z.half[0] = 0.08f, z.half[1] = 0.05f;
        z.yaw = 0.3f;
        tt_zone_add(w, &z);
        const std::vector<u8> after = g.still_picture();
        CK(memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4)) == 0);
        std::vector<u8> want((size_t)kW * kH, 0);
        u32 n = 0;
        const GizmoSegment* seg = gizmos_flushed_lines(gz, 1, &n);
        printf("scene segments before %u, after %u\n", seen_before, n);
        CK(n == seen_before + 5);
        std::vector<u8> centre((size_t)kW * kH, 0);
        if (n > seen_before) {
          rasterise_segments(seg + seen_before, n - seen_before, &view_proj, &want);
          centre_pixels(seg + seen_before, n - seen_before, &view_proj, &centre);
        }
        const std::vector<u8> near = grown(want);
        std::vector<u8> changed_mask((size_t)kW * kH, 0);
        for (size_t px = 0; px < want.size(); ++px) changed_mask[px] = changed(before, after, px);
        const std::vector<u8> changed_near = grown(changed_mask);
        u32 both = 0, either = 0, cyan = 0, got_count = 0, got_near = 0, centre_count = 0, centre_got = 0, centre_near = 0;
        for (size_t px = 0; px < want.size(); ++px) {
          const bool got = changed_mask[px];
          centre_near += centre[px] && changed_near[px];
          both += want[px] && got;
          either += want[px] || got;
          got_count += got, got_near += got && near[px];
          centre_count += centre[px], centre_got += centre[px] && got;
          const u8* c = &after[4 * px];
          if (got) cyan += c[1] > c[0] + 30 && c[2] > c[0] + 30;
        }
        const f64 iou = either ? (f64)both / either : 0;
        printf("zone: IoU %.3f of the changed pixels and the bands; %u of %u changed pixels within a pixel of a band, "
               "%u of %u centre-line pixels changed (%u within a pixel of a change); %u changed pixels cyan\n",
               iou, got_near, got_count, centre_got, centre_count, centre_near, cyan);
        // The scene layer is drawn at the render size the frame picked and its lines' pixels can
        // fall half a pixel either way: every changed pixel within a pixel of a band, the bands'
        // centre lines drawn (the 1.5-pixel middle line misses some pixels its centre line
        // crosses), in the zone's cyan.
        CK(got_count > 40 && got_near == got_count);
        CK(centre_count > 40 && centre_near == centre_count && centre_got * 100 >= centre_count * 85);
        CK(cyan * 10 >= got_count * 9);

        // The snap grid: its outline's segments are among the changed pixels; the other changed
        // pixels lie on the projected lines of its cells.
        tt_table_grid(w)->mode = TT_GRID_SQUARE;
        const std::vector<u8> gridded = g.still_picture();
        u32 grids = 0;
        const GizmoGrid* gr = gizmos_flushed_grids(gz, &grids);
        CK(grids == 1);
        if (grids != 1) return;
        u32 m = 0;
        const GizmoSegment* s1 = gizmos_flushed_lines(gz, 1, &m);
        CK(m == n + 4);  // the outline, queued before the zone
        std::vector<u8> outline((size_t)kW * kH, 0);
        for (u32 i = 0; i < m; ++i) {
          const GizmoSegment& sg = s1[i];
          const bool on_edge = fabsf(fabsf(sg.start[0]) - gr->half_size_x) < 1e-4f ||
                               fabsf(fabsf(sg.start[2]) - gr->half_size_z) < 1e-4f;
          if (on_edge && fabsf(sg.start[1] - gr->center[1]) < 1e-5f && fabsf(sg.end[1] - gr->center[1]) < 1e-5f) {
            centre_pixels(&sg, 1, &view_proj, &outline);
          }
        }
        const std::vector<u8> outline_near = grown(outline);
        u32 outline_px = 0, outline_changed = 0, grid_changed = 0, stray = 0;
        for (size_t px = 0; px < outline.size(); ++px) {
          const bool ch = changed(after, gridded, px);
          if (outline[px]) outline_px++, outline_changed += ch;
          if (!ch || outline_near[px]) continue;
          grid_changed++;
          // The ray through the pixel meets the grid's plane at (x, z): within a pixel and a half
          // of a cell line?
          const u32 x = (u32)(px % kW), y = (u32)(px / kW);
          v3 o, d;
          camera_screen_to_ray(&g.s->camera, x + 0.5f, y + 0.5f, kW, kH, &o, &d);
          const f32 t = (gr->center[1] - o.y) / d.y;
          const f32 wx = o.x + d.x * t, wz = o.z + d.z * t;
          f32 best = 1e9f;
          for (u32 axis = 0; axis < 2; ++axis) {
            const f32 v = axis ? wz : wx;
            const f32 line = roundf(v / gr->cell_size) * gr->cell_size;
            v3 q = axis ? v3{wx, gr->center[1], line} : v3{line, gr->center[1], wz};
            f32 s[2];
            camera_world_to_screen(&view_proj, q, (f32)kW, (f32)kH, s);
            best = fminf(best, hypotf(s[0] - (x + 0.5f), s[1] - (y + 0.5f)));
          }
          if (best > 1.5f) stray++;
        }
        printf("grid: outline %u of %u pixels changed; %u other pixels changed, %u away from a cell line\n", outline_changed,
               outline_px, grid_changed, stray);
        CK(outline_px > 100 && outline_changed * 100 >= outline_px * 95);
        CK(grid_changed > 200 && stray * 20 <= grid_changed);

        // The ruler: Tab pressed with the pointer on the table at A, held while it moves to B.
        InputEvents* in = &g.e->input;
        const f32 ax = 80, ay = 128, bx = 185, by = 110;
        in->pointer_x = ax, in->pointer_y = ay;
        const std::vector<u8> unruled = g.still_picture();
        CK(tt_table_grab(w)->hover == 0);
        input_events_push(in, INPUT_EVENT_KEY_DOWN, QX_KEY_TAB, 0, 0);
        g.frames(1);
        in->pointer_x = bx, in->pointer_y = by;
        const std::vector<u8> ruled = g.still_picture();
        CK(memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4)) == 0);
        CK(tt_table_ruler(w)->active);
        u32 no = 0;
        const GizmoSegment* ov = gizmos_flushed_lines(gz, 0, &no);
        CK(no == 41);  // the line and a ring of 20 at each end
        if (no != 41) return;
        f32 pa[2], pb[2];
        camera_world_to_screen(&view_proj, v3{ov[0].start[0], ov[0].start[1], ov[0].start[2]}, (f32)kW, (f32)kH, pa);
        camera_world_to_screen(&view_proj, v3{ov[0].end[0], ov[0].end[1], ov[0].end[2]}, (f32)kW, (f32)kH, pb);
        printf("ruler: from (%.1f, %.1f), to (%.1f, %.1f) on screen; pointer at (%.0f, %.0f), then (%.0f, %.0f)\n", pa[0],
               pa[1], pb[0], pb[1], ax, ay, bx, by);
        CK(hypotf(pa[0] - ax, pa[1] - ay) < 3.0f && hypotf(pb[0] - bx, pb[1] - by) < 3.0f);
        const OverlayMatch rm = overlay_match(unruled, ruled, ov, no, &view_proj, bx + 16.0f, [](const u8* c) {
          return c[0] > c[2] + 40 && c[1] > c[2] + 40;  // its pale yellow
        });
        printf("ruler: IoU %.3f (%u band pixels, %u changed, %u both), %u changed pixels yellow\n", rm.iou, rm.want,
               rm.got, rm.both, rm.tinted);
        CK(rm.want > 150 && rm.iou >= 0.9 && rm.tinted * 10 >= rm.got * 9);

        // The keyboard cursor: F6 puts it on the grid cell under the camera's focus.
        input_events_push(in, INPUT_EVENT_KEY_UP, QX_KEY_TAB, 0, 0);
        const std::vector<u8> uncursored = g.still_picture();
        CK(!tt_table_ruler(w)->active);
        input_events_push(in, INPUT_EVENT_KEY_DOWN, QX_KEY_F1 + 5, 0, 0);
        g.frames(1);
        input_events_push(in, INPUT_EVENT_KEY_UP, QX_KEY_F1 + 5, 0, 0);
        const std::vector<u8> cursored = g.still_picture();
        CK(memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4)) == 0);
        CK(tt_table_grab(w)->kbd_active);
        ov = gizmos_flushed_lines(gz, 0, &no);
        CK(no == 24);
        const OverlayMatch cm = overlay_match(uncursored, cursored, ov, no, &view_proj, (f32)kW, [](const u8* c) {
          return c[1] > c[0] + 30 && c[2] > c[0] + 30;  // its cyan
        });
        printf("cursor: IoU %.3f (%u band pixels, %u changed, %u both), %u changed pixels cyan\n", cm.iou, cm.want, cm.got,
               cm.both, cm.tinted);
        CK(cm.want > 40 && cm.iou >= 0.9 && cm.tinted * 10 >= cm.got * 9);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
  const std::string rm = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}
