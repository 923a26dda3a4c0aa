// Adding several components to an entity in one row move, and setting several values at once.
#include "engine/ecs/ecs_entity.h"

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_internal.h"

namespace {

// Moves an alive entity's row in one step to the table that also holds every component
// component_at(0 ... count - 1) gives, through the cached add edges (the tables one add after
// another would reach).
template <typename ComponentAt>
void ecs_move_to_all(EcsWorld* w, u64 entity, EcsEntityRecord* r, u32 count, ComponentAt component_at) {
  EcsTable* from = r->table ? r->table : w->root_table;
  EcsTable* target = from;
  const EcsColumnMap* map = nullptr;
  u32 steps = 0;
  for (u32 i = 0; i < count; ++i) {
    EcsTableEdge* edge = ecs_table_add_edge(w, target, component_at(i));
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

}  // namespace

void ecs_add_n(EcsWorld* w, u64 entity, const u64* components, u32 count) {
  if (w->deferring) {
    for (u32 i = 0; i < count; ++i) ecs_cmd_queue(w, ECS_CMD_ADD, entity, components[i], nullptr, 0);
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !count) return;
  ecs_move_to_all(w, entity, r, count, [&](u32 i) { return components[i]; });
}

void ecs_set_n(EcsWorld* w, u64 entity, const EcsSetValue* values, u32 count) {
  if (w->deferring) {
    for (u32 i = 0; i < count; ++i) {
      if (values[i].value) ecs_set(w, entity, values[i].component, values[i].value);
      else ecs_add(w, entity, values[i].component);
    }
    return;
  }
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !count) return;
  ecs_move_to_all(w, entity, r, count, [&](u32 i) { return values[i].component; });
  EcsTable* t = r->table;
  for (u32 i = 0; i < count; ++i) {
    if (!values[i].value) continue;
    i32 column = ecs_table_column_index(t, values[i].component);
    if (column < 0) continue;  // a tag has no value
    memcpy(ecs_table_column_row(t, r->row, column), values[i].value, t->columns[column].info->size);
    ecs_table_mark_changed(w, t, column);
  }
}
