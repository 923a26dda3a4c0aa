// The model build: a prepared document becomes one ModelBlobAsset (the kept meshes with their
// submeshes and blendshapes, joints and skin binds, the node tree, and the material variants it
// depends on, in the order first met). A mesh used by a node whose extras say "visible":false is
// left out, and its nodes name no mesh.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;
struct GltfImporter;
struct ImportMeshCoded;

// True when any node carrying the mesh has extras holding "visible":false (exact text).
bool import_mesh_hidden(const GltfDocument* doc, u32 mesh);
// The model blob of a document (one allocation from allocator). With a material prefix (the
// folder of the material assets, "_import/<id>/m/" at run time) every submesh names its material
// variant "/<prefix><variant>_mat.qxt" and the header lists them; with none, submeshes name no
// material. Null when the skins are not unified or the allocation fails.
void* import_build_model_blob(const GltfDocument* doc, const char* material_prefix, Allocator* allocator,
                              u32* out_size);
// The same with every kept mesh's parts coded ahead (per document mesh, from import_code_mesh on
// any lanes; a mesh not marked ready is coded here). The blob is byte-equal to the one above.
void* import_build_model_blob_coded(const GltfDocument* doc, const char* material_prefix,
                                    const ImportMeshCoded* coded, Allocator* allocator, u32* out_size);
// The order in which lanes claim meshes to code: largest first (by triangle indices; ties by
// mesh number), so that the lanes finish close together. mesh_count entries from allocator.
u32* import_mesh_code_order(const GltfDocument* doc, Allocator* allocator);
// Codes the parts of the document's kept meshes (import_code_mesh) that this lane claims from
// `cursor` in pass `pass`, in `order` (null: mesh order); every lane of a group may call it at
// once, each with its own `keep`. The first `deferred` meshes of the order (the largest) only plan
// their vertex streams; the lanes then claim those streams one kind of one mesh at a time from
// `stream_cursor`, so that no lane codes a large mesh alone while the others wait.
void import_code_kept_meshes(const GltfDocument* doc, const u32* order, ImportMeshCoded* coded, u64* cursor, u32 pass,
                             Allocator* keep, u64* stream_cursor = nullptr, u32 deferred = 0);
// The import's model build over the importer's document. False when the blob could not be made.
bool gltf_import_build_model(const GltfImporter* importer, const char* material_prefix, Allocator* allocator,
                             void** out_blob, u32* out_size);
bool gltf_import_build_model_coded(const GltfImporter* importer, const char* material_prefix,
                                   const ImportMeshCoded* coded, Allocator* allocator, void** out_blob, u32* out_size);
