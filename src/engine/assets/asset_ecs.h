// The asset system in an ECS world: the world's singleton resource "AssetSystem", and the three
// systems that run its per-frame work: the load step on every lane in lock step, then the commit
// once, then the catalog index once.
#pragma once

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_system.h"

#define ASSET_RESOURCE_NAME "AssetSystem"

// Creates the asset system and binds it to the world's resource "AssetSystem" (found, or declared
// without storage). Called once, on the first lane, at start-up.
AssetSystem* ecs_asset_add(EcsWorld* world, const AssetSystemCreateDesc* desc);
// Called by the frame on every lane; the first lane defines the three systems (once per world)
// and enqueues them for this frame's flush, in order.
void ecs_asset_schedule(EcsWorld* world);

// System bodies.
void ecs_asset_load_system(EcsSystemRun* run);
void ecs_asset_commit_system(EcsSystemRun* run);
void ecs_asset_index_system(EcsSystemRun* run);
