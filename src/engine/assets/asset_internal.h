// Internals shared by the asset system's source files (not part of its API).
#pragma once

#include "engine/assets/asset_system.h"

// Grows a list by doubling (from 8 when empty) through the asset heap.
void* asset_list_grow(AssetSystem* system, void* items, u32* capacity, u64 item_size);

// The live entry of a handle, or null. Caller holds the lock.
static inline AssetEntry* asset_entry_get(AssetSystem* system, u64 handle) {
  return handle_array_get(&system->entries, handle);
}

// Path index (caller holds the lock).
u64 asset_index_find(AssetSystem* system, u32 hash, u32 raw, const char* path, u32 path_len);
void asset_index_insert(AssetSystem* system, u32 hash, u32 raw, u64 handle);
void asset_index_remove(AssetSystem* system, u32 hash, u32 raw, u64 handle);

// Finds or makes the entry of a key; returns its handle. *out_queued: a new entry was queued;
// *out_callback_added: on_ready was added to the entry's list. Caller holds the lock.
u64 asset_acquire_locked(AssetSystem* system, const AssetRequestKey* key, AssetReadyFn on_ready, void* user,
                         i32 priority, bool* out_queued, bool* out_callback_added);
// Raises the priority of an entry (and of its dependencies). Caller holds the lock.
void asset_raise_priority_locked(AssetSystem* system, u64 handle, i32 priority);
// Frees an entry whose last reference went (its memory, callbacks, path) and removes it from the
// entry table. Caller holds the lock.
void asset_entry_release_locked(AssetSystem* system, u64 handle);
// Detaches a ready entry's callbacks and calls them without the lock, then frees the nodes.
// Called without the lock.
void asset_fire_callbacks(AssetSystem* system, u64 handle);
// Frees the callback nodes of a list. Caller holds the lock.
void asset_free_callbacks_locked(AssetSystem* system, AssetReadyCallback* head);
// Frees bytes to their owner (0: asset heap, k + 1: lane k's file heap).
void asset_free_owned(AssetSystem* system, void* bytes, u8 owner);
