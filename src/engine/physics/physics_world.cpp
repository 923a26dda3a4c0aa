/*
 * Builds and tears down the physics world, grows its tables, and keeps the dense rows of its body
 * sets. Creation makes one heap that holds the world record and its tables, adds separate arenas
 * for data that grows large, and sizes the per-lane records from the calling thread's lane group.
 * Set operations keep rows packed and the body slots pointing at them, growing storage through the
 * shared reserve functions. The getters at the end lend out the world's own result arrays.
 * Destruction first waits for lanes still inside a step, then frees the arenas, and frees the heap
 * last.
 */
#include "engine/physics/physics_world.h"

#include "engine/physics/physics_backend.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <immintrin.h>
#include <sched.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// ---- lanes -----------------------------------------------------------------------------------

u32 phys_lane_index(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->group_lane : 0;
}

u32 phys_lane_count(void) {
  ThreadContext* ctx = tctx_get();
  // A context with a lane count of zero also gives 1, so per-lane tables sized from this never
  // come out empty.
  return ctx && ctx->group_lanes ? ctx->group_lanes : 1;
}

// ---- growth ----------------------------------------------------------------------------------

void* phys_world_realloc(PhysicsWorld* world, void* block, u64 keep, u64 size, u64 align) {
  // The new block is taken before the old one is freed, so growing briefly needs room for both.
  // Bytes past keep are left unset for the caller to clear. Pointers into the old block are dead
  // afterwards.
  void* p = tlsf_alloc(world->heap, size, align, 0);
  QX_ASSERTF(p != nullptr, "physics: out of memory growing to %", size);
  if (block) {
    if (keep) memcpy(p, block, keep);
    tlsf_allocator_free(world->heap, block);
  }
  return p;
}

// Only the first count elements survive a move; everything after them is zeroed, even up to the
// old capacity. With capacity 16, count 10 and wanted 40, the capacity doubles to 64, 10 elements
// are copied and 54 are cleared.
void* phys_array_reserve(PhysicsWorld* world, void* array, u32 count, u32* capacity, u32 wanted, u32 element_size) {
  // The array test matters because a capacity can be set while no block exists yet; that case must
  // still allocate.
  if (array && wanted <= *capacity) return array;
  u32 cap = *capacity ? *capacity : PHYS_TABLE_START;
  while (cap < wanted) cap *= 2;
  u8* p = (u8*)phys_world_realloc(world, array, (u64)count * element_size, (u64)cap * element_size, 64);
  memset(p + (u64)count * element_size, 0, (u64)(cap - count) * element_size);
  *capacity = cap;
  return p;
}

void* phys_pool_reserve(Arena* arena, void* array, u32* capacity, u32 wanted, u32 element_size) {
  if (array && wanted <= *capacity) return array;
  // Without an array the stored capacity is ignored, so the first call allocates the full size
  // instead of only a tail.
  u32 have = array ? *capacity : 0;
  u32 cap = have ? have : PHYS_TABLE_START;
  while (cap < wanted) cap *= 2;
  // The extra 64 bytes leave room for the alignment of the first block.
  QX_ASSERTF(arena_available(arena) >= (u64)(cap - have) * element_size + 64, "physics: out of memory growing a pool to %",
             (u64)cap * element_size);
  // Later tails ask for alignment 1 so that they start exactly where the array ends. Growing from
  // 16 to 32 elements allocates just the 16 new ones.
  u8* tail = (u8*)arena_alloc(arena, (u64)(cap - have) * element_size, have ? 1 : 64, 0);
  // Any other allocation made in this arena after the array would leave a gap before the tail, and
  // the elements would no longer be contiguous.
  QX_ASSERTF(!have || tail == (u8*)array + (u64)have * element_size, "physics: a pool's arena holds something else");
  *capacity = cap;
  return have ? array : tail;
}

