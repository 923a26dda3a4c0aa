// The scene-graph step of the model import: node local and world matrices, matrix decomposition
// and inversion, the uniform import scale, meshes hung under joints, static meshes baked into
// their node's transform, and the node array of a cooked model. Matrices are 16 floats stored
// column by column (translation in elements 12 to 14); quaternions are x, y, z, w.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BlobBuilder;
struct GltfDocument;
struct GltfNode;
struct GltfPrimitive;
struct ModelBlobAsset;

// ---- matrix arithmetic ---------------------------------------------------------------------------

void mat4_identity(f32 out[16]);
// out = a · b (out may alias neither).
void mat4_mul(f32 out[16], const f32 a[16], const f32 b[16]);
// The general inverse (adjugate over determinant); all zero when the determinant is exactly 0.
void mat4_inverse(f32 out[16], const f32 m[16]);
// Translation, rotation and scale: column lengths as scales, a mirror turned into a negative scale
// on every axis, the rotation of the normalised 3×3 part by the trace method.
void mat4_decompose(const f32 m[16], f32 translation[3], f32 rotation[4], f32 scale[3]);
// Steps shared with the bakes: column lengths (negated on a mirror) and the normalised columns.
void mat4_scale_columns(const f32 m[16], f32 scale[3], f32 columns[9]);
// The quaternion of an orthonormal 3×3 part given as three columns.
void mat3_to_quat(const f32 columns[9], f32 q[4]);
// True when no element differs by more than 1e-4 · max(1, largest |element|).
bool mat4_approx_equal(const f32 a[16], const f32 b[16]);

// ---- nodes ---------------------------------------------------------------------------------------

// The node's local matrix: its "matrix" as written, else T·R·S with the quaternion normalised
// first (a zero quaternion is no rotation).
void gltf_node_local_matrix(const GltfNode* node, f32 out[16]);
// The node's matrix in model space; a cyclic parent chain stops after node count + 1 steps.
void gltf_node_world_matrix(const GltfDocument* doc, u32 node, f32 out[16]);

// ---- document steps ------------------------------------------------------------------------------

// Positions and normals/tangents through the matrix (its 3×3 part for directions, renormalised),
// morph deltas through the 3×3 part; winding never changes.
void import_transform_primitive(GltfPrimitive* primitive, const f32 m[16]);
// Multiplies positions, morph position deltas, node translations and inverse-bind translations.
void import_apply_scale(GltfDocument* doc, f32 scale);
// The first node carrying the mesh (a WARN when several do), or -1.
i32 import_mesh_node(const GltfDocument* doc, u32 mesh);
// True when the mesh hangs under a joint of the first skin: its joint and its transform relative
// to that joint.
bool import_mesh_attachment(const GltfDocument* doc, u32 mesh, u32* out_joint, f32 out_matrix[16]);
// Bakes each static mesh's node world transform into its vertices (mirrors swap the winding).
void import_bake_static_meshes(GltfDocument* doc);
// Writes the model's node array; mesh_remap gives each document mesh's number or -1, joint_count
// the leading unique joints of the document's single skin.
void import_write_model_nodes(BlobBuilder* builder, ModelBlobAsset* model, const GltfDocument* doc,
                              const i32* mesh_remap, u32 joint_count, Allocator* scratch);

// Copies a text into the blob as a StringBlob (nothing for null).
struct StringBlob;
void import_blob_string(BlobBuilder* builder, StringBlob* field, const char* text);
