// The constraint graph: touching contacts spread over 24 colours so that no colour holds the same
// dynamic body twice (colour 23 takes the overflow), each contact in one lane of its colour's
// W-wide batches, where its accumulated impulses stay from step to step; and the colour plan.
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// ---- body bitsets ----------------------------------------------------------------------------

static bool phys_bit_get(const PhysGraphColor* c, u32 body) {
  // Slot 130 is bit 2 of word 2. A body past the bitset's end reads as not held, so a colour needs
  // no words until a body is added to it.
  u32 word = body >> 6;
  return word < c->body_words && (c->body_bits[word] >> (body & 63)) & 1;
}

static void phys_bitset_set(PhysicsWorld* w, PhysGraphColor* c, u32 body) {
  u32 word = body >> 6;
  if (word >= c->body_words) {
    // Grows to cover the world's slot capacity at once (100 slots take 2 words), or as far as this
    // body's own word if that lies beyond.
    u32 want = (w->slot_capacity + 63) / 64;
    if (want < word + 1) want = word + 1;
    u64* bits = (u64*)phys_world_realloc(w, c->body_bits, sizeof(u64) * c->body_words, sizeof(u64) * want, 64);
    // Only the added words are cleared: bits already set must survive, and a stray one would make
    // phys_bit_get refuse the colour to a body it does not hold.
    memset(bits + c->body_words, 0, sizeof(u64) * (want - c->body_words));
    c->body_bits = bits;
    c->body_words = want;
  }
  c->body_bits[word] |= 1ull << (body & 63);
}

static void phys_bit_clear(PhysGraphColor* c, u32 body) {
  u32 word = body >> 6;
  if (word < c->body_words) c->body_bits[word] &= ~(1ull << (body & 63));
}

// Greedy choice: two dynamic bodies take the lowest pair colour that holds neither; a single
// dynamic body takes the highest free colour below the overflow colour, never colour 0. The bits
// set are recorded in flags, from which phys_graph_remove knows what to clear.
u32 phys_graph_color_assign(PhysicsWorld* w, u32 a, u32 b, u32* flags) {
  bool da = w->bodies[a].type == PHYSICS_BODY_DYNAMIC;
  bool db = w->bodies[b].type == PHYSICS_BODY_DYNAMIC;
  PhysGraphColor* colors = w->solver.colors;
  if (da && db) {
    for (u32 k = 0; k < PHYS_DYNAMIC_PAIR_COLORS; ++k) {
      if (phys_bit_get(&colors[k], a) || phys_bit_get(&colors[k], b)) continue;
      phys_bitset_set(w, &colors[k], a);
      phys_bitset_set(w, &colors[k], b);
      *flags |= PHYS_CONTACT_HOLDS_A | PHYS_CONTACT_HOLDS_B;
      return k;
    }
  } else if (da || db) {
    u32 body = da ? a : b;
    for (u32 k = PHYS_OVERFLOW_COLOR - 1; k >= 1; --k) {
      if (phys_bit_get(&colors[k], body)) continue;
      phys_bitset_set(w, &colors[k], body);
      *flags |= da ? (u32)PHYS_CONTACT_HOLDS_A : (u32)PHYS_CONTACT_HOLDS_B;
      return k;
    }
  }
  // Every candidate was taken, or neither body is dynamic. No bit or flag is set here, so the
  // overflow colour may hold the same body many times.
  return PHYS_OVERFLOW_COLOR;
}

void phys_graph_color_release(PhysicsWorld* w, u32 colour, u32 body) { phys_bit_clear(&w->solver.colors[colour], body); }

// ---- batch storage ---------------------------------------------------------------------------

static f32* phys_state_block(PhysGraphColor* c, u32 width, u32 position) {
  return c->contact_states + (u64)(position / c->lanes_per_batch) * PHYS_CONTACT_STATE_ROWS * width;
}
static f32* phys_constant_block(PhysGraphColor* c, u32 width, u32 position) {
  return c->contact_constants + (u64)(position / c->lanes_per_batch) * PHYS_CONTACT_CONSTANT_ROWS * width;
}

// A batch stores row after row, each width floats wide. With 4 lanes and width 4, position 6 is
// lane 2 of batch 1, so its row 3 sits 3 × 4 + 2 = 14 floats into that block.
f32* phys_contact_state_row(PhysicsWorld* w, u32 colour, u32 position, u32 row) {
  PhysGraphColor* c = &w->solver.colors[colour];
  u32 width = w->solver.width;
  return phys_state_block(c, width, position) + (u64)row * width + position % c->lanes_per_batch;
}

void phys_colour_reserve(PhysicsWorld* w, u32 colour, u32 lanes) { phys_color_contacts_reserve(w, colour, lanes); }

