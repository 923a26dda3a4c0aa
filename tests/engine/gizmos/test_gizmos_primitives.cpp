// Boxes and wire frames: the mesh table made from the five primitive meshes (the procedural
// generators' unit solids stand in for the cooked models), and on lavapipe (validation on) a solid
// box, a wire box and a half-transparent box drawn where the camera projects them, a box outside
// the frustum not at all.
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/gizmos/gizmos.h"
#include "engine/gizmos/gizmos_internal.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/procgen/procgen.h"
#include "engine/rendering/renderer_child.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_state.h"
#include "engine/rendering/renderer_geometry.h"

namespace {

// The five primitives within -0.5..0.5 (the hemisphere from 0 up), as the cooked models hold them.
struct Primitives {
  Arena* arena = ARENA_CREATE(64ull << 20, 1ull << 20);
  PgMesh meshes[GIZMO_PRIMITIVE_COUNT];
  SubMeshDesc descs[GIZMO_PRIMITIVE_COUNT] = {};
  Primitives() {
    for (u32 i = 0; i < GIZMO_PRIMITIVE_COUNT; ++i) pg_mesh_init(&meshes[i], arena, 64, 64);
    pg_box(&meshes[0], v3{1, 1, 1}, 1, 1, 1);
    PgSphereDesc sd = {};
    sd.radius = 0.5f, sd.width_segments = 24, sd.height_segments = 12;
    pg_sphere(&meshes[1], &sd);
    sd.theta_length = 3.1415927f / 2;
    sd.height_segments = 6;
    pg_sphere(&meshes[2], &sd);
    PgCylinderDesc cd = {};
    cd.radius_top = cd.radius_bottom = 0.5f, cd.height = 1, cd.radial_segments = 24;
    pg_cylinder(&meshes[3], &cd);
    cd.radius_top = 0;
    pg_cylinder(&meshes[4], &cd);
    for (u32 i = 0; i < GIZMO_PRIMITIVE_COUNT; ++i) {
      SubMeshDesc* d = &descs[i];
      d->vertex_count = meshes[i].positions.count;
      d->index_count = meshes[i].indices.count;
      d->index_format = GPU_INDEX_FORMAT_U32;
      d->indices = meshes[i].indices.data;
      d->positions = meshes[i].positions.data;
      d->normals = meshes[i].normals.data;
    }
  }
  ~Primitives() { arena_destroy(arena); }
};

v3 decode(const GizmoMeshTable* t, u32 v, const f32 lo[3], const f32 hi[3]) {
  const u32* w = t->words + (u64)v * GIZMO_VERTEX_WORDS;
  const f32 q[3] = {(f32)(w[0] & 0xFFFF) / 65535.0f, (f32)(w[0] >> 16) / 65535.0f, (f32)(w[1] & 0xFFFF) / 65535.0f};
  return v3{lo[0] + q[0] * (hi[0] - lo[0]), lo[1] + q[1] * (hi[1] - lo[1]), lo[2] + q[2] * (hi[2] - lo[2])};
}

}  // namespace

