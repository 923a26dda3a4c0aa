// Start-up rows run in child processes: each child makes its own lavapipe device (validation on)
// and its one renderer, checks, and exits with the number of failed checks.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/gpu/gpu_test_util.h"
#include "renderer_test_util.h"

static int g_child_fails = 0;
#define CK(cond)                                                             \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);     \
      g_child_fails++;                                                       \
    }                                                                        \
  } while (0)

// Runs body in a fresh child with a device of width x height back buffers; returns the child's
// failure count (or 100 + signal when it died).
template <typename F>
static int renderer_child(F body, u32 width = 64, u32 height = 48) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    gpu_test_environment();
    GpuInitDesc gd = gpu_test_desc();
    gd.width = width;
    gd.height = height;
    char err[512] = {};
    gd.error_text = err;
    gd.error_text_capacity = sizeof(err);
    gpu_init(&gd);
    if (!gpu_created()) {
      fprintf(stderr, "no device: %s\n", err);
      _exit(99);
    }
    // Lavapipe compiles a program at its first draw on its queue; the software device's own long
    // deadline covers that (a sanitizer build beside other tests took more than a minute); the
    // deadline's own tests set a short one.
    u32 before = gpu_validation_message_count();
    body();
    gpu_wait_idle();
    u32 after = gpu_validation_message_count();
    if (after != before) {
      fprintf(stderr, "validation messages: %u\n", after - before);
      g_child_fails++;
    }
    fflush(stdout);
    fflush(stderr);
    _exit(g_child_fails > 90 ? 90 : g_child_fails);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

static inline void rc_frame(RendererState*, void*, RendererPipelineRun*) {}

// A small main pipeline: a scene target with depth drawn in one pass, then the overlay into the
// output.
static inline RendererPipelineDesc* renderer_child_pipeline(u32 stereo) {
  static RendererPipelineDesc d;
  d = {};
  d.name = "child_main";
  d.frame = rc_frame;
  d.target_count = 2;
  d.targets[0] = rt_target("scene", GPU_TEXTURE_FORMAT_RGBA16F, 1);
  d.targets[0].sample_count = 0;
  d.targets[1] = rt_target("output");
  d.targets[1].external = 1;
  d.output_target = 1;
  d.pass_count = 2;
  d.passes[0] = rt_pass("scene", 0, RENDERER_PHASE_HDR_OPAQUE);
  d.passes[0].clear_color = 1;
  d.passes[0].clear_depth = 1;
  d.passes[1] = rt_pass("overlay", 1, RENDERER_PHASE_OVERLAY);
  d.stereo = stereo;
  return &d;
}
