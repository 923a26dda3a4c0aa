// Mesh pairs in the solver. A mesh or terrain pair keeps its manifolds in a record of its own; the
// pairs of a colour form groups of one batch width, and batch k of a group holds manifold k of each
// of its pairs. The batches are rebuilt from the records before every step's substeps and their
// impulses written back after them, so the records carry the warm start from step to step.
#include "engine/physics/physics_mesh_contact.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_log.h"

#include <string.h>

QX_PHYS_NS_BEGIN

static const u32 PHYS_MESH_RECORD_START = 16;
static const u32 PHYS_MESH_MANIFOLDS_START = 2;
// Room of a record's triangle cache: 256 entries of a triangle id and 12 bytes of kernel state.
static const u64 PHYS_MESH_CACHE_BYTES = 256 * 16;

// ---- records ---------------------------------------------------------------------------------

// The record array is the only thing in its arena, so it grows in place and never moves.
static void phys_mesh_records_grow(PhysicsWorld* w, PhysSim* s) {
  u32 cap = s->mesh_record_capacity ? s->mesh_record_capacity * 2 : PHYS_MESH_RECORD_START;
  u32 more = cap - s->mesh_record_capacity;
  PhysMeshRecord* tail = (PhysMeshRecord*)arena_alloc(w->mesh_records_arena, sizeof(PhysMeshRecord) * more, 8, 1);
  QX_ASSERTF(tail != nullptr, "physics: out of memory for % mesh records", cap);
  if (!s->mesh_records) s->mesh_records = tail;
  QX_ASSERTF(tail == s->mesh_records + s->mesh_record_capacity, "physics: mesh records not contiguous");
  s->mesh_record_capacity = cap;
}

u32 phys_mesh_record_create(PhysicsWorld* w) {
  PhysSim* s = phys_sim(w);
  u32 index = s->mesh_record_free;
  if (index != PHYS_NONE) {
    s->mesh_record_free = s->mesh_records[index].link;
  } else {
    if (s->mesh_record_count == s->mesh_record_capacity) phys_mesh_records_grow(w, s);
    index = s->mesh_record_count++;
  }
  PhysMeshRecord* r = &s->mesh_records[index];
  memset(r, 0, sizeof(*r));
  f32 big = 3.4028235e38f;
  r->query_lower = v3{big, big, big};
  r->query_upper = v3{-big, -big, -big};
  r->link = PHYS_NONE;
  r->triangle_cache = phys_world_realloc(w, nullptr, 0, PHYS_MESH_CACHE_BYTES, 16);
  memset(r->triangle_cache, 0, PHYS_MESH_CACHE_BYTES);
  phys_mesh_record_reserve(w, r, PHYS_MESH_MANIFOLDS_START);
  return index;
}

void phys_mesh_record_reserve(PhysicsWorld* w, PhysMeshRecord* r, u32 manifolds) {
  if (r->manifolds && manifolds <= r->capacity) return;
  u32 cap = r->capacity ? r->capacity : PHYS_MESH_MANIFOLDS_START;
  while (cap < manifolds) cap *= 2;
  u32 keep = r->manifolds ? r->manifold_count : 0;
  r->manifolds = (PhysMeshManifold*)phys_world_realloc(w, r->manifolds, sizeof(PhysMeshManifold) * keep,
                                                       sizeof(PhysMeshManifold) * cap, 16);
  r->samples = (PhysMeshSample*)phys_world_realloc(w, r->samples, sizeof(PhysMeshSample) * keep,
                                                   sizeof(PhysMeshSample) * cap, 16);
  memset(r->manifolds + keep, 0, sizeof(PhysMeshManifold) * (cap - keep));
  memset(r->samples + keep, 0, sizeof(PhysMeshSample) * (cap - keep));
  r->capacity = cap;
}

void phys_mesh_record_free(PhysicsWorld* w, u32 index) {
  PhysSim* s = w->sim;
  // A mesh pair gets its record on its first collision; one destroyed before that has none.
  if (index == PHYS_NONE) return;
  QX_ASSERTF(s && index < s->mesh_record_count && s->mesh_records[index].link == PHYS_NONE,
             "physics: mesh record % is not in use", index);
  PhysMeshRecord* r = &s->mesh_records[index];
  if (r->manifolds) tlsf_allocator_free(w->heap, r->manifolds);
  if (r->samples) tlsf_allocator_free(w->heap, r->samples);
  if (r->triangle_cache) tlsf_allocator_free(w->heap, r->triangle_cache);
  memset(r, 0, sizeof(*r));
  r->link = s->mesh_record_free;
  s->mesh_record_free = index;
}

