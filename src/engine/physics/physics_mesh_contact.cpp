// The narrowphase update of a mesh pair, and stage 4's store of the records that had to grow.
#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics/physics_shape.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Turns the triangle hits of a mesh or terrain against a convex piece into persistent contact
// manifolds, carrying impulses over from the previous ones. A pair whose relative pose has not
// changed only gets new separations; otherwise it is collided again, matched with its old
// manifolds, and written back. Lanes write only into records that already have a triangle cache
// and enough room. Other results wait in the lane's overflow list, in step arena memory, until the
// merge creates or grows the record on the heap. The merge must therefore run after the
// narrowphase and while the step arenas still hold that memory.
QX_PHYS_NS_BEGIN

static void phys_mark_changed(PhysSimLane* ln, u32 c) { ln->changed[c >> 6] |= 1ull << (c & 63); }

// Returns the lane's scratch for the current narrowphase pass. A new narrow_seq clears the whole
// struct, which drops pointers into an earlier pass's arena memory and empties the overflow list.
// The null raw pointer then triggers one allocation of the buffers, which later pairs on the same
// lane share and overwrite.
static PhysMeshLane* phys_mesh_lane_begin(PhysicsWorld* w, u32 lane) {
  PhysSimLane* ln = &w->sim->lanes[lane];
  PhysMeshLane* m = &ln->mesh;
  if (m->seq != ln->narrow_seq) {
    memset(m, 0, sizeof(*m));
    m->seq = ln->narrow_seq;
  }
  if (!m->raw) {
    Arena* a = w->step_lanes[lane].arena;
    m->raw = arena_alloc(a, sizeof(PhysMeshRawManifold) * PHYS_MESH_TRIANGLE_CAP, 64, 0);
    m->manifolds = arena_alloc(a, sizeof(PhysMeshManifold) * PHYS_MESH_TRIANGLE_CAP, 64, 0);
    m->samples = arena_alloc(a, sizeof(PhysMeshSample) * PHYS_MESH_TRIANGLE_CAP, 64, 0);
    m->marks = (u8*)arena_alloc(a, PHYS_MESH_TRIANGLE_CAP, 64, 0);
  }
  return m;
}

// Samples the speed of each contact point along the normal as (vb + wb × rb - va - wa × ra) · n.
// Negative means the bodies approach: with normal (0, 1, 0), a at rest and b falling at 3, the
// speed is -3. Only the speeds are written; a sample's other fields stay as the caller left them.
void phys_mesh_contact_speeds(PhysicsWorld* w, const PhysContact* c, const PhysMeshManifold* ms, PhysMeshSample* samples,
                              u32 count) {
  v3 va = {0, 0, 0}, wa = {0, 0, 0}, vb = {0, 0, 0}, wb = {0, 0, 0};
  const PhysBodySlot* sa = &w->slots[c->body_a];
  const PhysBodySlot* sb = &w->slots[c->body_b];
  // Velocity rows are read only from the awake set, where the slot's row indexes them; a body in
  // another set counts as motionless.
  if (sa->set == (i32)PHYS_SET_AWAKE) {
    va = w->sets[PHYS_SET_AWAKE].velocities[sa->row].linear_velocity;
    wa = w->sets[PHYS_SET_AWAKE].velocities[sa->row].angular_velocity;
  }
  if (sb->set == (i32)PHYS_SET_AWAKE) {
    vb = w->sets[PHYS_SET_AWAKE].velocities[sb->row].linear_velocity;
    wb = w->sets[PHYS_SET_AWAKE].velocities[sb->row].angular_velocity;
  }
  for (u32 i = 0; i < count; ++i) {
    const PhysMeshManifold* m = &ms[i];
    for (u32 j = 0; j < m->point_count && j < 4; ++j) {
      v3 pa = v3_add(va, v3_cross(wa, m->points[j].anchor_a));
      v3 pb = v3_add(vb, v3_cross(wb, m->points[j].anchor_b));
      samples[i].speed[j] = v3_dot(v3_sub(pb, pa), m->normal);
    }
  }
}

// Appends a copy of the entry to the lane's list, which grows 16, 32, 64 and so on. The 17th push
// copies the first 16 entries to a new array of 32; the old array is simply left in the arena.
static void phys_overflow_push(PhysicsWorld* w, u32 lane, PhysMeshLane* ml, const PhysMeshOverflow* e) {
  Arena* a = w->step_lanes[lane].arena;
  if (ml->overflow_count == ml->overflow_capacity) {
    u32 cap = ml->overflow_capacity ? ml->overflow_capacity * 2 : 16;
    PhysMeshOverflow* p = (PhysMeshOverflow*)arena_alloc(a, sizeof(PhysMeshOverflow) * cap, 16, 0);
    if (ml->overflow_count) memcpy(p, ml->overflow, sizeof(PhysMeshOverflow) * ml->overflow_count);
    ml->overflow = p;
    ml->overflow_capacity = cap;
  }
  ((PhysMeshOverflow*)ml->overflow)[ml->overflow_count++] = *e;
}

