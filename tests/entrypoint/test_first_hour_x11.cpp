// Window tests of the default start: the program started without flags, driven by keys.
// The program itself runs in a window on Xvfb (lavapipe for Vulkan); xdotool types the keys and
// each key's effect is read back from the table the program saves on Ctrl+S and from its log.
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

#include <string>
#include <vector>

#include "entry_test_util.h"

namespace first_hour {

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
    execvpe(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  return pid;
}

// The program next to the test application: <build>/src/entrypoint/pellimore.
std::string program_path() {
  std::string app = QX_TEST_APP_PATH;
  size_t at = app.rfind("/tests/entrypoint/");
  if (at == std::string::npos) return "";
  return app.substr(0, at) + "/src/entrypoint/pellimore";
}

// The member `name` of a saved table's camera and the pieces array, as text.
std::string member(const std::string& doc, const std::string& name) {
  size_t at = doc.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  size_t end = doc.find_first_of(",}", at);
  return doc.substr(at, end - at);
}
std::string pieces_of(const std::string& doc) {
  size_t at = doc.find("\"pieces\":[");
  size_t end = doc.find("],\"customDecks\"");
  return at == std::string::npos || end == std::string::npos ? "" : doc.substr(at, end - at);
}

class FirstHourX11 : public ::testing::Test {
 protected:
  pid_t xvfb = 0, app = 0;
  std::string display, dir, out;

  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
      GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb, xdotool)";
    if (access(program_path().c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built: " << program_path();
    char tmpl[] = "/tmp/qx_first_hour_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    display = xvfb_start(dir, "1280x800x24", &xvfb);
    ASSERT_FALSE(display.empty()) << slurp(dir + "/xvfb.log");
  }
  void TearDown() override {
    if (app > 0) {  // a fork that failed left -1, and a kill of -1 reaches every process
      kill(app, SIGKILL);
      waitpid(app, nullptr, 0);
    }
    if (xvfb) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
    }
  }
  std::vector<std::string> env() {
    std::vector<std::string> e = child_env({"DISPLAY=" + display, "HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data",
                                            "XDG_CONFIG_HOME=" + dir + "/config", "XDG_STATE_HOME=" + dir + "/state"});
    if (!getenv("VK_DRIVER_FILES")) e.push_back("VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    return e;
  }
  std::string tool(std::vector<std::string> args) {
    std::string path = dir + "/tool.txt";
    pid_t pid = spawn(args, env(), path);
    EXPECT_EQ(wait_exit(pid, 30), 0) << args[0] << " " << args[1] << ": " << slurp(path);
    return slurp(path);
  }
  std::string output() { return slurp(out); }
  bool wait_for(const std::string& text, int count = 1, int seconds = 120) {
    for (int i = 0; i < seconds * 50; i++) {
      if (count_of(output(), text) >= count) return true;
      if (waitpid(app, nullptr, WNOHANG) == app) {
        app = 0;
        return count_of(output(), text) >= count;
      }
      usleep(20000);
    }
    return false;
  }
  // Ctrl+S; the table as saved.
  int saves = 0;
  std::string save() {
    tool({"xdotool", "key", "ctrl+s"});
    EXPECT_TRUE(wait_for("table saved to", ++saves)) << output();
    saves = count_of(output(), "table saved to");  // a lost save fails once, not every later one
    return slurp(dir + "/data/pellimore/saves/table_v2.json");
  }
  // Saves until two saves in a row hold the same pieces: the table is at rest.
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

// Started with no game flags on a first run, the player name prompt comes up over the welcome panel: the
// typed name and Enter keep it in the settings; the welcome panel then holds the keys until Escape
// closes it; then Space (top view), R (roll) and Ctrl+Z (undo) reach the table.
TEST_F(FirstHourX11, TheDefaultStartTakesEveryKey) {
#if defined(QX_SANITIZE)
  GTEST_SKIP() << "the whole program in a window runs in the release build: under AddressSanitizer its loads alone "
                  "take minutes on two cores";
#endif
  out = dir + "/app.txt";
  std::string exe = program_path();
  // A small window: what is checked is where the keys go, and lavapipe draws a small frame fastest.
  app = spawn({exe, "--window-size", "640x400"}, env(), out, exe.substr(0, exe.rfind('/')));
  ASSERT_GT(app, 0);
  ASSERT_TRUE(wait_for("tabletop playable")) << output();
  ASSERT_TRUE(wait_for("splash: done")) << output();  // keys reach the panels once the splash is gone
  std::string id = tool({"xdotool", "search", "--sync", "--name", "^Pellimore"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  tool({"xdotool", "windowfocus", "--sync", id});
  // The name prompt: a name and Enter. The settings file is written in a later frame.
  tool({"xdotool", "type", "--delay", "60", "Ada"});
  // Return in a later frame than the letters: keys arriving in one frame are handled in the
  // editor's order (Return first), and lavapipe on a loaded machine draws a frame in seconds.
  sleep(10);
  tool({"xdotool", "key", "Return"});
  const std::string settings_path = dir + "/data/pellimore/saves/settings.json";
  for (int i = 0; i < 600 && slurp(settings_path).find("\"Ada\"") == std::string::npos; i++) usleep(50000);
  const std::string settings = slurp(settings_path);
  EXPECT_NE(settings.find("\"Ada\""), std::string::npos) << settings << output();
  // Escape: the welcome panel closes ("Continue at current table"). The frame that closes it takes
  // no other key, so Ctrl+S is pressed until a save shows the table has the keys.
  tool({"xdotool", "key", "Escape"});
  for (int i = 0; i < 20 && count_of(output(), "table saved to") == 0; i++) {
    tool({"xdotool", "key", "ctrl+s"});
    wait_for("table saved to", 1, 2);
  }
  saves = count_of(output(), "table saved to");
  ASSERT_GT(saves, 0) << output();
  const std::string start = settle(save());
  ASSERT_EQ(member(start, "topDown"), "false") << start;

  // Space: the top view.
  tool({"xdotool", "key", "space"});
  const std::string top = save();
  EXPECT_EQ(member(top, "topDown"), "true") << top;

  // R: the dice are thrown (their rotations change over the next frames).
  tool({"xdotool", "key", "r"});
  std::string rolled;
  for (int i = 0; i < 20; i++) {
    rolled = save();
    if (pieces_of(rolled) != pieces_of(top)) break;
  }
  EXPECT_NE(pieces_of(rolled), pieces_of(top));
  rolled = settle(rolled);

  // Ctrl+Z: the table goes back to the snapshot before the throw (a table load).
  const int loads = count_of(output(), "table load: ");
  tool({"xdotool", "key", "ctrl+z"});
  EXPECT_TRUE(wait_for("table load: ", loads + 1)) << output();
  const std::string undone = save();
  EXPECT_NE(pieces_of(undone), pieces_of(rolled));
  EXPECT_EQ(count_of(output(), "ERROR"), count_of(output(), "VOREL Terrain failed to load") +
                                              count_of(output(), "alsa: failed to open"))
      << output();
}

}  // namespace first_hour