TEST(GizmoPrimitives, MeshTableHoldsEveryKindInOrder) {
  Primitives p;
  Arena* arena = ARENA_CREATE(64ull << 20, 1ull << 20);
  GizmoMeshTable t;
  ASSERT_TRUE(gizmos_mesh_table_build(p.descs, arena, &t));
  const u32 wire_indices[5] = {24, 192, 128, 136, 72};
  u32 next_index = 0;
  // Solids of the five primitives, then their wire forms, then the two made meshes.
  for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
    const GizmoKindEntry* e = &t.kinds[k];
    EXPECT_EQ(e->solid_first, next_index) << k;
    EXPECT_EQ(e->solid_count, p.descs[k].index_count) << k;
    next_index += e->solid_count;
    // Absolute indices, each the input's vertex, its position back within the quantisation step.
    const u32* in = (const u32*)p.descs[k].indices;
    f32 worst = 0;
    for (u32 i = 0; i < e->solid_count; ++i) {
      const u32 v = t.indices[e->solid_first + i];
      ASSERT_EQ(v, e->solid_base + in[i]);
      const v3 got = decode(&t, v, e->solid_min, e->solid_max), want = p.descs[k].positions[in[i]];
      worst = fmaxf(worst, fmaxf(fabsf(got.x - want.x), fmaxf(fabsf(got.y - want.y), fabsf(got.z - want.z))));
    }
    EXPECT_LE(worst, 1.0f / 65535.0f) << k;
    for (u32 a = 0; a < 3; ++a) EXPECT_GE(e->solid_min[a], k == 2 && a == 1 ? -1e-6f : -0.5f - 1e-6f) << k;
  }
  for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
    const GizmoKindEntry* e = &t.kinds[k];
    EXPECT_EQ(e->wire_first, next_index) << k;
    EXPECT_EQ(e->wire_count, wire_indices[k]) << k;
    EXPECT_EQ(e->wire_pairs, t.indices + e->wire_first) << k;
    next_index += e->wire_count;
    // Edge ends are the form's own vertices; decoded they lie on the form's bounds' box.
    f32 ref[GIZMO_WIRE_MAX_VERTICES][3];
    u16 pairs[GIZMO_WIRE_MAX_INDICES];
    f32 lo[3], hi[3];
    const u32 n = gizmos_wire_form(k, ref, pairs, lo, hi);
    for (u32 i = 0; i < e->wire_count; ++i) {
      ASSERT_LT(e->wire_pairs[i], n);
      const v3 got = decode(&t, e->wire_base + e->wire_pairs[i], e->wire_min, e->wire_max);
      const f32* want = ref[e->wire_pairs[i]];
      ASSERT_NEAR(got.x, want[0], 2e-5f);
      ASSERT_NEAR(got.y, want[1], 2e-5f);
      ASSERT_NEAR(got.z, want[2], 2e-5f);
    }
  }
  const u32 made[2][2] = {{98, 288}, {153, 768}};
  for (u32 k = GIZMO_KIND_QUARTER_RING; k < GIZMO_KIND_COUNT; ++k) {
    const GizmoKindEntry* e = &t.kinds[k];
    EXPECT_EQ(e->solid_first, next_index);
    EXPECT_EQ(e->solid_count, made[k - 5][1]);
    EXPECT_EQ(e->wire_first, e->solid_first);
    next_index += e->solid_count;
    for (u32 i = 0; i < e->solid_count; ++i) {
      const u32 v = t.indices[e->solid_first + i];
      ASSERT_TRUE(v >= e->solid_base && v < e->solid_base + made[k - 5][0]);
    }
  }
  EXPECT_EQ(t.index_count, next_index);
  EXPECT_EQ(t.kinds[GIZMO_KIND_SPHERE_OCTANT].solid_base + 153, t.vertex_count);
  arena_destroy(arena);
}

namespace {

const u32 kW = 160, kH = 90;
const u32 kFrames = 2;

struct BoxFrame {
  GpuRenderTarget output;
  RendererState* r;
  GizmoSystem* gizmos;
  Camera cam;
};

void start(BoxFrame* f, const Primitives* p) {
  GpuRenderTargetDesc od = {};
  od.name = "gizmo box output";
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
  CK(gizmos_build_meshes(f->gizmos, p->descs));
  CameraDesc cd = {};
  cd.pos = v3{0.4f, 1.5f, 3.0f};
  cd.target = v3{0, 0, 0};
  cd.fov = 50.0f;
  camera_init(&f->cam, &cd);
  camera_update(&f->cam, kW, kH);
}

void project(const BoxFrame* f, v3 p, f32 out[2]) { camera_world_to_screen(&f->cam.view_proj, p, kW, kH, out); }

// The box's eight corners: centre + rotation applied to (+-hx, +-hy, +-hz).
void corners(const f32 c[3], const f32 q[4], const f32 h[3], v3 out[8]) {
  const quat r = quat_normalize(quat{q[0], q[1], q[2], q[3]});
  for (u32 i = 0; i < 8; ++i) {
    const v3 l = {i & 1 ? h[0] : -h[0], i & 2 ? h[1] : -h[1], i & 4 ? h[2] : -h[2]};
    const v3 w = quat_rotate(r, l);
    out[i] = v3{c[0] + w.x, c[1] + w.y, c[2] + w.z};
  }
}

f32 cross2(const f32 o[2], const f32 a[2], const f32 b[2]) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Whether the pixel centre lies in the convex hull of the projected corners.
bool in_hull(f32 pts[8][2], f32 x, f32 y) {
  std::vector<std::vector<f32>> v;
  for (u32 i = 0; i < 8; ++i) v.push_back({pts[i][0], pts[i][1]});
  std::sort(v.begin(), v.end());
  std::vector<std::vector<f32>> h(16);
  int k = 0;
  for (int i = 0; i < 8; ++i) {
    while (k >= 2 && cross2(h[k - 2].data(), h[k - 1].data(), v[i].data()) <= 0) k--;
    h[k++] = v[i];
  }
  for (int i = 6, t = k + 1; i >= 0; --i) {
    while (k >= t && cross2(h[k - 2].data(), h[k - 1].data(), v[i].data()) <= 0) k--;
    h[k++] = v[i];
  }
  const f32 p[2] = {x, y};
  for (int i = 0; i + 1 < k; ++i)
    if (cross2(h[i].data(), h[i + 1].data(), p) < 0) return false;
  return true;
}

f32 segment_distance(const f32 a[2], const f32 b[2], f32 x, f32 y) {
  const f32 dx = b[0] - a[0], dy = b[1] - a[1];
  const f32 len2 = dx * dx + dy * dy;
  f32 t = len2 > 0 ? ((x - a[0]) * dx + (y - a[1]) * dy) / len2 : 0;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return hypotf(a[0] + t * dx - x, a[1] + t * dy - y);
}

}  // namespace

