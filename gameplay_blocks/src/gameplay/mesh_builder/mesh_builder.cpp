// The mesh builder: slots, primitives, painting and recorded colliders.
#include "gameplay/mesh_builder/mesh_builder.h"

#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Columns sit at t[0], t[4] and t[8] with the translation at t[12]. The bottom row is ignored, so
// the transform must be affine.
static inline v3 mb_transform_point(const f32 t[16], v3 p) {
  return v3{t[0] * p.x + t[4] * p.y + t[8] * p.z + t[12], t[1] * p.x + t[5] * p.y + t[9] * p.z + t[13],
            t[2] * p.x + t[6] * p.y + t[10] * p.z + t[14]};
}

// A zero-length vector comes back as zero instead of being divided by its length, so a degenerate
// triangle gets a zero normal rather than not-a-number values.
static inline v3 mb_normalize(v3 v) {
  f32 l = sqrtf(v3_len_sq(v));
  return l > 0 ? v3_scale(v, 1.0f / l) : v3{0, 0, 0};
}

// nm is read row by row, unlike the column-major 4 x 4 transforms. Normalizing again removes the
// length that a scaling transform leaves in the result.
static inline v3 mb_transform_normal(const f32 nm[9], v3 n) {
  return mb_normalize(v3{nm[0] * n.x + nm[1] * n.y + nm[2] * n.z, nm[3] * n.x + nm[4] * n.y + nm[5] * n.z,
                         nm[6] * n.x + nm[7] * n.y + nm[8] * n.z});
}

void mesh_builder_begin(MeshBuilder* b, Arena* arena, const MeshBuilderDesc* desc) {
  QX_ASSERTF(desc->slot_count != 0, "mesh_builder_begin: slot_count is 0");
  memset(b, 0, sizeof(*b));
  b->arena = arena;
  arena_allocator(&b->allocator, arena);
  b->slot_count = desc->slot_count;
  b->attribute_bits = desc->attribute_bits;
  b->vertex_capacity = desc->vertex_capacity ? desc->vertex_capacity : 1024;
  b->index_capacity = desc->index_capacity ? desc->index_capacity : 4096;
  b->slots = (PgMesh*)b->allocator.alloc(b->allocator.ctx, sizeof(PgMesh) * b->slot_count, 16, 1);
  // mesh_builder_slot tests these flags before any code here has written them, so they have to
  // start at zero.
  b->in_use = (i32*)b->allocator.alloc(b->allocator.ctx, sizeof(i32) * b->slot_count, 16, 1);
  pg_mesh_init(&b->scratch, arena, 1024, 4096);
  b->collider_capacity = 16;
  b->colliders = (MeshBuilderCollider*)b->allocator.alloc(b->allocator.ctx, sizeof(MeshBuilderCollider) * 16, 16, 1);
}

// The slot array is never reallocated, so the returned pointer stays good for the builder's life.
// The vertex and index arrays inside the mesh can move when it grows, so read those again after
// adding.
PgMesh* mesh_builder_slot(MeshBuilder* b, u32 slot) {
  QX_ASSERTF(slot < b->slot_count, "mesh_builder: slot % past the % the builder was begun with", slot, b->slot_count);
  PgMesh* m = &b->slots[slot];
  if (!b->in_use[slot]) {
    pg_mesh_init(m, b->arena, b->vertex_capacity, b->index_capacity);
    if (b->attribute_bits) pg_mesh_enable_attributes(m, b->attribute_bits);
    b->in_use[slot] = 1;
  }
  return m;
}

