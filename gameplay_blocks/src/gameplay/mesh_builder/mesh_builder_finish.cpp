// Finishing a mesh builder: slot uploads, bounds and counts, and the colliders as static physics
// entities (cylinders as cooked triangle meshes shared between colliders of equal size).
#include "gameplay/mesh_builder/mesh_builder.h"

#include "engine/commands/commands_registry.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <string.h>

// Turns a filled mesh builder into a result: per-slot bounds, counts and uploaded submesh handles,
// plus entity ids for the colliders. The slot pass runs first and uploads through the sink or the
// renderer. Colliders, when there are some, then go to mesh_builder_finish, which fills one
// ColliderBody per collider and spawns them as a single batch. What the caller keeps comes from
// the finish allocator, while working memory comes from a scratch arena that is released before
// returning.
static_assert(sizeof(ColliderBody) == 168 && alignof(ColliderBody) == 8, "ColliderBody layout");
static_assert(sizeof(StaticBody) == 1, "StaticBody layout");

MeshBuilderResult mesh_builder_finish_to(MeshBuilder* b, const MeshBuilderFinishDesc* finish, const PgUploadSink* sink) {
  QX_ASSERT(is_main_thread());
  Allocator* out = finish->allocator;
  MeshBuilderResult r = {};
  // The results are indexed by slot number, so unused slots keep their place and callers can look
  // a slot up directly.
  r.slots = (MeshBuilderSlotResult*)out->alloc(out->ctx, sizeof(MeshBuilderSlotResult) * b->slot_count, 16, 1);
  r.slot_count = b->slot_count;
  r.collider_count = b->collider_count;
  // Zero, a negative value and NaN all fail this comparison and fall back to a scale of 1.
  f32 uv_scale = finish->uv_scale > 0 ? finish->uv_scale : 1.0f;
  for (u32 s = 0; s < b->slot_count; ++s) {
    if (!b->in_use[s]) continue;
    PgMesh* m = &b->slots[s];
    MeshBuilderSlotResult* sr = &r.slots[s];
    sr->bounds = pg_mesh_bounds(m);
    sr->vertex_count = pg_mesh_vertex_count(m);
    sr->triangle_count = pg_mesh_triangle_count(m);
    // Bounds and counts are already stored here, so an empty slot still reports them but adds
    // nothing to the totals and is not uploaded.
    if (sr->vertex_count == 0) continue;
    r.vertex_total += sr->vertex_count;
    // With neither a sink nor a renderer, the call still delivers bounds and counts. A sink wins
    // when both are given.
    if (!sink && !finish->renderer) continue;
    PgMeshUpload up = sink ? pg_mesh_upload_to(sink, m, uv_scale) : pg_mesh_upload(finish->renderer, m, uv_scale);
    if (up.count) {
      // The handles are copied into the finish allocator so that the result holds its own array.
      sr->submeshes = (u64*)out->alloc(out->ctx, sizeof(u64) * up.count, 16, 0);
      memcpy(sr->submeshes, up.handles, sizeof(u64) * up.count);
    }
    sr->submesh_count = up.count;
    r.submesh_total += up.count;
  }
  // A world is needed only on this path, so a builder without colliders can be finished here
  // without one.
  if (b->collider_count) r.colliders = mesh_builder_finish(b, finish);
  return r;
}

MeshBuilderResult mesh_builder_finish_on_main(MeshBuilder* b, const MeshBuilderFinishDesc* finish) {
  return mesh_builder_finish_to(b, finish, nullptr);
}

