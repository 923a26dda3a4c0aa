// Islands and sleeping: bodies joined by touching contacts form islands that merge as contacts
// begin, are split (one candidate per step) after contacts end, fall asleep as a whole into a
// sleeping set of their own, and wake as a whole with their contacts' impulses.
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "os/core/os_log.h"

#include <string.h>

// Keeps the groups of connected bodies that sleep and wake together. A new touching contact merges
// the islands of its bodies, while a removed one only raises the island's removal count, and a
// later split uses union-find to see whether the island came apart. Sleeping copies bodies,
// contact impulses and joints out of the awake set into a new set, and waking reverses this for a
// whole set at once. Lists are kept dense by moving the last entry into a gap, so every stored row
// number must be updated along with them. Many calls can grow shared arrays, which is why pointers
// into them are fetched again after such calls.
QX_PHYS_NS_BEGIN

// ---- records ---------------------------------------------------------------------------------

static PhysIslandLinks* phys_island_links(PhysicsWorld* w, u32 island) {
  // The links run parallel to the world's island array and catch up with its capacity on demand. A
  // pointer returned earlier may be stale after any later call that grows the array.
  PhysSim* s = phys_sim(w);
  if (s->island_links_capacity < w->island_capacity) {
    u32 cap = s->island_links_capacity;
    s->island_links = (PhysIslandLinks*)phys_array_reserve(w, s->island_links, cap, &cap, w->island_capacity,
                                                           sizeof(PhysIslandLinks));
    s->island_links_capacity = cap;
  }
  return &s->island_links[island];
}

// Sleeping contacts of a set, in an array parallel to the world's sets that grows on demand like
// the island links; the same caution about held pointers applies.
static PhysSetContacts* phys_set_contacts(PhysicsWorld* w, u32 set) {
  PhysSim* s = phys_sim(w);
  if (s->set_contacts_capacity < w->set_capacity) {
    u32 cap = s->set_contacts_capacity;
    s->set_contacts = (PhysSetContacts*)phys_array_reserve(w, s->set_contacts, cap, &cap, w->set_capacity,
                                                           sizeof(PhysSetContacts));
    s->set_contacts_capacity = cap;
  }
  return &s->set_contacts[set];
}

// Takes the head of the free list first and extends the high mark only when that list is empty.
// The row comes back uncleared, so the caller must initialize it.
static u32 phys_island_alloc(PhysicsWorld* w) {
  if (w->free_island_head >= 0) {
    u32 i = (u32)w->free_island_head;
    w->free_island_head = w->islands[i].next_free;
    return i;
  }
  if (w->island_high == w->island_capacity) {
    u32 cap = w->island_capacity;
    w->islands = (PhysIsland*)phys_array_reserve(w, w->islands, w->island_high, &cap, w->island_high + 1, sizeof(PhysIsland));
    // Each array needs its own copy of the old capacity, because the reserve call updates the one
    // it is given; with a shared variable the second array would seem to have grown already.
    u32 cap2 = w->island_capacity;
    w->island_indices = (u32*)phys_array_reserve(w, w->island_indices, w->island_high, &cap2, w->island_high + 1, sizeof(u32));
    w->island_capacity = cap;
  }
  return w->island_high++;
}

// Records membership on both sides: the set lists the island, and the island remembers its row for
// removal without a search. The island must not be listed by another set.
static void phys_island_add_to_set(PhysicsWorld* w, u32 island, u32 set) {
  PhysBodySet* s = &w->sets[set];
  s->islands = (i32*)phys_array_reserve(w, s->islands, s->island_count, &s->island_capacity, s->island_count + 1, sizeof(i32));
  w->islands[island].set = (i32)set;
  w->islands[island].set_row = s->island_count;
  s->islands[s->island_count++] = (i32)island;
}