// Appends in three stages: copy the geometry (smooth or flat), weld the outline normals, then
// paint only the vertices from base to end. Paint therefore never touches what earlier parts left
// in the slot.
void mesh_builder_add_mesh(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], const PgMesh* mesh) {
  PgMesh* slot = mesh_builder_slot(b, part->slot);
  u32 bits = (mesh->bits | b->attribute_bits) & (PG_MESH_COLORS | PG_MESH_AUX | PG_MESH_OUTLINE_NORMALS);
  bool paint = part->color.w > 0 || part->color_fn || part->gradient_bottom != 0 || part->gradient_top != 0;
  bool gradient = part->gradient_bottom != 0 || part->gradient_top != 0;
  if (paint) bits |= PG_MESH_COLORS;
  if (part->aux || part->aux_fn) bits |= PG_MESH_AUX;
  // The slot may already hold more streams than this part asks for. That is why the copying below
  // tests slot->bits: each stream the slot has must gain an entry for each new vertex, or the
  // arrays would fall out of step.
  pg_mesh_enable_attributes(slot, bits);
  u32 base = slot->positions.count;
  bool mesh_colors = mesh->bits & PG_MESH_COLORS, mesh_aux = mesh->bits & PG_MESH_AUX;
  bool flat_color = part->color.w > 0;
  f32 nm[9];
  pg_normal_matrix(transform, nm);
  f32 lowest = 1e30f, highest = -1e30f;
  u32 end;
  if (!part->flat) {
    // Smooth: every vertex copied, transformed and deformed in one pass.
    u32 n = mesh->positions.count;
    end = base + n;
    // A trailing incomplete triangle is dropped: 8 indices give ic = 6.
    u32 ib = slot->indices.count, ic = mesh->indices.count - mesh->indices.count % 3;
    // Reserve before taking the data pointers below, since growing can move the arrays. The loops
    // then write past the current counts, which are raised only after the streams are filled.
    pg_mesh_reserve(slot, end, ib + ic);
    v3* pos = slot->positions.data;
    v3* nor = slot->normals.data;
    const v3* mp = mesh->positions.data;
    const v3* mn = mesh->normals.data;
    if (part->deform_fn || gradient) {
      for (u32 i = 0; i < n; ++i) {
        v3 p = mb_transform_point(transform, mp[i]);
        // The deformation sees the position after the transform. The normal on the next lines
        // still comes from the source mesh, and the height range is measured on the deformed
        // point.
        if (part->deform_fn) part->deform_fn(&p, part->user);
        pos[base + i] = p;
        nor[base + i] = mb_transform_normal(nm, mn[i]);
        lowest = p.y < lowest ? p.y : lowest;
        highest = p.y > highest ? p.y : highest;
      }
    } else {
      // The common case: no deformation and no gradient, so the height range is not needed.
      for (u32 i = 0; i < n; ++i) {
        pos[base + i] = mb_transform_point(transform, mp[i]);
        nor[base + i] = mb_transform_normal(nm, mn[i]);
      }
    }
    memcpy(slot->uvs.data + base, mesh->uvs.data, sizeof(PgV2) * n);
    if (slot->bits & PG_MESH_COLORS) {
      v4* c = slot->colors.data + base;
      // Without colours of its own the mesh starts white, so that gradients and color_fn have
      // something to work on. With a flat colour the fill is skipped, because the paint stage
      // below overwrites each of these entries.
      if (mesh_colors)
        memcpy(c, mesh->colors.data, sizeof(v4) * n);
      else if (!flat_color)
        for (u32 i = 0; i < n; ++i) c[i] = v4{1, 1, 1, 1};
    }
    if (slot->bits & PG_MESH_AUX) {
      if (mesh_aux)
        memcpy(slot->aux.data + base, mesh->aux.data, sizeof(u32) * n);
      else
        memset(slot->aux.data + base, 0, sizeof(u32) * n);
    }
    if (slot->bits & PG_MESH_OUTLINE_NORMALS) memcpy(slot->outline_normals.data + base, nor + base, sizeof(v3) * n);
    slot->positions.count = slot->normals.count = slot->uvs.count = end;
    if (slot->bits & PG_MESH_COLORS) slot->colors.count = end;
    if (slot->bits & PG_MESH_AUX) slot->aux.count = end;
    if (slot->bits & PG_MESH_OUTLINE_NORMALS) slot->outline_normals.count = end;
    u32* out = slot->indices.data + ib;
    const u32* in = mesh->indices.data;
    // Source indices count from the mesh's own first vertex; with base = 8 the triangle 0, 1, 2
    // becomes 8, 9, 10.
    for (u32 t = 0; t < ic; ++t) out[t] = in[t] + base;
    slot->indices.count = ib + ic;
  } else {
    // Flat: three own vertices per triangle with the face normal, then transformed in place.
    for (u32 k = 0; k + 2 < mesh->indices.count; k += 3) {
      const u32* tri = mesh->indices.data + k;
      v3 p0 = mesh->positions.data[tri[0]], p1 = mesh->positions.data[tri[1]], p2 = mesh->positions.data[tri[2]];
      // The face normal is taken from the untransformed corners and goes through the normal matrix
      // in the second loop, together with the positions.
      v3 n = mb_normalize(v3_cross(v3_sub(p1, p0), v3_sub(p2, p0)));
      for (u32 c = 0; c < 3; ++c) {
        u32 v = tri[c];
        u32 at = pg_mesh_add_vertex(slot, mesh->positions.data[v], n, mesh->uvs.data[v]);
        // The data pointers are fetched from the slot each time because pg_mesh_add_vertex may
        // have moved the arrays.
        if (slot->bits & PG_MESH_COLORS) slot->colors.data[at] = mesh_colors ? mesh->colors.data[v] : v4{1, 1, 1, 1};
        if (slot->bits & PG_MESH_AUX) slot->aux.data[at] = mesh_aux ? mesh->aux.data[v] : 0;
      }
      // k advances by 3 and each pass adds three vertices, so k is also the offset of this
      // triangle's first corner from base.
      pg_mesh_add_triangle(slot, base + k, base + k + 1, base + k + 2);
    }
    end = slot->positions.count;
    v3* pos = slot->positions.data;
    v3* nor = slot->normals.data;
    for (u32 i = base; i < end; ++i) {
      v3 p = mb_transform_point(transform, pos[i]);
      if (part->deform_fn) part->deform_fn(&p, part->user);
      pos[i] = p;
      nor[i] = mb_transform_normal(nm, nor[i]);
      lowest = p.y < lowest ? p.y : lowest;
      highest = p.y > highest ? p.y : highest;
    }
  }
  v3* pos = slot->positions.data;
  v3* nor = slot->normals.data;
  // Has to come after all positions are final and before painting, because the paint loop hands
  // these normals to color_fn and aux_fn.
  if (slot->bits & PG_MESH_OUTLINE_NORMALS) pg_mesh_weld_outline_normals(slot, base, 1e-4f);
  // Tests this part's bits, not the slot's: if only earlier parts brought in colours or aux
  // values, the defaults written during the copy are already right.
  if (!(bits & (PG_MESH_COLORS | PG_MESH_AUX))) return;
  if (flat_color && !gradient && !part->color_fn && !part->aux_fn) {
    // A flat colour (and a fixed aux value): a plain fill.
    v4* c = slot->colors.data;
    for (u32 i = base; i < end; ++i) c[i] = part->color;
    if (part->aux)
      for (u32 i = base; i < end; ++i) slot->aux.data[i] = part->aux;
    return;
  }
  bool has_outline = slot->bits & PG_MESH_OUTLINE_NORMALS;
  // Meaningful only with a gradient; the smooth path without one leaves lowest and highest at
  // their starting values.
  f32 range = highest - lowest;
  for (u32 i = base; i < end; ++i) {
    const v3* n = has_outline ? &slot->outline_normals.data[i] : &nor[i];
    if (paint) {
      f32 g = 1;
      if (gradient) {
        // A part with no height takes the top brightness, which avoids dividing by zero. Otherwise
        // bottom 0.5 and top 1 give g = 0.75 halfway up. Setting only one of the two leaves the
        // other at 0, so that end fades to black.
        f32 f = highest <= lowest ? 1.0f : (pos[i].y - lowest) / range;
        g = part->gradient_bottom + (part->gradient_top - part->gradient_bottom) * f;
      }
      // Without a flat colour this reads the mesh's own colour, or the white stored during the
      // copy.
      v4 c = flat_color ? part->color : slot->colors.data[i];
      if (part->color_fn) {
        f32 t = part->color_fn(&pos[i], n, part->user);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        c = v4{c.x + (part->color2.x - c.x) * t, c.y + (part->color2.y - c.y) * t, c.z + (part->color2.z - c.z) * t,
               c.w + (part->color2.w - c.w) * t};
      }
      // The gradient scales red, green and blue only; alpha keeps its blended value.
      slot->colors.data[i] = v4{c.x * g, c.y * g, c.z * g, c.w};
    }
    // aux_fn receives part->aux even when it is 0, and its result replaces any aux value copied
    // from the mesh.
    if (part->aux_fn)
      slot->aux.data[i] = part->aux_fn(&pos[i], n, part->aux, part->user);
    else if (part->aux)
      slot->aux.data[i] = part->aux;
  }
}

