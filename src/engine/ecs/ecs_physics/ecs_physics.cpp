// The ECS physics world: creation, layers, the collider systems, the lane-parallel inbound with
// per-lane change snapshots and table tags, the query bodies' command hook with its step-numbered
// deferred mesh frees, the converter and fingerprint of its colliders, and the two-world ray cast.
#include "engine/ecs/ecs_physics/ecs_physics.h"

#include "engine/physics_collision/physics_mesh_cook.h"
#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

#include <math.h>
#include <string.h>

namespace {

const char* kChannel = "ecs_physics";

// Builds a component term from the type itself: size, alignment and the spelled type name all come
// from T, so a term here must use the same type name that ecs_physics_init registers.
#define EP_TERM(T, access, oper) \
  EcsTerm { (i32)sizeof(T), (u32)alignof(T), #T, (u16)(access), (i16)(oper), ECS_TERM_COMPONENT }

// Selects tables with a ColliderBody. StaticBody and PhysicsSensor are optional, so tables without
// them still match. ecs_physics_inbound reads ColliderBody as column 0, so it must stay the first
// term.
const EcsTerm kMonitorTerms[] = {
    EP_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
    EP_TERM(StaticBody, ECS_ACCESS_IN, ECS_OPER_OPTIONAL),
    EP_TERM(PhysicsSensor, ECS_ACCESS_IN, ECS_OPER_OPTIONAL),
};
const EcsTerm kLayerStatic[] = {EP_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND), EP_TERM(StaticBody, ECS_ACCESS_IN, ECS_OPER_AND)};
// The NOT term makes this the complement of the static layer among ColliderBody tables. A table
// with a KinematicBody and no StaticBody matches both this layer and the kinematic one.
const EcsTerm kLayerOther[] = {EP_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND), EP_TERM(StaticBody, ECS_ACCESS_NONE, ECS_OPER_NOT)};
const EcsTerm kLayerKinematic[] = {EP_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
                                   EP_TERM(KinematicBody, ECS_ACCESS_IN, ECS_OPER_AND)};

// The NOT on ColliderBody ends the match once collider_add_body has given the entity its
// ColliderBody, so an entity is not added again on later runs.
const EcsTerm kAddTerms[] = {EP_TERM(EcsCollider, ECS_ACCESS_IN, ECS_OPER_AND),
                             EP_TERM(WorldTransform, ECS_ACCESS_IN, ECS_OPER_AND),
                             EP_TERM(ColliderBody, ECS_ACCESS_NONE, ECS_OPER_NOT)};
const EcsTerm kReshapeTerms[] = {EP_TERM(EcsCollider, ECS_ACCESS_IN, ECS_OPER_AND),
                                 EP_TERM(ColliderBody, ECS_ACCESS_INOUT, ECS_OPER_AND)};
// EcsColliderBuilt marks a ColliderBody that was derived from an EcsCollider. Requiring it here
// keeps the remove system away from a ColliderBody that was put on an entity directly and never
// had an EcsCollider.
const EcsTerm kRemoveTerms[] = {EP_TERM(EcsColliderBuilt, ECS_ACCESS_IN, ECS_OPER_AND),
                                EP_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
                                EP_TERM(EcsCollider, ECS_ACCESS_NONE, ECS_OPER_NOT)};
const EcsTerm kSyncTerms[] = {EP_TERM(WorldTransform, ECS_ACCESS_IN, ECS_OPER_AND),
                              EP_TERM(ColliderBody, ECS_ACCESS_INOUT, ECS_OPER_AND)};
// The resource comes first because step_body takes the world from resources[0]. It is found by
// name, so its size and alignment stay 0.
const EcsTerm kStepTerms[] = {
    EcsTerm{0, 0, "EcsPhysicsWorld", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
    EP_TERM(ColliderBody, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND),
    EP_TERM(StaticBody, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND),
    EP_TERM(PhysicsSensor, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND),
    EP_TERM(WorldTransform, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND),
};

// A zero-initialised rotation is not a valid rotation, so all four components at zero become the
// identity. Other values pass through without being normalised.
inline quat identity_if_zero(quat q) {
  return (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) ? quat{0, 0, 0, 1} : q;
}

inline u32 lane_index() {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->group_lane : 0;
}

// The uniform scale of a transform: x when y and z agree with it within 1.1920929e-7, else none.
inline bool uniform_scale(v3 s, f32* out) {
  // On a mismatch the function returns false and leaves *out as it was. transform_sync_body
  // depends on that to keep its previous scale. A scale of (2, 2, 2) yields 2, while (2, 2, 3)
  // yields nothing.
  if (fabsf(s.x - s.y) <= 1.1920929e-7f && fabsf(s.x - s.z) <= 1.1920929e-7f) {
    *out = s.x;
    return true;
  }
  return false;
}

// Resource index 0 means the resource was not found. The result can also be a zeroed world after
// ecs_physics_destroy, which is why several callers test pw->world as well.
EcsPhysicsWorld* ep_lookup(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "EcsPhysicsWorld");
  return index ? (EcsPhysicsWorld*)ecs_resource_get(world, index) : nullptr;
}

// Looks the entity up in a two-level table: the id's index picks a page and a slot within it. The
// slot stores the full id, so a different id that shares the index fails the comparison and gets
// null instead of the other entity's record.
EcsPhysicsMapRecord* map_find(const EcsPhysicsWorld* pw, u64 entity) {
  u32 index = ecs_id_index(entity);
  u32 page = index / ECS_PHYSICS_MAP_PAGE;
  if (page >= pw->map_page_count || !pw->map_pages[page]) return nullptr;
  EcsPhysicsMapRecord* r = &pw->map_pages[page][index % ECS_PHYSICS_MAP_PAGE];
  return r->entity == entity ? r : nullptr;
}

// Returns the slot for the entity's index, creating the page when needed. The slot may still hold
// another id's record, so the caller must overwrite it whole, as ecs_physics_commands does.
EcsPhysicsMapRecord* map_slot(EcsPhysicsWorld* pw, u64 entity) {
  u32 index = ecs_id_index(entity);
  u32 page = index / ECS_PHYSICS_MAP_PAGE;
  if (page >= pw->map_page_count) {
    // The directory starts at 16 pages and doubles until the page fits: page 40 takes it from 16
    // to 32 to 64. Only the directory is copied. The pages stay where they are, so record pointers
    // survive a growth.
    u32 count = pw->map_page_count ? pw->map_page_count : 16;
    while (count <= page) count *= 2;
    EcsPhysicsMapRecord** pages =
        (EcsPhysicsMapRecord**)pw->maps_allocator.alloc(pw->maps_allocator.ctx, sizeof(void*) * count, 16, 1);
    if (pw->map_page_count) memcpy(pages, pw->map_pages, sizeof(void*) * pw->map_page_count);
    pw->map_pages = pages;
    pw->map_page_count = count;
  }
  if (!pw->map_pages[page])
    pw->map_pages[page] = (EcsPhysicsMapRecord*)pw->maps_allocator.alloc(
        pw->maps_allocator.ctx, sizeof(EcsPhysicsMapRecord) * ECS_PHYSICS_MAP_PAGE, 16, 1);
  return &pw->map_pages[page][index % ECS_PHYSICS_MAP_PAGE];
}

