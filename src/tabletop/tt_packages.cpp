// Table packages (".ttgame"): the container writer, the importer that checks every asset against
// its digest before it enters the store and then loads the table, and the export of the table.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

constexpr const char* kChannel = "tabletop";
const char* const kClassicIds[6] = {"chess", "checkers", "backgammon", "go", "dominoes", "mahjong"};

void put_u32(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}
u32 get_u32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

}  // namespace

u8* tt_package_write(const char* magic, const TtPackageEntry* entries, u32 count, Allocator* allocator,
                     u32* out_size) {
  u64 dir = 16, total;
  for (u32 i = 0; i < count; ++i) dir += TT_PACKAGE_RECORD + strlen(entries[i].name);
  total = dir;
  for (u32 i = 0; i < count; ++i) total += entries[i].size;
  QX_ASSERTF(total <= 0xFFFFFFFFull, "tt_package_write: a package is below 4 GiB");
  u8* out = (u8*)allocator->alloc(allocator->ctx, total, 16, 1);
  memcpy(out, magic, 8);
  put_u32(out + 8, count);
  put_u32(out + 12, 1);
  u64 at = 16, data_at = dir;
  for (u32 i = 0; i < count; ++i) {
    const TtPackageEntry* e = &entries[i];
    u32 name_len = (u32)strlen(e->name);
    put_u32(out + at, name_len);
    put_u32(out + at + 4, e->size);
    put_u32(out + at + 8, (u32)data_at);
    put_u32(out + at + 12, e->kind);
    TtSha256Digest computed;
    const TtSha256Digest* d = e->digest;
    if (!d) {
      computed = tt_sha256(e->data, e->size);
      d = &computed;
    }
    memcpy(out + at + 16, d->text, 64);
    memcpy(out + at + TT_PACKAGE_RECORD, e->name, name_len);
    if (e->size && e->data) memcpy(out + data_at, e->data, e->size);
    at += TT_PACKAGE_RECORD + name_len;
    data_at += e->size;
  }
  *out_size = (u32)total;
  return out;
}

