// The window's message handling, the pump and the placement file, over any window backend.
#include "engine/host/host_window.h"

#include "engine/host/host_gamepad.h"
#include "engine/host/host_internal.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// State of the one window this program drives. backend may be called only while has_backend is
// set. joiner carries the first half of a surrogate pair from one character message to the next.
// tiled is set by the first successful tiling and stays set until qx_window_reset; while it is
// set, the placement file is not written.
struct QxWindowState {
  QxWindowBackend backend;
  u32 has_backend;
  f32 dpi_scale;
  u32 minimised;
  u32 tiled;
  Utf16Joiner joiner;
};

static QxWindowState g_window = {{}, 0, 1.0f, 0, 0, {0}};

void qx_window_reset(void) {
  memset(&g_window, 0, sizeof(g_window));
  // The scale must not stay at the zero left by memset, because mouse motion and the client size
  // are divided by it.
  g_window.dpi_scale = 1.0f;
}

// Copies the table of functions, so the caller's struct may go away, but the user pointer inside
// it must stay valid for as long as the backend is set. Null removes the backend, and the pump,
// resize, save and restore then do nothing.
void qx_window_set_backend(const QxWindowBackend* backend) {
  if (backend) {
    g_window.backend = *backend;
    g_window.has_backend = 1;
  } else {
    memset(&g_window.backend, 0, sizeof(g_window.backend));
    g_window.has_backend = 0;
  }
}

// The pointer leads into g_window itself, so a later qx_window_set_backend or reset changes what
// it points to.
const QxWindowBackend* qx_window_backend(void) { return g_window.has_backend ? &g_window.backend : nullptr; }
// The scale is also read by the drop thread.
f32 qx_window_dpi_scale(void) {
  f32 scale;
  __atomic_load(&g_window.dpi_scale, &scale, __ATOMIC_ACQUIRE);
  return scale;
}
void qx_window_set_dpi_scale(f32 scale) {
  // Zero, negative and NaN scales all fail the comparison and become 1, which keeps the divisions
  // by the scale valid.
  f32 value = scale > 0 ? scale : 1.0f;
  __atomic_store(&g_window.dpi_scale, &value, __ATOMIC_RELEASE);
}
bool qx_window_tiled(void) { return g_window.tiled != 0; }

// ---------------------------------------------------------------------------------------------
// Raw input

static void window_push(i32 kind, u32 a, u32 b) { input_events_push(&g_qx.live_input, kind, a, b, 0); }

// Turns one raw mouse message into accumulated motion plus button and wheel events. Motion is
// summed in the live input, while each button change becomes its own event; a single message can
// carry several of them.
static void window_mouse(const QxWinMessage* m) {
  InputEvents* live = &g_qx.live_input;
  if (!m->absolute) {
    // Device counts are divided by the DPI scale: at scale 1.5, a dx of 30 adds 20 to the motion.
    f32 scale = qx_window_dpi_scale();
    live->motion_x += (f32)m->dx / scale;
    live->motion_y += (f32)m->dy / scale;
  }
  struct ButtonFlag {
    u32 flag;
    i32 kind;
    u32 key;
  };
  static const ButtonFlag k_buttons[10] = {
      {QX_MOUSE_LEFT_DOWN, INPUT_EVENT_KEY_DOWN, QX_KEY_MOUSE_LEFT},     {QX_MOUSE_LEFT_UP, INPUT_EVENT_KEY_UP, QX_KEY_MOUSE_LEFT},
      {QX_MOUSE_RIGHT_DOWN, INPUT_EVENT_KEY_DOWN, QX_KEY_MOUSE_RIGHT},   {QX_MOUSE_RIGHT_UP, INPUT_EVENT_KEY_UP, QX_KEY_MOUSE_RIGHT},
      {QX_MOUSE_MIDDLE_DOWN, INPUT_EVENT_KEY_DOWN, QX_KEY_MOUSE_MIDDLE}, {QX_MOUSE_MIDDLE_UP, INPUT_EVENT_KEY_UP, QX_KEY_MOUSE_MIDDLE},
      {QX_MOUSE_BUTTON4_DOWN, INPUT_EVENT_KEY_DOWN, QX_KEY_MOUSE_4},     {QX_MOUSE_BUTTON4_UP, INPUT_EVENT_KEY_UP, QX_KEY_MOUSE_4},
      {QX_MOUSE_BUTTON5_DOWN, INPUT_EVENT_KEY_DOWN, QX_KEY_MOUSE_5},     {QX_MOUSE_BUTTON5_UP, INPUT_EVENT_KEY_UP, QX_KEY_MOUSE_5},
  };
  // The flags are tested independently and in table order, so a press and release of the same
  // button in one message come out as down, then up.
  for (const ButtonFlag& b : k_buttons)
    if (m->flags & b.flag) window_push(b.kind, b.key, 0);
  if (m->flags & QX_MOUSE_WHEEL)
    window_push(INPUT_EVENT_WHEEL, input_f32_bits(0.0f), input_f32_bits((f32)m->wheel / QX_WHEEL_DELTA));
}

