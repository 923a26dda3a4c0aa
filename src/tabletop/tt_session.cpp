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
bool g_exit_handler;

void remove_marker_at_exit() { tt_session_end(); }

}  // namespace

TtSettings* tt_settings(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtSettings");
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
  bool crashed = os_file_exists(g_marker_path) && os_file_exists(autosave);
  settings.recovery_offered = crashed || test_recovery ? 1 : 0;
  if (crashed) LOG_INFO(kChannel, "the last run did not exit cleanly: its auto-save is offered back");
  os_make_dir_all(saves_dir);
  os_write_file_atomic(g_marker_path, "active", 6, 0);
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
  if (g_marker_path[0]) unlink(g_marker_path);
}

bool tt_settings_save_if_requested(EcsWorld* world, const char* saves_dir) {
  TtSettings* s = tt_settings(world);
  if (!s->save_requested) return false;
  s->save_requested = 0;
  char path[1024];
  snprintf(path, sizeof path, "%s/settings.json", saves_dir);
  if (tt_settings_save(s, path)) return true;
  tt_hud_toast(world, "Could not save settings on this device");
  return false;
}

void tt_recovery_dismiss(EcsWorld* world) { tt_settings(world)->recovery_offered = 0; }
