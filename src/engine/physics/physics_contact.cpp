// Contacts: the step's records, the contact pool, the pair map, the contact lists, creation of new
// pairs, destruction, the touch pool and stage 4's application of the narrowphase's state changes.
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// ---- the step's records ----------------------------------------------------------------------

PhysSim* phys_sim(PhysicsWorld* w) {
  if (w->sim) return w->sim;
  PhysSim* s = (PhysSim*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSim), 64);
  memset(s, 0, sizeof(*s));
  s->lanes = (PhysSimLane*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSimLane) * w->lane_count, 64);
  memset(s->lanes, 0, sizeof(PhysSimLane) * w->lane_count);
  phys_tree_init(&s->moved_tree, 0, &w->allocator);
  s->mesh_record_free = PHYS_NONE;
  phys_solver_graph_init(w);
  s->solver = phys_solver_ops();
  w->sim = s;
  return s;
}

u32 phys_simd_width(const PhysicsWorld* w) { return w->backend ? w->backend->simd_width : 4; }

u32 phys_pair_hash(u64 key) {
  __uint128_t p = (__uint128_t)(key ^ 0xa0761d6478bd642full) * 0xe7037ed1a0b428dbull;
  u64 mix = (u64)(p >> 64) ^ (u64)p;
  return (u32)mix;
}

// ---- the pair map ----------------------------------------------------------------------------

static const u64 PHYS_MAP_EMPTY = ~0ull;

static u64 phys_contact_key(const PhysContact* c) { return phys_pair_key(c->shape_a, c->shape_b); }

u32 phys_contact_find(const PhysicsWorld* w, u64 key) {
  const PhysSim* s = w->sim;
  if (!s) return PHYS_NONE;
  u32 hash = phys_pair_hash(key);
  u32 mask = w->pair_table_size - 1;
  for (u32 i = hash & mask;; i = (i + 1) & mask) {
    u64 e = w->pair_table[i];
    if ((u32)(e >> 32) == PHYS_NONE) return PHYS_NONE;
    if ((u32)e == hash && phys_contact_key(&s->contacts[(u32)(e >> 32)]) == key) return (u32)(e >> 32);
  }
}

static void phys_map_put(u64* table, u32 size, u64 entry) {
  u32 mask = size - 1;
  u32 i = (u32)entry & mask;
  while ((u32)(table[i] >> 32) != PHYS_NONE) i = (i + 1) & mask;
  table[i] = entry;
}

static void phys_map_insert(PhysicsWorld* w, u32 contact, u32 hash) {
  if (w->pair_table_size < 2ull * (w->contact_count + 1)) {
    u32 size = w->pair_table_size * 2;
    u64* table = (u64*)phys_world_realloc(w, nullptr, 0, sizeof(u64) * size, 64);
    memset(table, 0xff, sizeof(u64) * size);
    for (u32 i = 0; i < w->pair_table_size; ++i)
      if ((u32)(w->pair_table[i] >> 32) != PHYS_NONE) phys_map_put(table, size, w->pair_table[i]);
    tlsf_allocator_free(w->heap, w->pair_table);
    w->pair_table = table;
    w->pair_table_size = size;
  }
  phys_map_put(w->pair_table, w->pair_table_size, ((u64)contact << 32) | hash);
}

// Removes the contact's entry; the following entries of the probe run move back.
static void phys_map_remove(PhysicsWorld* w, u32 contact, u32 hash) {
  u64* t = w->pair_table;
  u32 mask = w->pair_table_size - 1;
  u32 i = hash & mask;
  while (t[i] != (((u64)contact << 32) | hash)) {
    QX_ASSERTF((u32)(t[i] >> 32) != PHYS_NONE, "physics: contact % is missing from the pair table", contact);
    i = (i + 1) & mask;
  }
  u32 hole = i;
  for (u32 j = (hole + 1) & mask; (u32)(t[j] >> 32) != PHYS_NONE; j = (j + 1) & mask) {
    u32 home = (u32)t[j] & mask;
    // The entry may fill the hole when its home does not lie cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    t[hole] = t[j];
    hole = j;
  }
  t[hole] = PHYS_MAP_EMPTY;
}

// ---- lists -----------------------------------------------------------------------------------

static u32* phys_list_push(PhysicsWorld* w, u32* list, u32* count, u32* capacity, u32 value) {
  list = (u32*)phys_array_reserve(w, list, *count, capacity, *count + 1, sizeof(u32));
  list[(*count)++] = value;
  return list;
}

