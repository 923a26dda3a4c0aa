// Session start: settings read at start and written on request, the start marker, recovery offered
// only after a run that did not exit cleanly (or with --test-recovery), dismissal, and the marker
// removed by a clean exit but kept by SIGKILL.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace erb_test;

namespace {

struct SessionWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  char dir[32] = "/tmp/tt_sessionXXXXXX";
  std::string saves;
  SessionWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_singletons_init(w, nullptr, nullptr);
    EXPECT_NE(mkdtemp(dir), nullptr);
    saves = std::string(dir) + "/saves";
  }
  ~SessionWorld() {
    tt_session_end();
    ecs_world_destroy(w);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
  }
  std::string file(const char* name) const { return saves + "/" + name; }
  // A run that starts and then ends: by exit (clean) or by SIGKILL.
  void run_child(bool killed) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tt_session_start(w, saves.c_str(), false);
      if (killed) raise(SIGKILL);
      exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(killed, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
};

std::string read_all(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<none>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

void write_text(const std::string& path, const char* text) {
  ASSERT_EQ(os_write_file_atomic(path.c_str(), text, strlen(text), 0), OS_ATOMIC_WRITTEN);
}

TEST(TtSession, FirstStartMarkerAndSettings) {
  SessionWorld s;
  TtSettings* t = tt_session_start(s.w, s.saves.c_str(), false);
  EXPECT_EQ(t->recovery_offered, 0u);
  EXPECT_EQ(read_all(s.file(".session_active")), "active");
  EXPECT_EQ(t->master_vol, 0.8f);
  EXPECT_EQ(tt_table_audio_state(s.w)->master_volume, 0.8f);
  // A change is written in the next frame that asks for it, once.
  EXPECT_FALSE(tt_settings_save_if_requested(s.w, s.saves.c_str()));
  t->master_vol = 0.5f;
  t->save_requested = 1;
  EXPECT_TRUE(tt_settings_save_if_requested(s.w, s.saves.c_str()));
  EXPECT_EQ(t->save_requested, 0u);
  EXPECT_NE(read_all(s.file("settings.json")).find("\"masterVol\":0.50,"), std::string::npos);
  // The next start reads it; the table audio follows.
  tt_session_end();
  t = tt_session_start(s.w, s.saves.c_str(), false);
  EXPECT_EQ(t->master_vol, 0.5f);
  EXPECT_EQ(tt_table_audio_state(s.w)->master_volume, 0.5f);
  EXPECT_EQ(t->recovery_offered, 0u);
}

TEST(TtSession, RecoveryOfferedOnlyAfterAKill) {
  SessionWorld s;
  os_make_dir_all(s.saves.c_str());
  write_text(s.file("autosave_recovery.json"), "{}");
  // A clean exit removes the marker: nothing is offered.
  s.run_child(false);
  EXPECT_EQ(read_all(s.file(".session_active")), "<none>");
  TtSettings* t = tt_session_start(s.w, s.saves.c_str(), false);
  EXPECT_EQ(t->recovery_offered, 0u);
  tt_session_end();
  // A killed run keeps it: the auto-save is offered, and Dismiss keeps the file.
  s.run_child(true);
  EXPECT_EQ(read_all(s.file(".session_active")), "active");
  t = tt_session_start(s.w, s.saves.c_str(), false);
  EXPECT_EQ(t->recovery_offered, 1u);
  tt_recovery_dismiss(s.w);
  EXPECT_EQ(t->recovery_offered, 0u);
  EXPECT_EQ(read_all(s.file("autosave_recovery.json")), "{}");
  tt_session_end();
  // A marker without an auto-save offers nothing; the test flag always offers.
  unlink(s.file("autosave_recovery.json").c_str());
  s.run_child(true);
  EXPECT_EQ(tt_session_start(s.w, s.saves.c_str(), false)->recovery_offered, 0u);
  tt_session_end();
  EXPECT_EQ(tt_session_start(s.w, s.saves.c_str(), true)->recovery_offered, 1u);
}

TEST(TtSession, BadSettingsFilesKeepDefaultsAndTemporariesAreSwept) {
  SessionWorld s;
  os_make_dir_all(s.saves.c_str());
  std::string objects = std::string(s.dir) + "/saved_objects";
  os_make_dir_all(objects.c_str());
  // Temporary files of a writer that is gone (pid 1 never writes here... use a dead child's pid).
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  char temp[512];
  snprintf(temp, sizeof temp, "%s/settings.json.%d-%d" OS_ATOMIC_TEMP_SUFFIX, s.saves.c_str(), (int)pid, (int)pid);
  write_text(temp, "{\"uiSc");
  std::string temp2 = objects + "/x.json." + std::to_string(pid) + "-" + std::to_string(pid) + OS_ATOMIC_TEMP_SUFFIX;
  write_text(temp2, "[");
  for (const char* text : {"[1,2,3]", "{}", "{\"uiScale\":", "x"}) {
    write_text(s.file("settings.json"), text);
    TtSettings* t = tt_session_start(s.w, s.saves.c_str(), false);
    EXPECT_EQ(t->ui_scale, 1.0f) << text;
    EXPECT_EQ(t->autosave_minutes, 2u) << text;
    tt_session_end();
  }
  EXPECT_EQ(read_all(temp), "<none>");
  EXPECT_EQ(read_all(temp2), "<none>");
}

}  // namespace
