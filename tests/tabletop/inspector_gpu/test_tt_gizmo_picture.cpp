// The transform gizmo of a selected piece on lavapipe: for the move, rotate and scale modes each
// axis handle shows its colour where the camera projects it (near the tip of an arrow or scale
// axis, on a ring where no other ring passes), and the handle under the pointer turns yellow while
// the others keep their colours.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/gizmos/gizmos.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_child.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"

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