// Does nothing for an island that no set lists. Otherwise the last entry fills the gap: removing
// island 4 from [4, 7, 9] leaves [9, 7], and island 9 gets row 0.
static void phys_island_remove_from_set(PhysicsWorld* w, u32 island) {
  PhysIsland* isl = &w->islands[island];
  if (isl->set < 0) return;
  PhysBodySet* s = &w->sets[isl->set];
  u32 row = isl->set_row;
  QX_ASSERTF(row < s->island_count && s->islands[row] == (i32)island, "physics: island % is not at its set row", island);
  u32 last = s->island_count - 1;
  if (row != last) {
    s->islands[row] = s->islands[last];
    w->islands[s->islands[row]].set_row = row;
  }
  s->island_count = last;
  isl->set = -1;
  isl->set_row = PHYS_NONE;
}

// A fresh island in `set` (bodies, contacts and the removal count empty).
static u32 phys_island_create(PhysicsWorld* w, u32 set) {
  u32 i = phys_island_alloc(w);
  PhysIsland* isl = &w->islands[i];
  memset(isl, 0, sizeof(*isl));
  // Zero is a valid index for both fields, so they need -1 after the clearing to mean no set and
  // no free successor.
  isl->set = -1;
  isl->next_free = -1;
  PhysIslandLinks* l = phys_island_links(w, i);
  memset(l, 0, sizeof(*l));
  w->island_count++;
  phys_island_add_to_set(w, i, set);
  return i;
}

// Gives back the island's storage and puts its row on the free list. Bodies and contacts are not
// told, so they must have been moved or detached before.
static void phys_island_free(PhysicsWorld* w, u32 i) {
  phys_island_remove_from_set(w, i);
  PhysIsland* isl = &w->islands[i];
  PhysIslandLinks* l = phys_island_links(w, i);
  if (isl->bodies) tlsf_allocator_free(w->heap, isl->bodies);
  if (l->contacts) tlsf_allocator_free(w->heap, l->contacts);
  memset(l, 0, sizeof(*l));
  memset(isl, 0, sizeof(*isl));
  // Marks the row as free, which phys_island_split tests, as a live row has zero here.
  isl->free_marker = PHYS_NONE;
  isl->set = -1;
  isl->set_row = PHYS_NONE;
  isl->next_free = w->free_island_head;
  w->free_island_head = (i32)i;
  // The row may be reused at once, so a candidate left standing could name an unrelated island.
  if (w->split_candidate == i) w->split_candidate = PHYS_NONE;
  w->island_count--;
}

// Overwrites the body's island and row without taking it out of an earlier island's list; callers
// that move bodies must empty that list themselves.
static void phys_island_push_body(PhysicsWorld* w, u32 i, u32 body) {
  PhysIsland* isl = &w->islands[i];
  isl->bodies = (u32*)phys_array_reserve(w, isl->bodies, isl->body_count, &isl->body_capacity, isl->body_count + 1, sizeof(u32));
  w->bodies[body].island = (i32)i;
  w->bodies[body].island_row = isl->body_count;
  isl->bodies[isl->body_count++] = body;
}

static PhysManifold* phys_touch_of(PhysicsWorld* w, u32 contact) {
  return phys_contact_manifold(w, &w->sim->contacts[contact]);
}

// The place in the list is stored on the contact's manifold, so the contact must already have one.
// phys_island_unlink_contact uses it to find the entry directly.
static void phys_island_push_contact(PhysicsWorld* w, u32 i, PhysIslandEntry e) {
  PhysIsland* isl = &w->islands[i];
  PhysIslandLinks* l = phys_island_links(w, i);
  l->contacts = (PhysIslandEntry*)phys_array_reserve(w, l->contacts, isl->contact_count, &l->capacity, isl->contact_count + 1,
                                                     sizeof(PhysIslandEntry));
  PhysManifold* m = phys_touch_of(w, e.constraint);
  m->island = i;
  m->island_index = isl->contact_count;
  l->contacts[isl->contact_count++] = e;
}

// ---- bodies ----------------------------------------------------------------------------------

