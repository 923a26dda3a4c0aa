// The drop target's operations over a data object, and text/uri-list parsing.
#include "engine/host/host_drop.h"

#include "engine/host/host_window.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_log.h"
#include "os/desktop/os_user_files.h"

#include <string.h>
#include <sys/stat.h>

// Turns a drag over the window into hover state and a finished drop into a list of paths handed to
// os_user_files. Enter records whether the drag has files, over and leave work from that flag, and
// drop reads the paths through the QxDropData callbacks. The URI-list parser produces the same
// callbacks from text, so both sources share one drop path. The target's arena holds the arrays
// and path copies of one drop until the next drop resets it.
void qx_drop_target_init(QxDropTarget* t) {
  // Clears the callback fields as well, so to_client and user must be set after this call.
  memset(t, 0, sizeof(*t));
  t->refs = 1;
  t->arena = ARENA_CREATE(QX_DROP_ARENA_RESERVE, QX_DROP_ARENA_COMMIT);
  arena_set_name(t->arena, "drop target: paths");
}

void qx_drop_target_release(QxDropTarget* t) {
  if (t->arena) arena_destroy(t->arena);
  // With the arena null, a second release does nothing and qx_drop_drop refuses.
  t->arena = nullptr;
}

// A screen point in logical client pixels.
static void drop_point(QxDropTarget* t, i32 x, i32 y, f32* out_x, f32* out_y) {
  i32 cx = x, cy = y;
  // A failed conversion may have written part of its result, so both coordinates go back to the
  // screen point.
  if (t->to_client && !t->to_client(t->user, x, y, &cx, &cy)) cx = x, cy = y;
  f32 scale = qx_window_dpi_scale();
  // Also catches NaN, and keeps the divisions below off zero. At a scale of 1.5, client x 300
  // becomes 200.
  if (!(scale > 0)) scale = 1.0f;
  *out_x = (f32)cx / scale;
  *out_y = (f32)cy / scale;
}

static u32 drop_files(const QxDropData* data) { return data && data->file_count ? data->file_count(data->user) : 0; }

u32 qx_drop_enter(QxDropTarget* t, const QxDropData* data, i32 x, i32 y) {
  u32 count = drop_files(data);
  t->has_files = count > 0 ? 1 : 0;
  f32 px, py;
  drop_point(t, x, y, &px, &py);
  os_user_files_set_drag((i32)t->has_files, px, py, (i32)count);
  return t->has_files ? QX_DROP_EFFECT_COPY : QX_DROP_EFFECT_NONE;
}

// Gets no data object, so it relies on the flag from qx_drop_enter and carries the file count over
// from the current drag state.
u32 qx_drop_over(QxDropTarget* t, i32 x, i32 y) {
  if (t->has_files) {
    f32 px, py;
    drop_point(t, x, y, &px, &py);
    os_user_files_set_drag(1, px, py, os_user_files_get_drag().file_count);
  }
  return t->has_files ? QX_DROP_EFFECT_COPY : QX_DROP_EFFECT_NONE;
}

void qx_drop_leave(QxDropTarget* t) {
  t->has_files = 0;
  os_user_files_set_drag(0, 0, 0, 0);
}

// True for bytes without a NUL that are valid UTF-8.
static bool drop_path_ok(const char* s, u32 n) {
  for (u32 i = 0; i < n;) {
    u32 cp = 0;
    u32 len = utf8_decode_at(s, n, i, &cp);
    if (cp == UTF8_INVALID_CODEPOINT || cp == 0) return false;
    i += len;
  }
  return n > 0;
}

u32 qx_drop_drop(QxDropTarget* t, const QxDropData* data, i32 x, i32 y) {
  // Hover state is cleared before any early return, so every outcome ends the drag.
  t->has_files = 0;
  os_user_files_set_drag(0, 0, 0, 0);
  if (!data || !data->file_count || !t->arena) return QX_DROP_EFFECT_NONE;
  u32 count = data->file_count(data->user);
  u32 kept_max = count < QX_DROP_MAX_FILES ? count : QX_DROP_MAX_FILES;
  // Invalidates the arrays and path copies of the previous drop.
  arena_reset(t->arena);
  u32 slots = kept_max ? kept_max : 1;
  const char** paths = (const char**)arena_alloc(t->arena, sizeof(char*) * slots, 8, 1);
  u32* folders = (u32*)arena_alloc(t->arena, sizeof(u32) * slots, 4, 1);
  u64* sizes = (u64*)arena_alloc(t->arena, sizeof(u64) * slots, 8, 1);
  u32 added = 0, over = 0;
  u64 bytes = 0;
  for (u32 i = 0; i < count; i++) {
    const char* s = nullptr;
    u32 n = 0;
    if (!data->path(data->user, i, &s, &n) || !drop_path_ok(s, n)) continue;
    // The byte budget includes each terminator. A path too long for what remains is skipped, but a
    // shorter one after it can still fit.
    if (added == kept_max || bytes + n + 1 > QX_DROP_MAX_BYTES) {
      over++;
      continue;
    }
    char* copy = (char*)arena_alloc(t->arena, n + 1, 1, 0);
    memcpy(copy, s, n);
    copy[n] = 0;
    struct stat st;
    // An entry that cannot be examined takes no slot and no byte budget; its copy stays in the
    // arena until the next reset.
    if (stat(copy, &st) != 0) continue;
    bytes += n + 1;
    paths[added] = copy;
    folders[added] = S_ISDIR(st.st_mode) ? 1 : 0;
    sizes[added] = S_ISDIR(st.st_mode) ? 0 : (u64)st.st_size;
    added++;
  }
  if (over) LOG_WARN("entrypoint", "drop target: % dropped files over the limit of % files or % bytes were skipped", over,
                     QX_DROP_MAX_FILES, QX_DROP_MAX_BYTES);
  f32 px, py;
  drop_point(t, x, y, &px, &py);
  u32 id = os_user_files_push(USER_FILES_ORIGIN_DROPPED, px, py, paths, folders, sizes, added);
  return id ? QX_DROP_EFFECT_COPY : QX_DROP_EFFECT_NONE;
}

