// The drop target's operations over fake data objects, text/uri-list parsing and its limits, and
// the registration failure reported once.
#include <gtest/gtest.h>

#include "engine/host/host_drop.h"
#include "engine/host/host_window.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/desktop/os_user_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Stands in for a dragged data object. QxDropData borrows a pointer to it and fake_path hands out
// pointers into its strings, so it must outlive the QxDropData and keep its paths unchanged
// meanwhile.
struct FakeData {
  std::vector<std::string> paths;
};
u32 fake_count(void* user) { return (u32)((FakeData*)user)->paths.size(); }
bool fake_path(void* user, u32 i, const char** bytes, u32* length) {
  FakeData* d = (FakeData*)user;
  *bytes = d->paths[i].data();
  *length = (u32)d->paths[i].size();
  return true;
}
QxDropData data_of(FakeData* d) { return QxDropData{d, fake_count, fake_path}; }

// Screen to client: the window's client area starts at (100, 50).
bool fake_to_client(void* user, i32 x, i32 y, i32* cx, i32* cy) {
  *cx = x - 100;
  *cy = y - 50;
  return true;
}

std::vector<std::string> g_warnings, g_errors;
// The sink is a plain function installed with a null user pointer, so messages go to globals.
// Levels other than warning and error are dropped.
void capture(const LogSinkRecord* r, void*) {
  if (r->level == LOG_LEVEL_WARN) g_warnings.push_back(std::string(r->message, r->message_len));
  if (r->level == LOG_LEVEL_ERROR) g_errors.push_back(std::string(r->message, r->message_len));
}

class DropTest : public ::testing::Test {
 protected:
  QxDropTarget target;
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qx_drop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    qx_drop_target_init(&target);
    target.to_client = fake_to_client;
    // The scale is global, so TearDown puts it back to 1.
    qx_window_set_dpi_scale(1.5f);
    // The batch queue outlives a single test; batches left by an earlier one are drained so that
    // the next batch read is this test's own.
    UserFilesBatch b;
    while (os_user_files_next(&b)) os_user_files_release(b.id);
    g_warnings.clear();
    g_errors.clear();
    os_log_set_sink(capture, nullptr);
  }
  void TearDown() override {
    os_log_set_sink(nullptr, nullptr);
    qx_drop_target_release(&target);
    qx_window_set_dpi_scale(1.0f);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
};

TEST_F(DropTest, DragStatesAndTheDroppedBatch) {
  // Text only: no effect, a drag state without files at (300, 150) client / 1.5.
  FakeData text;
  QxDropData none = data_of(&text);
  EXPECT_EQ(qx_drop_enter(&target, &none, 400, 200), QX_DROP_EFFECT_NONE);
  UserFilesDrag drag = os_user_files_get_drag();
  EXPECT_EQ(drag.active, 0);
  EXPECT_EQ(drag.x, 200.0f);
  EXPECT_EQ(drag.y, 100.0f);
  EXPECT_EQ(qx_drop_over(&target, 500, 300), QX_DROP_EFFECT_NONE);
  EXPECT_EQ(os_user_files_get_drag().x, 200.0f);  // over records nothing without files
  qx_drop_leave(&target);

  std::string folder = dir + "/a folder \xc3\xa9";
  std::string file = dir + "/notes \xe2\x9c\x93.txt";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  FILE* f = fopen(file.c_str(), "wb");
  fputs("twelve bytes", f);
  fclose(f);
  // The explicit length of 10 keeps the NUL and the x after the eight characters of /tmp/nul;
  // without it the string would end at the NUL. The byte 0xFF never occurs in valid UTF-8.
  FakeData files{{folder, dir + "/missing", std::string("/tmp/bad\xff"), std::string("/tmp/nul\0x", 10), file}};
  QxDropData data = data_of(&files);
  EXPECT_EQ(qx_drop_enter(&target, &data, 400, 200), QX_DROP_EFFECT_COPY);
  drag = os_user_files_get_drag();
  EXPECT_EQ(drag.active, 1);
  // Entering counts what the data object offers, without checking the paths: five here, though the
  // drop below keeps two.
  EXPECT_EQ(drag.file_count, 5);
  EXPECT_EQ(qx_drop_over(&target, 430, 230), QX_DROP_EFFECT_COPY);
  drag = os_user_files_get_drag();
  // Screen x 430 is client x 330, and 330 / 1.5 = 220.
  EXPECT_EQ(drag.x, 220.0f);
  EXPECT_EQ(drag.file_count, 5);
  qx_drop_leave(&target);
  EXPECT_EQ(os_user_files_get_drag().active, 0);
  EXPECT_EQ(os_user_files_get_drag().file_count, 0);

  // The drop: missing, invalid UTF-8 and NUL paths are left out.
  EXPECT_EQ(qx_drop_enter(&target, &data, 400, 200), QX_DROP_EFFECT_COPY);
  EXPECT_EQ(qx_drop_drop(&target, &data, 400, 200), QX_DROP_EFFECT_COPY);
  EXPECT_EQ(os_user_files_get_drag().active, 0);
  UserFilesBatch b;
  ASSERT_TRUE(os_user_files_next(&b));
  EXPECT_EQ(b.origin, USER_FILES_ORIGIN_DROPPED);
  EXPECT_EQ(b.drop_x, 200.0f);
  EXPECT_EQ(b.drop_y, 100.0f);
  // The two good paths keep their order from the data object, the folder first and the file
  // second.
  ASSERT_EQ(b.count, 2u);
  EXPECT_EQ(std::string(b.items[0].path), folder);
  EXPECT_EQ(b.items[0].is_folder, 1u);
  EXPECT_EQ(std::string(b.items[1].path), file);
  EXPECT_EQ(b.items[1].is_folder, 0u);
  EXPECT_EQ(b.items[1].size, 12u);
  os_user_files_release(b.id);
  // No data at all: no effect, nothing pushed.
  EXPECT_EQ(qx_drop_drop(&target, nullptr, 0, 0), QX_DROP_EFFECT_NONE);
  // The only batch was taken above, so another one here could only come from the drop without
  // data.
  EXPECT_FALSE(os_user_files_next(&b));
}

