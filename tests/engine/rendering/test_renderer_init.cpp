// Renderer start-up, one row per child process: the corrections and their messages, the render
// mode, sample count and render size decisions, the scale mends, and what a default start-up
// reserves and commits.
#include <math.h>

#include "engine/assets/asset_system.h"
#include "engine/host/host_internal.h"
#include "renderer_child.h"

namespace {

// What one row works on: its setup edits the description before start-up, and its check searches
// the messages captured since. Both run in the same child process, so changes made to globals stay
// there.
struct Env {
  RendererInitDesc d;
  RenderLogCapture log;
};

// Makes an RGBA8 output image with the properties the start-up decisions look at: view count,
// sample count and depth.
static GpuRenderTarget target(u32 w, u32 h, u32 views, u32 samples, u32 depth) {
  GpuRenderTargetDesc t = {};
  t.name = "test output";
  t.width = w;
  t.height = h;
  t.color_count = 1;
  t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  t.sample_count = samples;
  t.needs_depth = depth;
  t.view_count = views;
  return gpu_make_render_target(&t);
}

// One start-up case. setup runs before renderer_init and check runs on its result; neither lambda
// captures anything, so both fit plain function pointers.
struct Row {
  const char* what;
  void (*setup)(Env*);
  void (*check)(RendererState*, Env*);
};

static const Row rows[] = {
    {"null description",
     [](Env* e) {
       // The description gives no output size, so it is taken from here: 800 * 1.25 = 1000 and 600
       // * 1.25 = 750 pixels.
       g_qx_engine.width = 800, g_qx_engine.height = 600, g_qx_engine.dpr = 1.25f;
     },
     [](RendererState* r, Env* e) {
       CK(r->output_mode == RENDERER_OUTPUT_FULL && !r->direct);
       CK(r->view_count == 1 && r->sample_count == 1 && r->render_mode == RENDERER_MODE_FORWARD);
       CK(r->render_width == 1000 && r->render_height == 750);
       CK(r->alpha_coverage == RENDERER_ALPHA_COVERAGE_MASK);
       CK(renderer_find_feature(r, "qx_view_modes") != 0);
       CK(r->pipelines[0] && strcmp(r->pipelines[0]->desc.name, "forward3d") == 0);
       u64 reserved = 0, committed = 0;
       // Adds up the pool arenas; the renderer's own arena is counted separately after the loop.
       for (u32 i = 0; i < r->pool_arena_count; i++) {
         reserved += arena_size_reserved(r->pool_arenas[i].arena);
         committed += arena_size_committed(r->pool_arenas[i].arena);
       }
       reserved += arena_size_reserved(r->arena), committed += arena_size_committed(r->arena);
       printf("default start-up: %u pool arenas, %llu MiB reserved, %llu KiB committed\n", r->pool_arena_count,
              (unsigned long long)(reserved >> 20), (unsigned long long)(committed >> 10));
       // Large address ranges are reserved up front while little memory is committed. The two
       // limits guard that gap: over 200 MiB reserved, under 8 MiB committed.
       CK(reserved > (200ull << 20));
       CK(committed < (8ull << 20));
       CK(r->plan.tr == 1024 && r->plan.instance_entries == 262144);
       CK(r->view_identity != 0 && r->draw_data.ceiling == 8192);
     }},
    {"view_count 2 without a target",
     [](Env* e) { e->d.view_count = 2; },
     [](RendererState* r, Env* e) {
       // A stereo request that cannot be met falls back to one view instead of stopping start-up.
       CK(r->view_count == 1);
       // The device limit is put into the expected text at run time, so the row does not depend on
       // what the device supports.
       CK(e->log.has("renderer_init: view_count 2 needs gpu_max_view_count() >= it (" + std::to_string(gpu_max_view_count()) +
                     ") and an output_target with as many views (0); mono"));
     }},
    {"view_count 3",
     [](Env* e) {
       e->d.view_count = 3;
       // The target has two views, fewer than the three requested, so the request fails whatever
       // the device allows.
       e->d.output_target = target(64, 48, 2, 1, 1);
       e->d.output_width = 64, e->d.output_height = 48;
     },
     [](RendererState* r, Env* e) {
       CK(r->view_count == 1);
       CK(e->log.has("renderer_init: view_count 3 needs gpu_max_view_count() >= it"));
     }},
    {"stereo FULL exclusions",
     [](Env* e) {
       e->d.view_count = 2;
       e->d.output_target = target(64, 48, 2, 1, 1);
       e->d.output_width = 64, e->d.output_height = 48;
       e->d.ssr_enabled = e->d.lens_flare_enabled = e->d.god_rays_enabled = 1;
       // Stereo start-up needs a main pipeline that is stereo as well; RefusedMainPipelinesStop
       // covers the opposite case.
       e->d.main_pipeline = renderer_child_pipeline(1);
     },
     [](RendererState* r, Env* e) {
       CK(r->view_count == 2);
       CK(e->log.has("renderer_init: ssr_enabled is refused in stereo FULL output (the eyes would disagree); off"));
       CK(e->log.has("renderer_init: lens_flare_enabled is excluded in stereo FULL output (its passes are mono); off"));
       CK(e->log.has("renderer_init: god_rays_enabled is excluded in stereo FULL output (its passes are mono); off"));
       CK(renderer_find_feature(r, "qx_view_modes") == 0);
       CK(r->default_views != 0);
       CK(renderer_view_texture_kind(r) == GPU_TEXTURE_2D_ARRAY);
       GpuRenderTargetInfo info = {};
       // Looks at a target the pipeline made itself, to show that both views reach its own images
       // and not only the output.
       gpu_get_render_target_info(&info, r->pipelines[0]->targets[0]);
       CK(info.view_count == 2);
     }},
    {"TILE without a target",
     [](Env* e) { e->d.output_mode = RENDERER_OUTPUT_TILE; },
     [](RendererState* r, Env* e) {
       CK(r->output_mode == RENDERER_OUTPUT_FULL);
       CK(e->log.has("renderer_init: TILE output needs gpu_supports_tile_stage() (1) and a 1x output_target with depth (depth 0, 0 samples); FULL"));
     }},
    {"TILE exclusions",
     [](Env* e) {
       e->d.output_mode = RENDERER_OUTPUT_TILE;
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 64, e->d.output_height = 48;
       // Three switches that TILE output turns off, each with its own message; the check counts
       // exactly three. The render scale is mended with different wording and is therefore not in
       // that count.
       e->d.gbuffer_enabled = e->d.upscale = e->d.bloom_enabled = 1;
       e->d.render_scale = 0.5f;
     },
     [](RendererState* r, Env* e) {
       CK(r->output_mode == RENDERER_OUTPUT_TILE && r->render_mode == RENDERER_MODE_FORWARD);
       // The requested scale of 0.5 was set back to 1, so the render size equals the output size.
       CK(r->render_width == 64 && r->render_height == 48);
       CK(e->log.count("is excluded in TILE output mode (the HDR image never leaves tile memory); off") == 3);
       CK(e->log.has("renderer_init: gbuffer_enabled (TAA) is excluded"));
       CK(e->log.has("renderer_init: upscale (TAAU) is excluded"));
       CK(e->log.has("renderer_init: render_scale < 1 is excluded in TILE output mode; 1"));
       CK(renderer_find_feature(r, "qx_view_modes") == 0);
     }},
    {"TILE on a 4x target",
     [](Env* e) {
       e->d.output_mode = RENDERER_OUTPUT_TILE;
       e->d.output_target = target(64, 48, 1, 4, 1);
       e->d.output_width = 64, e->d.output_height = 48;
       // Bloom would be turned off in TILE output. The 4-sample target forces FULL instead, so
       // bloom has to survive, which shows that exclusions follow the mode finally chosen and not
       // the one requested.
       e->d.bloom_enabled = 1;
     },
     [](RendererState* r, Env* e) {
       CK(r->output_mode == RENDERER_OUTPUT_FULL);
       CK(e->log.has("(depth 1, 4 samples); FULL"));
       CK(r->desc->bloom_enabled == 1);
     }},
    {"DIRECT with coverage",
     [](Env* e) {
       e->d.output_mode = RENDERER_OUTPUT_DIRECT;
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 64, e->d.output_height = 48;
       e->d.output_coverage = 1;
     },
     [](RendererState* r, Env* e) {
       // DIRECT is held as TILE output plus the direct flag, so code that tests output_mode alone
       // sees TILE.
       CK(r->direct == 1 && r->output_mode == RENDERER_OUTPUT_TILE && r->output_coverage == 0);
       CK(e->log.has("renderer_init: output_coverage is excluded in DIRECT output (no coverage surface); off"));
       // Coverage was already turned off for DIRECT, so the stereo TILE rule must not report it a
       // second time.
       CK(!e->log.has("output_coverage needs stereo TILE output"));
     }},
    {"mono TILE with coverage",
     [](Env* e) {
       e->d.output_mode = RENDERER_OUTPUT_TILE;
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 64, e->d.output_height = 48;
       e->d.output_coverage = 1;
     },
     [](RendererState* r, Env* e) {
       CK(r->output_coverage == 0);
       CK(e->log.has("renderer_init: output_coverage needs stereo TILE output (view_count 2); none"));
     }},
    {"gbuffer at render_scale 0.75",
     [](Env* e) {
       e->d.output_target = target(64, 48, 1, 1, 1);
       // The sizes in the description decide, not the 64 x 48 image: 1920 * 0.75 = 1440 and 1080 *
       // 0.75 = 810.
       e->d.output_width = 1920, e->d.output_height = 1080;
       e->d.gbuffer_enabled = 1;
       e->d.render_scale = 0.75f;
       // Four samples are requested, but the temporal mode renders with one.
       e->d.msaa_samples = 4;
     },
     [](RendererState* r, Env* e) {
       CK(r->render_mode == RENDERER_MODE_TAAU && r->sample_count == 1);
       CK(r->render_width == 1440 && r->render_height == 810);
       // The render-to-output ratio, and -0.5 while the temporal upscaler runs.
       CK(fabsf(r->texture_lod_bias - (log2f(0.75f) - 0.5f)) < 1e-5f);
     }},
    {"upscale preset 1 from quality HIGH",
     [](Env* e) {
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 1920, e->d.output_height = 1080;
       e->d.gbuffer_enabled = e->d.upscale = 1;
       // The quality level is given together with this flag, and no upscale preset is named, so
       // the preset has to come from the level.
       e->d.quality_set = 1;
       e->d.quality_level = RENDERER_QUALITY_HIGH;
     },
     [](RendererState* r, Env* e) {
       CK(r->render_mode == RENDERER_MODE_TAAU && r->upscale_preset == 1 && r->upscaling == 1);
       // Preset 1 renders at two thirds of the output size per axis: 1920 / 1.5 = 1280 and 1080 /
       // 1.5 = 720.
       CK(r->render_width == 1280 && r->render_height == 720);
       // The switch asked for the temporal upscaler: no spatial one is set (nor refused).
       CK(!e->log.has("renderer_set_spatial_upscaler"));
     }},
    {"upscale without gbuffer",
     [](Env* e) {
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 200, e->d.output_height = 100;
       e->d.upscale = 1;
       e->d.render_scale = 0.5f;
     },
     [](RendererState* r, Env* e) {
       // Without the G-buffer the temporal upscaler stays off and the mode is plain forward. The
       // render scale still applies: 200 x 100 at 0.5 gives 100 x 50.
       CK(r->upscaling == 0 && r->upscale_preset == 5 && r->render_mode == RENDERER_MODE_FORWARD);
       CK(r->render_width == 100 && r->render_height == 50);
     }},
    {"clear colour 0.5",
     [](Env* e) {
       e->d.clear_color[0] = e->d.clear_color[1] = e->d.clear_color[2] = 0.5f;
       e->d.clear_color_w = 0x3F800000u;
     },
     [](RendererState* r, Env* e) {
       // The colour is converted from sRGB to linear at start-up, whereas clear_color_w below must
       // come through bit for bit.
       for (u32 k = 0; k < 3; k++) CK(fabsf(r->clear_color[k] - 0.21404114f) < 1e-6f);
       CK(r->clear_color_w == 0x3F800000u);
     }},
    {"NaN and infinite scales",
     [](Env* e) {
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 640, e->d.output_height = 480;
       e->d.render_scale = NAN;
       e->d.upscale_scale = INFINITY;
       e->d.scene_color_copy_scale = NAN;
       e->d.scene_color_copy_enabled = 1;
     },
     [](RendererState* r, Env* e) {
       // Values that are not finite are replaced by defaults, and these differ: 1 for the two
       // render scales, 0.5 for the scene colour copy.
       CK(r->render_scale == 1.0f && r->upscale_scale == 1.0f && r->scene_color_copy_scale == 0.5f);
       CK(r->render_width == 640 && r->render_height == 480);
     }},
    {"NaN upscale scale with preset 5",
     [](Env* e) {
       e->d.output_target = target(64, 48, 1, 1, 1);
       e->d.output_width = 640, e->d.output_height = 480;
       e->d.gbuffer_enabled = e->d.upscale = 1;
       e->d.upscale_quality = 5;
       e->d.upscale_scale = NAN;
       // A second bad value in the same description: neither scale may reach the render size,
       // which stays 640 x 480.
       e->d.render_scale = -INFINITY;
     },
     [](RendererState* r, Env* e) {
       CK(r->upscale_scale == 1.0f);
       CK(r->render_width == 640 && r->render_height == 480);
     }},
    {"a second asset system stops",
     [](Env* e) {},
     [](RendererState* r, Env* e) {
       AssetSystemCreateDesc ad = {};
       ad.reserve_size = 64ull << 20;
       ad.lane_reserve_size = 64ull << 20;
       ad.commit_size = 256 << 10;
       ad.skip_builtin_types = 1;
       AssetSystem* a = asset_system_create(&ad);
       // Registering the same system twice must add its four unloaders once, so the count is taken
       // before both calls.
       u32 before = a->unloader_count;
       renderer_register_asset_unloaders(r, a);
       renderer_register_asset_unloaders(r, a);
       CK(a->unloader_count == before + 4);
       // Any address other than that of the first system will do, since the call is expected to
       // stop the process.
       AssetSystem* other = (AssetSystem*)(uintptr_t)0x1000;
       // The stop ends the process, so it is provoked in a forked copy and this process goes on to
       // examine how the copy ended.
       pid_t pid = fork();
       if (pid == 0) {
         e->log.remove();
         renderer_register_asset_unloaders(r, other);
         // Reached only if the call returns. The copy then exits normally, WIFSIGNALED is false
         // and the check fails.
         _exit(0);
       }
       int status = 0;
       waitpid(pid, &status, 0);
       CK(WIFSIGNALED(status));
     }},
};

// The parameter is an index into rows; the range given at instantiation comes from the array size,
// so a new row is picked up without further changes.
class RendererInit : public ::testing::TestWithParam<u32> {};

TEST_P(RendererInit, Row) {
  const Row& row = rows[GetParam()];
  SCOPED_TRACE(row.what);
  int fails = renderer_child([&] {
    Env e = {};
    // The capture starts before setup and is removed before the Env holding it goes out of scope.
    e.log.install();
    row.setup(&e);
    RendererState* r = renderer_init(&e.d);
    CK(r != nullptr);
    if (r) row.check(r, &e);
    e.log.remove();
  });
  EXPECT_EQ(fails, 0) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, RendererInit, ::testing::Range(0u, (u32)(sizeof(rows) / sizeof(rows[0]))));

TEST(RendererInitSamples, PickedFromTheDevice) {
  // The largest offered count not above the requested one is taken: 2 falls to 1 and 8 falls to 4,
  // while 0 means a single sample.
  const u32 asked[4] = {0, 2, 4, 8}, want[4] = {1, 1, 4, 4};  // lavapipe offers 1 and 4
  for (u32 i = 0; i < 4; i++) {
    int fails = renderer_child([&] {
      RendererInitDesc d = {};
      d.msaa_samples = asked[i];
      d.main_pipeline = renderer_child_pipeline(0);
      RendererState* r = renderer_init(&d);
      CK(r->sample_count == want[i]);
      GpuRenderTargetInfo info = {};
      // The count has to reach the pipeline's own targets as well as the renderer's field.
      gpu_get_render_target_info(&info, r->pipelines[0]->targets[0]);
      CK(info.sample_count == want[i]);
    });
    EXPECT_EQ(fails, 0) << asked[i];
  }
}

// The main pipeline stops start-up when it is not stereo in a stereo renderer, or invalid.
TEST(RendererInitMain, RefusedMainPipelinesStop) {
  for (u32 k = 0; k < 2; k++) {
    int fails = renderer_child([k] {
      RendererInitDesc d = {};
      static RendererPipelineDesc bad;
      // Works on a copy, so that the pass count can be spoiled without touching the shared child
      // pipeline.
      bad = *renderer_child_pipeline(0);
      if (k == 0) {
        // First case: the renderer is stereo with a matching two-view target, so the mono pipeline
        // is the only thing left to refuse.
        d.view_count = 2;
        d.output_target = target(64, 48, 2, 1, 1);
        d.output_width = 64, d.output_height = 48;
      } else {
        // Second case: a mono renderer with a pass count that validation has to refuse.
        bad.pass_count = 33;
      }
      d.main_pipeline = &bad;
      // Text still buffered at the fork would exist in both processes and could be printed twice.
      fflush(stderr);
      pid_t pid = fork();
      if (pid == 0) {
        renderer_init(&d);
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      CK(WIFSIGNALED(status));
    });
    EXPECT_EQ(fails, 0) << k;
  }
}

TEST(RendererInitDeathTest, NoDevice) {
  // No renderer_child here, so this process has not set up a GPU device, and the null description
  // is never what stops it.
  EXPECT_DEATH(renderer_init(nullptr), "assert triggered: renderer_init: gpu_init was never called: this run has no GPU device");
}

}  // namespace
