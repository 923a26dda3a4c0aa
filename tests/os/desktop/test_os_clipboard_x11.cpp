// The clipboard's X11 CLIPBOARD selection under Xvfb, with xclip (Debian xclip) as the other
// client: it reads what the process copied (and the offered targets), the process reads what it
// copied, and copying again takes the selection back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "entrypoint/entry_test_util.h"
#include "os/desktop/os_user_files.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string clip_read(u32 capacity = 256) {
  std::vector<char> buf(capacity);
  u32 n = os_clipboard_get_text(buf.data(), capacity);
  return std::string(buf.data(), n);
}

// Reads until the text is the expected one (another client's ownership arrives asynchronously).
std::string clip_read_until(const std::string& want) {
  std::string got;
  for (int i = 0; i < 200 && got != want; i++) {
    got = clip_read();
    if (got != want) usleep(20000);
  }
  return got;
}

TEST(OsClipboardX11, XclipReadsAndWritesTheSelection) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";
  char tmpl[] = "/tmp/qx_clip_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  pid_t xvfb = 0;
  std::string display = entry_test::xvfb_start(dir, "320x200x24", &xvfb);
  ASSERT_FALSE(display.empty()) << entry_test::slurp(dir + "/xvfb.log");
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("QX_CLIPBOARD");

  const std::string text = "Zo\xc3\xab \xe6\xbc\xa2\xe5\xad\x97 \xe2\x9c\x93";
  ASSERT_TRUE(os_clipboard_set_text(text.data(), (u32)text.size()));
  EXPECT_EQ(run("xclip -o -selection clipboard"), text);
  std::string targets = run("xclip -o -selection clipboard -t TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;
  EXPECT_EQ(clip_read(), text) << "the owner reads its own store";

  std::string theirs = "from xclip \xc3\xa9";
  ASSERT_EQ(system(("printf '%s' '" + theirs + "' | xclip -i -selection clipboard >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(clip_read_until(theirs), theirs);
  EXPECT_EQ(clip_read(13), "from xclip ") << "cut before a split character";

  ASSERT_TRUE(os_clipboard_set_text("back", 4));
  EXPECT_EQ(run("xclip -o -selection clipboard"), "back");
  EXPECT_EQ(clip_read(), "back");

  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
