// Mass properties of colliders and of bodies made of several colliders with densities.
#pragma once

#include "engine/physics/physics_types.h"

// Mass, centre of mass (body frame) and inertia tensor about it (row-major, symmetric).
struct PhysMassProperties {
  f32 mass;
  v3 center;
  f32 inertia[3][3];
};

// A collider's principal frame and moments per unit mass about its centroid.
struct PhysPrincipalFrame {
  quat frame;
  v3 moments;
};

QX_PHYS_NS_BEGIN

// Volume of a collider (0 for triangles, terrains and meshes).
f32 phys_shape_volume(const Collider* shape);
// Centroid of a collider in its own frame.
v3 phys_shape_centroid(const Collider* shape);
// Principal frame and moments per unit mass.
PhysPrincipalFrame* phys_shape_inertia(PhysPrincipalFrame* out, const Collider* shape);
// Rotation matrix of q scaled by 2 / |q|² (an unnormalised q still rotates; |q| = 0 gives zeros).
void phys_quat_matrix(quat q, f32 r[3][3]);
// Adds a child's inertia to a tensor: mass × (R diag(moments) Rᵀ + |d|² 1 − d dᵀ), the child's
// principal moments per unit mass turned by R and moved by d (parallel axes).
void phys_inertia_add_child(f32 tensor[3][3], f32 mass, const f32 r[3][3], v3 moments, v3 d);
// The shortest rotation turning unit `from` onto unit `to`.
quat* phys_quat_from_to(quat* out, v3 from, v3 to);
// Mass properties of a list of shapes; with unit_density every density counts as 1.
PhysMassProperties* phys_mass_from_shapes(PhysMassProperties* out, const PhysicsBodyShapeDesc* shapes, u32 count,
                                          u32 unit_density);
// The public form: densities as given, repacked as PhysicsMassData.
PhysicsMassData* physics_compute_mass_properties(PhysicsMassData* out, const PhysicsBodyShapeDesc* shapes, u32 count);

QX_PHYS_NS_END
