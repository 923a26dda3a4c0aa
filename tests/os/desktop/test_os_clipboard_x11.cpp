// The clipboard's X11 CLIPBOARD selection under Xvfb, with xclip (Debian xclip) as the other
// client: it reads what the process copied (and the offered targets), the process reads what it
// copied, and copying again takes the selection back. Texts of megabytes travel incrementally
// (INCR) both ways.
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

// One Xvfb for the test program (the clipboard connects to its display once), ended at exit.
struct XServer {
  std::string dir;
  pid_t pid = 0;
  bool ok = false;
};

XServer* x_server() {
  static XServer server;
  static bool started = false;
  if (started) return &server;
  started = true;
  char tmpl[] = "/tmp/qx_clip_XXXXXX";
  if (!mkdtemp(tmpl)) return &server;
  server.dir = tmpl;
  std::string display = entry_test::xvfb_start(server.dir, "320x200x24", &server.pid);
  if (display.empty()) return &server;
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("QX_CLIPBOARD");
  server.ok = true;
  atexit([] {
    XServer* s = x_server();
    if (s->pid) kill(s->pid, SIGTERM), waitpid(s->pid, nullptr, 0);
    (void)system(("rm -rf '" + s->dir + "'").c_str());
  });
  return &server;
}

#define REQUIRE_X_SERVER()                                                                                      \
  do {                                                                                                          \
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";    \
    if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed (Debian package xclip)"; \
    ASSERT_TRUE(x_server()->ok) << entry_test::slurp(x_server()->dir + "/xvfb.log");                          \
  } while (0)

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
  REQUIRE_X_SERVER();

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
}

// A text of megabytes: ASCII words mixed with two-, three- and four-byte characters.
std::string big_text(size_t bytes, u32 seed) {
  static const char* pieces[] = {"word ", "Zo\xc3\xab ", "\xe6\xbc\xa2\xe5\xad\x97", "\xe2\x9c\x93\n", "\xf0\x9f\x8e\xb2"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1664525u + 1013904223u;
    out += pieces[(seed >> 24) % 5];
  }
  return out;
}

// xclip's own chunk is a quarter of the extended request size (about 1 MB under Xvfb) and ours
// 256 KB, so 3 MB travel in several chunks each way.
TEST(OsClipboardX11, MegabytesTravelIncrementallyBothWays) {
  REQUIRE_X_SERVER();
  const std::string dir = x_server()->dir;
  const std::string ours = big_text(3u << 20, 7);
  ASSERT_TRUE(os_clipboard_set_text(ours.data(), (u32)ours.size()));
  std::string read_back = run("xclip -o -selection clipboard");
  EXPECT_EQ(read_back.size(), ours.size());
  EXPECT_TRUE(read_back == ours) << "xclip reads every chunk in order";
  EXPECT_EQ(clip_read(), clip_read(256)) << "the owner still reads its own store";

  const std::string theirs = big_text((3u << 20) + 12345, 11);
  {
    FILE* f = fopen((dir + "/theirs.txt").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(theirs.data(), 1, theirs.size(), f);
    fclose(f);
  }
  ASSERT_EQ(system(("xclip -i -selection clipboard '" + dir + "/theirs.txt' >/dev/null 2>&1").c_str()), 0);
  std::string got;  // xclip takes the selection in its background process
  for (int i = 0; i < 100 && got != theirs; i++) {
    got = clip_read((u32)theirs.size() + 1);
    if (got != theirs) usleep(20000);
  }
  EXPECT_EQ(got.size(), theirs.size());
  EXPECT_TRUE(got == theirs) << "every chunk xclip wrote is read in order";
  // A buffer smaller than the text keeps whole characters: the cut lands before a split one.
  for (u32 capacity : {1000001u, 2000002u, 2500003u}) {
    std::string part = clip_read(capacity);
    size_t want = capacity - 1;
    while (want > 0 && ((unsigned char)theirs[want] & 0xC0) == 0x80) --want;
    EXPECT_EQ(part.size(), want) << capacity;
    EXPECT_TRUE(part == theirs.substr(0, want)) << capacity;
  }
  // The transfer left nothing behind: a short text goes both ways as before.
  ASSERT_TRUE(os_clipboard_set_text("after", 5));
  EXPECT_EQ(run("xclip -o -selection clipboard"), "after");
}

}  // namespace