// Grows the three arrays that are indexed by body slot. They share one capacity and must grow
// together. The contents move, so a pointer into pw->bodies must not be held across this call.
void bodies_reserve(EcsPhysicsWorld* pw, u32 count) {
  if (count <= pw->body_capacity) return;
  u32 cap = pw->body_capacity ? pw->body_capacity : 256;
  while (cap < count) cap *= 2;
  Allocator* a = &pw->maps_allocator;
  auto grow = [&](void* old, u32 size) {
    void* fresh = a->alloc(a->ctx, (u64)cap * size, 16, 1);
    // Copies by the old capacity, which is why body_capacity is updated after the last of the
    // three arrays has grown.
    if (pw->body_capacity) memcpy(fresh, old, (u64)pw->body_capacity * size);
    return fresh;
  };
  pw->bodies = (EcsPhysicsBodyRecord*)grow(pw->bodies, sizeof(EcsPhysicsBodyRecord));
  pw->owned_meshes = (void**)grow(pw->owned_meshes, sizeof(void*));
  pw->owner_lanes = (u32*)grow(pw->owner_lanes, sizeof(u32));
  pw->body_capacity = cap;
}

// Computes a table's tag from scratch. The low 16 bits hold the bits of the layers whose query
// matches the table, and the rigid and sensor flags are added to them. Inbound and the ray filter
// separate the parts by masking.
u32 table_tag(const EcsPhysicsWorld* pw, const EcsTable* table) {
  u32 tag = 0;
  for (u32 i = 0; i < pw->layers.count; ++i) {
    const EcsPhysicsLayer* l = &pw->layers.items[i];
    i16 cols[ECS_QUERY_MAX_TERMS];
    u32 mask = 0;
    if (ecs_query_match_table(l->query, table, cols, &mask)) tag |= l->bit;
  }
  if (pw->rigid && pw->rigid->world) {
    // One match among the rigid-body world's queries is enough to leave the table's solid bodies
    // to that world, so the search stops there.
    for (u32 q = 0; q < 4; ++q) {
      i16 cols[ECS_QUERY_MAX_TERMS];
      u32 mask = 0;
      if (ecs_query_match_table(&pw->rigid->queries[q], table, cols, &mask)) {
        tag |= ECS_PHYSICS_TAG_RIGID;
        break;
      }
    }
  }
  if (ecs_table_has(table, pw->id_sensor)) tag |= ECS_PHYSICS_TAG_SENSOR;
  return tag;
}

// Reads lane 0's cache whichever lane calls, and writes nothing. A table that lane 0 has not
// tagged in the current epoch is computed on the spot, so the answer is the same, just slower.
u32 table_tag_cached(const EcsPhysicsWorld* pw, const EcsTable* table) {
  const EcsPhysicsLane* l0 = &pw->lanes[0];
  u32 ti = (u32)table->index;
  if (ti < l0->table_capacity && l0->tag_epochs[ti] == pw->epoch) return l0->tags[ti];
  return table_tag(pw, table);
}

// Makes room for a table index in this lane's snapshot, tag and epoch arrays. They live in the
// monitors arena, which inbound does not reset, because the snapshots must last from one frame to
// the next.
void lane_tables_reserve(EcsPhysicsLane* ln, u32 index) {
  if (index < ln->table_capacity) return;
  u32 cap = ln->table_capacity ? ln->table_capacity : 64;
  while (cap <= index) cap *= 2;
  u64* snaps = (u64*)arena_alloc(ln->monitors, sizeof(u64) * ECS_PHYSICS_MONITOR_STRIDE * cap, 64, 1);
  u32* tags = (u32*)arena_alloc(ln->monitors, sizeof(u32) * cap, 64, 1);
  // New entries must read as epoch 0. The world's epoch starts at 1, so such an entry counts as
  // not yet tagged and inbound computes it on first sight.
  u32* epochs = (u32*)arena_alloc(ln->monitors, sizeof(u32) * cap, 64, 1);
  if (ln->table_capacity) {
    memcpy(snaps, ln->snapshots, sizeof(u64) * ECS_PHYSICS_MONITOR_STRIDE * ln->table_capacity);
    memcpy(tags, ln->tags, sizeof(u32) * ln->table_capacity);
    memcpy(epochs, ln->tag_epochs, sizeof(u32) * ln->table_capacity);
  }
  ln->snapshots = snaps;
  ln->tags = tags;
  ln->tag_epochs = epochs;
  ln->table_capacity = cap;
}

// Appends a zeroed record to the lane's batch. The array may move when it grows, so the returned
// pointer holds until the next push. The batch lives in the lane arena and ends when the next
// inbound resets it.
EcsPhysicsBuild* push_build(EcsPhysicsLane* ln) {
  if (ln->build_count == ln->build_capacity) {
    u32 cap = ln->build_capacity ? ln->build_capacity * 2 : 16;
    EcsPhysicsBuild* fresh = (EcsPhysicsBuild*)arena_alloc(ln->arena, sizeof(EcsPhysicsBuild) * cap, 16, 0);
    if (ln->build_count) memcpy(fresh, ln->builds, sizeof(EcsPhysicsBuild) * ln->build_count);
    ln->builds = fresh;
    ln->build_capacity = cap;
  }
  EcsPhysicsBuild* b = &ln->builds[ln->build_count++];
  memset(b, 0, sizeof(*b));
  return b;
}

// Turns one collider into a prepared body and a build record. Nothing is published here: the map
// and the body records are written later by ecs_physics_commands, which finds this record again
// through the body's tag.
void ecs_physics_body_build(EcsPhysicsWorld* pw, u32 lane, u64 entity, const ColliderBody* collider, u32 is_static,
                            u32 is_sensor, u32 rigid, u32 fingerprint, u32 layers, const EcsPhysicsMapRecord* old) {
  EcsPhysicsLane* ln = &pw->lanes[lane];
  v3 pos = collider->pos;
  quat rot = identity_if_zero(collider->rot);
  // The shape array is needed just until the body has been prepared, so it goes into scratch
  // memory. An owned mesh comes from the lane's own heap instead and outlives this scope.
  Arena* scratch = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  Allocator a;
  arena_allocator(&a, scratch);
  EcsPhysicsShapesResult res = ecs_physics_collider_shapes(pw, lane, collider, is_static, is_sensor, &a);
  if (res.message) {
    LOG_ERROR(kChannel, "ecs_physics: entity % has no query body: %", entity, res.message);
    temp_scope_end(&scope);
    // Kept as a record without a body, so that the same collider is not tried again every frame.
    EcsPhysicsBuild* b = push_build(ln);
    b->entity = entity;
    b->fingerprint = fingerprint;
    // The old body is still handed over for destruction, so an entity whose new collider is
    // refused does not keep answering queries with its former shape.
    b->previous = old ? old->body : 0;
    b->prepare_failed = 1;
    return;
  }
  PhysicsBodyDesc d = {};
  d.type = is_static ? PHYSICS_BODY_STATIC : PHYSICS_BODY_KINEMATIC;
  d.position = pos;
  d.rotation = rot;
  d.user_data = entity;
  d.shapes = res.shapes;
  d.shape_count = res.count;
  QX_ASSERTF(ln->build_count <= 0xFFFFFF, "ecs_physics: a lane's batch outgrew its tag");
  // The tag carries the lane in the top 8 bits and the build index in the low 24. Lane 3 with four
  // builds already pushed gives 0x03000004. The index is the one push_build hands out next, so no
  // other record may be pushed between here and that call.
  u32 tag = lane << 24 | ln->build_count;
  u32 ok = physics_body_prepare(pw->world, &d, tag, (i32)tag);
  temp_scope_end(&scope);
  EcsPhysicsBuild* b = push_build(ln);
  b->entity = entity;
  b->fingerprint = fingerprint;
  b->layer_mask = layers;
  b->shape_count = res.count;
  b->position = pos;
  b->rotation = rot;
  b->previous = old ? old->body : 0;
  b->prepare_failed = ok ? 0u : 1u;
  b->rigid = rigid;
  b->owned_mesh = res.owned_mesh;
}

