// The shadow provider's acceptance table, the shadow-view visibility test against a brute-force
// corner test, the order of resize callbacks, and the output mode and per-view matrices.
#include <random>
#include <string>
#include <vector>

#include "renderer_test_util.h"

namespace {

// Each test drives the renderer's service calls on a bare state from renderer_test_state, or on a
// heap-made view list, and checks return values, state fields and captured logs without drawing a
// frame. The tests write state fields such as shadows_enabled, inside_draw_frame and direct by
// hand to reach each condition. Because that state carries over from one call to the next, the
// statements within a test depend on their order. The empty fit and apply stubs exist to give a
// descriptor non-null callbacks.
void fit(void*, const Camera*, const SceneDirectionalLight*, RendererShadowSetup*, void*) {}
void apply(void*, void*) {}

TEST(RendererServices, ShadowProviderAcceptance) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  RendererFeatureDesc fd = {};
  fd.name = "shadows";
  fd.lighting_slots = 1u << RENDERER_LIGHTING_SHADOW;
  u32 sh = renderer_add_feature(r, &fd);
  fd.name = "plain";
  fd.lighting_slots = 0;
  u32 plain = renderer_add_feature(r, &fd);
  RendererShadowProviderDesc d = {};
  d.fit = fit;
  d.apply = apply;
  d.atlas_format = GPU_TEXTURE_FORMAT_R32F;
  d.view_count = 4;
  RenderLogCapture log;
  // Must be installed before the first refused call, since the count of 8 below is that call plus
  // seven table rows.
  log.install();
  const std::string refused = "renderer_set_shadow_provider: needs shadows_enabled, a live feature providing SHADOW, fit, apply and 1..4 views";
  EXPECT_EQ(renderer_set_shadow_provider(r, sh, &d), 0u);  // shadows off
  r->shadows_enabled = 1;
  // Row order matters because all rows share one renderer: the accepted 4-view row fixes the
  // caster capacity and atlas format that the rows after it are judged against.
  struct Row {
    const char* what;
    u32 feature;
    RendererShadowProviderDesc desc;
    u32 want;
  } rows[] = {
      {"not a SHADOW provider", plain, d, 0},
      {"stale handle", sh + (1u << 16), d, 0},
      {"no fit", sh, [&] { auto x = d; x.fit = nullptr; return x; }(), 0},
      {"no apply", sh, [&] { auto x = d; x.apply = nullptr; return x; }(), 0},
      {"0 views", sh, [&] { auto x = d; x.view_count = 0; return x; }(), 0},
      {"5 views", sh, [&] { auto x = d; x.view_count = 5; return x; }(), 0},
      {"4 views sizes the casters", sh, d, GPU_TEXTURE_FORMAT_R32F},
      {"5 views after", sh, [&] { auto x = d; x.view_count = 5; return x; }(), 0},
      {"2 views, same format", sh, [&] { auto x = d; x.view_count = 2; return x; }(), GPU_TEXTURE_FORMAT_R32F},
      {"another format", sh, [&] { auto x = d; x.atlas_format = GPU_TEXTURE_FORMAT_RG16F; return x; }(), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(renderer_set_shadow_provider(r, row.feature, &row.desc), row.want) << row.what;
  EXPECT_EQ(log.count(refused), 8u);
  EXPECT_EQ(log.count("renderer_set_shadow_provider: shadows must match the atlas format and fit the 4 views the caster buffers were sized for"), 1u);
  log.remove();
  // The last accepted row had 2 views; the refused format after it must leave that provider in
  // place.
  EXPECT_EQ(r->shadow_provider.view_count, 2u);
  EXPECT_EQ(renderer_shadow_provider_active(r), 0);  // not active this frame
  renderer_feature_get(r, sh)->active = 1;
  EXPECT_EQ(renderer_shadow_provider_active(r), 1);
  // Set by hand so that the reset to 0 on removal can be seen.
  r->shadow_views.count = 3;
  renderer_remove_feature(r, sh);
  EXPECT_EQ(renderer_shadow_provider_active(r), 0);
  EXPECT_EQ(r->shadow_views.count, 0u);
  r->inside_draw_frame = 1;
  // The death test runs the call in a child process, so the assert does not stop this one and the
  // arena is still destroyed.
  EXPECT_DEATH(renderer_set_shadow_provider(r, plain, &d), "assert triggered: renderer_set_shadow_provider: outside draw_frame");
  arena_destroy(a);
}

TEST(RendererServices, ShadowViewsVisibleAgainstCorners) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  RendererShadowViews* views = new RendererShadowViews();
  u32 seen = 0;
  for (int round = 0; round < 200; round++) {
    // Counts run from 1 to 32, so the top bit of the 32-bit result is exercised too.
    views->count = 1 + round % 32;
    for (u32 i = 0; i < views->count; i++)
      for (u32 k = 0; k < 6; k++) {
        v3 n = {u(rng), u(rng), u(rng)};
        f32 len = sqrtf(v3_dot(n, n));
        // With a unit normal, w is the origin's distance to the plane, here between 1 and 3; box
        // centres reach 3 on each axis, so boxes fall on both sides.
        views->views[i].planes[k] = v4{n.x / len, n.y / len, n.z / len, 2.0f + u(rng)};
      }
    f32 c[3] = {u(rng) * 3, u(rng) * 3, u(rng) * 3}, e[3] = {fabsf(u(rng)), fabsf(u(rng)), fabsf(u(rng))};
    f32 box[6] = {c[0] - e[0], c[1] - e[1], c[2] - e[2], c[0] + e[0], c[1] + e[1], c[2] + e[2]};
    u32 want = 0;
    for (u32 i = 0; i < views->count; i++) {
      // A view counts as visible when every plane has at least one corner on its non-negative
      // side. Different planes may be satisfied by different corners, so a box can pass while
      // lying outside the planes' common volume.
      bool all = true;
      for (u32 k = 0; k < 6; k++) {
        const v4& p = views->views[i].planes[k];
        bool any = false;
        for (u32 corner = 0; corner < 8; corner++) {
          // Each bit of corner picks max or min on one axis: corner 5 (binary 101) takes box[3],
          // box[1] and box[5].
          f32 x = box[(corner & 1) ? 3 : 0], y = box[(corner & 2) ? 4 : 1], z = box[(corner & 4) ? 5 : 2];
          any |= p.x * x + p.y * y + p.z * z + p.w >= 0.0f;
        }
        all &= any;
      }
      if (all) want |= 1u << i;
    }
    EXPECT_EQ(renderer_shadow_views_visible(views, box), want) << round;
    seen += __builtin_popcount(want);
  }
  // Guards against a vacuous pass in which both sides report almost nothing visible.
  EXPECT_GT(seen, 100u);
  // A box exactly touching a plane counts as visible; an empty list gives 0.
  views->count = 1;
  // A zero normal with w = 1 gives 1 for any point, so plane 0 alone decides the result.
  for (u32 k = 0; k < 6; k++) views->views[0].planes[k] = v4{0, 0, 0, 1};
  views->views[0].planes[0] = v4{1, 0, 0, -2};  // x >= 2
  // The largest x gives 1 * 2 - 2 = 0, which passes; 1.99 below gives -0.01 and fails.
  f32 touching[6] = {0, 0, 0, 2, 1, 1};
  EXPECT_EQ(renderer_shadow_views_visible(views, touching), 1u);
  f32 outside[6] = {0, 0, 0, 1.99f, 1, 1};
  EXPECT_EQ(renderer_shadow_views_visible(views, outside), 0u);
  views->count = 0;
  EXPECT_EQ(renderer_shadow_views_visible(views, touching), 0u);
  delete views;
}

// Both callbacks append to this one list, so it records the order across features as well as
// within one.
std::vector<std::string> g_events;
void on_resize(RendererState*, u32 rw, u32 rh, u32, u32, void* user) {
  g_events.push_back(std::string("resize ") + (const char*)user + " " + std::to_string(rw) + "x" + std::to_string(rh));
}
void on_reset(RendererState*, u32 reason, void* user) {
  g_events.push_back(std::string("reset ") + (const char*)user + " " + std::to_string(reason));
}

TEST(RendererServices, ResizeCallbacksAndOutput) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  // At scale 1 the render size passed to on_resize equals the output size, hence 128x96 in the
  // expected strings.
  r->render_scale = 1.0f;
  static char n1[] = "one", n2[] = "two";
  for (char* n : {n1, n2}) {
    RendererFeatureDesc fd = {};
    fd.name = n;
    fd.user_data = n;
    fd.resize = on_resize;
    fd.reset_history = on_reset;
    renderer_add_feature(r, &fd);
  }
  // Discards anything recorded while the features were added.
  g_events.clear();
  renderer_apply_resize(r);  // nothing pending
  r->output_width = 128;
  r->output_height = 96;
  renderer_request_resize(r);
  r->inside_draw_frame = 1;
  renderer_apply_resize(r);  // kept for later
  EXPECT_TRUE(g_events.empty());
  r->inside_draw_frame = 0;
  u32 w = 0, h = 0;
  // No apply call stands between the empty list and this query, so the query itself must carry out
  // the pending resize.
  renderer_output_size(r, &w, &h);
  EXPECT_EQ(w, 128u);
  EXPECT_EQ(h, 96u);
  // Every resize comes before the first history reset, and each group follows the order in which
  // the features were added.
  std::vector<std::string> want = {"resize one 128x96", "resize two 128x96", "reset one 1", "reset two 1"};
  EXPECT_EQ(g_events, want);
  EXPECT_EQ(r->size_dirty, 0u);
  // The same size again: no callbacks.
  renderer_request_resize(r);
  renderer_apply_resize(r);
  EXPECT_EQ(g_events.size(), 4u);

  EXPECT_EQ(renderer_output_mode(r), (u32)RENDERER_OUTPUT_FULL);
  r->output_mode = RENDERER_OUTPUT_TILE;
  // Direct output takes precedence over the tile mode requested just above.
  r->direct = 1;
  EXPECT_EQ(renderer_output_mode(r), (u32)RENDERER_OUTPUT_DIRECT);
  RendererStereoViews sv;
  renderer_stereo_view_matrices(r, &sv);
  EXPECT_EQ(sv.view_count, 0u);
  r->view_count = 2;
  // Marker values in view 1 show that the second view's data reaches the second output entry.
  r->scene_views[1].view_proj.m[5] = 3.0f;
  r->scene_views[1].camera_pos = v3{1, 2, 3};
  renderer_stereo_view_matrices(r, &sv);
  EXPECT_EQ(sv.view_count, 2u);
  EXPECT_EQ(sv.view_proj[1].m[5], 3.0f);
  EXPECT_EQ(sv.camera_pos[1].z, 3.0f);
  arena_destroy(a);
}

}  // namespace
