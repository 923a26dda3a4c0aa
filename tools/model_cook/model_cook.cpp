// The model cook. Cooking runs the runtime import job itself on one lane (reads, intake, shader
// wait, decode, build) and writes each blob it would register where the cooked-path rules look:
// "<out>/cooked/<dir>/<stem>/<stem>.qxa", its textures under ".../t/" and materials under ".../m/".
// The developer view parses a .glb or .gltf, prepares its geometry, writes the model blob, checks
// it as a load would and prints what it holds: then every material variant the material cook
// makes (shader, keywords, passes) and every texture with its size, mips and usage.
//
//   model_cook MODEL.glb OUT_FOLDER     (side files: the model's folder and its subfolders)
//   model_cook --info MODEL.glb
#include <stdio.h>
#include <string.h>

#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_cooked_paths.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_import_job.h"
#include "engine/assets/model_import_material.h"
#include "engine/assets/model_import_texture.h"
#include "engine/assets/model_import_geometry.h"
#include "lib/base/base_memory.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

namespace {

// Serves two jobs from one main: cook() turns a model into files on disk, while the --info path
// builds the model blob in memory and prints what it holds. Both first make a thread context
// current, then register the reflected types and finalize the type table. In cook() the import job
// is stepped in a loop until it reports an end, and finished blobs come back through write_blob,
// which counts files and records failures in CookOut. Usage errors exit with 2, a refused model
// with 1.
int usage() {
  fprintf(stderr, "usage: model_cook MODEL.glb|MODEL.gltf|MODEL.vrm OUT_FOLDER\n       model_cook --info MODEL.glb|MODEL.gltf\n");
  return 2;
}

// Passed to write_blob as its untyped user pointer. The callback returns nothing, so failed is how
// an error gets back to cook(); once set it is not cleared.
struct CookOut {
  std::string out;
  u32 written;
  bool failed;
};

// "<root>/x.qxt" lies at "<out>/cooked/<root>/x.qxa"; the KTX data is read compressed, as
// "<name>.ktx.zst".
void write_blob(void* user, const char* path, const void* data, u32 size) {
  CookOut* c = (CookOut*)user;
  std::string p = path;
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".qxt") == 0) p.replace(p.size() - 4, 4, ".qxa");
  // Lives outside the branch below because data points into it until the file has been written.
  std::vector<u8> packed;
  if (p.ends_with(".ktx")) {
    packed.resize(ZSTD_compressBound(size));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 19);
    if (ZSTD_isError(n)) {
      fprintf(stderr, "model_cook: cannot compress %s\n", path);
      c->failed = true;
      return;
    }
    packed.resize(n);
    p += ".zst";
    data = packed.data();
    size = (u32)n;
  }
  // For example out "build" and path "props/crate/t/wood.qxt" give
  // "build/cooked/props/crate/t/wood.qxa".
  std::string file = c->out + "/cooked/" + p;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (os_write_file_atomic(file.c_str(), data, size, 0) != 0) {
    fprintf(stderr, "model_cook: cannot write %s\n", file.c_str());
    c->failed = true;
    return;
  }
  printf("%s (%u bytes)\n", file.c_str(), size);
  c->written++;
}

// The folder of blobs the cooked-path rule gives the model: "<dir>/<stem>/" of
// "cooked/<dir>/<stem>/<stem>.qxa". An absolute path keeps only its file name.
std::string cook_root(const char* path, Allocator* a) {
  const char* authored = path[0] == '/' ? (strrchr(path, '/') + 1) : path;
  std::string cooked = asset_cooked_variant_path(authored, a);
  cooked = cooked.substr(strlen("cooked/"));
  // Cut after the last slash, so "props/crate/crate.qxa" becomes "props/crate/".
  return cooked.substr(0, cooked.rfind('/') + 1);
}

