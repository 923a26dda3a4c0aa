// Table packages (".ttgame"): the container writer, the importer that checks every asset against
// its digest before it enters the store and then loads the table, and the export of the table.
#include "tabletop/tabletop.h"
#include "tabletop/tt_script_consent.h"

#include "lib/base/base_format.h"
#include "os/core/os_core.h"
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

// Packages from this size on have their digests computed on up to kDigestThreads worker threads
// besides the importing one (below it, starting threads costs more than it saves).
constexpr u32 kDigestThreadsFrom = 1u << 20;
constexpr u32 kDigestThreads = 3;

enum : u32 { SLOT_OTHER, SLOT_TABLE, SLOT_MANIFEST, SLOT_ASSET };
enum : u32 { JOB_WAITING, JOB_RUNNING, JOB_DONE, JOB_DROPPED };

// One directory record that lies inside the file.
struct Slot {
  const char* name;
  const char* stored;  // the record's 64 digest digits
  const u8* data;
  u32 name_len, size, kind, role;
  i32 job;  // the digest job checking it; -1 for none
};

// One SHA-256 to compute; the state word moves WAITING -> RUNNING -> DONE (or WAITING -> DROPPED)
// and is what a thread needing the digest waits on.
struct alignas(64) DigestJob {
  const u8* data;
  u32 size;
  u32 state;
  TtSha256Digest digest;
};

struct DigestWork {
  DigestJob* jobs;
  u32 count;
};

u32 slot_role(const char* name, u32 len) {
  auto is = [&](const char* text) { return len == strlen(text) && memcmp(name, text, len) == 0; };
  auto starts = [&](const char* text) {
    u32 n = (u32)strlen(text);
    return len >= n && memcmp(name, text, n) == 0;
  };
  if (is("table.json")) return SLOT_TABLE;
  if (is("manifest.json")) return SLOT_MANIFEST;
  if ((len >= 14 && starts("assets/sha256/")) || starts("scripts/")) return SLOT_ASSET;
  return SLOT_OTHER;
}

