// Entity operations.
#include "engine/ecs/ecs_entity.h"

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_internal.h"

// The calling lane's latest pending command for the pair, when it is an add or set of exactly it.
static const EcsCommand* ecs_pending_add_or_set(EcsWorld* w, u64 entity, u64 component) {
  EcsLaneCommands* lane = ecs_lane_commands(w);
  u32 pos = ecs_cmd_find(lane, entity, component);
  if (pos == ECS_CMD_NONE) return nullptr;
  const EcsCommand* c = ecs_cmd_at(lane, pos);
  // A remove queued after an add makes this null, so the pair then counts as not pending.
  if ((c->kind != ECS_CMD_ADD && c->kind != ECS_CMD_SET) || c->entity != entity || c->component != component) return nullptr;
  return c;
}

void ecs_add(EcsWorld* w, u64 entity, u64 component) {
  if (w->deferring) {
    ecs_cmd_queue(w, ECS_CMD_ADD, entity, component, nullptr, 0);
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r) return;
  // An entity without a table starts from the root table, so its first component goes through the
  // same cached add edges as later ones.
  EcsTable* t = r->table ? r->table : w->root_table;
  EcsTableEdge* edge = ecs_table_add_edge(w, t, component);
  EcsTable* target = edge->target;
  // The add edge leads back to the same table when the component is already there, so the row and
  // its value stay untouched.
  if (target == t) return;
  // Only an entity that already has a row can be moved; one without a table gets a fresh zeroed
  // row.
  if (r->table) ecs_table_move_row(w, entity, target, t, r->row, edge->map, 1);
  else ecs_table_append(w, target, entity);
}

void ecs_remove(EcsWorld* w, u64 entity, u64 component) {
  if (w->deferring) {
    ecs_cmd_queue(w, ECS_CMD_REMOVE, entity, component, nullptr, 0);
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !r->table) return;
  EcsTable* t = r->table;
  EcsColumnMap* map = nullptr;
  EcsTable* target = ecs_table_remove_target(w, t, component, &map);
  if (target != t) ecs_table_move_row(w, entity, target, t, r->row, map, 1);
}

void ecs_set(EcsWorld* w, u64 entity, u64 component, const void* value) {
  if (w->deferring) {
    EcsComponentInfo* info = ecs_component_info_try(w, component);
    u32 size = info ? info->size : 0;
    // The payload size comes from the registry. A tag, an unregistered component or a null value
    // is queued with no payload and size 0.
    ecs_cmd_queue(w, ECS_CMD_SET, entity, component, (value && size) ? value : nullptr, (value && size) ? size : 0);
    return;
  }
  void* p = ecs_ensure(w, entity, component);
  if (!p) return;
  EcsComponentInfo* info = ecs_component_info_try(w, component);
  if (info && value) memcpy(p, value, info->size);
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  // Reached with a null value too, so the row is stamped even when nothing was copied. The record
  // is read after ecs_ensure because adding the component may have changed table and row.
  ecs_table_mark_row_changed(w, r->table, ecs_table_column_index(r->table, component), r->row);
}

// A value already in the table wins over a pending set, so during deferral the old value is
// returned until the commands are applied. A pending add carries no value here and gives null.
void* ecs_get(EcsWorld* w, u64 entity, u64 component) {
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (r && r->table) {
    i32 col = ecs_table_column_index(r->table, component);
    if (col >= 0) return ecs_table_column_row(r->table, r->row, col);
  }
  if (w->deferring) {
    const EcsCommand* c = ecs_pending_add_or_set(w, entity, component);
    if (c && c->kind == ECS_CMD_SET) return c->payload;
  }
  return nullptr;
}

void* ecs_ensure(EcsWorld* w, u64 entity, u64 component) {
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r) return nullptr;
  bool present = r->table && ecs_table_has(r->table, component);
  // While deferring, ecs_add only queues, so a missing component still ends in null below; the
  // pending check avoids queueing a second add. Otherwise the row moves at once, and table and row
  // must be read from the record afterwards.
  if (!present && !(w->deferring && ecs_pending_add_or_set(w, entity, component))) ecs_add(w, entity, component);
  if (!r->table) return nullptr;
  i32 col = ecs_table_column_index(r->table, component);
  return col < 0 ? nullptr : ecs_table_column_row(r->table, r->row, col);
}

// A queued remove is not consulted: a component still in the table counts as present until the
// command is applied.
i32 ecs_has(EcsWorld* w, u64 entity, u64 component) {
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (r && r->table && ecs_table_has(r->table, component)) return 1;
  if (w->deferring && ecs_pending_add_or_set(w, entity, component)) return 1;
  return 0;
}

void ecs_modified(EcsWorld* w, u64 entity, u64 component) {
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !r->table) return;
  // Stamps the column as a whole, so a tracked component gets its bulk mark, not the mark of this
  // row.
  ecs_table_mark_changed(w, r->table, ecs_table_column_index(r->table, component));
}

void ecs_entity_destroy(EcsWorld* w, u64 entity) {
  if (w->deferring) {
    ecs_cmd_queue(w, ECS_CMD_DESTROY, entity, 0, nullptr, 0);
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r) return;
  // The row goes first, so removal hooks run while the entity's record still exists.
  if (r->table) ecs_table_delete_row(w, r->table, r->row, 1);
  // A removal hook may have destroyed the entity already.
  if (ecs_entity_record(w, entity) == r) ecs_entity_free_record(w, entity, r);
}
