/*
 * Turns the path a caller asks for into the path an asset is stored under, and defines the
 * reflected layouts of the catalog, project and module data. A request goes through
 * asset_map_path, which picks the folder, and then, unless it is raw, through
 * asset_map_source_ext, which applies the rule registered for its extension. The result is hashed
 * into a request key or looked up among the loaded assets. Once asset_catalog_read has built the
 * index and set catalog_ready, the index is asked before the disk. The same step loads the source
 * roots, so code that sees the flag set can use both.
 */
#include "engine/assets/asset_paths.h"

#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_cooked_paths.h"
#include "engine/assets/asset_internal.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_qxt.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

// ---------------------------------------------------------------------------------------------
// Reflected layouts

static constexpr FieldInfo str_field(FieldInfo f) {
  // FieldInfo is taken by value, so the helper marks a copy and returns it. That lets the macros
  // below add a flag inside a constant initializer.
  f.is_string_blob = 1;
  return f;
}
static constexpr FieldInfo list_field(FieldInfo f) {
  f.element_field_type = FIELD_TYPE_STRING;
  return f;
}
static constexpr FieldInfo struct_list_field(FieldInfo f) {
  f.element_field_type = FIELD_TYPE_STRUCT;
  return f;
}
// STR_F and LIST_F share type_info_string_blob. STR_F describes one string stored in the field,
// while LIST_F describes an array whose elements are strings. Arrays of structs go through
// struct_list_field instead.
#define HEADER_F(T) REFLECT_FIELD_T(T, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header)
#define STR_F(T, m) str_field(REFLECT_FIELD_T(T, m, FIELD_TYPE_STRING, &type_info_string_blob))
#define LIST_F(T, m) list_field(REFLECT_FIELD_T(T, m, FIELD_TYPE_ARRAY, &type_info_string_blob))
#define BOOL_F(T, m) REFLECT_FIELD(T, m, FIELD_TYPE_BOOL)
#define U32_F(T, m) REFLECT_FIELD(T, m, FIELD_TYPE_U32)

static const FieldInfo k_catalog_entry_fields[] = {
    STR_F(AssetCatalogEntryBlob, path),
    REFLECT_FIELD(AssetCatalogEntryBlob, type_id, FIELD_TYPE_U64),
    STR_F(AssetCatalogEntryBlob, source_path),
};
// The count is written by hand here and for the catalog below, so adding a row to either table
// means raising its number too. The larger tables use array_count.
const TypeInfo type_info_asset_catalog_entry_blob =
    reflect_type("AssetCatalogEntryBlob", sizeof(AssetCatalogEntryBlob), 8, k_catalog_entry_fields, 3);

static const FieldInfo k_catalog_fields[] = {
    HEADER_F(AssetCatalogBlob),
    struct_list_field(
        REFLECT_FIELD_T(AssetCatalogBlob, entries, FIELD_TYPE_ARRAY, &type_info_asset_catalog_entry_blob)),
};
const TypeInfo type_info_asset_catalog_blob =
    reflect_type("AssetCatalogBlob", sizeof(AssetCatalogBlob), 8, k_catalog_fields, 2);

static const FieldInfo k_publish_fields[] = {
    STR_F(QxPublishConfig, product_name), STR_F(QxPublishConfig, version),
    STR_F(QxPublishConfig, company),      STR_F(QxPublishConfig, copyright),
    STR_F(QxPublishConfig, icon),         STR_F(QxPublishConfig, windows_icon),
    STR_F(QxPublishConfig, macos_icon),   STR_F(QxPublishConfig, windows_signing_identity),
    STR_F(QxPublishConfig, telemetry),    LIST_F(QxPublishConfig, embed_files),
};
// Defined before the project table because the publish field there embeds this type and needs its
// address.
const TypeInfo type_info_qx_publish_config =
    reflect_type("QxPublishConfig", sizeof(QxPublishConfig), 8, k_publish_fields, array_count(k_publish_fields));

