// The compositor attachment. The system library is never present here; the state and checks keep
// the attachment's rules so callers behave the same everywhere.
#include "os/desktop/os_compositor.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"

struct CompositorState {
  u32 attached;
  void* window;
  u32 commit_pending;
};

static CompositorState g_compositor;

bool os_compositor_check(i32 result, const char* call) {
  if (result >= 0) return true;
  LOG_ERROR("os", "compositor: % failed (hr=%)", call, fmt_hex((u32)result, 8));
  return false;
}

bool os_compositor_attach(void* window, void* content) {
  (void)content;
  if (g_compositor.attached) {
    LOG_ERROR("os", "compositor: already attached to a window; detach first");
    return false;
  }
  if (!window) return false;
  // The library load is where a system without the compositor stops.
  LOG_ERROR("os", "compositor: dcomp.dll did not load (%)", OS_COMPOSITOR_ERROR_MOD_NOT_FOUND);
  g_compositor.attached = 0;
  g_compositor.commit_pending = 0;
  g_compositor.window = nullptr;
  return false;
}

bool os_compositor_commit(void) {
  if (!g_compositor.attached || !g_compositor.commit_pending) return true;
  g_compositor.commit_pending = 0;
  return true;
}
