// The game bound to the renderer: without a GPU the binding's resources exist and nothing is bound;
// the program itself started offscreen on lavapipe with the validation layer creates the renderer,
// runs its frames with the binding's systems and reports no validation message; the game's frame
// drawn in this process shows each measured piece exactly where its mesh projects, and the felt and
// frame in the colours of each visual style.
#include "engine/assets/asset_ecs.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/gpu/gpu_target_util.h"
#include "engine/host/host_args.h"
#include "engine/host/host_queries.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_child.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_types.h"
#include "tabletop/meshes/tt_meshes.h"
#include "tabletop/tt_room.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>
#include <math.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

using namespace tt_test;

bool tt_test_offer_builtin_shader(AssetSystem* assets);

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
  // Under the leak checker the Vulkan driver's and fontconfig's own allocations at exit (the UI
  // opens a system font) are not the program's.
  std::string suppressions = std::string(dir) + "/lsan.txt";
  FILE* supp = fopen(suppressions.c_str(), "wb");
  if (!supp) return r;
  fputs("leak:libvulkan_lvp.so\nleak:libfontconfig.so\n", supp);
  fclose(supp);
  std::string exe = QX_PELLIMORE_PATH;
  std::string folder = exe.substr(0, exe.rfind('/'));
  // `timeout` ends a program that hangs; the sanitizer build on two cores takes a few minutes for a
  // run that is seconds on a desktop.
  std::string line = "cd '" + folder + "' && env HOME='" + dir + "' XDG_DATA_HOME='" + dir + "/data' XDG_CONFIG_HOME='" +
                     dir + "/config' XDG_STATE_HOME='" + dir + "/state' LSAN_OPTIONS=suppressions='" + suppressions +
                     "' QX_GPU_VALIDATION=1 QX_AUDIO=null " +
                     "VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json timeout 420 '" + exe + "' " + mode +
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

// The program started offscreen: the renderer exists before the table is ready, the frames run
// without a validation message, the capture of the game's frame shows the table, and the starter
// set is drawn: that capture and one after an empty saved table was loaded over the new table
// differ in the left, middle and right thirds of the picture (dice and bags, the figures, the
// cards and coins), while the room behind the table stays as it was. One run of the program for
// all of it (a start of the game on lavapipe is most of the test's time); a second without a GPU.
TEST(TtAppRenderer, TheProgramStartsTheRendererOffscreenRunsFramesWithoutValidationMessagesAndDrawsTheStarterSet) {
  // The capture of the game's frame, relative to the program's folder; a second request while it
  // is pending is refused.
  std::string exe = QX_PELLIMORE_PATH, folder = exe.substr(0, exe.rfind('/'));
  std::string tag = std::to_string(getpid());
  std::string name = "out/tt_renderer_shot_" + tag + ".png", shot = folder + "/" + name;
  std::string emptied = "out/tt_pieces_" + tag + "_b.png";
  // Game time 1/60 s a frame: the capture after 30 frames shows the table settled, whatever the
  // machine's load (see the felt check below). The empty saved table is loaded after the frame
  // report; its capture comes 12 frames later.
  std::string commands = "wait 30\nscreenshot " + name + "\nscreenshot out/other.png\nwait 5\nframe_report\n" +
                         "table_intent load_table 1\nwait 12\nscreenshot " + emptied + "\nwait 4\nquit\n";
  // 800 x 450: in a smaller window the HUD's panels cover the points the picture is checked at.
  ChildRun r = run_program("--offscreen --window-size 800x450 --fixed-dt", commands.c_str(), "{\"schemaVersion\":2}");
  EXPECT_EQ(r.code, 0) << r.output;
  // The renderer exists (its quality line is written by its start) before the table is ready.
  size_t renderer = r.output.find("renderer quality:"), ready = r.output.find("tabletop sandbox initialized");
  EXPECT_NE(renderer, std::string::npos) << r.output;
  EXPECT_LT(renderer, ready) << r.output;
  EXPECT_EQ(r.output.find("no GPU device: entities are not drawn"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("frame_report: frames 3"), std::string::npos) << r.output;  // 30 to 39
  EXPECT_EQ(count_of(r.output, "vulkan: validation"), 0u) << r.output;
  // The program's folder holds the game's terrain pack: it loads, and nothing logs an ERROR.
  EXPECT_EQ(count_of(r.output, "ERROR"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "no valid material"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "VOREL Terrain failed to load"), 0u) << r.output;
  EXPECT_EQ(count_of(r.output, "vorel terrain: loaded 21 catalog items (6 shared GLBs)"), 1u) << r.output;
  EXPECT_EQ(count_of(r.output, "screenshot: a capture is already pending"), 2u) << r.output;  // the WARN and the reply
  EXPECT_EQ(count_of(r.output, "other.png"), 0u) << r.output;
  // "screenshot: wrote <absolute path> (<w>x<h>)"; the PNG decodes (python3-pil) at that size.
  size_t at = r.output.find("screenshot: wrote " + shot + " (");
  ASSERT_NE(at, std::string::npos) << r.output;
  ASSERT_NE(r.output.find("screenshot: wrote " + folder + "/" + emptied), std::string::npos) << r.output;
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
  // Per third: the share of pixels whose largest channel difference between the new table and the
  // emptied one is above 24 codes; then the top-left corner's difference.
  std::string diff = "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                     "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB'); "
                     "d = ImageChops.difference(a, b); w, h = d.size; px = d.load(); "
                     "n = [sum(max(px[x, y]) > 24 for y in range(h) for x in range(k * w // 3, (k + 1) * w // 3)) "
                     "for k in range(3)]; "
                     "print(*[100.0 * k / (w * h / 3) for k in n], max(px[0, 0]))\" '" +
                     shot + "' '" + folder + "/" + emptied + "'";
  FILE* q = popen(diff.c_str(), "r");
  ASSERT_NE(q, nullptr);
  char thirds[256] = {};
  if (!fgets(thirds, sizeof(thirds), q)) thirds[0] = 0;
  pclose(q);
  remove(shot.c_str());
  remove((folder + "/" + emptied).c_str());
  u32 pw = 0, ph = 0, board[4] = {}, felt[2][4] = {}, px[4] = {};
  char mode[8] = {};
  ASSERT_EQ(sscanf(line, "%u %u %7s %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", &pw, &ph, mode, &board[0], &board[1],
                   &board[2], &board[3], &felt[0][0], &felt[0][1], &felt[0][2], &felt[0][3], &felt[1][0], &felt[1][1],
                   &felt[1][2], &felt[1][3], &px[0], &px[1], &px[2], &px[3]),
            19)
      << line;
  EXPECT_TRUE(pw == w && ph == h && w == 800 && h == 450) << line;
  EXPECT_STREQ(mode, "RGBA");
  // The table is drawn: the board in the middle is light, the emerald felt around it green, and the
  // top-left corner looks past the table onto the lit floor of the room; all opaque. The picture
  // changes over the first half second of game time (the scene settles: green over blue at the
  // two felt samples runs 7 to 11 and 15 to 22 codes), and the game time at a frame followed the
  // wall clock, which is where the run-to-run spread came from. At 30 fixed frames the settled
  // felt reads 12 and 13 codes green over blue on every run; the margin of 8 leaves lavapipe's
  // rounding on other processors some room.
  EXPECT_TRUE(board[0] > 150 && board[1] > 150 && board[2] > 120 && board[3] == 255) << line;
  for (const u32* f : felt) EXPECT_TRUE(f[1] > f[0] + 30 && f[1] > f[2] + 8 && f[3] == 255) << line;
  EXPECT_EQ(px[3], 255u) << line;
  EXPECT_GT(px[0] + px[1] + px[2], 60u) << line;
  // The starter set against the emptied table.
  f64 share[3] = {};
  u32 corner = 999;
  ASSERT_EQ(sscanf(thirds, "%lf %lf %lf %u", &share[0], &share[1], &share[2], &corner), 4) << thirds;
  printf("differing pixels per third (%%) and corner: %s", thirds);
  for (u32 k = 0; k < 3; ++k) EXPECT_GT(share[k], 0.3) << thirds;
  EXPECT_LE(corner, 2u) << thirds;

  ChildRun n = run_program("--no-gpu", "wait 3\nquit\n");
  EXPECT_EQ(n.code, 0) << n.output;
  EXPECT_EQ(count_of(n.output, "ecs_renderer_init: no GPU device: entities are not drawn"), 1u) << n.output;
  EXPECT_EQ(n.output.find("renderer quality:"), std::string::npos) << n.output;
}

}  // namespace

