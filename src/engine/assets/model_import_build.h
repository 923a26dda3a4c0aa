// The model build: a prepared document becomes one ModelBlobAsset (the kept meshes with their
// submeshes and blendshapes, joints and skin binds, the node tree, and the material variants it
// depends on, in the order first met). A mesh used by a node whose extras say "visible":false is
// left out, and its nodes name no mesh.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;
struct GltfImporter;

// True when any node carrying the mesh has extras holding "visible":false (exact text).
bool import_mesh_hidden(const GltfDocument* doc, u32 mesh);
// The model blob of a document (one allocation from allocator). With a material prefix (the
// folder of the material assets, "_import/<id>/m/" at run time) every submesh names its material
// variant "/<prefix><variant>_mat.qxt" and the header lists them; with none, submeshes name no
// material. Null when the skins are not unified or the allocation fails.
void* import_build_model_blob(const GltfDocument* doc, const char* material_prefix, Allocator* allocator,
                              u32* out_size);
// The import's model build over the importer's document. False when the blob could not be made.
bool gltf_import_build_model(const GltfImporter* importer, const char* material_prefix, Allocator* allocator,
                             void** out_blob, u32* out_size);
