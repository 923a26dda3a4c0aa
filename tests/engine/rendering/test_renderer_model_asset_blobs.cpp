// Cooked model records for the model asset tests, laid out here where the asset system's layouts
// are visible: a ModelBlobAsset with its meshes, joints and skin binds, each mesh's submesh records
// copied from standalone submesh blobs (their self-relative offsets moved with them), attachments
// and material references.
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_callbacks.h"
#include "lib/formats/formats_types.h"

// Builds ModelBlobAsset buffers in memory by appending to one growing byte vector and linking the
// pieces by offset. The fixed records of the model, its meshes, joints and skin binds go in first,
// then each mesh's submesh records with their names, index and vertex bytes and material paths.
// Links are distances from the field that holds them, so a copied record needs its links rebuilt
// at the new place. The header is filled last, once the size is final. Two smaller helpers repoint
// a submesh blob's material and read renderer settings.
struct ModelAssetTestMesh {
  std::vector<std::vector<u8>> submeshes;  // standalone SubMeshBlobAsset blobs
  std::vector<std::string> materials;      // per submesh: material path ("" none)
  std::vector<std::string> material_types; // per submesh: the reference's type name ("" MaterialBlobAsset)
  // Written unchanged to the mesh record. Zero also selects an identity attach_local; other values
  // select a matrix with nonzero off-diagonal entries.
  u32 attach_joint_plus_one;
};

namespace {

struct Layout {
  std::vector<u8> b;
  // Returns an offset because the resize may move the buffer and invalidate raw pointers. New
  // bytes are zero. The mask needs a power of two: with 20 bytes used and align 16, the result is
  // 32.
  u32 take(u32 size, u32 align) {
    u32 at = ((u32)b.size() + align - 1) & ~(align - 1);
    b.resize(at + size, 0);
    return at;
  }
  void ptr(u32 field, u32 target, u32 size, u32 type_size, const char* type) {
    // The offset counts from the field itself, so a field at 168 with its target at 248 stores 80.
    BlobPtr p = {(i32)target - (i32)field, size, type_size, reflect_typehash(type)};
    memcpy(b.data() + field, &p, sizeof p);
  }
  void str(u32 field, const std::string& s) {
    // The extra zeroed byte terminates the string but is not counted in the length.
    u32 at = take((u32)s.size() + 1, 1);
    memcpy(b.data() + at, s.data(), s.size());
    StringBlob sb = {s.empty() ? 0 : (i32)at - (i32)field, (u32)s.size()};
    memcpy(b.data() + field, &sb, sizeof sb);
  }
};

}  // namespace