bool job_claim(DigestJob* job) {
  u32 waiting = JOB_WAITING;
  return __atomic_compare_exchange_n(&job->state, &waiting, JOB_RUNNING, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void job_run(DigestJob* job) {
  job->digest = tt_sha256(job->data, job->size);
  __atomic_store_n(&job->state, JOB_DONE, __ATOMIC_RELEASE);
  os_wake_address_all(&job->state);
}

// The digest of a job, computed here when no worker has started it, else waited for.
const TtSha256Digest* job_digest(DigestJob* job) {
  if (job_claim(job)) {
    job_run(job);
  } else {
    u32 state;
    while ((state = __atomic_load_n(&job->state, __ATOMIC_ACQUIRE)) == JOB_RUNNING)
      os_wait_on_address(&job->state, JOB_RUNNING);
    QX_ASSERTF(state == JOB_DONE, "job_digest: a dropped digest is never asked for");
  }
  return &job->digest;
}

// A worker takes the jobs in order and ends when none is left waiting.
void digest_worker(void* user) {
  DigestWork* work = (DigestWork*)user;
  for (u32 j = 0; j < work->count; ++j)
    if (job_claim(&work->jobs[j])) job_run(&work->jobs[j]);
}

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
  // The directory first, up to the first record that does not fit: the digests to check (and the
  // whole file's, kept as the package id) are then known before any of them is computed.
  Slot* slots = (Slot*)arena_alloc(temp, sizeof(Slot) * count, 8, 0);
  DigestJob* jobs = (DigestJob*)arena_alloc(temp, sizeof(DigestJob) * (count + 1), 64, 1);
  DigestWork work = {jobs, 0};
  if (store) jobs[work.count++] = DigestJob{bytes, size, 0, {}};  // the whole file, needed last
  u32 slot_count = 0;
  u64 at = 16;
  for (u32 i = 0; i < count; ++i) {
    if (at + TT_PACKAGE_RECORD > size) break;
    Slot* s = &slots[slot_count];
    s->name_len = get_u32(bytes + at);
    s->size = get_u32(bytes + at + 4);
    u32 offset = get_u32(bytes + at + 8);
    s->kind = get_u32(bytes + at + 12);
    s->stored = (const char*)bytes + at + 16;
    if (at + TT_PACKAGE_RECORD + s->name_len > size || (u64)offset + s->size > size) break;
    s->name = (const char*)bytes + at + TT_PACKAGE_RECORD;
    s->data = bytes + offset;
    at += TT_PACKAGE_RECORD + s->name_len;
    s->role = slot_role(s->name, s->name_len);
    s->job = -1;
    if (s->role == SLOT_ASSET && s->stored[0]) {
      s->job = (i32)work.count;
      jobs[work.count++] = DigestJob{s->data, s->size, 0, {}};
    }
    slot_count++;
  }
  // Large packages spread the digests over worker threads; this thread takes any digest not yet
  // started when it needs it, so it never waits on a job nobody runs.
  OsThread* workers[kDigestThreads] = {};
  u32 worker_count = 0;
  if (size >= kDigestThreadsFrom && work.count > 1) {
    u32 processors = os_processor_count();
    u32 want = processors > 1 ? processors - 1 : 0;
    if (want > kDigestThreads) want = kDigestThreads;
    while (worker_count < want) {
      OsThread* t = os_thread_start(digest_worker, &work);
      if (!t) break;
      os_thread_set_name(t, "tt-digest");
      workers[worker_count++] = t;
    }
  }
  char* table = nullptr;
  u32 classic = 0, good = 0, bad = 0;
  char package_name[64] = "";
  i32 table_script = -1;
  bool table_script_main = false;
  for (u32 i = 0; i < slot_count; ++i) {
    const Slot* s = &slots[i];
    if (s->role == SLOT_TABLE) {
      table = (char*)arena_alloc(temp, (u64)s->size + 1, 1, 0);
      memcpy(table, s->data, s->size);
      table[s->size] = 0;
    } else if (s->role == SLOT_MANIFEST) {
      char* text = (char*)arena_alloc(temp, (u64)s->size + 1, 1, 0);
      memcpy(text, s->data, s->size);
      text[s->size] = 0;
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
    } else if (s->role == SLOT_ASSET) {
      // An all-zero digest field is accepted unchecked.
      if (s->job >= 0 && memcmp(s->stored, job_digest(&jobs[s->job])->text, 64) != 0) {
        LOG_WARN(kChannel, "ttgame import: SHA-256 mismatch on entry %, skipped", i);
        bad++;
        continue;
      }
      char* label = (char*)arena_alloc(temp, (u64)s->name_len + 1, 1, 0);
      memcpy(label, s->name, s->name_len);
      label[s->name_len] = 0;
      bool script = s->name_len >= 8 && memcmp(s->name, "scripts/", 8) == 0;
      // The entry's digest, when a worker or this thread computed it, is not computed a second time.
      const TtSha256Digest* digest = s->job >= 0 ? job_digest(&jobs[s->job]) : nullptr;
      i32 added = tt_asset_store_add_digest(store, script ? TT_ASSET_KIND_SCRIPT : s->kind, label, nullptr, s->data,
                                            s->size, digest);
      if (added >= 0) good++;
      // The table's own script: "main.js" or "main.ts", else the first script.
      const char* base = label + (script ? 8 : 0);
      if (script && added >= 0 && (table_script < 0 || strcmp(base, "main.js") == 0 || strcmp(base, "main.ts") == 0) &&
          !table_script_main) {
        table_script = added;
        table_script_main = strcmp(base, "main.js") == 0 || strcmp(base, "main.ts") == 0;
      }
    }
  }
  bool ok = false;
  if (!table) {
    tt_hud_toast(world, "Failed to load .ttgame table");
  } else if (mode == TT_IMPORT_DECKS) {
    // Only the document's custom decks, over the pictures just stored; the table stays as it is.
    TtJsonValue root = tt_json_parse_text(table, &alloc);
    ok = root.kind == TT_JSON_OBJECT && tt_json_read_custom_decks(world, store, &root);
    if (ok)
      LOG_INFO(kChannel, "ttgame: decks of '%' imported (% assets ok, % bad)", package_name[0] ? package_name : "package",
               good, bad);
    else
      LOG_WARN(kChannel, "ttgame import: no custom deck in '%'", package_name[0] ? package_name : "package");
  } else if (!tt_table_read_json(world, meshes, pieces, table, mode == TT_IMPORT_TABLE)) {
    tt_hud_toast(world, "Failed to load .ttgame table");
  } else {
    ok = true;
    if (classic) tt_table_turns(world)->classic = classic;
    // A script that came with the table runs only after the player's yes.
    if (mode == TT_IMPORT_TABLE) tt_script_consent_table_arrived(world, table_script);
    if (store) {
      string64_set(&store->package_name, package_name[0] ? package_name : "custom");
      string64_set_n(&store->package_id, job_digest(&jobs[0])->text, 16);
    }
    char toast[160];
    format_textf(toast, sizeof(toast), "Loaded % (% assets%)", package_name[0] ? package_name : ".ttgame", good,
                 bad ? ", some corrupt" : "");
    tt_hud_toast(world, toast);
    LOG_INFO(kChannel, "ttgame: imported '%' (% assets ok, % bad)", package_name[0] ? package_name : "package", good,
             bad);
  }
  // Digests nobody started are dropped; the workers finish the one they run and end.
  for (u32 j = 0; j < work.count; ++j) {
    u32 waiting = JOB_WAITING;
    __atomic_compare_exchange_n(&jobs[j].state, &waiting, JOB_DROPPED, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  }
  for (u32 w = 0; w < worker_count; ++w) os_thread_join(workers[w], 0);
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