bool tt_package_import(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces, const void* data,
                       u32 size, u32 mode) {
  const u8* bytes = (const u8*)data;
  if (!bytes || size < 16 || memcmp(bytes, "TTGAME01", 8) != 0) {
    LOG_ERROR(kChannel, "ttgame import: invalid header");
    return false;
  }
  u32 count = get_u32(bytes + 8);
  if (count == 0 || count > TT_PACKAGE_MAX_ENTRIES) {
    LOG_WARN(kChannel, "ttgame import: % entries (a package holds 1 to %), refused", count, (u32)TT_PACKAGE_MAX_ENTRIES);
    return false;
  }
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  char* table = nullptr;
  u32 classic = 0, good = 0, bad = 0;
  char package_name[64] = "";
  u64 at = 16;
  for (u32 i = 0; i < count; ++i) {
    if (at + TT_PACKAGE_RECORD > size) break;
    u32 name_len = get_u32(bytes + at), entry_size = get_u32(bytes + at + 4), offset = get_u32(bytes + at + 8);
    u32 kind = get_u32(bytes + at + 12);
    const char* stored = (const char*)bytes + at + 16;
    if (at + TT_PACKAGE_RECORD + name_len > size || (u64)offset + entry_size > size) break;
    const char* name = (const char*)bytes + at + TT_PACKAGE_RECORD;
    const u8* entry = bytes + offset;
    at += TT_PACKAGE_RECORD + name_len;
    auto is = [&](const char* text) { return name_len == strlen(text) && memcmp(name, text, name_len) == 0; };
    auto starts = [&](const char* text) {
      u32 n = (u32)strlen(text);
      return name_len >= n && memcmp(name, text, n) == 0;
    };
    if (is("table.json")) {
      table = (char*)arena_alloc(temp, (u64)entry_size + 1, 1, 0);
      memcpy(table, entry, entry_size);
      table[entry_size] = 0;
    } else if (is("manifest.json")) {
      char* text = (char*)arena_alloc(temp, (u64)entry_size + 1, 1, 0);
      memcpy(text, entry, entry_size);
      text[entry_size] = 0;
      TtJsonValue root = tt_json_parse_text(text, &alloc);
      if (root.kind == TT_JSON_OBJECT) {
        const char* id = tt_json_get_string(&root, "id", "");
        classic = 0;
        if (strncmp(id, "classic.", 8) == 0)
          for (u32 c = 0; c < 6; ++c)
            if (strcmp(id + 8, kClassicIds[c]) == 0) classic = c + 1;
        const char* n = tt_json_get_string(&root, "name", "");
        if (n[0]) format_textf(package_name, sizeof(package_name), "%", n);
      }
    } else if ((name_len >= 14 && starts("assets/sha256/")) || starts("scripts/")) {
      TtSha256Digest d = tt_sha256(entry, entry_size);
      if (stored[0] && memcmp(stored, d.text, 64) != 0) {
        LOG_WARN(kChannel, "ttgame import: SHA-256 mismatch on entry %, skipped", i);
        bad++;
        continue;
      }
      char* label = (char*)arena_alloc(temp, (u64)name_len + 1, 1, 0);
      memcpy(label, name, name_len);
      label[name_len] = 0;
      if (tt_asset_store_add(store, starts("scripts/") ? TT_ASSET_KIND_SCRIPT : kind, label, nullptr, entry,
                             entry_size) >= 0)
        good++;
    }
  }
  bool ok = false;
  if (!table) {
    tt_hud_toast(world, "Failed to load .ttgame table");
  } else if (mode == TT_IMPORT_DECKS) {
    ok = false;  // custom decks are not part of this build: nothing to read
  } else if (!tt_table_read_json(world, meshes, pieces, table, mode == TT_IMPORT_TABLE)) {
    tt_hud_toast(world, "Failed to load .ttgame table");
  } else {
    ok = true;
    if (classic) tt_table_turns(world)->classic = classic;
    if (store) {
      string64_set(&store->package_name, package_name[0] ? package_name : "custom");
      TtSha256Digest whole = tt_sha256(bytes, size);
      string64_set_n(&store->package_id, whole.text, 16);
    }
    char toast[160];
    format_textf(toast, sizeof(toast), "Loaded % (% assets%)", package_name[0] ? package_name : ".ttgame", good,
                 bad ? ", some corrupt" : "");
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "ttgame: imported '%' (% assets ok, % bad)", package_name[0] ? package_name : "package", good,
             bad);
  }
  temp_scope_end(&scope);
  return ok;
}