#define P QxProjectConfig
// asset_roots_load parses the project file through this table and then reads engine and modules
// from the result. A field added to QxProjectConfig needs a row here before the parser can know
// about it.
static const FieldInfo k_project_fields[] = {
    HEADER_F(P),
    STR_F(P, name),
    STR_F(P, id),
    STR_F(P, template_name),
    STR_F(P, engine),
    LIST_F(P, src_roots),
    LIST_F(P, asset_roots),
    LIST_F(P, shader_roots),
    LIST_F(P, test_roots),
    LIST_F(P, defines),
    LIST_F(P, include_dirs),
    LIST_F(P, windows_defines),
    LIST_F(P, windows_link_libs),
    LIST_F(P, windows_compile_flags),
    STR_F(P, windows_subsystem),
    LIST_F(P, macos_defines),
    LIST_F(P, macos_frameworks),
    STR_F(P, macos_bundle_name),
    STR_F(P, macos_bundle_id),
    STR_F(P, macos_signing_identity),
    STR_F(P, macos_notary_profile),
    LIST_F(P, ios_defines),
    LIST_F(P, ios_frameworks),
    STR_F(P, ios_bundle_name),
    STR_F(P, ios_bundle_id),
    STR_F(P, ios_team_id),
    STR_F(P, ios_signing_identity),
    STR_F(P, ios_provisioning_profile),
    STR_F(P, ios_simulator_id),
    LIST_F(P, ios_public_headers),
    LIST_F(P, wasm_defines),
    LIST_F(P, linux_defines),
    STR_F(P, engine_version),
    REFLECT_FIELD_T(P, publish, FIELD_TYPE_STRUCT, &type_info_qx_publish_config),
    LIST_F(P, modules),
    BOOL_F(P, runtime_model_import),
    STR_F(P, orientation),
    BOOL_F(P, xr),
    STR_F(P, android_package),
    STR_F(P, android_keystore),
    STR_F(P, android_key_alias),
    U32_F(P, android_version_code),
    BOOL_F(P, xr_eye_tracking),
    BOOL_F(P, xr_frame_synthesis),
    BOOL_F(P, xr_passthrough),
    LIST_F(P, xr_headsets),
    LIST_F(P, stores),
    LIST_F(P, windows_dlls),
    U32_F(P, wasm_memory_mb),
    U32_F(P, wasm_memory_initial_mb),
    LIST_F(P, forbid_strings),
    STR_F(P, physics_fp),
    BOOL_F(P, multiplayer),
};
#undef P
const TypeInfo type_info_qx_project_config =
    reflect_type("QxProjectConfig", sizeof(QxProjectConfig), 8, k_project_fields, array_count(k_project_fields));

static const FieldInfo k_module_fields[] = {
    HEADER_F(QxModuleConfig),          STR_F(QxModuleConfig, name),        STR_F(QxModuleConfig, description),
    STR_F(QxModuleConfig, engine),     LIST_F(QxModuleConfig, src_roots), LIST_F(QxModuleConfig, asset_roots),
    LIST_F(QxModuleConfig, test_roots), STR_F(QxModuleConfig, wiki),       LIST_F(QxModuleConfig, shader_roots),
};
const TypeInfo type_info_qx_module_config =
    reflect_type("QxModuleConfig", sizeof(QxModuleConfig), 8, k_module_fields, array_count(k_module_fields));

static const TypeInfo* const k_asset_types[] = {
    &type_info_asset_catalog_blob, &type_info_asset_catalog_entry_blob, &type_info_qx_publish_config,
    &type_info_qx_project_config,  &type_info_qx_module_config,
};

// The returned array is static, so the caller must not free it.
const TypeInfo* const* asset_reflect_types(u32* out_count) {
  *out_count = array_count(k_asset_types);
  return k_asset_types;
}

// Registers two lists in turn, the types of this file and those from asset_blob_reflect_types; n
// is overwritten by the second call.
void asset_register_reflect_types(void) {
  u32 n = 0;
  const TypeInfo* const* t = asset_reflect_types(&n);
  type_table_register(t, n);
  t = asset_blob_reflect_types(&n);
  type_table_register(t, n);
}

// ---------------------------------------------------------------------------------------------
// Mapping