PhysMeshRecord* phys_mesh_record_of(PhysicsWorld* w, const PhysContact* c) {
  PhysSim* s = w->sim;
  if (!s || !(c->flags & PHYS_CONTACT_MESH_PAIR)) return nullptr;
  u32 index = c->kernel_cache[0];
  if (index >= s->mesh_record_count || s->mesh_records[index].link != PHYS_NONE) return nullptr;
  return &s->mesh_records[index];
}

// ---- groups ----------------------------------------------------------------------------------

// The manifold count and the piece's awake row (`rows` when unknown or past the set) of the pair at
// `slot` of colour `col`: from its layout note when this step's narrowphase or overflow merge wrote
// it (at the slot, or on the contact), else from its record (a pair woken since the narrowphase).
static u32 phys_mesh_pair_manifolds(PhysicsWorld* w, const PhysGraphColor* col, u32 slot, u32 rows, u32* row) {
  u32 contact = col->mesh_ids[slot];
  const PhysMeshNote* e = &col->mesh_notes[slot];
  u32 note = e->note;
  bool noted = e->stamp == w->step_stamp && e->contact == contact;
  const PhysContact* c = &w->sim->contacts[contact];
  if (!noted && c->kernel_cache[2] == w->step_stamp) {
    note = c->kernel_cache[1];
    noted = true;
  }
  if (noted) {
    u32 r = note >> PHYS_MESH_LAYOUT_ROW_SHIFT;
    *row = r < rows ? r : rows;
    return note & ((1u << PHYS_MESH_LAYOUT_ROW_SHIFT) - 1);
  }
  const PhysMeshRecord* r = phys_mesh_record_of(w, c);
  *row = rows;
  return r ? r->manifold_count : 0;
}

// `order` = `pairs` stably sorted by falling manifold count (counts past the cap count as the cap;
// `seen` marks the counts present). With few distinct counts (usually one or two) it scans once per
// count: a counting sort whose counters nearly all sit on one bucket waits on its own stores at
// every pair.
static void phys_mesh_order_by_count(u32* order, const u32* pairs, const u32* counts, u32 n, const u64* seen) {
  const u32 cap = PHYS_MESH_TRIANGLE_CAP;
  u32 distinct = 0;
  for (u32 word = 0; word <= cap / 64; ++word) distinct += (u32)__builtin_popcountll(seen[word]);
  if (distinct <= 4) {
    u32 pos = 0;
    for (u32 word = cap / 64 + 1; word-- > 0;) {
      for (u64 bits = seen[word]; bits;) {
        u32 top = 63 - (u32)__builtin_clzll(bits);
        bits &= ~(1ull << top);
        u32 k = word * 64 + top;
        for (u32 j = 0; j < n; ++j) {
          u32 i = pairs[j];
          if ((counts[i] < cap ? counts[i] : cap) == k) order[pos++] = i;
        }
      }
    }
    return;
  }
  u32 start[cap + 1] = {};
  for (u32 i = 0; i < n; ++i) start[cap - (counts[i] < cap ? counts[i] : cap)]++;
  u32 sum = 0;
  for (u32 k = 0; k <= cap; ++k) {
    u32 v = start[k];
    start[k] = sum;
    sum += v;
  }
  for (u32 j = 0; j < n; ++j) {
    u32 i = pairs[j];
    order[start[cap - (counts[i] < cap ? counts[i] : cap)]++] = i;
  }
}

