// What is read from a model blob: the submeshes by slot and the empty nodes with their entities.
// Kept apart from the renderer's header: the cooked records and the renderer name some of the
// same enumerations.
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "os/core/os_thread_context.h"

namespace {

// The model's meshes (null and 0 for none).
const MeshBlobAsset* blob_meshes(const ModelBlobAsset* blob, u32* count) {
  *count = 0;
  if (!blob) return nullptr;
  return (const MeshBlobAsset*)blob_ptr_get(&blob->meshes, "MeshBlobAsset", sizeof(MeshBlobAsset), count);
}

// The submeshes of one mesh. The count comes back through the pointer, so callers that want only
// the number ignore the returned array.
const SubMeshBlobAsset* mesh_submeshes(const MeshBlobAsset* mesh, u32* count) {
  return (const SubMeshBlobAsset*)blob_ptr_get(&mesh->submeshes, "SubMeshBlobAsset", sizeof(SubMeshBlobAsset), count);
}

}  // namespace

// The records are read in place from the blob and stepped through by sizeof, so a struct that grew
// or shrank would read every record after the first from the wrong offset.
static_assert(sizeof(SubMeshBlobAsset) == 120, "submesh record layout");

// Adds up the submeshes of all meshes. Slots run through the meshes in order, so the valid slots
// for model_blob_submesh_name are 0 up to this total, exclusive. A null blob gives 0.
u32 model_blob_submesh_count(const ModelBlobAsset* blob) {
  u32 mesh_count = 0, total = 0;
  const MeshBlobAsset* meshes = blob_meshes(blob, &mesh_count);
  for (u32 m = 0; m < mesh_count; m++) {
    u32 n = 0;
    mesh_submeshes(&meshes[m], &n);
    total += n;
  }
  return total;
}

// Turns a model-wide slot into a mesh and an index within it by subtracting each mesh's count in
// passing. With meshes of 2 and 3 submeshes, slot 3 fails 3 < 2, becomes 1, and names the second
// submesh of the second mesh. A slot past the end gives an empty string, not null.
const char* model_blob_submesh_name(const ModelBlobAsset* blob, u32 slot) {
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = blob_meshes(blob, &mesh_count);
  for (u32 m = 0; m < mesh_count; m++) {
    u32 n = 0;
    const SubMeshBlobAsset* subs = mesh_submeshes(&meshes[m], &n);
    if (slot < n) return blob_string_get(&subs[slot].name);
    slot -= n;
  }
  return "";
}


// ---------------------------------------------------------------------------------------------
// Model nodes