// ---- colliders ----

bool mesh_builder_collider_fits(const MeshBuilderPartDesc* part, u32 kind, const char* name) {
  if (part->collider_kind == 0) return false;
  // The kinds have values 1, 2 and 4 but are compared whole, not as flags: asking for 3 (box plus
  // sphere) matches no primitive and logs the error.
  if (part->collider_kind == kind) return true;
  LOG_ERROR("mesh_builder", "mesh_builder_%: collider kind % does not fit the primitive", name, part->collider_kind);
  return false;
}

// Returns a zeroed record that the caller must fill before adding another. Growth copies the
// records to a new block, so the 17th collider moves the first 16 and an older pointer would then
// write to the abandoned copy.
static MeshBuilderCollider* mb_new_collider(MeshBuilder* b, u32 kind) {
  if (b->collider_count == b->collider_capacity) {
    u32 cap = b->collider_capacity * 2;
    MeshBuilderCollider* fresh =
        (MeshBuilderCollider*)b->allocator.alloc(b->allocator.ctx, sizeof(MeshBuilderCollider) * cap, 16, 1);
    memcpy(fresh, b->colliders, sizeof(MeshBuilderCollider) * b->collider_count);
    b->colliders = fresh;
    b->collider_capacity = cap;
  }
  MeshBuilderCollider* c = &b->colliders[b->collider_count++];
  memset(c, 0, sizeof(*c));
  c->kind = kind;
  return c;
}

