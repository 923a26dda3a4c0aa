// Dynamic libraries, environment, program path, error boxes, display mode and shell open.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <string>

#include "os/system/os_env.h"
#include "os/system/os_files.h"
#include "os_system_test_util.h"

using qxtest::LogCapture;
using qxtest::TempDir;

namespace {

// Sets a variable for the scope, restoring the old value.
struct ScopedEnv {
  std::string name, old;
  bool had;
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv below. A null value removes the variable for the scope.
  ScopedEnv(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~ScopedEnv() {
    // The flag keeps a variable that was set to empty text apart from one that was not set at all.
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// Puts an executable script named `name` into dir that records each argument on its own line.
void fake_program(const std::string& dir, const std::string& name, int exit_code) {
  // The script writes to its own path plus ".args", so the record lands beside it in dir. The
  // redirection truncates, so the record holds the latest run only.
  std::string path = dir + "/" + name;
  qxtest::write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexit " +
                               std::to_string(exit_code) + "\n");
  chmod(path.c_str(), 0755);
}

TEST(OsEnv, GetEnv) {
  // Starts filled, and later holds the value of the previous case, so a failing call has to clear
  // the buffer itself to pass.
  char out[5] = "junk";
  struct Case {
    const char* value;
    // Capacity counts the terminating NUL: "avx2" needs exactly 5 bytes, while "sse42" needs 6 and
    // is refused instead of cut.
    u32 capacity;
    u32 expected;
  } cases[] = {
      {"avx2", 5, 4}, {"sse42", 5, 0}, {"", 5, 0}, {nullptr, 5, 0},
      {"\xC3\xA9\xC3\xA9", 5, 4},  // 2 UTF-16 units, 4 bytes + NUL fit
      {"\xC3\xA9\xC3\xA9\xC3", 5, 0},  // not UTF-8
  };
  for (const Case& c : cases) {
    ScopedEnv e("QX_TEST_VALUE", c.value);
    u32 n = os_get_env("QX_TEST_VALUE", out, c.capacity);
    EXPECT_EQ(n, c.expected) << (c.value ? c.value : "unset");
    if (n) EXPECT_STREQ(out, c.value);
    else EXPECT_STREQ(out, "");
  }
  ScopedEnv e("QX_TEST_VALUE", "x");
  EXPECT_EQ(os_get_env("QX_TEST_\xFF", out, 5), 0u);
}

TEST(OsEnv, ExePath) {
  char buf[PATH_MAX];
  u32 n = os_exe_path(buf, sizeof(buf));
  ASSERT_GT(n, 0u);
  // Ties the test to the name of the built program; renaming the target means changing this text
  // too.
  EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind('/') + 1), "test_os_system");
  char small[4] = "abc";
  EXPECT_EQ(os_exe_path(small, sizeof(small)), 0u);
  EXPECT_STREQ(small, "");
}

TEST(OsEnv, DynamicLibraries) {
  TempDir t;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working folder belongs to the whole process, so it was saved above and is put back at the
  // end of the test.
  ASSERT_EQ(chdir(t.path.c_str()), 0);  // the program's folder is found regardless of the cwd
  void* lib = os_dynlib_load("@executable_path/test_os_system_plugin.so");
  ASSERT_NE(lib, nullptr);
  auto answer = (int (*)(void))os_dynlib_symbol(lib, "test_plugin_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(os_dynlib_symbol(lib, "no_such_symbol"), nullptr);
  EXPECT_EQ(os_dynlib_symbol(nullptr, "test_plugin_answer"), nullptr);
  os_dynlib_unload(lib);
  os_dynlib_unload(nullptr);
  // A system library by the default search.
  void* libm = os_dynlib_load("libm.so.6");
  EXPECT_NE(libm, nullptr);
  os_dynlib_unload(libm);
  LogCapture log;
  EXPECT_EQ(os_dynlib_load("@executable_path/missing_plugin.so"), nullptr);
  EXPECT_TRUE(log.contains("os_dynlib_load @executable_path/missing_plugin.so: error "));
  EXPECT_TRUE(log.contains("missing_plugin.so: cannot open shared object file"));
  EXPECT_EQ(os_dynlib_load("bad\xFF.so"), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(OsEnv, ShellOpenPassesTheTargetAsOneArgument) {
  TempDir t;
  fake_program(t.path, "xdg-open", 0);
  // The temporary folder comes first in the search path, so the fake handler is found before an
  // installed one.
  ScopedEnv path("PATH", (t.path + ":/usr/bin:/bin").c_str());
  // Holds a space, an ampersand, a semicolon and a command substitution, which a shell would split
  // or run. A single recorded line shows the text arrived unchanged as one argument.
  const char* target = "https://example.test/a b?c=1&d=$(touch pwned);x";
  EXPECT_TRUE(os_shell_open(target));
  EXPECT_EQ(qxtest::read_text(t / "xdg-open.args"), std::string(target) + "\n");
  EXPECT_FALSE(qxtest::exists(t / "pwned"));
  EXPECT_FALSE(os_shell_open(""));
  EXPECT_FALSE(os_shell_open("bad\xFF"));
  fake_program(t.path, "xdg-open", 4);  // the handler failed
  EXPECT_FALSE(os_shell_open("file:///nothing"));
  // This second guard on PATH is destroyed first, which puts back the value of the first guard,
  // and that one then restores the original.
  ScopedEnv empty_path("PATH", (t / "none").c_str());
  EXPECT_FALSE(os_shell_open("file:///nothing"));  // no xdg-open at all
}

TEST(OsEnv, ErrorBoxLogsAndShowsZenityOnADisplay) {
  TempDir t;
  fake_program(t.path, "zenity", 0);
  ScopedEnv path("PATH", (t.path + ":/usr/bin:/bin").c_str());
  {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    LogCapture log;
    os_error_box("Pellimore cannot start", "No compatible GPU was found. Update the graphics driver.");
    EXPECT_TRUE(log.has("Pellimore cannot start: No compatible GPU was found. Update the graphics driver."));
    EXPECT_FALSE(qxtest::exists(t / "zenity.args"));  // headless: the log only
  }
  ScopedEnv display("DISPLAY", ":99");
  // The line break and the leading dash must stay inside the one --text argument, and the byte
  // that is not UTF-8 arrives as U+FFFD, written EF BF BD.
  os_error_box("Title; rm -rf /", "line one\n-text with \xFF bad byte");
  EXPECT_EQ(qxtest::read_text(t / "zenity.args"),
            "--error\n--no-markup\n--title=Title; rm -rf /\n--text=line one\n-text with \xEF\xBF\xBD bad byte\n");
}

// The rate is the pixel clock over the total pixels of a frame: 148500000 / (2200 * 1125) = 60 and
// 586344960 / (2720 * 1497) = 144.
TEST(OsEnv, DisplayModePick) {
  // Two monitors side by side: 60 Hz (1920x1080 at 148.5 MHz) and 144 Hz.
  OsMonitorMode m[3] = {
      {0, 0, 1920, 1080, 148500000, 2200, 1125, 0, 0},
      {1920, 0, 2560, 1440, 586344960, 2720, 1497, 0, 0},
      {0, 1080, 1920, 1080, 1, 1, 1, 0, 0},  // reports the hardware default (1)
  };
  struct Case {
    i32 x, y;
    u32 w, h;
    f32 expected;
  } cases[] = {
      {100, 100, 800, 600, 60.0f},
      {1800, 100, 800, 600, 144.0f},  // mostly on the second
      {5000, 100, 100, 100, 144.0f},  // off-screen to the right: nearest
      {100, 1200, 800, 600, 0.0f},    // rate 1 means default: 0
  };
  for (const Case& c : cases) {
    // The window at x 1800 has 120 of its 800 columns on the first monitor and 680 on the second,
    // so it gets 144. The one at x 5000 overlaps none and is 520 from the second monitor's right
    // edge at 4480.
    EXPECT_NEAR(os_display_mode_pick(m, 3, c.x, c.y, c.w, c.h), c.expected, 0.05f) << c.x << "," << c.y;
  }
  OsMonitorMode interlaced = {0, 0, 1920, 1080, 74250000, 2200, 1125, 0, 1};
  // 74250000 / (2200 * 1125) gives 30 full frames a second; an interlaced mode shows two fields
  // per frame, hence 60.
  EXPECT_NEAR(os_display_mode_pick(&interlaced, 1, 0, 0, 10, 10), 60.0f, 0.05f);
  EXPECT_EQ(os_display_mode_pick(nullptr, 0, 0, 0, 10, 10), 0.0f);
  EXPECT_EQ(os_window_display_mode(nullptr), 0.0f);
  OsWindowRef none = {nullptr, 0};
  EXPECT_EQ(os_window_display_mode(&none), 0.0f);
}

}  // namespace
