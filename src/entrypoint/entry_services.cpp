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

struct ServicesState {
  bool read;
  bool have_settings;
  char root[UPLOAD_PATH_CAP];
  UploadSettings settings;
};
ServicesState g_services;

// Reads the root and the settings once per run.
ServicesState* services_state(void) {
  ServicesState* s = &g_services;
  if (!s->read) {
    s->read = true;
    s->have_settings = upload_root_dir(s->root, sizeof s->root) && upload_settings_read(s->root, &s->settings);
  }
  return s;
}

// Upload tag: names this product's back-off file and its telemetry spool files.
u64 services_upload_tag(void) {
  u64 h = 0xcbf29ce484222325ull;
  for (const char* c = qx_product_name(); *c; c++) h = (h ^ (u8)*c) * 0x100000001b3ull;
  return h;
}

void* services_telemetry_start(void*, const char*, bool enabled) {
  ServicesState* s = services_state();
  TelemetryDesc d = {};
  d.build_kind = SESSION_BUILD_DEV;
  d.upload_tag = services_upload_tag();
  d.key = s->have_settings ? s->settings.key : "";
  d.api_base = s->have_settings ? s->settings.api_base : nullptr;
  d.root = s->root[0] ? s->root : nullptr;
  // Every app kind honours the opt-out: DO_NOT_TRACK or the telemetry_off marker.
  d.enabled = enabled && s->have_settings && telemetry_opted_out(d.root) == 0;
  return telemetry_start(&d);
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

// DO_NOT_TRACK stops every uploader; without settings there is nowhere to send.
bool services_uploads_allowed(ServicesState* s) { return s->have_settings && telemetry_opted_out(s->root) != 2; }

void* services_crash_upload_start(void*, const char*, void* telemetry) {
  ServicesState* s = services_state();
  if (!services_uploads_allowed(s)) return nullptr;
  CrashUploadDesc d = {};
  d.api_base = s->settings.api_base;
  d.key = s->settings.key;
  d.upload_tag = services_upload_tag();
  d.telemetry = telemetry_enabled((Telemetry*)telemetry) ? (Telemetry*)telemetry : nullptr;
  d.root = s->root;
  return crash_upload_start(&d);
}

i32 services_crash_upload_update(void*, void* uploader) {
  return crash_upload_update((CrashUploader*)uploader) != CRASH_RUN_WORKING;
}
void services_crash_upload_stop(void*, void* uploader) { crash_upload_stop((CrashUploader*)uploader); }

void* services_report_upload_start(void*, const char*, const char*) {
  ServicesState* s = services_state();
  if (!services_uploads_allowed(s)) return nullptr;
  return report_upload_start(s->settings.api_base, s->settings.key, s->root);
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