static void window_keyboard(const QxWinMessage* m) {
  u32 scan = m->make_code;
  bool extended = (m->flags & QX_KEY_FLAG_E0) != 0;
  // The fake shifts that wrap extended keys.
  if (extended && (scan == 0x2A || scan == 0x36)) return;
  u32 key = qx_scan_to_key(extended ? qx_scan_extended_index(scan) : scan);
  // Scan codes without a key in the engine's table are dropped here, before they can become an
  // event.
  if (key == QX_KEY_NONE) return;
  window_push((m->flags & QX_KEY_FLAG_BREAK) ? INPUT_EVENT_KEY_UP : INPUT_EVENT_KEY_DOWN, key, 0);
}

// ---------------------------------------------------------------------------------------------
// Window procedure

void qx_window_dispatch(const QxWinMessage* m) {
  switch (m->kind) {
    case QX_WMSG_MOUSE: window_mouse(m); break;
    case QX_WMSG_KEYBOARD: window_keyboard(m); break;
    case QX_WMSG_CHAR: {
      u32 cp = 0;
      // A character outside the basic plane arrives as two messages. For U+1F600, the unit D83D is
      // only stored in the joiner, and DE00 completes it, so one character event is pushed.
      if (utf16_join_surrogates(&g_window.joiner, (u16)m->unit, &cp)) window_push(INPUT_EVENT_CHAR, cp, 0);
      break;
    }
    case QX_WMSG_SYSKEY:
      if (m->unit == QX_VK_F4 && m->alt) qx_request_exit();
      break;
    case QX_WMSG_SIZE: {
      u32 minimised = m->size_type == QX_SIZE_MINIMIZED ? 1 : 0;
      // Logged only on a change; a drag that sends many size messages would otherwise fill the
      // log.
      if (minimised != g_window.minimised) LOG_INFO("entrypoint", "win32: window %", minimised ? "minimized" : "restored");
      g_window.minimised = minimised;
      // No resize is passed on while minimised, so the host keeps its last size until the window
      // returns.
      if (!minimised) qx_window_resize();
      break;
    }
    case QX_WMSG_CLOSE:
      // Saved before the exit is requested, while the window still exists and can report its
      // placement.
      qx_window_save();
      qx_request_exit();
      break;
    case QX_WMSG_ACTIVATE: g_qx.focus = m->active ? 1 : 0; break;
    case QX_WMSG_LAYOUT:
      if (qx_running()) qx_keyboard_read_layout();
      break;
    case QX_WMSG_DEVICES: gamepad_request_rescan(); break;
    case QX_WMSG_MOVED: qx_window_save(); break;
    case QX_WMSG_DPI: {
      // Read before the new scale is stored, since the resize below needs the ratio between the
      // two.
      f32 old_scale = qx_window_dpi_scale();
      qx_window_set_dpi_scale((f32)m->dpi / 96.0f);
      if (g_window.tiled) {
        // A tiled window is laid out again from the work area; scaling its rectangle would push it
        // out of its cell.
        qx_window_tile_apply();
      } else if (g_window.has_backend) {
        // No suggested rectangle here: keep the corner and scale the window to the new DPI.
        QxRect r;
        if (g_window.backend.window_rect(g_window.backend.user, &r)) {
          // Going from 96 to 144 DPI makes k 1.5, so a 1280x720 window becomes 1920x1080 with its
          // top left corner unmoved.
          f32 k = qx_window_dpi_scale() / old_scale;
          g_window.backend.move(g_window.backend.user, r.left, r.top, (i32)((f32)(r.right - r.left) * k),
                                (i32)((f32)(r.bottom - r.top) * k));
        }
      }
      break;
    }
    default: break;
  }
}

// Drains the backend's queue and dispatches each message in order. A quit message stops the loop
// at once and leaves whatever follows it in the queue.
void qx_pump_messages(void) {
  if (!g_window.has_backend) return;
  QxWinMessage m;
  while (g_window.backend.next_message(g_window.backend.user, &m)) {
    if (m.kind == QX_WMSG_QUIT) {
      qx_request_exit();
      return;
    }
    qx_window_dispatch(&m);
  }
}

