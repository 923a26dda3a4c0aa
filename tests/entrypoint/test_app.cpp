// A test application started through the real entry point. It counts start-ups and frames per
// lane, logs each frame's dt on lane 0 and the per-lane counts when the process ends.
//   --test-exit-at N   lane 0 asks the run to end during frame N
#include "engine/host/host_app.h"
#include "engine/host/host_args.h"
#include "engine/host/host_engine.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const QxAppConfig qx_app_config = {};

static constexpr u64 TEST_APP_STATE_SIZE = 4096;

static u32 g_lanes;
static volatile u32 g_init_count;
static u32 g_init_per_lane[QX_MAX_LANES];
static u32 g_frames_per_lane[QX_MAX_LANES];
static volatile u32 g_bad;  // a rule of the lockstep was broken

static void test_app_report(void) {
  for (u32 i = 0; i < g_lanes; i++)
    LOG_INFO("test_app", "test_app: lane % init % frames %", i, g_init_per_lane[i], g_frames_per_lane[i]);
  LOG_INFO("test_app", "test_app: init_count % bad %", g_init_count, g_bad);
}

void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return TEST_APP_STATE_SIZE; }
void tt_app_on_host_message(QxEngine* engine, const QxHostMessage* message) {}

void tt_app_init(QxEngine* engine) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx->group_lane;
  __atomic_add_fetch(&g_init_count, 1, __ATOMIC_SEQ_CST);
  g_init_per_lane[lane]++;
  // The state record is zeroed and of the reported size.
  const u8* state = (const u8*)engine->app_state;
  if (!state || engine->app_state_size != TEST_APP_STATE_SIZE) g_bad = 1;
  for (u64 i = 0; state && i < TEST_APP_STATE_SIZE; i++)
    if (state[i]) g_bad = 1;
  if (lane == 0) {
    g_lanes = ctx->group_lanes;
    atexit(test_app_report);
    char cwd[1024];
    LOG_INFO("test_app", "test_app: cwd %", getcwd(cwd, sizeof(cwd)) ? (const char*)cwd : "?");
  }
}

void tt_app_frame(QxEngine* engine) {
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx->group_lane;
  // Every lane finished its start-up before any frame.
  if (__atomic_load_n(&g_init_count, __ATOMIC_SEQ_CST) != ctx->group_lanes) g_bad = 1;
  // Lockstep: at frame f every lane has finished f or f + 1 frames.
  u32 f = engine->frame;
  for (u32 i = 0; i < ctx->group_lanes; i++) {
    u32 n = __atomic_load_n(&g_frames_per_lane[i], __ATOMIC_SEQ_CST);
    if (n != f && n != f + 1) g_bad = 1;
  }
  if (lane == 0) {
    u32 bits;
    memcpy(&bits, &engine->dt, 4);
    LOG_INFO("test_app", "test_app: frame % dt_bits % dt_us %", f, fmt_hex(bits, 8), (u64)(engine->dt * 1e6f));
    const char* exit_at = qx_arg_value("--test-exit-at");
    u32 n = 0;
    if (exit_at && cstr_parse_uint(exit_at, &n) && n == f) qx_request_exit();
  }
  __atomic_add_fetch(&g_frames_per_lane[lane], 1, __ATOMIC_SEQ_CST);
}
