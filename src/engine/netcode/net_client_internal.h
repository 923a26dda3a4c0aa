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