// Builds the new manifolds and carries impulses over in two steps: friction and twist go by
// closest normal, normal and relax impulses by equal feature keys within the matched manifold.
// Matching is greedy in the order of raw, so an earlier new manifold can take an old one that a
// later manifold fits better. out must not overlap old, and marks needs old_count bytes. With
// old_count 0, old may be null and all impulses start at zero.
void phys_mesh_match_manifolds(const PhysMeshRawManifold* raw, u32 count, const PhysMeshManifold* old, u32 old_count,
                               u8* marks, v3 center_a, v3 center_b, PhysMeshManifold* out) {
  memset(marks, 0, old_count);
  for (u32 i = 0; i < count; ++i) {
    const PhysMeshRawManifold* rm = &raw[i];
    PhysMeshManifold* m = &out[i];
    memset(m, 0, sizeof(*m));
    m->normal = rm->normal;
    m->point_count = rm->point_count;
    // The closest previous normal strictly inside the band; the lower index on equal products.
    i32 match = -1;
    f32 best = PHYS_MESH_MATCH_DOT;
    for (u32 k = 0; k < old_count; ++k) {
      if (marks[k]) continue;
      f32 d = v3_dot(old[k].normal, rm->normal);
      if (d > best) {
        best = d;
        match = (i32)k;
      }
    }
    if (match >= 0) {
      m->friction_impulse = old[match].friction_impulse;
      m->twist_impulse = old[match].twist_impulse;
      marks[match] = 1;
    }
    u32 taken = 0;
    for (u32 j = 0; j < rm->point_count; ++j) {
      PhysMeshManifoldPoint* p = &m->points[j];
      const PhysMeshRawPoint* rp = &rm->points[j];
      // Both anchors name the same world point at this moment, so their later drift apart along
      // the normal is exactly the change in separation. The pose reuse in phys_mesh_contact relies
      // on this.
      p->anchor_a = v3_sub(rp->position, center_a);
      p->anchor_b = v3_sub(rp->position, center_b);
      p->separation = rp->separation;
      p->base_separation = rp->separation;
      p->feature_a = rp->feature_a;
      p->feature_b = rp->feature_b;
      // Without a matching normal the point keeps the zero impulses from the memset, even if some
      // old manifold has the same feature keys.
      if (match < 0) continue;
      // Each previous point feeds at most one new point.
      const PhysMeshManifold* om = &old[match];
      for (u32 k = 0; k < om->point_count; ++k) {
        if (taken & (1u << k)) continue;
        if (om->points[k].feature_a == rp->feature_a && om->points[k].feature_b == rp->feature_b) {
          p->normal_impulse = om->points[k].normal_impulse;
          p->relax_impulse = om->points[k].relax_impulse;
          taken |= 1u << k;
          break;
        }
      }
    }
  }
}

// Notes on a mesh pair's contact what the solver's group layout reads of it (its record's manifold
// count, which it has just set, and the awake row of its piece), stamped with the step, and for a
// pair in the graph also at its slot of its colour's notes: the layout then reads four pairs' notes
// per line instead of each contact and its record. The manifold count is at most
// PHYS_MESH_TRIANGLE_CAP; the row is kept to 23 bits, which only orders pairs.
void phys_mesh_note_layout(PhysicsWorld* w, PhysContact* c, u32 manifolds) {
  const PhysBodySlot* a = &w->slots[c->body_a];
  const PhysBodySlot* b = &w->slots[c->body_b];
  // Body b's row is preferred, a's is used when only a is awake, and the maximum stands in when
  // neither is.
  u32 row = b->set == (i32)PHYS_SET_AWAKE ? b->row : (a->set == (i32)PHYS_SET_AWAKE ? a->row : PHYS_MESH_LAYOUT_ROW_MAX);
  // Clamping comes before the shift, so a large row cannot lose its top bits and pass for a small
  // one.
  row = row < PHYS_MESH_LAYOUT_ROW_MAX ? row : PHYS_MESH_LAYOUT_ROW_MAX;
  u32 note = manifolds | (row << PHYS_MESH_LAYOUT_ROW_SHIFT);
  c->kernel_cache[1] = note;
  c->kernel_cache[2] = w->step_stamp;
  // A contact with no graph colour has no slot in any colour's notes, so its note lives only in
  // kernel_cache.
  if (c->color < PHYS_COLOR_COUNT) {
    PhysGraphColor* col = &w->solver.colors[c->color];
    u32 contact = (u32)(c - w->sim->contacts);
    QX_ASSERTF(c->color_slot < col->mesh_count && col->mesh_ids[c->color_slot] == contact,
               "physics: mesh pair % not at its colour slot", contact);
    col->mesh_notes[c->color_slot] = PhysMeshNote{contact, note, w->step_stamp, 0};
  }
}