static String dup(String s, Allocator* allocator) { return string_dup_n(s.value, s.len, allocator); }

static bool starts_with(String s, const char* prefix) { return string_starts_with(s, string_from_cstr(prefix)); }

// Picks the folder for a requested path. With a non-null probe_later the disk is never touched:
// the cooked path is returned as a guess and the flag is set to 1. The flag is left alone when the
// prefix or a remote system already settles the answer, so callers must clear it first.
String asset_map_path(AssetSystem* system, const char* path, u32* probe_later, Allocator* allocator) {
  String p = string_from_cstr(path);
  // Only one leading separator is dropped, so "/textures/a.png" and "textures/a.png" map to the
  // same path.
  if (p.len && (p.value[0] == '/' || p.value[0] == '\\')) {
    p.value++;
    p.len--;
  }
  bool remote = system->remote_url != nullptr;
  if (starts_with(p, "assets/")) {
    // A remote system is only ever asked for cooked paths, so the prefix is swapped:
    // "assets/a.png" becomes "cooked/a.png". The 7 is the length of "assets/".
    if (remote) return string_formatf(allocator, "cooked/%", String{p.value + 7, p.len - 7});
    return dup(p, allocator);
  }
  // These paths already name their final folder. A file under shaders/ that does not end in .glsl
  // falls through and gets the cooked/ prefix.
  if (starts_with(p, "cooked/") || (starts_with(p, "shaders/") && string_ends_with(p, STR_LIT(".glsl")))) {
    return dup(p, allocator);
  }
  String cooked = string_formatf(allocator, "cooked/%", p);
  if (remote) return cooked;
  if (probe_later) {
    *probe_later = 1;
    return cooked;
  }
  // The catalog is asked before the disk, which saves a file check for listed assets. If neither
  // folder has the file, the cooked path is still returned, so a missing asset has one predictable
  // name.
  if (asset_catalog_contains(system, cooked.value) || os_file_exists(cooked.value)) return cooked;
  String assets = string_formatf(allocator, "assets/%", p);
  if (os_file_exists(assets.value)) return assets;
  return cooked;
}

// Applies the first rule whose extension matches. The result may be the input string itself rather
// than a copy, so it lives no longer than the path passed in.
String asset_map_source_ext(AssetSystem* system, String path, Allocator* allocator) {
  String ext = string_path_extension(path);
  if (ext.len) {
    for (u32 i = 0; i < system->source_ext_count; ++i) {
      const AssetSourceExt* x = &system->source_exts[i];
      if (!string_eq_n(x->ext, x->ext_len, ext.value, ext.len)) continue;
      // An extension registered without a function keeps its path unchanged, and the search stops
      // here.
      if (!x->fn) return path;
      // Rules read a NUL-terminated path; mapped paths always are.
      String p = path.value[path.len] == 0 ? path : dup(path, allocator);
      char* out = x->fn(p.value, allocator, x->ext, x->ext_len);
      return String{out, cstr_len(out)};
    }
  }
  return path;
}

// Builds the key that identifies a request. Path and hash are taken after mapping, so different
// spellings that map to one file give the same path and hash. Raw requests skip the extension
// rules and so name the file as written.
AssetRequestKey asset_request_make(AssetSystem* system, const char* path, const char* type_name, u32 raw,
                                   u32 compressed, u64 type_hash, u32 probe_later_form, Allocator* allocator) {
  AssetRequestKey key{};
  String mapped;
  if (raw || probe_later_form) {
    mapped = asset_map_path(system, path, probe_later_form ? &key.probe_later : nullptr, allocator);
    if (!raw) mapped = asset_map_source_ext(system, mapped, allocator);
  } else if (__atomic_load_n(&system->catalog_ready, __ATOMIC_ACQUIRE)) {
    // A non-null flag is passed only to keep asset_map_path off the disk. The mapped path is then
    // checked against the catalog, and the disk is consulted only if it is not listed.
    // key.probe_later stays 0, because the path is settled before returning.
    u32 unused = 0;
    mapped = asset_map_source_ext(system, asset_map_path(system, path, &unused, allocator), allocator);
    if (!asset_catalog_contains(system, mapped.value)) {
      mapped = asset_map_source_ext(system, asset_map_path(system, path, nullptr, allocator), allocator);
    }
  } else {
    mapped = asset_map_source_ext(system, asset_map_path(system, path, nullptr, allocator), allocator);
  }
  key.path = mapped;
  key.hash = asset_hash_bytes(mapped.value, mapped.len);
  key.raw = raw;
  // A type name wins over type_hash, which is used only when no name is given.
  key.type_hash = type_name ? asset_type_hash(type_name) : type_hash;
  // Compression applies if the caller asks for it or if the type is marked as compressed. The
  // value is reduced to 0 or 1.
  key.compressed = compressed ? 1 : (asset_type_compressed(system, key.type_hash) ? 1 : 0);
  return key;
}