// Puts the whole groups of `order` (`per` pairs each, formed by falling manifold count, each count's
// pairs by row) in the order of their first pair's row, stably; a partial last group stays last.
// Each count's groups then no longer fill a block of the colour of their own: the colour's chunks,
// shared evenly among the lanes, hold about the rows that the lanes' integration and finalize
// chunks hold, whichever counts the pairs have.
static void phys_mesh_groups_by_row(PhysicsWorld* w, u32* order, const u32* keys, u32 n, u32 per, u32 rows) {
  u32 whole = n / per;
  if (whole < 2) return;
  u32* start = (u32*)arena_alloc(w->step_arena, sizeof(u32) * (rows + 1), 16, 1);
  for (u32 k = 0; k < whole; ++k) start[keys[order[k * per]]]++;
  u32 sum = 0;
  for (u32 r = 0; r <= rows; ++r) {
    u32 v = start[r];
    start[r] = sum;
    sum += v;
  }
  u32* placed = (u32*)arena_alloc(w->step_arena, sizeof(u32) * whole * per, 16, 0);
  for (u32 k = 0; k < whole; ++k) memcpy(placed + (u64)start[keys[order[k * per]]]++ * per, order + (u64)k * per, sizeof(u32) * per);
  memcpy(order, placed, sizeof(u32) * whole * per);
}

// Lays out each colour's groups. A group's batch count is its longest pair's manifold count, so
// the pairs of colours 0..22 are grouped by falling manifold count (stable): pairs with extra
// manifolds share their extra batches instead of each filling one lane of its own; the whole groups
// then follow their first pair's row. Those colours never hold two pairs of one dynamic body, so
// the order of their pairs and groups changes no result; the overflow colour keeps its slot order.
void phys_mesh_groups_build(PhysicsWorld* w) {
  PhysSolverGraph* g = &w->solver;
  u32 width = g->width;
  TempScope scope;
  temp_scope_begin(&scope, w->step_arena);
  for (u32 ci = 0; ci < PHYS_COLOR_COUNT; ++ci) {
    PhysGraphColor* c = &g->colors[ci];
    u32 per = c->lanes_per_batch ? c->lanes_per_batch : 1;
    u32 groups = (c->mesh_count + per - 1) / per;
    if (groups == 0 && c->mesh_group_count == 0) {
      c->mesh_order_count = 0;
      continue;
    }
    c->mesh_group_first = (u32*)phys_world_realloc(w, c->mesh_group_first, 0, sizeof(u32) * (groups + 1), 16);
    c->mesh_order = (u32*)phys_world_realloc(w, c->mesh_order, 0, sizeof(u32) * (c->mesh_count + 1), 16);
    // The pairs' manifold counts, read once from the colour's layout notes (four pairs a line,
    // last written by the narrowphase's lanes).
    // Within one manifold count the pairs follow their piece's awake row (a counting sort by the
    // rows, `row_start` counting them here), and with several counts the groups follow their
    // first pair's row: a lane's share of the colour then holds about the bodies its integration
    // and finalize chunks hold (both split the rows evenly), so the velocity rows stay in that
    // lane's cache from pass to pass.
    bool sorted = per > 1 && ci != PHYS_OVERFLOW_COLOR;
    u32 n = c->mesh_count, rows = w->sets[PHYS_SET_AWAKE].count;
    u32* counts = (u32*)arena_alloc(w->step_arena, sizeof(u32) * (n + 1), 16, 0);
    u32* keys = (u32*)arena_alloc(w->step_arena, sizeof(u32) * (n + 1), 16, 0);
    u32* row_start = sorted ? (u32*)arena_alloc(w->step_arena, sizeof(u32) * (rows + 1), 16, 1) : nullptr;
    u64 seen[PHYS_MESH_TRIANGLE_CAP / 64 + 1] = {};
    for (u32 i = 0; i < n; ++i) {
      counts[i] = phys_mesh_pair_manifolds(w, c, i, rows, &keys[i]);
      if (!sorted) continue;
      row_start[keys[i]]++;
      u32 k = counts[i] < PHYS_MESH_TRIANGLE_CAP ? counts[i] : PHYS_MESH_TRIANGLE_CAP;
      seen[k >> 6] |= 1ull << (k & 63);
    }
    if (sorted) {
      u32 sum = 0;
      for (u32 r = 0; r <= rows; ++r) {
        u32 v = row_start[r];
        row_start[r] = sum;
        sum += v;
      }
      u32 distinct = 0;
      for (u64 word : seen) distinct += (u32)__builtin_popcountll(word);
      if (distinct <= 1) {
        for (u32 i = 0; i < n; ++i) c->mesh_order[row_start[keys[i]]++] = i;
      } else {
        u32* by_row = (u32*)arena_alloc(w->step_arena, sizeof(u32) * (n + 1), 16, 0);
        for (u32 i = 0; i < n; ++i) by_row[row_start[keys[i]]++] = i;
        phys_mesh_order_by_count(c->mesh_order, by_row, counts, n, seen);
        phys_mesh_groups_by_row(w, c->mesh_order, keys, n, per, rows);
      }
    } else {
      for (u32 i = 0; i < c->mesh_count; ++i) c->mesh_order[i] = i;
    }
    c->mesh_order_count = c->mesh_count;
    u32 batches = 0;
    for (u32 k = 0; k < groups; ++k) {
      c->mesh_group_first[k] = batches;
      u32 longest = 0;
      for (u32 i = k * per; i < c->mesh_count && i < (k + 1) * per; ++i) {
        u32 n = counts[c->mesh_order[i]];
        longest = n > longest ? n : longest;
      }
      batches += longest;
    }
    c->mesh_group_first[groups] = batches;
    c->mesh_group_count = groups;
    if (batches > c->mesh_batch_capacity) {
      u32 cap = c->mesh_batch_capacity ? c->mesh_batch_capacity : 4;
      while (cap < batches) cap *= 2;
      c->mesh_batch_group = (u32*)phys_world_realloc(w, c->mesh_batch_group, 0, sizeof(u32) * cap, 16);
      c->mesh_constants = (f32*)phys_world_realloc(w, c->mesh_constants, 0,
                                                   sizeof(f32) * PHYS_CONTACT_CONSTANT_ROWS * width * cap, 64);
      c->mesh_states = (f32*)phys_world_realloc(w, c->mesh_states, 0, sizeof(f32) * PHYS_CONTACT_STATE_ROWS * width * cap, 64);
      c->mesh_batch_capacity = cap;
    }
    for (u32 k = 0; k < groups; ++k)
      for (u32 b = c->mesh_group_first[k]; b < c->mesh_group_first[k + 1]; ++b) c->mesh_batch_group[b] = k;
    c->mesh_batch_count = batches;
  }
  temp_scope_end(&scope);
}