void phys_island_create_for(PhysicsWorld* w, u32 slot) {
  // A body created asleep has its island listed by its own sleeping set.
  i32 set = w->slots[slot].set;
  u32 i;
  if (set >= (i32)PHYS_SET_FIRST_SLEEPING) {
    // The same initialization as in phys_island_create, but without listing the island in a set,
    // so its set stays -1 here.
    i = phys_island_alloc(w);
    PhysIsland* isl = &w->islands[i];
    memset(isl, 0, sizeof(*isl));
    isl->set = -1;
    isl->next_free = -1;
    memset(phys_island_links(w, i), 0, sizeof(PhysIslandLinks));
    w->island_count++;
  } else {
    i = phys_island_create(w, PHYS_SET_AWAKE);
  }
  phys_island_push_body(w, i, slot);
}

// Removes the body by moving the last one into its row. The island is freed with its last body, so
// contacts and joints must be unlinked first.
void phys_island_remove_body(PhysicsWorld* w, u32 slot) {
  PhysBody* b = &w->bodies[slot];
  if (b->island < 0) return;
  u32 i = (u32)b->island;
  PhysIsland* isl = &w->islands[i];
  u32 row = b->island_row;
  u32 last = isl->body_count - 1;
  if (row != last) {
    isl->bodies[row] = isl->bodies[last];
    w->bodies[isl->bodies[row]].island_row = row;
  }
  isl->body_count = last;
  b->island = -1;
  b->island_row = PHYS_NONE;
  if (isl->body_count == 0) {
    QX_ASSERTF(isl->contact_count == 0 && isl->joint_count == 0, "physics: an empty island still holds constraints");
    phys_island_free(w, i);
  }
}

// ---- merge, link, unlink ---------------------------------------------------------------------

u32 phys_island_merge(PhysicsWorld* w, u32 a, u32 b) {
  // PHYS_NONE acts as the empty island: merging with it returns the other side, and two of them
  // return PHYS_NONE.
  if (a == b || b == PHYS_NONE) return a;
  if (a == PHYS_NONE) return b;
  // The island with fewer bodies is moved, and a tie keeps a. Joining islands of 3 and 40 bodies
  // relabels 3 of them. Callers must go on with the returned index, since either argument may have
  // been freed.
  u32 big = w->islands[b].body_count > w->islands[a].body_count ? b : a;
  u32 small = big == a ? b : a;
  PhysIsland* sm = &w->islands[small];
  for (u32 k = 0; k < sm->body_count; ++k) phys_island_push_body(w, big, w->islands[small].bodies[k]);
  sm = &w->islands[small];
  PhysIslandLinks* sl = phys_island_links(w, small);
  for (u32 k = 0; k < sm->contact_count; ++k) {
    PhysIslandEntry e = sl->contacts[k];
    phys_island_push_contact(w, big, e);
    // Pushing a contact goes through the links array, which may have grown, so the source pointer
    // is fetched again.
    sl = phys_island_links(w, small);
  }
  sm = &w->islands[small];
  // Removals carry over, so a split that was still due in the small island stays due in the merged
  // one.
  w->islands[big].removed += sm->removed;
  w->islands[big].joint_count += sm->joint_count;
  // The entries now belong to the big island; clearing the counts leaves the small one empty
  // before it is freed.
  sm->body_count = 0;
  sm->contact_count = 0;
  sm->joint_count = 0;
  phys_island_free(w, small);
  return big;
}

// Adds a contact that has begun touching to the island graph. It needs the contact's manifold to
// exist, and at least one of the bodies to have an island.
void phys_island_link_contact(PhysicsWorld* w, u32 c) {
  const PhysContact* ct = &w->sim->contacts[c];
  u32 a = ct->body_a, b = ct->body_b;
  i32 sa = w->slots[a].set, sb = w->slots[b].set;
  // A sleeping side is woken before the merge, so that both islands are in the awake set when
  // their lists are joined. Nothing is woken if neither body is awake.
  if (sa == (i32)PHYS_SET_AWAKE && sb >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)sb);
  if (sb == (i32)PHYS_SET_AWAKE && sa >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)sa);
  // A body without an island has -1, which the cast turns into the PHYS_NONE that the merge passes
  // over; the contact then joins the other body's island.
  u32 ia = (u32)w->bodies[a].island, ib = (u32)w->bodies[b].island;
  u32 island = phys_island_merge(w, ia, ib);
  QX_ASSERTF(island != PHYS_NONE, "physics: contact % links no island body", c);
  phys_island_push_contact(w, island, PhysIslandEntry{c, a, b});
}

