// The rigid-body world's creation, public entry points, links and body removal.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"

#include "os/core/os_log.h"

#include <string.h>

namespace {

// Ties ECS entities to bodies of one physics world, held in a resource that is found by name
// through a small per-process cache. Creation sets up that resource, its arenas, the entity
// queries, the component ids, the removal hooks and a system; a step, called directly or run by
// the system, goes to ecs_v2_publish_sync. Links, paged by entity index, lead from an entity to
// its body, and a table indexed by body slot leads back. When a body component or collider is
// removed, the hooks clear both directions and destroy the body. Destroying the world zeroes the
// resource but leaves it in place, so a null physics world marks it as dead.
const char* kChannel = "ecs_rigidbody";

// The spelling of T becomes the term's name, so it has to be the same string that
// ecs_component_register gets for that type.
#define ERB_TERM(T, access, oper) \
  EcsTerm { (i32)sizeof(T), (u32)alignof(T), #T, (u16)(access), (i16)(oper), ECS_TERM_COMPONENT }

// The four body tables are kept disjoint by their NOT terms, in the order dynamic, kinematic,
// static, sensor. An entity with both RigidBody and StaticBody is matched by the dynamic table
// only, so it cannot be built as two bodies.
const EcsTerm kDynamicTerms[] = {
    ERB_TERM(RigidBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(WorldTransform, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(RigidBodyAxesLock, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL),
    ERB_TERM(RigidBodyMassProperties, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL),
    ERB_TERM(RigidBodySleep, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL),
};
const EcsTerm kKinematicTerms[] = {
    ERB_TERM(KinematicBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(WorldTransform, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(PhysicsVelocity, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL),
    ERB_TERM(RigidBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
};
// WorldTransform is not asked for here or in the sensor table, because the pose of these bodies is
// stored in ColliderBody.
const EcsTerm kStaticTerms[] = {
    ERB_TERM(StaticBody, ECS_ACCESS_NONE, ECS_OPER_AND),
    ERB_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(RigidBodyMesh, ECS_ACCESS_INOUT, ECS_OPER_OPTIONAL),
    ERB_TERM(RigidBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
    ERB_TERM(KinematicBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
};
const EcsTerm kSensorTerms[] = {
    ERB_TERM(PhysicsSensor, ECS_ACCESS_NONE, ECS_OPER_AND),
    ERB_TERM(ColliderBody, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_TERM(RigidBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
    ERB_TERM(KinematicBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
    ERB_TERM(StaticBody, ECS_ACCESS_NONE, ECS_OPER_NOT),
};
// RigidBody has no access here; it only filters out forces on entities without a dynamic body.
const EcsTerm kForceTerms[] = {
    ERB_TERM(RigidBodyForce, ECS_ACCESS_INOUT, ECS_OPER_AND),
    ERB_TERM(RigidBody, ECS_ACCESS_NONE, ECS_OPER_AND),
};
const EcsTerm kReportTerms[] = {
    ERB_TERM(RigidBodyContactReport, ECS_ACCESS_IN, ECS_OPER_AND),
};

// The rows are indexed by the ERB_Q_ constants and the counts are written by hand, so a term added
// to a table above needs its count raised here too.
struct QueryTable {
  const EcsTerm* terms;
  i32 count;
} const kQueries[ERB_Q_COUNT] = {
    {kDynamicTerms, 6}, {kKinematicTerms, 5}, {kStaticTerms, 5}, {kSensorTerms, 5}, {kForceTerms, 2}, {kReportTerms, 1},
};

// A resource's index, kept for the world that looked it up last: (world id << 32) | index, or for
// a name not found, the world's resource count then with the top bit set (resources are never
// removed, so the name stays absent until the count changes). The removal hooks ask once per
// removed body, and a search by name hashes the name and walks every resource.
struct ErbResourceCache {
  // 0 means nothing is stored yet.
  u64 value;
};
// One cache per name, since each holds a single result.
ErbResourceCache g_rigidbody_world_index, g_physics_world_index;

// World id and result share one 64-bit word, so a relaxed load sees a matching pair even when
// threads store at the same time. Worlds used in turn overwrite each other's result, which costs a
// new search but gives no wrong index.
u32 erb_resource_index(EcsWorld* world, ErbResourceCache* cache, const char* name) {
  constexpr u32 kAbsent = 0x80000000u;
  const u64 cached = __atomic_load_n(&cache->value, __ATOMIC_RELAXED);
  // Without the test for 0, an unused cache would pass as a result for world id 0.
  if (cached && (u32)(cached >> 32) == world->world_id) {
    const u32 low = (u32)cached;
    if (!(low & kAbsent)) return low;
    // In a world of 12 resources a missing name is stored as 0x8000000C. The answer stays 0 while
    // the count is 12, and the 13th resource causes a new search.
    if ((low & ~kAbsent) == (world->resource_count & ~kAbsent)) return 0;
  }
  const u32 index = ecs_resource_find(world, name);
  const u32 low = index ? index : kAbsent | (world->resource_count & ~kAbsent);
  __atomic_store_n(&cache->value, ((u64)world->world_id << 32) | low, __ATOMIC_RELAXED);
  return index;
}

// Null until the resource exists. After ecs_rigidbody_destroy it still returns the zeroed record,
// which is why callers that need a live world also test rb->world.
EcsRigidBodyWorld* erb_lookup(EcsWorld* world) {
  u32 index = erb_resource_index(world, &g_rigidbody_world_index, "EcsRigidBodyWorld");
  return index ? (EcsRigidBodyWorld*)ecs_resource_get(world, index) : nullptr;
}

const EcsPhysicsWorldHooks* erb_physics_hooks(EcsWorld* world) {
  u32 index = erb_resource_index(world, &g_physics_world_index, "EcsPhysicsWorld");
  return index ? (const EcsPhysicsWorldHooks*)ecs_resource_get(world, index) : nullptr;
}

// Looked up at each removal, so a physics world created after the hooks were installed is still
// told.
EcsColliderRemoveFn* erb_physics_part(EcsWorld* world) {
  const EcsPhysicsWorldHooks* h = erb_physics_hooks(world);
  return h ? h->collider_remove : nullptr;
}

#define ERB_EXTERN(T) ERB_TERM(T, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND)
// Shared by both system tables, so the linked and unlinked definitions declare the same component
// access.
#define ERB_SYSTEM_EXTERNS                                                                                  \
  ERB_EXTERN(ColliderBody), ERB_EXTERN(RigidBody), ERB_EXTERN(RigidBodySleep), ERB_EXTERN(WorldTransform), \
      ERB_EXTERN(KinematicBody), ERB_EXTERN(StaticBody), ERB_EXTERN(PhysicsMaterial),                       \
      ERB_EXTERN(RigidBodyContactReport), ERB_EXTERN(RigidBodyAxesLock), ERB_EXTERN(RigidBodyMassProperties), \
      ERB_EXTERN(RigidBodyForce), ERB_EXTERN(PhysicsVelocity)

// The rigid-body resource must stay the first term in both tables, because erb_system reads it as
// resources[0].
const EcsTerm kSystemTerms[] = {
    EcsTerm{0, 0, "EcsRigidBodyWorld", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
    ERB_SYSTEM_EXTERNS,
};
const EcsTerm kSystemTermsLinked[] = {
    EcsTerm{0, 0, "EcsRigidBodyWorld", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
    ERB_SYSTEM_EXTERNS,
    EcsTerm{0, 0, "EcsPhysicsWorld", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
};

// The system may outlive the physics world; the check on rb->world makes it do nothing then.
void erb_system(EcsSystemRun* run) {
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)run->resources[0];
  if (rb && rb->world) ecs_v2_publish_sync(run->world, rb, run->delta_time);
}

// The linked form redefines the system already made under the same function and name, adding the
// EcsPhysicsWorld term. Both run as lockstep systems.
void erb_define_system(EcsWorld* world, EcsRigidBodyWorld* rb, bool linked) {
  EcsSystem* s = linked ? ecs_system_redefine(world, &erb_system, kSystemTermsLinked,
                                              (i32)(sizeof(kSystemTermsLinked) / sizeof(EcsTerm)), ECS_RUN_LOCKSTEP, 1,
                                              "erb_system")
                        : ecs_system_define(world, &erb_system, kSystemTerms, (i32)(sizeof(kSystemTerms) / sizeof(EcsTerm)),
                                            ECS_RUN_LOCKSTEP, 1, "erb_system");
  // Stays -1 when the definition fails, so an old index is not left behind.
  rb->system_index = -1;
  if (!s) return;
  // ecs_rigidbody_step does the same work as this system, so it must not also be enqueued
  // automatically.
  s->held_back = 1;
  rb->system_index = s->index;
}

// The component info is ignored, which lets one hook serve several components and lets the
// collider hook pass null.
void erb_remove_one(EcsWorld* world, u64 entity, const EcsComponentInfo*) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  if (rb) ecs_v2_bodies_removed(rb, &entity, 1);
}

void erb_remove_batch(EcsWorld* world, const u64* entities, i32 count, const EcsComponentInfo*) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  if (rb) ecs_v2_bodies_removed(rb, entities, count);
}

void erb_collider_remove_one(EcsWorld* world, u64 entity, const EcsComponentInfo*) {
  erb_remove_one(world, entity, nullptr);
  if (EcsColliderRemoveFn* part = erb_physics_part(world)) part(world, &entity, 1);
}

void erb_collider_remove_batch(EcsWorld* world, const u64* entities, i32 count, const EcsComponentInfo*) {
  erb_remove_batch(world, entities, count, nullptr);
  if (EcsColliderRemoveFn* part = erb_physics_part(world)) part(world, entities, count);
}

}  // namespace

// Returns the array unchanged when it is large enough, else a copy whose capacity doubles from
// 256: a need of 300 gives 512. Callers must store the result and drop older pointers into the
// array. The old block is not freed here and stays in the maps arena.
void* ecs_v2_array_grow(EcsRigidBodyWorld* rb, void* array, u32* capacity, u32 needed, u32 element_size) {
  if (needed <= *capacity) return array;
  u32 cap = *capacity ? *capacity : 256;
  while (cap < needed) cap *= 2;
  void* fresh = rb->maps_allocator.alloc(rb->maps_allocator.ctx, (u64)cap * element_size, 16, 1);
  // Copies the whole old capacity, since the number of entries in use is not known here.
  if (array && *capacity) memcpy(fresh, array, (u64)*capacity * element_size);
  *capacity = cap;
  return fresh;
}

// Entity index 5000 lies in page 2, slot 904. The full id is compared because different ids can
// share an index, and a link left by one must not answer for another.
ErbBodyLink* erb_link_find(const EcsRigidBodyWorld* rb, u64 entity) {
  u32 index = ecs_id_index(entity);
  if (!rb || index >= rb->link_bound) return nullptr;
  ErbBodyLink* link = &rb->link_pages[index / ERB_LINK_PAGE][index % ERB_LINK_PAGE];
  return link->entity == entity ? link : nullptr;
}

// Only the table of page pointers is replaced; the pages themselves stay where they are, so
// pointers to links remain valid as the bound grows.
void ecs_rigidbody_link_reserve(EcsRigidBodyWorld* rb, u32 bound) {
  if (bound <= rb->link_bound) return;
  u32 pages = (bound + ERB_LINK_PAGE - 1) / ERB_LINK_PAGE;
  if (pages > rb->link_page_count) {
    u32 cap = rb->link_page_count;
    ErbBodyLink** table = (ErbBodyLink**)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(void*) * pages, 16, 1);
    if (cap) memcpy(table, rb->link_pages, sizeof(void*) * cap);
    for (u32 p = cap; p < pages; ++p)
      table[p] = (ErbBodyLink*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(ErbBodyLink) * ERB_LINK_PAGE, 16, 1);
    rb->link_pages = table;
    rb->link_page_count = pages;
  }
  // Rounded up to whole pages so that an index below the bound has a page behind it: a bound of
  // 3000 gives 2 pages and 4096.
  rb->link_bound = pages * ERB_LINK_PAGE;
}

void erb_bodies_reserve(EcsRigidBodyWorld* rb, u32 count) {
  if (count <= rb->body_capacity) return;
  u32 cap = rb->body_capacity;
  rb->infos = (ErbBodyInfo*)ecs_v2_array_grow(rb, rb->infos, &cap, count, sizeof(ErbBodyInfo));
  // The first call raised cap to the new size. Without this reset the second call would find the
  // count already covered and return the states array ungrown.
  cap = rb->body_capacity;
  rb->states = (ErbBodyState*)ecs_v2_array_grow(rb, rb->states, &cap, count, sizeof(ErbBodyState));
  rb->body_capacity = cap;
}

// A handle with generation 0 means there is no body, and gives false. Otherwise the slot's entity
// and table are cleared, so ecs_rigidbody_entity_of cannot report the old entity for a later body
// in that slot.
bool ecs_v2_body_destroy(EcsRigidBodyWorld* rb, PhysicsHandle body) {
  if (!physics_handle_generation(body)) return false;
  u32 slot = physics_handle_index(body);
  if (slot < rb->body_capacity) {
    rb->infos[slot].entity = 0;
    rb->infos[slot].table = nullptr;
  }
  physics_body_destroy(rb->world, body);
  __atomic_store_n(&rb->body_destroyed, 1u, __ATOMIC_RELAXED);
  return true;
}

// Forgets the links and bodies of the given entities. An entity may arrive twice, once for its
// RigidBody and once for its ColliderBody; the first pass clears the link, so the second finds
// nothing and skips it.
void ecs_v2_bodies_removed(EcsRigidBodyWorld* rb, const u64* entities, i32 count) {
  if (!rb || !rb->world) return;
  bool any = false, forgot = false;
  for (i32 i = 0; i < count; ++i) {
    ErbBodyLink* link = erb_link_find(rb, entities[i]);
    if (!link) continue;
    // link->table is the table index plus one: 5 means snapshot 4, and 0 means no table.
    if (link->table && link->table - 1 < rb->snapshot_capacity && link->row >= 0) {
      ErbTableSnapshot* s = &rb->snapshots[link->table - 1];
      // The row is cleared only if it still holds this entity, as another may have taken its place
      // since the link was written.
      if ((u32)link->row < s->count && s->entities[link->row] == entities[i]) s->entities[link->row] = 0;
    }
    // Done while the link still holds its entity and exclusion.
    ecs_v2_exclusion_leave(rb, link);
    link->entity = 0;
    // The |= form evaluates the call for each link; a short-circuiting || with forgot on the left
    // would skip bodies after the first.
    forgot |= ecs_v2_body_destroy(rb, link->body);
    link->body = 0;
    any = true;
  }
  // The counters rise once per call, not per entity, and counter_properties only if a body was
  // destroyed.
  if (any) __atomic_add_fetch(&rb->counter_links, 1, __ATOMIC_RELAXED);
  if (forgot) __atomic_add_fetch(&rb->counter_properties, 1, __ATOMIC_RELAXED);
}

// False also for an entity without a valid body and for static bodies, so a false result does not
// mean that the body is awake.
bool ecs_v2_body_is_sleeping(const EcsRigidBodyWorld* rb, u64 entity) {
  const ErbBodyLink* link = erb_link_find(rb, entity);
  if (!link || !physics_body_is_valid(rb->world, link->body)) return false;
  return physics_body_get_type(rb->world, link->body) != PHYSICS_BODY_STATIC &&
         !physics_body_is_awake(rb->world, link->body);
}

// Registers ColliderBody itself, so it needs no rigid-body world; the hooks look up both worlds
// when they run.
void ecs_collider_removal_install(EcsWorld* world, EcsColliderRemoveFn* ecs_physics_part) {
  (void)ecs_physics_part;  // read from the EcsPhysicsWorld resource when the hook runs
  u64 id = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  ecs_component_on_remove(world, id, &erb_collider_remove_one);
  ecs_component_on_remove_batch(world, id, &erb_collider_remove_batch);
}

EcsRigidBodyWorld* ecs_rigidbody_world(EcsWorld* world) { return erb_lookup(world); }

// The world's creation in order (the body of ecs_rigidbody_init).
static EcsRigidBodyWorld* ecs_rigidbody_world_init(EcsWorld* world, const EcsRigidBodyWorldDesc* desc);

EcsRigidBodyWorld* ecs_rigidbody_init(EcsWorld* world, const EcsRigidBodyWorldDesc* desc) {
  return ecs_rigidbody_world_init(world, desc);
}

// Order matters: the record is cleared first, the maps arena comes before the queries allocated
// from it, and the component ids come before the hooks that use them. It must not run on a live
// world, whose physics world and arenas would be lost to the memset.
static EcsRigidBodyWorld* ecs_rigidbody_world_init(EcsWorld* world, const EcsRigidBodyWorldDesc* desc) {
  u32 index = ecs_resource_find(world, "EcsRigidBodyWorld");
  if (!index) index = ecs_resource_add(world, sizeof(EcsRigidBodyWorld), 64, "EcsRigidBodyWorld");
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)ecs_resource_ensure(world, index);
  // The struct is declared alignas(64), and storage bound to the name elsewhere may not meet that.
  QX_ASSERTF(((uintptr_t)rb & 63) == 0, "ecs_rigidbody v2: the resource is not 64-byte aligned");
  memset(rb, 0, sizeof(*rb));
  EcsRigidBodyWorldDesc zero = {};
  if (!desc) desc = &zero;
  rb->world = physics_world_create(&desc->physics);
  rb->ecs = world;
  rb->world_id = world->world_id;
  rb->joint_softness[0] = desc->joint_softness[0];
  rb->joint_softness[1] = desc->joint_softness[1];
  // A substep count of 0 in the description is recorded as 4.
  rb->substep_count = desc->physics.substep_count ? desc->physics.substep_count : 4;
  rb->linear_damping = desc->linear_damping;
  rb->angular_damping = desc->angular_damping;
  rb->sleep_threshold = desc->sleep_threshold;
  rb->maps = ARENA_CREATE(GB(4), KB(64));
  arena_set_name(rb->maps, "rigidbody v2: maps");
  arena_allocator(&rb->maps_allocator, rb->maps);
  ThreadContext* ctx = tctx_get();
  // Without a thread context the world gets a single lane. The count is fixed here, so a larger
  // lane group must not step this world later.
  u32 lanes = ctx ? ctx->total_lanes : 1;
  QX_ASSERTF(lanes >= 1 && lanes <= ERB_MAX_LANES, "ecs_rigidbody v2: % lanes exceed the % lane slots", lanes,
             ERB_MAX_LANES);
  rb->lane_slots = lanes;
  for (u32 l = 0; l < lanes; ++l) {
    rb->lanes[l].arena = ARENA_CREATE(MB(256), KB(64));
    arena_set_name(rb->lanes[l].arena, "rigidbody v2: lane");
    rb->lanes[l].monitors = ARENA_CREATE(MB(256), KB(64));
    arena_set_name(rb->lanes[l].monitors, "rigidbody v2: lane monitors");
  }
  rb->queries = (EcsQuery*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(EcsQuery) * ERB_Q_COUNT, 64, 1);
  for (u32 q = 0; q < ERB_Q_COUNT; ++q) {
    ecs_query_init(&rb->queries[q], world, kQueries[q].terms, kQueries[q].count);
    ecs_query_cache(&rb->queries[q]);
  }
  // A table's monitor has 7 words, and each body query needs one more than its columns. The
  // dynamic query has six terms, so another column there would call for a larger stride.
  for (u32 q = ERB_Q_DYNAMIC; q <= ERB_Q_SENSOR; ++q)
    QX_ASSERTF(rb->queries[q].column_count + 1 <= (i32)ERB_MONITOR_STRIDE,
               "q[k].field_count + 1 <= (i32)ERB_MONITOR_STRIDE");
  ecs_rigidbody_vehicles_init(rb, world);
  ecs_rigidbody_joints_init(rb, world);
  rb->id_world_transform = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  rb->id_rigid_body = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  rb->id_collider_body = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  rb->id_sleep = ecs_component_register(world, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep");
  rb->id_material = ecs_component_register(world, sizeof(PhysicsMaterial), alignof(PhysicsMaterial), "PhysicsMaterial");
  rb->id_sensor = ecs_component_register(world, sizeof(PhysicsSensor), alignof(PhysicsSensor), "PhysicsSensor");
  rb->id_kinematic = ecs_component_register(world, sizeof(KinematicBody), alignof(KinematicBody), "KinematicBody");
  rb->id_velocity = ecs_component_register(world, sizeof(PhysicsVelocity), alignof(PhysicsVelocity), "PhysicsVelocity");
  rb->id_static = ecs_component_register(world, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
  rb->id_axes_lock = ecs_component_register(world, sizeof(RigidBodyAxesLock), alignof(RigidBodyAxesLock), "RigidBodyAxesLock");
  rb->id_mass_props = ecs_component_register(world, sizeof(RigidBodyMassProperties), alignof(RigidBodyMassProperties),
                                             "RigidBodyMassProperties");
  rb->id_force = ecs_component_register(world, sizeof(RigidBodyForce), alignof(RigidBodyForce), "RigidBodyForce");
  rb->id_mesh = ecs_component_register(world, sizeof(RigidBodyMesh), alignof(RigidBodyMesh), "RigidBodyMesh");
  rb->id_contact_report = ecs_component_register(world, sizeof(RigidBodyContactReport), alignof(RigidBodyContactReport),
                                                 "RigidBodyContactReport");
  // ColliderBody is left out because its hook, installed below, must also tell the ECS physics
  // world.
  const u64 removal[3] = {rb->id_rigid_body, rb->id_kinematic, rb->id_static};
  for (u64 id : removal) {
    ecs_component_on_remove(world, id, &erb_remove_one);
    ecs_component_on_remove_batch(world, id, &erb_remove_batch);
  }
  ecs_collider_removal_install(world, nullptr);
  erb_define_system(world, rb, false);
  // If the ECS physics world already exists, the link is made now; otherwise
  // ecs_rigidbody_register can make it later, so the two worlds may be created in either order.
  const EcsPhysicsWorldHooks* hooks = erb_physics_hooks(world);
  if (hooks && hooks->link_rigidbody) ecs_rigidbody_register(world);
  return rb;
}

// Does nothing until both worlds exist and a link function is set. The system is redefined before
// that function runs, so rb->system_index is already current for it.
void ecs_rigidbody_register(EcsWorld* world) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  const EcsPhysicsWorldHooks* hooks = erb_physics_hooks(world);
  if (!rb || !rb->world || !hooks || !hooks->link_rigidbody) return;
  erb_define_system(world, rb, true);
  hooks->link_rigidbody(world, rb);
}

void ecs_rigidbody_destroy(EcsWorld* world) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  if (!rb || !rb->world) return;
  physics_world_destroy(rb->world);
  rb->world = nullptr;
  // Must come before the maps arena is destroyed, because the query array lives in it.
  for (u32 q = 0; q < ERB_Q_COUNT; ++q) rb->queries[q] = EcsQuery{};
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    arena_destroy(rb->lanes[l].arena);
    arena_destroy(rb->lanes[l].monitors);
  }
  arena_destroy(rb->maps);
  // The removal hooks stay installed; the null world left by this makes them, and a second
  // destroy, return early.
  memset(rb, 0, sizeof(*rb));
}

// Unlike the other entry points, a missing world is an assertion here and not a silent return.
void ecs_rigidbody_step(EcsWorld* world, f32 dt) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  QX_ASSERTF(rb && rb->world, "ecs_rigidbody_step: no EcsRigidBodyWorld");
  ecs_v2_publish_sync(world, rb, dt);
}

// Both required components are checked before anything is set, so a refused entity is left as it
// was. The body itself is not made here; the entity only gains the components that the dynamic
// query matches.
void ecs_rigidbody_body_add(EcsWorld* world, u64 entity, const RigidBody* settings) {
  u64 collider = ecs_component_register(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
  u64 transform = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  // Reachable from remote players through the game's drop path: refused, never a stop.
  if (!ecs_has(world, entity, collider)) {
    LOG_ERROR(kChannel, "ecs_rigidbody_body_add: entity needs ColliderBody");
    return;
  }
  if (!ecs_has(world, entity, transform)) {
    LOG_ERROR(kChannel, "ecs_rigidbody_body_add: entity needs WorldTransform");
    return;
  }
  u64 body = ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  u64 sleep = ecs_component_register(world, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep");
  // A zeroed record has its asleep flag clear, so the entity starts as awake.
  RigidBodySleep zero = {};
  ecs_set(world, entity, body, settings);
  ecs_set(world, entity, sleep, &zero);
}

// A null rb gives 0 too, through erb_link_find.
PhysicsHandle ecs_rigidbody_body_of(const EcsRigidBodyWorld* rb, u64 entity) {
  const ErbBodyLink* link = erb_link_find(rb, entity);
  return link ? link->body : 0;
}

u64 ecs_rigidbody_entity_of(const EcsRigidBodyWorld* rb, PhysicsHandle body) {
  if (!rb || !rb->world) return 0;
  u32 slot = physics_handle_index(body);
  // The slot alone is not enough: a handle to a destroyed body can name a slot now used by
  // another, and the validity check rejects it.
  if (slot >= rb->body_capacity || !physics_body_is_valid(rb->world, body)) return 0;
  return rb->infos[slot].entity;
}

// Queues the request by entity and touches no body. The list is changed without atomics, so calls
// must not overlap each other or a step that reads it.
void ecs_rigidbody_set_awake(EcsWorld* world, u64 entity, i32 awake) {
  EcsRigidBodyWorld* rb = erb_lookup(world);
  if (!rb) return;
  rb->wakes = (ErbWakeRequest*)ecs_v2_array_grow(rb, rb->wakes, &rb->wake_capacity, rb->wake_count + 1,
                                                 sizeof(ErbWakeRequest));
  rb->wakes[rb->wake_count++] = ErbWakeRequest{entity, awake ? 1u : 0u};
}

// out_count is written in all cases and must not be null. The events are not copied; the pointer
// leads into the world's own array.
const ErbContactEvent* ecs_rigidbody_contact_events(const EcsRigidBodyWorld* rb, u32* out_count) {
  *out_count = rb ? rb->event_count : 0;
  return rb ? rb->events : nullptr;
}
