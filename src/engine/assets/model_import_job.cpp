// The runtime model import job: begin, the per-frame step and its states, registration, release.
#include "engine/assets/model_import_job.h"

#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_builtin.h"
#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_intake.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_submesh.h"
#include "lib/base/base_format.h"
#include "lib/base/base_string.h"
#include "lib/gltf/gltf.h"
#include "lib/image/image.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

#define ACH "assets"

namespace {

constexpr const char* kStandardShaderAsset = "/shaders/standard_material.qxt";
// Work-arena bytes written once ahead of the parse at a time (half a millisecond; twice a reading
// step, once on each side of its first barrier), and in all.
constexpr u64 kWarmStep = 1u << 20;
constexpr u64 kWarmMax = 4u << 20;
// Asset-heap bytes written once ahead of registration, at most.
constexpr u64 kHeapWarmMax = 4u << 20;

// ---- helpers -----------------------------------------------------------------------------------------

char* job_dup(ModelImportJob* job, const char* s) { return cstr_dup_n(&job->alloc, s, (u32)strlen(s)); }

template <typename... A>
char* job_format(ModelImportJob* job, const char* fmt, const A&... a) {
  String s = string_formatf(&job->alloc, fmt, a...);
  return (char*)s.value;
}

bool first_lane() {
  ThreadContext* ctx = tctx_get();
  return !ctx || ctx->group_lane == 0;
}

void job_fail(ModelImportJob* job, const char* message) {
  job->message = job_dup(job, message);
  job->next_state = MODEL_IMPORT_FAILED;
  LOG_ERROR(ACH, "model import: %", message);
}

// ---- reads ---------------------------------------------------------------------------------------------

FileRead* os_start(void*, const UserFile* file, u64 offset, u32 count, void* buffer) {
  return os_start_read_handle(file, offset, count, buffer);
}
u32 os_poll(void*, FileRead* read) { return os_read_file_poll(read); }
i64 os_bytes(void*, FileRead* read) { return os_read_file_error(read); }
void os_release(void*, FileRead* read) { os_read_file_release(read); }
u64 os_now(void*) { return os_time_ns(); }

void release_reads(ModelImportJob* job) {
  for (u32 i = 0; i < MODEL_IMPORT_READ_SLOTS; ++i) {
    if (job->reads[i]) job->read_ops.release(job->read_ops.user, job->reads[i]);
    job->reads[i] = nullptr;
  }
  if (job->batch) os_user_files_release(job->batch);
  job->batch = 0;
}

// While reads are in flight the first lane writes the work arena's next pages once, a share at a
// time (one on each side of a reading step's first barrier): a page's first write is a fault that
// costs microseconds on a virtual machine, and the parse writes about as many bytes as the files
// hold (the geometry copied out of the buffers), so those faults are taken here, beside the reads,
// instead of inside the parse's step.
void warm_work_pages(ModelImportJob* job) {
  Arena* a = job->work_arena;
  const u64 from = job->warm_end > a->position ? job->warm_end : a->position;
  if (from >= job->warm_target) return;
  u64 size = job->warm_target - from;
  if (size > kWarmStep) size = kWarmStep;
  // Committed by an allocation that is given back at once (the bytes above the arena's position
  // are unused and still zero, so writing a zero changes nothing).
  u8* span = (u8*)arena_alloc(a, from + size - a->position, 1, 0);
  arena_realloc(a, span, 0, 0);
  const u64 page = os_page_size();
  for (u64 at = from; at < from + size; at = (at & ~(page - 1)) + page) ((volatile u8*)a->buffer)[at] = 0;
  job->warm_end = from + size;
}

void state_read(ModelImportJob* job) {
  ModelImportReadOps* ops = &job->read_ops;
  for (u32 slot = 0; slot < MODEL_IMPORT_READ_SLOTS; ++slot) {
    if (job->reads[slot]) continue;
    while (job->read_file < job->file_count && job->read_offset >= job->files[job->read_file].size) {
      job->read_offset = 0;
      job->read_file++;
    }
    if (job->read_file >= job->file_count) break;
    const UserFile* file = &job->files[job->read_file];
    const u64 left = file->size - job->read_offset;
    const u64 chunk = MODEL_IMPORT_READ_CHUNK;
    const u32 count = (u32)(left < chunk ? left : chunk);
    FileRead* read = ops->start(ops->user, file, job->read_offset, count, job->buffers[job->read_file] + job->read_offset);
    if (!read) break;
    job->reads[slot] = read;
    job->read_sizes[slot] = count;
    job->read_offset += count;
    job->last_progress = ops->now_ns(ops->user);
  }
  bool busy = false;
  for (u32 slot = 0; slot < MODEL_IMPORT_READ_SLOTS; ++slot) busy |= job->reads[slot] != nullptr;
  if (busy) warm_work_pages(job);
  for (u32 slot = 0; slot < MODEL_IMPORT_READ_SLOTS; ++slot) {
    FileRead* read = job->reads[slot];
    if (!read) continue;
    const u32 state = ops->poll(ops->user, read);
    if (state == FILE_READ_RUNNING) continue;
    const bool whole = state == FILE_READ_DONE && ops->bytes(ops->user, read) == (i64)job->read_sizes[slot];
    ops->release(ops->user, read);
    job->reads[slot] = nullptr;
    job->last_progress = ops->now_ns(ops->user);
    if (!whole) {
      job_fail(job, "a file could not be read");
      return;
    }
  }
  const u64 now = ops->now_ns(ops->user);
  if (!job->last_progress) job->last_progress = now;
  if ((f64)(now - job->last_progress) / 1e9 > 10.0) {
    job_fail(job, "the files stopped being readable");
    return;
  }
  bool idle = true;
  for (u32 slot = 0; slot < MODEL_IMPORT_READ_SLOTS; ++slot) idle &= job->reads[slot] == nullptr;
  if (idle && job->read_file >= job->file_count) {
    if (job->batch) os_user_files_release(job->batch);
    job->batch = 0;
    job->next_state = MODEL_IMPORT_PARSING;
  }
}

// ---- asset heap --------------------------------------------------------------------------------------

void* heap_alloc(AssetSystem* assets, u64 size) {
  mutex_lock(assets->heap_locked.mutex);
  void* p = nullptr;
  if (tlsf_largest_free(assets->heap) >= size) p = assets->heap_locked.inner.alloc(assets->heap_locked.inner.ctx, size, 16, 0);
  mutex_unlock(assets->heap_locked.mutex);
  return p;
}

u64 heap_largest_free(AssetSystem* assets) {
  mutex_lock(assets->heap_locked.mutex);
  const u64 n = tlsf_largest_free(assets->heap);
  mutex_unlock(assets->heap_locked.mutex);
  return n;
}

void heap_free(AssetSystem* assets, void* p) {
  if (p) allocator_free(&assets->allocator, p);
}

// ---- parse ---------------------------------------------------------------------------------------------

const MaterialShaderBlobAsset* cook_lookup(void* user, const char* path, Allocator* a) {
  return model_import_find_shader(user, path, a);
}

bool image_source(const GltfDocument* doc, u32 index, ModelImportImageSource* out) {
  memset(out, 0, sizeof(*out));
  const GltfImage* img = &doc->images[index];
  if (!gltf_image_packed(img)) {
    out->bytes = img->data;
    out->size = img->size;
    return img->data && img->size;
  }
  const i32 occ = gltf_image_packed_from(img, 0), mr = gltf_image_packed_from(img, 1);
  out->packed = 1;
  const GltfImage* main = &doc->images[mr >= 0 ? mr : occ];
  out->bytes = main->data;
  out->size = main->size;
  if (mr >= 0) {
    out->occlusion = doc->images[occ].data;
    out->occlusion_size = doc->images[occ].size;
    if (!out->occlusion) return false;
  }
  return main->data && main->size;
}

u32 texture_usage(u32 usage) { return usage == IMPORT_IMAGE_PACKED_ORM ? (u32)MODEL_IMAGE_DATA : usage; }

bool parse_model(ModelImportJob* job) {
  job->importer = import_alloc<GltfImporter>(&job->work_alloc, 1);
  const UserFile* file = &job->files[job->model_file];
  GltfImportDesc desc = {};
  desc.name = file->name;
  desc.data = job->buffers[job->model_file];
  desc.size = (u32)file->size;
  desc.resolve_file = model_import_resolve_file;
  desc.resolve_user = job;
  desc.find_shader = MaterialShaderLookup{cook_lookup, job};
  return gltf_import_read(&desc, job->importer, &job->work_alloc);
}

void fail_intake(ModelImportJob* job) {
  char msg[600];
  if (job->missing_file) snprintf(msg, sizeof msg, "missing file '%s': drop it together with the model", job->missing_file);
  else snprintf(msg, sizeof msg, "%s", job->importer->message ? job->importer->message : "not a readable glTF file");
  job_fail(job, msg);
}

// Probes and sizes every image that gets a texture and names its KTX path; the sum of their KTX
// sizes, or false after a failure.
bool size_images(ModelImportJob* job, u64* out_need) {
  Allocator* wa = &job->work_alloc;
  const GltfImporter* imp = job->importer;
  const GltfDocument* doc = &imp->document;
  job->image_count = doc->image_count;
  job->images = import_alloc<ModelImportImage>(wa, doc->image_count);
  job->image_sources = import_alloc<ModelImportImageSource>(wa, doc->image_count);
  *out_need = 0;
  for (u32 i = 0; i < doc->image_count; ++i) {
    ModelImportImage* image = &job->images[i];
    const GltfImage* img = &doc->images[i];
    image->skip = gltf_image_skip(img);
    if (image->skip) continue;
    ModelImportImageSource* src = &job->image_sources[i];
    ImageInfo info = {};
    char msg[600];
    if (!image_source(doc, i, src) || !image_probe(src->bytes, src->size, 0, &info)) {
      snprintf(msg, sizeof msg, "image '%s' cannot be decoded: %s", img->name,
               src->bytes && src->size ? (info.error ? info.error : "unknown format") : "no embedded image data");
      job_fail(job, msg);
      return false;
    }
    if (!model_import_size_image(image, src, texture_usage(imp->image_usage[i]), job->max_texture_size, img->name)) {
      snprintf(msg, sizeof msg, "image '%s' is too large", img->name);
      job_fail(job, msg);
      return false;
    }
    image->skip = 0;
    image->ktx_path = (char*)string_formatf(wa, "%%_rgba8.ktx", job->texture_prefix, img->name).value;
    *out_need += image->ktx_size;
  }
  return true;
}

struct HeapCtx {
  AssetSystem* assets;
};

// The KTX buffers live in the asset heap from the start: registration hands them over as they are.
bool reserve_images(ModelImportJob* job, u64 need) {
  const u64 free_bytes = heap_largest_free(job->assets);
  if (free_bytes != 0 && free_bytes < need + need / 8) {
    String msg = string_formatf(&job->work_alloc, "its textures need % but the asset system has % free", fmt_bytes(need),
                                fmt_bytes(free_bytes));
    job_fail(job, msg.value);
    return false;
  }
  HeapCtx ctx = {job->assets};
  Allocator heap = {};
  heap.ctx = &ctx;
  heap.alloc = [](void* c, u64 size, u64, i32) -> void* { return heap_alloc(((HeapCtx*)c)->assets, size); };
  heap.free = [](void* c, void* p) { heap_free(((HeapCtx*)c)->assets, p); };
  for (u32 i = 0; i < job->image_count; ++i) {
    if (job->images[i].skip || model_import_reserve_image(&job->images[i], &heap)) continue;
    job_fail(job, "out of asset memory for its textures");
    return false;
  }
  return true;
}

void request_shaders(ModelImportJob* job) {
  const char* names[MODEL_IMPORT_MAX_SHADERS];
  job->shader_count = gltf_import_material_shaders(job->importer, names, MODEL_IMPORT_MAX_SHADERS, &job->alloc);
  for (u32 s = 0; s < job->shader_count; ++s) {
    job->shader_names[s] = job_dup(job, names[s]);
    String stem = string_path_stem(string_from_cstr(names[s]), &job->work_alloc);
    String asset = string_formatf(&job->work_alloc, "/shaders/%_material.qxt", stem);
    AssetLoadDesc load = {};
    load.path = asset.value;
    load.type_name = "MaterialShaderBlobAsset";
    job->shader_handles[s] = asset_load_ex(job->assets, &load, 0);
  }
}

// The parse is worked in two parts, on each side of the step's first barrier: the document's
// reading, then its preparation and the rest.
void state_parse(ModelImportJob* job) {
  if (!parse_model(job)) fail_intake(job);
}

void state_parse_finish(ModelImportJob* job) {
  if (!gltf_import_prepare(job->importer, &job->work_alloc)) {
    fail_intake(job);
    return;
  }
  job->model_path = job_format(job, "%%.qxa", job->path_root, job->importer->stem);
  u64 need = 0;
  if (!size_images(job, &need) || !reserve_images(job, need)) return;
  // The linear-light tables only when a colour picture is decoded.
  bool colour = false;
  for (u32 i = 0; i < job->image_count; ++i) colour |= !job->images[i].skip && job->images[i].srgb;
  if (colour) {
    job->tables = import_alloc<ModelImportColorTables>(&job->work_alloc, 1, false);
    model_import_color_tables_build(job->tables);
  }
  request_shaders(job);
  job->mesh_coded = import_alloc<ImportMeshCoded>(&job->work_alloc, job->importer->document.mesh_count);
  job->mesh_order = import_mesh_code_order(&job->importer->document, &job->work_alloc);
  job->next_state = MODEL_IMPORT_SHADERS;
}

void state_shaders(ModelImportJob* job) {
  for (u32 s = 0; s < job->shader_count; ++s) {
    const u32 st = asset_get_state(job->assets, job->shader_handles[s]);
    if (st == ASSET_FAILED) {
      char msg[512];
      snprintf(msg, sizeof msg, "material shader %s is not cooked", job->shader_names[s]);
      job_fail(job, msg);
      return;
    }
    if (st != ASSET_READY) return;
  }
  job->next_state = MODEL_IMPORT_DECODING;
  job->next_cursor = 0;
}

void state_decode(ModelImportJob* job, u32 lane, u32 lanes) {
  // Each lane decodes one image, then every lane builds mips of the round's images.
  ModelImportDecodeRound round = {};
  round.images = job->images;
  round.sources = job->image_sources;
  round.tables = job->tables;
  round.first = job->cursor;
  round.count = job->image_count;
  round.pass = job->cursor + 1;
  round.cursor = &job->decode_claims;
  if (!model_import_decode_round(&round)) __atomic_store_n(&job->decode_failed, 1u, __ATOMIC_RELAXED);
  if (lane == 0) {
    job->next_cursor = job->cursor + lanes;
    if (job->next_cursor >= job->image_count) job->next_state = MODEL_IMPORT_BUILDING;
  }
}

// ---- build ---------------------------------------------------------------------------------------------

bool visible_mesh(const GltfDocument* doc, u32 mesh) { return !import_mesh_hidden(doc, mesh); }

void collect_parts(ModelImportJob* job) {
  const GltfDocument* doc = &job->importer->document;
  const ModelBlobAsset* model = (const ModelBlobAsset*)job->model_blob;
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_ptr_get(&model->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), &mesh_count);
  u32 total = 0;
  for (u32 m = 0; m < mesh_count; ++m) total += meshes[m].submeshes.type_size ? meshes[m].submeshes.size / meshes[m].submeshes.type_size : 0;
  job->parts = import_alloc<ModelImportPart>(&job->alloc, total);
  job->part_count = 0;
  u32 blob_mesh = 0;
  for (u32 m = 0; m < doc->mesh_count && blob_mesh < mesh_count && job->part_count < total; ++m) {
    if (!visible_mesh(doc, m)) continue;
    const GltfMesh* mesh = &doc->meshes[m];
    u32 sub_count = 0;
    const SubMeshBlobAsset* subs = (const SubMeshBlobAsset*)blob_ptr_get(&meshes[blob_mesh].submeshes, "SubMeshBlobAsset",
                                                                          sizeof(SubMeshBlobAsset), &sub_count);
    u32 at = 0;
    for (u32 p = 0; p < mesh->primitive_count && at < sub_count; ++p) {
      const GltfPrimitive* prim = &mesh->primitives[p];
      if (prim->mode != 4) continue;
      ImportScratch sc;
      Allocator* s = import_scratch_begin(&sc, &job->work_alloc);
      const u32 pieces = primitive_split_count(prim, s);
      import_scratch_end(&sc);
      for (u32 k = 0; k < pieces && at < sub_count && job->part_count < total; ++k, ++at) {
        ModelImportPart* part = &job->parts[job->part_count++];
        const bool has_mat = prim->material < doc->material_count;
        const char* mname = has_mat && doc->materials[prim->material].name ? doc->materials[prim->material].name : "";
        part->material_name = job_dup(job, mname);
        part->mesh_name = job_dup(job, mesh->name ? mesh->name : "");
        part->material_index = has_mat ? (i32)prim->material : -1;
        memcpy(part->aabb_min, subs[at].aabb_min, 12);
        memcpy(part->aabb_max, subs[at].aabb_max, 12);
      }
    }
    ++blob_mesh;
  }
}

