// The ECS physics world: a query-only physics world in which every entity with a ColliderBody has
// a static or kinematic "query body" at its pose, kept up to date from change ticks; collision
// layers named by ECS queries; ColliderBody derived from EcsCollider and kept in step with
// WorldTransform by four systems; and a ray cast that asks this world and the rigid-body world and
// answers with an entity.
#pragma once

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_world_query.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_tlsf.h"

static constexpr u32 ECS_PHYSICS_MONITOR_STRIDE = 5;
static constexpr u32 ECS_PHYSICS_MAX_LAYERS = 16;
static constexpr u32 ECS_PHYSICS_MAP_PAGE = 2048;
static constexpr u32 ECS_PHYSICS_TAG_RIGID = 0x10000;
static constexpr u32 ECS_PHYSICS_TAG_SENSOR = 0x20000;

// Tag: the entity's ColliderBody was derived from its EcsCollider.
struct EcsColliderBuilt {
  u8 _;
};

struct EcsPhysicsLayer {
  u32 bit;
  EcsQuery* query;
};

struct EcsPhysicsMapRecord {
  u64 entity;
  PhysicsHandle body;  // 0: none (a failed preparation keeps its fingerprint here)
  u32 fingerprint;
  u32 _;
};

struct EcsPhysicsBodyRecord {
  u64 entity;  // 0: none, or a body the rigid-body world answers for
  u32 layer_mask;
  u32 shape_count;
  u32 rigid;
  v3 position;
  quat rotation;
};

// One body prepared or removed by a lane this frame.
struct EcsPhysicsBuild {
  u64 entity;
  u32 fingerprint;
  u32 layer_mask;
  u32 shape_count;
  v3 position;
  quat rotation;
  PhysicsHandle previous;
  u32 prepare_failed;
  u32 rigid;
  u32 remove;
  u32 _;
  void* owned_mesh;
};

struct EcsPhysicsDeferredFree {
  void* mesh;
  u32 lane;
  u32 step;
};

struct alignas(64) EcsPhysicsLane {
  Arena* arena;     // "ecs_physics: lane"
  Arena* monitors;  // "ecs_physics: lane monitors"
  Tlsf* mesh_heap;  // made on first use
  Allocator mesh_allocator;
  u64* snapshots;   // ECS_PHYSICS_MONITOR_STRIDE words per ECS table index
  u32* tags;
  u32* tag_epochs;
  u32 table_capacity;
  EcsPhysicsBuild* builds;
  u32 build_count;
  u32 build_capacity;
  u32 has_work;  // set and cleared by this lane only
  u32 transforms;
};

// The ECS resource "EcsPhysicsWorld". Its first field is read by the shared ColliderBody hook.
struct alignas(64) EcsPhysicsWorld {
  EcsPhysicsWorldHooks hooks;  // read by the rigid-body world's ColliderBody hook and registration
  PhysicsWorld* world;
  EcsWorld* ecs;
  EcsRigidBodyWorld* rigid;
  u32 epoch;
  Arena* maps;
  Allocator maps_allocator;
  u32 lane_count;
  HandleArray<EcsPhysicsLayer> layers;
  u32 layer_bits_used;
  u64 builtin_layers[3];
  EcsQuery monitor_query;
  u64 id_rigid_body, id_world_transform, id_kinematic, id_velocity, id_sensor, id_static, id_collider_body,
      id_collider, id_built;
  EcsPhysicsMapRecord** map_pages;
  u32 map_page_count;
  EcsPhysicsBodyRecord* bodies;
  void** owned_meshes;
  u32* owner_lanes;
  u32 body_capacity;
  EcsPhysicsDeferredFree* deferred;
  u32 deferred_count;
  u32 deferred_capacity;
  u32 step_counter;
  u32 has_removals;
  u32 made_new, rebuilt, failed;
  i32 step_system;
  u32 systems_world_id;
  i32 collider_systems[4];
  EcsPhysicsLane lanes[ERB_MAX_LANES];
};

// Every field may be 0.
typedef i32 EcsPhysicsAcceptFn(u64 entity, void* user);
struct EcsPhysicsRayFilter {
  u32 layers;  // 0: every layer
  PhysicsFilter filter;
  u64 ignore;
  EcsPhysicsAcceptFn* accept;
  void* user;
};

struct EcsPhysicsRayHit {
  u64 entity;
  PhysicsWorld* physics_world;
  PhysicsQueryHit hit;
};

// Creates the resource and its world, the three built-in layers (0x1 static colliders, 0x2 all
// others, 0x4 kinematic), the removal hooks and the step system; links an existing rigid-body
// world. Called once on lane 0 of the lane group that will step it.
EcsPhysicsWorld* ecs_physics_init(EcsWorld* world);
// Frees the physics world, meshes and arenas (tests and tools).
void ecs_physics_destroy(EcsWorld* world);
EcsPhysicsWorld* ecs_physics_world(EcsWorld* world);
// A layer for the tables the query matches: its handle, or 0 (logged) when all 16 bits are taken.
u64 ecs_physics_register_layer(EcsWorld* world, EcsQuery* query);
// The bit of a layer handle (0 for a stale one).
u32 ecs_physics_layer_bit(EcsWorld* world, u64 layer);
void ecs_physics_link_rigidbody(EcsWorld* world, EcsRigidBodyWorld* rigid);
// Lane 0: defines (once per world) and enqueues the four collider systems.
void ecs_physics_update_colliders(EcsWorld* world);
// Lane 0: enqueues the step system.
void ecs_physics_run(EcsWorld* world);
// The entity's query body (0 when it has none).
PhysicsHandle ecs_physics_body_of(const EcsPhysicsWorld* pw, u64 entity);
// One step, entered by every lane.
void ecs_physics_tick(EcsPhysicsWorld* pw, f32 dt);
// The nearest hit of the segment from origin to end in both worlds; 1 when something was hit.
i32 ecs_physics_ray_cast(EcsPhysicsWorld* pw, v3 origin, v3 end, const EcsPhysicsRayFilter* filter,
                         EcsPhysicsRayHit* out);

struct EcsPhysicsShapesResult {
  PhysicsShapeDesc* shapes;
  u32 count;
  void* owned_mesh;  // cooked or scaled mesh now owned by the caller
  const char* message;
};

// Shape entries for a query body; meshes are cooked (triangles) or scaled with the lane's mesh
// allocator. Entries come zeroed from `allocator`.
EcsPhysicsShapesResult ecs_physics_collider_shapes(EcsPhysicsWorld* pw, u32 lane, const ColliderBody* body,
                                                   u32 is_static, u32 is_sensor, Allocator* allocator);
// Fingerprint of what this world builds from a collider (pose excluded).
u32 ecs_physics_collider_hash(const ColliderBody* body, u32 is_static, u32 is_sensor, u32 rigid);
// The lane's mesh allocator (a TLSF heap made on first use).
Allocator* ecs_physics_lane_allocator(EcsPhysicsWorld* pw, u32 lane);
