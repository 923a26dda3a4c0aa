// The program's entry: processor check, arguments as UTF-8, display-flag checks, the working
// folder, console control (SIGINT, SIGTERM, SIGHUP), start-up, the main loop (frame time, tick,
// pacing) and shutdown. `main` calls qx_main.
#pragma once

#include "lib/base/base_types.h"

// Bytes of the CPU refusal written to standard error.
#define QX_CPU_REFUSAL "This application needs a CPU with SSE4.2 (Intel 2008, AMD 2011 or newer).\n"

// Runs the program; returns the process exit code.
i32 qx_main(i32 argc, char** argv);
// True when the processor has SSE3, SSSE3, CMPXCHG16B, SSE4.1, SSE4.2, POPCNT and LAHF/SAHF.
bool qx_cpu_supported(void);
// Returns when the processor qualifies; otherwise writes the refusal and ends the process with 1.
void qx_cpu_check(bool show_box);
// The main loop until the running flag clears.
void qx_main_loop(void);