// Registration copies the texture, material and model blobs into the asset heap, on the first lane
// alone; in a fresh part of the heap each page's first write is a fault. So, before the first lane
// joins the mesh coding (where the other lanes take over its share), it writes once the pages of a
// heap block about as large as those copies and gives the block back: the copies then land on
// written pages. The model blob is not built yet; its size is guessed from the vertices (its coded
// streams take a few bytes a vertex).
void warm_heap_pages(ModelImportJob* job) {
  if (job->on_blob) return;  // the cook registers nothing
  const GltfDocument* doc = &job->importer->document;
  u64 size = 0;
  for (u32 i = 0; i < job->image_count; ++i) size += job->textures[i].blob_size + 64;
  for (u32 m = 0; m < job->materials.count; ++m) size += job->materials.items[m].size + 64;
  for (u32 m = 0; m < doc->mesh_count; ++m)
    for (u32 p = 0; p < doc->meshes[m].primitive_count; ++p) size += (u64)doc->meshes[m].primitives[p].vertex_count * 6;
  size = size < kHeapWarmMax ? size : kHeapWarmMax;
  // Never where it could take the last of the heap.
  if (size < os_page_size() || heap_largest_free(job->assets) < 2 * size) return;
  u8* block = (u8*)heap_alloc(job->assets, size);
  if (!block) return;
  const u64 page = os_page_size();
  for (u64 at = 0; at < size; at = (((uintptr_t)block + at) & ~(uintptr_t)(page - 1)) + page - (uintptr_t)block)
    ((volatile u8*)block)[at] = 0;
  heap_free(job->assets, block);
}

