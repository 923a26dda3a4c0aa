// Paths: the mapping table (cooked, assets, shaders, bare game paths, upper-case extensions,
// remote roots), the cooked-name rules, the catalog and its index, and the source roots.
#include <gtest/gtest.h>
#include <string.h>

#include "asset_test_util.h"
#include "engine/assets/asset_cooked_paths.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_types.h"

namespace {

// A catalog blob listing the given cooked names.
std::string make_catalog(const std::vector<std::string>& paths, u32 entry_typehash = 0) {
  // The blob is laid out as the root, then n entry records, then the path strings with a
  // terminating zero after each. This first pass adds up sizes and keeps the absolute position of
  // each string in `at`, because the buffer is allocated once and the records need those positions
  // when they are written.
  u32 n = (u32)paths.size();
  u32 size = sizeof(AssetCatalogBlob) + n * sizeof(AssetCatalogEntryBlob);
  std::vector<u32> at;
  for (const std::string& p : paths) {
    at.push_back(size);
    size += (u32)p.size() + 1;
  }
  // Rounds the size up to a multiple of 16, so 100 becomes 112. The buffer is zero-filled, which
  // supplies the string terminators, the padding and, for an empty list, an all-zero `entries`
  // field.
  size = (size + 15) & ~15u;
  std::string bytes(size, '\0');
  AssetCatalogBlob* root = (AssetCatalogBlob*)bytes.data();
  if (n) {
    // The offset counts from the `entries` field itself, not from the start of the blob, and
    // `size` is in bytes rather than in elements.
    root->entries.offset = (i32)(sizeof(AssetCatalogBlob) - offsetof(AssetCatalogBlob, entries));
    root->entries.size = n * sizeof(AssetCatalogEntryBlob);
    root->entries.type_size = sizeof(AssetCatalogEntryBlob);
    // Passing 0 writes the correct element hash; another value lets a test forge a catalog that is
    // wrong in this one field.
    root->entries.typehash = entry_typehash ? entry_typehash : reflect_typehash("AssetCatalogEntryBlob");
  }
  for (u32 i = 0; i < n; ++i) {
    u32 rec = sizeof(AssetCatalogBlob) + i * sizeof(AssetCatalogEntryBlob);
    AssetCatalogEntryBlob e{};
    // The string offset counts from the start of its own record, hence `at[i] - rec`. The length
    // leaves out the terminator.
    e.path = StringBlob{(i32)(at[i] - rec), (u32)paths[i].size()};
    e.type_id = reflect_typehash("TextureBlobAsset");
    memcpy(&bytes[rec], &e, sizeof(e));
    memcpy(&bytes[at[i]], paths[i].data(), paths[i].size());
  }
  blob_header_fill(&root->header, "AssetCatalogBlob", size);
  return bytes;
}

// Builds a request key as the asset system would and returns its path. Passing `probe_later` does
// two things: it asks for the deferred form of the mapping and receives the flag. The key is
// allocated in a temp arena, so the path is copied into a std::string before the scope ends. Each
// call also checks that the hash covers the mapped path and not the path that was asked for.
std::string key_of(AssetSystem* s, const char* path, u32 raw = 0, u32* probe_later = nullptr) {
  Arena* a = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, a);
  Allocator alloc;
  arena_allocator(&alloc, a);
  AssetRequestKey k = asset_request_make(s, path, nullptr, raw, 0, 0, probe_later ? 1 : 0, &alloc);
  if (probe_later) *probe_later = k.probe_later;
  std::string out(k.path.value, k.path.len);
  EXPECT_EQ(k.hash, asset_hash_bytes(out.data(), out.size()));
  temp_scope_end(&scope);
  return out;
}

// The URL is the one field set here: nullptr gives the local system of the mapping table, a URL
// gives the remote one.
AssetSystem* system_with(const char* remote_url) {
  AssetSystemCreateDesc d{};
  d.remote_url = remote_url;
  return make_test_system(&d);
}

}  // namespace