// Runs on each lane of the group. All lanes walk the same tables and take their own share of the
// rows, then move existing bodies directly or queue builds and removals for the command hook. The
// shared map is only read here, which lets lanes work side by side.
void ecs_physics_inbound(EcsPhysicsWorld* pw, u32 lane, u32 lanes) {
  ProfileZone zone;
  bool profiling = profile_enabled() != 0;
  if (profiling) profile_zone_begin(&zone, "ecs_physics_inbound");
  EcsPhysicsLane* ln = &pw->lanes[lane];
  // Drops the previous frame's batch. The pointer and both counts must be cleared with it, because
  // they refer to memory in this arena.
  arena_reset(ln->arena);
  ln->builds = nullptr;
  ln->build_count = ln->build_capacity = 0;
  ln->transforms = 0;
  EcsWorld* ecs = pw->ecs;
  EcsIter it;
  ecs_query_iter(&it, &pw->monitor_query);
  while (ecs_iter_next(&it)) {
    EcsTable* table = it.table;
    u32 ti = (u32)table->index;
    lane_tables_reserve(ln, ti);
    // The table's snapshot is copied out, compared and copied back, so the next frame compares
    // against this one. Each lane has its own snapshots. With a shared one, the first lane to
    // refresh it would hide the change from the others.
    u64 snap[17] = {};
    u64* mon = ln->snapshots + (u64)ti * ECS_PHYSICS_MONITOR_STRIDE;
    memcpy(snap, mon, sizeof(u64) * ECS_PHYSICS_MONITOR_STRIDE);
    u32 bits = ecs_iter_changed_columns(&it, snap, 0);
    memcpy(mon, snap, sizeof(u64) * ECS_PHYSICS_MONITOR_STRIDE);
    bool recomputed = false;
    // Registering a layer or linking a rigid-body world raises the epoch. The table is then tagged
    // again and its rows are visited even though no column changed, since their layer mask or
    // their owner may differ.
    if (ln->tag_epochs[ti] != pw->epoch) {
      ln->tags[ti] = table_tag(pw, table);
      ln->tag_epochs[ti] = pw->epoch;
      recomputed = true;
    }
    if (!bits && !recomputed) continue;
    u32 tag = ln->tags[ti];
    u64 share = lane_split_range(lane, lanes, (u32)it.count);
    const ColliderBody* colliders = (const ColliderBody*)ecs_iter_column(&it, 0);
    bool rigid = (tag & ECS_PHYSICS_TAG_RIGID) != 0, sensor = (tag & ECS_PHYSICS_TAG_SENSOR) != 0;
    u32 is_static = ecs_table_has(table, pw->id_static) ? 1u : 0u;
    // Query bodies are made for tables the rigid-body world does not cover. Sensors get one in
    // either case, and with the rigid flag set the query-world ray filter passes over it.
    if (!rigid || sensor) {
      i32 c_wt = ecs_table_column_index(table, pw->id_world_transform);
      // These entities take their pose from WorldTransform instead of from the pose stored in
      // ColliderBody. It is written into the local copy c, so the component column stays
      // unchanged.
      bool follow = c_wt >= 0 && (ecs_table_has(table, pw->id_rigid_body) ||
                                  (ecs_table_has(table, pw->id_kinematic) && ecs_table_has(table, pw->id_velocity)));
      for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
        u64 entity = it.entities[r];
        ColliderBody c = colliders[r];
        if (follow) {
          const WorldTransform* wt = (const WorldTransform*)ecs_table_column_row(table, r, c_wt);
          c.pos = wt->position;
          c.rot = wt->rotation;
        }
        // The fingerprint covers shape, scale, filter and flags but not the pose. An entity that
        // has only moved therefore keeps its fingerprint and takes the cheap path below instead of
        // a rebuild.
        u32 fp = ecs_physics_collider_hash(&c, is_static, sensor ? 1u : 0u, rigid ? 1u : 0u);
        EcsPhysicsMapRecord* map = map_find(pw, entity);
        if (map && map->fingerprint == fp) {
          // A matching record without a body belongs to a collider that was refused or failed to
          // prepare. It is left alone until its fingerprint changes.
          if (!physics_handle_generation(map->body)) continue;
          u32 slot = physics_handle_index(map->body);
          if (slot >= pw->body_capacity) continue;
          EcsPhysicsBodyRecord* rec = &pw->bodies[slot];
          // Layers are not part of the fingerprint, so the mask is refreshed here without a
          // rebuild, also when the pose is the same.
          rec->layer_mask = tag & 0xFFFFu;
          quat q = identity_if_zero(c.rot);
          // The comparison is exact. The stored rotation went through identity_if_zero too, so an
          // all-zero rotation does not look like a move on each visit.
          if (rec->position.x != c.pos.x || rec->position.y != c.pos.y || rec->position.z != c.pos.z ||
              rec->rotation.x != q.x || rec->rotation.y != q.y || rec->rotation.z != q.z || rec->rotation.w != q.w) {
            rec->position = c.pos;
            rec->rotation = q;
            physics_body_set_transform(pw->world, map->body, c.pos, q);
            ++ln->transforms;
          }
          continue;
        }
        ecs_physics_body_build(pw, lane, entity, &c, is_static, sensor ? 1u : 0u, rigid ? 1u : 0u, fp, tag & 0xFFFFu, map);
      }
    } else if (recomputed || (bits & 2u)) {
      // The rigid-body world answers for these entities now.
      for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
        EcsPhysicsMapRecord* map = map_find(pw, it.entities[r]);
        if (!map || !physics_handle_generation(map->body)) continue;
        // The map record is not cleared here, because removal is the hook's work. Once it is
        // cleared, a later switch back to this world finds no record and builds the body anew.
        EcsPhysicsBuild* b = push_build(ln);
        b->entity = it.entities[r];
        b->previous = map->body;
        b->remove = 1;
      }
    }
  }
  if (ln->transforms) physics_world_mark_lane_commands(pw->world);
  u32 work = ln->transforms || ln->build_count;
  // Deferred frees and removals belong to the whole world and not to a lane, so lane 0 alone
  // reports them. ecs_physics_tick combines the flags of all lanes.
  if (lane == 0) work |= pw->deferred_count != 0 || pw->has_removals != 0;
  ln->has_work = work ? 1u : 0u;
  (void)ecs;
  if (profiling) profile_zone_end(&zone);
}

