// User-file batches, the two pickers through a scripted backend and through a stand-in zenity
// (checking the argument vector it receives), the drag-over state and the clipboard.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/desktop/os_user_files.h"
#include "os/process/process_test_util.h"

namespace {

// Exercises a fixed-size store of file batches, the two pickers that feed from a dialog backend,
// and a text clipboard. A batch is pushed, taken once with next and then released by id. A picker
// is begun, then polled until its dialog has answered: the multi-file one pushes a batch and gives
// its id, while the single one copies a path into the caller's buffer. Store, backend and PATH are
// shared by the whole process, so tests drain batches first and put back what they replaced.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char t[] = "/tmp/qx_files_XXXXXX";
    path = mkdtemp(t);
  }
  // Removes the whole folder, including files that tests write into path without going through
  // file().
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(p) << content;
    return p;
  }
};

// Release is needed as well as next, because a taken batch keeps its slot. Batches taken earlier
// and never released are not reached from here.
void drain_batches() {
  UserFilesBatch b;
  while (os_user_files_next(&b)) os_user_files_release(b.id);
}

// A backend that answers with a scripted result once released (while held, the dialog is open).
struct Script {
  // Atomic because the test clears it while run() spins on it in another thread; begin has already
  // returned by then.
  std::atomic<bool> hold{false};
  OsDialogResult result{};
  std::vector<std::string> paths;
  // The request is copied by value, so its string pointers are not relied on later; the strings
  // below are compared instead.
  OsDialogRequest seen{};
  std::string seen_title, seen_filter, seen_start;
  // Records the request before waiting, then answers. The whole result is assigned first, since
  // that assignment would overwrite paths and count if they were filled earlier.
  static void run(void* user, const OsDialogRequest* req, Arena* arena, OsDialogResult* out) {
    Script* s = (Script*)user;
    s->seen = *req;
    // The marker lets a test tell an absent string from an empty one.
    s->seen_title = req->title ? req->title : "<null>";
    s->seen_filter = req->filter_pattern ? req->filter_pattern : "<null>";
    s->seen_start = req->start_folder ? req->start_folder : "<null>";
    while (s->hold.load()) usleep(1000);
    *out = s->result;
    if (s->result.status == OS_DIALOG_CHOSEN) {
      // The path array and its strings come from the caller's arena, so nothing is freed here.
      out->paths = (char**)arena_alloc(arena, sizeof(char*) * s->paths.size(), 8, 1);
      for (size_t i = 0; i < s->paths.size(); ++i) {
        out->paths[i] = (char*)arena_alloc(arena, s->paths[i].size() + 1, 1, 0);
        memcpy(out->paths[i], s->paths[i].c_str(), s->paths[i].size() + 1);
      }
      out->count = (u32)s->paths.size();
    }
  }
  void install() {
    // The backend's user pointer is this Script, so it must outlive any dialog that can still call
    // run().
    OsDialogBackend b{&Script::run, this};
    os_dialog_set_backend(&b);
  }
};

// Polls for roughly five seconds and returns the last state, so a dialog that hangs shows up as
// PICK_OPEN. It stops at the first other answer because a finished result is handed out once;
// another poll would give PICK_NONE.
i32 wait_files(u32* id) {
  i32 r;
  for (int i = 0; i < 5000 && (r = pick_files(id)) == PICK_OPEN; ++i) usleep(1000);
  return r;
}

i32 wait_pick(char* out, u32 cap) {
  i32 r;
  for (int i = 0; i < 5000 && (r = os_pick_poll(out, cap)) == PICK_OPEN; ++i) usleep(1000);
  return r;
}

}  // namespace

