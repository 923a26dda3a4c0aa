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

// Runs the program with its folder as the working folder and `commands` as its console input; a
// `saved_table` document is its saved table.
ChildRun run_program(const char* mode, const char* commands, const char* saved_table = nullptr) {
  ChildRun r;
  char dir[] = "/tmp/tt_renderer_XXXXXX";
  if (!mkdtemp(dir)) return r;
  std::string cmd_file = std::string(dir) + "/commands.txt", out = std::string(dir) + "/out.txt";
  FILE* f = fopen(cmd_file.c_str(), "wb");
  if (!f) return r;
  fputs(commands, f);
  fclose(f);
  if (saved_table) {
    std::string saves = std::string(dir) + "/data/pellimore/saves";
    std::string mk = "mkdir -p '" + saves + "'";
    if (system(mk.c_str()) != 0) return r;
    FILE* s = fopen((saves + "/table_v2.json").c_str(), "wb");
    if (!s) return r;
    fputs(saved_table, s);
    fclose(s);
  }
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
  // The capture of the game's frame, relative to the program's folder; a second request while it
  // is pending is refused.
  std::string exe = QX_PELLIMORE_PATH, folder = exe.substr(0, exe.rfind('/'));
  std::string name = "out/tt_renderer_shot_" + std::to_string(getpid()) + ".png", shot = folder + "/" + name;
  std::string commands = "wait 12\nscreenshot " + name + "\nscreenshot out/other.png\nwait 5\nframe_report\nquit\n";
  ChildRun r = run_program("--offscreen --window-size 320x180", commands.c_str());
  EXPECT_EQ(r.code, 0) << r.output;
  // The renderer exists (its quality line is written by its start) before the table is ready.
  size_t renderer = r.output.find("renderer quality:"), ready = r.output.find("tabletop sandbox initialized");
  EXPECT_NE(renderer, std::string::npos) << r.output;
  EXPECT_LT(renderer, ready) << r.output;
  EXPECT_EQ(r.output.find("no GPU device: entities are not drawn"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("frame_report: frames 1"), std::string::npos) << r.output;  // 12 or more
  EXPECT_EQ(count_of(r.output, "vulkan: validation"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "ERROR"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "screenshot: a capture is already pending"), 2u) << r.output;  // the WARN and the reply
  EXPECT_EQ(count_of(r.output, "other.png"), 0u) << r.output;
  // "screenshot: wrote <absolute path> (<w>x<h>)"; the PNG decodes (python3-pil) at that size.
  size_t at = r.output.find("screenshot: wrote " + shot + " (");
  ASSERT_NE(at, std::string::npos) << r.output;
  u32 w = 0, h = 0;
  ASSERT_EQ(sscanf(r.output.c_str() + at + 20 + shot.size(), "%ux%u)", &w, &h), 2) << r.output;
  std::string probe = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "w, h = im.size; print(w, h, im.mode, *im.getpixel((w // 2, h // 2)), *im.getpixel((w // 2, h * 82 // 100)), "
                      "*im.getpixel((w * 17 // 100, h // 2)), *im.getpixel((0, 0)))\" '" + shot + "'";
  FILE* p = popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  if (!fgets(line, sizeof(line), p)) line[0] = 0;
  pclose(p);
  remove(shot.c_str());
  u32 pw = 0, ph = 0, board[4] = {}, felt[2][4] = {}, px[4] = {};
  char mode[8] = {};
  ASSERT_EQ(sscanf(line, "%u %u %7s %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", &pw, &ph, mode, &board[0], &board[1],
                   &board[2], &board[3], &felt[0][0], &felt[0][1], &felt[0][2], &felt[0][3], &felt[1][0], &felt[1][1],
                   &felt[1][2], &felt[1][3], &px[0], &px[1], &px[2], &px[3]),
            19)
      << line;
  EXPECT_TRUE(pw == w && ph == h && w == 320 && h == 180) << line;
  EXPECT_STREQ(mode, "RGBA");
  // The table is drawn: the board in the middle is light, the emerald felt around it green, and the
  // top-left corner looks past the table onto the lit floor of the room; all opaque.
  EXPECT_TRUE(board[0] > 150 && board[1] > 150 && board[2] > 120 && board[3] == 255) << line;
  for (const u32* f : felt) EXPECT_TRUE(f[1] > f[0] + 30 && f[1] > f[2] + 10 && f[3] == 255) << line;
  EXPECT_EQ(px[3], 255u) << line;
  EXPECT_GT(px[0] + px[1] + px[2], 60u) << line;

  ChildRun n = run_program("--no-gpu", "wait 3\nquit\n");
  EXPECT_EQ(n.code, 0) << n.output;
  EXPECT_EQ(count_of(n.output, "ecs_renderer_init: no GPU device: entities are not drawn"), 1u) << n.output;
  EXPECT_EQ(n.output.find("renderer quality:"), std::string::npos) << n.output;
}

// The starter set is drawn: a capture of the new table and one after an empty saved table was
// loaded over it differ in the left, middle and right thirds of the picture (dice and bags, the
// figures, the cards and coins), while the room behind the table stays as it was.
TEST(TtAppRenderer, TheStarterSetIsDrawn) {
  std::string exe = QX_PELLIMORE_PATH, folder = exe.substr(0, exe.rfind('/'));
  std::string tag = std::to_string(getpid());
  std::string a = "out/tt_pieces_" + tag + "_a.png", b = "out/tt_pieces_" + tag + "_b.png";
  std::string commands = "wait 12\nscreenshot " + a + "\nwait 4\ntable_intent load_table 1\nwait 12\nscreenshot " + b +
                         "\nwait 4\nquit\n";
  ChildRun r = run_program("--offscreen", commands.c_str(), "{\"schemaVersion\":2}");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(count_of(r.output, "vulkan: validation"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "ERROR"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "no valid material"), 0u) << r.output;
  ASSERT_NE(r.output.find("screenshot: wrote " + folder + "/" + b), std::string::npos) << r.output;
  // Per third: the share of pixels whose largest channel difference is above 24 codes; then the
  // top-left corner's difference.
  std::string probe = "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                      "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB'); "
                      "d = ImageChops.difference(a, b); w, h = d.size; px = d.load(); "
                      "n = [sum(max(px[x, y]) > 24 for y in range(h) for x in range(k * w // 3, (k + 1) * w // 3)) "
                      "for k in range(3)]; "
                      "print(*[100.0 * k / (w * h / 3) for k in n], max(px[0, 0]))\" '" +
                      folder + "/" + a + "' '" + folder + "/" + b + "'";
  FILE* p = popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  if (!fgets(line, sizeof(line), p)) line[0] = 0;
  pclose(p);
  remove((folder + "/" + a).c_str());
  remove((folder + "/" + b).c_str());
  f64 share[3] = {};
  u32 corner = 999;
  ASSERT_EQ(sscanf(line, "%lf %lf %lf %u", &share[0], &share[1], &share[2], &corner), 4) << line;
  printf("differing pixels per third (%%) and corner: %s", line);
  for (u32 k = 0; k < 3; ++k) EXPECT_GT(share[k], 0.3) << line;
  EXPECT_LE(corner, 2u) << line;
}

}  // namespace