// The textures and materials: the first lane builds them before it joins the mesh coding, so
// that they are off the lane that writes the model once the meshes are coded.
void build_materials(ModelImportJob* job) {
  Allocator* wa = &job->work_alloc;
  GltfImporter* imp = job->importer;
  const GltfDocument* doc = &imp->document;
  job->textures = import_alloc<ModelImportTexture>(wa, job->image_count);
  for (u32 i = 0; i < job->image_count; ++i) {
    const ModelImportImage* image = &job->images[i];
    if (!gltf_import_build_texture(doc, i, doc->images[i].name, texture_usage(imp->image_usage[i]), job->texture_prefix,
                                   image->has_alpha, image->has_alpha_cutoff, image->skip, wa, &job->textures[i])) {
      job_fail(job, "a texture could not be built");
      return;
    }
  }
  MaterialCook cook = {};
  cook.doc = doc;
  cook.shaders.default_path = imp->shader_path;
  cook.shaders.default_shader = imp->shader;
  cook.shaders.lookup = imp->find_shader;
  cook.settings = imp->settings;
  cook.mtoon = imp->mtoon;
  if (!material_cook_all(&cook, job->texture_prefix, wa, &job->materials)) {
    job_fail(job, cook.message[0] ? cook.message : "material build failed");
    return;
  }
  material_cook_mark_alpha_unused(&cook, job->texture_prefix, job->textures, job->image_count, &job->materials);
  material_cook_infer_alpha(&cook, job->texture_prefix, job->textures, job->image_count, &job->materials, wa);
  for (u32 m = 0; m < job->materials.count; ++m) {
    MaterialBlobAsset* blob = (MaterialBlobAsset*)job->materials.items[m].data;
    blob_header_fill(&blob->header, "MaterialBlobAsset", job->materials.items[m].size);
  }
  warm_heap_pages(job);
}