// Fills in the position and rotation and hands the scale back, because each shape folds it into
// its own dimensions differently.
static MeshBuilderCollider* mb_placed_collider(MeshBuilder* b, u32 kind, const f32 transform[16], v3* scale) {
  MeshBuilderCollider* c = mb_new_collider(b, kind);
  mesh_builder_decompose(transform, &c->position, &c->rotation, scale);
  return c;
}

void mesh_builder_box_collider(MeshBuilder* b, v3 position, quat rotation, v3 half_size) {
  MeshBuilderCollider* c = mb_new_collider(b, MESH_BUILDER_COLLIDER_BOX);
  c->position = position;
  c->rotation = rotation;
  c->half_size = half_size;
}

// Splits the transform by measuring the three axis columns, then turns the unit axes into a
// quaternion. The rotation is exact only when the axes are perpendicular; shear is not
// represented.
void mesh_builder_decompose(const f32 t[16], v3* position, quat* rotation, v3* scale) {
  *position = v3{t[12], t[13], t[14]};
  v3 axis[3];
  f32 len[3];
  for (u32 c = 0; c < 3; ++c) {
    v3 a = {t[c * 4], t[c * 4 + 1], t[c * 4 + 2]};
    len[c] = sqrtf(v3_len_sq(a));
    axis[c] = len[c] > 0 ? v3_scale(a, 1.0f / len[c]) : v3{0, 0, 0};
  }
  // A negative determinant means a mirror, which no quaternion can express. Negating all three
  // axes makes it a rotation: a mirror in x, with axes (-1,0,0), (0,1,0), (0,0,1), becomes
  // (1,0,0), (0,-1,0), (0,0,-1), a half turn about x.
  if (v3_dot(axis[0], v3_cross(axis[1], axis[2])) < 0)
    for (u32 c = 0; c < 3; ++c) axis[c] = v3_neg(axis[c]), len[c] = -len[c];
  // m[r][c] = row r of axis c.
  f32 m00 = axis[0].x, m10 = axis[0].y, m20 = axis[0].z;
  f32 m01 = axis[1].x, m11 = axis[1].y, m21 = axis[1].z;
  f32 m02 = axis[2].x, m12 = axis[2].y, m22 = axis[2].z;
  f32 trace = m00 + m11 + m22;
  quat q;
  // Each branch solves first for a component known to be large, so that the division by s stays
  // well conditioned. Identity has trace 3, so s = 2 and w = 1. The half turn above has trace -1
  // and takes the next branch: s = 2, giving (1, 0, 0, 0).
  if (trace >= 0) {
    f32 s = sqrtf(trace + 1);
    q = quat{(m21 - m12) / (2 * s), (m02 - m20) / (2 * s), (m10 - m01) / (2 * s), s / 2};
  } else if (m00 >= m11 && m00 >= m22) {
    f32 s = sqrtf(1 + m00 - m11 - m22);
    q = quat{s / 2, (m01 + m10) / (2 * s), (m02 + m20) / (2 * s), (m21 - m12) / (2 * s)};
  } else if (m11 >= m22) {
    f32 s = sqrtf(1 + m11 - m00 - m22);
    q = quat{(m01 + m10) / (2 * s), s / 2, (m12 + m21) / (2 * s), (m02 - m20) / (2 * s)};
  } else {
    f32 s = sqrtf(1 + m22 - m00 - m11);
    q = quat{(m02 + m20) / (2 * s), (m12 + m21) / (2 * s), s / 2, (m10 - m01) / (2 * s)};
  }
  // Sheared or zero axes can leave the length away from 1. An all-zero matrix has trace 0, giving
  // w = 0.5, which this step turns into identity; a zero or not-a-number length also falls back to
  // identity.
  f32 ql = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  *rotation = ql > 0 && ql == ql ? quat{q.x / ql, q.y / ql, q.z / ql, q.w / ql} : quat{0, 0, 0, 1};
  *scale = v3{fabsf(len[0]), fabsf(len[1]), fabsf(len[2])};
}

