// The toolbox bundle file: reading, loading, saving and the file copies.
#include "tabletop/tt_toolbox_bundle.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_json.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_table.h"

namespace {

const char* kChannel = "tabletop";
// The temporary arenas for loading and copying reserve 64 MiB and commit 1 MiB. The size limits
// for a copied file and for the bundle text are worked out from these numbers, so changing them
// moves those limits too.
const u64 kLoadArena = 0x4000000, kLoadCommit = 0x100000;

// The key of the next member (after a comma when not the first); null at the object's end or on a fault.
const char* next_key(JsonReader* r, bool* first, bool* fault) {
  // Null stands both for a finished object and for a broken one. The closing brace leaves fault
  // untouched, so a caller must test fault after its loop to tell the two apart.
  if (json_match_char(r, '}')) return nullptr;
  if (!*first && !json_match_comma(r)) {
    *fault = true;
    return nullptr;
  }
  *first = false;
  json_skip_ws(r);
  char* key = json_read_string(r);
  // When this returns a key, the reader stands just past the colon. The caller must then read or
  // skip exactly one value, or the next call will not find its comma or brace.
  if (!key || !json_match_colon(r)) {
    *fault = true;
    return nullptr;
  }
  return key;
}

// Reads a number without letting a wrong type spoil the bundle: a string, object, true or null is
// skipped and gives the fallback. Fault is set only when the text itself cannot be parsed.
f64 read_number_or(JsonReader* r, f64 fallback, bool* fault) {
  json_skip_ws(r);
  char c = json_peek(r);
  // A JSON number starts with a minus sign or a digit, so one peeked character settles the type
  // before anything is consumed.
  if (c == '-' || (c >= '0' && c <= '9')) {
    f64 v = json_read_number(r);
    if (r->error) *fault = true;
    // Callers compare the result with integer ranges or narrow it to f32, so infinity and NaN are
    // replaced by the fallback here.
    return isfinite(v) ? v : fallback;
  }
  if (!json_skip_value(r)) *fault = true;
  return fallback;
}

// A value that is not a string is skipped and leaves out and len as they were. For a freshly
// zeroed item that means an empty text, which the loader treats as no file.
void read_string_into(JsonReader* r, char* out, u32 capacity, u32* len, bool* fault) {
  json_skip_ws(r);
  if (json_peek(r) == '"') {
    char* s = json_read_string(r);
    if (!s) {
      *fault = true;
      return;
    }
    *len = tt_text_set(out, capacity, s);
    return;
  }
  if (!json_skip_value(r)) *fault = true;
}

// true or false; any other value is skipped and reads as false.
u32 read_flag(JsonReader* r, bool* fault) {
  json_skip_ws(r);
  const char* p = r->data + r->pos;
  // The bytes left are counted first so that the comparisons stay inside the text when it ends in
  // the middle of a word.
  u32 left = r->len - r->pos;
  if (left >= 4 && !memcmp(p, "true", 4)) return json_read_bool(r) ? 1u : 0u;
  if (left >= 5 && !memcmp(p, "false", 5)) return json_read_bool(r) ? 1u : 0u;
  if (!json_skip_value(r)) *fault = true;
  return 0;
}

// The defaults are set before parsing, so a missing member keeps its own: kind 0, empty file names
// and scale 1. Members may come in any order, and a repeated one overwrites the earlier value.
bool read_item(JsonReader* r, TtBundleItemDesc* item) {
  memset(item, 0, sizeof(*item));
  item->default_scale = 1.0f;
  if (!json_match_char(r, '{')) return false;
  bool first = true, fault = false;
  while (const char* key = next_key(r, &first, &fault)) {
    if (!strcmp(key, "name")) read_string_into(r, item->name.value, sizeof(item->name.value), &item->name.len, &fault);
    else if (!strcmp(key, "kind")) {
      f64 v = read_number_or(r, 0, &fault);
      // The range is tested before the cast because converting a double outside the i32 range is
      // undefined. Such a kind becomes 1 and takes the GLB path. A fraction is cut off, so 1.7
      // gives 1.
      item->kind = v > -2147483648.0 && v < 2147483647.0 ? (i32)v : 1;
    }
    else if (!strcmp(key, "model_file"))
      read_string_into(r, item->model_file.value, sizeof(item->model_file.value), &item->model_file.len, &fault);
    else if (!strcmp(key, "tex_file"))
      read_string_into(r, item->tex_file.value, sizeof(item->tex_file.value), &item->tex_file.len, &fault);
    else if (!strcmp(key, "default_scale")) item->default_scale = (f32)read_number_or(r, 1.0, &fault);
    else if (!json_skip_value(r)) fault = true;
    if (fault) return false;
  }
  return !fault;
}

bool read_placed(JsonReader* r, TtBundlePlacedDesc* placed) {
  memset(placed, 0, sizeof(*placed));
  // Zero would be a valid item, so a placement without an index starts at -1, which the loader
  // drops.
  placed->item_index = -1;
  placed->scale = 1.0f;
  if (!json_match_char(r, '{')) return false;
  bool first = true, fault = false;
  while (const char* key = next_key(r, &first, &fault)) {
    if (!strcmp(key, "item_index")) {
      f64 v = read_number_or(r, -1, &fault);
      // An index below -1 or too large for i32 becomes -1. Whether it names an existing item is
      // checked later by the loader, since "placed" may come before "items" in the file.
      placed->item_index = v >= -1 && v < 2147483647.0 ? (i32)v : -1;
    } else if (!strcmp(key, "pos")) {
      // Unlike a wrong type for yaw or scale, a position that is not an object fails the placement
      // and with it the whole bundle.
      if (!json_match_char(r, '{')) return false;
      // The nested object needs its own first flag, because the outer one is already false here
      // and would demand a comma before the first axis.
      bool pfirst = true;
      while (const char* axis = next_key(r, &pfirst, &fault)) {
        i32 k = !strcmp(axis, "x") ? 0 : !strcmp(axis, "y") ? 1 : !strcmp(axis, "z") ? 2 : -1;
        if (k >= 0) placed->pos[k] = (f32)read_number_or(r, 0, &fault);
        else if (!json_skip_value(r)) fault = true;
        if (fault) return false;
      }
    } else if (!strcmp(key, "yaw")) placed->yaw = (f32)read_number_or(r, 0, &fault);
    else if (!strcmp(key, "scale")) placed->scale = (f32)read_number_or(r, 1.0, &fault);
    else if (!strcmp(key, "locked")) placed->locked = read_flag(r, &fault);
    else if (!json_skip_value(r)) fault = true;
    if (fault) return false;
  }
  return !fault;
}

// Appends to out from the current count, which the caller must have set to zero. The element
// reader is passed in, so items and placements share the bracket and comma handling.
template <typename T>
bool read_list(JsonReader* r, T* out, u32 capacity, u32* count, bool (*read)(JsonReader*, T*)) {
  if (!json_match_char(r, '[')) return false;
  if (json_match_char(r, ']')) return true;
  for (;;) {
    T element;
    if (!read(r, &element)) return false;
    // Elements past the capacity are still parsed and then dropped, so the reader ends up behind
    // the list. A fault in the 65th item therefore still fails the bundle.
    if (*count < capacity) out[(*count)++] = element;
    if (json_match_char(r, ']')) return true;
    if (!json_match_comma(r)) return false;
  }
}

// JSON cannot express NaN or infinity, so either is written as 0 to keep the file readable.
void write_number(StringBuilder* sb, f64 v) { tt_json_write_fixed(sb, isfinite(v) ? v : 0.0, 4); }

}  // namespace

