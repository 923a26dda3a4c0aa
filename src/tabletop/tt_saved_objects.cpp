// Saved objects: groups of pieces with their assets stored as ".ttobj" packages, the folder's list,
// and spawning a saved object around the camera's focus with new piece ids.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";

// Reads a little-endian number at any alignment. Each byte is widened to u32 before its shift, so
// the top byte never lands in the sign bit of an int. Bytes 0x10 0x27 0 0 give 10000.
u32 get_u32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Keeps letters, digits, '-' and '_' (a blank becomes '_'), at most `max` bytes; "" when none.
void file_part(const char* text, u32 max, char* out) {
  // `max` counts bytes written, not bytes read, and the NUL comes on top, so `out` needs max + 1
  // bytes. Dropped characters leave no gap: "Red Deck #2" becomes "Red_Deck_2".
  u32 n = 0;
  for (const char* p = text; *p && n < max; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out[n++] = c;
    else if (c == ' ')
      out[n++] = '_';
  }
  out[n] = 0;
}

}  // namespace

// Works in three stages: choose the pieces, write object.json with positions relative to their
// centre, then pack that text with the store's assets. The text, the digests and the finished
// package share one scratch scope, so nothing made there may be used after temp_scope_end.
bool tt_saved_object_save(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, u64 entity, const char* objects_dir) {
  u64 piece_cid = tt_table_piece_id(world);
  u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  u64 chosen[TT_SELECTION_MAX];
  u32 n = 0;
  const TableSelection* sel = tt_table_selection(world);
  if (entity && ecs_is_alive(world, entity) && ecs_get(world, entity, piece_cid)) {
    chosen[n++] = entity;
  } else if (sel->count) {
    // Ids that are dead or no longer pieces are skipped. If that leaves none, n stays 0 and the
    // save ends with the toast below; the hovered and newest pieces are not tried once a selection
    // exists.
    for (u32 i = 0; i < sel->count && i < TT_SELECTION_MAX; ++i)
      if (ecs_is_alive(world, sel->ids[i]) && ecs_get(world, sel->ids[i], piece_cid)) chosen[n++] = sel->ids[i];
  } else if (tt_table_grab(world)->hover && ecs_is_alive(world, tt_table_grab(world)->hover)) {
    chosen[n++] = tt_table_grab(world)->hover;
  } else {
    // The highest piece_id counts as the newest piece. The test on `best` lets the first piece in
    // whatever its id, even 0.
    u64 best = 0, best_id = 0;
    EcsIter it;
    ecs_query_iter(&it, pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_cid);
        if (p && (!best || p->piece_id > best_id)) {
          best = it.entities[i];
          best_id = p->piece_id;
        }
      }
    if (best) chosen[n++] = best;
  }
  if (!n) {
    tt_hud_toast(world, "Nothing selected or hovered to save");
    return false;
  }
  // The centre is the mean of x and z only; heights are saved as they are. Two pieces at x 2 and 6
  // give a centre of 4 and are stored at -2 and 2.
  f32 cx = 0, cz = 0;
  for (u32 i = 0; i < n; ++i) {
    const WorldTransform* t = (const WorldTransform*)ecs_get(world, chosen[i], wt_id);
    if (t) {
      cx += t->position.x;
      cz += t->position.z;
    }
  }
  // n is at least 1 here because an empty choice has already returned.
  cx /= (f32)n;
  cz /= (f32)n;
  const TablePiece* first = (const TablePiece*)ecs_get(world, chosen[0], piece_cid);
  char label[64], name[48];
  if (n == 1)
    format_textf(label, sizeof(label), "%", first->label.value);
  else
    format_textf(label, sizeof(label), "Group_%_pcs", n);
  // Forty bytes and the NUL fit in name[48]. The filter also drops '/' and '.', so the result
  // stays a single path component. A label with no usable character becomes "Obj".
  file_part(label, 40, name);
  if (!name[0]) format_textf(name, sizeof(name), "Obj");

  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  StringBuilder sb;
  sb_create(&sb, 8192, &alloc);
  sb_append_cstr(&sb, "{\"schemaVersion\":2,\"name\":");
  tt_json_write_string(&sb, name);
  sb_append_cstr(&sb, ",\"pieces\":[");
  for (u32 i = 0; i < n; ++i) {
    const TablePiece* p = (const TablePiece*)ecs_get(world, chosen[i], piece_cid);
    const WorldTransform* t = (const WorldTransform*)ecs_get(world, chosen[i], wt_id);
    // A piece without a WorldTransform is written with an identity one, then shifted by the centre
    // like the others.
    WorldTransform rel = t ? *t : WorldTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    rel.position.x -= cx;
    rel.position.z -= cz;
    if (i) sb_append_char(&sb, ',');
    tt_json_write_piece_full(&sb, world, chosen[i], p, &rel);
  }
  sb_append_cstr(&sb, "],\"customDecks\":[");
  tt_json_write_custom_decks(&sb, world, false);
  sb_append_cstr(&sb, "]}");
  first = (const TablePiece*)ecs_get(world, chosen[0], piece_cid);
  // Only a save asked for by entity can be baked. That narrows the packed assets and adds a code
  // to the file name.
  bool baked = entity && first->source_image_hash.len;
  u32 assets = store ? store->count : 0;
  // One slot more than the store's assets, because object.json takes entry 0.
  TtPackageEntry* entries = (TtPackageEntry*)arena_alloc(temp, sizeof(TtPackageEntry) * (assets + 1), 8, 1);
  // Indexed by the asset's place in the store, not by `count`, so skipped assets leave unused
  // slots. The entries point into this array, which must therefore outlive tt_package_write.
  TtSha256Digest* digests = (TtSha256Digest*)arena_alloc(temp, sizeof(TtSha256Digest) * (assets + 1), 8, 1);
  u32 count = 0;
  entries[count++] = TtPackageEntry{"object.json", 0, nullptr, sb.data, (u32)sb.length};
  for (u32 i = 0; i < assets; ++i) {
    const TtAssetEntry* a = &store->entries[i];
    if (!a->data || !a->size) continue;
    // A baked piece keeps an asset when either test matches: its label equals the piece's
    // asset_hash, or its own hash equals the source image's hash. A save that is not baked packs
    // every store asset that has data.
    if (baked && strcmp(a->label.value, first->asset_hash.value) != 0 &&
        strcmp(a->hash.value, first->source_image_hash.value) != 0)
      continue;
    char* entry_name = (char*)arena_alloc(temp, 96, 1, 1);
    format_textf(entry_name, 96, "assets/sha256/%", a->hash.value);
    digests[i].length = 64;
    // Copies the 64 digits together with their NUL.
    memcpy(digests[i].text, a->hash.value, 65);
    entries[count++] = TtPackageEntry{entry_name, a->kind, &digests[i], a->data, a->size};
  }
  u32 size = 0;
  u8* package = tt_package_write("TTOBJ01", entries, count, &alloc, &size);
  char path[1024];
  if (baked) {
    // The catalogue id comes from a document: its code is filtered like the name.
    const char* id = first->catalog_id.value;
    u32 len = first->catalog_id.len;
    char code[16];
    // Uses the last 8 bytes of the id, or all of a shorter one. The 12-byte id "abcdef123456"
    // starts at offset 4 and gives "ef123456", so the file is named "<name>-ef123456.ttobj".
    file_part(len > 8 ? id + len - 8 : id, 8, code);
    format_textf(path, sizeof(path), "%/%-%.ttobj", objects_dir, name, code);
  } else {
    format_textf(path, sizeof(path), "%/%.ttobj", objects_dir, name);
  }
  os_make_dir_all(objects_dir);
  // The package lies in the scratch arena, so it has to be written before the scope ends. `name`
  // is on the stack and still serves the toast afterwards.
  bool ok = os_write_file_atomic(path, package, size, 0) == OS_ATOMIC_WRITTEN;
  temp_scope_end(&scope);
  if (ok) {
    if (store) tt_saved_objects_list(store, objects_dir);
    char toast[128];
    format_textf(toast, sizeof(toast), "Saved % (% pieces) to Saved Objects", name, n);
    tt_hud_toast(world, toast);
  }
  return ok;
}

