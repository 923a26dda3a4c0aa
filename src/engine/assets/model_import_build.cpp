// The model build: kept meshes, material variant paths and dependencies, then the writers of
// meshes, joints and nodes into one blob.
#include "engine/assets/model_import_build.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_intake.h"
#include "engine/assets/model_import_internal.h"
#include "engine/assets/model_import_scene.h"
#include "engine/assets/model_import_shader.h"
#include "engine/assets/model_import_skin.h"
#include "engine/assets/model_import_submesh.h"
#include "engine/assets/model_import_vertex.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

// Builds one model blob from a prepared glTF document. Hidden meshes are dropped and the rest
// numbered densely, material variant paths are gathered, and then meshes, nodes, joints and
// dependencies are written through one blob builder. Mesh coding can run ahead on several lanes,
// which claim work through shared cursors and hand their results over in per-mesh records; the
// build then takes those records as input. Meshes are written before joints, because the joint
// writer receives the radii array that was passed to the mesh writer.
#define ACH "assets"

// A mesh shared by a hidden and a visible node counts as hidden for both. The search is textual,
// so a space after the colon in the extras prevents the match.
bool import_mesh_hidden(const GltfDocument* doc, u32 mesh) {
  for (u32 n = 0; n < doc->node_count; ++n)
    if (doc->nodes[n].mesh == mesh && doc->nodes[n].extras && strstr(doc->nodes[n].extras, "\"visible\":false"))
      return true;
  return false;
}

namespace {

// The variant paths per (material, bits) and the dependency order, first met first.
struct VariantPaths {
  char** paths;  // material_count × 4
  u32* order;    // indices into paths
  u32 count;
};

void collect_variants(const GltfDocument* doc, const bool* kept, const char* prefix, VariantPaths* out,
                      Allocator* a) {
  // Four slots per material, one per combination of the two variant flags. The slots must start
  // out null, since a null path marks a variant not met yet.
  out->paths = import_alloc<char*>(a, (u64)doc->material_count * 4);
  out->order = import_alloc<u32>(a, (u64)doc->material_count * 4);
  out->count = 0;
  if (!prefix || !doc->material_count) return;
  char** base = material_base_names(doc->materials, doc->material_count, a);
  for (u32 m = 0; m < doc->mesh_count; ++m) {
    if (!kept[m]) continue;
    for (u32 p = 0; p < doc->meshes[m].primitive_count; ++p) {
      const GltfPrimitive* prim = &doc->meshes[m].primitives[p];
      // A primitive without a valid material index contributes no variant.
      if (prim->material >= doc->material_count) continue;
      const u32 bits = (prim->joint_count ? MATERIAL_VARIANT_SKINNED : 0u) | (prim->target_count ? MATERIAL_VARIANT_MORPH : 0u);
      // The bits must stay below 4 or slots of neighbouring materials would overlap. Material 2
      // with bits 3 uses slot 11, and material 3 starts at slot 12.
      const u64 slot = (u64)prim->material * 4 + bits;
      if (out->paths[slot]) continue;
      char variant[MATERIAL_VARIANT_NAME_CAP];
      material_variant_name(variant, sizeof variant, base[prim->material], bits);
      char path[512];
      // The prefix brings its own trailing slash: "_import/7/m/" with variant "wood" gives
      // "/_import/7/m/wood_mat.qxt".
      snprintf(path, sizeof path, "/%s%s_mat.qxt", prefix, variant);
      out->paths[slot] = cstr_dup_n(a, path, (u32)strlen(path));
      out->order[out->count++] = (u32)slot;
    }
  }
}

// Writes the paths in first-met order by going through the order list; walking the paths array
// directly would meet null slots.
void write_dependencies(BlobBuilder* b, ModelBlobAsset* model, const VariantPaths* v) {
  BlobPtr* deps = &model->header.dependencies;
  deps->type_size = sizeof(StringBlob);
  deps->typehash = reflect_typehash("StringBlob");
  deps->size = v->count * (u32)sizeof(StringBlob);
  if (!v->count) return;
  StringBlob* list = (StringBlob*)blob_builder_alloc(b, v->count * (u32)sizeof(StringBlob), 4);
  blob_builder_record(b, &deps->offset, list);
  for (u32 i = 0; i < v->count; ++i) {
    const char* path = v->paths[v->order[i]];
    blob_builder_string(b, &list[i], path, (u32)strlen(path));
  }
}

}  // namespace

