/*
 * Loads files, runs the external clip generator and builds small model and clip blobs in memory
 * for the animation tests. Both blob builders put the root record in first, then append arrays and
 * strings and patch their pointers into records already in the buffer. Places are kept as byte
 * offsets, because appending can move the buffer. The last step fills the header and returns the
 * bytes.
 */
#include "anim_test_util.h"

#include <stdio.h>

std::string anim_read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that can't be opened gives the same empty string as an empty file, so callers test for
  // emptiness.
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

const std::string& anim_clip_model_dir() {
  // Cached for the whole process: after a success the generator doesn't run again, while a failure
  // leaves dir empty and the next call retries in a new folder.
  static std::string dir;
  if (dir.empty()) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/anim_clip_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return dir;
    std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/animation/anim_clip_model.py " + d;
    if (system(cmd.c_str()) == 0) dir = d;
  }
  return dir;
}

std::string anim_model_blob(const std::vector<ModelJointDesc>& joints, const std::vector<u32>& order,
                            const std::vector<SkinBindBlobAsset>& binds, const std::vector<ModelMeshDesc>& meshes,
                            const f32 armature_t[3], const f32 armature_q[4], f32 armature_s) {
  BlobWriter w(sizeof(ModelBlobAsset));
  ModelBlobAsset m{};
  memcpy(m.armature_translation, armature_t, 12);
  memcpy(m.armature_rotation, armature_q, 16);
  m.armature_scale = armature_s;
  w.put(0, m);
  u32 jt = w.array(offsetof(ModelBlobAsset, joints), "JointBlobAsset", sizeof(JointBlobAsset), (u32)joints.size(), 4);
  for (u32 i = 0; i < joints.size(); ++i) {
    JointBlobAsset j{};
    memcpy(j.inverse_bind_matrix, joints[i].ibm, 64);
    j.parent_index = joints[i].parent;
    j.bound_radius = joints[i].radius;
    w.put(jt + i * (u32)sizeof(JointBlobAsset), j);
    // Must follow the put above, which overwrites the whole joint record, this pointer included.
    // Size 0 makes the child list empty.
    w.ptr(jt + i * (u32)sizeof(JointBlobAsset) + offsetof(JointBlobAsset, children), 0, 0, 4, "u32");
  }
  std::vector<std::string> names;
  for (auto& j : joints) names.push_back(j.name);
  w.strings(offsetof(ModelBlobAsset, joint_names), names);
  u32 ot = w.array(offsetof(ModelBlobAsset, joint_order), "u32", 4, (u32)order.size());
  for (u32 i = 0; i < order.size(); ++i) w.put(ot + 4 * i, order[i]);
  u32 bt = w.array(offsetof(ModelBlobAsset, skin_binds), "SkinBindBlobAsset", sizeof(SkinBindBlobAsset),
                   (u32)binds.size(), 4);
  for (u32 i = 0; i < binds.size(); ++i) w.put(bt + i * (u32)sizeof(SkinBindBlobAsset), binds[i]);
  u32 mt = w.array(offsetof(ModelBlobAsset, meshes), "MeshBlobAsset", sizeof(MeshBlobAsset), (u32)meshes.size(), 4);
  for (u32 i = 0; i < meshes.size(); ++i) {
    u32 at = mt + i * (u32)sizeof(MeshBlobAsset);
    w.string(at + offsetof(MeshBlobAsset, name), meshes[i].name);
    w.ptr(at + offsetof(MeshBlobAsset, submeshes), 0, 0, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset");
    u32 tt = w.array(at + offsetof(MeshBlobAsset, blendshape_targets), "BlendshapeTarget", sizeof(BlendshapeTarget),
                     (u32)meshes[i].targets.size(), 8);
    for (u32 k = 0; k < meshes[i].targets.size(); ++k) {
      w.string(tt + k * (u32)sizeof(BlendshapeTarget), meshes[i].targets[k]);
      w.ptr(tt + k * (u32)sizeof(BlendshapeTarget) + offsetof(BlendshapeTarget, submeshes), 0, 0,
            sizeof(BlendshapeTargetSubmesh), "BlendshapeTargetSubmesh");
    }
  }
  return w.finish("ModelBlobAsset");
}

std::string anim_named_clip_blob(const std::vector<std::string>& joints, const std::vector<std::string>& curve_names) {
  BlobWriter w(sizeof(AnimationBlobAsset));
  AnimationBlobAsset c{};
  c.joint_count = (u32)joints.size();
  // Names come in pairs, mesh then target, so {"M", "c"} is one curve.
  c.curve_count = (u32)curve_names.size() / 2;
  c.length = 1.0f;
  w.put(0, c);
  // Three tracks a joint and one a curve: 2 joints and 1 curve take 7 zeroed bytes.
  w.array(offsetof(AnimationBlobAsset, track_class), "u8", 1, 3 * c.joint_count + c.curve_count);
  w.strings(offsetof(AnimationBlobAsset, joint_names), joints);
  w.strings(offsetof(AnimationBlobAsset, curve_names), curve_names);
  return w.finish("AnimationBlobAsset");
}