void phys_contact_push_awake(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  s->contacts[c].set = PHYS_CONTACT_SET_AWAKE;
  s->contacts[c].color_slot = s->awake_count;
  s->awake_list = phys_list_push(w, s->awake_list, &s->awake_count, &s->awake_capacity, c);
}

void phys_contact_push_inactive(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  s->contacts[c].set = PHYS_CONTACT_SET_INACTIVE;
  s->contacts[c].color_slot = s->inactive_count;
  s->inactive_list = phys_list_push(w, s->inactive_list, &s->inactive_count, &s->inactive_capacity, c);
}

static void phys_list_swap_remove(PhysSim* s, u32* list, u32* count, u32 c) {
  u32 pos = s->contacts[c].color_slot;
  QX_ASSERTF(pos < *count && list[pos] == c, "physics: contact % is not at its list position %", c, pos);
  u32 last = *count - 1;
  if (pos != last) {
    list[pos] = list[last];
    s->contacts[list[pos]].color_slot = pos;
  }
  *count = last;
  s->contacts[c].color_slot = PHYS_NONE;
}

void phys_contact_remove_awake(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  phys_list_swap_remove(s, s->awake_list, &s->awake_count, c);
}

void phys_contact_remove_inactive(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  phys_list_swap_remove(s, s->inactive_list, &s->inactive_count, c);
}

// Removes a sleeping contact from its set's saved list (swap with the last).
static void phys_contact_remove_saved(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  u32 set = s->contacts[c].set;
  PhysSetContacts* sc = &s->set_contacts[set];
  PhysBodySet* bs = &w->sets[set];
  u32 pos = s->contacts[c].color_slot;
  QX_ASSERTF(pos < bs->contact_count && sc->entries[pos].contact == c, "physics: sleeping contact % is not at %", c, pos);
  u32 last = bs->contact_count - 1;
  if (pos != last) {
    sc->entries[pos] = sc->entries[last];
    s->contacts[sc->entries[pos].contact].color_slot = pos;
  }
  bs->contact_count = last;
  s->contacts[c].color_slot = PHYS_NONE;
}

// ---- body contact lists ----------------------------------------------------------------------

static u32* phys_link_next(PhysSim* s, u32 link) {
  PhysContact* c = &s->contacts[link >> 1];
  return (link & 1) ? &c->next_b : &c->next_a;
}
static u32* phys_link_prev(PhysSim* s, u32 link) {
  PhysContact* c = &s->contacts[link >> 1];
  return (link & 1) ? &c->prev_b : &c->prev_a;
}

static void phys_contact_link_body(PhysicsWorld* w, u32 c, u32 side) {
  PhysSim* s = w->sim;
  PhysContact* ct = &s->contacts[c];
  PhysBody* b = &w->bodies[side ? ct->body_b : ct->body_a];
  u32 link = c * 2 + side;
  u32 head = (u32)b->contact_list;
  *phys_link_next(s, link) = head;
  *phys_link_prev(s, link) = PHYS_NONE;
  if (head != PHYS_NONE) *phys_link_prev(s, head) = link;
  b->contact_list = (i32)link;
  b->contact_count++;
}

static void phys_contact_unlink_body(PhysicsWorld* w, u32 c, u32 side) {
  PhysSim* s = w->sim;
  PhysContact* ct = &s->contacts[c];
  PhysBody* b = &w->bodies[side ? ct->body_b : ct->body_a];
  u32 link = c * 2 + side;
  u32 next = *phys_link_next(s, link), prev = *phys_link_prev(s, link);
  if (prev != PHYS_NONE) {
    *phys_link_next(s, prev) = next;
  } else {
    b->contact_list = (i32)next;
  }
  if (next != PHYS_NONE) *phys_link_prev(s, next) = prev;
  b->contact_count--;
}

// ---- touches ---------------------------------------------------------------------------------

void phys_touch_pool_reserve(PhysicsWorld* w, u32 wanted) {
  PhysSim* s = w->sim;
  u32 cap = s->touch_capacity;
  s->touches = (PhysManifold*)phys_pool_reserve(w->touches_arena, s->touches, &cap, wanted, sizeof(PhysManifold));
  u32 fcap = s->touch_capacity;
  s->touch_free = (u32*)phys_pool_reserve(w->touch_free_arena, s->touch_free, &fcap, cap, sizeof(u32));
  s->touch_capacity = cap;
}