TEST(AssetPaths, MappingTable) {
  TempCwd cwd;
  LaneRig rig(1);
  // These files decide the bare-path rows. `only_assets.bin` exists under assets/ alone and keeps
  // that folder in its key, while `both.bin` has a cooked copy and maps to it. `found.glb` also
  // exists under assets/ alone, yet its key is a cooked name, because the model rule rewrites the
  // assets path afterwards.
  write_file("assets/tabletop/models/k/found.glb", "x");
  write_file("assets/data/only_assets.bin", "x");
  write_file("cooked/data/both.bin", "x");
  write_file("assets/data/both.bin", "x");
  write_file("assets/x.qxt", "x");
  AssetSystem* local = system_with(nullptr);
  AssetSystem* remote = system_with("http://127.0.0.1:9/");
  struct Row {
    AssetSystem* system;
    const char* path;
    u32 raw;
    const char* key;
  } rows[] = {
      // The assets folder keeps its name locally; the rule turns sources into cooked names.
      {local, "assets/a.png", 0, "cooked/a.qxa"},
      {local, "/assets/a.png", 0, "cooked/a.qxa"},
      {local, "\\assets/ui/icon.png", 0, "cooked/ui/icon.qxa"},
      {local, "cooked/ui/icon.png", 0, "cooked/ui/icon.qxa"},
      {local, "assets/materials/wood.qxt", 0, "cooked/materials/wood.qxa"},
      {local, "assets/menus/a.qxt.qxt", 0, "cooked/menus/a.qxa.qxa"},
      {local, "cooked/plain.qxa", 0, "cooked/plain.qxa"},
      // Shader sources keep their folder and go to the shader rule.
      {local, "shaders/sky.glsl", 0, "cooked/shaders/sky_vulkan.qxa"},
      {local, "shaders/renderer/standard.glsl", 0, "cooked/shaders/standard_vulkan.qxa"},
      // Bare game paths: cooked unless only the assets folder has the file.
      {local, "tabletop/models/k/y.glb", 0, "cooked/tabletop/models/k/y/y.qxa"},
      {local, "tabletop/models/k/found.glb", 0, "cooked/tabletop/models/k/found/found.qxa"},
      {local, "tabletop/thumbs/k/n.png", 0, "cooked/tabletop/thumbs/k/n.qxa"},
      {local, "data/only_assets.bin", 0, "assets/data/only_assets.bin"},
      {local, "data/both.bin", 0, "cooked/data/both.bin"},
      {local, "data/nowhere.bin", 0, "cooked/data/nowhere.bin"},
      {local, "chair.vrm", 0, "cooked/chair/chair.qxa"},
      // Extensions match exactly: upper case has no rule.
      {local, "assets/ui/icon.PNG", 0, "assets/ui/icon.PNG"},
      {local, "tabletop/a.Glb", 0, "cooked/tabletop/a.Glb"},
      // Raw requests skip the rules.
      {local, "assets/ui/icon.png", 1, "assets/ui/icon.png"},
      // Remote roots: everything under cooked/, no disk probing.
      {remote, "assets/x.qxt", 0, "cooked/x.qxa"},
      {remote, "data/only_assets.bin", 0, "cooked/data/only_assets.bin"},
      {remote, "assets/ui/icon.png", 1, "cooked/ui/icon.png"},
      {remote, "shaders/sky.glsl", 0, "cooked/shaders/sky_vulkan.qxa"},
  };
  for (const Row& r : rows) {
    // Some paths appear for both systems with different keys, such as data/only_assets.bin, so the
    // failure message says which system it was.
    EXPECT_EQ(key_of(r.system, r.path, r.raw), r.key) << r.path << (r.system == remote ? " (remote)" : "");
  }

  // The base mapping alone: the assets copy of a bare model path, and the probe-later form.
  Allocator alloc;
  arena_allocator(&alloc, tctx_get()->temp[1]);
  // The table above expects a cooked name for this same path. Here the result is still the assets
  // file, which shows that choosing the folder and applying the cooked-name rule are separate
  // steps.
  EXPECT_STREQ(asset_map_path(local, "tabletop/models/k/found.glb", nullptr, &alloc).value,
               "assets/tabletop/models/k/found.glb");
  u32 later = 0;
  // With a flag to write to, the mapping gives the cooked form and sets the flag instead of
  // settling on the assets file. Without the flag, the same request gave
  // assets/data/only_assets.bin in the table.
  EXPECT_STREQ(asset_map_path(local, "data/only_assets.bin", &later, &alloc).value, "cooked/data/only_assets.bin");
  EXPECT_EQ(later, 1u);
  later = 0;
  // A path that already names its folder leaves nothing to look up on disk, so the flag comes back
  // as 0 even when a deferred probe was asked for.
  EXPECT_EQ(key_of(local, "assets/a.png", 0, &later), "cooked/a.qxa");
  EXPECT_EQ(later, 0u);
  // The extension is appended and a leading assets/ becomes cooked/; a path already under cooked/
  // keeps its folder.
  EXPECT_STREQ(asset_compressed_path(STR_LIT("assets/anim/x"), ".zst", &alloc).value, "cooked/anim/x.zst");
  EXPECT_STREQ(asset_compressed_path(STR_LIT("cooked/y"), ".zst", &alloc).value, "cooked/y.zst");
}

