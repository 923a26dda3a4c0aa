// Small engine services: ratio cap, resize, metrics, text input, title bar, frame capture,
// keyboard labels, the placement path, the console handler and injected input.
#include "engine/commands/commands_registry.h"
#include "engine/host/host_internal.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Ratio and size

f32 qx_dpr_cap_ex(f32 device_ratio, u32 width, u32 height, f32 max_dpr, u32 max_pixels) {
  f32 ratio = device_ratio;
  // A max_dpr of zero or less means no ratio cap.
  if (max_dpr > 0 && max_dpr < ratio) ratio = max_dpr;
  // The area is computed in f64 because the product of two u32 sizes can exceed 32 bits.
  f64 area = (f64)width * (f64)height;
  // The budget counts physical pixels, so the ratio enters squared, and the new ratio solves area
  // * ratio * ratio = max_pixels. 1000x500 at ratio 2 gives 2,000,000 pixels; with a budget of
  // 1,125,000 the ratio becomes sqrt(2.25) = 1.5. The result may drop below 1.
  if (max_pixels != 0 && area > 0 && area * (f64)ratio * (f64)ratio > (f64)max_pixels)
    ratio = (f32)sqrt((f64)max_pixels / area);
  return ratio;
}

f32 qx_dpr_cap(f32 device_ratio, u32 width, u32 height) {
  return qx_dpr_cap_ex(device_ratio, width, height, qx_app_config.max_dpr, qx_app_config.max_pixels);
}

void qx_host_resize(u32 width, u32 height, f32 device_ratio, const f32 insets[4]) {
  if (!qx_running() || width == 0 || height == 0) return;
  QxEngine* e = &g_qx_engine;
  // Insets are stored before the unchanged-size return below, so a call that changes only them
  // still takes effect. Null keeps the previous ones.
  if (insets) {
    for (u32 i = 0; i < 4; i++) g_qx.insets_raw[i] = insets[i];
    // The engine's copy swaps each pair: raw {1, 2, 3, 4} becomes {2, 1, 4, 3}. qx_window_metrics
    // reports the raw order.
    e->insets[0] = insets[1];
    e->insets[1] = insets[0];
    e->insets[2] = insets[3];
    e->insets[3] = insets[2];
  }
  // This compares the uncapped device ratio, so repeating the same call never resizes the
  // swapchain.
  if (width == e->width && height == e->height && device_ratio == g_qx.dpr_device) return;
  f32 capped = qx_dpr_cap(device_ratio, width, height);
  g_qx.dpr_device = device_ratio;
  e->width = width;
  e->height = height;
  g_qx.dpr_capped = capped;
  e->dpr = capped;
  // Physical sizes are truncated: 1001 logical pixels at 1.5 give 1501.
  if (g_qx.gpu_created) g_qx_gpu->resize_swapchain(g_qx_gpu->user, (u32)((f32)width * capped), (u32)((f32)height * capped));
}

void qx_window_metrics(WindowMetrics* out) {
  const QxEngine* e = &g_qx_engine;
  out->width = e->width;
  out->height = e->height;
  out->dpr = e->dpr;
  out->device_ratio = g_qx.dpr_device;
  for (u32 i = 0; i < 4; i++) out->insets[i] = g_qx.insets_raw[i];
}

// ---------------------------------------------------------------------------------------------
// Text input, title bar, frame capture

i32 qx_text_input_active(void) { return g_qx.text_input; }
// A plain flag, not a counter: one end cancels any number of begins.
void qx_text_input_begin(void) { g_qx.text_input = 1; }
void qx_text_input_end(void) { g_qx.text_input = 0; }

// Only the pointer is kept, so the table must stay alive until another one or null replaces it.
void qx_window_set_title_table(QxWindowTitleTable* table) { g_qx.title_table = table; }

void qx_window_title_state(QxTitleState* out) {
  memset(out, 0, sizeof(*out));
  const QxWindowTitleTable* t = g_qx.title_table;
  if (t) {
    out->chrome_kind = t->chrome_kind;
    out->custom_title_bar = (t->chrome_kind == 1 && !t->arranged) ? 1 : 0;
    out->caption = t->caption;
    out->maximised = t->maximised;
    out->arranged = t->arranged;
  }
  out->one_a = 1;
  out->one_b = 1;
  out->focused = (i32)g_qx.focus;
  out->title = qx_app_config.name ? qx_app_config.name : QX_APP_DEFAULT_TITLE;
}

void qx_window_set_title_regions(const QxTitleRegion* regions, u32 count) {
  QxWindowTitleTable* t = g_qx.title_table;
  if (!t) return;
  if (count > QX_TITLE_REGION_MAX) count = QX_TITLE_REGION_MAX;
  // A count of 0 clears the regions without reading the pointer.
  if (count) memcpy(t->regions, regions, sizeof(QxTitleRegion) * count);
  t->count = count;
}

// A request sets the first two flags, taking it trades shot_requested for shot_written, and done
// clears all three. The state is therefore pending from request to done, and a second request is
// refused meanwhile.
bool qx_screenshot_pending(void) { return g_qx.shot_requested || g_qx.shot_pending || g_qx.shot_written; }

bool qx_request_screenshot(const char* path) {
  if (qx_screenshot_pending() || !path) return false;
  cstr_copy(g_qx.shot_path, path, sizeof(g_qx.shot_path));
  g_qx.shot_requested = 1;
  g_qx.shot_pending = 1;
  return true;
}

