// Reference walks of models, font families, scenes, entity chunks, prefabs, terrain and effects:
// the dependencies callback lists the references in walk order, the resolve walks the same order
// and stores each loaded handle in the reference it came from.
#include <stddef.h>
#include <string.h>

#include "engine/assets/asset_callbacks.h"

// ---------------------------------------------------------------------------------------------
// The common walk: a visitor sees every reference that counts, in order.

struct RefWalk {
  // With handles null, null items means the counting pass and non-null items the filling pass.
  // Non-null handles means the resolve, and visit tests that first.
  AssetDependency* items;  // null while counting
  // References seen so far; in the filling pass it is also the index of the next item to write.
  // The resolve does not use it.
  u32 count;
  const u64* handles;      // resolve: handles and their number
  u32 n;
  // Index of the next handle to store. It advances for every reference that counts, even past n,
  // so position i in the resolve is item i of the list.
  u32 at;
  // Copied into each listed item. Scenes pass the hash of the chunk type, the other walks pass 0.
  u64 type_hash;
};

// References inside 4-byte packed records may sit at 4-byte addresses: they are reached as bytes
// (the path as a StringBlob, the handle copied).
static void set_handle(u8* ref, u64 h) { memcpy(ref + offsetof(BlobAssetRef, handle), &h, 8); }
// The cast needs the path to sit at offset 0 of the reference; only the handle is found through
// offsetof.
static const StringBlob* ref_path(const u8* ref) { return (const StringBlob*)ref; }

// One function serves all three passes, which keeps the numbering of the list and of the resolve
// equal. When there are fewer handles than references, the ones past n keep the handle they
// already had.
static void visit(RefWalk* w, u8* ref) {
  if (w->handles) {
    if (w->at < w->n) set_handle(ref, w->handles[w->at]);
    w->at++;
    return;
  }
  if (w->items) {
    w->items[w->count].path = blob_string_get(ref_path(ref));
    w->items[w->count].type_hash = w->type_hash;
  }
  w->count++;
}

// The test reads only the path length, which no walk changes, so listing and resolving skip the
// same references. With three references and the second one empty, the list has two items and
// handles[1] goes to the third reference.
static void visit_nonempty(RefWalk* w, u8* ref) {
  if (ref_path(ref)->len) visit(w, ref);
}

// Address of a reference field of a record.
#define REF_AT(record, T, field) ((u8*)(record) + offsetof(T, field))

// T and type_name must name the same record, because the name and sizeof(T) are both handed to
// blob_ptr_get.
template <typename T>
static T* array_of(const BlobPtr* p, const char* type_name, u32* n) {
  return (T*)blob_ptr_get(p, type_name, sizeof(T), n);
}

// A walk runs twice to list and once more to resolve. It must visit the same references in the
// same order each time, and may write to the blob only when handles is set.
typedef void (*WalkFn)(RefWalk* w, void* blob);

// Walks the blob once to learn the count, allocates exactly that many items from scratch, then
// walks again to fill them. A blob without counted references gives an empty list and allocates
// nothing.
static AssetDependencyList* list_walk(AssetDependencyList* out, const void* blob, Allocator* scratch, WalkFn fn,
                                      u64 type_hash) {
  out->items = nullptr;
  out->count = 0;
  RefWalk w{};
  w.type_hash = type_hash;
  // The const is cast away because the walks share one signature with the resolve; with handles
  // null they only read.
  fn(&w, (void*)blob);
  if (!w.count) return out;
  u32 count = w.count;
  w.items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency) * count, 16, 1);
  // The second pass uses count as its write index, so it has to start from 0 again.
  w.count = 0;
  fn(&w, (void*)blob);
  out->items = w.items;
  out->count = w.count;
  return out;
}

static void resolve_walk(const AssetResolveContext* ctx, WalkFn fn) {
  RefWalk w{};
  // Stands in for a missing handle array. A null w.handles would turn the walk into a counting
  // pass; this pointer with n = 0 keeps it a resolve that has no handles to give.
  static const u64 none = 0;
  w.handles = ctx->dependencies ? ctx->dependencies : &none;
  w.n = ctx->dependencies ? ctx->dependency_count : 0;
  fn(&w, ctx->blob);
}

// ---------------------------------------------------------------------------------------------
// Models