TEST(AssetPaths, CookedNameRules) {
  LaneRig rig(1);
  Allocator alloc;
  arena_allocator(&alloc, tctx_get()->temp[1]);
  struct Row {
    // The four rules share one signature, so one table can run them all. The variant rule repeats
    // the stem as a folder: chair.glb becomes chair/chair.qxa. The plain rule adds .qxa when there
    // is no extension, and a dot in a folder name, as in a.b/c.png, does not count as one. The qxt
    // rule replaces each .qxt, and the shader rule drops the source folders.
    char* (*rule)(const char*, Allocator*);
    const char* path;
    const char* cooked;
  } rows[] = {
      {asset_cooked_variant_path, "assets/models/chair.glb", "cooked/models/chair/chair.qxa"},
      {asset_cooked_variant_path, "chair.vrm", "cooked/chair/chair.qxa"},
      {asset_cooked_path, "assets/ui/icon.png", "cooked/ui/icon.qxa"},
      {asset_cooked_path, "cooked/ui/icon.png", "cooked/ui/icon.qxa"},
      {asset_cooked_path, "assets/x", "cooked/x.qxa"},
      {asset_cooked_path, "assets/a.b/c.png", "cooked/a.b/c.qxa"},
      {asset_cooked_path_qxt, "assets/materials/wood.qxt", "cooked/materials/wood.qxa"},
      {asset_cooked_path_qxt, "assets/menus/a.qxt.qxt", "cooked/menus/a.qxa.qxa"},
      {shader_asset_load_callback, "shaders/deep/fog.glsl", "cooked/shaders/fog_vulkan.qxa"},
  };
  for (const Row& r : rows) EXPECT_STREQ(r.rule(r.path, &alloc), r.cooked) << r.path;
  // The variant hash is written in hex without padding: 0xabc0123 gives seven digits, not eight.
  EXPECT_STREQ(shader_asset_path("standard", 0xabc0123, &alloc), "cooked/shaders/standard_abc0123_vulkan.qxa");
  // The root and its slash alone are not stripped.
  String bare = cooked_path_strip_root(&COOKED_PATH_RULE, STR_LIT("assets/"));
  // Stripping would leave an empty name here, so the input comes back whole.
  EXPECT_EQ(std::string(bare.value, bare.len), "assets/");
}