// Returns the mapped path as a string from system->allocator. The mapping may look at the disk.
char* asset_resolve_path(AssetSystem* system, const char* path) {
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  String m = asset_map_source_ext(system, asset_map_path(system, path, nullptr, &scratch), &scratch);
  // The copy must be made before the scope ends, since m may point into scratch memory that is
  // released there.
  char* out = cstr_dup_n(&system->allocator, m.value, m.len);
  temp_scope_end(&scope);
  return out;
}

// Tries the mapping that needs no disk access first, so an asset that is already loaded under its
// cooked path is found without a file check.
u64 asset_find_ready_handle(AssetSystem* system, const char* path) {
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  u32 added = 0;
  String m = asset_map_source_ext(system, asset_map_path(system, path, &added, &scratch), &scratch);
  u64 h = asset_find_ready(system, m.value);
  // A second attempt makes sense only if the first path was a guess. When added is 0, mapping
  // again would give the same path and the same miss.
  if (!h && added) {
    m = asset_map_source_ext(system, asset_map_path(system, path, nullptr, &scratch), &scratch);
    h = asset_find_ready(system, m.value);
  }
  temp_scope_end(&scope);
  return h;
}

AssetEntry* asset_find_ready_entry(AssetSystem* system, const char* path) {
  // The mapping may look at the disk; callers that hold the lock pay for it.
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);
  u32 added = 0;
  AssetEntry* found = nullptr;
  // Pass 0 maps without the disk; pass 1 maps with it, and runs only if pass 0 had to guess and
  // found nothing ready.
  for (u32 pass = 0; pass < 2 && !found; ++pass) {
    if (pass == 1 && !added) break;
    String m = asset_map_source_ext(system, asset_map_path(system, path, pass == 0 ? &added : nullptr, &scratch), &scratch);
    u32 hash = asset_hash_bytes(m.value, m.len);
    // Raw and non-raw entries are indexed separately under the same path and hash, so both are
    // tried, non-raw first.
    for (u32 raw = 0; raw < 2 && !found; ++raw) {
      u64 h = asset_index_find(system, hash, raw, m.value, m.len);
      AssetEntry* e = h ? asset_entry_get(system, h) : nullptr;
      if (e) {
        if (e->state == ASSET_READY) found = e;
        // An entry that exists but is not ready also ends the inner loop, so a raw entry is not
        // used in place of a non-raw one that is still on its way. A second pass can still follow.
        break;
      }
    }
  }
  temp_scope_end(&scope);
  return found;
}

// Compressed files sit under cooked/, so an assets/ prefix is replaced: "assets/a.bin" with suffix
// ".z" gives "cooked/a.bin.z". Other paths just get the suffix appended.
String asset_compressed_path(String path, const char* suffix, Allocator* allocator) {
  if (starts_with(path, "assets/")) return string_formatf(allocator, "cooked/%%", String{path.value + 7, path.len - 7}, suffix);
  return string_formatf(allocator, "%%", path, suffix);
}

// ---------------------------------------------------------------------------------------------
// Source extensions

