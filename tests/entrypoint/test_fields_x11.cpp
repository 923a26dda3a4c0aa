// Window tests of typing: the program in a window on Xvfb (lavapipe for Vulkan), keys typed with
// xdotool. The player name prompt keeps typed UTF-8 exactly (read back with python's json), its
// field cuts, copies and pastes through the X11 CLIPBOARD selection with xclip as the other
// client, the command palette runs a command chosen by typing and arrow keys, and Tab walks the
// welcome panel's rows with the focus ring read from the window's pixels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "entry_test_util.h"

namespace fields_x11 {

using namespace entry_test;

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& out_path,
            const std::string& cwd = "") {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(121);
    dup2(fd, 1);
    dup2(fd, 2);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  return pid;
}

std::string program_path() {
  std::string app = QX_TEST_APP_PATH;
  size_t at = app.rfind("/tests/entrypoint/");
  if (at == std::string::npos) return "";
  return app.substr(0, at) + "/src/entrypoint/pellimore";
}

std::string pieces_of(const std::string& doc) {
  size_t at = doc.find("\"pieces\":[");
  size_t end = doc.find("],\"customDecks\"");
  return at == std::string::npos || end == std::string::npos ? "" : doc.substr(at, end - at);
}

class FieldsX11 : public ::testing::Test {
 protected:
  static constexpr int kTicks = 20000;
  pid_t xvfb = 0, app = 0;
  std::string display, dir, out;