TEST(AssetPaths, CatalogIndexAndLookups) {
  TempCwd cwd;
  LaneRig rig(1);
  // Empty catalog: 16 empty slots, every look-up false.
  {
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 0;
    write_file("cooked/catalog.qxa", make_catalog({}));
    AssetSystem* s = make_test_system(&d);
    EXPECT_FALSE(asset_catalog_read(s));  // not loaded yet
    // One frame is enough to finish the load: the same read fails before it and succeeds after it.
    rig.frame(s);
    ASSERT_TRUE(asset_catalog_read(s));
    // The mask is the slot count minus one, so the count is a power of two and does not drop to
    // zero for an empty catalog.
    EXPECT_EQ(s->catalog_mask + 1, 16u);
    // Key 0 marks a free slot.
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(s->catalog_keys[i], 0u);
    EXPECT_FALSE(asset_catalog_contains(s, "cooked/a.qxa"));
    EXPECT_FALSE(asset_catalog_contains(s, nullptr));
    EXPECT_EQ(s->roots.count, 0u);  // no project file, no engine folder here
  }
  // A catalog that lists a cooked name wins over a copy in the assets folder.
  {
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 0;
    std::vector<std::string> names;
    // Twenty names here and one below make 21 entries.
    for (int i = 0; i < 20; ++i) names.push_back("cooked/c/" + std::to_string(i) + ".qxa");
    names.push_back("cooked/b/c.bin");
    write_file("cooked/catalog.qxa", make_catalog(names));
    // The listed cooked/b/c.bin is not written to disk; the assets copy is the one that exists.
    // The two key checks below can therefore tell a disk answer from a catalog answer, and the
    // first has to run before the frame that loads the catalog.
    write_file("assets/b/c.bin", "x");
    AssetSystem* s = make_test_system(&d);
    EXPECT_EQ(key_of(s, "b/c.bin"), "assets/b/c.bin");  // before the index: the disk decides
    rig.frame(s);
    ASSERT_TRUE(asset_catalog_read(s));
    // 64 is the first power of two that is at least twice 21; 32 slots would be about two thirds
    // full.
    EXPECT_EQ(s->catalog_mask + 1, 64u);
    for (const std::string& n : names) EXPECT_TRUE(asset_catalog_contains(s, n.c_str())) << n;
    EXPECT_FALSE(asset_catalog_contains(s, "cooked/c/20.qxa"));
    EXPECT_EQ(key_of(s, "b/c.bin"), "cooked/b/c.bin");
  }
  // A catalog whose entries have the wrong element type is refused with a message, not a stop.
  {
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 0;
    // Header, sizes and strings are well formed, so the element hash 1234 is what gets this
    // catalog refused.
    write_file("cooked/catalog.qxa", make_catalog({"cooked/a.qxa"}, 1234));
    AssetSystem* s = make_test_system(&d);
    rig.frame(s);
    LogCapture log;
    EXPECT_FALSE(asset_catalog_read(s));
    // The second read must fail as well, but without repeating the message: the count below stays
    // at one.
    EXPECT_FALSE(asset_catalog_read(s));
    EXPECT_EQ(log.count("assets: catalog.qxa refused"), 1u);
    EXPECT_FALSE(asset_catalog_contains(s, "cooked/a.qxa"));
  }
}

