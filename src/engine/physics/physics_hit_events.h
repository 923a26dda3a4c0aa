// Hit events: at the end of a step, one event per touching contact whose points approached faster
// than the world's hit-event speed threshold, for its fastest loaded point.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "lib/base/base_arena.h"

struct PhysicsWorld;

QX_PHYS_NS_BEGIN

// Appends this step's hit events to the world's hit-event list; scratch bit sets come from
// `scratch`.
void phys_gather_hit_events(PhysicsWorld* world, Allocator* scratch);
// The same with scratch from the world's step arena (the stage-8 call of the step).
void phys_hit_events_stage(PhysicsWorld* world);

QX_PHYS_NS_END