void mesh_builder_segment_transform(v3 a, v3 b, f32 out[16], f32* length) {
  v3 d = v3_sub(b, a);
  f32 len = sqrtf(v3_len_sq(d));
  // Coincident points have no direction, so +y is used and the rotation becomes identity.
  d = len > 1e-12f ? v3_scale(d, 1.0f / len) : v3{0, 1, 0};
  quat q;
  // For a direction straight down, the general formula below would give a zero quaternion, so a
  // half turn about z is used instead.
  if (d.y == -1.0f) {
    q = quat{0, 0, 1, 0};
  } else {
    // The vector part is the cross product of +y and d, and w is 1 plus their dot product;
    // normalized, that is the shortest rotation between them. For d = +x it is (0, 0, -1, 1), a
    // quarter turn about z that takes +y to +x.
    q = quat{d.z, 0, -d.x, 1 + d.y};
    f32 ql = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = ql > 0 ? quat{q.x / ql, q.y / ql, q.z / ql, q.w / ql} : quat{0, 0, 0, 1};
  }
  f32 x = q.x, y = q.y, z = q.z, w = q.w;
  out[0] = 1 - 2 * (y * y + z * z), out[1] = 2 * (x * y + z * w), out[2] = 2 * (x * z - y * w), out[3] = 0;
  out[4] = 2 * (x * y - z * w), out[5] = 1 - 2 * (x * x + z * z), out[6] = 2 * (y * z + x * w), out[7] = 0;
  out[8] = 2 * (x * z + y * w), out[9] = 2 * (y * z - x * w), out[10] = 1 - 2 * (x * x + y * y), out[11] = 0;
  out[12] = (a.x + b.x) / 2, out[13] = (a.y + b.y) / 2, out[14] = (a.z + b.z) / 2, out[15] = 1;
  if (length) *length = len;
}

// ---- primitives ----

static void mb_commit(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16]) {
  // The generators share one scratch mesh, so it is emptied right after the copy; otherwise this
  // primitive's vertices would turn up again in the next part.
  mesh_builder_add_mesh(b, part, transform, &b->scratch);
  pg_mesh_clear(&b->scratch);
}

static f32 mb_max(f32 a, f32 b) { return a > b ? a : b; }

// The mesh is added even when the collider kind does not fit. The collider follows from size and
// transform alone, so deform_fn does not affect it.
void mesh_builder_box(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], v3 size) {
  pg_box(&b->scratch, size, 1, 1, 1);
  mb_commit(b, part, transform);
  if (!mesh_builder_collider_fits(part, MESH_BUILDER_COLLIDER_BOX, "box")) return;
  v3 scale;
  MeshBuilderCollider* c = mb_placed_collider(b, MESH_BUILDER_COLLIDER_BOX, transform, &scale);
  // Size 2 along x with scale 3 gives a half size of 3.
  c->half_size = v3_mul(v3_scale(size, 0.5f), scale);
}

