// Deferred commands: lane buffers, the lane-local index, regions and application.
#include "engine/ecs/ecs_commands.h"

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_spawn.h"

static constexpr u32 ECS_ARRAY_INITIAL = 8;
static constexpr u32 ECS_WRITE_MARKS_MERGE_INITIAL = 32;

// ---------------------------------------------------------------------------------------------
// Growable arrays and lane buffers

void* ecs_array_push(EcsArray* a, u32 element_size) {
  // Capacity goes 0, 8, 16 and so on, and a limit cuts the last step: with a limit of 20 it goes
  // 8, 16, 20. The returned slot is for the caller to fill, and its address holds until the next
  // push, which may move the array.
  if (a->count == a->capacity) {
    u32 cap = a->capacity ? a->capacity * 2 : ECS_ARRAY_INITIAL;
    if (a->limit && cap > a->limit) cap = a->limit;
    // At the limit the clamped capacity equals the count, so growth that gains nothing stops here.
    QX_ASSERTF(cap > a->count, "ecs: a command array is full at its limit of % entries", a->limit);
    a->data = a->allocator->realloc(a->allocator->ctx, a->data, (u64)cap * element_size, 0);
    a->capacity = cap;
  }
  return (u8*)a->data + (u64)element_size * a->count++;
}

// Forgets the storage without freeing it; ecs_lane_commands_reset has already rewound the arena it
// came from.
static void ecs_array_clear(EcsArray* a, Allocator* allocator) {
  a->data = nullptr;
  a->count = 0;
  a->capacity = 0;
  a->limit = 0;
  a->allocator = allocator;
}

// Rewinding the arena drops the command blocks, the payloads and the arrays at once, so the arrays
// must forget their pointers too. The index has its own allocator and keeps its table;
// ecs_apply_commands_of retires its entries.
void ecs_lane_commands_reset(EcsLaneCommands* lane) {
  arena_reset(lane->buffer_arena);
  ecs_array_clear(&lane->blocks, &lane->buffer_allocator);
  ecs_array_clear(&lane->spawns, &lane->buffer_allocator);
  ecs_array_clear(&lane->write_marks, &lane->buffer_allocator);
  lane->command_count = 0;
}

// Each lane gets its own buffer by its index, which is what lets lanes queue at the same time
// without a lock.
EcsLaneCommands* ecs_lane_commands(EcsWorld* w) {
  u32 lane = ecs_lane_index();
  QX_ASSERTF(lane < (u32)w->lane_count, "ecs: lane % has no command buffer (the world was made with % lanes)", lane,
             w->lane_count);
  return &w->lanes[lane];
}

Allocator* ecs_cmd_allocator(EcsWorld* w) { return &ecs_lane_commands(w)->buffer_allocator; }

// ---------------------------------------------------------------------------------------------
// Queueing and the index

u32 ecs_cmd_push(EcsLaneCommands* lane, const EcsCommand* command) {
  // Commands sit in fixed-size blocks, so a command never moves once pushed; only the array of
  // block pointers is reallocated. A block is added when the next position lies past the last one,
  // and blocks kept from an earlier application are filled again first.
  if (lane->command_count / ECS_CMD_BLOCK_SIZE == lane->blocks.count) {
    EcsCommand* block = (EcsCommand*)lane->buffer_allocator.alloc(lane->buffer_allocator.ctx,
                                                                  sizeof(EcsCommand) * ECS_CMD_BLOCK_SIZE, 16, 0);
    *(EcsCommand**)ecs_array_push(&lane->blocks, sizeof(EcsCommand*)) = block;
  }
  *ecs_cmd_at(lane, lane->command_count) = *command;
  return lane->command_count++;
}

