// What the program starts at service start: each uploader from the user's upload settings and
// opt-outs. Without settings there is nowhere to send; DO_NOT_TRACK stops every uploader;
// telemetry_off stops telemetry; crash_reports_off stops crash uploads (and clears pending).

#include <stdio.h>
#include <string.h>

#include "lib/crash/crash_session.h"
#include "lib/crash_report/crash_report.h"
#include "lib/telemetry/telemetry.h"
#include "lib/upload/upload.h"

static bool services_settings(const char* root, UploadSettings* settings) {
  return root && upload_settings_read(root, settings);
}

u64 upload_services_tag(void) {
  u64 h = 0xcbf29ce484222325ull;
  for (const char* c = qx_product_name(); *c; c++) h = (h ^ (u8)*c) * 0x100000001b3ull;
  return h;
}

Telemetry* upload_services_telemetry_start(const char* root, bool build_enabled) {
  UploadSettings settings;
  bool have = services_settings(root, &settings);
  TelemetryDesc d = {};
  d.build_kind = SESSION_BUILD_DEV;
  d.upload_tag = upload_services_tag();
  d.key = have ? settings.key : "";
  d.api_base = have ? settings.api_base : nullptr;
  d.root = root;
  // Every app kind honours the opt-out (DO_NOT_TRACK or telemetry_off).
  d.enabled = build_enabled && have && telemetry_opted_out(root) == 0;
  Telemetry* t = telemetry_start(&d);
  memset(&settings, 0, sizeof settings);
  return t;
}

CrashUploader* upload_services_crash_start(const char* root, Telemetry* telemetry) {
  UploadSettings settings;
  if (!services_settings(root, &settings) || telemetry_opted_out(root) == 2) return nullptr;
  CrashUploadDesc d = {};
  d.api_base = settings.api_base;
  d.key = settings.key;
  d.upload_tag = upload_services_tag();
  d.telemetry = telemetry_enabled(telemetry) ? telemetry : nullptr;
  d.root = root;
  CrashUploader* u = crash_upload_start(&d);
  memset(&settings, 0, sizeof settings);
  return u;
}

ReportUploader* upload_services_report_start(const char* root) {
  UploadSettings settings;
  if (!services_settings(root, &settings) || telemetry_opted_out(root) == 2) return nullptr;
  ReportUploader* u = report_upload_start(settings.api_base, settings.key, root);
  memset(&settings, 0, sizeof settings);
  return u;
}