// ---- batches ---------------------------------------------------------------------------------

// The pair in lane i of batch b and the manifold index k it holds there, or null for an empty lane.
static const PhysContact* phys_mesh_lane(PhysicsWorld* w, const PhysGraphColor* c, u32 b, u32 i, u32* k_out,
                                          PhysMeshRecord** record) {
  u32 per = c->lanes_per_batch ? c->lanes_per_batch : 1;
  u32 group = c->mesh_batch_group[b];
  u32 k = b - c->mesh_group_first[group];
  u32 pairs = c->mesh_count - per * group;
  if (i >= per || i >= pairs) return nullptr;
  u32 slot = per * group + i;
  const PhysContact* contact = &w->sim->contacts[c->mesh_ids[c->mesh_order ? c->mesh_order[slot] : slot]];
  PhysMeshRecord* r = phys_mesh_record_of(w, contact);
  if (!r || r->manifold_count <= k) return nullptr;
  *k_out = k;
  *record = r;
  return contact;
}

// Starts the loads of batch b's pairs in three rounds (contacts, their records, then the
// manifolds and samples the batch reads): the layout orders pairs by their pieces' rows, so each
// pair's contact, record and manifold are misses, one behind the other.
static void phys_mesh_batch_prefetch(PhysicsWorld* w, const PhysGraphColor* c, u32 b) {
  u32 per = c->lanes_per_batch ? c->lanes_per_batch : 1;
  u32 group = c->mesh_batch_group[b];
  u32 k = b - c->mesh_group_first[group];
  u32 pairs = c->mesh_count - per * group;
  u32 n = pairs < per ? pairs : per;
  n = n < PHYS_SOLVER_MAX_WIDTH ? n : PHYS_SOLVER_MAX_WIDTH;
  const PhysSim* s = w->sim;
  const PhysContact* contacts[PHYS_SOLVER_MAX_WIDTH];
  for (u32 i = 0; i < n; ++i) {
    u32 slot = per * group + i;
    contacts[i] = &s->contacts[c->mesh_ids[c->mesh_order ? c->mesh_order[slot] : slot]];
    phys_prefetch(&contacts[i]->kernel_cache[0]);
  }
  for (u32 i = 0; i < n; ++i) {
    u32 index = contacts[i]->kernel_cache[0];
    if (index < s->mesh_record_count) phys_prefetch(&s->mesh_records[index].manifolds);
  }
  for (u32 i = 0; i < n; ++i) {
    u32 index = contacts[i]->kernel_cache[0];
    if (index >= s->mesh_record_count) continue;
    const PhysMeshRecord* r = &s->mesh_records[index];
    if (k >= r->manifold_count) continue;
    phys_prefetch(&r->manifolds[k]);
    phys_prefetch((const u8*)&r->manifolds[k] + 64);
    phys_prefetch(&r->samples[k]);
  }
}

