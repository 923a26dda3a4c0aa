// The scheduled table systems: piece flight, die settling and zone visibility.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_decks.h"
#include "tabletop/tt_dice.h"
#include "tabletop/tt_pieces.h"

// ---- scheduled systems -----------------------------------------------------------------------------

// Defines (once per world) and enqueues the piece flight, die settling and zone visibility systems
// for this frame's flush; first lane only.
void tt_sim_register_systems(EcsWorld* world);
// The bodies' per-row steps, as the systems run them.
void tt_fly_row(TablePiece* p, WorldTransform* t, LocalTransform* local, RigidBody* rb, CardStack* stack, f32 dt);
void tt_settle_row(DiePiece* die, const RigidBody* rb, const WorldTransform* t, const TtSimShapes* shapes, bool held,
                   f32 dt, bool* changed);