u64* mesh_builder_finish(MeshBuilder* b, const MeshBuilderFinishDesc* finish) {
  QX_ASSERTF(finish->world, "mesh_builder_finish: % colliders were added but the finish desc has no world",
             b->collider_count);
  u32 n = b->collider_count;
  if (!n) return nullptr;
  Arena* scratch = tctx_scratch_arena(b->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  // A spawn queued inside a deferred region reads the values when it is applied, so they then live
  // in the finish allocator's memory instead of scratch.
  ColliderBody* bodies = finish->world->deferring
                             ? (ColliderBody*)finish->allocator->alloc(finish->allocator->ctx, sizeof(ColliderBody) * n, 16, 1)
                             : (ColliderBody*)arena_alloc(scratch, sizeof(ColliderBody) * n, 16, 1);
  const PhysicsMeshBlob** cooked = (const PhysicsMeshBlob**)arena_alloc(scratch, sizeof(void*) * n, 16, 1);
  for (u32 i = 0; i < n; ++i) {
    const MeshBuilderCollider* c = &b->colliders[i];
    ColliderBody* body = &bodies[i];
    body->pos = c->position;
    // Spheres keep this identity rotation. Boxes and cylinders replace it below with the
    // collider's own.
    body->rot = quat{0, 0, 0, 1};
    body->scale = 1;
    body->filter = finish->filter;
    if (c->kind == MESH_BUILDER_COLLIDER_BOX) {
      body->collider.type = ColliderType_Box;
      // The shape is centred on its entity, because the offset is already carried by body->pos.
      body->collider.box.center = v3{0, 0, 0};
      body->collider.box.half_size = c->half_size;
      body->rot = c->rotation;
    } else if (c->kind == MESH_BUILDER_COLLIDER_SPHERE) {
      body->collider.type = ColliderType_Sphere;
      body->collider.sphere.center = v3{0, 0, 0};
      body->collider.sphere.radius = c->radius;
    } else if (c->kind == MESH_BUILDER_COLLIDER_CYLINDER) {
      body->rot = c->rotation;
      body->collider.type = ColliderType_TriMesh;
      // Looks for an earlier cylinder of exactly equal size and reuses its cooked mesh. Position
      // and rotation are not compared, since they live in the body. With equal cylinders at 0, 2
      // and 5, both later ones take cooked[0].
      for (u32 j = 0; j < i && !cooked[i]; ++j) {
        const MeshBuilderCollider* o = &b->colliders[j];
        if (o->kind == MESH_BUILDER_COLLIDER_CYLINDER && o->radius_top == c->radius_top &&
            o->radius_bottom == c->radius_bottom && o->height == c->height && o->segments == c->segments)
          cooked[i] = cooked[j];
      }
      if (!cooked[i]) {
        // The source mesh is needed only while cooking, so its scratch memory is released per
        // cylinder. The cooked blob outlives it because it comes from the finish allocator.
        TempScope inner;
        temp_scope_begin(&inner, scratch);
        PgMesh mesh;
        pg_mesh_init(&mesh, scratch, 64, 256);
        PgCylinderDesc d = {c->radius_top, c->radius_bottom, c->height, c->segments, 1, 0, 0, 0};
        pg_cylinder(&mesh, &d);
        cooked[i] = physics_mesh_cook(mesh.positions.data, mesh.positions.count, mesh.indices.data,
                                      pg_mesh_triangle_count(&mesh), 0, finish->allocator);
        temp_scope_end(&inner);
      }
      body->collider.trimesh = cooked[i];
    }
  }
  EcsWorld* world = finish->world;
  u64 collider_id = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  u64 static_id = ecs_component_register(world, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
  StaticBody tag = {};
  EcsSpawnColumn columns[2] = {};
  columns[0].component = collider_id;
  columns[0].data = bodies;
  columns[1].component = static_id;
  columns[1].data = &tag;
  // Column 0 supplies one body per entity, whereas this single tag value serves the whole batch.
  columns[1].broadcast = 1;
  EcsSpawnDesc spawn = {};
  spawn.count = n;
  spawn.columns = columns;
  spawn.column_count = 2;
  // The ids are known at once, also when the spawn is queued in a deferred region.
  u64* ids = (u64*)finish->allocator->alloc(finish->allocator->ctx, sizeof(u64) * n, 16, 1);
  spawn.out_ids = ids;
  ecs_spawn(world, &spawn);
  // This has to follow the spawn, which may read bodies from scratch. The returned ids are
  // unaffected, as they sit in the finish allocator.
  temp_scope_end(&scope);
  return ids;
}