bool tt_package_write_export(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, const char* path,
                             const char* name, const char* author) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String doc = tt_table_write_json(world, pieces, &alloc);
  StringBuilder manifest;
  sb_create(&manifest, 512, &alloc);
  sb_append_cstr(&manifest, "{\"id\":\"local.export\",\"name\":");
  tt_json_write_string(&manifest, name && name[0] ? name : "Exported Table");
  sb_append_cstr(&manifest, ",\"version\":\"1.0.0\",\"author\":");
  tt_json_write_string(&manifest, author && author[0] ? author : "Quennith");
  sb_append_cstr(&manifest, ",\"players\":[1,4],\"tags\":[\"tabletop\"],\"minEngineVersion\":\"0.7\"}");
  u32 assets = store ? store->count : 0;
  TtPackageEntry* entries = (TtPackageEntry*)arena_alloc(temp, sizeof(TtPackageEntry) * (assets + 2), 8, 1);
  TtSha256Digest* digests = (TtSha256Digest*)arena_alloc(temp, sizeof(TtSha256Digest) * (assets + 1), 8, 1);
  u32 n = 0;
  entries[n++] = TtPackageEntry{"manifest.json", 0, nullptr, manifest.data, (u32)manifest.length};
  entries[n++] = TtPackageEntry{"table.json", 0, nullptr, doc.value, doc.len};
  u32 written_assets = 0;
  for (u32 i = 0; i < assets; ++i) {
    const TtAssetEntry* a = &store->entries[i];
    if (!a->data || !a->size) continue;
    char* entry_name = (char*)arena_alloc(temp, 160, 1, 1);
    if (a->kind == TT_ASSET_KIND_SCRIPT) {
      // A script imported from a package is already labelled "scripts/...".
      format_textf(entry_name, 160, strncmp(a->label.value, "scripts/", 8) == 0 ? "%" : "scripts/%", a->label.value);
    } else {
      format_textf(entry_name, 160, "assets/sha256/%", a->hash.value);
    }
    digests[i].length = 64;
    memcpy(digests[i].text, a->hash.value, 65);
    entries[n++] = TtPackageEntry{entry_name, a->kind, &digests[i], a->data, a->size};
    written_assets++;
  }
  u32 size = 0;
  u8* package = tt_package_write("TTGAME01", entries, n, &alloc, &size);
  char folder[1024];
  format_textf(folder, sizeof(folder), "%", path);
  if (char* slash = strrchr(folder, '/')) {
    *slash = 0;
    os_make_dir_all(folder);
  }
  bool ok = os_write_file_atomic(path, package, size, 0) == OS_ATOMIC_WRITTEN;
  if (ok) {
    char toast[160];
    format_textf(toast, sizeof(toast), "Exported % (% assets, % KB)", path, written_assets, (size + 1023) / 1024);
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "ttgame: exported % (% bytes, % assets)", path, size, written_assets);
  } else {
    tt_hud_toast(world, "Failed to write .ttgame export");
  }
  temp_scope_end(&scope);
  return ok;
}

bool tt_package_import_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                              const char* path) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  ByteBuffer file = os_read_file(path, &alloc);
  bool ok = false;
  if (!file.ok || file.size < 16)
    tt_hud_toast(world, "No exported .ttgame file found");
  else
    ok = tt_package_import(world, meshes, store, pieces, file.data, file.size, TT_IMPORT_TABLE);
  temp_scope_end(&scope);
  return ok;
}

void tt_package_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                       const char* saves_dir) {
  TableIntent* intent = tt_table_intent(world);
  char path[1024];
  format_textf(path, sizeof(path), "%/export.ttgame", saves_dir);
  if (intent->export_table) {
    intent->export_table = 0;
    tt_package_write_export(world, pieces, store, path, "Custom Table Export", "Quennith");
  }
  if (intent->import_export) {
    intent->import_export = 0;
    if (tt_package_import_export(world, meshes, store, pieces, path)) tt_table_history(world)->dirty = 1;
  }
  // Saved objects live beside the saves folder.
  char objects[1024];
  format_textf(objects, sizeof(objects), "%", saves_dir);
  char* slash = strrchr(objects, '/');
  if (slash) *slash = 0;
  format_textf(objects + strlen(objects), sizeof(objects) - strlen(objects), "%saved_objects", slash ? "/" : "");
  if (intent->save_object) {
    intent->save_object = 0;
    tt_saved_object_save(world, pieces, store, 0, objects);
  }
  if (intent->spawn_saved_object) {
    u32 index = intent->spawn_saved_object;
    intent->spawn_saved_object = 0;
    if (store && index <= store->saved_object_count) {
      Arena* temp = tctx_scratch_arena(nullptr);
      TempScope scope;
      temp_scope_begin(&scope, temp);
      Allocator alloc;
      arena_allocator(&alloc, temp);
      ByteBuffer file = os_read_file(store->saved_object_paths[index - 1].value, &alloc);
      if (file.ok && file.size >= 16 && tt_saved_object_spawn(world, meshes, store, file.data, file.size))
        tt_table_history(world)->dirty = 1;
      temp_scope_end(&scope);
    }
  }
}
