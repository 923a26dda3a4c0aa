// The entry point and the main loop (Linux: `main`, signals for console control, no window yet).
#include "engine/host/host_main.h"

#include "engine/commands/commands_registry.h"
#include "engine/host/host_drop.h"
#include "engine/host/host_embed.h"
#include "engine/host/host_gamepad.h"
#include "engine/host/host_internal.h"
#include "engine/host/host_window.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/base/base_utf8.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/desktop/os_compositor.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Processor

bool qx_cpu_supported(void) {
  u32 a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const u32 need1 = (1u << 0) | (1u << 9) | (1u << 13) | (1u << 19) | (1u << 20) | (1u << 23);
  if ((c & need1) != need1) return false;
  if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) return false;
  return (c & 1u) != 0;
}

void qx_cpu_check(bool show_box) {
  if (qx_cpu_supported()) return;
  const char* text = QX_CPU_REFUSAL;
  os_console_write(2, text, cstr_len(text));
  if (show_box) {
    char line[128];
    cstr_copy_n(line, sizeof(line), text, cstr_len(text) - 1);
    os_error_box("Unsupported CPU", line);
  }
  _exit(1);
}

// ---------------------------------------------------------------------------------------------
// Console control: SIGINT and SIGTERM reach the OS layer's routine; SIGHUP (the terminal went
// away) and SIGTERM also ask the loop to end here, as a close event does.

static void qx_signal_close(int sig) { qx_console_ctrl(OS_CTRL_CLOSE_EVENT); }

static bool qx_install_console_handlers(void) {
  bool ok = os_set_console_ctrl_handler(qx_console_ctrl);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = qx_signal_close;
  sa.sa_flags = SA_RESTART;
  ok = sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
  ok = sigaction(SIGHUP, &sa, nullptr) == 0 && ok;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// --commands: a file of console lines, queued once start-up is done

// Largest --commands file.
static constexpr u64 QX_COMMAND_SCRIPT_MAX = MB(16);

struct QxCommandScript {
  Arena* arena;
  ByteBuffer text;
};

static bool qx_read_command_script(QxCommandScript* out) {
  out->arena = nullptr;
  out->text = ByteBuffer{0, nullptr, 0};
  const char* path = qx_arg_value("--commands");
  if (!path) return true;
  // Read to the end rather than by the file's size, so a pipe (a shell's <(...)) works too.
  i32 fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("entrypoint", "--commands: the file % could not be read", path);
    return false;
  }
  out->arena = arena_create_loc(QX_COMMAND_SCRIPT_MAX, KB(64), __FILE__, __LINE__);
  u8* data = (u8*)arena_alloc(out->arena, QX_COMMAND_SCRIPT_MAX, 1, 0);
  u64 size = 0;
  bool ok = true;
  for (;;) {
    if (size == QX_COMMAND_SCRIPT_MAX) {
      LOG_ERROR("entrypoint", "--commands: the file % is larger than % bytes", path, QX_COMMAND_SCRIPT_MAX);
      ok = false;
      break;
    }
    ssize_t n = read(fd, data + size, QX_COMMAND_SCRIPT_MAX - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_ERROR("entrypoint", "--commands: the file % could not be read", path);
      ok = false;
      break;
    }
    if (n == 0) break;
    size += (u64)n;
  }
  close(fd);
  // Console lines are UTF-8 text: a file that is not (a program, an image) is refused once here
  // rather than run as hundreds of unknown commands.
  for (u32 pos = 0; ok && pos < (u32)size;) {
    u32 cp = 0;
    u32 length = utf8_decode_at((const char*)data, (u32)size, pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT || cp == 0) {
      LOG_ERROR("entrypoint", "--commands: the file % is not text (byte % is %); it holds console commands, one a line",
                path, pos, cp == 0 ? "a NUL" : "not UTF-8");
      ok = false;
    }
    pos += length;
  }
  // The whole script is queued at start-up, and a `wait` moves what is left of it to the queue's
  // other half: it must fit one half with room for what is queued while it runs, or nothing of it
  // runs.
  u64 queued = 0;
  for (u32 i = 0, start = 0; ok && i <= (u32)size; i++) {
    if (i < (u32)size && data[i] != '\n') continue;
    queued += qx_command_line_queue_bytes(i - start);
    start = i + 1;
  }
  if (ok && queued > QX_COMMAND_QUEUE_RESERVE / 8 * 7) {
    LOG_ERROR("entrypoint", "--commands: the file % holds more console lines than the queue takes (% bytes queued, at most %)",
              path, queued, QX_COMMAND_QUEUE_RESERVE / 8 * 7);
    ok = false;
  }
  out->text = ByteBuffer{(u32)size, data, ok ? 1 : 0};
  return ok;
}

