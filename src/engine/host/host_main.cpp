// The entry point and the main loop (Linux: `main`, signals for console control, no window yet).
#include "engine/host/host_main.h"

#include "engine/commands/commands_registry.h"
#include "engine/host/host_internal.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"
#include "os/system/os_files.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

void qx_main_loop(void) {
  u64 previous = os_time_ns();
  while (qx_running()) {
    u64 now = os_time_ns();
    f32 dt = (f32)((f64)os_elapsed_ns(now, previous) * 1e-9);
    previous = now;
    // Runs without a window or editor have nothing to pump.
    if (!qx_running()) break;
    qx_frame_tick(dt);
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
  if (qx_has_arg("--embed")) {
    LOG_ERROR("entrypoint", "embed: the editor channel (QX_EMBED_PIPE) is not available in this program; exiting");
    return 2;
  }
  const QxHostDisplay* display = qx_host_display();
  // 10. A window for windowed runs.
  if (display->graphics == QX_GRAPHICS_WINDOWED) {
    LOG_ERROR("entrypoint", "window: this program has no window layer; run with --offscreen or --no-gpu");
    return 1;
  }
  // 11. The main thread's name.
  pthread_setname_np(pthread_self(), "Main Thread");
  // 12. The engine configuration.
  QxEngineConfig config = {};
  config.width = display->width;
  config.height = display->height;
  config.dpi_scale = 1.0f;
  config.vsync = display->vsync;
  config.temp_heap_size = QX_ENGINE_TEMP_HEAP_SIZE;
  config.graphics = (u32)display->graphics;
  config.composed = qx_app_config.app_kind == 1 ? 1 : 0;
  config.max_textures = qx_app_config.max_textures;
  config.max_render_targets = qx_app_config.max_render_targets;
  // 13. Start-up.
  if (!qx_init(&config)) return 1;
  qx_queue_command_script(&script);
  qx_main_loop();
  qx_shutdown();
  qx_stop_workers();
  return qx_exit_code();
}