static u32 phys_touch_take(PhysicsWorld* w) {
  PhysSim* s = w->sim;
  if (s->touch_free_count) return s->touch_free[--s->touch_free_count];
  phys_touch_pool_reserve(w, s->touch_high + 1);
  return s->touch_high++;
}

static void phys_touch_free(PhysicsWorld* w, u32 t) {
  PhysSim* s = w->sim;
  s->touch_free[s->touch_free_count++] = t;
}

PhysManifold* phys_contact_manifold(PhysicsWorld* w, const PhysContact* c) {
  PhysSim* s = w->sim;
  if (c->manifold == PHYS_NONE) return nullptr;
  if (c->manifold & PHYS_MANIFOLD_NEW) {
    u32 lane = (c->manifold >> 24) & 0x7f, index = c->manifold & 0xffffff;
    return &s->lanes[lane].new_manifolds[index];
  }
  return &s->touches[c->manifold];
}

// ---- creation --------------------------------------------------------------------------------

static u32 phys_kind_rank(u32 type) {
  switch (type) {
    case ColliderType_Sphere: return 0;
    case ColliderType_Capsule: return 1;
    case ColliderType_Terrain:
    case ColliderType_TriMesh: return 3;
    default: return 2;
  }
}

void phys_contact_pool_reserve(PhysicsWorld* w, u32 wanted) {
  PhysSim* s = w->sim;
  u32 cap = s->contact_capacity;
  s->contacts = (PhysContact*)phys_pool_reserve(w->contacts_arena, s->contacts, &cap, wanted, sizeof(PhysContact));
  u32 c0 = s->contact_capacity * 4;
  s->samples = (f32*)phys_pool_reserve(w->contact_samples_arena, s->samples, &c0, cap * 4, sizeof(f32));
  c0 = s->contact_capacity;
  s->contact_free = (u32*)phys_pool_reserve(w->contact_free_arena, s->contact_free, &c0, cap, sizeof(u32));
  s->contact_capacity = cap;
}

static u32 phys_contact_alloc(PhysicsWorld* w) {
  PhysSim* s = w->sim;
  if (s->contact_free_count) return s->contact_free[--s->contact_free_count];
  if (s->contact_high == s->contact_capacity) phys_contact_pool_reserve(w, s->contact_capacity ? s->contact_capacity * 2 : PHYS_TABLE_START);
  return s->contact_high++;
}

static bool phys_body_awake(const PhysicsWorld* w, u32 body) { return w->slots[body].set == (i32)PHYS_SET_AWAKE; }

void phys_contacts_create(PhysicsWorld* w, const u64* keys, u32 count) {
  PhysSim* s = phys_sim(w);
  for (u32 k = 0; k < count; ++k) {
    u32 lo = (u32)(keys[k] >> 32), hi = (u32)keys[k];
    const PhysShape* sl = &w->shapes[lo];
    const PhysShape* sh = &w->shapes[hi];
    u32 rl = phys_kind_rank(sl->type), rh = phys_kind_rank(sh->type);
    u32 a = rh > rl ? hi : lo, b = a == lo ? hi : lo;
    const PhysShape* sa = &w->shapes[a];
    const PhysShape* sb = &w->shapes[b];
    u32 c = phys_contact_alloc(w);
    PhysContact* ct = &s->contacts[c];
    memset(ct, 0, sizeof(*ct));
    memset(&s->samples[(u64)c * 4], 0, 4 * sizeof(f32));
    ct->shape_a = a;
    ct->shape_b = b;
    ct->body_a = sa->body;
    ct->body_b = sb->body;
    ct->color = PHYS_NONE;
    ct->color_slot = PHYS_NONE;
    ct->manifold = PHYS_NONE;
    u32 both = sa->flags | sb->flags;
    ct->flags = PHYS_CONTACT_LIVE;
    if (both & PHYS_SHAPE_REPORT_EVENTS) ct->flags |= PHYS_CONTACT_REPORT_EVENTS;
    if (both & PHYS_SHAPE_SPEED_TEST) ct->flags |= PHYS_CONTACT_SPEED_TEST;
    if (sa->restitution > 0.0f || sb->restitution > 0.0f || (both & PHYS_SHAPE_SPEED_TEST))
      ct->flags |= PHYS_CONTACT_SAMPLE_SPEEDS;
    if (phys_kind_rank(sa->type) == 3) {
      // The mesh path keeps its manifolds in a mesh record; none exists until it is built.
      ct->flags |= PHYS_CONTACT_MESH_PAIR;
      ct->kernel_cache[0] = PHYS_NONE;
      ct->kernel_cache[1] = ct->kernel_cache[2] = 0;  // no layout note: step stamps start at 1
    }
    phys_contact_link_body(w, c, 0);
    phys_contact_link_body(w, c, 1);
    phys_map_insert(w, c, phys_pair_hash(keys[k]));
    if (phys_body_awake(w, ct->body_a) || phys_body_awake(w, ct->body_b)) {
      phys_contact_push_awake(w, c);
    } else {
      phys_contact_push_inactive(w, c);
    }
    w->contact_count++;
    s->created_contacts++;
  }
}