std::vector<u8> model_asset_test_blob(const std::vector<ModelAssetTestMesh>& meshes, u32 joints, u32 skin_binds) {
  Layout l;
  l.take(sizeof(ModelBlobAsset), 16);
  u32 mesh_at = l.take((u32)(meshes.size() * sizeof(MeshBlobAsset)), 16);
  if (!meshes.empty()) l.ptr(offsetof(ModelBlobAsset, meshes), mesh_at, (u32)(meshes.size() * sizeof(MeshBlobAsset)), sizeof(MeshBlobAsset), "MeshBlobAsset");
  if (joints) {
    u32 at = l.take(joints * (u32)sizeof(JointBlobAsset), 16);
    l.ptr(offsetof(ModelBlobAsset, joints), at, joints * (u32)sizeof(JointBlobAsset), sizeof(JointBlobAsset), "JointBlobAsset");
    for (u32 j = 0; j < joints; j++) {
      JointBlobAsset* jb = (JointBlobAsset*)(l.b.data() + at) + j;
      // Joints form a single chain: joint 0 gets parent -1 and joint 2 gets parent 1.
      jb->parent_index = (i32)j - 1;
      jb->inverse_bind_matrix[0] = jb->inverse_bind_matrix[5] = jb->inverse_bind_matrix[10] = jb->inverse_bind_matrix[15] = 1.0f;
    }
  }
  if (skin_binds) {
    u32 at = l.take(skin_binds * (u32)sizeof(SkinBindBlobAsset), 16);
    l.ptr(offsetof(ModelBlobAsset, skin_binds), at, skin_binds * (u32)sizeof(SkinBindBlobAsset), sizeof(SkinBindBlobAsset),
          "SkinBindBlobAsset");
  }
  for (u32 i = 0; i < meshes.size(); i++) {
    const ModelAssetTestMesh& m = meshes[i];
    u32 mrec = mesh_at + i * (u32)sizeof(MeshBlobAsset);
    l.str(mrec + offsetof(MeshBlobAsset, name), "mesh " + std::to_string(i));
    u32 sub_at = l.take((u32)(m.submeshes.size() * sizeof(SubMeshBlobAsset)), 16);
    if (!m.submeshes.empty())
      l.ptr(mrec + offsetof(MeshBlobAsset, submeshes), sub_at, (u32)(m.submeshes.size() * sizeof(SubMeshBlobAsset)),
            sizeof(SubMeshBlobAsset), "SubMeshBlobAsset");
    u32 attach = m.attach_joint_plus_one;
    memcpy(l.b.data() + mrec + offsetof(MeshBlobAsset, attach_joint_plus_one), &attach, 4);
    for (u32 c = 0; c < 16; c++) {
      // Indices 0, 5, 10 and 15 are the diagonal. With an attachment, element 1 becomes 0.25 and
      // element 12 becomes 3, so each element is distinguishable from its neighbours.
      f32 v = c % 5 == 0 ? 1.0f : (attach ? 0.25f * (f32)c : 0.0f);
      memcpy(l.b.data() + mrec + offsetof(MeshBlobAsset, attach_local) + 4 * c, &v, 4);
    }
    for (u32 k = 0; k < m.submeshes.size(); k++) {
      const std::vector<u8>& src = m.submeshes[k];
      const SubMeshBlobAsset* s = (const SubMeshBlobAsset*)src.data();
      u32 rec = sub_at + k * (u32)sizeof(SubMeshBlobAsset);
      // The source stays in its own vector, so s remains valid while the output buffer grows.
      memcpy(l.b.data() + rec, s, sizeof(SubMeshBlobAsset));
      l.str(rec + offsetof(SubMeshBlobAsset, name), "submesh");
      for (u32 which = 0; which < 2; which++) {
        const BlobPtr* p = which ? &s->compressed_vertices : &s->compressed_indices;
        u32 field = rec + (u32)(which ? offsetof(SubMeshBlobAsset, compressed_vertices) : offsetof(SubMeshBlobAsset, compressed_indices));
        // An empty range is cleared, since the copied offset was relative to the source record.
        if (!p->size) {
          memset(l.b.data() + field, 0, sizeof(BlobPtr));
          continue;
        }
        // Resolved from the pointer's address in the source blob, where its offset still holds.
        const u8* data = (const u8*)p + p->offset;
        u32 at = l.take(p->size, 16);
        memcpy(l.b.data() + at, data, p->size);
        l.ptr(field, at, p->size, 1, "u8");
      }
      std::string mat = k < m.materials.size() ? m.materials[k] : "";
      // A missing or empty type entry falls back to MaterialBlobAsset.
      std::string type = k < m.material_types.size() && !m.material_types[k].empty() ? m.material_types[k] : "MaterialBlobAsset";
      u32 ref = rec + offsetof(SubMeshBlobAsset, material);
      memset(l.b.data() + ref, 0, sizeof(BlobAssetRef));
      l.str(ref + offsetof(BlobAssetRef, path), mat);
      u32 ts = type == "MaterialBlobAsset" ? (u32)sizeof(MaterialBlobAsset) : 1u, th = reflect_typehash(type.c_str());
      memcpy(l.b.data() + ref + offsetof(BlobAssetRef, type_size), &ts, 4);
      memcpy(l.b.data() + ref + offsetof(BlobAssetRef, typehash), &th, 4);
    }
  }
  // Pads the end to a multiple of 16, so the size given to the header includes the padding.
  l.take(0, 16);
  blob_header_fill((BlobAssetHeader*)l.b.data(), "ModelBlobAsset", l.b.size());
  return l.b;
}

// The material reference of a standalone submesh blob, pointed at `path` with the type `type`
// and a runtime handle (the blob grows by the path).
void model_asset_test_set_material(std::vector<u8>* blob, const char* path, const char* type, u64 handle) {
  u32 at = ((u32)blob->size() + 15) & ~15u;
  // The 16 spare zero bytes leave the path terminated. Resizing comes before s is taken because it
  // may move the blob.
  blob->resize(at + strlen(path) + 16, 0);
  memcpy(blob->data() + at, path, strlen(path));
  SubMeshBlobAsset* s = (SubMeshBlobAsset*)blob->data();
  u32 field = offsetof(SubMeshBlobAsset, material);
  s->material.path.offset = (i32)at - (i32)field;
  s->material.path.len = (u32)strlen(path);
  s->material.type_size = strcmp(type, "MaterialBlobAsset") == 0 ? (u32)sizeof(MaterialBlobAsset) : 1u;
  s->material.typehash = reflect_typehash(type);
  memcpy(&s->material.handle, &handle, 8);
}

// The renderer settings the asset system's material readers see: present, G-buffer, view count.
void asset_settings_test_read(u32* present, u32* gbuffer, u32* view_count) {
  AssetRendererSettings s;
  asset_renderer_settings(&s);
  *present = s.present, *gbuffer = s.gbuffer, *view_count = s.view_count;
}
