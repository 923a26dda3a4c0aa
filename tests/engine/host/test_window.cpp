// The window's pump and placement over the headless backend: the raw forms of every message, the
// placement file and the tile cell.
#include <gtest/gtest.h>

#include "engine/host/host_internal.h"
#include "engine/host/host_window.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Ev {
  i32 kind;
  u32 a, b;
};

QxWinMessage msg(u32 kind) {
  QxWinMessage m;
  memset(&m, 0, sizeof(m));
  m.kind = kind;
  return m;
}
QxWinMessage mouse(u32 flags, i32 wheel = 0, i32 dx = 0, i32 dy = 0, u32 absolute = 0) {
  QxWinMessage m = msg(QX_WMSG_MOUSE);
  m.flags = flags;
  m.wheel = wheel;
  m.dx = dx;
  m.dy = dy;
  m.absolute = absolute;
  return m;
}
QxWinMessage key(u32 make, u32 flags) {
  QxWinMessage m = msg(QX_WMSG_KEYBOARD);
  m.make_code = make;
  m.flags = flags;
  return m;
}
QxWinMessage unit(u32 u) {
  QxWinMessage m = msg(QX_WMSG_CHAR);
  m.unit = u;
  return m;
}

u32 f(f32 v) { return input_f32_bits(v); }

