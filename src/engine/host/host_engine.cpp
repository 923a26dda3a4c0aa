// Engine start-up, the engine system registry, services, device loss and shutdown.
#include "engine/commands/commands_registry.h"
#include "engine/host/host_internal.h"
#include "engine/host_channel/host_channel.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_string.h"
#include "lib/crash/crash_capture.h"
#include "lib/crash/crash_session.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"
#include "os/system/os_system.h"

#include <string.h>

// Brings the engine up in a fixed sequence, holds the state shared by the frame code, and takes it
// down again. qx_init runs the qx_init_ stages on the main thread; they pass lane counts, lane 0's
// context and the XR failure flag along in a QxInitState and leave the lasting results in g_qx and
// g_qx_engine. The GPU, XR, video and service layers are reached through installed tables of
// function pointers, so they must be installed before qx_init uses them. A lost device or a failed
// REQUIRED XR start clears the running flag and sets exit code 1, and qx_shutdown then decides
// from gpu_created and gpu_lost how much GPU teardown to do.
QxHostState g_qx;
QxEngine g_qx_engine;
// Barrier group of the L application lanes, lane 0 included. Threads from L up to T belong to the
// group inside g_qx_wide instead, so they take no part in the start-up and shutdown barriers.
LaneGroup g_qx_main_group;
LaneWide g_qx_wide;

// These tables stay null until their layer is installed, and null means the layer is absent.
// Without services nothing is started or stopped, and without a GPU table a run that wants
// graphics fails in qx_init_gpu.
const QxGpuOps* g_qx_gpu;
const QxXrOps* g_qx_xr;
const QxVideoOps* g_qx_video;
const QxServicesOps* g_qx_services;
const QxAssetOps* g_qx_assets;
// Held by value, so the installer's record need not outlive the install call. It is read once, in
// qx_init_perf, so a later install does not reach the performance code.
static PerfSources g_qx_perf_sources;
static bool g_qx_perf_installed;

// Null until qx_init_engine_record publishes the filled record, and null again from qx_shutdown
// on. The registry functions use g_qx_engine directly instead, so systems can be registered before
// start-up while qx_engine still returns null.
static QxEngine* volatile g_qx_current;

// Whether the project declares XR (`xr true` in qxproject.qxt): 1 declared, 0 not, -1 unknown.
#ifndef QX_PROJECT_XR
#define QX_PROJECT_XR -1
#endif

void qx_host_install_gpu(const QxGpuOps* ops) { g_qx_gpu = ops; }
void qx_host_install_xr(const QxXrOps* ops) { g_qx_xr = ops; }
void qx_host_install_video(const QxVideoOps* ops) { g_qx_video = ops; }
void qx_host_install_services(const QxServicesOps* ops) { g_qx_services = ops; }
void qx_host_install_assets(const QxAssetOps* ops) { g_qx_assets = ops; }
void qx_host_install_perf(const PerfSources* sources) {
  // Null uninstalls by clearing the flag; the old copy stays in place but qx_init_perf then
  // ignores it.
  g_qx_perf_installed = sources != nullptr;
  if (sources) g_qx_perf_sources = *sources;
}

// The engine's frame dt for the performance statistics' window.
static f32 qx_perf_frame_dt(void* user) { return g_qx_engine.dt; }

// The acquire load pairs with the release store in qx_init_engine_record, so a thread that sees
// the pointer also sees the fields written before it was published.
QxEngine* qx_engine(void) { return __atomic_load_n(&g_qx_current, __ATOMIC_ACQUIRE); }
bool qx_running(void) { return __atomic_load_n(&g_qx.running, __ATOMIC_ACQUIRE) != 0; }
i32 qx_exit_code(void) { return g_qx.exit_code; }
// Just one atomic store, with no lock, log or allocation, which is what lets a signal handler call
// it.
void qx_request_exit(void) { __atomic_store_n(&g_qx.exit_requested, 1, __ATOMIC_RELEASE); }
u32 qx_lane_count(void) { return g_qx.lanes; }
u32 qx_thread_count(void) { return g_qx.threads; }

// Falls back from the product name to the configured application name and then to the default
// title. An empty product name counts as missing, whereas an application name is replaced only
// when it is null. The result is never null.
static const char* qx_product_or_name(void) {
  const char* product = qx_product_name();
  if (product && product[0]) return product;
  return qx_app_config.name ? qx_app_config.name : QX_APP_DEFAULT_TITLE;
}

// ---------------------------------------------------------------------------------------------
// Engine system registry