static char* rule_qxt(const char* path, Allocator* a, const char*, u32) { return asset_cooked_path_qxt(path, a); }
// The rules in this group adapt path functions to the AssetSourceExtFn signature. They ignore the
// extension arguments because the path is all they need.
static char* rule_model(const char* path, Allocator* a, const char*, u32) { return asset_cooked_variant_path(path, a); }
static char* rule_file(const char* path, Allocator* a, const char*, u32) { return asset_cooked_path(path, a); }
static char* rule_shader(const char* path, Allocator* a, const char*, u32) { return shader_asset_load_callback(path, a); }

// The ext pointer is stored, not its text, so the string must outlive the system's use of the
// table. Adding an extension that is already present has no effect on lookups, since the earlier
// entry matches first.
void asset_add_source_ext(AssetSystem* system, const char* ext, AssetSourceExtFn fn) {
  // Growth may replace the array, so pointers into source_exts must not be kept across a call. It
  // also covers the first call, when count and capacity are both 0.
  if (system->source_ext_count == system->source_ext_capacity) {
    system->source_exts = (AssetSourceExt*)asset_list_grow(system, system->source_exts, &system->source_ext_capacity,
                                                           sizeof(AssetSourceExt));
  }
  system->source_exts[system->source_ext_count++] = AssetSourceExt{ext, cstr_len(ext), fn};
}

// Extensions include their dot, as they are compared with the whole result of
// string_path_extension.
void asset_register_source_exts(AssetSystem* system) {
  asset_add_source_ext(system, ".qxt", rule_qxt);
  static const char* const models[] = {".glb", ".vrm", ".gltf", ".fbx"};
  for (const char* e : models) asset_add_source_ext(system, e, rule_model);
  static const char* const files[] = {".png", ".jpg", ".jpeg", ".webp", ".wav", ".flac", ".mp3", ".hdr", ".ttf", ".otf"};
  for (const char* e : files) asset_add_source_ext(system, e, rule_file);
  asset_add_source_ext(system, ".glsl", rule_shader);
}

// ---------------------------------------------------------------------------------------------
// Catalog

static u32 catalog_key(const char* path, u32 len) {
  u32 h = asset_hash_bytes(path, len);
  // Key 0 marks an empty slot, so a hash of 0 is stored as 1. Building and lookup both go through
  // here and so agree.
  return h ? h : 1;
}

// Answers false until catalog_ready is set. The acquire load pairs with the release store in
// asset_catalog_read, so the tables are fully visible once the flag is seen.
bool asset_catalog_contains(AssetSystem* system, const char* path) {
  if (!path || !__atomic_load_n(&system->catalog_ready, __ATOMIC_ACQUIRE)) return false;
  u32 len = cstr_len(path);
  u32 key = catalog_key(path, len);
  // The offset counts from the entries field itself, not from the start of the blob.
  // asset_catalog_build has already validated it.
  const AssetCatalogEntryBlob* entries = (const AssetCatalogEntryBlob*)((const u8*)&system->catalog->entries +
                                                                        system->catalog->entries.offset);
  // Linear probing that wraps through the mask and stops at the first empty slot. With a mask of
  // 7, a key whose low bits are 7 tries slot 7, then 0, then 1.
  for (u32 i = key & system->catalog_mask; system->catalog_keys[i]; i = (i + 1) & system->catalog_mask) {
    if (system->catalog_keys[i] != key) continue;
    const AssetCatalogEntryBlob* e = &entries[system->catalog_indices[i]];
    // Equal keys can come from different paths, so the text decides; on a mismatch the probe goes
    // on.
    if (string_eq_n(blob_string_get(&e->path), e->path.len, path, len)) return true;
  }
  return false;
}