void phys_color_mesh_reserve(PhysicsWorld* w, PhysGraphColor* c, u32 keep, u32 count) {
  u32 before = c->mesh_capacity;
  // Ids and notes are parallel arrays sharing mesh_capacity, so the ids grow first and the notes
  // then follow from the old capacity to the new one.
  c->mesh_ids = (u32*)phys_array_reserve(w, c->mesh_ids, keep, &c->mesh_capacity, count, sizeof(u32));
  if (c->mesh_notes && c->mesh_capacity == before) return;
  u32 notes = c->mesh_notes ? before : 0;
  c->mesh_notes = (PhysMeshNote*)phys_array_reserve(w, c->mesh_notes, c->mesh_notes ? keep : 0, &notes, c->mesh_capacity,
                                                    sizeof(PhysMeshNote));
}

// ---- add and remove --------------------------------------------------------------------------

static v3 phys_first_tangent(v3 n) {
  // Uses the component pair that cannot vanish for a unit normal: x above 0.5 in size, or else y²
  // + z² of at least 0.75. Normal (0, 1, 0) gives (0, 0, -1); a zero normal gives a zero tangent
  // instead of a division by zero.
  v3 t = fabsf(n.x) > 0.5f ? v3{n.y, -n.x, 0.0f} : v3{0.0f, n.z, -n.y};
  f32 l2 = v3_len_sq(t);
  return l2 > 0.0f ? v3_scale(t, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
}

// Puts the contact at the end of its colour's mesh list or batch lanes and links it back through
// color and color_slot. saved may be null, which leaves the lane's state at zero, and is ignored
// for mesh pairs.
void phys_graph_add(PhysicsWorld* w, u32 ci, const PhysSavedImpulses* saved) {
  PhysSim* s = w->sim;
  PhysContact* ct = &s->contacts[ci];
  u32 colour = phys_graph_color_assign(w, ct->body_a, ct->body_b, &ct->flags);
  ct->set = PHYS_CONTACT_SET_AWAKE;
  if (ct->flags & PHYS_CONTACT_SPEED_TEST) {
    s->hit_event_contacts++;
    w->solver.speed_test_count++;
  }
  PhysGraphColor* c = &w->solver.colors[colour];
  if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
    phys_color_mesh_reserve(w, c, c->mesh_count, c->mesh_count + 1);
    ct->color = colour;
    ct->color_slot = c->mesh_count;
    // A note this step's narrowphase left on the contact (before the pair touched) moves to the slot.
    c->mesh_notes[c->mesh_count] = PhysMeshNote{ci, ct->kernel_cache[1], ct->kernel_cache[2], 0};
    c->mesh_ids[c->mesh_count++] = ci;
    return;
  }
  phys_colour_reserve(w, colour, c->contact_lanes + 1);
  u32 p = c->contact_lanes++;
  u32 width = w->solver.width;
  c->contact_ids[p] = ci;
  f32* st = phys_state_block(c, width, p);
  u32 lane = p % c->lanes_per_batch;
  phys_color_lane_zero_state(c, width, p);
  ct->color = colour;
  ct->color_slot = p;
  if (saved) {
    for (u32 k = 0; k < 4; ++k) st[(u64)(PHYS_SR_IMPULSE + k) * width + lane] = saved->normal[k];
    for (u32 k = 0; k < 3; ++k) st[(u64)(PHYS_SR_FRICTION_1 + k) * width + lane] = saved->friction[k];
    const PhysManifold* m = phys_contact_manifold(w, ct);
    // A contact that slept was at rest: its impulses are its resting impulses.
    for (u32 k = 0; k < 4; ++k) st[(u64)(PHYS_SR_REST + k) * width + lane] = saved->normal[k];
    v3 n = m ? m->normal : v3{0, 0, 0};
    v3 t = phys_first_tangent(n);
    st[(u64)(PHYS_SR_NORMAL + 0) * width + lane] = n.x;
    st[(u64)(PHYS_SR_NORMAL + 1) * width + lane] = n.y;
    st[(u64)(PHYS_SR_NORMAL + 2) * width + lane] = n.z;
    st[(u64)(PHYS_SR_TANGENT + 0) * width + lane] = t.x;
    st[(u64)(PHYS_SR_TANGENT + 1) * width + lane] = t.y;
    st[(u64)(PHYS_SR_TANGENT + 2) * width + lane] = t.z;
  }
}