// ---- events ----------------------------------------------------------------------------------

static PhysicsShapeRef phys_shape_ref(const PhysicsWorld* w, u32 shape) {
  const PhysShape* sh = &w->shapes[shape];
  return PhysicsShapeRef{sh->body, w->slots[sh->body].generation, (i32)sh->key};
}

static const PhysBodyStateRow* phys_body_row(const PhysicsWorld* w, u32 body) {
  const PhysBodySlot* sl = &w->slots[body];
  return &w->sets[sl->set].states[sl->row];
}

static void phys_contact_begin_event(PhysicsWorld* w, const PhysContact* c, const PhysManifold* m) {
  w->contact_begin = (PhysicsContactBeginEvent*)phys_array_reserve(
      w, w->contact_begin, w->contact_begin_count, &w->contact_begin_capacity, w->contact_begin_count + 1,
      sizeof(PhysicsContactBeginEvent));
  PhysicsContactBeginEvent* e = &w->contact_begin[w->contact_begin_count++];
  memset(e, 0, sizeof(*e));
  e->shape_a = phys_shape_ref(w, c->shape_a);
  e->shape_b = phys_shape_ref(w, c->shape_b);
  e->normal = m->normal;
  e->point_count = m->point_count;
  v3 center = phys_body_row(w, c->body_a)->world_center;
  for (u32 i = 0; i < m->point_count && i < 4; ++i) e->points[i] = v3_add(center, m->points[i].anchor_a);
}

static void phys_contact_end_event(PhysicsWorld* w, const PhysContact* c) {
  w->contact_end = (PhysicsContactEndEvent*)phys_array_reserve(w, w->contact_end, w->contact_end_count,
                                                               &w->contact_end_capacity, w->contact_end_count + 1,
                                                               sizeof(PhysicsContactEndEvent));
  PhysicsContactEndEvent* e = &w->contact_end[w->contact_end_count++];
  e->shape_a = phys_shape_ref(w, c->shape_a);
  e->shape_b = phys_shape_ref(w, c->shape_b);
}

// ---- destruction -----------------------------------------------------------------------------

void phys_contact_destroy(PhysicsWorld* w, u32 c, u32 wake) {
  PhysSim* s = w->sim;
  PhysContact* ct = &s->contacts[c];
  bool touching = (ct->flags & PHYS_CONTACT_TOUCHING) != 0;
  if (touching) {
    if (ct->flags & PHYS_CONTACT_REPORT_EVENTS) phys_contact_end_event(w, ct);
    PhysManifold* m = phys_contact_manifold(w, ct);
    if (m && m->island != PHYS_NONE) phys_island_unlink_contact(w, c);
  }
  if (ct->color == PHYS_NONE) {
    if (ct->set == PHYS_CONTACT_SET_AWAKE) {
      phys_contact_remove_awake(w, c);
    } else if (ct->set == PHYS_CONTACT_SET_INACTIVE) {
      phys_contact_remove_inactive(w, c);
    } else {
      phys_contact_remove_saved(w, c);
    }
  } else {
    phys_graph_remove(w, c, nullptr);
  }
  if (touching && ct->manifold != PHYS_NONE && !(ct->manifold & PHYS_MANIFOLD_NEW)) phys_touch_free(w, ct->manifold);
  if (ct->flags & PHYS_CONTACT_MESH_PAIR) phys_mesh_record_free(w, ct->kernel_cache[0]);
  phys_map_remove(w, c, phys_pair_hash(phys_contact_key(ct)));
  phys_contact_unlink_body(w, c, 0);
  phys_contact_unlink_body(w, c, 1);
  u32 body_a = ct->body_a, body_b = ct->body_b;
  memset(ct, 0, sizeof(*ct));
  ct->color = ct->color_slot = ct->manifold = PHYS_NONE;
  s->contact_free[s->contact_free_count++] = c;
  w->contact_count--;
  s->destroyed_contacts++;
  if (wake && touching) {
    if (w->slots[body_a].set >= (i32)PHYS_SET_FIRST_SLEEPING) phys_body_wake(w, body_a);
    if (w->slots[body_b].set >= (i32)PHYS_SET_FIRST_SLEEPING) phys_body_wake(w, body_b);
  }
}

