// Preparation order and the model blob of the geometry steps.
#include "engine/assets/model_import_geometry.h"

#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_anim.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_mesh.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_skin.h"
#include "engine/assets/model_import_submesh.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_log.h"

// Turns a model file on disk into a prepared document, writes that document as a model blob, and
// counts what a finished blob holds. Parsing and image loading share one resolver that joins each
// uri to the model's folder, so both calls need the same path. Preparation has to succeed before
// writing, because the writer needs unified skins. File bytes come from the caller's allocator and
// are not released here.
#define ACH "assets"

namespace {

u8* read_whole(const char* path, u32* size, Allocator* a) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  u8* data = nullptr;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  long n = ok ? ftell(f) : -1;
  if (n >= 0 && n < 0x7FFFFFFF && fseek(f, 0, SEEK_SET) == 0) {
    // The extra byte holds a terminating zero that size does not count, so text files also end
    // like a C string.
    data = (u8*)a->alloc(a->ctx, (u64)n + 1, 16, 0);
    ok = fread(data, 1, (size_t)n, f) == (size_t)n;
    data[n] = 0;
    *size = (u32)n;
  } else {
    ok = false;
  }
  fclose(f);
  // A short read gives null although size was already set, so callers must test the pointer and
  // not the size.
  return ok ? data : nullptr;
}

struct SideFiles {
  char folder[1024];
};

// The user pointer is a SideFiles on the caller's stack, so a resolver built on it must not
// outlive that call.
int resolve_side_file(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc) {
  const SideFiles* side = (const SideFiles*)user;
  // Only names inside the model's folder: no absolute path, no step up, no scheme.
  if (!uri[0] || uri[0] == '/' || uri[0] == '\\' || strstr(uri, "..") || strchr(uri, ':')) {
    LOG_ERROR(ACH, "glb: side file '%' is outside the model's folder; refused", uri);
    return 0;
  }
  char path[2048];
  // A truncated path would name a different file, so a result that does not fit the buffer counts
  // as a failure.
  int n = snprintf(path, sizeof path, "%s%s", side->folder, uri);
  if (n < 0 || (u32)n >= sizeof path) return 0;
  *data = read_whole(path, size, alloc);
  if (!*data) LOG_ERROR(ACH, "glb: cannot read side file '%'", path);
  return *data != nullptr;
}

// The side files of the model at `path`: its folder.
SideFiles side_files_of(const char* path) {
  SideFiles side = {};
  const char* slash = strrchr(path, '/');
  // The copy keeps the slash: "models/a/b.glb" gives "models/a/", 9 bytes. The strict size test
  // leaves room for the zero byte already there. A path without a slash leaves the folder empty,
  // so uris are then relative to the working directory.
  if (slash && (u64)(slash - path + 1) < sizeof side.folder) memcpy(side.folder, path, (u64)(slash - path + 1));
  return side;
}

}  // namespace

bool model_geometry_parse_file(const char* path, GltfDocument* doc, Allocator* allocator) {
  memset(doc, 0, sizeof(*doc));
  u32 size = 0;
  u8* bytes = read_whole(path, &size, allocator);
  if (!bytes) {
    LOG_ERROR(ACH, "glb: cannot read '%'", path);
    return false;
  }
  SideFiles side = side_files_of(path);
  GltfResolver resolver = {resolve_side_file, &side};
  // The leading bytes pick the parser, not the file extension; the size test keeps the comparison
  // inside the buffer.
  if (size >= 4 && memcmp(bytes, "glTF", 4) == 0) return glb_parse(bytes, size, &resolver, doc, allocator) == 1;
  return gltf_parse((const char*)bytes, size, &resolver, doc, allocator) == 1;
}

