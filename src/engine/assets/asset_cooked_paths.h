// Where the cooked blob of a source file lives: the rules for models, images, sounds, fonts and
// engine text files, and the cooked names of shader variants. They keep no state and allocate
// only from the allocator they are given.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// The roots stripped from source paths, and the cooked root.
struct CookedPathRule {
  const char* strip_root;   // "assets"
  const char* cooked_root;  // "cooked"
};
extern const CookedPathRule COOKED_PATH_RULE;

// Backend name in cooked shader paths: the GPU layer runs on Vulkan here.
#define GPU_BACKEND_NAME "vulkan"

// ---------------------------------------------------------------------------------------------
// Rules (each returns a new NUL-terminated text from the allocator)

// The path without "<strip root>/" or else "<cooked root>/" (only when something follows); a view.
String cooked_path_strip_root(const CookedPathRule* rule, String path);
// Images, sounds, ".hdr", fonts: "cooked/<dir>/<stem>.qxa" ("cooked/<stem>.qxa" without a dir).
char* asset_cooked_path(const char* path, Allocator* allocator);
// Models: "cooked/<dir>/<stem>/<stem>.qxa" ("cooked/<stem>/<stem>.qxa" without a dir).
char* asset_cooked_variant_path(const char* path, Allocator* allocator);
// ".qxt": strip the root, every ".qxt" becomes ".qxa", under "cooked/".
char* asset_cooked_path_qxt(const char* path, Allocator* allocator);
// "cooked/shaders/<name>_<hash hex>_<backend>.qxa", or "cooked/shaders/<name>_<backend>.qxa" for hash 0.
char* shader_asset_path(const char* name, u64 keyword_hash, Allocator* allocator);
// The cooked base variant of a ".glsl" source: shader_asset_path of the file stem, hash 0.
char* shader_asset_load_callback(const char* path, Allocator* allocator);
