// Adding several components to an entity in one row move.
#include "engine/ecs/ecs_entity.h"

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_internal.h"

void ecs_add_n(EcsWorld* w, u64 entity, const u64* components, u32 count) {
  if (w->deferring) {
    for (u32 i = 0; i < count; ++i) ecs_cmd_queue(w, ECS_CMD_ADD, entity, components[i], nullptr, 0);
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !count) return;
  EcsTable* from = r->table ? r->table : w->root_table;
  // The target through the cached add edges (the same tables one add after another would reach).
  EcsTable* target = from;
  const EcsColumnMap* map = nullptr;
  u32 steps = 0;
  for (u32 i = 0; i < count; ++i) {
    EcsTableEdge* edge = ecs_table_add_edge(w, target, components[i]);
    if (edge->target == target) continue;
    map = edge->map;
    target = edge->target;
    ++steps;
  }
  if (target == from) return;
  if (!r->table) {
    ecs_table_append(w, target, entity);
    return;
  }
  // One step has its edge's column map; more look the target's columns up by component.
  ecs_table_move_row(w, entity, target, from, r->row, steps == 1 ? map : nullptr, 1);
}
