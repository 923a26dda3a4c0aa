// Runs one benchmark case in a forked child process and reads the record it returns back through a
// pipe, so that each case gets a GPU device (and a heap) of its own; a child that fails leaves a
// zeroed record.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

template <typename T, typename F>
T bench_run_in_child(F body) {
  T t = {};
  int fds[2];
  if (pipe(fds) != 0) return t;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    T got = body();
    ssize_t n = write(fds[1], &got, sizeof(got));
    _exit(n == (ssize_t)sizeof(got) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &t, sizeof(t)) != (ssize_t)sizeof(t)) t = {};
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return t;
}

// In the child: a quiet log, this thread as the main one with its context, and an offscreen device
// of w x h; false when no device could be made.
inline bool bench_child_offscreen_gpu(u32 w, u32 h) {
  os_log_set_sink([](const LogSinkRecord*, void*) {}, nullptr);
  qx_main_thread_set();
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 256ull << 20, 64ull << 10);
  tctx_set_current(&ctx);
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = w, gd.height = h;
  gpu_init(&gd);
  return gpu_created();
}
