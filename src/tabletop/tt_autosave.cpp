// The auto-save of the table for crash recovery and its restore.
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_file.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {
constexpr const char* kChannel = "tabletop";
}

u64 tt_document_hash(const char* text, u64 len) {
  u64 h = 0xCBF29CE484222325ull;
  for (u64 i = 0; i < len; ++i) h = (h ^ (u8)text[i]) * 0x100000001B3ull;
  return h | 1;  // 0 stays "nothing written yet"
}

bool tt_autosave_write(EcsWorld* world, EcsQuery* pieces, const char* saves_dir) {
  os_make_dir_all(saves_dir);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(world, pieces, &alloc);
  char path[1024];
  // While the last run's auto-save is offered back, this run's own go to a file of their own, so
  // the offered table is kept until the player restores or discards it.
  const bool offered = tt_settings(world)->recovery_offered != 0;
  format_textf(path, sizeof(path), "%/%", saves_dir, offered ? TT_AUTOSAVE_OWN_FILE : TT_AUTOSAVE_FILE);
  bool ok = doc.len && os_write_file_atomic(path, doc.value, doc.len, 0) == OS_ATOMIC_WRITTEN;
  if (ok) {
    tt_asset_store_save_named(tt_asset_store_of(world), doc.value, doc.len, saves_dir);
    LOG_INFO(kChannel, "autosave: wrote % bytes to %", doc.len, path);
    tt_table_history(world)->written_hash = tt_document_hash(doc.value, doc.len);
  } else {
    tt_hud_toast(world, "Could not write the recovery file");
  }
  temp_scope_end(&scope);
  return ok;
}

void tt_autosave_mark_saved(EcsWorld* world, EcsQuery* pieces) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(world, pieces, &alloc);
  tt_table_history(world)->written_hash = doc.len ? tt_document_hash(doc.value, doc.len) : 0;
  temp_scope_end(&scope);
}

bool tt_autosave_if_changed(EcsWorld* world, EcsQuery* pieces, const char* saves_dir) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(world, pieces, &alloc);
  const bool changed = doc.len && tt_document_hash(doc.value, doc.len) != tt_table_history(world)->written_hash;
  temp_scope_end(&scope);
  return changed && tt_autosave_write(world, pieces, saves_dir);
}

void tt_autosave_tick(EcsWorld* world, EcsQuery* pieces, f32 dt, const char* saves_dir) {
  TtSettings* s = tt_settings(world);
  // The frame's wall time when the frame gives it (a stalled or capped frame still counts what
  // passed), else the step; a stall of any length fires once.
  f32 step = dt;
  if (const TableClock* clock = tt_table_clock_find(world); clock && clock->wall_clock) {
    step = s->autosave_wall_seen ? (f32)(clock->wall_seconds - s->autosave_wall_last) : 0.0f;
    s->autosave_wall_last = clock->wall_seconds;
    s->autosave_wall_seen = 1;
  }
  if (!(step > 0.0f)) step = 0.0f;
  if (!s->autosave_minutes) return;
  s->autosave_elapsed += step;
  if (s->autosave_elapsed >= (f32)s->autosave_minutes * 60.0f) {
    s->autosave_elapsed = 0;
    tt_autosave_write(world, pieces, saves_dir);
  }
}

bool tt_autosave_restore(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir) {
  tt_settings(world)->recovery_offered = 0;
  char path[1024];
  format_textf(path, sizeof(path), "%/autosave_recovery.json", saves_dir);
  static const TtTableFileToasts kToasts = {"No recovery file found", "Restored auto-saved session",
                                            "Could not restore this recovery file"};
  TtTableFileResult result = tt_table_file_load(world, meshes, pieces, path, 2, false, &kToasts);
  bool ok = result == TT_TABLE_FILE_LOADED;
  if (ok) {
    LOG_INFO(kChannel, "recovery: restored the auto-saved table from %", path);
    tt_autosave_mark_saved(world, pieces);
  }
  if (result == TT_TABLE_FILE_REFUSED) LOG_WARN(kChannel, "recovery: % could not be restored; it stays in place", path);
  // The decision is made: after a restore this run's own auto-saves (of the table it replaced) are
  // dropped, and auto-saves write the recovery file from now on.
  tt_recovery_decided(saves_dir, ok ? TT_RECOVERY_RESTORED : TT_RECOVERY_CLOSED);
  return ok;
}
