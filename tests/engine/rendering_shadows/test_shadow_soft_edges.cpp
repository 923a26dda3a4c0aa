// Soft shadows on lavapipe through the real frame (validation and synchronization validation
// silent): a square slab hangs at height h over a plane under a sun straight overhead whose disc
// has the angular radius a. Across the slab's straight edge the lit fraction of a plane point is
// the visible part of the sun's disc: with R = h tan(a) and x the point's distance past the
// edge's projection, f(x) = 1/2 + (u sqrt(1 - u^2) + asin(u)) / pi, u = clamp(x / R, -1, 1).
// Three pictures (sun and ambient with shadows; shadows off; ambient alone) give each plane
// pixel's visibility (shadowed - ambient) / (open - ambient), compared with f. With the source
// angle 0 the same edge is hard (within the kernel's reach). Shadows are switched on and off
// through the console's `rperf shadows=N`.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/commands/commands_registry.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"
#include "shadow_test_scene.h"

namespace {

constexpr u32 W = 128, H = 96;
constexpr f64 kEye[3] = {2.4, 0.0, 1.8};
constexpr f64 kLook[3] = {1.0, 0.0, 0.0};
constexpr f64 kFov = 40.0;
constexpr f64 kHeight = 1.0;  // the slab's underside over the plane
constexpr f64 kSlabHalf = 1.0;

f64 dot3(const f64* a, const f64* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void norm3(f64* v) {
  f64 l = sqrt(dot3(v, v));
  for (u32 k = 0; k < 3; k++) v[k] /= l;
}
void cross3(const f64* a, const f64* b, f64* o) {
  o[0] = a[1] * b[2] - a[2] * b[1], o[1] = a[2] * b[0] - a[0] * b[2], o[2] = a[0] * b[1] - a[1] * b[0];
}
f64 linear_of_code(u8 c) {
  f64 s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4);
}
// The visible fraction of a disc of radius R whose centre lies x past a straight edge.
f64 disc_fraction(f64 x, f64 R) {
  f64 u = R > 0 ? fmax(-1.0, fmin(1.0, x / R)) : (x >= 0 ? 1.0 : -1.0);
  return 0.5 + (u * sqrt(1 - u * u) + asin(u)) / M_PI;
}

RendererShadowsDesc soft_shadows() {
  RendererShadowsDesc sd = {};
  sd.resolution = 1024;
  sd.cascade_count = 1;
  sd.max_distance = 5.0f;
  return sd;
}

struct Scene : ShadowTestRenderer {
  Scene() : ShadowTestRenderer("soft shadow output", W, H, soft_shadows()) {
    if (!r) return;
    // One unit square facing +z; the plane and the slab (its underside faces the plane, so the
    // slab is the same square turned over) are instances of it.
    u64 square = 0, two_sided = 0;
    squares(&square, &two_sided);
    CK(caster(square, RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {4, 4, 1}}) != 0);
    CK(caster(two_sided, RendererTransform{{0, 0, (f32)kHeight}, {0, 0, 0, 1}, {(f32)kSlabHalf, (f32)kSlabHalf, 1}}) != 0);
    CameraDesc cd = {};
    cd.pos = v3{(f32)kEye[0], (f32)kEye[1], (f32)kEye[2]};
    cd.target = v3{(f32)kLook[0], (f32)kLook[1], (f32)kLook[2]};
    cd.fov = (f32)kFov;
    camera_init(&cam, &cd);
    camera_update(&cam, W, H);
  }
  std::vector<u8> picture(f32 sun, f32 ambient, u32 shadows, f32 source_angle_deg) {
    RendererDirectionalLight l = {};
    l.direction = v3{0, 0, -1};
    l.color = v3{1, 1, 1};
    l.intensity = sun;
    l.cast_shadows = 1;
    l.source_angle_deg = source_angle_deg;
    renderer_set_directional_lights(r, &l, 1);
    RendererSceneSettings ss = {};
    ss.ambient = ColorF32{1, 1, 1, 1};
    ss.ambient_intensity = ambient;
    renderer_set_scene_settings(r, &ss);
    renderer_set_exposure_ev100(r, 0.0f);
    // The console's switch (`rperf shadows=N`), as a player or a script turns shadows off.
    QxCommandCall call = {};
    call.args = shadows ? "shadows=1" : "shadows=0";
    renderer_rperf_command(&call, r);
    CK(renderer_shadows_feature(r)->enabled == shadows);
    return draw_and_read();
  }
};

struct EdgeFit {
  u32 pixels = 0;
  f64 worst = 0, mean_error = 0;
  u32 penumbra = 0;  // pixels strictly between dark and lit
};