void phys_body_destroy_contacts(PhysicsWorld* w, u32 body) {
  if (!w->sim) return;
  while (w->bodies[body].contact_list >= 0) phys_contact_destroy(w, (u32)w->bodies[body].contact_list >> 1, 1);
}

void phys_body_uncache_contacts(PhysicsWorld* w, u32 body) {
  PhysSim* s = w->sim;
  if (!s) return;
  for (u32 link = (u32)w->bodies[body].contact_list; link != PHYS_NONE; link = *phys_link_next(s, link))
    s->contacts[link >> 1].flags &= ~PHYS_CONTACT_POSE_CACHED;
}

// ---- stage 4 ---------------------------------------------------------------------------------

static void phys_mix_materials(const PhysicsWorld* w, const PhysContact* c, PhysManifold* m) {
  const PhysShape* a = &w->shapes[c->shape_a];
  const PhysShape* b = &w->shapes[c->shape_b];
  if (w->average_materials) {
    m->friction = (a->friction + b->friction) * 0.5f;
    m->restitution = (a->restitution + b->restitution) * 0.5f;
  } else {
    m->friction = sqrtf(a->friction * b->friction);
    m->restitution = a->restitution > b->restitution ? a->restitution : b->restitution;
  }
}

// Takes a touch for a contact that begins touching and fills it: the contact's new manifold (empty
// for a mesh pair, whose manifolds live in its mesh record), no island yet, the mixed materials.
static u32 phys_touch_create(PhysicsWorld* w, u32 c) {
  PhysSim* s = w->sim;
  u32 t = phys_touch_take(w);
  PhysContact* ct = &s->contacts[c];
  PhysManifold* m = &s->touches[t];
  if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
    memset(m, 0, sizeof(*m));
  } else {
    *m = *phys_contact_manifold(w, ct);
  }
  m->island = PHYS_NONE;
  m->island_index = PHYS_NONE;
  phys_mix_materials(w, ct, m);
  ct->manifold = t;
  return t;
}

// ---- resting loads of contacts that begin cold ------------------------------------------------

// A pile made at rest (spawned, loaded, or woken without saved impulses) starts with no impulse in
// its contacts. Support then climbs the pile a few contacts per pass while the pieces above fall
// freely, and a tall pile crushes itself before the solver catches up. Contacts that begin
// touching between bodies at rest with a normal along gravity start instead from the static load
// they carry: each body's weight plus the loads resting on it, shared evenly among the contacts
// that support it, found from the highest body down. Only the manifold's touching points take it.
static const f32 PHYS_COLD_COSINE = 0.7f;        // the normal within 45° of gravity
static const f32 PHYS_COLD_TOUCH = 0.001f;       // a point within this separation touches (m)
static const f32 PHYS_COLD_STEPS_OF_FALL = 1.0f; // at rest: slower than this many steps of free fall

struct PhysColdContact {
  u32 contact;
  u32 upper;      // body slots
  u32 lower;
  f32 height;     // the upper body's height along `up`
  f32 cosine;
};

static int phys_cold_order(const void* x, const void* y) {
  const PhysColdContact* a = (const PhysColdContact*)x;
  const PhysColdContact* b = (const PhysColdContact*)y;
  if (a->height != b->height) return a->height > b->height ? -1 : 1;
  if (a->upper != b->upper) return a->upper < b->upper ? -1 : 1;
  return a->contact < b->contact ? -1 : (a->contact > b->contact ? 1 : 0);
}

// A body at rest: static, or its last step's sleep measure (a new body's is zero) below `speed`.
// (The velocity rows are not read: other lanes integrate them early while stage 4 runs.)
static bool phys_cold_body_at_rest(const PhysicsWorld* w, u32 slot, f32 speed) {
  const PhysBodySlot* sl = &w->slots[slot];
  if (w->bodies[slot].type == PHYSICS_BODY_STATIC) return true;
  return w->sets[sl->set].states[sl->row].sleep_velocity <= speed;
}