// Asks the backend for the client size instead of trusting the size message, so the DPI and size
// paths end with the same numbers.
void qx_window_resize(void) {
  if (!g_window.has_backend || !qx_running()) return;
  u32 w = 0, h = 0;
  g_window.backend.client_size(g_window.backend.user, &w, &h);
  const f32 zero[4] = {0, 0, 0, 0};
  f32 scale = qx_window_dpi_scale();
  // The host gets the size in logical units together with the scale: a 1920x1080 client at 1.5 is
  // passed as 1280x720.
  qx_host_resize((u32)((f32)w / scale), (u32)((f32)h / scale), scale, zero);
}

// ---------------------------------------------------------------------------------------------
// window.dat

static void put_u32(u8* p, u32 v) { memcpy(p, &v, 4); }
static u32 get_u32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

// Accepts only data of the exact size whose first field is the expected placement length, and
// leaves out untouched on refusal. The layout is 44 bytes of placement, four 32-bit edges from
// offset 44 and the arranged flag at offset 60.
bool qx_window_dat_parse(const void* data, u64 size, QxWindowDat* out) {
  if (!data || size != QX_WINDOW_DAT_SIZE) return false;
  const u8* p = (const u8*)data;
  if (get_u32(p) != QX_WINDOW_PLACEMENT_LENGTH) return false;
  memset(out, 0, sizeof(*out));
  memcpy(&out->placement, p, 44);
  for (u32 i = 0; i < 4; i++) out->arranged_rect[i] = (i32)get_u32(p + 44 + 4 * i);
  out->arranged = (i32)get_u32(p + 60);
  return true;
}

// Writes the layout that qx_window_dat_parse reads; the two must change together, or saved files
// will be refused or misread.
void qx_window_dat_build(const QxWindowDat* dat, u8 out[QX_WINDOW_DAT_SIZE]) {
  memset(out, 0, QX_WINDOW_DAT_SIZE);
  memcpy(out, &dat->placement, 44);
  // Written over the copied bytes, so the file passes the parser's length check whatever the
  // caller left in placement.length.
  put_u32(out, QX_WINDOW_PLACEMENT_LENGTH);
  for (u32 i = 0; i < 4; i++) put_u32(out + 44 + 4 * i, (u32)dat->arranged_rect[i]);
  put_u32(out + 60, (u32)dat->arranged);
}

// Reads the whole file when it has at most `capacity` bytes; the size, or -1.
static i64 window_read_small(const char* path, u8* buffer, u32 capacity) {
  i32 fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  u32 size = 0;
  for (;;) {
    if (size == capacity) break;
    ssize_t n = read(fd, buffer + size, capacity - size);
    // A signal can interrupt the read before any data arrives; the same read is then repeated
    // instead of counting as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    size += (u32)n;
  }
  close(fd);
  return size;
}

// Puts the window back where the placement file says and shows it. Returns false, without touching
// the window, when there is no backend or no usable file, so the caller has to place and show it
// itself.
bool qx_window_restore(i32 startup_show) {
  if (!g_window.has_backend) return false;
  char path[1024];
  qx_window_dat_path(path, sizeof(path));
  // One byte larger than a valid file, so a longer file reads as 1 byte too many and fails the
  // parser's size check instead of passing as a cut-off copy.
  u8 bytes[QX_WINDOW_DAT_SIZE + 1];
  i64 n = window_read_small(path, bytes, sizeof(bytes));
  QxWindowDat dat;
  if (n < 0 || !qx_window_dat_parse(bytes, (u64)n, &dat)) return false;
  const QxWindowBackend* b = &g_window.backend;
  bool no_activate = startup_show == QX_SHOW_NOACTIVATE || startup_show == QX_SHOW_MIN_NOACTIVE || startup_show == QX_SHOW_NA;
  if (dat.arranged) {
    const i32* r = dat.arranged_rect;
    // The file stores edges but move takes a size, hence the subtractions: edges 0, 0, 960, 1040
    // become a 960x1040 window at the origin.
    b->move(b->user, r[0], r[1], r[2] - r[0], r[3] - r[1]);
    b->show(b->user, no_activate ? QX_SHOW_NA : QX_SHOW_SHOW);
  } else if (no_activate) {
    // The saved show command is replaced by hide, so applying the placement cannot show or
    // activate the window; the show below then follows the way the program was started.
    dat.placement.show_command = QX_SHOW_HIDE;
    b->set_placement(b->user, &dat.placement);
    b->show(b->user, startup_show);
  } else {
    b->set_placement(b->user, &dat.placement);
    b->show(b->user, (i32)dat.placement.show_command);
  }
  return true;
}

