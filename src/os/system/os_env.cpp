// Dynamic libraries (dlopen), environment (getenv), the program path (/proc/self/exe), error
// boxes (the log, plus zenity on a display), display modes (XRandR, loaded at run time) and
// shell open (xdg-open). Child programs get an argument vector, never a shell command line.
#include "os/system/os_env.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib/base/base.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// Wraps loader, environment, child-process and X11 calls behind functions that report failure
// through their return value: null, false or zero. Text is checked as UTF-8 before it reaches the
// loader, the environment lookup or a child, except for error box text, which is repaired instead
// so that the message still appears. The error box and shell open share one spawn helper and
// differ in how long they wait for the child. Two pieces of state outlive a call: the lock-guarded
// table of children not yet reaped, and the XRandR function table, filled once on first use. The
// display query collects the active monitors and hands them to a pure function that picks one and
// computes its rate.
extern char** environ;

// ---------------------------------------------------------------------------------------------
// Helpers

static bool utf8_valid_text(const char* text) {
  u32 len = (u32)strlen(text);
  for (u32 pos = 0; pos < len;) {
    u32 cp;
    u32 n = utf8_decode_at(text, len, pos, &cp);
    // The decoder reports malformed input through the code point, so this test comes before the
    // step. An empty string never enters the loop and counts as valid.
    if (cp == UTF8_INVALID_CODEPOINT) return false;
    pos += n;
  }
  return true;
}

// The program file's path into out; length or 0.
static u32 read_exe_path(char* out, u32 cap) {
  if (cap < 2) return 0;
  ssize_t n = readlink("/proc/self/exe", out, cap - 1);
  // readlink neither terminates the text nor reports truncation, so a result that fills the space
  // is rejected as possibly cut. With cap 16 it may write 15 bytes, and a length of 15 returns 0
  // while 14 is accepted.
  if (n <= 0 || (u32)n >= cap - 1) return 0;
  out[n] = 0;
  return (u32)n;
}

// ---------------------------------------------------------------------------------------------
// Dynamic libraries

void* os_dynlib_load(const char* name) {
  if (!name) return nullptr;
  void* lib = nullptr;
  const char* error = "invalid name";
  static const u32 prefix_len = (u32)strlen(OS_DYNLIB_EXE_PREFIX);
  // An invalid name skips both branches and reaches the log line with the preset error text; the
  // other failures replace that text.
  if (utf8_valid_text(name)) {
    if (strncmp(name, OS_DYNLIB_EXE_PREFIX, prefix_len) == 0) {
      // The library's own dependencies are found beside it through its run path ($ORIGIN).
      char path[PATH_MAX];
      u32 n = read_exe_path(path, sizeof(path));
      char* slash = n ? strrchr(path, '/') : nullptr;
      const char* rest = name + prefix_len;
      // The sum counts the folder with its slash, the rest of the name and the terminator. For
      // /opt/app/run the folder part is 9 bytes, so a 10-byte rest needs 20. The copy below has no
      // bounds check of its own and relies on this test.
      if (slash && (u64)(slash + 1 - path) + strlen(rest) + 1 <= sizeof(path)) {
        char* p = slash + 1;
        // Backslashes become slashes, so a name written with Windows separators still resolves:
        // sub\x.so is loaded as sub/x.so beside the program.
        for (const char* r = rest; *r; r++) *p++ = *r == '\\' ? '/' : *r;
        *p = 0;
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib) error = dlerror();
      } else {
        error = "program path unknown or too long";
      }
    } else {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!lib) error = dlerror();
    }
  }
  if (!lib) LOG_ERROR("os", "os_dynlib_load %: error %", name, error ? error : "unknown");
  return lib;
}