// The model blob from the coded meshes, and the parts list (after every lane coded its meshes).
void build_model(ModelImportJob* job) {
  Allocator* wa = &job->work_alloc;
  GltfImporter* imp = job->importer;
  const GltfDocument* doc = &imp->document;
  if (!doc->mesh_count) {
    job_fail(job, "the file holds no meshes");
    return;
  }
  if (!gltf_import_build_model_coded(imp, job->material_prefix, job->mesh_coded, wa, &job->model_blob,
                                     &job->model_blob_size)) {
    job_fail(job, "the model could not be built");
    return;
  }
  collect_parts(job);
  job->next_state = MODEL_IMPORT_REGISTERING;
}

// Every lane codes the meshes it claims (the heavy half of the model build) into its temp arena;
// with several lanes the vertex streams of the largest meshes (one a lane) are claimed one by one.
void state_code_meshes(ModelImportJob* job, u32 lanes) {
  if (!job->mesh_coded) return;
  Allocator keep;
  arena_allocator(&keep, tctx_scratch_arena(nullptr));
  import_code_kept_meshes(&job->importer->document, job->mesh_order, job->mesh_coded, &job->build_claims, 1, &keep,
                          &job->stream_claims, lanes > 1 ? lanes : 0);
}

// ---- registration ----------------------------------------------------------------------------------------

