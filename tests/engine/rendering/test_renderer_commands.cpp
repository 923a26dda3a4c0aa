// The renderer's console commands through the command registry: `rperf` as one table of
// arguments with the lines each prints and the state each leaves, and `quality_target_fps`.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "engine/commands/commands_registry.h"
#include "engine/input/input_events.h"
#include "engine/rendering/renderer_surface_features.h"
#include "test_renderer_instance_fixture.h"

// Drives console commands by name and argument string through the registry, then checks the
// result, the captured log and the renderer fields they change. Each call builds a fresh
// invocation and result, while the input events and command context are static and shared by the
// calls. One renderer instance serves the whole test, so state left by one command is still there
// for the next, and the order of calls matters.
static QxCommandResult run_command(const char* name, const char* args) {
  QxCommandResult res = {};
  static InputEvents events = {};
  static QxCommandContext context = {};
  context.events = &events;
  QxCommandInvocation inv = {};
  inv.context = &context;
  inv.name = name;
  inv.args = args;
  qx_command_execute(&res, &inv);
  return res;
}

TEST(RendererCommands, RperfArgumentsAndTargetFps) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    // Lit pipelines are made for the device's program constant, set at start-up to the blocks the
    // neutral feature inputs leave without effect: all of them.
    CK(gpu_program_constant() == 0x7FFu && renderer_surface_neutral_off(r->lighting_cpu) == 0x7FFu);
    // Rows run in order on the same renderer. The scale=50 row is last because it halves 64x48 to
    // 32x24, and earlier rows expect the full size in their printed line.
    struct Case {
      const char* arg;
      const char* line;  // a line it must print ("" none at all)
      bool final_line;
    } cases[] = {
        {"shadows", "", false},
        {"", "", false},
        {"quality=x", "", false},
        {"quality=4", "rperf: quality 4 is past the last level", false},
        {"quality=3", "rperf: quality=3 -> render 64x48", true},
        {"upscale=3", "rperf: upscale 3 is past the last spatial upscaler", false},
        {"scale=0", "rperf: scale=0 -> render 64x48", true},
        {"scale=150", "rperf: scale=150 -> render 64x48", true},
        {"transparent=0", "rperf: transparent=0 -> render", true},
        {"mipbias=0", "rperf: mipbias=0 -> render", true},
        {"bogus=1", "rperf: unknown key 'bogus=1'", false},
        {"shadows=0", "rperf: no shadows feature to switch (shadows are off at start-up)", false},
        {"stats=1", "rperf chain: display", true},
        {"scale=50", "rperf: scale=50 -> render 32x24", true},
    };
    RenderLogCapture log;
    for (const Case& c : cases) {
      log.lines.clear();
      log.install();
      f32 scale_before = r->render_scale;
      u32 level_before = r->quality_level;
      QxCommandResult res = run_command("rperf", c.arg);
      log.remove();
      // The command reports ok even for unknown keys and out-of-range values; a refusal shows only
      // in the log.
      CK(res.found && res.ok);
      if (!c.line[0]) CK(log.lines.empty());
      else CK(log.has(c.line));
      // Checked both ways: an accepted setting must print the closing render line, and a refused
      // or ignored one must not.
      CK(log.has(" -> render ") == c.final_line);
      // Out-of-range scales still get the closing line, so the unchanged field is the proof that
      // they were not applied.
      if (!strcmp(c.arg, "scale=0") || !strcmp(c.arg, "scale=150")) CK(r->render_scale == scale_before);
      if (!strcmp(c.arg, "quality=4")) CK(r->quality_level == level_before);
      if (!strcmp(c.arg, "quality=3")) CK(r->quality_level == 3);
      if (!strcmp(c.arg, "transparent=0")) CK(r->transparent_off == 1);
      // The separate flag tells an explicit bias of 0 from one that was never set.
      if (!strcmp(c.arg, "mipbias=0")) CK(r->temporal_mip_bias == 0.0f && r->temporal_mip_bias_set == 1);
      if (!strcmp(c.arg, "stats=1"))
        CK(log.has("rperf stats: ") && log.has("distinct binding sets") && log.has("shadow casters 0 triangles every frame"));
      if (!strcmp(c.arg, "scale=50")) {
        CK(r->render_scale == 0.5f && r->render_width == 32);
        // The main pipeline's render-sized targets follow at once (they kept the old size).
        u32 wrong = 0;
        // Requiring a count above zero keeps wrong == 0 from passing when no target was examined.
        CK(rt_render_sized_targets(r, 32, 24, &wrong) > 0 && wrong == 0);
      }
      for (const std::string& l : log.lines) fprintf(stderr, "[%s] %s\n", c.arg, l.c_str());
    }
    // Undoes the transparent=0 row, which left transparent drawing off.
    run_command("rperf", "transparent=1");
    CK(r->transparent_off == 0);
    run_command("rperf", "lodfade=0");
    CK(renderer_prepare_state(r)->lod_fade_switch[2] == 0);
    run_command("rperf", "lodfade=1");
    CK(renderer_prepare_state(r)->lod_fade_switch[0] == 1);
    // A positive temporal bias is refused.
    log.lines.clear();
    log.install();
    renderer_set_temporal_mip_bias(r, 0.5f);
    log.remove();
    CK(log.has("renderer_set_temporal_mip_bias: 0.5 is positive; the temporal bias only sharpens"));
    // The 0 here was left by the mipbias=0 row, so the refused 0.5 changed nothing.
    CK(r->temporal_mip_bias == 0.0f);
    QxCommandResult bad = run_command("quality_target_fps", "abc");
    // found with ok clear means the command exists but rejected its argument. The text is built
    // from pointer and length, so no terminator is assumed.
    CK(bad.found && !bad.ok && std::string(bad.message, bad.message_len) == "quality_target_fps: expected a rate");
    QxCommandResult none = run_command("quality_target_fps", "");
    CK(!none.ok);
    // Zero is an accepted rate, unlike an empty argument.
    QxCommandResult good = run_command("quality_target_fps", "0");
    CK(good.ok);
  });
  EXPECT_EQ(fails, 0);
}