// Destroys a body and queues its owned mesh, if it has one, to be freed in a later step. The step
// argument is the last step in which the mesh must still exist.
void ecs_physics_body_destroy(EcsPhysicsWorld* pw, PhysicsHandle body, u32 step) {
  if (!physics_body_is_valid(pw->world, body)) return;
  u32 slot = physics_handle_index(body);
  if (slot < pw->body_capacity) {
    // Entity 0 marks the slot as unused, and ecs_physics_ray_filter_query rejects such a slot.
    pw->bodies[slot].entity = 0;
    if (pw->owned_meshes[slot]) {
      if (pw->deferred_count == pw->deferred_capacity) {
        u32 cap = pw->deferred_capacity ? pw->deferred_capacity * 2 : 64;
        EcsPhysicsDeferredFree* fresh = (EcsPhysicsDeferredFree*)pw->maps_allocator.alloc(
            pw->maps_allocator.ctx, sizeof(EcsPhysicsDeferredFree) * cap, 16, 1);
        if (pw->deferred_count) memcpy(fresh, pw->deferred, sizeof(EcsPhysicsDeferredFree) * pw->deferred_count);
        pw->deferred = fresh;
        pw->deferred_capacity = cap;
      }
      // The mesh pointer moves from the slot to the queue, and the slot is cleared below so that
      // the mesh has one owner and is freed once. The lane goes along because the mesh must return
      // to the heap it came from.
      pw->deferred[pw->deferred_count++] = EcsPhysicsDeferredFree{pw->owned_meshes[slot], pw->owner_lanes[slot], step};
      pw->owned_meshes[slot] = nullptr;
    }
  }
  physics_body_destroy(pw->world, body);
}

// The step's command hook, where the lanes' batches become visible. It frees old meshes, destroys
// replaced bodies, records new ones, then handles removals and failures. It writes the shared map
// and arrays without locks, so no inbound may run at the same time.
void ecs_physics_commands(PhysicsWorld* world, void* user) {
  EcsPhysicsWorld* pw = (EcsPhysicsWorld*)user;
  ++pw->step_counter;
  for (u32 i = 0; i < pw->deferred_count;) {
    // A mesh stamped 7 inside hook 7 is freed in hook 8. One removed between hooks 7 and 8 is
    // stamped 8, survives hook 8 and is freed in hook 9.
    if (pw->deferred[i].step < pw->step_counter) {
      allocator_free(ecs_physics_lane_allocator(pw, pw->deferred[i].lane), pw->deferred[i].mesh);
      // The last entry fills the gap and i stays put, so the moved entry is tested as well. The
      // order of the queue does not matter.
      pw->deferred[i] = pw->deferred[--pw->deferred_count];
    } else {
      ++i;
    }
  }
  u32 n = 0;
  const PhysicsCreatedBody* created = physics_world_get_created_bodies(world, &n);
  u32 top = 0;
  for (u32 i = 0; i < n; ++i)
    if (physics_handle_index(created[i].handle) + 1 > top) top = physics_handle_index(created[i].handle) + 1;
  // Room is made for the highest new slot before any record is written. If the highest index is
  // 300, top is 301 and a capacity of 256 grows to 512.
  bodies_reserve(pw, top);
  // Replaced bodies go before the new records are written. Destroying clears a slot's entity and
  // mesh, and in the other order that could wipe a record just stored.
  for (u32 l = 0; l < pw->lane_count; ++l)
    for (u32 i = 0; i < pw->lanes[l].build_count; ++i)
      if (pw->lanes[l].builds[i].previous) ecs_physics_body_destroy(pw, pw->lanes[l].builds[i].previous, pw->step_counter);
  u32 made = 0, rebuilt = 0, failed = 0;
  for (u32 i = 0; i < n; ++i) {
    // Undoes the packing of ecs_physics_body_build: 0x03000004 is build 4 of lane 3. A tag that
    // fits no build of this frame's batches is skipped.
    u32 tag = (u32)created[i].user, lane = tag >> 24, index = tag & 0xFFFFFF;
    if (lane >= pw->lane_count || index >= pw->lanes[lane].build_count) continue;
    const EcsPhysicsBuild* b = &pw->lanes[lane].builds[index];
    EcsPhysicsMapRecord* map = map_slot(pw, b->entity);
    *map = EcsPhysicsMapRecord{b->entity, created[i].handle, b->fingerprint, 0};
    u32 slot = physics_handle_index(created[i].handle);
    pw->bodies[slot] = EcsPhysicsBodyRecord{b->entity, b->layer_mask, b->shape_count, b->rigid, b->position, b->rotation};
    // The slot takes over ownership of the mesh, or null when the shape has none. From here on
    // ecs_physics_body_destroy is what releases it.
    pw->owned_meshes[slot] = b->owned_mesh;
    pw->owner_lanes[slot] = lane;
    if (b->previous) ++rebuilt;
    else ++made;
  }
  for (u32 l = 0; l < pw->lane_count; ++l) {
    EcsPhysicsLane* ln = &pw->lanes[l];
    for (u32 i = 0; i < ln->build_count; ++i) {
      EcsPhysicsBuild* b = &ln->builds[i];
      // Clears the record so that the entity is unknown here. Its body was already destroyed in
      // the loop over previous handles.
      if (b->remove) {
        EcsPhysicsMapRecord* map = map_find(pw, b->entity);
        if (map) *map = EcsPhysicsMapRecord{};
      } else if (b->prepare_failed) {
        *map_slot(pw, b->entity) = EcsPhysicsMapRecord{b->entity, 0, b->fingerprint, 0};
        // No body came into being that could use this mesh, so it can be freed at once instead of
        // going through the deferred queue.
        if (b->owned_mesh) allocator_free(ecs_physics_lane_allocator(pw, l), b->owned_mesh);
        b->owned_mesh = nullptr;
        ++failed;
      }
    }
  }
  pw->made_new = made;
  pw->rebuilt = rebuilt;
  pw->failed = failed;
  pw->has_removals = 0;
}

// Called with the entities that lose their collider. It destroys their bodies directly, outside
// the command hook, and returns early when the physics world has already been torn down.
void ecs_physics_on_collider_remove(EcsWorld* world, const u64* entities, i32 count) {
  EcsPhysicsWorld* pw = ep_lookup(world);
  if (!pw || !pw->world) return;
  bool any = false;
  for (i32 i = 0; i < count; ++i) {
    EcsPhysicsMapRecord* map = map_find(pw, entities[i]);
    if (!map) continue;
    PhysicsHandle body = map->body;
    *map = EcsPhysicsMapRecord{};
    // The next hook raises the counter to exactly this value and frees only smaller stamps, so the
    // mesh outlives the coming step and goes in the one after.
    ecs_physics_body_destroy(pw, body, pw->step_counter + 1);
    any = true;
  }
  if (any) {
    // Without this flag a frame with no other change would find no work and skip the step, and the
    // hook would not run.
    pw->has_removals = 1;
    physics_world_mark_lane_commands(pw->world);
  }
}