// Takes the contact out of its island while its manifold still exists, since the position is
// stored there. A contact without manifold or island is left alone, so a repeated call on it does
// no harm.
void phys_island_unlink_contact(PhysicsWorld* w, u32 c) {
  PhysManifold* m = phys_touch_of(w, c);
  if (!m || m->island == PHYS_NONE) return;
  u32 i = m->island, pos = m->island_index;
  PhysIsland* isl = &w->islands[i];
  PhysIslandLinks* l = phys_island_links(w, i);
  QX_ASSERTF(pos < isl->contact_count && l->contacts[pos].constraint == c, "physics: contact % is not at its island row", c);
  u32 last = isl->contact_count - 1;
  if (pos != last) {
    l->contacts[pos] = l->contacts[last];
    // The contact moved into the gap must learn its new position, or its own removal would look at
    // the wrong row.
    phys_touch_of(w, l->contacts[pos].constraint)->island_index = pos;
  }
  isl->contact_count = last;
  // The bodies may still be connected in another way, so the removal is only counted;
  // phys_island_split does the search later.
  isl->removed++;
  m->island = PHYS_NONE;
  m->island_index = PHYS_NONE;
}

// ---- split -----------------------------------------------------------------------------------

static u32 phys_uf_find(u32* parent, u32 x) {
  // Path halving: each visited node is hung on its grandparent, which shortens later searches
  // without a second pass.
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Rebuilds the connectivity of one awake island and replaces it by one island per component.
// Returns true only if it really came apart. A stale or free index, a sleeping island and one with
// no removals are turned down first.
bool phys_island_split(PhysicsWorld* w, u32 island) {
  if (island == PHYS_NONE || island >= w->island_high) return false;
  PhysIsland* isl = &w->islands[island];
  if (isl->free_marker == PHYS_NONE || isl->set != (i32)PHYS_SET_AWAKE || isl->removed == 0) return false;
  u32 n = isl->body_count;
  TempScope scope;
  temp_scope_begin(&scope, w->step_arena);
  // One allocation holds four arrays of n entries, and is sized for at least one body so that it
  // is not empty.
  u32* parent = (u32*)arena_alloc(w->step_arena, sizeof(u32) * (n ? n : 1) * 4, 16, 0);
  u32* rank = parent + n;
  u32* comp = rank + n;
  u32* count = comp + n;
  for (u32 k = 0; k < n; ++k) {
    parent[k] = k;
    rank[k] = 0;
  }
  PhysIslandLinks* l = phys_island_links(w, island);
  // Takes body slots and maps them to their rows in the island's body list, which are the
  // union-find indices.
  auto unite = [&](u32 body_a, u32 body_b) {
    i32 ia = w->bodies[body_a].island, ib = w->bodies[body_b].island;
    if (ia != (i32)island || ib != (i32)island) return;  // an entry on one island body joins nothing
    u32 x = phys_uf_find(parent, w->bodies[body_a].island_row), y = phys_uf_find(parent, w->bodies[body_b].island_row);
    if (x == y) return;
    // The root of lower rank goes under the other, which keeps the trees shallow; the rank grows
    // only on a tie.
    if (rank[x] < rank[y]) {
      u32 t = x;
      x = y;
      y = t;
    }
    parent[y] = x;
    if (rank[x] == rank[y]) rank[x]++;
  };
  for (u32 k = 0; k < isl->contact_count; ++k) unite(l->contacts[k].body_a, l->contacts[k].body_b);
  // Joints hold their two bodies in one island as long as they live.
  if (w->joint_store) {
    // Joints are found through the bodies' own lists. A joint met again from its other end finds
    // both bodies under one root and changes nothing.
    for (u32 k = 0; k < n; ++k) {
      u32 body = isl->bodies[k], other;
      for (u32 end = phys_joint_list_head(w, body); end != PHYS_NONE;) {
        u32 next = phys_joint_list_next(w, end, &other);
        unite(body, other);
        end = next;
      }
    }
  }
  // Wheels hold their chassis and the dynamic body under them in one island.
  phys_vehicle_island_links(w, island, [](u32 a, u32 b, void* ctx) { (*(decltype(unite)*)ctx)(a, b); }, &unite);
  // Components numbered in order of first appearance in the body list.
  u32 components = 0;
  // comp is indexed by root and holds that root's component number; count then holds the component
  // number of each body, not an amount. Four bodies with one contact between the first and third
  // give count = 0, 1, 0, 2, so three islands.
  for (u32 k = 0; k < n; ++k) comp[k] = PHYS_NONE;
  for (u32 k = 0; k < n; ++k) {
    u32 r = phys_uf_find(parent, k);
    if (comp[r] == PHYS_NONE) comp[r] = components++;
    count[k] = comp[r];
  }
  if (components <= 1) {
    // Still connected: the removals are settled, which lets the island sleep and spares further
    // searches until another contact ends.
    isl->removed = 0;
    temp_scope_end(&scope);
    return false;
  }
  u32* made = (u32*)arena_alloc(w->step_arena, sizeof(u32) * components, 16, 0);
  for (u32 k = 0; k < components; ++k) made[k] = phys_island_create(w, PHYS_SET_AWAKE);
  // Creating islands may have moved both the island array and the links, so the old island's
  // pointers are taken afresh.
  isl = &w->islands[island];
  u32* bodies = isl->bodies;
  u32 contact_count = isl->contact_count;
  l = phys_island_links(w, island);
  PhysIslandEntry* contacts = l->contacts;
  // This loop must come before the contacts, because it gives the bodies the new island numbers by
  // which the contacts are sorted.
  for (u32 k = 0; k < n; ++k) phys_island_push_body(w, made[count[k]], bodies[k]);
  for (u32 k = 0; k < contact_count; ++k) {
    const PhysIslandEntry* e = &contacts[k];
    // Body a decides the target unless it has no island, as with a static body; if both have one,
    // the contact itself has put them in the same component.
    i32 target = w->bodies[e->body_a].island >= 0 ? w->bodies[e->body_a].island : w->bodies[e->body_b].island;
    phys_island_push_contact(w, (u32)target, *e);
  }
  isl = &w->islands[island];
  // The lists have been copied into the new islands, so the old one is emptied and freed without
  // touching the bodies.
  isl->contact_count = 0;
  isl->body_count = 0;
  phys_island_free(w, island);
  w->sim->islands_split++;
  temp_scope_end(&scope);
  return true;
}

// ---- sleeping --------------------------------------------------------------------------------

static void phys_body_ref_push(PhysicsWorld* w, PhysicsBodyRef** list, u32* count, u32* cap, u32 slot) {
  *list = (PhysicsBodyRef*)phys_array_reserve(w, *list, *count, cap, *count + 1, sizeof(PhysicsBodyRef));
  (*list)[(*count)++] = PhysicsBodyRef{slot, w->slots[slot].generation};
}

// A link is the contact index times two, plus one for the body_b side. Link 13 is contact 6 seen
// from its body_b, so the list goes on through next_b.
static u32 phys_link_next_of(const PhysSim* s, u32 link) {
  const PhysContact* c = &s->contacts[link >> 1];
  return (link & 1) ? c->next_b : c->next_a;
}

// Moves an awake island into a sleeping set of its own: first bodies, then contacts and joints,
// and the broadphase last. Returns false and changes nothing if the island must be checked for a
// split first.
bool phys_island_sleep(PhysicsWorld* w, u32 island) {
  PhysIsland* isl = &w->islands[island];
  // With removals pending, the island may consist of unconnected parts that should not share one
  // sleep. A single body cannot come apart, so it may sleep regardless.
  if (isl->removed > 0 && isl->body_count > 1) return false;
  PhysSim* s = phys_sim(w);
  u32 set = phys_body_set_create(w);
  phys_body_set_reserve(w, set, isl->body_count);
  isl = &w->islands[island];
  for (u32 k = 0; k < isl->body_count; ++k) {
    u32 slot = isl->bodies[k];
    phys_body_ref_push(w, &w->slept, &w->slept_count, &w->slept_capacity, slot);
    // The published state row is flagged before the slot's link to it is dropped, as the row could
    // not be found afterwards.
    i32 out = w->state_row_of_slot[slot];
    if (out >= 0 && (u32)out < w->body_state_count) w->body_states[out].flags |= 1u;
    w->state_row_of_slot[slot] = -1;
    // The row is looked up for each body in turn, since removing earlier bodies may have shifted
    // it. State and mass are copied before the removal, which gives up the row.
    u32 row = w->slots[slot].row;
    PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
    PhysBodyStateRow st = awake->states[row];
    PhysMassRow m = awake->masses[row];
    phys_body_set_remove(w, PHYS_SET_AWAKE, row);
    phys_body_set_push(w, set, slot, &st, &m, nullptr);
    isl = &w->islands[island];
  }
  // Non-touching contacts whose other body is no longer awake leave the awake list.
  for (u32 k = 0; k < isl->body_count; ++k) {
    // This needs a loop of its own after all bodies have moved: a contact between two bodies of
    // this island must see both as no longer awake.
    u32 slot = isl->bodies[k];
    for (u32 link = (u32)w->bodies[slot].contact_list; link != PHYS_NONE; link = phys_link_next_of(s, link)) {
      u32 c = link >> 1;
      PhysContact* ct = &s->contacts[c];
      // Contacts with a manifold are handled through the island's contact list below.
      if (ct->manifold != PHYS_NONE || ct->set != PHYS_CONTACT_SET_AWAKE) continue;
      u32 other = (link & 1) ? ct->body_a : ct->body_b;
      // An awake partner still needs the contact tested, so it stays in the awake list.
      if (w->slots[other].set == (i32)PHYS_SET_AWAKE) continue;
      phys_contact_remove_awake(w, c);
      phys_contact_push_inactive(w, c);
    }
  }
  // Touching contacts leave the graph with their impulses.
  PhysIslandLinks* l = phys_island_links(w, island);
  PhysSetContacts* sc = phys_set_contacts(w, set);
  PhysBodySet* bs = &w->sets[set];
  bs->contact_count = 0;
  for (u32 k = 0; k < isl->contact_count; ++k) {
    u32 c = l->contacts[k].constraint;
    sc->entries = (PhysSleepContact*)phys_array_reserve(w, sc->entries, bs->contact_count, &sc->capacity,
                                                        bs->contact_count + 1, sizeof(PhysSleepContact));
    PhysSleepContact* e = &sc->entries[bs->contact_count];
    // The entry keeps what waking needs: the contact and the impulses that leaving the graph hands
    // back. While the contact sleeps, its set names the sleeping set and its color_slot is the row
    // in this list.
    e->contact = c;
    phys_graph_remove(w, c, &e->impulses);
    s->contacts[c].set = set;
    s->contacts[c].color_slot = bs->contact_count++;
  }
  // Joints leave their batches with their impulses and last reactions.
  phys_joint_island_sleep(w, w->islands[island].bodies, w->islands[island].body_count, set);
  isl = &w->islands[island];
  // Moving the island changes the awake set's list by filling the gap with its last entry, which
  // phys_s8_sleep_islands allows for in its loop order.
  phys_island_remove_from_set(w, island);
  phys_island_add_to_set(w, island, set);
  // A split works on awake islands only, so the choice is dropped.
  if (w->split_candidate == island) w->split_candidate = PHYS_NONE;
  s->islands_slept++;
  phys_broadphase_update_shapes(w, w->islands[island].bodies, w->islands[island].body_count, 1);
  return true;
}

// Wakes everything in a sleeping set, which can hold several islands after phys_sleep_set_merge.
// The argument must be a sleeping set; its number is released at the end and must not be used
// afterwards.
void phys_island_wake(PhysicsWorld* w, u32 set) {
  PhysSim* s = phys_sim(w);
  u32 n = w->sets[set].count;
  phys_body_set_reserve(w, PHYS_SET_AWAKE, w->sets[PHYS_SET_AWAKE].count + n);
  w->woken = (PhysicsBodyRef*)phys_array_reserve(w, w->woken, w->woken_count, &w->woken_capacity, w->woken_count + n,
                                                 sizeof(PhysicsBodyRef));
  // The woken bodies are appended, so they fill the n awake rows from here on, and that range is
  // what the broadphase update gets.
  u32 first = w->sets[PHYS_SET_AWAKE].count;
  for (u32 k = 0; k < n; ++k) {
    PhysBodySet* src = &w->sets[set];
    u32 slot = src->bodies[k];
    phys_body_ref_push(w, &w->woken, &w->woken_count, &w->woken_capacity, slot);
    PhysBodyStateRow st = src->states[k];
    PhysMassRow m = src->masses[k];
    phys_body_set_push(w, PHYS_SET_AWAKE, slot, &st, &m, nullptr);
    // Without the reset, the time gathered before sleeping would count towards the next sleep.
    w->bodies[slot].sleep_time = 0.0f;
    for (u32 link = (u32)w->bodies[slot].contact_list; link != PHYS_NONE; link = phys_link_next_of(s, link)) {
      u32 c = link >> 1;
      // Restricted to the contacts parked when the island slept. One already moved through its
      // other body is no longer inactive, so it is not moved twice.
      if (s->contacts[c].set != PHYS_CONTACT_SET_INACTIVE || s->contacts[c].color != PHYS_NONE) continue;
      phys_contact_remove_inactive(w, c);
      phys_contact_push_awake(w, c);
    }
  }
  // The set's rows now live in the awake set; its own count goes to zero below.
  phys_broadphase_update_shapes(w, w->sets[PHYS_SET_AWAKE].bodies + first, n, 0);
  PhysBodySet* bs = &w->sets[set];
  PhysSetContacts* sc = phys_set_contacts(w, set);
  for (u32 k = 0; k < bs->contact_count; ++k) {
    PhysSleepContact e = sc->entries[k];
    PhysContact* ct = &s->contacts[e.contact];
    // The sleeping meaning of set and color_slot ends here; both are reset before the graph takes
    // the contact in with its saved impulses.
    ct->set = PHYS_CONTACT_SET_AWAKE;
    ct->color_slot = PHYS_NONE;
    // Every contact owns four samples, starting at four times its index, so contact 3 clears
    // entries 12 to 15.
    memset(&s->samples[(u64)e.contact * 4], 0, 4 * sizeof(f32));
    phys_graph_add(w, e.contact, &e.impulses);
    bs = &w->sets[set];
    sc = phys_set_contacts(w, set);
  }
  phys_joint_set_wake(w, set);
  bs = &w->sets[set];
  // Taking islands from the end means no other entry has to move. The set pointer is refreshed
  // because listing an island elsewhere may allocate.
  while (bs->island_count) {
    u32 island = (u32)bs->islands[bs->island_count - 1];
    phys_island_remove_from_set(w, island);
    phys_island_add_to_set(w, island, PHYS_SET_AWAKE);
    bs = &w->sets[set];
  }
  // The bodies and contacts live in the awake set now, so the old set is emptied before its
  // release.
  bs->contact_count = 0;
  bs->count = 0;
  phys_body_set_release(w, set);
  w->sets_woken++;
}

// Moves the sleeping set with fewer bodies into the other one: bodies, contacts, joints, islands.
void phys_sleep_set_merge(PhysicsWorld* w, u32 a, u32 b) {
  // Islands are not joined here, they only come to share a set, and from then on wake together.
  // The set with fewer bodies is emptied into the other and released; on a tie b goes into a.
  if (a == b) return;
  u32 big = w->sets[b].count > w->sets[a].count ? b : a;
  u32 small = big == a ? b : a;
  PhysSim* s = phys_sim(w);
  u32 n = w->sets[small].count;
  phys_body_set_reserve(w, big, w->sets[big].count + n);
  for (u32 k = 0; k < n; ++k) {
    PhysBodySet* src = &w->sets[small];
    PhysBodyStateRow st = src->states[k];
    PhysMassRow m = src->masses[k];
    phys_body_set_push(w, big, src->bodies[k], &st, &m, nullptr);
  }
  PhysSetContacts* from = phys_set_contacts(w, small);
  // Each contact is renumbered to its row in the receiving set, while the saved impulses travel
  // along in the copied entry.
  for (u32 k = 0; k < w->sets[small].contact_count; ++k) {
    PhysSleepContact e = from->entries[k];
    PhysSetContacts* to = phys_set_contacts(w, big);
    PhysBodySet* bs = &w->sets[big];
    to->entries = (PhysSleepContact*)phys_array_reserve(w, to->entries, bs->contact_count, &to->capacity,
                                                        bs->contact_count + 1, sizeof(PhysSleepContact));
    to->entries[bs->contact_count] = e;
    s->contacts[e.contact].set = big;
    s->contacts[e.contact].color_slot = bs->contact_count++;
    // Fetching the target's entry list may have grown the shared array, so the source pointer is
    // renewed.
    from = phys_set_contacts(w, small);
  }
  phys_joint_set_move(w, small, big);
  PhysBodySet* sm = &w->sets[small];
  while (sm->island_count) {
    u32 island = (u32)sm->islands[sm->island_count - 1];
    phys_island_remove_from_set(w, island);
    phys_island_add_to_set(w, island, big);
    sm = &w->sets[small];
  }
  sm->count = 0;
  sm->contact_count = 0;
  sm->joint_count = 0;
  w->sets[big].changed = 0;
  phys_body_set_release(w, small);
}

void phys_body_wake(PhysicsWorld* w, u32 slot) {
  // Wakes the whole set of the body, not just the body; awake and static bodies are left as they
  // are.
  i32 set = w->slots[slot].set;
  if (set >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)set);
}