// Cooks one model and returns the exit code for main. Success needs both a job result of 1 and no
// failed write.
int cook(const char* path, const char* out_folder) {
  LaneGroup group = {};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, GB(4), MB(1));
  tctx_set_current(&ctx);
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  type_table_finalize();
  Arena* arena = arena_create(GB(1), MB(1));
  Allocator a;
  arena_allocator(&a, arena);

  // The model and every file beside it (and below), as a drop would hand them.
  std::filesystem::path model(path);
  std::vector<std::string> names, paths;
  std::error_code ec;
  names.push_back(model.filename().string());
  paths.push_back(std::filesystem::absolute(model, ec).string());
  std::filesystem::path folder = model.has_parent_path() ? model.parent_path() : std::filesystem::path(".");
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && names.size() < 512; it.increment(ec)) {
    // equivalent compares the files themselves rather than their spelling, so the model is not
    // listed a second time.
    if (!it->is_regular_file(ec) || std::filesystem::equivalent(it->path(), model, ec)) continue;
    const std::string name = it->path().filename().string();
    const std::string low = [&] {
      std::string l = name;
      for (char& ch : l) ch = (char)tolower(ch);
      return l;
    }();
    // Other models would make the drop ambiguous; they are not side files.
    if (low.ends_with(".glb") || low.ends_with(".gltf") || low.ends_with(".vrm") || low.ends_with(".fbx")) continue;
    names.push_back(name);
    paths.push_back(std::filesystem::absolute(it->path(), ec).string());
  }
  // Each UserFile holds bare pointers into names and paths, so neither vector may change while
  // files is in use.
  std::vector<UserFile> files;
  for (size_t i = 0; i < names.size(); ++i)
    files.push_back(UserFile{names[i].c_str(), paths[i].c_str(), (u64)std::filesystem::file_size(paths[i], ec), 0, 0});

  AssetSystem* assets = asset_system_create(nullptr);
  CookOut out = {out_folder, 0, false};
  // A named local, not a temporary, because desc.path_root points into it while the job runs.
  const std::string root = cook_root(path, &a);
  ModelImportDesc desc = {};
  desc.assets = assets;
  desc.files = files.data();
  desc.file_count = (u32)files.size();
  desc.path_root = root.c_str();
  desc.on_blob = write_blob;
  desc.blob_user = &out;
  ModelImportJob* job = model_import_begin(&desc);
  i32 r = 0;
  // 0 means the job wants another step, 1 is success, anything else is failure. The frame limit
  // ends a job that does not finish; r is then still 0 and counts as not cooked.
  for (u32 frame = 0; frame < 1000000 && r == 0; ++frame) {
    r = model_import_step(job);
    asset_load_step(assets, 0);
    asset_commit(assets, 1);
    // Temporary memory is dropped each round, so nothing taken from it may be kept across steps.
    tctx_reset_temp();
  }
  // A result of 1 alone does not prove that the files were written, because write_blob cannot
  // return an error; out.failed catches that.
  if (r != 1 || out.failed) {
    fprintf(stderr, "model_cook: %s: %s\n", path, model_import_error(job) ? model_import_error(job) : "not cooked");
    model_import_free(job);
    return 1;
  }
  printf("%s: %u files\n", path, out.written);
  model_import_free(job);
  return 0;
}

// Resolves a self-relative array: the offset counts from p itself, so p must be the field inside
// the blob, not a copy. The element count is bytes over element size, e.g. 48 / 16 = 3, and 0 when
// type_size is 0; an empty array yields null.
template <typename T>
const T* array_of(const BlobPtr& p, u32* count) {
  *count = p.type_size ? p.size / p.type_size : 0;
  return p.size ? (const T*)((const u8*)&p + p.offset) : nullptr;
}

// Like array_of, works only on a StringBlob in place. The callers print the result with %s, so the
// text must be terminated in the blob.
const char* text_of(const StringBlob& s) { return s.len ? (const char*)&s + s.offset : ""; }

// Shader lookup for the --info view, which creates no asset system: the built-in standard shader
// is the one path it resolves, and other paths get null.
const MaterialShaderBlobAsset* standard_only(void*, const char* path, Allocator*) {
  return strcmp(path, MATERIAL_STANDARD_SHADER) == 0 ? builtin_standard_material_shader() : nullptr;
}

