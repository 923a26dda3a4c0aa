// The session context, the crash folder and the build identity.
#include "lib/crash/crash_session.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "lib/crash/crash_record.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"
#include "os/system/os_system.h"

// Chooses the folder for this run's crash record, arms the crash writer with it and builds the
// session text that records quote. crash_dirs_init finds the local data folder and passes it to
// crash_dirs_init_at, which checks the opt-out, picks a subfolder and ends in
// crash_record_prepare. Separately, crash_session_set has session_context_write render build,
// application and machine facts into scratch memory, then hands the bytes to the writer. Both
// paths allocate and format freely, so they belong in ordinary code ahead of a crash, not in a
// signal handler.
const char* qx_build_version(void) { return QX_BUILD_VERSION; }
const char* qx_build_tag(void) { return QX_BUILD_TAG; }
const char* qx_product_name(void) { return QX_PRODUCT_NAME; }
bool qx_build_telemetry_off(void) { return QX_BUILD_TELEMETRY_OFF[0] != 0; }

u16 session_scale_percent(f32 scale) {
  // The negated test also catches NaN, which `scale <= 0.0f` would let through.
  if (!(scale > 0.0f)) scale = 1.0f;
  f32 percent = scale * 100.0f + 0.5f;
  // The cast truncates, so the added 0.5 does the rounding: 1.666 gives 167.1 and then 167. The
  // cap comes first because converting an out-of-range float to u16 is undefined.
  return percent >= 65535.0f ? (u16)65535 : (u16)percent;
}

// ---------------------------------------------------------------------------------------------
// Crash folder

bool crash_reports_opted_out(const char* root) {
  char value[64];
  u32 n = os_get_env("DO_NOT_TRACK", value, sizeof value);
  // The comparison is case-sensitive, so "FALSE" opts out. A value of "0" does not opt back in:
  // the marker file is still checked.
  if (n > 0 && strcmp(value, "0") != 0 && strcmp(value, "false") != 0) return true;
  char marker[CRASH_PATH_CAP + 32];
  format_textf(marker, sizeof marker, "%/crash_reports_off", root);
  return os_file_exists(marker);
}

// Deletes the oldest records of a folder until at most `keep` remain.
static void crash_keep_newest(const char* folder, u32 keep) {
  Arena* arena = ARENA_CREATE(MB(4), KB(64));
  if (!arena) return;
  Allocator a;
  arena_allocator(&a, arena);
  PathList files = os_list_files(folder, ".qxcrash", &a);
  // The extra element keeps the request above zero bytes when the folder holds no records.
  u64* times = (u64*)arena_alloc(arena, sizeof(u64) * (files.count + 1), 8, 0);
  for (u32 i = 0; i < files.count; i++) times[i] = os_file_stat(files.items[i]).mtime_us;
  // Each pass deletes one file: with 22 records and `keep` 19, three passes run. With `keep` or
  // fewer, none does.
  for (u32 left = files.count; left > keep; left--) {
    u32 oldest = 0;
    for (u32 i = 1; i < files.count; i++)
      if (times[i] < times[oldest]) oldest = i;
    os_delete_file(files.items[oldest]);
    // The largest u64 marks the entry as used, so later passes pick another file without
    // compacting the list.
    times[oldest] = ~0ull;
  }
  arena_destroy(arena);
}

bool crash_dirs_init_at(const char* local_app_data) {
  if (!local_app_data || !local_app_data[0]) return false;
  char root[CRASH_PATH_CAP];
  u32 len = (u32)strlen(local_app_data);
  if (len + 3 >= sizeof root) return false;  // the root with "/qx" must fit in 1024 bytes
  for (u32 i = 0; i < len; i++) root[i] = local_app_data[i] == '\\' ? '/' : local_app_data[i];
  // Four bytes include the NUL, which the loop above did not copy. The longest accepted input,
  // 1020 characters, fills `root` exactly.
  memcpy(root + len, "/qx", 4);
  char folder[CRASH_PATH_CAP + 32];
  if (crash_reports_opted_out(root)) {
    // A user who opted out keeps records for themselves only: crashes/local is read by no
    // uploader and holds at most 20 (the one this run may write included).
    format_textf(folder, sizeof folder, "%/crashes/local", (const char*)root);
    // Pruning lists this folder before crash_record_prepare gets to create it, so it is made here
    // first.
    os_make_dir_all(folder);
    // Keeping 19 leaves room for the record this run may add.
    crash_keep_newest(folder, CRASH_LOCAL_KEEP - 1);
  } else {
    format_textf(folder, sizeof folder, "%/crashes/pending", (const char*)root);
  }
  return crash_record_prepare(folder);
}