void tt_toolbox_clean_name(const char* name, char* out, u32 capacity) {
  if (!capacity) return;
  u32 n = 0;
  // The test on n + 1 keeps a byte free for the terminator: a capacity of 80 takes at most 79
  // bytes of the name.
  for (const char* p = name ? name : ""; *p && n + 1 < capacity; ++p) {
    char c = *p;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    // Works byte by byte, so "Old Fort/2" becomes "Old_Fort_2" and a two-byte UTF-8 letter becomes
    // two underscores. With slashes replaced, the result stays a single path component.
    out[n++] = keep ? c : '_';
  }
  out[n] = 0;
  if (!n) tt_text_set(out, capacity, "asset.bin");
  // A name of dots alone would name the folder or its parent.
  bool dots = true;
  for (u32 i = 0; i < n; ++i) dots &= out[i] == '.';
  // n still holds the length of the original name, so an empty name, already replaced above, is
  // not handled twice. A name such as ".." ends up as "asset.bin".
  if (n && dots) tt_text_set(out, capacity, "asset.bin");
}

// Walks the root object and hands the two lists to their element readers. On false the manifest
// may be partly filled and must not be used. The version is stored but does not affect the
// parsing, and text after the closing brace is not looked at.
bool tt_toolbox_read_bundle(const char* text, Allocator* allocator, TtBundleManifest* manifest) {
  memset(manifest, 0, sizeof(*manifest));
  if (!text) return false;
  JsonReader r;
  json_reader_init(&r, text, allocator);
  if (!json_match_char(&r, '{')) return false;
  bool first = true, fault = false;
  while (const char* key = next_key(&r, &first, &fault)) {
    if (!strcmp(key, "version")) {
      f64 v = read_number_or(&r, 0, &fault);
      manifest->version = v > -2147483648.0 && v < 2147483647.0 ? (i32)v : 0;
    } else if (!strcmp(key, "items")) {
      if (!read_list<TtBundleItemDesc>(&r, manifest->items, TT_BUNDLE_ITEMS, &manifest->item_count, read_item))
        return false;
    } else if (!strcmp(key, "placed")) {
      if (!read_list<TtBundlePlacedDesc>(&r, manifest->placed, TT_BUNDLE_PLACED, &manifest->placed_count, read_placed))
        return false;
    } else if (!json_skip_value(&r)) {
      fault = true;
    }
    if (fault) return false;
  }
  return !fault;
}