static void walk_model(RefWalk* w, void* blob) {
  ModelBlobAsset* m = (ModelBlobAsset*)blob;
  u32 mn = 0;
  MeshBlobAsset* meshes = array_of<MeshBlobAsset>(&m->meshes, "MeshBlobAsset", &mn);
  // Order is mesh by mesh, and within a mesh submesh by submesh.
  for (u32 i = 0; i < mn; ++i) {
    u32 sn = 0;
    SubMeshBlobAsset* subs = array_of<SubMeshBlobAsset>(&meshes[i].submeshes, "SubMeshBlobAsset", &sn);
    for (u32 j = 0; j < sn; ++j) visit_nonempty(w, REF_AT(&subs[j], SubMeshBlobAsset, material));
  }
}

AssetDependencyList* asset_deps_model(AssetDependencyList* out, const void* blob, u32 size, u32, Allocator* scratch) {
  // A blob too short for its fixed record gives an empty list, and the resolve makes the same size
  // test, so the walk never reads fields past the end of that record.
  if (size < sizeof(ModelBlobAsset)) return out->items = nullptr, out->count = 0, out;
  return list_walk(out, blob, scratch, walk_model, 0);
}
void* asset_resolve_model(const AssetResolveContext* ctx) {
  if (ctx->size >= sizeof(ModelBlobAsset)) resolve_walk(ctx, walk_model);
  return ctx->result;
}

// ---------------------------------------------------------------------------------------------
// Font families: a style without a path keeps its handle (0) and is not loaded.

static void walk_font_family(RefWalk* w, void* blob) {
  UIFontFamilyBlobAsset* f = (UIFontFamilyBlobAsset*)blob;
  u32 n = 0;
  FontStyleEntry* styles = array_of<FontStyleEntry>(&f->styles, "FontStyleEntry", &n);
  for (u32 i = 0; i < n; ++i) visit_nonempty(w, REF_AT(&styles[i], FontStyleEntry, font));
}

AssetDependencyList* asset_deps_font_family(AssetDependencyList* out, const void* blob, u32 size, u32,
                                            Allocator* scratch) {
  if (size < sizeof(UIFontFamilyBlobAsset)) return out->items = nullptr, out->count = 0, out;
  return list_walk(out, blob, scratch, walk_font_family, 0);
}
void* asset_resolve_font_family(const AssetResolveContext* ctx) {
  if (ctx->size >= sizeof(UIFontFamilyBlobAsset)) resolve_walk(ctx, walk_font_family);
  return ctx->result;
}

// ---------------------------------------------------------------------------------------------
// Scenes: chunks with bit 0 of flags stay out (handle 0); the path is not tested.

static void walk_scene(RefWalk* w, void* blob) {
  SceneBlobAsset* s = (SceneBlobAsset*)blob;
  u32 n = 0;
  SceneChunkRef* chunks = array_of<SceneChunkRef>(&s->chunks, "SceneChunkRef", &n);
  for (u32 i = 0; i < n; ++i) {
    u8* ref = REF_AT(&chunks[i], SceneChunkRef, chunk);
    // Skipped chunks take no place in the list, so they must not advance w->at either. With chunks
    // A, B (bit 0 set) and C, the list is A, C and handles[1] belongs to C.
    if (chunks[i].flags & 1u) {
      if (w->handles) set_handle(ref, 0);
      continue;
    }
    if (w->handles) {
      // Does not go through visit, because a chunk without a matching handle is set to 0 here,
      // where visit would leave the old value in place.
      set_handle(ref, w->at < w->n ? w->handles[w->at] : 0);
      w->at++;
    } else {
      visit(w, ref);
    }
  }
}

AssetDependencyList* asset_deps_scene(AssetDependencyList* out, const void* blob, u32 size, u32, Allocator* scratch) {
  if (size < sizeof(SceneBlobAsset)) return out->items = nullptr, out->count = 0, out;
  return list_walk(out, blob, scratch, walk_scene, asset_type_hash("EntityChunkBlobAsset"));
}
void* asset_resolve_scene(const AssetResolveContext* ctx) {
  if (ctx->size >= sizeof(SceneBlobAsset)) resolve_walk(ctx, walk_scene);
  return ctx->result;
}

// ---------------------------------------------------------------------------------------------
// Entity chunks and prefabs: the header's dependency strings.