// Packs the sort into one 64-bit key: the inverted index count in the high half, the mesh number
// in the low half. Mesh 3 with 100 indices gets 0xFFFFFF9B above 3, so bigger meshes sort first.
// Counts too large for 32 bits share the key 0 in the high half.
u32* import_mesh_code_order(const GltfDocument* doc, Allocator* allocator) {
  u32* order = import_alloc<u32>(allocator, doc->mesh_count, false);
  u64* key = import_alloc<u64>(allocator, doc->mesh_count, false);
  for (u32 m = 0; m < doc->mesh_count; ++m) {
    u64 indices = 0;
    for (u32 p = 0; p < doc->meshes[m].primitive_count; ++p) indices += doc->meshes[m].primitives[p].index_count;
    // Larger first; ties by mesh number.
    key[m] = (indices < 0xFFFFFFFFull ? 0xFFFFFFFFull - indices : 0) << 32 | m;
  }
  // Compares instead of subtracting, because a 64-bit difference does not fit the int that qsort
  // expects.
  qsort(key, doc->mesh_count, sizeof(u64), [](const void* a, const void* b) {
    const u64 x = *(const u64*)a, y = *(const u64*)b;
    return x < y ? -1 : x > y ? 1 : 0;
  });
  // The cast drops the high half and leaves the mesh number.
  for (u32 m = 0; m < doc->mesh_count; ++m) order[m] = (u32)key[m];
  return order;
}

void import_code_kept_meshes(const GltfDocument* doc, const u32* order, ImportMeshCoded* coded, u64* cursor, u32 pass,
                             Allocator* keep, u64* stream_cursor, u32 deferred) {
  // Without a second cursor nobody would claim the deferred streams, so the meshes are then coded
  // whole.
  if (!stream_cursor) deferred = 0;
  if (deferred > doc->mesh_count) deferred = doc->mesh_count;
  LaneClaim claim;
  lane_claim_begin(&claim, cursor, pass, doc->mesh_count, 1);
  LaneRange range;
  while (lane_claim_next(&claim, &range))
    for (u32 i = range.begin; i < range.end; ++i) {
      const u32 m = order ? order[i] : i;
      // Deferral goes by position in the order, not by mesh number, so the caller's order decides
      // which meshes are split.
      if (!import_mesh_hidden(doc, m)) import_code_mesh(doc, m, &coded[m], keep, i < deferred);
    }
  if (!deferred) return;
  // Every mesh is claimed by now, so every planned mesh is being coded by a lane that waits for
  // nothing: a stream of a mesh still being planned is waited for, never in vain.
  lane_claim_begin(&claim, stream_cursor, pass, deferred * MESH_STREAM_KINDS, 1);
  // A claimed number stands for one stream kind of one mesh: the quotient picks the mesh, the
  // remainder the kind. If there were 3 kinds, task 7 would be kind 1 of the mesh at position 2.
  while (lane_claim_next(&claim, &range))
    for (u32 t = range.begin; t < range.end; ++t) {
      const u32 m = order ? order[t / MESH_STREAM_KINDS] : t / MESH_STREAM_KINDS;
      // A hidden mesh was not planned above, so waiting for its ready flag would never end.
      if (import_mesh_hidden(doc, m)) continue;
      // The acquire load keeps the reads of total and coded below from running ahead of the ready
      // flag.
      for (u32 spins = 0; !__atomic_load_n(&coded[m].ready, __ATOMIC_ACQUIRE); ++spins) {
        if (spins < 4096) os_spin_pause();
        else os_yield();
      }
      for (u32 k = 0; k < coded[m].total; ++k) import_code_submesh_stream(&coded[m].coded[k], t % MESH_STREAM_KINDS, keep);
    }
}

void* import_build_model_blob(const GltfDocument* doc, const char* prefix, Allocator* allocator, u32* out_size) {
  return import_build_model_blob_coded(doc, prefix, nullptr, allocator, out_size);
}

