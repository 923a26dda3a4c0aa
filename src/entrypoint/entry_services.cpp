// The upload services `pellimore` installs: telemetry, crash and report uploads, started from the
// user's upload settings ("<upload root>/upload.qxt"); without them, or for a user who opted out,
// nothing is sent and nothing is queued. The host itself holds no key and no endpoint.
#include "entry_services.h"

#include <string.h>

#include "lib/crash/crash_session.h"
#include "lib/crash_report/crash_report.h"
#include "lib/telemetry/telemetry.h"
#include "lib/upload/upload.h"

namespace {

// The upload root, formed once per run; empty when there is none (nothing starts).
struct ServicesState {
  bool formed;
  char root[UPLOAD_PATH_CAP];
};
ServicesState g_services;

const char* services_root(void) {
  if (!g_services.formed) {
    g_services.formed = true;
    if (!upload_root_dir(g_services.root, sizeof g_services.root)) g_services.root[0] = 0;
  }
  return g_services.root[0] ? g_services.root : nullptr;
}

void* services_telemetry_start(void*, const char*, bool enabled) {
  return upload_services_telemetry_start(services_root(), enabled);
}

void services_telemetry_session_begin(void*, void* telemetry, const QxTelemetrySession* session) {
  SessionDesc desc = {};
  desc.app_kind = session->app_kind == 1 ? SESSION_APP_STUDIO : SESSION_APP_GAME_DEV;
  desc.app_version = session->build_version;
  desc.engine_version = session->build_version;
  desc.gpu_name = session->adapter;
  desc.display_width = (u16)session->width;
  desc.display_height = (u16)session->height;
  desc.scale_percent = (u16)session->scale_percent;
  desc.game_title = session->product;
  telemetry_session_begin((Telemetry*)telemetry, &desc);
}

void services_telemetry_update(void*, void* telemetry) { telemetry_update((Telemetry*)telemetry); }

void services_telemetry_close(void*, void* telemetry, u32 reason) {
  Telemetry* t = (Telemetry*)telemetry;
  telemetry_session_end(t, (i32)reason);
  telemetry_close_batch(t);
  telemetry_destroy(t);
}

void* services_crash_upload_start(void*, const char*, void* telemetry) {
  return upload_services_crash_start(services_root(), (Telemetry*)telemetry);
}
i32 services_crash_upload_update(void*, void* uploader) {
  return crash_upload_update((CrashUploader*)uploader) != CRASH_RUN_WORKING;
}
void services_crash_upload_stop(void*, void* uploader) { crash_upload_stop((CrashUploader*)uploader); }

void* services_report_upload_start(void*, const char*, const char*) {
  return upload_services_report_start(services_root());
}
i32 services_report_upload_update(void*, void* uploader) { return report_upload_update((ReportUploader*)uploader); }
void services_report_upload_stop(void*, void* uploader) { report_upload_stop((ReportUploader*)uploader); }

const QxServicesOps k_services = {
    nullptr,
    services_telemetry_start,
    services_telemetry_session_begin,
    services_telemetry_update,
    services_telemetry_close,
    services_crash_upload_start,
    services_crash_upload_update,
    services_crash_upload_stop,
    services_report_upload_start,
    services_report_upload_update,
    services_report_upload_stop,
};

}  // namespace

const QxServicesOps* entry_services_ops(void) { return &k_services; }