// Each plane pixel near the slab's edge x = kSlabHalf (|y| < 0.6, away from the corners, seen past
// the slab) against the disc fraction of radius R.
EdgeFit fit_edge(const std::vector<u8>& shadowed, const std::vector<u8>& open, const std::vector<u8>& ambient, f64 R, f64 reach) {
  EdgeFit e;
  f64 fwd[3] = {kLook[0] - kEye[0], kLook[1] - kEye[1], kLook[2] - kEye[2]};
  norm3(fwd);
  const f64 ref[3] = {0, 1, 0};
  f64 right[3], up[3];
  cross3(fwd, ref, right);
  norm3(right);
  cross3(right, fwd, up);
  const f64 ty = tan(kFov * 0.5 * M_PI / 180.0), tx = ty * W / H;
  f64 error_sum = 0;
  for (u32 y = 0; y < H; y++)
    for (u32 x = 0; x < W; x++) {
      f64 d[3];
      for (u32 k = 0; k < 3; k++) d[k] = fwd[k] + right[k] * (2 * (x + 0.5) / W - 1) * tx + up[k] * (1 - 2 * (y + 0.5) / H) * ty;
      if (d[2] >= 0) continue;
      const f64 t = -kEye[2] / d[2];
      const f64 p[3] = {kEye[0] + d[0] * t, kEye[1] + d[1] * t, 0};
      // The slab hides the plane where the ray crosses its height inside it (with a margin).
      const f64 ts = (kHeight - kEye[2]) / d[2];
      const f64 s[2] = {kEye[0] + d[0] * ts, kEye[1] + d[1] * ts};
      if (fabs(s[0]) < kSlabHalf + 0.1 && fabs(s[1]) < kSlabHalf + 0.1) continue;
      const f64 past = p[0] - kSlabHalf;
      if (fabs(p[1]) > 0.6 || fabs(past) > reach) continue;
      const size_t at = ((size_t)y * W + x) * 4 + 1;
      const f64 lit = linear_of_code(open[at]), amb = linear_of_code(ambient[at]), got = linear_of_code(shadowed[at]);
      if (lit - amb < 0.1) continue;
      const f64 v = (got - amb) / (lit - amb), want = disc_fraction(past, R);
      const f64 err = fabs(v - want);
      e.pixels++;
      error_sum += err;
      e.worst = fmax(e.worst, err);
      e.penumbra += v > 0.1 && v < 0.9;
    }
  e.mean_error = e.pixels ? error_sum / e.pixels : 1.0;
  return e;
}

void soft_edge() {
  Scene s;
  RendererState* r = s.r;
  if (!r) return;
  ShadowsFeature* f = renderer_shadows_feature(r);
  CK(f != nullptr);
  if (!f) return;
  const f32 angle = 16.0f;  // full angular size of the sun's disc, degrees
  const f64 R = kHeight * tan(angle * 0.5 * M_PI / 180.0);
  const std::vector<u8> open = s.picture(1.0f, 0.25f, 0, angle);
  const std::vector<u8> ambient = s.picture(0.0f, 0.25f, 0, angle);
  const std::vector<u8> soft = s.picture(1.0f, 0.25f, 1, angle);
  CK(f->system.pcss_light_size > 0.14f && f->system.pcss_light_size < 0.141f && !f->system.pcss_off);
  const std::vector<u8> hard = s.picture(1.0f, 0.25f, 1, 0.0f);
  CK(soft.size() == (size_t)W * H * 4 && hard.size() == soft.size() && open.size() == soft.size() && ambient.size() == soft.size());
  if (soft.size() != (size_t)W * H * 4 || hard.size() != soft.size() || open.size() != soft.size() || ambient.size() != soft.size()) return;
  const EdgeFit e = fit_edge(soft, open, ambient, R, 2.5 * R);
  fprintf(stderr, "soft: R %.4f, %u pixels, %u in the penumbra, mean |error| %.4f, worst %.4f\n", R, e.pixels, e.penumbra, e.mean_error,
          e.worst);
  CK(e.pixels > 150 && e.penumbra > 40);
  CK(e.mean_error < 0.05 && e.worst < 0.2);
  // Without a source angle the edge is hard: the disc fraction of the kernel's reach (a few
  // cascade texels), so the soft edge's form does not fit it.
  const f64 texel = 2.0 * f->system.input.cascade_depth_m[0] / 8.0 / f->system.resolution;
  const EdgeFit h = fit_edge(hard, open, ambient, 0.0, 2.5 * R);
  const EdgeFit hs = fit_edge(hard, open, ambient, R, 2.5 * R);
  fprintf(stderr, "hard: texel %.4f, %u pixels, %u in the penumbra, mean |error| against a step %.4f, against the soft edge %.4f\n", texel,
          h.pixels, h.penumbra, h.mean_error, hs.mean_error);
  CK(h.penumbra * 4 < e.penumbra && hs.mean_error > 2 * e.mean_error);
}

}  // namespace

TEST(ShadowSoftEdges, PenumbraFollowsTheSunsDiscFraction) { EXPECT_EQ(renderer_child(soft_edge, W, H), 0); }
