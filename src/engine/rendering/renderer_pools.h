// The renderer's pools: the capacities and budgets start-up derives from its description.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererInitDesc;

// ---------------------------------------------------------------------------------------------
// Pools

// The capacities and budgets renderer_init derives from a description (all in 64 bits).
struct RendererPoolPlan {
  u64 si, sm, mat, mo, mi, l, t, v, p, x, b, ib, k, tr, sk, sc, bo, gb, gm;
  u32 tr_clamped;         // the request above 32768 that was clamped; 0 none
  u64 draw_slots;         // SI + B
  u64 instance_entries;   // E
  u64 instance_runs;
  u64 instance_arena;     // 8 E + 4 KiB
  u64 instance_arrays_arena;
  u64 batches_arena;
  u64 dedup_slots;        // H
  u64 bucket_hash_slots;  // S
  u64 draw_data_initial, draw_data_max;
  u64 transforms_initial, transforms_max;
  u64 indices_initial, indices_max;
  u64 material_words_initial, material_words_max;
  u64 palette_slots;      // N
  u64 palette_gpu_start;
  u64 palette_entries;    // N or 2 N with motion vectors
  u64 vertex_reserve, index_reserve, vertex_initial, index_initial;
  u64 max_index_count;
  u32 vertex_clamped, index_clamped;
  u32 lanes;
  u64 lane_q, lane_r;
  u64 blendshape_weight_slots, blendshape_data_initial, blendshape_data_max;
};

// Device limits the plan clamps to.
struct RendererDeviceLimits {
  u64 storage_buffer_range;  // clamps the vertex reserve
  u64 buffer_size;           // clamps the index reserve
};

// Applies defaults to `desc` (in place) and derives every capacity. Logs the transparent clamp.
void renderer_pool_plan(RendererInitDesc* desc, u32 lanes, const RendererDeviceLimits* limits, u32 motion_vectors,
                        RendererPoolPlan* out);
// The creation-time invariants: stops the program when a plan breaks them.
void renderer_pool_plan_check(const RendererPoolPlan* plan);

// A pool's own arena with its label.
struct RendererPoolArena {
  Arena* arena;
  const char* label;
};
