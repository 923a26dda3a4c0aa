// The predicted body of the prediction tests: a body of one f32 (its x) moved by an input of two
// i32 words, the move and a running count of the player's jumps; the game system the server and
// the predicting client both run on it; and the body's interpolation, delta and correction
// operations.
#pragma once

#include <string.h>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_input.h"

inline const EcsTerm kNetTestBodyTerms[2] = {
    EcsTerm{4, 4, "PredBody", (u16)ECS_ACCESS_INOUT, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
    EcsTerm{8, 4, "PredMove", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};

// The body moves by the input's first word.
inline void net_test_move_bodies(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kNetTestBodyTerms, 2, cols);
  f32* pos = (f32*)cols[0];
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < run->count; ++i) pos[i] += (f32)mv[2 * i];
  i32 written[2] = {1, 0};
  ecs_run_release(run, kNetTestBodyTerms, 2, written);
}

// The jumps the server's simulation was given, counted by the server's form of the system.
inline u64 g_net_test_server_jumps = 0;
inline void net_test_move_and_count(EcsSystemRun* run) {
  void* cols[2] = {};
  ecs_run_fetch(run, kNetTestBodyTerms, 2, cols);
  const i32* mv = (const i32*)cols[1];
  for (i32 i = 0; i < run->count; ++i) g_net_test_server_jumps += (u32)mv[2 * i + 1];
  i32 written[2] = {0, 0};
  ecs_run_release(run, kNetTestBodyTerms, 2, written);
  net_test_move_bodies(run);
}

inline void net_test_lerp_body(const NetEntityMap*, const u32* a, const u32* b, f32 f, const void*, void* out) {
  f32 x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  *(f32*)out = x + (y - x) * f;
}
inline void net_test_delta_body(const void* a, const void* b, void* out) { *(f32*)out = *(const f32*)a - *(const f32*)b; }
inline void net_test_add_scaled_body(void* v, const void* d, f32 s) { *(f32*)v += *(const f32*)d * s; }

// The input's gather, through the move component's description (set when the types are made).
inline const NetComponentDesc* g_net_test_move = nullptr;
inline void net_test_gather_move(EcsIter* run) { netcode_gather_inputs(run, g_net_test_move); }