// An image's usage from the material slots that sample it: normal maps, linear data, else colour.
u32 image_usage(const GltfDocument* doc, u32 image) {
  // A later match overrides an earlier one: an image used as a normal map by material 0 and as
  // occlusion by material 1 ends as data. Slot indices at or past texture_count are ignored, and
  // an image matched by no slot stays colour.
  u32 usage = MODEL_IMAGE_COLOR;
  for (u32 m = 0; m < doc->material_count; ++m) {
    const GltfMaterial* mat = &doc->materials[m];
    u32 slots[3] = {mat->normal_texture, mat->metallic_roughness_texture, mat->occlusion_texture};
    for (u32 k = 0; k < 3; ++k)
      if (slots[k] < doc->texture_count && doc->textures[slots[k]].image == image)
        usage = k == 0 ? MODEL_IMAGE_NORMAL : MODEL_IMAGE_DATA;
  }
  return usage;
}

// Cooks the materials in memory and lists the result. A failed cook is printed, and the caller
// carries on with the rest of its report.
void print_materials(const GltfDocument* doc, Allocator* a) {
  MaterialCook cook = {};
  cook.doc = doc;
  cook.shaders.default_path = MATERIAL_STANDARD_SHADER;
  cook.shaders.lookup = {standard_only, nullptr};
  CookedMaterialList list;
  if (!material_cook_all(&cook, "t/", a, &list)) {
    printf("materials: cook failed: %s\n", cook.message);
    return;
  }
  printf("material variants %u\n", list.count);
  for (u32 i = 0; i < list.count; ++i) {
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)list.items[i].data;
    u32 nk = 0, np = 0, nprop = 0;
    const MaterialKeywordBlob* k = array_of<MaterialKeywordBlob>(m->keywords, &nk);
    const MaterialPassBlob* p = array_of<MaterialPassBlob>(m->passes, &np);
    array_of<MaterialPropertyBlob>(m->properties, &nprop);
    printf("  material '%s': shader %s, %u properties, keywords", list.items[i].name, text_of(m->shader_source.path),
           nprop);
    for (u32 j = 0; j < nk; ++j) printf(" %s", text_of(k[j].name));
    printf(", passes %u", np);
    for (u32 j = 0; j < np; ++j) printf(" %s", text_of(p[j].source));
    printf("\n");
  }
}