bool register_blob(ModelImportJob* job, const char* path, void* data, u32 size, bool copy) {
  if (job->on_blob) {
    // The cook: handed over, never registered.
    job->on_blob(job->blob_user, path, data, size);
    if (!copy) heap_free(job->assets, data);
    return true;
  }
  for (u32 i = 0; i < job->registered_count; ++i) {
    if (strcmp(job->registered[i], path) != 0) continue;
    // The same path twice inside one import would make two assets one: refused.
    if (!copy) heap_free(job->assets, data);
    LOG_ERROR(ACH, "model import: % is registered twice", path);
    return false;
  }
  void* block = data;
  if (copy) {
    block = heap_alloc(job->assets, size);
    if (!block) return false;
    memcpy(block, data, size);
  }
  if (!asset_register_memory(job->assets, path, block, size)) return false;
  if (job->registered_count == job->registered_capacity) {
    const u32 cap = job->registered_capacity * 2;
    char** grown = import_alloc<char*>(&job->alloc, cap);
    memcpy(grown, job->registered, sizeof(char*) * job->registered_count);
    job->registered = grown;
    job->registered_capacity = cap;
  }
  job->registered[job->registered_count++] = job_dup(job, path);
  return true;
}

bool register_all(ModelImportJob* job) {
  const GltfDocument* doc = &job->importer->document;
  for (u32 i = 0; i < job->image_count; ++i) {
    ModelImportImage* image = &job->images[i];
    if (image->skip) continue;
    u8* ktx = image->ktx;
    image->ktx = nullptr;  // the asset system owns it from here, registered or not
    if (!register_blob(job, image->ktx_path, ktx, image->ktx_size, false)) return false;
  }
  for (u32 i = 0; i < job->image_count; ++i) {
    if (job->images[i].skip) continue;
    String path = string_formatf(&job->work_alloc, "%%.qxt", job->texture_prefix, doc->images[i].name);
    if (!register_blob(job, path.value, job->textures[i].blob, job->textures[i].blob_size, true)) return false;
  }
  for (u32 m = 0; m < job->materials.count; ++m) {
    const CookedMaterial* c = &job->materials.items[m];
    String path = string_formatf(&job->work_alloc, "%%_mat.qxt", job->material_prefix, c->name);
    if (!register_blob(job, path.value, c->data, c->size, true)) return false;
  }
  return register_blob(job, job->model_path, job->model_blob, job->model_blob_size, true);
}

void drop_work(ModelImportJob* job) {
  if (job->work_arena) arena_destroy(job->work_arena);
  job->work_arena = nullptr;
  memset(&job->work_alloc, 0, sizeof(job->work_alloc));
  job->importer = nullptr;
  job->images = nullptr;
  job->image_sources = nullptr;
  job->textures = nullptr;
  job->tables = nullptr;
  job->image_count = 0;
  job->materials = CookedMaterialList{};
  job->model_blob = nullptr;
}

void state_register(ModelImportJob* job) {
  if (!register_all(job)) {
    job_fail(job, "its assets could not be registered");
    return;
  }
  if (job->on_blob) {
    job->next_state = MODEL_IMPORT_DONE;
    return;
  }
  AssetLoadDesc load = {};
  load.path = job->model_path;
  load.type_name = "ModelBlobAsset";
  job->model = asset_load_ex(job->assets, &load, 0);
  job->next_state = MODEL_IMPORT_LOADING;
}

// ---- loading and upload --------------------------------------------------------------------------------

void add_texture(ModelImportJob* job, u64 handle, u32 capacity) {
  for (u32 i = 0; i < job->texture_count; ++i)
    if (job->texture_handles[i] == handle) return;
  if (job->texture_count < capacity) job->texture_handles[job->texture_count++] = handle;
}