// Splits a contact's normal impulse among its touching points so that it holds the upper body
// without turning it: the least-squares split whose sum is `total` and whose moment about the
// upper body's centre of mass vanishes (points that lie unevenly about the centre, like a chip's,
// take unequal shares). `offsets` are the touching points less the upper body's centre; `n` the
// normal. An even split when the points do not span a plane or the centre lies outside them.
static void phys_cold_split(const v3* offsets, u32 count, v3 n, f32 total, f32* out) {
  for (u32 j = 0; j < count; ++j) out[j] = total / (f32)count;
  if (count < 3) return;
  v3 t1 = fabsf(n.x) > 0.5f ? v3{n.y, -n.x, 0.0f} : v3{0.0f, n.z, -n.y};
  t1 = v3_scale(t1, 1.0f / sqrtf(v3_len_sq(t1)));
  v3 t2 = v3_cross(n, t1);
  f64 sx = 0, sz = 0, sxx = 0, sxz = 0, szz = 0;
  for (u32 j = 0; j < count; ++j) {
    f64 x = v3_dot(offsets[j], t1), z = v3_dot(offsets[j], t2);
    sx += x, sz += z, sxx += x * x, sxz += x * z, szz += z * z;
  }
  // (B Bᵀ) μ = (total, 0, 0) with B's rows 1, x, z over the touching points; λ = Bᵀ μ.
  f64 k = (f64)count;
  f64 c00 = sxx * szz - sxz * sxz, c01 = sz * sxz - sx * szz, c02 = sx * sxz - sz * sxx;
  f64 det = k * c00 + sx * c01 + sz * c02;
  f64 scale = k * (sxx + szz);
  if (!(fabs(det) > 1e-9 * scale * scale)) return;
  f64 mu0 = c00 / det * total, mu1 = c01 / det * total, mu2 = c02 / det * total;
  for (u32 j = 0; j < count; ++j) {
    f64 x = v3_dot(offsets[j], t1), z = v3_dot(offsets[j], t2);
    if (!(mu0 + mu1 * x + mu2 * z >= 0.0)) {
      for (u32 i = 0; i < count; ++i) out[i] = total / (f32)count;
      return;
    }
    out[j] = (f32)(mu0 + mu1 * x + mu2 * z);
  }
}

static v3 phys_cold_centre(const PhysicsWorld* w, u32 slot) {
  const PhysBodySlot* sl = &w->slots[slot];
  return w->sets[sl->set].states[sl->row].world_center;
}

// The split of a convex contact's load among its manifold's touching points (others take none),
// about the point where the upper body's load acts.
static void phys_cold_point_shares(const PhysicsWorld* w, const PhysContact* ct, const PhysManifold* m, v3 centre_u,
                                   f32 total, f32 out[4]) {
  u32 count = m->point_count < 4 ? m->point_count : 4;
  v3 centre_a = phys_cold_centre(w, ct->body_a);
  v3 offsets[4];
  u32 index[4];
  u32 touching = 0;
  for (u32 j = 0; j < 4; ++j) out[j] = 0.0f;
  for (u32 j = 0; j < count; ++j) {
    if (!(m->points[j].separation <= PHYS_COLD_TOUCH)) continue;
    offsets[touching] = v3_sub(v3_add(centre_a, m->points[j].anchor_a), centre_u);
    index[touching++] = j;
  }
  if (!touching) return;
  f32 shares[4];
  phys_cold_split(offsets, touching, m->normal, total, shares);
  for (u32 i = 0; i < touching; ++i) out[index[i]] = shares[i];
}

// A mesh pair's touching points: those of its manifolds whose normal lies within the cold cone of
// `up`, at most PHYS_COLD_MESH_POINTS. Returns the count and the least cosine among them.
static const u32 PHYS_COLD_MESH_POINTS = 32;
static u32 phys_cold_mesh_points(const PhysMeshRecord* r, v3 up, f32* out_cosine) {
  u32 n = 0;
  f32 least = 1.0f;
  for (u32 k = 0; r && k < r->manifold_count; ++k) {
    const PhysMeshManifold* m = &r->manifolds[k];
    f32 c = v3_dot(m->normal, up);
    if (!(c > PHYS_COLD_COSINE)) continue;
    for (u32 j = 0; j < m->point_count && j < 4; ++j)
      if (m->points[j].separation <= PHYS_COLD_TOUCH && n < PHYS_COLD_MESH_POINTS) {
        n++;
        least = c < least ? c : least;
      }
  }
  *out_cosine = least;
  return n;
}

