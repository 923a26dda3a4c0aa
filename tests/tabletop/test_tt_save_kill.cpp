// Saves under SIGKILL: a child process rewrites the settings document in a loop, reporting each
// completed write; the parent kills it at random moments and checks that the file on disk is
// always the whole document last reported or the one being written, and that no temporary file
// survives the next start's sweep. The same for a child that loads a 200-piece table and loops
// over a move, the table save with its previous copy, the auto-save and the settings save.
// TT_KILL_ROUNDS sets the number of kills of each test (default 200 and 100).
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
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
#include <vector>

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
    // Every other round lets the child finish one document before the random wait, so that the
    // rounds make progress however slowly a loaded machine writes; the others may kill it anywhere.
    u32 k;
    if (round % 2 == 0 && read(fds[0], &k, 4) == 4) last_reported = k;
    rng = rng * 1664525u + 1013904223u;
    usleep(100 + (rng >> 8) % 12000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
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

// ---- the table saves under SIGKILL ----

enum : u8 { KILL_TABLE = 0, KILL_PREV = 1, KILL_AUTOSAVE = 2, KILL_SETTINGS = 3, KILL_FILES = 4 };
const char* const kKillFiles[KILL_FILES] = {"table_v2.json", "table_v2.prev.json", "autosave_recovery.json",
                                            "settings.json"};

// What the child reports: a file about to be written (phase 0) or completed (phase 1), by digest.
struct KillRecord {
  u8 file;
  u8 phase;
  char digest[65];
};

std::string digest_of(const std::string& text) { return tt_sha256(text.data(), (u32)text.size()).text; }

std::string file_text(const std::string& path, bool* exists) {
  FILE* f = fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  std::string text;
  if (!f) return text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

void report(int fd, u8 file, u8 phase, const std::string& digest) {
  KillRecord r = {};
  r.file = file;
  r.phase = phase;
  memcpy(r.digest, digest.c_str(), 64);
  if (write(fd, &r, sizeof r) != (ssize_t)sizeof r) _exit(4);
}

// The child: loads the saved table (or makes 200 pieces), then moves a piece, saves the table
// with its previous copy, auto-saves and saves the settings, again and again.
[[noreturn]] void kill_child(const std::string& saves, int fd, u32 seed) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  EcsWorld* w = ecs_world_create();
  EcsRigidBodyWorldDesc d = erb_test::world_desc();
  ecs_rigidbody_init(w, &d);
  tt_table_singletons_init(w, nullptr, nullptr);
  TtMeshes meshes;
  tt_meshes_init(&meshes, w);
  EcsQuery pieces;
  const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
  memset(&pieces, 0, sizeof(pieces));
  ecs_query_init(&pieces, w, terms, 2);
  TtSettings* settings = tt_session_start(w, saves.c_str(), false);
  // The killed run before this one left its auto-save offered back: this run declines it, so its
  // own auto-saves write the recovery file again.
  tt_recovery_dismiss(w);
  if (!tt_table_load(w, &meshes, &pieces, saves.c_str()))
    for (u32 i = 0; i < 200; ++i)
      tt_spawn_coin(w, &meshes, v3{(f32)(i % 20) * 0.05f - 0.5f, 0.004f, (f32)(i / 20) * 0.05f - 0.25f}, i % 16, "Coin");
  u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  std::vector<u64> list;
  EcsIter it;
  ecs_query_iter(&it, &pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) list.push_back(it.entities[i]);
  if (list.size() != 200) _exit(5);
  bool exists;
  std::string path_table = saves + "/table_v2.json";
  for (u32 k = seed;; ++k) {
    WorldTransform* t = (WorldTransform*)ecs_get(w, list[k % 200], wt_id);
    t->position.x = (f32)(k % 1000) * 0.001f;
    Arena* a = ARENA_CREATE(MB(8), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, a);
    String doc = tt_table_write_json(w, &pieces, &alloc);
    std::string text(doc.value, doc.len);
    arena_destroy(a);
    std::string old = file_text(path_table, &exists);
    if (exists) report(fd, KILL_PREV, 0, digest_of(old));
    report(fd, KILL_TABLE, 0, digest_of(text));
    if (!tt_table_save(w, &pieces, saves.c_str())) _exit(6);
    if (exists) report(fd, KILL_PREV, 1, digest_of(old));
    report(fd, KILL_TABLE, 1, digest_of(text));
    report(fd, KILL_AUTOSAVE, 0, digest_of(text));
    if (!tt_autosave_write(w, &pieces, saves.c_str())) _exit(7);
    report(fd, KILL_AUTOSAVE, 1, digest_of(text));
    settings->autosave_minutes = k;
    char buf[TT_SETTINGS_MAX_BYTES];
    std::string stext(buf, tt_settings_write_text(settings, buf, sizeof buf));
    report(fd, KILL_SETTINGS, 0, digest_of(stext));
    if (!tt_settings_save(settings, (saves + "/settings.json").c_str())) _exit(8);
    report(fd, KILL_SETTINGS, 1, digest_of(stext));
  }
}

TEST(TtSaveKill, TableSavesAreNeverTornOrLost) {
  // Each round lets the child run 10 to 90 ms (a loop takes tens of ms: three synced writes).
  u32 rounds = 100;
  if (const char* env = getenv("TT_KILL_ROUNDS")) rounds = (u32)atoi(env);
  char dir[] = "/tmp/tt_tablekillXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string saves = std::string(dir) + "/saves";
  std::string done[KILL_FILES], pending[KILL_FILES];
  u32 rng = 0x2545F491u, bad = 0, completed = 0, unparsed = 0, temps = 0, seed = 1;
  for (u32 round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      kill_child(saves, fds[1], seed);
    }
    close(fds[1]);
    KillRecord r;
    auto take = [&](const KillRecord& rec) {
      if (rec.phase == 0) {
        pending[rec.file] = rec.digest;
      } else {
        done[rec.file] = rec.digest;
        pending[rec.file].clear();
        completed += rec.file == KILL_TABLE;
      }
    };
    // Every other round lets the child finish one table save before the random wait, so that the
    // rounds make progress however slowly a loaded machine writes; the others may kill it anywhere.
    if (round % 2 == 0) {
      const u32 before = completed;
      while (completed == before && read(fds[0], &r, sizeof r) == (ssize_t)sizeof r) take(r);
    }
    rng = rng * 1664525u + 1013904223u;
    usleep(getenv("TT_KILL_DELAY_US") ? (u32)atoi(getenv("TT_KILL_DELAY_US")) : 10000 + (rng >> 8) % 80000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    while (read(fds[0], &r, sizeof r) == (ssize_t)sizeof r) take(r);
    close(fds[0]);
    seed += 1000;
    // The next start sweeps what a killed writer left; no temporary file outlives it.
    os_sweep_temp_files(saves.c_str(), 1, false);
    temps += temp_files(saves.c_str());
    for (u32 f = 0; f < KILL_FILES; ++f) {
      bool exists;
      std::string text = file_text(saves + "/" + kKillFiles[f], &exists);
      if (!exists) {
        bad += !done[f].empty();
        continue;
      }
      std::string h = digest_of(text);
      if (h == pending[f]) {
        done[f] = h;  // written and renamed, killed before the report
        pending[f].clear();
      } else if (h != done[f]) {
        bad++;
        ADD_FAILURE() << kKillFiles[f] << " in round " << round << " is neither the last nor the next document";
      }
      Arena* a = ARENA_CREATE(MB(16), KB(64));
      Allocator alloc;
      arena_allocator(&alloc, a);
      TtJsonValue root = tt_json_parse_text(text.c_str(), &alloc);
      unparsed += root.kind != TT_JSON_OBJECT;
      arena_destroy(a);
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(unparsed, 0u);
  EXPECT_EQ(temps, 0u);
  EXPECT_GT(completed, rounds / 4);
  printf("kills %u, table saves completed %u, torn or lost %u\n", rounds, completed, bad);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
}

}  // namespace