// Mixes the pair with the splitmix64 finalizer so that the low bits, which pick the slot, depend
// on both ids. The shift drops the upper half of the entity, which costs at most a collision, as
// lookups compare the full ids.
static inline u64 ecs_cmd_pair_hash(u64 entity, u64 component) {
  u64 x = (component ^ (entity << 32)) + 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

void ecs_cmd_index_put(EcsWorld* w, EcsLaneCommands* lane, u64 entity, u64 component, u32 position) {
  QX_UNUSED(w);
  u32 stamp = (u32)lane->index_stamp;
  // Keeps at least half the slots free, so a probe always meets a free slot and ends. With 31
  // pairs in use 64 slots are enough; with 32 the need is 66 and the table doubles to 128. The
  // capacity must be a power of two because slots are picked with a mask.
  if (lane->index_capacity < 2 * lane->index_used + 2) {
    u32 cap = lane->index_capacity ? lane->index_capacity : ECS_CMD_INDEX_INITIAL;
    while (cap < 2 * lane->index_used + 2) cap *= 2;
    EcsCmdIndexEntry* entries = (EcsCmdIndexEntry*)lane->index_allocator.alloc(
        lane->index_allocator.ctx, sizeof(EcsCmdIndexEntry) * (u64)cap, 16, 1);
    // Stamp 0 is that of a slot never filled, so the lane's own stamp has to leave 0 before the
    // first entry goes in.
    if (lane->index_stamp == 0) lane->index_stamp = 1;
    u32 new_stamp = (u32)lane->index_stamp;
    for (u32 i = 0; i < lane->index_capacity; i++) {
      EcsCmdIndexEntry e = lane->command_index[i];
      // Entries with another stamp belong to commands already applied and are left behind.
      if (e.stamp != stamp) continue;
      // An entry stores just a position, so its key is read back from the command, which must
      // still be in the buffer.
      const EcsCommand* c = ecs_cmd_at(lane, e.position);
      u32 slot = (u32)ecs_cmd_pair_hash(c->entity, c->component) & (cap - 1);
      while (entries[slot].stamp == new_stamp) slot = (slot + 1) & (cap - 1);
      entries[slot].stamp = new_stamp;
      entries[slot].position = e.position;
    }
    lane->command_index = entries;
    lane->index_capacity = cap;
    // The stamp may just have gone from 0 to 1, and the insertion below has to use the new one.
    stamp = new_stamp;
  }
  u32 mask = lane->index_capacity - 1;
  u32 slot = (u32)ecs_cmd_pair_hash(entity, component) & mask;
  // Linear probing: a slot with another stamp counts as empty and ends the search. Entries are not
  // removed one by one, so no gap can open in the middle of a chain.
  while (lane->command_index[slot].stamp == stamp) {
    const EcsCommand* c = ecs_cmd_at(lane, lane->command_index[slot].position);
    if (c->entity == entity && c->component == component) {
      // The index follows the newest command for a pair. The older command stays in the buffer and
      // is still applied in its turn.
      lane->command_index[slot].position = position;
      return;
    }
    slot = (slot + 1) & mask;
  }
  lane->command_index[slot].stamp = stamp;
  lane->command_index[slot].position = position;
  lane->index_used++;
}

// Returns the position of the newest command this lane queued for the pair, or ECS_CMD_NONE.
// Commands of other lanes are not seen.
u32 ecs_cmd_find(const EcsLaneCommands* lane, u64 entity, u64 component) {
  // Without a table the mask below would wrap to all ones.
  if (lane->index_capacity == 0) return ECS_CMD_NONE;
  u32 stamp = (u32)lane->index_stamp;
  u32 mask = lane->index_capacity - 1;
  for (u32 slot = (u32)ecs_cmd_pair_hash(entity, component) & mask; lane->command_index[slot].stamp == stamp;
       slot = (slot + 1) & mask) {
    u32 pos = lane->command_index[slot].position;
    const EcsCommand* c = ecs_cmd_at(lane, pos);
    if (c->entity == entity && c->component == component) return pos;
  }
  return ECS_CMD_NONE;
}

// The payload is copied into the lane's arena, so the caller's memory is free after the call. A
// null payload or a size of 0 queues a command with a null payload.
u32 ecs_cmd_queue(EcsWorld* w, u32 kind, u64 entity, u64 component, const void* payload, u32 size) {
  EcsLaneCommands* lane = ecs_lane_commands(w);
  EcsCommand c = {kind, entity, component, nullptr, 0};
  if (payload && size) {
    c.payload = lane->buffer_allocator.alloc(lane->buffer_allocator.ctx, size, 16, 0);  // fully overwritten
    memcpy(c.payload, payload, size);
    c.payload_size = size;
  }
  u32 pos = ecs_cmd_push(lane, &c);
  ecs_cmd_index_put(w, lane, entity, component, pos);
  return pos;
}

EcsCommand* ecs_cmd_view(const EcsLaneCommands* lane, u32 first, u32 count, Allocator* allocator) {
  // A range inside one block is returned in place; one that crosses a boundary is copied, since
  // blocks are not adjacent in memory. Were blocks 4 long, positions 2 and 3 would share one while
  // 3 and 4 would need the copy. The count of 0 is tested first because first + count - 1 could
  // wrap.
  if (count == 0 || (first >> ECS_CMD_BLOCK_SHIFT) == ((first + count - 1) >> ECS_CMD_BLOCK_SHIFT))
    return ecs_cmd_at(lane, first);
  EcsCommand* copy = (EcsCommand*)allocator->alloc(allocator->ctx, sizeof(EcsCommand) * (u64)count, 16, 0);
  for (u32 i = 0; i < count; i++) copy[i] = *ecs_cmd_at(lane, first + i);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Regions and deferred calls

void ecs_begin(EcsWorld* w) {
  // Called by each lane of the region. The first lane raises the deferring flag before the sync,
  // so no lane gets past it and starts queueing while the flag is still down.
  EcsLaneCommands* lane = ecs_lane_commands(w);
  lane->in_region = 1;
  if (ecs_lane_first()) ecs_store_release(&w->deferring, 1);
  ecs_lane_sync();
  ecs_lane_commands_reset(lane);
}

void ecs_end(EcsWorld* w) {
  // Waits for the lanes to finish queueing before their buffers are read.
  ecs_lane_sync();
  ecs_lane_commands(w)->in_region = 0;
  ecs_apply_spawns(w);
  // Write marks go first because they point at matches and tables, and applying commands may
  // release tables that became empty. The flag drops before the commands run, so an ecs_defer_call
  // made by one of them runs at once instead of being added to a buffer that is being walked.
  if (ecs_lane_first()) {
    ecs_apply_write_marks(w);
    ecs_store_release(&w->deferring, 0);
    ecs_apply_commands(w);
  }
  // Holds the other lanes until the first has applied everything.
  ecs_lane_sync();
}

void ecs_defer_call(EcsWorld* w, EcsDeferredFn fn, const void* data, u32 size) {
  // Outside a region the function runs right away on the caller's own data. Inside one it gets a
  // copy, so it can't pass results back through data.
  if (!w->deferring) {
    fn(w, (void*)data);
    return;
  }
  EcsLaneCommands* lane = ecs_lane_commands(w);
  Allocator* a = &lane->buffer_allocator;
  EcsDeferredCall* call = (EcsDeferredCall*)a->alloc(a->ctx, sizeof(EcsDeferredCall), 16, 1);
  call->fn = fn;
  if (data && size) {
    call->data = a->alloc(a->ctx, size, 16, 0);
    memcpy(call->data, data, size);
  }
  // Pushed without an index entry, since it has no entity and component to be found by. Its
  // position still fixes when it runs relative to the lane's other commands.
  EcsCommand c = {ECS_CMD_CALL, 0, 0, call, size};
  ecs_cmd_push(lane, &c);
}

// ---------------------------------------------------------------------------------------------
// Pre-sizing plan

static inline bool ecs_is_add_or_set(u32 kind) { return kind == ECS_CMD_ADD || kind == ECS_CMD_SET; }

// The end of the add/set run of one entity that starts at position i.
static u32 ecs_cmd_run_end(const EcsLaneCommands* lane, u32 i) {
  // For add A to e1, set B on e1, add A to e2, starting at 0, the end is 2. Treating the run as
  // one lets the entity's row move once instead of once per component.
  u64 entity = ecs_cmd_at(lane, i)->entity;
  u32 j = i + 1;
  while (j < lane->command_count) {
    const EcsCommand* c = ecs_cmd_at(lane, j);
    if (!ecs_is_add_or_set(c->kind) || c->entity != entity) break;
    j++;
  }
  return j;
}

// A group made from a run reads its ids from the commands, one made from a set block from the
// block's id list, so the two kinds can match each other.
static inline u64 ecs_group_component(const EcsTransitionGroup* g, u32 i) {
  return g->commands ? g->commands[i].component : g->components[i];
}

// Whether a group has this key: the table left and the component list (from commands or ids).
static bool ecs_group_matches(const EcsTransitionGroup* g, const EcsTable* table, const EcsCommand* commands,
                              const u64* components, u32 n) {
  // The order of the list counts: adding A then B and adding B then A are two groups.
  if (g->table != table || g->component_count != n) return false;
  for (u32 i = 0; i < n; i++) {
    u64 c = commands ? commands[i].component : components[i];
    if (ecs_group_component(g, i) != c) return false;
  }
  return true;
}

i32 ecs_transition_group_find(EcsTransitionGroup* groups, i32* group_count, i32 add, i32 hint, const EcsTable* table,
                              const EcsCommand* commands, const u64* components, u32 n) {
  // The hinted group is tried before the linear search, which makes a stretch of equal batches
  // cheap.
  if (hint >= 0 && ecs_group_matches(&groups[hint], table, commands, components, n)) return hint;
  for (i32 g = 0; g < *group_count; g++)
    if (ecs_group_matches(&groups[g], table, commands, components, n)) return g;
  // The group array has a fixed size. When it is full the caller gets -1, and that batch goes
  // without a group.
  if (!add || *group_count >= (i32)ECS_CMD_PLAN_GROUPS) return -1;
  i32 g = (*group_count)++;
  groups[g].table = (EcsTable*)table;
  groups[g].commands = commands;
  groups[g].components = components;
  groups[g].component_count = n;
  groups[g].entity_count = 0;
  groups[g].used = 0;
  return g;
}

// An entity without a record or a table counts as being in the root table, so new entities group
// together.
static EcsTable* ecs_table_or_root(const EcsWorld* w, u64 entity) {
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  return (r && r->table) ? r->table : w->root_table;
}

EcsCmdPlan ecs_cmd_plan(Allocator* scratch, EcsWorld* w) { return ecs_cmd_plan_of(scratch, w, 0, w->lane_count); }

EcsCmdPlan ecs_cmd_plan_of(Allocator* scratch, EcsWorld* w, i32 lane_begin, i32 lane_end) {
  EcsCmdPlan plan = {};
  u64 total = 0;
  for (i32 l = lane_begin; l < lane_end; l++) total += w->lanes[l].command_count;
  // Taken before set blocks add their entities to total: batch_groups needs at most one entry per
  // command, not per entity.
  u64 commands = total;
  for (i32 l = lane_begin; l < lane_end && total < ECS_CMD_PLAN_THRESHOLD; l++) {
    const EcsLaneCommands* lane = &w->lanes[l];
    for (u32 i = 0; i < lane->command_count && total < ECS_CMD_PLAN_THRESHOLD; i++) {
      const EcsCommand* c = ecs_cmd_at(lane, i);
      if (c->kind == ECS_CMD_SET_BLOCK) total += ((const EcsSetBlockCmd*)c->payload)->count;
    }
  }
  // Below the threshold the plan stays empty, and its null groups pointer tells the application to
  // work without hints.
  if (total < ECS_CMD_PLAN_THRESHOLD) return plan;
  plan.groups = (EcsTransitionGroup*)scratch->alloc(scratch->ctx, sizeof(EcsTransitionGroup) * ECS_CMD_PLAN_GROUPS, 16, 1);
  plan.batch_groups = (i32*)scratch->alloc(scratch->ctx, sizeof(i32) * (commands ? commands : 1), 16, 0);
  i32 last = -1;
  for (i32 l = lane_begin; l < lane_end; l++) {
    const EcsLaneCommands* lane = &w->lanes[l];
    u32 i = 0;
    while (i < lane->command_count) {
      const EcsCommand* c = ecs_cmd_at(lane, i);
      if (ecs_is_add_or_set(c->kind)) {
        u32 j = ecs_cmd_run_end(lane, i);
        const EcsCommand* view = ecs_cmd_view(lane, i, j - i, scratch);
        // The table is the one the entity is in before commands are applied, so the counts are
        // estimates; ecs_apply_add_batch uses them just to size tables.
        i32 g = ecs_transition_group_find(plan.groups, &plan.group_count, 1, last, ecs_table_or_root(w, c->entity),
                                          view, nullptr, j - i);
        if (g >= 0) plan.groups[g].entity_count++;
        // Stored even when it is -1, because the application finds a run's group by counting runs.
        plan.batch_groups[plan.batch_count++] = g;
        last = g;
        i = j;
        continue;
      }
      if (c->kind == ECS_CMD_SET_BLOCK) {
        const EcsSetBlockCmd* b = (const EcsSetBlockCmd*)c->payload;
        const EcsTable* prev_table = nullptr;
        i32 g = -1;
        for (u32 k = 0; k < b->count; k++) {
          EcsTable* t = ecs_table_or_root(w, b->ids[k]);
          // Neighbouring ids in the same table reuse the group found for the first of them.
          if (k == 0 || t != prev_table)
            g = ecs_transition_group_find(plan.groups, &plan.group_count, 1, -1, t, nullptr, b->components,
                                          b->column_count);
          prev_table = t;
          if (g >= 0) plan.groups[g].entity_count++;
        }
      }
      i++;
    }
  }
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Application

void ecs_apply_add_batch(EcsWorld* w, const EcsCommand* commands, u32 count, i32 hint) {
  // Works in three steps: follow the table edges for the whole run, move the row once to the final
  // table, then copy the values in.
  if (count == 0) return;
  u64 entity = commands[0].entity;
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r) return;
  EcsTable* root = w->root_table;
  EcsTable* t0 = r->table ? r->table : root;
  EcsTable* t = t0;
  for (u32 k = 0; k < count; k++) {
    const EcsCommand* c = &commands[k];
    EcsTable* target;
    // Setting a component the table already has changes no table; the rest go along the edge for
    // that component.
    if (c->kind == ECS_CMD_SET && t != root && ecs_table_has(t, c->component)) target = t;
    else target = ecs_table_add_edge(w, t, c->component)->target;
    if (target != t) {
      // Tables passed on the way get the tick changes of a row arriving and leaving, though the
      // row never lands there. Slot 0 of ticks belongs to the table's rows, and column i has slot
      // i + 1.
      target->ticks[0]++;
      if (t != root) {
        if (t != t0) t->ticks[0]++;
        for (i32 i = 0; i < t->column_count; i++) {
          i32 tc = ecs_table_column_index(target, t->columns[i].info->id);
          // Columns carried over are marked changed in the target when the two tables' ticks
          // differ.
          if (tc >= 0 && target->ticks && t->ticks && target->ticks[tc + 1] != t->ticks[i + 1])
            ecs_table_mark_changed(w, target, tc);
        }
      }
    }
    if (c->kind == ECS_CMD_SET) ecs_table_mark_changed(w, target, ecs_table_column_index(target, c->component));
    t = target;
  }
  if (t != t0) {
    // Makes room for the whole group at its first batch: with 100 rows, a capacity of 128 and a
    // hint of 50, the table grows to 150. Tables with spawn rows outstanding are left at their
    // size.
    if (hint != 0 && t->spawn_rows == 0 && t->capacity < t->count + hint) ecs_table_grow(w, t, t->count + hint);
    // The walk already counted an arrival at t; that one is taken back before the actual move or
    // append.
    t->ticks[0]--;
    if (r->table) ecs_table_move_row(w, entity, t, t0, r->row, nullptr, 0);
    else ecs_table_append(w, t, entity);
  }
  if (!r->table) return;
  // Values go in after the move because the row is final only now. They are copied in queue order,
  // so the last set of a component wins.
  for (u32 k = 0; k < count; k++) {
    const EcsCommand* c = &commands[k];
    if (c->kind != ECS_CMD_SET || !c->payload) continue;
    EcsComponentInfo* info = ecs_component_info_try(w, c->component);
    // Components without data and payloads shorter than the component are skipped; of a longer
    // payload just the component's size is copied.
    if (!info || !info->size || c->payload_size < info->size) continue;
    i32 col = ecs_table_column_index(t, c->component);
    if (col >= 0) memcpy(ecs_table_column_row(t, r->row, col), c->payload, info->size);
  }
}

void ecs_apply_commands(EcsWorld* w) { ecs_apply_commands_of(w, 0, w->lane_count); }

// Applies the lanes in index order and each lane's commands in queue order, so the outcome doesn't
// depend on which lane queued first. The plan and the copied views live in a temporary scope that
// ends with the call.
void ecs_apply_commands_of(EcsWorld* w, i32 lane_begin, i32 lane_end) {
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(1));
  Allocator scratch;
  arena_allocator(&scratch, scope.arena);
  EcsCmdPlan plan = ecs_cmd_plan_of(&scratch, w, lane_begin, lane_end);
  i32 batch = 0;
  for (i32 l = lane_begin; l < lane_end; l++) {
    EcsLaneCommands* lane = &w->lanes[l];
    // A lane that queued nothing keeps its line as it is: it was written last on that lane.
    if (lane->command_count == 0 && lane->index_used == 0) continue;
    u32 i = 0;
    while (i < lane->command_count) {
      const EcsCommand* c = ecs_cmd_at(lane, i);
      switch (c->kind) {
        case ECS_CMD_CREATE:
          ecs_entity_make_alive(w, c->entity, w->id_allocator);
          break;
        case ECS_CMD_ADD:
        case ECS_CMD_SET: {
          u32 j = ecs_cmd_run_end(lane, i);
          // Counted before the alive test, so runs of dead entities keep the counter in step with
          // plan.batch_groups.
          i32 b = batch++;
          if (ecs_is_alive(w, c->entity)) {
            i32 hint = 0;
            if (plan.groups) {
              i32 g = plan.batch_groups[b];
              // The first applied batch of a group takes the hint for all of it; later ones pass 0
              // and don't ask for the growth again.
              if (g >= 0 && !plan.groups[g].used) {
                hint = plan.groups[g].entity_count;
                plan.groups[g].used = 1;
              }
            }
            ecs_apply_add_batch(w, ecs_cmd_view(lane, i, j - i, &scratch), j - i, hint);
          }
          i = j;
          continue;
        }
        case ECS_CMD_REMOVE:
          ecs_remove(w, c->entity, c->component);
          break;
        case ECS_CMD_DESTROY:
          ecs_entity_destroy(w, c->entity);
          break;
        case ECS_CMD_SET_BLOCK: {
          const EcsSetBlockCmd* b = (const EcsSetBlockCmd*)c->payload;
          ecs_set_block_apply(w, b->ids, b->count, b->components, b->values, b->column_count,
                              plan.groups ? &plan : nullptr);
          break;
        }
        case ECS_CMD_CALL: {
          const EcsDeferredCall* call = (const EcsDeferredCall*)c->payload;
          // Runs at its place in the queue, so it sees the effect of the commands before it and
          // not of those after.
          call->fn(w, call->data);
          break;
        }
        default:
          break;
      }
      i++;
    }
    // Moving the stamp on empties the whole index without touching its slots. The blocks stay
    // allocated, and ecs_cmd_push fills them again from position 0.
    lane->index_stamp++;
    lane->command_count = 0;
    lane->index_used = 0;
  }
  ecs_tables_release_empty(w);
  temp_scope_end(&scope);
}

void ecs_apply_write_marks(EcsWorld* w) {
  u32 total = 0;
  for (i32 l = 0; l < w->lane_count; l++) total += w->lanes[l].write_marks.count;
  // Returns before the tick code below, so a region without marks leaves the world's tick as it
  // was.
  if (total == 0) return;
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  Allocator scratch;
  arena_allocator(&scratch, scope.arena);
  EcsArray merged = {};
  merged.allocator = &scratch;
  for (i32 l = 0; l < w->lane_count; l++) {
    EcsArray* marks = &w->lanes[l].write_marks;
    for (u32 i = 0; i < marks->count; i++) {
      const EcsWriteMark* m = &((const EcsWriteMark*)marks->data)[i];
      EcsWriteMark* found = nullptr;
      for (u32 k = 0; k < merged.count && !found; k++)
        if (((EcsWriteMark*)merged.data)[k].match == m->match) found = &((EcsWriteMark*)merged.data)[k];
      // Several lanes can mark the same match; their term bits are joined, so 0b01 and 0b10 become
      // one mark of 0b11.
      if (found) {
        found->terms |= m->terms;
      } else {
        if (merged.capacity == 0) {
          merged.data = scratch.alloc(scratch.ctx, sizeof(EcsWriteMark) * ECS_WRITE_MARKS_MERGE_INITIAL, 16, 0);
          merged.capacity = ECS_WRITE_MARKS_MERGE_INITIAL;
        }
        *(EcsWriteMark*)ecs_array_push(&merged, sizeof(EcsWriteMark)) = *m;
      }
    }
    marks->count = 0;
  }
  u64 tick = ecs_lane_tick(w);
  for (u32 k = 0; k < merged.count; k++) {
    const EcsWriteMark* m = &((const EcsWriteMark*)merged.data)[k];
    EcsTable* t = m->match->table;
    // Clears the lowest set bit each round: terms of 0b101 visits slots 0 and 2. Slots come in
    // rising order, so the first one out of range ends the loop.
    for (u32 bits = m->terms; bits; bits &= bits - 1) {
      u32 slot = (u32)__builtin_ctz(bits);
      if (slot >= ECS_QUERY_MAX_TERMS) break;
      // A negative column means the term has no column in this table.
      i32 col = m->match->columns[slot];
      if (col >= 0 && t->ticks) ecs_table_set_column_tick(t, col, tick);
    }
  }
  ThreadContext* ctx = tctx_get();
  bool own_tick = ctx && ctx->lane < (u32)w->lane_count && w->lane_ticks[(ctx->lane) * ECS_LANE_SLOT_STRIDE] != 0;
  // A second loop, after all columns have their tick, because two matches may share a table and
  // each must copy its final ticks.
  for (u32 k = 0; k < merged.count; k++) {
    EcsMatch* m = ((EcsWriteMark*)merged.data)[k].match;
    EcsTable* t = m->table;
    i32 n = t->column_count + 1;
    // The match records the ticks as already seen, slot 0 and one per column, so these writes
    // don't look like new changes to it. A seen array that is too small is left alone.
    if (m->seen && m->seen_capacity >= n) memcpy(m->seen, t->ticks, sizeof(u64) * (u64)n);
    if (!own_tick) w->current_tick = __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_RELAXED);
  }
  temp_scope_end(&scope);
}