// Loads a mesh pair's touching points (the resting impulse and the impulse the solver starts from;
// the other points start from none) with `total`, split as for a convex contact.
static void phys_cold_mesh_load(PhysicsWorld* w, const PhysContact* ct, PhysMeshRecord* r, v3 up, v3 centre_u,
                                f32 total) {
  v3 centre_a = phys_cold_centre(w, ct->body_a);
  v3 offsets[PHYS_COLD_MESH_POINTS];
  PhysMeshManifoldPoint* points[PHYS_COLD_MESH_POINTS];
  f32 shares[PHYS_COLD_MESH_POINTS];
  u32 n = 0;
  for (u32 k = 0; k < r->manifold_count; ++k) {
    PhysMeshManifold* m = &r->manifolds[k];
    bool along = v3_dot(m->normal, up) > PHYS_COLD_COSINE;
    for (u32 j = 0; j < m->point_count && j < 4; ++j) {
      PhysMeshManifoldPoint* p = &m->points[j];
      p->normal_impulse = p->relax_impulse = 0.0f;
      if (!along || !(p->separation <= PHYS_COLD_TOUCH) || n == PHYS_COLD_MESH_POINTS) continue;
      offsets[n] = v3_sub(v3_add(centre_a, p->anchor_a), centre_u);
      points[n++] = p;
    }
  }
  if (!n) return;
  phys_cold_split(offsets, n, up, total, shares);
  for (u32 i = 0; i < n; ++i) points[i]->normal_impulse = points[i]->relax_impulse = shares[i];
}

static void phys_cold_loads(PhysicsWorld* w, const u32* began, u32 count) {
  PhysSim* s = w->sim;
  f32 g2 = v3_len_sq(w->gravity);
  f32 h = s->ctx.h;
  if (count == 0 || !(g2 > 0.0f) || !(h > 0.0f)) return;
  f32 g = sqrtf(g2);
  v3 up = v3_scale(w->gravity, -1.0f / g);
  f32 speed = PHYS_COLD_STEPS_OF_FALL * g * s->ctx.dt;
  TempScope scope;
  temp_scope_begin(&scope, w->step_arena);
  PhysColdContact* list = (PhysColdContact*)arena_alloc(w->step_arena, sizeof(PhysColdContact) * count, 16, 0);
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    const PhysContact* ct = &s->contacts[began[i]];
    f32 c = 0.0f;
    if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
      // The mesh or terrain is body A, its normals point at the piece: the piece rests on it.
      if (!phys_cold_mesh_points(phys_mesh_record_of(w, ct), up, &c)) continue;
    } else {
      if (ct->color == PHYS_NONE || ct->manifold == PHYS_NONE) continue;
      const PhysManifold* m = &s->touches[ct->manifold];
      c = v3_dot(m->normal, up);
      if (!(c > PHYS_COLD_COSINE || c < -PHYS_COLD_COSINE)) continue;
      bool touching = false;
      for (u32 j = 0; j < m->point_count; ++j) touching = touching || m->points[j].separation <= PHYS_COLD_TOUCH;
      if (!touching) continue;
    }
    // The normal runs from A to B: B rests on A when it points up.
    u32 upper = c > 0.0f ? ct->body_b : ct->body_a, lower = c > 0.0f ? ct->body_a : ct->body_b;
    if (w->bodies[upper].type != PHYSICS_BODY_DYNAMIC) continue;
    if (!phys_cold_body_at_rest(w, upper, speed) || !phys_cold_body_at_rest(w, lower, speed)) continue;
    const PhysBodySlot* sl = &w->slots[upper];
    f32 height = v3_dot(w->sets[sl->set].states[sl->row].world_center, up);
    list[n++] = PhysColdContact{began[i], upper, lower, height, c > 0.0f ? c : -c};
  }
  if (n) {
    // Per body: the load resting on it (kg), the sum of that load times the points where it acts,
    // and the cold contacts that support it.
    u32 slots = w->slot_capacity;
    f32* load = (f32*)arena_alloc(w->step_arena, sizeof(f32) * slots, 16, 0);
    v3* moment = (v3*)arena_alloc(w->step_arena, sizeof(v3) * slots, 16, 0);
    u32* supports = (u32*)arena_alloc(w->step_arena, sizeof(u32) * slots, 16, 0);
    for (u32 i = 0; i < n; ++i) {
      load[list[i].upper] = load[list[i].lower] = 0.0f, supports[list[i].upper] = 0;
      moment[list[i].upper] = moment[list[i].lower] = v3{0, 0, 0};
    }
    for (u32 i = 0; i < n; ++i) supports[list[i].upper]++;
    qsort(list, n, sizeof(PhysColdContact), phys_cold_order);
    for (u32 i = 0; i < n; ++i) {
      const PhysColdContact* e = &list[i];
      // Every contact a body supports comes earlier (its upper body stands higher). The body's
      // weight and the loads on it act together at one point: the supports are split about it, so
      // that a piece set a little off the one below passes its load on where it rests instead of
      // turning the piece it rests on.
      f32 mass = w->bodies[e->upper].mass, total = mass + load[e->upper];
      v3 at = v3_scale(v3_add(v3_scale(phys_cold_centre(w, e->upper), mass), moment[e->upper]), 1.0f / total);
      f32 share = total / (f32)supports[e->upper];
      load[e->lower] += share;
      moment[e->lower] = v3_add(moment[e->lower], v3_scale(at, share));
      const PhysContact* ct = &s->contacts[e->contact];
      if (ct->flags & PHYS_CONTACT_MESH_PAIR) {
        phys_cold_mesh_load(w, ct, phys_mesh_record_of(w, ct), up, at, share * g * h / e->cosine);
        continue;
      }
      const PhysManifold* m = &s->touches[ct->manifold];
      f32 impulses[4];
      phys_cold_point_shares(w, ct, m, at, share * g * h / e->cosine, impulses);
      for (u32 j = 0; j < m->point_count && j < 4; ++j) {
        *phys_contact_state_row(w, ct->color, ct->color_slot, PHYS_SR_IMPULSE + j) = impulses[j];
        *phys_contact_state_row(w, ct->color, ct->color_slot, PHYS_SR_REST + j) = impulses[j];
      }
    }
  }
  temp_scope_end(&scope);
}