TEST_F(DropTest, UriListsAndTheirLimits) {
  Arena* arena = ARENA_CREATE(QX_DROP_ARENA_RESERVE, QX_DROP_ARENA_COMMIT);
  const char text[] =
      "# a comment\r\nfile:///a%20b/c\r\nfile://localhost/x%C3%A9\r\nfile://elsewhere/y\r\nhttp://host/z\r\n"
      "file:///bad%2\r\nfile:///nul%00x\r\nfile:///bad%FF\r\nFILE:///upper\nfile:///last";
  QxUriList list = qx_uri_list_parse(arena, text, sizeof(text) - 1, QX_DROP_MAX_FILES, QX_DROP_MAX_BYTES);
  // %20 decodes to a space and localhost counts as this machine. The comment, the other host, the
  // http entry and the three bad escapes drop out. A bare newline, an upper-case scheme and a last
  // line without an ending are all accepted.
  std::vector<std::string> want = {"/a b/c", "/x\xc3\xa9", "/upper", "/last"};
  ASSERT_EQ(list.count, want.size());
  for (u32 i = 0; i < list.count; i++) EXPECT_EQ(std::string(list.paths[i], list.lengths[i]), want[i]);
  // Refused entries are not counted here; skipped counts those left out because of a limit.
  EXPECT_EQ(list.skipped, 0u);

  // Another program's oversized list: the files over the limit are skipped with a warning, and
  // the drop's arena never runs out.
  std::string big;
  for (u32 i = 0; i < QX_DROP_MAX_FILES + 100; i++) big += "file://" + dir + "\r\n";
  arena_reset(arena);
  list = qx_uri_list_parse(arena, big.data(), big.size(), QX_DROP_MAX_FILES, QX_DROP_MAX_BYTES);
  EXPECT_EQ(list.count, QX_DROP_MAX_FILES);
  EXPECT_EQ(list.skipped, 100u);
  arena_reset(arena);
  list = qx_uri_list_parse(arena, big.data(), big.size(), QX_DROP_MAX_FILES, 1000);
  // Each path is charged its length plus one byte. The directory name has 19 characters, so 1000 /
  // 20 = 50 paths fit.
  EXPECT_EQ(list.count, 1000 / (dir.size() + 1));
  // A data object with more files than the limit: the batch keeps the limit, the rest is warned.
  FakeData many;
  // The same folder is repeated, and the full count expected below shows that duplicates are not
  // merged.
  for (u32 i = 0; i < QX_DROP_MAX_FILES + 5; i++) many.paths.push_back(dir);
  QxDropData data = data_of(&many);
  EXPECT_EQ(qx_drop_drop(&target, &data, 0, 0), QX_DROP_EFFECT_COPY);
  UserFilesBatch b;
  ASSERT_TRUE(os_user_files_next(&b));
  EXPECT_EQ(b.count, QX_DROP_MAX_FILES);
  os_user_files_release(b.id);
  // The capture has run since SetUp, so the single warning also shows that the parses above logged
  // none and reported their excess just through skipped.
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find("5 dropped files over the limit"), std::string::npos) << g_warnings[0];
  arena_destroy(arena);
}

TEST_F(DropTest, NoWindowLogsTheRegistrationErrorOnce) {
  ASSERT_TRUE(qx_drop_start(0));
  // Starting succeeds even without a window, and the failure shows up later in the status. The
  // loop polls for it for about a second at most, 500 waits of 2 ms.
  for (int i = 0; i < 500 && qx_drop_status(nullptr) == QX_DROP_STATUS_PENDING; i++) usleep(2000);
  EXPECT_EQ(qx_drop_status(nullptr), QX_DROP_STATUS_FAILED);
  // The second report must add nothing, which the count of one error checks.
  qx_drop_report();
  qx_drop_report();
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_NE(g_errors[0].find("drop target: RegisterDragDrop failed (hr "), std::string::npos) << g_errors[0];
  EXPECT_NE(g_errors[0].find("): files cannot be dropped"), std::string::npos) << g_errors[0];
  qx_drop_stop();
}

}  // namespace
