// The progress pipe: a parent process reads the records of a child in both layouts; the
// environment rules for QX_PROGRESS and QX_PROGRESS_LAYOUT; label cuts and last_stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/embed/embed_progress.h"
#include "os/process/os_process.h"
#include "os/process/process_test_util.h"

namespace {

// Reads progress records from a child process and checks them byte by byte, then opens, updates
// and closes a QxProgress in this process under different environment values. The two readers
// assemble little-endian fields from single bytes, so a record needs no alignment. Environment
// variables belong to the whole process, so an EnvGuard has to be in place before qx_progress_open
// is called, and it removes both variables at the end of its scope.
u32 rd32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
u64 rd64(const u8* p) { return (u64)rd32(p) | ((u64)rd32(p + 4) << 32); }

// Starts the progress child with the pipe announced in QX_PROGRESS and collects every byte.
std::vector<u8> run_child(const char* layout, i32* code) {
  OsEnvPair env[] = {{QX_PROGRESS_LAYOUT_ENV, layout}};
  const char* argv[] = {QX_TEST_PROGRESS_CHILD};
  OsProcessDesc d{};
  d.argv = argv;
  d.argc = 1;
  d.env = env;
  d.env_count = 1;
  d.handle_env_name = QX_PROGRESS_ENV;
  OsProcess p = os_process_start_ex(&d);
  EXPECT_NE(p.process, 0);
  std::vector<u8> bytes;
  u8 buf[512];
  // The bound keeps a child that never ends from hanging the test: with nothing to read, 10000
  // rounds of 1 ms come to about ten seconds.
  for (int i = 0; i < 10000; ++i) {
    u32 n = os_pipe_read(p.handle_pipe_read, buf, sizeof buf);
    bytes.insert(bytes.end(), buf, buf + n);
    // The child may write its last records between the empty read and the moment it is seen to
    // have ended. The pipe is therefore drained once more before leaving, or those bytes would be
    // lost.
    if (n == 0 && os_process_wait(&p, code) == 0) {
      while ((n = os_pipe_read(p.handle_pipe_read, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      break;
    }
    if (n == 0) usleep(1000);
  }
  os_process_close(&p);
  return bytes;
}

struct EnvGuard {
  EnvGuard(const char* progress, const char* layout) {
    set(QX_PROGRESS_ENV, progress);
    set(QX_PROGRESS_LAYOUT_ENV, layout);
  }
  ~EnvGuard() {
    unsetenv(QX_PROGRESS_ENV);
    unsetenv(QX_PROGRESS_LAYOUT_ENV);
  }
  static void set(const char* n, const char* v) {
    if (v) setenv(n, v, 1); else unsetenv(n);
  }
};

}  // namespace

TEST(EmbedProgress, ParentReadsTheChildsRecordsInBothLayouts) {
  // Only the exact text "3" selects the large layout. Its records are 40 + 256 = 296 bytes and the
  // small ones 40 + 64 = 104; one label byte is kept for the closing zero, hence the limits 255
  // and 63.
  struct Case {
    const char* layout;
    u32 size, magic, label_cap;
  } cases[] = {{"3", 296, 0x51785003u, 255}, {"03", 104, 0x51785002u, 63}, {nullptr, 104, 0x51785002u, 63}};
  for (const Case& c : cases) {
    i32 code = -1;
    std::vector<u8> bytes = run_child(c.layout, &code);
    EXPECT_EQ(code, 0);
    // The loop below indexes straight into bytes, so a short result has to stop the test here.
    ASSERT_EQ(bytes.size(), 3u * c.size) << (c.layout ? c.layout : "unset");
    struct Expect {
      u32 stage, a, b;
      u64 current, total;
      std::string label;
    } expect[] = {{3, 7, 9, 10, 100, "loading"}, {6, 1, 1, 1234, 0, "first_frame"}, {8, 13, 0, 0, 0, std::string(c.label_cap, 'x')}};
    for (int i = 0; i < 3; ++i) {
      const u8* r = bytes.data() + (size_t)i * c.size;
      EXPECT_EQ(rd32(r), c.magic);
      EXPECT_EQ(rd32(r + 4), expect[i].stage);
      EXPECT_EQ(rd32(r + 8), expect[i].a);
      EXPECT_EQ(rd32(r + 12), expect[i].b);
      EXPECT_EQ(rd64(r + 16), expect[i].current);
      EXPECT_EQ(rd64(r + 24), expect[i].total);
      EXPECT_EQ(rd32(r + 32), expect[i].a);
      EXPECT_EQ(rd32(r + 36), expect[i].b);
      EXPECT_EQ(std::string((const char*)r + 40), expect[i].label);
      // The rest of the label field must be zero up to the end of the record, so for "loading" the
      // check starts at offset 47.
      for (u32 k = 40 + (u32)expect[i].label.size(); k < c.size; ++k) ASSERT_EQ(r[k], 0) << k;
    }
  }
}

TEST(EmbedProgress, EnvironmentRules) {
  LogCapture log;
  QxProgress p;
  {
    EnvGuard env(nullptr, "3");
    qx_progress_open(&p);
    EXPECT_EQ(p.open, 0u);
    // With no pipe open, an update still keeps track of last_stage. Stages 8, 7 and 0 follow stage
    // 6 without replacing it.
    qx_progress_update(&p, 6, 1, 0, 1, 1, "first_frame");
    qx_progress_update(&p, 8, 0, 0, 12, 0, "xr");
    qx_progress_update(&p, 7, 0, 0, 0, 0, nullptr);
    qx_progress_update(&p, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(p.last_stage, 6u);
    EXPECT_EQ(log.count(), 0u);
  }
  {
    // Leading digits are not enough; the whole value has to be a number.
    EnvGuard env("12abc", nullptr);
    qx_progress_open(&p);
    EXPECT_EQ(p.open, 0u);
    EXPECT_TRUE(log.has("qx_progress_open: unparseable QX_PROGRESS value '12abc'")) << log.all();
  }
  {
    // A number that names a regular file is refused: records go to pipes only.
    char path[] = "/tmp/qx_progress_XXXXXX";
    int file = mkstemp(path);
    // Unlinking at once leaves the file reachable only through its descriptor, so closing that is
    // all the cleanup needed.
    unlink(path);
    std::string number = std::to_string(file);
    EnvGuard env(number.c_str(), "3");
    qx_progress_open(&p);
    EXPECT_EQ(p.open, 0u);
    EXPECT_TRUE(log.has("qx_progress_open: QX_PROGRESS value '" + number + "' is not an open pipe")) << log.all();
    qx_progress_update(&p, 6, 1, 0, 1, 1, "first_frame");
    // Seeking to the end returns the file size, so 0 shows that the update wrote nothing.
    EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
    close(file);
  }
  struct LayoutCase {
    const char* value;
    u32 layout3;
  } layouts[] = {{"3", 1}, {"03", 0}, {"3 ", 0}, {nullptr, 0}, {"33333", 0}};
  for (const LayoutCase& c : layouts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string number = std::to_string(fds[1]);
    EnvGuard env(number.c_str(), c.value);
    qx_progress_open(&p);
    ASSERT_EQ(p.open, 1u);
    EXPECT_EQ(p.layout3, c.layout3) << (c.value ? c.value : "unset");
    std::string label(300, 'L');
    qx_progress_update(&p, 6, 5, 0, 1, 1, label.c_str());
    // The buffer is larger than either record, so a record that came out too long would show in n.
    u8 buf[400];
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_EQ(n, c.layout3 ? 296 : 104);
    EXPECT_EQ(strlen((const char*)buf + 40), c.layout3 ? 255u : 63u);
    qx_progress_close(&p);
    EXPECT_EQ(p.open, 0u);
    close(fds[0]);
  }
}