// ---- the table picture -----------------------------------------------------------------------------

namespace {

constexpr u32 kPicW = 320, kPicH = 180;

// The game started in this process over the child's lavapipe device (320 x 180 back buffers), one
// lane, frames of a fixed 1/60 s; its data folders in a fresh temporary folder.
struct GameOnGpu {
  tt_test::AppRun run;
  QxEngine* e;
  TtAppState* s;
  ThreadContext ctx;
  LaneGroup group{};
  explicit GameOnGpu(const char* dir) {
    setenv("HOME", dir, 1);
    setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (std::string(dir) + "/state").c_str(), 1);
    if (chdir(dir) != 0) CK(false);
    set_args({"pellimore", "--offscreen", "--fixed-dt"});
    e = run.engine;
    s = run.state;
    e->graphics = QX_GRAPHICS_OFFSCREEN;
    e->width = kPicW, e->height = kPicH;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    tt_app_init(e);
    // The size the window would report (this process has no window); the first frame applies it.
    CK(s->renderer != nullptr);
    if (s->renderer) {
      s->renderer->output_width = kPicW, s->renderer->output_height = kPicH;
      renderer_request_resize(s->renderer);
    }
  }
  void frames(u32 n) {
    for (u32 i = 0; i < n; ++i) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      e->dt = 1.0f / 60.0f;
      gpu_begin_frame();
      tt_app_frame(e);
      tctx_reset_temp();
      gpu_end_frame();
      e->time += e->dt;
      e->frame++;
    }
  }
  // The output of one more frame (read from the back buffer it was drawn into).
  std::vector<u8> picture() {
    frames(1);
    const u32 drawn = (g_gpu->back_buffer_index + GPU_FRAME_SLOTS - 1) % GPU_FRAME_SLOTS;
    gpu_wait_idle();
    std::vector<u8> img = gpu_test_read_image(g_gpu->back_buffers[drawn], GPU_STATE_PRESENT, 0, 0, 4);
    CK(img.size() == (size_t)kPicW * kPicH * 4);
    if (img.size() != (size_t)kPicW * kPicH * 4) img.assign((size_t)kPicW * kPicH * 4, 0);
    return img;
  }
  // The picture once two frames in a row are equal.
  std::vector<u8> still_picture() {
    std::vector<u8> a = picture();
    for (u32 i = 0; i < 60; ++i) {
      std::vector<u8> b = picture();
      if (a == b) return a;
      a.swap(b);
    }
    CK(!"the picture never stood still");
    return a;
  }
};

// A piece measured in the picture: its entity and its mesh's triangles in the piece's space.
struct Measured {
  u64 entity;
  const char* what;
  std::vector<v3> tris;
};

std::vector<v3> triangles_of(const SubMeshDesc& d) {
  std::vector<v3> t;
  for (u32 i = 0; i < d.index_count; ++i) {
    u32 k = d.index_format == GPU_INDEX_FORMAT_U16 ? ((const u16*)d.indices)[i] : ((const u32*)d.indices)[i];
    t.push_back(d.positions[k]);
  }
  return t;
}

// The pixels whose centres lie inside the projection of the triangles placed at a pose.
std::vector<u8> rasterise(const std::vector<v3>& tris, const EcsTransform& pose, const mat4* view_proj) {
  std::vector<u8> mask((size_t)kPicW * kPicH, 0);
  for (size_t t = 0; t + 2 < tris.size(); t += 3) {
    f32 p[3][2];
    for (u32 k = 0; k < 3; ++k) {
      v3 q = tris[t + k];
      q = v3{q.x * pose.scale.x, q.y * pose.scale.y, q.z * pose.scale.z};
      q = quat_rotate(pose.rotation, q);
      q = v3{q.x + pose.position.x, q.y + pose.position.y, q.z + pose.position.z};
      camera_world_to_screen(view_proj, q, (f32)kPicW, (f32)kPicH, p[k]);
    }
    f64 area = ((f64)p[1][0] - p[0][0]) * ((f64)p[2][1] - p[0][1]) - ((f64)p[2][0] - p[0][0]) * ((f64)p[1][1] - p[0][1]);
    if (area == 0) continue;
    i32 x0 = (i32)floorf(fminf(p[0][0], fminf(p[1][0], p[2][0]))), x1 = (i32)ceilf(fmaxf(p[0][0], fmaxf(p[1][0], p[2][0])));
    i32 y0 = (i32)floorf(fminf(p[0][1], fminf(p[1][1], p[2][1]))), y1 = (i32)ceilf(fmaxf(p[0][1], fmaxf(p[1][1], p[2][1])));
    for (i32 y = y0 < 0 ? 0 : y0; y <= y1 && y < (i32)kPicH; ++y)
      for (i32 x = x0 < 0 ? 0 : x0; x <= x1 && x < (i32)kPicW; ++x) {
        f64 cx = x + 0.5, cy = y + 0.5, w[3];
        for (u32 k = 0; k < 3; ++k) {
          const f32* a = p[k];
          const f32* b = p[(k + 1) % 3];
          w[k] = ((f64)b[0] - a[0]) * (cy - a[1]) - ((f64)b[1] - a[1]) * (cx - a[0]);
        }
        if ((w[0] >= 0 && w[1] >= 0 && w[2] >= 0) || (w[0] <= 0 && w[1] <= 0 && w[2] <= 0)) mask[(size_t)y * kPicW + x] = 1;
      }
  }
  return mask;
}

// The pixels of a world point (false when it is off the picture).
bool pixel_of(const mat4* view_proj, v3 p, size_t* px) {
  f32 xy[2];
  camera_world_to_screen(view_proj, p, (f32)kPicW, (f32)kPicH, xy);
  if (!(xy[0] >= 0 && xy[1] >= 0 && xy[0] < kPicW && xy[1] < kPicH)) return false;
  *px = (size_t)xy[1] * kPicW + (size_t)xy[0];
  return true;
}

f64 luminance(const std::vector<u8>& img, const std::vector<size_t>& pixels) {
  f64 sum = 0;
  for (size_t px : pixels) sum += 0.2126 * img[4 * px] + 0.7152 * img[4 * px + 1] + 0.0722 * img[4 * px + 2];
  return pixels.empty() ? 0 : sum / (f64)pixels.size();
}

// The RGBA bytes of a PNG as python3-pil decodes them (empty when it cannot).
std::vector<u8> decode_png(const std::string& path) {
  std::string raw = path + ".rgba";
  std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                    "assert im.size == (" + std::to_string(kPicW) + ", " + std::to_string(kPicH) + "); "
                    "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\" '" + path + "' '" + raw + "'";
  std::vector<u8> out;
  if (system(cmd.c_str()) != 0) return out;
  FILE* f = fopen(raw.c_str(), "rb");
  if (!f) return out;
  out.resize((size_t)kPicW * kPicH * 4 + 1);
  out.resize(fread(out.data(), 1, out.size(), f));
  fclose(f);
  return out;
}

}  // namespace