AssetDependencyList* asset_deps_header_list(AssetDependencyList* out, const void* blob, u32 size, u32,
                                            Allocator* scratch) {
  out->items = nullptr;
  out->count = 0;
  if (size < sizeof(BlobAssetHeader)) return out;
  const BlobAssetHeader* h = (const BlobAssetHeader*)blob;
  u32 n = 0;
  const StringBlob* paths = (const StringBlob*)blob_ptr_get(&h->dependencies, "StringBlob", sizeof(StringBlob), &n);
  if (!n) return out;
  out->items = (AssetDependency*)scratch->alloc(scratch->ctx, sizeof(AssetDependency) * n, 16, 1);
  // No walk and no empty-path test here: each string is listed, so item i is dependency string i
  // of the header.
  for (u32 i = 0; i < n; ++i) out->items[i].path = blob_string_get(&paths[i]);
  out->count = n;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Terrain

static void walk_terrain(RefWalk* w, void* blob) {
  TerrainBlobAsset* t = (TerrainBlobAsset*)blob;
  visit_nonempty(w, REF_AT(t, TerrainBlobAsset, heightmap));
  u32 n = 0;
  TerrainSplatmapBlob* splats = array_of<TerrainSplatmapBlob>(&t->splatmaps, "TerrainSplatmapBlob", &n);
  for (u32 i = 0; i < n; ++i) visit_nonempty(w, REF_AT(&splats[i], TerrainSplatmapBlob, texture));
  TerrainLayerBlob* layers = array_of<TerrainLayerBlob>(&t->layers, "TerrainLayerBlob", &n);
  // The layers are walked three times, one field at a time. Two layers with all paths set give
  // albedo 0, albedo 1, normal 0, normal 1, mask 0, mask 1; merging the loops would change the
  // order that the handles are matched by.
  for (u32 i = 0; i < n; ++i) visit_nonempty(w, REF_AT(&layers[i], TerrainLayerBlob, albedo));
  for (u32 i = 0; i < n; ++i) visit_nonempty(w, REF_AT(&layers[i], TerrainLayerBlob, normal));
  for (u32 i = 0; i < n; ++i) visit_nonempty(w, REF_AT(&layers[i], TerrainLayerBlob, mask));
  TerrainGrassTypeBlob* grass = array_of<TerrainGrassTypeBlob>(&t->grass_types, "TerrainGrassTypeBlob", &n);
  for (u32 i = 0; i < n; ++i) {
    // Grass goes type by type instead: albedo, density map, then the models of its own levels,
    // before the next type starts.
    visit_nonempty(w, REF_AT(&grass[i], TerrainGrassTypeBlob, albedo));
    visit_nonempty(w, REF_AT(&grass[i], TerrainGrassTypeBlob, density_map));
    u32 ln = 0;
    TerrainGrassLodBlob* lods = array_of<TerrainGrassLodBlob>(&grass[i].lods, "TerrainGrassLodBlob", &ln);
    for (u32 k = 0; k < ln; ++k) {
      // A level with generate_billboard set lists no model, even when its path is filled in, and
      // its handle is not written by the resolve.
      if (!lods[k].generate_billboard) visit_nonempty(w, REF_AT(&lods[k], TerrainGrassLodBlob, model));
    }
  }
}

AssetDependencyList* asset_deps_terrain(AssetDependencyList* out, const void* blob, u32 size, u32, Allocator* scratch) {
  if (size < sizeof(TerrainBlobAsset)) return out->items = nullptr, out->count = 0, out;
  return list_walk(out, blob, scratch, walk_terrain, 0);
}
void* asset_resolve_terrain(const AssetResolveContext* ctx) {
  if (ctx->size >= sizeof(TerrainBlobAsset)) resolve_walk(ctx, walk_terrain);
  return ctx->result;
}

// ---------------------------------------------------------------------------------------------
// Effects

static void walk_vfx(RefWalk* w, void* blob) {
  VfxBlobAsset* v = (VfxBlobAsset*)blob;
  u32 n = 0;
  VfxElemBlob* elems = array_of<VfxElemBlob>(&v->elements, "VfxElemBlob", &n);
  for (u32 i = 0; i < n; ++i) {
    // Texture and material alternate per element, and either may be absent without shifting the
    // pairing of the rest.
    visit_nonempty(w, REF_AT(&elems[i], VfxElemBlob, texture));
    visit_nonempty(w, REF_AT(&elems[i], VfxElemBlob, material));
  }
}

AssetDependencyList* asset_deps_vfx(AssetDependencyList* out, const void* blob, u32 size, u32, Allocator* scratch) {
  if (size < sizeof(VfxBlobAsset)) return out->items = nullptr, out->count = 0, out;
  return list_walk(out, blob, scratch, walk_vfx, 0);
}
void* asset_resolve_vfx(const AssetResolveContext* ctx) {
  if (ctx->size >= sizeof(VfxBlobAsset)) resolve_walk(ctx, walk_vfx);
  return ctx->result;
}