namespace {

// Nothing is cached here: every use goes through registration under the type's name. The COMPONENT
// macro spells that name from the type itself, so the name, size and alignment passed along cannot
// drift apart.
template <typename T>
u64 component_of(EcsWorld* w, const char* name) {
  return ecs_component_register(w, sizeof(T), alignof(T), name);
}
#define COMPONENT(w, T) component_of<T>(w, #T)

const ModelNodeBlobAsset* blob_nodes(const ModelBlobAsset* blob, u32* count) {
  *count = 0;
  if (!blob) return nullptr;
  return (const ModelNodeBlobAsset*)blob_ptr_get(&blob->nodes, "ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset), count);
}

// The number of joint records. The count starts at 0, so a null blob has no joints and no node can
// then count as attached.
u32 blob_joint_count(const ModelBlobAsset* blob) {
  u32 count = 0;
  if (blob) blob_ptr_get(&blob->joints, "JointBlobAsset", sizeof(JointBlobAsset), &count);
  return count;
}

// A node is empty when both low flag bits are clear: flags of 4 pass, since 4 & 3 is 0, while 1, 2
// and 3 do not. Higher bits play no part.
bool node_is_empty(const ModelNodeBlobAsset* node) { return (node->flags & 3u) == 0; }

// The joint is stored plus one so that 0 can mean none. With 20 joints, a stored 20 names joint 19
// and a stored 21 is refused, which keeps the bone index within the skeleton. A GPU animated model
// attaches no nodes, so all of its nodes are placed relative to the model.
bool node_is_attached(const ModelNodeBlobAsset* node, u32 joints, bool gpu_animated) {
  return !gpu_animated && node->attach_joint_plus_one != 0 && node->attach_joint_plus_one <= joints;
}

v3 v3_of(const f32* p) { return v3{p[0], p[1], p[2]}; }
quat quat_of(const f32* p) { return quat{p[0], p[1], p[2], p[3]}; }

// The deferred store's payload: the model entities, their node counts, the node ids (all from the
// command memory) and the model count.
struct NodeListStore {
  // The three arrays go together: models and counts have n entries each, and ids holds the node
  // entities of all models back to back, in the same model order.
  const u64* models;
  const u32* counts;
  const u64* ids;
  u64 n;
};
static_assert(sizeof(NodeListStore) == 32, "four words");

// Gives each living model its own heap array of node entities, cutting the shared id array by the
// counts. Counts of 2, 0 and 3 give the first model ids 0 and 1, the second none and the third ids
// 2 to 4.
void store_node_lists(EcsWorld* w, void* data) {
  const NodeListStore* s = (const NodeListStore*)data;
  Allocator* a = ecs_renderer_alloc_ensure(w);
  const u64 list_id = COMPONENT(w, EcsModelNodeChildren);
  const u64* ids = s->ids;
  for (u64 t = 0; t < s->n; t++) {
    const u32 count = s->counts[t];
    const u64* own = ids;
    // The cursor moves on before the alive test. A model that died in the meantime must still use
    // up its own ids, or the next model would be given them.
    ids += count;
    if (!ecs_is_alive(w, s->models[t])) continue;
    EcsModelNodeChildren* old = (EcsModelNodeChildren*)ecs_get(w, s->models[t], list_id);
    if (old && old->entities) {
      // The old array goes back to the heap; its node entities stay.
      a->free(a->ctx, old->entities);
      // The component still sits in its row until the set below, so it must not go on naming an
      // array that was just freed.
      old->entities = nullptr;
      old->count = 0;
    }
    // A model without empty nodes still gets the component, with a null array and a count of 0.
    EcsModelNodeChildren list = {};
    if (count) {
      // The array comes from the renderer's allocator because it has to outlive the command memory
      // that the ids are copied from.
      list.entities = (u64*)a->alloc(a->ctx, sizeof(u64) * count, 8, 0);
      memcpy(list.entities, own, sizeof(u64) * count);
      list.count = count;
    }
    ecs_set(w, s->models[t], list_id, &list);
  }
}

}  // namespace

// Spawns the empty nodes of n models in one batch; models, blobs and transforms are parallel
// arrays. It counts the nodes, fills one array per component, spawns them in runs, and last queues
// the call that stores each model's list. Everything handed to the world lies in command memory,
// so the caller's arrays may go once this returns.
void ecs_renderer_spawn_model_nodes(EcsWorld* w, u32 n, const u64* models, const ModelBlobAsset* const* blobs,
                                    const WorldTransform* transforms) {
  if (!n) return;
  Allocator* cmd = ecs_cmd_allocator(w);
  const u64 gpu_id = COMPONENT(w, EcsGpuAnimation);
  // This pass sizes every array below. It must use the same emptiness test as the filling pass, or
  // k would run past the end.
  u32 total = 0;
  for (u32 t = 0; t < n; t++) {
    u32 count = 0;
    const ModelNodeBlobAsset* nodes = blob_nodes(blobs[t], &count);
    for (u32 i = 0; i < count; i++) total += node_is_empty(&nodes[i]) ? 1 : 0;
  }
  // A size of 0 is raised to 8, so a batch with no empty nodes does not ask the allocator for
  // nothing.
  auto take = [&](u64 size) { return cmd->alloc(cmd->ctx, size ? size : 8, 16, 1); };
  u64* model_copy = (u64*)take(sizeof(u64) * n);
  memcpy(model_copy, models, sizeof(u64) * n);
  u32* counts = (u32*)take(sizeof(u32) * n);
  u64* ids = (u64*)take(sizeof(u64) * total);
  EcsModelNode* node_rows = (EcsModelNode*)take(sizeof(EcsModelNode) * total);
  EcsParent* parents = (EcsParent*)take(sizeof(EcsParent) * total);
  LocalTransform* locals = (LocalTransform*)take(sizeof(LocalTransform) * total);
  WorldTransform* worlds = (WorldTransform*)take(sizeof(WorldTransform) * total);
  EntityName* names = (EntityName*)take(sizeof(EntityName) * total);
  EcsBoneAttachment* bones = (EcsBoneAttachment*)take(sizeof(EcsBoneAttachment) * total);
  u8* attached = (u8*)take(total);
  // The ids are reserved before the rows are filled, so that the spawns and the stored lists name
  // the same entities.
  if (total) ecs_entity_new_n(w, ids, total);

  u32 k = 0;
  for (u32 t = 0; t < n; t++) {
    u32 count = 0;
    const ModelNodeBlobAsset* nodes = blob_nodes(blobs[t], &count);
    const u32 joints = blob_joint_count(blobs[t]);
    const bool gpu = ecs_has(w, models[t], gpu_id);
    const WorldTransform& m = transforms[t];
    // The normalised copy serves to turn the node's offset: a quaternion off unit length would
    // stretch the offset as well as rotate it.
    const quat m_rot = quat_normalize(m.rotation);
    const u32 first = k;
    // Joint-attached nodes first, then the others, each in node order.
    for (u32 pass = 0; pass < 2; pass++) {
      for (u32 i = 0; i < count; i++) {
        const ModelNodeBlobAsset* node = &nodes[i];
        if (!node_is_empty(node)) continue;
        const bool attach = node_is_attached(node, joints, gpu);
        // Pass 0 takes the attached nodes and pass 1 the rest, so each node is written exactly
        // once. If nodes 1 and 3 of four are attached, the order is 1, 3, 0, 2, and the model
        // makes two runs below where node order would make four.
        if (attach != (pass == 0)) continue;
        // The index counts all nodes of the blob, not just the empty ones, because
        // ecs_renderer_update_node_attachments uses it to find the record again.
        node_rows[k].index = i;
        parents[k].parent = models[t];
        if (attach) {
          locals[k] = LocalTransform{v3_of(node->attach_position), quat_of(node->attach_rotation), v3_of(node->attach_scale)};
          // Only attached rows are given a bone. The bone column is left out of the other spawns,
          // so their entries here are never handed over.
          bones[k].bone_index = node->attach_joint_plus_one - 1;
        } else {
          locals[k] = LocalTransform{v3_of(node->model_position), quat_of(node->model_rotation), v3_of(node->model_scale)};
        }
        // The first world transform comes from the model space pose even for an attached node,
        // whose local transform is relative to its joint.
        const v3 np = v3_of(node->model_position), ns = v3_of(node->model_scale);
        const v3 offset = quat_rotate(m_rot, v3{m.scale.x * np.x, m.scale.y * np.y, m.scale.z * np.z});
        // Scale, then rotate, then move: with the model at x = 10, scale 2 and no rotation, a node
        // at x = 1 gets an offset of 2 and stands at x = 12.
        worlds[k].position = v3{m.position.x + offset.x, m.position.y + offset.y, m.position.z + offset.z};
        worlds[k].rotation = quat_mul(m.rotation, quat_of(node->model_rotation));
        worlds[k].scale = v3{m.scale.x * ns.x, m.scale.y * ns.y, m.scale.z * ns.z};
        string64_set(&names[k].name, blob_string_get(&node->name));
        attached[k] = attach ? 1 : 0;
        k++;
      }
    }
    counts[t] = k - first;
  }

  // One spawn per run of equal attachment.
  const u64 cols[6] = {COMPONENT(w, EcsModelNode),   COMPONENT(w, EcsParent),  COMPONENT(w, LocalTransform),
                       COMPONENT(w, WorldTransform), COMPONENT(w, EntityName), COMPONENT(w, EcsBoneAttachment)};
  // All entities of one spawn share a set of components, so the batch is cut wherever attachment
  // changes. Flags 1, 1, 0, 0, 1 give the ranges 0 to 1, 2 to 3 and 4 alone. A run may cross from
  // one model to the next, as the parent is stored per row.
  for (u32 start = 0; start < total;) {
    u32 end = start + 1;
    while (end < total && attached[end] == attached[start]) end++;
    // Each run takes a fresh column array, so filling it does not overwrite the columns an earlier
    // spawn was given.
    EcsSpawnColumn* columns = (EcsSpawnColumn*)take(sizeof(EcsSpawnColumn) * 6);
    const void* data[6] = {node_rows + start, parents + start, locals + start, worlds + start, names + start, bones + start};
    for (u32 c = 0; c < 6; c++) {
      columns[c].component = cols[c];
      columns[c].data = data[c];
    }
    EcsSpawnDesc desc = {};
    desc.ids = ids + start;
    desc.count = end - start;
    desc.columns = columns;
    // The bone attachment is the last column, so a count of 5 is enough to drop it. Reordering
    // cols would break this.
    desc.column_count = attached[start] ? 6 : 5;
    ecs_spawn(w, &desc);
    start = end;
  }
  // The payload's arrays are all in command memory, as they are read only when the deferred call
  // runs, after this function has returned.
  NodeListStore store = {model_copy, counts, ids, n};
  ecs_defer_call(w, store_node_lists, &store, sizeof(store));
}

// Moves a model's attachable nodes between following their joints and standing relative to the
// model, for when the model's way of animating changes after the spawn. The local transform has to
// change along with the bone component, since the blob keeps a separate pose for each of the two
// spaces.
void ecs_renderer_update_node_attachments(EcsWorld* w, u64 model, const ModelBlobAsset* blob, bool attach) {
  const EcsModelNodeChildren* list = (const EcsModelNodeChildren*)ecs_get(w, model, COMPONENT(w, EcsModelNodeChildren));
  if (!list || !list->entities) return;
  u32 count = 0;
  const ModelNodeBlobAsset* nodes = blob_nodes(blob, &count);
  const u32 joints = blob_joint_count(blob);
  const u64 node_id = COMPONENT(w, EcsModelNode), bone_id = COMPONENT(w, EcsBoneAttachment);
  const u64 local_id = COMPONENT(w, LocalTransform);
  // A copy of the list: adding and removing components moves rows, and the list with them.
  const u32 n = list->count;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  // Room for at least one id is asked for, so an empty list does not make an allocation of size 0.
  u64* ids = (u64*)arena_alloc(scope.arena, sizeof(u64) * (n ? n : 1), 8, 0);
  memcpy(ids, list->entities, sizeof(u64) * n);
  for (u32 i = 0; i < n; i++) {
    const u64 e = ids[i];
    if (!e || !ecs_is_alive(w, e)) continue;
    const EcsModelNode* mn = (const EcsModelNode*)ecs_get(w, e, node_id);
    // The index was stored when the node was spawned, so it is checked against the blob passed in
    // now before it is used.
    if (!mn || mn->index >= count) continue;
    const ModelNodeBlobAsset* node = &nodes[mn->index];
    // False stands in for the GPU animation test: here the caller's attach flag decides, and the
    // question is only whether the node names a valid joint.
    if (!node_is_attached(node, joints, false)) continue;
    // A node already in the wanted state is left alone, which makes repeated calls harmless and
    // keeps any later change to its local transform.
    if (attach == ecs_has(w, e, bone_id)) continue;
    LocalTransform local;
    if (attach) {
      local = LocalTransform{v3_of(node->attach_position), quat_of(node->attach_rotation), v3_of(node->attach_scale)};
      EcsBoneAttachment bone = {node->attach_joint_plus_one - 1};
      ecs_set(w, e, local_id, &local);
      ecs_set(w, e, bone_id, &bone);
    } else {
      local = LocalTransform{v3_of(node->model_position), quat_of(node->model_rotation), v3_of(node->model_scale)};
      ecs_set(w, e, local_id, &local);
      ecs_remove(w, e, bone_id);
    }
  }
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// What a model reference's resolution reads: the counts that choose the instance's form and size
// its skinning state, and the joints' bind matrices.

void ecs_renderer_model_blob_info(const ModelBlobAsset* blob, EcsModelBlobInfo* out) {
  *out = EcsModelBlobInfo{};
  // The output was cleared first, so a null blob reports zero for every count.
  if (!blob) return;
  out->joint_count = blob_joint_count(blob);
  blob_ptr_get(&blob->skin_binds, "SkinBindBlobAsset", sizeof(SkinBindBlobAsset), &out->skin_bind_count);
  u32 mesh_count = 0;
  const MeshBlobAsset* meshes = blob_meshes(blob, &mesh_count);
  out->mesh_count = mesh_count;
  for (u32 m = 0; m < mesh_count; m++) {
    u32 subs = 0, targets = 0;
    mesh_submeshes(&meshes[m], &subs);
    blob_ptr_get(&meshes[m].blendshape_targets, "BlendshapeTarget", sizeof(BlendshapeTarget), &targets);
    // The first mesh's figures are kept apart from the totals: with 4 and 2 blendshape targets in
    // two meshes, first_mesh_targets is 4 and blendshape_targets is 6.
    if (m == 0) {
      out->first_mesh_submeshes = subs;
      out->first_mesh_targets = targets;
    }
    out->blendshape_targets += targets;
  }
}

namespace {

// The inverse of a 4 x 4 matrix by cofactors; false (out untouched) when the determinant is 0 or
// not finite. The layout does not matter: the inverse of the transpose is the transpose of the
// inverse.
bool invert4(const f32* m, f32* out) {
  // Working in f64 limits what is lost when the products below cancel. As the input is copied
  // first, out may also be the same memory as m.
  f64 a[16], inv[16];
  for (u32 i = 0; i < 16; i++) a[i] = m[i];
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] + a[13] * a[6] * a[11] -
           a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] - a[12] * a[6] * a[11] +
           a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] + a[12] * a[5] * a[11] -
           a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] - a[12] * a[5] * a[10] +
            a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] - a[13] * a[2] * a[11] +
           a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] + a[12] * a[2] * a[11] -
           a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] - a[12] * a[1] * a[11] +
           a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] + a[12] * a[1] * a[10] -
            a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] + a[13] * a[2] * a[7] -
           a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] - a[12] * a[2] * a[7] +
           a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] + a[12] * a[1] * a[7] -
            a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] - a[12] * a[1] * a[6] +
            a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] - a[9] * a[2] * a[7] +
           a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] + a[8] * a[2] * a[7] -
           a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] - a[8] * a[1] * a[7] +
            a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] + a[8] * a[1] * a[6] -
            a[8] * a[2] * a[5];
  // Expands the determinant along the first four elements, reusing their cofactors. For a diagonal
  // of 2, 2, 2, 1, inv[0] is 4 and the determinant 8, so out[0] becomes 0.5.
  const f64 det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // det != det catches NaN, and det - det is NaN rather than 0 for an infinity.
  if (det == 0.0 || det != det || det - det != 0.0) return false;
  for (u32 i = 0; i < 16; i++) out[i] = (f32)(inv[i] / det);
  // A tiny determinant can pass the test above and still give values too large for f32. By then
  // out has been written, so the caller must replace the whole matrix on false.
  for (u32 i = 0; i < 16; i++)
    if (out[i] - out[i] != 0.0f) return false;
  return true;
}

}  // namespace

// Writes exactly count matrices of 16 floats, each the inverse of a joint's inverse bind matrix,
// and returns how many fell back to the identity. Asking for 5 from a blob with 3 invertible
// joints returns 2.
u32 ecs_renderer_model_blob_joint_matrices(const ModelBlobAsset* blob, f32* out, u32 count) {
  u32 joints = 0;
  const JointBlobAsset* j = blob ? (const JointBlobAsset*)blob_ptr_get(&blob->joints, "JointBlobAsset",
                                                                      sizeof(JointBlobAsset), &joints)
                                 : nullptr;
  u32 singular = 0;
  for (u32 i = 0; i < count; i++) {
    f32* m = out + 16 * i;
    // The range test comes first: with a null blob joints is 0, so j is never read.
    if (i < joints && invert4(j[i].inverse_bind_matrix, m)) continue;
    // A joint that cannot be inverted (or is missing) stands at the identity.
    memset(m, 0, sizeof(f32) * 16);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    singular++;
  }
  return singular;
}