// Returns true once the index is usable and can be called repeatedly until then. While the catalog
// asset is still loading it returns false and changes nothing.
bool asset_catalog_read(AssetSystem* system) {
  if (__atomic_load_n(&system->catalog_ready, __ATOMIC_ACQUIRE)) return true;
  if (!system->catalog_handle) return false;
  // The lock covers only the read of the entry's state, data and size. Building the index and
  // reading the project file happen after it is released.
  mutex_lock(system->mutex);
  AssetEntry* e = asset_entry_get(system, system->catalog_handle);
  bool ready = e && e->state == ASSET_READY && e->data;
  const void* data = ready ? e->data : nullptr;
  u32 size = ready ? e->size : 0;
  mutex_unlock(system->mutex);
  if (!ready) return false;

  if (!asset_catalog_build(system, data, size)) {
    // With the handle cleared, later calls return at the check above instead of validating and
    // logging the same bad data again.
    system->catalog_handle = 0;  // not looked at again
    return false;
  }
  system->roots = asset_roots_load(ASSET_PROJECT_FILE, &system->allocator);
  // Must come last: setting the flag publishes the index and the roots to other threads.
  __atomic_store_n(&system->catalog_ready, 1u, __ATOMIC_RELEASE);
  return true;
}

// Builds an open-addressing hash index from path to entry number. The index keeps pointing into
// data, so that memory must stay valid while the catalog is in use. Building alone does not enable
// lookups, because catalog_ready is set by asset_catalog_read.
bool asset_catalog_build(AssetSystem* system, const void* data, u32 size) {
  // The catalog may come from a mod or over HTTP: check every offset before the index reads it.
  const AssetCatalogBlob* cat = (const AssetCatalogBlob*)data;
  const char* reason = nullptr;
  u32 count = 0;
  const AssetCatalogEntryBlob* entries = nullptr;
  bool valid = blob_validate_ex(data, size, &type_info_asset_catalog_blob, &reason);
  // A catalog without entries is valid. It yields an empty index in which every lookup misses.
  if (valid && cat->entries.size) {
    entries = (const AssetCatalogEntryBlob*)blob_ptr_get(&cat->entries, "AssetCatalogEntryBlob",
                                                         sizeof(AssetCatalogEntryBlob), &count);
    if (!entries) valid = false, reason = "entries are not AssetCatalogEntryBlob records";
  }
  if (!valid) {
    LOG_ERROR(ASSET_LOG, "assets: % refused: %; paths are found on disk instead", ASSET_CATALOG_PATH, reason);
    return false;
  }

  // Slots double until at least half stay empty, which guarantees that probing reaches an empty
  // slot. For 100 entries, a table of 128 is too small and 256 is enough. The mask works only if
  // the starting size is a power of two.
  u32 slots = ASSET_CATALOG_MIN_SLOTS;
  while (slots < 2ull * count) slots *= 2;
  // Both the insertion loop and the lookup read key 0 as a free slot, so keys must start out
  // zeroed.
  u32* keys = (u32*)system->allocator.alloc(system->allocator.ctx, (u64)slots * 4, 16, 1);
  u32* indices = (u32*)system->allocator.alloc(system->allocator.ctx, (u64)slots * 4, 16, 1);
  u32 mask = slots - 1;
  for (u32 n = 0; n < count; ++n) {
    // Entries with an empty path are left out of the index but still count, so the stored numbers
    // match positions in the blob.
    if (entries[n].path.len == 0) continue;
    u32 key = catalog_key(blob_string_get(&entries[n].path), entries[n].path.len);
    u32 i = key & mask;
    while (keys[i]) i = (i + 1) & mask;
    keys[i] = key;
    indices[i] = n;
  }
  system->catalog = cat;
  system->catalog_entry_count = count;
  system->catalog_keys = keys;
  system->catalog_indices = indices;
  system->catalog_mask = mask;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Roots

static String trim_slashes(String s) {
  while (s.len && (s.value[s.len - 1] == '/' || s.value[s.len - 1] == '\\')) s.len--;
  // Only the view is shortened; nothing is copied. A string of nothing but slashes becomes empty,
  // which asset_roots_load treats as not set.
  return s;
}

// A null value is replaced by "" so that an empty String can be copied too.
static char* dup_cstr(String s, Allocator* allocator) { return cstr_dup_n(allocator, s.value ? s.value : "", s.len); }

static String blob_text(const StringBlob* s) { return String{blob_string_get(s), s->len}; }

// Lists the folders that "@engine" and "@module:name" stand for. The array and its strings come
// from allocator; everything else is scratch. A missing or unreadable project file still gives a
// usable result, which then holds an engine root at most.
AssetSourceRoots asset_roots_load(const char* project_path, Allocator* allocator) {
  AssetSourceRoots roots{};
  // Passing the caller's arena asks for a different scratch arena. If both were the same, ending
  // the scope would release the returned roots.
  Arena* arena = tctx_scratch_arena(allocator_get_arena(allocator));
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator scratch;
  arena_allocator(&scratch, arena);

  const QxProjectConfig* project = nullptr;
  // Having no project file is not an error and is not logged; only one that exists but cannot be
  // read or parsed is.
  if (os_file_exists(project_path)) {
    ByteBuffer b = os_read_file(project_path, &scratch);
    u32 size = 0;
    if (b.ok) {
      project = (const QxProjectConfig*)qxtext_parse_to_blob(String{(const char*)b.data, b.size},
                                                             &type_info_qx_project_config, &size, &scratch);
    }
    if (!project) {
      LOG_ERROR(ASSET_LOG, "assets: % does not parse; catalog sources under the engine and modules will not resolve",
                project_path);
    }
  }

  u32 module_count = 0;
  const StringBlob* modules = nullptr;
  if (project && project->modules.size) {
    modules = (const StringBlob*)blob_ptr_get(&project->modules, "StringBlob", sizeof(StringBlob), &module_count);
  }
  // One slot per module plus one for the engine, so three modules reserve four. Skipped roots
  // leave slots unused, and roots.count tells how many are filled.
  roots.items = (AssetSourceRoot*)allocator->alloc(allocator->ctx, sizeof(AssetSourceRoot) * (module_count + 1), 16, 1);

  // Engine root: the project's engine folder, else the first folder here with an SDK file.
  String engine = project ? trim_slashes(blob_text(&project->engine)) : String{nullptr, 0};
  // A src/engine folder here means that the engine is the current directory, so no search is made
  // and no root is added.
  if (engine.len == 0 && !os_dir_exists("src/engine")) {
    PathList dirs = os_list_dirs(".", &scratch);
    const char* best = nullptr;
    for (u32 i = 0; i < dirs.count; ++i) {
      String name = string_path_filename(string_from_cstr(dirs.items[i]));
      String sdk = string_path_join(name, STR_LIT(ASSET_SDK_FILE), &scratch);
      if (!os_file_exists(string_to_cstr(sdk, &scratch))) continue;
      const char* candidate = string_to_cstr(name, &scratch);
      // Taking the smallest name makes the choice repeatable: with "sdk-a" and "sdk-b" present,
      // "sdk-a" wins whatever the listing order.
      if (!best || strcmp(candidate, best) < 0) best = candidate;  // listings are unordered
    }
    if (best) engine = trim_slashes(string_from_cstr(best));
  }
  // The current directory needs no root of its own, so "." is left out.
  if (engine.len && !string_eq(engine, STR_LIT("."))) {
    roots.items[roots.count++] = AssetSourceRoot{cstr_dup_n(allocator, "@engine", 7), dup_cstr(engine, allocator)};
  }

  for (u32 i = 0; i < module_count; ++i) {
    String folder = trim_slashes(blob_text(&modules[i]));
    if (folder.len == 0) continue;
    String file = string_formatf(&scratch, "%/module.qxt", folder);
    String name{nullptr, 0};
    ByteBuffer b = os_read_file(file.value, &scratch);
    if (b.ok) {
      u32 size = 0;
      const QxModuleConfig* m = (const QxModuleConfig*)qxtext_parse_to_blob(String{(const char*)b.data, b.size},
                                                                            &type_info_qx_module_config, &size, &scratch);
      if (m) name = blob_text(&m->name);
    }
    // A module whose file is missing, does not parse or has no name is called after its folder:
    // "modules/water/" gives "@module:water".
    if (name.len == 0) name = string_path_filename(folder);
    // Formatted with allocator rather than scratch because the root keeps this string after the
    // scope ends.
    String root_name = string_formatf(allocator, "@module:%", name);
    roots.items[roots.count++] = AssetSourceRoot{(char*)root_name.value, dup_cstr(folder, allocator)};
  }
  temp_scope_end(&scope);
  return roots;
}