void phys_apply_contact_changes(PhysicsWorld* w, u32 lanes, u64 seq) {
  PhysSim* s = w->sim;
  u32 words = s->bitset_words;
  // The contacts that begin touching (step arena, for the resting loads of cold ones).
  u32* began = nullptr;
  u32 began_count = 0, began_capacity = 0;
  for (u32 i = 0; i < words; ++i) {
    u64 bits = 0;
    for (u32 l = 0; l < lanes; ++l) {
      const PhysSimLane* ln = &s->lanes[l];
      if (ln->narrow_seq == seq && i < ln->changed_words) bits |= ln->changed[i];
    }
    while (bits) {
      u32 c = i * 64 + (u32)__builtin_ctzll(bits);
      bits &= bits - 1;
      PhysContact* ct = &s->contacts[c];
      u32 flags = ct->flags;
      ct->flags &= ~PHYS_CONTACT_CHANGE_BITS;
      if (flags & PHYS_CONTACT_DISJOINT) {
        phys_contact_destroy(w, c, 0);
        if (flags & PHYS_CONTACT_TOUCHING) s->stopped_touching++;
      } else if (flags & PHYS_CONTACT_BEGAN) {
        u32 t = phys_touch_create(w, c);
        PhysManifold* m = &s->touches[t];
        ct = &s->contacts[c];
        if (flags & PHYS_CONTACT_REPORT_EVENTS) phys_contact_begin_event(w, ct, m);
        ct->flags |= PHYS_CONTACT_TOUCHING;
        phys_island_link_contact(w, c);
        phys_contact_remove_awake(w, c);
        phys_graph_add(w, c, nullptr);
        s->began_touching++;
        if (began_count == began_capacity) {
          u32 cap = began_capacity ? began_capacity * 2 : 256;
          u32* grown = (u32*)arena_alloc(w->step_arena, sizeof(u32) * cap, 16, 0);
          if (began_count) memcpy(grown, began, sizeof(u32) * began_count);
          began = grown;
          began_capacity = cap;
        }
        began[began_count++] = c;
      } else if (flags & PHYS_CONTACT_ENDED) {
        if (flags & PHYS_CONTACT_REPORT_EVENTS) phys_contact_end_event(w, ct);
        ct->flags &= ~PHYS_CONTACT_TOUCHING;
        phys_island_unlink_contact(w, c);
        phys_graph_remove(w, c, nullptr);
        phys_touch_free(w, ct->manifold);
        ct->manifold = PHYS_NONE;
        phys_contact_push_awake(w, c);
        s->stopped_touching++;
      }
    }
  }
  phys_cold_loads(w, began, began_count);
}

QX_PHYS_NS_END
