// The "InputSystem" resource of an ECS world.
#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

// Resource index per world, cached as world id << 32 | index (one for the add, one for the lookup).
static u64 g_input_add_cache;
static u64 g_input_get_cache;

static u32 input_cached_index(const EcsWorld* world, u64 cache) {
  // A cache that is still zero or was written for another world counts as a miss. Index 0 stands
  // for no resource, so it can serve as the miss result.
  if ((u32)(cache >> 32) != world->world_id) return 0;
  u32 index = (u32)cache;
  EcsResourceEntry* e = ecs_resource_entry(world, index);
  // The name is checked again because a remembered index alone does not prove that the slot still
  // holds this resource.
  return e && e->name && cstr_eq(e->name, INPUT_SYSTEM_RESOURCE) ? index : 0;
}

InputSnapshot* ecs_input_add(EcsWorld* world) {
  u32 index = input_cached_index(world, g_input_add_cache);
  if (!index) {
    index = ecs_resource_find(world, INPUT_SYSTEM_RESOURCE);
    if (!index) index = ecs_resource_add(world, sizeof(InputSnapshot), 8, INPUT_SYSTEM_RESOURCE);
    g_input_add_cache = ((u64)world->world_id << 32) | index;
  }
  InputSnapshot* s = (InputSnapshot*)ecs_resource_ensure(world, index);
  QX_ASSERTF(s != nullptr, "%", "input");
  // Runs on each call, even when the resource already existed, so a second add wipes held keys and
  // touches.
  input_system_init(s);
  return s;
}

InputSnapshot* ecs_input_get(EcsWorld* world) {
  u32 index = input_cached_index(world, g_input_get_cache);
  if (!index) {
    index = ecs_resource_find(world, INPUT_SYSTEM_RESOURCE);
    // A miss is not cached, so a resource added later is found by the next call.
    if (!index) return nullptr;
    g_input_get_cache = ((u64)world->world_id << 32) | index;
  }
  return (InputSnapshot*)ecs_resource_get(world, index);
}
