// The Mods-cache lookup of the save importer: a URL becomes the bytes of a local file, read only from
// inside the save's folder or the Mods folders.
#include "tabletop/tt_save_import.h"

#include "lib/base/base_format.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Finds the bytes behind a URL on the local disk. The resolver first works out which real folders
// a file may come from, then tries a non-web URL as a path, and at last turns the URL into a cache
// key and tries it with several sub-folders and extensions. Each try passes through one reader
// that checks the real path against those folders before opening it. A failed try just leads to
// the next, and the first file with content wins. Path texts come from the caller's allocator, and
// nothing here frees them.
bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

char* alloc_text(Allocator* allocator, u64 size) {
  return (char*)allocator->alloc(allocator->ctx, size, 1, 0);
}

// The real path of a folder into out (PATH_MAX bytes); false when it does not exist.
bool real_folder(const char* path, char* out) {
  if (!path || !path[0]) return false;
  return realpath(path, out) != nullptr;
}

// True when the file's real path lies inside one of the roots (each a real path). Null roots allow all.
bool inside_roots(const char* path, const char* const* roots, u32 root_count, char* resolved) {
  // Without roots the path is passed on as given, neither resolved nor checked for existence.
  if (!roots) {
    cstr_copy(resolved, path, PATH_MAX);
    return true;
  }
  // realpath follows links, removes ".." and fails for a missing file, so the text comparison
  // below compares real places.
  if (!realpath(path, resolved)) return false;
  const u64 n = strlen(resolved);
  for (u32 i = 0; i < root_count; ++i) {
    const char* root = roots[i];
    if (!root || !root[0]) continue;
    u64 r = strlen(root);
    while (r > 1 && root[r - 1] == '/') r--;
    // The file system's root folder contains every absolute path. It needs its own case because
    // the test below expects a "/" after the root's text.
    if (r == 1 && root[0] == '/') return true;
    // The "/" after the root keeps a sibling out: "/save/Mods" must not admit "/save/Mods2/a.png".
    // n > r also means that the root itself does not count as inside.
    if (n > r && memcmp(resolved, root, r) == 0 && resolved[r] == '/') return true;
  }
  return false;
}

// Reads a file that lies inside the roots; false for a missing, outside or empty file.
bool read_confined(const char* path, const char* const* roots, u32 root_count, Allocator* allocator,
                   ByteBuffer* out) {
  char resolved[PATH_MAX];
  if (!inside_roots(path, roots, root_count, resolved)) return false;
  // Opens the resolved path, the one that was checked, and not the path as given.
  ByteBuffer b = os_read_file(resolved, allocator);
  if (!b.ok || !b.data || !b.size) return false;
  *out = b;
  return true;
}

// Copies a path that points into the caller's URL, so that the result does not depend on the URL's
// lifetime. When the allocation fails the path is empty, though the file still counts as found.
String copy_path(Allocator* allocator, const char* text) {
  const u64 n = strlen(text);
  char* s = alloc_text(allocator, n + 1);
  if (!s) return String{nullptr, 0};
  memcpy(s, text, n + 1);
  return String{s, (u32)n};
}

}  // namespace

// Dots and slashes drop out too, so "img-01.png" becomes "img01png" and the letters of an
// extension stay in the key. Different URLs can share a key, as "a-b" and "ab" do. Null gives an
// empty key, and a capacity of 0 writes nothing.
u32 tt_tts_cache_key(const char* url, char* out, u32 capacity) {
  if (!capacity) return 0;
  u32 n = 0;
  for (const char* p = url ? url : ""; *p && n + 1 < capacity; ++p) {
    const char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out[n++] = c;
  }
  out[n] = 0;
  return n;
}

bool tt_tts_try_cache_file(const char* base, const char* sub, const char* key, const char* ext, Allocator* allocator,
                           ByteBuffer* out, String* out_path, const char* const* roots, u32 root_count) {
  if (!base || !base[0] || !key || !key[0]) return false;
  // The 4 covers up to two slashes and the terminator.
  const u64 size = strlen(base) + (sub ? strlen(sub) : 0) + strlen(key) + (ext ? strlen(ext) : 0) + 4;
  char* path = alloc_text(allocator, size);
  if (!path) return false;
  // Each % takes the next argument, so the closing "%%" is the key followed directly by the
  // extension.
  if (sub && sub[0])
    format_textf(path, size, "%/%/%%", base, sub, key, ext ? ext : "");
  else
    format_textf(path, size, "%/%%", base, key, ext ? ext : "");
  // Read into a local first, so out keeps its value when the try fails.
  ByteBuffer b = {};
  if (!read_confined(path, roots, root_count, allocator, &b)) return false;
  *out = b;
  if (out_path) *out_path = String{path, (u32)strlen(path)};
  return true;
}