static void qx_queue_command_script(QxCommandScript* script) {
  if (!script->text.ok) return;
  const char* s = (const char*)script->text.data;
  u32 n = script->text.size, start = 0;
  for (u32 i = 0; i <= n; i++) {
    if (i < n && s[i] != '\n') continue;
    const char* line = s + start;
    u32 len = i - start;
    u32 lead = 0;
    while (lead < len && (line[lead] == ' ' || line[lead] == '\t')) lead++;
    if (lead < len && line[lead] != '#') qx_command_queue_line(line, len);
    start = i + 1;
  }
  arena_destroy(script->arena);
  script->arena = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Main loop

// The window's title-region table (filled by the UI through qx_window_set_title_regions).
static QxWindowTitleTable g_qx_title_table;
// The title bar's height (layout units) in a frameless window.
#define QX_FRAMELESS_CAPTION 32.0f

static void qx_windowed_pump(void) {
  qx_pump_messages();
  const QxWindowBackend* b = qx_window_backend();
  if (b && g_qx.focus) {
    i32 x = 0, y = 0;
    if (b->pointer(b->user, &x, &y)) {
      f32 scale = qx_window_dpi_scale();
      g_qx.live_input.pointer_x = (f32)x / scale;
      g_qx.live_input.pointer_y = (f32)y / scale;
    }
  }
  gamepad_poll();
  qx_drop_report();
}

// The host frame interval of the embedded dt rules (16,666,666 ns when it is 0).
static u64 qx_embed_interval_ns(void) {
  u64 interval = qx_host_display()->frame_interval_ns;
  return interval ? interval : QX_HOST_FRAME_INTERVAL_NS;
}

void qx_main_loop(void) {
  u64 previous = os_time_ns();
  while (qx_running()) {
    u64 now = os_time_ns();
    f32 dt = (f32)((f64)os_elapsed_ns(now, previous) * 1e-9);
    previous = now;
    if (g_qx.windowed) qx_windowed_pump();
    if (g_qx.embedded) {
      // The editor paces: read it, then sleep while hidden or wait while paused.
      gamepad_poll();
      embed_read();
      if (embed_check_hidden()) {
        embed_wait_shown();
        previous = os_time_ns() - qx_embed_interval_ns();
        continue;
      }
      if (embed_should_wait_paused()) {
        if (embed_wait_paused()) continue;
      }
      dt = embed_frame_dt(dt, (f32)((f64)qx_embed_interval_ns() * 1e-9));
    }
    // Runs without a window or editor (graphics modes 1 and 2) have nothing to pump.
    if (!qx_running()) break;
    qx_frame_tick(dt);
    if (g_qx.embedded) {
      embed_after_frame();
      continue;
    }
    qx_pace_next();
    if (!qx_running()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Entry

static void qx_stop_workers(void) {
  // Wide-only lanes leave their worker loop; frame lanes left at shutdown's barrier.
  __atomic_store_n(&g_qx_wide.stop, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_qx_wide.dispatch, 1, __ATOMIC_SEQ_CST);
  os_wake_address_all(&g_qx_wide.dispatch);
  for (u32 t = 1; t < g_qx.threads; t++)
    if (g_qx.thread_handles[t]) {
      os_thread_join(g_qx.thread_handles[t], 1000000);
      g_qx.thread_handles[t] = nullptr;
    }
}

i32 qx_main(i32 argc, char** argv) {
  qx_main_thread_set();
  // 1. Processor.
  qx_cpu_check(true);
  // 2. Arguments as UTF-8.
  char** args = os_args_utf8(argc, argv);
  if (!args) {
    LOG_ERROR("entrypoint", "command line: an argument is not valid UTF-8");
    return 1;
  }
  qx_args_set(argc, args);
  // The options: --help answers and ends; an unknown option or a missing value ends the run.
  if (qx_has_arg("--help")) {
    const char* program = argc > 0 && args[0] ? args[0] : "pellimore";
    const char* slash = cstr_find_last_char(program, '/');
    static char help[16384];
    u32 length = qx_help_text(slash ? slash + 1 : program, help, sizeof(help));
    os_console_write(1, help, length);
    return 0;
  }
  if (!qx_check_args()) return QX_EXIT_USAGE;
  // 3. Display flags.
  if (!qx_check_embed_flags()) return 1;
  QxCommandScript script;
  if (!qx_read_command_script(&script)) return 1;
  // 4. The working folder is the program's folder.
  char exe[4096];
  u32 n = os_exe_path(exe, sizeof(exe));
  if (n) {
    const char* slash = cstr_find_last_char(exe, '/');
    if (slash) {
      exe[slash - exe] = 0;
      if (chdir(exe[0] ? exe : "/") != 0) LOG_WARN("entrypoint", "working folder: cannot enter % (errno %)", (const char*)exe, errno);
    }
  }
  // 5-6. Standard output always exists here; console control through signals.
  if (!qx_install_console_handlers()) LOG_WARN("entrypoint", "console control: signal handlers could not be installed");
  // 7. The editor channel.
  bool embedded = qx_has_arg("--embed");
  if (embedded && !embed_open()) return 2;
  const QxHostDisplay* display = qx_host_display();
  // 8-9. Size and scale: the editor's view, or the host settings at scale 1.
  u32 width = display->width, height = display->height;
  f32 scale = 1.0f;
  if (embedded) {
    EmbedView view = embed_view();
    scale = view.scale;
    width = (u32)((f32)view.width / scale);
    height = (u32)((f32)view.height / scale);
  }
  bool windowed = display->graphics == QX_GRAPHICS_WINDOWED && !embedded;
  u32 composed = qx_app_config.app_kind == 1 ? 1 : 0;
  // 10. A window for windowed runs, sized by the screen's DPI. Power and session-lock
  // notifications have no source here.
  if (windowed) {
    if (!qx_x11_open()) {
      LOG_ERROR("entrypoint", "Failed to create window: no display; start with --offscreen to render without a window, "
                              "or --no-gpu to run without a GPU");
      return 1;
    }
    u32 dpi = qx_x11_screen_dpi();
    qx_x11_window_set_frameless(qx_has_arg("--frameless"));
    if (!qx_x11_window_create(display->title, (u32)((u64)width * dpi / 96), (u32)((u64)height * dpi / 96))) return 1;
  }
  // 11. The main thread's name; the window's placement: its tile, window.dat, or shown as it is.
  pthread_setname_np(pthread_self(), "Main Thread");
  if (windowed) {
    const QxWindowBackend* b = qx_window_backend();
    // A process started here always asks for a normal show.
    const i32 show_command = QX_SHOW_NORMAL;
    QxWindowTile tile;
    if (qx_window_tile(&tile)) {
      qx_window_tile_apply();
      b->show(b->user, show_command);
      qx_window_tile_apply();
    } else if (!qx_window_restore(show_command)) {
      b->show(b->user, show_command);
    }
    u32 dpi = b->dpi(b->user);
    u32 cw = 0, ch = 0;
    b->client_size(b->user, &cw, &ch);
    width = (u32)((u64)cw * 96 / dpi);
    height = (u32)((u64)ch * 96 / dpi);
    if (!width || !height) width = display->width, height = display->height;
    scale = (f32)dpi / 96.0f;
    qx_window_set_dpi_scale(scale);
    g_qx.windowed = 1;
  }
  // 12. The engine configuration.
  QxEngineConfig config = {};
  config.window = windowed ? (void*)(uintptr_t)qx_x11_window_id() : nullptr;
  // Embedded, the editor's view is a window on the display the editor runs on.
  if (embedded && getenv("DISPLAY") && qx_x11_open()) config.display = qx_x11_display();
  if (windowed) config.display = qx_x11_display();
  config.surface = embedded ? (void*)(uintptr_t)embed_view().surface : nullptr;
  config.width = width;
  config.height = height;
  config.dpi_scale = scale;
  config.vsync = display->vsync;
  config.temp_heap_size = QX_ENGINE_TEMP_HEAP_SIZE;
  config.graphics = (u32)display->graphics;
  config.composed = composed;
  config.max_textures = qx_app_config.max_textures;
  config.max_render_targets = qx_app_config.max_render_targets;
  // 13. Start-up; a composed window needs the system compositor.
  if (!qx_init(&config)) return 1;
  if (windowed && composed && !os_compositor_attach(config.window, nullptr)) {
    LOG_ERROR("entrypoint", "Vantro Vezezo needs a DirectComposition swapchain (the D3D12 backend); the window would stay empty");
    return 1;
  }
  // 14. Embedded: the editor's focus and pause, its composition, gamepads and the layout.
  if (embedded) {
    g_qx.focus = embed_focus() && !embed_paused() ? 1 : 0;
    if (embed_paused()) {
      os_set_paused(1);
      LOG_INFO("entrypoint", "embed: paused");
    }
    embed_apply_composition();
    gamepad_init(nullptr);
    qx_keyboard_read_layout();
  }
  // 15. Windowed: focus, raw input, gamepads, the title regions and the keyboard layout.
  if (windowed) {
    const QxWindowBackend* b = qx_window_backend();
    g_qx.focus = b->focused(b->user) ? 1 : 0;
    if (!qx_x11_register_raw_input()) {
      LOG_ERROR("entrypoint", "Failed to register raw input devices");
      return 1;
    }
    gamepad_init(nullptr);
    if (qx_x11_window_frameless()) {
      // No frame from the window manager: the UI draws a title bar of this height.
      g_qx_title_table.chrome_kind = 1;
      g_qx_title_table.caption = QX_FRAMELESS_CAPTION;
    }
    qx_window_set_title_table(&g_qx_title_table);
    qx_keyboard_set_layout(qx_x11_layout_char, nullptr);
    qx_keyboard_read_layout();
    if (!qx_drop_start(qx_x11_window_id())) LOG_ERROR("entrypoint", "drop target: failed to create its thread");
  }
  qx_queue_command_script(&script);
  qx_main_loop();
  qx_drop_stop();
  qx_shutdown();
  if (windowed) qx_window_save();
  qx_stop_workers();
  return qx_exit_code();
}