// The game's own frame, started in this process on lavapipe with validation on: once the starter
// pieces rest, each of the four dice and three loose cards covers (the pixels that change when it
// alone is hidden; one sample, no shadows of its own, no dither) the pixels its mesh projects to at
// its pose through the game camera; the felt away from the pieces is green, and after the switch to
// the Modern style blue (slate), with a darker (ebony) frame. The capture of the still frame is a
// PNG (pngcheck, python3-pil) equal to the bytes read back. A material asset named on the pieces
// (an EcsMaterial) is drawn on them through the material-asset operations the program installs.
TEST(TtAppRenderer, ThePictureShowsEachPieceWhereItsMeshProjectsAndTheStylesFelt) {
  // The game runs in a fresh process: a fork of this one could inherit worker pools that earlier
  // tests started (their threads do not survive the fork).
  if (!getenv("TT_PICTURE_FRESH")) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string line = std::string("TT_PICTURE_FRESH=1 '") + exe +
                       "' --gtest_filter=TtAppRenderer.ThePictureShowsEachPieceWhereItsMeshProjectsAndTheStylesFelt";
    int status = system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  char dir[] = "/tmp/tt_picture_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string shot = std::string(dir) + "/out/table.png";
  int fails = renderer_child(
      [&] {
        GameOnGpu g(dir);
        EcsWorld* w = g.s->world;
        RendererState* r = g.s->renderer;
        if (!r) return;
        // The four dice and three loose cards of the starter set with their meshes.
        const u64 die_id = tt_die_piece_id(w);
        const u64 vis_id = ecs_component_register(w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
        const u64 pose_id = ecs_component_register(w, sizeof(EcsTransform), alignof(EcsTransform), "WorldTransform");
        Arena* arena = ARENA_CREATE(MB(8), KB(64));
        SubMeshDesc d6 = {}, d20 = {}, card = {};
        tt_mesh_fill_d6(&d6, arena, tt_d6_normals, tt_d6_values, 0);
        tt_mesh_fill_d20(&d20, arena, tt_d20_directions);
        tt_mesh_fill_card(&card, arena, v3{0.0315f, 0.0012f, 0.044f}, TtRect{0, 0, 128, 180}, TtRect{0, 0, 128, 180},
                          TtRect{0, 0, 1, 1});
        std::vector<Measured> pieces;
        std::vector<u64> all;
        EcsIter it;
        ecs_query_iter(&it, g.s->piece_query);
        while (ecs_iter_next(&it)) {
          const TablePiece* tp = (const TablePiece*)ecs_iter_column(&it, 0);
          for (i32 i = 0; i < it.count; ++i) {
            u64 e = it.entities[i];
            all.push_back(e);
            if (tp[i].kind == PIECE_KIND_DIE) {
              const DiePiece* die = (const DiePiece*)ecs_get(w, e, die_id);
              CK(die && (die->sides == 6 || die->sides == 20));
              if (die) pieces.push_back(Measured{e, die->sides == 6 ? "d6" : "d20", triangles_of(die->sides == 6 ? d6 : d20)});
            } else if (tp[i].kind == PIECE_KIND_CARD && tp[i].hand == 0) {
              pieces.push_back(Measured{e, "card", triangles_of(card)});
            }
          }
        }
        CK(pieces.size() == 7 && all.size() > 7);
        // One sample, no dither, and the measured pieces cast no shadow.
        CK(renderer_set_sample_count(r, 1));
        PostProcessingParams post = *renderer_get_post_processing(r);
        post.dither = 0;
        renderer_set_post_processing(r, &post);
        for (const Measured& m : pieces) {
          EcsVisibility* v = (EcsVisibility*)ecs_get(w, m.entity, vis_id);
          CK(v != nullptr);
          if (v) v->casts_shadow = 0, ecs_modified(w, m.entity, vis_id);
        }
        // Frames until neither a piece nor the easing game camera moves from one frame to the next.
        std::vector<EcsTransform> poses(all.size()), before;
        mat4 view_proj = {};
        u32 rest_frames = 0;
        for (u32 still = 0; still < 3 && rest_frames < 600; ++rest_frames) {
          g.frames(1);
          before = poses;
          for (size_t i = 0; i < all.size(); ++i) {
            const EcsTransform* t = (const EcsTransform*)ecs_get(w, all[i], pose_id);
            if (t) poses[i] = *t;
          }
          bool moved = memcmp(before.data(), poses.data(), poses.size() * sizeof(EcsTransform)) ||
                       memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4));
          view_proj = g.s->camera.view_proj;
          still = moved || r->sample_count != 1 ? 0 : still + 1;
        }
        printf("at rest after %u frames\n", rest_frames);
        CK(rest_frames < 600 && r->sample_count == 1);
        const std::vector<u8> base = g.still_picture();
        // The capture of that frame: a valid PNG of the output's size holding the bytes read back.
        CK(qx_request_screenshot(shot.c_str()));
        for (u32 f = 0; f < 10 && qx_screenshot_pending(); ++f) g.frames(1);
        CK(!qx_screenshot_pending());
        CK(system(("pngcheck -v '" + shot + "' > /dev/null").c_str()) == 0);
        std::vector<u8> png = decode_png(shot), opaque = base;
        for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
        CK(png == opaque);
        // Each piece against its mesh's projection.
        const mat4 vp = g.s->camera.view_proj;
        std::vector<u8> covered((size_t)kPicW * kPicH, 0);
        for (const Measured& m : pieces) {
          tt_visibility_set(w, m.entity, false);
          std::vector<u8> hidden = g.picture();
          tt_visibility_set(w, m.entity, true);
          const EcsTransform* pose = (const EcsTransform*)ecs_get(w, m.entity, pose_id);
          CK(pose != nullptr);
          if (!pose) continue;
          std::vector<u8> proj = rasterise(m.tris, *pose, &vp);
          u32 both = 0, either = 0;
          for (size_t px = 0; px < proj.size(); ++px) {
            bool changed = memcmp(&base[4 * px], &hidden[4 * px], 3) != 0;
            both += changed && proj[px];
            either += changed || proj[px];
            covered[px] |= changed;
          }
          f64 iou = either ? (f64)both / either : 0;
          printf("%s at (%.3f, %.3f, %.3f): %u pixels, IoU %.4f\n", m.what, pose->position.x, pose->position.y,
                 pose->position.z, either, iou);
          CK(both >= 20 && iou >= 0.95);
        }
        // Felt points away from the board and every piece, and points along the rim's top.
        const TableStyle* style = tt_table_style_find(w);
        CK(style && style->shape == 0);
        if (!style) return;
        const f32 hx = style->width / 2, hz = style->depth / 2;
        std::vector<size_t> felt, frame;
        for (f32 x = -hx + 0.05f; x < hx - 0.04f; x += 0.04f)
          for (f32 z = -hz + 0.05f; z < hz - 0.04f; z += 0.04f) {
            if (fabsf(x) < 0.68f && fabsf(z) < 0.5f) continue;  // the board
            bool near = false;
            for (const EcsTransform& t : poses) near |= fabsf(t.position.x - x) < 0.12f && fabsf(t.position.z - z) < 0.12f;
            // Nor on a zone's outline, which the overlays draw on the felt.
            const TableZones* zones = tt_table_zones(w);
            for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
              const TableZone* zn = &zones->zones[i];
              const f32 c = cosf(zn->yaw), sn = sinf(zn->yaw), dx = x - zn->center[0], dz = z - zn->center[1];
              const f32 lx = fabsf(dx * c - dz * sn) - zn->half[0], lz = fabsf(dx * sn + dz * c) - zn->half[1];
              const f32 edge = lx > 0 || lz > 0 ? hypotf(fmaxf(lx, 0), fmaxf(lz, 0)) : fminf(-lx, -lz);
              near |= edge < 0.025f;
            }
            size_t px = 0;
            if (!near && pixel_of(&vp, v3{x, 0, z}, &px) && !covered[px]) felt.push_back(px);
          }
        const TtRimProfile rim = tt_table_rim_profile(0);
        const f32 top = rim.centre + rim.height / 2, out = rim.width / 2;
        for (f32 t = -0.8f; t <= 0.8f; t += 0.05f) {
          size_t px = 0;
          const v3 points[4] = {{t * hx, top, -hz - out}, {t * hx, top, hz + out}, {-hx - out, top, t * hz}, {hx + out, top, t * hz}};
          for (const v3& p : points)
            if (pixel_of(&vp, p, &px)) frame.push_back(px);
        }
        CK(felt.size() > 100 && frame.size() > 60);
        u32 green = 0;
        for (size_t px : felt) green += base[4 * px + 1] > base[4 * px] && base[4 * px + 1] > base[4 * px + 2];
        CK(green == felt.size());
        // The Modern style: slate felt and an ebony frame.
        tt_style_apply(w, r, &g.s->meshes, g.s->piece_query, 1, 1);
        const std::vector<u8> modern = g.still_picture();
        u32 blue = 0;
        for (size_t px : felt) blue += modern[4 * px + 2] > modern[4 * px] && modern[4 * px + 2] > modern[4 * px + 1];
        CK(blue == felt.size());
        const f64 walnut = luminance(base, frame), ebony = luminance(modern, frame);
        printf("felt pixels %zu (green %u, then blue %u), frame pixels %zu: luminance %.1f then %.1f\n", felt.size(), green,
               blue, frame.size(), walnut, ebony);
        CK(ebony < 0.8 * walnut);
        // A material asset named on the measured pieces (the terrain pack's plain white tile
        // material, from the program's cooked folder): once it is loaded the pieces are drawn with
        // it, their pips and faces gone; the felt away from them keeps every code.
        {
          const std::string exe = QX_PELLIMORE_PATH;
          CK(symlink((exe.substr(0, exe.rfind('/')) + "/cooked").c_str(), "cooked") == 0);
          // The layouts the program registers before it starts, which cooked blobs are checked against.
          tt_app_register_types();
          type_table_finalize();
          AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, ASSET_RESOURCE_NAME));
          CK(assets != nullptr);
          if (!assets) return;
          // The standard material shader the pack's materials name, offered as the model importer does.
          CK(tt_test_offer_builtin_shader(assets));
          const AssetLoadDesc desc = {"cooked/bundles/vorel_terrain/plain_15/m/15-Hex_mat.qxa", nullptr, nullptr, nullptr, 0};
          const u64 tile = asset_load(assets, &desc);
          for (u32 f = 0; f < 600 && !asset_is_ready(assets, tile); ++f) g.frames(1);
          CK(asset_is_ready(assets, tile));
          const u64 material_id = ecs_component_register(w, sizeof(EcsMaterial), alignof(EcsMaterial), "EcsMaterial");
          std::vector<u8> mask((size_t)kPicW * kPicH, 0);
          for (const Measured& m : pieces) {
            EcsMaterial ref = {};
            ref.material.handle = tile;
            ecs_set(w, m.entity, material_id, &ref);
            const EcsTransform* pose = (const EcsTransform*)ecs_get(w, m.entity, pose_id);
            if (!pose) continue;
            const std::vector<u8> proj = rasterise(m.tris, *pose, &vp);
            for (size_t px = 0; px < proj.size(); ++px) mask[px] |= proj[px];
          }
          const std::vector<u8> named = g.still_picture();
          u32 inside = 0, changed = 0, felt_changed = 0;
          for (size_t px = 0; px < mask.size(); ++px) {
            if (!mask[px]) continue;
            ++inside;
            u32 d = 0;
            for (u32 c = 0; c < 3; ++c) d = std::max(d, (u32)abs((i32)named[4 * px + c] - (i32)modern[4 * px + c]));
            changed += d > 8;
          }
          for (size_t px : felt) felt_changed += memcmp(&named[4 * px], &modern[4 * px], 3) != 0;
          printf("material asset on the pieces: %u of %u piece pixels changed, %u felt pixels\n", changed, inside,
                 felt_changed);
          CK(inside > 200 && changed * 5 > inside && felt_changed == 0);
        }
        arena_destroy(arena);
      },
      kPicW, kPicH);
  EXPECT_EQ(fails, 0);
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
}