// Updates one mesh pair, with the mesh or terrain as shape a and the convex piece as shape b. It
// either refreshes the old manifolds or collides anew, then stores the result in the record or
// queues it for phys_mesh_overflow_merge. Touching changes are flagged as began or ended and
// marked in the lane's changed bits; the touching flag itself is not altered here.
void phys_mesh_contact(PhysicsWorld* w, u32 ci, const PhysBodyStateRow* a, const PhysBodyStateRow* b, u32 set_a, u32 set_b,
                       u32 lane) {
  PhysSim* s = w->sim;
  PhysSimLane* ln = &s->lanes[lane];
  PhysContact* c = &s->contacts[ci];
  const PhysShape* sa = &w->shapes[c->shape_a];
  const PhysShape* sb = &w->shapes[c->shape_b];
  // Only a mesh or terrain against a convex shape is collided here; other records are left as made.
  if (sa->type != ColliderType_TriMesh && sa->type != ColliderType_Terrain) return;
  PhysMeshRecord* record = phys_mesh_record_of(w, c);
  quat rel_rotation = quat_mul(quat_conj(a->rotation), b->rotation);
  v3 rel_position = quat_rotate(quat_normalize(quat_conj(a->rotation)), v3_sub(b->position, a->position));
  if (record && record->triangle_cache &&
      phys_contact_pose_unchanged(w, c, a, set_a, b, set_b, rel_rotation, rel_position)) {
    // World rotation of each body since its anchors were stored; the anchors are turned by it
    // before being compared.
    quat dra = quat_normalize(quat_mul(a->rotation, quat_conj(c->cached_rotation_a)));
    quat drb = quat_normalize(quat_mul(b->rotation, quat_conj(c->cached_rotation_b)));
    for (u32 i = 0; i < record->manifold_count; ++i) {
      PhysMeshManifold* m = &record->manifolds[i];
      for (u32 j = 0; j < m->point_count; ++j) {
        PhysMeshManifoldPoint* p = &m->points[j];
        v3 pb = v3_add(b->world_center, quat_rotate(drb, p->anchor_b));
        v3 pa = v3_add(a->world_center, quat_rotate(dra, p->anchor_a));
        // Starts from the base separation rather than the last one, so repeated reuse does not
        // accumulate error. With a base of 0.010 and b moved 0.004 against the normal relative to
        // a, the result is 0.006.
        p->separation = p->base_separation + v3_dot(m->normal, v3_sub(pb, pa));
      }
    }
    ln->reused++;
    if (c->flags & PHYS_CONTACT_SAMPLE_SPEEDS)
      phys_mesh_contact_speeds(w, c, record->manifolds, record->samples, record->manifold_count);
    phys_mesh_note_layout(w, c, record->manifold_count);
    return;
  }
  // These poses are the reference for the next reuse test and must belong to the same update as
  // the anchors and base separations made below.
  c->cached_rotation_a = a->rotation;
  c->cached_rotation_b = b->rotation;
  c->cached_position = rel_position;
  c->flags |= PHYS_CONTACT_POSE_CACHED;
  u32 before = c->flags;

  quat qa = quat_normalize(a->rotation), qb = quat_normalize(b->rotation);
  quat mesh_rot = quat_normalize(quat_mul(qa, sa->rotation));
  v3 mesh_pos = v3_add(a->position, quat_rotate(qa, sa->position));
  quat conv_rot = quat_normalize(quat_mul(qb, sb->rotation));
  v3 conv_pos = v3_add(b->position, quat_rotate(qb, sb->position));
  PhysMeshLane* ml = phys_mesh_lane_begin(w, lane);
  Arena* arena = w->step_lanes[lane].arena;

  // A pair without a record (or without a cache) collides against a record of the lane; stage 4
  // installs it.
  PhysMeshRecord* target = record;
  PhysMeshRecord* fresh = nullptr;
  if (!record || !record->triangle_cache) {
    fresh = (PhysMeshRecord*)arena_alloc(arena, sizeof(PhysMeshRecord), 16, 1);
    if (record) {
      *fresh = *record;
    } else {
      f32 big = 3.4028235e38f;
      // An inverted box contains no finite bounds, so the first cache update is forced to gather
      // triangles.
      fresh->query_lower = v3{big, big, big};
      fresh->query_upper = v3{-big, -big, -big};
    }
    fresh->triangle_cache = arena_alloc(arena, sizeof(PhysMeshCacheEntry) * PHYS_MESH_TRIANGLE_CAP, 16, 1);
    fresh->triangle_count = 0;
    target = fresh;
  }
  Collider convex;
  phys_shape_copy(&convex, w, sb);
  const PhysicsMeshBlob* mesh = sa->type == ColliderType_TriMesh ? (const PhysicsMeshBlob*)w->cooked[sa->geom.index] : nullptr;
  const TerrainCollider* terrain = sa->type == ColliderType_Terrain ? &w->terrains[sa->geom.index].terrain : nullptr;
  // For a box or hull, fast makes the collide discard cached axis states of kind 3 before running
  // the triangle kernel.
  u32 fast = ((a->flags | b->flags) & 1u) ? 1u : 0u;
  PhysMeshRawManifold* raw = (PhysMeshRawManifold*)ml->raw;
  // Separated points are reported as far as the piece may travel in this step, so that a fast die
  // is caught above a triangle's plane instead of passing it (kernels are one-sided).
  f32 speculative = PHYS_MESH_MARGIN;
  const PhysBodySlot* slot_b = &w->slots[c->body_b];
  if (slot_b->set == (i32)PHYS_SET_AWAKE) {
    const PhysVelocityRow* v = &w->sets[PHYS_SET_AWAKE].velocities[slot_b->row];
    v3 e = w->sets[PHYS_SET_AWAKE].masses[slot_b->row].extent;
    // Linear speed plus angular speed times the length of the extent, over the step. With speeds 6
    // and 10, extent length 0.1 and dt 1/60, the reach is 7/60, about 0.117; the mesh margin
    // remains the lower limit.
    f32 reach = (sqrtf(v3_len_sq(v->linear_velocity)) + sqrtf(v3_len_sq(v->angular_velocity) * v3_len_sq(e))) * s->ctx.dt;
    speculative = reach > speculative ? reach : speculative;
  }
  u32 found = physics_mesh_collide(mesh, terrain, mesh_pos, mesh_rot, &convex, conv_pos, conv_rot, fast, speculative, target, raw,
                                   PHYS_MESH_TRIANGLE_CAP, arena);
  u32 count = found;
  // The collide returns the number of groups even when it wrote only as many as the capacity
  // allows, so the count is cut before raw is read.
  if (found > PHYS_MESH_TRIANGLE_CAP) {
    LOG_ERROR("physics", "physics: % mesh manifolds past the triangle cap", found);
    count = PHYS_MESH_TRIANGLE_CAP;
  }

  // Match the new manifolds with the previous ones: friction by normal, normal impulses by keys.
  PhysMeshManifold* fresh_m = (PhysMeshManifold*)ml->manifolds;
  // The output goes to the lane buffer because the record's own manifolds are still being read as
  // the previous ones.
  phys_mesh_match_manifolds(raw, count, record ? record->manifolds : nullptr, record ? record->manifold_count : 0,
                            ml->marks, a->world_center, b->world_center, fresh_m);

  // A missing record always comes with a fresh one, so the first test shields the capacity read
  // from a null record.
  bool defer = fresh != nullptr || count > record->capacity;
  PhysMeshSample* samples = defer ? (PhysMeshSample*)ml->samples : record->samples;
  // The lane's samples may still hold those of an earlier pair, while a record's own samples keep
  // their contents.
  if (defer) memset(samples, 0, sizeof(PhysMeshSample) * count);
  if (c->flags & PHYS_CONTACT_SAMPLE_SPEEDS) phys_mesh_contact_speeds(w, c, fresh_m, samples, count);
  if (defer) {
    PhysMeshOverflow e;
    e.contact = ci;
    e.count = count;
    // The next pair overwrites the lane buffers, so the entry needs its own copies. The extra
    // element keeps the size above zero when a deferred pair found nothing.
    e.manifolds = (PhysMeshManifold*)arena_alloc(arena, sizeof(PhysMeshManifold) * (count + 1), 16, 0);
    e.samples = (PhysMeshSample*)arena_alloc(arena, sizeof(PhysMeshSample) * (count + 1), 16, 0);
    if (count) {
      memcpy(e.manifolds, fresh_m, sizeof(PhysMeshManifold) * count);
      memcpy(e.samples, samples, sizeof(PhysMeshSample) * count);
    }
    e.fresh = fresh;
    phys_overflow_push(w, lane, ml, &e);
  } else {
    if (count) memcpy(record->manifolds, fresh_m, sizeof(PhysMeshManifold) * count);
    // Clears the masks of samples whose manifolds are gone. This needs the old manifold count, so
    // it comes before the count is replaced.
    for (u32 i = count; i < record->manifold_count; ++i) record->samples[i].mask = 0;
    record->manifold_count = count;
    phys_mesh_note_layout(w, c, count);
  }
  if (count > 0 && !(before & PHYS_CONTACT_TOUCHING)) {
    c->flags |= PHYS_CONTACT_BEGAN;
    phys_mark_changed(ln, ci);
  } else if (count == 0 && (before & PHYS_CONTACT_TOUCHING)) {
    c->flags |= PHYS_CONTACT_ENDED;
    phys_mark_changed(ln, ci);
  }
}