void* os_dynlib_symbol(void* library, const char* name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

void os_dynlib_unload(void* library) {
  if (library) dlclose(library);
}

// ---------------------------------------------------------------------------------------------
// Environment and program path

u32 os_get_env(const char* name, char* out, u32 capacity) {
  // Clearing the output first means every later failure leaves an empty string in a usable buffer,
  // so callers may read it without checking the result.
  if (capacity && out) out[0] = 0;
  if (!name || !name[0] || !out || capacity == 0 || !utf8_valid_text(name)) return 0;
  const char* value = getenv(name);
  // An unset variable and an empty one both give 0; callers cannot tell them apart.
  if (!value || !value[0]) return 0;
  u32 len = (u32)strlen(value);
  if (!utf8_valid_text(value)) return 0;
  // A value is returned whole or not at all. Seven bytes of text need a capacity of at least 8,
  // because the terminator is copied too.
  if (utf8_offset_to_utf16(value, len, len) > capacity || len + 1 > capacity) return 0;
  memcpy(out, value, len + 1);
  return len;
}

u32 os_exe_path(char* buffer, u32 capacity) {
  if (capacity && buffer) buffer[0] = 0;
  if (!buffer || capacity == 0) return 0;
  char path[PATH_MAX];
  u32 n = read_exe_path(path, sizeof(path));
  // As with os_get_env, a path that does not fit with its terminator gives 0 and an empty buffer,
  // never a shortened path.
  if (n == 0 || !utf8_valid_text(path) || n + 1 > capacity) return 0;
  memcpy(buffer, path, n + 1);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Child programs

// Starts `argv` (found on PATH) with this process's environment; pid or -1.
static pid_t spawn_argv(char* const* argv) {
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child must not read the program's standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawnp returns the error number directly rather than through errno, so only rc decides
  // whether pid is meaningful. A successful pid must later be waited for, or the ended child stays
  // as a zombie.
  i32 rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child; its exit status, or -1 when it did not exit normally.
static i32 wait_exit(pid_t pid) {
  i32 status = 0;
  // A signal handler can interrupt the wait with EINTR while the child still runs, so only other
  // errors end the loop.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies text with every invalid UTF-8 byte replaced by U+FFFD.
static char* sanitized_copy(const char* text, Allocator* allocator) {
  u32 len = text ? (u32)strlen(text) : 0;
  // Three bytes per input byte is the worst case, since U+FFFD takes three bytes in UTF-8. Two
  // invalid bytes become 6 bytes plus the terminator, 7 in all. Null text yields an empty string.
  char* out = (char*)allocator->alloc(allocator->ctx, (u64)len * 3 + 1, 1, 0);
  u32 n = 0;
  for (u32 pos = 0; pos < len;) {
    u32 cp;
    u32 k = utf8_decode_at(text, len, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT) n += utf8_encode_codepoint(UNICODE_REPLACEMENT_CHARACTER, out + n);
    else {
      memcpy(out + n, text + pos, k);
      n += k;
    }
    pos += k;
  }
  out[n] = 0;
  return out;
}

static bool display_present(void) {
  const char* x = getenv("DISPLAY");
  const char* w = getenv("WAYLAND_DISPLAY");
  return (x && x[0]) || (w && w[0]);
}

void os_error_box(const char* title, const char* text) {
  // Logging comes before the display check, so the message is recorded even when no box can be
  // shown.
  LOG_ERROR("os", "%: %", title ? title : "", text ? text : "");
  if (!display_present()) return;
  Arena* scratch = ARENA_CREATE(MB(1), KB(64));
  arena_set_name(scratch, "os: error box");
  Allocator a;
  arena_allocator(&a, scratch);
  // Option and value form one argument, so a title that starts with a dash or contains spaces
  // cannot be taken for another option. The no-markup switch below makes zenity show characters
  // such as < and & literally.
  String title_arg = string_formatf(&a, "--title=%", (const char*)sanitized_copy(title, &a));
  String text_arg = string_formatf(&a, "--text=%", (const char*)sanitized_copy(text, &a));
  char* argv[] = {(char*)"zenity", (char*)"--error", (char*)"--no-markup", (char*)title_arg.value,
                  (char*)text_arg.value, nullptr};
  pid_t pid = spawn_argv(argv);
  if (pid > 0) wait_exit(pid);  // modal: returns once the user closed the box
  arena_destroy(scratch);
}

// xdg-open usually returns at once; when it runs the handler in the foreground it is left to
// run and reaped by a later call.
static constexpr u64 OS_SHELL_OPEN_WAIT_MS = 2000;
static constexpr u32 OS_SHELL_PENDING_MAX = 16;
// Children still running when os_shell_open stopped waiting; 0 marks a free slot. Read and written
// only under g_shell_lock.
static pid_t g_shell_pending[OS_SHELL_PENDING_MAX];
static pthread_mutex_t g_shell_lock = PTHREAD_MUTEX_INITIALIZER;

bool os_shell_open(const char* target) {
  if (!target || !target[0] || !utf8_valid_text(target)) return false;
  pthread_mutex_lock(&g_shell_lock);
  for (u32 i = 0; i < OS_SHELL_PENDING_MAX; i++) {
    // With WNOHANG, 0 means the child still runs. Any other result, either its pid or an error,
    // means there is nothing left to wait for, so the slot is freed.
    if (g_shell_pending[i] > 0 && waitpid(g_shell_pending[i], nullptr, WNOHANG) != 0) g_shell_pending[i] = 0;
  }
  pthread_mutex_unlock(&g_shell_lock);

  char* argv[] = {(char*)"xdg-open", (char*)target, nullptr};
  pid_t pid = spawn_argv(argv);
  if (pid <= 0) return false;
  // Polls up to 400 times, adding 5 to the count per round until it reaches 2000. The lock is not
  // held here, so other threads can open targets meanwhile.
  for (u64 waited = 0; waited < OS_SHELL_OPEN_WAIT_MS; waited += 5) {
    i32 status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // The child has been reaped here, so its pid must not enter the pending table. Success
    // requires a normal exit with status 0; death by signal counts as failure.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    os_sleep_precise(5000);
  }
  // The child outlived the wait. Its pid is kept for the sweep at the start of a later call, and
  // the open is reported as successful although its exit status is not known.
  pthread_mutex_lock(&g_shell_lock);
  for (u32 i = 0; i < OS_SHELL_PENDING_MAX; i++) {
    if (g_shell_pending[i] == 0) {
      g_shell_pending[i] = pid;
      break;
    }
  }
  pthread_mutex_unlock(&g_shell_lock);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Display mode

f32 os_display_mode_pick(const OsMonitorMode* monitors, u32 count, i32 x, i32 y, u32 width, u32 height) {
  // Starting at -1 lets the first monitor win even with no overlap, so a window off every screen
  // still gets a monitor. Null remains only when count is 0.
  i64 best_area = -1, best_distance = INT64_MAX;
  const OsMonitorMode* best = nullptr;
  // Edges are widened to 64 bits before adding, so a position near the 32-bit limit plus a size
  // cannot overflow.
  i64 wx0 = x, wy0 = y, wx1 = (i64)x + width, wy1 = (i64)y + height;
  for (u32 i = 0; i < count; i++) {
    const OsMonitorMode& m = monitors[i];
    i64 mx0 = m.x, my0 = m.y, mx1 = (i64)m.x + m.width, my1 = (i64)m.y + m.height;
    // Overlap is the smaller right edge minus the larger left edge, and is zero or negative when
    // the spans do not meet. A window from 1800 to 2100 overlaps a monitor ending at 1920 by 120
    // and its right neighbour by 180, so at equal height the neighbour wins.
    i64 ox = (wx1 < mx1 ? wx1 : mx1) - (wx0 > mx0 ? wx0 : mx0);
    i64 oy = (wy1 < my1 ? wy1 : my1) - (wy0 > my0 ? wy0 : my0);
    i64 area = ox > 0 && oy > 0 ? ox * oy : 0;
    // The gap along an axis, or 0 when the spans touch or overlap. Squared gaps are summed without
    // a root, since only their order matters.
    i64 dx = wx1 <= mx0 ? mx0 - wx1 : (mx1 <= wx0 ? wx0 - mx1 : 0);
    i64 dy = wy1 <= my0 ? my0 - wy1 : (my1 <= wy0 ? wy0 - my1 : 0);
    i64 distance = dx * dx + dy * dy;
    // Distance counts only while no monitor overlaps the window; once one does, only a larger area
    // replaces it. Equal areas above zero keep the earlier monitor.
    if (area > best_area || (area == 0 && best_area == 0 && distance < best_distance)) {
      best = &m;
      best_area = area;
      best_distance = distance;
    }
  }
  if (!best || best->h_total == 0 || best->v_total == 0) return 0.0f;
  f64 v_total = best->v_total;
  // Double scan draws each line twice and halves the rate, while interlace sends half the lines
  // per field and doubles it. A dot clock of 148500000 with totals 2200 and 1125 gives 60; at
  // 74250000 interlaced, 1125 becomes 562.5 and the result is again 60.
  if (best->double_scan) v_total *= 2;
  if (best->interlace) v_total /= 2;
  f64 rate = (f64)best->dot_clock / ((f64)best->h_total * v_total);
  // 0 and 1 stand for the hardware's default rate.
  if (rate < 1.5) return 0.0f;
  return (f32)rate;
}

// Xlib and XRandR, loaded on first use so headless programs need neither.
struct XrandrApi {
  void* x11;
  void* xrandr;
  Status (*get_window_attributes)(Display*, Window, XWindowAttributes*);
  Bool (*translate_coordinates)(Display*, Window, Window, int, int, int*, int*, Window*);
  XRRScreenResources* (*get_screen_resources_current)(Display*, Window);
  XRRCrtcInfo* (*get_crtc_info)(Display*, XRRScreenResources*, RRCrtc);
  void (*free_crtc_info)(XRRCrtcInfo*);
  void (*free_screen_resources)(XRRScreenResources*);
  bool ok;
};
static XrandrApi g_xrandr;
static pthread_once_t g_xrandr_once = PTHREAD_ONCE_INIT;

static void xrandr_load(void) {
  XrandrApi& api = g_xrandr;
  api.x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  api.xrandr = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
  // An early return leaves ok false from static initialization. Because pthread_once runs this a
  // single time, the failure lasts for the life of the process.
  if (!api.x11 || !api.xrandr) return;
  *(void**)&api.get_window_attributes = dlsym(api.x11, "XGetWindowAttributes");
  *(void**)&api.translate_coordinates = dlsym(api.x11, "XTranslateCoordinates");
  *(void**)&api.get_screen_resources_current = dlsym(api.xrandr, "XRRGetScreenResourcesCurrent");
  *(void**)&api.get_crtc_info = dlsym(api.xrandr, "XRRGetCrtcInfo");
  *(void**)&api.free_crtc_info = dlsym(api.xrandr, "XRRFreeCrtcInfo");
  *(void**)&api.free_screen_resources = dlsym(api.xrandr, "XRRFreeScreenResources");
  // ok is set only when all six pointers resolved, so callers test this one flag instead of each
  // pointer.
  api.ok = api.get_window_attributes && api.translate_coordinates && api.get_screen_resources_current &&
           api.get_crtc_info && api.free_crtc_info && api.free_screen_resources;
}

// Monitors read at once.
static constexpr u32 OS_DISPLAY_MAX_MONITORS = 32;

f32 os_window_display_mode(const OsWindowRef* window) {
  if (!window || !window->display || !window->window) return 0.0f;
  pthread_once(&g_xrandr_once, xrandr_load);
  if (!g_xrandr.ok) return 0.0f;
  Display* dpy = (Display*)window->display;
  XWindowAttributes wa;
  if (!g_xrandr.get_window_attributes(dpy, (Window)window->window, &wa)) return 0.0f;
  int x = 0, y = 0;
  Window child;
  // The window's own attributes give its position relative to its parent, which may be a window
  // manager frame. Translating its corner (0, 0) to the root gives the coordinates the monitors
  // use.
  if (!g_xrandr.translate_coordinates(dpy, (Window)window->window, wa.root, 0, 0, &x, &y, &child)) return 0.0f;
  XRRScreenResources* res = g_xrandr.get_screen_resources_current(dpy, wa.root);
  if (!res) return 0.0f;
  OsMonitorMode monitors[OS_DISPLAY_MAX_MONITORS];
  u32 count = 0;
  for (int c = 0; c < res->ncrtc && count < OS_DISPLAY_MAX_MONITORS; c++) {
    XRRCrtcInfo* crtc = g_xrandr.get_crtc_info(dpy, res, res->crtcs[c]);
    if (!crtc) continue;
    // A CRTC without a mode drives no monitor and is skipped, but its info is still freed below.
    if (crtc->mode != None) {
      for (int m = 0; m < res->nmode; m++) {
        const XRRModeInfo& mi = res->modes[m];
        // The CRTC holds only a mode id; the timings are in the shared resource list and are found
        // by matching that id. The break after a match keeps it to one entry per CRTC, which the
        // count limit in the outer loop relies on.
        if (mi.id != crtc->mode) continue;
        OsMonitorMode& out = monitors[count++];
        out.x = crtc->x;
        out.y = crtc->y;
        out.width = crtc->width;
        out.height = crtc->height;
        out.dot_clock = mi.dotClock;
        out.h_total = mi.hTotal;
        out.v_total = mi.vTotal;
        out.double_scan = (mi.modeFlags & RR_DoubleScan) ? 1 : 0;
        out.interlace = (mi.modeFlags & RR_Interlace) ? 1 : 0;
        break;
      }
    }
    g_xrandr.free_crtc_info(crtc);
  }
  // Released only after the loop, since the CRTC and mode lists read there belong to it. The
  // monitor records are plain copies and stay usable.
  g_xrandr.free_screen_resources(res);
  return os_display_mode_pick(monitors, count, x, y, (u32)wa.width, (u32)wa.height);
}