// ---- the G-buffer mode with temporal anti-aliasing --------------------------------------------------

namespace {

// What one run of the silhouette pictures wrote: per measured piece its position and the pixels
// that change when it alone is hidden.
struct Silhouettes {
  std::vector<v3> positions;
  std::vector<std::vector<u8>> masks;
};

bool read_silhouettes(const std::string& path, Silhouettes* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  u32 count = 0;
  bool ok = fread(&count, 4, 1, f) == 1 && count <= 64;
  for (u32 i = 0; ok && i < count; ++i) {
    v3 p = {};
    std::vector<u8> m((size_t)kPicW * kPicH);
    ok = fread(&p, sizeof(p), 1, f) == 1 && fread(m.data(), 1, m.size(), f) == m.size();
    out->positions.push_back(p);
    out->masks.push_back(std::move(m));
  }
  fclose(f);
  return ok;
}

}  // namespace

// The game started with QX_RENDER_FEATURES "gbuffer" (the G-buffer mode with temporal
// anti-aliasing) draws each of the starter set's four dice and three loose cards with the
// silhouette of the forward mode's 4x multisampled picture: around the piece (the box of its
// forward silhouette and 3 pixels more), the pixels whose largest channel changes by more than 24
// codes when the piece alone is hidden (each picture taken once the history has settled, 32 frames
// after the change, at the same jitter phase) overlap with IoU >= 0.80 (pieces of 30 to 120 pixels
// here: a few pixels of their edge). Each mode runs in a fresh process of its own; validation
// on. Release build only: under the sanitizer two starts of the game take minutes.
TEST(TtAppRenderer, TheGbufferModeDrawsThePiecesWithTheForwardSilhouettes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "two starts of the game: release build only";
#endif
  const char* mode = getenv("TT_SILHOUETTE_MODE");
  const char* out_path = getenv("TT_SILHOUETTE_OUT");
  if (!mode || !out_path) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    char dir[] = "/tmp/tt_silhouette_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* modes[2] = {"forward", "gbuffer"};
    Silhouettes runs[2];
    for (u32 k = 0; k < 2; ++k) {
      const std::string out = std::string(dir) + "/" + modes[k] + ".bin";
      std::string line = std::string("TT_SILHOUETTE_MODE=") + modes[k] + " TT_SILHOUETTE_OUT='" + out + "' QX_RENDER_FEATURES=" +
                         (k ? modes[k] : "") + " '" + exe + "' --gtest_filter=TtAppRenderer.TheGbufferModeDrawsThePiecesWithTheForwardSilhouettes";
      int status = system(line.c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << modes[k] << " status " << status;
      EXPECT_TRUE(read_silhouettes(out, &runs[k])) << modes[k];
    }
    (void)system((std::string("rm -rf '") + dir + "'").c_str());
    ASSERT_EQ(runs[0].masks.size(), 7u);
    for (u32 k = 1; k < 2; ++k) {
      ASSERT_EQ(runs[k].masks.size(), runs[0].masks.size()) << modes[k];
      for (size_t i = 0; i < runs[0].masks.size(); ++i) {
        // The same rest pose in every run (the starter layout and the fixed steps are the same).
        const v3 a = runs[0].positions[i], b = runs[k].positions[i];
        EXPECT_LT(fabsf(a.x - b.x) + fabsf(a.y - b.y) + fabsf(a.z - b.z), 1e-4f) << modes[k] << " piece " << i;
        u32 x0 = kPicW, y0 = kPicH, x1 = 0, y1 = 0;
        for (u32 y = 0; y < kPicH; ++y)
          for (u32 x = 0; x < kPicW; ++x)
            if (runs[0].masks[i][(size_t)y * kPicW + x]) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        u32 both = 0, either = 0;
        for (u32 y = y0 >= 3 ? y0 - 3 : 0; y <= y1 + 3 && y < kPicH; ++y)
          for (u32 x = x0 >= 3 ? x0 - 3 : 0; x <= x1 + 3 && x < kPicW; ++x) {
            const size_t px = (size_t)y * kPicW + x;
            both += runs[0].masks[i][px] && runs[k].masks[i][px];
            either += runs[0].masks[i][px] || runs[k].masks[i][px];
          }
        const f64 iou = either ? (f64)both / either : 0;
        printf("%s piece %zu: %u pixels, IoU %.4f against the forward picture\n", modes[k], i, either, iou);
        EXPECT_GE(both, 20u) << modes[k] << " piece " << i;
        EXPECT_GE(iou, 0.80) << modes[k] << " piece " << i;
      }
    }
    return;
  }
  char dir[] = "/tmp/tt_silhouette_run_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const u32 want_mode = strcmp(mode, "gbuffer") == 0 ? RENDERER_MODE_GBUFFER : RENDERER_MODE_FORWARD;
  int fails = renderer_child(
      [&] {
        GameOnGpu g(dir);
        EcsWorld* w = g.s->world;
        RendererState* r = g.s->renderer;
        if (!r) return;
        CK(r->render_mode == want_mode);
        const u64 die_id = tt_die_piece_id(w);
        const u64 vis_id = ecs_component_register(w, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
        const u64 pose_id = ecs_component_register(w, sizeof(EcsTransform), alignof(EcsTransform), "WorldTransform");
        std::vector<u64> pieces, all;
        EcsIter it;
        ecs_query_iter(&it, g.s->piece_query);
        while (ecs_iter_next(&it)) {
          const TablePiece* tp = (const TablePiece*)ecs_iter_column(&it, 0);
          for (i32 i = 0; i < it.count; ++i) {
            all.push_back(it.entities[i]);
            if (tp[i].kind == PIECE_KIND_DIE ? ecs_get(w, it.entities[i], die_id) != nullptr
                                             : tp[i].kind == PIECE_KIND_CARD && tp[i].hand == 0)
              pieces.push_back(it.entities[i]);
          }
        }
        CK(pieces.size() == 7);
        // No dither, and the measured pieces cast no shadow.
        PostProcessingParams post = *renderer_get_post_processing(r);
        post.dither = 0;
        renderer_set_post_processing(r, &post);
        for (u64 e : pieces) {
          EcsVisibility* v = (EcsVisibility*)ecs_get(w, e, vis_id);
          CK(v != nullptr);
          if (v) v->casts_shadow = 0, ecs_modified(w, e, vis_id);
        }
        // Frames until neither a piece nor the game camera moves from one frame to the next.
        std::vector<EcsTransform> poses(all.size()), before;
        mat4 view_proj = {};
        u32 rest_frames = 0;
        for (u32 still = 0; still < 3 && rest_frames < 600; ++rest_frames) {
          g.frames(1);
          before = poses;
          for (size_t i = 0; i < all.size(); ++i)
            if (const EcsTransform* t = (const EcsTransform*)ecs_get(w, all[i], pose_id)) poses[i] = *t;
          bool moved = memcmp(before.data(), poses.data(), poses.size() * sizeof(EcsTransform)) ||
                       memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4));
          view_proj = g.s->camera.view_proj;
          still = moved ? 0 : still + 1;
        }
        CK(rest_frames < 600);
        // In the G-buffer mode every picture comes 32 frames after the last change: a whole number
        // of jitter cycles. The forward mode has no jitter: its picture is the first that stands still.
        const bool jitter = want_mode == RENDERER_MODE_GBUFFER;
        const u32 kSettle = jitter ? 31 : 1;
        g.frames(kSettle);
        const std::vector<u8> base = jitter ? g.picture() : g.still_picture();
        FILE* f = fopen(out_path, "wb");
        CK(f != nullptr);
        if (!f) return;
        const u32 count = (u32)pieces.size();
        fwrite(&count, 4, 1, f);
        for (u64 e : pieces) {
          tt_visibility_set(w, e, false);
          g.frames(kSettle);
          const std::vector<u8> hidden = jitter ? g.picture() : g.still_picture();
          tt_visibility_set(w, e, true);
          g.frames(jitter ? kSettle + 1 : kSettle);
          std::vector<u8> mask((size_t)kPicW * kPicH, 0);
          for (size_t px = 0; px < mask.size(); ++px)
            for (u32 c = 0; c < 3; ++c) mask[px] |= abs((int)base[4 * px + c] - (int)hidden[4 * px + c]) > 24;
          const EcsTransform* pose = (const EcsTransform*)ecs_get(w, e, pose_id);
          const v3 p = pose ? pose->position : v3{0, 0, 0};
          fwrite(&p, sizeof(p), 1, f);
          fwrite(mask.data(), 1, mask.size(), f);
        }
        fclose(f);
        printf("%s: render size %ux%u, at rest after %u frames\n", mode, r->render_width, r->render_height, rest_frames);
      },
      kPicW, kPicH);
  EXPECT_EQ(fails, 0);
  (void)system((std::string("rm -rf '") + dir + "'").c_str());
}

