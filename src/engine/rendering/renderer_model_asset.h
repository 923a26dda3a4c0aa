// Model assets: upload of cooked models, dropping models, and the reader of cooked model records.
#pragma once

#include "engine/rendering/renderer_model_view.h"
#include "lib/base/base_types.h"

struct AssetSystem;
struct BlobAssetRef;
struct RendererState;
struct SubMeshBlobAsset;

// Model assets: one renderer model per cooked model asset (the same handle again after the first
// upload), its submeshes in the geometry pool (deferred: written by the next frame's drain), their
// materials from the asset-to-material map (else the static or skinned default), blendshape sets
// and joint attachments. Content a model may not hold (static and skinned submeshes in one mesh,
// a skinned mesh without a skeleton, an attachment out of range or on a skinned mesh, arrays of
// the wrong records) is refused with an ERROR before anything is made: the result is 0.
u64 upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset, u32 deferred);
u64 renderer_upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset);
u64 renderer_upload_model_asset_deferred(RendererState* r, AssetSystem* assets, u64 model_asset);
u64 renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets, u32 deferred);
// Frees a model and, when it was uploaded from an asset, its submeshes and blendshape sets. Live
// instances drawing that geometry are destroyed first (one WARN per renderer names the count).
void renderer_drop_model(RendererState* r, u64 model);
// Destroys the model instances with a row on `model` and the submesh instances of the given
// submeshes; returns how many instances went.
u32 renderer_destroy_instances_of(RendererState* r, u64 model, const u64* submeshes, u32 submesh_count);
// The one WARN per renderer naming how many instances a drop destroyed (nothing for 0).
void renderer_warn_destroyed_instances(RendererState* r, u32 gone, const char* what);

// The model upload's reader of cooked model records (ModelAssetMeshView: renderer_model_view.h).
bool model_blob_read(const void* blob, const void** out_meshes, u32* out_mesh_count, u32* out_joints, u32* out_skin_binds);
bool model_blob_read_mesh(const void* meshes, u32 index, ModelAssetMeshView* out);
const SubMeshBlobAsset* model_blob_submesh(const ModelAssetMeshView* m, u32 k);
u32 submesh_blob_flags(const SubMeshBlobAsset* s);
const BlobAssetRef* submesh_blob_material(const SubMeshBlobAsset* s);
