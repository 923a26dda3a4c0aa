// The test application's `main`: the program's own start (upload services, then the engine host's
// entry), and with --test-gpu a fake GPU layer that creates no device but counts presents and logs
// the swapchain calls the window and the editor channel make. It knows the program's options and
// its own test options.
#include "engine/host/host_main.h"
#include "engine/host/host_seams.h"
#include "entrypoint/entry_options.h"
#include "entrypoint/entry_services.h"
#include "os/core/os_log.h"

#include <string.h>

static u64 g_presents;

static bool fake_init(void* user, const QxGpuInitDesc* desc) {
  LOG_INFO("test_gpu", "test_gpu: init window % surface % size %x%", (u64)(uintptr_t)desc->window,
           (u64)(uintptr_t)desc->surface, desc->width, desc->height);
  return true;
}
static void fake_resize(void* user, u32 width, u32 height) { LOG_INFO("test_gpu", "test_gpu: resize %x%", width, height); }
static void fake_begin(void* user) {}
static void fake_end(void* user) { g_presents++; }
static bool fake_false(void* user) { return false; }
static void fake_void(void* user) {}
static const char* fake_reason(void* user) { return ""; }
static const char* fake_adapter(void* user) { return "test GPU"; }
static f32 fake_frame_time(void* user) { return 0; }
static u32 fake_interval(void* user) { return 0; }
static bool fake_set_interval(void* user, u32 refreshes) { return false; }
static void fake_set_vsync(void* user, bool on) {}
static u64 fake_present_count(void* user) { return g_presents; }
static void fake_reserve(void* user, u32 width, u32 height) { LOG_INFO("test_gpu", "test_gpu: reserve %x%", width, height); }
static void fake_composition(void* user, f32 x, f32 y, u32 width, u32 height) {
  LOG_INFO("test_gpu", "test_gpu: composition % % %x%", x, y, width, height);
}

static const QxGpuOps g_fake_gpu = {
    nullptr,          fake_init,          fake_resize,       fake_begin,        fake_end,          fake_false,
    fake_void,        fake_reason,        fake_adapter,      fake_adapter,      fake_frame_time,   fake_interval,
    fake_set_interval, fake_set_vsync,    fake_false,        fake_false,        fake_void,         fake_void,
    fake_void,        fake_present_count, fake_reserve,      fake_composition,
};

// The program's options and the test application's own (kept out of --help).
static QxOption g_options[64];

int main(int argc, char** argv) {
  u32 count = 0;
  const QxOption* program = entry_options(&count);
  for (u32 i = 0; i < count && i < 60; i++) g_options[i] = program[i];
  count = count < 60 ? count : 60;
  g_options[count++] = {"--test-exit-at", "<frame>", nullptr};
  g_options[count++] = {"--test-log-input", nullptr, nullptr};
  g_options[count++] = {"--test-gpu", nullptr, nullptr};
  g_options[count++] = {"--test-host", nullptr, nullptr};
  qx_host_install_options(g_options, count);
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--test-gpu") == 0) qx_host_install_gpu(&g_fake_gpu);
  qx_host_install_services(entry_services_ops());
  return qx_main(argc, argv);
}