void* import_build_model_blob_coded(const GltfDocument* doc, const char* prefix, const ImportMeshCoded* coded,
                                    Allocator* allocator, u32* out_size) {
  *out_size = 0;
  u32 n = 0;
  // Also fills n, which the node and joint writers need later.
  if (!import_skins_unified(doc, &n)) return nullptr;
  bool* kept = import_alloc<bool>(allocator, doc->mesh_count);
  i32* remap = import_alloc<i32>(allocator, doc->mesh_count);
  u32 kept_count = 0;
  // Gives kept meshes consecutive blob numbers: of three meshes with the middle one hidden, remap
  // becomes 0, -1, 1.
  for (u32 m = 0; m < doc->mesh_count; ++m) {
    kept[m] = !import_mesh_hidden(doc, m);
    remap[m] = kept[m] ? (i32)kept_count++ : -1;
  }
  for (u32 nd = 0; nd < doc->node_count; ++nd) {
    const GltfNode* node = &doc->nodes[nd];
    if (node->mesh < doc->mesh_count && !kept[node->mesh] && node->extras &&
        strstr(node->extras, "\"visible\":false"))
      LOG_INFO(ACH, "  skipping hidden mesh: %", node->name ? node->name : "(unnamed)");
  }
  VariantPaths variants;
  collect_variants(doc, kept, prefix, &variants, allocator);

  BlobBuilder b;
  blob_builder_begin(&b, tctx_scratch_arena(allocator_get_arena(allocator)));
  // The model record and the mesh array are still written to after later allocations, so this code
  // relies on builder memory staying in place as the blob grows.
  ModelBlobAsset* model = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
  mat4_identity(model->armature_transform);
  if (doc->skin_count) {
    const GltfSkin* skin = &doc->skins[0];
    i32 node = -1;
    // Prefers the skin's skeleton node and otherwise takes the parent of the first joint. When
    // that joint has no parent the node stays negative and the transform stays the identity.
    if (skin->skeleton < doc->node_count) node = (i32)skin->skeleton;
    else if (skin->joint_count && skin->joints[0] < doc->node_count) node = doc->nodes[skin->joints[0]].parent;
    if (node >= 0) gltf_node_world_matrix(doc, (u32)node, model->armature_transform);
  }
  const u32 matrices = doc->skin_count ? doc->skins[0].joint_count : 0;
  // One array shared by the mesh writes below and then read by the joint writer, so it must not be
  // reset between meshes.
  f32* radii = import_alloc<f32>(allocator, matrices);
  MeshBlobAsset* meshes = nullptr;
  // The records are allocated as one array before any mesh content, so that remap can index them
  // directly.
  if (kept_count) meshes = (MeshBlobAsset*)blob_builder_alloc(&b, kept_count * (u32)sizeof(MeshBlobAsset), 4);
  model->meshes.type_size = sizeof(MeshBlobAsset);
  model->meshes.typehash = reflect_typehash("MeshBlobAsset");
  model->meshes.size = kept_count * (u32)sizeof(MeshBlobAsset);
  if (meshes) blob_builder_record(&b, &model->meshes.offset, meshes);
  for (u32 m = 0; m < doc->mesh_count; m++) {
    if (!kept[m]) continue;
    MeshBlobAsset* rec = &meshes[remap[m]];
    ImportMeshWriteDesc desc = {};
    desc.variant_paths = prefix ? variants.paths : nullptr;
    desc.radii = radii;
    desc.inverse_binds = matrices ? doc->skins[0].inverse_bind_matrices : nullptr;
    desc.matrix_count = doc->skin_count ? doc->skins[0].inverse_bind_count : 0;
    desc.allocator = allocator;
    desc.coded = coded ? &coded[m] : nullptr;
    import_write_mesh(&b, rec, doc, m, &desc);
    u32 joint = 0;
    f32 local[16];
    if (import_mesh_attachment(doc, m, &joint, local)) {
      // Stored plus one so that 0 can mean no attachment: joint 0 is stored as 1.
      rec->attach_joint_plus_one = joint + 1;
      memcpy(rec->attach_local, local, 64);
      LOG_INFO(ACH, "glb: mesh '%' attached to joint %", doc->meshes[m].name ? doc->meshes[m].name : "(unnamed)", joint);
    }
  }
  {
    ImportScratch sc;
    // Passes the builder's arena when asking for scratch, so that the node writer's temporaries
    // can be released without touching the blob under construction.
    Arena* arena = tctx_scratch_arena(b.scope.arena);
    temp_scope_begin(&sc.scope, arena);
    import_write_model_nodes(&b, model, doc, remap, n, arena_allocator(&sc.alloc, arena));
    import_scratch_end(&sc);
  }
  import_write_model_joints(&b, model, doc, radii, n);
  write_dependencies(&b, model, &variants);
  // Must follow the last write, since the header records the final size.
  blob_header_fill(&model->header, "ModelBlobAsset", b.size);
  const u32 size = b.size;
  void* out = blob_builder_finish(&b, allocator);
  blob_builder_end(&b);
  if (out) *out_size = size;
  return out;
}

bool gltf_import_build_model(const GltfImporter* importer, const char* prefix, Allocator* allocator, void** out_blob,
                             u32* out_size) {
  *out_blob = import_build_model_blob(&importer->document, prefix, allocator, out_size);
  return *out_blob != nullptr;
}

bool gltf_import_build_model_coded(const GltfImporter* importer, const char* prefix, const ImportMeshCoded* coded,
                                   Allocator* allocator, void** out_blob, u32* out_size) {
  *out_blob = import_build_model_blob_coded(&importer->document, prefix, coded, allocator, out_size);
  return *out_blob != nullptr;
}