// Unlike a pool, the array moves when it grows, and the old block stays behind in the arena. The
// start size must be above zero, since doubling zero never reaches wanted.
void* phys_arena_array_grow(Arena* arena, void* array, u32 count, u32* capacity, u32 wanted, u32 element_size, u32 start) {
  if (array && wanted <= *capacity) return array;
  u32 cap = *capacity ? *capacity : start;
  while (cap < wanted) cap *= 2;
  u8* p = (u8*)arena_alloc(arena, (u64)cap * element_size, 64, 0);
  QX_ASSERTF(p != nullptr, "physics: out of memory growing an array to %", (u64)cap * element_size);
  if (array && count) memcpy(p, array, (u64)count * element_size);
  memset(p + (u64)count * element_size, 0, (u64)(cap - count) * element_size);
  *capacity = cap;
  return p;
}

// The world owns each arena made here, so a new one also needs its arena_destroy in
// phys_world_destroy.
static Arena* phys_arena(u64 reserve, const char* name) {
  Arena* a = arena_create_loc(reserve, PHYS_ARENA_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(a != nullptr, "physics: out of memory creating arena %", name);
  arena_set_name(a, name);
  return a;
}

static void phys_map_init(PhysicsWorld* world, PhysMap* map, u32 slots) {
  map->entries = (u64*)phys_world_realloc(world, nullptr, 0, sizeof(u64) * slots, 64);
  // Zero bytes would not do here: they would read as an entry with hash 0 and value 0, not as an
  // empty slot.
  memset(map->entries, 0xff, sizeof(u64) * slots);
  map->slots = slots;
  map->count = 0;
}

// ---- creation --------------------------------------------------------------------------------

static f32 phys_default_f32(f32 v, f32 d) { return v > 0.0f ? v : d; }

// A null desc gives a world with default settings and nothing reserved ahead. The backend pointer
// is stored as given, so it has to stay valid for as long as the world uses it.
PhysicsWorld* phys_world_create(const PhysicsWorldDesc* desc, const PhysicsBackend* backend) {
  PhysicsWorldDesc zero = {};
  if (!desc) desc = &zero;
  Tlsf* heap = tlsf_create_loc(PHYS_HEAP_RESERVE, PHYS_HEAP_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(heap != nullptr, "physics: out of memory creating the world heap");
  heap->name = "physics: world";
  // The record lives inside the heap it owns. Many fields are not assigned below and must start at
  // zero; phys_body_set_reserve, for one, tests body_rows and forces before anything has set them.
  PhysicsWorld* w = (PhysicsWorld*)tlsf_alloc(heap, sizeof(PhysicsWorld), 64, 1);
  QX_ASSERTF(w != nullptr, "physics: out of memory growing to %", (u64)sizeof(PhysicsWorld));
  w->backend = backend;
  w->heap = heap;
  // Has to be set before the trees are initialized further down, because they are handed this
  // allocator.
  tlsf_allocator(&w->allocator, heap);

  w->step_arena = phys_arena(PHYS_STEP_ARENA_RESERVE, "physics_step");
  w->gravity = desc->gravity;
  w->substep_count = desc->substep_count ? desc->substep_count : PHYS_DEFAULT_SUBSTEPS;
  // Zero, negative and NaN settings all fail the v > 0 test and take the default, so a setting of
  // exactly zero can't be requested through these fields.
  w->max_linear_speed = phys_default_f32(desc->max_linear_speed, PHYS_DEFAULT_MAX_LINEAR_SPEED);
  w->sleep_enabled = desc->sleep_disabled == 0;
  w->event_threshold = phys_default_f32(desc->event_threshold, PHYS_DEFAULT_EVENT_THRESHOLD);
  w->contact_hertz = phys_default_f32(desc->contact_hertz, PHYS_DEFAULT_CONTACT_HERTZ);
  w->contact_damping_ratio = phys_default_f32(desc->contact_damping_ratio, PHYS_DEFAULT_CONTACT_DAMPING);
  w->contact_speed = phys_default_f32(desc->contact_speed, PHYS_DEFAULT_CONTACT_SPEED);
  w->contact_threshold = phys_default_f32(desc->contact_threshold, PHYS_DEFAULT_CONTACT_THRESHOLD);
  w->average_materials = desc->average_materials;
  w->step_option = desc->step_option;
  u32 commands_per_lane = desc->commands_per_lane ? desc->commands_per_lane : PHYS_DEFAULT_COMMANDS_PER_LANE;

  // Every list head, tail and free index starts at -1.
  w->free_slot_head = w->free_slot_tail = -1;
  w->free_set_head = w->free_set_tail = -1;
  w->free_shape_head = w->free_shape_tail = -1;
  w->free_hull_instance = -1;
  w->free_island_head = -1;
  w->split_candidate = PHYS_NONE;
  w->set_capacity = PHYS_SET_CAPACITY_START;
  w->sets = (PhysBodySet*)phys_world_realloc(w, nullptr, 0, sizeof(PhysBodySet) * w->set_capacity, 64);
  memset(w->sets, 0, sizeof(PhysBodySet) * w->set_capacity);
  // The static and awake sets occupy indices 0 and 1 from the start, so the first set that
  // phys_body_set_create hands out is 2.
  w->set_count = PHYS_SET_COUNT_START;
  // The cleared value 0 would read as a link to set 0; -1 ends a list.
  w->sets[0].next_free = -1;
  w->sets[1].next_free = -1;
  // Needs the sets array from just above. The capacity is rounded up by doubling from 16, so 100
  // bodies reserve 128 rows.
  if (desc->body_capacity) phys_body_set_reserve(w, PHYS_SET_AWAKE, desc->body_capacity);

  // The lane count is fixed here for the life of the world. Lanes that later queue commands must
  // have an index below it, which phys_lane_commands asserts.
  w->lane_count = phys_lane_count();
  w->lane_commands = (PhysLaneCommands*)phys_world_realloc(w, nullptr, 0, sizeof(PhysLaneCommands) * w->lane_count, 64);
  memset(w->lane_commands, 0, sizeof(PhysLaneCommands) * w->lane_count);
  for (u32 i = 0; i < w->lane_count; ++i) {
    PhysLaneCommands* lc = &w->lane_commands[i];
    lc->arena = phys_arena(PHYS_COMMANDS_ARENA_RESERVE, "physics_commands");
    lc->commands = (PhysCommand*)arena_alloc(lc->arena, sizeof(PhysCommand) * commands_per_lane, 64, 0);
    lc->capacity = commands_per_lane;
    lc->prepared_arena = phys_arena(PHYS_PREPARED_ARENA_RESERVE, "physics_prepared");
  }
  w->step_lanes = (PhysStepLane*)phys_world_realloc(w, nullptr, 0, sizeof(PhysStepLane) * w->lane_count, 64);
  memset(w->step_lanes, 0, sizeof(PhysStepLane) * w->lane_count);
  for (u32 i = 0; i < w->lane_count; ++i) w->step_lanes[i].arena = phys_arena(PHYS_LANE_ARENA_RESERVE, "physics_lane");
  // Five counters, each on its own cache line.
  w->chunk_counters = (u64*)phys_world_realloc(w, nullptr, 0, 64 * PHYS_CHUNK_COUNTERS, 64);
  memset(w->chunk_counters, 0, 64 * PHYS_CHUNK_COUNTERS);
  // One 64-byte cache line per lane, so lanes writing their own part don't contend for a line.
  w->lane_scratch = phys_world_realloc(w, nullptr, 0, 64 * w->lane_count, 64);
  memset(w->lane_scratch, 0, 64 * w->lane_count);
  u64 claim_words = (u64)w->lane_count * PHYS_SOLVE_CHUNKS_PER_LANE * PHYS_CLAIM_ROWS;
  w->claim_rows = (u64*)phys_world_realloc(w, nullptr, 0, sizeof(u64) * claim_words, 64);
  memset(w->claim_rows, 0, sizeof(u64) * claim_words);

  w->mesh_rows_arena = phys_arena(PHYS_MESH_ROWS_RESERVE, "physics_mesh_rows");
  w->add_batch_arena = phys_arena(PHYS_ADD_BATCH_RESERVE, "physics_add_batch");
  w->contacts_arena = phys_arena(PHYS_CONTACTS_RESERVE, "physics_contacts");
  w->contact_samples_arena = phys_arena(PHYS_CONTACT_SAMPLES_RESERVE, "physics_contact_samples");
  w->contact_free_arena = phys_arena(PHYS_CONTACT_FREE_RESERVE, "physics_contact_free");
  w->touches_arena = phys_arena(PHYS_TOUCHES_RESERVE, "physics_touches");
  w->touch_free_arena = phys_arena(PHYS_TOUCH_FREE_RESERVE, "physics_touch_free");
  w->mesh_records_arena = phys_arena(PHYS_MESH_RECORDS_RESERVE, "physics_mesh_records");

  if (desc->contact_capacity) {
    u64 n = desc->contact_capacity;
    // The limit is tested first, then the space. One contact takes 2^30 / 9942053 = 108 bytes in
    // whole numbers, so 1000 contacts need 108000 bytes here, plus 16000 for samples and 4000 for
    // the free list.
    QX_ASSERTF(n <= PHYS_MAX_CONTACTS && arena_available(w->contacts_arena) >= n * PHYS_CONTACTS_RESERVE / PHYS_MAX_CONTACTS,
               "physics: out of memory reserving % contacts", n);
    w->contacts = arena_alloc(w->contacts_arena, n * (PHYS_CONTACTS_RESERVE / PHYS_MAX_CONTACTS), 64, 0);
    w->contact_samples = (f32*)arena_alloc(w->contact_samples_arena, n * 16, 64, 1);
    w->contact_free = (u32*)arena_alloc(w->contact_free_arena, n * 4, 64, 0);
    w->contact_capacity = (u32)n;
    u32 bits = 16;
    while (bits < n) bits *= 2;
    w->touch_bits = (u64*)phys_world_realloc(w, nullptr, 0, bits / 8, 64);
    memset(w->touch_bits, 0, bits / 8);
    w->touch_bit_capacity = bits;
  }
  if (desc->body_capacity) {
    w->islands = (PhysIsland*)phys_world_realloc(w, nullptr, 0, sizeof(PhysIsland) * desc->body_capacity, 64);
    memset(w->islands, 0, sizeof(PhysIsland) * desc->body_capacity);
    w->island_indices = (u32*)phys_world_realloc(w, nullptr, 0, sizeof(u32) * desc->body_capacity, 64);
    w->island_capacity = desc->body_capacity;
  }
  phys_tree_init(&w->trees[0], desc->body_capacity, &w->allocator);
  phys_tree_init(&w->trees[1], desc->body_capacity, &w->allocator);

  // At least two entries per reserved contact, so 3000 contacts need 6000 and get 8192. The 2ull
  // keeps the product in 64 bits for large capacities.
  u32 pairs = PHYS_PAIR_TABLE_MIN;
  while (pairs < 2ull * desc->contact_capacity) pairs *= 2;
  w->pair_table = (u64*)phys_world_realloc(w, nullptr, 0, sizeof(u64) * pairs, 64);
  memset(w->pair_table, 0xff, sizeof(u64) * pairs);
  w->pair_table_size = pairs;

  phys_map_init(w, &w->convex_map, PHYS_CONVEX_MAP_SLOTS);
  phys_map_init(w, &w->mesh_map, PHYS_MESH_MAP_SLOTS);
  phys_map_init(w, &w->terrain_map, PHYS_TERRAIN_MAP_SLOTS);
  for (u32 i = 0; i < PHYS_CONTACT_ROW_POOLS + PHYS_JOINT_ROW_POOLS; ++i) w->row_block_size[i] = PHYS_ROW_BLOCK_SIZE;
  w->identity_rotation = quat_identity();
  w->identity_scale = 1.0f;
  return w;
}

// Accepts null. The caller must make sure that no new step starts, because the wait only covers
// lanes already inside one.
void phys_world_destroy(PhysicsWorld* w) {
  if (!w) return;
  // Wait until every lane that entered a step has left it.
  for (;;) {
    bool done = false;
    for (u32 tries = 0; tries < 6; ++tries) {
      u32 a = __atomic_load_n(&w->in_flight_enter, __ATOMIC_SEQ_CST);
      u32 b = __atomic_load_n(&w->in_flight_leave, __ATOMIC_SEQ_CST);
      // The counters are only compared for equality, so it doesn't matter how large they have
      // grown. Equal values mean that each lane that entered has also left.
      if (a == b) {
        done = true;
        break;
      }
      _mm_pause();
      _mm_pause();
    }
    if (done) break;
    // After six short spins the thread gives up its time slice, so a lane that is still finishing
    // can run even when cores are scarce.
    sched_yield();
  }
  // The lane tables and the world record are heap memory, so every arena has to be destroyed while
  // they can still be read.
  for (u32 i = 0; i < w->lane_count; ++i) arena_destroy(w->lane_commands[i].arena);
  for (u32 i = 0; i < w->lane_count; ++i) arena_destroy(w->lane_commands[i].prepared_arena);
  for (u32 i = 0; i < w->lane_count; ++i) arena_destroy(w->step_lanes[i].arena);
  arena_destroy(w->mesh_rows_arena);
  arena_destroy(w->add_batch_arena);
  arena_destroy(w->contacts_arena);
  arena_destroy(w->contact_samples_arena);
  arena_destroy(w->contact_free_arena);
  arena_destroy(w->touches_arena);
  arena_destroy(w->touch_free_arena);
  arena_destroy(w->mesh_records_arena);
  arena_destroy(w->step_arena);
  // Frees the world record itself along with all its tables, so nothing may touch w after this.
  tlsf_destroy(w->heap);
}

// ---- body sets -------------------------------------------------------------------------------

void phys_body_set_reserve(PhysicsWorld* w, u32 set, u32 n) {
  PhysBodySet* s = &w->sets[set];
  if (s->capacity >= n && s->states) return;
  // The old capacity is kept in a local because each array below has to grow from the same
  // starting point; s->capacity is only updated at the end.
  u32 old = s->capacity;
  u32 cap = old ? old : PHYS_TABLE_START;
  while (cap < n) cap *= 2;
  u32 c = s->count;
  u32 keep_cap = old;
  s->states = (PhysBodyStateRow*)phys_array_reserve(w, s->states, c, &keep_cap, cap, sizeof(PhysBodyStateRow));
  // phys_array_reserve raises keep_cap to the new capacity. Without this reset the next array
  // would look large enough already and keep its old, smaller block.
  keep_cap = old;
  s->masses = (PhysMassRow*)phys_array_reserve(w, s->masses, c, &keep_cap, cap, sizeof(PhysMassRow));
  keep_cap = old;
  s->bodies = (u32*)phys_array_reserve(w, s->bodies, c, &keep_cap, cap, sizeof(u32));
  if (set == PHYS_SET_AWAKE) {
    keep_cap = old;
    s->velocities = (PhysVelocityRow*)phys_array_reserve(w, s->velocities, c, &keep_cap, cap, sizeof(PhysVelocityRow));
    // The dense body states and the forces follow the world's awake_capacity, which is updated
    // only after both have grown.
    keep_cap = w->awake_capacity;
    w->body_states = (PhysicsBodyState*)phys_array_reserve(w, w->body_states, w->body_state_count, &keep_cap, cap,
                                                           sizeof(PhysicsBodyState));
    // Per-body rows of the step: newly allocated and fully zeroed.
    if (w->body_rows) tlsf_allocator_free(w->heap, w->body_rows);
    w->body_rows = phys_world_realloc(w, nullptr, 0, 64ull * cap, 64);
    memset(w->body_rows, 0, 64ull * cap);
    // Forces are grown only if something has already allocated them; otherwise they stay null.
    if (w->forces) {
      keep_cap = w->awake_capacity;
      w->forces = (PhysForceRow*)phys_array_reserve(w, w->forces, c, &keep_cap, cap, sizeof(PhysForceRow));
    }
    w->awake_capacity = cap;
  }
  s->capacity = cap;
}

// Rebuilds the parts of a velocity row that derive from the body. Flags are replaced as a whole,
// so PHYS_ROW_FORCES and PHYS_ROW_SETTLING are dropped. A dynamic body with lock bits 0x300 and no
// speed limit of its own gets 0x301.
static void phys_fill_velocity_row(PhysVelocityRow* v, const PhysBodyStateRow* state, const PhysMassRow* mass, i32 type) {
  v->inv_mass = state->inv_mass;
  v->flags = (type == PHYSICS_BODY_DYNAMIC ? (u32)PHYS_ROW_DYNAMIC : 0u) | (state->flags & PHYS_ROW_LOCK_MASK) |
             ((mass->max_linear_speed > 0.0f || mass->max_angular_speed > 0.0f) ? (u32)PHYS_ROW_OWN_SPEED_LIMITS : 0u);
  v->delta_rotation = quat_identity();
}

// Appends a body and points its slot at the new row. The row arguments must not point into this
// same set, because reserving may free its arrays before they are read. To move a body between
// sets, push it first and then remove the old row, since removal may overwrite that row.
u32 phys_body_set_push(PhysicsWorld* w, u32 set, u32 body, const PhysBodyStateRow* state, const PhysMassRow* mass,
                       const PhysVelocityRow* velocity) {
  PhysBodySet* s = &w->sets[set];
  phys_body_set_reserve(w, set, s->count + 1);
  u32 row = s->count++;
  s->states[row] = *state;
  s->masses[row] = *mass;
  s->bodies[row] = body;
  s->changed = 0;
  if (set == PHYS_SET_AWAKE) {
    PhysVelocityRow v = {};
    if (velocity) v = *velocity;
    // Runs after the copy so that the inverse mass, flags and delta rotation come from the body,
    // while the speeds and delta position of a passed row are kept. Without a passed row those
    // start at zero.
    phys_fill_velocity_row(&v, state, mass, w->bodies[body].type);
    s->velocities[row] = v;
    // A body entering the awake set has no row in the dense body states yet.
    w->state_row_of_slot[body] = -1;
  }
  w->slots[body].set = (i32)set;
  w->slots[body].row = row;
  return row;
}

// Fills the gap with the last row, so row order is not kept. Removing row 1 of 5 moves row 4 into
// it and leaves 4 rows. A loop that removes while walking upward must look at the same row again.
// The removed body's own slot is left as it was.
void phys_body_set_remove(PhysicsWorld* w, u32 set, u32 row) {
  PhysBodySet* s = &w->sets[set];
  QX_ASSERTF(row < s->count, "physics: row % is past the % rows of set %", row, s->count, set);
  u32 last = s->count - 1;
  if (row != last) {
    s->states[row] = s->states[last];
    s->masses[row] = s->masses[last];
    s->bodies[row] = s->bodies[last];
    if (set == PHYS_SET_AWAKE) {
      s->velocities[row] = s->velocities[last];
      // The flag was just copied from the last row, so it tells whether the moved body has a force
      // row worth copying.
      if (w->forces && (s->velocities[row].flags & PHYS_ROW_FORCES)) w->forces[row] = w->forces[last];
    }
    // bodies[row] already names the moved body here, so this corrects its slot and not that of the
    // removed one.
    w->slots[s->bodies[row]].row = row;
  }
  s->count = last;
  s->changed = 0;
}

// Takes the oldest released set, or a new index if none is free. Growing moves the whole sets
// array, so no PhysBodySet pointer may be held across this call.
u32 phys_body_set_create(PhysicsWorld* w) {
  u32 set;
  if (w->free_set_head >= 0) {
    set = (u32)w->free_set_head;
    w->free_set_head = w->sets[set].next_free;
    if (w->free_set_head < 0) w->free_set_tail = -1;
  } else {
    if (w->set_count == w->set_capacity) {
      u32 cap = w->set_capacity < PHYS_TABLE_START ? PHYS_TABLE_START : w->set_capacity * 2;
      w->sets = (PhysBodySet*)phys_world_realloc(w, w->sets, sizeof(PhysBodySet) * w->set_count, sizeof(PhysBodySet) * cap, 64);
      // Fresh sets need null arrays and zero capacity, which phys_body_set_reserve relies on for
      // the first allocation.
      memset(w->sets + w->set_count, 0, sizeof(PhysBodySet) * (cap - w->set_count));
      w->set_capacity = cap;
    }
    set = w->set_count++;
  }
  PhysBodySet* s = &w->sets[set];
  // Only the counts and links are reset. A reused set keeps its row arrays and capacity, so
  // filling it again may need no allocation.
  s->count = 0;
  s->changed = 0;
  s->next_free = -1;
  s->live = 1;
  s->island_count = 0;
  s->contact_count = 0;
  s->joint_count = 0;
  w->sleeping_set_count++;
  return set;
}

void phys_body_set_release(PhysicsWorld* w, u32 set) {
  // The static and awake sets can't be released, and the bodies must have been removed or moved
  // out first.
  QX_ASSERTF(set >= PHYS_SET_FIRST_SLEEPING && set < w->set_count && w->sets[set].count == 0,
             "physics: freeing a non-empty or fixed set");
  PhysBodySet* s = &w->sets[set];
  s->count = 0;
  s->island_count = 0;
  s->contact_count = 0;
  s->joint_count = 0;
  s->changed = 0;
  s->live = 0;
  s->next_free = -1;
  // Released sets join at the tail while creation takes from the head, so indices are reused in
  // the order they were freed.
  if (w->free_set_tail >= 0) {
    w->sets[w->free_set_tail].next_free = (i32)set;
  } else {
    w->free_set_head = (i32)set;
  }
  w->free_set_tail = (i32)set;
  w->sleeping_set_count--;
}

// ---- result getters --------------------------------------------------------------------------

const PhysicsStepStats* phys_world_get_stats(PhysicsWorld* w) { return w ? &w->stats : nullptr; }
const f64* phys_world_get_step_times(PhysicsWorld* w) { return w ? w->step_times : nullptr; }

// Lends the world's own array, which moves when the awake set grows, so fetch the pointer again
// after the world has changed. A null world gives null and a count of 0.
const PhysicsBodyState* phys_world_get_body_states(PhysicsWorld* w, u32* out_count) {
  if (out_count) *out_count = w ? w->body_state_count : 0;
  return w ? w->body_states : nullptr;
}

const PhysicsBodyRef* phys_world_get_slept_bodies(PhysicsWorld* w, u32* out_count) {
  if (out_count) *out_count = w ? w->slept_count : 0;
  return w ? w->slept : nullptr;
}

const PhysicsBodyRef* phys_world_get_woken_bodies(PhysicsWorld* w, u32* out_count) {
  if (out_count) *out_count = w ? w->woken_count : 0;
  return w ? w->woken : nullptr;
}

const PhysicsCreatedBody* phys_world_get_created_bodies(PhysicsWorld* w, u32* out_count) {
  if (out_count) *out_count = w ? w->created_count : 0;
  return w ? w->created : nullptr;
}

PhysicsContactEvents* phys_world_get_contact_events(PhysicsWorld* w, PhysicsContactEvents* out) {
  if (!out) return out;
  // Clearing before the world test means that a null world still yields empty lists, not leftover
  // values.
  memset(out, 0, sizeof(*out));
  if (!w) return out;
  out->begin = w->contact_begin;
  out->end = w->contact_end;
  out->hit = w->contact_hit;
  out->begin_count = w->contact_begin_count;
  out->end_count = w->contact_end_count;
  out->hit_count = w->contact_hit_count;
  return out;
}

PhysicsSensorEvents* phys_world_get_sensor_events(PhysicsWorld* w, PhysicsSensorEvents* out) {
  if (!out) return out;
  memset(out, 0, sizeof(*out));
  if (!w) return out;
  out->begin = w->sensor_begin;
  out->end = w->sensor_end;
  out->begin_count = w->sensor_begin_count;
  out->end_count = w->sensor_end_count;
  return out;
}

void phys_world_set_contact_reports(PhysicsWorld* w, u32 on) {
  if (w) w->contact_reports = on != 0;
}

// Each lane gets its own buffer, picked by its index, so lanes can queue commands without a lock.
PhysLaneCommands* phys_lane_commands(PhysicsWorld* w) {
  u32 lane = phys_lane_index();
  QX_ASSERTF(lane < w->lane_count, "physics: lane % is past the world's % thread slots", lane, w->lane_count);
  return &w->lane_commands[lane];
}

// Marks only the calling lane's buffer but returns the start of the array for all lanes, not the
// marked entry.
PhysLaneCommands* phys_world_mark_lane_commands(PhysicsWorld* w) {
  if (!w) return nullptr;
  phys_lane_commands(w)->marked = 1;
  return w->lane_commands;
}

QX_PHYS_NS_END
