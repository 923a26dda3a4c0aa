// The transform gizmo of a selected piece on lavapipe: for the move, rotate and scale modes each
// axis handle shows its colour where the camera projects it (near the tip of an arrow or scale
// axis, on a ring where no other ring passes), and the handle under the pointer turns yellow while
// the others keep their colours; and the inspector panel with the gizmo bar drawn by the UI in the
// same frame beside the rotate gizmo, each element in its own background colour where the layout
// placed it and the rings clear of it in theirs.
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
#include "tabletop/tt_inspector.h"
#include "tabletop/ui/tt_inspector_panel.h"

extern QxEngine g_qx_engine;

using namespace erb_test;

namespace {

const u32 kW = 160, kH = 120;

struct Rgb {
  i32 r, g, b;
};
// The gizmo's colours as 8-bit sRGB.
const Rgb kRed = {245, 77, 71}, kGreen = {71, 230, 117}, kBlue = {77, 158, 250}, kYellow = {255, 235, 71};

// Whether a pixel within two of (x, y) has the colour within 40 codes in each channel.
bool colour_near(const std::vector<u8>& img, f32 x, f32 y, Rgb want) {
  for (i32 dy = -2; dy <= 2; ++dy)
    for (i32 dx = -2; dx <= 2; ++dx) {
      i32 px = (i32)x + dx, py = (i32)y + dy;
      if (px < 0 || py < 0 || px >= (i32)kW || py >= (i32)kH) continue;
      const u8* p = &img[((u32)py * kW + (u32)px) * 4];
      if (abs(p[0] - want.r) <= 40 && abs(p[1] - want.g) <= 40 && abs(p[2] - want.b) <= 40) return true;
    }
  return false;
}

}  // namespace

