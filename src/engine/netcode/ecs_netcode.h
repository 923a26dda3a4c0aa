// The netcode runtime as part of an ECS world: the EcsNetcode resource owns the runtime, its two
// phase lists become lock-step systems (an all-lanes phase a system of its own, a run of main-lane
// phases one "netcode_serial" system), fenced by systems that declare the netcode components, with
// a timing table per lane and row; and the console commands net_sim and net_codebook.
#pragma once

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_runtime.h"

static constexpr u32 ECS_NETCODE_MAX_ROWS = 96;
static constexpr u32 ECS_NETCODE_LANES = 128;

enum EcsNetcodeRowKind : u32 {
  ECS_NETCODE_PHASES = 0,
  ECS_NETCODE_FENCE = 1,
};

struct EcsNetcodeRow {
  u32 kind;
  const NetcodePhase* phases;
  u32 phase_count;
  u32 begin_frame;
  i32 system;
};

struct EcsNetcode {
  NetcodeRuntime* runtime;
  const Allocator* alloc;
  EcsNetcodeRow* rows;
  u32 row_count;
  u32* list_rows[2];
  u32 list_count[2];
  u64* timing;  // nanoseconds per (lane, row): 128 x 96, 64-byte aligned
};

// One component a fence declares.
struct EcsNetcodeTerm {
  const char* name;
  u32 size, align;
  u32 written;
};

NetcodeRuntime* ecs_netcode_start(EcsWorld* world, const NetcodeDesc* desc);
void ecs_netcode_stop(EcsWorld* world);
void ecs_netcode_enqueue_receive(EcsWorld* world);
void ecs_netcode_enqueue_send(EcsWorld* world);
void ecs_netcode_update_system(EcsWorld* world);
// The world's EcsNetcode, or null.
EcsNetcode* ecs_netcode_get(EcsWorld* world);
// The body of a row below 96, else null.
EcsSystemFn ecs_netcode_thunk(u32 row);
// The components a list's fences declare; returns the count even when `capacity` is smaller.
u32 ecs_netcode_component_terms(const NetcodeRuntime* runtime, u32 list, EcsNetcodeTerm* out, u32 capacity);
void ecs_netcode_register_commands(NetcodeRuntime* runtime);
void ecs_netcode_cmd_net_sim(struct QxCommandCall* call, void* runtime);
void ecs_netcode_cmd_net_codebook(struct QxCommandCall* call, void* runtime);
