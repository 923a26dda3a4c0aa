// Edits of cooked model records for the model-reference tests, kept apart from the renderer's
// header (the cooked records and the renderer name some of the same enumerations).
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_paths.h"
#include "lib/formats/formats_types.h"

void model_blob_test_register_types() {
  if (type_table_find(reflect_typehash("ModelBlobAsset"))) return;
  type_table_reset();
  u32 n = 0;
  const TypeInfo* const* b = reflect_builtin_types(&n);
  type_table_register(b, n);
  asset_register_reflect_types();
  type_table_finalize();
}

// Sets a joint's inverse bind matrix (16 f32, column-major).
void model_blob_set_joint_bind(std::vector<u8>* b, u32 joint, const f32* m) {
  ModelBlobAsset* model = (ModelBlobAsset*)b->data();
  JointBlobAsset* joints = (JointBlobAsset*)((u8*)&model->joints + model->joints.offset);
  memcpy(joints[joint].inverse_bind_matrix, m, 64);
  blob_header_fill((BlobAssetHeader*)b->data(), "ModelBlobAsset", b->size());
}

// Rewrites the element record of one array (0 joints, 1 nodes, 2 joint names: the joint names
// are pointed at the joints' bytes): another type name, or an element size `grow` bytes larger.
void model_blob_retype(std::vector<u8>* b, u32 which, const char* type, u32 grow) {
  ModelBlobAsset* m = (ModelBlobAsset*)b->data();
  BlobPtr* p = which == 0 ? &m->joints : which == 1 ? &m->nodes : &m->joint_names;
  if (which == 2) {
    const u8* joints = (const u8*)&m->joints + m->joints.offset;
    *p = BlobPtr{(i32)(joints - (const u8*)p), m->joints.size, 8, reflect_typehash("StringBlob")};
  }
  if (type) p->typehash = reflect_typehash(type);
  p->type_size += grow;
  blob_header_fill((BlobAssetHeader*)b->data(), "ModelBlobAsset", b->size());
}

// Appends empty nodes (named, unattached, node i at x = i) to a model blob.
void model_blob_add_nodes(std::vector<u8>* b, const std::vector<std::string>& names) {
  const u32 at = ((u32)b->size() + 15) & ~15u;
  b->resize(at + names.size() * sizeof(ModelNodeBlobAsset), 0);
  for (u32 i = 0; i < names.size(); i++) {
    ModelNodeBlobAsset n = {};
    for (u32 c = 0; c < 3; c++) n.model_scale[c] = n.attach_scale[c] = n.local_scale[c] = 1;
    n.model_rotation[3] = n.attach_rotation[3] = n.local_rotation[3] = 1;
    n.model_position[0] = (f32)i;
    memcpy(b->data() + at + i * sizeof(ModelNodeBlobAsset), &n, sizeof n);
  }
  for (u32 i = 0; i < names.size(); i++) {
    const u32 s = (u32)b->size();
    b->resize(s + names[i].size() + 1, 0);
    memcpy(b->data() + s, names[i].data(), names[i].size());
    const u32 field = at + i * (u32)sizeof(ModelNodeBlobAsset) + offsetof(ModelNodeBlobAsset, name);
    StringBlob sb = {(i32)s - (i32)field, (u32)names[i].size()};
    memcpy(b->data() + field, &sb, sizeof sb);
  }
  b->resize((b->size() + 15) & ~(size_t)15, 0);
  ModelBlobAsset* m = (ModelBlobAsset*)b->data();
  m->nodes = BlobPtr{(i32)at - (i32)offsetof(ModelBlobAsset, nodes), (u32)(names.size() * sizeof(ModelNodeBlobAsset)),
                     (u32)sizeof(ModelNodeBlobAsset), reflect_typehash("ModelNodeBlobAsset")};
  blob_header_fill((BlobAssetHeader*)b->data(), "ModelBlobAsset", b->size());
}

// Gives a model blob's joints what posing needs: the names (appended), the order 0, 1, ...
// (appended), an identity armature and a bound radius per joint.
void model_blob_set_skeleton(std::vector<u8>* b, const std::vector<std::string>& names, f32 radius) {
  const u32 n = (u32)names.size();
  const u32 order_at = ((u32)b->size() + 15) & ~15u;
  const u32 names_at = (order_at + 4 * n + 15) & ~15u;
  b->resize(names_at + 8 * n, 0);
  for (u32 i = 0; i < n; i++) memcpy(b->data() + order_at + 4 * i, &i, 4);
  for (u32 i = 0; i < n; i++) {
    const u32 s = (u32)b->size();
    b->resize(s + names[i].size() + 1, 0);
    memcpy(b->data() + s, names[i].data(), names[i].size());
    const u32 field = names_at + 8 * i;
    StringBlob sb = {(i32)s - (i32)field, (u32)names[i].size()};
    memcpy(b->data() + field, &sb, sizeof sb);
  }
  b->resize((b->size() + 15) & ~(size_t)15, 0);
  ModelBlobAsset* m = (ModelBlobAsset*)b->data();
  m->joint_order = BlobPtr{(i32)order_at - (i32)offsetof(ModelBlobAsset, joint_order), 4 * n, 4, reflect_typehash("u32")};
  m->joint_names = BlobPtr{(i32)names_at - (i32)offsetof(ModelBlobAsset, joint_names), 8 * n, (u32)sizeof(StringBlob),
                           reflect_typehash("StringBlob")};
  const f32 rotation[4] = {0, 0, 0, 1};
  memcpy(m->armature_rotation, rotation, 16);
  memset(m->armature_translation, 0, 12);
  m->armature_scale = 1.0f;
  JointBlobAsset* joints = (JointBlobAsset*)((u8*)&m->joints + m->joints.offset);
  for (u32 i = 0; i < n && i < m->joints.size / sizeof(JointBlobAsset); i++) joints[i].bound_radius = radius;
  blob_header_fill((BlobAssetHeader*)b->data(), "ModelBlobAsset", b->size());
}