TEST(TtInspectorGpu, GizmoHandlesInTheirColoursAndTheActiveOneYellow) {
  int fails = renderer_child(
      [] {
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "inspector gizmo";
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
        TtMeshes meshes;
        memset(&meshes, 0, sizeof(meshes));
        tt_meshes_init(&meshes, w);
        TtInspectorState* s = tt_inspector_init(w);
        const v3 at = {0.05f, 0.02f, -0.03f};
        s->selected = tt_spawn_coin(w, &meshes, at, 1, "c");
        CK(s->selected != 0);
        const v3 pivot = ((const WorldTransform*)ecs_get(
                              w, s->selected,
                              ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform")))
                             ->position;

        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{pivot.x + 0.55f, pivot.y + 0.5f, pivot.z + 0.65f};
        cd.target = pivot;
        cd.fov = 30.0f;
        camera_init(&cam, &cd);
        camera_update(&cam, kW, kH);
        const f32 g = tt_gizmo_size(cam.pos, pivot);

        auto draw = [&]() {
          RendererBeginFrameDesc fr = {};
          fr.camera = &cam;
          fr.clear_color[3] = 1.0f;
          for (u32 i = 0; i < 2; i++) {
            gpu_begin_frame();
            tt_gizmo_draw(gizmos, w, &cam);
            GizmoFlushDesc fd = {};
            fd.camera = &cam;
            fd.from_game = 1;
            gizmos_flush(gizmos, &fd);
            renderer_draw_frame(r, &fr);
            gpu_end_frame();
          }
          gpu_wait_idle();
          return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        };
        auto screen = [&](v3 p, f32 out[2]) { camera_world_to_screen(&cam.view_proj, p, kW, kH, out); };

        // Where each mode shows its X, Y and Z handles: near the tip of the arrows and scale axes
        // (short of the cube a scale axis ends in), on each ring half-way between two axes.
        const v3 arrow[3] = {{0.78f, 0, 0}, {0, 0.78f, 0}, {0, 0, 0.78f}};
        // A ring's point (radius 0.92 g, about axis a) at angle t, and for each ring the point that
        // lies farthest on screen from the other two rings.
        auto ring_point = [&](u32 a, f32 t) {
          f32 c = 0.92f * cosf(t), d = 0.92f * sinf(t);
          return a == 0 ? v3{0, c, d} : a == 1 ? v3{c, 0, d} : v3{c, d, 0};
        };
        v3 ring[3];
        for (u32 a = 0; a < 3; ++a) {
          f32 best = -1;
          for (u32 i = 0; i < 72; ++i) {
            f32 here[2];
            screen(v3_add(pivot, v3_scale(ring_point(a, (f32)i * 0.0872665f), g)), here);
            f32 nearest = 1e9f;
            for (u32 b = 0; b < 3; ++b)
              for (u32 j = 0; b != a && j < 360; ++j) {
                f32 there[2];
                screen(v3_add(pivot, v3_scale(ring_point(b, (f32)j * 0.0174533f), g)), there);
                nearest = fminf(nearest, hypotf(here[0] - there[0], here[1] - there[1]));
              }
            if (nearest > best) best = nearest, ring[a] = ring_point(a, (f32)i * 0.0872665f);
          }
          CK(best > 6);  // clear of the other rings, even the wide yellow one
        }
        const Rgb colours[3] = {kRed, kGreen, kBlue};
        const struct {
          u32 mode;
          const v3* spots;
          const char* name;
        } modes[] = {{TT_GIZMO_MOVE, arrow, "move"}, {TT_GIZMO_ROTATE, ring, "rotate"}, {TT_GIZMO_SCALE, arrow, "scale"}};
        for (const auto& m : modes) {
          // Nothing under the pointer, then one handle (X for move, Y for rotate, Z for scale).
          for (u32 active : {(u32)TT_HANDLE_NONE, m.mode}) {
            s->gizmo_mode = m.mode;
            s->hover_handle = active;
            std::vector<u8> img = draw();
            CK(img.size() == kW * kH * 4);
            if (img.size() != kW * kH * 4) return;
            for (u32 a = 0; a < 3; ++a) {
              f32 p[2];
              screen(v3_add(pivot, v3_scale(m.spots[a], g)), p);
              Rgb want = active == a + 1 ? kYellow : colours[a];
              bool ok = colour_near(img, p[0], p[1], want);
              if (!ok) {
                const u8* px = &img[((u32)p[1] * kW + (u32)p[0]) * 4];
                fprintf(stderr, "%s, active %u: handle %u at (%.1f, %.1f) shows %u %u %u, want %d %d %d\n", m.name,
                        active, a + 1, p[0], p[1], px[0], px[1], px[2], want.r, want.g, want.b);
              }
              CK(ok);
            }
          }
        }
        // Off: nothing is drawn.
        s->gizmo_mode = TT_GIZMO_OFF;
        std::vector<u8> img = draw();
        u32 lit = 0;
        for (u32 i = 0; i + 3 < img.size(); i += 4) lit += img[i] > 40 || img[i + 1] > 40 || img[i + 2] > 40;
        CK(lit == 0);

        tt_inspector_release(w);
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
        arena_destroy(meshes.arena);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}

namespace {

UITextDimensions fixed_measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 4.0f, 9, 7}; }

// For each ring (radius 0.92 g about axis a), the point in gizmo units that lies farthest on screen
// from the other two rings; false when one comes within 6 pixels of another ring.
bool ring_spots(const Camera& cam, v3 pivot, f32 g, u32 w, u32 h, v3 out[3]) {
  auto ring_point = [](u32 a, f32 t) {
    f32 c = 0.92f * cosf(t), d = 0.92f * sinf(t);
    return a == 0 ? v3{0, c, d} : a == 1 ? v3{c, 0, d} : v3{c, d, 0};
  };
  auto screen = [&](v3 p, f32 o[2]) { camera_world_to_screen(&cam.view_proj, v3_add(pivot, v3_scale(p, g)), w, h, o); };
  bool clear = true;
  for (u32 a = 0; a < 3; ++a) {
    f32 best = -1;
    for (u32 i = 0; i < 72; ++i) {
      f32 here[2];
      screen(ring_point(a, (f32)i * 0.0872665f), here);
      f32 nearest = 1e9f;
      for (u32 b = 0; b < 3; ++b)
        for (u32 j = 0; b != a && j < 360; ++j) {
          f32 there[2];
          screen(ring_point(b, (f32)j * 0.0174533f), there);
          nearest = fminf(nearest, hypotf(here[0] - there[0], here[1] - there[1]));
        }
      if (nearest > best) best = nearest, out[a] = ring_point(a, (f32)i * 0.0872665f);
    }
    clear = clear && best > 6;
  }
  return clear;
}

}  // namespace

TEST(TtInspectorGpu, PanelAndBarBesideTheRotateGizmo) {
  int fails = renderer_child(
      [] {
        const u32 W = 400, H = 240;
        LaneGroup group{};
        ThreadContext ctx;
        tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
        tctx_set_current(&ctx);
        GpuRenderTargetDesc od = {};
        od.name = "inspector panel";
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
        access->ui_scale = 0.5f, access->window_width = (f32)W, access->window_height = (f32)H;

        EcsWorld* w = ecs_world_create();
        EcsRigidBodyWorldDesc d = world_desc();
        ecs_rigidbody_init(w, &d);
        tt_table_singletons_init(w, nullptr, nullptr);
        TtMeshes meshes;
        memset(&meshes, 0, sizeof(meshes));
        tt_meshes_init(&meshes, w);
        TtInspectorState* s = tt_inspector_init(w);
        s->selected = tt_spawn_coin(w, &meshes, v3{0.05f, 0.02f, -0.03f}, 1, "c");
        CK(s->selected != 0);
        tt_inspector_load_texts(s, w, s->selected);
        s->panel_open = 1;
        s->gizmo_mode = TT_GIZMO_ROTATE;
        s->hover_handle = TT_HANDLE_Y;
        const v3 pivot = ((const WorldTransform*)ecs_get(
                              w, s->selected,
                              ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform")))
                             ->position;
        TtUiKit kit = {};
        kit.access = access, kit.ui = ui, kit.world = w;
        InputSnapshot in = {};
        TtInspectorPanelRun run = {};
        run.meshes = &meshes;
        run.frame_time = 1.0f / 60.0f;
        auto declare = [&] {
          access->layer_mask = access->layer_request;
          access->layer_request = 0;
          access->focus_count = 0;
          ui_begin_frame(ui, &in, 1.0f / 60.0f);
          tt_inspector_panel(&kit, &in, &run);
          ui_end_frame(ui);
        };
        declare();
        lay_set_current_context(ui->layout);
        const UIElementData panel = lay_get_element_data(ui_id("InspectorPanel"));
        const UIElementData bar = lay_get_element_data(ui_id("GizmoBar"));
        CK(panel.found && bar.found);
        if (!panel.found || !bar.found) return;
        auto inside = [](const UIBox& b, f32 x, f32 y) {
          return x >= b.x - 3 && x <= b.x + b.width + 3 && y >= b.y - 3 && y <= b.y + b.height + 3;
        };

        // The camera turned so that the piece shows half-way across the room the panel leaves
        // (the panel docks to the right).
        const f32 free_mid = panel.box.x * 0.5f;
        Camera cam;
        CameraDesc cd = {};
        cd.pos = v3{pivot.x + 1.9f, pivot.y + 1.75f, pivot.z + 2.25f};
        cd.fov = 30.0f;
        auto unit = [](v3 v) { return v3_scale(v, 1.0f / sqrtf(v3_len_sq(v))); };
        const v3 right = unit(v3_cross(v3_sub(pivot, cd.pos), v3{0, 1, 0}));
        f32 p[2] = {0, 0};
        for (f32 shift = 0; shift < 2.0f; shift += 0.005f) {
          cd.target = v3_sub(pivot, v3_scale(right, -shift));
          camera_init(&cam, &cd);
          camera_update(&cam, W, H);
          camera_world_to_screen(&cam.view_proj, pivot, W, H, p);
          if (p[0] <= free_mid) break;
        }
        CK(fabsf(p[0] - free_mid) < 4);
        const f32 g = tt_gizmo_size(cam.pos, pivot);

        // Three frames: the first makes the UI's and the gizmos' pipelines.
        RendererBeginFrameDesc fr = {};
        fr.camera = &cam;
        fr.clear_color[3] = 1.0f;
        // The background each box's rectangle command asks for (read before the renderer takes
        // the frame's commands).
        UIColor fills[2] = {};
        u32 filled = 0;
        const char* const box_ids[2] = {"InspectorPanel", "GizmoBar"};
        for (u32 i = 0; i < 3; i++) {
          gpu_begin_frame();
          declare();
          UIRenderCommandArray cmds = ui_render_commands(ui);
          for (u32 b = 0; b < 2; ++b)
            for (i32 k = 0; k < cmds.length; k++)
              if (cmds.items[k].command_type == UI_RENDER_COMMAND_RECTANGLE && cmds.items[k].id == ui_id(box_ids[b]).id) {
                fills[b] = cmds.items[k].data.rectangle.color;
                filled |= 1u << b;
              }
          tt_gizmo_draw(gizmos, w, &cam);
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
        std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
        CK(img.size() == W * H * 4);
        if (img.size() != W * H * 4) return;
        auto shows = [&](f32 x, f32 y, Rgb want, i32 tolerance, i32 reach) {
          for (i32 dy = -reach; dy <= reach; ++dy)
            for (i32 dx = -reach; dx <= reach; ++dx) {
              i32 px = (i32)x + dx, py = (i32)y + dy;
              if (px < 0 || py < 0 || px >= (i32)W || py >= (i32)H) continue;
              const u8* q = &img[((u32)py * W + (u32)px) * 4];
              if (abs(q[0] - want.r) <= tolerance && abs(q[1] - want.g) <= tolerance && abs(q[2] - want.b) <= tolerance)
                return true;
            }
          const u8* q = &img[((u32)y * W + (u32)x) * 4];
          fprintf(stderr, "(%.1f, %.1f) shows %u %u %u, want %d %d %d\n", x, y, q[0], q[1], q[2], want.r, want.g, want.b);
          return false;
        };

        // Each box in the background colour its rectangle command asked for, over the black clear
        // colour, just inside its left edge (clear of the corner rounding and of any row).
        CK(filled == 3);
        const UIElementData* elements[2] = {&panel, &bar};
        for (u32 b = 0; b < 2; ++b) {
          const UIElementData* e = elements[b];
          const UIColor c = fills[b];
          const Rgb want = {(i32)lroundf(c.r * c.a / 255.0f), (i32)lroundf(c.g * c.a / 255.0f), (i32)lroundf(c.b * c.a / 255.0f)};
          CK(shows(e->box.x + 3, e->box.y + e->box.height * 0.5f, want, 3, 0));
        }
        // The rings beside the panel in their colours, Y (under the pointer) yellow, each where
        // neither the panel nor the bar covers it.
        const Rgb colours[3] = {kRed, kYellow, kBlue};
        v3 spot[3];
        CK(ring_spots(cam, pivot, g, W, H, spot));
        for (u32 a = 0; a < 3; ++a) {
          f32 q[2];
          camera_world_to_screen(&cam.view_proj, v3_add(pivot, v3_scale(spot[a], g)), W, H, q);
          CK(!inside(panel.box, q[0], q[1]) && !inside(bar.box, q[0], q[1]));
          CK(shows(q[0], q[1], colours[a], 40, 2));
        }

        ui_gpu_release(ui);
        delete access;
        tt_inspector_release(w);
        ecs_rigidbody_destroy(w);
        ecs_world_destroy(w);
        arena_destroy(meshes.arena);
      },
      400, 240);
  EXPECT_EQ(fails, 0);
}