TEST(OsUserFiles, BatchesKeepOrderSkipMissingAndRefuseWhenFull) {
  drain_batches();
  TempDir dir;
  LogCapture log;
  std::string a = dir.file("a.txt", "12345");
  std::string missing = dir.path + "/nope.txt";
  // Only missing paths: no batch, no slot used.
  const char* only_missing[] = {missing.c_str()};
  EXPECT_EQ(os_user_files_push(0, 0, 0, only_missing, nullptr, nullptr, 1), 0u);
  EXPECT_TRUE(log.has("user files: " + missing + " does not exist, skipped"));
  EXPECT_EQ(os_user_files_push(0, 0, 0, only_missing, nullptr, nullptr, 0), 0u);
  // One missing, one file and one folder (given with Windows separators).
  std::string a_win = a;
  // The batch is expected to report this path with forward slashes again.
  for (char& c : a_win)
    if (c == '/') c = '\\';
  const char* mixed[] = {missing.c_str(), a_win.c_str(), dir.path.c_str()};
  // Without size and folder arrays, push looks each path up itself: three paths go in, the missing
  // one is dropped, and a.txt gets size 5 from its content.
  u32 first = os_user_files_push(USER_FILES_ORIGIN_DROPPED, 10.5f, 20.0f, mixed, nullptr, nullptr, 3);
  ASSERT_NE(first, 0u);
  // Sizes and folder flags supplied by the drop handler are taken as given.
  const char* supplied[] = {"/virtual/x.bin"};
  u64 sizes[] = {77};
  u32 folders[] = {1};
  // The test never creates this path, yet it is accepted, unlike the missing one above, because
  // its details are supplied.
  u32 second = os_user_files_push(USER_FILES_ORIGIN_PICKED, 0, 0, supplied, folders, sizes, 1);
  ASSERT_NE(second, 0u);
  UserFilesBatch b;
  ASSERT_TRUE(os_user_files_next(&b));
  EXPECT_EQ(b.id, first);
  EXPECT_EQ(b.origin, USER_FILES_ORIGIN_DROPPED);
  EXPECT_EQ(b.drop_x, 10.5f);
  ASSERT_EQ(b.count, 2u);
  EXPECT_STREQ(b.items[0].path, a.c_str());
  EXPECT_STREQ(b.items[0].name, "a.txt");
  EXPECT_EQ(b.items[0].size, 5u);
  EXPECT_EQ(b.items[0].is_folder, 0u);
  EXPECT_EQ(b.items[1].is_folder, 1u);
  ASSERT_TRUE(os_user_files_next(&b));
  EXPECT_EQ(b.id, second);
  EXPECT_EQ(b.items[0].size, 77u);
  EXPECT_EQ(b.items[0].is_folder, 1u);
  EXPECT_STREQ(b.items[0].name, "x.bin");
  // Both batches are still unreleased, but next hands each out only once.
  EXPECT_FALSE(os_user_files_next(&b));
  os_user_files_release(first);
  os_user_files_release(second);
  // Neither 0 nor 0xDEAD names a live batch here. The fill below needs every slot, so it would
  // show one that had been lost.
  os_user_files_release(0);
  os_user_files_release(0xDEAD);

  // Sixteen unreleased batches fill the store; the seventeenth is refused and logged.
  std::vector<u32> ids;
  const char* one[] = {a.c_str()};
  for (u32 i = 0; i < USER_FILES_SLOTS; ++i) ids.push_back(os_user_files_push(0, 0, 0, one, nullptr, nullptr, 1));
  for (u32 id : ids) EXPECT_NE(id, 0u);
  // Three files make the count in the refusal message distinct from a single-file push.
  const char* three[] = {a.c_str(), a.c_str(), a.c_str()};
  EXPECT_EQ(os_user_files_push(0, 0, 0, three, nullptr, nullptr, 3), 0u);
  EXPECT_TRUE(log.has("user files: 16 batches unread, drop of 3 file(s) refused")) << log.all();
  // A taken batch still holds its slot until released.
  ASSERT_TRUE(os_user_files_next(&b));
  EXPECT_EQ(os_user_files_push(0, 0, 0, one, nullptr, nullptr, 1), 0u);
  os_user_files_release(b.id);
  u32 again = os_user_files_push(0, 0, 0, one, nullptr, nullptr, 1);
  EXPECT_NE(again, 0u);
  drain_batches();

  // Ids skip 0 when the counter wraps.
  os_user_files_set_next_id(0xFFFFFFFEu);
  // The counter advances before use, so 0xFFFFFFFE yields 0xFFFFFFFF. The next step would give 0,
  // which push returns for "no batch", so 1 follows.
  EXPECT_EQ(os_user_files_push(0, 0, 0, one, nullptr, nullptr, 1), 0xFFFFFFFFu);
  EXPECT_EQ(os_user_files_push(0, 0, 0, one, nullptr, nullptr, 1), 1u);
  drain_batches();

  os_user_files_set_drag(1, 3.0f, 4.0f, 2);
  UserFilesDrag d = os_user_files_get_drag();
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.x, 3.0f);
  EXPECT_EQ(d.file_count, 2);
  // Clears the drag state so that it does not carry over into later tests.
  os_user_files_set_drag(0, 0, 0, 0);
  EXPECT_EQ(os_user_files_get_drag().active, 0);
}