TEST(AssetPaths, SourceRootsFromProjectAndModules) {
  TempCwd cwd;
  LaneRig rig(1);
  Allocator alloc;
  arena_allocator(&alloc, tctx_get()->temp[1]);
  // Joins name and directory into one string per root, so a single comparison covers both fields
  // and the order of the roots.
  auto names = [](const AssetSourceRoots& r) {
    std::vector<std::string> out;
    for (u32 i = 0; i < r.count; ++i) out.push_back(std::string(r.items[i].name) + "=" + r.items[i].directory);
    return out;
  };
  // The declared name differs from the folder name, which shows that the root is named after the
  // module's own `name`. The next module has no name and falls back to the last part of its
  // folder.
  write_file("mods/terrain/module.qxt", "type QxModuleConfig\nversion 1\n---\nname \"vorel\"\n");
  write_file("mods/unnamed/module.qxt", "type QxModuleConfig\nversion 1\n---\ndescription \"no name\"\n");
  write_file("p1.qxt", "type QxProjectConfig\nversion 1\n---\nname \"game\"\nengine \"engine_dir/\"\n"
                       "modules 3 \"mods/terrain\" \"mods/unnamed/\" \"\"\n");
  // Trailing slashes are dropped and the empty third module adds no root. No engine_dir folder was
  // created, so a named engine is listed without having to exist.
  EXPECT_EQ(names(asset_roots_load("p1.qxt", &alloc)),
            (std::vector<std::string>{"@engine=engine_dir", "@module:vorel=mods/terrain", "@module:unnamed=mods/unnamed"}));
  // engine "." adds no engine root.
  write_file("p2.qxt", "type QxProjectConfig\nversion 1\n---\nengine \".\"\n");
  EXPECT_TRUE(names(asset_roots_load("p2.qxt", &alloc)).empty());
  // Without an engine folder named, the first folder holding an SDK file is taken.
  write_file("sdk_b/qxsdk.qxt", "x");
  // sdk_b is written before sdk_a, so the result below depends on name order and not on creation
  // order.
  write_file("sdk_a/qxsdk.qxt", "x");
  EXPECT_EQ(names(asset_roots_load("missing.qxt", &alloc)), (std::vector<std::string>{"@engine=sdk_a"}));
  // An unreadable project is reported and the search goes on without it.
  write_file("bad.qxt", "type QxProjectConfig\nversion 1\n");
  LogCapture log;
  // This project lacks the `---` line that the other project files have. The result equals that of
  // a missing project: the SDK search still finds sdk_a.
  EXPECT_EQ(names(asset_roots_load("bad.qxt", &alloc)), (std::vector<std::string>{"@engine=sdk_a"}));
  EXPECT_TRUE(log.contains("assets: bad.qxt does not parse; catalog sources under the engine and modules will not resolve"));
}

TEST(AssetTypes, TableHashesAndNames) {
  LaneRig rig(1);
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 0;
  d.skip_source_extensions = 1;
  AssetSystem* s = make_test_system(&d);
  // The built-in table, then the test type the helper added.
  ASSERT_EQ(s->type_count, ASSET_BUILTIN_TYPE_COUNT + 1);
  BlobAssetHeader h{};
  // The header's hash comes from the type name; the size 56 plays no part in the comparison.
  blob_header_fill(&h, "ModelBlobAsset", 56);
  EXPECT_EQ(s->types[0].type_hash, h.asset_type_hash);
  // FNV-1a worked out by hand, xor first and then multiply in 32 bits. The engine returns the same
  // value widened to 64 bits.
  u32 fnv = 0x811c9dc5u;
  for (const char* p = "ModelBlobAsset"; *p; ++p) fnv = (fnv ^ (u8)*p) * 16777619u;
  EXPECT_EQ(asset_type_hash("ModelBlobAsset"), (u64)fnv);
  const char* compressed[] = {"AnimationBlobAsset", "UIFontPageBlobAsset", "EntityChunkBlobAsset", "PrefabBlobAsset"};
  u32 marked = 0;
  for (u32 i = 0; i < s->type_count; ++i) marked += s->types[i].compressed;
  // Together with the four look-ups below, the sum shows that no further type is marked as
  // compressed.
  EXPECT_EQ(marked, 4u);
  for (const char* c : compressed) EXPECT_TRUE(asset_type_compressed(s, asset_type_hash(c))) << c;
  EXPECT_FALSE(asset_type_compressed(s, asset_type_hash("ModelBlobAsset")));
  // Fixes the type's place in the table and checks that the look-up returns the table's own entry,
  // not a copy.
  EXPECT_EQ(asset_type_find(s, asset_type_hash("VfxBlobAsset")), &s->types[25]);
  EXPECT_EQ(asset_type_find(s, asset_type_hash("NoSuchBlob")), nullptr);
  EXPECT_EQ(s->source_ext_count, 0u);
  // The position in this list is the format number. Both 0 and 10, the first number past the known
  // formats, read as "unknown".
  const char* names[] = {"unknown", "bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc", "bc6h", "rgb9e5", "unknown"};
  for (u32 f = 0; f <= 10; ++f) EXPECT_STREQ(texture_compression_name(f), names[f]) << f;
}