bool tt_toolbox_copy_file(const char* from, const char* to) {
  if (!from || !from[0] || !to || !to[0]) return false;
  // Saving into the folder a bundle was loaded from makes source and destination equal. Returning
  // early avoids writing the file over itself; the paths are compared as text, and the disk is not
  // touched.
  if (!strcmp(from, to)) return true;
  FileStat st = os_file_stat(from);
  // The limit is 63 MiB, the 64 MiB reserve less 1 MiB, because the whole file is read into one
  // arena. A size of 0 fails without a log line.
  if (st.size == 0 || st.size > kLoadArena - kLoadCommit) {
    if (st.size) LOG_ERROR(kChannel, "tt bundle: '%' is too large to copy", from);
    return false;
  }
  Arena* arena = ARENA_CREATE(kLoadArena, kLoadCommit);
  Allocator a;
  arena_allocator(&a, arena);
  ByteBuffer bytes = os_read_file(from, &a);
  bool ok = bytes.data && bytes.size && os_write_file(to, bytes.data, bytes.size);
  arena_destroy(arena);
  return ok;
}

void tt_toolbox_load_default(TtToolbox* toolbox, EcsWorld* world, RendererState* renderer, const char* folder) {
  char path[600];
  format_textf(path, sizeof(path), "%/bundle.json", folder ? folder : "user_bundle");
  if (!os_file_exists(path)) return;
  FileStat st = os_file_stat(path);
  // The limit is 16 MiB. The raw bytes and their terminated copy may then take 32 MiB together,
  // leaving half of the arena for the manifest and what the parser allocates.
  if (st.size == 0 || st.size > kLoadArena / 4) {
    if (st.size) LOG_ERROR(kChannel, "tt bundle: failed to parse % (too large)", path);
    return;
  }
  Arena* arena = ARENA_CREATE(kLoadArena, kLoadCommit);
  Allocator a;
  arena_allocator(&a, arena);
  ByteBuffer bytes = os_read_file(path, &a);
  if (!bytes.data || !bytes.size) {
    arena_destroy(arena);
    return;
  }
  // The parser needs terminated text, and the file bytes carry no terminator, so they are copied
  // with one byte more.
  char* text = (char*)arena_alloc(arena, bytes.size + 1, 1, 0);
  memcpy(text, bytes.data, bytes.size);
  text[bytes.size] = 0;
  TtBundleManifest* manifest = (TtBundleManifest*)arena_alloc(arena, sizeof(TtBundleManifest), 16, 1);
  if (!tt_toolbox_read_bundle(text, &a, manifest)) {
    LOG_ERROR(kChannel, "tt bundle: failed to parse %", path);
    arena_destroy(arena);
    return;
  }
  // The import queue and the waiting placements start afresh, while the items already in the
  // toolbox stay. This happens only after the manifest has parsed, so a broken file leaves the
  // toolbox as it was.
  toolbox->glb_queue_count = toolbox->glb_queue_next = 0;
  toolbox->placed_count = 0;
  // The toolbox index each manifest item got (-1 when skipped).
  i32 mapped[TT_BUNDLE_ITEMS];
  u32 obj_items = 0;
  for (u32 i = 0; i < manifest->item_count; ++i) {
    mapped[i] = -1;
    const TtBundleItemDesc* d = &manifest->items[i];
    if (toolbox->item_count >= TT_TOOLBOX_ITEMS) continue;
    if (!d->model_file.value[0] || !os_file_exists(d->model_file.value)) continue;
    if (d->kind == 0) {
      FileStat ms = os_file_stat(d->model_file.value);
      if (ms.size == 0 || ms.size > TT_OBJ_MAX_FILE) {
        if (ms.size) LOG_ERROR(kChannel, "tt bundle: '%' is over the OBJ size limit", d->model_file.value);
        continue;
      }
      // Each OBJ gets its own scratch arena, destroyed after the build, so the file bytes of many
      // models do not pile up. What must outlive the build goes through the toolbox's allocator
      // instead.
      Arena* scratch = ARENA_CREATE(kLoadArena, kLoadCommit);
      Allocator sa;
      arena_allocator(&sa, scratch);
      ByteBuffer model = os_read_file(d->model_file.value, &sa);
      ByteBuffer tex = {};
      if (d->tex_file.value[0] && os_file_exists(d->tex_file.value)) {
        FileStat ts = os_file_stat(d->tex_file.value);
        // A missing, empty or oversized texture leaves tex empty, and the model is still built
        // without it.
        if (ts.size && ts.size <= TT_OBJ_MAX_PICTURE) tex = os_read_file(d->tex_file.value, &sa);
      }
      if (model.data && model.size) {
        Allocator keep = tt_toolbox_allocator(toolbox);
        TtObjBuilt built = {};
        built.half[0] = built.half[1] = built.half[2] = 0.03f;
        if (tt_obj_build(model.data, (u32)model.size, tex.data, (u32)tex.size, d->name.value, renderer, scratch, &keep,
                         &built)) {
          i32 index = tt_toolbox_add_item(toolbox, d->name.value, built.model, built.material, built.half,
                                          d->default_scale, d->model_file.value, d->tex_file.value, built.hull,
                                          &built.info);
          if (index >= 0) {
            string256_set(&toolbox->items[index].model_file, d->model_file.value);
            string256_set(&toolbox->items[index].tex_file, d->tex_file.value);
            mapped[i] = index;
            obj_items++;
          }
        } else if (built.too_large) {
          LOG_ERROR(kChannel, "tt bundle: '%' is too large to import", d->model_file.value);
        }
      }
      arena_destroy(scratch);
    } else {
      // The slot is taken now, though the model is imported over later frames. The zeroed item has
      // ready 0, which sends its placements to the waiting list below.
      i32 index = (i32)toolbox->item_count++;
      TtToolboxItem* item = &toolbox->items[index];
      memset(item, 0, sizeof(*item));
      string64_set(&item->name, d->name.value);
      item->kind = 1;
      item->base_model_scale = 1.0f;
      item->default_scale = d->default_scale > 0 ? d->default_scale : 1.0f;
      string256_set(&item->import_model_path, d->model_file.value);
      string256_set(&item->model_file, d->model_file.value);
      // The queue cannot overflow: it was emptied above, gains one entry per appended item, and
      // has as many slots as the toolbox.
      TtToolboxGlbLoad* q = &toolbox->glb_queue[toolbox->glb_queue_count++];
      q->item_index = index;
      string256_set(&q->model_file, d->model_file.value);
      q->default_scale = item->default_scale;
      mapped[i] = index;
    }
  }
  for (u32 i = 0; i < manifest->placed_count; ++i) {
    TtBundlePlacedDesc p = manifest->placed[i];
    // The index must be checked against item_count before mapped is read, because the entries
    // beyond it are not initialised.
    if (p.item_index < 0 || (u32)p.item_index >= manifest->item_count || mapped[p.item_index] < 0) continue;
    p.item_index = mapped[p.item_index];
    // OBJ items are ready by now and get their pieces at once. A placement of a GLB item is kept
    // with its toolbox index until tt_toolbox_update has finished the import.
    if (toolbox->items[p.item_index].ready) {
      tt_toolbox_spawn_item(toolbox, p.item_index, world, renderer, p.pos, p.yaw, p.scale, p.locked);
    } else if (toolbox->placed_count < TT_TOOLBOX_PLACED) {
      toolbox->placed[toolbox->placed_count++] = p;
    }
  }
  if (toolbox->item_count) {
    tt_table_hud(world)->toolbox_open = 1;
    char toast[96];
    // The number shown is the size of the whole toolbox, including items that were there before
    // the load.
    format_textf(toast, sizeof(toast), "Loaded default bundle (% assets)", toolbox->item_count);
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "tt bundle: loaded % OBJ + % queued GLB from %", obj_items, toolbox->glb_queue_count, path);
  }
  arena_destroy(arena);
}

