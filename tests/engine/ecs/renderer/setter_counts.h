// Counts of the instance setter calls, made by link-time wrappers around the renderer's setters.
#pragma once

#include "lib/base/base_types.h"

struct SetterCounts {
  u32 visible, casts_shadow, hidden_shadow, sort_priority, transform, material;
  u32 model_transform, slot_transforms;
  u32 total() const {
    return visible + casts_shadow + hidden_shadow + sort_priority + transform + material + model_transform +
           slot_transforms;
  }
};
// Written by every lane that calls a setter (atomic adds).
extern SetterCounts g_setter_counts;
void setter_counts_reset();
