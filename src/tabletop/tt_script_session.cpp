// The automation session's request and response files and its tools.
#include "tabletop/tt_script_session.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_image_pieces.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"
#include "tabletop/tt_json.h"
#include "lib/formats/formats_json.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves requests from an outside client through a pair of files. Each frame the update answers a
// finished tile bake, then looks for a request file whose size or time changed, checks its folder
// and passes the text on to be parsed and checked for a fresh id. The matching tool then runs
// against the table, and its outcome is written as the response. Tools check their arguments
// against fixed names and ranges, and file paths from a request must resolve inside permitted
// folders. The script bridge holds the state kept between frames: the last id, the last request's
// size and time, and whether a bake is pending.
const TtJsonValue* member(const TtJsonValue* o, const char* key) { return o && o->kind == TT_JSON_OBJECT ? tt_json_find(o, key) : nullptr; }
bool is_string(const TtJsonValue* v) { return v && v->kind == TT_JSON_STRING; }
bool is_number(const TtJsonValue* v) { return v && v->kind == TT_JSON_NUMBER; }
// Both bounds are included. A missing value, a value of another kind and a NaN all give false.
bool in_range(const TtJsonValue* v, f64 lo, f64 hi) { return is_number(v) && v->number >= lo && v->number <= hi; }

// Index of `text` in `names`, -1 when absent.
i32 name_index(const char* text, const char* const* names, u32 count) {
  // The match is exact, case included. The tools store the index itself as the setting, so the
  // order of their name tables must not change.
  for (u32 i = 0; i < count; ++i)
    if (!strcmp(text, names[i])) return (i32)i;
  return -1;
}

// The folder part of the prefix ("." for a bare name).
void prefix_folder(const char* prefix, char* out, u32 capacity) {
  // "/tmp/a/s" gives "/tmp/a", "s" gives "." and "/s" gives "/".
  const char* slash = strrchr(prefix, '/');
  if (!slash) {
    format_textf(out, capacity, ".");
    return;
  }
  u32 n = (u32)(slash - prefix);
  if (n == 0) n = 1;  // "/name": the root folder
  if (n >= capacity) n = capacity - 1;
  memcpy(out, prefix, n);
  out[n] = 0;
}

