// Per-frame costs of the engine host: the input snapshot, the pacing governor's update and a
// console command's queue-and-drain round.
#include <benchmark/benchmark.h>

#include "engine/commands/commands_registry.h"
#include "engine/host/host_app.h"
#include "engine/host/host_pacing.h"
#include "engine/input/input_snapshot.h"

#include <string.h>

// Stands in for an app with empty hooks (no messages, zero state size), then times three host
// operations, each in its own benchmark function. Each function builds its inputs once before the
// timed loop and carries its state from one iteration to the next, so the figures show repeated
// use, not setup.
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

static void BM_InputUpdateBusyFrame(benchmark::State& state) {
  static InputSnapshot snapshot;
  input_system_init(&snapshot);
  InputEvents ev;
  memset(&ev, 0, sizeof(ev));
  // Fills the event list to its maximum with a mix: i = 0 to 5 gives down, up, char, up, down,
  // char.
  for (u32 i = 0; i < INPUT_EVENTS_MAX; i++)
    input_events_push(&ev, i % 3 == 2 ? INPUT_EVENT_CHAR : (i & 1) ? INPUT_EVENT_KEY_UP : INPUT_EVENT_KEY_DOWN, i % 85, 0, 0);
  ev.pads[0].connected = 1;
  ev.pads[0].buttons = 0x5;
  ev.motion_x = 1;
  f32 t = 0;
  for (auto _ : state) {
    input_update(&snapshot, &ev, t += 0.016f);
    benchmark::DoNotOptimize(snapshot.keys[3].down);
  }
}
BENCHMARK(BM_InputUpdateBusyFrame);

static void BM_PaceGovernorUpdate(benchmark::State& state) {
  static PaceGovernor g;
  pace_governor_init(&g);
  pace_governor_set_refresh(&g, 1000.0 / 144.0);
  f64 now = 2000;
  u32 i = 0;
  for (auto _ : state) {
    now += g.refresh_ms * g.interval;
    // GPU times cycle from 5 to 11 ms around the 6.94 ms refresh period, so some frames fit one
    // refresh and others do not.
    pace_governor_add_gpu(&g, 5.0 + (i++ % 7));
    benchmark::DoNotOptimize(pace_governor_update(&g, now, g.interval));
  }
}
BENCHMARK(BM_PaceGovernorUpdate);

// Empty, so the measured time is the queue and drain, not the command's own work.
static void noop_command(QxCommandCall*, void*) {}

static void BM_CommandQueueAndDrain(benchmark::State& state) {
  qx_main_thread_set();
  qx_command_register("bench_noop", noop_command, nullptr);
  InputEvents ev{};
  QxCommandContext ctx = {&ev, 0, 1280, 720, 1};
  for (auto _ : state) {
    qx_command_queue("bench_noop", "a b c", nullptr, 0);
    qx_command_drain(&ctx);
  }
}
BENCHMARK(BM_CommandQueueAndDrain);

BENCHMARK_MAIN();
