// Shared internals of the desktop services (not part of their API).
#pragma once

#include "lib/base/base_memory.h"

// The lock in *slot, made on first use (a racing loser's lock is freed).
Mutex desktop_lazy_mutex(Mutex* slot);
