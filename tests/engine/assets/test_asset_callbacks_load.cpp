// Asset callbacks through the asset system: data-file probes in a temporary tree loaded to ready,
// a model -> materials -> textures -> KTX chain in one frame on 1 and 8 lanes, a font family with an
// empty style, blobs refused by validation, and the material readers on .qxt documents.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "asset_test_util.h"
#include "engine/assets/asset_callbacks.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_qxt.h"

namespace {

// Takes cooked blobs through a whole asset system and checks what the callbacks did: which data
// file a texture or clip picks, which handles land in which references, and which blobs validation
// refuses. qxt cooks a text document into blob bytes, a test writes them below a temporary working
// folder, load requests a path, and rig.frame or rig.settle brings the asset to ready or failed.
// Some tests skip the system and call the callbacks or material readers on the bytes directly.
// Validation depends on the global type table, so each test holds a Types, the last one only from
// its second half.
void ensure_types() {
  // One type stands for the whole set: if it is found, the table is taken as filled and nothing is
  // registered again.
  if (type_table_find(reflect_typehash("MaterialBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// The blob layouts registered for one test; the table is left as the other tests expect it.
struct Types {
  Types() { ensure_types(); }
  ~Types() { type_table_reset(); }
};

struct Heap {
  Heap() {
    arena = arena_create(MB(64), KB(64));
    arena_allocator(&alloc, arena);
  }
  ~Heap() { arena_destroy(arena); }
  Arena* arena;
  Allocator alloc;
};

// A cooked blob from a .qxt document (through the reader the cook uses).
std::string qxt(const TypeInfo* type, const std::string& body) {
  // The arena ends with this call, so the blob is copied into the returned string.
  Heap h;
  // The first lines name the type and version, "---" closes them, and the body follows.
  std::string text = std::string("type ") + type->name + "\nversion 1\n---\n" + body;
  u32 size = 0;
  void* blob = qxtext_parse_to_blob(String{text.data(), (u32)text.size()}, type, &size, &h.alloc);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. A document that does not parse gives an empty string.
  EXPECT_TRUE(blob) << text;
  return blob ? std::string((const char*)blob, size) : std::string();
}

// make_test_system leaves the built-in types out by default, so a base description with
// skip_builtin_types at 0 is passed to get them.
AssetSystem* builtin_system() {
  AssetSystemCreateDesc d{};
  d.skip_builtin_types = 0;
  return make_test_system(&d);
}

u64 load(AssetSystem* s, const char* path, const char* type = nullptr) {
  AssetLoadDesc d{};
  d.path = path;
  d.type_name = type;
  return asset_load(s, &d);
}

// The plain bytes go to a ".plain" name that is removed again, so a file at the bare path does not
// appear at any point and a probe can find the ".zst" alone.
void zstd_file(const std::string& path, const std::string& bytes) {
  write_file(path + ".plain", bytes);
  ASSERT_EQ(system(("zstd -q -f " + path + ".plain -o " + path + ".zst && rm " + path + ".plain").c_str()), 0);
}

// The reference right after the 56-byte blob header, where texture and audio clip blobs both keep
// the one to their data file.
const BlobAssetRef* first_ref(const void* blob) { return (const BlobAssetRef*)((const u8*)blob + 56); }

// The handle of a reference at `offset` inside a record (packed records hold them at 4-byte addresses).
u64 handle_at(const void* record, size_t offset) {
  u64 h;
  // Copied as bytes, because reading a u64 through a pointer aligned to 4 is undefined behaviour.
  memcpy(&h, (const u8*)record + offset + offsetof(BlobAssetRef, handle), 8);
  return h;
}

std::string texture_doc(const char* image, const char* format) {
  return std::string("image \"") + image + "\" u8\nformat " + format + "\nwidth 4\nheight 4\n";
}

}  // namespace

// Which data file a texture or clip depends on, for every arrangement of files the Part names,
// and each outcome loaded to ready through the asset system.
TEST(AssetCallbacksLoad, ProbeMatrixLoadsToReady) {
  Types types;
  // dep carries neither the root folder nor ".zst": cooked/t/w_bc7.ktx.zst on disk is expected as
  // /t/w_bc7.ktx, and assets/t/w.png as /t/w.png.
  struct Case {
    const char* name;
    const char* format;  // texture format, or "AUDIO_FORMAT_*"
    std::vector<std::string> plain;  // files as they are
    std::vector<std::string> zst;    // files stored compressed (".zst" added)
    const char* dep;                 // expected dependency path, or null (nothing found)
    u32 remote;
  } cases[] = {
      {"ktx_and_png", "TEX_FORMAT_BC7", {"assets/t/w.png"}, {"cooked/t/w_bc7.ktx"}, "/t/w_bc7.ktx", 0},
      {"png_only", "TEX_FORMAT_BC7", {"assets/t/w.png"}, {}, "/t/w.png", 0},
      {"jpg_only", "TEX_FORMAT_BC3", {"assets/t/w.jpg"}, {}, "/t/w.jpg", 0},
      {"jpeg_webp", "TEX_FORMAT_BC1", {"assets/t/w.jpeg", "assets/t/w.webp"}, {}, "/t/w.jpeg", 0},
      {"plain_ktx_is_not_loadable", "TEX_FORMAT_BC7", {"cooked/t/w_bc7.ktx", "assets/t/w.webp"}, {}, "/t/w.webp", 0},
      {"neither", "TEX_FORMAT_BC7", {}, {}, nullptr, 0},
      {"etc2_bc1", "TEX_FORMAT_ETC2", {}, {"cooked/t/w_bc1.ktx"}, "/t/w_bc1.ktx", 0},
      {"astc_bc1", "TEX_FORMAT_ASTC", {}, {"cooked/t/w_bc1.ktx"}, "/t/w_bc1.ktx", 0},
      {"bc5", "TEX_FORMAT_BC5", {}, {"cooked/t/w_bc5.ktx"}, "/t/w_bc5.ktx", 0},
      {"r16_before_raw", "TEX_FORMAT_RAW_R16", {}, {"cooked/t/w.r16", "cooked/t/w.raw"}, "/t/w.r16", 0},
      {"raw_only", "TEX_FORMAT_RAW_R16", {}, {"cooked/t/w.raw"}, "/t/w.raw", 0},
      {"rgba8_never_probes", "TEX_FORMAT_RGBA8", {}, {"cooked/t/w_rgba8.ktx"}, "/t/w_rgba8.ktx", 0},
      {"wav", "AUDIO_FORMAT_WAV", {}, {"cooked/t/w.wav"}, "/t/w.wav", 0},
      {"ogg_looks_for_wav", "AUDIO_FORMAT_OGG", {"assets/t/w.ogg"}, {"cooked/t/w.wav"}, "/t/w.wav", 0},
      {"qoa_plain", "AUDIO_FORMAT_QOA", {"assets/t/w.qoa"}, {}, "/t/w.qoa", 0},
      {"audio_missing", "AUDIO_FORMAT_WAV", {"assets/t/w.qoa"}, {}, nullptr, 0},
  };
  LaneRig rig(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    // All files of one case hold the same bytes, so the content shows that a file was read, while
    // the path check further down shows which one was picked.
    std::string payload = std::string("DATA:") + c.name;
    for (const std::string& f : c.plain) write_file(f, payload);
    for (const std::string& f : c.zst) zstd_file(f, payload);
    // The format name decides what is cooked: a prefix of "AUDIO" makes a clip, anything else a
    // texture.
    bool audio = strncmp(c.format, "AUDIO", 5) == 0;
    std::string blob =
        audio ? qxt(&type_info_audio_clip_blob_asset, std::string("audio \"/t/w\" u8\nfile_format ") + c.format + "\n")
              : qxt(&type_info_texture_blob_asset, texture_doc("/t/w", c.format));
    write_file("cooked/t/w.qxa", blob);
    // The callback's own answer, with no renderer and no remote.
    Heap h;
    AssetDependencyList list{};
    LogCapture log;
    if (audio) {
      asset_loader_audio_clip(&list, blob.data(), (u32)blob.size(), 0, &h.alloc);
    } else {
      asset_loader_texture(&list, blob.data(), (u32)blob.size(), 0, &h.alloc);
    }
    // Finding no file is not a failure. The callback logs it and lists nothing, and the blob still
    // becomes ready below with handle 0 in its reference.
    if (!c.dep) {
      EXPECT_EQ(list.count, 0u);
      EXPECT_TRUE(log.contains(audio ? "audio clip dep: no audio file found for /t/w" : "texture dep: no image found for /t/w"));
    } else {
      ASSERT_EQ(list.count, 1u);
      EXPECT_STREQ(list.items[0].path, c.dep);
    }
    // The same blob through the asset system.
    AssetSystem* s = builtin_system();
    u64 hnd = load(s, "cooked/t/w.qxa", audio ? "AudioClipBlobAsset" : "TextureBlobAsset");
    // One frame has to be enough for both the blob and the data file it depends on.
    rig.frame(s);
    ASSERT_TRUE(asset_is_ready(s, hnd));
    const void* data = asset_get_data(s, hnd);
    u64 dep = first_ref(data)->handle;
    if (!c.dep) {
      EXPECT_EQ(dep, 0u);
    } else {
      ASSERT_TRUE(asset_is_ready(s, dep));
      // For the ".zst" cases this also shows that the data was decompressed, since the payload is
      // compared in its plain form.
      EXPECT_EQ(std::string((const char*)asset_get_data(s, dep), payload.size()), payload);
    }
  }
}

TEST(AssetCallbacksLoad, RemoteProbesNothing) {
  Types types;
  TempCwd cwd;
  LaneRig rig(1);
  Heap h;
  std::string tex = qxt(&type_info_texture_blob_asset, texture_doc("/t/w", "TEX_FORMAT_BC7"));
  AssetDependencyList list{};
  // The 1 is the remote flag. The folder holds no files, yet the KTX path is listed, where the
  // local case "neither" lists nothing for the same format.
  asset_loader_texture(&list, tex.data(), (u32)tex.size(), 1, &h.alloc);
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.items[0].path, "/t/w_bc7.ktx");
  // RGBA8 names its KTX without looking, even when no such file exists.
  std::string rgba = qxt(&type_info_texture_blob_asset, texture_doc("/t/w", "TEX_FORMAT_RGBA8"));
  // The same list is passed again; a count of 1 shows that each call starts it over and does not
  // append.
  asset_loader_texture(&list, rgba.data(), (u32)rgba.size(), 0, &h.alloc);
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.items[0].path, "/t/w_rgba8.ktx");
  std::string clip = qxt(&type_info_audio_clip_blob_asset, "audio \"/t/w\" u8\nfile_format AUDIO_FORMAT_QOA\n");
  asset_loader_audio_clip(&list, clip.data(), (u32)clip.size(), 1, &h.alloc);
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.items[0].path, "/t/w.qoa");
  // The clip is requested as a plain file, matching the "qoa_plain" case above, which finds it
  // uncompressed.
  EXPECT_EQ(list.items[0].compressed, 0u);
}

// A model naming two materials that name textures whose KTX data lies beside them: ready in the
// frame it was requested, on one lane and on eight, with every handle in its reference.
TEST(AssetCallbacksLoad, ModelMaterialTextureChainInOneFrame) {
  Types types;
  for (u32 lanes : {1u, 8u}) {
    SCOPED_TRACE(lanes);
    TempCwd cwd;
    LaneRig rig(lanes);
    AssetSystem* s = builtin_system();
    // Three submeshes: seat has one without a material path and one of wood, legs has one of
    // metal. The empty path must be passed over without shifting the handles of the other two.
    write_file("cooked/m/chair.qxa",
               qxt(&type_info_model_blob_asset,
                   "meshes 2\n  name \"seat\"\n  submeshes 2\n    material \"\" MaterialBlobAsset\n\n"
                   "    material \"/mat/wood.qxa\" MaterialBlobAsset\n\n  name \"legs\"\n  submeshes 1\n"
                   "    material \"/mat/metal.qxa\" MaterialBlobAsset\n"));
    const char* mats[2][2] = {{"wood", "/tex/wood.qxa"}, {"metal", "/tex/metal.qxa"}};
    for (auto& m : mats) {
      std::string doc = std::string("shader_source \"shaders/lit.glsl\" 280 0\n") +
                        "properties 2\n  name \"albedo\"\n  type MAT_PROP_TEXTURE\n  texture \"" + m[1] +
                        "\" TextureBlobAsset\n\n  name \"rough\"\n  type MAT_PROP_FLOAT\n  f 0.5\n" +
                        "keywords 1\n  name \"NORMALMAP\"\n";
      std::string blob = qxt(&type_info_material_blob_asset, doc);
      write_file(std::string("cooked/mat/") + m[0] + ".qxa", blob);
      // The shader files the material needs, at the names the load opens.
      Heap h;
      AssetDependencyList list{};
      asset_deps_material(&list, blob.data(), (u32)blob.size(), 0, &h.alloc);
      // Three shader files come first and the albedo texture last. The texture is cooked
      // separately below, so stubs are written for the first three paths.
      ASSERT_EQ(list.count, 4u);
      for (u32 i = 0; i < 3; ++i) {
        // Asking the system for the path puts the stub exactly where the load will look. The
        // string comes from the system's allocator and is given back to it.
        char* path = asset_resolve_path(s, list.items[i].path);
        write_file(path, make_plain("ShaderStub", 64));
        s->allocator.free(s->allocator.ctx, path);
      }
      std::string image = std::string("/tex/") + m[0];
      write_file(std::string("cooked/tex/") + m[0] + ".qxa",
                 qxt(&type_info_texture_blob_asset, texture_doc(image.c_str(), "TEX_FORMAT_BC7")));
      zstd_file(std::string("cooked/tex/") + m[0] + "_bc7.ktx", std::string("KTX ") + m[0]);
    }
    u64 model = load(s, "cooked/m/chair.qxa", "ModelBlobAsset");
    // Model, material, texture and KTX are four levels deep, so the load step has to follow
    // dependencies as it discovers them and cannot take one level a frame.
    rig.frame(s);
    ASSERT_TRUE(asset_is_ready(s, model));
    const ModelBlobAsset* mb = (const ModelBlobAsset*)asset_get_data(s, model);
    u32 mn = 0, sn = 0;
    const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_ptr_get(&mb->meshes, "MeshBlobAsset", 108, &mn);
    ASSERT_EQ(mn, 2u);
    const SubMeshBlobAsset* seat = (const SubMeshBlobAsset*)blob_ptr_get(&meshes[0].submeshes, "SubMeshBlobAsset", 120, &sn);
    ASSERT_EQ(sn, 2u);
    // The submesh without a material path keeps handle 0.
    EXPECT_EQ(handle_at(&seat[0], offsetof(SubMeshBlobAsset, material)), 0u);
    const SubMeshBlobAsset* legs = (const SubMeshBlobAsset*)blob_ptr_get(&meshes[1].submeshes, "SubMeshBlobAsset", 120, &sn);
    // Wood is the second submesh of seat and metal the first of legs, the order in which the loop
    // below expects the two paths.
    u64 mat_handles[2] = {handle_at(&seat[1], offsetof(SubMeshBlobAsset, material)), handle_at(&legs[0], offsetof(SubMeshBlobAsset, material))};
    for (u32 k = 0; k < 2; ++k) {
      ASSERT_TRUE(asset_is_ready(s, mat_handles[k]));
      EXPECT_STREQ(asset_get_path(s, mat_handles[k]), k ? "cooked/mat/metal.qxa" : "cooked/mat/wood.qxa");
      const MaterialBlobAsset* mat = (const MaterialBlobAsset*)asset_get_data(s, mat_handles[k]);
      EXPECT_TRUE(asset_is_ready(s, mat->material_shader_handle));
      EXPECT_TRUE(asset_is_ready(s, mat->variant_handle));
      // The motion and LOD fade variants were not requested, so their handles stay 0 while the two
      // above are ready.
      EXPECT_EQ(mat->motion_variant_handle, 0u);
      EXPECT_EQ(mat->lod_fade_variant_handle, 0u);
      u32 pn = 0;
      const MaterialPropertyBlob* props = (const MaterialPropertyBlob*)blob_ptr_get(&mat->properties, "MaterialPropertyBlob", 36, &pn);
      ASSERT_EQ(pn, 2u);
      // Property 0 is albedo, the one with a texture; rough holds a float.
      u64 tex = handle_at(&props[0], offsetof(MaterialPropertyBlob, texture));
      ASSERT_TRUE(asset_is_ready(s, tex));
      const TextureBlobAsset* tb = (const TextureBlobAsset*)asset_get_data(s, tex);
      u64 ktx = tb->image.handle;
      ASSERT_TRUE(asset_is_ready(s, ktx));
      // Both files start with "KTX ", so the four bytes checked are the same for either material.
      EXPECT_EQ(std::string((const char*)asset_get_data(s, ktx), 4), "KTX ");
    }
  }
}

// A style without a path is not requested and keeps handle 0; the family loads.
TEST(AssetCallbacksLoad, FontFamilyWithEmptyStyleLoads) {
  Types types;
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = builtin_system();
  write_file("cooked/f/sans.qxa", make_plain("UIFontBlobAsset", 64));
  // Laid out by hand: the text reader writes references of 4-byte packed records through an
  // 8-byte aligned record type.
  std::string fam(256, '\0');
  // The 256 bytes are laid out as the root record at 0, three 28-byte styles from 80, and the font
  // path at 80 + 84 = 164. The zero fill ends the path string.
  UIFontFamilyBlobAsset root{};
  // An offset counts from its own field, so the position of styles is subtracted from 80. The size
  // is in bytes, 3 * 28 = 84, beside an element size of 28.
  root.styles = BlobPtr{(i32)(80 - offsetof(UIFontFamilyBlobAsset, styles)), 3 * 28, 28, reflect_typehash("FontStyleEntry")};
  const char* font = "/f/sans.qxa";
  u32 text_at = 80 + 3 * 28;
  memcpy(&fam[text_at], font, strlen(font));
  for (u32 i = 0; i < 3; ++i) {
    u32 at = 80 + 28 * i;
    u16 weight = (u16)(400 + 100 * i);
    memcpy(&fam[at], &weight, 2);
    // The middle style keeps its weight of 500, but its path stays all zero, which reads as empty.
    if (i == 1) continue;
    // Also counted from its own field at byte 4 of the style: style 0 at 80 stores 164 - 84 = 80,
    // and style 2 at 136 stores 164 - 140 = 24. Both reach the same text.
    StringBlob path{(i32)(text_at - (at + 4)), (u32)strlen(font)};
    memcpy(&fam[at + 4], &path, 8);
  }
  // Filled before root is copied into the buffer, so the copy carries the finished header with the
  // full size of 256.
  blob_header_fill(&root.header, "UIFontFamilyBlobAsset", fam.size());
  memcpy(&fam[0], &root, sizeof(root));
  write_file("cooked/f/family.qxa", fam);
  u64 h = load(s, "cooked/f/family.qxa", "UIFontFamilyBlobAsset");
  rig.frame(s);
  ASSERT_TRUE(asset_is_ready(s, h));
  const UIFontFamilyBlobAsset* f = (const UIFontFamilyBlobAsset*)asset_get_data(s, h);
  u32 n = 0;
  const FontStyleEntry* st = (const FontStyleEntry*)blob_ptr_get(&f->styles, "FontStyleEntry", 28, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_TRUE(asset_is_ready(s, handle_at(&st[0], offsetof(FontStyleEntry, font))));
  EXPECT_EQ(handle_at(&st[1], offsetof(FontStyleEntry, font)), 0u);
  // Two styles that name the same path must share one asset and so hold the same handle.
  EXPECT_EQ(handle_at(&st[2], offsetof(FontStyleEntry, font)), handle_at(&st[0], offsetof(FontStyleEntry, font)));
}

// A blob whose array carries the wrong element size fails its asset with the validation message
// before any callback reads it.
TEST(AssetCallbacksLoad, WrongElementSizeIsRefusedByValidation) {
  Types types;
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = builtin_system();
  std::string blob = qxt(&type_info_material_blob_asset,
                         "shader_source \"shaders/lit.glsl\" 0 0\nkeywords 1\n  name \"A\"\n");
  MaterialBlobAsset* m = (MaterialBlobAsset*)blob.data();
  // 16 bytes divide evenly into two 8-byte elements, so the array is consistent in itself and has
  // to be refused by comparison with the registered element size.
  m->keywords.type_size = 8;
  m->keywords.size = 16;
  write_file("cooked/bad.qxa", blob);
  // A mesh record is 108 bytes. With the element size set to 100 the array length is not a whole
  // number of elements either, so the log check below pins the message only as far as "array ".
  std::string model = qxt(&type_info_model_blob_asset, "meshes 1\n  name \"a\"\n");
  ((ModelBlobAsset*)model.data())->meshes.type_size = 100;
  write_file("cooked/badmodel.qxa", model);
  LogCapture log;
  u64 h = load(s, "cooked/bad.qxa");
  u64 h2 = load(s, "cooked/badmodel.qxa");
  rig.settle(s);
  EXPECT_EQ(asset_get_state(s, h), (u32)ASSET_FAILED);
  EXPECT_EQ(asset_get_state(s, h2), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("invalid asset: cooked/bad.qxa. refused by validation: array element size mismatch"));
  EXPECT_TRUE(log.contains("invalid asset: cooked/badmodel.qxa. refused by validation: array "));
}

// Material readers: the pass list, keyword strings, quality-drop masks and the validator.
TEST(AssetCallbacksLoad, MaterialReaders) {
  Types types;
  LaneRig rig(1);
  Heap h;
  // The first pass has an empty source and is left out of the result but still counted, so the
  // single entry that comes back has pass_index 1.
  std::string a = qxt(&type_info_material_blob_asset,
                      "passes 2\n  source \"\"\n\n  source \"shaders/outline.glsl\"\n  phase RENDERER_PHASE_SHADOW\n");
  MaterialPassEntry e[8];
  ASSERT_EQ(material_blob_read_passes((const MaterialBlobAsset*)a.data(), e, 8), 1u);
  EXPECT_EQ(e[0].pass_index, 1);
  EXPECT_EQ(e[0].phase, (u32)RENDERER_PHASE_SHADOW);
  EXPECT_STREQ(blob_string_get(e[0].shader_path), "shaders/outline.glsl");

  std::string b = qxt(&type_info_material_blob_asset,
                      "keywords 4\n  name \"N\"\n  value \"V\"\n\n  name \"M\"\n\n  name \"\"\n  value \"lost\"\n\n  name \"K\"\n"
                      "quality_drops 2\n  keyword \"M\"\n  below RENDERER_QUALITY_HIGH\n\n"
                      "  keyword \"K\"\n  below RENDERER_QUALITY_MEDIUM\n");
  const MaterialBlobAsset* mb = (const MaterialBlobAsset*)b.data();
  const char* kw[16];
  // A keyword with a value is joined to it, so N and V give "N_V". The one with an empty name is
  // dropped together with its value, and the rest come back sorted, which puts K first.
  u32 n = material_blob_read_keywords(mb, 0, kw, &h.alloc);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(kw[0], "K");
  EXPECT_STREQ(kw[1], "M");
  EXPECT_STREQ(kw[2], "N_V");
  // Below HIGH: active at LOW and MEDIUM; below MEDIUM: at LOW only.
  EXPECT_EQ(material_blob_quality_drop(mb, RENDERER_QUALITY_LOW), 3u);
  // Bit i stands for entry i of quality_drops: bit 0 is M, below HIGH, and bit 1 is K, below
  // MEDIUM. At MEDIUM only M's rule applies, giving 1; at LOW both do, giving 3.
  EXPECT_EQ(material_blob_quality_drop(mb, RENDERER_QUALITY_MEDIUM), 1u);
  EXPECT_EQ(material_blob_quality_drop(mb, RENDERER_QUALITY_HIGH), 0u);
  EXPECT_EQ(material_blob_quality_drop(mb, RENDERER_QUALITY_ULTRA), 0u);
  // The union over the quality levels, so both bits are set whatever the current level is.
  EXPECT_EQ(material_blob_quality_drop_mask(mb), 3u);
  // With bits 0 and 1 set, M and K are both left out and N_V alone remains.
  n = material_blob_read_keywords(mb, 3, kw, &h.alloc);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(kw[0], "N_V");
  {
    LogCapture log;
    EXPECT_TRUE(material_blob_validate_quality_drops(mb, "ok"));
    EXPECT_TRUE(log.lines.empty());
  }
  // Two separate errors in one list: a keyword the material does not have, and a threshold below
  // the lowest level, which could not match any level. Both messages are expected from a single
  // call, so the validator may not stop at the first.
  std::string c = qxt(&type_info_material_blob_asset,
                      "keywords 1\n  name \"A\"\nquality_drops 2\n  keyword \"B\"\n  below RENDERER_QUALITY_HIGH\n\n"
                      "  keyword \"A\"\n  below RENDERER_QUALITY_LOW\n");
  {
    LogCapture log;
    EXPECT_FALSE(material_blob_validate_quality_drops((const MaterialBlobAsset*)c.data(), "mat"));
    EXPECT_TRUE(log.contains("material mat: quality_drops names 'B', which is not one of its keywords"));
    EXPECT_TRUE(log.contains("material mat: quality_drops 'A' below 0 drops it nowhere; use MEDIUM, HIGH or ULTRA"));
  }
  std::string many = "keywords 1\n  name \"A\"\nquality_drops 33\n";
  // 33 entries are one more than a u32 mask has bits. The validator refuses the list, while the
  // reader still fills the 32 bits it has. A blank line separates entries, hence the newline
  // before each one but the first.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "\n" : "") + "  keyword \"A\"\n  below RENDERER_QUALITY_ULTRA\n";
  std::string d = qxt(&type_info_material_blob_asset, many);
  {
    LogCapture log;
    EXPECT_FALSE(material_blob_validate_quality_drops((const MaterialBlobAsset*)d.data(), "big"));
    EXPECT_TRUE(log.contains("material big: 33 quality_drops, at most 32"));
    // Only the first 32 entries count at run time.
    EXPECT_EQ(material_blob_quality_drop((const MaterialBlobAsset*)d.data(), RENDERER_QUALITY_LOW), 0xFFFFFFFFu);
  }
  // A count of 0 means a single value, so a matrix takes 16 words; two COLOR3 elements take 2 * 3
  // = 6.
  EXPECT_EQ(material_property_word_count(MAT_PROP_MAT4, 0), 16u);
  EXPECT_EQ(material_property_word_count(MAT_PROP_COLOR3, 2), 6u);
  EXPECT_STREQ(texture_compression_name(gpu_get_preferred_hdr_format()), "bc6h");
}

// Extra passes share the base shader's data block: every pass property must sit where the base has it.
TEST(AssetCallbacksLoad, PassLayoutCheck) {
  Types types;
  LaneRig rig(1);
  // props starts with the number of properties, since it follows the "properties" key on the same
  // line.
  auto shader = [](const std::string& props) {
    return qxt(&type_info_material_shader_blob_asset, "material_data_size 8\nproperties " + props);
  };
  std::string base = shader("3\n  name \"color\"\n  type 3\n  offset 0\n\n  name \"rough\"\n  type 0\n  offset 4\n\n"
                            "  name \"bones\"\n  type 4\n  offset 5\n  array_count 2\n");
  // expect lists the name, base offset, pass offset, base size, pass size and missing flag, with
  // sizes in words. In "resized", color shrinks from 4 words to 3; in "array", bones has 2 * 16 =
  // 32 words in the base and 16 in the pass. "missing" reports 0 for both base values, as the base
  // has no such property.
  struct Case {
    const char* name;
    std::string pass;
    bool ok;
    MaterialLayoutMismatch expect;
  } cases[] = {
      {"subset", shader("1\n  name \"rough\"\n  type 0\n  offset 4\n"), true, {}},
      {"moved", shader("2\n  name \"color\"\n  type 3\n  offset 0\n\n  name \"rough\"\n  type 0\n  offset 5\n"), false,
       {"rough", 4, 5, 1, 1, 0}},
      {"resized", shader("1\n  name \"color\"\n  type 2\n  offset 0\n"), false, {"color", 0, 0, 4, 3, 0}},
      {"array", shader("1\n  name \"bones\"\n  type 4\n  offset 5\n  array_count 1\n"), false, {"bones", 5, 5, 32, 16, 0}},
      {"missing", shader("1\n  name \"glow\"\n  type 0\n  offset 6\n"), false, {"glow", 0, 6, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialLayoutMismatch out;
    // Filled with 0xff so that a field the check leaves unwritten cannot pass by luck; on success
    // it must set name to null itself.
    memset(&out, 0xff, sizeof(out));
    EXPECT_EQ(material_pass_layout_check((const MaterialShaderBlobAsset*)base.data(),
                                         (const MaterialShaderBlobAsset*)c.pass.data(), &out),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(out.name, nullptr);
      continue;
    }
    EXPECT_STREQ(out.name, c.expect.name);
    EXPECT_EQ(out.base_offset, c.expect.base_offset);
    EXPECT_EQ(out.pass_offset, c.expect.pass_offset);
    EXPECT_EQ(out.base_size, c.expect.base_size);
    EXPECT_EQ(out.pass_size, c.expect.pass_size);
    EXPECT_EQ(out.missing, c.expect.missing);
  }
  // Without a base shader there is nothing to disagree with, so the check passes, and a null
  // result pointer is accepted as well.
  EXPECT_TRUE(material_pass_layout_check(nullptr, (const MaterialShaderBlobAsset*)base.data(), nullptr));
}

// A program that never registered the blob layouts cannot validate these blobs: they are refused
// instead of reaching callbacks that would follow their offsets unchecked.
TEST(AssetCallbacksLoad, UnregisteredLayoutIsRefused) {
  // Empties the table by hand, because the first half needs the layouts to be absent.
  type_table_reset();
  TempCwd cwd;
  LaneRig rig(1);
  AssetSystem* s = builtin_system();
  std::string blob(256, '\0');
  blob_header_fill((BlobAssetHeader*)blob.data(), "MaterialBlobAsset", blob.size());
  // The offset leads 1 MiB past its field in a blob of 256 bytes. The element size of 36, the
  // length of one element and the type hash all fit, so the position is the one thing wrong with
  // the array.
  BlobPtr far{1 << 20, 36, 36, reflect_typehash("MaterialPropertyBlob")};
  memcpy(&blob[offsetof(MaterialBlobAsset, properties)], &far, sizeof(far));
  write_file("cooked/m.qxa", blob);
  // This type name has no registered layout either, yet the blob must become ready, so a missing
  // layout alone does not refuse a blob.
  write_file("cooked/a.qxa", make_plain("AnimationLike", 64));
  LogCapture log;
  u64 h = load(s, "cooked/m.qxa");
  u64 plain = load(s, "cooked/a.qxa");
  rig.settle(s);
  EXPECT_EQ(asset_get_state(s, h), (u32)ASSET_FAILED);
  EXPECT_TRUE(asset_is_ready(s, plain));
  EXPECT_TRUE(log.contains("invalid asset: cooked/m.qxa. refused by validation: its type has no registered layout"));
  // Registered, the same blob is refused for its array.
  Types types;
  // Saved under a new path because the system already holds cooked/m.qxa as failed.
  write_file("cooked/m2.qxa", blob);
  u64 h2 = load(s, "cooked/m2.qxa");
  rig.settle(s);
  EXPECT_EQ(asset_get_state(s, h2), (u32)ASSET_FAILED);
  EXPECT_TRUE(log.contains("invalid asset: cooked/m2.qxa. refused by validation: array outside the blob"));
}