// ---- systems -----------------------------------------------------------------------------------------

void collider_add_body(EcsSystemRun* run) {
  EcsPhysicsWorld* pw = ep_lookup(run->world);
  if (!pw || run->count <= 0) return;
  const EcsCollider* src = (const EcsCollider*)ecs_iter_column(run, 0);
  const WorldTransform* wt = (const WorldTransform*)ecs_iter_column(run, 1);
  u32 n = (u32)run->count;
  Allocator* a = ecs_cmd_allocator(run->world);
  u64* ids = (u64*)a->alloc(a->ctx, sizeof(u64) * n, 16, 0);
  ColliderBody* bodies = (ColliderBody*)a->alloc(a->ctx, sizeof(ColliderBody) * n, 16, 1);
  u8* tags = (u8*)a->alloc(a->ctx, n, 16, 1);
  for (u32 i = 0; i < n; ++i) {
    ids[i] = run->entities[i];
    ColliderBody* c = &bodies[i];
    c->collider = src[i].collider;
    c->filter = src[i].filter;
    c->pos = wt[i].position;
    c->rot = wt[i].rotation;
    f32 s;
    // A non-uniform scale cannot be carried by the single scale field, so a new body starts at 1.
    // transform_sync_body differs here: it keeps the last uniform scale.
    c->scale = uniform_scale(wt[i].scale, &s) ? s : 1.0f;
  }
  EcsBlockColumn cols[2] = {{pw->id_collider_body, bodies}, {pw->id_built, tags}};
  EcsSetBlockDesc d = {ids, n, cols, 2};
  ecs_set_block(run->world, &d);
}

// Carries later edits of EcsCollider over to ColliderBody. Pose and scale are not touched, as they
// belong to transform_sync_body.
void collider_reshape_body(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  const EcsCollider* src = (const EcsCollider*)ecs_iter_column(run, 0);
  ColliderBody* dst = (ColliderBody*)ecs_iter_column(run, 1);
  i32 written[2] = {0, 0};
  for (i32 i = 0; i < run->count; ++i) {
    if (memcmp(&dst[i].collider, &src[i].collider, sizeof(Collider)) == 0 &&
        memcmp(&dst[i].filter, &src[i].filter, sizeof(PhysicsFilter)) == 0)
      continue;
    dst[i].collider = src[i].collider;
    dst[i].filter = src[i].filter;
    written[1] = 1;
  }
  // The ColliderBody column is released as written only when some row really differed. written is
  // indexed by term, so entry 1 stands for ColliderBody.
  if (written[1]) ecs_run_release(run, kReshapeTerms, 2, written);
}

void collider_remove_body(EcsSystemRun* run) {
  EcsPhysicsWorld* pw = ep_lookup(run->world);
  if (!pw) return;
  for (i32 i = 0; i < run->count; ++i) {
    ecs_remove(run->world, run->entities[i], pw->id_collider_body);
    // The mark goes together with the body. Otherwise a ColliderBody added by hand later would
    // look derived and be removed as well.
    ecs_remove(run->world, run->entities[i], pw->id_built);
  }
}

void transform_sync_body(EcsSystemRun* run) {
  if (!ecs_run_table_changed(run)) return;
  const WorldTransform* wt = (const WorldTransform*)ecs_iter_column(run, 0);
  ColliderBody* dst = (ColliderBody*)ecs_iter_column(run, 1);
  i32 written[2] = {0, 0};
  for (i32 i = 0; i < run->count; ++i) {
    ColliderBody* c = &dst[i];
    f32 s = c->scale;
    // s starts as the current scale and is replaced only by a uniform one. Going from (2, 2, 2) to
    // (2, 2, 3) therefore leaves the collider at 2.
    uniform_scale(wt[i].scale, &s);
    if (memcmp(&c->pos, &wt[i].position, 12) == 0 && memcmp(&c->rot, &wt[i].rotation, 16) == 0 && s == c->scale) continue;
    c->pos = wt[i].position;
    c->rot = wt[i].rotation;
    c->scale = s;
    written[1] = 1;
  }
  if (written[1]) ecs_run_release(run, kSyncTerms, 2, written);
}

void step_body(EcsSystemRun* run) {
  EcsPhysicsWorld* pw = (EcsPhysicsWorld*)run->resources[0];
  if (pw) ecs_physics_tick(pw, run->delta_time);
}

// Ray filters of the two worlds.
struct RayContext {
  EcsPhysicsWorld* pw;
  const EcsPhysicsRayFilter* filter;
};

// With neither an ignored entity nor a callback, everything passes, even entity 0. Once either is
// set, an unknown entity is rejected and the callback sees only entities other than the ignored
// one.
bool entity_accepted(const RayContext* c, u64 entity) {
  const EcsPhysicsRayFilter* f = c->filter;
  if (!f->ignore && !f->accept) return true;
  return entity != 0 && entity != f->ignore && (!f->accept || f->accept(entity, f->user));
}

i32 ecs_physics_ray_filter_rigid(const PhysicsShapeRef* shape, void* user) {
  const RayContext* c = (const RayContext*)user;
  const EcsRigidBodyWorld* rb = c->pw->rigid;
  if (shape->body_index >= rb->body_capacity) return 0;
  const ErbBodyInfo* info = &rb->infos[shape->body_index];
  if (!info->entity) return 0;
  // Shape keys from solid_shapes upward are not solid and do not stop a ray. With solid_shapes at
  // 2, keys 0 and 1 can be hit. A count of 0 turns this test off.
  if (info->solid_shapes && (u32)shape->shape_key >= info->solid_shapes) return 0;
  if (c->filter->layers) {
    // The rigid-body infos used here supply no layer mask, so the layers come from the tag of the
    // table the entity is in now.
    EcsEntityRecord* rec = ecs_entity_record(c->pw->ecs, info->entity);
    if (!rec || !rec->table || !(table_tag_cached(c->pw, rec->table) & c->filter->layers)) return 0;
  }
  return entity_accepted(c, info->entity) ? 1 : 0;
}

i32 ecs_physics_ray_filter_query(const PhysicsShapeRef* shape, void* user) {
  const RayContext* c = (const RayContext*)user;
  const EcsPhysicsWorld* pw = c->pw;
  if (shape->body_index >= pw->body_capacity) return 0;
  const EcsPhysicsBodyRecord* rec = &pw->bodies[shape->body_index];
  // Bodies marked rigid are left to the rigid-body world, so that one entity is not reported from
  // both worlds.
  if (rec->rigid || !rec->entity) return 0;
  const EcsPhysicsMapRecord* map = map_find(pw, rec->entity);
  // The map must still name exactly this body, index and generation. A body that was replaced or
  // whose slot was reused is rejected, even though the query tree may still return it.
  if (!map || physics_handle_index(map->body) != shape->body_index ||
      physics_handle_generation(map->body) != shape->body_generation)
    return 0;
  if (c->filter->layers && !(rec->layer_mask & c->filter->layers)) return 0;
  if ((c->filter->ignore || c->filter->accept) && !entity_accepted(c, rec->entity)) return 0;
  return 1;
}

}  // namespace

