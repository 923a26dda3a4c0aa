// The game bound to the renderer: without a GPU the binding's resources exist and nothing is bound;
// the program itself started offscreen on lavapipe with the validation layer creates the renderer,
// runs its frames with the binding's systems and reports no validation message.
#include "engine/host/host_args.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace tt_test;

namespace {

void set_args(std::vector<const char*> args) {
  static std::vector<const char*> kept;
  kept = args;
  qx_args_set((i32)kept.size(), (char**)kept.data());
}

u32 count_of(const std::string& text, const char* needle) {
  u32 n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TtAppRenderer, WithoutAGpuTheBindingIsDeclaredAndPiecesCarryItsVisibility) {
  set_args({"pellimore", "--no-gpu"});
  AppRun run;
  u64 spawned = 0;
  u32 visible = 0, casts = 0;
  bool renderer_bound = true, lists = false;
  run_app(&run, 2, 2, 1.0f / 60.0f, nullptr, [&](u32 f) {
    EcsWorld* w = run.state->world;
    renderer_bound = run.state->renderer != nullptr || ecs_renderer_get(w) != nullptr;
    lists = ecs_resource_find(w, "EcsRenderListsResource") != 0 && ecs_resource_find(w, "RendererState") != 0;
    if (f == 0) {
      TtSpawnDesc d = {};
      d.name = "probe";
      spawned = tt_entity_spawn(w, &d);
    } else {
      // The game's visibility writes land in the binding's record.
      tt_visibility_set(w, spawned, false);
      u64 id = ecs_component_register(w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
      const EcsVisibility* v = (const EcsVisibility*)ecs_get(w, spawned, id);
      visible = v ? v->visible + 10 : 0;
      casts = v ? v->casts_shadow : 0;
    }
  });
  EXPECT_FALSE(renderer_bound);
  EXPECT_TRUE(lists);
  EXPECT_EQ(visible, 10u);  // present and hidden
  EXPECT_EQ(casts, 1u);
}

struct ChildRun {
  int code = -1;
  std::string output;
};

// Runs the program with its folder as the working folder and `commands` as its console input.
ChildRun run_program(const char* mode, const char* commands) {
  ChildRun r;
  char dir[] = "/tmp/tt_renderer_XXXXXX";
  if (!mkdtemp(dir)) return r;
  std::string cmd_file = std::string(dir) + "/commands.txt", out = std::string(dir) + "/out.txt";
  FILE* f = fopen(cmd_file.c_str(), "wb");
  if (!f) return r;
  fputs(commands, f);
  fclose(f);
  // Under the leak checker the Vulkan driver's own allocations at exit are not the program's.
  std::string suppressions = std::string(dir) + "/lsan.txt";
  FILE* supp = fopen(suppressions.c_str(), "wb");
  if (!supp) return r;
  fputs("leak:libvulkan_lvp.so\n", supp);
  fclose(supp);
  std::string exe = QX_PELLIMORE_PATH;
  std::string folder = exe.substr(0, exe.rfind('/'));
  std::string line = "cd '" + folder + "' && env HOME='" + dir + "' XDG_DATA_HOME='" + dir + "/data' XDG_CONFIG_HOME='" +
                     dir + "/config' XDG_STATE_HOME='" + dir + "/state' LSAN_OPTIONS=suppressions='" + suppressions +
                     "' QX_GPU_VALIDATION=1 " +
                     "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json timeout 120 '" + exe + "' " + mode +
                     " --commands '" + cmd_file + "' > '" + out + "' 2>&1";
  int status = system(line.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FILE* o = fopen(out.c_str(), "rb");
  if (o) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), o)) > 0) r.output.append(buf, n);
    fclose(o);
  }
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
  return r;
}

TEST(TtAppRenderer, TheProgramStartsTheRendererOffscreenAndRunsFramesWithoutValidationMessages) {
  ChildRun r = run_program("--offscreen", "wait 12\nframe_report\nquit\n");
  EXPECT_EQ(r.code, 0) << r.output;
  // The renderer exists (its quality line is written by its start) before the table is ready.
  size_t renderer = r.output.find("renderer quality:"), ready = r.output.find("tabletop sandbox initialized");
  EXPECT_NE(renderer, std::string::npos) << r.output;
  EXPECT_LT(renderer, ready) << r.output;
  EXPECT_EQ(r.output.find("no GPU device: entities are not drawn"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("frame_report: frames 1"), std::string::npos) << r.output;  // 12 or more
  EXPECT_EQ(count_of(r.output, "vulkan: validation"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "ERROR"), 0u) << r.output;

  ChildRun n = run_program("--no-gpu", "wait 3\nquit\n");
  EXPECT_EQ(n.code, 0) << n.output;
  EXPECT_EQ(count_of(n.output, "ecs_renderer_init: no GPU device: entities are not drawn"), 1u) << n.output;
  EXPECT_EQ(n.output.find("renderer quality:"), std::string::npos) << n.output;
}

}  // namespace