// ---- the room's lamp and the pieces' shadows in the game's frame ------------------------------------

namespace {

f64 linear_code(u8 c) {
  const f64 s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4);
}

// Triangles at a pose in world space, moved along the sun's travel onto the felt (y = 0).
std::vector<v3> footprint_of(const std::vector<v3>& tris, const EcsTransform& pose, v3 sun) {
  std::vector<v3> out;
  for (v3 q : tris) {
    q = v3{q.x * pose.scale.x, q.y * pose.scale.y, q.z * pose.scale.z};
    q = quat_rotate(pose.rotation, q);
    q = v3{q.x + pose.position.x, q.y + pose.position.y, q.z + pose.position.z};
    const f32 t = q.y / -sun.y;
    out.push_back(v3{q.x + sun.x * t, 0.0f, q.z + sun.z * t});
  }
  return out;
}

std::vector<u8> dilate(const std::vector<u8>& m, i32 reach) {
  std::vector<u8> out(m.size(), 0);
  for (i32 y = 0; y < (i32)kPicH; ++y)
    for (i32 x = 0; x < (i32)kPicW; ++x) {
      if (!m[(size_t)y * kPicW + x]) continue;
      for (i32 dy = -reach; dy <= reach; ++dy)
        for (i32 dx = -reach; dx <= reach; ++dx) {
          const i32 u = x + dx, w = y + dy;
          if (u >= 0 && w >= 0 && u < (i32)kPicW && w < (i32)kPicH) out[(size_t)w * kPicW + u] = 1;
        }
    }
  return out;
}

}  // namespace

