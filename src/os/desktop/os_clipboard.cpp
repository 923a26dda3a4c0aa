// Plain-text clipboard. The text is kept inside the process, stored the way the system clipboard
// would keep it (converted through UTF-16, so malformed UTF-8 reads back as U+FFFD). With an X11
// display the store also backs the CLIPBOARD selection (os_clipboard_x11.cpp): setting the text
// takes the selection, and reading asks the selection's owner when that is another client.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/desktop/os_clipboard_x11.h"
#include "os/desktop/os_desktop_internal.h"
#include "os/desktop/os_user_files.h"

static Mutex g_clip_lock;
static char* g_clip_text;  // os_mem_alloc block, NUL-terminated; null when empty
static u64 g_clip_size;
static u32 g_clip_len;

bool os_clipboard_open(void) { return desktop_lazy_mutex(&g_clip_lock) != nullptr; }

// A malloc'ed copy of the stored text for the selection's other clients.
static char* clip_store_copy(u32* out_length) {
  *out_length = 0;
  if (!os_clipboard_open()) return nullptr;
  mutex_lock(g_clip_lock);
  char* copy = g_clip_text ? (char*)malloc(g_clip_len ? g_clip_len : 1) : nullptr;
  if (copy) {
    memcpy(copy, g_clip_text, g_clip_len);
    *out_length = g_clip_len;
  }
  mutex_unlock(g_clip_lock);
  return copy;
}

u32 os_clipboard_get_text(char* buffer, u32 capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = 0;
  if (!os_clipboard_open()) return 0;
  i32 other = clip_x11_start(clip_store_copy) ? clip_x11_read(buffer, capacity, CLIPBOARD_OPEN_RETRY_MS) : -1;
  if (other >= 0) return (u32)other;
  mutex_lock(g_clip_lock);
  u32 n = 0;
  if (g_clip_text) {
    n = g_clip_len < capacity - 1 ? g_clip_len : capacity - 1;
    // Cut back to the start of a character so that none is split.
    if (n < g_clip_len) {
      while (n > 0 && ((u8)g_clip_text[n] & 0xC0) == 0x80) --n;
    }
    memcpy(buffer, g_clip_text, n);
    buffer[n] = 0;
  }
  mutex_unlock(g_clip_lock);
  return n;
}

bool os_clipboard_set_text(const char* text, u32 length) {
  if (!text && length) return false;
  u32 units = utf8_to_utf16(text, length, nullptr, 0);
  u64 wide_size = ((u64)units + 1) * 2;
  u16* wide = (u16*)os_mem_alloc(wide_size);
  if (!wide) return false;
  utf8_to_utf16(text, length, wide, units);
  u32 bytes = utf16_to_utf8(wide, units, nullptr, 0);
  u64 size = (u64)bytes + 1;
  char* copy = (char*)os_mem_alloc(size);
  if (!copy) {
    os_mem_free(wide, wide_size);
    return false;
  }
  utf16_to_utf8(wide, units, copy, bytes);
  copy[bytes] = 0;
  os_mem_free(wide, wide_size);
  if (!os_clipboard_open()) {
    os_mem_free(copy, size);
    return false;
  }
  mutex_lock(g_clip_lock);
  char* old = g_clip_text;
  u64 old_size = g_clip_size;
  g_clip_text = copy;
  g_clip_size = size;
  g_clip_len = bytes;
  mutex_unlock(g_clip_lock);
  if (old) os_mem_free(old, old_size);
  if (clip_x11_start(clip_store_copy)) clip_x11_own();
  return true;
}