void collect_textures(ModelImportJob* job) {
  AssetSystem* s = job->assets;
  const u64 texture_type = reflect_typehash("TextureBlobAsset");
  mutex_lock(s->mutex);
  AssetEntry* model = asset_entry_get(s, job->model);
  u32 capacity = 0;
  for (u32 d = 0; model && d < model->dependency_count; ++d) {
    AssetEntry* mat = asset_entry_get(s, model->dependencies[d]);
    if (mat) capacity += mat->dependency_count;
  }
  job->texture_handles = import_alloc<u64>(&job->alloc, capacity);
  job->texture_count = 0;
  for (u32 d = 0; model && d < model->dependency_count; ++d) {
    const u64 mh = model->dependencies[d];
    AssetEntry* mat = asset_entry_get(s, mh);
    if (!mat) continue;
    if (mat->type_hash == texture_type) add_texture(job, mh, capacity);
    for (u32 k = 0; k < mat->dependency_count; ++k) {
      AssetEntry* dep = asset_entry_get(s, mat->dependencies[k]);
      if (dep && dep->type_hash == texture_type) add_texture(job, mat->dependencies[k], capacity);
    }
  }
  mutex_unlock(s->mutex);
}

void state_wait_model(ModelImportJob* job) {
  const u32 st = asset_get_state(job->assets, job->model);
  if (!job->model || (st != ASSET_READY && st != ASSET_FAILED)) return;
  if (st == ASSET_FAILED) {
    const char* failed = model_import_failed_dependency(job->assets, job->model, 0);
    char msg[600];
    if (failed && strstr(failed, "shaders/"))
      snprintf(msg, sizeof msg, "shader variant %s is not cooked: set runtime_model_import in qxproject.qxt and cook", failed);
    else
      snprintf(msg, sizeof msg, "%s failed to load", failed ? failed : job->model_path);
    job_fail(job, msg);
    return;
  }
  collect_textures(job);
  job->next_cursor = 0;
  job->next_state = job->renderer ? MODEL_IMPORT_UPLOADING : MODEL_IMPORT_DONE;
}

ModelImportUploadFn g_upload = nullptr;

void state_upload(ModelImportJob* job) {
  if (job->cursor < job->texture_count && g_upload)
    (void)g_upload(job->renderer, job->assets, job->texture_handles[job->cursor]);
  job->next_cursor = job->cursor + 1;
  if (job->next_cursor >= job->texture_count) job->next_state = MODEL_IMPORT_DONE;
}

// ---- release -------------------------------------------------------------------------------------------

void job_release(ModelImportJob* job) {
  release_reads(job);
  for (u32 i = 0; job->images && i < job->image_count; ++i) {
    heap_free(job->assets, job->images[i].ktx);
    job->images[i].ktx = nullptr;
  }
  AssetSystem* s = job->assets;
  for (u32 i = 0; i < job->registered_count; ++i) {
    char* resolved = asset_resolve_path(s, job->registered[i]);
    char* path = nullptr;
    void* data = nullptr;
    if (asset_unregister_memory(s, resolved, &path, &data)) {
      allocator_free(&s->allocator, path);
      allocator_free(&s->allocator, data);
    }
    allocator_free(&s->allocator, resolved);
  }
  job->registered_count = 0;
  if (job->model) asset_unload(s, job->model);
  job->model = 0;
  for (u32 i = 0; i < job->shader_count; ++i)
    if (job->shader_handles[i]) asset_unload(s, job->shader_handles[i]);
  memset(job->shader_handles, 0, sizeof(job->shader_handles));
  job->shader_count = 0;
  drop_work(job);
}

// Copies the entries that are not folders; the number of model files among them (the last one
// found is the job's model file).
u32 copy_files(ModelImportJob* job, const ModelImportDesc* desc) {
  static const char* const kModelExts[] = {".glb", ".vrm", ".gltf", ".fbx"};
  job->files = import_alloc<UserFile>(&job->alloc, desc->file_count);
  u32 models = 0;
  for (u32 i = 0; i < desc->file_count; ++i) {
    const UserFile* f = &desc->files[i];
    if (f->is_folder) continue;
    UserFile* c = &job->files[job->file_count];
    *c = *f;
    c->name = job_dup(job, f->name ? f->name : "");
    c->path = f->path ? job_dup(job, f->path) : nullptr;
    for (const char* ext : kModelExts) {
      if (!cstr_ends_with_nocase(c->name, ext)) continue;
      job->model_file = job->file_count;
      ++models;
      break;
    }
    job->file_count++;
  }
  job->buffers = import_alloc<u8*>(&job->alloc, job->file_count);
  return models;
}