void print_textures(const GltfDocument* doc) {
  printf("textures %u\n", doc->image_count);
  // Indexed by the value image_usage returns, so the order here has to follow the MODEL_IMAGE_
  // constants.
  static const char* usages[] = {"colour", "normal map", "data"};
  for (u32 i = 0; i < doc->image_count; ++i) {
    const GltfImage* img = &doc->images[i];
    const char* name = img->name ? img->name : "texture";
    u32 usage = image_usage(doc, i);
    ModelImportImageSource src = {img->data, img->size, nullptr, 0, 0};
    ModelImportImage sized;
    if (!img->data || !model_import_size_image(&sized, &src, usage, 4096, name)) {
      printf("  texture '%s': no readable bytes\n", name);
      continue;
    }
    printf("  texture '%s': %ux%u, mip 0 %ux%u, %u mips, %s (%s), KTX %u bytes\n", name, sized.width, sized.height,
           sized.level_width, sized.level_height, sized.mip_count, usages[usage], sized.srgb ? "sRGB" : "linear",
           sized.ktx_size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  if (strcmp(argv[1], "--info") != 0) return cook(argv[1], argv[2]);
  const char* path = argv[2];
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, GB(4), MB(1));
  tctx_set_current(&ctx);
  Arena* arena = arena_create(GB(8), MB(1));
  Allocator a;
  arena_allocator(&a, arena);
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  type_table_finalize();

  GltfDocument doc;
  if (!model_geometry_parse_file(path, &doc, &a)) {
    fprintf(stderr, "model_cook: cannot parse %s\n", path);
    return 1;
  }
  const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
  print_materials(&doc, &a);
  // Must come before print_textures, which reports an image without data as unreadable.
  model_geometry_load_images(path, &doc, &a);
  print_textures(&doc);
  if (!model_geometry_prepare(&doc, name, 1.0f, &a)) {
    fprintf(stderr, "model_cook: %s was refused\n", path);
    return 1;
  }
  u32 size = 0;
  void* blob = model_geometry_write(&doc, &a, &size);
  if (!blob) {
    fprintf(stderr, "model_cook: %s could not be written\n", path);
    return 1;
  }
  // The type is looked up by hash in the table finalized above; validation runs before the code
  // below follows offsets in the blob.
  if (!blob_validate(blob, size, type_table_find(reflect_typehash("ModelBlobAsset")))) {
    fprintf(stderr, "model_cook: the written model of %s does not validate\n", path);
    return 1;
  }
  ModelGeometrySummary sum;
  model_geometry_summarize(blob, &sum);
  const ModelBlobAsset* model = (const ModelBlobAsset*)blob;
  printf("%s: %u bytes\n", path, (unsigned)sum.blob_bytes);
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = array_of<MeshBlobAsset>(model->meshes, &mesh_count);
  for (u32 m = 0; m < mesh_count; m++) {
    u32 subs = 0, targets = 0;
    const SubMeshBlobAsset* sm = array_of<SubMeshBlobAsset>(meshes[m].submeshes, &subs);
    array_of<BlendshapeTarget>(meshes[m].blendshape_targets, &targets);
    printf("mesh %u '%s': %u submesh(es), %u blendshape target(s)%s\n", m, text_of(meshes[m].name), subs, targets,
           meshes[m].attach_joint_plus_one ? ", attached to a joint" : "");
    // The flag bits are independent and may combine: 5 is 1 + 4 and prints ", skinned, 16-bit
    // joints". Three indices make a triangle.
    for (u32 s = 0; s < subs; s++)
      printf("  submesh %u '%s': %u vertices, %u triangles, indices %u bytes, vertices %u bytes%s%s%s%s\n", s,
             text_of(sm[s].name), sm[s].vertex_count, sm[s].index_count / 3, sm[s].compressed_indices.size,
             sm[s].compressed_vertices.size, (sm[s].flags & 1) ? ", skinned" : "", (sm[s].flags & 2) ? ", uv1" : "",
             (sm[s].flags & 8) ? ", colours" : "", (sm[s].flags & 4) ? ", 16-bit joints" : "");
  }
  f32 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  bool any = false;
  for (u32 m = 0; m < mesh_count; m++) {
    u32 subs = 0;
    const SubMeshBlobAsset* sm = array_of<SubMeshBlobAsset>(meshes[m].submeshes, &subs);
    for (u32 s = 0; s < subs; s++) {
      // Submeshes without vertices are left out so their box cannot stretch the bounds; if all are
      // empty, zeros are printed.
      if (!sm[s].vertex_count) continue;
      for (u32 k = 0; k < 3; k++) {
        // The first box is taken as it is, since the zeros in lo and hi are not real bounds: a
        // first minimum of 2 gives 2, and a later 1 lowers it to 1.
        lo[k] = any && lo[k] < sm[s].aabb_min[k] ? lo[k] : sm[s].aabb_min[k];
        hi[k] = any && hi[k] > sm[s].aabb_max[k] ? hi[k] : sm[s].aabb_max[k];
      }
      // Set after all three axes; if it were set inside the loop, y and z of the first box would
      // be compared with the zeros.
      any = true;
    }
  }
  printf("bounds (%g, %g, %g) .. (%g, %g, %g)\n", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
  printf("meshes %u, submeshes %u, vertices %u, triangles %u\n", sum.meshes, sum.submeshes, sum.vertices, sum.triangles);
  printf("nodes %u, joints %u, skin binds %u, blendshape targets %u (%u coded submesh pairs)\n", sum.nodes, sum.joints,
         sum.skin_binds, sum.blendshape_targets, sum.blendshape_pairs);
  printf("coded bytes: indices %llu, vertices %llu, blendshapes %llu\n", (unsigned long long)sum.index_bytes,
         (unsigned long long)sum.vertex_bytes, (unsigned long long)sum.blendshape_bytes);
  return 0;
}
