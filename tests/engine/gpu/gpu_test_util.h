// Shared set-up of the GPU tests: lavapipe through the loader, the validation layer with
// synchronization validation, the main thread, a log capture, and a device fixture whose every
// test must end with no validation message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

#define GPU_TEST_LVP_ICD "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"

// Every line the log sink sees while a capture is installed.
struct GpuLogCapture {
  std::vector<std::string> lines;
  std::vector<i32> levels;
  static void sink(const LogSinkRecord* r, void* user) {
    GpuLogCapture* c = (GpuLogCapture*)user;
    c->lines.emplace_back(r->message, r->message_len);
    c->levels.push_back(r->level);
  }
  void install() { os_log_set_sink(sink, this); }
  void remove() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& needle) const {
    u32 n = 0;
    for (const std::string& l : lines)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }
  std::string find(const std::string& needle) const {
    for (const std::string& l : lines)
      if (l.find(needle) != std::string::npos) return l;
    return "";
  }
};

// The process-wide switches of the GPU tests.
static inline void gpu_test_environment(void) {
  setenv("VK_DRIVER_FILES", GPU_TEST_LVP_ICD, 0);
  setenv("QX_GPU_VALIDATION", "1", 1);
  unsetenv("QX_GPU_FAULT");
  unsetenv("QX_GPU_MIN_SHADER_MODEL");
  unsetenv("QX_GPU_DRED");
  qx_main_thread_set();
}

static inline GpuInitDesc gpu_test_desc(void) {
  GpuInitDesc desc = {};
  desc.offscreen = 1;
  desc.width = 64;
  desc.height = 48;
  return desc;
}

// A device per test; the test fails when the validation layer said anything meanwhile.
class GpuDeviceTest : public ::testing::Test {
 protected:
  GpuLogCapture log;
  u32 validation_before = 0;
  char error_text[512] = {};

  void SetUp() override {
    gpu_test_environment();
    // Tests arm injected failures while a device's threads run, and the driver's threads read the
    // environment meanwhile: the variable exists from the start (naming no call), so setting it
    // replaces an entry instead of growing the environment under their getenv.
    setenv("QX_GPU_FAULT", "none:1", 1);
    validation_before = gpu_validation_message_count();
    log.install();
  }
  void TearDown() override {
    if (gpu_created()) {
      if (g_gpu->in_frame) gpu_end_frame();
      g_gpu->in_frame = 0;
      gpu_shutdown();
    }
    log.remove();
    unsetenv("QX_GPU_FAULT");
    unsetenv("QX_GPU_MIN_SHADER_MODEL");
    unsetenv("QX_GPU_DRED");
    EXPECT_EQ(gpu_validation_message_count(), validation_before) << "the validation layer reported messages";
    EXPECT_FALSE(gpu_created());
  }
  bool make_device(GpuInitDesc desc = gpu_test_desc()) {
    desc.error_text = error_text;
    desc.error_text_capacity = sizeof(error_text);
    gpu_init(&desc);
    return gpu_created();
  }
  // Runs n empty frames.
  void frames(u32 n) {
    for (u32 i = 0; i < n; i++) {
      gpu_begin_frame();
      gpu_end_frame();
    }
  }
};