u32 model_geometry_load_images(const char* path, GltfDocument* doc, Allocator* allocator) {
  SideFiles side = side_files_of(path);
  GltfResolver resolver = {resolve_side_file, &side};
  u32 loaded = 0;
  for (u32 i = 0; i < doc->image_count; ++i) {
    GltfImage* img = &doc->images[i];
    // Images that already hold bytes are skipped, so a repeated call retries just the ones that
    // failed before and counts only new loads.
    if (img->data || !img->uri) continue;
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!gltf_load_uri(&resolver, img->uri, &bytes, &size, allocator)) continue;
    img->data = bytes;
    img->size = size;
    ++loaded;
  }
  return loaded;
}

bool model_geometry_prepare(GltfDocument* doc, const char* name, f32 scale, Allocator* allocator) {
  if (!import_triangulate_primitives(doc, name, allocator)) return false;
  // Zero, negative and NaN scales all fail the comparison and become 1.
  import_apply_scale(doc, scale > 0 ? scale : 1.0f);
  import_generate_normals_tangents(doc, allocator);
  import_node_animation_to_skin(doc, name, allocator);
  // A file with only animated nodes has no skin to hold its joints, so one is made from the rig
  // nodes. This must happen before the skins are unified below.
  if (!doc->skin_count && !doc->mesh_count && doc->animation_count && doc->node_count) {
    u32 count = 0;
    u32* joints = import_collect_rig_nodes(doc, name, true, &count, nullptr, allocator);
    if (joints) import_synthesize_skin(doc, joints, count, allocator);
  }
  if (!import_unify_skins(doc, name, allocator)) return false;
  import_bake_static_meshes(doc);
  return true;
}

void* model_geometry_write(const GltfDocument* doc, Allocator* allocator, u32* out_size) {
  return import_build_model_blob(doc, nullptr, allocator, out_size);
}

namespace {

// The offset counts from the address of the BlobPtr itself, so p must be a reference into the
// blob; a copied BlobPtr would point elsewhere. With size 64 and type_size 16 the count is 4. An
// empty array gives null and count 0, so loops over it do not run.
template <typename T>
const T* array_of(const BlobPtr& p, u32* count) {
  *count = p.type_size ? p.size / p.type_size : 0;
  return p.size ? (const T*)((const u8*)&p + p.offset) : nullptr;
}

}  // namespace

void model_geometry_summarize(const void* blob, ModelGeometrySummary* out) {
  memset(out, 0, sizeof(*out));
  const ModelBlobAsset* model = (const ModelBlobAsset*)blob;
  out->blob_bytes = model->header.asset_size;
  out->joints = model->joints.type_size ? model->joints.size / model->joints.type_size : 0;
  out->skin_binds = model->skin_binds.type_size ? model->skin_binds.size / model->skin_binds.type_size : 0;
  out->nodes = model->nodes.type_size ? model->nodes.size / model->nodes.type_size : 0;
  const MeshBlobAsset* meshes = array_of<MeshBlobAsset>(model->meshes, &out->meshes);
  for (u32 m = 0; m < out->meshes; m++) {
    u32 subs = 0, targets = 0;
    const SubMeshBlobAsset* sm = array_of<SubMeshBlobAsset>(meshes[m].submeshes, &subs);
    out->submeshes += subs;
    for (u32 s = 0; s < subs; s++) {
      out->vertices += sm[s].vertex_count;
      out->triangles += sm[s].index_count / 3;
      out->index_bytes += sm[s].compressed_indices.size;
      out->vertex_bytes += sm[s].compressed_vertices.size;
    }
    const BlendshapeTarget* bt = array_of<BlendshapeTarget>(meshes[m].blendshape_targets, &targets);
    out->blendshape_targets += targets;
    // Each target adds one pair per submesh entry it holds: two targets with 3 and 1 entries add 4
    // pairs.
    for (u32 t = 0; t < targets; t++) {
      u32 pairs = 0;
      const BlendshapeTargetSubmesh* ts = array_of<BlendshapeTargetSubmesh>(bt[t].submeshes, &pairs);
      out->blendshape_pairs += pairs;
      for (u32 k = 0; k < pairs; k++) out->blendshape_bytes += ts[k].compressed_indices.size + ts[k].compressed_deltas.size;
    }
  }
}
