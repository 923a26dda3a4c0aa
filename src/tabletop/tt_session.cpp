// Session start: the settings singleton filled from disk, the sweep of half-written temporary
// files, the crash marker and the decision to offer the auto-save back.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr const char* kChannel = "tabletop";

// The marker path for the exit handler (filled once at start-up).
char g_marker_path[1024];
// Copy of the directory given to tt_session_start, for tt_recovery_dismiss, which receives none.
// It is empty until then, and tt_recovery_decided does no file work for an empty directory.
char g_saves_dir[1024];
bool g_exit_handler;
// The last run's auto-save is offered and the player has not decided yet: the marker stays at
// exit, so the next start offers it again.
bool g_recovery_pending;

void remove_marker_at_exit() { tt_session_end(); }

}  // namespace

TtSettings* tt_settings(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtSettings");
  // Index 0 stands for "not found", so the first call registers the resource and later ones find
  // it by name.
  if (!index) index = ecs_resource_add(world, sizeof(TtSettings), alignof(TtSettings), "TtSettings");
  void* data = ecs_resource_get(world, index);
  if (!data) data = ecs_resource_ensure(world, index);
  return (TtSettings*)data;
}

TtSettings* tt_session_start(EcsWorld* world, const char* saves_dir, bool test_recovery) {
  TtSettings settings;
  tt_settings_defaults(&settings);
  char path[1024];
  snprintf(path, sizeof path, "%s/settings.json", saves_dir);
  // Writers that died mid-write leave their temporary files behind: the start removes them.
  char parent[1024];
  snprintf(parent, sizeof parent, "%s", saves_dir);
  // Cuts the last path part: "data/saves" becomes "data", and "data/saved_objects" is swept. A
  // path without a slash skips that sweep.
  if (char* slash = strrchr(parent, '/')) {
    *slash = 0;
    char objects[1100];
    snprintf(objects, sizeof objects, "%s/saved_objects", parent);
    os_sweep_temp_files(objects, 2, false);
  }
  os_sweep_temp_files(saves_dir, 1, false);

  FILE* f = fopen(path, "rb");
  if (f) {
    static char text[TT_SETTINGS_MAX_BYTES];
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    // The upper bound leaves room for the terminator that the parser needs. A read that fills the
    // whole buffer means the file may go on, so a cut document is not parsed.
    if (n > 2 && n < sizeof text) {
      text[n] = 0;
      Arena* scratch = ARENA_CREATE(MB(4), 0);
      Allocator alloc;
      arena_allocator(&alloc, scratch);
      tt_settings_load(&settings, text, &alloc, path);
      arena_destroy(scratch);
    } else if (n >= sizeof text) {
      LOG_WARN(kChannel, "% is larger than % bytes: default settings used", path, (u32)TT_SETTINGS_MAX_BYTES - 1);
    }
  }

  char autosave[1024];
  snprintf(autosave, sizeof autosave, "%s/autosave_recovery.json", saves_dir);
  snprintf(g_marker_path, sizeof g_marker_path, "%s/.session_active", saves_dir);
  // Must run before the marker is written below, or this run's own marker would look like a crash.
  // A marker without an auto-save leaves nothing to offer.
  bool crashed = os_file_exists(g_marker_path) && os_file_exists(autosave);
  settings.recovery_offered = crashed || test_recovery ? 1 : 0;
  // test_recovery is left out on purpose: it shows the offer, but the marker still goes at exit.
  g_recovery_pending = crashed;
  snprintf(g_saves_dir, sizeof g_saves_dir, "%s", saves_dir);
  if (crashed)
    LOG_INFO(kChannel,
             "the last run did not exit cleanly: its auto-save is offered back (console: \"table_recovery restore\" or "
             "\"table_recovery discard\"; until then it is kept and new auto-saves go to %)",
             TT_AUTOSAVE_OWN_FILE);
  os_make_dir_all(saves_dir);
  os_write_file_atomic(g_marker_path, "active", 6, 0);
  // atexit keeps one entry per call, so the flag stops a second session start from registering the
  // handler again.
  if (!g_exit_handler) {
    g_exit_handler = true;
    atexit(remove_marker_at_exit);
  }

  if (TableAudioState* audio = tt_table_audio_state_find(world)) audio->master_volume = settings.master_vol;
  TtSettings* singleton = tt_settings(world);
  *singleton = settings;
  return singleton;
}

void tt_session_end(void) {
  // An empty path means no session was started, so there is no marker to remove.
  if (g_marker_path[0] && !g_recovery_pending) unlink(g_marker_path);
}

void tt_recovery_decided(const char* saves_dir, u32 decision) {
  // Cleared before the early returns, so the marker is removed at exit even when there is no file
  // to move.
  g_recovery_pending = false;
  if (!saves_dir || !saves_dir[0]) return;
  char own[1100], recovery[1100];
  snprintf(own, sizeof own, "%s/%s", saves_dir, TT_AUTOSAVE_OWN_FILE);
  snprintf(recovery, sizeof recovery, "%s/%s", saves_dir, TT_AUTOSAVE_FILE);
  if (!os_file_exists(own)) return;
  if (decision == TT_RECOVERY_RESTORED) {
    unlink(own);
  } else if (decision == TT_RECOVERY_DISMISSED) {
    // This run's latest auto-save becomes the recovery file.
    if (rename(own, recovery) != 0) LOG_WARN(kChannel, "recovery: could not move % over %", own, recovery);
  }
}

bool tt_settings_save_if_requested(EcsWorld* world, const char* saves_dir) {
  TtSettings* s = tt_settings(world);
  if (!s->save_requested) return false;
  // A failed write is therefore not repeated on the next call; it waits until something asks for a
  // save again.
  s->save_requested = 0;
  char path[1024];
  snprintf(path, sizeof path, "%s/settings.json", saves_dir);
  if (tt_settings_save(s, path)) return true;
  tt_hud_toast(world, "Could not save settings on this device");
  return false;
}

void tt_recovery_dismiss(EcsWorld* world) {
  TtSettings* s = tt_settings(world);
  // A second dismiss stops here, so it cannot move a later auto-save over the recovery file.
  if (!s->recovery_offered) return;
  s->recovery_offered = 0;
  tt_recovery_decided(g_saves_dir, TT_RECOVERY_DISMISSED);
}