// Installs the deferred results lane by lane, in the order they were pushed. It allocates from and
// frees to the world's heap and may create records, which the lanes themselves avoid.
void phys_mesh_overflow_merge(PhysicsWorld* w, u32 lanes, u64 seq) {
  PhysSim* s = w->sim;
  if (!s) return;
  for (u32 l = 0; l < lanes; ++l) {
    PhysSimLane* ln = &s->lanes[l];
    PhysMeshLane* ml = &ln->mesh;
    // A lane that took no part in this pass, or met no mesh pair in it, may still hold a list from
    // an earlier one, whose arena memory must not be read.
    if (ln->narrow_seq != seq || ml->seq != seq) continue;
    for (u32 i = 0; i < ml->overflow_count; ++i) {
      const PhysMeshOverflow* e = &((const PhysMeshOverflow*)ml->overflow)[i];
      PhysContact* c = &s->contacts[e->contact];
      PhysMeshRecord* r = phys_mesh_record_of(w, c);
      if (!r) {
        c->kernel_cache[0] = phys_mesh_record_create(w);
        r = phys_mesh_record_of(w, c);
      }
      // The query box and the triangle cache move together, because a later cache update trusts
      // the box to decide that the cached triangles still suffice. Without a fresh record, the
      // collide already updated both in place.
      if (e->fresh) {
        r->query_lower = e->fresh->query_lower;
        r->query_upper = e->fresh->query_upper;
        if (!r->triangle_cache)
          r->triangle_cache = phys_world_realloc(w, nullptr, 0, sizeof(PhysMeshCacheEntry) * PHYS_MESH_TRIANGLE_CAP, 16);
        memcpy(r->triangle_cache, e->fresh->triangle_cache, sizeof(PhysMeshCacheEntry) * e->fresh->triangle_count);
        r->triangle_count = e->fresh->triangle_count;
      }
      if (e->count > r->capacity) {
        // Capacity doubles from its present value, or from 16: a count of 40 in a new record gives
        // 16, 32, 64.
        u32 cap = r->capacity ? r->capacity : 16;
        while (cap < e->count) cap *= 2;
        // The old arrays are freed without copying, since the entry holds the full replacement
        // with impulses already carried over.
        if (r->manifolds) tlsf_allocator_free(w->heap, r->manifolds);
        if (r->samples) tlsf_allocator_free(w->heap, r->samples);
        r->manifolds = (PhysMeshManifold*)phys_world_realloc(w, nullptr, 0, sizeof(PhysMeshManifold) * cap, 64);
        r->samples = (PhysMeshSample*)phys_world_realloc(w, nullptr, 0, sizeof(PhysMeshSample) * cap, 64);
        memset(r->manifolds, 0, sizeof(PhysMeshManifold) * cap);
        memset(r->samples, 0, sizeof(PhysMeshSample) * cap);
        r->capacity = cap;
      }
      if (e->count) {
        memcpy(r->manifolds, e->manifolds, sizeof(PhysMeshManifold) * e->count);
        memcpy(r->samples, e->samples, sizeof(PhysMeshSample) * e->count);
      }
      r->manifold_count = e->count;
      phys_mesh_note_layout(w, c, e->count);
    }
    // Emptying the list keeps a second merge with the same seq from installing the entries again.
    ml->overflow_count = 0;
  }
}

QX_PHYS_NS_END