// ---- converter and fingerprint --------------------------------------------------------------------------

Allocator* ecs_physics_lane_allocator(EcsPhysicsWorld* pw, u32 lane) {
  EcsPhysicsLane* ln = &pw->lanes[lane];
  // The heap is created on first use, so lanes that never cook or scale a mesh pay nothing. Each
  // lane allocates from its own heap during inbound. The command hook returns meshes to these
  // heaps when inbound is over.
  if (!ln->mesh_heap) {
    ln->mesh_heap = tlsf_create_loc(GB(1), MB(1), __FILE__, __LINE__);
    tlsf_allocator(&ln->mesh_allocator, ln->mesh_heap);
  }
  return &ln->mesh_allocator;
}

// Converts a collider into shape descriptions in the caller's allocator. A set message means
// refusal. A set owned_mesh passes a mesh from the lane's heap to the caller, who must store or
// free it.
EcsPhysicsShapesResult ecs_physics_collider_shapes(EcsPhysicsWorld* pw, u32 lane, const ColliderBody* body,
                                                   u32 is_static, u32 is_sensor, Allocator* allocator) {
  EcsPhysicsShapesResult out = {};
  const Collider* c = &body->collider;
  // A zero or negative scale counts as unset and becomes 1.
  f32 s = body->scale > 0.0f ? body->scale : 1.0f;
  auto entries = [&](u32 n) {
    PhysicsShapeDesc* e = (PhysicsShapeDesc*)allocator->alloc(allocator->ctx, sizeof(PhysicsShapeDesc) * (n ? n : 1), 16, 1);
    for (u32 i = 0; i < n; ++i) {
      e[i].rotation = quat{0, 0, 0, 1};
      e[i].category = body->filter.category;
      e[i].mask = body->filter.mask;
      e[i].group = body->filter.group;
      e[i].sensor = is_sensor;
      // Static shapes that are not sensors take no part in sensor events. Sensors and moving
      // shapes do.
      e[i].sensor_events = (is_sensor || !is_static) ? 1u : 0u;
    }
    return e;
  };
  auto refuse = [&](const char* m) {
    EcsPhysicsShapesResult r = {};
    r.message = m;
    return r;
  };
  // A hull without cooked data does not count as convex here. It falls through the switch to the
  // default case and is refused there.
  bool convex = c->type == ColliderType_Sphere || c->type == ColliderType_Capsule || c->type == ColliderType_Box ||
                (c->type == ColliderType_Hull && c->hull.hull);
  if (convex) {
    out.shapes = entries(1);
    Collider g = *c;
    if (s != 1.0f) QX_PHYS_NS::phys_shape_scale(&out.shapes[0].collider, &g, s);
    else out.shapes[0].collider = g;
    out.count = 1;
    return out;
  }
  switch (c->type) {
    case ColliderType_Triangle: {
      // A lone triangle is cooked as a mesh of three vertices and one face, with the scale already
      // applied to its points. That mesh is always owned.
      v3 v[3] = {v3_scale(c->triangle.point_a, s), v3_scale(c->triangle.point_b, s), v3_scale(c->triangle.point_c, s)};
      u32 idx[3] = {0, 1, 2};
      PhysicsMeshBlob* mesh = physics_mesh_cook(v, 3, idx, 1, 1, ecs_physics_lane_allocator(pw, lane));
      if (!mesh) return refuse("a degenerate triangle");
      out.shapes = entries(1);
      out.shapes[0].mesh = mesh;
      out.count = 1;
      out.owned_mesh = mesh;
      return out;
    }
    case ColliderType_Terrain: {
      if (!is_static) return refuse("a terrain is a static body's (StaticBody)");
      out.shapes = entries(1);
      out.shapes[0].collider = *c;
      out.shapes[0].collider.terrain.scale = v3_scale(c->terrain.scale, s);
      out.count = 1;
      return out;
    }
    case ColliderType_TriMesh: {
      if (!c->trimesh) return refuse("a trimesh with no physics mesh (collider_mesh)");
      const PhysicsMeshBlob* mesh = c->trimesh;
      // At scale 1 the body uses the collider's own mesh and owned_mesh stays null, so that mesh
      // must live as long as the body. Any other scale makes a copy that the body owns.
      if (s != 1.0f) {
        PhysicsMeshBlob* scaled = physics_mesh_scaled(mesh, s, ecs_physics_lane_allocator(pw, lane));
        if (!scaled) return refuse("its mesh could not be scaled");
        out.owned_mesh = scaled;
        mesh = scaled;
      }
      out.shapes = entries(1);
      out.shapes[0].mesh = mesh;
      out.count = 1;
      return out;
    }
    case ColliderType_Compound: {
      const PhysCompound* comp = c->compound.compound;
      if (!comp || !comp->child_count) return refuse("an empty compound");
      // The collider's scale and the compound's own scale multiply. With 2 and 1.5, children are
      // scaled by 3 and their offsets as well, which keeps the arrangement in proportion.
      f32 s2 = s * c->compound.scale;
      PhysicsShapeDesc* e = entries(comp->child_count);
      for (u32 i = 0; i < comp->child_count; ++i) {
        const Collider* ch = &comp->children[i].collider;
        bool ok = ch->type == ColliderType_Sphere || ch->type == ColliderType_Capsule || ch->type == ColliderType_Box ||
                  (ch->type == ColliderType_Hull && ch->hull.hull);
        // One unsupported child refuses the whole compound, so a body is never built from part of
        // its children.
        if (!ok) return refuse("a compound child is not a sphere, capsule, box or hull");
        Collider g = *ch;
        QX_PHYS_NS::phys_shape_scale(&e[i].collider, &g, s2);
        e[i].position = v3_scale(comp->children[i].position, s2);
        e[i].rotation = comp->children[i].rotation;
      }
      out.shapes = e;
      out.count = comp->child_count;
      return out;
    }
    default: return refuse("a hull with no cooked shape or an unknown collider type");
  }
}