const char* qx_screenshot_take(void) {
  if (!g_qx.shot_requested) return nullptr;
  // Clearing the flag hands each request out once. The returned path is the shared buffer, which
  // qx_request_screenshot cannot overwrite before qx_screenshot_done.
  g_qx.shot_requested = 0;
  g_qx.shot_written = 1;
  return g_qx.shot_path;
}

void qx_screenshot_done(void) { g_qx.shot_requested = g_qx.shot_pending = g_qx.shot_written = 0; }

// ---------------------------------------------------------------------------------------------
// Keyboard layout

// The eleven punctuation characters of keys 72..82.
static const char k_label_punct[11] = {'[', ']', '`', '-', '=', ';', '\'', ',', '.', '/', '\\'};

u32 qx_keyboard_us_char(void* user, u32 scan) {
  if (scan & 0xE000) return 0;
  // Keys 0..25 are letters, 26..35 digits and 72..82 punctuation; key 28 gives '2'.
  u32 k = qx_scan_to_key(scan);
  if (k <= 25) return 'a' + k;
  if (k >= 26 && k <= 35) return '0' + (k - 26);
  if (k >= 72 && k <= 82) return (u32)(u8)k_label_punct[k - 72];
  return 0;
}

// The label key of a character (after upper-casing), or 85.
static u32 label_key_of(u32 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  for (u32 i = 0; i < 11; i++)
    if ((u32)(u8)k_label_punct[i] == c) return 72 + i;
  return QX_KEY_NONE;
}

// table[label] holds the physical key plus 1, with 0 for a label no key types. If key 16 (US Q)
// types 'a', label 0 gets 17 and counts as moved.
u32 qx_keyboard_build_labels(u8 table[85], QxLayoutCharFn fn, void* user) {
  memset(table, 0, QX_KEY_LABEL_COUNT);
  u32 moved = 0;
  for (u32 k = 0; k < QX_KEY_LABEL_COUNT; k++) {
    if (!(k <= 35 || (k >= 72 && k <= 82))) continue;
    u32 scan = 0;
    // The lowest scan code that maps to the key wins; a key without one is skipped.
    for (u32 s = 1; s <= 127; s++)
      if (qx_scan_to_key(s) == k) {
        scan = s;
        break;
      }
    if (!scan) continue;
    if (scan >= 96 && scan <= 111) {
      // An extended index: hand the layout the E0-prefixed code.
      for (u32 code = 1; code < 0x80; code++)
        if (qx_scan_extended_index(code) == scan) {
          scan = 0xE000 | code;
          break;
        }
    }
    u32 c = fn(user, scan);
    // Only printable ASCII can be a label, so a key typing an accented letter adds none.
    if (c < 32 || c == 127 || (c >= 0xD800 && c <= 0xDFFF) || c >= 0x80) continue;
    if (c >= 'a' && c <= 'z') c -= 32;
    u32 label = label_key_of(c);
    if (label == QX_KEY_NONE) continue;
    // The first key to type a character keeps its label, unless the label's own key also types it.
    // If keys 72 and 82 both type a backslash (label 82), 73 is written first and 83 replaces it.
    if (table[label] == 0 || label == k) table[label] = (u8)(k + 1);
  }
  for (u32 l = 0; l < QX_KEY_LABEL_COUNT; l++)
    if (table[l] != 0 && table[l] != l + 1) moved++;
  return moved;
}

// The labels stay as they were until qx_keyboard_read_layout runs.
void qx_keyboard_set_layout(QxLayoutCharFn fn, void* user) {
  g_qx.layout_fn = fn;
  g_qx.layout_user = user;
}

void qx_keyboard_read_layout(void) {
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  QxLayoutCharFn fn = g_qx.layout_fn ? g_qx.layout_fn : qx_keyboard_us_char;
  u32 moved = qx_keyboard_build_labels(g_qx.key_labels, fn, g_qx.layout_user);
  LOG_INFO("entrypoint", "keyboard: layout read, % shortcut labels on other keys", moved);
}

const u8* qx_key_labels(void) { return g_qx.key_labels; }

// ---------------------------------------------------------------------------------------------
// Others

u32 qx_window_dat_path(char* buffer, u32 capacity) {
  char dir[1024];
  u32 n = os_user_data_dir(nullptr, dir, sizeof(dir));
  u64 len = n ? format_textf(buffer, capacity, "%/" QX_WINDOW_DAT_NAME, (const char*)dir)
              : format_textf(buffer, capacity, QX_WINDOW_DAT_NAME);
  return (u32)len;
}

// The event kind is ignored: each one requests the exit.
void qx_console_ctrl(u32 event) { qx_request_exit(); }

// qx_frame_tick copies this record into the engine's input once a frame, then clears its event
// count and motion.
InputEvents* qx_live_input(void) { return &g_qx.live_input; }

void qx_inject_key(u32 key, bool released) {
  if (key == QX_KEY_NONE) return;
  input_events_push(&g_qx.live_input, released ? INPUT_EVENT_KEY_UP : INPUT_EVENT_KEY_DOWN, key, 0, 0);
}

// The floats travel as raw bits in the event's integer fields, so a reader must convert them back.
void qx_inject_pair(i32 kind, f32 a, f32 b) { input_events_push(&g_qx.live_input, kind, input_f32_bits(a), input_f32_bits(b), 0); }

void qx_inject_value(i32 kind, u32 value) { input_events_push(&g_qx.live_input, kind, value, 0, 0); }
