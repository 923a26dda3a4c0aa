/*
 * Maps source asset paths to the names of their cooked blobs by text work alone, without looking
 * at the disk. The image and model rules share one helper that splits a path into directory and
 * stem, and they differ only in whether the stem is repeated as a folder. The text rule swaps the
 * extension inside the path instead. Shader names come from a name, an optional hash and the
 * backend, and the load callback feeds a file's stem into that same builder.
 */
#include "engine/assets/asset_cooked_paths.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "lib/base/base_string.h"

const CookedPathRule COOKED_PATH_RULE = {"assets", "cooked"};

// "<root>/<rest>" with a non-empty rest gives the rest.
static bool strip_one(String path, const char* root, String* out) {
  u32 n = cstr_len(root);
  // The separator test keeps longer folder names apart: "assets2/a.png" has '2' at index 6 and
  // does not match "assets". The length test comes first, so path.value[n] is in range, and
  // "assets/" alone (length 7, not above 7) is left whole.
  if (path.len > n + 1 && memcmp(path.value, root, n) == 0 && path.value[n] == '/') {
    *out = String{path.value + n + 1, path.len - n - 1};
    return true;
  }
  return false;
}

String cooked_path_strip_root(const CookedPathRule* rule, String path) {
  String rest;
  if (strip_one(path, rule->strip_root, &rest)) return rest;
  if (strip_one(path, rule->cooked_root, &rest)) return rest;
  return path;
}

static char* cooked_name(const char* path, Allocator* allocator, bool variant) {
  String p = string_from_cstr(path);
  String stem = string_path_stem(p, allocator);
  String dir = string_path_dirname(cooked_path_strip_root(&COOKED_PATH_RULE, p), allocator);
  const char* root = COOKED_PATH_RULE.cooked_root;
  String out;
  if (variant) {
    out = dir.len ? string_formatf(allocator, "%/%/%/%.qxa", root, dir, stem, stem)
                  : string_formatf(allocator, "%/%/%.qxa", root, stem, stem);
  } else {
    out = dir.len ? string_formatf(allocator, "%/%/%.qxa", root, dir, stem) : string_formatf(allocator, "%/%.qxa", root, stem);
  }
  return (char*)out.value;
}

char* asset_cooked_path(const char* path, Allocator* allocator) { return cooked_name(path, allocator, false); }

char* asset_cooked_variant_path(const char* path, Allocator* allocator) { return cooked_name(path, allocator, true); }

char* asset_cooked_path_qxt(const char* path, Allocator* allocator) {
  String p = string_from_cstr(path);
  String rest;
  // strip_one writes its result only on a match, so the whole path has to be filled in when
  // neither root fits.
  if (!strip_one(p, "assets", &rest) && !strip_one(p, "cooked", &rest)) rest = p;
  String replaced = string_replace_all(rest, STR_LIT(".qxt"), STR_LIT(".qxa"), allocator);
  return (char*)string_formatf(allocator, "%/%", COOKED_PATH_RULE.cooked_root, replaced).value;
}

char* shader_asset_path(const char* name, u64 keyword_hash, Allocator* allocator) {
  if (keyword_hash) {
    return (char*)string_formatf(allocator, "cooked/shaders/%_%_%.qxa", name, fmt_hex(keyword_hash), GPU_BACKEND_NAME)
        .value;
  }
  return (char*)string_formatf(allocator, "cooked/shaders/%_%.qxa", name, GPU_BACKEND_NAME).value;
}

char* shader_asset_load_callback(const char* path, Allocator* allocator) {
  String stem = string_path_stem(string_from_cstr(path), allocator);
  // The stem may be a view into `path`; the formatter copies it.
  String name = string_dup_n(stem.value, stem.len, allocator);
  return shader_asset_path(name.value, 0, allocator);
}
