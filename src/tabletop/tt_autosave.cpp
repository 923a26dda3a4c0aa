// The auto-save of the table for crash recovery and its restore.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {
constexpr const char* kChannel = "tabletop";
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
  format_textf(path, sizeof(path), "%/autosave_recovery.json", saves_dir);
  bool ok = doc.len && os_write_file_atomic(path, doc.value, doc.len, 0) == OS_ATOMIC_WRITTEN;
  if (ok)
    LOG_INFO(kChannel, "autosave: wrote % bytes to %", doc.len, path);
  else
    tt_hud_toast(world, "Could not write the recovery file");
  temp_scope_end(&scope);
  return ok;
}

bool tt_autosave_restore(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, const char* saves_dir) {
  tt_settings(world)->recovery_offered = 0;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  char path[1024];
  format_textf(path, sizeof(path), "%/autosave_recovery.json", saves_dir);
  ByteBuffer file = os_read_file(path, &alloc);
  bool ok = false;
  if (!file.ok || file.size <= 2) {
    tt_hud_toast(world, "No recovery file found");
  } else {
    char* text = (char*)arena_alloc(temp, (u64)file.size + 1, 1, 0);
    memcpy(text, file.data, file.size);
    text[file.size] = 0;
    ok = tt_table_read_json(world, meshes, pieces, text, false);
    tt_hud_toast(world, ok ? "Restored auto-saved session" : "Could not restore this recovery file");
  }
  temp_scope_end(&scope);
  return ok;
}