  void SetUp() override {
#if defined(QX_SANITIZE)
    GTEST_SKIP() << "the whole program in a window runs in the release build: under AddressSanitizer its loads alone "
                    "take minutes on two cores";
#endif
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
      GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb, xdotool)";
    if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";
    if (access(program_path().c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built: " << program_path();
    char tmpl[] = "/tmp/qx_fields_x11_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    display = xvfb_start(dir, "1280x800x24", &xvfb);
    ASSERT_FALSE(display.empty()) << slurp(dir + "/xvfb.log");
  }
  void TearDown() override {
    // A fork that failed left -1: a kill of -1 would reach every process this one may signal.
    if (app > 0) kill(app, SIGKILL), waitpid(app, nullptr, 0);
    if (xvfb) kill(xvfb, SIGTERM), waitpid(xvfb, nullptr, 0);
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
  }
  std::vector<std::string> env() {
    std::vector<std::string> e = child_env({"DISPLAY=" + display, "HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data",
                                            "XDG_CONFIG_HOME=" + dir + "/config", "XDG_STATE_HOME=" + dir + "/state"});
    if (!getenv("VK_DRIVER_FILES")) e.push_back("VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    return e;
  }
  std::string tool(std::vector<std::string> args, bool may_fail = false) {
    std::string path = dir + "/tool.txt";
    pid_t pid = spawn(args, env(), path);
    int status = wait_exit(pid, 30);
    if (!may_fail) {
      EXPECT_EQ(status, 0) << args[0] << " " << args[1] << ": " << slurp(path);
    }
    return slurp(path);
  }
  std::string output() { return slurp(out); }
  // Polls `done` until it holds. Gives up once `frames_max` frames have begun and `seconds` have
  // passed since the call (a loaded machine draws a frame in seconds, so the frames bound what
  // the program had the chance to do), after ten minutes, or when the program has ended.
  bool until(const std::function<bool()>& done, int frames_max = 40, int seconds = 60) {
    const int from = frames();
    const time_t t0 = time(nullptr);
    for (;;) {
      if (done()) return true;
      // Without a running program (it ended, or never started) nothing more comes: every later
      // wait answers at once instead of running out its ten minutes.
      if (app <= 0) return done();
      if (waitpid(app, nullptr, WNOHANG) == app) {
        app = 0;
        return done();
      }
      const time_t waited = time(nullptr) - t0;
      if ((frames() - from >= frames_max && waited >= seconds) || waited >= 600) return done();
      usleep(20000);
    }
  }
  bool wait_for(const std::string& text, int count = 1, int frames_max = 40, int seconds = 60) {
    return until([&] { return count_of(output(), text) >= count; }, frames_max, seconds);
  }
  // Starts the program in a small window and gives its window the focus.
  void start(std::vector<std::string> flags) {
    out = dir + "/app.txt";
    // A frame clock to pace the keys by: the program logs one tick a frame from its console script.
    // A run with a script opens the welcome panel only with --welcome, the name prompt only with
    // --names.
    const std::string ticks = dir + "/ticks.txt";
    {
      FILE* f = fopen(ticks.c_str(), "w");
      ASSERT_TRUE(f);
      // What these tests read is the UI, drawn at the window's size whatever the table's render
      // size: the table under it is drawn at a tenth of the size, a tenth of a frame's cost on
      // lavapipe, so that the frames the keys wait for come quickly.
      fputs("rperf scale=10\n", f);
      for (int i = 0; i < kTicks; i++) fputs("wait 1\nlog info t frame-tick\n", f);
      fclose(f);
    }
    std::string exe = program_path();
    std::vector<std::string> args = {exe, "--window-size", "640x400", "--commands", ticks, "--welcome"};
    args.insert(args.end(), flags.begin(), flags.end());
    app = spawn(args, env(), out, exe.substr(0, exe.rfind('/')));
    ASSERT_GT(app, 0);
    ASSERT_TRUE(wait_for("tabletop playable")) << output();
    ASSERT_TRUE(wait_for("splash: done")) << output();  // keys reach the panels once the splash is gone
    // The characters typed beyond ASCII get keys of their own before the program reads the keymap:
    // xdotool would otherwise bind a spare key for each and undo it at once, before a slow frame
    // has translated the press.
    tool({"xmodmap", "-e", "keycode 191 = ediaeresis", "-e", "keycode 192 = U6F22", "-e", "keycode 193 = U5B57", "-e",
          "keycode 194 = U2713"});
    std::string id = tool({"xdotool", "search", "--sync", "--name", "^Pellimore"});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    tool({"xdotool", "windowfocus", "--sync", id});
  }
  // The desktop clipboard's text as xclip reads it, once it is `want` (the program takes the
  // selection in a later frame); what was last read otherwise.
  std::string clipboard_until(const std::string& want) {
    std::string got;
    until([&] {
      got = tool({"xclip", "-o", "-selection", "clipboard"}, true);  // fails while nobody owns it
      return got == want;
    }, 10, 10);
    return got;
  }
  // The settings file's display name, decoded by python's json and written back as UTF-8.
  std::string display_name() {
    std::string path = dir + "/data/pellimore/saves/settings.json";
    if (access(path.c_str(), R_OK) != 0) return "";
    return tool({"/usr/bin/python3", "-c",
                 "import json, sys\n"
                 "sys.stdout.buffer.write(json.load(open(sys.argv[1], encoding='utf-8'))['displayName'].encode('utf-8'))",
                 path});
  }
  // The frames begun since the start (the ticks of the console script).
  int frames() { return count_of(output(), "frame-tick"); }
  // Waits until the frame that takes the input sent so far has ended: three frames begun after it
  // was sent, and at least a few tenths of a second for the X server to pass it on. Presses
  // arriving in one frame are handled in the editor's order, not in the order typed, so each press
  // waits for this before the next.
  void next_frames() {
    const int from = frames();
    ASSERT_LT(from + 3, kTicks) << "the test ran past its frame clock";
    usleep(300000);
    ASSERT_TRUE(until([&] { return frames() >= from + 3; }, 1 << 30)) << "no frames for ten minutes\n" << output();
  }
  // One key press, then the frames that take it.
  void key(const std::string& name) {
    tool({"xdotool", "key", name});
    next_frames();
  }
  // Typed text, three characters at a time with the same wait after each: a frame takes at most
  // 20 input events (a key's press, character and release, and Shift's press and release), and
  // the characters of one frame keep their order.
  void type(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      size_t end = at;
      for (int n = 0; n < 3 && end < text.size(); n++) {
        end++;
        while (end < text.size() && ((unsigned char)text[end] & 0xC0) == 0x80) end++;
      }
      tool({"xdotool", "type", "--delay", "100", text.substr(at, end - at)});
      next_frames();
      at = end;
    }
  }
  // The focus ring as the window shows it (python3-xlib reads the window's pixels).
  struct Ring {
    int n = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0, left = 0, right = 0;
  };
  Ring ring() {
    Ring r;
    std::string got = tool({"/usr/bin/python3", std::string(QX_TEST_HELPERS) + "/x11_helper.py", "ring", "Pellimore"});
    EXPECT_EQ(sscanf(got.c_str(), "ring %d %d %d %d %d %d %d", &r.n, &r.x0, &r.y0, &r.x1, &r.y1, &r.left, &r.right), 7)
        << got;
    return r;
  }
  // The ring once `shown` holds for it (the window shows a frame some frames after the key).
  Ring ring_until(const std::function<bool(const Ring&)>& shown) {
    Ring r;
    until([&] { return shown(r = ring()); }, 20, 30);
    return r;
  }
  // Settings that set only the UI scale, read at the start.
  void settings_at_scale(const char* scale) {
    std::string saves_dir = dir + "/data/pellimore/saves";
    ASSERT_EQ(system(("mkdir -p '" + saves_dir + "'").c_str()), 0);
    FILE* f = fopen((saves_dir + "/settings.json").c_str(), "wb");
    ASSERT_TRUE(f);
    fprintf(f, "{\"uiScale\":%s}", scale);
    fclose(f);
  }
  int saves = 0;
  std::string save() {
    tool({"xdotool", "key", "ctrl+s"});
    EXPECT_TRUE(wait_for("table saved to", ++saves)) << output();
    saves = count_of(output(), "table saved to");  // a lost save fails once, not every later one
    return slurp(dir + "/data/pellimore/saves/table_v2.json");
  }
  std::string settle(std::string last) {
    for (int i = 0; i < 80; i++) {
      std::string next = save();
      if (pieces_of(next) == pieces_of(last)) return next;
      last = next;
    }
    ADD_FAILURE() << "the table did not come to rest";
    return last;
  }
};

// On a first run with --names the prompt takes the keys. Typed text cut with Ctrl+A, Ctrl+X reaches
// xclip; xclip's text pastes with Ctrl+V and copies back with Ctrl+A, Ctrl+C; typing over the
// selection then leaves exactly "Zoë 漢字 ✓", which Return keeps in the settings.
TEST_F(FieldsX11, TheNamePromptTypesUtf8AndUsesTheDesktopClipboard) {
  start({"--names"});
  type("Ada Lovelace");
  key("ctrl+a");
  key("ctrl+x");
  EXPECT_EQ(clipboard_until("Ada Lovelace"), "Ada Lovelace") << output();

  const std::string theirs = "Grace \xe2\x9c\x93";
  {
    FILE* f = fopen((dir + "/theirs.txt").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(theirs.data(), 1, theirs.size(), f);
    fclose(f);
  }
  tool({"xclip", "-i", "-selection", "clipboard", dir + "/theirs.txt"});
  clipboard_until(theirs);  // xclip takes the selection in its background process
  key("ctrl+v");
  key("ctrl+a");
  key("ctrl+c");
  EXPECT_EQ(clipboard_until(theirs), theirs) << "the pasted text, copied back from the field, after a cut that "
                                                "emptied it";

  const std::string name = "Zo\xc3\xab \xe6\xbc\xa2\xe5\xad\x97 \xe2\x9c\x93";
  key("ctrl+a");
  type(name);
  key("Return");
  std::string saved;
  until([&] { return (saved = display_name()) == name; }, 20, 10);
  EXPECT_EQ(saved, name) << output();
}

// Ctrl+K opens the palette; "ro" leaves Keyboard controls, Controls help and Roll dice; Down twice
// and Return run Roll dice: the dice are thrown.
TEST_F(FieldsX11, ThePaletteRunsRollDiceChosenByTypingAndArrows) {
  start({"--names"});
  key("Escape");  // the name prompt: a first run confirms the empty name and saves the settings
  const std::string settings_path = dir + "/data/pellimore/saves/settings.json";
  until([&] { return slurp(settings_path).find("\"nameConfirmed\":1") != std::string::npos; });
  ASSERT_NE(slurp(settings_path).find("\"nameConfirmed\":1"), std::string::npos) << output();
  key("Escape");  // the welcome panel
  for (int i = 0; i < 20 && count_of(output(), "table saved to") == 0; i++) {
    key("ctrl+s");
    wait_for("table saved to", 1, 3, 1);
  }
  saves = count_of(output(), "table saved to");
  ASSERT_GT(saves, 0) << output();
  const std::string still = settle(save());

  key("ctrl+k");
  type("ro");
  key("Down");
  key("Down");
  key("Return");
  std::string rolled;
  for (int i = 0; i < 20; i++) {
    rolled = save();
    if (pieces_of(rolled) != pieces_of(still)) break;
  }
  EXPECT_NE(pieces_of(rolled), pieces_of(still)) << output();
}

// The welcome panel walked with the keyboard in the window: no ring before the first Tab, the ring
// round the first row (a menu row, 25 px high) with both its side edges inside the panel, one row
// lower after the next Tab, back on the first after Shift+Tab, gone once Escape closed the panel;
// the table then takes Ctrl+S.
TEST_F(FieldsX11, TheWelcomeRowsWalkedByTabWearTheRingAndTheClosedPanelLeavesCtrlSToTheTable) {
  start({"--seed", "7"});  // one table, so no chance pixel of the scene wears the ring's colour
  EXPECT_EQ(ring().n, 0) << "no focus before the first Tab";
  key("Tab");
  const Ring first = ring_until([](const Ring& r) { return r.n > 0; });
  ASSERT_GT(first.n, 0) << output();
  EXPECT_EQ(first.y1 - first.y0 + 1, 25);
  EXPECT_GE(first.left, 25 - 8) << "the ring's left edge";
  EXPECT_GE(first.right, 25 - 8) << "the ring's right edge, cut off when the row is wider than its panel";
  key("Tab");
  const Ring second = ring_until([&](const Ring& r) { return r.n > 0 && r.y0 != first.y0; });
  EXPECT_GE(second.y0, first.y1) << "the next row down";
  EXPECT_EQ(second.y1 - second.y0, first.y1 - first.y0);
  key("shift+Tab");
  const Ring back = ring_until([&](const Ring& r) { return r.n > 0 && r.y0 == first.y0; });
  EXPECT_EQ(back.y0, first.y0);
  EXPECT_EQ(back.y1, first.y1);
  key("Escape");
  EXPECT_EQ(ring_until([](const Ring& r) { return r.n == 0; }).n, 0) << "the panel closed";
  save();
  EXPECT_EQ(saves, 1) << output();
}

// At UI scale 1.5 the first row's ring is 1.5 times as tall and still whole: in the 640-pixel
// window the panel is narrower than its rows' words, and the rows keep to the panel's width.
TEST_F(FieldsX11, AtUiScaleOneAndAHalfTheWelcomeRingIsWholeAndLarger) {
  settings_at_scale("1.5");
  start({"--seed", "7"});  // one table, so no chance pixel of the scene wears the ring's colour
  key("Tab");
  const Ring large = ring_until([](const Ring& r) { return r.n > 0; });
  ASSERT_GT(large.n, 0) << output();
  const int height = large.y1 - large.y0 + 1;
  EXPECT_NEAR(height, 1.5 * 25, 2.0);
  EXPECT_GE(large.left, height - 12) << "the ring's left edge";
  EXPECT_GE(large.right, height - 12) << "the ring's right edge, cut off when the row is wider than its panel";
}

// The toolbar walked with the keyboard in the window once the welcome panel is closed: Tab rings the
// first toolbar button (Table), Return opens its menu once (pressed twice it would close again and
// the next Tab would stay in the toolbar), the next Tab rings the menu's first row below the bar,
// and Escape closes the menu and gives the ring back to the Table button.
TEST_F(FieldsX11, TheToolbarWalkedByKeysOpensAMenuAndEscapeGivesTheFocusBack) {
  start({"--seed", "7"});  // one table, so no chance pixel of the scene wears the ring's colour
  key("Escape");  // the welcome panel
  EXPECT_EQ(ring_until([](const Ring& r) { return r.n == 0; }).n, 0);
  key("Tab");
  const Ring button = ring_until([](const Ring& r) { return r.n > 0; });
  ASSERT_GT(button.n, 0) << output();
  EXPECT_LT(button.y1, 80) << "a toolbar button, at the window's top";
  key("Return");
  key("Tab");
  const Ring row = ring_until([&](const Ring& r) { return r.n > 0 && r.y0 != button.y0; });
  EXPECT_GT(row.y0, button.y1) << "the open menu's first row, below the bar";
  EXPECT_GE(row.left, 12);
  EXPECT_GE(row.right, 12);
  key("Escape");
  const Ring back = ring_until([&](const Ring& r) { return r.n > 0 && r.y0 == button.y0; });
  EXPECT_EQ(back.x0, button.x0);
  EXPECT_EQ(back.y0, button.y0);
  EXPECT_EQ(back.x1, button.x1);
  EXPECT_EQ(back.y1, button.y1);
}

}  // namespace fields_x11