void qx_system_register(const char* name, void* system) {
  u32 hash = reflect_typehash(name);
  QxEngine* e = &g_qx_engine;
  for (u32 i = 0; i < e->system_count; i++)
    if (e->systems[i].name_hash == hash) {
      e->systems[i].system = system;
      return;
    }
  QX_ASSERTF(e->system_count < QX_SYSTEM_REGISTRY_CAPACITY, "engine system registry full (% slots)",
             QX_SYSTEM_REGISTRY_CAPACITY);
  e->systems[e->system_count++] = QxSystemEntry{hash, system};
}

QxSystemRef qx_system_ref(const char* name) { return QxSystemRef{reflect_typehash(name), -1}; }

// Tries the cached slot first and falls back to a linear search that refreshes it. The pointer is
// read from the registry on each call, so the cache holds a position and never a stale system. A
// miss returns null and leaves the slot at -1, so a system registered later is found by the same
// ref.
void* qx_system_get(QxSystemRef* ref) {
  QxEngine* e = &g_qx_engine;
  // The range and hash tests must both pass before the slot is trusted; a ref fresh from
  // qx_system_ref carries -1 and goes straight to the search.
  if (ref->slot >= 0 && (u32)ref->slot < e->system_count && e->systems[ref->slot].name_hash == ref->name_hash)
    return e->systems[ref->slot].system;
  ref->slot = -1;
  for (u32 i = 0; i < e->system_count; i++)
    if (e->systems[i].name_hash == ref->name_hash) {
      ref->slot = (i32)i;
      return e->systems[i].system;
    }
  return nullptr;
}

void* qx_system_find(const char* name) {
  QxSystemRef ref = qx_system_ref(name);
  return qx_system_get(&ref);
}

// ---------------------------------------------------------------------------------------------
// Host messages

bool qx_host_check(const char* operation) {
  // The channel is created by qx_init_host_channel only when the application declares at least one
  // message, so a null pointer here means there were no declarations. It does not tell whether a
  // host is connected.
  if (g_qx.host_channel) return true;
  LOG_ERROR("host", "host messages: % but the app declares no QX_HOST_MESSAGE", operation);
  return false;
}

bool qx_host_send(u32 id, const void* payload, u32 size, QxHostData data, u64 request_id, u64 flags) {
  if (!qx_host_check("send")) return false;
  // An attachment the 32-bit record field cannot carry is refused, never cut.
  if (data.size > 0xFFFFFFFFull) {
    LOG_ERROR("host", "host messages: send of tag % with a % byte attachment; refused", id, data.size);
    return false;
  }
  return host_channel_send((HostChannel*)g_qx.host_channel, id, payload, size, data.data, (u32)data.size,
                           (u32)request_id, (u32)flags);
}

// ---------------------------------------------------------------------------------------------
// Services

void qx_services_start(void) {
  if (!g_qx_services) return;
  const QxServicesOps* s = g_qx_services;
  // The host holds no upload key and no endpoint: the installed services read the user's upload
  // settings and start only what those and the user's opt-outs allow (null key and endpoint).
  g_qx.telemetry = s->telemetry_start(s->user, nullptr, !qx_build_telemetry_off());
  if (g_qx.telemetry) {
    // The ratio is sent as a whole percentage rounded to nearest: 1.25 gives 125.5, cut to 125. A
    // ratio that is not positive is reported as 100.
    f32 ratio = g_qx.dpr_capped > 0 ? g_qx.dpr_capped : 1.0f;
    QxTelemetrySession session = {
        (u32)qx_app_config.app_kind, qx_build_version(),
        g_qx_gpu && g_qx.gpu_created ? g_qx_gpu->adapter_info(g_qx_gpu->user) : "",
        g_qx_engine.width, g_qx_engine.height, (u32)(ratio * 100.0f + 0.5f), qx_product_or_name(), qx_build_tag()};
    s->telemetry_session_begin(s->user, g_qx.telemetry, &session);
  }
  g_qx.crash_uploader = s->crash_upload_start(s->user, nullptr, g_qx.telemetry);
  g_qx.report_uploader = s->report_upload_start(s->user, nullptr, nullptr);
}