void qx_window_save(void) {
  // A tiled window sits where the tiling put it. Saving that would overwrite the position the user
  // chose for normal runs.
  if (g_window.tiled || !g_window.has_backend) return;
  const QxWindowBackend* b = &g_window.backend;
  QxWindowDat dat;
  memset(&dat, 0, sizeof(dat));
  dat.placement.length = QX_WINDOW_PLACEMENT_LENGTH;
  // If the placement cannot be read, nothing is written and the previous file stays as it was.
  if (!b->get_placement(b->user, &dat.placement)) return;
  dat.placement.length = QX_WINDOW_PLACEMENT_LENGTH;
  QxRect r;
  // The arranged callback is optional. The screen rectangle is stored beside the placement only
  // when the window is arranged; otherwise the edges and the flag stay zero and the restore uses
  // the placement.
  if (b->arranged && b->arranged(b->user) && b->window_rect(b->user, &r)) {
    dat.arranged = 1;
    dat.arranged_rect[0] = r.left;
    dat.arranged_rect[1] = r.top;
    dat.arranged_rect[2] = r.right;
    dat.arranged_rect[3] = r.bottom;
  }
  u8 bytes[QX_WINDOW_DAT_SIZE];
  qx_window_dat_build(&dat, bytes);
  char path[1024];
  qx_window_dat_path(path, sizeof(path));
  // Replaced in one rename: a reader (the next run, or one racing this save) never sees the file
  // truncated and not yet written, and a crash mid-save keeps the last placement.
  os_write_file_atomic(path, bytes, sizeof(bytes), 0);
}

// ---------------------------------------------------------------------------------------------
// Tiling

void qx_window_tile_rect(const QxRect* work, u32 column, u32 row, u32 columns, u32 rows, const QxRect* borders,
                         i32* x, i32* y, i32* width, i32* height) {
  i64 w = work->right - work->left, h = work->bottom - work->top;
  // Both edges come from the same formula, so neighbouring cells share an edge and rounding leaves
  // no gap. A width of 1000 in 3 columns gives edges 0, 333, 666 and 1000, the last cell being one
  // pixel wider. columns and rows must not be zero.
  i64 x0 = (i64)column * w / columns, x1 = (i64)(column + 1) * w / columns;
  i64 y0 = (i64)row * h / rows, y1 = (i64)(row + 1) * h / rows;
  *x = (i32)(work->left + x0 - borders->left);
  *y = (i32)(work->top + y0 - borders->top);
  *width = (i32)(x1 - x0 + borders->left + borders->right);
  *height = (i32)(y1 - y0 + borders->top + borders->bottom);
}

// Moves the window into its cell of the work area, and does nothing when no tile was requested. It
// runs again after a DPI change, so it measures everything afresh.
void qx_window_tile_apply(void) {
  QxWindowTile tile;
  if (!g_window.has_backend || !qx_window_tile(&tile)) return;
  const QxWindowBackend* b = &g_window.backend;
  QxRect work;
  if (!b->work_area(b->user, &work)) return;
  QxWindowPlacement p;
  memset(&p, 0, sizeof(p));
  bool got = b->get_placement(b->user, &p);
  bool arranged = b->arranged && b->arranged(b->user);
  // A maximised, minimised or arranged window goes back to normal first, so that the borders
  // measured next and the move apply to an ordinary window.
  if ((got && (p.show_command == QX_SHOW_MAXIMIZED || p.show_command == QX_SHOW_MINIMIZED)) || arranged)
    b->show(b->user, QX_SHOW_NORMAL);
  QxRect borders = {0, 0, 0, 0};
  QxRect wr, fr;
  // Borders are the difference between the window rectangle and its visible frame. With 7 pixels
  // on the left and right, the window starts 7 further left and is 14 wider, so the visible frames
  // touch. If either rectangle is unavailable, the borders count as zero.
  if (b->window_rect(b->user, &wr) && b->frame_bounds(b->user, &fr))
    borders = QxRect{fr.left - wr.left, fr.top - wr.top, wr.right - fr.right, wr.bottom - fr.bottom};
  i32 x, y, w, h;
  qx_window_tile_rect(&work, tile.column, tile.row, tile.columns, tile.rows, &borders, &x, &y, &w, &h);
  b->move(b->user, x, y, w, h);
  g_window.tiled = 1;
}

// ---------------------------------------------------------------------------------------------
// Headless backend