TEST(OsUserFiles, PickersThroughAScriptedBackend) {
  drain_batches();
  TempDir dir;
  std::string a = dir.file("a.png", "aa"), b = dir.file("b.png", "bbb");
  LogCapture log;
  Script script;
  script.install();
  u32 id = 7;
  EXPECT_EQ(pick_files(&id), PICK_NONE);

  // Files chosen: pushed as a picked batch; a second begin while open is refused.
  script.hold = true;
  // result and paths are plain fields, so they are set before begin starts the thread that reads
  // them.
  script.result.status = OS_DIALOG_CHOSEN;
  script.paths = {a, b};
  PickFilesOptions opt{"Choose", "Images", "*.png;*.jpg", 1};
  ASSERT_TRUE(pick_files_begin(&opt));
  EXPECT_FALSE(pick_files_begin(&opt));
  EXPECT_EQ(pick_files(&id), PICK_OPEN);
  script.hold = false;
  // By the time PICK_DONE is returned the batch is already in the store under this id.
  ASSERT_EQ(wait_files(&id), PICK_DONE);
  EXPECT_EQ(script.seen.kind, (u32)OS_DIALOG_OPEN_FILES);
  EXPECT_EQ(script.seen.multi_select, 1u);
  EXPECT_EQ(script.seen_title, "Choose");
  EXPECT_EQ(script.seen_filter, "*.png;*.jpg");
  UserFilesBatch batch;
  ASSERT_TRUE(os_user_files_next(&batch));
  EXPECT_EQ(batch.id, id);
  EXPECT_EQ(batch.origin, USER_FILES_ORIGIN_PICKED);
  ASSERT_EQ(batch.count, 2u);
  EXPECT_STREQ(batch.items[1].name, "b.png");
  os_user_files_release(batch.id);
  EXPECT_EQ(pick_files(&id), PICK_NONE);

  // Cancelled: 3 without a message; failed: 3 with the step and code.
  script.result = OsDialogResult{};
  script.result.status = OS_DIALOG_CANCELLED;
  // Null options are accepted and reach the backend as a null title.
  ASSERT_TRUE(pick_files_begin(nullptr));
  EXPECT_EQ(wait_files(&id), PICK_CANCELLED);
  EXPECT_EQ(script.seen_title, "<null>");
  EXPECT_EQ(log.count(), 0u) << log.all();
  script.result.status = OS_DIALOG_FAILED;
  script.result.failed_step = "zenity";
  script.result.code = 255;
  ASSERT_TRUE(pick_files_begin(nullptr));
  EXPECT_EQ(wait_files(&id), PICK_CANCELLED);
  // Failure and cancel return the same state, so only the log tells them apart. Code 255 is
  // printed as eight hex digits, 000000ff.
  EXPECT_TRUE(log.has("pick_files: zenity failed (hr 000000ff)")) << log.all();

  // The single picker: a folder, then a path that does not fit the caller's buffer.
  script.result = OsDialogResult{};
  script.result.status = OS_DIALOG_CHOSEN;
  script.paths = {dir.path};
  char out[512];
  EXPECT_EQ(os_pick_poll(out, sizeof out), PICK_NONE);
  ASSERT_TRUE(pick_begin_default("Folder", "/tmp"));
  EXPECT_FALSE(pick_begin_default("Folder", "/tmp"));
  ASSERT_EQ(wait_pick(out, sizeof out), PICK_DONE);
  EXPECT_EQ(std::string(out), dir.path);
  EXPECT_EQ(script.seen.kind, (u32)OS_DIALOG_FOLDER);
  EXPECT_EQ(script.seen_start, "/tmp");
  ASSERT_TRUE(pick_begin("One", nullptr, 1, "Saves", "*.json"));
  // The scripted path is 20 bytes long and cannot fit in 4, so the pick ends as cancelled and the
  // length is logged.
  ASSERT_EQ(wait_pick(out, 4), PICK_CANCELLED);
  EXPECT_EQ(script.seen.kind, (u32)OS_DIALOG_OPEN_FILE);
  EXPECT_EQ(script.seen_filter, "*.json");
  EXPECT_TRUE(log.has("os_pick_poll: path too long (" + std::to_string(dir.path.size()) + " bytes)")) << log.all();
  // Takes the backend out before script goes out of scope, as it holds a pointer to it.
  os_dialog_set_backend(nullptr);
  drain_batches();
}

