// The gameplay mesh builder: game code assembles static scenery and piece models from primitives
// (boxes, rounded boxes, spheres, polyhedra, cylinders, cones between two points, surfaces of
// revolution and any PgMesh), each placed by a column-major 4 x 4 transform and painted by a part
// description, into a fixed number of slots (one PgMesh each). Primitives may ask for colliders,
// which finishing turns into static physics entities; finishing also uploads each slot as renderer
// submeshes and reports bounds and counts. Log channel "mesh_builder".
#pragma once

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/procgen/procgen.h"

struct RendererState;
struct EcsWorld;

// ---------------------------------------------------------------------------------------------
// Records

struct MeshBuilderDesc {
  u32 slot_count;      // must be > 0
  u32 attribute_bits;  // PG_MESH_* streams turned on in every slot
  u32 vertex_capacity;  // per slot; 0: 1024
  u32 index_capacity;   // per slot; 0: 4096
};

enum MeshBuilderColliderKind : u32 {
  MESH_BUILDER_COLLIDER_NONE = 0,
  MESH_BUILDER_COLLIDER_BOX = 1,
  MESH_BUILDER_COLLIDER_SPHERE = 2,
  MESH_BUILDER_COLLIDER_CYLINDER = 4,
};

// A recorded collider, in world space.
struct MeshBuilderCollider {
  u32 kind;  // MeshBuilderColliderKind
  v3 position;
  quat rotation;
  v3 half_size;  // box
  f32 radius;    // sphere
  v3 unused_a;
  v3 unused_b;
  f32 radius_top;  // cylinder
  f32 radius_bottom;
  f32 height;
  u32 segments;
};

// How one primitive is added and painted.
struct MeshBuilderPartDesc {
  u32 slot;
  v4 color;   // flat colour, used when its alpha is > 0
  v4 color2;  // what color_fn blends towards
  f32 (*color_fn)(const v3* position, const v3* normal, void* user);  // blend factor, clamped to 0..1
  f32 gradient_bottom;  // brightness at the primitive's lowest and highest vertex; on when either is non-zero
  f32 gradient_top;
  u32 aux;  // per-vertex aux value, used when non-zero
  u32 (*aux_fn)(const v3* position, const v3* normal, u32 aux, void* user);
  void (*deform_fn)(v3* position, void* user);  // moves each transformed position
  u32 flat;            // non-zero: faceted (three own vertices and the face normal per triangle)
  u32 collider_kind;   // MeshBuilderColliderKind wanted; 0 none
  u32 collider_segments;  // cylinder collider segments; 0: the primitive's own
  void* user;
};

struct MeshBuilder {
  Arena* arena;
  Allocator allocator;
  u32 slot_count;
  u32 attribute_bits;
  u32 vertex_capacity;
  u32 index_capacity;
  PgMesh* slots;
  i32* in_use;
  PgMesh scratch;  // each primitive is generated here, then copied into its slot
  MeshBuilderCollider* colliders;
  u32 collider_count;
  u32 collider_capacity;
};

struct MeshBuilderFinishDesc {
  RendererState* renderer;  // null: no upload, only bounds and counts
  EcsWorld* world;          // where collider entities are spawned; required when there are colliders
  Allocator* allocator;     // results and cooked collider meshes; must outlive the entities
  f32 uv_scale;             // <= 0: 1
  PhysicsFilter filter;     // of every collider; zero: everything
};

struct MeshBuilderSlotResult {
  u64* submeshes;
  u32 submesh_count;
  aabb bounds;
  u32 vertex_count;
  u32 triangle_count;
};

struct MeshBuilderResult {
  MeshBuilderSlotResult* slots;
  u32 slot_count;
  u32 vertex_total;
  u32 submesh_total;
  u32 collider_count;
  u64* colliders;  // the collider_count static entities spawned, in collider order (finish allocator)
};

// ---------------------------------------------------------------------------------------------
// Building

// slot_count 0 is an assertion. Everything lives in `arena`.
void mesh_builder_begin(MeshBuilder* builder, Arena* arena, const MeshBuilderDesc* desc);
// The slot's mesh, made on first use; a slot past slot_count is an assertion. Game code may write
// into it directly.
PgMesh* mesh_builder_slot(MeshBuilder* builder, u32 slot);
// Adds any mesh to the part's slot: transformed, painted, smooth or flat.
void mesh_builder_add_mesh(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16],
                           const PgMesh* mesh);

// Primitives (each may add a collider when the part asks for the kind that fits it).
void mesh_builder_box(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16], v3 size);
void mesh_builder_round_box(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16], v3 size,
                            f32 radius);
// A unit sphere; segments 0: 8 x 6.
void mesh_builder_sphere(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16],
                         u32 width_segments, u32 height_segments);
void mesh_builder_polyhedron(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16], u32 kind,
                             u32 detail);
void mesh_builder_cylinder(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16],
                           const PgCylinderDesc* desc);
// A cone with its base (of `radius`) at a and its tip at b; segments 0: 6.
void mesh_builder_cone_between(MeshBuilder* builder, const MeshBuilderPartDesc* part, v3 a, v3 b, f32 radius,
                               u32 segments);
// A full turn of the profile; segments 0: 12. No collider.
void mesh_builder_revolve(MeshBuilder* builder, const MeshBuilderPartDesc* part, const f32 transform[16],
                          const PgV2* profile, u32 count, u32 segments);
// Records a box collider as given, without any check.
void mesh_builder_box_collider(MeshBuilder* builder, v3 position, quat rotation, v3 half_size);

// False without a message when the part wants no collider; true when it wants `kind`; otherwise
// false with an ERROR naming the primitive.
bool mesh_builder_collider_fits(const MeshBuilderPartDesc* part, u32 kind, const char* name);
// Position, proper rotation and positive scales of a transform (mirrors folded into the scales).
void mesh_builder_decompose(const f32 transform[16], v3* position, quat* rotation, v3* scale);
// The transform that takes +y from a (at -length/2) to b (at +length/2), unscaled.
void mesh_builder_segment_transform(v3 a, v3 b, f32 out[16], f32* length);

// ---------------------------------------------------------------------------------------------
// Finishing (main thread)

// Uploads every slot in use (when a renderer is given), fills bounds and counts, and spawns the
// colliders as static physics entities.
MeshBuilderResult mesh_builder_finish_on_main(MeshBuilder* builder, const MeshBuilderFinishDesc* finish);
// The same with the slots uploaded into `sink` (the renderer is not called).
MeshBuilderResult mesh_builder_finish_to(MeshBuilder* builder, const MeshBuilderFinishDesc* finish,
                                         const PgUploadSink* sink);
// Spawns one entity with ColliderBody and StaticBody per collider; a null world is an assertion.
// Returns their ids in collider order, from the finish allocator (null without colliders).
u64* mesh_builder_finish(MeshBuilder* builder, const MeshBuilderFinishDesc* finish);
