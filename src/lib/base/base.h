// The core library's base layer in one include: types, arenas and allocators, memory services,
// strings, the % formatter and UTF-8.
#pragma once

#include "lib/base/base_types.h"
#include "lib/base/base_memory.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/base/base_format.h"
#include "lib/base/base_utf8.h"
