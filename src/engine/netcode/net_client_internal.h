// Helpers shared by the client's sources.
#pragma once

#include "engine/netcode/net_client.h"

void* net_client_alloc(const NetcodeClient* client, u64 size);
void net_client_release(const NetcodeClient* client, void* pointer);
// A new zeroed block of new_size holding the first bytes of the old one, which is released.
void* net_client_grow(const NetcodeClient* client, void* pointer, u64 old_size, u64 new_size);

// The presence mask of a state: word 0 for types with optional components, else the full mask.
static inline u32 net_client_presence(const NetGhostCodec* codec, const u32* words) {
  return codec->presence_word ? words[0] : codec->all_components;
}

// Asks for the cache line of p ahead of a write: the line comes over owned, not shared, so the
// write that follows does not wait for another processor to give it up.
static inline void net_client_prefetch_write(const void* p) {
#if defined(__x86_64__)
  __asm__ volatile("prefetchw %0" : : "m"(*(const char*)p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}