// Undoes phys_graph_add by filling the hole with the colour's last entry, so another contact's
// slot can change: with 5 lanes, removing lane 1 moves lane 4 there. save may be null; a mesh pair
// fills it with zeros.
void phys_graph_remove(PhysicsWorld* w, u32 ci, PhysSavedImpulses* save) {
  PhysSim* s = w->sim;
  PhysContact* ct = &s->contacts[ci];
  u32 colour = ct->color;
  QX_ASSERTF(colour < PHYS_COLOR_COUNT, "physics: contact % is in no colour", ci);
  PhysGraphColor* c = &w->solver.colors[colour];
  if (ct->flags & PHYS_CONTACT_HOLDS_A) phys_bit_clear(c, ct->body_a);
  if (ct->flags & PHYS_CONTACT_HOLDS_B) phys_bit_clear(c, ct->body_b);
  ct->flags &= ~(PHYS_CONTACT_HOLDS_A | PHYS_CONTACT_HOLDS_B);
  if (ct->flags & PHYS_CONTACT_SPEED_TEST) {
    s->hit_event_contacts--;
    w->solver.speed_test_count--;
  }
  u32 p = ct->color_slot;
  if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
    if (save) memset(save, 0, sizeof(*save));
    u32 last = --c->mesh_count;
    if (p != last) {
      c->mesh_ids[p] = c->mesh_ids[last];
      c->mesh_notes[p] = c->mesh_notes[last];
      s->contacts[c->mesh_ids[p]].color_slot = p;
    }
  } else {
    u32 width = w->solver.width;
    u32 per = c->lanes_per_batch;
    f32* st = phys_state_block(c, width, p);
    u32 lane = p % per;
    // The impulses must be read before the last lane is moved over this one.
    if (save) {
      for (u32 k = 0; k < 4; ++k) save->normal[k] = st[(u64)(PHYS_SR_IMPULSE + k) * width + lane];
      for (u32 k = 0; k < 3; ++k) save->friction[k] = st[(u64)(PHYS_SR_FRICTION_1 + k) * width + lane];
    }
    u32 last = --c->contact_lanes;
    if (p != last) {
      phys_color_lane_move_state(c, width, last, p);
      c->contact_ids[p] = c->contact_ids[last];
      s->contacts[c->contact_ids[p]].color_slot = p;
    }
    // The vacated lane may still lie in a batch whose other lanes are in use, so its id, state and
    // constants are cleared.
    c->contact_ids[last] = PHYS_NONE;
    phys_color_lane_zero_state(c, width, last);
    phys_batch_clear_slot(phys_constant_block(c, width, last), last % per, width);
  }
  ct->color = PHYS_NONE;
  ct->color_slot = PHYS_NONE;
}

// ---- colour plan -----------------------------------------------------------------------------

void phys_colour_plan(PhysicsWorld* w) {
  PhysSim* s = w->sim;
  PhysColorPlan* p = &s->plan;
  // The totals and counts below only ever add up, so the last plan has to be wiped first.
  memset(p, 0, sizeof(*p));
  u32 constraints[PHYS_COLOR_COUNT];
  for (u32 k = 0; k < PHYS_COLOR_COUNT; ++k) {
    const PhysGraphColor* c = &w->solver.colors[k];
    u32 per = c->lanes_per_batch ? c->lanes_per_batch : 1;
    // Rounds up: 9 contacts at 4 lanes fill 3 batches. Wheels and joints count as constraints but
    // not as batches.
    p->batches[k] = (c->contact_lanes + per - 1) / per;
    p->mesh_batches[k] = (c->mesh_count + per - 1) / per;
    p->batch_offset[k] = p->total_batches;
    p->total_batches += p->batches[k] + p->mesh_batches[k];
    constraints[k] = c->contact_lanes + c->mesh_count + c->wheel_range_count;
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) constraints[k] += c->joints[t].count;
    if (constraints[k]) p->nonempty_colors++;
    // Split by colour range, not body type: a contact with one dynamic body that landed in a pair
    // colour counts as dynamic.
    if (k < PHYS_DYNAMIC_PAIR_COLORS) {
      p->dynamic_constraints += constraints[k];
    } else if (k < PHYS_OVERFLOW_COLOR) {
      p->static_constraints += constraints[k];
    }
  }
  p->batch_offset[PHYS_COLOR_COUNT] = p->total_batches;
  p->overflow_constraints = constraints[PHYS_OVERFLOW_COLOR];
  // Stage order: the overflow colour alone first, then colours 0..22; a large colour forms a group
  // of its own, consecutive small colours share one.
  bool open_small = false;
  if (constraints[PHYS_OVERFLOW_COLOR]) {
    p->group_first[p->group_count++] = p->stage_count;
    p->stage_color[p->stage_count++] = PHYS_OVERFLOW_COLOR;
  }
  for (u32 k = 0; k < PHYS_OVERFLOW_COLOR; ++k) {
    if (!constraints[k]) continue;
    // With the overflow colour in use, colours 0 and 3 large and 1 and 2 small, the groups are
    // {overflow}, {0}, {1, 2}, {3}: group_first becomes 0, 1, 2, 4, 5 and large_mask has bits 1
    // and 3. The overflow group never gets a bit, whatever its size.
    if (constraints[k] >= PHYS_SOLVE_PARALLEL_MIN) {
      p->large_mask |= 1u << p->group_count;
      p->group_first[p->group_count++] = p->stage_count;
      open_small = false;
    } else if (!open_small) {
      p->group_first[p->group_count++] = p->stage_count;
      open_small = true;
    }
    p->stage_color[p->stage_count++] = k;
  }
  // Closing entry, so that group g spans the stages from group_first[g] up to group_first[g + 1].
  p->group_first[p->group_count] = p->stage_count;
}

QX_PHYS_NS_END
