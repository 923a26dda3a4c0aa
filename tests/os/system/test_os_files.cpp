// Files, folders and atomic writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "lib/base/base.h"
#include "os/system/os_files.h"
#include "os_system_test_util.h"

using qxtest::LogCapture;
using qxtest::TempDir;

namespace {

// Ties an allocator to an arena for one test. Buffers obtained through it are released together
// when the arena goes, so the tests never free them one by one.
struct ArenaAlloc {
  Arena* arena;
  Allocator a;
  ArenaAlloc() {
    arena = ARENA_CREATE(MB(64), KB(64));
    arena_allocator(&a, arena);
  }
  ~ArenaAlloc() { arena_destroy(arena); }
};

// Runs fn in a forked child and returns its exit code (or 128 + signal).
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary folder nor runs the test framework's shutdown. Only the returned number reaches
    // the parent: an EXPECT inside fn would go unnoticed there.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, which keeps a crash apart from the small result codes
  // the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------------------------
// Atomic writes: every failure leaves the old file intact (or the new one whole) and no temp.

TEST(OsAtomicWrite, FailureTable) {
  const std::string old_text = "old contents\n";
  // Must stay larger than the 65536 byte limit used below, or the full disk case would simply
  // succeed.
  const std::string new_text(200000, 'n');
  struct Case {
    const char* name;
    // Prepares the folder; returns the target path.
    std::string (*setup)(const TempDir& t, const std::string& old_text);
    int expected;             // result of os_write_file_atomic
    const char* message;      // logged message (substring), or null for none
    bool in_child_with_fsize; // run under RLIMIT_FSIZE in a child
    bool target_holds_new;    // on success the target holds the new text
  };
  static const Case cases[] = {
      {"replace", [](const TempDir& t, const std::string& o) { qxtest::write_text(t / "f.json", o); return t / "f.json"; },
       0, nullptr, false, true},
      {"missing folder is created",
       [](const TempDir& t, const std::string&) { return t / "new/deeper/f.json"; }, 0, nullptr, false, true},
      {"folder cannot be created (a file is in the way)",
       [](const TempDir& t, const std::string& o) { qxtest::write_text(t / "blocker", o); return t / "blocker/f.json"; },
       1, "os_write_file_atomic: cannot create ", false, false},
      {"read-only target",
       [](const TempDir& t, const std::string& o) {
         // A rename needs write permission on the folder only and would replace a 0444 file
         // without complaint. The refusal therefore has to come from a check of the target itself.
         qxtest::write_text(t / "ro.json", o);
         chmod((t / "ro.json").c_str(), 0444);
         return t / "ro.json";
       },
       1, " is a directory or read-only", false, false},
      {"target is a folder",
       [](const TempDir& t, const std::string&) { mkdir((t / "dir").c_str(), 0755); return t / "dir"; }, 1,
       " is a directory or read-only", false, false},
      {"full disk (file size limit)",
       [](const TempDir& t, const std::string& o) { qxtest::write_text(t / "f.json", o); return t / "f.json"; }, 1,
       "os_write_file_atomic: cannot write ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string target = c.setup(t, old_text);
    // Taken after the setup and before the write, so it is what a failed write has to leave
    // behind.
    std::string before = qxtest::exists(target) ? qxtest::read_text(target) : "";
    int result;
    if (c.in_child_with_fsize) {
      // The child writes under a 64 KiB file size limit (the disk is "full" past it).
      result = in_child([&] {
        LogCapture log;
        // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored the write returns an error instead, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &lim);
        int r = os_write_file_atomic(target.c_str(), new_text.data(), new_text.size(), OS_ATOMIC_FLUSH);
        // The child cannot report a failed expectation, so a wrong result or a missing message is
        // turned into 100, which no case expects.
        return (r == c.expected && log.contains(c.message)) ? r : 100;
      });
    } else {
      LogCapture log;
      result = os_write_file_atomic(target.c_str(), new_text.data(), new_text.size(), 0);
      if (c.message) EXPECT_TRUE(log.contains(c.message));
      else EXPECT_EQ(log.count(), 0u);
    }
    EXPECT_EQ(result, c.expected);
    struct stat st;
    if (c.target_holds_new) {
      EXPECT_EQ(qxtest::read_text(target), new_text);
    } else if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(qxtest::read_text(target), before);
    }
    // No temporary file anywhere in the folder tree.
    std::string parent = target.substr(0, target.rfind('/'));
    // The temporary file is made beside its target, so the target's own folder is checked as well
    // as the top one. Where the parent is the blocking file, it cannot be opened as a folder and
    // the list is empty.
    EXPECT_TRUE(qxtest::temp_files(parent).empty());
    EXPECT_TRUE(qxtest::temp_files(t.path).empty());
  }
}

TEST(OsAtomicWrite, KilledMidWriteLeavesOldOrNewWholeAndTheSweepRemovesTheTemp) {
  TempDir t;
  std::string target = t / "save.json";
  std::string old_text = "old";
  qxtest::write_text(target, old_text);
  // Writers of 32 MiB each, killed at different moments.
  const size_t size = 32u << 20;
  bool saw_temp = false;
  for (int round = 0; round < 4; round++) {
    // The child reports through the pipe once its text is built, so the delay before the kill is
    // spent in the write loop and not in filling 32 MiB.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      std::string text(size, (char)('a' + round));
      if (write(pipefd[1], "go", 2) != 2) _exit(3);
      for (;;) os_write_file_atomic(target.c_str(), text.data(), text.size(), 0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(pipefd[1]);
    char buf[2];
    ASSERT_EQ(read(pipefd[0], buf, 2), 2);
    close(pipefd[0]);
    // Waits of 2, 17, 32 and 47 ms spread the kills over different stages of the write loop.
    usleep(2000 + round * 15000);
    kill(pid, SIGKILL);
    // A killed child keeps its process id until it is waited for. It must be reaped before the
    // sweep, which removes only files whose writer is gone.
    waitpid(pid, nullptr, 0);
    std::string now = qxtest::read_text(target);
    // Each round writes one repeated letter, 'a' to 'd', so a file mixed from two writes shows a
    // second character and a cut one has the wrong size. A whole file from an earlier round is
    // also accepted.
    if (now != old_text) {
      ASSERT_EQ(now.size(), size);
      EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "torn file";
    }
    // Looked at before the sweep deletes the evidence. One round out of four with a leftover is
    // enough to show that the test hit a write in progress.
    saw_temp |= !qxtest::temp_files(t.path).empty();
    // The writer is gone: the sweep removes what it left.
    os_sweep_temp_files(t.path.c_str(), 0);
    EXPECT_TRUE(qxtest::temp_files(t.path).empty());
  }
  EXPECT_TRUE(saw_temp) << "no kill landed during a write";
}

TEST(OsAtomicWrite, RenameRefusedForAccessReasonsIsSilentTwo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a file owned by another user";
  // A sticky folder whose target belongs to another user: the temp can be created, the rename
  // is refused (EPERM) although the target is writable by its owner.
  TempDir t;
  // mkdtemp creates the folder with mode 0700, and the unprivileged child could not even enter it.
  chmod(t.path.c_str(), 0755);
  std::string dir = t / "sticky";
  mkdir(dir.c_str(), 0777);
  // The mode given to mkdir is reduced by the umask, so the sticky bit and write access for
  // everyone are set explicitly.
  chmod(dir.c_str(), 01777);
  std::string target = dir + "/f.json";
  qxtest::write_text(target, "owned by root");
  // The owner's write bit is set, so this is not the read-only case that gives 1; the call gets as
  // far as the rename.
  chmod(target.c_str(), 0644);
  int r = in_child([&] {
    // The group goes first: once the user id is dropped, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 101;
    LogCapture log;
    int result = os_write_file_atomic(target.c_str(), "x", 1, 0);
    // 101 and 102 tell a failed change of user and an unexpected log message apart from the
    // results of the call itself.
    return (log.count() == 0) ? result : 102;
  });
  EXPECT_EQ(r, 2);
  EXPECT_EQ(qxtest::read_text(target), "owned by root");
  EXPECT_TRUE(qxtest::temp_files(dir).empty());
}

TEST(OsAtomicWrite, TempNameBackslashesAndKeptPermissions) {
  TempDir t;
  // Both separators have to be understood. Taken literally, the backslashes would be part of a
  // single file name and no sub folder would appear.
  std::string win_style = t.path + "\\sub\\settings.json";
  EXPECT_EQ(os_write_file_atomic(win_style.c_str(), "abc", 3, 0), 0);
  EXPECT_EQ(qxtest::read_text(t / "sub/settings.json"), "abc");
  // The replacement keeps the mode of the file it replaces.
  chmod((t / "sub/settings.json").c_str(), 0600);
  // The replacement is a new file moved over the old one, so the 0600 mode survives only if it is
  // copied across.
  EXPECT_EQ(os_write_file_atomic((t / "sub/settings.json").c_str(), "abcd", 4, OS_ATOMIC_FLUSH), 0);
  struct stat st;
  ASSERT_EQ(stat((t / "sub/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover with this very process and thread id is replaced, not an obstacle.
  std::string stale = t / "sub/settings.json." + std::to_string(getpid()) + "-" + std::to_string(gettid()) + ".qxtmp";
  // Uses the name the next write will pick: the target, then process id, dash, thread id and the
  // suffix. Opening that name must not fail because it already exists.
  qxtest::write_text(stale, "junk");
  EXPECT_EQ(os_write_file_atomic((t / "sub/settings.json").c_str(), "x", 1, 0), 0);
  EXPECT_FALSE(qxtest::exists(stale));
  LogCapture log;
  EXPECT_EQ(os_write_file_atomic("", "x", 1, 0), 1);
  EXPECT_TRUE(log.has("os_write_file_atomic: bad path "));
}

TEST(OsAtomicWrite, SweepRemovesOnlyTempsWhoseWriterIsGone) {
  TempDir t;
  // A child that exits at once and is reaped supplies a process id that no longer belongs to a
  // running process.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string me = std::to_string(getpid());
  mkdir((t / "sub").c_str(), 0755);
  struct Entry {
    std::string name;
    // The first flag is the state after the two ordinary sweeps, the second the state after the
    // start-up sweep at the end.
    bool removed;
    bool removed_at_start;
  } entries[] = {
      {"a.json." + std::to_string(dead) + "-7.qxtmp", true, true},         // process ended
      {"sub/b.json." + std::to_string(dead) + "-9.qxtmp", true, true},     // in a sub-folder
      {"c.json." + me + "-" + std::to_string(gettid()) + ".qxtmp", false, true},  // this thread: live
      {"d.json." + me + "-999999999.qxtmp", true, true},                   // thread of ours that ended
      {"e.json.1-1.qxtmp", false, false},                                  // a live process (init)
      {"f.json.qxtmp", false, false},                                      // not a temp name
      {"g.json.x-1.qxtmp", false, false},
  };
  for (auto& e : entries) qxtest::write_text(t / e.name, "x");
  // Removes a.json, whose process ended, and d.json, whose thread does not exist in this process.
  // The next call goes one level down and finds b.json.
  EXPECT_EQ(os_sweep_temp_files(t.path.c_str(), 0), 2u);  // depth 0: the sub-folder is left
  EXPECT_EQ(os_sweep_temp_files(t.path.c_str(), 1), 1u);
  for (auto& e : entries) EXPECT_EQ(!qxtest::exists(t / e.name), e.removed) << e.name;
  // At start-up every temp of this process is stale.
  EXPECT_EQ(os_sweep_temp_files(t.path.c_str(), 1, true), 1u);
  // Only c.json changed: its writer is the running thread, so the ordinary sweeps kept it. The
  // files of the live process and the malformed names stay even now.
  for (auto& e : entries) EXPECT_EQ(!qxtest::exists(t / e.name), e.removed_at_start) << e.name;
}

// ---------------------------------------------------------------------------------------------
// Whole files

TEST(OsFiles, ReadWriteAndRange) {
  TempDir t;
  ArenaAlloc a;
  LogCapture log;
  std::string p = t / "data.bin";
  std::string text = "hello, files";
  ASSERT_TRUE(os_write_file(p.c_str(), text.data(), text.size()));
  ByteBuffer b = os_read_file(p.c_str(), &a.a);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(std::string((char*)b.data, b.size), text);
  // Callers may rely on buffers aligned to 16 bytes.
  EXPECT_EQ((uintptr_t)b.data % 16, 0u);
  char range[8] = {};
  // The text has 12 bytes, so 5 remain from offset 7 although 8 were asked for. The result is the
  // number of bytes read.
  EXPECT_EQ(os_read_file_range(p.c_str(), 7, 8, range), 5u);  // stops at the end
  EXPECT_EQ(std::string(range, 5), "files");
  EXPECT_EQ(os_read_file_range((t / "missing").c_str(), 0, 4, range), 0u);
  // A shorter rewrite truncates.
  ASSERT_TRUE(os_write_file(p.c_str(), "hi", 2));
  EXPECT_EQ(qxtest::read_text(p), "hi");
  // Missing files and folders fail silently.
  ByteBuffer missing = os_read_file((t / "missing").c_str(), &a.a);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.size, 0u);
  EXPECT_FALSE(os_read_file(t.path.c_str(), &a.a).ok);
  // Covers everything since the capture began, so neither the successful calls nor the silent
  // failures may have logged.
  EXPECT_EQ(log.count(), 0u);
  // Writing into a missing folder is an error.
  EXPECT_FALSE(os_write_file((t / "nope/f").c_str(), "x", 1));
  EXPECT_TRUE(log.has("Error opening file for writing: " + t / "nope/f"));
}

TEST(OsFiles, ReadRefusesFilesAboveU32) {
  TempDir t;
  ArenaAlloc a;
  LogCapture log;
  std::string p = t / "huge.bin";
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so almost no disk space is used. The size is
  // 4294967296, one more than a u32 can hold, and the cast comes before the shift because 4 << 30
  // overflows an int.
  ASSERT_EQ(ftruncate(fd, (off_t)4 << 30), 0);  // sparse 4 GiB
  close(fd);
  ByteBuffer b = os_read_file(p.c_str(), &a.a);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(log.has("os_read_file: file exceeds u32 buffer (4294967296 bytes): " + p));
}

TEST(OsFiles, AppendSlots) {
  TempDir t;
  LogCapture log;
  AppendFile* files[OS_APPEND_SLOTS];
  for (u32 i = 0; i < OS_APPEND_SLOTS; i++) {
    files[i] = os_append_open((t / ("a" + std::to_string(i))).c_str());
    ASSERT_NE(files[i], nullptr);
  }
  EXPECT_EQ(os_append_open((t / "fifth").c_str()), nullptr);
  // The count is spelled out here, so a change of OS_APPEND_SLOTS needs this text changed as well.
  EXPECT_TRUE(log.has("os_append_open: all 4 slots in use"));
  EXPECT_TRUE(os_append_write(files[1], "ab", 2));
  EXPECT_TRUE(os_append_write(files[1], "cd", 2));
  os_append_close(files[1]);
  // The handle is used after its close, so its memory has to stay valid and the closed state has
  // to be recognised.
  EXPECT_FALSE(os_append_write(files[1], "x", 1));
  os_append_close(files[1]);  // closed again: ignored
  EXPECT_EQ(qxtest::read_text(t / "a1"), "abcd");
  // Works now because closing files[1] gave its slot back.
  AppendFile* again = os_append_open((t / "fifth").c_str());
  EXPECT_NE(again, nullptr);
  os_append_close(again);
  // Includes the slot that was closed before, which relies on a repeated close being ignored.
  for (u32 i = 0; i < OS_APPEND_SLOTS; i++) os_append_close(files[i]);
  EXPECT_EQ(os_append_open((t / "none/x").c_str()), nullptr);
  EXPECT_TRUE(log.has("failed to open file for appending: " + t / "none/x"));
}

// ---------------------------------------------------------------------------------------------
// Queries, moves and folders

TEST(OsFiles, AttributesStatTimesAndMoves) {
  TempDir t;
  std::string p = t / "f.txt";
  qxtest::write_text(p, "12345");
  FileInfo info;
  ASSERT_TRUE(os_file_attributes(p.c_str(), &info));
  EXPECT_EQ(info.attributes, OS_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(info.size_low, 5u);
  EXPECT_TRUE(os_file_exists(p.c_str()));
  EXPECT_FALSE(os_dir_exists(p.c_str()));
  EXPECT_TRUE(os_dir_exists(t.path.c_str()));
  EXPECT_EQ(os_file_size(t.path.c_str()), 0u);
  EXPECT_EQ(os_file_size(p.c_str()), 5u);
  chmod(p.c_str(), 0444);
  ASSERT_TRUE(os_file_attributes(p.c_str(), &info));
  EXPECT_EQ(info.attributes, OS_FILE_ATTRIBUTE_READONLY);
  chmod(p.c_str(), 0644);
  // A link is followed.
  ASSERT_EQ(symlink(p.c_str(), (t / "link").c_str()), 0);
  EXPECT_EQ(os_file_size((t / "link").c_str()), 5u);

  // 1600000000 seconds and 123456 microseconds. The fraction makes the test fail if times are kept
  // in whole seconds.
  const u64 when = 1600000000123456ull;
  ASSERT_TRUE(os_set_file_time(p.c_str(), when));
  FileStat st = os_file_stat(p.c_str());
  EXPECT_EQ(st.exists, 1u);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.mtime_us, when);
  FileStat none = os_file_stat((t / "missing").c_str());
  // All three fields have to be zero for a missing file, so a caller may read the size and the
  // time without testing exists first.
  EXPECT_EQ(none.exists + none.size + none.mtime_us, 0u);
  EXPECT_FALSE(os_set_file_time((t / "missing").c_str(), when));

  std::string q = t / "g.txt";
  qxtest::write_text(q, "old");
  EXPECT_TRUE(os_move_file(p.c_str(), q.c_str()));  // replaces
  EXPECT_EQ(qxtest::read_text(q), "12345");
  EXPECT_FALSE(qxtest::exists(p));
  // The file name fills the path up to exactly 259 characters, the longest accepted.
  std::string long_path = t.path + "/" + std::string(259 - t.path.size() - 1, 'x');  // 259 units
  EXPECT_TRUE(os_move_file(q.c_str(), long_path.c_str()));
  // The name alone is still below the 255 bytes a Linux file system commonly allows, so the
  // refusal comes from the 260 limit of the call.
  EXPECT_FALSE(os_move_file(long_path.c_str(), (long_path + "y").c_str()));  // 260 units
  EXPECT_TRUE(os_delete_file(long_path.c_str()));
  EXPECT_FALSE(os_delete_file(long_path.c_str()));
}

TEST(OsFiles, MakeDirAll) {
  TempDir t;
  std::string abc = t / "a/b/c";
  EXPECT_TRUE(os_make_dir_all(abc.c_str()));
  EXPECT_TRUE(os_dir_exists(abc.c_str()));
  // A folder that already exists counts as success, with or without a trailing slash.
  EXPECT_TRUE(os_make_dir_all((abc + "/").c_str()));
  EXPECT_TRUE(os_make_dir_all((t.path + "\\a\\b\\d").c_str()));
  EXPECT_TRUE(os_dir_exists((t / "a/b/d").c_str()));
  qxtest::write_text(t / "file", "x");
  EXPECT_FALSE(os_make_dir_all((t / "file/sub").c_str()));
  // A file of that very name must not pass for an existing folder.
  EXPECT_FALSE(os_make_dir_all((t / "file").c_str()));
}

TEST(OsFiles, Listings) {
  TempDir t;
  ArenaAlloc a;
  qxtest::write_text(t / "one.tlm", "1");
  qxtest::write_text(t / "a.TLM", "2");
  qxtest::write_text(t / "two.qxcrash", "3");
  mkdir((t / "folder.tlm").c_str(), 0755);
  symlink((t / "folder.tlm").c_str(), (t / "linkdir").c_str());
  // The system returns folder entries in no fixed order, so the lists are sorted before they are
  // compared.
  auto names = [](PathList l) {
    std::vector<std::string> v;
    for (u32 i = 0; i < l.count; i++) v.push_back(l.items[i]);
    std::sort(v.begin(), v.end());
    return v;
  };
  // The suffix comparison is case-sensitive, which leaves out a.TLM, and folder.tlm is skipped
  // because it is a folder.
  EXPECT_EQ(names(os_list_files(t.path.c_str(), ".tlm", &a.a)), std::vector<std::string>{t / "one.tlm"});
  EXPECT_EQ(names(os_list_files(t.path.c_str(), nullptr, &a.a)),
            (std::vector<std::string>{t / "a.TLM", t / "one.tlm", t / "two.qxcrash"}));
  // A link to a folder is listed as a folder.
  EXPECT_EQ(names(os_list_dirs(t.path.c_str(), &a.a)), (std::vector<std::string>{t / "folder.tlm", t / "linkdir"}));
  PathList none = os_list_files((t / "missing").c_str(), nullptr, &a.a);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.items, nullptr);

  // Many entries: the raw enumeration grows its array past a small start and stops at max.
  for (int i = 0; i < 600; i++) qxtest::write_text(t / ("n" + std::to_string(i)), "");
  // 600 new files and the 3 from above; the folder and the link to it are not counted.
  EXPECT_EQ(os_list_files(t.path.c_str(), nullptr, &a.a).count, 603u);
  char buffer[4096];
  DirEntryList list = {};
  list.allocator = &a.a;
  list.max = 100;
  // Stopping at max is not a failure: the call returns true with exactly 100 entries. False is
  // kept for a folder that cannot be read.
  EXPECT_TRUE(os_read_dir(t.path.c_str(), buffer, sizeof(buffer), &a.a, &list));
  EXPECT_EQ(list.count, 100u);
  DirEntryList missing = {};
  missing.allocator = &a.a;
  EXPECT_FALSE(os_read_dir((t / "missing").c_str(), buffer, sizeof(buffer), &a.a, &missing));
}

TEST(OsFiles, ExeStemCurrentDirAndUserDataDir) {
  TempDir t;
  char stem[128];
  ASSERT_EQ(os_exe_stem(stem, sizeof(stem)), strlen("test_os_system"));
  EXPECT_STREQ(stem, "test_os_system");
  // The name has 14 characters, so 15 bytes are needed with the NUL.
  EXPECT_EQ(os_exe_stem(stem, 14), 0u);  // no room for the NUL
  char cwd[4096];
  ASSERT_NE(os_current_dir(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(os_current_dir(cwd, 2), nullptr);

  // Copied before the variable changes. Being unset and being empty are treated alike here: both
  // end with the variable removed.
  std::string saved = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", t.path.c_str(), 1);
  char dir[512];
  std::string expected = t.path + "/test_os_system/saves";
  u32 n = os_user_data_dir("saves", dir, sizeof(dir));
  // The path is the data folder, then the program's own name, then the requested sub-folder, and
  // the call also creates it.
  EXPECT_EQ(std::string(dir, n), expected);
  EXPECT_TRUE(os_dir_exists(expected.c_str()));
  // Too small by the NUL alone: the returned length leaves it out, but the capacity must include
  // it.
  EXPECT_EQ(os_user_data_dir("saves", dir, (u32)expected.size()), 0u);  // one byte too small
  EXPECT_EQ(os_user_data_dir("saves", dir, (u32)expected.size() + 1), expected.size());
  if (saved.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(OsFiles, Conversions) {
  ArenaAlloc a;
  u16* w = os_utf8_to_wide("a\xC3\xA9\xF0\x9F\x98\x80", &a.a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ((uintptr_t)w % 16, 0u);
  // The four bytes F0 9F 98 80 are U+1F600, which lies above FFFF and becomes the surrogate pair
  // D83D DE00.
  const u16 expected[] = {'a', 0xE9, 0xD83D, 0xDE00, 0};
  for (int i = 0; i < 5; i++) EXPECT_EQ(w[i], expected[i]);
  EXPECT_EQ(os_utf8_to_wide("bad\xFF", &a.a), nullptr);
  char out[16];
  // A length of -1 means the text ends at its zero unit. The result counts 1 + 2 + 4 = 7 bytes,
  // without the NUL.
  EXPECT_EQ(os_wide_to_utf8(expected, -1, out, sizeof(out)), 7u);
  EXPECT_STREQ(out, "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(os_wide_to_utf8(expected, -1, out, 7), 0u);  // no room for the NUL
  EXPECT_STREQ(out, "");
  // D800 is the first half of a pair and 'y' cannot be the second, so the whole conversion fails.
  const u16 lone[] = {'x', 0xD800, 'y', 0};
  EXPECT_EQ(os_wide_to_utf8(lone, -1, out, sizeof(out)), 0u);
  // With capacity 0 there is no room even for a NUL, so unlike the other failures this one must
  // leave the buffer untouched.
  out[0] = 'k';
  EXPECT_EQ(os_wide_to_utf8(expected, -1, out, 0), 0u);
  EXPECT_EQ(out[0], 'k');

  u8 bump_mem[24];
  OsBumpBuffer bump = {bump_mem, sizeof(bump_mem), 0};
  EXPECT_NE(os_utf8_to_wide_bump(&bump, "abc"), nullptr);  // 4 units -> 8 bytes
  EXPECT_EQ(bump.used, 8u);
  EXPECT_EQ(os_utf8_to_wide_bump(&bump, "abcdefgh"), nullptr);  // 18 -> 24 bytes: no room
  // A failed conversion takes nothing: 8 bytes are in use and 24 more would pass the end at 24, so
  // the count stays at 8.
  EXPECT_EQ(bump.used, 8u);
  EXPECT_EQ(os_utf8_to_wide_bump(&bump, "\xC0"), nullptr);

  char* argv_ok[] = {(char*)"prog", (char*)"--lanes", (char*)"4", nullptr};
  char** args = os_args_utf8(3, argv_ok);
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args[0], "prog");
  EXPECT_STREQ(args[2], "4");
  // The result ends with a null pointer like argv itself.
  EXPECT_EQ(args[3], nullptr);
  char* argv_bad[] = {(char*)"prog", (char*)"\xFF", nullptr};
  // One argument that is not UTF-8 fails the whole list.
  EXPECT_EQ(os_args_utf8(2, argv_bad), nullptr);

  char native[32];
  EXPECT_TRUE(os_path_to_native_buf("a\\b/c", native, sizeof(native)));
  EXPECT_STREQ(native, "a/b/c");
  EXPECT_FALSE(os_path_to_native_buf("", native, sizeof(native)));
  // Six characters and the NUL need 7 bytes; a path that does not fit is refused, not cut.
  EXPECT_FALSE(os_path_to_native_buf("abcdef", native, 6));
}

}  // namespace