bool tt_tts_resolve_url(const char* url, bool want_model, const char* mods_dir, const char* save_dir,
                        Allocator* allocator, ByteBuffer* out, String* out_path) {
  *out = ByteBuffer{};
  if (!url || !url[0]) return false;
  if (!mods_dir) mods_dir = "";
  if (!save_dir) save_dir = "";

  // The places a file may come from, as real paths.
  char save_real[PATH_MAX], beside_real[PATH_MAX], mods_real[PATH_MAX];
  const u64 beside_size = strlen(save_dir) + 8;
  char* beside = alloc_text(allocator, beside_size);
  if (!beside) return false;
  // Stays empty without a save folder; the folder check and the cache loop below both skip an
  // empty text.
  beside[0] = 0;
  if (save_dir[0]) format_textf(beside, beside_size, "%/Mods", save_dir);
  const char* roots[3];
  u32 root_count = 0;
  if (real_folder(save_dir, save_real)) roots[root_count++] = save_real;
  // Listed apart from the save folder because "Mods" may be a symbolic link, whose real path then
  // lies elsewhere.
  if (real_folder(beside, beside_real)) roots[root_count++] = beside_real;
  if (real_folder(mods_dir, mods_real)) roots[root_count++] = mods_real;
  if (!root_count) return false;  // nowhere a file may come from

  ByteBuffer b = {};
  if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
    const char* local = url;
    if (strlen(url) >= 8 && starts_with(url, "file:///"))
      local = url + 8 - 1;  // keeps the leading "/" of the absolute path
    else if (strlen(url) >= 7 && starts_with(url, "file://"))
      local = url + 7;
    // A relative path is resolved from the working directory here, and must still end up inside
    // one of the roots.
    if (local[0] && read_confined(local, roots, root_count, allocator, &b)) {
      *out = b;
      if (out_path) *out_path = copy_path(allocator, local);
      return true;
    }
    // The second try takes the same path as relative to the save folder. If this fails too, the
    // URL still goes through the cache lookup.
    if (save_dir[0] && local[0]) {
      const u64 size = strlen(save_dir) + strlen(local) + 2;
      char* joined = alloc_text(allocator, size);
      if (joined) {
        format_textf(joined, size, "%/%", save_dir, local);
        if (read_confined(joined, roots, root_count, allocator, &b)) {
          *out = b;
          if (out_path) *out_path = String{joined, (u32)strlen(joined)};
          return true;
        }
      }
    }
  }

  // The key is never longer than its URL, so this size avoids a cut.
  const u64 key_size = strlen(url) + 1;
  char* key = alloc_text(allocator, key_size);
  // A URL without a single ASCII letter or digit has no key and counts as not found.
  if (!key || !tt_tts_cache_key(url, key, (u32)(key_size < 0xFFFFFFFFull ? key_size : 0xFFFFFFFFull))) return false;
  // The Mods folder beside the save comes first, so its copy wins over the one in the user's
  // folder.
  const char* bases[2] = {beside, mods_dir};
  for (const char* base : bases) {
    if (!base[0]) continue;
    if (want_model) {
      // The bare key without an extension is the last resort, after ".obj" in both model folders.
      if (tt_tts_try_cache_file(base, "Models", key, ".obj", allocator, out, out_path, roots, root_count) ||
          tt_tts_try_cache_file(base, "Models Raw", key, ".obj", allocator, out, out_path, roots, root_count) ||
          tt_tts_try_cache_file(base, "Models", key, "", allocator, out, out_path, roots, root_count))
        return true;
    } else {
      // The order decides when several files share a key: a ".png" is taken before a ".jpg".
      static const char* const kExt[] = {".png", ".jpg", ".jpeg", ".webp", ""};
      for (const char* ext : kExt)
        if (tt_tts_try_cache_file(base, "Images", key, ext, allocator, out, out_path, roots, root_count)) return true;
    }
  }
  *out = ByteBuffer{};
  return false;
}
