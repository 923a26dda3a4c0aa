// The drawings on the table on lavapipe: seven pen strokes, one in each ink, drawn through the
// tools' gizmo calls and the renderer over a felt-green background. At the projected points of
// each stroke the picture carries that stroke's ink (blended at its 0.96 alpha over the
// background) within a small tolerance, and is nearer to it than to any other ink; between the
// strokes the background stays. And a ping's tag and the hot-seat curtain drawn by the UI over the
// table: the tag where its point projects, the curtain's opaque cover over the whole view.
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/gizmos/gizmos.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/host/host_engine.h"
#include "engine/rendering/renderer_child.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_curtain_panel.h"
#include "tabletop/ui/tt_tool_panels.h"

extern QxEngine g_qx_engine;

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

namespace {

UITextDimensions fixed_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 4.0f, 9, 7}; }

}  // namespace

// A North ping's tag drawn by the UI over the table where its point projects, in its background with
// the seat-coloured border; then the hot-seat curtain over the whole view, its card in the middle.
TEST(TtToolsGpu, PingTagThenTheCurtainOverTheTable) {
  int fails = renderer_child(
      [] {
        const u32 W = 320, H = 200;
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "tools ui";
        od.width = W, od.height = H;
        od.color_count = 1;
        od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        od.needs_depth = 1;
        GpuRenderTarget output = gpu_make_render_target(&od);
        RendererInitDesc rd = {};
        rd.output_target = output;
        rd.output_width = W, rd.output_height = H;
        rd.dynamic_quality_off = 1;
        RendererState* r = renderer_init(&rd);
        GizmoInitDesc gd = {};
        gd.renderer = r;
        GizmoSystem* gizmos = gizmos_create(&gd);
        gizmos_attach_to_renderer(gizmos, r);
        g_qx_engine.width = W, g_qx_engine.height = H;
        UIInitDesc ud = {};
        ud.font_cache_dir = "";
        UISystem* ui = ui_create(&ud, nullptr);
        CK(ui_register_render_feature(ui, r) != 0);
        Lay_SetMeasureTextFunction(fixed_measure, ui);
        TtAccess* access = new TtAccess();
        access->ui_scale = 1.0f, access->window_width = (f32)W, access->window_height = (f32)H;

        EcsWorld* w = ecs_world_create();
        EcsRigidBodyWorldDesc d = world_desc();
        ecs_rigidbody_init(w, &d);
        tt_table_singletons_init(w, nullptr, nullptr);
        TtToolsState* t = tt_tools_init(w, nullptr);
        CK(t != nullptr);
        if (!t) return;
        const v3 spot = {-0.25f, 0.008f, 0.05f};
        tt_ping_add(w, 2, spot);
        t->pings[0].age = 0.3f;

        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{0.0f, 0.8f, 0.9f};
        cd.target = v3{0.0f, 0.0f, 0.0f};
        cd.fov = 40.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, W, H);

        TtUiKit kit = {};
        kit.access = access, kit.ui = ui, kit.world = w;
        InputSnapshot in = {};
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.clear_color[3] = 1.0f;
        // Three frames (the first makes the pipelines); the rectangle colours the UI asked for.
        auto draw = [&](const UIElementId* ids, u32 n, UIColor* fills) {
          u32 filled = 0;
          for (u32 i = 0; i < 3; i++) {
            gpu_begin_frame();
            access->layer_mask = access->layer_request;
            access->layer_request = 0;
            access->focus_count = 0;
            ui_begin_frame(ui, &in, 1.0f / 60.0f);
            tt_hotseat_curtain(&kit, &cam, (f32)W, (f32)H, &in);
            ui_end_frame(ui);
            UIRenderCommandArray cmds = ui_render_commands(ui);
            for (u32 b = 0; b < n; ++b)
              for (i32 k = 0; k < cmds.length; k++)
                if (cmds.items[k].command_type == UI_RENDER_COMMAND_RECTANGLE && cmds.items[k].id == ids[b].id)
                  fills[b] = cmds.items[k].data.rectangle.color, filled |= 1u << b;
            tt_drawings_render(gizmos, w);
            GizmoFlushDesc fd = {};
            fd.camera = &cam;
            fd.from_game = 1;
            gizmos_flush(gizmos, &fd);
            renderer_draw_frame(r, &fr);
            gpu_end_frame();
            if (i == 0)
              while (gpu_pipelines_pending()) sched_yield();
          }
          gpu_wait_idle();
          CK(filled == (1u << n) - 1);
          return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        };
        auto shows = [&](const std::vector<u8>& img, f32 x, f32 y, UIColor c, i32 tolerance) {
          const Px want = {(i32)lroundf(c.r * c.a / 255.0f), (i32)lroundf(c.g * c.a / 255.0f), (i32)lroundf(c.b * c.a / 255.0f)};
          const u8* q = &img[((u32)y * W + (u32)x) * 4];
          const Px got = {q[0], q[1], q[2]};
          if (distance(got, want) <= tolerance) return true;
          fprintf(stderr, "(%.1f, %.1f) shows %d %d %d, want %d %d %d\n", x, y, got.r, got.g, got.b, want.r, want.g, want.b);
          return false;
        };

        // The tag: centred where the ping's tag point projects, its background inside, the seat's border.
        const UIElementId tag_id[1] = {ui_idi("PingTag", 0)};
        UIColor tag_fill = {};
        std::vector<u8> img = draw(tag_id, 1, &tag_fill);
        CK(img.size() == W * H * 4);
        if (img.size() != W * H * 4) return;
        lay_set_current_context(ui->layout);
        const UIElementData tag = lay_get_element_data(ui_idi("PingTag", 0));
        CK(tag.found);
        if (!tag.found) return;
        f32 p[2];
        camera_world_to_screen(&cam.view_proj, v3{spot.x, 0.148f, spot.z}, W, H, p);
        CK(fabsf(tag.box.x + tag.box.width * 0.5f - p[0]) <= 1.0f);
        CK(fabsf(tag.box.y + tag.box.height * 0.5f - p[1]) <= 1.0f);
        CK(tag_fill.r == 14 && tag_fill.g == 18 && tag_fill.b == 24);
        CK(shows(img, tag.box.x + 4, tag.box.y + tag.box.height * 0.5f, tag_fill, 3));
        const UIColor north = tt_tool_seat_color(w, 2, 255);
        const UIColor edge = {north.r, north.g, north.b, 240};
        CK(shows(img, tag.box.x + 0.5f, tag.box.y + tag.box.height * 0.5f, edge, 40) ||
           shows(img, tag.box.x + 1.5f, tag.box.y + tag.box.height * 0.5f, edge, 40));
        // Outside the tag, away from the ping's rings: the black clear colour.
        CK(shows(img, 4, 4, UIColor{0, 0, 0, 255}, 2));

        // The curtain for North: the whole view in its cover colour, the card in the middle.
        t->curtain_up = 1;
        t->curtain_seat = 2;
        const UIElementId ids[2] = {ui_id("HotseatCurtain"), ui_id("HotseatCard")};
        UIColor fills[2] = {};
        img = draw(ids, 2, fills);
        CK(img.size() == W * H * 4);
        if (img.size() != W * H * 4) return;
        // The kit's cover is opaque: nothing of the table shows through, the tag neither.
        CK(fills[0].a == 255);
        for (f32 x : {3.0f, (f32)W - 4}) CK(shows(img, x, 3, fills[0], 3) && shows(img, x, (f32)H - 4, fills[0], 3));
        const UIElementData card = lay_get_element_data(ui_id("HotseatCard"));
        CK(card.found);
        if (card.found) {
          CK(fabsf(card.box.x + card.box.width * 0.5f - W * 0.5f) <= 1.0f);
          CK(fabsf(card.box.y + card.box.height * 0.5f - H * 0.5f) <= 1.0f);
          CK(shows(img, card.box.x + 4, card.box.y + card.box.height * 0.5f, fills[1], 4));
          const f32 x = tag.box.x + 4, y = tag.box.y + tag.box.height * 0.5f;
          const bool on_card = x >= card.box.x && x <= card.box.x + card.box.width && y >= card.box.y &&
                               y <= card.box.y + card.box.height;
          CK(shows(img, x, y, on_card ? fills[1] : fills[0], 4));
        }

        ui_gpu_release(ui);
        delete access;
        tt_tools_release(w);
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
      },
      320, 200);
  EXPECT_EQ(fails, 0);
}