// The game's own frame in this process (lavapipe, validation on, 320 x 180), the starter pieces at
// rest under the Brassel preset. Shadows: with the sun's shadows switched off the picture changes
// only where shadows fell. Each of the four dice darkens the felt inside its footprint (its mesh
// moved along the sun's travel onto the felt, less what pieces cover); the three loose cards lie
// flat, so their footprints stay under them. Around every piece nothing is darker outside its
// footprint grown by one cascade-0 texel and the filter's reach (2 pixels here), so each shadow
// lies where the sun's projection puts it, on the side away from the sun. The hearth-side lamp: with sun, ambient and
// the grading neutral (no tone curve, bloom or vignette) the felt under it is lit by the lamp, over
// the frame with all lights off, by colour x intensity x n.l x window(d) / d^2 with
// window(d) = clamp(1 - (d / R)^4, 0, 1)^2; the felt's own colour is read from a frame lit by a
// straight-down sun alone (the same formula with n.l = 1 and no distance), so the ratio of the two
// increments is the formula's within 10 %.
// Release build only: the same start of the game runs under the sanitizers in the picture test above.
TEST(TtAppRenderer, EachPieceShadowsItsFootprintAndTheLampLightsTheFeltByItsFormula) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a start of the game checked under the sanitizers by the picture test: release build only";
#endif
  if (!getenv("TT_PICTURE_FRESH")) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string line = std::string("TT_PICTURE_FRESH=1 '") + exe +
                       "' --gtest_filter=TtAppRenderer.EachPieceShadowsItsFootprintAndTheLampLightsTheFeltByItsFormula";
    int status = system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  char dir[] = "/tmp/tt_lamps_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int fails = renderer_child(
      [&] {
        GameOnGpu g(dir);
        EcsWorld* w = g.s->world;
        RendererState* r = g.s->renderer;
        if (!r) return;
        const u64 die_id = tt_die_piece_id(w);
        const u64 pose_id = ecs_component_register(w, sizeof(EcsTransform), alignof(EcsTransform), "WorldTransform");
        Arena* arena = ARENA_CREATE(MB(8), KB(64));
        SubMeshDesc d6 = {}, d20 = {}, card = {};
        tt_mesh_fill_d6(&d6, arena, tt_d6_normals, tt_d6_values, 0);
        tt_mesh_fill_d20(&d20, arena, tt_d20_directions);
        tt_mesh_fill_card(&card, arena, v3{0.0315f, 0.0012f, 0.044f}, TtRect{0, 0, 128, 180}, TtRect{0, 0, 128, 180},
                          TtRect{0, 0, 1, 1});
        std::vector<Measured> pieces;
        std::vector<u64> all;
        EcsIter it;
        ecs_query_iter(&it, g.s->piece_query);
        while (ecs_iter_next(&it)) {
          const TablePiece* tp = (const TablePiece*)ecs_iter_column(&it, 0);
          for (i32 i = 0; i < it.count; ++i) {
            const u64 e = it.entities[i];
            all.push_back(e);
            if (tp[i].kind == PIECE_KIND_DIE) {
              const DiePiece* die = (const DiePiece*)ecs_get(w, e, die_id);
              if (die) pieces.push_back(Measured{e, die->sides == 6 ? "d6" : "d20", triangles_of(die->sides == 6 ? d6 : d20)});
            } else if (tp[i].kind == PIECE_KIND_CARD && tp[i].hand == 0) {
              pieces.push_back(Measured{e, "card", triangles_of(card)});
            }
          }
        }
        CK(pieces.size() == 7);
        CK(renderer_set_sample_count(r, 1));
        PostProcessingParams post = *renderer_get_post_processing(r);
        post.dither = 0;
        renderer_set_post_processing(r, &post);
        std::vector<EcsTransform> poses(all.size()), before;
        mat4 view_proj = {};
        u32 rest_frames = 0;
        for (u32 still = 0; still < 3 && rest_frames < 600; ++rest_frames) {
          g.frames(1);
          before = poses;
          for (size_t i = 0; i < all.size(); ++i) {
            const EcsTransform* t = (const EcsTransform*)ecs_get(w, all[i], pose_id);
            if (t) poses[i] = *t;
          }
          bool moved = memcmp(before.data(), poses.data(), poses.size() * sizeof(EcsTransform)) ||
                       memcmp(&view_proj, &g.s->camera.view_proj, sizeof(mat4));
          view_proj = g.s->camera.view_proj;
          still = moved || r->sample_count != 1 ? 0 : still + 1;
        }
        CK(rest_frames < 600);
        const mat4 vp = g.s->camera.view_proj;
        ShadowsFeature* sf = renderer_shadows_feature(r);
        CK(sf != nullptr && r->shadow_light == 0);
        if (!sf) return;
        v3 sun = r->scene.lights.directional[0].direction;
        const f32 sl = sqrtf(sun.x * sun.x + sun.y * sun.y + sun.z * sun.z);
        sun = v3{sun.x / sl, sun.y / sl, sun.z / sl};
        CK(sun.y < -0.2f);
        const std::vector<u8> shadowed = g.still_picture();
        renderer_shadows_set_enabled(r, 0);
        const std::vector<u8> plain = g.still_picture();
        // One cascade-0 texel in pixels near the table's middle.
        f32 a[2], b[2];
        const f32 texel = sf->views.texel[0];
        camera_world_to_screen(&vp, v3{0, 0, 0}, (f32)kPicW, (f32)kPicH, a);
        camera_world_to_screen(&vp, v3{texel, 0, 0}, (f32)kPicW, (f32)kPicH, b);
        const i32 margin = 1 + (i32)ceilf(2.0f * fabsf(b[0] - a[0]));  // the texel and the filter's reach, whole pixels
        printf("sun (%.3f, %.3f, %.3f), cascade-0 texel %.4f (%.2f px), margin %d px\n", sun.x, sun.y, sun.z, texel,
               fabsf(b[0] - a[0]), margin);
        std::vector<u8> darker((size_t)kPicW * kPicH), covered((size_t)kPicW * kPicH, 0);
        for (size_t px = 0; px < darker.size(); ++px) {
          const i32 d = (plain[4 * px] + plain[4 * px + 1] + plain[4 * px + 2]) - (shadowed[4 * px] + shadowed[4 * px + 1] + shadowed[4 * px + 2]);
          darker[px] = d > 9;
        }
        // The measured pieces' silhouettes and footprints; everything else on the table (the board
        // and the pieces on it) as a box of 0.2 x 0.3 x 0.2 with its footprint.
        EcsTransform id = {};
        id.scale = v3{1, 1, 1};
        id.rotation = quat_identity();
        std::vector<std::vector<u8>> foot(pieces.size()), body(pieces.size());
        std::vector<u8> others((size_t)kPicW * kPicH, 0);
        for (size_t i = 0; i < pieces.size(); ++i) {
          const EcsTransform* pose = (const EcsTransform*)ecs_get(w, pieces[i].entity, pose_id);
          CK(pose != nullptr);
          if (!pose) return;
          body[i] = rasterise(pieces[i].tris, *pose, &vp);
          foot[i] = rasterise(footprint_of(pieces[i].tris, *pose, sun), id, &vp);
          for (size_t px = 0; px < covered.size(); ++px) covered[px] |= body[i][px];
        }
        const std::vector<v3> box = {{-0.1f, 0, -0.1f}, {0.1f, 0, -0.1f}, {0.1f, 0.3f, 0.1f}, {-0.1f, 0, -0.1f},
                                     {0.1f, 0.3f, 0.1f}, {-0.1f, 0.3f, 0.1f}, {-0.1f, 0.3f, -0.1f}, {0.1f, 0.3f, -0.1f},
                                     {0.1f, 0, 0.1f}, {-0.1f, 0.3f, -0.1f}, {0.1f, 0, 0.1f}, {-0.1f, 0, 0.1f}};
        for (size_t i = 0; i < all.size(); ++i) {
          bool measured = false;
          for (const Measured& m : pieces) measured |= m.entity == all[i];
          if (measured) continue;
          EcsTransform t = id;
          t.position = poses[i].position;
          const std::vector<u8> o = rasterise(box, t, &vp), f = rasterise(footprint_of(box, t, sun), id, &vp);
          for (size_t px = 0; px < others.size(); ++px) others[px] |= o[px] | f[px];
        }
        others = dilate(others, margin);
        for (size_t i = 0; i < pieces.size(); ++i) {
          std::vector<u8> grown = foot[i];
          for (size_t px = 0; px < grown.size(); ++px) grown[px] |= body[i][px];
          grown = dilate(grown, margin);
          const std::vector<u8> window = dilate(grown, 8);
          std::vector<u8> near_others = others;
          for (size_t j = 0; j < pieces.size(); ++j)
            if (j != i) {
              const std::vector<u8> o = dilate(foot[j], margin), ob = dilate(body[j], margin);
              for (size_t px = 0; px < o.size(); ++px) near_others[px] |= o[px] | ob[px];
            }
          u32 inside = 0, dark_inside = 0, stray = 0, ring = 0;
          for (size_t px = 0; px < darker.size(); ++px) {
            if (foot[i][px] && !covered[px]) inside++, dark_inside += darker[px];
            if (window[px] && !grown[px] && !near_others[px]) ring++, stray += darker[px];
          }
          printf("%s: footprint %u pixels beside the pieces, %u of them darker; %u pixels around it, %u darker\n",
                 pieces[i].what, inside, dark_inside, ring, stray);
          // A die's shadow reaches past it; a card lies flat on the felt or on another card, so its
          // shadow stays under it (a pixel or two beside it at most).
          if (strcmp(pieces[i].what, "card") == 0) {
            CK(inside <= 3 && stray == 0);
          } else {
            CK(inside >= 3 && dark_inside * 2 >= inside && ring > 50 && stray == 0);
          }
        }
        // The lamp: neutral grading, no shadows, no ambient; pictures with all lights off, the sun
        // alone and the room's lamps alone.
        post.tonemap_mode = TONEMAP_NONE;
        post.contrast = post.saturation = post.brightness = 0;
        post.post_exposure = 0;
        post.exposure = 1;
        post.white_balance_temperature = post.white_balance_tint = 0;
        post.vignette_intensity = 0;
        post.bloom_intensity = 0;
        post.display_lift = v3{0, 0, 0};
        renderer_set_post_processing(r, &post);
        RendererSceneSettings scene = {};
        renderer_set_scene_settings(r, &scene);
        u64 lamps[TT_ROOM_LIGHTS];
        for (u32 i = 0; i < TT_ROOM_LIGHTS; ++i) {
          lamps[i] = g.s->meshes.visuals.room_lights[i];
          CK(lamps[i] != 0);
        }
        const f32 kSunIntensity = 60000.0f;
        RendererDirectionalLight light = {};
        light.direction = v3{0, -1, 0};
        light.color = v3{1, 1, 1};
        renderer_set_directional_lights(r, &light, 1);
        const std::vector<u8> lamps_only = g.still_picture();
        for (u32 i = 0; i < TT_ROOM_LIGHTS; ++i) tt_room_light_destroy(r, lamps[i]);
        const std::vector<u8> dark = g.still_picture();
        light.intensity = kSunIntensity;
        renderer_set_directional_lights(r, &light, 1);
        const std::vector<u8> sun_only = g.still_picture();
        // The hearth-side lamp as the room makes it; felt points within 0.4 of the point under it, where
        // the lamp's direction is within 20 degrees of the sun's.
        const f64 L[3] = {-0.74, 1.1, 0.28}, R = 2.85, I = 145000.0;
        const f64 colour[3] = {1.0, linear_code((u8)lround(0.91 * 255)), linear_code((u8)lround(0.77 * 255))};
        const TableStyle* style = tt_table_style_find(w);
        u32 compared = 0, off = 0;
        f64 worst = 0, sum = 0;
        for (f32 x = (f32)L[0] - 0.4f; x <= (f32)L[0] + 0.4f; x += 0.01f)
          for (f32 z = (f32)L[2] - 0.4f; z <= (f32)L[2] + 0.4f; z += 0.01f) {
            if (!style || fabsf(x) > style->width / 2 - 0.05f || fabsf(z) > style->depth / 2 - 0.05f) continue;
            if (fabsf(x) < 0.72f && fabsf(z) < 0.54f) continue;  // the board
            bool near = false;
            for (const EcsTransform& t : poses) near |= fabsf(t.position.x - x) < 0.15f && fabsf(t.position.z - z) < 0.15f;
            const TableZones* zones = tt_table_zones(w);
            for (u32 i = 0; i < zones->zone_count && i < TT_ZONE_MAX; ++i) {
              const TableZone* zn = &zones->zones[i];
              const f32 c = cosf(zn->yaw), sn = sinf(zn->yaw), dx = x - zn->center[0], dz = z - zn->center[1];
              const f32 lx = fabsf(dx * c - dz * sn) - zn->half[0], lz = fabsf(dx * sn + dz * c) - zn->half[1];
              const f32 edge = lx > 0 || lz > 0 ? hypotf(fmaxf(lx, 0), fmaxf(lz, 0)) : fminf(-lx, -lz);
              near |= edge < 0.03f;
            }
            size_t px = 0;
            if (near || !pixel_of(&vp, v3{x, 0, z}, &px) || covered[px]) continue;
            const f64 l[3] = {L[0] - x, L[1], L[2] - z};
            const f64 d = sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]), ndl = l[1] / d, q = d / R;
            const f64 window = q < 1 ? (1 - q * q * q * q) * (1 - q * q * q * q) : 0.0;
            for (u32 k = 0; k < 3; ++k) {
              const f64 base = linear_code(dark[4 * px + k]);
              const f64 by_lamp = linear_code(lamps_only[4 * px + k]) - base, by_sun = linear_code(sun_only[4 * px + k]) - base;
              if (sun_only[4 * px + k] > 250 || lamps_only[4 * px + k] > 250 || by_sun < 0.03) continue;
              const f64 want = colour[k] * I * ndl * window / (d * d) / kSunIntensity, got = by_lamp / by_sun;
              const f64 err = fabs(got - want) / want;
              compared++, sum += err, worst = fmax(worst, err);
              if (err > 0.1 && off++ < 8) printf("felt (%.2f, %.2f) channel %u: lamp / sun %.4f, want %.4f\n", x, z, k, got, want);
            }
          }
        printf("lamp: %u channels compared, mean relative error %.4f, worst %.4f, %u off by more than 10 %%\n", compared,
               compared ? sum / compared : 0.0, worst, off);
        CK(compared > 100 && off == 0);
        arena_destroy(arena);
      },
      kPicW, kPicH);
  EXPECT_EQ(fails, 0);
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
}