void tt_toolbox_save_bundle(TtToolbox* toolbox, EcsWorld* world, EcsQuery* pieces, const char* folder) {
  if (!toolbox->item_count) {
    tt_hud_toast(world, "Toolbox is empty \xE2\x80\x94 import a .obj or .glb first");
    return;
  }
  folder = folder ? folder : "user_bundle";
  char assets[600], path[600];
  format_textf(assets, sizeof(assets), "%/assets", folder);
  format_textf(path, sizeof(path), "%/bundle.json", folder);
  os_make_dir_all(assets);
  // The JSON text is built in scratch memory, so the scope must stay open until the file has been
  // written.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator a;
  arena_allocator(&a, scope.arena);
  StringBuilder sb;
  sb_create(&sb, 8192, &a);
  sb_append_cstr(&sb, "{\n  \"version\": 1,\n  \"items\": [\n");
  u32 written = 0;
  for (u32 i = 0; i < toolbox->item_count; ++i) {
    TtToolboxItem* item = &toolbox->items[i];
    if (!item->ready) continue;
    char file[80], dest[700];
    tt_toolbox_clean_name(item->name.value, file, sizeof(file));
    format_textf(dest, sizeof(dest), "%/%", assets, file);
    // If the copy succeeds, the item refers to the bundle's copy from now on. If it fails, an
    // earlier model_file is kept, and only an item without one falls back to a file already
    // standing at the destination.
    if (item->import_model_path.value[0] && tt_toolbox_copy_file(item->import_model_path.value, dest))
      string256_set(&item->model_file, dest);
    else if (!item->model_file.value[0] && os_file_exists(dest))
      string256_set(&item->model_file, dest);
    if (item->import_tex_path.value[0]) {
      const char* base = item->import_tex_path.value;
      // Keeps what follows the last slash of either kind, so "art\wood/oak.png" gives "oak.png".
      // The texture is thus named after its file, while the model is named after the item.
      for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
      char tex[300], tex_dest[920];
      tt_toolbox_clean_name(base, tex, sizeof(tex));
      format_textf(tex_dest, sizeof(tex_dest), "%/%", assets, tex);
      if (tt_toolbox_copy_file(item->import_tex_path.value, tex_dest)) string256_set(&item->tex_file, tex_dest);
    }
    // The comma depends on the items written, not on i, so skipping an item that is not ready
    // leaves no stray comma.
    if (written) sb_append_cstr(&sb, ",\n");
    sb_append_cstr(&sb, "    { \"name\": ");
    tt_json_write_string(&sb, item->name.value);
    sb_printf(&sb, ", \"kind\": %, \"model_file\": ", item->kind);
    tt_json_write_string(&sb, item->model_file.value);
    sb_append_cstr(&sb, ", \"tex_file\": ");
    tt_json_write_string(&sb, item->tex_file.value);
    sb_append_cstr(&sb, ", \"default_scale\": ");
    write_number(&sb, item->default_scale);
    sb_append_cstr(&sb, " }");
    written++;
  }
  sb_append_cstr(&sb, "\n  ],\n  \"placed\": [\n");
  u32 placed = 0;
  if (pieces) {
    u64 piece_id = tt_table_piece_id(world);
    u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    EcsIter it;
    ecs_query_iter(&it, pieces);
    // Stops at 128 placements, the number the reader keeps.
    while (ecs_iter_next(&it) && placed < TT_BUNDLE_PLACED) {
      for (i32 i = 0; i < it.count && placed < TT_BUNDLE_PLACED; i++) {
        const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
        const WorldTransform* t = (const WorldTransform*)ecs_get(world, it.entities[i], wt_id);
        // A negative toolbox_idx marks a piece that does not come from the toolbox; it is left
        // out.
        if (!p || !t || p->toolbox_idx < 0) continue;
        if (placed) sb_append_cstr(&sb, ",\n");
        sb_printf(&sb, "    { \"item_index\": %, \"pos\": { \"x\": ", p->toolbox_idx);
        write_number(&sb, t->position.x);
        sb_append_cstr(&sb, ", \"y\": ");
        write_number(&sb, t->position.y);
        sb_append_cstr(&sb, ", \"z\": ");
        write_number(&sb, t->position.z);
        sb_append_cstr(&sb, " }, \"yaw\": ");
        // Only the turn about the vertical axis is stored, so a tipped piece comes back upright
        // after a load.
        write_number(&sb, tt_toolbox_yaw_of(t->rotation));
        sb_append_cstr(&sb, ", \"scale\": ");
        write_number(&sb, p->user_scale);
        sb_append_cstr(&sb, p->locked ? ", \"locked\": true }" : ", \"locked\": false }");
        placed++;
      }
    }
  }
  sb_append_cstr(&sb, "\n  ]\n}\n");
  // The file is written in one call after the whole text is built, and the success toast and log
  // line depend on its result.
  if (os_write_file(path, sb_data(&sb), sb_len(&sb))) {
    char toast[96];
    format_textf(toast, sizeof(toast), "Saved default bundle (% assets, % placed)", written, placed);
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "tt bundle: saved % (% items, % placed)", path, written, placed);
  } else {
    tt_hud_toast(world, "Failed to write user_bundle/bundle.json");
  }
  temp_scope_end(&scope);
}
