// The drawings on the table on lavapipe: seven pen strokes, one in each ink, drawn through the
// tools' gizmo calls and the renderer over a felt-green background. At the projected points of
// each stroke the picture carries that stroke's ink (blended at its 0.96 alpha over the
// background) within a small tolerance, and is nearer to it than to any other ink; between the
// strokes the background stays.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/gizmos/gizmos.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

using namespace erb_test;

namespace {

const u32 kW = 160, kH = 120;

f32 to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }
f32 to_srgb(f32 c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f; }

struct Px {
  i32 r, g, b;
};

Px at(const std::vector<u8>& img, i32 x, i32 y) {
  const u8* p = &img[((u32)y * kW + (u32)x) * 4];
  return Px{p[0], p[1], p[2]};
}

i32 distance(Px a, Px b) { return std::max(abs(a.r - b.r), std::max(abs(a.g - b.g), abs(a.b - b.b))); }

}  // namespace

TEST(TtToolsGpu, EachInkShowsOnItsStroke) {
  int fails = renderer_child(
      [] {
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "tools strokes";
        od.width = kW, od.height = kH;
        od.color_count = 1;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        od.needs_depth = 1;
        GpuRenderTarget output = gpu_make_render_target(&od);
        RendererInitDesc rd = {};
        rd.output_target = output;
        rd.output_width = kW, rd.output_height = kH;
        rd.dynamic_quality_off = 1;
        RendererState* r = renderer_init(&rd);
        GizmoInitDesc gd = {};
        gd.renderer = r;
        GizmoSystem* gizmos = gizmos_create(&gd);
        gizmos_attach_to_renderer(gizmos, r);

        EcsWorld* w = ecs_world_create();
        EcsRigidBodyWorldDesc d = world_desc();
        ecs_rigidbody_init(w, &d);
        tt_table_singletons_init(w, nullptr, nullptr);
        TtToolsState* t = tt_tools_init(w, nullptr);
        CK(t != nullptr);
        if (!t) return;
        // Ink i: a straight pen stroke of 8 points across the table at z = -0.18 + 0.06 i.
        for (u32 i = 0; i < 7; ++i) {
          TtStroke s = {};
          s.kind = TT_DRAW_PEN;
          s.seat = i & 3u;
          s.color = i;
          s.count = 8;
          for (u32 k = 0; k < 8; ++k) {
            s.points[k][0] = -0.2f + 0.4f * (f32)k / 7.0f;
            s.points[k][1] = -0.18f + 0.06f * (f32)i;
          }
          tt_stroke_add(t, &s);
        }
        CK(t->stroke_count == 7);

        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{0.0f, 0.75f, 0.3f};
        cd.target = v3{0.0f, 0.0f, 0.0f};
        cd.fov = 40.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, kW, kH);

        const f32 felt[3] = {0.10f, 0.32f, 0.20f};  // sRGB
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        for (u32 c = 0; c < 3; ++c) fr.clear_color[c] = felt[c];  // the output keeps the clear value as given
        fr.clear_color[3] = 1.0f;
        for (u32 i = 0; i < 2; i++) {
          gpu_begin_frame();
          tt_drawings_render(gizmos, w);
          GizmoFlushDesc fd = {};
          fd.camera = &cam;
          fd.from_game = 1;
          gizmos_flush(gizmos, &fd);
          renderer_draw_frame(r, &fr);
          gpu_end_frame();
        }
        gpu_wait_idle();
        std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        CK(img.size() == kW * kH * 4);
        if (img.size() != kW * kH * 4) return;

        // The background as drawn, read far from every stroke.
        const Px ground = at(img, 4, 4);
        Px inks[7];
        for (u32 i = 0; i < 7; ++i) {
          const v4 ink = tt_draw_ink_color(w, i);
          f32 lin[3];
          for (u32 c = 0; c < 3; ++c) {
            const f32 g = to_linear((c == 0 ? ground.r : c == 1 ? ground.g : ground.b) / 255.0f);
            lin[c] = to_linear((&ink.x)[c]) * ink.w + g * (1.0f - ink.w);
          }
          inks[i] = Px{(i32)lroundf(to_srgb(lin[0]) * 255), (i32)lroundf(to_srgb(lin[1]) * 255),
                       (i32)lroundf(to_srgb(lin[2]) * 255)};
        }
        for (u32 i = 0; i < 7; ++i) {
          for (u32 k = 1; k < 7; ++k) {
            f32 p[2];
            camera_world_to_screen(&cam.view_proj, v3{-0.2f + 0.4f * (f32)k / 7.0f, 0.0112f, -0.18f + 0.06f * (f32)i}, kW,
                                   kH, p);
            // The nearest pixel of the line's few-pixel width to the wanted ink.
            Px best = {};
            i32 best_d = 1 << 20;
            for (i32 dy = -1; dy <= 1; ++dy) {
              const i32 x = (i32)p[0], y = (i32)p[1] + dy;
              if (x < 0 || y < 0 || x >= (i32)kW || y >= (i32)kH) continue;
              const Px got = at(img, x, y);
              if (distance(got, inks[i]) < best_d) best = got, best_d = distance(got, inks[i]);
            }
            bool nearest = true;
            for (u32 j = 0; j < 7; ++j)
              if (j != i && distance(best, inks[j]) < best_d) nearest = false;
            if (best_d > 12 || !nearest)
              fprintf(stderr, "ink %u point %u at (%.1f, %.1f): %d %d %d, want %d %d %d\n", i, k, p[0], p[1], best.r, best.g,
                      best.b, inks[i].r, inks[i].g, inks[i].b);
            CK(best_d <= 12);
            CK(nearest);
          }
          // Half-way to the next stroke: the background.
          if (i + 1 < 7) {
            f32 p[2];
            camera_world_to_screen(&cam.view_proj, v3{0.0f, 0.0112f, -0.15f + 0.06f * (f32)i}, kW, kH, p);
            CK(distance(at(img, (i32)p[0], (i32)p[1]), ground) <= 2);
          }
        }
        CK(distance(ground, Px{(i32)lroundf(felt[0] * 255), (i32)lroundf(felt[1] * 255), (i32)lroundf(felt[2] * 255)}) <= 2);

        tt_tools_release(w);
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}
