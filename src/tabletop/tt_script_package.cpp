// A table package carrying a script of the player's: the table's document, its non-script assets
// and the script as the package's own "scripts/main.js" (or ".ts").
#include "tabletop/tt_script_package.h"

#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_packages.h"
#include "tabletop/tt_table_doc.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

#include <string.h>

namespace {

// Writes the current table and one script file into a single package, either by direct call or
// from a console line. The command splits its line into two paths and hands them to the writer,
// which checks both names and the script's size, then gathers manifest, table document, script and
// the store's other assets in one scratch arena. Errors come back as literal strings, so they
// outlive that arena; null means success.
const char kChannel[] = "script";

// Compares bytes, so case counts: "a.JS" does not end in ".js". The length test comes first
// because s + n - t would point before the string when the tail is longer.
bool ends_with(const char* s, const char* tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

// The next argument of a console line (blanks skipped, double quotes around it removed) copied into
// `out`; false when none is left or it does not fit.
bool next_argument(const char** cursor, char* out, u32 capacity) {
  // Works on a copy, so the caller's cursor stays put when the argument is too long or its closing
  // quote is missing.
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (!*p) return false;
  bool quoted = *p == '"';
  if (quoted) ++p;
  u32 n = 0;
  while (*p && (quoted ? *p != '"' : (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'))) {
    // One byte is kept for the terminator: a buffer of 1024 takes at most 1023 characters.
    if (n + 1 >= capacity) return false;
    out[n++] = *p++;
  }
  if (quoted) {
    if (*p != '"') return false;
    ++p;
  }
  out[n] = 0;
  *cursor = p;
  // An empty pair of quotes gives no characters and counts as no argument.
  return n > 0;
}

}  // namespace

const char* tt_script_package_write(EcsWorld* world, EcsQuery* pieces, const TtAssetStore* store,
                                    const char* script_path, const char* package_path) {
  if (!world || !script_path || !package_path) return "no table";
  const bool typescript = ends_with(script_path, ".ts");
  if (!typescript && !ends_with(script_path, ".js")) return "the script must be a .js or .ts file";
  if (!ends_with(package_path, ".ttgame")) return "the package's name must end in .ttgame";
  FileStat st = os_file_stat(script_path);
  if (!st.exists) return "the script file was not found";
  if (st.size == 0 || st.size > TT_SCRIPT_PACKAGE_SCRIPT_MAX) return "the script is empty or larger than 4 MiB";
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  const char* error = nullptr;
  ByteBuffer script = os_read_file(script_path, &alloc);
  // The size is tested again because the file may have changed since the stat above.
  if (!script.ok || script.size == 0 || script.size > TT_SCRIPT_PACKAGE_SCRIPT_MAX) {
    error = "the script file cannot be read";
  } else {
    String doc = tt_table_write_json(world, pieces, &alloc);
    StringBuilder manifest;
    sb_create(&manifest, 256, &alloc);
    sb_append_cstr(&manifest, "{\"id\":\"local.scripted\",\"name\":\"Scripted Table\",\"version\":\"1.0.0\",");
    sb_append_cstr(&manifest, "\"players\":[1,4],\"tags\":[\"tabletop\",\"scripted\"],\"minEngineVersion\":\"0.7\"}");
    u32 assets = store ? store->count : 0;
    // Three fixed entries plus at most one per asset; skipped assets leave the tail unused.
    TtPackageEntry* entries = (TtPackageEntry*)arena_alloc(temp, sizeof(TtPackageEntry) * (assets + 3), 8, 1);
    TtSha256Digest* digests = (TtSha256Digest*)arena_alloc(temp, sizeof(TtSha256Digest) * (assets + 1), 8, 1);
    // 80 bytes hold one name: 14 for "assets/sha256/", 64 for the hash and the terminator make 79.
    char* names = (char*)arena_alloc(temp, (u64)(assets + 1) * 80, 1, 1);
    u32 n = 0;
    entries[n++] = TtPackageEntry{"manifest.json", 0, nullptr, manifest.data, (u32)manifest.length};
    entries[n++] = TtPackageEntry{"table.json", 0, nullptr, doc.value, doc.len};
    entries[n++] = TtPackageEntry{typescript ? "scripts/main.ts" : "scripts/main.js", TT_ASSET_KIND_SCRIPT, nullptr,
                                  script.data, script.size};
    for (u32 i = 0; i < assets; ++i) {
      const TtAssetEntry* a = &store->entries[i];
      if (!a->data || !a->size || a->kind == TT_ASSET_KIND_SCRIPT) continue;
      // Names and digests are indexed by i, entries by n: a skipped asset leaves a gap here while
      // the entries stay dense. The entries point into these arrays, so both must last until the
      // package is built.
      char* name = names + (u64)i * 80;
      format_textf(name, 80, "assets/sha256/%", a->hash.value);
      digests[i].length = 64;
      memcpy(digests[i].text, a->hash.value, 65);
      entries[n++] = TtPackageEntry{name, a->kind, &digests[i], a->data, a->size};
    }
    u32 size = 0;
    u8* package = tt_package_write("TTGAME01", entries, n, &alloc, &size);
    char folder[1024];
    format_textf(folder, sizeof(folder), "%", package_path);
    // Cutting the copy at its last slash leaves the folder. A bare name has no slash, and
    // "/x.ttgame" leaves an empty string; neither needs a folder made.
    if (char* slash = strrchr(folder, '/')) {
      *slash = 0;
      if (folder[0]) os_make_dir_all(folder);
    }
    if (os_write_file_atomic(package_path, package, size, 0) != OS_ATOMIC_WRITTEN) {
      error = "the package cannot be written";
    } else {
      LOG_INFO(kChannel, "script_package: wrote % (% bytes: the table, % assets and the script %)", package_path,
               size, n - 3, script_path);
    }
  }
  temp_scope_end(&scope);
  return error;
}

const char* tt_script_package_command(EcsWorld* world, EcsQuery* pieces, const TtAssetStore* store, const char* args) {
  const char* usage = "usage: script_package <script .js or .ts> <package .ttgame>";
  const char* cursor = args ? args : "";
  char script[1024], package[1024];
  if (!next_argument(&cursor, script, sizeof(script)) || !next_argument(&cursor, package, sizeof(package)))
    return usage;
  while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n') ++cursor;
  // Anything after the second path is refused, which also catches an unquoted path with a blank in
  // it.
  if (*cursor) return usage;
  return tt_script_package_write(world, pieces, store, script, package);
}