// The refusal of the dropped files, or null once every file has its buffer.
const char* refuse_files(ModelImportJob* job, u32 models, char* text, u32 capacity) {
  if (models > 1) return "more than one model file; import one at a time";
  if (models == 0) return "no .glb, .gltf or .vrm among the files";
  if (cstr_ends_with_nocase(job->files[job->model_file].name, ".fbx"))
    return "FBX imports at cook time (qxbuild cook); runtime import reads .glb, .gltf and .vrm";
  u64 total = 0;
  for (u32 i = 0; i < job->file_count; ++i) {
    const u64 size = job->files[i].size;
    if (size > 0xFFFFFFFFull) {
      snprintf(text, capacity, "%s is larger than 4 GB", job->files[i].name);
      return text;
    }
    // Files that fit one by one may still not fit the work arena together.
    if (arena_available(job->work_arena) < size + 64) return "the files are larger than 4 GB together";
    job->buffers[i] = (u8*)arena_alloc(job->work_arena, size ? size : 1, 16, 0);
    total += size;
  }
  // The parse copies about the files' bytes again and the build writes some more (a quarter is
  // allowed for it); pictures are not copied, and what a large model writes past the cap faults.
  const u64 warm = total + total / 4 < kWarmMax ? total + total / 4 : kWarmMax;
  job->warm_target = job->work_arena->position + warm < job->work_arena->reserved ? job->work_arena->position + warm
                                                                                   : job->work_arena->reserved;
  return nullptr;
}

// The first lane's share of a state that follows the step's first barrier. The other lanes wait at
// the second barrier meanwhile, so a state whose work on the first lane alone is long is worked in
// two parts, each waited for at its own barrier: a wait that outlasts the barrier's nap window
// ends in a sleep whose wake-up costs milliseconds.
void work_after_barrier(ModelImportJob* job, i32 state) {
  switch (state) {
    // A second share of the pages the parse will write (also in the step whose reads ended).
    case MODEL_IMPORT_READING: warm_work_pages(job); break;
    case MODEL_IMPORT_PARSING: state_parse_finish(job); break;
    // The blob is written once every lane has coded its meshes (their parts live in the lanes'
    // temp arenas until the frame ends).
    case MODEL_IMPORT_BUILDING: build_model(job); break;
    // Registered: the work arena goes (giving back its pages is a cost per page).
    case MODEL_IMPORT_REGISTERING: drop_work(job); break;
    default: break;
  }
}

}  // namespace

// ---- the interface ---------------------------------------------------------------------------------------

ModelImportJob* model_import_begin(const ModelImportDesc* desc) {
  if (!first_lane() || !desc || !desc->assets) return nullptr;
  Arena* arena = arena_create(MB(64), KB(64));
  arena_set_name(arena, "model import");
  ModelImportJob* job = (ModelImportJob*)arena_alloc(arena, sizeof(ModelImportJob), 16, 1);
  job->arena = arena;
  arena_allocator(&job->alloc, arena);
  job->work_arena = arena_create(GB(4), MB(1));
  arena_set_name(job->work_arena, "model import work");
  arena_allocator(&job->work_alloc, job->work_arena);
  job->assets = desc->assets;
  job->renderer = desc->renderer;
  job->batch = desc->batch;
  job->max_texture_size = desc->max_texture_size ? desc->max_texture_size : MODEL_IMPORT_DEFAULT_TEXTURE_SIZE;
  job->read_ops = ModelImportReadOps{nullptr, os_start, os_poll, os_bytes, os_release, os_now};
  if (desc->read_ops) {
    const ModelImportReadOps* r = desc->read_ops;
    job->read_ops.user = r->user;
    if (r->start) job->read_ops.start = r->start;
    if (r->poll) job->read_ops.poll = r->poll;
    if (r->bytes) job->read_ops.bytes = r->bytes;
    if (r->release) job->read_ops.release = r->release;
    if (r->now_ns) job->read_ops.now_ns = r->now_ns;
  }
  job->registered_capacity = 32;
  job->registered = import_alloc<char*>(&job->alloc, job->registered_capacity);

  const u32 models = copy_files(job, desc);
  char big[600];
  const char* refusal = refuse_files(job, models, big, sizeof big);
  job->import_id = __atomic_add_fetch(&job->assets->import_count, 1u, __ATOMIC_RELAXED);
  job->path_root = desc->path_root ? job_dup(job, desc->path_root) : job_format(job, "_import/%/", job->import_id);
  job->texture_prefix = job_format(job, "%t/", job->path_root);
  job->material_prefix = job_format(job, "%m/", job->path_root);
  job->on_blob = desc->on_blob;
  job->blob_user = desc->blob_user;
  if (refusal) {
    job_fail(job, refusal);
    job->state = MODEL_IMPORT_FAILED;
    return job;
  }
  if (!desc->no_builtin_shader) model_import_offer_builtin_shader(job->assets);
  return job;
}

