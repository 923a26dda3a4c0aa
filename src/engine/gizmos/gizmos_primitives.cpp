// The gizmo system's primitive meshes from the five loaded models: each model's first submesh,
// decoded, makes the mesh table.
#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_system.h"
#include "engine/gizmos/gizmos_internal.h"
#include "engine/rendering/renderer_geometry.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds the mesh table once every primitive model is ready.
void gizmos_load_primitives(GizmoSystem* s) {
  if (!s->assets) return;
  for (u32 i = 0; i < GIZMO_PRIMITIVE_COUNT; ++i)
    if (!s->primitives[i] || !asset_is_ready(s->assets, s->primitives[i])) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator alloc;
  arena_allocator(&alloc, scope.arena);
  SubMeshDesc solids[GIZMO_PRIMITIVE_COUNT];
  for (u32 i = 0; i < GIZMO_PRIMITIVE_COUNT; ++i) {
    const ModelBlobAsset* m = (const ModelBlobAsset*)asset_get_data(s->assets, s->primitives[i]);
    QX_ASSERTF(m && m->meshes.size, "gizmo primitive has no meshes");
    const MeshBlobAsset* mesh = (const MeshBlobAsset*)((const u8*)&m->meshes + m->meshes.offset);
    QX_ASSERTF(mesh->submeshes.size, "gizmo primitive has no submeshes");
    const SubMeshBlobAsset* sub = (const SubMeshBlobAsset*)((const u8*)&mesh->submeshes + mesh->submeshes.offset);
    solids[i] = submesh_blob_decode(sub, &alloc);
  }
  if (!gizmos_build_meshes(s, solids)) LOG_ERROR("rendering", "gizmo primitives could not make the mesh table");
  temp_scope_end(&scope);
}