// Fingerprints what decides whether a body must be rebuilt. A new field that affects the built
// shape has to be added here, or inbound will keep the old body. Pose stays out because it can be
// updated in place.
u32 ecs_physics_collider_hash(const ColliderBody* body, u32 is_static, u32 is_sensor, u32 rigid) {
  // The longest input is the terrain: 24 bytes of common fields plus 92 make 116. A larger
  // collider type must still fit in this buffer.
  u8 bytes[160];
  u32 n = 0;
  auto put = [&](const void* p, u32 size) {
    memcpy(bytes + n, p, size);
    n += size;
  };
  const Collider* c = &body->collider;
  put(&c->type, 4);
  put(&body->scale, 4);
  put(&body->filter.category, 4);
  put(&body->filter.mask, 4);
  put(&body->filter.group, 4);
  u32 flags = (is_static ? 1u : 0u) | (is_sensor ? 2u : 0u) | (rigid ? 4u : 0u);
  put(&flags, 4);
  switch (c->type) {
    case ColliderType_Sphere: put(&c->sphere, 16); break;
    case ColliderType_Capsule: put(&c->capsule, 28); break;
    case ColliderType_Box: put(&c->box, 24); break;
    case ColliderType_Triangle: put(&c->triangle, 36); break;
    // The terrain's fields end 4 bytes before its 96: those are padding and stay out.
    case ColliderType_Terrain: put(&c->terrain, 92); break;
    // Meshes, hulls and compounds enter by address and not by content. Changing the data behind
    // the same pointer does not change the fingerprint.
    case ColliderType_TriMesh: put(&c->trimesh, 8); break;
    case ColliderType_Hull:
      put(&c->hull.hull, 8);
      put(&c->hull.scale, 4);
      break;
    case ColliderType_Compound:
      put(&c->compound.compound, 8);
      put(&c->compound.scale, 4);
      break;
    default: break;
  }
  return erb_fold_hash(bytes, n);
}

// ---- creation, layers, systems ----------------------------------------------------------------------------

EcsPhysicsWorld* ecs_physics_world(EcsWorld* world) { return ep_lookup(world); }

PhysicsHandle ecs_physics_body_of(const EcsPhysicsWorld* pw, u64 entity) {
  const EcsPhysicsMapRecord* map = pw ? map_find(pw, entity) : nullptr;
  return map ? map->body : 0;
}

EcsPhysicsWorld* ecs_physics_init(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "EcsPhysicsWorld");
  if (!index) index = ecs_resource_add(world, sizeof(EcsPhysicsWorld), 64, "EcsPhysicsWorld");
  EcsPhysicsWorld* pw = (EcsPhysicsWorld*)ecs_resource_ensure(world, index);
  // All fields start from zero, so the steps below must fill what later ones use: the maps
  // allocator before the layer array, and the component ids and layer array before the layers are
  // registered.
  memset(pw, 0, sizeof(*pw));
  pw->hooks.collider_remove = &ecs_physics_on_collider_remove;
  pw->hooks.link_rigidbody = &ecs_physics_link_rigidbody;
  PhysicsWorldDesc desc = {};
  pw->world = physics_world_create(&desc);
  pw->ecs = world;
  pw->epoch = 1;
  pw->maps = ARENA_CREATE(GB(1), KB(64));
  arena_set_name(pw->maps, "ecs_physics: maps");
  arena_allocator(&pw->maps_allocator, pw->maps);
  ThreadContext* ctx = tctx_get();
  pw->lane_count = ctx ? ctx->total_lanes : 1;
  QX_ASSERTF(pw->lane_count <= ERB_MAX_LANES, "ecs_physics: % lanes exceed the % lane slots", pw->lane_count,
             ERB_MAX_LANES);
  for (u32 l = 0; l < pw->lane_count; ++l) {
    pw->lanes[l].arena = ARENA_CREATE(MB(64), KB(64));
    arena_set_name(pw->lanes[l].arena, "ecs_physics: lane");
    pw->lanes[l].monitors = ARENA_CREATE(MB(64), KB(64));
    arena_set_name(pw->lanes[l].monitors, "ecs_physics: lane monitors");
  }
  handle_array_init(&pw->layers, ECS_PHYSICS_MAX_LAYERS, 0, &pw->maps_allocator);
  pw->id_sensor = ecs_component_register(world, sizeof(PhysicsSensor), alignof(PhysicsSensor), "PhysicsSensor");
  pw->id_rigid_body = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  pw->id_world_transform = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  pw->id_kinematic = ecs_component_register(world, sizeof(KinematicBody), alignof(KinematicBody), "KinematicBody");
  pw->id_velocity = ecs_component_register(world, sizeof(PhysicsVelocity), alignof(PhysicsVelocity), "PhysicsVelocity");
  pw->id_collider_body = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  pw->id_static = ecs_component_register(world, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
  pw->id_collider = ecs_component_register(world, sizeof(EcsCollider), alignof(EcsCollider), "EcsCollider");
  pw->id_built = ecs_component_register(world, sizeof(EcsColliderBuilt), alignof(EcsColliderBuilt), "EcsColliderBuilt");
  ecs_query_init(&pw->monitor_query, world, kMonitorTerms, 3);
  ecs_query_cache(&pw->monitor_query);
  // Snapshot storage is one fixed-size row per table, so the query's columns plus one more value
  // must fit the stride. Adding monitor terms can break this.
  QX_ASSERTF(pw->monitor_query.column_count + 1 <= (i32)ECS_PHYSICS_MONITOR_STRIDE,
             "q[0].field_count + 1 <= (i32)ECS_PHYSICS_MONITOR_STRIDE");
  // Registered in this order on an empty set, the layers get bits 1, 2 and 4. A static body then
  // carries 1, and a kinematic body without StaticBody carries 2 and 4, that is 6.
  const EcsTerm* layer_terms[3] = {kLayerStatic, kLayerOther, kLayerKinematic};
  for (u32 i = 0; i < 3; ++i) {
    EcsQuery* q = (EcsQuery*)pw->maps_allocator.alloc(pw->maps_allocator.ctx, sizeof(EcsQuery), 64, 1);
    ecs_query_init(q, world, layer_terms[i], 2);
    ecs_query_cache(q);
    pw->builtin_layers[i] = ecs_physics_register_layer(world, q);
  }
  ecs_collider_removal_install(world, &ecs_physics_on_collider_remove);
  // Runs in lockstep because ecs_physics_tick synchronises the group's lanes and needs them all to
  // take part.
  EcsSystem* step = ecs_system_define(world, &step_body, kStepTerms, 5, ECS_RUN_LOCKSTEP, 1, "ecs_physics_step");
  if (step) {
    step->held_back = 1;
    pw->step_system = step->index;
  }
  EcsRigidBodyWorld* rb = ecs_rigidbody_world(world);
  if (rb && rb->world) ecs_rigidbody_register(world);
  return pw;
}

void ecs_physics_destroy(EcsWorld* world) {
  EcsPhysicsWorld* pw = ep_lookup(world);
  if (!pw || !pw->world) return;
  // The physics world goes first, because its bodies may refer to meshes in the lane heaps
  // released below.
  physics_world_destroy(pw->world);
  pw->world = nullptr;
  for (u32 l = 0; l < pw->lane_count; ++l) {
    arena_destroy(pw->lanes[l].arena);
    arena_destroy(pw->lanes[l].monitors);
    if (pw->lanes[l].mesh_heap) tlsf_destroy(pw->lanes[l].mesh_heap);
  }
  arena_destroy(pw->maps);
  // Clears the stale pointers. A second destroy or a late collider removal then finds no physics
  // world and returns.
  memset(pw, 0, sizeof(*pw));
}