class WindowTest : public ::testing::Test {
 protected:
  QxHeadlessWindow win;
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qx_window_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    qx_window_reset();
    qx_headless_window_init(&win);
    QxWindowBackend b = qx_headless_window_backend(&win);
    qx_window_set_backend(&b);
    memset(&g_qx.live_input, 0, sizeof(g_qx.live_input));
    g_qx.exit_requested = 0;
    g_qx.focus = 1;
  }
  void TearDown() override {
    qx_window_set_backend(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  std::vector<Ev> pump(std::vector<QxWinMessage> ms) {
    memset(&g_qx.live_input, 0, sizeof(g_qx.live_input));
    for (auto& m : ms) qx_headless_window_push(&win, &m);
    qx_pump_messages();
    std::vector<Ev> out;
    for (u32 i = 0; i < g_qx.live_input.event_count; i++)
      out.push_back({g_qx.live_input.events[i].kind, g_qx.live_input.events[i].a, g_qx.live_input.events[i].b});
    return out;
  }
  std::string dat_path() {
    char p[1024];
    qx_window_dat_path(p, sizeof(p));
    return p;
  }
};

TEST_F(WindowTest, PumpTurnsRawFormsIntoInputEvents) {
  const u32 all_buttons = QX_MOUSE_BUTTON5_UP | QX_MOUSE_LEFT_DOWN | QX_MOUSE_MIDDLE_UP | QX_MOUSE_RIGHT_DOWN |
                          QX_MOUSE_LEFT_UP | QX_MOUSE_BUTTON4_DOWN | QX_MOUSE_RIGHT_UP | QX_MOUSE_MIDDLE_DOWN |
                          QX_MOUSE_BUTTON4_UP | QX_MOUSE_BUTTON5_DOWN | QX_MOUSE_WHEEL;
  struct Case {
    const char* name;
    std::vector<QxWinMessage> in;
    std::vector<Ev> out;
  } cases[] = {
      {"buttons in flag order, then the wheel",
       {mouse(all_buttons, -240)},
       {{0, 69, 0}, {1, 69, 0}, {0, 70, 0}, {1, 70, 0}, {0, 71, 0}, {1, 71, 0}, {0, 83, 0}, {1, 83, 0}, {0, 84, 0},
        {1, 84, 0}, {5, f(0), f(-2.0f)}}},
      {"wheel up one notch", {mouse(QX_MOUSE_WHEEL, 120)}, {{5, f(0), f(1.0f)}}},
      {"right control is E0 1D", {key(0x1D, QX_KEY_FLAG_E0), key(0x1D, QX_KEY_FLAG_E0 | QX_KEY_FLAG_BREAK)}, {{0, 66, 0}, {1, 66, 0}}},
      {"left control and A", {key(0x1D, 0), key(0x1E, 0), key(0x1E, QX_KEY_FLAG_BREAK)}, {{0, 65, 0}, {0, 0, 0}, {1, 0, 0}}},
      {"fake shifts E0 2A and E0 36", {key(0x2A, QX_KEY_FLAG_E0), key(0x36, QX_KEY_FLAG_E0 | QX_KEY_FLAG_BREAK)}, {}},
      {"plain 2A is left shift", {key(0x2A, 0)}, {{0, 63, 0}}},
      {"key code 85 is skipped", {key(0x45, 0), key(0x37, QX_KEY_FLAG_E0), key(0x5B, 0)}, {}},
      {"arrows and delete", {key(0x48, QX_KEY_FLAG_E0), key(0x53, QX_KEY_FLAG_E0)}, {{0, 48, 0}, {0, 57, 0}}},
      {"a surrogate pair is one character", {unit(0xD83D), unit(0xDE00), unit(0xE9)}, {{6, 0x1F600, 0}, {6, 0xE9, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Ev> got = pump(c.in);
    ASSERT_EQ(got.size(), c.out.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].kind, c.out[i].kind) << c.name << " #" << i;
      EXPECT_EQ(got[i].a, c.out[i].a) << c.name << " #" << i;
      EXPECT_EQ(got[i].b, c.out[i].b) << c.name << " #" << i;
    }
  }
  // The 20-event limit: the 21st and later events of a frame are dropped.
  std::vector<QxWinMessage> many;
  for (int i = 0; i < 25; i++) many.push_back(key(0x1E, i & 1 ? QX_KEY_FLAG_BREAK : 0));
  EXPECT_EQ(pump(many).size(), 20u);
  // Relative motion is divided by the DPI scale; absolute motion is ignored.
  qx_window_set_dpi_scale(1.5f);
  pump({mouse(0, 0, 30, -15), mouse(0, 0, 900, 900, 1)});
  EXPECT_FLOAT_EQ(g_qx.live_input.motion_x, 20.0f);
  EXPECT_FLOAT_EQ(g_qx.live_input.motion_y, -10.0f);
}

TEST_F(WindowTest, WindowMessagesSizeCloseActivateDpiAndAltF4) {
  // Activation drives the focus flag.
  QxWinMessage act = msg(QX_WMSG_ACTIVATE);
  pump({act});
  EXPECT_EQ(g_qx.focus, 0u);
  act.active = 1;
  pump({act});
  EXPECT_EQ(g_qx.focus, 1u);
  // DPI: the scale follows; the window is scaled to the new DPI about its corner.
  QxWinMessage dpi = msg(QX_WMSG_DPI);
  dpi.dpi = 144;
  pump({dpi});
  EXPECT_FLOAT_EQ(qx_window_dpi_scale(), 1.5f);
  EXPECT_EQ(win.rect.left, 100);
  EXPECT_EQ(win.rect.right - win.rect.left, 1920);
  EXPECT_EQ(win.rect.bottom - win.rect.top, 1080);
  // Alt+F4 asks the run to end without a close message: no placement is written by it.
  QxWinMessage alt_f4 = msg(QX_WMSG_SYSKEY);
  alt_f4.unit = QX_VK_F4;
  alt_f4.alt = 1;
  QxWinMessage f4 = alt_f4;
  f4.alt = 0;
  pump({f4});
  EXPECT_EQ(g_qx.exit_requested, 0u);
  pump({alt_f4});
  EXPECT_EQ(g_qx.exit_requested, 1u);
  struct stat st;
  EXPECT_NE(stat(dat_path().c_str(), &st), 0);
  // Close saves the placement and asks the run to end.
  g_qx.exit_requested = 0;
  pump({msg(QX_WMSG_CLOSE)});
  EXPECT_EQ(g_qx.exit_requested, 1u);
  ASSERT_EQ(stat(dat_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64);
  // A quit message ends the pump at once: what follows stays queued.
  g_qx.exit_requested = 0;
  EXPECT_TRUE(pump({msg(QX_WMSG_QUIT), key(0x1E, 0)}).empty());
  EXPECT_EQ(g_qx.exit_requested, 1u);
  EXPECT_EQ(win.count, 1u);
}

TEST_F(WindowTest, PlacementFileRoundTripAndRefusals) {
  // Save a maximised window at a known rectangle, then restore it into a fresh window.
  win.rect = QxRect{40, 60, 840, 660};
  win.show_state = QX_SHOW_MAXIMIZED;
  qx_window_save();
  FILE* fp = fopen(dat_path().c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  u8 bytes[80];
  size_t n = fread(bytes, 1, sizeof(bytes), fp);
  fclose(fp);
  ASSERT_EQ(n, 64u);
  QxWindowDat dat;
  ASSERT_TRUE(qx_window_dat_parse(bytes, n, &dat));
  EXPECT_EQ(dat.placement.show_command, 3u);
  EXPECT_EQ(dat.placement.normal[0], 40);
  EXPECT_EQ(dat.placement.normal[3], 660);
  EXPECT_EQ(dat.arranged, 0);  // no snapped-window query here
  u8 again[64];
  qx_window_dat_build(&dat, again);
  EXPECT_EQ(memcmp(again, bytes, 64), 0);

  qx_headless_window_init(&win);
  EXPECT_TRUE(qx_window_restore(QX_SHOW_NORMAL));
  EXPECT_EQ(win.rect.left, 40);
  EXPECT_EQ(win.rect.bottom, 660);
  EXPECT_EQ(win.show_state, QX_SHOW_MAXIMIZED);
  // Started minimised without activation: the placement is set hidden, then shown with the
  // start-up command.
  qx_headless_window_init(&win);
  EXPECT_TRUE(qx_window_restore(QX_SHOW_MIN_NOACTIVE));
  EXPECT_EQ(win.placement.show_command, 0u);
  EXPECT_EQ(win.show_state, QX_SHOW_MIN_NOACTIVE);
  // An arranged window reopens at its saved rectangle.
  dat.arranged = 1;
  dat.arranged_rect[0] = 0, dat.arranged_rect[1] = 0, dat.arranged_rect[2] = 960, dat.arranged_rect[3] = 1040;
  qx_window_dat_build(&dat, bytes);
  fp = fopen(dat_path().c_str(), "wb");
  fwrite(bytes, 1, 64, fp);
  fclose(fp);
  qx_headless_window_init(&win);
  EXPECT_TRUE(qx_window_restore(QX_SHOW_MIN_NOACTIVE));
  EXPECT_EQ(win.rect.right, 960);
  EXPECT_EQ(win.show_state, QX_SHOW_NA);

  // A first field of 40, a 63-byte file and a 65-byte file are ignored.
  u8 bad[65];
  memcpy(bad, bytes, 64);
  bad[64] = 0;
  u32 forty = 40;
  memcpy(bad, &forty, 4);
  struct {
    const u8* data;
    size_t size;
  } refusals[] = {{bad, 64}, {bytes, 63}, {bytes, 65}};
  for (auto& r : refusals) {
    fp = fopen(dat_path().c_str(), "wb");
    fwrite(r.data, 1, r.size, fp);
    fclose(fp);
    qx_headless_window_init(&win);
    EXPECT_FALSE(qx_window_restore(QX_SHOW_NORMAL)) << r.size;
    EXPECT_EQ(win.show_state, QX_SHOW_HIDE);
    EXPECT_FALSE(qx_window_dat_parse(r.data, r.size, &dat));
  }
  unlink(dat_path().c_str());
  EXPECT_FALSE(qx_window_restore(QX_SHOW_NORMAL));
}

TEST_F(WindowTest, TileFillsTheCellWithTheVisibleFrame) {
  QxRect work = {0, 0, 1920, 1040}, borders = {7, 0, 7, 7};
  i32 x, y, w, h;
  qx_window_tile_rect(&work, 1, 0, 2, 1, &borders, &x, &y, &w, &h);
  EXPECT_EQ(x, 953);
  EXPECT_EQ(w, 974);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(h, 1047);
  // Through the backend, with --window-tile: placed, tiled, and no longer saved.
  std::vector<std::string> args = {"pellimore", "--window-tile", "1,0,2,1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  qx_args_set((i32)argv.size(), argv.data());
  win.work = work;
  win.has_work = 1;
  win.borders = borders;
  win.show_state = QX_SHOW_MAXIMIZED;
  qx_window_tile_apply();
  EXPECT_EQ(win.rect.left, 953);
  EXPECT_EQ(win.rect.right - win.rect.left, 974);
  EXPECT_EQ(win.show_state, QX_SHOW_NORMAL);  // restored first
  EXPECT_TRUE(qx_window_tiled());
  qx_window_save();
  struct stat st;
  EXPECT_NE(stat(dat_path().c_str(), &st), 0);
  // Without a work area nothing happens.
  qx_window_reset();
  QxWindowBackend b = qx_headless_window_backend(&win);
  qx_window_set_backend(&b);
  win.has_work = 0;
  u32 moves = win.moves;
  qx_window_tile_apply();
  EXPECT_EQ(win.moves, moves);
  EXPECT_FALSE(qx_window_tiled());
  qx_args_set(0, nullptr);
}

}  // namespace