void mesh_builder_round_box(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], v3 size,
                            f32 radius) {
  pg_round_box(&b->scratch, size, 2, radius);
  mb_commit(b, part, transform);
  if (!mesh_builder_collider_fits(part, MESH_BUILDER_COLLIDER_BOX, "round_box")) return;
  v3 scale;
  MeshBuilderCollider* c = mb_placed_collider(b, MESH_BUILDER_COLLIDER_BOX, transform, &scale);
  // The rounding radius is left out: the collider is the full box with square corners.
  c->half_size = v3_mul(v3_scale(size, 0.5f), scale);
}

static void mb_sphere_collider(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], const char* name) {
  if (!mesh_builder_collider_fits(part, MESH_BUILDER_COLLIDER_SPHERE, name)) return;
  v3 scale;
  MeshBuilderCollider* c = mb_placed_collider(b, MESH_BUILDER_COLLIDER_SPHERE, transform, &scale);
  // The source shapes have radius 1, so the scale is the radius. Uneven scales take the largest:
  // 1, 2, 3 gives a sphere of radius 3 around the stretched shape.
  c->radius = mb_max(mb_max(scale.x, scale.y), scale.z);
}

void mesh_builder_sphere(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], u32 ws, u32 hs) {
  PgSphereDesc d = {};
  d.radius = 1;
  d.width_segments = ws ? ws : 8;
  d.height_segments = hs ? hs : 6;
  pg_sphere(&b->scratch, &d);
  mb_commit(b, part, transform);
  mb_sphere_collider(b, part, transform, "sphere");
}

void mesh_builder_polyhedron(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16], u32 kind,
                             u32 detail) {
  pg_polyhedron(&b->scratch, kind, 1, detail);
  mb_commit(b, part, transform);
  mb_sphere_collider(b, part, transform, "polyhedron");
}

static void mb_cylinder_collider(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16],
                                 const PgCylinderDesc* d) {
  if (!mesh_builder_collider_fits(part, MESH_BUILDER_COLLIDER_CYLINDER, "cylinder")) return;
  v3 scale;
  MeshBuilderCollider* c = mb_placed_collider(b, MESH_BUILDER_COLLIDER_CYLINDER, transform, &scale);
  // One factor serves both radii, so an uneven x and z scale uses the larger. With scales 2, 3, 1,
  // a radius of 0.5 becomes 1 and a height of 1 becomes 3.
  f32 radial = mb_max(scale.x, scale.z);
  c->radius_top = d->radius_top * radial;
  c->radius_bottom = d->radius_bottom * radial;
  c->height = d->height * scale.y;
  c->segments = part->collider_segments ? part->collider_segments : d->radial_segments;
}

void mesh_builder_cylinder(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16],
                           const PgCylinderDesc* desc) {
  // A local copy lets the default be filled in without changing the caller's description.
  PgCylinderDesc d = *desc;
  if (d.height_segments == 0) d.height_segments = 1;
  pg_cylinder(&b->scratch, &d);
  mb_commit(b, part, transform);
  mb_cylinder_collider(b, part, transform, &d);
}

void mesh_builder_cone_between(MeshBuilder* b, const MeshBuilderPartDesc* part, v3 a, v3 tip, f32 radius,
                               u32 segments) {
  f32 t[16];
  f32 length = 0;
  mesh_builder_segment_transform(a, tip, t, &length);
  PgCylinderDesc d = {};
  // The top of the cylinder lies at +y, which the segment transform carries to the tip. That
  // transform has no scale, so length goes in as the height.
  d.radius_top = 0;
  d.radius_bottom = radius;
  d.height = length;
  d.radial_segments = segments ? segments : 6;
  d.height_segments = 1;
  pg_cylinder(&b->scratch, &d);
  mb_commit(b, part, t);
  mb_cylinder_collider(b, part, t, &d);
}

// Never looks at collider_kind, so a collider requested here is ignored without an error.
void mesh_builder_revolve(MeshBuilder* b, const MeshBuilderPartDesc* part, const f32 transform[16],
                          const PgV2* profile, u32 count, u32 segments) {
  pg_revolve(&b->scratch, profile, count, segments ? segments : 12, 0, 0);
  mb_commit(b, part, transform);
}