// Gives the query a free layer bit and returns a handle, or 0 when there is no world or all 16
// bits are taken. The query is stored by pointer, so it must outlive the physics world.
u64 ecs_physics_register_layer(EcsWorld* world, EcsQuery* query) {
  EcsPhysicsWorld* pw = ep_lookup(world);
  if (!pw) return 0;
  if (pw->layer_bits_used == 0xFFFFu) {
    LOG_ERROR(kChannel, "ecs_physics_register_layer: all % layers are taken", ECS_PHYSICS_MAX_LAYERS);
    return 0;
  }
  // Takes the lowest free bit: with 1, 2 and 4 in use, the new layer gets 8. The full case was
  // ruled out above, so the search ends within the 16 bits.
  u32 bit = 1;
  while (pw->layer_bits_used & bit) bit <<= 1;
  pw->layer_bits_used |= bit;
  EcsPhysicsLayer layer = {bit, query};
  Handle h = handle_array_alloc(&pw->layers, &layer);
  // Makes the cached table tags stale, so the next inbound recomputes them and existing bodies
  // receive the new bit.
  ++pw->epoch;
  return h;
}

u32 ecs_physics_layer_bit(EcsWorld* world, u64 layer) {
  EcsPhysicsWorld* pw = ep_lookup(world);
  const EcsPhysicsLayer* l = pw ? handle_array_get(&pw->layers, layer) : nullptr;
  return l ? l->bit : 0;
}

void ecs_physics_link_rigidbody(EcsWorld* world, EcsRigidBodyWorld* rigid) {
  EcsPhysicsWorld* pw = ep_lookup(world);
  // Linking the same world again changes nothing, which spares a needless recompute of the tags.
  if (!pw || !pw->world || pw->rigid == rigid) return;
  pw->rigid = rigid;
  ++pw->epoch;
}

// Queues the systems that derive ColliderBody from EcsCollider and WorldTransform. It may be
// called from all lanes, but lane 0 alone does the queuing, so that a system is not queued once
// per lane.
void ecs_physics_update_colliders(EcsWorld* world) {
  if (lane_index() != 0) return;
  EcsPhysicsWorld* pw = ep_lookup(world);
  if (!pw) return;
  // The systems are defined once per ECS world, recognised by its id. One that could not be
  // defined is stored as -1 and skipped below.
  if (pw->systems_world_id != world->world_id) {
    pw->systems_world_id = world->world_id;
    EcsSystem* s[4] = {
        ecs_system_define(world, &collider_add_body, kAddTerms, 3, ECS_RUN_LANE_SPLIT, 1, "ecs_physics_collider_add_system"),
        ecs_system_define(world, &collider_reshape_body, kReshapeTerms, 2, ECS_RUN_LANE_SPLIT, 1,
                          "ecs_physics_collider_reshape_system"),
        ecs_system_define(world, &collider_remove_body, kRemoveTerms, 3, ECS_RUN_LANE_SPLIT, 1,
                          "ecs_physics_collider_remove_system"),
        ecs_system_define(world, &transform_sync_body, kSyncTerms, 2, ECS_RUN_LANE_SPLIT, 1,
                          "ecs_physics_transform_to_collider_sync"),
    };
    for (u32 i = 0; i < 4; ++i) pw->collider_systems[i] = s[i] ? s[i]->index : -1;
  }
  for (u32 i = 0; i < 4; ++i)
    if (pw->collider_systems[i] >= 0) ecs_system_enqueue(world, pw->collider_systems[i]);
}

void ecs_physics_run(EcsWorld* world) {
  if (lane_index() != 0) return;
  EcsPhysicsWorld* pw = ep_lookup(world);
  if (pw && pw->step_system >= 0) ecs_system_enqueue(world, pw->step_system);
}

// One frame of the query world, entered by all lanes of the group together. Inbound collects the
// changes, the lanes agree on whether there is work, and only then is the world stepped.
void ecs_physics_tick(EcsPhysicsWorld* pw, f32 dt) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->group_lane : 0, lanes = ctx ? ctx->group_lanes : 1;
  // Each lane clears and sets only its own has-work flag inside its inbound, so no lane's work of
  // this frame can be wiped by another lane.
  if (lane == 0 && pw->deferred_count) physics_world_mark_lane_commands(pw->world);
  ecs_physics_inbound(pw, lane, lanes);
  // The flags below belong to other lanes, so all inbounds must be finished before they are read.
  if (lanes > 1) lane_sync(ctx);
  u32 work = 0;
  // Each lane combines the same flags and comes to the same answer. If the lanes disagreed, some
  // would enter the shared step without the others.
  for (u32 l = 0; l < lanes; ++l) work |= pw->lanes[l].has_work;
  if (work) {
    PhysicsStepDesc d = {};
    // A missing or negative time step falls back to one sixtieth of a second.
    d.dt = dt > 0.0f ? dt : 0.016666668f;
    d.command_hook = &ecs_physics_commands;
    d.command_hook_if_pending = 1;
    d.vehicle_hook_chunks = lanes;
    d.user = pw;
    physics_step(pw->world, &d);
  }
  // No lane leaves before the others are done with the step, so what follows sees finished bodies
  // and records.
  if (lanes > 1) lane_sync(ctx);
}

// Casts one segment through the rigid-body world and the query world and reports the nearer hit.
// It returns 0 without touching out when both miss. A null filter means no layer, ignore or
// callback condition.
i32 ecs_physics_ray_cast(EcsPhysicsWorld* pw, v3 origin, v3 end, const EcsPhysicsRayFilter* filter,
                         EcsPhysicsRayHit* out) {
  EcsPhysicsRayFilter none = {};
  if (!filter) filter = &none;
  RayContext ctx = {pw, filter};
  v3 translation = v3_sub(end, origin);
  PhysicsQueryFilter qf = physics_query_filter(filter->filter.category, filter->filter.mask);
  PhysicsQueryHit rigid_hit = {}, own_hit = {};
  i32 has_rigid = 0, has_own = 0;
  if (pw->rigid && pw->rigid->world)
    has_rigid = physics_world_ray_cast(pw->rigid->world, &origin, &translation, qf, &ecs_physics_ray_filter_rigid, &ctx,
                                       &rigid_hit);
  // An empty query world is not searched at all.
  if (physics_world_proxy_count(pw->world))
    has_own = physics_world_ray_cast(pw->world, &origin, &translation, qf, &ecs_physics_ray_filter_query, &ctx, &own_hit);
  // Both casts use the same origin and translation, so their fractions can be compared directly.
  // On a tie the rigid-body world wins: 0.5 against 0.5 reports the rigid hit, while 0.4 in the
  // query world beats it.
  if (has_rigid && (!has_own || own_hit.fraction >= rigid_hit.fraction)) {
    out->hit = rigid_hit;
    out->physics_world = pw->rigid->world;
    out->entity = ecs_rigidbody_entity_of(pw->rigid, physics_handle_make(rigid_hit.shape.body_index,
                                                                          rigid_hit.shape.body_generation));
    return 1;
  }
  if (has_own) {
    out->hit = own_hit;
    out->physics_world = pw->world;
    u32 slot = own_hit.shape.body_index;
    out->entity = slot < pw->body_capacity && !pw->bodies[slot].rigid ? pw->bodies[slot].entity : 0;
    return 1;
  }
  return 0;
}
