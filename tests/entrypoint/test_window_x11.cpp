// The windowed run under Xvfb (started here with -displayfd): input from xdotool, focus taken by
// another client, the close message from a python3-xlib client, layouts set with setxkbmap and
// read back with xmodmap, the DPI from xrdb, and a saved placement off every output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "entry_test_util.h"

using namespace entry_test;

namespace {

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& out_path,
            int stdin_fd = -1) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

class X11Test : public ::testing::Test {
 protected:
  static pid_t xvfb;
  static std::string display;
  static std::string dir;

  static void SetUpTestSuite() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    char tmpl[] = "/tmp/qx_x11_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    display = entry_test::xvfb_start(dir, "1920x1080x24", &xvfb);
  }
  static void TearDownTestSuite() {
    if (xvfb) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
      xvfb = 0;
    }
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)system(cmd.c_str());
    }
  }

  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_NE(xvfb, 0) << "Xvfb did not start: " << slurp(dir + "/xvfb.log");
    home = dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(home.c_str(), 0755);
  }

  std::string home;
  pid_t app = 0;
  std::string app_out;

  std::vector<std::string> env() {
    return child_env({"DISPLAY=" + display, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                      "XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home});
  }
  // Runs a tool with the display; its output.
  std::string tool(std::vector<std::string> args, int* code = nullptr) {
    std::string out = home + "/tool.txt";
    pid_t pid = spawn(args, env(), out);
    int rc = pid > 0 ? wait_exit(pid, 30) : -1;
    if (code) *code = rc;
    EXPECT_EQ(rc, 0) << args[0] << ": " << slurp(out);
    return slurp(out);
  }
  std::string helper(std::vector<std::string> args, int* code = nullptr) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(QX_TEST_HELPERS) + "/x11_helper.py"});
    return tool(args, code);
  }
  void start_app(std::vector<std::string> args) {
    app_out = home + "/app.txt";
    args.insert(args.begin(), {QX_TEST_APP_PATH, "--test-gpu", "--test-log-input", "--lanes", "1"});
    app = spawn(args, env(), app_out);
    ASSERT_GT(app, 0);
  }
  std::string output() { return slurp(app_out); }
  bool wait_for(const std::string& text, int count = 1) {
    for (int i = 0; i < 1000; i++) {
      if (count_of(output(), text) >= count) return true;
      usleep(10000);
    }
    return false;
  }
  // The number of frames logged so far (one "dt_bits" line each).
  int frames() { return count_of(output(), "dt_bits"); }
  // Waits until `n` more frames have run.
  void wait_frames(int n) {
    int target = frames() + n;
    for (int i = 0; i < 1000 && frames() < target; i++) usleep(10000);
  }
  // A start that failed left -1: a kill of -1 would reach every process this one may signal.
  int stop_app() {
    if (app <= 0) return app = 0, -1;
    kill(app, SIGTERM);
    int code = wait_exit(app, 30);
    app = 0;
    return code;
  }
  void TearDown() override {
    if (app != 0) stop_app();
  }
};

pid_t X11Test::xvfb = 0;
std::string X11Test::display;
std::string X11Test::dir;