void phys_mesh_batch_prepare(PhysicsWorld* w, const PhysSolverParams* params, u32 ci, u32 b) {
  PhysSolverGraph* g = &w->solver;
  PhysGraphColor* c = &g->colors[ci];
  u32 width = g->width;
  QX_ASSERTF(b < c->mesh_batch_count, "physics: mesh batch % of % in colour %", b, c->mesh_batch_count, ci);
  phys_mesh_batch_prefetch(w, c, b);
  PhysContactBatch batch = phys_color_mesh_batch(c, width, b);
  f32* st = batch.states;
  // A batch whose every lane holds a pair is filled a vector at a time.
  PhysMeshRecord* records[PHYS_SOLVER_MAX_WIDTH];
  u32 manifolds[PHYS_SOLVER_MAX_WIDTH];
  bool whole = width == phys_contact_lanes_fill_width() && width <= PHYS_SOLVER_MAX_WIDTH;
  if (whole) {
    PhysLaneFillInput in[PHYS_SOLVER_MAX_WIDTH];
    memset(in, 0, sizeof(in));
    const PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
    for (u32 i = 0; i < width && whole; ++i) {
      const PhysContact* contact = phys_mesh_lane(w, c, b, i, &manifolds[i], &records[i]);
      if (!contact) {
        whole = false;
        break;
      }
      const PhysMeshManifold* m = &records[i]->manifolds[manifolds[i]];
      const PhysManifold* touch = phys_contact_manifold(w, contact);
      const f32* samples = records[i]->samples[manifolds[i]].speed;
      PhysLaneFillInput* l = &in[i];
      const PhysBodySlot* sa = &w->slots[contact->body_a];
      const PhysBodySlot* sb = &w->slots[contact->body_b];
      l->row_a = sa->set == (i32)PHYS_SET_AWAKE ? (i32)sa->row : -1;
      l->row_b = sb->set == (i32)PHYS_SET_AWAKE ? (i32)sb->row : -1;
      if (l->row_a >= 0) {
        l->inv_mass_a = awake->states[l->row_a].inv_mass;
        l->inertia_a = *(const PhysInvInertiaRow*)phys_inv_inertia_row(w, (u32)l->row_a);
      }
      if (l->row_b >= 0) {
        l->inv_mass_b = awake->states[l->row_b].inv_mass;
        l->inertia_b = *(const PhysInvInertiaRow*)phys_inv_inertia_row(w, (u32)l->row_b);
      }
      l->friction = touch ? touch->friction : 0.0f;
      l->restitution = touch ? touch->restitution : 0.0f;
      l->point_count = m->point_count;
      if ((contact->flags & PHYS_CONTACT_SPEED_TEST) && m->point_count > 0)
        for (u32 j = 0; j < m->point_count; ++j) l->speed_test_bit |= samples[j] < -w->event_threshold;
      l->normal = m->normal;
      for (u32 j = 0; j < m->point_count; ++j) {
        const PhysMeshManifoldPoint* p = &m->points[j];
        l->anchor_a[j][0] = p->anchor_a.x, l->anchor_a[j][1] = p->anchor_a.y, l->anchor_a[j][2] = p->anchor_a.z;
        l->anchor_b[j][0] = p->anchor_b.x, l->anchor_b[j][1] = p->anchor_b.y, l->anchor_b[j][2] = p->anchor_b.z;
        l->separation[j] = p->separation;
        l->sample[j] = samples[j];
      }
    }
    if (whole) phys_contact_lanes_fill(params, batch.constants, st, in);
  }
  for (u32 i = 0; i < width; ++i) {
    u32 k = 0;
    PhysMeshRecord* r = nullptr;
    const PhysContact* contact = nullptr;
    if (whole) {
      k = manifolds[i], r = records[i];
    } else {
      contact = phys_mesh_lane(w, c, b, i, &k, &r);
      if (!contact) {
        phys_batch_clear_slot(batch.constants, i, width);
        for (u32 row = 0; row < PHYS_CONTACT_STATE_ROWS; ++row) st[(u64)row * width + i] = 0.0f;
        continue;
      }
    }
    const PhysMeshManifold* m = &r->manifolds[k];
    if (!whole) {
      const PhysManifold* touch = phys_contact_manifold(w, contact);
      f32 friction = touch ? touch->friction : 0.0f, restitution = touch ? touch->restitution : 0.0f;
      phys_contact_lane_prepare(w, params, batch.constants, st, i, width, contact, friction, restitution, m->normal,
                                m->points, sizeof(PhysMeshManifoldPoint), r->samples[k].speed, m->point_count);
    }
    // A point still apart that does not close within the first substep bounces only once it
    // closes: the relax pass would otherwise bounce a piece caught by a wide speculative point
    // while it is still in the air.
    f32 h = w->sim->ctx.h;
    for (u32 j = 0; j < m->point_count; ++j) {
      f32 sep = m->points[j].separation, v = r->samples[k].speed[j];
      if (sep > 0.0f && sep + v * h > 0.0f)
        batch.constants[(u64)(PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + PHYS_CR_P_RESTITUTION) * width + i] = 0.0f;
    }
    for (u32 j = 0; j < m->point_count; ++j) st[(u64)(PHYS_SR_IMPULSE + j) * width + i] = m->points[j].normal_impulse;
    // The resting impulse (the solver's second accumulated impulse) carries over from step to
    // step in the points, so that a piece at rest on a mesh keeps its height and may fall asleep;
    // fresh points bring none.
    for (u32 j = 0; j < 4; ++j)
      st[(u64)(PHYS_SR_REST + j) * width + i] = j < m->point_count ? m->points[j].relax_impulse : 0.0f;
    v3 t1 = {st[(u64)PHYS_SR_TANGENT * width + i], st[(u64)(PHYS_SR_TANGENT + 1) * width + i],
             st[(u64)(PHYS_SR_TANGENT + 2) * width + i]};
    st[(u64)PHYS_SR_FRICTION_1 * width + i] = v3_dot(m->friction_impulse, t1);
    st[(u64)PHYS_SR_FRICTION_2 * width + i] = v3_dot(m->friction_impulse, v3_cross(t1, m->normal));
    st[(u64)PHYS_SR_TWIST * width + i] = m->twist_impulse;
  }
}