namespace {

// The twelve triangles of the box between two corners.
std::vector<v3> box_triangles(v3 lo, v3 hi) {
  const v3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                   {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
  const u8 faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 2, 6, 5}};
  std::vector<v3> t;
  for (const auto& f : faces) {
    const u8 order[6] = {f[0], f[1], f[2], f[0], f[2], f[3]};
    for (u8 k : order) t.push_back(c[k]);
  }
  return t;
}


// The light a point light at `at` (radius, intensity, linear colour) sends from the back wall's
// plaster (normal +z; "color" (0.20, 0.21, 0.21) in sRGB, smoothness 0.04) at p toward the eye, per
// channel, added to out: (base + pi D V F) x colour x intensity x n.l x window(d) / d^2 with the
// GGX D, the height-correlated Smith V and Schlick's F of F0 = 0.04.
void point_light_on_wall(const f64 at[3], f64 radius, f64 intensity, const f64 colour[3], v3 p, v3 eye, f64 out[3]) {
  const f64 base[3] = {pow(0.255 / 1.055, 2.4), pow(0.265 / 1.055, 2.4), pow(0.265 / 1.055, 2.4)};
  f64 l[3] = {at[0] - p.x, at[1] - p.y, at[2] - p.z}, v[3] = {(f64)eye.x - p.x, (f64)eye.y - p.y, (f64)eye.z - p.z};
  const f64 d = sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]), vl = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (u32 i = 0; i < 3; ++i) l[i] /= d, v[i] /= vl;
  const f64 q = d / radius, window = q < 1 ? (1 - q * q * q * q) * (1 - q * q * q * q) : 0.0;
  const f64 ndl = l[2], ndv = v[2];
  if (ndl <= 0 || window == 0) return;
  f64 h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
  const f64 hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  const f64 ndh = h[2] / hl, vdh = (v[0] * h[0] + v[1] * h[1] + v[2] * h[2]) / hl;
  const f64 rough = 1 - 0.04, a2 = rough * rough * rough * rough, dd = ndh * ndh * (a2 - 1) + 1;
  const f64 D = a2 / (M_PI * dd * dd);
  const f64 V = 0.5 / (ndl * sqrt(ndv * ndv * (1 - a2) + a2) + ndv * sqrt(ndl * ndl * (1 - a2) + a2));
  const f64 F = 0.04 + 0.96 * pow(1 - vdh, 5);
  for (u32 k = 0; k < 3; ++k) out[k] += (base[k] + M_PI * D * V * F) * colour[k] * intensity * ndl * window / (d * d);
}

}  // namespace