// ---------------------------------------------------------------------------------------------
// text/uri-list

static i32 hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lowered, so p must be given in lower case.
static bool prefix_nocase(const char* s, u64 n, const char* p) {
  u64 k = strlen(p);
  if (n < k) return false;
  for (u64 i = 0; i < k; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    if (c != p[i]) return false;
  }
  return true;
}

QxUriList qx_uri_list_parse(Arena* arena, const char* text, u64 length, u32 max_files, u64 max_bytes) {
  QxUriList list = {};
  // Lines first, to size the arrays.
  u32 lines = 0;
  for (u64 i = 0; i < length; i++)
    if (text[i] == '\n') lines++;
  // The last line may have no newline. Comments and blank lines count too, so this is an upper
  // bound on the entries.
  lines++;
  u32 cap = lines < max_files ? lines : max_files;
  list.paths = (const char**)arena_alloc(arena, sizeof(char*) * (cap ? cap : 1), 8, 0);
  list.lengths = (u32*)arena_alloc(arena, sizeof(u32) * (cap ? cap : 1), 4, 0);
  u64 used = 0;
  for (u64 start = 0; start < length;) {
    u64 end = start;
    while (end < length && text[end] != '\n') end++;
    u64 next = end + 1;
    if (end > start && text[end - 1] == '\r') end--;
    const char* line = text + start;
    u64 n = end - start;
    // Advances before the checks, since each continue below would otherwise repeat the same line
    // forever.
    start = next;
    if (n == 0 || line[0] == '#' || !prefix_nocase(line, n, "file://")) continue;
    const char* rest = line + 7;
    u64 rn = n - 7;
    u64 slash = 0;
    while (slash < rn && rest[slash] != '/') slash++;
    if (slash == rn) continue;
    if (!(slash == 0 || (slash == 9 && prefix_nocase(rest, slash, "localhost")))) continue;
    const char* path = rest + slash;
    u64 pn = rn - slash;
    // Tests the encoded length, which decoding can only shorten; the budget is then charged with
    // the decoded length.
    if (list.count == cap || used + pn + 1 > max_bytes) {
      list.skipped++;
      continue;
    }
    char* out = (char*)arena_alloc(arena, pn + 1, 1, 0);
    u64 o = 0;
    bool ok = true;
    for (u64 i = 0; i < pn && ok; i++) {
      if (path[i] != '%') {
        out[o++] = path[i];
        continue;
      }
      // Two hex digits follow every '%'.
      i32 hi = i + 2 < pn ? hex_value(path[i + 1]) : -1;
      i32 lo = i + 2 < pn ? hex_value(path[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step and the 2 added below pass
      // all three characters.
      out[o++] = (char)(hi * 16 + lo);
      i += 2;
    }
    // The block shrinks to what decoding kept (a percent escape takes three bytes for one), so
    // the arena holds no more than the decoded bytes and one byte per refused entry.
    if (!ok || !drop_path_ok(out, (u32)o)) {
      arena_realloc(arena, out, 1, 0);
      continue;
    }
    out = (char*)arena_realloc(arena, out, o + 1, 0);
    out[o] = 0;
    used += o + 1;
    list.paths[list.count] = out;
    list.lengths[list.count] = (u32)o;
    list.count++;
  }
  return list;
}

static u32 uri_list_count(void* user) { return ((QxUriList*)user)->count; }

static bool uri_list_path(void* user, u32 index, const char** bytes, u32* length) {
  QxUriList* list = (QxUriList*)user;
  if (index >= list->count) return false;
  *bytes = list->paths[index];
  *length = list->lengths[index];
  return true;
}

// Keeps a pointer to the list, so the list and its arena must outlive the returned record.
QxDropData qx_uri_list_data(QxUriList* list) { return QxDropData{list, uri_list_count, uri_list_path}; }