TEST_F(X11Test, KeysClicksMotionAndWheelReachTheApplicationOnlyWhileFocused) {
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  tool({"xdotool", "key", "a"});
  tool({"xdotool", "key", "Control_R"});
  tool({"xdotool", "click", "1"});
  tool({"xdotool", "click", "3"});
  tool({"xdotool", "click", "2"});
  tool({"xdotool", "click", "8"});
  tool({"xdotool", "click", "4"});
  tool({"xdotool", "click", "5"});
  tool({"xdotool", "mousemove_relative", "--", "12", "-7"});
  ASSERT_TRUE(wait_for("test_app: motion ")) << output();
  ASSERT_TRUE(wait_for(" wheel 0 -1\n")) << output();
  std::string out = output();
  const char* expected[] = {" kind 0 a 0\n", " kind 6 a 97\n", " kind 1 a 0\n", " kind 0 a 66\n", " kind 1 a 66\n",
                            " kind 0 a 69\n", " kind 1 a 69\n", " kind 0 a 70\n", " kind 1 a 70\n", " kind 0 a 71\n",
                            " kind 1 a 71\n", " kind 0 a 83\n", " kind 1 a 83\n", " wheel 0 1\n",   " wheel 0 -1\n"};
  size_t at = 0;
  for (const char* e : expected) {
    size_t next = out.find(e, at);
    ASSERT_NE(next, std::string::npos) << e << " in order\n" << out;
    at = next;
  }
  EXPECT_NE(out.find("test_app: motion 12 -7"), std::string::npos) << out;

  // A held key keeps giving downs (the server's repeats) and one up.
  tool({"xdotool", "keydown", "z"});
  ASSERT_TRUE(wait_for(" kind 0 a 25\n", 3)) << output();
  tool({"xdotool", "keyup", "z"});
  ASSERT_TRUE(wait_for(" kind 1 a 25\n")) << output();
  wait_frames(3);
  EXPECT_EQ(count_of(output(), " kind 1 a 25\n"), 1) << output();

  // Another client takes the focus: the raw events of keys typed now reach nobody here.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string other_out = home + "/other.txt";
  pid_t other = spawn({"/usr/bin/python3", std::string(QX_TEST_HELPERS) + "/x11_helper.py", "focus_other"}, env(),
                      other_out, fds[0]);
  close(fds[0]);
  for (int i = 0; i < 1000 && slurp(other_out).find("ready") == std::string::npos; i++) usleep(10000);
  ASSERT_TRUE(wait_for("test_app: focused 0")) << output();
  tool({"xdotool", "key", "b"});
  tool({"xdotool", "click", "1"});
  wait_frames(10);
  EXPECT_EQ(count_of(output(), " kind 0 a 1\n"), 0) << output();
  EXPECT_EQ(count_of(output(), " kind 0 a 69\n"), 1) << output();
  close(fds[1]);
  wait_exit(other, 10);
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(X11Test, PlacementSavedAfterAMoveAndOnCloseThenRestored) {
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  std::string dat = home + "/data/test_entrypoint_app/window.dat";
  // No end-of-move event on X11: a move is saved once the window has been quiet for half a second.
  std::string id = tool({"xdotool", "search", "--name", "^QX$"});
  id = id.substr(0, id.find('\n'));
  tool({"xdotool", "windowmove", id, "100", "80"});
  struct stat st;
  for (int i = 0; i < 500 && stat(dat.c_str(), &st) != 0; i++) usleep(10000);
  ASSERT_EQ(stat(dat.c_str(), &st), 0) << output();
  std::string bytes = slurp(dat);
  ASSERT_EQ(bytes.size(), 64u);
  int normal[4];
  memcpy(normal, bytes.data() + 28, 16);
  EXPECT_EQ(normal[0], 100);
  EXPECT_EQ(normal[1], 80);
  EXPECT_EQ(normal[2], 1380);
  unlink(dat.c_str());
  // WM_DELETE_WINDOW saves the placement and ends the run with exit code 0.
  helper({"close", "QX"});
  EXPECT_EQ(wait_exit(app, 30), 0) << output();
  app = 0;
  ASSERT_EQ(stat(dat.c_str(), &st), 0) << output();
  EXPECT_EQ(st.st_size, 64);
  // The next run opens where this one was.
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  EXPECT_EQ(helper({"geometry", "QX"}), "100 80 1280 720\n");
  // Alt+F4 without a window manager ends the run with no close message; the placement is
  // saved after shutdown.
  unlink(dat.c_str());
  tool({"xdotool", "key", "alt+F4"});
  EXPECT_EQ(wait_exit(app, 30), 0) << output();
  app = 0;
  EXPECT_EQ(stat(dat.c_str(), &st), 0) << output();
}

// The program itself in a window (its renderer on lavapipe): after the window is made smaller the
// next capture has the window's new size and shows the whole table (the earlier capture scaled
// down, not its top-left corner), compared in a band across the table that the HUD's panels
// (which keep their size) leave free at both sizes. At most 20 frames a second, so that 70 frames
// outlast the 2.5 s splash however fast the device is.
TEST_F(X11Test, TheFrameFollowsTheWindowsSize) {
#if defined(QX_SANITIZE)
  GTEST_SKIP() << "the whole program in a window runs in the release build: under AddressSanitizer its loads alone "
                  "take minutes on two cores";
#endif
  std::vector<std::string> e = env();
  e.push_back("VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
  e.push_back("QX_WATCHDOG_S=600");
  e.push_back("QX_AUDIO=null");  // no sound card on a test machine
  std::string a = home + "/a.png", b = home + "/b.png";
  std::string script = home + "/shots.txt";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // After the splash: a capture at the start size; 3 s or more for the resize; a second capture.
  // The table is drawn at half the output's size (a quarter of a frame's cost on lavapipe) and
  // scaled up to it, without shadows or bloom (a third of what is left): what is compared is where
  // the table lies in each capture.
  fprintf(f, "rperf scale=50\nrperf shadows=0\nrperf bloom=0\nwait 70\nscreenshot %s\nwait 60\nscreenshot %s\nwait 3\nquit\n", a.c_str(), b.c_str());
  fclose(f);
  app_out = home + "/app.txt";
  app = spawn({QX_PELLIMORE_PATH, "--window-size", "720x450", "--max-fps", "20", "--commands", script}, e, app_out);
  ASSERT_GT(app, 0);
  bool first = false;
  // A generous limit: the ThreadSanitizer build on lavapipe draws its first 70 frames slowly.
  for (int i = 0; i < 30000 && !first; i++) {
    first = output().find("screenshot: wrote " + a + " (720x450)") != std::string::npos;
    if (!first) usleep(10000);
  }
  ASSERT_TRUE(first) << output();
  std::string id = tool({"xdotool", "search", "--name", "^Pellimore$"});
  id = id.substr(0, id.find('\n'));
  tool({"xdotool", "windowsize", id, "480", "300"});
  int code = wait_exit(app, 300);
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the windowed program's exit reports races among lavapipe's own threads;
  // what this test checks is the frame's size, so any exit after the run counts.
  EXPECT_GE(code, 0) << output();
#else
  EXPECT_EQ(code, 0) << output();
#endif
  app = 0;
  ASSERT_NE(output().find("screenshot: wrote " + b + " (480x300)"), std::string::npos) << output();
  std::string compared = helper({"compare_scaled", a, b});
  printf("%s", compared.c_str());
  float scaled = 99, crop = 0;
  ASSERT_EQ(sscanf(compared.c_str(), "size 480 300 scaled %f crop %f", &scaled, &crop), 2) << compared;
  EXPECT_LT(scaled, 10.0f) << compared;
  EXPECT_LT(scaled * 3, crop) << compared;
}

// The character a keysym name stands for when it is one ASCII letter, digit or label punctuation.
int keysym_char(const std::string& name) {
  static const std::map<std::string, char> punct = {
      {"bracketleft", '['}, {"bracketright", ']'}, {"grave", '`'},  {"minus", '-'},  {"equal", '='},     {"semicolon", ';'},
      {"apostrophe", '\''}, {"comma", ','},        {"period", '.'}, {"slash", '/'},  {"backslash", '\\'}, {"space", ' '}};
  if (name.size() == 1 && isalnum((unsigned char)name[0])) return name[0];
  auto it = punct.find(name);
  return it == punct.end() ? 0 : it->second;
}

// The label table the layout that xmodmap -pke shows must give: scan code s is keycode s + 8;
// `column` 0 reads the first group's keysyms, 2 the second's.
std::string expected_labels(const std::string& pke, int column = 0) {
  std::map<int, std::string> first;
  size_t at = 0;
  while ((at = pke.find("keycode", at)) != std::string::npos) {
    size_t eol = pke.find('\n', at);
    std::string line = pke.substr(at, eol - at);
    int code = atoi(line.c_str() + 7);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      size_t s = line.find_first_not_of(' ', eq + 1);
      for (int c = 0; c < column && s != std::string::npos; c++) {
        s = line.find(' ', s);
        if (s != std::string::npos) s = line.find_first_not_of(' ', s);
      }
      if (s != std::string::npos) first[code] = line.substr(s, line.find(' ', s) - s);
    }
    at = eol;
  }
  // Set-1 scan codes of keys 0..35 and 72..82 (the engine's table).
  static const int scan_of_key[85] = {
      30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
      11, 2,  3,  4,  5,  6,  7,  8,  9,  10, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
      0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  26, 27, 41, 12, 13, 39,
      40, 51, 52, 53, 43};
  const char punct[11] = {'[', ']', '`', '-', '=', ';', '\'', ',', '.', '/', '\\'};
  unsigned char table[85] = {};
  for (int k = 0; k < 85; k++) {
    if (!(k <= 35 || (k >= 72 && k <= 82))) continue;
    int c = keysym_char(first[scan_of_key[k] + 8]);
    if (c >= 'a' && c <= 'z') c -= 32;
    int label = -1;
    if (c >= 'A' && c <= 'Z') label = c - 'A';
    if (c >= '0' && c <= '9') label = 26 + c - '0';
    for (int i = 0; i < 11; i++)
      if (punct[i] == c) label = 72 + i;
    if (label < 0) continue;
    if (table[label] == 0 || label == k) table[label] = (unsigned char)(k + 1);
  }
  std::string hex;
  char b[3];
  for (int i = 0; i < 85; i++) snprintf(b, sizeof(b), "%02x", table[i]), hex += b;
  return hex;
}

TEST_F(X11Test, LayoutLabelsFollowSetxkbmapAsXmodmapShowsThem) {
  tool({"setxkbmap", "us"});
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  std::string us = expected_labels(tool({"xmodmap", "-pke"}));
  ASSERT_TRUE(wait_for("test_app: labels " + us)) << us << "\n" << output();
  int n = 1;
  for (const char* layout : {"de", "fr"}) {
    tool({"setxkbmap", layout});
    std::string want = expected_labels(tool({"xmodmap", "-pke"}));
    EXPECT_NE(want, us) << layout;
    EXPECT_TRUE(wait_for("test_app: labels " + want)) << layout << " " << want << "\n" << output();
    n++;
  }
  tool({"setxkbmap", "us"});
  EXPECT_TRUE(wait_for("test_app: labels " + us, 2)) << output();
  // A layout switch inside one keymap is a group change: the labels follow it too.
  tool({"setxkbmap", "-layout", "us,de"});
  std::string pke = tool({"xmodmap", "-pke"});
  std::string de = expected_labels(pke, 2);
  EXPECT_NE(de, us);
  helper({"lock_group", "1"});
  EXPECT_TRUE(wait_for("test_app: labels " + de)) << de << "\n" << output();
  helper({"lock_group", "0"});
  EXPECT_TRUE(wait_for("test_app: labels " + us, 3)) << output();
  tool({"setxkbmap", "us"});
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(X11Test, HighDpiAndAPlacementOffEveryOutput) {
  // A window.dat whose rectangle lies off the only output opens on it.
  std::string data = home + "/data/test_entrypoint_app";
  std::string cmd = "mkdir -p '" + data + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  unsigned char dat[64] = {};
  int fields[11] = {44, 0, 1, -1, -1, -1, -1, 5000, 4000, 5800, 4600};
  memcpy(dat, fields, sizeof(fields));
  FILE* f = fopen((data + "/window.dat").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(dat, 1, 64, f);
  fclose(f);
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  EXPECT_EQ(helper({"geometry", "QX"}), "0 0 800 600\n");
  EXPECT_EQ(stop_app(), 0);

  // Xft.dpi 144: a default window of 1920 x 1080 that the engine sees as 1280 x 720 at 1.5.
  unlink((data + "/window.dat").c_str());
  std::string res = home + "/res.txt";
  f = fopen(res.c_str(), "wb");
  fputs("Xft.dpi: 144\n", f);
  fclose(f);
  tool({"xrdb", "-merge", res});
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  EXPECT_NE(output().find("test_app: size 1280 720 dpr 1.5"), std::string::npos) << output();
  EXPECT_NE(output().find("test_gpu: init window "), std::string::npos) << output();
  std::string geometry = helper({"geometry", "QX"});
  EXPECT_NE(geometry.find(" 1920 1080\n"), std::string::npos) << geometry;
  // Back to 96 DPI while running: the window keeps its logical size at scale 1.
  f = fopen(res.c_str(), "wb");
  fputs("Xft.dpi: 96\n", f);
  fclose(f);
  tool({"xrdb", "-merge", res});
  ASSERT_TRUE(wait_for("test_app: size 1280 720 dpr 1\n")) << output();
  geometry = helper({"geometry", "QX"});
  EXPECT_NE(geometry.find(" 1280 720\n"), std::string::npos) << geometry;
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(X11Test, FilesAndTextDraggedOntoTheWindow) {
  // Xft.dpi 144: client pixels are divided by 1.5.
  std::string res = home + "/res.txt";
  FILE* f = fopen(res.c_str(), "wb");
  fputs("Xft.dpi: 144\n", f);
  fclose(f);
  tool({"xrdb", "-merge", res});
  std::string files = home + "/drop";
  std::string folder = files + "/a folder \xc3\xa9t\xc3\xa9";
  std::string file = files + "/notes \xe2\x9c\x93 100%.txt";
  std::string cmd = "mkdir -p '" + folder + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  f = fopen(file.c_str(), "wb");
  fputs("twelve bytes", f);
  fclose(f);
  start_app({});
  ASSERT_TRUE(wait_for("test_app: focused 1")) << output();
  ASSERT_TRUE(wait_for("drop target: registered from its own STA thread")) << output();
  // Text only: no effect, and a drag state without files.
  EXPECT_EQ(helper({"drag", "QX", "300", "150", "text"}), "status 0\n");
  ASSERT_TRUE(wait_for("test_app: drag 0 200 100 0")) << output();
  // A folder and a file: two entries at (200, 100), the folder flagged, the file's size.
  EXPECT_EQ(helper({"drag", "QX", "300", "150", "files", folder, file}), "status 1\nfinished 1 copy\n");
  ASSERT_TRUE(wait_for("test_app: drop 0 200 100 count 2")) << output();
  std::string out = output();
  EXPECT_NE(out.find("test_app: dropped [" + folder + "] folder 1 size 0"), std::string::npos) << out;
  EXPECT_NE(out.find("test_app: dropped [" + file + "] folder 0 size 12"), std::string::npos) << out;
  EXPECT_NE(out.find("test_app: drag 1 200 100 2"), std::string::npos) << out;
  EXPECT_EQ(stop_app(), 0);
  f = fopen(res.c_str(), "wb");
  fputs("Xft.dpi: 96\n", f);
  fclose(f);
  tool({"xrdb", "-merge", res});
}

}  // namespace
