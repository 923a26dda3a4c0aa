// Resources: singletons of the world found by name, each one pointer with a recorded size,
// either storage the world allocates or an outside record bound to the name. A resource is named
// by its 1-based index, which stays valid for the world's whole life.
#pragma once

#include "engine/ecs/ecs_world.h"

// ---------------------------------------------------------------------------------------------
// Records

// Entries per resource chunk, and the initial size of the chunk array.
static constexpr u32 ECS_RESOURCE_CHUNK_SIZE = 32;
static constexpr u32 ECS_RESOURCE_CHUNKS_INITIAL = 4;
// Alignment of storage that ecs_resource_ensure allocates (the entry may record none).
static constexpr u32 ECS_RESOURCE_ENSURE_ALIGN = 64;

struct EcsResourceEntry {
  void* data;        // storage or bound record; null when none is bound
  u32 size;          // bytes recorded (0 for a declared resource)
  const char* name;  // the caller's name, kept
  u32 name_hash;     // FNV-1a 32 of the name
  EcsAccessLists access;
  u32 align;         // alignment given to ecs_resource_add (0 otherwise)
};

// ---------------------------------------------------------------------------------------------
// Functions

// The index of the resource with this name, or 0.
u32 ecs_resource_find(const EcsWorld* world, const char* name);
// The entry of an index, or null when it is 0 or above resource_count.
EcsResourceEntry* ecs_resource_entry(const EcsWorld* world, u32 index);
// The resource's pointer, or null for index 0 or above resource_count.
void* ecs_resource_get(const EcsWorld* world, u32 index);
// The existing index for the name, else a new entry with zeroed storage. Adding a name again with
// another size or alignment, or a name whose hash another name has, is an assertion.
u32 ecs_resource_add(EcsWorld* world, u32 size, u32 align, const char* name);
// The existing index for the name, else a new entry with no storage and size 0.
u32 ecs_resource_declare(EcsWorld* world, const char* name);
// Binds the pointer; ignored for an invalid index. The world version grows when it changes.
void ecs_resource_set(EcsWorld* world, u32 index, void* pointer);
// Allocates zeroed storage of the recorded size when none is bound; null for an invalid index.
void* ecs_resource_ensure(EcsWorld* world, u32 index);
// Appends an entry; returns its index.
u32 ecs_resource_insert(EcsWorld* world, void* data, u32 size, const char* name);
// The world's structure version.
u64 ecs_resource_version(const EcsWorld* world);
