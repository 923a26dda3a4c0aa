// Convex contact kernels: the contact points of one pair of convex shapes (sphere < capsule < box or
// hull), computed in shape A's frame with B given by its pose in that frame. A normal points from
// A towards B; a point lies halfway between the two surfaces; its separation is negative when the
// shapes overlap. Separated shapes still report points within the margin (0.02 from the
// narrowphase). The kernels of a box or hull A keep the contact's GJK or hull-hull cache.
#pragma once

#include "engine/physics_collision/physics_distance.h"
#include "engine/physics_collision/physics_collider.h"
#include "engine/physics_collision/physics_hull_contact.h"

// ---- records ---------------------------------------------------------------------------------

// A capsule core during clipping: two points with ids (p0: 0, p1: 0x10001).
struct PhysClipSegment {
  v3 points[2];
  u32 ids[2];
  u32 count;
};

enum : u32 {
  PHYS_CLIP_ID_P0 = 0,
  PHYS_CLIP_ID_P1 = 0x10001,
  PHYS_EDGE_FEATURE = 0x100,  // OR-ed into a hull half-edge index against a capsule core
};

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

void phys_collide_sphere_sphere(const SphereCollider* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                                PhysKernelManifold* out);
void phys_collide_capsule_sphere(const CapsuleCollider* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                                 PhysKernelManifold* out);
void phys_collide_capsule_capsule(const CapsuleCollider* a, const CapsuleCollider* b, v3 position, quat rotation,
                                  f32 margin, PhysKernelManifold* out);
void phys_collide_hull_sphere(const HullView* a, const SphereCollider* b, v3 position, quat rotation, f32 margin,
                              PhysGjkCache* cache, PhysKernelManifold* out);
void phys_collide_hull_capsule(const HullView* a, const CapsuleCollider* b, v3 position, quat rotation, f32 margin,
                               PhysGjkCache* cache, PhysKernelManifold* out);
// The tolerance of a hull pair (face choice, manifold reduction, reuse of the cached axis):
// PHYS_HULL_TOLERANCE, or less for centimetre pieces whose features it would swallow.
f32 phys_hull_pair_tolerance(const HullView* a, const HullView* b);
void phys_collide_hull_hull(const HullView* a, const HullView* b, v3 position, quat rotation, f32 margin,
                            PhysHullCache* cache, PhysKernelManifold* out);

// Keeps the ends of a segment with n · x − offset ≤ 0 and the cut point; returns the count (0..2).
u32 phys_clip_segment_plane(const PhysClipSegment* in, PhysClipSegment* out, v3 n, f32 offset);
// Clips a segment by every side plane of face f; true when two points survive.
bool phys_clip_segment_face(const HullView* hull, u32 face, PhysClipSegment* segment);
// Two contact points of a clipped core against face f.
void phys_face_segment_points(const HullView* hull, u32 face, const PhysClipSegment* segment, f32 radius,
                              PhysKernelManifold* out);
// The hull-capsule body after the distance query (core p0, p1 in A's frame).
void phys_hull_capsule_manifold(const HullView* a, v3 p0, v3 p1, f32 radius, f32 margin, const PhysGjkResult* gjk,
                                PhysKernelManifold* out);

QX_PHYS_NS_END
