// Shared by the glTF reader's source files.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// A zeroed, 16-byte aligned block, or null when the allocator refuses it or reports too little room
// (an arena would otherwise stop the program).
void* gltf_alloc(Allocator* a, u64 size);
// gltf_alloc without the zeroing, for arrays the caller writes whole.
void* gltf_alloc_raw(Allocator* a, u64 size);
