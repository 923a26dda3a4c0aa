/*
 * Binds an asset system to an ECS world as a resource and runs its frame work through three ECS
 * systems. Each system body fetches the resource through the shared term, calls into the asset
 * system if one is bound, and releases its access either way. Static caches keep the resource and
 * system indices of the last world seen. The order of scheduling matters, because the commit
 * consumes the results that the load step leaves on the lanes.
 */
#include "engine/assets/asset_ecs.h"

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/ecs/ecs_resources.h"
#include "os/core/os_thread_context.h"

// The one term of every asset system: the resource.
static const EcsTerm k_asset_terms[] = {
    EcsTerm{0, 0, ASSET_RESOURCE_NAME, (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE},
};

// Indices cached with the id of the world they belong to; another world looks them up again.
struct WorldIndex {
  u32 world_id;
  i32 index;
};
static WorldIndex g_resource_index;
static WorldIndex g_load_system = {0, -1};
static WorldIndex g_commit_system = {0, -1};
static WorldIndex g_index_system = {0, -1};

AssetSystem* ecs_asset_add(EcsWorld* world, const AssetSystemCreateDesc* desc) {
  AssetSystem* system = asset_system_create(desc);
  // Index 0 counts as "not found", so an unfilled cache leads to a lookup even if the world ids
  // happen to match.
  if (g_resource_index.world_id != world->world_id || g_resource_index.index == 0) {
    u32 index = ecs_resource_find(world, ASSET_RESOURCE_NAME);
    if (!index) index = ecs_resource_declare(world, ASSET_RESOURCE_NAME);
    g_resource_index = WorldIndex{world->world_id, (i32)index};
  }
  ecs_resource_set(world, (u32)g_resource_index.index, system);
  return system;
}

static AssetSystem* fetch(EcsSystemRun* run) {
  void* out[1] = {nullptr};
  ecs_run_fetch(run, k_asset_terms, 1, out);
  return (AssetSystem*)out[0];
}

void ecs_asset_load_system(EcsSystemRun* run) {
  AssetSystem* system = fetch(run);
  // The run's part number serves as the lane index, so it must stay below the system's lane_count.
  if (system) asset_load_step(system, run->part);
  ecs_run_release(run, k_asset_terms, 1, nullptr);
}

void ecs_asset_commit_system(EcsSystemRun* run) {
  AssetSystem* system = fetch(run);
  if (system) asset_commit(system, system->lane_count);
  ecs_run_release(run, k_asset_terms, 1, nullptr);
}

void ecs_asset_index_system(EcsSystemRun* run) {
  AssetSystem* system = fetch(run);
  if (system) asset_catalog_read(system);
  ecs_run_release(run, k_asset_terms, 1, nullptr);
}

static i32 define_once(EcsWorld* world, WorldIndex* cache, EcsSystemFn body, i32 mode, const char* name) {
  // A failed define is cached as -1 and not tried again for the same world; the scheduler skips
  // negative indices.
  if (cache->world_id != world->world_id) {
    EcsSystem* s = ecs_system_define(world, body, k_asset_terms, 1, mode, 0, name);
    *cache = WorldIndex{world->world_id, s ? s->index : -1};
  }
  return cache->index;
}

void ecs_asset_schedule(EcsWorld* world) {
  if (!lane_is_first()) return;
  i32 load = define_once(world, &g_load_system, ecs_asset_load_system, ECS_RUN_LOCKSTEP, "ecs_asset_load_system");
  i32 commit = define_once(world, &g_commit_system, ecs_asset_commit_system, ECS_RUN_SINGLE, "ecs_asset_commit_system");
  i32 index = define_once(world, &g_index_system, ecs_asset_index_system, ECS_RUN_SINGLE, "ecs_asset_index_system");
  if (load >= 0) ecs_system_enqueue(world, load);
  if (commit >= 0) ecs_system_enqueue(world, commit);
  if (index >= 0) ecs_system_enqueue(world, index);
}
