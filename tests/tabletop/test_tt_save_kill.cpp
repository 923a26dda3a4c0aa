// Saves under SIGKILL: a child process rewrites the settings document in a loop, reporting each
// completed write; the parent kills it at random moments and checks that the file on disk is
// always the whole document last reported or the one being written, and that no temporary file
// survives the next start's sweep. TT_KILL_ROUNDS sets the number of kills (default 200).
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TtSettings numbered(u32 k) {
  TtSettings s;
  tt_settings_defaults(&s);
  s.autosave_minutes = k;
  s.bookmarks[k % 9].valid = 1;
  s.bookmarks[k % 9].yaw = (f32)(k % 1000) * 0.001f;
  s.display_name = tt_player_name_sanitize("Player", 6);
  return s;
}

std::string expected_text(u32 k) {
  TtSettings s = numbered(k);
  char buf[TT_SETTINGS_MAX_BYTES];
  u32 n = tt_settings_write_text(&s, buf, sizeof buf);
  return std::string(buf, n);
}

u32 temp_files(const char* dir) {
  DIR* d = opendir(dir);
  u32 n = 0;
  while (dirent* e = d ? readdir(d) : nullptr)
    if (strstr(e->d_name, OS_ATOMIC_TEMP_SUFFIX)) n++;
  if (d) closedir(d);
  return n;
}

TEST(TtSaveKill, SettingsAreNeverTornOrLost) {
  u32 rounds = 200;
  if (const char* env = getenv("TT_KILL_ROUNDS")) rounds = (u32)atoi(env);
  char dir[] = "/tmp/tt_killXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string saves = std::string(dir) + "/saves";
  std::string path = saves + "/settings.json";
  u32 last_reported = 0;
  u32 rng = 0x9E3779B9u;
  u32 torn = 0, lost = 0, swept = 0, kills_mid_write = 0;
  for (u32 round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    u32 start = last_reported + 1;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      for (u32 k = start;; ++k) {
        TtSettings s = numbered(k);
        if (!tt_settings_save(&s, path.c_str())) _exit(3);
        if (write(fds[1], &k, 4) != 4) _exit(4);
      }
    }
    close(fds[1]);
    rng = rng * 1664525u + 1013904223u;
    usleep(100 + (rng >> 8) % 12000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    u32 k;
    while (read(fds[0], &k, 4) == 4) last_reported = k;
    close(fds[0]);
    // The next start sweeps temporary files of writers that are gone.
    swept += os_sweep_temp_files(saves.c_str(), 1, false);
    if (temp_files(saves.c_str()) != 0) torn++;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
      if (last_reported != 0) lost++;
      continue;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    if (text == expected_text(last_reported)) continue;
    if (text == expected_text(last_reported + 1)) {
      // Written and renamed but killed before it could report: the next round starts after it.
      kills_mid_write++;
      last_reported++;
      continue;
    }
    torn++;
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(last_reported, rounds / 4);
  printf("kills %u, documents completed %u, killed between rename and report %u, temporaries swept %u\n", rounds,
         last_reported, kills_mid_write, swept);
  std::string rm = std::string("rm -rf ") + dir;
  system(rm.c_str());
}

}  // namespace