// Compares whole components: "a/../b" is caught, while "a..b/c" passes.
bool has_dotdot(const char* path) {
  const char* p = path;
  while (*p) {
    const char* end = strchr(p, '/');
    u32 n = end ? (u32)(end - p) : (u32)strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// The character after the common prefix decides: "/a/bc" starts with "/a/b" but is not inside it.
// The root folder needs its own case because its slash is already part of the prefix.
bool within(const char* real, const char* folder_real) {
  size_t n = strlen(folder_real);
  if (strncmp(real, folder_real, n) != 0) return false;
  return real[n] == '/' || real[n] == 0 || (n == 1 && folder_real[0] == '/');
}

struct Answer {
  bool ok;
  String result;  // empty: the text true
  // Set when the answer comes later, from answer_tile_job.
  bool silent;    // no response
};

// ---- the tools ---------------------------------------------------------------------------------------

bool tool_set_grid(EcsWorld* w, const TtJsonValue* args) {
  const TtJsonValue* grid = member(args, "grid");
  if (!grid || grid->kind != TT_JSON_OBJECT || grid->count == 0) return false;
  static const char* const kModes[3] = {"off", "square", "hex"};
  const TtJsonValue* mode = member(grid, "mode");
  const TtJsonValue* snap = member(grid, "snap");
  const TtJsonValue* cell = member(grid, "cellSize");
  i32 m = -1;
  // The index is assigned inside the condition. An absent mode skips it and leaves m at -1, which
  // is then never stored.
  if (mode && (!is_string(mode) || (m = name_index(mode->string, kModes, 3)) < 0)) return false;
  if (snap && snap->kind != TT_JSON_BOOL) return false;
  if (cell && !in_range(cell, 0.005, 1.0)) return false;
  // Nothing is written before this point, so a request with one bad member changes no setting at
  // all.
  TableGrid* g = tt_table_grid(w);
  if (mode) g->mode = (u32)m;
  if (snap) g->snap = snap->number != 0 ? 1u : 0u;
  if (cell) g->cell = (f32)cell->number;
  return true;
}

bool read_image(const char* path, const char* prefix_dir, const char* saves_dir, Allocator* alloc, ByteBuffer* out) {
  const char* folders[2] = {prefix_dir, saves_dir};
  char real[PATH_MAX];
  // The saves folder counts only when it is set; otherwise just the first folder is searched.
  if (!tt_session_path_inside(path, folders, saves_dir && saves_dir[0] ? 2u : 1u, true, real, sizeof(real))) return false;
  // The resolved path is used from here on, not the one in the request, so the file measured and
  // read is the one that passed the folder test.
  u64 size = os_file_size(real);
  if (size == 0 || size > TT_SESSION_IMAGE_MAX) return false;
  *out = os_read_file(real, alloc);
  return out->ok && out->size == size;
}

bool tool_set_table_style(TtScriptSession* s, const TtJsonValue* args, const char* prefix_dir, Allocator* alloc) {
  EcsWorld* w = s->ctx->world;
  const TtJsonValue* style = member(args, "style");
  if (!style || style->kind != TT_JSON_OBJECT || style->count == 0) return false;
  static const char* const kShapes[5] = {"rectangle", "round", "hex", "poker_oval", "none"};
  static const char* const kFrames[8] = {"walnut", "oak", "mahogany", "ebony", "maple", "cherry", "stone", "metal"};
  static const char* const kSurfaces[8] = {"emerald_felt", "crimson_felt", "navy_felt", "slate_felt",
                                           "burgundy_felt", "woven_cloth", "stone", "metal"};
  // Changes are collected in a copy; the live style stays untouched until all members have passed.
  TableStyle next = *tt_table_style(w);
  const TtJsonValue* v;
  i32 i;
  if ((v = member(style, "shape"))) {
    if (!is_string(v) || (i = name_index(v->string, kShapes, 5)) < 0) return false;
    next.shape = (u32)i;
  }
  if ((v = member(style, "frame"))) {
    if (!is_string(v) || (i = name_index(v->string, kFrames, 8)) < 0) return false;
    next.frame = (u32)i;
  }
  if ((v = member(style, "surface"))) {
    if (!is_string(v) || (i = name_index(v->string, kSurfaces, 8)) < 0) return false;
    next.surface = (u32)i;
  }
  if ((v = member(style, "sizeX"))) {
    if (!in_range(v, 0.5, 5.0)) return false;
    next.width = (f32)v->number;
  }
  if ((v = member(style, "sizeZ"))) {
    if (!in_range(v, 0.5, 5.0)) return false;
    next.depth = (f32)v->number;
  }
  // The mat comes after the checks of the other members, so a bad shape or size is refused before
  // the board changes.
  const TtJsonValue* mat = member(style, "mat");
  if (mat) {
    if (mat->kind != TT_JSON_OBJECT) return false;
    const TtJsonValue* tile = member(mat, "tile_m");
    if (tile && !in_range(tile, 0.045, 2.0)) return false;
    f32 tile_m = tile ? (f32)tile->number : 0.18f;
    const TtJsonValue* id = member(mat, "id");
    const TtJsonValue* image = member(mat, "image_path");
    if (image && !is_string(image)) return false;
    bool has_image = image && image->string[0];
    // Without a string id the key is 0xFFFFFFFF, which the image branch below requires.
    u32 key = is_string(id) ? tt_board_mat_from_key(id->string) : 0xFFFFFFFFu;
    // A mat names either a known id or an image, not both: an id together with a non-empty
    // image_path matches neither branch and is refused.
    if (key <= 11 && !has_image) {
      tt_board_set_mat(w, s->renderer, s->ctx->meshes, key);
    } else if (key == 0xFFFFFFFFu && has_image && !id) {
      ByteBuffer bytes = {};
      if (!s->renderer || !s->store || !read_image(image->string, prefix_dir, s->saves_dir, alloc, &bytes)) return false;
      if (!tt_builder_from_image(w, s->renderer, s->ctx->meshes, s->store, TT_IMAGE_BOARD_TILED, "Board image",
                                 image->string, bytes.data, bytes.size))
        return false;
    } else {
      return false;
    }
    tt_table_hud(w)->mat_tile = tile_m;
    tt_table_history(w)->dirty = 1;
    // A style holding only a mat is finished here, and the table is not rebuilt.
    if (style->count == 1) return true;
  }
  // Only these five fields are copied over; whatever else the live style holds stays as it is.
  TableStyle* current = tt_table_style(w);
  current->shape = next.shape;
  current->frame = next.frame;
  current->surface = next.surface;
  current->width = next.width;
  current->depth = next.depth;
  current->rebuild = 1;
  tt_table_build(w, s->ctx->meshes, current, 0);
  tt_table_history(w)->dirty = 1;
  return true;
}

bool ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && !strcmp(s + n - k, suffix);
}

bool tool_write_script(TableScriptBridge* b, EcsWorld* w, const TtJsonValue* args, const char* prefix_dir) {
  const TtJsonValue* path = member(args, "path");
  const TtJsonValue* source = member(args, "source");
  if (!is_string(path) || !is_string(source)) return false;
  size_t n = strlen(path->string);
  if (n < 1 || n >= TT_SCRIPT_PATH_SIZE) return false;
  if (!ends_with(path->string, ".ts") && !ends_with(path->string, ".js")) return false;
  // Control characters and double quotes are refused. The cast to unsigned keeps bytes above 127
  // from counting as negative, so UTF-8 names pass.
  for (size_t i = 0; i < n; ++i)
    if ((u8)path->string[i] < 32 || path->string[i] == '"') return false;
  // Scripts go only into the session's folder; unlike images, they may not use the saves folder.
  const char* folders[1] = {prefix_dir};
  char real[PATH_MAX];
  if (!tt_session_path_inside(path->string, folders, 1, false, real, sizeof(real))) return false;
  // Resolving can lengthen a path, so the result is measured again before it becomes the bridge's
  // script path.
  if (strlen(real) >= TT_SCRIPT_PATH_SIZE) return false;
  if (os_write_file_atomic(real, source->string, strlen(source->string), 0) != OS_ATOMIC_WRITTEN) return false;
  // Writing to the path already in use replaces the file's text and leaves the bridge's path and
  // the script state alone.
  if (strcmp(real, b->script_path) != 0) {
    tt_script_set_path(b, real);
    tt_script_reset(w, "");
  }
  return true;
}

// Starts a tile bake in the tile builder; false when the base is unknown or the picture cannot be
// read or taken.
bool tool_make_vorel_tile(TtScriptSession* s, TableScriptBridge* b, const TtJsonValue* args, const char* prefix_dir,
                          Allocator* alloc) {
  EcsWorld* w = s->ctx->world;
  const TtJsonValue* image = member(args, "image_path");
  const TtJsonValue* base = member(args, "base");
  if (!is_string(image) || !is_string(base)) return false;
  // TT_TILE_BASES, one past the last index, stands for "not found".
  u32 base_index = TT_TILE_BASES;
  for (u32 i = 0; i < TT_TILE_BASES; ++i)
    if (!strcmp(base->string, tt_tile_base_name(i))) base_index = i;
  TtTileBuilder* tb = tt_tile_builder_of(w);
  TtAssetStore* store = s->store ? s->store : tt_asset_store_of(w);
  if (base_index >= TT_TILE_BASES || !tb || !store) return false;
  ByteBuffer bytes = {};
  if (!read_image(image->string, prefix_dir, s->saves_dir, alloc, &bytes)) return false;
  i32 index = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "tile picture", "", bytes.data, bytes.size);
  if (index < 0 || !tt_custom_image_decode(&store->entries[index], s->renderer)) {
    tt_hud_toast(w, "Could not read tile image");
    return false;
  }
  const TtJsonValue* mode = member(args, "mode");
  const TtJsonValue* fit = member(args, "fit");
  const TtJsonValue* rotation = member(args, "rotation");
  // Stored as the index plus one: the store's first entry becomes 1.
  tb->image = (u32)index + 1;
  tb->base = base_index;
  tb->uv_mode = is_string(mode) && !strcmp(mode->string, "uv") ? 1u : 0u;
  // "tile" gives 2, "fill" gives 1; any other text or a missing member gives 0.
  tb->mapping = !is_string(fit) ? 0u : !strcmp(fit->string, "tile") ? 2u : !strcmp(fit->string, "fill") ? 1u : 0u;
  tb->rotation = tt_session_tile_rotation(is_number(rotation) ? rotation->number : 0.0);
  // Cleared before the bake starts, because answer_tile_job takes a non-empty id as proof of
  // success.
  tb->last_tile_id = String64Bytes{};
  tb->request = 1;
  b->tile_job = 1;
  return true;
}