void qx_headless_window_init(QxHeadlessWindow* w) {
  memset(w, 0, sizeof(*w));
  // Edges, not a size: this is a 1280x720 window at 100, 100.
  w->rect = QxRect{100, 100, 1380, 820};
  w->dpi = 96;
  w->show_state = QX_SHOW_HIDE;
  w->focused = 1;
}

void qx_headless_window_push(QxHeadlessWindow* w, const QxWinMessage* m) {
  // The queue is a ring of 256 messages. When it is full the new message is dropped and the ones
  // already queued are kept.
  if (w->count == 256) return;
  w->queue[(w->head + w->count) % 256] = *m;
  w->count++;
}

static bool headless_next(void* user, QxWinMessage* out) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  if (!w->count) return false;
  *out = w->queue[w->head];
  w->head = (w->head + 1) % 256;
  w->count--;
  return true;
}

static bool headless_get_placement(void* user, QxWindowPlacement* out) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  *out = w->placement;
  out->length = QX_WINDOW_PLACEMENT_LENGTH;
  // A hidden window reports itself as normal, so a placement saved before the first show does not
  // bring the window back hidden.
  out->show_command = (u32)(w->show_state == QX_SHOW_HIDE ? QX_SHOW_NORMAL : w->show_state);
  out->normal[0] = w->rect.left;
  out->normal[1] = w->rect.top;
  out->normal[2] = w->rect.right;
  out->normal[3] = w->rect.bottom;
  return true;
}

// Stores the new rectangle, counts the move and queues a size message, so the engine learns of the
// change at the next pump and not inside this call.
static void headless_move(void* user, i32 x, i32 y, i32 width, i32 height) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  w->rect = QxRect{x, y, x + width, y + height};
  w->moves++;
  QxWinMessage m;
  memset(&m, 0, sizeof(m));
  m.kind = QX_WMSG_SIZE;
  m.width = (u32)(width - w->borders.left - w->borders.right);
  m.height = (u32)(height - w->borders.top - w->borders.bottom);
  qx_headless_window_push(w, &m);
}

// Takes over the rectangle and show state without queueing a size message, unlike headless_move.
static void headless_set_placement(void* user, const QxWindowPlacement* p) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  w->placement = *p;
  w->rect = QxRect{p->normal[0], p->normal[1], p->normal[2], p->normal[3]};
  w->show_state = (i32)p->show_command;
}

static void headless_show(void* user, i32 command) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  w->show_state = command;
  w->shown = command != QX_SHOW_HIDE;
}

static bool headless_window_rect(void* user, QxRect* out) {
  *out = ((QxHeadlessWindow*)user)->rect;
  return true;
}

static bool headless_frame_bounds(void* user, QxRect* out) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  *out = QxRect{w->rect.left + w->borders.left, w->rect.top + w->borders.top, w->rect.right - w->borders.right,
                w->rect.bottom - w->borders.bottom};
  return true;
}

static bool headless_work_area(void* user, QxRect* out) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  *out = w->work;
  // The rectangle is written either way, but without a configured work area the result is false
  // and qx_window_tile_apply leaves the window alone.
  return w->has_work != 0;
}

static bool headless_arranged(void* user) { return false; }

static void headless_client_size(void* user, u32* width, u32* height) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  *width = (u32)(w->rect.right - w->rect.left - w->borders.left - w->borders.right);
  *height = (u32)(w->rect.bottom - w->rect.top - w->borders.top - w->borders.bottom);
}

static u32 headless_dpi(void* user) { return ((QxHeadlessWindow*)user)->dpi; }

static bool headless_pointer(void* user, i32* x, i32* y) {
  QxHeadlessWindow* w = (QxHeadlessWindow*)user;
  *x = w->pointer_x;
  *y = w->pointer_y;
  return true;
}

static bool headless_focused(void* user) { return ((QxHeadlessWindow*)user)->focused != 0; }

// Fills a backend whose user pointer is w, so w must outlive every use of the returned table. Each
// callback casts that pointer back and reads or changes the struct directly.
QxWindowBackend qx_headless_window_backend(QxHeadlessWindow* w) {
  QxWindowBackend b;
  b.user = w;
  b.next_message = headless_next;
  b.get_placement = headless_get_placement;
  b.set_placement = headless_set_placement;
  b.show = headless_show;
  b.move = headless_move;
  b.window_rect = headless_window_rect;
  b.frame_bounds = headless_frame_bounds;
  b.work_area = headless_work_area;
  b.arranged = headless_arranged;
  b.client_size = headless_client_size;
  b.dpi = headless_dpi;
  b.pointer = headless_pointer;
  b.focused = headless_focused;
  return b;
}
