// Hit events (see physics_hit_events.h). A contact qualifies when its batch lane passed the speed
// test in stage 5 and the relax passes marked points that carried a positive normal impulse (for a
// mesh pair, the masks its manifolds' samples got back); its event reports the fastest approach
// among those points, strictly above the threshold.
#include "engine/physics/physics_hit_events.h"

#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"

#include <string.h>

QX_PHYS_NS_BEGIN

// The mark of a mesh pair whose record holds a loaded sample (its masks are in the record).
static const u8 PHYS_HIT_MESH_MARK = 0x10;

static v3 phys_hit_body_center(const PhysicsWorld* w, u32 slot) {
  const PhysBodySlot* s = &w->slots[slot];
  if (s->set < 0) return v3{0, 0, 0};
  return w->sets[s->set].states[s->row].world_center;
}

static PhysicsShapeRef phys_hit_shape_ref(const PhysicsWorld* w, u32 si) {
  const PhysShape* s = &w->shapes[si];
  return PhysicsShapeRef{s->body, w->slots[s->body].generation, (i32)s->key};
}

void phys_gather_hit_events(PhysicsWorld* w, Allocator* scratch) {
  PhysSim* sim = w->sim;
  PhysSolverGraph* g = &w->solver;
  if (!sim || g->speed_test_count == 0) return;
  u32 slots = sim->contact_high;
  if (slots == 0) return;
  // The loaded-point mask of every marked contact (0: not marked).
  u8* masks = (u8*)scratch->alloc(scratch->ctx, slots, 16, 1);
  QX_ASSERTF(masks != nullptr, "physics: out of memory for % hit-event marks", slots);
  u32 width = g->width;
  for (u32 ci = 0; ci < PHYS_COLOR_COUNT; ++ci) {
    const PhysGraphColor* c = &g->colors[ci];
    u32 per = c->lanes_per_batch;
    for (u32 p = 0; p < c->contact_lanes; ++p) {
      const f32* constants = c->contact_constants + (u64)(p / per) * PHYS_CONTACT_CONSTANT_ROWS * width;
      u32 mask = phys_row_u32(constants, PHYS_CR_FLAGS, width, p % per) & PHYS_BATCH_LOADED_MASK;
      if (mask) masks[c->contact_ids[p]] = (u8)mask;
    }
    for (u32 p = 0; p < c->mesh_count; ++p) {
      const PhysMeshRecord* r = phys_mesh_record_of(w, &sim->contacts[c->mesh_ids[p]]);
      for (u32 k = 0; r && k < r->manifold_count; ++k) {
        if (r->samples[k].mask & PHYS_BATCH_LOADED_MASK) masks[c->mesh_ids[p]] = PHYS_HIT_MESH_MARK;
      }
    }
  }
  f32 threshold = w->event_threshold;
  for (u32 id = 0; id < slots; ++id) {
    if (!masks[id]) continue;
    const PhysContact* ct = &sim->contacts[id];
    if (!(ct->flags & PHYS_CONTACT_TOUCHING)) continue;
    i32 best = -1;
    f32 best_speed = threshold;
    v3 anchor_a = {0, 0, 0}, anchor_b = {0, 0, 0}, normal = {0, 0, 0};
    if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
      // Every manifold of the pair, each with its own sample and loaded-point mask.
      const PhysMeshRecord* r = phys_mesh_record_of(w, ct);
      for (u32 k = 0; r && k < r->manifold_count; ++k) {
        const PhysMeshManifold* m = &r->manifolds[k];
        const PhysMeshSample* sample = &r->samples[k];
        for (u32 j = 0; j < m->point_count && j < 4; ++j) {
          if (!(sample->mask & (1u << j)) || !(-sample->speed[j] > best_speed)) continue;
          best_speed = -sample->speed[j];
          best = (i32)j;
          anchor_a = m->points[j].anchor_a;
          anchor_b = m->points[j].anchor_b;
          normal = m->normal;
        }
      }
    } else {
      const PhysManifold* m = phys_contact_manifold(w, ct);
      if (!m) continue;
      const f32* samples = sim->samples + 4ull * id;
      for (u32 j = 0; j < m->point_count && j < 4; ++j) {
        if (!(masks[id] & (1u << j))) continue;
        f32 speed = -samples[j];
        if (speed > best_speed) {
          best_speed = speed;
          best = (i32)j;
          anchor_a = m->points[j].anchor_a;
          anchor_b = m->points[j].anchor_b;
          normal = m->normal;
        }
      }
    }
    if (best < 0) continue;
    v3 pa = v3_add(anchor_a, phys_hit_body_center(w, ct->body_a));
    v3 pb = v3_add(anchor_b, phys_hit_body_center(w, ct->body_b));
    w->contact_hit = (PhysicsContactHitEvent*)phys_array_reserve(w, w->contact_hit, w->contact_hit_count,
                                                                 &w->contact_hit_capacity, w->contact_hit_count + 1,
                                                                 sizeof(PhysicsContactHitEvent));
    PhysicsContactHitEvent* e = &w->contact_hit[w->contact_hit_count++];
    e->shape_a = phys_hit_shape_ref(w, ct->shape_a);
    e->shape_b = phys_hit_shape_ref(w, ct->shape_b);
    e->point = v3_scale(v3_add(pa, pb), 0.5f);
    e->normal = normal;
    e->approach_speed = best_speed;
  }
}

void phys_hit_events_stage(PhysicsWorld* w) {
  TempScope scope;
  temp_scope_begin(&scope, w->step_arena);
  Allocator a;
  arena_allocator(&a, w->step_arena);
  phys_gather_hit_events(w, &a);
  temp_scope_end(&scope);
}

QX_PHYS_NS_END