// Answers the pending tile job once the builder is no longer busy.
void answer_tile_job(TtScriptSession* s, TableScriptBridge* b) {
  TtTileBuilder* tb = tt_tile_builder_of(s->ctx->world);
  // The builder is still busy while request is nonzero, so the job stays pending for a later
  // frame. Without a builder the code goes on and answers with a failure.
  if (tb && tb->request != 0) return;
  b->tile_job = 0;
  char text[256];
  bool ok = tb && tb->last_tile_id.len;
  if (ok)
    format_textf(text, sizeof(text), "{\"id\":\"%\",\"ok\":true,\"result\":{\"catalogId\":\"%\"}}", b->last_request_id.value,
                 tb->last_tile_id.value);
  else
    format_textf(text, sizeof(text), "{\"id\":\"%\",\"ok\":false,\"result\":true}", b->last_request_id.value);
  char path[TT_SCRIPT_PATH_SIZE + 16];
  format_textf(path, sizeof(path), "%.response", b->session_prefix);
  os_write_file_atomic(path, text, strlen(text), 0);
}

Answer run_tool(TtScriptSession* s, TableScriptBridge* b, const char* name, const TtJsonValue* args, const char* id,
                const char* prefix_dir, Allocator* alloc) {
  EcsWorld* w = s->ctx->world;
  // Starts as a failure with no result, which is also the answer to an unknown tool name.
  Answer a = {};
  if (!strcmp(name, "get_table_state")) {
    a.result = tt_table_write_json(w, s->ctx->pieces, alloc);
    a.ok = a.result.len != 0;
  } else if (!strcmp(name, "spawn")) {
    v3 pos;
    a.ok = args && args->kind == TT_JSON_OBJECT && tt_script_read_pos(args, &pos) && tt_script_spawn(s->ctx, args, pos);
  } else if (!strcmp(name, "screenshot")) {
    char path[TT_SCRIPT_PATH_SIZE + 64];
    // The id goes into the file name unescaped. That holds because tt_mcp_session_run admits only
    // digits, a to f and dashes, so it cannot add a folder.
    format_textf(path, sizeof(path), "%.%.png", b->session_prefix, id);
    a.ok = s->screenshot && s->screenshot(s->user, path);
  } else if (!strcmp(name, "set_grid")) {
    a.ok = tool_set_grid(w, args);
  } else if (!strcmp(name, "set_table_style")) {
    a.ok = tool_set_table_style(s, args, prefix_dir, alloc);
  } else if (!strcmp(name, "write_script")) {
    a.ok = tool_write_script(b, w, args, prefix_dir);
  } else if (!strcmp(name, "reload_scripts")) {
    a.ok = b->enabled != 0;
    if (a.ok) tt_script_stop_host(b, 0);
  } else if (!strcmp(name, "publish")) {
    const TtJsonValue* confirm = member(args, "confirm");
    // confirm must be the JSON boolean true; the text "true" or the number 1 is refused.
    a.ok = confirm && confirm->kind == TT_JSON_BOOL && confirm->number != 0 && s->publish && s->publish(s->user);
    // The length is given by hand and must match the literal, or the response is cut short or runs
    // past it.
    if (a.ok) a.result = String{"{\"status\":\"awaiting_user_confirmation\"}", 39};
  } else if (!strcmp(name, "make_vorel_tile")) {
    a.ok = tool_make_vorel_tile(s, b, args, prefix_dir, alloc);
    a.silent = a.ok;  // answered when the bake ends
  }
  return a;
}

}  // namespace