TEST(GizmoPrimitives, SolidAndWireBoxDrawWhereTheyProject) {
  static Primitives p;
  int fails = renderer_child(
      [] {
        BoxFrame f;
        start(&f, &p);
        const f32 red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
        const f32 ca[3] = {-0.8f, 0.0f, 0.0f}, cb[3] = {0.8f, 0.1f, 0.0f};
        const f32 qa[4] = {0, 0.3826834f, 0, 0.9238795f}, qb[4] = {0.2f, 0.1f, 0, 1};
        const f32 ha[3] = {0.4f, 0.3f, 0.35f}, hb[3] = {0.35f, 0.35f, 0.3f};
        // A half-transparent blue box between them, nearer the camera.
        const f32 blue[4] = {0, 0, 1, 0.5f}, cc[3] = {0.0f, -0.2f, 0.9f}, qc[4] = {0, 0, 0, 1}, hc[3] = {0.15f, 0.15f, 0.15f};
        const f32 far[3] = {50.0f, 0.0f, 0.0f};
        RendererBeginFrameDesc fr = {};
        fr.camera = &f.cam;
        fr.clear_color[3] = 1.0f;
        for (u32 i = 0; i < kFrames; i++) {
          gpu_begin_frame();
          gizmos_box(f.gizmos, ca, qa, ha, red, 0);
          gizmos_box(f.gizmos, cb, qb, hb, green, 1);
          gizmos_box(f.gizmos, cc, qc, hc, blue, 0);
          gizmos_box(f.gizmos, far, qc, hc, red, 0);  // outside the frustum: nothing
          GizmoFlushDesc fd = {};
          fd.camera = &f.cam;
          fd.from_game = 1;
          fd.wire_width = 2;
          gizmos_flush(f.gizmos, &fd);
          renderer_draw_frame(f.r, &fr);
          gpu_end_frame();
        }
        gpu_wait_idle();
        std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(f.output, 0), 0, 0, 4);
        CK(img.size() == kW * kH * 4);
        if (img.size() != kW * kH * 4) return;
        CK(f.gizmos->listed_count[1] == 1 && f.gizmos->listed_count[2] == 1 && f.gizmos->overlay_wire == 12);
        // Overlay boxes only, no transparent draw in the scene: the frame ran no transparent pass.
        CK(f.gizmos->listed_count[0] == 0);
        CK(!(f.r->passes_begun >> F3D_TRANSPARENT & 7));
        v3 a8[8], b8[8], c8[8];
        corners(ca, qa, ha, a8);
        corners(cb, qb, hb, b8);
        corners(cc, qc, hc, c8);
        f32 pa[8][2], pb[8][2], pc[8][2];
        for (u32 i = 0; i < 8; ++i) project(&f, a8[i], pa[i]), project(&f, b8[i], pb[i]), project(&f, c8[i], pc[i]);
        // The blended box: its hull, at most half its colour over the black clear.
        u32 c_both = 0, c_either = 0, c_max = 0;
        for (u32 y = 0; y < kH; ++y)
          for (u32 x = 0; x < kW; ++x) {
            const u8* px = &img[(y * kW + x) * 4];
            const bool got = px[2] > 40 && px[0] < 30 && px[1] < 30;
            const bool want = in_hull(pc, x + 0.5f, y + 0.5f);
            c_both += got && want, c_either += got || want;
            if (got) c_max = px[2] > c_max ? px[2] : c_max;
          }
        const f32 c_iou = c_either ? (f32)c_both / c_either : 0;
        // The solid box: its red pixels against the projected hull of its corners.
        u32 both = 0, either = 0, a_max = 0;
        for (u32 y = 0; y < kH; ++y)
          for (u32 x = 0; x < kW; ++x) {
            const u8* px = &img[(y * kW + x) * 4];
            const bool got = px[0] > 60 && px[1] < 30;
            if (got) a_max = px[0] > a_max ? px[0] : a_max;
            const bool want = in_hull(pa, x + 0.5f, y + 0.5f);
            both += got && want, either += got || want;
          }
        const f32 iou = either ? (f32)both / either : 0;
        // The wire box: every green pixel within the half width and a pixel of a projected edge,
        // and every edge's middle lit.
        const u32 edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
        u32 green_px = 0, stray = 0, mids = 0;
        for (u32 y = 0; y < kH; ++y)
          for (u32 x = 0; x < kW; ++x) {
            const u8* px = &img[(y * kW + x) * 4];
            if (!(px[1] > 100 && px[0] < 30)) continue;
            green_px++;
            f32 best = 1e9f;
            for (u32 e = 0; e < 12; ++e) best = fminf(best, segment_distance(pb[edges[e][0]], pb[edges[e][1]], x + 0.5f, y + 0.5f));
            stray += best > 2.0f;
          }
        for (u32 e = 0; e < 12; ++e) {
          const f32 mx = 0.5f * (pb[edges[e][0]][0] + pb[edges[e][1]][0]), my = 0.5f * (pb[edges[e][0]][1] + pb[edges[e][1]][1]);
          bool lit = false;
          for (i32 dy = -1; dy <= 1; ++dy)
            for (i32 dx = -1; dx <= 1; ++dx) {
              const i32 x = (i32)mx + dx, y = (i32)my + dy;
              if (x < 0 || y < 0 || x >= (i32)kW || y >= (i32)kH) continue;
              lit |= img[((u32)y * kW + (u32)x) * 4 + 1] > 100;
            }
          mids += lit;
        }
        fprintf(stderr, "solid box IoU %.3f (%u pixels); wire box %u green pixels, %u off its edges, %u of 12 middles lit\n",
                iou, either, green_px, stray, mids);
        fprintf(stderr, "blended box IoU %.3f (%u pixels), brightest blue %u (the opaque box's brightest red %u)\n", c_iou,
                c_either, c_max, a_max);
        CK(iou >= 0.95f);
        // Half its colour over the black clear: darker than the lit opaque box.
        CK(c_iou >= 0.95f && c_max + 20 <= a_max);
        CK(green_px > 100 && stray == 0 && mids == 12);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}

namespace {

f64 srgb_decode(f64 c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
f64 srgb_encode(f64 l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055; }

}  // namespace

// Overlay blending works in linear light on the sRGB output: a line of alpha 0.5 over the clear
// leaves half its linear colour, and a box of alpha 0.5 (drawn without culling, so its near and
// far faces both blend) leaves 1 - 0.5^2 = 0.75 of the opaque box's linear colour, pixel by pixel.
// The box faces the camera from afar, so its near and far faces take the same headlight. Mixing
// the encoded codes instead would leave 0.5 and 0.75 of the codes (far darker).
TEST(GizmoPrimitives, OverlayBlendsInLinearLight) {
  static Primitives p;
  int fails = renderer_child(
      [] {
        BoxFrame f;
        start(&f, &p);
        CameraDesc cd = {};
        cd.pos = v3{0, 0, 30};
        cd.target = v3{0, 0, 0};
        cd.fov = 6.0f;
        camera_init(&f.cam, &cd);
        camera_update(&f.cam, kW, kH);
        const f32 c[3] = {0, 0.2f, 0}, q[4] = {0, 0, 0, 1}, h[3] = {0.5f, 0.5f, 0.5f};
        const f32 la[3] = {-2.0f, -1.0f, 0}, lb[3] = {2.0f, -1.0f, 0};
        RendererBeginFrameDesc fr = {};
        fr.camera = &f.cam;
        fr.clear_color[3] = 1.0f;
        auto draw = [&](f32 alpha, bool shapes) {
          const f32 box_color[4] = {0.9f, 0.7f, 0.3f, alpha}, line_color[4] = {0.8f, 0.6f, 0.95f, alpha};
          for (u32 i = 0; i < kFrames; i++) {
            gpu_begin_frame();
            if (shapes) {
              gizmos_box(f.gizmos, c, q, h, box_color, 0);
              gizmos_line(f.gizmos, la, lb, line_color, 8.0f, 0);
            }
            GizmoFlushDesc fd = {};
            fd.camera = &f.cam;
            fd.from_game = 1;
            gizmos_flush(f.gizmos, &fd);
            renderer_draw_frame(f.r, &fr);
            gpu_end_frame();
            while (gpu_pipelines_pending()) usleep(1000);
          }
          gpu_wait_idle();
          return gpu_test_read_texture(gpu_get_render_target_color(f.output, 0), 0, 0, 4);
        };
        draw(1.0f, true);  // every pipeline ready before the pictures
        const std::vector<u8> clear = draw(1.0f, false), opaque = draw(1.0f, true), blended = draw(0.5f, true);
        CK(clear.size() == kW * kH * 4 && opaque.size() == clear.size() && blended.size() == clear.size());
        if (blended.size() != kW * kH * 4 || opaque.size() != blended.size() || clear.size() != blended.size()) return;
        // The line's pixels: its middle rows between its projected ends. The box's: pixels whose
        // neighbours within 2 px all show the opaque box (its sides project onto its rim).
        f32 l0[2], l1[2];
        project(&f, v3{la[0], la[1], la[2]}, l0);
        project(&f, v3{lb[0], lb[1], lb[2]}, l1);
        const f32 line_y = 0.5f * (l0[1] + l1[1]);
        auto box_lit = [&](i32 x, i32 y) {
          if (x < 0 || y < 0 || x >= (i32)kW || y >= (i32)kH) return false;
          const size_t at = ((size_t)y * kW + (size_t)x) * 4;
          return opaque[at] > clear[at] + 60 && fabsf((f32)y + 0.5f - line_y) > 8.0f;
        };
        const f64 weights[2] = {0.5, 0.75};
        u32 counted[2] = {0, 0}, code_fit[2] = {0, 0};
        f64 worst[2] = {0, 0};
        for (u32 y = 0; y < kH; ++y)
          for (u32 x = 0; x < kW; ++x) {
            u32 kind = 2;
            if (fabsf((f32)y + 0.5f - line_y) < 2.5f && (f32)x > l0[0] + 3 && (f32)x + 3 < l1[0]) kind = 0;
            bool inner = true;
            for (i32 dy = -2; dy <= 2; ++dy)
              for (i32 dx = -2; dx <= 2; ++dx) inner = inner && box_lit((i32)x + dx, (i32)y + dy);
            if (inner) kind = 1;
            if (kind == 2) continue;
            counted[kind]++;
            const size_t at = ((size_t)y * kW + x) * 4;
            for (u32 ch = 0; ch < 3; ++ch) {
              const f64 o = srgb_decode(opaque[at + ch] / 255.0), b = srgb_decode(clear[at + ch] / 255.0);
              const f64 want = srgb_encode(weights[kind] * o + (1.0 - weights[kind]) * b) * 255.0;
              worst[kind] = fmax(worst[kind], fabs(want - blended[at + ch]));
              const f64 code_mix = weights[kind] * opaque[at + ch] + (1.0 - weights[kind]) * clear[at + ch];
              code_fit[kind] += fabs(code_mix - blended[at + ch]) <= 2.0;
            }
          }
        fprintf(stderr,
                "line: %u pixels, worst %.2f codes from the linear mix (%u channels as the code mix); box: %u pixels, worst %.2f "
                "(%u)\n",
                counted[0], worst[0], code_fit[0], counted[1], worst[1], code_fit[1]);
        CK(counted[0] > 200 && counted[1] > 300);
        CK(worst[0] <= 2.0 && worst[1] <= 2.0);
      },
      kW, kH);
  EXPECT_EQ(fails, 0);
}