bool crash_dirs_init(void) {
  // The per-user local data folder stands for LOCALAPPDATA: $XDG_DATA_HOME, else ~/.local/share.
  char local[CRASH_PATH_CAP];
  if (os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, local, (i32)sizeof local) <= 0) return false;
  return crash_dirs_init_at(local);
}

// ---------------------------------------------------------------------------------------------
// Session context

void session_context_put_hex(StringBuilder* sb, const char* key, u64 value) {
  sb_printf(sb, "% %\n", key, fmt_hex(value, 16));
}

// "<key> <text>\n" when the text is not empty; control bytes and DEL become blanks.
static void session_put_text(StringBuilder* sb, const char* key, const char* text) {
  if (!text || !text[0]) return;
  sb_append_cstr(sb, key);
  sb_append_char(sb, ' ');
  for (const char* p = text; *p; p++) {
    // Through a signed char, bytes from 0x80 up would compare below 0x20 and be blanked, ruining
    // UTF-8 text. Blanking real line breaks keeps a value from starting a false "key value" line.
    u8 c = (u8)*p;
    sb_append_char(sb, (c < 0x20 || c == 0x7F) ? ' ' : (char)c);
  }
  sb_append_char(sb, '\n');
}

String session_context_write(const SessionIdentity* identity, const SessionDesc* desc, Allocator* allocator) {
  // Indexed by SessionAppKind, and the next table by SessionBuildKind, so the order must follow
  // the enums. A value past the end is written as "unknown".
  static const char* const app_kinds[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
  static const char* const build_kinds[] = {"dev", "test", "publish"};
  StringBuilder sb;
  sb_create(&sb, SESSION_CONTEXT_INITIAL_CAP, allocator);
  sb_printf(&sb, "app_kind %\n", desc->app_kind < array_count(app_kinds) ? app_kinds[desc->app_kind] : "unknown");
  sb_printf(&sb, "build_kind %\n",
            identity->build_kind < array_count(build_kinds) ? build_kinds[identity->build_kind] : "unknown");
  session_put_text(&sb, "app_version", desc->app_version);
  session_put_text(&sb, "engine_version", desc->engine_version);
  session_put_text(&sb, "cli_version", desc->cli_version);
  session_put_text(&sb, "command", desc->command);
  session_context_put_hex(&sb, "engine_sha", identity->engine_sha);
  session_context_put_hex(&sb, "session", identity->session);
  session_context_put_hex(&sb, "machine", identity->machine);
  session_context_put_hex(&sb, "project_hash", desc->project_hash ? desc->project_hash : QX_BUILD_PROJECT_HASH);
  session_put_text(&sb, "game_title", desc->game_title);
  session_put_text(&sb, "bundle_id", desc->bundle_id);
  const SystemInfo* info = os_system_info();
  const CpuTopology* topology = os_cpu_topology();
  session_put_text(&sb, "os_name", info ? info->os_name : nullptr);
  session_put_text(&sb, "os_version", info ? info->os_version : nullptr);
  session_put_text(&sb, "cpu", topology ? topology->name : nullptr);
  // Unlike the texts, these two lines are written even when the system queries return null, with 0
  // as the value. The shift turns bytes into MiB: 17179869184 becomes 16384.
  sb_printf(&sb, "cpu_cores %\nram_mb %\n", topology ? topology->core_count : 0u,
            info ? info->total_memory >> 20 : 0ull);
  session_put_text(&sb, "gpu_vendor", desc->gpu_vendor);
  session_put_text(&sb, "gpu_name", desc->gpu_name);
  session_put_text(&sb, "gpu_driver", desc->gpu_driver);
  return sb_string(&sb);
}

void crash_session_set(const SessionIdentity* identity, const SessionDesc* desc) {
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  String text = session_context_write(identity, desc, &allocator);
  // The text lives in the scratch arena, so it must be stored before the scope ends and releases
  // it.
  crash_set_session_text(text.value, text.len);
  temp_scope_end(&scope);
}
