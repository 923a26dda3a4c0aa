// The local player's selection and marquee.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct Camera;

enum : u32 { TT_SELECTION_MAX = 64, TT_PLATES_MAX = 64 };

// The local player's selection and marquee.
struct TableSelection {
  u32 count;                        // 0..64
  u64 ids[TT_SELECTION_MAX];        // in selection order
  v3 offsets[TT_SELECTION_MAX];     // from the dragged piece while a group is carried
  u32 marquee_active;
  f32 marquee_start[2];             // pixels
  f32 marquee_end[2];
};

// Replaces the selection with the pieces projected inside the rectangle of two pixel corners.
u32 tt_selection_update(EcsWorld* world, const Camera* camera, EcsQuery* pieces, f32 ax, f32 ay, f32 bx, f32 by,
                        f32 width, f32 height);