// The two wall sconces of the Brassel room in the game's own frame (lavapipe, validation on,
// 320 x 180, grading neutral, no sun, ambient or shadows), seen from over the table's back edge. Each
// sconce's lamp hangs 0.24 in front of the back wall's plaster and 1.23 above the floor with a radius
// of 1.15, so by the standard surface's point light ((Lambert + GGX) x colour x intensity x n.l x
// window(d) / d^2, window(d) = clamp(1 - (d / R)^4, 0, 1)^2) it lights the plaster around it and adds
// nothing to the floor below it. The wall: the lamps' light at each plaster pixel is read as the
// strength of a wide calibration lamp of the same colour that gives the pixel the same codes (a
// ladder of its strengths sqrt(2) apart, the codes decoded and summed over the channels, so the
// output's grading cancels); it follows the formula's ratio of the two lamps' light, mean error under
// 4 %, at most 1 % of the pixels off by more than 10 % (the codes' steps) and none by 15 %; where the
// formula gives 0 the lamps change no code by more than one. The floor in front of the wainscot below
// each sconce, seen from higher up: the lamps change no pixel by more than one code. Pixels of the
// sconces, the picture, the wainscot, the bench and the table's edge (grown by two pixels) are left
// out.
TEST(TtAppRenderer, TheWallSconcesLightTheWallByTheirFormulaAndNotTheFloorBeyondTheirRadius) {
  constexpr f32 kCamPitch = 0.25f, kFloorPitch = 0.5f, kCamDistance = 0.6f;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a start of the game checked under the sanitizers by the picture test: release build only";
#endif
  if (!getenv("TT_PICTURE_FRESH")) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string line = std::string("TT_PICTURE_FRESH=1 '") + exe +
                       "' --gtest_filter=TtAppRenderer.TheWallSconcesLightTheWallByTheirFormulaAndNotTheFloorBeyondTheirRadius";
    int status = system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  char dir[] = "/tmp/tt_sconces_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int fails = renderer_child(
      [&] {
        GameOnGpu g(dir);
        EcsWorld* w = g.s->world;
        RendererState* r = g.s->renderer;
        if (!r) return;
        CK(renderer_set_sample_count(r, 1));
        PostProcessingParams post = *renderer_get_post_processing(r);
        post.dither = 0;
        post.tonemap_mode = TONEMAP_NONE;
        post.contrast = post.saturation = post.brightness = 0;
        post.post_exposure = 0;
        post.exposure = 1;
        post.white_balance_temperature = post.white_balance_tint = 0;
        post.vignette_intensity = 0;
        post.bloom_intensity = 0;
        post.display_lift = v3{0, 0, 0};
        renderer_set_post_processing(r, &post);
        RendererSceneSettings scene = {};
        renderer_set_scene_settings(r, &scene);
        renderer_shadows_set_enabled(r, 0);
        // No sun: the lamps alone, then none, then a wide calibration lamp that lights the wall
        // evenly and reads the plaster's own colour.
        RendererDirectionalLight light = {};
        light.direction = v3{0, -1, 0};
        light.color = v3{1, 1, 1};
        renderer_set_directional_lights(r, &light, 1);
        // The camera over the table's back edge: low and looking at the back wall between the
        // sconces, or higher and looking down past the edge at the floor in front of the wainscot.
        TableCamera* cam = tt_table_camera(w);
        CK(cam != nullptr);
        if (!cam) return;
        f32 half_w = 0, half_d = 0;
        tt_table_half_extents(tt_table_style_find(w), &half_w, &half_d);
        auto look = [&](f32 pitch, f32 distance) {
          cam->focus_goal = v3{1.03f, 0, -half_d};
          cam->yaw_goal = 0, cam->pitch_goal = pitch, cam->distance_goal = distance;
          cam->top_down = 0;
          cam->focus = cam->focus_goal, cam->yaw = 0, cam->pitch = pitch, cam->distance = distance;
          mat4 m = {};
          u32 settle = 0;
          for (u32 still = 0; still < 3 && settle < 600; ++settle) {
            g.frames(1);
            still = memcmp(&m, &g.s->camera.view_proj, sizeof(mat4)) ? 0 : still + 1;
            m = g.s->camera.view_proj;
          }
          CK(settle < 600);
          return m;
        };
        const mat4 floor_vp = look(kFloorPitch, kCamDistance);
        const std::vector<u8> floor_on = g.still_picture();
        const mat4 vp = look(kCamPitch, kCamDistance);
        const std::vector<u8> lamps_on = g.still_picture();
        u64 lamps[TT_ROOM_LIGHTS];
        for (u32 i = 0; i < TT_ROOM_LIGHTS; ++i) {
          lamps[i] = g.s->meshes.visuals.room_lights[i];
          CK(lamps[i] != 0);
        }
        for (u32 i = 0; i < TT_ROOM_LIGHTS; ++i) tt_room_light_destroy(r, lamps[i]);
        const std::vector<u8> dark = g.still_picture();
        const TtRoomLightDesc calib = {v3{1.03f, 0.5f, -2.9f}, 8.0f, v3{1, 0.69f, 0.40f}, 400000.0f};
        // The calibration lamp at a ladder of strengths, sqrt(2) apart from 1/8 to 4 times.
        constexpr u32 kSteps = 11;
        std::vector<std::vector<u8>> ladder(kSteps);
        f64 strength[kSteps];
        for (u32 j = 0; j < kSteps; ++j) {
          strength[j] = exp2(0.5 * j - 3);
          TtRoomLightDesc c = calib;
          c.intensity = (f32)(calib.intensity * strength[j]);
          const u64 light = tt_room_light_create(r, &c);
          CK(light != 0);
          ladder[j] = g.still_picture();
          tt_room_light_destroy(r, light);
        }
        CK(memcmp(&vp, &g.s->camera.view_proj, sizeof(mat4)) == 0);
        const v3 eye = g.s->camera.pos;
        // What stands in front of the plaster and the floor here.
        EcsTransform id = {};
        id.scale = v3{1, 1, 1};
        id.rotation = quat_identity();
        auto hidden_from = [&](const mat4& view_proj) {
        std::vector<u8> hidden((size_t)kPicW * kPicH, 0);
        const v3 occluders[][2] = {
            {{0.41f, -0.09f, -4.95f}, {1.65f, 0.73f, -4.82f}},    // the picture in its frame
            {{-5.0f, -0.75f, -4.95f}, {5.0f, -0.10f, -4.76f}},    // the wainscot and its rails
            {{-0.05f, -0.75f, -4.67f}, {2.11f, -0.05f, -4.15f}},  // the bench
            {{-0.22f, 0.18f, -4.95f}, {0.04f, 0.67f, -4.62f}},    // the two sconces and their glow
            {{2.02f, 0.18f, -4.95f}, {2.28f, 0.67f, -4.62f}},
            {{-half_w - 0.2f, -0.12f, -half_d - 0.2f}, {half_w + 0.2f, 0.1f, -half_d + 0.3f}},  // the table's back edge
        };
        for (const auto& o : occluders) {
          const std::vector<u8> m = rasterise(box_triangles(o[0], o[1]), id, &view_proj);
          for (size_t px = 0; px < m.size(); ++px) hidden[px] |= m[px];
        }
        return dilate(hidden, 2);
        };
        const std::vector<u8> hidden = hidden_from(vp);
        const f64 kLamp[2][3] = {{-0.09, 0.49, -4.7}, {2.15, 0.49, -4.7}}, R = 1.15, I = 52000.0;
        const f64 colour[3] = {1.0, linear_code((u8)lround(0.69 * 255)), linear_code((u8)lround(0.40 * 255))};
        // The plaster: the wall's inner face at z = -4.94 above the wainscot.
        const f32 kWall = -4.94f;
        u32 compared = 0, off = 0;
        f64 worst = 0, sum = 0;
        std::vector<u8> seen((size_t)kPicW * kPicH, 0);
        for (f32 x = -1.3f; x <= 3.4f; x += 0.01f)
          for (f32 y = -0.09f; y <= 1.7f; y += 0.01f) {
            size_t px = 0;
            if (!pixel_of(&vp, v3{x, y, kWall}, &px) || hidden[px] || seen[px]) continue;
            seen[px] = 1;
            // The lamps' light over the calibration lamp's, per channel, by the standard surface's
            // point light: (Lambert + GGX) x colour x intensity x n.l x window(d) / d^2.
            f64 lamp_sum[3] = {}, calib_sum[3] = {};
            for (const auto& L : kLamp) {
              point_light_on_wall(L, R, I, colour, v3{x, y, kWall}, eye, lamp_sum);
            }
            const f64 calib_at[3] = {calib.position.x, calib.position.y, calib.position.z};
            point_light_on_wall(calib_at, calib.radius, calib.intensity, colour, v3{x, y, kWall}, eye, calib_sum);
            // The lamps and the calibration lamp share a colour, so the formula's ratio is the same
            // in every channel.
            const f64 want = lamp_sum[0] / calib_sum[0];
            if (want < 0.05) {
              // Out of reach (or nearly): the lamps add at most a code.
              for (u32 k = 0; k < 3 && want == 0; ++k) CK(abs((i32)lamps_on[4 * px + k] - (i32)dark[4 * px + k]) <= 1);
              continue;
            }
            // The strength of the calibration lamp that gives the pixel the lamps' light: between the
            // two rungs around it, linear in the decoded codes summed over the channels. Whatever the
            // output's grading does to a colour, equal codes over the same frame are equal light.
            auto light_of = [&](const std::vector<u8>& img) {
              return linear_code(img[4 * px]) + linear_code(img[4 * px + 1]) + linear_code(img[4 * px + 2]);
            };
            const i32 lit_codes = lamps_on[4 * px] + lamps_on[4 * px + 1] + lamps_on[4 * px + 2];
            const i32 dark_codes = dark[4 * px] + dark[4 * px + 1] + dark[4 * px + 2];
            if (lamps_on[4 * px] > 250 || lit_codes - dark_codes < 24) continue;
            const f64 lit = light_of(lamps_on);
            f64 got = -1;
            for (u32 j = 0; j + 1 < kSteps && got < 0; ++j) {
              const f64 lo = light_of(ladder[j]), hi = light_of(ladder[j + 1]);
              if (lit < lo || lit > hi || ladder[j + 1][4 * px] > 250) continue;
              got = strength[j] + (strength[j + 1] - strength[j]) * (lit - lo) / (hi - lo);
            }
            if (got < 0) continue;
            const f64 err = fabs(got - want) / want;
            compared++, sum += err, worst = fmax(worst, err);
            if (err > 0.1 && off++ < 8) printf("wall (%.2f, %.2f): lamps / calibration %.4f, want %.4f\n", x, y, got, want);
          }
        printf("wall: %u pixels compared, mean relative error %.4f, worst %.4f, %u off by more than 10 %%\n", compared,
               compared ? sum / compared : 0.0, worst, off);
        CK(compared > 500 && sum < 0.04 * compared && off * 100 <= compared && worst < 0.15);
        // The floor (y = -0.74) in front of the wainscot below each sconce, from above: every lamp is
        // farther than its radius, so nothing changes.
        CK(memcmp(&floor_vp, &vp, sizeof(mat4)) != 0);
        const mat4 floor_again = look(kFloorPitch, kCamDistance);
        CK(memcmp(&floor_again, &floor_vp, sizeof(mat4)) == 0);
        const std::vector<u8> floor_dark = g.still_picture();
        const std::vector<u8> floor_hidden = hidden_from(floor_vp);
        u32 floor_pixels = 0, floor_changed = 0;
        std::fill(seen.begin(), seen.end(), 0);
        for (const auto& L : kLamp)
          for (f32 x = (f32)L[0] - 0.5f; x <= (f32)L[0] + 0.5f; x += 0.01f)
            for (f32 z = -4.76f; z <= -4.2f; z += 0.01f) {
              size_t px = 0;
              if (!pixel_of(&floor_vp, v3{x, -0.74f, z}, &px) || floor_hidden[px] || seen[px]) continue;
              seen[px] = 1;
              floor_pixels++;
              bool changed = false;
              for (u32 k = 0; k < 3; ++k) changed |= abs((i32)floor_on[4 * px + k] - (i32)floor_dark[4 * px + k]) > 1;
              floor_changed += changed;
            }
        printf("floor below the sconces: %u pixels, %u changed by the lamps\n", floor_pixels, floor_changed);
        CK(floor_pixels > 40 && floor_changed == 0);
      },
      kPicW, kPicH);
  EXPECT_EQ(fails, 0);
  std::string rm = std::string("rm -rf '") + dir + "'";
  (void)system(rm.c_str());
}