void tt_saved_objects_list(TtAssetStore* store, const char* objects_dir) {
  // Cleared before the folder check, so a missing folder leaves an empty list instead of the
  // previous one.
  store->saved_object_count = 0;
  if (!os_dir_exists(objects_dir)) return;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  PathList list = os_list_files(objects_dir, ".ttobj", &alloc);
  for (u32 i = 0; i < list.count && store->saved_object_count < 32; ++i) {
    const char* path = list.items[i];
    const char* base = path;
    // Both separators count, whichever style the path uses.
    for (const char* p = path; *p; ++p)
      if (*p == '/' || *p == '\\') base = p + 1;
    u32 len = (u32)strlen(base);
    // The extension is cut only when something is left in front of it: "Deck.ttobj" has 10 bytes
    // and becomes "Deck", while a file named just ".ttobj" keeps its name.
    if (len > 6 && strcmp(base + len - 6, ".ttobj") == 0) len -= 6;
    u32 k = store->saved_object_count++;
    string64_set_n(&store->saved_object_names[k], base, len < 63 ? len : 63);
    u32 pl = (u32)strnlen(path, 255);
    memcpy(store->saved_object_paths[k].value, path, pl);
    store->saved_object_paths[k].value[pl] = 0;
    store->saved_object_paths[k].len = pl;
    store->saved_object_listed[k] = 1;
  }
  temp_scope_end(&scope);
}

