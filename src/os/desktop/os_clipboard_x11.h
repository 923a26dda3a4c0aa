// The X11 CLIPBOARD selection under the plain-text clipboard (internal to the desktop services).
#pragma once

#include "lib/base/base_types.h"

// A malloc'ed copy of the store's text (null when empty) and its length.
typedef char* (*ClipX11TextFn)(u32* out_length);

// Connects once (when DISPLAY is set and QX_CLIPBOARD is not "process"); true when the
// selection is served.
bool clip_x11_start(ClipX11TextFn text);
// Takes ownership of CLIPBOARD; true when the server confirms it.
bool clip_x11_own(void);
// Reads another owner's text into buffer (NUL-terminated); the bytes, 0 when the owner gave none
// within the timeout, -1 when the store is to be read (no display, we own it, or no owner).
i32 clip_x11_read(char* buffer, u32 capacity, u32 timeout_ms);
