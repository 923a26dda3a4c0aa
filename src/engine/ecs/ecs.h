// The ECS world: entities, components and archetype tables, resources, deferred commands,
// spawns and set blocks, queries, systems, the flush and its schedule, world-owned allocators.
#pragma once

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_owned.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_spawn.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_world.h"