u32 tt_session_tile_rotation(f64 degrees) {
  // Casting a NaN or a value too large for i64 is undefined, so NaN and values from 1e15 up, in
  // either direction, become 0.
  i64 r = degrees > -1e15 && degrees < 1e15 ? (i64)degrees : 0;
  // Division truncates toward zero, and adding 6 lifts negative steps into range. 450 gives 7 - 6
  // + 6 = 7, so step 1; -90 gives -1 - 0 + 6 = 5, so step 5.
  return (u32)(((r / 60 - (r / 360) * 6 + 6) % 6 + 6) % 6);
}

bool tt_session_folder_trusted(const char* dir) {
  struct stat st;
  // lstat looks at the link itself, where stat would report the folder behind it and the link test
  // below could not fire.
  if (!dir || !dir[0] || lstat(dir, &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != getuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool tt_session_path_inside(const char* path, const char* const* folders, u32 folder_count, bool must_exist,
                            char* out, u32 capacity) {
  if (!path || !path[0] || has_dotdot(path) || capacity < 2) return false;
  char real[PATH_MAX];
  if (must_exist) {
    // realpath follows the links, so the comparison below sees where the file really lies.
    if (!realpath(path, real)) return false;
  } else {
    // The folder must exist; the file itself may not. A link in the file's place is refused.
    char parent[PATH_MAX];
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    // A path ending in a slash or in "." names no file to create.
    if (!leaf[0] || !strcmp(leaf, ".")) return false;
    if (slash) {
      // For "/x" the parent is the slash itself, so one character is kept instead of none.
      u32 n = slash == path ? 1u : (u32)(slash - path);
      if (n >= sizeof(parent)) return false;
      memcpy(parent, path, n);
      parent[n] = 0;
    } else {
      strcpy(parent, ".");
    }
    char parent_real[PATH_MAX];
    if (!realpath(parent, parent_real)) return false;
    struct stat st;
    // A missing file passes. An existing one must be a plain file, since only the parent's links
    // were resolved, not the leaf's.
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) return false;
    if (strlen(parent_real) + 1 + strlen(leaf) >= sizeof(real)) return false;
    // A root parent is written as nothing, giving "/x" rather than "//x".
    format_textf(real, sizeof(real), "%/%", strcmp(parent_real, "/") ? parent_real : "", leaf);
  }
  for (u32 i = 0; i < folder_count; ++i) {
    char folder_real[PATH_MAX];
    // A folder that is unset or cannot be resolved is skipped, and the next one may still match.
    if (!folders[i] || !folders[i][0] || !realpath(folders[i], folder_real)) continue;
    // The folder itself does not count as a path inside it.
    if (within(real, folder_real) && strcmp(real, folder_real) != 0) {
      if (strlen(real) >= capacity) return false;
      strcpy(out, real);
      return true;
    }
  }
  return false;
}

bool tt_mcp_session_run(TtScriptSession* s, const char* text, u32 length) {
  TableScriptBridge* b = tt_script_bridge_find(s->ctx->world);
  if (!b || length == 0 || length > TT_SESSION_REQUEST_MAX) return false;
  // The parsed strings are handled as C strings later, where a zero byte would end the text early.
  if (memchr(text, 0, length)) return false;
  // Nodes are counted before parsing, so a small text with very many values is dropped before a
  // tree is built for it.
  if (tt_script_json_node_count(text, length) > TT_SESSION_JSON_NODE_BUDGET) return false;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  char* copy = (char*)arena_alloc(temp, (u64)length + 1, 1, 0);
  memcpy(copy, text, length);
  copy[length] = 0;
  JsonReader r;
  json_reader_init_n(&r, copy, length, &alloc);
  TtJsonValue root = tt_json_parse_value(&r, &alloc, 0);
  const TtJsonValue* id = member(&root, "id");
  bool taken = false;
  // An id equal to the last one is ignored, so the same request is not carried out twice in a row.
  if (root.kind == TT_JSON_OBJECT && is_string(id) && strlen(id->string) == TT_SESSION_ID_LENGTH &&
      strcmp(id->string, b->last_request_id.value) != 0) {
    bool good = true;
    for (u32 i = 0; i < TT_SESSION_ID_LENGTH; ++i) {
      char c = id->string[i];
      good = good && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    }
    if (good) {
      taken = true;
      // Recorded before the tool runs: a tile bake is answered later, and its response takes the
      // id from here.
      string64_set(&b->last_request_id, id->string);
      const TtJsonValue* name = member(&root, "name");
      char prefix_dir[TT_SCRIPT_PATH_SIZE];
      prefix_folder(b->session_prefix, prefix_dir, sizeof(prefix_dir));
      Answer a = run_tool(s, b, is_string(name) ? name->string : "", member(&root, "args"), id->string, prefix_dir, &alloc);
      // The tool may have changed the world, so the bridge pointer from before it is not reused.
      b = tt_script_bridge_find(s->ctx->world);
      if (!a.silent && b->session_prefix[0]) {
        StringBuilder sb;
        sb_create(&sb, 128 + a.result.len, &alloc);
        sb_append_cstr(&sb, "{\"id\":\"");
        sb_append_cstr(&sb, id->string);
        sb_append_cstr(&sb, a.ok ? "\",\"ok\":true,\"result\":" : "\",\"ok\":false,\"result\":");
        // The result is inserted as raw JSON, so a tool must supply a complete JSON value.
        if (a.result.len) sb_append(&sb, a.result.value, a.result.len);
        else sb_append_cstr(&sb, "true");
        sb_append_char(&sb, '}');
        char path[TT_SCRIPT_PATH_SIZE + 16];
        format_textf(path, sizeof(path), "%.response", b->session_prefix);
        os_write_file_atomic(path, sb.data, sb.length, 0);
      }
    }
  }
  temp_scope_end(&scope);
  return taken;
}

void tt_mcp_session_update(TtScriptSession* s) {
  TableScriptBridge* b = s && s->ctx ? tt_script_bridge_find(s->ctx->world) : nullptr;
  if (!b || !b->session_prefix[0]) return;
  // Comes before the new request is read, which could replace the id this answer carries.
  if (b->tile_job) answer_tile_job(s, b);
  char path[TT_SCRIPT_PATH_SIZE + 16];
  format_textf(path, sizeof(path), "%.request", b->session_prefix);
  FileStat st = os_file_stat(path);
  if (!st.exists || st.size == 0 || st.size > TT_SESSION_REQUEST_MAX) return;
  // Size and time together mark a request as already handled; the client must change one of them
  // to be heard.
  if (st.size == b->request_size && st.mtime_us == b->request_mtime) return;
  char dir[TT_SCRIPT_PATH_SIZE];
  prefix_folder(b->session_prefix, dir, sizeof(dir));
  if (!tt_session_folder_trusted(dir)) {
    if (!b->session_refused) {
      LOG_ERROR("tabletop", "automation files refused: % is a link, not the player's own or writable by others", dir);
      // Limits the message to one. The request is not remembered, so the folder is tested again
      // each frame and the request runs once the folder passes.
      b->session_refused = 1;
    }
    return;
  }
  // A request link could lead anywhere: only a plain file is read.
  struct stat ls;
  if (lstat(path, &ls) != 0 || !S_ISREG(ls.st_mode)) return;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer bytes = os_read_file(path, &alloc);
  if (bytes.ok && bytes.size == st.size) {
    // Remembered only once whole: a request caught mid-write is read again when it changes.
    b->request_size = st.size;
    b->request_mtime = st.mtime_us;
    tt_mcp_session_run(s, (const char*)bytes.data, bytes.size);
  }
  temp_scope_end(&scope);
}