i32 model_import_step(ModelImportJob* job) {
  if (!job) return 2;
  ThreadContext* ctx = tctx_get();
  const u32 lane = ctx ? ctx->group_lane : 0;
  const u32 lanes = ctx ? ctx->group_lanes : 1;
  const i32 state = job->state;
  if (lane == 0) {
    job->next_cursor = job->cursor;
    job->next_state = state;
    switch (state) {
      case MODEL_IMPORT_READING: state_read(job); break;
      case MODEL_IMPORT_PARSING: state_parse(job); break;
      case MODEL_IMPORT_SHADERS: state_shaders(job); break;
      case MODEL_IMPORT_BUILDING: build_materials(job); break;
      case MODEL_IMPORT_REGISTERING: state_register(job); break;
      case MODEL_IMPORT_LOADING: state_wait_model(job); break;
      case MODEL_IMPORT_UPLOADING: state_upload(job); break;
      default: break;
    }
  }
  if (state == MODEL_IMPORT_DECODING) state_decode(job, lane, lanes);
  if (state == MODEL_IMPORT_BUILDING) state_code_meshes(job, lanes);
  if (ctx && lanes > 1) lane_sync(ctx);
  if (lane == 0) {
    if (job->next_state != MODEL_IMPORT_FAILED) work_after_barrier(job, state);
    if (job->decode_failed && job->next_state != MODEL_IMPORT_FAILED) {
      u32 bad = 0;
      for (u32 i = job->cursor; i < job->next_cursor && i < job->image_count; ++i)
        if (!job->images[i].skip && !job->images[i].decoded) {
          bad = i;
          break;
        }
      char msg[64];
      snprintf(msg, sizeof msg, "image %u failed to decode", bad);
      job_fail(job, msg);
    }
    job->cursor = job->next_cursor;
    job->state = job->next_state;
  }
  if (ctx && lanes > 1) lane_sync(ctx);
  return job->state == MODEL_IMPORT_DONE ? 1 : job->state == MODEL_IMPORT_FAILED ? 2 : 0;
}

void model_import_cancel(ModelImportJob* job) {
  if (!job || !first_lane()) return;
  job_release(job);
  if (!job->message) job->message = job_dup(job, "cancelled");
  job->state = job->next_state = MODEL_IMPORT_FAILED;
}

void model_import_free(ModelImportJob* job) {
  if (!job || !first_lane()) return;
  job_release(job);
  arena_destroy(job->arena);
}

const char* model_import_error(ModelImportJob* job) {
  return job && job->state == MODEL_IMPORT_FAILED ? job->message : nullptr;
}

u64 model_import_job_result(ModelImportJob* job) { return job && job->state == MODEL_IMPORT_DONE ? job->model : 0; }

const char* model_import_job_current_file(ModelImportJob* job) {
  return job && job->file_count ? job->files[job->model_file].name : "";
}

ModelImportParts model_import_parts(ModelImportJob* job) {
  if (!job || !job->parts) return ModelImportParts{0, nullptr};
  return ModelImportParts{job->part_count, job->parts};
}

bool model_import_resolve_file(void* user, const char* uri, const u8** out_data, u32* out_size) {
  ModelImportJob* job = (ModelImportJob*)user;
  const char* base = uri;
  for (const char* p = uri; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  for (u32 pass = 0; pass < 4; ++pass) {
    const char* want = (pass & 1) ? base : uri;
    for (u32 i = 0; i < job->file_count; ++i) {
      const char* name = job->files[i].name;
      if (pass < 2 ? strcmp(name, want) != 0 : !cstr_eq_nocase(name, want)) continue;
      *out_data = job->buffers[i];
      *out_size = (u32)job->files[i].size;
      return true;
    }
  }
  job->missing_file = job_dup(job, uri);
  return false;
}

const MaterialShaderBlobAsset* model_import_find_shader(void* user, const char* name, Allocator*) {
  ModelImportJob* job = (ModelImportJob*)user;
  for (u32 s = 0; s < job->shader_count; ++s) {
    if (strcmp(job->shader_names[s], name) != 0) continue;
    if (asset_get_state(job->assets, job->shader_handles[s]) != ASSET_READY) return nullptr;
    return (const MaterialShaderBlobAsset*)asset_get_data(job->assets, job->shader_handles[s]);
  }
  return nullptr;
}

const char* model_import_failed_dependency(AssetSystem* s, u64 handle, u32 depth) {
  if (depth > 8) return nullptr;
  mutex_lock(s->mutex);
  AssetEntry* e = asset_entry_get(s, handle);
  u64 failed = 0;
  for (u32 d = 0; e && d < e->dependency_count && !failed; ++d) {
    AssetEntry* dep = asset_entry_get(s, e->dependencies[d]);
    if (dep && dep->state == ASSET_FAILED) failed = e->dependencies[d];
  }
  mutex_unlock(s->mutex);
  if (!failed) return nullptr;
  const char* deeper = model_import_failed_dependency(s, failed, depth + 1);
  return deeper ? deeper : asset_get_path(s, failed);
}

void model_import_set_texture_upload(ModelImportUploadFn fn) { g_upload = fn; }

bool model_import_offer_builtin_shader(AssetSystem* s) {
  char* resolved = asset_resolve_path(s, kStandardShaderAsset);
  bool present = os_file_exists(resolved) || asset_find_ready(s, kStandardShaderAsset) != 0;
  if (!present) {
    mutex_lock(s->mutex);
    present = asset_find_memory_entry(s, asset_hash_bytes(resolved, strlen(resolved)), resolved) >= 0;
    mutex_unlock(s->mutex);
  }
  allocator_free(&s->allocator, resolved);
  if (present) return true;
  const MaterialShaderBlobAsset* builtin = builtin_standard_material_shader();
  const u32 size = (u32)builtin->header.asset_size;
  void* copy = heap_alloc(s, size);
  if (!copy) return false;
  memcpy(copy, builtin, size);
  return asset_register_memory(s, kStandardShaderAsset, copy, size);
}
