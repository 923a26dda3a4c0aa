// A test application started through the real entry point. It counts start-ups and frames per
// lane, logs each frame's dt on lane 0 and the per-lane counts when the process ends.
//   --test-exit-at N   lane 0 asks the run to end during frame N
//   --test-log-input   lane 0 logs each frame's input events, motion, focus changes, pads, the
//                      size and ratio when they change, and the shortcut-label table when it changes
//   --test-gpu         (read by main) a fake GPU layer
//   --test-host        declares host messages (20 to the host, 5 bytes; 10 from the host, 8 bytes;
//                      schema 0x1234), sends message 20 every frame (with a 60,000-byte attachment
//                      once two messages from the host arrived), logs each message from the host,
//                      and ends the run once sends are refused (the host was dropped)
#include "engine/host/host_app.h"
#include "engine/host/host_args.h"
#include "engine/host/host_engine.h"
#include "engine/host/host_queries.h"
#include "os/desktop/os_user_files.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// A small outbound buffer, so that a host that stops reading is dropped within a few frames.
const QxAppConfig qx_app_config = {.host_buffer_size = 65536};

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
static const QxHostMessageDecl g_test_messages[] = {{20, 5, 0}, {10, 8, 1}};
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = qx_has_arg("--test-host") ? 2 : 0;
  return *out_count ? g_test_messages : nullptr;
}
u64 tt_app_message_schema_hash(void) { return qx_has_arg("--test-host") ? 0x1234 : 0; }
u64 tt_app_state_size(void) { return TEST_APP_STATE_SIZE; }
static u32 g_host_received;

void tt_app_on_host_message(QxEngine* engine, const QxHostMessage* message) {
  g_host_received++;
  char hex[2 * 64 + 1] = {};
  const u8* p = (const u8*)message->payload;
  u32 size = message->kind == 10 ? 8 : 0;  // the declared payload sizes
  for (u32 i = 0; i < size; i++) {
    static const char digits[] = "0123456789abcdef";
    hex[2 * i] = digits[p[i] >> 4];
    hex[2 * i + 1] = digits[p[i] & 15];
  }
  LOG_INFO("test_app", "test_app: host message % %", message->kind, (const char*)hex);
}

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

// What lane 0 logged last, to log changes only.
static u32 g_last_focus = 2, g_last_width, g_last_height;
static f32 g_last_dpr;
static u8 g_last_labels[85];
static u32 g_labels_logged;
static PadState g_last_pads[4];
static UserFilesDrag g_last_drag;

static void test_app_log_input(QxEngine* engine) {
  u32 f = engine->frame;
  const InputEvents* in = &engine->input;
  if (engine->focused != g_last_focus) {
    g_last_focus = engine->focused;
    LOG_INFO("test_app", "test_app: focused %", engine->focused);
  }
  if (engine->width != g_last_width || engine->height != g_last_height || engine->dpr != g_last_dpr) {
    g_last_width = engine->width, g_last_height = engine->height, g_last_dpr = engine->dpr;
    LOG_INFO("test_app", "test_app: size % % dpr %", engine->width, engine->height, engine->dpr);
  }
  for (u32 i = 0; i < in->event_count; i++) {
    const InputEvent* e = &in->events[i];
    if (e->kind == INPUT_EVENT_WHEEL)
      LOG_INFO("test_app", "test_app: input % wheel % %", f, input_bits_f32(e->a), input_bits_f32(e->b));
    else
      LOG_INFO("test_app", "test_app: input % kind % a %", f, e->kind, e->a);
  }
  if (in->motion_x != 0 || in->motion_y != 0) LOG_INFO("test_app", "test_app: motion % %", in->motion_x, in->motion_y);
  for (u32 i = 0; i < 4; i++) {
    const PadState* p = &in->pads[i];
    if (memcmp(p, &g_last_pads[i], sizeof(PadState)) == 0) continue;
    g_last_pads[i] = *p;
    LOG_INFO("test_app", "test_app: pad % connected % buttons % lx % ly % lt %", i, p->connected, fmt_hex(p->buttons, 5),
             p->left_x, p->left_y, p->left_trigger);
  }
  UserFilesDrag drag = os_user_files_get_drag();
  if (memcmp(&drag, &g_last_drag, sizeof(drag)) != 0) {
    g_last_drag = drag;
    LOG_INFO("test_app", "test_app: drag % % % %", drag.active, drag.x, drag.y, drag.file_count);
  }
  UserFilesBatch batch;
  while (os_user_files_next(&batch)) {
    LOG_INFO("test_app", "test_app: drop % % % count %", batch.origin, batch.drop_x, batch.drop_y, batch.count);
    for (u32 i = 0; i < batch.count && i < 8; i++)
      LOG_INFO("test_app", "test_app: dropped [%] folder % size %", batch.items[i].path, batch.items[i].is_folder,
               batch.items[i].size);
    os_user_files_release(batch.id);
  }
  if (engine->key_labels && (!g_labels_logged || memcmp(engine->key_labels, g_last_labels, 85) != 0)) {
    memcpy(g_last_labels, engine->key_labels, 85);
    g_labels_logged = 1;
    char hex[85 * 2 + 1];
    for (u32 i = 0; i < 85; i++) {
      static const char digits[] = "0123456789abcdef";
      hex[2 * i] = digits[g_last_labels[i] >> 4];
      hex[2 * i + 1] = digits[g_last_labels[i] & 15];
    }
    hex[170] = 0;
    LOG_INFO("test_app", "test_app: labels %", (const char*)hex);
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
    if (qx_has_arg("--test-log-input")) test_app_log_input(engine);
    if (qx_has_arg("--test-host")) {
      static char attachment[60000];
      memset(attachment, 'z', sizeof(attachment));
      QxHostData data = {g_host_received >= 2 ? attachment : nullptr, g_host_received >= 2 ? sizeof(attachment) : 0};
      bool sent = qx_host_send(20, "frame", 5, data, 0, 0);
      if (!sent && g_host_received >= 2) qx_request_exit();
    }
  }
  __atomic_add_fetch(&g_frames_per_lane[lane], 1, __ATOMIC_SEQ_CST);
}
