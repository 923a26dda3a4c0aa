// The ECS world: entities, components and archetype tables, resources, deferred commands,
// spawns and set blocks.
#pragma once

#include "engine/ecs/ecs_commands.h"
#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_spawn.h"
#include "engine/ecs/ecs_world.h"
