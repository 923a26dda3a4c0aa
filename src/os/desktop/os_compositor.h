// Presenting through the system compositor: a visual tree bound to the window whose content is the
// GPU layer's composition swap chain, built once and committed.
//
// Linux layer: there is no DirectComposition, so attaching always fails with the message for a
// missing library and the caller takes its window-bound path. Main thread only.
#pragma once

#include "lib/base/base_types.h"

// The code a missing library load reports (Windows' "module not found").
static constexpr u32 OS_COMPOSITOR_ERROR_MOD_NOT_FOUND = 126;

// Builds and commits the tree for `window` with `content` (or an empty visual); false on failure.
bool os_compositor_attach(void* window, void* content);
// True at once when nothing is attached or nothing changed; otherwise commits.
bool os_compositor_commit(void);
// True for a successful result (>= 0); otherwise logs "compositor: % failed (hr=%)".
bool os_compositor_check(i32 result, const char* call);