// Ends a step's sleep handling: chooses the next split candidate from the lanes' proposals, then
// puts to sleep each awake island that no lane marked as staying awake. Lanes whose finalize_seq
// differs from seq hold results of another step and are ignored.
void phys_s8_sleep_islands(PhysicsWorld* w, u32 lanes, u64 seq) {
  PhysSim* s = w->sim;
  // The split candidate of the next step: the greatest sleep time, ties to the greater island.
  u32 best = PHYS_NONE;
  f32 best_time = 0.0f;
  for (u32 l = 0; l < lanes; ++l) {
    const PhysSimLane* ln = &s->lanes[l];
    if (ln->finalize_seq != seq || ln->split_island == PHYS_NONE) continue;
    // The rule for ties makes the choice independent of which lane saw which body: proposals of
    // 2.0 for island 5 and 2.0 for island 9 give 9 in either order. An empty best also lets a time
    // of zero win.
    if (ln->split_time > best_time || (ln->split_time == best_time && (best == PHYS_NONE || ln->split_island > best))) {
      best = ln->split_island;
      best_time = ln->split_time;
    }
  }
  // Stored even when sleeping is off, so islands are still split.
  w->split_candidate = best;
  if (!s->may_sleep) return;
  PhysBodySet* awake = &w->sets[PHYS_SET_AWAKE];
  u32 count = awake->island_count;
  u32 words = (count + 63) / 64;
  // Marks are addressed by the island's row in the awake set, so rows must hold still until they
  // are read. Going downwards, a sleeping island's gap is filled from a row already examined, and
  // lower rows keep their numbers.
  for (u32 pos = count; pos-- > 0;) {
    // Row 70 is bit 6 of word 1.
    u32 word = pos >> 6;
    u64 bit = 1ull << (pos & 63);
    bool keep = false;
    for (u32 l = 0; l < lanes && !keep; ++l) {
      const PhysSimLane* ln = &s->lanes[l];
      // A single mark from any lane keeps the island awake; a lane whose bitmap is too short for
      // this row has nothing to say about it.
      if (ln->finalize_seq == seq && word < ln->awake_island_words && word < words && (ln->awake_islands[word] & bit)) keep = true;
    }
    if (keep) continue;
    u32 island = (u32)w->sets[PHYS_SET_AWAKE].islands[pos];
    // The result is not needed: an island refused because of pending removals stays awake and is
    // looked at again by a later call.
    phys_island_sleep(w, island);
  }
}

QX_PHYS_NS_END
