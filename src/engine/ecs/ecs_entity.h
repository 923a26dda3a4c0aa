// Entity operations: add, remove, set, get, ensure, has, modified and destroy. Outside a deferred
// region they act on the tables at once; inside one the structural operations queue a command on
// the calling lane and the reads also consult that lane's own pending adds and sets.
#pragma once

#include "engine/ecs/ecs_components.h"

// ---------------------------------------------------------------------------------------------
// Operations (an entity that is not alive makes each do nothing and each read answer null or 0;
// inside a deferred region the structural operations queue without looking)

// The entity gets the component with a zeroed value (a tag gets no value).
void ecs_add(EcsWorld* world, u64 entity, u64 component);
// The entity loses the component; its removal hook and destructor run on the value.
void ecs_remove(EcsWorld* world, u64 entity, u64 component);
// Copies the component's size bytes from value (null keeps the value), adding it when absent,
// and stamps the column changed.
void ecs_set(EcsWorld* world, u64 entity, u64 component, const void* value);
// The value, or null. Valid until the next structural change that grows or reorders the table.
void* ecs_get(EcsWorld* world, u64 entity, u64 component);
// The value after adding the component when absent; null for a tag or a pending add.
void* ecs_ensure(EcsWorld* world, u64 entity, u64 component);
i32 ecs_has(EcsWorld* world, u64 entity, u64 component);
// Stamps the entity's column of the component with the current change tick (at once, always).
void ecs_modified(EcsWorld* world, u64 entity, u64 component);
// Removes the entity's row (hooks run) and frees the id.
void ecs_entity_destroy(EcsWorld* world, u64 entity);

// ---------------------------------------------------------------------------------------------
// Several components at once

// The entity gets every listed component it lacks, with zeroed values, in one row move (one
// ecs_add after another reaches the same table and values, moving the row each time); inside a
// deferred region an add is queued per component.
void ecs_add_n(EcsWorld* world, u64 entity, const u64* components, u32 count);

struct EcsSetValue {
  u64 component;
  const void* value;  // the component's size bytes; null = added with zeroes (or kept), not stamped
};
// The same for values: one row move for every missing component, then each value copied and its
// column stamped changed, as ecs_set one after another leaves them; inside a deferred region a set
// (or an add for a null value) is queued per component.
void ecs_set_n(EcsWorld* world, u64 entity, const EcsSetValue* values, u32 count);