// Stops the uploaders before telemetry, since the crash uploader was started with the telemetry
// handle. Clearing the three handles makes a second call do nothing.
void qx_services_stop(u32 reason) {
  if (!g_qx_services) return;
  const QxServicesOps* s = g_qx_services;
  if (g_qx.crash_uploader) s->crash_upload_stop(s->user, g_qx.crash_uploader);
  if (g_qx.report_uploader) s->report_upload_stop(s->user, g_qx.report_uploader);
  if (g_qx.telemetry) s->telemetry_close(s->user, g_qx.telemetry, reason);
  g_qx.crash_uploader = g_qx.report_uploader = g_qx.telemetry = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Device loss

void qx_device_lost(void) {
  LOG_ERROR("entrypoint", "gpu device lost: shutting down");
  g_qx.gpu_lost = 1;
  const QxGpuOps* g = g_qx_gpu;
  if (g) g->device_lost_hint(g->user);
  const char* reason = g ? g->device_lost_reason(g->user) : nullptr;
  const char* adapter = g ? g->adapter_info(g->user) : nullptr;
  // driver_info is an optional entry of the table, so it is tested separately; the other entries
  // used here must be present whenever a table is installed.
  const char* driver = g && g->driver_info ? g->driver_info(g->user) : nullptr;
  const SystemInfo* sys = os_system_info();
  // Same logical size times capped ratio, cut to whole pixels, as in qx_init_gpu: 1920x1080 at 1.5
  // gives 2880x1620. The record uses this one size for both render and display.
  u32 pw = (u32)((f32)g_qx_engine.width * g_qx.dpr_capped), ph = (u32)((f32)g_qx_engine.height * g_qx.dpr_capped);
  char line[1024];
  format_textf(line, sizeof(line), "reason %; gpu %; driver %; os % %; quality %; render %x%; display %x%; upscaler %",
               reason ? reason : "unknown", adapter ? adapter : "unknown", driver ? driver : "unknown",
               sys ? sys->os_name : "", sys ? sys->os_version : "", "unknown", pw, ph, pw, ph, "unknown");
  LOG_ERROR("entrypoint", "gpu device lost: %", (const char*)line);
  crash_capture_fatal("GPU_DEVICE_LOST", line);
  __atomic_store_n(&g_qx.running, 0, __ATOMIC_RELEASE);
  g_qx.exit_code = 1;
}

// ---------------------------------------------------------------------------------------------
// XR

static void qx_xr_required_failure(const char* reason, u32 progress_code) {
  LOG_ERROR("entrypoint", "xr: QxAppConfig.xr is REQUIRED, but %; exiting", reason);
  g_qx.exit_code = 1;
  if (g_qx.gpu_wanted) {
    // Code 12 selects the missing-headset text and 13 the missing-software text; 14, like any
    // other code, gets the general one.
    const char* text = progress_code == 12
                           ? "No VR headset connected to this PC. Put on the Quest and turn on Quest Link (Quick Settings > Quest Link) with the Meta Horizon Link app running, or start SteamVR, then Run again."
                       : progress_code == 13 ? "No PC VR software on this PC. Install the Meta Horizon Link app (or SteamVR), then Run again."
                                             : "The VR runtime could not start this app. Show full log has its xr: lines.";
    qx_progress_update(&g_qx.progress, QX_PROGRESS_STAGE_FAILURE, 0, 0, progress_code, 0, text);
  }
}

// Destroys the session before shutting down the XR layer it was created on. The cleared handle
// makes a repeated call return at once, as it does in a run that never had XR.
void qx_xr_end(void) {
  if (!g_qx.xr || !g_qx_xr) return;
  if (g_qx.xr_session) g_qx_xr->session_destroy(g_qx_xr->user, g_qx.xr);
  g_qx_xr->shutdown(g_qx_xr->user, g_qx.xr);
  g_qx.xr = nullptr;
  g_qx.xr_session = 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up

static char g_arena_names[QX_MAX_LANES][2][16];

static void qx_label_arenas(ThreadContext* ctx, u32 t) {
  for (u32 i = 0; i < 2; i++) {
    format_textf(g_arena_names[t][i], sizeof(g_arena_names[t][i]), "t% temp[%]", t, i);
    arena_set_name(ctx->temp[i], g_arena_names[t][i]);
  }
}

static void qx_quit_command(QxCommandCall* call, void* user) { qx_request_exit(); }

// `frame_report [frames]`: the frame history summarised against a 60 Hz budget.
static void qx_frame_report_command(QxCommandCall* call, void* user) {
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') a++;
  u64 frames = 0;
  if (*a) {
    const char* p = a;
    while (*p >= '0' && *p <= '9' && frames <= 0xffffffffull) frames = frames * 10 + (u64)(*p++ - '0');
    while (*p == ' ' || *p == '\t') p++;
    if (p == a || *p || frames > 0xffffffffull) {
      qx_command_fail(call, "frame_report: expected a frame count");
      return;
    }
  }
  const f32 budget = 16.666666f;
  PerfFrameRingStats s = perf_frame_ring_stats(&g_qx.history, (u32)frames, budget);
  LOG_INFO("engine", "frame_report: frames % qx_frame_avg % p50 % p99 % max % ms budget % over % gpu % ms interval % ms slept %",
           s.frames, s.mean, s.median, s.p99, s.max, budget, s.over_threshold, s.gpu_mean, s.interval_mean,
           qx_paced_frames());
}

void qx_register_engine_commands(void) {
  qx_command_register("quit", qx_quit_command, nullptr);
  qx_command_register("frame_report", qx_frame_report_command, nullptr);
}

// What the start-up stages hand on to each other.
struct QxInitState {
  QxEngine* e;
  ThreadContext* ctx0;
  u64 temp_reserve;
  u32 lanes;
  u32 threads;
  bool xr_failed;
};

// Log stream, the OS layer (crash hooks first), the start time; graphics, fixed step, pacing,
// frame rate; the window handle for refresh queries and the reflected types.
static void qx_init_platform(const QxAppConfig* app, const QxEngineConfig* config) {
  // 1. Log stream, the OS layer (crash hooks first), the start time.
  os_log_set_info_to_stderr(app->log_info_to_stderr);
  crash_capture_register();
  os_init();
  g_qx.start_ns = os_time_ns();

  // 2-5. Graphics, fixed step, pacing, frame rate.
  g_qx.graphics = config->graphics;
  g_qx.gpu_wanted = config->graphics != QX_GRAPHICS_NONE ? 1 : 0;
  g_qx.fixed_dt = qx_has_arg("--fixed-dt") ? QX_FIXED_DT : 0.0f;
  qx_pacing_init(app);
  qx_set_frame_rate(app->frame_rate);

  // 6. Window handle for refresh queries; reflected types.
  g_qx.window = config->window;
  // On X11 the window is an id on the display of config->display.
  g_qx.window_ref = OsWindowRef{config->display, (u64)(uintptr_t)config->window};
  // The application's types go into the table before it is finalized, so a new registration
  // belongs above the finalize call.
  tt_app_register_types();
  type_table_finalize();
}

// Host messages: the channel exists when the application declares any. Its host is an outside
// process that hands over one end of a socketpair in QX_HOST_FD.
static void qx_init_host_channel(const QxAppConfig* app) {
  u32 message_count = 0;
  const QxHostMessageDecl* messages = tt_app_host_messages(&message_count);
  if (message_count != 0) {
    // The application's table is passed on by a cast, not converted, so the two records must agree
    // field by field. The assertion catches a change of size only; a reordering of fields has to
    // be made in both.
    static_assert(sizeof(QxHostMessageDecl) == sizeof(HostMessageEntry), "the application's table is the schema");
    HostChannelSettings hs = {};
    hs.outbound_size = app->host_buffer_size;
    hs.schema_hash = tt_app_message_schema_hash();
    hs.entries = (const HostMessageEntry*)messages;
    hs.entry_count = message_count;
    HostChannel* channel = host_channel_create(&hs);
    host_channel_attach_from_env(channel);
    g_qx.host_channel = channel;
  }
}

// The device-pixel ratio and its cap.
static void qx_init_dpr(const QxAppConfig* app, const QxEngineConfig* config) {
  // A scale of zero or less counts as 1. The capped value feeds the engine record and the
  // swapchain size, so this stage must run before both.
  g_qx.dpr_device = config->dpi_scale > 0 ? config->dpi_scale : 1.0f;
  g_qx.dpr_capped = qx_dpr_cap(g_qx.dpr_device, config->width, config->height);
  if (g_qx.dpr_capped != g_qx.dpr_device)
    LOG_INFO("entrypoint", "render dpr capped: device % -> % (max_dpr %, max_pixels %)", g_qx.dpr_device, g_qx.dpr_capped,
             app->max_dpr, app->max_pixels);
}

// The input replay (which may name the lane count it was recorded with), then the lane plan.
static void qx_init_lane_plan(const QxAppConfig* app, QxInitState* st) {
  // 9. Replay.
  u32 default_lanes = app->lanes;
  const char* replay = qx_arg_value("--replay");
  if (replay) {
    u32 recorded = qx_replay_open(replay);
    // A result of 0 means there is no recorded count to use, and the application's own default
    // stays.
    if (recorded) {
      default_lanes = recorded;
      LOG_INFO("entrypoint", "input replay: % lanes, as recorded (--lanes or QX_LANES override)", recorded);
    }
  }

  // 10. Lane plan.
  lane_plan_parse(&g_qx.plan, qx_arg_value("--lanes"), default_lanes);
  // Guarantees at least one lane and at least as many threads as lanes: a plan of 0 and 0 becomes
  // 1 and 1, and 4 lanes with 2 threads become 4 and 4. The worker loop and the barriers rely on
  // this.
  u32 lanes = g_qx.plan.lanes ? g_qx.plan.lanes : 1;
  u32 threads = g_qx.plan.threads >= lanes ? g_qx.plan.threads : lanes;
  g_qx.lanes = lanes;
  g_qx.threads = threads;
  st->lanes = lanes;
  st->threads = threads;
}

// The engine record: cleared but for the system registry, filled from the configuration and
// published as the current engine.
static QxEngine* qx_init_engine_record(const QxEngineConfig* config, const QxInitState* st) {
  QxEngine* e = &g_qx_engine;
  u32 system_count = e->system_count;
  QxSystemEntry systems[QX_SYSTEM_REGISTRY_CAPACITY];
  memcpy(systems, e->systems, sizeof(systems));
  memset(e, 0, sizeof(*e));
  memcpy(e->systems, systems, sizeof(systems));
  e->system_count = system_count;
  e->width = config->width;
  e->height = config->height;
  e->dpr = g_qx.dpr_capped;
  for (u32 i = 0; i < 4; i++) g_qx.insets_raw[i] = config->insets[i];
  // Swaps the members of each pair: a configuration of 10, 20, 30, 40 becomes 20, 10, 40, 30.
  // insets_raw keeps the configuration's order, so the two arrays cannot be exchanged for one
  // another.
  e->insets[0] = config->insets[1];
  e->insets[1] = config->insets[0];
  e->insets[2] = config->insets[3];
  e->insets[3] = config->insets[2];
  e->display = config->display;
  e->graphics = config->graphics;
  e->focused = 1;
  g_qx.view_width = config->width;
  g_qx.view_height = config->height;
  g_qx.started = 1;
  // Must stay after the fields above are filled: the release store makes those writes visible to
  // threads that obtain the record through qx_engine.
  __atomic_store_n(&g_qx_current, e, __ATOMIC_RELEASE);
  LOG_INFO("entrypoint", "Starting with % lanes of % threads", st->lanes, st->threads);
  return e;
}

// Lane groups, the watchdog and lane 0's context.
static void qx_init_main_context(const QxAppConfig* app, const QxEngineConfig* config, QxInitState* st) {
  memset(&g_qx_main_group, 0, sizeof(g_qx_main_group));
  memset(&g_qx_wide, 0, sizeof(g_qx_wide));
  lane_watchdog_configure(LANE_WATCHDOG_ENGINE_S, 1);
  // The first nonzero size wins: the application's, then the configuration's, then the default.
  // The workers are later created with the same reserve.
  st->temp_reserve = app->temp_heap_size ? app->temp_heap_size
                     : config->temp_heap_size ? config->temp_heap_size
                                              : QX_APP_DEFAULT_TEMP_HEAP;
  ThreadContext* ctx0 = tctx_create(&g_qx.contexts[0], 0, st->lanes, &g_qx_main_group, &g_qx_wide, st->temp_reserve,
                                    QX_TEMP_ARENA_COMMIT);
  // The context is created with the lane count L, but total_lanes holds the thread count T.
  ctx0->total_lanes = (u8)st->threads;
  tctx_set_current(ctx0);
  st->ctx0 = ctx0;
}

// Crash capture: folders and the session description.
static void qx_init_crash_session(const QxAppConfig* app, const QxEngineConfig* config) {
  // Without the folders the session is left undescribed and start-up goes on.
  if (crash_dirs_init()) {
    SessionIdentity identity = {};
    SessionDesc desc = {};
    desc.app_kind = app->app_kind == 1 ? SESSION_APP_STUDIO : SESSION_APP_GAME_DEV;
    desc.app_version = qx_build_version();
    desc.engine_version = qx_build_version();
    desc.game_title = qx_product_or_name();
    desc.display_width = (u16)config->width;
    desc.display_height = (u16)config->height;
    // Uses the device's own ratio, not the capped one that the telemetry session reports.
    desc.scale_percent = session_scale_percent(g_qx.dpr_device);
    crash_session_set(&identity, &desc);
  }
}

// Performance commands and their sources (the engine's dt, the GPU layer's timers when
// installed); the progress channel.
static void qx_init_perf(void) {
  {
    PerfSources sources = g_qx_perf_installed ? g_qx_perf_sources : PerfSources{};
    // Overrides the frame time source even when sources were installed, so the statistics follow
    // the engine's own dt.
    sources.frame_dt_s = qx_perf_frame_dt;
    perf_set_sources(&sources);
  }
  perf_register_commands();
  qx_register_video_commands();
  qx_progress_open(&g_qx.progress);
}

// The project's XR declaration against the application's XR setting.
static void qx_init_check_xr_declaration(const QxAppConfig* app) {
  if (QX_PROJECT_XR == 0 && app->xr != QX_XR_OFF)
    LOG_ERROR("entrypoint", "xr: QxAppConfig.xr asks for XR but qxproject.qxt does not declare `xr true`: its Android packages carry no XR entries and Vantro Vezezo treats it as a flat project. Add `xr true` to qxproject.qxt");
  if (QX_PROJECT_XR == 1 && app->xr == QX_XR_OFF)
    LOG_INFO("entrypoint", "xr: qxproject.qxt declares `xr true` but QxAppConfig.xr is OFF: its headset packages declare XR and the app never starts it. Set QxAppConfig.xr, or remove `xr true`");
}

// The effective XR mode and the XR state; a REQUIRED mode without XR marks the start-up failed.
static void qx_init_xr(const QxAppConfig* app, QxInitState* st) {
  bool xr_sim = qx_has_arg("--xr-sim");
  // --no-xr wins over the other switches. Otherwise --xr or --xr-sim raises the mode to REQUIRED,
  // whatever the application configured, so a missing runtime then fails the start instead of
  // running flat.
  g_qx.xr_mode = qx_has_arg("--no-xr") ? QX_XR_OFF : (xr_sim || qx_has_arg("--xr")) ? QX_XR_REQUIRED : app->xr;
  if (g_qx.xr_mode != QX_XR_OFF) {
    u32 status = 1;  // no runtime, unless the XR layer says otherwise
    if (g_qx.gpu_wanted && g_qx_xr) {
      QxXrInitDesc desc = {app->name, app->xr_stage ? 2u : 0u, (u32)(app->xr_no_depth != 0), app->xr_resolution_scale,
                           xr_sim ? 1u : 0u, &status};
      g_qx.xr = g_qx_xr->init(g_qx_xr->user, &desc);
    }
    if (!g_qx.xr) {
      if (g_qx.xr_mode == QX_XR_REQUIRED) {
        qx_xr_required_failure(g_qx.gpu_wanted ? "no OpenXR runtime with a headset (see the xr: lines above)"
                                               : "the app runs without a GPU",
                               status == 2 ? 12 : status == 1 ? 13 : 14);
        st->xr_failed = true;
      } else {
        LOG_INFO("entrypoint", "xr: OPTIONAL and unavailable at boot; running flat until restart");
      }
    }
  }
}

// The GPU device and the swapchain; false (after the error box of a windowed run) when no device
// could be created.
static bool qx_init_gpu(const QxAppConfig* app, const QxEngineConfig* config, const QxInitState* st) {
  u32 pw = (u32)((f32)config->width * g_qx.dpr_capped), ph = (u32)((f32)config->height * g_qx.dpr_capped);
  if (g_qx.gpu_wanted) {
    char* error_text = (char*)arena_alloc(st->ctx0->temp[0], QX_GPU_ERROR_CAPACITY, 1, 1);
    bool created = false;
    if (g_qx_gpu) {
      // Zero selects the default, and the result is then limited to the maximum, so the device
      // description never carries a zero taken from the application.
      u32 anisotropy = app->max_anisotropy ? app->max_anisotropy : QX_APP_DEFAULT_ANISOTROPY;
      if (anisotropy > QX_APP_MAX_ANISOTROPY) anisotropy = QX_APP_MAX_ANISOTROPY;
      QxGpuInitDesc desc = {config->window, config->display, config->surface,
                            config->graphics == QX_GRAPHICS_OFFSCREEN ? 1u : 0u, config->composed, pw, ph, st->threads,
                            config->vsync, g_qx.xr && g_qx_xr ? g_qx_xr->gpu_binding(g_qx_xr->user, g_qx.xr) : nullptr,
                            config->max_render_targets, config->max_textures, anisotropy, app->max_frame_latency,
                            error_text, QX_GPU_ERROR_CAPACITY};
      created = g_qx_gpu->init(g_qx_gpu->user, &desc);
    }
    if (!created) {
      LOG_ERROR("entrypoint", "qx_init: no GPU device could be created; exiting");
      if (config->graphics == QX_GRAPHICS_WINDOWED) {
        char title[256];
        format_textf(title, sizeof(title), "% cannot start", qx_product_or_name());
        os_error_box(title, error_text[0] ? error_text : QX_NO_GPU_MESSAGE);
      }
      return false;
    }
    // Set only after a successful init; the splash, telemetry and shutdown code use it as proof
    // that the GPU table and device can be called.
    g_qx.gpu_created = 1;
    g_qx_gpu->resize_swapchain(g_qx_gpu->user, pw, ph);
  }
  return true;
}

// The splash: shown in windowed and XR runs, not offscreen, embedded or without a GPU.
static void qx_init_splash(const QxEngineConfig* config) {
  // XR shows the splash whatever the graphics mode, while a composed window alone does not.
  // splash_begin is called in either case, with show false when nothing is to be displayed.
  bool show = g_qx.gpu_created && ((config->graphics == QX_GRAPHICS_WINDOWED && !config->composed) || g_qx.xr);
  u64 size = 0;
  const SplashImageBlobAsset* image = splash_builtin_image(&size);
  splash_begin(&g_qx.splash, show, image, size);
}

// Worker threads: lanes 1..L-1 run the application, the rest serve wide scopes and tasks.
static void qx_init_workers(const QxInitState* st) {
  const u32 lanes = st->lanes, threads = st->threads;
  for (u32 t = 1; t < threads; t++) {
    // With 2 lanes and 4 threads, thread 1 joins the main group as a frame lane, and threads 2 and
    // 3 join the wide group with a count of 4. Each context is complete before its thread starts.
    bool frame_lane = t < lanes;
    ThreadContext* ctx = tctx_create(&g_qx.contexts[t], t, frame_lane ? lanes : threads,
                                     frame_lane ? &g_qx_main_group : &g_qx_wide.group, &g_qx_wide, st->temp_reserve,
                                     QX_TEMP_ARENA_COMMIT);
    ctx->total_lanes = (u8)threads;
    qx_label_arenas(ctx, t);
    OsThread* thread = os_thread_start(frame_lane ? qx_lane_main : qx_extra_worker_main, ctx);
    QX_ASSERTF(thread != nullptr, "qx_init: thread % could not be started", t);
    char name[16];
    format_textf(name, sizeof(name), "Thread %", t);
    os_thread_set_name(thread, name);
    g_qx.thread_handles[t] = thread;
  }
}

// The XR session; a REQUIRED mode whose session fails marks the start-up failed.
static void qx_init_xr_session(QxInitState* st) {
  if (g_qx.xr) {
    // g_qx_xr needs no test here, because g_qx.xr can only have come from that table.
    if (g_qx_xr->session_create(g_qx_xr->user, g_qx.xr)) {
      g_qx.xr_session = 1;
    } else {
      if (g_qx.xr_mode == QX_XR_REQUIRED) {
        qx_xr_required_failure("the session could not be created (see the xr: lines above)", 14);
        st->xr_failed = true;
      } else {
        LOG_WARN("entrypoint", "xr: OPTIONAL session creation failed; running flat until restart");
      }
      // A failed session also shuts the XR layer down, in both modes. With the handle null, the
      // later stages and qx_xr_end treat the run as flat.
      g_qx_xr->shutdown(g_qx_xr->user, g_qx.xr);
      g_qx.xr = nullptr;
    }
  }
}

// The application's state record: the configuration's memory, else one allocated here.
static void qx_init_app_state(const QxEngineConfig* config, QxEngine* e) {
  u64 state_size = tt_app_state_size();
  // Memory from the configuration is used as it is, so its owner must provide at least
  // tt_app_state_size bytes. With no memory given and a size of 0 the state stays null, which is
  // valid.
  void* state = config->app_memory;
  if (!state && state_size) {
    state = os_mem_alloc(state_size);
    QX_ASSERTF(state != nullptr, "qx_init: the application's state record (% bytes) could not be allocated", state_size);
  }
  e->app_state = state;
  e->app_state_size = state_size;
}

// The application's start-up on every lane, between two all-lane barriers.
static void qx_init_app(QxEngine* e, u32 lanes) {
  // Holds the application's start-up back until all L lanes have arrived, so none begins before
  // the state record set by the previous stage exists.
  lane_group_sync(&g_qx_main_group, lanes);
  tt_app_init(e);
  // Temporary allocations made during the application's start-up end here; anything it wants to
  // keep must live elsewhere.
  tctx_reset_temp();
  lane_wide_reset_temp_arenas();
  lane_group_sync(&g_qx_main_group, lanes);
  // Tells qx_shutdown that other lanes need releasing. With a single lane there is nobody to
  // release, and the barrier there is skipped.
  g_qx.lanes_waiting = lanes > 1 ? 1 : 0;
}

// The stage order carries dependencies: the lane plan before the contexts, lane 0's arena before
// the GPU, XR before the device and its session after it, the workers before the first all-lane
// barrier. A GPU failure returns before any worker starts. A REQUIRED XR failure instead completes
// start-up and returns true, with qx_running false and exit code 1.
bool qx_init(const QxEngineConfig* config) {
  const QxAppConfig* app = &qx_app_config;
  QX_ASSERTF(is_main_thread(), "is_main_thread()");
  QxInitState st = {};

  qx_init_platform(app, config);                 // 1-6
  qx_init_host_channel(app);                     // 7
  qx_init_dpr(app, config);                      // 8
  qx_init_lane_plan(app, &st);                   // 9-10
  st.e = qx_init_engine_record(config, &st);     // 11
  qx_init_main_context(app, config, &st);        // 12
  qx_init_crash_session(app, config);            // 13

  // 14. Lane placement; lane 0's arena names.
  lane_plan_apply(&g_qx.plan, 0);
  qx_label_arenas(st.ctx0, 0);

  qx_init_perf();                                // 15
  qx_init_check_xr_declaration(app);             // 16
  qx_init_xr(app, &st);                          // 17
  if (!qx_init_gpu(app, config, &st)) return false;  // 18-19
  qx_init_splash(config);                        // 20
  qx_init_workers(&st);                          // 21
  qx_init_xr_session(&st);                       // 22

  // 23. Running unless XR REQUIRED failed; the headset simulation's commands while a session runs.
  __atomic_store_n(&g_qx.running, st.xr_failed ? 0u : 1u, __ATOMIC_RELEASE);
  if (g_qx.xr_session) qx_register_xr_commands();
  g_qx.tick_enabled = 1;

  qx_init_app_state(config, st.e);               // 24
  qx_init_app(st.e, st.lanes);                   // 25

  // 26. Start-up complete: services, engine commands, focus.
  g_qx.startup_complete = 1;
  qx_services_start();
  qx_register_engine_commands();
  // Both start equal, so a comparison of current and previous focus sees no change at first.
  g_qx.focus = 1;
  g_qx.prev_focus = 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

bool qx_shutdown(void) {
  __atomic_store_n(&g_qx.running, 0, __ATOMIC_RELEASE);
  bool first = lane_is_first();
  if (first) {
    // False for a lost device and also for a run that never created one. The latter skips both GPU
    // branches below.
    bool healthy = g_qx.gpu_created && !g_qx.gpu_lost;
    g_qx.startup_complete = 0;
    if (healthy && g_qx_video) {
      for (u32 i = 0; i < g_qx.recordings.count; i++) {
        LOG_WARN("entrypoint", "video_record: a recording was still running at shutdown; ending it");
        g_qx_video->end(g_qx_video->user, g_qx.recordings.items[i]);
      }
      g_qx.recordings.count = 0;
      g_qx.current_recording = nullptr;
      for (u32 i = 0; i < g_qx.ending.count; i++) g_qx_video->end(g_qx_video->user, g_qx.ending.items[i]);
      g_qx.ending.count = 0;
    }
    qx_services_stop(0);
    qx_progress_close(&g_qx.progress);
    if (healthy) {
      // The splash ends before XR does, because splash_end is given the XR handle that qx_xr_end
      // clears.
      if (g_qx.splash.active) splash_end(&g_qx.splash, g_qx.xr);
      qx_xr_end();
      g_qx_gpu->mipgen_stop(g_qx_gpu->user);
      g_qx_gpu->pipeline_cache_save(g_qx_gpu->user);
    } else if (g_qx.gpu_lost) {
      LOG_INFO("entrypoint", "qx_shutdown: the gpu device is lost; skipping gpu teardown (XR session, mipgen, pipeline cache)");
      // The pipeline compile threads still stop: the process must not exit under a running compile.
      if (g_qx.gpu_created) g_qx_gpu->pipeline_cache_save(g_qx_gpu->user);
    }
  }
  // From here qx_engine returns null, so code that still needs the record must run before this
  // point.
  __atomic_store_n(&g_qx_current, (QxEngine*)nullptr, __ATOMIC_RELEASE);
  if (g_qx.lanes_waiting) {
    // Clearing the flag first makes this block run once. tick_enabled must drop to 0 before the
    // barrier: with 4 lanes, this call is the fourth arrival that frees the other three, and they
    // must find ticking disabled when they continue.
    g_qx.lanes_waiting = 0;
    __atomic_store_n(&g_qx.tick_enabled, 0, __ATOMIC_RELEASE);
    lane_group_sync(&g_qx_main_group, g_qx.lanes);
  }
  return first;
}