void phys_mesh_batch_store(PhysicsWorld* w, u32 ci, u32 b) {
  PhysSolverGraph* g = &w->solver;
  PhysGraphColor* c = &g->colors[ci];
  u32 width = g->width;
  QX_ASSERTF(b < c->mesh_batch_count, "physics: mesh batch % of % in colour %", b, c->mesh_batch_count, ci);
  phys_mesh_batch_prefetch(w, c, b);
  PhysContactBatch batch = phys_color_mesh_batch(c, width, b);
  const f32* st = batch.states;
  for (u32 i = 0; i < width; ++i) {
    u32 k = 0;
    PhysMeshRecord* r = nullptr;
    if (!phys_mesh_lane(w, c, b, i, &k, &r)) continue;
    PhysMeshManifold* m = &r->manifolds[k];
    for (u32 j = 0; j < m->point_count; ++j) {
      m->points[j].normal_impulse = st[(u64)(PHYS_SR_IMPULSE + j) * width + i];
      m->points[j].relax_impulse = st[(u64)(PHYS_SR_REST + j) * width + i];
    }
    v3 t1 = {st[(u64)PHYS_SR_TANGENT * width + i], st[(u64)(PHYS_SR_TANGENT + 1) * width + i],
             st[(u64)(PHYS_SR_TANGENT + 2) * width + i]};
    m->friction_impulse = v3_add(v3_scale(t1, st[(u64)PHYS_SR_FRICTION_1 * width + i]),
                                 v3_scale(v3_cross(t1, m->normal), st[(u64)PHYS_SR_FRICTION_2 * width + i]));
    m->twist_impulse = st[(u64)PHYS_SR_TWIST * width + i];
    r->samples[k].mask = phys_row_u32(batch.constants, PHYS_CR_FLAGS, width, i) & PHYS_BATCH_LOADED_MASK;
  }
}

QX_PHYS_NS_END