TEST(OsUserFiles, ZenityGetsAnArgumentVectorAndItsAnswerIsRead) {
  drain_batches();
  TempDir dir;
  std::string a = dir.file("one file.png", "1"), b = dir.file("two.png", "22");
  // A stand-in zenity on PATH records its arguments and answers like the real one.
  std::string args = dir.path + "/args";
  std::string script = dir.path + "/zenity";
  // Writes one argument per line, then prints both paths joined by "//". The space in "one
  // file.png" shows that the answer is not split on blanks.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args << "'\n"
                        << "printf '%s//%s\\n' '" << a << "' '" << b << "'\n";
  chmod(script.c_str(), 0755);
  const char* old_path = getenv("PATH");
  std::string saved = old_path ? old_path : "";
  setenv("PATH", (dir.path + ":" + saved).c_str(), 1);
  os_dialog_set_backend(nullptr);
  // A shell would expand these characters; finding them unchanged in the recorded title shows the
  // arguments were passed directly.
  PickFilesOptions opt{"Pick; $(rm -rf /) `x`", "Images", "*.png;*.jpg", 1};
  ASSERT_TRUE(pick_files_begin(&opt));
  u32 id = 0;
  ASSERT_EQ(wait_files(&id), PICK_DONE);
  std::ifstream f(args);
  std::stringstream ss;
  ss << f.rdbuf();
  // The pattern list changes form on the way: "*.png;*.jpg" becomes "*.png *.jpg" after the filter
  // name and a bar.
  EXPECT_EQ(ss.str(),
            "--file-selection\n--multiple\n--separator=//\n--title=Pick; $(rm -rf /) `x`\n--file-filter=Images | *.png *.jpg\n");
  UserFilesBatch batch;
  ASSERT_TRUE(os_user_files_next(&batch));
  ASSERT_EQ(batch.count, 2u);
  EXPECT_STREQ(batch.items[0].path, a.c_str());
  EXPECT_STREQ(batch.items[1].path, b.c_str());
  os_user_files_release(batch.id);

  // Exit status 1 is a cancel; a missing zenity is a failure naming the step.
  std::ofstream(script) << "#!/bin/sh\nexit 1\n";
  ASSERT_TRUE(pick_begin_default("Folder", dir.path.c_str()));
  char out[256];
  EXPECT_EQ(wait_pick(out, sizeof out), PICK_CANCELLED);
  LogCapture log;
  setenv("PATH", "/nonexistent-qx", 1);
  ASSERT_TRUE(pick_begin_default(nullptr, nullptr));
  EXPECT_EQ(wait_pick(out, sizeof out), PICK_CANCELLED);
  EXPECT_TRUE(log.has("os_pick_poll: zenity failed (hr 00000002)")) << log.all();
  setenv("PATH", saved.c_str(), 1);
  drain_batches();
}

TEST(OsUserFiles, ClipboardKeepsTextAndNeverSplitsACharacter) {
  ASSERT_TRUE(os_clipboard_open());
  const char text[] = "a\xc3\xa9\xe2\x82\xac";  // a, é, €
  ASSERT_TRUE(os_clipboard_set_text(text, 6));
  char buf[16];
  // A capacity of 4 leaves 3 bytes beside the terminator, exactly a (1) and é (2).
  EXPECT_EQ(os_clipboard_get_text(buf, 4), 3u);
  EXPECT_STREQ(buf, "a\xc3\xa9");
  // With 2 bytes of room é would be cut in half, so only a is returned.
  EXPECT_EQ(os_clipboard_get_text(buf, 3), 1u);
  EXPECT_EQ(os_clipboard_get_text(buf, sizeof buf), 6u);
  EXPECT_STREQ(buf, text);
  EXPECT_EQ(os_clipboard_get_text(nullptr, 8), 0u);
  EXPECT_EQ(os_clipboard_get_text(buf, 0), 0u);
  // Malformed UTF-8 is kept as the replacement character.
  ASSERT_TRUE(os_clipboard_set_text("x\xff", 2));
  // The stray byte becomes U+FFFD, three bytes in UTF-8, so 1 + 3 = 4.
  EXPECT_EQ(os_clipboard_get_text(buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "x\xef\xbf\xbd");
  // Setting empty text succeeds and replaces what was there.
  ASSERT_TRUE(os_clipboard_set_text("", 0));
  EXPECT_EQ(os_clipboard_get_text(buf, sizeof buf), 0u);
}