// Walks the package directory first, storing assets and copying out object.json, and only then
// makes the decks and pieces. Entries may therefore come in any order. Assets already added stay
// in the store even when the document turns out to be missing or unusable.
bool tt_saved_object_spawn(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, const void* data, u32 size) {
  const u8* bytes = (const u8*)data;
  // The header takes 16 bytes: the magic in the first 8, the entry count at 8, and the directory
  // from 16 on.
  if (!bytes || size < 16 || memcmp(bytes, "TTOBJ01\0", 8) != 0) {
    LOG_WARN(kChannel, "saved object: %: %", "file", "not a saved object (wrong magic)");
    return false;
  }
  u32 count = get_u32(bytes + 8);
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  char* doc = nullptr;
  u64 at = 16;
  for (u32 i = 0; i < count; ++i) {
    // A truncated directory ends the walk but not the spawn; entries read before this point are
    // still used.
    if (at + TT_PACKAGE_RECORD > size) {
      LOG_WARN(kChannel, "saved object: %: %", "directory", "truncated");
      break;
    }
    u32 name_len = get_u32(bytes + at), entry_size = get_u32(bytes + at + 4), offset = get_u32(bytes + at + 8);
    u32 kind = get_u32(bytes + at + 12);
    const char* stored = (const char*)bytes + at + 16;
    // The sums are made in 64 bits because the lengths come from the file. In 32 bits an offset of
    // 0xFFFFFFF0 with size 0x20 would wrap to 0x10 and pass.
    if (at + TT_PACKAGE_RECORD + name_len > size || (u64)offset + entry_size > size) {
      LOG_WARN(kChannel, "saved object: %: %", "directory", "truncated");
      break;
    }
    const char* name = (const char*)bytes + at + TT_PACKAGE_RECORD;
    const u8* entry = bytes + offset;
    // Advanced before the entry is handled, so the `continue` on a digest mismatch still moves to
    // the next record.
    at += TT_PACKAGE_RECORD + name_len;
    if (name_len == 11 && memcmp(name, "object.json", 11) == 0) {
      // The entry has no terminator of its own; the extra byte holds the NUL the text parser is
      // given.
      doc = (char*)arena_alloc(temp, (u64)entry_size + 1, 1, 0);
      memcpy(doc, entry, entry_size);
      doc[entry_size] = 0;
    } else if (name_len >= 14 && memcmp(name, "assets/sha256/", 14) == 0) {
      TtSha256Digest d = tt_sha256(entry, entry_size);
      // An asset whose bytes no longer match its recorded digest is left out, and the rest still
      // load. A record whose digest starts with NUL has nothing to compare.
      if (stored[0] && memcmp(stored, d.text, 64) != 0) continue;
      tt_asset_store_add(store, kind, "saved_asset", nullptr, entry, entry_size);
    }
  }
  bool made_any = false;
  TtJsonValue root = {};
  if (!doc) {
    LOG_WARN(kChannel, "saved object: %: %", "object.json", "missing");
  } else {
    root = tt_json_parse_text(doc, &alloc);
    if (root.kind != TT_JSON_OBJECT) LOG_WARN(kChannel, "saved object: %: %", "object.json", "not a JSON object");
  }
  // The saved decks first: the pieces that name them are made from them.
  if (root.kind == TT_JSON_OBJECT) tt_json_read_custom_decks(world, store, &root, "Saved Deck", false);
  const TtJsonValue* list = tt_json_find(&root, "pieces");
  u32 made = 0;
  if (root.kind == TT_JSON_OBJECT && list && list->kind == TT_JSON_ARRAY) {
    const TableCamera* cam = tt_table_camera(world);
    u64 piece_cid = tt_table_piece_id(world);
    u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    u64 lt_id = ecs_component_register(world, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform");
    u64 cb_id = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
    for (u32 i = 0; i < list->count; ++i) {
      // The factory's own id is replaced: the piece takes the counter plus one.
      u64 counter = tt_table_hud(world)->next_piece_id;
      u64 e = tt_json_read_piece(world, meshes, &list->items[i]);
      // Put back even when the piece could not be made, so a failed entry uses up no id.
      tt_table_hud(world)->next_piece_id = counter;
      if (!e) continue;
      made++;
      u64 id = tt_next_piece_id(world);
      if (TablePiece* p = (TablePiece*)ecs_get(world, e, piece_cid)) {
        p->piece_id = id;
        ecs_modified(world, e, piece_cid);
      }
      // Saved x and z are offsets from the group's centre, so adding the focus places the group
      // there: an offset of -2 with the focus at 10 gives 8. The height is the saved one plus
      // 0.005.
      if (WorldTransform* t = (WorldTransform*)ecs_get(world, e, wt_id)) {
        t->position = v3{t->position.x + cam->focus.x, t->position.y + 0.005f, t->position.z + cam->focus.z};
        ecs_modified(world, e, wt_id);
        // The local transform and the collider hold their own copies of the position and must get
        // the same value, or they would disagree with the world transform.
        if (LocalTransform* l = (LocalTransform*)ecs_get(world, e, lt_id)) {
          l->position = t->position;
          ecs_modified(world, e, lt_id);
        }
        if (ColliderBody* cb = (ColliderBody*)ecs_get(world, e, cb_id)) {
          cb->pos = t->position;
          ecs_modified(world, e, cb_id);
        }
      }
    }
  }
  if (made) {
    made_any = true;
    char toast[128];
    // The name is read from the parsed tree in the scratch arena, so the toast has to come before
    // the scope ends.
    format_textf(toast, sizeof(toast), "Spawned saved object '%' (% pcs)", tt_json_get_string(&root, "name", "Object"),
                 made);
    tt_hud_toast(world, toast);
  }
  temp_scope_end(&scope);
  return made_any;
}
