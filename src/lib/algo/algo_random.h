// Small deterministic numeric tools: the Mulberry32 and PCG32 generators with explicit state (so
// game logic can replay sequences from a seed) and the stateless SplitMix64 hash mix.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Mulberry32's state increment.
static constexpr u32 RNG_MULBERRY_INCREMENT = 0x6D2B79F5u;
// PCG32's LCG multiplier.
static constexpr u64 PCG32_MULTIPLIER = 6364136223846793005ull;
// SplitMix64's increment (the golden gamma).
static constexpr u64 HASH_U64_GAMMA = 0x9E3779B97F4A7C15ull;

// PCG32 state; inc is always odd.
struct Pcg32 {
  u64 state;
  u64 inc;
};

// ---------------------------------------------------------------------------------------------
// Generators

// Mulberry32: advances the u32 state and returns the next output.
u32 rng_next_u32(u32* state);
// The next Mulberry32 output scaled into [0, 1): strictly below 1.0, so floor(r * n) < n.
f32 rng_next_f32(u32* state);
// The published PCG32 seeding: inc = sequence * 2 + 1, one step from 0, add the seed, one step.
void pcg32_seed(Pcg32* rng, u64 initial_state, u64 sequence);
// PCG32 with the XSH-RR output.
u32 pcg32_next(Pcg32* rng);

// ---------------------------------------------------------------------------------------------
// Hash mix

// The SplitMix64 output of value + HASH_U64_GAMMA (stateless).
u64 hash_u64(u64 value);
// wyhash (final version 4, the standard secret) of the bytes with a seed.
u64 wyhash(const void* data, u64 length, u64 seed);
